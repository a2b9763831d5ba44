// How fast the value changes that the acquisition side stores reach a control
// centre over the IEC-104 link, and what that costs the processor. The setup
// is the program's own: the listening socket served by its notifiers in the
// Qt loop of the main thread (accepting and reading), one real comm_IEC_retr
// thread per centre with its normal waits, writing each I-frame to its
// connection itself as it is made.
// The centres are minimal controlling stations of our own on loopback (one
// thread each, as a real centre is a machine of its own): STARTDT, the
// APDUs read and checked, an S-frame after every eighth I-frame.
//
// A writer thread (the acquisition side) stores a fixed number of changes per
// iteration, round robin over the objects. It never lets the slowest upper
// channel fall more than a fixed number of event-ring entries behind (and
// then waits until half of them are taken), so no value ring is ever
// overrun: what is measured is the rate the station drains at, with a
// standing backlog, and every digital change must arrive.
//
// Each change carries its running number, so the centre sees any loss,
// repetition or reordering: a digital change in its time tag (milliseconds
// and minute), an analog change as its value.
//
// The frame rate of the link alone: the thread's data level replaced by a
// source of one single point per ASDU, numbered the same way, so every
// I-frame carries one point and the event ring plays no part; measured in
// turn with a bare station of a few lines (the floor) and with the leanest
// blocking server and client (the blocking pair) in the same run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <pthread.h>
#include <sys/time.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>

#include "bench/Bench_loopback.h"
#include "bench/Bench_runs.h"
#include "core/Code_tables.h"
#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "core/Settings_file.h"
#include "core/Threads.h"
#include "core/Ticks.h"
#include "core/Upper_channel_table.h"
#include "core/Hand_over.h"
#include "platform/Main_loop.h"
#include "upper/IEC104_server.h"
#include "upper/IEC_com.h"
#include "upper/IEC_data.h"
#include "upper/Server_link.h"
#include "core/Channel_table.h"
#include "core/Protocol_codes.h"
#include "iec_master/IEC_acq.h"
#include "tests/IEC104_upper.h"
#include "tests/IEC_master_line.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t Objects = 1000;
constexpr int32_t Changes_per_iteration = 20000;
static_assert(Changes_per_iteration % Objects == 0, "every object ends an iteration with its last change");
// Event-ring entries the slowest channel may have unread: with the changes
// round robin that is at most six unread slots of an object's twenty.
constexpr int32_t Backlog_limit = 5000;
// The running number travels in the minute and milliseconds of the time tag.
constexpr int64_t Numbers_in_time_tag = 60 * 60000;
constexpr auto Iteration_limit = std::chrono::seconds(10);
constexpr auto Setup_limit = std::chrono::seconds(5);
constexpr int Iterations = 3;

constexpr uint8_t M_SP_TB_1 = 30;
constexpr uint8_t M_ME_NC_1 = 13;
constexpr uint8_t M_EI_NA_1 = 70;
constexpr uint8_t C_CS_NA_1 = 103;
constexpr uint8_t Spontaneous = 3;
constexpr int Centre_w = 8;
// The centre's t2: I-frames left unacknowledged while nothing more comes.
constexpr auto Centre_t2 = std::chrono::seconds(1);

// The time tag of every digital change, but for its minute and milliseconds.
constexpr uint8_t Tag_hour = 10, Tag_day = 4, Tag_month = 3, Tag_year = 24;

int32_t Position_of_change(int64_t n, int32_t objects = Objects) { return static_cast<int32_t>(n % objects) + 1; }
int32_t IOA_of(int32_t position) { return 1000 + position; }
// Single point state of change n: each object goes off, on, off, ...
uint8_t SPI_of_change(int64_t n, int32_t objects = Objects) { return static_cast<uint8_t>((n / objects) & 1); }

double Seconds_of(clockid_t c) {
  timespec t{};
  clock_gettime(c, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The frame-rate runs keep every sender (the station's thread, the floor's,
// the blocking pair's server) on one half of the cores the process may use
// and every receiver (the centres, the pair's client) on the other: a
// centre is a machine of its own. Left to the scheduler, a sender and its
// centre now and then share a core, where a wake-up wakes no halted core
// and the rate about triples for the leg that befalls; split, every leg's
// wake-ups cross cores alike, and the legs of a run compare.
class Core_halves {
 public:
  Core_halves() {
    CPU_ZERO(&all_);
    CPU_ZERO(&senders_);
    CPU_ZERO(&receivers_);
    if (pthread_getaffinity_np(pthread_self(), sizeof all_, &all_) != 0) return;
    int n = 0;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &all_)) CPU_SET(c, n++ % 2 == 0 ? &senders_ : &receivers_);
    split_ = n >= 2;
  }
  ~Core_halves() { pthread_setaffinity_np(pthread_self(), sizeof all_, &all_); }
  Core_halves(const Core_halves&) = delete;
  Core_halves& operator=(const Core_halves&) = delete;
  // The threads the calling thread starts from now on are senders (they
  // take its cores); the caller's own cores back with All.
  void Senders_from_here() const {
    if (split_) pthread_setaffinity_np(pthread_self(), sizeof senders_, &senders_);
  }
  void All_from_here() const { pthread_setaffinity_np(pthread_self(), sizeof all_, &all_); }
  void Receiver(std::thread& t) const {
    if (split_) pthread_setaffinity_np(t.native_handle(), sizeof receivers_, &receivers_);
  }
  bool Split() const { return split_; }

 private:
  cpu_set_t all_, senders_, receivers_;
  bool split_ = false;
};

// Wakes the main thread's loop from another thread.
void Wake_main_loop() {
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, [] {}, Qt::QueuedConnection);
}

// The data level of the frame-rate runs: one M_SP_TB_1 point per ASDU, the
// changes numbered from next up to end, as the centre expects them.
struct One_point_frames final : Iec_data_layer {
  std::atomic<int64_t> next{0}, end{0};
  void Parse(comm_IEC_retr&, const uint8_t*, int) override {}
  void Send(comm_IEC_retr& t) override {
    const int64_t n = next.load();
    if (n >= end.load()) return;
    next = n + 1;
    const int32_t ioa = IOA_of(Position_of_change(n));
    const uint8_t asdu[] = {M_SP_TB_1, 0x01, Spontaneous, 0x00, 0x01, 0x00,
                            static_cast<uint8_t>(ioa), static_cast<uint8_t>(ioa >> 8), static_cast<uint8_t>(ioa >> 16),
                            SPI_of_change(n), static_cast<uint8_t>(n % 60000), static_cast<uint8_t>(n % 60000 >> 8),
                            static_cast<uint8_t>(n / 60000 % 60), Tag_hour, Tag_day, Tag_month, Tag_year};
    uint8_t* f = t.Answer_frame;
    const int l = static_cast<int>(sizeof asdu) + 2;
    f[0] = f[3] = 0x68;
    f[1] = f[2] = static_cast<uint8_t>(l);
    f[4] = 0x08;
    f[5] = 0x01;
    std::memcpy(f + 6, asdu, sizeof asdu);
    uint8_t sum = 0;
    for (int i = 4; i < 6 + static_cast<int>(sizeof asdu); ++i) sum = static_cast<uint8_t>(sum + f[i]);
    f[l + 4] = sum;
    f[l + 5] = 0x16;
    t.Answer_length = static_cast<int16_t>(l + 6);
  }
};

