// The RTU module window on each of its pages and the converter window with
// a read's contents, drawn by the thin view on the offscreen platform; the
// pictures land in screens/ of the build folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLayout>
#include <QProgressBar>
#include <QScreen>
#include <QScrollBar>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <filesystem>
#include <string>

#include "config_tools/DNP_conv_conf.h"
#include "config_tools/Module_backup.h"
#include "config_tools/ProtHelpForm.h"
#include "config_tools/Ralvo_config.h"
#include "config_tools/Tool_services.h"
#include "core/Channel_table.h"
#include "core/Protocol_codes.h"
#include "core/Windows.h"
#include "core/Settings_file.h"
#include "core/Tool_hand_over.h"
#include "program/Shared_state.h"
#include "platform/Files.h"
#include "screens/Screen_view.h"
#include "tests/Recording_dialogs.h"
#include "tests/Test_folder.h"
#include "tests/Window_picture.h"

namespace {

void Picture(QWidget& w, const std::string& file) { Window_picture(w, file); }

class Tool_windows_view : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Reset_tool_hand_over();
    Working_folder = dir.Path();
  }
  void TearDown() override {
    Reset_tool_hand_over();
    Reset_shared_state();
  }
  Test_folder dir;
};

TEST_F(Tool_windows_view, TheModuleWindowOnEachPage) {
  TForm15_ralvo_config_old form;
  form.Open_kind(Module_kind::Combined);
  Config_database& db = *form.Database();
  db.Exec("UPDATE Com_conf SET VER_NO = 'CMB 4.02', SP_BUFF_LEN = 100");
  for (int r = 1; r <= 4; ++r)
    db.Insert("Ctr_conf", {"SEQ_NO", "IN_USE", "DIRECT_EXEC", "SHORT_P_TIME", "SHORT_PULSES", "LONG_P_TIME", "LONG_PULSES"},
              {int64_t{r}, std::string("2 - In use"), std::string("0 - No"), int64_t{1500}, int64_t{1}, int64_t{3000},
               int64_t{1}});
  for (int r = 5; r <= 10; ++r)
    db.Insert("Ana_conf", {"SEQ_NO", "IN_USE", "RANGE", "FILTR_COEFF", "ZERO_DEAD_ZN", "DEADBAND_1", "MIN_ALM", "MAX_ALM"},
              {int64_t{r}, std::string("0 - In use"), std::string("6 - 4...20 mA"), int64_t{300}, 0.5, 2.0, -100.0,
               100.0});
  for (int r = 11; r <= 22; ++r) {
    db.Insert("Digi_conf", {"SEQ_NO", "IN_USE", "SGN_TYPE", "TIME_TAGGED", "DEBOUNCE_TOLERANT"},
              {int64_t{r}, std::string("0 - In use"), std::string("1 - Double"), std::string("0 - Yes"), int64_t{5}});
    db.Insert("DForm_conf", {"SEQ_NO", "LENGTH", "INP_1", "OP_2", "INP_2"},
              {int64_t{r}, int64_t{2}, int64_t{-3}, std::string("AND"), int64_t{4}});
  }
  // As in the program, the view exists before the window opens its tables.
  form.Hide();
  Screen_view v(form);
  form.Show();
  form.Comp("MaskEdit1").text = "101";
  v.show();
  v.Refresh();
  v.Fit_to_grids();
  Picture(v, "TForm15_ralvo_config_old_control.png");
  form.Handle("Button7");
  form.Set_bar(Tool_bar::Module_read, 40);
  v.Refresh();
  auto* bar = v.findChild<QProgressBar*>("ProgressBar3");
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->value(), 40);
  Picture(v, "TForm15_ralvo_config_old_analog.png");
  form.Handle("Button7");
  form.Handle("Button2");  // the question beside its button
  v.Refresh();
  Picture(v, "TForm15_ralvo_config_old_digital.png");
  form.Handle("No1");
  form.Timer1Timer();
  form.Handle("Button10");
  v.Refresh();
  auto* formulas = v.findChild<QTableView*>("DBGrid4");
  ASSERT_NE(formulas, nullptr);
  EXPECT_TRUE(formulas->isVisible());
  EXPECT_EQ(formulas->model()->rowCount(), 12);
  Picture(v, "TForm15_ralvo_config_old_formulas.png");
}

