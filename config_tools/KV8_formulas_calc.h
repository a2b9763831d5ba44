// The formula language of the KV8 gateway's computed objects: a formula is
// one line of text, parsed here into elements in reverse Polish order and
// rendered back into normalised text. Compilation into the gateway's item
// code is config_tools/KV8_formulas_calc_final.h.
//
// The language: object operands "@n" (or "#n") by up address, integer and
// real constants ("1,5" and "1.5" alike, whatever the locale), digital
// constants "_0" / "_1", digital operands by number "¤n", the operators
// + - * / and, or, xor, the prefix functions not, sqr, sin, cos, tan, sqrt,
// arccos, arctan, and parentheses. Blanks may stand anywhere, also inside
// numbers. The logical operators bind more tightly than + - * /, the prefix
// functions more tightly still; operators of one class associate to the left.
//
// A parse either gives one well-formed expression or refuses the text with a
// message naming the token and its position: the gateway computes exactly
// what the rendered text says, never a part of what was typed.
//
// How to use it: hand Rpn_parser the objects of the image it resolves up
// addresses against (Formula_objects), call Formula_to_rpn, and Rpn_to_text
// for the normalised text. One parser per caller thread; it keeps the last
// result and error text until the next call.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv8_formulas {

constexpr int Max_rpn_elements = 301;
// Object up addresses are 24 bits wide.
constexpr uint32_t Max_up_address = 0xFFFFFF;
// The highest digital operand by number, "¤16".
constexpr int Max_digital_operand = 16;

enum Element_kind : uint8_t {
  Element_none = 0,
  Element_operator = 1,
  Element_integer = 2,
  Element_digital = 3,
  Element_real = 4,
  Element_object = 5,
};

// Operator and function codes of the elements.
enum Operator : int32_t {
  Op_none = 0,
  Op_add = 1,
  Op_sub = 2,
  Op_mul = 3,
  Op_div = 4,
  Op_and = 5,
  Op_or = 6,
  Op_xor = 7,
  Op_not = 8,
  Op_sqr = 12,
  Op_sin = 13,
  Op_cos = 14,
  Op_tan = 15,
  Op_sqrt = 17,
  Op_arccos = 18,
  Op_arctan = 19,
};

// Digital constants as element codes.
constexpr int32_t Digital_zero = 1;  // "_0"
constexpr int32_t Digital_one = 2;   // "_1"

struct Rpn_element {
  uint8_t kind = Element_none;
  float number = 0;   // Element_real
  int32_t code = 0;   // operator code, integer, digital code or object index
  uint16_t word_lo = 0;
  uint16_t word_hi = 0;
  bool operator==(const Rpn_element&) const = default;
};

enum Token_kind : uint8_t {
  Token_none = 0,
  Token_operator = 1,
  Token_function = 2,
  Token_operand = 3,
  Token_parenthesis = 4,
};

struct Formula_token {
  std::string text;  // as written, blanks removed
  uint8_t kind = Token_none;
};

// The object records a formula may name. Object index: (device << 11) |
// object number within the device.
class Formula_objects {
 public:
  virtual ~Formula_objects() = default;
  // The first object in device and object order with this up address.
  virtual std::optional<uint16_t> Find_object_by_up_addr(uint32_t up_address) const = 0;
  struct Up_address {
    uint32_t address = 0;
    bool digital = false;
  };
  // Nothing when the index names no object.
  virtual std::optional<Up_address> Up_addr_of_object(uint16_t index) const = 0;
};

// Operator code of a token (letter case and blanks ignored), 0 for none.
int32_t Operator_code(std::string_view token);
// The rendered text of an operator code; the logical operators carry a
// blank on each side. Empty for a code that is no operator.
std::string Operator_text(int32_t code);
// Precedence class 0 to 6 of a token text.
int Formula_token_class(std::string_view token);
// True for the prefix operators (not and the functions).
bool Is_prefix_operator(int32_t code);
// The gateway opcode of an operator code (0 for those the gateway has none).
uint16_t Device_opcode(int32_t code);

// The next token at the start of text (blanks are skipped). Returns the
// number of bytes of text it took, 0 when nothing matches (and for empty text).
size_t Next_formula_token(std::string_view text, Formula_token& token);

// A real constant as the renderer writes it: six significant digits, "."
// as the decimal separator, whole values as integers where they read back
// as one. Nothing for a value the language cannot write (negative, not
// finite).
std::optional<std::string> Real_text(float x);

class Rpn_parser {
 public:
  explicit Rpn_parser(const Formula_objects& objects) : objects_(objects) {}

  // Parses text into elements (the buffer holds Max_rpn_elements). Returns
  // the count, 0 on failure with the reason in Parse_error_text().
  int Formula_to_rpn(std::string_view text, Rpn_element* elements);
  // The normalised text of an element list, or a text beginning "Error: "
  // when the list is not one well-formed expression.
  std::string Rpn_to_text(const Rpn_element* elements, int count);

  const std::string& Parse_error_text() const { return error_; }
  const Formula_objects& Objects() const { return objects_; }

 private:
  bool Fail(std::string text);
  int Refuse(std::string text);
  bool To_element(const Formula_token& t, size_t position, Rpn_element& e);

  const Formula_objects& objects_;
  std::string error_;
};

// Makes an operator element with its gateway opcode.
Rpn_element Operator_element(int32_t code);
// Makes a real constant element with its single-precision words.
Rpn_element Real_element(float x);
// Makes an integer, digital or object element (word_lo the low 16 bits).
Rpn_element Coded_element(uint8_t kind, int32_t code);

}  // namespace kv8_formulas
