// A small upper server for the server-link tests: it listens on an
// ephemeral loopback port, accepts the concentrator's connections and keeps
// what each of them sent. Non-blocking and driven by Poll from the test's own
// thread, so a test decides when it reads.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

class Loopback_server {
 public:
  // listen false: the port is bound but refuses every connection.
  explicit Loopback_server(bool listen_now = true) {
    Bind(0);
    if (listen_now) listen(fd_, 8);
  }
  ~Loopback_server() {
    for (Client& c : clients_)
      if (c.fd >= 0) close(c.fd);
    if (fd_ >= 0) close(fd_);
  }
  Loopback_server(const Loopback_server&) = delete;
  Loopback_server& operator=(const Loopback_server&) = delete;

  int Port() const { return port_; }

  // Accepts what is waiting and reads every open connection, after waiting
  // at most ms for something to happen.
  void Poll(int ms) {
    if (paused_) {
      Accept_only();
      return;
    }
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    for (const Client& c : clients_)
      if (c.fd >= 0) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), ms) <= 0) return;
    for (;;) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) break;
      clients_.push_back(Client{c, {}, false});
    }
    for (Client& c : clients_) {
      if (c.fd < 0) continue;
      uint8_t buf[65536];
      for (;;) {
        const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
          c.received.insert(c.received.end(), buf, buf + n);
          continue;
        }
        if (n == 0) c.ended = true;
        break;
      }
    }
  }

  // While paused the server accepts but reads nothing.
  void Pause_reading(bool paused) { paused_ = paused; }

  // Connections accepted so far.
  size_t Accepted() const { return clients_.size(); }
  // What connection i (0 the first) sent.
  const std::vector<uint8_t>& Received(size_t i) const { return clients_.at(i).received; }
  const std::vector<uint8_t>& Last_received() const { return clients_.back().received; }
  // The concentrator closed connection i.
  bool Ended(size_t i) const { return clients_.at(i).ended; }
  void Clear_received() {
    for (Client& c : clients_) c.received.clear();
  }

  // Sends on the newest connection; false when it did not all go.
  bool Send(const std::vector<uint8_t>& bytes) {
    if (clients_.empty() || clients_.back().fd < 0) return false;
    const ssize_t n = send(clients_.back().fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(bytes.size());
  }
  // Sends what the newest connection takes now: the bytes taken.
  size_t Send_part(const uint8_t* data, size_t length) {
    if (clients_.empty() || clients_.back().fd < 0) return 0;
    const ssize_t n = send(clients_.back().fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  // The newest connection's handle (to shrink its buffers).
  int Newest_handle() const { return clients_.empty() ? -1 : clients_.back().fd; }
  // Closes the newest connection from the server's side.
  void Drop_newest() {
    if (clients_.empty() || clients_.back().fd < 0) return;
    close(clients_.back().fd);
    clients_.back().fd = -1;
  }
  // Resets the newest connection (RST instead of an orderly end), as a
  // server that crashes or a firewall that cuts the link does.
  void Reset_newest() {
    if (clients_.empty() || clients_.back().fd < 0) return;
    const linger hard{1, 0};
    setsockopt(clients_.back().fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Drop_newest();
  }
  // Stops listening: later connects are refused.
  void Stop_listening() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Listens again on the same port, after Stop_listening.
  void Listen_again() {
    if (fd_ >= 0) return;
    Bind(port_);
    listen(fd_, 8);
  }

 private:
  // A socket on 127.0.0.1 at port (0: an ephemeral one), port_ its port.
  void Bind(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  struct Client {
    int fd;
    std::vector<uint8_t> received;
    bool ended;
  };
  void Accept_only() {
    for (;;) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) break;
      clients_.push_back(Client{c, {}, false});
    }
  }
  int fd_ = -1;
  int port_ = 0;
  bool paused_ = false;
  std::vector<Client> clients_;
};

// The frames of a byte stream the concentrator sent (each 0x00, L, ..., L + 4
// bytes long); a stream that is not whole frames gives what came before the
// fault and sets whole to false.
inline std::vector<std::vector<uint8_t>> Split_frames(const std::vector<uint8_t>& bytes, bool* whole = nullptr) {
  std::vector<std::vector<uint8_t>> frames;
  size_t at = 0;
  bool ok = true;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4 || bytes[at] != 0x00 || bytes[at + 2] != 0x00) {
      ok = false;
      break;
    }
    const size_t length = size_t{bytes[at + 1]} + 4;
    if (length > 30 || bytes.size() - at < length || bytes[at + length - 1] != 0xFF) {
      ok = false;
      break;
    }
    frames.emplace_back(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + length));
    at += length;
  }
  if (whole) *whole = ok;
  return frames;
}
