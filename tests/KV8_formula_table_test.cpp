// The KV8 formula table on its window model and a test image: grid edits,
// validation, the formula area written into the image and read back.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config_tools/KV8_class.h"
#include "config_tools/KV8_formulas.h"
#include "core/Form_model.h"
#include "tests/Recording_dialogs.h"

namespace {

using namespace kv8_formulas;

// Set_conf_word takes these two as its third and fourth arguments; the tests pass them along and
// don't look at them afterwards.
uint8_t ca = 0, cb = 0;

// Stands in for the window around the table: a test sets idle by hand, and changes counts the
// calls of Mark_formulas_changed, so a test can tell a stored edit from an ignored one.
class Host : public Formula_host {
 public:
  bool idle = true;
  int changes = 0;
  bool Kv8_idle() const override { return idle; }
  void Mark_formulas_changed() override { ++changes; }
};

// Joins a real image, a form model without a window and the table under test. The tests type into
// the grid, then look at three places: the table's objects, the form's cells and labels, and the
// raw words of the image.
class KV8_formula_table : public ::testing::Test {
 protected:
  void SetUp() override {
    image = std::make_shared<TKV8_class>(10);
    image->Set_status_objects();
    image->Resize_device_objects(0, 6, -1);
    image->Resize_device_objects(1, 8, -1);
    image->Set_status_objects();
    // Device 0 object 5: analog, up 100; device 1 object 6: analog, up 200;
    // device 1 object 2: digital, up 10.
    Object(0, 5, 1, 100);
    Object(1, 6, 1, 200);
    Object(1, 2, 0, 10);
    // Device 0's objects 1 to 4 get up addresses 1 to 4, the operands that Sum_of puts in its
    // formulas.
    for (int j = 1; j <= 4; ++j) Object(0, j, 1, static_cast<uint32_t>(j));
    // With objects_shown at 0 the table ignores cell edits, so the image has to count as shown
    // before a test types anything.
    image->objects_shown = 1;
    table.Set_up_formula_grid();
  }
  // Fills one object's record: the type in the low byte of word 1, the up address in word 2 and
  // the low byte of word 3. An address of 0x123456 would give 0x3456 and 0x12. The 0x00FF masks
  // keep the high bytes as they are, among them bit 15 of word 1, which marks an object that a
  // formula reads.
  void Object(int32_t d, int32_t j, uint8_t type, uint32_t up) {
    const int32_t w = Word(d, j);
    image->Set_conf_word(w + 1, type, ca, cb, 0x00FF);
    image->Set_conf_word(w + 2, static_cast<uint16_t>(up & 0xFFFF), ca, cb, 0xFFFF);
    image->Set_conf_word(w + 3, static_cast<uint16_t>(up >> 16), ca, cb, 0x00FF);
  }
  // Index of the record's first word, at 8 words an object, with the objects of earlier devices
  // counted first. It is worked out from the image at each call, so it still holds after a test
  // resizes a device or puts in another image.
  int32_t Word(int32_t d, int32_t j) { return image->Object_area() + 8 * (image->Objects_before(d) + j); }
  // Types the text into a cell as the operator does.
  void Type(size_t column, size_t row, const std::string& text) {
    // The text has to be in the grid first, because the edit handler is given just the column and
    // the row.
    Grid().Set_cell(column, row, text);
    table.Formula_cell_edited(column, row);
  }
  Ui_grid& Grid() { return form.Grid("FormulaGrid"); }
  std::string Label(const std::string& name) { return form.Comp(name).text; }

