// The program block: creates the windows in their order, enables Timer1 and
// runs the message loop until the program ends.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <QApplication>
#include <QSocketNotifier>

#include "core/IEC_serv.h"
#include "core/Logs.h"
#include "platform/Main_loop.h"
#include "screens/Main_window_view.h"
#include "screens/Windows.h"
#include "upper/IEC_com.h"

namespace {
int signal_pipe[2] = {-1, -1};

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

void On_signal(int) {
  const char c = 1;
  // Only an async-signal-safe write here; the loop does the rest.
  [[maybe_unused]] ssize_t n = write(signal_pipe[1], &c, 1);
}
}  // namespace

int main(int argc, char** argv) {
  // A station without a display still runs, with windows nobody sees.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  PXR_application app(argc, argv);
  Mark_main_thread();

  // A service manager stops the program with SIGTERM: that is an orderly end
  // like closing the main window.
  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    std::signal(SIGTERM, On_signal);
    std::signal(SIGINT, On_signal);
    auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
      char buf[16];
      while (read(signal_pipe[0], buf, sizeof buf) > 0) {
      }
      QCoreApplication::quit();
    });
  }

  // The thread classes that are built register before the first start.
  Register_IEC_retr_class();
  TForm2_main* main_window = Program_block_create_windows();
  int rc;
  {
    Main_window_view view(*main_window);
    view.show();
    rc = app.exec();
  }
  if (rc == 0) main_window->FormClose();
  main_window->FormDestroy();
  Set_program_ending(true);
  Close_all_logs();
  Destroy_all_windows();
  return rc;
}
