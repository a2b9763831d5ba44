// The Ralvo slave toward a Ralvo master: its answers octet for octet from a
// filled station image, the event ring, commands into the controller slots,
// the clock, the link supervision, and a master of the test's own on a
// pseudo-terminal pair against the running thread.
#include "upper/RLV_retr.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Command_codes.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "core/Ralvo_images.h"
#include "core/Serial_tables.h"
#include "core/Threads.h"
#include "core/Ticks.h"
#include "core/Upper_channel_table.h"
#include "platform/Clock.h"
#include "platform/Serial_names.h"
#include "platform/Serial_port.h"
#include "tests/Ralvo_master.h"

namespace {

// Station S with values that show their place: status byte k is 0x10 + k,
// analog value k holds k in its upper eight of twelve bits, counters and
// increments with octets of their own.
void Fill_image() {
  for (int i = 0; i < RLV_status_byte_count; ++i) RLV_status_bytes[S][i] = static_cast<uint8_t>(0x11 + i);
  for (int k = 1; k <= RLV_analog_points; ++k) RLV_analog_image[S][k - 1] = static_cast<uint16_t>(k * 16 + 3);
  const int32_t counters[] = {300, -2, 0x01020304, 0, 5, 6, 7, 0x7FFFFFFF};
  for (int i = 0; i < RLV_counter_points; ++i) RLV_counter_image[S][i] = counters[i];
  RLV_increment_image[S][0] = 0x1234;
  RLV_increment_image[S][1] = 7;
}

// The slave on a fake port: the test runs its passes itself.
class RLV_slave : public ::testing::Test {
 protected:
  void SetUp() override {
    Set_serial_port_factory(&ports);
    device = ports.Add(Serial_port_path(1));
    comm_RLV_retr::Set_wait_hook([this](int ms) { waits.push_back(ms); });
    Configure_upper(7);
    Serve(S);
    Fill_image();
  }
  void Open() {
    slave = std::make_unique<comm_RLV_retr>(U, Thread_mark{});
    slave->Open_RLV_uplink();
    device->Take_written();
  }
  // One request through the step machine and, when it was answered, the
  // master's acknowledgement: what the slave wrote.
  Bytes Exchange(const Bytes& request) {
    if (!slave) Open();
    device->Push(request);
    slave->RLV_retr_pass();
    if (slave->Step == 1) slave->RLV_retr_pass();
    if (slave->Step == 2) {
      device->Push({RLV_sync_byte});
      slave->RLV_retr_pass();
    }
    EXPECT_EQ(slave->Step, 0);
    return device->Take_written();
  }

