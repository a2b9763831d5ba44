// The server link against a small upper server of the test's own on
// loopback: connect, address rotation, reconnect, keep-alive, re-creation,
// the frame parser, the change records byte for byte and the repetition of
// what a server missed. The timers' handlers are called directly, and every
// wait for a socket is a bounded loop that ends as soon as its condition
// holds.
#include "upper/Server_link.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>

#include "core/Code_tables.h"
#include "core/Config_store.h"
#include "core/Event_ring.h"
#include "core/Globals.h"
#include "program/IEC_serv.h"
#include "core/Logs.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "core/Power_fail.h"
#include "core/Reload.h"
#include "core/Settings_file.h"
#include "program/Shared_state.h"
#include "core/Shutdown.h"
#include "core/Small_files.h"
#include "core/Stand_in.h"
#include "core/Threads.h"
#include "core/Ticks.h"
#include "core/Upper_channel_table.h"
#include "platform/Clock.h"
#include "platform/Main_loop.h"
#include "platform/Platform_log.h"
#include "platform/System_layer.h"
#include "platform/Tcp_client.h"
#include "core/Windows.h"
#include "tests/Loopback_server.h"
#include "tests/Server_link_setup.h"
#include "tests/Test_folder.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes Keep_alive_7 = {0x00, 0x02, 0x00, 'z', 7, 0xFF};

Bytes Mr_frame() { return {0x00, 0x02, 0x00, 'M', 'r', 0xFF}; }

Bytes Padded(Bytes b) {
  b.resize(Server_frame_max, 0);
  return b;
}

class Server_link : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Working_folder = dir.Path();
    Conf.data_path = dir.Path();
    // No Qt timers or socket notifiers: the test drives the handlers.
    Begin_server_link(loop, clock, main);
    Reset_tick_state();
    Reset_thread_tables();
    First_tick = 0;
    Clear_dispatched_server_frames();
    for (auto& u : Upper_channel_table) u = Upper_channel_record{};
    Startup_busy = 0;
    Refresh_busy = 0;
  }
  void TearDown() override { End_server_link(); }

  bool Pump(Loopback_server& server, const std::function<bool()>& done, int rounds = 400) {
    return Pump_server_link(server, done, rounds);
  }
  // Connects ClientSocket1 to the server and waits for its keep-alive.
  void Connect_first(Loopback_server& server) {
    Conf.server_ip = "127.0.0.1";
    Conf.server_port = server.Port();
    Create_socket();
    ASSERT_TRUE(Pump(server, [&] {
      return Server_socket_connected(1) && server.Accepted() >= 1 && server.Last_received().size() >= 6;
    }));
  }
  std::vector<Bytes> Frames_of(const Loopback_server& server, size_t connection = 0) {
    bool whole = false;
    auto f = Split_frames(server.Received(connection), &whole);
    EXPECT_TRUE(whole);
    return f;
  }
  std::string Log() const { return dir.Read("cs_log.txt"); }
  size_t Count_in_log(const std::string& text) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  Object_record& Object(int32_t p) { return Object_table[static_cast<size_t>(p)]; }
  // n objects as the loader leaves them.
  void Objects(int32_t n) {
    Allocate_object_table(n + 1);
    Object_count = n;
    for (int32_t p = 1; p <= n; ++p) {
      Object(p).MOOTMISE_ID = 1000 + p;
      Object(p).Own_position = p;
      Object(p).Newest_slot = 1;
    }
  }

  Test_folder dir;
  Manual_dispatcher loop;
  Fake_clock clock{Time_record{2024, 3, 1, 4, 7, 9, 5, 0}};
  TForm2_main main;
};

// ---------------------------------------------------------------------------
// Connection, keep-alive, reconnect

TEST_F(Server_link, ConnectsSendsAKeepAliveAtOnceAndEveryThreeSeconds) {
  Loopback_server server;
  Connect_first(server);
  EXPECT_EQ(Frames_of(server), std::vector<Bytes>{Keep_alive_7});
  EXPECT_NE(Log().find("Socket connected   0 - 1"), std::string::npos);
  EXPECT_FALSE(main.Timer3.Enabled());
  EXPECT_EQ(main.Timer3.Interval(), 1000);
  ASSERT_TRUE(main.keepaliveTimer.Enabled());
  EXPECT_EQ(main.keepaliveTimer.Interval(), 3000);

  main.keepaliveTimer.Fire();
  main.keepaliveTimer.Fire();
  ASSERT_TRUE(Pump(server, [&] { return server.Last_received().size() >= 18; }));
  EXPECT_EQ(Frames_of(server), (std::vector<Bytes>{Keep_alive_7, Keep_alive_7, Keep_alive_7}));
  // The second server is not configured: nothing opened it.
  EXPECT_FALSE(Server_socket(2)->Active());
  EXPECT_EQ(server.Accepted(), 1u);
}

TEST_F(Server_link, InTheProgramsLoopTheSocketsAreServedByTheirNotifiers) {
  Set_main_loop(nullptr);  // the Qt loop, as the program runs it
  Loopback_server server;
  Conf.server_ip = "127.0.0.1";
  Conf.server_port = server.Port();
  Create_socket();
  auto run = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      server.Poll(5);
    }
    return done();
  };
  ASSERT_TRUE(run([&] { return server.Accepted() == 1 && server.Received(0).size() >= 6; }));
  EXPECT_EQ(Bytes(server.Received(0).begin(), server.Received(0).begin() + 6), Keep_alive_7);
  ASSERT_TRUE(server.Send(Mr_frame()));
  ASSERT_TRUE(run([&] { return Dispatched_server_frame_count() == 1; }));
  server.Drop_newest();
  ASSERT_TRUE(run([&] { return !Server_socket(1)->Active(); }));
  EXPECT_NE(Log().find("Socket disconnected   0 - 1"), std::string::npos);
  main.keepaliveTimer.Set_enabled(false);
  main.Timer3.Set_enabled(false);
  main.Timer3_2.Set_enabled(false);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The reconnect in the program's own loop, with the production timers: the
// keep-alive (3 s) and Timer4 (6 s) enable the reconnect timer while it
// runs, and it still fires at its interval. Seen: a Standby concentrator
// never reconnected, since each enabling started its 10 s anew.
struct Reconnect_case {
  const char* name;
  uint8_t active;
  bool reset;       // the server resets the connection (RST), else closes it
  int interval;     // of Timer3 while it reconnects
  const char* end;  // how the concentrator saw the end
};

class Server_link_reconnect : public Server_link, public ::testing::WithParamInterface<Reconnect_case> {};

