// The KV8 spreadsheet exchange: the export read back by openpyxl cell by
// cell, sheets written by openpyxl imported (inline and shared strings,
// numbers, texts and booleans, blank rows, rows out of order, bad device
// numbers), the round trip over devices of every kind, "Cancel", failures
// that leave the configuration and older files as they were, the thread
// with its progress window, and the .xlsx reader's bounds on crafted
// containers.
#include <gtest/gtest.h>
#include <zip.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config_tools/ExcelDialogKV8.h"
#include "config_tools/KV8ToExcel.h"
#include "config_tools/KV8_rows.h"
#include "config_tools/ProtHelpForm.h"
#include "config_tools/Xlsx_workbook.h"
#include "core/Windows.h"
#include "platform/Files.h"
#include "tests/KV8_excel_fixture.h"
#include "tests/Recording_dialogs.h"
#include "tests/Test_folder.h"

namespace {

std::pair<int, int> Key(int row, int column) { return {row, column}; }
std::string Repeated(const std::string& s, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += s;
  return out;
}
Peer_cell At(Peer_sheet& cells, int row, int column) { return cells[Key(row, column)]; }

// Word k of object j of device d.
uint16_t Word(TKV8_class& image, int32_t d, int32_t j, int32_t k) {
  return image.Cell(image.Object_area() + KV8_record_words * (image.Objects_before(d) + j) + k).value;
}
std::string Name(TKV8_class& image, int32_t d, int32_t j) { return image.Get_obj_name(image.Objects_before(d) + j); }

// Every device kind, names with a leading "=", non-ASCII letters and none.
std::shared_ptr<TKV8_class> Rich_image() {
  auto image = Excel_image(20);
  uint8_t a = 0, b = 0;
  image->Set_obj_name(0, "Status of 1", a, b);
  Add_object(*image, 0, {0x0003, 5001, 0x0101, 40001, 150, 100, 0xFF9C}, "Breaker Q1");
  Add_object(*image, 0, {0x0101, 5002, 0x0000, 30001, 0, 1000, 0}, "=cmd");
  Add_object(*image, 1, {0x0006, 100, 0x0702, 0x2A10, 250, 0, 0}, "Relay \xC3\xA4");
  Add_object(*image, 2, {0x0809, 7, 0x1203, 0x3456, 1, 1, 1}, "");
  Add_object(*image, 3, {0x0604, 65535, 0x00FF, 12, 9999, 0, 0}, "Counter");
  Add_object(*image, 4, {0x0002, 3, 0, 0, 0xFFFB, 0xFFFF, 0x8000}, "Float");
  Add_object(*image, 4, {0x0F00, 4, 0, 0, 0, 0, 0}, "All ports off");
  image->Set_conf_word(image->Object_area() + 8 * image->Objects_before(5) + 2, 9999, a, b, 0xFFFF);
  image->Set_status_objects();
  return image;
}

Excel_outcome Export(TKV8_class& image, const std::string& file, std::string& failure, int cancel_at = 0) {
  ExcelDB db;
  Counting_progress p;
  p.cancel_at = cancel_at;
  return db.Excel_export(file, Excel_rows_of(image), p, failure);
}

Excel_outcome Import(TKV8_class& image, const std::string& file, Excel_import_result& r, std::string& failure,
                     int cancel_at = 0) {
  ExcelDB db;
  Counting_progress p;
  p.cancel_at = cancel_at;
  return db.Excel_import(file, Excel_devices_of(image), p, r, failure);
}

TEST(KV8_excel, OpenpyxlReadsEveryCellOfTheExportAsTheRowTextsSay) {
  Test_folder dir;
  auto image = Rich_image();
  std::string failure;
  ASSERT_EQ(Export(*image, dir / "out.xlsx", failure), Excel_outcome::Done) << failure;
  Peer_sheet cells;
  ASSERT_TRUE(Peer_dump(dir / "out.xlsx", dir / "out.json", cells));
  for (int c = 0; c < Excel_columns; ++c) {
    EXPECT_EQ(At(cells, 1, c + 1).type, "s");
    EXPECT_EQ(At(cells, 1, c + 1).value.toString().toStdString(), Excel_headings[static_cast<size_t>(c)]);
  }
  const std::vector<KV8_row_texts> rows = Excel_rows_of(*image);
  ASSERT_EQ(rows.size(), 27u);
  size_t present = Excel_columns;
  for (size_t r = 0; r < rows.size(); ++r) {
    for (int c = 0; c < Excel_columns; ++c) {
      SCOPED_TRACE("row " + std::to_string(r + 2) + " column " + std::to_string(c + 1));
      const std::string& text = rows[r][static_cast<size_t>(Excel_column_slots[static_cast<size_t>(c)])];
      const auto it = cells.find(Key(static_cast<int>(r) + 2, c + 1));
      if (text.empty()) {
        EXPECT_TRUE(it == cells.end());
        continue;
      }
      ++present;
      ASSERT_TRUE(it != cells.end());
      const bool numeric = c == 0 || (c >= 2 && c <= 8) || c == 13;
      EXPECT_EQ(it->second.type, numeric ? "n" : "s");
      if (numeric)
        EXPECT_DOUBLE_EQ(it->second.value.toDouble(), std::stod(text));
      else
        EXPECT_EQ(it->second.value.toString().toStdString(), text);
    }
  }
  EXPECT_EQ(cells.size(), present) << "no cell beyond the rows";
  // The same cells by hand, from the record words.
  EXPECT_EQ(At(cells, 3, 2).value.toString(), "DO_INVERT");
  EXPECT_EQ(At(cells, 3, 3).value.toDouble(), 40001);
  EXPECT_EQ(At(cells, 3, 7).value.toDouble(), 1.5);
  EXPECT_EQ(At(cells, 3, 8).value.toDouble(), -100);
  EXPECT_EQ(At(cells, 3, 14).value.toDouble(), 65536 + 5001);
  EXPECT_EQ(At(cells, 4, 15).type, "s") << "a leading = is no formula";
  EXPECT_EQ(At(cells, 4, 15).value.toString(), "=cmd");
  EXPECT_EQ(At(cells, 4, 11).value.toString(), "N") << "port 2 off";
  EXPECT_EQ(At(cells, 6, 4).value.toDouble(), 16);
  EXPECT_EQ(At(cells, 6, 5).value.toDouble(), 42);
  EXPECT_EQ(At(cells, 6, 6).value.toDouble(), 7);
  EXPECT_EQ(At(cells, 6, 15).value.toString(), QString::fromUtf8("Relay \xC3\xA4"));
  EXPECT_EQ(At(cells, 2, 2).value.toString(), "STATUS DI");
  EXPECT_EQ(cells.count(Key(2, 3)), 0u) << "a status object's down address stays empty";
}

TEST(KV8_excel, AnExportImportedAgainRestoresEveryRecordAndName) {
  Test_folder dir;
  auto image = Rich_image();
  std::string failure;
  ASSERT_EQ(Export(*image, dir / "t.xlsx", failure), Excel_outcome::Done) << failure;
  auto back = Excel_image(20);
  Excel_import_result r;
  ASSERT_EQ(Import(*back, dir / "t.xlsx", r, failure), Excel_outcome::Done) << failure;
  EXPECT_EQ(r.rows_read, 27);
  EXPECT_EQ(r.rows_skipped + r.status_skipped + r.status_added, 0);
  ASSERT_TRUE(Apply_excel_import(*back, r));
  ASSERT_EQ(back->Objects_total(), image->Objects_total());
  for (int32_t d = 0; d < 20; ++d) {
    ASSERT_EQ(back->Device(d).objects, image->Device(d).objects) << d;
    ASSERT_EQ(back->Get_conf_word(80 + 8 * d), image->Get_conf_word(80 + 8 * d));
    for (int32_t j = 0; j < image->Device(d).objects; ++j) {
      for (int32_t k = 0; k < 8; ++k)
        EXPECT_EQ(Word(*back, d, j, k), Word(*image, d, j, k)) << "device " << d << " object " << j << " word +" << k;
      EXPECT_EQ(Name(*back, d, j), Name(*image, d, j));
    }
  }
}

TEST(KV8_excel, TwentyStatusObjectsGiveTwentyStatusRowsAndComeBackAsSuch) {
  Test_folder dir;
  auto image = Excel_image(20);
  std::string failure;
  ASSERT_EQ(Export(*image, dir / "s.xlsx", failure), Excel_outcome::Done) << failure;
  Peer_sheet cells;
  ASSERT_TRUE(Peer_dump(dir / "s.xlsx", dir / "s.json", cells));
  for (int r = 2; r <= 21; ++r) {
    EXPECT_EQ(At(cells, r, 1).value.toInt(), r - 1);
    EXPECT_EQ(At(cells, r, 2).value.toString(), "STATUS DI");
    EXPECT_EQ(cells.count(Key(r, 3)), 0u);
  }
  EXPECT_EQ(cells.count(Key(22, 1)), 0u);
  auto back = Excel_image(20);
  Add_object(*back, 7, {1, 2, 3, 4, 5, 6, 7}, "goes");
  Excel_import_result r;
  ASSERT_EQ(Import(*back, dir / "s.xlsx", r, failure), Excel_outcome::Done) << failure;
  EXPECT_EQ(r.rows_read, 20);
  EXPECT_EQ(r.status_added, 0);
  ASSERT_TRUE(Apply_excel_import(*back, r));
  EXPECT_EQ(back->Objects_total(), 20);
  for (int32_t d = 0; d < 20; ++d) {
    EXPECT_EQ(back->Device(d).objects, 1);
    EXPECT_EQ(Word(*back, d, 0, 4), KV8_status_down_low);
    EXPECT_EQ(Word(*back, d, 0, 3) & 0xFF00, KV8_status_down_high);
  }
}

// A sheet of openpyxl's: texts inline or in a shared string table.
class KV8_excel_peer_sheet : public ::testing::TestWithParam<bool> {};

TEST_P(KV8_excel_peer_sheet, TypesNumbersAndBadRowsAreReadAsTheOperatorWroteThem) {
  Test_folder dir;
  std::vector<Peer_value> cells = Heading_cells();
  auto row = [&](int r, std::vector<std::pair<int, QJsonValue>> v) {
    for (auto& [c, x] : v) cells.push_back({r, c, x});
  };
  row(2, {{1, 1}, {2, "STATUS DI"}, {14, 77}, {15, "status one"}});
  row(3, {{1, 1}, {2, "DO_INVERT"}, {3, 40001}, {10, "Y"}, {11, "N"}, {12, "y"}, {13, "n"}, {14, 70000}, {15, "inv"}});
  row(4, {{1, 3}, {2, "DO"}, {3, 1193046}});
  row(5, {{1, 2}, {2, "di_double"}, {4, 16}, {5, 42}, {6, 7}, {3, 999}});
  row(6, {{1, 1}, {2, "DI_SINGLE"}, {7, "1,5"}});
  row(7, {{1, 1}, {2, "AI16"}, {7, 1.5}});
  row(8, {{1, 1}, {2, "AI16"}, {7, "1.5"}});
  row(9, {{1, 1}, {2, "CNT"}, {10, " "}});
  row(10, {{1, 1}, {2, " "}, {8, -100}, {9, "200"}});
  row(11, {{1, 5}, {2, "DO"}, {3, 16777215}, {14, " 3 "}});
  // Rows without a device number: skipped and counted.
  row(12, {{2, "DI"}, {15, "no device"}});
  row(13, {{1, " "}, {2, "DI"}});
  row(16, {{1, "4"}, {2, "ai16"}, {15, 12.5}});
  // Rows 17 to 29 blank: the numbered rows after them are read too.
  row(30, {{1, 1}, {2, "DO"}, {15, "last"}});
  ASSERT_TRUE(Peer_write(cells, dir / "in.json", dir / "in.xlsx", GetParam()));

  auto image = Excel_image(20);
  Excel_import_result r;
  std::string failure;
  ExcelDB db;
  Counting_progress p;
  ASSERT_EQ(db.Excel_import(dir / "in.xlsx", Excel_devices_of(*image), p, r, failure), Excel_outcome::Done)
      << failure;
  EXPECT_EQ(p.maximum, 14) << "the rows below the headings";
  EXPECT_EQ(p.steps, 14);
  EXPECT_EQ(r.rows_read, 12);
  EXPECT_EQ(r.rows_skipped, 2) << "an empty device cell and one of a blank";
  EXPECT_EQ(r.status_added, 19);
  EXPECT_EQ(r.Summary(), "Import: 12 rows read, 2 rows without a device number skipped, "
                         "19 devices given a new status object.");
  ASSERT_TRUE(Apply_excel_import(*image, r));
  // Device 1 (Modbus): the status row first, then the rows in sheet order.
  ASSERT_EQ(image->Device(0).objects, 8);
  EXPECT_EQ(Word(*image, 0, 0, 2), 77);
  EXPECT_EQ(Name(*image, 0, 0), "status one");
  EXPECT_EQ(Word(*image, 0, 0, 4), KV8_status_down_low);
  EXPECT_EQ(Word(*image, 0, 1, 1), 0x0503) << "DO, ports 2 and 4 off";
  EXPECT_EQ(Word(*image, 0, 1, 3), 0x0101) << "inversion mark, up address bits 16..23";
  EXPECT_EQ(Word(*image, 0, 1, 2), 70000 & 0xFFFF);
  EXPECT_EQ(Word(*image, 0, 1, 4), 40001);
  EXPECT_EQ(Word(*image, 0, 2, 1), 9);
  EXPECT_EQ(Word(*image, 0, 2, 5), 150) << "1,5";
  EXPECT_EQ(Word(*image, 0, 3, 5), 150) << "1.5 as a number";
  EXPECT_EQ(Word(*image, 0, 4, 5), 150) << "1.5 as a text";
  EXPECT_EQ(Word(*image, 0, 5, 5), 0) << "an empty dead band";
  EXPECT_EQ(Word(*image, 0, 5, 1), 4) << "CNT, a blank port cell leaves the port on";
  EXPECT_EQ(Word(*image, 0, 6, 1), 0) << "a blank type is DI";
  EXPECT_EQ(Word(*image, 0, 6, 7), 0xFF9C);
  EXPECT_EQ(Word(*image, 0, 6, 6), 200);
  EXPECT_EQ(Name(*image, 0, 7), "last");
  // Device 3 (101): DO without an inversion mark; 24 bits of down address.
  ASSERT_EQ(image->Device(2).objects, 2);
  EXPECT_EQ(Word(*image, 2, 1, 1), 3);
  EXPECT_EQ(Word(*image, 2, 1, 3), 0x1200);
  EXPECT_EQ(Word(*image, 2, 1, 4), 0x3456);
  // Device 2 (103): the down address column is not read there.
  ASSERT_EQ(image->Device(1).objects, 2);
  EXPECT_EQ(Word(*image, 1, 1, 1), 6);
  EXPECT_EQ(Word(*image, 1, 1, 4), 16 | 42 << 8);
  EXPECT_EQ(Word(*image, 1, 1, 3), 7 << 8);
  // Device 5: the highest down address of 24 bits; spaces around a number.
  ASSERT_EQ(image->Device(4).objects, 2);
  EXPECT_EQ(Word(*image, 4, 1, 4), 0xFFFF);
  EXPECT_EQ(Word(*image, 4, 1, 3), 0xFF00);
  EXPECT_EQ(Word(*image, 4, 1, 2), 3);
  // Device 4 by a number written as text; a number as a name.
  ASSERT_EQ(image->Device(3).objects, 2);
  EXPECT_EQ(Word(*image, 3, 1, 1), 1);
  EXPECT_EQ(Name(*image, 3, 1), "12.5");
  EXPECT_EQ(image->Objects_total(), 8 + 2 + 2 + 2 + 2 + 15);
}

INSTANTIATE_TEST_SUITE_P(Strings, KV8_excel_peer_sheet, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("Shared") : std::string("Inline"); });

