// The KV8 gateway's image at its largest (28 devices, 999 objects): every
// address edit of the Objects grid recolours from the duplicate marks, and a
// change of an object count moves the records behind it, so each must fit
// in one 60 Hz frame (16.7 ms).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "config_tools/KV8_class.h"

namespace {

// 28 devices sharing 999 objects, addresses spread so that some collide.
void Fill(TKV8_class& image) {
  image.Resize_device_objects(0, KV8_max_objects - 27, -1);
  image.Set_status_objects();
  uint8_t a = 0, b = 0;
  for (int32_t g = 0; g < KV8_max_objects; ++g) {
    const int32_t w = image.Object_area() + 8 * g;
    image.Set_conf_word(w + 2, static_cast<uint16_t>(g % 900), a, b, 0xFFFF);
    image.Set_conf_word(w + 4, static_cast<uint16_t>(g % 700), a, b, 0xFFFF);
  }
}

void BM_KV8_rebuild_duplicate_tables(benchmark::State& state) {
  TKV8_class image(KV8_max_devices);
  Fill(image);
  for (auto _ : state) image.Rebuild_duplicate_tables();
  state.counters["objects"] = image.Objects_total();
}
BENCHMARK(BM_KV8_rebuild_duplicate_tables)->Unit(benchmark::kMillisecond);

// Device 0 one object longer and back: the records of all 27 other devices
// and their names move twice.
void BM_KV8_resize_device_0(benchmark::State& state) {
  TKV8_class image(KV8_max_devices);
  Fill(image);
  image.Resize_device_objects(0, KV8_max_objects - 28, -1);
  for (auto _ : state) {
    image.Resize_device_objects(0, KV8_max_objects - 27, -1);
    image.Resize_device_objects(0, KV8_max_objects - 28, -1);
  }
}
BENCHMARK(BM_KV8_resize_device_0)->Unit(benchmark::kMicrosecond);

}  // namespace
