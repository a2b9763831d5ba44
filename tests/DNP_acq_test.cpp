// The DNP3 channel thread against DNP3 outstations simulated on a
// pseudo-terminal: the first turn's link reset and status, class 0 in plain
// and flagged variations, responses in several fragments, unsolicited
// responses, keep-alives and confirmed user data, pages of the paged
// devices, failures and the objects' validity, commands with each result,
// tariffs; and the stores of the response walk on their own.
#include "field/DNP_acq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Code_tables.h"
#include "core/Command_codes.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/Ralvo_images.h"
#include "core/Settings_file.h"
#include "core/Small_files.h"
#include "core/State_codes.h"
#include "platform/Serial_names.h"
#include "program/Shared_state.h"
#include "tests/DNP3_outstation_sim.h"
#include "tests/Field_line.h"
#include "tests/Test_folder.h"

namespace {
using Bytes = std::vector<uint8_t>;
// The test of a port that does not open writes its serial port map with the literal 4, so that map
// and this number change together.
constexpr int Ch = 4;

// The object table and change records of a test.
class DNP_objects : public Field_objects {
 protected:
  void SetUp() override {
    Field_objects::SetUp();
    No_objects(128);
  }
  // The scale's upper end of 1000 suits the analogs. A counter takes the same field as a divisor,
  // so tests that expect a counter's raw value set it back to 0. The object's place in the table
  // follows the order of these calls, the first one being entry 1.
  Object_record& Object(uint8_t type, int slot, int32_t index, uint8_t mode = Mode_DNP_IEC) {
    Object_record& o = Next_object(type, mode, static_cast<int16_t>(10 + slot), index);
    o.MAX_MAST_V = 1000;
    return o;
  }
  // Only bit 0x02 of the quality word is looked at; other quality bits may be set without making
  // the object invalid here.
  static bool Invalid(const Object_record& o) { return (o.Quality_word & 0x02) != 0; }
  // Walks one response fragment of the objects for controller 11.
  static void Walk(const Bytes& objects, int16_t prot_ver = 0) {
    // The application header: FIR and FIN with sequence 0, function 0x81 for a response, and two
    // indication octets with nothing set. The object headers follow from octet 4.
    Bytes f{0xC0, 0x81, 0x00, 0x00};
    f.insert(f.end(), objects.begin(), objects.end());
    uint8_t response[dnp3::Response_buffer_octets] = {};
    // The headers are walked in the bare fragment, while the store takes a response buffer in
    // which the same fragment begins at Response_data_start. Both are given the length of the
    // fragment alone, without that lead.
    std::copy(f.begin(), f.end(), response + dnp3::Response_data_start);
    dnp3::Header_entry t[dnp3::Max_headers + 1] = {};
    dnp3::Walk_options o;
    // The same g30v4 header has two layouts: two octets a point as a rule, 16 octets a point for
    // the paged device. Without this option its records would be cut at the wrong places.
    o.records_16 = prot_ver == DNP_paged_device;
    const int n = dnp3::Walk_headers(f.data(), static_cast<int>(f.size()), t, o);
    DNP_walk_headers(response, static_cast<int>(f.size()), t, n, 11, prot_ver);
  }
};

// ------------------------------------------------------------ stores

TEST_F(DNP_objects, PackedBinaryInputsStoreTheRangesPointsOnly) {
  for (int i = 0; i < 16; ++i) Object(Type_BI, 1, i);
  // One bit a point, lowest bit first: 0x81 sets bits 0 and 7, so points 0 and 7 are on and the
  // other fourteen off.
  Walk({1, 1, 0x00, 0, 15, 0x81, 0x00});
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    // A binary point is held as a double position, 2 for on and 1 for off, so a point read as off
    // differs from one not read yet, which is 0.
    EXPECT_EQ(Value(Object_table[i + 1]), i == 0 || i == 7 ? 2 : 1);
  }
  // Points 3..12: the padding bits of the last octet name no points.
  Allocate_object_table(128);
  // The entries are numbered from the count, so it goes back to 0 for the new points to take
  // entries 1 to 16 again.
  Object_count = 0;
  for (int i = 0; i < 16; ++i) Object(Type_BI, 1, i);
  // Ten points need two octets and leave six bits over. They are all set here, so a walk that took
  // 16 bits from point 3 would also mark points 13 to 15.
  Walk({1, 1, 0x00, 3, 12, 0xFF, 0xFF});
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    // Running tells whether the object has had a value stored; it is the sign used for points
    // outside the range, whose value alone would say less.
    EXPECT_EQ(Object_table[i + 1].Running != 0, i >= 3 && i <= 12);
  }
}

