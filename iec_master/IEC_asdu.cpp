// ASDU reception of the IEC master: the header with the controller's field
// widths, the routing by cause, the stepping over information objects and
// the handlers of the information elements of IEC 60870-5-101/104, and the
// reception of IEC 60870-5-103 protection devices.
//
// Every octet here came from a device. An element is handed to its handler
// only when the whole element is inside the ASDU; an ASDU that ends inside
// an element, or carries a type whose element size is not known, is dropped
// from there on, since every later element would be read from a wrong place.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Command_codes.h"
#include "core/Common.h"
#include "core/Globals.h"
#include "core/Hand_over.h"
#include "core/Logs.h"
#include "core/Object_persistence.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "core/Ralvo_images.h"
#include "core/Settings_file.h"
#include "core/Small_files.h"
#include "core/Threads.h"
#include "core/Tool_hand_over.h"
#include "core/Ticks.h"
#include "iec_master/IEC_acq.h"
#include "platform/Clock.h"

namespace {

// Type identifications of IEC 60870-5-101/104 that reception handles.
enum : uint8_t {
  M_SP_NA = 1, M_SP_TA = 2, M_DP_NA = 3, M_DP_TA = 4, M_ST_NA = 5, M_ST_TA = 6,
  M_BO_NA = 7, M_BO_TA = 8, M_ME_NA = 9, M_ME_TA = 10, M_ME_NB = 11, M_ME_TB = 12,
  M_ME_NC = 13, M_ME_TC = 14, M_IT_NA = 15, M_IT_TA = 16,
  M_SP_TB = 30, M_DP_TB = 31, M_ST_TB = 32, M_BO_TB = 33, M_ME_TD = 34, M_ME_TE = 35,
  M_ME_TF = 36, M_IT_TB = 37,
  C_SC_NA = 45, C_DC_NA = 46, C_SE_NA = 48, C_SE_NB = 49,
  M_EI_NA = 70,
  C_IC_NA = 100, C_CI_NA = 101, C_CS_NA = 103, C_RP_NA = 105, P_ME_NA = 110, P_ME_private = 128,
};

// Causes of transmission (without the test bit; the P/N bit kept).
enum : uint8_t {
  Cot_periodic = 1, Cot_background = 2, Cot_spontaneous = 3, Cot_initialised = 4,
  Cot_requested = 5, Cot_activation_con = 7, Cot_deactivation_con = 9,
  Cot_activation_term = 10, Cot_remote_command = 11, Cot_local_command = 12,
  Cot_interrogated = 20, Cot_group_16 = 36, Cot_counter_general = 37, Cot_counter_group_4 = 41,
  Cot_negative = 0x40,
  Cot_negative_con = Cot_negative | Cot_activation_con,     // 71
  Cot_negative_term = Cot_negative | Cot_activation_term,  // 74
};

constexpr uint8_t Cause_mask = 0x7F;  // the test bit off, the P/N bit kept
constexpr uint8_t Count_mask = 0x7F;
constexpr uint8_t Sequence_bit = 0x80;
constexpr uint8_t Invalid = 0x80, Not_topical = 0x40;
constexpr uint8_t Time_invalid = 0x80;
constexpr uint8_t Minute_mask = 0x3F;
constexpr uint16_t Last_millisecond = 59999;
constexpr int Cp56_octets = 7, Cp24_octets = 3;

// QOI of the group reads that are not general interrogations.
constexpr uint8_t Qoi_read_request_a = 34, Qoi_read_request_b = 35, Qoi_group_read = 36;
constexpr uint8_t Conf_state_running = 253, Conf_state_done = 255;

// Expected kinds of Find_object.
enum : uint8_t { Kind_analog = 10, Kind_binary = 20, Kind_command = 31, Kind_counter = 60 };

// Type identifications of IEC 60870-5-103 in the monitor direction.
enum : uint8_t {
  P103_message = 1, P103_relative_message = 2, P103_measurands_1 = 3, P103_fault_location = 4,
  P103_identification = 5, P103_time_sync = 6, P103_end_of_gi = 8, P103_measurands_2 = 9,
  P103_command_message = 20, P103_disturbance_list = 23, P103_disturbance_ready = 26,
  P103_tags_ready = 28, P103_tags = 29, P103_end_of_transmission = 31,
  P103_single_feedback = 45, P103_double_feedback = 46,
  P103_private_single = 65, P103_private_single_time = 66, P103_private_double = 67,
  P103_private_double_time = 68, P103_totals = 79,
};
// Causes of transmission of IEC 60870-5-103.
enum : uint8_t {
  Cot103_cyclic = 2, Cot103_gi = 9, Cot103_termination = 10, Cot103_command_ack = 20,
  Cot103_command_nak = 21, Cot103_disturbance = 31,
};
constexpr int Cp32_octets = 4;

// Octets of one information element (after its address) by type; -1 for a
// type whose element size this master does not know.
int Element_size(uint8_t type) {
  switch (type) {
    case 1: case 3: case 45: case 46: case 47: case 70: case 100: case 101: case 105: case 113:
      return 1;
    case 5: case 21: case 104:
      return 2;
    case 9: case 11: case 48: case 49: case 110: case 111: case 128:
      return 3;
    case 2: case 4:
      return 4;
    case 6: case 7: case 13: case 15: case 20: case 50: case 112:
      return 5;
    case 10: case 12: case 17:
      return 6;
    case 18: case 19: case 103:
      return 7;
    case 8: case 14: case 16: case 30: case 31: case 58: case 59: case 60:
      return 8;
    case 32: case 107:
      return 9;
    case 34: case 35: case 38: case 61: case 62:
      return 10;
    case 39: case 40: case 64:
      return 11;
    case 33: case 36: case 37: case 63:
      return 12;
    case 102:
      return 0;
    default:
      return -1;
  }
}

bool Data_cause(uint8_t cause) {
  return (cause >= Cot_periodic && cause <= Cot_initialised) || cause == Cot_remote_command ||
         cause == Cot_local_command || cause == Cot_interrogated ||
         (cause >= 34 && cause <= Cot_group_16) ||
         (cause >= Cot_counter_general && cause <= Cot_counter_group_4);
}
bool Confirmation_cause(uint8_t cause) {
  return cause == Cot_activation_con || cause == Cot_deactivation_con || cause == Cot_activation_term ||
         cause == Cot_negative_con || cause == Cot_negative_term;
}
bool Digital_type(uint8_t t) {
  return (t >= M_SP_NA && t <= M_DP_TA) || t == M_BO_NA || t == M_BO_TA || t == M_SP_TB ||
         t == M_DP_TB || t == M_BO_TB;
}
uint8_t Expected_kind(uint8_t t) {
  if (Digital_type(t)) return Kind_binary;
  if (t == M_IT_NA || t == M_IT_TA || t == M_IT_TB) return Kind_counter;
  return Kind_analog;
}
// An IEC 60870-5-103 device answers a general command with its points under
// causes 20 and 21: those answers belong to the command objects.
bool Kind_fits(uint8_t kind, uint8_t code, bool is_103, uint8_t cause) {
  const bool command_answer = is_103 && (cause == Cot103_command_ack || cause == Cot103_command_nak);
  const bool command_code = code >= Type_BO_S_SE && code <= Type_BO_D103;
  if (code == kind && !command_answer) return true;
  switch (kind) {
    case Kind_binary:
      return command_answer ? command_code : code >= Type_BI && code <= Type_BI_DBL_R;
    case Kind_analog:
      return is_103 && !command_answer && code == Type_AI_D;
    case Kind_command:
      return command_code;
    default:
      return false;
  }
}
bool Return_to_zero(uint8_t code) {
  return code == Type_BI_RO || code == Type_BI_RO_NG || code == Type_BI_SGL_R || code == Type_BI_DBL_R;
}

// Octets of one IEC 60870-5-103 element after its address; -1 unknown.
int Element_size_103(uint8_t type) {
  switch (type) {
    case P103_message: return 6;                         // DPI, CP32, SIN
    case P103_relative_message: return 10;               // DPI, RET, FAN, CP32, SIN
    case P103_measurands_1: case P103_measurands_2: return 2;  // one measurand word
    case P103_fault_location: return 12;                 // R32, RET, FAN, CP32
    case P103_identification: return 13;                 // COL, 8 characters, 4 octets
    case P103_time_sync: return Cp56_octets;
    case P103_end_of_gi: return 1;                       // SCN
    case P103_command_message: case P103_tags: case P103_single_feedback: case P103_double_feedback:
    case P103_private_single: case P103_private_double:
      return 1;
    case P103_private_single_time: case P103_private_double_time: return 1 + Cp32_octets;
    case P103_totals: return 5;                          // BCR
    default: return -1;
  }
}
bool Data_cause_103(uint8_t cause) {
  switch (cause) {
    case 1: case 2: case 5: case 6: case 8: case 9: case 11: case 12: case 20: case 21:
    case 41: case 42: case 43: case 67:
      return true;
    default:
      return false;
  }
}
bool Confirmation_cause_103(uint8_t cause) { return cause == 10 || cause == 40 || cause == 44; }
// The cause an IEC 60870-5-103 value is kept with in the object's history.
uint8_t Stored_cause_103(uint8_t cause) {
  if (cause == Cot103_cyclic) return Cot_periodic;
  if (cause == Cot103_gi || cause == Cot103_disturbance) return Cot_interrogated;
  return Cot_spontaneous;
}
// The kind of object an IEC 60870-5-103 type stands for.
uint8_t Expected_kind_103(uint8_t t) {
  switch (t) {
    case P103_measurands_1: case P103_measurands_2: case P103_fault_location: return Kind_analog;
    case P103_totals: return Kind_counter;
    case P103_command_message: case P103_single_feedback: case P103_double_feedback: return Kind_command;
    default: return Kind_binary;
  }
}

uint32_t Le(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}
int16_t Le16(const uint8_t* p) { return static_cast<int16_t>(Le(p, 2)); }

// A time tag with a field out of its range is kept but marked invalid, so
// that nothing downstream takes it for a real time.
Slot_time Checked(Slot_time t) {
  const bool in_range = t.Milliseconds <= Last_millisecond && (t.Minute & Minute_mask) <= 59 &&
                        t.Hour <= 23 && t.Day >= 1 && t.Day <= 31 && t.Month >= 1 && t.Month <= 12;
  if (!in_range) t.Minute |= Time_invalid;
  t.Source = (t.Minute & Time_invalid) ? Slot_source_invalid : Slot_source_device;
  return t;
}

Slot_time Read_CP56(const uint8_t* p) {
  Slot_time t;
  t.Milliseconds = static_cast<uint16_t>(Le(p, 2));
  t.Minute = static_cast<uint8_t>(p[2] & (Minute_mask | Time_invalid));
  t.Hour = p[3] & 31;
  t.Day = p[4] & 31;
  t.Month = p[5] & 15;
  t.Year = p[6] & 127;
  return t;
}

double Power_of_ten(int d) { return std::pow(10.0, d); }

// The 12-bit Ralvo image word of an analog value scaled over the object's range.
void Ralvo_analog_word(const Object_record& o, uint16_t word) {
  if (o.KONV_TUUP != Mode_IEC_RLV || o.YT_OBJ < 1 || o.YT_OBJ > RLV_analog_points) return;
  if (o.YT_KONTR_1 < 1 || o.YT_KONTR_1 > RLV_station_count) return;
  RLV_analog_image[o.YT_KONTR_1][o.YT_OBJ - 1] = word;
}
void Ralvo_scaled_word(const Object_record& o, double v) {
  if (o.MAX_MAST_V == o.MIN_MAST_V) return;
  const double w = std::round((v - o.MIN_MAST_V) * 4095.0 / (o.MAX_MAST_V - o.MIN_MAST_V));
  if (!std::isfinite(w)) return;
  Ralvo_analog_word(o, static_cast<uint16_t>(std::clamp(w, 0.0, 4095.0)));
}
// The Ralvo status bit of a point: cleared when on.
void Ralvo_point_bit(const Object_record& o, double value) {
  if (o.KONV_TUUP != Mode_IEC_RLV || o.YT_OBJ < 1 || o.YT_OBJ > 80) return;
  if (o.YT_KONTR_1 < 1 || o.YT_KONTR_1 > RLV_station_count) return;
  if (value >= 2)
    Clear_status_bit(o.YT_KONTR_1, o.YT_OBJ, 0);
  else
    Set_status_bit_no_event(o.YT_KONTR_1, o.YT_OBJ);
}
void Set_board_state(Object_record& o, bool changed, uint8_t value) {
  if (!Boards_enabled || o.Board_cmd_pending) return;
  if (changed)
    o.Board_state = static_cast<uint8_t>(value | 0x30);
  else if (!o.Running)
    o.Board_state = static_cast<uint8_t>(value | 0x10);
  Mimic_refresh_flag = 1;
}

// The engineering value of a normalised x over the object's range.
double Normalised_engineering(const Object_record& o, double x) {
  const double range = static_cast<double>(o.MAX_MAST_V) - o.MIN_MAST_V;
  return o.MIN_MAST_V >= 0 ? o.MIN_MAST_V + range * x : o.MIN_MAST_V + range * (x + 1) / 2;
}
// The Ralvo image word of a normalised value of 16 bits.
int Normalised_word(const Object_record& o, int16_t nva) {
  return o.MIN_MAST_V >= 0 ? std::max(0, nva / 8) : (nva + 32768) / 16;
}

}  // namespace

