// What a window costs while nobody looks at it: a hidden window keeps no
// timer and is drawn as the model is now the moment it is shown; a label's
// style is set again only when its colour changes, and still follows it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QSignalSpy>
#include <QTimer>
#include <string>

#include "screens/Screen_view.h"
#include "screens/String_grid_view.h"
#include "tests/Window_picture.h"

namespace {

class Labels_window : public Screen_model {
 public:
  Labels_window() : Screen_model("TRefresh_test", "Refresh") {
    layout_.labels = {"State", "Value"};
    Comp("State").text = "Normal";
    Comp("Value").text = "0";
  }
  bool Handle(const std::string&) override { return false; }
};

int Active_timers(QWidget& v) {
  int n = 0;
  for (QTimer* t : v.findChildren<QTimer*>())
    if (t->isActive()) ++n;
  return n;
}

// A live grid of 50 rows, as the state windows show their channels.
class Grid_window : public Screen_model {
 public:
  explicit Grid_window(size_t columns = 3) : Screen_model("TGrid_refresh_test", "Grid") {
    Screen_grid_layout g;
    g.name = "Grid";
    g.column_widths.assign(columns, 60);
    layout_.grids.push_back(g);
    Set_row_count("Grid", 50);
    Ui_grid& grid = Grid("Grid");
    for (size_t c = 0; c < columns; ++c) grid.Set_cell(c, 0, "Title " + std::to_string(c));
    for (size_t r = 1; r <= 50; ++r)
      for (size_t c = 0; c < columns; ++c) grid.Set_cell(c, r, std::to_string(r * 10 + c));
  }
  bool Handle(const std::string&) override { return false; }
};

// Counts the style changes (each a polish of the label) it gets.
class Style_changes : public QObject {
 public:
  int count = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::StyleChange) ++count;
    return false;
  }
};

TEST(Screen_view_refresh, A_hidden_window_keeps_no_timer_and_shows_current_values_when_shown) {
  Labels_window model;
  Screen_view v(model);
  EXPECT_EQ(Active_timers(v), 0) << "a window never shown wakes nobody";
  v.show();
  EXPECT_EQ(Active_timers(v), 1);
  v.hide();
  EXPECT_EQ(Active_timers(v), 0) << "a hidden window wakes nobody";
  // Changed while hidden, as a tick changes texts without saying so.
  model.Comp("Value").text = "42";
  model.Set_colour("State", "red");
  v.show();
  // Drawn at the show itself, before any timer could run.
  EXPECT_EQ(v.findChild<QLabel*>("Value")->text(), "42");
  EXPECT_EQ(v.findChild<QLabel*>("State")->styleSheet(), "color: red");
  EXPECT_EQ(Active_timers(v), 1);
}

// A window that opens was drawn at its making: the show draws it again only
// when the model moved since.
TEST(Screen_view_refresh, An_opening_window_is_drawn_at_its_show_only_when_the_model_moved) {
  Labels_window model;
  Screen_view v(model);
  QLabel* value = v.findChild<QLabel*>("Value");
  ASSERT_NE(value, nullptr);
  // A change the model does not count is left for the timer.
  model.Comp("Value").text = "1";
  v.show();
  EXPECT_EQ(value->text(), "0") << "drawn once more for nothing";
  v.hide();
  Labels_window moved;
  Screen_view w(moved);
  moved.Comp("Value").text = "2";
  moved.Changed_something();
  w.show();
  EXPECT_EQ(w.findChild<QLabel*>("Value")->text(), "2");
}

class Wrapped_window : public Screen_model {
 public:
  Wrapped_window() : Screen_model("TWrapped_refresh_test", "Wrapped") {
    layout_.labels = {"Message"};
    layout_.wrapped_labels = {"Message"};
    Comp("Message").text = "First line   second line";
  }
  bool Handle(const std::string&) override { return false; }
};

// A wrapped label's text is made (its blanks made line breaks) only when the
// model's text changes, not at every refresh.
TEST(Screen_view_refresh, A_wrapped_label_is_made_again_only_when_its_text_changes) {
  Wrapped_window model;
  Screen_view v(model);
  auto* message = v.findChild<QLabel*>("Message");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text(), "First line\nsecond line");
  message->setText("as set");  // marks whether a refresh sets it again
  model.Changed_something();
  v.Refresh();
  EXPECT_EQ(message->text(), "as set") << "made again for the same text";
  model.Comp("Message").text = "Other   text";
  v.Refresh();
  EXPECT_EQ(message->text(), "Other\ntext");
}

