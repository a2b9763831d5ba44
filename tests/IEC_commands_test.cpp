// The IEC master's hand-overs with the command sources, the configuration
// tools and the modem port's call schedule, and its command, clock and
// parameter-word frames byte for byte, with the thread's steps run by hand.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/Code_tables.h"
#include "core/Command_codes.h"
#include "core/Command_hand_over.h"
#include "core/Hand_over.h"
#include "core/Tool_hand_over.h"
#include "platform/Clock.h"
#include "program/Shared_state.h"
#include "tests/IEC_master_fixture.h"
#include "tests/Recording_tools.h"

namespace {

// Lays a reset of the shared state around the base fixture's line and adds helpers for the tests
// below. A test describes the channel with Line, gets the master from Started, fills slots or
// transfer flags, and then calls single steps of the master itself, so no waiting or timing is
// involved. Frames are read from the send buffer and the device's answers are fed in by hand.
class IEC_commands : public IEC_master_line {
 protected:
  // The reset comes before the base set-up, so what the base prepares is laid on a reset state and
  // not wiped by it.
  void SetUp() override {
    Reset_shared_state();
    IEC_master_line::SetUp();
  }
  // The clock test installs a Fake_clock that is a local of its body, so the system clock is put
  // back first, before the rest of the tear-down runs.
  void TearDown() override {
    Set_sys_clock(nullptr);
    IEC_master_line::TearDown();
    Reset_shared_state();
  }
  // Puts a command kind and a controller state into slot k and hands the record back, so a test
  // can add object, position and qualifier. TC_request stays as it is: a test raises it itself
  // when the source is meant to have asked.
  Controller_record& Slot(int k, uint16_t op, uint8_t state = State_working) {
    Controller_record& c = Channel_table[Ch].Slot[k];
    c.TC_operation_type = op;
    c.Contr_state = state;
    return c;
  }
  // The ASDU of a frame in controller 1's buffer (one link-address octet).
  Bytes Asdu(int32_t n) const {
    // Six octets stand before the ASDU (start, length twice, start, control, link address) and two
    // behind it (checksum, end). A frame of 15 octets thus holds an ASDU of 7. The five-octet poll
    // and the -1 for nothing to send both give an empty ASDU here.
    const uint8_t* f = thread->Send_buffer(1);
    return n > 8 ? Bytes(f + 6, f + n - 2) : Bytes{};
  }
  // The test keeps a share of the recorder it registers, so it can preset the image and afterwards
  // compare Calls() with the window calls it expects.
  std::shared_ptr<Recording_tools> Tools(int32_t image_words = 0) {
    auto t = std::make_shared<Recording_tools>(image_words);
    Register_tool_windows(t);
    return t;
  }
  // The device's answer to a frame as the standard has it: the frame sent
  // back with another cause of transmission.
  static Bytes Answer_of(Bytes frame, uint8_t cause) {
    // The cause is the third octet, after type and VSQ. Cause 7 confirms an activation; 0x47 is
    // the same cause with the negative bit 0x40. An empty frame passes through unchanged.
    if (frame.size() > 2) frame[2] = cause;
    return frame;
  }
  // A gateway write of controller 1 as the master takes it, with 300 s to run.
  static void Gateway_write(comm_IEC_acq& t, Channel_record& ch, int32_t first, int32_t words) {
    // Sets what a taken write request would leave behind, without going through
    // Take_write_request. Transfer_index counts from 1 within the block, whatever the first word
    // is: with first = 40, index 1 stands for word 40.
    t.Transfer_controller = 1;
    t.Transfer_index = 1;
    ch.Conf_timeout = 300;
    // The two flags together mean a running write. The active flag without the write request
    // stands for a read, which a later test relies on.
    KV8_transfer_active = 1;
    KV8_write_request = 1;
    KV8_first_word = first;
    KV8_word_count = words;
  }
};

// ---------------------------------------------------------- command taking

TEST_F(IEC_commands, TakingACommandTellsTheSourcesOfTheCommandsPassedOverAndLeavesResultsAlone) {
  Channel_record& ch = Line(Protocol_iec, 4);
  comm_IEC_acq& t = Started();
  // The slots are looked at in order: slot 1 cannot be served and is answered, slot 2 holds a
  // result and is stepped over, slot 3 is taken and ends the look.
  Slot(1, Type_BO_S_E, State_failed);
  Slot(2, TC_refused);  // a result its source has not read yet
  Slot(3, Type_BO_D_E);
  Slot(4, Type_BO_S_E);
  ch.TC_request = 1;
  t.Take_command();
  EXPECT_EQ(ch.TC_request, 0);
  EXPECT_EQ(t.Command_controller, 3);
  EXPECT_EQ(t.Command_phase, 2) << "execute at once";
  EXPECT_EQ(ch.TC_time_count, 16);
  EXPECT_EQ(ch.Slot[1].TC_operation_type, TC_failed) << "the failed controller's command is answered";
  EXPECT_EQ(ch.Slot[2].TC_operation_type, TC_refused);
  // The kind in the slot is replaced by the in-progress mark, so the frame built later cannot take
  // its kind from this field.
  EXPECT_EQ(ch.Slot[3].TC_operation_type, TC_in_progress);
  EXPECT_EQ(ch.Slot[4].TC_operation_type, Type_BO_S_E) << "behind the one taken: still waiting";
}

TEST_F(IEC_commands, OnABalancedGPRSChannelAFailedControllersCommandIsTakenWithTheLongerTime) {
  Channel_record& ch = Line(Protocol_iec_gprs_b, 1);
  comm_IEC_acq& t = Started();
  // The same failed state that gets TC_failed on a plain channel does not stop the taking here.
  Slot(1, Type_BO_S_SE, State_failed);
  ch.TC_request = 1;
  t.Take_command();
  EXPECT_EQ(t.Command_controller, 1);
  EXPECT_EQ(t.Command_phase, 1) << "select first";
  // Three times the 16 that a plain channel gives.
  EXPECT_EQ(ch.TC_time_count, 48);
}

TEST_F(IEC_commands, NothingIsTakenWhileACommandRunsAndAWaitingKindIsTakenWithoutTheRequest) {
  Channel_record& ch = Line(Protocol_iec, 1);
  comm_IEC_acq& t = Started();
  Slot(1, Type_BO_S_E);
  // A count above zero marks a command as running on the channel, whichever slot it came from.
  ch.TC_time_count = 3;
  ch.TC_request = 1;
  t.Take_command();
  EXPECT_EQ(t.Command_controller, 0);
  EXPECT_EQ(ch.TC_request, 1) << "left for after the running command";
  // With the count at zero the channel is free again. The request is down too, so the kind in slot
  // 1 is all that can lead to the taking.
  ch.TC_time_count = 0;
  ch.TC_request = 0;  // a source's request already cleared by an earlier look
  t.Take_command();
  EXPECT_EQ(t.Command_controller, 1) << "the slot says what waits";
  EXPECT_EQ(ch.Slot[1].TC_operation_type, TC_in_progress);
}

// The position asked for and the object address expected in the frame.
struct Second_address_case {
  int16_t position;
  int32_t object_sent;
};

TEST_F(IEC_commands, AQualifierAboveFourIsASecondAddressUsedForPositionZero) {
  // The qualifier is 7 and the object 100. Position 0 goes to address 7, position 1 to address
  // 100, and both carry the ON state, since the address already tells the direction.
  for (const Second_address_case& a : {Second_address_case{0, 7}, Second_address_case{1, 100}}) {
    SCOPED_TRACE(a.position);
    Channel_record& ch = Line(Protocol_iec, 1);
    comm_IEC_acq& t = Started();
    Controller_record& c = Slot(1, Type_BO_S_E);
    c.TC_output_kind = 7;
    c.TC_position = a.position;
    c.TC_object = 100;
    ch.TC_request = 1;
    t.Take_command();
    // The last octet is plain 0x01: a qualifier used as an address is not sent as a pulse
    // qualifier too, which would have made it 7 x 4 + 1 = 0x1D.
    EXPECT_EQ(Asdu(t.Build_command_sequence(1)),
              (Bytes{45, 1, 6, 1, static_cast<uint8_t>(a.object_sent), 0, 0x01}));
  }
}

TEST_F(IEC_commands, AnAbandonedCommandAndAWaitingOneAreAnsweredAsFailed) {
  Channel_record& ch = Line(Protocol_iec, 2);
  comm_IEC_acq& t = Started();
  Slot(1, Type_BO_S_E);
  ch.TC_request = 1;
  // The first command is now running with its time count set, while the second, placed next, still
  // waits for its turn.
  t.Take_command();
  Slot(2, Type_BO_S_E);
  // Taking the first command cleared the request, so the second source has to raise it again.
  ch.TC_request = 1;
  // Gives up both the running command and the waiting one. The time count must fall to zero as
  // well, or the channel would go on looking busy and take nothing more.
  t.Abandon_command();
  EXPECT_EQ(ch.Slot[1].TC_operation_type, TC_failed);
  EXPECT_EQ(ch.Slot[2].TC_operation_type, TC_failed);
  EXPECT_EQ(ch.TC_request, 0);
  EXPECT_EQ(ch.TC_time_count, 0);
  EXPECT_EQ(t.Command_controller, 0);
}

// ------------------------------------------------------- command frames

struct Order_case {
  // One command as its source places it, with the ASDU of the first order it should lead to.
  const char* what;
  uint16_t kind;
  int16_t position;
  int32_t qualifier;
  Bytes first;  // the first order's ASDU; empty: nothing is built
};

TEST_F(IEC_commands, CommandOrdersAreByteExact) {
  // The last octet is put together from parts. Select adds 0x80; the qualifier is shifted left by
  // two; a single command has ON = 1 and OFF = 0, a double one ON = 2 and OFF = 1. So double, OFF,
  // qualifier 2 gives 2 x 4 + 1 = 0x09. A set-point sends its value low octet first, 1000 = 0x03E8
  // as E8 03, and has the select bit in an octet of its own.
  const Order_case cases[] = {
      {"single, select first", Type_BO_S_SE, 1, 0, {45, 1, 6, 1, 10, 0, 0x81}},
      {"single, execute", Type_BO_S_E, 0, 1, {45, 1, 6, 1, 10, 0, 0x04}},
      {"double, select first", Type_BO_D_SE, 1, 0, {46, 1, 6, 1, 10, 0, 0x82}},
      {"double, execute with long pulse", Type_BO_D_E, 0, 2, {46, 1, 6, 1, 10, 0, 0x09}},
      {"set-point -1", Type_AO, -1, 0, {48, 1, 6, 1, 10, 0, 0xFF, 0xFF, 0x00}},
      {"set-point 1000, select first", Type_AO_SE, 1000, 0, {48, 1, 6, 1, 10, 0, 0xE8, 0x03, 0x80}},
      {"a 103 command on a 101 device", Type_BO_D103, 1, 0, {}},
      {"a kind without an order", 30, 1, 0, {}},
  };
  for (const Order_case& o : cases) {
    SCOPED_TRACE(o.what);
    Channel_record& ch = Line(Protocol_iec, 1);
    comm_IEC_acq& t = Started();
    Controller_record& c = Slot(1, o.kind);
    c.TC_object = 10;
    c.TC_position = o.position;
    c.TC_output_kind = o.qualifier;
    ch.TC_request = 1;
    // Kinds that lead to no order are taken like the others; that there is nothing to send shows
    // only when the frame is built.
    t.Take_command();
    EXPECT_EQ(Asdu(t.Build_command_sequence(1)), o.first);
    // Without an order no device will answer, so the building step itself must end the command.
    // The time count at zero frees the channel for the next one.
    if (o.first.empty()) {
      EXPECT_EQ(c.TC_operation_type, TC_failed) << "its source hears at once";
      EXPECT_EQ(ch.TC_time_count, 0);
    }
  }
}

TEST_F(IEC_commands, A103GeneralCommandIsExecutedOnlyWhenTheDeviceAcknowledgesItsFunctionAndInformation) {
  // The information number and sign of the device's acknowledgement, and what the slot should hold
  // after it.
  struct Ack {
    uint8_t inf;
    bool positive;
    uint16_t result;
  };
  // The third case is positive but carries INF 0x11 instead of the 0x10 that was ordered, so it
  // belongs to something else and the command goes on running.
  for (const Ack& a : {Ack{0x10, true, TC_executed}, Ack{0x10, false, TC_refused}, Ack{0x11, true, TC_in_progress}}) {
    Channel_record& ch = Line(Protocol_iec, 1, 1, 103);
    comm_IEC_acq& t = Started();
    Controller_record& c = Slot(1, Type_BO_D103);
    // The function type is the low octet and the information number the high one, so the low octet
    // goes out first.
    c.TC_object = 0x1080;  // FUN 0x80, INF 0x10
    c.TC_position = 1;
    ch.TC_request = 1;
    t.Take_command();
    // Type 20, one object, cause 20, address 1, then function and information. Position 1 becomes
    // 0x02, the ON state of a double command, and the last octet is the return identifier, here 0.
    EXPECT_EQ(Asdu(t.Build_command_sequence(1)), (Bytes{20, 0x81, 20, 1, 0x80, 0x10, 0x02, 0x00}));
    t.Build_command_sequence(1);  // the poll after the order leaves the command running
    EXPECT_EQ(c.TC_operation_type, TC_in_progress);
    // ASDU 1, cause 20 (positive) or 21 (negative), FUN 0x80, the INF,
    // DPI ON, CP32Time2a, SIN: the device's answer, as it arrives.
    Receive_asdu({1, 0x81, static_cast<uint8_t>(a.positive ? 20 : 21), 1, 0x80, a.inf, 0x02, 0x39, 0x30, 0x07,
                  0x08, 0x00});
    EXPECT_EQ(c.TC_operation_type, a.result);
  }
}

TEST_F(IEC_commands, TheClockSynchronisationCarriesTheLocalTimeInSevenOctets) {
  // Tuesday 3 March 2026, 14:05:07.250; the third field is the day of the week.
  Fake_clock clock(Time_record{2026, 3, 2, 3, 14, 5, 7, 250});
  Set_sys_clock(&clock);
  Line(Protocol_iec, 1);
  // The address has different octets so that their order shows: the frame carries 02 01, low octet
  // first.
  Channel_table[Ch].Slot[1].Aja_aadr = 0x0102;
  comm_IEC_acq& t = Started();
  // Seconds and milliseconds share the first two octets: 7 x 1000 + 250 = 7250 = 0x1C52, sent as
  // 52 1C. Then come minute 5, hour 14, day 3, month 3 and year 26. The day octet is a plain 0x03,
  // without the day of the week in its upper bits.
  EXPECT_EQ(Asdu(t.Build_clock_sync(1)), (Bytes{103, 1, 6, 1, 0x02, 0x01, 0x52, 0x1C, 0x05, 0x0E, 0x03, 0x03, 0x1A}));
  Line(Protocol_iec, 1, 1, 103);
  comm_IEC_acq& t103 = Started();
  // The seven time octets are the same as in the frame above; what differs is the head in front of
  // them.
  EXPECT_EQ(Asdu(t103.Build_clock_sync(1)), (Bytes{6, 0x81, 8, 1, 0, 0, 0x52, 0x1C, 0x05, 0x0E, 0x03, 0x03, 0x1A}));
}

// ---------------------------------------------------- transfer requests

struct Transfer_time_case {
  // The line's protocol and baud index, and the seconds a transfer gets on it.
  uint8_t protocol;
  uint8_t baud_index;
  int16_t seconds;
};

TEST_F(IEC_commands, AWriteRequestGetsTheTransferTimeOfItsLineAndWaitsForAWorkingController) {
  // At baud index 8 the TCP/IP line gets five times the time of the serial one. On a serial line,
  // index 12 shortens it to a minute and index 0 stretches it to an hour.
  const Transfer_time_case cases[] = {
      {Protocol_iec, 8, 300}, {Protocol_iec_tcp_ip, 8, 1500}, {Protocol_iec, 12, 60}, {Protocol_iec, 0, 3600}};
  for (const Transfer_time_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.protocol) + " baud index " + std::to_string(c.baud_index));
    Channel_record& ch = Line(c.protocol, 2);
    ch.Baud_index = c.baud_index;
    comm_IEC_acq& t = Started();
    Slot(2, TC_none, State_failed);
    // The request names the controller by its number, 102; the master turns that into slot index 2
    // for Transfer_controller.
    ch.Conf_write_contr = 102;
    ch.Conf_request = 1;
    t.Take_write_request();
    EXPECT_EQ(ch.Conf_request, 1) << "pending while the controller does not work";
    // Only the controller's state changes between the two calls, and the request left pending is
    // then taken without being raised again.
    Slot(2, TC_none);
    t.Take_write_request();
    EXPECT_EQ(ch.Conf_request, 0);
    EXPECT_EQ(ch.Conf_write_contr, 0);
    EXPECT_EQ(ch.Conf_timeout, c.seconds);
    EXPECT_EQ(t.Transfer_controller, 2);
    // Index 1 is the first word of a write to come; 0 means that none is running.
    EXPECT_EQ(t.Transfer_index, 1);
  }
}

