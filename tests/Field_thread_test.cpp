// The field thread frame through a small protocol class built on it: the
// supervision and re-open, the serial line's keying and line errors, the
// command hand-over, the value store, and the thread's end on a
// pseudo-terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Code_tables.h"
#include "core/Command_codes.h"
#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Hand_over.h"
#include "core/Last_error_codes.h"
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
#include "field/Field_store.h"
#include "field/Field_thread.h"
#include "platform/Serial_names.h"
#include "platform/Serial_port.h"
#include "program/Shared_state.h"
#include "tests/Change_sink.h"
#include "tests/Test_folder.h"

namespace {

using Bytes = std::vector<uint8_t>;

Field_class_state Test_state;
const Field_class Test_class = [] {
  Field_class c;
  c.name = "TEST";
  c.class_name = "comm_TEST_acq";
  c.command_timeout_s = 6;
  c.state = &Test_state;
  return c;
}();

// A protocol of one request 01 03 with a sum behind it, answered by four
// octets 01 03 xx sum. Commands: the Modbus rule of kinds (a high octet not
// 0), 255 ends the search.
class Test_field : public Field_thread {
 public:
  Test_field(uint8_t channel, Thread_mark mark) : Field_thread(channel, std::move(mark), Test_class) {}
  void Step() override {
    if (Take_command()) {
      executed.push_back(Command_slot);
      Finish_command(TC_executed, Command_kind != TC_kind_tiqo_output);
      return;
    }
    const uint8_t request[] = {0x01, 0x03};
    Send(request, 2, Current_controller);
    uint8_t answer[4] = {};
    const int n = Read_answer(answer, 4, Current_controller);
    if (n == 4 && answer[3] == static_cast<uint8_t>(answer[0] + answer[1] + answer[2]))
      Device_OK();
    else
      Device_failed(false);
  }
  // The states survive a re-open; a start begins with "not yet known".
  void Channel_reset() override {
    for (int k = 1; k <= Slots; ++k) {
      Consecutive_failures[k] = 0;
      if (!Reinit_flag) Contr(k).Contr_state = State_not_yet_known;
    }
    ++resets;
  }
  void Append_check_sequence(std::vector<uint8_t>& frame) override {
    uint8_t sum = 0;
    for (uint8_t b : frame) sum = static_cast<uint8_t>(sum + b);
    frame.push_back(sum);
  }
  bool Executes_kind(uint16_t kind) const override { return kind > 1 && (kind >> 8) != 0; }
  bool Stops_search(uint16_t kind) const override { return kind == TC_kind_restart; }
  bool Can_execute_commands() const override { return can_execute; }

  std::vector<int> executed;
  bool can_execute = true;
  int resets = 0;
};

constexpr int Ch = 3;

class Field_frame : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Test_state.Reset();
    Working_folder = dir.Path();
    Station_active = 1;
    Field_thread::Set_wait_hook([this](int ms) { waits.push_back(ms); });
    ports = std::make_unique<Fake_serial_ports>();
    device = ports->Add("fake-com4");
    Set_serial_port_factory(ports.get());
    Set_serial_port_map({{4, "fake-com4"}});
  }
  void TearDown() override {
    thread.reset();
    Field_thread::Set_wait_hook(nullptr);
    Set_serial_port_factory(nullptr);
    Set_serial_port_map({});
    Reset_shared_state();
  }
  // PXR.conf read as at start-up.
  void Settings(const std::string& text) {
    dir.Write("PXR.conf", text);
    Read_conf_file();
    Set_serial_port_map({{4, "fake-com4"}});
  }
  Channel_record& Line(int controllers, int16_t prot_ver = 1) {
    Channel_record& ch = Channel_table[Ch];
    ch = Channel_record{};
    ch.Kanal = Ch;
    ch.Port = 4;
    ch.Baud_index = 8;
    ch.In_use = 1;
    ch.Controller_count = static_cast<uint8_t>(controllers);
    for (int k = 1; k <= controllers; ++k) {
      ch.Slot[k].In_use = 1;
      ch.Slot[k].Kontr = static_cast<int16_t>(10 + k);
      ch.Slot[k].Prot_ver = prot_ver;
      ch.Slot[k].Oleku_BI_IEC_S = 500 + k;
    }
    ch.Oleku_BI_IEC_S = 500;
    return ch;
  }
  Test_field& Started() {
    thread.reset();
    thread = std::make_unique<Test_field>(static_cast<uint8_t>(Ch), Thread_mark{});
    thread->Start();
    device->Clear_records();
    waits.clear();
    return *thread;
  }
  int Opens() const {
    int n = 0;
    for (const std::string& r : device->Records()) n += r.rfind("open", 0) == 0;
    return n;
  }

  Test_folder dir;
  std::vector<int> waits;
  std::unique_ptr<Fake_serial_ports> ports;
  std::shared_ptr<Fake_serial_device> device;
  std::unique_ptr<Test_field> thread;
};

