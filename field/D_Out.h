// The dial-out modem thread Comm_D_Out on the field frame: with the
// separate dial-out line on, the command sources queue a dialled channel's
// number in Dial_out_number slot 1 and this thread rings it on its own
// Hayes modem (the line of Dial_out_table record 1): the modem line raised,
// "ATD", the whole number, CR LF, the modem's first answer after the echo
// of the command awaited (75 s at the most), the connection marked present on the channels with that
// number, the line dropped. While idle it hangs up a line that shows carrier.
//
// A number holding anything but dial characters is refused (logged, the
// slot emptied): a CR or ";" would carry modem commands of its own. A call
// the modem says never went out ("NO DIALTONE", "ERROR", "BUSY", or their
// codes 6, 4, 7) is logged and marks nothing; any other answer (the remote
// rang: "CONNECT", "NO CARRIER", "NO ANSWER") or 75 s of silence marks it.
// A line that sends more than an answer can be without a line end fails the
// call at once (logged, nothing marked): it is no modem answering.
// A port that does not open is logged once and tried again at every idle
// pass, so that a queued call is made once the modem is back.
//
// Threads: one thread; the slot's text is handed over whole under its lock.
#pragma once
#include <cstdint>
#include <string>

#include "field/Field_thread.h"

enum Dial_out_state : int32_t {
  Dial_out_idle = 0,
  Dial_out_dial = 102,
};

// What the modem's answer to a dial says.
enum class Dial_answer : uint8_t {
  none,       // silence
  not_out,    // the call never went out: no dial tone, an error, busy
  went_out,   // anything else: the remote was rung
};
// The answer text the modem gave (CR LF and all, verbose or numeric codes).
Dial_answer Classify_dial_answer(const std::string& text);
// The answer's first line, upper case, without line ends and blanks round it.
std::string Dial_answer_line(const std::string& text);
// Digits, "+", "*", "#", ",", "W", "P", "T" (either case), at least one.
bool Is_dial_number(const std::string& number);

class Comm_D_Out : public Field_thread {
 public:
  static constexpr int Answer_rounds = 750;
  static constexpr int Answer_round_ms = 100;
  static constexpr int Idle_pause_ms = 500;
  // Bytes read and dropped at once at the most: a chattering modem never
  // holds the thread.
  static constexpr int Drain_max = 256;
  // The answer to a dial past the echo of the command, at the most: a
  // result code is a short line, so a line that sends more without a line
  // end is no modem answering.
  static constexpr int Answer_max = 256;

  Comm_D_Out(uint8_t record, Thread_mark mark);
  void Step() override;
  bool Executes_kind(uint16_t) const override { return false; }
  bool Counts_as_alive() const override { return Port_open(); }
  int RTS_lead_ms() const override { return Line_settings().Viide() > 0 ? Line_settings().Viide() : 0; }
  int RTS_hold_ms(int) const override { return 0; }

  Dial_out_record& Record() const { return Dial_out_table[1]; }
  bool Carrier();
  bool Raise_line();
  void Drop_line();
  // Reads and drops what the modem says, up to `most` bytes; the text read.
  std::string Drain(int most = Drain_max);
  // Waits for the modem's answer to `command` past the echo of it: the
  // answer's text, or what came when the wait ran out. More than
  // Answer_max bytes without a line end end the wait at once: the first
  // Answer_max of them, too_long set.
  struct Answer {
    std::string text;
    bool too_long = false;
  };
  Answer Await_answer(const std::string& command);
  // Marks the connection present on the channels the call rang: those in
  // use with this number (the IEC master clears it when the channel's own
  // call is hung up).
  void Mark_present(const std::string& number);

 private:
  void Idle();
  void Dial();
  bool boca_ = false;  // the carrier is CTS and the line RTS
};

void Register_D_Out_class();
