#include "screens/Num_board.h"

#include <charconv>

#include "core/Hand_over.h"
#include "core/Settings_file.h"

TNum_Brd_Form::TNum_Brd_Form() : Screen_model("TNum_Brd_Form", "Numeric Board") {
  Comp("Button1").text = "ON";
  Comp("Button2").text = "OFF";
  Comp("Label1").text = "Brightness (1 - 99) :";
  Comp("MaskEdit1").text = "";
  layout_.edits = {{"MaskEdit1", "Label1", 2, "00;_", "MaskEdit1"}};
  layout_.buttons = {"Button1", "Button2"};
}

void TNum_Brd_Form::Button1Click() { Numeric_on_request = 1; }
void TNum_Brd_Form::Button2Click() { Numeric_off_request = 1; }

void TNum_Brd_Form::MaskEdit1Change() {
  std::string t;
  for (char c : Comp("MaskEdit1").text)
    if (c != '_' && c != ' ') t += c;
  int v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || v < 1 || v > 99) return;
  Conf.num_brd_brightness = static_cast<int16_t>(v);
  // The value before its request: the board thread reads it on the flag.
  Numeric_brightness = static_cast<int16_t>(v);
  Numeric_brightness_request = 1;
}

bool TNum_Brd_Form::Handle(const std::string& h) {
  if (h == "Button1")
    Button1Click();
  else if (h == "Button2")
    Button2Click();
  else if (h == "MaskEdit1")
    MaskEdit1Change();
  else
    return false;
  return true;
}
