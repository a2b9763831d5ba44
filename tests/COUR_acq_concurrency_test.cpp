// The Courier-type thread running on its own thread against simulated
// controllers while a command source places commands one after another, the
// general interrogation asks for the clock broadcast again and again, and a
// reader follows the objects' values.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/Code_tables.h"
#include "core/Command_codes.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Settings_file.h"
#include "core/Threads.h"
#include "field/COUR_acq.h"
#include "platform/Worker_thread.h"
#include "program/Shared_state.h"
#include "tests/Cour_station_sim.h"

namespace {

constexpr int Ch = 7;

// Four threads share the channel record and the object table here: the line thread behind
// Start_all_threads, the two helpers and the test body, which plays the command source. Nothing is
// stepped by hand, so the body waits by sleeping and looking again, with an upper bound on each
// wait.
TEST(Cour_thread_concurrency, EveryCommandIsAnsweredWhileBroadcastsAndValuesGoOn) {
  Reset_shared_state();
  Conf.error_count_for_reinit = 18;
  Conf.Max_failures = 3;
  Station_active = 1;
  Ralvo_pty pty;
  ASSERT_TRUE(pty.Ok());
  {
    // The simulator sits in an inner block so that it is destroyed before the pseudo-terminal
    // whose master end it uses.
    Cour_station_sim sim(pty.master, 1);
    Channel_record& ch = Configure_cour_line(Ch, 2);
    ch.Slot[1].Aja_korr_J_E = 1;
    for (uint32_t k = 1; k <= 2; ++k) sim.With(k, [](auto& d) { d.cells[100] = {0x26, 0x10, 0x00}; });
    // Positions begin at 1 here, so two objects need a table of three places.
    Allocate_object_table(3);
    Object_count = 2;
    for (int p = 1; p <= 2; ++p) {
      Object_record& o = Object_table[p];
      o.Own_position = p;
      o.MOOTMISE_ID = 40 + p;
      o.TUUP = Type_AI;
      o.KONV_TUUP = Mode_COR_IEC;
      // Keys 21 and 22 tie the objects to slots 1 and 2 of the line.
      o.AT_KONTR = static_cast<int16_t>(20 + p);
      o.AT_OBJ = 100;
      o.MAX_MAST_V = 1000;
      o.Newest_slot = 1;
    }
    // The index is rebuilt once the objects have their keys and cells, and before a thread can
    // look anything up in it.
    Rebuild_object_index();
    Register_COUR_acq_class();
    Start_all_threads();
    std::atomic<bool> stop{false};
    std::thread interrogation([&] {
      while (!stop) {
        ch.Time_broadcast_request = 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
    });
    // The values read are thrown away; what matters is that slots are read while the line thread
    // writes them.
    std::thread reader([&] {
      while (!stop) {
        for (int p = 1; p <= 2; ++p) (void)Object_table[p].Object_value_ring.Get(Object_table[p].Newest_slot);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    // Controller 2 answers only once it has been reset.
    for (int i = 0; i < 1000 && ch.Slot[2].Contr_state != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<uint8_t> sent;
    int answered = 0;
    for (int i = 0; i < 6; ++i) {
      Controller_record& c = ch.Slot[2];
      const int32_t point = 1 + i;
      const int16_t position = static_cast<int16_t>(i % 2);
      // Point and position go in before the operation type, and the channel's request flag comes
      // last, so the running line thread does not find a request whose operands are still the
      // previous command's.
      c.TC_object = point;
      c.TC_position = position;
      c.TC_operation_type = TC_kind_point;
      ch.TC_request = 1;
      for (int w = 0; w < 1000; ++w) {
        const uint16_t r = c.TC_operation_type;
        if (r == TC_executed || r == TC_refused || r == TC_failed) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // While the helpers are joinable the checks are EXPECT: a failing ASSERT would return from
      // the test, and destroying a joinable std::thread ends the process.
      EXPECT_EQ(c.TC_operation_type, TC_executed) << i;
      if (c.TC_operation_type == TC_executed) ++answered;
      // The control byte is (point - 1) x 8 + position + 1. The first command, point 1 position 0,
      // gives 1; the last, point 6 position 1, gives 42.
      sent.push_back(static_cast<uint8_t>((point - 1) * 8 + position + 1));
      c.TC_operation_type = TC_none;  // the source has answered its centre
    }
    // The helpers hold references to stop and ch and read the object table, so they are joined
    // before anything they use goes away.
    stop = true;
    interrogation.join();
    reader.join();
    Stop_all_threads();
    ASSERT_TRUE(Worker_thread::Wait_all_ended(5000));
    EXPECT_EQ(answered, 6);
    sim.With(2, [&](auto& d) { EXPECT_EQ(d.controls, sent); });
    bool broadcast = false;
    // One broadcast is enough: how many fit between the commands depends on timing.
    for (const auto& q : sim.Requests()) broadcast = broadcast || q == "FF:time";
    EXPECT_TRUE(broadcast);
    Unregister_thread_classes();
  }
  // The table is freed only after the line thread and both helpers have ended.
  Allocate_object_table(0);
  Reset_shared_state();
}

}  // namespace
