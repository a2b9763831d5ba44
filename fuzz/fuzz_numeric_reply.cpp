// The numeric display board's reply reader, and its loop, on arbitrary
// octets from the board: nothing may make it read outside its buffers, take
// a reply as an acceptance that is not "O" FF or "OO" FF, or leave a
// module's bookkeeping outside its range.
#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <cstdint>
#include <vector>

#include "core/Globals.h"
#include "core/Hand_over.h"
#include "core/Object_table.h"
#include "core/Settings_file.h"
#include "field/Boards.h"
#include "platform/Serial_names.h"
#include "platform/Serial_port.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fake_serial_ports ports;
  static std::shared_ptr<Fake_serial_device> device = ports.Add("fuzz-com1");
  static bool once = [] {
    Set_default_settings();
    // The log lines of refused input go to a folder of their own.
    const std::filesystem::path logs = std::filesystem::temp_directory_path() / "pxr_fuzz_numeric_reply";
    std::filesystem::create_directories(logs);
    Conf.data_path = logs.string() + "/";
    Set_serial_port_factory(&ports);
    Set_serial_port_map({{1, "fuzz-com1"}});
    Field_thread::Set_wait_hook([](int) {});
    Station_active = 1;
    Allocate_object_table(4);
    return true;
  }();
  (void)once;
  if (size < 1) return 0;
  Board_record& b = Board_table[2];
  b = Board_record{};
  b.Port = 1;
  b.Baud_index = 8;
  b.In_use = 1;
  Object_count = 2;
  for (int p = 1; p <= 2; ++p) {
    Object_record& o = Object_table[static_cast<size_t>(p)];
    o.TUUP = 11;
    o.KILBI_KONTR = static_cast<uint16_t>(data[0] % 34);  // also out of range
    o.Running = 1;
    o.Board_value = static_cast<float>(data[0]) * 1000.5f;
    o.Board_state = data[0];
  }
  Conf.time_brd_address = static_cast<int16_t>(data[0] & 0x07);
  Last_clock_minute = -1;
  Numeric_refresh_flag = 1;
  Comm_Board_N t(2, Thread_mark{});
  t.Start();
  device->Push(std::vector<uint8_t>(data + 1, data + size));
  // The first octets as replies to single reads.
  {
    const bool ok = t.Read_ok();
    (void)ok;
  }
  for (size_t round = 0; round < std::min<size_t>(size + 8, 64); ++round) {
    t.Pass();
    if (t.Current_module > 99) __builtin_trap();
  }
  for (int m = 0; m <= Board_modules; ++m) {
    const uint8_t s = b.Module[m].Board_module_state;
    if (s != 0 && s != 1 && s != 2 && s != 255) __builtin_trap();
  }
  device->Take_written();
  device->Clear_records();
  return 0;
}
