// The About box: the program's name, protocols, version and the global id
// format in use. Main thread only.
#pragma once
#include <string>

#include "screens/Screen.h"

class TForm10_about : public Screen_model {
 public:
  TForm10_about();
  void FormShow();
  void Show() override;
  bool Handle(const std::string&) override { return false; }
};