TEST_F(DNP_objects, TheDecodersGiveTheValuesOfTheTable) {
  Object_record& ai = Object(Type_AI, 1, 1);
  ai.Decimals = 1;
  Object_record& big = Object(Type_AI, 1, 2);
  big.Decimals = 2;
  Object_record& ao = Object(Type_AO, 1, 3);
  Object_record& ii = Object(Type_II, 1, 4);
  ii.MAX_MAST_V = 0;  // no divisor
  Object_record& neg = Object(Type_AI, 1, 5);
  // Moves the lower end of the scale so that the expected -100 lies inside it.
  neg.MIN_MAST_V = -1000;
  // The values are little-endian: D2 04 is 0x04D2 = 1234, which one decimal makes 123.4, and 9C FF
  // is 0xFF9C = -100. The flag octet comes before the value in g30v2 and g40v2, while g41v1 has
  // its status octet after the value. The last counter, 0x80000000, would come out negative if it
  // were read as signed.
  struct Case {
    const char* what;
    Bytes objects;
    const Object_record* o;
    double value;
  } cases[] = {
      {"g30v4 1234 with one decimal", {30, 4, 0x00, 1, 1, 0xD2, 0x04}, &ai, 123.4},
      {"g30v3 0x00003039 with 2 decimals", {30, 3, 0x00, 2, 2, 0x39, 0x30, 0, 0}, &big, 123.45},
      {"g30v2 flagged, negative", {30, 2, 0x00, 5, 5, 0x01, 0x9C, 0xFF}, &neg, -100},
      {"g40v2 after its flag octet", {40, 2, 0x00, 3, 3, 0x01, 0x2C, 0x01}, &ao, 300},
      {"g41v1 32 bits", {41, 1, 0x00, 3, 3, 0x40, 0x42, 0x0F, 0x00, 0x00}, &ao, 1000000},
      {"g20v6 16-bit counter", {20, 6, 0x00, 4, 4, 0x10, 0x27}, &ii, 10000},
      {"g20v5 counter above 2^31", {20, 5, 0x00, 4, 4, 0x00, 0x00, 0x00, 0x80}, &ii, 2147483648.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Walk(c.objects);
    EXPECT_NEAR(Value(*c.o), c.value, 1e-6);
  }
}

TEST_F(DNP_objects, TheRecordsOfAPagedDeviceAreBigEndianWithTheirDecimals) {
  Object_record& a = Object(Type_AI, 1, 0);
  Object_record& b = Object(Type_AI, 1, 1);
  Bytes objects{30, 4, 0x00, 0, 1};
  Bytes r1(16, 0), r2(16, 0);
  // Octets 0 to 3 hold the value with the high octet first and octet 5 the number of decimals:
  // 0x00003039 = 12345 with 2 decimals is 123.45. The object's own Decimals is not set, so the
  // scaling can only come from the record.
  r1[2] = 0x30, r1[3] = 0x39, r1[5] = 2;
  // 0xFFFFFF9C is -100 as a signed 32-bit value. The object's scale starts at 0, yet the value is
  // stored as it came, not clipped.
  r2[0] = 0xFF, r2[1] = 0xFF, r2[2] = 0xFF, r2[3] = 0x9C, r2[5] = 0;
  objects.insert(objects.end(), r1.begin(), r1.end());
  objects.insert(objects.end(), r2.begin(), r2.end());
  Walk(objects, DNP_paged_device);
  EXPECT_NEAR(Value(a), 123.45, 1e-9);
  EXPECT_EQ(Value(b), -100);
}

TEST_F(DNP_objects, DeadBandsAreStrict) {
  Object_record& ii = Object(Type_II, 1, 0);
  ii.MAX_MAST_V = 0;
  // A counter's band is in counts, an analog's is a fraction of its scale.
  ii.LOKS = 5;
  Object_record& ai = Object(Type_AI, 1, 1);
  // 0.125 has an exact binary form, so the band is exactly 125 and the test of a change equal to
  // the band does not hang on rounding.
  ai.LOKS = 0.125f;  // of 0..1000: 125
  Walk({20, 6, 0x00, 0, 0, 100, 0});
  Walk({30, 4, 0x00, 1, 1, 100, 0});
  // The first readings give the bands their starting point of 100; the change records they made
  // are cleared so that only later ones are counted.
  records.clear();
  Walk({20, 6, 0x00, 0, 0, 105, 0});
  Walk({30, 4, 0x00, 1, 1, 225, 0});
  EXPECT_EQ(Value(ii), 100) << "a change equal to the band is not sent";
  EXPECT_EQ(Value(ai), 100);
  EXPECT_TRUE(records.empty());
  // The band is measured from the value last stored, still 100 after the refused readings: 106 -
  // 100 = 6 is over 5, and 226 - 100 = 126 is over 125. Measured from the refused 105 and 225,
  // each step would be just 1.
  Walk({20, 6, 0x00, 0, 0, 106, 0});
  Walk({30, 4, 0x00, 1, 1, 226, 0});
  EXPECT_EQ(Value(ii), 106);
  EXPECT_EQ(Value(ai), 226);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, 'A');
  EXPECT_EQ(records[0].quality, 1) << "a counter's change record";
}

TEST_F(DNP_objects, AFlaggedPointWithoutOnlineIsInvalidUntilItIsOnlineAgain) {
  Object_record& bi = Object(Type_BI, 1, 0);
  Object_record& ai = Object(Type_AI, 1, 0);
  // In the flag octet of g1v2 bit 7 is the state and bit 0 is online. The analog's 32-bit value
  // follows its own flag octet, and both objects travel in one fragment.
  Walk({1, 2, 0x00, 0, 0, 0x81, 30, 1, 0x00, 0, 0, 0x01, 7, 0, 0, 0});
  EXPECT_EQ(Value(bi), 2);
  EXPECT_FALSE(Invalid(bi));
  EXPECT_EQ(Value(ai), 7);
  Walk({1, 2, 0x00, 0, 0, 0x80, 30, 1, 0x00, 0, 0, 0x00, 7, 0, 0, 0});
  EXPECT_TRUE(Invalid(bi)) << "state on, not online";
  EXPECT_TRUE(Invalid(ai));
  // The values are the same as before the points went offline, so validity has to come back from
  // the flag alone, without a change of value to trigger it.
  Walk({1, 2, 0x00, 0, 0, 0x81, 30, 1, 0x00, 0, 0, 0x01, 7, 0, 0, 0});
  EXPECT_FALSE(Invalid(bi));
  EXPECT_FALSE(Invalid(ai));
}

// YT_OBJ counts from 1 and the images from 0, so object 2 is at index 1 and object 3 at index 2.
// For status bits, object 9 gives (9 - 1) / 8 = byte index 1 and (9 - 1) % 8 = bit 0.
TEST_F(DNP_objects, OnlyObjectsTowardRalvoWriteTheStationImagesClippedToTheScale) {
  Object_record& to_iec = Object(Type_AI, 1, 0, Mode_DNP_IEC);
  to_iec.YT_KONTR_1 = 1;
  to_iec.YT_OBJ = 1;
  Object_record& to_rlv = Object(Type_AI, 1, 1, Mode_DNP_RLV);
  to_rlv.YT_KONTR_1 = 1;
  to_rlv.YT_OBJ = 2;
  to_rlv.MIN_MAST_V = 100;
  Object_record& bi = Object(Type_BI, 1, 0, Mode_DNP_RLV);
  bi.YT_KONTR_1 = 1;
  bi.YT_OBJ = 9;  // status byte 2, bit 0
  Object_record& ii = Object(Type_II, 1, 0, Mode_DNP_RLV);
  ii.YT_KONTR_1 = 1;
  ii.YT_OBJ = 3;
  // A known start, so that the 500 read for the object toward the IEC side would show if it were
  // written here.
  RLV_analog_image[1][0] = 0;
  // Three headers in one fragment: analogs 0 and 1 with 0x01F4 = 500 and 0x0032 = 50, binary point
  // 0 on, and counter 0 with 0x3039.
  Walk({30, 4, 0x00, 0, 1, 0xF4, 0x01, 0x32, 0x00, 1, 1, 0x00, 0, 0, 0x01, 20, 5, 0x00, 0, 0, 0x39, 0x30, 0, 0});
  EXPECT_EQ(RLV_analog_image[1][0], 0) << "an object toward the IEC side";
  EXPECT_EQ(RLV_analog_image[1][1], 0) << "50 is below the range's 100: 0, not negative";
  EXPECT_EQ(RLV_status_bytes[1][1] & 0x01, 0) << "on clears the bit, on the first reading too";
  EXPECT_EQ(RLV_counter_image[1][2], 0x3039);
  // 0x2328 = 9000 lies above the scale's 1000 and is held at 4095, the full scale of the image,
  // where a plain scaling would run past it.
  Walk({30, 4, 0x00, 1, 1, 0x28, 0x23});  // 9000, above the range
  EXPECT_EQ(RLV_analog_image[1][1], 4095);
}

