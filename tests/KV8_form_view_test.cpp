// The KV8 window on the offscreen platform: a picture of each tab, of the
// confirmation panel, the close and reset panel, the device copy panel and
// of a list dropped over a Ports cell, in screens/ of the build folder; the
// columns fit their titles and cells, and a typed cell reaches the image.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QPushButton>
#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QPainter>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include "config_tools/KV8_class.h"
#include "config_tools/KV8_conf.h"
#include "core/Settings_file.h"
#include "core/Windows.h"
#include "program/Main_window_view.h"
#include "program/Shared_state.h"
#include "screens/Screen_view.h"
#include "screens/String_grid_view.h"
#include "tests/Recording_dialogs.h"
#include "tests/Test_folder.h"
#include "tests/Window_picture.h"

namespace {

void Settle() {
  for (int i = 0; i < 8; ++i) QApplication::processEvents();
}

class KV8_form_view : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Create_KV8_config(20);
    form = std::make_unique<TKV8_form>(kv8, dir.Path());
    uint8_t a = 0, b = 0;
    auto put = [&](int32_t w, uint16_t v, uint16_t mask) { KV8_config()->Set_conf_word(w, v, a, b, mask); };
    put(1, 0x8316, 0xFFFF);
    put(0, 3, 0xFFFF);
    const uint16_t kinds[] = {0, 5, 3, 7};
    for (int p = 1; p <= 4; ++p) put(16 * p + 8, kinds[p - 1], 0x00FF);
    for (int d = 0; d < 4; ++d) {
      put(80 + 8 * d + 5, static_cast<uint16_t>(d), 0xFFFF);
      put(80 + 8 * d + 1, 0x8000, 0x8000);
    }
    form->Refresh_all_grids(1);
    KV8_config()->Resize_device_objects(1, 4, -1);
    form->Refresh_all_grids(1);
    form->Set_number_field("101");
    form->Show();
    view = std::make_unique<Screen_view>(*form);
    view->show();
    Settle();
  }
  void TearDown() override {
    view.reset();
    form.reset();
    Reset_shared_state();
  }
  void Page(const char* page, const char* handler) {
    form->Set_page(page);
    form->Handle(handler);
    view->Refresh();
    Settle();
  }
  // The window with any dropped list drawn where it shows.
  void Picture(const char* file, QComboBox* dropped = nullptr) {
    view->Refresh();
    Settle_window(*view);
    QPixmap pic = view->grab();
    if (dropped && dropped->view()->isVisible()) {
      QPainter p(&pic);
      QWidget* popup = dropped->view()->window();
      p.drawPixmap(view->mapFromGlobal(popup->mapToGlobal(QPoint(0, 0))), popup->grab());
    }
    Save_picture(pic, file);
    Expect_on_screen(*view);
  }
  // Every column as wide as its title and its visible cells.
  void Expect_columns_fit(const char* grid) {
    auto* t = view->Grid_view(grid);
    ASSERT_NE(t, nullptr);
    const QFontMetrics head(t->horizontalHeader()->font()), body(t->font());
    for (int c = 0; c < t->model()->columnCount(); ++c) {
      const QString title = t->model()->headerData(c, Qt::Horizontal).toString();
      EXPECT_GE(t->columnWidth(c), head.horizontalAdvance(title)) << grid << " " << c;
      for (int r = 0; r < std::min(t->model()->rowCount(), 12); ++r)
        EXPECT_GE(t->columnWidth(c), body.horizontalAdvance(t->model()->index(r, c).data().toString()))
            << grid << " " << c << "/" << r;
    }
  }

  Test_folder dir;
  Recording_dialogs dialogs;
  KV8_transfer kv8;
  std::unique_ptr<TKV8_form> form;
  std::unique_ptr<Screen_view> view;
};

