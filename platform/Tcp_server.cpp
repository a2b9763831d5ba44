#include "platform/Tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>

#include "platform/Main_loop.h"
#include "platform/Tcp_client.h"

bool Qt_loop_in_charge() {
  return QCoreApplication::instance() && On_main_thread() &&
         dynamic_cast<Qt_dispatcher*>(&Main_loop()) != nullptr;
}

void Drop_notifier(QSocketNotifier*& n) {
  if (!n) return;
  if (!QCoreApplication::instance()) {
    // The program is past its application object (static destruction):
    // the notifier's loop is gone and nothing can fire any more.
    n = nullptr;
    return;
  }
  n->setEnabled(false);
  // A worker may be posting to the same queue meanwhile.
  Qt_dispatcher::Queue_as_posted([n] { n->deleteLater(); });
  n = nullptr;
}

namespace {

// Pending connections the listening socket holds before they are accepted.
constexpr int Listen_backlog = 16;

// A handle with its two notifiers and the owner's interest.
class Watched_handle {
 public:
  explicit Watched_handle(int fd) : fd_(fd) {}
  ~Watched_handle() { Close(); }
  Watched_handle(const Watched_handle&) = delete;
  Watched_handle& operator=(const Watched_handle&) = delete;

  int Fd() const { return fd_; }
  void Close() {
    Drop_notifier(read_);
    Drop_notifier(write_);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  void Watch(std::function<void()> on_readable, std::function<void()> on_writable) {
    Drop_notifier(read_);
    Drop_notifier(write_);
    on_readable_ = std::move(on_readable);
    on_writable_ = std::move(on_writable);
    Apply();
  }
  void Set_interest(bool read, bool write) {
    want_read_ = read;
    want_write_ = write;
    Apply();
  }

 private:
  static QSocketNotifier* Make(int fd, QSocketNotifier::Type type, const std::function<void()>& fn) {
    auto* n = new QSocketNotifier(fd, type);
    QObject::connect(n, &QSocketNotifier::activated, [fn] { fn(); });
    return n;
  }
  void Apply() {
    if (fd_ < 0 || !Qt_loop_in_charge()) {
      Drop_notifier(read_);
      Drop_notifier(write_);
      return;
    }
    if (!read_ && on_readable_) read_ = Make(fd_, QSocketNotifier::Read, on_readable_);
    if (!write_ && on_writable_) write_ = Make(fd_, QSocketNotifier::Write, on_writable_);
    if (read_) read_->setEnabled(want_read_);
    if (write_) write_->setEnabled(want_write_);
  }

  int fd_;
  bool want_read_ = true;
  bool want_write_ = false;
  std::function<void()> on_readable_;
  std::function<void()> on_writable_;
  QSocketNotifier* read_ = nullptr;
  QSocketNotifier* write_ = nullptr;
};

class Real_connection : public Tcp_connection {
 public:
  Real_connection(int fd, std::string peer) : h_(fd), peer_(std::move(peer)) {}
  void Watch(std::function<void()> on_readable, std::function<void()> on_writable) override {
    h_.Watch(std::move(on_readable), std::move(on_writable));
  }
  void Set_interest(bool read, bool write) override { h_.Set_interest(read, write); }
  int Handle() const override { return h_.Fd(); }
  const std::string& Peer_address() const override { return peer_; }

