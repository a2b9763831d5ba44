// The Ralvo field-protocol master against Ralvo stations simulated on a
// pseudo-terminal: the link's checks, the device types, the polling order,
// the decoders into the objects and station images, the device events into
// the station ring and the journal, commands, restart and clock setting.
#include "field/RLV_acq.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Code_tables.h"
#include "core/Command_codes.h"
#include "core/Command_hand_over.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/Ralvo_images.h"
#include "core/Serial_tables.h"
#include "core/Settings_file.h"
#include "core/State_codes.h"
#include "core/Threads.h"
#include "platform/Clock.h"
#include "platform/Serial_names.h"
#include "platform/Serial_port.h"
#include "program/Shared_state.h"
#include "tests/Field_line.h"
#include "tests/Ralvo_station_sim.h"
#include "tests/Test_folder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Fault = Ralvo_station_sim::Fault;
constexpr int Ch = 3;

// The byte sum of a frame, as the Part gives it.
TEST(Ralvo_link, TheReplyChecksAcceptOnlyAWholeReplyOfTheStationWithItsCodeAndSum) {
  // The last byte is the low byte of the sum of the seven before it: 0x04 + 0xC6 + 0xFE + 3 * 0xFF
  // + 0x00 = 0x4C5, so 0xC5.
  const uint8_t good[] = {0x04, 0xC6, 0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0xC5};
  // Every row after the first changes a single argument of the accepted call, so a wrong result
  // points at one check. A foreign station has a result of its own because the thread reacts to it
  // differently: it keeps the line silent, which it does not do after a plain refusal.
  struct Case {
    const char* what;
    int got;
    int length;
    uint8_t code;
    uint8_t station;
    RLV_reply_check expected;
  } cases[] = {
      {"whole and right", 8, 8, 0xC6, 0x04, RLV_reply_check::Accepted},
      {"a byte missing", 7, 8, 0xC6, 0x04, RLV_reply_check::Refused},
      {"another code", 8, 8, 0x90, 0x04, RLV_reply_check::Refused},
      {"another station", 8, 8, 0xC6, 0x05, RLV_reply_check::Foreign_station},
      {"longer than the buffer", 8, 61, 0xC6, 0x04, RLV_reply_check::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RLV_check_reply(good, c.got, c.length, c.code, c.station), c.expected);
  }
  // Flipping the lowest bit turns the sum 0xC5 into 0xC4 while count, code and station stay right,
  // so nothing but the sum check can refuse this reply.
  uint8_t bad_sum[8];
  std::copy(good, good + 8, bad_sum);
  bad_sum[7] ^= 1;
  EXPECT_EQ(RLV_check_reply(bad_sum, 8, 8, 0xC6, 0x04), RLV_reply_check::Refused);
}

// A chain is read from the newest event backwards. The first argument is the event just read, the
// second the one read before it, and true means the chain may go on. Equal times pass as well,
// since two events may share a millisecond. The eight bytes are BCD: year, month, day, hour,
// minute, second, then the hundreds and tens of the milliseconds in one byte and their units in
// the last.
TEST(Ralvo_link, EventTimesCompareNewestFirstAndAnInvalidTimeNeverBreaksTheChain) {
  const uint8_t t1[] = {0x24, 0x02, 0x29, 0x10, 0x00, 0x00, 0x00, 0x0};  // 29 Feb 2024 10:00
  const uint8_t t2[] = {0x24, 0x02, 0x29, 0x10, 0x00, 0x00, 0x00, 0x1};  // 1 ms later
  // Compared digit by digit, month 13 lies after t1 and would break the chain as t2 after t1 does.
  // The expected true therefore shows that the time was recognised as invalid and not compared.
  const uint8_t bad[] = {0x24, 0x13, 0x01, 0x10, 0x00, 0x00, 0x00, 0x0};  // month 13
  // 2023 has no 29 February. Taken as a plain time it would be earlier than t2 and give false, so
  // the true expected below proves that the leap year is checked, and on the second argument too.
  const uint8_t not_leap[] = {0x23, 0x02, 0x29, 0x10, 0x00, 0x00, 0x00, 0x0};
  EXPECT_TRUE(RLV_event_is_newer(t1, t2)) << "older read after newer";
  EXPECT_TRUE(RLV_event_is_newer(t1, t1));
  EXPECT_FALSE(RLV_event_is_newer(t2, t1)) << "a later event after an earlier one";
  EXPECT_TRUE(RLV_event_is_newer(bad, t1));
  EXPECT_TRUE(RLV_event_is_newer(t2, not_leap));
}

// The usual order in a test is: lay out the line, give the simulated stations their data, create
// the objects, then call Started() and step the field thread with Pass() from the test itself.
// Because the thread does not run on its own here, its internal fields can be read and set between
// passes.
class Ralvo_line : public Pty_line<comm_RLV_acq, Ralvo_station_sim, Ch> {
 protected:
  // The base class must run first, because the simulator is built on the master side of the
  // pseudo-terminal it provides. Error registration is turned off here; the test that needs it
  // turns it on before it builds its line.
  void SetUp() override {
    Pty_line::SetUp();
    Conf.register_all_comm_errors = 0;
    sim = std::make_unique<Ralvo_station_sim>(pty->master);
    Reset_objects();
  }

  // Slot k: station byte k - 1, station image k, controller key 10 + k.
  Channel_record& Line(const std::vector<int>& types, uint8_t baud_index = 6) {
    Channel_record& ch = Configure_ralvo_line(Ch, types, baud_index);
    for (size_t i = 0; i < types.size(); ++i) {
      ch.Slot[i + 1].Ralvo_aadr = 40;
      // The states are shown as inputs of station 40: the channel on input 1, slot 1 on input 2,
      // slot 2 on input 3. With one controller the tests therefore look at mask 0x03 of the first
      // status byte, with two at 0x07.
      ch.Slot[i + 1].Oleku_TS = static_cast<uint8_t>(i + 2);
    }
    ch.Ralvo_aadr = 40;
    ch.Oleku_TS = 1;
    return ch;
  }
  // The key 10 + slot has to agree with the controller keys of the line, or the object is not
  // found for that slot. Objects are numbered from 1 in the order of these calls, and the tests
  // rely on that when they index Object_table directly.
  Object_record& Object(uint8_t type, int slot, int32_t address) {
    return Next_object(type, Mode_RLV_IEC, static_cast<int16_t>(10 + slot), address);
  }
  static void Reset_objects() { No_objects(64); }
  // A device whose newest event the station ring holds already: its chains
  // end at the first event.
  void Quiet_events(uint8_t station_byte) {
    RLV_event_record r;
    std::fill(std::begin(r.Bytes), std::end(r.Bytes), 0);
    Put_RLV_device_event(station_byte + 1, r);
    sim->With(station_byte, [](auto& s) { s.events = {{0, 0x24, 0x01, 0x01, 0, 0, 0, 0, 0, 0}}; });
  }
  // The condition is tested before each pass, so no pass runs when it already holds. When the
  // passes run out the function simply returns; a test that depends on the condition has to check
  // it afterwards.
  void Run_until(const std::function<bool()>& done, int passes = 400) {
    for (int i = 0; i < passes && !done(); ++i) thread->Pass();
  }
  // Runs until the step after an exchange is reached.
  void Exchange(int, int step_after) {
    Run_until([&] { return thread->Step_state == step_after; });
  }
  std::string Log() const { return dir.Read("cs_log.txt"); }
};

// ------------------------------------------------------------ types