  Recording_dialogs dialogs;
  std::shared_ptr<TKV8_class> image;
  Form_model form{"TKV8_form"};
  Host host;
  // The table asks for the image through this function, so a test that assigns a new one to image
  // needs no new table. The form and the host are declared before the table because it is
  // constructed from them.
  formula_class table{form, host, [this] { return image; }};
};

TEST_F(KV8_formula_table, TheCountIsHeldBetweenNoneAndTwenty) {
  table.Set_formula_count(25);
  EXPECT_EQ(table.Formula_count(), 20);
  // One title row and 20 formulas. With no formulas the grid still has 2 rows, the title and one
  // blank row.
  EXPECT_EQ(Grid().row_count, 21u);
  table.Set_formula_count(-3);
  EXPECT_EQ(table.Formula_count(), 0);
  EXPECT_EQ(Grid().row_count, 2u);
  table.Set_formula_count(2);
  EXPECT_EQ(table.Objects()[1], formula_object{});
  // Grid row r shows Objects()[r - 1], so row 2 is the second formula, here with the values of a
  // new one.
  EXPECT_EQ(Grid().Cell(Col_type, 2), "DI");
  EXPECT_EQ(Grid().Cell(Col_port1 + 3, 2), "Y");
  table.Insert_formula(0);
  EXPECT_EQ(table.Formula_count(), 3);
  EXPECT_EQ(Label("EditFormulaCount"), "3");
  // With 3 formulas there is no index 5, and the count stays as it was.
  table.Delete_formula(5);
  EXPECT_EQ(table.Formula_count(), 3);
  table.Delete_formula(0);
  EXPECT_EQ(table.Formula_count(), 2);
}

TEST_F(KV8_formula_table, GridEditsStoreWhatTheCellsMean) {
  table.Set_formula_count(3);
  struct Case {
    size_t column, row;
    const char* typed;
    const char* shown;
  };
  // The cases run in order and build on each other: "+" in row 3 gives 4712 because row 2 just
  // took 4711, and a refused number brings back what an earlier case stored, as 327.68 brings back
  // 1.50.
  const Case cases[] = {
      {Col_up_address, 2, "4711", "4711"},
      {Col_up_address, 3, "+", "4712"},
      {Col_up_address, 1, "+", "0"},  // no row above: not a number
      {Col_up_address, 1, "16777216", "0"},  // past 24 bits: refused
      {Col_up_address, 1, "x", "0"},
      {Col_port1, 1, "x", "Y"},
      {Col_port1 + 1, 1, "n", "n"},
      {Col_deadband, 1, "1,5", "1.50"},
      {Col_deadband, 2, "1.5", "1.50"},
      {Col_deadband, 3, "abc", "abc"},  // counts as 0, unchanged
      {Col_deadband, 1, "327.68", "1.50"},  // hundredths in a signed word
      {Col_deadband, 2, "-327.69", "1.50"},
      {Col_min, 1, "-1", "0"},  // an unsigned word
      {Col_min, 1, "65535", "65535"},
      {Col_max, 1, "70000", "0"},
      {Col_max, 1, "4464", "4464"},
      {Col_max, 2, "y", "0"},
      {Col_type, 1, "ai16", "ai16"},
      {Col_type, 2, "FOO", "DI"},
      {Col_DO, 1, "258", "0"},  // a byte
      {Col_DO, 1, "255", "255"},
      {Col_alarm, 1, "-1", "0"},
      {Col_name, 1, "Sum", "Sum"},
  };
  for (const Case& c : cases) {
    Type(c.column, c.row, c.typed);
    EXPECT_EQ(Grid().Cell(c.column, c.row), c.shown) << c.column << "," << c.row << " " << c.typed;
  }
  // Each number the field cannot hold was refused with its range.
  const std::vector<std::string> refusals = {
      "obj. addr. u.: a whole number from 0 to 16777215 is expected",
      "Deadband: a number from -327.68 to 327.67 is expected",
      "Deadband: a number from -327.68 to 327.67 is expected",
      "Min: a whole number from 0 to 65535 is expected",
      "Max: a whole number from 0 to 65535 is expected",
      "DO: a whole number from 0 to 255 is expected",
      "Alarm: a whole number from 0 to 255 is expected",
  };
  // Seven numbers out of range give seven messages. Text that is no number, such as "x", "y" or
  // "abc", is turned down without one, and so is the unknown type "FOO".
  EXPECT_EQ(dialogs.messages, refusals);
  const auto& o = table.Objects();
  EXPECT_EQ(o[1].up_address, 4711);
  EXPECT_EQ(o[2].up_address, 4712);
  EXPECT_EQ(o[0].up_address, 0);
  EXPECT_EQ(o[0].ports[0], 1);
  EXPECT_EQ(o[0].ports[1], 0);
  // The deadband is stored in hundredths, so 1.50 is 150; a signed word from -32768 to 32767 gives
  // the range -327.68 to 327.67. Both "1,5" and "1.5" are taken.
  EXPECT_EQ(o[0].deadband, 150);
  EXPECT_EQ(o[1].deadband, 150);
  // The cell still shows "abc", but the stored value has not moved from 0.
  EXPECT_EQ(o[2].deadband, 0);
  EXPECT_EQ(o[0].min, 65535);
  // 4464 is also what 70000 leaves in 16 bits (70000 - 65536). The "0" shown after 70000 therefore
  // proves a refusal and not a number cut short.
  EXPECT_EQ(o[0].max, 4464);
  EXPECT_EQ(o[0].alarm, 0);
  EXPECT_EQ(o[0].type, Formula_AI16);
  EXPECT_EQ(o[1].type, Formula_DI);
  EXPECT_EQ(o[0].DO, 255);
  EXPECT_EQ(o[0].object_name, "Sum");
  EXPECT_GT(host.changes, 0);
}

TEST_F(KV8_formula_table, EditsWaitForAnIdleWindowAndAShownImage) {
  table.Set_formula_count(1);
  host.idle = false;
  Type(Col_up_address, 1, "55");
  EXPECT_EQ(table.Objects()[0].up_address, 0);
  host.idle = true;
  image->objects_shown = 0;
  Type(Col_up_address, 1, "55");
  EXPECT_EQ(table.Objects()[0].up_address, 0);
  // Setting the formula count does not mark a change either, or this would not be 0.
  EXPECT_EQ(host.changes, 0);
  // The blank row 1 is still there to type in, though no formula object stands behind it.
  table.Set_formula_count(0);
  image->objects_shown = 1;
  Type(Col_formula, 1, "@100");
  EXPECT_EQ(Grid().Cell(Col_formula, 1), "") << "an empty table keeps no text";
}

TEST_F(KV8_formula_table, AFormulaEditIsValidatedAndEveryFormulaRecounted) {
  table.Set_formula_count(2);
  Type(Col_formula, 1, "@100+@200*2");
  EXPECT_EQ(Label("Label24"), "Validation (1):");
  EXPECT_EQ(Label("Label_formula_result"), "@100+@200*2");
  // Items can't be told from the operands alone: three operands make 5 items here, while a plain
  // chain of additions takes one item for each operand.
  EXPECT_EQ(table.Objects()[0].item_count, 5);
  // The edit was in row 1, yet the label names formula 2, since each edit checks the whole table
  // again.
  EXPECT_EQ(Label("Label26"), "Incorrect formula #2 !") << "an empty formula counts as incorrect";
  EXPECT_EQ(Grid().Colour(Col_formula, 1), Ui_white);
  Type(Col_formula, 2, "@100+");
  EXPECT_EQ(Label("Label_formula_result"), "Operand expected at the end of the formula");
  EXPECT_EQ(Grid().Colour(Col_formula, 2), (Ui_colour{255, 170, 170}));
  // @10 is the digital object of device 1, set up by the fixture.
  Type(Col_formula, 2, "@10 and @10");
  EXPECT_EQ(Label("Label26"), "") << "a valid set leaves the error label empty";
  EXPECT_EQ(Grid().Colour(Col_formula, 2), Ui_white);
  EXPECT_FALSE(form.Comp("Label12").visible);
}

// Builds a sum that takes exactly one item per operand, so a test can choose its item count. The
// addresses go round from 1 to 4: Sum_of(5) is "@1+@2+@3+@4+@1".
std::string Sum_of(int operands) {
  std::string s = "@1";
  for (int i = 1; i < operands; ++i) s += "+@" + std::to_string(1 + i % 4);
  return s;
}

TEST_F(KV8_formula_table, PastOneHundredAndEightyItemsThePageWarnsAndTheDownloadWritesThemAll) {
  table.Set_formula_count(2);
  Type(Col_formula, 1, Sum_of(100));
  EXPECT_EQ(table.Objects()[0].item_count, 100);
  EXPECT_FALSE(form.Comp("Label12").visible);
  Type(Col_formula, 2, Sum_of(100));
  EXPECT_TRUE(form.Comp("Label12").visible);
  // The warning does not hold back the write: word 10, the item count, gets all 200.
  table.Write_formulas_to_image();
  EXPECT_EQ(image->Get_conf_word(10), 200);
}

// A gateway of 20 devices and 999 objects has room for 149 items after 20
// formula records. A formula goes in whole or not at all, what did not fit
// is named, and the page says "too big" as soon as one does not fit.
TEST_F(KV8_formula_table, AFormulaThatDoesNotFitTheGatewaysMemoryIsLeftOutWholeAndNamed) {
  image = std::make_shared<TKV8_class>(20);
  image->Set_status_objects();
  // Device 0's 980 objects leave 19 for the other devices in the total of 999 checked below.
  ASSERT_NE(image->Resize_device_objects(0, 980, -1), -1);
  for (int j = 1; j <= 4; ++j) Object(0, j, 1, static_cast<uint32_t>(j));
  image->objects_shown = 1;
  ASSERT_EQ(image->Objects_total(), 999);
  const int32_t f0 = Formula_area_start(*image);
  // Each formula record takes 8 words and each item 3, so the 20 records come off first and the
  // rest is divided by 3.
  ASSERT_EQ((KV8_image_words - f0 - 8 * 20) / 3, 149);
  table.Set_formula_count(20);
  for (int r = 1; r <= 20; ++r) Type(Col_formula, static_cast<size_t>(r), Sum_of(9));
  EXPECT_TRUE(form.Comp("Label12").visible) << "180 items, 149 fit";
  table.Write_formulas_to_image();
  EXPECT_EQ(table.Left_out_text(),
            "Formulas #17 (9 items), #18 (9 items), #19 (9 items), #20 (9 items) do not fit in the gateway's memory");
  // Sixteen formulas of 9 items make 144. The 5 places left over can't take a seventeenth whole,
  // so they stay empty.
  EXPECT_EQ(image->Get_conf_word(10), 16 * 9);
  formula_class back(form, host, [this] { return image; });
  back.Read_formulas_from_image();
  ASSERT_EQ(back.Formula_count(), 20);
  // The formulas left out keep their records, so all 20 are read back, the last four without
  // items.
  for (size_t k = 0; k < 20; ++k) EXPECT_EQ(back.Objects()[k].item_count, k < 16 ? 9 : 0) << k;

  // Exactly what fits: written whole, no warning; one item more: named.
  Type(Col_formula, 17, Sum_of(5));
  // The 144 items of the first sixteen and the 5 of #17 make 149, so the last three must be empty
  // for an exact fit.
  for (size_t r = 18; r <= 20; ++r) Type(Col_formula, r, "");
  EXPECT_FALSE(form.Comp("Label12").visible) << "149 items, all fit";
  table.Write_formulas_to_image();
  EXPECT_EQ(table.Left_out_text(), "");
  EXPECT_EQ(image->Get_conf_word(10), 149);
  Type(Col_formula, 18, "@1");
  EXPECT_TRUE(form.Comp("Label12").visible);
  table.Write_formulas_to_image();
  EXPECT_EQ(table.Left_out_text(), "Formula #18 (1 item) does not fit in the gateway's memory");
  EXPECT_EQ(image->Get_conf_word(10), 149);
}

TEST_F(KV8_formula_table, TheFormulaAreaReadsBackAsItWasWritten) {
  table.Set_formula_count(3);
  auto& o = table.Objects();
  // The objects are filled directly, past the grid and its checks; the write works out the items
  // from the formula texts itself.
  o[0] = {0, 0, Formula_AI32FLOAT, {1, 0, 1, 0}, 0x123456, 0, 10, 900, 7, 3, 0, "#100 + 0.333333333", "A"};
  o[1] = {0, 0, Formula_DI_DOUBLE, {0, 1, 1, 1}, 77, 0, 0, 1, 0, 1, 0, "not @10", "B"};
  o[2] = {0, 0, Formula_AI16, {1, 1, 1, 1}, 78, 0, 0, 0, 0, 0, 0, "sin(@1)", "C"};
  const int32_t f0 = Formula_area_start(*image);
  const int32_t end = table.Write_formulas_to_image();
  EXPECT_EQ(image->Get_conf_word(9), 3);
  // #100 + constant: 2 items; not @10: 1 item; sin is refused and writes none.
  EXPECT_EQ(image->Get_conf_word(10), 3);
  // The end is one past the last word written: 3 records of 8 words, then 3 items of 3 words.
  EXPECT_EQ(end, f0 + 24 + 9);
  // The low byte holds the type, and the high byte has a bit set for each port that is off: bits
  // 10 and 8 here for ports 2 and 4, bit 11 for port 1 in the second record.
  EXPECT_EQ(image->Get_conf_word(f0 + 1), 0x0502) << "AI32FLOAT, ports 2 and 4 off";
  EXPECT_EQ(image->Get_conf_word(f0 + 2), 0x3456);
  EXPECT_EQ(image->Get_conf_word(f0 + 3) & 0xFF, 0x12);
  EXPECT_EQ(image->Get_conf_word(f0 + 4), 0x0307);
  EXPECT_EQ(image->Get_conf_word(f0 + 6), 900);
  EXPECT_EQ(image->Get_conf_word(f0 + 7), 10);
  EXPECT_EQ(image->Get_conf_word(f0 + 8 + 1), 0x0806) << "DI_DOUBLE, port 1 off";
  // The objects a formula reads carry bit 15; the others do not.
  EXPECT_EQ(image->Get_conf_word(Word(0, 5) + 1) & 0x8000, 0x8000);
  EXPECT_EQ(image->Get_conf_word(Word(1, 2) + 1) & 0x8000, 0x8000);
  // @1 stands only in the refused sin formula, which writes no items and so marks no input; no
  // formula names address 200, the object checked next.
  EXPECT_EQ(image->Get_conf_word(Word(0, 1) + 1) & 0x8000, 0);
  EXPECT_EQ(image->Get_conf_word(Word(1, 6) + 1) & 0x8000, 0);

  const std::vector<formula_object> written = o;
  formula_class back(form, host, [this] { return image; });
  back.Read_formulas_from_image();
  ASSERT_EQ(back.Formula_count(), 3);
  const auto& r = back.Objects();
  // The text is rebuilt from the items and not kept as typed: "#" comes back as "@", the spaces
  // are gone and the constant has six decimals.
  EXPECT_EQ(r[0].formula, "@100+0.333333");
  EXPECT_EQ(r[0].item_count, 2);
  EXPECT_EQ(r[1].formula, " not (@10)");
  EXPECT_EQ(r[2].formula, "") << "no items, no text";
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(r[k].type, written[k].type) << k;
    EXPECT_EQ(r[k].ports, written[k].ports) << k;
    EXPECT_EQ(r[k].up_address, written[k].up_address) << k;
    EXPECT_EQ(r[k].min, written[k].min) << k;
    EXPECT_EQ(r[k].max, written[k].max) << k;
    EXPECT_EQ(r[k].DO, written[k].DO) << k;
    EXPECT_EQ(r[k].alarm, written[k].alarm) << k;
  }
  // Written again, the read table leaves the image as it was.
  const uint16_t item_words = image->Get_conf_word(f0 + 24);
  // The rebuilt texts have to compile again, " not (@10)" included, and give the same item count
  // and input marks.
  back.Write_formulas_to_image();
  EXPECT_EQ(image->Get_conf_word(f0 + 24), item_words);
  EXPECT_EQ(image->Get_conf_word(10), 3);
  EXPECT_EQ(image->Get_conf_word(Word(0, 5) + 1) & 0x8000, 0x8000);
}

