/*
 * Turns a device's failure and return into one change of its objects' validity and one log line
 * each way. The Mark_ functions act only when the given bit of Fail_flags has to change, and
 * Answering_log only when its said_ entry has to, so repeated calls do nothing more. Neither half
 * calls the other; a thread that wants both must call both.
 */
#include "core/Device_marks.h"

#include <algorithm>
#include <iterator>

#include "core/Logs.h"
#include "core/Object_updates.h"

namespace {
Controller_record* Controller_of(int channel, int slot) {
  if (channel < 1 || channel > Channel_count || slot < 1 || slot > Controller_slots) return nullptr;
  return &Channel_table[channel].Slot[slot];
}
}  // namespace

void Mark_controller_lost(int channel, int slot, uint8_t dialled_code, uint8_t bit) {
  Controller_record* c = Controller_of(channel, slot);
  if (!c || (c->Fail_flags & bit)) return;
  Mark_objects_validity({'E', channel, c->Kontr, dialled_code});
  c->Fail_flags = static_cast<uint8_t>(c->Fail_flags | bit);
}

void Mark_controller_back(int channel, int slot, uint8_t dialled_code, uint8_t bit) {
  Controller_record* c = Controller_of(channel, slot);
  if (!c || !(c->Fail_flags & bit)) return;
  Mark_objects_validity({'O', channel, c->Kontr, dialled_code});
  c->Fail_flags = static_cast<uint8_t>(c->Fail_flags & ~bit);
}

void Answering_log::Log(const char* text, int slot) const {
  const Controller_record* c = Controller_of(channel_, slot);
  // With no such controller the line is still written, with 0 for the Kontr.
  Write_cs_log(text, channel_, c ? c->Kontr : 0);
}

void Answering_log::Silent(int slot) {
  if (!Valid(slot) || said_[slot]) return;
  said_[slot] = true;
  Log("Controller does not answer, channel & controller :", slot);
}

void Answering_log::Answers(int slot) {
  if (!Valid(slot) || !said_[slot]) return;
  said_[slot] = false;
  Log("Controller answers again, channel & controller :", slot);
}

void Answering_log::Forget() { std::fill(std::begin(said_), std::end(said_), false); }
