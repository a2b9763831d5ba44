// The DNP3 channel thread: polling, tariffs, commands and the response walk.
#include "field/DNP_acq.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/Code_tables.h"
#include "core/Command_codes.h"
#include "core/Common.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "core/Protocol_codes.h"
#include "core/Ralvo_images.h"
#include "core/Settings_file.h"
#include "core/Small_files.h"
#include "core/State_codes.h"
#include "field/Field_store.h"
#include "field/Modbus_frames.h"

namespace {
Field_class_state Class_state;

bool Log_on() { return Conf.log_level != 0; }

const Field_class DNP_class = [] {
  Field_class c;
  c.name = "DNP";
  c.class_name = "comm_DNP_acq";
  c.logging_on = &Log_on;
  c.command_timeout_s = 16;
  c.state = &Class_state;
  return c;
}();

const Field_modes DNP_modes{Mode_DNP_IEC, Mode_DNP_RLV};

constexpr int Key_BI = Type_BI, Key_AI = Type_AI, Key_AO = Type_AO, Key_II = Type_II, Key_command = 30;
constexpr int16_t Flags_spontaneous = 0x01, Flags_invalid = 0x02;
constexpr uint8_t Type_single_command = 45, Type_double_command = 46;
constexpr int Ralvo_full_scale = 4095;
constexpr int Station_max = 48;

// Two octets are sign-extended from 16 bits: FE FF gives -2, where Get_le gives 65534. Four octets
// use the full 32 bits.
int32_t Get_le_signed(const uint8_t* b, int octets) {
  uint32_t v = 0;
  for (int i = octets - 1; i >= 0; --i) v = v << 8 | b[i];
  if (octets == 2) return static_cast<int16_t>(v);
  return static_cast<int32_t>(v);
}
uint32_t Get_le(const uint8_t* b, int octets) {
  uint32_t v = 0;
  for (int i = octets - 1; i >= 0; --i) v = v << 8 | b[i];
  return v;
}

// Zero and negative d give 1. The callers pass a remainder of 10, so the result stays at or below
// 10^9.
double Pow10(int d) {
  double p = 1;
  for (int i = 0; i < d; ++i) p *= 10;
  return p;
}

void Store_scaled(Object_record& o, int32_t position, double value) {
  Field_analog v;
  v.decoded = v.engineering = value;
  const double range = static_cast<double>(o.MAX_MAST_V) - o.MIN_MAST_V;
  // LOKS is a fraction of the range, with 2 % in place of 0: limits 0 and 500 give a band of 10.
  v.dead_band = (o.LOKS != 0 ? o.LOKS : 0.02) * range;
  v.strict_dead_band = true;
  v.type_id = 13;
  // A zero range would divide by zero, so ralvo_word then keeps its default. Otherwise the value
  // is spread over 0 to 4095 and clamped: 125 between 0 and 500 gives 1023.75, rounded to 1024.
  if (o.KONV_TUUP == Mode_DNP_RLV && range != 0) {
    const double w = std::round((value - o.MIN_MAST_V) * Ralvo_full_scale / range);
    v.ralvo_word = static_cast<int32_t>(std::clamp(w, 0.0, static_cast<double>(Ralvo_full_scale)));
  }
  Store_field_analog(o, position, v);
}
}  // namespace

void Register_DNP_acq_class() { Register_field_class<comm_DNP_acq>(DNP_class); }

// ------------------------------------------------------------ stores

int32_t DNP_find_object(int key, int16_t controller, int32_t index, Object_record*& found) {
  return Find_field_object(key, controller, index, 0, DNP_modes, found);
}

namespace {
// The key an object answers to: 30 for every command type, 80 for AO and
// AO_BOS, as the search compares them.
int Key_of(uint8_t type) {
  // Objects are filed under the same key that the stores search with: type 35 is found under 30
  // and type 81 under 80.
  if (type >= 30 && type <= 39) return 30;
  if (type == 81) return 80;
  return type;
}
// The index takes bits 0 to 31, the key 32 to 39 and the controller 40 to 55. Controller 2, key 30
// and index 5 make 0x21E00000005. The casts to unsigned keep a negative controller or index from
// spreading its sign over the other fields.
uint64_t Index_key(int key, int16_t controller, int32_t index) {
  return static_cast<uint64_t>(static_cast<uint16_t>(controller)) << 40 | static_cast<uint64_t>(key & 0xFF) << 32 |
         static_cast<uint32_t>(index);
}
// Without an index the table itself is searched, so the stores also work for callers that pass
// null.
int32_t Find(DNP_object_index* objects, int key, int16_t controller, int32_t index, Object_record*& found) {
  return objects ? objects->Find(key, controller, index, found) : DNP_find_object(key, controller, index, found);
}
}  // namespace

