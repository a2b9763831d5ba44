// The controller reset dialog: the operator types a controller number and a
// reset code, and the send action puts the code into that controller's
// Reset_code, which the IEC 60870-5 master of its channel sends as a
// reset-process command at the controller's next turn. The gateway tool
// uses the same action without showing the dialog. Main thread only.
#pragma once
#include <cstdint>
#include <string>

#include "screens/Screen.h"

// What the send action did; the message it showed is the dialog's Label3.
enum class Reset_outcome : uint8_t {
  Stored,         // the code is in the controller's slot
  Missing_data,   // "Puudulikud andmed!"
  Bad_code,       // "Vale Reseti kood!"
  Not_iec,        // "Pole IEC kontroller!"
  No_controller,  // "Puudub selline kontrolleri nr."
};

class TForm9_reset_controller : public Screen_model {
 public:
  TForm9_reset_controller();
  // The send action ("Saada korraldus"): MaskEdit1 the controller number,
  // MaskEdit2 the code, each three mask places with "_" for a blank.
  Reset_outcome Button1Click();
  bool Handle(const std::string& handler) override;
};
