#include "core/Code_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Name_case {
  std::string name;
  int code;
};

const std::vector<Name_case> all_types = {
    {"AI", 10},       {"AI_D", 11},     {"AI_CLR", 12},   {"II", 60},       {"BI", 20},
    {"BI_F", 21},     {"BI_BIT_S", 22}, {"BI_NGI", 23},   {"BI_RO", 24},    {"BI_RO_NG", 25},
    {"BI_SGL", 26},   {"BI_DBL", 27},   {"BI_SGL_R", 28}, {"BI_DBL_R", 29}, {"B_PS", 70},
    {"BI_ACK", 71},   {"BO_S_SE", 31},  {"BO_S_E", 32},   {"BO_D_SE", 33},  {"BO_D_E", 34},
    {"BO_D103", 35},  {"BO_TIQO", 39},  {"AO", 80},       {"AO_BOS", 81},   {"AO_SE", 82},
    {"AO_T", 86},     {"TIME", 100},
};

TEST(Code_tables, ObjectTypeCodeOfEveryName) {
  for (const auto& c : all_types) EXPECT_EQ(Object_type_code(c.name), c.code) << c.name;
}

TEST(Code_tables, ObjectTypeCodeComparesExactlyAfterEightCharacters) {
  const std::vector<Name_case> cases = {
      {"ai", 0},           {"AI ", 0},         {" AI", 0},       {"", 0},
      {"BI_SGL_RX", 28},   // only the first eight characters count
      {"BI_DBL_R ", 29},   {"AI_CLR_X", 0},    {"Bi", 0},        {"ÄI", 0},
      {"XX", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Object_type_code(c.name), c.code) << "[" << c.name << "]";
}

TEST(Code_tables, ObjectTypeNameGivesTheNameBack) {
  for (const auto& c : all_types) {
    if (c.code == 12) continue;
    EXPECT_EQ(Object_type_name(static_cast<uint8_t>(c.code), 0), c.name);
  }
  EXPECT_EQ(Object_type_name(10, 0), "AI");
  EXPECT_EQ(Object_type_name(10, 1), "AI_CLR");
  EXPECT_EQ(Object_type_name(12, 0), "--");
  EXPECT_EQ(Object_type_name(12, 1), "--");
  EXPECT_EQ(Object_type_name(55, 0), "--");
  EXPECT_EQ(Object_type_name(0, 0), "--");
  EXPECT_EQ(Object_type_name(20, 1), "BI");  // the flag is for AI alone
}

TEST(Code_tables, OutputTypeCode) {
  const std::vector<Name_case> cases = {
      {"N_I", 0},   {"S_P", 1},    {"L_P", 2},   {"PRS", 3},     {"12", 12},
      {"12C", 140}, {"5T", 69},    {"1C2", 12},  {"0C", 0},      {"0T", 0},
      {"ABC", 0},   {"", 0},       {"C", 0},     {"R2-15", 215}, {"s_p", 0},
      {"7", 7},     {"7c", 7},     // only the capital letters mark
      {"123456789C", 12345678},    // cut to eight characters: the C is gone
      {"1234567C", 1234567 | 0x80},
  };
  for (const auto& c : cases) EXPECT_EQ(Output_type_code(c.name), c.code) << "[" << c.name << "]";
}

TEST(Code_tables, ConversionModeCode) {
  const std::vector<Name_case> cases = {
      {"INTERNAL", 0},   {"RLV->IEC", 1}, {"IEC->RLV", 2},  {"IEC->IEC", 3},  {"COR->RLV", 4},
      {"COR->IEC", 5},   {"DNP->RLV", 6}, {"DNP->IEC", 7},  {"MOD->RLV", 8},  {"MOD->IEC", 9},
      {"RST_BI_F", 240}, {"mod->iec", 9}, {"Internal", 0},  {" MOD->IEC", 255},
      {"MOD->IE", 255},  {"", 255},       {"XYZ", 255},
      {"INTERNALX", 0},  // only the first eight characters count
      {"IEC-IEC", 255},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Conversion_mode_code(c.name), c.code) << "[" << c.name << "]";
}

TEST(Code_tables, ModeAndTypeClasses) {
  for (int m = 0; m <= 255; ++m) {
    const auto b = static_cast<uint8_t>(m);
    EXPECT_EQ(Mode_toward_IEC(b), m == 1 || m == 3 || m == 5 || m == 7 || m == 9) << m;
    EXPECT_EQ(Mode_toward_Ralvo(b), m == 2 || m == 4 || m == 6 || m == 8) << m;
  }
  EXPECT_TRUE(Is_analog_input_code(Object_type_code("AI_D")));
  EXPECT_TRUE(Is_digital_input_code(Object_type_code("BI_DBL_R")));
  EXPECT_TRUE(Is_digital_output_code(Object_type_code("BO_TIQO")));
  EXPECT_TRUE(Is_analog_output_code(Object_type_code("AO_T")));
  EXPECT_FALSE(Is_digital_input_code(Object_type_code("B_PS")));
}

}  // namespace