void DNP_object_index::Build(const std::vector<int16_t>& controllers) {
  controllers_ = controllers;
  positions_.clear();
  // The table's address and count are kept as a stamp, by which Find notices that the table was
  // replaced or resized.
  table_ = Object_table.empty() ? nullptr : Object_table.data();
  count_ = Object_count;
  for (int32_t p = 1; p <= Object_count; ++p) {
    const Object_record* o = Object_at(p);
    if (!o || !DNP_modes.Has(o->KONV_TUUP)) continue;
    if (std::find(controllers_.begin(), controllers_.end(), o->AT_KONTR) == controllers_.end()) continue;
    positions_.emplace(Index_key(Key_of(o->TUUP), o->AT_KONTR, o->AT_OBJ), p);  // the first one stays
  }
}

int32_t DNP_object_index::Find(int key, int16_t controller, int32_t index, Object_record*& found) {
  found = nullptr;
  // A moved table or another count rebuilds the index before it is used. A change of type or
  // address inside a record alters neither, so it needs a new Build to be seen.
  if (table_ != (Object_table.empty() ? nullptr : Object_table.data()) || count_ != Object_count) Build(controllers_);
  // A controller outside the built list goes to the table search. For a listed one, a miss in the
  // map is the final answer, 0.
  if (std::find(controllers_.begin(), controllers_.end(), controller) == controllers_.end())
    return DNP_find_object(key, controller, index, found);
  const auto i = positions_.find(Index_key(key, controller, index));
  if (i == positions_.end()) return 0;
  found = Object_at(i->second);
  return found ? i->second : 0;
}

void DNP_store_binary(int value, int32_t index, int16_t kontr, DNP_object_index* objects) {
  Object_record* o = nullptr;
  const int32_t p = Find(objects, Key_BI, kontr, index, o);
  if (p <= 0 || !o) return;
  // Value 2 is on; any other value is stored as off.
  Store_field_digital(*o, p, value == 2 ? 1 : 0);
  // The station image follows every reading, the first one too.
  if (o->KONV_TUUP == Mode_DNP_RLV) {
    // Read back from the ring after the store, so the image shows what the object holds and not
    // the raw reading.
    const int stored = static_cast<int>(o->Object_value_ring.Get(o->Newest_slot).value);
    Write_ralvo_status(o->YT_KONTR_1, o->YT_OBJ, stored);
  }
}

void DNP_store_analog(int key, int64_t raw, int32_t index, int16_t kontr, DNP_object_index* objects) {
  Object_record* o = nullptr;
  const int32_t p = Find(objects, key, kontr, index, o);
  if (p <= 0 || !o) return;
  // Only the last digit of Decimals counts: raw 1234 with Decimals 2 or 12 gives 12.34.
  Store_scaled(*o, p, static_cast<double>(raw) / Pow10(o->Decimals % 10));
}

void DNP_store_analog_record(const uint8_t* r, int32_t index, int16_t kontr, DNP_object_index* objects) {
  Object_record* o = nullptr;
  const int32_t p = Find(objects, Key_AI, kontr, index, o);
  if (p <= 0 || !o) return;
  // The record's value is high byte first, unlike the other values of the walk, and its decimals
  // are in octet 5. 00 00 04 D2 with decimals 2 gives 12.34. The caller must supply at least six
  // octets.
  const int32_t raw = static_cast<int32_t>(static_cast<uint32_t>(r[0]) << 24 | r[1] << 16 | r[2] << 8 | r[3]);
  Store_scaled(*o, p, raw / Pow10(r[5] % 10));
}

