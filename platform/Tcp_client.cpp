/*
 * A non-blocking IPv4 TCP client whose owner drives the state: Open starts a connection, Check or
 * Check_and_receive reports the next event, and the owner answers with Mark_connected,
 * Mark_failed, Forget_handle or Close. Outcomes known inside Open wait in pending_ and are
 * reported before the socket is looked at. Under the Qt loop, notifiers call the owner's function
 * when there is something to check; elsewhere the owner can sleep in Wait_any or Wait_any_or_wake
 * and then check.
 */
#include "platform/Tcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>

#include "platform/Main_loop.h"
#include "platform/Tcp_server.h"
#include "platform/Wake_signal.h"

namespace {
int64_t Steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// Translates errno into Winsock numbers. A code without an entry is moved up by 20000, so EIO, 5
// on Linux, becomes 20005 and stays apart from the listed ones.
int Winsock_error_code(int e) {
  switch (e) {
    case EINTR: return 10004;
    case EBADF: return 10038;  // the handle is no open socket: the link re-creates
    case ENOTSOCK: return 10038;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: return 10024;
    case ENFILE: return 10024;
    case EAGAIN: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case EOPNOTSUPP: return 10045;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case ENOBUFS: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case EPIPE: return 10058;  // sent after the connection was shut down
    case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    default: return 20000 + e;
  }
}

Tcp_client::Tcp_client(std::string name) : name_(std::move(name)) {}

Tcp_client::~Tcp_client() { Close(); }

void Tcp_client::Set_address(const std::string& address, int port) {
  address_ = address;
  port_ = port;
}

void Tcp_client::Set_state(State s) {
  state_.store(s, std::memory_order_release);
  Update_notifiers();
}

// Starts over from a closed socket and does not wait for the peer. A bad port or an address that
// is not dotted IPv4 fails before a socket is made; host names are not looked up.
void Tcp_client::Open() {
  Close();
  pending_ = {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (port_ < 1 || port_ > 65535 || inet_pton(AF_INET, address_.c_str(), &to.sin_addr) != 1) {
    state_.store(State::Failed, std::memory_order_release);
    pending_ = {Event_kind::Connect_error, Winsock_error_code(EADDRNOTAVAIL), 0};
  } else {
    to.sin_port = htons(static_cast<uint16_t>(port_));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      state_.store(State::Failed, std::memory_order_release);
      pending_ = {Event_kind::Connect_error, Winsock_error_code(errno), 0};
    } else {
      // Frames are a few bytes each and must not wait for more to follow.
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      low_mark_fd_ = -1;  // a new socket, maybe under an old one's number
      fd_.store(fd, std::memory_order_release);
      // Even a connection made at once stays in Connecting with a Connected event pending, so the
      // owner goes through the same Check and Mark_connected as for a slow one.
      if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        state_.store(State::Connecting, std::memory_order_release);
        pending_ = {Event_kind::Connected, 0, 0};
      } else if (errno == EINPROGRESS || errno == EINTR) {
        state_.store(State::Connecting, std::memory_order_release);
      } else {
        state_.store(State::Failed, std::memory_order_release);
        pending_ = {Event_kind::Connect_error, Winsock_error_code(errno), 0};
      }
    }
  }
  Update_notifiers();
  // After a failure there may be no descriptor for a notifier to fire on, so the owner's function
  // is posted to prompt a Check.
  if (pending_.kind != Event_kind::None && on_activity_ && Qt_loop_in_charge())
    Main_loop().Post(on_activity_);
}

// Notifiers go before the descriptor is closed, or Qt would go on watching a number the system may
// hand out again. A second call finds -1 and closes nothing.
void Tcp_client::Close() {
  Drop_notifiers();
  const int fd = fd_.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0) close(fd);
  state_.store(State::Closed, std::memory_order_release);
  aborted_.store(false, std::memory_order_release);
  pending_ = {};
}

void Tcp_client::Mark_connected() { Set_state(State::Connected); }

void Tcp_client::Mark_failed() { Set_state(State::Failed); }

// Gives the number up without closing it: once the handle is lost, the same number may belong to
// another descriptor of the program, which close would end.
void Tcp_client::Forget_handle() {
  Drop_notifiers();
  fd_.store(-1, std::memory_order_release);
  state_.store(State::Failed, std::memory_order_release);
}

// Returns the bytes the kernel took, possibly fewer than length, 0 when it takes none now, or -1
// with the reason in last_error_. MSG_NOSIGNAL gives EPIPE instead of a SIGPIPE that could end the
// program.
int Tcp_client::Send(const uint8_t* data, int length) {
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) {
    last_error_.store(Winsock_error_code(EBADF), std::memory_order_relaxed);
    return -1;
  }
  if (length <= 0) return 0;
  const ssize_t n = send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  last_error_.store(Winsock_error_code(errno), std::memory_order_relaxed);
  return -1;
}

bool Tcp_client::Wait_writable(int ms) {
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) return false;
  pollfd p{fd, POLLOUT, 0};
  // A negative ms would make poll wait without end, so it counts as 0. A failed socket can report
  // POLLOUT too, hence the look at the error bits.
  return poll(&p, 1, ms < 0 ? 0 : ms) > 0 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
}