// ------------------------------------------------------------ the line

TEST_F(Field_frame, OpensThePortOfTheChannelWithItsLineSettings) {
  Channel_record& ch = Line(1);
  ch.Parity = 2;
  ch.RTS_mode = 1;  // letter P: the driver turns RTS, CTS holds the output
  device->Set_rs485_supported(true);
  thread = std::make_unique<Test_field>(static_cast<uint8_t>(Ch), Thread_mark{});
  thread->Open_port();
  const auto r = device->Records();
  ASSERT_GE(r.size(), 1u);
  EXPECT_EQ(r[0], "open 9600 8E1 cts");
  EXPECT_NE(std::find(r.begin(), r.end(), "rs485 1"), r.end());
  EXPECT_EQ(r.back(), "rts 0");
}

struct Keying_case {
  const char* what;
  uint8_t rts_manual;
  int16_t prot_ver;
  int16_t viide;
  bool tail;          // FF FF behind the frame
  bool viide_before;  // Viide paused before the frame
  bool viide_after;   // Viide paused after the transmitter is empty
};

TEST_F(Field_frame, KeyedLinesRaiseWaitForCtsAndDropRtsAfterTheFrame) {
  const Keying_case cases[] = {
      {"M line, variant 1: tail, drop at once", 1, 1, 50, true, false, false},
      {"M line, variant 3: no tail, drop Viide after", 1, 3, 50, false, false, true},
      {"P line, variant 1: driver keys, tail", 0, 1, 50, true, false, false},
      {"P line, variant 4: no tail", 0, 4, 50, false, false, false},
  };
  for (const Keying_case& c : cases) {
    SCOPED_TRACE(c.what);
    Channel_record& ch = Line(1, c.prot_ver);
    ch.RTS_mode = 1;
    ch.RTS_manual = c.rts_manual;
    ch.Viide = c.viide;
    device->Set_rs485_supported(true);
    device->Set_lines(Modem_lines{});  // CTS never comes
    Test_field& t = Started();
    const uint8_t frame[] = {0x01, 0x03};
    EXPECT_TRUE(t.Send(frame, 2, 1));
    Bytes expected{0x01, 0x03, 0x04};
    if (c.tail) expected.insert(expected.end(), {0xFF, 0xFF});
    EXPECT_EQ(device->Take_written(), expected);
    const auto r = device->Records();
    const auto at = [&](const std::string& s) { return std::find(r.begin(), r.end(), s) - r.begin(); };
    if (c.rts_manual) {
      EXPECT_LT(at("rts 1"), at("drain"));
      EXPECT_LT(at("drain"), at("rts 0"));
      EXPECT_EQ(std::count(waits.begin(), waits.end(), 2), 101) << "the CTS wait: about 200 ms";
      EXPECT_EQ(t.RTS_raised, 0);
    } else {
      EXPECT_EQ(at("rts 1"), static_cast<long>(r.size())) << "the driver turns RTS";
      EXPECT_EQ(std::count(waits.begin(), waits.end(), 2), 0);
    }
    EXPECT_EQ(std::count(waits.begin(), waits.end(), 50), (c.viide_before || c.viide_after) ? 1 : 0);
  }
}

