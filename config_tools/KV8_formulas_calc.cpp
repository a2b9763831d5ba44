/*
 * Turns formula text into a list of elements in reverse Polish order, and such a list back into
 * normalised text. For parsing, Formula_to_rpn cuts tokens with Next_formula_token, turns operands
 * into elements with To_element and lets operators wait on a stack until their operands are out.
 * For rendering, Rpn_to_text builds partial texts on a stack of its own. Both directions look
 * words up in one keyword table, so codes, precedence classes and gateway opcodes stay in step.
 * The parser's error text is cleared when Formula_to_rpn starts, while Rpn_to_text sets it on
 * failure and otherwise leaves it alone.
 */
#include "config_tools/KV8_formulas_calc.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace kv8_formulas {

namespace {

// "¤" in the program's UTF-8 text.
constexpr std::string_view Currency_sign = "\xC2\xA4";

// cls is the precedence class, where a higher one binds tighter: 1 and 2 are arithmetic, 4 is
// logical, 5 and 6 are the prefix functions. An opcode of 0 marks a function the gateway cannot
// compute. The text has to be lower case, because comparisons fold the input side alone.
struct Keyword {
  std::string_view text;
  int32_t code;
  int cls;
  uint16_t opcode;
};

// Functions are listed longest first, so "sqrt" is never read as "sqr".
constexpr Keyword Keywords[] = {
    {"+", Op_add, 1, 2},         {"-", Op_sub, 1, 3},          {"*", Op_mul, 2, 4},
    {"/", Op_div, 2, 5},         {"and", Op_and, 4, 34},       {"or", Op_or, 4, 35},
    {"xor", Op_xor, 4, 36},      {"not", Op_not, 5, 48},       {"arccos", Op_arccos, 6, 0},
    {"arctan", Op_arctan, 6, 0}, {"sqrt", Op_sqrt, 6, 0},      {"sqr", Op_sqr, 5, 6},
    {"sin", Op_sin, 5, 0},       {"cos", Op_cos, 5, 0},        {"tan", Op_tan, 5, 0},
};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds the letters of text but not those of word, so word must be given in lower case. It tests a
// prefix; whole-word matching needs a length check by the caller, as Find_keyword does.
bool Starts_with_nocase(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (Lower(text[i]) != word[i]) return false;
  return true;
}

// Drops the space character alone. A tab stays in and ends up as an invalid element.
std::string Without_blanks(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != ' ') s += c;
  return s;
}

// Equal length plus a matching prefix makes this a whole-word match, so "sqr" does not find
// "sqrt". Since blanks are dropped first, the padded " and " from Operator_text is found as well.
// The pointer leads into the constant table and stays valid.
const Keyword* Find_keyword(std::string_view token) {
  const std::string t = Without_blanks(token);
  for (const Keyword& k : Keywords) {
    if (t.size() != k.text.size()) continue;
    if (Starts_with_nocase(t, k.text)) return &k;
  }
  return nullptr;
}

const Keyword* Keyword_of_code(int32_t code) {
  for (const Keyword& k : Keywords)
    if (k.code == code) return &k;
  return nullptr;
}

bool Is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns the offset just past the run, or from itself when no digit follows. With separators set
// it swallows every comma and dot, so "1.2.3" comes out as one token and To_element can refuse it
// whole.
size_t Digit_run(std::string_view s, size_t from, bool separators) {
  size_t i = from;
  while (i < s.size() && (Is_digit(s[i]) || (separators && (s[i] == ',' || s[i] == '.')))) ++i;
  return i;
}

