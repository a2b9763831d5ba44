// The program block: creates the windows in their order, enables Timer1 and
// runs the message loop until the program ends.
#include <cstdlib>

#include <QApplication>

#include "config_tools/Tool_services.h"
#include "config_tools/ProtHelpForm.h"
#include "core/Logs.h"
#include "core/Windows.h"
#include "field/RLV_acq.h"
#include "field/Modbus_acq.h"
#include "field/Meter_acq.h"
#include "field/OPC_acq.h"
#include "field/DNP_acq.h"
#include "field/COUR_acq.h"
#include "field/Boards.h"
#include "field/D_Out.h"
#include "iec_master/IEC_acq.h"
#include "platform/Main_loop.h"
#include "platform/Stop_signals.h"
#include "program/IEC_serv.h"
#include "program/Main_window_view.h"
#include "platform/System_layer.h"
#include "screens/Headless_messages.h"
#include "program/Opc_browser.h"
#include "screens/Screen.h"
#include "screens/Screen_view.h"
#include "upper/IEC_com.h"
#include "upper/RLV_retr.h"
#include "upper/Upper_links.h"

namespace {
// Every event of the loop passes here: an exception that escapes a handler
// (a socket's, a window's, a queued call's) goes to the application-wide
// handler instead of through Qt, which cannot carry it.
class PXR_application : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (...) {
      if (!Handle_main_loop_exception(std::current_exception())) throw;
      return false;
    }
  }
};
}  // namespace

int main(int argc, char** argv) {
  // A station without a display still runs, with windows nobody sees.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  Route_platform_notes();
  PXR_application app(argc, argv);
  Mark_main_thread();
  Install_desktop_bell(QGuiApplication::platformName());

  Watch_stop_signals(Stop_program_in_order);

  // The links below the program and the thread classes that are built
  // register before the first start.
  Register_upper_links();
  Register_IEC_retr_class();
  Register_RLV_retr_class();
  Register_IEC_acq_class();
  Register_screens();
  Register_tools();
  Register_RLV_acq_class();
  Register_MODB_acq_class();
  Register_Meter_acq_class();
  Register_OPC_acq_class();
  Register_opc_item_browser();
  Register_DNP_acq_class();
  Register_COUR_acq_class();
  Register_board_classes();
  Register_D_Out_class();
  // The KV8 tool's spreadsheet progress window and protocol help window.
  Register_KV8_excel_windows();
  TForm2_main* main_window = Program_block_create_windows();
  // The log has its start line now.
  Release_platform_notes();
  int rc;
  {
    Main_window_view view(*main_window);
    Screen_views screens;
    view.show();
    rc = app.exec();
  }
  if (rc == 0) main_window->FormClose();
  main_window->FormDestroy();
  Set_program_ending(true);
  Set_desktop_bell(nullptr);
  Close_all_logs();
  Destroy_all_windows();
  return rc;
}
