// The live object view: one row per object of the object table, in load
// order (Seq_no), with the newest value, IEC type, quality, time and change
// count of each object drawn once a second while the view is shown. From a
// row the operator opens the control window. Main thread only.
#pragma once
#include <cstdint>
#include <string>

#include "core/Object_table.h"
#include "platform/Main_loop.h"
#include "screens/Screen.h"

// Column 8: a TIME object's seconds since 1970 as date and time, any other
// value in general format with 8 significant digits.
std::string Object_value_text(uint8_t type, double value);
// Column 10: "d.m.yy   h:m:s.ms", in "?" when taken after an overrun, with a
// trailing "!" when stamped by the own clock.
// "" for a slot that never had a time.
std::string Slot_time_text(const Slot_time& t);
bool Slot_time_set(const Slot_time& t);
// Column 3: AT_OBJ, or for BO_TIQO and for MOD->IEC indications AT_OBJ, "-"
// and the second address.
std::string Object_address_text(const Object_record& o);

class TForm3_IEC_objects : public Screen_model {
 public:
  TForm3_IEC_objects();
  Timer_component Timer1{"Timer1", 1000};

  void Rebuild_object_grid();
  void Init_object_grid();
  void Update_object_grid();
  bool Check_row_type(const Object_record& o);
  void Control_op_at_row(size_t row);
  void Control_op() { Control_op_at_row(current_row_); }
  void Timer1Timer();
  void FormActivate();
  void Button2Click();

  bool Handle(const std::string& handler) override;
  void Cell_selected(const std::string& grid, size_t row) override;
  void Activated() override { FormActivate(); }
  void Closed() override;

 private:
  void Rebuild_check();
  void Hide_control_window();
  size_t current_row_ = 1;
};
