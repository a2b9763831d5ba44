// The OPC channel thread: groups and items, value mapping, commands.
#include "field/OPC_acq.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>

#include "core/Code_tables.h"
#include "core/Event_ring.h"
#include "core/Command_codes.h"
#include "core/Common.h"
#include "core/Globals.h"
#include "core/Hand_over.h"
#include "core/Link_services.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "core/Settings_file.h"
#include "core/State_codes.h"
#include "field/Field_store.h"
#include "field/opcua/Ua_client.h"
#include "platform/Clock.h"

namespace {

constexpr uint8_t Cause_interrogated = 1;  // a repeat whose quality changed
constexpr uint8_t Cause_spontaneous = 3;
constexpr uint8_t Cause_confirmed = 10;
constexpr uint8_t Cause_refused = 71;
constexpr int16_t Slot_not_topical = 0x40;
constexpr int16_t Slot_invalid = 0x80;
constexpr int32_t Default_rate_ms = 1000;
constexpr int32_t Longest_loop_ms = 5000;
// A rate of 1 ms would make the loop spin; no server samples faster.
constexpr int32_t Shortest_loop_ms = 10;
// Members of a group carry the numbers 1 to 4 in AT_VALJ_TUUP, and the object that shows their
// combined state carries 5.
constexpr int Group_members = 4;
constexpr int Group_combined = 5;

bool Logging_on() { return Conf.tc_logging != 0; }

// The slot's IEC quality of an item's quality: an uncertain value is not
// topical; a bad one (the server says the value cannot be used) is invalid.
int16_t Slot_quality_of(uint8_t item_quality) {
  // Bits outside the mask are dropped, so details the server adds to a quality never count as a
  // quality change.
  const uint8_t q = item_quality & opc::Quality_good;
  if (q == opc::Quality_good) return 0;
  return q == opc::Quality_bad ? Slot_invalid : Slot_not_topical;
}

// The quality word of a stored value: the slot quality with the
// spontaneous bit; an invalid one carries the word's own invalid bit
// instead, as the core makes it of an IEC quality (its 0x80 in the word
// would read as a critical limit).
int16_t Quality_word_of(int16_t slot_quality) {
  // A good value gives the word 1 and one that is not topical gives 0x41.
  if (!(slot_quality & Slot_invalid)) return static_cast<int16_t>(slot_quality | 1);
  int16_t word = 1;
  Quality_to_server_flags(word, slot_quality);
  return word;
}

// Guards factory, which may be replaced while a channel thread is making its client.
std::mutex factory_lock;
Opc_client_factory factory;

std::string Lower(const std::string& s) {
  std::string r = s;
  // The cast to unsigned char matters: std::tolower is undefined for the negative values that a
  // plain char can hold for letters beyond ASCII.
  for (char& ch : r) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return r;
}

bool Is_command_type(uint8_t t) { return (t >= Type_BO_S_SE && t <= Type_BO_D_E) || t == Type_AO; }
bool Is_switch_command(uint8_t t) { return t >= Type_BO_S_SE && t <= Type_BO_D_E; }
bool Without_item(const std::string& kind) { return kind == "i_boi" || kind == "ex_b1"; }
// Only the beginning of the text is compared, so kinds with different endings form separate
// groups: OPC_find_group_member compares the whole text.
bool Group_kind(const std::string& kind) { return kind.rfind("4xi", 0) == 0; }

// The kinds a data change maps by, found once per item: every change of a
// large notification would compare the texts again.
enum class Item_kind : uint8_t { Other, Float, Norm, Sp_dp, Wt_op, Wt_gr, Group, Percent_av };

// Expects text already in lower case, as Channel_reset passes it. The result goes into
// mapping_of_, and Map_and_store turns it back into the enum.
Item_kind Kind_of(const std::string& kind) {
  if (kind == "float") return Item_kind::Float;
  if (kind == "norm") return Item_kind::Norm;
  if (kind == "sp-dp") return Item_kind::Sp_dp;
  if (kind == "wt_op") return Item_kind::Wt_op;
  if (kind == "wt_gr") return Item_kind::Wt_gr;
  if (Group_kind(kind)) return Item_kind::Group;
  if (kind == "%_av") return Item_kind::Percent_av;
  return Item_kind::Other;
}

// A first value goes out without its time tag.
uint8_t Untagged(uint8_t type) {
  switch (type) {
    case 2: return 1;
    case 4: return 3;
    case 10: return 9;
    case 12: return 11;
    case 14: return 13;
    default: return type;
  }
}

Slot_time Clock_time(bool with_ms) {
  const Time_record t = Current_time_record.Get();
  Slot_time s = Slot_time_from_clock(t);
  // The milliseconds are added to what the conversion has already put in the field, so this must
  // not become a plain assignment.
  if (with_ms) s.Milliseconds = static_cast<uint16_t>(s.Milliseconds + t.wMilliseconds);
  s.Source = Slot_source_device;
  return s;
}

// One field of the newest slot, not the whole slot: every data change
// compares against them, and the slot's time is the dear part to read.
int16_t Newest_quality(const Object_record& o) {
  // Slots count from 1. Before the first value the number is outside the range and the quality
  // reads as 0, the same as good, which is why Store_and_send also looks at Running.
  const uint8_t s = o.Newest_slot;
  return s >= 1 && s <= Ring_slots ? o.Object_value_ring.Quality[s].load() : int16_t{0};
}
// The type a stored value goes with, from the type the object's newest slot
// holds: 0 for one this mapping never stores.
uint8_t Valued_type(uint8_t newest_type) {
  // Types without a time tag come back as tagged ones for digital values: an object whose first
  // value was stored as 1 is given 2 here. A result of 0 makes Map_and_store drop the change.
  switch (newest_type) {
    case 1: case 2: case 30: return 2;
    case 3: case 4: case 31: return 4;
    case 9: case 10: case 34: return 9;
    case 13: case 14: case 36: return 13;
    default: return 0;
  }
}

// Gives 0 when nothing is stored yet, which is neither of the digital states 1 and 2, so a
// comparison with a state then finds a difference.
double Newest_value(const Object_record& o) {
  const uint8_t s = o.Newest_slot;
  return s >= 1 && s <= Ring_slots ? o.Object_value_ring.Value[s].load() : 0.0;
}

// A data change of thousands of items stores into as many object records,
// more than the caches hold, and the atomics of each store make the
// processor wait for every line it misses, one after another. Asking for
// the lines of the items a few places ahead lets those waits overlap: first
// the record's own lines (among them the newest slot's number), then, once
// that number is in, the lines of the slot about to be filled.
constexpr size_t Changes_ahead = 32;
constexpr size_t Record_lines_ahead = 16;
constexpr size_t Slot_lines_ahead = 8;

void Prefetch_record_lines(const Object_record& o) {
  __builtin_prefetch(&o.Own_position, 1);
  __builtin_prefetch(&o.Upper_pending[Upper_marks], 1);
  __builtin_prefetch(&o.Upper_read_slot[Upper_marks], 1);
  __builtin_prefetch(&o.Newest_slot, 1);
  __builtin_prefetch(&o.Changed, 1);
  __builtin_prefetch(&o.Quality_word, 1);
}

// Works out the slot that comes after the newest, going back to 1 after Ring_slots. The newest
// slot is fetched for reading because Store_and_send compares with it, the next one for writing.
// These are hints only and change no result.
void Prefetch_slot_lines(const Object_record& o) {
  const uint8_t newest = o.Newest_slot.load();
  if (newest < 1 || newest > Ring_slots) return;
  const uint8_t next = newest < Ring_slots ? static_cast<uint8_t>(newest + 1) : uint8_t{1};
  const Object_value_ring& ring = o.Object_value_ring;
  __builtin_prefetch(&ring.Value[newest], 0);
  __builtin_prefetch(&ring.Quality[newest], 0);
  __builtin_prefetch(&ring.Value[next], 1);
  __builtin_prefetch(&ring.Time[next], 1);
  __builtin_prefetch(&ring.Quality[next], 1);
  __builtin_prefetch(&ring.Type_id[next], 1);
  __builtin_prefetch(&ring.Cause[next], 1);
}

}  // namespace