TEST_F(KV8_formula_table, WritingNoFormulasClearsTheCountsAndEveryInputMark) {
  table.Set_formula_count(1);
  table.Objects()[0].formula = "@100+@1";
  table.Write_formulas_to_image();
  ASSERT_EQ(image->Get_conf_word(Word(0, 1) + 1) & 0x8000, 0x8000);
  table.Set_formula_count(0);
  table.Write_formulas_to_image();
  EXPECT_EQ(image->Get_conf_word(9), 0);
  EXPECT_EQ(image->Get_conf_word(10), 0);
  // Goes through the objects of all devices, since a mark left by an earlier write would still
  // name an object as a formula's input.
  for (int32_t g = 0; g < image->Objects_total(); ++g)
    EXPECT_EQ(image->Get_conf_word(image->Object_area() + 8 * g + 1) & 0x8000, 0) << g;
}

TEST_F(KV8_formula_table, AReadForgetsTheTextsOfTheConfigurationShownBefore) {
  // What the gateway holds: two formula objects, items for the second only,
  // then a group for formula 7, which it does not have, then one for 1.
  table.Set_formula_count(2);
  table.Objects()[0].formula = "@1";
  table.Objects()[1].formula = "@2";
  table.Write_formulas_to_image();
  const int32_t f0 = Formula_area_start(*image);
  // The items start right after the two formula records of 8 words.
  const int32_t items = f0 + 16;
  // Puts one item into the three words of slot at, under a formula number that counts from 1.
  auto item = [&](int32_t at, int number, uint16_t operand) {
    finalFormulaItem i;
    i.opcode = Gw_load;
    i.kind = Item_object;
    i.operand = operand;
    const Item_words w = Encode_item(i, number);
    for (int k = 0; k < 3; ++k) image->Set_conf_word(items + 3 * at + k, w.w[k], ca, cb, 0xFFFF);
  };
  item(0, 2, 0x0003);
  item(1, 7, 0x0003);
  item(2, 1, 0x0004);
  // The write above stored two items, one for each formula; without a count of 3 the group for
  // formula 1 would not be reached.
  image->Set_conf_word(10, 3, ca, cb, 0xFFFF);
  table.Objects()[0].formula = "kept from before";
  table.Read_formulas_from_image();
  EXPECT_EQ(table.Objects()[1].formula, "@3");
  EXPECT_EQ(table.Objects()[0].formula, "@4") << "the groups after a stray one are still read";
  EXPECT_EQ(Label("Label26"), "Formula items of no formula skipped: #7");
  // Word 10 counting past the image reads only the items there.
  image->Set_conf_word(10, 0xFFFF, ca, cb, 0xFFFF);
  table.Read_formulas_from_image();
  // 65535 items would take 196605 words. Reading them must not make the image grow past its size.
  EXPECT_LE(image->Word_cell_count(), static_cast<size_t>(KV8_image_words));
}