TEST_F(IEC_commands, AReadRequestAsksForTheGroupReadUnlessTheToolReadsWithoutOne) {
  // Conf_state 5 is the tool that reads without a group read; 0 stands for the ordinary case.
  for (uint8_t conf_state : {0, 5}) {
    Channel_record& ch = Line(Protocol_iec, 1);
    comm_IEC_acq& t = Started();
    Slot(1, TC_none);
    // A leftover index, to show that taking a read sets it to 0. Left above zero it would look
    // like a running write.
    t.Transfer_index = 9;
    ch.Conf_state = conf_state;
    ch.Conf_read_contr = 101;
    ch.Conf_request = 1;
    t.Take_read_request();
    EXPECT_EQ(t.Group_read_request, conf_state == 5 ? 0 : 1);
    EXPECT_EQ(t.Transfer_index, 0) << "no write was running";
    EXPECT_EQ(ch.Conf_timeout, 300);
  }
}

// ------------------------------------------------------- parameter words

TEST_F(IEC_commands, GatewayWordsGoOutFromTheToolsImageInOneFrame) {
  // The image holds 50 words, so words 40 to 42 lie inside it. Word 41 is not preset and goes out
  // as 0.
  auto tools = Tools(50);
  tools->image[40] = 0x1234;
  tools->image[42] = 0xBEEF;
  Channel_record& ch = Line(Protocol_iec, 1);
  comm_IEC_acq& t = Started();
  Gateway_write(t, ch, 40, 3);
  // Each word takes five octets: address and value, both low octet first, then 0x60. The address
  // is 0xEC00 plus the word number, so word 40 (0x28) is sent as 28 EC.
  EXPECT_EQ(Asdu(t.Build_parameter_transfer(1)),
            (Bytes{110, 3, 6, 1, 0x28, 0xEC, 0x34, 0x12, 0x60, 0x29, 0xEC, 0, 0, 0x60, 0x2A, 0xEC, 0xEF, 0xBE, 0x60}));
  EXPECT_EQ(Conf_words_sent, 3);
  // Progress follows the words sent, not those confirmed: it reads 100 while the write is still
  // open.
  EXPECT_DOUBLE_EQ(Transfer_progress, 100);
  EXPECT_EQ(KV8_write_request, 1) << "the last frame waits for its confirmation";
  // The same words with cause 7. Only this closes the write and lets the window go.
  Receive_asdu({110, 3, 7, 1, 0x28, 0xEC, 0x34, 0x12, 0x60, 0x29, 0xEC, 0, 0, 0x60, 0x2A, 0xEC, 0xEF, 0xBE, 0x60});
  EXPECT_EQ(t.Transfer_index, 0) << "the write is over";
  EXPECT_EQ(KV8_write_request, 0);
  EXPECT_EQ(KV8_transfer_active, 0);
  EXPECT_EQ(Parameter_write_result.verdict, Parameter_verdict::Done);
}