// Characters (not bytes) before byte offset `at`, plus one.
size_t Char_position(std::string_view text, size_t at) {
  size_t n = 1;
  // UTF-8 continuation bytes have the top bits 10 and are not counted. In "¤1+" the plus sign is
  // at byte offset 3 but gets position 3, not 4.
  for (size_t i = 0; i < at && i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
  return n;
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

uint32_t Float_bits(float x) {
  uint32_t u = 0;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

}  // namespace

int32_t Operator_code(std::string_view token) {
  const Keyword* k = Find_keyword(token);
  return k ? k->code : Op_none;
}

std::string Operator_text(int32_t code) {
  const Keyword* k = Keyword_of_code(code);
  if (!k) return {};
  if (code == Op_and || code == Op_or || code == Op_xor || code == Op_not) return " " + std::string(k->text) + " ";
  return std::string(k->text);
}

int Formula_token_class(std::string_view token) {
  const Keyword* k = Find_keyword(token);
  return k ? k->cls : 0;
}

// Relies on the class numbering: from 5 up an operator takes one operand, below that it takes two.
bool Is_prefix_operator(int32_t code) {
  const Keyword* k = Keyword_of_code(code);
  return k && k->cls >= 5;
}

// 0 stands both for an unknown code and for a function without a gateway operation;
// Compile_formula uses it to refuse the latter.
uint16_t Device_opcode(int32_t code) {
  const Keyword* k = Keyword_of_code(code);
  return k ? k->opcode : 0;
}

// Tries the alternatives in a fixed order and takes the first that fits. Words match by prefix, so
// in "andy" the token is "and" and the "y" fails on the next call. The token is reset first, so it
// is empty when 0 is returned, and the count returned includes the blanks skipped.
size_t Next_formula_token(std::string_view text, Formula_token& token) {
  token = {};
  size_t start = 0;
  while (start < text.size() && text[start] == ' ') ++start;
  const std::string_view s = text.substr(start);
  if (s.empty()) return 0;
  auto take = [&](size_t n, uint8_t kind) {
    token.text = std::string(s.substr(0, n));
    token.kind = kind;
    return start + n;
  };
  const char c = s[0];
  if (c == '*' || c == '+' || c == '-' || c == '/') return take(1, Token_operator);
  for (std::string_view w : {std::string_view("and"), std::string_view("or"), std::string_view("xor")})
    if (Starts_with_nocase(s, w)) return take(w.size(), Token_operator);
  if (Starts_with_nocase(s, "not")) return take(3, Token_function);
  // The first table hit wins, which is why the order of the table matters here. "not" was dealt
  // with just above.
  for (const Keyword& k : Keywords)
    if (k.cls >= 5 && k.code != Op_not && Starts_with_nocase(s, k.text)) return take(k.text.size(), Token_function);
  // Separators are taken after "@" and "#" too, so "@1.5" reaches To_element in one piece and is
  // refused as an address, not split into "@1" and a rest.
  if (c == '#' || c == '@' || Is_digit(c)) return take(Digit_run(s, 1, true), Token_operand);
  if (c == '_') return take(Digit_run(s, 1, false), Token_operand);
  if (s.substr(0, Currency_sign.size()) == Currency_sign)
    return take(Digit_run(s, Currency_sign.size(), false), Token_operand);
  if (c == '(' || c == ')') return take(1, Token_parenthesis);
  return 0;
}

std::optional<std::string> Real_text(float x) {
  // Negative zero passes this test, since it does not compare below 0, and is written as "0" by
  // the next line.
  if (std::isnan(x) || std::isinf(x) || x < 0) return std::nullopt;
  if (x == 0) return std::string("0");
  const double v = x;
  // Chooses the decimals that leave six significant digits. For 0.1234567, -log10 is about 0.91,
  // so d is 1 + 5 = 6 and the result 0.123457. For 1234567 d is -1, the scale 0.1 and the result
  // 1234570.
  const int d = static_cast<int>(std::ceil(-std::log10(v))) + 5;
  const double scale = std::pow(10.0, d);
  const double rounded = std::nearbyint(v * scale) / scale;
  if (!std::isfinite(rounded)) return std::nullopt;
  char buf[400];
  // Fixed notation is needed because the language has no exponents, and to_chars writes "."
  // whatever the locale.
  const auto r = std::to_chars(buf, buf + sizeof buf, rounded, std::chars_format::fixed);
  if (r.ec != std::errc()) return std::nullopt;
  std::string text(buf, r.ptr);
  // A whole value past the integers of the language reads back only as a real.
  if (text.find('.') == std::string::npos && rounded > 2147483647.0) text += ".0";
  return text;
}

Rpn_element Operator_element(int32_t code) {
  Rpn_element e;
  e.kind = Element_operator;
  e.code = code;
  e.word_lo = Device_opcode(code);
  return e;
}

// Keeps the value and its IEEE bits, split into two words. 1.5 is 0x3FC00000, so word_lo is 0 and
// word_hi is 0x3FC0.
Rpn_element Real_element(float x) {
  Rpn_element e;
  e.kind = Element_real;
  e.number = x;
  const uint32_t u = Float_bits(x);
  e.word_lo = static_cast<uint16_t>(u & 0xFFFF);
  e.word_hi = static_cast<uint16_t>(u >> 16);
  return e;
}

// code keeps the full value while word_lo holds its low 16 bits: 70000 is stored as code 70000 and
// word_lo 4464.
Rpn_element Coded_element(uint8_t kind, int32_t code) {
  Rpn_element e;
  e.kind = kind;
  e.code = code;
  e.word_lo = static_cast<uint16_t>(static_cast<uint32_t>(code) & 0xFFFF);
  return e;
}

// Records the reason and returns false, so a bool function can fail in one statement. Refuse does
// the same for functions that return a count.
bool Rpn_parser::Fail(std::string text) {
  error_ = std::move(text);
  return false;
}

int Rpn_parser::Refuse(std::string text) {
  error_ = std::move(text);
  return 0;
}

// Converts one operand token; its first character selects the form. The text must not be empty,
// which holds for operand tokens from Next_formula_token. e is written on success alone, and
// position serves the messages.
bool Rpn_parser::To_element(const Formula_token& t, size_t position, Rpn_element& e) {
  const std::string where = " at position " + std::to_string(position) + ": " + Quoted(t.text);
  const std::string_view s = t.text;
  if (s[0] == '@' || s[0] == '#') {
    const std::string_view digits = s.substr(1);
    if (digits.empty()) return Fail("Object address missing" + where);
    if (digits.find_first_of(",.") != std::string_view::npos)
      return Fail("An object address is a whole number" + where);
    uint64_t addr = 0;
    // The end pointer needs no check, because the token holds digits alone once separators are
    // ruled out. An address too long for 64 bits sets ec and gets the same message as 16777216,
    // the first value above the limit.
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), addr);
    if (r.ec != std::errc() || addr > Max_up_address)
      return Fail("Object address above " + std::to_string(Max_up_address) + where);
    // The element carries the object's index, not its address. Rpn_to_text translates the index
    // back through the same object source.
    const auto index = objects_.Find_object_by_up_addr(static_cast<uint32_t>(addr));
    if (!index) return Fail("KV8 object @" + std::to_string(addr) + " not found");
    e = Coded_element(Element_object, *index);
    return true;
  }
  if (s[0] == '_') {
    const std::string_view digits = s.substr(1);
    if (digits.empty()) return Fail("Digits missing after \"_\"" + where);
    // Any digit other than 0 makes the constant a one: "_00" is Digital_zero, while "_7" is
    // Digital_one and is rendered as "_1".
    const bool zero = digits.find_first_not_of('0') == std::string_view::npos;
    e = Coded_element(Element_digital, zero ? Digital_zero : Digital_one);
    return true;
  }
  if (s.substr(0, Currency_sign.size()) == Currency_sign) {
    const std::string_view digits = s.substr(Currency_sign.size());
    if (digits.empty()) return Fail("Digits missing after \"" + std::string(Currency_sign) + "\"" + where);
    int n = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (r.ec != std::errc() || n > Max_digital_operand)
      return Fail("Digital operand above " + std::string(Currency_sign) + std::to_string(Max_digital_operand) +
                  where);
    // The number is used directly as the element code and so shares its range with the constants:
    // "¤1" has the code of Digital_zero and is rendered as "_0", "¤2" as "_1".
    e = Coded_element(Element_digital, n);
    return true;
  }
  if (s.find_first_of(",.") != std::string_view::npos) {
    std::string text(s);
    for (char& c : text)
      if (c == ',') c = '.';
    float x = 0;
    // from_chars knows "." alone as separator, hence the replacement above. It stops at a second
    // one: of "1.2.3" it reads 1.2 and leaves ".3", which the end pointer check below turns into a
    // refusal.
    const auto r = std::from_chars(text.data(), text.data() + text.size(), x, std::chars_format::fixed);
    if (r.ec == std::errc::result_out_of_range) return Fail("Number out of range" + where);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return Fail("Invalid number" + where);
    e = Real_element(x);
    return true;
  }
  int64_t n = 0;
  // No sign can arrive here, as "-" is an operator token of its own, so the upper limit is the one
  // bound to test.
  const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  if (r.ec != std::errc() || n > 2147483647) return Fail("Integer above 2147483647" + where);
  e = Coded_element(Element_integer, static_cast<int32_t>(n));
  return true;
}