// The index must give the same object as the plain search in each case: the first of two equal
// objects, none for a point or kind that is not there, and no object of another channel kind,
// though that one stands earlier in the table.
TEST_F(DNP_objects, TheChannelsIndexFindsWhatTheSearchFinds) {
  Object(Type_AI, 1, 4, Mode_MOD_IEC);  // another channel kind's
  Object_record& first = Object(Type_AI, 1, 4);
  Object_record& second = Object(Type_AI, 1, 4);
  Object_record& other = Object(Type_AI, 2, 4);
  Object_record& command = Object(Type_BO_D_E, 1, 9);
  Object_record& outside = Object(Type_AI, 3, 4);  // a controller of no slot of the channel
  DNP_object_index index;
  // Controller 13 is left out on purpose: a lookup for it must still find its object, as the
  // search does.
  index.Build({11, 12});
  struct Case {
    int key;
    int16_t kontr;
    int32_t point;
    const Object_record* expected;
  } cases[] = {{10, 11, 4, &first}, {10, 12, 4, &other}, {30, 11, 9, &command}, {10, 11, 5, nullptr},
               {20, 11, 4, nullptr}, {10, 13, 4, &outside}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.key) + " " + std::to_string(c.kontr) + " " + std::to_string(c.point));
    Object_record* o = nullptr;
    Object_record* by_search = nullptr;
    index.Find(c.key, c.kontr, c.point, o);
    DNP_find_object(c.key, c.kontr, c.point, by_search);
    EXPECT_EQ(o, c.expected);
    EXPECT_EQ(by_search, c.expected);
  }
  (void)second;
  // A table loaded again is indexed again.
  Allocate_object_table(8);
  // Build is not called again after this. The index has to notice the new table by itself, or Find
  // would hand out a pointer into the old one.
  Object_count = 0;
  Object_record& again = Object(Type_AI, 1, 4);
  Object_record* o = nullptr;
  index.Find(10, 11, 4, o);
  EXPECT_EQ(o, &again);
}

// ------------------------------------------------------------ the line

class DNP_line : public Pty_line<comm_DNP_acq, DNP3_outstation_sim, Ch, DNP_objects> {
 protected:
  void SetUp() override {
    Pty_line::SetUp();
    // The base class has to go first, since it opens the pseudo-terminal whose master end the
    // simulator takes.
    sim = std::make_unique<DNP3_outstation_sim>(pty->master);
  }
  // Outstations 1..n (slots 1..n, Kontr 11..) of the kinds given.
  Channel_record& Line(const std::vector<int16_t>& prot_vers) {
    // The link address is the slot number, 1 to n, while the objects carry the controller number
    // 10 + slot.
    for (size_t i = 0; i < prot_vers.size(); ++i) sim->With(static_cast<uint16_t>(i + 1), [](auto&) {});
    return Configure_dnp_line(Ch, prot_vers, 11);
  }
  // Passes until `done`; false when it never came.
  bool Run_until(const std::function<bool()>& done, int passes = 60) {
    for (int i = 0; i < passes; ++i) {
      // The condition is tested before each pass, so one that already holds costs no pass, and no
      // further pass can change the state the caller is about to check. The limit on passes keeps
      // a condition that is not met from hanging the test.
      if (done()) return true;
      thread->Pass();
    }
    return done();
  }
  // Passes until outstation a has been read `reads` times in all.
  bool Polled(uint16_t a, int reads) {
    // Entries that begin with "read" are counted, of class 0 and of pages alike, from the start of
    // the log and not from this call. An entry shows that the request arrived, so tests that need
    // the stored answer also wait for Running, a state or a confirmation.
    return Run_until([&] {
      int n = 0;
      for (const std::string& s : sim->Log(a))
        if (s.rfind("read", 0) == 0) ++n;
      return n >= reads;
    });
  }
  // The whole entry must match, so "confirm 1" counts neither "confirm 10" nor "confirm uns 5".
  int Count(uint16_t a, const std::string& what) {
    int n = 0;
    for (const std::string& s : sim->Log(a))
      if (s == what) ++n;
    return n;
  }
};

TEST_F(DNP_line, TheFirstTurnResetsTheLinkAsksItsStatusAndReadsClass0) {
  Line({0});
  for (int i = 0; i < 8; ++i) Object(Type_BI, 1, i);
  Object_record& ai = Object(Type_AI, 1, 0);
  ai.Decimals = 1;
  // class_0 is a list of fragments. This one holds two headers: eight packed binary points with 0
  // and 7 on, and analog 0 with 1234.
  sim->With(1, [](auto& s) { s.class_0 = {{1, 1, 0x00, 0, 7, 0x81, 30, 4, 0x00, 0, 0, 0xD2, 0x04}}; });
  comm_DNP_acq& t = Started();
  EXPECT_EQ(t.Master().Own_address(), 254) << "no number: 254";
  // The second read closes the first turn and shows that the next goes straight to class 0, with
  // no second reset or status request.
  ASSERT_TRUE(Polled(1, 2));
  EXPECT_EQ(sim->Log(1), (std::vector<std::string>{"reset", "status", "read class 0", "read class 0"}));
  EXPECT_EQ(Value(Object_table[1]), 2);
  EXPECT_EQ(Value(Object_table[2]), 1);
  EXPECT_NEAR(Value(ai), 123.4, 1e-9);
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);
  EXPECT_EQ(Channel_table[Ch].Slot[1].GI_done, 1);
  for (int w : waits) EXPECT_GT(w, 0);
}

TEST_F(DNP_line, TheMasterAddressIsTheChannelsNumberElse254) {
  // Blanks around the number are allowed, other characters are not. 70000 does not fit 16 bits and
  // -3 is below the range, so both fall back to 254.
  struct Case {
    const char* text;
    uint16_t address;
  } cases[] = {{"17", 17}, {" 17 ", 17}, {"", 254}, {"x7", 254}, {"7x", 254}, {"70000", 254}, {"-3", 254}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Line({0}).TELEFONI_NR = c.text;
    EXPECT_EQ(Started().Master().Own_address(), c.address);
  }
  // The outstation answers only its master's address.
  sim->Set_master(17);
  Line({0}).TELEFONI_NR = "17";
  Started();
  ASSERT_TRUE(Polled(1, 1));
  EXPECT_TRUE(Run_until([] { return Channel_table[Ch].Slot[1].Contr_state == State_working; }));
}