TEST(KV8_excel, ASortedSheetKeepsEachDevicesStatusRowFirst) {
  Test_folder dir;
  std::vector<Peer_value> cells = Heading_cells();
  auto row = [&](int r, int d, const char* type, int up, const char* name) {
    cells.push_back({r, 1, d});
    cells.push_back({r, 2, type});
    cells.push_back({r, 14, up});
    cells.push_back({r, 15, name});
  };
  row(2, 2, "AI16", 10, "first by address");
  row(3, 1, "DI", 11, "device 1");
  row(4, 2, "status di", 12, "status");
  row(5, 2, "DI", 13, "third");
  row(6, 2, "STATUS DI", 14, "second status");
  ASSERT_TRUE(Peer_write(cells, dir / "sorted.json", dir / "sorted.xlsx", true));
  auto image = Excel_image(20);
  Excel_import_result r;
  std::string failure;
  ASSERT_EQ(Import(*image, dir / "sorted.xlsx", r, failure), Excel_outcome::Done) << failure;
  EXPECT_EQ(r.status_skipped, 1);
  EXPECT_EQ(r.rows_read, 4);
  ASSERT_TRUE(Apply_excel_import(*image, r));
  ASSERT_EQ(image->Device(1).objects, 3);
  EXPECT_EQ(Name(*image, 1, 0), "status");
  EXPECT_EQ(Word(*image, 1, 0, 2), 12);
  EXPECT_EQ(Name(*image, 1, 1), "first by address");
  EXPECT_EQ(Word(*image, 1, 1, 1), 1);
  EXPECT_EQ(Name(*image, 1, 2), "third");
  // Device 1 had no status row: a new one stands before its row.
  ASSERT_EQ(image->Device(0).objects, 2);
  EXPECT_EQ(Name(*image, 0, 0), "");
  EXPECT_EQ(Word(*image, 0, 0, 4), KV8_status_down_low);
  EXPECT_EQ(Name(*image, 0, 1), "device 1");
}