// The time-out bounds a running transfer only: once the write is over, what
// waited for it (a stored reset, the initialisation) needs no time-out.
TEST_F(IEC_commands, TheTransferTimeEndsWithTheWriteButNotBeforeNorDuringARead) {
  // A confirmation of word 40 alone, used at the end of the test.
  const Bytes confirmation = {110, 1, 7, 1, 0x28, 0xEC, 0x34, 0x12, 0x60};
  auto tools = Tools(50);
  Channel_record& ch = Line(Protocol_iec, 1);
  comm_IEC_acq& t = Started();
  // Forty words make two frames of twenty: words 40 to 59, then 60 to 79.
  Gateway_write(t, ch, 40, 40);
  Bytes frame = Asdu(t.Build_parameter_transfer(1));
  ASSERT_FALSE(frame.empty());
  Receive_asdu(Answer_of(frame, 7));
  EXPECT_EQ(ch.Conf_timeout, 300) << "words are still to go";
  frame = Asdu(t.Build_parameter_transfer(1));
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(ch.Conf_timeout, 300) << "the last frame is not confirmed yet";
  Receive_asdu(Answer_of(frame, 7));  // words 60 to 79
  EXPECT_EQ(t.Transfer_index, 0);
  // Conf_ack and the end of the transfer time come in the same step as the last confirmation; no
  // further build is needed.
  EXPECT_EQ(Channel_table[Ch].Slot[1].Conf_ack, 1);
  EXPECT_EQ(ch.Conf_timeout, 0) << "the last word is confirmed";

  // The window gave up while the write ran: the master ends it at its next turn.
  Gateway_write(t, ch, 40, 40);
  frame = Asdu(t.Build_parameter_transfer(1));
  // Both flags go down while a frame is under way, as when the window stops waiting.
  KV8_write_request = 0;
  KV8_transfer_active = 0;
  // The confirmation still arrives, but receiving it does not close the write. That is left to the
  // next build, so the time stays at 300 until then.
  Receive_asdu(Answer_of(frame, 7));
  EXPECT_EQ(ch.Conf_timeout, 300);
  // The build finds the window's flags down, returns -1 for nothing to send, and clears index and
  // time.
  EXPECT_EQ(t.Build_parameter_transfer(1), -1);
  EXPECT_EQ(t.Transfer_index, 0);
  EXPECT_EQ(ch.Conf_timeout, 0);

  // A refused frame ends the write as well: nothing waits for it any more.
  Gateway_write(t, ch, 40, 40);
  frame = Asdu(t.Build_parameter_transfer(1));
  // 0x47 is a negative confirmation. The write ends on its arrival, without a further build.
  Receive_asdu(Answer_of(frame, 0x47));
  EXPECT_EQ(t.Transfer_index, 0);
  EXPECT_EQ(ch.Conf_timeout, 0);

  // A confirmation that comes while a read of the controller runs leaves its time.
  t.Transfer_index = 0;
  ch.Conf_timeout = 300;
  // Active without a write request: a read is running, and the transfer time now belongs to it.
  KV8_transfer_active = 1;
  KV8_write_request = 0;
  Receive_asdu(confirmation);
  EXPECT_EQ(ch.Conf_timeout, 300);
}

