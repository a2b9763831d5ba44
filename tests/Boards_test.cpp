// The mimic board and the numeric display board threads against boards
// simulated on their serial port: the frames each state, value and request
// gives, the module bookkeeping with the board channel's status, the port
// re-open and the hand-over of the objects' board states. The threads run
// their passes on the test's thread; waits go to the frame's hook.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/Code_tables.h"
#include "core/Globals.h"
#include "core/Hand_over.h"
#include "core/Object_table.h"
#include "core/Serial_tables.h"
#include "core/Settings_file.h"
#include "field/Boards.h"
#include "platform/Serial_names.h"
#include "program/Shared_state.h"
#include "tests/Board_sims.h"
#include "tests/Status_objects.h"
#include "tests/Test_folder.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int Board_channel = 5;
constexpr int32_t Board_status_object = 900;

// Builds the expected frame: module - 1, code, output - 1, and the low byte of their sum. Mimic(3,
// 0x63, 5) gives 02 63 04 69, the bytes written out in the first case of the state table.
Bytes Mimic(int module, uint8_t code, int output) {
  const uint8_t a = static_cast<uint8_t>(module - 1), c = code, o = static_cast<uint8_t>(output - 1);
  return {a, c, o, static_cast<uint8_t>(a + c + o)};
}

// The board of record `Record` with its thread `T` on the simulated board
// `S`.
template <class T, class S, int Record>
class Board_fixture : public ::testing::Test {
 protected:
  static constexpr int record_ = Record;
  S& Sim() { return sim_; }
  // May be called again within a test: the new thread object is built, the former one is destroyed
  // by the assignment, and only then does the new one start. The simulator is cleared last, so the
  // frames a test reads are those sent after the start.
  T& Started() {
    thread = std::make_unique<T>(static_cast<uint8_t>(Record), Thread_mark{});
    thread->Start();
    Sim().Clear();
    return *thread;
  }
  // Passes until the board is idle with nothing left to do (at most n).
  void Run(int n = 200) {
    // Makes at least one pass, then stops as soon as no step, walk or raised flag is left. The
    // limit keeps a board that never becomes idle from hanging the test.
    for (int i = 0; i < n; ++i) {
      thread->Pass();
      if (thread->Step_state == 0 && !thread->Walk_active && !Work_waiting()) break;
    }
  }
  virtual bool Work_waiting() const = 0;
  void SetUp() override {
    Reset_shared_state();
    Working_folder = dir.Path();
    Conf.data_path = dir.Path();
    Station_active = 1;
    Conf.Max_failures = 3;
    Conf.error_count_for_reinit = 0;
    Conf.delay_before_reinit = 0;
    // Waits are recorded instead of slept, so the tests take no real time and can check which
    // waits were asked for.
    Field_thread::Set_wait_hook([this](int ms) { waits.push_back(ms); });
    Set_serial_port_factory(&sim_);
    Set_serial_port_map({{4, "sim-com4"}});
    Board_record& b = Board_table[record_];
    b.Port = 4;
    b.Baud_index = 8;
    b.In_use = 1;
    // The record names channel 5, and that channel names object 900 as its status. This is the
    // path by which module failures become the value that Board_status reads.
    b.Channel = Board_channel;
    Channel_table[Board_channel].Kanal = Board_channel;
    Channel_table[Board_channel].Oleku_BI_IEC_S = Board_status_object;
    Allocate_object_table(40);
    Object_count = 0;
  }
  // The hook captures the fixture, so it must be removed before the fixture goes.
  void TearDown() override {
    Field_thread::Set_wait_hook(nullptr);
    Set_serial_port_factory(nullptr);
    Set_serial_port_map({});
    Allocate_object_table(0);
    Reset_shared_state();
  }
  // Fills the next table position. Tests set Object_count to 0 to use position 1 again, but fields
  // not set here, such as Board_latch and Board_value, keep what the former case left. The
  // reference points into the table and holds only until the table is allocated anew.
  Object_record& Object(uint8_t type, int module, int output, uint8_t state) {
    Object_record& o = Object_table[static_cast<size_t>(++Object_count)];
    o.MOOTMISE_ID = 100 + Object_count;
    o.TUUP = type;
    o.KILBI_KONTR = static_cast<uint16_t>(module);
    o.KK_VALJUND = static_cast<int16_t>(output);
    o.Board_state = state;
    o.Running = 1;
    return o;
  }
  // Gives -1 while the status object has never been set, which keeps "not reported yet" apart from
  // a reported 0.
  int Board_status() {
    const auto set = Status_objects_set();
    auto it = set.find(Board_status_object);
    return it == set.end() ? -1 : it->second;
  }
  std::string Log() const { return dir.Read("cs_log.txt"); }

