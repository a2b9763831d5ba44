// Thread start, supervision and stop, with thread classes that are never
// launched: a fake keeps its mark, the test decides when it passes (clears
// its liveness flag) and when it ends (drops its mark).
#include "program/Shared_state.h"
#include "core/Threads.h"

#include <gtest/gtest.h>

#include <thread>

#include <chrono>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/Channel_table.h"
#include "program/IEC_serv.h"
#include "core/Logs.h"
#include "core/Ralvo_images.h"
#include "core/Object_updates.h"
#include "core/Ticks.h"
#include "core/Upper_channel_table.h"
#include "platform/Worker_thread.h"
#include "core/Windows.h"
#include "tests/Test_folder.h"

namespace {

class Fake_thread : public Worker_thread {
 public:
  Fake_thread(std::string cls, int record, int arg, Thread_mark m)
      : cls(std::move(cls)), record(record), arg(arg), mark(std::move(m)) {}
  std::string cls;
  int record;
  int arg;
  Thread_mark mark;

 protected:
  void Execute() override {}
};

struct Started {
  std::string cls;
  int record;
  int arg;
  bool marked;  // the entry's running mark was set when the thread was made
  bool operator==(const Started&) const = default;
};

void PrintTo(const Started& s, std::ostream* os) {
  *os << s.cls << "(" << s.record << "," << s.arg << (s.marked ? ",marked" : "") << ")";
}

const char* const All_classes[] = {"comm_IEC_acq", "comm_RLV_acq",  "comm_COUR_acq", "comm_DNP_acq",
                                   "comm_MODB_acq", "comm_OPC_acq", "comm_Meter_acq", "comm_IEC_retr",
                                   "comm_RLV_retr", "Comm_D_Out",   "Comm_MBoard",   "Comm_Board_N"};

Thread_slot* Slot_of(const std::string& cls, int record) {
  if (cls == "comm_IEC_acq") return &IEC_acq_threads[record];
  if (cls == "comm_RLV_acq") return &RLV_acq_threads[record];
  if (cls == "comm_COUR_acq") return &COUR_acq_threads[record];
  if (cls == "comm_DNP_acq") return &DNP_acq_threads[record];
  if (cls == "comm_MODB_acq") return &MODB_acq_threads[record];
  if (cls == "comm_OPC_acq") return &OPC_acq_threads[record];
  if (cls == "comm_Meter_acq") return &Meter_acq_threads[record];
  if (cls == "comm_IEC_retr") return &IEC_retr_threads[record];
  if (cls == "comm_RLV_retr") return &RLV_retr_threads[record];
  if (cls == "Comm_D_Out") return &D_Out_thread;
  if (cls == "Comm_MBoard") return &MBoard_thread;
  return &Board_N_thread;
}

class Threads : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Conf.data_path = dir.Path();
    Clear_tables();
    Clear_status_object_requests();
  }
  void TearDown() override {
    fakes.clear();
    Unregister_thread_classes();
    Clear_tables();
    Close_all_logs();
  }
  static void Clear_tables() {
    Reset_thread_tables();
    for (auto& c : Channel_table) c = Channel_record{};
    for (auto& u : Upper_channel_table) u = Upper_channel_record{};
    for (auto& b : Board_table) b = Board_record{};
    for (auto& d : Dial_out_table) d = Dial_out_record{};
    Reset_station_images();
  }

  void Register(const std::vector<std::string>& classes) {
    for (const auto& cls : classes)
      Register_thread_class(cls, [this, cls](int record, int arg, Thread_mark mark) -> Worker_thread* {
        started.push_back({cls, record, arg, Slot_of(cls, record)->Is_running()});
        fakes.push_back(std::make_unique<Fake_thread>(cls, record, arg, std::move(mark)));
        return fakes.back().get();
      });
  }
  void Register_all() { Register(std::vector<std::string>(std::begin(All_classes), std::end(All_classes))); }

  static Channel_record& Use_channel(int c, uint8_t code, int16_t port = 0, const std::string& phone = "",
                                     int16_t prot_ver = 101) {
    Channel_record& ch = Channel_table[c];
    ch.In_use = 1;
    ch.Protocol_code = code;
    ch.Port = port;
    ch.TELEFONI_NR = phone;
    ch.Controller_count = 1;
    ch.Slot[1].In_use = 1;
    ch.Slot[1].Prot_ver = prot_ver;
    return ch;
  }
  Fake_thread* Fake(const std::string& cls, int record) {
    for (auto& f : fakes)
      if (f->cls == cls && f->record == record) return f.get();
    return nullptr;
  }
  std::vector<int> Channels_started() const {
    std::vector<int> r;
    for (const auto& s : started) r.push_back(s.record);
    return r;
  }
  std::string Log() const { return dir.Read("cs_log.txt"); }
  size_t Count_in_log(const std::string& text) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  Test_folder dir;
  std::vector<Started> started;
  std::vector<std::unique_ptr<Fake_thread>> fakes;
};

