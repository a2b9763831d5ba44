// The connection table of the TCP servers at its seams, with peers on
// loopback: a connection declined at its accept, a peer that stops reading,
// a connection closed while octets wait for it, and what one connection
// leaves for the next.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/IEC104_fixture.h"
#include "upper/Tcp_connection_table.h"

namespace {

// An owner of the table that records what it is told; it declines a
// connection while it has `limit` of them.
class Tcp_connection_table_test : public ::testing::Test {
 protected:
  struct Record : Table_connection {
    int slot = -1;
  };

  void Open(size_t backlog_limit = Peer_send_backlog_limit) {
    Tcp_connection_table::Hooks h;
    h.make = [] { return std::make_unique<Record>(); };
    h.on_accept = [this](Table_connection& c) {
      ++accepted;
      if (table->Count() > limit) return false;
      static_cast<Record&>(c).slot = 0;
      return true;
    };
    h.on_readable = [this](Table_connection& c) {
      uint8_t buf[256];
      const int n = table->Receive(c, buf, sizeof buf);
      if (n == 0 || n == Tcp_connection::Failed) table->Drop(&c);
    };
    h.on_send_failure = [this](Table_connection& c, Send_failure why, int) {
      failures.push_back({c.Handle(), why});
    };
    h.on_close = [this](Table_connection& c) { closed.push_back(c.Handle()); };
    table = std::make_unique<Tcp_connection_table>(std::move(h), backlog_limit);
    ASSERT_TRUE(table->Listen("127.0.0.1", 0));
  }
  void TearDown() override { table.reset(); }

  Peer& Connect() {
    peers.push_back(std::make_unique<Peer>("127.0.0.1", "127.0.0.1", table->Port()));
    return *peers.back();
  }
  bool Pump(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
      table->Poll(5);
      if (cond()) return true;
    }
    return false;
  }
  // Writes chunks to c while the peer reads nothing, until something is
  // left queued (or the write fails): the writes that went through.
  int Fill_until_queued(Table_connection& c, const Bytes& chunk) {
    int writes = 0;
    while (writes < 10000 && table->Backlog_empty(c)) {
      if (!table->Write(c, chunk.data(), static_cast<int>(chunk.size()))) break;
      ++writes;
    }
    return writes;
  }

  std::unique_ptr<Tcp_connection_table> table;
  int limit = 100;
  int accepted = 0;
  std::vector<std::pair<int32_t, Send_failure>> failures;
  std::vector<int32_t> closed;
  std::vector<std::unique_ptr<Peer>> peers;
};

// An owner whose table is full declines the next connection: it is closed
// at once, never reported closed (it never opened), and the connections
// after it get handles of their own.
TEST_F(Tcp_connection_table_test, AConnectionDeclinedWhileTheTableIsFullIsClosedAtOnce) {
  limit = 1;
  Open();
  Peer& first = Connect();
  ASSERT_TRUE(Pump([&] { return table->Count() == 1; }));
  const int32_t first_handle = table->Connections()[0]->Handle();
  Peer& second = Connect();
  ASSERT_TRUE(Pump([&] {
    second.Read();
    return second.closed;
  }));
  EXPECT_EQ(accepted, 2);
  EXPECT_EQ(table->Count(), 1);
  EXPECT_TRUE(closed.empty());
  first.Read();
  EXPECT_FALSE(first.closed);
  // Room again: the next one is taken with a new handle.
  table->Drop(table->Connections()[0].get());
  EXPECT_EQ(closed, std::vector<int32_t>{first_handle});
  Connect();
  ASSERT_TRUE(Pump([&] { return table->Count() == 1; }));
  EXPECT_GT(table->Connections()[0]->Handle(), first_handle + 1);
}