// Shuts the connection down but leaves the descriptor open until Close, so a thread still polling
// it wakes up and does not meet a reused number.
void Tcp_client::Abort() {
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  aborted_.store(true, std::memory_order_release);
}

short Tcp_client::Interest() const {
  if (fd_.load(std::memory_order_acquire) < 0) return 0;
  switch (Current_state()) {
    case State::Connecting: return POLLOUT;
    case State::Connected: return POLLIN | POLLRDHUP;
    default: return 0;
  }
}

// Takes a pending event first, then asks the socket without waiting. It leaves state_ alone: until
// the owner calls Mark_connected, a finished connect is reported as Connected again.
Tcp_client::Event Tcp_client::Check() {
  if (pending_.kind != Event_kind::None) {
    const Event e = pending_;
    pending_ = {};
    return e;
  }
  const short interest = Interest();
  if (!interest) return {};
  const int fd = fd_.load(std::memory_order_acquire);
  pollfd p{fd, interest, 0};
  if (poll(&p, 1, 0) <= 0) return {};
  if (p.revents & POLLNVAL) return {Event_kind::Handle_lost, Winsock_error_code(EBADF), 0};
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
    return {Event_kind::Handle_lost, Winsock_error_code(errno), 0};
  if (Current_state() == State::Connecting) {
    if (err != 0) return {Event_kind::Connect_error, Winsock_error_code(err), 0};
    if (p.revents & POLLOUT) return {Event_kind::Connected, 0, 0};
    return {Event_kind::Connect_error, Winsock_error_code(ECONNABORTED), 0};
  }
  // SO_ERROR is taken by reading it: the end follows as Peer_closed.
  if (err != 0) return {Event_kind::Error, Winsock_error_code(err), 0};
  int waiting = 0;
  if (ioctl(fd, FIONREAD, &waiting) < 0) return {Event_kind::Handle_lost, Winsock_error_code(errno), 0};
  if (waiting > 0) return {Event_kind::Readable, 0, waiting};
  // Readable with nothing to read, or hung up: the connection has ended.
  return {Event_kind::Peer_closed, 0, 0};
}

int Tcp_client::Waiting_bytes() const {
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) return 0;
  int waiting = 0;
  if (ioctl(fd, FIONREAD, &waiting) < 0) return 0;
  return waiting;
}

// 0 covers both nothing waiting and the peer's end; Check and Check_and_receive tell the two
// apart.
int Tcp_client::Receive(uint8_t* buffer, int length) {
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0 || length <= 0) return fd < 0 ? -1 : 0;
  const ssize_t n = recv(fd, buffer, static_cast<size_t>(length), MSG_DONTWAIT);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return -1;
}

// For Readable, waiting is the count already copied into buffer, not what is left in the socket. A
// pending event, a state other than Connected or an empty buffer goes through Check instead.
Tcp_client::Event Tcp_client::Check_and_receive(uint8_t* buffer, int length) {
  const int fd = fd_.load(std::memory_order_acquire);
  if (pending_.kind != Event_kind::None || fd < 0 || length <= 0 || Current_state() != State::Connected) {
    Event e = Check();
    if (e.kind == Event_kind::Readable) e.waiting = 0;  // no room: nothing was read
    return e;
  }
  // One call where the poll, the error query and the count of what waits
  // took four for each frame of a device.
  const ssize_t n = recv(fd, buffer, static_cast<size_t>(length), MSG_DONTWAIT);
  if (n > 0) return {Event_kind::Readable, 0, static_cast<int>(n)};
  if (n == 0) return {Event_kind::Peer_closed, 0, 0};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
  if (errno == EBADF || errno == ENOTSOCK) return {Event_kind::Handle_lost, Winsock_error_code(errno), 0};
  return {Event_kind::Error, Winsock_error_code(errno), 0};
}

// Empties the socket's input in pieces: with 10000 bytes waiting it can drop 4096, 4096 and then
// 1808.
int Tcp_client::Drop_input() {
  int dropped = 0;
  uint8_t scrap[4096];
  for (int waiting = Waiting_bytes(); waiting > 0; waiting = Waiting_bytes()) {
    const int n = Receive(scrap, std::min<int>(waiting, static_cast<int>(sizeof scrap)));
    if (n <= 0) break;
    dropped += n;
  }
  return dropped;
}

