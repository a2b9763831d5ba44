// The GPRS listening socket on which field devices register.
// Until this unit is built, its routines are recording stand-ins.
#pragma once
#include <cstdint>
#include <string>

void Reset_gprs_tables();
bool Open_gprs_socket(int port);
void Close_gprs_socket();

// A device has registered on the GPRS socket for the channel (the registered
// byte of its GPRS_channel_map entry).
bool GPRS_channel_registered(int channel);
// Once a minute: every GPRS slot whose settle time is above 0 counts it down;
// reaching 0 sets GPRS_adjust_request.
void Count_down_GPRS_settle_times();
// The repair of the GPRS connection table that the one-second tick asks for
// (the main window's Adjust_socket_indexes).
void Adjust_gprs_socket_indexes();
