// The power-fail input on a serial port's CTS line and the hardware watchdog.
// Until this unit is built, its routines are recording stand-ins.
#pragma once
#include <cstdint>
#include <string>

void Open_shutdown_port();
void Close_shutdown_port();
void Open_watchdog();
void Stop_watchdog();
// Writes 60 to the watchdog (each second while Watchdog_rearm is set).
void Rearm_watchdog();
// True when the power-fail input has changed to its alarm state and still
// stands there 120 seconds later; asked once a second.
bool Shutdown_signal_received();