// An empty function brings back the built-in client. A channel that already has its client keeps
// it, since the factory is asked only in Channel_reset.
void Set_opc_client_factory(Opc_client_factory f) {
  std::lock_guard<std::mutex> l(factory_lock);
  factory = std::move(f);
}

static std::unique_ptr<opc::Client> Make_client(uint8_t channel) {
  {
    std::lock_guard<std::mutex> l(factory_lock);
    // The factory runs with the lock held, so it must not call Set_opc_client_factory: the mutex
    // is not recursive and the thread would wait for itself.
    if (factory) return factory(channel);
  }
  return std::make_unique<opcua::Ua_client>();
}

// ------------------------------------------------------------ stores

void Store_OPC_value(Object_record& o, const Slot_time& time, bool count, uint8_t cause, uint8_t type_id,
                     int16_t quality, double value) {
  Store_OPC_value(o, time, count, cause, type_id, quality, value, value);
}

// Value is what the ring compares and hands on, engineering the same reading in its own unit. They
// differ only for normalised values; the shorter overload passes one number for both.
void Store_OPC_value(Object_record& o, const Slot_time& time, bool count, uint8_t cause, uint8_t type_id,
                     int16_t quality, double value, double engineering) {
  // The core's order: the slot filled before it is published, the pending
  // flags, the quality word, then the event. The event goes by the
  // object's destinations whatever its conversion mode.
  uint8_t all_pushed = 0;
  const uint8_t slot = Take_next_ring_slot(o, all_pushed);
  Ring_slot content;
  content.value = value;
  content.time = time;
  content.quality = quality;
  content.type_id = type_id;
  content.cause = cause;
  o.Object_value_ring.Set(slot, content, engineering);
  o.Cur_type_id = type_id;
  o.Newest_slot.store_in_order(slot);
  Mark_for_upper_channels(o);
  Note_ring_headroom(o);
  if (count) ++o.MUUTUSI;
  o.Quality_word = Quality_word_of(quality);
  o.Changed = 1;
  const int32_t position = o.Own_position;
  // Own_position has to lead back to this very record, otherwise an event would name another
  // object. The searches below and Channel_reset set it before anything is stored; a record
  // without it keeps its value but makes no event.
  if (Object_at(position) != &o) return;
  // The newest event already names this object, so a second entry for it is left out when the ring
  // reports all_pushed as 1.
  if (all_pushed == 1 && Newest_event_entry() == position) return;
  Store_event(position, all_pushed);
}

