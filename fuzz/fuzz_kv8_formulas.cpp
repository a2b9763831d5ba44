// The KV8 formula compiler on any text an operator can type or a copy file
// can hold, and the item reader and the formula area's reader on any words
// a gateway's memory can hold.
// A refused formula always says why; an accepted one renders to a text that
// parses to the same elements, and nothing reads or writes past its lists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config_tools/KV8_class.h"
#include "config_tools/KV8_formulas.h"
#include "config_tools/KV8_formulas_calc.h"
#include "config_tools/KV8_formulas_calc_final.h"

namespace {

using namespace kv8_formulas;

class Host : public Formula_host {
 public:
  bool Kv8_idle() const override { return true; }
  void Mark_formulas_changed() override {}
};

class Objects : public Formula_objects {
 public:
  std::optional<uint16_t> Find_object_by_up_addr(uint32_t a) const override {
    if (a >= 1 && a <= 40) return static_cast<uint16_t>(a);
    return std::nullopt;
  }
  std::optional<Up_address> Up_addr_of_object(uint16_t i) const override {
    if (i >= 1 && i <= 40) return Up_address{i, i > 30};
    return std::nullopt;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const Objects objects;
  Formula_compiler compiler(objects);
  if (data[0] & 1) {
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const Compile_result r = compiler.Compile_formula(text);
    const bool blank = text.find_first_not_of(' ') == std::string::npos;
    if (r.item_count == 0 && !blank && (r.error_flag != 1 || r.message.empty())) std::abort();
    if (r.item_count != static_cast<int>(compiler.Items().size())) std::abort();
    Rpn_parser parser(objects);
    std::vector<Rpn_element> a(Max_rpn_elements), b(Max_rpn_elements);
    const int n = parser.Formula_to_rpn(text, a.data());
    if (n > 0) {
      const std::string t = parser.Rpn_to_text(a.data(), n);
      if (t.rfind("Error: ", 0) == 0) return 0;  // a constant the language cannot write
      const int m = parser.Formula_to_rpn(t, b.data());
      if (m <= 0 || parser.Rpn_to_text(b.data(), m) != t) std::abort();
    }
    return 0;
  }
  if (data[0] & 2) {
    // Words as a gateway's memory, read back into the formula table.
    auto image = std::make_shared<TKV8_class>(10 + data[0] % 19);
    uint8_t a = 0, b = 0;
    for (size_t i = 1; i + 2 <= size; i += 2)
      image->Set_conf_word(static_cast<int32_t>(i / 2), static_cast<uint16_t>(data[i] | data[i + 1] << 8), a, b, 0xFFFF);
    Form_model form("TKV8_form");
    Host host;
    formula_class table(form, host, [&] { return image; });
    table.Read_formulas_from_image();
    if (table.Formula_count() > Max_formulas) std::abort();
    if (image->Word_cell_count() > static_cast<size_t>(KV8_image_words)) std::abort();
    return 0;
  }
  // Words as items read back, three a piece.
  std::vector<finalFormulaItem> items;
  for (size_t i = 1; i + 6 <= size; i += 6) {
    Item_words w;
    for (int k = 0; k < 3; ++k) w.w[k] = static_cast<uint16_t>(data[i + 2 * k] | data[i + 2 * k + 1] << 8);
    items.push_back(Decode_item(w));
  }
  const std::string t = compiler.Final_items_to_text(items.data(), static_cast<int>(items.size()));
  (void)t;
  return 0;
}
