#include "platform/Serial_port.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

Serial_read_bounds Read_bounds(const Serial_timeouts& t, int n) {
  Serial_read_bounds b;
  const uint64_t multiplier = t.read_total_multiplier;
  const uint64_t constant = t.read_total_constant;
  if (t.read_interval == Serial_maxdword && multiplier == 0 && constant == 0) {
    b.at_once = true;
    return b;
  }
  if (t.read_interval == Serial_maxdword && multiplier == Serial_maxdword && constant > 0 &&
      constant < Serial_maxdword) {
    b.first_byte_only = true;
    b.total_ms = static_cast<int64_t>(constant);
    return b;
  }
  if (multiplier != 0 || constant != 0)
    b.total_ms = static_cast<int64_t>(multiplier * static_cast<uint64_t>(std::max(n, 0)) + constant);
  if (t.read_interval != 0 && t.read_interval != Serial_maxdword) b.interval_ms = t.read_interval;
  return b;
}

int64_t Write_bound_ms(const Serial_timeouts& t, int n) {
  const uint64_t multiplier = t.write_total_multiplier;
  const uint64_t constant = t.write_total_constant;
  if (multiplier == 0 && constant == 0) return -1;
  return static_cast<int64_t>(multiplier * static_cast<uint64_t>(std::max(n, 0)) + constant);
}

