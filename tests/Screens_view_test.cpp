// The operator windows on the offscreen platform: the real shortcuts pressed
// with QTest, the menu opening the live object view, and a picture of each
// window filled from the demo station written into the build folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <algorithm>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QTabWidget>
#include <QAbstractButton>
#include <QMenuBar>
#include <QPainter>
#include <QHeaderView>
#include <QInputDialog>
#include <QMessageBox>
#include <QScrollBar>
#include <QTableView>
#include <QToolButton>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <iterator>
#include <string>
#include <vector>

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Config_store.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "core/Reload.h"
#include "core/Start_up.h"
#include "core/UI_terms.h"
#include "core/Upper_channel_table.h"
#include "core/Windows.h"
#include "platform/System_layer.h"
#include "program/IEC_serv.h"
#include "program/Opc_browser.h"
#include "field/opcua/Ua_browse.h"
#include "program/Shared_state.h"
#include "screens/IEC_set.h"
#include "screens/Obj_set.h"
#include "screens/Screen_view.h"
#include "config_tools/Tool_services.h"
#include "program/Main_window_view.h"
#include "screens/Show.h"
#include "screens/Status.h"
#include "screens/Status_U.h"
#include "screens/control.h"
#include "tests/Recording_dialogs.h"
#include "screens/Dialogs.h"
#include "screens/reset_c.h"
#include "core/Protocol_codes.h"
#include <QPushButton>
#include "tests/Test_folder.h"
#include "tests/Window_picture.h"
#include "tests/Ua_test_server.h"
#include "core/Hand_over.h"
#include "core/Ralvo_images.h"
#include "field/RLV_acq.h"
#include "screens/Show_rlv.h"
#include "config_tools/Tool_services.h"

namespace {

class Screens_view : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Set_sys(&sys);
    Register_screens();
    // The demo station's configuration, loaded as the program loads it, in
    // a folder of the test's own (the load writes back into its tables).
    Working_folder = dir.Path();
    ASSERT_EQ(mkdir((dir.Path() + "config").c_str(), 0700), 0);
    Copy_in(std::string(PXR_DEMO_DIR) + "/config/conc.txt", "config/conc.txt");
    Copy_in(PXR_DEMO_DB, "config/Rlv_Gate.sqlite");
    ASSERT_TRUE(Connect_database("Rlv_Gate"));
    Load_configuration();
    ASSERT_GT(Object_count, 0);
    for (const char* name : Monitoring_windows) Create_window(name);
    Create_window("TForm16_juhtimine");
    Set_default_grid_titles();
  }
  void TearDown() override {
    Close_database();
    Reset_shared_state();
    Set_sys(nullptr);
  }
  void Copy_in(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    ASSERT_TRUE(in.good()) << from;
    dir.Write(to, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  static void Settle() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
  }
  // The window's picture beside the test binary's build folder.
  static void Picture(QWidget& w, const char* file) { Window_picture(w, file); }
  // The window shown and drawn, and its grid of that name (nullptr: none).
  static QTableView* Shown_grid(Screen_views& views, const char* window, const char* grid, Screen_view*& v) {
    Screen(window)->Show();
    views.Sync();
    v = views.View(window);
    if (!v) return nullptr;
    Settle();
    return v->findChild<QTableView*>(grid);
  }
  Test_folder dir;
  Recording_system sys;
};

int Row_of_id(QTableView* t, int32_t id) {
  for (int r = 0; r < t->model()->rowCount(); ++r)
    if (t->model()->index(r, 0).data().toString() == QString::number(id)) return r;
  return -1;
}

// The first in-use slot of an in-use channel with the controller: where its
// commands go.
std::pair<Channel_record*, Controller_record*> Command_slot(int32_t kontr) {
  for (auto& ch : Channel_table)
    for (auto& k : ch.Slot)
      if (ch.In_use && k.In_use && k.Kontr == kontr) return {&ch, &k};
  return {nullptr, nullptr};
}

// The screen as the operator sees it: every shown window where it stands,
// the later ones over the earlier ones; framed, with a window manager's
// title bar and borders drawn around each, else as without one.
void Desktop_picture(const std::vector<QWidget*>& windows, const std::string& file, bool framed = false) {
  QPixmap desk(QApplication::primaryScreen()->geometry().size());
  desk.fill(Qt::darkCyan);
  QPainter p(&desk);
  for (QWidget* w : windows) {
    if (!w || !w->isVisible()) continue;
    QPoint at = w->geometry().topLeft();
    if (framed) {
      const QRect frame(at, w->size() + QSize(2 * Frame_border_px, Frame_title_px + Frame_border_px));
      p.fillRect(frame, QColor(60, 60, 110));
      p.setPen(Qt::white);
      p.drawText(frame.adjusted(8, 0, -8, 0).topLeft() + QPoint(0, 20), w->windowTitle());
      at += QPoint(Frame_border_px, Frame_title_px);
    }
    p.drawPixmap(at, w->grab());
  }
  p.end();
  Save_picture(desk, file);
}

// The object editor shown, its current row's controller on an OPC channel
// whose endpoint is the test's server, browsed through the real client.
struct Opc_editor {
  TForm7_object_config* w = nullptr;
  Screen_view* v = nullptr;
  QTableView* grid = nullptr;  // nullptr: the editor could not be set up
  size_t row = 0;
  Channel_record* ch = nullptr;
};
void Open_opc_editor(Screen_views& views, ua_test::Server& server, Opc_editor& e) {
  Register_opc_item_browser();
  e.w = static_cast<TForm7_object_config*>(Screen("TForm7_object_config"));
  e.w->Show();
  views.Sync();
  e.v = views.View("TForm7_object_config");
  ASSERT_NE(e.v, nullptr);
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  e.row = e.w->DBGrid1.Current_row();
  const std::optional<Db_value> at = e.w->DBGrid1.Value(e.row, "AT_KONTR");
  ASSERT_TRUE(at && std::holds_alternative<int64_t>(*at));
  // The demo has no OPC channel: the last channel becomes one with the
  // row's controller.
  e.ch = &Channel_table[Channel_count];
  e.ch->Protocol_code = Protocol_opc;
  e.ch->KOMMENTAAR = "opc.tcp://127.0.0.1:" + std::to_string(server.Port());
  e.ch->Slot[1].Kontr = static_cast<decltype(e.ch->Slot[1].Kontr)>(std::get<int64_t>(*at));
  e.grid = e.v->findChild<QTableView*>("DBGrid1");
}

// Hands the item picker to `take` once it is up; a message in its place
// fails the test instead of holding it.
QMetaObject::Connection On_picker(QTimer& poll, const std::function<void(QInputDialog*)>& take) {
  return QObject::connect(&poll, &QTimer::timeout, [&poll, take] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      poll.stop();
      ADD_FAILURE() << "message in place of the item list: " << box->text().toStdString();
      box->accept();
      return;
    }
    auto* d = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
    if (!d) return;
    poll.stop();
    take(d);
  });
}

QString Cell_text(QTableView* t, int row, int column) { return t->model()->index(row, column).data().toString(); }

TEST_F(Screens_view, Live_view_opens_the_control_window_and_its_shortcut_sends_a_set_point) {
  // Values as the field threads store them.
  for (int32_t p = 1; p <= Object_count; ++p) {
    Object_record& o = *Object_at(p);
    if (Is_analog_input_code(o.TUUP)) {
      o.Object_value_ring.Value[1] = 231.5;
      Slot_time t;
      t.Day = 19;
      t.Month = 12;
      t.Year = 26;
      t.Hour = 12;
      t.Minute = 5;
      t.Milliseconds = 7250;
      t.Source = Slot_source_own_clock;
      o.Object_value_ring.Time[1] = t;
      o.Newest_slot = 1;
      o.Changed = 1;
    }
  }
  Screen_views views;
  auto& live = static_cast<TForm3_IEC_objects&>(*Screen("TForm3_IEC_objects"));
  live.Rebuild_object_grid();  // the demo's device threads do not run here
  live.Show();
  live.Timer1Timer();
  views.Sync();
  Screen_view* v = views.View("TForm3_IEC_objects");
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(v->isVisible());
  v->Refresh();
  auto* grid = v->findChild<QTableView*>("StringGrid1");
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid->model()->rowCount(), Object_count);
  Picture(*v, "live_object_view.png");
  // The grid's popup menu names its items.
  std::vector<std::string> popup;
  for (const QAction* a : grid->actions()) popup.push_back(a->text().toStdString());
  EXPECT_EQ(popup, (std::vector<std::string>{"Control op.", "Launch changes"}));

  // The demo's command object 1005, selected as the operator does.
  const int row = Row_of_id(grid, 1005);
  ASSERT_GE(row, 0);
  grid->setCurrentIndex(grid->model()->index(row, 0));
  QApplication::setActiveWindow(v);
  QTest::keyClick(v, Qt::Key_F12, Qt::ControlModifier);
  Settle();
  views.Sync();
  auto& control = static_cast<TForm16_juhtimine&>(*Screen("TForm16_juhtimine"));
  ASSERT_TRUE(control.visible);
  EXPECT_EQ(control.Comp("Label2").text, "1005");
  Screen_view* cv = views.View("TForm16_juhtimine");
  ASSERT_NE(cv, nullptr);
  ASSERT_TRUE(cv->isVisible());
  cv->Refresh();
  Picture(*cv, "control_window.png");

  ASSERT_TRUE(control.Find_object_by_ID(1005));
  const Object_record& o = *Current_object;
  auto [channel, slot] = Command_slot(o.AT_KONTR);
  ASSERT_NE(slot, nullptr);
  if (auto* edit = cv->findChild<QLineEdit*>("MaskEdit1"); edit && edit->isVisible()) {
    edit->setFocus();
    QTest::keyClicks(edit, "0.5");
  }
  QTest::keyClick(cv, Qt::Key_F8, Qt::ShiftModifier | Qt::ControlModifier);
  Settle();
  EXPECT_EQ(channel->TC_request, 1);
  EXPECT_EQ(slot->TC_object_id, 1005);
  EXPECT_EQ(control.Colour("Label8"), "red");
  QTest::keyClick(cv, Qt::Key_F12, Qt::ControlModifier);  // Exit
  Settle();
  views.Sync();
  EXPECT_FALSE(control.visible);
  EXPECT_FALSE(cv->isVisible());

  // "Launch changes": the configuration is loaded again.
  QApplication::setActiveWindow(v);
  QTest::keyClick(v, Qt::Key_F9, Qt::ControlModifier);
  Settle();
  EXPECT_EQ(Restart_threads_request, 1);
}

