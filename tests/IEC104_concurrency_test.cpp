// comm_IEC_retr threads running for real beside the main thread's socket
// loop: two centres at once, and the end of a thread closing its centre.
#include <gtest/gtest.h>

#include "tests/IEC104_fixture.h"

namespace {

using IEC104_threads = IEC104_station;

// Starts the real thread of an upper channel into its table entry.
void Start_real(int u) {
  Thread_mark mark = IEC_retr_threads[u].Begin();
  const uint32_t generation = mark.Generation();
  comm_IEC_retr* t = Start_thread<comm_IEC_retr>(static_cast<uint8_t>(u), std::move(mark));
  IEC_retr_threads[u].Attach(generation, t);
}

TEST_F(IEC104_threads, TwoCentresAtOnceThenTheThreadsEndAndCloseThem) {
  poll_wait_ms = 1;
  Channel(1, "*127.0.0.2");
  Channel(2, "*127.0.0.3");
  Start_real(1);
  Start_real(2);
  Peer& a = Centre("127.0.0.2");
  Peer& b = Centre("127.0.0.3");
  ASSERT_TRUE(Pump([] { return IEC_retr_threads[1].Connected && IEC_retr_threads[2].Connected; }));
  a.Send(U_frame(U_STARTDT_act));
  b.Send(U_frame(U_STARTDT_act));
  EXPECT_EQ(Receive(a), U_frame(U_STARTDT_con));
  EXPECT_EQ(Receive(b), U_frame(U_STARTDT_con));
  for (uint16_t n = 0; n < 20; ++n) {
    a.Send(I_frame(n, 0, Command_asdu));
    b.Send(U_frame(U_TESTFR_act));
    EXPECT_EQ(Receive(b), U_frame(U_TESTFR_con));
  }
  // w = 6 (default): three S-frames for eighteen, the rest after t2.
  EXPECT_EQ(Receive(a), S_frame(6));
  EXPECT_EQ(Receive(a), S_frame(12));
  EXPECT_EQ(Receive(a), S_frame(18));
  ASSERT_TRUE(Pump([] { return Parse_ASDU_calls == 20; }, 20000));
  IEC_retr_threads[1].Terminate();
  IEC_retr_threads[2].Terminate();
  ASSERT_TRUE(Pump([&] { return a.closed && b.closed && !IEC_retr_threads[1].Is_running() &&
                                !IEC_retr_threads[2].Is_running(); }, 200000));
  EXPECT_TRUE(Worker_thread::Wait_all_ended(5000));
}

}  // namespace