void DNP_store_counter(uint32_t raw, int32_t index, int16_t kontr, DNP_object_index* objects) {
  Object_record* o = nullptr;
  const int32_t p = Find(objects, Key_II, kontr, index, o);
  if (p <= 0 || !o) return;
  // For counters the limits serve as divisor and offset: MAX_MAST_V 1000 and MIN_MAST_V 5 turn raw
  // 20000 into 25. A divisor of zero or less leaves the raw count undivided.
  const double value = (o->MAX_MAST_V > 0 ? raw / static_cast<double>(o->MAX_MAST_V) : raw) + o->MIN_MAST_V;
  // The band is in the counter's own units, not a fraction of a range as for analogs.
  const double band = o->LOKS != 0 ? o->LOKS : 1.0;
  Acquired_value a;
  a.decoded = a.engineering = value;
  a.type_id = 15;
  a.kind = 'A';
  a.own_flags = true;
  a.board_from_flags = false;
  if (!o->Running) {
    a.first_value = true;
    Store_acquired_value(*o, p, a);
  } else if (Dead_band_passed(std::fabs(value - o->Object_value_ring.Get(o->Newest_slot).value), band, true)) {
    // The comparison is with the last stored value, so small steps add up until they pass the
    // band. Inside the band nothing new is stored.
    a.cause = 3;
    a.flags = Flags_spontaneous;
    Store_acquired_value(*o, p, a);
  }
  o->Changed = 1;
  const int station = o->YT_KONTR_1;
  // The image takes the raw count, not the scaled value. Points count from 1 and the image's
  // columns from 0.
  if (o->KONV_TUUP == Mode_DNP_RLV && station >= 1 && station <= Station_max && o->YT_OBJ >= 1 &&
      o->YT_OBJ <= RLV_counter_points)
    RLV_counter_image[station][o->YT_OBJ - 1] = static_cast<int32_t>(raw);
}

void DNP_point_online(int key, int32_t index, int16_t kontr, bool online, DNP_object_index* objects) {
  Object_record* o = nullptr;
  if (Find(objects, key, kontr, index, o) <= 0 || !o || !o->Running) return;
  const bool marked = (o->Quality_word & Flags_invalid) != 0;
  // Acts only when the flag and the mark disagree: online but marked invalid, or offline and not
  // yet marked. Objects that are not running are left alone, so the walk stores a value before it
  // reports the point's flag.
  if (online == !marked) return;
  Mark_object_validity(*o, online);
}

int DNP_walk_headers(const uint8_t* response, int length, const dnp3::Header_entry* headers, int count,
                     int16_t kontr, int16_t prot_ver, DNP_object_index* objects) {
  using namespace dnp3;
  int stored = 0;
  const uint8_t* f = response + Response_data_start;
  const bool paged = prot_ver == DNP_paged_device;
  for (int h = 1; h <= std::min(count, Max_headers); ++h) {
    const Header_entry& e = headers[h];
    // Headers are numbered from 1. Offsets count from Response_data_start, and length covers the
    // data from there on, without the octets ahead of it.
    if (e.count <= 0 || e.size == 0) continue;
    // Packed binaries take one bit each, so 10 points need 2 octets. The 64-bit product keeps a
    // large count times size from overflowing before the check against the length.
    const int64_t octets = e.type == G1v1 ? (e.count + 7) / 8 : static_cast<int64_t>(e.count) * e.size;
    if (e.offset + octets > length) continue;  // never past the fragment
    if (paged && e.type != G30v4) continue;
    switch (e.type) {
      case G1v1: case G1v2: case G20v1: case G20v2: case G20v5: case G20v6:
      case G30v1: case G30v2: case G30v3: case G30v4:
      case G40v1: case G40v2: case G41v1: case G41v2:
        break;
      default:
        continue;  // stepped over
    }
    const uint8_t* at = f + e.offset;
    // Counts the points of each header accepted, whether or not an object exists for them.
    // DNP_unsolicited takes 0 to mean that nothing could be used.
    stored += e.count;
    for (int j = 0; j < e.count; ++j) {
      const int32_t index = e.first_index + j;
      const uint8_t* obj = at + static_cast<ptrdiff_t>(j) * e.size;
      switch (e.type) {
        case G1v1:
          // Point 10 of the run is bit 2 of octet 1.
          DNP_store_binary((at[j / 8] >> (j % 8)) & 1 ? 2 : 1, index, kontr, objects);
          break;
        case G1v2:
          DNP_store_binary(obj[0] & 0x80 ? 2 : 1, index, kontr, objects);
          DNP_point_online(Key_BI, index, kontr, obj[0] & Flag_online, objects);
          break;
        case G20v1: case G20v2:
          // These variations start with a flag octet, so the value begins at obj + 1; G20v5 and
          // G20v6 have none and begin at obj.
          DNP_store_counter(Get_le(obj + 1, e.type == G20v1 ? 4 : 2), index, kontr, objects);
          DNP_point_online(Key_II, index, kontr, obj[0] & Flag_online, objects);
          break;
        case G20v5: case G20v6:
          DNP_store_counter(Get_le(obj, e.type == G20v5 ? 4 : 2), index, kontr, objects);
          break;
        case G30v1: case G30v2:
          DNP_store_analog(Key_AI, Get_le_signed(obj + 1, e.type == G30v1 ? 4 : 2), index, kontr, objects);
          DNP_point_online(Key_AI, index, kontr, obj[0] & Flag_online, objects);
          break;
        case G30v3:
          DNP_store_analog(Key_AI, Get_le_signed(obj, 4), index, kontr, objects);
          break;
        case G30v4:
          // Only a paged device with records of exactly Record_octets has its own decimals in each
          // value. Otherwise the object is a plain 16-bit value.
          if (paged && e.size == Record_octets)
            DNP_store_analog_record(obj, index, kontr, objects);
          else
            DNP_store_analog(Key_AI, Get_le_signed(obj, 2), index, kontr, objects);
          break;
        case G40v1: case G40v2:
          DNP_store_analog(Key_AO, Get_le_signed(obj + 1, e.type == G40v1 ? 4 : 2), index, kontr, objects);
          break;
        case G41v1: case G41v2:
          DNP_store_analog(Key_AO, Get_le_signed(obj, e.type == G41v1 ? 4 : 2), index, kontr, objects);
          break;
        default:
          break;
      }
    }
  }
  return stored;
}

