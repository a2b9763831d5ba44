/*
 * Fills the About box with fixed texts and one changing value, the global ID format, read from the
 * settings anew at each Show.
 */
#include "screens/About.h"

#include "core/Settings_file.h"

TForm10_about::TForm10_about() : Screen_model("TForm10_about", "Programmist") {
  Comp("Label1").text = "Ralvo Data Concentrator";
  Comp("Label2").text =
      "* Protocols: 60870-5-101 Bal. and Unbal.,                        60870-5-104, IEC 60870-5-103,"
      "                      Modbus, Ralvo";
  Comp("Label3").text = "Ver. 6.89-2 (without Ralvo prot. events)";
  Comp("Label7").text = "Global ID format:";
  Comp("Label8").text = "";
  Comp("Label4").text = "* Redundant connections";
  Comp("Label5").text = "* GPRS server";
  layout_.labels = {"Label1", "Label2", "Label3"};
  layout_.label_rows = {{"Label7", "Label8"}, {"Label4"}, {"Label5"}};
  layout_.wrapped_labels = {"Label2"};
}

// A setting of 0 shows as "1", any other value as "2".
void TForm10_about::FormShow() { Comp("Label8").text = Conf.Global_ID_format ? "2" : "1"; }

// The label is filled before the base class shows the box.
void TForm10_about::Show() {
  FormShow();
  Screen_model::Show();
}