  Fake_serial_ports ports;
  std::shared_ptr<Fake_serial_device> device;
  std::unique_ptr<comm_RLV_retr> slave;
  std::vector<int> waits;
};

struct Answer_case {
  const char* what;
  uint8_t prot_ver;
  uint8_t function;
  uint8_t p;
  uint8_t answer_function;
  Bytes data;
};

Bytes Analog_16_bit(int first, int last) {
  Bytes b;
  for (int k = first; k <= last; ++k) {
    const int v = k * 16 + 3;
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  }
  return b;
}
Bytes With_zeros(Bytes b, int zeros) {
  b.insert(b.end(), static_cast<size_t>(zeros), 0);
  return b;
}

TEST_F(RLV_slave, EveryDataRequestIsAnsweredOctetForOctetFromTheImage) {
  const Bytes counters = {0x2C, 0x01, 0x00, 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02,
                          0x01, 0,    0,    0,    0,    5,    0,    0,    0,    6,    0,
                          0,    0,    7,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0x7F};
  const Answer_case cases[] = {
      {"counters", 7, 0x17, 0, 0x17, counters},
      {"analog, version 1, fourth block", 1, 0x90, 3, 0x93, Range(49, 64)},
      {"analog, version 1, second block", 1, 0x90, 1, 0x91, Range(17, 32)},
      {"analog, version 1, other p", 1, 0x90, 9, 0x90, Range(1, 16)},
      {"analog, version 9", 9, 0x90, 2, 0x90, Range(1, 16)},
      {"analog, version 39", 39, 0x90, 0, 0x90, Range(1, 16)},
      {"analog, version 7", 7, 0x90, 0, 0x90, Range(1, 24)},
      {"analog from 17, version 1", 1, 0x91, 0, 0x91, Range(17, 32)},
      {"analog from 33", 7, 0x92, 0, 0x92, Range(33, 56)},
      {"analog from 49 runs past the image: zeros", 7, 0x93, 0, 0x93, With_zeros(Range(49, 64), 8)},
      {"analog, 16 bits", 7, 0x95, 0, 0x95, Analog_16_bit(1, 24)},
      {"status, version 1, inverted", 1, 0xC6, 0, 0xC6, {0xEE, 0xED, 0xEC, 0xEB, 0xEA, 0xE9}},
      {"status, version 7, flag byte last", 7, 0xC6, 0, 0xC6, {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x18}},
      {"status, version 37", 37, 0xC6, 0, 0xC6, {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x18}},
      {"status, version 39", 39, 0xC6, 0, 0xC6, {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x10}},
      {"status, other versions", 0, 0xC6, 0, 0xC6, {0x11, 0x12, 0x13, 0x14, 0x10}},
      {"increments", 7, 0xBD, 0, 0xBD, {0x34, 0x12, 0x07, 0x00}},
  };
  for (const Answer_case& c : cases) {
    SCOPED_TRACE(c.what);
    Fill_image();
    Upper_channel_table[U].PROT_VER = c.prot_ver;
    EXPECT_EQ(Exchange(Request(S, c.function, c.p)), Synced(Answer(S, c.answer_function, c.data)));
  }
}

TEST_F(RLV_slave, IncrementsAreClearedOnceAnswered) {
  Exchange(Request(S, 0xBD, 0));
  EXPECT_EQ(Exchange(Request(S, 0xBD, 0)), Synced(Answer(S, 0xBD, {0, 0, 0, 0})));
}

TEST_F(RLV_slave, TheFlagByteShowsEventsWaitingUntilAnAcknowledgementClearsIt) {
  RLV_events_waiting[S] = 1;
  const Bytes flagged = {0x11, 0x12, 0x13, 0x14, 0x12};
  Upper_channel_table[U].PROT_VER = 0;
  EXPECT_EQ(Exchange(Request(S, 0xC6, 0)), Synced(Answer(S, 0xC6, flagged)));
  EXPECT_EQ(Exchange(Request(S, 0x02, 0)), Bytes{RLV_sync_byte});
  EXPECT_EQ(RLV_events_waiting[S], 0);
}

TEST_F(RLV_slave, TheClockIsReadInBcd) {
  Fake_clock clock(Time_record{2026, 3, 0, 7, 14, 5, 9, 500});
  Set_sys_clock(&clock);
  EXPECT_EQ(Exchange(Request(S, 0xF0, 0)), Synced(Answer(S, 0xF0, {0x07, 0x03, 0x26, 0x14, 0x05, 0x09})));
}

// A station that is not served, not working, flagged or out of range gets
// no sync octet (not served) or the sync octet without an answer.
TEST_F(RLV_slave, StationsThatAreNotAnsweredAndUnknownFunctions) {
  Serve(7);
  RLV_station_state[7] = 2;
  Serve(8);
  RLV_station_flags[8] = 1;
  EXPECT_EQ(Exchange(Request(6, 0xBD, 0)), Bytes{});
  EXPECT_EQ(Exchange(Request(49, 0xBD, 0)), Bytes{});
  EXPECT_EQ(Exchange(Framed({0xFF, 0xBD, 0})), Bytes{});  // station 256
  EXPECT_EQ(Exchange(Request(7, 0xBD, 0)), Bytes{RLV_sync_byte});
  EXPECT_EQ(Exchange(Request(8, 0xBD, 0)), Bytes{RLV_sync_byte});
  EXPECT_EQ(Exchange(Request(S, 0x33, 0)), Bytes{RLV_sync_byte});
}

TEST_F(RLV_slave, AWrongSumOrAShortRequestGetsNothingAndCountsAsAFailedRead) {
  Bytes bad = Request(S, 0x17, 0);
  bad[3] ^= 1;
  EXPECT_EQ(Exchange(bad), Bytes{});
  EXPECT_EQ(slave->Failed_reads, 1u);
  EXPECT_EQ(Exchange({0x04, 0x17}), Bytes{});
  EXPECT_EQ(slave->Failed_reads, 2u);
  // A request after a leading sync octet is read whole.
  Bytes synced{RLV_sync_byte};
  const Bytes r = Request(S, 0xBD, 0);
  synced.insert(synced.end(), r.begin(), r.end());
  EXPECT_EQ(Exchange(synced), Synced(Answer(S, 0xBD, {0x34, 0x12, 0x07, 0x00})));
  EXPECT_EQ(slave->Failed_reads, 0u);
}

// Another station's answer on the line is read past, by its function, so
// that its octets are never taken for a request.
TEST_F(RLV_slave, TheAnswerOfAnotherStationIsSkipped) {
  Open();
  Bytes line = Request(6, 0x17, 0);
  Bytes other = Answer(6, 0x17, Bytes(32, 0x55));
  line.insert(line.end(), other.begin(), other.end());
  device->Push(line);
  slave->RLV_retr_pass();
  EXPECT_EQ(slave->Step, 0);
  EXPECT_EQ(device->Take_written(), Bytes{});
  EXPECT_EQ(slave->Failed_reads, 0u);
  const std::vector<std::string> records = device->Records();
  EXPECT_NE(std::find(records.begin(), records.end(), "purge in out"), records.end());
  // Requests without answers are followed by the next request at once.
  EXPECT_EQ(Exchange(Request(6, 0x02, 0)), Bytes{});
  EXPECT_EQ(Exchange(Request(S, 0xBD, 0)), Synced(Answer(S, 0xBD, {0x34, 0x12, 0x07, 0x00})));
}

// About eight seconds of bad reads at 9600 baud (76 reads of 105 ms) fail
// the link; the first good request for a served station restores it.
TEST_F(RLV_slave, TheLinkFailsAfterTheThresholdAndRecoversAtTheFirstGoodRequest) {
  Open();
  EXPECT_EQ(slave->Failure_threshold, 8000u / 105u);
  for (uint32_t i = 0; i < slave->Failure_threshold; ++i) slave->RLV_retr_pass();
  EXPECT_EQ(slave->Link_state, 255);
  Clear_status_object_requests();
  slave->RLV_retr_pass();
  EXPECT_EQ(slave->Link_state, 1);
  EXPECT_EQ(Upper_channel_table[U].Link_state, 1);
  EXPECT_EQ(RLV_status_bytes[Own][0] & 0x04, 0x04);
  EXPECT_EQ(Status_object_requests(), std::vector<std::string>{"Set_BI_status_object 900 1"});
  // From the undetermined state the change records no event.
  EXPECT_EQ(RLV_ring_write_index[Own], 0);
  Clear_status_object_requests();
  Exchange(Request(S, 0xBD, 0));
  EXPECT_EQ(slave->Link_state, 0);
  EXPECT_EQ(Upper_channel_table[U].Link_state, 0);
  EXPECT_EQ(RLV_status_bytes[Own][0] & 0x04, 0);
  EXPECT_EQ(Status_object_requests(), std::vector<std::string>{"Set_BI_status_object 900 0"});
  EXPECT_EQ(Read_RLV_event(Own, 1).Bytes[0], 2);  // bit 3 cleared
}

TEST_F(RLV_slave, AMissingPortOrATableWithoutReadTimeOutsNeitherSpinsNorDividesByZero) {
  Upper_channel_table[U].Port = 2;  // no fake device there: the open fails
  Open();
  waits.clear();
  slave->RLV_retr_pass();
  EXPECT_EQ(waits, std::vector<int>{105});
  for (int b = 1; b <= Baud_index_count; ++b) {
    Comm_timeouts_table[Read_total_timeout_multiplier][b] = 0;
    Comm_timeouts_table[Read_total_timeout_constant][b] = 0;
  }
  Open();
  EXPECT_EQ(slave->Failure_threshold, 8000u);
  waits.clear();
  slave->RLV_retr_pass();
  EXPECT_EQ(waits, std::vector<int>{1});
}

// ------------------------------------------------------------ events

RLV_event_record Event(int code) {
  const uint8_t time[8] = {0x26, 0x03, 0x07, 0x14, 0x05, 0x09, 0x50, 0x03};
  Put_RLV_event(S, static_cast<uint8_t>(code), time);
  return Read_RLV_event(S, RLV_ring_write_index[S]);
}
Bytes Event_data(const RLV_event_record& r) { return Bytes(r.Bytes, r.Bytes + 10); }

TEST_F(RLV_slave, TheWholeRingIsReadNewestFirstAcrossItsWrap) {
  std::vector<RLV_event_record> written;
  for (int i = 0; i < 230; ++i) written.push_back(Event(i));
  ASSERT_EQ(RLV_ring_write_index[S], 30);
  EXPECT_EQ(Exchange(Request(S, 0x00, 0)), Synced(Answer(S, 0x00, Event_data(written[229]))));
  for (int back = 1; back < RLV_ring_records; ++back) {
    SCOPED_TRACE(back);
    ASSERT_EQ(Exchange(Request(S, 0x01, 0)), Synced(Answer(S, 0x01, Event_data(written[229 - back]))));
  }
  EXPECT_EQ(Exchange(Request(S, 0x01, 0)), Bytes{RLV_sync_byte});
}

TEST_F(RLV_slave, AnEmptyRingAnswersItsBlankLastRecordAndUnwrittenSequenceNumbersFollowOn) {
  EXPECT_EQ(Exchange(Request(S, 0x00, 0)), Synced(Answer(S, 0x00, Bytes(10, 0xFF))));
  EXPECT_EQ(RLV_ring_write_index[S], 200);
  const RLV_event_record first = Event(1), second = Event(2);
  EXPECT_EQ(Exchange(Request(S, 0x00, 0)), Synced(Answer(S, 0x00, Event_data(second))));
  EXPECT_EQ(Exchange(Request(S, 0x01, 0)), Synced(Answer(S, 0x01, Event_data(first))));
  // Record 200, never written: its sequence number is the one before record 1.
  Bytes blank(10, 0xFF);
  blank[9] = 199;
  EXPECT_EQ(Exchange(Request(S, 0x01, 0)), Synced(Answer(S, 0x01, blank)));
}

// ------------------------------------------------------------ commands

// Channel c on the Ralvo protocol whose slot k relays station S.
Controller_record& Relay(int c, int k) {
  Channel_table[c].Protocol_code = Protocol_ralvo;
  Channel_table[c].In_use = 1;
  Controller_record& slot = Channel_table[c].Slot[k];
  slot.In_use = 1;
  slot.Retr_aadr = S;
  slot.Control_channel = 255;
  return slot;
}

struct Relay_case {
  const char* what;
  uint8_t control_channel;
  uint8_t time_count;
  uint16_t operation;
  uint8_t channel_in_use;
  bool placed;
};

TEST_F(RLV_slave, AnAcknowledgementRestartsOnlyTheFreeSlotThatRelaysTheStation) {
  const Relay_case cases[] = {
      {"free", 255, 0, 0, 1, true},
      {"this upper channel's", Kanal, 0, 0, 1, true},
      {"finished command cleared", 255, 0, 3, 1, true},
      {"refused command cleared", 255, 0, 5, 1, true},
      {"failed command cleared", 255, 0, 6, 1, true},
      {"a command in progress", 255, 0, 4, 1, false},
      {"another upper channel's", 12, 0, 0, 1, false},
      {"a command timing", 255, 1, 0, 1, false},
      {"a command running", 255, 0, 1, 1, false},
      {"channel out of use", 255, 0, 0, 0, false},
  };
  for (const Relay_case& c : cases) {
    SCOPED_TRACE(c.what);
    // An IEC slot with the same Retr_aadr before it never takes the restart.
    Channel_table[1] = Channel_record{};
    Channel_table[1].Protocol_code = Protocol_iec;
    Channel_table[1].In_use = 1;
    Channel_table[1].Slot[1].In_use = 1;
    Channel_table[1].Slot[1].Retr_aadr = S;
    Channel_table[1].Slot[1].TC_operation_type = 1;
    Channel_table[3] = Channel_record{};
    Controller_record& slot = Relay(3, 2);
    slot.Control_channel = c.control_channel;
    slot.TC_operation_type = c.operation;
    Channel_table[3].TC_time_count = c.time_count;
    Channel_table[3].In_use = c.channel_in_use;
    RLV_events_waiting[S] = 1;
    EXPECT_EQ(Exchange(Request(S, 0x02, 0)), Bytes{RLV_sync_byte});
    EXPECT_EQ(Channel_table[1].Slot[1].TC_operation_type, 1);
    EXPECT_EQ(Channel_table[1].TC_request, 0);
    EXPECT_EQ(slot.TC_operation_type == RLV_restart_operation, c.placed);
    EXPECT_EQ(Channel_table[3].TC_request, c.placed ? 1 : 0);
    EXPECT_EQ(RLV_events_waiting[S], 0);
  }
}

TEST_F(RLV_slave, ASelectOfARelayedPointIsEchoedAndItsExecutePlacesTheCommandWithoutAnswer) {
  Controller_record& slot = Relay(3, 2);
  // PROT_VER 7: the point is p - 1, bit 7 on.
  EXPECT_EQ(Exchange(Request(S, 0xE7, 0x85)), Synced(Answer(S, 0xE7, {0x85})));
  EXPECT_EQ(RLV_command_select[S][0], 0x84);
  EXPECT_EQ(RLV_command_select[S][1], 6);
  EXPECT_EQ(Exchange(Request(S, 0x2F, 0x85)), Bytes{RLV_sync_byte});
  EXPECT_EQ(slot.TC_object, 0x84);
  EXPECT_EQ(slot.TC_operation_type, 1);
  EXPECT_EQ(Channel_table[3].TC_request, 1);
  EXPECT_EQ(RLV_command_select[S][1], 0);
  // Points above 17 are refused for a relayed station.
  EXPECT_EQ(Exchange(Request(S, 0xE7, 19)), Bytes{RLV_sync_byte});
}

// The command object of point 4 of station S, commanded through Kontr 101
// of an IEC channel.
Object_record& Command_object(uint8_t mode) {
  Allocate_object_table(3);
  Object_count = 1;
  Object_record& o = Object_table[1];
  o.TUUP = Type_BO_S_SE;
  o.KONV_TUUP = mode;
  o.YT_KONTR_1 = S;
  o.YT_OBJ = 4;
  o.AT_KONTR = 101;
  o.AT_OBJ = 77;
  o.AT_VALJ_TUUP = 2;
  o.Ctrl_channel = 255;
  Channel_record& ch = Channel_table[1];
  ch.Protocol_code = Protocol_iec;
  ch.In_use = 1;
  ch.Slot[1].In_use = 1;
  ch.Slot[1].Kontr = 101;
  return o;
}

TEST_F(RLV_slave, AnObjectCommandGoesIntoItsControllerSlot) {
  Command_object(Mode_IEC_RLV);
  EXPECT_EQ(Exchange(Request(S, 0xE7, 0x85)), Synced(Answer(S, 0xE7, {0x85})));
  // An execute of another point, or of the point with the other state, does nothing.
  EXPECT_EQ(Exchange(Request(S, 0x2F, 0x05)), Bytes{RLV_sync_byte});
  EXPECT_EQ(Channel_table[1].TC_request, 0);
  EXPECT_EQ(RLV_command_select[S][1], 6);
  EXPECT_EQ(Exchange(Request(S, 0x2F, 0x85)), Bytes{RLV_sync_byte});
  const Controller_record& slot = Channel_table[1].Slot[1];
  EXPECT_EQ(slot.TC_object, 77);
  EXPECT_EQ(slot.TC_position, 1);
  EXPECT_EQ(slot.TC_operation_type, Type_BO_S_SE);
  EXPECT_EQ(slot.TC_output_kind, 2);
  EXPECT_EQ(Channel_table[1].TC_request, 1);
}

TEST_F(RLV_slave, ASelectForABusyControllerIsNotAnsweredAndItsExecuteDoesNothing) {
  Command_object(Mode_IEC_RLV);
  Channel_table[1].TC_time_count = 4;
  EXPECT_EQ(Exchange(Request(S, 0xE7, 0x85)), Bytes{RLV_sync_byte});
  Channel_table[1].TC_time_count = 0;
  Channel_table[1].Slot[1].TC_operation_type = 1;  // a command still running
  EXPECT_EQ(Exchange(Request(S, 0x2F, 0x85)), Bytes{RLV_sync_byte});
  EXPECT_EQ(Channel_table[1].Slot[1].TC_operation_type, 1);
  EXPECT_EQ(Channel_table[1].TC_request, 0);
  // An execute without a valid selection does nothing either.
  Channel_table[1].Slot[1].TC_operation_type = 0;
  EXPECT_EQ(Exchange(Request(S, 0x2F, 0x85)), Bytes{RLV_sync_byte});
  EXPECT_EQ(Channel_table[1].TC_request, 0);
}

TEST_F(RLV_slave, TheAuthorityPointMovesTheControlToThisUpperChannelAndBack) {
  Object_record& o = Command_object(Mode_IEC_RLV);
  Upper_channel_table[U].Ralvo_aadr = S;
  const uint8_t on = 0x80 | 10, off = 10;  // point 9 = Juhtim_TJ
  EXPECT_EQ(Exchange(Request(S, 0xE7, on)), Synced(Answer(S, 0xE7, {on})));
  EXPECT_EQ(Exchange(Request(S, 0x2F, on)), Bytes{RLV_sync_byte});
  EXPECT_EQ(o.Ctrl_channel, Kanal);
  o.YT_JUHT_KANAL = 3;
  Exchange(Request(S, 0xE7, off));
  Exchange(Request(S, 0x2F, off));
  EXPECT_EQ(o.Ctrl_channel, 3);
}

TEST_F(RLV_slave, TheConnectionPointDialsAndHangsUpTheChannelOfTheStation) {
  Channel_record& ch = Channel_table[2];
  ch.Ralvo_aadr = S;
  ch.LOOMISE_TJ = 6;
  const uint8_t on = 0x80 | 7, off = 7;
  EXPECT_EQ(Exchange(Request(S, 0xE7, on)), Synced(Answer(S, 0xE7, {on})));
  Exchange(Request(S, 0x2F, on));
  EXPECT_EQ(ch.Call_request, 1);
  EXPECT_EQ(ch.Dial_attempts, 2);
  Exchange(Request(S, 0xE7, off));
  Exchange(Request(S, 0x2F, off));
  EXPECT_EQ(ch.Call_request, 3);
}

// The failure reset point: the latched failure indications are reset, unless
// a reset is still counting down.
TEST_F(RLV_slave, TheFailureResetPointResetsTheLatchedFailureIndications) {
  for (const uint16_t countdown : {0, 5}) {
    SCOPED_TRACE(countdown);
    Command_object(Mode_RST_BI_F);
    Object_count = 2;
    Object_record& f = Object_table[2];
    f.TUUP = Type_BI_F;
    f.KONV_TUUP = Mode_IEC_RLV;
    f.YT_KONTR_1 = 7;
    f.YT_OBJ = 3;
    f.Failure_latch = 1;
    RLV_status_bytes[7][0] = 0;
    Ack_reset_countdown = countdown;
    EXPECT_EQ(Exchange(Request(S, 0xE7, 0x85)), Synced(Answer(S, 0xE7, {0x85})));
    EXPECT_EQ(Exchange(Request(S, 0x2F, 0x85)), Bytes{RLV_sync_byte});
    EXPECT_EQ(RLV_status_bytes[7][0], countdown ? 0 : 0x04);
    EXPECT_EQ(f.Failure_latch, countdown ? 1 : 0);
    EXPECT_EQ(Channel_table[1].TC_request, 0);
  }
}

// ------------------------------------------------------------ the line

TEST_F(RLV_slave, InRadioModeTheTransmitterIsKeyedAndTheAnswerEndsInTwoFillOctets) {
  Upper_channel_table[U].RTS_mode = 1;
  Open();
  device->Push(Request(S, 0xBD, 0));
  slave->RLV_retr_pass();
  EXPECT_TRUE(device->Rts());  // kept on from the sync octet to the answer
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(waits.front(), 55);
  slave->RLV_retr_pass();
  Bytes expected = Synced(Answer(S, 0xBD, {0x34, 0x12, 0x07, 0x00}));
  expected.insert(expected.end(), {0xFF, 0xFF});
  EXPECT_EQ(device->Take_written(), expected);
  EXPECT_FALSE(device->Rts());
  // With CTS on the transmitter goes at once.
  Modem_lines lines;
  lines.cts = true;
  device->Set_lines(lines);
  slave->Step = 0;
  waits.clear();
  EXPECT_EQ(Exchange(Request(S, 0xC6, 0)).size(), 1u + 13u + 2u);
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 55), 0);
}