namespace {

int64_t Now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The wait left until a deadline (-1: none) for poll.
int Wait_left(int64_t deadline, int64_t now) {
  if (deadline < 0) return -1;
  return static_cast<int>(std::clamp<int64_t>(deadline - now, 0, INT32_MAX));
}

bool Speed_of(int baud, speed_t& speed) {
  static const std::pair<int, speed_t> speeds[] = {
      {50, B50},       {75, B75},       {110, B110},     {134, B134},       {150, B150},
      {200, B200},     {300, B300},     {600, B600},     {1200, B1200},     {1800, B1800},
      {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200},   {38400, B38400},
      {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600}};
  for (const auto& [b, s] : speeds)
    if (b == baud) return speed = s, true;
  return false;
}

bool Apply_line(int fd, const Serial_settings& s) {
  speed_t speed{};
  if (!Speed_of(s.baud, speed) || s.data_bits < 5 || s.data_bits > 8 || (s.stop_bits != 1 && s.stop_bits != 2)) {
    errno = EINVAL;
    return false;
  }
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= sizes[s.data_bits - 5] | CLOCAL | CREAD;
  if (s.stop_bits == 2) t.c_cflag |= CSTOPB;
  if (s.cts_flow) t.c_cflag |= CRTSCTS;
  switch (s.parity) {
    case Serial_parity::None: break;
    case Serial_parity::Odd: t.c_cflag |= PARENB | PARODD; break;
    case Serial_parity::Even: t.c_cflag |= PARENB; break;
#ifdef CMSPAR
    case Serial_parity::Mark: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case Serial_parity::Space: t.c_cflag |= PARENB | CMSPAR; break;
#else
    default: return false;
#endif
  }
  if (s.parity != Serial_parity::None) t.c_iflag |= INPCK;
  // Reads never block in the driver: the time-outs are ours.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

thread_local std::string open_failure;

std::string Errno_text(int e) { return std::string(strerror(e)) + " (" + std::to_string(e) + ")"; }

class Real_serial_port : public Serial_port {
 public:
  // readable: an epoll set of fd and wake for the reads, -1 to wait with
  // poll alone.
  Real_serial_port(int fd, int wake, int readable, const Serial_timeouts& t, bool cts_flow)
      : fd_(fd), wake_(wake), readable_(readable), timeouts_(t), cts_flow_(cts_flow) {}
  ~Real_serial_port() override { Close(); }

  int Read(uint8_t* buffer, int length) override {
    if (fd_ < 0) return -1;
    if (length <= 0) return 0;
    const Serial_read_bounds b = Read_bounds(timeouts_, length);
    const int64_t start = Now_ms();
    const int64_t total_deadline = b.total_ms < 0 ? -1 : start + b.total_ms;
    int got = 0;
    int64_t last_byte = 0;
    // A read that may wait looks before it reads: on a silent line a read
    // first would only find nothing and cost a call more per read.
    bool look_first = !b.at_once;
    bool ended = false;  // hung up or interrupted: what is there is read, then no more waits
    for (;;) {
      if (!look_first) {
        const ssize_t n = read(fd_, buffer + got, static_cast<size_t>(length - got));
        if (n > 0) {
          got += static_cast<int>(n);
          last_byte = Now_ms();
          if (got == length || b.at_once || b.first_byte_only || ended) return got;
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          return got > 0 ? got : -1;
        } else if (ended || b.at_once || (b.first_byte_only && got > 0)) {
          // Nothing there now: with no minimum count set, the driver gives 0.
          return got;
        }
      }
      look_first = false;
      int64_t deadline = total_deadline;
      if (got > 0 && b.interval_ms >= 0) {
        const int64_t gap_end = last_byte + b.interval_ms;
        deadline = deadline < 0 ? gap_end : std::min(deadline, gap_end);
      }
      // At a deadline already past the look takes no time: bytes that are
      // there are still read.
      const Woken w = Wait_readable(Wait_left(deadline, Now_ms()));
      if (w == Woken::Timed_out) return got;
      ended = w != Woken::Ready;
    }
  }

  int Write(const uint8_t* data, int length) override {
    if (fd_ < 0) return -1;
    if (length <= 0) return 0;
    const int64_t bound = Write_bound_ms(timeouts_, length);
    const int64_t deadline = bound < 0 ? -1 : Now_ms() + bound;
    int done = 0;
    while (done < length) {
      const ssize_t n = write(fd_, data + done, static_cast<size_t>(length - done));
      if (n > 0) {
        done += static_cast<int>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return done > 0 ? done : -1;
      const int64_t now = Now_ms();
      if (deadline >= 0 && now >= deadline) break;
      if (Wait(POLLOUT, Wait_left(deadline, now)) != Woken::Ready) break;
    }
    if (done > 0) done -= std::min(Drain(deadline), done);
    return done;
  }

  bool Set_timeouts(const Serial_timeouts& t) override {
    timeouts_ = t;
    return fd_ >= 0;
  }
  bool Set_rts(bool on) override { return Line(TIOCM_RTS, on); }
  bool Set_dtr(bool on) override { return Line(TIOCM_DTR, on); }

  bool Get_modem_lines(Modem_lines& lines) override {
    int bits = 0;
    if (fd_ < 0 || ioctl(fd_, TIOCMGET, &bits) != 0) return false;
    lines.cts = bits & TIOCM_CTS;
    lines.dsr = bits & TIOCM_DSR;
    lines.dcd = bits & TIOCM_CAR;
    lines.ri = bits & TIOCM_RNG;
    return true;
  }

  bool Line_errors(Line_error_counts& counts) override {
#ifdef TIOCGICOUNT
    serial_icounter_struct c{};
    if (fd_ < 0 || !counters_) return false;
    if (ioctl(fd_, TIOCGICOUNT, &c) != 0) {
      // A driver without counters (a pty, some USB adapters) never gets
      // them: the threads ask before every request and read.
      if (errno == ENOTTY || errno == EINVAL) counters_ = false;
      return false;
    }
    counts.frame = static_cast<uint32_t>(c.frame);
    counts.overrun = static_cast<uint32_t>(c.overrun);
    counts.parity = static_cast<uint32_t>(c.parity);
    counts.brk = static_cast<uint32_t>(c.brk);
    counts.buf_overrun = static_cast<uint32_t>(c.buf_overrun);
    return true;
#else
    (void)counts;
    return false;
#endif
  }

  bool Set_rs485(bool on) override {
#ifdef TIOCSRS485
    serial_rs485 r{};
    if (on) r.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    return fd_ >= 0 && ioctl(fd_, TIOCSRS485, &r) == 0;
#else
    (void)on;
    return false;
#endif
  }

  bool Purge(bool input, bool output) override {
    if (fd_ < 0) return false;
    if (!input && !output) return true;
    return tcflush(fd_, input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH) == 0;
  }

  void Interrupt() override {
    // Another thread's call: the wake-up's number is never used once the
    // owner has closed it (it may belong to another file by then).
    std::lock_guard<std::mutex> l(wake_m_);
    const uint64_t one = 1;
    if (wake_ >= 0 && write(wake_, &one, sizeof one) < 0) {
      // The counter is full: a wake-up is pending anyway.
    }
  }

  void Close() override {
    if (readable_ >= 0) close(readable_);
    if (fd_ >= 0) close(fd_);
    fd_ = readable_ = -1;
    std::lock_guard<std::mutex> l(wake_m_);
    if (wake_ >= 0) close(wake_);
    wake_ = -1;
  }

 private:
  enum class Woken : uint8_t { Ready, Timed_out, Interrupted, Ended };
  // Waits at most ms (-1: no bound) for the port or an interruption.
  Woken Wait(short events, int ms) {
    pollfd p[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    int r;
    while ((r = poll(p, 2, ms)) < 0 && errno == EINTR) {
    }
    if (r <= 0) return Woken::Timed_out;
    if (p[1].revents & POLLIN) return Take_interruption();
    if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return Woken::Ended;
    return Woken::Ready;
  }

  // The same for bytes to read, on the port's epoll set: the wait of every
  // read on a silent line, and the set is registered once, where poll
  // registers and drops both descriptors on every call.
  Woken Wait_readable(int ms) {
    if (readable_ < 0) return Wait(POLLIN, ms);
    epoll_event e[2];
    int r;
    while ((r = epoll_wait(readable_, e, 2, ms)) < 0 && errno == EINTR) {
    }
    if (r <= 0) return Woken::Timed_out;
    bool ended = false;
    for (int i = 0; i < r; ++i) {
      if (e[i].data.fd == wake_) return Take_interruption();
      ended = ended || (e[i].events & (EPOLLHUP | EPOLLERR));
    }
    return ended ? Woken::Ended : Woken::Ready;
  }

  Woken Take_interruption() {
    uint64_t count = 0;
    if (read(wake_, &count, sizeof count) < 0) {
      // Taken by another wait already.
    }
    return Woken::Interrupted;
  }

  // Until the bytes have left or the write's bound is over: with CTS flow
  // control a CTS that never comes would hold tcdrain for ever. What is
  // still queued at the bound is dropped: its count is returned.
  int Drain(int64_t deadline) {
    if (deadline < 0 || !cts_flow_) {
      tcdrain(fd_);
      return 0;
    }
    constexpr int Drain_step_ms = 5;
    for (;;) {
      int queued = 0;
      if (ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued <= 0) return 0;
      const int64_t now = Now_ms();
      if (now >= deadline || Wait(0, std::min(Wait_left(deadline, now), Drain_step_ms)) == Woken::Interrupted) {
        tcflush(fd_, TCOFLUSH);
        return queued;
      }
    }
  }

  bool Line(int bit, bool on) { return fd_ >= 0 && ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) == 0; }

  int fd_;
  int wake_;
  std::mutex wake_m_;  // Interrupt against Close
  int readable_;
  Serial_timeouts timeouts_;
  bool cts_flow_;
  bool counters_ = true;  // false once the driver said it keeps no line-error counters
};

class Real_serial_ports : public Serial_port_factory {
 public:
  std::unique_ptr<Serial_port> Open(const std::string& path, const Serial_settings& settings) override {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      open_failure = "cannot open: " + Errno_text(errno);
      return nullptr;
    }
    if (settings.set_line && !Apply_line(fd, settings)) {
      open_failure = "settings refused: " + Errno_text(errno);
      close(fd);
      return nullptr;
    }
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
      open_failure = "no wake-up: " + Errno_text(errno);
      close(fd);
      return nullptr;
    }
    return std::make_unique<Real_serial_port>(fd, wake, Readable_set(fd, wake), settings.timeouts,
                                              settings.set_line && settings.cts_flow);
  }

 private:
  // -1 when the set cannot be had: the reads then wait with poll.
  static int Readable_set(int fd, int wake) {
    const int set = epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) return -1;
    for (int d : {fd, wake}) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.fd = d;
      if (epoll_ctl(set, EPOLL_CTL_ADD, d, &e) != 0) {
        close(set);
        return -1;
      }
    }
    return set;
  }
};