// The handlers, with the reception state of the thread in hand.
class Asdu_reception {
 public:
  Asdu_reception(comm_IEC_acq& t, const uint8_t* octets, int end) : t_(t), a_(t.Asdu), p_(octets), end_(end) {}

  bool Take(int n, uint32_t& v) {
    if (n < 0 || end_ - pos_ < n) return false;
    v = Le(p_ + pos_, n);
    pos_ += n;
    return true;
  }
  int Position() const { return pos_; }
  int Left() const { return end_ - pos_; }
  const uint8_t* At(int pos) const { return p_ + pos; }
  void Move(int pos) { pos_ = pos; }

  void Drop(const char* why) {
    ++t_.Asdus_dropped;
    if (Conf.log_level > 1)
      t_.Thread_log_channel(std::string("IEC ASDU dropped: ") + why + ", type " + std::to_string(a_.type));
  }

  void Information_objects();
  void Confirmations();
  // After every ASDU of type 110: the progress of a parameter read.
  void Read_progress();
  void Information_objects_103();
  void Confirmations_103();

 private:
  // How a point handler keeps its value: the IEC type (before the object's
  // own type decides between single and double), the cause a value that did
  // not change is kept with, and a quality that replaces the element's.
  struct Point_form {
    uint8_t type;
    uint8_t cause = Cot_periodic;
    int quality = -1;
    char ralvo_event = 0;  // 'S' or 'C': the Ralvo event of a stored point
  };
  comm_IEC_acq::Controller_link& L() { return t_.Link[a_.k]; }
  Controller_record& C() { return t_.Contr(a_.k); }
  // The address of element i (read, or the one before plus 1 in a
  // sequence); false when it or its element of `size` octets is cut off.
  bool Next_element(int i, int size);
  int32_t Find_object(int32_t after) const;
  // Each of count elements of `size` octets to every object at its address.
  void Walk_elements(int count, int size, bool looked_up);
  void Element(int32_t position, const uint8_t* e);
  void Without_object(const uint8_t* e);
  void Point(Object_record& o, int32_t position, uint8_t octet, bool double_point, const Slot_time* tag,
             const Point_form& form);
  // The point, and for a return-to-zero object its OFF after it.
  void Point_and_return(Object_record& o, int32_t position, uint8_t octet, bool double_point,
                        const Slot_time* tag, const Point_form& form);
  void Measured(Object_record& o, int32_t position, const uint8_t* e, const Slot_time* tag);
  enum class Ralvo_word { Given, From_engineering, From_decoded };
  struct Measured_value {
    double x = 0, engineering = 0;
    int16_t quality = 0;
    bool banded = false;  // the dead band applies to this cause
    double band = 0;
    uint8_t type_id = 0;
    Ralvo_word ralvo = Ralvo_word::Given;
    int word = 0;
    int16_t extra_flags = 0;
    Acquired_value::Count count = Acquired_value::Count::Always;
  };
  // The common steps of the measured values: dead band, store, board, image.
  void Keep_measured(Object_record& o, int32_t position, const Measured_value& m, const Slot_time* tag);
  void Counter(Object_record& o, int32_t position, const uint8_t* e, const Slot_time* tag, uint8_t type_id,
               uint8_t cause);
  void Element_103(int32_t position, const uint8_t* e);
  void Without_object_103(const uint8_t* e);
  void Measurand_103(Object_record& o, int32_t position, const uint8_t* e);
  void Fault_location_103(Object_record& o, int32_t position, const uint8_t* e);
  // CP24 (without the hour) or CP32 time: the date from the device's last
  // clock message.
  Slot_time Short_tag(const uint8_t* q, bool with_hour);
  // The event record of a Ralvo point: 'S' a change at the device, 'C' the
  // answer to a command.
  void Put_RLV_object_event(char kind, const Object_record& o, uint8_t slot);
  // The point's event-log line and, at the most detailed log level, the
  // line of what went to the servers.
  void Log_point(const Object_record& o, uint8_t slot);
  void Step_position(Object_record& o, int32_t position, const uint8_t* e, const Slot_time* tag);
  void Bitstring(Object_record& o, int32_t position, const uint8_t* e, const Slot_time* tag);
  Slot_time Tag(const uint8_t* e, int size, bool& present);
  void Clock_from_device(const uint8_t* e);
  void Date_stamp();
  int32_t Find_command_object() const;
  void Command_confirmation(const uint8_t* e);
  // A confirmed word's mark, when a table holds it.
  void Parameter_confirmation(const uint8_t* e);
  void Receive_parameter_word(const uint8_t* e);

