// The ring of events toward the upper channels.
// Until this unit is built, its routines are recording stand-ins.
#pragma once
#include <cstdint>
#include <string>

void Reset_event_ring();
void Clear_last_event_time();
