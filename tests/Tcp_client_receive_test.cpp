// A connected client's read in one call: what came, nothing, the peer's
// orderly end and its reset each read as Check and Receive read them
// together, and a full buffer reads nothing.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/Tcp_client.h"
#include "tests/Loopback_server.h"

namespace {

using Kind = Tcp_client::Event_kind;

struct Connected_pair {
  Loopback_server server;
  Tcp_client client{"receive"};
  Connected_pair() {
    client.Set_address("127.0.0.1", server.Port());
    client.Open();
    for (int i = 0; i < 1000 && client.Current_state() != Tcp_client::State::Connected; ++i) {
      Tcp_client::Wait_any({&client}, 10);
      if (client.Check().kind == Kind::Connected) client.Mark_connected();
      server.Poll(0);
    }
    for (int i = 0; i < 1000 && server.Accepted() == 0; ++i) server.Poll(1);
  }
  // Waits for the socket, then reads once.
  Tcp_client::Event Read(uint8_t* in, int room) {
    Tcp_client::Wait_any({&client}, 2000);
    return client.Check_and_receive(in, room);
  }
};

TEST(Tcp_client_receive, Reads_what_came_in_one_call_and_nothing_when_nothing_came) {
  Connected_pair p;
  ASSERT_TRUE(p.client.Connected());
  uint8_t in[16] = {};
  EXPECT_EQ(p.client.Check_and_receive(in, sizeof in).kind, Kind::None);
  ASSERT_TRUE(p.server.Send({0x68, 4, 1, 0, 2, 0}));
  const Tcp_client::Event e = p.Read(in, sizeof in);
  EXPECT_EQ(e.kind, Kind::Readable);
  ASSERT_EQ(e.waiting, 6);
  EXPECT_EQ(std::vector<uint8_t>(in, in + 6), (std::vector<uint8_t>{0x68, 4, 1, 0, 2, 0}));
  EXPECT_EQ(p.client.Check_and_receive(in, sizeof in).kind, Kind::None);
  // More than the room: the rest waits for the next read.
  ASSERT_TRUE(p.server.Send({1, 2, 3, 4, 5}));
  EXPECT_EQ(p.Read(in, 3).waiting, 3);
  EXPECT_EQ(p.Read(in, 3).waiting, 2);
  EXPECT_EQ(in[1], 5);
}

TEST(Tcp_client_receive, A_full_buffer_reads_nothing_and_leaves_the_bytes) {
  Connected_pair p;
  ASSERT_TRUE(p.server.Send({7, 8}));
  uint8_t in[4] = {};
  Tcp_client::Wait_any({&p.client}, 2000);
  const Tcp_client::Event e = p.client.Check_and_receive(in, 0);
  EXPECT_EQ(e.kind, Kind::Readable);
  EXPECT_EQ(e.waiting, 0);
  EXPECT_EQ(p.Read(in, sizeof in).waiting, 2);
}

TEST(Tcp_client_receive, The_peers_end_and_reset_read_as_Check_reads_them) {
  struct Case {
    const char* name;
    bool reset;
    Kind kind;
    int code;
  };
  const Case cases[] = {
      {"orderly end", false, Kind::Peer_closed, 0},
      {"reset", true, Kind::Error, 10054},
  };
  for (const Case& c : cases) {
    Connected_pair p;
    ASSERT_TRUE(p.client.Connected()) << c.name;
    if (c.reset)
      p.server.Reset_newest();
    else
      p.server.Drop_newest();
    uint8_t in[8];
    const Tcp_client::Event e = p.Read(in, sizeof in);
    EXPECT_EQ(e.kind, c.kind) << c.name;
    EXPECT_EQ(e.code, c.code) << c.name;
  }
}

// Whether a wait on the socket would end now.
bool Wait_would_end(const Tcp_client& c) {
  pollfd p{c.Handle(), POLLIN | POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0;
}

// Until the octets have arrived at the client's socket (or two seconds).
void Until_waiting(const Tcp_client& c, int octets) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (c.Waiting_bytes() < octets && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(c.Waiting_bytes(), octets);
}

// A reader that gathers frames: a wait ends once the mark's octets have
// come, not at the first; a read takes fewer all the same; the peer's end
// ends a wait below the mark; a new connection, maybe under the old one's
// number, gets its own mark.
TEST(Tcp_client_receive, A_low_mark_ends_a_wait_at_its_octets_and_a_read_takes_fewer) {
  Connected_pair p;
  ASSERT_TRUE(p.client.Connected());
  p.client.Set_receive_low_mark(10);
  ASSERT_TRUE(p.server.Send({1, 2, 3, 4}));
  ASSERT_NO_FATAL_FAILURE(Until_waiting(p.client, 4));
  EXPECT_FALSE(Wait_would_end(p.client));
  uint8_t in[16] = {};
  Tcp_client::Event e = p.client.Check_and_receive(in, sizeof in);
  EXPECT_EQ(e.kind, Kind::Readable);
  EXPECT_EQ(e.waiting, 4);
  ASSERT_TRUE(p.server.Send({1, 2, 3, 4, 5, 6, 7, 8, 9}));
  ASSERT_NO_FATAL_FAILURE(Until_waiting(p.client, 9));
  EXPECT_FALSE(Wait_would_end(p.client));
  ASSERT_TRUE(p.server.Send({10}));
  ASSERT_NO_FATAL_FAILURE(Until_waiting(p.client, 10));
  EXPECT_TRUE(Wait_would_end(p.client));
  EXPECT_EQ(p.client.Check_and_receive(in, sizeof in).waiting, 10);
  // Back at one octet.
  p.client.Set_receive_low_mark(1);
  ASSERT_TRUE(p.server.Send({11}));
  ASSERT_NO_FATAL_FAILURE(Until_waiting(p.client, 1));
  EXPECT_TRUE(Wait_would_end(p.client));
  EXPECT_EQ(p.client.Check_and_receive(in, sizeof in).waiting, 1);
  // The end below the mark.
  p.client.Set_receive_low_mark(10);
  ASSERT_TRUE(p.server.Send({12, 13}));
  ASSERT_NO_FATAL_FAILURE(Until_waiting(p.client, 2));
  p.server.Drop_newest();
  Tcp_client::Wait_any({&p.client}, 2000);
  EXPECT_TRUE(Wait_would_end(p.client));
  EXPECT_EQ(p.client.Check_and_receive(in, sizeof in).waiting, 2);
  EXPECT_EQ(p.client.Check_and_receive(in, sizeof in).kind, Kind::Peer_closed);

  // A new connection: the mark asked for is set on it too.
  p.client.Close();
  p.client.Open();
  for (int i = 0; i < 1000 && p.client.Current_state() != Tcp_client::State::Connected; ++i) {
    Tcp_client::Wait_any({&p.client}, 10);
    if (p.client.Check().kind == Kind::Connected) p.client.Mark_connected();
    p.server.Poll(0);
  }
  ASSERT_TRUE(p.client.Connected());
  for (int i = 0; i < 1000 && p.server.Accepted() < 2; ++i) p.server.Poll(1);
  ASSERT_EQ(p.server.Accepted(), 2u);
  p.client.Set_receive_low_mark(10);
  ASSERT_TRUE(p.server.Send({1, 2, 3}));
  ASSERT_NO_FATAL_FAILURE(Until_waiting(p.client, 3));
  EXPECT_FALSE(Wait_would_end(p.client));
}

TEST(Tcp_client_receive, A_connect_under_way_is_reported_as_Check_reports_it) {
  Loopback_server server;
  Tcp_client client("connecting");
  client.Set_address("127.0.0.1", server.Port());
  client.Open();
  uint8_t in[8];
  Tcp_client::Event e;
  for (int i = 0; i < 1000 && e.kind == Kind::None; ++i) {
    Tcp_client::Wait_any({&client}, 10);
    e = client.Check_and_receive(in, sizeof in);
  }
  EXPECT_EQ(e.kind, Kind::Connected);
}

}  // namespace