TEST_F(DNP_line, SeveralFragmentsAreEachStoredAndConfirmed) {
  Line({0});
  Object_record& a = Object(Type_AI, 1, 0);
  Object_record& b = Object(Type_AI, 1, 300);
  // Qualifier 0x01 has 16-bit limits, low octet first: 2C 01 is 0x012C = 300 for both start and
  // stop, then the value 0x22.
  Bytes second{30, 4, 0x01, 0x2C, 0x01, 0x2C, 0x01, 0x22, 0x00};
  // A fragment longer than a segment: several link frames.
  Bytes first{30, 4, 0x01, 0, 0, 199, 0};
  // 200 points of two octets with the 7 octets of the header make 407, and 411 with the
  // application header, while a link frame carries at most 249 octets of a fragment.
  for (int i = 0; i < 200; ++i) first.insert(first.end(), {static_cast<uint8_t>(i), 0});
  sim->With(1, [&](auto& s) { s.class_0 = {first, second}; });
  Started();
  ASSERT_TRUE(Polled(1, 1));
  ASSERT_TRUE(Run_until([&] { return Count(1, "confirm 1") >= 1; })) << ::testing::PrintToString(sim->Log(1));
  EXPECT_GE(Count(1, "confirm 0"), 1);
  EXPECT_EQ(Value(a), 0);
  // Point 0 was sent as 0, which is also the value of an object not yet read, so Running is what
  // shows the store.
  EXPECT_TRUE(a.Running);
  EXPECT_EQ(Value(b), 0x22);
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);
}

TEST_F(DNP_line, TheLinesPauseComesBeforeARequestNeverBeforeAConfirmation) {
  Line({0}).Viide = 250;
  // Two fragments, so that two confirmations go out and a pause before either would raise the
  // count.
  sim->With(1, [](auto& s) { s.class_0 = {{1, 1, 0x00, 0, 0, 0x01}, {1, 1, 0x00, 1, 1, 0x01}}; });
  Started();
  waits.clear();
  // Stops after the pass that made the first read, before a second read could add a pause of its
  // own.
  ASSERT_TRUE(Polled(1, 1));
  int pauses = 0;
  for (int w : waits) pauses += w == 250;
  EXPECT_EQ(pauses, 3) << "the reset, the status request and the read; not the two confirmations";
}

TEST_F(DNP_line, ALineWithNothingToPollStillWaitsEveryRound) {
  Channel_record& ch = Line({0});
  ch.Slot[1].In_use = 0;  // Viide 0 and no outstation: the round uses no line
  comm_DNP_acq& t = Started();
  waits.clear();
  // Nine passes give four idle waits: a round with nobody to poll has more than one pass but must
  // wait once, or the thread would spin.
  for (int i = 0; i < 9; ++i) t.Pass();
  int idle = 0;
  for (int w : waits) idle += w >= comm_DNP_acq::Idle_pause_ms;
  EXPECT_EQ(idle, 4) << "one in every round: a poll finding nobody goes to the pause";
  EXPECT_TRUE(sim->Log(1).empty());
}

TEST_F(DNP_line, UnsolicitedResponsesAndKeepAlivesAreAnsweredAndTheReadGoesOn) {
  Line({0});
  Object_record& bi = Object(Type_BI, 1, 0);
  sim->With(1, [](auto& s) {
    // The poll answers point 0 as off. The test expects that state in the end, so the unsolicited
    // response that came before must not be taken for the answer or stored after it.
    s.class_0 = {{1, 1, 0x00, 0, 0, 0x00}};
    s.unsolicited_first = true;
    s.keep_alive_first = true;
  });
  Started();
  ASSERT_TRUE(Polled(1, 1));
  ASSERT_TRUE(Run_until([&] { return bi.Running != 0; }));
  EXPECT_EQ(Value(bi), 1) << "the poll's state, read after the unsolicited one";
  EXPECT_EQ(Count(1, "link status"), 1);
  EXPECT_EQ(Count(1, "confirm uns 5"), 1);
  EXPECT_GE(thread->Master().Unsolicited_seen, 1);
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);
}

// Outstation 2 speaks up in confirmed user data, asking for confirmation,
// while the master waits for outstation 1's answer: its link is answered and
// its response confirmed and used, or counted and logged when nothing in it
// is known.
TEST_F(DNP_line, AnotherOutstationOfTheLineIsAcknowledgedConfirmedAndUsed) {
  struct Case {
    const char* name;
    Bytes objects;
    double value;  // of outstation 2's point 0
    int dropped;
  } cases[] = {
      {"static_state", {1, 2, 0x00, 0, 0, 0x81}, 2, 0},
      {"events_only", {2, 1, 0x17, 1, 0, 0x81}, 0, 1},
      {"zero_count_known_type", {1, 2, 0x07, 0}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new simulator starts with empty logs and default settings, so the counts below are those
    // of one case.
    sim = std::make_unique<DNP3_outstation_sim>(pty->master);
    Line({0, 0});
    Allocate_object_table(128);
    Object_count = 0;
    Object_record& own = Object(Type_BI, 1, 0);
    Object_record& other = Object(Type_BI, 2, 0);
    sim->With(1, [&](auto& s) {
      s.class_0 = {{1, 2, 0x00, 0, 0, 0x01}};
      s.unsolicited_by = 2;
      s.unsolicited_objects = c.objects;
    });
    // Outstation 2's own class 0 answer is empty, so whatever its point 0 holds can only have come
    // from the unsolicited response.
    sim->With(2, [](auto& s) { s.class_0 = {Bytes{}}; });
    Started();
    ASSERT_TRUE(Polled(1, 1));
    // The confirmation is expected in the cases where nothing is used as well; without it the
    // outstation could go on repeating its response.
    ASSERT_TRUE(Run_until([&] { return Count(2, "confirm uns 9") >= 1 && own.Running; }))
        << ::testing::PrintToString(sim->Log(2));
    EXPECT_GE(Count(2, "ack"), 1) << "the link frame of outstation 2 is acknowledged";
    EXPECT_EQ(Value(own), 1);
    EXPECT_EQ(Value(other), c.value);
    EXPECT_EQ(thread->Unsolicited_dropped >= 1, c.dropped == 1);
    EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working) << "outstation 1's answer still read";
    const bool logged = dir.Read("cs_log.txt").find("DNP unsolicited response not used, channel & outstation :") !=
                        std::string::npos;
    EXPECT_EQ(logged, c.dropped == 1);
    // The thread goes before the next case replaces the simulator at the other end of its line.
    thread.reset();
  }
}

// g30v4 points 0..199 (qualifier 0x01), point i of value base + i: a
// fragment of two segments.
static Bytes Two_segment_analogs(int base) {
  Bytes b{30, 4, 0x01, 0, 0, 199, 0};
  // The high octet is always 0, so a value stays base + i only up to 255. The bases used here, at
  // most 50, reach 50 + 199 = 249.
  for (int i = 0; i < 200; ++i) b.insert(b.end(), {static_cast<uint8_t>(base + i), 0});
  return b;
}