// The channel's transfer time runs out in the middle of a write: the master
// ends the write there, at the frame that went without answer, rather than
// leaving it in flight for the window to give up on a minute later.
TEST_F(IEC_commands, ATransferTimeThatRunsOutEndsTheWriteInFlight) {
  auto tools = Tools(50);
  Channel_record& ch = Line(Protocol_iec, 1);
  comm_IEC_acq& t = Started();
  for (const bool awaited : {true, false}) {
    SCOPED_TRACE(awaited ? "a frame awaits its confirmation" : "between two frames");
    Gateway_write(t, ch, 40, 40);
    const Bytes frame = Asdu(t.Build_parameter_transfer(1));
    ASSERT_FALSE(frame.empty());
    // With the first frame confirmed nothing is outstanding, and the next word to go is 60. That
    // is why the two cases report different first words.
    if (!awaited) Receive_asdu(Answer_of(frame, 7));
    // Preset, so that the verdict checked below comes from this pass and not from the one before.
    Parameter_write_result.verdict = Parameter_verdict::Running;
    ch.Conf_timeout = 0;
    // The time-out is noticed in the general choice of the next request, not in the parameter
    // build that the other tests call.
    t.Build_next_request(1);
    EXPECT_EQ(t.Transfer_index, 0);
    EXPECT_EQ(KV8_write_request, 0);
    EXPECT_EQ(KV8_transfer_active, 0);
    EXPECT_EQ(Parameter_write_result.verdict, Parameter_verdict::Unconfirmed);
    EXPECT_EQ(Parameter_write_result.first, awaited ? 40 : 60);
    // The device may still answer the frame given up: that answer is owed.
    EXPECT_EQ(t.Frame_owed, awaited ? 1 : 0);
    Channel_second_counters[Ch] = 31;  // and the time a late answer to it could take is over
  }
}

