// The meter thread running on its own thread against a simulated meter on a
// pty, while other threads read the values it stores and raise the
// interrogation flags it clears; an end request reaches it in the middle of
// its exchanges.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/Code_tables.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/Settings_file.h"
#include "core/Threads.h"
#include "core/Ticks.h"
#include "field/Meter_acq.h"
#include "platform/Worker_thread.h"
#include "program/Shared_state.h"
#include "tests/Meter_sim.h"
#include "tests/Ralvo_pty.h"

namespace {

TEST(Meter_thread_concurrency, ValuesAreReadWholeWhileTheThreadStoresThem) {
  Reset_shared_state();
  Conf.error_count_for_reinit = 18;
  Conf.port_failure_causes_restart = 0;
  Station_active = 1;
  Ralvo_pty pty(4);
  ASSERT_TRUE(pty.Ok());
  {
    Meter_sim sim;
    sim.With("3", [](Meter_sim::Meter& m) { m.lines = {"1.8.0(100)", "2.8.0(100)"}; });
    sim.Serve_fd(pty.master);
    Channel_record& ch = Channel_table[3];
    ch.Kanal = 3;
    ch.In_use = 1;
    ch.Protocol_code = Protocol_meter;
    ch.Port = 4;
    ch.Baud_index = 8;
    ch.Parity = 2;
    ch.KANALI_K_INTERV = -16;
    ch.Controller_count = 1;
    ch.Slot[1].In_use = 1;
    ch.Slot[1].Kontr = 61;
    ch.Slot[1].Link_aadr = 3;
    Allocate_object_table(3);
    Object_count = 2;
    for (int p = 1; p <= 2; ++p) {
      Object_record& o = Object_table[p];
      o.Own_position = p;
      o.TUUP = Type_AI;
      o.AT_KONTR = 61;
      o.AT_OBJ = p * 100 + 80;
      o.MAX_MAST_V = 100;
      o.Newest_slot = 1;
    }
    Rebuild_object_index();
    Register_Meter_acq_class();
    std::atomic<bool> stop{false};
    std::atomic<int> odd{0};
    std::thread reader([&] {
      while (!stop) {
        for (int p = 1; p <= 2; ++p) {
          const Object_record& o = Object_table[p];
          const double v = o.Object_value_ring.Get(o.Newest_slot).value;
          // Both lines of a block carry one value: 0 before, 100, then 200.
          if (v != 0 && v != 100 && v != 200) ++odd;
        }
        Meter_acq_threads[3].GI_pending[1] = 1;
        (void)Channel_table[3].Slot[1].Contr_state.load();
      }
    });
    Start_all_threads();
    GPRS_adjust_request = 0;  // as the main window's next tick does
    for (int i = 0; i < 1000 && Object_table[2].MUUTUSI < 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sim.With("3", [](Meter_sim::Meter& m) { m.lines = {"1.8.0(200)", "2.8.0(200)"}; });
    for (int i = 0; i < 1000 && Object_table[2].MUUTUSI < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Stop_all_threads();
    ASSERT_TRUE(Worker_thread::Wait_all_ended(5000));
    stop = true;
    reader.join();
    EXPECT_EQ(Object_table[2].MUUTUSI, 2);
    EXPECT_EQ(Channel_table[3].Slot[1].Contr_state, 0);
    EXPECT_EQ(odd, 0);
    EXPECT_EQ(Channel_table[3].In_use, 0) << "ended in order";
    Unregister_thread_classes();
    sim.Stop();
  }
  Allocate_object_table(0);
  Reset_shared_state();
}

}  // namespace
