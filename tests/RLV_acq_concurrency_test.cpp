// The Ralvo field thread running on its own thread against a simulated
// station while another thread reads what it writes: the station ring, the
// journal and the station images.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/Globals.h"
#include "core/Ralvo_images.h"
#include "core/Settings_file.h"
#include "core/Threads.h"
#include "field/RLV_acq.h"
#include "platform/Serial_names.h"
#include "program/Shared_state.h"
#include "tests/Ralvo_station_sim.h"

namespace {

TEST(Ralvo_thread_concurrency, DeviceEventsAreReadWholeWhileTheThreadAppendsThem) {
  Reset_shared_state();
  Conf.error_count_for_reinit = 18;
  Ralvo_pty pty;
  ASSERT_TRUE(pty.Ok());
  Station_active = 1;
  RLV_served_stations[1] = 1;
  {
    Ralvo_station_sim sim(pty.master);
    // Events whose code is 40 plus their sequence: a torn record shows
    // another pair. The oldest, 0, the ring holds already.
    RLV_event_record known;
    std::fill(std::begin(known.Bytes), std::end(known.Bytes), 0);
    known.Bytes[0] = 40;
    Put_RLV_device_event(1, known);
    std::vector<std::vector<uint8_t>> events;
    for (int s = 10; s >= 0; --s) {
      const uint8_t q = static_cast<uint8_t>(s);
      events.push_back({static_cast<uint8_t>(40 + s), 0x24, 0x01, 0x01, 0, 0, 0, 0, 0, q});
    }
    sim.With(0, [&](auto& st) {
      st.status = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
      st.analog[0] = std::vector<uint8_t>(24, 0);
      st.counters[0x17] = std::vector<uint8_t>(32, 0);
      st.events = events;
    });
    Configure_ralvo_line(2, {5}, 6);
    Register_RLV_acq_class();
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
      while (!stop) {
        for (int r = 1; r <= 12; ++r) {
          const RLV_event_record e = Read_RLV_event(1, r);
          if (e.Bytes[0] != 0xFF && e.Bytes[0] != static_cast<uint8_t>(40 + e.Bytes[9])) ++torn;
          const RLV_journal_entry j = Read_RLV_journal(r);
          if (j.Station == 1 && j.Record.Bytes[0] != static_cast<uint8_t>(40 + j.Record.Bytes[9])) ++torn;
        }
        (void)RLV_status_bytes[1][0].load();
        (void)RLV_ring_write_index[1].load();
      }
    });
    Start_all_threads();
    for (int i = 0; i < 1000 && RLV_ring_write_index[1] < 11; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Stop_all_threads();
    ASSERT_TRUE(Worker_thread::Wait_all_ended(5000));
    stop = true;
    reader.join();
    EXPECT_EQ(RLV_ring_write_index[1], 11);
    EXPECT_EQ(torn, 0);
    Unregister_thread_classes();
  }
  Reset_shared_state();
}

}  // namespace