// Every grid's columns fit their titles and cells, whichever kind the window
// was opened as before; the question panel leaves the buttons free.
TEST_F(Tool_windows_view, TheModuleWindowReadsWholeAfterTheKindChanges) {
  TForm15_ralvo_config_old form;
  form.Open_kind(Module_kind::Analog);
  Config_database& db = *form.Database();
  db.Exec("UPDATE Com_conf SET VER_NO = 'DI 4.02'");
  form.Hide();
  Screen_view v(form);
  form.Show();
  form.Comp("MaskEdit1").text = "101";
  v.Refresh();
  v.Fit_to_grids();
  Settle_window(v);
  form.Open_kind(Module_kind::Digital);
  v.Refresh();
  Settle_window(v);
  for (QTableView* t : v.findChildren<QTableView*>()) {
    if (!t->isVisible()) continue;
    SCOPED_TRACE(t->objectName().toStdString());
    Expect_nothing_cut(t);
  }
  Expect_labels_whole(v);
  for (const char* question : {"Button2", "Button3"}) {
    SCOPED_TRACE(question);
    form.Handle(question);
    v.Refresh();
    Settle_window(v);
    auto* panel = v.findChild<QWidget*>(question == std::string("Button2") ? "Panel1" : "Panel2");
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(panel->isVisible());
    for (QPushButton* b : v.findChildren<QPushButton*>())
      if (b->isVisible() && !panel->isAncestorOf(b)) Expect_apart(v, panel, b);
    Window_picture(v, std::string("TForm15_ralvo_config_old_question_") + question + ".png");
    form.Handle(question == std::string("Button2") ? "No1" : "No2");
    form.Timer1Timer();
    v.Refresh();
  }
  Window_picture(v, "TForm15_ralvo_config_old_after_analog.png");
}

// Every row of a grid in its view, none behind a scroll bar.
void Expect_all_rows_shown(QTableView* t) {
  ASSERT_NE(t, nullptr);
  SCOPED_TRACE(t->objectName().toStdString());
  EXPECT_FALSE(t->verticalScrollBar()->isVisible());
  const int rows = t->model()->rowCount();
  ASSERT_GT(rows, 0);
  EXPECT_EQ(t->rowAt(0), 0);
  EXPECT_LE(t->rowViewportPosition(rows - 1) + t->rowHeight(rows - 1), t->viewport()->height());
}

std::vector<Converter_row> Objects_of(int rows) {
  std::vector<Converter_row> v;
  for (int r = 1; r <= rows; ++r)
    v.push_back({std::to_string(r), std::to_string((r - 1) / 4 + 1), (r - 1) % 4 < 2 ? "AI" : "BI", std::to_string(100 + r),
                 "Y", (r - 1) % 4 < 2 ? "20" : ""});
  return v;
}