TEST_F(KV8_form_view, EachTabReadsAndItsColumnsFit) {
  Page("TabSheet1", "TabSheet1Show");
  Expect_columns_fit(KV8_port_grid);
  Picture("KV8_ports.png");
  Page("TabSheet2", "TabSheet2Show");
  Expect_columns_fit(KV8_device_grid);
  Picture("KV8_devices.png");
  // The ? over the Protocol title, once that title is in the grid's view.
  auto* devices = view->Grid_view(KV8_device_grid);
  devices->scrollTo(devices->model()->index(0, 9));
  view->Refresh();
  Settle();
  EXPECT_TRUE(view->findChild<QFrame*>("Panel_help")->isVisible()) << "the ? over the Protocol title";
  Page("TabSheet3", "TabSheet3Show");
  Expect_columns_fit(KV8_object_grid);
  EXPECT_TRUE(view->findChild<QFrame*>("Panel_ports")->isVisible());
  Picture("KV8_objects.png");
  form->Comp("EditFormulaCount").text = "2";
  form->Handle("Button11");
  form->Handle("Button9");
  Page("TabSheet4", "TabSheet4Show");
  Expect_columns_fit(KV8_formula_grid);
  // The four port columns' caption over their titles, read whole.
  auto* ports = view->findChild<QFrame*>("Panel7");
  ASSERT_NE(ports, nullptr);
  EXPECT_TRUE(ports->isVisible());
  auto* caption = view->findChild<QLabel*>("Label_formula_ports");
  ASSERT_NE(caption, nullptr);
  EXPECT_EQ(caption->text().toStdString(), "Ports 1, 2, 3, 4");
  EXPECT_LE(caption->fontMetrics().horizontalAdvance(caption->text()), ports->width());
  auto* formulas = view->Grid_view(KV8_formula_grid);
  const QRect first = formulas->Cell_rect(5, 0, view.get());
  const QRect last = formulas->Cell_rect(8, 0, view.get());
  EXPECT_EQ(ports->geometry().left(), first.left());
  EXPECT_EQ(ports->geometry().right(), last.right());
  Picture("KV8_formulas.png");
}

TEST_F(KV8_form_view, TheWindowOpensWideEnoughForItsGrids) {
  Screen_view fresh(*form);
  // As wide as the grids, up to the screen.
  const int screen = QApplication::primaryScreen()->availableGeometry().width();
  EXPECT_GE(fresh.width(), std::min(screen, fresh.Grid_view(KV8_object_grid)->Content_width()));
  EXPECT_GE(fresh.height(), 600);
}

TEST_F(KV8_form_view, TheQuestionAndTheTwoPanels) {
  form->Handle("Button4");
  Picture("KV8_question.png");
  auto* ask = view->findChild<QFrame*>("Panel_ask");
  ASSERT_TRUE(ask->isVisible());
  // Its buttons stay readable: the question lies over none of them.
  for (QPushButton* b : view->findChildren<QPushButton*>())
    if (b->isVisible() && !ask->isAncestorOf(b)) Expect_apart(*view, ask, b);
  EXPECT_LE(ask->geometry().right(), view->width() - 30);
  // On its page, not out over the page's frame to the window's edge.
  auto* page = view->findChild<QWidget*>("TabSheet1");
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(QRect(page->mapTo(view.get(), QPoint(0, 0)), page->size()).contains(ask->geometry()))
      << ask->geometry().x() << "," << ask->geometry().y() << " " << ask->width() << "x" << ask->height();
  EXPECT_EQ(view->findChild<QLabel*>("Label_question")->text().toStdString(), "Write general configuaration?");
  form->Handle("Button8");
  form->Objects_changed = 1;
  form->Closed();
  Picture("KV8_close_panel.png");
  EXPECT_TRUE(view->findChild<QFrame*>("Panel_close")->isVisible());
  form->Handle("Button14");
  Page("TabSheet3", "TabSheet3Show");
  form->Handle("SpeedButton2");
  form->Handle("Button16");
  Picture("KV8_copy_panel.png");
  EXPECT_TRUE(view->findChild<QFrame*>("Panel_copy")->isVisible());
}