// ------------------------------------------------------------ start

TEST_F(Threads, LastDialledChannelOnAPortServesTheOthers) {
  Register_all();
  // Channel 9 dials: 4 and 7 on the same port go into its pool.
  Use_channel(4, 1, 3);
  Use_channel(7, 5, 3);
  Use_channel(9, 1, 3, "5551234");
  Use_channel(10, 1, 8);  // another port
  Start_all_threads();
  EXPECT_EQ(Channels_started(), (std::vector<int>{9, 10}));
  for (int c : {4, 7}) {
    EXPECT_EQ(Channel_table[c].In_use, 0) << c;
    EXPECT_EQ(Channel_table[c].Dialup_pool, 1) << c;
  }
  EXPECT_EQ(Channel_table[9].Dialup_pool, 1);
  EXPECT_EQ(Channel_table[10].Dialup_pool, 0);

  // The dialling channel is the lowest one: nothing below it to take.
  fakes.clear();
  started.clear();
  Clear_tables();
  Use_channel(4, 1, 3, "5551234");
  Use_channel(7, 5, 3);
  Use_channel(9, 1, 3);
  Start_all_threads();
  EXPECT_EQ(Channels_started(), (std::vector<int>{4, 7, 9}));
  EXPECT_EQ(Channel_table[4].Dialup_pool, 1);
  EXPECT_EQ(Channel_table[7].Dialup_pool, 0);
  EXPECT_EQ(Channel_table[9].Dialup_pool, 0);
}

TEST_F(Threads, NumbersThatAreNotDialledMakeNoPool) {
  Register_all();
  Use_channel(2, 1, 3);
  Use_channel(3, 11, 3, "5551234");         // GPRS: the number is the device's
  Use_channel(4, 1, 3, "5551234", 104);     // IEC-104 over a network
  Use_channel(5, 152, 3, "127.0.0.1");      // Modbus TCP
  Start_all_threads();
  EXPECT_EQ(Channels_started(), (std::vector<int>{2, 3, 4, 5}));
  for (int c = 2; c <= 5; ++c) EXPECT_EQ(Channel_table[c].Dialup_pool, 0) << c;
}

TEST_F(Threads, ChannelsWithoutAnInUseControllerGetNoThreadAndLeaveUse) {
  Register_all();
  Use_channel(1, 5).Controller_count = 0;
  Use_channel(2, 5).Slot[1].In_use = 0;
  // In use, but beyond the channel's controller count.
  Channel_record& beyond = Use_channel(3, 5);
  beyond.Slot[1].In_use = 0;
  beyond.Slot[2].In_use = 1;
  Use_channel(4, 5);
  Start_all_threads();
  EXPECT_EQ(Channels_started(), (std::vector<int>{4}));
  for (int c = 1; c <= 3; ++c) EXPECT_EQ(Channel_table[c].In_use, 0) << c;
  EXPECT_EQ(Channel_table[4].In_use, 1);
  EXPECT_TRUE(All_threads_running());
}

