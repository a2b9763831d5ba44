// The power-fail input on a serial port's CTS line and the hardware watchdog.
// Until this unit is built, its routines are recording stand-ins.
#pragma once
#include <cstdint>
#include <string>

void Open_shutdown_port();
void Close_shutdown_port();
void Open_watchdog();
void Stop_watchdog();
