#include "upper/GPRS_server.h"

#include <string>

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

bool GPRS_channel_registered(int channel) {
  Stand_in_called("GPRS_channel_registered " + std::to_string(channel));
  return false;
}

void Count_down_GPRS_settle_times() { Stand_in_called("Count_down_GPRS_settle_times"); }

void Adjust_gprs_socket_indexes() { Stand_in_called("Adjust_socket_indexes"); }
