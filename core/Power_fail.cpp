#include "core/Power_fail.h"

#include "core/Stand_in.h"

void Open_shutdown_port() {
  Stand_in_called("Open_shutdown_port");
}

void Close_shutdown_port() {
  Stand_in_called("Close_shutdown_port");
}

void Open_watchdog() {
  Stand_in_called("Open_watchdog");
}

void Stop_watchdog() {
  Stand_in_called("Stop_watchdog");
}

void Rearm_watchdog() {
  Stand_in_called("Rearm_watchdog");
}

bool Shutdown_signal_received() {
  Stand_in_called("Shutdown_signal_received");
  return false;
}
