// The dial-out modem thread against a Hayes modem simulated on its serial
// port: the dial command, refused numbers, the answers that mark a call and
// those that do not, the hang-up of a line left with carrier, a port that
// comes late, and the end of the thread while it waits for an answer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "codec/Hayes.h"
#include "core/Channel_table.h"
#include "core/Globals.h"
#include "core/Settings_file.h"
#include "core/Threads.h"
#include "field/D_Out.h"
#include "platform/Serial_names.h"
#include "program/Shared_state.h"
#include "tests/Modem_sim.h"
#include "tests/Status_objects.h"
#include "tests/Test_folder.h"

namespace {

constexpr int Star_channel = 7;
constexpr int32_t Present_object = 777;

class Dial_out : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Working_folder = dir.Path();
    Conf.data_path = dir.Path();
    Station_active = 1;
    Field_thread::Set_wait_hook([this](int ms) { waits.push_back(ms); });
    Set_serial_port_factory(&modem);
    Set_serial_port_map({{5, "sim-com5"}});
    Dial_out_record& d = Dial_out_table[1];
    d.Port = 5;
    d.Baud_index = 8;
    d.In_use = 1;
    Channel_record& ch = Channel_table[Star_channel];
    ch.Kanal = Star_channel;
    ch.In_use = 1;
    ch.Phone_star = 1;
    ch.TELEFONI_NR = "123";
    ch.OLEMASOLU_BI_IEC_S = Present_object;
  }
  void TearDown() override {
    Field_thread::Set_wait_hook(nullptr);
    Set_serial_port_factory(nullptr);
    Set_serial_port_map({});
    Reset_shared_state();
  }
  Comm_D_Out& Started() {
    thread = std::make_unique<Comm_D_Out>(1, Thread_mark{});
    thread->Start();
    return *thread;
  }
  // An idle pass that sees the number, and the call.
  void Call(const std::string& number) {
    Dial_out_number[1].Put(number);
    thread->Pass();
    thread->Pass();
  }
  int Present() {
    const auto set = Status_objects_set();
    auto it = set.find(Present_object);
    return it == set.end() ? -1 : it->second;
  }
  std::vector<std::string> Dials() const {
    std::vector<std::string> d;
    for (const std::string& c : modem.Commands())
      if (c.rfind("ATD", 0) == 0) d.push_back(c);
    return d;
  }
  std::string Log() const { return dir.Read("cs_log.txt"); }

  Modem_sim modem{"sim-com5"};
  Test_folder dir;
  std::vector<int> waits;
  std::unique_ptr<Comm_D_Out> thread;
};

TEST_F(Dial_out, TheDialCommandCarriesTheWholeNumberAndItsLineEnd) {
  modem.Set_dial_result("NO CARRIER");
  Started();
  Call("123");
  ASSERT_EQ(Dials().size(), 1u);
  const std::string d = Dials()[0];
  EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.end()), (std::vector<uint8_t>{'A', 'T', 'D', '1', '2', '3', '\r', '\n'}));
  EXPECT_TRUE(Dial_out_number[1].Peek().empty());
  EXPECT_FALSE(modem.Dtr()) << "hung up after the answer";
  EXPECT_EQ(Dial_out_table[1].Dial_out_dialling, 0);

  const std::string twenty = "12345678901234567890";
  Call(twenty);
  ASSERT_EQ(Dials().size(), 2u);
  EXPECT_EQ(Dials()[1], "ATD" + twenty + "\r\n");
  Call("*31#,W5p");
  EXPECT_EQ(Dials().back(), "ATD*31#,W5p\r\n");
}

TEST_F(Dial_out, ANumberWithOtherThanDialCharactersIsRefused) {
  Started();
  for (const std::string bad : {"12;ATH", "12\rATZ", "555 1234", "12\n", "ATD1"}) {
    SCOPED_TRACE(bad);
    Call(bad);
    EXPECT_TRUE(Dials().empty());
    EXPECT_TRUE(Dial_out_number[1].Peek().empty()) << "the slot is emptied";
    EXPECT_EQ(Dial_out_table[1].Dial_out_dialling, 0);
  }
  EXPECT_NE(Log().find("Dial out number refused: \"12;ATH\""), std::string::npos);
  EXPECT_NE(Log().find("Dial out number refused: \"12?ATZ\""), std::string::npos) << "no control octet in the log";
  EXPECT_EQ(Present(), -1);
}

struct Answer_case {
  const char* answer;
  bool marks;
};

