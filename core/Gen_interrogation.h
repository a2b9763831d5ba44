// General interrogation of the controllers, the UTC offset and the station summary.
// Until this unit is built, its routines are recording stand-ins.
#pragma once
#include <cstdint>
#include <string>

void Compute_UTC_offset();
void Gen_Interrogation(bool periodic);
