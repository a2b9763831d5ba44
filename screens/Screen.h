// What the operator windows of this folder share beyond Form_model: label
// colours, a change count that tells the view when to draw again, the layout
// the view lays out, and the shortcuts that the view binds to the model's
// handlers. The models hold every rule; the Qt view only draws them.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/Form_model.h"

class Grid_table;

// A panel over a run of a grid's columns that names them as a group and
// follows the grid's horizontal scrolling.
struct Screen_group {
  std::string name;  // the panel component (its text and visibility)
  size_t first_column = 0;  // shown columns, 0 the leftmost
  size_t columns = 1;
};

struct Screen_grid_layout {
  std::string name;
  std::vector<int> column_widths;
  bool editable = false;
  // The grid whose top row follows this one's, "" for none.
  std::string scrolls_with;
  // Set: the grid is drawn from this table (a row indicator, checked
  // edits, pick lists, greyed read-only columns) instead of the Ui_grid's
  // cells; the widths above are then ignored. The component of the grid's
  // name says whether it shows.
  Grid_table* table = nullptr;
  std::string label{};               // the label above the grid, "" for none
  std::vector<Screen_group> groups{};  // the group panels over its columns
  bool navigator = false;            // first, prior, next, last, insert, delete, post
  // String grids: leading columns and rows below the title row that are
  // titles themselves (drawn as such, never edited).
  size_t fixed_columns = 0;
  size_t fixed_rows = 0;
  // String grids: as tall as all their rows, never scrolling them (a grid of
  // a few fixed rows); the window's other grids take the room left.
  bool all_rows = false;
  // String grids: rows the grid asks room for while it has fewer (a grid a
  // read fills after the window opened).
  int room_rows = 0;
};

struct Screen_shortcut {
  std::string key;      // Qt's portable text, "Shift+Ctrl+F5"
  std::string handler;  // the model's handler name
  std::string popup{};  // the caption in the table grids' popup menu, "" for none
};

// A line edit whose text is its component's text (its enabling and
// visibility too); with an input mask (Qt's, "999;_") the model gets the
// text as shown, blanks of the mask included.
struct Screen_edit {
  std::string name;
  std::string label{};  // the label component drawn before it, "" for none
  int max_length = 0;   // places; 0: no limit, the edit takes the row's width
  std::string input_mask{};
  // The model's handler run on every change the operator makes, "" for none.
  std::string on_change{};
  // The model's handler run when the field loses the focus, "" for none.
  std::string on_exit{};
  std::string label_after{};  // a label component drawn after it, "" for none
};

// A list the operator drops (a combo box); its entries and choice are the
// model's (Screen_model::List). Chosen: the list's index is set and its
// handler runs. A list over a cell is drawn only while the model drops it
// over a grid cell, in the cell's rectangle, as the cell's editor.
struct Screen_list {
  std::string name;
  std::string label{};       // the label component drawn before it, "" for none
  std::string on_change{};   // the model's handler run when the list closes
  bool over_cell = false;    // drawn over a grid cell, not in the window's rows
  std::string label_after{};  // a label component drawn after it, "" for none
};

struct Screen_page;
struct Screen_panel;

struct Screen_layout {
  std::vector<std::string> labels;  // label components, top to bottom
  std::vector<Screen_edit> edits;   // line edits under the labels
  std::vector<Screen_grid_layout> grids;
  std::vector<std::string> buttons;  // clicked by name
  std::vector<Screen_shortcut> shortcuts;
  // Bold labels under the buttons: the window's messages.
  std::vector<std::string> notes;
  bool stays_on_top = false;
  // Grids one under another, each the window's width (else side by side).
  bool stack_grids = false;
  std::vector<std::string> check_boxes;  // clicked by name, drawn by Checked()
  // Labels drawn side by side, a row each, after the labels above: a label
  // and its value, or a sentence of several.
  std::vector<std::vector<std::string>> label_rows{};
  // Labels whose long text wraps within the window's width.
  std::vector<std::string> wrapped_labels{};
  // Labels of one long line of words that flows onto the next lines where
  // the window is narrower (its runs of blanks stay blanks).
  std::vector<std::string> flowing_labels{};
  // The window opens in the middle of the screen.
  bool centred = false;
  // Push buttons that stay down while Checked() says so, in a row; clicked
  // by name.
  std::vector<std::string> toggle_buttons{};
  // Progress bars (0..100, Progress()); shown as their components say.
  std::vector<std::string> progress_bars{};
  std::vector<Screen_list> lists{};
  // Pages under everything above, one shown at a time (Screen_model::Page).
  // (No braces here: a member initializer would need the element types
  // complete where they are still only declared.)
  std::vector<Screen_page> pages;
  // Frames laid over the window where the model places them.
  std::vector<Screen_panel> panels;
  // Hints shown under the mouse, by component.
  std::map<std::string, std::string> hints{};
  // Read-only texts of many lines that fill the window, one line of the
  // component's text a line; its visibility says which show.
  std::vector<std::string> memos{};
  // Fields side by side: each list is a column, top to bottom, of label
  // rows, edits and lists (named by their first component, their edit or
  // their list), captions and fields aligned. The columns stand where the
  // first of these fields would; the fields not named keep their own rows.
  std::vector<std::vector<std::string>> field_columns{};
  // The notes side by side in one row under the buttons.
  bool notes_in_row = false;
};

