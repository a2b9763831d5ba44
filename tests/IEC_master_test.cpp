// The IEC master's frames, link-frame check, poll rules, failure counting,
// scheduling, redundancy and line handling, with the thread's steps run by
// hand on a fake serial port.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "codec/FT12.h"
#include "core/Controller_table.h"
#include "core/Logs.h"
#include "core/Object_updates.h"
#include "platform/Clock.h"
#include "tests/Test_folder.h"
#include "tests/IEC_master_fixture.h"
#include "tests/FT12_slave.h"
#include "tests/FT12_gateway.h"
#include "tests/Serial_gateway.h"

namespace {

using IEC_frames = IEC_master_line;

// ------------------------------------------------------------- builders

struct Fixed_case {
  const char* what;
  uint8_t link_octets;
  int16_t prot_ver;
  uint8_t fc;
  Bytes expected;
};

TEST_F(IEC_frames, FixedFramesAreByteExact) {
  const Fixed_case cases[] = {
      {"no link address: four octets", 0, 0, 9, {0x10, 0x49, 0x49, 0x16}},
      {"status of link", 1, 0, 9, {0x10, 0x49, 0x01, 0x4A, 0x16}},
      {"reset of link", 1, 0, 0, {0x10, 0x40, 0x01, 0x41, 0x16}},
      {"first class 2 after a reset has FCB 1", 1, 0, 11, {0x10, 0x7B, 0x01, 0x7C, 0x16}},
      {"two link octets, low first", 2, 0, 9, {0x10, 0x49, 0x01, 0x00, 0x4A, 0x16}},
      {"variant 66 asks class 2 for class 1", 1, 66, 10, {0x10, 0x7B, 0x01, 0x7C, 0x16}},
      {"1066: no FCV/FCB and still class 2", 1, 1066, 10, {0x10, 0x4B, 0x01, 0x4C, 0x16}},
      {"reset FCB of 103 devices", 1, 103, 7, {0x10, 0x47, 0x01, 0x48, 0x16}},
  };
  for (const Fixed_case& c : cases) {
    Line(Protocol_iec, 1, c.link_octets, c.prot_ver);
    comm_IEC_acq& t = Started();
    const int n = t.Build_fixed_frame(c.fc, 1);
    EXPECT_EQ(Frame(1, n), c.expected) << c.what;
  }
}

TEST_F(IEC_frames, ControllersBehindOneLinkAddressShareOneFCBSequence) {
  Channel_record& ch = Line(Protocol_iec, 2);
  ch.Slot[2].Link_aadr = 1;
  comm_IEC_acq& t = Started();
  std::vector<uint8_t> controls;
  for (int k : {1, 2, 1, 2}) {
    t.Build_fixed_frame(11, k);
    controls.push_back(t.Send_buffer(k)[1]);
  }
  EXPECT_EQ(controls, (Bytes{0x7B, 0x5B, 0x7B, 0x5B}));
}

TEST_F(IEC_frames, BalancedFramesCarryDIRAndNoClassPolls) {
  Line(Protocol_iec_bal_d, 1);
  comm_IEC_acq& t = Started();
  EXPECT_EQ(t.Build_fixed_frame(10, 1), 0);
  EXPECT_EQ(t.Send_buffer(1)[0], 0) << "nothing to send";
  int n = t.Build_balanced_fixed_frame(2, 1);
  EXPECT_EQ(Frame(1, n), (Bytes{0x10, 0xF2, 0x01, 0xF3, 0x16})) << "test link, FCV and FCB 1";
  n = t.Build_balanced_fixed_frame(0, 1);
  EXPECT_EQ(Frame(1, n), (Bytes{0x10, 0x80, 0x01, 0x81, 0x16})) << "ACK as a secondary frame";
  n = t.Build_balanced_fixed_frame(11, 1);
  EXPECT_EQ(Frame(1, n), (Bytes{0x10, 0x8B, 0x01, 0x8C, 0x16}));
  Channel_table[Ch].Balanced_mode = 1;
  n = t.Build_balanced_fixed_frame(0, 1);
  EXPECT_EQ(Frame(1, n), (Bytes{0x10, 0x00, 0x01, 0x01, 0x16})) << "no DIR in mode S";
}

TEST_F(IEC_frames, RequestASDUsAreByteExact) {
  Line(Protocol_iec, 1);
  comm_IEC_acq& t = Started();
  int n = t.Build_interrogation(1, 20, 6, 0);
  EXPECT_EQ(Frame(1, n), (Bytes{0x68, 0x09, 0x09, 0x68, 0x73, 0x01, 0x64, 0x01, 0x06, 0x01, 0x00, 0x00, 0x14, 0xF4,
                                0x16}));
  n = t.Build_interrogation(1, 0x45, 6, 'e');
  EXPECT_EQ(Frame(1, n), (Bytes{0x68, 0x09, 0x09, 0x68, 0x53, 0x01, 0x65, 0x01, 0x06, 0x01, 0x00, 0x00, 0x45, 0x06,
                                0x16}))
      << "counter interrogation, FCB back to 0";
  n = t.Build_reset_process(1, 1);
  EXPECT_EQ(Frame(1, n), (Bytes{0x68, 0x09, 0x09, 0x68, 0x73, 0x01, 0x69, 0x01, 0x06, 0x01, 0x00, 0x00, 0x01, 0xE6,
                                0x16}));
}

TEST_F(IEC_frames, IEC103OrdersUseTheirOwnTypesAndTheSQBit) {
  Line(Protocol_iec, 1, 1, 103);
  comm_IEC_acq& t = Started();
  int n = t.Build_interrogation(1, 5, 9, 255);
  const Bytes gi = Frame(1, n);
  ASSERT_TRUE(ft12::Variable_frame_ok(gi.data(), n));
  EXPECT_EQ(Bytes(gi.begin() + 6, gi.end() - 2), (Bytes{0x07, 0x81, 0x09, 0x01, 0xFF, 0x00, 0x05}));
  n = t.Build_disturbance_order(1, 0x80, 1, 2);
  const Bytes order = Frame(1, n);
  ASSERT_TRUE(ft12::Variable_frame_ok(order.data(), n));
  EXPECT_EQ(Bytes(order.begin() + 6, order.end() - 2),
            (Bytes{0x18, 0x81, 0x1F, 0x01, 0x80, 0x00, 0x02, 0x01, 0x00, 0x00}));
}

// ------------------------------------------------------------ poll rules

// The function code of a built request: fixed frames by C, the request
// ASDUs as 100 + their type's last digit would be ambiguous, so -1 there.
int Function_of(const uint8_t* f) { return f[0] == 0x10 ? (f[1] & 0x0F) : -1; }

TEST_F(IEC_frames, UnbalancedInitialisationRunsInTheOrderOfTheStandardsSequence) {
  Line(Protocol_iec, 1);
  comm_IEC_acq& t = Started();
  std::vector<int> seen;
  for (int i = 0; i < 12; ++i) {
    const int n = t.Build_next_request(1);
    ASSERT_GT(n, 0) << "request " << i;
    const int fc = Function_of(t.Send_buffer(1));
    seen.push_back(fc);
    // The device's answers as the reception would note them.
    if (fc == 9) t.Link[1].Link_status_seen = 1;
    if (fc == 0) t.Link[1].Link_ack_seen = 1;
  }
  EXPECT_EQ(seen, (std::vector<int>{9, 0, 10, 10, 11, 10, 10, 11, 10, 11, 10, -1}));
  EXPECT_EQ(t.Send_buffer(1)[6], 100) << "general interrogation last";
  EXPECT_EQ(t.Link[1].Init_needed, 0);
  EXPECT_EQ(t.Link[1].GI_unconfirmed, 1);
  // The cyclic phase then asks class 2 data, class 1 when ACD was seen.
  t.Build_next_request(1);
  EXPECT_EQ(Function_of(t.Send_buffer(1)), 11);
  t.Link[1].ACD_seen = 1;
  t.Build_next_request(1);
  EXPECT_EQ(Function_of(t.Send_buffer(1)), 10);
}

TEST_F(IEC_frames, AMissingStatusAnswerRestartsTheSequenceAfterItsPause) {
  Line(Protocol_iec, 1);
  comm_IEC_acq& t = Started();
  t.Build_next_request(1);
  EXPECT_EQ(t.Build_next_request(1), 0);
  EXPECT_EQ(t.Link[1].Poll_step, 0);
  EXPECT_EQ(waits, (std::vector<int>{15000}));
}

TEST_F(IEC_frames, An104ControllerWithoutClockGoesStraightToTheInterrogation) {
  Line(Protocol_iec_tcp_ip, 1, 1, 104);
  comm_IEC_acq& t = Started();
  Channel_table[Ch].Data_transfer_on = 1;
  std::vector<int> steps;
  int n = 0;
  for (int i = 0; i < 3; ++i) {
    n = t.Build_next_request(1);
    steps.push_back(t.Link[1].Poll_step);
  }
  EXPECT_EQ(steps, (std::vector<int>{7, 11, 0}));
  EXPECT_GT(n, 0);
  EXPECT_EQ(t.Send_buffer(1)[6], 100);
}

TEST_F(IEC_frames, BalancedChannelsNeverPollButResetTheLinkAfterAFailure) {
  Line(Protocol_iec_bal_d, 1);
  comm_IEC_acq& t = Started();
  t.Link[1].Init_needed = 0;
  EXPECT_EQ(t.Build_next_request(1), 0);
  EXPECT_EQ(t.Send_buffer(1)[0], 0);
  t.Link[1].Poll_step = 249;
  const int n = t.Build_next_request(1);
  EXPECT_EQ(Frame(1, n), (Bytes{0x10, 0xC0, 0x01, 0xC1, 0x16}));
}

// -------------------------------------------------------- variant digits

TEST_F(IEC_frames, VariantDigitsAreTakenOffTheConfiguredValueAtEveryStart) {
  Channel_record& ch = Line(Protocol_iec, 5);
  ch.Port = 101;  // nothing opened
  const int16_t configured[] = {13104, 1104, 10000, 999, 1102};
  for (int k = 1; k <= 5; ++k) ch.Slot[k].Configured_prot_ver = ch.Slot[k].Prot_ver = configured[k - 1];
  for (int start = 0; start < 2; ++start) {
    comm_IEC_acq& t = Started();
    EXPECT_EQ(ch.Slot[1].Prot_ver, 104);
    EXPECT_EQ(t.Link[1].Extra_polls, 2);
    EXPECT_EQ(t.Link[1].No_FCB, 0);
    EXPECT_EQ(ch.Slot[2].Prot_ver, 104);
    EXPECT_EQ(t.Link[2].No_FCB, 1);
    EXPECT_EQ(ch.Slot[3].Prot_ver, 0);
    EXPECT_EQ(t.Link[3].No_FCB, 1);
    EXPECT_EQ(ch.Slot[4].Prot_ver, 999);
    EXPECT_EQ(t.Link[4].Extra_polls + t.Link[4].No_FCB, 0);
    EXPECT_EQ(ch.Slot[5].Prot_ver, 102);
    EXPECT_EQ(t.Link[5].No_FCB, 1);
  }
}

TEST_F(IEC_frames, A1104ControllerCountsAsAn104DeviceBeforeAnyThreadRan) {
  Channel_record& ch = Line(Protocol_iec, 1, 1, 1104);
  ch.TELEFONI_NR = "5551234";
  int arg = -1;
  EXPECT_STREQ(Channel_thread_class(ch, &arg), "comm_IEC_acq");
  EXPECT_EQ(arg, 0) << "no dial-up for an IEC-104 device";
  ch.Slot[1].Prot_ver = 1101;
  Channel_thread_class(ch, &arg);
  EXPECT_EQ(arg, 1);
}

// ------------------------------------------------------ link-frame check

class IEC_link_check : public IEC_master_line {
 protected:
  void Load(const Bytes& frame) {
    comm_IEC_acq& t = *thread;
    const int first = frame[0] == 0x10 || frame[0] == 0x68 ? std::min<int>(5, static_cast<int>(frame.size())) : 1;
    t.Rx0_count = first;
    t.Rx1_count = static_cast<int>(frame.size()) - first;
    std::copy(frame.begin(), frame.begin() + first, t.Rx0);
    std::copy(frame.begin() + first, frame.end(), t.Rx1);
  }
  bool Check(const Bytes& frame) {
    Load(frame);
    return thread->Process_link_frame(1);
  }
};

TEST_F(IEC_link_check, OnlyWellFormedFramesOfTheControllersAddressAreAccepted) {
  Line(Protocol_iec, 1);
  Started();
  const struct {
    const char* what;
    Bytes frame;
    bool accepted;
  } cases[] = {
      {"ACK", {0x10, 0x00, 0x01, 0x01, 0x16}, true},
      {"fixed, bad checksum", {0x10, 0x00, 0x01, 0x02, 0x16}, false},
      {"fixed, other link address", {0x10, 0x00, 0x02, 0x02, 0x16}, false},
      {"fixed, bad end octet", {0x10, 0x00, 0x01, 0x01, 0x17}, false},
      {"user data", {0x68, 0x03, 0x03, 0x68, 0x08, 0x01, 0x64, 0x6D, 0x16}, true},
      {"variable, lengths differ", {0x68, 0x03, 0x04, 0x68, 0x08, 0x01, 0x64, 0x6D, 0x16}, false},
      {"variable, second start wrong", {0x68, 0x03, 0x03, 0x69, 0x08, 0x01, 0x64, 0x6D, 0x16}, false},
      {"variable, bad checksum", {0x68, 0x03, 0x03, 0x68, 0x08, 0x01, 0x64, 0x6E, 0x16}, false},
      {"variable, bad end octet", {0x68, 0x03, 0x03, 0x68, 0x08, 0x01, 0x64, 0x6D, 0x00}, false},
      {"variable, short of its length", {0x68, 0x03, 0x03, 0x68, 0x08, 0x01, 0x64}, false},
      {"variable, too short for its address", {0x68, 0x01, 0x01, 0x68, 0x08, 0x08, 0x16}, false},
      {"single character", {0xE5}, true},
      {"anything else", {0x55}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.frame), c.accepted) << c.what;
  // Only the accepted user data reached reception, whose one-octet ASDU is
  // too short for a header.
  EXPECT_EQ(thread->Asdus_dropped, 1u) << "only the accepted user data";
}

TEST_F(IEC_link_check, AnswersUpdateTheLinkStateAndTheCountOfPollsWithoutData) {
  Line(Protocol_iec, 1);
  comm_IEC_acq& t = Started();
  Controller_record& c = Channel_table[Ch].Slot[1];
  t.Link[1].Link_ack_seen = t.Link[1].Link_status_seen = 0;
  ASSERT_TRUE(Check(Fixed_answer(0x0B, 1)));
  EXPECT_EQ(t.Link[1].Link_status_seen, 1);
  ASSERT_TRUE(Check(Fixed_answer(0x09, 1)));
  ASSERT_TRUE(Check(Fixed_answer(0x09, 1)));
  EXPECT_EQ(c.Failed_polls, 2) << "no data, twice";
  ASSERT_TRUE(Check(Fixed_answer(0x29, 1)));
  EXPECT_EQ(t.Link[1].ACD_seen, 1);
  EXPECT_EQ(c.Failed_polls, 0) << "no data but class 1 waits";
  ASSERT_TRUE(Check(Fixed_answer(0x00, 1)));
  EXPECT_EQ(t.Link[1].Link_ack_seen, 1);
}

TEST_F(IEC_link_check, ABalancedDevicesLinkResetIsAcknowledged) {
  Line(Protocol_iec_bal_d, 1);
  comm_IEC_acq& t = Started();
  ASSERT_TRUE(Check(Fixed_answer(0x40, 1)));
  EXPECT_EQ(t.Answer_due, 1);
  EXPECT_EQ(Frame(1, t.Link[1].Pending_length), (Bytes{0x10, 0x80, 0x01, 0x81, 0x16}));
  EXPECT_EQ(Channel_table[Ch].Link_countdown, 3);
  Conf.iec_single_character_messages = 1;
  ASSERT_TRUE(Check(Fixed_answer(0x49, 1)));
  EXPECT_EQ(Frame(1, t.Link[1].Pending_length), (Bytes{0x10, 0x8B, 0x01, 0x8C, 0x16})) << "status of link";
  ASSERT_TRUE(Check(Fixed_answer(0x42, 1)));
  EXPECT_EQ(Frame(1, t.Link[1].Pending_length), (Bytes{0xE5}));
}

// A balanced device's user data: a repetition (the same FCB, after the
// device missed the acknowledgement) is acknowledged again and not stored
// twice; SEND/NO REPLY (function 4, no FCV) is stored and owed nothing.
TEST_F(IEC_link_check, ABalancedDevicesRepeatedFrameIsAcknowledgedAgainAndNotTakenTwice) {
  Line(Protocol_iec_bal_d, 1);
  Allocate_object_table(2);
  Object_count = 1;
  Object_record& o = Master_single_point(1, 10);
  comm_IEC_acq& t = Started();
  auto user_data = [](uint8_t c, uint8_t siq) {
    // M_SP_NA_1, spontaneous, common address 1, IOA 10.
    Bytes f{0x68, 9, 9, 0x68, c, 0x01, 1, 1, 3, 1, 10, 0, siq};
    f.push_back(ft12::Checksum(f.data() + 4, 9));
    f.push_back(0x16);
    return f;
  };
  const Bytes ack = {0x10, 0x80, 0x01, 0x81, 0x16};
  struct Step {
    const char* what;
    Bytes frame;
    int32_t stored;  // slots the object moves on
    bool acknowledged;
  };
  const Step steps[] = {
      {"user data, FCB 1", user_data(0x73, 1), 1, true},
      {"the same again", user_data(0x73, 1), 0, true},
      {"user data, FCB 0", user_data(0x53, 0), 1, true},
      {"send/no reply", user_data(0x44, 1), 1, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    t.Answer_due = 0;
    t.Link[1].Pending_length = 0;
    const int32_t before = o.Newest_slot;
    ASSERT_TRUE(Check(s.frame));
    EXPECT_EQ((o.Newest_slot - before + Ring_slots) % Ring_slots, s.stored);
    EXPECT_EQ(t.Answer_due, s.acknowledged ? 1 : 0);
    if (s.acknowledged) {
      EXPECT_EQ(Frame(1, t.Link[1].Pending_length), ack);
    }
  }
  Allocate_object_table(1);
}

// ------------------------------------------------- exchanges on the line

TEST_F(IEC_master_line, ControllerFailsAtTheAllowedCountAndIsRestoredByAnAnswer) {
  Conf.Max_failures = 3;
  Channel_record& ch = Line(Protocol_iec, 1);
  comm_IEC_acq& t = Started();
  // The thread's pauses are the time that passes, the turn's pause after a
  // failed exchange among them: a device silent twice in a row is asked
  // again once what it owes can no longer come.
  Fake_clock clock({2026, 12, 6, 19, 9, 5, 3, 27});
  Set_sys_clock(&clock);
  comm_IEC_acq::Set_wait_hook([&](int ms) {
    waits.push_back(ms);
    clock.Advance_ms(ms);
  });
  const auto exchange_and_turn = [&](const Bytes& answer) {
    Exchange(answer);
    t.IEC_step = 5;
    t.Run_step();
  };
  t.Current_controller = 1;
  exchange_and_turn({});
  exchange_and_turn({});
  EXPECT_EQ(ch.Slot[1].Contr_state, State_not_yet_known) << "two failures change nothing";
  exchange_and_turn({});
  EXPECT_EQ(ch.Slot[1].Contr_state, State_failed);
  EXPECT_EQ(ch.Slot[1].Fail_flags & 1, 1) << "objects marked";
  EXPECT_EQ(ch.Slot[1].Error_count, 3) << "every failed exchange until failed";
  exchange_and_turn({});
  EXPECT_EQ(ch.Slot[1].Error_count, 3) << "not while failed";
  exchange_and_turn(Fixed_answer(0x0B, 1));
  Set_sys_clock(nullptr);
  EXPECT_EQ(ch.Slot[1].Contr_state, State_working);
  EXPECT_EQ(ch.Slot[1].Fail_flags & 1, 0);
  EXPECT_EQ(t.Link[1].Consecutive_failures, 0);
}

// A device whose line returns the request before the answer (variant
// 102): the echo is read off, and the answer behind it is the request's.
TEST_F(IEC_master_line, ALineThatReturnsTheRequestHasItsEchoReadOffBeforeTheAnswer) {
  Test_folder dir;
  Conf.data_path = dir.Path();
  Channel_record& ch = Line(Protocol_iec, 1, 1, 102);
  comm_IEC_acq& t = Started();
  t.Current_controller = 1;
  t.IEC_step = 2;
  t.Run_step();
  const Bytes request = Frame(1, t.Link[1].Pending_length);
  ASSERT_FALSE(request.empty());
  Bytes echo_and_answer = request;
  // Status of link to its request, else an acknowledgement.
  const Bytes answer = Fixed_answer((request[1] & 0x0F) == 9 ? 0x0B : 0x00, 1);
  echo_and_answer.insert(echo_and_answer.end(), answer.begin(), answer.end());
  device->Answer_next_write(echo_and_answer);
  if (t.IEC_step == 3) t.Run_step();
  EXPECT_EQ(Sent(), request);
  EXPECT_EQ(ch.Slot[1].Contr_state, State_working) << "request " << int(request[1]);
  EXPECT_EQ(ch.Slot[1].Error_count, 0);
  EXPECT_EQ(dir.Read("cs_log.txt").find("dropped"), std::string::npos) << "the echo taken for a frame on the line";
}

TEST_F(IEC_master_line, BadFramesOnTheLineCountAsFailedExchanges) {
  Conf.Max_failures = 1;
  const Bytes bad[] = {
      {0x68, 0x05, 0x06, 0x68, 0x08, 0x01, 0x64, 0x01, 0x06, 0x74, 0x16},  // lengths differ
      {0x68, 0x05, 0x05, 0x68, 0x08, 0x01},                                // cut short
      {0x68, 0x02, 0x02, 0x68, 0x08, 0x01, 0x00, 0x16},                    // bad checksum
      {0x10, 0x0B, 0x01},                                                  // cut short
      {0x7F, 0x10, 0x0B},                                                  // no start octet
  };
  for (const Bytes& b : bad) {
    Channel_record& ch = Line(Protocol_iec, 1);
    comm_IEC_acq& t = Started();
    t.Current_controller = 1;
    Exchange(b);
    EXPECT_EQ(ch.Slot[1].Contr_state, State_failed) << int(b[0]) << " " << int(b[1]);
  }
}

TEST_F(IEC_master_line, AFixedFrameWithoutLinkAddressIsReadAsFourOctets) {
  Channel_record& ch = Line(Protocol_iec, 1, 0);
  comm_IEC_acq& t = Started();
  t.Current_controller = 1;
  Exchange({0x10, 0x0B, 0x0B, 0x16});
  EXPECT_EQ(ch.Slot[1].Contr_state, State_working);
  EXPECT_EQ(t.Link[1].Link_status_seen, 1);
}

TEST_F(IEC_master_line, TheRoundRobinTakesExtraPollsAndSkipsControllersInTheirPause) {
  Channel_record& ch = Line(Protocol_iec, 3);
  ch.Slot[2].In_use = 0;
  ch.Slot[3].Configured_prot_ver = 13000;  // two extra polls
  comm_IEC_acq& t = Started();
  std::vector<int> order;
  uint8_t k = 1;
  for (int i = 0; i < 6; ++i) order.push_back(k = t.Next_controller(k));
  EXPECT_EQ(order, (std::vector<int>{3, 3, 3, 1, 3, 3}));

  ch.REMOVED_PERIOD = 60;
  ch.Slot[3].Configured_prot_ver = 0;
  comm_IEC_acq& u = Started();
  Conf.Max_failures = 1;
  Second_count_2 = 200000;
  u.Current_controller = 3;
  u.Controller_failed();
  EXPECT_EQ(u.Next_controller(1), 1) << "3 is in its failure pause";
  Second_count_2 = 200059;
  EXPECT_EQ(u.Next_controller(1), 1);
  Second_count_2 = 200060;
  EXPECT_EQ(u.Next_controller(1), 3);
}

TEST_F(IEC_master_line, WithChannelFailureOnAllTheChannelFailsOnlyWhenEveryControllerFailed) {
  Conf.Max_failures = 1;
  Conf.channel_failure_on_all_failed_contollers = 1;
  Channel_record& ch = Line(Protocol_iec, 2);
  comm_IEC_acq& t = Started();
  t.Current_controller = 1;
  t.Controller_failed();
  EXPECT_EQ(ch.Channel_failure_reported, 0);
  t.Current_controller = 2;
  t.Controller_failed();
  EXPECT_EQ(ch.Channel_failure_reported, 1);
  t.Current_controller = 1;
  t.Controller_restored();
  EXPECT_EQ(ch.Channel_failure_reported, 0);
}

TEST_F(IEC_master_line, AnIEC104ControllerFailsOneFailureLaterThanItsAllowance) {
  Conf.allowed_comm_err_104 = 2;
  Channel_record& ch = Line(Protocol_iec_tcp_ip, 1, 1, 104);
  comm_IEC_acq& t = Started();
  t.Current_controller = 1;
  t.Controller_failed();
  t.Controller_failed();
  EXPECT_NE(ch.Slot[1].Contr_state, State_failed);
  t.Controller_failed();
  EXPECT_EQ(ch.Slot[1].Contr_state, State_failed);
}

// ------------------------------------------------------------ redundancy

TEST_F(IEC_master_line, ACommandToTheReserveLandsOnTheActiveMember) {
  Channel_record& reserve = Reserve_pair();
  Channel_record& active = Channel_table[2];
  comm_IEC_acq& t = Started();
  reserve.Slot[1].TC_object = 4711;
  reserve.Slot[1].TC_operation_type = 32;
  reserve.TC_request = 1;
  t.Forward_reserve_command();
  EXPECT_EQ(reserve.TC_request, 0);
  EXPECT_EQ(active.TC_request, 1);
  EXPECT_EQ(active.Slot[1].TC_object, 4711);
  EXPECT_EQ(active.Slot[1].TC_operation_type, 32);
}

TEST_F(IEC_master_line, TheSwitchOverSearchesTheFirstTwentyChannelsOnly) {
  Channel_record& home = Line(Protocol_iec_tcp_ip, 1, 1, 104);
  home.Group_leader = 3;
  Channel_record& far = Channel_table[25];
  far.In_use = 1;
  far.Group_leader = 3;
  far.Reserve_member = 1;
  comm_IEC_acq& t = Started();
  t.Switch_to_redundant_channel();
  EXPECT_EQ(home.Reserve_member, 0);
  Channel_record& near = Channel_table[4];
  near.In_use = 1;
  near.Group_leader = 3;
  near.Reserve_member = 1;
  t.Switch_to_redundant_channel();
  EXPECT_EQ(home.Reserve_member, 1);
  EXPECT_EQ(near.Reserve_member, 0);
  far = Channel_record{};
}

// --------------------------------------------------------------- re-open

TEST_F(IEC_master_line, ThePortIsReopenedAfterTheConfiguredFailuresAndOnlyWhenActive) {
  Conf.error_count_for_reinit = 3;
  Line(Protocol_iec, 1);
  comm_IEC_acq& t = Started();
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(t.Reopen_IEC_channel(true)) << i;
  EXPECT_TRUE(t.Reopen_IEC_channel(true));
  EXPECT_FALSE(Reopen_lock_held());
  EXPECT_TRUE(t.Has_port());
  Conf.error_count_for_reinit = -2;
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(t.Reopen_IEC_channel(true));
  Conf.error_count_for_reinit = 0;
  Station_active = 0;
  EXPECT_FALSE(t.Reopen_IEC_channel(true));
  Station_active = 1;
}

TEST_F(IEC_master_line, AReopenElsewhereHoldsThisOneBackWithoutLosingItsCount) {
  Conf.error_count_for_reinit = 0;
  Line(Protocol_iec, 1);
  comm_IEC_acq& t = Started();
  {
    Reopen_guard other;
    ASSERT_TRUE(other.Held());
    EXPECT_FALSE(t.Reopen_IEC_channel(true));
    EXPECT_TRUE(Reopen_lock_held()) << "never released by a thread that does not hold it";
  }
  EXPECT_TRUE(t.Reopen_IEC_channel(true));
}

TEST_F(IEC_master_line, AReopenWhoseOpenKeepsFailingReleasesTheGuard) {
  Conf.error_count_for_reinit = 0;
  Line(Protocol_iec, 1);
  comm_IEC_acq& t = Started();
  Set_serial_port_map({{1, "no-such-port"}});
  int attempts = 0;
  comm_IEC_acq::Set_wait_hook([&](int ms) {
    if (ms == 600) {
      EXPECT_FALSE(Reopen_lock_held()) << "held only for the first attempt";
      if (++attempts == 3) t.Terminate();
    }
  });
  EXPECT_TRUE(t.Reopen_IEC_channel(true));
  EXPECT_EQ(attempts, 3);
  EXPECT_FALSE(Reopen_lock_held());
  for (int k = 1; k <= 32; ++k) EXPECT_EQ(Channel_table[Ch].Slot[k].Contr_state, State_channel_failed) << k;
}

TEST_F(IEC_master_line, AWriterWaitsABoundedTimeForAReopenAndLeavesTheGuardAlone) {
  Line(Protocol_iec, 1);
  comm_IEC_acq& t = Started();
  Reopen_guard other;
  const int n = t.Build_fixed_frame(9, 1);
  t.IEC_send(t.Send_buffer(1), n, 1);
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 100), 41);
  EXPECT_EQ(Sent(), Frame(1, n));
  EXPECT_TRUE(Reopen_lock_held());
}