TEST_F(Field_frame, AnUnkeyedLinePausesViideBeforeEachFrameUnlessTheCommandSkipsIt) {
  Line(1).Viide = 30;
  Test_field& t = Started();
  const uint8_t frame[] = {0x01, 0x03};
  t.Send(frame, 2, 1);
  EXPECT_EQ(waits, std::vector<int>{30});
  waits.clear();
  t.Skip_send_pause = 1;
  t.Send(frame, 2, 1);
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(device->Take_written(), (Bytes{0x01, 0x03, 0x04, 0x01, 0x03, 0x04}));
}

TEST_F(Field_frame, LineErrorsAreCountedRingedAndNamedInTheLinesOrder) {
  Line(1);
  Test_field& t = Started();
  Line_error_counts e;
  e.brk = 1;
  e.overrun = 1;
  device->Set_line_errors(e);
  const uint8_t frame[] = {0x01, 0x03};
  t.Send(frame, 2, 1);
  EXPECT_EQ(Test_state.Line_error_text(), "18 Break Overrun ");
  EXPECT_EQ(Test_state.Line_error_index, 1);
  EXPECT_EQ(Test_state.Line_error_ring[1].mask, 0x12u);
  EXPECT_EQ(Test_state.Line_error_ring[1].channel, Ch);
  EXPECT_EQ(Test_state.Line_error_ring[1].slot, 1);
  EXPECT_EQ(Test_state.Comm_error_counters[Ch][1], 1u);
  EXPECT_EQ(Test_state.Last_error, Last_error_line_cleared);
  // The same counters again are no new error.
  t.Send(frame, 2, 1);
  EXPECT_EQ(Test_state.Line_error_index, 1);
  EXPECT_EQ(Line_error_words(0x1 | 0x4 | 0x8 | 0x100), "269 Framing Inp. buffer full Parity Outp. buffer full ");
}

TEST_F(Field_frame, AShortAnswerIsReadOnceMore) {
  Line(1);
  Test_field& t = Started();
  device->Push({0x01, 0x03});
  uint8_t answer[4] = {};
  EXPECT_EQ(t.Read_answer(answer, 4, 1), 2) << "nothing more came";
  device->Push({0x01, 0x03, 0x07, 0x0B});
  t.Step();
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);
}

TEST_F(Field_frame, ALineThatDidNotOpenFailsEachExchangeWithItsPauseAndIsReopened) {
  Settings("allowed_comm_err=1\nerror_count_for_reinit=2\n");
  Line(1).Port = 5;  // no device behind it
  Test_field& t = Started();
  EXPECT_FALSE(t.Port_open());
  t.Step();
  EXPECT_EQ(waits, std::vector<int>{100}) << "no spinning on a missing port";
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_failed);
  Channel_table[Ch].Port = 4;  // the device is back
  t.Step();
  t.Step();
  EXPECT_TRUE(t.Port_open()) << "re-opened at the third failure";
}

// ------------------------------------------------------------ supervision

struct Supervision_case {
  const char* what;
  const char* conf;
  bool active;
  bool guard_elsewhere;
  int reopen_at;  // the failed exchange that re-opens; 0 never within 40
};