TEST_F(Screens_view, The_control_windows_six_places_show_blanks_and_send_what_was_typed_in_them) {
  // The demo's feeder voltage made a set-point of its IEC-104 device.
  Object_record* o = nullptr;
  for (int32_t p = 1; p <= Object_count; ++p)
    if (Object_at(p)->MOOTMISE_ID == 1001) o = Object_at(p);
  ASSERT_NE(o, nullptr);
  o->TUUP = Type_AO;
  Screen_views views;
  auto& control = static_cast<TForm16_juhtimine&>(*Screen("TForm16_juhtimine"));
  control.Comp("Label2").text = "1001";
  control.Comp("Label4").text = o->NIMI;
  control.Show();
  control.FormActivate();
  views.Sync();
  Screen_view* cv = views.View("TForm16_juhtimine");
  ASSERT_NE(cv, nullptr);
  cv->Refresh();
  Settle();
  auto* edit = cv->findChild<QLineEdit*>("MaskEdit1");
  ASSERT_NE(edit, nullptr);
  ASSERT_TRUE(edit->isVisible());
  ASSERT_TRUE(control.Find_object_by_ID(1001));
  auto [channel, slot] = Command_slot(o->AT_KONTR);
  ASSERT_NE(slot, nullptr);
  struct Case {
    const char* typed;
    const char* shown;
    bool sent;
    int16_t position;
  };
  const Case cases[] = {
      {"", "______", false, 0},
      {"0.5", "0.5___", true, 16384},       // 0.5 x 32767, halves to even
      {" -0.25", " -0.25", true, -8192},    // a leading blank is dropped where it is read
      {"123.4567", "123.45", true, 123},    // six places, the rest not taken
      {"abc", "abc___", false, 0},
  };
  for (const Case& c : cases) {
    channel->TC_request = 0;
    slot->TC_operation_type = 0;
    slot->TC_position = 0;
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    edit->home(false);
    QTest::keyClicks(edit, c.typed);
    EXPECT_EQ(edit->displayText().toStdString(), c.shown) << c.typed;
    QApplication::setActiveWindow(cv);
    QTest::keyClick(cv, Qt::Key_F8, Qt::ShiftModifier | Qt::ControlModifier);
    Settle();
    EXPECT_EQ(channel->TC_request, c.sent ? 1 : 0) << c.typed;
    EXPECT_EQ(slot->TC_position, c.position) << c.typed;
  }
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Delete);
  edit->home(false);
  QTest::keyClicks(edit, "0.5");
  Picture(*cv, "control_window_set_point.png");
  control.Hide();
}

TEST_F(Screens_view, State_windows_show_every_channel_and_upper_channel) {
  Upper_channel_table[1].Link_state = 1;  // the centre has not connected
  Screen_views views;
  for (const char* name : {"TForm4_downdevice_state", "TForm8_upper_channels"}) Screen(name)->Show();
  auto& lower = static_cast<TForm4_downdevice_state&>(*Screen("TForm4_downdevice_state"));
  lower.init_status_grid();
  lower.Timer1Timer();
  auto& upper = *Screen("TForm8_upper_channels");
  static_cast<TForm8_upper_channels&>(upper).Init_DP_status_grid();
  static_cast<TForm8_upper_channels&>(upper).Timer1Timer();
  views.Sync();
  Screen_view* lv = views.View("TForm4_downdevice_state");
  Screen_view* uv = views.View("TForm8_upper_channels");
  ASSERT_TRUE(lv && uv);
  lv->Refresh();
  uv->Refresh();
  auto* lgrid = lv->findChild<QTableView*>("StringGrid1");
  auto* ugrid = uv->findChild<QTableView*>("StringGrid1");
  ASSERT_TRUE(lgrid && ugrid);
  EXPECT_GE(lgrid->model()->rowCount(), 1);
  EXPECT_EQ(ugrid->model()->rowCount(), 1);
  EXPECT_EQ(Cell_text(ugrid, 0, 3), "Seisab");
  Picture(*lv, "lower_level_channels.png");
  Picture(*uv, "upper_level_channels.png");
  // The reset column takes what the operator types.
  auto* resets = lv->findChild<QTableView*>("StringGrid2");
  ASSERT_NE(resets, nullptr);
  // The narrow reset column beside the wide grid shows whole.
  Expect_nothing_cut(resets);
  EXPECT_GE(resets->viewport()->width(), resets->columnWidth(0));
  resets->model()->setData(resets->model()->index(0, 0), "0");
  EXPECT_EQ(lower.Grid("StringGrid2").Cell(0, 1), "0");
  lower.Timer1Timer();
  EXPECT_NE(lower.Grid("StringGrid2").Cell(0, 1), "0");
}

TEST_F(Screens_view, The_end_of_the_program_is_not_held_up_by_a_shown_window) {
  Screen("TForm4_downdevice_state")->Show();
  Screen_views views;
  ASSERT_TRUE(views.View("TForm4_downdevice_state")->isVisible());
  QTimer::singleShot(0, [] { QCoreApplication::quit(); });
  // Only a bound for a loop that would not end; the quit comes first. The
  // bound's timer goes with the test, so it never fires into a later one.
  QTimer bound;
  bound.setSingleShot(true);
  QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(7); });
  bound.start(30000);
  const int rc = QApplication::exec();
  EXPECT_EQ(rc, 0);
}

// A state window the operator made larger keeps that size when it is shown again.
TEST_F(Screens_view, A_window_shown_again_keeps_the_size_the_operator_gave_it) {
  Screen_model& state = *Screen("TForm4_downdevice_state");
  state.Show();
  Screen_views views;
  views.Sync();
  Screen_view* v = views.View("TForm4_downdevice_state");
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(v->isVisible());
  Settle();
  const QSize operators = v->size() + QSize(37, 23);
  v->resize(operators);
  Settle();
  state.Hide();
  views.Sync();
  ASSERT_FALSE(v->isVisible());
  state.Show();
  views.Sync();
  ASSERT_TRUE(v->isVisible());
  Settle();
  EXPECT_EQ(v->size(), operators);
}

// Without a window manager to place them, the windows do not all open at
// the top left: the state windows leave the main window's title bar and
// menus free and lie apart from each other, on the screen.
TEST_F(Screens_view, Windows_open_apart_from_the_main_window_and_from_each_other) {
  Screen_views views;
  std::vector<Screen_view*> shown;
  for (const char* name : {"TForm4_downdevice_state", "TForm8_upper_channels", "TForm3_IEC_objects"}) {
    Screen(name)->Show();
    views.Sync();
    Screen_view* v = views.View(name);
    ASSERT_NE(v, nullptr) << name;
    Window_picture(*v, std::string(name) + "_placed.png");
    shown.push_back(v);
  }
  const int main_menus_bottom = Frame_title_px + 30;
  for (size_t i = 0; i < shown.size(); ++i) {
    const QPoint at = shown[i]->frameGeometry().topLeft();
    SCOPED_TRACE(shown[i]->objectName().toStdString());
    EXPECT_GE(at.y(), main_menus_bottom) << "over the main window's menus";
    for (size_t j = 0; j < i; ++j) EXPECT_NE(at, shown[j]->frameGeometry().topLeft()) << "on the spot of another";
  }
}