// ----------------------------------------------------------- radio keying

TEST_F(IEC_master_line, RadioLinesKeyRTSAroundTheFrame) {
  const struct {
    int16_t prot_ver;
    int16_t viide;
    bool tail;
    std::vector<int> waits;
  } cases[] = {
      {12, 0, true, {}},        // no hold time for this variant
      {0, 0, true, {4}},        // the default hold
      {102, 0, false, {0}},     // 103 devices take no FF FF
      {0, 50, true, {50, 50}},  // the channel's delay before and after
  };
  for (const auto& c : cases) {
    Channel_record& ch = Line(Protocol_iec, 1, 1, c.prot_ver);
    ch.RTS_mode = 1;
    ch.Viide = c.viide;
    comm_IEC_acq& t = Started();
    Modem_lines lines;
    lines.cts = true;
    device->Set_lines(lines);
    device->Clear_records();
    const int n = t.Build_fixed_frame(9, 1);
    t.IEC_send(t.Send_buffer(1), n, 1);
    Bytes expected = Frame(1, n);
    if (c.tail) expected.insert(expected.end(), {0xFF, 0xFF});
    EXPECT_EQ(Sent(), expected) << c.prot_ver;
    std::vector<int> expected_waits = c.waits;
    expected_waits.erase(std::remove(expected_waits.begin(), expected_waits.end(), 0), expected_waits.end());
    EXPECT_EQ(waits, expected_waits) << c.prot_ver;
    const std::vector<std::string> r = device->Records();
    const auto on = std::find(r.begin(), r.end(), "rts 1");
    const auto off = std::find(r.begin(), r.end(), "rts 0");
    EXPECT_TRUE(on != r.end() && off != r.end() && on < off) << c.prot_ver;
    EXPECT_FALSE(device->Rts());
  }
}