TEST_F(RLV_slave, ALineErrorAfterAnAnswerPurgesTheLine) {
  Open();
  device->Push(Request(S, 0xBD, 0));
  slave->RLV_retr_pass();
  slave->RLV_retr_pass();
  ASSERT_EQ(slave->Step, 2);
  Line_error_counts errors;
  errors.frame = 1;
  device->Set_line_errors(errors);
  device->Push({RLV_sync_byte, 0x42});
  device->Clear_records();
  slave->RLV_retr_pass();
  EXPECT_EQ(slave->Step, 0);
  const std::vector<std::string> records = device->Records();
  EXPECT_NE(std::find(records.begin(), records.end(), "purge in out"), records.end());
  // Without a new error nothing is purged: the next request waits whole.
  device->Push(Request(S, 0xBD, 0));
  slave->RLV_retr_pass();
  slave->RLV_retr_pass();
  device->Push({RLV_sync_byte});
  device->Clear_records();
  slave->RLV_retr_pass();
  const std::vector<std::string> quiet = device->Records();
  EXPECT_EQ(std::find(quiet.begin(), quiet.end(), "purge in out"), quiet.end());
}

// ------------------------------------------------------------ clock setting

struct Clock_case {
  const char* what;
  Bytes parts;  // functions 0xF1.. with their parameters, in pairs
  bool then_data_request;
  bool clock_set;
  Time_record set_to;
  bool interrogation;
};

