// Writes from a thread other than the main thread's into the connection
// table: a close while the thread writes, a peer that stops reading under a
// thread's writes, and the IEC-104 station thread writing its centre's
// connection while the main thread closes it and a new one takes its place.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/Threads.h"
#include "tests/IEC104_fixture.h"
#include "tests/IEC104_upper.h"
#include "upper/IEC104_server.h"
#include "upper/IEC_com.h"
#include "upper/Tcp_connection_table.h"

namespace {

using Clock = std::chrono::steady_clock;

// Octet i of the stream a writer sends.
uint8_t Stream_octet(size_t i) { return static_cast<uint8_t>(i * 7 + i / 251); }

class Table_threads : public ::testing::Test {
 protected:
  void Open(size_t limit = Peer_send_backlog_limit) {
    Tcp_connection_table::Hooks h;
    h.on_send_failure = [this](Table_connection&, Send_failure why, int) { failures.push_back(why); };
    h.on_close = [this](Table_connection&) { ++closed; };
    table = std::make_unique<Tcp_connection_table>(std::move(h), limit);
    ASSERT_TRUE(table->Listen("127.0.0.1", 0));
    peer = std::make_unique<Peer>("127.0.0.1", "127.0.0.1", table->Port());
    ASSERT_TRUE(Pump([&] { return table->Count() == 1; }));
  }
  void TearDown() override {
    table.reset();
    QCoreApplication::processEvents();
  }
  // The main thread's loop: the sockets and what is posted to it.
  bool Pump(const std::function<bool()>& cond, int seconds = 5) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      table->Poll(1);
      QCoreApplication::processEvents();
      if (cond()) return true;
    }
    return false;
  }
  std::unique_ptr<Tcp_connection_table> table;
  std::unique_ptr<Peer> peer;
  std::vector<Send_failure> failures;
  int closed = 0;
};

// The main thread closes the connection while a thread writes a stream to
// it: the write under way ends first, the later ones write nothing, and the
// peer gets an unbroken front of the stream.
TEST_F(Table_threads, ACloseWhileAThreadWritesEndsItsWritesCleanly) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::shared_ptr<Peer_writer> writer = table->Connections()[0]->Writer();
  std::atomic<size_t> written{0};
  std::atomic<bool> refused{false};
  std::thread t([&] {
    uint8_t chunk[300];
    size_t at = 0;
    while (!refused && at < 50'000'000) {
      for (size_t i = 0; i < sizeof chunk; ++i) chunk[i] = Stream_octet(at + i);
      if (!writer->Write(chunk, sizeof chunk)) {
        refused = true;
        break;
      }
      at += sizeof chunk;
      written = at;
    }
  });
  ASSERT_TRUE(Pump([&] {
    peer->Read();
    return peer->in.size() > 200'000;
  }));
  table->Drop(table->Connections()[0].get());
  const size_t at_close = written;
  t.join();
  EXPECT_TRUE(refused);
  // Nothing went out after the close was done.
  EXPECT_LE(written.load(), at_close + 300);
  ASSERT_TRUE(Pump([&] {
    peer->Read();
    return peer->closed;
  }));
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(closed, 1);
  ASSERT_LE(peer->in.size(), written.load());
  size_t bad = 0;
  for (size_t i = 0; i < peer->in.size(); ++i)
    if (peer->in[i] != Stream_octet(i)) ++bad;
  EXPECT_EQ(bad, 0u);
}

// A thread writes to a peer that stops reading: the write that passes the
// bound is refused, and the main thread is told: the overflow reported
// once, the connection closed.
TEST_F(Table_threads, APeerThatStopsReadingUnderAThreadsWritesIsClosedByTheMainThread) {
  ASSERT_NO_FATAL_FAILURE(Open(16384));
  const std::shared_ptr<Peer_writer> writer = table->Connections()[0]->Writer();
  std::atomic<bool> refused{false};
  std::thread t([&] {
    const std::vector<uint8_t> chunk(1000, 0x44);
    for (int i = 0; i < 1'000'000 && !refused; ++i)
      if (!writer->Write(chunk.data(), static_cast<int>(chunk.size()))) refused = true;
  });
  ASSERT_TRUE(Pump([&] { return refused && table->Count() == 0; }, 20));
  t.join();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], Send_failure::Overflow);
  EXPECT_EQ(closed, 1);
}

// The IEC-104 station with its real thread writing one I-frame after another
// to its centre, which acknowledges every eighth: the main thread closes the
// connection under way (as at a role change), the centre connects again,
// and the new connection starts from nothing: STARTDT, then I-frames from
// N(S) 0, nothing of the old stream.
using Station_threads = IEC104_station;

