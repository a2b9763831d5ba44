// The three peripheral threads as the program runs them: started by
// Start_all_threads on their records, passing under the liveness check,
// showing object states that other threads write meanwhile, and ending at
// once when the threads are stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <thread>
#include <vector>

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Globals.h"
#include "core/Hand_over.h"
#include "core/Object_table.h"
#include "core/Settings_file.h"
#include "core/Threads.h"
#include "field/Boards.h"
#include "field/D_Out.h"
#include "platform/Serial_names.h"
#include "program/Shared_state.h"
#include "tests/Board_sims.h"
#include "tests/Modem_sim.h"
#include "tests/Test_folder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Polls `done` on the calling thread every 5 ms until it holds or the time is up. The result is a
// fresh call after the loop, so a condition that comes true just at the deadline still counts.
// `done` runs once more after it first succeeds, so it must be repeatable and must not flip back.
bool Wait_for(const std::function<bool()>& done, int seconds = 20) {
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (!done() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

class Peripheral_threads : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Working_folder = dir.Path();
    Conf.data_path = dir.Path();
    Station_active = 1;
    Set_serial_port_factory(&lines);
    Set_serial_port_map({{4, "sim-com4"}, {5, "sim-com5"}, {6, "sim-com6"}});
    // The idle waits are kept short; every other wait is the thread's own.
    Field_thread::Set_wait_hook([](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms > 50 ? 5 : ms)); });
    // Record 1 gets port 4 and record 2 port 5 (3 + r), which the map above ties to the mimic and
    // the numeric simulator. A change here must keep the two in step.
    for (int r = 1; r <= 2; ++r) {
      Board_record& b = Board_table[r];
      b.Port = static_cast<int16_t>(3 + r);
      b.Baud_index = 8;
      b.In_use = 1;
    }
    Dial_out_record& d = Dial_out_table[1];
    d.Port = 6;
    d.Baud_index = 8;
    d.In_use = 1;
    modem.Set_dial_result("NO CARRIER");
    Boards_enabled = 1;
    Allocate_object_table(12);
    Object_count = 10;
    // Object p sits on module p: 1 to 5 are digital and go to the mimic board, 6 to 10 are
    // analogue and go to the numeric board. The test below relies on module and position being the
    // same number.
    for (int p = 1; p <= Object_count; ++p) {
      Object_record& o = Object_table[static_cast<size_t>(p)];
      o.MOOTMISE_ID = 100 + p;
      o.TUUP = p <= 5 ? Type_BI : Type_AI;
      o.KILBI_KONTR = static_cast<uint16_t>(p);
      o.KK_VALJUND = 1;
      o.Running = 1;
    }
    Register_board_classes();
    Register_D_Out_class();
  }
  // The threads must have ended before the ports, the object table and the shared state are taken
  // away, because their passes use all of these. The wait's result is not checked, so teardown
  // goes on after 20 seconds at the latest.
  void TearDown() override {
    Stop_all_threads();
    Wait_for([] { return !MBoard_thread.Is_running() && !Board_N_thread.Is_running() && !D_Out_thread.Is_running(); });
    Unregister_thread_classes();
    Field_thread::Set_wait_hook(nullptr);
    Set_serial_port_factory(nullptr);
    Set_serial_port_map({});
    Allocate_object_table(0);
    Reset_shared_state();
  }
  Test_folder dir;
  Mimic_board_sim mimic{"sim-com4"};
  Numeric_board_sim numeric{"sim-com5"};
  Modem_sim modem{"sim-com6"};
  // Takes the addresses of the three simulators, so it is declared after them and is destroyed
  // before them.
  Serial_lines lines{{&mimic, &numeric, &modem}};
};