TEST_F(Ralvo_line, DeviceTypesGiveTheirLengthsAndOptionsSurviveAReopen) {
  Channel_record& ch = Line({204, 83, 88, 7, 117});
  // The controller count is raised to 6 so that the thread walks over this slot, while In_use
  // keeps it out. Its reply lengths must stay 0.
  ch.Slot[6].In_use = 0;
  ch.Controller_count = 6;
  comm_RLV_acq& t = Started();
  // The type column is what Prot_ver holds once the option has been taken off the configured
  // number: 204 becomes 4 and 117 becomes 17. Type 7 without an option needs 6 confirmations; 117
  // shows that the hundred brings this down to 1 without turning event objects off.
  struct Row {
    int slot, type, status, analog, groups, counters, command, confirm, no_objects;
  } rows[] = {
      {1, 4, 7, 27, 1, 35, 4, 1, 1},  // 204: confirm at once, no objects from events
      {2, 83, 9, 19, 4, 35, 4, 1, 1},
      {3, 88, 9, 19, 9, 35, 4, 1, 1},
      {4, 7, 13, 0, 0, 35, 0, 6, 0},
      {5, 17, 13, 0, 0, 0, 0, 1, 0},  // 117: confirm at once only
  };
  // The second round checks the same rows after a re-open. By then Prot_ver holds 4 and 17, no
  // longer 204 and 117, so a reset that worked out the options from Prot_ver alone would lose
  // them.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Row& r : rows) {
      SCOPED_TRACE("slot " + std::to_string(r.slot) + (pass ? " after the re-open" : ""));
      const Controller_record& c = ch.Slot[r.slot];
      EXPECT_EQ(c.Prot_ver, r.type);
      EXPECT_EQ(c.Status_reply_length, r.status);
      EXPECT_EQ(c.Analog_reply_length, r.analog);
      EXPECT_EQ(c.Analog_groups, r.groups);
      EXPECT_EQ(c.Counter_reply_length, r.counters);
      EXPECT_EQ(c.Command_reply_length, r.command);
      EXPECT_EQ(c.Increment_reply_length, 7);
      EXPECT_EQ(c.Event_reply_length, 13);
      EXPECT_EQ(c.Event_sequence_span, 200);
      EXPECT_EQ(t.Confirmation_count[r.slot], r.confirm);
      EXPECT_EQ(t.No_event_objects[r.slot], r.no_objects);
    }
    EXPECT_EQ(ch.Slot[6].Status_reply_length, 0) << "a slot not in use is never polled";
    // The state is set by hand and Reinit_flag marks the reset that follows as a re-open. A reset
    // that treated it as a first start would wipe the failed state and hide the failure from its
    // readers.
    ch.Slot[1].Contr_state = State_failed;
    t.Reinit_flag = 1;
    t.Channel_reset();
    EXPECT_EQ(ch.Slot[1].Contr_state, State_failed) << "a re-open keeps the states";
  }
}

// ------------------------------------------------------------ the cycle

TEST_F(Ralvo_line, ThreeStationsArePolledStatusRoundsWithAnAnalogRoundAtEachWrap) {
  // The three types differ in what they are asked for: type 9 has one analog group, type 81 two,
  // and type 88 is passed over in the analog rounds although it has nine groups by its type.
  Line({9, 81, 88});
  for (uint8_t s = 0; s < 3; ++s)
    sim->With(s, [&](auto& st) {
      st.status = Bytes(s == 0 ? 7 : 6, 0xFF);
      st.analog[0] = st.analog[1] = Bytes(16, 0x10);
      st.counters[0x17] = Bytes(32, 0);
    });
  Started();
  // 24 is the length of the expected list below; whoever lengthens the list must raise this number
  // too.
  Run_until([&] { return sim->Requests().size() >= 24; }, 200);
  // An entry is the station byte plus one, then the request code and its argument in hex: the
  // frame 00 C6 00 C6 appears as "1 C6 00". C6 asks for status, 90 for an analog group, 17 for
  // counters and BD for increments. Note how the status round resumes at slot 2 after the analog
  // visit, so station 1 closes the round.
  const std::vector<std::string> expected = {
      "1 C6 00", "2 C6 00", "3 C6 00", "1 C6 00", "1 90 00",  // analogs of 1, counters of the first
      "2 17 00", "2 BD 00",                                    // counter slot, increments
      "2 C6 00", "3 C6 00", "1 C6 00", "2 90 00", "2 90 01", "2 BD 00",  // two groups of type 81
      "2 C6 00", "3 C6 00", "1 C6 00",                          // type 88 is never analog-polled
      "2 C6 00", "3 C6 00", "1 C6 00", "1 90 00",               // divider 1: no counters
      "2 C6 00", "3 C6 00", "1 C6 00", "2 90 00"};
  const auto got = sim->Requests();
  ASSERT_GE(got.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + expected.size()), expected);
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(Channel_table[Ch].Slot[k].Contr_state, State_working) << k;
}

TEST_F(Ralvo_line, RequestsCarryTheirSumAndTheAcknowledgementFollowsTheReply) {
  Channel_record& ch = Line({9});
  // The station byte on the line is Link_aadr minus one, so the simulated station has to be set up
  // at 4.
  ch.Slot[1].Link_aadr = 5;  // station byte 4
  sim->With(4, [](auto& s) { s.status = Bytes(7, 0); });
  Started();
  // Two frames are awaited because the acknowledgement goes out after the first reply, and its
  // place is proved by the start of the second request behind it.
  Run_until([&] { return sim->Frames().size() >= 2; }, 20);
  const Bytes raw = sim->Raw();
  // 0x04 + 0xC6 + 0x00 = 0xCA closes the request. 0x55 is the acknowledgement, a single byte
  // without station or sum, and the last 0x04 is already the first byte of the next request.
  const Bytes expected{0x04, 0xC6, 0x00, 0xCA, 0x55, 0x04};
  ASSERT_GE(raw.size(), expected.size());
  EXPECT_EQ(Bytes(raw.begin(), raw.begin() + static_cast<long>(expected.size())), expected);
}

// A pseudo-terminal has no transmitter to wait for, so the purge after a
// keyed frame would take the frame back: the keyed line is a fake port.
TEST_F(Ralvo_line, AKeyedLineAppendsTheTailToRequestsButNotToTheAcknowledgement) {
  Fake_serial_ports ports;
  std::shared_ptr<Fake_serial_device> device = ports.Add("fake-com4");
  Set_serial_port_factory(&ports);
  Set_serial_port_map({{4, "fake-com4"}});
  Channel_record& ch = Line({9});
  ch.RTS_mode = 1;  // letter P: keyed by the thread all the same
  ch.Viide = 40;
  ch.Slot[1].Link_aadr = 5;
  comm_RLV_acq& t = Started();
  // Start-up may have written to the port and waited; both records are emptied so that what
  // follows belongs to this one frame.
  device->Take_written();
  waits.clear();
  // The caller leaves the last byte open and RLV_send_frame puts the sum there: 0x04 + 0xC6 + 0x00
  // = 0xCA. The two 0xFF of the tail come after the sum and are not counted in it.
  uint8_t frame[4] = {0x04, 0xC6, 0x00, 0x00};
  ASSERT_TRUE(t.RLV_send_frame(frame, 4, 1));
  EXPECT_EQ(device->Take_written(), (Bytes{0x04, 0xC6, 0x00, 0xCA, 0xFF, 0xFF}));
  EXPECT_NE(std::find(waits.begin(), waits.end(), 40), waits.end()) << "RTS held Viide after the frame";
  const auto r = device->Records();
  EXPECT_NE(std::find(r.begin(), r.end(), "rts 1"), r.end());
  EXPECT_EQ(r.back(), "rts 0") << "released after the frame";
  ASSERT_TRUE(t.RLV_send_ack(1));
  EXPECT_EQ(device->Take_written(), (Bytes{0x55}));
  EXPECT_TRUE(device->Rts()) << "the next request releases the line";
  // The thread object belongs to the fixture and would outlive the local fake ports. It has to go
  // while they still exist, and before the factory is taken away.
  thread.reset();
  Set_serial_port_factory(nullptr);
}

// A Ralvo line seen from its port: every call at the time the thread's
// waits have reached, with CTS rising at a set time (or never).
class Timed_ralvo_port final : public Serial_port, public Serial_port_factory {
 public:
  struct Call {
    int64_t at;
    std::string what;
  };
  int64_t now = 0;
  int64_t cts_at = -1;
  std::vector<Call> calls;
  Bytes written;

  // The caller owns what it gets and may destroy it on a re-open, while the test keeps the
  // recorder on its stack. A small handle that forwards to the recorder is handed out instead, so
  // the record goes on over several opens.
  std::unique_ptr<Serial_port> Open(const std::string&, const Serial_settings&) override {
    struct Handle final : Serial_port {
      Timed_ralvo_port& p;
      explicit Handle(Timed_ralvo_port& port) : p(port) {}
      int Read(uint8_t* b, int n) override { return p.Read(b, n); }
      int Write(const uint8_t* d, int n) override { return p.Write(d, n); }
      bool Set_timeouts(const Serial_timeouts& t) override { return p.Set_timeouts(t); }
      bool Set_rts(bool on) override { return p.Set_rts(on); }
      bool Set_dtr(bool on) override { return p.Set_dtr(on); }
      bool Get_modem_lines(Modem_lines& l) override { return p.Get_modem_lines(l); }
      bool Line_errors(Line_error_counts& c) override { return p.Line_errors(c); }
      bool Set_rs485(bool on) override { return p.Set_rs485(on); }
      bool Purge(bool i, bool o) override { return p.Purge(i, o); }
      void Interrupt() override {}
      void Close() override {}
    };
    return std::make_unique<Handle>(*this);
  }
  int Read(uint8_t*, int) override { return 0; }
  int Write(const uint8_t* d, int n) override {
    // The last write replaces the one before, so after an acknowledgement and a frame this holds
    // the frame alone.
    written.assign(d, d + n);
    calls.push_back({now, "write"});
    return n;
  }
  bool Set_timeouts(const Serial_timeouts&) override { return true; }
  bool Set_rts(bool on) override {
    calls.push_back({now, on ? "rts 1" : "rts 0"});
    return true;
  }
  bool Set_dtr(bool) override { return true; }
  bool Get_modem_lines(Modem_lines& l) override {
    // A negative cts_at means that CTS does not come. Otherwise it is seen from that very
    // millisecond on, but the thread notices it no sooner than at its next read.
    l.cts = cts_at >= 0 && now >= cts_at;
    calls.push_back({now, "lines"});
    return true;
  }
  bool Line_errors(Line_error_counts&) override { return true; }
  bool Set_rs485(bool) override { return false; }
  bool Purge(bool, bool) override { return true; }
  void Interrupt() override {}
  void Close() override {}