// ------------------------------------------------------------ line reads

TEST_F(IEC_master_line, APartFrameIsReadAgainAtMostElevenTimes) {
  Conf.log_level = 1;
  Line(Protocol_iec, 1);
  comm_IEC_acq& t = Started();
  device->Push({0x68, 0x05});
  int got = -1;
  EXPECT_FALSE(t.IEC_read(t.Rx0, 5, 1, got));
  EXPECT_EQ(got, 2);
  EXPECT_EQ(waits, std::vector<int>(11, 30));
  waits.clear();
  EXPECT_FALSE(t.IEC_read(t.Rx0, 5, 1, got));
  EXPECT_EQ(got, 0);
  EXPECT_TRUE(waits.empty()) << "nothing came: no re-read";
}

TEST_F(IEC_master_line, ATracedControllerGetsItsFramesAsTimedLines) {
  Test_folder dir;
  Conf.data_path = dir.Path();
  Channel_record& ch = Line(Protocol_iec, 2);
  ch.Slot[1].KOMMENTAAR = "LLL";
  comm_IEC_acq& t = Started();
  Fake_clock clock({2026, 12, 6, 19, 9, 5, 3, 27});
  Set_sys_clock(&clock);
  GPRS_log_started = 1;
  Open_comm_log();
  for (int k : {1, 2}) {
    const int n = t.Build_fixed_frame(9, k);
    t.IEC_send(t.Send_buffer(k), n, k);
  }
  device->Push(Fixed_answer(0x0B, 1));
  int got = 0;
  t.IEC_read(t.Rx0, 5, 1, got);
  Close_comm_log();
  GPRS_log_started = 0;
  Set_sys_clock(nullptr);
  EXPECT_EQ(dir.Read("Comm_log.txt"), "9:5:3.27 -> 10 49 01 4A 16 \r\n9:5:3.27 <- 10 0B 01 0C 16 \r\n");
}

