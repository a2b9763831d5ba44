// Change records sent by several acquisition threads at once while the main
// thread sends keep-alives and serves the sockets: every record arrives
// whole, none is lost, none interleaves with another, and the socket's
// re-creation under the senders neither cuts a frame nor races them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "core/Code_tables.h"
#include "core/Common.h"
#include "core/Globals.h"
#include "program/IEC_serv.h"
#include "core/Object_table.h"
#include "core/Settings_file.h"
#include "program/Shared_state.h"
#include "core/Small_files.h"
#include "core/Ticks.h"
#include "platform/Main_loop.h"
#include "tests/Loopback_server.h"
#include "tests/Test_folder.h"
#include "upper/Server_link.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int Writers = 4;

class Server_link_concurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Working_folder = dir.Path();
    Conf.data_path = dir.Path();
    Set_main_loop(&loop);
    Reset_server_link();
    Reset_tick_state();
    Set_change_record_sink(nullptr);
    Form2_main = &main;
    Startup_busy = 0;
    Station_active = 1;
    Own_concentrator_number = 3;
    Allocate_object_table(Writers + 1);
    Object_count = Writers;
    for (int p = 1; p <= Writers; ++p) {
      Object_record& o = Object_table[static_cast<size_t>(p)];
      o.MOOTMISE_ID = 100 + p;
      o.TUUP = Type_AI;
      o.Cur_type_id = 13;
      o.Newest_slot = 1;
      // Not running: a connect repeats nothing of theirs, so every record on
      // the wire is one a writer sent.
      o.Running = 0;
    }
  }
  void TearDown() override {
    Reset_server_link();
    Allocate_object_table(1);
    Object_count = 0;
    Form2_main = nullptr;
    Station_active = 0;
    Own_concentrator_number = 0;
    Set_main_loop(nullptr);
  }

  // Each writer sends `count` records of its own object with the values 0,
  // 1, 2, ... while the main thread serves the link (and whatever `each`
  // adds) until all writers are done.
  void Run_writers(int count, std::vector<Loopback_server*> servers, const std::function<void(int)>& each) {
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int w = 1; w <= Writers; ++w)
      threads.emplace_back([w, count, &done] {
        Object_record& o = Object_table[static_cast<size_t>(w)];
        for (int i = 0; i < count; ++i) Send_value_to_servers('A', 1, o, static_cast<float>(i), 1);
        done.fetch_add(1);
      });
    for (int round = 0; done.load() < Writers && round < 100000; ++round) {
      Service_server_sockets(1);
      for (Loopback_server* s : servers) s->Poll(0);
      if (each) each(round);
    }
    for (auto& t : threads) t.join();
  }

  // The records of one connection's stream by object id: their values in
  // the order they came.
  static std::map<int32_t, std::vector<float>> Records_by_object(const Bytes& stream, bool* whole) {
    std::map<int32_t, std::vector<float>> by_id;
    for (const Bytes& f : Split_frames(stream, whole)) {
      if (f[3] != 'A') continue;  // keep-alives
      EXPECT_EQ(f.size(), 24u);
      int32_t id;
      float v;
      std::memcpy(&id, f.data() + 5, 4);
      std::memcpy(&v, f.data() + 9, 4);
      by_id[id].push_back(v);
    }
    return by_id;
  }

  // A record names one of the writers' objects.
  static bool Is_writer_id(int32_t id) {
    for (int p = 1; p <= Writers; ++p)
      if (id == Object_ID_code(Object_table[static_cast<size_t>(p)].MOOTMISE_ID, Own_concentrator_number))
        return true;
    return false;
  }

  Test_folder dir;
  Manual_dispatcher loop;
  TForm2_main main;
};

TEST_F(Server_link_concurrency, RecordsOfSeveralThreadsArriveWholeInOrderOnBothServers) {
  Loopback_server first, second;
  Conf.server_ip = "127.0.0.1";
  Conf.server_port = first.Port();
  Conf.second_server_ip = "127.0.0.1";
  Conf.second_server_port = second.Port();
  Create_socket();
  for (int i = 0; i < 2000 && !(Server_socket_connected(1) && Server_socket_connected(2) &&
                                 first.Accepted() == 1 && second.Accepted() == 1);
       ++i) {
    Service_server_sockets(2);
    first.Poll(1);
    second.Poll(1);
  }
  ASSERT_TRUE(Server_socket_connected(1) && Server_socket_connected(2));

  constexpr int Count = 400;
  // The main thread's keep-alives go out on the same connections meanwhile.
  Run_writers(Count, {&first, &second}, [this](int round) {
    if (round % 20 == 0) main.Keep_alive_message();
  });
  const size_t records = size_t{Writers} * Count * 24;
  for (int i = 0; i < 2000 && (first.Received(0).size() < records || second.Received(0).size() < records); ++i) {
    first.Poll(2);
    second.Poll(2);
  }
  for (Loopback_server* s : {&first, &second}) {
    bool whole = false;
    const auto by_id = Records_by_object(s->Received(0), &whole);
    EXPECT_TRUE(whole);
    ASSERT_EQ(by_id.size(), size_t{Writers});
    for (const auto& [id, values] : by_id) {
      ASSERT_EQ(values.size(), size_t{Count}) << id;
      for (int i = 0; i < Count; ++i) ASSERT_EQ(values[static_cast<size_t>(i)], static_cast<float>(i)) << id;
    }
  }
  for (int p = 1; p <= Writers; ++p) {
    EXPECT_EQ(Object_table[static_cast<size_t>(p)].Server_send_failed[1], 0);
    EXPECT_EQ(Object_table[static_cast<size_t>(p)].Server_send_failed[2], 0);
  }
}

