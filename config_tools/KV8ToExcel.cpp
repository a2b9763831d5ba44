#include "config_tools/KV8ToExcel.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <map>
#include <optional>
#include <utility>

#include "config_tools/ExcelDialogKV8.h"
#include "platform/Files.h"
#include "platform/Main_loop.h"
#include "platform/Worker_thread.h"

std::atomic<uint8_t> Excel_abort{0};

namespace {

std::atomic<bool> running{false};

constexpr int32_t Column_device = 0, Column_type = 1, Column_down = 2, Column_fn = 3, Column_info = 4,
                  Column_index = 5, Column_deadband = 6, Column_min = 7, Column_max = 8, Column_port_1 = 9,
                  Column_up = 13, Column_name = 14;
// The port switch-off bits of word +1 for ports 1..4.
constexpr uint16_t Port_off_bits[4] = {1u << 11, 1u << 8, 1u << 9, 1u << 10};
constexpr uint32_t Address_bits = 0xFFFFFF;
// What every refusal of a workbook that could be read begins with.
constexpr const char* Import_refused = "Import refused, the configuration is as it was";

// The columns the export writes as numbers, and the one shown with decimals.
bool Numeric_column(int32_t c) {
  return c == Column_device || (c >= Column_down && c <= Column_max) || c == Column_up;
}

std::string Trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

std::optional<double> Real_of_text(std::string s) {
  const auto first = s.find_first_not_of(" \t");
  const auto last = s.find_last_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  s = s.substr(first, last - first + 1);
  for (char& c : s)
    if (c == ',') c = '.';
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

const Xlsx_cell* Cell_at(const Xlsx_row& row, int32_t column) {
  static const Xlsx_cell empty;
  return static_cast<size_t>(column) < row.cells.size() ? &row.cells[static_cast<size_t>(column)] : &empty;
}

std::string Text_of(const Xlsx_row& row, int32_t column) {
  const Xlsx_cell& c = *Cell_at(row, column);
  switch (c.kind) {
    case Xlsx_cell::Kind::Text: return c.text;
    case Xlsx_cell::Kind::Boolean: return c.number != 0 ? "TRUE" : "FALSE";
    case Xlsx_cell::Kind::Number: {
      char s[32];
      std::snprintf(s, sizeof s, "%.15g", c.number);
      return s;
    }
    case Xlsx_cell::Kind::Empty: return c.formula.empty() ? std::string() : "=" + c.formula;
  }
  return {};
}

// A formula whose result was never computed (as libraries write them): no
// value the record could take, not even an empty one.
bool Formula_only(const Xlsx_cell& c) { return c.kind == Xlsx_cell::Kind::Empty && !c.formula.empty(); }
constexpr const char* Formula_without_value = "holds a formula without a value";

// The cell as a real number; nothing when it holds none (an empty cell is 0).
std::optional<double> Real_of(const Xlsx_row& row, int32_t column) {
  const Xlsx_cell& c = *Cell_at(row, column);
  switch (c.kind) {
    case Xlsx_cell::Kind::Empty: return 0.0;
    case Xlsx_cell::Kind::Number:
    case Xlsx_cell::Kind::Boolean: return c.number;
    case Xlsx_cell::Kind::Text: return Real_of_text(c.text);
  }
  return std::nullopt;
}

// Nothing the operator can see: no value, or a text of spaces alone.
bool Blank(const Xlsx_cell& c) {
  if (c.kind == Xlsx_cell::Kind::Empty) return c.formula.empty();
  return c.kind == Xlsx_cell::Kind::Text && c.text.find_first_not_of(" \t") == std::string::npos;
}

// A whole number; a fraction or a text that is none does not convert.
std::optional<int64_t> Integer_of(const Xlsx_row& row, int32_t column) {
  const std::optional<double> v = Real_of(row, column);
  if (!v || *v != std::floor(*v) || std::fabs(*v) > 9.0e15) return std::nullopt;
  return static_cast<int64_t>(*v);
}

// Reads one sheet row's cells for the record, noting each cell the record
// cannot hold as written: a value stored as something else would reach the
// device's configuration without the operator seeing it.
class Row_reader {
 public:
  Row_reader(const Xlsx_row& row, std::vector<Excel_refused_cell>& refused) : row_(row), refused_(refused) {}

  // The device's index 0..n-1 from a device number 1..n; nothing for an
  // empty cell (the row is skipped) or a refused one.
  std::optional<int32_t> Device(int32_t column, int32_t n, bool& blank) {
    const Xlsx_cell& c = *Cell_at(row_, column);
    blank = Blank(c);
    if (blank) return std::nullopt;
    const std::string why = "not a device number from 1 to " + std::to_string(n);
    if (Formula_only(c)) return Refuse(column, Formula_without_value), std::nullopt;
    if (c.kind == Xlsx_cell::Kind::Boolean) return Refuse(column, why), std::nullopt;
    const std::optional<int64_t> v = Integer_of(row_, column);
    if (!v || *v < 1 || *v > n) return Refuse(column, why), std::nullopt;
    return static_cast<int32_t>(*v - 1);
  }
  // A whole number from min to max; an empty cell is 0.
  int64_t Whole(int32_t column, int64_t min, int64_t max) {
    const Xlsx_cell& c = *Cell_at(row_, column);
    if (Blank(c)) return 0;
    if (Formula_only(c)) return Refuse(column, Formula_without_value), 0;
    if (c.kind == Xlsx_cell::Kind::Boolean) return Refuse(column, "not a number"), 0;
    const std::optional<double> v = Real_of(row_, column);
    if (!v) return Refuse(column, "not a number"), 0;
    if (*v != std::floor(*v)) return Refuse(column, "not a whole number"), 0;
    if (*v < static_cast<double>(min) || *v > static_cast<double>(max))
      return Refuse(column, "outside " + std::to_string(min) + " to " + std::to_string(max)), 0;
    return static_cast<int64_t>(*v);
  }
  // A real number in hundredths, rounded, that a signed word holds.
  int16_t Hundredths(int32_t column) {
    const Xlsx_cell& c = *Cell_at(row_, column);
    if (Blank(c)) return 0;
    if (Formula_only(c)) return Refuse(column, Formula_without_value), 0;
    if (c.kind == Xlsx_cell::Kind::Boolean) return Refuse(column, "not a number"), 0;
    const std::optional<double> v = Real_of(row_, column);
    if (!v) return Refuse(column, "not a number"), 0;
    const double h = std::round(*v * 100);
    if (h < -32768 || h > 32767) return Refuse(column, "outside -327.68 to 327.67"), 0;
    return static_cast<int16_t>(h);
  }
  // A port cell: "N" switches the port off, "Y" or an empty cell leaves it on.
  bool Port_off(int32_t column) {
    const Xlsx_cell& c = *Cell_at(row_, column);
    if (Blank(c)) return false;
    if (Formula_only(c)) return Refuse(column, Formula_without_value), false;
    const std::string t = Trimmed(Text_of(row_, column));
    if (c.kind == Xlsx_cell::Kind::Text && KV8_same_ignoring_case(t, "N")) return true;
    if (c.kind == Xlsx_cell::Kind::Text && KV8_same_ignoring_case(t, "Y")) return false;
    return Refuse(column, "not Y or N"), false;
  }
  // The type list position; an empty cell is DI, the status object's text
  // too. A type the device cannot have is refused as the grid refuses it.
  int32_t Type(int32_t column, bool modbus) {
    const Xlsx_cell& c = *Cell_at(row_, column);
    if (Blank(c)) return 0;
    if (Formula_only(c)) return Refuse(column, Formula_without_value), 0;
    const std::string t = Trimmed(Text_of(row_, column));
    if (KV8_same_ignoring_case(t, KV8_status_type_text)) return 0;
    const int32_t k = KV8_type_list_find(t);
    if (k < 0) return Refuse(column, "not an object type"), 0;
    if (!KV8_type_fits(k, modbus)) return Refuse(column, "is a type of a Modbus device only"), 0;
    return k;
  }
  // The object's name as the sheet shows it; one the copy file could not
  // carry is refused, as the copy's save would refuse it.
  std::string Name(int32_t column) {
    const Xlsx_cell& c = *Cell_at(row_, column);
    if (Formula_only(c)) return Refuse(column, Formula_without_value), std::string();
    std::string name = Text_of(row_, column);
    if (const std::string trouble = KV8_text_trouble(name); !trouble.empty()) Refuse(column, trouble);
    return name;
  }

 private:
  void Refuse(int32_t column, std::string why) {
    refused_.push_back({row_.number, column, Text_of(row_, column), std::move(why)});
  }
  const Xlsx_row& row_;
  std::vector<Excel_refused_cell>& refused_;
};

struct Pending_object {
  std::array<uint16_t, KV8_record_words> w{};
  std::string name;
};

// One sheet row as an object record of device d.
Pending_object Record_of(const Xlsx_row& row, bool modbus, bool iec103, std::vector<Excel_refused_cell>& refused) {
  Row_reader cells(row, refused);
  Pending_object o;
  auto& w = o.w;
  o.name = cells.Name(Column_name);
  const int32_t k = cells.Type(Column_type, modbus);
  const uint8_t mark = k == KV8_position_DO_INVERT ? 1 : 0;
  w[1] = static_cast<uint16_t>(KV8_type_code(k) & 0xFF);
  if (modbus) w[3] = static_cast<uint16_t>(mark << 8);
  for (int p = 0; p < 4; ++p)
    if (cells.Port_off(Column_port_1 + p)) w[1] |= Port_off_bits[p];
  if (!iec103) {
    // A Modbus device keeps its inversion mark where other devices keep
    // the address's high byte.
    const auto down = static_cast<uint32_t>(cells.Whole(Column_down, 0, modbus ? 0xFFFF : Address_bits));
    w[4] = static_cast<uint16_t>(down & 0xFFFF);
    if (!modbus) w[3] = static_cast<uint16_t>((w[3] & 0x00FF) | ((down >> 16) << 8));
  } else {
    const auto fn = static_cast<uint16_t>(cells.Whole(Column_fn, 0, 0xFF));
    const auto info = static_cast<uint16_t>(cells.Whole(Column_info, 0, 0xFF));
    const auto index = static_cast<uint16_t>(cells.Whole(Column_index, 0, 0xFF));
    w[4] = static_cast<uint16_t>(fn | info << 8);
    w[3] = static_cast<uint16_t>((w[3] & 0x00FF) | index << 8);
  }
  w[5] = static_cast<uint16_t>(cells.Hundredths(Column_deadband));
  // Min and max are signed, as the grid and the export show them.
  w[7] = static_cast<uint16_t>(static_cast<int16_t>(cells.Whole(Column_min, -32768, 32767)));
  w[6] = static_cast<uint16_t>(static_cast<int16_t>(cells.Whole(Column_max, -32768, 32767)));
  const auto up = static_cast<uint32_t>(cells.Whole(Column_up, 0, Address_bits));
  w[2] = static_cast<uint16_t>(up & 0xFFFF);
  w[3] = static_cast<uint16_t>((w[3] & 0xFF00) | (up >> 16));
  return o;
}

// A cell's text as a refusal quotes it: on one line, and no longer than a
// box can show (a cell holds up to 32767 characters).
std::string Quoted_text(const std::string& text) {
  constexpr size_t most = 40;
  std::string s;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Cut before a letter's first byte, never inside it.
    if (s.size() >= most && (c & 0xC0) != 0x80) return s + "...";
    s += c < 0x20 ? ' ' : text[i];
  }
  return s;
}

// The refusal as the operator reads it: each cell by sheet, row and column
// with its text, the first ten and how many more.
std::string Refusal_text(const std::string& sheet, const std::vector<Excel_refused_cell>& cells) {
  std::string s = std::string(Import_refused) + ": " + std::to_string(cells.size()) +
                  (cells.size() == 1 ? " cell" : " cells") + " cannot be held as written";
  const size_t shown = std::min<size_t>(cells.size(), Excel_refused_cells_named);
  for (size_t i = 0; i < shown; ++i) {
    const Excel_refused_cell& c = cells[i];
    s += "\n" + (sheet.empty() ? std::string() : sheet + " ") + "row " + std::to_string(c.row) + " column " +
         static_cast<char>('A' + c.column) + " (" + std::string(Excel_headings[static_cast<size_t>(c.column)]) +
         "): \"" + Quoted_text(c.text) + "\" " + c.why;
  }
  if (cells.size() > shown) s += "\nand " + std::to_string(cells.size() - shown) + " more";
  return s + ".";
}

Excel_outcome Refused(Excel_import_result& result, std::string& failure, const std::string& why) {
  result = {};
  failure = why;
  result.refusal = std::string(Import_refused) + ": " + why + ".";
  return Excel_outcome::Failed;
}

std::string Sheet_named(const std::string& name) { return name.empty() ? "the sheet" : "the sheet " + name; }

// Row 1 holds the 15 headings (blanks around them and letter case aside).
bool Object_sheet(const Xlsx_sheet& sheet) {
  if (sheet.rows.empty() || sheet.rows.front().number != 1) return false;
  for (int32_t c = 0; c < Excel_columns; ++c)
    if (!KV8_same_ignoring_case(Trimmed(Text_of(sheet.rows.front(), c)), Excel_headings[static_cast<size_t>(c)]))
      return false;
  return true;
}

std::string No_object_sheet(const std::vector<std::string>& passed) {
  std::string s = "no sheet of the workbook holds the object headings in row 1, columns A to O:";
  for (size_t c = 0; c < Excel_headings.size(); ++c)
    s += std::string(c ? ", " : " ") + "\"" + std::string(Excel_headings[c]) + "\"";
  if (passed.empty()) return s + " (the workbook holds no sheet)";
  s += " (sheets read:";
  for (size_t k = 0; k < passed.size(); ++k) s += std::string(k ? ", " : " ") + "\"" + Quoted_text(passed[k]) + "\"";
  return s + ")";
}

// A range of merged cells over the records' cells: the sheet shows its
// value in each, the file holds it in the first alone, so every other row
// or column would read as empty.
void Refuse_merged_cells(const Xlsx_sheet& sheet, std::vector<Excel_refused_cell>& refused) {
  if (sheet.merged.empty()) return;
  std::map<int32_t, const Xlsx_row*> rows;
  for (const Xlsx_row& row : sheet.rows) rows.emplace(row.number, &row);
  for (const Xlsx_merge& m : sheet.merged) {
    const int32_t first_row = std::max(m.first_row, 2), last_column = std::min(m.last_column, Excel_columns - 1);
    if (first_row > m.last_row || m.first_column > last_column) continue;
    const bool hides = m.last_row > first_row || last_column > m.first_column || first_row > m.first_row;
    if (!hides) continue;
    const auto first = rows.find(m.first_row);
    const std::string shown = first == rows.end() ? std::string() : Text_of(*first->second, m.first_column);
    refused.push_back({first_row, m.first_column, shown,
                       "is merged over " + m.reference + ", which holds a value in its first cell alone"});
  }
}

class TEThread : public Worker_thread {
 public:
  TEThread(TExcelDKV8& window, KV8_excel_host& host, Excel_direction direction, std::string file_name,
           std::unique_ptr<ExcelDB> db, std::shared_ptr<TKV8_class> image, std::vector<KV8_row_texts> rows,
           Excel_devices devices)
      : window_(window),
        host_(host),
        direction_(direction),
        file_name_(std::move(file_name)),
        db_(std::move(db)),
        image_(std::move(image)),
        rows_(std::move(rows)),
        devices_(std::move(devices)) {}