// Runs the main thread's Qt loop, as the program's exec() does, until cond
// holds or the time is up.
bool Run_loop_until(const std::function<bool()>& cond, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  // The station's own poll timer wakes the loop every two milliseconds; this
  // one only makes sure that the time limit is seen without it.
  QTimer guard;
  guard.start(50);
  while (!cond()) {
    if (Clock::now() >= end) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// One control centre: a TCP client on its own loopback address and the
// thread that reads and checks what the station sends.
class Centre {
 public:
  Centre(const std::string& source, int port, bool digital, int32_t objects = Objects)
      : digital_(digital), point_objects_(objects) {
    last_seen_.assign(static_cast<size_t>(Objects) + 1, -1);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &a.sin_addr);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &b.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Fail("cannot bind " + source);
      return;
    }
    if (connect(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0 && errno != EINPROGRESS) Fail("cannot connect");
  }
  ~Centre() {
    Stop();
    if (fd_ >= 0) close(fd_);
  }
  Centre(const Centre&) = delete;
  Centre& operator=(const Centre&) = delete;

  void Start() {
    thread_ = std::thread([this] { Run(); });
    pthread_getcpuclockid(thread_.native_handle(), &cpu_clock_);
  }
  void Keep_on(const Core_halves& cores) { cores.Receiver(thread_); }
  void Stop() {
    stop_ = true;
    // Ends the receive it sleeps in.
    if (fd_ >= 0 && thread_.joinable()) shutdown(fd_, SHUT_RD);
    if (thread_.joinable()) thread_.join();
  }
  double Cpu_seconds() const { return thread_.joinable() ? Seconds_of(cpu_clock_) : 0; }

  // The changes numbered first..first + count - 1 are about to be stored.
  void Expect(int64_t first, int64_t count) {
    reached_ = 0;
    iteration_first_ = first;
    iteration_end_ = first + count;
    done_ = false;
  }

  bool Started() const { return started_; }
  bool Done() const { return done_; }
  bool Failed() const { return failed_; }
  std::string Error() const {
    std::lock_guard<std::mutex> l(m_);
    return error_;
  }
  int64_t Objects_received() const { return objects_; }
  int64_t Frames_received() const { return i_frames_; }
  // What is missing after a time-out.
  std::string Missing() const {
    if (digital_) return "digital changes from " + std::to_string(next_.load()) + " on";
    return "the newest value of " + std::to_string(Objects - reached_) + " of the " + std::to_string(Objects) +
           " objects";
  }

 private:
  void Fail(const std::string& why) {
    {
      std::lock_guard<std::mutex> l(m_);
      if (!failed_) error_ = why;
    }
    failed_ = true;
    Wake_main_loop();
  }

  bool Send(const uint8_t* p, size_t n) {
    size_t done = 0;
    const auto end = Clock::now() + std::chrono::seconds(2);
    while (done < n) {
      const ssize_t k = send(fd_, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k > 0) {
        done += static_cast<size_t>(k);
        continue;
      }
      if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      if (Clock::now() >= end) return false;
      pollfd q{fd_, POLLOUT, 0};
      poll(&q, 1, 10);
    }
    return true;
  }
  bool Send_U(uint8_t code) {
    const uint8_t f[6] = {0x68, 0x04, code, 0x00, 0x00, 0x00};
    return Send(f, sizeof f);
  }
  bool Send_S() {
    const uint8_t f[6] = {0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>((v_r_ << 1) & 0xFF),
                          static_cast<uint8_t>(v_r_ >> 7)};
    unacked_ = 0;
    return Send(f, sizeof f);
  }

  void Run() {
    // Connected first; then the centre sleeps in its receive itself, as a
    // plain client does (a poll before it and a receive that finds nothing
    // after it were two calls more a wake-up), bounded so that t2 and the
    // end are seen.
    pollfd c{fd_, POLLOUT, 0};
    if (poll(&c, 1, static_cast<int>(std::chrono::milliseconds(Setup_limit).count())) <= 0)
      return Fail("not connected");
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    const timeval bound{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    if (!Send_U(0x07)) Fail("STARTDT act not sent");  // STARTDT act
    std::vector<uint8_t> in;
    size_t at = 0;
    uint8_t buf[16384];
    auto last_i = Clock::now();
    while (!stop_ && !failed_) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) in.insert(in.end(), buf, buf + n);
      else if (n == 0 && !stop_) Fail("the station closed the connection");
      else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Fail("receive failed");
      while (!failed_ && in.size() - at >= 2) {
        const uint8_t* a = in.data() + at;
        if (a[0] != 0x68 || a[1] < 4) {
          Fail("APDU framing lost");
          break;
        }
        const size_t len = static_cast<size_t>(a[1]) + 2;
        if (in.size() - at < len) break;
        if ((a[2] & 0x01) == 0) last_i = Clock::now();
        Handle_apdu(a, static_cast<int>(len));
        at += len;
      }
      if (at == in.size()) {
        in.clear();
        at = 0;
      } else if (at > 65536) {
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
        at = 0;
      }
      if (unacked_ > 0 && Clock::now() - last_i >= Centre_t2 && !Send_S()) Fail("S-frame not sent");
    }
  }

  void Handle_apdu(const uint8_t* a, int len) {
    const uint8_t c1 = a[2];
    if ((c1 & 0x01) == 0) {
      const uint16_t ns = static_cast<uint16_t>((c1 >> 1) | (a[3] << 7));
      if (ns != v_r_) return Fail("I-frame N(S) " + std::to_string(ns) + ", expected " + std::to_string(v_r_));
      v_r_ = static_cast<uint16_t>((v_r_ + 1) % 32768);
      ++i_frames_;
      Handle_asdu(a + 6, len - 6);
      if (++unacked_ >= Centre_w && !Send_S()) Fail("S-frame not sent");
      return;
    }
    if ((c1 & 0x03) == 0x01) return;  // the station acknowledges nothing we send
    switch (c1) {
      case 0x0B: started_ = true; break;  // STARTDT con
      case 0x43:                          // TESTFR act
        if (!Send_U(0x83)) Fail("TESTFR con not sent");
        break;
      default: break;
    }
  }

  void Handle_asdu(const uint8_t* d, int n) {
    if (n < 6) return Fail("ASDU shorter than its head");
    const uint8_t type = d[0];
    const bool sq = (d[1] & 0x80) != 0;
    const int count = d[1] & 0x7F;
    const uint8_t cause = d[2] & 0x3F;
    int element;
    switch (type) {
      case M_SP_TB_1: element = 8; break;
      case M_ME_NC_1: element = 5; break;
      case M_EI_NA_1: case C_CS_NA_1: return;  // nothing the centre counts
      default: return Fail("unexpected ASDU type " + std::to_string(type));
    }
    if (type != (digital_ ? M_SP_TB_1 : M_ME_NC_1)) return Fail("ASDU type " + std::to_string(type) + " not stored");
    const int need = sq ? 3 + count * element : count * (3 + element);
    if (count == 0 || n != 6 + need) return Fail("ASDU length " + std::to_string(n) + " for " + std::to_string(count));
    if (cause != Spontaneous) return Fail("cause " + std::to_string(cause));
    if ((d[4] | d[5] << 8) != 1) return Fail("common address");
    const uint8_t* p = d + 6;
    int32_t ioa = 0;
    for (int i = 0; i < count && !failed_; ++i) {
      if (!sq || i == 0) {
        ioa = p[0] | p[1] << 8 | p[2] << 16;
        p += 3;
      } else {
        ++ioa;
      }
      if (digital_) Take_digital(ioa, p);
      else Take_analog(ioa, p);
      p += element;
      ++objects_;
    }
  }

  void Take_digital(int32_t ioa, const uint8_t* e) {
    // Milliseconds plus whole minutes: added, not or-ed, since 60000 shares bits with the milliseconds.
    const int64_t n = (e[1] | e[2] << 8) + static_cast<int64_t>(e[3] & 0x3F) * 60000;
    const int64_t want = next_;
    if (n != want % Numbers_in_time_tag)
      return Fail("digital change " + std::to_string(n) + " arrived where " + std::to_string(want) +
                  " was due (lost, repeated or out of order)");
    if (ioa != IOA_of(Position_of_change(want, point_objects_)) || (e[0] & 0x01) != SPI_of_change(want, point_objects_) ||
        (e[0] & 0xF0) != 0)
      return Fail("digital change " + std::to_string(want) + " with the wrong object or state");
    if ((e[3] & 0x80) || (e[4] & 0x1F) != Tag_hour || (e[5] & 0x1F) != Tag_day || (e[6] & 0x0F) != Tag_month ||
        (e[7] & 0x7F) != Tag_year)
      return Fail("digital change " + std::to_string(want) + " with the wrong time tag");
    next_ = want + 1;
    if (next_ >= iteration_end_) Finish();
  }

  void Take_analog(int32_t ioa, const uint8_t* e) {
    const uint32_t bits = static_cast<uint32_t>(e[0] | e[1] << 8 | e[2] << 16) | static_cast<uint32_t>(e[3]) << 24;
    float v;
    std::memcpy(&v, &bits, 4);
    const int64_t n = static_cast<int64_t>(v);
    if (static_cast<float>(n) != v || n < 0 || e[4] != 0) return Fail("analog value or quality not stored");
    const int32_t pos = Position_of_change(n);
    if (ioa != IOA_of(pos)) return Fail("analog change " + std::to_string(n) + " under the wrong address");
    int64_t& seen = last_seen_[static_cast<size_t>(pos)];
    if (n <= seen) return Fail("analog change " + std::to_string(n) + " after the newer " + std::to_string(seen));
    seen = n;
    // The object's last change of the iteration: the value it ends with.
    if (n >= iteration_first_ && n >= iteration_end_ - Objects && ++reached_ == Objects) Finish();
  }

  void Finish() {
    done_ = true;
    Wake_main_loop();
  }

  const bool digital_;
  const int32_t point_objects_;  // the digital changes go round robin over these
  int fd_ = -1;
  std::thread thread_;
  clockid_t cpu_clock_{};
  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> failed_{false};
  mutable std::mutex m_;
  std::string error_;
  // Set by the main thread before the iteration's changes are stored.
  std::atomic<int64_t> iteration_first_{0}, iteration_end_{0};
  std::atomic<int32_t> reached_{0};
  std::atomic<int64_t> next_{0};  // the digital change due next
  // The centre thread's own.
  uint16_t v_r_ = 0;
  int unacked_ = 0;
  std::vector<int64_t> last_seen_;
  std::atomic<int64_t> objects_{0}, i_frames_{0};
};

