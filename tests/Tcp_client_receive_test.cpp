// A connected client's read in one call: what came, nothing, the peer's
// orderly end and its reset each read as Check and Receive read them
// together, and a full buffer reads nothing.
#include <gtest/gtest.h>

#include <cstdint>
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