TEST_F(Field_frame, ControllerSupervisionAndPortReopen) {
  const Supervision_case cases[] = {
      {"allowed_comm_err 3: re-open at the 21st", "allowed_comm_err=3\n", true, false, 21},
      {"allowed_comm_err 0: limit 30, re-open at the 31st", "allowed_comm_err=0\n", true, false, 31},
      {"standby never re-opens", "allowed_comm_err=3\n", false, false, 0},
      {"another thread holds the guard", "allowed_comm_err=3\n", true, true, 0},
  };
  for (const Supervision_case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings(c.conf);
    Watch_status_object_requests(true);
    Clear_status_object_requests();
    Line(1);
    Station_active = c.active ? 1 : 0;
    Test_field& t = Started();
    std::unique_ptr<Reopen_guard> other;
    if (c.guard_elsewhere) other = std::make_unique<Reopen_guard>();
    const int failed_at = std::max<int>(Conf.Max_failures, 1);
    int reopened_at = 0;
    for (int n = 1; n <= 40 && reopened_at == 0; ++n) {
      const int before = Opens();
      t.Step();
      const uint8_t state = Channel_table[Ch].Slot[1].Contr_state;
      EXPECT_EQ(state, n < failed_at ? Contr_state_suspect : State_failed) << n;
      if (Opens() > before) reopened_at = n;
    }
    EXPECT_EQ(reopened_at, c.reopen_at);
    EXPECT_EQ(Channel_table[Ch].Slot[1].Error_count, 1) << "counted once";
    if (c.reopen_at) {
      EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_failed) << "a re-open keeps the states";
      EXPECT_EQ(t.resets, 2);
      EXPECT_EQ(t.Restart_flag, 1);
      EXPECT_EQ(t.Reinit_flag, 0);
      EXPECT_FALSE(Reopen_lock_held()) << "released after the re-open";
    }
    if (other) {
      EXPECT_TRUE(other->Held());
    }
    const auto req = Status_object_requests();
    EXPECT_NE(std::find(req.begin(), req.end(), "Set_BI_status_object 501 1"), req.end());
    EXPECT_NE(std::find(req.begin(), req.end(), "Set_BI_status_object 500 1"), req.end());
    other.reset();
    Reset_reopen_lock();
  }
}

TEST_F(Field_frame, TheChannelObjectShowsThatAtLeastOneControllerFailed) {
  Settings("allowed_comm_err=1\n");
  Watch_status_object_requests(true);
  Line(2);
  Test_field& t = Started();
  auto channel_requests = [] {
    std::vector<std::string> out;
    for (const std::string& s : Status_object_requests())
      if (s.rfind("Set_BI_status_object 500 ", 0) == 0) out.push_back(s);
    Clear_status_object_requests();
    return out;
  };
  const Bytes good = {0x01, 0x03, 0x07, 0x0B};
  Clear_status_object_requests();
  t.Current_controller = 1;
  t.Step();  // fails
  EXPECT_EQ(channel_requests(), std::vector<std::string>{"Set_BI_status_object 500 1"});
  EXPECT_EQ(Channel_status_changed, 1);
  t.Current_controller = 2;
  t.Step();
  EXPECT_TRUE(channel_requests().empty()) << "the second failure changes nothing on the channel";
  device->Push(good);
  t.Step();
  EXPECT_TRUE(channel_requests().empty()) << "controller 1 still failed";
  t.Current_controller = 1;
  device->Push(good);
  t.Step();
  EXPECT_EQ(channel_requests(), std::vector<std::string>{"Set_BI_status_object 500 0"});
}

TEST_F(Field_frame, ErrorCountWrapsBeforeFFFE) {
  Settings("allowed_comm_err=1\n");
  Line(1);
  Test_field& t = Started();
  Channel_table[Ch].Slot[1].Error_count = 0xFFFD;
  t.Step();
  EXPECT_EQ(Channel_table[Ch].Slot[1].Error_count, 0);
}

// --------------------------------------------------------------- commands

struct Command_case {
  const char* what;
  uint16_t kind;
  bool second_waits_for_timeout;
};

