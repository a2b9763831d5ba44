// The OPC channel thread started as the program starts it, against the
// test's OPC UA server, while the test's thread reads the objects and the
// batch mark as the upper channels do and places a command as a source
// does; then told to end.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/Code_tables.h"
#include "core/Command_codes.h"
#include "core/Globals.h"
#include "core/Hand_over.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/State_codes.h"
#include "core/Threads.h"
#include "field/OPC_acq.h"
#include "platform/Worker_thread.h"
#include "program/Shared_state.h"
#include "tests/Ua_test_server.h"

namespace {

// Drives the real channel thread on channel 4 through the shared tables and its thread mark, with
// a loopback server as the value source. The tables are filled before the start; after it the test
// polls with Wait_for, since both threads run side by side. A command goes the other way: written
// into slot 1, carried out by the thread and answered in its operation type.
constexpr int Ch = 4;

// Tries done every 5 ms and gives false once ms have passed, so the caller chooses whether a
// timeout ends the test.
template <class F>
bool Wait_for(F done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(Opc_thread, RunsOnItsOwnThreadBesideReadersAndACommandSourceAndEnds) {
  Reset_shared_state();
  ua_test::Server server;
  server.Set_double("ns=2;s=U1", 10);
  server.Set_double("ns=2;s=Sp", 0);
  Channel_record& ch = Channel_table[Ch];
  ch.Kanal = Ch;
  ch.Protocol_code = Protocol_opc;
  ch.In_use = 1;
  ch.KOMMENTAAR = "opc.tcp://127.0.0.1:" + std::to_string(server.Port());
  ch.Controller_count = 1;
  ch.Slot[1].Kontr = 21;
  ch.Slot[1].In_use = 1;
  ch.Slot[1].Prot_ver = 100;
  Allocate_object_table(3);
  Object_count = 2;
  for (int p = 1; p <= 2; ++p) {
    Object_record& o = Object_table[size_t(p)];
    o.MOOTMISE_ID = p;
    o.TUUP = p == 1 ? Type_AI : Type_AO;
    o.AT_KONTR = 21;
    o.NIMI = p == 1 ? "ns=2;s=U1" : "ns=2;s=Sp";
    o.KONV_TUUP = Mode_IEC_IEC;
  }
  Thread_mark mark = OPC_acq_threads[Ch].Begin();
  // The generation is read before the mark is moved into the thread; Attach needs it afterwards to
  // pair the pointer with this start.
  const uint32_t generation = mark.Generation();
  comm_OPC_acq* t = Start_thread<comm_OPC_acq>(uint8_t(Ch), std::move(mark));
  OPC_acq_threads[Ch].Attach(generation, t);

  ASSERT_TRUE(Wait_for([] { return Channel_table[Ch].Slot[1].Contr_state == State_working; }, 5000));
  // Values change while this thread reads them.
  double seen = 0;
  for (int i = 1; i <= 20; ++i) {
    server.Set_double("ns=2;s=U1", 10 + i);
    const Object_record& o = Object_table[1];
    // A timeout here does not stop the loop; the check for 30 (10 + 20) after it catches a last
    // value that never came.
    Wait_for([&] {
      (void)OPC_batch_busy.load();
      seen = o.Object_value_ring.Get(o.Newest_slot).value;
      return seen == 10 + i;
    }, 2000);
  }
  EXPECT_EQ(seen, 30);

  Controller_record& c = Channel_table[Ch].Slot[1];
  c.TC_object_id = 2;
  c.TC_object_name = "ns=2;s=Sp";
  c.TC_value = 7.5f;
  // Set after id, name and value, because the running thread may take the command as soon as it is
  // marked.
  c.TC_operation_type = Type_AO;
  Channel_table[Ch].TC_request = 1;
  ASSERT_TRUE(Wait_for([&] { return c.TC_operation_type == TC_executed; }, 5000));
  c.TC_operation_type = TC_none;
  ASSERT_EQ(server.Writes().size(), 1u);

  OPC_acq_threads[Ch].Terminate();
  ASSERT_TRUE(Wait_for([] { return !OPC_acq_threads[Ch].Is_running(); }, 5000));
  EXPECT_TRUE(Worker_thread::Wait_all_ended(5000));
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_failed);
  EXPECT_EQ(Channel_table[Ch].In_use, 1);
  OPC_acq_threads[Ch].Reset();
  Reset_shared_state();
}

}  // namespace
