#include "upper/GPRS_server.h"

#include "core/Stand_in.h"

void Reset_gprs_tables() {
  Stand_in_called("Reset_gprs_tables");
}

bool Open_gprs_socket(int port) {
  (void)port;
  Stand_in_called("Open_gprs_socket");
  return true;
}

void Close_gprs_socket() {
  Stand_in_called("Close_gprs_socket");
}