// At the size the window really opens with on the screen: the settings side
// by side, the six devices whole, the objects in the room left, no empty
// band under the buttons; a question panel lies over the objects above its
// button, never over a button.
TEST_F(Tool_windows_view, TheConverterWindowWithItsDevicesAndObjects) {
  TForm17_IEC_converter_config form;
  form.Show();
  form.Set_text("Label_version", Converter_version_text(0x0102));
  form.Set_text("ComboBox3", "2 - Even parity");
  form.Set_text("Edit1", "5");
  const Converter_row devices[] = {{"1", "10", "4", "2", "2", "0"}, {"2", "11", "4", "2", "2", "0"},
                                   {"3", "12", "4", "2", "2", "0"}, {"4", "13", "4", "2", "2", "0"},
                                   {"5", "14", "2", "1", "1", "0"}, {"6", "15", "2", "0", "1", "1"}};
  for (int d = 1; d <= 6; ++d) form.Set_device_row(d, devices[d - 1]);
  form.Set_object_rows({{"1", "1", "AI", "100", "Y", "20"},
                        {"2", "1", "AI", "101", "N", "0"},
                        {"3", "1", "BI", "102", "Y", ""},
                        {"4", "2", "BI", "200", "Y", ""}});
  Screen_view v(form);
  Settle_window(v);
  auto* parity = v.findChild<QComboBox*>("ComboBox3");
  ASSERT_NE(parity, nullptr);
  EXPECT_EQ(parity->currentText().toStdString(), "2 - Even") << "the list's entry of the same number";
  Picture(v, "TForm17_IEC_converter_config.png");
  const QRect screen = QApplication::primaryScreen()->availableGeometry();
  EXPECT_LE(v.width(), screen.width());
  EXPECT_LE(v.height(), screen.height());
  auto* device_grid = v.findChild<QTableView*>("StringGrid1");
  auto* object_grid = v.findChild<QTableView*>("StringGrid2");
  Expect_all_rows_shown(device_grid);
  Expect_all_rows_shown(object_grid);
  for (QTableView* t : {device_grid, object_grid}) Expect_nothing_cut(t);
  Expect_labels_whole(v);
  // Under the buttons only the status line.
  int buttons_bottom = 0;
  for (const char* b : {"Button1", "Button2", "Button3", "Button4", "Button6", "Button7"}) {
    auto* button = v.findChild<QPushButton*>(b);
    ASSERT_NE(button, nullptr) << b;
    buttons_bottom = std::max(buttons_bottom, button->mapTo(&v, QPoint(0, button->height())).y());
  }
  const int status_line = v.findChild<QLabel*>("Label_read_status")->sizeHint().height();
  EXPECT_LE(v.height() - buttons_bottom, status_line + 2 * v.layout()->spacing() + v.layout()->contentsMargins().bottom());
  // A station of sixteen objects shows them all in the window as it opened.
  form.Set_object_rows(Objects_of(16));
  v.Refresh();
  Settle_window(v);
  Expect_all_rows_shown(object_grid);
  Expect_all_rows_shown(device_grid);
  Picture(v, "TForm17_IEC_converter_config_sixteen_objects.png");
  form.Comp("MaskEdit1").text = "7";
  for (int q = 1; q <= 3; ++q) {
    const std::string n = std::to_string(q);
    SCOPED_TRACE("question " + n);
    form.Handle(q == 1 ? "Button2" : q == 2 ? "Button3" : "Button4");
    v.Refresh();
    Settle_window(v);
    auto* panel = v.findChild<QWidget*>(QString::fromStdString("Panel" + n));
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(panel->isVisible());
    EXPECT_TRUE(v.rect().contains(QRect(panel->mapTo(&v, QPoint(0, 0)), panel->size())));
    for (QPushButton* b : v.findChildren<QPushButton*>())
      if (b->isVisible() && !panel->isAncestorOf(b)) Expect_apart(v, panel, b);
    for (QComboBox* b : v.findChildren<QComboBox*>())
      if (b->isVisible()) Expect_apart(v, panel, b);
    if (q == 2) Picture(v, "TForm17_IEC_converter_config_question.png");
    form.Handle("Ei" + n);
    form.Timer1Timer();
    v.Refresh();
    EXPECT_FALSE(panel->isVisible());
  }
}

