// The ordinary faults of a working unbalanced FT1.2 line, end to end: the
// IEC master's real exchange code against a device written from
// IEC 60870-5-1/-2/-101 (tests/FT12_slave.h), over a pseudo-terminal and
// behind a terminal server on loopback. A request lost on the line, an
// answer carrying data lost on its way back, an answer with a bad checksum
// and a device that restarts behind a live connection: each is one failed
// exchange, repeated with the same FCB (the device answers the repeat from
// its repeat buffer, the one way lost data comes back), with no status
// request, link reset or re-open of the port, and the line goes on at its
// rate. A connection cut starts the link afresh on the new one: status of
// link, reset of remote link, then the interrogation. What the device sent
// reaches the centre once, with its own time tag.
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codec/FT12.h"
#include "core/Controller_table.h"
#include "core/Serial_line_port.h"
#include "core/Serial_tables.h"
#include "core/State_codes.h"
#include "tests/Centre_events.h"
#include "tests/FT12_gateway.h"
#include "tests/FT12_slave.h"
#include "tests/IEC_master_fixture.h"
#include "tests/Line_faults.h"
#include "tests/Ralvo_pty.h"
#include "tests/Serial_gateway.h"
#include "tests/Stream_answers.h"
#include "tests/Test_folder.h"

namespace {

constexpr uint8_t Fc_reset_link = 0, Fc_status_request = 9, Fc_class_1 = 10, Fc_class_2 = 11;
constexpr uint8_t Type_interrogation = 100;
constexpr uint8_t Cause_of_marks = 1;
constexpr uint8_t FCB = 0x20, FCV = 0x10;
// Exchanges that must follow a fault without a failure or a repeat.
constexpr size_t Exchanges_after = 30;

enum class Medium { pty, tcp };

struct Fault_case {
  const char* name;
  bool restart;  // the device restarts, deaf to one request, instead of an armed fault
  Slave::Fault fault;
  Slave::Fault_filter which;
  // The device has the change in hand when the fault strikes; otherwise
  // the line carries routine answers only (the same "no data" every time)
  // and the change comes once the fault struck.
  bool data_in_hand;
};

Slave::Fault_filter Poll_of_class(uint8_t fc) {
  return [fc](const Bytes& request, const Bytes&) {
    return request[0] == ft12::Fixed_start && (request[1] & 0x0F) == fc;
  };
}
Slave::Fault_filter Answer_with_the_change() {
  return [](const Bytes&, const Bytes& answer) { return Carries_type(Type_single_point_time)(answer); };
}
Slave::Fault_filter Answer_without_data() {
  return [](const Bytes&, const Bytes& answer) { return answer == Fixed_answer(0x09, 1); };
}

std::vector<Fault_case> Fault_cases() {
  using F = Slave::Fault;
  return {
      {"a routine request lost on the line", false, F::lose_request, Poll_of_class(Fc_class_2), false},
      {"the request for the change lost on the line", false, F::lose_request, Poll_of_class(Fc_class_1), true},
      {"the answer carrying the change lost", false, F::lose_answer, Answer_with_the_change(), true},
      {"a routine answer with a bad checksum", false, F::bad_checksum, Answer_without_data(), false},
      {"the answer carrying the change with a bad checksum", false, F::bad_checksum, Answer_with_the_change(), true},
      {"the device restarted", true, F::lose_request, nullptr, false},
  };
}

uint8_t Function(const Slave::Seen& s) { return s.control & 0x0F; }

class FT12_line_faults : public IEC_master_line {
 protected:
  void SetUp() override {
    IEC_master_line::SetUp();
    Conf.data_path = dir.Path();
    Conf.ip_timeout = 500;
    Conf.Max_failures = 3;
    Conf.error_count_for_reinit = 18;
    Conf.register_all_comm_errors = 1;
    Set_up_stream_objects();
  }
  void TearDown() override {
    thread.reset();
    gateway.reset();
    pty_slave.reset();
    for (int f : {pty_master, pty_line})
      if (f >= 0) close(f);
    pty_master = pty_line = -1;
    Set_default_timeouts_tables();
    Allocate_object_table(1);
    IEC_master_line::TearDown();
  }
  // The device at link address 1 on the medium, and the master started.
  comm_IEC_acq& Start_on(Medium m) {
    if (m == Medium::tcp) {
      gateway = std::make_unique<Ft12_behind_a_server>([](const Bytes&, const Bytes&, int) { return 20; });
      gateway->slave->Add_station(1);
      Channel_record& ch = Line(Protocol_iec_tcp_ip, 1);
      ch.TELEFONI_NR = "127.0.0.1";
      ch.Port = static_cast<int16_t>(gateway->server->Port());
    } else {
      char name[128] = {};
      EXPECT_EQ(openpty(&pty_master, &pty_line, name, nullptr, nullptr), 0);
      Set_serial_port_factory(nullptr);
      Set_serial_port_map({{1, name}});
      // A busy machine may leave the device's thread waiting longer than
      // the line's own time-out: an answer is not given up on for that.
      Comm_timeouts_table[Read_total_timeout_constant][8] = 1000;
      pty_slave = std::make_unique<Slave>(pty_master, false);
      pty_slave->Add_station(1);
      Line(Protocol_iec, 1);
    }
    comm_IEC_acq& t = Started();
    // In step and initialised, the interrogation confirmed, and a few polls
    // on.
    EXPECT_TRUE(Run(t, [&] {
      return Device().Contr_state == State_working && !t.Link[1].Init_needed && !t.Link[1].GI_unconfirmed &&
             Requests_to_device().size() >= 20;
    })) << "never came into step: state " << int(Device().Contr_state);
    centre.Take();
    centre.events.clear();
    return t;
  }
  Slave& Device_station() { return gateway ? *gateway->slave : *pty_slave; }
  std::vector<Slave::Seen> Requests_to_device() { return Device_station().Requests(); }
  // Passes (and the centre's reads) until done holds; a line that never
  // gets there is given up on after a minute.
  bool Run(comm_IEC_acq& t, const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      t.IEC_pass();
      centre.Take();
    }
    return done();
  }
  static const Controller_record& Device() { return Channel_table[Ch].Slot[1]; }
  // The change and the float behind it reached the centre once each, the
  // change with the device's own time tag.
  void Expect_every_change_once() {
    EXPECT_EQ(centre.Of(Single_point), std::vector<double>{On}) << "the change once";
    EXPECT_EQ(centre.Of(Measured_float), std::vector<double>{7.5}) << "the float behind it";
    for (const Centre_events::Event& e : centre.events)
      if (e.object == Single_point) {
        EXPECT_EQ(e.time.Milliseconds, 56789);
        EXPECT_EQ(e.time.Minute, 34);
      }
  }
  // From request `from` on: no status request and no reset of the link
  // (no re-open of the port either, which starts with them), no repeat,
  // and every exchange answered.
  void Expect_in_step_from(size_t from, uint32_t errors_before) {
    const std::vector<Slave::Seen> r = Requests_to_device();
    std::vector<size_t> restarts, repeats;
    for (size_t i = from; i < r.size(); ++i) {
      if (Function(r[i]) == Fc_status_request || Function(r[i]) == Fc_reset_link) restarts.push_back(i - from);
      if (r[i].repeat) repeats.push_back(i - from);
    }
    EXPECT_EQ(restarts, std::vector<size_t>{}) << "status requests or link resets, by request after the repeat";
    EXPECT_EQ(repeats, std::vector<size_t>{}) << "requests repeated, by request after the repeat";
    EXPECT_EQ(Device().Error_count, errors_before);
    EXPECT_EQ(Device().Late_answers, 0u);
    EXPECT_EQ(Device().Contr_state, State_working);
  }

