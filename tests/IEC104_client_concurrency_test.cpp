// The master's real thread against an IEC-104 device of the test's own on
// loopback: the link started, a value stored, the connection lost and made
// again, and the thread ended promptly; an idle link asleep on its
// connection, woken by a command and by the tick of its timers; a device's
// endless burst giving way to what the step machine must do.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <QCoreApplication>

#include "core/Code_tables.h"
#include "core/Command_hand_over.h"
#include "core/Gen_interrogation.h"
#include "core/Logs.h"
#include "core/Ticks.h"
#include "core/Object_table.h"
#include "platform/Clock.h"
#include "program/Shared_state.h"
#include "tests/IEC_master_fixture.h"
#include "tests/Device_104.h"
#include "tests/Restoration_waits.h"
#include "tests/Test_folder.h"

namespace {

// The byte trace of the controllers marked "LLL", in a folder of the test's
// own, on for the test's length.
struct Comm_trace {
  Test_folder logs;
  Comm_trace() {
    Conf.data_path = logs.Path();
    Working_folder = logs.Path();
    GPRS_log_started = 1;
    Open_comm_log();
  }
  ~Comm_trace() {
    GPRS_log_started = 0;
    Close_comm_log();
  }
};

class IEC104_client_thread : public IEC_master_line {
 protected:
  void SetUp() override {
    Reset_shared_state();
    IEC_master_line::SetUp();
    // The thread's own pauses, shortened; socket waits stay as they are.
    comm_IEC_acq::Set_wait_hook([](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 2))); });
    Allocate_object_table(2);
    Object_count = 1;
    Master_single_point(1, 10);
  }
  void TearDown() override {
    comm_IEC_acq::Set_idle_wait_bound_ms(0);
    Stop_line();
    Allocate_object_table(1);
    IEC_master_line::TearDown();
  }
  bool Pump(const std::function<bool()>& cond, int ms = 20000) { return Pump_main_loop(cond, ms); }
  // The line started toward device with a switch at address 17 (object 2),
  // interrogated and idle. Called under ASSERT_NO_FATAL_FAILURE.
  void Start_with_switch(Device_104& device) {
    Object_count = 2;
    Master_single_point(2, 17).TUUP = Type_BO_S_E;
    ASSERT_TRUE(Pump([&] { return device.Ready(); }));
    Start_line(device);
    ASSERT_TRUE(Pump([&] { return device.Received(100) == 1 && Waiting_for_tick(Ch); }));
  }
  // The line started toward device with its controller marked "LLL", its
  // frames in the byte trace of a folder of the test's own (Trace_folder),
  // interrogated and idle; the trace outlives the line, which the fixture
  // stops first. Called under ASSERT_NO_FATAL_FAILURE.
  void Start_traced(Device_104& device) {
    trace_.emplace();
    ASSERT_TRUE(Pump([&] { return device.Ready(); }));
    Start_line(device, true);
    ASSERT_TRUE(Pump([&] { return device.Received(100) == 1 && Waiting_for_tick(Ch); }));
  }
  Test_folder& Trace_folder() { return trace_->logs; }
  // A single command on the object at address 17 (object 2), through the
  // command hand-over.
  bool Place_switch_command() {
    Command_order order;
    order.kind = Type_BO_S_E;
    order.object = 17;
    order.position = 1;
    return Place_command(Channel_table[Ch], 1, order);
  }
  void Stop_line() {
    if (!IEC_acq_threads[Ch].Is_running()) return;
    IEC_acq_threads[Ch].Terminate();
    EXPECT_TRUE(Pump([] { return !IEC_acq_threads[Ch].Is_running(); }));
    EXPECT_TRUE(Worker_thread::Wait_all_ended(5000));
  }
  // traced: the controller marked "LLL", its frames in the byte trace.
  void Start_line(const Device_104& device, bool traced = false) {
    Channel_record& ch = Line(Protocol_iec_tcp_ip, 1, 1, Prot_ver_IEC_104);
    if (traced) ch.Slot[1].KOMMENTAAR = "LLL";
    ch.TELEFONI_NR = "127.0.0.1";
    ch.Port = static_cast<int16_t>(device.Port());
    ch.Slot[1].ASDU_aadr_pikkus = 2;
    ch.Slot[1].Inf_Obj_aadr_pikkus = 3;
    Conf.delay_before_restoration_104[0] = 1;
    Thread_mark mark = IEC_acq_threads[Ch].Begin();
    const uint32_t generation = mark.Generation();
    comm_IEC_acq* t = Start_thread<comm_IEC_acq>(static_cast<uint8_t>(Ch), uint8_t{0}, std::move(mark));
    IEC_acq_threads[Ch].Attach(generation, t);
  }

 private:
  std::optional<Comm_trace> trace_;
};

