// A full station: n IEC-104 client channels (the real comm_IEC_acq threads),
// each toward a device of its own on loopback (a process of its own, so that
// the station's processor time is the benchmark process's alone, the
// centres' thread taken off) with 9 single points that change 150 times a
// second, and 4 control centres on loopback that take
// every change through the station (the real comm_IEC_retr threads, the
// listening socket in the main thread's Qt loop, the one-second tick).
// The devices and the centres are written here; every change carries its
// device's running number in its time tag, so each centre counts what it
// lost and how late each change came (from the device's send to the
// centre's read). What the figures give: the changes a second each centre
// got, the process's cores without the centres' thread, and
// the 99th percentile of the delay.
#include <benchmark/benchmark.h>
#include <functional>
#include <utility>
#include <mutex>
#include <filesystem>
#include <condition_variable>
#include <array>
#include <fcntl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "bench/Bench_loopback.h"
#include "bench/Bench_runs.h"
#include "core/Code_tables.h"
#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Settings_file.h"
#include "core/Threads.h"
#include "core/Ticks.h"
#include "core/Upper_channel_table.h"
#include "iec_master/IEC_acq.h"
#include "upper/IEC104_server.h"
#include "upper/IEC_com.h"
#include "upper/Server_link.h"
#include "tests/IEC104_upper.h"
#include "tests/IEC_master_line.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int Points = 9;
constexpr int Changes_per_s = 150;
constexpr int Centres = 4;
constexpr int Device_k = 12;
constexpr int Centre_w = 8;
constexpr int Sent_slots = 8192;  // send times kept per device, by number
constexpr auto Warm_up = std::chrono::seconds(3);
constexpr auto Measured = std::chrono::seconds(10);
constexpr auto Drain = std::chrono::seconds(3);

