// The thin view's pages, panels, toggles, bars, exit events, grid events and
// lists over cells, on a window model of the test's own, on the offscreen
// platform; a picture of it with its list dropped lands in screens/.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <string>
#include <vector>

#include "core/Logs.h"
#include "core/Settings_file.h"
#include "screens/Headless_messages.h"
#include "screens/Screen_view.h"
#include "screens/String_grid_view.h"
#include "tests/Test_folder.h"

namespace {

// Drives a Qt window through a hand-made model and checks both directions. Changes in the model
// are drawn by Refresh, and the operator's clicks, keys and focus moves come back as calls that
// the model records in its events list. Tests compare that list for content and order, so they
// clear it or read its last entry once Settle has let Qt deliver what is queued. A second model
// checks the layout of columns and grids by measuring widgets, and the final test follows Qt's own
// messages to the log or the terminal.
class Parts_window : public Screen_model {
 public:
  Parts_window() : Screen_model("TParts_test", "Parts") {
    Screen_layout& l = layout_;
    // The mask takes three digits and shows an underscore for a blank, so a typed 12 reads back as
    // "12_". The last name is the handler run when the field loses the focus.
    l.edits.push_back({"Number", "Number_label", 3, "999;_", "", "Number_exit"});
    l.check_boxes = {"Auto"};
    l.toggle_buttons = {"All", "One", "Two"};
    l.progress_bars = {"Bar"};
    Screen_layout first;
    Screen_grid_layout cells;
    cells.name = "Cells";
    cells.column_widths = {40, 80, 80};
    cells.editable = true;
    cells.fixed_columns = 1;
    first.grids.push_back(cells);
    first.lists.push_back({"Kinds", "", "Kinds_closed", true});
    first.buttons = {"Ask", "Ask_more"};
    Screen_layout second;
    second.labels = {"Second_text"};
    l.pages.push_back({"First", first, "First_shown"});
    l.pages.push_back({"Second", second, "Second_shown"});
    Screen_layout question;
    question.labels = {"Question"};
    question.buttons = {"Yes"};
    l.panels.push_back({"Panel", question, "#ffc0c0"});
    Comp("Number_label").text = "Number";
    Comp("Auto").text = "Automatic";
    for (const char* t : {"All", "One", "Two"}) Comp(t).text = t;
    Comp("First").text = "First page";
    Comp("Second").text = "Second page";
    Comp("Second_text").text = "On the second page";
    Comp("Ask").text = "Ask";
    Comp("Ask_more").text = "Ask for more";
    Comp("Question").text = "Change the kind?";
    Comp("Yes").text = "Yes";
    // The panel and the list start hidden; tests that need them show them through the model.
    Comp("Panel").visible = false;
    Comp("Kinds").visible = false;
    List("Kinds").items = {"NONE", "ODD", "EVEN"};
    Ui_grid& g = Grid("Cells");
    g.Set_cell(0, 0, "#");
    g.Set_cell(1, 0, "Kind");
    g.Set_cell(2, 0, "Value");
    // Row 0 holds the headings, so data starts at row 1, and the count of 3 set below leaves the
    // heading row out.
    for (size_t r = 1; r <= 3; ++r) {
      g.Set_cell(0, r, std::to_string(r));
      g.Set_cell(1, r, "ODD");
      g.Set_cell(2, r, std::to_string(r * 10));
    }
    g.Set_cell_colour(2, 2, Ui_colour{255, 255, 0});
    Set_row_count("Cells", 3);
  }
  bool Handle(const std::string& h) override {
    events.push_back(h);
    // Only the three toggles change which one is down. Other names are just recorded, so a test
    // can press them without side effects.
    if (h == "All" || h == "One" || h == "Two") down = h;
    return true;
  }
  // Compares with a single name, so at most one toggle can be down, and the check box Auto reads
  // as unchecked.
  bool Checked(const std::string& n) const override { return n == down; }
  int Progress(const std::string&) const override { return progress; }
  void Cell_before_edit(const std::string& g, size_t c, size_t r) override { Note("before", g, c, r); }
  // The typed text is already in the grid when this runs. Storing a changed text shows whether the
  // view reads the cell back from the model or keeps what was typed.
  void Cell_edited(const std::string& g, size_t c, size_t r) override {
    Note("edited", g, c, r);
    // The model stores what it takes, here the text upper-cased.
    std::string s = Grid(g).Cell(c, r);
    // toupper is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the cast to unsigned char first.
    for (char& ch : s) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    Grid(g).Set_cell(c, r, s);
  }
  void Cell_enter(const std::string& g, size_t c, size_t r) override { Note("enter", g, c, r); }
  // Kept apart from events, because the exact lists compared there would otherwise depend on when
  // the grid got the focus.
  void Grid_entered(const std::string& g) override { entered.push_back(g); }
  // Records the request and leaves visible alone, which is how this model refuses to be closed.
  void Closed() override { events.push_back("close asked"); }