 protected:
  void Execute() override;

 private:
  // The progress window's bar, stepped on the main thread.
  class Bar : public Excel_progress {
   public:
    explicit Bar(TExcelDKV8& w) : w_(w) {}
    bool Set_maximum(int32_t maximum) override {
      return Worker_thread::Synchronize([&] { w_.Set_progress_maximum(maximum); });
    }
    bool Step() override {
      return Worker_thread::Synchronize([&] { w_.Step_progress(); });
    }

   private:
    TExcelDKV8& w_;
  };
  void Finish(Excel_outcome outcome, const std::string& failure);

  TExcelDKV8& window_;
  KV8_excel_host& host_;
  Excel_direction direction_;
  std::string file_name_;
  std::unique_ptr<ExcelDB> db_;
  std::shared_ptr<TKV8_class> image_;
  std::vector<KV8_row_texts> rows_;
  Excel_devices devices_;
  Excel_import_result result_;
};

void TEThread::Execute() {
  Bar bar(window_);
  Excel_outcome outcome = Excel_outcome::Failed;
  std::string failure;
  try {
    outcome = direction_ == Excel_direction::Import
                  ? db_->Excel_import(file_name_, devices_, bar, result_, failure)
                  : db_->Excel_export(file_name_, rows_, bar, failure);
  } catch (const std::exception& e) {
    outcome = Excel_outcome::Failed;
    failure = e.what();
  }
  db_.reset();
  Finish(outcome, failure);
  running = false;
  Wake_main_wait();
}

void TEThread::Finish(Excel_outcome outcome, const std::string& failure) {
  const bool import = direction_ == Excel_direction::Import;
  Worker_thread::Synchronize([&] {
    std::string why = failure;
    if (outcome == Excel_outcome::Done && import) {
      if (Apply_excel_import(*image_, result_)) {
        host_.Refresh_all_grids(1);
        host_.Fill_objects_grid(image_->Current_device(), -1);
      } else {
        outcome = Excel_outcome::Failed;
        why = "the objects do not fit the configuration";
      }
    }
    host_.Set_excel_running(false);
    if (outcome == Excel_outcome::Failed && !result_.refusal.empty()) {
      // The workbook opened: the cells it names are what the operator mends.
      window_.Failed(result_.refusal);
      host_.Error_label(result_.refusal.substr(0, result_.refusal.find('\n')));
      Dialogs().Message(result_.refusal);
      return;
    }
    if (outcome == Excel_outcome::Failed) {
      const std::string text = std::string(import ? Excel_error_read : Excel_error_write) + ": " + why;
      window_.Failed(text);
      host_.Error_label(text);
      Dialogs().Message(text);
      return;
    }
    if (outcome == Excel_outcome::Cancelled)
      Dialogs().Message(import ? "Import cancelled: the configuration is as it was."
                               : "Export cancelled: no file was written.");
    else if (import)
      Dialogs().Inform(result_.Summary());
    window_.Close();
  });
}

}  // namespace