int64_t Now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }
double Cpu_of(clockid_t c) {
  timespec t{};
  clock_gettime(c, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
void Send_all(int fd, const std::vector<uint8_t>& f) {
  size_t done = 0;
  for (int tries = 0; done < f.size() && tries < 200; ++tries) {
    const ssize_t n = send(fd, f.data() + done, f.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 5);
    }
  }
}

// The devices: one listening socket each, all served by one thread. Device d
// sends change n of its own at n / 150 s after its start, within its window
// of k I-frames (a change that the window holds back goes late).
class Devices {
 public:
  // Each device a process of its own, forked before the station's threads
  // start: what the station and the centres must know of it (its numbers,
  // the send time of each change, its processor time) lies in memory shared
  // with the benchmark.
  explicit Devices(int count) : count_(count) {
    const size_t bytes = sizeof(Shared) + static_cast<size_t>(count) * (sizeof(Shared_link) + Sent_slots * sizeof(Slot));
    void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    map_ = m;
    map_bytes_ = bytes;
    shared_ = new (m) Shared;
    links_ = reinterpret_cast<Shared_link*>(shared_ + 1);
    for (int d = 0; d < count; ++d) new (&links_[d]) Shared_link;
    sent_at_ = reinterpret_cast<Slot*>(links_ + count);
    for (size_t i = 0; i < static_cast<size_t>(count) * Sent_slots; ++i) new (&sent_at_[i]) Slot;
    for (int d = 0; d < count; ++d) {
      int port = 0;
      const int fd = Listen_loopback(port);
      links_[d].port = port;
      const pid_t pid = fork();
      if (pid == 0) {
        Run(d, fd);
        _exit(0);
      }
      close(fd);
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Devices() {
    if (!shared_) return;
    shared_->stop = true;
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
    munmap(map_, map_bytes_);
  }
  bool Ready() const { return shared_ && static_cast<int>(pids_.size()) == count_; }
  int Port(int d) const { return links_[d].port; }
  bool All_started() const {
    for (int d = 0; d < count_; ++d)
      if (!links_[d].started) return false;
    return true;
  }
  void Start_changes() { shared_->sending = true; }
  void Stop_changes() { shared_->sending = false; }
  int64_t Sent(int d) const { return links_[d].next; }
  // The send time of change n of device d, 0 when no longer kept.
  int64_t Sent_at(int d, int64_t n) const {
    const Slot& s = sent_at_[static_cast<size_t>(d) * Sent_slots + static_cast<size_t>(n % Sent_slots)];
    return s.n.load(std::memory_order_acquire) == n ? s.ns.load(std::memory_order_relaxed) : 0;
  }
  // The processor time of all device processes, as each last noted it.
  double Cpu_seconds() const {
    double all = 0;
    for (int d = 0; d < count_; ++d) all += static_cast<double>(links_[d].cpu_ns.load()) * 1e-9;
    return all;
  }

 private:
  struct Shared {
    std::atomic<bool> stop{false}, sending{false};
  };
  struct Shared_link {
    int port = 0;
    std::atomic<bool> started{false};
    std::atomic<int64_t> next{0};
    std::atomic<int64_t> cpu_ns{0};
  };
  struct Slot {
    std::atomic<int64_t> n{-1}, ns{0};
  };
  // The device process's own state.
  struct Link {
    int fd = -1;
    std::vector<uint8_t> in;
    uint16_t v_s = 0, v_r = 0, acked = 0;
    int64_t due_ns = 0;
  };
  // The device's loop: it sleeps until the station sends or its next
  // change is due.
  void Run(int d, int listen_fd) {
    const int64_t period = 1000000000LL / Changes_per_s;
    Shared_link& shared = links_[d];
    Link l;
    uint8_t buf[16384];
    int64_t noted = 0;
    while (!shared_->stop) {
      int64_t now = Now_ns();
      int wait_ms = 100;
      if (shared_->sending && shared.started && l.due_ns > now &&
          (l.v_s - l.acked + 32768) % 32768 < Device_k)
        wait_ms = static_cast<int>(std::min<int64_t>(100, (l.due_ns - now + 999999) / 1000000));
      pollfd p{l.fd >= 0 ? l.fd : listen_fd, POLLIN, 0};
      poll(&p, 1, wait_ms);
      now = Now_ns();
      if (now - noted > 100000000) {
        shared.cpu_ns = static_cast<int64_t>(Cpu_of(CLOCK_PROCESS_CPUTIME_ID) * 1e9);
        noted = now;
      }
      if (l.fd < 0) {
        if (!(p.revents & POLLIN)) continue;
        l.fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        const int one = 1;
        if (l.fd >= 0) setsockopt(l.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        continue;
      }
      if (p.revents & POLLIN) {
        const ssize_t n = recv(l.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) l.in.insert(l.in.end(), buf, buf + n);
        Take_apdus(l.in, [&](const uint8_t* a, int len) { Handle(l, shared, a, len); });
      }
      if (!shared_->sending || !shared.started) {
        // Spread over the period, so the devices do not all send at once.
        l.due_ns = now + period * static_cast<int64_t>(d) / static_cast<int64_t>(count_);
        continue;
      }
      while (l.due_ns <= now && (l.v_s - l.acked + 32768) % 32768 < Device_k) {
        Send_change(l, shared, static_cast<size_t>(d), now);
        l.due_ns += period;
      }
    }
    shared.cpu_ns = static_cast<int64_t>(Cpu_of(CLOCK_PROCESS_CPUTIME_ID) * 1e9);
    if (l.fd >= 0) close(l.fd);
    close(listen_fd);
  }
  void Send_I(Link& l, std::vector<uint8_t> asdu) {
    std::vector<uint8_t> f{0x68, static_cast<uint8_t>(asdu.size() + 4), static_cast<uint8_t>(l.v_s << 1),
                           static_cast<uint8_t>(l.v_s >> 7), static_cast<uint8_t>(l.v_r << 1),
                           static_cast<uint8_t>(l.v_r >> 7)};
    f.insert(f.end(), asdu.begin(), asdu.end());
    l.v_s = static_cast<uint16_t>((l.v_s + 1) % 32768);
    Send_all(l.fd, f);
  }
  void Send_change(Link& l, Shared_link& shared, size_t d, int64_t now) {
    const int64_t n = shared.next;
    Slot& s = sent_at_[d * Sent_slots + static_cast<size_t>(n % Sent_slots)];
    s.ns.store(now, std::memory_order_relaxed);
    s.n.store(n, std::memory_order_release);
    const int ioa = 1001 + static_cast<int>(n % Points);
    Send_I(l, {30, 1, 3, 0, 1, 0, static_cast<uint8_t>(ioa), static_cast<uint8_t>(ioa >> 8), 0,
               static_cast<uint8_t>((n / Points) & 1), static_cast<uint8_t>(n % 60000),
               static_cast<uint8_t>(n % 60000 >> 8), static_cast<uint8_t>(n / 60000 % 60), 10, 4, 3, 24});
    shared.next = n + 1;
  }
  void Handle(Link& l, Shared_link& shared, const uint8_t* a, int len) {
    if (a[0] != 0x68) return;
    if ((a[2] & 0x03) != 0x03) l.acked = static_cast<uint16_t>((a[4] >> 1) | (a[5] << 7));
    if ((a[2] & 0x03) == 0x03) {
      if (a[2] == 0x07 || a[2] == 0x43) Send_all(l.fd, {0x68, 4, static_cast<uint8_t>(a[2] == 0x07 ? 0x0B : 0x83), 0, 0, 0});
      if (a[2] == 0x07) shared.started = true;
      return;
    }
    if ((a[2] & 0x01) != 0 || len < 12) return;
    l.v_r = static_cast<uint16_t>((l.v_r + 1) % 32768);
    std::vector<uint8_t> asdu(a + 6, a + len);
    if (asdu[0] == 100 || asdu[0] == 103) {
      asdu[2] = 7;
      Send_I(l, asdu);
      if (asdu[0] == 100) {
        asdu[2] = 10;
        Send_I(l, asdu);
      }
    }
    Send_all(l.fd, {0x68, 4, 1, 0, static_cast<uint8_t>(l.v_r << 1), static_cast<uint8_t>(l.v_r >> 7)});
  }

  const int count_;
  void* map_ = nullptr;
  size_t map_bytes_ = 0;
  Shared* shared_ = nullptr;
  Shared_link* links_ = nullptr;
  Slot* sent_at_ = nullptr;
  std::vector<pid_t> pids_;
};

// The centres: one socket each from its own loopback address, all served by
// one thread. Each counts per device the changes that came in order, and the
// delay of each change that came while delays are taken.
class Centre_set {
 public:
  Centre_set(int port, int devices, const Devices& source) : source_(source), devices_(devices) {
    for (int c = 0; c < Centres; ++c) {
      Link& l = links_[c];
      l.expected.assign(static_cast<size_t>(devices), 0);
      l.received.assign(static_cast<size_t>(devices), 0);
      l.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      setsockopt(l.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, Address(c + 1).c_str(), &a.sin_addr);
      bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      sockaddr_in b{};
      b.sin_family = AF_INET;
      b.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, "127.0.0.1", &b.sin_addr);
      connect(l.fd, reinterpret_cast<sockaddr*>(&b), sizeof b);
    }
  }
  ~Centre_set() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& l : links_) close(l.fd);
  }
  static std::string Address(int u) { return "127.0.0." + std::to_string(u + 1); }
  void Start() {
    for (auto& l : links_) Send_all(l.fd, {0x68, 4, 0x07, 0, 0, 0});
    thread_ = std::thread([this] { Run(); });
    pthread_getcpuclockid(thread_.native_handle(), &cpu_);
  }
  bool All_started() const {
    for (const auto& l : links_)
      if (!l.started) return false;
    return true;
  }
  void Take_delays(bool on) { taking_delays_ = on; }
  int64_t Received() const { return received_; }
  int64_t Disordered() const { return disordered_; }
  // Changes device d sent that centre c has not got.
  int64_t Missing(int c, int d, int64_t sent) const {
    return sent - links_[c].received[static_cast<size_t>(d)];
  }
  std::vector<int64_t> Delays() const {
    std::vector<int64_t> all;
    for (const auto& l : links_) all.insert(all.end(), l.delays.begin(), l.delays.end());
    return all;
  }
  double Cpu_seconds() const { return thread_.joinable() ? Cpu_of(cpu_) : 0; }

 private:
  struct Link {
    int fd = -1;
    std::vector<uint8_t> in;
    uint16_t v_r = 0;
    int unacked = 0;
    std::atomic<bool> started{false};
    std::vector<int64_t> expected, received, delays;
  };
  void Run() {
    uint8_t buf[65536];
    while (!stop_) {
      pollfd p[Centres];
      for (int c = 0; c < Centres; ++c) p[c] = {links_[c].fd, POLLIN, 0};
      const int r = poll(p, Centres, 100);
      for (int c = 0; c < Centres; ++c) {
        Link& l = links_[c];
        if (r == 0 && l.unacked > 0) Ack(l);  // the centre's t2
        if (!(p[c].revents & POLLIN)) continue;
        const ssize_t n = recv(l.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) l.in.insert(l.in.end(), buf, buf + n);
        Take_apdus(l.in, [&](const uint8_t* a, int len) { Handle(l, a, len); });
      }
    }
  }
  void Ack(Link& l) {
    Send_all(l.fd, {0x68, 4, 1, 0, static_cast<uint8_t>(l.v_r << 1), static_cast<uint8_t>(l.v_r >> 7)});
    l.unacked = 0;
  }
  void Handle(Link& l, const uint8_t* a, int len) {
    if (a[2] == 0x0B) l.started = true;
    if (a[2] == 0x43) Send_all(l.fd, {0x68, 4, 0x83, 0, 0, 0});
    if ((a[2] & 0x01) != 0) return;
    l.v_r = static_cast<uint16_t>((l.v_r + 1) % 32768);
    if (++l.unacked >= Centre_w) Ack(l);
    if (len < 12 || a[6] != 30) return;
    const int count = a[7] & 0x7F;
    if ((a[7] & 0x80) || len != 12 + 11 * count) return;
    const int64_t now = Now_ns();
    for (int i = 0; i < count; ++i) {
      const uint8_t* e = a + 12 + 11 * i;
      const int q = e[0] | e[1] << 8 | e[2] << 16;
      const int d = (q - 1) / Points;
      if (d < 0 || d >= devices_) continue;
      int64_t& want = l.expected[static_cast<size_t>(d)];
      const int64_t low = (e[4] | e[5] << 8) + static_cast<int64_t>(e[6] & 0x3F) * 60000;
      // The number's low part travels in the tag; the rest is the expected's.
      int64_t n = want - want % 3600000 + low;
      if (n < want - 1800000) n += 3600000;
      if (n < want) {
        ++disordered_;
        continue;
      }
      want = n + 1;
      ++l.received[static_cast<size_t>(d)];
      ++received_;
      if (taking_delays_) {
        const int64_t at = source_.Sent_at(d, n);
        if (at != 0) l.delays.push_back(now - at);
      }
    }
  }

  const Devices& source_;
  const int devices_;
  Link links_[Centres];
  std::atomic<bool> stop_{false}, taking_delays_{false};
  std::atomic<int64_t> received_{0}, disordered_{0};
  std::thread thread_;
  clockid_t cpu_{};
};

// The main thread's share, as the program's loop: the Qt events (the
// station's socket and the threads' hand-overs) and the one-second tick.
void Serve(Clock::duration how_long, const std::function<bool()>& done = nullptr) {
  const auto end = Clock::now() + how_long;
  static auto next_tick = Clock::now();
  QTimer guard;
  guard.start(20);
  while (Clock::now() < end && !(done && done())) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (Clock::now() >= next_tick) {
      Count_tick_timers();
      next_tick = Clock::now() + std::chrono::seconds(1);
    }
  }
}

