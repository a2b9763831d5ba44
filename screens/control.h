// The control window: the operator's command entry for one object. It acts
// at once on the shared tables (internal objects, operator-set indications,
// dial requests, board lamps) or writes the command into the command slot of
// the object's controller and raises the channel's TC_request last, for the
// channel's acquisition thread to carry out. Main thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/Channel_table.h"
#include "core/Object_table.h"
#include "screens/Screen.h"

// The object the control window works on; set by its Find_object_by_ID.
extern Object_record* Current_object;

// Runs fn once on the main thread after ms milliseconds. The window's wait
// for a leftover command kind goes through it, so that the main thread's
// timers run on meanwhile; tests put a fake that they fire by hand.
using Control_single_shot = std::function<void(int ms, std::function<void()> fn)>;
void Set_control_single_shot(Control_single_shot fn);  // empty: a Qt timer

class TForm16_juhtimine : public Screen_model {
 public:
  TForm16_juhtimine();
  // The first loaded object with this id whose type the window commands.
  bool Find_object_by_ID(int32_t id);
  // 'S' ON, any other letter OFF.
  void control_outp(char letter);
  bool Board_outp(char letter);
  void Set_board_LED_bit(uint8_t flag);
  void FormActivate();

  bool Handle(const std::string& handler) override;
  void Activated() override { FormActivate(); }
  // A command waits out a leftover command kind of its slot.
  bool Command_waiting() const { return waiting_; }

 private:
  int32_t Id() const;
  bool Internal_command(Object_record& obj, bool on);
  void Set_in_place(Object_record& obj, bool on);
  void Slot_command(int32_t id, bool on, const std::string& value_text, bool after_wait);
  void Write_slot_command(Channel_record& ch, int slot, Object_record& obj, bool on,
                          const std::string& value_text);
  bool waiting_ = false;
};
