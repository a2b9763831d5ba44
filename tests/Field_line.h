// What the unit tests of a field thread on a serial line start from: an
// Active station in the test's own folder, cs_log written, a controller
// declared failed at its third failure and the line reopened at the
// eighteenth error, and every change record the thread makes gathered; and
// the line itself, to devices simulated on a pseudo-terminal, with the
// thread's passes run by the test and its waits recorded.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Settings_file.h"
#include "core/Threads.h"
#include "field/Field_thread.h"
#include "program/Shared_state.h"
#include "tests/Change_sink.h"
#include "tests/Ralvo_pty.h"
#include "tests/Test_folder.h"

// A change record the thread made.
struct Field_change {
  char kind;
  int16_t quality;
  int32_t id;
  float value;
  uint8_t from_slot;
};

// The next object of the table, of controller kontr at the device's
// address, with the id id_base + its position.
inline Object_record& Next_field_object(uint8_t type, uint8_t mode, int16_t kontr, int32_t address, int32_t id_base) {
  const int32_t p = ++Object_count;
  Object_record& o = Object_table[p];
  o.Own_position = p;
  o.MOOTMISE_ID = id_base + p;
  o.TUUP = type;
  o.KONV_TUUP = mode;
  o.AT_KONTR = kontr;
  o.AT_OBJ = address;
  return o;
}

class Field_objects : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Conf.data_path = dir.Path();
    Working_folder = dir.Path();
    Conf.log_level = 1;
    Conf.Max_failures = 3;
    Conf.error_count_for_reinit = 18;
    Station_active = 1;
    sink.routine = [this](char kind, int16_t quality, const Object_record& o, float value, uint8_t from_slot) {
      records.push_back({kind, quality, o.MOOTMISE_ID, value, from_slot});
    };
    Set_change_record_sink(&sink);
  }
  void TearDown() override {
    Set_change_record_sink(nullptr);
    Allocate_object_table(0);
    Reset_shared_state();
  }
  // An object table of n records, none used.
  static void No_objects(int32_t n) {
    Allocate_object_table(n);
    Object_count = 0;
  }
  static Object_record& Next_object(uint8_t type, uint8_t mode, int16_t kontr, int32_t address) {
    return Next_field_object(type, mode, kontr, address, 1000);
  }
  static double Value(const Object_record& o) { return o.Object_value_ring.Get(o.Newest_slot).value; }

  using Rec = Field_change;
  Test_folder dir;
  Function_change_sink sink;
  std::vector<Rec> records;
};

// Thread on channel Ch, Sim the devices (made by the fixture on
// pty->master); Base a fixture of Field_objects.
template <class Thread, class Sim, int Ch, class Base = Field_objects>
class Pty_line : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    Field_thread::Set_wait_hook([this](int ms) { waits.push_back(ms); });
    pty = std::make_unique<Ralvo_pty>();
    ASSERT_TRUE(pty->Ok());
  }
  void TearDown() override {
    thread.reset();
    sim.reset();
    Field_thread::Set_wait_hook(nullptr);
    pty.reset();
    Base::TearDown();
  }
  Thread& Started() {
    thread = std::make_unique<Thread>(static_cast<uint8_t>(Ch), Thread_mark{});
    thread->Start();
    return *thread;
  }

  std::unique_ptr<Ralvo_pty> pty;
  std::vector<int> waits;
  std::unique_ptr<Sim> sim;
  std::unique_ptr<Thread> thread;
};
