// The ring of events toward the upper channels.
// Until this unit is built, its routines are recording stand-ins.
#pragma once
#include <cstdint>
#include <string>

// Empties the ring at start-up: write index 1, position 1 empty, hour-mark
// slot 1.
void Reset_event_ring();
void Clear_last_event_time();
// Queues an object event (position in Object_table), preceded by an hour mark
// when the hour has changed; readers_full is what Next_ring_index reported.
void Store_event(int32_t position, uint8_t readers_full);
// The newest entry of the ring (Event_ring at Event_ring_write_index).
int32_t Newest_event_entry();
