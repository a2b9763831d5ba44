// The IEC master thread on a pseudo-terminal against a scripted slave.
//
// A pty does not hold bytes back to the baud rate, so the line's own time is
// not in these figures: the exchange benchmark hands the thread's fixed
// waits to a hook that returns at once, and what an exchange then takes is
// the thread's own work plus the slave's turn-around on the pty. The silent
// line benchmark lets the thread wait for real and measures the processor
// time of the process meanwhile (the main thread's 10 ms service of the
// synchronised calls included). The exchange over TCP is the same request
// and answer on an unbalanced line to a terminal server on loopback, in step.
// The live unit beside a dead one is the answer rate of one controller while
// another on the same serial line never answers.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "codec/FT12.h"
#include "core/Channel_table.h"
#include "core/Globals.h"
#include "core/Protocol_codes.h"
#include "core/Serial_line_port.h"
#include "core/Settings_file.h"
#include "core/Stand_in.h"
#include "core/Threads.h"
#include "iec_master/IEC_acq.h"
#include "platform/Serial_names.h"
#include "platform/Serial_port.h"
#include "tests/IEC_master_line.h"
#include "bench/Bench_loopback.h"

namespace {

// Answers every request of link address 1 at once: status of link, ACK, or
// "no data" to the class polls; with only_first, a request to any other
// address goes unanswered (a unit switched off beside it).
class Scripted_slave {
 public:
  explicit Scripted_slave(int fd, bool only_first = false) : fd_(fd), only_first_(only_first), th_([this] { Run(); }) {}
  ~Scripted_slave() {
    stop_ = true;
    th_.join();
  }
  std::atomic<bool> silent{false};
  std::atomic<int64_t> answered{0};