TEST_F(RLV_slave, TheClockIsSetFromValidBcdPartsAndTheRelayedDevicesAreInterrogated) {
  const Time_record now{2026, 3, 0, 7, 14, 5, 9, 500};
  const Clock_case cases[] = {
      {"time of day", {0xF4, 0x23, 0xF5, 0x59, 0xF6, 0x30}, false, true, {2026, 3, 0, 7, 23, 59, 30, 0}, false},
      {"time of day, then a data request", {0xF4, 0x01, 0xF5, 0x02, 0xF6, 0x03}, true, true,
       {2026, 3, 0, 7, 1, 2, 3, 0}, true},
      {"date keeps the year", {0xF1, 0x99, 0xF2, 0x12, 0xF3, 0x31}, false, true, {2026, 12, 0, 31, 14, 5, 9, 500},
       false},
      {"all six",
       {0xF1, 0x26, 0xF2, 0x04, 0xF3, 0x01, 0xF4, 0x10, 0xF5, 0x20, 0xF6, 0x30},
       false,
       true,
       {2026, 4, 0, 1, 10, 20, 30, 0},
       true},
      {"a day the month lacks", {0xF1, 0x26, 0xF2, 0x02, 0xF3, 0x30}, false, false, {}, false},
      {"not BCD", {0xF4, 0x1A, 0xF5, 0x00, 0xF6, 0x00}, false, false, {}, false},
      {"two parts dropped by a data request", {0xF4, 0x01, 0xF5, 0x02}, true, false, {}, false},
  };
  for (const Clock_case& c : cases) {
    SCOPED_TRACE(c.what);
    Fake_clock clock(now);
    Set_sys_clock(&clock);
    Relay(3, 2).GI_request = 0;
    for (size_t i = 0; i + 1 < c.parts.size(); i += 2)
      EXPECT_EQ(Exchange(Request(S, c.parts[i], c.parts[i + 1])), Bytes{RLV_sync_byte});
    if (c.then_data_request) Exchange(Request(S, 0x17, 0));
    EXPECT_EQ(clock.Set_count() > 0, c.clock_set);
    if (c.clock_set) {
      const Time_record t = clock.Last_set();
      EXPECT_EQ(Time_record({t.wYear, t.wMonth, 0, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds}),
                c.set_to);
    }
    EXPECT_EQ(Channel_table[3].Slot[2].GI_request, c.interrogation ? 1 : 0);
    Set_sys_clock(nullptr);
    for (auto& b : RLV_clock_set_buffer[S]) b = 0;
  }
}

