// A gateway's memory as a read brings it into the KV8 window: the words
// replace the image, the refresh the master asks for draws the header and
// the Ports and Devices grids, the Objects grid is filled for all devices
// and for one, and a few cells are typed. The image never grows past the
// gateway's memory and the grids never show more than its objects.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config_tools/KV8_class.h"
#include "config_tools/KV8_conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static KV8_transfer kv8;
  static TKV8_form form(kv8, "/nonexistent/");
  std::vector<KV8_word_cell> words;
  size_t at = 0;
  for (; at + 2 <= size && words.size() < static_cast<size_t>(KV8_image_words) + 8 && data[at] != 0xFE; at += 2)
    words.push_back({static_cast<uint16_t>(data[at] | data[at + 1] << 8), 1});
  KV8_config()->Replace_words(std::move(words));
  form.Refresh_all_grids(0);
  const int32_t n = KV8_config()->Device_count();
  const int32_t d = at < size ? data[at] % (n + 1) - 1 : -1;
  form.Fill_objects_grid(-1, -1);
  form.Fill_objects_grid(d, 2);
  static const char* const grids[] = {KV8_port_grid, KV8_device_grid, KV8_object_grid};
  static const char* const texts[] = {"0", "+", "70000", "-1", "2.5", "N", "DO_INVERT", "RS 485", "500", "x"};
  for (at += 1; at + 4 <= size; at += 4) {
    const char* grid = grids[data[at] % 3];
    const size_t c = data[at + 1] % 16, r = data[at + 2] % 40;
    form.Grid(grid).Set_cell(c, r, texts[data[at + 3] % 10]);
    form.Grid(grid).current_column = c;
    form.Grid(grid).current_row = r;
    form.Cell_edited(grid, c, r);
    if (!form.Kv8_idle()) form.Handle("Button9");
  }
  if (KV8_config()->Word_cell_count() > static_cast<size_t>(KV8_image_words) ||
      form.Row_count(KV8_object_grid) > static_cast<size_t>(KV8_max_objects))
    std::abort();
  return 0;
}