  // Calls made in the same millisecond as the limit are counted, so the reads and RTS changes
  // right before a write without any pause are included.
  int Count(const std::string& what, int64_t before) const {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                          [&](const Call& c) { return c.what == what && c.at <= before; }));
  }
  int64_t First(const std::string& what) const {
    for (const Call& c : calls)
      if (c.what == what) return c.at;
    return -1;
  }
};

// The send path of a Ralvo line: RTS up Viide before the wait for CTS, read
// every 5 ms at most 41 times; RTS still up from the acknowledgement left as
// it is and held Viide (or 1 ms) after the frame; a re-open on another port
// costs one pause of 200 ms; the execute frame behind a select keeps its
// Viide pause.
TEST_F(Ralvo_line, AFrameGoesAfterTheLinesOwnLeadCtsWaitAndReopenPause) {
  enum class Send { request, raw_execute };
  struct Case {
    const char* what;
    // With a nonzero mode the frame is keyed by RTS. Viide is then the lead before the CTS wait
    // and also the hold after the frame; with mode 0 it is a plain pause before the frame.
    uint8_t rts_mode;
    int16_t viide;
    int64_t cts_at;            // from the send's start; -1 never
    bool after_ack;            // RTS still up from the acknowledgement
    bool inside_command;       // Skip_send_pause set
    bool reopen_elsewhere;     // another thread holds the re-open guard
    Send send;
    // A worked row: CTS comes at 62 ms. The lead of 40 ends first, then the lines are read at 45,
    // 50, 55, 60 and 65, and the last read sees CTS, so the frame goes at 65. Without CTS the wait
    // ends after 41 rounds at 40 + 205 = 245 ms and the frame goes all the same.
    int64_t write_at;          // ms after the send's start
    int raises;                // RTS set on for this frame
    // One read comes on top of those in the wait loop. It happens even where RTS is still up from
    // the acknowledgement and the frame goes at once, which is why that row expects 1 and not 0.
    int cts_reads;             // modem lines read before the write
  } cases[] = {
      {"CTS never comes", 1, 40, -1, false, false, false, Send::request, 40 + 41 * 5, 1, 1 + 41},
      {"CTS up at once", 1, 40, 0, false, false, false, Send::request, 45, 1, 2},
      {"CTS comes late", 1, 40, 62, false, false, false, Send::request, 65, 1, 1 + 5},
      {"RTS still up from the acknowledgement", 1, 40, -1, true, false, false, Send::request, 0, 0, 1},
      {"RTS still up without a lead is raised again", 1, 0, -1, true, false, false, Send::request, 41 * 5, 1, 1 + 41},
      {"a re-open elsewhere costs one pause", 0, 0, -1, false, false, true, Send::request, 200, 0, 0},
      {"a keyed frame during a re-open elsewhere", 1, 40, 0, false, false, true, Send::request, 45 + 200, 1, 2},
      {"a request inside a command skips its pause", 0, 40, -1, false, true, false, Send::request, 0, 0, 0},
      {"the execute behind a select keeps its pause", 0, 40, -1, false, true, false, Send::raw_execute, 40, 0, 0},
      {"an unkeyed request waits Viide", 0, 40, -1, false, false, false, Send::request, 40, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Timed_ralvo_port port;
    Set_serial_port_factory(&port);
    // The hook turns waiting into plain addition on the port's clock. It must be in place before
    // Started(), as must the factory, since the port is opened there.
    Field_thread::Set_wait_hook([&](int ms) { port.now += ms; });
    Channel_record& ch = Line({9});
    ch.RTS_mode = c.rts_mode;
    ch.Viide = c.viide;
    comm_RLV_acq& t = Started();
    // CTS is up while the acknowledgement is sent, so that RTS is raised without a long wait. The
    // call list is cleared afterwards, so this raise is not counted for the frame under test.
    if (c.after_ack) {
      port.cts_at = 0;
      ASSERT_TRUE(t.RLV_send_ack(1));
    }
    const int64_t start = port.now;
    port.calls.clear();
    // The table gives CTS relative to the start of the send, but the clock has already moved
    // during start-up and perhaps the acknowledgement. The offset is therefore added here.
    port.cts_at = c.cts_at < 0 ? -1 : start + c.cts_at;
    t.Skip_send_pause = c.inside_command ? 1 : 0;
    std::unique_ptr<Reopen_guard> elsewhere;
    if (c.reopen_elsewhere) elsewhere = std::make_unique<Reopen_guard>();
    if (c.send == Send::request) {
      uint8_t frame[4] = {0x00, 0xC6, 0x00, 0x00};
      ASSERT_TRUE(t.RLV_send_frame(frame, 4, 1));
      const Bytes request{0x00, 0xC6, 0x00, 0xC6};
      // Only the first four bytes are compared, because a keyed line appends its tail to the
      // request and an unkeyed one does not.
      EXPECT_EQ(Bytes(port.written.begin(), port.written.begin() + 4), request);
    } else {
      // This frame carries a leading 0x55 and its sum is already in place: 0x00 + 0x2F + 0x85 =
      // 0xB4, without the 0x55. RLV_send_raw must neither compute a sum nor append a tail.
      const uint8_t execute[5] = {0x55, 0x00, 0x2F, 0x85, 0xB4};
      ASSERT_TRUE(t.RLV_send_raw(execute, 5, 1));
      EXPECT_EQ(port.written, Bytes(execute, execute + 5)) << "sent as prepared";
    }
    elsewhere.reset();
    const int64_t write = port.First("write");
    EXPECT_EQ(write - start, c.write_at);
    EXPECT_EQ(port.Count("rts 1", write), c.raises);
    EXPECT_EQ(port.Count("lines", write), c.cts_reads);
    if (c.rts_mode) {
      EXPECT_EQ(port.calls.back().what, "rts 0") << "released after the frame";
      // The hold may not vanish when Viide is 0; 1 ms is then the least between the write and the
      // release of RTS.
      EXPECT_EQ(port.calls.back().at - write, c.viide > 0 ? c.viide : 1) << "held Viide, or 1 ms, after the frame";
    }
    thread.reset();
    Set_serial_port_factory(nullptr);
  }
}

TEST_F(Ralvo_line, ASplitReplyIsCompletedByReReadsAndLogged) {
  Line({9});
  sim->With(0, [](auto& s) {
    s.status = Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    s.fault = Fault::Split;
  });
  constexpr int Reread_pause_ms = 30;
  // The next piece of the reply is released at the pause before a re-read and at no other wait.
  // The reply can thus be completed through re-reads alone, whatever the speed of the machine
  // running the test.
  Field_thread::Set_wait_hook([this](int ms) {
    waits.push_back(ms);
    if (ms == Reread_pause_ms) sim->Send_next_piece();
  });
  Object(Type_BI, 1, 1);
  comm_RLV_acq& t = Started();
  Exchange(1, 102);
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);
  EXPECT_DOUBLE_EQ(Value(Object_table[1]), 2.0) << "bit 0 clear is on";
  EXPECT_NE(Log().find("Ralvo re-read 2 channel & port :"), std::string::npos) << Log();
  (void)t;
}

TEST_F(Ralvo_line, FaultyRepliesAreRefusedAndOnlyAnotherStationCostsTheSilence) {
  struct Case {
    const char* what;
    Fault fault;
    bool silence;
  } cases[] = {
      {"no sync: the reply is never read", Fault::No_sync, false},
      {"wrong sum", Fault::Wrong_sum, false},
      {"another station byte", Fault::Foreign_station, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Line({9});
    sim->With(0, [&](auto& s) {
      // Zero bytes mean inputs that are on for this type, so an accepted reply would give the
      // object a value. That it is not Running afterwards proves the reply was dropped before the
      // decoder.
      s.status = Bytes(7, 0x00);
      s.fault = c.fault;
    });
    Reset_objects();
    Object(Type_BI, 1, 1);
    comm_RLV_acq& t = Started();
    waits.clear();
    Exchange(1, 102);
    EXPECT_EQ(t.Consecutive_failures[1], 1);
    EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, Contr_state_suspect);
    EXPECT_FALSE(Object_table[1].Running) << "nothing of a refused reply is decoded";
    EXPECT_EQ(t.Reply[1][0][2], 0) << "nor copied";
    // The silence shows as two waits in the record, 2000 and 500 ms. Both must be there for it to
    // count, and for the plain refusals they may not both appear.
    const bool paused = std::find(waits.begin(), waits.end(), 2000) != waits.end() &&
                        std::find(waits.begin(), waits.end(), 500) != waits.end();
    EXPECT_EQ(paused, c.silence);
    thread.reset();
  }
}

