// The IEC master's dial-up modem against a scripted modem (tests/Modem_sim.h)
// with a station behind it. The thread is built but not started: the test
// runs its routines and passes as the step machine and the dial scheduler
// would, and sees every wait it would have made. The waits also stand in for
// the passing time of the minute supervision, which counts a channel whose
// liveness flag was not cleared within a minute.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/Globals.h"
#include "core/Object_updates.h"
#include "core/State_codes.h"
#include "tests/IEC_master_fixture.h"
#include "tests/Modem_sim.h"
#include "tests/Status_objects.h"

namespace {

constexpr int32_t Channel_state_object = 500;
constexpr int32_t Connection_object = 501;
constexpr int32_t Failure_object_base = 600;  // + controller slot
// The slot number is added here as well, so slot 2 of a channel reports its failure on object 602
// and its state on object 702.
constexpr int32_t Controller_state_base = 700;

// A test configures the line first, then calls Started_modem, and from there drives the thread
// object by hand through Dial, Connect_passes or Passes_in_call. Everything runs on the test's own
// thread, so the modem's commands, the recorded waits and the channel table can be read between
// calls without locking. A test that needs another modem must replace and register it before
// Started_modem.
class IEC_modem : public IEC_master_line {
 protected:
  void SetUp() override {
    IEC_master_line::SetUp();
    modem = std::make_unique<Modem_sim>("fake-com1");
    // The factory is held as a raw pointer into the unique_ptr, so a test that replaces modem has
    // to register the new one again before a port is opened.
    Set_serial_port_factory(modem.get());
    Clear_status_object_requests();
    comm_IEC_acq::Set_wait_hook([this](int ms) {
      // The wait is recorded before on_wait runs, so a callback can read the wait it was called
      // for as waits.back().
      waits.push_back(ms);
      if (on_wait) on_wait();
      // The minute supervision: a flag still set a minute later is an alarm.
      elapsed_ms += ms;
      // Minutes are counted from the lengths of the waits, not from a clock. Each full minute
      // checks the watched channels and sets their flags again, so the thread has to clear them
      // anew within the next 60000 ms. The loop form lets one wait longer than a minute count for
      // several checks, and the remainder is carried over.
      while (elapsed_ms >= 60000) {
        elapsed_ms -= 60000;
        for (int c : watched) {
          if (Channel_table[c].Alive_check) ++supervision_alarms;
          Channel_table[c].Alive_check = 1;
        }
      }
    });
  }
  void TearDown() override {
    // The thread goes first, while the modem behind its port still exists; then the factory
    // pointer is cleared before the modem it points to is destroyed.
    thread.reset();
    Set_serial_port_factory(nullptr);
    modem.reset();
    // These are globals that some tests switch to RTS and CTS. They go back to DTR and DCD here so
    // that the next test does not inherit them.
    Offline_status_mask = 0x80;
    Offline_drop_code = 6;
    Offline_raise_code = 5;
    IEC_master_line::TearDown();
  }
  // Channel 1 on the modem with `controllers` devices; `number` as the
  // loader leaves it (without its '*' or '#').
  Channel_record& Modem_line(int controllers = 1, const std::string& number = "5551234") {
    return Modem_channel(Ch, controllers, number);
  }
  // Channel n on the same modem port, with the status objects above.
  Channel_record& Modem_channel(int n, int controllers, const std::string& number) {
    // The status object numbers do not depend on n. A test with two channels should give them to
    // only one, or it could not tell which channel set an object.
    Channel_record& ch = Configure_IEC_line(n, Protocol_iec, controllers, 1, 0);
    ch.TELEFONI_NR = number;
    // The allowed length of a call, from which Connection_time_left is filled when a call
    // connects; the tests look for this 300.
    ch.KANALI_MAX_AEG = 300;
    ch.Oleku_BI_IEC_S = Channel_state_object;
    ch.OLEMASOLU_BI_IEC_S = Connection_object;
    for (int k = 1; k <= controllers; ++k) {
      ch.Slot[k].RIKKE_BI_IEC_S = Failure_object_base + k;
      ch.Slot[k].Oleku_BI_IEC_S = Controller_state_base + k;
    }
    return ch;
  }
  comm_IEC_acq& Started_modem() {
    comm_IEC_acq& t = Started(1);
    // Drops what the start-up sent and set, so that a test can compare the command list as a
    // whole. The recorded waits are kept; a test that compares them in order clears them itself.
    modem->Clear_commands();
    Clear_status_object_requests();
    // The supervision has just looked.
    elapsed_ms = 0;
    // The flags start out set, so a thread that never clears them raises an alarm at the first
    // full minute.
    for (int c : watched) Channel_table[c].Alive_check = 1;
    return t;
  }
  // As the dial scheduler calls it.
  bool Dial(uint8_t channel) {
    // The request is put in place before the dial, since the dial itself may change it: the tests
    // find 0 after a failed one. A true result does not prove a connection, as a star number also
    // returns true with Modem_connected at 0.
    Channel_table[channel].Call_request = 6;
    return thread->Modem_dial(channel);
  }
  // Step-1 passes while the modem has something to say.
  bool Connect_passes() {
    // The unread count is looked at after the pass, so at least one pass is made even on a silent
    // line. False means that the modem's text is used up without an answered call, or that 200
    // passes were not enough.
    for (int i = 0; i < 200; ++i) {
      if (thread->Modem_connect()) return true;
      if (modem->Unread() == 0) return false;
    }
    return false;
  }
  // Passes of the running thread, as many as asked or until the call ends.
  int Passes_in_call(int n) {
    // The result is the number of passes after which the call was still up. If the call ends in
    // the third pass the result is 2, and a result equal to n means that it outlasted them all.
    for (int i = 0; i < n; ++i) {
      thread->IEC_pass();
      if (!thread->Modem_connected) return i;
    }
    return n;
  }
  int Status(int32_t object) {
    const std::map<int32_t, int> s = Status_objects_set();
    auto it = s.find(object);
    // An object that was never set gives -1, which keeps "left alone" apart from "set to 0".
    return it == s.end() ? -1 : it->second;
  }
  bool Hung_up() const {
    // Both the escape and the hang-up command must have been sent since the commands were last
    // cleared; their order is not checked here.
    const std::vector<std::string> c = modem->Commands();
    return std::find(c.begin(), c.end(), "+++") != c.end() && std::find(c.begin(), c.end(), "ATH\r\n") != c.end();
  }
  bool Answered() const {
    const std::vector<std::string> c = modem->Commands();
    return std::find(c.begin(), c.end(), "ATA\r\n") != c.end();
  }

