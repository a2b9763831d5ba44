#include "core/Small_files.h"

#include <string>
#include <vector>

#include "core/Serial_tables.h"
#include "core/Settings_file.h"
#include "platform/Files.h"

uint8_t Own_concentrator_number = 0;
Tariff_time Tariff_time_1{23, 0};
Tariff_time Tariff_time_2{7, 0};
int16_t St_delay_1 = 2000;
int16_t St_delay_2 = 800;

namespace {

// Whole-number parsing of a line: plain signed decimal after trimming blanks
// (every character up to 32); anything else, or a value outside 32 bits, is
// not a whole number.
bool Whole_number(const std::string& text, int32_t& out) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  if (b == e) return false;
  bool negative = false;
  if (text[b] == '+' || text[b] == '-') {
    negative = text[b] == '-';
    ++b;
  }
  if (b == e) return false;
  int64_t acc = 0;
  for (size_t i = b; i < e; ++i) {
    const char ch = text[i];
    if (ch < '0' || ch > '9') return false;
    acc = acc * 10 + (ch - '0');
    if (acc > 0x80000000LL) return false;
  }
  if (negative) acc = -acc;
  if (acc > INT32_MAX || acc < INT32_MIN) return false;
  out = static_cast<int32_t>(acc);
  return true;
}

// The low 16 bits, as the original's assignment to a 16-bit variable.
int16_t Low_16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF)); }

// The text before the first ";" (blanks are kept).
std::string Cut_comment(const std::string& line) { return line.substr(0, line.find(';')); }

// Byte position of the character with the index (counted from 0) of a UTF-8
// text; the text's size when it has fewer characters. The files are
// single-byte on disk, so positions the Part gives count characters.
size_t Char_pos(const std::string& s, size_t index) {
  size_t pos = 0;
  for (size_t n = 0; n < index && pos < s.size(); ++n) {
    ++pos;
    while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  }
  return pos;
}

// count characters from the character with the index (counted from 0).
std::string Char_substr(const std::string& s, size_t index, size_t count) {
  const size_t b = Char_pos(s, index);
  const size_t e = b + Char_pos(s.substr(b), count);
  return s.substr(b, e - b);
}

void Read_tariff_line(const std::string& raw, Tariff_time& t) {
  const std::string line = Cut_comment(raw);
  int32_t hour;
  if (!Whole_number(Char_substr(line, 0, 2), hour)) return;
  t.Hour = Low_16(hour);
  int32_t minute;
  if (Whole_number(Char_substr(line, 3, 2), minute)) t.Minute = Low_16(minute);
}

void Read_param_lines(const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size() && i < 10; ++i) {
    const std::string text = Cut_comment(lines[i]);
    int32_t n;
    switch (i + 1) {
      case 1:
        Conf.db_name = text;
        break;
      case 2:
        // An empty line would put every log into the root folder.
        if (!text.empty()) Conf.data_path = text + "/";
        break;
      case 3:
        if (text == "RESET") Conf.Reboot_on_restart = 1;
        break;
      case 4:
        if (text == "WATCHDOG") {
          Conf.Watchdog_rearm = 1;
          Conf.Watchdog_device_on = 1;
        }
        break;
      case 5:
        if (Whole_number(text, n)) Conf.Max_failures = static_cast<uint8_t>(n & 0xFF);
        break;
      case 8:
        if (Whole_number(text, n)) Conf.shutdown_port = Low_16(n);
        break;
      case 9:
        if (text == "BOCA_DTR_DCD") Conf.offline_control = 1;
        break;
      case 10:
        if (text == "SEPARATE_DIAL_OUT") Conf.offline_dial_out = 1;
        break;
      default:  // 6 and 7: free text
        break;
    }
  }
}

// Every character with a code up to 44 separates tokens.
std::vector<std::string> Timeout_tokens(const std::string& line) {
  std::vector<std::string> tokens;
  std::string current;
  for (const char ch : line) {
    if (static_cast<unsigned char>(ch) <= 44) {
      if (!current.empty()) tokens.push_back(current);
      current.clear();
    } else {
      current += ch;
    }
  }
  if (!current.empty()) tokens.push_back(current);
  return tokens;
}

void Read_timeout_row(const std::string& raw, int16_t (&row)[Baud_index_count + 1]) {
  // Lines are read up to their first 255 characters.
  const std::string line = raw.substr(0, Char_pos(raw, 255));
  const std::vector<std::string> tokens = Timeout_tokens(line);
  for (size_t i = 0; i < tokens.size() && i < Baud_index_count; ++i) {
    int32_t v;
    if (!Whole_number(tokens[i], v)) return;  // the entries before it stay
    row[i + 1] = Low_16(v);
  }
}

}  // namespace

void Read_timeouts_file() {
  std::vector<std::string> lines;
  if (!Read_text_lines(Working_folder + "timeouts.txt", lines)) return;
  for (int pair = 0; pair < 2 * Timeout_row_count; ++pair) {
    const size_t value_line = static_cast<size_t>(2 * pair + 1);
    if (value_line >= lines.size()) break;
    Timeouts_table& table = pair < Timeout_row_count ? Comm_timeouts_table : Modem_timeouts_table;
    Read_timeout_row(lines[value_line], table[pair % Timeout_row_count]);
  }
}

void Read_conc_file() {
  Own_concentrator_number = 0;
  std::vector<std::string> lines;
  if (!Read_text_lines(Working_folder + "config/conc.txt", lines) || lines.empty()) return;
  int32_t n;
  if (Whole_number(lines[0], n)) Own_concentrator_number = static_cast<uint8_t>(n & 0xFF);
}

void Read_param_file() {
  Conf.db_name = "Rlv_Gate";
  Conf.data_path = Working_folder;
  Conf.shutdown_port = 0;
  Tariff_time_1 = {23, 0};
  Tariff_time_2 = {7, 0};

  std::vector<std::string> lines;
  if (Read_text_lines(Working_folder + "param.txt", lines)) Read_param_lines(lines);

  Read_conc_file();

  if (Read_text_lines(Working_folder + "Tariff_t.txt", lines)) {
    if (lines.size() >= 1) Read_tariff_line(lines[0], Tariff_time_1);
    if (lines.size() >= 2) Read_tariff_line(lines[1], Tariff_time_2);
  }

  if (Read_text_lines(Working_folder + "st_delay.txt", lines)) {
    int32_t n;
    if (lines.size() >= 1 && Whole_number(lines[0], n)) St_delay_1 = Low_16(n);
    if (lines.size() >= 2 && Whole_number(lines[1], n)) St_delay_2 = Low_16(n);
  }
}
