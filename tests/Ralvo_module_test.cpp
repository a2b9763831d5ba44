// The Ralvo RTU module's tables and their parameter words: the kinds'
// geometry and addresses, the texts words read back as, and packing and
// unpacking against a module database in memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_tools/Ralvo_module.h"
#include "core/Tool_hand_over.h"
#include "platform/Files.h"
#include "tests/Test_folder.h"

namespace {

// Fixture giving each test its own module database in memory. The word tables the tests write and
// read (Module_common_words, Module_analog_table and the others) are globals outside it, so the
// hand-over is reset before and after each test: a value or Confirmed flag left by one would
// change what the next packs or unpacks.
class Ralvo_module : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_tool_hand_over();
    db = Config_database::Open_memory(false);
    Complete_module_tables(*db);
  }
  void TearDown() override { Reset_tool_hand_over(); }
  std::unique_ptr<Config_database> db;
};

TEST_F(Ralvo_module, TheKindsSetAllElevenGeometryValuesAndTheirAddresses) {
  const Block_geometry c = Kind_geometry(Module_kind::Combined);
  // Rows are 16 words apart and rows and fields count from 1, so row 2, field 3 lies at base + (2
  // - 1) * 16 + (3 - 1).
  EXPECT_EQ(Block_address(c.analog_base, 2, 3), 0xFC40 + 16 + 2);
  // The formula block has no base of its own to compare: it follows the 12 digital rows, at
  // 0xFD60. Twelve formula rows further is 0xFE20, the control base below.
  EXPECT_EQ(c.Formula_base(), 0xFCA0 + 12 * 16);
  EXPECT_EQ(c.control_base, 0xFE20);
  EXPECT_EQ(Common_address(14), 0xFC0D);
  const Block_geometry a = Kind_geometry(Module_kind::Analog);
  EXPECT_EQ(a.digital_rows + a.formula_rows + a.control_rows, 0) << "a kind's missing blocks hold no address";
  EXPECT_EQ(Kind_geometry(Module_kind::Digital).Formula_base(), 0xFC40 + 24 * 16);
  // A combined module numbers its rows through all blocks: controls 1 to 4, analog from 5,
  // formulas from 11, so formula 12 is 22. A digital module has nothing in front and keeps the row
  // number.
  EXPECT_EQ(Row_seq_no(Module_kind::Combined, 'S', 4), 4);
  EXPECT_EQ(Row_seq_no(Module_kind::Combined, 'A', 1), 5);
  EXPECT_EQ(Row_seq_no(Module_kind::Combined, 'F', 12), 22);
  EXPECT_EQ(Row_seq_no(Module_kind::Digital, 'D', 7), 7);
  EXPECT_EQ(Kind_read_object_count(Module_kind::Combined), 416);
}

