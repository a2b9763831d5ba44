// The controller slots of the channels, loaded from Kontr, and their error counters.
// Until this unit is built, its routines are recording stand-ins.
#pragma once
#include <cstdint>
#include <string>

void Load_controllers();
void Update_controller_counts();
void Load_comm_errors();
