// Every value from a device goes through one store path: the value-ring slot
// (with the pushes of readers a full ring behind), its time, the pending
// flags, the quality word, the change record and the event ring. What a
// store costs with one to eight acquisition threads storing at once, each on
// objects of its own.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/Code_tables.h"
#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "core/Upper_channel_table.h"
#include "upper/Server_link.h"

namespace {

constexpr int Max_threads = 8;
constexpr int32_t Objects_per_thread = 64;

// Two IEC upper channels that never read: every store pushes both readers of
// its value ring, and once the event ring has gone round every event pushes
// both readers there too, the dearest case of the path. The change record
// ends in an empty sink: building and sending it is the server link's part.
void Prepare(int32_t n = Max_threads * Objects_per_thread) {
  Current_time_record.Set(Time_record{2024, 3, 4, 7, 9, 5, 33, 250});
  for (auto& u : Upper_channel_table) u = Upper_channel_record{};
  for (int r = 1; r <= 2; ++r) {
    Upper_channel_table[r].Kanal = static_cast<uint8_t>(r);
    Upper_channel_table[r].Protocol_code = r == 1 ? Upper_protocol_IEC_104 : Upper_protocol_IEC;
    Upper_channel_table[r].In_use = 1;
  }
  Reset_event_ring();
  Clear_last_event_time();
  for (int r = 1; r <= Upper_channel_count; ++r) {
    Upper_channel_table[r].Ring_read_pos = Event_ring_write_index.load();
    Upper_mark_slot[r] = Time_mark_slot.load();
  }
  Allocate_object_table(n + 1);
  Object_count = n;
  for (int32_t p = 1; p <= n; ++p) {
    Object_record& o = Object_table[static_cast<size_t>(p)];
    o.MOOTMISE_ID = p;
    o.TUUP = Type_AI;
    o.KONV_TUUP = Mode_IEC_IEC;
    o.YT_KONTR_1 = 1;
    o.ALARMI_MIN = 10;
    o.ALARMI_MAX = 90;
    o.NULLI_PIIR = 0.01f;
    o.Newest_slot = 1;
    for (int u = 1; u <= Upper_marks; ++u) o.Upper_read_slot[u] = 1;
  }
  Set_change_record_sink(&No_change_records());
}

void Clean() {
  Set_change_record_sink(nullptr);
  for (auto& u : Upper_channel_table) u = Upper_channel_record{};
  Reset_event_ring();
  Allocate_object_table(1);
}

void BM_Store_object_value(benchmark::State& state) {
  // Thread 0 prepares before the start barrier and cleans after the end one.
  if (state.thread_index() == 0) Prepare();
  const int32_t first = state.thread_index() * Objects_per_thread + 1;
  int32_t k = 0;
  double v = 0;
  for (auto _ : state) {
    const int32_t p = first + k;
    Store_object_value(Object_table[static_cast<size_t>(p)], p, v, 0, 13, 3, nullptr, 'A');
    v += 0.5;
    if (++k == Objects_per_thread) k = 0;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) Clean();
}
BENCHMARK(BM_Store_object_value)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// For context beside the row above, not in its place: the same store into
// 10,000 objects in turn, as a channel with that many items stores one
// large notification. Their records are more than the caches hold, so most
// stores wait for memory.
constexpr int32_t Many_objects = 10000;

void BM_Store_object_value_10000_objects(benchmark::State& state) {
  Prepare(Many_objects);
  int32_t p = 1;
  double v = 0;
  for (auto _ : state) {
    Store_object_value(Object_table[static_cast<size_t>(p)], p, v, 0, 13, 3, nullptr, 'A');
    if (++p > Many_objects) {
      p = 1;
      v += 0.5;
    }
  }
  state.SetItemsProcessed(state.iterations());
  Clean();
}
BENCHMARK(BM_Store_object_value_10000_objects)->UseRealTime();

}  // namespace
