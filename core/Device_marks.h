// What a device lost and found does, the same on every line kind: the
// acquisition thread that declares one of its devices failed, or sees it
// answer again, hands it here.
//
// Its objects: when the device is declared failed, every object of it goes
// to every exit (the IEC centres' event ring, spontaneously; the server
// link; the boards) not topical, cause 1, at once and once per failure;
// when it answers again they go back with the quality they had, and the
// fresh values the thread stores from then on go as they come. Whether the
// objects stand marked is a bit of the controller's Fail_flags, bit 0
// unless the thread keeps that bit for something else.
//
// The operator: "Controller does not answer, channel & controller :" once
// when a device stops answering, "Controller answers again, channel &
// controller :" once when it answers again (cs_log.txt, channel and the
// controller's Kontr).
//
// Threads: the channel's own thread, the one writer of its objects.
#pragma once
#include <cstdint>

#include "core/Channel_table.h"

constexpr uint8_t Fail_flag_objects_marked = 0x01;

// Slot (1..) of channel declared failed: its objects marked not topical,
// unless they stand marked already. dialled_code: the channel's protocol
// code whose dialled channels may be kept without marks
// (gsm_without_not_topicals).
void Mark_controller_lost(int channel, int slot, uint8_t dialled_code, uint8_t bit = Fail_flag_objects_marked);
// Slot of channel answers again: its objects valid again, when they stand
// marked.
void Mark_controller_back(int channel, int slot, uint8_t dialled_code, uint8_t bit = Fail_flag_objects_marked);

// The cs_log lines of a channel's devices that stop and start answering,
// each said once.
class Answering_log {
 public:
  explicit Answering_log(int channel) : channel_(channel) {}
  // The channel the lines name (a redundant pair switches between two).
  void Set_channel(int channel) { channel_ = channel; }
  // Slot stopped answering: said once until it answers again.
  void Silent(int slot);
  // Slot answered: said once, when it was said to be silent.
  void Answers(int slot);
  bool Silent_said(int slot) const { return Valid(slot) && said_[slot]; }
  // A new connection: nothing said.
  void Forget();

 private:
  static bool Valid(int slot) { return slot >= 1 && slot <= Controller_slots; }
  void Log(const char* text, int slot) const;
  int channel_;
  bool said_[Controller_slots + 1] = {};
};