// The word's top hex digit is the type, the next the version, the last two the part after the
// point: 0x5402 is type 5, version 4, "02". Type 4 has no name here, so it reads as " ? " with
// type code 0.
TEST_F(Ralvo_module, TheVersionWordTellsTypeAndVersion) {
  struct Case {
    uint16_t word;
    const char* text;
    int32_t type, version;
  } cases[] = {{0x2510, "AI 5.10", 2, 5}, {0x4123, " ? 1.23", 0, 1}, {0x5402, "CMB 4.02", 5, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Besides returning the text, reading common field 14 sets the globals Module_type_code and
    // Module_version, so the two checks below depend on this call.
    EXPECT_EQ(Value_to_text('C', 14, c.word), c.text);
    EXPECT_EQ(Module_type_code, c.type);
    EXPECT_EQ(Module_version, c.version);
    // Starting from -1 shows that the 0 of an unknown type is written by the call and not left
    // over.
    int32_t type = -1, version = -1;
    Type_from_version_text(c.text, type, version);
    EXPECT_EQ(type, c.type);
  }
  int32_t type = 0, version = 0;
  Type_from_version_text("DI x", type, version);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(version, 0) << "not a digit";
}

// Covers the fallbacks as well as list entries: parity 5 has no entry and reads as the bare
// number, voltage correction 3 reads as "?", operator 0 as empty text, and a block letter that
// does not exist as "-".
TEST_F(Ralvo_module, WordsReadBackAsTheTextsOfTheirLists) {
  struct Case {
    char block;
    int32_t field;
    uint16_t word;
    const char* text;
  } cases[] = {{'C', 1, 8, "8 - 19200"},      {'C', 8, 1, "1 - Spont.per"},  {'C', 11, 16, "16 - No; 2 SB"},
               {'C', 11, 5, "5"},             {'C', 10, 3, "?"},             {'A', 2, 6, "6 - 4...20 mA"},
               {'D', 2, 3, "3 - Counter(double)"}, {'S', 1, 0, "0 - Removed"}, {'F', 3, 2, "AND"},
               {'F', 3, 0, ""},               {'Q', 1, 0, "-"}};
  for (const Case& c : cases) EXPECT_EQ(Value_to_text(c.block, c.field, c.word), c.text) << c.block << c.field;
  // Case does not matter, and a text that is no known operator gives 0, the same code as an empty
  // one.
  EXPECT_EQ(Operator_code("and"), 2);
  EXPECT_EQ(Operator_code("v"), 1);
  EXPECT_EQ(Operator_code("Xor"), 3);
  EXPECT_EQ(Operator_code("NOT"), 0);
  EXPECT_EQ(Operator_code(""), 0);
}

TEST_F(Ralvo_module, TheCommonWordsPackWithTheirEncodings) {
  db->Delete_all("Com_conf");
  db->Insert("Com_conf",
             {"COMM_SPEED", "CONTR_ADDR", "ASDU_ADDR", "OBJ_BASE_ADDR", "ASDU_LEN", "OBJ_LEN", "RTS_DCD",
              "PER_REQ_MODE", "GPS_ENABLED", "REF_VOLT_CORR", "PARITY_STOPB", "GPS_SHORT_TIME", "GPS_DISAB_PROT_SYNC"},
             {std::string("8 (19200)"), int64_t{5}, int64_t{7}, int64_t{40000}, int64_t{2}, int64_t{3},
              std::string("1 - Online RTS/CTS"), std::string("1 - Spont. per."), std::string("2 - Hopf 6870"),
              int64_t{-4}, std::string("16 - No; 2 SB"), int64_t{1}, int64_t{1}});
  ASSERT_FALSE(Pack_common(*db).Any());
  // Index 0 is unused. Addresses and lengths go one lower (5 as 4, 3 as 2), list texts go as their
  // leading number, and -4 goes as 0xFFFC. Word 9 joins three columns: GPS type 2, short time 8
  // and disabled protocol sync 16 make 26.
  const uint16_t want[12] = {0, 8, 4, 6, 40000, 1, 2, 1, 1, 26, 0xFFFC, 16};
  for (int w = 1; w <= 11; ++w) EXPECT_EQ(Module_common_words[w].Value, want[w]) << "word " << w;
  // Read back, every word arrived: the same row.
  for (int w = 1; w <= 15; ++w) Module_common_words[w].Confirmed = 1;
  // The version is not among the eleven words checked above, so it is put in by hand as if the
  // module had sent it.
  Module_common_words[14].Value = 0x2510;
  EXPECT_TRUE(Unpack_common(*db));
  auto r = db->Read("Com_conf", "COMM_SPEED");
  ASSERT_TRUE(r->Next());
  // The row was inserted as "8 (19200)"; only the number travels, and the list's own wording comes
  // back.
  EXPECT_EQ(r->Text("COMM_SPEED"), "8 - 19200");
  EXPECT_EQ(r->Int("CONTR_ADDR"), 5);
  EXPECT_EQ(r->Int("OBJ_BASE_ADDR"), 40000);
  EXPECT_EQ(r->Text("GPS_ENABLED"), "2 - Hopf 6870");
  EXPECT_EQ(r->Int("GPS_SHORT_TIME"), 1);
  EXPECT_EQ(r->Int("REF_VOLT_CORR"), -4);
  EXPECT_EQ(r->Text("VER_NO"), "AI 5.10");
  EXPECT_FALSE(r->Next()) << "one row";
}

TEST_F(Ralvo_module, AValuePastAWordStopsThePackingNamingFieldAndRow) {
  db->Insert("Ana_conf", {"SEQ_NO", "DEADBAND_1"}, {int64_t{1}, 1.5});
  db->Insert("Ana_conf", {"SEQ_NO", "DEADBAND_1"}, {int64_t{2}, 700.0});  // 70000 after x 100
  // Row 1 packs to 150 and passes although its other columns are empty; row 2 stops the packing.
  // The error text carries the scaled 70000, not the 700 that was entered.
  const Pack_error e = Pack_analog(*db, Kind_geometry(Module_kind::Analog));
  ASSERT_TRUE(e.Any());
  EXPECT_EQ(e.row, 2);
  EXPECT_EQ(e.field, "DEADBAND_1");
  EXPECT_NE(e.Text().find("70000"), std::string::npos) << e.Text();
  db->Delete_all("Ctr_conf");
  db->Insert("Ctr_conf", {"SEQ_NO", "SHORT_P_TIME"}, {int64_t{1}, int64_t{65536}});
  EXPECT_TRUE(Pack_control(*db, Kind_geometry(Module_kind::Control)).Any());
  // 65535 is the largest value that fits this unsigned word; 65536 just above is refused.
  db->Exec("UPDATE Ctr_conf SET SHORT_P_TIME = 65535");
  EXPECT_FALSE(Pack_control(*db, Kind_geometry(Module_kind::Control)).Any());
  EXPECT_EQ(Module_control_table[2].Value, 65535);
}

TEST_F(Ralvo_module, ATableShorterThanTheBlockLeavesTheRestOfTheImage) {
  // Index is (row - 1) * 16 + field - 1. The database gets only row 1, so packing must not touch
  // this word.
  Module_analog_table[16].Value = 0x1234;  // row 2 field 1
  db->Insert("Ana_conf", {"SEQ_NO", "IN_USE", "RANGE", "ZERO_DEAD_ZN", "MAX_ALM"},
             {int64_t{1}, std::string("1 - Removed"), std::string("no number"), 0.505, -100.0});
  ASSERT_FALSE(Pack_analog(*db, Kind_geometry(Module_kind::Combined)).Any());
  EXPECT_EQ(Module_analog_table[0].Value, 1);
  EXPECT_EQ(Module_analog_table[1].Value, 0) << "a text without a number packs to 0";
  // 0.505 in hundredths is 50.5, which rounds up to 51.
  EXPECT_EQ(Module_analog_table[3].Value, 51);
  EXPECT_EQ(static_cast<int16_t>(Module_analog_table[10].Value), -10000) << "combined: field 11";
  EXPECT_EQ(Module_analog_table[16].Value, 0x1234);
}

// Word 1 is the length; each operand word holds the input number less one in the low byte, the
// operator code in the high byte and inversion in bit 15. Input 12 with "xor" is 0x0B and 3, so
// 0x030B.
TEST_F(Ralvo_module, FormulaOperandsCarryInversionAndOperator) {
  db->Insert("DForm_conf", {"SEQ_NO", "LENGTH", "INP_1", "OP_2", "INP_2", "OP_3", "INP_3"},
             {int64_t{1}, int64_t{3}, int64_t{-3}, std::string("AND"), int64_t{0}, std::string("xor"), int64_t{12}});
  const Block_geometry g = Kind_geometry(Module_kind::Digital);
  ASSERT_FALSE(Pack_digital(*db, g).Any());
  EXPECT_EQ(Module_formula_table[0].Value, 3);
  EXPECT_EQ(Module_formula_table[1].Value, 0x8002) << "-3: low byte 2, bit 15";
  EXPECT_EQ(Module_formula_table[2].Value, 0x02FF) << "AND, 0: low byte 0xFF";
  EXPECT_EQ(Module_formula_table[3].Value, 0x030B);
  for (int f = 1; f <= 16; ++f) Module_block_word(Module_formula_table, 1, f)->Confirmed = 1;
  Unpack_digital(*db, Module_kind::Digital, g, 5);
  auto r = db->Read("DForm_conf", "SEQ_NO");
  ASSERT_TRUE(r->Next());
  EXPECT_EQ(r->Int("INP_1"), -3);
  // Low byte 0xFF stands for no input and must come back as 0, not as 256.
  EXPECT_EQ(r->Int("INP_2"), 0);
  EXPECT_EQ(r->Text("OP_2"), "AND");
  EXPECT_EQ(r->Text("OP_3"), "XOR");
  EXPECT_EQ(r->Int("INP_3"), 12);
  // All 24 rows are made, though only the first had words arrive.
  EXPECT_EQ(db->Row_count("DForm_conf"), 24);
}

TEST_F(Ralvo_module, UnpackingKeepsWhatArrivedAndNumbersTheCombinedRows) {
  const Block_geometry g = Kind_geometry(Module_kind::Combined);
  Module_block_word(Module_control_table, 1, 1)->Value = 2;
  Module_block_word(Module_control_table, 1, 1)->Confirmed = 1;
  Module_block_word(Module_control_table, 1, 4)->Value = 0;  // pulses: word + 1
  Module_block_word(Module_control_table, 1, 4)->Confirmed = 1;
  // False reports that words are missing, yet the rows are still written with what did arrive.
  EXPECT_FALSE(Unpack_control(*db, Module_kind::Combined, g)) << "words missing";
  auto r = db->Read("Ctr_conf", "SEQ_NO");
  ASSERT_TRUE(r->Next());
  EXPECT_EQ(r->Int("SEQ_NO"), 1);
  EXPECT_EQ(r->Text("IN_USE"), "2 - In use");
  EXPECT_EQ(r->Int("SHORT_PULSES"), 1);
  EXPECT_FALSE(r->Int("LONG_P_TIME")) << "not arrived: left empty";
  EXPECT_EQ(db->Row_count("Ctr_conf"), 4);
  for (int f = 1; f <= 11; ++f) Module_block_word(Module_analog_table, 1, f)->Confirmed = 1;
  // Stored as 0xFF06; unpacking has to take it as signed before dividing by 100, or it would read
  // 652.86.
  Module_block_word(Module_analog_table, 1, 5)->Value = static_cast<uint16_t>(-250);
  Unpack_analog(*db, Module_kind::Combined, g);
  r = db->Read("Ana_conf", "SEQ_NO");
  ASSERT_TRUE(r->Next());
  // The first analog row follows the four control rows, in line with Row_seq_no.
  EXPECT_EQ(r->Int("SEQ_NO"), 5);
  EXPECT_DOUBLE_EQ(*r->Float("DEADBAND_1"), -2.5);
}

TEST_F(Ralvo_module, AVersionFourDigitalModuleUnpacksTwentyRows) {
  const Block_geometry g = Kind_geometry(Module_kind::Digital);
  // The geometry still has 24 rows; the version argument 4 is what cuts both tables to 20.
  Unpack_digital(*db, Module_kind::Digital, g, 4);
  EXPECT_EQ(db->Row_count("Digi_conf"), 20);
  EXPECT_EQ(db->Row_count("DForm_conf"), 20);
  // Unpacking replaces the earlier rows: 24 remain, not 20 + 24.
  Unpack_digital(*db, Module_kind::Digital, g, 5);
  EXPECT_EQ(db->Row_count("Digi_conf"), 24);
}

TEST_F(Ralvo_module, TheDatabaseIsMadeInItsFolderWithEveryTable) {
  Test_folder dir;
  std::string error;
  const std::string folder = dir / "rlv_contr_config/";
  auto made = Open_module_database(folder, error);
  ASSERT_TRUE(made) << error;
  EXPECT_TRUE(File_exists(folder + "Rlv_c_cfg.sqlite"));
  for (const char* t : {"Com_conf", "Ana_conf", "Digi_conf", "DForm_conf", "Ctr_conf"}) EXPECT_TRUE(made->Has_table(t));
  // The common table starts with one row, so code that inserts its own must delete that one first.
  EXPECT_EQ(made->Row_count("Com_conf"), 1);
  EXPECT_EQ(Module_pick_list("Com_conf", "PARITY_STOPB").size(), 6u);
  EXPECT_EQ(Module_pick_list("DForm_conf", "OP_9").size(), 4u);
}

// The time depends on both arguments: 12 gives 60 s with 1 but 300 s with 14, while 0 and 13 both
// give the full hour.
TEST(Conf_timeout, TheWindowsCountDownTheMastersTime) {
  EXPECT_EQ(Conf_transfer_seconds(121, 8), 1500);
  EXPECT_EQ(Conf_transfer_seconds(1, 12), 60);
  EXPECT_EQ(Conf_transfer_seconds(14, 12), 300) << "GPRS with IEC 104 frames is a network line";
  EXPECT_EQ(Conf_transfer_seconds(1, 0), 3600);
  EXPECT_EQ(Conf_transfer_seconds(1, 13), 3600);
}

}  // namespace