TEST_F(Dial_out, OnlyACallThatWentOutIsMarkedPresent) {
  const Answer_case cases[] = {
      {"BUSY", false},      {"NO DIALTONE", false}, {"ERROR", false},       {"7", false}, {"6", false},
      {"4", false},         {"NO CARRIER", true},   {"NO ANSWER", true},    {"", true},  // 75 s of silence
      {"CONNECT 9600", true},
  };
  // Record 1 of the channels is not the dialled channel.
  Channel_table[1].In_use = 1;
  Channel_table[1].OLEMASOLU_BI_IEC_S = 555;
  for (const Answer_case& c : cases) {
    SCOPED_TRACE(c.answer);
    Clear_status_object_requests();
    modem.Set_dial_result(c.answer);
    Started();
    waits.clear();
    Call("123");
    EXPECT_EQ(Present(), c.marks ? 1 : -1);
    EXPECT_EQ(Status_objects_set().count(555), 0u);
    EXPECT_FALSE(modem.Dtr());
    if (*c.answer == '\0') {
      EXPECT_EQ(std::count(waits.begin(), waits.end(), Comm_D_Out::Answer_round_ms), Comm_D_Out::Answer_rounds)
          << "750 rounds of 100 ms";
    }
    modem.Drop_carrier();
  }
  EXPECT_NE(Log().find("Dial out call not made: \"BUSY\""), std::string::npos);
}

TEST(Hayes_reply, TheEchoOfTheCommandIsLeftOutAndOnlyAWholeLineAnswers) {
  const struct {
    const char* text;
    const char* answer;
    bool complete;
  } cases[] = {
      {"ATD123\r\n\r\nBUSY\r\n", "BUSY\r\n", true},  // echo on, verbose codes
      {"atd123\r7\r", "7\r", true},                   // numeric codes, the echo in lower case
      {"\r\nNO CARRIER\r\n", "NO CARRIER\r\n", true}, // echo off
      {"ATD12", "", false},                             // the echo still coming
      {"ATD123\r\n", "", false},                        // the echo alone
      {"ATD123\r\n\r\nBUS", "BUS", false},              // the answer still coming
      {"ATX\r\nOK\r\n", "ATX\r\nOK\r\n", true},         // not the echo of this command
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Hayes_reply r = Hayes_after_echo(c.text, "ATD123\r\n");
    EXPECT_EQ(r.answer, c.answer);
    EXPECT_EQ(r.complete, c.complete);
  }
}

// A modem as it ships (echo on) sends the dial command back first; the
// result code follows at once or, as from a real line, seconds later.
TEST_F(Dial_out, AnEchoingModemsResultCodeIsReadPastTheEcho) {
  struct Case {
    const char* answer;
    int after_rounds;  // 0: with the echo
    bool marks;
  } cases[] = {
      {"BUSY", 0, false},        {"NO DIALTONE", 0, false}, {"7", 0, false},          {"BUSY", 30, false},
      {"NO DIALTONE", 5, false}, {"NO CARRIER", 40, true},  {"CONNECT 9600", 3, true}, {"", 0, true},
  };
  modem.Set_echo(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.answer) + " after " + std::to_string(c.after_rounds));
    Clear_status_object_requests();
    modem.Set_dial_result(c.after_rounds ? "" : c.answer);
    int rounds = -1;
    Field_thread::Set_wait_hook([&](int ms) {
      if (ms != Comm_D_Out::Answer_round_ms || Dials().empty() || rounds < -1) return;
      if (++rounds == c.after_rounds && c.after_rounds) {
        modem.Push(std::string("\r\n") + c.answer + "\r\n");
        rounds = -2;
      }
    });
    Started();
    Call("123");
    EXPECT_EQ(Present(), c.marks ? 1 : -1);
    EXPECT_FALSE(modem.Dtr());
    EXPECT_EQ(modem.Unread(), 0u) << "nothing left for the next call";
    modem.Drop_carrier();
    modem.Clear_commands();
  }
  EXPECT_NE(Log().find("Dial out call not made: \"BUSY\""), std::string::npos);
  EXPECT_NE(Log().find("Dial out call not made: \"NO DIALTONE\""), std::string::npos);
  EXPECT_EQ(Log().find("ATD"), std::string::npos) << "the echo is never taken for the answer";
}