TEST_F(IEC_master_line, TheConnectionIntervalStartsAnInterrogationOnTheNextWholeInterval) {
  Conf.periodical_gi_time_shift_to_earlier = 0;
  Channel_record& ch = Line(Protocol_iec, 1);
  ch.KANALI_K_INTERV = 15;
  comm_IEC_acq& t = Started();
  for (const auto& [minute, expected] : {std::pair{7, 8}, std::pair{15, 15}}) {
    Current_time_record.Set({2026, 12, 6, 19, 10, static_cast<uint16_t>(minute), 0, 0});
    ch.Next_connection = 0;
    t.Current_controller = 1;
    t.Link[1].Init_needed = 0;
    t.IEC_step = 6;
    ASSERT_TRUE(t.IEC_pass());
    EXPECT_EQ(ch.Next_connection, expected) << minute;
    const Bytes sent = Request_sent();
    ASSERT_GT(sent.size(), 7u);
    EXPECT_EQ(sent[6], 100) << "without clock correction straight to the interrogation";
  }
  Current_time_record.Set({});
}

TEST_F(IEC_master_line, AnInterrogationLeftUnconfirmedIsAskedAgainAndTheObjectsMarked) {
  Channel_record& ch = Line(Protocol_iec, 1);
  comm_IEC_acq& t = Started();
  Controller_record& c = ch.Slot[1];
  c.Contr_state = State_working;
  t.Current_controller = 1;
  t.Link[1].Init_needed = 0;
  t.Link[1].GI_unconfirmed = 1;
  for (int pass = 1; pass <= 1200; ++pass) {
    t.IEC_step = 6;
    t.IEC_pass();
  }
  EXPECT_EQ(c.Suspect, 0) << "1200 passes are still within the wait";
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 50), 1200);
  Sent();
  t.IEC_step = 6;
  t.IEC_pass();
  EXPECT_EQ(c.Suspect, 1);
  EXPECT_EQ(c.Fail_flags & 1, 1);
  EXPECT_EQ(t.Link[1].GI_unconfirmed, 1) << "the new interrogation went out at once";
  const Bytes sent = Request_sent();
  ASSERT_GT(sent.size(), 7u);
  EXPECT_EQ(sent[6], 100);
}