struct Class_case {
  uint8_t code;
  const char* phone;
  int16_t prot_ver;
  const char* cls;  // nullptr: no channel thread
  int arg;
};

class Threads_class : public Threads, public ::testing::WithParamInterface<Class_case> {};

TEST_P(Threads_class, ProtocolCodeChoosesTheClass) {
  const Class_case& k = GetParam();
  Register_all();
  Use_channel(6, k.code, 1, k.phone, k.prot_ver);
  Start_all_threads();
  if (!k.cls) {
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(Channel_table[6].In_use, 1);  // a peripheral's row stays in use
  } else {
    EXPECT_EQ(started, (std::vector<Started>{{k.cls, 6, k.arg, true}}));
    EXPECT_TRUE(Slot_of(k.cls, 6)->Is_running());
  }
  EXPECT_TRUE(All_threads_running());
}

INSTANTIATE_TEST_SUITE_P(
    Threads, Threads_class,
    ::testing::Values(Class_case{1, "", 101, "comm_IEC_acq", 0}, Class_case{1, "555", 101, "comm_IEC_acq", 1},
                      Class_case{100, "555", 102, "comm_IEC_acq", 1}, Class_case{100, "555", 104, "comm_IEC_acq", 0},
                      Class_case{11, "", 101, "comm_IEC_acq", 0}, Class_case{12, "", 101, "comm_IEC_acq", 0},
                      Class_case{14, "", 101, "comm_IEC_acq", 0}, Class_case{121, "", 104, "comm_IEC_acq", 0},
                      Class_case{122, "555", 101, "comm_IEC_acq", 0}, Class_case{2, "", 0, "comm_RLV_acq", 0},
                      Class_case{3, "", 0, "comm_COUR_acq", 0}, Class_case{4, "", 0, "comm_DNP_acq", 0},
                      Class_case{5, "", 0, "comm_MODB_acq", 0}, Class_case{151, "", 0, "comm_MODB_acq", 0},
                      Class_case{152, "", 0, "comm_MODB_acq", 0}, Class_case{6, "", 0, "comm_OPC_acq", 0},
                      Class_case{61, "", 0, "comm_Meter_acq", 0}, Class_case{62, "", 0, "comm_Meter_acq", 0},
                      Class_case{63, "", 0, "comm_Meter_acq", 0}, Class_case{0, "", 0, nullptr, 0},
                      Class_case{99, "", 0, nullptr, 0}));

TEST_F(Threads, StartOrderMarksAndLogLine) {
  Register_all();
  Threads_stopping = 1;
  GPRS_adjust_request = 0;
  Use_channel(2, 5);
  Use_channel(1, 1);
  Dial_out_table[1].In_use = 1;
  Upper_channel_table[3].In_use = 1;
  Upper_channel_table[3].Protocol_code = Upper_protocol_Ralvo;
  Upper_channel_table[1].In_use = 1;
  Upper_channel_table[1].Protocol_code = Upper_protocol_IEC_104;
  Upper_channel_table[2].In_use = 1;  // protocol 0: no thread
  Upper_channel_table[4].Protocol_code = Upper_protocol_IEC;  // not in use
  Board_table[1].In_use = 1;
  Board_table[2].In_use = 1;
  Start_all_threads();
  const std::vector<Started> expected = {
      {"comm_IEC_acq", 1, 0, true},  {"comm_MODB_acq", 2, 0, true}, {"Comm_D_Out", 1, 0, true},
      {"comm_IEC_retr", 1, 0, true}, {"comm_RLV_retr", 3, 0, true}, {"Comm_MBoard", 1, 0, true},
      {"Comm_Board_N", 2, 0, true}};
  EXPECT_EQ(started, expected);
  EXPECT_EQ(Threads_stopping, 0);
  EXPECT_EQ(GPRS_adjust_request, 1);
  EXPECT_EQ(Count_in_log("* All threads started"), 1u);
  EXPECT_TRUE(All_threads_running());
}