Object_record* OPC_find_object_by_id(uint8_t type, int32_t id) {
  // All types from Type_BI to Type_BI_DBL_R count as one class, so a command that looks for an
  // indication finds it whether it is single or double. Other types must match exactly.
  const auto type_class = [](uint8_t t) { return t >= Type_BI && t <= Type_BI_DBL_R ? uint8_t{Type_BI} : t; };
  for (int32_t p = 1; p <= Object_count; ++p) {
    Object_record* o = Object_at(p);
    if (o && type_class(o->TUUP) == type_class(type) && o->MOOTMISE_ID == id) {
      o->Own_position = p;
      return o;
    }
  }
  return nullptr;
}

// Kind must be in lower case, because only the object's own text is converted. The search takes
// the first match in table order and walks the whole table if there is none.
Object_record* OPC_find_group_member(uint8_t type, const std::string& kind, int32_t number) {
  for (int32_t p = 1; p <= Object_count; ++p) {
    Object_record* o = Object_at(p);
    if (o && o->TUUP == type && o->AT_VALJ_TUUP == number && Lower(o->YHIK) == kind) {
      o->Own_position = p;
      return o;
    }
  }
  return nullptr;
}

double OPC_normalised(const Object_record& o, double value) {
  const double min = o.MIN_MAST_V;
  const double max = o.MAX_MAST_V;
  if (max == min) return 0;
  // A range from zero up maps to 0..1 and one that starts below zero to -1..1. With 0 to 200, 50
  // gives 0.25; with -100 to 100, 50 gives 150 * 2 / 200 - 1 = 0.5. An empty range was answered
  // with 0 above, which avoids the division by zero.
  const double n = min >= 0 ? (value - min) / (max - min) : (value - min) * 2 / (max - min) - 1;
  // The normalised value of the centres has no room beyond -1 and 1: a
  // value outside the range would wrap into the other sign.
  return std::clamp(n, -1.0, 1.0);
}

// ------------------------------------------------------------ the class

Field_class_state comm_OPC_acq::Class_state;

const Field_class comm_OPC_acq::Class_info = [] {
  Field_class c;
  c.name = "OPC";
  c.class_name = "comm_OPC_acq";
  c.logging_on = Logging_on;
  c.command_timeout_s = 16;
  c.state = &Class_state;
  return c;
}();

comm_OPC_acq::comm_OPC_acq(uint8_t channel, Thread_mark mark)
    : Field_thread(channel, std::move(mark), Class_info), answering_(channel) {}

comm_OPC_acq::~comm_OPC_acq() {
  if (client_) client_->Disconnect();
}

// The limit comes before the cast: a kind above 0xFF would lose its high byte and could pass for a
// command type.
bool comm_OPC_acq::Executes_kind(uint16_t kind) const { return kind <= 0xFF && Is_command_type(static_cast<uint8_t>(kind)); }

// Commands that need no server (an internal indication, a batch file) are
// carried while it is away; a write then fails at once.
bool comm_OPC_acq::Can_execute_commands() const { return client_ != nullptr; }

// Gives 0 both for a position outside the table and for an object that has no item, so callers
// need only one test.
int32_t comm_OPC_acq::Item_of(int32_t position) const {
  return position >= 0 && position < static_cast<int32_t>(item_of_.size()) ? item_of_[static_cast<size_t>(position)] : 0;
}

void comm_OPC_acq::Set_states(uint8_t state) {
  for (int k = 1; k <= Channel().Controller_count && k <= Slots; ++k) Contr(k).Contr_state = state;
}