// Throws input away until none has come for quiet_ms: with 50 asked and bytes arriving at 30 and
// 60 ms, it returns at about 110 ms. cut tells that max_bytes or max_ms stopped it first; neither
// cut nor ended is set after quiet or when go_on says no.
Tcp_client::Quiet_result Tcp_client::Drop_until_quiet(int quiet_ms, int max_bytes, int max_ms,
                                                       const std::function<bool()>& go_on) {
  Quiet_result r;
  r.dropped = Drop_input();
  const int64_t start = Steady_ms();
  int64_t silent_since = start;
  for (;;) {
    if (!Connected()) {
      r.ended = true;
      return r;
    }
    if (r.dropped >= max_bytes) {
      r.cut = true;
      return r;
    }
    const int64_t now = Steady_ms();
    const int64_t silent = now - silent_since;
    if (silent >= quiet_ms || (go_on && !go_on())) return r;
    const int64_t left = max_ms - (now - start);
    if (left <= 0) {
      r.cut = true;
      return r;
    }
    // Sleeps no longer than the nearest limit: with 200 ms of quiet asked, 150 already silent and
    // 30 left in total, at most 30. The slice bounds how long go_on goes unasked.
    Wait_any({this}, static_cast<int>(std::min<int64_t>({Quiet_slice_ms, quiet_ms - silent, left})));
    const Event e = Check();
    if (e.kind == Event_kind::None) continue;
    const int n = e.kind == Event_kind::Readable ? Drop_input() : 0;
    if (n <= 0) {
      // The end stays for the owner's Check (an error reads as the end then).
      r.ended = true;
      return r;
    }
    r.dropped += n;
    silent_since = Steady_ms();
  }
}

// Sets how many bytes must wait before the socket counts as readable. The mark is remembered per
// descriptor, starting from the system's default of 1, so that repeating it costs no system call.
void Tcp_client::Set_receive_low_mark(int octets) {
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) return;
  octets = std::max(octets, 1);
  if (fd != low_mark_fd_) {
    low_mark_fd_ = fd;
    low_mark_ = 1;
  }
  if (octets == low_mark_) return;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &octets, sizeof octets) == 0) low_mark_ = octets;
}

// Sleeps until a socket has something for Check or ms has passed, without saying which. A pending
// event, or a list with nothing to wait for, makes it return at once.
void Tcp_client::Wait_any(std::initializer_list<const Tcp_client*> sockets, int ms) {
  std::vector<pollfd> fds;
  for (const Tcp_client* s : sockets) {
    if (!s) continue;
    if (s->pending_.kind != Event_kind::None) return;
    const short interest = s->Interest();
    if (interest) fds.push_back(pollfd{s->fd_.load(std::memory_order_acquire), interest, 0});
  }
  if (fds.empty()) return;
  poll(fds.data(), fds.size(), ms < 0 ? 0 : ms);
}

// The result comes from the wake signal, not from the sockets. Once Begin_fd_wait has given a
// handle, End_fd_wait must follow, which is why a pending event leaves the loop by break and not
// by return.
bool Tcp_client::Wait_any_or_wake(std::initializer_list<const Tcp_client*> sockets, Wake_signal& wake, int ms) {
  const int handle = wake.Begin_fd_wait();
  if (handle < 0) {
    // No event number to be had: the sockets alone, the signal seen after them.
    Wait_any(sockets, ms);
    return wake.Wait(0);
  }
  bool kicked = false;
  // Looked at once counted as a waiter: a signal given before is seen here,
  // one given after makes the event number readable.
  if (!wake.Pending()) {
    std::vector<pollfd> fds;
    bool ready = false;
    for (const Tcp_client* s : sockets) {
      if (!s) continue;
      if (s->pending_.kind != Event_kind::None) {
        ready = true;
        break;
      }
      const short interest = s->Interest();
      if (interest) fds.push_back(pollfd{s->fd_.load(std::memory_order_acquire), interest, 0});
    }
    if (!ready) {
      fds.push_back(pollfd{handle, POLLIN, 0});
      poll(fds.data(), fds.size(), ms < 0 ? 0 : ms);
      // The handle was added last, so its result is in back().
      kicked = (fds.back().revents & POLLIN) != 0;
    }
  }
  return wake.End_fd_wait(kicked);
}

void Tcp_client::Watch(std::function<void()> on_activity) {
  on_activity_ = std::move(on_activity);
  Update_notifiers();
}

void Tcp_client::Drop_notifiers() {
  Drop_notifier(read_notifier_);
  Drop_notifier(write_notifier_);
}

// Fits the notifiers to the descriptor and the state, so it runs after either changes. Without a
// callback, an open descriptor or the Qt loop there are none, and the owner has to poll.
void Tcp_client::Update_notifiers() {
  const int fd = fd_.load(std::memory_order_acquire);
  if (!on_activity_ || fd < 0 || !Qt_loop_in_charge()) {
    Drop_notifiers();
    return;
  }
  if (read_notifier_ && static_cast<int>(read_notifier_->socket()) != fd) Drop_notifiers();
  // The notifiers call a copy of the owner's function, never this object,
  // which may be gone by the time a queued activation runs.
  const std::function<void()> fn = on_activity_;
  if (!read_notifier_) {
    read_notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read);
    QObject::connect(read_notifier_, &QSocketNotifier::activated, [fn] { fn(); });
  }
  if (!write_notifier_) {
    write_notifier_ = new QSocketNotifier(fd, QSocketNotifier::Write);
    QObject::connect(write_notifier_, &QSocketNotifier::activated, [fn] { fn(); });
  }
  // Level-triggered: a notifier stays on only while its event can still
  // come, or a failed socket would wake the loop without end.
  const State s = Current_state();
  read_notifier_->setEnabled(s == State::Connected);
  write_notifier_->setEnabled(s == State::Connecting);
}