// However many windows were opened before, a window opens where no open
// window stands, also after some were closed again; and where the screen
// leaves room for it, it hides the start of no title bar of a window opened
// before it (the count-down stands centred, as it must).
TEST_F(Screens_view, A_window_opens_where_no_open_window_stands) {
  Recording_dialogs dialogs;  // the event viewer's file question, cancelled
  TForm2_main* main = Program_block_create_windows();
  main->Timer1Timer();
  Screen_views views;
  std::vector<QWidget*> opened;  // in the order they opened, the last on top
  auto open = [&](const char* name) {
    Screen_model* m = Screen(name);
    ASSERT_NE(m, nullptr) << name;
    m->Show();
    views.Sync();
    Screen_view* v = views.View(name);
    ASSERT_TRUE(v && v->isVisible()) << name;
    opened.push_back(v);
  };
  auto expect_apart = [&](bool titles_free) {
    std::vector<QWidget*> shown;
    for (QWidget* w : opened)
      if (w->isVisible()) shown.push_back(w);
    for (size_t i = 0; i < shown.size(); ++i) {
      Expect_on_screen(*shown[i]);
      const QPoint at = shown[i]->frameGeometry().topLeft();
      const QRect framed(at, shown[i]->size() + QSize(2 * Frame_border_px, Frame_title_px + Frame_border_px));
      for (size_t j = 0; j < i; ++j) {
        const QPoint other = shown[j]->frameGeometry().topLeft();
        SCOPED_TRACE(shown[i]->objectName().toStdString() + " at " + std::to_string(at.x()) + "," +
                     std::to_string(at.y()) + " over " + shown[j]->objectName().toStdString() + " at " +
                     std::to_string(other.x()) + "," + std::to_string(other.y()));
        EXPECT_FALSE(std::abs(at.x() - other.x()) < 16 && std::abs(at.y() - other.y()) < 16);
        if (titles_free && shown[i]->objectName() != "TRestart_Warning_Form") {
          EXPECT_FALSE(framed.intersects(QRect(other, QSize(48, Frame_title_px))));
        }
      }
    }
  };
  // The order of the report: ten windows one after the other, the ninth
  // and tenth where the first and second still are. The channel editor
  // takes the whole screen and covers what is under it.
  for (const char* name : {"TForm4_downdevice_state", "TForm8_upper_channels", "TForm3_IEC_objects", "TForm1"})
    open(name);
  expect_apart(false);
  Screen("TForm1")->Hide();
  views.Sync();
  for (const char* name : {"TForm7_object_config", "TForm9_reset_controller", "TNum_Brd_Form", "TForm16_juhtimine",
                           "TForm5_ralvo_objects", "TForm6_ralvo_events"})
    open(name);
  expect_apart(true);
  // One closed and two others opened: they take free places, not the
  // places of windows still open.
  Screen("TForm4_downdevice_state")->Hide();
  views.Sync();
  open("TForm10_about");
  open("TRestart_Warning_Form");
  expect_apart(true);
  Desktop_picture(opened, "desktop_cascade.png", true);
  main->FormDestroy();
}

// Without a window manager there is no title bar to move a window by nor
// to close it: no window, however large, opens over the main window's menu
// bar, and the file dialogs neither.
TEST_F(Screens_view, Without_a_window_manager_no_window_covers_the_main_windows_menus) {
  TForm2_main* main = Program_block_create_windows();
  main->Timer1Timer();
  Main_window_view main_view(*main);
  Settle_window(main_view);
  // As Window_picture.h tells a window manager's frame: the offscreen
  // platform's windows have none, as on a desktop without a window manager.
  if (QGuiApplication::platformName() == QLatin1String("xcb") && main_view.frameGeometry().size() != main_view.size())
    GTEST_SKIP() << "a window manager frames the windows here";
  ASSERT_TRUE(main_view.menuBar()->isVisible());
  const QRect menus(main_view.menuBar()->mapToGlobal(QPoint(0, 0)), main_view.menuBar()->size());
  Screen_views views;
  for (const char* name : {"TForm1", "TForm7_object_config", "TForm3_IEC_objects"}) {
    SCOPED_TRACE(name);
    Screen(name)->Show();
    views.Sync();
    Screen_view* v = views.View(name);
    ASSERT_TRUE(v && v->isVisible());
    Window_picture(*v, std::string(name) + "_no_window_manager.png");
    EXPECT_FALSE(v->frameGeometry().intersects(menus))
        << v->frameGeometry().x() << "," << v->frameGeometry().y() << " " << v->width() << "x" << v->height();
  }
  Desktop_picture({&main_view, views.View("TForm3_IEC_objects"), views.View("TForm7_object_config"), views.View("TForm1")},
                  "desktop_no_window_manager.png");
  // The platform's file dialogs, as the main menu's CSV items ask them over
  // the main window, and as the editors ask them over theirs.
  for (QWidget* over : std::initializer_list<QWidget*>{&main_view, views.View("TForm1")})
  for (const bool save : {true, false}) {
    SCOPED_TRACE(save ? "save" : "open");
    SCOPED_TRACE(over->objectName().toStdString());
    over->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(over, 2000));
    std::optional<QRect> seen;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
      auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!d || seen) return;
      Window_picture(*d, std::string(over == &main_view ? "main_" : "editor_") +
                             (save ? "file_dialog_save.png" : "file_dialog_open.png"));
      seen = d->frameGeometry();
      d->reject();
    });
    closer.start(20);
    File_question q;
    q.folder = dir.Path();
    const auto chosen = save ? Dialogs().Save_file_name(q) : Dialogs().Open_file_name(q);
    EXPECT_FALSE(chosen);
    ASSERT_TRUE(seen);
    EXPECT_FALSE(seen->intersects(menus)) << seen->x() << "," << seen->y() << " " << seen->width() << "x"
                                          << seen->height();
  }
  main->FormDestroy();
}

// A message box says which window it speaks for, and news is not a warning.
TEST_F(Screens_view, Message_boxes_are_titled_by_their_window_and_news_has_the_information_icon) {
  Screen_model& state = *Screen("TForm4_downdevice_state");
  state.Show();
  Screen_views views;
  views.Sync();
  Screen_view* v = views.View("TForm4_downdevice_state");
  ASSERT_NE(v, nullptr);
  v->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(v, 2000));
  ASSERT_FALSE(v->windowTitle().isEmpty());
  struct Box {
    QString title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
  };
  auto shown = [&](const std::function<void()>& tell) {
    std::optional<Box> seen;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        seen = Box{box->windowTitle(), box->icon()};
        box->accept();
      }
    });
    closer.start(20);
    tell();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!seen && std::chrono::steady_clock::now() < until) QTest::qWait(20);
    return seen;
  };
  const auto warning = shown([] { Dialogs().Message("Kontr. 10 on juba olemas"); });
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->title, v->windowTitle());
  EXPECT_EQ(warning->icon, QMessageBox::Warning);
  v->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(v, 2000));
  const auto news = shown([] { Dialogs().Inform("Kanal: 3 records read, 0 lines skipped"); });
  ASSERT_TRUE(news);
  EXPECT_EQ(news->title, v->windowTitle());
  EXPECT_EQ(news->icon, QMessageBox::Information);
}

// A box takes its window's title, and a title bar that cut it ("Kanalite ja
// kon...llerite seaded") would no longer say which window speaks: the box is
// wide enough for its whole title, a warning, a question and news alike,
// however short its text, and lies on the screen.
TEST_F(Screens_view, Message_boxes_are_wide_enough_for_their_whole_title) {
  Screen_views views;
  Screen("TForm1")->Show();
  views.Sync();
  Screen_view* v = views.View("TForm1");
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->windowTitle().toStdString(), "Kanalite ja kontrollerite seaded");
  struct Case {
    const char* name;
    std::function<void()> tell;
  };
  const Case cases[] = {
      {"warning", [] { Dialogs().Message("Max. 255"); }},
      {"question", [] { (void)Dialogs().Confirm("Kustutan?"); }},
      {"news", [] { Dialogs().Inform("OK"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(v, 2000));
    bool seen = false;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || seen) return;
      seen = true;
      EXPECT_EQ(box->windowTitle(), v->windowTitle());
      Window_picture(*box, std::string("message_box_") + c.name + ".png");
      box->done(0);
    });
    closer.start(20);
    c.tell();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!seen && std::chrono::steady_clock::now() < until) QTest::qWait(20);
    EXPECT_TRUE(seen);
  }
}

// The item picker opens on the item asked for, its title whole.
TEST_F(Screens_view, The_item_picker_opens_on_the_current_item_with_its_whole_title) {
  Screen_views views;
  std::optional<QString> at_start;
  int width = 0;
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto* d = qobject_cast<QInputDialog*>(QApplication::activeModalWidget())) {
      at_start = d->textValue();
      width = d->width();
      d->reject();
    }
  });
  closer.start(20);
  const auto chosen = Dialogs().Pick("Select OPC Item", {"ns=2;s=Plant.I", "ns=2;s=Plant.U", "ns=2;s=Plant.P"}, 1, "");
  EXPECT_FALSE(chosen);
  ASSERT_TRUE(at_start);
  EXPECT_EQ(at_start->toStdString(), "ns=2;s=Plant.U");
  QFont bold = QApplication::font();
  bold.setBold(true);
  EXPECT_GE(width, QFontMetrics(bold).horizontalAdvance("Select OPC Item") + 100);
}

TEST_F(Screens_view, Main_menu_opens_the_live_view) {
  TForm2_main* main = Program_block_create_windows();
  main->Timer1Timer();  // third stage: windows, terms, menus
  Screen_views views;
  ASSERT_TRUE(main->Menu_click("IEC_objektid1"));
  views.Sync();
  Screen_view* v = views.View("TForm3_IEC_objects");
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->isVisible());
  main->FormDestroy();
}