// --------------------------------------------------------------- passes

TEST_F(IEC_master_line, AStandbyConcentratorSendsNothing) {
  Line(Protocol_iec, 1);
  comm_IEC_acq& t = Started();
  Station_active = 0;
  t.Active_at_last_pass = 1;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(t.IEC_pass());
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(t.IEC_step, 2) << "step 0 ran, nothing more";
  Station_active = 1;
  for (int i = 0; i < 3; ++i) t.IEC_pass();
  EXPECT_FALSE(Sent().empty()) << "polling resumes when Active";
}

TEST_F(IEC_master_line, AThreadToldToEndLeavesItsPassAndClosesItsPort) {
  Line(Protocol_iec, 1);
  comm_IEC_acq& t = Started();
  IEC_acq_threads[Ch].Running = 1;
  t.Terminate();
  EXPECT_FALSE(t.IEC_pass());
  EXPECT_EQ(t.Last_error, 999999);
  EXPECT_FALSE(t.Has_port());
  EXPECT_FALSE(device->Open());
  EXPECT_EQ(IEC_acq_threads[Ch].Running, 0);
}

TEST_F(IEC_master_line, AllControllersInTheirPauseCycleThroughTheWaitOfStep106) {
  Conf.log_level = 2;
  Channel_record& ch = Line(Protocol_iec, 1);
  ch.REMOVED_PERIOD = 60;
  comm_IEC_acq& t = Started();
  Conf.Max_failures = 1;
  t.Current_controller = 1;
  t.Controller_failed();
  t.IEC_step = 5;
  for (int i = 0; i < 3; ++i) t.Run_step();
  EXPECT_EQ(t.IEC_step, 5);
  EXPECT_EQ(t.Current_controller, 0);
  EXPECT_EQ(waits.back(), 5000);
}