// Operands go straight to the output, operators wait on the stack until an operator of the same or
// a lower class, a ")" or the end releases them. "@1+@2*3" becomes @1 @2 3 * +. The buffer must
// have room for Max_rpn_elements, and after a failure it may hold a partial list.
int Rpn_parser::Formula_to_rpn(std::string_view text, Rpn_element* elements) {
  error_.clear();
  // Blanks may stand inside numbers and names, so they go first; each byte
  // left keeps where it stood for the messages.
  std::string compact;
  std::vector<size_t> at;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] != ' ') {
      compact += text[i];
      at.push_back(i);
    }
  // For "1 2+" the kept offsets are 0, 2 and 3, so the plus sign at compact offset 2 is reported
  // as position 4. An offset past the last byte maps to the end of the text.
  auto position = [&](size_t compact_offset) {
    return Char_position(text, compact_offset < at.size() ? at[compact_offset] : text.size());
  };

  struct Entry {
    Formula_token token;
    size_t position;
  };
  std::vector<Entry> stack;  // top at the back
  int count = 0;
  auto output = [&](const Rpn_element& e) {
    // Tested before the write, so a long formula cannot run past the caller's buffer.
    if (count >= Max_rpn_elements) return Fail("Formula has more than " + std::to_string(Max_rpn_elements) + " elements");
    elements[count++] = e;
    return true;
  };
  auto output_operator = [&](const Entry& en) { return output(Operator_element(Operator_code(en.token.text))); };

  // True where a value, a "(" or a prefix function may come, false after a value or a ")". As
  // there is no sign operator, "-1" is refused with "Operand expected".
  bool want_operand = true;
  size_t offset = 0;
  while (offset < compact.size()) {
    Formula_token t;
    const size_t used = Next_formula_token(std::string_view(compact).substr(offset), t);
    if (used == 0) {
      Fail("Ivalid element in formula! starting from \"" + compact.substr(offset) + "\"");
      return 0;
    }
    const size_t pos = position(offset);
    const std::string where = " at position " + std::to_string(pos) + ": " + Quoted(t.text);
    offset += used;
    switch (t.kind) {
      case Token_operand: {
        if (!want_operand) return Refuse("Operator expected" + where);
        Rpn_element e;
        if (!To_element(t, pos, e) || !output(e)) return 0;
        want_operand = false;
        break;
      }
      case Token_function:
        // A prefix operator waits for its operand: it moves nothing off the
        // stack, so "not not @1" is not (not @1).
        if (!want_operand) return Refuse("Operator expected" + where);
        stack.push_back({t, pos});
        break;
      case Token_operator: {
        if (want_operand) return Refuse("Operand expected" + where);
        const int cls = Formula_token_class(t.text);
        // Releasing equal classes too gives left association: "8-3-2" becomes 8 3 - 2 -. A tighter
        // operator releases nothing looser, so "@1*@2 and @3" becomes @1 @2 @3 and *.
        while (!stack.empty() && stack.back().token.kind != Token_parenthesis &&
               Formula_token_class(stack.back().token.text) >= cls) {
          if (!output_operator(stack.back())) return 0;
          stack.pop_back();
        }
        stack.push_back({t, pos});
        want_operand = true;
        break;
      }
      case Token_parenthesis:
        if (t.text == "(") {
          if (!want_operand) return Refuse("Operator expected" + where);
          stack.push_back({t, pos});
        } else {
          if (want_operand) return Refuse("Operand expected" + where);
          // Empties the stack down to the matching "(". A function standing before that "(" stays
          // and is released later, like any other waiting operator.
          while (!stack.empty() && stack.back().token.kind != Token_parenthesis) {
            if (!output_operator(stack.back())) return 0;
            stack.pop_back();
          }
          // Cuts the message at the colon, leaving the position without the quoted token.
          if (stack.empty()) return Refuse("No \"(\" for the \")\"" + where.substr(0, where.find(':')));
          stack.pop_back();
        }
        break;
      default:
        return Refuse("Ivalid element in formula! starting from \"" + compact.substr(offset - used) + "\"");
    }
  }
  if (want_operand) {
    return Refuse(count == 0 && stack.empty() ? std::string("Empty formula")
                                              : "Operand expected at the end of the formula");
  }
  // Releases what still waits. A "(" found here was not closed, and the innermost one is reported.
  while (!stack.empty()) {
    if (stack.back().token.kind == Token_parenthesis)
      return Refuse("No \")\" for the \"(\" at position " + std::to_string(stack.back().position));
    if (!output_operator(stack.back())) return 0;
    stack.pop_back();
  }
  // What the grammar let through leaves exactly one value.
  int depth = 0;
  for (int i = 0; i < count; ++i) {
    const Rpn_element& e = elements[i];
    if (e.kind == Element_operator) {
      // A prefix operator replaces one value by one, a two-sided operator replaces two by one. For
      // @1 @2 3 * + the depth runs 1, 2, 3, 2, 1.
      const int takes = Is_prefix_operator(e.code) ? 1 : 2;
      if (depth < takes) return Refuse("Parse error!");
      depth -= takes - 1;
    } else if (e.kind != Element_none) {
      ++depth;
    }
  }
  if (depth != 1) return Refuse("Parse error!");
  return count;
}