  Test_folder dir;
  Centre_events centre;
  std::unique_ptr<Ft12_behind_a_server> gateway;
  std::unique_ptr<Slave> pty_slave;
  int pty_master = -1, pty_line = -1;
};

// Each fault on each medium costs one failed exchange and its repeat with
// the same FCB; the change the device had in hand is asked for again and
// comes from its repeat buffer; no status request, reset or re-open
// follows, the line's rate stays what it was (every exchange after the
// repeat answered at the first send) and nothing is logged as late.
TEST_F(FT12_line_faults, AnOrdinaryFaultIsOneFailedExchangeRepeatedWithTheSameFCB) {
  for (const Medium m : {Medium::pty, Medium::tcp}) {
    for (const Fault_case& f : Fault_cases()) {
      SCOPED_TRACE(std::string(f.name) + (m == Medium::pty ? " on a serial line" : " over TCP"));
      SetUp();
      comm_IEC_acq& t = Start_on(m);
      Slave& device = Device_station();
      const uint32_t errors = Device().Error_count;
      const size_t before = Requests_to_device().size();
      bool queued = false;
      auto queue_data = [&] {
        device.Queue_class_1(Change_2001_on());
        device.Queue_class_1(Float_1001(7.5f));
        queued = true;
      };
      if (f.data_in_hand) queue_data();
      if (f.restart)
        device.Restart(1);
      else
        device.Arm(f.fault, f.which);
      auto struck = [&]() -> int { return f.restart ? static_cast<int>(before) : device.Fault_struck_at(); };
      ASSERT_TRUE(Run(t, [&] {
        // Routine answers after the repeat first: the exchange after it is
        // one whose answer is the same as the repeat's.
        if (!queued && struck() >= 0 && Requests_to_device().size() > static_cast<size_t>(struck()) + 3) queue_data();
        return queued && struck() >= 0 && device.Class_1_sent() &&
               Requests_to_device().size() >= static_cast<size_t>(struck()) + 2 + Exchanges_after;
      })) << "struck at " << struck() << ", requests " << Requests_to_device().size() << ", state "
          << int(Device().Contr_state);
      const std::vector<Slave::Seen> r = Requests_to_device();
      const size_t at = static_cast<size_t>(struck());
      // The repeat: the same frame, its FCV and FCB as they were.
      ASSERT_TRUE(r[at].control & FCV) << "a request without FCV";
      EXPECT_EQ(r[at + 1].control, r[at].control) << "repeated with the same FCB";
      EXPECT_EQ(r[at + 1].type, r[at].type);
      // The one failed exchange, then in step.
      Expect_in_step_from(at + 2, errors + 1);
      for (size_t i = before; i <= at; ++i)
        EXPECT_TRUE(Function(r[i]) != Fc_status_request && Function(r[i]) != Fc_reset_link) << "request " << i;
      Expect_every_change_once();
      thread.reset();
      TearDown();
    }
  }
  Allocate_object_table(3);
}