// Every title and every cell of an editing grid fits its column on one line.
TEST_F(Screens_view, The_channel_editor_shows_its_three_tables_and_its_navigators_move_and_post) {
  Recording_dialogs dialogs;
  Screen_views views;
  auto& w = static_cast<TForm1&>(*Screen("TForm1"));
  w.Show();
  views.Sync();
  Screen_view* v = views.View("TForm1");
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(v->isVisible());
  Settle();
  for (const char* name : {"DBGrid1", "DBGrid2", "DBGrid4"}) {
    SCOPED_TRACE(name);
    auto* t = v->findChild<QTableView*>(name);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(static_cast<size_t>(t->model()->rowCount()), w.Editor(name)->Row_count());
    EXPECT_GT(t->model()->rowCount(), 0);
    Expect_nothing_cut(t);
  }
  auto* kanal = v->findChild<QTableView*>("DBGrid1");
  // The count of controllers is the loader's: greyed and not editable.
  const int k = 6;
  ASSERT_EQ(kanal->model()->headerData(k, Qt::Horizontal).toString(), "Kontrollereid");
  EXPECT_TRUE(kanal->model()->data(kanal->model()->index(0, k), Qt::BackgroundRole).isValid());
  EXPECT_FALSE(kanal->model()->flags(kanal->model()->index(0, k)) & Qt::ItemIsEditable);
  // A pick list opens as a combo box.
  kanal->setCurrentIndex(kanal->model()->index(0, 8));
  kanal->edit(kanal->currentIndex());
  Settle();
  EXPECT_NE(kanal->findChild<QComboBox*>("pick_list"), nullptr);
  kanal->setCurrentIndex(kanal->model()->index(0, 0));
  Settle();
  Picture(*v, "channel_editor.png");

  // The group panel over the state columns follows the sideways scroll.
  auto* panel = v->findChild<QLabel*>("Panel1");
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(panel->isVisible());
  const int x = panel->x();
  const int at = kanal->horizontalHeader()->sectionViewportPosition(9);
  kanal->horizontalScrollBar()->setValue(60);
  Settle();
  EXPECT_EQ(kanal->horizontalHeader()->sectionViewportPosition(9), at - 60);
  EXPECT_EQ(panel->x(), x - 60);
  kanal->horizontalScrollBar()->setValue(0);
  Settle();
  EXPECT_EQ(panel->x(), x);

  // The comment typed into the first row, then the navigator's post.
  ASSERT_TRUE(kanal->model()->setData(kanal->model()->index(0, 12), "Põhjaliin", Qt::EditRole));
  v->Refresh();
  EXPECT_EQ(kanal->model()->headerData(0, Qt::Vertical).toString(), "I");
  auto* post = v->findChild<QToolButton*>("DBGrid1_post");
  ASSERT_NE(post, nullptr);
  QTest::mouseClick(post, Qt::LeftButton);
  Settle();
  EXPECT_EQ(w.DBGrid1.State(), Edit_state::browse);
  EXPECT_EQ(kanal->model()->headerData(0, Qt::Vertical).toString(), ">");
  auto rows = Config_db()->Read("Kanal", "KANAL");
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->Text("KOMMENTAAR"), "Põhjaliin");
  if (w.DBGrid1.Row_count() > 1) {
    QTest::mouseClick(v->findChild<QToolButton*>("DBGrid1_next"), Qt::LeftButton);
    Settle();
    EXPECT_EQ(w.DBGrid1.Current_row(), 1u);
    EXPECT_EQ(kanal->currentIndex().row(), 1);
  }
  // A refused cell keeps the grid as it was, with the reason shown.
  EXPECT_FALSE(kanal->model()->setData(kanal->model()->index(0, 2), "70000", Qt::EditRole));
  EXPECT_EQ(dialogs.messages.size(), 1u);
  w.Hide();
  views.Sync();
  EXPECT_FALSE(v->isVisible());
}

// Closing the channel editor as the window system closes it, on a row
// whose key was emptied: the window stays on that row with its edits and
// says why; with the key typed back the close saves the row and it goes.
TEST_F(Screens_view, Closing_the_channel_editor_on_a_row_it_cannot_save_keeps_it_open_on_the_row) {
  Recording_dialogs dialogs;
  Screen_views views;
  Screen_view* v = nullptr;
  QTableView* kanal = Shown_grid(views, "TForm1", "DBGrid1", v);
  ASSERT_NE(kanal, nullptr);
  const Form_model& w = *Screen("TForm1");
  ASSERT_EQ(kanal->model()->headerData(12, Qt::Horizontal).toString(), "Kommentaar");
  const QString key = Cell_text(kanal, 0, 0);
  ASSERT_FALSE(key.isEmpty());
  ASSERT_TRUE(kanal->model()->setData(kanal->model()->index(0, 12), "Lõunaliin", Qt::EditRole));
  ASSERT_TRUE(kanal->model()->setData(kanal->model()->index(0, 0), "", Qt::EditRole));
  v->close();
  views.Sync();
  Settle();
  EXPECT_TRUE(v->isVisible());
  EXPECT_TRUE(w.visible);
  ASSERT_FALSE(dialogs.messages.empty());
  EXPECT_EQ(dialogs.messages.back(), "KANAL: kirjel peab olema võti");
  EXPECT_EQ(kanal->model()->headerData(0, Qt::Vertical).toString(), "I") << "still editing the row";
  EXPECT_EQ(Cell_text(kanal, 0, 12), "Lõunaliin");
  Picture(*v, "channel_editor_unsaved_row.png");
  ASSERT_TRUE(kanal->model()->setData(kanal->model()->index(0, 0), key, Qt::EditRole));
  v->close();
  views.Sync();
  Settle();
  EXPECT_FALSE(v->isVisible());
  auto rows = Config_db()->Read("Kanal", "KANAL");
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->Text("KOMMENTAAR"), "Lõunaliin");
}

TEST_F(Screens_view, The_object_editor_copies_with_F9_keeps_it_with_F6_and_swaps_to_the_OPC_columns) {
  Recording_dialogs dialogs;
  Screen_views views;
  Screen_view* v = nullptr;
  QTableView* grid = Shown_grid(views, "TForm7_object_config", "DBGrid1", v);
  ASSERT_NE(grid, nullptr);
  auto& w = static_cast<TForm7_object_config&>(*Screen("TForm7_object_config"));
  EXPECT_EQ(grid->model()->rowCount(), Object_count);
  Expect_nothing_cut(grid);
  // The popup menu holds the three commands.
  QStringList popup;
  for (QAction* a : grid->actions()) popup << a->text();
  EXPECT_EQ(popup, (QStringList{"Similar rec.", "Post", "Browse OPC items"}));
  Picture(*v, "object_editor.png");

  QApplication::setActiveWindow(v);
  grid->setFocus();
  QTest::keyClick(grid, Qt::Key_F9);
  Settle();
  ASSERT_EQ(w.DBGrid1.State(), Edit_state::insert);
  EXPECT_EQ(grid->model()->rowCount(), Object_count + 1);
  const int row = static_cast<int>(w.DBGrid1.Current_row());
  EXPECT_EQ(grid->model()->headerData(row, Qt::Vertical).toString(), "*");
  EXPECT_EQ(grid->currentIndex().row(), row);
  QTest::keyClick(grid, Qt::Key_F6);
  Settle();
  EXPECT_EQ(w.DBGrid1.State(), Edit_state::insert);
  // The demo has no OPC channel: F12 does nothing.
  QTest::keyClick(grid, Qt::Key_F12);
  Settle();
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_TRUE(dialogs.picks.empty());
  // The copy has its model's id: the navigator's post is refused.
  QTest::mouseClick(v->findChild<QToolButton*>("DBGrid1_post"), Qt::LeftButton);
  Settle();
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(w.DBGrid1.State(), Edit_state::insert);
  QTest::mouseClick(v->findChild<QToolButton*>("DBGrid1_delete"), Qt::LeftButton);
  Settle();
  EXPECT_EQ(grid->model()->rowCount(), Object_count);

  auto* box = v->findChild<QCheckBox*>("CheckBox_OPC");
  ASSERT_NE(box, nullptr);
  QTest::mouseClick(box, Qt::LeftButton);
  Settle();
  EXPECT_TRUE(w.Checked("CheckBox_OPC"));
  EXPECT_TRUE(box->isChecked());
  auto* opc = v->findChild<QTableView*>("DBGrid_OPC");
  ASSERT_NE(opc, nullptr);
  EXPECT_TRUE(opc->isVisible());
  EXPECT_FALSE(grid->isVisible());
  EXPECT_EQ(opc->model()->rowCount(), Object_count);
  Expect_nothing_cut(opc);
  Picture(*v, "object_editor_opc.png");
}

