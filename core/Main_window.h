// The main window as the core and the upper-level links reach it: its six
// timers and its echo component. The program's main window (TForm2_main)
// is this model with the start-up and the handlers of the timers; it makes
// itself known here when it is created, so that no unit below the program
// needs the program's own header.
#pragma once
#include <functional>
#include <string>

#include "core/Form_model.h"
#include "platform/Main_loop.h"

// The echo (ping) client that checks the partner concentrator.
struct Ping_component {
  std::string Host;
  int ReceiveTimeout = 50;
};

class Main_window_base : public Form_model {
 public:
  Main_window_base(std::string class_name, std::string caption);
  ~Main_window_base() override;
  Main_window_base(const Main_window_base&) = delete;
  Main_window_base& operator=(const Main_window_base&) = delete;

  Timer_component Timer1{"Timer1", 1000};
  Timer_component Timer2{"Timer2", 60000};
  Timer_component Timer4{"Timer4", 6000};
  Timer_component Timer3{"Timer3", 1000};
  Timer_component Timer3_2{"Timer3_2", 1000};
  Timer_component keepaliveTimer{"keepaliveTimer", 3000};
  Ping_component IdIcmpClient1;

  // A long piece of work the operator started from the menu (a CSV import
  // or export): what it is and how far, in percent, and the caption of the
  // button that cancels it; shown while percent is not negative. The work
  // runs on a thread of its own; each change is made on the main thread,
  // which calls Draw_now (set by the view) to draw it at once.
  struct Work_progress {
    std::string text;
    int percent = -1;
    std::string cancel;
  };
  Work_progress Work;
  std::function<void()> Draw_now;
  // Cancels the work shown (the button's click); empty when none runs.
  std::function<void()> Cancel_work;
};

// The one main window; nullptr before the program block creates it and
// after it is gone.
Main_window_base* Main_window();