void comm_OPC_acq::Channel_reset() {
  // The set-up is done once. A later reset leaves the client and its items alone, and a channel
  // found without a server address stays ended until Step terminates the thread.
  if (client_ || ended_) return;
  Channel_record& ch = Channel();
  if (ch.KOMMENTAAR.empty()) {
    Set_states(State_failed);
    ended_ = true;
    return;
  }
  client_ = Make_client(Channel_no);
  // These tables are indexed by object position, which starts at 1, hence the extra element. They
  // are sized once here, so the lookups check their bounds.
  item_of_.assign(static_cast<size_t>(Object_count) + 1, 0);
  position_of_item_.assign(1, 0);
  kind_of_.assign(static_cast<size_t>(Object_count) + 1, std::string());
  mapping_of_.assign(static_cast<size_t>(Object_count) + 1, 0);
  marked_invalid_.assign(static_cast<size_t>(Object_count) + 1, 0);
  refusal_logged_.assign(static_cast<size_t>(Object_count) + 1, 0);
  Loop_period = Longest_loop_ms;
  for (int k = 1; k <= ch.Controller_count && k <= Slots; ++k) {
    Controller_record& c = Contr(k);
    if (!c.In_use) continue;
    c.Contr_state = State_failed;
    // For this channel Prot_ver holds the sampling rate in milliseconds, not a protocol variant.
    const int32_t rate = c.Prot_ver > 0 ? c.Prot_ver : Default_rate_ms;
    // The loop turns at twice the speed of the fastest group: rates of 1000 and 300 ms give 150
    // ms. A rate of 1 halves to 0 and is lifted to the shortest period.
    Loop_period = std::max(Shortest_loop_ms, std::min(Loop_period, rate / 2));
    const int32_t group = client_->Add_group("Group_" + std::to_string(k), rate);
    for (int32_t p = 1; p <= Object_count; ++p) {
      Object_record& o = Object_table[static_cast<size_t>(p)];
      if (o.AT_KONTR != c.Kontr || o.NIMI.empty()) continue;
      o.Own_position = p;
      kind_of_[static_cast<size_t>(p)] = Lower(o.YHIK);
      mapping_of_[static_cast<size_t>(p)] = static_cast<uint8_t>(Kind_of(kind_of_[static_cast<size_t>(p)]));
      // The kind is noted before this point, but no item is asked for: these commands are carried
      // out here and their names mean nothing to the server.
      if (Without_item(kind_of_[static_cast<size_t>(p)])) continue;
      const int32_t item = client_->Add_item(group, o.NIMI, p);
      item_of_[static_cast<size_t>(p)] = item;
      if (item <= 0) continue;
      const size_t at = static_cast<size_t>(item);
      // The client chooses the item numbers, so the table grows to the highest one seen and the
      // gaps hold 0, which means no object.
      if (at >= position_of_item_.size()) position_of_item_.resize(at + 1, 0);
      position_of_item_[at] = p;
    }
  }
  // Comes last, when all groups and items are known to the client.
  client_->Connect(ch.KOMMENTAAR);
}

// One turn waits up to Loop_period for notifications, stores them, then looks after the commands.
// The wait is cut into slices so that a request to terminate is noticed soon, and it ends early
// once something has arrived.
void comm_OPC_acq::Step() {
  if (ended_) {
    Terminate();
    return;
  }
  if (!client_) return;
  int32_t left = Loop_period;
  do {
    const int32_t slice = std::min(left, Wait_slice_ms);
    notes_.clear();
    // When the client did not use the time itself, the thread pauses for the slice; otherwise the
    // loop would spin without a connection.
    if (!client_->Run(slice, notes_)) Pause(slice);
    left -= slice;
    for (const opc::Notification& n : notes_) Handle(n);
  } while (left > 0 && notes_.empty() && !Terminated());
  // Comes after the notifications, so an answer that arrived in this turn counts before the write
  // is given up.
  Check_write_time();
  // A new command is taken only when none is open. A chain of writes keeps Command_slot over many
  // turns, and the others wait.
  if (Command_slot == 0 && Take_command()) Write_OPC_commands();
}

void comm_OPC_acq::Before_end() {
  // An open command is closed first so that its sender gets a result before the connection goes.
  if (Command_slot != 0) End_command(TC_failed);
  if (client_) client_->Disconnect();
  Set_states(State_failed);
}

// ------------------------------------------------------------ notifications

void comm_OPC_acq::Handle(const opc::Notification& n) {
  switch (n.kind) {
    case opc::Notification_kind::Connected:
      Set_states(State_working);
      // Lets the next loss of the server mark the objects again.
      objects_marked_ = false;
      for (int k = 1; k <= Channel().Controller_count && k <= Slots; ++k) answering_.Answers(k);
      Thread_log("OPC server connected, channel :", Channel_no, 0);
      break;
    case opc::Notification_kind::Error:
      // A refusal by the server (its session limit, say) is what the
      // station engineer must see whatever the log level; the client gives
      // it once per run of the same refusal.
      if (n.status != 0)
        Write_cs_log("OPC error: " + n.text + ", channel :", Channel_no, 0);
      else
        Thread_log("OPC error: " + n.text, Channel_no, 0);
      [[fallthrough]];
    case opc::Notification_kind::Disconnected:
      Set_states(State_failed);
      Mark_objects_invalid();
      for (int k = 1; k <= Channel().Controller_count && k <= Slots; ++k)
        if (Contr(k).In_use) answering_.Silent(k);
      // A write in flight has no answer to wait for now.
      if (write_id_ != 0) End_command(TC_failed);
      break;
    case opc::Notification_kind::Data_change: {
      // Stays set for the whole batch and is cleared after the last change, so no path may leave
      // the loop in between.
      OPC_batch_busy = 1;
      const std::vector<opc::Item_change>& changes = n.changes;
      const size_t count = changes.size();
      for (size_t i = 0; i < count; ++i) {
        if (i + Changes_ahead < count) __builtin_prefetch(&changes[i + Changes_ahead], 0);
        if (i + Record_lines_ahead < count) {
          if (const Object_record* o = Object_at(Position_of_item(changes[i + Record_lines_ahead].item)))
            Prefetch_record_lines(*o);
        }
        if (i + Slot_lines_ahead < count) {
          if (const Object_record* o = Object_at(Position_of_item(changes[i + Slot_lines_ahead].item)))
            Prefetch_slot_lines(*o);
        }
        // Changes are stored in the order they came, so when an item appears twice the later value
        // ends up as the newest.
        OPC_data_change(changes[i]);
      }
      OPC_batch_busy = 0;
      break;
    }
    case opc::Notification_kind::Write_complete:
      On_write_complete(n.write);
      break;
    case opc::Notification_kind::Write_error:
      On_write_error(n.write, n.text);
      break;
    case opc::Notification_kind::Item_refused:
      Item_refused(n);
      break;
  }
}

