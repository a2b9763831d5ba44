// The Ralvo event viewer on a day's file of 100,000 events from 48 stations:
// listing (records read, grouped by station, texted, each resolved to its
// controller among 4,800 slots and its object among 20,000) and the export's
// text, beside the decoding and formatting of the same records alone. The
// resolution is indexed once per listing, so the listing stays within a few
// times the decoding.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/Channel_table.h"
#include "core/Object_table.h"
#include "screens/Show_evn.h"

namespace {

constexpr int Records = 100000;

std::string Day_file() {
  std::string bytes;
  bytes.reserve(Records * Evn_record_size);
  for (int i = 0; i < Records; ++i) {
    const uint8_t station = static_cast<uint8_t>(1 + i % 48);
    const uint8_t rec[14] = {station, 0, static_cast<uint8_t>(i % 101), 0x26, 0x12, 0x19,
                             static_cast<uint8_t>(i % 24 / 10 << 4 | i % 24 % 10), 0x30, 0x15, 0x45, 0x06,
                             static_cast<uint8_t>(i), 0, static_cast<uint8_t>(i % 3 == 0 ? 7 : 0)};
    bytes.append(reinterpret_cast<const char*>(rec), sizeof rec);
  }
  return bytes;
}

void Station_tables() {
  for (int c = 1; c <= Channel_count; ++c)
    for (int k = 1; k <= Controller_slots; ++k) {
      Controller_record& s = Channel_table[c].Slot[k];
      s.Kontr = static_cast<int16_t>(c * 32 + k);
      s.Retr_aadr = (c * 32 + k) % 97 == 0 ? 1 + (c + k) % 48 : 0;
    }
  Allocate_object_table(20001);
  Object_count = 20000;
  for (int p = 1; p <= Object_count; ++p) {
    Object_record& o = Object_table[static_cast<size_t>(p)];
    o.AT_KONTR = static_cast<int16_t>(32 + p % 4800);
    o.TUUP = p % 2 ? 20 : 32;
    o.AT_OBJ = p % 72;
    o.NIMI = "Objekt " + std::to_string(p);
  }
}

void BM_Evn_list_and_export(benchmark::State& state) {
  Station_tables();
  const std::string bytes = Day_file();
  const std::vector<std::string> header = {"Kontr.", "Link.a.", "Jrk.nr.", "Kuupäev", "Kellaaeg", "Sündmus", "Objekt"};
  size_t size = 0;
  for (auto _ : state) {
    const std::vector<Evn_row> rows = List_evn(Parse_evn(bytes));
    size = Evn_export_text(header, rows).size();
    benchmark::DoNotOptimize(size);
  }
  state.counters["records"] = Records;
  state.counters["export_bytes"] = static_cast<double>(size);
  Allocate_object_table(0);
}
BENCHMARK(BM_Evn_list_and_export)->Unit(benchmark::kMillisecond);

// The floor: each record decoded and its seven cells formatted, no grouping
// and no resolution.
void BM_Evn_decode_and_format(benchmark::State& state) {
  const std::string bytes = Day_file();
  size_t size = 0;
  for (auto _ : state) {
    size = 0;
    for (const Evn_record& r : Parse_evn(bytes)) {
      const Evn_meaning m = Evn_event_meaning(r);
      Evn_row row;
      row.cells[0] = "0";
      row.cells[1] = std::to_string(r.station);
      row.cells[2] = std::to_string(r.sequence);
      row.cells[3] = Evn_date_text(r);
      row.cells[4] = Evn_time_text(r);
      row.cells[5] = m.text;
      for (const std::string& c : row.cells) size += c.size();
    }
    benchmark::DoNotOptimize(size);
  }
  state.counters["records"] = Records;
}
BENCHMARK(BM_Evn_decode_and_format)->Unit(benchmark::kMillisecond);

}  // namespace
