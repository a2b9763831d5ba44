#include "core/Ralvo_images.h"

#include "core/Channel_table.h"
#include "core/Stand_in.h"

Shared<uint8_t> Device_data_flags[RLV_station_count + 1];
uint8_t RLV_served_stations[RLV_station_count + 1];
Shared<uint8_t> RLV_station_flags[RLV_station_count + 1];

void Reset_station_images() {
  Stand_in_called("Reset_station_images");
  for (auto& f : RLV_station_flags) f = 0xFF;
}

void Create_station_rings() { Stand_in_called("Create_station_rings"); }

void Zero_station_flags_and_peripherals() {
  Stand_in_called("Zero_station_flags_and_peripherals");
  for (auto& f : Device_data_flags) f = 0;
  for (auto& s : RLV_served_stations) s = 0;
  for (int i = 0; i < 3; ++i) Board_table[i] = Board_record{};
  for (int i = 0; i < 2; ++i) Dial_out_table[i] = Dial_out_record{};
}
