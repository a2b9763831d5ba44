// The controlled station on a serial upper channel: an IEC 60870-5-101
// unbalanced master written here from the standard polls it over a
// pseudo-terminal pair, frame by frame and byte for byte (one link octet,
// a one-octet cause, a one-octet common address, two-octet object
// addresses). The station's passes run on the test's thread.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Command_codes.h"
#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Hand_over.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "core/Protocol_codes.h"
#include "core/Ralvo_images.h"
#include "core/Serial_tables.h"
#include "core/Settings_file.h"
#include "core/State_codes.h"
#include "core/Threads.h"
#include "core/Ticks.h"
#include "core/Upper_channel_table.h"
#include "platform/Clock.h"
#include "platform/Serial_names.h"
#include "program/Shared_state.h"
#include "tests/IEC101_master.h"
#include "tests/IEC_station_tables.h"
#include "tests/Status_objects.h"
#include "tests/Test_folder.h"
#include "upper/IEC_com.h"
#include "upper/IEC_data.h"

namespace {

constexpr uint8_t Kanal = 7;
constexpr uint8_t Station = 3;   // Ralvo station of the status bit
constexpr uint8_t Link_bit = 4;  // its bit: the upper channel failed
constexpr int32_t Link_object = 9001;
constexpr int Objects = 4;

Bytes With_cot(Bytes a, uint8_t cot) {
  a[2] = cot;
  return a;
}

class IEC101_station : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Set_default_settings();
    Conf.data_path = dir.Path();
    Working_folder = dir.Path();
    Conf.log_level = 3;
    Conf.delay_before_reinit = 0;
    Station_active = 1;
    Reset_event_ring();
    Clear_last_event_time();
    Clear_status_object_requests();
    saved_clock_ = Current_time_record.Get();
    Current_time_record.Set(Time_record{2026, 10, 5, 9, 8, 7, 12, 345});
    Parse_ASDU_calls = 0;
    for (auto& c : Channel_table) c.In_use = 0;
    Clear_command_slots();
    for (auto& u : Upper_channel_table) u = Upper_channel_record{};
    // Short reads: a silent line costs a few milliseconds a frame.
    Comm_timeouts_table[Read_interval_timeout][12] = 20;
    Comm_timeouts_table[Read_total_timeout_multiplier][12] = 1;
    Comm_timeouts_table[Read_total_timeout_constant][12] = 50;
    Set_up_objects(Objects, Kanal);
    Upper_channel_record& up = Set_up_IEC101_upper(1, Kanal, Link, 1, 1, 2);
    up.Ralvo_aadr = Station;
    up.Oleku_TS = Link_bit;
    up.Oleku_BI_IEC_S = Link_object;
    char name[128] = {};
    ASSERT_EQ(openpty(&master_fd, &slave_fd, name, nullptr, nullptr), 0);
    fcntl(master_fd, F_SETFL, fcntl(master_fd, F_GETFL) | O_NONBLOCK);
    Set_serial_port_map({{1, name}});
    master = std::make_unique<Master>(master_fd);
    comm_IEC_retr::Set_no_waits(true);
  }
  void TearDown() override {
    t.reset();
    comm_IEC_retr::Set_no_waits(false);
    Set_serial_port_map({});
    Set_default_timeouts_tables();
    if (master_fd >= 0) close(master_fd);
    if (slave_fd >= 0) close(slave_fd);
    Allocate_object_table(0);
    Reset_event_ring();
    Clear_last_event_time();
    for (auto& u : Upper_channel_table) u = Upper_channel_record{};
    Current_time_record.Set(saved_clock_);
  }

  void Start() {
    t = std::make_unique<comm_IEC_retr>(1, Thread_mark{});
    t->Open_IEC_uplink();
    ASSERT_TRUE(t->Serial_mode());
    EXPECT_EQ(master->Other(18), "Start Start Start ");
    // From its initial state to receiving.
    t->IEC_retr_pass();
    ASSERT_EQ(t->Retr_state, 3);
  }
  // Writes the request and runs the station until its answer has come (or
  // a bounded number of passes); empty when none came.
  Bytes Ask(const Bytes& request, int passes = 6) {
    master->Write(request);
    for (int i = 0; i < passes; ++i) {
      t->IEC_retr_pass();
      Bytes f = master->Frame(t->Retr_state == 3 ? 200 : 0);
      if (!f.empty()) return f;
    }
    return {};
  }
  Bytes Poll(uint8_t function) { return Ask(Fixed(master->Next_c(function))); }
  // The ASDU of a variable answer, its frame checked on the way; acd tells
  // the ACD bit found.
  Bytes Asdu_of(const Bytes& f, bool* acd = nullptr) {
    if (f.size() < 9 || f[0] != 0x68) {
      ADD_FAILURE() << "not a variable frame, " << f.size() << " octets";
      return {};
    }
    EXPECT_EQ(f[1], f.size() - 6);
    EXPECT_EQ(f[1], f[2]);
    EXPECT_EQ(f[3], 0x68);
    EXPECT_EQ(f[4] & 0xDF, 0x08);  // user data, PRM and DFC clear
    EXPECT_EQ(f[5], Link);
    EXPECT_EQ(f[f.size() - 2], Sum(f, 4, f.size() - 2));
    EXPECT_EQ(f.back(), 0x16);
    if (acd) *acd = (f[4] & 0x20) != 0;
    return Bytes(f.begin() + 6, f.end() - 2);
  }
  // A change of object p as an acquisition thread stores it.
  static void Store(int p, double value, uint8_t type) {
    Object_table[p].Running = 1;
    Store_change(p, value, type);
  }
  static bool Link_bit_set() { return (RLV_status_bytes[Station][0] >> (Link_bit - 1)) & 1; }
  static int Link_object_state() {
    const auto s = Status_objects_set();
    const auto it = s.find(Link_object);
    return it == s.end() ? -1 : it->second;
  }
  // Object 1 a select-and-execute command object executed by the controller
  // in slot 2 of channel 4, whose thread takes commands.
  static Controller_record& Command_object() {
    Object_record& o = Object_table[1];
    o.TUUP = Type_BO_S_SE;
    o.KONV_TUUP = Mode_IEC_IEC;
    o.AT_KONTR = 5;
    o.AT_OBJ = 17;
    o.MOOTMISE_ID = 4711;
    Channel_table[4].Protocol_code = Protocol_iec;
    Channel_thread_slot(4)->Running = 1;
    Controller_record& c = Channel_table[4].Slot[2];
    c.Kontr = 5;
    c.Contr_state = State_working;
    return c;
  }

  Test_folder dir;
  Time_record saved_clock_{};
  int master_fd = -1;
  int slave_fd = -1;
  std::unique_ptr<Master> master;
  std::unique_ptr<comm_IEC_retr> t;
};