// A frame is answered when each of its words is: by one confirmation of
// them all or, as a gateway may, each in an ASDU of its own. A confirmation
// of other words answers nothing, and one word refused among them fails
// the write naming that word.
TEST_F(IEC_commands, AFrameIsConfirmedWhenEveryWordItCarriedIsAndARefusedWordFailsIt) {
  auto tools = Tools(50);
  Channel_record& ch = Line(Protocol_iec, 1);
  comm_IEC_acq& t = Started();
  // A one-word ASDU for the address 0xEC00 + lo. The words written are 0x28 to 0x2A (40 to 42), so
  // 0x2B lies just behind them. The value is 0, as sent from the untouched image.
  const auto word = [](uint8_t cause, uint8_t lo) { return Bytes{110, 1, cause, 1, lo, 0xEC, 0, 0, 0x60}; };
  struct Case {
    const char* what;
    std::vector<Bytes> asdus;
    Parameter_verdict verdict;  // Running: the frame still waits
    int32_t first, last;        // the words a refusal names
  };
  // Confirmations may come split, out of order and repeated: word 40 comes twice in one case, and
  // the frame is complete once 41 has come too. A refusal counts for the words its ASDU carries,
  // so a lone refused word reports 41 to 41 and a refused frame 40 to 42. A refusal of a word that
  // was not sent leaves the frame waiting.
  const Case cases[] = {
      {"another address", {word(7, 0x00)}, Parameter_verdict::Running, 0, 0},
      {"a refusal of another address", {word(0x47, 0x2B)}, Parameter_verdict::Running, 0, 0},
      {"the first word alone", {word(7, 0x28)}, Parameter_verdict::Running, 0, 0},
      {"two words of three", {{110, 2, 7, 1, 0x28, 0xEC, 0, 0, 0x60, 0x29, 0xEC, 0, 0, 0x60}},
       Parameter_verdict::Running, 0, 0},
      {"the whole frame", {{110, 3, 7, 1, 0x28, 0xEC, 0, 0, 0x60, 0x29, 0xEC, 0, 0, 0x60, 0x2A, 0xEC, 0, 0, 0x60}},
       Parameter_verdict::Done, 0, 0},
      {"each word alone, out of order", {word(7, 0x2A), word(7, 0x28), word(7, 0x28), word(7, 0x29)},
       Parameter_verdict::Done, 0, 0},
      {"the middle word refused alone", {word(7, 0x28), word(0x47, 0x29), word(7, 0x2A)},
       Parameter_verdict::Refused, 41, 41},
      {"the whole frame refused", {{110, 3, 0x47, 1, 0x28, 0xEC, 0, 0, 0x60, 0x29, 0xEC, 0, 0, 0x60, 0x2A, 0xEC, 0, 0, 0x60}},
       Parameter_verdict::Refused, 40, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Gateway_write(t, ch, 40, 3);
    ASSERT_GT(t.Build_parameter_transfer(1), 0);
    Parameter_write_result.verdict = Parameter_verdict::Running;
    for (const Bytes& a : c.asdus) Receive_asdu(a);
    const bool over = c.verdict != Parameter_verdict::Running;
    // The write is over after a confirmation of all words or after a refusal; in the other cases
    // index and write request must still stand.
    EXPECT_EQ(t.Transfer_index == 0, over);
    EXPECT_EQ(Parameter_write_result.verdict, c.verdict);
    EXPECT_EQ(KV8_write_request == 0, over);
    if (c.verdict == Parameter_verdict::Refused) {
      EXPECT_EQ(Parameter_write_result.first, c.first);
      EXPECT_EQ(Parameter_write_result.last, c.last);
    }
    // Several cases leave the frame unanswered. Both fields are cleared so that the next case
    // builds its own frame instead of waiting for this one's answer.
    t.Transfer_index = 0;
    t.Frame_awaited = 0;
  }
}

TEST_F(IEC_commands, TheModuleCommonWordsFitOneFrameAndTheirMarksAreClearedAsTheyGo) {
  auto tools = Tools();
  Channel_record& ch = Line(Protocol_iec, 1);
  comm_IEC_acq& t = Started();
  for (int n = 1; n <= Module_common_count; ++n) {
    Module_common_words[n].Value = static_cast<uint16_t>(n);
    // All marks are set beforehand, so a cleared mark shows exactly which words have gone out.
    Module_common_words[n].Confirmed = 1;
  }
  t.Transfer_controller = 1;
  t.Transfer_index = 1;
  ch.Conf_timeout = 300;
  Module_common_write = 1;
  const Bytes a = Asdu(t.Build_parameter_transfer(1));
  // Four octets of head (type, VSQ, cause, address) and twelve words of five octets: 64.
  ASSERT_EQ(a.size(), 4u + 12 * 5);
  EXPECT_EQ(a[1], 12) << "VSQ";
  // Word n lies at 0xFC00 + n - 1, so the twelfth and last is at 0xFC0B.
  EXPECT_EQ(Bytes(a.end() - 5, a.end()), (Bytes{0x0B, 0xFC, 12, 0, 0x60}));
  EXPECT_EQ(Module_common_words[12].Confirmed, 0);
  EXPECT_EQ(Module_common_words[13].Confirmed, 1) << "not written";
  EXPECT_EQ(tools->Calls(), (std::vector<std::string>{"bar 3 100"}));
}

// One way a device may react to the first frame, with what should then stand in the first word's
// mark and in the write's result.
struct Device_answer {
  const char* what;
  uint8_t cause;  // of the frame sent back; 0: the device stays silent
  bool wrong_value;  // the first word comes back with another value
  uint8_t first_confirmed;
  Parameter_verdict verdict;  // Running: the second frame follows
};

// A block of 32 words (two frames of 20 and 12) against a device that
// confirms the first frame, refuses it (negative activation confirmation)
// or stays silent past five seconds. A confirmation that repeats another
// value of a word is no answer to the frame: it too waits out its time.
TEST_F(IEC_commands, TheNextFrameFollowsOnlyTheConfirmationAndARefusalOrSilenceEndsTheWrite) {
  const Device_answer cases[] = {
      {"confirms", 7, false, 1, Parameter_verdict::Running},
      {"confirms a wrong value", 7, true, 0, Parameter_verdict::Unconfirmed},
      {"refuses", 0x47, false, 0, Parameter_verdict::Refused},
      {"refuses in test mode", 0xC7, false, 0, Parameter_verdict::Refused},
      {"stays silent", 0, false, 0, Parameter_verdict::Unconfirmed},
  };
  for (const Device_answer& d : cases) {
    SCOPED_TRACE(d.what);
    // Each case gets a reset hand-over and a new recorder, so the calls compared at the end are
    // those of one case.
    Reset_tool_hand_over();
    auto tools = Tools();
    Channel_record& ch = Line(Protocol_iec, 1);
    comm_IEC_acq& t = Started();
    // Sixteen fields in two rows make the 32 words, the first of them at 0x1000.
    Module_analog_base = 0x1000;
    Module_analog_fields = 16;
    Module_analog_rows = 2;
    Module_analog_table[0].Value = 7;
    Module_analog_write = 1;
    t.Transfer_controller = 1;
    t.Transfer_index = 1;
    ch.Conf_timeout = 300;
    const Bytes first = Asdu(t.Build_parameter_transfer(1));
    ASSERT_EQ(first[1], 20);
    EXPECT_EQ(Bytes(first.begin() + 4, first.begin() + 9), (Bytes{0x00, 0x10, 7, 0, 0x60}));
    // 20 of 32 words.
    EXPECT_DOUBLE_EQ(Transfer_progress, 62.5);
    if (d.cause == 0) {
      // While the answer is awaited the build gives a five-octet poll instead of the next words,
      // so the device can still deliver its confirmation.
      EXPECT_EQ(t.Build_parameter_transfer(1), 5) << "a class 1 poll";
      Channel_second_counters[Ch] = 5;
      EXPECT_EQ(t.Build_parameter_transfer(1), 5) << "five seconds are still within the wait";
      // The wait ends when the counter passes five, so 5 still polls and 6 gives up.
      Channel_second_counters[Ch] = 6;
    } else {
      Bytes answer = Answer_of(first, d.cause);
      // Octet 6 is the low octet of the first word's value, behind four octets of head and two of
      // address. The word was sent as 7 and comes back as 8.
      if (d.wrong_value) answer[6] = 8;
      Receive_asdu(answer);
      if (d.wrong_value) {
        EXPECT_EQ(t.Build_parameter_transfer(1), 5) << "still waiting for its own answer";
        Channel_second_counters[Ch] = 6;
      }
    }
    if (d.verdict != Parameter_verdict::Running) {
      // After a refusal the write may already be over when this runs; after silence or a wrong
      // value this call is what ends it. Either way no second frame goes out.
      EXPECT_EQ(t.Build_parameter_transfer(1), -1) << "no word after the refused or unconfirmed frame";
      EXPECT_EQ(t.Transfer_index, 0);
      EXPECT_EQ(ch.Conf_timeout, 0) << "a reset waiting for the write goes out now";
      EXPECT_EQ(Parameter_write_result.verdict, d.verdict);
      // A module block numbers its words from 1, so the first frame is 1 to 20. The gateway tests
      // report the word's own number instead, such as 40.
      EXPECT_EQ(Parameter_write_result.first, 1);
      EXPECT_EQ(Parameter_write_result.last, 20);
      EXPECT_EQ(Channel_table[Ch].Slot[1].Conf_ack, 0);
      // The counter is put back to 0, or the next case would begin with a wait that has already
      // run out.
      Channel_second_counters[Ch] = 0;
      continue;
    }
    const Bytes second = Asdu(t.Build_parameter_transfer(1));
    ASSERT_EQ(second.size(), 4u + 12 * 5);
    // The address 0x1014 is 20 words past the base: one full row of 16 and 4 more.
    EXPECT_EQ(Bytes(second.begin() + 4, second.begin() + 6), (Bytes{0x14, 0x10})) << "word 21: row 2 field 5";
    EXPECT_EQ(Module_analog_table[0].Confirmed, d.first_confirmed);
    Receive_asdu(Answer_of(second, 7));
    EXPECT_EQ(t.Transfer_index, 0);
    EXPECT_EQ(Channel_table[Ch].Slot[1].Conf_ack, 1);
    EXPECT_EQ(Parameter_write_result.verdict, Parameter_verdict::Done);
    // The window gets whole per cent: 62.5 is shown as 62.
    EXPECT_EQ(tools->Calls(), (std::vector<std::string>{"bar 4 62", "bar 4 100"}));
  }
}

TEST_F(IEC_commands, ConverterDeviceWordsRunOverSixDevicesOf132) {
  Tools();
  Channel_record& ch = Line(Protocol_iec, 1);
  comm_IEC_acq& t = Started();
  Converter_device_words[2][1].Value = 0x0202;
  Converter_devices_write = 1;
  t.Transfer_controller = 1;
  // The index runs on through the devices: one device of 132 words, then word 1 of the next, is
  // 133.
  t.Transfer_index = 133;  // device 2, word 1
  ch.Conf_timeout = 300;
  const Bytes a = Asdu(t.Build_parameter_transfer(1));
  // Device 1 starts at 0xFC20, and 132 words further is 0xFCA4.
  EXPECT_EQ(Bytes(a.begin() + 4, a.begin() + 9), (Bytes{0xA4, 0xFC, 0x02, 0x02, 0x60})) << "IOA 64676";
  // Twenty words went out: 133 + 20.
  EXPECT_EQ(t.Transfer_index, 153);
}

TEST_F(IEC_commands, ReceivedParameterWordsGoOnlyIntoARegisteredToolWithinItsImage) {
  Line(Protocol_iec, 1);
  Started();
  KV8_transfer_active = 1;
  // The words arrive while no window is registered and must be passed over without an image to
  // write to.
  Receive_asdu({110, 1, 20, 1, 0x03, 0xEC, 0x34, 0x12, 0x60});  // no tool
  auto tools = Tools(10);
  // An image of 10 words has the indexes 0 to 9. Word 3 is stored and word 10 dropped, although
  // both came in one ASDU, and the image does not grow.
  Receive_asdu({110, 2, 20, 1, 0x03, 0xEC, 0x34, 0x12, 0x60, 0x0A, 0xEC, 0x01, 0x00, 0x60});
  EXPECT_EQ(tools->image.size(), 10u) << "the word beyond the image is refused";
  EXPECT_EQ(tools->image[3], 0x1234);
  KV8_transfer_active = 0;
  Converter_read_active = 1;
  // With an expected count of 0 a percentage would divide by zero; the word is still stored and
  // the progress stays at 0.
  Tool_words_expected = 0;
  Receive_asdu({110, 1, 20, 1, 0xA4, 0xFC, 0x05, 0x00, 0x60});
  EXPECT_EQ(Converter_device_words[2][1].Value, 5);
  EXPECT_EQ(Converter_device_words[2][1].Confirmed, 1);
  EXPECT_DOUBLE_EQ(Transfer_progress, 0) << "nothing expected: no division";
  Tool_words_expected = 4;
  Receive_asdu({110, 1, 20, 1, 0x00, 0xFC, 0x06, 0x00, 0x60});
  EXPECT_EQ(Converter_common_words[1].Value, 6);
  // The second converter word of four expected.
  EXPECT_DOUBLE_EQ(Transfer_progress, 50);
}

TEST_F(IEC_commands, TheEndOfTheGatewaysGroupReadEndsItsTransferInTheWindow) {
  auto tools = Tools(4);
  Line(Protocol_iec, 1);
  Started();
  KV8_transfer_active = 1;
  // Type 100 with cause 10 ends an interrogation; qualifier 36 is group 16.
  Receive_asdu({100, 1, 10, 1, 0, 0, 36});
  EXPECT_EQ(KV8_transfer_active, 0);
  // The order counts: the grids are filled before the bar is hidden.
  EXPECT_EQ(tools->Calls(), (std::vector<std::string>{"grids 0", "gateway bar hidden"}));
}

TEST_F(IEC_commands, ATransferRequestFindsTheFirstSlotOfTheController) {
  auto tools = Tools();
  Line(Protocol_iec, 2);
  Channel_table[Ch].Slot[2].Inf_Obj_aadr_pikkus = 2;
  // Both ends belong to the range: 73 - 3 + 1 = 71 words.
  EXPECT_EQ(Request_conf_write("102", 3, 73), Conf_request_result::Requested);
  EXPECT_EQ(Channel_table[Ch].Conf_write_contr, 102);
  EXPECT_EQ(Channel_table[Ch].Conf_request, 1);
  EXPECT_EQ(KV8_first_word, 3);
  EXPECT_EQ(KV8_word_count, 71);
  // The write holds the transfer. It is released so that the two reads below are judged by their
  // number alone.
  Release_tool_transfer();
  EXPECT_EQ(Request_conf_read("999"), Conf_request_result::No_controller);
  // The whole text must be a number: "10x" is not read as 10, and it gets another answer than 999,
  // which is a number without a controller.
  EXPECT_EQ(Request_conf_read("10x"), Conf_request_result::No_number);
  EXPECT_EQ(Channel_table[Ch].Conf_read_contr, 0);
  // The two rejected reads leave no trace in the window.
  EXPECT_EQ(tools->Calls(), (std::vector<std::string>{"write 102"}));
}

// --------------------------------------------------------- call schedule

TEST_F(IEC_commands, TheDialSchedulerDialsRequestedCallsAndSchedulesTheNextOne) {
  Channel_record& ch = Line(Protocol_iec, 1);
  ch.TELEFONI_NR = "5551234";
  ch.KANALI_K_INTERV = 60;
  Conf.periodical_gi_time_shift_to_earlier = 2;
  Current_time_record.Set(Time_record{2026, 3, 2, 3, 10, 0, 0, 0});
  comm_IEC_acq& t = Started(1);
  ch.Call_request = 1;
  // A connection time still ahead, so this pass has only the requested call to deal with.
  ch.Next_connection = 5;
  t.Dial_scheduler();
  EXPECT_EQ(ch.Call_request, 0) << "dialled, and the modem did not connect";
  // Now the next connection is due. This pass raises the request and sets the next time, 60 - 2 =
  // 58; the dialling is left to a later pass.
  ch.Next_connection = 0;
  t.Dial_scheduler();
  EXPECT_EQ(ch.Call_request, 1);
  EXPECT_EQ(ch.Next_connection, 58);
  // With a separate dial-out line the due call is not requested on the channel: its number is
  // queued for that line, and Call_request stays 0.
  Conf.offline_dial_out = 1;
  ch.Call_request = 0;
  ch.Next_connection = 0;
  t.Dial_scheduler();
  EXPECT_EQ(ch.Call_request, 0);
  EXPECT_EQ(Dial_out_number[1].Take(), "5551234");
}

TEST_F(IEC_commands, ACommandToAModemChannelWithoutACallIsAnsweredAsFailed) {
  Channel_record& ch = Line(Protocol_iec, 1);
  comm_IEC_acq& t = Started(1);
  Slot(1, Type_BO_S_E).TC_object = 10;
  ch.TC_request = 1;
  // The whole step is run here, not Take_command alone, because it is the step that finds no call
  // standing.
  t.IEC_step = 1;
  t.Run_step();
  EXPECT_EQ(ch.TC_request, 0);
  EXPECT_EQ(ch.Slot[1].TC_operation_type, TC_failed);
  // The object is cleared with the answer, so nothing of the order stays in the slot.
  EXPECT_EQ(ch.Slot[1].TC_object, 0);
}

// -------------------------------------------------------------- reserve

// A reserve forwards the command of any slot, into the same slot of the
// active partner, and waits while that slot's own command runs there.
TEST_F(IEC_commands, AReserveForwardsEverySlotAndNeverOverwritesARunningCommandOfThePartner) {
  Channel_record& reserve = Reserve_pair();
  Channel_record& active = Channel_table[2];
  comm_IEC_acq& t = Started();
  Command_order order;
  order.kind = Type_BO_S_E;
  order.object = 4711;
  order.position = 1;
  active.Slot[5].TC_operation_type = TC_in_progress;  // the partner's own command
  active.Slot[5].TC_object = 99;
  // Placed through the same hand-over a source uses, which fills the slot and tells the channel.
  ASSERT_TRUE(Place_command(reserve, 5, order));
  t.Forward_reserve_command();
  EXPECT_EQ(active.Slot[5].TC_operation_type, TC_in_progress);
  EXPECT_EQ(active.Slot[5].TC_object, 99) << "the running command is left whole";
  EXPECT_EQ(reserve.Slot[5].TC_operation_type, Type_BO_S_E) << "waits for the partner's slot";

  // A finished result that nobody collected does not hold the slot, unlike a running command: the
  // forwarded order may replace it.
  active.Slot[5].TC_operation_type = TC_executed;  // its result, not collected
  active.Slot[5].TC_object = 0;
  t.Forward_reserve_command();
  EXPECT_EQ(active.Slot[5].TC_operation_type, Type_BO_S_E);
  EXPECT_EQ(active.Slot[5].TC_object, 4711);
  EXPECT_EQ(active.Slot[5].TC_position, 1);
  // The partner looks at its slots on request, so forwarding has to raise the request as well as
  // fill the slot.
  EXPECT_EQ(active.TC_request, 1);
  EXPECT_EQ(reserve.Slot[5].TC_operation_type, TC_in_progress);
  active.Slot[5].TC_operation_type = TC_refused;
  // The partner's result moves to the reserve's slot, where the source waits for it, and the
  // partner's slot is freed.
  t.Forward_reserve_command();
  EXPECT_EQ(reserve.Slot[5].TC_operation_type, TC_refused);
  EXPECT_EQ(active.Slot[5].TC_operation_type, TC_none);
}

TEST_F(IEC_commands, AForwardedCommandsResultComesBackToTheReservesSlot) {
  Channel_record& reserve = Reserve_pair();
  Channel_record& active = Channel_table[2];
  comm_IEC_acq& t = Started();
  reserve.Slot[1].TC_operation_type = Type_BO_S_E;
  reserve.TC_request = 1;
  t.Forward_reserve_command();
  // The test plays the partner's thread here: it takes the request and marks the slot as running.
  active.TC_request = 0;  // taken over there
  active.Slot[1].TC_operation_type = TC_in_progress;
  t.Forward_reserve_command();
  EXPECT_EQ(reserve.Slot[1].TC_operation_type, TC_in_progress);
  active.Slot[1].TC_operation_type = TC_executed;
  t.Forward_reserve_command();
  EXPECT_EQ(reserve.Slot[1].TC_operation_type, TC_executed);
  EXPECT_EQ(active.Slot[1].TC_operation_type, TC_none) << "the copy is cleared";
  // A copy cleared by the partner's time-out is a failure.
  reserve.Slot[1].TC_operation_type = Type_BO_S_E;
  reserve.TC_request = 1;
  t.Forward_reserve_command();
  active.TC_request = 0;
  active.Slot[1].TC_operation_type = TC_none;
  // The reserve still shows its command in progress while the copy is empty. No result can come
  // any more, so the source must be told it failed rather than be left waiting.
  t.Forward_reserve_command();
  EXPECT_EQ(reserve.Slot[1].TC_operation_type, TC_failed);
}

}  // namespace

