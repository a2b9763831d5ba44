// Whether a controller answers, said once each way in cs_log, for a line
// that reads its answers on its own (a serial FT1.2 line behind a modem)
// the way the answer line (core/Answer_line.h) says it of the lines it
// reads:
//   "Controller does not answer, channel & controller :" once, at the
//    second silent exchange in a row;
//   "Controller answers again, channel & controller :" once, at its next
//    answer.
// A frame that is no answer (a bad check sum) ends a run of silences
// without saying anything.
//
// Threads: the channel's thread alone.
#pragma once
#include "core/Answer_line.h"
#include "core/Channel_table.h"
#include "core/Device_marks.h"

class Controller_silence {
 public:
  // The answer line's own count, so that both say it alike.
  static constexpr int Silent_runs_to_log = Answer_line::Silent_runs_to_log;
  explicit Controller_silence(int channel) : log_(channel) {}
  void Set_channel(int channel) { log_.Set_channel(channel); }
  void Silent(int slot);
  void Answered(int slot);
  void Spoke(int slot);
  bool Not_answering(int slot) const { return log_.Silent_said(slot); }
  // Silent exchanges in a row, the last one included.
  int Silent_run(int slot) const { return Valid(slot) ? run_[slot] : 0; }

 private:
  static bool Valid(int slot) { return slot >= 1 && slot <= Controller_slots; }
  Answering_log log_;
  int run_[Controller_slots + 1] = {};
};
