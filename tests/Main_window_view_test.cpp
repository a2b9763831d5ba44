// The main window's view shows its model: menus as the model has them, the
// role labels, and closing ends the loop. Runs with the offscreen platform.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include <QMenu>
#include <QMenuBar>

#include "program/IEC_serv.h"
#include "core/Channel_table.h"
#include "core/Hand_over.h"
#include "core/Logs.h"
#include "core/Reload.h"
#include "core/Settings_file.h"
#include "platform/Files.h"
#include "core/Stand_in.h"
#include "platform/Clock.h"
#include "platform/Main_loop.h"
#include "platform/Platform_log.h"
#include "platform/System_layer.h"
#include "program/Main_window_view.h"
#include "program/Shared_state.h"
#include "core/Windows.h"
#include "screens/DbToExcel.h"
#include "screens/Screen.h"
#include "tests/Config_fixture.h"
#include "tests/Recording_dialogs.h"
#include "tests/Stderr_capture.h"
#include "tests/Test_folder.h"
#include "tests/Ticking_clock.h"
#include "tests/Window_picture.h"

namespace {

QStringList Top_menus(QMainWindow& w) {
  QStringList titles;
  for (QAction* a : w.menuBar()->actions()) titles << a->text();
  return titles;
}

// On a display the beeps are the desktop's bell and the terminal the
// program was started from stays quiet, as does a log that stderr was sent
// into. The offscreen platform is no display: there a beep rings a
// terminal only.
TEST(Main_window_view, TheAlarmBeepIsTheDesktopsBellOnADisplay) {
  Set_sys(nullptr);
  struct Case {
    const char* platform;
    bool display;
    Stderr_capture::Into into;
    const char* written;
  };
  const Case cases[] = {
      {"xcb", true, Stderr_capture::Into::terminal, ""},
      {"wayland", true, Stderr_capture::Into::file, ""},
      {"offscreen", false, Stderr_capture::Into::file, ""},
      {"offscreen", false, Stderr_capture::Into::terminal, "\a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform);
    EXPECT_EQ(Install_desktop_bell(QString::fromLatin1(c.platform)), c.display);
    std::string written;
    {
      Stderr_capture err(c.into);
      ASSERT_TRUE(err.Ok());
      Sys().Beep(600, 500);
      written = err.Taken();
    }
    EXPECT_EQ(written, c.written);
  }
  Set_desktop_bell(nullptr);
}

TEST(Main_window_view, ShowsTheModel) {
  Reset_shared_state();  // the start-up stages from the first, whatever ran before
  Test_folder dir;
  Working_folder = dir.Path();
  Recording_system sys;
  Set_sys(&sys);
  TForm2_main* model = Program_block_create_windows();
  {
    Main_window_view view(*model);
    view.show();
    QApplication::processEvents();
    // Before the terms are loaded the first four menus are hidden.
    EXPECT_FALSE(Top_menus(view).contains("Seadmine"));
    model->Timer1Timer();  // third stage: the terms make them visible
    model->Comp("Label4").text = "Active";
    model->Comp("Label4").visible = true;
    view.Refresh();
    EXPECT_TRUE(Top_menus(view).contains("Seadmine"));
    EXPECT_TRUE(Top_menus(view).contains("Programmist"));
    bool found = false;
    for (QLabel* l : view.findChildren<QLabel*>()) found = found || l->text() == "Active";
    EXPECT_TRUE(found);
  }
  model->FormDestroy();
  Destroy_all_windows();
  Set_platform_log(nullptr);
  Set_sys(nullptr);
}

// The item as the menu bar shows it now.
QAction* Find_action(const QList<QAction*>& actions, const QString& name) {
  for (QAction* a : actions) {
    if (a->objectName() == name) return a;
    if (QMenu* m = a->menu())
      if (QAction* found = Find_action(m->actions(), name)) return found;
  }
  return nullptr;
}
QAction* Action(QMainWindow& w, const char* name) { return Find_action(w.menuBar()->actions(), name); }

// Triggers a menu item as the operator does and lets the loop run its
// queued click and the view's refresh.
void Press(QMainWindow& w, const char* name) {
  QAction* a = Action(w, name);
  ASSERT_NE(a, nullptr) << name;
  ASSERT_TRUE(a->isEnabled()) << name;
  a->trigger();
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

TEST(Main_window_view, ControlsAndMenuItemsWork) {
  Reset_shared_state();  // the end of an earlier window stopped the threads
  Test_folder dir;
  Working_folder = dir.Path();
  dir.Write("PXR.conf", "gprs_debug_window=yes\n");  // the trace buttons shown
  Recording_system sys;
  Set_sys(&sys);
  TForm2_main* model = Program_block_create_windows();
  {
    Main_window_view view(*model);
    view.show();
    model->Timer1Timer();  // third stage: the menus appear
    model->Timer1.Set_enabled(false);
    view.Refresh();

    // The labels of the window, the link warning hidden until the state
    // window shows it.
    auto* label3 = view.findChild<QLabel*>("Label3");
    ASSERT_NE(label3, nullptr);
    EXPECT_EQ(label3->text(), "Kontrolli sidet!");
    EXPECT_FALSE(label3->isVisible());
    ASSERT_NE(view.findChild<QLabel*>("Image1"), nullptr);
    model->Comp("Label3").visible = true;
    view.Refresh();
    EXPECT_TRUE(label3->isVisible());
    EXPECT_TRUE(view.findChild<QPlainTextEdit*>("Memo1")->isVisible());

    // The byte trace from the menu, stopped with the button, and the enabled
    // states following it.
    Press(view, "StartGPRSlog1");
    EXPECT_EQ(GPRS_log_started, 1);
    EXPECT_FALSE(Action(view, "StartGPRSlog1")->isEnabled());
    EXPECT_TRUE(Action(view, "StopGPRSlog1")->isEnabled());
    EXPECT_FALSE(Action(view, "EraseGPRSlog1")->isEnabled());
    auto* stop = view.findChild<QPushButton*>("Button12");
    ASSERT_NE(stop, nullptr);
    stop->click();
    EXPECT_EQ(GPRS_log_started, 0);
    EXPECT_TRUE(Action(view, "StartGPRSlog1")->isEnabled());
    EXPECT_FALSE(stop->isEnabled());
    dir.Write("Comm_log.txt", "trace\r\n");
    Press(view, "EraseGPRSlog1");
    EXPECT_TRUE(File_exists(dir.Path() + "Comm_log.bak"));

    // The CSV log.
    Press(view, "Start_csv_1");
    EXPECT_EQ(CSV_log_on, 1);
    EXPECT_FALSE(Action(view, "Start_csv_1")->isEnabled());
    Press(view, "Stop_csv_1");
    EXPECT_EQ(CSV_log_on, 0);
    EXPECT_TRUE(Action(view, "Start_csv_1")->isEnabled());

    // The general interrogation, the board acknowledgement and the beep.
    Channel_table[1].In_use = 1;
    Channel_table[1].Slot[1].Aja_korr_J_E = 1;
    Press(view, "GenInt1");
    EXPECT_EQ(Channel_table[1].Slot[1].GI_request, 1);
    Press(view, "Kilbikviteerim1");
    EXPECT_EQ(Mimic_ack_request, 1);
    Beep_enabled = 1;
    view.findChild<QPushButton*>("Button8")->click();
    EXPECT_EQ(Beep_enabled, 0);

    // The About box opens from its menu.
    Press(view, "Programmist1");
    ASSERT_NE(Window("TForm10_about"), nullptr);
    EXPECT_TRUE(Window("TForm10_about")->visible);

    // "Muutused käiku !" is the soft restart.
    Press(view, "Muutusteaktiveerimine1");
    EXPECT_EQ(Restart_threads_request, 1);
  }
  model->FormDestroy();
  Destroy_all_windows();
  Set_platform_log(nullptr);
  Set_sys(nullptr);
}

// An import from the menu that runs for seconds holds the main thread, so
// the window's own refresh waits: the bar under the buttons is drawn at each
// step, showing what is read and how far, and goes when it ends.
TEST(Main_window_view, ALongImportFromTheMenuShowsItsProgressUnderTheButtons) {
  Reset_shared_state();
  Register_screens();
  Test_folder dir;
  Working_folder = dir.Path();
  Recording_system sys;
  Set_sys(&sys);
  TForm2_main* model = Program_block_create_windows();
  {
    Main_window_view view(*model);
    view.show();
    model->Timer1Timer();
    model->Timer1.Set_enabled(false);
    view.Refresh();
    Memory_config m;
    for (int64_t k = 1; k <= 3000; ++k) m.Add("Objektid", {{"MOOTMISE_ID", k}, {"TUUP", std::string("AI")}});
    std::string bytes;
    ASSERT_TRUE(Table_csv_bytes(m.Db(), "Objektid", {}, '.', bytes).ok);
    // The header and the records, as another program writes them.
    const size_t titles = bytes.find("\r\n") + 2;
    bytes.erase(titles, bytes.find("\r\n", titles) + 2 - titles);
    dir.Write("objects.csv", bytes);
    Recording_dialogs dialogs;
    dialogs.files = {dir / "objects.csv"};
    auto* bar = view.findChild<QProgressBar*>("Work_bar");
    auto* label = view.findChild<QLabel*>("Work_label");
    ASSERT_NE(bar, nullptr);
    ASSERT_NE(label, nullptr);
    EXPECT_FALSE(bar->isVisible());
    // What the operator sees at each step the import draws.
    std::vector<int> shown;
    bool pictured = false;
    const std::function<void()> draw = model->Draw_now;
    ASSERT_TRUE(draw);
    model->Draw_now = [&] {
      draw();
      if (!bar->isVisible()) return;
      shown.push_back(bar->value());
      EXPECT_EQ(label->text().toStdString(), "Objektid: loen faili");
      if (!pictured && bar->value() >= 50) {
        pictured = true;
        Window_picture(view, "main_window_import_progress.png");
      }
    };
    {
      Ticking_clock clock;
      Press(view, "Objects_from_CSV1");
    }
    model->Draw_now = draw;
    ASSERT_EQ(dialogs.informed.size(), 1u) << (dialogs.messages.empty() ? "" : dialogs.messages[0]);
    EXPECT_EQ(dialogs.informed[0], "Objektid: loetud 3000 kirjet, vahele jäetud 0 rida");
    EXPECT_GE(shown.size(), 2u);
    EXPECT_TRUE(pictured);
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    EXPECT_FALSE(bar->isVisible()) << "the bar goes when the import ends";
    EXPECT_FALSE(label->isVisible());
  }
  model->FormDestroy();
  Destroy_all_windows();
  Set_platform_log(nullptr);
  Set_sys(nullptr);
}

// An objects file of n records named after `name`: the header and the
// records, as another program writes them.
std::string Objects_csv(int64_t n, const std::string& name) {
  auto db = Config_database::Open_memory();
  for (int64_t k = 1; k <= n; ++k)
    Insert_row(*db, "Objektid", {{"MOOTMISE_ID", k}, {"TUUP", std::string("AI")}, {"NIMI", name + std::to_string(k)}});
  std::string bytes;
  EXPECT_TRUE(Table_csv_bytes(*db, "Objektid", {}, '.', bytes).ok);
  const size_t titles = bytes.find("\r\n") + 2;
  bytes.erase(titles, bytes.find("\r\n", titles) + 2 - titles);
  return bytes;
}

// A long import or export from the menu runs while the window answers: a
// menu click in the middle of it is handled then (a second import is
// refused), and the row under the buttons has a Cancel after which the
// database file is as it was, byte for byte, and an export leaves no file.
TEST(Main_window_view, ALongImportLeavesTheWindowAnsweringAndItsCancelChangesNothing) {
  Reset_shared_state();
  Register_screens();
  Test_folder dir;
  Working_folder = dir.Path();
  Recording_system sys;
  Set_sys(&sys);
  const std::string db_file = dir / "config.sqlite";
  {
    auto db = Config_database::Open_file(db_file);
    db->Exec(Config_schema_sql());
    for (int64_t k = 1; k <= 500; ++k)
      Insert_row(*db, "Objektid", {{"MOOTMISE_ID", k}, {"TUUP", std::string("DI")}, {"NIMI", std::string("vana")}});
  }
  dir.Write("objects.csv", Objects_csv(6000, "uus "));
  TForm2_main* model = Program_block_create_windows();
  {
    Main_window_view view(*model);
    view.show();
    model->Timer1Timer();
    model->Timer1.Set_enabled(false);
    view.Refresh();
    Set_config_db(Config_database::Open_file(db_file, false));
    auto* bar = view.findChild<QProgressBar*>("Work_bar");
    auto* cancel = view.findChild<QPushButton*>("Work_cancel");
    ASSERT_NE(bar, nullptr);
    ASSERT_NE(cancel, nullptr);
    EXPECT_FALSE(cancel->isVisible());
    Recording_dialogs dialogs;
    const std::function<void()> draw = model->Draw_now;
    ASSERT_TRUE(draw);
    std::string before;
    ASSERT_TRUE(Read_binary_file(db_file, before));

    // Cancelled half way (pictured first), by the operator, by the
    // program's stop or by the main window's close.
    struct Way {
      const char* what;
      std::function<void()> cancel;
    };
    const Way ways[] = {
        {"Cancel",
         [&] {
           EXPECT_TRUE(cancel->isVisible());
           EXPECT_EQ(cancel->text().toStdString(), "Katkesta");
           Window_picture(view, "main_window_import_cancel.png");
           cancel->click();
         }},
        {"the program's stop", [] { Set_stop_requested(true); }},
        {"the main window closed", [&] { view.close(); }},
    };
    for (const Way& way : ways) {
      SCOPED_TRACE(way.what);
      bool cancelled = false;
      model->Draw_now = [&] {
        draw();
        if (!bar->isVisible() || cancelled || bar->value() < 50) return;
        cancelled = true;
        way.cancel();
      };
      dialogs.messages.clear();
      dialogs.files = {dir / "objects.csv"};
      {
        Ticking_clock clock;
        Press(view, "Objects_from_CSV1");
      }
      Set_stop_requested(false);
      EXPECT_TRUE(cancelled);
      EXPECT_EQ(dialogs.messages, std::vector<std::string>{"Import katkestati: tabel jäi endiseks"});
      EXPECT_TRUE(dialogs.informed.empty());
      std::string after;
      ASSERT_TRUE(Read_binary_file(db_file, after));
      EXPECT_TRUE(after == before) << "the database file changed: " << before.size() << " bytes before, "
                                   << after.size() << " after";
      EXPECT_FALSE(File_exists(db_file + "-journal"));
      EXPECT_EQ(Config_db()->Row_count("Objektid"), 500);
      EXPECT_FALSE(bar->isVisible());
      EXPECT_FALSE(cancel->isVisible());
      view.show();
    }

    // Clicks while it runs.
    dialogs.messages.clear();
    bool clicked = false, answered = false;
    model->Draw_now = [&] {
      draw();
      if (!bar->isVisible()) return;
      if (!clicked) {
        clicked = true;
        Action(view, "Alajaamadeseadmed1")->trigger();
        // What would wait for the database the import holds is refused.
        for (const char* item : {"Objects_from_CSV1", "Objektid1", "Muutusteaktiveerimine1"})
          Action(view, item)->trigger();
        return;
      }
      // The work waits while this draws: it is still at work.
      const Form_model* state = Window("TForm4_downdevice_state");
      if (state && state->visible) answered = true;
    };
    dialogs.files = {dir / "objects.csv"};
    {
      Ticking_clock clock;
      Press(view, "Objects_from_CSV1");
    }
    EXPECT_TRUE(clicked);
    EXPECT_TRUE(answered) << "the menu click waited for the import";
    ASSERT_EQ(dialogs.messages.size(), 4u);
    for (size_t i = 0; i < 3; ++i)
      EXPECT_EQ(dialogs.messages[i], "Faili loetakse või kirjutatakse: oota, kuni see on tehtud") << i;
    EXPECT_FALSE(Window("TForm7_object_config") && Window("TForm7_object_config")->visible);
    EXPECT_EQ(Restart_threads_request, 0) << "the reload ran during the import";
    ASSERT_EQ(dialogs.informed.size(), 1u);
    EXPECT_EQ(dialogs.informed[0], "Objektid: loetud 6000 kirjet, vahele jäetud 0 rida");
    EXPECT_EQ(Config_db()->Row_count("Objektid"), 6000);

    // An export cancelled writes nothing.
    dialogs.messages.clear();
    model->Draw_now = [&] {
      draw();
      if (bar->isVisible() && cancel->isEnabled()) cancel->click();
    };
    dialogs.files = {dir / "out.csv"};
    {
      Ticking_clock clock;
      Press(view, "Objects_to_CSV1");
    }
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{"Eksport katkestati: faili ei kirjutatud"});
    for (const Folder_entry& e : List_folder(dir.Path()))
      EXPECT_EQ(e.name.rfind("out.csv", 0), std::string::npos) << e.name;
    model->Draw_now = draw;
  }
  model->FormDestroy();
  Destroy_all_windows();
  Set_config_db(nullptr);
  Set_platform_log(nullptr);
  Set_sys(nullptr);
}

// The main window with its first menu dropped, as an operator sees it.
TEST(Main_window_view, APictureWithTheMenuOpen) {
  Reset_shared_state();
  Test_folder dir;
  Working_folder = dir.Path();
  Recording_system sys;
  Set_sys(&sys);
  TForm2_main* model = Program_block_create_windows();
  {
    Main_window_view view(*model);
    view.show();
    model->Timer1Timer();
    model->Timer1.Set_enabled(false);
    view.Refresh();
    QAction* first = nullptr;
    for (QAction* a : view.menuBar()->actions())
      if (a->isVisible() && a->menu() && !first) first = a;
    ASSERT_NE(first, nullptr);
    QMenu* menu = first->menu();
    menu->popup(view.mapToGlobal(view.menuBar()->actionGeometry(first).bottomLeft()));
    Settle_window(view);
    Settle_window(*menu);
    ASSERT_TRUE(menu->isVisible());
    Window_picture(view, "main_window.png");
    Window_picture(*menu, "main_menu_open.png");
    // Every item of the menu fits on its one line.
    for (QAction* a : menu->actions()) {
      if (a->isVisible() && !a->isSeparator()) {
        EXPECT_LE(menu->fontMetrics().horizontalAdvance(a->text()), menu->actionGeometry(a).width()) << a->text().toStdString();
      }
    }
    menu->hide();
  }
  model->FormDestroy();
  Destroy_all_windows();
  Set_platform_log(nullptr);
  Set_sys(nullptr);
}

}  // namespace

// The offscreen platform takes its screens from a file it is named in its
// options; the file's name, removed at the end, empty when the platform is
// another.
static std::string Offscreen_screen(const std::string& size) {
  if (qgetenv("QT_QPA_PLATFORM") != "offscreen") return {};
  int width = 1366;
  int height = 768;
  if (!size.empty() && std::sscanf(size.c_str(), "%dx%d", &width, &height) != 2) {
    width = 1366;
    height = 768;
  }
  char name[] = "/tmp/pxr_view_screen_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return {};
  const std::string json = "{\"synchronousWindowSystemEvents\": false, \"windowFrameMargins\": true, \"screens\": "
                           "[{\"name\": \"Operator\", \"x\": 0, \"y\": 0, \"width\": " + std::to_string(width) +
                           ", \"height\": " + std::to_string(height) + ", \"logicalDpi\": 96, \"logicalBaseDpi\": 96, "
                           "\"dpr\": 1}]}";
  const bool written = write(fd, json.data(), json.size()) == static_cast<ssize_t>(json.size());
  close(fd);
  if (!written) return {};
  qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + name);
  return name;
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Offscreen unless a platform is named (a look under a real X server), on
  // a screen of an operator's size: PXR_TEST_SCREEN ("1024x768"), else a
  // laptop's 1366x768.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const std::string screen_file = Offscreen_screen(qgetenv("PXR_TEST_SCREEN").toStdString());
  QApplication app(argc, argv);
  Mark_main_thread();
  Set_delay_function([](int) {});
  const int rc = RUN_ALL_TESTS();
  if (!screen_file.empty()) unlink(screen_file.c_str());
  return rc;
}
