// The lower-level channels: one record per row of Kanal (at most 150, in key
// order), each with the 32 controller slots of its devices, and the records
// of the station peripherals.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "core/Controller_table.h"
#include "core/Shared.h"

constexpr int Channel_count = 150;
constexpr int Controller_slots = 32;

struct Channel_record {
  uint8_t Kanal = 0;
  uint8_t Protocol_code = 0;
  int16_t Port = 0;
  uint8_t Baud_index = 0;
  uint8_t Parity = 0;
  uint8_t Group_leader = 0;
  Shared<uint8_t> Data_transfer_on;
  uint8_t Reserve_member = 0;
  uint8_t Duplex_G = 0;
  uint8_t RTS_mode = 0;
  uint8_t Duplex_C = 0;
  uint8_t RTS_manual = 0;
  Shared<uint8_t> In_use;
  uint8_t Dialup_pool = 0;
  uint8_t Controller_count = 0;
  int16_t Viide = 0;
  Shared<uint8_t> TC_request;
  Shared<uint8_t> TC_time_count;
  // The ticket of the command that TC_time_count times (its slot in the low
  // byte), 0 when none runs; see core/Command_hand_over.h.
  Shared<uint32_t> TC_hand;
  uint8_t Balanced_mode = 0;
  uint8_t Param_set_104 = 0;
  Shared<int32_t> Link_countdown;
  Shared<uint8_t> Conf_request;
  Shared<int16_t> Conf_timeout;
  // A parameter transfer's confirmations: 253 while answers come in, 255 when
  // the last ASDU of them is handled; Conf_answered is raised by each.
  Shared<uint8_t> Conf_state;
  Shared<uint8_t> Conf_answered;
  Shared<int16_t> Conf_write_contr;
  Shared<int16_t> Conf_read_contr;
  uint8_t Ralvo_aadr = 0;
  uint8_t Oleku_TS = 0;
  int32_t Oleku_BI_IEC_S = 0;
  Shared<uint8_t> Alive_check;
  std::string KOMMENTAAR;
  std::string TELEFONI_NR;
  uint8_t Phone_star = 0;
  uint8_t Phone_hash = 0;
  Shared<uint8_t> Dial_attempts;
  Shared<uint8_t> Call_request;
  int32_t KANALI_MAX_AEG = 0;
  Shared<int32_t> Connection_time_left;
  int32_t KANALI_K_INTERV = 0;
  Shared<int32_t> Next_connection;
  uint8_t LOOMISE_TJ = 0;
  uint8_t OLEMASOLU_TS = 0;
  int32_t LOOMISE_BO_IEC_S = 0;
  int32_t OLEMASOLU_BI_IEC_S = 0;
  Shared<int16_t> Time_broadcast_request;
  int32_t ERR_DELAY = 0;
  int32_t REMOVED_PERIOD = 0;
  Shared<uint8_t> Channel_failure_reported;
  Controller_record Slot[Controller_slots + 1];  // slots 1..32; 0 unused
  Shared<int16_t> Reconnect_count_104;
};

// Records 1..150; record 0 is never used.
extern Channel_record Channel_table[Channel_count + 1];

// TC_request wakes the channel's taker: it clears it from 1 to 0 in one step
// when it looks through the slots. Who holds a command is decided by the
// slot's own compare-exchange (core/Command_hand_over.h), not by this flag.
bool Claim_command_request(Channel_record& ch);

// A station peripheral: 1 the mimic board, 2 the numeric display board.
// Module states of a board.
enum : uint8_t {
  Board_module_answering = 0,
  Board_module_failed = 1,
  Board_module_failing = 2,
  Board_module_unknown = 255,
};
struct Board_module {
  // 1 once an object of the module is known (the loader, the board's walk).
  Shared<uint8_t> Board_module_used;
  // Failed exchanges; 65535 wraps to 0.
  Shared<uint16_t> Board_module_errors;
  Shared<uint8_t> Board_module_state;
};
struct Board_record {
  int16_t Port = 0;
  uint8_t Baud_index = 0;
  uint8_t Parity = 0;
  uint8_t RTS_mode = 0;
  Shared<uint8_t> In_use;
  int16_t Viide = 0;
  // The board channel: its status bit and status object show that a module
  // of the board failed.
  uint8_t Channel = 0;
  Board_module Module[Controller_slots + 1];  // modules 1..32
  Shared<uint8_t> Supervision;  // set each minute, cleared by the board thread
};
struct Dial_out_record {
  int16_t Port = 0;
  uint8_t Baud_index = 0;
  uint8_t Parity = 0;
  uint8_t RTS_mode = 0;
  Shared<uint8_t> In_use;
  int16_t Viide = 0;
  Shared<uint8_t> Supervision;
  // 1 from the moment the thread sees a queued number until its call ends.
  Shared<uint8_t> Dial_out_dialling;
};
extern Board_record Board_table[3];        // 1 mimic board, 2 numeric board
extern Dial_out_record Dial_out_table[2];  // record 1

// The number queued for the dial-out thread. The command sources of every
// link put it in and the dial-out thread takes it out, each on its own
// thread, so the text is handed over whole under a lock.
class Dial_out_slot {
 public:
  void Put(const std::string& number);
  // The queued number, and the slot empty again; "" when none waits.
  std::string Take();
  std::string Peek() const;

 private:
  mutable std::mutex m_;
  std::string number_;
};
extern Dial_out_slot Dial_out_number[2];  // slot 1

// A connect command for a dialled channel: two dial attempts, made by the
// channel's own thread, or with the separate dial-out line on and a number
// that began with "*", queued for the dial-out thread instead.
void Request_connection(Channel_record& ch);

// Polls answered "no data" after which the IEC master counts a controller as
// silent: 6, or 3 once a GPRS channel was loaded.
extern uint8_t Failed_poll_limit;
// Seconds since the last IEC-104 activity of each channel.
extern Shared<int16_t> Timer_104_idle[Channel_count + 1];

// Kanal rows that the last load put into records (refused rows not counted).
extern int32_t Channel_rows_loaded;

void Load_channels();
// Channels with a telephone number start with a dial request.
void Request_initial_dial_calls();
// Protocol code of a Protokoll keyword (lower-cased and trimmed); 0 for none.
uint8_t Protocol_code_of(const std::string& keyword);
