// The field thread frame on pseudo-terminals: what the frame adds to one
// exchange, and what idle field threads on silent lines cost.
//
// A pty does not hold bytes back to the baud rate, and the exchange
// benchmark hands the frame's pauses to a hook that returns at once: what an
// exchange then takes is the frame's own work plus the scripted device's
// turn-around on the pty. The idle benchmark lets 150 threads wait for real
// (every read ends at its time-out) and measures the process's processor
// time meanwhile, with its sleeps and exchanges per second; the floor
// benchmark beside it makes only the calls those waits and lines need, so
// that what the frame adds to them shows.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>

#include "bench/Bench_loopback.h"
#include "core/Channel_table.h"
#include "core/Globals.h"
#include "core/Protocol_codes.h"
#include "core/Settings_file.h"
#include "core/Threads.h"
#include "core/Ticks.h"
#include "field/Field_thread.h"
#include "iec_master/IEC_acq.h"
#include "platform/Serial_names.h"
#include "tests/IEC_master_line.h"

namespace {

Field_class_state Bench_state;
const Field_class Bench_class = [] {
  Field_class c;
  c.name = "BENCH";
  c.state = &Bench_state;
  return c;
}();

// Polls its one device: a two-octet request, a three-octet answer.
class Polling_field : public Field_thread {
 public:
  Polling_field(uint8_t channel, Thread_mark mark) : Field_thread(channel, std::move(mark), Bench_class) {}
  void Step() override {
    static const uint8_t poll_request[] = {0x05, 0x01};
    uint8_t reply[3];
    const bool sent = Send(poll_request, sizeof poll_request, 1);
    if (sent && Read_answer(reply, 3, 1) == 3 && reply[0] == 0x05)
      Device_OK();
    else
      Device_failed(false);
  }
  bool Executes_kind(uint16_t) const override { return false; }
};

// Answers every request at once, or stays silent.
class Scripted_device {
 public:
  explicit Scripted_device(int fd) : fd_(fd), th_([this] { Run(); }) {}
  ~Scripted_device() {
    stop_ = true;
    th_.join();
  }
  std::atomic<int64_t> answered{0};