// The station's side: settings, objects, upper channels and their threads,
// the listening socket; everything back as it was at the end.
class Station {
 public:
  // With frames given, the threads take their ASDUs from it instead of the
  // event ring (one centre).
  Station(int centres, bool digital, One_point_frames* frames = nullptr, int32_t centre_objects = Objects)
      : centres_(centres), digital_(digital), frames_(frames), centre_objects_(centre_objects) {
    char tmpl[] = "/tmp/pxr_bench_XXXXXX";
    const char* p = mkdtemp(tmpl);
    dir_ = std::string(p ? p : "/tmp") + "/";
    saved_conf_ = Conf;
    saved_working_ = Working_folder;
    Set_default_settings();
    Conf.data_path = dir_;
    Working_folder = dir_;
    // The window of the figures: k = 12 (the default), w = 8 as the centre's.
    Conf.k104_server_max_unacknowledged_count_104 = 12;
    Conf.k104_server_max_message_count_difference_104 = Centre_w;
    Station_active = 1;
    OPC_batch_busy = 0;
    comm_IEC_retr::Set_no_waits(false);
    // The change records toward the upper servers are the server link's
    // part, measured on their own.
    Set_change_record_sink(&No_change_records());

    Current_time_record.Set(Time_record{2024, 3, 1, 4, 10, 5, 33, 250});
    Reset_event_ring();
    Clear_last_event_time();
    // The hour already marked: no clock message among the changes.
    Last_event_time = Current_time_record.Get();

    Allocate_object_table(Objects + 1);
    Object_count = Objects;
    for (int32_t q = 1; q <= Objects; ++q) {
      Object_record& o = Object_table[static_cast<size_t>(q)];
      o.MOOTMISE_ID = q;
      o.TUUP = digital_ ? Type_BI : Type_AI;
      o.KONV_TUUP = Mode_IEC_IEC;
      o.YT_OBJ = IOA_of(q);
      uint16_t* routes[5] = {&o.YT_KONTR_1, &o.YT_KONTR_2, &o.YT_KONTR_3, &o.YT_KONTR_4, &o.YT_KONTR_5};
      for (int u = 1; u <= centres_; ++u) *routes[u - 1] = static_cast<uint16_t>(u);
      o.Newest_slot = 1;
      for (int u = 1; u <= Upper_marks; ++u) o.Upper_read_slot[u] = 1;
    }

    for (auto& u : Upper_channel_table) u = Upper_channel_record{};
    for (int u = 0; u <= Upper_channel_count; ++u) Upper_104_idle_counters[u][0] = Upper_104_idle_counters[u][1] = 0;
    for (int u = 1; u <= centres_; ++u) {
      Upper_channel_record& up = Set_up_IEC104_upper(u, static_cast<uint8_t>(u));
      up.KOMMENTAAR = std::string("*").append(Centre_address(u));
      Upper_mark_slot[u] = Time_mark_slot.load();
    }
    Reset_104_connection_table();
    Set_server_104_listen_address("127.0.0.1");
  }

  ~Station() {
    for (auto& c : centres_list_) c->Stop();
    for (int u = 1; u <= centres_; ++u) IEC_retr_threads[u].Terminate();
    Run_loop_until(
        [this] {
          for (int u = 1; u <= centres_; ++u)
            if (IEC_retr_threads[u].Is_running()) return false;
          return true;
        },
        Setup_limit);
    Worker_thread::Wait_all_ended(5000);
    centres_list_.clear();
    Close_server_socket_104();
    Reset_104_connection_table();
    for (auto& u : Upper_channel_table) u = Upper_channel_record{};
    Set_change_record_sink(nullptr);
    Reset_event_ring();
    Clear_last_event_time();
    Allocate_object_table(1);
    Conf = saved_conf_;
    Working_folder = saved_working_;
    nftw(dir_.c_str(), [](const char* f, const struct stat*, int, struct FTW*) { return remove(f); }, 16,
         FTW_DEPTH | FTW_PHYS);
  }
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  static std::string Centre_address(int u) { return "127.0.0." + std::to_string(u + 1); }

  // Opens the socket, starts the threads and brings every centre to data
  // transfer; the error, or empty.
  std::string Connect() {
    if (!Open_server_socket_104(0)) return "the listening socket did not open";
    for (int u = 1; u <= centres_; ++u) {
      Thread_mark mark = IEC_retr_threads[u].Begin();
      const uint32_t generation = mark.Generation();
      comm_IEC_retr* t = Start_thread<comm_IEC_retr>(static_cast<uint8_t>(u), std::move(mark), frames_);
      IEC_retr_threads[u].Attach(generation, t);
    }
    for (int u = 1; u <= centres_; ++u)
      centres_list_.push_back(
          std::make_unique<Centre>(Centre_address(u), Server_104_port(), digital_, centre_objects_));
    const bool bound = Run_loop_until(
        [this] {
          for (int u = 1; u <= centres_; ++u)
            if (!IEC_retr_threads[u].Connected) return false;
          return true;
        },
        Setup_limit);
    if (!bound) return "the centres were not bound to their upper channels";
    for (auto& c : centres_list_) c->Start();
    const bool started = Run_loop_until(
        [this] {
          for (auto& c : centres_list_)
            if (!c->Started() || c->Failed()) return false;
          return true;
        },
        Setup_limit);
    if (!started) return Error().empty() ? "no STARTDT con" : Error();
    return "";
  }