void comm_OPC_acq::Item_refused(const opc::Notification& n) {
  const int32_t position = Position_of_item(n.item);
  Object_record* o = Object_at(position);
  // Both tables must agree: the item leads to the position and the position back to the same item.
  // Otherwise the notification belongs to no object of this channel and is dropped.
  if (!o || Item_of(position) != n.item) return;
  const size_t p = static_cast<size_t>(position);
  // Its value is not coming: the object shows invalid, and its first value
  // after an acceptance is stored as after a lost connection.
  Mark_object_validity(*o, false);
  marked_invalid_[p] = 1;
  // The log line is written once per refusal. Store_and_send clears the mark when a value is
  // stored, so a client that repeats the refusal does not fill the log.
  if (refusal_logged_[p]) return;
  refusal_logged_[p] = 1;
  Write_cs_log("OPC item refused: " + n.text + ", channel & object :", Channel_no, o->MOOTMISE_ID);
}

void comm_OPC_acq::Mark_objects_invalid() {
  // An error and the disconnection after it both come here, but the objects are marked only once
  // until the next Connected.
  if (objects_marked_) return;
  objects_marked_ = true;
  for (size_t p = 1; p < item_of_.size(); ++p) {
    if (item_of_[p] == 0) continue;
    Object_record* o = Object_at(static_cast<int32_t>(p));
    // An object that has not had its first value shows nothing that could become invalid.
    if (!o || !o->Running) continue;
    // The server is lost: every exit learns it at once, as of any device.
    Mark_object_topicality(*o, static_cast<int32_t>(p), 'E');
    // Makes Store_and_send store the next value even if it equals the last one; without it an
    // unchanged value would leave the object invalid after the return of the server.
    marked_invalid_[p] = 1;
  }
}

int32_t comm_OPC_acq::Position_of_item(int32_t item) const {
  return item > 0 && static_cast<size_t>(item) < position_of_item_.size() ? position_of_item_[static_cast<size_t>(item)]
                                                                          : 0;
}

void comm_OPC_acq::OPC_data_change(const opc::Item_change& c) {
  const int32_t position = Position_of_item(c.item);
  Object_record* o = Object_at(position);
  if (!o || Item_of(position) != c.item) return;
  // Uses the mapping found at reset, so a changed YHIK takes no effect while the channel runs.
  Map_and_store(*o, position, c, mapping_of_[static_cast<size_t>(position)]);
}