// A question asked from a header button opens between the header and the
// pages, or beside its button: the page tabs stay readable and clickable.
TEST_F(KV8_form_view, AHeaderQuestionLeavesTheTabsFree) {
  auto* tabs = view->findChild<QTabWidget*>();
  ASSERT_NE(tabs, nullptr);
  auto* ask = view->findChild<QFrame*>("Panel_ask");
  ASSERT_NE(ask, nullptr);
  for (const char* button : {"Button1", "Button_download"}) {
    SCOPED_TRACE(button);
    form->Handle(button);
    Picture((std::string("KV8_question_") + button + ".png").c_str());
    ASSERT_TRUE(ask->isVisible());
    Expect_apart(*view, ask, tabs->tabBar());
    for (QPushButton* b : view->findChildren<QPushButton*>()) {
      if (!b->isVisible()) continue;
      if (!ask->isAncestorOf(b)) {
        Expect_apart(*view, ask, b);
        continue;
      }
      // Its own buttons read whole, whatever the question asked before.
      EXPECT_GE(b->width(), b->fontMetrics().horizontalAdvance(b->text()) + 8) << b->text().toStdString();
    }
    form->Handle("Button8");
    view->Refresh();
    Settle();
  }
}

// A fresh image tells nothing: no lone "-" in the error or message line;
// and with all devices shown no button stands empty.
TEST_F(KV8_form_view, AFreshImageShowsNoDashesAndNoEmptyButton) {
  Page("TabSheet3", "TabSheet3Show");
  form->Handle("SpeedButton0");
  view->Refresh();
  Settle();
  Picture("KV8_all_devices.png");
  for (QLabel* l : view->findChildren<QLabel*>()) {
    if (!l->isVisible()) continue;
    EXPECT_NE(l->text().trimmed().toStdString(), "-") << l->objectName().toStdString();
  }
  for (QPushButton* b : view->findChildren<QPushButton*>()) {
    if (!b->isVisible()) continue;
    EXPECT_FALSE(b->text().isEmpty()) << b->objectName().toStdString();
  }
  // A device shown, its own button is there.
  form->Handle("SpeedButton2");
  view->Refresh();
  Settle();
  auto* device = view->findChild<QPushButton*>("Button7");
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(device->isVisible());
  EXPECT_EQ(device->text().toStdString(), "Write device nr. 2 conf.");
}

TEST_F(KV8_form_view, AListDropsOverAPortsCellAndItsChoiceIsStored) {
  Page("TabSheet1", "TabSheet1Show");
  auto* grid = view->Grid_view(KV8_port_grid);
  grid->setFocus();
  grid->setCurrentIndex(grid->model()->index(3, 2));  // port 2, "Parity"
  Settle();
  QTest::keyClick(grid, Qt::Key_Return);
  Settle();
  auto* box = view->findChild<QComboBox*>("ComboBox2");
  ASSERT_TRUE(box->isVisible());
  EXPECT_EQ(box->geometry().topLeft(), grid->Cell_rect(2, 4, view.get()).topLeft());
  EXPECT_TRUE(box->view()->isVisible());
  Picture("KV8_dropped_list.png", box);
  box->view()->setCurrentIndex(box->model()->index(2, 0));
  QTest::keyClick(box->view(), Qt::Key_Return);
  Settle();
  EXPECT_EQ(KV8_config()->Get_conf_word(32 + 1), 2) << "EVEN";
  EXPECT_EQ(form->Grid(KV8_port_grid).Cell(2, 4), "EVEN");
  EXPECT_FALSE(box->isVisible());
  // A typed cell goes the same way.
  grid->setCurrentIndex(grid->model()->index(5, 1));  // port 1, "Polling delay"
  grid->edit(grid->currentIndex());
  Settle();
  auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  ASSERT_NE(editor, nullptr);
  editor->selectAll();
  QTest::keyClicks(editor, "77");
  QTest::keyClick(editor, Qt::Key_Tab);
  Settle();
  EXPECT_EQ(KV8_config()->Get_conf_word(16 + 5), 77);
}

