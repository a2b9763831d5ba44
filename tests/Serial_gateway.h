// A gateway of the tests on loopback with a serial line behind it, as an
// RTU-over-TCP gateway or a terminal server is: the requests that come over
// the connection go one after another over the line to a device, which
// answers each after its own delay; a request that comes while the line is
// busy waits for it. Answers carry nothing of the request they answer, so a
// late one arrives when the master may already wait for the next.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A listening socket on an ephemeral loopback port (blocking accepts): its
// handle, and the port in `port`.
inline int Listen_on_loopback(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  listen(fd, 4);
  return fd;
}

class Serial_gateway {
 public:
  using Bytes = std::vector<uint8_t>;
  using Clock = std::chrono::steady_clock;
  // The length of the whole request at the front of buf; 0: not whole yet.
  using Framer = std::function<size_t(const Bytes& buf)>;
  // The device's answer to a request (empty: none).
  using Device = std::function<Bytes(const Bytes& request)>;
  // How long the device takes to answer the index-th request (from 0), in
  // ms; answer is empty for a request it does not answer.
  using Delay = std::function<int(const Bytes& request, const Bytes& answer, int index)>;

  Serial_gateway(Framer framer, Device device, Delay delay)
      : framer_(std::move(framer)), device_(std::move(device)), delay_(std::move(delay)) {
    fd_ = Listen_on_loopback(port_);
    thread_ = std::thread([this] { Run(); });
  }
  // The same on one connection that the gateway's side opened (a device
  // that calls the concentrator, as over GPRS), or on the far end of a
  // pseudo-terminal (the devices of a serial line), served until it ends;
  // the gateway owns it.
  Serial_gateway(int connection, Framer framer, Device device, Delay delay)
      : framer_(std::move(framer)), device_(std::move(device)), delay_(std::move(delay)) {
    thread_ = std::thread([this, connection] { Run_one(connection); });
  }
  ~Serial_gateway() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  int Port() const { return port_; }
  // Requests taken off the line so far, and answers sent.
  int Requests() const { return requests_; }
  int Answers() const { return answers_; }
  // A line that picks up noise (or a broken device that never falls
  // quiet): once a request has come on a connection, one octet every
  // period_ms, at most limit of them a connection, so that a master that
  // waits for the quiet would end at last. Set before the first connection.
  void Set_noise(int period_ms, int limit, uint8_t octet = 0x00) {
    noise_period_ms_ = period_ms;
    noise_limit_ = limit;
    noise_octet_ = octet;
  }
  // A line slower than any time-out can tell: each answer (or each for
  // which which holds) goes out one octet every period_ms, the next request
  // taken once it is out. Set before the first connection.
  void Set_trickle(int period_ms, std::function<bool(const Bytes& answer)> which = nullptr) {
    std::lock_guard<std::mutex> l(m_);
    trickle_which_ = std::move(which);
    trickle_ms_ = period_ms;
  }
  // A gateway that passes an answer in two pieces, the second gap_ms behind
  // the first (a segment held in its buffer): for the answers which picks
  // out, as a trickle does. Set before the first connection.
  void Set_split(int gap_ms, std::function<bool(const Bytes& answer)> which = nullptr) {
    split_ = true;
    Set_trickle(gap_ms, std::move(which));
  }
  // Answers trickled so far, and their octets sent.
  int Trickled() const { return trickled_; }
  int Trickled_octets() const { return trickled_octets_; }
  // A connection that loses an answer on its way and delivers it later:
  // the first answer for which lose holds is held back, and goes out
  // late_ms after the answer behind it (the device's repeat, when the
  // master asks again). With inside_ms it goes out instead inside_ms after
  // the first request taken once late_ms have passed, whose own answer then
  // takes slow_ms: a frame held in a buffer that comes out just before an
  // answer slower than the device's usual.
  void Lose_answer_and_deliver_late(std::function<bool(const Bytes& answer)> lose, int late_ms, int inside_ms = -1,
                                    int slow_ms = 0) {
    std::lock_guard<std::mutex> l(m_);
    lose_ = std::move(lose);
    lost_late_ms_ = late_ms;
    lost_inside_ms_ = inside_ms;
    lost_slow_ms_ = slow_ms;
  }
  // Whether the answer held back has gone out.
  bool Lost_answer_delivered() const { return lost_delivered_; }
  // A gateway that passes a frame twice: the answer to each of the given
  // requests (the index-th from 0) goes out once more gap_ms after it. With
  // line_waits the serial line is busy until then (the gateway repeats
  // before it takes the next request); without, the copy comes out of the
  // gateway's buffer while later requests are answered, between their
  // frames. Takes effect at any time.
  void Set_repeat(std::vector<int> indexes, int gap_ms, bool line_waits = true) {
    std::lock_guard<std::mutex> l(m_);
    repeat_indexes_ = std::move(indexes);
    repeat_gap_ms_ = gap_ms;
    repeat_line_waits_ = line_waits;
  }
  // Copies sent so far.
  int Copies_sent() const { return copies_sent_; }
  // The connection being served cut from the gateway's side (a terminal
  // server restarted, a link lost on the way), at once; the next one is
  // accepted as ever.
  void Cut_connection() { cut_ = true; }
  bool Repeats(int index) {
    std::lock_guard<std::mutex> l(m_);
    return std::find(repeat_indexes_.begin(), repeat_indexes_.end(), index) != repeat_indexes_.end();
  }
  // A gateway that drops its connection (a restart, a cut cable on the
  // network side): the index-th request from 0 is not passed on, the
  // connection is closed instead. Set before the first connection.
  void Cut_at(int index) { cut_at_ = index; }
  // The most requests ever waiting at once for the line (the one on the
  // line not counted): how far a master ran ahead of the device.
  int Max_queued() const { return max_queued_; }
  // Per connection that has ended: the noise octets sent on it, whether the
  // master closed it, and the octets of answers sent on it.
  struct Ended_connection {
    int noise_sent = 0;
    bool closed_by_master = false;
    int answer_octets = 0;
  };
  std::vector<Ended_connection> Ended() {
    std::lock_guard<std::mutex> l(m_);
    return ended_;
  }
  // Runs pass (one pass of the master's thread) until a connection has
  // ended, or for at most a minute: the first that ended; noise_sent -1
  // when none did.
  template <class Pass>
  Ended_connection Run_until_a_connection_ends(Pass pass) {
    const auto give_up = Clock::now() + std::chrono::minutes(1);
    while (Ended().empty() && Clock::now() < give_up) pass();
    const std::vector<Ended_connection> e = Ended();
    return e.empty() ? Ended_connection{-1, false} : e.front();
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Ended_connection e;
      Serve(c, e);
      close(c);
      std::lock_guard<std::mutex> l(m_);
      ended_.push_back(e);
    }
  }
  void Run_one(int c) {
    Ended_connection e;
    Serve(c, e);
    close(c);
    std::lock_guard<std::mutex> l(m_);
    ended_.push_back(e);
  }
  bool Trickles(const Bytes& answer) {
    std::function<bool(const Bytes&)> which;
    {
      std::lock_guard<std::mutex> l(m_);
      which = trickle_which_;
    }
    return !which || which(answer);
  }
  bool Lose(const Bytes& answer) {
    std::function<bool(const Bytes&)> lose;
    {
      std::lock_guard<std::mutex> l(m_);
      lose = lose_;
    }
    return lose && lose(answer);
  }
  static int Ms_until(Clock::time_point t) {
    return static_cast<int>(
        std::clamp<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count(), 0, 20));
  }
  // False when the master is gone: it closed or reset the connection.
  static bool Put(int c, const uint8_t* data, size_t n, Ended_connection& e) {
    ssize_t w = send(c, data, n, MSG_NOSIGNAL);
    // The far end of a pseudo-terminal (a serial line) is no socket.
    if (w < 0 && errno == ENOTSOCK) w = write(c, data, n);
    if (w == static_cast<ssize_t>(n)) return true;
    e.closed_by_master = errno == EPIPE || errno == ECONNRESET;
    return false;
  }
  void Serve(int c, Ended_connection& e) {
    Bytes in;
    std::deque<Bytes> queued;
    Bytes answer;
    bool busy = false;
    Clock::time_point due{};
    bool noisy = false;
    Clock::time_point noise_due{};
    Bytes trickling;
    Clock::time_point trickle_due{};
    Bytes lost;
    bool lost_due_set = false;
    bool lost_inside = false;  // lost_due is inside a request's answer time
    Clock::time_point lost_due{};
    // Copies still to go out, each when due, in order; the first holds the
    // line when line_waits.
    std::deque<std::pair<Clock::time_point, Bytes>> copies;
    int answering = -1;  // the index of the request whose answer is due
    uint8_t tmp[512];
    while (!stop_) {
      if (cut_.exchange(false)) return;
      int wait = busy ? Ms_until(due) : 20;
      if (lost_due_set && (lost_inside_ms_ < 0 || lost_inside)) wait = std::min(wait, Ms_until(lost_due));
      if (noisy && e.noise_sent < noise_limit_) wait = std::min(wait, Ms_until(noise_due));
      if (!trickling.empty()) wait = std::min(wait, Ms_until(trickle_due));
      if (!copies.empty()) wait = std::min(wait, Ms_until(copies.front().first));
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, wait) > 0) {
        const ssize_t n = read(c, tmp, sizeof tmp);
        if (n <= 0) {
          // A master that closes with octets of ours still unread resets
          // the connection instead of ending it.
          e.closed_by_master = n == 0 || errno == ECONNRESET;
          return;
        }
        if (!noisy && noise_period_ms_ > 0) {
          noisy = true;
          noise_due = Clock::now() + std::chrono::milliseconds(noise_period_ms_);
        }
        in.insert(in.end(), tmp, tmp + n);
        for (size_t len = framer_(in); len != 0 && len <= in.size(); len = framer_(in)) {
          queued.emplace_back(in.begin(), in.begin() + static_cast<long>(len));
          in.erase(in.begin(), in.begin() + static_cast<long>(len));
        }
        max_queued_ = std::max<int>(max_queued_, static_cast<int>(queued.size()) - (busy ? 0 : 1));
      }
      if (busy && Clock::now() >= due) {
        busy = false;
        if (trickle_ms_ > 0 && !answer.empty() && Trickles(answer)) {
          trickling = answer;
          trickle_due = Clock::now();
          ++trickled_;
          if (split_) {
            const size_t half = answer.size() / 2;
            if (!Put(c, answer.data(), half, e)) return;
            e.answer_octets += static_cast<int>(half);
            trickling.erase(trickling.begin(), trickling.begin() + static_cast<long>(half));
            trickle_due += std::chrono::milliseconds(trickle_ms_);
          }
        } else if (!answer.empty() && lost.empty() && !lost_delivered_ && Lose(answer)) {
          lost = answer;
        } else {
          if (!answer.empty() && !Put(c, answer.data(), answer.size(), e)) return;
          e.answer_octets += static_cast<int>(answer.size());
          if (!answer.empty() && !lost.empty() && !lost_due_set) {
            lost_due = Clock::now() + std::chrono::milliseconds(lost_late_ms_);
            lost_due_set = true;
          }
          if (!answer.empty() && Repeats(answering)) {
            copies.emplace_back(Clock::now() + std::chrono::milliseconds(repeat_gap_ms_), answer);
          }
        }
        if (!answer.empty()) ++answers_;
      }
      const bool wait_for_request = lost_inside_ms_ >= 0 && !lost_inside;
      if (lost_due_set && !wait_for_request && Clock::now() >= lost_due) {
        if (!Put(c, lost.data(), lost.size(), e)) return;
        e.answer_octets += static_cast<int>(lost.size());
        lost.clear();
        lost_due_set = false;
        lost_delivered_ = true;
      }
      if (!trickling.empty() && Clock::now() >= trickle_due) {
        const size_t piece = split_ ? trickling.size() : 1;
        if (!Put(c, trickling.data(), piece, e)) return;
        trickled_octets_ += static_cast<int>(piece);
        trickling.erase(trickling.begin(), trickling.begin() + static_cast<long>(piece));
        e.answer_octets += static_cast<int>(piece);
        trickle_due += std::chrono::milliseconds(trickle_ms_);
      }
      // A copy goes out whole between frames, never inside an answer.
      if (!copies.empty() && Clock::now() >= copies.front().first && trickling.empty()) {
        const Bytes& copy = copies.front().second;
        if (!Put(c, copy.data(), copy.size(), e)) return;
        e.answer_octets += static_cast<int>(copy.size());
        copies.pop_front();
        ++copies_sent_;
      }
      if (noisy && e.noise_sent < noise_limit_ && Clock::now() >= noise_due) {
        const uint8_t octet = noise_octet_;
        if (!Put(c, &octet, 1, e)) return;
        ++e.noise_sent;
        noise_due += std::chrono::milliseconds(noise_period_ms_);
      }
      if (!busy && trickling.empty() && (copies.empty() || !repeat_line_waits_) && !queued.empty()) {
        const Bytes request = queued.front();
        queued.pop_front();
        if (cut_at_ >= 0 && requests_ == cut_at_) {
          ++requests_;
          return;
        }
        answering = requests_;
        answer = device_(request);
        due = Clock::now() + std::chrono::milliseconds(delay_(request, answer, requests_++));
        busy = true;
        if (lost_due_set && lost_inside_ms_ >= 0 && !lost_inside && Clock::now() >= lost_due) {
          lost_inside = true;
          lost_due = Clock::now() + std::chrono::milliseconds(lost_inside_ms_);
          due = Clock::now() + std::chrono::milliseconds(lost_slow_ms_);
        }
      }
    }
  }

  Framer framer_;
  Device device_;
  Delay delay_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false}, cut_{false};
  std::atomic<int> requests_{0}, answers_{0};
  std::atomic<int> noise_period_ms_{0}, noise_limit_{0}, trickle_ms_{0};
  std::atomic<bool> split_{false};
  std::atomic<int> repeat_gap_ms_{0}, copies_sent_{0};
  std::atomic<bool> repeat_line_waits_{true};
  std::atomic<int> cut_at_{-1}, max_queued_{0};
  std::vector<int> repeat_indexes_;  // under m_
  std::atomic<uint8_t> noise_octet_{0};
  std::function<bool(const Bytes&)> lose_, trickle_which_;
  std::atomic<int> trickled_{0}, trickled_octets_{0};
  std::atomic<int> lost_late_ms_{0}, lost_inside_ms_{-1}, lost_slow_ms_{0};
  std::atomic<bool> lost_delivered_{false};
  std::mutex m_;
  std::vector<Ended_connection> ended_;
  std::thread thread_;
};
