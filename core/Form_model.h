// What a window holds, kept apart from its drawing: the captions, texts,
// visibility and enabling of its components, the header cells of its grids
// and its menu. The core reads and writes these; the Qt views only show them,
// so every window's logic runs and is tested without a display.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct Ui_component {
  std::string text;  // caption or text
  bool visible = true;
  bool enabled = true;
};

// A background colour of a grid cell.
struct Ui_colour {
  uint8_t r = 255, g = 255, b = 255;
  bool operator==(const Ui_colour&) const = default;
};
inline constexpr Ui_colour Ui_white{255, 255, 255};

struct Ui_grid {
  std::vector<std::string> header;  // row 1, left to right; column 1 is index 0
  std::vector<std::string> column_titles;  // data-aware grids: column 1 is index 0
  void Set_header(size_t column_1based, const std::string& s);
  void Set_title(size_t column_1based, const std::string& s);

  // String grids' cells by the grid's own indexes: column 0 is the leftmost,
  // row 0 the header row (whose texts `header` holds), row r the r-th row
  // below it. A cell never written reads empty.
  std::string Cell(size_t column, size_t row) const;
  void Set_cell(size_t column, size_t row, const std::string& s);
  // Cells below the header row, by (row, column).
  std::map<std::pair<size_t, size_t>, std::string> cells;

  // String grids that size themselves: rows and columns including the
  // header row and the leftmost column, and each column's width in pixels.
  size_t row_count = 0;
  size_t column_count = 0;
  std::vector<int> column_widths;
  // The cell the operator is on.
  size_t current_column = 0;
  size_t current_row = 0;

  // Background colours: a cell's own wins over its column's; white without
  // either.
  Ui_colour Colour(size_t column, size_t row) const;
  void Set_cell_colour(size_t column, size_t row, Ui_colour c) { cell_colours[{row, column}] = c; }
  void Set_column_colour(size_t column, Ui_colour c) { column_colours[column] = c; }
  std::map<std::pair<size_t, size_t>, Ui_colour> cell_colours;  // by (row, column)
  std::map<size_t, Ui_colour> column_colours;
};

struct Ui_menu_item {
  std::string name;
  std::string caption;
  bool visible = true;
  bool enabled = true;
  std::vector<Ui_menu_item> items;
  Ui_menu_item* Find(const std::string& item_name);
};

class Form_model {
 public:
  explicit Form_model(std::string class_name, std::string caption = "");
  virtual ~Form_model() = default;

  const std::string& Class_name() const { return class_name_; }
  std::string caption;
  // The caption the window is built with, before any terms file.
  const std::string& Built_in_caption() const { return built_in_caption_; }
  bool visible = false;
  int font_charset = 1;  // Font_charset() when the setting charset is set

  // A component by name, made on first use.
  Ui_component& Comp(const std::string& name) { return components_[name]; }
  bool Has(const std::string& name) const { return components_.count(name) != 0; }
  Ui_grid& Grid(const std::string& name) { return grids_[name]; }
  const std::map<std::string, Ui_component>& Components() const { return components_; }

  // The main menu (top-level items); only the main window has one.
  std::vector<Ui_menu_item> menu;
  Ui_menu_item* Menu_item(const std::string& name);

  virtual void Show() { visible = true; }
  virtual void Hide() { visible = false; }
  // The operator asked for the window (its menu item, also while it is
  // open): its view brings it to the front and makes it the active window,
  // where the keyboard closes it. Counted, so that a view sees each request.
  void Bring_to_front() { ++front_requests_; }
  uint64_t Front_requests() const { return front_requests_; }
  // What the operator changed and did not save or send, in English ("" for
  // nothing): a stop of the program drops it and says so in the log.
  virtual std::string Unsaved_changes() const { return {}; }

 private:
  std::string class_name_;
  std::string built_in_caption_;
  std::map<std::string, Ui_component> components_;
  std::map<std::string, Ui_grid> grids_;
  uint64_t front_requests_ = 0;
};
