// The event ring sits in the store path of every changed value and is walked
// by every IEC upper channel: what a write costs, alone and with writers on
// four threads, what a reader pays to take a whole ring, and the worst walk
// of an hour mark's cancel.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Upper_channel_table.h"

namespace {

constexpr int Objects = 1000;

// Four IEC upper channels in use, 1000 objects routed to the last of them,
// so that the routing test walks all their records.
void Station() {
  Reset_event_ring();
  Clear_last_event_time();
  Current_time_record.Set(Time_record{2024, 3, 1, 4, 9, 0, 0, 0});
  Allocate_object_table(Objects + 1);
  Object_count = Objects;
  for (int p = 1; p <= Objects; ++p) {
    Object_table[p].YT_KONTR_1 = 4;
    Object_table[p].Newest_slot = 1;
  }
  for (auto& u : Upper_channel_table) u = Upper_channel_record{};
  for (int r = 1; r <= 4; ++r) {
    Upper_channel_record& u = Upper_channel_table[r];
    u.Kanal = static_cast<uint8_t>(r);
    u.In_use = 1;
    u.Protocol_code = r % 2 ? Upper_protocol_IEC_104 : Upper_protocol_IEC;
    u.Ring_read_pos = Event_ring_write_index.load();
    Upper_mark_slot[r] = Time_mark_slot.load();
  }
}

void Readers_caught_up() {
  for (int r = 1; r <= 4; ++r) Upper_channel_table[r].Ring_read_pos = Event_ring_write_index.load();
}

// The usual write: nobody in the way. The first thread moves the readers up
// to the write index often enough that no write overruns them.
void BM_Store_event(benchmark::State& state) {
  if (state.thread_index() == 0) Station();
  int i = state.thread_index() * 97;
  for (auto _ : state) {
    Store_event(1 + i % Objects, 0);
    if (state.thread_index() == 0 && (i & 0x3FFF) == 0) Readers_caught_up();
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Store_event)->Threads(1)->Threads(4);

// Every write pushes all four readers, each a whole ring behind.
void BM_Store_event_overrun(benchmark::State& state) {
  Station();
  for (int r = 1; r <= 4; ++r)
    Upper_channel_table[r].Ring_read_pos = Event_ring_next(Event_ring_write_index);
  int i = 0;
  for (auto _ : state) {
    Store_event(1 + i % Objects, 1);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Store_event_overrun);

void Full_ring() {
  Station();
  for (int32_t p = 1; p <= Event_ring_size; ++p) ::Event_ring[p] = 1 + p % Objects;
  Event_ring_write_index = 1000;
}

// One reader taking all 81919 unread entries of a full ring, one by one.
void BM_Reader_pass_full_ring(benchmark::State& state) {
  Full_ring();
  int64_t taken = 0;
  for (auto _ : state) {
    Upper_channel_table[1].Ring_read_pos = Event_ring_next(Event_ring_write_index);
    int32_t e = 0;
    while (Event_ring_take_next(1, e)) ++taken;
  }
  state.SetItemsProcessed(taken);
}
BENCHMARK(BM_Reader_pass_full_ring)->Unit(benchmark::kMicrosecond);

// The same pass by a reader that walks the entries and stores its position
// once at the end.
void BM_Reader_walk_full_ring(benchmark::State& state) {
  Full_ring();
  int64_t taken = 0;
  for (auto _ : state) {
    const int32_t from = Event_ring_next(Event_ring_write_index);
    Upper_channel_table[1].Ring_read_pos = from;
    const int32_t to = Event_ring_write_index;
    int64_t sum = 0;
    for (int32_t p = from; p != to;) {
      p = Event_ring_next(p);
      const int32_t e = ::Event_ring[p];
      if (e >= 1 && e <= Object_count) sum += e;
      ++taken;
    }
    benchmark::DoNotOptimize(sum);
    Event_ring_advance_read_pos(1, from, to);
  }
  state.SetItemsProcessed(taken);
}
BENCHMARK(BM_Reader_walk_full_ring)->Unit(benchmark::kMicrosecond);

// A cancel that finds no mark of its slot walks the whole ring.
void BM_Cancel_time_mark_full_walk(benchmark::State& state) {
  Full_ring();
  for (auto _ : state) Cancel_time_mark(17);
}
BENCHMARK(BM_Cancel_time_mark_full_walk)->Unit(benchmark::kMicrosecond);

}  // namespace