// FT1.2 over TCP to a terminal server with two unbalanced devices on the
// serial line behind it; device 1 answers one request 1.5 s late, with
// ip_timeout 1 s. Read while device 2 is asked, the late answer would fail
// device 2 (or, of the same length and kind, be taken as its answer), and
// the answers could stay one behind. The master reads off what comes after
// the failed exchange until the line is quiet, and counts and logs it.
TEST_F(IEC_master_line, AnAnswerAfterItsTimeOutOverTcpIsDroppedAndTheNextDeviceIsAnsweredItself) {
  Test_folder dir;
  Conf.data_path = dir.Path();
  Conf.ip_timeout = 1000;
  Conf.Max_failures = 3;
  Conf.register_all_comm_errors = 1;
  std::atomic<int> asked_1{0};
  const int late_at = 5;  // the sixth request device 1 answers
  Ft12_behind_a_server line([&](const Bytes& request, const Bytes& answer, int) {
    const uint8_t a = request[0] == ft12::Variable_start ? request[5] : request[2];
    return a == 1 && !answer.empty() && asked_1++ == late_at ? 1500 : 20;
  });
  line.slave->Add_station(1);
  line.slave->Add_station(2);
  Serial_gateway& server = *line.server;
  Channel_record& ch = Line(Protocol_iec_tcp_ip, 2);
  ch.TELEFONI_NR = "127.0.0.1";
  ch.Port = static_cast<int16_t>(server.Port());
  comm_IEC_acq& t = Started();
  ASSERT_TRUE(t.Client_101_connected());
  for (int i = 0; i < 2000 && server.Requests() < 2 * (late_at + 8); ++i) t.IEC_pass();
  ASSERT_GE(server.Requests(), 2 * (late_at + 8)) << "the polling went on after the late answer";
  EXPECT_EQ(ch.Slot[1].Error_count, 1) << "the one late answer";
  EXPECT_EQ(ch.Slot[2].Error_count, 0) << "device 2 was answered by device 2";
  EXPECT_EQ(ch.Slot[1].Late_answers, 1u);
  EXPECT_EQ(ch.Slot[2].Late_answers, 0u);
  EXPECT_EQ(ch.Slot[2].Contr_state, State_working);
  EXPECT_NE(dir.Read("cs_log.txt").find("Late answer dropped, channel & controller :   1 - 101"), std::string::npos)
      << dir.Read("cs_log.txt");
}