TEST_F(KV8_formula_table, TheTypeListDropsOnlyOverATypeCellOfAnIdleWindow) {
  table.Set_formula_count(2);
  table.Place_type_button(Col_type, 2);
  EXPECT_TRUE(form.Comp("BitBtn4").visible);
  EXPECT_EQ(table.Type_button_cell(), (std::pair<size_t, size_t>{Col_type, 2}));
  table.Place_type_button(Col_min, 2);
  EXPECT_FALSE(form.Comp("BitBtn4").visible);
  host.idle = false;
  table.Place_type_button(Col_type, 1);
  EXPECT_FALSE(form.Comp("BitBtn4").visible);
  host.idle = true;
  // Type_combo_closed stores the choice in the grid's current cell, so that cell has to be set
  // first; row 2 is Objects()[1].
  Grid().current_column = Col_type;
  Grid().current_row = 2;
  table.Type_combo().selected = 3;
  table.Type_combo_closed();
  EXPECT_EQ(table.Objects()[1].type, Formula_AI32FLOAT);
  EXPECT_EQ(Grid().Cell(Col_type, 2), "AI32FLOAT");
  table.Type_combo().selected = -1;
  table.Type_combo_closed();
  EXPECT_EQ(table.Objects()[1].type, Formula_DI) << "nothing chosen: the first entry";
}

TEST_F(KV8_formula_table, DownlinkPortsAreShownSilver) {
  // Port 2's protocol kind (low byte of word 40) is odd: a downlink port.
  image->Set_conf_word(40, 3, ca, cb, 0x00FF);
  // The kind was written as a raw word, so the image's tables are loaded from the words again
  // before the grid is filled and coloured.
  image->Load_tables_from_words();
  table.Set_formula_count(1);
  table.Fill_formula_grid();
  EXPECT_EQ(Grid().Colour(Col_port1 + 1, 1), (Ui_colour{192, 192, 192}));
  EXPECT_EQ(Grid().Colour(Col_port1, 1), Ui_white);
}

}  // namespace
