// The upper channels, loaded from Ylem_kanal.
// Until this unit is built, its routines are recording stand-ins.
#pragma once
#include <cstdint>
#include <string>

void Load_upper_channels();
