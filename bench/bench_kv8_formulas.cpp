// Every edit in the KV8 formula table compiles all 20 formulas again, on
// the main thread while the operator types: the whole table of 20 formulas
// of about 100 elements each must fit well within one 60 Hz frame.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "config_tools/KV8_formulas_calc.h"
#include "config_tools/KV8_formulas_calc_final.h"

namespace {

using namespace kv8_formulas;

class Objects : public Formula_objects {
 public:
  // 999 objects of 28 devices; a lookup walks them in order, as the image's does.
  std::optional<uint16_t> Find_object_by_up_addr(uint32_t a) const override {
    for (uint32_t i = 0; i < 999; ++i)
      if (i + 1 == a) return static_cast<uint16_t>(((i / 36) << 11) | (i % 36));
    return std::nullopt;
  }
  std::optional<Up_address> Up_addr_of_object(uint16_t index) const override {
    const uint32_t i = (index >> 11) * 36 + (index & 0x7FF);
    if (i >= 999) return std::nullopt;
    return Up_address{i + 1, false};
  }
};

// 50 operands and 49 operators: a sum of products, within eight registers.
std::string Formula(int f) {
  std::string s;
  for (int t = 0; t < 25; ++t) {
    if (t) s += t % 3 ? "+" : "-";
    s += "@" + std::to_string(1 + (f * 37 + t * 13) % 999) + "*" + std::to_string(t + 1) + ".5";
  }
  return s;
}

void BM_KV8_compile_formula_table(benchmark::State& state) {
  const Objects objects;
  Formula_compiler compiler(objects);
  std::vector<std::string> table;
  for (int f = 0; f < 20; ++f) table.push_back(Formula(f));
  int items = 0;
  for (auto _ : state) {
    items = 0;
    for (const std::string& t : table) items += compiler.Compile_formula(t).item_count;
    benchmark::DoNotOptimize(items);
  }
  state.counters["items"] = items;
  state.counters["formulas"] = 20;
}
BENCHMARK(BM_KV8_compile_formula_table)->Unit(benchmark::kMillisecond);

}  // namespace