TEST_F(Station_threads, AConnectionClosedWhileTheThreadWritesIsFollowedByAFreshOne) {
  poll_wait_ms = 1;
  Channel(1, "*127.0.0.2");
  Set_up_IEC104_upper(1, 1);
  Conf.k104_server_max_unacknowledged_count_104 = 12;
  Conf.k104_server_max_message_count_difference_104 = 8;
  std::atomic<uint32_t> point{0};
  data_layer.send = [&](comm_IEC_retr& t) {
    const uint32_t n = point++;
    const uint8_t asdu[] = {1, 0x01, 3, 0, 1, 0, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0,
                            static_cast<uint8_t>(n & 1)};
    uint8_t* f = t.Answer_frame;
    const int l = static_cast<int>(sizeof asdu) + 2;
    f[0] = f[3] = 0x68;
    f[1] = f[2] = static_cast<uint8_t>(l);
    f[4] = 0x08;
    f[5] = 0x01;
    std::memcpy(f + 6, asdu, sizeof asdu);
    f[l + 4] = 0;
    f[l + 5] = 0x16;
    t.Answer_length = static_cast<int16_t>(l + 6);
  };
  Thread_mark mark = IEC_retr_threads[1].Begin();
  const uint32_t generation = mark.Generation();
  IEC_retr_threads[1].Attach(generation, Start_thread<comm_IEC_retr>(uint8_t{1}, std::move(mark), &data_layer));

  // A centre that reads every I-frame in order and acknowledges every
  // eighth; the count of I-frames it took.
  auto take_frames = [&](Peer& c, uint16_t& v_r, int frames) {
    int got = 0;
    return Pump(
        [&] {
          for (Bytes a = c.Next_apdu(); !a.empty(); a = c.Next_apdu()) {
            if ((a[2] & 0x01) != 0) continue;
            if (((a[2] >> 1) | (a[3] << 7)) != v_r) return true;  // out of order: stop, checked below
            v_r = static_cast<uint16_t>((v_r + 1) % 32768);
            if (++got % 8 == 0) c.Send(S_frame(v_r));
          }
          return got >= frames || c.closed;
        },
        20000);
  };

  Peer& first = Centre("127.0.0.2");
  ASSERT_TRUE(Pump([] { return IEC_retr_threads[1].Connected != 0; }));
  first.Send(U_frame(U_STARTDT_act));
  ASSERT_EQ(Receive(first), U_frame(U_STARTDT_con));
  uint16_t v_r = 0;
  ASSERT_TRUE(take_frames(first, v_r, 400));
  ASSERT_GE(v_r, 400);
  // Closed by the main thread while the thread is writing on.
  Close_104_connections_at_role_change();
  ASSERT_TRUE(Pump([&] { return first.closed; }));

  Peer& again = Centre("127.0.0.2");
  ASSERT_TRUE(Pump([&] { return Server_104_connection_count() == 1 && IEC_retr_threads[1].Connected != 0; }));
  // Nothing comes before the centre's STARTDT.
  for (int i = 0; i < 50; ++i) Step();
  EXPECT_TRUE(again.in.empty());
  again.Send(U_frame(U_STARTDT_act));
  ASSERT_EQ(Receive(again), U_frame(U_STARTDT_con));
  uint16_t v_r2 = 0;
  ASSERT_TRUE(take_frames(again, v_r2, 200));
  EXPECT_GE(v_r2, 200);
  EXPECT_FALSE(again.closed);

  IEC_retr_threads[1].Terminate();
  ASSERT_TRUE(Pump([&] { return !IEC_retr_threads[1].Is_running(); }, 200000));
  EXPECT_TRUE(Worker_thread::Wait_all_ended(5000));
}

// A station thread that closes its connection hands the close to the main
// thread and does not wait for it. Until the main thread has done it, the
// connection still looks bound: the thread must not take it up again as a
// new one and answer on it (here the STARTDT that followed the bad frame).
TEST_F(Station_threads, AConnectionTheThreadClosedIsNotTakenUpAgainBeforeTheMainThreadClosesIt) {
  Conf.log_level = 0;  // the thread's log lines would wait for the main thread
  Channel(1, "*127.0.0.2");
  Set_up_IEC104_upper(1, 1);
  comm_IEC_retr::Set_no_waits(true);
  comm_IEC_retr station(1, Thread_mark{}, &data_layer);
  station.Open_IEC_uplink();
  station.IEC_retr_pass();  // the first pass only waits
  auto pass_on_other_thread = [&] { std::thread([&] { station.IEC_retr_pass(); }).join(); };
  auto read_into_record = [&] {
    for (int i = 0; i < 2000 && Server104_connection_table[0].Receive_count == 0; ++i) Poll_server_socket_104(1);
  };

  Peer& c = Centre("127.0.0.2");
  for (int i = 0; i < 2000 && !IEC_retr_threads[1].Connected; ++i) Poll_server_socket_104(1);
  ASSERT_TRUE(IEC_retr_threads[1].Connected);
  // An I-frame before STARTDT: the thread closes the connection.
  c.Send(I_frame(0, 0, Command_asdu));
  read_into_record();
  pass_on_other_thread();
  ASSERT_EQ(Server_104_connection_count(), 1);  // the close waits for the main thread
  c.Send(U_frame(U_STARTDT_act));
  read_into_record();
  pass_on_other_thread();  // the link starts again from its first wait
  pass_on_other_thread();
  for (int i = 0; i < 20; ++i) Poll_server_socket_104(1);
  c.Read();
  EXPECT_TRUE(c.in.empty());
  // Now the main thread closes it.
  for (int i = 0; i < 2000 && !c.closed; ++i) {
    QCoreApplication::processEvents();
    Poll_server_socket_104(1);
    c.Read();
  }
  EXPECT_TRUE(c.closed);
  EXPECT_TRUE(c.in.empty());
}

