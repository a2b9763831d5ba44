// Control centres on loopback for the IEC-104 controlled-station tests: real
// TCP clients bound to their own 127.0.0.x source address, speaking APCI
// octets written from the standard, and a listening socket of the station on
// 127.0.0.1 with an ephemeral port.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "core/Globals.h"
#include "core/Settings_file.h"
#include "program/Shared_state.h"
#include "core/Threads.h"
#include "core/Ticks.h"
#include "core/Upper_channel_table.h"
#include "core/Hand_over.h"
#include "tests/IEC104_upper.h"
#include "tests/Test_folder.h"
#include "upper/IEC104_server.h"
#include "upper/IEC_com.h"
#include "upper/IEC_data.h"

using Bytes = std::vector<uint8_t>;

inline Bytes U_frame(uint8_t c) { return {0x68, 0x04, c, 0x00, 0x00, 0x00}; }
inline Bytes S_frame(uint16_t nr) {
  return {0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>((nr << 1) & 0xFF), static_cast<uint8_t>(nr >> 7)};
}
inline Bytes I_frame(uint16_t ns, uint16_t nr, const Bytes& asdu) {
  Bytes b{0x68,
          static_cast<uint8_t>(asdu.size() + 4),
          static_cast<uint8_t>((ns << 1) & 0xFF),
          static_cast<uint8_t>(ns >> 7),
          static_cast<uint8_t>((nr << 1) & 0xFF),
          static_cast<uint8_t>(nr >> 7)};
  b.insert(b.end(), asdu.begin(), asdu.end());
  return b;
}
// A single command, C_SC_NA_1 activation, common address 1, IOA 100.
inline const Bytes Command_asdu{0x2D, 0x01, 0x06, 0x00, 0x01, 0x00, 0x64, 0x00, 0x00, 0x01};

