// The listening socket and its connections over loopback: the bounded wait
// that tests and the manual dispatcher use, and the notifiers of the Qt loop.
#include "platform/Tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "platform/Main_loop.h"
#include "platform/Tcp_client.h"

namespace {

// A blocking loopback client of the test's own.
class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { Close(); }
  void Send(const std::string& s) { ASSERT_EQ(send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  std::string Receive(size_t n) {
    std::string s(n, '\0');
    size_t got = 0;
    while (got < n) {
      const ssize_t k = recv(fd_, s.data() + got, n - got, 0);
      if (k <= 0) break;
      got += static_cast<size_t>(k);
    }
    s.resize(got);
    return s;
  }
  // Ends with a reset instead of an orderly close.
  void Reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool connected = false;

 private:
  int fd_ = -1;
};

class Tcp_server : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bounded wait alone; no notifier fires behind the test's back.
    Set_main_loop(&manual);
    int error = -1;
    listener = Tcp_servers().Listen("127.0.0.1", 0, error);
    ASSERT_TRUE(listener);
    EXPECT_EQ(error, 0);
    ASSERT_GT(listener->Port(), 0);
  }
  void TearDown() override { Set_main_loop(nullptr); }

  // Waits (bounded) until the listener has a connection and accepts it.
  std::unique_ptr<Tcp_connection> Accept() {
    for (int i = 0; i < 100; ++i) {
      std::vector<Tcp_wait_entry> set{{listener.get(), nullptr, true, false}};
      Tcp_servers().Wait(set, 100);
      if (set[0].readable) return listener->Accept();
    }
    return nullptr;
  }
  // What arrives within a bounded number of waits, up to n bytes.
  static std::string Read(Tcp_connection& c, size_t n) {
    std::string got;
    uint8_t buf[256];
    for (int i = 0; i < 100 && got.size() < n; ++i) {
      std::vector<Tcp_wait_entry> set{{&c, nullptr, true, false}};
      Tcp_servers().Wait(set, 100);
      const int k = c.Receive(buf, sizeof buf);
      if (k > 0) got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(k));
      if (k == 0 || k == Tcp_connection::Failed) break;
    }
    return got;
  }

  Manual_dispatcher manual;
  std::unique_ptr<Tcp_listener> listener;
};

TEST_F(Tcp_server, AcceptsAndCarriesBytesBothWays) {
  EXPECT_EQ(listener->Accept(), nullptr);  // none waiting: no wait either
  Client client(listener->Port());
  ASSERT_TRUE(client.connected);
  std::unique_ptr<Tcp_connection> c = Accept();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Peer_address(), "127.0.0.1");
  uint8_t buf[16];
  EXPECT_EQ(c->Receive(buf, sizeof buf), Tcp_connection::Would_block);
  client.Send("hello");
  EXPECT_EQ(Read(*c, 5), "hello");
  EXPECT_EQ(c->Waiting_bytes(), 0);
  const std::string reply = "answer";
  EXPECT_EQ(c->Send(reinterpret_cast<const uint8_t*>(reply.data()), int(reply.size())), int(reply.size()));
  EXPECT_EQ(client.Receive(reply.size()), reply);
  // The peer's orderly end reads as 0.
  client.Close();
  EXPECT_EQ(Read(*c, 1), "");
  EXPECT_EQ(c->Receive(buf, sizeof buf), 0);
}

TEST_F(Tcp_server, WaitingBytesCountsWhatIsThere) {
  Client client(listener->Port());
  std::unique_ptr<Tcp_connection> c = Accept();
  ASSERT_TRUE(c);
  client.Send("0123456789");
  for (int i = 0; i < 100 && c->Waiting_bytes() < 10; ++i) {
    std::vector<Tcp_wait_entry> set{{c.get(), nullptr, true, false}};
    Tcp_servers().Wait(set, 100);
  }
  EXPECT_EQ(c->Waiting_bytes(), 10);
}

TEST_F(Tcp_server, AResetPeerFailsWithTheSocketLayersCode) {
  Client client(listener->Port());
  std::unique_ptr<Tcp_connection> c = Accept();
  ASSERT_TRUE(c);
  client.Reset();
  std::vector<Tcp_wait_entry> set{{c.get(), nullptr, true, false}};
  for (int i = 0; i < 100 && !set[0].readable; ++i) Tcp_servers().Wait(set, 100);
  ASSERT_TRUE(set[0].readable);
  uint8_t buf[4];
  EXPECT_EQ(c->Receive(buf, sizeof buf), Tcp_connection::Failed);
  EXPECT_EQ(c->Last_error(), 10054);
  // A closed connection fails at once, as a handle that is no socket.
  c->Close();
  EXPECT_EQ(c->Handle(), -1);
  EXPECT_EQ(c->Send(buf, 1), Tcp_connection::Failed);
  EXPECT_EQ(c->Last_error(), 10038);
}

TEST_F(Tcp_server, AddressesThatCannotBeBound) {
  struct Case {
    std::string address;
    int port;
    int error;
  };
  const std::vector<Case> cases{
      {"not-an-address", 0, 10049}, {"127.0.0.1", 70000, 10049}, {"127.0.0.1", listener->Port(), 10048}};
  for (const Case& k : cases) {
    int error = 0;
    EXPECT_FALSE(Tcp_servers().Listen(k.address, k.port, error)) << k.address << ":" << k.port;
    EXPECT_EQ(error, k.error) << k.address << ":" << k.port;
  }
}

TEST_F(Tcp_server, AWaitOnNothingReadyReturnsWithNothingMarked) {
  Client client(listener->Port());
  std::unique_ptr<Tcp_connection> c = Accept();
  ASSERT_TRUE(c);
  std::vector<Tcp_wait_entry> set{{listener.get(), nullptr, true, false}, {c.get(), nullptr, true, false}};
  Tcp_servers().Wait(set, 0);
  EXPECT_FALSE(set[0].readable);
  EXPECT_FALSE(set[1].readable);
  // Room to write is there as soon as it is asked for.
  set[1].write = true;
  Tcp_servers().Wait(set, 100);
  EXPECT_TRUE(set[1].writable);
}

// While the Qt loop runs the program the notifiers call the handlers: for
// reading while asked to, for writing only while asked to.
TEST_F(Tcp_server, NotifiersCallTheHandlersOnlyForTheInterestThatIsOn) {
  Set_main_loop(nullptr);
  ASSERT_TRUE(Qt_loop_in_charge());
  int accepts = 0;
  listener->Watch([&] { ++accepts; }, nullptr);
  Client client(listener->Port());
  const auto run_until = [](const std::function<bool()>& cond) {
    for (int i = 0; i < 200 && !cond(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return cond();
  };
  ASSERT_TRUE(run_until([&] { return accepts > 0; }));
  std::unique_ptr<Tcp_connection> c = listener->Accept();
  ASSERT_TRUE(c);
  int reads = 0;
  int writes = 0;
  c->Watch([&] { ++reads; }, [&] { ++writes; });
  QCoreApplication::processEvents();
  EXPECT_EQ(writes, 0);  // nothing to write: writable is not reported
  client.Send("x");
  ASSERT_TRUE(run_until([&] { return reads > 0; }));
  c->Set_interest(false, true);
  reads = 0;
  ASSERT_TRUE(run_until([&] { return writes > 0; }));
  EXPECT_EQ(reads, 0);  // the byte is still there, but reading is off
  c->Set_interest(false, false);
  writes = 0;
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(writes, 0);
  c.reset();  // a socket gone takes its notifiers with it
  QCoreApplication::processEvents();
}

}  // namespace
