// Serial port numbers of the configuration as device paths: port N is
// /dev/ttyS{N-1} unless the settings map it (com<N>=<device path>).
#pragma once
#include <map>
#include <string>

std::string Serial_port_path(int port_number);
void Set_serial_port_map(const std::map<int, std::string>& m);
std::map<int, std::string> Serial_port_map();
