// The configuration tables as semicolon-separated text files and back, and
// the object list that the DARSO system takes over.
//
// A table file is Windows-1257 with CR LF line ends: line 1 the table's
// field names in its field order, line 2 the titles of the grid columns
// that show them, then one line per record. A cell holding ";" or beginning
// with a quote is written in quotes, as the CSV convention has it (an OPC UA
// node id holds ";"); one holding CR or LF, or a character Windows-1257
// lacks, stops the export with the record and field named, and no file is
// written: a file always comes back as it went out. An import replaces the
// table's rows in one transaction, every row whole and every column kept: a
// line that is not a whole record, a cell that does not read or fit, or a row
// the database refuses rolls it all back, naming the lines and fields.
// Main thread.
#pragma once
#include <vector>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/Config_store.h"
#include "screens/Table_editor.h"

struct Csv_result {
  bool ok = true;
  std::string error;  // why not, for the operator
  size_t records = 0;  // records written or imported
  size_t skipped = 0;  // import: lines past the header that give no record (the export's titles line not)
  std::vector<size_t> skipped_lines;  // import: the first ten of them, by their number
  std::vector<std::string> ignored_columns;  // import: line 1's names of no field of the table
};

// Title of the grid column that shows a field, by field name.
using Field_titles = std::map<std::string, std::string>;

// How far a long import or export is: done of total (bytes of the file
// read, or records written), told every few hundred lines.
using Csv_progress = std::function<void(uint64_t done, uint64_t total)>;

// The files' most header columns, and most bytes: far above what the export
// writes of the largest tables (100,000 objects with every text full make
// about 40 MB), and the export refuses a file the import would not take.
inline constexpr size_t Csv_max_columns = 150;
inline constexpr int64_t Csv_max_file_bytes = int64_t{1} << 30;

// The file's bytes (Windows-1257) of a table, or why it cannot be written
// (in `language`): a file larger than max_bytes is not made.
Csv_result Table_csv_bytes(Config_database& db, const std::string& table, const Field_titles& titles,
                           char decimal_separator, std::string& bytes,
                           Window_language language = Window_language::english, const Csv_progress& progress = {},
                           int64_t max_bytes = Csv_max_file_bytes);
Csv_result DARSO_csv_bytes(Config_database& db, int32_t device_id, char decimal_separator,
                           std::string& bytes, Window_language language = Window_language::english);
// Both, written into path in one step.
Csv_result Export_table_file(Config_database& db, const std::string& table, const Field_titles& titles,
                             const std::string& path, char decimal_separator,
                             Window_language language = Window_language::english, const Csv_progress& progress = {},
                             int64_t max_bytes = Csv_max_file_bytes);
Csv_result Export_DARSO_file(Config_database& db, int32_t device_id, const std::string& path,
                             char decimal_separator, Window_language language = Window_language::english);

// Replaces the rows of the table by the records of a file's text (UTF-8).
// Cells are read as RFC 4180 has them (Csv_reader), so a file that another
// program saved with quotes reads too, a quoted cell over several lines
// among them; the text is read record by record and no more cells of a
// record are kept than the header names. A first line "sep=;" (a
// spreadsheet's name of the separator) is passed over. The fields are the
// stored table's columns, one this program does not know (another tool's)
// among them. Every line is a record but the export's titles line (line 2,
// not counted) and blank lines and lines of ";" alone (skipped, counted and
// named by their number). Refused, the table as it was, naming the first ten
// lines or cells and counting the rest: a first line that names a field
// twice or does not name every field of the table (the whole table is
// replaced, so a field the file leaves out would be emptied in every row), a
// file whose lines give no record, a line with a cell less or more than the
// header, a line without its key or with a key that is no whole number ("1O",
// "1e3"), a cell that does not read as its column's kind or does not fit it
// (a port of "24x5", a text with a line break or a NUL byte, `"IEC" 104`),
// and rows the station's loader would refuse or leave unread
// (Load_rules_of: a KANAL outside its range, rows past the table's
// capacity or past a channel's controller slots).
// Numbers are read as Import_cell has them (" 1" and "1.0" are 1). A file
// of the header line alone empties the table, and so does the export of an
// empty table: its header and a second line holding just the titles the
// export writes for the grid's columns (`titles`). What the result says is
// in `language`.
Csv_result Import_table_text(Config_database& db, const std::string& table, std::string_view text,
                             const Field_titles& titles = {},
                             Window_language language = Window_language::english, const Csv_progress& progress = {});
// The same on lines (each without its line end).
Csv_result Import_table_lines(Config_database& db, const std::string& table,
                              const std::vector<std::string>& lines, const Field_titles& titles = {},
                              Window_language language = Window_language::english);
// The file is read as UTF-8 when it is valid UTF-8 (a byte order mark or
// not), as Windows-1257 when it holds no UTF-8 sequence of more than one
// byte, and refused, naming the line and the byte, when it holds both UTF-8
// sequences (or the mark) and bytes that are not UTF-8; it is read in
// pieces, never held whole, and refused when larger than max_bytes.
Csv_result Import_table_file(Config_database& db, const std::string& table, const std::string& path,
                             const Field_titles& titles = {},
                             Window_language language = Window_language::english, const Csv_progress& progress = {},
                             int64_t max_bytes = Csv_max_file_bytes);
// What the operator is told after an import: records read, lines skipped
// (the first ten by number), columns left out.
std::string Import_summary(const std::string& table, const Csv_result& r,
                           Window_language language = Window_language::english);

// The menu's routines on an editor's table: ask for the file, post the
// editor's pending edit, do the work, report a failure, and let the editor
// read the table again if it is open. The import speaks the language of the
// editor's window (Editor_texts), and so does the export. The work runs
// off the window's thread (Run_off_the_window), the windows answering
// meanwhile; work that runs longer than a second shows how far it is in the
// main window (Main_window_base::Work) with a Cancel: a cancelled import
// leaves the table as it was, a cancelled export writes no file.
void Export_table_to_CSV(Table_editor& grid);
void Export_DARSO_list(Table_editor& grid);
void Import_table_from_CSV(Table_editor& grid);
