// The GPRS listening socket on which field devices register.
// Until this unit is built, its routines are recording stand-ins.
#pragma once
#include <cstdint>
#include <string>

void Reset_gprs_tables();
bool Open_gprs_socket(int port);
void Close_gprs_socket();
