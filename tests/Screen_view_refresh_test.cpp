// What a window costs while nobody looks at it: a hidden window keeps no
// timer and is drawn as the model is now the moment it is shown; a label's
// style is set again only when its colour changes, and still follows it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <string>

#include "screens/Screen_view.h"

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

}  // namespace
