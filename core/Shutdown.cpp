#include "core/Shutdown.h"

#include "core/Stand_in.h"

void Install_app_exception_handler() {
  Stand_in_called("Install_app_exception_handler");
}

void Shutdown_computer(char mode) {
  (void)mode;
  Stand_in_called("Shutdown_computer");
}
