/*
 * Compiles a formula into gateway items and reads such items back as text. The items work on a
 * running value and a small set of auxiliary registers. Compile_formula drives the whole path: it
 * parses, renders the elements as a check, has Generate_final_items produce the items, which
 * Optimize_final_items shortens in place, and returns the text that Final_items_to_text reads out
 * of the result. Item list, register table and error text are members reset by each generation, so
 * a new compilation replaces the items of the last. Encode_item and Decode_item convert single
 * items to and from their packed words.
 */
#include "config_tools/KV8_formulas_calc_final.h"

#include <cstring>

namespace kv8_formulas {

namespace {

float Bits_float(uint32_t u) {
  float x = 0;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

uint32_t Float_bits(float x) {
  uint32_t u = 0;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

bool Is_store(int32_t opcode) { return opcode == Gw_store || opcode == Gw_store_digital; }
bool Is_load(int32_t opcode) { return opcode == Gw_load || opcode == Gw_load_digital; }

// Tests ranges, so it depends on the opcodes between the named ends being consecutive and all in
// use.
bool Known_opcode(int32_t op) {
  return (op >= Gw_load && op <= Gw_sqr) || (op >= Gw_load_digital && op <= Gw_xor) || op == Gw_not;
}

// Serves to recognise the "Error: " texts of the renderers. A rendered formula cannot be mistaken
// for one, since no keyword or operand of the language begins with "error".
std::string Upper5(const std::string& s) {
  std::string u = s.substr(0, 5);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

}  // namespace

// The first word holds the formula number in bits 0 to 7, the opcode in bits 8 to 13 and the kind
// in bits 14 and 15. Formula 1 with opcode 34 gives 0x2201 below the kind bits. A constant fills
// both other words; an operand keeps its low 16 bits, enough for an object index or a register.
Item_words Encode_item(const finalFormulaItem& item, int formula_number) {
  Item_words w;
  w.w[0] = static_cast<uint16_t>((formula_number & 0xFF) | ((item.opcode & 0x3F) << 8) | ((item.kind & 0x3) << 14));
  const uint32_t v = item.kind == Item_constant ? item.constant : static_cast<uint32_t>(item.operand);
  w.w[1] = static_cast<uint16_t>(v & 0xFFFF);
  w.w[2] = item.kind == Item_constant ? static_cast<uint16_t>(v >> 16) : 0;
  return w;
}

// The kind decides whether the two value words become the constant or the operand; the other field
// keeps its default. formula_number may be null when the caller does not need it.
finalFormulaItem Decode_item(const Item_words& words, int* formula_number) {
  finalFormulaItem item;
  if (formula_number) *formula_number = words.w[0] & 0xFF;
  item.opcode = (words.w[0] >> 8) & 0x3F;
  item.kind = words.w[0] >> 14;
  const uint32_t v = words.w[1] | static_cast<uint32_t>(words.w[2]) << 16;
  if (item.kind == Item_constant)
    item.constant = v;
  else
    item.operand = static_cast<int32_t>(v);
  return item;
}

// Accepts the padded text from Operator_text, since Operator_code ignores blanks.
bool Is_logical_operator(std::string_view operator_text) {
  const int32_t c = Operator_code(operator_text);
  return c == Op_and || c == Op_or || c == Op_xor || c == Op_not;
}

bool Formula_compiler::Fail(std::string text) {
  error_ = std::move(text);
  return false;
}

// Hands out the lowest free register. A register counts as taken while its name is not empty,
// which is why an empty name is replaced by a blank. Returns -1 with the error set when all are in
// use, that is, when too many intermediate values are waiting at once.
int Formula_compiler::Alloc_aux_reg(const std::string& name, int32_t flag) {
  for (int r = 0; r < Aux_register_count; ++r) {
    if (!regs_[r].name.empty()) continue;
    regs_[r].name = name.empty() ? std::string(" ") : name;
    regs_[r].flag = flag;
    return r;
  }
  Fail("Formula too complicated!");
  return -1;
}

bool Formula_compiler::Add_final_item(int32_t opcode, int32_t kind, uint32_t constant, int32_t operand) {
  if (static_cast<int>(items_.size()) >= Max_final_items) return Fail("Formula too long!");
  finalFormulaItem item;
  item.opcode = opcode;
  item.kind = kind;
  item.constant = constant;
  item.operand = operand;
  items_.push_back(std::move(item));
  return true;
}

// Sends every value through a register first: an operand is loaded and stored, an operation reads
// its registers and stores its result. "@1+@2" yields load @1, store 0, load @2, store 1, load 0,
// add 1, store 0, which the optimiser cuts to load @1, add @2. Functions with device opcode 0 must
// be filtered out by the caller.
int Formula_compiler::Generate_final_items(const Rpn_element* elements, int count) {
  error_.clear();
  items_.clear();
  for (auto& r : regs_) r = {};
  struct Entry {
    std::string text;
    bool atomic = true;
    int prec = 10;
    int reg = 0;
  };
  std::vector<Entry> stack;
  // Takes a register for a value just computed and stores it there.
  auto keep = [&](Entry e, bool digital) {
    // The flag records whether the register holds a digital value. It is later used as the opcode
    // that loads the register.
    const int r = Alloc_aux_reg(e.text, digital ? Gw_digital_flag : 0);
    if (r < 0) return false;
    e.reg = r;
    if (!Add_final_item(digital ? Gw_store_digital : Gw_store, Item_register, 0, r)) return false;
    stack.push_back(std::move(e));
    return true;
  };
  auto pop = [&](Entry& e) {
    if (stack.empty()) return false;
    e = std::move(stack.back());
    stack.pop_back();
    // Clearing the name frees the register for the result about to be stored. Its number and flag
    // stay readable until keep allocates again, so items that read the operand must be added
    // before that.
    regs_[e.reg].name.clear();
    return true;
  };
  bool ok = true;
  for (int i = 0; ok && i < count; ++i) {
    const Rpn_element& el = elements[i];
    switch (el.kind) {
      case Element_none:
        break;
      case Element_real:
      case Element_integer: {
        // Integers become single-precision constants too, which is exact up to 16777216; larger
        // ones may be rounded.
        const float x = el.kind == Element_real ? el.number : static_cast<float>(el.code);
        const auto text = el.kind == Element_real ? Real_text(x) : std::optional<std::string>(std::to_string(el.code));
        if (!text) {
          ok = Fail("Constant out of range!");
          break;
        }
        ok = Add_final_item(Gw_load, Item_constant, Float_bits(x), 0) && keep({*text}, false);
        break;
      }
      case Element_digital:
        // With this kind the operand of a digital load is the digital number itself, not an
        // auxiliary register. Final_items_to_text reads it back the same way.
        ok = Add_final_item(Gw_load_digital, Item_register, 0, el.code) && keep({std::to_string(el.code)}, true);
        break;
      case Element_object: {
        const auto a = el.code >= 0 && el.code <= 0xFFFF
                           ? parser_.Objects().Up_addr_of_object(static_cast<uint16_t>(el.code))
                           : std::nullopt;
        if (!a) {
          ok = Fail("Object index " + std::to_string(el.code) + " names no object!");
          break;
        }
        // The object's own type selects the load, and the same flag selects the store that follows
        // it.
        ok = Add_final_item(a->digital ? Gw_load_digital : Gw_load, Item_object, 0, el.code) &&
             keep({"@" + std::to_string(a->address)}, a->digital);
        break;
      }
      case Element_operator: {
        const std::string op = Operator_text(el.code);
        if (Is_prefix_operator(el.code)) {
          Entry e;
          if (!pop(e)) {
            ok = false;
            break;
          }
          // The operation reads its operand itself, without a load before it: "sqr(@1)" ends up as
          // the single item sqr @1. Of the prefix operators, "not" alone leaves a digital result.
          ok = Add_final_item(Device_opcode(el.code), Item_register_read, 0, e.reg);
          e.text = op + "(" + e.text + ")";
          e.prec = 10;
          e.atomic = true;
          ok = ok && keep(std::move(e), el.code == Op_not);
          break;
        }
        Entry r, l;
        if (!pop(r) || !pop(l)) {
          ok = false;
          break;
        }
        if (l.text.empty() || r.text.empty()) {
          ok = Fail("Empty operand!");
          break;
        }
        // Loads the left value as the running value, then applies the operation with the right
        // register. This order matters for subtraction and division.
        ok = Add_final_item(regs_[l.reg].flag, Item_register_read, 0, l.reg) &&
             Add_final_item(Device_opcode(el.code), Item_register_read, 0, r.reg);
        const int p = Formula_token_class(op);
        if (l.prec < p) l.text = "(" + l.text + ")";
        if (r.prec < p || (!r.atomic && p >= r.prec)) r.text = "(" + r.text + ")";
        ok = ok && keep({l.text + op + r.text, false, p}, Is_logical_operator(op));
        break;
      }
      default:
        ok = Fail("Unknown element!");
    }
  }
  if (!ok) {
    // A missing operand on the stack sets no message of its own, so a general one is filled in
    // here.
    if (error_.empty()) error_ = "Formula cannot be compiled!";
    items_.clear();
    return 0;
  }
  const int n = Optimize_final_items(items_.data(), static_cast<int>(items_.size()));
  items_.resize(n);
  return n;
}

// Works in place and returns the new count. Items to drop get mark -1 and stay where they are
// until the last loop closes the gaps, so indexes hold during both passes.
int Formula_compiler::Optimize_final_items(finalFormulaItem* items, int count) {
  for (int i = 0; i < count; ++i) items[i].mark = 0;
  // A value loaded only to be stored and read back by one operation goes
  // straight into that operation.
  for (int i = 0; i < count; ++i) {
    if (items[i].kind != Item_register_read) continue;
    int j = i - 1;
    while (j >= 0 && !(Is_store(items[j].opcode) && items[j].operand == items[i].operand)) --j;
    if (j < 1 || items[j].mark < 0 || items[j - 1].mark < 0 || !Is_load(items[j - 1].opcode)) continue;
    items[i].kind = items[j - 1].kind;
    items[i].operand = items[j - 1].operand;
    items[i].constant = items[j - 1].constant;
    items[j - 1].mark = items[j].mark = -1;
  }
  // A store read back at once by a load is no store at all.
  int last_store = -1;
  for (int i = 0; i < count; ++i) {
    if (items[i].mark < 0) continue;
    if (Is_store(items[i].opcode)) {
      last_store = i;
      continue;
    }
    // Joins chained operations. In "@1+@2+3" the sum is stored and loaded again at once; dropping
    // both leaves load @1, add @2, add 3. In "@1-(@2+@3)" the store stays, because load @1 comes
    // next and the subtraction still reads the register.
    if (last_store >= 0 && items[i].kind == Item_register_read && Is_load(items[i].opcode) &&
        items[i].operand == items[last_store].operand) {
      items[i].mark = items[last_store].mark = -1;
    }
    last_store = -1;
  }
  int n = 0;
  for (int i = 0; i < count; ++i)
    if (items[i].mark >= 0) items[n++] = items[i];
  // The formula's value is the running value after its last item.
  if (n > 0 && Is_store(items[n - 1].opcode)) --n;
  return n;
}

// Replays the items symbolically: current is the running value as reverse Polish elements, saved
// holds the same for each register. An operand is appended first and its operation after it, and
// the finished list goes to Rpn_to_text, which also checks its form.
std::string Formula_compiler::Final_items_to_text(const finalFormulaItem* items, int count) {
  auto refuse = [](const std::string& why) { return "Error: " + why; };
  if (count < 0 || count > Max_final_items) return refuse("More than 800 items!");
  std::vector<Rpn_element> current;
  std::array<std::vector<Rpn_element>, Aux_register_count> saved;
  std::array<bool, Aux_register_count> has_saved{};
  auto append = [&](const Rpn_element& e) {
    if (static_cast<int>(current.size()) >= Max_rpn_elements) return false;
    current.push_back(e);
    return true;
  };
  const std::string too_long = "Formula has more than 301 elements!";
  for (int i = 0; i < count; ++i) {
    const finalFormulaItem& it = items[i];
    const std::string where = " in item " + std::to_string(i + 1);
    if (!Known_opcode(it.opcode)) return refuse("Unknown gateway operation " + std::to_string(it.opcode) + where);
    if (it.kind < Item_object || it.kind > Item_register_read) return refuse("Unknown operand kind" + where);
    // The operand of a store is a register whatever the item's kind. The check comes before any
    // use, since the number indexes the saved arrays.
    const bool reg_operand = it.kind == Item_register_read || Is_store(it.opcode);
    if (reg_operand && (it.operand < 0 || it.operand >= Aux_register_count))
      return refuse("Register " + std::to_string(it.operand) + " above 7" + where);
    switch (it.kind) {
      case Item_object:
        if (it.operand < 0 || it.operand > 0xFFFF) return refuse("Object index out of range" + where);
        if (!append(Coded_element(Element_object, it.operand))) return refuse(too_long);
        break;
      case Item_constant:
        if (!append(Real_element(Bits_float(it.constant)))) return refuse(too_long);
        break;
      case Item_register_read:
        // A separate flag is needed, because an empty element list does not tell whether a store
        // took place.
        if (!has_saved[it.operand]) return refuse("Register " + std::to_string(it.operand) + " read before it is stored" + where);
        if (current.size() + saved[it.operand].size() > static_cast<size_t>(Max_rpn_elements)) return refuse(too_long);
        // Copies the saved elements, so the register can be read again later.
        current.insert(current.end(), saved[it.operand].begin(), saved[it.operand].end());
        break;
      default:
        break;
    }
    if (it.opcode & Gw_digital_flag) {
      // The low three bits select the digital operation: 0 load, 1 store, 2 and, 3 or, 4 xor. For
      // a store the operand names the target register and must not be appended as a value, which
      // is why 1 is left out of the test below.
      const int low = it.opcode & 7;
      if (it.kind == Item_register && (low == 0 || low == 2 || low == 3 || low == 4)) {
        if (it.operand < 0 || it.operand > 0xFFFF) return refuse("Digital operand out of range" + where);
        if (!append(Coded_element(Element_digital, it.operand))) return refuse(too_long);
      }
      if (low == 1) {
        saved[it.operand] = std::move(current);
        has_saved[it.operand] = true;
        // A vector that was moved from has no specified content, so it is cleared before the next
        // value is built.
        current.clear();
      } else if (low >= 2 && low <= 4) {
        if (!append(Operator_element(low == 2 ? Op_and : low == 3 ? Op_or : Op_xor))) return refuse(too_long);
      }
      // Appended last, so the negation applies to the result of the item's load or operation.
      if ((it.opcode & Gw_not_flag) && !append(Operator_element(Op_not))) return refuse(too_long);
    } else {
      if (it.kind == Item_register && it.opcode != Gw_store) {
        if (!append(Coded_element(Element_integer, it.operand))) return refuse(too_long);
      }
      if (it.opcode == Gw_store) {
        saved[it.operand] = std::move(current);
        has_saved[it.operand] = true;
        current.clear();
      } else if (it.opcode >= Gw_add && it.opcode <= Gw_div) {
        // Indexed by the distance from Gw_add, so the four arithmetic opcodes must stay
        // consecutive and in this order.
        static constexpr int32_t ops[] = {Op_add, Op_sub, Op_mul, Op_div};
        if (!append(Operator_element(ops[it.opcode - Gw_add]))) return refuse(too_long);
      } else if (it.opcode == Gw_sqr) {
        if (!append(Operator_element(Op_sqr))) return refuse(too_long);
      }
    }
  }
  return parser_.Rpn_to_text(current.data(), static_cast<int>(current.size()));
}

Compile_result Formula_compiler::Compile_formula(std::string_view text) {
  Compile_result r;
  items_.clear();
  const size_t first = text.find_first_not_of(' ');
  // A text of blanks alone returns the default result with an empty item list, before the parser
  // could refuse it as an empty formula.
  if (first == std::string_view::npos) return r;
  const int n = parser_.Formula_to_rpn(text, elements_.data());
  if (n == 0) {
    r.error_flag = 1;
    r.message = parser_.Parse_error_text().empty() ? "Incorrect formula!" : parser_.Parse_error_text();
    return r;
  }
  // The gateway has no operation for these yet: an item list would load the
  // operand where the function should be taken.
  for (int i = 0; i < n; ++i) {
    const Rpn_element& e = elements_[i];
    if (e.kind == Element_operator && Is_prefix_operator(e.code) && Device_opcode(e.code) == 0) {
      r.error_flag = 1;
      r.message = "The gateway cannot compute \"" + Operator_text(e.code) + "\"";
      return r;
    }
  }
  // Rendering comes before generation, so elements that cannot be written as text are reported
  // with the renderer's own message.
  const std::string rendered = parser_.Rpn_to_text(elements_.data(), n);
  if (Upper5(rendered) == "ERROR") {
    r.error_flag = 1;
    r.message = rendered;
    return r;
  }
  // 0 can only mean failure here, as a parsed formula has at least one operand to load.
  const int items = Generate_final_items(elements_.data(), n);
  if (items == 0) {
    r.error_flag = 1;
    r.message = error_.empty() ? "Formula cannot be compiled!" : error_;
    return r;
  }
  r.item_count = items;
  // The message is read back from the finished items, not from the typed text, so it shows what
  // will be computed: "@1+(1,50)" returns "@1+1.5".
  r.message = Final_items_to_text(items_.data(), items);
  if (Upper5(r.message) == "ERROR") {
    r.error_flag = 1;
    r.item_count = 0;
    // Items that do not read back as a formula are discarded, so the error flag and a usable item
    // list do not occur together.
    items_.clear();
  }
  return r;
}

}  // namespace kv8_formulas
