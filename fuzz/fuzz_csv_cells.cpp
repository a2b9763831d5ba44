// The CSV import's pieces without a database, so that they get millions of
// inputs where the whole import gets thousands: the cell reader against a
// reference reader written here from RFC 4180 (records, cells, lines, the
// cells past its bound counted and not kept), the UTF-8 recogniser against
// a reference decoder of the well-formed sequences of the Unicode standard
// (Table 3-7), and the export's quoting: records of any cells the export
// may write are read back whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Files.h"
#include "screens/Field_text.h"

namespace {

struct Ref_record {
  size_t line = 0;
  std::vector<std::string> cells;
  bool unclosed = false;
  bool blank = true;
  size_t malformed = Csv_reader::none;  // the first cell with text after its closing quote
};

// One character at a time: the start of a cell, inside quotes, just after a
// quote inside quotes, or the unquoted rest of a cell. A record ends at LF,
// CR LF or CR alone outside quotes.
std::vector<Ref_record> Reference_records(std::string_view t) {
  enum class At { start, quoted, quote_seen, rest, after_quote };
  std::vector<Ref_record> out;
  size_t line = 1;
  size_t i = 0;
  while (i < t.size()) {
    Ref_record r;
    r.line = line;
    std::string cell;
    bool quoted = false;  // the cell began with a quote
    At at = At::start;
    auto end_cell = [&] {
      if (!quoted)
        for (char c : cell)
          if (c != ' ' && c != '\t') r.blank = false;
      r.cells.push_back(cell);
      cell.clear();
      quoted = false;
      at = At::start;
    };
    bool record_done = false;
    for (; i < t.size() && !record_done; ++i) {
      const char c = t[i];
      switch (at) {
        case At::start:
        case At::rest:
        case At::after_quote:
          if (at == At::start && c == '"') {
            at = At::quoted;
            quoted = true;
            r.blank = false;
            break;
          }
          if (c == ';') {
            end_cell();
            break;
          }
          if (c == '\n' || c == '\r') {
            end_cell();
            if (c == '\r' && i + 1 < t.size() && t[i + 1] == '\n') ++i;
            ++line;
            record_done = true;
            break;
          }
          if (at == At::after_quote && r.malformed == Csv_reader::none) r.malformed = r.cells.size();
          if (at == At::start) at = At::rest;
          cell += c;
          break;
        case At::quoted:
          if (c == '"') {
            at = At::quote_seen;
            break;
          }
          if (c == '\n' || (c == '\r' && !(i + 1 < t.size() && t[i + 1] == '\n'))) ++line;
          cell += c;
          break;
        case At::quote_seen:
          if (c == '"') {
            cell += '"';
            at = At::quoted;
            break;
          }
          // The rest after the closing quote makes the cell malformed.
          at = At::after_quote;
          --i;
          break;
      }
    }
    if (!record_done) {
      if (at == At::quoted) {
        r.unclosed = true;
        out.push_back(r);
        return out;
      }
      end_cell();
    }
    out.push_back(r);
  }
  return out;
}

// Whether the whole text is well-formed UTF-8 (Unicode, Table 3-7).
bool Reference_utf8(std::string_view s) {
  size_t i = 0;
  auto in = [&](size_t k, unsigned lo, unsigned hi) {
    if (i + k >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    if (b <= 0x7F) len = 1;
    else if (b >= 0xC2 && b <= 0xDF) len = in(1, 0x80, 0xBF) ? 2 : 0;
    else if (b == 0xE0) len = in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) len = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    else if (b == 0xED) len = in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
    else if (b == 0xF0) len = in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    else if (b >= 0xF1 && b <= 0xF3) len = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    else if (b == 0xF4) len = in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void Check_reader(std::string_view text, size_t bound) {
  const std::vector<Ref_record> want = Reference_records(text);
  Csv_reader reader(text, bound);
  std::vector<std::string> cells;
  for (const Ref_record& w : want) {
    const Csv_reader::Result got = reader.Next(cells);
    if (w.unclosed) {
      if (got != Csv_reader::Result::unclosed) std::abort();
      break;
    }
    if (got != Csv_reader::Result::record || reader.Line() != w.line || reader.Cells() != w.cells.size())
      std::abort();
    if (cells.size() != std::min(bound, w.cells.size())) std::abort();
    for (size_t k = 0; k < cells.size(); ++k)
      if (cells[k] != w.cells[k]) std::abort();
    if (reader.Last_cell_empty() != w.cells.back().empty()) std::abort();
    if (reader.Blank() != w.blank) std::abort();
    if (reader.Malformed_cell() != w.malformed) std::abort();
  }
  if (reader.Next(cells) != Csv_reader::Result::end || !cells.empty()) std::abort();
}

// The same text in pieces of the sizes the input gives reads as the whole.
void Check_pieces(std::string_view text, size_t bound, uint8_t sizes) {
  Csv_reader whole(text, bound);
  size_t at = 0, k = 0;
  Csv_reader pieces(
      [&](std::string& piece) {
        if (at >= text.size()) return false;
        const size_t shift = k++ % 8;
        const size_t n = std::min<size_t>(text.size() - at, ((sizes >> shift) & 7) + k % 3);
        piece.assign(text.substr(at, n));
        at += n;
        return true;
      },
      bound);
  std::vector<std::string> a, b;
  for (;;) {
    const Csv_reader::Result x = whole.Next(a), y = pieces.Next(b);
    if (x != y || a != b || whole.Line() != pieces.Line() || whole.Cells() != pieces.Cells() ||
        whole.Blank() != pieces.Blank() || whole.Malformed_cell() != pieces.Malformed_cell() ||
        whole.Malformed_text() != pieces.Malformed_text())
      std::abort();
    if (x != Csv_reader::Result::record) break;
  }
}

// Records of the input's cells (split at 0x1F, records at 0x1E), those the
// export would refuse left out, written as the export writes them and read
// back.
void Check_quoting(std::string_view text) {
  std::vector<std::vector<std::string>> records(1);
  std::string cell;
  auto end_cell = [&] {
    if (Csv_cell_trouble(cell).empty()) records.back().push_back(cell);
    cell.clear();
  };
  for (char c : text) {
    if (c == '\x1F') {
      end_cell();
    } else if (c == '\x1E') {
      end_cell();
      records.emplace_back();
    } else {
      cell += c;
    }
  }
  end_cell();
  std::string file;
  size_t most = 1;
  for (auto& r : records) {
    if (r.empty()) r.emplace_back();
    most = std::max(most, r.size());
    for (size_t k = 0; k < r.size(); ++k) {
      Append_csv_cell(file, r[k]);
      if (k + 1 < r.size()) file += ';';
    }
    file += "\r\n";
  }
  Csv_reader reader(file, most);
  std::vector<std::string> cells;
  for (const auto& r : records)
    if (reader.Next(cells) != Csv_reader::Result::record || cells != r) std::abort();
  if (reader.Next(cells) != Csv_reader::Result::end) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte: how many cells the reader keeps (1 to 8).
  const size_t bound = data[0] % 8 + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  Check_reader(bytes, bound);
  Check_pieces(bytes, bound, data[0]);

  const bool valid = Reference_utf8(bytes);
  if (Is_valid_utf8(bytes) != valid) std::abort();
  bool utf8 = false;
  const std::string text = Text_to_utf8(bytes, utf8);
  if (utf8 != valid) std::abort();
  if (utf8) {
    const std::string_view bom = "\xEF\xBB\xBF";
    if (text != (bytes.substr(0, 3) == bom ? bytes.substr(3) : bytes)) std::abort();
  } else if (!Reference_utf8(text)) {
    std::abort();
  }
  Check_quoting(text);
  return 0;
}
