// The ring of events toward the IEC upper channels: the one queue through
// which every stored value change travels from the threads that store values
// to the controlled-station threads.
//
// An entry is the 1-based position of an object in Object_table, an hour time
// mark or nothing:
//   0              empty; readers skip it
//   1..Object_count an object event
//   -255..-208     a time mark: slot s of Time_mark_table stored as s - 256
//   -256           a cancelled time mark; readers skip it
//
// Writers (the acquisition threads, the main thread's status objects, the
// one-minute catch-up) are serialised by one short lock, so no entry is lost
// or doubled. An entry is stored before the write index that shows it
// (release), so a reader that loads the write index (acquire) never takes a
// position whose entry is not written yet. Readers take no lock and never make
// a writer wait.
//
// Who reads: an upper channel record 1..20 that is in use, has protocol code
// 1, 121 or 122 and either leads its redundancy group or has none. Members of
// a group read through their leader's record (the group's record), so their
// own read positions stand still and the writers leave them alone.
//
// Reader contract (the controlled-station thread, for its group's record):
// - Ring_read_pos is the position the reader has taken last; it has work while
//   that differs from Event_ring_write_index. After 81920 comes 1.
// - A writer that is about to overrun a reader (its Ring_read_pos equals the
//   new position) pushes it on by one, so the reader loses its oldest unread
//   entry; the loss is counted on the object of that skipped entry
//   (Lost_events, one per reader pushed, and the source marker of its newest slot),
//   so that the catch-up queues the object that lost its event, and shown
//   by Event_ring_overrun and the reader's Ring_overflow. Reader and writer
//   both move Ring_read_pos by compare-exchange, so neither undoes the other's
//   step: use Event_ring_take_next, or Event_ring_advance_read_pos after a
//   walk, never a plain store.
// - Entries 0 and -256 and positions above Object_count are skipped.
// - A time-mark entry becomes a clock message only through
//   Event_ring_take_time_mark, and only after the reader owns the mark's
//   position (taken by Event_ring_take_next, or Event_ring_advance_read_pos
//   returned true for a position at or past it). Readers count marks: the
//   mark's own value does not pick the slot. A writer that pushes a reader
//   past a mark counts that mark for the reader, so the count stays right.
// - The reader clears its own Ring_overflow once it has sent an object taken
//   from the ring.
// - A reader about to sleep with nothing left sets its record's bit in
//   Ring_wake_wanted and then compares Event_ring_write_index (load_in_order)
//   with what it saw before it read: the next writer clears the bits and wakes
//   those readers' threads, so a writer costs no lock and no wake-up while
//   every reader is busy. A reader that gathers after a frame asks instead
//   for the writer that makes its backlog long enough (Event_ring_wake_at).
#pragma once
#include <atomic>
#include <cstdint>

#include "core/Shared.h"
#include "core/Slot_time.h"
#include "platform/Time_record.h"

constexpr int32_t Event_ring_size = 81920;  // positions 1..81920
constexpr int Time_mark_slots = 48;         // Time_mark_table slots 1..48
constexpr int Ring_reader_records = 20;     // upper channel records 1..20
constexpr int32_t Cancelled_time_mark = -256;

constexpr int32_t Time_mark_entry(int slot) { return slot - 256; }
constexpr bool Is_time_mark_entry(int32_t entry) {
  return entry >= Time_mark_entry(1) && entry <= Time_mark_entry(Time_mark_slots);
}
// The position after p; anything outside 1..81919 is followed by 1.
constexpr int32_t Event_ring_next(int32_t p) { return p >= 1 && p < Event_ring_size ? p + 1 : 1; }
// The slot after s; anything outside 1..47 is followed by 1.
constexpr uint8_t Time_mark_next(uint8_t s) {
  return s >= 1 && s < Time_mark_slots ? static_cast<uint8_t>(s + 1) : uint8_t{1};
}

// Positions 1..81920; element 0 is never used.
extern Shared<int32_t> Event_ring[Event_ring_size + 1];
// The position written last, 1..81920.
extern Shared<int32_t> Event_ring_write_index;
// Bit r: the reader of record r sleeps until the next write (contract above).
extern std::atomic<uint32_t> Ring_wake_wanted;
// Set when a write pushed a reader; the catch-up clears it once it had nothing
// left to queue.
extern Shared<uint8_t> Event_ring_overrun;
// The time of each hour mark, slots 1..48 (element 0 unused): milliseconds of
// the minute (the clock's seconds times 1000), minute, hour, day, month, year
// of the century, and a last byte that is always 0. The first seven bytes are
// a CP56Time2a with the invalid, summer-time and day-of-week bits clear.
extern Shared<Slot_time> Time_mark_table[Time_mark_slots + 1];
// The slot written last, 1..48; it is published only after its table entry is
// filled and before its mark enters the ring.
extern Shared<uint8_t> Time_mark_slot;
// Per upper channel record 1..20: the slot it has turned into a clock message
// last. Written by that channel's reader and, at the hour-mark wrap and when a
// push drops a mark, by the writer; both by compare-exchange.
extern Shared<uint8_t> Upper_mark_slot[Ring_reader_records + 1];
// The clock at the previous Store_event; only its hour is compared. Written
// under the writers' lock.
extern Time_record Last_event_time;

