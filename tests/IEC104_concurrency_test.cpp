// comm_IEC_retr threads running for real beside the main thread's socket
// loop: two centres at once, and the end of a thread closing its centre.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/Code_tables.h"
#include "core/Event_ring.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "tests/IEC104_fixture.h"
#include "tests/IEC104_upper.h"

namespace {

using IEC104_threads = IEC104_station;

// Starts the real thread of an upper channel into its table entry.
void Start_real(int u, Iec_data_layer* data_layer = nullptr) {
  Thread_mark mark = IEC_retr_threads[u].Begin();
  const uint32_t generation = mark.Generation();
  comm_IEC_retr* t = Start_thread<comm_IEC_retr>(static_cast<uint8_t>(u), std::move(mark), data_layer);
  IEC_retr_threads[u].Attach(generation, t);
}

TEST_F(IEC104_threads, TwoCentresAtOnceThenTheThreadsEndAndCloseThem) {
  poll_wait_ms = 1;
  Channel(1, "*127.0.0.2");
  Channel(2, "*127.0.0.3");
  Start_real(1, &data_layer);
  Start_real(2, &data_layer);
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

// A real thread with nothing to do sleeps on its wake-up, its idle bound set
// far beyond the test's own: only the wake-ups of the socket and of the event
// ring can bring its answer to the centre's STARTDT and the change stored
// afterwards.
TEST_F(IEC104_threads, AnIdleThreadAnswersItsCentreAndSendsAChangeOnlyByItsWakeUps) {
  struct Idle_bound {
    Idle_bound() { comm_IEC_retr::Set_idle_wait_ms(3600 * 1000); }
    ~Idle_bound() { comm_IEC_retr::Set_idle_wait_ms(0); }
  } idle_bound;
  poll_wait_ms = 1;
  Reset_event_ring();
  Current_time_record.Set(Time_record{2026, 10, 5, 9, 8, 7, 12, 345});
  Last_event_time = Current_time_record.Get();  // the hour is marked: no clock message
  Upper_channel_record& up = Set_up_IEC104_upper(1, 1);
  up.KOMMENTAAR = "*127.0.0.2";
  Allocate_object_table(2);
  Object_count = 1;
  Object_record& o = Object_table[1];
  o.YT_KONTR_1 = 1;
  o.YT_OBJ = 101;
  o.TUUP = Type_BI;
  o.KONV_TUUP = Mode_IEC_IEC;
  o.Newest_slot = 1;
  o.Upper_read_slot[1] = 1;
  o.Running = 1;
  Start_real(1);
  Peer& c = Centre("127.0.0.2");
  // Each step polls the sockets for 1 ms: these bounds are minutes.
  constexpr int Steps = 120000;
  const auto receive = [&] {
    Pump([&] { return c.in.size() >= 2 && c.in.size() >= static_cast<size_t>(c.in[1]) + 2; }, Steps);
    return c.Next_apdu();
  };
  ASSERT_TRUE(Pump([] { return IEC_retr_threads[1].Connected != 0; }, Steps));
  c.Send(U_frame(U_STARTDT_act));
  EXPECT_EQ(receive(), U_frame(U_STARTDT_con));

  const Slot_time when{345, 7, 8, 9, 10, 26, Slot_source_device};
  Store_object_value(o, 1, 2, 0, 30, 3, &when, 'D');
  const Bytes change = receive();
  // Single point with time tag, one object, spontaneous, object 101 ON.
  ASSERT_EQ(change.size(), 6u + 6u + 11u);
  EXPECT_EQ(change[6], 30);
  EXPECT_EQ(change[7], 1);
  EXPECT_EQ(change[8], 3);
  EXPECT_EQ(change[12], 101);
  EXPECT_EQ(change[15] & 0x01, 1);

  IEC_retr_threads[1].Terminate();
  EXPECT_TRUE(Pump([&] { return c.closed && !IEC_retr_threads[1].Is_running(); }, Steps));
  EXPECT_TRUE(Worker_thread::Wait_all_ended(60000));
  Allocate_object_table(0);
  Reset_event_ring();
  Clear_last_event_time();
}

// An acquisition thread storing digital changes into a few objects while
// the station's thread reads them for its centre: every change goes out
// once and in order, also when a store lands between the reader's look at
// the newest slot and its clearing of the pending flag.
TEST(IEC_data_concurrency, EveryDigitalChangeStoredDuringTheReadGoesOutOnceInOrder) {
  constexpr int Objects = 4;
  constexpr int Changes = 20000;
  Test_folder dir;
  Set_default_settings();
  Conf.data_path = dir.Path();
  Reset_event_ring();
  Clear_last_event_time();
  for (auto& u : Upper_channel_table) u = Upper_channel_record{};
  for (auto& m : Upper_mark_slot) m = 0;
  Current_time_record.Set(Time_record{2026, 10, 5, 9, 8, 7, 12, 345});
  Last_event_time = Current_time_record.Get();  // the hour is marked: no clock messages
  Set_up_IEC104_upper(1, 1);
  Set_up_digital_points_of_upper_1(Objects);
  comm_IEC_retr::Set_no_waits(true);
  comm_IEC_retr reader(1, Thread_mark{});
  reader.Open_IEC_uplink();

  // Change n of an object: ON for even n, its number in the time tag's
  // milliseconds. The writer stays a few changes an object ahead, well
  // inside the value ring.
  std::atomic<bool> failed{false}, writer_done{false};
  std::thread writer([&] {
    for (int i = 0; i < Changes && !failed; ++i) {
      for (int spin = 0; Event_ring_backlog(1) > 3 * Objects && !failed; ++spin) std::this_thread::yield();
      const int p = 1 + i % Objects;
      const int n = i / Objects;
      const Slot_time when{static_cast<uint16_t>(n % 60000), 7, 8, 9, 10, 26, Slot_source_device};
      Store_object_value(Object_table[p], p, n % 2 == 0 ? 2 : 1, 0, 30, 3, &when, 'D');
    }
    writer_done = true;
  });
  int next[Objects + 1] = {};
  int received = 0;
  long idle = 0;
  std::string error;
  // Only a guard against a hang: a sound run ends long before.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (received < Changes && error.empty() && std::chrono::steady_clock::now() < give_up) {
    reader.Answer_length = 0;
    Send_data(reader);
    const int len = reader.Answer_length;
    if (len == 0) {
      // Nothing more comes once the writer has ended and the reader has
      // caught up with the ring; a very long run of empty passes is a hang.
      ++idle;
      if ((writer_done && Event_ring_backlog(1) == 0 && idle > 1000) || idle > 2000000) break;
      std::this_thread::yield();
      continue;
    }
    idle = 0;
    const uint8_t* a = reader.Answer_frame + 6;
    const int count = a[1] & 0x7F;
    if (a[0] != 30 || a[2] != 3 || 6 + count * 11 != len - 8) {
      error = "unexpected ASDU";
      break;
    }
    for (int k = 0; k < count; ++k) {
      const uint8_t* e = a + 6 + k * 11;
      const int p = e[0] - 100;
      const int n = e[4] | (e[5] << 8);
      if (p < 1 || p > Objects || n != next[p] || (e[3] & 0x03) != (n % 2 == 0 ? 1 : 0)) {
        error = "object " + std::to_string(p) + ": change " + std::to_string(n) + " where " +
                std::to_string(p >= 1 && p <= Objects ? next[p] : -1) + " was due";
        break;
      }
      ++next[p];
      ++received;
    }
  }
  failed = !error.empty() || received < Changes;
  writer.join();
  comm_IEC_retr::Set_no_waits(false);
  EXPECT_EQ(error, "");
  EXPECT_EQ(received, Changes);
  Allocate_object_table(0);
  Reset_event_ring();
  Clear_last_event_time();
  for (auto& u : Upper_channel_table) u = Upper_channel_record{};
}

}  // namespace
