#include "screens/reset_c.h"

#include "core/Channel_table.h"
#include "core/Protocol_codes.h"
#include "core/Tool_hand_over.h"
#include "core/UI_terms.h"

namespace {
constexpr int Term_missing_data = 184;
constexpr int Term_bad_code = 185;
constexpr int Term_not_iec = 186;
constexpr int Term_no_controller = 187;

// The codes the master sends: 1 to 5 and 100 to 255. Reset_code holds one
// byte, so a code above 255 is refused here rather than cut into another
// code (356 would become 100).
bool Sendable_code(int32_t code) { return (code >= 1 && code <= 5) || (code >= 100 && code <= 255); }
}  // namespace

TForm9_reset_controller::TForm9_reset_controller() : Screen_model("TForm9_reset_controller", "IEC kontr. Reset") {
  Comp("Label1").text = "Saada Reseti käsk kontrollerile nr.:";
  Comp("Label2").text = "Reseti kood:";
  Comp("Button1").text = "Saada korraldus";
  Comp("Label3").visible = false;
  Set_colour("Label3", "red");
  layout_.edits = {{"MaskEdit1", "Label1", 3, "999;_"}, {"MaskEdit2", "Label2", 3, "999;_"}};
  layout_.buttons = {"Button1"};
  layout_.notes = {"Label3"};
}

Reset_outcome TForm9_reset_controller::Button1Click() {
  Ui_component& message = Comp("Label3");
  message.visible = false;
  Changed_something();
  auto refuse = [&](Reset_outcome o, int term) {
    message.text = UI_text(term);
    message.visible = true;
    Changed_something();
    return o;
  };
  const std::optional<int32_t> number = Typed_controller_number(Comp("MaskEdit1").text);
  if (!number) return refuse(Reset_outcome::Missing_data, Term_missing_data);
  const std::optional<int32_t> code = Typed_controller_number(Comp("MaskEdit2").text);
  if (!code) return refuse(Reset_outcome::Missing_data, Term_missing_data);
  if (!Sendable_code(*code)) return refuse(Reset_outcome::Bad_code, Term_bad_code);
  const std::optional<Controller_place> at = Find_controller_slot(*number);
  if (!at) return refuse(Reset_outcome::No_controller, Term_no_controller);
  Channel_record& ch = Channel_table[at->channel];
  if (!Is_iec_master_code(ch.Protocol_code)) return refuse(Reset_outcome::Not_iec, Term_not_iec);
  ch.Slot[at->slot].Reset_code = static_cast<uint8_t>(*code);
  return Reset_outcome::Stored;
}

bool TForm9_reset_controller::Handle(const std::string& handler) {
  if (handler != "Button1") return false;
  Button1Click();
  return true;
}