  // Declared before `thread`, so it is destroyed after it and outlasts the thread that uses its
  // port.
  S sim_{"sim-com4"};
  std::unique_ptr<T> thread;
  Test_folder dir;
  std::vector<int> waits;
};

// ------------------------------------------------------------ mimic board

class Mimic_board : public Board_fixture<Comm_MBoard, Mimic_board_sim, 1> {
 protected:
  bool Work_waiting() const override { return Mimic_refresh_flag || Mimic_ack_request || Mimic_test_request; }
};

struct Mimic_case {
  const char* what;
  uint8_t state;
  bool two_leds;
  std::vector<bool> answers;  // of the frames in turn; empty: all answered
  std::vector<Bytes> frames;  // module 3, output 5
};

// With two LEDs an output pairs with the next one, here 5 with 6, and the frames are numbered
// downwards: 4 is the first sent, 1 the last. A refused frame in the middle is repeated alone, but
// a refused last frame starts the whole list again, so 0x13 then takes eight frames. A state
// without frames, 0x14, is still taken and latched.
TEST_F(Mimic_board, EachStateSendsItsFramesInTheTablesOrder) {
  const Mimic_case cases[] = {
      {"0x12, one LED", 0x12, false, {}, {{0x02, 0x63, 0x04, 0x69}}},
      {"0x30, one LED: blinking off", 0x30, false, {}, {Mimic(3, 0x60, 5)}},
      {"0x40, one LED: error", 0x40, false, {}, {Mimic(3, 0x64, 5)}},
      {"0x10, two LEDs", 0x10, true, {}, {Mimic(3, 0x63, 6), Mimic(3, 0x63, 5)}},
      {"0x12, two LEDs", 0x12, true, {}, {Mimic(3, 0x64, 5), Mimic(3, 0x63, 6), Mimic(3, 0x62, 5)}},
      {"0x31, two LEDs", 0x31, true, {}, {Mimic(3, 0x64, 6), Mimic(3, 0x62, 6), Mimic(3, 0x61, 5)}},
      {"0x13, two LEDs: four frames",
       0x13,
       true,
       {},
       {Mimic(3, 0x64, 6), Mimic(3, 0x64, 5), Mimic(3, 0x62, 6), Mimic(3, 0x62, 5)}},
      {"0x13, the third unanswered: the third again",
       0x13,
       true,
       {true, true, false, true, true},
       {Mimic(3, 0x64, 6), Mimic(3, 0x64, 5), Mimic(3, 0x62, 6), Mimic(3, 0x62, 6), Mimic(3, 0x62, 5)}},
      {"0x13, the last unanswered: from frame 4 again",
       0x13,
       true,
       {true, true, true, false},
       {Mimic(3, 0x64, 6), Mimic(3, 0x64, 5), Mimic(3, 0x62, 6), Mimic(3, 0x62, 5), Mimic(3, 0x64, 6),
        Mimic(3, 0x64, 5), Mimic(3, 0x62, 6), Mimic(3, 0x62, 5)}},
      {"0x14: consumed, nothing sent", 0x14, false, {}, {}},
  };
  for (const Mimic_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Makes Object use position 1 again, so each case has just one object.
    Object_count = 0;
    Conf.double_signals_to_mimic_board = c.two_leds;
    Object_record& o = Object(Type_BI, 3, 5, c.state);
    Started();
    Sim().Script(c.answers);
    Mimic_refresh_flag = 1;
    Run();
    EXPECT_EQ(Sim().Frames(), c.frames);
    EXPECT_EQ(o.Board_state, 0) << "the state is taken";
    EXPECT_EQ(o.Board_latch, c.state);
  }
}