TEST_F(Threads, AClassNotBuiltIsLoggedOncePerChannelAndLeftIdle) {
  Register({"comm_IEC_acq"});
  Use_channel(1, 1);
  Use_channel(3, 5, 7);
  Use_channel(4, 5, 7);
  Start_all_threads();
  Start_all_threads();  // a reload: no second report
  EXPECT_EQ(Count_in_log("Thread class not built: comm_MODB_acq, channel   3 - 0"), 1u);
  EXPECT_EQ(Count_in_log("Thread class not built: comm_MODB_acq, channel   4 - 0"), 1u);
  EXPECT_EQ(Count_in_log("* All threads started"), 2u);
  EXPECT_FALSE(MODB_acq_threads[3].Is_running());
  EXPECT_EQ(Channel_table[3].In_use, 1);
  EXPECT_FALSE(All_threads_running());
  // An idle channel is not supervised.
  Channel_table[3].Alive_check = 1;
  EXPECT_FALSE(Check_thread_liveness());
  EXPECT_EQ(Count_in_log("channel failure"), 0u);
}

TEST_F(Threads, AThreadThatEndsBeforeItsStarterReturnsIsNeverReached) {
  // Ends and frees itself at once; the pointer handed back is stale.
  Register_thread_class("comm_MODB_acq", [](int record, int arg, Thread_mark mark) -> Worker_thread* {
    auto* t = new Fake_thread("comm_MODB_acq", record, arg, std::move(mark));
    delete t;
    return t;
  });
  Register_thread_class("comm_DNP_acq", [](int, int, Thread_mark) -> Worker_thread* { return nullptr; });
  Register_thread_class("comm_OPC_acq", [](int, int, Thread_mark) -> Worker_thread* {
    throw std::runtime_error("no port");
  });
  Use_channel(1, 5);
  Use_channel(2, 4);
  Use_channel(3, 6);
  Start_all_threads();
  EXPECT_FALSE(MODB_acq_threads[1].Is_running());
  EXPECT_FALSE(DNP_acq_threads[2].Is_running());
  EXPECT_FALSE(OPC_acq_threads[3].Is_running());
  EXPECT_EQ(Count_in_log("Thread not started: comm_OPC_acq no port   3 - 0"), 1u);
  Stop_all_threads();  // must not touch the freed thread
  EXPECT_FALSE(Any_thread_running());
  EXPECT_FALSE(All_threads_running());
}

TEST_F(Threads, StopTellsEveryRunningThreadAndItsEndClearsTheMark) {
  Register_all();
  TForm2_main main;
  Form2_main = &main;
  for (Timer_component* t : {&main.Timer3, &main.Timer3_2, &main.Timer4, &main.Timer1}) t->Set_enabled(true);
  Use_channel(1, 1);
  Use_channel(2, 61);
  Use_channel(3, 2);
  Upper_channel_table[1].In_use = 1;
  Upper_channel_table[1].Protocol_code = Upper_protocol_IEC;
  Board_table[2].In_use = 1;
  Start_all_threads();
  Fake("comm_RLV_acq", 3)->mark.Ended();  // ended by itself before the stop
  EXPECT_FALSE(All_threads_running());

  Stop_all_threads();
  EXPECT_EQ(Threads_stopping, 1);
  EXPECT_TRUE(Fake("comm_IEC_acq", 1)->Terminated());
  EXPECT_TRUE(Fake("comm_Meter_acq", 2)->Terminated());
  EXPECT_TRUE(Fake("comm_IEC_retr", 1)->Terminated());
  EXPECT_TRUE(Fake("Comm_Board_N", 2)->Terminated());
  EXPECT_FALSE(Fake("comm_RLV_acq", 3)->Terminated());
  EXPECT_FALSE(main.Timer3.Enabled());
  EXPECT_FALSE(main.Timer3_2.Enabled());
  EXPECT_FALSE(main.Timer4.Enabled());
  EXPECT_TRUE(main.Timer1.Enabled());  // the tick goes on, to restart them

  EXPECT_TRUE(Any_thread_running());
  for (auto& f : fakes) f->mark.Ended();
  EXPECT_FALSE(Any_thread_running());
  Form2_main = nullptr;
}