TEST_F(Ralvo_line, AStationThatStopsAnsweringFailsMarksItsObjectsAndRecovers) {
  Line({9});
  sim->With(0, [](auto& s) {
    s.status = Bytes{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    s.analog[0] = Bytes(16, 0x80);
  });
  Object_record& bi = Object(Type_BI, 1, 1);
  Object_record& ai = Object(Type_AI, 1, 2);
  ai.MAX_MAST_V = 100;
  comm_RLV_acq& t = Started();
  // The analog value arrives after the status, so waiting for it makes sure that both objects held
  // good values before the station falls silent.
  Run_until([&] { return ai.Running != 0; });
  ASSERT_TRUE(bi.Running);
  sim->With(0, [](auto& s) { s.fault = Fault::Silent; });
  Run_until([&] { return Channel_table[Ch].Slot[1].Contr_state == State_failed; });
  ASSERT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_failed);
  // Several polls go unanswered before the controller is declared failed, yet the count is 1: with
  // register_all_comm_errors at 0 the failures on the way there are not counted one by one.
  EXPECT_EQ(Channel_table[Ch].Slot[1].Error_count, 1);
  EXPECT_EQ(RLV_status_bytes[40][0] & 0x03, 0x03) << "the slot's and the channel's bits set";
  EXPECT_EQ(bi.Quality_word & 0x2, 0x2);
  EXPECT_EQ(Channel_table[Ch].Slot[1].Fail_flags & 1, 1);
  EXPECT_EQ(Device_data_flags[1], 0);
  EXPECT_EQ(t.Counter_divider[1], 240);
  sim->With(0, [](auto& s) { s.fault = Fault::None; });
  Run_until([&] { return Channel_table[Ch].Slot[1].Contr_state == State_working; });
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);
  EXPECT_EQ(RLV_status_bytes[40][0] & 0x03, 0) << "bits cleared again";
  EXPECT_EQ(bi.Quality_word & 0x2, 0);
  EXPECT_EQ(Channel_table[Ch].Slot[1].Fail_flags & 1, 0);
}

TEST_F(Ralvo_line, AStandbyConcentratorSendsNothingAndAnswersCommandsAtOnce) {
  Line({9});
  sim->With(0, [](auto& s) { s.status = Bytes(7, 0xFF); });
  comm_RLV_acq& t = Started();
  Run_until([&] { return Channel_table[Ch].Slot[1].Contr_state == State_working; });
  // A failure count is planted so that its return to 0 in the standby pass can be seen; the
  // station itself answers well and would leave it at 0.
  t.Consecutive_failures[1] = 2;
  Station_active = 0;
  t.Pass();
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_not_yet_known) << "states are no longer known";
  EXPECT_EQ(t.Consecutive_failures[1], 0);
  sim->Clear();
  // The command is set straight into the channel table while the station stands by. It has to end
  // as failed, for whoever gave it would otherwise wait for an answer that no exchange can bring.
  Channel_table[Ch].Slot[1].TC_object = 5;
  Channel_table[Ch].Slot[1].TC_operation_type = TC_kind_point;
  Channel_table[Ch].TC_request = 1;
  for (int i = 0; i < 5; ++i) {
    Channel_table[Ch].Alive_check = 1;
    thread->Pass();
    EXPECT_EQ(Channel_table[Ch].Alive_check, 0) << "alive while standing by";
  }
  EXPECT_EQ(Channel_table[Ch].Slot[1].TC_operation_type, TC_failed);
  EXPECT_FALSE(sim->Saw(Bytes{0x00, 0xC6, 0x00, 0xC6}));
}

TEST_F(Ralvo_line, APortThatDoesNotOpenIsRetriedOncePerPassAndTheChannelIsNotAlive) {
  Line({9});
  sim->With(0, [](auto& s) { s.status = Bytes(7, 0xFF); });
  const std::string name = pty->name;
  Set_serial_port_map({{4, name + "-missing"}});
  comm_RLV_acq& t = Started();
  ASSERT_FALSE(t.Port_open());
  for (int i = 1; i <= 3; ++i) {
    Channel_table[Ch].Alive_check = 1;
    waits.clear();
    t.Pass();
    // One try costs exactly one wait of 600 ms per pass. A second wait or an inner retry loop
    // would keep the thread from noticing a stop request or a standby in good time.
    EXPECT_EQ(waits, (std::vector<int>{600}));
    EXPECT_EQ(Channel_table[Ch].Alive_check, 1) << "the one-minute check will mark it";
    // The re-open guard must be free between tries. Left held, it would cost frames on other lines
    // the 200 ms pause that the send-path test measures, for as long as this port is missing.
    EXPECT_FALSE(Reopen_lock_held());
  }
  Set_serial_port_map({{4, name}});
  t.Pass();
  ASSERT_TRUE(t.Port_open());
  Channel_table[Ch].Alive_check = 1;
  t.Pass();
  EXPECT_EQ(Channel_table[Ch].Alive_check, 0);
  Run_until([&] { return Channel_table[Ch].Slot[1].Contr_state == State_working; });
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);
}

// A line whose port never opens: the channel is reset once, at the start,
// and not on every try; its controllers read failed, not working; the
// station records no status event per try; the failure is logged once, with
// the device and the reason, at the lowest log level.
TEST_F(Ralvo_line, APortThatNeverOpensFailsItsControllersOnceAndIsLoggedOnce) {
  Line({9, 9});
  const std::string missing = pty->name + "-missing";
  Set_serial_port_map({{4, missing}});
  // Station 40 is the one whose inputs show the channel and controller states. Its status bits
  // change below while its ring index must not, so image and ring are checked apart.
  const uint16_t ring_before = RLV_ring_write_index[40];
  comm_RLV_acq& t = Started();
  for (int i = 0; i < 5; ++i) t.Pass();
  for (int k = 1; k <= 2; ++k) EXPECT_EQ(Channel_table[Ch].Slot[k].Contr_state, State_failed) << k;
  // Bits 1 (the channel), 2 and 3 (the controllers) of station 40: failed.
  EXPECT_EQ(RLV_status_bytes[40][0] & 0x07, 0x07);
  EXPECT_EQ(RLV_ring_write_index[40], ring_before) << "status events without a device ever heard";
  const std::string log = dir.Read("cs_log.txt");
  const std::string line = "Serial port " + missing + " not opened, cannot open: ";
  const size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "once per failure run";
  EXPECT_NE(log.find("No such file or directory", at), std::string::npos);
  // The port comes: the controllers are polled and work.
  Set_serial_port_map({{4, pty->name}});
  sim->With(0, [](auto& s) { s.status = Bytes(7, 0xFF); });
  sim->With(1, [](auto& s) { s.status = Bytes(7, 0xFF); });
  Run_until([&] { return Channel_table[Ch].Slot[1].Contr_state == State_working; });
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);
}

TEST_F(Ralvo_line, WithAllErrorsCountedALoneControllerForgivesItsFirstFailure) {
  Conf.register_all_comm_errors = 1;
  Line({9});
  sim->With(0, [](auto& s) { s.fault = Fault::Silent; });
  comm_RLV_acq& t = Started();
  // Trace of the four silent polls: the first is forgiven and leaves the state unknown, the second
  // and third make the controller suspect, the fourth makes it failed. Three of them are counted.
  std::vector<int> states;
  for (int i = 0; i < 4; ++i) {
    t.Step_state = 0;
    Exchange(1, 102);
    states.push_back(Channel_table[Ch].Slot[1].Contr_state);
  }
  EXPECT_EQ(states, (std::vector<int>{State_not_yet_known, Contr_state_suspect, Contr_state_suspect, State_failed}));
  EXPECT_EQ(Channel_table[Ch].Slot[1].Error_count, 3) << "the first failure is not counted";
}

TEST_F(Ralvo_line, TurningActiveReopensThePortAtTheFirstFailureOfAControllerNotInOrder) {
  Line({9, 9});
  for (uint8_t b = 0; b < 2; ++b)
    sim->With(b, [](auto& s) {
      s.status = Bytes(7, 0xFF);
      s.analog[0] = Bytes(16, 0);
    });
  // First_failure is armed by the change from standby to active, which takes one pass in each
  // state.
  Station_active = 0;
  comm_RLV_acq& t = Started();
  t.Pass();
  Station_active = 1;
  t.Pass();
  ASSERT_EQ(t.First_failure, 1);
  // Both answered once (state 0), then slot 2 stops while in order: no
  // re-open; the flag stays for a controller not in order.
  Run_until([&] { return t.Step_state == 4; });
  // The state is set to suspect by hand, because the quick re-open is meant for a controller that
  // is not in order when it fails. A controller in the working state would use its silence up as
  // an ordinary first failure and leave the flag set.
  Channel_table[Ch].Slot[2].Contr_state = Contr_state_suspect;
  sim->With(1, [](auto& s) { s.fault = Fault::Silent; });
  waits.clear();
  Run_until([&] { return t.Consecutive_failures[2] != 0; });
  t.Pass();
  EXPECT_EQ(t.First_failure, 0);
  EXPECT_NE(std::find(waits.begin(), waits.end(), Conf.delay_before_reinit), waits.end()) << "re-opened";
  EXPECT_NE(std::find(waits.begin(), waits.end(), 3 * 4 + 200), waits.end());
  EXPECT_TRUE(t.Port_open());
}