  // Stores the next changes from a writer thread and runs the main loop
  // until every centre has them; the error, or empty.
  std::string Iteration(int64_t count) {
    for (auto& c : centres_list_) c->Expect(next_, count);
    const int64_t first = next_;
    next_ += count;
    std::atomic<bool> writer_late{false};
    const auto deadline = Clock::now() + Iteration_limit;
    if (frames_) {
      frames_->next = first;
      frames_->end = first + count;
      for (int u = 1; u <= centres_; ++u) Wake_IEC_retr(u);
    }
    std::thread writer([&] {
      for (int64_t n = first; n < first + count && !frames_; ++n) {
        if (Backlog() >= Backlog_limit) {
          // Half the backlog drained before the next batch: few wake-ups,
          // and the station never runs dry.
          while (Backlog() > Backlog_limit / 2) {
            if (Clock::now() >= deadline) {
              writer_late = true;
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }
        const int32_t q = Position_of_change(n);
        Object_record& o = Object_table[static_cast<size_t>(q)];
        if (digital_) {
          const Slot_time when{static_cast<uint16_t>(n % 60000), static_cast<uint8_t>(n / 60000 % 60),
                               Tag_hour, Tag_day, Tag_month, Tag_year, Slot_source_device};
          Store_object_value(o, q, 1 + SPI_of_change(n), 0, M_SP_TB_1, Spontaneous, &when, 'D');
        } else {
          Store_object_value(o, q, static_cast<double>(n), 0, M_ME_NC_1, Spontaneous, nullptr, 'A');
        }
      }
    });
    const bool done = Run_loop_until(
        [this, &writer_late] {
          if (writer_late || !Error().empty()) return true;
          for (auto& c : centres_list_)
            if (!c->Done()) return false;
          return true;
        },
        Iteration_limit + std::chrono::seconds(1));
    writer.join();
    if (!Error().empty()) return Error();
    if (writer_late) return "time-out: the station did not take the changes";
    if (!done) {
      for (auto& c : centres_list_)
        if (!c->Done()) return "time-out: a centre never got " + c->Missing();
    }
    return "";
  }

  Centre& First_centre() { return *centres_list_.front(); }
  void Keep_centres_on(const Core_halves& cores) {
    for (auto& c : centres_list_) c->Keep_on(cores);
  }

  double Centres_cpu_seconds() const {
    double s = 0;
    for (const auto& c : centres_list_) s += c->Cpu_seconds();
    return s;
  }
  int64_t Objects_received() const {
    int64_t n = 0;
    for (const auto& c : centres_list_) n += c->Objects_received();
    return n;
  }
  int64_t Frames_received() const {
    int64_t n = 0;
    for (const auto& c : centres_list_) n += c->Frames_received();
    return n;
  }

 private:
  int32_t Backlog() const {
    int32_t worst = 0;
    for (int u = 1; u <= centres_; ++u) worst = std::max(worst, Event_ring_backlog(u));
    return worst;
  }
  std::string Error() const {
    for (const auto& c : centres_list_)
      if (c->Failed()) return c->Error();
    return "";
  }

  const int centres_;
  const bool digital_;
  One_point_frames* const frames_;
  const int32_t centre_objects_;
  std::string dir_;
  Settings saved_conf_;
  std::string saved_working_;
  std::vector<std::unique_ptr<Centre>> centres_list_;
  int64_t next_ = 0;
};

void Run_centres(benchmark::State& state, bool digital) {
  const int centres = static_cast<int>(state.range(0));
  Station station(centres, digital);
  if (const std::string e = station.Connect(); !e.empty()) {
    state.SkipWithError(e.c_str());
    return;
  }
  double wall = 0, cpu = 0, centre_cpu = 0;
  int64_t changes = 0;
  const int64_t objects_before = station.Objects_received();
  const int64_t frames_before = station.Frames_received();
  for (auto _ : state) {
    if (changes + Changes_per_iteration > Numbers_in_time_tag) {
      state.SkipWithError("more changes than the time tag numbers");
      break;
    }
    const double cpu0 = Seconds_of(CLOCK_PROCESS_CPUTIME_ID), centre0 = station.Centres_cpu_seconds();
    const auto t0 = Clock::now();
    const std::string e = station.Iteration(Changes_per_iteration);
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
    cpu += Seconds_of(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    centre_cpu += station.Centres_cpu_seconds() - centre0;
    if (!e.empty()) {
      state.SkipWithError(e.c_str());
      break;
    }
    changes += Changes_per_iteration;
  }
  const double objects = static_cast<double>(station.Objects_received() - objects_before);
  const double frames = static_cast<double>(station.Frames_received() - frames_before);
  // Per centre: each centre gets every change.
  state.counters["changes_per_s"] = benchmark::Counter(static_cast<double>(changes), benchmark::Counter::kIsRate);
  state.counters["received_per_s"] =
      benchmark::Counter(objects / centres, benchmark::Counter::kIsRate);
  state.counters["objects_per_frame"] = frames > 0 ? objects / frames : 0;
  // The whole process (station, writer and the centres) and the centres'
  // own share, which a real centre does not put on the concentrator.
  state.counters["cpu_cores"] = wall > 0 ? cpu / wall : 0;
  state.counters["centre_cores"] = wall > 0 ? centre_cpu / wall : 0;
}

void BM_IEC104_centre_digital(benchmark::State& state) { Run_centres(state, true); }
void BM_IEC104_centre_analog(benchmark::State& state) { Run_centres(state, false); }

BENCHMARK(BM_IEC104_centre_digital)
    ->ArgName("centres")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(Iterations)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IEC104_centre_analog)
    ->ArgName("centres")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(Iterations)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A station or device of a benchmark: a listening socket on 127.0.0.1 and
// an ephemeral port, the one connection it accepts, and the thread that
// serves it (started by the derived class, stopped by its destructor).
class Loopback_peer {
 public:
  int Port() const { return port_; }
  Loopback_peer(const Loopback_peer&) = delete;
  Loopback_peer& operator=(const Loopback_peer&) = delete;

 protected:
  Loopback_peer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t l = sizeof a;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listen_fd_, 2) == 0 &&
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &l) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~Loopback_peer() {
    if (fd_ >= 0) close(fd_);
    close(listen_fd_);
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Reads what the connection has into in and hands each whole APDU of it
  // to handle (its octets and length), keeping an incomplete one.
  void Read_apdus(std::vector<uint8_t>& in, const std::function<void(const uint8_t*, int)>& handle) {
    uint8_t buf[16384];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) {
        // The peer has gone: its end of stream would make every poll
        // return at once.
        close(fd_);
        fd_ = -1;
      }
      if (n <= 0) break;
      in.insert(in.end(), buf, buf + n);
    }
    size_t at = 0;
    while (in.size() - at >= 2 && in.size() - at >= static_cast<size_t>(in[at + 1]) + 2) {
      handle(in.data() + at, in[at + 1] + 2);
      at += in[at + 1] + 2u;
    }
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
  }

  int listen_fd_ = -1, fd_ = -1, port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// The I-frame of the floor and the blocking pair: change n as one numbered
// M_SP_TB_1 point, with N(S) v_s.
struct One_point_apdu {
  uint8_t octets[23];
  One_point_apdu(int64_t n, int v_s) {
    const int32_t ioa = IOA_of(Position_of_change(n));
    const uint8_t f[] = {0x68, 21, static_cast<uint8_t>(v_s << 1), static_cast<uint8_t>(v_s >> 7), 0, 0,
                         M_SP_TB_1, 0x01, Spontaneous, 0x00, 0x01, 0x00, static_cast<uint8_t>(ioa),
                         static_cast<uint8_t>(ioa >> 8), static_cast<uint8_t>(ioa >> 16), SPI_of_change(n),
                         static_cast<uint8_t>(n % 60000), static_cast<uint8_t>(n % 60000 >> 8),
                         static_cast<uint8_t>(n / 60000 % 60), Tag_hour, Tag_day, Tag_month, Tag_year};
    static_assert(sizeof f == sizeof octets);
    std::memcpy(octets, f, sizeof f);
  }
};

// The floor of the frame rate: a controlled station of a few lines, as
// IEC 60870-5-104 has it and nothing more, on one thread of its own. It
// answers STARTDT act and TESTFR act, sends the same I-frames as the
// station's rows (one numbered M_SP_TB_1 point each) while fewer than k = 12
// are unacknowledged, as many as the window lets go in one write, and takes
// the N(R) of the centre's S-frames; it sleeps on its socket and on the
// wake-up of the next batch alone. The centre is the one of the rows above.
class Floor_station : public Loopback_peer {
 public:
  static constexpr int K = 12;
  Floor_station() {
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
  }
  ~Floor_station() {
    Stop();
    if (wake_fd_ >= 0) close(wake_fd_);
  }
  // The start first: the thread sends as soon as the end moves.
  void Send(int64_t first, int64_t count) {
    next_ = first;
    end_ = first + count;
    const uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) < 0) {
      // Full it is not: the thread drains it at every wake-up.
    }
  }
  // An S-frame that acknowledged what was never sent, or framing lost.
  bool Failed() const { return failed_; }

 private:
  void Run() {
    while (!stop_ && fd_ < 0) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    const int one = 1;
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    while (!stop_ && fd_ >= 0 && !failed_) {
      const bool can_send = started_ && next_ < end_ && Unacknowledged() < K;
      if (!can_send) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (poll(p, 2, 100) <= 0) continue;
        uint64_t drained = 0;
        if (p[1].revents != 0 && read(wake_fd_, &drained, sizeof drained) < 0) {
          // Drained by nobody else.
        }
      }
      Read_apdus(in, [&](const uint8_t* a, int len) { Handle(a, len, &out); });
      while (started_ && next_ < end_ && Unacknowledged() < K) Add_frame(next_++, out);
      if (!out.empty()) Write(out);
    }
  }
  int Unacknowledged() const { return (v_s_ - acked_ + 32768) % 32768; }
  void Write(std::vector<uint8_t>& out) {
    size_t done = 0;
    while (done < out.size() && !stop_) {
      const ssize_t k = send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (k > 0) done += static_cast<size_t>(k);
      else break;
    }
    out.clear();
  }
  void Add_frame(int64_t n, std::vector<uint8_t>& out) {
    const One_point_apdu f(n, v_s_);
    v_s_ = (v_s_ + 1) % 32768;
    out.insert(out.end(), f.octets, f.octets + sizeof f.octets);
  }
  void Handle(const uint8_t* a, int len, std::vector<uint8_t>* out) {
    if (a[0] != 0x68 || len < 6) {
      failed_ = true;
      return;
    }
    if ((a[2] & 0x03) == 0x01) {
      // N(R) acknowledges the I-frames before it; never more than were sent.
      const int nr = (a[4] >> 1) | (a[5] << 7);
      if ((nr - acked_ + 32768) % 32768 > Unacknowledged()) failed_ = true;
      else acked_ = nr;
      return;
    }
    if (a[2] == 0x07 || a[2] == 0x43) {
      const uint8_t f[6] = {0x68, 0x04, static_cast<uint8_t>(a[2] == 0x07 ? 0x0B : 0x83), 0, 0, 0};
      out->insert(out->end(), f, f + sizeof f);
      if (a[2] == 0x07) started_ = true;
    }
  }

  int wake_fd_ = -1;
  std::atomic<bool> started_{false}, failed_{false};
  std::atomic<int64_t> next_{0}, end_{0};
  int v_s_ = 0, acked_ = 0;  // the station thread's own
};