uint8_t DNP_tariff_at(const Time_record& t) {
  return Tariff_at(t, Tariff_time_1.Hour, Tariff_time_1.Minute, Tariff_time_2.Hour, Tariff_time_2.Minute);
}

// ------------------------------------------------------------ thread

comm_DNP_acq::comm_DNP_acq(uint8_t channel, Thread_mark mark)
    : Field_thread(channel, std::move(mark), DNP_class), master_(*this), answering_(channel) {
  // The sink keeps this. master_ is a member of the same object, so the two end together.
  master_.Set_unsolicited_sink(
      [this](uint16_t outstation, const uint8_t* fragment, int n) { DNP_unsolicited(outstation, fragment, n); });
}

// Slots count from 1, and 0 means that no controller in use has this address. Only the low 16 bits
// of Link_aadr are compared.
int comm_DNP_acq::Slot_of(uint16_t outstation) const {
  for (int k = 1; k <= std::min<int>(Channel().Controller_count, Slots); ++k) {
    const Controller_record& c = Contr(k);
    if (c.In_use && static_cast<uint16_t>(c.Link_aadr & 0xFFFF) == outstation) return k;
  }
  return 0;
}

void comm_DNP_acq::DNP_unsolicited(uint16_t outstation, const uint8_t* fragment, int n) {
  const int k = Slot_of(outstation);
  int stored = 0;
  if (k != 0 && n >= 4) {
    const Controller_record& c = Contr(k);
    std::fill(unsolicited_.begin(), unsolicited_.end(), 0);
    // The fragment is copied in at Response_data_start, where DNP_walk_headers expects its data,
    // and cut to the buffer's size. The fill before it removes what an earlier, longer fragment
    // left.
    const int length = std::min(n, dnp3::Response_buffer_octets - dnp3::Response_data_start);
    std::copy_n(fragment, length, unsolicited_.begin() + dnp3::Response_data_start);
    dnp3::Walk_options o;
    o.records_16 = c.Prot_ver == DNP_paged_device;
    const int entries =
        dnp3::Walk_headers(unsolicited_.data() + dnp3::Response_data_start, length, unsolicited_headers_, o);
    stored =
        DNP_walk_headers(unsolicited_.data(), length, unsolicited_headers_, entries, c.Kontr, c.Prot_ver, &objects_);
  }
  // Events and other objects the walk does not know are left to the next
  // poll, which reads the points' present states.
  if (n > 4 && stored == 0) {
    // Each unused fragment is counted, but an outstation is logged once until DNP_reset_channel
    // clears the set. A fragment of four octets is only the response header and is not counted.
    ++Unsolicited_dropped;
    if (unsolicited_logged_.insert(outstation).second)
      Thread_log("DNP unsolicited response not used, channel & outstation :", Channel_no, outstation);
  }
}

comm_DNP_acq::~comm_DNP_acq() = default;