TEST_F(Screens_view, F12_in_the_object_editor_picks_a_variable_of_the_channels_OPC_UA_server) {
  ua_test::Server server;
  server.Add_reference("i=85", "ns=2;s=Substation", 1);
  for (const char* bay : {"Bay1", "Bay2"}) {
    const std::string b = std::string("ns=2;s=Substation.") + bay;
    server.Add_reference("ns=2;s=Substation", b, 1);
    for (const char* v : {".U", ".I", ".P", ".Breaker"}) server.Add_reference(b, b + v, 2, 47);
  }
  server.max_references = 3;
  Screen_views views;
  Opc_editor e;
  Open_opc_editor(views, server, e);
  ASSERT_NE(e.grid, nullptr);
  auto& w = *e.w;
  Screen_view* v = e.v;
  QTableView* grid = e.grid;
  const size_t row = e.row;
  Channel_record& ch = *e.ch;
  // The operator sees the list, picks the second and accepts.
  QStringList shown;
  QTimer poll;
  poll.setInterval(10);
  const QMetaObject::Connection list_due = On_picker(poll, [&](QInputDialog* d) {
    shown = d->comboBoxItems();
    EXPECT_EQ(d->windowTitle(), "Select OPC Item");
    Picture(*d, "opc_item_browser.png");
    d->setTextValue(shown.value(1));
    d->accept();
  });
  poll.start();
  QApplication::setActiveWindow(v);
  grid->setFocus();
  QTest::keyClick(grid, Qt::Key_F12);
  Settle();
  EXPECT_EQ(shown, (QStringList{"ns=2;s=Substation.Bay1.Breaker", "ns=2;s=Substation.Bay1.I", "ns=2;s=Substation.Bay1.P",
                                "ns=2;s=Substation.Bay1.U", "ns=2;s=Substation.Bay2.Breaker", "ns=2;s=Substation.Bay2.I",
                                "ns=2;s=Substation.Bay2.P", "ns=2;s=Substation.Bay2.U"}));
  const std::optional<Db_value> name = w.DBGrid1.Value(row, "NIMI");
  ASSERT_TRUE(name && std::holds_alternative<std::string>(*name));
  EXPECT_EQ(std::get<std::string>(*name), "ns=2;s=Substation.Bay1.I");
  EXPECT_EQ(w.DBGrid1.State(), Edit_state::edit);

  // The server gone: the operator is told, and the name stays.
  server.Stop();
  QObject::disconnect(list_due);
  QString told;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    poll.stop();
    told = box->text();
    Picture(*box, "opc_item_browser_unreachable.png");
    box->accept();
  });
  poll.start();
  QApplication::setActiveWindow(v);
  grid->setFocus();
  QTest::keyClick(grid, Qt::Key_F12);
  for (int i = 0; i < 100 && told.isEmpty(); ++i) QTest::qWait(10);
  EXPECT_EQ(told, "Unable to connect OPC server");
  EXPECT_EQ(std::get<std::string>(*w.DBGrid1.Value(row, "NIMI")), "ns=2;s=Substation.Bay1.I");
  poll.stop();
  ch = Channel_record{};
  Set_opc_item_browser(nullptr);
}

// A server of more variables than the browse keeps: the picker offers the
// first ones and says under its title that the list was cut.
TEST_F(Screens_view, F12_on_a_server_of_more_items_than_the_list_holds_says_the_list_is_cut) {
  ua_test::Server server;
  const size_t kept = opcua::Browse_limits{}.max_items;
  for (size_t i = 0; i <= kept; ++i) server.Add_reference("i=85", "ns=2;i=" + std::to_string(100000 + i), 2, 47);
  Screen_views views;
  Opc_editor e;
  Open_opc_editor(views, server, e);
  ASSERT_NE(e.grid, nullptr);
  Screen_view* v = e.v;
  QTableView* grid = e.grid;
  Channel_record& ch = *e.ch;
  int offered = 0;
  QString label;
  QTimer poll;
  poll.setInterval(10);
  On_picker(poll, [&](QInputDialog* d) {
    offered = static_cast<int>(d->comboBoxItems().size());
    label = d->labelText();
    Picture(*d, "opc_item_browser_cut.png");
    Expect_labels_whole(*d);
    d->reject();
  });
  poll.start();
  QApplication::setActiveWindow(v);
  grid->setFocus();
  QTest::keyClick(grid, Qt::Key_F12);
  Settle();
  EXPECT_EQ(offered, static_cast<int>(kept));
  EXPECT_EQ(label.toStdString(), "Select OPC Item\nThe list stops at " + std::to_string(kept) +
                                     " items: the server has more than were browsed.");
  poll.stop();
  ch = Channel_record{};
  Set_opc_item_browser(nullptr);
}

TEST_F(Screens_view, The_reset_dialog_takes_typed_fields_and_shows_its_refusal) {
  Controller_record* slot = nullptr;
  int16_t kontr = 0;
  for (int c = 1; c <= Channel_count && !slot; ++c)
    for (int k = 1; k <= Controller_slots && !slot; ++k)
      if (Is_iec_master_code(Channel_table[c].Protocol_code) && Channel_table[c].Slot[k].Kontr > 0 &&
          Channel_table[c].Slot[k].Kontr < 1000) {
        slot = &Channel_table[c].Slot[k];
        kontr = slot->Kontr;
      }
  ASSERT_NE(slot, nullptr) << "the demo has an IEC controller";
  TForm2_main* main = Program_block_create_windows();
  main->Timer1Timer();
  Screen_views views;
  ASSERT_TRUE(main->Menu_click("KontrolleriReset1"));
  views.Sync();
  Screen_view* v = views.View("TForm9_reset_controller");
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(v->isVisible());
  auto* number = v->findChild<QLineEdit*>("MaskEdit1");
  auto* code = v->findChild<QLineEdit*>("MaskEdit2");
  auto* send = v->findChild<QPushButton*>("Button1");
  ASSERT_TRUE(number && code && send);
  EXPECT_EQ(send->text(), "Saada korraldus");
  number->setFocus();
  number->setCursorPosition(0);
  QTest::keyClicks(number, QString::number(kontr));
  code->setFocus();
  code->setCursorPosition(0);
  QTest::keyClicks(code, "6");
  QTest::mouseClick(send, Qt::LeftButton);
  Settle();
  auto* message = v->findChild<QLabel*>("Label3");
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(message->isVisible());
  EXPECT_EQ(message->text(), "Vale Reseti kood!");
  EXPECT_EQ(slot->Reset_code, 0);
  Picture(*v, "reset_dialog.png");
  code->setCursorPosition(0);
  QTest::keyClick(code, Qt::Key_Delete);
  QTest::keyClicks(code, "2");
  QTest::mouseClick(send, Qt::LeftButton);
  Settle();
  EXPECT_FALSE(message->isVisible());
  EXPECT_EQ(slot->Reset_code, 2);
  main->FormDestroy();
}

// A window of line edits and a check box, as the small dialogs lay them out.
class Edits_window : public Screen_model {
 public:
  Edits_window() : Screen_model("Edits_window", "Edits") {
    Comp("Label1").text = "Kontroller:";
    Comp("CheckBox1").text = "Kõik";
    layout_.edits = {{"Edit1", "Label1", 3}, {"Edit2"}};
    layout_.check_boxes = {"CheckBox1"};
  }
  bool Handle(const std::string& h) override {
    if (h != "CheckBox1") return false;
    ticked = !ticked;
    Comp("Edit2").enabled = !ticked;
    return true;
  }
  bool Checked(const std::string& box) const override { return box == "CheckBox1" && ticked; }
  bool ticked = false;
};

TEST_F(Screens_view, Line_edits_and_check_boxes_carry_their_components) {
  Edits_window model;
  Screen_view v(model);
  v.show();
  Settle();
  auto* edit1 = v.findChild<QLineEdit*>("Edit1");
  auto* edit2 = v.findChild<QLineEdit*>("Edit2");
  auto* box = v.findChild<QCheckBox*>("CheckBox1");
  ASSERT_TRUE(edit1 && edit2 && box);
  EXPECT_EQ(v.findChild<QLabel*>("Label1")->text(), "Kontroller:");
  QTest::keyClicks(edit1, "12345");
  EXPECT_EQ(model.Comp("Edit1").text, "123");
  model.Comp("Edit2").text = "from the model";
  model.Changed_something();
  v.Refresh();
  EXPECT_EQ(edit2->text(), "from the model");
  QTest::mouseClick(box, Qt::LeftButton);
  Settle();
  EXPECT_TRUE(box->isChecked());
  EXPECT_FALSE(edit2->isEnabled());
  Picture(v, "line_edits.png");
}

}  // namespace

