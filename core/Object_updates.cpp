#include "core/Object_updates.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Common.h"
#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Ralvo_images.h"
#include "core/Settings_file.h"
#include "core/Hand_over.h"
#include "core/Link_services.h"

namespace {

// One writer per status object at a time: the setters run on any thread.
std::mutex Status_object_lock;

constexpr uint8_t Type_short_float = 13;  // IEC M_ME_NC
constexpr uint8_t Type_single_point = 1;
constexpr uint8_t Type_double_point = 3;

Slot_time Clock_stamp() { return Slot_time_from_clock(Current_time_record.Get()); }

// Step 6 of the store order.
void Queue_event(int32_t position, uint8_t all_pushed) {
  if (all_pushed == 1 && Newest_event_entry() == position) return;
  Store_event(position, all_pushed);
}

// Fills the slot in one go and only then makes it the newest, so that a
// reader that follows Newest_slot finds the whole value with its time.
void Fill_and_publish(Object_record& o, uint8_t slot, const Ring_slot& content, double engineering) {
  o.Object_value_ring.Set(slot, content, engineering);
  o.Cur_type_id = content.type_id;
  o.Newest_slot.store_in_order(slot);
}
void Fill_and_publish(Object_record& o, uint8_t slot, const Ring_slot& content) {
  Fill_and_publish(o, slot, content, content.value);
}

int32_t Position_of(const Object_record& o, int32_t position) {
  return Object_at(position) == &o ? position : 0;
}

std::atomic<bool> Requests_watched{false};
std::mutex Requests_lock;
std::vector<std::string> Requests;
constexpr size_t Requests_kept = 10000;

template <typename... A>
void Note_request(const char* format, A... args) {
  if (!Requests_watched.load(std::memory_order_relaxed)) return;
  char note[96];
  std::snprintf(note, sizeof note, format, args...);
  std::lock_guard<std::mutex> l(Requests_lock);
  if (Requests.size() < Requests_kept) Requests.emplace_back(note);
}

uint32_t Milliseconds_since_base(double date_time) {
  const double ms = std::round((date_time - Statistics_base_time) * 86400000.0);
  if (!std::isfinite(ms) || std::fabs(ms) >= 9.2e18) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(ms)));
}

// Set_AI_status_object and Set_AI_time_object after their object is found.
void Store_AI_status(Object_record& o, int32_t position, float value, bool move_ring_always,
                     int16_t extra_quality) {
  int16_t flags = 1;
  uint8_t all_pushed = 0;
  uint8_t slot;
  if (!o.Running) {
    flags = 0;
    o.Running = 1;
    slot = move_ring_always ? Take_next_ring_slot(o, all_pushed) : o.Newest_slot.load();
    if (slot < 1 || slot > Ring_slots) slot = 1;
  } else {
    slot = Take_next_ring_slot(o, all_pushed);
  }
  Ring_slot content;
  content.value = value;
  content.quality = 0;
  content.type_id = Type_short_float;
  content.cause = 3;
  content.time = Clock_stamp();
  Fill_and_publish(o, slot, content);
  Mark_for_upper_channels(o);
  ++o.MUUTUSI;
  const int16_t quality_word = static_cast<int16_t>(flags | extra_quality);
  o.Quality_word = quality_word;
  Send_change_to_servers('A', quality_word, o, value, 0);
  Queue_event(position, all_pushed);
  o.Changed = 1;
}

// Reset_BI_failure_object with the lock held.
void Reset_failure_object_locked(Object_record& o, int32_t position) {
  const uint8_t newest_type = o.Object_value_ring.Get(o.Newest_slot).type_id;
  const bool double_point = newest_type == 3 || newest_type == 4;
  uint8_t all_pushed = 0;
  const uint8_t slot = Take_next_ring_slot(o, all_pushed);
  Ring_slot content;
  content.value = double_point ? 1.0 : 0.0;
  content.quality = 0;
  content.type_id = double_point ? Type_double_point : Type_single_point;
  content.cause = 1;
  content.time = Clock_stamp();
  Fill_and_publish(o, slot, content);
  Mark_for_upper_channels(o);
  ++o.MUUTUSI;
  o.Quality_word = 1;
  Send_change_to_servers('D', 1, o, static_cast<float>(content.value), 0);
  Queue_event(position, all_pushed);
  o.Changed = 1;
}

}  // namespace