Real_serial_ports real_ports;
std::atomic<Serial_port_factory*> current_ports{nullptr};

const char* Parity_letter(Serial_parity p) {
  switch (p) {
    case Serial_parity::Odd: return "O";
    case Serial_parity::Even: return "E";
    case Serial_parity::Mark: return "M";
    case Serial_parity::Space: return "S";
    default: return "N";
  }
}

std::string Timeouts_text(const Serial_timeouts& t) {
  return std::to_string(t.read_interval) + " " + std::to_string(t.read_total_multiplier) + " " +
         std::to_string(t.read_total_constant) + " " + std::to_string(t.write_total_multiplier) + " " +
         std::to_string(t.write_total_constant);
}

}  // namespace

std::unique_ptr<Serial_port> Open_serial_port(const std::string& path, const Serial_settings& settings) {
  Serial_port_factory* f = current_ports.load(std::memory_order_acquire);
  open_failure.clear();
  auto port = (f ? *f : static_cast<Serial_port_factory&>(real_ports)).Open(path, settings);
  if (!port && open_failure.empty()) open_failure = "no such device";
  return port;
}

std::string Serial_open_failure() { return open_failure; }

void Set_serial_port_factory(Serial_port_factory* f) { current_ports.store(f, std::memory_order_release); }

// ------------------------------------------------------------ fakes