// A line that sends on and on without ending an answer (a wrong device on
// the port, line noise) fails the call as soon as more came than an answer
// can be: logged, nothing marked, the line dropped, the 75 s not waited.
TEST_F(Dial_out, ALineThatNeverEndsAnAnswerFailsTheCallAtTheBound) {
  struct Case {
    const char* name;
    bool echo;
    std::string sent;
    const char* logged;
  } cases[] = {
      {"letters", false, std::string(600, 'X'), "Dial out answer without a line end: \"XXXXXXXXXX"},
      {"letters after the echo", true, std::string(600, 'X'), "Dial out answer without a line end: \"XXXXXXXXXX"},
      {"blank lines", true, std::string(600, '\n'), "Dial out answer without a line end: \"\", port :"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clear_status_object_requests();
    modem.Set_echo(c.echo);
    modem.Set_dial_result("");
    int rounds = 0;
    Field_thread::Set_wait_hook([&](int ms) {
      if (ms != Comm_D_Out::Answer_round_ms || Dials().empty()) return;
      if (++rounds == 1) modem.Push(c.sent);
    });
    Started();
    Call("123");
    EXPECT_EQ(Present(), -1) << "nothing marked";
    EXPECT_FALSE(modem.Dtr());
    EXPECT_LE(rounds, 5) << "given up at the bound, not after 750 rounds";
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    modem.Drop_carrier();
    modem.Clear_commands();
  }
}

TEST_F(Dial_out, AnIdleLineWithCarrierIsHungUp) {
  struct Case {
    bool boca;
    const char* drop;
  } cases[] = {{false, "dtr 0"}, {true, "rts 0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drop);
    Conf.offline_control = c.boca;
    modem.Set_carrier_line(c.boca ? Modem_sim::Carrier_line::cts : Modem_sim::Carrier_line::dcd);
    Started();
    Dial_out_table[1].Dial_out_dialling = 1;
    modem.Raise_carrier();
    const size_t before = modem.Line_changes().size();
    thread->Pass();
    const auto changes = modem.Line_changes();
    ASSERT_GT(changes.size(), before);
    EXPECT_EQ(changes.back(), c.drop);
    EXPECT_EQ(Dial_out_table[1].Dial_out_dialling, 0);
    modem.Drop_carrier();
  }
}

TEST_F(Dial_out, ANumberStaysQueuedWhileTheLineCannotBeRaisedOrThePortIsClosed) {
  modem.Set_dial_result("NO CARRIER");
  modem.Set_lines_switchable(false);
  Started();
  Call("123");
  EXPECT_TRUE(Dials().empty());
  EXPECT_EQ(Dial_out_number[1].Peek(), "123");
  modem.Set_lines_switchable(true);
  thread->Pass();
  thread->Pass();
  EXPECT_EQ(Dials().size(), 1u);

  // A port that does not open: logged once, tried at every idle pass, and
  // the queued call made once it opens.
  Set_serial_port_map({{5, "nowhere"}});
  thread = std::make_unique<Comm_D_Out>(1, Thread_mark{});
  thread->Start();
  Dial_out_table[1].Supervision = 1;
  Dial_out_number[1].Put("456");
  for (int i = 0; i < 3; ++i) thread->Pass();
  EXPECT_EQ(Dial_out_table[1].Supervision, 1) << "an unopened line is not alive";
  const std::string log = Log();
  size_t lines = 0;
  for (size_t at = log.find("Serial port nowhere not opened"); at != std::string::npos;
       at = log.find("Serial port nowhere not opened", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << "logged once";
  Set_serial_port_map({{5, "sim-com5"}});
  thread->Pass();
  thread->Pass();
  EXPECT_EQ(Dials().back(), "ATD456\r\n");
}

TEST_F(Dial_out, TheThreadEndsWhileItWaitsForAnAnswer) {
  Field_thread::Set_wait_hook(nullptr);  // real pauses: the end must cut them short
  modem.Set_dial_result("");
  Register_D_Out_class();
  Dial_out_number[1].Put("123");
  Start_all_threads();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Dials().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Dials().size(), 1u);
  EXPECT_EQ(Dial_out_table[1].Dial_out_dialling, 1);
  const auto asked = std::chrono::steady_clock::now();
  Stop_all_threads();
  while (D_Out_thread.Is_running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(D_Out_thread.Is_running());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  EXPECT_EQ(Dial_out_table[1].In_use, 0);
  EXPECT_FALSE(modem.Dtr()) << "the line is dropped";
  EXPECT_EQ(Present(), -1) << "an ended wait marks nothing";
  Unregister_thread_classes();
}

}  // namespace