TEST(KV8_excel, CancelInTheExportLeavesNoFileAndKeepsAnOlderOne) {
  Test_folder dir;
  auto image = Rich_image();
  std::string failure;
  EXPECT_EQ(Export(*image, dir / "new.xlsx", failure, 3), Excel_outcome::Cancelled);
  EXPECT_FALSE(File_exists(dir / "new.xlsx"));
  dir.Write("old.xlsx", "the older export");
  EXPECT_EQ(Export(*image, dir / "old.xlsx", failure, 1), Excel_outcome::Cancelled);
  std::string bytes;
  ASSERT_TRUE(Read_binary_file(dir / "old.xlsx", bytes));
  EXPECT_EQ(bytes, "the older export");
  EXPECT_EQ(List_folder(dir.Path()).size(), 1u) << "nothing left beside it";
  // A folder that does not exist: a failure, and no file either.
  EXPECT_EQ(Export(*image, dir / "none/x.xlsx", failure), Excel_outcome::Failed);
  EXPECT_FALSE(failure.empty());
}

TEST(KV8_excel, CancelAndFailuresOfTheImportReturnNothingToApply) {
  Test_folder dir;
  auto image = Rich_image();
  std::string failure;
  ASSERT_EQ(Export(*image, dir / "t.xlsx", failure), Excel_outcome::Done);
  Excel_import_result r;
  EXPECT_EQ(Import(*image, dir / "t.xlsx", r, failure, 5), Excel_outcome::Cancelled);
  EXPECT_TRUE(r.counts.empty());
  // An old binary workbook is no zip container.
  dir.Write("old.xls", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(500, '\0'));
  EXPECT_EQ(Import(*image, dir / "old.xls", r, failure), Excel_outcome::Failed);
  EXPECT_NE(failure.find("not an .xlsx workbook"), std::string::npos) << failure;
  EXPECT_EQ(Import(*image, dir / "missing.xlsx", r, failure), Excel_outcome::Failed);
  // More objects than the gateway holds.
  std::vector<Peer_value> cells = Heading_cells();
  for (int k = 0; k < 980; ++k) cells.push_back({k + 2, 1, 1 + k % 20});
  ASSERT_TRUE(Peer_write(cells, dir / "many.json", dir / "many.xlsx", false));
  EXPECT_EQ(Import(*image, dir / "many.xlsx", r, failure), Excel_outcome::Failed);
  EXPECT_EQ(failure, "the sheet holds more than 999 objects");
  EXPECT_TRUE(r.counts.empty());
}

// Runs a transfer of the real thread to its end with the main loop running.
struct Excel_run {
  Recording_dialogs dialogs;
  Excel_host host;
  TExcelDKV8 window;
};

TEST(KV8_excel_thread, AnImportReplacesTheObjectsOnTheMainThreadAndRefreshesTheGrids) {
  Test_folder dir;
  Excel_run run;
  auto source = Rich_image();
  std::string failure;
  ASSERT_EQ(Export(*source, dir / "t.xlsx", failure), Excel_outcome::Done);
  auto image = Excel_image(20);
  image->Set_current_device(4);
  ASSERT_TRUE(Start_excel_thread(run.window, dir / "t.xlsx", Excel_direction::Import, image, run.host));
  EXPECT_EQ(run.window.Comp("Label1").text, "Import");
  EXPECT_TRUE(run.window.visible);
  EXPECT_TRUE(run.host.running);
  EXPECT_FALSE(Start_excel_thread(run.window, dir / "t.xlsx", Excel_direction::Export, image, run.host))
      << "one transfer at a time";
  ASSERT_TRUE(Wait_excel_thread());
  EXPECT_FALSE(run.host.running);
  EXPECT_EQ(image->Objects_total(), 27);
  EXPECT_EQ(Name(*image, 0, 1), "Breaker Q1");
  EXPECT_EQ(run.host.refreshed, 1);
  EXPECT_EQ(run.host.refresh_mode, 1);
  EXPECT_EQ(run.host.filled_device, 4);
  EXPECT_EQ(run.host.filled_row, -1);
  EXPECT_EQ(run.window.ProgressBar1().maximum, 27);
  EXPECT_EQ(run.window.ProgressBar1().position, 27);
  EXPECT_FALSE(run.window.visible);
  EXPECT_EQ(run.host.closed, 1) << "E and I enabled again";
  ASSERT_EQ(run.dialogs.messages.size(), 1u);
  EXPECT_EQ(run.dialogs.messages[0], "Import: 27 rows read, 0 rows without a device number skipped.");
  EXPECT_EQ(run.host.error_label, "-");
}