// Two separate checks are shown here. The object's type decides whether its module is marked used:
// modules 2 and 4 are marked though they send nothing, module 6 with its analogue object is not.
// Output and state then decide whether a frame goes out, which leaves only module 7.
TEST_F(Mimic_board, AnObjectWithoutAStateOrOutputIsPassedOverButMarksItsModuleUsed) {
  Object(Type_BI, 2, 0, 0x12);     // no output
  Object(Type_BI_DBL, 4, 1, 0x05);  // no state above 15
  Object(Type_AI, 6, 1, 0x12);     // not a digital type
  Object(Type_B_PS, 7, 9, 0x11);
  Started();
  Mimic_refresh_flag = 1;
  Run();
  EXPECT_EQ(Sim().Frames(), (std::vector<Bytes>{Mimic(7, 0x62, 9)}));
  EXPECT_EQ(Board_table[1].Module[2].Board_module_used, 1);
  EXPECT_EQ(Board_table[1].Module[4].Board_module_used, 1);
  EXPECT_EQ(Board_table[1].Module[6].Board_module_used, 0);
  EXPECT_EQ(Object_table[1].Board_state, 0x12) << "an object without output keeps its state";
}

TEST_F(Mimic_board, AcknowledgementAndTestCodesGoToTheUsedModulesOnly) {
  Board_table[1].Module[2].Board_module_used = 1;
  // Module 32 travels as 0x1F, so its acknowledgement is 1F 70 00 8F. These codes address a module
  // as a whole and carry output 1, sent as 0.
  Board_table[1].Module[32].Board_module_used = 1;
  Started();
  Mimic_ack_request = 1;
  Run();
  EXPECT_EQ(Sim().Frames(), (std::vector<Bytes>{Mimic(2, 0x70, 1), Mimic(32, 0x70, 1)}));
  EXPECT_EQ(Mimic_ack_request, 0);
  Sim().Clear();
  // The code is set before the request is raised, because the request makes the passes send
  // whatever code stands there.
  Mimic_test_code = 0x51;
  Mimic_test_request = 1;
  Run();
  EXPECT_EQ(Sim().Frames(), (std::vector<Bytes>{Mimic(2, 0x51, 1), Mimic(32, 0x51, 1)}));
}

TEST_F(Mimic_board, FailuresRaiseTheBoardChannelsStatusAndAnAnswerClearsIt) {
  Conf.error_count_for_reinit = 100;  // no re-open here
  Object_record& o = Object(Type_BI, 3, 5, 0x12);
  // This object has nothing to send, so module 4 never fails. The channel's status still goes to 1
  // below: one failed module is enough.
  Object(Type_BI, 4, 1, 0);
  Started();
  EXPECT_EQ(Board_table[1].Module[3].Board_module_state, Board_module_unknown);
  Sim().Silence(3, true);
  Mimic_refresh_flag = 1;
  for (int i = 0; i < 3; ++i) thread->Pass();  // the take, then two failures
  EXPECT_EQ(Board_table[1].Module[3].Board_module_state, Board_module_failing);
  // Not 1 rather than 0, because the status may not have been reported at all by now.
  EXPECT_NE(Board_status(), 1);
  thread->Pass();  // the third: Max_failures
  EXPECT_EQ(Board_table[1].Module[3].Board_module_state, Board_module_failed);
  EXPECT_EQ(Board_status(), 1);
  Run();
  EXPECT_EQ(Sim().Frames().size(), 7u) << "seven tries of one frame";
  EXPECT_EQ(o.Board_state, 0x12) << "given back for a later walk";
  EXPECT_EQ(Board_table[1].Module[3].Board_module_errors, 7);

  Sim().Silence(3, false);
  // The state given back is not sent by itself; a raised refresh flag starts the walk that finds
  // it again. One answered frame then clears both the module's failure and the channel's status.
  Mimic_refresh_flag = 1;
  Run();
  EXPECT_EQ(Board_table[1].Module[3].Board_module_state, Board_module_answering);
  EXPECT_EQ(Board_status(), 0);
  EXPECT_EQ(o.Board_state, 0);
}

