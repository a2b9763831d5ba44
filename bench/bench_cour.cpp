// The Courier-type cell list: picking the next 30 cells of a controller
// from its objects. The objects of a controller are gathered once per
// opening of the line (the index build, measured beside); each cell list
// then walks the controller's own cells. The target is a hundredth of the
// line time of the 129-byte cell list it fills (11 bits per byte at 19,200
// baud: 73.9 ms, so 0.74 ms; the target 0.67 ms counts 10 bits).
#include <benchmark/benchmark.h>

#include "core/Code_tables.h"
#include "core/Object_table.h"
#include "field/COUR_acq.h"

namespace {
constexpr int Objects = 20000;

// 20,000 objects of one controller: analogs, points and totals among other
// controllers' objects one in four.
void Fill_table() {
  Allocate_object_table(Objects + 1);
  Object_count = Objects;
  const uint8_t types[] = {Type_AI, Type_BI, Type_II, Type_AI};
  for (int p = 1; p <= Objects; ++p) {
    Object_record& o = Object_table[p];
    o.Own_position = p;
    o.MOOTMISE_ID = p;
    o.TUUP = types[p % 4];
    o.KONV_TUUP = (p & 1) ? Mode_COR_IEC : Mode_COR_RLV;
    o.AT_KONTR = p % 4 == 3 ? 22 : 21;
    o.AT_OBJ = p;
  }
}

void BM_Cour_pick_cell(benchmark::State& state) {
  Fill_table();
  Cour_cell_index index;
  index.Build(21);
  int32_t resume = 0;
  uint16_t cells[Cour_cells_max];
  for (auto _ : state) {
    benchmark::DoNotOptimize(COUR_pick_cell(index, resume, cells));
    benchmark::ClobberMemory();
  }
  state.counters["cells_of_controller"] = static_cast<double>(index.cells.size());
  Allocate_object_table(0);
}
BENCHMARK(BM_Cour_pick_cell);

void BM_Cour_cell_index_build(benchmark::State& state) {
  Fill_table();
  Cour_cell_index index;
  for (auto _ : state) {
    index.Build(21);
    benchmark::DoNotOptimize(index.cells.data());
  }
  Allocate_object_table(0);
}
BENCHMARK(BM_Cour_cell_index_build)->Unit(benchmark::kMicrosecond);
}  // namespace