  comm_IEC_acq& t_;
  comm_IEC_acq::Asdu_state& a_;
  const uint8_t* p_;
  int end_;
  int pos_ = 0;
  int element_ = -1;  // element number an IEC 60870-5-103 object must have; -1 any
};

bool Asdu_reception::Next_element(int i, int size) {
  if (i == 0 || !a_.sq) {
    uint32_t ioa = 0;
    if (!Take(t_.Link[a_.k].IOA_octets, ioa)) {
      Drop("short of an address");
      return false;
    }
    a_.ioa = static_cast<int32_t>(ioa);
  } else if (!t_.Is_103(a_.k)) {
    ++a_.ioa;
  }
  // The elements of an IEC 60870-5-103 sequence share one address and are
  // told apart by their number.
  if (t_.Is_103(a_.k)) element_ = a_.sq ? i + 1 : 1;
  if (Left() < size) {
    Drop("short of an element");
    return false;
  }
  return true;
}

int32_t Asdu_reception::Find_object(int32_t after) const {
  const int32_t kontr = t_.Contr(a_.k).Kontr;
  const bool is_103 = t_.Is_103(a_.k);
  const uint8_t kind = is_103 ? Expected_kind_103(a_.type) : Expected_kind(a_.type);
  auto fits = [&](const Object_record* o) {
    if (!o || (o->KONV_TUUP != Mode_IEC_RLV && o->KONV_TUUP != Mode_IEC_IEC)) return false;
    if (element_ >= 0 && o->AT_VALJ_TUUP != element_) return false;
    return o->AT_KONTR == kontr && o->AT_OBJ == a_.ioa && Kind_fits(kind, o->TUUP, is_103, a_.cause);
  };
  // A loaded table is looked up by address; a table without its index is
  // walked, in the same order.
  int32_t p = Next_object_at_address(kontr, a_.ioa, after);
  if (p < 0) {
    for (p = after + 1; p <= Object_count; ++p)
      if (fits(Object_at(p))) return p;
    return 0;
  }
  for (; p != 0; p = Next_object_at_address(kontr, a_.ioa, p))
    if (fits(Object_at(p))) return p;
  return 0;
}

void Asdu_reception::Information_objects() {
  const int size = Element_size(a_.type);
  if (size < 0) {
    Drop("element size unknown");
    return;
  }
  const bool looked_up = a_.type != C_IC_NA && a_.type != C_CS_NA && a_.type != C_RP_NA && a_.type != P_ME_NA;
  Walk_elements(a_.count, size, looked_up);
}

void Asdu_reception::Walk_elements(int count, int size, bool looked_up) {
  const bool is_103 = t_.Is_103(a_.k);
  for (int i = 0; i < count; ++i) {
    if (!Next_element(i, size)) return;
    const uint8_t* e = At(Position());
    int32_t p = looked_up ? Find_object(0) : 0;
    if (p == 0) is_103 ? Without_object_103(e) : Without_object(e);
    for (; p != 0; p = Find_object(p)) is_103 ? Element_103(p, e) : Element(p, e);
    Move(Position() + size);
  }
}

Slot_time Asdu_reception::Tag(const uint8_t* e, int size, bool& present) {
  present = true;
  switch (a_.type) {
    case M_SP_TA: case M_DP_TA: case M_ST_TA: case M_BO_TA: case M_ME_TA: case M_ME_TB: case M_ME_TC:
    case M_IT_TA: {
      return Short_tag(e + size - Cp24_octets, false);
    }
    case M_SP_TB: case M_DP_TB: case M_ST_TB: case M_BO_TB: case M_ME_TD: case M_ME_TE: case M_ME_TF:
    case M_IT_TB: {
      Slot_time t = Read_CP56(e + size - Cp56_octets);
      if (C().Variant_104 == 1) {
        const Slot_time own = Slot_time_from_clock(Current_time_record.Get());
        t.Hour = own.Hour;
        t.Day = own.Day;
        t.Month = own.Month;
        t.Year = own.Year;
      }
      return Checked(t);
    }
    default:
      present = false;
      return Slot_time{};
  }
}

Slot_time Asdu_reception::Short_tag(const uint8_t* q, bool with_hour) {
  Slot_time t = L().Last_device_time;
  t.Milliseconds = static_cast<uint16_t>(Le(q, 2));
  t.Minute = static_cast<uint8_t>(q[2] & (Minute_mask | Time_invalid));
  if (with_hour) t.Hour = q[3] & 31;
  return Checked(t);
}

void Asdu_reception::Date_stamp() {
  if (C().Prot_ver != 1 && C().Variant_104 != 1 && !t_.Is_103(a_.k)) return;
  const Slot_time own = Slot_time_from_clock(Current_time_record.Get());
  Slot_time& d = L().Last_device_time;
  d.Hour = own.Hour;
  d.Day = own.Day;
  d.Month = own.Month;
  d.Year = own.Year;
}

void Asdu_reception::Element(int32_t position, const uint8_t* e) {
  Object_record& o = *Object_at(position);
  a_.object = position;
  // A spontaneous change seen during an interrogation is newer than the
  // interrogated value that follows it.
  if (a_.cause == Cot_interrogated) {
    if (o.Changed_during_GI) {
      o.Changed_during_GI = 0;
      return Without_object(e);
    }
  } else if (L().GI_active) {
    o.Changed_during_GI = 1;
  }
  Date_stamp();
  bool tagged = false;
  const Slot_time tag = Tag(e, Element_size(a_.type), tagged);
  const Slot_time* time = tagged ? &tag : nullptr;
  switch (a_.type) {
    case M_SP_NA: case M_SP_TA: case M_SP_TB:
    case M_DP_NA: case M_DP_TA: case M_DP_TB: {
      const bool dbl = a_.type == M_DP_NA || a_.type == M_DP_TA || a_.type == M_DP_TB;
      Point_form form{a_.type};
      if (time) form.ralvo_event = 'S';
      Point_and_return(o, position, e[0], dbl, time, form);
      break;
    }
    case M_ST_NA: case M_ST_TA: case M_ST_TB:
      Step_position(o, position, e, time);
      break;
    case M_BO_NA: case M_BO_TA: case M_BO_TB:
      Bitstring(o, position, e, time);
      break;
    case M_ME_NA: case M_ME_TA: case M_ME_TD:
    case M_ME_NB: case M_ME_TB: case M_ME_TE:
    case M_ME_NC: case M_ME_TC: case M_ME_TF:
      Measured(o, position, e, time);
      break;
    case M_IT_NA: case M_IT_TA: case M_IT_TB:
      Counter(o, position, e, time, a_.type, a_.cause);
      break;
    default:
      Without_object(e);
      break;
  }
}