// Turns the server's value into the object's value, its engineering value and a type, by the type
// of the value first and the object's kind second. A combination that does not fit the object
// returns without storing.
void comm_OPC_acq::Map_and_store(Object_record& o, int32_t position, const opc::Item_change& c,
                                 uint8_t mapping) {
  const Item_kind kind = static_cast<Item_kind>(mapping);
  const double x = c.value.number;
  double value = x;
  double engineering = x;
  uint8_t type = 0;  // 0: stored, not sent
  const bool analog = o.TUUP == Type_AI;
  const bool digital = o.TUUP == Type_BI;
  switch (c.value.type) {
    case opc::Value_type::Boolean:
      if (!digital) return;
      // Digital states are 1 for off and 2 for on throughout, so that 0 can mean that no value is
      // there.
      value = x != 0 ? 2 : 1;
      type = 2;
      break;
    case opc::Value_type::Int16:
      if (!analog) return;
      type = kind == Item_kind::Float ? 13 : 9;
      break;
    case opc::Value_type::Int32:
      if (analog) {
        type = kind == Item_kind::Float ? 13 : 9;
      } else if (digital) {
        if (kind == Item_kind::Sp_dp) {
          // The server counts from 0 and the stored states from 1: 0 becomes 1 and 1 becomes 2.
          value = x + 1;
          type = 4;
        } else if (kind == Item_kind::Wt_op) {
          // Values from 4 up give state 1 and those below give 2, so 3 reads as on and 4 as off.
          value = x >= 4 ? 1 : 2;
          type = 4;
        } else if (kind == Item_kind::Wt_gr) {
          value = x == 0 ? 2 : 1;
          type = 4;
        } else if (kind == Item_kind::Group) {
          // A group stores its members itself, including this object, so the common ending below
          // must not run for it.
          Group_of_four(o, x, c, kind_of_[static_cast<size_t>(position)]);
          return;
        }
      } else {
        return;
      }
      break;
    case opc::Value_type::Float:
      if (!analog) return;
      type = 13;
      break;
    case opc::Value_type::Double:
      if (analog) {
        if (kind == Item_kind::Norm) {
          value = OPC_normalised(o, x);
          type = 9;
        } else {
          type = 13;
        }
      } else if (digital) {
        if (kind == Item_kind::Percent_av) {
          // On means that the reading is near a percentage of the range. With 40 percent of 0 to
          // 50 the target is 20, and a LOKS of 500 allows a distance below 0.05: 20.03 gives 2 and
          // 20.1 gives 1.
          const double target = o.AT_VALJ_TUUP * 0.01 * (o.MAX_MAST_V - o.MIN_MAST_V);
          value = std::fabs(x - target) < o.LOKS / 10000.0 ? 2 : 1;
          engineering = value;
          type = 2;
        }
      } else {
        return;
      }
      break;
    case opc::Value_type::Other:
      // A Bad status without a value (a node deleted while it is monitored
      // has no value left to send): the object keeps the value it had,
      // invalid, as a Bad status with a value makes it.
      if (!o.Running || Slot_quality_of(c.quality) != Slot_invalid) return;
      // The old value is stored again with the new quality, so its type is taken from the newest
      // slot, as this notification brings none.
      type = Valued_type(o.Object_value_ring.Get(o.Newest_slot).type_id);
      if (type == 0) return;
      value = Newest_value(o);
      engineering = o.Object_value_ring.Engineering_of(o.Newest_slot);
      break;
  }
  // Only type 9 keeps a separate engineering value, since it may hold a normalised number; for the
  // rest the two must be the same.
  if (type != 9) engineering = value;
  const int16_t slot_quality = Slot_quality_of(c.quality);
  Slot_time time = c.time;
  time.Source = Slot_source_device;
  Store_and_send(o, position, value, engineering, type, slot_quality, time);
}

void comm_OPC_acq::Store_and_send(Object_record& o, int32_t position, double value, double engineering,
                                  uint8_t type, int16_t slot_quality, const Slot_time& time) {
  const double newest = Newest_value(o);
  const int16_t newest_quality = Newest_quality(o);
  uint8_t cause = Cause_spontaneous;
  // The value is the same and only its quality moved, so the cause says repeat and not a
  // spontaneous change.
  if (value == newest && slot_quality != newest_quality) cause = Cause_interrogated;
  const bool after_loss = position >= 1 && static_cast<size_t>(position) < marked_invalid_.size() &&
                          marked_invalid_[static_cast<size_t>(position)];
  // Storing needs a reason: a new value, a first value, a new quality or the first value after a
  // loss. The sending below is outside this condition, so a repeated value still goes to the
  // servers.
  if (value != newest || !o.Running || slot_quality != newest_quality || after_loss) {
    if (!o.Running) {
      Set_object_Running_flag(o, 1);
      // This also changes the sending below: a first Boolean becomes type 1 instead of 2 and goes
      // out with 0 as the last argument.
      type = Untagged(type);
    }
    if (after_loss) marked_invalid_[static_cast<size_t>(position)] = 0;
    // Accepted now: a later refusal is said again.
    if (static_cast<size_t>(position) < refusal_logged_.size()) refusal_logged_[static_cast<size_t>(position)] = 0;
    Store_OPC_value(o, time, true, cause, type, slot_quality, value, engineering);
  }
  const int16_t word = Quality_word_of(slot_quality);
  switch (type) {
    // Digital states go as stored: 1 off, 2 on.
    case 1: case 3: Send_change_to_servers('D', word, o, static_cast<float>(value), 0); break;
    case 2: case 4: Send_change_to_servers('D', word, o, static_cast<float>(value), 1); break;
    // Servers get the engineering value, while the ring holds the normalised one for type 9.
    case 9: case 13: Send_change_to_servers('A', word, o, static_cast<float>(engineering), 0); break;
    case 10: case 14: Send_change_to_servers('A', word, o, static_cast<float>(engineering), 1); break;
    default: break;
  }
}

