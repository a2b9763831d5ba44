// The DNP3 channel thread running on its own thread, started by its class
// name as the program starts it, against an outstation simulated on a
// pseudo-terminal: its values reach the objects while another thread reads
// them, a command handed over through the controller slot is carried and
// answered, and the thread ends in order with its end line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/Code_tables.h"
#include "core/Command_codes.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/Settings_file.h"
#include "core/State_codes.h"
#include "core/Threads.h"
#include "field/DNP_acq.h"
#include "program/Shared_state.h"
#include "tests/DNP3_outstation_sim.h"
#include "tests/Ralvo_pty.h"
#include "tests/Test_folder.h"

namespace {

bool Wait_for(const std::function<bool()>& cond, int ms = 10000) {
  for (int i = 0; i < ms / 5; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

TEST(DNP_thread_concurrency, ValuesAndACommandGoThroughTheRunningThreadWhichEndsInOrder) {
  Reset_shared_state();
  Test_folder dir;
  Conf.data_path = dir.Path();
  Working_folder = dir.Path();
  Conf.log_level = 1;
  Conf.error_count_for_reinit = 18;
  Station_active = 1;
  Ralvo_pty pty;
  ASSERT_TRUE(pty.Ok());
  {
    DNP3_outstation_sim sim(pty.master);
    sim.With(1, [](auto& s) { s.class_0 = {{1, 1, 0x00, 0, 0, 0x01, 30, 4, 0x00, 0, 0, 0x39, 0x30}}; });
    Channel_record& ch = Configure_dnp_line(2, {0}, 11);
    Allocate_object_table(4);
    Object_count = 3;
    const uint8_t types[] = {Type_BI, Type_AI, Type_BO_S_E};
    for (int p = 1; p <= 3; ++p) {
      Object_record& o = Object_table[p];
      o.Own_position = p;
      o.TUUP = types[p - 1];
      o.KONV_TUUP = Mode_DNP_IEC;
      o.AT_KONTR = 11;
      o.AT_OBJ = p == 3 ? 6 : 0;
      o.MAX_MAST_V = 100000;
    }
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      while (!stop) {
        for (int p = 1; p <= 3; ++p) {
          const Object_record& o = Object_table[p];
          (void)o.Object_value_ring.Get(o.Newest_slot);
          (void)o.Quality_word.load();
        }
        (void)ch.Slot[1].Contr_state.load();
      }
    });
    Register_DNP_acq_class();
    Start_all_threads();
    EXPECT_TRUE(Wait_for([] { return Object_table[2].Running != 0; }));
    EXPECT_EQ(Object_table[2].Object_value_ring.Get(Object_table[2].Newest_slot).value, 12345);
    // A command source's hand-over: the slot's fields, the request last.
    ch.Slot[1].TC_object = 6;
    ch.Slot[1].TC_position = 1;
    ch.Slot[1].TC_operation_type = Type_BO_S_E;
    ch.TC_request = 1;
    EXPECT_TRUE(Wait_for([&] { return ch.Slot[1].TC_operation_type == TC_executed; }));
    Stop_all_threads();
    EXPECT_TRUE(Worker_thread::Wait_all_ended(5000));
    stop = true;
    reader.join();
    bool direct = false;
    for (const std::string& s : sim.Log(1)) direct = direct || s == "direct 6 1";
    EXPECT_TRUE(direct);
    Unregister_thread_classes();
  }
  EXPECT_NE(dir.Read("cs_log.txt").find("DNP terminated, channel & port :"), std::string::npos);
  Allocate_object_table(0);
  Reset_shared_state();
}

// Two outstations share the line: while the running thread waits for the
// first one's answer the second speaks up in confirmed user data asking for
// confirmation; the first reports a restart. The thread acknowledges and
// confirms the second, stores what it sent, and clears the first's restart.
TEST(DNP_thread_concurrency, TheRunningThreadAnswersEveryOutstationOfTheLine) {
  Reset_shared_state();
  Test_folder dir;
  Conf.data_path = dir.Path();
  Working_folder = dir.Path();
  Conf.error_count_for_reinit = 18;
  Station_active = 1;
  Ralvo_pty pty;
  ASSERT_TRUE(pty.Ok());
  {
    DNP3_outstation_sim sim(pty.master);
    sim.With(1, [](auto& s) {
      s.class_0 = {{1, 2, 0x00, 0, 0, 0x01}};
      s.iin1 = 0x80;
      s.unsolicited_by = 2;
      s.unsolicited_objects = {1, 2, 0x00, 0, 0, 0x81};
    });
    sim.With(2, [](auto& s) { s.class_0 = {DNP3_outstation_sim::Bytes{}}; });
    Channel_record& ch = Configure_dnp_line(2, {0, 0}, 11);
    Allocate_object_table(3);
    Object_count = 2;
    for (int p = 1; p <= 2; ++p) {
      Object_record& o = Object_table[p];
      o.Own_position = p;
      o.TUUP = Type_BI;
      o.KONV_TUUP = Mode_DNP_IEC;
      o.AT_KONTR = static_cast<int16_t>(10 + p);
      o.AT_OBJ = 0;
    }
    auto count = [&](uint16_t a, const std::string& what) {
      int n = 0;
      for (const std::string& l : sim.Log(a)) n += l == what;
      return n;
    };
    Register_DNP_acq_class();
    Start_all_threads();
    EXPECT_TRUE(Wait_for([&] { return count(2, "confirm uns 9") >= 2 && count(1, "write 80/1 7 7 0") == 1; }));
    EXPECT_GE(count(2, "ack"), 2);
    EXPECT_TRUE(Wait_for([] { return Object_table[2].Running != 0; }));
    EXPECT_EQ(Object_table[2].Object_value_ring.Get(Object_table[2].Newest_slot).value, 2) << "outstation 2's state";
    EXPECT_TRUE(Wait_for([&] { return ch.Slot[1].Contr_state == State_working; }));
    Stop_all_threads();
    EXPECT_TRUE(Worker_thread::Wait_all_ended(5000));
    EXPECT_EQ(count(1, "write 80/1 7 7 0"), 1) << "cleared once";
    Unregister_thread_classes();
  }
  Allocate_object_table(0);
  Reset_shared_state();
}

}  // namespace