// One measured run through a relay (the station or its floor): the changes
// start, warm up, are measured, stop and drain; pass_time lets the time go
// by as the relay needs (the station's main loop, or a plain sleep).
struct Run_figures {
  double wall = 0, relay_cores = 0, peers_cores = 0, devices_cores = 0, received_per_s_per_centre = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  double load = 0;  // the machine's, as the run started
  int64_t sent = 0, lost = 0;
};
Run_figures Measure_relay(Devices& devices, Centre_set& centres, int channels,
                          const std::function<void(Clock::duration)>& pass_time) {
  Run_figures r;
  r.load = Load_average_1min();
  devices.Start_changes();
  pass_time(Warm_up);
  centres.Take_delays(true);
  const int64_t received0 = centres.Received();
  const double cpu0 = Cpu_of(CLOCK_PROCESS_CPUTIME_ID), own0 = centres.Cpu_seconds(), devices0 = devices.Cpu_seconds();
  const auto t0 = Clock::now();
  pass_time(Measured);
  r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = Cpu_of(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  const double own = centres.Cpu_seconds() - own0, devices_cpu = devices.Cpu_seconds() - devices0;
  const int64_t received = centres.Received() - received0;
  centres.Take_delays(false);
  devices.Stop_changes();
  pass_time(Drain);
  for (int d = 0; d < channels; ++d) {
    r.sent += devices.Sent(d);
    for (int c = 0; c < Centres; ++c) r.lost += centres.Missing(c, d, devices.Sent(d));
  }
  std::vector<int64_t> delays = centres.Delays();
  std::sort(delays.begin(), delays.end());
  const auto at = [&](double f) {
    return delays.empty() ? 0.0 : static_cast<double>(delays[static_cast<size_t>(f * static_cast<double>(delays.size() - 1))]) / 1e6;
  };
  r.received_per_s_per_centre = static_cast<double>(received) / Centres / r.wall;
  r.relay_cores = (cpu - own) / r.wall;
  r.peers_cores = (own + devices_cpu) / r.wall;
  r.devices_cores = devices_cpu / r.wall;
  r.p50_ms = at(0.50);
  r.p99_ms = at(0.99);
  r.max_ms = at(1.0);
  return r;
}

void Put_counters(benchmark::State& state, const Run_figures& r, const char* cores, int64_t disordered) {
  state.counters["received_per_s_per_centre"] = r.received_per_s_per_centre;
  state.counters[cores] = r.relay_cores;
  state.counters["device_processes_cores"] = r.devices_cores;
  state.counters["p50_ms"] = r.p50_ms;
  state.counters["p99_ms"] = r.p99_ms;
  state.counters["max_ms"] = r.max_ms;
  state.counters["lost"] = static_cast<double>(r.lost);
  state.counters["disordered"] = static_cast<double>(disordered);
  state.counters["load_1min"] = r.load;
}

void BM_Full_station(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const Settings saved = Conf;
  Set_default_settings();
  char tmpl[] = "/tmp/pxr_bench_station_XXXXXX";
  const char* dir = mkdtemp(tmpl);
  Conf.data_path = Working_folder = std::string(dir ? dir : "/tmp") + "/";
  Conf.k104_server_max_unacknowledged_count_104 = 12;
  Conf.k104_server_max_message_count_difference_104 = Centre_w;
  Station_active = 1;
  Set_change_record_sink(&No_change_records());
  Reset_event_ring();
  Clear_last_event_time();
  Last_event_time = Current_time_record.Get();

  const int objects = channels * Points;
  Allocate_object_table(objects + 1);
  Object_count = objects;
  for (int q = 1; q <= objects; ++q) {
    Object_record& o = Object_table[static_cast<size_t>(q)];
    o.MOOTMISE_ID = q;
    o.TUUP = Type_BI;
    o.KONV_TUUP = Mode_IEC_IEC;
    o.AT_KONTR = static_cast<int16_t>(1000 + (q - 1) / Points + 1);
    o.AT_OBJ = 1001 + (q - 1) % Points;
    o.YT_OBJ = q;
    o.YT_KONTR_1 = 1, o.YT_KONTR_2 = 2, o.YT_KONTR_3 = 3, o.YT_KONTR_4 = 4;
    o.Newest_slot = 1;
    for (int u = 1; u <= Upper_marks; ++u) o.Upper_read_slot[u] = 1;
    o.Running = 1;
  }
  Rebuild_object_index();
  for (auto& u : Upper_channel_table) u = Upper_channel_record{};
  for (int u = 1; u <= Centres; ++u) {
    Upper_channel_record& up = Set_up_IEC104_upper(u, static_cast<uint8_t>(u));
    up.KOMMENTAAR = "*" + Centre_set::Address(u);
    Upper_mark_slot[u] = Time_mark_slot.load();
  }
  Reset_104_connection_table();
  Set_server_104_listen_address("127.0.0.1");

  Devices devices(channels);
  for (int d = 1; d <= channels; ++d) {
    Channel_record& ch = Configure_IEC_104_line(d, Protocol_iec_tcp_ip, devices.Port(d - 1));
    ch.Slot[1].Kontr = static_cast<int16_t>(1000 + d);
  }
  std::string error;
  if (!devices.Ready()) error = "the device processes did not start";
  if (error.empty() && !Open_server_socket_104(0)) error = "the listening socket did not open";
  for (int u = 1; u <= Centres && error.empty(); ++u) {
    Thread_mark mark = IEC_retr_threads[u].Begin();
    const uint32_t generation = mark.Generation();
    IEC_retr_threads[u].Attach(generation, Start_thread<comm_IEC_retr>(static_cast<uint8_t>(u), std::move(mark)));
  }
  for (int d = 1; d <= channels && error.empty(); ++d) {
    Thread_mark mark = IEC_acq_threads[d].Begin();
    const uint32_t generation = mark.Generation();
    IEC_acq_threads[d].Attach(generation,
                              Start_thread<comm_IEC_acq>(static_cast<uint8_t>(d), uint8_t{0}, std::move(mark)));
  }
  std::unique_ptr<Centre_set> centres;
  if (error.empty()) {
    centres = std::make_unique<Centre_set>(Server_104_port(), channels, devices);
    Serve(std::chrono::seconds(10), [] {
      for (int u = 1; u <= Centres; ++u)
        if (!IEC_retr_threads[u].Connected) return false;
      return true;
    });
    centres->Start();
    Serve(std::chrono::seconds(20), [&] { return centres->All_started() && devices.All_started(); });
    if (!centres->All_started() || !devices.All_started()) error = "not every centre and device reached data transfer";
  }
  for (auto _ : state) {
    if (!error.empty()) continue;
    const Run_figures r = Measure_relay(devices, *centres, channels, [](Clock::duration t) { Serve(t); });
    Put_counters(state, r, "station_cores", centres->Disordered());
    state.counters["device_changes_per_s"] = channels * Changes_per_s;
    state.counters["bench_peers_cores"] = r.peers_cores;
    state.counters["sent"] = static_cast<double>(r.sent);
  }
  if (!error.empty()) state.SkipWithError(error.c_str());

  for (int d = 1; d <= channels; ++d) IEC_acq_threads[d].Terminate();
  for (int u = 1; u <= Centres; ++u) IEC_retr_threads[u].Terminate();
  Serve(std::chrono::seconds(10), [&] {
    for (int d = 1; d <= channels; ++d)
      if (IEC_acq_threads[d].Is_running()) return false;
    for (int u = 1; u <= Centres; ++u)
      if (IEC_retr_threads[u].Is_running()) return false;
    return true;
  });
  Worker_thread::Wait_all_ended(10000);
  centres.reset();
  Close_server_socket_104();
  Reset_104_connection_table();
  for (auto& u : Upper_channel_table) u = Upper_channel_record{};
  for (int d = 1; d <= channels; ++d) Channel_table[d] = Channel_record{};
  Set_change_record_sink(nullptr);
  Reset_event_ring();
  Allocate_object_table(1);
  Conf = saved;
  if (dir) std::filesystem::remove_all(dir);
}
// The floor of the full station: the same device processes and centres,
// relayed by bare threads that make only the calls the station's work asks
// for per change and frame, no concentrator: a thread per device that
// sleeps on its socket, reads what came in one call, writes each change's
// event-log line, hands the change to the four centres' queues (waking a
// centre's thread only when it asked to be woken) and acknowledges every w
// frames; a thread per centre that sends what its queue holds in I-frames
// of up to 20 points as its window lets them go, pauses 1 ms after a frame
// of changes as the station does, and else sleeps until it is woken.
class Floor_relay {
 public:
  Floor_relay(const Devices& devices, int channels, const std::string& log_path)
      : devices_(devices), channels_(channels) {
    log_fd_ = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    listen_fd_ = Listen_loopback(port_, Centres);
    for (int c = 0; c < Centres; ++c) queues_.push_back(std::make_unique<Queue>());
  }
  ~Floor_relay() {
    stop_ = true;
    for (auto& q : queues_) q->wake.notify_all();
    for (auto& t : threads_) t.join();
    for (int fd : fds_) close(fd);
    close(listen_fd_);
    if (log_fd_ >= 0) close(log_fd_);
  }
  int Port() const { return port_; }
  // Accepts the centres (they connect first), then starts every thread.
  bool Start() {
    for (int c = 0; c < Centres; ++c) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return false;
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return false;
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fds_.push_back(fd);
      threads_.emplace_back([this, c, fd] { Centre(*queues_[static_cast<size_t>(c)], fd); });
    }
    for (int d = 0; d < channels_; ++d) threads_.emplace_back([this, d] { Device(d); });
    return true;
  }

 private:
  struct Queue {
    std::mutex m;
    std::condition_variable wake;
    std::vector<std::array<uint8_t, 11>> points;
    bool wanted = false;
  };
  void Device(int d) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(devices_.Port(d)));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return;
    }
    Send_all(fd, {0x68, 4, 0x07, 0, 0, 0});
    std::vector<uint8_t> in;
    uint8_t buf[16384];
    uint16_t v_r = 0;
    int unacked = 0;
    char line[128];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      in.insert(in.end(), buf, buf + n);
      Take_apdus(in, [&](const uint8_t* f, int len) {
        if ((f[2] & 0x01) != 0 || len != 6 + 6 + 11 || f[6] != 30) return;
        v_r = static_cast<uint16_t>((v_r + 1) % 32768);
        const uint8_t* e = f + 12;
        const int q = d * Points + (e[0] | e[1] << 8) - 1001 + 1;
        const int len_line = snprintf(line, sizeof line, "%d.%d.%d %d:%d:%d.%d (Event time) object %d value %d\n", e[7] & 0x1F,
                                      e[8] & 0x0F, e[9] & 0x7F, e[6] & 0x1F, e[5] & 0x3F, (e[3] | e[4] << 8) / 1000,
                                      (e[3] | e[4] << 8) % 1000, q, e[3] & 1);
        if (log_fd_ >= 0 && write(log_fd_, line, static_cast<size_t>(len_line)) < 0) return;
        std::array<uint8_t, 11> point{static_cast<uint8_t>(q), static_cast<uint8_t>(q >> 8), static_cast<uint8_t>(q >> 16)};
        std::copy(e + 3, e + 11, point.begin() + 3);
        for (auto& qu : queues_) {
          bool wake = false;
          {
            std::lock_guard<std::mutex> l(qu->m);
            qu->points.push_back(point);
            wake = std::exchange(qu->wanted, false);
          }
          if (wake) qu->wake.notify_one();
        }
        if (++unacked >= 6) {
          Send_all(fd, {0x68, 4, 1, 0, static_cast<uint8_t>(v_r << 1), static_cast<uint8_t>(v_r >> 7)});
          unacked = 0;
        }
      });
    }
    close(fd);
  }
  void Centre(Queue& q, int fd) {
    std::vector<uint8_t> in;
    uint8_t buf[4096];
    uint16_t v_s = 0, acked = 0;
    bool started = false, sent = false;
    std::vector<std::array<uint8_t, 11>> taken;
    size_t at = 0;
    auto read_centre = [&](int ms) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) return;
      const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) in.insert(in.end(), buf, buf + n);
      Take_apdus(in, [&](const uint8_t* f, int) {
        if (f[2] == 0x07) {
          Send_all(fd, {0x68, 4, 0x0B, 0, 0, 0});
          started = true;
        }
        if ((f[2] & 0x03) == 0x01) acked = static_cast<uint16_t>((f[4] >> 1) | (f[5] << 7));
      });
    };
    while (!stop_) {
      if (!started) {
        read_centre(100);
        continue;
      }
      if (at == taken.size()) {
        taken.clear();
        at = 0;
        if (sent) {
          // The station's pause after a frame of changes.
          sent = false;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::unique_lock<std::mutex> l(q.m);
        if (q.points.empty()) {
          q.wanted = true;
          q.wake.wait_for(l, std::chrono::milliseconds(100), [&] { return !q.points.empty() || stop_; });
        }
        taken.swap(q.points);
        continue;
      }
      if ((v_s - acked + 32768) % 32768 >= 12) {
        read_centre(100);
        continue;
      }
      const size_t count = std::min<size_t>(20, taken.size() - at);
      std::vector<uint8_t> f{0x68, static_cast<uint8_t>(4 + 6 + 11 * count), static_cast<uint8_t>(v_s << 1),
                             static_cast<uint8_t>(v_s >> 7), 0, 0, 30, static_cast<uint8_t>(count), 3, 0, 1, 0};
      for (size_t i = 0; i < count; ++i) f.insert(f.end(), taken[at + i].begin(), taken[at + i].end());
      at += count;
      v_s = static_cast<uint16_t>((v_s + 1) % 32768);
      Send_all(fd, f);
      sent = true;
      read_centre(0);
    }
  }
  const Devices& devices_;
  const int channels_;
  int listen_fd_ = -1, port_ = 0, log_fd_ = -1;
  std::vector<std::unique_ptr<Queue>> queues_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
};