TEST_F(Field_frame, TwoCommandsInTwoSlotsAreBothExecutedInSlotOrder) {
  const Command_case cases[] = {
      {"binary output frees the time at once", TC_kind_binary_output, false},
      {"set-point frees the time at once", TC_kind_analog_output, false},
      {"BO_TIQO waits for the time-out", TC_kind_tiqo_output, true},
  };
  for (const Command_case& c : cases) {
    SCOPED_TRACE(c.what);
    Channel_record& ch = Line(3);
    Test_field& t = Started();
    device->Push({});
    ch.Slot[3].TC_operation_type = c.kind;
    ch.Slot[2].TC_operation_type = c.kind;
    ch.TC_request = 1;
    t.Step();
    EXPECT_EQ(t.executed, std::vector<int>{2});
    EXPECT_EQ(ch.Slot[2].TC_operation_type, TC_executed);
    if (c.second_waits_for_timeout) {
      EXPECT_EQ(ch.TC_time_count, 6);
      t.Step();
      EXPECT_EQ(t.executed, std::vector<int>{2}) << "not while the time runs";
      for (int s = 0; s < 6; ++s) Count_tick_timers();
      EXPECT_EQ(ch.Slot[3].TC_operation_type, c.kind) << "the tick keeps a waiting command";
      EXPECT_EQ(ch.Slot[2].TC_operation_type, TC_executed) << "and the result stays for its source";
    }
    t.Step();
    EXPECT_EQ(t.executed, (std::vector<int>{2, 3}));
    EXPECT_EQ(ch.Slot[3].TC_operation_type, TC_executed);
  }
}

TEST_F(Field_frame, ATakeThatFindsNothingExecutableLeavesTheChannelFree) {
  Channel_record& ch = Line(2);
  Test_field& t = Started();
  ch.Slot[1].TC_operation_type = TC_kind_point;  // another protocol's kind
  ch.TC_request = 1;
  t.Step();
  EXPECT_TRUE(t.executed.empty());
  EXPECT_EQ(ch.TC_time_count, 0);
  EXPECT_EQ(ch.Slot[1].TC_operation_type, TC_kind_point);
  // 255 ends the search: a command behind it waits.
  ch.Slot[1].TC_operation_type = TC_kind_restart;
  ch.Slot[2].TC_operation_type = TC_kind_binary_output;
  ch.TC_request = 1;
  t.Step();
  EXPECT_TRUE(t.executed.empty());
  EXPECT_EQ(ch.TC_time_count, 0);
}

TEST_F(Field_frame, ACommandTheThreadCannotCarryIsAnsweredFailedAtOnce) {
  Channel_record& ch = Line(2);
  Test_field& t = Started();
  t.can_execute = false;
  ch.Slot[1].TC_operation_type = TC_kind_binary_output;
  ch.Slot[2].TC_operation_type = TC_kind_analog_output;
  ch.TC_request = 1;
  t.Step();
  EXPECT_EQ(ch.Slot[1].TC_operation_type, TC_failed);
  EXPECT_EQ(ch.Slot[2].TC_operation_type, TC_failed);
  EXPECT_EQ(ch.TC_time_count, 0);
  EXPECT_EQ(ch.TC_request, 0);
}

TEST_F(Field_frame, ALateResultIsNotWrittenOverTheNextCommand) {
  Channel_record& ch = Line(1);
  Test_field& t = Started();
  ch.Slot[1].TC_operation_type = TC_kind_tiqo_output;
  ch.TC_request = 1;
  ASSERT_TRUE(t.Take_command());
  for (int s = 0; s < 6; ++s) Count_tick_timers();
  EXPECT_EQ(ch.Slot[1].TC_operation_type, TC_none) << "the time-out freed the slot";
  ch.Slot[1].TC_operation_type = TC_kind_binary_output;  // the next command
  t.Finish_command(TC_executed, false);
  EXPECT_EQ(ch.Slot[1].TC_operation_type, TC_kind_binary_output);
}

// ------------------------------------------------------------- the store

class Field_store : public Field_frame {
 protected:
  void SetUp() override {
    Field_frame::SetUp();
    Allocate_object_table(4);
    Object_count = 3;
    for (int32_t p = 1; p <= 3; ++p) {
      Object_record& o = Object_table[p];
      o.MOOTMISE_ID = 100 + p;
      o.Own_position = p;
      o.AT_KONTR = 11;
      o.AT_OBJ = p;
      o.KONV_TUUP = Mode_MOD_IEC;
    }
    Object_table[1].TUUP = Type_AI;
    Object_table[2].TUUP = Type_BI;
    Object_table[3].TUUP = Type_AI;
    Object_table[3].KONV_TUUP = Mode_MOD_RLV;
    Upper_channel_table[1].Protocol_code = 1;
    Upper_channel_table[1].In_use = 1;
    sink.routine = [this](char kind, int16_t quality, const Object_record&, float value, uint8_t) {
      records.push_back({kind, quality, value});
    };
    Set_change_record_sink(&sink);
  }
  void TearDown() override {
    Set_change_record_sink(nullptr);
    Field_frame::TearDown();
  }
  struct Rec {
    char kind;
    int16_t quality;
    float value;
    bool operator==(const Rec&) const = default;
  };
  Function_change_sink sink;
  std::vector<Rec> records;
};