void BM_IEC104_frame_rate_floor(benchmark::State& state) {
  Floor_station floor;
  Centre centre("127.0.0.9", floor.Port(), true);
  centre.Start();
  if (!Run_loop_until([&] { return centre.Started() || centre.Failed(); }, Setup_limit) || centre.Failed())
    return state.SkipWithError("no STARTDT con");
  double wall = 0, cpu = 0, centre_cpu = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    const double cpu0 = Seconds_of(CLOCK_PROCESS_CPUTIME_ID), centre0 = centre.Cpu_seconds();
    centre.Expect(frames, Changes_per_iteration);
    const auto t0 = Clock::now();
    floor.Send(frames, Changes_per_iteration);
    const bool done =
        Run_loop_until([&] { return centre.Done() || centre.Failed() || floor.Failed(); }, Iteration_limit);
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
    cpu += Seconds_of(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    centre_cpu += centre.Cpu_seconds() - centre0;
    if (centre.Failed() || floor.Failed() || !done) {
      state.SkipWithError(centre.Failed()  ? centre.Error().c_str()
                          : floor.Failed() ? "the floor: an S-frame beyond what was sent"
                                           : "time-out");
      break;
    }
    frames += Changes_per_iteration;
  }
  state.counters["changes_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["cpu_cores"] = wall > 0 ? cpu / wall : 0;
  state.counters["centre_cores"] = wall > 0 ? centre_cpu / wall : 0;
}

BENCHMARK(BM_IEC104_frame_rate_floor)->Iterations(Iterations)->UseRealTime()->Unit(benchmark::kMillisecond);

// The blocking pair: the leanest server and client of the same frames that
// two plain programs give, one thread a side, blocking sends and receives,
// nothing else. The server writes each I-frame by itself as soon as fewer
// than k = 12 are unacknowledged, blocking in a receive for the centre's
// S-frame only while the window is full; the client blocks in a receive,
// checks every I-frame (its N(S) and its numbered point, in order) and
// acknowledges every w = 8. Neither polls, gathers or wakes anyone else.
// It is what the same machine moves between two such stacks, measured in
// the same run as the station.
class Blocking_pair {
 public:
  static constexpr int K = 12;
  Blocking_pair() {
    int port = 0;
    listen_fd_ = Listen_loopback(port, 1);
    const int one = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    client_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setsockopt(client_fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (port == 0 || connect(client_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Fail("the pair did not connect");
      return;
    }
    server_fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (server_fd_ < 0) {
      Fail("the pair did not connect");
      return;
    }
    setsockopt(server_fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    server_ = std::thread([this] { Serve(); });
    client_ = std::thread([this] { Take(); });
  }
  ~Blocking_pair() {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    // Ends the blocked receives of both threads.
    if (server_fd_ >= 0) shutdown(server_fd_, SHUT_RDWR);
    if (client_fd_ >= 0) shutdown(client_fd_, SHUT_RDWR);
    if (server_.joinable()) server_.join();
    if (client_.joinable()) client_.join();
    for (int fd : {server_fd_, client_fd_, listen_fd_})
      if (fd >= 0) close(fd);
  }
  void Keep_client_on(const Core_halves& cores) { cores.Receiver(client_); }
  Blocking_pair(const Blocking_pair&) = delete;
  Blocking_pair& operator=(const Blocking_pair&) = delete;

  // Waits for the STARTDT confirmation; false on a failure or the time-out.
  bool Started(Clock::duration limit) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limit, [this] { return started_ || !error_.empty(); }) && error_.empty();
  }
  // The frames from first on, count of them, through the pair; the seconds
  // until the client has checked the last, or a negative figure with the
  // error.
  double Leg(int64_t first, int64_t count, std::string& error) {
    std::unique_lock<std::mutex> l(m_);
    const auto t0 = Clock::now();
    client_end_ = first + count;
    next_ = first;
    end_ = first + count;
    cv_.notify_all();
    const bool done = cv_.wait_until(l, t0 + Iteration_limit, [&] { return checked_ >= client_end_ || !error_.empty(); });
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!error_.empty()) error = error_;
    else if (!done) error = "time-out: the client never got the frames from " + std::to_string(checked_.load()) + " on";
    return error.empty() ? s : -1;
  }

 private:
  void Fail(const std::string& why) {
    {
      std::lock_guard<std::mutex> l(m_);
      if (error_.empty()) error_ = why;
    }
    cv_.notify_all();
  }
  bool Send_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }

  // The server: STARTDT confirmed, then each frame as the window allows.
  void Serve() {
    uint8_t in[4096];
    size_t fill = 0;
    int v_s = 0, acked = 0;
    bool started = false;
    // Reads what has come (blocking) and takes its S-frames and STARTDT.
    auto receive = [&]() -> bool {
      const ssize_t n = recv(server_fd_, in + fill, sizeof in - fill, 0);
      if (n <= 0) return false;
      fill += static_cast<size_t>(n);
      size_t at = 0;
      while (fill - at >= 6) {
        const uint8_t* a = in + at;
        if (a[0] != 0x68 || a[1] != 4) return Fail("the pair's server: framing lost"), false;
        if ((a[2] & 0x03) == 0x01) {
          const int nr = (a[4] >> 1) | (a[5] << 7);
          if ((nr - acked + 32768) % 32768 > (v_s - acked + 32768) % 32768)
            return Fail("the pair's server: an S-frame beyond what was sent"), false;
          acked = nr;
        } else if (a[2] == 0x07) {
          const uint8_t con[6] = {0x68, 0x04, 0x0B, 0, 0, 0};
          if (!Send_all(server_fd_, con, sizeof con)) return false;
          started = true;
        }
        at += 6;
      }
      std::memmove(in, in + at, fill - at);
      fill -= at;
      return true;
    };
    while (!started)
      if (!receive()) return;
    for (;;) {
      int64_t n = 0, end = 0;
      {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return stop_ || next_ < end_; });
        if (stop_) return;
        n = next_;
        end = end_;
        next_ = end_;
      }
      for (; n < end; ++n) {
        while ((v_s - acked + 32768) % 32768 >= K)
          if (!receive()) return;
        const One_point_apdu f(n, v_s);
        v_s = (v_s + 1) % 32768;
        if (!Send_all(server_fd_, f.octets, sizeof f.octets)) return;
      }
    }
  }

  // The client: STARTDT act, then every I-frame checked in order and every
  // w acknowledged.
  void Take() {
    const uint8_t act[6] = {0x68, 0x04, 0x07, 0, 0, 0};
    if (!Send_all(client_fd_, act, sizeof act)) return Fail("the pair's client: STARTDT not sent");
    uint8_t in[16384];
    size_t fill = 0;
    int v_r = 0, unacked = 0;
    int64_t want = 0;
    for (;;) {
      const ssize_t got = recv(client_fd_, in + fill, sizeof in - fill, 0);
      if (got <= 0) return;
      fill += static_cast<size_t>(got);
      size_t at = 0;
      int64_t checked = want;
      while (fill - at >= 2) {
        const uint8_t* a = in + at;
        const size_t len = static_cast<size_t>(a[1]) + 2;
        if (a[0] != 0x68 || len < 6) return Fail("the pair's client: framing lost");
        if (fill - at < len) break;
        at += len;
        if (a[2] == 0x0B) {
          {
            std::lock_guard<std::mutex> l(m_);
            started_ = true;
          }
          cv_.notify_all();
          continue;
        }
        if ((a[2] & 0x01) != 0) continue;
        const int ns = (a[2] >> 1) | (a[3] << 7);
        if (ns != v_r || len != 23 || a[6] != M_SP_TB_1 || a[7] != 1 || a[8] != Spontaneous)
          return Fail("the pair's client: I-frame " + std::to_string(ns) + " where " + std::to_string(v_r) +
                      " was due, or not the point sent");
        const uint8_t* e = a + 15;
        const int64_t n = (e[1] | e[2] << 8) + static_cast<int64_t>(e[3] & 0x3F) * 60000;
        const int32_t ioa = a[12] | a[13] << 8 | a[14] << 16;
        if (n != want % Numbers_in_time_tag || ioa != IOA_of(Position_of_change(want)) ||
            (e[0] & 0x01) != SPI_of_change(want))
          return Fail("the pair's client: change " + std::to_string(n) + " where " + std::to_string(want) +
                      " was due");
        ++want;
        v_r = (v_r + 1) % 32768;
        if (++unacked >= Centre_w) {
          const uint8_t s[6] = {0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>(v_r << 1), static_cast<uint8_t>(v_r >> 7)};
          if (!Send_all(client_fd_, s, sizeof s)) return Fail("the pair's client: S-frame not sent");
          unacked = 0;
        }
      }
      std::memmove(in, in + at, fill - at);
      fill -= at;
      if (want != checked) {
        checked_ = want;
        // The leg's waiter is told under the lock, so that it cannot miss it.
        if (want >= client_end_.load()) {
          { std::lock_guard<std::mutex> l(m_); }
          cv_.notify_all();
        }
      }
    }
  }

  int listen_fd_ = -1, server_fd_ = -1, client_fd_ = -1;
  std::thread server_, client_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false, started_ = false;
  std::string error_;
  int64_t next_ = 0, end_ = 0;          // the server's frames still to send
  std::atomic<int64_t> checked_{0}, client_end_{0};  // the client's progress and the leg's end
};