// A device that falls silent until it has failed and then answers again
// is named once each way, on a serial line as over TCP.
TEST_F(FT12_line_faults, ADeviceThatFallsSilentIsNamedOnceAndOnceWhenItAnswersAgain) {
  const auto count = [this](const std::string& part) {
    const std::string log = dir.Read("cs_log.txt");
    size_t n = 0;
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  };
  const std::string silent = "Controller does not answer, channel & controller :";
  const std::string again = "Controller answers again, channel & controller :";
  for (const Medium m : {Medium::pty, Medium::tcp}) {
    SCOPED_TRACE(m == Medium::pty ? "on a serial line" : "over TCP");
    SetUp();
    comm_IEC_acq& t = Start_on(m);
    const size_t silent_before = count(silent), again_before = count(again);
    Device_station().Set_silent(true);
    ASSERT_TRUE(Run(t, [&] { return Device().Contr_state == State_failed; }));
    EXPECT_EQ(count(silent) - silent_before, 1u) << dir.Read("cs_log.txt");
    EXPECT_EQ(count(again) - again_before, 0u);
    Device_station().Set_silent(false);
    ASSERT_TRUE(Run(t, [&] { return Device().Contr_state == State_working && !t.Link[1].Init_needed; }));
    const size_t asked = Requests_to_device().size();
    ASSERT_TRUE(Run(t, [&] { return Requests_to_device().size() >= asked + 10; }));
    EXPECT_EQ(count(silent) - silent_before, 1u) << dir.Read("cs_log.txt");
    EXPECT_EQ(count(again) - again_before, 1u) << dir.Read("cs_log.txt");
    thread.reset();
    TearDown();
  }
  Allocate_object_table(3);
}