  int Send(const uint8_t* data, int length) override {
    if (h_.Fd() < 0) return Fail(EBADF);
    if (length <= 0) return 0;
    const ssize_t n = send(h_.Fd(), data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    // A stream socket that takes nothing of a non-empty write is shut down.
    return Fail(n < 0 ? errno : EPIPE);
  }

  int Receive(uint8_t* buffer, int length) override {
    if (h_.Fd() < 0) return Fail(EBADF);
    if (length <= 0) return Would_block;
    const ssize_t n = recv(h_.Fd(), buffer, static_cast<size_t>(length), MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Would_block;
    return Fail(errno);
  }

  int Waiting_bytes() const override {
    int waiting = 0;
    if (h_.Fd() < 0 || ioctl(h_.Fd(), FIONREAD, &waiting) != 0) return 0;
    return std::max(waiting, 0);
  }
  int Last_error() const override { return last_error_; }
  void Close() override { h_.Close(); }
  void Keep_alive(int idle_s, int interval_s, int probes) override {
    if (h_.Fd() < 0) return;
    const int on = 1;
    setsockopt(h_.Fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(h_.Fd(), IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
    setsockopt(h_.Fd(), IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
    setsockopt(h_.Fd(), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  }

 private:
  int Fail(int e) {
    last_error_ = Winsock_error_code(e);
    return Failed;
  }
  Watched_handle h_;
  std::string peer_;
  int last_error_ = 0;
};

class Real_listener : public Tcp_listener {
 public:
  Real_listener(int fd, int port) : h_(fd), port_(port) {}
  void Watch(std::function<void()> on_readable, std::function<void()> on_writable) override {
    h_.Watch(std::move(on_readable), std::move(on_writable));
  }
  void Set_interest(bool read, bool write) override { h_.Set_interest(read, write); }
  int Handle() const override { return h_.Fd(); }
  int Port() const override { return port_; }
  void Close() override { h_.Close(); }

  std::unique_ptr<Tcp_connection> Accept() override {
    if (h_.Fd() < 0) return nullptr;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const int fd = accept4(h_.Fd(), reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return nullptr;
    // Frames are a few bytes each and must not wait for more to follow.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    return std::make_unique<Real_connection>(fd, text);
  }

 private:
  Watched_handle h_;
  int port_;
};

class Real_tcp_servers : public Tcp_server_layer {
 public:
  std::unique_ptr<Tcp_listener> Listen(const std::string& address, int port, int& error) override {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (port < 0 || port > 65535 || inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
      error = Winsock_error_code(EADDRNOTAVAIL);
      return nullptr;
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = Winsock_error_code(errno);
      return nullptr;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, Listen_backlog) != 0) {
      error = Winsock_error_code(errno);
      close(fd);
      return nullptr;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    error = 0;
    return std::make_unique<Real_listener>(fd, ntohs(a.sin_port));
  }

  void Wait(std::vector<Tcp_wait_entry>& entries, int ms) override {
    std::vector<pollfd> fds;
    std::vector<size_t> of;  // the entry of each pollfd
    for (size_t i = 0; i < entries.size(); ++i) {
      Tcp_wait_entry& e = entries[i];
      e.readable = e.writable = false;
      int fd = -1;
      short events = 0;
      if (e.socket) {
        fd = e.socket->Handle();
        events = static_cast<short>((e.read ? POLLIN : 0) | (e.write ? POLLOUT : 0));
      } else if (e.client && e.client->Has_handle()) {
        fd = e.client->Handle();
        events = e.client->Current_state() == Tcp_client::State::Connecting ? POLLOUT : POLLIN;
      }
      if (fd < 0) continue;
      fds.push_back({fd, events, 0});
      of.push_back(i);
    }
    if (fds.empty()) return;
    if (poll(fds.data(), fds.size(), std::max(0, ms)) <= 0) return;
    for (size_t k = 0; k < fds.size(); ++k) {
      Tcp_wait_entry& e = entries[of[k]];
      e.readable = fds[k].revents & (POLLIN | POLLHUP | POLLERR);
      e.writable = fds[k].revents & POLLOUT;
    }
  }
};

Real_tcp_servers real_servers;
std::atomic<Tcp_server_layer*> current_servers{nullptr};

}  // namespace

Tcp_server_layer& Tcp_servers() {
  Tcp_server_layer* s = current_servers.load(std::memory_order_acquire);
  return s ? *s : real_servers;
}

void Set_tcp_servers(Tcp_server_layer* layer) { current_servers.store(layer, std::memory_order_release); }
