// The lower-level channels, loaded from Kanal.
// Until this unit is built, its routines are recording stand-ins.
#pragma once
#include <cstdint>
#include <string>

void Load_channels();
void Request_initial_dial_calls();