 private:
  void Run() {
    uint8_t in[64];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = read(fd_, in, sizeof in);
      static const uint8_t reply[] = {0x05, 0x01, 0x06};
      if (n > 0 && write(fd_, reply, sizeof reply) == static_cast<ssize_t>(sizeof reply)) ++answered;
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

struct Field_lines {
  std::vector<int> fds;
  explicit Field_lines(int channels) {
    Set_default_settings();
    Station_active = 0;  // no port re-opens on the silent lines
    std::map<int, std::string> names;
    for (int c = 1; c <= channels; ++c) {
      int m = -1, s = -1;
      char name[128] = {};
      if (openpty(&m, &s, name, nullptr, nullptr) != 0) break;
      fds.push_back(m);
      fds.push_back(s);
      names[c] = name;
      Channel_record& ch = Channel_table[c];
      ch = Channel_record{};
      ch.Kanal = static_cast<uint8_t>(c);
      ch.Port = static_cast<int16_t>(c < 100 ? c : 0);
      ch.Baud_index = 8;
      ch.In_use = 1;
      ch.Controller_count = 1;
      ch.Slot[1].In_use = 1;
    }
    Set_serial_port_map(names);
  }
  void Start(int channels) {
    for (int c = 1; c <= channels; ++c) {
      Thread_mark mark = MODB_acq_threads[c].Begin();
      const uint32_t generation = mark.Generation();
      MODB_acq_threads[c].Attach(generation, Start_thread<Polling_field>(static_cast<uint8_t>(c), std::move(mark)));
    }
  }
  ~Field_lines() {
    for (int c = 1; c <= Channel_count; ++c) MODB_acq_threads[c].Terminate();
    Worker_thread::Wait_all_ended(20000);
    for (int fd : fds) close(fd);
    Field_thread::Set_wait_hook(nullptr);
    Set_serial_port_map({});
  }
};

// The process's processor time and its sleeps (voluntary context switches,
// summed over its threads).
struct Process_usage {
  double cpu_s = 0;
  double sleeps = 0;
  static Process_usage Now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return {static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6,
            static_cast<double>(u.ru_nvcsw)};
  }
};

// Five seconds of the process at rest, as processor time per second and
// sleeps per second.
void Measure_idle(benchmark::State& state, const std::function<double()>& exchanges) {
  for (auto _ : state) {
    const Process_usage u0 = Process_usage::Now();
    const double x0 = exchanges();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Process_usage u1 = Process_usage::Now();
    state.counters["cpu_percent_of_one_core"] = (u1.cpu_s - u0.cpu_s) * 100 / wall;
    state.counters["sleeps_per_s"] = (u1.sleeps - u0.sleeps) / wall;
    state.counters["exchanges_per_s"] = (exchanges() - x0) / wall;
    const double sleeps = u1.sleeps - u0.sleeps;
    state.counters["cpu_us_per_sleep"] = sleeps > 0 ? (u1.cpu_s - u0.cpu_s) * 1e6 / sleeps : 0;
  }
}

void BM_Field_frame_exchange(benchmark::State& state) {
  Field_thread::Set_wait_hook([](int) {});
  Field_lines lines(1);
  Scripted_device device(lines.fds[0]);
  lines.Start(1);
  while (device.answered < 20) std::this_thread::yield();
  for (auto _ : state) {
    const int64_t before = device.answered;
    while (device.answered == before) std::this_thread::yield();
  }
}
BENCHMARK(BM_Field_frame_exchange)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Ports above 99 have no device name: channels 100 to 150 keep port 0, fail
// every exchange without a line and pause 100 ms after each.
void BM_Field_frame_idle_threads(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  Field_lines lines(channels);
  lines.Start(channels);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Measure_idle(state, [channels] {
    double sum = 0;
    for (int c = 1; c <= channels; ++c) sum += Channel_table[c].Slot[1].Request_count;
    return sum;
  });
}
BENCHMARK(BM_Field_frame_idle_threads)->Arg(150)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// What the same silent lines cost at the least: threads that make only the
// calls the waits and the line need for each failed exchange, without the
// frame. On a pty line: the request written and drained, the read's wait and
// the re-read's (90 ms each at 9600 baud for a three-octet answer), the purge,
// the 100 ms failure pause; without a line the failure pause alone.
class Floor_line {
 public:
  Floor_line(int fd, const std::atomic<bool>& stop, std::atomic<int64_t>& exchanges)
      : fd_(fd), th_([this, &stop, &exchanges] { Run(stop, exchanges); }) {}
  ~Floor_line() { th_.join(); }

