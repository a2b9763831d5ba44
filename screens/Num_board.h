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
  // The brightness field changed: 1..99 is requested at once. An empty
  // field or a first 0 requests nothing; 00 or a text that is no number is
  // refused, naming the range, and the field emptied.
  void MaskEdit1Change();
  // The field left holding a lone 0: refused as 00 is.
  void MaskEdit1Exit();
  bool Handle(const std::string& handler) override;

 private:
  void Refuse_brightness();
};