// Outstation 2's unsolicited fragment of two segments comes segment by
// segment among those of outstation 1's answer: each outstation's segments
// are put together apart, 2's frames acknowledged and its fragment confirmed
// on the way, and both are stored.
TEST_F(DNP_line, SegmentsOfTwoOutstationsInterleavedAreEachReassembled) {
  // Both outstations have points 0 and 199 but with different values, so a segment put to the
  // wrong one shows as a wrong number.
  Line({0, 0});
  Object_record& own_first = Object(Type_AI, 1, 0);
  Object_record& own_last = Object(Type_AI, 1, 199);
  Object_record& own_second = Object(Type_AI, 1, 300);
  Object_record& other_first = Object(Type_AI, 2, 0);
  Object_record& other_last = Object(Type_AI, 2, 199);
  sim->With(1, [](auto& s) {
    // The second, short fragment shows that the reading of outstation 1 goes on after the mixed
    // segments.
    s.class_0 = {Two_segment_analogs(10), {30, 4, 0x01, 0x2C, 0x01, 0x2C, 0x01, 0x22, 0x00}};
    s.unsolicited_by = 2;
    s.unsolicited_objects = Two_segment_analogs(50);
    s.unsolicited_between = true;
  });
  sim->With(2, [](auto& s) { s.class_0 = {Bytes{}}; });
  Started();
  ASSERT_TRUE(Polled(1, 1));
  ASSERT_TRUE(Run_until([&] { return Count(2, "confirm uns 9") >= 1 && Count(1, "confirm 1") >= 1; }))
      << ::testing::PrintToString(sim->Log(1)) << ::testing::PrintToString(sim->Log(2));
  EXPECT_EQ(Count(2, "ack"), 2) << "each link frame of outstation 2";
  // FIR, FIN and UNS with the unsolicited response's sequence; CONFIRM.
  EXPECT_EQ(sim->With(2, [](auto& s) { return s.last_confirm; }), (Bytes{0xD9, 0x00}));
  EXPECT_EQ(Count(1, "confirm 0"), 1);
  EXPECT_EQ(Value(own_first), 10);
  EXPECT_EQ(Value(own_last), static_cast<uint8_t>(10 + 199));
  EXPECT_EQ(Value(own_second), 0x22);
  EXPECT_EQ(Value(other_first), 50);
  EXPECT_EQ(Value(other_last), static_cast<uint8_t>(50 + 199));
  // None of the interleaved frames may be taken for a stray fragment, a bad frame or an unused
  // response.
  EXPECT_EQ(thread->Master().Foreign_fragments, 0);
  EXPECT_EQ(thread->Master().Frames_dropped, 0);
  EXPECT_EQ(thread->Unsolicited_dropped, 0);
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);
}

// A response of outstation 2 while outstation 1's answer is in flight
// answers nothing asked: its link frame is acknowledged, the fragment counted and dropped,
// and outstation 1's answer still read.
TEST_F(DNP_line, AResponseOfAnOutstationNotAskedIsCountedAndDropped) {
  Line({0, 0});
  Object_record& own = Object(Type_AI, 1, 0);
  Object_record& other = Object(Type_AI, 2, 0);
  sim->With(1, [](auto& s) {
    s.class_0 = {Two_segment_analogs(7)};
    s.unsolicited_by = 2;
    // One point fits a single frame, so the stray fragment is complete and is dropped for what it
    // is, not for missing a segment.
    s.unsolicited_objects = {30, 4, 0x00, 0, 0, 50, 0};  // whole between outstation 1's two segments
    s.unsolicited_between = true;
    s.stray_response = true;
  });
  sim->With(2, [](auto& s) { s.class_0 = {Bytes{}}; });
  Started();
  ASSERT_TRUE(Polled(1, 1));
  ASSERT_TRUE(Run_until([&] { return thread->Master().Foreign_fragments >= 1 && own.Running; }))
      << ::testing::PrintToString(sim->Log(2));
  EXPECT_EQ(Count(2, "ack"), 1);
  EXPECT_EQ(Value(own), 7);
  EXPECT_EQ(Value(other), 0) << "outstation 2's stray answer is not stored";
  // A confirmation would tell outstation 2 that its data was taken, so a dropped response gets
  // none above the link's acknowledgement.
  EXPECT_EQ(Count(2, "confirm 9"), 0);
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);
}

// IIN1.7 is written back to 0 (g80v1, qualifier 0x00, index 7 to 7) once,
// after the poll that showed it; IIN1.4 (time needed) is left as it is.
TEST_F(DNP_line, ARestartTheOutstationReportsIsClearedOnce) {
  Line({0, 0});
  // 0x80 is the restart bit and 0x10 the request for the time; outstation 2 shows only the latter
  // and is the counterpart that must get no write.
  sim->With(1, [](auto& s) { s.iin1 = 0x80 | 0x10; });
  sim->With(2, [](auto& s) { s.iin1 = 0x10; });
  Started();
  // Three polls leave room for the write after the first one and for a wrong second write to show
  // in the count.
  ASSERT_TRUE(Polled(1, 3));
  ASSERT_TRUE(Polled(2, 3));
  EXPECT_EQ(Count(1, "write 80/1 7 7 0"), 1);
  ASSERT_FALSE(sim->With(1, [](auto& s) { return s.last_write; }).empty());
  const Bytes w = sim->With(1, [](auto& s) { return s.last_write; });
  // The low four bits are the sequence number, which depends on the requests made before, so they
  // are masked off.
  EXPECT_EQ(w[0] & 0xF0, 0xC0) << "FIR and FIN";
  EXPECT_EQ(Bytes(w.begin() + 1, w.end()), (Bytes{0x02, 0x50, 0x01, 0x00, 0x07, 0x07, 0x00}));
  EXPECT_EQ(sim->With(1, [](auto& s) { return s.iin1; }), 0x10) << "time needed stays";
  EXPECT_TRUE(sim->With(2, [](auto& s) { return s.last_write; }).empty()) << "no restart, no write";
  EXPECT_FALSE(thread->Master().Restart_seen(1));

  // It restarts again: cleared again.
  sim->With(1, [](auto& s) { s.iin1 = 0x80; });
  // The reads are counted from the start of the test, so 5 asks for more polls than the 3 already
  // seen.
  ASSERT_TRUE(Polled(1, 5));
  EXPECT_EQ(Count(1, "write 80/1 7 7 0"), 2);
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);

  // An outstation that refuses the write is not asked again for that restart.
  sim->With(2, [](auto& s) {
    s.iin1 = 0x80;
    s.refuse_iin_write = true;
  });
  // The refused bit is still set in the later polls, yet the write must not be repeated in each of
  // them. The refusal does not fail the outstation either.
  ASSERT_TRUE(Polled(2, 7));
  EXPECT_EQ(Count(2, "write 80/1 7 7 0"), 1);
  EXPECT_NE(dir.Read("cs_log.txt").find("DNP restart indication not cleared, channel & outstation :"),
            std::string::npos);
  EXPECT_EQ(Channel_table[Ch].Slot[2].Contr_state, State_working);
}