// Each stack entry is a partial text with its precedence. Operands and function calls have 10,
// above every class, so they get no parentheses. composed holds the last text put together and is
// added to an error to show how far rendering came. Failure shows in the leading "Error: ".
std::string Rpn_parser::Rpn_to_text(const Rpn_element* elements, int count) {
  struct Entry {
    std::string text;
    bool atomic = true;
    int prec = 10;
  };
  std::vector<Entry> stack;
  std::string composed;
  auto fail = [&](const std::string& why) {
    error_ = why;
    return "Error: " + why + " " + composed;
  };
  if (count < 0 || count > Max_rpn_elements) return fail("Formula has more than 301 elements");
  for (int i = 0; i < count; ++i) {
    const Rpn_element& e = elements[i];
    switch (e.kind) {
      case Element_none:
        break;
      case Element_real: {
        const auto t = Real_text(e.number);
        if (!t) return fail("Constant out of range!");
        stack.push_back({*t});
        break;
      }
      case Element_integer:
        // The language has no negative constants, so such a text could not be parsed again.
        if (e.code < 0) return fail("Constant out of range!");
        stack.push_back({std::to_string(e.code)});
        break;
      case Element_digital:
        if (e.code < 0) return fail("Constant out of range!");
        stack.push_back({e.code == Digital_zero  ? std::string("_0")
                         : e.code == Digital_one ? std::string("_1")
                                                 : "\xC2\xA4" + std::to_string(e.code)});
        break;
      case Element_object: {
        // The range is checked before the cast; otherwise 65536 would wrap round to object index
        // 0.
        const auto a = e.code >= 0 && e.code <= 0xFFFF ? objects_.Up_addr_of_object(static_cast<uint16_t>(e.code))
                                                       : std::nullopt;
        if (!a) return fail("Object index " + std::to_string(e.code) + " names no object!");
        stack.push_back({"@" + std::to_string(a->address)});
        break;
      }
      case Element_operator: {
        const std::string op = Operator_text(e.code);
        if (op.empty()) return fail("Unknown operator!");
        if (Is_prefix_operator(e.code)) {
          if (stack.empty() || stack.back().text.empty()) return fail("Parse error!");
          Entry& x = stack.back();
          x.text = op + "(" + x.text + ")";
          x.prec = 10;
          x.atomic = true;
          composed = x.text;
          break;
        }
        if (stack.size() < 2) return fail("Parse error!");
        // The right operand was pushed last and comes off first. Swapping the two would turn a-b
        // into b-a.
        Entry r = std::move(stack.back());
        stack.pop_back();
        Entry l = std::move(stack.back());
        stack.pop_back();
        if (l.text.empty() || r.text.empty()) return fail("Parse error!");
        const int p = Formula_token_class(op);
        if (l.prec < p) l.text = "(" + l.text + ")";
        // On the right an equal class needs parentheses as well: 8 3 2 - - must give "8-(3-2)",
        // whereas 8 3 - 2 - gives "8-3-2" through the looser test on the left.
        if (r.prec < p || (!r.atomic && p >= r.prec)) r.text = "(" + r.text + ")";
        stack.push_back({l.text + op + r.text, false, p});
        composed = stack.back().text;
        break;
      }
      default:
        return fail("Unknown element!");
    }
  }
  // Every operand is in the text, or the text is refused.
  if (stack.size() != 1) return fail("Parse error!");
  return stack.back().text;
}

}  // namespace kv8_formulas
