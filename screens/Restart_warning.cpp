#include "screens/Restart_warning.h"

#include "core/Hand_over.h"

TRestart_Warning_Form::TRestart_Warning_Form() : Screen_model("TRestart_Warning_Form", "Restart warning") {
  Comp("Label1").text = "Computer restarts after";
  Comp("Label3").text = "";
  Comp("Label2").text = "seconds !";
  Comp("Button1").text = "Close without computer restart";
  // "Computer restarts after 31 seconds !" reads as one sentence.
  layout_.label_rows = {{"Label1", "Label3", "Label2"}};
  layout_.buttons = {"Button1"};
  layout_.stays_on_top = true;
  layout_.centred = true;
}

void TRestart_Warning_Form::Button1Click() { Shutdown_cancel = 1; }

bool TRestart_Warning_Form::Handle(const std::string& h) {
  if (h != "Button1") return false;
  Button1Click();
  return true;
}