TEST_F(Ralvo_line, Type14EventCodesAreRenumberedAndAt110BaudNoChainIsOpened) {
  Line({14});
  RLV_served_stations[1] = 1;
  Object(Type_BI, 1, 7).Running = 0;
  sim->With(0, [](auto& s) {
    s.status = Bytes(4, 0xFF);
    // Sequence 5 is the one planted in the ring below, so the chain ends there and the event with
    // sequence 6 is the single new one.
    s.events = {{30, 0x24, 0x01, 0x01, 0, 0, 0, 0, 0, 6}, {0, 0x24, 0x01, 0x01, 0, 0, 0, 0, 0, 5}};
  });
  RLV_event_record known;
  std::fill(std::begin(known.Bytes), std::end(known.Bytes), 0);
  known.Bytes[9] = known.Bytes[10] = 5;
  Put_RLV_device_event(1, known);
  comm_RLV_acq& t = Started();
  Run_until([&] { return t.Step_state == 103; });
  const RLV_event_record r = Read_RLV_event(1, RLV_ring_write_index[1]);
  // Code 30 of this type is stored as 38. In the common numbering an input going off is 32 plus
  // the input minus one, so 38 is 32 + 6: input 7, the address of the object above.
  EXPECT_EQ(r.Bytes[0], 38);
  EXPECT_EQ(r.Bytes[11], 14);
  EXPECT_DOUBLE_EQ(Value(Object_table[1]), 1.0) << "input 7 off";
  thread.reset();
  // The first half did open a chain. Its requests must be forgotten, or the search below for code
  // 00 would find them.
  sim->Clear();
  Line({14}, 1);
  comm_RLV_acq& slow = Started();
  slow.Step_state = 0;
  Run_until([&] { return slow.Step_state == 103; }, 10);
  // Characters 2 and 3 of an entry such as "1 00 00" are the request code, and 00 is the request
  // that opens an event chain. The station number must stay a single digit for these positions to
  // hold.
  for (const std::string& q : sim->Requests()) EXPECT_NE(q.substr(2, 2), "00") << q;
}

TEST_F(Ralvo_line, AFailedControllerReopensThePortAfterTheSetCountAndPollingStartsAgain) {
  Conf.error_count_for_reinit = 1;
  Conf.log_level = 3;
  Line({9, 9});
  // Station byte 0 is given no data in the simulator, and that alone keeps slot 1 silent. Slot 2
  // goes on answering, which shows that a single failed controller brings the re-open about.
  sim->With(1, [](auto& s) {  // slot 1 silent, slot 2 answers
    s.status = Bytes(7, 0xFF);
    s.analog[0] = Bytes(16, 0);
  });
  comm_RLV_acq& t = Started();
  Run_until([&] { return Log().find("Re-open, channel & port :") != std::string::npos; });
  EXPECT_NE(Log().find("Re-open, channel & port :"), std::string::npos) << "one failed controller is enough";
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_failed) << "states survive the re-open";
  EXPECT_EQ(Channel_table[Ch].Slot[2].Contr_state, State_working);
  EXPECT_TRUE(t.Port_open());
  t.Pass();
  EXPECT_LE(t.Step_state, 2) << "from the start of the cycle";
}

TEST_F(Ralvo_line, AStepOfNoMeaningIsLoggedAndTheCycleStartsAgain) {
  Line({9});
  comm_RLV_acq& t = Started();
  t.Step_state = 77;
  t.Pass();
  EXPECT_EQ(t.Step_state, 0);
  EXPECT_NE(Log().find("Test - Invalid Ralvo Step: 77"), std::string::npos) << Log();
}

// ------------------------------------------------------------ decoders