// A file refused for its size, or a copy cut short, is told on the read
// status line whole, with the file, the bound or the line.
// Typed through the grids' own editors: a number the tool's word cannot
// hold is refused with the range and the cell keeps what it held, in the
// module's and the converter's grids alike.
TEST_F(Tool_windows_view, ANumberItsWordCannotHoldIsRefusedInTheToolsGrids) {
  Recording_dialogs dialogs;
  auto type = [](QTableView* grid, int row, int column, const char* text) {
    grid->setFocus();
    grid->setCurrentIndex(grid->model()->index(row, column));
    grid->edit(grid->currentIndex());
    for (int i = 0; i < 8; ++i) QApplication::processEvents();
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    ASSERT_NE(editor, nullptr);
    editor->selectAll();
    QTest::keyClicks(editor, text);
    QTest::keyClick(editor, Qt::Key_Tab);
    for (int i = 0; i < 8; ++i) QApplication::processEvents();
  };
  {
    TForm15_ralvo_config_old form;
    form.Open_kind(Module_kind::Analog);
    form.Database()->Insert("Ana_conf", {"SEQ_NO", "FILTR_COEFF"}, {int64_t{1}, int64_t{300}});
    form.Hide();
    Screen_view v(form);
    form.Show();
    v.show();
    v.Refresh();
    Settle_window(v);
    auto* analog = v.findChild<QTableView*>("DBGrid2");
    ASSERT_NE(analog, nullptr);
    int column = -1;
    for (int c = 0; c < analog->model()->columnCount(); ++c)
      if (analog->model()->headerData(c, Qt::Horizontal).toString() == "Filtr. coeff.") column = c;
    ASSERT_GE(column, 0);
    type(analog, 0, column, "70000");
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{"FILTR_COEFF: a whole number from 0 to 65535 is expected"});
    EXPECT_EQ(analog->model()->index(0, column).data().toString().toStdString(), "300");
    Picture(v, "TForm15_ralvo_config_old_refused_number.png");
  }
  dialogs.messages.clear();
  TForm17_IEC_converter_config form;
  form.Show();
  form.Set_device_row(1, {"1", "10", "1", "0", "0", "0"});
  form.Set_object_rows({{"1", "1", "AI", "100", "Y", "20"}});
  Screen_view v(form);
  v.show();
  Settle_window(v);
  auto* objects = v.findChild<QTableView*>("StringGrid2");
  ASSERT_NE(objects, nullptr);
  type(objects, 0, 3, "70000");
  EXPECT_EQ(dialogs.messages, std::vector<std::string>{"Obj. aadr.: oodatakse täisarvu vahemikus 0 kuni 65535"});
  EXPECT_EQ(form.Grid("StringGrid2").Cell(3, 1), "100");
  EXPECT_EQ(objects->model()->index(0, 3).data().toString().toStdString(), "100");
  type(objects, 0, 3, "65535");
  EXPECT_EQ(form.Grid("StringGrid2").Cell(3, 1), "65535");
  EXPECT_EQ(dialogs.messages.size(), 1u);
  Picture(v, "TForm17_IEC_converter_config_refused_number.png");
}

// Keys typed into the converter's common boxes: what their words cannot
// hold is refused as it is typed, the box shows what it kept.
TEST_F(Tool_windows_view, TheConvertersCommonBoxesRefuseAtTypingWhatTheirWordsCannotHold) {
  Recording_dialogs dialogs;
  TForm17_IEC_converter_config form;
  form.Show();
  Screen_view v(form);
  v.show();
  Settle_window(v);
  struct Case {
    const char* box;
    const char* keys;
    const char* shown;
    std::vector<std::string> refusals;
  };
  const Case cases[] = {
      {"Edit1", "-5x", "5",
       {"IEC link aadr. \"-\": oodatakse täisarvu vahemikus 1 kuni 65536",
        "IEC link aadr. \"5x\": oodatakse täisarvu vahemikus 1 kuni 65536"}},
      {"Edit4", "70000", "7000", {"Küsitluse periood [ms] \"70000\": oodatakse täisarvu vahemikus 0 kuni 65535"}},
      {"Edit6", "1500", "1500", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box);
    dialogs.messages.clear();
    auto* edit = v.findChild<QLineEdit*>(c.box);
    ASSERT_NE(edit, nullptr);
    edit->setFocus();
    QTest::keyClicks(edit, c.keys);
    for (int i = 0; i < 8; ++i) QApplication::processEvents();
    EXPECT_EQ(edit->text().toStdString(), c.shown);
    EXPECT_EQ(form.Comp(c.box).text, c.shown);
    EXPECT_EQ(dialogs.messages, c.refusals);
  }
  Picture(v, "TForm17_IEC_converter_config_refused_box.png");
}