TEST_F(Field_store, TheFirstValueGoesOutWithoutAnEventAndChangesMoveTheRing) {
  Object_record& o = Object_table[1];
  const int32_t events = Event_ring_write_index;
  Field_analog v;
  v.decoded = v.engineering = 5;
  v.dead_band = 1;
  Store_field_analog(o, 1, v);
  EXPECT_EQ(Event_ring_write_index, events) << "no event for a first value";
  EXPECT_EQ(o.Upper_pending[1], 0);
  EXPECT_EQ(o.MUUTUSI, 0);
  v.decoded = v.engineering = 5.5;
  EXPECT_EQ(Store_field_analog(o, 1, v), 0) << "inside the dead band";
  const uint8_t first = o.Newest_slot;
  o.Upper_read_slot[1] = first % 20 + 1;  // a reader one slot behind the next
  v.decoded = v.engineering = 7;
  EXPECT_EQ(Store_field_analog(o, 1, v), first % 20 + 1);
  EXPECT_EQ(o.Upper_read_slot[1], (first + 1) % 20 + 1) << "the reader is moved on";
  EXPECT_EQ(o.Upper_pending[1], 1);
  EXPECT_EQ(Newest_event_entry(), 1);
  for (int i = 0; i < 19; ++i) {
    v.decoded = v.engineering = 10 + 2 * i;
    Store_field_analog(o, 1, v);
  }
  EXPECT_EQ(o.Newest_slot, first) << "the 21st value overwrote the first value's slot";
  ASSERT_EQ(records.size(), 21u);
  EXPECT_EQ(records[0], (Rec{'A', 0, 5.0f}));
  EXPECT_EQ(records[1], (Rec{'A', 1, 7.0f}));
}

TEST_F(Field_store, BelowTheZeroLimitTheServersGetZeroWhileTheRingKeepsTheValue) {
  Object_record& o = Object_table[1];
  o.NULLI_PIIR = 1.0f;
  Field_analog v;
  v.decoded = v.engineering = 0.25;
  Store_field_analog(o, 1, v);
  EXPECT_EQ(records.back(), (Rec{'A', 0x10, 0.0f}));
  EXPECT_DOUBLE_EQ(o.Object_value_ring.Get(o.Newest_slot).value, 0.25);
}

TEST_F(Field_store, DigitalPointsFollowInversionAndTheImageModeWritesChecked) {
  Object_record& d = Object_table[2];
  d.INVERSIOON = 1;
  Store_field_digital(d, 2, 0);
  EXPECT_DOUBLE_EQ(d.Object_value_ring.Get(d.Newest_slot).value, 2.0) << "bit 0 inverted is on";
  EXPECT_EQ(records.back(), (Rec{'D', 0, 2.0f}));
  Store_field_digital(d, 2, 1);
  EXPECT_EQ(records.back(), (Rec{'D', 1, 1.0f}));

  Object_record& a = Object_table[3];
  a.YT_KONTR_1 = 49;  // no such station
  a.YT_OBJ = 1;
  Field_analog v;
  v.ralvo_word = 0x7FF;
  Store_field_analog(a, 3, v);
  a.YT_KONTR_1 = 2;
  a.YT_OBJ = 65;  // no such point
  Store_field_analog(a, 3, v);
  for (int s = 0; s <= RLV_station_count; ++s)
    for (int p = 0; p < RLV_analog_points; ++p) ASSERT_EQ(RLV_analog_image[s][p], 0);
  a.YT_OBJ = 64;
  Store_field_analog(a, 3, v);
  EXPECT_EQ(RLV_analog_image[2][63], 0x7FF);
}

