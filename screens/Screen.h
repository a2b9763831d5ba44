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
};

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
  // The window opens in the middle of the screen.
  bool centred = false;
  // Read-only texts of many lines that fill the window, one line of the
  // component's text a line; its visibility says which show.
  std::vector<std::string> memos{};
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
  // A check box's state.
  virtual bool Checked(const std::string& /*check_box*/) const { return false; }

  const Screen_layout& Layout() const { return layout_; }
  // Rows the grid shows below its title row.
  size_t Row_count(const std::string& grid) const;
  void Set_row_count(const std::string& grid, size_t rows);

  // "black", "red", "green" or "blue"; black when never set.
  std::string Colour(const std::string& component) const;
  void Set_colour(const std::string& component, const std::string& colour);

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