TEST_F(Tool_windows_view, ARefusedCopyOrBackupIsToldWhole) {
  Recording_dialogs dialogs;
  std::string error;
  ASSERT_TRUE(Replace_file(dir / "Konverter 2026-12-24.txt", "[Common]\r\n7 (9600)\r\n", error)) << error;
  ASSERT_TRUE(Replace_file(dir / "Moodul 2026-12-24.zip", "", error)) << error;
  std::filesystem::resize_file(dir / "Moodul 2026-12-24.zip", uintmax_t{80} << 20);
  {
    TForm17_IEC_converter_config form;
    form.Show();
    Screen_view v(form);
    Settle_window(v);
    dialogs.files.push_back(dir / "Konverter 2026-12-24.txt");
    form.Handle("Button7");
    EXPECT_EQ(form.Comp("Label_read_status").text,
              "Viga reservkoopia lugemisel: the copy ends before \"[DNP devices]\" (line 34)");
    v.Refresh();
    Settle_window(v);
    Expect_labels_whole(v);
    Picture(v, "TForm17_IEC_converter_config_cut_copy.png");
  }
  TForm15_ralvo_config_old form;
  form.Open_kind(Module_kind::Analog);
  Screen_view v(form);
  form.Show();
  v.Refresh();
  Settle_window(v);
  dialogs.files.push_back(dir / "Moodul 2026-12-24.zip");
  form.Handle("Button6");
  EXPECT_EQ(form.Comp("Label_read_status").text, "Error reading the backup copy: " + dir / "Moodul 2026-12-24.zip" +
                                                     " is larger than " +
                                                     std::to_string(Module_backup_archive_max_bytes()) + " bytes");
  v.Refresh();
  Settle_window(v);
  Expect_labels_whole(v);
  Picture(v, "TForm15_ralvo_config_old_big_backup.png");
}

// A download that the master holds back for the answer its controller owes
// an earlier one: the status line says what it waits for, whole, in the
// window's language, and says again that the data is sent once it goes.
TEST_F(Tool_windows_view, ADownloadHeldBackForAnOwedAnswerSaysSoWhole) {
  Channel_table[1].Protocol_code = Protocol_iec;
  Channel_table[1].Slot[1].Kontr = 101;
  {
    TForm17_IEC_converter_config form;
    form.Show();
    Screen_view v(form);
    Settle_window(v);
    form.Comp("MaskEdit1").text = "101";
    form.Set_device_row(1, {"1", "10", "2", "1", "1", "0"});
    form.Handle("Button3");
    form.Handle("Jah2");
    form.Timer1Timer();
    ASSERT_TRUE(Tool_transfer_running());
    Publish_owed_wait(Held_transfer_serial(), 26);
    form.Timer1Timer();
    EXPECT_EQ(form.Comp("Label_device_status").text, "Ootan kontrolleri vastust eelmisele kirjutamisele (kuni 26 s)");
    v.Refresh();
    Settle_window(v);
    Expect_labels_whole(v);
    Picture(v, "TForm17_IEC_converter_config_owed_wait.png");
    Publish_owed_wait(Held_transfer_serial(), 0);
    form.Timer1Timer();
    EXPECT_EQ(form.Comp("Label_device_status").text, "Oota kuni andmeid saadetakse");
    form.Handle("Button5");
  }
  TForm15_ralvo_config_old form;
  form.Open_kind(Module_kind::Analog);
  Screen_view v(form);
  form.Show();
  v.Refresh();
  Settle_window(v);
  form.Comp("MaskEdit1").text = "101";
  form.Handle("Button3");
  form.Handle("Yes2");
  form.Timer1Timer();
  ASSERT_TRUE(Tool_transfer_running());
  Publish_owed_wait(Held_transfer_serial(), 26);
  form.Timer1Timer();
  EXPECT_EQ(form.Comp("Label_io_status").text, Owed_wait_text(26));
  v.Refresh();
  Settle_window(v);
  Expect_labels_whole(v);
  Picture(v, "TForm15_ralvo_config_old_owed_wait.png");
  form.Handle("Button9");
}

