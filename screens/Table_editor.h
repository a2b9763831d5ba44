// An editing grid over one configuration table of Config_db(), the model
// behind a data-aware grid of the configuration editors (channels,
// controllers, upper channels, objects) and of any later window that edits a
// table in place.
//
// The rows are read afresh when the window opens (a reload replaces the
// database), in key order, holding only the grid's columns. The grid is in
// one of three states: browsing, editing the current row, or inserting a new
// row. Typed cells are checked against their column (smallint, integer, text
// length, number, date-time) and refused with a message; read-only columns
// refuse every edit. Posting writes the changed cells of an edited row only,
// so that what the object save wrote meanwhile into other columns stays, and
// inserts a new row only with its key. Leaving a row posts it; a new row left
// untouched is dropped. Database errors are shown and leave the row as it
// was being edited; a key another record holds is named by its column's
// title and value, in the window's language. A text the table's CSV file
// could not carry (a line break, a character Windows-1257 lacks) is refused as the export would
// refuse it. Main thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/Config_schema.h"
#include "core/Config_store.h"
#include "screens/Field_text.h"

// What a field is stored into holds less than its column (a word of a
// device, a byte, bits of a word): a number outside least..greatest is
// refused where it is typed, with the range, shown with this many decimals.
// Of a text (a list entry such as "2 - Even") the number it begins with.
struct Value_range {
  double least = 0;
  double greatest = 0;
  int decimals = 0;
};

class Table_editor;

struct Editor_column {
  std::string field;
  std::string title;
  int width = 40;  // at least this many pixels
  std::vector<std::string> pick_list{};
  bool read_only = false;
  bool visible = true;
  std::optional<Value_range> range{};
  // The range of the field on a row when another field of the row decides
  // it (a channel's PORT by its protocol); checked before the storage's, so
  // that the refusal names what this row can hold.
  std::function<std::optional<Value_range>(const Table_editor&, size_t row)> range_of_row{};
};

// Rows whose cells or indicator changed since the view last asked.
struct Row_range {
  bool any = false;
  bool all = false;  // any row, the titles or the columns
  size_t first = 0;
  size_t last = 0;
};

// What a view draws a grid through: cells by visible row and column.
class Grid_table {
 public:
  virtual ~Grid_table() = default;
  virtual size_t Row_count() const = 0;
  virtual size_t Column_count() const = 0;
  virtual std::string Title(size_t column) const = 0;
  virtual std::string Cell(size_t row, size_t column) const = 0;
  virtual int Min_width(size_t column) const = 0;
  virtual bool Read_only(size_t column) const = 0;
  virtual const std::vector<std::string>& Pick_list(size_t column) const = 0;
  // A typed cell; false when refused (the reason was shown).
  virtual bool Set_cell(size_t row, size_t column, const std::string& text) = 0;
  // The row indicator: "" for none, ">" current, "I" current being edited,
  // "*" current being inserted.
  virtual std::string Row_mark(size_t row) const = 0;
  virtual size_t Current_row() const = 0;
  // The operator moved to a row; false when the row left could not be
  // posted (it stays current).
  virtual bool Select_row(size_t row) = 0;
  // A navigator button: "first", "prior", "next", "last", "insert",
  // "delete", "post", "cancel".
  virtual bool Navigate(const std::string& button) = 0;
  // Grows on every change the view shows.
  virtual uint64_t Revision() const = 0;
  // What changed since the last call (everything, unless the table keeps
  // track), so that a view redraws only those rows.
  virtual Row_range Take_changed_rows() { return {true, true, 0, 0}; }
};

enum class Edit_state { browse, edit, insert };

// The one language a window speaks (the terms file aside).
enum class Window_language : uint8_t { estonian, english };

// The editor's own messages in the language of the window that shows it.
struct Editor_texts {
  // A posted key that another record holds: before, the key's column title
  // and value, after ("Kontr. 12 on juba olemas").
  std::string key_taken_before;
  std::string key_taken_after = " on juba olemas";
  // After the key's name: a record posted without its key.
  std::string key_missing = ": kirjel peab olema võti";
  // A text the table's file could not carry: the record's number after the
  // first, the field's name after the second ("Kirje 1, väli NIMI ...").
  std::string record = "Kirje ";
  std::string field = ", väli ";
  Cell_texts cell = Estonian_cell_texts;
  // What the routines on the editor's table (the CSV import) speak.
  Window_language language = Window_language::estonian;
};
// The texts of the windows that speak English.
inline const Editor_texts English_editor_texts{"",         " is taken already", ": a record needs its key",
                                               "Record ",  ", field ",          English_cell_texts,
                                               Window_language::english};

// The editor's messages in an Estonian window: English once the terms file
// retitled the window into another language.
Editor_texts Window_editor_texts(const std::string& window);