TEST_P(Server_link_reconnect, InTheProgramsLoopAtThePartsInterval) {
  const Reconnect_case& k = GetParam();
  Set_main_loop(nullptr);
  Conf.mirror_data_path = "/mnt/partner/";
  Loopback_server server;
  // What happened, in order: the timers' firings and the connection's ends
  // and beginnings as the loop saw them.
  std::vector<std::string> events;
  main.Timer3.Set_handler([&] {
    events.push_back("Timer3 " + std::to_string(main.Timer3.Interval()));
    main.Timer3Timer();
  });
  main.keepaliveTimer.Set_handler([&] {
    events.push_back("keepalive");
    main.keepaliveTimerTimer();
  });
  bool connected = false;
  auto run = [&](const std::function<bool()>& done) {
    // Generous: the slowest case reconnects after 20 s.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!done() && std::chrono::steady_clock::now() < end) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      server.Poll(5);
      if (Server_socket_connected(1) != connected) {
        connected = !connected;
        events.push_back(connected ? "connected" : "lost");
      }
    }
    return done();
  };
  Conf.server_ip = "127.0.0.1";
  Conf.server_port = server.Port();
  Create_socket();
  main.Timer4.Set_enabled(true);  // as the start-up leaves it
  ASSERT_TRUE(run([&] { return connected && server.Accepted() == 1 && server.Received(0).size() >= 6; }));
  Station_active = k.active;
  events.clear();
  if (k.reset)
    server.Reset_newest();
  else
    server.Drop_newest();

  ASSERT_TRUE(run([&] { return server.Accepted() == 2 && server.Received(1).size() >= 6; }))
      << ::testing::PrintToString(events) << Log();
  EXPECT_EQ(Bytes(server.Received(1).begin(), server.Received(1).begin() + 6), Keep_alive_7);
  // The end, then the reconnect timer at its interval: the second firing
  // after a close, or the fourth after a reset (the second closes the failed
  // socket, the fourth opens it), and the connection.
  std::vector<std::string> link;
  for (const std::string& e : events)
    if (e != "keepalive") link.push_back(e);
  std::vector<std::string> expected{"lost"};
  const std::string tick = "Timer3 " + std::to_string(k.interval);
  for (int i = 0; i < (k.reset ? 4 : 2); ++i) expected.push_back(tick);
  expected.push_back("connected");
  EXPECT_EQ(link, expected);
  if (k.interval > Keep_alive_interval_ms) {
    // The keep-alive enabled the running timer in between; it still fired.
    const auto first = std::find(events.begin(), events.end(), tick);
    ASSERT_NE(first, events.end());
    EXPECT_NE(std::find(first, events.end(), "keepalive"), events.end());
  }
  const std::string log = Log();
  const size_t ended = log.find(k.end);
  ASSERT_NE(ended, std::string::npos) << log;
  const size_t closed = log.find("* ClientSocket1.Close #1", ended);
  const size_t again = log.find("Socket connected   0 - 1", ended);
  ASSERT_NE(again, std::string::npos) << log;
  if (k.reset)
    EXPECT_LT(closed, again) << log;
  else
    EXPECT_EQ(closed, std::string::npos) << log;

  for (Timer_component* t : {&main.keepaliveTimer, &main.Timer3, &main.Timer3_2, &main.Timer4}) t->Set_enabled(false);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A close: the disconnect handler sets 2000 ms Active, 10000 ms Standby with