TEST_F(IEC101_station, LinkFunctionsAreAnsweredFromTheStandardsTable) {
  Start();
  struct Case {
    Bytes request;
    Bytes answer;
  };
  const Case cases[] = {
      {Fixed(0x40 | Status_request), Answer(11, false)},  // status of link
      {Fixed(0x40 | Reset_link), Answer(0, false)},       // ACK
      {Fixed(0x40 | 0x0E), Answer(1, false)},             // a function not served: NACK
      {Fixed(0x50 | Class2), Answer(9, false)},           // no data
      {Fixed(0x70 | Class1), Answer(9, false)},
  };
  for (const Case& k : cases) EXPECT_EQ(Ask(k.request), k.answer) << int(k.request[1]);
  EXPECT_EQ(Upper_channel_table[1].Link_state, State_working);
  EXPECT_EQ(t->Bad_frame_count, 0u);
}

// What the station drops: a frame for another station or with a corrupt
// check is not answered and does not count; a malformed one counts.
TEST_F(IEC101_station, FramesNotOursOrCorruptAreDroppedOnlyMalformedOnesCount) {
  Start();
  Bytes wrong_sum = Fixed(0x40 | Status_request);
  wrong_sum[3] ^= 0x01;
  Bytes var_wrong_sum = Variable(0x73, {0x64, 0x01, 0x06, 0x01, 0x00, 0x00, 0x14});
  var_wrong_sum[var_wrong_sum.size() - 2] ^= 0x80;
  Bytes var_wrong_end = Variable(0x73, {0x64, 0x01, 0x06, 0x01, 0x00, 0x00, 0x14});
  var_wrong_end.back() = 0x17;
  Bytes fixed_wrong_end = Fixed(0x40 | Status_request);
  fixed_wrong_end.back() = 0x17;
  struct Case {
    const char* what;
    Bytes request;
    uint32_t counted;
  };
  const Case cases[] = {
      {"another link address", Fixed(0x40 | Status_request, Link + 1), 0},
      {"PRM clear", Fixed(Status_request), 0},
      {"wrong checksum", wrong_sum, 0},
      {"variable frame, wrong checksum", var_wrong_sum, 0},
      {"variable frame, wrong end octet", var_wrong_end, 0},
      {"fixed frame, wrong end octet", fixed_wrong_end, 1},
      {"L shorter than C and the address", {0x68, 0x01, 0x01, 0x68, 0x73, 0x73, 0x16}, 1},
      {"L octets that differ", {0x68, 0x09, 0x08, 0x68, 0x73}, 1},
      {"no start octet", {0x55, 0x40, Link, 0x45, 0x16}, 1},
  };
  for (const Case& k : cases) {
    t->Bad_frame_count = 0;
    EXPECT_EQ(Ask(k.request, 1), Bytes{}) << k.what;
    EXPECT_EQ(t->Bad_frame_count, k.counted) << k.what;
    EXPECT_EQ(Parse_ASDU_calls, 0) << k.what;
    // The line is usable again at once.
    t->Bad_frame_count = 0;
    EXPECT_EQ(Ask(Fixed(0x40 | Status_request)), Answer(11, false)) << k.what;
  }
}

