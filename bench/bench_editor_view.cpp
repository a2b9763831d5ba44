// The object editor's grid: the redraw after a cell changed (the model told,
// the changed row's visible cells read and painted) on 20,000 rows and,
// beside it, on 20 rows; and the telling alone; and a paint of the whole
// grid in view. On the
// offscreen platform, in a grid of the object window's size. Its own
// program: the windows need a QApplication.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTableView>

#include "core/Config_store.h"
#include "screens/Dialogs.h"
#include "screens/Grid_table_view.h"
#include "screens/Obj_set.h"
#include "screens/Screen_view.h"
#include "screens/Show_evn.h"
#include "platform/Files.h"

#include <cstdio>

namespace {

void BM_Object_editor_redraw(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const bool paint = state.range(1) != 0;
  auto db = Config_database::Open_memory(true);
  db->Begin();
  for (int o = 1; o <= rows; ++o)
    db->Insert("Objektid", {"MOOTMISE_ID", "TUUP", "AT_KONTR", "AT_OBJ", "KONV_TUUP", "NIMI", "MIN_MAST_V"},
               {int64_t{o}, std::string("AI"), int64_t{1 + o % 300}, int64_t{o}, std::string("IEC->IEC"),
                std::string("Objekt ") + std::to_string(o), 0.5});
  db->Commit();
  Set_config_db(std::move(db));
  {
    TForm7_object_config window;
    window.Show();
    Grid_table_view view(window, window.Layout().grids[0]);
    view.resize(1000, 400);
    view.show();
    QApplication::processEvents();
    int n = 0;
    if (state.range(1) == 2) {
      for (auto _ : state) view.View()->viewport()->repaint();
    } else
    for (auto _ : state) {
      window.DBGrid1.Set_cell(0, 14, "Nimi " + std::to_string(++n));
      view.Sync();
      // The paint the change asks for: the changed row across the view.
      if (paint) {
        QTableView* t = view.View();
        const QRect row = t->visualRect(t->model()->index(0, 0));
        t->viewport()->repaint(0, row.y(), t->viewport()->width(), row.height());
      }
    }
    window.DBGrid1.Cancel();
    state.counters["rows"] = double(window.DBGrid1.Row_count());
  }
  Set_config_db(nullptr);
}
BENCHMARK(BM_Object_editor_redraw)->Args({20000, 1})->Args({20, 1})->Args({20000, 0})->Args({20000, 2})->Unit(benchmark::kMicrosecond);

// The event viewer showing 100,000 events while nothing changes: the view's
// once-a-second refresh, with the paint it leads to.
void BM_Event_view_idle_redraw(benchmark::State& state) {
  std::string bytes;
  for (int i = 0; i < 100000; ++i) {
    const uint8_t rec[14] = {static_cast<uint8_t>(1 + i % 48), static_cast<uint8_t>(i % 64), 0, 0x26, 0x12, 0x19,
                             0x08, 0x30, 0x15, 0x45, 0x06, static_cast<uint8_t>(i), 0, 0};
    bytes.append(reinterpret_cast<const char*>(rec), sizeof rec);
  }
  const std::string path = "/tmp/pxr_bench_events.evn";
  std::string error;
  Replace_file(path, bytes, error);
  {
    TForm6_ralvo_events window;
    window.List_file(path);
    Screen_view view(window);
    view.resize(700, 420);
    view.show();
    QApplication::processEvents();
    // The view's timer refreshes once a second whether or not anything
    // changed; what it then paints is what the refresh invalidated.
    for (auto _ : state) {
      view.Refresh();
      QApplication::processEvents();
    }
    state.counters["rows"] = double(window.Rows().size());
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_Event_view_idle_redraw)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