void Asdu_reception::Without_object(const uint8_t* e) {
  switch (a_.type) {
    case M_EI_NA:
      if (a_.cause == Cot_initialised) {
        for (int32_t p = 1; p <= Object_count; ++p) Object_at(p)->Changed_during_GI = 0;
        IEC_acq_threads[t_.Home_channel].GI_pending[a_.k] = 1;
      }
      break;
    case C_IC_NA:
      t_.GI_answer_qualifier = e[0];
      t_.GI_answer_phase = 1;
      break;
    case C_CS_NA:
      Clock_from_device(e);
      break;
    case P_ME_NA:
      Receive_parameter_word(e);
      break;
    default:
      break;
  }
}

void Asdu_reception::Point_and_return(Object_record& o, int32_t position, uint8_t octet, bool dbl,
                                      const Slot_time* time, const Point_form& form) {
  Point(o, position, octet, dbl, time, form);
  if (!Return_to_zero(o.TUUP)) return;
  // Each ON is followed by an OFF in the object's history.
  if (dbl) {
    if ((octet & 3) == 2) octet = static_cast<uint8_t>((octet & ~3) | 1);
  } else {
    octet &= static_cast<uint8_t>(~1);
  }
  Point(o, position, octet, dbl, time, form);
}

void Asdu_reception::Point(Object_record& o, int32_t position, uint8_t octet, bool dbl, const Slot_time* time,
                           const Point_form& form) {
  uint8_t state = dbl ? (octet & 3) : (octet & 1);
  if (o.INVERSIOON) state ^= dbl ? 3 : 1;
  int16_t quality = static_cast<int16_t>(form.quality >= 0 ? form.quality : octet & (dbl ? 0xFC : 0xFE));
  const bool single_object = o.TUUP == Type_BI_SGL || o.TUUP == Type_BI_SGL_R;
  const bool double_object = o.TUUP == Type_BI_DBL || o.TUUP == Type_BI_DBL_R;
  const bool cp56 = form.type == M_SP_TB || form.type == M_DP_TB;
  double value = dbl ? state : state + 1;
  uint8_t type = form.type;
  if (single_object) {
    if (!cp56) type = time ? M_SP_TA : M_SP_NA;
    if (dbl && (state == 0 || state == 3)) {
      value = 1;
      quality = static_cast<int16_t>(quality | Invalid);
    }
  } else if (double_object && !cp56) {
    type = time ? M_DP_TA : M_DP_NA;
  }
  Acquired_value v;
  v.decoded = v.engineering = value;
  v.quality = quality;
  v.type_id = type;
  v.kind = 'D';
  v.device_time = time;
  v.own_flags = true;
  const bool good = (quality & (Invalid | Not_topical)) == 0;
  uint8_t cause = a_.cause;
  if (cause == Cot_spontaneous && C().Variant_104 == 4 && good) {
    v.flags = 1;
  } else {
    v.flags = 0;
    cause = form.cause;
  }
  const double previous = o.Object_value_ring.Get(o.Newest_slot).value;
  if (o.Running && value != previous) {
    if (good) v.flags = static_cast<int16_t>(v.flags | 1);
    cause = Cot_spontaneous;
  }
  v.cause = cause;
  const bool is_103 = t_.Is_103(a_.k);
  const uint8_t cot = a_.cause;
  // An IEC 60870-5-103 device sends its changes under its own causes.
  const bool device_change = is_103 && dbl ? cot == 1 || cot == Cot_remote_command || cot == Cot_local_command ||
                                                 cot == Cot103_command_ack || cot == Cot103_command_nak
                                           : cot < Cot_interrogated;
  v.count = device_change ? Acquired_value::Count::Always : Acquired_value::Count::Never;
  const uint8_t slot = Store_acquired_value(o, position, v);
  Log_point(o, slot);
  if (o.TUUP == Type_BI_NGI || o.TUUP == Type_BI_RO_NG) Object_save_request = 1;
  if (o.TUUP == Type_BI_F && (dbl ? state >= 2 : state == 1)) {
    // A failure stays latched until it is acknowledged: the repeats of it
    // are kept but not reported again.
    if (o.Failure_latch) return;
    const bool reported = is_103 && dbl ? device_change
                                        : cot == Cot_spontaneous || cot == Cot_remote_command ||
                                              cot == Cot_local_command;
    if (reported) {
      Ack_reset_countdown = 2;
      o.Failure_latch = 1;
    }
  }
  if (!dbl || state == 1 || state == 2) {
    Ralvo_point_bit(o, value);
    if (form.ralvo_event) Put_RLV_object_event(form.ralvo_event, o, slot);
  }
  const bool changed = cot == Cot_spontaneous || cot == Cot_remote_command || cot == Cot_local_command ||
                       (v.flags & 1);
  Set_board_state(o, changed, static_cast<uint8_t>(dbl ? state : state + 1));
}

void Asdu_reception::Log_point(const Object_record& o, uint8_t slot) {
  const Ring_slot s = o.Object_value_ring.Get(slot);
  constexpr int Most_detailed = 5;
  if (Conf.log_level == Most_detailed && Station_active) {
    // The value as the change record carries it: 16 bits.
    const int16_t sent = static_cast<int16_t>(s.value);
    t_.Thread_log_channel("BI to Server  ID: " +
                          std::to_string(Object_ID_code(o.MOOTMISE_ID, Own_concentrator_number)) + " - " + o.NIMI +
                          " Val: " + std::to_string(sent) + " Time tag " + std::to_string(s.time.Source) + " ");
  }
  if (Conf.log_level == Most_detailed || t_.Terminated()) return;
  Event_log_item item;
  item.AT_OBJ = o.AT_OBJ;
  item.NIMI = o.NIMI;
  item.value = s.value;
  item.time = s.time;
  item.cause = s.cause;
  // Written here, not handed to the main thread: a burst of changes would
  // otherwise wait point by point for a loop that is busy with the centres.
  Write_event_log(&item);
}

void Asdu_reception::Put_RLV_object_event(char kind, const Object_record& o, uint8_t slot) {
  const uint8_t cot = t_.Is_103(a_.k) ? Stored_cause_103(a_.cause) : a_.cause;
  if (cot != Cot_spontaneous && cot != Cot_activation_con && cot != Cot_remote_command &&
      cot != Cot_local_command)
    return;
  if (o.KONV_TUUP != Mode_IEC_RLV || o.YT_KONTR_1 < 1 || o.YT_KONTR_1 > RLV_station_count) return;
  // A point beyond the station's 80 status bits has no event code.
  const int p = o.YT_OBJ;
  if (p < 0 || p > 80) return;
  const Ring_slot s = o.Object_value_ring.Get(slot);
  const bool on = s.value > 1;
  const uint8_t code = p == 0 ? 255 : static_cast<uint8_t>(p - 1 + (kind == 'S' ? (on ? 0 : 32) : (on ? 66 : 84)));
  Slot_time date = L().Last_device_time;
  if (kind == 'C') date = Slot_time_from_clock(Current_time_record.Get());
  const uint16_t ms = s.time.Milliseconds;
  const uint8_t time[8] = {Bin_to_BCD(date.Year),
                           Bin_to_BCD(date.Month),
                           Bin_to_BCD(date.Day),
                           Bin_to_BCD(date.Hour),
                           Bin_to_BCD(static_cast<uint8_t>(s.time.Minute & Minute_mask)),
                           Bin_to_BCD(static_cast<uint8_t>(ms / 1000 % 60)),
                           Bin_to_BCD(static_cast<uint8_t>(ms % 1000 / 10)),
                           Bin_to_BCD(static_cast<uint8_t>(ms % 10))};
  Put_RLV_event(o.YT_KONTR_1, code, time);
}

