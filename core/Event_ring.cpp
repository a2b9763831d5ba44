#include "core/Event_ring.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>

#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Threads.h"
#include "core/Upper_channel_table.h"

static_assert(Ring_reader_records == Upper_channel_count, "one reader per upper channel record");
static_assert(Ring_reader_records < 32, "a push report has one bit per record");

Shared<int32_t> Event_ring[Event_ring_size + 1];
Shared<int32_t> Event_ring_write_index{1};
std::atomic<uint32_t> Ring_wake_wanted{0};
Shared<uint8_t> Event_ring_overrun;
Shared<Slot_time> Time_mark_table[Time_mark_slots + 1];
Shared<uint8_t> Time_mark_slot{1};
Shared<uint8_t> Upper_mark_slot[Ring_reader_records + 1];
Time_record Last_event_time{};

namespace {

// Held by every writer from taking the new position to publishing it.
std::mutex writer_lock;
// Readers to wake once the writer has let the lock go; under writer_lock.
uint32_t wake_due = 0;

// The writers' lock, with the wake-ups its writes made due given after the
// lock is let go, so that no writer waits on another's wake-up.
class Writing {
 public:
  Writing() : l_(writer_lock) {}
  ~Writing() {
    const uint32_t due = std::exchange(wake_due, 0u);
    l_.unlock();
    for (int r = 1; due != 0 && r <= Ring_reader_records; ++r)
      if (due & (1u << r)) Wake_IEC_retr_group(r);
  }
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;