// The terminal server's connection cut while the device has a change in
// hand: the new connection starts the link as a new line does (status of
// link, reset of remote link, the first FCV frame with FCB 1, a general
// interrogation), nothing of the old connection's state is carried over,
// and the line goes on at its rate with every change once.
TEST_F(FT12_line_faults, ACutConnectionStartsTheLinkAfreshOnTheNewOne) {
  comm_IEC_acq& t = Start_on(Medium::tcp);
  Slave& device = *gateway->slave;
  Serial_gateway& server = *gateway->server;
  server.Cut_connection();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.Ended().empty() && std::chrono::steady_clock::now() < give_up) {
  }
  ASSERT_EQ(server.Ended().size(), 1u) << "the gateway never cut";
  const size_t before = Requests_to_device().size();
  device.Queue_class_1(Change_2001_on());
  device.Queue_class_1(Float_1001(7.5f));
  ASSERT_TRUE(Run(t, [&] {
    const std::vector<Slave::Seen> r = Requests_to_device();
    for (size_t i = before; i < r.size(); ++i)
      if (r[i].type == Type_interrogation)
        return device.Class_1_sent() && Device().Contr_state == State_working && r.size() >= i + Exchanges_after;
    return false;
  })) << "no interrogation on the new connection; requests " << Requests_to_device().size() - before;
  const std::vector<Slave::Seen> r = Requests_to_device();
  ASSERT_GE(r.size(), before + 3);
  EXPECT_EQ(r[before].control, 0x40 | Fc_status_request) << "status of link first";
  EXPECT_EQ(r[before + 1].control, 0x40 | Fc_reset_link) << "then reset of remote link";
  EXPECT_EQ(r[before + 2].control & (FCV | FCB), FCV | FCB) << "the first FCV frame after the reset carries FCB 1";
  size_t gi = before;
  while (r[gi].type != Type_interrogation) ++gi;
  EXPECT_LE(gi, before + 12) << "the interrogation ends the start of the link";
  const uint32_t errors = Device().Error_count;
  Expect_in_step_from(before + 2, errors);
  Expect_every_change_once();
}