// The station thread sleeps on its centre's socket as well as on its
// wake-up. A centre that has ended its connection leaves the socket readable
// for good: until the main thread comes to close it, the thread must not
// wake for it pass after pass.
TEST_F(Station_threads, AnEndedConnectionDoesNotKeepTheThreadAwakeUntilTheMainThreadClosesIt) {
  poll_wait_ms = 1;
  comm_IEC_retr::Set_idle_wait_ms(600000);
  Channel(1, "*127.0.0.2");
  Set_up_IEC104_upper(1, 1);
  std::atomic<int> passes{0};
  data_layer.send = [&](comm_IEC_retr&) { ++passes; };
  Thread_mark mark = IEC_retr_threads[1].Begin();
  const uint32_t generation = mark.Generation();
  IEC_retr_threads[1].Attach(generation, Start_thread<comm_IEC_retr>(uint8_t{1}, std::move(mark), &data_layer));
  Peer& c = Centre("127.0.0.2");
  ASSERT_TRUE(Pump([] { return IEC_retr_threads[1].Connected != 0; }));
  c.Send(U_frame(U_STARTDT_act));
  ASSERT_EQ(Receive(c), U_frame(U_STARTDT_con));
  ASSERT_TRUE(Pump([] { return Upper_channel_table[1].Data_transfer_on != 0; }));
  // The main thread looks away while the centre ends the connection.
  c.Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int at_end = passes;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(passes - at_end, 20);
  ASSERT_TRUE(Pump([] { return Server_104_connection_count() == 0 && !IEC_retr_threads[1].Connected; }));
  IEC_retr_threads[1].Terminate();
  ASSERT_TRUE(Pump([&] { return !IEC_retr_threads[1].Is_running(); }, 200000));
  comm_IEC_retr::Set_idle_wait_ms(0);
  EXPECT_TRUE(Worker_thread::Wait_all_ended(5000));
}

// The thread reads its centre's connection itself, woken by the octets:
// the main thread stops watching it once the thread has it, so that it is
// not woken for every frame, and still closes it when the centre ends it.
TEST_F(Station_threads, TheMainThreadLeavesTheReadingToTheThreadAndStillSeesTheEnd) {
  poll_wait_ms = 1;
  Channel(1, "*127.0.0.2");
  Set_up_IEC104_upper(1, 1);
  Thread_mark mark = IEC_retr_threads[1].Begin();
  const uint32_t generation = mark.Generation();
  IEC_retr_threads[1].Attach(generation, Start_thread<comm_IEC_retr>(uint8_t{1}, std::move(mark), &data_layer));
  Peer& c = Centre("127.0.0.2");
  ASSERT_TRUE(Pump([] { return IEC_retr_threads[1].Connected != 0; }));
  const int slot = IEC_retr_threads[1].Connection_index;
  c.Send(U_frame(U_STARTDT_act));
  ASSERT_EQ(Receive(c), U_frame(U_STARTDT_con));
  for (int i = 0; i < 30; ++i) {
    c.Send(U_frame(U_TESTFR_act));
    ASSERT_EQ(Receive(c), U_frame(U_TESTFR_con)) << i;
  }
  EXPECT_FALSE(Main_thread_reads_104(slot));
  EXPECT_EQ(Server104_connection_table[slot].Receive_count, 0) << "nothing read by the main thread";
  c.Close();
  EXPECT_TRUE(Pump([] { return Server_104_connection_count() == 0 && !IEC_retr_threads[1].Connected; }));
  IEC_retr_threads[1].Terminate();
  ASSERT_TRUE(Pump([&] { return !IEC_retr_threads[1].Is_running(); }, 200000));
  EXPECT_TRUE(Worker_thread::Wait_all_ended(5000));
}

}  // namespace