// One unbalanced device behind the terminal server, ip_timeout 500 ms, its
// class 1 answer with a time-tagged change held back 1.2 s: later than the
// read and the quiet time after it together. The master repeats the
// request (the same FCB); the late answer and the device's repeat of it
// come back to back, and the second, taken for the next request (the FCB
// toggled), would store the one change twice with the same time tag and
// leave every later answer one behind, the answers to a command
// confirming the wrong requests. The first answer after a failed exchange
// is taken only once the line stayed quiet behind it; the command comes
// while the late answer is still on its way, is carried out once and
// answered positively.
TEST_F(IEC_master_line, AnAnswerOfAnyLatenessOverTcpIsTakenOnceAndTheLineStaysInStep) {
  for (const int late_ms : {1200, 2600}) {
    SCOPED_TRACE(std::to_string(late_ms) + " ms late");
    SetUp();
    Test_folder dir;
    Conf.data_path = dir.Path();
    Conf.ip_timeout = 500;
    Conf.Max_failures = 3;
    std::atomic<bool> held_back{false};
    Ft12_behind_a_server line([&](const Bytes&, const Bytes& answer, int) {
      const bool change = answer.size() > 6 && answer[0] == ft12::Variable_start && answer[6] == 30;
      if (!change || held_back.exchange(true)) return 20;
      return late_ms;
    });
    line.slave->Add_station(1);
    Channel_record& ch = Line(Protocol_iec_tcp_ip, 1);
    ch.TELEFONI_NR = "127.0.0.1";
    ch.Port = static_cast<int16_t>(line.server->Port());
    Allocate_object_table(2);
    Object_count = 1;
    Object_record& o = Master_single_point(1, 10);
    comm_IEC_acq& t = Started();
    ASSERT_TRUE(t.Client_101_connected());
    for (int i = 0; i < 2000 && ch.Slot[1].Contr_state != State_working; ++i) t.IEC_pass();
    ASSERT_EQ(ch.Slot[1].Contr_state, State_working);
    const int32_t changes = o.MUUTUSI;
    // M_SP_TB_1, spontaneous, common address 1, IOA 10, ON at 12:34:56.789.
    line.slave->Queue_class_1({30, 1, 3, 1, 10, 0, 1, 0x15, 0xDE, 34, 12, 25, 12, 26});
    Controller_record& c = ch.Slot[1];
    bool command_given = false;
    for (int i = 0; i < 4000 && !(command_given && c.TC_operation_type == TC_executed &&
                                  line.server->Requests() > 40 && line.slave->Class_1_sent());
         ++i) {
      t.IEC_pass();
      if (held_back && !command_given) {
        c.TC_object = 10;
        c.TC_position = 1;
        c.TC_output_kind = 0;
        c.TC_operation_type = 32;  // BO_S_E: executed without a select
        ch.TC_request = 1;
        command_given = true;
      }
    }
    ASSERT_TRUE(command_given) << "the change never went out";
    EXPECT_EQ(o.MUUTUSI - changes, 1) << "the one change stored once";
    EXPECT_EQ(c.TC_operation_type, TC_executed);
    EXPECT_EQ(line.slave->Orders().size(), 1u) << "carried out once";
    EXPECT_GE(c.Late_answers, 1u);
    EXPECT_EQ(c.Contr_state, State_working);
    EXPECT_NE(dir.Read("cs_log.txt").find("Late answer dropped, channel & controller :   1 - 101"), std::string::npos)
        << dir.Read("cs_log.txt");
    thread.reset();
    TearDown();
  }
  Allocate_object_table(1);
}