// A TCP peer on loopback: a centre (connecting) or an accepted connection.
class Peer {
 public:
  Peer(const std::string& source, const std::string& to, int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    No_delay();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, to.c_str(), &b.sin_addr);
    connect(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b);
  }
  explicit Peer(int accepted_fd) : fd_(accepted_fd) { No_delay(); }
  ~Peer() {
    if (fd_ >= 0) close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void Send(const Bytes& b) {
    size_t done = 0;
    for (int tries = 0; done < b.size() && tries < 10000; ++tries) {
      const ssize_t n = send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else {
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, 1);
        if (after_wait_) after_wait_();
      }
    }
  }
  void Read() {
    uint8_t buf[4096];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        in.insert(in.end(), buf, buf + n);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
      return;
    }
  }
  // The next whole APDU received, taken; empty when none is complete.
  Bytes Next_apdu() {
    if (in.size() < 2 || in.size() < static_cast<size_t>(in[1]) + 2) return {};
    Bytes a(in.begin(), in.begin() + in[1] + 2);
    in.erase(in.begin(), in.begin() + in[1] + 2);
    return a;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // What a blocked Send runs while it waits (the station's loop).
  void Set_after_wait(std::function<void()> fn) { after_wait_ = std::move(fn); }

  Bytes in;
  bool closed = false;

 private:
  // Each Send goes out at once, not held back for the previous one's
  // acknowledgement.
  void No_delay() {
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  int fd_ = -1;
  std::function<void()> after_wait_;
};

// A listener of our own (the partner concentrator in the relay tests).
class Listener {
 public:
  Listener(const std::string& address, int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    ok = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0;
  }
  ~Listener() { close(fd_); }
  std::unique_ptr<Peer> Accept() {
    const int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return fd >= 0 ? std::make_unique<Peer>(fd) : nullptr;
  }
  bool ok = false;

 private:
  int fd_ = -1;
};

// The ASDU level the fixture's threads are given: nothing but the call
// (tests of the link level), the test's own routines, or the real one.
struct Test_data_layer : Iec_data_layer {
  std::function<void(comm_IEC_retr&, const uint8_t*, int)> parse;
  std::function<void(comm_IEC_retr&)> send;
  bool real = false;
  void Parse(comm_IEC_retr& t, const uint8_t* frame, int length) override {
    if (real) Real_iec_data_layer().Parse(t, frame, length);
    else if (parse) parse(t, frame, length);
  }
  void Send(comm_IEC_retr& t) override {
    if (real) Real_iec_data_layer().Send(t);
    else if (send) send(t);
  }
};

class IEC104_station : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Set_default_settings();
    Conf.data_path = dir.Path();
    Working_folder = dir.Path();
    Conf.log_level = 1;
    Conf.k104_server_test_answer_timeout_104 = 2;
    Conf.k104_server_max_time_before_104_s_format_answer = 1;
    Conf.k104_server_test_message_period_104 = 3;
    Station_active = 1;
    Partner_reachable = 1;
    for (int u = 0; u <= Upper_channel_count; ++u) Upper_channel_table[u] = Upper_channel_record{};
    for (int u = 0; u <= Upper_channel_count; ++u) Upper_104_idle_counters[u][0] = Upper_104_idle_counters[u][1] = 0;
    Reset_104_connection_table();
    Set_server_104_listen_address("127.0.0.1");
    ASSERT_TRUE(Open_server_socket_104(0));
    port = Server_104_port();
    data_layer = Test_data_layer{};
    Parse_ASDU_calls = 0;
    Send_data_calls = 0;
  }
  void TearDown() override {
    threads.clear();
    centres.clear();
    Close_server_socket_104();
    Reset_104_connection_table();
    data_layer = Test_data_layer{};
    comm_IEC_retr::Set_no_waits(false);
    Station_active = 1;
  }

  void Channel(int u, const std::string& kommentaar, uint8_t protocol = Upper_protocol_IEC_104) {
    Upper_channel_record& up = Upper_channel_table[u];
    up.In_use = 1;
    up.Kanal = static_cast<uint8_t>(u);
    up.Protocol_code = protocol;
    up.PROT_VER = 104;
    up.KOMMENTAAR = kommentaar;
  }
  Peer& Centre(const std::string& source) {
    centres.push_back(std::make_unique<Peer>(source, "127.0.0.1", port));
    centres.back()->Set_after_wait([this] { Step(); });
    return *centres.back();
  }
  // A thread object whose passes the test runs on the main thread.
  comm_IEC_retr& Thread(int u) {
    comm_IEC_retr::Set_no_waits(true);
    threads.push_back(std::make_unique<comm_IEC_retr>(static_cast<uint8_t>(u), Thread_mark{}, &data_layer));
    threads.back()->Open_IEC_uplink();
    return *threads.back();
  }
  void Step() {
    Poll_server_socket_104(poll_wait_ms);
    QCoreApplication::processEvents();
    for (auto& t : threads) t->IEC_retr_pass();
    for (auto& c : centres) c->Read();
  }
  // Runs the station until cond holds, a bounded number of steps.
  bool Pump(const std::function<bool()>& cond, int steps = 5000) {
    for (int i = 0; i < steps; ++i) {
      Step();
      if (cond()) return true;
    }
    return false;
  }
  // A field thread's passes and the station's steps, together, until the
  // centre holds an I-frame of a value (a clock message, which the station
  // sends when the hour of the events changes, is passed over); its ASDU,
  // empty when none came within the passes.
  Bytes Next_value_asdu(Peer& c, const std::function<void()>& field_pass, int passes = 3000) {
    for (int i = 0; i < passes; ++i) {
      field_pass();
      Step();
      while (c.in.size() >= 2 && c.in.size() >= static_cast<size_t>(c.in[1]) + 2) {
        const Bytes a = c.Next_apdu();
        if (a.size() > 6 && a[6] != 0x67) return Bytes(a.begin() + 6, a.end());
      }
    }
    return {};
  }
  // The next APDU the centre receives, after pumping for it.
  Bytes Receive(Peer& c) {
    Pump([&] { return c.in.size() >= 2 && c.in.size() >= static_cast<size_t>(c.in[1]) + 2; });
    return c.Next_apdu();
  }
  // A centre from the source address at upper channel 1 (as the station's
  // standard record, serving channel 1), connected and with data transfer
  // started. Called under ASSERT_NO_FATAL_FAILURE where the test needs it.
  void Start_centre(Peer*& centre, const std::string& source = "127.0.0.2") {
    Channel(1, "");
    Set_up_IEC104_upper(1, 1);
    centre = &Centre(source);
    Thread(1);
    ASSERT_TRUE(Pump([] { return IEC_retr_threads[1].Connected != 0; }));
    centre->Send(U_frame(U_STARTDT_act));
    ASSERT_EQ(Receive(*centre), U_frame(U_STARTDT_con));
  }
  std::string Log() const { return dir.Read("cs_log.txt"); }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

  // The routines in place of the ASDU level, set before the threads run.
  void Stand_in_data(std::function<void(comm_IEC_retr&, const uint8_t*, int)> parse,
                     std::function<void(comm_IEC_retr&)> send) {
    data_layer.parse = std::move(parse);
    data_layer.send = std::move(send);
  }
  void Use_real_data() { data_layer.real = true; }

  Test_folder dir;
  Test_data_layer data_layer;
  int port = 0;
  // Real threads run at their own pace: each step then waits up to this
  // long for the sockets, so a bounded number of steps spans their passes.
  int poll_wait_ms = 0;
  std::vector<std::unique_ptr<comm_IEC_retr>> threads;
  std::vector<std::unique_ptr<Peer>> centres;
};
