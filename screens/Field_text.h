// A configuration table's cell as text and back, by its column's kind: what
// the editing grids show and take, and what the CSV files hold. Integers in
// decimal, floats in the general form with the fewest significant digits
// (15 at least) that read back as the very same double, with the given
// decimal separator, date-times as Date_time_text. Reading takes "," and
// "." alike as the decimal separator.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Config_schema.h"
#include "core/Config_store.h"

// The decimal separator of the program's locale.
char Locale_decimal_separator();

std::string Field_text(const Config_column& column, const Db_value& value, char decimal_separator);

// The whole text as a whole number (optional sign, digits, nothing else);
// nullopt otherwise or beyond 64 bits.
std::optional<int64_t> Whole_number(std::string_view text);
// The whole text as a finite number, "," or "." as the separator.
std::optional<double> Number_value(std::string_view text);
// A number cell of a file as another program writes it: the blanks and
// tabs around it are no part of it, and in a whole number's cell a zero
// fraction ("1.0", "1,00", what a spreadsheet that keeps numbers as reals
// writes) is that whole number. An empty view for a cell of blanks.
std::string_view Trimmed_number(std::string_view text);
// Whole_number of a file's cell, read as above.
std::optional<int64_t> Whole_number_cell(std::string_view text);
// "dd.mm.yyyy hh:nn:ss" (one or two digits for day, month, hour, minute,
// second; four for the year) as a date-time value; nullopt for any other
// text or a date that does not exist.
std::optional<double> Date_time_value(std::string_view text);

// The words of a refused cell, in the language of the window that tells
// it: the column's name, then "at most" the size "characters", "a whole
// number from" the least "to" the greatest "is expected", and so on.
struct Cell_texts {
  std::string at_most = ": at most ";
  std::string characters = " characters";
  std::string whole_from = ": a whole number from ";
  std::string whole_to = " to ";
  std::string whole_end = " is expected";
  std::string number = ": a number is expected";
  std::string date_time = ": a date and time (dd.mm.yyyy hh:nn:ss) is expected";
  std::string line_break = "holds a line break";
  std::string not_in_charset = "holds a character that Windows-1257 lacks";
  std::string nul_byte = "holds a NUL byte, which a text of the table cannot hold";
};
inline const Cell_texts English_cell_texts{};
inline const Cell_texts Estonian_cell_texts{": kõige rohkem ",
                                            " märki",
                                            ": oodatakse täisarvu vahemikus ",
                                            " kuni ",
                                            "",
                                            ": oodatakse arvu",
                                            ": oodatakse kuupäeva ja kellaaega (pp.kk.aaaa tt:mm:ss)",
                                            "sisaldab reavahetust",
                                            "sisaldab märki, mida Windows-1257 ei tunne",
                                            "sisaldab NUL-baiti, mida tabeli tekst ei mahuta"};

// A typed cell checked against its column: the value to store, or why it
// cannot be stored. An empty text is null.
struct Checked_cell {
  Db_value value;
  std::string error;  // "" when the value fits
};
Checked_cell Check_cell(const Config_column& column, const std::string& text,
                        const Cell_texts& texts = English_cell_texts);

// An imported cell: as Check_cell, and a text holding a NUL byte (which the
// database would cut there) is refused too; a number's cell is read as
// Whole_number_cell and Trimmed_number have it. A cell that does not read as
// its column's kind is an error, not an empty field: nothing of a file is
// dropped unsaid.
Checked_cell Import_cell(const Config_column& column, const std::string& text,
                         const Cell_texts& texts = English_cell_texts);

// Splits a line at every ";" (no quoting). A last empty piece after a final
// ";" is kept, the caller decides what it means.
std::vector<std::string_view> Split_cells(std::string_view line);

// Reads the records of a CSV text one after another as CSV files of other
// programs have them (RFC 4180), with ";" between the cells: a cell that
// begins with a double quote runs to the next lone quote, ";" and line
// breaks inside it are text and "" stands for one quote. Text between its
// closing quote and the next ";" makes the cell malformed (`"IEC" 104`, an
// unquoted cell that meant its quotes): it is kept after the quoted part and
// the record tells which cell it was. A quote inside an unquoted cell is
// text. A record ends at a line break (LF, CR LF or CR alone) outside
// quotes, or at the end of the text; a text that ends in a line break has
// no empty record after it. Of each record at most max_cells cells are kept,
// the others are read and counted: a record of millions of ";" costs its
// bytes, not a string for each. The text is a whole view or comes in pieces
// from a source, so that a file is read without holding it.
class Csv_reader {
 public:
  // Puts the next piece of the text into piece (emptied first); false when
  // there is no more.
  using Source = std::function<bool(std::string& piece)>;
  Csv_reader(std::string_view text, size_t max_cells) : view_(text), max_cells_(max_cells) {}
  Csv_reader(Source source, size_t max_cells) : source_(std::move(source)), max_cells_(max_cells) {}
  // The most cells kept of the records read from now on.
  void Set_max_cells(size_t max_cells) { max_cells_ = max_cells; }
  enum class Result {
    record,    // cells holds the record's first cells
    end,       // the text is read
    unclosed,  // a quoted cell runs to the end of the text
  };
  Result Next(std::vector<std::string>& cells);
  // Of the record read last: the line it begins on (from 1), its cells kept
  // or not, whether its last cell is empty, whether it is nothing but
  // blanks, tabs and ";".
  size_t Line() const { return line_; }
  size_t Cells() const { return count_; }
  bool Last_cell_empty() const { return last_empty_; }
  bool Blank() const { return blank_; }
  // Its first malformed cell by index (npos for none), and that cell as
  // the file wrote it when it was kept.
  static constexpr size_t none = static_cast<size_t>(-1);
  size_t Malformed_cell() const { return malformed_; }
  const std::string& Malformed_text() const { return malformed_text_; }
  // Bytes of the text read so far.
  uint64_t Read_bytes() const { return before_ + at_; }

 private:
  bool More();
  int Peek() { return at_ < view_.size() || More() ? static_cast<unsigned char>(view_[at_]) : -1; }
  int Get() { return at_ < view_.size() || More() ? static_cast<unsigned char>(view_[at_++]) : -1; }
  std::string_view view_;
  size_t at_ = 0;
  uint64_t before_ = 0;  // bytes of the pieces before view_
  std::string piece_;
  Source source_;
  size_t max_cells_;
  size_t next_line_ = 1;
  size_t line_ = 0, count_ = 0;
  bool last_empty_ = false, blank_ = true;
  size_t malformed_ = none;
  std::string malformed_text_;
};

// A cell as the table files carry it: in quotes ("" for a quote) when it
// holds ";" or begins with a quote, else as it stands (the files have always
// been written so). Csv_reader takes it back whole.
void Append_csv_cell(std::string& line, const std::string& cell);

// Why a text cell cannot go into a table file ("holds a line break", "holds
// a character that Windows-1257 lacks"), "" when it can. A cell holding ";"
// or beginning with a quote goes into a quoted cell; the grids and the
// import refuse what the export could not write back.
std::string Csv_cell_trouble(const std::string& cell, const Cell_texts& texts = English_cell_texts);

// The columns a unique index refused, from the database's text
// ("UNIQUE constraint failed: Kontr.KONTR" gives KONTR); none for any other.
std::vector<std::string> Unique_failure_columns(const std::string& error);
