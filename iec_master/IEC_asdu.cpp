// ASDU reception of the IEC master: the header with the controller's field
// widths, the routing by cause, the stepping over information objects and
// the handlers of the information elements of IEC 60870-5-101/104.
//
// Every octet here came from a device. An element is handed to its handler
// only when the whole element is inside the ASDU; an ASDU that ends inside
// an element, or carries a type whose element size is not known, is dropped
// from there on, since every later element would be read from a wrong place.
#include <algorithm>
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
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "core/Ralvo_images.h"
#include "core/Settings_file.h"
#include "core/Threads.h"
#include "core/Tool_hand_over.h"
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
enum : uint8_t { Kind_analog = 10, Kind_binary = 20, Kind_counter = 60 };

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
bool Kind_fits(uint8_t kind, uint8_t code) {
  if (code == kind) return true;
  if (kind == Kind_binary) return code >= Type_BI && code <= Type_BI_DBL_R;
  return false;
}
bool Return_to_zero(uint8_t code) {
  return code == Type_BI_RO || code == Type_BI_RO_NG || code == Type_BI_SGL_R || code == Type_BI_DBL_R;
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

 private:
  comm_IEC_acq::Controller_link& L() { return t_.Link[a_.k]; }
  Controller_record& C() { return t_.Contr(a_.k); }
  // The address of element i (read, or the one before plus 1 in a
  // sequence); false when it or its element of `size` octets is cut off.
  bool Next_element(int i, int size);
  int32_t Find_object(int32_t after) const;
  void Element(int32_t position, const uint8_t* e);
  void Without_object(const uint8_t* e);
  void Point(Object_record& o, int32_t position, const uint8_t* e, bool double_point, const Slot_time* tag);
  void Measured(Object_record& o, int32_t position, const uint8_t* e, const Slot_time* tag);
  void Counter(Object_record& o, int32_t position, const uint8_t* e, const Slot_time* tag);
  void Step_position(Object_record& o, int32_t position, const uint8_t* e, const Slot_time* tag);
  void Bitstring(Object_record& o, int32_t position, const uint8_t* e, const Slot_time* tag);
  Slot_time Tag(const uint8_t* e, int size, bool& present);
  void Clock_from_device(const uint8_t* e);
  void Date_stamp();
  int32_t Find_command_object() const;
  void Command_confirmation(const uint8_t* e);
  void Parameter_confirmation(const uint8_t* e);
  void Receive_parameter_word(const uint8_t* e);

  comm_IEC_acq& t_;
  comm_IEC_acq::Asdu_state& a_;
  const uint8_t* p_;
  int end_;
  int pos_ = 0;
};

bool Asdu_reception::Next_element(int i, int size) {
  if (i == 0 || !a_.sq) {
    uint32_t ioa = 0;
    if (!Take(t_.Link[a_.k].IOA_octets, ioa)) {
      Drop("short of an address");
      return false;
    }
    a_.ioa = static_cast<int32_t>(ioa);
  } else {
    ++a_.ioa;
  }
  if (Left() < size) {
    Drop("short of an element");
    return false;
  }
  return true;
}

int32_t Asdu_reception::Find_object(int32_t after) const {
  const int32_t kontr = t_.Contr(a_.k).Kontr;
  const uint8_t kind = Expected_kind(a_.type);
  for (int32_t p = after + 1; p <= Object_count; ++p) {
    const Object_record* o = Object_at(p);
    if (!o || (o->KONV_TUUP != Mode_IEC_RLV && o->KONV_TUUP != Mode_IEC_IEC)) continue;
    if (o->AT_KONTR == kontr && o->AT_OBJ == a_.ioa && Kind_fits(kind, o->TUUP)) return p;
  }
  return 0;
}

void Asdu_reception::Information_objects() {
  const int size = Element_size(a_.type);
  if (size < 0) {
    Drop("element size unknown");
    return;
  }
  const bool looked_up = a_.type != C_IC_NA && a_.type != C_CS_NA && a_.type != C_RP_NA && a_.type != P_ME_NA;
  for (int i = 0; i < a_.count; ++i) {
    if (!Next_element(i, size)) return;
    const uint8_t* e = At(Position());
    int32_t p = looked_up ? Find_object(0) : 0;
    if (p == 0) Without_object(e);
    for (; p != 0; p = Find_object(p)) Element(p, e);
    Move(Position() + size);
  }
}