bool comm_DNP_acq::Write(const uint8_t* data, int n, bool answer) {
  // Tells State_pause that this round did use the line, even when the send fails.
  line_used_ = true;
  // The line's pause before a request; an answer within an exchange must
  // not wait for it, or the outstation gives up on its confirmation.
  Skip_send_pause = answer ? 1 : 0;
  const bool sent = Send(data, n, Current_controller);
  Skip_send_pause = 0;
  return sent;
}

int comm_DNP_acq::Read(uint8_t* buffer, int n) { return Read_answer(buffer, n, Current_controller); }

void comm_DNP_acq::DNP_reset_channel() {
  std::fill(std::begin(Link_reset_done), std::end(Link_reset_done), 0);
  std::memset(master_.Response, 0, sizeof master_.Response);
  master_.Header_count = 0;
  master_.Fragment_length = 0;
  Page_start = 0;
  // With Reinit_flag set, as Port_failed leaves it, the cursors stay, so polling goes on after the
  // outstation it had reached instead of starting again from the first.
  if (!Reinit_flag) {
    Poll_cursor = 0;
    Tariff_cursor = 0;
  }
  Reset_controller_marks();
  std::fill(std::begin(Restart_clear_refused), std::end(Restart_clear_refused), 0);
  unsolicited_logged_.clear();
  std::vector<int16_t> controllers;
  std::vector<uint16_t> outstations;
  for (int k = 1; k <= std::min<int>(Channel().Controller_count, Slots); ++k) {
    // The object index covers all controllers of the channel, while the master is given the
    // addresses of those in use only.
    controllers.push_back(Contr(k).Kontr);
    if (Contr(k).In_use) outstations.push_back(static_cast<uint16_t>(Contr(k).Link_aadr & 0xFFFF));
  }
  objects_.Build(controllers);
  master_.Set_outstations(outstations);
  // The master's address: the channel's number text, else 254.
  std::string text = Channel().TELEFONI_NR;
  // Text of blanks only becomes empty here and so takes the default address.
  text.erase(0, text.find_first_not_of(' '));
  text.erase(text.find_last_not_of(' ') + 1);
  int address = -1;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), address);
  // The whole text must be a number: "12a" stops short of its end and gets the default too.
  // Addresses above 0xFFEF are not for a single station in DNP3.
  if (text.empty() || r.ec != std::errc{} || r.ptr != text.data() + text.size() || address < 0 || address > 0xFFEF)
    address = DNP_default_master;
  master_.Set_own_address(static_cast<uint16_t>(address));
}

void comm_DNP_acq::DNP_open_link() {
  Open_port();
  Open_failed = Port_open() ? 0 : 1;
}

void comm_DNP_acq::DNP_device_failed(int slot) {
  if (slot < 1 || slot > Slots) return;
  // Device_failed and Device_OK are given no slot, so Current_controller has to be set before
  // either is called.
  Current_controller = static_cast<uint16_t>(slot);
  Device_failed(false);
  // The objects are marked lost only when the controller has reached State_failed; a failure that
  // leaves it in another state stops here.
  if (Contr(slot).Contr_state != State_failed) return;
  Mark_controller_lost(Channel_no, slot, Protocol_dnp);
  answering_.Silent(slot);
}

void comm_DNP_acq::DNP_device_ok(int slot) {
  if (slot < 1 || slot > Slots) return;
  Current_controller = static_cast<uint16_t>(slot);
  Device_OK();
  Mark_controller_back(Channel_no, slot, Protocol_dnp);
  answering_.Answers(slot);
}

void comm_DNP_acq::Port_failed() {
  // The outstations cannot be reached: failed, with their objects, as a
  // silent line would leave them; the port is tried again after a while.
  const int n = std::min<int>(Channel().Controller_count, Slots);
  for (int k = 1; k <= n; ++k) {
    Controller_record& c = Contr(k);
    if (!c.In_use) continue;
    if (c.Contr_state != State_failed) {
      Current_controller = static_cast<uint16_t>(k);
      Device_failed(true);
    }
    Mark_controller_lost(Channel_no, k, Protocol_dnp);
    answering_.Silent(k);
  }
  Pause(Open_retry_ms);
  // Checked after the pause, so that a thread told to end meanwhile does not open the port again.
  if (Terminated() || Port_open()) return;
  Reinit_flag = 1;
  DNP_open_link();
}