// One member has changed. It is stored, the other members are stored again with their old values
// and the time of this change, and the combined object is worked out from all of them. Only the
// combined object goes through Store_and_send.
void comm_OPC_acq::Group_of_four(Object_record& o, double x, const opc::Item_change& c, const std::string& kind) {
  Slot_time time = c.time;
  time.Source = Slot_source_device;
  const int16_t base_quality = Slot_quality_of(c.quality);
  int16_t group_quality = 0;
  double member[Group_members + 1] = {};
  const int32_t n = o.AT_VALJ_TUUP;
  if (n >= 1 && n <= Group_members) {
    member[n] = x + 1;
    Store_OPC_value(o, time, true, Cause_interrogated, 3, base_quality, member[n]);
    for (int m = 1; m <= Group_members; ++m) {
      if (m == n) continue;
      Object_record* other = OPC_find_group_member(o.TUUP, kind, m);
      if (!other) continue;
      member[m] = Newest_value(*other);
      // The worst quality so far is carried along, so a member found later is stored with at least
      // the quality of those before it.
      group_quality = std::max(group_quality, Newest_quality(*other));
      Store_OPC_value(*other, time, true, Cause_interrogated, 3, group_quality, member[m]);
    }
  }
  // Members 1 and 3 decide: if either is 2 the result is 2. With member 1 at 2, a change of member
  // 2 leaves the combined state at 2. Members that were not found stay 0 and do not count.
  const double combined = member[1] == 2 || member[3] == 2 ? 2 : 1;
  Object_record* state = OPC_find_group_member(o.TUUP, kind, Group_combined);
  if (!state) return;
  Store_and_send(*state, state->Own_position, combined, combined, 4, std::max(base_quality, group_quality), time);
}

// ------------------------------------------------------------ commands

void comm_OPC_acq::Store_command_object(uint8_t cause, bool notification_time) {
  Object_record* o = Object_at(command_position_);
  if (!o) return;
  Store_OPC_value(*o, Clock_time(!notification_time), true, cause, o->Cur_type_id, 0, command_value_);
}

// Every way out of a command that was taken ends here. Clearing the chain drops the writes not yet
// sent, and clearing write_id_ makes an answer that still comes in find no match.
void comm_OPC_acq::End_command(uint16_t result) {
  chain_.clear();
  write_id_ = 0;
  command_position_ = 0;
  Finish_command(result, true);
}

// False means that the command has already been ended here, with its result given, so the caller
// must not end it again. command_position_ has to be set first, because a refusal is stored in
// that object.
bool comm_OPC_acq::Start_write(int32_t position, double value) {
  if (!client_ || !client_->Connected()) {
    Thread_log("OPC write without a server, channel & slot :", Channel_no, Command_slot);
    End_command(TC_failed);
    return false;
  }
  const int32_t item = Item_of(position);
  std::string error = "no item";
  write_id_ = item != 0 && client_ ? client_->Write(item, value, error) : 0;
  if (write_id_ == 0) {
    // Passes 0 on purpose: write_id_ is 0 as well at this point, so the comparison in
    // On_write_error lets it through.
    On_write_error(0, "Cannot write Items: " + error);
    return false;
  }
  write_started_ms_ = Sys_clock().Steady_ms();
  return true;
}

void comm_OPC_acq::On_write_complete(int32_t write) {
  // Answers to writes given up on, or that belong to an earlier command, do not match and are
  // ignored.
  if (Command_slot == 0 || write == 0 || write != write_id_) return;
  write_id_ = 0;
  // Confirms the object just written, and so has to come before command_position_ moves to the
  // next link of the chain.
  Store_command_object(Cause_confirmed, true);
  if (chain_.empty()) {
    End_command(TC_executed);
    return;
  }
  // Copied, since the erase on the next line destroys the element. Each link is sent only after
  // the one before it was confirmed, and the command counts as executed only after the last.
  const Chain_write next = chain_.front();
  chain_.erase(chain_.begin());
  command_position_ = next.position;
  command_value_ = next.value;
  Start_write(next.position, next.value);
}

void comm_OPC_acq::On_write_error(int32_t write, const std::string& text) {
  if (Command_slot == 0 || write != write_id_) return;
  Thread_log("OPC write error: " + text, Channel_no, Command_slot);
  Store_command_object(Cause_refused, true);
  // Command_slot names the controller here, so this comes before End_command gives the command
  // back.
  Contr(Command_slot).Contr_state = State_failed;
  End_command(TC_refused);
}

void comm_OPC_acq::Check_write_time() {
  if (Command_slot == 0 || write_id_ == 0) return;
  // The time counts for one write, not for the whole command: each link of a chain starts it anew.
  if (Sys_clock().Steady_ms() - write_started_ms_ < Write_answer_ms) return;
  Thread_log("OPC write unanswered, channel & slot :", Channel_no, Command_slot);
  End_command(TC_failed);
}