void Asdu_reception::Step_position(Object_record& o, int32_t position, const uint8_t* e, const Slot_time* time) {
  const uint8_t vti = e[0];
  const int value = static_cast<int>(static_cast<int8_t>(static_cast<uint8_t>(vti << 1))) / 2;
  Acquired_value v;
  v.decoded = v.engineering = value;
  v.quality = static_cast<int16_t>(e[1] | ((vti & 0x80) ? 0x04 : 0));
  v.type_id = a_.type;
  v.cause = a_.cause;
  v.device_time = time;
  v.own_flags = true;
  v.flags = (a_.cause == Cot_spontaneous || a_.cause == Cot_remote_command || a_.cause == Cot_local_command) ? 1 : 0;
  v.count = Acquired_value::Count::Always;
  // Before the store raises the board's refresh flag.
  o.Board_value = static_cast<float>(value);
  Store_acquired_value(o, position, v);
}

void Asdu_reception::Bitstring(Object_record& o, int32_t position, const uint8_t* e, const Slot_time* time) {
  if (o.TUUP != Type_BI_BIT_S || o.AT_VALJ_TUUP < 0 || o.AT_VALJ_TUUP > 31) return;
  const uint32_t word = (uint32_t{e[0]} << 24) | (uint32_t{e[1]} << 16) | (uint32_t{e[2]} << 8) | e[3];
  uint32_t point = (word >> o.AT_VALJ_TUUP) & 1;
  if (o.INVERSIOON) point ^= 1;
  Acquired_value v;
  v.decoded = v.engineering = point + 1;
  v.quality = static_cast<int16_t>(e[4] & 0xFE);
  v.type_id = a_.type == M_BO_NA ? uint8_t{M_SP_NA} : a_.type == M_BO_TA ? uint8_t{M_SP_TA} : a_.type;
  v.cause = a_.cause;
  v.kind = 'D';
  v.device_time = time;
  v.forward = false;
  v.count = a_.cause < Cot_interrogated ? Acquired_value::Count::When_differs : Acquired_value::Count::Never;
  const uint8_t slot = Store_acquired_value(o, position, v);
  Ralvo_point_bit(o, v.decoded);
  if (time) Put_RLV_object_event('S', o, slot);
}

void Asdu_reception::Measured(Object_record& o, int32_t position, const uint8_t* e, const Slot_time* time) {
  const double range = static_cast<double>(o.MAX_MAST_V) - o.MIN_MAST_V;
  Measured_value m;
  m.type_id = a_.type;
  const uint8_t cot = a_.cause;
  const bool cyclic = cot == 0 || cot == Cot_periodic;
  switch (a_.type) {
    case M_ME_NA: case M_ME_TA: case M_ME_TD: {
      const int16_t nva = Le16(e);
      m.x = nva / 32768.0;
      m.quality = e[2];
      m.banded = cyclic || cot == Cot_spontaneous;
      m.band = o.LOKS != 0 ? o.LOKS : (cyclic ? 0.02 : 0);
      m.engineering = Normalised_engineering(o, m.x);
      m.word = Normalised_word(o, nva);
      constexpr int16_t Prot_ver_flagged = 12;
      if (C().Prot_ver == Prot_ver_flagged) m.extra_flags = time ? 0x6000 : 0x4000;
      break;
    }
    case M_ME_NB: case M_ME_TB: case M_ME_TE: {
      const int16_t sva = Le16(e);
      const int d = o.Decimal_shift ? o.Decimal_shift : o.Decimals;
      m.x = sva;
      m.quality = e[2];
      m.banded = cyclic;
      m.band = (o.LOKS != 0 ? o.LOKS : 0.02) * Power_of_ten(d) * range;
      if (m.band == 0) m.band = 1;
      m.engineering = sva / Power_of_ten(d);
      m.ralvo = Ralvo_word::From_engineering;
      break;
    }
    default: {  // short floating point
      float r;
      std::memcpy(&r, e, sizeof r);
      m.quality = e[4];
      if (!std::isfinite(r)) {
        r = 0;
        m.quality = static_cast<int16_t>(m.quality | Invalid);
      }
      m.x = r;
      m.banded = cyclic || cot == Cot_spontaneous;
      m.band = (o.LOKS != 0 ? o.LOKS : 0.02) * range;
      m.engineering = o.Decimal_shift ? r / Power_of_ten(o.Decimal_shift) : r;
      m.ralvo = Ralvo_word::From_decoded;
      m.count = cot < Cot_interrogated ? Acquired_value::Count::Always : Acquired_value::Count::Never;
      break;
    }
  }
  Keep_measured(o, position, m, time);
}

void Asdu_reception::Keep_measured(Object_record& o, int32_t position, const Measured_value& m,
                                   const Slot_time* time) {
  const Ring_slot before = o.Object_value_ring.Get(o.Newest_slot);
  uint8_t cause = a_.cause;
  if (t_.Is_103(a_.k)) cause = Stored_cause_103(cause);
  if (m.banded && o.Running) {
    if (!Dead_band_passed(std::fabs(m.x - before.value), m.band) && m.quality == before.quality) return;
    cause = Cot_spontaneous;
  }
  Acquired_value v;
  v.decoded = m.x;
  v.engineering = m.engineering;
  v.quality = m.quality;
  v.type_id = m.type_id;
  v.cause = cause;
  v.device_time = time;
  v.extra_flags = m.extra_flags;
  v.count = m.count;
  o.Board_value = static_cast<float>(m.engineering);
  Store_acquired_value(o, position, v);
  switch (m.ralvo) {
    case Ralvo_word::Given: Ralvo_analog_word(o, static_cast<uint16_t>(m.word)); break;
    case Ralvo_word::From_engineering: Ralvo_scaled_word(o, m.engineering); break;
    case Ralvo_word::From_decoded: Ralvo_scaled_word(o, m.x); break;
  }
}

void Asdu_reception::Counter(Object_record& o, int32_t position, const uint8_t* e, const Slot_time* time,
                             uint8_t type_id, uint8_t cause) {
  // Binary counter reading: signed 32 bits, as the standard has it.
  const int32_t counter = static_cast<int32_t>(Le(e, 4));
  double c = o.MAX_MAST_V > 0 ? counter / static_cast<double>(o.MAX_MAST_V) : counter;
  c += o.MIN_MAST_V;
  const double m = o.KOHTI > 0 ? Power_of_ten(o.KOHTI) : 1e9;
  if (c < 0) c += m;
  if (c >= m) c = std::fmod(c, m);
  Acquired_value v;
  v.decoded = v.engineering = c;
  v.quality = e[4];
  v.type_id = type_id;
  v.cause = cause;
  v.device_time = time;
  v.own_flags = true;
  v.flags = 0;
  v.count = Acquired_value::Count::Always;
  o.Board_value = static_cast<float>(c);
  Store_acquired_value(o, position, v);
  if (o.KONV_TUUP == Mode_IEC_RLV && o.YT_OBJ >= 1 && o.YT_OBJ <= RLV_counter_points && o.YT_KONTR_1 >= 1 &&
      o.YT_KONTR_1 <= RLV_station_count)
    RLV_counter_image[o.YT_KONTR_1][o.YT_OBJ - 1] = counter;
}

