// What reaches a control centre from the object table: an IEC-104 upper
// channel (record 1) that reads the event ring, every object event taken
// with the value and time of the object's newest slot at that moment. The
// objects to watch are routed to it.
#pragma once
#include <cstdint>
#include <vector>

#include "core/Event_ring.h"
#include "core/Object_table.h"
#include "core/Upper_channel_table.h"
#include "tests/IEC104_upper.h"

class Centre_events {
 public:
  static constexpr uint8_t Kanal = 9;
  struct Event {
    int32_t object;
    double value;
    Slot_time time;
    uint8_t cause;
    int16_t quality;
  };
  Centre_events() {
    Reset_event_ring();
    Upper_channel_table[1] = Upper_channel_record{};
    Set_up_IEC104_upper(1, Kanal);
  }
  ~Centre_events() { Upper_channel_table[1] = Upper_channel_record{}; }
  static void Route(Object_record& o) { o.YT_KONTR_1 = Kanal; }
  // Takes what the ring holds now.
  void Take() {
    int32_t e = 0;
    while (Event_ring_take_next(1, e)) {
      if (e < 1 || e > Object_count) continue;
      const Object_record& o = Object_table[static_cast<size_t>(e)];
      const Ring_slot s = o.Object_value_ring.Get(o.Newest_slot);
      events.push_back({e, s.value, s.time, s.cause, s.quality});
    }
  }
  // The values object p reached the centre with, in order.
  std::vector<double> Of(int32_t p) const {
    std::vector<double> v;
    for (const Event& e : events)
      if (e.object == p) v.push_back(e.value);
    return v;
  }
  std::vector<Event> events;
};