std::string Excel_import_result::Summary() const {
  std::string s = "Import: " + std::to_string(rows_read) + " rows read, " + std::to_string(rows_skipped) +
                  " rows without a device number skipped";
  if (status_skipped) s += ", " + std::to_string(status_skipped) + " second STATUS DI rows skipped";
  if (status_added) s += ", " + std::to_string(status_added) + " devices given a new status object";
  return s + ".";
}

Excel_devices Excel_devices_of(TKV8_class& image) {
  Excel_devices d;
  d.count = image.Device_count();
  for (int32_t k = 0; k < d.count; ++k) {
    d.modbus.push_back(image.Is_modbus_device(k) ? 1 : 0);
    d.iec103.push_back(image.Is_103_device(k) ? 1 : 0);
  }
  return d;
}

std::vector<KV8_row_texts> Excel_rows_of(TKV8_class& image) {
  std::vector<KV8_row_texts> rows;
  int32_t g = 0;
  for (int32_t d = 0; d < image.Device_count(); ++d) {
    const int32_t count = image.Device(d).objects;
    for (int32_t j = 0; j < count; ++j, ++g)
      rows.push_back(Object_row_texts(image, image.Object_area() + KV8_record_words * g, g, j, d, g));
  }
  return rows;
}

ExcelDB::ExcelDB() : headings(Excel_headings.begin(), Excel_headings.end()) { Excel_abort = 0; }