// The station's frame rate beside its floor, in one run: each iteration
// sends the same number of frames through the station (the real thread, its
// data level a source of one point per ASDU) and through the floor, each to
// a centre of its own of the same kind, one after the other, the order
// turning every iteration. A run's rate swings with where the scheduler puts
// the threads and with how deeply the idle cores sleep, the ratio of a pair
// far less.
constexpr int Frame_rate_pairs = 9;

// The scheduler's account of all the process's threads (/proc schedstat):
// how long they ran, how long they waited to run once woken, and how often
// they were put on a processor (about once per wake-up here, where nothing
// runs long enough to be preempted).
struct Sched_account {
  double run_s = 0, wait_s = 0;
  int64_t slices = 0;
  static Sched_account Now() {
    Sched_account a;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::ifstream f(t.path() / "schedstat");
      int64_t run = 0, wait = 0, slices = 0;
      if (!(f >> run >> wait >> slices)) continue;
      a.run_s += static_cast<double>(run) * 1e-9;
      a.wait_s += static_cast<double>(wait) * 1e-9;
      a.slices += slices;
    }
    return a;
  }
  Sched_account& operator+=(const Sched_account& o) {
    run_s += o.run_s;
    wait_s += o.wait_s;
    slices += o.slices;
    return *this;
  }
  Sched_account operator-(const Sched_account& o) const {
    Sched_account d = *this;
    d.run_s -= o.run_s;
    d.wait_s -= o.wait_s;
    d.slices -= o.slices;
    return d;
  }
};

// The floor's leg: the frames from first on through the floor; the seconds
// it took, or a negative figure with the error.
double Floor_leg(Floor_station& floor, Centre& centre, int64_t first, int64_t count, std::string& error) {
  centre.Expect(first, count);
  const auto t0 = Clock::now();
  floor.Send(first, count);
  const bool done =
      Run_loop_until([&] { return centre.Done() || centre.Failed() || floor.Failed(); }, Iteration_limit);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (centre.Failed()) error = centre.Error();
  else if (floor.Failed()) error = "an S-frame beyond what was sent";
  else if (!done) error = "time-out: the centre never got " + centre.Missing();
  return error.empty() ? s : -1;
}

void BM_IEC104_centre_frame_rate(benchmark::State& state) {
  const Core_halves cores;
  cores.Senders_from_here();
  One_point_frames frames;
  Station station(1, true, &frames);
  if (const std::string e = station.Connect(); !e.empty()) return state.SkipWithError(e.c_str());
  Floor_station floor;
  Blocking_pair blocking;
  cores.All_from_here();
  station.Keep_centres_on(cores);
  blocking.Keep_client_on(cores);
  Centre floor_centre("127.0.0.9", floor.Port(), true);
  floor_centre.Start();
  floor_centre.Keep_on(cores);
  if (!Run_loop_until([&] { return floor_centre.Started() || floor_centre.Failed(); }, Setup_limit) ||
      floor_centre.Failed())
    return state.SkipWithError("the floor: no STARTDT con");
  if (!blocking.Started(Setup_limit)) return state.SkipWithError("the blocking pair: no STARTDT con");

  const double load = Load_average_1min();
  struct Leg_sums {
    double wall = 0, cpu = 0, centre_cpu = 0;
    int64_t frames = 0;
    Sched_account sched;
  } st, fl, bl;
  enum Leg { Station_leg, Floor_leg_, Blocking_leg };
  std::vector<double> ratios;           // station over floor, of each iteration's pair
  std::vector<double> blocking_ratios;  // station over the blocking pair
  std::string error;
  int pair = 0;
  for (auto _ : state) {
    if (!error.empty()) continue;  // the remaining iterations run empty
    double seconds[3] = {};
    for (int i = 0; i < 3 && error.empty(); ++i) {
      // Each leg comes first, second and last in turn.
      const Leg leg = static_cast<Leg>((i + pair) % 3);
      Leg_sums& sums = leg == Station_leg ? st : leg == Floor_leg_ ? fl : bl;
      auto centre_cpu = [&] {
        return leg == Station_leg ? station.Centres_cpu_seconds() : leg == Floor_leg_ ? floor_centre.Cpu_seconds() : 0;
      };
      const double cpu0 = Seconds_of(CLOCK_PROCESS_CPUTIME_ID);
      const double centre0 = centre_cpu();
      const Sched_account sched0 = Sched_account::Now();
      double s = -1;
      if (leg == Station_leg) {
        const auto t0 = Clock::now();
        error = station.Iteration(Changes_per_iteration);
        s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!error.empty()) error = "the station: " + error;
      } else if (leg == Floor_leg_) {
        s = Floor_leg(floor, floor_centre, fl.frames, Changes_per_iteration, error);
        if (!error.empty()) error = "the floor: " + error;
      } else {
        s = blocking.Leg(bl.frames, Changes_per_iteration, error);
        if (!error.empty()) error = "the blocking pair: " + error;
      }
      if (!error.empty()) break;
      sums.wall += s;
      sums.cpu += Seconds_of(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
      sums.centre_cpu += centre_cpu() - centre0;
      sums.sched += Sched_account::Now() - sched0;
      sums.frames += Changes_per_iteration;
      seconds[leg] = s;
    }
    if (error.empty()) {
      ratios.push_back(seconds[Floor_leg_] / seconds[Station_leg]);
      blocking_ratios.push_back(seconds[Blocking_leg] / seconds[Station_leg]);
    }
    ++pair;
  }
  if (!error.empty()) state.SkipWithError(error.c_str());
  auto rate = [](const Leg_sums& l) { return l.wall > 0 ? static_cast<double>(l.frames) / l.wall : 0; };
  // The station's, under the names of its other rows; the floor's beside.
  state.counters["changes_per_s"] = rate(st);
  state.counters["cpu_cores"] = st.wall > 0 ? st.cpu / st.wall : 0;
  state.counters["centre_cores"] = st.wall > 0 ? st.centre_cpu / st.wall : 0;
  state.counters["floor_per_s"] = rate(fl);
  state.counters["floor_cpu_cores"] = fl.wall > 0 ? fl.cpu / fl.wall : 0;
  state.counters["floor_centre_cores"] = fl.wall > 0 ? fl.centre_cpu / fl.wall : 0;
  state.counters["station_to_floor"] = rate(fl) > 0 ? rate(st) / rate(fl) : 0;
  state.counters["load_1min"] = load;
  // Where the time goes, per I-frame: the wake-ups of the whole process (the
  // sender's and the centre's) and, per wake-up, the wait from being woken
  // to running and the run itself.
  auto per_frame = [](const Leg_sums& l) {
    return l.frames > 0 ? static_cast<double>(l.sched.slices) / static_cast<double>(l.frames) : 0;
  };
  auto us_per_wake = [](const Leg_sums& l, double seconds) {
    return l.sched.slices > 0 ? seconds * 1e6 / static_cast<double>(l.sched.slices) : 0;
  };
  state.counters["wakeups_per_frame"] = per_frame(st);
  state.counters["floor_wakeups_per_frame"] = per_frame(fl);
  state.counters["wait_us_per_wakeup"] = us_per_wake(st, st.sched.wait_s);
  state.counters["floor_wait_us_per_wakeup"] = us_per_wake(fl, fl.sched.wait_s);
  state.counters["run_us_per_wakeup"] = us_per_wake(st, st.sched.run_s);
  state.counters["floor_run_us_per_wakeup"] = us_per_wake(fl, fl.sched.run_s);
  // The blocking pair: the rate two plain stacks reach on this machine in
  // the same minutes (its client's processor time is in its cpu_cores).
  state.counters["blocking_per_s"] = rate(bl);
  state.counters["blocking_cpu_cores"] = bl.wall > 0 ? bl.cpu / bl.wall : 0;
  state.counters["blocking_wakeups_per_frame"] = per_frame(bl);
  state.counters["blocking_run_us_per_wakeup"] = us_per_wake(bl, bl.sched.run_s);
  state.counters["station_to_blocking"] = rate(bl) > 0 ? rate(st) / rate(bl) : 0;
  state.counters["floor_to_blocking"] = rate(bl) > 0 ? rate(fl) / rate(bl) : 0;
  std::sort(blocking_ratios.begin(), blocking_ratios.end());
  if (!blocking_ratios.empty()) {
    state.counters["median_blocking_ratio"] = blocking_ratios[blocking_ratios.size() / 2];
    state.counters["lowest_blocking_ratio"] = blocking_ratios.front();
  }
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) {
    state.counters["median_pair_ratio"] = ratios[ratios.size() / 2];
    state.counters["lowest_pair_ratio"] = ratios.front();
    // A leg held up (behind another process's time slice, say) befalls
    // either side: the two ends together show whether one side has more.
    state.counters["highest_pair_ratio"] = ratios.back();
  }
}