TEST_F(Ralvo_line, StatusBitsOfEveryTypeFamilyReachObjectsAndTheStationImage) {
  // Input n is bit (n - 1) % 8 of byte (n - 1) / 8: inputs 1, 9 and 33 are bit 0 of bytes 0, 1 and
  // 4. A clear bit is on for types 4 and 5; type 80 sends set bits for on, and its image is stored
  // inverted, 0x01 becoming 0xFE, so that images read alike for these types. In expected, 2 is on,
  // 1 is off and 0 means no such input.
  struct Case {
    int type;
    Bytes data;
    Bytes image;                   // station status bytes written
    std::vector<double> expected;  // objects 1, 2, 9, 33
  } cases[] = {
      {5, {0xFE, 0xFF, 0xFF, 0xFF, 0x00}, {0xFE, 0xFF, 0xFF, 0xFF, 0x00}, {2, 1, 1, 2}},
      {80, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {2, 1, 1, 1}},
      // Type 4: the image's fifth byte repeats the fourth; the sum is no input.
      {4, {0xFF, 0xFE, 0xFF, 0x00}, {0xFF, 0xFE, 0xFF, 0x00, 0x00}, {1, 1, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    // The image of the round before must go, or its bytes could satisfy the checks of the next
    // type.
    Reset_station_images();
    Line({c.type});
    sim->With(0, [&](auto& s) { s.status = c.data; });
    Reset_objects();
    for (int a : {1, 2, 9, 33}) Object(Type_BI, 1, a);
    Started();
    Exchange(1, 102);
    for (size_t j = 0; j < c.image.size(); ++j) EXPECT_EQ(RLV_status_bytes[1][j], c.image[j]) << j;
    for (int i = 0; i < 4; ++i) {
      if (c.expected[i] == 0)
        EXPECT_FALSE(Object_table[i + 1].Running) << "address of no input";
      else
        EXPECT_DOUBLE_EQ(Value(Object_table[i + 1]), c.expected[i]) << i;
    }
    thread.reset();
  }
}

TEST_F(Ralvo_line, ADigitalChangeIsTakenAfterItsConfirmationsAndAgreeingPollsResetTheCount) {
  Line({9}, 4);  // at 600 baud: three polls confirm
  sim->With(0, [](auto& s) { s.status = Bytes(7, 0xFF); });
  Object_record& bi = Object(Type_BI, 1, 1);
  Started();
  // Setting the step and the cursor back makes the next pass ask slot 1 for its status again.
  // Without it the thread would still stand at step 102 and Exchange would return without polling.
  auto poll = [&](uint8_t first_byte) {
    sim->With(0, [&](auto& s) { s.status[0] = first_byte; });
    thread->Step_state = 0;
    thread->Status_cursor = 0;
    Exchange(1, 102);
  };
  // A first value needs no confirmation; the three polls apply to changes from a known value.
  poll(0xFF);
  ASSERT_DOUBLE_EQ(Value(bi), 1.0);
  records.clear();
  // Two differing polls are one short of a change, and the agreeing poll puts the count back to 0.
  // Three more are then needed in a row: had the count been kept, the first 0xFE after the glitch
  // would already have been taken as the change.
  poll(0xFE);
  poll(0xFE);
  poll(0xFF);  // the glitch ends: the count starts again
  EXPECT_EQ(bi.Chatter_count, 0);
  poll(0xFE);
  EXPECT_DOUBLE_EQ(Value(bi), 1.0) << "one differing poll is not a change";
  poll(0xFE);
  poll(0xFE);
  EXPECT_DOUBLE_EQ(Value(bi), 2.0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, 'D');
  EXPECT_EQ(records[0].quality, 1);
}

TEST_F(Ralvo_line, AnalogsCountersAndIncrementsAreDecodedByTheirCoding) {
  Line({5, 16, 7});
  sim->With(0, [](auto& s) {
    s.status = Bytes(5, 0xFF);
    // An analog byte of 0xFF reads as 0xFF * 16 = 4080 on the scale of 4095. The object without a
    // negative minimum gets 4080 / 4095; the one from -100 to 100 gets 4080 / 2047 - 1, about
    // 0.993, which scales to about 99.3.
    s.analog[0] = Bytes(24, 0xFF);
    s.counters[0x17] = Bytes(32, 0);
    // Counters are four bytes with the lowest first, eight to a block of 32. Bytes 0x01 0x02 give
    // 0x0201, and a 0x80 in byte 7 is the top byte of counter 2. The increments below go the other
    // way round, with the high byte first.
    s.counters[0x17][0] = 0x01;
    s.counters[0x17][1] = 0x02;  // counter 1 = 0x0201
    s.counters[0x17][7] = 0x80;  // counter 2 = 0x80000000
    s.increments = {0x01, 0x02, 0x00, 0x05};
  });
  sim->With(1, [](auto& s) {
    s.status = Bytes(5, 0xFF);
    s.analog[0] = Bytes(48, 0);
    s.analog[0][0] = 0x00;
    // The value exceeds the 4095 of the scale. The object is held at 1.0, while the station image
    // keeps the raw 0x2000.
    s.analog[0][1] = 0x20;  // 0x2000: above 4095
  });
  sim->With(2, [](auto& s) {
    s.status = Bytes(10, 0xFF);
    s.counters[0x17] = s.counters[0x18] = Bytes(32, 0);
    s.counters[0x19] = Bytes(32, 0);
    s.counters[0x19][0] = 7;
  });
  Object_record& a1 = Object(Type_AI, 1, 1);
  Object_record& a2 = Object(Type_AI, 1, 2);
  a2.MIN_MAST_V = -100;
  a2.MAX_MAST_V = 100;
  Object_record& a16 = Object(Type_AI, 2, 1);
  a16.MAX_MAST_V = 10;
  Object_record& c1 = Object(Type_II, 1, 1);
  Object_record& c2 = Object(Type_II, 1, 2);
  c2.MAX_MAST_V = 1000;
  // With eight counters to a block, counter 17 is the first of the block asked for with code 0x19,
  // after 0x17 and 0x18.
  Object_record& c17 = Object(Type_II, 3, 17);  // counter 1 of the third block
  // The image starts at its highest value to show the wrap: 0xFFFF + 0x0102 = 0x10101, of which
  // 0x0101 remains.
  RLV_increment_image[1][0] = 0xFFFF;
  for (uint8_t s = 0; s < 3; ++s) Quiet_events(s);
  Started();
  Run_until([&] { return c17.Running && a16.Running && c1.Running; }, 600);
  EXPECT_DOUBLE_EQ(Value(a1), 4080.0 / 4095.0);
  EXPECT_DOUBLE_EQ(Value(a2), 4080.0 / 2047.0 - 1);
  EXPECT_EQ(RLV_analog_image[1][0], 4080);
  EXPECT_DOUBLE_EQ(Value(a16), 1.0) << "clamped";
  EXPECT_EQ(RLV_analog_image[2][0], 0x2000);
  EXPECT_DOUBLE_EQ(Value(c1), 0x0201);
  EXPECT_NEAR(Value(c2), 2147483.648, 0.5);
  EXPECT_EQ(RLV_counter_image[1][0], 0x0201);
  EXPECT_DOUBLE_EQ(Value(c17), 7);
  Run_until([&] { return RLV_increment_image[1][1] != 0; }, 200);
  EXPECT_EQ(RLV_increment_image[1][0], 0x0101) << "big-endian, modulo 65536";
  EXPECT_EQ(RLV_increment_image[1][1], 5);
  bool scaled = false;
  for (const Rec& r : records) scaled = scaled || (r.id == a2.MOOTMISE_ID && std::abs(r.value - 99.36) < 0.1);
  EXPECT_TRUE(scaled) << "the change record carries the scaled value";
}

// ------------------------------------------------------------ events

Bytes Event(uint8_t code, uint8_t seq, uint8_t second = 0x01, uint8_t month = 0x03) {
  return {code, 0x24, month, 0x05, 0x10, 0x20, second, 0x00, 0x0, seq};
}

class Ralvo_events : public Ralvo_line {
 protected:
  void SetUp() override {
    Ralvo_line::SetUp();
    Line({5});
    RLV_served_stations[1] = 1;
    sim->With(0, [](auto& s) {
      s.status = Bytes(5, 0xFF);
      s.analog[0] = Bytes(24, 0);
      s.counters[0x17] = Bytes(32, 0);
    });
    // Addresses 1 to 8 are created in order, so Object_table[a] is input a in these tests.
    for (int a = 1; a <= 8; ++a) Object(Type_BI, 1, a);
  }
  // The station ring's newest record holds sequence seq.
  static void Ring_newest(uint8_t seq, uint16_t at = 50) {
    RLV_event_record r;
    std::fill(std::begin(r.Bytes), std::end(r.Bytes), 0);
    r.Bytes[9] = r.Bytes[10] = seq;
    RLV_ring_write_index[1] = static_cast<uint16_t>(at - 1);
    Put_RLV_device_event(1, r);
  }
  void Chain(const std::vector<Bytes>& events) {
    sim->With(0, [&](auto& s) { s.events = events; });
    Started();
    // Step 103 alone is not enough, since a long chain is left open there and goes on at a later
    // visit. Event_reading tells that it has ended.
    Run_until([&] { return thread->Step_state == 103 && !thread->Event_reading; });
  }
  std::vector<int> Ring_codes_after(uint16_t from) {
    std::vector<int> codes;
    for (uint16_t i = from; i != RLV_ring_write_index[1];) {
      // Ring positions run from 1 to 200, and 1 follows 200. If nothing was added after from, the
      // result is empty.
      i = i >= 200 ? 1 : static_cast<uint16_t>(i + 1);
      codes.push_back(Read_RLV_event(1, i).Bytes[0]);
    }
    return codes;
  }
};

TEST_F(Ralvo_events, AChainStopsAtTheNewestKnownAndReplaysOldestFirstAcrossTheWraps) {
  Ring_newest(15, 199);  // the ring wraps after two more
  RLV_event_journal.Index = 2009;
  Chain({Event(3, 17, 0x03), Event(2, 16, 0x02), Event(1, 15, 0x01)});
  // Sequences 17 and 16 are new and 15 is known. They were read newest first but are stored oldest
  // first: code 2 at position 200, then code 3 at position 1. The journal does the same with
  // entries 2010 and 1.
  EXPECT_EQ(Ring_codes_after(199), (std::vector<int>{2, 3}));
  EXPECT_EQ(RLV_ring_write_index[1], 1);
  const RLV_event_record r = Read_RLV_event(1, 1);
  EXPECT_EQ(r.Bytes[9], 17);
  EXPECT_EQ(r.Bytes[10], 17);
  EXPECT_EQ(r.Bytes[11], 5) << "the device type";
  EXPECT_EQ(RLV_event_journal.Index, 1);
  EXPECT_EQ(RLV_event_journal.Entry[2010].Station, 1);
  EXPECT_EQ(RLV_event_journal.Entry[2010].Record.Bytes[0], 2);
  EXPECT_EQ(RLV_event_journal.Entry[1].Record.Bytes[0], 3);
  // Inputs 3 and 2 on, with the device's time.
  const Object_record& in3 = Object_table[3];
  // The input is the code plus one, so object 3 has its value from the event with code 2. That
  // event carries second 2, hence the 2000 in Milliseconds, which holds seconds and milliseconds
  // together.
  EXPECT_DOUBLE_EQ(Value(in3), 2.0);
  const Slot_time t = in3.Object_value_ring.Get(in3.Newest_slot).time;
  EXPECT_EQ(t.Milliseconds, 2000);
  EXPECT_EQ(t.Minute, 20);
  EXPECT_EQ(t.Hour, 10);
  EXPECT_EQ(t.Day, 5);
  EXPECT_EQ(t.Month, 3);
  EXPECT_EQ(t.Year, 24);
  EXPECT_EQ(sim->Requests()[1], "1 00 00");
}

// The chain stops at the device's own sequence last replayed, not at
// whatever the station ring's newest record holds: a status event appended
// meanwhile may carry the very number of the device's next event.
TEST_F(Ralvo_events, AStatusEventInTheRingDoesNotHideTheDevicesNextEvent) {
  Ring_newest(14);
  Chain({Event(3, 17, 0x03), Event(2, 16, 0x02), Event(1, 15, 0x01), Event(0, 14)});
  ASSERT_EQ(Ring_codes_after(50), (std::vector<int>{1, 2, 3}));
  // A status event of the station: the ring numbers it 18.
  Put_RLV_status_event(1, 5, 0);
  const uint16_t status_at = RLV_ring_write_index[1];
  // The ring goes on counting from 17 for its own status event. The device knows nothing of this
  // and gives its next event the number 18 as well; comparing with this record would take that
  // event for a known one.
  ASSERT_EQ(Read_RLV_event(1, status_at).Bytes[10], 18);
  // The device's own event 18.
  sim->With(0, [&](auto& st) { st.events = {Event(4, 18, 0x04), Event(3, 17, 0x03), Event(2, 16, 0x02)}; });
  Run_until([&] { return RLV_ring_write_index[1] != status_at; }, 400);
  ASSERT_EQ(Ring_codes_after(status_at), (std::vector<int>{4}));
  EXPECT_EQ(Read_RLV_event(1, RLV_ring_write_index[1]).Bytes[9], 18);
  EXPECT_DOUBLE_EQ(Value(Object_table[5]), 2.0) << "input 5 on";
  EXPECT_EQ(RLV_event_journal.Entry[RLV_event_journal.Index].Record.Bytes[0], 4);
}

TEST_F(Ralvo_events, TheFirstEventAlreadyKnownReplaysNothing) {
  // The first event read is the newest one known, so the chain ends at once and neither the ring
  // nor the journal moves.
  Ring_newest(17);
  Chain({Event(3, 17), Event(2, 16)});
  EXPECT_EQ(RLV_ring_write_index[1], 50);
  EXPECT_EQ(RLV_event_journal.Index, 0);
}

TEST_F(Ralvo_events, AGapDropsWhatWasReadUnlessTheNewerEndWasBlank) {
  // Sequence 100 occurs nowhere in the chains, so they cannot end at a known event. In the first,
  // 14 follows 17 where 16 was due, and the event read so far is dropped. In the second the newer
  // end has 255, taken as blank, and its event is kept.
  Ring_newest(100);
  Chain({Event(3, 17), Event(2, 14)});
  EXPECT_EQ(RLV_ring_write_index[1], 50);
  thread.reset();
  Chain({Event(4, 255), Event(2, 14)});
  EXPECT_EQ(Ring_codes_after(50), (std::vector<int>{4}));
}

TEST_F(Ralvo_events, AnInvalidTimeGoesOnWithTheObjectsTimeMarkedInvalid) {
  Ring_newest(14);
  Bytes bad = Event(36, 16);
  bad[2] = 0x13;  // month 13
  Chain({Event(3, 17), bad, Event(1, 15), Event(9, 14)});
  EXPECT_EQ(Ring_codes_after(50), (std::vector<int>{1, 36, 3}));
  // Code 36 is 32 + 4: input 5 going off. Its value is taken in spite of the bad month, but bit
  // 0x80 of the minute marks the time as invalid, as in the IEC 60870-5 time tag.
  const Object_record& in5 = Object_table[5];  // code 36: input 5 off
  EXPECT_DOUBLE_EQ(Value(in5), 1.0);
  const Slot_time t = in5.Object_value_ring.Get(in5.Newest_slot).time;
  EXPECT_EQ(t.Minute & 0x80, 0x80);
  EXPECT_EQ(t.Source, Slot_source_invalid);
}

TEST_F(Ralvo_events, AChainOfMoreThanTenGoesOnAtTheNextVisit) {
  std::vector<Bytes> events;
  // Sequences 30 down to 10 are 21 events, of which 10 is known and 20 are new. Taking the code
  // modulo 8 keeps the inputs within the eight objects of the fixture.
  for (int s = 30; s >= 10; --s) events.push_back(Event(static_cast<uint8_t>(s % 8), static_cast<uint8_t>(s)));
  Ring_newest(10);
  sim->With(0, [&](auto& s) { s.events = events; });
  Started();
  Run_until([&] { return thread->Step_state == 103; });
  EXPECT_TRUE(thread->Event_reading) << "still open after ten";
  EXPECT_EQ(thread->Event_count, 10);
  // Nothing is stored while the chain is open, since the oldest event has to go first and has not
  // been read yet. Once the chain ends, the 20 events go in together and the index moves from 50
  // to 70.
  EXPECT_EQ(RLV_ring_write_index[1], 50);
  Run_until([&] { return !thread->Event_reading; }, 2000);
  EXPECT_EQ(RLV_ring_write_index[1], 70) << "20 new events";
  EXPECT_EQ(Read_RLV_event(1, 70).Bytes[9], 30);
}

TEST_F(Ralvo_events, ASavedJournalEntryIsNeverOverwrittenAndTheStationIsToldEventsWait) {
  Ring_newest(15);
  RLV_event_journal.Index = 7;
  RLV_event_journal.Saved_index = 8;
  Chain({Event(2, 16), Event(1, 15)});
  // Index 7 moves to 8 for the event and then to 9 for an entry without an event: station 0xFFFF
  // and a code of 0xFF. That entry and the waiting flag tell readers of the journal that events
  // are held up.
  EXPECT_EQ(RLV_event_journal.Index, 9);
  EXPECT_EQ(RLV_event_journal.Entry[8].Record.Bytes[0], 2);
  EXPECT_EQ(RLV_event_journal.Entry[9].Station, static_cast<int16_t>(0xFFFF));
  EXPECT_EQ(RLV_event_journal.Entry[9].Record.Bytes[0], 0xFF);
  EXPECT_EQ(RLV_events_waiting[1], 1);
}

// ------------------------------------------------------------ commands

class Ralvo_commands : public Ralvo_line {
 protected:
  void SetUp() override {
    Ralvo_line::SetUp();
    Line({9, 9});
    for (uint8_t s = 0; s < 2; ++s) sim->With(s, [](auto& st) { st.status = Bytes(7, 0xFF); st.analog[0] = Bytes(16, 0); });
    feedback = &Object(Type_BO_S_E, 1, 5);
  }
  // The channel's request flag is set last, when object and kind already stand in the slot, so the
  // thread finds a whole command once it sees the flag. Bit 0x80 of object means on and the rest
  // is the output.
  void Command(int slot, uint16_t kind, int32_t object) {
    Controller_record& c = Channel_table[Ch].Slot[slot];
    c.TC_object = object;
    c.TC_operation_type = kind;
    Channel_table[Ch].TC_request = 1;
  }
  Object_record* feedback = nullptr;
};

TEST_F(Ralvo_commands, AnExecuteConfirmedStoresTheFeedbackAndEndsWith3) {
  Started();
  Command(1, TC_kind_point, 0x85);  // output 5 on
  Run_until([&] { return Channel_table[Ch].Slot[1].TC_operation_type == TC_executed; });
  EXPECT_EQ(Channel_table[Ch].Slot[1].TC_operation_type, TC_executed);
  const auto req = sim->Requests();
  // For this type the point sent is the output plus one, with the on bit kept: 0x85 becomes 0x86.
  // E7 is the select and 2F the execute, which must follow it directly.
  const auto sel = std::find(req.begin(), req.end(), "1 E7 86");
  ASSERT_NE(sel, req.end());
  EXPECT_EQ(*(sel + 1), "1 2F 86");
  EXPECT_DOUBLE_EQ(Value(*feedback), 2.0);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().kind, 'C');
  EXPECT_EQ(records.back().value, 2.0f);
  // The status and analogs of the commanded slot are read again.
  Run_until([&] { return thread->Step_state == 36; });
  const auto after = sim->Requests();
  EXPECT_NE(std::find(after.begin() + (sel - req.begin()), after.end(), "1 90 00"), after.end());
}

TEST_F(Ralvo_commands, ARefusedSelectOrAMissingExecuteSyncEndsWith6) {
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c == 0 ? "another point echoed" : "no execute sync");
    sim->With(0, [&](auto& s) {
      s.select_echo_offset = c == 0 ? 1 : 0;
      s.execute_sync = c != 0 ? false : true;
    });
    records.clear();
    Started();
    Command(1, TC_kind_point, 0x05);
    Run_until([&] { return Channel_table[Ch].Slot[1].TC_operation_type == TC_failed; });
    EXPECT_EQ(Channel_table[Ch].Slot[1].TC_operation_type, TC_failed);
    EXPECT_FALSE(feedback->Running) << "no feedback without the execute";
    const auto req = sim->Requests();
    // After a select that echoes another point no execute may go out. In the other round it has
    // gone out once and is not repeated, although its sync did not come: a second execute could
    // switch the output twice.
    EXPECT_EQ(std::count(req.begin(), req.end(), "1 2F 06"), c == 0 ? 0 : 1);
    // The channel table outlives the thread object, so the result and the time count of this
    // command have to be cleared by hand before the next round.
    Channel_table[Ch].Slot[1].TC_operation_type = TC_none;
    Channel_table[Ch].TC_time_count = 0;
    thread.reset();
    sim->Clear();
  }
}