 private:
  void Run() {
    Read_ft12_frames(fd_, stop_, [this](const uint8_t* f, int) {
      const uint8_t address = f[0] == ft12::Fixed_start ? f[2] : f[5];
      if (!silent && (!only_first_ || address == 1)) Answer(f[0] == ft12::Fixed_start ? f[1] : f[4]);
    });
  }
  void Answer(uint8_t c) {
    const uint8_t fc = c & 0x0F;
    const uint8_t answer = fc == 9 ? 0x0B : (fc == 10 || fc == 11) ? 0x09 : 0x00;
    const uint8_t f[] = {0x10, answer, 0x01, static_cast<uint8_t>(answer + 1), 0x16};
    if (write(fd_, f, sizeof f) == static_cast<ssize_t>(sizeof f)) ++answered;
  }
  int fd_;
  bool only_first_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// The master thread of channel 1 (ch configured), started.
void Start_master_thread() {
  Thread_mark mark = IEC_acq_threads[1].Begin();
  const uint32_t generation = mark.Generation();
  IEC_acq_threads[1].Attach(generation, Start_thread<comm_IEC_acq>(uint8_t{1}, uint8_t{0}, std::move(mark)));
}

void End_master_thread() {
  IEC_acq_threads[1].Terminate();
  Worker_thread::Wait_all_ended(20000);
}

struct Master_on_pty {
  int master_fd = -1, slave_fd = -1;
  std::unique_ptr<Scripted_slave> slave;
  // controllers at link addresses 1.., the slave answering the first alone.
  explicit Master_on_pty(int controllers = 1) {
    char name[128] = {};
    if (openpty(&master_fd, &slave_fd, name, nullptr, nullptr) != 0) return;
    Set_default_settings();
    Conf.port_failure_causes_restart = 0;
    Station_active = 1;
    Set_serial_port_map({{1, name}});
    Configure_IEC_line(1, Protocol_iec, controllers, 1, 0);
    slave = std::make_unique<Scripted_slave>(master_fd, controllers > 1);
    Start_master_thread();
  }
  ~Master_on_pty() {
    End_master_thread();
    slave.reset();
    close(master_fd);
    close(slave_fd);
    comm_IEC_acq::Set_wait_hook(nullptr);
    Clear_stand_in_calls();
  }
};

// The same slave behind a terminal server on loopback: the master's
// connection is accepted before the slave reads it.
struct Master_over_tcp {
  int listen_fd = -1, connection = -1;
  std::unique_ptr<Scripted_slave> slave;
  Master_over_tcp() {
    int port = 0;
    listen_fd = Listen_loopback(port);
    Set_default_settings();
    Station_active = 1;
    Channel_record& ch = Configure_IEC_line(1, Protocol_iec_tcp_ip, 1, 1, 0);
    ch.TELEFONI_NR = "127.0.0.1";
    ch.Port = static_cast<int16_t>(port);
    Start_master_thread();
    for (int i = 0; i < 500 && connection < 0; ++i) {
      pollfd p{listen_fd, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) connection = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      QCoreApplication::processEvents();
    }
    if (connection >= 0) slave = std::make_unique<Scripted_slave>(connection);
  }
  ~Master_over_tcp() {
    End_master_thread();
    slave.reset();
    if (connection >= 0) close(connection);
    close(listen_fd);
    comm_IEC_acq::Set_wait_hook(nullptr);
    Clear_stand_in_calls();
  }
};

double Process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The main thread's part: it serves the synchronised calls every 10 ms.
void Serve_main_thread(int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// One request and its answer, the thread's fixed waits taken away.
void BM_IEC_master_exchange(benchmark::State& state) {
  comm_IEC_acq::Set_wait_hook([](int) {});
  Master_on_pty line;
  // The main thread serves the thread's synchronised calls meanwhile.
  while (line.slave->answered < 20) QCoreApplication::processEvents();
  for (auto _ : state) {
    const int64_t before = line.slave->answered;
    while (line.slave->answered == before) QCoreApplication::processEvents();
  }
  state.counters["exchanges"] = static_cast<double>(state.iterations());
}
BENCHMARK(BM_IEC_master_exchange)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One request and its answer over TCP, the line in step, the thread's fixed
// waits taken away (the read's waits for octets are real).
void BM_IEC_master_exchange_over_tcp(benchmark::State& state) {
  comm_IEC_acq::Set_wait_hook([](int) {});
  Master_over_tcp line;
  if (!line.slave) {
    state.SkipWithError("the master never connected");
    return;
  }
  while (line.slave->answered < 20) QCoreApplication::processEvents();
  for (auto _ : state) {
    const int64_t before = line.slave->answered;
    while (line.slave->answered == before) QCoreApplication::processEvents();
  }
  state.counters["exchanges_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IEC_master_exchange_over_tcp)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);

// The live unit's answers per second beside one that never answers, on one
// serial line at 9600 baud (a pty: no line timing). The floor is 1 ÷ (the
// answer time-out at that speed + one exchange, taken as 1 ms); with
// real_pauses the thread's own pauses are waited too, the turn's purge and
// second after each failed exchange among them, and the floor counts
// those (1016 ms more).
void Serial_live_beside_dead(benchmark::State& state, bool real_pauses) {
  if (!real_pauses) comm_IEC_acq::Set_wait_hook([](int) {});
  Master_on_pty line(2);
  const auto wait_answers = [&](int64_t n) {
    while (line.slave->answered < n) {
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  wait_answers(5);
  for (auto _ : state) {
    const int64_t before = line.slave->answered;
    const auto t0 = std::chrono::steady_clock::now();
    wait_answers(before + 10);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    state.counters["answers_per_s"] = 10 / s;
  }
  const int timeout = Serial_answer_timeout_ms(9600);
  state.counters["floor_per_s"] = 1000.0 / (timeout + 1 + (real_pauses ? 1016 : 0));
}
void BM_IEC_master_serial_live_beside_dead(benchmark::State& state) { Serial_live_beside_dead(state, false); }
BENCHMARK(BM_IEC_master_serial_live_beside_dead)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
void BM_IEC_master_serial_live_beside_dead_real_pauses(benchmark::State& state) { Serial_live_beside_dead(state, true); }
BENCHMARK(BM_IEC_master_serial_live_beside_dead_real_pauses)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Processor time of the whole process per second while the thread polls a
// line that never answers, with its real waits and read time-outs.
void BM_IEC_master_silent_line(benchmark::State& state) {
  double baseline;
  {
    // The same slave and main-thread service without the master thread.
    int m = -1, sl = -1;
    if (openpty(&m, &sl, nullptr, nullptr, nullptr) != 0) return;
    {
      Scripted_slave alone(m);
      const double cpu0 = Process_cpu_seconds();
      Serve_main_thread(3);
      baseline = (Process_cpu_seconds() - cpu0) * 1000 / 3;
    }
    close(m);
    close(sl);
  }
  Master_on_pty line;
  line.slave->silent = true;
  Serve_main_thread(2);  // past the open's waits
  for (auto _ : state) {
    const double cpu0 = Process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    Serve_main_thread(5);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["cpu_ms_per_s"] = (Process_cpu_seconds() - cpu0) * 1000 / wall;
    state.counters["without_master_ms_per_s"] = baseline;
  }
}
BENCHMARK(BM_IEC_master_silent_line)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