TEST_F(DNP_line, ConfirmedUserDataIsAcknowledgedAndARepeatPassedUpOnce) {
  Line({0});
  Object_record& bi = Object(Type_BI, 1, 0);
  sim->With(1, [](auto& s) {
    // Two fragments make two confirmed frames; with the one repeat that makes at least three
    // acknowledgements, since a repeat is acknowledged too or the sender would not stop.
    s.class_0 = {{1, 1, 0x00, 0, 0, 0x01}, {1, 1, 0x00, 1, 1, 0x01}};
    s.confirmed_data = true;
  });
  Started();
  ASSERT_TRUE(Polled(1, 1));
  ASSERT_TRUE(Run_until([&] { return Count(1, "confirm 1") >= 1; })) << ::testing::PrintToString(sim->Log(1));
  EXPECT_EQ(Value(bi), 2);
  EXPECT_GE(Count(1, "ack"), 3) << "two frames and the repeat";
  // Each read brings one repeated frame. If it were passed up, its fragment would be handled
  // twice.
  EXPECT_EQ(thread->Master().Repeats_dropped, Count(1, "read class 0")) << "one repeat a read";
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);
}

TEST_F(DNP_line, ACrcErrorDropsTheFrameAndTheNextPollReads) {
  Line({0});
  Object_record& bi = Object(Type_BI, 1, 0);
  sim->With(1, [](auto& s) {
    s.class_0 = {{1, 1, 0x00, 0, 0, 0x01}};
    s.spoil_crc_once = true;
  });
  Started();
  ASSERT_TRUE(Polled(1, 1));
  ASSERT_TRUE(Run_until([&] { return bi.Running != 0; }));
  EXPECT_GE(thread->Master().Frames_dropped, 1);
  // The lost answer costs one poll: the data comes with the second read, and one failure is too
  // few to change the outstation's state.
  EXPECT_EQ(Count(1, "read class 0"), 2);
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);
}

TEST_F(DNP_line, APagedDeviceIsReadInPagesOf96ThenTheNextOutstation) {
  Channel_record& ch = Line({DNP_paged_device, 0});
  // 200 points in pages of 96 take three pages. The last starts at 192 and is asked in full up to
  // 287, past the 200.
  ch.Slot[1].ASDU_aadr_pikkus = 200;
  Object_record& first = Object(Type_AI, 1, 0);
  Object_record& last = Object(Type_AI, 1, 192);
  sim->With(1, [](auto& s) {
    s.range = [](int from, int count) {
      Bytes o{30, 4, 0x01, static_cast<uint8_t>(from), static_cast<uint8_t>(from >> 8),
              static_cast<uint8_t>(from + count - 1), static_cast<uint8_t>((from + count - 1) >> 8)};
      for (int i = 0; i < count; ++i) {
        Bytes r(16, 0);
        // Only the first page has 2 decimals, so 12345 reads as 123.45 there and as 12345 on the
        // third page; the decimals go with the record, not with the device.
        r[2] = 0x30, r[3] = 0x39, r[5] = static_cast<uint8_t>(from == 0 ? 2 : 0);
        o.insert(o.end(), r.begin(), r.end());
      }
      return o;
    };
  });
  Started();
  // The fourth read shows the return to the first page after the last.
  ASSERT_TRUE(Polled(1, 4));
  const std::vector<std::string> paged{"reset", "read 30/4 0..95", "read 30/4 96..191", "read 30/4 192..287",
                                       "read 30/4 0..95"};
  EXPECT_EQ(sim->Log(1), paged) << "no link status for the paged kind";
  EXPECT_EQ(Count(2, "read class 0"), 1) << "between the third page and the next first";
  EXPECT_NEAR(Value(first), 123.45, 1e-9);
  EXPECT_EQ(Value(last), 12345);
}

TEST_F(DNP_line, TheThirdFailureFailsTheOutstationItsObjectsInvalidAndBack) {
  Channel_record& ch = Line({0});
  Object_record& bi = Object(Type_BI, 1, 0);
  Object_record& ai = Object(Type_AI, 1, 1);
  sim->With(1, [](auto& s) { s.class_0 = {{1, 1, 0x00, 0, 0, 0x01, 30, 4, 0x00, 1, 1, 5, 0}}; });
  Started();
  ASSERT_TRUE(Run_until([&] { return ch.Slot[1].Contr_state == State_working; }));
  sim->With(1, [](auto& s) { s.silent = true; });
  // Stops exactly at the second failure, between passes, to show that the state and the objects
  // are still untouched just before the limit.
  ASSERT_TRUE(Run_until([&] { return thread->Consecutive_failures[1] == 2; }));
  EXPECT_NE(ch.Slot[1].Contr_state, State_failed);
  EXPECT_FALSE(Invalid(bi));
  ASSERT_TRUE(Run_until([&] { return thread->Consecutive_failures[1] == 3; }));
  EXPECT_EQ(ch.Slot[1].Contr_state, State_failed);
  EXPECT_TRUE(Invalid(bi));
  EXPECT_TRUE(Invalid(ai));
  EXPECT_EQ(ch.Slot[1].Fail_flags & 1, 1);
  sim->With(1, [](auto& s) { s.silent = false; });
  ASSERT_TRUE(Run_until([&] { return ch.Slot[1].Contr_state == State_working; }));
  // One good poll is enough to bring back the state and the validity, although the values read are
  // the same as before.
  EXPECT_FALSE(Invalid(bi));
  EXPECT_FALSE(Invalid(ai));
  EXPECT_EQ(ch.Slot[1].Fail_flags & 1, 0);
}

TEST_F(DNP_line, AFailedLinkResetIsCountedAndTheReadStillMade) {
  // With a limit of 2, the unanswered reset and status request together reach it once; the good
  // read that follows makes the outstation working again.
  Conf.Max_failures = 2;
  Channel_record& ch = Line({0});
  // Nobody answers the reset and the status; the read is answered.
  sim->With(1, [](auto& s) { s.ignore_link = true; });
  comm_DNP_acq& t = Started();
  t.Pass();
  t.Pass();
  EXPECT_EQ(Count(1, "read class 0"), 1);
  EXPECT_EQ(ch.Slot[1].Error_count, 1) << "the two failed exchanges made it fail once";
  EXPECT_EQ(ch.Slot[1].Contr_state, State_working);
  // The mark is set after an unanswered reset as well, so an outstation that does not answer link
  // requests is still polled and not held at the reset.
  EXPECT_EQ(t.Link_reset_done[1], 1);
}

