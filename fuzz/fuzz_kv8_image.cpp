// A gateway's read as the master hands it over: (IOA, value) pairs stored
// into a read image, which then replaces the shown one and rebuilds its
// tables and duplicate marks; then a few edits driven by the same bytes.
// The image stays within the gateway's memory and never reads outside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "config_tools/KV8_class.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t devices = 10 + data[0] % 19;
  TKV8_class read(devices);
  read.Clear_image();
  size_t at = 1;
  uint8_t a = 0, b = 0;
  for (; at + 4 <= size && at < 1 + 4 * 4000; at += 4) {
    const int32_t ioa = data[at] | data[at + 1] << 8 | (data[at] & 1) << 16;
    const auto value = static_cast<uint16_t>(data[at + 2] | data[at + 3] << 8);
    read.Set_conf_word(ioa - 0xEC00, value, a, b, 0xFFFF);
  }
  TKV8_class image(devices);
  image.Replace_words(read.Take_words());
  for (int ops = 0; at + 3 <= size && ops < 64; at += 3, ++ops) {
    const int32_t d = data[at] % 30 - 1, v = data[at + 1], p = data[at + 2] % 40 - 1;
    switch (data[at] % 5) {
      case 0: image.Resize_device_objects(d, v, p); break;
      case 1: image.Copy_device_objects(d, v % 30); break;
      case 2: image.Update_up_address(d, p, v); break;
      case 3: image.Update_down_address(d, p, v % 10, v); break;
      default: image.Down_address_colour(d, p + v); break;
    }
  }
  image.Set_status_objects();
  image.Rebuild_duplicate_tables();
  if (image.Word_cell_count() > static_cast<size_t>(KV8_image_words) ||
      image.Name_count() > static_cast<size_t>(KV8_max_objects))
    std::abort();
  return 0;
}