// Searches round from the slot after the cursor: with 3 controllers, cursor 3 goes on to 1. The
// cursor's own slot comes last, so a lone controller is found each time. With no controllers the
// loop does not run, and nothing is divided by zero.
int comm_DNP_acq::Next_slot(uint16_t& cursor, bool paged_only) const {
  const int n = std::min<int>(Channel().Controller_count, Slots);
  for (int i = 0; i < n; ++i) {
    cursor = static_cast<uint16_t>(cursor % n + 1);
    const Controller_record& c = Contr(cursor);
    if (c.In_use && (!paged_only || c.Prot_ver == DNP_paged_device)) return cursor;
  }
  return 0;
}

void comm_DNP_acq::DNP_pick_command() {
  // One command at a time: a new one is taken only when Command_slot is 0.
  if (Command_slot != 0 || !Take_command()) return;
  const int k = Command_slot;
  Command_type = static_cast<uint8_t>(Command_kind & 0xFF);
  // Command_type keeps only the low byte, so the full Command_kind is checked too; otherwise a
  // kind above 0xFF could pass as a valid type.
  if (!Is_digital_output_code(Command_type) || Command_kind > 0xFF) {
    Finish_command(TC_refused, true);  // not a relay output: nothing to operate
    return;
  }
  if (Contr(k).Contr_state != State_working) {
    Finish_command(TC_refused, true);
    return;
  }
  Command_point = static_cast<uint16_t>(Command_object & 0xFFFF);
  // On these devices a single command to position 1 goes to the next point: point 7 is operated as
  // 8 for on and as 7 for off. Point_raised remembers this, so that the feedback can be stored at
  // the object of point 7.
  Point_raised = Contr(k).Prot_ver == DNP_shifted_points && Command_position == 1 &&
                 (Command_type == Type_BO_S_SE || Command_type == Type_BO_S_E);
  if (Point_raised) ++Command_point;
  // Replaces whichever state was due, so the command goes out in this same step when the port is
  // open.
  Step_state = DNP_command;
}

bool comm_DNP_acq::DNP_tariff_due(int slot, Object_record*& o) {
  o = nullptr;
  if (slot < 1 || slot > Slots) return false;
  return Find_field_object(Type_AO_T, Contr(slot).Kontr, Any_address, 0, DNP_modes, o) > 0 && o;
}

void comm_DNP_acq::Step() {
  // Taken before the port check, so that a command is answered even when the line is down.
  DNP_pick_command();
  if (!Port_open()) {
    Open_failed = 1;
    // A command waiting for this line is answered, not left to time out.
    if (Command_slot != 0) Finish_command(TC_failed, true);
    Port_failed();
    return;
  }
  Open_failed = 0;
  switch (Step_state) {
    case DNP_start: Step_state = DNP_poll; break;
    case DNP_poll: State_poll(); break;
    case DNP_tariff: State_tariff(); break;
    case DNP_command: State_command(); break;
    default: State_pause(); break;
  }
}

void comm_DNP_acq::State_poll() {
  // Set first, so that each way out leaves a next state. The tariff step and the pause thus also
  // come between two pages of one device.
  Step_state = DNP_tariff;
  const Controller_record& here = Contr(std::clamp<int>(Poll_cursor, 0, Slots));
  if (Poll_cursor >= 1 && here.Prot_ver == DNP_paged_device) {
    if (here.In_use) {
      // One page is read per round. With pages of 100 and ASDU_aadr_pikkus 250 the starts are 0,
      // 100 and 200; 300 is past the end, so Page_start returns to 0 and the search below moves to
      // the next controller.
      Page_start = static_cast<uint16_t>(Page_start + DNP_page_size);
      if (Page_start > here.ASDU_aadr_pikkus) Page_start = 0;
    } else {
      Page_start = 0;
    }
  }
  if (!(Poll_cursor >= 1 && here.Prot_ver == DNP_paged_device && Page_start != 0)) {
    if (Next_slot(Poll_cursor, false) == 0) {
      Step_state = DNP_pause;
      return;
    }
    Page_start = 0;
  }
  const int k = Poll_cursor;
  Controller_record& c = Contr(k);
  Current_controller = static_cast<uint16_t>(k);
  Outstation = static_cast<uint16_t>(c.Link_aadr & 0xFFFF);
  if (!Link_reset_done[k]) {
    // Marked before the attempt, so the reset is sent once until DNP_reset_channel clears the
    // marks, whatever the answer. The poll below follows in either case.
    Link_reset_done[k] = 1;
    if (master_.Reset_link(Outstation) < 1) DNP_device_failed(k);
    if (c.Prot_ver != DNP_paged_device && master_.Request_link_status(Outstation) < 1) DNP_device_failed(k);
  }
  bool first = true;
  auto sink = [&] {
    // A whole fragment is an answer: the outstation works before its
    // points are stored, so that a point it reports offline stays marked.
    if (first) DNP_device_ok(k);
    first = false;
    DNP_walk_headers(master_.Response, master_.Fragment_length, master_.Headers, master_.Header_count, c.Kontr,
                     c.Prot_ver, &objects_);
  };
  // Paged devices are read by range, one page at a time; the others give all their present values
  // in a Class 0 read.
  const int r = c.Prot_ver == DNP_paged_device
                    ? master_.Read_range(Outstation, dnp3::G30v4, Page_start, DNP_page_size, true, sink)
                    : master_.Read_class_0(Outstation, sink);
  if (r < 0) {
    DNP_device_failed(k);
    return;
  }
  c.GI_done = 1;
  DNP_device_ok(k);
  DNP_clear_restart(k);
}

