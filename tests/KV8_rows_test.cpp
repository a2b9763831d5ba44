// The texts of one KV8 object record as the Objects grid and the
// spreadsheet show them: a table of records on devices of every kind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_tools/KV8_class.h"
#include "config_tools/KV8_rows.h"

namespace {

// Builds a small configuration image, writes raw words into one object record and compares the
// texts Object_row_texts makes of them with the expected cells. A fresh Row_image per case or test
// keeps the words of one from reaching another. Record turns a device and an object of it into a
// word address, Words fills the record there, and the object's name is kept apart under its index
// over all devices. The last tests cover a record outside the image and the type list, where a
// position and a stored code are different numbers.
uint8_t a = 0, b = 0;

// Devices 0..4 on a Modbus port, a 103 port, a 101 port, the DO/DI pseudo
// port and an uplink port; each with a status object and one object.
struct Row_image {
  TKV8_class image{10};
  Row_image() {
    const int kinds[4] = {5, 3, 1, 0};  // ports 1..4
    // Port p has its kind in the low bits of word 16 * p + 8, so port 1 is set at word 24.
    for (int p = 1; p <= 4; ++p)
      image.Set_conf_word(16 * p + 8, static_cast<uint16_t>(0x4200 | kinds[p - 1]), a, b, 0xFFFF);
    // Counted from 0, unlike p above: device 2 holds 2, which is port 3, of kind 1.
    const uint16_t ports[5] = {0, 1, 2, KV8_port_DO_DI, 3};
    for (int d = 0; d < 5; ++d) image.Set_conf_word(85 + 8 * d, ports[d], a, b, 0xFFFF);
    // Has to follow the port words, since the tables are built from them.
    image.Load_tables_from_words();
    for (int d = 0; d < 5; ++d) image.Resize_device_objects(d, 2, -1);
    image.Set_status_objects();
  }
  // Objects of all devices lie in one run, 8 words each. With two per device, Record(1, 1) is
  // Object_area() + 8 * (2 + 1), 24 words into the area.
  int32_t Record(int32_t d, int32_t j) { return image.Object_area() + 8 * (image.Objects_before(d) + j); }
  void Words(int32_t d, int32_t j, std::vector<uint16_t> w) {
    for (size_t k = 0; k < w.size(); ++k)
      image.Set_conf_word(Record(d, j) + static_cast<int32_t>(k), w[k], a, b, 0xFFFF);
  }
};

struct Row_case {
  const char* what;
  int32_t d;
  // The low byte of +1 is the type code and bits 11 down to 8 switch ports 1 to 4 off: 0x0A09 is
  // code 9 with ports 1 and 3 off. The maximum is at +6, before the minimum at +7.
  std::vector<uint16_t> words;  // +0..+7
  // type, down, fn, info, index, deadband, min, max, p1, p2, p3, p4, up
  std::vector<std::string> texts;
};

TEST(KV8_rows, EachDeviceKindShowsItsOwnAddressCells) {
  // The up address is +2 with the low byte of +3 above it: 0x12 and 0x1234 give 1184308. The high
  // byte of +3 depends on the device: a mark on Modbus, the index on 103, the top of the down
  // address on 101, where 0x01 and 0x0002 give 65538. The deadband is signed hundredths, so 34463
  // reads as -31073 and shows -310.73.
  const Row_case cases[] = {
      {"Modbus: word +4 alone; mark 1 on DO is DO_INVERT", 0, {0, 0x0003, 0x1234, 0x0112, 40001, 150, 100, 0xFFF6},
       {"DO_INVERT", "40001", "", "", "", "1.50", "-10", "100", "Y", "Y", "Y", "Y", "1184308"}},
      {"Modbus AI16 without mark", 0, {0, 0x0001, 7, 0x0000, 3, 5, 0x8000, 0x7FFF},
       {"AI16", "3", "", "", "", "0.05", "32767", "-32768", "Y", "Y", "Y", "Y", "7"}},
      {"103: function type, information number, index", 1, {0, 0x0006, 20, 0x0501, 0x10A0, 0, 0, 0},
       {"DI_DOUBLE", "", "160", "16", "5", "0.00", "0", "0", "Y", "Y", "Y", "Y", "65556"}},
      {"101: 24-bit down address; mark 1 is only the high byte", 2, {0, 0x0003, 1, 0x0100, 0x0002, 0, 0, 0},
       {"DO", "65538", "", "", "", "0.00", "0", "0", "Y", "Y", "Y", "Y", "1"}},
      {"DO/DI pseudo port: ports 1 and 3 off", 3, {0, 0x0A09, 9, 0xFF00, 0xFFFF, 0xFFFF, 0, 0},
       {"DI_SINGLE", "16777215", "", "", "", "-0.01", "0", "0", "N", "Y", "N", "Y", "9"}},
      {"all four ports off, bits 12..15 ignored", 4, {0, 0xFF04, 0, 0, 0, 99999 % 65536, 0, 0},
       {"CNT", "0", "", "", "", "-310.73", "0", "0", "N", "N", "N", "N", "0"}},
      {"code 8 lies past the list: DI", 2, {0, 0x0008, 0, 0, 0, 0, 0, 0},
       {"DI", "0", "", "", "", "0.00", "0", "0", "Y", "Y", "Y", "Y", "0"}},
      {"code 5 shows at its own position", 2, {0, 0x0005, 0, 0, 0, 0, 0, 0},
       {"DI_DOUBLE", "0", "", "", "", "0.00", "0", "0", "Y", "Y", "Y", "Y", "0"}},
      {"code 2", 4, {0, 0x0002, 0, 0, 0, 0, 0, 0},
       {"AI32FLOAT", "0", "", "", "", "0.00", "0", "0", "Y", "Y", "Y", "Y", "0"}},
  };
  // Must keep the order of Row_case::texts, because the two are paired by position.
  const int slots[] = {Row_type, Row_down_address, Row_fn_code, Row_info_nr, Row_index, Row_deadband, Row_min,
                       Row_max,  Row_port_1,       Row_port_2,  Row_port_3,  Row_port_4, Row_up_address};
  for (const Row_case& c : cases) {
    SCOPED_TRACE(c.what);
    Row_image r;
    r.Words(c.d, 1, c.words);
    const int32_t g = r.image.Objects_before(c.d) + 1;
    r.image.Set_obj_name(g, std::string("name ") + c.what, a, b);
    // The row number 6 and the device count from 0 and are shown one higher.
    const KV8_row_texts t = Object_row_texts(r.image, r.Record(c.d, 1), 6, 1, c.d, g);
    for (size_t k = 0; k < c.texts.size(); ++k)
      EXPECT_EQ(t[static_cast<size_t>(slots[k])], c.texts[k]) << "slot " << slots[k];
    EXPECT_EQ(t[Row_number], "7");
    EXPECT_EQ(t[Row_number_again], "7");
    EXPECT_EQ(t[Row_device], std::to_string(c.d + 1));
    EXPECT_EQ(t[Row_name], std::string("name ") + c.what);
  }
}

TEST(KV8_rows, AStatusObjectShowsStatusDiWithEmptyAddressCellsOnEveryKind) {
  Row_image r;
  for (int32_t d = 0; d < 5; ++d) {
    SCOPED_TRACE(d);
    // Only +2 is written, so the 300 expected below also needs the low byte of +3 to be 0.
    r.image.Set_conf_word(r.Record(d, 0) + 2, 300, a, b, 0xFFFF);
    const KV8_row_texts t = Object_row_texts(r.image, r.Record(d, 0), 0, 0, d, r.image.Objects_before(d));
    EXPECT_EQ(t[Row_type], "STATUS DI");
    for (int s : {Row_down_address, Row_fn_code, Row_info_nr, Row_index}) EXPECT_EQ(t[static_cast<size_t>(s)], "") << s;
    EXPECT_EQ(t[Row_up_address], "300");
    EXPECT_EQ(t[Row_number], "1");
  }
}

TEST(KV8_rows, ReadingARecordPastTheEndNeitherGrowsTheImageNorItsNames) {
  Row_image r;
  // Taken before the call, as a lookup that created missing cells or names would show only in
  // these counts.
  const size_t cells = r.image.Word_cell_count(), names = r.image.Name_count();
  const KV8_row_texts t = Object_row_texts(r.image, KV8_image_words + 100, 0, 3, 2, 900);
  EXPECT_EQ(t[Row_type], "DI");
  EXPECT_EQ(t[Row_name], "");
  EXPECT_EQ(r.image.Word_cell_count(), cells);
  EXPECT_EQ(r.image.Name_count(), names);
}

TEST(KV8_rows, TheTypeListIsFoundIgnoringCaseAndMapsPositionsToCodes) {
  // The result is a list position, not a code: DI_DOUBLE is at 5 but is stored as 6.
  EXPECT_EQ(KV8_type_list_find("di_double"), 5);
  EXPECT_EQ(KV8_type_list_find("DI_SINGLE"), 7);
  EXPECT_EQ(KV8_type_list_find("Do_Invert"), 6);
  EXPECT_EQ(KV8_type_list_find("STATUS DI"), -1);
  EXPECT_EQ(KV8_type_list_find("DI "), -1);
  EXPECT_EQ(KV8_type_list_find(""), -1);
  // Positions 3 and 6, DO and DO_INVERT, share code 3, so the code alone can't tell them apart;
  // the mark does.
  const int32_t codes[] = {0, 1, 2, 3, 4, 6, 3, 9};
  for (int32_t k = 0; k < 8; ++k) EXPECT_EQ(KV8_type_code(k), codes[k]) << k;
  EXPECT_EQ(KV8_type_code(8), -1);
  EXPECT_EQ(KV8_type_code(-1), -1);
  EXPECT_EQ(KV8_type_text(3, false, 1), "DO") << "the mark counts on a Modbus device only";
  EXPECT_EQ(KV8_type_text(3, true, 2), "DO") << "mark 1 only";
  EXPECT_EQ(KV8_type_text(255, false, 0), "DI");
}

}  // namespace