TEST_F(DNP_line, APortThatDoesNotOpenFailsItsOutstationsAndIsTriedAgain) {
  Set_serial_port_map({{4, dir.Path() + "/no_such_port"}});
  Channel_record& ch = Line({0, 0});
  // Status object 3 is bit (3 - 1) = 2 of the first byte, mask 0x04, in the image of station 2.
  // Here a set bit goes with the failure.
  ch.Slot[1].Oleku_TS = 3;
  ch.Slot[1].Ralvo_aadr = 2;
  Object_record& bi = Object(Type_BI, 1, 0);
  // Makes the point look as if it had been read, since no poll can do so while the port is closed.
  bi.Running = 1;
  comm_DNP_acq& t = Started();
  waits.clear();
  t.Pass();
  EXPECT_EQ(t.Open_failed, 1);
  EXPECT_EQ(ch.Slot[1].Contr_state, State_failed);
  EXPECT_EQ(ch.Slot[2].Contr_state, State_failed);
  EXPECT_TRUE(Invalid(bi));
  EXPECT_NE(RLV_status_bytes[2][0] & 0x04, 0) << "the controller's status bit";
  ASSERT_FALSE(waits.empty());
  // Without a long wait a missing port would make the thread try to open it in a tight loop.
  EXPECT_GE(waits.back(), 1000) << "no pass without a wait";
  // The port is there again: the next pass opens it and polls.
  Set_serial_port_map({{4, pty->name}});
  t.Pass();
  EXPECT_TRUE(t.Port_open());
  ASSERT_TRUE(Polled(1, 1));
}

// ------------------------------------------------------------ commands

struct Command_case {
  const char* what;
  uint16_t kind;
  int16_t prot_ver;
  int16_t position;
  int32_t object;
  uint8_t select_status, operate_status;
  bool answer;
  bool other_echo;
  uint16_t result;
  std::vector<std::string> sent;
  // The object that receives the feedback keeps the command's own point, even where the relay
  // operated is the next one.
  int32_t feedback_index;
  // 2 for on and 1 for off once executed, 255 after a refusal or a failure, so an old position
  // does not pass for the present one.
  double feedback;
};

class DNP_command : public DNP_line, public ::testing::WithParamInterface<Command_case> {};

TEST_P(DNP_command, TheResultStaysForItsSourceAndTheFeedbackGoesToThePoint) {
  const Command_case& c = GetParam();
  Channel_record& ch = Line({c.prot_ver});
  // The feedback object has the type of the command itself, so the same point under another type
  // would not be found.
  Object_record& fb = Object(static_cast<uint8_t>(c.kind), 1, c.feedback_index);
  sim->With(1, [&](auto& s) {
    s.select_status = c.select_status;
    s.operate_status = c.operate_status;
    s.echo_other_index = c.other_echo;
  });
  Started();
  // The outstation has to be working first, or the command would be refused without being sent.
  ASSERT_TRUE(Run_until([&] { return ch.Slot[1].Contr_state == State_working; }));
  sim->With(1, [&](auto& s) {
    s.answer_controls = c.answer;
    // Drops the link reset and status of the first turn, so that the log holds only what the
    // command sends, apart from the polls.
    s.log.clear();
  });
  Controller_record& k = ch.Slot[1];
  k.TC_object = c.object;
  k.TC_position = c.position;
  k.TC_operation_type = c.kind;
  ch.TC_request = 1;
  // The same field carries the command in and the result out. TC_in_progress is excluded by
  // itself, so the wait ends only with a final result.
  ASSERT_TRUE(Run_until([&] { return TC_has_result(k.TC_operation_type) && k.TC_operation_type != TC_in_progress; }));
  EXPECT_EQ(k.TC_operation_type, c.result);
  EXPECT_EQ(ch.TC_time_count, 0) << "the next command can be taken";
  std::vector<std::string> sent;
  // Polls may run before or after the command, so the reads are left out of the comparison.
  for (const std::string& s : sim->Log(1))
    if (s.rfind("read", 0) != 0) sent.push_back(s);
  EXPECT_EQ(sent, c.sent);
  EXPECT_EQ(Value(fb), c.feedback);
  // 45 and 46 are the IEC 60870-5 type numbers of the single and the double command.
  EXPECT_EQ(fb.Cur_type_id, c.kind == Type_BO_D_SE || c.kind == Type_BO_D_E ? 46 : 45);
}

// The kinds ending in SE select and then operate, those ending in E operate directly. A refused or
// unanswered select ends the command without an operate. With shifted points a single command for
// point 7 pulses point 8 for on and point 7 for off, both with pulse on, while a double command
// stays on point 7.
const Command_case Command_cases[] = {
    {"select and operate on", Type_BO_S_SE, 0, 1, 3, 0, 0, true, false, TC_executed, {"select 3 1", "operate 3 1"}, 3, 2},
    {"off is a pulse off", Type_BO_D_SE, 0, 0, 3, 0, 0, true, false, TC_executed, {"select 3 2", "operate 3 2"}, 3, 1},
    {"direct operate of BO_S_E", Type_BO_S_E, 0, 1, 4, 0, 0, true, false, TC_executed, {"direct 4 1"}, 4, 2},
    {"direct operate of BO_D_E", Type_BO_D_E, 0, 0, 4, 0, 0, true, false, TC_executed, {"direct 4 2"}, 4, 1},
    {"a select refused", Type_BO_S_SE, 0, 1, 3, 4, 0, true, false, TC_refused, {"select 3 1"}, 3, 255},
    {"an operate refused", Type_BO_S_SE, 0, 1, 3, 0, 1, true, false, TC_refused, {"select 3 1", "operate 3 1"}, 3, 255},
    {"a direct operate refused", Type_BO_S_E, 0, 1, 3, 0, 7, true, false, TC_refused, {"direct 3 1"}, 3, 255},
    {"no answer", Type_BO_S_SE, 0, 1, 3, 0, 0, false, false, TC_failed, {"select 3 1"}, 3, 255},
    {"an echo of another point", Type_BO_S_SE, 0, 1, 3, 0, 0, true, true, TC_failed, {"select 3 1", "operate 3 1"}, 3, 255},
    {"type 31 on Prot_ver 2 operates point 8", Type_BO_S_SE, DNP_shifted_points, 1, 7, 0, 0, true, false, TC_executed,
     {"select 8 1", "operate 8 1"}, 7, 2},
    {"Prot_ver 2 off: the point itself, pulse on", Type_BO_S_SE, DNP_shifted_points, 0, 7, 0, 0, true, false,
     TC_executed, {"select 7 1", "operate 7 1"}, 7, 1},
    {"Prot_ver 2 double commands keep their point", Type_BO_D_SE, DNP_shifted_points, 1, 7, 0, 0, true, false,
     TC_executed, {"select 7 1", "operate 7 1"}, 7, 2},
};
// GoogleTest takes only letters, digits and underscores in these names, and the descriptions have
// blanks, so the row number is used. A row put in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Results, DNP_command, ::testing::ValuesIn(Command_cases),
                         [](const ::testing::TestParamInfo<Command_case>& i) { return "case_" + std::to_string(i.index); });