namespace {
TEST_F(Screens_view, The_Ralvo_windows_and_the_small_dialogs_open_from_the_menu_readable) {
  // A day of events.
  std::string evn;
  for (int i = 0; i < 6; ++i) {
    const uint8_t rec[14] = {1, 0, static_cast<uint8_t>(i * 17), 0x26, 0x12, 0x19, 0x08, static_cast<uint8_t>(0x10 + i),
                             0x30, 0x45, 0x06, static_cast<uint8_t>(i), 0, 0};
    evn.append(reinterpret_cast<const char*>(rec), sizeof rec);
  }
  dir.Write("20261219.evn", evn);
  Recording_dialogs dialogs;
  dialogs.files = {dir / "20261219.evn"};
  TForm2_main* main = Program_block_create_windows();
  main->Timer1Timer();  // the tables are loaded again here
  // One of the demo's channels as a Ralvo line, its controllers' reply
  // lengths as the channel's thread sets them.
  Channel_record* ralvo = nullptr;
  for (int c = 1; c <= Channel_count && !ralvo; ++c)
    if (Channel_table[c].In_use && Channel_table[c].Slot[1].In_use) ralvo = &Channel_table[c];
  ASSERT_NE(ralvo, nullptr);
  ralvo->Protocol_code = Protocol_ralvo;
  for (int k = 1; k <= Controller_slots; ++k) {
    Controller_record& c = ralvo->Slot[k];
    if (!c.In_use) continue;
    c.Prot_ver = 4;
    c.Retr_aadr = k;
    const RLV_type_lengths l = RLV_lengths_of(4);
    c.Status_reply_length = l.status;
    c.Analog_reply_length = l.analog;
    c.Analog_groups = l.groups;
    c.Counter_reply_length = l.counters;
    c.Increment_reply_length = 7;
    RLV_status_bytes[k][0] = 0xA5;
    RLV_analog_image[k][0] = 4095;
  }
  Screen_views views;
  const std::pair<const char*, const char*> items[] = {{"Ralvo_kontr1", "TForm5_ralvo_objects"},
                                                       {"Sundmused1", "TForm6_ralvo_events"},
                                                       {"NumericBoard1", "TNum_Brd_Form"},
                                                       {"Programmist1", "TForm10_about"}};
  for (const auto& [item, window] : items) {
    SCOPED_TRACE(window);
    ASSERT_TRUE(main->Menu_click(item));
    // The demo's device threads do not run here: the rows are built by hand.
    auto* rlv = static_cast<TForm5_ralvo_objects*>(Screen("TForm5_ralvo_objects"));
    if (rlv->Items().empty()) rlv->fixed_data();
    rlv->Timer1Timer();
    views.Sync();
    Screen_view* v = views.View(window);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(v->isVisible());
    v->Refresh();
    Settle();
    for (QTableView* t : v->findChildren<QTableView*>()) {
      EXPECT_GT(t->model()->rowCount(), 0) << t->objectName().toStdString();
      Expect_nothing_cut(t);
    }
    Expect_labels_whole(*v);
    Picture(*v, (std::string(window) + ".png").c_str());
  }
  // The count-down, as the orderly restart shows it.
  Screen_model* warning = Screen("TRestart_Warning_Form");
  ASSERT_NE(warning, nullptr);
  warning->Comp("Label3").text = "31";
  warning->Show();
  views.Sync();
  Screen_view* w = views.View("TRestart_Warning_Form");
  ASSERT_NE(w, nullptr);
  w->Refresh();
  Settle();
  Expect_labels_whole(*w);
  Picture(*w, "TRestart_Warning_Form.png");
  auto* cancel = w->findChild<QPushButton*>("Button1");
  ASSERT_NE(cancel, nullptr);
  QTest::mouseClick(cancel, Qt::LeftButton);
  EXPECT_EQ(Shutdown_cancel, 1);
  // The brightness typed into the numeric board's field is requested.
  Screen_view* nb = views.View("TNum_Brd_Form");
  auto* edit = nb->findChild<QLineEdit*>("MaskEdit1");
  ASSERT_NE(edit, nullptr);
  edit->setFocus();
  edit->setCursorPosition(0);
  QTest::keyClicks(edit, "75");
  EXPECT_EQ(Numeric_brightness, 75);
  EXPECT_EQ(Numeric_brightness_request, 1);
  // 00 is no brightness: said, the field emptied, nothing requested.
  Numeric_brightness_request = 0;
  dialogs.messages.clear();
  edit->selectAll();
  QTest::keyClicks(edit, "00");
  for (int i = 0; i < 8; ++i) QApplication::processEvents();
  EXPECT_EQ(dialogs.messages, std::vector<std::string>{"Brightness: a whole number from 1 to 99 is expected"});
  EXPECT_EQ(edit->displayText().toStdString(), "__");
  EXPECT_EQ(Numeric_brightness, 75);
  EXPECT_EQ(Numeric_brightness_request, 0);
  main->FormDestroy();
}
}  // namespace

namespace {
// The order the windows stand in on a screen without a window manager, as
// the X server keeps it and the offscreen platform does not: a window shown
// or raised goes on top of the others.
class Window_stack : public QObject {
 public:
  Window_stack() { qApp->installEventFilter(this); }
  ~Window_stack() override { qApp->removeEventFilter(this); }
  // The shown windows, the lowest first.
  std::vector<QWidget*> Order() const {
    std::vector<QWidget*> shown;
    for (const QPointer<QWidget>& w : order_)
      if (w && w->isVisible()) shown.push_back(w);
    return shown;
  }
  // The window on top of the others over the rectangle, nullptr for none.
  QWidget* Top_over(const QRect& r) const {
    const std::vector<QWidget*> shown = Order();
    for (auto it = shown.rbegin(); it != shown.rend(); ++it)
      if ((*it)->frameGeometry().intersects(r)) return *it;
    return nullptr;
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    auto* w = qobject_cast<QWidget*>(o);
    if (!w || !w->isWindow() || (w->windowType() != Qt::Window && w->windowType() != Qt::Dialog)) return false;
    if (e->type() == QEvent::Show || e->type() == QEvent::ZOrderChange) {
      std::erase_if(order_, [&](const QPointer<QWidget>& p) { return !p || p == w; });
      order_.emplace_back(w);
    }
    return false;
  }