TEST(KV8_excel_thread, AFailedImportLeavesTheImageAndSaysWhyInTheWindowAndLabel26) {
  Test_folder dir;
  Excel_run run;
  auto image = Rich_image();
  const std::vector<KV8_word_cell> before = [&] {
    std::vector<KV8_word_cell> w;
    for (size_t i = 0; i < image->Word_cell_count(); ++i) w.push_back(image->Cell(static_cast<int32_t>(i)));
    return w;
  }();
  dir.Write("bad.xlsx", "PK\x03\x04 but no zip");
  ASSERT_TRUE(Start_excel_thread(run.window, dir / "bad.xlsx", Excel_direction::Import, image, run.host));
  ASSERT_TRUE(Wait_excel_thread());
  ASSERT_EQ(image->Word_cell_count(), before.size());
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(image->Cell(static_cast<int32_t>(i)).value, before[i].value);
  EXPECT_EQ(Name(*image, 0, 1), "Breaker Q1");
  EXPECT_EQ(run.host.refreshed, 0);
  ASSERT_EQ(run.dialogs.messages.size(), 1u);
  EXPECT_EQ(run.host.error_label.rfind("Vale Faili nimi: not a workbook", 0), 0u) << run.host.error_label;
  EXPECT_EQ(run.dialogs.messages[0], run.host.error_label) << "the box says why too";
  EXPECT_EQ(run.window.Comp("Label2").text, run.host.error_label);
  EXPECT_TRUE(run.window.visible) << "open until the operator closes it";
  EXPECT_EQ(run.host.closed, 0);
  EXPECT_FALSE(run.host.running);
  run.window.Handle("Button1");
  EXPECT_FALSE(run.window.visible);
  EXPECT_EQ(run.host.closed, 1);
}

// Every word and name of the image, to see that a refused import changed
// nothing.
struct Image_copy {
  std::vector<uint16_t> words;
  std::vector<std::string> names;
  bool operator==(const Image_copy&) const = default;
};
Image_copy Copy_of(TKV8_class& image) {
  Image_copy c;
  for (size_t i = 0; i < image.Word_cell_count(); ++i) c.words.push_back(image.Cell(static_cast<int32_t>(i)).value);
  for (int32_t g = 0; g < image.Objects_total(); ++g) c.names.push_back(image.Get_obj_name(g));
  return c;
}

// The export of Rich_image, edited as an operator would in a spreadsheet.
// Its rows: 3 and 4 the Modbus device's objects, 6 the 103 device's, 8
// the 101 device's.
struct Sheet_edit {
  const char* what;
  std::vector<Peer_value> cells;
  std::string refused;  // the cells the box names after its first line
  std::vector<std::string> merged = {};  // ranges merged after the edit
};

// Rich_image's export edited by the cells, as e.xlsx in dir.
::testing::AssertionResult Edited_export(const Test_folder& dir, const std::vector<Peer_value>& cells,
                                         const std::vector<std::string>& merged = {}) {
  std::string failure;
  if (Export(*Rich_image(), dir / "t.xlsx", failure) != Excel_outcome::Done)
    return ::testing::AssertionFailure() << failure;
  if (!Peer_edit(dir / "t.xlsx", cells, dir / "e.json", dir / "e.xlsx", merged))
    return ::testing::AssertionFailure() << "openpyxl did not save the edited workbook";
  return ::testing::AssertionSuccess();
}

// Imports e.xlsx of dir into the image through the progress window and the
// thread, to its end.
::testing::AssertionResult Import_through_window(Excel_run& run, const Test_folder& dir,
                                                 std::shared_ptr<TKV8_class> image) {
  if (!Start_excel_thread(run.window, dir / "e.xlsx", Excel_direction::Import, std::move(image), run.host))
    return ::testing::AssertionFailure() << "the transfer did not start";
  if (!Wait_excel_thread()) return ::testing::AssertionFailure() << "the transfer did not end";
  return ::testing::AssertionSuccess();
}

// Imports e.xlsx of dir through the window into an image with an object of
// its own, an import that must be refused: the box's text; the image stays.
// An image with an object of its own that e.xlsx is imported into.
struct Window_import {
  Excel_run run;
  std::shared_ptr<TKV8_class> image = Excel_image(20);
  Image_copy before;
  Window_import() {
    Add_object(*image, 9, {1, 2, 3, 4, 5, 6, 7}, "kept");
    before = Copy_of(*image);
  }
  ::testing::AssertionResult Of(const Test_folder& dir) { return Import_through_window(run, dir, image); }
};
std::string Refused_box(const Test_folder& dir) {
  Window_import w;
  EXPECT_TRUE(w.Of(dir));
  EXPECT_TRUE(Copy_of(*w.image) == w.before) << "the image as it was";
  EXPECT_EQ(w.run.host.refreshed, 0);
  EXPECT_EQ(w.run.dialogs.messages.size(), 1u);
  return w.run.dialogs.messages.empty() ? std::string() : w.run.dialogs.messages[0];
}