 private:
  void Run(const std::atomic<bool>& stop, std::atomic<int64_t>& exchanges) {
    const int set = fd_ >= 0 ? epoll_create1(EPOLL_CLOEXEC) : -1;
    if (set >= 0) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.fd = fd_;
      epoll_ctl(set, EPOLL_CTL_ADD, fd_, &e);
    }
    uint32_t never = 0;
    while (!stop) {
      if (set >= 0) {
        static const uint8_t request[] = {0x05, 0x01, 0x06};
        if (write(fd_, request, sizeof request) < 0) break;
        tcdrain(fd_);
        epoll_event e[1];
        for (int read_wait = 0; read_wait < 2; ++read_wait) epoll_wait(set, e, 1, 90);
        tcflush(fd_, TCIOFLUSH);
      }
      const timespec pause{0, 100 * 1000 * 1000};
      syscall(SYS_futex, &never, FUTEX_WAIT_PRIVATE, 0u, &pause, nullptr, 0);
      ++exchanges;
    }
    if (set >= 0) close(set);
  }
  int fd_;
  std::thread th_;
};

void BM_Field_frame_idle_floor(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  std::vector<int> fds;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> exchanges{0};
  {
    std::vector<std::unique_ptr<Floor_line>> lines;
    for (int c = 1; c <= channels; ++c) {
      int fd = -1;
      if (c < 100) {
        int m = -1;
        if (openpty(&m, &fd, nullptr, nullptr, nullptr) != 0) break;
        fds.push_back(m);
        fds.push_back(fd);
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
      }
      lines.push_back(std::make_unique<Floor_line>(fd, stop, exchanges));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Measure_idle(state, [&exchanges] { return static_cast<double>(exchanges.load()); });
    stop = true;
  }
  for (int fd : fds) close(fd);
}
BENCHMARK(BM_Field_frame_idle_floor)->Arg(150)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

// ------------------------------------------------ idle IEC-104 client channels
//
// 150 IEC-104 client channels, each the real comm_IEC_acq thread with its
// real waits, connected over loopback to a device of the benchmark that
// confirms STARTDT and the interrogation, answers TESTFR and acknowledges
// every I-frame, and then says nothing: the channels are idle. The main
// thread runs the one-second tick meanwhile, as the program does. The floor
// beside it: bare threads on the same kind of connections that make only
// the calls an idle link needs at the least (a wait on the socket and a
// wake-up that the tick signals, the pass's two 10 ms pauses).
namespace {

class Idle_devices {
 public:
  Idle_devices() {
    listen_fd_ = Listen_loopback(port_, 256);
    thread_ = std::thread([this] { Run(); });
  }
  ~Idle_devices() {
    stop_ = true;
    thread_.join();
    for (auto& c : links_) close(c.fd);
    close(listen_fd_);
  }
  int Port() const { return port_; }
  int Connections() const { return connections_; }

 private:
  struct Link {
    int fd;
    std::vector<uint8_t> in;
    uint16_t v_s = 0, v_r = 0;
  };
  void Run() {
    uint8_t buf[4096];
    while (!stop_) {
      std::vector<pollfd> p{{listen_fd_, POLLIN, 0}};
      for (auto& c : links_) p.push_back({c.fd, POLLIN, 0});
      if (poll(p.data(), p.size(), 100) <= 0) continue;
      if (p[0].revents & POLLIN) {
        for (int fd; (fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          const int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          links_.push_back({fd, {}});
          ++connections_;
        }
      }
      for (size_t i = 1; i < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        Link& c = links_[i - 1];
        const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) c.in.insert(c.in.end(), buf, buf + n);
        while (c.in.size() >= 6 && c.in.size() >= c.in[1] + 2u) {
          const std::vector<uint8_t> a(c.in.begin(), c.in.begin() + c.in[1] + 2);
          c.in.erase(c.in.begin(), c.in.begin() + c.in[1] + 2);
          Handle(c, a);
        }
      }
    }
  }
  static void Send(int fd, const std::vector<uint8_t>& f) {
    [[maybe_unused]] const ssize_t n = send(fd, f.data(), f.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  void Handle(Link& c, const std::vector<uint8_t>& a) {
    if (a[2] == 0x07 || a[2] == 0x43) return Send(c.fd, {0x68, 4, static_cast<uint8_t>(a[2] == 0x07 ? 0x0B : 0x83), 0, 0, 0});
    if ((a[2] & 1) != 0 || a.size() < 12) return;
    c.v_r = static_cast<uint16_t>((c.v_r + 1) % 32768);
    if (a[6] == 100 || a[6] == 103) {
      for (uint8_t cause : {uint8_t{7}, uint8_t{10}}) {
        if (a[6] == 103 && cause == 10) break;
        std::vector<uint8_t> f{0x68, static_cast<uint8_t>(a.size() - 2), static_cast<uint8_t>(c.v_s << 1),
                               static_cast<uint8_t>(c.v_s >> 7), static_cast<uint8_t>(c.v_r << 1),
                               static_cast<uint8_t>(c.v_r >> 7)};
        f.insert(f.end(), a.begin() + 6, a.end());
        f[8] = cause;
        c.v_s = static_cast<uint16_t>((c.v_s + 1) % 32768);
        Send(c.fd, f);
      }
    }
    Send(c.fd, {0x68, 4, 1, 0, static_cast<uint8_t>(c.v_r << 1), static_cast<uint8_t>(c.v_r >> 7)});
  }
  int listen_fd_ = -1, port_ = 0;
  std::vector<Link> links_;  // the device thread's own
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The main thread's share while the threads run: the Qt loop's calls and
// the one-second tick.
void Serve_with_tick(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  auto next_tick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (std::chrono::steady_clock::now() >= next_tick) {
      Count_tick_timers();
      next_tick += std::chrono::seconds(1);
    }
  }
}

// Five seconds of the process with the tick, as Measure_idle gives them.
void Measure_idle_with_tick(benchmark::State& state) {
  for (auto _ : state) {
    const Process_usage u0 = Process_usage::Now();
    const auto t0 = std::chrono::steady_clock::now();
    Serve_with_tick(5);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Process_usage u1 = Process_usage::Now();
    state.counters["cpu_percent_of_one_core"] = (u1.cpu_s - u0.cpu_s) * 100 / wall;
    state.counters["sleeps_per_s"] = (u1.sleeps - u0.sleeps) / wall;
  }
}

void BM_IEC104_idle_clients(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  Set_default_settings();
  Station_active = 1;
  Idle_devices devices;
  for (int c = 1; c <= channels; ++c) Configure_IEC_104_line(c, Protocol_iec_tcp_ip, devices.Port());
  for (int c = 1; c <= channels; ++c) {
    Thread_mark mark = IEC_acq_threads[c].Begin();
    const uint32_t generation = mark.Generation();
    IEC_acq_threads[c].Attach(generation,
                              Start_thread<comm_IEC_acq>(static_cast<uint8_t>(c), uint8_t{0}, std::move(mark)));
  }
  int idle = 0;
  for (int tries = 0; tries < 40 && idle < channels; ++tries) {
    Serve_with_tick(0.5);
    idle = 0;
    for (int c = 1; c <= channels; ++c) idle += Waiting_for_tick(c) ? 1 : 0;
  }
  if (idle < channels) {
    state.SkipWithError("not every channel came to rest");
  } else {
    Measure_idle_with_tick(state);
    state.counters["connections"] = devices.Connections();
  }
  for (int c = 1; c <= channels; ++c) IEC_acq_threads[c].Terminate();
  Worker_thread::Wait_all_ended(20000);
  for (int c = 1; c <= channels; ++c) Channel_table[c] = Channel_record{};
}
BENCHMARK(BM_IEC104_idle_clients)->Arg(150)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The floor: per channel a connected socket whose peer says nothing, and a
// thread that waits on it and on an event handle the ticker signals once a
// second, then pauses twice for 10 ms.
void BM_IEC104_idle_floor(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  Idle_devices devices;
  std::atomic<bool> stop{false};
  std::vector<int> fds, events;
  std::vector<std::thread> threads;
  for (int c = 0; c < channels; ++c) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(devices.Port()));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
    fds.push_back(fd);
    events.push_back(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }
  for (size_t c = 0; c < fds.size(); ++c)
    threads.emplace_back([&stop, fd = fds[c], ev = events[c]] {
      uint32_t never = 0;
      while (!stop) {
        pollfd p[2] = {{fd, POLLIN, 0}, {ev, POLLIN, 0}};
        poll(p, 2, 1000);
        uint64_t n = 0;
        [[maybe_unused]] const ssize_t r = read(ev, &n, sizeof n);
        for (int i = 0; i < 2; ++i) {
          const timespec pause{0, 10 * 1000 * 1000};
          syscall(SYS_futex, &never, FUTEX_WAIT_PRIVATE, 0u, &pause, nullptr, 0);
        }
      }
    });
  std::atomic<bool> ticking{true};
  std::thread ticker([&] {
    while (ticking) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const uint64_t one = 1;
      for (int ev : events) [[maybe_unused]] const ssize_t w = write(ev, &one, sizeof one);
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Measure_idle(state, [] { return 0.0; });
  ticking = false;
  ticker.join();
  stop = true;
  for (int ev : events) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = write(ev, &one, sizeof one);
  }
  for (auto& t : threads) t.join();
  for (int fd : fds) close(fd);
  for (int ev : events) close(ev);
}
BENCHMARK(BM_IEC104_idle_floor)->Arg(150)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
