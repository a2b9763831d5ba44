// The restart count-down: shown on top while an orderly restart or
// power-off counts down (the shutdown fills its labels); its button lets the
// operator end only the program instead. Main thread only.
#pragma once
#include <string>

#include "screens/Screen.h"

class TRestart_Warning_Form : public Screen_model {
 public:
  TRestart_Warning_Form();
  void Button1Click();
  bool Handle(const std::string& handler) override;
};