// ------------------------------------------- module and converter words

// The combined module's four blocks lie side by side from 0xFC40: a read of
// all of them keeps the words of each.
TEST_F(IEC_commands, ACombinedModulesReadKeepsTheWordsOfEveryBlock) {
  Tools();
  Line(Protocol_iec, 1);
  Started();
  // The blocks do not overlap: 66 analog words end before 0xFC82, 108 digital ones before 0xFD0C,
  // 192 formula ones from 0xFD60 before 0xFE20, where control begins. A word's place in its table
  // is its distance from the block's start: 0xFC42 is analog index 2, 0xFE25 control index 5.
  Module_analog_base = 0xFC40, Module_analog_fields = 11, Module_analog_rows = 6;
  Module_digital_base = 0xFCA0, Module_digital_fields = 9, Module_digital_rows = 12;
  Module_formula_fields = 16, Module_formula_rows = 12;
  Module_control_base = 0xFE20, Module_control_fields = 6, Module_control_rows = 4;
  // All four write flags stand together with the read flag, so no single flag can tell which table
  // a word belongs to; its address has to.
  Module_analog_write = Module_digital_write = Module_control_write = Module_common_write = 1;
  Module_read_active = 1;
  Receive_asdu({110, 5, 20, 1, 0x42, 0xFC, 0x01, 0x00, 0x60,   // analog row 1 field 3
                0xA0, 0xFC, 0x02, 0x00, 0x60,                  // digital row 1 field 1
                0x61, 0xFD, 0x03, 0x00, 0x60,                  // formula row 1 field 2
                0x25, 0xFE, 0x04, 0x00, 0x60,                  // control row 1 field 6
                0x0D, 0xFC, 0x05, 0x00, 0x60});                // common word 14
  EXPECT_EQ(Module_analog_table[2].Value, 1);
  EXPECT_EQ(Module_analog_table[2].Confirmed, 1);
  EXPECT_EQ(Module_digital_table[0].Value, 2);
  EXPECT_EQ(Module_formula_table[1].Value, 3);
  EXPECT_EQ(Module_control_table[5].Value, 4);
  EXPECT_EQ(Module_control_table[5].Confirmed, 1);
  // The common words count from 1 at 0xFC00, so 0xFC0D is word 14.
  EXPECT_EQ(Module_common_words[14].Value, 5);
  EXPECT_EQ(Tool_words_received, 5);
}

// A converter download is confirmed word by word; the module's tables at the
// same addresses are not touched.
TEST_F(IEC_commands, AConverterDownloadsConfirmationsMarkTheConvertersWords) {
  Tools();
  Line(Protocol_iec, 1);
  Started();
  Converter_common_words[2].Value = 4;
  Converter_common_write = 1;
  // Address 0xFC01 is common word 2, in the converter as in the module. The write flag that is set
  // decides whose word gets the mark.
  Receive_asdu({110, 1, 7, 1, 0x01, 0xFC, 0x04, 0x00, 0x60});
  EXPECT_EQ(Converter_common_words[2].Confirmed, 1);
  EXPECT_EQ(Module_common_words[2].Confirmed, 0);
  Converter_common_write = 0;
  // The download moves on to the device words, which begin at 0xFC20 with word 1 of device 1. The
  // value sent back is the 9 stored there, as a confirmation has to repeat it.
  Converter_devices_write = 1;
  Converter_device_words[1][1].Value = 9;
  Receive_asdu({110, 1, 7, 1, 0x20, 0xFC, 0x09, 0x00, 0x60});
  EXPECT_EQ(Converter_device_words[1][1].Confirmed, 1);
}