BENCHMARK(BM_IEC104_centre_frame_rate)
    ->ArgName("centres")
    ->Arg(1)
    ->Iterations(Frame_rate_pairs)
    ->Repetitions(Rate_runs)
    ->Apply(Run_extremes)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ------------------------------------------------ a device's burst relayed

// A burst of time-tagged single points from an IEC-104 device on loopback,
// one per ASDU over a few objects: through the concentrator (the master's
// IEC-104 client thread, the object table, the event ring, the station's
// thread) to the centre, and, in the same run, from the same kind of device
// straight to the same kind of centre. Every change is checked to arrive.
constexpr int32_t Burst_objects = 9;
constexpr int64_t Burst_changes = 50000;
constexpr int Master_channel = 5;
constexpr int Device_k = 12;  // the device's window, the standard's default
// Each iteration runs one burst each way, one after the other. A single
// burst's rate swings with where the scheduler puts the threads, so there
// are nine, and the median of their ratios stands beside the totals.
constexpr int Burst_iterations = 9;

// The controlled station of the burst: listens on 127.0.0.1, answers
// STARTDT and TESTFR, confirms an interrogation or a clock command, and
// sends the changes it is given within its window of k I-frames.
class Burst_device : public Loopback_peer {
 public:
  Burst_device() {
    thread_ = std::thread([this] { Run(); });
    pthread_getcpuclockid(thread_.native_handle(), &cpu_clock_);
  }
  double Cpu_seconds() const { return Seconds_of(cpu_clock_); }
  ~Burst_device() { Stop(); }

  bool Started() const { return started_; }
  int64_t Sent() const { return next_; }
  int Window() const { return Unacknowledged(); }
  // How long the device has stood at its full window with changes to send.
  double Full_window_s() const { return static_cast<double>(full_window_ns_.load()) * 1e-9; }
  // The S-frames that have come from its master or centre.
  int64_t S_frames() const { return s_frames_; }
  // The start first: the thread sends as soon as the end moves.
  void Burst(int64_t first, int64_t count) {
    next_ = first;
    end_ = first + count;
  }

 private:
  void Run() {
    std::vector<uint8_t> in;
    while (!stop_) {
      if (fd_ < 0) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
          fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          const int one = 1;
          if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        continue;
      }
      const bool can_send = started_ && next_ < end_ && Unacknowledged() < Device_k;
      pollfd p{fd_, static_cast<short>(POLLIN | (can_send ? POLLOUT : 0)), 0};
      const auto asleep = Clock::now();
      const int ready = poll(&p, 1, 10);
      // Changes to send and a full window: the wait is the master's or the
      // centre's acknowledgement.
      if (!can_send && started_ && next_ < end_)
        full_window_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - asleep).count();
      if (ready <= 0) continue;
      Read_apdus(in, [&](const uint8_t* a, int len) { Handle(a, len); });
      if (fd_ < 0) {
        // A new connection starts again from STARTDT.
        started_ = false;
        in.clear();
        v_s_ = v_r_ = acked_ = 0;
        continue;
      }
      while (started_ && next_ < end_ && Unacknowledged() < Device_k) Send_change(next_++);
    }
  }
  int Unacknowledged() const { return (v_s_ - acked_ + 32768) % 32768; }
  void Send(const uint8_t* f, size_t n) {
    size_t done = 0;
    for (int tries = 0; done < n && tries < 1000; ++tries) {
      const ssize_t k = send(fd_, f + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k > 0) done += static_cast<size_t>(k);
      else {
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, 10);
      }
    }
  }
  void Send_I(std::vector<uint8_t> asdu) {
    std::vector<uint8_t> f{0x68, static_cast<uint8_t>(asdu.size() + 4), static_cast<uint8_t>(v_s_ << 1),
                           static_cast<uint8_t>(v_s_ >> 7), static_cast<uint8_t>(v_r_ << 1),
                           static_cast<uint8_t>(v_r_ >> 7)};
    f.insert(f.end(), asdu.begin(), asdu.end());
    v_s_ = (v_s_ + 1) % 32768;
    Send(f.data(), f.size());
  }
  void Send_change(int64_t n) {
    const int32_t ioa = IOA_of(Position_of_change(n, Burst_objects));
    Send_I({M_SP_TB_1, 0x01, Spontaneous, 0x00, 0x01, 0x00, static_cast<uint8_t>(ioa),
            static_cast<uint8_t>(ioa >> 8), static_cast<uint8_t>(ioa >> 16), SPI_of_change(n, Burst_objects),
            static_cast<uint8_t>(n % 60000), static_cast<uint8_t>(n % 60000 >> 8),
            static_cast<uint8_t>(n / 60000 % 60), Tag_hour, Tag_day, Tag_month, Tag_year});
  }
  void Handle(const uint8_t* a, int len) {
    if (a[0] != 0x68 || len < 6) return;
    if ((a[2] & 0x01) == 0 || (a[2] & 0x03) == 0x01) acked_ = (a[4] >> 1) | (a[5] << 7);
    if ((a[2] & 0x03) == 0x01) ++s_frames_;
    if ((a[2] & 0x03) == 0x03) {
      const uint8_t f[6] = {0x68, 0x04, static_cast<uint8_t>(a[2] == 0x07 ? 0x0B : 0x83), 0, 0, 0};
      if (a[2] == 0x07 || a[2] == 0x43) Send(f, sizeof f);
      if (a[2] == 0x07) started_ = true;
      return;
    }
    if ((a[2] & 0x01) != 0 || len < 12) return;
    v_r_ = (v_r_ + 1) % 32768;
    std::vector<uint8_t> asdu(a + 6, a + len);
    if (asdu[0] == 100 || asdu[0] == 103) {
      asdu[2] = 7;
      Send_I(asdu);
      if (asdu[0] == 100) {
        asdu[2] = 10;
        Send_I(asdu);
      }
    }
    const uint8_t s[6] = {0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>(v_r_ << 1), static_cast<uint8_t>(v_r_ >> 7)};
    Send(s, sizeof s);
  }

  std::atomic<bool> started_{false};
  std::atomic<int64_t> next_{0}, end_{0};
  std::atomic<int64_t> full_window_ns_{0};
  std::atomic<int64_t> s_frames_{0};
  clockid_t cpu_clock_{};
  int v_s_ = 0, v_r_ = 0, acked_ = 0;  // the device thread's own
};

