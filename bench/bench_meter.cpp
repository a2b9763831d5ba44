// The meter readout parser on a full data block: 200 lines in about 4,900
// bytes, each line's object found among 20,000 and stored (the value moves
// past its dead band every block) through the store path with its change
// record into an empty sink and its event for one IEC upper channel.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/Code_tables.h"
#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Upper_channel_table.h"
#include "field/Meter_acq.h"
#include "tests/IEC104_upper.h"

namespace {

constexpr int Lines = 200;
constexpr int32_t Objects = 20000;
constexpr int16_t Key = 77;

std::vector<uint8_t> Block(int round) {
  std::vector<uint8_t> b{0x02};
  for (int i = 1; i <= Lines; ++i) {
    const std::string line = "1." + std::to_string(i) + ".8(00" + std::to_string(10000 + 100 * (round & 1)) +
                             ".67*kWh)\r\n";
    b.insert(b.end(), line.begin(), line.end());
  }
  b.insert(b.end(), {'!', 0x0D, 0x0A, 0x03});
  uint8_t x = 0;
  for (size_t i = 1; i < b.size(); ++i) x = static_cast<uint8_t>(x ^ b[i]);
  b.push_back(x);
  return b;
}

void BM_Meter_parse_readout(benchmark::State& state) {
  for (auto& u : Upper_channel_table) u = Upper_channel_record{};
  Reset_event_ring();
  Clear_last_event_time();
  Set_up_IEC104_upper(1, 1);
  Allocate_object_table(Objects + 1);
  Object_count = Objects;
  for (int32_t p = 1; p <= Objects; ++p) {
    Object_record& o = Object_table[p];
    o.Own_position = p;
    o.TUUP = Type_AI;
    o.MAX_MAST_V = 1000;  // a dead band of 20 below the block's change of 100
    o.YT_KONTR_1 = 1;
    o.Newest_slot = 1;
    // The meter's 200 objects among the others' by table order.
    if (p % 100 == 0 && p / 100 <= Lines) {
      o.AT_KONTR = Key;
      o.AT_OBJ = std::stoi("1" + std::to_string(p / 100) + "8");
    } else {
      o.AT_KONTR = static_cast<int16_t>(1 + p % 50);
      o.AT_OBJ = p;
    }
  }
  Rebuild_object_index();
  const std::vector<uint8_t> blocks[2] = {Block(0), Block(1)};
  int round = 0;
  int stored = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& b = blocks[round++ & 1];
    stored = Meter_parse_readout(b.data(), static_cast<int>(b.size()), Key);
    Upper_channel_table[1].Ring_read_pos = Event_ring_write_index.load();
  }
  state.counters["block_bytes"] = static_cast<double>(blocks[0].size());
  state.counters["stored_per_block"] = stored;
  if (stored != Lines) state.SkipWithError("not every line was stored");
  Allocate_object_table(0);
  Reset_event_ring();
}
BENCHMARK(BM_Meter_parse_readout)->Unit(benchmark::kMicrosecond);

}  // namespace