TEST_F(Mimic_board, ANewerStateReplacesTheFailingOneAndIsNotOverwrittenWhenGivenBack) {
  Conf.error_count_for_reinit = 100;
  Object_record& o = Object(Type_BI, 3, 5, 0x12);
  Started();
  Sim().Silence(3, true);
  int frames = 0;
  // The callback runs inside the thread's own pass and so stands in for another thread writing in
  // the middle of a try. It raises no refresh flag: the retry itself must pick up 0x30.
  Sim().On_frame([&](const Bytes&) {
    if (++frames != 2) return;
    o.Board_state = 0x30;  // while the second try fails
    Sim().Silence(3, false);
  });
  Mimic_refresh_flag = 1;
  Run();
  EXPECT_EQ(Sim().Frames(), (std::vector<Bytes>{Mimic(3, 0x63, 5), Mimic(3, 0x63, 5), Mimic(3, 0x60, 5)}))
      << "the retry shows the newer state";
  EXPECT_EQ(o.Board_state, 0);
  EXPECT_EQ(o.Board_latch, 0x30);

  // A state written while the last try goes out stays, whatever was given
  // back.
  Object_record& p = Object(Type_BI, 3, 6, 0x12);
  Sim().Silence(3, true);
  // Counts anew for the second object. Its seventh try is the last, after which the thread gives
  // 0x12 back; the 0x11 written during that try is newer and must win.
  frames = 0;
  Sim().On_frame([&](const Bytes&) {
    if (++frames == 7) p.Board_state = 0x11;
  });
  Mimic_refresh_flag = 1;
  Run();
  // Removes the callback, which refers to local variables of this test.
  Sim().On_frame(nullptr);
  EXPECT_EQ(p.Board_state, 0x11);
}

// The first frame of 0x13 is answered and the second refused, while 0x10 arrives. The thread must
// not carry on at the same place in the list: 0x10 has only two frames, and both have to follow,
// starting with output 6.
TEST_F(Mimic_board, WithTwoLedsANewerStateRestartsTheFramesOfTheNewState) {
  Conf.double_signals_to_mimic_board = 1;
  Conf.error_count_for_reinit = 100;
  Object_record& o = Object(Type_BI, 3, 5, 0x13);
  Started();
  Sim().Script({true, false});
  int frames = 0;
  Sim().On_frame([&](const Bytes&) {
    if (++frames == 2) o.Board_state = 0x10;  // while frame 3 fails
  });
  Mimic_refresh_flag = 1;
  Run();
  Sim().On_frame(nullptr);
  EXPECT_EQ(Sim().Frames(),
            (std::vector<Bytes>{Mimic(3, 0x64, 6), Mimic(3, 0x64, 5), Mimic(3, 0x63, 6), Mimic(3, 0x63, 5)}));
  EXPECT_EQ(o.Board_latch, 0x10);
}