void Asdu_reception::Clock_from_device(const uint8_t* e) {
  const Slot_time t = Read_CP56(e);
  L().Last_device_time = t;
  if (Conf.log_level > 1) {
    char text[96];
    std::snprintf(text, sizeof text, "Time_message from RTU, Cause %u - %u.%u.%u %u:%u:%u ", a_.cause, t.Day,
                  t.Month, t.Year, t.Hour, t.Minute & Minute_mask, t.Milliseconds);
    t_.Thread_log_channel(text);
  }
  constexpr int16_t Prot_ver_sets_clock = 2;
  if (a_.cause != Cot_spontaneous || C().Prot_ver != Prot_ver_sets_clock) return;
  const Time_record now = Current_time_record.Get();
  Time_record r{};
  r.wYear = static_cast<uint16_t>(now.wYear / 100 * 100 + t.Year);
  r.wMonth = t.Month;
  r.wDay = t.Day;
  r.wHour = t.Hour;
  r.wMinute = t.Minute & Minute_mask;
  r.wSecond = static_cast<uint16_t>(t.Milliseconds / 1000);
  r.wMilliseconds = static_cast<uint16_t>(t.Milliseconds % 1000);
  // An invalid time or one out of the calendar never reaches the clock.
  if ((t.Minute & Time_invalid) || t.Milliseconds > Last_millisecond || r.wMinute > 59 ||
      !Time_record_valid(r))
    return;
  Sys_clock().Set_local(r);
}

namespace {
// A value whose object type can carry the command of the ASDU type.
bool Command_object_fits(uint8_t type, uint8_t code) {
  if (type == C_SC_NA || type == C_DC_NA) return code >= Type_BO_S_SE && code <= Type_BO_D103;
  return code == Type_AO || code == Type_AO_SE;
}
}  // namespace

int32_t Asdu_reception::Find_command_object() const {
  const int32_t kontr = t_.Contr(a_.k).Kontr;
  for (int32_t p = 1; p <= Object_count; ++p) {
    const Object_record* o = Object_at(p);
    if (!o || (o->KONV_TUUP != Mode_IEC_RLV && o->KONV_TUUP != Mode_IEC_IEC)) continue;
    if (o->AT_KONTR == kontr && o->AT_OBJ == a_.ioa && Command_object_fits(a_.type, o->TUUP)) return p;
  }
  return 0;
}

void Asdu_reception::Command_confirmation(const uint8_t* e) {
  // A confirmation of a command the time-out took back matches nothing.
  const bool in_hand = t_.Command_still_held() && a_.k == t_.Command_controller && a_.ioa == t_.Command_hand.object;
  const bool setpoint = a_.type == C_SE_NA || a_.type == C_SE_NB;
  const uint8_t qualifier = setpoint ? e[2] : e[0];
  bool stored = false, forward = false, executed = false;
  switch (a_.cause) {
    case Cot_activation_term:
      stored = forward = true;
      if (in_hand) t_.Finish_command(TC_executed);
      break;
    case Cot_negative_con: case Cot_negative_term:
      stored = true;
      if (in_hand) t_.Finish_command(a_.cause == Cot_negative_con ? TC_refused : TC_failed);
      break;
    case Cot_activation_con:
      if (!in_hand || a_.type != t_.Command_type_sent || qualifier != t_.Command_qualifier_sent) break;
      stored = true;
      if (t_.Command_phase != 0) {
        ++t_.Command_phase;
        break;
      }
      executed = true;
      Date_stamp();
      t_.Finish_command(TC_executed);
      t_.Hold_count = 6;
      break;
    default:
      break;
  }
  const int32_t p = stored ? Find_command_object() : 0;
  if (p == 0) return;
  Object_record& o = *Object_at(p);
  Acquired_value v;
  if (a_.type == C_SC_NA) v.decoded = (e[0] & 1) ? 2 : 1;
  else if (a_.type == C_DC_NA) v.decoded = e[0] & 3;
  else v.decoded = Le16(e) / 32768.0;
  v.engineering = v.decoded;
  v.quality = o.Object_value_ring.Get(o.Newest_slot).quality;
  v.type_id = a_.type;
  v.cause = a_.cause;
  v.kind = 'C';
  v.forward = forward && !setpoint;
  const Slot_time command_time = Slot_time_from_clock(t_.Command_time);
  if (executed) v.device_time = &command_time;
  v.overwrite_newest = !executed;
  Store_acquired_value(o, p, v);
}

namespace {
// The block table word of a module block by IOA; nullptr outside it.
Tool_word* Block_word_at(Tool_word* table, int32_t base, int32_t rows, int32_t ioa) {
  if (ioa < base || ioa >= base + std::min<int32_t>(rows, Module_block_rows) * Module_row_words) return nullptr;
  return Module_block_word(table, (ioa - base) / Module_row_words + 1, (ioa - base) % Module_row_words + 1);
}
Tool_word* Converter_word_at(int32_t ioa) {
  if (ioa >= Converter_common_ioa && ioa < Converter_common_ioa + Converter_common_count)
    return &Converter_common_words[ioa - Converter_common_ioa + 1];
  const int32_t d = ioa - Converter_device_ioa;
  if (d >= 0 && d < Converter_devices * Converter_device_count)
    return &Converter_device_words[d / Converter_device_count + 1][d % Converter_device_count + 1];
  return nullptr;
}
Tool_word* Module_common_at(int32_t ioa) {
  if (ioa >= Module_common_ioa && ioa < Module_common_ioa + Module_common_count)
    return &Module_common_words[ioa - Module_common_ioa + 1];
  return nullptr;
}
int32_t Formula_base() { return Module_digital_base + Module_digital_rows * Module_row_words; }
// The word of the first block of the running transfer that holds the
// address. The combined module's blocks lie side by side, and a kind's
// missing blocks have no rows, so at most one block holds an address.
Tool_word* Flagged_block_word_at(int32_t ioa) {
  Tool_word* w = nullptr;
  if (Module_analog_write) w = Block_word_at(Module_analog_table, Module_analog_base, Module_analog_rows, ioa);
  if (!w && Module_control_write)
    w = Block_word_at(Module_control_table, Module_control_base, Module_control_rows, ioa);
  if (!w && Module_digital_write) {
    w = Block_word_at(Module_digital_table, Module_digital_base, Module_digital_rows, ioa);
    if (!w) w = Block_word_at(Module_formula_table, Formula_base(), Module_formula_rows, ioa);
  }
  return w;
}
// A converter read or write runs: its words are the converter's.
bool Converter_transfer() { return Converter_read_active || Converter_common_write || Converter_devices_write; }
}  // namespace

void Asdu_reception::Parameter_confirmation(const uint8_t* e) {
  const uint16_t value = static_cast<uint16_t>(Le(e, 2));
  Tool_word* w = nullptr;
  if (KV8_transfer_active) {
    // Gateway words carry no mark of their own.
  } else if (Converter_transfer()) {
    w = Converter_word_at(a_.ioa);
  } else if (!(w = Module_common_at(a_.ioa))) {
    w = Flagged_block_word_at(a_.ioa);
  }
  if (w && w->Value == value) w->Confirmed = 1;
}

void Asdu_reception::Receive_parameter_word(const uint8_t* e) {
  const uint16_t value = static_cast<uint16_t>(Le(e, 2));
  // The rest of a read given up, before its end: not the running read's.
  if (t_.Group_read_stale(a_.k)) return;
  ++Conf_words_sent;
  const auto tools = Registered_tool_windows();
  // The words belong to a tool's image or tables: without a tool, or
  // outside them, a word is refused.
  if (!tools) return;
  if (KV8_transfer_active) {
    constexpr int32_t Gateway_ioa = 0xEC00;
    const int32_t index = a_.ioa - Gateway_ioa;
    if (index < 0 || index >= tools->Image_word_count()) return;
    uint8_t changed_a = 0, changed_b = 0;
    Set_conf_word(index, value, changed_a, changed_b, 0xFFFF);
    return;
  }
  Tool_word* w = nullptr;
  if (Converter_read_active) {
    w = Converter_word_at(a_.ioa);
  } else if (!(w = Module_common_at(a_.ioa))) {
    w = Flagged_block_word_at(a_.ioa);
  }
  if (!w) return;
  w->Value = value;
  w->Confirmed = 1;
  ++Tool_words_received;
}

