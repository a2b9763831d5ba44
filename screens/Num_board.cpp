#include "screens/Num_board.h"

#include <charconv>

#include "core/Hand_over.h"
#include "core/Settings_file.h"
#include "screens/Dialogs.h"
#include "screens/Table_editor.h"

namespace {
// What the board takes; its dialog speaks English.
constexpr Value_range Brightness_range{1, 99, 0};

// The field's digits, its mask's blanks dropped.
std::string Typed(const std::string& text) {
  std::string t;
  for (char c : text)
    if (c != '_' && c != ' ') t += c;
  return t;
}
}  // namespace

TNum_Brd_Form::TNum_Brd_Form() : Screen_model("TNum_Brd_Form", "Numeric Board") {
  Comp("Button1").text = "ON";
  Comp("Button2").text = "OFF";
  Comp("Label1").text = "Brightness (1 - 99) :";
  Comp("MaskEdit1").text = "";
  layout_.edits = {{"MaskEdit1", "Label1", 2, "00;_", "MaskEdit1", "MaskEdit1Exit"}};
  layout_.buttons = {"Button1", "Button2"};
}

void TNum_Brd_Form::Button1Click() { Numeric_on_request = 1; }
void TNum_Brd_Form::Button2Click() { Numeric_off_request = 1; }

void TNum_Brd_Form::Refuse_brightness() {
  Comp("MaskEdit1").text = "";
  Changed_something();
  Dialogs().Message(Range_refusal("Brightness", Brightness_range, English_editor_texts));
}

void TNum_Brd_Form::MaskEdit1Change() {
  const std::string t = Typed(Comp("MaskEdit1").text);
  int v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // One 0 may still become 05; two places of 0, or anything but digits,
  // cannot.
  if (t.empty() || t == "0") return;
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || t[0] == '-' || v < 1 || v > 99)
    return Refuse_brightness();
  Conf.num_brd_brightness = static_cast<int16_t>(v);
  // The value before its request: the board thread reads it on the flag.
  Numeric_brightness = static_cast<int16_t>(v);
  Numeric_brightness_request = 1;
}

void TNum_Brd_Form::MaskEdit1Exit() {
  // Left holding a 0 that no second digit followed.
  if (Typed(Comp("MaskEdit1").text) == "0") Refuse_brightness();
}

bool TNum_Brd_Form::Handle(const std::string& h) {
  if (h == "MaskEdit1Exit")
    MaskEdit1Exit();
  else if (h == "Button1")
    Button1Click();
  else if (h == "Button2")
    Button2Click();
  else if (h == "MaskEdit1")
    MaskEdit1Change();
  else
    return false;
  return true;
}