void BM_Full_station_floor(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  char tmpl[] = "/tmp/pxr_bench_floor_XXXXXX";
  const char* dir = mkdtemp(tmpl);
  const std::string log = std::string(dir ? dir : "/tmp") + "/events.txt";
  std::string error;
  Devices devices(channels);
  if (!devices.Ready()) error = "the device processes did not start";
  std::unique_ptr<Floor_relay> relay;
  std::unique_ptr<Centre_set> centres;
  if (error.empty()) {
    relay = std::make_unique<Floor_relay>(devices, channels, log);
    centres = std::make_unique<Centre_set>(relay->Port(), channels, devices);
    if (!relay->Start()) error = "the centres did not connect";
  }
  if (error.empty()) {
    centres->Start();
    for (int i = 0; i < 2000 && !(centres->All_started() && devices.All_started()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!centres->All_started() || !devices.All_started()) error = "not every centre and device reached data transfer";
  }
  for (auto _ : state) {
    if (!error.empty()) continue;
    const Run_figures r = Measure_relay(devices, *centres, channels, [](Clock::duration t) { std::this_thread::sleep_for(t); });
    Put_counters(state, r, "floor_cores", centres->Disordered());
  }
  if (!error.empty()) state.SkipWithError(error.c_str());
  centres.reset();
  relay.reset();
  if (dir) std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Full_station_floor)
    ->ArgName("channels")
    ->Arg(150)
    ->Iterations(1)
    ->Apply(Run_extremes)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

BENCHMARK(BM_Full_station)
    ->ArgName("channels")
    ->Arg(25)
    ->Arg(50)
    ->Arg(100)
    ->Arg(150)
    ->Iterations(1)
    ->Apply(Run_extremes)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