// A tab: its component gives the tab's text and whether it shows.
struct Screen_page {
  std::string name;
  Screen_layout content;
  std::string on_show{};  // the model's handler run when the operator opens it
};

// Where a panel goes, in the window's pixels: at (left, top), or relative to
// a component (under it) or to a grid cell (under it; a cell of row 0 is the
// grid's title cell). The panel is pulled back so that it stays `margin`
// pixels inside the window's right and bottom edges.
struct Screen_place {
  int left = 0, top = 0;          // offset from the anchor, or from the window's corner
  std::string anchor{};           // a component, or a grid with the cell below
  bool cell = false;              // the anchor is the grid's cell (column, row)
  size_t column = 0, row = 0;
  bool right_aligned = false;     // the panel's right edge on the anchor's right edge
  bool beside = false;            // at the anchor's right edge, level with its top
  bool over = false;              // over the anchor (its top), not under it
  bool above = false;             // its bottom edge on the anchor's top edge
  size_t span_columns = 0;        // >0: the panel covers this many cells' width and the cell's height
  bool square = false;            // a square as high as the anchor cell, inside its right end
  int margin = 30;
};

struct Screen_panel {
  std::string name;  // its component: visible while shown
  Screen_layout content;
  std::string colour{};  // background, "" for the window's
  bool bare = false;     // no frame and no margins (a small button over a cell)
};

class Screen_model : public Form_model {
 public:
  using Form_model::Form_model;
  // Runs a handler by name (a button, a shortcut's menu item, a grid event
  // without arguments); false for a name the window has no handler for.
  virtual bool Handle(const std::string& handler) = 0;
  // The operator selected a cell of a grid; the rows of the grids are the
  // grids' own (row 1 is the first below the title row).
  virtual void Cell_selected(const std::string& /*grid*/, size_t /*row*/) {}
  // The window became the active one.
  virtual void Activated() {}
  // The operator closed the window with its border icon.
  virtual void Closed() { Hide(); }
  // A check box's or a toggle button's state.
  virtual bool Checked(const std::string& /*check_box*/) const { return false; }
  // A progress bar's position, 0..100.
  virtual int Progress(const std::string& /*bar*/) const { return 0; }
  // Grid events: a cell's editor is about to open; the operator's text has
  // gone into the cell (Ui_grid); Enter was pressed on a cell (after its
  // editor's text went in); the grid took the focus. Cells by the grid's own
  // indexes.
  virtual void Cell_before_edit(const std::string& /*grid*/, size_t /*column*/, size_t /*row*/) {}
  virtual void Cell_edited(const std::string& /*grid*/, size_t /*column*/, size_t /*row*/) {}
  virtual void Cell_enter(const std::string& /*grid*/, size_t /*column*/, size_t /*row*/) {}
  virtual void Grid_entered(const std::string& /*grid*/) {}

  const Screen_layout& Layout() const { return layout_; }
  // Rows the grid shows below its title row.
  size_t Row_count(const std::string& grid) const;
  void Set_row_count(const std::string& grid, size_t rows);

  // "black", "red", "green" or "blue"; black when never set.
  std::string Colour(const std::string& component) const;
  void Set_colour(const std::string& component, const std::string& colour);

  // The page shown of the window's pages ("" before one was set: the first).
  const std::string& Page() const { return page_; }
  void Set_page(const std::string& page);

  // Lists: entries, the chosen one (-1 none), and for a list over a cell
  // the cell it drops over. The view drops a list when `dropped` rises and
  // clears it when the list closes, then runs its handler.
  struct List_state {
    std::vector<std::string> items;
    int index = -1;
    bool dropped = false;
    std::string grid;
    size_t column = 0, row = 0;
    int extra_width = 0;  // pixels wider than the cell
    uint64_t drops = 0;   // counts the drops, so a view sees each one
  };
  List_state& List(const std::string& list) { return lists_[list]; }
  // Drops the list over a cell, choosing the entry that reads as the cell
  // (the first when none does), and shows it.
  void Drop_list_over_cell(const std::string& list, const std::string& grid, size_t column, size_t row,
                           int extra_width = 0);
  void Hide_list(const std::string& list);

  // A panel's place; shown by its component.
  const Screen_place& Place(const std::string& panel) const;
  void Set_place(const std::string& panel, const Screen_place& place);

  // Grows whenever the model changes something the view shows.
  uint64_t Revision() const { return revision_; }
  void Changed_something() { ++revision_; }
  void Show() override;
  void Hide() override;

 protected:
  Screen_layout layout_;

 private:
  std::map<std::string, size_t> rows_;
  std::map<std::string, std::string> colours_;
  std::map<std::string, List_state> lists_;
  std::map<std::string, Screen_place> places_;
  std::string page_;
  uint64_t revision_ = 0;
};

// The window as this folder's model, nullptr when it was not created or is
// still a placeholder.
Screen_model* Screen(const std::string& class_name);

// A window's rebuild flag is taken (cleared, true) only once every
// configured thread runs, so that a grid is never built from tables that a
// reload is still filling.
bool Take_rebuild_flag(std::atomic<uint8_t>& flag);

// Registers the factories of the windows of this folder (before start-up).
void Register_screens();