TEST_F(Threads, AMarkFromAnEarlierStartDoesNotTouchTheNewThread) {
  Register_all();
  Use_channel(1, 5);
  Start_all_threads();
  // The old thread still holds its mark when the tables are started again.
  std::unique_ptr<Fake_thread> old = std::move(fakes.front());
  fakes.clear();
  Start_all_threads();
  ASSERT_TRUE(MODB_acq_threads[1].Is_running());
  old.reset();  // its end comes late
  EXPECT_TRUE(MODB_acq_threads[1].Is_running());
  Stop_all_threads();
  EXPECT_TRUE(Fake("comm_MODB_acq", 1)->Terminated());
}

TEST_F(Threads, RequestsOfAThreadThatRanBeforeAreNotKept) {
  Register_all();
  Use_channel(1, 1);
  Use_channel(2, 61);
  IEC_acq_threads[1].GI_pending[5] = 1;
  IEC_acq_threads[1].Clock_once[32] = 1;
  Meter_acq_threads[2].GI_pending[1] = 1;
  Start_all_threads();
  EXPECT_EQ(IEC_acq_threads[1].GI_pending[5], 0);
  EXPECT_EQ(IEC_acq_threads[1].Clock_once[32], 0);
  EXPECT_EQ(Meter_acq_threads[2].GI_pending[1], 0);
}

// ------------------------------------------------------------ supervision

TEST_F(Threads, LivenessPassingStalledAndEndedThreads) {
  Register_all();
  Conf.port_failure_causes_restart = 0;
  Use_channel(1, 5, 11);
  Channel_record& stalled = Use_channel(2, 5, 12);
  stalled.Slot[1].Ralvo_aadr = 5;
  stalled.Slot[1].Oleku_TS = 3;
  stalled.Slot[1].Oleku_BI_IEC_S = 7001;
  stalled.Ralvo_aadr = 6;
  stalled.Oleku_TS = 9;
  stalled.Oleku_BI_IEC_S = 7100;
  Use_channel(3, 5, 13);
  RLV_status_bytes[5][0] = 0;
  RLV_status_bytes[6][1] = 0;
  Start_all_threads();
  Fake("comm_MODB_acq", 3)->mark.Ended();

  EXPECT_FALSE(Check_thread_liveness());  // the flags were clear: nothing failed yet
  EXPECT_EQ(Count_in_log("channel failure"), 0u);
  EXPECT_EQ(Channel_table[1].Alive_check, 1);
  EXPECT_EQ(Channel_table[3].Alive_check, 0);  // ended: not supervised

  Channel_table[1].Alive_check = 0;  // channel 1 passes, channel 2 does not
  Clear_status_object_requests();
  EXPECT_FALSE(Check_thread_liveness());
  EXPECT_EQ(Count_in_log("Lower level channel failure, channel & port :   2 - 12"), 1u);
  EXPECT_EQ(Count_in_log("channel failure"), 1u);
  for (int s = 1; s <= Controller_slots; ++s) EXPECT_EQ(stalled.Slot[s].Contr_state, State_channel_failed) << s;
  EXPECT_EQ(Channel_table[1].Slot[1].Contr_state, State_not_yet_known);
  EXPECT_EQ(RLV_status_bytes[5][0], 0x04);  // bit 3
  EXPECT_EQ(RLV_status_bytes[6][1], 0x01);  // bit 9
  EXPECT_EQ(RLV_ring_write_index[5], 1);    // with a status event
  const auto calls = Status_object_requests();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Set_BI_status_object 7001 1"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Set_BI_status_object 7100 1"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Set_BI_status_object 0 1"), 0);
  // The thread is neither stopped nor replaced.
  EXPECT_FALSE(Fake("comm_MODB_acq", 2)->Terminated());

  // Every minute again, as long as it does not pass.
  Channel_table[1].Alive_check = 0;
  EXPECT_FALSE(Check_thread_liveness());
  EXPECT_EQ(Count_in_log("Lower level channel failure, channel & port :   2 - 12"), 2u);
  EXPECT_EQ(Count_in_log("channel failure"), 2u);
}