TEST_F(IEC101_station, EndOfInitialisationComesOnceOnTheFirstPollAfterTheInterrogations) {
  Upper_channel_table[1].End_of_init_sent = 0;
  Channel_table[2].In_use = 1;
  Channel_table[2].Controller_count = 1;
  Channel_table[2].Slot[1].In_use = 1;
  Channel_table[2].Slot[1].Contr_state = State_working;
  Start();
  // A working controller still without its interrogation holds it back.
  EXPECT_EQ(Poll(Class2), Answer(9, false));
  Channel_table[2].Slot[1].GI_done = 1;
  EXPECT_EQ(Asdu_of(Poll(Class2)), (Bytes{0x46, 0x01, 0x04, 0x01, 0x00, 0x00, 0x01}));
  EXPECT_EQ(Upper_channel_table[1].End_of_init_sent, 1);
  EXPECT_EQ(Poll(Class2), Answer(9, false));
  EXPECT_EQ(Poll(Class1), Answer(9, false));
}

TEST_F(IEC101_station, InterrogationAnswersComeAsClassOneDataWithAcd) {
  Object_table[1].Object_value_ring.Set(1, Ring_slot{2, {}, 0, 1, 3});
  Object_table[1].Running = 1;
  Object_table[1].Cur_type_id = 1;
  for (int p = 2; p <= Objects; ++p) Object_table[p].TUUP = Type_unknown;
  Start();
  const Bytes gi{0x64, 0x01, 0x06, 0x01, 0x00, 0x00, 0x14};
  EXPECT_EQ(Ask(Variable(master->Next_c(User_data), gi)), Answer(0, true));
  bool acd = false;
  EXPECT_EQ(Asdu_of(Poll(Class1), &acd), With_cot(gi, 0x07));
  EXPECT_TRUE(acd);
  EXPECT_EQ(Asdu_of(Poll(Class1), &acd), (Bytes{0x01, 0x01, 0x14, 0x01, 0x65, 0x00, 0x01}));
  EXPECT_TRUE(acd);
  EXPECT_EQ(Asdu_of(Poll(Class1), &acd), With_cot(gi, 0x0A));
  EXPECT_FALSE(acd);
  EXPECT_EQ(Poll(Class1), Answer(9, false));
}

