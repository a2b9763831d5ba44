// Whether a controller answers, said once each way.
#include "core/Controller_silence.h"

void Controller_silence::Silent(int slot) {
  if (!Valid(slot)) return;
  if (++run_[slot] >= Silent_runs_to_log) log_.Silent(slot);
}

void Controller_silence::Answered(int slot) {
  if (!Valid(slot)) return;
  run_[slot] = 0;
  log_.Answers(slot);
}

void Controller_silence::Spoke(int slot) {
  if (Valid(slot)) run_[slot] = 0;
}