uint8_t Store_object_value(Object_record& o, int32_t position, double value, int16_t quality,
                           uint8_t type_id, uint8_t cause, const Slot_time* device_time,
                           char kind) {
  int16_t flags;
  if (kind == 'A') {
    flags = Limit_flags(o, cause, static_cast<float>(value));
  } else {
    flags = (cause == 3 || cause == 11 || cause == 12) ? 1 : 0;
  }
  Quality_to_server_flags(flags, quality);
  if (kind == 'A' && std::fabs(value) < o.NULLI_PIIR) {
    value = 0;
    flags = static_cast<int16_t>(flags | 0x10);
  }

  const double previous = o.Object_value_ring.Get(o.Newest_slot).value;
  uint8_t all_pushed = 0;
  const uint8_t slot = Take_next_ring_slot(o, all_pushed);
  Ring_slot content;
  content.value = value;
  content.quality = quality;
  content.type_id = type_id;
  content.cause = cause;
  content.time = device_time ? *device_time : Clock_stamp();
  Fill_and_publish(o, slot, content);

  Mark_for_upper_channels(o);
  if (value != previous) ++o.MUUTUSI;
  o.Quality_word = flags;
  o.Changed = 1;

  // The slot carries its time now, whichever clock gave it.
  Send_change_to_servers(kind, flags, o, static_cast<float>(value), 1);

  const int32_t p = Position_of(o, position);
  if (p != 0 && (o.KONV_TUUP == Mode_INTERNAL || Mode_toward_IEC(o.KONV_TUUP)))
    Queue_event(p, all_pushed);
  o.Running = 1;
  // The board's flag comes last: a board that takes the object at once
  // finds the value and its Running mark, never "-----" for a first value.
  if (kind == 'A') Board_state_from_quality(flags, o);
  return slot;
}

uint8_t Store_acquired_value(Object_record& o, int32_t position, const Acquired_value& v) {
  int16_t flags;
  if (v.own_flags)
    flags = v.flags;
  else if (v.kind == 'A')
    flags = Limit_flags(o, v.cause, static_cast<float>(v.engineering));
  else
    flags = (v.cause == 3 || v.cause == 11 || v.cause == 12) ? 1 : 0;
  Quality_to_server_flags(flags, v.quality);
  double engineering = v.engineering;
  if (v.kind == 'A' && std::fabs(engineering) < o.NULLI_PIIR) {
    engineering = 0;
    flags = static_cast<int16_t>(flags | 0x10);
  }
  flags = static_cast<int16_t>(flags | v.extra_flags);

  const double previous = o.Object_value_ring.Get(o.Newest_slot).value;
  uint8_t all_pushed = 0;
  uint8_t slot = o.Newest_slot.load();
  if (!(v.overwrite_newest || v.first_value) || slot < 1 || slot > Ring_slots) slot = Take_next_ring_slot(o, all_pushed);
  Ring_slot content;
  content.value = v.decoded;
  content.quality = v.quality;
  content.type_id = v.type_id;
  content.cause = v.cause;
  content.time = v.device_time ? *v.device_time : Clock_stamp();
  Fill_and_publish(o, slot, content, v.engineering);

  if (!v.first_value) {
    Mark_for_upper_channels(o);
    Note_ring_headroom(o);
    if (v.count == Acquired_value::Count::Always ||
        (v.count == Acquired_value::Count::When_differs && v.decoded != previous))
      ++o.MUUTUSI;
  }
  o.Quality_word = flags;
  o.Changed = 1;
  if (v.forward) Send_change_to_servers(v.kind, flags, o, static_cast<float>(engineering), 1);

  const int32_t p = Position_of(o, position);
  if (p != 0 && !v.first_value && (v.any_mode || Mode_toward_IEC(o.KONV_TUUP)))
    Queue_event(p, all_pushed);
  o.Running = 1;
  // Last, as in Store_object_value.
  if (v.board_from_flags && (v.kind == 'A' || v.kind == 'I')) Board_state_from_quality(flags, o);
  return slot;
}

void Set_AI_status_object(int32_t object_id, double value) {
  Note_request("Set_AI_status_object %d %.2f", object_id, value);
  if (!Conf.comm_errors_management) return;
  std::lock_guard<std::mutex> l(Status_object_lock);
  Object_record* o = nullptr;
  const int32_t p = Find_internal_object(o, Type_AI, object_id);
  if (p == 0) return;
  Store_AI_status(*o, p, static_cast<float>(value), false, 0);
}

void Set_AI_time_object(int32_t object_id, double date_time) {
  Note_request("Set_AI_time_object %d %.6f", object_id, date_time);
  if (!Conf.comm_errors_management) return;
  std::lock_guard<std::mutex> l(Status_object_lock);
  Object_record* o = nullptr;
  const int32_t p = Find_internal_object(o, Type_AI, object_id);
  if (p == 0) return;
  const float carried = std::bit_cast<float>(Milliseconds_since_base(date_time));
  Store_AI_status(*o, p, carried, true, 0x0C00);
}