 private:
  std::vector<QPointer<QWidget>> order_;
};

std::string Name_of(const QWidget* w) {
  if (!w) return "nothing";
  return w->objectName().isEmpty() ? w->metaObject()->className() : w->objectName().toStdString();
}

// The main window as the program shows it after its start-up, the state
// windows open as the start-up opens them.
struct Started_program {
  TForm2_main* main = Program_block_create_windows();
  Main_window_view view{*main};
  Started_program() {
    main->Timer1Timer();
    main->Timer1.Set_enabled(false);
    view.Refresh();
    Settle_window(view);
  }
  ~Started_program() { main->FormDestroy(); }
  // Chooses a window's menu item as the operator does, and lets the views
  // follow.
  void Choose(Screen_views& views, const char* item) {
    ASSERT_TRUE(main->Menu_click(item)) << item;
    views.Sync();
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
  }
};

// The windows of the main menu, by their items.
const std::pair<const char*, const char*> Menu_windows[] = {
    {"Alajaamadeseadmed1", "TForm4_downdevice_state"}, {"lemisedkanalid1", "TForm8_upper_channels"},
    {"IEC_objektid1", "TForm3_IEC_objects"},           {"Kanalidkontrollerid1", "TForm1"},
    {"Objektid1", "TForm7_object_config"},             {"Ralvo_kontr1", "TForm5_ralvo_objects"},
    {"NumericBoard1", "TNum_Brd_Form"},                {"KontrolleriReset1", "TForm9_reset_controller"},
    {"Programmist1", "TForm10_about"}};

// Without a window manager there is no title bar and no close button: each
// window the menu opens is the active one, and Escape closes it as it closes
// a dialog, as Ctrl+W and Alt+F4 do; Escape in a cell's editor leaves the
// cell first.
TEST_F(Screens_view, Every_window_of_the_menu_closes_from_the_keyboard) {
  Started_program program;
  Screen_views views;
  struct Key {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    const char* name;
  };
  const Key keys[] = {{Qt::Key_Escape, Qt::NoModifier, "Escape"},
                      {Qt::Key_W, Qt::ControlModifier, "Ctrl+W"},
                      {Qt::Key_F4, Qt::AltModifier, "Alt+F4"}};
  for (const Key& k : keys)
    for (const auto& [item, window] : Menu_windows) {
      SCOPED_TRACE(std::string(window) + " " + k.name);
      program.Choose(views, item);
      Screen_view* v = views.View(window);
      ASSERT_TRUE(v && v->isVisible());
      ASSERT_TRUE(QTest::qWaitForWindowActive(v, 5000)) << "active: " << Name_of(QApplication::activeWindow());
      QWidget* focus = QApplication::focusWidget() ? QApplication::focusWidget() : v;
      ASSERT_EQ(focus->window(), v);
      QTest::keyClick(focus, k.key, k.modifiers);
      for (int i = 0; i < 5; ++i) QApplication::processEvents();
      EXPECT_FALSE(Screen(window)->visible);
      EXPECT_FALSE(v->isVisible());
    }
  // In an editor Escape first gives back what is being typed: a cell's
  // text in its editor, then a row whose cell went in; the window stays
  // open, and nothing of it is kept. The Escape after that closes it.
  program.Choose(views, "Kanalidkontrollerid1");
  Screen_view* editor = views.View("TForm1");
  ASSERT_TRUE(QTest::qWaitForWindowActive(editor, 5000));
  auto* grid = editor->findChild<QTableView*>("DBGrid1");
  ASSERT_NE(grid, nullptr);
  const QModelIndex cell = grid->model()->index(0, 12);
  const QString before = cell.data().toString();
  auto escape = [] {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
  };
  for (const bool entered : {false, true}) {
    SCOPED_TRACE(entered ? "the row" : "the cell");
    grid->setCurrentIndex(cell);
    grid->edit(cell);
    auto* cell_editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    ASSERT_NE(cell_editor, nullptr);
    cell_editor->selectAll();
    QTest::keyClicks(cell_editor, "xyz");
    if (entered) {
      QTest::keyClick(cell_editor, Qt::Key_Return);
      for (int i = 0; i < 5; ++i) QApplication::processEvents();
      ASSERT_EQ(cell.data().toString(), "xyz");
    }
    escape();
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(cell.data().toString(), before);
  }
  escape();
  EXPECT_FALSE(editor->isVisible());
  EXPECT_FALSE(Screen("TForm1")->visible);
  // Opened again from the table: the row as it was.
  program.Choose(views, "Kanalidkontrollerid1");
  EXPECT_EQ(grid->model()->index(0, 12).data().toString(), before);
  Screen("TForm1")->Hide();
  views.Sync();
}

// A window buried under another (the lower-level state window under the
// channel editor, which fills the screen) comes to the front and is the
// active one when its menu item is chosen again; and no window, from the
// start-up on, lies over the main window's own buttons ("Heli maha!") or
// its menus.
TEST_F(Screens_view, A_windows_menu_item_brings_it_to_the_front_and_none_covers_the_main_windows_buttons) {
  Window_stack stack;
  // The device tools' windows too, as the program registers them.
  dir.Write("PXR.conf", "controller_tools_menu=yes\r\n");
  Register_tools();
  Started_program program;
  Screen_views views;
  // Where the operator sees them: without a window manager as the platform
  // has them, with one under the main window's title bar.
  std::vector<QRect> controls;
  for (QWidget* c : std::initializer_list<QWidget*>{program.view.menuBar(), program.view.findChild<QPushButton*>("Button8"),
                                                    program.view.findChild<QPushButton*>("Button1")}) {
    ASSERT_TRUE(c && c->isVisible());
    const QRect at(c->mapToGlobal(QPoint(0, 0)), c->size());
    controls.push_back(at);
    controls.push_back(at.translated(Frame_border_px, Frame_title_px));
  }
  auto expect_controls_free = [&] {
    for (QWidget* w : stack.Order()) {
      if (w == &program.view) continue;
      // With a window manager's frame around it, as Desktop_picture draws it.
      const QRect framed(w->geometry().topLeft(),
                         w->size() + QSize(2 * Frame_border_px, Frame_title_px + Frame_border_px));
      for (const QRect& c : controls)
        EXPECT_FALSE(framed.intersects(c)) << Name_of(w) << " at " << framed.y() << " over the main window's control at "
                                           << c.x() << "," << c.y();
    }
  };
  // The start-up shows both state windows.
  for (const char* name : {"TForm4_downdevice_state", "TForm8_upper_channels"})
    ASSERT_TRUE(views.View(name) && views.View(name)->isVisible()) << name;
  expect_controls_free();
  Desktop_picture(stack.Order(), "desktop_start_up.png", true);
  program.Choose(views, "Kanalidkontrollerid1");
  ASSERT_EQ(stack.Order().back(), views.View("TForm1"));
  expect_controls_free();
  for (const auto& [item, window] : {std::pair{"Alajaamadeseadmed1", "TForm4_downdevice_state"},
                                     std::pair{"DNP_IEC_conv1", "TForm17_IEC_converter_config"},
                                     std::pair{"Kanalidkontrollerid1", "TForm1"},
                                     std::pair{"Juhtimise_kontr1", "TForm15_ralvo_config_old"},
                                     std::pair{"lemisedkanalid1", "TForm8_upper_channels"},
                                     std::pair{"DNP_IEC_conv1", "TForm17_IEC_converter_config"},
                                     std::pair{"Juhtimise_kontr1", "TForm15_ralvo_config_old"}}) {
    SCOPED_TRACE(window);
    program.Choose(views, item);
    Screen_view* v = views.View(window);
    ASSERT_TRUE(v && v->isVisible());
    EXPECT_EQ(Name_of(stack.Order().back()), window);
    EXPECT_TRUE(QTest::qWaitForWindowActive(v, 5000));
  }
  // The rest of the menu's windows too.
  for (const auto& [item, window] : Menu_windows) program.Choose(views, item);
  expect_controls_free();
  Desktop_picture(stack.Order(), "desktop_all_windows.png", true);
  Desktop_picture(stack.Order(), "desktop_all_windows_no_window_manager.png");
}

// A window closed and opened again does not come back over the windows
// opened since: each opening takes a free place, where it hides the start
// of no open window's title bar.
TEST_F(Screens_view, A_window_opened_again_takes_a_free_place) {
  Window_stack stack;
  Started_program program;
  Screen_views views;
  // Windows of which four leave each other's titles free on either screen.
  const char* const items[] = {"Alajaamadeseadmed1", "lemisedkanalid1", "Ralvo_kontr1", "KontrolleriReset1"};
  for (const char* item : items) program.Choose(views, item);
  auto expect_titles_free = [&] {
    const std::vector<QWidget*> order = stack.Order();
    for (size_t i = 0; i < order.size(); ++i) {
      const QRect framed(order[i]->frameGeometry().topLeft(),
                         order[i]->size() + QSize(2 * Frame_border_px, Frame_title_px + Frame_border_px));
      for (size_t j = 0; j < i; ++j) {
        const QPoint other = order[j]->frameGeometry().topLeft();
        EXPECT_FALSE(framed.intersects(QRect(other, QSize(48, Frame_title_px))))
            << Name_of(order[i]) << " at " << framed.x() << "," << framed.y() << " over the title of "
            << Name_of(order[j]) << " at " << other.x() << "," << other.y();
      }
    }
  };
  expect_titles_free();
  for (const auto& [item, window] : Menu_windows) {
    if (std::find_if(std::begin(items), std::end(items), [&](const char* i) { return std::string(i) == item; }) ==
        std::end(items))
      continue;
    SCOPED_TRACE(window);
    Screen(window)->Hide();
    views.Sync();
    program.Choose(views, item);
    expect_titles_free();
  }
  Desktop_picture(stack.Order(), "desktop_reopened.png", true);
}

// The event viewer asks for its file as it opens: the question stands over
// the viewer, which opened first under it, and stays over every window,
// also one that opens while it is asked, until it is answered.
TEST_F(Screens_view, The_event_viewers_file_question_stays_over_every_window) {
  Window_stack stack;
  Started_program program;
  Screen("TForm8_upper_channels")->Hide();
  Screen_views views;
  views.Sync();
  // Taken while the question is up.
  struct Seen {
    std::string parent, top, top_later;
    bool viewer_shown = false;
  };
  std::optional<Seen> seen;
  QPointer<QFileDialog> asked;
  std::chrono::steady_clock::time_point asked_at;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!d) return;
    if (!asked) {
      asked = d;
      asked_at = std::chrono::steady_clock::now();
      seen = Seen{Name_of(d->parentWidget()), Name_of(stack.Top_over(d->frameGeometry())), "",
                  views.View("TForm6_ralvo_events")->isVisible()};
      // A window that opens while the question is up.
      Screen("TForm8_upper_channels")->Show();
      return;
    }
    // The views' own timer has run several times since.
    if (std::chrono::steady_clock::now() - asked_at < std::chrono::milliseconds(900)) return;
    poll.stop();
    seen->top_later = Name_of(stack.Top_over(d->frameGeometry()));
    Desktop_picture(stack.Order(), "desktop_event_file_question.png");
    Desktop_picture(stack.Order(), "desktop_event_file_question_framed.png", true);
    Window_picture(*d, "event_file_question.png");
    d->reject();
  });
  poll.start(20);
  program.Choose(views, "Sundmused1");
  ASSERT_TRUE(seen);
  Screen_view* viewer = views.View("TForm6_ralvo_events");
  EXPECT_EQ(seen->parent, "TForm6_ralvo_events");
  EXPECT_TRUE(seen->viewer_shown);
  EXPECT_EQ(seen->top, "QFileDialog");
  EXPECT_EQ(seen->top_later, "QFileDialog");
  // Answered: the viewer is the active window, on top.
  EXPECT_TRUE(QTest::qWaitForWindowActive(viewer, 5000));
  EXPECT_EQ(stack.Order().back(), viewer);
}
// Without a window manager nothing but the program gives a window the
// keyboard: each window the program opens itself (the control window from
// the live object view, the restart warning) and each box it puts over a
// window (a refusal in a tool's window) takes the keyboard, and as it closes
// the keyboard goes back to the window that opened it, so that the next
// Escape closes that one and not a window below it or nothing at all.
TEST_F(Screens_view, A_window_or_box_the_program_opens_takes_the_keyboard_and_gives_it_back_as_it_closes) {
  dir.Write("PXR.conf", "controller_tools_menu=yes\r\n");
  Register_tools();
  Started_program program;
  Screen_views views;
  auto settle = [] {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
  };
  // The keyboard is in w: it is the active window and the widget with the
  // focus lies in it.
  auto keyboard_in = [](QWidget* w) {
    return QTest::qWaitFor(
        [w] {
          QWidget* f = QApplication::focusWidget();
          return w && w->isVisible() && QApplication::activeWindow() == w && (!f || f->window() == w);
        },
        5000);
  };
  auto escape = [&](QWidget* w) {
    QWidget* f = QApplication::focusWidget();
    QTest::keyClick(f && f->window() == w ? f : w, Qt::Key_Escape);
    settle();
    views.Sync();
    settle();
  };
  auto message_box = [] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); };

  ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activeWindow() != nullptr; }, 5000));
  QPointer<QWidget> before_objects = QApplication::activeWindow();
  program.Choose(views, "IEC_objektid1");
  auto& live = static_cast<TForm3_IEC_objects&>(*Screen("TForm3_IEC_objects"));
  live.Rebuild_object_grid();
  live.Timer1Timer();
  Screen_view* objects = views.View("TForm3_IEC_objects");
  ASSERT_TRUE(keyboard_in(objects));
  objects->Refresh();
  settle();
  auto* grid = objects->findChild<QTableView*>("StringGrid1");
  ASSERT_NE(grid, nullptr);
  const int row = Row_of_id(grid, 1005);
  ASSERT_GE(row, 0);
  grid->setFocus();
  grid->setCurrentIndex(grid->model()->index(row, 0));
  program.Choose(views, "DNP_IEC_conv1");
  Screen_view* converter = views.View("TForm17_IEC_converter_config");
  ASSERT_TRUE(keyboard_in(converter)) << "active: " << Name_of(QApplication::activeWindow()) << ", focus: "
                                      << Name_of(QApplication::focusWidget());
  objects->raise();
  objects->activateWindow();
  ASSERT_TRUE(keyboard_in(objects));

  struct Case {
    const char* what;
    std::function<QWidget*()> opener;        // the window the keyboard is in first
    std::function<void()> open;              // what the operator or the program does
    std::function<QWidget*()> opened;        // the window or box that opens
  };
  const Case cases[] = {
      {"a refusal over a tool's window", [&] { return converter; },
       [&] { Dialogs().Message("Puudub kontrolleri nr.!"); }, message_box},
      {"the control window by Ctrl+F12", [&] { return objects; },
       [&] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_F12, Qt::ControlModifier); },
       [&]() -> QWidget* { return views.View("TForm16_juhtimine"); }},
      {"the restart warning", [&] { return objects; },
       [&] { Create_window("TRestart_Warning_Form")->Show(); },
       [&]() -> QWidget* { return views.View("TRestart_Warning_Form"); }},
      {"a refusal over the live object view", [&] { return objects; },
       [&] { Dialogs().Message("Vale väärtus"); }, message_box},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QWidget* opener = c.opener();
    opener->raise();
    opener->activateWindow();
    ASSERT_TRUE(keyboard_in(opener));
    // Watched while it is up (a box holds a loop of its own): given the
    // time to take the keyboard, then closed with Escape as the operator
    // does, the keyboard or not.
    QPointer<QWidget> opened;
    bool took_keyboard = false, closed = false;
    std::string active_then;
    std::chrono::steady_clock::time_point opened_at;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (closed) return;
      if (!opened) {
        QWidget* o = c.opened();
        if (!o || !o->isVisible()) return;
        opened = o;
        opened_at = std::chrono::steady_clock::now();
      }
      QWidget* f = QApplication::focusWidget();
      took_keyboard = QApplication::activeWindow() == opened && (!f || f->window() == opened);
      if (!took_keyboard && std::chrono::steady_clock::now() - opened_at < std::chrono::seconds(5)) return;
      active_then = Name_of(QApplication::activeWindow());
      closed = true;
      QTest::keyClick(f && f->window() == opened ? f : opened.data(), Qt::Key_Escape);
      views.Sync();
    });
    poll.start(20);
    c.open();
    views.Sync();
    EXPECT_TRUE(QTest::qWaitFor([&] { return closed && (!opened || !opened->isVisible()); }, 15000));
    poll.stop();
    EXPECT_TRUE(took_keyboard) << "active: " << active_then;
    settle();
    EXPECT_TRUE(keyboard_in(opener)) << "active: " << Name_of(QApplication::activeWindow());
  }
  // The next Escape reaches the window the keyboard went back to.
  escape(objects);
  EXPECT_FALSE(live.visible);
  EXPECT_TRUE(keyboard_in(before_objects)) << "active: " << Name_of(QApplication::activeWindow());
  Screen("TForm17_IEC_converter_config")->Hide();
  views.Sync();
}
// Terms that address components these windows do not have: the channel
// editor has one button, not four (94); the object editor draws no label
// above its grid and has no second button (97, 121); the RTU module window
// shows its common parameters as the columns of a grid, not as captioned
// boxes, and has no labels for them (208 to 220, 263, 264).
bool Addresses_nothing_shown(const std::string& window, int term) {
  if (window == "TForm1") return term == 94;
  if (window == "TForm7_object_config") return term == 97 || term == 121;
  if (window == "TForm15_ralvo_config_old") return (term >= 208 && term <= 220) || term == 263 || term == 264;
  return false;
}