// ------------------------------------------------------------ over a pty

class RLV_slave_pty : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[128] = {};
    ASSERT_TRUE(Open_raw_pty(master_fd, slave_fd, name));
    Set_serial_port_map({{1, name}});
    Configure_upper(7);
    Serve(S);
    Fill_image();
  }
  void TearDown() override {
    Stop();
    if (master_fd >= 0) close(master_fd);
    if (slave_fd >= 0) close(slave_fd);
  }
  void Start() { Start_RLV_thread(); }
  void Stop() { Stop_RLV_thread(); }
  int master_fd = -1, slave_fd = -1;
};

TEST_F(RLV_slave_pty, AMasterPollsTheRunningThreadThroughEveryKindOfRequest) {
  const RLV_event_record first = Event(1), second = Event(2);
  Controller_record& relay = Relay(3, 2);
  Start();
  Ralvo_master master(master_fd);
  EXPECT_EQ(master.Ask(Request(S, 0xBD, 0), 7), Synced(Answer(S, 0xBD, {0x34, 0x12, 0x07, 0x00})));
  EXPECT_EQ(Upper_channel_table[U].Link_state, 0);
  EXPECT_EQ(RLV_slave_events[U].Counting, 1);
  EXPECT_EQ(master.Ask(Request(S, 0x93, 0), 27), Synced(Answer(S, 0x93, With_zeros(Range(49, 64), 8))));
  EXPECT_EQ(master.Ask(Request(S, 0x95, 0), 51), Synced(Answer(S, 0x95, Analog_16_bit(1, 24))));
  EXPECT_EQ(master.Ask(Request(S, 0xC6, 0), 13),
            Synced(Answer(S, 0xC6, {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x18})));
  EXPECT_EQ(master.Ask(Request(S, 0x00, 0), 13), Synced(Answer(S, 0x00, Event_data(second))));
  EXPECT_EQ(master.Ask(Request(S, 0x01, 0), 13), Synced(Answer(S, 0x01, Event_data(first))));
  EXPECT_EQ(master.Ask(Request(S, 0xE7, 0x83), 4), Synced(Answer(S, 0xE7, {0x83})));
  EXPECT_EQ(master.Ask(Request(S, 0x2F, 0x83), 0), Bytes{RLV_sync_byte});
  EXPECT_EQ(master.Ask(Request(S, 0x17, 0), 35).size(), 36u);
  // The request first: the thread sets it after the command's fields, so
  // that a taker that sees it sees them.
  EXPECT_EQ(Channel_table[3].TC_request, 1);
  EXPECT_EQ(relay.TC_object, 0x82);
  Stop();
  EXPECT_EQ(RLV_slave_events[U].Counting, 0);
}

