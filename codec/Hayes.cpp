/*
 * Separates a modem's answer from the echo of the command. It keeps no state: each call works
 * through the whole text read so far.
 */
#include "codec/Hayes.h"

#include <cctype>

namespace {
bool Line_end(char c) { return c == '\r' || c == '\n'; }

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

size_t Skip_blank(const std::string& s, size_t i) {
  while (i < s.size() && (Line_end(s[i]) || s[i] == ' ')) ++i;
  return i;
}

// The first line of a command, without its line end.
std::string Command_line(const std::string& command) {
  size_t e = 0;
  while (e < command.size() && !Line_end(command[e])) ++e;
  return Upper(command.substr(0, e));
}
}  // namespace

Hayes_reply Hayes_after_echo(const std::string& text, const std::string& command) {
  const std::string echo = Command_line(command);
  size_t b = Skip_blank(text, 0);
  size_t e = b;
  while (e < text.size() && !Line_end(text[e])) ++e;
  const std::string first = Upper(text.substr(b, e - b));
  if (!echo.empty()) {
    // An empty first line is a prefix of any echo, so text of line ends alone also waits here.
    if (e == text.size() && echo.rfind(first, 0) == 0) return {};  // the echo is still coming
    if (first == echo) b = Skip_blank(text, e);
  }
  Hayes_reply r;
  r.answer = text.substr(b);
  // Leading line ends are already skipped, so one found here closes a line that has text in it.
  for (char c : r.answer)
    if (Line_end(c)) r.complete = true;
  return r;
}
