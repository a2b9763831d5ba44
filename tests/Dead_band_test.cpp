// A table's dead band as the engineer writes it: LOKS in percent of the
// range, loaded from the table row. A change of exactly that band passes on
// every kind of source that wants a change of at least the band, and is held
// back on those that want one beyond it, whatever the percent's float
// happens to round to.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/Code_tables.h"
#include "core/Common.h"
#include "core/Object_table.h"
#include "field/COUR_acq.h"
#include "field/DNP_acq.h"
#include "field/Meter_acq.h"
#include "field/Modbus_acq.h"
#include "program/Shared_state.h"
#include "tests/Change_sink.h"
#include "tests/IEC_master_fixture.h"
#include "tests/Loaded_objects.h"
#include "tests/Meter_sim.h"
#include "upper/Server_link.h"

namespace {

constexpr double Range = 1000;  // MIN_MAST_V 0, MAX_MAST_V 1000
constexpr double Start = 100;

class Dead_band : public IEC_master_line {
 protected:
  void SetUp() override {
    Reset_shared_state();
    IEC_master_line::SetUp();
    Set_change_record_sink(&sink);
    Line(Protocol_iec, 1);
    Started();
  }
  void TearDown() override {
    Set_change_record_sink(nullptr);
    Allocate_object_table(1);
    Object_count = 0;
    IEC_master_line::TearDown();
    Reset_shared_state();
  }
  // One AI object from a table row with the LOKS percent.
  void Load(double loks, const char* mode, int16_t kontr, int32_t address) {
    Load_objects_from_rows({{{"MOOTMISE_ID", int64_t{1001}},
                             {"TUUP", std::string("AI")},
                             {"KONV_TUUP", std::string(mode)},
                             {"AT_KONTR", int64_t{kontr}},
                             {"AT_OBJ", int64_t{address}},
                             {"MIN_MAST_V", 0.0},
                             {"MAX_MAST_V", Range},
                             {"LOKS", loks}}});
    sent.clear();
    cour_reported.clear();
  }

  // The values the servers were sent for the object, in order.
  std::vector<float> sent;
  // What a Courier-type line last reported of each object, as its thread
  // keeps it from one reply to the next.
  std::vector<double> cour_reported;
  Function_change_sink sink{[this](char kind, int16_t, const Object_record& o, float value, uint8_t) {
    if (kind == 'A' && o.MOOTMISE_ID == 1001) sent.push_back(value);
  }};
};

struct Source {
  const char* what;
  std::function<void(double loks)> load;
  std::function<void(double value)> deliver;
  bool strict;    // only a change beyond the band passes
  double step;    // the smallest change the source can carry (0: any)
};

Bytes Asdu_element(uint8_t type, const Bytes& value) {
  // Periodic cause: a measured value that is compared with its band.
  Bytes a = {type, 1, 1, 1, 10, 0};
  a.insert(a.end(), value.begin(), value.end());
  a.push_back(0x00);
  return a;
}

TEST_F(Dead_band, AChangeOfExactlyTheBandAsWrittenPassesUnlessTheSourceWantsOneBeyondIt) {
  const std::vector<Source> sources = {
      {"Modbus unscaled register", [this](double loks) { Load(loks, "MOD->IEC", 11, 0); },
       [](double v) {
         const auto r = static_cast<uint16_t>(std::lround(v));
         const uint8_t a[] = {1, 0x03, 2, static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r & 0xFF)};
         Modbus_decode d;
         d.variant = 12;
         d.key = 11;
         Decode_block_answer(d, a, sizeof a);
       },
       false, 1},
      {"IEC master short float", [this](double loks) { Load(loks, "IEC->IEC", 101, 10); },
       [this](double v) {
         const float f = static_cast<float>(v);
         Bytes b(4);
         std::memcpy(b.data(), &f, 4);
         Receive_asdu(Asdu_element(13, b));
       },
       false, 0},
      {"IEC master scaled value", [this](double loks) { Load(loks, "IEC->IEC", 101, 10); },
       [this](double v) {
         const auto r = static_cast<uint16_t>(std::lround(v));
         Receive_asdu(Asdu_element(11, {static_cast<uint8_t>(r & 0xFF), static_cast<uint8_t>(r >> 8)}));
       },
       false, 1},
      {"meter readout", [this](double loks) { Load(loks, "IEC->IEC", 41, 180); },
       [](double v) {
         const Bytes b = Meter_sim::Data_message({"1.8.0(" + std::to_string(v) + "*kWh)"});
         Meter_parse_readout(b.data(), static_cast<int>(b.size()), 41);
       },
       false, 0},
      {"Courier-type analog cell", [this](double loks) { Load(loks, "COR->IEC", 71, 5); },
       [this](double v) {
         Cour_reply_context cx;
         cx.reported = &cour_reported;
         COUR_store_analog(Object_table[1], 1, v, cx);
       },
       false, 0},
      {"DNP3 analog input", [this](double loks) { Load(loks, "DNP->IEC", 31, 4); },
       [](double v) { DNP_store_analog(Type_AI, std::llround(v), 4, 31); }, true, 1},
  };
  // Percents whose band as the float share gives it lands just above the
  // band as written (5, 7, 10, 15, 0.1, 0.3) and just below it (1, 2, 3).
  const double percents[] = {1, 2, 3, 5, 7, 10, 15, 0.1, 0.3};
  for (const Source& s : sources) {
    for (double loks : percents) {
      SCOPED_TRACE(std::string(s.what) + ", LOKS " + std::to_string(loks));
      const double band = loks * (Range / 100);
      const double nudge = s.step != 0 ? s.step : 1e-3 * band;
      s.load(loks);
      s.deliver(Start);
      ASSERT_EQ(Object_table[1].Running, 1);
      ASSERT_EQ(sent, std::vector<float>{static_cast<float>(Start)});
      s.deliver(Start + band - nudge);
      EXPECT_EQ(sent.size(), 1u) << "inside the band";
      s.deliver(Start + band);
      if (s.strict) {
        EXPECT_EQ(sent.size(), 1u) << "exactly the band, where it must be exceeded";
        s.deliver(Start + band + nudge);
      }
      ASSERT_EQ(sent.size(), 2u) << (s.strict ? "beyond the band" : "exactly the band");
      EXPECT_NEAR(sent.back(), Start + band + (s.strict ? nudge : 0), 1e-4);
    }
  }
}

// The rule itself, for what no source above can carry exactly.
TEST(Dead_band_rule, TheBandAsWrittenIsReachedAndStrictlyExceededOnlyBeyondIt) {
  struct Case {
    double change, band;
    bool strict, passes;
  };
  const Case cases[] = {
      {50, 1000 * static_cast<double>(0.05f), false, true},  // the float share above 5 %
      {30, 1000 * static_cast<double>(0.03f), false, true},  // and below 3 %
      {30, 1000 * static_cast<double>(0.03f), true, false},  // not beyond it
      {49.99, 1000 * static_cast<double>(0.05f), false, false},
      {50.01, 1000 * static_cast<double>(0.05f), true, true},
      {0, 0, false, true},  // no band: every change
      {0, 0, true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Dead_band_passed(c.change, c.band, c.strict), c.passes) << c.change << " " << c.band << " " << c.strict;
}

}  // namespace