void Fake_serial_device::Record(const std::string& s) {
  std::lock_guard<std::mutex> l(m_);
  records_.push_back(s);
}

void Fake_serial_device::Push(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> l(m_);
  to_read_.insert(to_read_.end(), bytes.begin(), bytes.end());
}

void Fake_serial_device::Answer_next_write(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> l(m_);
  answers_.push_back(bytes);
}

std::vector<uint8_t> Fake_serial_device::Take_written() {
  std::lock_guard<std::mutex> l(m_);
  return std::exchange(written_, {});
}

std::vector<std::string> Fake_serial_device::Records() const {
  std::lock_guard<std::mutex> l(m_);
  return records_;
}

void Fake_serial_device::Clear_records() {
  std::lock_guard<std::mutex> l(m_);
  records_.clear();
}

void Fake_serial_device::Set_lines(const Modem_lines& lines) {
  std::lock_guard<std::mutex> l(m_);
  lines_ = lines;
}

void Fake_serial_device::Set_lines_readable(bool ok) {
  std::lock_guard<std::mutex> l(m_);
  lines_ok_ = ok;
}

void Fake_serial_device::Set_line_errors(const Line_error_counts& counts) {
  std::lock_guard<std::mutex> l(m_);
  errors_ = counts;
}

void Fake_serial_device::Set_rs485_supported(bool ok) {
  std::lock_guard<std::mutex> l(m_);
  rs485_ok_ = ok;
}

bool Fake_serial_device::Rts() const {
  std::lock_guard<std::mutex> l(m_);
  return rts_;
}

bool Fake_serial_device::Dtr() const {
  std::lock_guard<std::mutex> l(m_);
  return dtr_;
}

bool Fake_serial_device::Open() const {
  std::lock_guard<std::mutex> l(m_);
  return open_;
}