TEST_F(IEC104_client_thread, StartsStoresReconnectsAndEnds) {
  Device_104 device;
  ASSERT_TRUE(Pump([&] { return device.Ready(); }));
  Start_line(device);
  const Object_record& o = Object_table[1];
  ASSERT_TRUE(Pump([&] { return o.Object_value_ring.Get(o.Newest_slot).type_id == 30; }));
  EXPECT_EQ(device.Startdts(), 1);
  // The device goes away: the thread connects again and starts the link
  // anew.
  device.Drop();
  ASSERT_TRUE(Pump([&] { return device.Startdts() == 2; }));
  EXPECT_EQ(device.Connections(), 2u);
  // Told to end, the thread ends within a step.
  const auto asked = std::chrono::steady_clock::now();
  IEC_acq_threads[Ch].Terminate();
  ASSERT_TRUE(Pump([] { return !IEC_acq_threads[Ch].Is_running(); }, 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
}

// An idle link sleeps on its connection far longer than the test waits:
// what reaches the device meanwhile was woken by the command's hand-over or
// by the one-second tick, not by a pass that came round.
TEST_F(IEC104_client_thread, AnIdleLinkIsWokenByACommandAndByTheTickOfItsTimers) {
  comm_IEC_acq::Set_idle_wait_bound_ms(600000);
  Conf.test_message_period_104[0] = 30;
  Device_104 device;
  // Started, interrogated (the device confirms and terminates), then idle.
  ASSERT_NO_FATAL_FAILURE(Start_with_switch(device));

  ASSERT_TRUE(Place_switch_command());
  ASSERT_TRUE(Pump([&] { return device.Received(45) == 1; }, 10000));
  ASSERT_TRUE(Pump([&] { return Channel_table[Ch].Slot[1].TC_operation_type == TC_executed; }, 10000));

  // t3 runs out on the next tick: the test frame goes out at once.
  ASSERT_TRUE(Pump([&] { return Waiting_for_tick(Ch); }, 10000));
  EXPECT_EQ(device.Testfr_acts(), 0);
  Timer_104_idle[Ch] = 30;
  Count_tick_timers();
  ASSERT_TRUE(Pump([&] { return device.Testfr_acts() == 1; }, 10000));
}

// A device's burst is taken in one receive call for as long as it lasts,
// up to the call's second, and past the 32768 numbers of the sequence: a
// command placed in the middle of it still goes out at once (the device,
// left unacknowledged meanwhile, cannot end its burst before), the burst
// then goes on, and every point of it is stored and acknowledged.
TEST_F(IEC104_client_thread, ACommandInALongBurstGoesOutAtOnceAndTheBurstGoesOn) {
  constexpr int64_t Points = 40000;
  const Object_record& o = Master_single_point(1, 1001);
  Device_104 device;
  ASSERT_NO_FATAL_FAILURE(Start_with_switch(device));
  device.Burst(Points, 1);
  ASSERT_TRUE(Pump([&] { return device.Burst_sent() >= 2000; }));
  ASSERT_TRUE(Place_switch_command());
  int64_t sent_at_command = 0;
  ASSERT_TRUE(Pump([&] {
    sent_at_command = device.Burst_sent();
    return device.Received(45) == 1;
  }, 10000));
  EXPECT_LT(sent_at_command, Points) << "the command waited for the burst's end";
  ASSERT_TRUE(Pump([&] { return Channel_table[Ch].Slot[1].TC_operation_type == TC_executed; }, 10000));
  // The time tag's milliseconds and minute carry the point's number.
  auto newest_is = [&](int64_t n) {
    const Ring_slot s = o.Object_value_ring.Get(o.Newest_slot);
    return s.type_id == 30 && s.time.Milliseconds + 60000 * static_cast<int64_t>(s.time.Minute & 0x3F) == n % 3600000;
  };
  EXPECT_TRUE(Pump([&] { return device.Burst_sent() == Points && newest_is(Points - 1); }, 60000));
  EXPECT_TRUE(Pump([&] { return device.Acknowledged() == device.Sent_frames(); }, 10000))
      << "acknowledged up to " << device.Acknowledged() << " of " << device.Sent_frames();
}

// A device that never ends its burst, with the steady clock standing still
// so that the receive call's second never runs out: what the step machine
// must do still ends the call read by read. A centre's command and a
// station interrogation go out while the burst goes on, a station turned
// standby closes the link, and a thread told to end ends within its usual
// bound.
TEST_F(IEC104_client_thread, AnEndlessBurstGivesWayToACommandAnInterrogationAStandbyTurnAndTheEnd) {
  Master_single_point(1, 1001);
  Device_104 device;
  ASSERT_NO_FATAL_FAILURE(Start_with_switch(device));
  Fake_clock still(Time_record{2024, 5, 3, 1, 10, 20, 30, 0});
  // The thread ends before the clock it reads goes.
  struct Clock_back {
    std::function<void()> stop_line;
    ~Clock_back() {
      stop_line();
      Set_sys_clock(nullptr);
    }
  } clock_back{[this] { Stop_line(); }};
  Set_sys_clock(&still);
  device.Burst(int64_t{1} << 40, 1);
  ASSERT_TRUE(Pump([&] { return device.Burst_sent() >= 2000; }));
  // Asked for, a frame of the type reaches the device within a few of its
  // windows, not after the call has taken thousands of frames more (or a
  // pause of the device's own has ended it); the burst then goes on, the
  // call come back to it.
  constexpr int64_t Far_in_the_burst = 2000;
  auto goes_out_in_the_burst = [&](uint8_t type, const std::function<void()>& ask) {
    const int before = device.Received(type);
    const int64_t asked_at = device.Burst_sent();
    ask();
    int64_t sent_at = 0;
    if (!Pump([&] {
          sent_at = device.Burst_sent();
          return device.Received(type) == before + 1;
        }, 10000))
      return ::testing::AssertionFailure() << "type " << int{type} << " never went out";
    if (sent_at - asked_at >= Far_in_the_burst)
      return ::testing::AssertionFailure()
             << "type " << int{type} << " waited for " << sent_at - asked_at << " frames of the burst";
    if (!Pump([&] { return device.Burst_sent() >= sent_at + Far_in_the_burst; }, 10000))
      return ::testing::AssertionFailure() << "the burst did not go on after type " << int{type};
    return ::testing::AssertionSuccess();
  };
  EXPECT_TRUE(goes_out_in_the_burst(45, [&] { ASSERT_TRUE(Place_switch_command()); }));
  EXPECT_TRUE(goes_out_in_the_burst(100, [] { Gen_Interrogation(false); }));

  // The station turns standby: the link closes in the burst; active again,
  // it starts anew and the burst goes on over it.
  Station_active = 0;
  const bool closed = Pump([] { return Channel_table[Ch].Data_transfer_on == 0; }, 10000);
  Station_active = 1;
  ASSERT_TRUE(closed) << "the standby station kept the link of the burst";
  ASSERT_TRUE(Pump([&] { return device.Startdts() == 2; }));
  const int64_t restarted_at = device.Burst_sent();
  ASSERT_TRUE(Pump([&] { return device.Burst_sent() >= restarted_at + Far_in_the_burst; }, 10000));

  const auto asked = std::chrono::steady_clock::now();
  IEC_acq_threads[Ch].Terminate();
  ASSERT_TRUE(Pump([] { return !IEC_acq_threads[Ch].Is_running(); }, 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
}

// A device that keeps sending, a frame about every millisecond, is read w
// frames or so at a time, not a frame a wake-up: the byte trace of a
// controller marked "LLL" has a line for each read. A lone change after the
// stream is read at once: the idle wait is set far beyond the test's bound
// and no tick runs, so an idle wait still gathering would leave it lying
// there.
TEST_F(IEC104_client_thread, AStreamIsReadInBatchesAndALoneChangeAfterItAtOnce) {
  constexpr int Frames = 120;
  comm_IEC_acq::Set_idle_wait_bound_ms(600000);
  Object_count = 2;
  const Object_record& o = Master_single_point(2, 1001);
  Device_104 device;
  ASSERT_NO_FATAL_FAILURE(Start_traced(device));
  Test_folder& logs = Trace_folder();
  // The time tag's milliseconds carry the point's number.
  auto newest_is = [&](int n) {
    const Ring_slot s = o.Object_value_ring.Get(o.Newest_slot);
    return s.type_id == 30 && s.time.Milliseconds == n;
  };
  auto reads = [&] {
    const std::string trace = logs.Read("Comm_log.txt");
    int n = 0;
    for (size_t at = trace.find(" <- 68 15 "); at != std::string::npos; at = trace.find(" <- 68 15 ", at + 1)) ++n;
    return n;
  };

  const int before = reads();
  device.Stream(Frames, 1);
  ASSERT_TRUE(Pump([&] { return newest_is(Frames - 1); }));
  const int stream_reads = reads() - before;
  EXPECT_GT(stream_reads, 0);
  EXPECT_LE(stream_reads, Frames / 2) << "a read for every frame or two";

  ASSERT_TRUE(Pump([&] { return Waiting_for_tick(Ch); }));
  device.Stream(1, 1);
  EXPECT_TRUE(Pump([&] { return newest_is(Frames); }, 10000));
}

// A frame cut in the middle by a slow link is waited for up to the socket's
// time-out (here half a minute) for its rest; meanwhile the thread still
// answers a command and its end at once, and the frame, once whole, is
// stored as if it had come in one piece.
TEST_F(IEC104_client_thread, AFrameHalfReceivedHoldsBackNeitherACommandNorTheEnd) {
  Conf.ip_timeout_104[0] = 30000;
  Allocate_object_table(4);
  Object_count = 3;
  Master_single_point(2, 17).TUUP = Type_BO_S_E;
  const Object_record& o = Master_single_point(3, 1001);
  Device_104 device;
  ASSERT_NO_FATAL_FAILURE(Start_traced(device));
  Test_folder& logs = Trace_folder();
  // Each read of the controller marked "LLL" is a line of the trace: the
  // reads of ten octets of a point's frame.
  auto part_reads = [&] {
    std::istringstream trace(logs.Read("Comm_log.txt"));
    int n = 0;
    for (std::string line; std::getline(trace, line);) {
      const size_t at = line.find(" <- 68 15 ");
      if (at == std::string::npos) continue;
      std::istringstream octets(line.substr(at + 4));
      int count = 0;
      for (std::string o; octets >> o;) ++count;
      n += count == 10;
    }
    return n;
  };
  ASSERT_EQ(part_reads(), 0);

  device.Send_part_of_a_point(10);
  ASSERT_TRUE(Pump([&] { return part_reads() == 1; }, 10000));
  const auto placed = std::chrono::steady_clock::now();
  ASSERT_TRUE(Place_switch_command());
  ASSERT_TRUE(Pump([&] { return device.Received(45) == 1; }, 10000)) << "the command waited for the frame's rest";
  EXPECT_LT(std::chrono::steady_clock::now() - placed, std::chrono::seconds(5));
  // The device finished its frame before it answered the command.
  EXPECT_TRUE(Pump([&] {
    const Ring_slot s = o.Object_value_ring.Get(o.Newest_slot);
    return s.type_id == 30 && Channel_table[Ch].Slot[1].TC_operation_type == TC_executed;
  }, 10000));

  // Told to end while the next frame's rest is awaited.
  device.Send_part_of_a_point(10);
  ASSERT_TRUE(Pump([&] { return part_reads() == 2; }, 10000));
  const auto asked = std::chrono::steady_clock::now();
  IEC_acq_threads[Ch].Terminate();
  ASSERT_TRUE(Pump([] { return !IEC_acq_threads[Ch].Is_running(); }, 10000));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
}

}  // namespace


// The restoration pause (here 30: 60 waits of 500 ms and more) is for a
// link that failed. A master started on a Standby station connects at once
// when it turns Active, and again at once after a takeover back; a link the
// device drops is opened again only after the pause.
TEST_F(IEC104_client_thread, TheFirstOpenWhenTurningActiveGoesAtOnceAndALostLinkWaitsItsPause) {
  Restoration_waits waits;
  Device_104 device;
  ASSERT_TRUE(Pump([&] { return device.Ready(); }));
  Station_active = 0;
  Start_line(device);
  Conf.delay_before_restoration_104[0] = 30;
  ASSERT_TRUE(Pump([] { return Channel_table[Ch].Slot[1].Contr_state == State_not_yet_known; }));
  EXPECT_EQ(device.Connections(), 0u) << "no connection while Standby";
  waits.Longest();
  Station_active = 1;
  ASSERT_TRUE(Pump([&] { return device.Startdts() == 1; }));
  EXPECT_LT(waits.Longest(), 10) << "the first open on turning Active waits no restoration pause";

  device.Drop();
  ASSERT_TRUE(Pump([&] { return device.Startdts() == 2; }));
  EXPECT_GE(waits.Longest(), 60) << "a lost link waits its pause";

  // Standby, then Active again, as a takeover back does.
  ASSERT_TRUE(Pump([] { return Channel_table[Ch].Slot[1].Contr_state == State_working; }));
  Station_active = 0;
  ASSERT_TRUE(Pump([] {
    return Channel_table[Ch].Slot[1].Contr_state != State_working && !Channel_table[Ch].Data_transfer_on;
  }));
  waits.Longest();
  Station_active = 1;
  ASSERT_TRUE(Pump([&] { return device.Startdts() == 3; }));
  EXPECT_LT(waits.Longest(), 10) << "the first open after turning Active again";
}

// A centre's command placed while the link is being opened (the device
// holds its STARTDT confirmation) cannot go. It is over within its own
// time: taken by the master, it fails or its time-out frees it; still
// untaken, its source withdraws it, as a centre's link does. Once the link works, a
// command placed then reaches the device and the first one never does.
TEST_F(IEC104_client_thread, ACommandPlacedWhileTheLinkOpensEndsInItsTimeAndIsNeverSentLater) {
  Allocate_object_table(4);
  Object_count = 3;
  Master_single_point(1, 10);
  Master_single_point(2, 17).TUUP = Type_BO_S_E;
  Master_single_point(3, 18).TUUP = Type_BO_S_E;
  Device_104 device;
  ASSERT_TRUE(Pump([&] { return device.Ready(); }));
  device.Hold_startdt(true);
  Start_line(device);
  Channel_record& ch = Channel_table[Ch];
  ASSERT_TRUE(Pump([&] { return device.Connections() == 1u && !ch.Data_transfer_on; }));
  auto order = [](int32_t object) {
    Command_order o;
    o.kind = Type_BO_S_E;
    o.object = object;
    o.position = 1;
    return o;
  };
  ASSERT_TRUE(Place_command(ch, 1, order(17)));
  // The command's own time, a second a tick; the master may take it
  // meanwhile.
  for (int s = 0; s <= 16; ++s) {
    Pump([] { return false; }, 20);
    Count_tick_timers();
  }
  const uint16_t result = ch.Slot[1].TC_operation_type;
  EXPECT_NE(Stage_of(result), Command_stage::running) << "a command taken is over within its time";
  EXPECT_NE(result, TC_executed);
  EXPECT_EQ(ch.TC_time_count, 0);
  // The source reads its negative result, or withdraws the command nobody
  // took.
  Withdraw_command(ch, 1);
  EXPECT_EQ(Stage_of(ch.Slot[1].TC_operation_type), Command_stage::free);

  device.Hold_startdt(false);
  ASSERT_TRUE(Pump([&] { return device.Received(100) >= 1 && ch.Slot[1].Contr_state == State_working; }));
  ASSERT_TRUE(Place_command(ch, 1, order(18)));
  ASSERT_TRUE(Pump([&] { return ch.Slot[1].TC_operation_type == TC_executed; }));
  EXPECT_EQ(device.Received(45), 1) << "only the command placed on the working link reached the device";
}