TEST_F(Server_link_concurrency, ReCreatingTheSocketsUnderTheSendersCutsNoFrame) {
  Loopback_server server;
  Conf.server_ip = "127.0.0.1";
  Conf.server_port = server.Port();
  Create_socket();
  std::atomic<bool> stop{false};
  // The writers keep pace with the server's reading: each sends a burst per
  // round of the main thread's loop, which reads everything waiting, so at
  // most two rounds' bursts (12 kB) are ever unread. Unpaced, they fill the
  // socket whenever the scheduler leaves the main thread behind, and a record
  // the full socket takes in part ends the connection on a cut frame by
  // design (a test of its own); that is not the re-creation this test is
  // about.
  constexpr int Burst = 64;
  std::atomic<int> rounds{0};
  const auto next_round = [&rounds] {
    rounds.fetch_add(1);
    rounds.notify_all();
  };
  std::vector<int> sent(Writers + 1, 0);
  std::vector<std::thread> threads;
  for (int w = 1; w <= Writers; ++w)
    threads.emplace_back([w, &stop, &sent, &rounds] {
      Object_record& o = Object_table[static_cast<size_t>(w)];
      int i = 0;
      int round = rounds.load();
      for (; !stop.load() && i < 1000000; ++i) {
        if (i > 0 && i % Burst == 0) {
          rounds.wait(round);
          round = rounds.load();
          if (stop.load()) break;
        }
        Send_value_to_servers('A', 1, o, static_cast<float>(i), 1);
      }
      sent[static_cast<size_t>(w)] = i;
    });
  // The sockets are closed, freed and created again while the writers send,
  // each time once the new connection carries records.
  constexpr size_t Recreations = 4;
  for (size_t k = 0; k <= Recreations; ++k) {
    for (int i = 0; i < 4000 && !(server.Accepted() == k + 1 && server.Received(k).size() > 2000); ++i) {
      Service_server_sockets(1);
      server.Poll(0);
      next_round();
    }
    EXPECT_EQ(server.Accepted(), k + 1);
    if (server.Accepted() != k + 1) break;  // the writers are stopped first
    if (k < Recreations) Create_socket();
  }
  stop = true;
  next_round();
  for (auto& t : threads) t.join();
  ASSERT_EQ(server.Accepted(), Recreations + 1);
  for (int i = 0; i < 200; ++i) {
    Service_server_sockets(1);
    server.Poll(1);
  }
  std::map<int32_t, size_t> delivered;
  for (size_t c = 0; c < server.Accepted(); ++c) {
    // Each connection begins and ends on whole frames; each object's values
    // come in the order they were sent. Which writers reached which
    // connection is up to the scheduler and the lock, not the link.
    bool whole = false;
    const auto by_id = Records_by_object(server.Received(c), &whole);
    EXPECT_TRUE(whole) << "connection " << c;
    for (const auto& [id, values] : by_id) {
      EXPECT_TRUE(Is_writer_id(id)) << "connection " << c << " id " << id;
      delivered[id] += values.size();
      for (size_t i = 1; i < values.size(); ++i) ASSERT_LT(values[i - 1], values[i]) << id;
    }
    EXPECT_TRUE(server.Ended(c) || c + 1 == server.Accepted()) << "connection " << c;
  }
  // A record that had no socket to go to is never silently lost: its object
  // carries the failed mark for the repetition.
  for (int w = 1; w <= Writers; ++w) {
    const Object_record& o = Object_table[static_cast<size_t>(w)];
    const size_t got = delivered[Object_ID_code(o.MOOTMISE_ID, Own_concentrator_number)];
    EXPECT_LE(got, size_t(sent[static_cast<size_t>(w)])) << w;
    if (got < size_t(sent[static_cast<size_t>(w)])) {
      EXPECT_EQ(o.Server_send_failed[1], 1) << w;
      EXPECT_EQ(Resend_pending, 1);
    }
  }
}

}  // namespace
