// The reading of a Hayes modem's answer past the echo of a command, on its
// own and on long texts (the dial-out thread reads up to a few hundred
// bytes, the IEC master's modem a buffer full): the answer is what the text
// ends with, a whole line makes it complete, an answer once complete stays
// so and only grows as more of the text comes, and an echo of the command
// is never part of it.
//
// Input: the command's length (low 6 bits of the first byte) and whether
// the text starts with the command's echo (bit 6) or not; how many times
// the rest is repeated (second byte, 1 to 16); the cut points the text is
// fed at come from the text's own bytes.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/Hayes.h"

namespace {
bool Line_end(char c) { return c == '\r' || c == '\n'; }
bool Blank(char c) { return Line_end(c) || c == ' '; }
bool Has_line_end(const std::string& s) {
  for (char c : s)
    if (Line_end(c)) return true;
  return false;
}
// The answer is what the text ends with; a line end in it makes it whole.
void Check(const std::string& text, const Hayes_reply& r) {
  if (r.answer.size() > text.size()) __builtin_trap();
  if (text.compare(text.size() - r.answer.size(), r.answer.size(), r.answer) != 0) __builtin_trap();
  if (r.complete != Has_line_end(r.answer)) __builtin_trap();
}
// Longer than any modem says in one go, short enough to be fed in pieces.
constexpr size_t Body_max = 8192;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool echoed = data[0] & 0x40;
  const size_t command_length = std::min<size_t>(data[0] & 0x3F, size - 2);
  const int repeats = 1 + (data[1] & 0x0F);
  const std::string command(reinterpret_cast<const char*>(data + 2), command_length);
  const std::string piece(reinterpret_cast<const char*>(data + 2 + command_length), size - 2 - command_length);
  std::string body;
  for (int i = 0; i < repeats && body.size() < Body_max; ++i) body += piece;
  if (body.size() > Body_max) body.resize(Body_max);

  // The echo as a modem sends it: the command's first line, its letters in
  // either case (the body's bytes pick which), then a line end.
  std::string echo;
  for (char c : command) {
    if (Line_end(c)) break;
    echo.push_back(c);
  }
  std::string text = body;
  if (echoed) {
    std::string sent = echo;
    for (size_t i = 0; i < sent.size(); ++i)
      if (!piece.empty() && (static_cast<uint8_t>(piece[i % piece.size()]) & 1))
        sent[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(sent[i])));
    text = sent + "\r\n" + body;
  }

  const Hayes_reply whole = Hayes_after_echo(text, command);
  Check(text, whole);
  // An echo that stands first, whole and ended, is left out with the blank
  // lines round it: the answer is the body from its first non-blank byte.
  if (echoed && !echo.empty() && !Blank(echo.front())) {
    size_t b = 0;
    while (b < body.size() && Blank(body[b])) ++b;
    if (whole.answer != body.substr(b)) __builtin_trap();
  }

  // Fed as it comes off the line: once complete it stays so, and the
  // answer only grows. A few dozen cuts at the most, so that a long text
  // costs as much as a few readings of it.
  Hayes_reply before;
  const size_t least_step = text.size() / 48;
  for (size_t at = 0; at < text.size();) {
    at += std::max<size_t>(1 + static_cast<uint8_t>(text[at]) % 7, least_step);
    if (at > text.size()) at = text.size();
    const std::string part = text.substr(0, at);
    const Hayes_reply r = Hayes_after_echo(part, command);
    Check(part, r);
    if (before.complete && (!r.complete || r.answer.compare(0, before.answer.size(), before.answer) != 0))
      __builtin_trap();
    before = r;
  }
  if (before.complete != whole.complete || before.answer != whole.answer) __builtin_trap();
  return 0;
}
