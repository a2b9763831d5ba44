// The ASDU level of the controlled station: what Send_data builds from the
// event ring, the value rings and the interrogation state, byte for byte
// as the centre receives it (IEC 60870-5-101/104 ASDUs with a two-octet
// cause, a two-octet common address and three-octet object addresses).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Command_codes.h"
#include "core/Command_hand_over.h"
#include "core/Event_ring.h"
#include "core/Gen_interrogation.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "program/Shared_state.h"
#include "core/Threads.h"
#include "core/Ticks.h"
#include "core/Hand_over.h"
#include "core/Upper_channel_table.h"
#include "platform/Clock.h"
#include "iec_master/IEC_acq.h"
#include "tests/IEC104_fixture.h"
#include "tests/IEC104_upper.h"
#include "tests/IEC_station_tables.h"
#include "upper/IEC_com.h"
#include "upper/IEC_data.h"

namespace {

constexpr int Objects = 8;
constexpr uint8_t Kanal = 7;

class IEC_data : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Reset_event_ring();
    Clear_last_event_time();
    Set_up_objects(Objects, Kanal);
    for (auto& c : Channel_table) c.In_use = 0;
    for (auto& u : Upper_channel_table) u = Upper_channel_record{};
    for (auto& s : Upper_mark_slot) s = 0;
    Set_up_IEC104_upper(1, Kanal);
    saved_clock_ = Current_time_record.Get();
    Current_time_record.Set(Time_record{2026, 10, 5, 9, 8, 7, 12, 345});
    comm_IEC_retr::Set_no_waits(true);
    t_ = std::make_unique<comm_IEC_retr>(1, Thread_mark{});
    t_->Open_IEC_uplink();
  }
  void TearDown() override {
    t_.reset();
    comm_IEC_retr::Set_no_waits(false);
    Allocate_object_table(0);
    Reset_event_ring();
    Clear_last_event_time();
    for (auto& u : Upper_channel_table) u = Upper_channel_record{};
    Current_time_record.Set(saved_clock_);
  }

  // A new value of object p as an acquisition thread stores it.
  static void Store(int p, double value, uint8_t type, uint8_t cause = 3, int16_t quality = 0) {
    Store_change(p, value, type, cause, quality);
  }
  // The ASDU of the frame built; empty when none. The frame around it is
  // checked on the way.
  Bytes Next() {
    t_->Answer_length = 0;
    Send_data(*t_);
    const int n = t_->Answer_length;
    if (n == 0) return {};
    const uint8_t* f = t_->Answer_frame;
    EXPECT_EQ(f[0], 0x68);
    EXPECT_EQ(f[1], n - 6);
    EXPECT_EQ(f[2], n - 6);
    EXPECT_EQ(f[3], 0x68);
    EXPECT_EQ(f[4], 0x08);
    EXPECT_EQ(f[5], 0x01);
    uint8_t sum = 0;
    for (int i = 4; i < n - 2; ++i) sum = static_cast<uint8_t>(sum + f[i]);
    EXPECT_EQ(f[n - 2], sum);
    EXPECT_EQ(f[n - 1], 0x16);
    return Bytes(f + 6, f + n - 2);
  }

  // An ASDU from the centre as the link level hands it over.
  void Feed(const Bytes& asdu) {
    Bytes f{0x01};
    f.insert(f.end(), asdu.begin(), asdu.end());
    Parse_ASDU(*t_, f.data(), static_cast<int>(f.size()));
  }
  // Object 1 a command object routed to the channel, executed by the
  // controller in slot 2 of channel 4.
  static Controller_record& Command_object(uint8_t tuup, uint8_t mode) {
    Object_record& o = Object_table[1];
    o.TUUP = tuup;
    o.KONV_TUUP = mode;
    o.AT_KONTR = 5;
    o.AT_OBJ = 17;
    o.MOOTMISE_ID = 4711;
    o.MIN_MAST_V = 0;
    o.MAX_MAST_V = 100;
    Clear_command_slots();
    Channel_table[4].Protocol_code = Protocol_iec;
    Channel_thread_slot(4)->Running = 1;  // a thread that takes its commands
    Controller_record& c = Channel_table[4].Slot[2];
    c.Kontr = 5;
    c.Contr_state = State_working;
    c.Prot_ver = 0;
    return c;
  }

  std::unique_ptr<comm_IEC_retr> t_;
  Time_record saved_clock_{};
};

// The command of the standard's examples with another cause octet.
Bytes With_cot(Bytes a, uint8_t cot) {
  a[2] = cot;
  return a;
}
const Bytes Single_on{0x2D, 0x01, 0x06, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x01};

TEST_F(IEC_data, SpontaneousTypesByteExact) {
  struct Case {
    uint8_t prot_ver;
    uint8_t stored;
    double value;
    int16_t quality;
    Bytes asdu;
  };
  const Case cases[] = {
      // M_SP_NA_1, ON (stored as 2), blocked
      {104, 1, 2, 0x10, {0x01, 0x01, 0x03, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x11}},
      // M_DP_NA_1, ON (2), invalid
      {104, 3, 2, 0x80, {0x03, 0x01, 0x03, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x82}},
      // M_SP_TA_1 goes out as M_SP_TB_1 on an IEC-104 channel
      {104, 2, 1, 0, {0x1E, 0x01, 0x03, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x00, 0x39, 0x30, 0x07, 0x08, 0x09, 0x0A, 0x1A}},
      // and as M_SP_TA_1 with a three-octet time on version 1
      {1, 2, 2, 0, {0x02, 0x01, 0x03, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x01, 0x39, 0x30, 0x07}},
      // M_DP_TB_1 stored as such, OFF (1)
      {1, 31, 1, 0, {0x1F, 0x01, 0x03, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x01, 0x39, 0x30, 0x07, 0x08, 0x09, 0x0A, 0x1A}},
      // M_ME_NC_1 12.5 = 0x41480000, overflow
      {104, 13, 12.5, 0x01, {0x0D, 0x01, 0x03, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x00, 0x00, 0x48, 0x41, 0x01}},
      // M_ME_TC_1 goes out as M_ME_TF_1, -1.0 = 0xBF800000
      {104, 14, -1.0, 0, {0x24, 0x01, 0x03, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x00, 0x00, 0x80, 0xBF, 0x00,
                          0x39, 0x30, 0x07, 0x08, 0x09, 0x0A, 0x1A}},
      // M_ME_NA_1 0.5 x 32767 = 16383.5, halves to even: 16384 = 0x4000
      {104, 9, 0.5, 0, {0x09, 0x01, 0x03, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x00, 0x40, 0x00}},
      // M_ME_NB_1 -2.5 rounds to -2 = 0xFFFE
      {104, 11, -2.5, 0, {0x0B, 0x01, 0x03, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0xFE, 0xFF, 0x00}},
      // M_IT_NA_1 70000 = 0x00011170
      {104, 15, 70000, 0, {0x0F, 0x01, 0x03, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x70, 0x11, 0x01, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.stored));
    Upper_channel_table[1].PROT_VER = c.prot_ver;
    Store(1, c.value, c.stored, 3, c.quality);
    EXPECT_EQ(Next(), c.asdu);
    EXPECT_EQ(Next(), Bytes{});
    EXPECT_EQ(Object_table[1].Upper_pending[1], 0);
  }
}

TEST_F(IEC_data, AddressLengthsOutsideTheStandardAreTakenAsItsDefaults) {
  struct Case {
    uint8_t link, ca, ioa;
    uint8_t want_link, want_ca, want_ioa;
  };
  const Case cases[] = {
      // An IEC-104 channel keeps its one link octet, the room of the APCI.
      {0, 1, 1, 1, 1, 1},
      {2, 2, 3, 1, 2, 3},
      {3, 0, 0, 1, 2, 3},
      {200, 5, 4, 1, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.link} << " " << int{c.ca} << " " << int{c.ioa});
    Upper_channel_record& up = Upper_channel_table[1];
    up.LINK_AADR_PIKKUS = c.link;
    up.ASDU_AADR_PIKKUS = c.ca;
    up.INF_OBJ_AADR_PIKKUS = c.ioa;
    comm_IEC_retr t(1, Thread_mark{});
    t.Open_IEC_uplink();
    EXPECT_EQ(t.Link_octets, c.want_link);
    EXPECT_EQ(t.CA_octets, c.want_ca);
    EXPECT_EQ(t.IOA_octets, c.want_ioa);
  }
}