// Typed through the real grid as the operator types: a number its word,
// byte or bits cannot hold is refused with the range, the word stays and
// the cell shows it; a number that fits goes in.
TEST_F(KV8_form_view, ANumberItsFieldCannotHoldIsRefusedWhereItIsTyped) {
  struct Case {
    const char* page;
    const char* grid;
    int row, column;  // of the grid view
    const char* typed;
    int32_t word;
    uint16_t mask;
    uint16_t stored;
    const char* shown;
    const char* refusal;  // "" when taken
  };
  const std::string link = "Link address: a whole number from 1 to 65536 is expected";
  const Case cases[] = {
      {"TabSheet1", KV8_port_grid, 6, 1, "99999", 16 + 3, 0xFFFF, 0, "1", link.c_str()},
      {"TabSheet1", KV8_port_grid, 6, 1, "65537", 16 + 3, 0xFFFF, 0, "1", link.c_str()},
      {"TabSheet1", KV8_port_grid, 6, 1, "65536", 16 + 3, 0xFFFF, 0xFFFF, "65536", ""},
      {"TabSheet2", KV8_device_grid, 0, 2, "40000", 80 + 1, 0x7FFF, 0, "1",
       "Link addr. (down): a whole number from 1 to 32768 is expected"},
      {"TabSheet2", KV8_device_grid, 0, 8, "300", 80 + 6, 0x00FF, 0, "0",
       "Prot. ver.: a whole number from 0 to 255 is expected"},
      {"TabSheet2", KV8_device_grid, 0, 8, "255", 80 + 6, 0x00FF, 255, "255", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.grid) + " " + c.typed);
    Page(c.page, (std::string(c.page) + "Show").c_str());
    dialogs.messages.clear();
    auto* grid = view->Grid_view(c.grid);
    ASSERT_NE(grid, nullptr);
    grid->setFocus();
    grid->setCurrentIndex(grid->model()->index(c.row, c.column));
    grid->edit(grid->currentIndex());
    Settle();
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    ASSERT_NE(editor, nullptr);
    editor->selectAll();
    QTest::keyClicks(editor, c.typed);
    QTest::keyClick(editor, Qt::Key_Tab);
    Settle();
    EXPECT_EQ(KV8_config()->Get_conf_word(c.word) & c.mask, c.stored);
    EXPECT_EQ(grid->model()->index(c.row, c.column).data().toString().toStdString(), c.shown);
    EXPECT_EQ(dialogs.messages, std::string(c.refusal).empty() ? std::vector<std::string>{}
                                                               : std::vector<std::string>{c.refusal});
  }
  // The 8-bit refusal stays in the Devices grid's picture with the cell it kept.
  Page("TabSheet2", "TabSheet2Show");
  Picture("KV8_refused_number.png");
}

// A stop of the program (the signal's path) while the window holds changes
// not written: the loop ends without the window's question, which nobody
// would answer, and the general log says what was dropped.
TEST(KV8_form_stop, AStopEndsTheLoopWhateverTheCloseQuestionWouldAskAndLogsWhatItDrops) {
  Reset_shared_state();
  Test_folder dir;
  Conf.data_path = dir.Path();
  Create_KV8_config(20);
  KV8_transfer kv8;
  Register_window_factory("TKV8_form", [&] { return std::make_unique<TKV8_form>(kv8, dir.Path()); });
  auto* form = static_cast<TKV8_form*>(Create_window("TKV8_form"));
  form->Show();
  form->Changed_by_read();
  form->General_changed = 0;  // one area written, three not
  {
    Screen_view view(*form);
    view.show();
    Settle();
    QTimer::singleShot(0, [] { Stop_program_in_order(); });
    // Only a bound: a loop the question holds is ended with another code.
    QTimer::singleShot(10000, [] { QCoreApplication::exit(7); });
    EXPECT_EQ(QApplication::exec(), 0);
  }
  EXPECT_FALSE(form->Comp("Panel_close").visible) << "no question was asked";
  EXPECT_NE(dir.Read("cs_log.txt").find("Stop: unsaved changes dropped in " + form->caption +
                                         ": devices, objects, formulas not written to KV8"),
            std::string::npos)
      << dir.Read("cs_log.txt");
  Destroy_all_windows();
  Reset_shared_state();
}

}  // namespace