void Set_BI_status_object(int32_t object_id, uint8_t state) {
  Note_request("Set_BI_status_object %d %u", object_id, static_cast<unsigned>(state));
  std::lock_guard<std::mutex> l(Status_object_lock);
  Object_record* found = nullptr;
  const int32_t p = Find_BI_object_by_id(object_id, found);
  if (p == 0) return;
  Object_record& o = *found;

  uint8_t v = state ? 2 : 1;
  if (o.INVERSIOON) v = v == 1 ? 2 : 1;
  const double old = o.Object_value_ring.Get(o.Newest_slot).value;
  const bool running = o.Running;
  int16_t flags = running ? 1 : 0;

  uint8_t all_pushed = 0;
  const uint8_t slot = Take_next_ring_slot(o, all_pushed);
  const bool single = o.TUUP == Type_BI_SGL ||
                      (o.KONV_TUUP != Mode_INTERNAL && o.Cur_type_id < 3 && o.TUUP != Type_BI_DBL);
  Ring_slot content;
  content.value = v;
  content.type_id = single ? Type_single_point : Type_double_point;
  content.quality = o.KONV_TUUP != Mode_INTERNAL ? 0x20 : 0;
  content.cause = running ? 3 : 1;
  if (v == old) {
    content.cause = 1;
    flags = 0;
  }
  content.time = Clock_stamp();
  o.Status_object_flag = 1;
  Fill_and_publish(o, slot, content);

  Mark_for_upper_channels(o);
  if (running && v != old) ++o.MUUTUSI;
  o.Quality_word = flags;
  Send_change_to_servers('D', flags, o, v, 0);
  Queue_event(p, all_pushed);
  if (!running) o.Running = 1;
  o.Changed = 1;
  if (Boards_enabled) {
    o.Board_state = static_cast<uint8_t>(v + 0x10);
    Mimic_refresh_flag = 1;
  }
}

void Reset_controller_statistics(int channel, int slot) {
  if (channel < 1 || channel > Channel_count || slot < 1 || slot > Controller_slots) return;
  Controller_record& k = Channel_table[channel].Slot[slot];
  k.Request_count = 0;
  k.Error_count = 0;
  k.Error_reset_time = Time_record_to_date_time(Current_time_record.Get());
  if (!Conf.comm_errors_management) return;
  const int32_t n = k.Oleku_BI_IEC_S;
  Set_AI_time_object(n + 2, k.Error_reset_time);
  Set_AI_status_object(n + 1, k.Error_count);
  Set_AI_status_object(n + 3, k.Request_count);
}

void Reset_slot_statistics(int channel, int slot) {
  if (channel == 0 && slot == 0) {
    for (int c = 1; c <= Channel_count; ++c) {
      if (!Channel_table[c].In_use) continue;
      for (int s = 1; s <= Controller_slots; ++s)
        if (Channel_table[c].Slot[s].In_use) Reset_controller_statistics(c, s);
    }
  } else {
    Reset_controller_statistics(channel, slot);
  }
  Channel_status_changed = 1;
  Status_view_rebuild_flag = 1;
}

void Reset_BI_failure_object(int32_t position) {
  Object_record* o = Object_at(position);
  if (!o) return;
  std::lock_guard<std::mutex> l(Status_object_lock);
  Reset_failure_object_locked(*o, position);
}

void Reset_BI_failure_objects(uint8_t kind) {
  for (int32_t p = 1; p <= Object_count; ++p) {
    Object_record* o = Object_at(p);
    if (!o) break;
    if (!o->Failure_latch) continue;
    if (o->TUUP == Type_BI_ACK) {
      if (kind != Type_BI_ACK) continue;
      Reset_BI_failure_object(p);
      o->Failure_latch = 0;
    } else if (o->TUUP == Type_BI_F) {
      switch (o->KONV_TUUP) {
        case Mode_IEC_RLV:
        case Mode_COR_RLV:
          Set_status_bit_no_event(o->YT_KONTR_1, o->YT_OBJ);
          break;
        case Mode_RLV_IEC:
        case Mode_IEC_IEC:
        case Mode_COR_IEC:
          Reset_BI_failure_object(p);
          break;
        default:
          break;
      }
      o->Failure_latch = 0;
    }
  }
}

void Watch_status_object_requests(bool on) { Requests_watched.store(on, std::memory_order_relaxed); }

std::vector<std::string> Status_object_requests() {
  std::lock_guard<std::mutex> l(Requests_lock);
  return Requests;
}

void Clear_status_object_requests() {
  std::lock_guard<std::mutex> l(Requests_lock);
  Requests.clear();
}

uint8_t Untimed_type(uint8_t t) {
  if (t >= 2 && t <= 16 && t % 2 == 0) return static_cast<uint8_t>(t - 1);
  if (t >= 30 && t <= 37) return static_cast<uint8_t>(1 + 2 * (t - 30));
  return t;
}