// A change stored by an acquisition thread raises ACD on the class 2
// answer; the class 1 poll brings it, once.
TEST_F(IEC101_station, ASpontaneousChangeRaisesAcdAndComesWithTheClassOnePoll) {
  Start();
  EXPECT_EQ(Poll(Class2), Answer(9, false));
  Store(2, 2, 1);
  EXPECT_EQ(Poll(Class2), Answer(9, true));
  EXPECT_EQ(Ask(Fixed(0x40 | Status_request)), Answer(11, true));
  bool acd = true;
  EXPECT_EQ(Asdu_of(Poll(Class1), &acd), (Bytes{0x01, 0x01, 0x03, 0x01, 0x66, 0x00, 0x01}));
  EXPECT_FALSE(acd);
  EXPECT_EQ(Poll(Class2), Answer(9, false));
  EXPECT_EQ(Poll(Class1), Answer(9, false));
}

// The centre lost the answer and repeats its request with the same FCB: the
// same answer goes again and nothing is taken twice. A reset of the link
// accepts the next FCB whatever it is.
TEST_F(IEC101_station, ARepeatedFcbGetsTheLastAnswerAgain) {
  Start();
  Store(2, 2, 1);
  Store(3, 1, 1);
  Object_table[3].TUUP = Type_BI;
  const Bytes first = Poll(Class1);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(Ask(Fixed(master->Same_c(Class1))), first);
  EXPECT_EQ(Ask(Fixed(master->Same_c(Class1))), first);
  EXPECT_EQ(Poll(Class1), Answer(9, false));
  // After the reset the same FCB as the last one is a new request.
  Store(4, 2, 1);
  EXPECT_EQ(Ask(Fixed(0x40 | Reset_link)), Answer(0, true));
  bool acd = true;
  EXPECT_EQ(Asdu_of(Ask(Fixed(master->Same_c(Class1))), &acd), (Bytes{0x01, 0x01, 0x03, 0x01, 0x68, 0x00, 0x01}));
  EXPECT_FALSE(acd);
}

// Select and execute travel into the controller's command slot; the link
// takes each frame with ACK, the confirmations come as class 1 data, a
// refusal too.
TEST_F(IEC101_station, ACommandWithSelectAndExecuteIsCarriedOutAndAnswered) {
  Controller_record& slot = Command_object();
  Start();
  const Bytes execute{0x2D, 0x01, 0x06, 0x01, 0x65, 0x00, 0x01};
  const Bytes select{0x2D, 0x01, 0x06, 0x01, 0x65, 0x00, 0x81};
  EXPECT_EQ(Ask(Variable(master->Next_c(User_data), execute)), Answer(0, true));
  EXPECT_EQ(Asdu_of(Poll(Class1)), With_cot(execute, 0x47));  // no select before it
  EXPECT_EQ(Ask(Variable(master->Next_c(User_data), select)), Answer(0, true));
  EXPECT_EQ(Asdu_of(Poll(Class1)), With_cot(select, 0x07));
  EXPECT_EQ(Channel_table[4].TC_request, 0);
  EXPECT_EQ(Ask(Variable(master->Next_c(User_data), execute)), Answer(0, true));
  ASSERT_NE(Channel_table[4].TC_request, 0);
  EXPECT_EQ(slot.TC_object, 17);
  EXPECT_EQ(slot.TC_position, 1);
  // Until the controller reports, a class 1 poll finds nothing to send.
  EXPECT_EQ(Poll(Class1), Answer(9, false));
  ASSERT_TRUE(Claim_command_request(Channel_table[4]));
  slot.TC_operation_type = TC_executed;
  EXPECT_EQ(Poll(Class2), Answer(9, true));
  EXPECT_EQ(Asdu_of(Poll(Class1)), With_cot(execute, 0x07));
  EXPECT_EQ(Asdu_of(Poll(Class1)), With_cot(execute, 0x0A));
  EXPECT_EQ(slot.TC_operation_type, TC_none);
  EXPECT_EQ(Poll(Class1), Answer(9, false));
}

