// An FT1.2 serial line behind a gateway of the tests: the requests that
// come over the connection go one after another to the slave's stations,
// whose answer (at most 300 ms) goes back after the delay of the test. The
// gateway listens on loopback (a terminal server), or serves a connection
// opened from its side (a device that calls the concentrator over GPRS).
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "codec/FT12.h"
#include "tests/FT12_slave.h"
#include "tests/Serial_gateway.h"

class Ft12_behind_a_server {
 public:
  using Bytes = Serial_gateway::Bytes;
  // wrap, when given, puts faults between the server and its line: it gets
  // the line as a device and returns the device the server asks.
  explicit Ft12_behind_a_server(Serial_gateway::Delay delay,
                                const std::function<Serial_gateway::Device(Serial_gateway::Device)>& wrap = nullptr) {
    Open_line();
    Serial_gateway::Device line = [this](const Bytes& request) { return Over_the_line(request); };
    server = std::make_unique<Serial_gateway>(Frame_length, wrap ? wrap(std::move(line)) : std::move(line),
                                              std::move(delay));
  }
  // Serving connection (a socket, or the far end of a pseudo-terminal: the
  // devices of a serial line), which it then owns; wrap as above.
  Ft12_behind_a_server(int connection, Serial_gateway::Delay delay,
                       const std::function<Serial_gateway::Device(Serial_gateway::Device)>& wrap = nullptr) {
    Open_line();
    Serial_gateway::Device line = [this](const Bytes& request) { return Over_the_line(request); };
    server = std::make_unique<Serial_gateway>(connection, Frame_length, wrap ? wrap(std::move(line)) : std::move(line),
                                              std::move(delay));
  }
  ~Ft12_behind_a_server() {
    server.reset();
    slave.reset();
    for (int f : fd_)
      if (f >= 0) close(f);
  }
  std::unique_ptr<Slave> slave;
  std::unique_ptr<Serial_gateway> server;

 private:
  static size_t Frame_length(const Bytes& in) {
    const ft12::Scanned sc = ft12::Scan(in.data(), static_cast<int>(in.size()), 1);
    return sc.result == ft12::Scan_result::Need_more ? 0 : static_cast<size_t>(sc.length);
  }
  static size_t Whole_length(const Bytes& in) {
    if (in.empty()) return 0;
    if (in[0] == ft12::Single_character) return 1;
    if (in[0] == ft12::Fixed_start) return 5;
    if (in[0] == ft12::Variable_start && in.size() >= 2) return in[1] + 6u;
    return 0;
  }
  void Open_line() {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd_);
    slave = std::make_unique<Slave>(fd_[1], false);
  }
  Bytes Over_the_line(const Bytes& request) {
    if (write(fd_[0], request.data(), request.size()) != static_cast<ssize_t>(request.size())) return Bytes{};
    Bytes in;
    uint8_t buf[256];
    for (int i = 0; i < 30; ++i) {
      // The server passes octets on as they are: a frame whose checksum the
      // line spoiled goes on as well, whole by its start and length.
      const size_t whole = Whole_length(in);
      if (whole != 0 && in.size() >= whole) return Bytes(in.begin(), in.begin() + static_cast<long>(whole));
      pollfd p{fd_[0], POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = read(fd_[0], buf, sizeof buf);
      if (n > 0) in.insert(in.end(), buf, buf + n);
    }
    return Bytes{};
  }
  int fd_[2] = {-1, -1};
};
