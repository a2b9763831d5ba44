/*
 * Brings SIGTERM and SIGINT onto the Qt loop through a non-blocking pipe: the handler writes one
 * byte, and a notifier on the read end empties the pipe and runs the callback.
 */
#include "platform/Stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <QCoreApplication>
#include <QSocketNotifier>

namespace {
int signal_pipe[2] = {-1, -1};

void On_signal(int) {
  const char c = 1;
  // Only an async-signal-safe write here; the loop does the rest.
  [[maybe_unused]] ssize_t n = write(signal_pipe[1], &c, 1);
}
}  // namespace

bool Watch_stop_signals(std::function<void()> on_stop) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || signal_pipe[0] >= 0 || pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, app);
  QObject::connect(notifier, &QSocketNotifier::activated, app, [on_stop = std::move(on_stop)] {
    char buf[16];
    // Several signals may have left several bytes; taking them all gives one call.
    while (read(signal_pipe[0], buf, sizeof buf) > 0) {
    }
    on_stop();
  });
  std::signal(SIGTERM, On_signal);
  std::signal(SIGINT, On_signal);
  return true;
}