TEST(Screen_view_refresh, A_label_is_styled_again_only_when_its_colour_changes) {
  Labels_window model;
  Screen_view v(model);
  v.show();
  QLabel* state = v.findChild<QLabel*>("State");
  ASSERT_NE(state, nullptr);
  Style_changes changes;
  state->installEventFilter(&changes);
  struct Case {
    const char* colour;
    const char* style;
    int new_changes;
  };
  const Case cases[] = {
      {"black", "color: black", 0},  // as drawn already
      {"black", "color: black", 0},
      {"red", "color: red", 1},
      {"red", "color: red", 0},
      {"green", "color: green", 1},
      {"black", "color: black", 1},
  };
  for (const Case& c : cases) {
    const int before = changes.count;
    model.Set_colour("State", c.colour);
    model.Changed_something();
    v.Refresh();
    EXPECT_EQ(state->styleSheet(), c.style) << c.colour;
    EXPECT_EQ(changes.count - before, c.new_changes) << c.colour;
  }
}

TEST(Screen_view_refresh, A_grid_draws_again_only_the_rows_in_view_that_changed) {
  Grid_window model;
  Screen_view v(model);
  v.resize(400, 300);
  v.show();
  Settle_window(v);
  auto* grid = v.findChild<String_grid_view*>("Grid");
  ASSERT_NE(grid, nullptr);
  const int last_in_view = grid->rowAt(grid->viewport()->height() - 1);
  ASSERT_GT(last_in_view, 3);
  ASSERT_LT(last_in_view, 49) << "the test wants rows out of view";
  QSignalSpy cells(grid->Grid_model(), &QAbstractItemModel::dataChanged);
  QSignalSpy titles(grid->Grid_model(), &QAbstractItemModel::headerDataChanged);
  // Nothing changed: nothing is drawn again, however often the window refreshes.
  for (int i = 0; i < 5; ++i) {
    model.Changed_something();
    v.Refresh();
  }
  EXPECT_EQ(cells.count(), 0);
  EXPECT_EQ(titles.count(), 0);
  // Rows 2 and 3 (the grid's 1 and 2) change their text and colour, without
  // the window saying so; a row out of view changes too.
  model.Grid("Grid").Set_cell(1, 2, "changed");
  model.Grid("Grid").Set_cell_colour(2, 3, Ui_colour{255, 0, 0});
  model.Grid("Grid").Set_cell(0, 50, "out of view");
  v.Refresh();
  ASSERT_EQ(cells.count(), 1);
  EXPECT_EQ(cells[0][0].value<QModelIndex>().row(), 1);
  EXPECT_EQ(cells[0][1].value<QModelIndex>().row(), 2);
  EXPECT_EQ(cells[0][1].value<QModelIndex>().column(), 2);
  Settle_window(v);  // drawn
  cells.clear();
  v.Refresh();
  EXPECT_EQ(cells.count(), 0) << "drawn once is enough";
  // A title that changes is drawn again.
  model.Grid("Grid").Set_cell(1, 0, "New title");
  v.Refresh();
  EXPECT_EQ(titles.count(), 1);
  // The row out of view reads as it is now when it comes into view.
  grid->scrollToBottom();
  Settle_window(v);
  EXPECT_EQ(grid->model()->index(49, 0).data().toString(), "out of view");
  v.Refresh();  // the column widens to what came into view
  Settle_window(v);
  Window_picture(v, "grid_refresh.png");
}

// The live object view scrolls sideways: the columns out of view were never
// drawn, and a refresh that changed nothing draws nothing again.
TEST(Screen_view_refresh, A_grid_wider_than_its_view_draws_nothing_again_when_nothing_changed) {
  Grid_window model(30);
  Screen_view v(model);
  v.resize(400, 300);
  v.show();
  Settle_window(v);
  auto* grid = v.findChild<String_grid_view*>("Grid");
  ASSERT_NE(grid, nullptr);
  ASSERT_GT(grid->horizontalHeader()->length(), grid->viewport()->width()) << "the test wants columns out of view";
  QSignalSpy cells(grid->Grid_model(), &QAbstractItemModel::dataChanged);
  for (int i = 0; i < 5; ++i) {
    model.Changed_something();
    v.Refresh();
  }
  EXPECT_EQ(cells.count(), 0);
  // A cell out of view that changes reads as it is now when it comes into view.
  model.Grid("Grid").Set_cell(29, 1, "changed");
  v.Refresh();
  grid->scrollTo(grid->model()->index(0, 29));
  Settle_window(v);
  EXPECT_EQ(grid->model()->index(0, 29).data().toString(), "changed");
  v.Refresh();
  Settle_window(v);
  Window_picture(v, "grid_refresh_wide.png");
}

}  // namespace