// A terminal server whose line never falls quiet: an octet every 100 ms,
// each within ip_timeout of the one before. Read off until the line is
// quiet, it would hold the channel as long as the octets come; the drain
// ends within a few quiet periods and the connection is closed, counted and
// logged.
TEST_F(IEC_master_line, ALineThatNeverFallsQuietOverTcpIsClosedWithinTheDrainsBound) {
  Test_folder dir;
  Conf.data_path = dir.Path();
  Conf.ip_timeout = 300;
  Serial_gateway server(
      [](const Bytes& in) -> size_t {
        const ft12::Scanned sc = ft12::Scan(in.data(), static_cast<int>(in.size()), 1);
        return sc.result == ft12::Scan_result::Need_more ? 0 : static_cast<size_t>(sc.length);
      },
      [](const Bytes&) { return Bytes{}; }, [](const Bytes&, const Bytes&, int) { return 20; });
  server.Set_noise(100, 150);
  Channel_record& ch = Line(Protocol_iec_tcp_ip, 1);
  ch.TELEFONI_NR = "127.0.0.1";
  ch.Port = static_cast<int16_t>(server.Port());
  comm_IEC_acq& t = Started();
  ASSERT_TRUE(t.Client_101_connected());
  const Serial_gateway::Ended_connection ended = server.Run_until_a_connection_ends([&] { t.IEC_pass(); });
  EXPECT_TRUE(ended.closed_by_master) << "the connection was never given up";
  EXPECT_LT(ended.noise_sent, 60) << "the drain went on past its bound";
  EXPECT_GE(ch.Slot[1].Busy_line_closes, 1u);
  EXPECT_NE(dir.Read("cs_log.txt").find("Line did not fall quiet, connection closed, channel & controller :   1 - 101"),
            std::string::npos)
      << dir.Read("cs_log.txt");
}

}  // namespace
