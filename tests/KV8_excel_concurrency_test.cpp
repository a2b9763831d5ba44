// The spreadsheet thread against the main thread's loop: while an export
// and an import run, the main thread keeps reading the shown image and its
// edits are refused; the worker steps the bar only through the main thread
// and touches the image only there, once its sheet has been read. "Cancel"
// comes at whatever moment the main thread gets to it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <thread>

#include "config_tools/ExcelDialogKV8.h"
#include "config_tools/KV8ToExcel.h"
#include "platform/Files.h"
#include "platform/Worker_thread.h"
#include "tests/KV8_excel_fixture.h"
#include "tests/Recording_dialogs.h"
#include "tests/Test_folder.h"

namespace {

// 999 objects over 20 devices, each with a name.
std::shared_ptr<TKV8_class> Full_image() {
  auto image = Excel_image(20);
  for (int g = 0; g < KV8_max_objects - 20; ++g)
    Add_object(*image, g % 20, {1, static_cast<uint16_t>(g), 0, static_cast<uint16_t>(g), 150, 10, 0},
               "object " + std::to_string(g));
  return image;
}

// Runs the loop until the transfer ends, trying an edit and reading the
// image at every turn; the edits that got through are counted.
int Run_with_edits(Excel_host& host, TKV8_class& image) {
  int accepted = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Excel_thread_running() && std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents();
    if (host.running && host.Edit_word(image, 3, 7)) ++accepted;
    (void)image.Objects_total();
    (void)image.Get_conf_word(image.Object_area() + 9);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_TRUE(Worker_thread::Wait_all_ended(10000));
  return accepted;
}

TEST(KV8_excel_concurrency, AnExportAndAnImportRunBesideTheMainLoopThatMayNotEdit) {
  Test_folder dir;
  Recording_dialogs dialogs;
  Excel_host host;
  TExcelDKV8 window;
  auto image = Full_image();
  ASSERT_EQ(image->Objects_total(), KV8_max_objects);
  ASSERT_TRUE(Start_excel_thread(window, dir / "all.xlsx", Excel_direction::Export, image, host));
  EXPECT_EQ(Run_with_edits(host, *image), 0);
  ASSERT_TRUE(File_exists(dir / "all.xlsx"));
  EXPECT_EQ(host.closed, 1);

  auto other = Excel_image(20);
  ASSERT_TRUE(Start_excel_thread(window, dir / "all.xlsx", Excel_direction::Import, other, host));
  EXPECT_EQ(Run_with_edits(host, *other), 0);
  EXPECT_EQ(other->Objects_total(), KV8_max_objects);
  EXPECT_EQ(other->Get_obj_name(other->Objects_before(5) + 3), image->Get_obj_name(image->Objects_before(5) + 3));
  EXPECT_EQ(host.refreshed, 1);
  EXPECT_EQ(host.closed, 2);
  EXPECT_FALSE(host.running);
  EXPECT_TRUE(host.Edit_word(*other, 3, 7)) << "edits again once it ended";
}

TEST(KV8_excel_concurrency, CancelAtAnyMomentLeavesAWholeResultOrNone) {
  Test_folder dir;
  Recording_dialogs dialogs;
  Excel_host host;
  TExcelDKV8 window;
  auto image = Full_image();
  std::string failure;
  {
    ExcelDB db;
    Counting_progress p;
    ASSERT_EQ(db.Excel_export(dir / "all.xlsx", Excel_rows_of(*image), p, failure), Excel_outcome::Done);
  }
  for (int turn = 0; turn < 6; ++turn) {
    SCOPED_TRACE(turn);
    const bool import = turn % 2 == 0;
    auto target = Excel_image(20);
    const std::string file = dir / (import ? "all.xlsx" : "out" + std::to_string(turn) + ".xlsx");
    ASSERT_TRUE(Start_excel_thread(window, file, import ? Excel_direction::Import : Excel_direction::Export,
                                   import ? target : image, host));
    for (int i = 0; i < turn * 40; ++i) QCoreApplication::processEvents();
    window.Handle("Button1");
    Run_with_edits(host, *target);
    if (import) {
      EXPECT_TRUE(target->Objects_total() == 20 || target->Objects_total() == KV8_max_objects);
    } else if (!dialogs.messages.empty() && dialogs.messages.back() == "Export cancelled: no file was written.") {
      EXPECT_FALSE(File_exists(file));
    }
    EXPECT_FALSE(window.visible);
  }
}

}  // namespace
