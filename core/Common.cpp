#include "core/Common.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/Settings_file.h"
#include "platform/System_layer.h"

void Zero_fill(void* buffer, uint32_t length) {
  if (length == 0) return;
  std::memset(buffer, 0, length);
}

void Byte_fill(void* buffer, uint32_t length, uint8_t value) {
  if (length == 0) return;
  std::memset(buffer, value, length);
}

namespace {
const char Hex_digits[] = "0123456789ABCDEF";
}  // namespace

std::string Byte_to_hex(uint8_t value) {
  std::string s(2, '0');
  s[0] = Hex_digits[value >> 4];
  s[1] = Hex_digits[value & 0x0F];
  return s;
}

std::string Byte_to_hex2(uint8_t value) { return Byte_to_hex(value); }

uint8_t Bin_to_BCD(uint8_t value) {
  return static_cast<uint8_t>(((value / 10) << 4) + (value % 10));
}

uint8_t BCD_to_bin(uint8_t value) {
  return static_cast<uint8_t>((value >> 4) * 10 + (value & 0x0F));
}

std::string BCD_to_str(uint8_t value) {
  std::string s(2, '0');
  s[0] = static_cast<char>('0' + (value >> 4));
  s[1] = static_cast<char>('0' + (value & 0x0F));
  return s;
}

int32_t Digits_to_int(const std::string& text) {
  int64_t acc = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') continue;
    acc = acc * 10 + (ch - '0');
    // Beyond 32 bits: the original's conversion error; 0 here.
    if (acc > INT32_MAX) return 0;
  }
  return static_cast<int32_t>(acc);
}

std::string Remove_spaces(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text)
    if (ch != ' ') out += ch;
  return out;
}

int16_t Text_to_int16(const std::string& text) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) i = 1;
  uint32_t acc = 0;  // kept modulo 2^16: the result wraps to 16 bits
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    acc = (acc * 10 + static_cast<uint32_t>(text[i] - '0')) & 0xFFFF;
  if (negative) acc = (0x10000 - acc) & 0xFFFF;
  return static_cast<int16_t>(static_cast<uint16_t>(acc));
}

std::string Two_digit_text(const std::string& text) {
  if (text.empty()) return "00";
  if (text.size() == 1) return "0" + text;
  return text.substr(text.size() - 2);
}

std::string Four_digit_text(const std::string& text) {
  if (text.size() < 4) return std::string(4 - text.size(), '0') + text;
  return text.substr(text.size() - 4);
}

std::string Date_to_yyyymmdd(const Time_record& t) {
  return Four_digit_text(std::to_string(t.wYear)) + Two_digit_text(std::to_string(t.wMonth)) +
         Two_digit_text(std::to_string(t.wDay));
}

int32_t DateTime_to_seconds(Date_time value) {
  const double s = (value - 25569.0) * 86400.0;
  if (!std::isfinite(s)) return 0;
  // Nearest whole number, halves to even, whatever the rounding mode.
  double r = std::floor(s);
  const double fraction = s - r;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return 0;
  const int64_t whole = static_cast<int64_t>(r);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(whole)));
}

Date_time Seconds_to_DateTime(int32_t seconds) { return seconds / 86400.0 + 25569.0; }

bool Str_to_PChar60(const std::string& text, char (&buffer)[60]) {
  if (text.size() >= sizeof(buffer) || text.find('\0') != std::string::npos) {
    buffer[0] = '\0';
    return false;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return true;
}

uint8_t Font_charset() { return Conf.charset == "baltic_charset" ? 186 : 1; }

std::vector<std::string> Split_arguments(const std::string& parameters) {
  std::vector<std::string> out;
  std::string current;
  bool in_argument = false;
  bool quoted = false;
  for (const char ch : parameters) {
    if (ch == '"') {
      quoted = !quoted;
      in_argument = true;
      continue;
    }
    if (!quoted && (ch == ' ' || ch == '\t')) {
      if (in_argument) out.push_back(current);
      current.clear();
      in_argument = false;
      continue;
    }
    current += ch;
    in_argument = true;
  }
  if (in_argument) out.push_back(current);
  return out;
}

namespace {

// Longest text the original hands to the shell (a zero-terminated string of
// 255 bytes).
constexpr size_t Shell_text_limit = 254;

bool Fits_shell_text(const std::string& s) {
  return s.size() <= Shell_text_limit && s.find('\0') == std::string::npos;
}

bool Exists(const std::string& path, struct stat& st) { return stat(path.c_str(), &st) == 0; }

bool Is_executable_file(const std::string& path) {
  struct stat st;
  return Exists(path, st) && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string In_folder(const std::string& folder, const std::string& file) {
  if (folder.empty() || (!file.empty() && file[0] == '/')) return file;
  return folder.back() == '/' ? folder + file : folder + "/" + file;
}

bool On_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  const std::string p = path;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    const std::string dir = p.substr(start, end - start);
    if (Is_executable_file((dir.empty() ? std::string(".") : dir) + "/" + name)) return true;
    start = end + 1;
  }
  return false;
}

bool Open_document(const std::string& file, const std::string& folder) {
  // A relative name that starts with "-" would read as an option.
  const std::string arg = (!file.empty() && file[0] == '-') ? "./" + file : file;
  return Sys().Start_program("xdg-open", {arg}, folder);
}

}  // namespace

bool Shell_execute(const std::string& file, const std::string& parameters,
                   const std::string& folder) {
  if (file.empty() || !Fits_shell_text(file) || !Fits_shell_text(parameters) ||
      !Fits_shell_text(folder))
    return false;
  const bool bare_name = file.find('/') == std::string::npos;
  if (bare_name && On_path(file))
    return Sys().Start_program(file, Split_arguments(parameters), folder);
  const std::string path = In_folder(folder, file);
  struct stat st;
  if (Exists(path, st)) {
    if (S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0) {
      // posix_spawnp searches PATH for a bare name; the folder's own program
      // is named by its place.
      const std::string program = bare_name ? "./" + file : file;
      return Sys().Start_program(program, Split_arguments(parameters), folder);
    }
    return Open_document(file, folder);
  }
  // Found nowhere: the start fails, as the shell reports a missing file.
  return Sys().Start_program(file, Split_arguments(parameters), folder);
}