// a partner. A reset: the error leaves the socket failed at 1000 ms, and
// Timer4 enables the timer.
INSTANTIATE_TEST_SUITE_P(
    Server_link, Server_link_reconnect,
    ::testing::Values(Reconnect_case{"active_close", 1, false, 2000, "Socket disconnected   0 - 1"},
                      Reconnect_case{"standby_close", 0, false, 10000, "Socket disconnected   0 - 1"},
                      Reconnect_case{"active_reset", 1, true, 1000, "Socket error "},
                      Reconnect_case{"standby_reset", 0, true, 1000, "Socket error "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Server_link, BothServersGetTheKeepAlive) {
  Loopback_server first, second;
  Conf.second_server_ip = "127.0.0.1";
  Conf.second_server_port = second.Port();
  Connect_first(first);
  ASSERT_TRUE(Pump(second, [&] { return Server_socket_connected(2) && second.Accepted() == 1; }));
  EXPECT_NE(Log().find("Socket connected   0 - 2"), std::string::npos);
  first.Clear_received();
  second.Clear_received();
  main.keepaliveTimer.Fire();
  ASSERT_TRUE(Pump(second, [&] {
    first.Poll(0);
    return first.Last_received().size() == 6 && second.Last_received().size() == 6;
  }));
  EXPECT_EQ(first.Last_received(), Keep_alive_7);
  EXPECT_EQ(second.Last_received(), Keep_alive_7);
}

TEST_F(Server_link, WithoutServerIpOnlyTheSecondServerIsOpenedByItsTimerAfterStartUp) {
  Loopback_server second;
  Conf.second_server_ip = "127.0.0.1";
  Conf.second_server_port = second.Port();
  EXPECT_TRUE(main.Timer3_2.Enabled());  // from the window's creation
  EXPECT_FALSE(main.Timer3.Enabled());
  Startup_busy = 1;
  Create_socket();
  EXPECT_FALSE(Server_socket(1)->Active());
  EXPECT_FALSE(Server_socket(2)->Active());
  for (int i = 0; i < 4; ++i) main.Timer3_2.Fire();
  EXPECT_FALSE(Server_socket(2)->Active());  // the start-up still runs
  Startup_busy = 0;
  main.Timer3_2.Fire();
  EXPECT_FALSE(Server_socket(2)->Active());  // every second tick only
  main.Timer3_2.Fire();
  ASSERT_TRUE(Pump(second, [&] { return Server_socket_connected(2) && second.Accepted() == 1; }));
  EXPECT_FALSE(main.Timer3_2.Enabled());
  for (int i = 0; i < 4; ++i) main.Timer3.Fire();
  EXPECT_FALSE(Server_socket(1)->Active());
}

TEST_F(Server_link, ARefusingAddressIsSkippedAndTheAddressThatWorkedIsTriedFirstAgain) {
  Loopback_server refusing(false), server;
  Conf.server_ip = "127.0.0.1";
  Conf.server_port = refusing.Port();
  Conf.server_ip2 = "127.0.0.1";
  Conf.server_port2 = server.Port();
  Create_socket();
  EXPECT_EQ(Server_socket(1)->Port(), refusing.Port());
  ASSERT_TRUE(Pump(server, [&] { return Server_socket(1)->Current_state() == Tcp_client::State::Failed; }));
  // A refused connection leaves no log line.
  EXPECT_EQ(Log().find("Socket error"), std::string::npos);

  main.Timer4Timer();  // enables the reconnect of a socket that is not connected
  ASSERT_TRUE(main.Timer3.Enabled());
  main.Timer3.Fire();
  main.Timer3.Fire();
  EXPECT_EQ(Count_in_log("* ClientSocket1.Close #1"), 1u);
  EXPECT_FALSE(Server_socket(1)->Active());
  main.Timer3.Fire();
  main.Timer3.Fire();
  EXPECT_EQ(Server_socket(1)->Port(), server.Port());
  ASSERT_TRUE(Pump(server, [&] { return Server_socket_connected(1) && server.Accepted() == 1; }));
  EXPECT_FALSE(main.Timer3.Enabled());

  // The server closes: the next attempt goes to the same address.
  server.Drop_newest();
  ASSERT_TRUE(Pump(server, [&] { return !Server_socket(1)->Active(); }));
  EXPECT_NE(Log().find("Socket disconnected   0 - 1"), std::string::npos);
  ASSERT_TRUE(main.Timer3.Enabled());
  EXPECT_EQ(main.Timer3.Interval(), 2000);
  main.Timer3.Fire();
  main.Timer3.Fire();
  EXPECT_EQ(Server_socket(1)->Port(), server.Port());
  ASSERT_TRUE(Pump(server, [&] { return Server_socket_connected(1) && server.Accepted() == 2; }));
  EXPECT_EQ(main.Timer3.Interval(), 1000);
  EXPECT_EQ(Frames_of(server, 1), std::vector<Bytes>{Keep_alive_7});
}

TEST_F(Server_link, OnlyAddressThreeConfiguredIsUsedForEveryAttempt) {
  Loopback_server server;
  Conf.server_ip_nw2 = "127.0.0.1";
  Conf.server_port_nw2 = server.Port();
  Create_socket();
  EXPECT_EQ(Server_address_index, 3);
  ASSERT_TRUE(Pump(server, [&] { return Server_socket_connected(1) && server.Accepted() == 1; }));
  server.Drop_newest();
  ASSERT_TRUE(Pump(server, [&] { return !Server_socket(1)->Active(); }));
  main.Timer3.Fire();
  main.Timer3.Fire();
  EXPECT_EQ(Server_address_index, 3);
  ASSERT_TRUE(Pump(server, [&] { return Server_socket_connected(1) && server.Accepted() == 2; }));
}

TEST_F(Server_link, NextServerAddressTakesTheConfiguredAddressesInTurn) {
  Create_socket();
  Conf.server_ip = "127.0.0.1";
  Conf.server_port = 1;
  Conf.reserv_server_ip_nw2 = "127.0.0.4";
  Conf.reserv_server_port_nw2 = 4;
  Conf.second_server_ip = "127.0.0.9";
  Conf.second_server_port = 9;
  Server_address_index = 0;
  std::vector<int> ports;
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(Next_server_address());
    ports.push_back(Server_socket(1)->Port());
  }
  EXPECT_EQ(ports, (std::vector<int>{1, 4, 1, 4}));
  EXPECT_EQ(Server_socket(2)->Address(), "127.0.0.9");
  EXPECT_EQ(Server_socket(2)->Port(), 9);
  // Nothing configured: the search ends after four rounds.
  Conf.server_ip = "0.0.0.0";
  Conf.reserv_server_ip_nw2 = "0.0.0.0";
  EXPECT_FALSE(Next_server_address());
  EXPECT_EQ(Server_socket(1)->Address(), "0.0.0.0");
}

struct Interval_case {
  const char* name;
  uint8_t active;
  const char* mirror_data_path;
  int interval;
};

class Server_link_reconnect_interval : public Server_link, public ::testing::WithParamInterface<Interval_case> {};

TEST_P(Server_link_reconnect_interval, AfterADisconnection) {
  Station_active = GetParam().active;
  Conf.mirror_data_path = GetParam().mirror_data_path;
  ClientSocket1Disconnect();
  ClientSocket3Disconnect();
  EXPECT_TRUE(main.Timer3.Enabled());
  EXPECT_TRUE(main.Timer3_2.Enabled());
  EXPECT_EQ(main.Timer3.Interval(), GetParam().interval);
  EXPECT_EQ(main.Timer3_2.Interval(), GetParam().interval);
  EXPECT_NE(Log().find("Socket disconnected   0 - 2"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Server_link, Server_link_reconnect_interval,
    ::testing::Values(Interval_case{"active_without_partner", 1, "?", 2000},
                      Interval_case{"standby_without_partner", 0, "?", 2000},
                      Interval_case{"active_with_partner", 1, "/mnt/partner/", 2000},
                      Interval_case{"standby_with_partner", 0, "/mnt/partner/", 10000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Server_link, ReconnectTimersWaitWhileAReloadRuns) {
  Loopback_server server;
  Conf.server_ip = "127.0.0.1";
  Conf.server_port = server.Port();
  Startup_busy = 1;
  Create_socket();
  Close_server_sockets();
  Startup_busy = 0;
  Refresh_busy = 1;
  main.Timer3.Set_enabled(true);
  for (int i = 0; i < 4; ++i) main.Timer3.Fire();
  EXPECT_FALSE(Server_socket(1)->Active());
  Refresh_busy = 0;
  main.Timer3.Fire();
  main.Timer3.Fire();
  EXPECT_TRUE(Server_socket(1)->Active());
}

struct Error_case {
  const char* name;
  Socket_error_kind kind;
  int code;
  const char* logged;  // nullptr: nothing
  bool recreate;
};

class Server_link_errors : public Server_link, public ::testing::WithParamInterface<Error_case> {};

TEST_P(Server_link_errors, AreLoggedOnceAndCleared) {
  int code = GetParam().code;
  ClientSocket1Error(GetParam().kind, code);
  EXPECT_EQ(code, 0);
  if (GetParam().logged)
    EXPECT_EQ(Count_in_log(GetParam().logged), 1u) << Log();
  else
    EXPECT_EQ(Log().find("Socket error"), std::string::npos);
  EXPECT_EQ(Recreate_sockets_request, GetParam().recreate ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Server_link, Server_link_errors,
    ::testing::Values(Error_case{"refused", Socket_error_kind::Connect, 10061, nullptr, false},
                      Error_case{"timed_out", Socket_error_kind::Connect, 10060,
                                 "Socket error Connect    10060 - 1", false},
                      Error_case{"reset", Socket_error_kind::Disconnect, 10054,
                                 "Socket error Disconnect    10054 - 1", false},
                      Error_case{"not_a_socket", Socket_error_kind::General, 10038,
                                 "Socket error General    10038 - 1", true},
                      Error_case{"other_kind", Socket_error_kind::Other, 10050, "Socket error -    10050 - 1",
                                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Server_link_platform, LinuxSocketErrorsMapToTheCodesTheLinkActsOn) {
  EXPECT_EQ(Winsock_error_code(ECONNREFUSED), 10061);
  EXPECT_EQ(Winsock_error_code(EBADF), 10038);
  EXPECT_EQ(Winsock_error_code(ENOTSOCK), 10038);
  EXPECT_EQ(Winsock_error_code(ETIMEDOUT), 10060);
  EXPECT_EQ(Winsock_error_code(ECONNRESET), 10054);
  // Nothing unmapped can pass for refused or for not a socket.
  for (int e = 1; e < 200; ++e) {
    if (e == ECONNREFUSED || e == EBADF || e == ENOTSOCK) continue;
    EXPECT_NE(Winsock_error_code(e), 10061) << e;
    EXPECT_NE(Winsock_error_code(e), 10038) << e;
  }
}

TEST_F(Server_link, AHandleThatIsNoLongerASocketIsReCreatedByTimer4) {
  Loopback_server server;
  Connect_first(server);
  main.Timer3_2.Set_enabled(true);
  // Something put another file in place of the socket's handle.
  const int fd = Server_socket(1)->Handle();
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  ASSERT_EQ(dup2(null_fd, fd), fd);
  close(null_fd);
  Service_server_sockets(0);
  EXPECT_EQ(Count_in_log("Socket error General    10038 - 1"), 1u) << Log();
  EXPECT_EQ(Recreate_sockets_request, 1);
  EXPECT_FALSE(Server_socket(1)->Has_handle());  // not closed by the link: it is not its own
  close(fd);

  // Deferred reads wait while the sockets are to be re-created.
  Pending_read_count[1] = 1;
  Startup_busy = 1;
  main.Timer1Timer();
  EXPECT_EQ(Pending_read_count[1], 1);
  Startup_busy = 0;

  const Tcp_client* old_socket = Server_socket(1);
  main.Timer4Timer();
  EXPECT_EQ(Count_in_log("Recreate sockets to Server"), 1u);
  EXPECT_EQ(Recreate_sockets_request, 0);
  EXPECT_FALSE(main.Timer3.Enabled());
  EXPECT_FALSE(main.Timer3_2.Enabled());
  EXPECT_EQ(Pending_read_count[1], 0);
  EXPECT_NE(Server_socket(1), old_socket);
  ASSERT_TRUE(Pump(server, [&] { return Server_socket_connected(1) && server.Accepted() == 2; }));
}

TEST_F(Server_link, AKeepAliveThatCannotBeSentClosesTheConnection) {
  Loopback_server server;
  Connect_first(server);
  // The sending side of the socket is gone: every send fails.
  ASSERT_EQ(shutdown(Server_socket(1)->Handle(), SHUT_WR), 0);
  main.Keep_alive_message();
  EXPECT_EQ(Count_in_log("* ClientSocket1.Close #3"), 1u);
  EXPECT_FALSE(Server_socket(1)->Active());
  EXPECT_TRUE(main.Timer3.Enabled());
  // A socket that is not active only gets its reconnect timer going.
  main.Timer3.Set_enabled(false);
  main.Keep_alive_message();
  EXPECT_TRUE(main.Timer3.Enabled());
  EXPECT_EQ(Count_in_log("* ClientSocket1.Close"), 1u);
}

TEST_F(Server_link, Timer4EnablesTheReconnectOfEverySocketThatIsNotConnected) {
  Loopback_server server;
  Connect_first(server);
  main.Timer3.Set_enabled(false);
  main.Timer3_2.Set_enabled(false);
  main.Timer4Timer();
  EXPECT_FALSE(main.Timer3.Enabled());
  EXPECT_FALSE(main.Timer3_2.Enabled());  // no second server
  Conf.second_server_ip = "127.0.0.1";
  Conf.second_server_port = server.Port();
  main.Timer4Timer();
  EXPECT_TRUE(main.Timer3_2.Enabled());
  Close_server_sockets();
  main.Timer4Timer();
  EXPECT_TRUE(main.Timer3.Enabled());
}

// ---------------------------------------------------------------------------
// The frame parser

struct Parse_case {
  const char* name;
  std::vector<Bytes> reads;
  std::vector<Bytes> frames;  // as dispatched, before padding
  size_t incorrect;           // "Incorrect message" lines
};

class Server_link_parser : public Server_link, public ::testing::WithParamInterface<Parse_case> {};

TEST_P(Server_link_parser, Frames) {
  uint8_t frame[Server_frame_buffer_size] = {};
  uint8_t fill = 0, length = 0;
  for (const Bytes& r : GetParam().reads)
    Process_client_socket_messages(static_cast<int>(r.size()), 1, length, fill, frame, r.data());
  std::vector<Bytes> expected;
  for (const Bytes& f : GetParam().frames) expected.push_back(Padded(f));
  std::vector<Bytes> got;
  for (const auto& d : Dispatched_server_frames()) {
    got.push_back(d.bytes);
    EXPECT_EQ(d.connection, 1);
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(Count_in_log("Incorrect message from Server socket "), GetParam().incorrect);
}

const Bytes Mr = {0x00, 0x02, 0x00, 'M', 'r', 0xFF};
const Bytes Ar = {0x00, 0x06, 0x00, 'A', 'r', 0xE9, 0x03, 0x00, 0x00, 0xFF};

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

INSTANTIATE_TEST_SUITE_P(
    Server_link, Server_link_parser,
    ::testing::Values(
        Parse_case{"split_over_two_reads", {{0x00, 0x02}, {0x00, 'z', 0x05, 0xFF}}, {{0x00, 0x02, 0x00, 'z', 0x05, 0xFF}}, 0},
        Parse_case{"split_byte_by_byte", {{0x00}, {0x06}, {0x00}, {'A'}, {'r', 0xE9}, {0x03, 0x00, 0x00}, {0xFF}}, {Ar}, 0},
        Parse_case{"several_in_one_read", {Join({Mr, Ar, Mr})}, {Mr, Ar, Mr}, 0},
        Parse_case{"garbage_before_a_frame", {Join({{0x41, 0xFF, 0x13}, Mr})}, {Mr}, 0},
        // The wrong last byte loses the frame; parsing goes on with the next
        // byte, which starts the following frame.
        Parse_case{"no_end_marker", {Join({{0x00, 0x02, 0x00, 'M', 'r', 0xFE}, Mr})}, {Mr}, 0},
        // Too short a length: the frame "ends" before its end marker and is
        // dropped; the stray marker is skipped and the next frames come through.
        Parse_case{"length_too_short", {Join({{0x00, 0x01, 0x00, 'M', 'r', 0xFF}, Mr, Mr})}, {Mr, Mr}, 0},
        // A length above 26 is invalid at once; parsing resumes at the next
        // position where a frame can start, so the frames behind it in the
        // same read are taken.
        Parse_case{"length_above_26",
                   {Join({{0x00, 27, 0x00}, Bytes(27, 0x55), {0xFF}, Mr}), Mr},
                   {Mr, Mr},
                   1},
        Parse_case{"length_byte_255", {Join({{0x00, 0xFF, 0x00}, Bytes(40, 0x00)}), Mr}, {Mr}, 1},
        Parse_case{"commands_behind_a_lying_length", {Join({{0x00, 200, 0x00, 'x'}, Mr, Ar})}, {Mr, Ar}, 1},
        // A length that reaches into the next frame: no end marker where it
        // puts it, and the frame inside is found again.
        Parse_case{"length_swallowing_the_next_frame", {Join({{0x00, 0x06, 0x00}, Mr, Ar})}, {Mr, Ar}, 0},
        Parse_case{"resynchronised_across_reads", {{0x00, 0x09, 0x00, 0x00, 0x02}, {0x00, 'M', 'r', 0xFF}, Ar}, {Mr, Ar}, 0},
        // A frame of no letters at all is still a frame.
        Parse_case{"empty_frame", {{0x00, 0x00, 0x00, 0xFF}}, {{0x00, 0x00, 0x00, 0xFF}}, 0},
        // A short frame after a long one carries none of the long one's bytes.
        Parse_case{"short_after_long",
                   {Join({{0x00, 26, 0x00}, Bytes(26, 0x77), {0xFF}, Mr})},
                   {Join({{0x00, 26, 0x00}, Bytes(26, 0x77), {0xFF}}), Mr},
                   0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Server_link, FramesFromTheServerReachTheDispatcherWhateverTheReadsCut) {
  Loopback_server server;
  Connect_first(server);
  // Garbage, a lying length, a frame cut between two sends: the link keeps
  // serving.
  ASSERT_TRUE(server.Send({0x13, 0x00, 0x02}));
  // The first part is read alone: it has arrived before the link reads.
  for (int i = 0; i < 400 && Server_socket(1)->Waiting_bytes() < 3; ++i) server.Poll(5);
  ASSERT_EQ(Server_socket(1)->Waiting_bytes(), 3);
  ASSERT_TRUE(Pump(server, [&] { return Server_socket(1)->Waiting_bytes() == 0; }));
  ASSERT_TRUE(server.Send({0x00, 'M', 'r', 0xFF}));
  ASSERT_TRUE(Pump(server, [&] { return Dispatched_server_frame_count() == 1; }));
  ASSERT_TRUE(server.Send(Join({{0x00, 200, 0x00}, Bytes(40, 0x01)})));
  ASSERT_TRUE(Pump(server, [&] { return Count_in_log("Incorrect message from Server socket 127.0.0.1") == 1; }));
  ASSERT_TRUE(server.Send(Ar));
  ASSERT_TRUE(Pump(server, [&] { return Dispatched_server_frame_count() == 2; }));
  const auto seen = Dispatched_server_frames();
  EXPECT_EQ(seen[0].bytes, Padded(Mr));
  EXPECT_EQ(seen[1].bytes, Padded(Ar));
  EXPECT_EQ(seen[1].connection, 1);
  server.Clear_received();
  main.keepaliveTimer.Fire();
  ASSERT_TRUE(Pump(server, [&] { return server.Last_received().size() == 6; }));
}

TEST_F(Server_link, ALongReadIsCutAtTenThousandBytesAndContinuedByTheTick) {
  Loopback_server server;
  Connect_first(server);
  Bytes flood;
  for (int i = 0; i < 4200; ++i) flood.insert(flood.end(), Mr.begin(), Mr.end());  // 25200 bytes
  ASSERT_TRUE(server.Send(flood));
  for (int i = 0; i < 400 && Server_socket(1)->Waiting_bytes() < 25200; ++i) server.Poll(5);
  ASSERT_EQ(Server_socket(1)->Waiting_bytes(), 25200);

  main.ClientSocket1Read();
  EXPECT_EQ(Pending_read_count[1], 1);
  EXPECT_EQ(Dispatched_server_frame_count(), 1666);  // 10000 bytes; the next frame is cut
  EXPECT_EQ(Count_in_log("Too Long ClientSocket1 message "), 1u);
  EXPECT_NE(Log().find("Too Long ClientSocket1 message    " + std::to_string(Server_socket(1)->Handle()) +
                       " - 25200"),
            std::string::npos);
  // The one-second tick continues the read, one read a tick.
  Startup_busy = 1;  // keeps the rest of the tick out
  main.Timer1Timer();
  EXPECT_EQ(Dispatched_server_frame_count(), 3333);
  EXPECT_EQ(Pending_read_count[1], 1);  // 15200 were waiting: cut again
  main.Timer1Timer();
  EXPECT_EQ(Dispatched_server_frame_count(), 4200);
  EXPECT_EQ(Pending_read_count[1], 0);
  main.Timer1Timer();
  EXPECT_EQ(Dispatched_server_frame_count(), 4200);
  EXPECT_EQ(Count_in_log("Too Long ClientSocket1 message "), 2u);
}

TEST_F(Server_link, AFloodOfFramesIsServedAndTheLinkStaysAlive) {
  Loopback_server server;
  Connect_first(server);
  Bytes flood;
  for (int i = 0; i < 20000; ++i) flood.insert(flood.end(), Ar.begin(), Ar.end());  // 200000 bytes
  size_t sent = 0;
  for (int i = 0; i < 2000 && sent < flood.size(); ++i) {
    sent += server.Send_part(flood.data() + sent, flood.size() - sent);
    Service_server_sockets(1);
  }
  ASSERT_EQ(sent, flood.size());
  ASSERT_TRUE(Pump(server, [&] { return Dispatched_server_frame_count() == 20000; }, 2000));
  EXPECT_TRUE(Server_socket_connected(1));
  server.Clear_received();
  main.keepaliveTimer.Fire();
  ASSERT_TRUE(Pump(server, [&] { return server.Last_received() == Keep_alive_7; }));
}

// ---------------------------------------------------------------------------
// Change records

Slot_time Time_of(uint16_t ms, uint8_t minute, uint8_t hour, uint8_t day, uint8_t month, uint8_t year,
                  uint8_t source) {
  Slot_time t;
  t.Milliseconds = ms;
  t.Minute = minute;
  t.Hour = hour;
  t.Day = day;
  t.Month = month;
  t.Year = year;
  t.Source = source;
  return t;
}

void Newest_time(Object_record& o, const Slot_time& t) { o.Object_value_ring.Time[o.Newest_slot] = t; }

struct Record_case {
  const char* name;
  std::function<void(Object_record&)> setup;
  char kind;
  int16_t quality;
  float value;
  uint8_t time_from_slot;
  Bytes expected;  // empty: no record
};

TEST_F(Server_link, ChangeRecordsAreByteExact) {
  Loopback_server server;
  Connect_first(server);
  server.Clear_received();
  Objects(1);
  const std::vector<Record_case> cases = {
      {"analog_with_a_device_time",
       [](Object_record& o) {
         o.TUUP = Type_AI;
         o.Cur_type_id = 13;
         Newest_time(o, Time_of(12345, 7, 9, 4, 3, 24, Slot_source_device));
       },
       'A', 1, 231.5f, 1,
       {0x00, 0x14, 0x00, 'A', 'a', 0xE9, 0x03, 0x07, 0x00, 0x00, 0x80, 0x67, 0x43, 0x01, 0x00, 0x00, 0x39,
        0x30, 0x07, 0x09, 0x04, 0x03, 0x18, 0xFF}},
      {"digital_with_the_clock_time",
       [](Object_record& o) { o.TUUP = Type_BI_DBL; },
       'D', 1, 2.0f, 0,
       {0x00, 0x12, 0x00, 'D', 'a', 0xE9, 0x03, 0x07, 0x00, 0x02, 0x00, 0x01, 0x00, 0x40, 0x88, 0x13, 0x09,
        0x07, 0x04, 0x03, 0x18, 0xFF}},
      {"integrated_total_with_an_own_clock_slot",
       [](Object_record& o) {
         o.TUUP = Type_II;
         Newest_time(o, Time_of(59999, 59, 23, 31, 12, 99, Slot_source_own_clock));
       },
       'I', 0, 1234.0f, 1,
       {0x00, 0x14, 0x00, 'I', 'a', 0xE9, 0x03, 0x07, 0x00, 0x00, 0x40, 0x9A, 0x44, 0x00, 0x00, 0x40, 0x5F,
        0xEA, 0x3B, 0x17, 0x1F, 0x0C, 0x63, 0xFF}},
      {"command_object_with_an_invalid_time",
       [](Object_record& o) {
         o.TUUP = Type_BO_D_SE;
         Newest_time(o, Time_of(1000, 0x80 | 5, 10, 2, 6, 25, Slot_source_device));
       },
       'C', 0x0200, 1.0f, 1,
       {0x00, 0x12, 0x00, 'C', 'a', 0xE9, 0x03, 0x07, 0x00, 0x01, 0x00, 0x00, 0x02, 0x80, 0xE8, 0x03, 0x05,
        0x0A, 0x02, 0x06, 0x19, 0xFF}},
      {"time_fields_masked_value_negative",
       [](Object_record& o) {
         o.TUUP = Type_BI;
         Newest_time(o, Time_of(100, 0x7F, 0xFF, 0xE3, 0xF7, 0xFF, Slot_source_device));
       },
       'D', 0, -3.9f, 1,
       {0x00, 0x12, 0x00, 'D', 'a', 0xE9, 0x03, 0x07, 0x00, 0xFD, 0xFF, 0x00, 0x00, 0x00, 0x64, 0x00, 0x3F,
        0x1F, 0x03, 0x07, 0x7F, 0xFF}},
      // The caller gives the engineering value: a normalised or scaled
      // object's value goes out as given, not converted by its type again.
      {"normalised_bipolar_range_as_given",
       [](Object_record& o) {
         o.TUUP = Type_AI;
         o.KONV_TUUP = Mode_IEC_IEC;
         o.Cur_type_id = 9;
         o.MIN_MAST_V = -100;
         o.MAX_MAST_V = 100;
       },
       'A', 1, 50.0f, 1,
       {0x00, 0x14, 0x00, 'A', 'a', 0xE9, 0x03, 0x07, 0x00, 0x00, 0x00, 0x48, 0x42, 0x01, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}},
      {"normalised_mode_9_as_given",
       [](Object_record& o) {
         o.TUUP = Type_AI;
         o.KONV_TUUP = Mode_MOD_IEC;
         o.Cur_type_id = 9;
         o.MIN_MAST_V = -100;
         o.MAX_MAST_V = 100;
       },
       'A', 1, 50.0f, 1,
       {0x00, 0x14, 0x00, 'A', 'a', 0xE9, 0x03, 0x07, 0x00, 0x00, 0x00, 0x48, 0x42, 0x01, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}},
      {"courier_mode_not_converted",
       [](Object_record& o) {
         o.TUUP = Type_AI;
         o.KONV_TUUP = Mode_COR_IEC;
         o.Cur_type_id = 9;
         o.MIN_MAST_V = -100;
         o.MAX_MAST_V = 100;
       },
       'A', 0, 0.5f, 1,
       {0x00, 0x14, 0x00, 'A', 'a', 0xE9, 0x03, 0x07, 0x00, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}},
      {"scaled_as_given",
       [](Object_record& o) {
         o.TUUP = Type_AI;
         o.Cur_type_id = 11;
         o.Decimal_shift = 2;
         o.Decimals = 1;
       },
       'A', 0, 123.45f, 1,
       {0x00, 0x14, 0x00, 'A', 'a', 0xE9, 0x03, 0x07, 0x00, 0x66, 0xE6, 0xF6, 0x42, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}},
      {"below_the_zero_limit",
       [](Object_record& o) {
         o.TUUP = Type_AI;
         o.Cur_type_id = 13;
         o.NULLI_PIIR = 1.0f;
       },
       'A', 1, -0.5f, 1,
       {0x00, 0x14, 0x00, 'A', 'a', 0xE9, 0x03, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}},
      {"limit_bits_added",
       [](Object_record& o) {
         o.TUUP = Type_AI;
         o.Cur_type_id = 13;
         o.ALARMI_MIN = 0;
         o.ALARMI_MAX = 100;
       },
       'A', 1, 150.0f, 1,
       {0x00, 0x14, 0x00, 'A', 'a', 0xE9, 0x03, 0x07, 0x00, 0x00, 0x00, 0x16, 0x43, 0x25, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}},
      {"plus_record_has_no_time",
       [](Object_record& o) {
         o.TUUP = Type_AI;
         o.Cur_type_id = 13;
       },
       '+', 1, 2.5f, 1,
       {0x00, 0x0C, 0x00, '+', 'a', 0xE9, 0x03, 0x07, 0x00, 0x00, 0x00, 0x20, 0x40, 0x01, 0x00, 0xFF}},
      {"unknown_kind", [](Object_record& o) { o.TUUP = Type_AI; }, 'X', 0, 1.0f, 1, {}},
  };
  std::vector<Bytes> expected;
  size_t bytes = 0;
  for (const Record_case& c : cases) {
    SCOPED_TRACE(c.name);
    Object(1) = Object_record{};
    Object(1).MOOTMISE_ID = 1001;
    Object(1).Newest_slot = 1;
    c.setup(Object(1));
    Send_value_to_servers(c.kind, c.quality, Object(1), c.value, c.time_from_slot);
    EXPECT_EQ(Object(1).Quality_word, c.quality);
    EXPECT_EQ(Object(1).Server_send_failed[1], 0);
    if (!c.expected.empty()) expected.push_back(c.expected);
    bytes += c.expected.size();
  }
  ASSERT_TRUE(Pump(server, [&] { return server.Last_received().size() >= bytes; }));
  // Nothing more than these: a keep-alive marks the end.
  main.Keep_alive_message();
  expected.push_back(Keep_alive_7);
  ASSERT_TRUE(Pump(server, [&] { return server.Last_received().size() >= bytes + 6; }));
  const auto got = Frames_of(server);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << cases[i].name;
}

TEST_F(Server_link, AClockTimedRecordStampsTheNewestSlotAndAdvancesTheSentSlot) {
  Loopback_server server;
  Connect_first(server);
  Objects(1);
  Object_record& o = Object(1);
  o.TUUP = Type_BI;
  o.Newest_slot = 3;
  o.Server_sent_slot[1] = 2;
  o.Server_send_failed[2] = 1;  // no second server: left as it is
  o.Server_sent_slot[2] = 9;
  Send_value_to_servers('D', 1, o, 1.0f, 0);
  const Slot_time t = o.Object_value_ring.Get(3).time;
  EXPECT_EQ(t.Source, Slot_source_own_clock);
  EXPECT_EQ(t.Milliseconds, 5000);
  EXPECT_EQ(t.Minute, 9);
  EXPECT_EQ(t.Hour, 7);
  EXPECT_EQ(t.Year, 24);
  EXPECT_EQ(o.Server_sent_slot[1], 3);
  Send_value_to_servers('D', 1, o, 1.0f, 0);
  EXPECT_EQ(o.Server_sent_slot[1], 3);  // it follows the newest slot, no further
  EXPECT_EQ(o.Server_send_failed[2], 1);
  EXPECT_EQ(o.Server_sent_slot[2], 9);
}

TEST_F(Server_link, AStandbyConcentratorSendsNothingAndClearsTheFailedFlags) {
  Loopback_server server;
  Conf.second_server_ip = "127.0.0.1";
  Conf.second_server_port = server.Port();
  Connect_first(server);
  server.Clear_received();
  Objects(1);
  Object_record& o = Object(1);
  o.TUUP = Type_AI;
  o.Server_send_failed[1] = 1;
  o.Server_send_failed[2] = 1;
  Station_active = 0;
  Send_value_to_servers('A', 5, o, 1.0f, 0);
  EXPECT_EQ(o.Quality_word, 5);
  EXPECT_EQ(o.Server_send_failed[1], 0);
  EXPECT_EQ(o.Server_send_failed[2], 0);
  EXPECT_EQ(o.Object_value_ring.Get(1).time.Source, Slot_source_device);  // not stamped
  o.Server_send_failed[1] = 1;
  Send_object_to_server(1, o, 1);
  EXPECT_EQ(o.Server_send_failed[1], 0);
  main.Keep_alive_message();
  ASSERT_TRUE(Pump(server, [&] { return server.Received(0).size() >= 6; }));
  EXPECT_EQ(Frames_of(server), std::vector<Bytes>{Keep_alive_7});
}

TEST_F(Server_link, ARecordWithoutAConnectionIsMarkedFailed) {
  Objects(1);
  Object_record& o = Object(1);
  o.TUUP = Type_AI;
  o.Newest_slot = 4;
  o.Server_sent_slot[1] = 3;
  Conf.second_server_ip = "127.0.0.1";
  Send_value_to_servers('A', 0, o, 1.0f, 1);
  EXPECT_EQ(o.Server_send_failed[1], 1);
  EXPECT_EQ(o.Server_send_failed[2], 1);
  EXPECT_EQ(o.Server_sent_slot[1], 3);
  EXPECT_EQ(Resend_pending, 1);
}

// The slot's record carries the engineering value its store worked out
// (here 50 of the kept 0.5), whatever the object's controller: only the
// decoder knows the device's scale.
TEST_F(Server_link, TheSlotRecordCarriesTheEngineeringValueTheStoreWorkedOut) {
  Loopback_server server;
  Connect_first(server);
  server.Clear_received();
  Objects(1);
  Object_record& o = Object(1);
  o.TUUP = Type_AI;
  o.KONV_TUUP = Mode_MOD_IEC;
  o.AT_KONTR = 5;
  o.Cur_type_id = 9;
  o.MIN_MAST_V = -100;
  o.MAX_MAST_V = 100;
  Ring_slot s;
  s.value = 0.5;
  o.Object_value_ring.Set(1, s, 50);
  Channel_table[3].In_use = 1;
  Channel_table[3].Slot[2].In_use = 1;
  Channel_table[3].Slot[2].Kontr = 5;
  Channel_table[3].Slot[2].Prot_ver = 0;
  Send_object_to_server(1, o, 1);
  Channel_table[3].Slot[2].Prot_ver = 4;
  Send_object_to_server(1, o, 1);
  // An integrated total goes as 'A' with the object's quality word, a newest
  // slot that is not topical adds 0x8000.
  o.TUUP = Type_II;
  o.Quality_word = 0x0001;
  s.value = 77;
  s.quality = 0x40;
  o.Object_value_ring.Set(1, s);
  Send_object_to_server(1, o, 1);
  Send_object_to_server(21, o, 1);  // no such slot
  o.TUUP = Type_AO;                 // no record for this type
  Send_object_to_server(1, o, 1);
  Channel_table[3].In_use = 0;
  Channel_table[3].Slot[2] = Controller_record{};
  main.Keep_alive_message();
  ASSERT_TRUE(Pump(server, [&] { return server.Received(0).size() >= 3 * 24 + 6; }));
  const auto f = Frames_of(server);
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(Bytes(f[0].begin() + 9, f[0].begin() + 13), (Bytes{0x00, 0x00, 0x48, 0x42}));
  EXPECT_EQ(Bytes(f[1].begin() + 9, f[1].begin() + 13), (Bytes{0x00, 0x00, 0x48, 0x42}));
  EXPECT_EQ(f[2][3], 'A');
  EXPECT_EQ(Bytes(f[2].begin() + 9, f[2].begin() + 15), (Bytes{0x00, 0x00, 0x9A, 0x42, 0x01, 0x80}));
  EXPECT_EQ(f[3], Keep_alive_7);
}

TEST_F(Server_link, ARecordTheSocketCannotTakeIsMarkedAndRepeatedByTimer4) {
  Loopback_server server;
  Connect_first(server);
  server.Clear_received();
  Set_server_send_wait_ms(0);
  const int small = 4096;
  setsockopt(Server_socket(1)->Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(server.Newest_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  server.Pause_reading(true);
  Objects(1);
  Object_record& o = Object(1);
  o.TUUP = Type_AI;
  o.KONV_TUUP = Mode_IEC_RLV;  // no event ring
  o.Running = 1;
  int delivered = 0;
  int stored = 0;
  for (; stored < 200000 && !o.Server_send_failed[1]; ++stored) {
    Store_object_value(o, 1, stored, 0, 13, 3, nullptr, 'A');
    if (!o.Server_send_failed[1]) ++delivered;
  }
  ASSERT_EQ(o.Server_send_failed[1], 1) << "the socket never filled";
  EXPECT_EQ(Resend_pending, 1);
  server.Pause_reading(false);
  const size_t whole = static_cast<size_t>(delivered) * 24;
  if (Server_socket_connected(1)) {
    // Nothing of the failed record went out: the stream is whole records.
    ASSERT_TRUE(Pump(server, [&] { return server.Received(0).size() >= whole; }, 2000));
    EXPECT_EQ(server.Received(0).size(), whole);
    EXPECT_EQ(Frames_of(server).size(), static_cast<size_t>(delivered));
    // Repeated on the live link at the next Timer4 tick: the newest value.
    main.Timer4Timer();
    ASSERT_TRUE(Pump(server, [&] { return server.Received(0).size() >= whole + 24; }, 2000));
    const auto f = Frames_of(server);
    ASSERT_EQ(f.size(), static_cast<size_t>(delivered) + 1);
    float v = 0;
    std::memcpy(&v, f.back().data() + 9, 4);
    EXPECT_EQ(v, static_cast<float>(stored - 1));
    EXPECT_EQ(o.Server_send_failed[1], 0);
  } else {
    // The record was begun and could not be finished: the connection ended
    // with it, so that nothing follows the cut record on that connection.
    ASSERT_TRUE(Pump(server, [&] { return server.Ended(0); }, 2000));
    const size_t tail = server.Received(0).size() - whole;
    EXPECT_GT(tail, 0u);
    EXPECT_LT(tail, 24u);
  }
}

// ---------------------------------------------------------------------------
// What a server missed

TEST_F(Server_link, AfterAReconnectTheMissedDigitalChangesGoOutInRingOrder) {
  Objects(3);
  Object_record& bi = Object(1);
  bi.TUUP = Type_BI_SGL;
  bi.KONV_TUUP = Mode_IEC_IEC;
  bi.Newest_slot = 18;
  bi.Server_sent_slot[1] = 18;
  bi.Running = 1;
  Object_record& ai = Object(2);
  ai.TUUP = Type_AI;
  ai.KONV_TUUP = Mode_IEC_IEC;
  ai.Running = 1;
  Object_record& idle = Object(3);
  idle.TUUP = Type_AI;
  idle.Server_send_failed[1] = 1;  // asked for before it had a value

  // The link is down: every record fails.
  const Slot_time device = Time_of(30000, 33, 7, 4, 3, 24, Slot_source_device);
  Store_object_value(bi, 1, 2, 0, 1, 3, nullptr, 'D');   // slot 19
  Store_object_value(bi, 1, 1, 0, 1, 20, nullptr, 'D');  // slot 20, interrogated: not repeated
  Store_object_value(bi, 1, 2, 0, 1, 3, &device, 'D');   // slot 1, the device's time
  Store_object_value(bi, 1, 1, 0, 1, 3, nullptr, 'D');   // slot 2
  for (int v = 1; v <= 3; ++v) Store_object_value(ai, 2, v * 10.0, 0, 13, 3, nullptr, 'A');
  EXPECT_EQ(bi.Server_send_failed[1], 1);
  EXPECT_EQ(bi.Server_sent_slot[1], 18);
  EXPECT_EQ(ai.Server_send_failed[1], 1);

  Loopback_server server;
  Connect_first(server);
  ASSERT_TRUE(Pump(server, [&] { return server.Received(0).size() >= 6 + 3 * 22 + 24; }));
  const auto f = Frames_of(server);
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0], Keep_alive_7);
  // Value, time flag and minute of slots 19, 1 and 2.
  auto digest = [](const Bytes& r) { return std::vector<int>{r[3], r[9], r[13], r[16]}; };
  EXPECT_EQ(digest(f[1]), (std::vector<int>{'D', 2, 0x40, 9}));
  EXPECT_EQ(digest(f[2]), (std::vector<int>{'D', 2, 0x00, 33}));
  EXPECT_EQ(digest(f[3]), (std::vector<int>{'D', 1, 0x40, 9}));
  // The slot of the device's time marks the object's quality word.
  EXPECT_EQ(f[3][11] & 0x01, 0x01);
  // An analog object repeats only its newest value.
  EXPECT_EQ(f[4][3], 'A');
  EXPECT_EQ(Bytes(f[4].begin() + 9, f[4].begin() + 13), (Bytes{0x00, 0x00, 0xF0, 0x41}));  // 30
  EXPECT_EQ(bi.Server_send_failed[1], 0);
  EXPECT_EQ(bi.Server_sent_slot[1], 2);
  EXPECT_EQ(ai.Server_send_failed[1], 0);
  // An object not yet running keeps its mark and the request stays.
  EXPECT_EQ(idle.Server_send_failed[1], 1);
  EXPECT_EQ(Resend_pending, 1);

  // Its first value's record fails on nothing; Timer4 repeats it once it runs.
  server.Clear_received();
  idle.Running = 1;
  main.Timer4Timer();
  ASSERT_TRUE(Pump(server, [&] { return server.Received(0).size() >= 24; }));
  EXPECT_EQ(Frames_of(server).size(), 1u);
  EXPECT_EQ(idle.Server_send_failed[1], 0);
  EXPECT_EQ(Resend_pending, 0);
}

TEST_F(Server_link, AResendThatFailsKeepsTheSlotsItCouldNotSend) {
  Conf.second_server_ip = "127.0.0.1";  // configured, never connected
  Objects(1);
  Object_record& bi = Object(1);
  bi.TUUP = Type_BI;
  bi.Running = 1;
  bi.Newest_slot = 2;
  bi.Server_sent_slot[2] = 2;
  for (int i = 0; i < 3; ++i) Store_object_value(bi, 1, 1 + i % 2, 0, 1, 3, nullptr, 'D');
  ASSERT_EQ(bi.Newest_slot, 5);
  Resend_pending = 0;
  Resend_object_to_server(2, bi);
  EXPECT_EQ(bi.Server_send_failed[2], 1);
  EXPECT_EQ(bi.Server_sent_slot[2], 2);  // slots 3 to 5 are still to go
  EXPECT_EQ(Resend_pending, 1);
}

// Seen: 3 changes while Standby, 2 sent live, 1 missed gave 4 records at
// the reconnect. The server gets exactly the one it missed.
TEST_F(Server_link, AReconnectAfterAStandbyPeriodSendsExactlyWhatWasMissed) {
  Objects(1);
  Object_record& bi = Object(1);
  bi.TUUP = Type_BI_SGL;
  bi.KONV_TUUP = Mode_IEC_IEC;
  bi.Running = 1;
  Loopback_server server;
  Connect_first(server);
  Station_active = 0;
  for (int i = 0; i < 3; ++i) Store_object_value(bi, 1, 1 + i % 2, 0, 1, 3, nullptr, 'D');
  Station_active = 1;
  for (int i = 0; i < 2; ++i) Store_object_value(bi, 1, 2 - i % 2, 0, 1, 3, nullptr, 'D');
  ASSERT_TRUE(Pump(server, [&] { return server.Received(0).size() >= 6 + 2 * 22; }));
  EXPECT_EQ(bi.Server_sent_slot[1], bi.Newest_slot);
  Close_server_sockets();
  Store_object_value(bi, 1, 2, 0, 1, 3, nullptr, 'D');  // missed
  ASSERT_EQ(bi.Server_send_failed[1], 1);
  const uint8_t missed_slot = bi.Newest_slot;

  Connect_first(server);
  ASSERT_TRUE(Pump(server, [&] { return server.Received(1).size() >= 6 + 22; }));
  Pump(server, [] { return false; }, 20);  // nothing more may follow
  const auto f = Frames_of(server, 1);
  ASSERT_EQ(f.size(), 2u);  // the keep-alive and the one missed record
  EXPECT_EQ(f[1][3], 'D');
  EXPECT_EQ(f[1][9], 2);
  EXPECT_EQ(bi.Server_sent_slot[1], missed_slot);
  EXPECT_EQ(bi.Server_send_failed[1], 0);
}

// More changes while the link is down than the value ring holds: the ring's
// 20 go out, and the records that cannot are counted and logged once.
TEST_F(Server_link, RecordsBeyondTheRingAreCountedAndLoggedOncePerReconnect) {
  Objects(2);
  for (int p = 1; p <= 2; ++p) {
    Object_record& bi = Object(p);
    bi.TUUP = Type_BI_SGL;
    bi.KONV_TUUP = Mode_IEC_IEC;
    bi.Running = 1;
  }
  for (int i = 0; i < 25; ++i) Store_object_value(Object(1), 1, 1 + i % 2, 0, 1, 3, nullptr, 'D');
  for (int i = 0; i < 20; ++i) Store_object_value(Object(2), 2, 1 + i % 2, 0, 1, 3, nullptr, 'D');
  Loopback_server server;
  Connect_first(server);
  ASSERT_TRUE(Pump(server, [&] { return server.Received(0).size() >= 6 + 40 * 22; }));
  const auto f = Frames_of(server);
  ASSERT_EQ(f.size(), 41u);
  // Object 1 in ring order: its last 20 values, from the 6th (2) to the
  // 25th (1).
  EXPECT_EQ(f[1][9], 2);
  EXPECT_EQ(f[20][9], 1);
  const std::string line = "Change records lost while the server link was down, objects & records :   1 - 5";
  EXPECT_EQ(Count_in_log(line), 1u) << Log();
  Resend_pending = 1;
  send_the_meantime_www_messages();
  EXPECT_EQ(Count_in_log("Change records lost while the server link was down"), 1u);
}

// Seen: a slow server held a writer for about 100 ms under its object's lock.
// The repetition waits for room without the object's lock: a writer storing
// a value of that object meanwhile finishes while the server still reads
// nothing, and its value follows the missed ones, in ring order, in whole
// frames.
TEST_F(Server_link, ARepetitionWaitingForRoomDoesNotHoldAWriterOfTheObject) {
  Loopback_server server;
  Connect_first(server);
  server.Clear_received();
  const int small = 4096;
  const int handle = Server_socket(1)->Handle();
  setsockopt(handle, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(server.Newest_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  server.Pause_reading(true);
  // The window filled with octets the server skips, until no room comes
  // any more: the server's window is closed, no record fits and none is cut.
  size_t filler = 0;
  const uint8_t fill[256] = {};
  for (;;) {
    const ssize_t n = send(handle, fill, sizeof fill, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      filler += static_cast<size_t>(n);
      continue;
    }
    pollfd room{handle, POLLOUT, 0};
    if (poll(&room, 1, 200) <= 0) break;
  }
  Objects(1);
  Object_record& bi = Object(1);
  bi.TUUP = Type_BI_SGL;
  bi.KONV_TUUP = Mode_IEC_IEC;
  bi.Running = 1;
  bi.Server_sent_slot[1] = bi.Newest_slot;
  for (int v : {1, 2, 1}) Store_object_value(bi, 1, v, 0, 1, 3, nullptr, 'D');
  ASSERT_EQ(bi.Server_send_failed[1], 1) << "the window never filled";
  ASSERT_TRUE(Server_socket_connected(1));

  // The main thread's repetition, here on a thread of its own, waits for
  // room as long as the server reads nothing.
  Set_server_send_wait_ms(60000);
  std::atomic<bool> repeated{false};
  std::thread main_thread([&] {
    Resend_object_to_server(1, bi);
    repeated = true;
  });
  // The repetition has begun: it cleared the object's failed mark. The
  // server's poll returns at once while unread octets wait, so the bound is
  // one of time, not of polls: on a busy machine the thread may start late.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (bi.Server_send_failed[1] && std::chrono::steady_clock::now() < until) {
    server.Poll(5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (bi.Server_send_failed[1]) {
    ADD_FAILURE() << "the repetition never began";
    server.Pause_reading(false);
    Set_server_send_wait_ms(0);
    main_thread.join();
    return;
  }

  std::promise<void> stored;
  std::thread writer([&] {
    Store_object_value(bi, 1, 2, 0, 1, 3, nullptr, 'D');
    stored.set_value();
  });
  const bool writer_done = stored.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(writer_done) << "the writer waited for the server";
  EXPECT_FALSE(repeated) << Log();  // the server has still read nothing

  server.Pause_reading(false);
  const auto read_until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(repeated && server.Received(0).size() >= filler + 4 * 22) && std::chrono::steady_clock::now() < read_until)
    server.Poll(5);
  writer.join();
  main_thread.join();
  ASSERT_GE(server.Received(0).size(), filler);
  bool whole = false;
  const auto f = Split_frames(Bytes(server.Received(0).begin() + static_cast<long>(filler), server.Received(0).end()), &whole);
  EXPECT_TRUE(whole);
  ASSERT_EQ(f.size(), 4u);
  std::vector<int> values;
  for (const Bytes& r : f) values.push_back(r[9]);
  EXPECT_EQ(values, (std::vector<int>{1, 2, 1, 2}));
  EXPECT_EQ(bi.Server_sent_slot[1], bi.Newest_slot);
  EXPECT_EQ(bi.Server_send_failed[1], 0);
}

// ---------------------------------------------------------------------------
// The demo station against a server on loopback

TEST(Server_link_demo, TheDemoStationConnectsKeepsTheLinkAliveAndSendsAChangeRecord) {
  Test_folder dir;
  Loopback_server server;
  {
    std::ifstream in(std::string(PXR_DEMO_DIR) + "/PXR.conf", std::ios::binary);
    std::string conf((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(conf.empty());
    conf += "\nserver_ip = 127.0.0.1\nserver_port = " + std::to_string(server.Port()) + "\n";
    dir.Write("PXR.conf", conf);
  }
  ASSERT_EQ(mkdir((dir.Path() + "config").c_str(), 0700), 0);
  {
    std::ifstream db(PXR_DEMO_DB, std::ios::binary);
    ASSERT_TRUE(db.good());
    dir.Write("config/Rlv_Gate.sqlite", std::string((std::istreambuf_iterator<char>(db)), {}));
    std::ifstream conc(std::string(PXR_DEMO_DIR) + "/config/conc.txt", std::ios::binary);
    dir.Write("config/conc.txt", std::string((std::istreambuf_iterator<char>(conc)), {}));
  }
  Manual_dispatcher loop;
  Fake_clock clock{Time_record{2024, 3, 1, 4, 7, 9, 5, 0}};
  Recording_system sys;
  Conf = Settings{};
  Working_folder = dir.Path();
  Set_main_loop(&loop);
  Set_sys_clock(&clock);
  Set_sys(&sys);
  Set_delay_function([&](int ms) { clock.Advance_ms(ms); });
  Destroy_all_windows();
  Reset_server_link();
  Reset_thread_tables();
  Reset_tick_state();
  Reset_shutdown_state();
  Reset_power_fail_state();
  Reset_reload_state();
  Set_change_record_sink(nullptr);
  First_tick = 1;
  Startup_busy = 1;
  Station_active = 0;

  TForm2_main* main = Program_block_create_windows();
  main->Timer1Timer();  // the third stage: role, sockets, configuration, threads
  ASSERT_EQ(Startup_busy, 0);
  ASSERT_EQ(Station_active, 1);
  auto pump = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) {
      Service_server_sockets(5);
      server.Poll(5);
    }
    return done();
  };
  const Bytes keep_alive = {0x00, 0x02, 0x00, 'z', 1, 0xFF};  // the demo is concentrator 1
  ASSERT_TRUE(pump([&] { return server.Accepted() == 1 && server.Received(0).size() >= 6; }));
  EXPECT_NE(dir.Read("cs_log.txt").find("Socket connected   0 - 1"), std::string::npos);
  main->keepaliveTimer.Fire();
  ASSERT_TRUE(pump([&] { return server.Received(0).size() >= 12; }));

  const int32_t p = Find_object_by_ID(1001);
  ASSERT_GT(p, 0);
  Store_object_value(*Object_at(p), p, 231.5, 0, 13, 3, nullptr, 'A');
  ASSERT_TRUE(pump([&] { return server.Received(0).size() >= 36; }));
  bool whole = false;
  const auto frames = Split_frames(server.Received(0), &whole);
  EXPECT_TRUE(whole);
  const Bytes record = {0x00, 0x14, 0x00, 'A', 'a', 0xE9, 0x03, 0x01, 0x00, 0x00, 0x80, 0x67,
                        0x43, 0x01, 0x00, 0x40, 0x88, 0x13, 0x09, 0x07, 0x04, 0x03, 0x18, 0xFF};
  EXPECT_EQ(frames, (std::vector<Bytes>{keep_alive, keep_alive, record}));

  main->FormDestroy();
  ASSERT_TRUE(pump([&] { return server.Ended(0); }));
  Remove_app_exception_handler();
  Set_platform_log(nullptr);
  Set_config_db(nullptr);
  Close_all_logs();
  Destroy_all_windows();
  Reset_server_link();
  Reset_power_fail_state();
  Reset_shutdown_state();
  Reset_reload_state();
  Allocate_object_table(1);
  Object_count = 0;
  Station_active = 0;
  Own_concentrator_number = 0;
  Set_delay_function(nullptr);
  Set_sys(nullptr);
  Set_sys_clock(nullptr);
  Set_main_loop(nullptr);
}

}  // namespace