  std::unique_ptr<Modem_sim> modem;
  std::function<void()> on_wait;
  // The channels whose flags the supervision looks at. A test that dials for a second channel adds
  // it, because the thread then has to keep both alive.
  std::vector<int> watched = {Ch};
  int64_t elapsed_ms = 0;
  int supervision_alarms = 0;
};

TEST_F(IEC_modem, StartUpSendsTheATStringsBetweenRaisingAndDroppingTheControlLine) {
  struct Case {
    const char* name;
    uint8_t gsm_initialization, boca;
    std::vector<std::string> commands;
    std::vector<std::string> lines;
  };
  const std::vector<std::string> all = {"AT+CLIP=1\r\n", "AT&C1\r\n",      "AT&D2\r\n",   "ATE0\r\n",
                                        "AT+IPR=9600\r\n", "AT+IFC=0,0\r\n", "AT+ICF=3,3\r\n", "AT\r\n",
                                        "ATX3\r\n",      "AT&S1\r\n",      "ATS7=60\r\n", "AT&W\r\n"};
  const std::vector<Case> cases = {
      {"siemens", 1, 0, all, {"dtr 1", "dtr 0"}},
      {"none", 0, 0, {"AT+CLIP=1\r\n"}, {"dtr 1", "dtr 0"}},
      {"boca_dtr_dcd", 0, 1, {"AT+CLIP=1\r\n"}, {"rts 1", "rts 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    modem = std::make_unique<Modem_sim>("fake-com1");
    Set_serial_port_factory(modem.get());
    Conf.gsm_initialization = c.gsm_initialization;
    // Codes 3 and 4 raise and drop RTS, 5 and 6 do the same for DTR; the expected line changes of
    // each case follow from this choice.
    Offline_raise_code = c.boca ? 3 : 5;
    Offline_drop_code = c.boca ? 4 : 6;
    Channel_record& ch = Modem_line(2);
    ch.Slot[2].In_use = 0;
    Clear_status_object_requests();
    // Built directly and not through Started_modem, which would clear the very start-up commands
    // this test compares.
    thread = std::make_unique<comm_IEC_acq>(static_cast<uint8_t>(Ch), uint8_t{1}, Thread_mark{});
    waits.clear();
    thread->Open_IEC_channel();
    const std::vector<std::string> sent = modem->Commands();
    // Must stop the test on failure: front() and begin() + 1 below are not valid on an empty list.
    ASSERT_GE(sent.size(), c.commands.size() + 1);
    EXPECT_EQ(sent.front(), "Start ") << "the greeting of every open";
    EXPECT_EQ(std::vector<std::string>(sent.begin() + 1, sent.end()), c.commands);
    EXPECT_EQ(modem->Line_changes(), c.lines);
    // 200 ms behind each command, then 300 ms before the line drops.
    std::vector<int> tail(waits.end() - static_cast<long>(c.commands.size()) - 1, waits.end());
    // With the full list of 12 commands the tail is 13 waits long: twelve of 200 and one of 300.
    // Waits made earlier in the opening fall outside it.
    std::vector<int> expected(c.commands.size(), 200);
    expected.push_back(300);
    EXPECT_EQ(tail, expected);
    EXPECT_EQ(thread->Line_on, 0);
    EXPECT_EQ(Status(Connection_object), 0);
    EXPECT_EQ(Status(Channel_state_object), 1);
    EXPECT_EQ(Status(Failure_object_base + 1), 0);
    EXPECT_EQ(Status(Failure_object_base + 2), -1) << "a controller not in use is left alone";
    EXPECT_EQ(ch.Slot[2].Contr_state, State_not_yet_known);
    EXPECT_EQ(thread->Current_controller, 1);
    // The thread must be gone before the next case replaces the modem its port came from.
    thread.reset();
  }
}

TEST_F(IEC_modem, ADialledCallPollsTheStationAndEndsWhenItsTimeIsUp) {
  Channel_record& ch = Modem_line();
  modem->Add_station(1);
  Started_modem();
  ASSERT_TRUE(Dial(1));
  EXPECT_EQ(modem->Commands(), (std::vector<std::string>{"ATD5551234\r\n"}));
  EXPECT_EQ(thread->Modem_connected, 1);
  EXPECT_EQ(thread->Line_on, 1);
  EXPECT_EQ(ch.Connection_time_left, 300);
  EXPECT_EQ(Status(Connection_object), 1);
  EXPECT_EQ(modem->Unread(), 0u) << "the CONNECT line was read and dropped";
  // The scheduler goes on at step 2.
  thread->IEC_step = 2;
  // A result of 40 means that the call was still up after the last pass, so the polling itself did
  // not end it.
  EXPECT_EQ(Passes_in_call(40), 40);
  EXPECT_GE(modem->Frames_to(1), 8);
  EXPECT_EQ(ch.Slot[1].Contr_state, State_working);
  EXPECT_EQ(ch.Call_request, 6);
  // The one-second tick has counted the call's time down.
  ch.Connection_time_left = 0;
  // Cleared so that the comparisons below cover the hang-up alone.
  modem->Clear_commands();
  waits.clear();
  Passes_in_call(10);
  EXPECT_EQ(thread->Modem_connected, 0);
  EXPECT_EQ(modem->Commands(), (std::vector<std::string>{"+++", "ATH\r\n"}));
  EXPECT_FALSE(modem->Carrier());
  EXPECT_FALSE(modem->Dtr());
  EXPECT_EQ(ch.Call_request, 0);
  EXPECT_EQ(Status(Connection_object), 0);
  EXPECT_EQ(Status(Failure_object_base + 1), 0) << "it answered in the call";
  ASSERT_GE(waits.size(), 5u);
  // The order matters: a Hayes modem takes +++ as an escape only with silence around it, and
  // without the escape ATH would go to the station as data.
  EXPECT_EQ(std::vector<int>(waits.begin(), waits.begin() + 5), (std::vector<int>{2000, 200, 3000, 200, 1000}));
}

TEST_F(IEC_modem, NoCarrierAfterTheWaitsHangsUpAndMarksTheSilentControllers) {
  // The thread of channel 1 dials channel 2 of its modem port.
  Configure_IEC_line(Ch, Protocol_iec, 1, 1, 0).TELEFONI_NR = "5551234";
  // Only channel 2 gets the status objects, so each status checked below was set for the dialled
  // channel and not for the thread's own.
  Channel_record& ch = Modem_channel(2, 2, "5552222");
  // Slot 2 counts as having answered, so its failure object must stay untouched (-1), while silent
  // slot 1 gets 1.
  ch.Slot[2].Answered_in_call = 1;
  modem->Let_calls_connect(false);
  watched = {Ch, 2};
  Started_modem();
  EXPECT_FALSE(Dial(2)) << "the scheduler then asks for a re-open";
  EXPECT_EQ(thread->Active_channel, 2);
  // 151 waits of 600 ms make 90.6 s, longer than the supervision minute, so at least one check
  // falls inside the carrier wait.
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 600), 151);
  EXPECT_TRUE(Hung_up());
  EXPECT_EQ(ch.Call_request, 0);
  EXPECT_EQ(thread->Modem_connected, 0);
  EXPECT_EQ(Status(Connection_object), 0);
  EXPECT_EQ(Status(Failure_object_base + 1), 1);
  EXPECT_EQ(Status(Failure_object_base + 2), -1);
  EXPECT_EQ(Status(Channel_state_object), 1);
  EXPECT_EQ(ch.Slot[1].Contr_state, State_not_yet_known);
  EXPECT_EQ(supervision_alarms, 0) << "the 90 s of the carrier wait keep the thread alive";
}

TEST_F(IEC_modem, AHangUpAskedDuringTheCarrierWaitEndsTheDial) {
  Channel_record& ch = Modem_line();
  modem->Let_calls_connect(false);
  Started_modem();
  int n = 0;
  // Counts waits of every length; the request changes in the twentieth, well inside the 151 waits
  // a full carrier wait takes.
  on_wait = [&] {
    if (++n == 20) ch.Call_request = 3;
  };
  EXPECT_FALSE(Dial(1));
  EXPECT_LT(std::count(waits.begin(), waits.end(), 600), 30);
  EXPECT_TRUE(Hung_up());
  EXPECT_EQ(ch.Call_request, 0);
}

TEST_F(IEC_modem, AThreadToldToEndLeavesEveryModemWaitAtOnce) {
  struct Case {
    const char* name;
    uint8_t star;
    bool incoming;
  };
  for (const Case& c : {Case{"carrier_wait_of_a_dial", 0, false}, Case{"answer_wait_of_a_star_call", 1, false},
                        Case{"carrier_wait_of_an_answer", 0, true}}) {
    SCOPED_TRACE(c.name);
    Channel_record& ch = Modem_line();
    ch.Phone_star = c.star;
    modem = std::make_unique<Modem_sim>("fake-com1");
    Set_serial_port_factory(modem.get());
    modem->Let_calls_connect(false);
    // Without result codes the star call gets no answer that could end its wait early, so only
    // Terminate can.
    modem->Set_result_codes(false);
    Started_modem();
    waits.clear();
    int n = 0;
    on_wait = [&] {
      if (++n == 5) thread->Terminate();
    };
    if (c.incoming) {
      modem->Call("5551234");
      EXPECT_FALSE(Connect_passes());
    } else {
      EXPECT_FALSE(Dial(1));
    }
    // The fifth wait carries the order to end, which leaves room for one more at most.
    EXPECT_LE(waits.size(), 6u);
    EXPECT_FALSE(Hung_up()) << "the end of the thread drops the line";
    // The callback refers to this turn's n, so it is emptied before n goes out of scope and before
    // the thread it calls is destroyed.
    on_wait = nullptr;
    thread.reset();
  }
}

TEST_F(IEC_modem, WithTheDialOutLineTheNumberIsAlsoQueuedForIt) {
  Conf.offline_dial_out = 1;
  Channel_record& ch = Modem_line();
  modem->Add_station(1);
  Started_modem();
  EXPECT_TRUE(Dial(1));
  EXPECT_EQ(Dial_out_number[1].Take(), "5551234");
  EXPECT_EQ(modem->Commands(), (std::vector<std::string>{"ATD5551234\r\n"})) << "dialled all the same";
  EXPECT_EQ(thread->Modem_connected, 1);
  // The request is already used up here although the call is connected; in a plain dial it stays
  // at 6 while the call is polled.
  EXPECT_EQ(ch.Call_request, 0);
}

TEST_F(IEC_modem, TheNumberIsDialledWholeAndAStarNumberIsHungUpAtOnce) {
  struct Case {
    const char* name;
    std::string number;
    uint8_t star;
    std::vector<std::string> commands;
    uint8_t connected;
  };
  const std::vector<Case> cases = {
      {"twenty_characters", "+3725551234567890123", 0, {"ATD+3725551234567890123\r\n"}, 1},
      {"star", "5551234", 1, {"ATD5551234\r\n", "+++", "ATH\r\n"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channel_record& ch = Modem_line(1, c.number);
    ch.Phone_star = c.star;
    modem = std::make_unique<Modem_sim>("fake-com1");
    Set_serial_port_factory(modem.get());
    modem->Add_station(1);
    Started_modem();
    // Both cases return true; only Modem_connected tells the kept call from the one hung up at
    // once.
    EXPECT_TRUE(Dial(1));
    EXPECT_EQ(modem->Commands(), c.commands);
    EXPECT_EQ(thread->Modem_connected, c.connected);
    // Dialling alone sends the station nothing; polling starts with the passes, and none are run
    // here.
    EXPECT_EQ(modem->Frames_to(1), 0);
    thread.reset();
  }
}

// With echo on (as modems ship, and as "none" for gsm_initialization leaves
// it) the dial command comes back at once: the star call still waits for the
// modem's answer before it hangs up.
TEST_F(IEC_modem, AStarCallOnAnEchoingModemWaitsForTheAnswerPastTheEcho) {
  Channel_record& ch = Modem_line();
  ch.Phone_star = 1;
  modem->Set_echo(true);
  // The modem gives no result of its own, so after the echo it stays silent until the callback
  // pushes one.
  modem->Set_dial_result("");
  Started_modem();
  constexpr int Answer_after_steps = 40;
  int steps = 0;
  on_wait = [&] {
    // Only the 100 ms waits are counted, and the answer is pushed once, at the fortieth, about 4 s
    // into the wait. A thread that took the echo for the answer would hang up long before.
    if (waits.back() == 100 && ++steps == Answer_after_steps) modem->Push("\r\nNO CARRIER\r\n");
  };
  EXPECT_TRUE(Dial(1));
  on_wait = nullptr;
  EXPECT_TRUE(Hung_up());
  EXPECT_GE(steps, Answer_after_steps) << "hung up before the modem answered";
  // Fewer than five further waits are allowed, which shows that the answer ended the wait and not
  // a time limit.
  EXPECT_LT(steps, Answer_after_steps + 5) << "hung up once the answer came";
  EXPECT_EQ(thread->Modem_connected, 0);
}

TEST_F(IEC_modem, WithOfflineControlBocaTheCallRunsOnRTSAndCTS) {
  struct Case {
    const char* name;
    uint8_t boca;
    Modem_sim::Carrier_line carrier;
    bool connects;
  };
  // Each way of control is tried with the carrier on its own line and on the other one. In the
  // last case mask 0x10 reads CTS while the modem signals on DCD, so the dial must fail and RTS
  // must be down again.
  const std::vector<Case> cases = {
      {"dtr_dcd", 0, Modem_sim::Carrier_line::dcd, true},
      {"dtr_ignores_cts", 0, Modem_sim::Carrier_line::cts, false},
      {"boca_rts_cts", 1, Modem_sim::Carrier_line::cts, true},
      {"boca_ignores_dcd", 1, Modem_sim::Carrier_line::dcd, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Offline_raise_code = c.boca ? 3 : 5;
    Offline_drop_code = c.boca ? 4 : 6;
    Offline_status_mask = c.boca ? 0x10 : 0x80;
    modem = std::make_unique<Modem_sim>("fake-com1");
    Set_serial_port_factory(modem.get());
    modem->Set_carrier_line(c.carrier);
    Modem_line();
    Started_modem();
    EXPECT_EQ(Dial(1), c.connects);
    EXPECT_EQ(c.boca ? modem->Rts() : modem->Dtr(), c.connects) << "the control line stays up in a call";
    thread.reset();
  }
}

TEST_F(IEC_modem, IncomingCallsAreAnsweredForTheirChannelOnly) {
  struct Case {
    const char* name;
    std::string caller;  // pushed as the modem sends it
    uint8_t hash;
    bool answered, hung_up;
    uint8_t active;
  };
  const std::string clip = "\r\nRING\r\n\r\n+CLIP: ";
  // There are three outcomes: answered for the matching channel, hung up when the number belongs
  // to no usable channel, and left ringing when no number is given and the channel has no hash.
  // Numbers must match whole: 3725550002 without its plus and 55512345 with a digit too many are
  // both refused.
  const std::vector<Case> cases = {
      {"own_number", clip + "\"5551234\",129\r\n", 0, true, false, 1},
      {"other_channel_in_use", clip + "\"+3725550002\",145\r\n", 0, true, false, 2},
      {"dial_up_pool", clip + "\"5550003\",129\r\n", 0, true, false, 3},
      {"twenty_characters", clip + "\"+3725551234567890123\",145\r\n", 0, true, false, 4},
      {"missing_plus", clip + "\"3725550002\",129\r\n", 0, false, true, 1},
      {"extra_digit", clip + "\"55512345\",129\r\n", 0, false, true, 1},
      {"channel_not_in_use", clip + "\"5550005\",129\r\n", 0, false, true, 1},
      {"withheld", clip + "\"\",128\r\n", 0, false, false, 1},
      {"ring_on_hash_channel", "\r\nRING\r\n", 1, true, false, 1},
      {"ring_on_plain_channel", "\r\nRING\r\n", 0, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channel_record& own = Modem_line();
    own.Phone_hash = c.hash;
    for (int n = 2; n <= 5; ++n) {
      Channel_record& o = Configure_IEC_line(n, Protocol_iec, 1, 1, 0);
      // Channels 2 to 5 name port 2, and calls for 2, 3 and 4 are still expected to be answered by
      // this thread.
      o.Port = 2;
    }
    Channel_table[2].TELEFONI_NR = "+3725550002";
    Channel_table[3].TELEFONI_NR = "5550003";
    Channel_table[3].In_use = 0;
    // Channel 3 is not in use but belongs to the pool, which is enough for its call to be taken.
    // Channel 5 has neither, and its caller is hung up on.
    Channel_table[3].Dialup_pool = 1;
    Channel_table[4].TELEFONI_NR = "+3725551234567890123";
    Channel_table[5].TELEFONI_NR = "5550005";
    Channel_table[5].In_use = 0;
    modem = std::make_unique<Modem_sim>("fake-com1");
    Set_serial_port_factory(modem.get());
    Started_modem();
    // Pushed as raw text, since the cases differ in the exact bytes the modem sends.
    modem->Push(c.caller);
    EXPECT_EQ(Connect_passes(), c.answered);
    EXPECT_EQ(Answered(), c.answered);
    EXPECT_EQ(Hung_up(), c.hung_up);
    EXPECT_EQ(thread->Active_channel, c.active);
    if (c.answered) {
      // The time comes from the channel the caller belongs to, not from the channel the thread was
      // started for.
      EXPECT_EQ(Channel_table[c.active].Connection_time_left, Channel_table[c.active].KANALI_MAX_AEG);
      EXPECT_EQ(thread->Line_on, 1);
    }
    thread.reset();
    // Blank records keep the pool and in-use marks out of the next case. This follows the end of
    // the thread, whose active channel may be one of these.
    for (int n = 2; n <= 5; ++n) Channel_table[n] = Channel_record{};
  }
}

TEST_F(IEC_modem, AnAnsweredCallWithoutCarrierIsHungUp) {
  Modem_line();
  modem->Let_calls_connect(false);
  Started_modem();
  modem->Call("5551234");
  EXPECT_FALSE(Connect_passes());
  EXPECT_TRUE(Answered());
  EXPECT_TRUE(Hung_up());
  // The carrier wait of an answered call goes in steps of 100 ms, 25.1 s in all, against 600 ms
  // steps and 90.6 s for a dialled one.
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 100), 251);
  EXPECT_EQ(supervision_alarms, 0);
}

TEST_F(IEC_modem, ACallOfSilentStationsEndsAfterTheirAllowedPollsUnlessAttemptsAreLeft) {
  for (uint8_t attempts : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(attempts));
    Channel_record& ch = Modem_line();
    modem = std::make_unique<Modem_sim>("fake-com1");
    Set_serial_port_factory(modem.get());
    // The station is added as a silent one: the carrier is there, but no poll gets a reply.
    modem->Add_station(1, true);
    Started_modem();
    ASSERT_TRUE(Dial(1));
    ch.Dial_attempts = attempts;
    thread->IEC_step = 2;
    const int passes = Passes_in_call(200);
    if (attempts == 0) {
      EXPECT_LT(passes, 200);
      EXPECT_TRUE(Hung_up());
      // The limit itself is still allowed; the hang-up comes when the count goes one past it.
      EXPECT_EQ(ch.Slot[1].Failed_polls, Failed_poll_limit + 1) << "hung up at the first poll over the limit";
      EXPECT_EQ(ch.Slot[1].Fail_flags & 1, 1) << "its objects marked not topical";
      EXPECT_EQ(ch.Call_request, 0);
      EXPECT_EQ(thread->IEC_step, 0);
    } else {
      // With an attempt left the same silence does not end the call, so all 200 passes are made.
      EXPECT_EQ(passes, 200);
      EXPECT_FALSE(Hung_up());
    }
    thread.reset();
  }
}

TEST_F(IEC_modem, ALostCarrierHangsUpAndMarksTheControllerOnce) {
  Channel_record& ch = Modem_line();
  modem->Add_station(1);
  Started_modem();
  ASSERT_TRUE(Dial(1));
  thread->IEC_step = 2;
  // Enough passes to bring the controller to working, so that the change of state after the
  // carrier is lost can be seen.
  Passes_in_call(20);
  ASSERT_EQ(ch.Slot[1].Contr_state, State_working);
  modem->Drop_carrier();
  modem->Clear_commands();
  Passes_in_call(5);
  EXPECT_EQ(thread->Modem_connected, 0);
  EXPECT_TRUE(Hung_up());
  EXPECT_EQ(ch.Slot[1].Fail_flags & 1, 1);
  EXPECT_EQ(ch.Slot[1].Contr_state, State_not_yet_known);
  EXPECT_EQ(thread->Line_on, 0);
  // With the line down, a check finds no carrier and leaves the line alone.
  modem->Clear_commands();
  EXPECT_FALSE(thread->Modem_carrier_check());
  EXPECT_TRUE(modem->Commands().empty());
}

TEST_F(IEC_modem, ACallWhoseLineCouldNotBeSwitchedEndsWithItsCarrier) {
  Channel_record& ch = Modem_line();
  modem->Add_station(1);
  modem->Set_lines_switchable(false);
  Started_modem();
  modem->Call("5551234");
  ASSERT_TRUE(Connect_passes());
  // The call is answered although the control line could not be raised, so Line_on stays 0 and the
  // end of the call has to be found from the carrier.
  EXPECT_EQ(thread->Line_on, 0);
  thread->Modem_connected = 1;  // as step 1 sets it
  thread->IEC_step = 2;
  Passes_in_call(20);
  ASSERT_EQ(ch.Slot[1].Contr_state, State_working);
  modem->Drop_carrier();
  EXPECT_LT(Passes_in_call(20), 20);
  // The next call is answered.
  modem->Clear_commands();
  modem->Call("5551234");
  // Runs whole passes and not Modem_connect, which shows that the step machine has returned by
  // itself to looking for calls.
  for (int i = 0; i < 200 && !Answered(); ++i) thread->IEC_pass();
  EXPECT_TRUE(Answered());
}

TEST_F(IEC_modem, NoCallIsAnsweredWhileAnotherThreadReopensItsPort) {
  Modem_line();
  Started_modem();
  modem->Call("5551234");
  // The test holds the guard in place of another thread. It is taken after the call has rung, so
  // the modem's text is already waiting.
  Reopen_guard other;
  ASSERT_TRUE(other.Held());
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(thread->Modem_connect());
  EXPECT_GT(modem->Unread(), 20u) << "the modem was not read";
  other.Release();
  // The same ring is answered once the guard is released, since its text stayed unread in the
  // meantime.
  EXPECT_TRUE(Connect_passes());
}

}  // namespace
