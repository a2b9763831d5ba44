// The numeric board dialog: the board on or off, and its brightness, each
// handed to the board thread as a request. Main thread only.
#pragma once
#include <string>

#include "screens/Screen.h"

class TNum_Brd_Form : public Screen_model {
 public:
  TNum_Brd_Form();
  void Button1Click();
  void Button2Click();
  // The brightness field changed: 1..99 is requested at once; anything
  // else (empty, 0, no number) requests nothing.
  void MaskEdit1Change();
  bool Handle(const std::string& handler) override;
};
