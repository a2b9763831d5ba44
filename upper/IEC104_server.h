// The IEC 60870-5-104 listening socket and its connection table.
// Until this unit is built, its routines are recording stand-ins.
#pragma once
#include <cstdint>
#include <string>

void Reset_104_connection_table();
bool Open_server_socket_104(int port);
void Close_server_socket_104();