TEST(KV8_excel_thread, ACellTheRecordCannotHoldRefusesTheImportNamingItAndTheImageStays) {
  const std::string one = "Import refused, the configuration is as it was: 1 cell cannot be held as written\n";
  const Sheet_edit cases[] = {
      {"a Modbus down address past its word", {{3, 3, 70000}},
       "Sheet1 row 3 column C (obj. address (down)): \"70000\" outside 0 to 65535."},
      {"a down address past 24 bits", {{8, 3, 16777216}},
       "Sheet1 row 8 column C (obj. address (down)): \"16777216\" outside 0 to 16777215."},
      {"an up address past 24 bits", {{4, 14, 16777216}},
       "Sheet1 row 4 column N (obj. addrss (up)): \"16777216\" outside 0 to 16777215."},
      {"min past a signed word", {{3, 8, 70000}}, "Sheet1 row 3 column H (Min): \"70000\" outside -32768 to 32767."},
      {"max below a signed word", {{3, 9, -32769}}, "Sheet1 row 3 column I (Max): \"-32769\" outside -32768 to 32767."},
      {"a fraction in an address", {{3, 3, 40001.5}},
       "Sheet1 row 3 column C (obj. address (down)): \"40001.5\" not a whole number."},
      {"a unit after a number", {{3, 8, "1000 kV"}}, "Sheet1 row 3 column H (Min): \"1000 kV\" not a number."},
      {"a percent sign in the dead band", {{3, 7, "1,5%"}}, "Sheet1 row 3 column G (Deadband %): \"1,5%\" not a number."},
      {"a dead band past its word", {{3, 7, 400}},
       "Sheet1 row 3 column G (Deadband %): \"400\" outside -327.68 to 327.67."},
      {"a type not in the list", {{4, 2, "AI 16"}}, "Sheet1 row 4 column B (Type): \"AI 16\" not an object type."},
      {"a port cell other than Y or N", {{3, 10, "no"}}, "Sheet1 row 3 column J (Port 1): \"no\" not Y or N."},
      {"a port cell holding a number", {{4, 13, 1}}, "Sheet1 row 4 column M (Port 4): \"1\" not Y or N."},
      {"a 103 function type past its byte", {{6, 4, 256}}, "Sheet1 row 6 column D (Fn. code): \"256\" outside 0 to 255."},
      {"a 103 index as text", {{6, 6, "7a"}}, "Sheet1 row 6 column F (Index): \"7a\" not a number."},
      {"a long text on lines of its own", {{3, 14, QString::fromStdString("up\n" + std::string(60, 'x'))}},
       "Sheet1 row 3 column N (obj. addrss (up)): \"up " + std::string(37, 'x') + "...\" not a number."},
      // A device number the row cannot go to is no row to pass over.
      {"a device number TRUE", {{3, 1, true}}, "Sheet1 row 3 column A (Device nr): \"TRUE\" not a device number from 1 to 20."},
      {"a device number 1.5", {{3, 1, 1.5}}, "Sheet1 row 3 column A (Device nr): \"1.5\" not a device number from 1 to 20."},
      {"a device number 0", {{4, 1, 0}}, "Sheet1 row 4 column A (Device nr): \"0\" not a device number from 1 to 20."},
      {"a device number past the devices", {{4, 1, 21}},
       "Sheet1 row 4 column A (Device nr): \"21\" not a device number from 1 to 20."},
      {"a device number with a letter", {{3, 1, "1x"}},
       "Sheet1 row 3 column A (Device nr): \"1x\" not a device number from 1 to 20."},
      // The grid keeps DO_INVERT for a Modbus device.
      {"DO_INVERT on an IEC 60870-5-101 device", {{8, 2, "DO_INVERT"}},
       "Sheet1 row 8 column B (Type): \"DO_INVERT\" is a type of a Modbus device only."},
      {"do_invert on an IEC 60870-5-103 device", {{6, 2, "do_invert"}},
       "Sheet1 row 6 column B (Type): \"do_invert\" is a type of a Modbus device only."},
      // Names the copy file could not carry back.
      {"a name on two lines", {{3, 15, "Breaker\nQ1"}},
       "Sheet1 row 3 column O (object name): \"Breaker Q1\" holds a line break."},
      {"a name longer than the copy file keeps", {{4, 15, QString(1025, QChar(0xF5))}},
       "Sheet1 row 4 column O (object name): \"" + Repeated("\xC3\xB5", 20) + "...\" is longer than 1024 characters."},
      {"a name with a letter Windows-1257 lacks", {{4, 15, QString::fromUtf8("\xCE\xA9-meter")}},
       "Sheet1 row 4 column O (object name): \"\xCE\xA9-meter\" holds a character that Windows-1257 lacks."},
      // Merged cells show one value over cells that hold none.
      {"a type merged over two rows", {}, "Sheet1 row 3 column B (Type): \"DO_INVERT\" is merged over B3:B4, which "
       "holds a value in its first cell alone.", {"B3:B4"}},
      {"an up address merged over the name", {}, "Sheet1 row 3 column N (obj. addrss (up)): \"70537\" is merged over "
       "N3:O3, which holds a value in its first cell alone.", {"N3:O3"}},
  };
  for (const Sheet_edit& c : cases) {
    SCOPED_TRACE(c.what);
    Test_folder dir;
    ASSERT_TRUE(Edited_export(dir, c.cells, c.merged));
    Window_import w;
    auto& [run, image, before] = w;
    ASSERT_TRUE(w.Of(dir));
    ASSERT_EQ(run.dialogs.messages.size(), 1u);
    EXPECT_EQ(run.dialogs.messages[0], one + c.refused);
    EXPECT_TRUE(Copy_of(*image) == before) << "the image as it was";
    EXPECT_EQ(Name(*image, 9, 1), "kept");
    EXPECT_EQ(run.host.refreshed, 0);
    EXPECT_EQ(run.host.error_label, one.substr(0, one.size() - 1));
    EXPECT_EQ(run.window.Comp("Label2").text, run.dialogs.messages[0]);
    EXPECT_TRUE(run.window.visible) << "open until the operator closes it";
    run.window.Handle("Button1");
  }
}

TEST(KV8_excel_thread, ARefusalNamesTheFirstTenCellsInSheetOrderAndCountsTheRest) {
  Test_folder dir;
  ASSERT_TRUE(Edited_export(dir, {{4, 14, -1}, {3, 2, "bogus"}, {3, 13, "x"}, {3, 12, "x"}, {3, 11, "x"},
                                  {3, 10, "x"}, {3, 8, 1e6}, {4, 9, 0.5}, {4, 3, "40001 "}, {6, 5, 300},
                                  {8, 3, "abc"}, {12, 8, true}}));
  EXPECT_EQ(Refused_box(dir),
            "Import refused, the configuration is as it was: 11 cells cannot be held as written\n"
            "Sheet1 row 3 column B (Type): \"bogus\" not an object type\n"
            "Sheet1 row 3 column H (Min): \"1000000\" outside -32768 to 32767\n"
            "Sheet1 row 3 column J (Port 1): \"x\" not Y or N\n"
            "Sheet1 row 3 column K (Port 2): \"x\" not Y or N\n"
            "Sheet1 row 3 column L (Port 3): \"x\" not Y or N\n"
            "Sheet1 row 3 column M (Port 4): \"x\" not Y or N\n"
            "Sheet1 row 4 column I (Max): \"0.5\" not a whole number\n"
            "Sheet1 row 4 column N (obj. addrss (up)): \"-1\" outside 0 to 16777215\n"
            "Sheet1 row 6 column E (Info nr.): \"300\" outside 0 to 255\n"
            "Sheet1 row 8 column C (obj. address (down)): \"abc\" not a number\n"
            "and 1 more.")
      << "\"40001 \" is a number with a space after it";
}

TEST(KV8_excel_thread, CellsAtTheEdgesOfTheirFieldsAndEmptyCellsComeIn) {
  Test_folder dir;
  ASSERT_TRUE(Edited_export(dir, {{3, 2, "di_single"}, {3, 3, 65535}, {3, 7, QJsonValue()}, {3, 8, -32768},
                                  {3, 9, "32767"}, {3, 10, "n"}, {3, 11, " Y "}, {3, 14, 16777215}, {6, 4, 255},
                                  {6, 5, QJsonValue()}, {8, 3, 16777215.0}, {8, 7, -327.68},
                                  {4, 15, QString(1024, QChar(0xF5))}}));
  Excel_run run;
  auto image = Excel_image(20);
  ASSERT_TRUE(Import_through_window(run, dir, image));
  ASSERT_EQ(run.dialogs.messages.size(), 1u);
  EXPECT_EQ(run.dialogs.messages[0], "Import: 27 rows read, 0 rows without a device number skipped.");
  EXPECT_EQ(Word(*image, 0, 1, 1), 0x0809) << "DI_SINGLE, port 1 off";
  EXPECT_EQ(Word(*image, 0, 1, 2), 0xFFFF);
  EXPECT_EQ(Word(*image, 0, 1, 3), 0x00FF) << "no inversion mark, up address bits 16..23";
  EXPECT_EQ(Word(*image, 0, 1, 4), 65535);
  EXPECT_EQ(Word(*image, 0, 1, 5), 0) << "an empty dead band";
  EXPECT_EQ(Word(*image, 0, 1, 6), 32767);
  EXPECT_EQ(Word(*image, 0, 1, 7), 0x8000);
  EXPECT_EQ(Word(*image, 1, 1, 4), 0x00FF) << "an empty information number";
  EXPECT_EQ(Word(*image, 2, 1, 3), 0xFF03) << "down address bits 16..23, the up address's kept";
  EXPECT_EQ(Word(*image, 2, 1, 4), 0xFFFF);
  EXPECT_EQ(Word(*image, 2, 1, 5), static_cast<uint16_t>(-32768));
  EXPECT_EQ(Name(*image, 0, 1), "Breaker Q1");
  EXPECT_EQ(Name(*image, 0, 2), Repeated("\xC3\xB5", 1024)) << "the longest name the copy file keeps";
}