void comm_DNP_acq::DNP_clear_restart(int k) {
  // Until it is cleared the outstation reports its restart on every answer
  // (some send their restart events again). A write it refused is not
  // repeated while the same restart shows; one left unanswered is, after
  // the next poll.
  if (!master_.Restart_seen(Outstation)) {
    Restart_clear_refused[k] = 0;
    return;
  }
  if (Restart_clear_refused[k]) return;
  // A result of 0 is taken as a refusal and remembered. Other results leave the mark clear, so the
  // write is tried again after a later poll that still shows the restart.
  if (master_.Clear_restart(Outstation) == 0) {
    Restart_clear_refused[k] = 1;
    Thread_log("DNP restart indication not cleared, channel & outstation :", Channel_no, Outstation);
  }
}

void comm_DNP_acq::State_tariff() {
  Step_state = DNP_pause;
  if (Next_slot(Tariff_cursor, true) == 0) return;
  const int k = Tariff_cursor;
  Object_record* o = nullptr;
  if (!DNP_tariff_due(k, o)) return;
  // The low byte of AT_VALJ_TUUP is the number of registers to write, 255 at most; each of them
  // gets the same tariff.
  const int n = o->AT_VALJ_TUUP & 0xFF;
  if (n == 0) return;  // no values to write
  Last_tariff = DNP_tariff_at(Current_time_record.Get());
  std::vector<int16_t> values(static_cast<size_t>(n), Last_tariff);
  Current_controller = static_cast<uint16_t>(k);
  Outstation = static_cast<uint16_t>(Contr(k).Link_aadr & 0xFFFF);
  const uint16_t first = static_cast<uint16_t>(std::clamp<int32_t>(o->AT_OBJ, 0, 0xFFFF));
  if (master_.Write_range_16(Outstation, dnp3::G30v4, first, values.data(), n) == 1)
    DNP_device_ok(k);
  else
    DNP_device_failed(k);
}

void comm_DNP_acq::State_pause() {
  Step_state = DNP_poll;
  // A pause set for the channel comes first. Without one, a round that used the line goes straight
  // on, and an idle one waits Idle_pause_ms.
  const int viide = Channel().Viide;
  // A round that used no line would otherwise come straight back.
  Pause(viide > 0 ? viide : line_used_ ? 0 : Idle_pause_ms);
  line_used_ = false;
}

void comm_DNP_acq::State_command() {
  Step_state = DNP_pause;
  const int k = Command_slot;
  if (k < 1 || k > Slots) return;
  Controller_record& c = Contr(k);
  dnp3::Crob crob;
  // Where the points are shifted, the point number already tells on from off, so the code is pulse
  // on for both. Elsewhere position 1 gives pulse on and any other pulse off.
  crob.code = c.Prot_ver == DNP_shifted_points || Command_position == 1 ? dnp3::Crob_pulse_on : dnp3::Crob_pulse_off;
  Control_code = crob.code;
  Current_controller = static_cast<uint16_t>(k);
  Outstation = static_cast<uint16_t>(c.Link_aadr & 0xFFFF);
  dnp3::Control_result r;
  if (Command_type == Type_BO_S_E || Command_type == Type_BO_D_E) {
    r = master_.Control(Outstation, dnp3::Fc_direct_operate, Command_point, crob);
  } else {
    r = master_.Control(Outstation, dnp3::Fc_select, Command_point, crob);
    // Operate follows only a select that was answered with status 0. It repeats the same point and
    // block, since DNP3 requires the two to match.
    if (r.answered && r.status == 0) r = master_.Control(Outstation, dnp3::Fc_operate, Command_point, crob);
  }
  if (r.answered && r.status == 0) {
    // The feedback reads Command_slot, Command_point and Command_position, so it is stored while
    // the command is still in hand, before Finish_command. A refusal still proves that the
    // outstation answers; only silence counts against it.
    DNP_command_done(Command_type);
    DNP_device_ok(k);
    Finish_command(TC_executed, true);
  } else if (r.answered) {
    DNP_command_failed(Command_type);
    DNP_device_ok(k);
    Finish_command(TC_refused, true);
  } else {
    DNP_command_failed(Command_type);
    Finish_command(TC_failed, true);
    DNP_device_failed(k);
  }
}