// The master ends a transfer early: a read whose link went, a download at a
// frame never confirmed. The status lines say why, whole, in the window's
// language.
TEST_F(Tool_windows_view, ATransferTheMasterEndedEarlySaysWhyWhole) {
  Channel_table[1].Protocol_code = Protocol_iec;
  Channel_table[1].Slot[1].Kontr = 101;
  auto link_lost = [] {
    bool gateway = false;
    ASSERT_TRUE(End_tool_read(Held_transfer_serial(), Read_end::Link_lost, gateway));
  };
  {
    TForm17_IEC_converter_config form;
    form.Show();
    Screen_view v(form);
    Settle_window(v);
    form.Comp("MaskEdit1").text = "101";
    form.Handle("Button1");
    ASSERT_TRUE(Tool_transfer_running());
    link_lost();
    form.Timer1Timer();
    EXPECT_EQ(form.Comp("Label_read_status").text, "Ühendus kontrolleriga katkes!");
    EXPECT_FALSE(Tool_transfer_running());
    v.Refresh();
    Settle_window(v);
    Expect_labels_whole(v);
    Picture(v, "TForm17_IEC_converter_config_link_lost.png");
  }
  TForm15_ralvo_config_old form;
  form.Open_kind(Module_kind::Analog);
  Screen_view v(form);
  form.Show();
  v.Refresh();
  Settle_window(v);
  form.Comp("MaskEdit1").text = "101";
  form.Handle("Button1");
  ASSERT_TRUE(Tool_transfer_running());
  link_lost();
  form.Timer1Timer();
  EXPECT_EQ(form.Comp("Label_read_status").text, "The connection to the controller was lost!");
  form.Handle("Button3");
  form.Handle("Yes2");
  form.Timer1Timer();
  ASSERT_TRUE(Tool_transfer_running());
  Parameter_write_result.first = 1009;
  Parameter_write_result.last = 1024;
  Parameter_write_result.verdict = Parameter_verdict::Unconfirmed;
  form.Timer1Timer();
  EXPECT_EQ(form.Comp("Label_io_status").text, "The controller did not confirm words 1009 to 1024");
  EXPECT_FALSE(Tool_transfer_running());
  v.Refresh();
  Settle_window(v);
  Expect_labels_whole(v);
  Picture(v, "TForm15_ralvo_config_old_ended_early.png");
}

// The program's set of windows draws every tool window once its model
// shows, as the menu items open them.
TEST_F(Tool_windows_view, TheProgramsWindowSetDrawsEveryToolWindow) {
  // As the program registers them.
  Register_tools();
  Register_KV8_excel_windows();
  Screen_views views;
  for (const char* name : {"TKV8_form", "TForm15_ralvo_config_old", "TForm17_IEC_converter_config", "TExcelDKV8",
                           "TProtHelp"}) {
    Screen_model* m = dynamic_cast<Screen_model*>(Create_window(name));
    ASSERT_NE(m, nullptr) << name;
    m->Show();
    views.Sync();
    Screen_view* v = views.View(name);
    ASSERT_NE(v, nullptr) << name;
    EXPECT_TRUE(v->isVisible()) << name;
    m->visible = false;
    views.Sync();
  }
  Destroy_all_windows();
}

}  // namespace
