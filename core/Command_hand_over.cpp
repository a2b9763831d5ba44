#include "core/Command_hand_over.h"

#include <atomic>

#include "core/Threads.h"

namespace {

// Tickets name one take: the low byte is the slot, the rest counts takes so
// that a hand from an earlier take of the same slot never matches.
std::atomic<uint32_t> Take_count{0};

uint32_t Next_ticket(int slot) {
  uint32_t n = Take_count.fetch_add(1, std::memory_order_relaxed) + 1;
  if ((n & 0x00FFFFFF) == 0) n = Take_count.fetch_add(1, std::memory_order_relaxed) + 1;
  return ((n & 0x00FFFFFF) << 8) | static_cast<uint32_t>(slot);
}

bool Valid_slot(int slot) { return slot >= 1 && slot <= Controller_slots; }

// The slot to the source that fills it: from free, or from a result that its
// source has read already or will not read (a source reads its own result
// before it places again).
bool Hold_for_placing(Controller_record& c) {
  uint16_t op = c.TC_operation_type;
  for (;;) {
    if (op != TC_none && Stage_of(op) != Command_stage::finished) return false;
    if (c.TC_operation_type.compare_exchange(op, TC_placing)) return true;
  }
}

void Clear_fields(Controller_record& c) {
  c.TC_object = 0;
  c.TC_position = 0;
  c.TC_output_kind = 0;
}

}  // namespace

bool Place_command(Channel_record& ch, int slot, const Command_order& order) {
  if (!Valid_slot(slot) || order.kind == TC_none || Stage_of(order.kind) != Command_stage::waiting ||
      order.kind == TC_placing)
    return false;
  Controller_record& c = ch.Slot[slot];
  if (!Hold_for_placing(c)) return false;
  c.TC_object = order.object;
  c.TC_position = order.position;
  c.TC_value = order.value;
  c.TC_output_kind = order.output_kind;
  c.TC_object_id = order.object_id;
  c.TC_object_name = order.object_name;
  // The kind last: a taker that sees it sees the fields.
  c.TC_operation_type = order.kind;
  ch.TC_request = 1;
  // A taker asleep on an idle line takes it now, not at its next pass.
  Wake_channel_thread(ch);
  return true;
}

bool Place_result(Channel_record& ch, int slot, uint16_t result) {
  if (!Valid_slot(slot) || Stage_of(result) != Command_stage::finished) return false;
  Controller_record& c = ch.Slot[slot];
  if (!Hold_for_placing(c)) return false;
  Clear_fields(c);
  c.TC_operation_type = result;
  return true;
}

bool Take_command(Channel_record& ch, const Command_taker& taker, uint8_t timeout_s, Command_in_hand& hand) {
  if (Command_held(ch, hand) || ch.TC_time_count != 0) return false;
  // The request only wakes the taker; the slots say what waits.
  Claim_command_request(ch);
  for (int k = 1; k <= Controller_slots; ++k) {
    Controller_record& c = ch.Slot[k];
    uint16_t kind = c.TC_operation_type;
    if (Stage_of(kind) != Command_stage::waiting || kind == TC_placing) continue;
    const Take_verdict v = taker.Judge(k, kind);
    if (v == Take_verdict::stop) break;
    if (v == Take_verdict::skip) continue;
    if (v == Take_verdict::fail) {
      // Nobody will carry it: its source hears so now, unless it took the
      // command back meanwhile.
      if (c.TC_operation_type.compare_exchange(kind, TC_placing)) {
        Clear_fields(c);
        c.TC_operation_type = TC_failed;
      }
      continue;
    }
    if (!c.TC_operation_type.compare_exchange(kind, TC_in_progress)) continue;  // withdrawn meanwhile
    hand.ticket = Next_ticket(k);
    hand.slot = static_cast<uint8_t>(k);
    hand.kind = kind;
    hand.object = c.TC_object;
    hand.position = c.TC_position;
    hand.value = c.TC_value;
    hand.output_kind = c.TC_output_kind;
    hand.object_id = c.TC_object_id;
    hand.object_name = c.TC_object_name;
    // The hand before the count: a time-out always finds whose command ran out.
    ch.TC_hand = hand.ticket;
    ch.TC_time_count = timeout_s;
    return true;
  }
  return false;
}

bool Command_held(const Channel_record& ch, Command_in_hand& hand) {
  if (hand.ticket == 0) return false;
  if (ch.TC_hand.load() == hand.ticket) return true;
  hand = Command_in_hand{};
  return false;
}

bool Finish_command(Channel_record& ch, Command_in_hand& hand, uint16_t result, bool free_time) {
  uint32_t ticket = hand.ticket;
  const int k = hand.slot;
  hand = Command_in_hand{};
  if (ticket == 0 || !Valid_slot(k)) return false;
  // Whoever clears the hand owns the slot: this thread or the time-out.
  if (!ch.TC_hand.compare_exchange(ticket, 0)) return false;
  Controller_record& c = ch.Slot[k];
  Clear_fields(c);
  if (free_time) ch.TC_time_count = 0;
  uint16_t running = TC_in_progress;
  return c.TC_operation_type.compare_exchange(running, result);
}

uint16_t Withdraw_command(Channel_record& ch, int slot) {
  if (!Valid_slot(slot)) return TC_none;
  Controller_record& c = ch.Slot[slot];
  uint16_t op = c.TC_operation_type;
  for (;;) {
    if (op == TC_none || op == TC_in_progress || op == TC_placing) return op;
    if (c.TC_operation_type.compare_exchange(op, TC_placing)) break;
  }
  Clear_fields(c);
  c.TC_operation_type = TC_none;
  if (Stage_of(op) == Command_stage::waiting) {
    // The request only wakes a taker: with nothing left waiting it goes.
    bool waiting = false;
    for (int k = 1; k <= Controller_slots && !waiting; ++k)
      waiting = Stage_of(ch.Slot[k].TC_operation_type) == Command_stage::waiting;
    if (!waiting) Claim_command_request(ch);
  }
  return op;
}

void Time_out_command(Channel_record& ch) {
  const uint32_t ticket = ch.TC_hand.exchange(0);
  const int k = static_cast<int>(ticket & 0xFF);
  if (ticket == 0 || !Valid_slot(k)) return;
  Controller_record& c = ch.Slot[k];
  Clear_fields(c);
  uint16_t running = TC_in_progress;
  c.TC_operation_type.compare_exchange(running, TC_none);
}
