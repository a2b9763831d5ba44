// The one hand-over of a command between its source (a centre's station,
// the server link, the control window, the Ralvo slave, reserve forwarding)
// and the thread that carries it out (the IEC master, a field thread, the
// Ralvo slave's relayed slots), through a controller slot of the channel.
//
// A slot's TC_operation_type is the whole protocol; every other field of the
// slot is written only by the side that holds the slot at that moment:
//   0 free -> Place_command: the source holds it (TC_placing) and fills the
//   fields, then publishes the kind and raises TC_request;
//   kind -> Take_command: one compare-exchange to 4 hands it to the taker,
//   which copies what it needs into its Command_in_hand;
//   4 -> Finish_command: the taker (only while its hand is still the
//   channel's TC_hand) clears the fields and writes 3, 5 or 6 by one
//   compare-exchange from 4;
//   3/5/6 -> Withdraw_command: the source reads its result and frees the slot;
//   kind -> Withdraw_command: a source that gives up takes back a command
//   nobody took;
//   4 -> Time_out_command: when TC_time_count runs out, the tick takes the
//   hand back and frees that one slot; the taker's late result is dropped.
// TC_request is only a wake-up: a taker looks through the slots at every take
// while any holds a kind it executes.
#pragma once
#include <cstdint>
#include <string>

#include "core/Channel_table.h"
#include "core/Command_codes.h"

// A slot its source is filling: no taker reads it.
constexpr uint16_t TC_placing = 0xFFFF;

// How a source reads its slot.
enum class Command_stage : uint8_t {
  free,      // 0: freed by the time-out, withdrawn, or never placed
  waiting,   // a kind nobody has taken yet (or a source still filling it)
  running,   // 4
  finished,  // 3, 5 or 6: the result to answer
};
constexpr Command_stage Stage_of(uint16_t op) {
  if (op == TC_none) return Command_stage::free;
  if (op == TC_in_progress) return Command_stage::running;
  if (op == TC_executed || op == TC_refused || op == TC_failed) return Command_stage::finished;
  return Command_stage::waiting;
}

// What a source places into a slot.
struct Command_order {
  uint16_t kind = 0;
  int32_t object = 0;
  int16_t position = 0;
  float value = 0;
  int32_t output_kind = 0;
  int32_t object_id = 0;
  std::string object_name;
};

// The command a taker holds: the slot's fields as they were when it took it.
// ticket 0: nothing in hand.
struct Command_in_hand : Command_order {
  uint32_t ticket = 0;
  uint8_t slot = 0;
};

// A taker's judgement of a waiting kind.
enum class Take_verdict : uint8_t { take, skip, fail, stop };
class Command_taker {
 public:
  virtual Take_verdict Judge(int slot, uint16_t kind) const = 0;

 protected:
  ~Command_taker() = default;
};

// Source: fills a free slot (or one whose result nobody collects any more)
// and raises TC_request. False, the slot untouched, while another command
// waits or runs in it.
bool Place_command(Channel_record& ch, int slot, const Command_order& order);

// Source: a result it writes itself, for a command carried out without a
// taker (internal objects). False while another command waits or runs.
bool Place_result(Channel_record& ch, int slot, uint16_t result);

// Taker: while nothing of the channel runs (TC_time_count 0), takes the first
// slot that the taker judges `take`, marks it 4 and starts TC_time_count.
// `fail` answers a waiting command 6; `stop` ends the search. True with a
// command in `hand`.
bool Take_command(Channel_record& ch, const Command_taker& taker, uint8_t timeout_s, Command_in_hand& hand);

// Taker: true while the hand is the channel's running command; a hand the
// time-out took back is emptied.
bool Command_held(const Channel_record& ch, Command_in_hand& hand);

// Taker: writes the result over the 4 and frees the slot's fields; false
// (nothing written) when the time-out took the command back. free_time
// clears TC_time_count so the next command can be taken at once. The hand is
// empty afterwards either way.
bool Finish_command(Channel_record& ch, Command_in_hand& hand, uint16_t result, bool free_time);

// Source: what it finds in its slot. A result is taken and the slot freed; a
// kind nobody took is taken back (the slot freed, the kind returned); a
// running command and a free slot are left as they are.
uint16_t Withdraw_command(Channel_record& ch, int slot);

// Tick: TC_time_count has reached 0. Takes the running command back from its
// taker and frees its slot (no answer goes to the source); the other slots
// keep their commands.
void Time_out_command(Channel_record& ch);
