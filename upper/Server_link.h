// The server link to the upper servers.
// Until this unit is built, its routines are recording stand-ins.
#pragma once
#include <cstdint>
#include <string>

void Create_socket();
void Close_server_sockets();