// The command-answer bound runs on the serial link too: a command that no
// channel thread takes is withdrawn and refused once its time is up.
struct Leftover_case {
  const char* what;
  uint16_t left;
  uint8_t request;
  bool placed;
};

// What an earlier command left in the slot never holds the link: the
// command frame is acknowledged at once, nothing is waited inside the
// exchange, and the command goes into the slot unless one still waits there
// for its taker.
TEST_F(IEC101_station, ALeftoverInTheSlotNeverDelaysTheLinkAcknowledgementOfACommand) {
  const Leftover_case cases[] = {
      {"a failure nobody collected", TC_failed, 0, true},
      {"a refusal nobody collected", TC_refused, 0, true},
      {"a kind its taker left", 1, 0, true},
      {"a command still waiting for its taker", 1, 1, false},
  };
  std::vector<int> pauses;
  comm_IEC_retr::Set_pause_hook([&](int ms) { pauses.push_back(ms); });
  Controller_record& slot = Command_object();
  Object_table[1].TUUP = Type_BO_S_E;
  Start();
  const Bytes execute{0x2D, 0x01, 0x06, 0x01, 0x65, 0x00, 0x01};
  for (const Leftover_case& c : cases) {
    SCOPED_TRACE(c.what);
    pauses.clear();
    slot.TC_operation_type = c.left;
    Channel_table[4].TC_request = c.request;
    EXPECT_EQ(Ask(Variable(master->Next_c(User_data), execute)), Answer(0, true));
    // The line's own turn-around pauses only.
    for (int ms : pauses) EXPECT_LT(ms, 50);
    EXPECT_EQ(slot.TC_operation_type, c.placed ? uint16_t{Type_BO_S_E} : c.left);
    if (c.placed) {
      // The command is answered before the next case.
      slot.TC_operation_type = TC_executed;
      EXPECT_EQ(Asdu_of(Poll(Class1)), With_cot(execute, 0x07));
      EXPECT_EQ(Asdu_of(Poll(Class1)), With_cot(execute, 0x0A));
    } else {
      EXPECT_EQ(Asdu_of(Poll(Class1)), With_cot(execute, 0x47));
    }
  }
  comm_IEC_retr::Set_pause_hook(nullptr);
}

TEST_F(IEC101_station, ACommandNothingTakesIsRefusedWithinItsBound) {
  Conf.k104_command_take_timeout = 5;
  Command_object();
  Object_table[1].TUUP = Type_BO_S_E;
  Start();
  const Bytes execute{0x2D, 0x01, 0x06, 0x01, 0x65, 0x00, 0x01};
  EXPECT_EQ(Ask(Variable(master->Next_c(User_data), execute)), Answer(0, true));
  ASSERT_NE(Channel_table[4].TC_request, 0);
  for (int s = 1; s < 5; ++s) {
    Count_tick_timers();
    EXPECT_EQ(Poll(Class1), Answer(9, false)) << s;
  }
  Count_tick_timers();
  EXPECT_EQ(Asdu_of(Poll(Class1)), With_cot(execute, 0x47));
  EXPECT_EQ(Channel_table[4].TC_request, 0);
}

