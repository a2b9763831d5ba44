// Compilation of a KV8 formula into the gateway's item code, and the way
// back. The gateway runs each formula as a short accumulator program: load
// a value, apply an operation with an operand, store the running value into
// one of eight auxiliary registers. Items are three image words each
// (Encode_item / Decode_item); the formula table writes them into the
// image's formula area.
//
// How to use it: one Formula_compiler per caller thread over the image's
// objects; Compile_formula validates a text and leaves its items in Items().
// Final_items_to_text renders items read back from a gateway, checking
// them first: a gateway's memory is outside input.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config_tools/KV8_formulas_calc.h"

namespace kv8_formulas {

constexpr int Max_final_items = 800;
constexpr int Aux_register_count = 8;

// What an item's operand names.
enum Item_kind : int32_t {
  Item_object = 0,
  Item_constant = 1,
  Item_register = 2,       // the target of a store, or a digital operand by number
  Item_register_read = 3,  // a register read by an operation
};

// The gateway's operations.
enum Gateway_opcode : int32_t {
  Gw_load = 0,
  Gw_store = 1,
  Gw_add = 2,
  Gw_sub = 3,
  Gw_mul = 4,
  Gw_div = 5,
  Gw_sqr = 6,
  Gw_load_digital = 32,
  Gw_store_digital = 33,
  Gw_and = 34,
  Gw_or = 35,
  Gw_xor = 36,
  Gw_not = 48,
};
constexpr int32_t Gw_digital_flag = 32;
constexpr int32_t Gw_not_flag = 16;

struct finalFormulaItem {
  int32_t opcode = 0;
  int32_t kind = 0;
  uint32_t constant = 0;  // Item_constant: single-precision bits
  int32_t operand = 0;    // object index or register number
  std::string text;
  int32_t mark = 0;  // -1: removed by the optimiser
  bool operator==(const finalFormulaItem& o) const {
    return opcode == o.opcode && kind == o.kind && constant == o.constant && operand == o.operand;
  }
};

struct Item_words {
  uint16_t w[3] = {0, 0, 0};
};
// Formula number 1 to 20 in word 0's low byte.
Item_words Encode_item(const finalFormulaItem& item, int formula_number);
finalFormulaItem Decode_item(const Item_words& words, int* formula_number = nullptr);

// and, or, xor and not (blanks and letter case ignored).
bool Is_logical_operator(std::string_view operator_text);

struct Compile_result {
  uint8_t error_flag = 0;
  std::string message;  // the formula as the gateway computes it, or why not
  int item_count = 0;
};

class Formula_compiler {
 public:
  explicit Formula_compiler(const Formula_objects& objects) : parser_(objects) {}

  Compile_result Compile_formula(std::string_view text);

  // Items of an element list into Items(); returns the count after the
  // optimiser, 0 on failure with Formula_error_text().
  int Generate_final_items(const Rpn_element* elements, int count);
  // Shortens items in place; returns the new count.
  static int Optimize_final_items(finalFormulaItem* items, int count);
  // The formula the items compute, or a text beginning "Error: ".
  std::string Final_items_to_text(const finalFormulaItem* items, int count);

  // The lowest free register, or -1 when all are in use.
  int Alloc_aux_reg(const std::string& name, int32_t flag);
  bool Add_final_item(int32_t opcode, int32_t kind, uint32_t constant, int32_t operand);

  const std::vector<finalFormulaItem>& Items() const { return items_; }
  const std::string& Formula_error_text() const { return error_; }
  Rpn_parser& Parser() { return parser_; }

 private:
  struct Aux_register {
    std::string name;  // empty: free
    int32_t flag = 0;  // 0 analog, 32 digital
  };
  bool Fail(std::string text);

  Rpn_parser parser_;
  std::array<Aux_register, Aux_register_count> regs_{};
  std::string error_;
  std::vector<finalFormulaItem> items_;
  std::array<Rpn_element, Max_rpn_elements> elements_{};
};

}  // namespace kv8_formulas
