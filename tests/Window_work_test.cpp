// Long work off the window's thread: the main loop goes on while it runs,
// a second is refused, its failure reaches the caller, and a cancelled
// import or export through the menu's routine leaves the database file as
// it was and writes no file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Config_schema.h"
#include "core/Config_store.h"
#include "core/Main_window.h"
#include "core/Object_persistence.h"
#include "core/Reload.h"
#include "core/Settings_file.h"
#include "core/Windows.h"
#include "platform/Files.h"
#include "platform/Main_loop.h"
#include "platform/Worker_thread.h"
#include "program/Shared_state.h"
#include "screens/DbToExcel.h"
#include "screens/Obj_set.h"
#include "screens/Window_work.h"
#include "tests/Config_fixture.h"
#include "tests/Recording_dialogs.h"
#include "tests/Test_folder.h"
#include "tests/Ticking_clock.h"

namespace {

// The work waits until the main thread has run what it handed over, and
// meanwhile the main thread refuses a second work.
TEST(Window_work, TheMainLoopRunsWhileTheWorkWaitsAndASecondWorkIsRefused) {
  std::mutex m;
  std::condition_variable cv;
  bool ran = false, refused = false;
  const Work_end end = Run_off_the_window("work", "Cancel", [&](const Work_step&) {
    Worker_thread::Post_to_main([&] {
      try {
        Run_off_the_window("second", "Cancel", [](const Work_step&) {});
      } catch (const std::logic_error&) {
        refused = Window_work_running();
      }
      {
        std::lock_guard<std::mutex> l(m);
        ran = true;
      }
      cv.notify_all();
    });
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, std::chrono::seconds(60), [&] { return ran; });
  });
  EXPECT_EQ(end, Work_end::done);
  EXPECT_TRUE(ran) << "the main loop did not run while the work waited";
  EXPECT_TRUE(refused);
  EXPECT_FALSE(Window_work_running());
}

// A failure of the work is the caller's, and the next work runs.
TEST(Window_work, AFailureOfTheWorkReachesTheCallerAndTheNextWorkRuns) {
  EXPECT_THROW(Run_off_the_window("work", "Cancel", [](const Work_step&) { throw std::runtime_error("disk"); }),
               std::runtime_error);
  EXPECT_FALSE(Window_work_running());
  uint64_t seen = 0;
  EXPECT_EQ(Run_off_the_window("work", "Cancel", [&](const Work_step& step) {
              step(5, 10);
              seen = 5;
            }),
            Work_end::done);
  EXPECT_EQ(seen, 5u);
}

// The main window's close and the program's stop cancel through the window
// from the work's start, before its progress row shows.
TEST(Window_work, WorkOfItsFirstSecondIsCancelledThroughTheMainWindow) {
  Main_window_base main("TForm2_main", "PXR");
  std::mutex m;
  std::condition_variable cv;
  bool asked = false, could = false;
  const Work_end end = Run_off_the_window("work", "Cancel", [&](const Work_step& step) {
    Worker_thread::Post_to_main([&] {
      {
        std::lock_guard<std::mutex> l(m);
        could = static_cast<bool>(main.Cancel_work);
        if (could) main.Cancel_work();
        asked = true;
      }
      cv.notify_all();
    });
    {
      std::unique_lock<std::mutex> l(m);
      cv.wait_for(l, std::chrono::seconds(60), [&] { return asked; });
    }
    step(1, 10);
  });
  EXPECT_TRUE(could) << "nothing to cancel through";
  EXPECT_EQ(end, Work_end::cancelled);
  EXPECT_EQ(main.Work.percent, -1);
  EXPECT_FALSE(main.Cancel_work);
}

// A set signalled in the replacement folder while the work runs would be
// renamed over the file the work writes: it waits, its signal kept, and is
// taken once the work is over.
TEST(Window_work, TheReplacementFolderWaitsUntilTheWorkIsOver) {
  Reset_shared_state();
  Reset_reload_state();
  Test_folder dir;
  Working_folder = dir.Path();
  ASSERT_TRUE(Make_folder(Replace_folder()));
  dir.Write("config_replace/Refresh.cmp", "");
  const std::string signal = Replace_folder() + "Refresh.cmp";
  ASSERT_TRUE(File_exists(signal));
  std::mutex m;
  std::condition_variable cv;
  bool looked = false, kept = false;
  EXPECT_EQ(Run_off_the_window("work", "Cancel",
                               [&](const Work_step&) {
                                 Worker_thread::Post_to_main([&] {
                                   Reload_from_replace_folder();
                                   {
                                     std::lock_guard<std::mutex> l(m);
                                     kept = File_exists(signal);
                                     looked = true;
                                   }
                                   cv.notify_all();
                                 });
                                 std::unique_lock<std::mutex> l(m);
                                 cv.wait_for(l, std::chrono::seconds(60), [&] { return looked; });
                               }),
            Work_end::done);
  EXPECT_TRUE(looked);
  EXPECT_TRUE(kept) << "the set was taken while the work ran";
  // Over: the set is looked at (this one, incomplete, is moved aside).
  Reload_from_replace_folder();
  EXPECT_FALSE(File_exists(signal));
  Reset_reload_state();
  Reset_shared_state();
}

