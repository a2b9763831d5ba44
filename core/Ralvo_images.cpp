#include "core/Ralvo_images.h"

#include "core/Stand_in.h"

void Reset_station_images() {
  Stand_in_called("Reset_station_images");
}

void Create_station_rings() {
  Stand_in_called("Create_station_rings");
}

void Zero_station_flags_and_peripherals() {
  Stand_in_called("Zero_station_flags_and_peripherals");
}