// Finds the object of the command by controller, identifier and name, then acts by its kind: some
// kinds are finished here without the server, others work out a first value and perhaps a chain of
// further writes. Each path ends the command or leaves one write in flight.
void comm_OPC_acq::Write_OPC_commands() {
  const int k = Command_slot;
  if (k < 1 || k > Slots) return;
  const Controller_record& c = Contr(k);
  int32_t position = 0;
  Object_record* o = nullptr;
  for (int32_t p = 1; p <= Object_count && !o; ++p) {
    Object_record& x = Object_table[static_cast<size_t>(p)];
    if (x.AT_KONTR == c.Kontr && Is_command_type(x.TUUP) && x.MOOTMISE_ID == c.TC_object_id &&
        x.NIMI == c.TC_object_name) {
      o = &x;
      position = p;
    }
  }
  if (!o) {
    Thread_log("OPC command without its object, channel & slot :", Channel_no, k);
    End_command(TC_refused);
    return;
  }
  o->Own_position = position;
  const std::string kind = Lower(o->YHIK);
  const bool switching = Is_switch_command(o->TUUP);
  const double tc = Command_value;
  const bool on = tc > 0;
  // Set before any branch, because storing the outcome and refusing the command both rely on them.
  command_position_ = position;
  command_value_ = tc;
  chain_.clear();

  if (kind == "i_boi") {
    // A switch command arrives as 0 or 1 and is stored as state 1 or 2.
    command_value_ = switching ? tc + 1 : tc;
    Object_record* status = switching ? OPC_find_object_by_id(Type_BI, o->AT_VALJ_TUUP) : nullptr;
    if (!status) {
      End_command(TC_refused);
      return;
    }
    const double status_value = tc + 1;
    // An indication already in the wanted state is not stored again, yet the command still counts
    // as executed.
    if (Newest_value(*status) != status_value) {
      Store_OPC_value(*status, Clock_time(true), true, Cause_spontaneous, 2, 0, status_value);
      Store_command_object(Cause_confirmed, false);
    }
    End_command(TC_executed);
    return;
  }
  if (kind == "ex_b1") {
    command_value_ = switching ? tc + 1 : tc;
    const long r = std::lround(command_value_);
    // For a switch command 0 becomes 1 and runs the off file, 1 becomes 2 and runs the on file.
    // Any other number is refused before anything is started.
    const char* file = r == 1 ? "cmd_1_off.bat" : r == 2 ? "cmd_1_on.bat" : nullptr;
    if (!file) {
      End_command(TC_refused);
      return;
    }
    if (!Shell_execute(Conf.data_path + file, "", "")) {
      Thread_log(std::string("OPC batch file not started: ") + file, Channel_no, k);
      End_command(TC_failed);
      return;
    }
    Store_command_object(Cause_confirmed, false);
    End_command(TC_executed);
    return;
  }

  double first = tc;
  Object_record* status = nullptr;
  double status_value = tc + 1;
  if (switching) {
    if (kind == "f_av" || kind == "f_avi") {
      // On writes the top of the range and off writes 0, as the item behind such a switch is an
      // analog one.
      first = on ? o->MAX_MAST_V : 0;
      if (kind == "f_avi") status = OPC_find_object_by_id(Type_BI, o->AT_VALJ_TUUP);
    } else if (kind == "2xbo" || kind == "4xbo") {
      first = on ? 1 : 0;
      const double opposite = 1 - first;
      // The outputs alternate along the chain. For on, the command's own object gets 1, then the
      // linked ones 0, 1 and 0; kind 2xbo uses just the first link.
      const double values[3] = {opposite, first, opposite};
      const int links = kind == "2xbo" ? 1 : 3;
      const Object_record* from = o;
      for (int i = 0; i < links; ++i) {
        // Each object names the next by its AT_VALJ_TUUP, so the search goes on from the one just
        // found. A missing link ends the chain there and the writes gathered so far remain.
        Object_record* next = OPC_find_object_by_id(o->TUUP, from->AT_VALJ_TUUP);
        if (!next) break;
        chain_.push_back({next->Own_position, values[i]});
        from = next;
      }
    } else if (kind == "%_av") {
      // On writes the percentage of the range, such as 20 for 40 percent of 0 to 50, and off
      // writes the maximum. Map_and_store works out the same target when it reads this kind back.
      first = on ? o->AT_VALJ_TUUP * 0.01 * (o->MAX_MAST_V - o->MIN_MAST_V) : o->MAX_MAST_V;
    }
  }
  if (kind == "ao_cn") {
    Object_record* guard = OPC_find_object_by_id(Type_BI, o->AT_VALJ_TUUP);
    // A guard in state 2 blocks the command before anything reaches the server, and the refusal is
    // stored in the command's object.
    if (guard && Newest_value(*guard) == 2) {
      Store_command_object(Cause_refused, false);
      End_command(TC_refused);
      return;
    }
  }
  // After a failure the command is already closed, and the status object must keep its old state.
  if (!Start_write(position, first)) return;
  // Only f_avi has a status object here. It follows as soon as the write has been sent, without
  // waiting for the server's confirmation.
  if (status && Newest_value(*status) != status_value)
    Store_OPC_value(*status, Clock_time(true), true, Cause_spontaneous, 2, 0, status_value);
}

void Register_OPC_acq_class() { Register_field_class<comm_OPC_acq>(comm_OPC_acq::Class_info); }