Slot_time Asdu_reception::Tag(const uint8_t* e, int size, bool& present) {
  present = true;
  switch (a_.type) {
    case M_SP_TA: case M_DP_TA: case M_ST_TA: case M_BO_TA: case M_ME_TA: case M_ME_TB: case M_ME_TC:
    case M_IT_TA: {
      const uint8_t* q = e + size - Cp24_octets;
      Slot_time t = L().Last_device_time;
      t.Milliseconds = static_cast<uint16_t>(Le(q, 2));
      t.Minute = static_cast<uint8_t>(q[2] & (Minute_mask | Time_invalid));
      return Checked(t);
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

void Asdu_reception::Date_stamp() {
  if (C().Prot_ver != 1 && C().Variant_104 != 1) return;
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
      Point(o, position, e, dbl, time);
      if (Return_to_zero(o.TUUP)) {
        // Each ON is followed by an OFF in the object's history.
        uint8_t off[Cp56_octets + 1];
        std::memcpy(off, e, static_cast<size_t>(Element_size(a_.type)));
        if (dbl) {
          if ((off[0] & 3) == 2) off[0] = static_cast<uint8_t>((off[0] & ~3) | 1);
        } else {
          off[0] &= static_cast<uint8_t>(~1);
        }
        Point(o, position, off, dbl, time);
      }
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
      Counter(o, position, e, time);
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

void Asdu_reception::Point(Object_record& o, int32_t position, const uint8_t* e, bool dbl,
                           const Slot_time* time) {
  const uint8_t octet = e[0];
  uint8_t state = dbl ? (octet & 3) : (octet & 1);
  if (o.INVERSIOON) state ^= dbl ? 3 : 1;
  int16_t quality = static_cast<int16_t>(octet & (dbl ? 0xFC : 0xFE));
  const bool single_object = o.TUUP == Type_BI_SGL || o.TUUP == Type_BI_SGL_R;
  const bool double_object = o.TUUP == Type_BI_DBL || o.TUUP == Type_BI_DBL_R;
  double value = dbl ? state : state + 1;
  uint8_t type = a_.type;
  if (single_object) {
    type = time ? M_SP_TA : M_SP_NA;
    if (dbl && (state == 0 || state == 3)) {
      value = 1;
      quality = static_cast<int16_t>(quality | Invalid);
    }
  } else if (double_object) {
    type = time ? M_DP_TA : M_DP_NA;
  }
  if (a_.type == M_SP_TB || a_.type == M_DP_TB) type = a_.type;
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
    cause = Cot_periodic;
  }
  const double previous = o.Object_value_ring.Get(o.Newest_slot).value;
  if (o.Running && value != previous) {
    if (good) v.flags = static_cast<int16_t>(v.flags | 1);
    cause = Cot_spontaneous;
  }
  v.cause = cause;
  Store_acquired_value(o, position, v);
  if (!dbl || state == 1 || state == 2) Ralvo_point_bit(o, value);
  const bool changed = a_.cause == Cot_spontaneous || a_.cause == Cot_remote_command ||
                       a_.cause == Cot_local_command || (v.flags & 1);
  Set_board_state(o, changed, static_cast<uint8_t>(dbl ? state : state + 1));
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
  Store_acquired_value(o, position, v);
  o.Board_value = static_cast<float>(value);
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
  Store_acquired_value(o, position, v);
  Ralvo_point_bit(o, v.decoded);
}

void Asdu_reception::Measured(Object_record& o, int32_t position, const uint8_t* e, const Slot_time* time) {
  const double range = static_cast<double>(o.MAX_MAST_V) - o.MIN_MAST_V;
  const Ring_slot before = o.Object_value_ring.Get(o.Newest_slot);
  double x = 0, engineering = 0, band = 0;
  int16_t quality = 0;
  bool banded = false;
  const uint8_t cot = a_.cause;
  const bool cyclic = cot == 0 || cot == Cot_periodic;
  switch (a_.type) {
    case M_ME_NA: case M_ME_TA: case M_ME_TD: {
      const int16_t nva = Le16(e);
      x = nva / 32768.0;
      quality = e[2];
      banded = cyclic || cot == Cot_spontaneous;
      band = o.LOKS != 0 ? o.LOKS : (cyclic ? 0.02 : 0);
      engineering = o.MIN_MAST_V >= 0 ? o.MIN_MAST_V + range * x : o.MIN_MAST_V + range * (x + 1) / 2;
      break;
    }
    case M_ME_NB: case M_ME_TB: case M_ME_TE: {
      const int16_t sva = Le16(e);
      const int d = o.Decimal_shift ? o.Decimal_shift : o.Decimals;
      x = sva;
      quality = e[2];
      banded = cyclic;
      band = (o.LOKS != 0 ? o.LOKS : 0.02) * Power_of_ten(d) * range;
      if (band == 0) band = 1;
      engineering = sva / Power_of_ten(d);
      break;
    }
    default: {  // short floating point
      float r;
      std::memcpy(&r, e, sizeof r);
      quality = e[4];
      if (!std::isfinite(r)) {
        r = 0;
        quality = static_cast<int16_t>(quality | Invalid);
      }
      x = r;
      banded = cyclic || cot == Cot_spontaneous;
      band = (o.LOKS != 0 ? o.LOKS : 0.02) * range;
      engineering = o.Decimal_shift ? r / Power_of_ten(o.Decimal_shift) : r;
      break;
    }
  }
  uint8_t cause = cot;
  if (banded && o.Running) {
    if (std::fabs(x - before.value) < band && quality == before.quality) return;
    cause = Cot_spontaneous;
  }
  Acquired_value v;
  v.decoded = x;
  v.engineering = engineering;
  v.quality = quality;
  v.type_id = a_.type;
  v.cause = cause;
  v.device_time = time;
  Store_acquired_value(o, position, v);
  o.Board_value = static_cast<float>(engineering);
  if (a_.type == M_ME_NA || a_.type == M_ME_TA || a_.type == M_ME_TD) {
    const int16_t nva = Le16(e);
    const int word = o.MIN_MAST_V >= 0 ? std::max(0, nva / 8) : (nva + 32768) / 16;
    Ralvo_analog_word(o, static_cast<uint16_t>(word));
  } else if (a_.type == M_ME_NB || a_.type == M_ME_TB || a_.type == M_ME_TE) {
    Ralvo_scaled_word(o, engineering);
  } else {
    Ralvo_scaled_word(o, x);
  }
}

void Asdu_reception::Counter(Object_record& o, int32_t position, const uint8_t* e, const Slot_time* time) {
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
  v.type_id = a_.type;
  v.cause = a_.cause;
  v.device_time = time;
  v.own_flags = true;
  v.flags = 0;
  Store_acquired_value(o, position, v);
  o.Board_value = static_cast<float>(c);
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
  Channel_record& ch = t_.Channel();
  Controller_record& c = C();
  const bool in_hand = a_.k == t_.Command_controller && a_.ioa == c.TC_object;
  const bool setpoint = a_.type == C_SE_NA || a_.type == C_SE_NB;
  const uint8_t qualifier = setpoint ? e[2] : e[0];
  // A result only replaces the command's own mark: a late or stray answer
  // never writes into a slot that another command or nobody holds.
  auto result = [&](uint16_t r) {
    if (!ch.TC_request && c.TC_operation_type == TC_in_progress) c.TC_operation_type = r;
  };
  bool stored = false, forward = false, executed = false;
  switch (a_.cause) {
    case Cot_activation_term:
      stored = forward = true;
      if (in_hand) result(TC_executed);
      break;
    case Cot_negative_con: case Cot_negative_term:
      stored = true;
      if (in_hand) {
        result(a_.cause == Cot_negative_con ? TC_refused : TC_failed);
        t_.Finish_command(TC_none);
      }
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
      result(TC_executed);
      t_.Finish_command(TC_none);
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
}  // namespace

void Asdu_reception::Parameter_confirmation(const uint8_t* e) {
  const uint16_t value = static_cast<uint16_t>(Le(e, 2));
  Tool_word* w = nullptr;
  if (KV8_transfer_active) {
    // Gateway words carry no mark of their own.
  } else if (Converter_read_active) {
    w = Converter_word_at(a_.ioa);
  } else if (!(w = Module_common_at(a_.ioa))) {
    w = Block_word_at(Module_analog_table, Module_analog_base, Module_analog_rows, a_.ioa);
    if (!w) w = Block_word_at(Module_control_table, Module_control_base, Module_control_rows, a_.ioa);
    if (!w) w = Block_word_at(Module_digital_table, Module_digital_base, Module_digital_rows, a_.ioa);
    if (!w) w = Block_word_at(Module_formula_table, Formula_base(), Module_formula_rows, a_.ioa);
  }
  if (w && w->Value == value) w->Confirmed = 1;
  if (t_.Transfer_index == 0) C().Conf_ack = 1;
  t_.Block_confirmed = 1;
}

void Asdu_reception::Receive_parameter_word(const uint8_t* e) {
  const uint16_t value = static_cast<uint16_t>(Le(e, 2));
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
    if (Module_analog_write) w = Block_word_at(Module_analog_table, Module_analog_base, Module_analog_rows, a_.ioa);
    if (Module_control_write)
      w = Block_word_at(Module_control_table, Module_control_base, Module_control_rows, a_.ioa);
    if (Module_digital_write) {
      w = Block_word_at(Module_digital_table, Module_digital_base, Module_digital_rows, a_.ioa);
      if (!w) w = Block_word_at(Module_formula_table, Formula_base(), Module_formula_rows, a_.ioa);
    }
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
  for (int i = 0; i < a_.count; ++i) {
    if (!Next_element(i, size)) return;
    const uint8_t* e = At(Position());
    comm_IEC_acq::Controller_link& l = L();
    switch (a_.type) {
      case C_IC_NA: {
        const uint8_t qoi = e[0];
        const bool read_request = qoi == Qoi_read_request_a || qoi == Qoi_read_request_b;
        uint8_t* group = qoi == Qoi_group_read ? l.Group_read_sent : read_request ? l.Read_request_sent : nullptr;
        if (a_.cause == Cot_activation_con) {
          if (group) {
            group[0] = 0;
            group[1] = 1;
          } else {
            l.GI_unconfirmed = 0;
            l.GI_active = 1;
          }
        } else if (a_.cause == Cot_activation_term) {
          if (read_request) {
            l.Read_request_sent[1] = 0;
          } else if (qoi == Qoi_group_read) {
            C().Conf_ack = 1;
            l.Group_read_sent[1] = 0;
            ch.Conf_timeout = 0;
            if (KV8_transfer_active.exchange(0)) {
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
        break;
      default:
        break;
    }
    Move(Position() + size);
  }
  if (ch.Conf_state == Conf_state_running) ch.Conf_state = Conf_state_done;
}

void comm_IEC_acq::Process_ASDU(uint8_t, int k) {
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
  if (Balanced() && status >= 0) Acknowledge_primary_frame(k);
  if (found < 1 || found > Slots || status <= 0) return;
  Asdu.k = found;
  Asdu.type = static_cast<uint8_t>(type);
  Asdu.cause = static_cast<uint8_t>(cause & Cause_mask);
  Asdu.count = static_cast<uint8_t>(vsq & Count_mask);
  Asdu.sq = (vsq & Sequence_bit) != 0;
  Controller_record& c = Contr(found);
  if (c.Suspect) {
    Set_BI_status_object(c.Oleku_BI_IEC_S, 0);
    c.Suspect = 0;
  }
  // IEC 60870-5-103 devices answer in their own types; their reception is
  // not built here, so their ASDUs are left unread.
  if (Is_103(found)) return;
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