TEST_F(Field_store, OnStandbyNothingIsSentButTheSlotIsStamped) {
  Set_change_record_sink(nullptr);
  Station_active = 0;
  Current_time_record.Set(Time_record{2024, 3, 1, 4, 7, 9, 5, 0});
  Object_record& o = Object_table[1];
  o.Server_send_failed[1] = 1;
  o.Server_send_failed[2] = 1;
  Field_analog v;
  v.decoded = v.engineering = 3;
  Store_field_analog(o, 1, v);
  EXPECT_EQ(o.Server_send_failed[1], 0);
  EXPECT_EQ(o.Server_send_failed[2], 0);
  const Slot_time t = o.Object_value_ring.Get(o.Newest_slot).time;
  EXPECT_EQ(t.Hour, 7);
  EXPECT_EQ(t.Minute, 9);
}

TEST_F(Field_store, BlockMarkingTurnsQualityInvalidAndBackWithoutMovingTheRing) {
  Object_record& o = Object_table[1];
  Field_analog v;
  v.decoded = v.engineering = 4;
  Store_field_analog(o, 1, v);
  const uint8_t slot = o.Newest_slot;
  Mark_object_validity(o, false);
  EXPECT_EQ(o.Quality_word, 0x2);
  EXPECT_EQ(o.Object_value_ring.Get(slot).quality & 0x40, 0x40);
  Mark_object_validity(o, true);
  EXPECT_EQ(o.Quality_word, 0);
  EXPECT_EQ(o.Object_value_ring.Get(slot).quality & 0x40, 0);
  EXPECT_EQ(o.Newest_slot, slot);
  EXPECT_EQ(records.back(), (Rec{'A', 0, 4.0f}));
}

TEST_F(Field_store, BlockMarkingCoversLatchedFailureIndicationsAndLeavesOtherTypes) {
  // A latched failure indication is a digital point: a block read that fails
  // must show it invalid like a plain one; a command object is not marked.
  Object_record& o = Object_table[1];
  o.TUUP = Type_BI_F;
  o.Quality_word = 0;
  Mark_object_validity(o, false);
  EXPECT_EQ(o.Quality_word, 0x2);
  EXPECT_EQ(records.back().kind, 'D');
  Mark_object_validity(o, true);
  EXPECT_EQ(o.Quality_word, 0);
  const size_t sent = records.size();
  o.TUUP = Type_BO_S_E;
  Mark_object_validity(o, false);
  EXPECT_EQ(o.Quality_word, 0);
  EXPECT_EQ(records.size(), sent);
}

// A block or a device lost and found: a running object is marked at every
// exit in a new ring slot (not topical, cause 1), and back in another with
// the quality it had; an object without a value yet, one a fresh value has
// cleared meanwhile, and every one with without_not_topicals are marked in
// place toward the upper servers alone. Either way the object ends valid.
TEST_F(Field_store, MarkingAtEveryExitTakesTheCoresMarkOnlyWhereItCanBeUndone) {
  struct Case {
    const char* name;
    bool running;      // the object has a value when it is lost
    bool fresh;        // a new value comes before the device is found
    bool without_nt;   // without_not_topicals
    int lost_slots;    // ring slots the loss adds
    int back_slots;    // ring slots the return adds
  };
  const Case cases[] = {
      {"running", true, false, false, 1, 1},
      {"no value yet, one comes", false, true, false, 0, 0},
      {"a fresh value meanwhile", true, true, false, 1, 0},
      {"without not topicals", true, false, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Conf.without_not_topicals = c.without_nt ? 1 : 0;
    Object_record& o = Object_table[1];
    Field_analog v;
    v.decoded = v.engineering = 4;
    if (c.running) Store_field_analog(o, 1, v);
    const uint8_t before = o.Newest_slot;
    Mark_object_at_exits(o, 1, false);
    EXPECT_EQ(o.Quality_word & 0x02, 0x02);
    EXPECT_EQ(o.Newest_slot != before, c.lost_slots == 1);
    if (c.running) {
      EXPECT_EQ(o.Object_value_ring.Get(o.Newest_slot).quality & 0x40, 0x40);
    }
    if (c.lost_slots) {
      EXPECT_EQ(o.Object_value_ring.Get(o.Newest_slot).cause, 1);
    }
    if (c.fresh) {
      v.decoded = v.engineering = 5;
      Store_field_analog(o, 1, v);
    }
    const uint8_t found = o.Newest_slot;
    Mark_object_at_exits(o, 1, true);
    EXPECT_EQ(o.Quality_word & 0x03, 0);
    EXPECT_EQ(o.Newest_slot != found, c.back_slots == 1);
    EXPECT_EQ(o.Object_value_ring.Get(o.Newest_slot).quality & 0x40, 0);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().kind, 'A');
    EXPECT_EQ(records.back().quality & 0x02, 0);
    Conf.without_not_topicals = 0;
    TearDown();
  }
  SetUp();
}