Excel_outcome ExcelDB::Excel_export(const std::string& file_name, const std::vector<KV8_row_texts>& rows,
                                    Excel_progress& progress, std::string& failure) {
  std::string aside = file_name + ".XXXXXX";
  if (!Create_unique_file(aside, failure)) return Excel_outcome::Failed;
  Excel_outcome outcome = Excel_outcome::Done;
  {
    Xlsx_writer book(aside);
    if (!book.Ok()) {
      File_delete(aside);
      failure = "the workbook could not be made";
      return Excel_outcome::Failed;
    }
    for (int32_t c = 0; c < Excel_columns; ++c) {
      book.Text(0, c, headings[static_cast<size_t>(c)]);
      book.Column_width(c, c == Column_name ? 30.0 : static_cast<double>(headings[static_cast<size_t>(c)].size()) + 2);
    }
    if (!progress.Set_maximum(static_cast<int32_t>(rows.size()))) outcome = Excel_outcome::Cancelled;
    for (size_t r = 0; r < rows.size() && outcome == Excel_outcome::Done; ++r) {
      const auto row = static_cast<int32_t>(r) + 1;
      for (int32_t c = 0; c < Excel_columns; ++c) {
        const std::string& text = rows[r][static_cast<size_t>(Excel_column_slots[static_cast<size_t>(c)])];
        const std::optional<double> v = Numeric_column(c) ? Real_of_text(text) : std::nullopt;
        if (v)
          book.Number(row, c, *v, c == Column_deadband);
        else
          book.Text(row, c, text);
      }
      if (Excel_abort || !progress.Step()) outcome = Excel_outcome::Cancelled;
    }
    if (outcome == Excel_outcome::Done && !book.Close(failure)) outcome = Excel_outcome::Failed;
  }
  if (outcome == Excel_outcome::Done && !Install_file(aside, file_name, true, failure)) outcome = Excel_outcome::Failed;
  if (outcome != Excel_outcome::Done) File_delete(aside);
  return outcome;
}