TEST_F(IEC101_station, ClockSynchronisationSetsTheClockAndIsConfirmed) {
  Fake_clock clock(Time_record{2026, 10, 5, 9, 8, 7, 12, 345});
  Set_sys_clock(&clock);
  Start();
  // 2026-11-03 14:25:30.500
  const Bytes cs{0x67, 0x01, 0x06, 0x01, 0x00, 0x00, 0x24, 0x77, 0x19, 0x0E, 0x03, 0x0B, 0x1A};
  EXPECT_EQ(Ask(Variable(master->Next_c(User_data), cs)), Answer(0, true));
  EXPECT_EQ(clock.Set_count(), 1);
  EXPECT_EQ(clock.Last_set(), (Time_record{2026, 11, 2, 3, 14, 25, 30, 500}));
  const Bytes con = Asdu_of(Poll(Class1));
  ASSERT_EQ(con.size(), cs.size());
  EXPECT_EQ(con[0], 0x67);
  EXPECT_EQ(con[2], 0x07);
  Set_sys_clock(nullptr);
}

// A silent centre: past Bad_frame_limit the link is failed (status bit and
// object), and past error_count_for_reinit the port is opened again; the
// next frame marks the link working.
TEST_F(IEC101_station, SilencePastTheLimitFailsTheLinkAndReopensThePort) {
  Comm_timeouts_table[Read_interval_timeout][12] = 600;
  Comm_timeouts_table[Read_total_timeout_multiplier][12] = 0;
  Conf.error_count_for_reinit = 1;
  Start();
  EXPECT_EQ(t->Bad_frame_limit, 2u);  // 8000 / (5 x 600 + 0)
  EXPECT_EQ(Ask(Fixed(0x40 | Status_request)), Answer(11, false));
  EXPECT_EQ(Link_object_state(), 0);
  EXPECT_FALSE(Link_bit_set());
  auto silent_frames = [&](int n) {
    for (int i = 0; i < n; ++i) {
      t->IEC_retr_pass();
      if (t->Retr_state != 3) t->IEC_retr_pass();
    }
  };
  silent_frames(2);
  EXPECT_EQ(Upper_channel_table[1].Link_state, State_working);
  silent_frames(1);
  EXPECT_EQ(Upper_channel_table[1].Link_state, State_failed);
  EXPECT_TRUE(Link_bit_set());
  EXPECT_EQ(Link_object_state(), 1);
  EXPECT_EQ(master->Other(), "");
  // One more failure than error_count_for_reinit re-opens the port.
  silent_frames(1);
  EXPECT_EQ(master->Other(18), "Start Start Start ");
  EXPECT_NE(dir.Read("cs_log.txt").find("Re-open IEC uplink, channel & port :"), std::string::npos);
  // The re-open leaves the failure shown until a frame comes.
  EXPECT_EQ(Upper_channel_table[1].Link_state, State_failed);
  EXPECT_EQ(Ask(Fixed(0x40 | Status_request)), Answer(11, false));
  EXPECT_EQ(Upper_channel_table[1].Link_state, State_working);
  EXPECT_FALSE(Link_bit_set());
  EXPECT_EQ(Link_object_state(), 0);
}

TEST_F(IEC101_station, ZeroTimeoutsGiveTheLargestLimitNotADivisionByZero) {
  Comm_timeouts_table[Read_interval_timeout][12] = 0;
  Comm_timeouts_table[Read_total_timeout_multiplier][12] = 0;
  Start();
  EXPECT_EQ(t->Bad_frame_limit, 8000u);
}