  std::vector<std::string> events;
  std::vector<std::string> entered;
  std::string down = "All";
  int progress = 40;

 private:
  // Writes the column before the row, as in "edited Cells 2,2".
  void Note(const char* what, const std::string& g, size_t c, size_t r) {
    events.push_back(std::string(what) + " " + g + " " + std::to_string(c) + "," + std::to_string(r));
  }
};

// Handling one event can queue others, so several rounds are run before a test looks at the
// result.
void Settle() {
  for (int i = 0; i < 8; ++i) QApplication::processEvents();
}

// A missing widget fails the test by name and the null pointer is still returned, since gtest's
// fatal assertions cannot be used in a function that returns a value.
template <class W>
W* Child(QWidget& v, const char* name) {
  auto* w = v.findChild<W*>(name);
  EXPECT_NE(w, nullptr) << name;
  return w;
}

class Screen_view_parts : public ::testing::Test {
 protected:
  Screen_view_parts() : view(model) {
    view.resize(520, 380);
    view.show();
    Settle();
  }
  // Declared before the view, so the model is built first and destroyed last; the view is
  // constructed from it.
  Parts_window model;
  Screen_view view;
};

TEST_F(Screen_view_parts, Pages_follow_the_model_and_tell_it_the_operators_choice) {
  auto* tabs = view.findChild<QTabWidget*>();
  ASSERT_NE(tabs, nullptr);
  EXPECT_EQ(tabs->tabText(0), "First page");
  model.Set_page("Second");
  view.Refresh();
  EXPECT_EQ(tabs->currentIndex(), 1);
  EXPECT_TRUE(model.events.empty()) << "a page the model shows runs no handler of its own";
  // Changing the tab widget directly stands for the operator's click. Unlike the change drawn by
  // Refresh above, this one must set the model's page and run the page's handler.
  tabs->setCurrentIndex(0);
  Settle();
  EXPECT_EQ(model.Page(), "First");
  EXPECT_EQ(model.events, std::vector<std::string>{"First_shown"});
  // Hiding the page's component hides its tab but does not remove it, so the index 1 stays valid
  // for the check.
  model.Comp("Second").visible = false;
  view.Refresh();
  EXPECT_FALSE(tabs->isTabVisible(1));
}

TEST_F(Screen_view_parts, Toggles_bars_and_check_boxes_draw_the_model) {
  auto* one = Child<QPushButton>(view, "One");
  auto* all = Child<QPushButton>(view, "All");
  EXPECT_TRUE(all->isChecked());
  // The click runs Handle, which moves down from All to One. Both buttons are then redrawn from
  // Checked without the test calling Refresh.
  QTest::mouseClick(one, Qt::LeftButton);
  Settle();
  EXPECT_EQ(model.events.back(), "One");
  EXPECT_TRUE(one->isChecked());
  EXPECT_FALSE(all->isChecked()) << "only the model says which is down";
  auto* bar = Child<QProgressBar>(view, "Bar");
  EXPECT_EQ(bar->value(), 40);
  model.Comp("Bar").visible = false;
  model.Comp("Auto").enabled = false;
  view.Refresh();
  EXPECT_FALSE(bar->isVisible());
  EXPECT_FALSE(Child<QWidget>(view, "Auto")->isEnabled());
}

TEST_F(Screen_view_parts, An_edit_tells_its_exit_however_the_focus_leaves) {
  auto* edit = Child<QLineEdit>(view, "Number");
  edit->setFocus();
  Settle();
  QTest::keyClicks(edit, "12");
  // The focus is moved by code, with no Tab or Return key, so the exit has to come from the loss
  // of focus itself.
  Child<QWidget>(view, "Cells")->setFocus();
  Settle();
  ASSERT_FALSE(model.events.empty());
  EXPECT_EQ(model.events.back(), "Number_exit");
  EXPECT_EQ(model.Comp("Number").text, "12_") << "the text as shown, the mask's blank kept";
}

TEST_F(Screen_view_parts, A_typed_cell_goes_before_edit_edited_enter_in_that_order) {
  auto* grid = Child<String_grid_view>(view, "Cells");
  // Qt's index takes the row first and leaves out the heading row, while the model counts the
  // heading as row 0. So index(1, 2) is the model's column 2, row 2, the cell that holds "20".
  const QModelIndex cell = grid->model()->index(1, 2);
  grid->setFocus();
  grid->setCurrentIndex(cell);
  Settle();
  EXPECT_EQ(model.Grid("Cells").current_row, 2u);
  EXPECT_EQ(model.Grid("Cells").current_column, 2u);
  // Selecting the cell may have recorded events of its own; the list compared below must start
  // with the edit.
  model.events.clear();
  grid->edit(cell);
  Settle();
  // The editor exists only while the cell is being edited, so it is found as the widget that has
  // the focus.
  auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  ASSERT_NE(editor, nullptr);
  // With the old text selected, typing replaces "20" instead of adding to it.
  editor->selectAll();
  QTest::keyClicks(editor, "abc");
  QTest::keyClick(editor, Qt::Key_Return);
  Settle();
  EXPECT_EQ(model.events, (std::vector<std::string>{"before Cells 2,2", "edited Cells 2,2", "enter Cells 2,2"}));
  EXPECT_EQ(grid->model()->index(1, 2).data().toString(), "ABC") << "the cell shows what the model stored";
  // Enter on a cell without an editor open is the same event.
  model.events.clear();
  QTest::keyClick(grid, Qt::Key_Return);
  EXPECT_EQ(model.events, std::vector<std::string>{"enter Cells 2,2"});
  EXPECT_FALSE(model.entered.empty());
  // A fixed column is never edited; a cell's own colour is drawn.
  EXPECT_FALSE(grid->model()->flags(grid->model()->index(0, 0)) & Qt::ItemIsEditable);
  EXPECT_EQ(grid->model()->index(1, 2).data(Qt::BackgroundRole).value<QBrush>().color(), QColor(255, 255, 0));
  // The model moving the current cell moves the view's.
  model.Grid("Cells").current_row = 3;
  // Only the row is shifted between the two counts: the model's row 3 is the view's row 2, and
  // column 1 stays 1.
  model.Grid("Cells").current_column = 1;
  view.Refresh();
  EXPECT_EQ(grid->currentIndex().row(), 2);
  EXPECT_EQ(grid->currentIndex().column(), 1);
}

TEST_F(Screen_view_parts, A_list_drops_over_its_cell_and_its_close_up_reaches_the_model) {
  auto* grid = Child<String_grid_view>(view, "Cells");
  // Column 1, row 2 holds "ODD", the second of the three entries, hence index 1. The model's list
  // is set at once, and the box appears with the Refresh that follows.
  model.Drop_list_over_cell("Kinds", "Cells", 1, 2);
  EXPECT_EQ(model.List("Kinds").index, 1) << "the entry that reads as the cell";
  view.Refresh();
  auto* box = Child<QComboBox>(view, "Kinds");
  ASSERT_TRUE(box->isVisible());
  // The rectangle is asked for in the window's coordinates, the same ones the box's geometry is
  // compared in. Here the row is the model's, with the heading as row 0.
  const QRect cell = grid->Cell_rect(1, 2, &view);
  EXPECT_EQ(box->geometry().topLeft(), cell.topLeft());
  EXPECT_EQ(box->width(), cell.width());
  EXPECT_TRUE(box->view()->isVisible()) << "dropped";
  // The picture: the window with the dropped list drawn where it shows.
  QPixmap pic = view.grab();
  {
    // The dropped list is a window of its own and is missing from the grab, so it is painted on at
    // its place on the screen, mapped back into the view. The block ends the painter before the
    // picture is saved.
    QPainter p(&pic);
    QWidget* popup = box->view()->window();
    p.drawPixmap(view.mapFromGlobal(popup->mapToGlobal(QPoint(0, 0))), popup->grab());
  }
  // The result is ignored because the folder may exist already; if it cannot be made, the save
  // below fails.
  mkdir((std::string(PXR_BUILD_DIR) + "/screens").c_str(), 0755);
  EXPECT_TRUE(pic.save(QString(PXR_BUILD_DIR) + "/screens/Screen_parts_list.png"));
  // Picks "EVEN" in the open list and confirms it with Return, as an operator at the keyboard
  // would.
  box->view()->setCurrentIndex(box->model()->index(2, 0));
  QTest::keyClick(box->view(), Qt::Key_Return);
  Settle();
  EXPECT_FALSE(model.List("Kinds").dropped);
  EXPECT_EQ(model.List("Kinds").index, 2);
  ASSERT_FALSE(model.events.empty());
  EXPECT_EQ(model.events.back(), "Kinds_closed");
  // Closed without a choice (Escape) is a close-up too, the entry unchanged.
  model.Drop_list_over_cell("Kinds", "Cells", 1, 1);
  view.Refresh();
  QTest::keyClick(box->view(), Qt::Key_Escape);
  Settle();
  EXPECT_EQ(model.events.back(), "Kinds_closed");
  // The earlier choice left the index at 2. Dropping over a cell that reads "ODD" set it to 1, and
  // Escape keeps that entry.
  EXPECT_EQ(model.List("Kinds").index, 1);
  model.Hide_list("Kinds");
  view.Refresh();
  EXPECT_FALSE(box->isVisible());
}

TEST_F(Screen_view_parts, A_panel_goes_where_the_model_places_it_and_stays_inside) {
  auto* panel = Child<QFrame>(view, "Panel");
  EXPECT_FALSE(panel->isVisible());
  model.Comp("Panel").visible = true;
  model.Set_place("Panel", {40, 40});
  view.Refresh();
  ASSERT_TRUE(panel->isVisible());
  EXPECT_EQ(panel->pos(), QPoint(40, 40));
  // Far right and low: pulled back 30 pixels inside the window's edges.
  model.Set_place("Panel", {5000, 5000});
  view.Refresh();
  // QRect's right is the last pixel inside, so 1 is added to get the edge. In a window 520 wide
  // the panel ends at 490.
  EXPECT_EQ(panel->geometry().right() + 1, view.width() - 30);
  EXPECT_EQ(panel->geometry().bottom() + 1, view.height() - 30);
  // Under a grid cell.
  Screen_place under;
  // With cell set, the column and row pick the spot within the anchor grid, in the model's count,
  // and the panel touches the cell's lower edge.
  under.anchor = "Cells";
  under.cell = true;
  under.column = 1;
  under.row = 1;
  model.Set_place("Panel", under);
  view.Refresh();
  const QRect cell = Child<String_grid_view>(view, "Cells")->Cell_rect(1, 1, &view);
  EXPECT_EQ(panel->pos(), QPoint(cell.left(), cell.bottom() + 1));
  // Right-aligned with a button of the page, above it when the page ends
  // under it.
  Screen_place button;
  button.anchor = "Ask_more";
  button.right_aligned = true;
  model.Set_place("Panel", button);
  view.Refresh();
  auto* more = Child<QPushButton>(view, "Ask_more");
  // The button sits inside a page, so its own position is relative to its parent and must be
  // mapped to the view before it is compared with the panel.
  const QRect m(more->mapTo(&view, QPoint(0, 0)), more->size());
  EXPECT_EQ(panel->geometry().right(), m.right());
  // Either side is accepted, since the room left under the button depends on the page's height;
  // the panel just may not cover the button's rows.
  EXPECT_TRUE(panel->geometry().bottom() < m.top() || panel->geometry().top() > m.bottom());
  // Under a button of the window's head the page tabs would be covered:
  // beside the button's row instead, level with it.
  button.anchor = "Two";
  // The place is reused, so right_aligned is still set from the case before. The panel must go
  // beside the button all the same.
  model.Set_place("Panel", button);
  view.Refresh();
  auto* ask = Child<QPushButton>(view, "Two");
  const QRect b(ask->mapTo(&view, QPoint(0, 0)), ask->size());
  auto* tabs = view.findChild<QTabWidget*>()->tabBar();
  EXPECT_FALSE(panel->geometry().intersects(QRect(tabs->mapTo(&view, QPoint(0, 0)), tabs->size())));
  EXPECT_EQ(panel->geometry().top(), b.top());
  EXPECT_GT(panel->geometry().left(), b.right());
  // Above it: the bottom edge on the button's top.
  Screen_place above;
  // A fresh place without right_aligned, so here the left edges meet.
  above.anchor = "Two";
  above.above = true;
  model.Set_place("Panel", above);
  view.Refresh();
  EXPECT_EQ(panel->geometry().left(), b.left());
  EXPECT_EQ(panel->geometry().bottom() + 1, b.top());
  // A button inside the panel reports to the model's Handle in the same way as the window's own.
  QTest::mouseClick(Child<QPushButton>(view, "Yes"), Qt::LeftButton);
  EXPECT_EQ(model.events.back(), "Yes");
  mkdir((std::string(PXR_BUILD_DIR) + "/screens").c_str(), 0755);
  EXPECT_TRUE(view.grab().save(QString(PXR_BUILD_DIR) + "/screens/Screen_parts_panel.png"));
}

// Fields in columns side by side, a grid of few rows whole over one that
// takes the room left, the notes in one row.
class Columns_window : public Screen_model {
 public:
  Columns_window() : Screen_model("TColumns_test", "Columns") {
    Screen_layout& l = layout_;
    l.label_rows = {{"Shown_label", "Shown"}};
    l.edits = {{"Short", "Short_label", 3}, {"Long", "Long_label", 5}, {"Alone", "Alone_label", 3}};
    l.lists = {{"Kind", "Kind_label"}};
    // Each inner list is one column from top to bottom: Short over Kind, then Long over Shown.
    // Alone is in neither, so that the test can see where an unnamed field goes.
    l.field_columns = {{"Short", "Kind"}, {"Long", "Shown_label"}};
    l.stack_grids = true;
    Screen_grid_layout few, many;
    few.name = "Few";
    many.name = "Many";
    few.column_widths = many.column_widths = {40, 60};
    // Both grids get the same eight rows below, so a difference in their heights comes from these
    // two settings. The 10 is more than the rows present, to show that room is kept for rows still
    // to come.
    few.all_rows = true;
    many.room_rows = 10;
    l.grids = {few, many};
    l.buttons = {"Go"};
    l.notes = {"Note1", "Note2"};
    l.notes_in_row = true;
    const std::pair<const char*, const char*> texts[] = {
        {"Shown_label", "Shown:"}, {"Shown", "1.2"},      {"Short_label", "Short:"}, {"Long_label", "A longer caption:"},
        {"Alone_label", "Alone:"}, {"Kind_label", "Kind:"}, {"Go", "Go"},           {"Note1", "first"},
        {"Note2", "second"}};
    for (const auto& [name, text] : texts) Comp(name).text = text;
    List("Kind").items = {"0 - None", "1 - Some"};
    for (const char* g : {"Few", "Many"}) {
      Grid(g).Set_cell(1, 0, "Value");
      Set_row_count(g, 8);
      for (size_t r = 1; r <= 8; ++r) Grid(g).Set_cell(1, r, std::to_string(r));
    }
  }
  bool Handle(const std::string&) override { return true; }
};

TEST(Screen_view_columns, FieldsStandInAlignedColumnsAndTheFewRowsStayWhole) {
  Columns_window model;
  Screen_view view(model);
  view.show();
  Settle();
  // Positions are mapped to the view so that widgets in different containers can be compared. A
  // missing widget gives an empty rectangle, after Child has reported it.
  auto at = [&](const char* name) {
    QWidget* w = Child<QWidget>(view, name);
    return w ? QRect(w->mapTo(&view, QPoint(0, 0)), w->size()) : QRect();
  };
  // A column's captions and fields each start level.
  EXPECT_EQ(at("Short_label").left(), at("Kind_label").left());
  EXPECT_EQ(at("Short").left(), at("Kind").left());
  EXPECT_EQ(at("Long").left(), at("Shown").left());
  // The second column right of the first, on the same rows.
  EXPECT_GT(at("Long_label").left(), std::max(at("Short").right(), at("Kind").right()));
  EXPECT_EQ(at("Long").center().y(), at("Short").center().y());
  EXPECT_EQ(at("Shown").center().y(), at("Kind").center().y());
  // A field not named keeps its own row under them.
  EXPECT_GT(at("Alone").top(), at("Kind").bottom());
  EXPECT_EQ(at("Alone_label").left(), at("Short_label").left());
  EXPECT_EQ(at("Note1").center().y(), at("Note2").center().y());
  // Squeezed: the few rows stay whole, the other grid scrolls.
  view.resize(view.width(), view.minimumSizeHint().height());
  Settle();
  auto* few = Child<String_grid_view>(view, "Few");
  auto* many = Child<String_grid_view>(view, "Many");
  EXPECT_GE(few->viewport()->height(), 8 * few->rowHeight(0));
  EXPECT_LT(many->viewport()->height(), 8 * many->rowHeight(0));
  // Room asked for more rows than the grid has yet.
  EXPECT_GE(many->sizeHint().height(), 10 * many->rowHeight(0));
}

TEST_F(Screen_view_parts, A_model_that_stays_visible_refuses_the_close) {
  // Closed does not change this flag, so it is still true after the request, and the window has to
  // stay open.
  model.visible = true;
  view.close();
  Settle();
  EXPECT_EQ(model.events.back(), "close asked");
  EXPECT_TRUE(view.isVisible());
}

}  // namespace