// A workbook's own sheet before the objects' (notes, an empty sheet) is
// passed over; without a sheet under the headings, or without a record
// under them, nothing is imported.
TEST(KV8_excel_thread, TheObjectSheetIsFoundByItsHeadingsAndASheetWithoutARecordChangesNothing) {
  std::vector<Peer_value> objects = Heading_cells();
  for (const Peer_value& v : std::vector<Peer_value>{{2, 1, 2}, {2, 2, "STATUS DI"}, {3, 1, 2}, {3, 2, "AI16"},
                                                     {3, 14, 300}, {3, 15, "pump"}})
    objects.push_back(v);
  std::vector<Peer_value> shifted;
  for (Peer_value v : objects) shifted.push_back({v.row + 1, v.column, v.value});
  shifted.push_back({1, 1, "KV8 objects"});
  std::vector<Peer_value> no_record = Heading_cells();
  no_record.push_back({2, 2, "DI"});
  no_record.push_back({3, 15, "no device"});
  const std::string headings =
      "no sheet of the workbook holds the object headings in row 1, columns A to O: \"Device nr\", \"Type\", "
      "\"obj. address (down)\", \"Fn. code\", \"Info nr.\", \"Index\", \"Deadband %\", \"Min\", \"Max\", \"Port 1\", "
      "\"Port 2\", \"Port 3\", \"Port 4\", \"obj. addrss (up)\", \"object name\"";
  const std::string refused = "Import refused, the configuration is as it was: ";
  struct Case {
    const char* what;
    std::vector<Peer_sheet_spec> sheets;
    std::string box;  // "" : imported
  };
  const Case cases[] = {
      {"notes before the objects", {{"Notes", {{1, 1, "Read me"}, {2, 1, 5}}, {}}, {"Objects", objects, {}}}, ""},
      {"an empty sheet before the objects", {{"Empty", {}, {}}, {"Objects", objects, {}}}, ""},
      {"headings in lower case", {{"", [&] {
         std::vector<Peer_value> v = objects;
         for (Peer_value& c : v)
           if (c.row == 1) c.value = " " + c.value.toString().toLower();
         return v;
       }(), {}}}, ""},
      {"a first row that is not the headings", {{"Notes", {{1, 1, "Device"}, {1, 2, "Type"}, {2, 1, 1}}, {}}},
       refused + headings + " (sheets read: \"Notes\")."},
      {"the headings in row 2", {{"", shifted, {}}, {"Empty", {}, {}}},
       refused + headings + " (sheets read: \"Sheet\", \"Empty\")."},
      {"the headings alone", {{"", Heading_cells(), {}}},
       refused + "no row of the sheet Sheet holds an object record (a device number from 1 to 20 in column A)."},
      {"rows without a device number", {{"Objects", no_record, {}}},
       refused + "no row of the sheet Objects holds an object record (a device number from 1 to 20 in column A)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Test_folder dir;
    ASSERT_TRUE(Peer_write_sheets("write", c.sheets, dir / "e.json", dir / "e.xlsx"));
    Window_import w;
    auto& [run, image, before] = w;
    ASSERT_TRUE(w.Of(dir));
    ASSERT_EQ(run.dialogs.messages.size(), 1u);
    if (c.box.empty()) {
      EXPECT_EQ(run.dialogs.messages[0],
                "Import: 2 rows read, 0 rows without a device number skipped, 19 devices given a new status object.");
      ASSERT_EQ(image->Device(1).objects, 2);
      EXPECT_EQ(Name(*image, 1, 1), "pump");
      EXPECT_EQ(Word(*image, 1, 1, 2), 300);
      EXPECT_EQ(image->Objects_total(), 21);
      continue;
    }
    EXPECT_EQ(run.dialogs.messages[0], c.box);
    EXPECT_EQ(run.host.error_label, c.box);
    EXPECT_TRUE(Copy_of(*image) == before) << "the image as it was";
    EXPECT_EQ(run.host.refreshed, 0);
    EXPECT_TRUE(run.window.visible);
    run.window.Handle("Button1");
  }
}

// openpyxl, as generators do, writes formulas without a cached value: no
// cell of the record can take such a formula's result.
TEST(KV8_excel_thread, AFormulaWithoutACachedValueIsRefusedByItsCell) {
  Test_folder dir;
  std::vector<Peer_value> cells = Heading_cells();
  for (const Peer_value& v : std::vector<Peer_value>{
           {2, 1, 1}, {2, 2, "STATUS DI"}, {3, 1, 1}, {3, 2, "AI16"}, {3, 3, "=5+5"}, {3, 7, "=1.5"},
           {3, 8, "=-50*2"}, {3, 15, "=\"pump\"&\"1\""}, {4, 1, "=1"}, {4, 2, "DI"}, {4, 15, "lost row"},
           {5, 1, 1}, {5, 2, "=\"DO\""}, {5, 10, "=\"N\""}, {5, 14, "=70+7"}})
    cells.push_back(v);
  ASSERT_TRUE(Peer_write_as("write-formulas", cells, dir / "e.json", dir / "e.xlsx"));
  EXPECT_EQ(Refused_box(dir),
            "Import refused, the configuration is as it was: 8 cells cannot be held as written\n"
            "Sheet row 3 column C (obj. address (down)): \"=5+5\" holds a formula without a value\n"
            "Sheet row 3 column G (Deadband %): \"=1.5\" holds a formula without a value\n"
            "Sheet row 3 column H (Min): \"=-50*2\" holds a formula without a value\n"
            "Sheet row 3 column O (object name): \"=\"pump\"&\"1\"\" holds a formula without a value\n"
            "Sheet row 4 column A (Device nr): \"=1\" holds a formula without a value\n"
            "Sheet row 5 column B (Type): \"=\"DO\"\" holds a formula without a value\n"
            "Sheet row 5 column J (Port 1): \"=\"N\"\" holds a formula without a value\n"
            "Sheet row 5 column N (obj. addrss (up)): \"=70+7\" holds a formula without a value.");
}

TEST(KV8_excel_thread, AWorkbookTooLargeIsRefusedWithTheReasonInTheBox) {
  Test_folder dir;
  {
    std::ofstream f(dir / "e.xlsx", std::ios::binary);
    f << "PK";
  }
  std::filesystem::resize_file(dir / "e.xlsx", static_cast<uintmax_t>(Excel_max_file_bytes) + 1);
  Excel_run run;
  auto image = Rich_image();
  const Image_copy before = Copy_of(*image);
  ASSERT_TRUE(Import_through_window(run, dir, image));
  const std::string why =
      "Import refused, the configuration is as it was: the file holds 33554433 bytes, more than the 33554432 "
      "(32 MiB) a workbook of objects may hold.";
  ASSERT_EQ(run.dialogs.messages.size(), 1u);
  EXPECT_EQ(run.dialogs.messages[0], why);
  EXPECT_EQ(run.host.error_label, why);
  EXPECT_EQ(run.window.Comp("Label2").text, why);
  EXPECT_TRUE(Copy_of(*image) == before);
}

TEST(KV8_excel_thread, CancelOfAnImportKeepsTheConfigurationAndSaysSo) {
  Test_folder dir;
  Excel_run run;
  auto source = Rich_image();
  std::string failure;
  ASSERT_EQ(Export(*source, dir / "t.xlsx", failure), Excel_outcome::Done);
  auto image = Excel_image(20);
  Add_object(*image, 9, {1, 2, 3, 4, 5, 6, 7}, "kept");
  ASSERT_TRUE(Start_excel_thread(run.window, dir / "t.xlsx", Excel_direction::Import, image, run.host));
  // The border icon while the thread waits for its first step: a "Cancel"
  // that keeps the window until the transfer has ended.
  run.window.Closed();
  EXPECT_TRUE(run.window.visible);
  EXPECT_EQ(run.host.closed, 0);
  ASSERT_TRUE(Wait_excel_thread());
  EXPECT_EQ(image->Objects_total(), 21);
  EXPECT_EQ(Name(*image, 9, 1), "kept");
  EXPECT_EQ(run.host.refreshed, 0);
  ASSERT_EQ(run.dialogs.messages.size(), 1u);
  EXPECT_EQ(run.dialogs.messages[0], "Import cancelled: the configuration is as it was.");
  EXPECT_FALSE(run.window.visible);
  EXPECT_EQ(run.host.closed, 1);
}

TEST(KV8_excel_thread, AnExportThatCannotBeWrittenSaysErrorWithExcel) {
  Test_folder dir;
  Excel_run run;
  auto image = Rich_image();
  ASSERT_TRUE(Start_excel_thread(run.window, dir / "no/such/folder.xlsx", Excel_direction::Export, image, run.host));
  EXPECT_EQ(run.window.Comp("Label1").text, "Export");
  ASSERT_TRUE(Wait_excel_thread());
  ASSERT_EQ(run.dialogs.messages.size(), 1u);
  EXPECT_EQ(run.host.error_label.rfind("Error with excel: cannot create ", 0), 0u) << run.host.error_label;
  EXPECT_EQ(run.dialogs.messages[0], run.host.error_label);
  EXPECT_TRUE(run.window.visible);
  // A good one afterwards; the window is ready again.
  run.window.Close();
  ASSERT_TRUE(Start_excel_thread(run.window, dir / "ok.xlsx", Excel_direction::Export, image, run.host));
  ASSERT_TRUE(Wait_excel_thread());
  EXPECT_TRUE(File_exists(dir / "ok.xlsx"));
  EXPECT_EQ(run.window.Comp("Label2").text, "");
  EXPECT_FALSE(run.window.visible);
  EXPECT_EQ(run.host.closed, 2);
  EXPECT_EQ(run.window.ProgressBar1().maximum, 27);
}

TEST(KV8_excel_windows, TheProgressWindowAndTheHelpTexts) {
  TExcelDKV8 w;
  EXPECT_EQ(w.caption, "ExcelDKV8");
  EXPECT_EQ(w.Colour("Label1"), "red");
  EXPECT_EQ(w.Comp("Button1").text, "Cancel");
  EXPECT_EQ(w.ProgressBar1().maximum, 10000);
  EXPECT_EQ(w.ProgressBar1().minimum, 1);
  EXPECT_EQ(w.ProgressBar1().position, 1);
  Excel_abort = 0;
  w.Button1Click();
  EXPECT_EQ(Excel_abort.load(), 1);

  TProtHelp h;
  EXPECT_EQ(h.caption, "Protocol version help");
  h.Show_protocol_version_help();
  EXPECT_EQ(h.caption, "Help: Protocol version");
  EXPECT_TRUE(h.visible);
  EXPECT_TRUE(h.Comp("Memo1").visible);
  EXPECT_FALSE(h.Comp("Memo2").visible);
  ASSERT_EQ(Protocol_version_help_lines.size(), 24u);
  EXPECT_EQ(Protocol_version_help_lines[16], std::string(86, '-'));
  EXPECT_EQ(h.Comp("Memo1").text.substr(0, 38), "Modbus protocol versions:\n0 - standard");
  EXPECT_EQ(h.Comp("Memo1").text.substr(h.Comp("Memo1").text.size() - 19), "eg. (4+32+128=164).");
  h.Show_port_number_help();
  EXPECT_EQ(h.caption, "Help: Port numbers");
  EXPECT_FALSE(h.Comp("Memo1").visible);
  EXPECT_TRUE(h.Comp("Memo2").visible);
  EXPECT_EQ(h.Comp("Memo2").text, "port\n1:\n2:\n3:\n4:\n\n500: DO/DI");
  EXPECT_EQ(Excel_file_question().filter, "Excel file|*.xlsx");
}

TEST(KV8_excel_windows, TheKV8WindowsButtonsReachTheProgramsWindows) {
  Test_folder dir;
  Recording_dialogs dialogs;
  Excel_host host;
  TProtHelp* help = Protocol_help_window();
  ASSERT_NE(help, nullptr);
  EXPECT_EQ(Protocol_help_window(), help) << "one window";
  help->Show_port_number_help();
  EXPECT_TRUE(Window("TProtHelp")->visible);
  auto image = Excel_image(20);
  ASSERT_TRUE(Start_excel_thread(dir / "e.xlsx", Excel_direction::Export, image, host));
  ASSERT_NE(Excel_dialog_window(), nullptr);
  EXPECT_TRUE(Excel_dialog_window()->visible);
  ASSERT_TRUE(Wait_excel_thread());
  EXPECT_TRUE(File_exists(dir / "e.xlsx"));
  EXPECT_EQ(host.closed, 1);
  Destroy_all_windows();
}

// A zip container of the test's own parts, as its bytes.
std::string Zip(const Test_folder& dir, const std::vector<std::pair<std::string, std::string>>& parts) {
  const std::string path = dir / "crafted.zip";
  int e = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &e);
  if (!z) return {};
  for (const auto& [name, bytes] : parts) {
    zip_source_t* s = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
  }
  zip_close(z);
  std::string out;
  Read_binary_file(path, out);
  return out;
}