// Link addresses of other lengths: the fixed answer and the data frame carry
// the address in that many octets.
TEST_F(IEC101_station, TwoOctetLinkAddress) {
  Upper_channel_table[1].LINK_AADR_PIKKUS = 2;
  Upper_channel_table[1].LINK_AADR = 0x0105;
  Start();
  Bytes status{0x10, 0x49, 0x05, 0x01, 0x00, 0x16};
  status[4] = Sum(status, 1, 4);
  Bytes answer{0x10, 0x0B, 0x05, 0x01, 0x00, 0x16};
  answer[4] = Sum(answer, 1, 4);
  master->link_octets = 2;
  EXPECT_EQ(Ask(status), answer);
  // A variable answer carries both octets before its ASDU.
  Upper_channel_table[1].End_of_init_sent = 0;
  Bytes poll{0x10, 0x7B, 0x05, 0x01, 0x00, 0x16};
  poll[4] = Sum(poll, 1, 4);
  const Bytes eoi = Ask(poll);
  ASSERT_EQ(eoi.size(), 16u);
  EXPECT_EQ(Bytes(eoi.begin(), eoi.begin() + 7), (Bytes{0x68, 0x0A, 0x0A, 0x68, 0x08, 0x05, 0x01}));
  EXPECT_EQ(eoi[7], 0x46);
}

TEST_F(IEC101_station, LinkAddressLengthsOfZeroToThreeOctetsAreTakenOthersAsOne) {
  const uint8_t cases[][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 1}, {200, 1}};
  for (const auto& k : cases) {
    Upper_channel_table[1].LINK_AADR_PIKKUS = k[0];
    Start();
    EXPECT_EQ(t->Link_octets, k[1]) << int(k[0]);
  }
}

// On a keyed line the answer waits for CTS after RTS goes on, two octets
// more keep the transmitter keyed until the frame is out, and RTS goes off.
TEST_F(IEC101_station, WithRtsModeTheAnswerIsKeyedPaddedAndUnkeyed) {
  Fake_serial_ports ports;
  const auto line = ports.Add("fake_uplink");
  Set_serial_port_factory(&ports);
  Set_serial_port_map({{1, "fake_uplink"}});
  Upper_channel_table[1].RTS_mode = 1;
  Upper_channel_table[1].Parity = 2;
  t = std::make_unique<comm_IEC_retr>(1, Thread_mark{});
  t->Open_IEC_uplink();
  t->IEC_retr_pass();
  EXPECT_EQ(line->Records().front(), "open 115200 8E1");
  line->Take_written();
  line->Clear_records();
  line->Push(Fixed(0x40 | Status_request));
  t->IEC_retr_pass();
  t->IEC_retr_pass();
  Bytes padded = Answer(11, false);
  padded.insert(padded.end(), {0xFF, 0xFF});
  EXPECT_EQ(line->Take_written(), padded);
  const std::vector<std::string> keyed{"rts 1", "purge in out", "drain", "purge out", "rts 0"};
  EXPECT_EQ(line->Records(), keyed);
  t.reset();
  Set_serial_port_factory(nullptr);
}

TEST_F(IEC101_station, AStandbyStationNeitherReadsNorAnswers) {
  Start();
  EXPECT_EQ(Ask(Fixed(0x40 | Status_request)), Answer(11, false));
  Station_active = 0;
  EXPECT_EQ(Ask(Fixed(0x40 | Status_request)), Bytes{});
  EXPECT_EQ(Upper_channel_table[1].Link_state, State_not_yet_known);
  Station_active = 1;
  EXPECT_EQ(Ask(Fixed(0x40 | Status_request)), Answer(11, false));
}

TEST_F(IEC101_station, APortThatDoesNotOpenMarksTheChannelFailed) {
  Conf.port_failure_causes_restart = 0;
  Set_serial_port_map({{1, dir.Path() + "no_such_port"}});
  t = std::make_unique<comm_IEC_retr>(1, Thread_mark{});
  t->Open_IEC_uplink();
  EXPECT_EQ(Upper_channel_table[1].Link_state, State_channel_failed);
  EXPECT_TRUE(Link_bit_set());
  EXPECT_EQ(Link_object_state(), 1);
  EXPECT_TRUE(t->IEC_retr_pass());
}

}  // namespace