// The refusal of a number outside the range its field holds, in the
// window's words: "Link address: a whole number from 1 to 65536 is
// expected" (a range with decimals: "a number from").
std::string Range_refusal(const std::string& name, const Value_range& range, const Editor_texts& texts);
// Whether v lies in the range; when not, the refusal is shown.
bool Check_range(double v, const std::string& name, const Value_range& range, const Editor_texts& texts);

class Table_editor : public Grid_table {
 public:
  Table_editor(std::string table, std::vector<Editor_column> columns);
  // An editor over a table of another database (a device tool's own): its
  // definition, and where the database is while the editor is open
  // (nullptr: none).
  Table_editor(const Config_table& definition, std::vector<Editor_column> columns,
               std::function<Config_database*()> database);

  const std::string& Table() const { return table_; }
  const Config_table& Definition() const { return *definition_; }
  const std::vector<Editor_column>& Columns() const { return columns_; }
  std::vector<Editor_column>& Columns_to_change() { return columns_; }
  // The title a column shows now (the window's texts may replace them).
  void Set_title(size_t column_index, const std::string& title);

  // Reads the table afresh (nothing without a database or the table).
  void Open();
  // Posts a pending edit and forgets the rows; a row that cannot be posted
  // is given up (for a routine that replaces or reads the stored table).
  void Close();
  // What the operator's closing of a window does: saves every editor's pending row and
  // closes them all. When a row cannot be saved (its key emptied, a key
  // another record holds) the reason is shown and all stay open, that one
  // on its row with its edits, until the operator mends or cancels it.
  // Without a database nothing can be saved and nothing is kept.
  static bool Leave(std::initializer_list<Table_editor*> editors);
  bool Is_open() const { return open_; }
  // Posts the current row when it is being edited or inserted; true when
  // nothing is pending afterwards.
  bool Post();
  void Cancel();
  // A new empty row at the current position, in insert state.
  bool Insert();
  // A new row, in insert state, with these values of the grid's columns by
  // field name (others empty) and these of columns the grid does not show.
  bool Insert_with(const std::vector<std::pair<std::string, Db_value>>& values);
  // Deletes the current row after the operator's confirmation.
  bool Delete();
  Edit_state State() const { return state_; }
  void Set_decimal_separator(char c) { separator_ = c; }
  void Set_texts(Editor_texts texts) { texts_ = std::move(texts); }
  const Editor_texts& Texts() const { return texts_; }

  // The stored value of a field of a row (nullopt: not among the read
  // columns); the current row's key.
  std::optional<Db_value> Value(size_t row, const std::string& field) const;
  std::optional<Db_value> Current_key() const;
  // Marks the current row as changed without a typed cell (a field set by a
  // browse dialog), entering edit state.
  bool Set_field(const std::string& field, const std::string& text);

  size_t Row_count() const override { return rows_.size(); }
  size_t Column_count() const override { return visible_.size(); }
  std::string Title(size_t column) const override;
  std::string Cell(size_t row, size_t column) const override;
  int Min_width(size_t column) const override;
  bool Read_only(size_t column) const override;
  const std::vector<std::string>& Pick_list(size_t column) const override;
  bool Set_cell(size_t row, size_t column, const std::string& text) override;
  std::string Row_mark(size_t row) const override;
  size_t Current_row() const override { return current_; }
  bool Select_row(size_t row) override;
  bool Navigate(const std::string& button) override;
  uint64_t Revision() const override { return revision_; }
  Row_range Take_changed_rows() override;

  // Recomputes which columns show (after a column's visible changed).
  void Columns_changed();

 private:
  struct Row {
    std::vector<Db_value> values;  // by index of columns_
  };
  bool Set_value(size_t row, size_t column_index, const std::string& text);
  const Config_column* Column_definition(size_t column_index) const;
  size_t Key_index() const { return key_index_; }
  void Report(const std::string& text);
  // A database refusal; a key another record holds is named by its title.
  std::string Taken_key_text(const std::string& error) const;
  void Touch(size_t row);
  void Touch_all();
  void Find_columns();
  Config_database* Database() const { return database_ ? database_() : Config_db(); }

  std::string table_;
  const Config_table* definition_;
  std::vector<Editor_column> columns_;
  std::vector<const Config_column*> defs_;  // by index of columns_
  std::vector<size_t> visible_;             // visible column -> index of columns_
  std::vector<bool> present_;               // the table has the column
  size_t key_index_ = 0;
  std::vector<Row> rows_;
  size_t current_ = 0;
  Edit_state state_ = Edit_state::browse;
  Row original_;
  std::set<size_t> changed_;
  // Values of columns outside the grid for the row being inserted.
  std::vector<std::pair<std::string, Db_value>> extra_;
  bool open_ = false;
  char separator_ = '.';
  Editor_texts texts_;
  uint64_t revision_ = 0;
  Row_range changed_rows_{true, true, 0, 0};
  std::function<Config_database*()> database_;
};