// A peer that stops reading: the socket takes what it can, the rest is
// queued up to the bound, and the write that passes it ends the connection,
// reported once as an overflow and then closed.
TEST_F(Tcp_connection_table_test, APeerThatStopsReadingPassesTheBoundAndIsClosedAndReported) {
  Open(8192);
  Peer& p = Connect();
  ASSERT_TRUE(Pump([&] { return table->Count() == 1; }));
  Table_connection& c = *table->Connections()[0];
  const int32_t h = c.Handle();
  const std::shared_ptr<Peer_writer> writer = c.Writer();
  const Bytes chunk(1000, 0x5A);
  int writes = 0;
  while (writes < 100000 && table->Write(c, chunk.data(), static_cast<int>(chunk.size()))) {
    ++writes;
    table->Poll(0);  // the peer reads nothing
  }
  ASSERT_LT(writes, 100000);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].first, h);
  EXPECT_EQ(failures[0].second, Send_failure::Overflow);
  EXPECT_EQ(closed, std::vector<int32_t>{h});
  EXPECT_EQ(table->Count(), 0);
  // The writer a thread would hold is told so, and nothing more is reported.
  EXPECT_FALSE(writer->Open());
  EXPECT_FALSE(writer->Write(chunk.data(), 10));
  EXPECT_EQ(failures.size(), 1u);
  // What the socket took before reaches the peer, then the close.
  ASSERT_TRUE(Pump([&] {
    p.Read();
    return p.closed;
  }));
  EXPECT_GT(p.in.size(), 0u);
  EXPECT_LE(p.in.size(), static_cast<size_t>(writes) * chunk.size());
}

// A connection closed while octets wait for it to become writable: the
// queued flush finds it gone and writes nothing, no failure is reported,
// and the writer a thread holds writes nothing any more.
TEST_F(Tcp_connection_table_test, AConnectionClosedWhileItsFlushIsQueued) {
  Open();
  Peer& p = Connect();
  ASSERT_TRUE(Pump([&] { return table->Count() == 1; }));
  Table_connection& c = *table->Connections()[0];
  const std::shared_ptr<Peer_writer> writer = c.Writer();
  const Bytes chunk(4096, 0x33);
  const int writes = Fill_until_queued(c, chunk);
  ASSERT_FALSE(table->Backlog_empty(c));
  table->Drop(&c);
  EXPECT_EQ(table->Count(), 0);
  // The peer reads on: the writable socket the flush waited for is gone.
  ASSERT_TRUE(Pump([&] {
    p.Read();
    return p.closed;
  }));
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(closed.size(), 1u);
  EXPECT_LT(p.in.size(), static_cast<size_t>(writes + 1) * chunk.size());
  EXPECT_FALSE(writer->Write(chunk.data(), 10));
  table->Poll(0);
  EXPECT_TRUE(failures.empty());
}

// What one connection leaves for the next on the same slot of its owner:
// nothing. Its queue is dropped with it, its writer writes nothing into the
// new connection, and the new one has a handle of its own.
TEST_F(Tcp_connection_table_test, NothingOfAClosedConnectionReachesTheNextOnItsSlot) {
  limit = 1;
  Open();
  Connect();
  ASSERT_TRUE(Pump([&] { return table->Count() == 1; }));
  Table_connection& old_c = *table->Connections()[0];
  const int32_t old_handle = old_c.Handle();
  const std::shared_ptr<Peer_writer> old_writer = old_c.Writer();
  Fill_until_queued(old_c, Bytes(4096, 0x11));
  table->Drop(&old_c);

  Peer& next = Connect();
  ASSERT_TRUE(Pump([&] { return table->Count() == 1; }));
  Table_connection& new_c = *table->Connections()[0];
  EXPECT_NE(new_c.Handle(), old_handle);
  EXPECT_EQ(static_cast<Record&>(new_c).slot, 0);
  EXPECT_FALSE(old_writer->Write(Bytes{0x99}.data(), 1));
  const Bytes hello{0x68, 0x04, 0x0B, 0x00, 0x00, 0x00};
  ASSERT_TRUE(table->Write(new_c, hello.data(), static_cast<int>(hello.size())));
  ASSERT_TRUE(Pump([&] {
    next.Read();
    return next.in.size() >= hello.size();
  }));
  table->Poll(20);
  next.Read();
  EXPECT_EQ(next.in, hello);
  EXPECT_TRUE(failures.empty());
}

}  // namespace
