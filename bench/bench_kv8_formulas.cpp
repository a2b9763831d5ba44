// Every edit in the KV8 formula table compiles all 20 formulas again, on
// the main thread while the operator types: one edit, with the whole table
// of 20 formulas of about 100 elements each recompiled against an image of
// 28 devices and 999 objects, must fit well within one 60 Hz frame.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "config_tools/KV8_class.h"
#include "config_tools/KV8_formulas.h"
#include "core/Form_model.h"

namespace {

using namespace kv8_formulas;

class Host : public Formula_host {
 public:
  bool Kv8_idle() const override { return true; }
  void Mark_formulas_changed() override {}
};

// 50 operands and 49 operators: a sum of products, within eight registers.
std::string Formula(int f) {
  std::string s;
  for (int t = 0; t < 25; ++t) {
    if (t) s += t % 3 ? "+" : "-";
    s += "@" + std::to_string(1 + (f * 37 + t * 13) % 990) + "*" + std::to_string(t + 1) + ".5";
  }
  return s;
}

void BM_KV8_formula_edit(benchmark::State& state) {
  auto image = std::make_shared<TKV8_class>(28);
  image->Set_status_objects();
  for (int d = 0; d < 28; ++d) image->Resize_device_objects(d, d < 27 ? 36 : 999 - 27 * 36, -1);
  image->Set_status_objects();
  uint8_t a = 0, b = 0;
  for (int32_t g = 0; g < image->Objects_total(); ++g) {
    const int32_t w = image->Object_area() + 8 * g;
    image->Set_conf_word(w + 1, 1, a, b, 0x00FF);
    image->Set_conf_word(w + 2, static_cast<uint16_t>(g + 1), a, b, 0xFFFF);
  }
  image->objects_shown = 1;
  Form_model form("TKV8_form");
  Host host;
  formula_class table(form, host, [&] { return image; });
  table.Set_up_formula_grid();
  table.Set_formula_count(20);
  for (int f = 0; f < 20; ++f) table.Objects()[static_cast<size_t>(f)].formula = Formula(f);
  int edit = 0;
  for (auto _ : state) {
    form.Grid("FormulaGrid").Set_cell(Col_formula, 1, Formula(edit++ % 20));
    table.Formula_cell_edited(Col_formula, 1);
  }
  int items = 0;
  for (const formula_object& f : table.Objects()) items += f.item_count;
  state.counters["items"] = items;
}
BENCHMARK(BM_KV8_formula_edit)->Unit(benchmark::kMillisecond);

}  // namespace
