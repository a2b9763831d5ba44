#include "config_tools/Xlsx_workbook.h"

#include <xlsxwriter.h>
#include <zip.h>

#include <QString>
#include <QXmlStreamReader>
#include <cmath>
#include <map>
#include <memory>
#include <utility>

namespace {

constexpr int32_t Sheet_rows = 1048576;   // the format's last row
constexpr int32_t Sheet_columns = 16384;  // and column (XFD)
constexpr std::string_view Relationship_type_sheet = "/worksheet";
constexpr std::string_view Relationship_type_strings = "/sharedStrings";
constexpr std::string_view Relationship_type_document = "/officeDocument";

// The open container and what has been unpacked from it so far.
class Container {
 public:
  Container(std::string_view bytes, const Xlsx_limits& limits, std::string& error) : limits_(limits) {
    zip_error_t e;
    zip_error_init(&e);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &e);
    if (source) {
      zip_ = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &e);
      if (!zip_) zip_source_free(source);
    }
    if (!zip_) error = std::string("not a workbook: ") + zip_error_strerror(&e);
    zip_error_fini(&e);
    if (zip_ && zip_get_num_entries(zip_, 0) > limits_.max_entries) {
      error = "too many parts in the workbook";
      zip_discard(zip_);
      zip_ = nullptr;
    }
  }
  ~Container() {
    if (zip_) zip_discard(zip_);
  }
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;
  bool Open() const { return zip_ != nullptr; }

  // The part's bytes; false when it is missing (error empty) or cannot be
  // read within the bounds (error says why).
  bool Part(const std::string& name, std::string& out, std::string& error) {
    out.clear();
    const zip_int64_t index = zip_name_locate(zip_, name.c_str(), 0);
    if (index < 0) return false;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &st) != 0) return error = "unreadable part " + name, false;
    if ((st.valid & ZIP_STAT_SIZE) &&
        (st.size > static_cast<zip_uint64_t>(limits_.max_part_bytes) ||
         st.size > static_cast<zip_uint64_t>(limits_.max_total_bytes - total_)))
      return error = "part " + name + " is too large", false;
    zip_file_t* f = zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0);
    if (!f) return error = "unreadable part " + name, false;
    // The stated size is not trusted: the reading stops at the bounds.
    char buffer[65536];
    for (;;) {
      const zip_int64_t n = zip_fread(f, buffer, sizeof buffer);
      if (n < 0) {
        zip_fclose(f);
        return error = "damaged part " + name, false;
      }
      if (n == 0) break;
      total_ += n;
      if (static_cast<int64_t>(out.size()) + n > limits_.max_part_bytes || total_ > limits_.max_total_bytes) {
        zip_fclose(f);
        return error = "part " + name + " is too large", false;
      }
      out.append(buffer, static_cast<size_t>(n));
    }
    if (zip_fclose(f) != 0) return error = "damaged part " + name, false;
    return true;
  }

 private:
  const Xlsx_limits& limits_;
  zip_t* zip_ = nullptr;
  int64_t total_ = 0;
};

// A reader of one part that refuses document type declarations, so that no
// entity of the part's own can expand.
class Part_reader {
 public:
  explicit Part_reader(const std::string& bytes) : r_(QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()))) {}
  // The next start or end element; false at the end or on an error.
  bool Next() {
    while (!r_.atEnd()) {
      const auto t = r_.readNext();
      if (t == QXmlStreamReader::DTD) {
        refused_ = true;
        return false;
      }
      if (t == QXmlStreamReader::StartElement || t == QXmlStreamReader::EndElement) return true;
    }
    return false;
  }
  bool Start(std::string_view name) const { return r_.isStartElement() && r_.name() == QLatin1StringView(name); }
  bool End(std::string_view name) const { return r_.isEndElement() && r_.name() == QLatin1StringView(name); }
  std::string Attribute(std::string_view name) const {
    return r_.attributes().value(QLatin1StringView(name)).toString().toStdString();
  }
  // The relationship id of an element (r:id in whichever namespace).
  std::string Relationship_id() const {
    for (const QXmlStreamAttribute& a : r_.attributes())
      if (a.name() == QLatin1StringView("id") && !a.namespaceUri().isEmpty()) return a.value().toString().toStdString();
    return {};
  }
  std::string Text() { return r_.readElementText(QXmlStreamReader::SkipChildElements).toStdString(); }
  // Empty when the part was read to its end.
  std::string Failure(const std::string& part) const {
    if (refused_) return "part " + part + " declares a document type";
    if (r_.hasError()) return "part " + part + ": " + r_.errorString().toStdString();
    return {};
  }

 private:
  QXmlStreamReader r_;
  bool refused_ = false;
};

