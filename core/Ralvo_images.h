// The Ralvo station images, status bytes and station event rings.
// Until this unit is built, its routines are recording stand-ins.
#pragma once
#include <cstdint>
#include <string>

#include "core/Shared.h"

constexpr int RLV_station_count = 48;  // stations 1..48; index 0 exists, unused by the routines

// Which kinds of data each station's device has delivered (bit 1 status,
// 2 analogs, 4 counters); 255 for a station named in the configuration.
extern Shared<uint8_t> Device_data_flags[RLV_station_count + 1];
// 1 when this concentrator answers for the station.
extern uint8_t RLV_served_stations[RLV_station_count + 1];
// 0 for every station named in the configuration; the slave answers only those.
extern Shared<uint8_t> RLV_station_flags[RLV_station_count + 1];

void Reset_station_images();
void Create_station_rings();
// Clears Device_data_flags, RLV_served_stations and the peripheral records
// before a configuration load.
void Zero_station_flags_and_peripherals();