const char* Rels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"r1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"xl/workbook.xml\"/></Relationships>";
const char* Book =
    "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
    "<sheet name=\"S\" sheetId=\"1\" r:id=\"rS\"/></sheets></workbook>";
const char* Book_rels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rS\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
    "Target=\"../sheets/first.xml\"/>"
    "<Relationship Id=\"rT\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
    "Target=\"/xl/strings.xml\"/></Relationships>";
const char* Strings =
    "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><si><t>one</t></si>"
    "<si><r><t>tw</t></r><r><t>o</t></r><rPh><t>x</t></rPh></si><si><t>tab_x0009_end</t></si></sst>";

std::string Sheet(const std::string& data, const std::string& before = "") {
  return before + "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" + data +
         "</sheetData></worksheet>";
}

// A workbook of the parts above with the given sheet.
std::string Workbook_zip(const Test_folder& dir, const std::string& sheet) {
  return Zip(dir, {{"_rels/.rels", Rels},
                   {"xl/workbook.xml", Book},
                   {"xl/_rels/workbook.xml.rels", Book_rels},
                   {"xl/strings.xml", Strings},
                   {"sheets/first.xml", sheet}});
}

struct Crafted {
  const char* what;
  std::string sheet;
  std::string error;  // "" when it reads
};

TEST(Xlsx_reader, CraftedContainersReadWithinTheirBoundsOrFailWithTheReason) {
  Test_folder dir;
  const Crafted cases[] = {
      {"cells by reference, by position, every kind",
       Sheet("<row r=\"2\"><c r=\"B2\" t=\"s\"><v>1</v></c><c><v>2.5</v></c><c t=\"b\"><v>1</v></c>"
             "<c t=\"inlineStr\"><is><t>in</t><r><t>line</t></r></is></c><c t=\"str\"><v>f</v></c>"
             "<c t=\"s\"><v>2</v></c><c r=\"Z2\"><v>99</v></c></row><row><c t=\"e\"><v>#N/A</v></c></row>"),
       ""},
      {"a shared string that does not exist", Sheet("<row r=\"2\"><c r=\"A2\" t=\"s\"><v>3</v></c></row>"),
       "shared string 3 does not exist (cell A2)"},
      {"a negative string index", Sheet("<row r=\"2\"><c r=\"A2\" t=\"s\"><v>-1</v></c></row>"),
       "shared string -1 does not exist (cell A2)"},
      {"a column past XFD", Sheet("<row r=\"2\"><c r=\"XFE2\"><v>1</v></c></row>"), "bad cell reference XFE2"},
      {"a row past the last", Sheet("<row r=\"1048577\"><c><v>1</v></c></row>"), "bad row number 1048577"},
      {"a number that is none", Sheet("<row r=\"2\"><c r=\"A2\"><v>1e999</v></c></row>"), "bad number in cell A2"},
      {"entities of a document type",
       Sheet("<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>&a;</t></is></c></row>",
             "<!DOCTYPE worksheet [<!ENTITY a \"aaaaaaaaaa\">]>"),
       "part sheets/first.xml declares a document type"},
      {"broken XML", "<worksheet><sheetData><row>", "part sheets/first.xml"},
  };
  for (const Crafted& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = Workbook_zip(dir, c.sheet);
    Xlsx_sheet sheet;
    std::string error;
    const bool ok = Read_xlsx_first_sheet(bytes, 6, sheet, error);
    if (!c.error.empty()) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      EXPECT_TRUE(sheet.rows.empty());
      continue;
    }
    ASSERT_TRUE(ok) << error;
    ASSERT_EQ(sheet.rows.size(), 2u);
    EXPECT_EQ(sheet.last_row, 3);
    const std::vector<Xlsx_cell>& r = sheet.rows[0].cells;
    ASSERT_EQ(r.size(), 6u) << "column Z is not kept";
    EXPECT_TRUE(r[0].Empty());
    EXPECT_EQ(r[1].text, "two") << "runs joined, the phonetic run left out";
    EXPECT_EQ(r[2].number, 2.5);
    EXPECT_EQ(r[3].kind, Xlsx_cell::Kind::Boolean);
    EXPECT_EQ(r[4].text, "inline");
    EXPECT_EQ(r[5].text, "f");
    EXPECT_EQ(sheet.rows[1].number, 3);
    EXPECT_EQ(sheet.rows[1].cells[0].text, "#N/A");
  }
}