struct Left_result_case {
  const char* what;
  uint16_t left;
  bool answered;
};

// What an earlier command left in the IEC slot of a controller: a result is
// replaced by the next select and execute, a running command is not.
TEST_F(RLV_slave_pty, ASelectAfterARefusedOrFailedCommandIsAnsweredAndItsExecutePlaced) {
  Command_object(Mode_IEC_RLV);
  Start();
  Ralvo_master master(master_fd);
  const Left_result_case cases[] = {
      {"refused", TC_refused, true},
      {"failed", TC_failed, true},
      {"executed", TC_executed, true},
      {"running", TC_in_progress, false},
  };
  Channel_record& ch = Channel_table[1];
  for (const Left_result_case& c : cases) {
    SCOPED_TRACE(c.what);
    ch.Slot[1].TC_operation_type = c.left;
    ch.TC_request = 0;
    const Bytes echo = master.Ask(Request(S, 0xE7, 0x85), c.answered ? 4 : 0);
    EXPECT_EQ(echo, c.answered ? Synced(Answer(S, 0xE7, {0x85})) : Bytes{RLV_sync_byte});
    EXPECT_EQ(master.Ask(Request(S, 0x2F, 0x85), 0), Bytes{RLV_sync_byte});
    const uint16_t expected = c.answered ? uint16_t{Type_BO_S_SE} : c.left;
    // The execute has no answer: the slot is looked at until the slave has
    // handled it (its next request would show as well).
    for (int i = 0; i < 1000 && ch.Slot[1].TC_operation_type != expected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(ch.Slot[1].TC_operation_type, expected);
    EXPECT_EQ(ch.TC_request, c.answered ? 1 : 0);
  }
}

// The class registered for the start-up: Start_all_threads runs the slave
// of every in-use Ralvo upper channel, and the stop ends it.
TEST_F(RLV_slave_pty, TheStartUpRunsTheSlaveOfARalvoUpperChannelAndTheStopEndsIt) {
  Register_RLV_retr_class();
  Start_all_threads();
  EXPECT_TRUE(RLV_retr_threads[U].Is_running());
  Wait_RLV_open();
  Ralvo_master master(master_fd);
  EXPECT_EQ(master.Ask(Request(S, 0xBD, 0), 7), Synced(Answer(S, 0xBD, {0x34, 0x12, 0x07, 0x00})));
  Stop_all_threads();
  Stop();
  EXPECT_FALSE(RLV_retr_threads[U].Is_running());
  EXPECT_EQ(RLV_slave_events[U].Counting, 0);
  Unregister_thread_classes();
}

}  // namespace