// With a terms file of other words every text it can give reaches what the
// window shows: its title, labels, buttons, panels and the titles of its
// grids, each window in turn.
TEST_F(Screens_view, Every_text_of_a_terms_file_reaches_the_window_that_shows_it) {
  Recording_dialogs dialogs;  // the event viewer's file question, cancelled
  dir.Write("PXR.conf", "controller_tools_menu=yes\r\n");
  Register_tools();
  // The main window has a view of its own, not one of these.
  std::vector<std::string> windows = Term_windows();
  windows.erase(std::remove(windows.begin(), windows.end(), "TForm2_main"), windows.end());
  ASSERT_FALSE(windows.empty());
  for (const std::string& w : windows) Create_window(w);
  // Each term a mark of its own: "T12." is in no text of term 123.
  auto mark = [](int n) { return "T" + std::to_string(n) + "."; };
  std::string file = "; other words\r\n";
  for (int n = 1; n <= 327; ++n) file += mark(n) + ";\r\n";
  dir.Write("terms.txt", file);
  Load_terms_file();
  Screen_views views;
  for (const std::string& name : windows) {
    SCOPED_TRACE(name);
    Screen(name)->Show();
    views.Sync();
    Screen_view* v = views.View(name);
    ASSERT_NE(v, nullptr);
    v->Refresh();
    Settle();
    std::string shown = v->windowTitle().toStdString() + "\n";
    for (QLabel* l : v->findChildren<QLabel*>()) shown += l->text().toStdString() + "\n";
    for (QAbstractButton* b : v->findChildren<QAbstractButton*>()) shown += b->text().toStdString() + "\n";
    for (QGroupBox* g : v->findChildren<QGroupBox*>()) shown += g->title().toStdString() + "\n";
    for (QTabWidget* t : v->findChildren<QTabWidget*>())
      for (int i = 0; i < t->count(); ++i) shown += t->tabText(i).toStdString() + "\n";
    for (QTableView* t : v->findChildren<QTableView*>()) {
      QAbstractItemModel* m = t->model();
      if (!m) continue;
      for (int c = 0; c < m->columnCount(); ++c) shown += m->headerData(c, Qt::Horizontal).toString().toStdString() + "\n";
      // String grids draw their header row as the first row.
      for (int c = 0; c < m->columnCount() && m->rowCount() > 0; ++c)
        shown += m->index(0, c).data().toString().toStdString() + "\n";
    }
    std::string missing;
    for (int n : Window_terms(name))
      if (shown.find(mark(n)) == std::string::npos && !Addresses_nothing_shown(name, n))
        missing += " " + std::to_string(n);
    EXPECT_EQ(missing, "") << "terms that reach nothing shown";
    Picture(*v, ("terms_" + name + ".png").c_str());
    Screen(name)->Hide();
    views.Sync();
  }
}
}  // namespace
namespace {
// What lives of the windows: widgets, native windows, every object under
// the application and the top-level widgets, and the models' components.
struct Live_counts {
  qsizetype widgets = 0, windows = 0, objects = 0;
  size_t components = 0;
  bool operator==(const Live_counts&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Live_counts& c) {
  return o << c.widgets << " widgets, " << c.windows << " windows, " << c.objects << " objects, " << c.components
           << " components";
}
Live_counts Live_now() {
  Live_counts c;
  c.widgets = QApplication::allWidgets().size();
  c.windows = QGuiApplication::allWindows().size();
  c.objects = qApp->findChildren<QObject*>().size();
  for (QWidget* w : QApplication::topLevelWidgets()) c.objects += 1 + w->findChildren<QObject*>().size();
  for (const char* name : {"TForm2_main", "TForm1", "TForm15_ralvo_config_old"})
    if (const Form_model* m = Window(name)) c.components += m->Components().size();
  return c;
}

// Opening and closing the channel editor and the RTU module window again
// and again, from the main window as the operator does, keeps nothing of a
// cycle once each has been open once: as many widgets, windows, objects and
// components after thirty cycles more as after the first ones (and the
// leak check at the end finds nothing lost).
TEST_F(Screens_view, Opening_and_closing_the_editors_again_and_again_keeps_nothing) {
  Recording_dialogs dialogs;
  Register_tools();
  TForm2_main* main = Program_block_create_windows();
  main->Timer1Timer();
  Main_window_view main_view(*main);
  main_view.show();
  Screen_views views;
  struct Case {
    const char* window;
    std::function<void()> open;
  };
  const Case cases[] = {
      {"TForm1", [main] { main->Menu_click("Kanalidkontrollerid1"); }},
      {"TForm15_ralvo_config_old", [] { Run_tool_menu_item("Kombineeritud_kontr1"); }},
  };
  const auto cycle = [&](const Case& c) {
    c.open();
    main_view.Refresh();
    views.Sync();
    Settle();
    Screen_view* v = views.View(c.window);
    ASSERT_TRUE(v && v->isVisible()) << c.window;
    v->close();
    views.Sync();
    main_view.Refresh();
    Settle();
    ASSERT_FALSE(v->isVisible()) << c.window;
  };
  // Each once first: what a window makes at its first opening stays.
  for (const Case& c : cases) cycle(c);
  for (const Case& c : cases) {
    cycle(c);
    const Live_counts after_one = Live_now();
    for (int i = 0; i < 30; ++i) cycle(c);
    EXPECT_EQ(Live_now(), after_one) << c.window;
  }
  main->FormDestroy();
}
}  // namespace