TEST_F(IEC_data, ChangesOfOneKindShareAnAsduAnotherKindStartsTheNext) {
  Store(1, 2, 1);
  Store(2, 1, 1);
  Store(1, 1, 1);
  Store(3, 2, 3);  // a double point: the next ASDU
  Store(2, 2, 1, 5);  // another cause: after it
  EXPECT_EQ(Next(), (Bytes{0x01, 0x03, 0x03, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x01, 0x66, 0x00, 0x00, 0x00,
                           0x65, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Next(), (Bytes{0x03, 0x01, 0x03, 0x00, 0x01, 0x00, 0x67, 0x00, 0x00, 0x02}));
  EXPECT_EQ(Next(), (Bytes{0x01, 0x01, 0x05, 0x00, 0x01, 0x00, 0x66, 0x00, 0x00, 0x01}));
  EXPECT_EQ(Next(), Bytes{});
  EXPECT_EQ(Upper_channel_table[1].Ring_read_pos.load(), Event_ring_write_index.load());
}

TEST_F(IEC_data, AnAnalogThatChangedFiveTimesGoesOnceWithItsNewestValueADigitalFirst) {
  for (int i = 1; i <= 5; ++i) Store(1, i, 11);
  Store(2, 2, 1);
  Store(2, 1, 1);
  // The digital changes behind the analog ones go first, both in order.
  EXPECT_EQ(Next(), (Bytes{0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x66, 0x00, 0x00, 0x01, 0x66, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Next(), (Bytes{0x0B, 0x01, 0x03, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x05, 0x00, 0x00}));
  EXPECT_EQ(Next(), Bytes{});
}

TEST_F(IEC_data, UnroutedObjectsInterrogationCausesAndNotSentTypesAreSkipped) {
  Object_table[4].YT_KONTR_1 = 300;  // not a channel number
  Object_table[4].YT_KONTR_2 = 8;
  Store(4, 2, 1);
  Store(1, 2, 1, 20);   // an interrogation cause
  Store(2, 1, 7);       // a type that is not sent spontaneously
  Store(3, 1, 1, 3, 0x08);  // not to be sent outside an interrogation
  EXPECT_EQ(Next(), Bytes{});
  Object_table[5].YT_KONTR_5 = 0;
  Store(5, 2, 1);
  EXPECT_EQ(Next(), (Bytes{0x01, 0x01, 0x03, 0x00, 0x01, 0x00, 0x69, 0x00, 0x00, 0x01}));
}

TEST_F(IEC_data, ATimeMarkIsAClockMessageBeforeTheChangesAfterIt) {
  Store(1, 2, 1);
  Upper_mark_slot[1] = Time_mark_slot.load();
  Time_mark_table[2] = Slot_time{1000, 0, 10, 5, 10, 26, 0};
  Time_mark_slot = 2;
  Put_event(Time_mark_entry(2), 0);
  Store(2, 2, 1);
  EXPECT_EQ(Next(), (Bytes{0x01, 0x01, 0x03, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x01}));
  EXPECT_EQ(Next(), (Bytes{0x67, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x0A, 0x05,
                           0x0A, 0x1A}));
  EXPECT_EQ(Next(), (Bytes{0x01, 0x01, 0x03, 0x00, 0x01, 0x00, 0x66, 0x00, 0x00, 0x01}));
  EXPECT_EQ(Next(), Bytes{});
}

TEST_F(IEC_data, UtcVariantsShiftHourAndDateBack) {
  Upper_channel_table[1].Variant_104 = 107;
  UTC_hour_offset = 9;
  Store(1, 2, 30);
  // 08:xx on 9 October, 9 hours back: 23:xx on 8 October.
  EXPECT_EQ(Next(), (Bytes{0x1E, 0x01, 0x03, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x01, 0x39, 0x30, 0x07, 0x17,
                           0x08, 0x0A, 0x1A}));
  UTC_hour_offset = 0;
}

TEST_F(IEC_data, AFullFrameEndsTheAsduTheRestFollows) {
  Allocate_object_table(101);
  Object_count = 100;
  for (int p = 1; p <= 100; ++p) {
    Object_record& o = Object_table[p];
    o.YT_KONTR_1 = Kanal;
    o.YT_OBJ = p;
    o.Newest_slot = 1;
    o.Upper_read_slot[1] = 1;
    Store(p, 2, 1);
  }
  const Bytes a = Next();
  ASSERT_GT(a.size(), 6u);
  // Twelve octets before the objects, four octets an object; the frame is
  // closed once it passes 230 octets.
  const int n = a[1];
  EXPECT_EQ(n, 55);
  EXPECT_EQ(a.size(), 6u + 4u * n);
  const Bytes b = Next();
  EXPECT_EQ(b[1], 45);
  EXPECT_EQ(b[6], 56);
  EXPECT_EQ(Next(), Bytes{});
}

TEST_F(IEC_data, GeneralInterrogationConfirmDataTermination) {
  Object_table[1].TUUP = Type_BI;
  Store(1, 2, 30);
  Object_table[1].Running = 1;
  Object_table[2].TUUP = Type_BI;  // no current value: NT
  Object_table[2].Cur_type_id = 1;
  Object_table[2].Object_value_ring.Set(1, Ring_slot{1, {}, 0, 1, 3});
  Object_table[3].TUUP = Type_BI_DBL;
  Store(3, 1, 31);
  Object_table[3].Running = 1;
  Object_table[4].TUUP = Type_AI;
  Store(4, 12.5, 13);
  Object_table[4].Running = 1;
  Object_table[5].TUUP = Type_BO_S_E;  // not part of the interrogation
  for (int p = 6; p <= Objects; ++p) Object_table[p].TUUP = Type_unknown;
  Object_table[1].GI_sent[1] = 1;  // from an earlier interrogation: cleared
  t_->GI_running = 1;
  t_->GI_position = 0;
  t_->GI_qualifier = 20;
  // The confirmation first; then the waiting non-analog changes go before
  // the interrogation's data, the analog one waits for its end.
  EXPECT_EQ(Next(), (Bytes{0x64, 0x01, 0x07, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14}));
  EXPECT_EQ(Next()[0], 0x1E);
  EXPECT_EQ(Next()[0], 0x1F);
  EXPECT_EQ(Next(), (Bytes{0x01, 0x02, 0x14, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x01, 0x66, 0x00, 0x00, 0x40}));
  EXPECT_EQ(Next(), (Bytes{0x03, 0x01, 0x14, 0x00, 0x01, 0x00, 0x67, 0x00, 0x00, 0x01}));
  EXPECT_EQ(Next(), (Bytes{0x0D, 0x01, 0x14, 0x00, 0x01, 0x00, 0x68, 0x00, 0x00, 0x00, 0x00, 0x48, 0x41, 0x00}));
  EXPECT_EQ(Next(), (Bytes{0x64, 0x01, 0x0A, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14}));
  EXPECT_EQ(t_->GI_running, 0);
  // The analog change waited for the end of the interrogation.
  EXPECT_EQ(Next()[0], 0x0D);
  EXPECT_EQ(Next(), Bytes{});
}

// Counters carry their own fifth octet (IV, CA, CY, sequence number), not
// a quality descriptor; they answer the counter interrogation (cause 37),
// not the general one, under the asking originator.
TEST_F(IEC_data, CounterInterrogationAnswersTheCountersTheGeneralOneLeavesThemOut) {
  struct Case {
    double value;
    int16_t quality;
    bool running;
  };
  const Case cases[] = {
      {70000, 0, true},       // good
      {0, 0x40, false},       // no current value: invalid, not "adjusted"
      {5, 0x80, true},        // invalid
      {7, 0x11, true},        // blocked, overflow: no counterpart in the counter octet
  };
  for (int p = 1; p <= Objects; ++p) Object_table[p].TUUP = Type_unknown;
  for (int i = 0; i < 4; ++i) {
    Object_record& o = Object_table[i + 1];
    o.TUUP = Type_II;
    Ring_slot s;
    s.value = cases[i].value;
    s.quality = cases[i].quality;
    s.type_id = 15;
    s.cause = 37;
    o.Object_value_ring.Set(1, s);
    o.Cur_type_id = 15;
    o.Running = cases[i].running;
  }
  Feed({0x64, 0x01, 0x06, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14});
  EXPECT_EQ(Next(), (Bytes{0x64, 0x01, 0x07, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14}));
  EXPECT_EQ(Next(), (Bytes{0x64, 0x01, 0x0A, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14}));
  EXPECT_EQ(Next(), Bytes{});

  const Bytes general{0x65, 0x01, 0x06, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x05};
  Feed(general);
  Feed(general);  // while one runs
  EXPECT_EQ(Next(), With_cot(general, 0x47));
  EXPECT_EQ(Next(), With_cot(general, 0x07));
  EXPECT_EQ(Next(), (Bytes{0x0F, 0x04, 0x25, 0x05, 0x01, 0x00,
                           0x65, 0x00, 0x00, 0x70, 0x11, 0x01, 0x00, 0x00,
                           0x66, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80,
                           0x67, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x80,
                           0x68, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Next(), With_cot(general, 0x0A));
  EXPECT_EQ(Next(), Bytes{});
  EXPECT_EQ(t_->CI_running, 0);
}

TEST_F(IEC_data, CounterInterrogationOfAGroupHasNoObjectsAFreezeOrAnUnknownRequestIsRefused) {
  for (int p = 1; p <= Objects; ++p) Object_table[p].TUUP = Type_II;
  struct Case {
    uint8_t qcc;
    bool taken;
  };
  const Case cases[] = {{1, true}, {4, true}, {0x45, false}, {0x85, false}, {0xC1, false}, {0, false}, {6, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.qcc));
    const Bytes ci{0x65, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, k.qcc};
    Feed(ci);
    if (k.taken) {
      EXPECT_EQ(Next(), With_cot(ci, 0x07));
      EXPECT_EQ(Next(), With_cot(ci, 0x0A));
    } else {
      EXPECT_EQ(Next(), With_cot(ci, 0x47));
    }
    EXPECT_EQ(Next(), Bytes{});
  }
}

TEST_F(IEC_data, TheReadCommandAnswersTheCurrentValueWithItsOwnTypeAndCause5) {
  Object_table[1].TUUP = Type_BI;
  Store(1, 2, 30);
  Object_table[1].Running = 1;
  Object_table[2].TUUP = Type_AI;  // no current value: NT
  Object_table[2].Cur_type_id = 13;
  Object_table[2].Object_value_ring.Set(1, Ring_slot{12.5, {}, 0, 13, 3});
  EXPECT_EQ(Next()[0], 0x1E);  // the spontaneous change
  Feed({0x66, 0x01, 0x06, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00});
  EXPECT_EQ(Next(), (Bytes{0x1E, 0x01, 0x05, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x01, 0x39, 0x30, 0x07, 0x08,
                           0x09, 0x0A, 0x1A}));
  Feed({0x66, 0x01, 0x06, 0x03, 0x01, 0x00, 0x66, 0x00, 0x00});
  EXPECT_EQ(Next(), (Bytes{0x0D, 0x01, 0x05, 0x03, 0x01, 0x00, 0x66, 0x00, 0x00, 0x00, 0x00, 0x48, 0x41, 0x40}));
  const Bytes unknown{0x66, 0x01, 0x06, 0x00, 0x01, 0x00, 0x10, 0x27, 0x00};
  Feed(unknown);
  EXPECT_EQ(Next(), With_cot(unknown, 0x6F));
  const Bytes wrong_length{0x66, 0x01, 0x06, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x00};
  Feed(wrong_length);
  EXPECT_EQ(Next(), Bytes{});
}

TEST_F(IEC_data, TheTestCommandWithTimeTagIsMirroredWithItsConfirmation) {
  const Bytes test{0x6B, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x34, 0x12,
                   0x39, 0x30, 0x07, 0x08, 0x09, 0x0A, 0x1A};
  Feed(test);
  EXPECT_EQ(Next(), With_cot(test, 0x07));
  Bytes at_object = test;
  at_object[6] = 0x65;
  Feed(at_object);
  EXPECT_EQ(Next(), With_cot(at_object, 0x6F));
}

// The tag of the fixture's clock (2026-10-09 08:07:12.345), moved by the
// given minutes and milliseconds.
Bytes Tag(int minutes = 0, int ms = 12345) {
  return {static_cast<uint8_t>(ms & 0xFF), static_cast<uint8_t>(ms >> 8), static_cast<uint8_t>(7 + minutes), 0x08,
          0x09, 0x0A, 0x1A};
}
Bytes Tagged(uint8_t type, const Bytes& element, const Bytes& tag) {
  Bytes a{type, 0x01, 0x06, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00};
  a.insert(a.end(), element.begin(), element.end());
  a.insert(a.end(), tag.begin(), tag.end());
  return a;
}

TEST_F(IEC_data, TimeTaggedCommandsAreTakenLikeTheirPlainTypesAndAnsweredUnderTheirOwn) {
  struct Case {
    uint8_t type;
    uint8_t tuup;
    Bytes element;
    int position;
    float value;
  };
  const Case cases[] = {
      {58, Type_BO_S_E, {0x01}, 1, 1.0f},
      {59, Type_BO_D_E, {0x01}, 0, 0.0f},
      {61, Type_AO, {0xFF, 0x7F, 0x00}, 32767, 100.0f},
      {62, Type_AO, {0x2C, 0x01, 0x00}, 300, 300.0f},
      {63, Type_AO, {0x00, 0x00, 0x48, 0x41, 0x00}, 12, 12.5f},  // raw rounded half to even
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.type));
    Controller_record& c = Command_object(k.tuup, Mode_IEC_IEC);
    const Bytes cmd = Tagged(k.type, k.element, Tag(0, 40000));  // 27.7 s later: within the 30 s
    Feed(cmd);
    EXPECT_EQ(Channel_table[4].TC_request, 1);
    EXPECT_EQ(c.TC_operation_type, k.tuup);
    EXPECT_EQ(c.TC_position, k.position);
    EXPECT_FLOAT_EQ(c.TC_value, k.value);
    c.TC_operation_type = TC_executed;
    EXPECT_EQ(Next(), With_cot(cmd, 0x07));
    EXPECT_EQ(Next(), With_cot(cmd, 0x0A));
  }
}

TEST_F(IEC_data, ATimeTaggedCommandOutsideTheAllowedAgeIsRefusedUnlessTheCheckIsOff) {
  struct Case {
    Bytes tag;
    int max_age;
    bool taken;
  };
  Bytes invalid = Tag();
  invalid[2] |= 0x80;
  Bytes bad_month = Tag();
  bad_month[5] = 13;
  const Case cases[] = {
      {Tag(-1), 30, false},        // 60 s old
      {Tag(1), 30, false},         // 60 s ahead
      {Tag(0, 0), 30, true},       // 12.3 s old
      {Tag(-1), 0, true},          // the check off
      {Tag(-1), 90, true},
      {invalid, 30, false},
      {bad_month, 30, false},
  };
  for (const Case& k : cases) {
    Conf.k104_command_time_tag_max_age = static_cast<int16_t>(k.max_age);
    Controller_record& c = Command_object(Type_BO_S_E, Mode_IEC_IEC);
    const Bytes cmd = Tagged(58, {0x01}, k.tag);
    Feed(cmd);
    EXPECT_EQ(Channel_table[4].TC_request, k.taken ? 1 : 0);
    if (!k.taken) {
      EXPECT_EQ(Next(), With_cot(cmd, 0x47));
      EXPECT_EQ(c.TC_operation_type, TC_none);
    }
    t_->Cmd_confirm_due = t_->Cmd_term_wanted = 0;
  }
  Conf.k104_command_time_tag_max_age = 30;
}

// On a UTC variant the tag is in UTC: 08:07 local is 23:07 of the day before
// nine hours east.
TEST_F(IEC_data, OnAUtcVariantTheTimeTagIsComparedInUtc) {
  Upper_channel_table[1].Variant_104 = 107;
  UTC_hour_offset = 9;
  const Bytes utc_tag{0x39, 0x30, 0x07, 23, 8, 0x0A, 0x1A};
  Command_object(Type_BO_S_E, Mode_IEC_IEC);
  Feed(Tagged(58, {0x01}, utc_tag));
  EXPECT_EQ(Channel_table[4].TC_request, 1);
  t_->Cmd_confirm_due = t_->Cmd_term_wanted = 0;
  Command_object(Type_BO_S_E, Mode_IEC_IEC);
  const Bytes local = Tagged(58, {0x01}, Tag());
  Feed(local);
  EXPECT_EQ(Next(), With_cot(local, 0x47));
  UTC_hour_offset = 0;
}

TEST_F(IEC_data, EndOfInitialisationOnceEveryWorkingControllerHasItsInterrogation) {
  Upper_channel_table[1].End_of_init_sent = 0;
  Channel_table[3].In_use = 1;
  Channel_table[3].Controller_count = 2;
  Channel_table[3].Slot[1].In_use = 1;
  Channel_table[3].Slot[1].Contr_state = State_working;
  Channel_table[3].Slot[1].GI_done = 0;
  Channel_table[3].Slot[2].In_use = 1;
  Channel_table[3].Slot[2].Contr_state = State_failed;  // failed: not waited for
  EXPECT_EQ(Next(), Bytes{});
  Channel_table[3].Slot[1].GI_done = 1;
  EXPECT_EQ(Next(), (Bytes{0x46, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(Upper_channel_table[1].End_of_init_sent, 1);
  EXPECT_EQ(Next(), Bytes{});
  Channel_table[3].In_use = 0;
}

TEST_F(IEC_data, ClassOneWaitingSeesOnlyRoutedPendingChanges) {
  EXPECT_FALSE(Class1_routed_waiting(*t_));
  Object_table[2].YT_KONTR_1 = 9;
  Store(2, 2, 1);
  EXPECT_FALSE(Class1_routed_waiting(*t_));
  Store(1, 2, 1);
  EXPECT_TRUE(Class1_routed_waiting(*t_));
}

TEST_F(IEC_data, UnknownTypeCauseAddressOrObjectGetsTheMirrorWithPN) {
  Command_object(Type_BO_S_E, Mode_IEC_IEC);
  struct Case {
    Bytes in;
    uint8_t cot;
  };
  const Case cases[] = {
      {{0x3C, 0x01, 0x06, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0}, 0x6C},  // C_BO_TA_1
      {With_cot(Single_on, 0x03), 0x6D},
      {With_cot(Single_on, 0x47), 0x6D},
      {{0x2D, 0x01, 0x06, 0x00, 0x02, 0x00, 0x65, 0x00, 0x00, 0x01}, 0x6E},
      {{0x2D, 0x01, 0x06, 0x00, 0x01, 0x00, 0xE7, 0x03, 0x00, 0x01}, 0x6F},
      {{0x64, 0x01, 0x06, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x14}, 0x6F},
  };
  for (const Case& c : cases) {
    Feed(c.in);
    EXPECT_EQ(Next(), With_cot(c.in, c.cot));
    EXPECT_EQ(Next(), Bytes{});
  }
  EXPECT_EQ(Channel_table[4].TC_request, 0);
}

TEST_F(IEC_data, AnAnswerLongerThanALinkFrameIsDroppedAndTheNextStillGoes) {
  Command_object(Type_BO_S_E, Mode_IEC_IEC);
  // An unknown type is mirrored back whole: 254 octets and the link's
  // control and address octet make more than the 255 one frame holds.
  Bytes too_long{0x7F, 0x01, 0x06, 0x00, 0x01};
  too_long.resize(254, 0x00);
  Feed(too_long);
  const Bytes fits = {0x3C, 0x01, 0x06, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0};
  Feed(fits);
  EXPECT_EQ(Next(), Bytes{});
  EXPECT_EQ(Next(), With_cot(fits, 0x6C));
  EXPECT_EQ(Next(), Bytes{});
  // The longest a link carries still goes.
  Bytes longest = too_long;
  longest.resize(253);
  Feed(longest);
  EXPECT_EQ(Next(), With_cot(longest, 0x6C));
}

TEST_F(IEC_data, BadFramesAreDroppedWithoutAnswer) {
  Command_object(Type_BO_S_E, Mode_IEC_IEC);
  const Bytes bad[] = {
      {},
      {0x2D, 0x01, 0x06},
      {0x2D, 0x01, 0x06, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00},        // one octet short
      {0x2D, 0x01, 0x06, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x01, 0x00},  // one too many
      {0x2D, 0x00, 0x06, 0x00, 0x01, 0x00},                         // no object
      {0x2D, 0x7F, 0x06, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x01},  // 127 announced
  };
  for (const Bytes& b : bad) {
    Feed(b);
    EXPECT_EQ(Next(), Bytes{});
  }
  Parse_ASDU(*t_, nullptr, 0);
  EXPECT_EQ(Next(), Bytes{});
  EXPECT_EQ(Channel_table[4].TC_request, 0);
}

TEST_F(IEC_data, ACommandIsConfirmedAndTerminatedAsItsSlotReports) {
  struct Case {
    int first, second;  // what the acquisition thread reports, in turn
    uint8_t cot1, cot2;  // the answers; 0 none
  };
  const Case cases[] = {
      {4, 3, 0x07, 0x0A},  // in progress, executed
      {3, 3, 0x07, 0x0A},
      {4, 6, 0x07, 0x4A},  // failed after the confirmation
      {4, 5, 0x07, 0x4A},
      {4, 0, 0x07, 0x4A},  // the time-out cleared the slot once confirmed
      {5, 5, 0x47, 0},     // refused before the confirmation
      {6, 6, 0x47, 0},
      {0, 0, 0x47, 0},     // cleared by the time-out before anything came
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.first * 10 + k.second);
    Controller_record& c = Command_object(Type_BO_S_E, Mode_IEC_IEC);
    Feed(Single_on);
    EXPECT_EQ(c.TC_operation_type, Type_BO_S_E);
    EXPECT_EQ(c.TC_position, 1);
    EXPECT_EQ(c.TC_object, 17);
    EXPECT_EQ(c.TC_object_id, 4711);
    EXPECT_EQ(Channel_table[4].TC_request, 1);
    EXPECT_EQ(Next(), Bytes{});  // nothing reported yet
    c.TC_operation_type = static_cast<uint16_t>(k.first);
    EXPECT_EQ(Next(), With_cot(Single_on, k.cot1));
    c.TC_operation_type = static_cast<uint16_t>(k.second);
    if (k.cot2) {
      EXPECT_EQ(Next(), With_cot(Single_on, k.cot2));
    }
    EXPECT_EQ(Next(), Bytes{});
    EXPECT_EQ(c.TC_operation_type, TC_none);
    EXPECT_EQ(t_->Cmd_confirm_due + t_->Cmd_term_due, 0);
  }
}

TEST_F(IEC_data, ALeftoverOfAnEarlierCommandIsClearedBeforeTheNextOneTakesTheSlot) {
  for (const uint16_t leftover : {uint16_t{5}, uint16_t{6}, uint16_t{1}}) {
    SCOPED_TRACE(leftover);
    Controller_record& c = Command_object(Type_BO_S_E, Mode_IEC_IEC);
    c.TC_operation_type = leftover;
    Channel_table[4].TC_request = 0;  // the channel's taker has looked and left it
    Feed(Single_on);
    EXPECT_EQ(c.TC_operation_type, Type_BO_S_E);
    EXPECT_EQ(Channel_table[4].TC_request, 1);
    c.TC_operation_type = TC_executed;
    EXPECT_EQ(Next(), With_cot(Single_on, 0x07));
    EXPECT_EQ(Next(), With_cot(Single_on, 0x0A));
  }
}

TEST_F(IEC_data, AnAcknowledgementThroughItsBiAckObjectStartsTheResetCountdown) {
  Controller_record& c = Command_object(Type_BI, Mode_IEC_IEC);
  Object_record& ack = Object_table[2];
  ack.TUUP = Type_BI_ACK;
  ack.KONV_TUUP = Mode_INTERNAL;
  ack.MOOTMISE_ID = 900;
  ack.Failure_latch = 0;
  Object_table[1].DSIGN_ID = 900;
  Object_table[1].Board_state = 0;
  Ack_reset_countdown = 0;
  Mimic_refresh_flag = 0;
  Feed(Single_on);
  EXPECT_EQ(Ack_reset_countdown, 2);
  EXPECT_EQ(ack.Failure_latch, 1);
  EXPECT_EQ(Mimic_refresh_flag, 0);
  EXPECT_EQ(Object_table[1].Board_state, 0);
  EXPECT_EQ(c.TC_operation_type, TC_executed);
  EXPECT_EQ(Channel_table[4].TC_request, 0);
  Ack_reset_countdown = 0;
}

TEST_F(IEC_data, AnAcknowledgementWithoutBiAckObjectRefreshesTheMimic) {
  Controller_record& c = Command_object(Type_BI, Mode_IEC_IEC);
  Object_table[1].DSIGN_ID = 0;
  Object_table[1].Board_state = 0;
  Ack_reset_countdown = 0;
  Mimic_refresh_flag = 0;
  Feed(Single_on);
  EXPECT_EQ(Object_table[1].Board_state, 0x40);
  EXPECT_EQ(Mimic_refresh_flag, 1);
  EXPECT_EQ(Ack_reset_countdown, 0);
  EXPECT_EQ(c.TC_operation_type, TC_executed);
  Mimic_refresh_flag = 0;
}

TEST_F(IEC_data, RefusedCommandsGetTheNegativeConfirmationAndChangeNothing) {
  const Bytes dc{0x2E, 0x01, 0x06, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x02};
  struct Case {
    std::function<void()> set;
    Bytes in;
  };
  const Case cases[] = {
      {[] { Object_table[1].Ctrl_channel = 9; }, Single_on},          // another centre holds the authority
      {[] { Channel_table[4].TC_time_count = 5; }, Single_on},        // a command runs on the channel
      {[] { Object_table[1].TUUP = Type_AI; }, Single_on},            // not a command object
      {[] { Channel_table[4].Slot[2].Kontr = 6; }, Single_on},        // no controller
      {[] { Channel_table[4].Slot[2].Contr_state = State_failed; }, Single_on},  // the controller failed
      {[] {}, {0x2E, 0x01, 0x06, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x00}},  // DCO 0
      {[] {}, {0x2E, 0x01, 0x06, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x03}},  // DCO 3
      {[] {}, {0x30, 0x01, 0x06, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x00, 0x40, 0x00}},  // set-point on a BO
  };
  for (const Case& k : cases) {
    Command_object(Type_BO_D_E, Mode_IEC_IEC);
    Object_table[1].Ctrl_channel = 0;
    k.set();
    Feed(k.in);
    EXPECT_EQ(Next(), With_cot(k.in, 0x47));
    EXPECT_EQ(Next(), Bytes{});
    EXPECT_EQ(Channel_table[4].TC_request, 0);
  }
  // With the authority on this channel the double command goes through.
  Controller_record& c = Command_object(Type_BO_D_E, Mode_IEC_IEC);
  Object_table[1].Ctrl_channel = Kanal;
  Feed(dc);
  EXPECT_EQ(c.TC_position, 1);
  EXPECT_EQ(Channel_table[4].TC_request, 1);
}

TEST_F(IEC_data, ASelectIsConfirmedAndATestCommandAnsweredNeitherExecutes) {
  Controller_record& c = Command_object(Type_BO_S_SE, Mode_IEC_IEC);
  const Bytes select{0x2D, 0x01, 0x06, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x81};
  Feed(select);
  EXPECT_EQ(Next(), With_cot(select, 0x07));
  EXPECT_EQ(Next(), Bytes{});
  Feed(With_cot(Single_on, 0x86));
  EXPECT_EQ(Next(), With_cot(Single_on, 0x87));
  EXPECT_EQ(Next(), With_cot(Single_on, 0x8A));
  EXPECT_EQ(Next(), Bytes{});
  EXPECT_EQ(c.TC_operation_type, TC_none);
  EXPECT_EQ(Channel_table[4].TC_request, 0);
}

TEST_F(IEC_data, SelectBeforeOperateMatchesTheCommandAndRunsOut) {
  Conf.k104_select_timeout = 30;
  const Bytes select{0x2D, 0x01, 0x06, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x81};
  const Bytes off{0x2D, 0x01, 0x06, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x00};
  // A direct-execute object takes no select.
  Command_object(Type_BO_S_E, Mode_IEC_IEC);
  Feed(select);
  EXPECT_EQ(Next(), With_cot(select, 0x47));
  // Another value than the one selected is refused, and uses the select up.
  Command_object(Type_BO_S_SE, Mode_IEC_IEC);
  Feed(select);
  EXPECT_EQ(Next(), With_cot(select, 0x07));
  Feed(off);
  EXPECT_EQ(Next(), With_cot(off, 0x47));
  // A select older than its time-out is not executed.
  Feed(select);
  EXPECT_EQ(Next(), With_cot(select, 0x07));
  t_->Session.Tick(31);
  Feed(Single_on);
  EXPECT_EQ(Next(), With_cot(Single_on, 0x47));
  EXPECT_EQ(Channel_table[4].TC_request, 0);
  // A set-point on a select-and-execute analog output, selected then run.
  Controller_record& c = Command_object(Type_AO_SE, Mode_IEC_IEC);
  const Bytes nva{0x30, 0x01, 0x06, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x00, 0x40, 0x00};
  Bytes nva_select = nva;
  nva_select.back() = 0x80;
  Feed(nva_select);
  EXPECT_EQ(Next(), With_cot(nva_select, 0x07));
  Feed(nva);
  EXPECT_EQ(Channel_table[4].TC_request, 1);
  EXPECT_EQ(c.TC_position, 0x4000);
}

TEST_F(IEC_data, ModbusObjectsGetKindsTheModbusThreadTakes) {
  Controller_record& c = Command_object(Type_BO_S_E, Mode_MOD_IEC);
  Feed(Single_on);
  EXPECT_EQ(c.TC_operation_type, TC_kind_binary_output);
  EXPECT_EQ(c.TC_position, 1);
  EXPECT_EQ(c.TC_object, 16);
  EXPECT_EQ(Channel_table[4].TC_request, 1);
  c.TC_operation_type = TC_executed;
  EXPECT_EQ(Next(), With_cot(Single_on, 0x07));
  EXPECT_EQ(Next(), With_cot(Single_on, 0x0A));
  Controller_record& d = Command_object(Type_AO, Mode_MOD_IEC);
  const Bytes nva{0x30, 0x01, 0x06, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x00, 0x40, 0x00};
  Feed(nva);
  EXPECT_EQ(d.TC_operation_type, TC_kind_analog_output);
  EXPECT_EQ(d.TC_position, 0x4000);
}

TEST_F(IEC_data, SteppedSetPointOfAModbusObjectMovesOneStepOnTheGrid) {
  Controller_record& c = Command_object(Type_AO_BOS, Mode_MOD_IEC);
  Object_record& o = Object_table[1];
  o.k103_INF_NR = 555;
  o.LOKS = 5;
  Object_record& cur = Object_table[3];
  cur.MOOTMISE_ID = 555;
  cur.KONV_TUUP = Mode_MOD_IEC;
  cur.Running = 1;
  cur.Object_value_ring.Set(1, Ring_slot{0.5, {}, 0, 13, 3});
  Feed(Single_on);
  // 0.5 of 0..100 and one step of 5: 55, that is 32767 x 0.55 rounded.
  EXPECT_EQ(c.TC_position, 18022);
  EXPECT_EQ(c.TC_operation_type, TC_kind_analog_output);
  c.TC_operation_type = TC_executed;
  EXPECT_EQ(Next(), With_cot(Single_on, 0x07));
  EXPECT_EQ(Next(), With_cot(Single_on, 0x0A));
  // Without a current value nothing is written.
  Command_object(Type_AO_BOS, Mode_MOD_IEC);
  cur.Running = 0;
  Feed(Single_on);
  EXPECT_EQ(Next(), With_cot(Single_on, 0x47));
  EXPECT_EQ(Channel_table[4].TC_request, 0);
}

TEST_F(IEC_data, TheAuthorityCommandOfTheChannelTakesTheAuthority) {
  Command_object(Type_BO_S_E, Mode_INTERNAL);
  Upper_channel_table[1].Juhtim_BO_IEC_S = 101;
  Object_record& other = Object_table[2];
  other.KONV_TUUP = Mode_IEC_IEC;
  other.Ctrl_channel = 9;
  Feed(Single_on);
  EXPECT_EQ(other.Ctrl_channel, Kanal);
  // Internal: confirmed at once, terminated as done.
  EXPECT_EQ(Next(), With_cot(Single_on, 0x07));
  EXPECT_EQ(Next(), With_cot(Single_on, 0x0A));
  EXPECT_EQ(Next(), Bytes{});
}

TEST_F(IEC_data, AConnectCommandDialsOrQueuesTheNumberForTheDialOutLine) {
  struct Case {
    bool star, separate_line, line_taken;
    uint8_t call_request;
    const char* queued;
  };
  const Case cases[] = {
      {false, false, false, 1, ""},
      {true, false, false, 1, ""},
      {false, true, false, 1, ""},
      {true, true, false, 0, "5551234"},
      {true, true, true, 9, ""},  // a connected channel holds the port
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.star << c.separate_line << c.line_taken);
    Command_object(Type_BO_S_E, Mode_INTERNAL);
    Object_table[1].MOOTMISE_ID = 5001;
    Conf.offline_dial_out = c.separate_line;
    Channel_record& ch = Channel_table[2];
    ch.LOOMISE_BO_IEC_S = 101;
    ch.Port = 3;
    ch.Phone_star = c.star;
    ch.TELEFONI_NR = "5551234";
    ch.Call_request = 9;
    ch.Dial_attempts = 0;
    Channel_table[3].Port = 3;
    Channel_table[3].Call_request = c.line_taken ? 6 : 0;
    Dial_out_number[1].Take();
    Feed(Single_on);
    EXPECT_EQ(ch.Call_request, c.call_request);
    EXPECT_EQ(ch.Dial_attempts, c.line_taken ? 0 : 2);
    EXPECT_EQ(Dial_out_number[1].Take(), c.queued);
    // The command object shows the position at once.
    const Object_record& o = Object_table[1];
    EXPECT_EQ(o.Object_value_ring.Value[o.Newest_slot], 1);
    EXPECT_EQ(o.Object_value_ring.Quality[o.Newest_slot], 6);
    EXPECT_EQ(Next(), With_cot(Single_on, 0x07));
    EXPECT_EQ(Next(), With_cot(Single_on, 0x0A));
  }
  // OFF hangs up.
  Feed(With_cot({0x2D, 0x01, 0x06, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x00}, 0x06));
  EXPECT_EQ(Channel_table[2].Call_request, 3);
  Conf.offline_dial_out = 0;
  for (int k : {2, 3}) Channel_table[k] = Channel_record{};
}

// A channel that takes only values that differ gets a change only when its
// value is not the one last sent to its group; interrogations always answer.
TEST_F(IEC_data, AChangedOnlyChannelGetsOnlyValuesThatDiffer) {
  Upper_channel_table[1].Changed_only = 111;
  const Bytes on{0x01, 0x01, 0x03, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x01};
  const Bytes off{0x01, 0x01, 0x03, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x00};
  Store(1, 2, 1);
  EXPECT_EQ(Next(), on);
  Store(1, 2, 1);
  EXPECT_EQ(Next(), Bytes{});
  Store(1, 1, 1);
  Store(1, 1, 1);
  EXPECT_EQ(Next(), off);
  EXPECT_EQ(Next(), Bytes{});
  // An equal value among changes of one kind stays out of their ASDU.
  Store(2, 2, 1);
  Store(1, 1, 1);
  Store(3, 2, 1);
  EXPECT_EQ(Next(), (Bytes{0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x66, 0x00, 0x00, 0x01, 0x67, 0x00, 0x00, 0x01}));
  EXPECT_EQ(Upper_channel_table[1].Ring_read_pos.load(), Event_ring_write_index.load());

  // The interrogation answers the value again; a spontaneous copy of the
  // value it answered then stays back, another value goes.
  for (int p = 1; p <= Objects; ++p) Object_table[p].TUUP = p == 4 ? Type_AI : Type_unknown;
  Store(4, 12.5, 13);
  EXPECT_EQ(Next()[0], 0x0D);
  Object_table[4].Running = 1;
  Feed({0x64, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14});
  EXPECT_EQ(Next()[2], 0x07);
  EXPECT_EQ(Next(), (Bytes{0x0D, 0x01, 0x14, 0x00, 0x01, 0x00, 0x68, 0x00, 0x00, 0x00, 0x00, 0x48, 0x41, 0x00}));
  EXPECT_EQ(Next()[2], 0x0A);
  Store(4, 12.5, 13);
  EXPECT_EQ(Next(), Bytes{});
  Store(4, -1.0, 13);
  EXPECT_EQ(Next(), (Bytes{0x0D, 0x01, 0x03, 0x00, 0x01, 0x00, 0x68, 0x00, 0x00, 0x00, 0x00, 0x80, 0xBF, 0x00}));
}

TEST_F(IEC_data, AChangeOfQualityAloneGoesToAChangedOnlyChannel) {
  Upper_channel_table[1].Changed_only = 111;
  Store(1, 2, 1);
  EXPECT_EQ(Next(), (Bytes{0x01, 0x01, 0x03, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x01}));
  Store(1, 2, 1, 3, 0x80);  // the same value turned invalid
  EXPECT_EQ(Next(), (Bytes{0x01, 0x01, 0x03, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x81}));
  Store(1, 2, 1, 3, 0x80);
  EXPECT_EQ(Next(), Bytes{});
  Store(1, 2, 1);  // valid again
  EXPECT_EQ(Next(), (Bytes{0x01, 0x01, 0x03, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x01}));
}

TEST_F(IEC_data, WithoutTheOptionOrOnVersion128EqualValuesStillGo) {
  for (const uint8_t prot_ver : {uint8_t{104}, uint8_t{128}}) {
    SCOPED_TRACE(static_cast<int>(prot_ver));
    Upper_channel_table[1].PROT_VER = prot_ver;
    Upper_channel_table[1].Changed_only = prot_ver == 128 ? 111 : 0;
    Store(1, 2, 1);
    EXPECT_NE(Next(), Bytes{});
    Store(1, 2, 1);
    EXPECT_NE(Next(), Bytes{});
  }
}

TEST_F(IEC_data, SetPointsOfTheThreeKinds) {
  struct Case {
    Bytes in;
    float value;
  };
  const Case cases[] = {
      {{0x30, 0x01, 0x06, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0xFF, 0x7F, 0x00}, 100.0f},  // NVA 1.0 of 0..100
      {{0x31, 0x01, 0x06, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x2C, 0x01, 0x00}, 300.0f},  // SVA 300
      {{0x32, 0x01, 0x06, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x00, 0x00, 0x48, 0x41, 0x00}, 12.5f},
  };
  for (const Case& k : cases) {
    Controller_record& c = Command_object(Type_AO, Mode_IEC_IEC);
    Feed(k.in);
    EXPECT_FLOAT_EQ(c.TC_value, k.value);
    EXPECT_EQ(c.TC_operation_type, Type_AO);
    c.TC_operation_type = TC_executed;
    EXPECT_EQ(Next(), With_cot(k.in, 0x07));
    EXPECT_EQ(Next(), With_cot(k.in, 0x0A));
  }
}

TEST_F(IEC_data, InterrogationCommandStartsOneInterrogationAtATime) {
  for (int p = 1; p <= Objects; ++p) Object_table[p].TUUP = Type_unknown;
  const Bytes gi{0x64, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14};
  Feed(gi);
  EXPECT_EQ(t_->GI_running, 1);
  Feed(gi);  // while one runs
  EXPECT_EQ(Next(), With_cot(gi, 0x47));
  EXPECT_EQ(Next(), With_cot(gi, 0x07));
  EXPECT_EQ(Next(), With_cot(gi, 0x0A));
  EXPECT_EQ(Next(), Bytes{});
  const Bytes bad_qoi{0x64, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x13};
  Feed(bad_qoi);
  EXPECT_EQ(Next(), With_cot(bad_qoi, 0x47));
  EXPECT_EQ(t_->GI_running, 0);
  // A broadcast is answered from the station's own address.
  Feed({0x64, 0x01, 0x06, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x15});
  EXPECT_EQ(Next(), (Bytes{0x64, 0x01, 0x07, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x15}));
}

TEST_F(IEC_data, ClockSynchronisationSetsTheClockOnlyWhereAllowedAndValid) {
  Fake_clock clock(Time_record{2026, 10, 5, 9, 8, 7, 12, 345});
  Set_sys_clock(&clock);
  // 2026-11-03 14:25:30.500
  const Bytes cs{0x67, 0x01, 0x06, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x24, 0x77, 0x19, 0x0E, 0x03, 0x0B, 0x1A};
  const Bytes answer = [&] {
    Bytes a = With_cot(cs, 0x07);
    a[4] = 0x01;
    a[5] = 0x00;
    return a;
  }();
  struct Case {
    uint8_t prot_ver, variant;
    bool set;
  };
  const Case cases[] = {{104, 0, false}, {104, 109, true}, {7, 0, true}, {1, 0, false}};
  int sets = 0;
  for (const Case& k : cases) {
    Upper_channel_table[1].PROT_VER = k.prot_ver;
    Upper_channel_table[1].Variant_104 = k.variant;
    Feed(cs);
    EXPECT_EQ(Next(), answer);
    sets += k.set;
    EXPECT_EQ(clock.Set_count(), sets);
  }
  EXPECT_EQ(clock.Last_set(), (Time_record{2026, 11, 2, 3, 14, 25, 30, 500}));
  // An invalid time or a field out of range never sets the clock.
  Upper_channel_table[1].Variant_104 = 109;
  const Bytes bad[] = {
      {0x67, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x24, 0x77, 0x99, 0x0E, 0x03, 0x0B, 0x1A},  // IV
      {0x67, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x24, 0x77, 0x19, 0x0E, 0x03, 0x0D, 0x1A},  // month 13
      {0x67, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x24, 0x77, 0x19, 0x0E, 0x1F, 0x0B, 0x1A},  // 31 Nov
      {0x67, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x60, 0xEA, 0x19, 0x0E, 0x03, 0x0B, 0x1A},  // 60000 ms
      {0x67, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x24, 0x77, 0x3C, 0x0E, 0x03, 0x0B, 0x1A},  // minute 60
  };
  for (const Bytes& b : bad) {
    Feed(b);
    EXPECT_EQ(Next(), With_cot(b, 0x47));
  }
  EXPECT_EQ(clock.Set_count(), sets);
  // A test synchronisation is confirmed and sets nothing.
  Feed(With_cot(cs, 0x86));
  EXPECT_EQ(Next()[2], 0x87);
  EXPECT_EQ(clock.Set_count(), sets);
  Set_sys_clock(nullptr);
}

// A real centre on loopback: after STARTDT the end of initialisation, then
// an interrogation with its confirmation and termination, in I-frames.
using IEC_data_104 = IEC104_station;

TEST_F(IEC_data_104, EndOfInitialisationAndInterrogationOverTheConnection) {
  Use_real_data();
  for (auto& c : Channel_table) c.In_use = 0;
  Allocate_object_table(1);
  Object_count = 0;
  Channel(1, "");
  Set_up_IEC104_upper(1, 1).End_of_init_sent = 0;
  Peer& c = Centre("127.0.0.2");
  Thread(1);
  ASSERT_TRUE(Pump([] { return IEC_retr_threads[1].Connected != 0; }));
  c.Send(U_frame(U_STARTDT_act));
  EXPECT_EQ(Receive(c), U_frame(U_STARTDT_con));
  EXPECT_EQ(Receive(c), I_frame(0, 0, {0x46, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01}));
  const Bytes gi{0x64, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14};
  c.Send(I_frame(0, 1, gi));
  Bytes con = gi, term = gi;
  con[2] = 0x07;
  term[2] = 0x0A;
  EXPECT_EQ(Receive(c), I_frame(1, 1, con));
  EXPECT_EQ(Receive(c), I_frame(2, 1, term));
  Allocate_object_table(0);
}

// A real centre on loopback sending commands that an acquisition side (the
// test) carries out through the controller slot, and receiving a stored
// value as a spontaneous change.
class IEC_data_e2e : public IEC104_station {
 protected:
  void Start() {
    Use_real_data();
    Reset_event_ring();
    Clear_last_event_time();
    for (auto& s : Upper_mark_slot) s = 0;
    // The hour already marked: the change goes without a clock message.
    Last_event_time = Current_time_record.Get();
    for (auto& c : Channel_table) c.In_use = 0;
    Clear_command_slots();
    Allocate_object_table(4);
    Object_count = 3;
    for (int p = 1; p <= 3; ++p) {
      Object_record& o = Object_table[p];
      o.YT_KONTR_1 = 1;
      o.YT_OBJ = 100 + p;
      o.TUUP = p == 3 ? Type_BI : Type_BO_S_E;
      o.KONV_TUUP = Mode_IEC_IEC;
      o.AT_KONTR = 5;
      o.AT_OBJ = 17;
      o.MOOTMISE_ID = 4710 + p;
      o.Ctrl_channel = p == 2 ? 2 : 0;
      o.Newest_slot = 1;
      o.Upper_read_slot[1] = 1;
    }
    Channel_table[4].Protocol_code = Protocol_iec;
    Channel_thread_slot(4)->Running = 1;
    Channel_table[4].Slot[2].Kontr = 5;
    Channel(1, "");
    Channel(2, "");
    Upper_channel_table[2].In_use = 0;
    Set_up_IEC104_upper(1, 1);
    centre_ = &Centre("127.0.0.2");
    Thread(1);
    ASSERT_TRUE(Pump([] { return IEC_retr_threads[1].Connected != 0; }));
    centre_->Send(U_frame(U_STARTDT_act));
    ASSERT_EQ(Receive(*centre_), U_frame(U_STARTDT_con));
  }
  void TearDown() override {
    IEC104_station::TearDown();
    Allocate_object_table(0);
    Reset_event_ring();
    Clear_last_event_time();
  }
  void Send(const Bytes& asdu) { centre_->Send(I_frame(sent_++, received_, asdu)); }
  // The next I-frame's ASDU the centre receives (S-frames passed over).
  Bytes Receive_asdu() {
    for (int i = 0; i < 10; ++i) {
      const Bytes a = Receive(*centre_);
      if (a.size() > 6) return Bytes(a.begin() + 6, a.end());
      if (a.empty()) return {};
    }
    return {};
  }
  static void Tick_seconds(int n) {
    for (int i = 0; i < n; ++i) Count_tick_timers();
  }
  Controller_record& Slot() { return Channel_table[4].Slot[2]; }
  // The acquisition side: waits for the request, takes it, reports.
  void Carry_out(int result) {
    ASSERT_TRUE(Pump([] { return Channel_table[4].TC_request != 0; }));
    EXPECT_EQ(Slot().TC_object, 17);
    EXPECT_EQ(Slot().TC_object_id, 4711);
    EXPECT_EQ(Slot().TC_position, 1);
    EXPECT_EQ(Slot().TC_operation_type, Type_BO_S_E);
    ASSERT_TRUE(Claim_command_request(Channel_table[4]));
    Slot().TC_operation_type = static_cast<uint16_t>(result);
  }
  Peer* centre_ = nullptr;
  uint16_t received_ = 0;
  uint16_t sent_ = 0;
};

const Bytes Command_101{0x2D, 0x01, 0x06, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x01};

TEST_F(IEC_data_e2e, AnExecutedCommandIsConfirmedAndTerminated) {
  Start();
  Send(Command_101);
  Carry_out(3);
  EXPECT_EQ(Receive(*centre_), I_frame(0, 1, With_cot(Command_101, 0x07)));
  EXPECT_EQ(Receive(*centre_), I_frame(1, 1, With_cot(Command_101, 0x0A)));
  EXPECT_EQ(Slot().TC_operation_type, TC_none);
}

TEST_F(IEC_data_e2e, ARefusedCommandGetsTheNegativeConfirmation) {
  Start();
  Send(Command_101);
  Carry_out(5);
  EXPECT_EQ(Receive(*centre_), I_frame(0, 1, With_cot(Command_101, 0x47)));
  EXPECT_EQ(Slot().TC_operation_type, TC_none);
}

TEST_F(IEC_data_e2e, ASlotClearedByTheTimeOutGetsTheNegativeConfirmation) {
  Start();
  Send(Command_101);
  Carry_out(Type_BO_S_E);
  // What the one-second tick does once TC_time_count reached 0.
  Slot().TC_operation_type = TC_none;
  Slot().TC_object = 0;
  EXPECT_EQ(Receive(*centre_), I_frame(0, 1, With_cot(Command_101, 0x47)));
}

// Nothing takes the command (the channel's thread is stuck): the station
// withdraws it once the take time-out has passed and refuses it, and the
// next command is served. A channel without a thread refuses at once.
TEST_F(IEC_data_e2e, ACommandNothingTakesIsRefusedInBoundAndTheNextIsServed) {
  Conf.k104_server_test_message_period_104 = 100;
  Conf.k104_server_test_answer_timeout_104 = 100;
  Conf.k104_command_take_timeout = 20;
  Start();
  Send(Command_101);
  ASSERT_TRUE(Pump([] { return Channel_table[4].TC_request != 0; }));
  Tick_seconds(19);
  Pump([] { return false; }, 20);
  Bytes got;
  while (!(got = centre_->Next_apdu()).empty()) EXPECT_EQ(got.size(), 6u);  // S-frames only
  Tick_seconds(1);
  EXPECT_EQ(Receive_asdu(), With_cot(Command_101, 0x47));
  EXPECT_EQ(Channel_table[4].TC_request, 0);
  EXPECT_EQ(Slot().TC_operation_type, TC_none);
  EXPECT_TRUE(Logged("IEC command without a result in time, answered negatively "));

  Send(Command_101);
  Carry_out(TC_executed);
  EXPECT_EQ(Receive_asdu(), With_cot(Command_101, 0x07));
  EXPECT_EQ(Receive_asdu(), With_cot(Command_101, 0x0A));

  Channel_thread_slot(4)->Running = 0;
  Send(Command_101);
  EXPECT_EQ(Receive_asdu(), With_cot(Command_101, 0x47));
  EXPECT_EQ(Channel_table[4].TC_request, 0);
}

// A taken command whose controller never reports and whose TC_time_count
// runs out is terminated negatively.
TEST_F(IEC_data_e2e, ATakenCommandWithoutResultIsTerminatedNegatively) {
  Upper_channel_table[1].Immediate_confirm = 1;
  Start();
  Upper_channel_table[1].Immediate_confirm = 1;
  Send(Command_101);
  ASSERT_TRUE(Pump([] { return Channel_table[4].TC_request != 0; }));
  struct Takes_all final : Command_taker {
    Take_verdict Judge(int, uint16_t) const override { return Take_verdict::take; }
  };
  Command_in_hand hand;
  ASSERT_TRUE(Take_command(Channel_table[4], Takes_all{}, 2, hand));
  EXPECT_EQ(Receive_asdu(), With_cot(Command_101, 0x07));
  Tick_seconds(2);
  EXPECT_EQ(Receive_asdu(), With_cot(Command_101, 0x4A));
}

// The station's command runs on the channel past the take time-out while
// another source's command waits in another slot of it: the station leaves
// that command and its request alone and answers its own with its result.
TEST_F(IEC_data_e2e, TheTakeTimeOutWithdrawsOnlyTheStationsOwnSlot) {
  Conf.k104_server_test_message_period_104 = 100;
  Conf.k104_server_test_answer_timeout_104 = 100;
  Conf.k104_command_take_timeout = 5;
  Start();
  Send(Command_101);
  ASSERT_TRUE(Pump([] { return Channel_table[4].TC_request != 0; }));
  struct Takes_all final : Command_taker {
    Take_verdict Judge(int, uint16_t) const override { return Take_verdict::take; }
  };
  Command_in_hand hand;
  ASSERT_TRUE(Take_command(Channel_table[4], Takes_all{}, 60, hand));
  EXPECT_EQ(Receive_asdu(), With_cot(Command_101, 0x07));
  Command_order other;
  other.kind = Type_BO_S_E;
  other.object = 99;
  ASSERT_TRUE(Place_command(Channel_table[4], 7, other));
  Tick_seconds(6);
  Pump([] { return false; }, 20);
  EXPECT_EQ(Channel_table[4].Slot[7].TC_operation_type, Type_BO_S_E) << "the other source's command stays";
  EXPECT_EQ(Channel_table[4].Slot[7].TC_object, 99);
  EXPECT_EQ(Channel_table[4].TC_request, 1);
  EXPECT_EQ(Slot().TC_operation_type, TC_in_progress);
  Bytes got;
  while (!(got = centre_->Next_apdu()).empty()) EXPECT_EQ(got.size(), 6u) << "no answer before the result";
  ASSERT_TRUE(Finish_command(Channel_table[4], hand, TC_executed, true));
  EXPECT_EQ(Receive_asdu(), With_cot(Command_101, 0x0A));
  EXPECT_EQ(Slot().TC_operation_type, TC_none);
}

// One centre leaves with an interrogation running and answers queued
// (k = 1 held them back); the next centre on its channel gets none of it.
TEST_F(IEC_data_e2e, NothingOfAClosedSessionReachesTheNextCentre) {
  Conf.k104_server_max_unacknowledged_count_104 = 1;
  Start();
  Send({0x64, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14});
  EXPECT_EQ(Receive_asdu(), (Bytes{0x64, 0x01, 0x07, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14}));
  for (int i = 0; i < 8; ++i) Send({0x2D, 0x01, 0x06, 0x00, 0x01, 0x00, 0x99, 0x00, 0x00, 0x01});  // unknown
  ASSERT_TRUE(Pump([&] { return threads.back()->Mirror_count == 8; }));
  EXPECT_EQ(threads.back()->GI_running, 1);
  centre_->Close();
  ASSERT_TRUE(Pump([] { return IEC_retr_threads[1].Connected == 0; }));
  Peer& next = Centre("127.0.0.2");
  ASSERT_TRUE(Pump([] { return IEC_retr_threads[1].Connected != 0; }));
  next.Send(U_frame(U_STARTDT_act));
  EXPECT_EQ(Receive(next), U_frame(U_STARTDT_con));
  Pump([] { return false; }, 100);
  EXPECT_TRUE(next.in.empty());
  EXPECT_EQ(threads.back()->GI_running, 0);
  EXPECT_EQ(threads.back()->Mirror_count, 0);
}

// Select before operate: an execute needs the select of the same command;
// a deactivation withdraws a select.
TEST_F(IEC_data_e2e, SelectExecuteAndDeactivate) {
  Start();
  Object_table[1].TUUP = Type_BO_S_SE;
  const Bytes select = With_cot({0x2D, 0x01, 0x06, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x81}, 0x06);
  Send(Command_101);  // no select before it
  EXPECT_EQ(Receive_asdu(), With_cot(Command_101, 0x47));
  Send(select);
  EXPECT_EQ(Receive_asdu(), With_cot(select, 0x07));
  EXPECT_EQ(Channel_table[4].TC_request, 0);
  Send(Command_101);
  ASSERT_TRUE(Pump([] { return Channel_table[4].TC_request != 0; }));
  ASSERT_TRUE(Claim_command_request(Channel_table[4]));
  Slot().TC_operation_type = TC_executed;
  EXPECT_EQ(Receive_asdu(), With_cot(Command_101, 0x07));
  EXPECT_EQ(Receive_asdu(), With_cot(Command_101, 0x0A));
  Send(Command_101);  // the select was used up
  EXPECT_EQ(Receive_asdu(), With_cot(Command_101, 0x47));
  Send(select);
  EXPECT_EQ(Receive_asdu(), With_cot(select, 0x07));
  Send(With_cot(select, 0x08));
  EXPECT_EQ(Receive_asdu(), With_cot(select, 0x09));
  Send(Command_101);
  EXPECT_EQ(Receive_asdu(), With_cot(Command_101, 0x47));
  Send(With_cot(select, 0x08));  // nothing left to deactivate
  EXPECT_EQ(Receive_asdu(), With_cot(select, 0x49));
}

TEST_F(IEC_data_e2e, ACommandOnAnObjectUnderAnotherChannelsAuthorityIsRefused) {
  Start();
  const Bytes cmd{0x2D, 0x01, 0x06, 0x00, 0x01, 0x00, 0x66, 0x00, 0x00, 0x01};
  Send(cmd);
  EXPECT_EQ(Receive(*centre_), I_frame(0, 1, With_cot(cmd, 0x47)));
  EXPECT_EQ(Channel_table[4].TC_request, 0);
  EXPECT_EQ(Slot().TC_operation_type, TC_none);
  EXPECT_EQ(Slot().TC_object, 0);
}

// A single command with time tag C_SC_TA_1 for IOA 101, ON, stamped the
// given seconds before the station's clock.
Bytes Tagged_command_101(int seconds_before) {
  Time_record now = Current_time_record.Get();
  int total = now.wMinute * 60 + now.wSecond - seconds_before;
  int hour = now.wHour;
  if (total < 0) {
    total += 3600;
    --hour;  // the clock the test sets is far from midnight
  }
  const int ms = total % 60 * 1000 + now.wMilliseconds;
  return {0x3A, 0x01, 0x06, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x01, static_cast<uint8_t>(ms & 0xFF),
          static_cast<uint8_t>(ms >> 8), static_cast<uint8_t>(total / 60), static_cast<uint8_t>(hour),
          static_cast<uint8_t>(now.wDay), static_cast<uint8_t>(now.wMonth), static_cast<uint8_t>(now.wYear % 100)};
}

// The IEC master carries the command: the station confirms it once the
// master has taken it and terminates it once the device confirmed the
// execute.
TEST_F(IEC_data_e2e, TheIECMastersTakingAndTheDevicesConfirmationReachTheCentre) {
  Start();
  Channel_record& ch = Channel_table[4];
  ch.In_use = 1;
  Controller_record& c = Slot();
  c.In_use = 1;
  c.Link_aadr = c.ASDU_aadr = 2;
  c.Contr_state = State_working;
  comm_IEC_acq master(4, 0, Thread_mark{});
  comm_IEC_acq::Controller_link& l = master.Link[2];
  l.Link_octets = l.ASDU_octets = 1;
  l.Link_address[0] = l.ASDU_address[0] = 2;
  l.IOA_octets = 2;
  Send(Command_101);
  ASSERT_TRUE(Pump([&] { return ch.TC_request != 0; }));
  master.Take_command();
  EXPECT_EQ(Receive(*centre_), I_frame(0, 1, With_cot(Command_101, 0x07)));
  const int32_t n = master.Build_command_sequence(2);
  const uint8_t* order = master.Send_buffer(2);
  EXPECT_EQ(Bytes(order + 6, order + n - 2), (Bytes{0x2D, 0x01, 0x06, 0x02, 0x11, 0x00, 0x01}));
  // The device's confirmation of the execute, as the line hands it over.
  const Bytes answer{0x02, 0x2D, 0x01, 0x07, 0x02, 0x11, 0x00, 0x01, 0x00, 0x16};
  std::copy(answer.begin(), answer.end(), master.Rx1);
  master.Rx1_count = static_cast<int>(answer.size());
  master.Process_ASDU(8, 2);
  EXPECT_EQ(Receive(*centre_), I_frame(1, 1, With_cot(Command_101, 0x0A)));
}

TEST_F(IEC_data_e2e, ATimeTaggedCommandIsCarriedOutAStaleOneRefused) {
  const Time_record saved = Current_time_record.Get();
  Current_time_record.Set(Time_record{2026, 10, 5, 9, 8, 7, 12, 345});
  Start();
  const Bytes fresh = Tagged_command_101(1);
  Send(fresh);
  Carry_out(3);
  EXPECT_EQ(Receive(*centre_), I_frame(0, 1, With_cot(fresh, 0x07)));
  EXPECT_EQ(Receive(*centre_), I_frame(1, 1, With_cot(fresh, 0x0A)));
  const Bytes stale = Tagged_command_101(90);
  centre_->Send(I_frame(1, 2, stale));
  EXPECT_EQ(Receive(*centre_), I_frame(2, 2, With_cot(stale, 0x47)));
  EXPECT_EQ(Channel_table[4].TC_request, 0);
  Current_time_record.Set(saved);
}

TEST_F(IEC_data_e2e, TheReadCommandIsAnsweredWithTheCurrentValue) {
  Start();
  const Slot_time when{12345, 7, 8, 9, 10, 26, Slot_source_device};
  ASSERT_NE(Store_object_value(Object_table[3], 3, 2, 0, 30, 3, &when, 'D'), 0);
  ASSERT_EQ(Receive(*centre_).size(), 6u + 17u);
  Send({0x66, 0x01, 0x06, 0x00, 0x01, 0x00, 0x67, 0x00, 0x00});
  EXPECT_EQ(Receive(*centre_),
            I_frame(1, 1, {0x1E, 0x01, 0x05, 0x00, 0x01, 0x00, 0x67, 0x00, 0x00, 0x01, 0x39, 0x30, 0x07, 0x08, 0x09,
                           0x0A, 0x1A}));
  const Bytes unknown{0x66, 0x01, 0x06, 0x00, 0x01, 0x00, 0x10, 0x27, 0x00};
  centre_->Send(I_frame(1, 2, unknown));
  EXPECT_EQ(Receive(*centre_), I_frame(2, 2, With_cot(unknown, 0x6F)));
}

TEST_F(IEC_data_e2e, AStoredValueArrivesAsASpontaneousChangeWithItsTime) {
  Start();
  // State 2 is on.
  const Slot_time when{12345, 7, 8, 9, 10, 26, Slot_source_device};
  ASSERT_NE(Store_object_value(Object_table[3], 3, 2, 0, 30, 3, &when, 'D'), 0);
  EXPECT_EQ(Receive(*centre_),
            I_frame(0, 0, {0x1E, 0x01, 0x03, 0x00, 0x01, 0x00, 0x67, 0x00, 0x00, 0x01, 0x39, 0x30, 0x07, 0x08, 0x09,
                           0x0A, 0x1A}));
}

}  // namespace
