// The DNP3 channel's work on one class 0 response of 2,048 octets in 32
// headers (g30v4 ranges of 28 points each, 896 analog points of one
// outstation among 20,000 objects): the header walk of the master, and the
// walk and stores of the channel thread through its object index. At
// 115,200 baud (11 bits an octet) the response alone takes 196 ms on the
// line; the target is under 1/1000 of that.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/Code_tables.h"
#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Upper_channel_table.h"
#include "field/DNP_acq.h"
#include "field/dnp3/DNP3_app.h"
#include "field/dnp3/DNP3_master.h"
#include "upper/Server_link.h"

namespace {
constexpr int Headers = 32;
constexpr int Points = 28;
constexpr int32_t Objects = 20000;
constexpr int16_t Kontr = 11;

// The fragment; `step` moves every value (0: the same values again).
std::vector<uint8_t> Class_0_response(int step) {
  std::vector<uint8_t> f{0xC0, 0x81, 0x00, 0x00};
  for (int h = 0; h < Headers; ++h) {
    const int first = h * Points, last = first + Points - 1;
    f.insert(f.end(), {30, 4, 0x01, static_cast<uint8_t>(first), static_cast<uint8_t>(first >> 8),
                       static_cast<uint8_t>(last), static_cast<uint8_t>(last >> 8)});
    for (int i = 0; i < Points; ++i) {
      const int v = (first + i) * 3 + step * 500;
      f.push_back(static_cast<uint8_t>(v));
      f.push_back(static_cast<uint8_t>(v >> 8));
    }
  }
  return f;
}

void Prepare() {
  Current_time_record.Set(Time_record{2024, 3, 4, 7, 9, 5, 33, 250});
  for (auto& u : Upper_channel_table) u = Upper_channel_record{};
  Upper_channel_table[1].Kanal = 1;
  Upper_channel_table[1].Protocol_code = Upper_protocol_IEC_104;
  Upper_channel_table[1].In_use = 1;
  Reset_event_ring();
  Clear_last_event_time();
  Upper_channel_table[1].Ring_read_pos = Event_ring_write_index.load();
  Allocate_object_table(Objects + 1);
  Object_count = Objects;
  // The outstation's points first; the rest belong to other controllers.
  for (int32_t p = 1; p <= Objects; ++p) {
    Object_record& o = Object_table[static_cast<size_t>(p)];
    o.Own_position = p;
    o.MOOTMISE_ID = p;
    o.TUUP = Type_AI;
    o.KONV_TUUP = Mode_DNP_IEC;
    o.AT_KONTR = p <= Headers * Points ? Kontr : static_cast<int16_t>(100 + p % 500);
    o.AT_OBJ = (p - 1) % (Headers * Points);
    o.MAX_MAST_V = 100000;
    o.YT_KONTR_1 = 1;
    o.Newest_slot = 1;
    o.Upper_read_slot[1] = 1;
  }
  Set_change_record_sink(&No_change_records());
}

void Clean() {
  Set_change_record_sink(nullptr);
  Allocate_object_table(0);
  Reset_event_ring();
}

void BM_DNP_header_walk(benchmark::State& state) {
  const std::vector<uint8_t> f = Class_0_response(0);
  dnp3::Header_entry t[dnp3::Max_headers + 1] = {};
  for (auto _ : state) {
    benchmark::DoNotOptimize(dnp3::Walk_headers(f.data(), static_cast<int>(f.size()), t, {}));
  }
  state.counters["octets"] = static_cast<double>(f.size());
}
BENCHMARK(BM_DNP_header_walk);

// range(0): 1 every point changes each time, 0 none does.
void BM_DNP_walk_and_store(benchmark::State& state) {
  Prepare();
  const std::vector<uint8_t> a = Class_0_response(0), b = Class_0_response(state.range(0) ? 1 : 0);
  uint8_t ra[dnp3::Response_buffer_octets] = {}, rb[dnp3::Response_buffer_octets] = {};
  std::copy(a.begin(), a.end(), ra + dnp3::Response_data_start);
  std::copy(b.begin(), b.end(), rb + dnp3::Response_data_start);
  dnp3::Header_entry t[dnp3::Max_headers + 1] = {};
  const int n = dnp3::Walk_headers(a.data(), static_cast<int>(a.size()), t, {});
  DNP_object_index index;
  index.Build({Kontr});
  DNP_walk_headers(ra, static_cast<int>(a.size()), t, n, Kontr, 0, &index);  // the first values
  bool flip = false;
  for (auto _ : state) {
    const std::vector<uint8_t>& f = flip ? b : a;
    uint8_t* r = flip ? rb : ra;
    dnp3::Header_entry h[dnp3::Max_headers + 1];
    const int m = dnp3::Walk_headers(f.data(), static_cast<int>(f.size()), h, {});
    DNP_walk_headers(r, static_cast<int>(f.size()), h, m, Kontr, 0, &index);
    flip = !flip;
  }
  state.counters["octets"] = static_cast<double>(a.size());
  state.counters["headers"] = n;
  Clean();
}
BENCHMARK(BM_DNP_walk_and_store)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