// The pass that takes a command also runs the first-failure re-open of the
// port: the command is answered, and the next one is taken.
TEST_F(Ralvo_commands, ACommandTakenInThePassOfTheFirstFailureReopenIsAnsweredAndTheNextTaken) {
  Station_active = 0;
  comm_RLV_acq& t = Started();
  t.Pass();
  Station_active = 1;
  t.Pass();
  ASSERT_EQ(t.First_failure, 1);
  Run_until([&] { return t.Step_state == 4; });
  Channel_table[Ch].Slot[2].Contr_state = Contr_state_suspect;
  sim->With(1, [](auto& s) { s.fault = Fault::Silent; });
  Run_until([&] { return t.Consecutive_failures[2] != 0; });
  // The failure is already counted but the re-open has not run yet, so the command given here
  // falls into the very pass that closes and opens the port.
  Command(1, TC_kind_point, 0x85);
  t.Pass();
  EXPECT_EQ(t.First_failure, 0) << "the re-open ran in this pass";
  Controller_record& c = Channel_table[Ch].Slot[1];
  Run_until([&] { return Stage_of(c.TC_operation_type) == Command_stage::finished; }, 60);
  EXPECT_EQ(Stage_of(c.TC_operation_type), Command_stage::finished) << c.TC_operation_type;
  EXPECT_EQ(t.Command_slot, 0);
  Withdraw_command(Channel_table[Ch], 1);
  // The count is put back so that the second command can be taken at once; the restart test shows
  // a command still waiting while it stands at 1.
  Channel_table[Ch].TC_time_count = 0;
  Command(1, TC_kind_point, 0x85);
  Run_until([&] { return c.TC_operation_type == TC_executed; }, 60);
  EXPECT_EQ(c.TC_operation_type, TC_executed) << "the next command is carried out";
}