TEST_F(DNP_line, ACommandForAnOutstationNotWorkingIsRefusedAtOnceAndOthersWait) {
  Channel_record& ch = Line({0, 0});
  Started();
  ASSERT_TRUE(Run_until([&] { return ch.Slot[1].Contr_state == State_working && ch.Slot[2].Contr_state == State_working; }));
  // The state is set by hand after the outstation has answered, so the refusal comes from the
  // state alone and not from a failed exchange.
  ch.Slot[1].Contr_state = State_failed;
  ch.Slot[1].TC_operation_type = Type_BO_S_SE;
  ch.Slot[1].TC_object = 3;
  ch.Slot[2].TC_operation_type = Type_BO_S_E;
  ch.Slot[2].TC_object = 5;
  ch.Slot[2].TC_position = 1;
  // One request for the channel covers both slots. Refusing the first must leave the second in
  // place, to be sent in a later pass.
  ch.TC_request = 1;
  thread->Pass();
  EXPECT_EQ(ch.Slot[1].TC_operation_type, TC_refused);
  EXPECT_EQ(ch.Slot[2].TC_operation_type, Type_BO_S_E) << "not erased";
  ASSERT_TRUE(Run_until([&] { return ch.Slot[2].TC_operation_type == TC_executed; }));
  EXPECT_EQ(Count(2, "direct 5 1"), 1);
  EXPECT_EQ(Count(1, "select 3 1"), 0);
}

TEST_F(DNP_line, ASetPointIsNoRelayCommand) {
  Channel_record& ch = Line({0});
  Started();
  ASSERT_TRUE(Run_until([&] { return ch.Slot[1].Contr_state == State_working; }));
  // A set point is no relay kind, so it gets a refusal within one pass and does not stay pending
  // in the slot.
  ch.Slot[1].TC_operation_type = Type_AO;
  ch.Slot[1].TC_object = 3;
  ch.TC_request = 1;
  thread->Pass();
  EXPECT_EQ(ch.Slot[1].TC_operation_type, TC_refused);
}

TEST_F(DNP_line, AnExecutedCommandTowardRalvoIsAStationEventInTheJournal) {
  // The rings and the journal outlive a test, so they are emptied for the event to be the first in
  // each.
  Reset_station_event_rings();
  Reset_RLV_journal();
  Channel_record& ch = Line({0});
  Object_record& fb = Object(Type_BO_S_E, 1, 3, Mode_DNP_RLV);
  fb.YT_KONTR_1 = 2;
  fb.YT_OBJ = 5;
  // The fields are year, month, day of the week, day, hour and minute: Tuesday 5 March 2024,
  // 10:21. The event holds them as BCD, so year 24 is 0x24 and hour 10 is 0x10.
  Current_time_record.Set(Time_record{2024, 3, 2, 5, 10, 21, 0, 0});
  Started();
  ASSERT_TRUE(Run_until([&] { return ch.Slot[1].Contr_state == State_working; }));
  ch.Slot[1].TC_operation_type = Type_BO_S_E;
  ch.Slot[1].TC_object = 3;
  ch.Slot[1].TC_position = 1;
  ch.TC_request = 1;
  ASSERT_TRUE(Run_until([&] { return ch.Slot[1].TC_operation_type == TC_executed; }));
  ASSERT_EQ(RLV_ring_write_index[2], 1);
  const RLV_event_record r = Read_RLV_event(2, 1);
  EXPECT_EQ(r.Bytes[0], 5 + 65) << "on";
  EXPECT_EQ(r.Bytes[1], 0x24);
  EXPECT_EQ(r.Bytes[2], 0x03);
  EXPECT_EQ(r.Bytes[3], 0x05);
  EXPECT_EQ(r.Bytes[4], 0x10);
  const RLV_journal_entry j = Read_RLV_journal(1);
  EXPECT_EQ(j.Station, 2);
  // The journal entry repeats the ring's first octet, 5 + 65 = 70, under the station number 2.
  EXPECT_EQ(j.Record.Bytes[0], 70);
}

// ------------------------------------------------------------ tariffs

TEST(DNP_tariff, TheTariffOverAWeek) {
  // Tariff 2 begins at 23:00 and tariff 1 at 7:00, so the night period runs over midnight and a
  // plain test of start before end would not do.
  Tariff_time_1 = {23, 0};
  Tariff_time_2 = {7, 0};
  struct Case {
    // Each switching time belongs to the new tariff: 6:59 gives 2 and 7:00 gives 1, 22:59 gives 1
    // and 23:00 gives 2. Days 6 and 0, the weekend, have tariff 2 all day.
    uint16_t day_of_week, hour, minute;
    uint8_t tariff;
  } cases[] = {
      {1, 0, 30, 2}, {1, 6, 59, 2}, {1, 7, 0, 1}, {2, 12, 0, 1}, {3, 22, 59, 1}, {4, 23, 0, 2},
      {5, 23, 30, 2}, {6, 12, 0, 2}, {0, 12, 0, 2}, {0, 23, 59, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.day_of_week) + " " + std::to_string(c.hour) + ":" + std::to_string(c.minute));
    // The day of the month stays 4 for all weekdays, so the result rests on the weekday field as
    // given, not on one worked out from the date.
    EXPECT_EQ(DNP_tariff_at(Time_record{2024, 3, c.day_of_week, 4, c.hour, c.minute, 0, 0}), c.tariff);
  }
}

TEST_F(DNP_line, TheTariffIsWrittenToThePagedDeviceWithAnAoTObject) {
  Tariff_time_1 = {23, 0};
  Tariff_time_2 = {7, 0};
  Channel_record& ch = Line({DNP_paged_device, 0});
  ch.Slot[1].ASDU_aadr_pikkus = 10;
  Object_record& t = Object(Type_AO_T, 1, 5);
  // With 0x102 the tariff is written twice in one request, hence "1 1" and "2 2" after the point
  // in the log.
  t.AT_VALJ_TUUP = 0x102;  // two values
  Object(Type_AO_T, 2, 5);  // not a paged device: never written
  // A Tuesday at noon, which gives tariff 1.
  Current_time_record.Set(Time_record{2024, 3, 2, 5, 12, 0, 0, 0});
  Started();
  ASSERT_TRUE(Run_until([&] { return Count(1, "write 30/4 5 1 1") == 1; }));
  // A Saturday at the same hour, so the change to tariff 2 comes from the weekday alone.
  Current_time_record.Set(Time_record{2024, 3, 6, 9, 12, 0, 0, 0});
  ASSERT_TRUE(Run_until([&] { return Count(1, "write 30/4 5 2 2") == 1; }));
  for (const std::string& s : sim->Log(2)) EXPECT_EQ(s.rfind("write", 0), std::string::npos);
  // The write is now answered with an error bit in the second indication octet. That counts as a
  // failure of the outstation, though an answer did come.
  sim->With(1, [](auto& s) { s.write_iin2 = 0x02; });
  const int before = thread->Consecutive_failures[1];
  ASSERT_TRUE(Run_until([&] { return thread->Consecutive_failures[1] > before; }));
}

}  // namespace