struct Relationship {
  std::string type, target;
};

std::string Folder_of(const std::string& part) {
  const auto slash = part.rfind('/');
  return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// A relationship's target as a part name: absolute from the root, else
// relative to the source part's folder.
std::string Resolve(const std::string& source, const std::string& target) {
  std::string path = !target.empty() && target[0] == '/' ? target.substr(1) : Folder_of(source) + target;
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t slash = std::min(path.find('/', at), path.size());
    const std::string piece = path.substr(at, slash - at);
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    at = slash + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

bool Ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The relationships of a part by id; empty when it has none.
bool Relationships(Container& zip, const std::string& source, std::map<std::string, Relationship>& out,
                   std::string& error) {
  const std::string name = Folder_of(source) + "_rels/" + source.substr(Folder_of(source).size()) + ".rels";
  std::string bytes;
  if (!zip.Part(name, bytes, error)) return error.empty();
  Part_reader r(bytes);
  while (r.Next())
    if (r.Start("Relationship")) out[r.Attribute("Id")] = {r.Attribute("Type"), r.Attribute("Target")};
  error = r.Failure(name);
  return error.empty();
}

void Append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The format's escapes of characters XML cannot carry: "_x000D_" and the like.
std::string Unescape(const std::string& s) {
  if (s.find("_x") == std::string::npos) return s;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
      uint32_t c = 0;
      bool hex = true;
      for (size_t k = i + 2; k < i + 6 && hex; ++k) {
        const char h = s[k];
        hex = (h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F');
        c = c * 16 + static_cast<uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
      }
      if (hex) {
        Append_utf8(out, c);
        i += 6;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The texts of the <t> elements under a string item (<si> or <is>), runs
// joined, phonetic runs left out; ends on the item's end element.
std::string Item_text(Part_reader& r, std::string_view item) {
  std::string text;
  int phonetic = 0;
  while (r.Next() && !r.End(item)) {
    if (r.Start("rPh")) ++phonetic;
    else if (r.End("rPh")) --phonetic;
    else if (r.Start("t") && phonetic == 0) text += r.Text();
  }
  return Unescape(text);
}

bool Shared_strings(Container& zip, const std::string& name, std::vector<std::string>& out, std::string& error) {
  std::string bytes;
  if (!zip.Part(name, bytes, error)) return error.empty();
  Part_reader r(bytes);
  while (r.Next())
    if (r.Start("si")) out.push_back(Item_text(r, "si"));
  error = r.Failure(name);
  return error.empty();
}

// "B12" as column 1 (0-based) and row 12; false when it is not a reference
// within the sheet.
bool Cell_reference(const std::string& ref, int32_t& column, int32_t& row) {
  size_t i = 0;
  int64_t c = 0, r = 0;
  while (i < ref.size() && i < 3 && ref[i] >= 'A' && ref[i] <= 'Z') c = c * 26 + (ref[i++] - 'A' + 1);
  if (c == 0 || c > Sheet_columns) return false;
  const size_t digits = i;
  while (i < ref.size() && i - digits < 7 && ref[i] >= '0' && ref[i] <= '9') r = r * 10 + (ref[i++] - '0');
  if (i != ref.size() || r < 1 || r > Sheet_rows) return false;
  column = static_cast<int32_t>(c - 1);
  row = static_cast<int32_t>(r);
  return true;
}

bool Whole_number(const std::string& s, int64_t low, int64_t high, int64_t& out) {
  if (s.empty() || s.size() > 9) return false;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  if (v < low || v > high) return false;
  out = v;
  return true;
}

struct Sheet_reading {
  const std::vector<std::string>& strings;
  int32_t columns;
  const Xlsx_limits& limits;
  Xlsx_sheet& sheet;
  std::string error;
};

// One <c>: its value into the row when its column is kept.
bool Read_cell(Part_reader& r, Sheet_reading& s, Xlsx_row& row, int32_t& column) {
  const std::string ref = r.Attribute("r"), type = r.Attribute("t");
  if (ref.empty()) {
    ++column;
  } else {
    int32_t row_of_ref = 0;
    if (!Cell_reference(ref, column, row_of_ref)) return s.error = "bad cell reference " + ref.substr(0, 16), false;
  }
  if (column >= Sheet_columns) return s.error = "a cell past the last column", false;
  std::string value, inline_text, formula;
  bool has_value = false, has_inline = false;
  while (r.Next() && !r.End("c")) {
    if (r.Start("v")) {
      value = r.Text();
      // Generators write a formula with an empty cached value: no value.
      has_value = !QString::fromStdString(value).trimmed().isEmpty();
    } else if (r.Start("f")) {
      formula = r.Text();
    } else if (r.Start("is")) {
      inline_text = Item_text(r, "is");
      has_inline = true;
    }
  }
  if (column >= s.columns) return true;
  Xlsx_cell cell;
  if (type == "inlineStr") {
    if (has_inline) cell = {Xlsx_cell::Kind::Text, 0, inline_text, {}};
  } else if (!has_value) {
    // A cell with a format and no value is empty; a formula whose result
    // was never computed keeps its text for a column that wants a text.
    cell.formula = Unescape(formula);
  } else if (type == "s") {
    int64_t index = 0;
    if (!Whole_number(value, 0, static_cast<int64_t>(s.strings.size()) - 1, index))
      return s.error = "shared string " + value.substr(0, 16) + " does not exist (cell " + ref.substr(0, 16) + ")", false;
    cell = {Xlsx_cell::Kind::Text, 0, s.strings[static_cast<size_t>(index)], {}};
  } else if (type == "b") {
    if (value != "0" && value != "1" && value != "true" && value != "false")
      return s.error = "bad boolean in cell " + ref.substr(0, 16), false;
    cell = {Xlsx_cell::Kind::Boolean, value == "1" || value == "true" ? 1.0 : 0.0, {}, {}};
  } else if (type.empty() || type == "n") {
    bool ok = false;
    const double v = QString::fromStdString(value).trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(v)) return s.error = "bad number in cell " + ref.substr(0, 16), false;
    cell = {Xlsx_cell::Kind::Number, v, {}, {}};
  } else {
    // Formula results kept as text ("str"), error values ("e"), dates ("d").
    cell = {Xlsx_cell::Kind::Text, 0, Unescape(value), {}};
  }
  if (cell.Empty() && cell.formula.empty()) return true;
  if (row.cells.size() <= static_cast<size_t>(column)) row.cells.resize(static_cast<size_t>(column) + 1);
  row.cells[static_cast<size_t>(column)] = std::move(cell);
  return true;
}

bool Read_sheet(Container& zip, const std::string& name, Sheet_reading& s) {
  std::string bytes;
  if (!zip.Part(name, bytes, s.error)) {
    if (s.error.empty()) s.error = "the workbook has no sheet " + name;
    return false;
  }
  Part_reader r(bytes);
  int32_t previous_row = 0;
  while (r.Next()) {
    if (r.Start("mergeCell")) {
      const std::string ref = r.Attribute("ref");
      const auto colon = ref.find(':');
      Xlsx_merge m;
      m.reference = ref.substr(0, 32);
      // "C5" alone is a range of one cell.
      if (!Cell_reference(ref.substr(0, colon), m.first_column, m.first_row) ||
          !Cell_reference(colon == std::string::npos ? ref : ref.substr(colon + 1), m.last_column, m.last_row) ||
          m.last_row < m.first_row ||
          m.last_column < m.first_column)
        return s.error = "bad merged cells " + m.reference, false;
      // Each range costs its record: as many as rows are kept, no more.
      if (static_cast<int32_t>(s.sheet.merged.size()) >= s.limits.max_rows)
        return s.error = "more than " + std::to_string(s.limits.max_rows) + " ranges of merged cells", false;
      s.sheet.merged.push_back(std::move(m));
      continue;
    }
    if (!r.Start("row")) continue;
    Xlsx_row row;
    const std::string number = r.Attribute("r");
    int64_t n = previous_row + 1;
    if (!number.empty() && !Whole_number(number, 1, Sheet_rows, n))
      return s.error = "bad row number " + number.substr(0, 16), false;
    if (n > Sheet_rows) return s.error = "a row past the last row", false;
    row.number = previous_row = static_cast<int32_t>(n);
    int32_t column = -1;
    while (r.Next() && !r.End("row"))
      if (r.Start("c") && !Read_cell(r, s, row, column)) return false;
    s.sheet.last_row = std::max(s.sheet.last_row, row.number);
    if (row.cells.empty()) continue;
    if (static_cast<int32_t>(s.sheet.rows.size()) >= s.limits.max_rows)
      return s.error = "more than " + std::to_string(s.limits.max_rows) + " rows", false;
    s.sheet.rows.push_back(std::move(row));
  }
  s.error = r.Failure(name);
  return s.error.empty();
}

}  // namespace

bool Looks_like_zip(std::string_view bytes) {
  return bytes.size() >= 4 && bytes[0] == 'P' && bytes[1] == 'K' &&
         ((bytes[2] == 3 && bytes[3] == 4) || (bytes[2] == 5 && bytes[3] == 6));
}

bool Read_xlsx_sheet(std::string_view bytes, int32_t columns, const Xlsx_sheet_wanted& wanted, Xlsx_sheet& sheet,
                     std::vector<std::string>& passed, std::string& error, const Xlsx_limits& limits) {
  sheet = {};
  passed.clear();
  error.clear();
  if (!Looks_like_zip(bytes)) return error = "not an .xlsx workbook (no zip container)", false;
  Container zip(bytes, limits, error);
  if (!zip.Open()) return false;

  // The main document from the package's relationships, else its usual place.
  std::map<std::string, Relationship> root;
  if (!Relationships(zip, "", root, error)) return false;
  std::string book = "xl/workbook.xml";
  for (const auto& [id, rel] : root)
    if (Ends_with(rel.type, Relationship_type_document)) book = Resolve("", rel.target);
  std::string bytes_of_book;
  if (!zip.Part(book, bytes_of_book, error)) {
    if (error.empty()) error = "not an .xlsx workbook (no " + book + ")";
    return false;
  }
  // The sheets by relationship id and name, in the workbook's order.
  std::vector<std::pair<std::string, std::string>> sheets;
  {
    Part_reader r(bytes_of_book);
    while (r.Next())
      if (r.Start("sheet")) sheets.emplace_back(r.Relationship_id(), r.Attribute("name"));
    error = r.Failure(book);
    if (!error.empty()) return false;
  }
  std::map<std::string, Relationship> rels;
  if (!Relationships(zip, book, rels, error)) return false;
  std::string strings_part;
  for (const auto& [id, rel] : rels)
    if (Ends_with(rel.type, Relationship_type_strings)) strings_part = Resolve(book, rel.target);
  if (sheets.empty()) return error = "the workbook names no first sheet", false;

  std::vector<std::string> strings;
  if (!strings_part.empty() && !Shared_strings(zip, strings_part, strings, error)) return false;
  for (auto& [id, name] : sheets) {
    const auto it = rels.find(id);
    if (it == rels.end() || !Ends_with(it->second.type, Relationship_type_sheet)) {
      // A chart sheet or a dialog sheet holds no cells.
      passed.push_back(name);
      continue;
    }
    Xlsx_sheet read;
    Sheet_reading s{strings, columns, limits, read, {}};
    if (!Read_sheet(zip, Resolve(book, it->second.target), s)) {
      error = s.error;
      return false;
    }
    read.name = std::move(name);
    if (wanted(read)) {
      sheet = std::move(read);
      return true;
    }
    passed.push_back(read.name);
  }
  return false;
}

bool Read_xlsx_first_sheet(std::string_view bytes, int32_t columns, Xlsx_sheet& sheet, std::string& error,
                           const Xlsx_limits& limits) {
  std::vector<std::string> passed;
  if (Read_xlsx_sheet(bytes, columns, [](const Xlsx_sheet&) { return true; }, sheet, passed, error, limits))
    return true;
  if (error.empty()) error = "the workbook names no first sheet";
  return false;
}

Xlsx_writer::Xlsx_writer(const std::string& path) {
  book_ = workbook_new(path.c_str());
  if (!book_) return;
  sheet_ = workbook_add_worksheet(book_, nullptr);
  decimals_ = workbook_add_format(book_);
  if (decimals_) format_set_num_format(decimals_, "##0.00");
}

Xlsx_writer::~Xlsx_writer() {
  if (book_) lxw_workbook_free(book_);
}

void Xlsx_writer::Text(int32_t row, int32_t column, std::string_view text) {
  if (!sheet_ || text.empty()) return;
  const std::string s(text);
  const lxw_error e = worksheet_write_string(sheet_, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(column),
                                             s.c_str(), nullptr);
  if (e != LXW_NO_ERROR && !failed_) failed_ = true, failure_ = lxw_strerror(e);
}

void Xlsx_writer::Number(int32_t row, int32_t column, double value, bool decimals) {
  if (!sheet_) return;
  const lxw_error e = worksheet_write_number(sheet_, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(column),
                                             value, decimals ? decimals_ : nullptr);
  if (e != LXW_NO_ERROR && !failed_) failed_ = true, failure_ = lxw_strerror(e);
}

void Xlsx_writer::Column_width(int32_t column, double characters) {
  if (sheet_)
    worksheet_set_column(sheet_, static_cast<lxw_col_t>(column), static_cast<lxw_col_t>(column), characters, nullptr);
}

bool Xlsx_writer::Close(std::string& error) {
  if (!book_ || !sheet_) return error = "the workbook could not be made", false;
  if (failed_) return error = failure_, false;
  const lxw_error e = workbook_close(book_);
  book_ = nullptr;
  sheet_ = nullptr;
  if (e != LXW_NO_ERROR) return error = lxw_strerror(e), false;
  return true;
}
