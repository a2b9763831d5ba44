#include "core/Event_ring.h"

#include "core/Stand_in.h"

void Reset_event_ring() { Stand_in_called("Reset_event_ring"); }

void Clear_last_event_time() { Stand_in_called("Clear_last_event_time"); }

void Store_event(int32_t position, uint8_t readers_full) {
  Stand_in_called("Store_event " + std::to_string(position) + " " + std::to_string(readers_full));
}

int32_t Newest_event_entry() { return 0; }