// Formulas without a cached value, as generators write them, read as empty
// cells, or as their formula text where the result is a text.
TEST(Xlsx_reader, AFormulaWithoutItsCachedValueIsReadAsEmptyOrItsText) {
  Test_folder dir;
  const std::string sheet =
      Sheet("<row r=\"2\"><c r=\"A2\"><f>B2+1</f><v></v></c><c r=\"B2\"><f>SUM(C2:D2)</f></c>"
            "<c r=\"C2\" t=\"str\"><f>CONCATENATE(\"a\";\"b\")</f><v/></c><c r=\"D2\" t=\"s\"><f>X1</f><v> </v></c>"
            "<c r=\"E2\" t=\"b\"><f>TRUE()</f><v></v></c><c r=\"F2\"><f>2*3</f><v>6</v></c></row>");
  Xlsx_sheet s;
  std::string error;
  ASSERT_TRUE(Read_xlsx_first_sheet(Workbook_zip(dir, sheet), 6, s, error)) << error;
  ASSERT_EQ(s.rows.size(), 1u);
  const std::vector<Xlsx_cell>& r = s.rows[0].cells;
  ASSERT_EQ(r.size(), 6u);
  EXPECT_TRUE(r[0].Empty());
  EXPECT_TRUE(r[1].Empty());
  EXPECT_EQ(r[0].formula, "B2+1");
  EXPECT_TRUE(r[2].Empty());
  EXPECT_EQ(r[2].formula, "CONCATENATE(\"a\";\"b\")");
  EXPECT_TRUE(r[3].Empty());
  EXPECT_TRUE(r[4].Empty());
  EXPECT_EQ(r[5].number, 6) << "a cached value is the cell's value";
}

// The ranges of merged cells, listed after the cells, as the reader gives
// them; a range that is none, or more of them than rows are kept, fails.
TEST(Xlsx_reader, MergedRangesAreReadWithinTheirBounds) {
  Test_folder dir;
  const auto merged = [](const std::string& ranges) {
    return "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>"
           "<row r=\"2\"><c r=\"A2\"><v>1</v></c></row></sheetData><mergeCells>" + ranges +
           "</mergeCells></worksheet>";
  };
  Xlsx_sheet s;
  std::string error;
  ASSERT_TRUE(Read_xlsx_first_sheet(Workbook_zip(dir, merged("<mergeCell ref=\"A2:B3\"/><mergeCell ref=\"AA7:AB7\"/><mergeCell ref=\"C5\"/>")),
                                    3, s, error))
      << error;
  ASSERT_EQ(s.merged.size(), 3u);
  EXPECT_EQ(s.merged[0].reference, "A2:B3");
  EXPECT_EQ(s.merged[0].first_row, 2);
  EXPECT_EQ(s.merged[0].last_row, 3);
  EXPECT_EQ(s.merged[0].first_column, 0);
  EXPECT_EQ(s.merged[0].last_column, 1);
  EXPECT_EQ(s.merged[1].first_column, 26) << "a range past the kept columns is kept too";
  EXPECT_EQ(s.merged[2].first_row, s.merged[2].last_row) << "one cell";
  EXPECT_EQ(s.merged[2].first_column, s.merged[2].last_column);
  for (const char* bad : {"B3:A2", "A2:", "A0:B1", "A2:XFE3", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Read_xlsx_first_sheet(Workbook_zip(dir, merged(std::string("<mergeCell ref=\"") + bad + "\"/>")), 3, s,
                                       error));
    EXPECT_EQ(error, std::string("bad merged cells ") + bad);
  }
  Xlsx_limits one;
  one.max_rows = 1;
  EXPECT_FALSE(Read_xlsx_first_sheet(Workbook_zip(dir, merged("<mergeCell ref=\"A2:B3\"/><mergeCell ref=\"C2:C3\"/>")),
                                     3, s, error, one));
  EXPECT_EQ(error, "more than 1 ranges of merged cells");
}

TEST(Xlsx_reader, ContainersPastTheBoundsAreRefused) {
  Test_folder dir;
  const std::string sheet = Sheet("<row r=\"1\"><c t=\"s\"><v>2</v></c></row>" + std::string(2000000, ' ') + "");
  const std::string bytes = Workbook_zip(dir, sheet);
  ASSERT_LT(bytes.size(), 20000u) << "a small file that unpacks large";
  Xlsx_sheet s;
  std::string error;
  ASSERT_TRUE(Read_xlsx_first_sheet(bytes, 3, s, error)) << error;
  EXPECT_EQ(s.rows[0].cells[0].text, "tab\tend");
  Xlsx_limits small;
  small.max_part_bytes = 1000000;
  EXPECT_FALSE(Read_xlsx_first_sheet(bytes, 3, s, error, small));
  EXPECT_EQ(error, "part sheets/first.xml is too large");
  small = {};
  small.max_total_bytes = 1500000;
  EXPECT_FALSE(Read_xlsx_first_sheet(bytes, 3, s, error, small));
  small = {};
  small.max_entries = 4;
  EXPECT_FALSE(Read_xlsx_first_sheet(bytes, 3, s, error, small));
  EXPECT_EQ(error, "too many parts in the workbook");
  small = {};
  small.max_rows = 0;
  EXPECT_FALSE(Read_xlsx_first_sheet(bytes, 3, s, error, small));
  EXPECT_EQ(error, "more than 0 rows");
  EXPECT_FALSE(Read_xlsx_first_sheet(Zip(dir, {{"a.txt", "x"}}), 3, s, error));
  EXPECT_EQ(error, "not an .xlsx workbook (no xl/workbook.xml)");
}

}  // namespace