// The frame carries output - 1 in one byte, so 1 to 256 can be named. With two LEDs the next
// output must fit as well: 255 needs 256, sent as 255, and is shown; 256 would need 257 and is
// not.
TEST_F(Mimic_board, AnOutputTheFrameCannotNameIsLoggedOnceAndNotShown) {
  struct Case {
    int output;
    bool two;
    bool shown;
  } cases[] = {{256, false, true}, {256, true, false}, {255, true, true}, {300, false, false}, {-2, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    Object_count = 0;
    Conf.double_signals_to_mimic_board = c.two;
    Object(Type_BI, 3, c.output, 0x10);
    Started();
    Mimic_refresh_flag = 1;
    Run();
    EXPECT_EQ(!Sim().Frames().empty(), c.shown);
  }
  const std::string log = Log();
  const std::string line = "Mimic board output out of range, object & output :";
  EXPECT_NE(log.find(line), std::string::npos);
  // A second walk over the same object logs nothing more.
  const size_t before = std::count(log.begin(), log.end(), '\n');
  Object_table[1].Board_state = 0x10;
  Mimic_refresh_flag = 1;
  Run();
  const std::string after = Log();
  EXPECT_EQ(static_cast<size_t>(std::count(after.begin(), after.end(), '\n')), before);
}

TEST_F(Mimic_board, TheReopenIsOneAttemptWhileActiveAndAlwaysFreesTheGuard) {
  // The very first unanswered frame now marks the module failed, so each try is a possible cause
  // for a re-open.
  Conf.Max_failures = 1;
  Object(Type_BI, 3, 5, 0x12);
  Started();
  Sim().Silence(3, true);
  Station_active = 0;
  const int opens = Sim().Opens();
  Mimic_refresh_flag = 1;
  Run();
  EXPECT_EQ(Sim().Opens(), opens) << "no re-open on a Standby concentrator";

  Station_active = 1;
  Sim().Set_openable(false);
  Object_table[1].Board_state = 0x12;
  Mimic_refresh_flag = 1;
  // The first pass takes the object, the second sends the frame and fails.
  thread->Pass();
  thread->Pass();  // a failure: the re-open, whose port does not come back
  EXPECT_FALSE(Reopen_lock_held()) << "the guard is free after one attempt";
  EXPECT_FALSE(thread->Port_open());
  // Set by the test to see whether a pass clears it. It must stay 1 while the port is closed, so
  // that the liveness check can tell a board without a line from a working one.
  Board_table[1].Supervision = 1;
  waits.clear();
  thread->Pass();
  EXPECT_EQ(waits, std::vector<int>{600}) << "the open is tried again as a step";
  EXPECT_EQ(Board_table[1].Supervision, 1) << "an unopened board is not alive";
  Sim().Set_openable(true);
  // This pass opens the port; the supervision byte is looked at only after one more pass.
  thread->Pass();
  EXPECT_TRUE(thread->Port_open());
  thread->Pass();
  EXPECT_EQ(Board_table[1].Supervision, 0);
}

TEST_F(Mimic_board, AnActivationReopensAFailedBoardAtTheNextBroadcast) {
  Conf.error_count_for_reinit = 5;
  Conf.Max_failures = 1;
  // The failures gather while the station is not active, when no re-open is made. `opens` is taken
  // after them, so only what the activation brings is counted.
  Station_active = 0;
  Object(Type_BI, 3, 5, 0x12);
  Started();
  Sim().Silence(3, true);
  Mimic_refresh_flag = 1;
  Run();
  EXPECT_EQ(Board_table[1].Module[3].Board_module_state, Board_module_failed);
  const int opens = Sim().Opens();
  Station_active = 1;
  // Module 3 is still silent, so the broadcast fails there. That failure brings exactly one
  // re-open, and the module stays failed until it answers a frame.
  Mimic_ack_request = 1;
  for (int i = 0; i < 6; ++i) thread->Pass();  // to module 3 of the broadcast
  EXPECT_EQ(Sim().Opens(), opens + 1);
  EXPECT_EQ(Board_table[1].Module[3].Board_module_state, Board_module_failed) << "a re-open keeps the states";
}

// Board record 1 and channel 1 share a number but nothing else; the board's own channel is 5.
// Ending the thread must clear the record's In_use and leave channel 1 as it was.
TEST_F(Mimic_board, TheThreadKeysItsRecordsLineAndEndsOnItsRecordNotOnTheChannelOfItsNumber) {
  Board_table[1].RTS_mode = 1;
  Board_table[1].Viide = 20;
  Channel_table[1].In_use = 1;  // the channel whose number the record shares
  Channel_table[1].Alive_check = 1;
  Object(Type_BI, 3, 5, 0x12);
  Started();
  waits.clear();
  Mimic_refresh_flag = 1;
  Run();
  EXPECT_EQ(Sim().Frames(), std::vector<Bytes>{Mimic(3, 0x63, 5)});
  const auto rts = Sim().Rts_changes();
  ASSERT_GE(rts.size(), 2u);
  // RTS goes on before the frame and off after it, so the last two changes are on, then off.
  EXPECT_TRUE(rts[rts.size() - 2]);
  EXPECT_FALSE(rts.back());
  EXPECT_GE(std::count(waits.begin(), waits.end(), 20), 2) << "Viide before and after the frame";
  thread->Terminate();
  // A pass that returns false tells the caller that the thread has ended.
  EXPECT_FALSE(thread->Pass());
  EXPECT_EQ(Board_table[1].In_use, 0);
  EXPECT_EQ(Channel_table[1].In_use, 1);
  EXPECT_EQ(Channel_table[1].Alive_check, 1);
}

// ---------------------------------------------------------- numeric board

class Numeric_board : public Board_fixture<Comm_Board_N, Numeric_board_sim, 2> {
 protected:
  // Only the refresh flag counts here. For the clock and the on, off and brightness requests, Run
  // goes by the thread's step and walk alone.
  bool Work_waiting() const override { return Numeric_refresh_flag != 0; }
  Object_record& Analog(int module, float value, uint8_t state) {
    // The output is 0: a numeric module shows one value, so unlike on the mimic board an object
    // without an output is still shown.
    Object_record& o = Object(Type_AI, module, 0, state);
    o.Board_value = value;
    return o;
  }
};

TEST(Numeric_text, ValuesShowFiveSignificantDigitsInSixCharacters) {
  struct Case {
    double v;
    const char* text;
    bool unshowable;
  } cases[] = {
      {3.14159, "3.1416", false},     {0, "0.0000", false},         {-2.5, "-2.500", false},
      {12345.6, "12346.", false},     {99999.4, "99999.", false},   {99999.6, " E   E", true},
      {1.5e6, " E   E", true},        {-1.5e6, " E   E", true},    {0.000012, "0.0000", false},
      {std::numeric_limits<double>::quiet_NaN(), " E   E", true},
      {std::numeric_limits<double>::infinity(), " E   E", true},
  };
  for (const Case& c : cases) {
    bool bad = false;
    EXPECT_EQ(Numeric_value_text(c.v, &bad), c.text) << c.v;
    EXPECT_EQ(bad, c.unshowable) << c.v;
  }
  EXPECT_EQ(Numeric_clock_text(7, 5), "07-05.");
  EXPECT_EQ(Numeric_clock_text(23, 59), "23-59.");
}

TEST(Numeric_frames, EachCommandHasItsLayout) {
  // These ten bytes open each command, which puts the module's two digits at indexes 10 and 11,
  // where later tests read them.
  const Bytes head = {0x07, 'V', 'E', 'L', 'S', 'K', 'U', 'R', 'A', ' '};
  auto with = [&](std::initializer_list<uint8_t> rest) {
    Bytes b = head;
    b.insert(b.end(), rest);
    return b;
  };
  // The module goes as two decimal digits in plain binary, not as characters: 12 becomes 1, 2.
  EXPECT_EQ(Numeric_on_frame(12), with({1, 2, 'O', 'N'}));
  EXPECT_EQ(Numeric_off_frame(7), with({0, 7, 'O', 'F', 'F'}));
  // Only the low byte of the brightness is sent, so 0x132 becomes 0x32.
  EXPECT_EQ(Numeric_brightness_frame(3, 0x132), with({0, 3, 'B', 'R', 'I', 'G', 'H', ' ', 0x32}));
  // The command is padded with blanks to six characters, and the colour follows as three bytes,
  // highest first: 0xD020 becomes 00 D0 20.
  EXPECT_EQ(Numeric_colour_frame(32, 0xD020), with({3, 2, 'C', 'O', 'L', ' ', ' ', ' ', 0x00, 0xD0, 0x20}));
  EXPECT_EQ(Numeric_text_frame(1, "-----"),
            with({0, 1, 'T', 'E', 'X', 'T', ' ', ' ', '-', '-', '-', '-', '-', 0x00}));
  // A short text is still sent as six bytes: 10 + 2 + 6 + 6 = 24. A colour frame has three bytes
  // in their place, which makes 21.
  EXPECT_EQ(Numeric_text_frame(1, "x").size(), 24u);
  EXPECT_EQ(Numeric_colour_frame(1, 0).size(), 21u);
}

struct Value_case {
  const char* what;
  float value;
  bool running;
  uint8_t state;
  std::string text;
  // A pointer to a member, so a case names the setting and the test reads its value from Conf when
  // it compares.
  int32_t Settings::*colour;
  uint8_t latch;
};

// When the value itself cannot be shown, or the object is not running, the latch has bit 0 added:
// 16 becomes 17 and 2 becomes 3. The colour follows the state all the same. The dashes are five
// characters and a zero byte, so that case gives the string its length; without it the text would
// end at the dashes.
TEST_F(Numeric_board, AValueShowsInTheColourOfItsState) {
  const Value_case cases[] = {
      {"3.14159, state 1", 3.14159f, true, 1, "3.1416", &Settings::ok_color, 1},
      {"1.5 million, state 16", 1.5e6f, true, 16, " E   E", &Settings::error_color, 17},
      {"not running", 7.0f, false, 2, std::string("-----\0", 6), &Settings::alarm_color, 3},
      {"state 0x15", 1.0f, true, 0x15, "1.0000", &Settings::impossible_color, 0x15},
      {"state 4", 1.0f, true, 4, "1.0000", &Settings::critical_color, 4},
  };
  for (const Value_case& c : cases) {
    SCOPED_TRACE(c.what);
    Object_count = 0;
    Object_record& o = Analog(12, c.value, c.state);
    o.Running = c.running;
    Started();
    Numeric_refresh_flag = 1;
    Run();
    const auto f = Sim().Frames();
    // One frame for the text and one for the colour, in that order; module 12 shows as the digits
    // 1 and 2.
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0][10], 1);
    EXPECT_EQ(f[0][11], 2);
    EXPECT_EQ(Numeric_board_sim::Text(f[0]), c.text);
    EXPECT_EQ(Numeric_board_sim::Colour(f[1]), Conf.*c.colour);
    EXPECT_EQ(o.Board_latch, c.latch);
    EXPECT_EQ(o.Board_state, 0);
  }
}

