#include "upper/Server_link.h"

#include "core/Stand_in.h"

void Create_socket() {
  Stand_in_called("Create_socket");
}

void Close_server_sockets() {
  Stand_in_called("Close_server_sockets");
}
