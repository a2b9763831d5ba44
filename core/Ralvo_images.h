// The Ralvo station images, status bytes and station event rings.
// Until this unit is built, its routines are recording stand-ins.
#pragma once
#include <cstdint>
#include <string>

void Reset_station_images();
void Create_station_rings();
void Zero_station_flags_and_peripherals();