namespace {
constexpr uint8_t Cause_periodic = 1;
constexpr int16_t Quality_not_topical = 0x40;
constexpr int16_t Flag_marked_not_topical = 0x02;
constexpr uint8_t Board_marked_failed = 19;
constexpr uint8_t Board_saved_latched = 0x40;

bool Digital_type(uint8_t t) { return t >= Type_BI && t <= Type_BI_DBL_R; }

// The mark as a stored change: boards, change record, event.
void Report_mark(Object_record& o, int32_t position, uint8_t slot, int16_t& flags, uint8_t all_pushed) {
  const double value = o.Object_value_ring.Get(slot).value;
  const double engineering = o.Object_value_ring.Engineering_of(slot);
  if (Boards_enabled && Conf.mimic_board_led_off_on_error && Digital_type(o.TUUP)) {
    if (flags & Flag_marked_not_topical) {
      o.Board_saved_state = o.Board_state.load();
      o.Board_state = Board_marked_failed;
    } else {
      const uint8_t saved = o.Board_saved_state;
      o.Board_state = saved == Board_saved_latched ? static_cast<uint8_t>(static_cast<int>(value) + 0x10) : saved;
    }
    if (o.Board_state != 0) Mimic_refresh_flag = 1;
  }
  if (o.TUUP == Type_AI || o.TUUP == Type_II) {
    double sent = engineering;
    if (o.TUUP == Type_AI && std::fabs(engineering) < o.NULLI_PIIR) {
      sent = 0;
      flags = static_cast<int16_t>(flags | 0x10);
    }
    Send_change_to_servers('A', flags, o, static_cast<float>(sent), 1);
    o.Board_value = static_cast<float>(sent);
    Board_state_from_quality(flags, o);
  } else if (Digital_type(o.TUUP)) {
    Send_change_to_servers('D', flags, o, static_cast<float>(value), 1);
  }
  o.Quality_word = flags;
  Queue_event(position, all_pushed);
}
}  // namespace

void Mark_object_topicality(Object_record& o, int32_t p, char kind) {
  if (Conf.without_not_topicals) return;
  const Ring_slot prev = o.Object_value_ring.Get(o.Newest_slot);
  const double prev_engineering = o.Object_value_ring.Engineering_of(o.Newest_slot);
  uint8_t all_pushed = 0;
  const uint8_t slot = Take_next_ring_slot(o, all_pushed);
  Ring_slot s = prev;
  s.cause = Cause_periodic;
  s.type_id = Untimed_type(prev.type_id);
  s.time = Clock_stamp();
  int16_t flags;
  if (kind == 'E') {
    const int16_t word = o.Quality_word;
    const bool own_mark = (word & Flag_marked_not_topical) != 0;
    o.Saved_quality_word = static_cast<int16_t>(own_mark ? word & ~Flag_marked_not_topical : word);
    o.Saved_quality = static_cast<int16_t>(own_mark ? prev.quality & ~Quality_not_topical : prev.quality);
    s.quality = static_cast<int16_t>(prev.quality | Quality_not_topical);
    flags = static_cast<int16_t>((o.Quality_word & ~1) | Flag_marked_not_topical);
  } else {
    flags = static_cast<int16_t>(o.Saved_quality_word & ~1);
    s.quality = o.Saved_quality;
  }
  o.Object_value_ring.Set(slot, s, prev_engineering);
  o.Newest_slot.store_in_order(slot);
  o.Changed = 1;
  Mark_for_upper_channels(o);
  Report_mark(o, p, slot, flags, all_pushed);
}

void Mark_objects_validity(const Validity_mark& m) {
  if (Object_count <= 0 || Conf.without_not_topicals) return;
  if (m.channel < 1 || m.channel > Channel_count) return;
  const Channel_record& ch = Channel_table[m.channel];
  if (Conf.gsm_without_not_topicals && ch.Protocol_code == m.dialled_code && !ch.TELEFONI_NR.empty()) return;
  for (int32_t p = 1; p <= Object_count; ++p) {
    Object_record& o = Object_table[static_cast<size_t>(p)];
    // A command object holds no value of the device's: nothing of it is
    // marked, nor sent to a centre as if it were a measurement.
    if (o.Running && o.AT_KONTR == m.kontr && !Is_digital_output_code(o.TUUP))
      Mark_object_topicality(o, p, m.kind);
  }
}

void Clear_all_103_Failure_location_measurements() {
  for (int32_t p = 1; p <= Object_count; ++p) {
    Object_record* o = Object_at(p);
    if (!o || !o->AI_CLR_flag) continue;
    const uint8_t slot = o->Newest_slot;
    if (slot < 1 || slot > Ring_slots || o->Object_value_ring.Value[slot] == 0) continue;
    o->Object_value_ring.Set_value(slot, 0);
    o->Changed = 1;
    Set_AI_status_object(o->MOOTMISE_ID, 0);
    Send_newest_to_servers(*o);
  }
}