// Both the letters and the closing 0xFF are needed: "OO" alone is refused, and so is a third O in
// place of 0xFF. After a refusal the colour is never sent, and the state is given back once the
// seven tries are used up.
TEST_F(Numeric_board, OnlyOhOhOrOhFollowedByFFAccepts) {
  struct Case {
    Bytes reply;
    bool accepted;
  } cases[] = {
      {{'O', 'O', 0xFF}, true}, {{'O', 0xFF}, true},      {{'O', 0x41}, false}, {{'O', 'O', 'O'}, false},
      {{'O'}, false},           {{}, false},              {{'o', 0xFF}, false}, {{'O', 'O'}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.reply));
    Object_count = 0;
    Object_record& o = Analog(3, 1.0f, 1);
    Sim().Set_reply(c.reply);
    Started();
    Numeric_refresh_flag = 1;
    Run();
    const auto f = Sim().Frames();
    // Accepted: text and colour; refused: the text seven times.
    EXPECT_EQ(f.size(), c.accepted ? 2u : 7u);
    EXPECT_EQ(o.Board_state, c.accepted ? 0 : 1);
  }
}

TEST_F(Numeric_board, TheClockGoesToItsModuleOnceAMinute) {
  Conf.time_brd_address = 7;
  Time_record t;
  t.wHour = 7;
  t.wMinute = 5;
  Current_time_record.Set(t);
  Started();
  Run(3);
  auto f = Sim().Frames();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0][10], 0x00);
  EXPECT_EQ(f[0][11], 0x07);
  EXPECT_EQ(Numeric_board_sim::Text(f[0]), "07-05.");
  EXPECT_EQ(Numeric_board_sim::Colour(f[1]), Conf.time_color);
  Sim().Clear();
  // The clock is sent when the minute differs from the last one shown, so passes within the same
  // minute send nothing.
  Run(3);
  EXPECT_TRUE(Sim().Frames().empty()) << "the same minute again";
  t.wMinute = 6;
  Current_time_record.Set(t);
  Run(3);
  ASSERT_EQ(Sim().Frames().size(), 2u);
  EXPECT_EQ(Numeric_board_sim::Text(Sim().Frames()[0]), "07-06.");
}

