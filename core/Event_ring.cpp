#include "core/Event_ring.h"

#include "core/Stand_in.h"

void Reset_event_ring() {
  Stand_in_called("Reset_event_ring");
}

void Clear_last_event_time() {
  Stand_in_called("Clear_last_event_time");
}
