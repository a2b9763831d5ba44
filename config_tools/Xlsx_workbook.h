// Office Open XML workbooks (.xlsx), as far as the configuration tools
// exchange tables through them: one sheet of text, number and boolean cells.
//
// Xlsx_writer writes a workbook with libxlsxwriter; strings always go in as
// strings, so a text that starts with "=" never becomes a formula. The file
// is made only by Close; a writer dropped before leaves nothing.
//
// Read_xlsx_sheet reads the sheets of a workbook held in memory in the
// workbook's order until one is the sheet wanted, Read_xlsx_first_sheet the
// first alone:
// the zip container through libzip, the workbook, its relations, the shared
// strings and the sheet through QXmlStreamReader. It takes number cells,
// shared and inline strings, formula results kept as text, booleans and
// error values (as their text). The bytes come from outside: the number and
// the unpacked size of the parts read are bounded (a zip bomb is refused),
// a document type declaration is refused, and a string index, a cell or a
// row reference out of range fails the read with its reason.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct Xlsx_cell {
  enum class Kind : uint8_t { Empty, Number, Text, Boolean };
  Kind kind = Kind::Empty;
  double number = 0;  // Number; Boolean: 1 or 0
  std::string text;   // Text
  // Empty: the formula of a cell whose result was never computed (no cached value).
  std::string formula;
  bool Empty() const { return kind == Kind::Empty; }
};

struct Xlsx_row {
  int32_t number = 0;            // the sheet's row number, 1-based
  std::vector<Xlsx_cell> cells;  // column A first; up to the last non-empty one kept
};

struct Xlsx_limits {
  int64_t max_entries = 10000;               // zip entries in the container
  int64_t max_part_bytes = 32 * 1024 * 1024;  // one unpacked part
  int64_t max_total_bytes = 64 * 1024 * 1024; // all unpacked parts read
  int32_t max_rows = 100000;                 // rows with a value kept, and ranges of merged cells
};

// A range of merged cells: the sheet shows the first cell's value over it
// and keeps no value in the others.
struct Xlsx_merge {
  int32_t first_row = 0, last_row = 0;        // 1-based
  int32_t first_column = 0, last_column = 0;  // 0: column A
  std::string reference;                      // "A2:B3"
};

struct Xlsx_sheet {
  std::vector<Xlsx_row> rows;  // rows with a value in the kept columns, in sheet order
  int32_t last_row = 0;        // the highest row number seen (0: an empty sheet)
  std::string name;            // as the workbook names it ("Sheet1")
  std::vector<Xlsx_merge> merged;
};

// columns: how many columns from A on are kept (the rest is skipped).
// False with the reason in error.
bool Read_xlsx_first_sheet(std::string_view bytes, int32_t columns, Xlsx_sheet& sheet, std::string& error,
                           const Xlsx_limits& limits = {});
// The first sheet in the workbook's order that wanted takes. False when the
// workbook cannot be read (the reason in error) or no sheet is wanted (error
// empty); passed names the sheets read and not wanted. The limits hold for
// all the sheets read together.
using Xlsx_sheet_wanted = std::function<bool(const Xlsx_sheet&)>;
bool Read_xlsx_sheet(std::string_view bytes, int32_t columns, const Xlsx_sheet_wanted& wanted, Xlsx_sheet& sheet,
                     std::vector<std::string>& passed, std::string& error, const Xlsx_limits& limits = {});

// The bytes start as a zip container does ("PK\3\4", or an empty one).
bool Looks_like_zip(std::string_view bytes);

struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

class Xlsx_writer {
 public:
  // A workbook for the path with one sheet; Ok() false when it cannot be made.
  explicit Xlsx_writer(const std::string& path);
  ~Xlsx_writer();
  Xlsx_writer(const Xlsx_writer&) = delete;
  Xlsx_writer& operator=(const Xlsx_writer&) = delete;

  bool Ok() const { return sheet_ != nullptr; }
  // row and column 0-based. An empty text writes no cell.
  void Text(int32_t row, int32_t column, std::string_view text);
  // decimals: shown with two decimals ("##0.00") when true.
  void Number(int32_t row, int32_t column, double value, bool decimals = false);
  void Column_width(int32_t column, double characters);
  // Writes the file; false with the library's reason in error.
  bool Close(std::string& error);

 private:
  lxw_workbook* book_ = nullptr;
  lxw_worksheet* sheet_ = nullptr;
  lxw_format* decimals_ = nullptr;
  bool failed_ = false;
  std::string failure_;
};