TEST_F(Numeric_board, ARefusedClockColourIsRepeatedNotTheText) {
  Conf.time_brd_address = 7;
  Started();
  // The text is accepted, the colour refused twice and then accepted, which gives one TEXT and
  // three COL frames.
  Sim().Script({true, false, false, true});
  Run(10);
  const auto f = Sim().Frames();
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(Numeric_board_sim::Command(f[0]), "TEXT");
  for (int i = 1; i < 4; ++i) EXPECT_EQ(Numeric_board_sim::Command(f[i]), "COL") << i;
}

TEST_F(Numeric_board, RequestsGoToTheUsedModulesAndTheClockModule) {
  Conf.time_brd_address = 7;
  Board_table[2].Module[3].Board_module_used = 1;
  Started();
  // Makes the current minute count as already shown. Otherwise the clock's text and colour would
  // mix with the two frames expected for each request.
  Last_clock_minute = static_cast<int16_t>(Current_time_record.Get().wMinute);
  struct Case {
    std::atomic<uint8_t>* request;
    std::string command;
  } cases[] = {{&Numeric_on_request, "ON"}, {&Numeric_off_request, "OFF"}, {&Numeric_brightness_request, "BRIGH"}};
  Numeric_brightness = 77;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Sim().Clear();
    *c.request = 1;
    Run(40);
    const auto f = Sim().Frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(Numeric_board_sim::Module(f[0]), 3);
    // Module 7 has no object and is not marked used; it is reached only because it is the clock's
    // module.
    EXPECT_EQ(Numeric_board_sim::Module(f[1]), 7);
    EXPECT_EQ(Numeric_board_sim::Command(f[0]), c.command);
    EXPECT_EQ(*c.request, 0);
  }
  // The simulator is cleared at the start of each case, so these are the frames of the last one,
  // brightness, whose final byte is the level.
  EXPECT_EQ(Sim().Frames()[0].back(), 77);
}