Excel_outcome ExcelDB::Excel_import(const std::string& file_name, const Excel_devices& devices,
                                    Excel_progress& progress, Excel_import_result& result, std::string& failure) {
  const int64_t size = File_size(file_name);
  if (size < 0) return failure = "cannot open " + file_name, Excel_outcome::Failed;
  // The box says why: the file's name is not what is wrong.
  if (size > Excel_max_file_bytes)
    return Refused(result, failure,
                   "the file holds " + std::to_string(size) + " bytes, more than the " +
                       std::to_string(Excel_max_file_bytes) + " (32 MiB) a workbook of objects may hold");
  std::string bytes;
  // Bounded again as it is read: the file may have grown since its size was
  // taken.
  std::string error;
  if (!Read_binary_file(file_name, bytes, Excel_max_file_bytes, error)) return failure = error, Excel_outcome::Failed;
  return Import_bytes(bytes, devices, progress, result, failure);
}

Excel_outcome ExcelDB::Import_bytes(std::string_view bytes, const Excel_devices& devices, Excel_progress& progress,
                                    Excel_import_result& result, std::string& failure) {
  result = {};
  Xlsx_sheet sheet;
  std::vector<std::string> passed;
  // The object sheet is the one under the headings: a workbook may keep
  // notes or an empty sheet before it, and another sheet's rows would
  // replace every object.
  if (!Read_xlsx_sheet(bytes, Excel_columns, Object_sheet, sheet, passed, failure)) {
    if (!failure.empty()) return Excel_outcome::Failed;
    return Refused(result, failure, No_object_sheet(passed));
  }
  const int32_t n = devices.count;
  std::vector<std::optional<Pending_object>> status(static_cast<size_t>(n));
  std::vector<std::vector<Pending_object>> objects(static_cast<size_t>(n));
  int32_t total = n;  // every device keeps a status object
  int32_t data_rows = 0;
  std::vector<Excel_refused_cell> refused;
  Refuse_merged_cells(sheet, refused);
  for (const Xlsx_row& row : sheet.rows) data_rows += row.number >= 2;
  if (!progress.Set_maximum(data_rows)) return Excel_outcome::Cancelled;
  for (const Xlsx_row& row : sheet.rows) {
    if (row.number < 2) continue;
    if (Excel_abort) return result = {}, Excel_outcome::Cancelled;
    if (!progress.Step()) return result = {}, Excel_outcome::Cancelled;
    bool blank = false;
    const std::optional<int32_t> device = Row_reader(row, refused).Device(Column_device, n, blank);
    if (!device) {
      result.rows_skipped += blank;
      continue;
    }
    const auto d = static_cast<size_t>(*device);
    const bool is_status = KV8_same_ignoring_case(Text_of(row, Column_type), KV8_status_type_text);
    if (is_status && status[d]) {
      ++result.status_skipped;
      continue;
    }
    if (!is_status && ++total > KV8_max_objects)
      return Refused(result, failure, "the sheet holds more than " + std::to_string(KV8_max_objects) + " objects");
    ++result.rows_read;
    Pending_object o = Record_of(row, devices.modbus[d] != 0, devices.iec103[d] != 0, refused);
    if (is_status)
      status[d] = std::move(o);
    else
      objects[d].push_back(std::move(o));
  }
  if (!refused.empty()) {
    std::stable_sort(refused.begin(), refused.end(), [](const Excel_refused_cell& a, const Excel_refused_cell& b) {
      return a.row != b.row ? a.row < b.row : a.column < b.column;
    });
    result = {};
    result.refusal = Refusal_text(sheet.name, refused);
    failure = result.refusal;
    return Excel_outcome::Failed;
  }
  // A sheet of no record would leave every device with its status object
  // alone: no import at all.
  if (result.rows_read == 0)
    return Refused(result, failure,
                   "no row of " + Sheet_named(sheet.name) + " holds an object record (a device number from 1 to " +
                       std::to_string(n) + " in column A)");
  for (size_t d = 0; d < static_cast<size_t>(n); ++d) {
    if (!status[d]) {
      status[d] = Pending_object{};
      ++result.status_added;
    }
    result.counts.push_back(1 + static_cast<int32_t>(objects[d].size()));
    auto put = [&](const Pending_object& o) {
      result.records.insert(result.records.end(), o.w.begin(), o.w.end());
      result.names.push_back(o.name);
    };
    put(*status[d]);
    for (const Pending_object& o : objects[d]) put(o);
  }
  return Excel_outcome::Done;
}

bool Apply_excel_import(TKV8_class& image, const Excel_import_result& result) {
  return image.Replace_objects(result.counts, result.records, result.names);
}

File_question Excel_file_question(const std::string& folder, const std::string& file_name) {
  File_question q;
  q.filter = "Excel file|*.xlsx";
  q.default_extension = "xlsx";
  q.folder = folder;
  q.file_name = file_name;
  return q;
}

bool Start_excel_thread(TExcelDKV8& window, const std::string& file_name, Excel_direction direction,
                        std::shared_ptr<TKV8_class> image, KV8_excel_host& host) {
  if (!image || running.exchange(true)) return false;
  window.Prepare(direction, &host);
  auto db = std::make_unique<ExcelDB>();
  std::vector<KV8_row_texts> rows;
  if (direction == Excel_direction::Export) {
    image->Set_status_objects();
    rows = Excel_rows_of(*image);
  }
  Excel_devices devices = Excel_devices_of(*image);
  host.Set_excel_running(true);
  window.Show();
  Start_thread<TEThread>(window, host, direction, file_name, std::move(db), std::move(image), std::move(rows),
                         std::move(devices));
  return true;
}

bool Excel_thread_running() { return running; }