Fake_serial_port::Fake_serial_port(std::shared_ptr<Fake_serial_device> device, const Serial_settings& s)
    : d_(std::move(device)) {
  std::string line = "open";
  if (s.set_line) {
    // Appended piece by piece: a chain of temporaries here sets off a false
    // overlap warning of GCC 12's optimiser.
    line.append(" ").append(std::to_string(s.baud)).append(" ").append(std::to_string(s.data_bits));
    line.append(Parity_letter(s.parity)).append(std::to_string(s.stop_bits)).append(s.cts_flow ? " cts" : "");
  }
  d_->Record(line);
  d_->Record("timeouts " + Timeouts_text(s.timeouts));
  std::lock_guard<std::mutex> l(d_->m_);
  d_->open_ = true;
}

Fake_serial_port::~Fake_serial_port() { Close(); }

int Fake_serial_port::Read(uint8_t* buffer, int length) {
  std::lock_guard<std::mutex> l(d_->m_);
  if (!d_->open_) return -1;
  const int n = std::clamp(static_cast<int>(d_->to_read_.size()), 0, std::max(length, 0));
  std::copy_n(d_->to_read_.begin(), n, buffer);
  d_->to_read_.erase(d_->to_read_.begin(), d_->to_read_.begin() + n);
  return n;
}

int Fake_serial_port::Write(const uint8_t* data, int length) {
  {
    std::lock_guard<std::mutex> l(d_->m_);
    if (!d_->open_) return -1;
    if (length <= 0) return 0;
    d_->written_.insert(d_->written_.end(), data, data + length);
    if (!d_->answers_.empty()) {
      d_->to_read_.insert(d_->to_read_.end(), d_->answers_.front().begin(), d_->answers_.front().end());
      d_->answers_.erase(d_->answers_.begin());
    }
  }
  d_->Record("drain");
  return length;
}

bool Fake_serial_port::Set_timeouts(const Serial_timeouts& t) {
  d_->Record("timeouts " + Timeouts_text(t));
  return true;
}

bool Fake_serial_port::Set_rts(bool on) {
  d_->Record(std::string("rts ") + (on ? "1" : "0"));
  std::lock_guard<std::mutex> l(d_->m_);
  d_->rts_ = on;
  return d_->open_;
}

bool Fake_serial_port::Set_dtr(bool on) {
  d_->Record(std::string("dtr ") + (on ? "1" : "0"));
  std::lock_guard<std::mutex> l(d_->m_);
  d_->dtr_ = on;
  return d_->open_;
}

bool Fake_serial_port::Get_modem_lines(Modem_lines& lines) {
  std::lock_guard<std::mutex> l(d_->m_);
  if (!d_->open_ || !d_->lines_ok_) return false;
  lines = d_->lines_;
  return true;
}

bool Fake_serial_port::Line_errors(Line_error_counts& counts) {
  std::lock_guard<std::mutex> l(d_->m_);
  counts = d_->errors_;
  return d_->open_;
}

bool Fake_serial_port::Set_rs485(bool on) {
  d_->Record(std::string("rs485 ") + (on ? "1" : "0"));
  std::lock_guard<std::mutex> l(d_->m_);
  return d_->open_ && d_->rs485_ok_;
}

bool Fake_serial_port::Purge(bool input, bool output) {
  d_->Record(std::string("purge") + (input ? " in" : "") + (output ? " out" : ""));
  std::lock_guard<std::mutex> l(d_->m_);
  if (input) d_->to_read_.clear();
  return d_->open_;
}

void Fake_serial_port::Interrupt() { d_->Record("interrupt"); }

void Fake_serial_port::Close() {
  {
    std::lock_guard<std::mutex> l(d_->m_);
    if (!d_->open_) return;
    d_->open_ = false;
  }
  d_->Record("close");
}

std::shared_ptr<Fake_serial_device> Fake_serial_ports::Add(const std::string& path) {
  std::lock_guard<std::mutex> l(m_);
  devices_.emplace_back(path, std::make_shared<Fake_serial_device>());
  return devices_.back().second;
}

std::unique_ptr<Serial_port> Fake_serial_ports::Open(const std::string& path, const Serial_settings& settings) {
  std::lock_guard<std::mutex> l(m_);
  for (const auto& [p, device] : devices_)
    if (p == path) return std::make_unique<Fake_serial_port>(device, settings);
  return nullptr;
}