 private:
  std::unique_lock<std::mutex> l_;
};

// Readers gathering after a frame: bit r asks for a wake-up once the write
// index reaches wake_at[r] (Event_ring_wake_at).
std::atomic<uint32_t> wake_at_wanted{0};
std::atomic<int32_t> wake_at[Ring_reader_records + 1];

// Entries from p to w, p excluded.
int32_t Distance(int32_t p, int32_t w) {
  int32_t d = w - p;
  if (d < 0) d += Event_ring_size;
  return d;
}

// At or past the position asked for: within half a ring after it (the
// target is never more than a frame's worth ahead of the reader).
bool Reached(int32_t target, int32_t n) { return Distance(target, n) < Event_ring_size / 2; }

// After a new write index: takes the readers that asked to be woken. The
// index is stored in order against their bit and their check of it.
void Publish_write_index(int32_t n) {
  Event_ring_write_index.store_in_order(n);
  if (Ring_wake_wanted.load() != 0) wake_due |= Ring_wake_wanted.exchange(0);
  uint32_t at = wake_at_wanted.load();
  for (int r = 1; at != 0 && r <= Ring_reader_records; ++r) {
    const uint32_t bit = 1u << r;
    if (!(at & bit)) continue;
    at &= ~bit;
    if (Reached(wake_at[r].load(), n) && (wake_at_wanted.fetch_and(~bit) & bit)) wake_due |= bit;
  }
}

// A member of a redundancy group reads through its leader's record; its own
// read position and mark slot stand still from the load on. Pushing them
// would count an overrun on every write once the ring has gone round.
bool Group_member(int r) {
  const uint8_t leader = Upper_channel_table[r].Group_leader;
  return leader != 0 && leader != r;
}

bool Is_ring_reader(int r) {
  const Upper_channel_record& u = Upper_channel_table[r];
  return u.In_use && Upper_reads_rings(u.Protocol_code) && !Group_member(r);
}

// A mark slot is reused after 48 hours in any case, so every IEC record's
// slot is kept apart from it, in use or not.
bool Counts_marks(int r) {
  return Upper_reads_rings(Upper_channel_table[r].Protocol_code) && !Group_member(r);
}

bool Routed(const Object_record& o) {
  const uint16_t dest[5] = {o.YT_KONTR_1, o.YT_KONTR_2, o.YT_KONTR_3, o.YT_KONTR_4, o.YT_KONTR_5};
  for (int r = 1; r <= Ring_reader_records; ++r) {
    const Upper_channel_record& u = Upper_channel_table[r];
    if (!u.In_use || !Upper_reads_rings(u.Protocol_code)) continue;
    for (uint16_t d : dest)
      if (d <= 255 && d == u.Kanal) return true;
  }
  return false;
}

void Count_lost(Object_record& o) {
  // Saturates: a count that wrapped negative would never be caught up.
  if (o.Lost_events.load() < std::numeric_limits<int16_t>::max()) o.Lost_events += 1;
}

void Mark_source(Object_record& o) {
  const int slot = o.Newest_slot;
  if (slot < 1 || slot > Ring_slots) return;
  Shared<Slot_time>& t = o.Object_value_ring.Time[slot];
  Slot_time cur = t.load();
  for (;;) {
    Slot_time marked = cur;
    marked.Source = Slot_source_invalid;
    if (t.compare_exchange(cur, marked)) return;
  }
}

// The reader lost a mark it never saw; it counts marks, so the count moves
// on with it or every later clock message would carry the hour before.
void Count_dropped_mark(int r) {
  uint8_t u = Upper_mark_slot[r].load();
  const uint8_t t = Time_mark_slot.load();
  while (u != t && !Upper_mark_slot[r].compare_exchange(u, Time_mark_next(u))) {
  }
}

void Cancel_locked(uint8_t slot) {
  const int32_t v = Time_mark_entry(slot);
  int32_t p = Event_ring_write_index.load();
  for (int32_t k = 0; k < Event_ring_size; ++k) {
    p = Event_ring_next(p);
    if (Event_ring[p].load() == v) {
      Event_ring[p] = Cancelled_time_mark;
      return;
    }
  }
}

uint32_t Put_locked(int32_t value, bool routed, uint8_t readers_full, bool mark_source) {
  Object_record* o = nullptr;
  if (routed) {
    o = Object_at(value);
    if (!o || !Routed(*o)) return 0;
  }
  const int32_t n = Event_ring_next(Event_ring_write_index.load());
  const int32_t after = Event_ring_next(n);
  // The entry a pushed reader skips: its object is the one that lost an
  // event, so the catch-up must queue that one again, not the one written
  // (which the new entry brings anyway).
  const int32_t skipped = Event_ring[after].load();
  Object_record* lost = skipped >= 1 && skipped <= Object_count ? Object_at(skipped) : nullptr;
  if (lost && lost == o && readers_full == 1) lost = nullptr;
  uint32_t pushed = 0;
  for (int r = 1; r <= Ring_reader_records; ++r) {
    if (!Is_ring_reader(r)) continue;
    Upper_channel_record& u = Upper_channel_table[r];
    int32_t at = n;
    // The reader may be taking its next entry right now: only one of the two
    // steps wins, and that entry is either read or counted lost.
    if (u.Ring_read_pos.compare_exchange(at, after)) {
      pushed |= 1u << r;
      Event_ring_overrun = 1;
      u.Ring_overflow = 1;
      if (lost) {
        Count_lost(*lost);
        // A writer that stamps its own slot afterwards would overwrite the
        // marker of the object it writes; another object's slot keeps it.
        if (mark_source || lost != o) Mark_source(*lost);
      }
      if (Is_time_mark_entry(Event_ring[after].load())) Count_dropped_mark(r);
    } else {
      u.Ring_overflow = 0;
    }
  }
  // The entry first, then the index that shows it to the readers.
  Event_ring[n] = value;
  Publish_write_index(n);
  return pushed;
}

void Put_time_mark_locked(const Time_record& now) {
  const uint8_t s = Time_mark_next(Time_mark_slot.load());
  for (int r = 1; r <= Ring_reader_records; ++r) {
    if (!Counts_marks(r)) continue;
    uint8_t at = s;
    if (Upper_mark_slot[r].compare_exchange(at, Time_mark_next(s))) Cancel_locked(s);
  }
  Slot_time t;
  t.Milliseconds = static_cast<uint16_t>(now.wSecond * 1000);
  t.Minute = static_cast<uint8_t>(now.wMinute);
  t.Hour = static_cast<uint8_t>(now.wHour);
  t.Day = static_cast<uint8_t>(now.wDay);
  t.Month = static_cast<uint8_t>(now.wMonth);
  t.Year = static_cast<uint8_t>(now.wYear % 100);
  t.Source = 0;
  Time_mark_table[s] = t;
  // The slot is published before its mark can be met, so a reader that meets
  // the mark always finds it counted.
  Time_mark_slot = s;
  Put_locked(Time_mark_entry(s), false, 0, false);
}

uint32_t Store_locked(int32_t position, uint8_t readers_full, bool mark_source) {
  const Time_record now = Current_time_record.Get();
  if (now.wHour != Last_event_time.wHour) Put_time_mark_locked(now);
  Last_event_time = now;
  return Put_locked(position, true, readers_full, mark_source);
}

}  // namespace

void Reset_event_ring() {
  std::lock_guard<std::mutex> l(writer_lock);
  for (auto& e : Event_ring) e = 0;
  for (auto& t : Time_mark_table) t = Slot_time{};
  Event_ring_write_index = 1;
  Time_mark_slot = 1;
  Event_ring_overrun = 0;
  Ring_wake_wanted = 0;
  wake_at_wanted = 0;
}

void Clear_last_event_time() {
  std::lock_guard<std::mutex> l(writer_lock);
  Last_event_time = Time_record{};
}

void Store_event(int32_t position, uint8_t readers_full) {
  Writing l;
  Store_locked(position, readers_full, true);
}

uint32_t Store_event_reporting_pushes(int32_t position, uint8_t readers_full, bool mark_source) {
  Writing l;
  return Store_locked(position, readers_full, mark_source);
}

int32_t Newest_event_entry() {
  const int32_t w = Event_ring_write_index.load();
  if (w < 1 || w > Event_ring_size) return 0;
  return Event_ring[w].load();
}