TEST_F(Ralvo_commands, TheLetterGSendsSelectAndExecuteInOneFrame) {
  Channel_table[Ch].Duplex_G = 1;
  Started();
  Command(2, TC_kind_point, 0x81);
  Run_until([&] { return Channel_table[Ch].Slot[2].TC_operation_type == TC_executed; });
  EXPECT_EQ(Channel_table[Ch].Slot[2].TC_operation_type, TC_executed);
  const auto f = sim->Frames();
  // The sums are those of single frames: 0x01 + 0xE7 + 0x82 = 0x16A gives 0x6A, and 0x01 + 0x2F +
  // 0x82 = 0xB2. The station must be able to take the two apart although they are sent together.
  const auto sel = std::find(f.begin(), f.end(), Bytes{0x01, 0xE7, 0x82, 0x6A});
  ASSERT_NE(sel, f.end());
  EXPECT_EQ(*(sel + 1), (Bytes{0x01, 0x2F, 0x82, 0xB2}));
}

TEST_F(Ralvo_commands, At110BaudTheExecuteFollowsTheSelectUnasked) {
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "execute synced" : "no execute sync");
    Line({9, 9}, 1);
    sim->With(0, [&](auto& s) { s.execute_sync = sync; });
    sim->Clear();
    records.clear();
    Started();
    Command(1, TC_kind_point, 0x85);
    const uint16_t result = sync ? TC_executed : TC_failed;
    Run_until([&] { return Channel_table[Ch].Slot[1].TC_operation_type == result; }, 50);
    EXPECT_EQ(Channel_table[Ch].Slot[1].TC_operation_type, result);
    const auto f = sim->Frames();
    const auto sel = std::find(f.begin(), f.end(), Bytes{0x00, 0xE7, 0x86, 0x6D});
    ASSERT_NE(sel, f.end());
    EXPECT_EQ(*(sel + 1), (Bytes{0x00, 0x2F, 0x86, 0xB5}));
    EXPECT_NE(std::find(waits.begin(), waits.end(), 1350), waits.end());
    const auto feedbacks = std::count_if(records.begin(), records.end(), [](const Rec& r) { return r.kind == 'C'; });
    // The execute is sent in both rounds, but the feedback is recorded only when its sync came;
    // otherwise the object would show a switching that nobody confirmed.
    EXPECT_EQ(feedbacks, sync ? 1 : 0);
    thread.reset();
    Channel_table[Ch].TC_time_count = 0;
  }
}

TEST_F(Ralvo_commands, ARestartIsSentAloneAndTheOtherCommandWaits) {
  Started();
  Command(1, TC_kind_restart, 0);
  Command(2, TC_kind_point, 0x85);
  Run_until([&] { return Channel_table[Ch].TC_time_count == 1; });
  EXPECT_TRUE(sim->Saw(Bytes{0x00, 0x02, 0x00, 0x02}));
  // A restart ends with the slot back at no command rather than at executed, as no reply confirms
  // it.
  EXPECT_EQ(Channel_table[Ch].Slot[1].TC_operation_type, TC_none);
  EXPECT_EQ(Channel_table[Ch].Slot[2].TC_operation_type, TC_kind_point) << "still waiting";
}

TEST_F(Ralvo_commands, AModuleCommandFeedsBackTheObjectItCommanded) {
  Line({81});
  sim->With(0, [](auto& s) {
    s.status = Bytes(6, 0x00);
    s.analog[0] = s.analog[1] = Bytes(16, 0);
    s.counters[0x17] = Bytes(32, 0);
  });
  Quiet_events(0);
  Started();
  Command(1, TC_kind_point, 0x85);
  Run_until([&] { return Channel_table[Ch].Slot[1].TC_operation_type == TC_executed; });
  const auto req = sim->Requests();
  EXPECT_NE(std::find(req.begin(), req.end(), "1 E7 85"), req.end()) << "the point is the object itself";
  EXPECT_DOUBLE_EQ(Value(*feedback), 2.0);

  // Point 0 names no output: an object at address 0 gets nothing.
  Object_record& zero = Object(Type_BO_S_E, 1, 0);
  Channel_table[Ch].TC_time_count = 0;
  Command(1, TC_kind_point, 0);
  Run_until([&] { return Channel_table[Ch].Slot[1].TC_operation_type == TC_executed; });
  EXPECT_EQ(Channel_table[Ch].Slot[1].TC_operation_type, TC_executed);
  EXPECT_FALSE(zero.Running);
}

TEST_F(Ralvo_commands, TheClockIsSetInBcdAndALostSyncResendsTheFrame) {
  Fake_clock clock(Time_record{2024, 7, 0, 14, 9, 38, 27, 500});
  Set_sys_clock(&clock);
  Channel_table[Ch].Slot[1].GI_request = 1;
  Channel_table[Ch].Slot[1].Aja_aadr = 2;
  // Two lost syncs make the first clock frame go out three times with the same value before the
  // rest of the sequence follows.
  sim->With(0, [](auto& s) { s.clock_syncs_lost = 2; });
  Started();
  Run_until([&] { return Channel_table[Ch].Slot[1].GI_request == 0; });
  // The clock is a local object, so the pointer to it is withdrawn before anything can leave the
  // test.
  Set_sys_clock(nullptr);
  EXPECT_EQ(Channel_table[Ch].Slot[1].GI_request, 0);
  std::vector<Bytes> clock_frames;
  for (const Bytes& f : sim->Frames())
    if (f[1] >= 0xF1 && f[1] <= 0xF6) clock_frames.push_back(f);
  auto frame = [](uint8_t code, uint8_t v) { return Bytes{0x00, code, v, static_cast<uint8_t>(code + v)}; };
  // The values are BCD, the decimal digits written as hex digits: year 24 is 0x24, day 14 is 0x14,
  // minute 38 is 0x38. The station byte is 0, so the sum is code plus value, for example 0xF5 +
  // 0x38 = 0x12D, sent as 0x2D.
  EXPECT_EQ(clock_frames, (std::vector<Bytes>{frame(0xF6, 0x29), frame(0xF6, 0x29), frame(0xF6, 0x29),
                                              frame(0xF1, 0x24), frame(0xF2, 0x07), frame(0xF3, 0x14),
                                              frame(0xF4, 0x09), frame(0xF5, 0x38)}));
  EXPECT_EQ(Current_time_record.Get().wMinute, 38);
}

// ------------------------------------------------------------ the thread

TEST(Ralvo_thread, StartedByItsClassNameItPollsAndEndsWithinOneExchange) {
  Reset_shared_state();
  Conf.error_count_for_reinit = 18;
  Ralvo_pty pty;
  ASSERT_TRUE(pty.Ok());
  Station_active = 1;
  {
    Ralvo_station_sim sim(pty.master);
    sim.With(0, [](auto& s) { s.status = Bytes(7, 0xFF); s.analog[0] = Bytes(16, 0); });
    // The second controller never answers: the thread waits on the line.
    Channel_record& ch = Configure_ralvo_line(Ch, {9, 9}, 6);
    Register_RLV_acq_class();
    Start_all_threads();
    EXPECT_TRUE(RLV_acq_threads[Ch].Is_running());
    // Once the request to the silent second controller has been seen, the thread is waiting for
    // its reply. The stop below therefore comes in the middle of an exchange, which is the slow
    // case.
    EXPECT_TRUE(sim.Saw(Bytes{0x01, 0xC6, 0x00, 0xC7}));
    const auto t0 = std::chrono::steady_clock::now();
    Stop_all_threads();
    // The thread must have ended before this block does, because the simulator and then the
    // pseudo-terminal it talks to are destroyed after it.
    ASSERT_TRUE(Worker_thread::Wait_all_ended(5000));
    // One read of a silent line and the failure's pauses at most.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(),
              3000);
    EXPECT_EQ(RLV_acq_threads[Ch].Running, 0);
    EXPECT_EQ(ch.In_use, 0);
    EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);
    Unregister_thread_classes();
  }
  Reset_shared_state();
}

}  // namespace