namespace {
// The feedback object of the command in hand; its position, 0 none.
int32_t Feedback_object(int16_t kontr, int32_t index, uint8_t type, Object_record*& o) {
  const int32_t p = DNP_find_object(Key_command, kontr, index, o);
  if (p <= 0 || !o) return 0;
  // Besides finding the object this sets its type, which both callers then copy into the stored
  // value.
  o->Cur_type_id = type == Type_BO_D_SE || type == Type_BO_D_E ? Type_double_command : Type_single_command;
  return p;
}
}  // namespace

void comm_DNP_acq::DNP_command_done(uint8_t type) {
  const int k = Command_slot;
  if (k < 1 || k > Slots) return;
  Object_record* o = nullptr;
  const int32_t p = Feedback_object(Contr(k).Kontr, Command_point - (Point_raised ? 1 : 0), type, o);
  if (p == 0) return;
  Acquired_value a;
  // Feedback holds 1 for off and 2 for on, one more than the commanded position.
  a.decoded = a.engineering = Command_position + 1;
  a.type_id = o->Cur_type_id;
  a.cause = 3;
  a.kind = 'C';
  a.own_flags = true;
  a.flags = Flags_spontaneous;
  a.count = Acquired_value::Count::Always;
  a.board_from_flags = false;
  Store_acquired_value(*o, p, a);
  const int station = o->YT_KONTR_1;
  if (o->KONV_TUUP != Mode_DNP_RLV || station < 1 || station > Station_max) return;
  // The command as a station event: its point, on or off, and the time of
  // the feedback.
  const Slot_time t = o->Object_value_ring.Get(o->Newest_slot).time;
  const Time_record now = Current_time_record.Get();
  const int ms = t.Milliseconds % 1000;
  const uint8_t time[8] = {Bin_to_BCD(static_cast<uint8_t>(now.wYear % 100)),
                           Bin_to_BCD(static_cast<uint8_t>(now.wMonth)),
                           Bin_to_BCD(static_cast<uint8_t>(now.wDay)),
                           Bin_to_BCD(static_cast<uint8_t>(now.wHour)),
                           Bin_to_BCD(static_cast<uint8_t>(t.Minute & 0x3F)),
                           Bin_to_BCD(static_cast<uint8_t>(t.Milliseconds / 1000)),
                           Bin_to_BCD(static_cast<uint8_t>(ms / 10)),
                           static_cast<uint8_t>(ms % 10)};
  const int point = o->YT_OBJ;
  // Point 4 gives 69 for on and 87 for off; point 0 has the fixed code 255.
  const uint8_t code = point == 0 ? 255 : static_cast<uint8_t>(point + (Command_position + 1 > 1 ? 65 : 83));
  Put_RLV_event_journalled(station, code, time);
}

void comm_DNP_acq::DNP_command_failed(uint8_t type) {
  const int k = Command_slot;
  if (k < 1 || k > Slots) return;
  Object_record* o = nullptr;
  const int32_t p = Feedback_object(Contr(k).Kontr, Command_point - (Point_raised ? 1 : 0), type, o);
  if (p == 0) return;
  Acquired_value a;
  // 255 marks a failed command and cannot be mistaken for the positions 1 and 2 that
  // DNP_command_done stores.
  a.decoded = a.engineering = 255;
  a.type_id = o->Cur_type_id;
  a.cause = 3;
  a.kind = 'C';
  a.own_flags = true;
  a.forward = false;
  a.count = Acquired_value::Count::Always;
  a.board_from_flags = false;
  Store_acquired_value(*o, p, a);
}