TEST_F(Numeric_board, TheReopenWaitsUntilEveryUsedModuleFailed) {
  Conf.Max_failures = 1;
  Analog(3, 1.0f, 1);
  Analog(4, 1.0f, 0);
  Board_table[2].Module[3].Board_module_used = 1;  // as the loader sets them
  Board_table[2].Module[4].Board_module_used = 1;
  Started();
  Sim().Silence(3, true);
  Numeric_refresh_flag = 1;
  Run();
  EXPECT_EQ(Board_table[2].Module[3].Board_module_state, Board_module_failed);
  EXPECT_EQ(Board_status(), 1);
  // Still the one open made at the start, although module 3 has used up its tries and the
  // channel's status is already 1.
  EXPECT_EQ(Sim().Opens(), 1) << "module 4 is not failed";
  EXPECT_FALSE(Reopen_lock_held());
  // Set by hand in place of real failures on module 4. The next refused frame on module 3 then
  // finds no used module left that has not failed, and the port is opened again.
  Board_table[2].Module[4].Board_module_state = Board_module_failed;
  Object_table[1].Board_state = 1;
  Numeric_refresh_flag = 1;
  Run();
  EXPECT_GT(Sim().Opens(), 1);
  EXPECT_FALSE(Reopen_lock_held());
}

TEST_F(Numeric_board, AnUnopenedPortIsTriedAgainAndTheBoardIsNotAliveMeanwhile) {
  Sim().Set_openable(false);
  Analog(3, 2.0f, 1);
  Started();
  EXPECT_FALSE(thread->Port_open());
  Board_table[2].Supervision = 1;
  Numeric_refresh_flag = 1;
  waits.clear();
  thread->Pass();
  thread->Pass();
  // Each pass makes one attempt and one wait instead of looping inside the pass, so the thread can
  // still be stopped between attempts.
  EXPECT_EQ(waits, (std::vector<int>{600, 600}));
  EXPECT_EQ(Board_table[2].Supervision, 1);
  EXPECT_EQ(Object_table[1].Board_state, 1) << "nothing taken while the line is closed";
  const std::string log = Log();
  ASSERT_NE(log.find("not opened"), std::string::npos);
  // The first and the last match are at the same place, so the message stands in the log once
  // despite the repeated attempts.
  EXPECT_EQ(log.find("not opened"), log.rfind("not opened")) << "logged once";
  Sim().Set_openable(true);
  // This pass opens the port. The refresh flag raised before is still waiting, so Run shows the
  // value without a new request.
  thread->Pass();
  Run();
  ASSERT_EQ(Sim().Frames().size(), 2u);
  EXPECT_EQ(Numeric_board_sim::Text(Sim().Frames()[0]), "2.0000");
  EXPECT_EQ(Board_table[2].Supervision, 0);
}

}  // namespace