// The menu's routines on a database file, cancelled half way from the main
// window's progress row: the file's bytes as they were, no export file; and
// the same import not cancelled replaces the table.
TEST(Window_work, ACancelledImportOrExportLeavesTheDatabaseFileAsItWasAndWritesNoFile) {
  Reset_shared_state();
  Register_screens();
  Test_folder dir;
  Conf.data_path = dir.Path();
  const std::string db_file = dir / "config.sqlite";
  {
    auto db = Config_database::Open_file(db_file);
    db->Exec(Config_schema_sql());
    db->Begin();
    for (int64_t k = 1; k <= 3000; ++k)
      Insert_row(*db, "Objektid", {{"MOOTMISE_ID", k}, {"TUUP", std::string("AI")}, {"NIMI", std::string("vana")}});
    db->Commit();
  }
  Set_config_db(Config_database::Open_file(db_file, false));
  {
    Main_window_base main("TForm2_main", "PXR");
    auto* objects = dynamic_cast<TForm7_object_config*>(Create_window("TForm7_object_config"));
    ASSERT_NE(objects, nullptr);
    Recording_dialogs dialogs;
    Ticking_clock clock;
    // The file to import: the table's own export, every name another.
    dialogs.files = {dir / "objektid.csv"};
    Export_table_to_CSV(objects->DBGrid1);
    ASSERT_TRUE(dialogs.messages.empty()) << dialogs.messages[0];
    std::string file;
    ASSERT_TRUE(Read_binary_file(dir / "objektid.csv", file));
    for (size_t at = file.find("vana"); at != std::string::npos; at = file.find("vana", at)) file.replace(at, 4, "uus");
    dir.Write("objektid.csv", file);
    std::string before;
    ASSERT_TRUE(Read_binary_file(db_file, before));

    main.Draw_now = [&] {
      if (main.Work.percent >= 50 && main.Cancel_work) main.Cancel_work();
    };
    struct Case {
      const char* what;
      bool import;
      const char* file;
      const char* said;
    };
    const Case cases[] = {
        {"import", true, "objektid.csv", "Import katkestati: tabel jäi endiseks"},
        {"export", false, "out.csv", "Eksport katkestati: faili ei kirjutatud"},
    };
    for (const Case& c : cases) {
      dialogs.messages.clear();
      dialogs.files = {dir / c.file};
      if (c.import)
        Import_table_from_CSV(objects->DBGrid1);
      else
        Export_table_to_CSV(objects->DBGrid1);
      EXPECT_EQ(dialogs.messages, std::vector<std::string>{c.said}) << c.what;
      std::string after;
      ASSERT_TRUE(Read_binary_file(db_file, after));
      EXPECT_TRUE(after == before) << c.what << ": the database file changed";
      EXPECT_EQ(main.Work.percent, -1) << c.what << ": the row goes";
      EXPECT_FALSE(main.Cancel_work) << c.what;
    }
    EXPECT_FALSE(File_exists(dir / "out.csv"));
    for (const Folder_entry& e : List_folder(dir.Path())) EXPECT_EQ(e.name.find("out.csv"), std::string::npos) << e.name;

    // The object save of a minute that falls in the import: it would wait
    // for the import's transaction on the window's thread; it is asked for
    // again instead, and done after the import.
    std::optional<Save_result> saved_meanwhile;
    main.Draw_now = [&] {
      if (main.Work.percent >= 50 && !saved_meanwhile) saved_meanwhile = upd_obj_table(false);
    };
    Object_save_request = 0;
    dialogs.messages.clear();
    dialogs.informed.clear();
    dialogs.files = {dir / "objektid.csv"};
    Import_table_from_CSV(objects->DBGrid1);
    ASSERT_TRUE(saved_meanwhile.has_value());
    EXPECT_EQ(*saved_meanwhile, Save_result::busy);
    EXPECT_EQ(Object_save_request, 1);
    EXPECT_EQ(dir.Read("cs_log.txt").find("upd_obj_table"), std::string::npos)
        << "the save waited for the database: " << dir.Read("cs_log.txt");
    EXPECT_EQ(upd_obj_table(false), Save_result::saved);
    main.Draw_now = nullptr;
    ASSERT_EQ(dialogs.informed.size(), 1u) << (dialogs.messages.empty() ? "" : dialogs.messages[0]);
    EXPECT_EQ(dialogs.informed[0], "Objektid: loetud 3000 kirjet, vahele jäetud 0 rida");
    auto rows = Config_db()->Read("Objektid", "MOOTMISE_ID");
    ASSERT_TRUE(rows->Next());
    EXPECT_EQ(rows->Text("NIMI"), "uus");
  }
  Destroy_all_windows();
  Set_config_db(nullptr);
}

}  // namespace