void Asdu_reception::Read_progress() {
  constexpr int32_t Gateway_read_words = 4704;
  if (Module_read_active || Converter_read_active) {
    const double percent = Percent_of(Tool_words_received, Tool_words_expected);
    Transfer_progress = percent;
    const Tool_bar bar = Converter_read_active ? Tool_bar::Converter_read : Tool_bar::Module_read;
    const int position = static_cast<int>(percent);
    t_.Synchronize([bar, position] {
      if (auto w = Registered_tool_windows()) w->Set_progress(bar, position);
    });
  }
  if (KV8_transfer_active) {
    const double percent = Percent_of(Conf_words_sent, Gateway_read_words);
    Transfer_progress = percent;
    const auto position = static_cast<int16_t>(percent);
    t_.Synchronize([position] {
      if (auto w = Registered_tool_windows()) w->Refresh_progress_bar_1(position);
    });
  }
}

void Asdu_reception::Confirmations() {
  Channel_record& ch = t_.Channel();
  const int size = Element_size(a_.type);
  if (size < 0) return Drop("element size unknown");
  // A parameter frame is answered as a whole, once its objects are read.
  bool parameter_answer = false;
  std::array<int32_t, comm_IEC_acq::Frame_words_max> answered{};
  std::array<uint16_t, comm_IEC_acq::Frame_words_max> answered_values{};
  int answered_count = 0;
  for (int i = 0; i < a_.count; ++i) {
    if (!Next_element(i, size)) return;
    const uint8_t* e = At(Position());
    if (answered_count < comm_IEC_acq::Frame_words_max) {
      answered_values[static_cast<size_t>(answered_count)] = size >= 2 ? static_cast<uint16_t>(Le(e, 2)) : 0;
      answered[static_cast<size_t>(answered_count++)] = a_.ioa;
    }
    comm_IEC_acq::Controller_link& l = L();
    switch (a_.type) {
      case C_IC_NA: {
        const uint8_t qoi = e[0];
        const bool read_request = qoi == Qoi_read_request_a || qoi == Qoi_read_request_b;
        uint8_t* group = qoi == Qoi_group_read ? l.Group_read_sent : read_request ? l.Read_request_sent : nullptr;
        if (a_.cause == Cot_activation_con) {
          // The confirmation of a read given up is not the running read's.
          if (qoi == Qoi_group_read &&
              t_.Group_read_confirmation(a_.k, true) == comm_IEC_acq::Group_answer::Given_up)
            break;
          if (group) {
            group[0] = 0;
            group[1] = 1;
          } else {
            l.GI_unconfirmed = 0;
            l.GI_active = 1;
          }
        } else if (a_.cause == Cot_negative_con && qoi == Qoi_group_read) {
          // A read refused ends at once, without its termination.
          if (t_.Group_read_confirmation(a_.k, false) != comm_IEC_acq::Group_answer::Running) break;
          group[0] = group[1] = 0;
          t_.Group_read_refused(a_.k);
        } else if (a_.cause == Cot_activation_term) {
          if (read_request) {
            l.Read_request_sent[1] = 0;
          } else if (qoi == Qoi_group_read) {
            // Only the running read's own interrogation ends it.
            if (!t_.Group_read_ended(a_.k)) break;
            l.Group_read_sent[1] = 0;
            ch.Conf_timeout = 0;
            // A read its window took back ends unsaid: the slot's mark and
            // the gateway's flag may already be a next request's.
            bool gateway = false;
            if (!End_tool_read(t_.Transfer_serial, Read_end::Done, gateway)) break;
            C().Conf_ack = 1;
            if (gateway) {
              // The gateway read is over.
              Transfer_progress = 0;
              t_.Synchronize([] {
                if (auto w = Registered_tool_windows()) {
                  w->Refresh_all_grids(0);
                  w->Hide_progress_bar_1();
                }
              });
            }
          } else {
            C().GI_done = 1;
            l.GI_active = 0;
          }
        }
        break;
      }
      case C_CS_NA:
        if (a_.cause == Cot_activation_con) {
          l.Clock_sent = 0;
          Clock_from_device(e);
        }
        break;
      case C_SC_NA: case C_DC_NA: case C_SE_NA: case C_SE_NB:
        Command_confirmation(e);
        break;
      case P_ME_NA: case P_ME_private:
        if (a_.cause == Cot_activation_con) Parameter_confirmation(e);
        parameter_answer = a_.cause == Cot_activation_con || a_.cause == Cot_negative_con;
        break;
      default:
        break;
    }
    Move(Position() + size);
  }
  if (parameter_answer)
    t_.Parameter_frame_answered(a_.k, a_.cause == Cot_activation_con, answered.data(), answered_values.data(),
                                answered_count);
  if (ch.Conf_state == Conf_state_running) ch.Conf_state = Conf_state_done;
}

// ---- IEC 60870-5-103

void Asdu_reception::Information_objects_103() {
  int count = a_.count;
  if (a_.type == P103_tags) {
    // FUN, INF and FAN of the transmission, then the number of tags and the
    // tag position before the tags.
    uint32_t skipped = 0, tags = 0;
    if (!Take(4, skipped) || !Take(1, tags) || !Take(2, skipped)) return Drop("short of its tag header");
    count = static_cast<int>(tags);
  }
  const int size = Element_size_103(a_.type);
  if (size < 0) return Drop("element size unknown");
  const int ioa_octets = L().IOA_octets;
  // The standard fixes the VSQ of the measurands at one; the ASDU's length
  // tells how many it holds.
  if (a_.type == P103_measurands_1 || a_.type == P103_measurands_2)
    count = std::max(count, (Left() - ioa_octets) / size);
  // The device's answer to a general command (FUN and INF of the command)
  // ends the running command, whether or not the point is configured.
  if (a_.type == P103_message && (a_.cause == Cot103_command_ack || a_.cause == Cot103_command_nak) &&
      ioa_octets >= 2 && Left() >= ioa_octets + size) {
    const uint8_t* address = At(Position());
    t_.Command_103_acknowledged(a_.k, address[0], address[1], a_.cause == Cot103_command_ack);
  }
  Walk_elements(count, size, a_.type < P103_time_sync || a_.type > P103_end_of_gi);
}

void Asdu_reception::Without_object_103(const uint8_t* e) {
  if (a_.type != P103_time_sync) return;
  Clock_from_device(e);
  L().Clock_sent = 0;
}