namespace {
// The platform's notes (the offscreen platform's about window calls it
// cannot carry out, a desktop's missing runtime folder) go to the general
// log after its start line, not to the terminal; anything else Qt says
// still reaches the terminal.
TEST(Headless_messages, ThePlatformsNotesGoToTheLogAfterItsStartLineAndNothingElseDoes) {
  // Both the text and the severity decide: the same raise() message is the platform's as a
  // warning, but not as a critical one.
  EXPECT_TRUE(Platform_chatter(QtWarningMsg, "This plugin does not support raise()"));
  EXPECT_TRUE(Platform_chatter(QtWarningMsg, "This plugin does not support propagateSizeHints()"));
  EXPECT_TRUE(Platform_chatter(QtWarningMsg, "QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/runtime-x'"));
  EXPECT_FALSE(Platform_chatter(QtWarningMsg, "QSqlDatabase: QSQLITE driver not loaded"));
  EXPECT_FALSE(Platform_chatter(QtCriticalMsg, "This plugin does not support raise()"));

  Test_folder dir;
  // Conf is shared by the tests in the program, so the path is kept here and put back at the end.
  const std::string data_path = Conf.data_path;
  Conf.data_path = dir.Path();
  // The routing must stand before the first warning below, which is held back because the log has
  // no start line yet.
  Route_platform_notes();
  testing::internal::CaptureStderr();
  {
    // Told while the application starts, before the log's first line.
    qWarning("QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/runtime-x'");
    Write_cs_log("Start 25.12.2026 01:00:00");
    // Called after the start line is written, so the held note lands behind it. Later platform
    // notes, such as the one raise() causes, must reach the log too.
    Release_platform_notes();
    QWidget w;
    w.show();
    w.raise();
    QApplication::processEvents();
    qWarning("a warning of the program's own");
  }
  const std::string terminal = testing::internal::GetCapturedStderr();
  // A null handler brings back Qt's default one, so the routing does not reach into other tests.
  qInstallMessageHandler(nullptr);
  // The logs are closed before their file is read and before the path goes back.
  Close_all_logs();
  Conf.data_path = data_path;
  EXPECT_EQ(terminal.find("does not support"), std::string::npos) << terminal;
  EXPECT_EQ(terminal.find("XDG_RUNTIME_DIR"), std::string::npos) << terminal;
  EXPECT_NE(terminal.find("a warning of the program's own"), std::string::npos) << terminal;
  const std::string log = dir.Read("cs_log.txt");
  // The first line is the start line.
  EXPECT_NE(log.substr(0, log.find('\n')).find("  Start "), std::string::npos) << log;
  EXPECT_NE(log.find("Qt: QStandardPaths: XDG_RUNTIME_DIR not set"), std::string::npos) << log;
  EXPECT_NE(log.find("Qt: This plugin does not support raise()"), std::string::npos) << log;
}
}  // namespace