void Put_event(int32_t value, uint8_t routed) {
  Writing l;
  Put_locked(value, routed == 1, 0, true);
}

void Cancel_time_mark(uint8_t slot) {
  std::lock_guard<std::mutex> l(writer_lock);
  Cancel_locked(slot);
}

void Event_ring_catch_up() {
  Writing l;
  bool stopped = false;
  bool requeued = false;
  for (int32_t i = 1; i <= Object_count && !stopped; ++i) {
    Object_record* o = Object_at(i);
    if (!o || o->Lost_events.load() <= 0) continue;
    const int32_t next = Event_ring_next(Event_ring_write_index.load());
    for (int r = 1; r <= Ring_reader_records && !stopped; ++r) {
      if (!Is_ring_reader(r)) continue;
      Upper_channel_record& u = Upper_channel_table[r];
      if (u.Ring_overflow) {
        stopped = true;  // that reader is still behind
      } else if (u.Ring_read_pos.load() == next) {
        u.Ring_overflow = 1;  // the next write would overrun it: wait for it
        stopped = true;
      }
    }
    if (stopped) break;
    Event_ring[next] = i;
    Publish_write_index(next);
    o->Lost_events -= 1;
    requeued = true;
  }
  if (!stopped) Event_ring_overrun = requeued ? 1 : 0;
}

bool Event_ring_take_next(int upper_channel, int32_t& entry) {
  if (upper_channel < 1 || upper_channel > Ring_reader_records) return false;
  Shared<int32_t>& pos = Upper_channel_table[upper_channel].Ring_read_pos;
  int32_t r = pos.load();
  for (;;) {
    if (r == Event_ring_write_index.load()) return false;
    const int32_t p = Event_ring_next(r);
    const int32_t e = Event_ring[p].load();
    // A failed exchange means a writer pushed the reader; r then holds the
    // pushed position and the entry read is not ours.
    if (!pos.compare_exchange(r, p)) continue;
    r = p;
    if ((e >= 1 && e <= Object_count) || Is_time_mark_entry(e)) {
      entry = e;
      return true;
    }
  }
}

bool Event_ring_advance_read_pos(int upper_channel, int32_t from, int32_t to) {
  if (upper_channel < 1 || upper_channel > Ring_reader_records) return false;
  if (to < 1 || to > Event_ring_size) return false;
  Shared<int32_t>& pos = Upper_channel_table[upper_channel].Ring_read_pos;
  int32_t cur = from;
  for (;;) {
    if (pos.compare_exchange(cur, to)) {
      Wake_writers_waiting_for_centres();
      return true;
    }
    // Pushed meanwhile: cur is where the writer left the reader.
    const int32_t w = Event_ring_write_index.load();
    if (Distance(cur, w) <= Distance(to, w)) return false;
  }
}

bool Event_ring_take_time_mark(int upper_channel, Slot_time& time) {
  if (upper_channel < 1 || upper_channel > Ring_reader_records) return false;
  Shared<uint8_t>& mark = Upper_mark_slot[upper_channel];
  uint8_t u = mark.load();
  for (;;) {
    if (u == Time_mark_slot.load()) return false;
    const uint8_t s = Time_mark_next(u);
    const Slot_time t = Time_mark_table[s].load();
    if (mark.compare_exchange(u, s)) {
      time = t;
      return true;
    }
  }
}

bool Event_ring_wake_at(int upper_channel, int32_t entries) {
  if (upper_channel < 1 || upper_channel > Ring_reader_records || entries < 1) return true;
  entries = std::min<int32_t>(entries, Event_ring_size / 2 - 1);
  const int32_t r = Upper_channel_table[upper_channel].Ring_read_pos.load();
  int32_t target = r + entries;
  if (target > Event_ring_size) target -= Event_ring_size;
  const uint32_t bit = 1u << upper_channel;
  wake_at[upper_channel].store(target);
  // Asked first, then checked, as with Ring_wake_wanted: a writer that
  // reaches the target after the check sees the bit.
  wake_at_wanted.fetch_or(bit);
  if (Distance(r, Event_ring_write_index.load_in_order()) < entries) return false;
  wake_at_wanted.fetch_and(~bit);
  return true;
}

void Event_ring_cancel_wake_at(int upper_channel) {
  if (upper_channel < 1 || upper_channel > Ring_reader_records) return;
  wake_at_wanted.fetch_and(~(1u << upper_channel));
}

bool Event_ring_wake_at_asked(int upper_channel) {
  if (upper_channel < 1 || upper_channel > Ring_reader_records) return false;
  return (wake_at_wanted.load() & (1u << upper_channel)) != 0;
}

int32_t Event_ring_backlog(int upper_channel) {
  if (upper_channel < 1 || upper_channel > Ring_reader_records) return 0;
  const int32_t r = Upper_channel_table[upper_channel].Ring_read_pos.load();
  return Distance(r, Event_ring_write_index.load());
}
