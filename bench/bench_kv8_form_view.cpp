// The KV8 window's Objects grid at 999 objects, all devices shown: one
// up-address edit as the operator types it (the handler storing the
// address, the duplicate tables told, every row's up-address cell coloured
// again) and the view drawing the change; and the handler alone. On the
// offscreen platform, in the window's own view.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTableView>
#include <memory>
#include <string>

#include "config_tools/KV8_class.h"
#include "config_tools/KV8_conf.h"
#include "screens/Screen_view.h"
#include "screens/String_grid_view.h"

namespace {

void BM_KV8_up_address_edit(benchmark::State& state) {
  const bool draw = state.range(0) != 0;
  Create_KV8_config(20);
  KV8_transfer kv8;
  TKV8_form form(kv8, "/nonexistent/");
  KV8_config()->Resize_device_objects(0, KV8_max_objects - 19, -1);
  form.Refresh_all_grids(1);
  form.Show();
  form.Set_page("TabSheet3");
  form.Handle("TabSheet3Show");
  Screen_view view(form);
  view.resize(1200, 700);
  view.show();
  view.Refresh();
  QApplication::processEvents();
  String_grid_view* grid = view.Grid_view(KV8_object_grid);
  uint32_t address = 1000;
  for (auto _ : state) {
    Ui_grid& g = form.Grid(KV8_object_grid);
    g.Set_cell(13, 500, std::to_string(++address));
    g.current_row = 500;
    g.current_column = 13;
    form.Cell_edited(KV8_object_grid, 13, 500);
    if (draw) {
      view.Refresh();
      grid->viewport()->repaint();
    }
  }
  state.counters["rows"] = double(form.Row_count(KV8_object_grid));
}
BENCHMARK(BM_KV8_up_address_edit)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
