// Whether a controller answers, said once each way.
#include "core/Controller_silence.h"

#include "core/Logs.h"

void Controller_silence::Log(const char* text, int slot) const {
  const int kontr = channel_ >= 1 && channel_ <= Channel_count ? Channel_table[channel_].Slot[slot].Kontr : 0;
  Write_cs_log(text, channel_, kontr);
}

void Controller_silence::Silent(int slot) {
  if (!Valid(slot)) return;
  if (++run_[slot] < Silent_runs_to_log || said_[slot]) return;
  said_[slot] = true;
  Log("Controller does not answer, channel & controller :", slot);
}

void Controller_silence::Answered(int slot) {
  if (!Valid(slot)) return;
  run_[slot] = 0;
  if (!said_[slot]) return;
  said_[slot] = false;
  Log("Controller answers again, channel & controller :", slot);
}

void Controller_silence::Spoke(int slot) {
  if (Valid(slot)) run_[slot] = 0;
}