// Sends count changes from next on and runs the loop until the centre has
// them all; the seconds it took, or a negative figure with the error.
double Burst_to(Burst_device& device, Centre& centre, int64_t first, int64_t count, std::string& error) {
  centre.Expect(first, count);
  const auto t0 = Clock::now();
  device.Burst(first, count);
  const bool done = Run_loop_until([&] { return centre.Done() || centre.Failed(); }, std::chrono::seconds(20));
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (centre.Failed()) error = centre.Error();
  else if (!done) error = "time-out: the centre never got " + centre.Missing();
  return error.empty() ? s : -1;
}

void BM_IEC104_device_burst(benchmark::State& state) {
  // Straight: the centre connects to the device itself.
  Burst_device direct_device;
  Centre direct("127.0.0.5", direct_device.Port(), true, Burst_objects);
  direct.Start();
  if (!Run_loop_until([&] { return direct.Started(); }, Setup_limit)) return state.SkipWithError("direct: no STARTDT");

  // Through the concentrator: the master's channel toward the device, the
  // objects of the burst routed from it to the centre.
  Burst_device device;
  Station station(1, true, nullptr, Burst_objects);
  for (int32_t q = 1; q <= Burst_objects; ++q) {
    Object_record& o = Object_table[static_cast<size_t>(q)];
    o.AT_KONTR = 101;
    o.AT_OBJ = IOA_of(q);
    o.Running = 1;
  }
  // As the loader leaves a table: with its indexes.
  Rebuild_object_index();
  Configure_IEC_104_line(Master_channel, Protocol_iec_tcp_ip, device.Port());
  if (const std::string e = station.Connect(); !e.empty()) return state.SkipWithError(e.c_str());
  Thread_mark mark = IEC_acq_threads[Master_channel].Begin();
  const uint32_t generation = mark.Generation();
  IEC_acq_threads[Master_channel].Attach(
      generation, Start_thread<comm_IEC_acq>(static_cast<uint8_t>(Master_channel), uint8_t{0}, std::move(mark)));
  const bool linked = Run_loop_until(
      [&] { return device.Started() && Channel_table[Master_channel].Data_transfer_on; }, Setup_limit);

  double relayed_s = 0, direct_s = 0;
  int64_t direct_changes = 0, relayed_changes = 0;
  std::vector<double> ratios;  // of each iteration's pair
  std::string error = linked ? "" : "the master did not reach data transfer";
  // Where the relayed time goes: the concentrator's threads' processor time
  // (the process's less the device's and the centre's, which stand for
  // machines of their own) and how long the device stood at its full
  // window waiting for an acknowledgement, beside the same of the direct
  // bursts.
  double relayed_cpu = 0, relayed_peers_cpu = 0;
  // The wake-ups of all the process's threads in each kind of leg: a
  // wake-up of a sleeping thread costs more than a frame's own work here.
  Sched_account direct_sched, relayed_sched;
  const double direct_full0 = direct_device.Full_window_s(), relayed_full0 = device.Full_window_s();
  // Acknowledgements per I-frame of the device: the master's, beside the
  // centre's of the direct bursts.
  const int64_t direct_s0 = direct_device.S_frames(), relayed_s0 = device.S_frames();
  const double load = Load_average_1min();
  for (auto _ : state) {
    if (!error.empty()) continue;  // the remaining iterations run empty
    const Sched_account direct0 = Sched_account::Now();
    const double d = Burst_to(direct_device, direct, direct_changes, Burst_changes, error);
    direct_sched += Sched_account::Now() - direct0;
    if (d < 0) {
      error = "direct: " + error;
      continue;
    }
    direct_s += d;
    direct_changes += Burst_changes;
    const double cpu0 = Seconds_of(CLOCK_PROCESS_CPUTIME_ID);
    const double peers0 = device.Cpu_seconds() + station.First_centre().Cpu_seconds();
    const Sched_account relayed0 = Sched_account::Now();
    const double r = Burst_to(device, station.First_centre(), relayed_changes, Burst_changes, error);
    relayed_sched += Sched_account::Now() - relayed0;
    relayed_cpu += Seconds_of(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    relayed_peers_cpu += device.Cpu_seconds() + station.First_centre().Cpu_seconds() - peers0;
    if (r < 0) {
      error = "through the concentrator: " + error + " (the device sent up to " + std::to_string(device.Sent()) +
              ", " + std::to_string(device.Window()) + " unacknowledged; ring backlog " +
              std::to_string(Event_ring_backlog(1)) + ")";
      continue;
    }
    relayed_s += r;
    relayed_changes += Burst_changes;
    ratios.push_back(d / r);
  }
  IEC_acq_threads[Master_channel].Terminate();
  Run_loop_until([] { return !IEC_acq_threads[Master_channel].Is_running(); }, Setup_limit);
  Worker_thread::Wait_all_ended(5000);
  Channel_table[Master_channel] = Channel_record{};
  // A relayed burst that did not arrive leaves the direct figure standing
  // beside the error.
  if (!error.empty()) state.SetLabel(error);
  state.counters["direct_per_s"] = direct_s > 0 ? static_cast<double>(direct_changes) / direct_s : 0;
  state.counters["relayed_per_s"] = relayed_s > 0 ? static_cast<double>(relayed_changes) / relayed_s : 0;
  state.counters["relayed_to_direct"] =
      relayed_s > 0 && direct_s > 0 ? state.counters["relayed_per_s"] / state.counters["direct_per_s"] : 0;
  state.counters["concentrator_cores"] = relayed_s > 0 ? (relayed_cpu - relayed_peers_cpu) / relayed_s : 0;
  state.counters["relayed_full_window"] = relayed_s > 0 ? (device.Full_window_s() - relayed_full0) / relayed_s : 0;
  state.counters["direct_full_window"] =
      direct_s > 0 ? (direct_device.Full_window_s() - direct_full0) / direct_s : 0;
  state.counters["direct_wakeups_per_change"] =
      direct_changes > 0 ? static_cast<double>(direct_sched.slices) / static_cast<double>(direct_changes) : 0;
  state.counters["relayed_wakeups_per_change"] =
      relayed_changes > 0 ? static_cast<double>(relayed_sched.slices) / static_cast<double>(relayed_changes) : 0;
  state.counters["relayed_s_frames_per_i_frame"] =
      relayed_changes > 0 ? static_cast<double>(device.S_frames() - relayed_s0) / static_cast<double>(relayed_changes)
                          : 0;
  state.counters["direct_s_frames_per_i_frame"] =
      direct_changes > 0
          ? static_cast<double>(direct_device.S_frames() - direct_s0) / static_cast<double>(direct_changes)
          : 0;
  state.counters["load_1min"] = load;
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) {
    state.counters["median_pair_ratio"] = ratios[ratios.size() / 2];
    state.counters["lowest_pair_ratio"] = ratios.front();
  }
}

BENCHMARK(BM_IEC104_device_burst)
    ->Iterations(Burst_iterations)
    ->Repetitions(Rate_runs)
    ->Apply(Run_extremes)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