// A thread whose step throws ends; the program goes on, the exception is
// logged as the application's handler logs it, and the supervision counts the
// channel as stopped (once), instead of forgetting a channel without a thread.
class Throwing_thread : public Worker_thread {
 public:
  explicit Throwing_thread(Thread_mark m) : mark(std::move(m)) {}
  Thread_mark mark;

 protected:
  void Execute() override { throw std::out_of_range("register block 300"); }
};

TEST_F(Threads, AThreadEndedByAnExceptionIsLoggedAndCountedAsStopped) {
  for (const bool restart_on_failure : {false, true}) {
    SCOPED_TRACE(restart_on_failure);
    Clear_tables();
    Conf.port_failure_causes_restart = restart_on_failure;
    Register_thread_class("comm_MODB_acq", [](int, int, Thread_mark mark) -> Worker_thread* {
      return Start_thread<Throwing_thread>(std::move(mark));
    });
    Use_channel(1, 5, 11);
    Start_all_threads();
    ASSERT_TRUE(Worker_thread::Wait_all_ended(10000));
    EXPECT_FALSE(MODB_acq_threads[1].Is_running());
    EXPECT_EQ(Check_thread_liveness(), restart_on_failure);
    EXPECT_EQ(Channel_table[1].Slot[1].Contr_state,
              restart_on_failure ? State_not_yet_known : State_channel_failed);
    EXPECT_FALSE(Check_thread_liveness());  // counted once
  }
  EXPECT_EQ(Count_in_log("HandleException (Message, Class) - register block 300 - std::out_of_range"), 2u);
  EXPECT_EQ(Count_in_log("Lower level channel failure, channel & port :   1 - 11"), 2u);
}