TEST_F(Peripheral_threads, RunFromTheThreadTablesShowTheNewestStatesAndEndAtOnce) {
  Start_all_threads();
  ASSERT_TRUE(Wait_for([] { return MBoard_thread.Is_running() && Board_N_thread.Is_running() && D_Out_thread.Is_running(); }));
  // Alive: each clears its supervision byte.
  for (Shared<uint8_t>* s : {&Board_table[1].Supervision, &Board_table[2].Supervision, &Dial_out_table[1].Supervision})
    *s = 1;
  // The test has set the three bytes to 1 itself, so a zero can only come from a thread that has
  // made a pass since.
  EXPECT_TRUE(Wait_for([] {
    return !Board_table[1].Supervision && !Board_table[2].Supervision && !Dial_out_table[1].Supervision;
  }));
  Check_thread_liveness();
  EXPECT_EQ(dir.Read("cs_log.txt").find("channel failure"), std::string::npos);

  // Acquisition threads write states while the boards take them; the last
  // state of each object is the one shown last.
  std::atomic<bool> stop{false};
  // Runs beside the board threads. Each state is written before its refresh flag, so a thread that
  // sees the flag also finds the state; the other order could leave the last state waiting with no
  // flag raised.
  std::thread writer([&] {
    for (int round = 0; round < 200 && !stop; ++round) {
      for (int p = 1; p <= Object_count; ++p) {
        Object_record& o = Object_table[static_cast<size_t>(p)];
        if (p <= 5) {
          // Cycles through 0x10 to 0x13; round 6, for example, gives 0x12.
          o.Board_state = static_cast<uint8_t>(0x10 | (round & 3));
          Mimic_refresh_flag = 1;
        } else {
          // The value goes in before the state, since the state is what marks the object as having
          // something to show.
          o.Board_value = static_cast<float>(round);
          o.Board_state = 1;
          Numeric_refresh_flag = 1;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The closing round gives every object a fixed last state, so the final frames can be foretold
    // whatever the boards skipped or merged before.
    for (int p = 1; p <= Object_count; ++p) {
      Object_record& o = Object_table[static_cast<size_t>(p)];
      if (p <= 5) {
        o.Board_state = 0x12;
        Mimic_refresh_flag = 1;
      } else {
        o.Board_value = 4321.0f;
        o.Board_state = 1;
        Numeric_refresh_flag = 1;
      }
    }
  });
  // Put while the writer is still running, so the dial-out thread works at the same time as both
  // boards.
  Dial_out_number[1].Put("123");
  writer.join();
  // Returns the last four-byte frame whose first byte is module - 1, or an empty frame if the
  // module has had none yet, which cannot match the expected one.
  auto last_mimic = [&](int module) {
    Bytes last;
    for (const Bytes& f : mimic.Frames())
      if (f.size() == 4 && f[0] == module - 1) last = f;
    return last;
  };
  auto last_text = [&](int module) {
    std::string last;
    for (const Bytes& f : numeric.Frames())
      if (Numeric_board_sim::Module(f) == module && Numeric_board_sim::Command(f) == "TEXT")
        last = Numeric_board_sim::Text(f);
    return last;
  };
  // For module 3 the last frame must be 02 63 00 65: module - 1, the code, output 1 - 1, and their
  // sum.
  EXPECT_TRUE(Wait_for([&] {
    for (int m = 1; m <= 5; ++m)
      if (last_mimic(m) != Bytes{static_cast<uint8_t>(m - 1), 0x63, 0, static_cast<uint8_t>(m - 1 + 0x63)})
        return false;
    for (int m = 6; m <= 10; ++m)
      if (last_text(m) != "4321.0") return false;
    return true;
  }));
  EXPECT_TRUE(Wait_for([&] {
    for (const std::string& c : modem.Commands())
      if (c == "ATD123\r\n") return true;
    return false;
  }));

  const auto asked = Clock::now();
  Stop_all_threads();
  EXPECT_TRUE(Wait_for([] { return !MBoard_thread.Is_running() && !Board_N_thread.Is_running() && !D_Out_thread.Is_running(); }));
  // The wait above allows 20 seconds so that a slow stop is still seen to end; this is the real
  // limit.
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(5));
  // A thread that has ended leaves its own record out of use.
  EXPECT_EQ(Board_table[1].In_use, 0);
  EXPECT_EQ(Board_table[2].In_use, 0);
  EXPECT_EQ(Dial_out_table[1].In_use, 0);
}

}  // namespace
