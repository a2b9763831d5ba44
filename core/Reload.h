// Reload of the configuration and soft restart of the threads.
// Until this unit is built, its routines are recording stand-ins.
#pragma once
#include <cstdint>
#include <string>

void Refresh_data();
void Restart_threads();