// The fault table on FT1.2 over TCP: the device at link address 1 behind
// a terminal server (turn-around 20 ms, time-out 500 ms) has a new float
// of 1001 in class 1 whenever it is polled with nothing waiting, counting
// up, so that a value stored twice, out of order or from a cut frame is
// seen. Each fault strikes once the line is in step; for each case every
// value that reaches the centre is one the device sent, once and in
// order, at most the case's few missing; values arrive after the fault;
// and the longest gap between them stays within the case's bound.
// "Silent unit beside" puts a second controller (link address 2) on the
// server that nobody answers: it is named once in cs_log, and costs the
// live one a time-out a round.
// On a serial line (a pseudo-terminal at 9600 baud, the device behind it
// as it is behind the server) the table runs every case the line can give,
// with the thread's own pauses, and two more: an answer of another link
// address in place of the one asked (a device set wrong, a line that
// carries another's frames), and an octet of noise before an answer.
class FT12_fault_table : public IEC_master_line {
 protected:
  static constexpr int Tcp_timeout = 500;
  // After a failed exchange the serial line's turn purges, pauses a second
  // and purges again.
  static constexpr int Turn_after_failure_ms = 1000 + 16;
  // What the server asks of its line, swapped in once the line is in step.
  struct Line_side {
    std::mutex m;
    Serial_gateway::Device device;
    Serial_gateway::Delay delay;
    std::atomic<Slave*> slave{nullptr};
    std::vector<float> queued;  // the floats the device took into class 1
  };
  static std::vector<Line_fault> Serial_rows() {
    std::vector<Line_fault> rows;
    for (const Line_fault& f : Line_faults())
      if (Serial_line_gives(f)) rows.push_back(f);
    return rows;
  }
  // An answer of link address a in place of the one it was: the address
  // and the check sum made over.
  static Bytes Of_link_address(Bytes b, uint8_t a) {
    if (b.size() == 5 && b[0] == ft12::Fixed_start) {
      b[2] = a;
      b[3] = static_cast<uint8_t>(b[1] + b[2]);
    } else if (b.size() > 7 && b[0] == ft12::Variable_start) {
      b[5] = a;
      uint8_t sum = 0;
      for (size_t i = 4; i + 2 < b.size(); ++i) sum = static_cast<uint8_t>(sum + b[i]);
      b[b.size() - 2] = sum;
    }
    return b;
  }
  // What a serial line alone adds to a case at its request: an answer of
  // another link address in place of the one asked, or an octet of noise
  // before the answer.
  enum class Spoilt { none, other_address, noise_before };
  void Run_case(const Line_fault& f, Medium m = Medium::tcp, Spoilt spoilt = Spoilt::none) {
    const bool spoilt_answer = spoilt != Spoilt::none;
    const bool serial = m == Medium::pty;
    SCOPED_TRACE(f.name + (serial ? " on a serial line" : " over TCP"));
    IEC_master_line::SetUp();
    Test_folder dir;
    Conf.data_path = dir.Path();
    Conf.ip_timeout = Tcp_timeout;
    const int Timeout = serial ? Serial_answer_timeout_ms(9600) : Tcp_timeout;
    Conf.Max_failures = 3;
    Set_up_stream_objects();
    Centre_events centre;
    auto side = std::make_shared<Line_side>();
    side->delay = [](const Bytes&, const Bytes&, int) { return 20; };
    auto wrap = [side](Serial_gateway::Device line) -> Serial_gateway::Device {
      side->device = line;
      return [side](const Bytes& request) {
        // The port's greeting at its open is no frame: nothing answers it,
        // and it is no request of the master's.
        if (request.empty() || (request[0] != ft12::Fixed_start && request[0] != ft12::Variable_start)) return Bytes{};
        // A poll that finds class 1 empty finds the next float there.
        Slave* s = side->slave.load();
        const bool poll = request.size() == 5 && request[0] == ft12::Fixed_start &&
                          ((request[1] & 0x0F) == Fc_class_1 || (request[1] & 0x0F) == Fc_class_2);
        Serial_gateway::Device d;
        {
          std::lock_guard<std::mutex> l(side->m);
          if (s && poll && s->Class_1_sent()) {
            const float v = static_cast<float>(side->queued.size() + 1);
            side->queued.push_back(v);
            s->Queue_class_1(Float_1001(v));
          }
          d = side->device;
        }
        return d(request);
      };
    };
    const Serial_gateway::Delay delay = [side](const Bytes& request, const Bytes& answer, int index) {
      Serial_gateway::Delay d;
      {
        std::lock_guard<std::mutex> l(side->m);
        d = side->delay;
      }
      return d(request, answer, index);
    };
    std::unique_ptr<Ralvo_pty> pty;
    if (serial) {
      pty = std::make_unique<Ralvo_pty>(1);
      ASSERT_TRUE(pty->Ok());
      Set_serial_port_factory(nullptr);
      // The thread's pauses are the line's own: a late answer lands in them
      // as it does on a real line.
      comm_IEC_acq::Set_wait_hook(nullptr);
    }
    Ft12_behind_a_server gateway = serial ? Ft12_behind_a_server(dup(pty->master), delay, wrap)
                                          : Ft12_behind_a_server(delay, wrap);
    gateway.slave->Add_station(1);
    const bool two_units = f.kind == Line_fault::Silent_unit;
    Channel_record& ch = Line(serial ? Protocol_iec : Protocol_iec_tcp_ip, two_units ? 2 : 1);
    if (!serial) {
      ch.TELEFONI_NR = "127.0.0.1";
      ch.Port = static_cast<int16_t>(gateway.server->Port());
      ch.Baud_index = f.baud_index;
    }
    // A fault at the first request strikes the connection's first, and
    // costs the time the link takes to come into step.
    Serial_gateway::Device healthy;
    if (f.At_connection()) {
      Line_fault_device first;
      first.f = f;
      std::lock_guard<std::mutex> l(side->m);
      healthy = side->device;
      first.device = healthy;
      side->device = first.Device();
    }
    comm_IEC_acq& t = Started();
    const auto started = std::chrono::steady_clock::now();
    auto run = [&](const std::function<bool()>& done, std::vector<std::pair<int64_t, double>>* taken) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (!done() && std::chrono::steady_clock::now() < give_up) {
        t.IEC_pass();
        const size_t before = centre.events.size();
        centre.Take();
        if (!taken) continue;
        const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        // A device declared failed on the way has its object marked not
        // topical and back (cause 1): the station's marks, not the device's
        // values.
        for (size_t i = before; i < centre.events.size(); ++i)
          if (centre.events[i].object == Measured_float && centre.events[i].cause != Cause_of_marks)
            taken->emplace_back(now, centre.events[i].value);
      }
      return done();
    };
    const Controller_record& live = ch.Slot[1];
    ASSERT_TRUE(run([&] { return live.Contr_state == State_working && !t.Link[1].Init_needed && !t.Link[1].GI_unconfirmed; },
                    nullptr))
        << "never came into step";
    const int64_t in_step_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (f.kind == Line_fault::None) link_start_ms_ = in_step_ms;
    if (f.At_connection()) {
      const int64_t took = in_step_ms;
      std::printf("[ fault    ] %-22s in step after %lld ms (%lld without it)\n", f.name.c_str(),
                  static_cast<long long>(took), static_cast<long long>(link_start_ms_));
      // The link's start is several exchanges; without a loss it spends a
      // time-out confirming its first answer, with one that time-out goes
      // on the lost request. What the loss costs is counted beyond the
      // start the in-step case measured in this run, less that time-out (on
      // a serial line with the turn's pause after the failed exchange).
      EXPECT_LE(took - link_start_ms_,
                static_cast<int64_t>((f.cost_timeouts - 1) * Timeout) + (serial ? Turn_after_failure_ms : 0) + 300)
          << "what the first request lost cost";
      std::lock_guard<std::mutex> l(side->m);
      side->device = healthy;
    }
    // In step: the values begin, then the fault strikes at its request.
    side->slave = gateway.slave.get();
    std::vector<std::pair<int64_t, double>> taken;
    ASSERT_TRUE(run([&] { return taken.size() >= 4; }, &taken)) << "no values in step";
    const uint32_t errors = live.Error_count;
    const int base = gateway.server->Requests();
    Line_fault absolute = f;
    absolute.at = base + f.at;
    Line_fault_device by_index, by_count;
    by_index.f = absolute;
    by_count.f = f;
    for (Line_fault_device* d : {&by_index, &by_count}) {
      d->timeout_ms = Timeout;
      d->turnaround_ms = 20;
      std::lock_guard<std::mutex> l(side->m);
      d->device = side->device;
    }
    Serial_gateway::Device faulty = by_count.Device();
    if (spoilt_answer) {
      auto n = std::make_shared<int>(0);
      const int at = f.at;
      faulty = [faulty, n, at, spoilt](const Bytes& request) {
        Bytes a = faulty(request);
        if ((*n)++ != at || a.empty()) return a;
        if (spoilt == Spoilt::other_address) return Of_link_address(a, 3);
        a.insert(a.begin(), 0x00);
        return a;
      };
    }
    {
      std::lock_guard<std::mutex> l(side->m);
      side->device = faulty;
      side->delay = by_index.Delay();
    }
    (f.kind == Line_fault::Trickle || f.kind == Line_fault::Split ? by_count : by_index).Arm(*gateway.server);
    const size_t taken_before = taken.size();
    const int64_t start = taken.back().first;
    ASSERT_TRUE(run(
        [&] {
          return gateway.server->Requests() >= base + f.at + 24 && taken.size() >= taken_before + 8 &&
                 live.Contr_state == State_working;
        },
        &taken))
        << "the polling did not go on after the fault: requests " << gateway.server->Requests() - base << ", values "
        << taken.size() - taken_before;
    int64_t gap = 0;
    for (size_t i = 1; i < taken.size(); ++i) gap = std::max(gap, taken[i].first - taken[i - 1].first);
    const std::string name = spoilt == Spoilt::other_address ? "another link address"
                             : spoilt == Spoilt::noise_before ? "noise before an answer"
                                                              : f.name;
    std::printf("[ fault %s] %-22s longest gap %5lld ms (%.1f time-outs of %d ms), %u failed, %zu values in %lld ms, "
                "%u late dropped\n",
                serial ? "pty" : "tcp", name.c_str(), static_cast<long long>(gap), static_cast<double>(gap) / Timeout,
                Timeout, static_cast<unsigned>(live.Error_count - errors), taken.size() - taken_before,
                static_cast<long long>(taken.back().first - start), static_cast<unsigned>(live.Late_answers));
    // Each value once, in order, none the device did not send; at most the
    // case's few missing between the first and the last.
    std::vector<double> values;
    for (const auto& v : taken) values.push_back(v.second);
    for (size_t i = 1; i < values.size(); ++i) EXPECT_LT(values[i - 1], values[i]) << "value " << i << " twice or out of order";
    std::vector<float> queued;
    {
      std::lock_guard<std::mutex> l(side->m);
      queued = side->queued;
    }
    ASSERT_FALSE(queued.empty());
    EXPECT_LE(values.back(), queued.back()) << "a value the device never sent";
    const double missing = values.back() - values.front() + 1 - static_cast<double>(values.size());
    EXPECT_LE(missing, f.missing) << "values the master did not store";
    EXPECT_GE(values.back(), queued.back() - 3) << "nothing stored since the fault";
    EXPECT_LE(gap, Bound_ms(f, Timeout, serial)) << "what the fault cost the stream";
    // The repeat of the standard is the whole cost of a lost frame: its
    // time-out and one exchange more, no drain or quiet wait behind it (on
    // a serial line the turn's pause after a failed exchange too, and the
    // thread's own short pauses around it), and one failed exchange.
    if (f.kind == Line_fault::Lost_request || f.kind == Line_fault::Lost_answer || f.kind == Line_fault::Bad_check ||
        spoilt_answer) {
      EXPECT_LE(gap, 2 * Timeout + (serial ? Turn_after_failure_ms + 300 : 0)) << "more than one time-out and its repeat";
      if (!f.At_connection()) {
        EXPECT_EQ(live.Error_count, errors + 1) << "failed exchanges";
      }
    }
    const std::string log = dir.Read("cs_log.txt");
    if (two_units) {
      EXPECT_EQ(Count(log, "Controller does not answer, channel & controller :   1 - 102"), 1u) << log;
      EXPECT_EQ(Count(log, "Controller does not answer, channel & controller :   1 - 101"), 0u) << log;
    }
    if (f.kind == Line_fault::None && !spoilt_answer) {
      EXPECT_EQ(live.Late_answers, 0u);
      EXPECT_EQ(live.Error_count, errors);
    }
    if (f.kind == Line_fault::Lost_request) {
      EXPECT_EQ(Count(log, "later than the time-out"), 0u) << log;
    }
    thread.reset();
    Set_default_timeouts_tables();
    Allocate_object_table(1);
    IEC_master_line::TearDown();
  }
  // What a case may cost: its time-outs, on a serial line each a failed
  // exchange with the turn's pause behind it.
  static int64_t Bound_ms(const Line_fault& f, int timeout, bool serial) {
    return static_cast<int64_t>(f.cost_timeouts * (timeout + (serial ? Turn_after_failure_ms : 0))) + 300;
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }
  void SetUp() override {}
  void TearDown() override {}
  // How long the link took to come into step with nothing lost (the
  // in-step case, the table's first).
  int64_t link_start_ms_ = 0;
};

TEST_F(FT12_fault_table, EveryFaultOfTheTableCostsItsBoundAndEveryValueComesOnceInOrder) {
  for (const Line_fault& f : Line_faults())
    if (f.kind != Line_fault::Command_after_lost) Run_case(f);
}

TEST_F(FT12_fault_table, OnASerialLineEveryFaultItGivesCostsItsBoundAndEveryValueComesOnceInOrder) {
  for (const Line_fault& f : Serial_rows()) Run_case(f, Medium::pty);
  for (const Spoilt spoilt : {Spoilt::other_address, Spoilt::noise_before})
    Run_case({"in step", Line_fault::None, 8, 0, 0, 1, 2.5}, Medium::pty, spoilt);
}

}  // namespace