TEST_F(Field_store, FindObjectFormsStopAtHigherAddresses) {
  Object_record* found = nullptr;
  const Field_modes modes;
  EXPECT_EQ(Find_field_object(Type_AI, 11, Any_address, 0, modes, found), 1);
  EXPECT_EQ(Find_field_object(Type_AI, 11, Any_address, 1, modes, found), 3);
  EXPECT_EQ(Find_field_object(Type_AI, 12, Any_address, 0, modes, found), 0);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(Find_field_object_bit(Type_BI, 0, 11, 2, 0, modes, found), 2);
  EXPECT_EQ(Find_field_object_bit(Type_BI, 0, 11, 1, 1, modes, found), 0) << "stops at address 2";
  Object_table[2].AT_VALJ_TUUP = 7;
  EXPECT_EQ(Find_field_object_sub(Type_BI, 11, 2, 7, 0, modes, found), 2);
  EXPECT_EQ(Find_field_object_sub(Type_BI, 11, 2, 8, 0, modes, found), 0);
}

// ------------------------------------------------------- end on a pty

TEST(Field_thread_end, TerminateDuringAWaitEndsWithInUseAndTheRunningMarkCleared) {
  Reset_shared_state();
  Test_state.Reset();
  int master = -1, slave = -1;
  char name[128] = {};
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  Set_serial_port_map({{4, name}});
  Channel_record& ch = Channel_table[Ch];
  ch.Kanal = Ch;
  ch.Protocol_code = Protocol_modbus;
  ch.Port = 4;
  ch.Baud_index = 8;
  ch.In_use = 1;
  ch.Controller_count = 1;
  ch.Slot[1].In_use = 1;
  static const Field_class registered = [] {
    Field_class c = Test_class;
    c.class_name = "comm_MODB_acq";
    return c;
  }();
  struct Registered_field : Test_field {
    Registered_field(uint8_t channel, Thread_mark mark) : Test_field(channel, std::move(mark)) {}
  };
  Register_field_class<Registered_field>(registered);
  Start_all_threads();
  EXPECT_TRUE(MODB_acq_threads[Ch].Is_running());
  // The thread polls a silent line: its requests reach the far end, and
  // every read waits out its time-out.
  pollfd p{master, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  const auto t0 = std::chrono::steady_clock::now();
  Stop_all_threads();
  ASSERT_TRUE(Worker_thread::Wait_all_ended(5000));
  // One read (45 ms + 15 ms per octet at 9600 baud), its re-read and the
  // failure's purge pause: well inside two seconds, never a whole cycle more.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(), 2000);
  EXPECT_EQ(MODB_acq_threads[Ch].Running, 0);
  EXPECT_EQ(ch.In_use, 0);
  EXPECT_EQ(Test_state.Last_error, Last_error_thread_ended);
  Unregister_thread_classes();
  close(master);
  close(slave);
  Reset_shared_state();
}

}  // namespace
