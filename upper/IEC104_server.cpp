#include "upper/IEC104_server.h"

#include "core/Stand_in.h"

void Reset_104_connection_table() {
  Stand_in_called("Reset_104_connection_table");
}

bool Open_server_socket_104(int port) {
  (void)port;
  Stand_in_called("Open_server_socket_104");
  return true;
}

void Close_server_socket_104() {
  Stand_in_called("Close_server_socket_104");
}