// The start state: write index 1, every entry (position 1 too) empty,
// hour-mark slot 1 and an empty Time_mark_table, no overrun. Main thread,
// before any writer runs.
void Reset_event_ring();
void Clear_last_event_time();

// Queues an object event (position in Object_table), preceded by an hour mark
// when the hour of Current_time_record differs from Last_event_time's;
// readers_full is what Next_ring_index reported (1: every IEC reader of the
// object's value ring had to be pushed; a push of this ring that skips an
// entry of the same object then does not add to Lost_events). The object event is written only when one of the object's
// YT_KONTR_1..5 (0..255) is the Kanal of an in-use upper channel of protocol
// 1, 121 or 122. Callers skip the call when readers_full is 1 and
// Newest_event_entry() already holds this position.
void Store_event(int32_t position, uint8_t readers_full);
// Store_event for writers that stamp the slot afterwards (no source marker is
// set on their own object when a push skips its entry) and that report each push themselves: the result has bit r
// set for every upper channel record r that the object event pushed. Report
// after the call: nothing is logged or synchronised while the lock is held.
uint32_t Store_event_reporting_pushes(int32_t position, uint8_t readers_full, bool mark_source);
// The newest entry of the ring (Event_ring at Event_ring_write_index).
int32_t Newest_event_entry();

// Appends one entry: routed 1 for an object event (routing test), 0 for a
// time mark; an overrun is charged to the object of the skipped entry. Store_event is the writers' way
// in; this is for tests and tools.
void Put_event(int32_t value, uint8_t routed);
// Replaces the oldest entry that holds the mark of slot by -256, searching
// from the oldest entry to the newest; nothing when there is none.
void Cancel_time_mark(uint8_t slot);

// Re-queues, once per run, every object whose Lost_events is above 0 and
// counts it down; stops at a reader that is still overrun or that the next
// position would overwrite (its Ring_overflow is then set), and then leaves
// Event_ring_overrun set for the next run. A run that was not stopped leaves
// Event_ring_overrun set only when it re-queued something. Main thread, once
// a minute while Event_ring_overrun is set.
void Event_ring_catch_up();

// Reader side; upper_channel is the group's record 1..20 (any other number
// gives false and changes nothing).
//
// Takes the next entry after the reader's Ring_read_pos that is an object
// (1..Object_count) or a time mark, skipping the others, and makes it the
// reader's position. False when the reader is at the write index.
bool Event_ring_take_next(int upper_channel, int32_t& entry);
// For a reader that walks several entries before it stores its position:
// moves Ring_read_pos from `from` (the position the walk started from) to
// `to`. When a writer pushed the reader meanwhile, the position still becomes
// `to` if `to` lies between the pushed position and the write index. True
// when `to` is now the reader's own position; false when the writer had
// already pushed it past `to` (those entries were counted as lost: a mark
// among them is not to be turned into a clock message).
bool Event_ring_advance_read_pos(int upper_channel, int32_t from, int32_t to);
// The clock message of a time-mark entry the reader owns: when its
// Upper_mark_slot differs from Time_mark_slot, advances it by one (48 is
// followed by 1) and gives that slot's time; otherwise false (the mark is
// skipped).
bool Event_ring_take_time_mark(int upper_channel, Slot_time& time);
// Unread entries of a reader: from its Ring_read_pos to the write index.
int32_t Event_ring_backlog(int upper_channel);
// A reader that gathers changes for its next frame asks to be woken (its
// group's threads, as for Ring_wake_wanted) by the writer whose entry makes
// its backlog `entries` long (at most half the ring); true, and nothing
// asked, when the backlog is that long already. The wake-up is asked for
// once: the first writer to reach it takes it, and
// Event_ring_cancel_wake_at withdraws a request nobody took.
bool Event_ring_wake_at(int upper_channel, int32_t entries);
void Event_ring_cancel_wake_at(int upper_channel);
// True while such a request of the channel waits for its writer.
bool Event_ring_wake_at_asked(int upper_channel);