// A thread that throws at once can end before its entry records it; it is
// still counted as stopped.
TEST_F(Threads, AThreadThatThrowsBeforeItsEntryRecordsItIsStillCountedAsStopped) {
  Clear_tables();
  Conf.port_failure_causes_restart = 0;
  Register_thread_class("comm_MODB_acq", [](int, int, Thread_mark mark) -> Worker_thread* {
    Worker_thread* t = Start_thread<Throwing_thread>(std::move(mark));
    // Not returned (and so not recorded) before the thread has ended.
    for (int i = 0; i < 5000 && MODB_acq_threads[1].Is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return t;
  });
  Use_channel(1, 5, 11);
  Start_all_threads();
  ASSERT_TRUE(Worker_thread::Wait_all_ended(10000));
  EXPECT_FALSE(Check_thread_liveness());
  EXPECT_EQ(Channel_table[1].Slot[1].Contr_state, State_channel_failed);
  EXPECT_EQ(Count_in_log("Lower level channel failure, channel & port :   1 - 11"), 1u);
}

TEST_F(Threads, AStalledThreadRestartsTheComputerWhenSoConfigured) {
  Register_all();
  ASSERT_EQ(Conf.port_failure_causes_restart, 1);  // the default
  Use_channel(2, 1, 4);
  Start_all_threads();
  EXPECT_FALSE(Check_thread_liveness());
  EXPECT_TRUE(Check_thread_liveness());
  EXPECT_EQ(Count_in_log("Lower level channel failure, channel & port :   2 - 4"), 1u);
  EXPECT_EQ(Channel_table[2].Slot[1].Contr_state, State_not_yet_known);
}

TEST_F(Threads, AGprsChannelWithoutItsDeviceIsNotExpectedToPass) {
  Register_all();
  Conf.port_failure_causes_restart = 0;
  for (int c : {1, 2, 3, 4, 5}) Use_channel(c, std::vector<uint8_t>{11, 12, 14, 62, 63}[c - 1]);
  Use_channel(6, 121, 9);  // IEC over TCP: supervised
  Start_all_threads();
  Check_thread_liveness();
  Check_thread_liveness();
  EXPECT_EQ(Count_in_log("channel failure"), 1u);
  EXPECT_EQ(Count_in_log("Lower level channel failure, channel & port :   6 - 9"), 1u);
  for (int c = 1; c <= 6; ++c) EXPECT_EQ(Channel_table[c].Alive_check, 1) << c;
}

TEST_F(Threads, UpperChannelsDialOutAndBoardsAreSupervisedToo) {
  Register_all();
  Conf.port_failure_causes_restart = 0;
  Upper_channel_record& up = Upper_channel_table[2];
  up.In_use = 1;
  up.Protocol_code = Upper_protocol_Ralvo;
  up.Kanal = 7;
  up.Port = 12;
  up.Ralvo_aadr = 9;
  up.Oleku_TS = 1;
  up.Oleku_BI_IEC_S = 8000;
  RLV_status_bytes[9][0] = 0;
  Dial_out_table[1].In_use = 1;
  Dial_out_table[1].Port = 4;
  Board_table[1].In_use = 1;
  Board_table[1].Port = 5;
  Board_table[2].In_use = 1;
  Board_table[2].Port = 6;
  Start_all_threads();
  EXPECT_FALSE(Check_thread_liveness());
  Board_table[2].Supervision = 0;  // the numeric board passes
  EXPECT_FALSE(Check_thread_liveness());
  EXPECT_EQ(Count_in_log("Upper level channel failure, channel & port :   7 - 12"), 1u);
  EXPECT_EQ(up.Link_state, State_channel_failed);
  EXPECT_EQ(RLV_status_bytes[9][0], 0x01);
  EXPECT_EQ(Count_in_log("Dial out channel failure, channel & port :   0 - 4"), 1u);
  EXPECT_EQ(Count_in_log("Mimic board channel failure, channel & port :   0 - 5"), 1u);
  EXPECT_EQ(Count_in_log("Numeric board"), 0u);
  EXPECT_EQ(Board_table[2].Supervision, 1);

  // A stalled peripheral alone restarts the computer when so configured.
  Conf.port_failure_causes_restart = 1;
  up.In_use = 0;
  Board_table[1].In_use = 0;
  EXPECT_TRUE(Check_thread_liveness());
}

TEST_F(Threads, AllThreadsRunningLooksAtChannelsAndUpperChannelsOnly) {
  Register_all();
  Use_channel(1, 5);
  Use_channel(2, 0);  // a peripheral's row needs nothing
  Upper_channel_table[1].In_use = 1;
  Upper_channel_table[1].Protocol_code = Upper_protocol_IEC;
  Upper_channel_table[2].In_use = 1;
  Upper_channel_table[2].Protocol_code = Upper_protocol_Ralvo;
  Board_table[1].In_use = 1;
  Start_all_threads();
  EXPECT_TRUE(All_threads_running());
  Fake("Comm_MBoard", 1)->mark.Ended();
  EXPECT_TRUE(All_threads_running());
  Fake("comm_RLV_retr", 2)->mark.Ended();
  EXPECT_FALSE(All_threads_running());
  Upper_channel_table[2].In_use = 0;
  EXPECT_TRUE(All_threads_running());
  Fake("comm_MODB_acq", 1)->mark.Ended();
  EXPECT_FALSE(All_threads_running());
}

}  // namespace