void Asdu_reception::Element_103(int32_t position, const uint8_t* e) {
  Object_record& o = *Object_at(position);
  a_.object = position;
  const uint8_t cot = a_.cause;
  if (cot == Cot103_gi) {
    if (o.Changed_during_GI) {
      o.Changed_during_GI = 0;
      return;
    }
  } else if (L().GI_active) {
    o.Changed_during_GI = 1;
  }
  Date_stamp();
  // Interrogated, cyclic and disturbance-record values carry no time of
  // their own worth keeping.
  const bool untimed = cot == Cot103_cyclic || cot == Cot103_gi || cot == Cot103_disturbance;
  const uint8_t cause = Stored_cause_103(cot);
  const uint8_t command_quality = cot % 16;
  Slot_time tag;
  switch (a_.type) {
    case P103_message:
    case P103_relative_message: {
      const Slot_time* time = nullptr;
      if (!untimed) {
        tag = Short_tag(e + (a_.type == P103_message ? 1 : 5), true);
        time = &tag;
      }
      Point_form form{untimed ? M_DP_NA : M_DP_TA, cause};
      if (!untimed && (a_.type == P103_relative_message || cot != Cot103_command_nak))
        form.ralvo_event = a_.type == P103_message && cot == Cot103_command_ack ? 'C' : 'S';
      Point_and_return(o, position, e[0], true, time, form);
      break;
    }
    case P103_measurands_1: case P103_measurands_2:
      Measurand_103(o, position, e);
      break;
    case P103_fault_location:
      Fault_location_103(o, position, e);
      break;
    case P103_command_message:
      Point(o, position, e[0], true, nullptr,
            Point_form{C_DC_NA, cause, command_quality, cot == Cot103_command_ack ? 'C' : '\0'});
      break;
    case P103_tags:
      Point_and_return(o, position, e[0], true, nullptr,
                       Point_form{M_DP_NA, cause, 0, cot == Cot103_gi || cot == Cot103_disturbance ? '\0' : 'S'});
      break;
    case P103_private_single: case P103_private_double:
      Point_and_return(o, position, e[0], a_.type == P103_private_double, nullptr,
                       Point_form{a_.type == P103_private_single ? M_SP_NA : M_DP_NA, cause, command_quality,
                                  untimed ? '\0' : 'S'});
      break;
    case P103_private_single_time: case P103_private_double_time: {
      const bool dbl = a_.type == P103_private_double_time;
      const Slot_time* time = nullptr;
      if (!untimed) {
        tag = Short_tag(e + 1, true);
        time = &tag;
      }
      const uint8_t type = dbl ? (time ? M_DP_TA : M_DP_NA) : (time ? M_SP_TA : M_SP_NA);
      Point_and_return(o, position, e[0], dbl, time, Point_form{type, cause, command_quality, untimed ? '\0' : 'S'});
      break;
    }
    case P103_totals:
      Counter(o, position, e, nullptr, M_IT_NA, cause);
      break;
    default:
      // The clock message with an object is only stepped over; the command
      // feedback belongs to the command path.
      break;
  }
}

void Asdu_reception::Measurand_103(Object_record& o, int32_t position, const uint8_t* e) {
  const int16_t w = Le16(e);
  // The three low bits are OV, ER and RES; the value is in the bits above.
  const int16_t value = static_cast<int16_t>(w & ~7);
  Measured_value m;
  m.x = value / 32768.0;
  m.quality = static_cast<int16_t>(((w & 1) ? 0x10 : 0) | ((w & 2) ? 0x20 : 0) | ((w & 4) ? 0x40 : 0));
  m.banded = a_.cause == Cot103_cyclic;
  m.band = o.LOKS != 0 ? o.LOKS : 0.02;
  m.engineering = Normalised_engineering(o, m.x);
  m.type_id = M_ME_NA;
  m.word = Normalised_word(o, value);
  m.count = o.Running ? Acquired_value::Count::Always : Acquired_value::Count::Never;
  Keep_measured(o, position, m, nullptr);
}

void Asdu_reception::Fault_location_103(Object_record& o, int32_t position, const uint8_t* e) {
  float r;
  std::memcpy(&r, e, sizeof r);
  Measured_value m;
  if (!std::isfinite(r)) {
    r = 0;
    m.quality = Invalid;
  }
  // A distance beyond the line is no fault location.
  if (o.TUUP == Type_AI_D && r > 100) return;
  const bool untimed = a_.cause == Cot103_cyclic || a_.cause == Cot103_gi;
  m.x = r;
  const uint8_t cot = a_.cause;
  m.banded = cot == 0 || cot == Cot_periodic || cot == Cot_spontaneous;
  m.band = (o.LOKS != 0 ? o.LOKS : 0.02) * (static_cast<double>(o.MAX_MAST_V) - o.MIN_MAST_V);
  m.engineering = o.Decimal_shift ? r / Power_of_ten(o.Decimal_shift) : r;
  m.type_id = untimed ? M_ME_NC : M_ME_TC;
  m.ralvo = Ralvo_word::From_decoded;
  m.count = cot < Cot103_gi ? Acquired_value::Count::Always : Acquired_value::Count::Never;
  const Slot_time tag = Short_tag(e + 8, true);
  Keep_measured(o, position, m, untimed ? nullptr : &tag);
}

void Asdu_reception::Confirmations_103() {
  // Every announcement here names one transmission: its first object is
  // all that is read.
  uint32_t ioa = 0;
  if (!Take(L().IOA_octets, ioa)) return Drop("short of an address");
  comm_IEC_acq::Controller_link& l = L();
  uint8_t phase = 0;
  switch (a_.type) {
    case P103_end_of_gi:
      if (a_.cause == Cot103_termination) {
        C().GI_done = 1;
        l.GI_active = 0;
      }
      return;
    case P103_disturbance_list: phase = 1; break;
    case P103_disturbance_ready: phase = 2; break;
    case P103_tags_ready: phase = 3; break;
    case P103_end_of_transmission: phase = 4; break;
    default: return;
  }
  // The function type is the first octet of the address.
  t_.Disturbance_FUN = static_cast<uint8_t>(ioa & 0xFF);
  t_.Disturbance_phase = phase;
  t_.Disturbance_request = 1;
}

void comm_IEC_acq::Process_ASDU(uint8_t fc, int k) {
  if (k < 1 || k > Slots) return;
  Asdu = Asdu_state{};
  // Rx1: link address, ASDU, checksum, end octet.
  const int end = std::clamp(Rx1_count - 2, 0, Buffer_octets);
  Asdu_reception r(*this, Rx1, end);
  const Controller_link& polled = Link[k];
  uint32_t link = 0, type = 0, vsq = 0, cause = 0, originator = 0, common = 0;
  if (!r.Take(polled.Link_octets, link) || !r.Take(1, type) || !r.Take(1, vsq) || !r.Take(1, cause) ||
      !r.Take(Cause_length() - 1, originator) || !r.Take(polled.ASDU_octets, common)) {
    Asdu.type = static_cast<uint8_t>(type);
    return r.Drop("short of its header");
  }
  int32_t status = -1;
  const int32_t found = Find_controller_by_address(static_cast<int32_t>(link), static_cast<int32_t>(common), status);
  if (Balanced() && status >= 0 && fc != Fc_no_reply_user_data) Acknowledge_primary_frame(k);
  if (found < 1 || found > Slots || status <= 0) return;
  Asdu.k = found;
  Asdu.type = static_cast<uint8_t>(type);
  Asdu.cause = static_cast<uint8_t>(cause & Cause_mask);
  Asdu.count = static_cast<uint8_t>(vsq & Count_mask);
  Asdu.sq = (vsq & Sequence_bit) != 0;
  const bool is_103 = Is_103(found);
  // An IEC 60870-5-103 device has the sequence bit the other way round, and
  // its measurands are always a sequence.
  if (is_103) Asdu.sq = !Asdu.sq || Asdu.type == P103_measurands_1 || Asdu.type == P103_measurands_2;
  Controller_record& c = Contr(found);
  if (c.Suspect) {
    Set_BI_status_object(c.Oleku_BI_IEC_S, 0);
    c.Suspect = 0;
  }
  if (is_103) {
    const bool tags = Asdu.cause == Cot103_disturbance && Asdu.type == P103_tags;
    if (Data_cause_103(Asdu.cause) || tags)
      r.Information_objects_103();
    else if (Confirmation_cause_103(Asdu.cause) || Asdu.cause == Cot103_disturbance)
      r.Confirmations_103();
    Asdu.object = 0;
    return;
  }
  if (Asdu.cause == Cot_requested && Asdu.type >= M_SP_TB && Asdu.type <= M_IT_TB) Asdu.cause = Cot_spontaneous;
  if (Data_cause(Asdu.cause)) {
    if (Conf.log_level > 3 && Digital_type(Asdu.type)) {
      std::string text = "IEC BI: ";
      char hex[4];
      for (int i = 0; i < std::min(Rx1_count, Buffer_octets); ++i) {
        std::snprintf(hex, sizeof hex, "%02X ", Rx1[i]);
        text += hex;
      }
      Thread_log_channel(text);
    }
    r.Information_objects();
  } else if (Confirmation_cause(Asdu.cause)) {
    r.Confirmations();
  }
  if (Asdu.type == P_ME_NA) r.Read_progress();
  Asdu.object = 0;
}
