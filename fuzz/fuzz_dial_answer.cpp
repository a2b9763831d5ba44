// The dial-out modem's answer reader on arbitrary octets from the modem,
// read the way the thread waits for the answer to a dial: nothing may make
// it read outside its buffers, hold the thread beyond its bounds or take a
// "BUSY" for a call that went out.
#include <cstddef>
#include <filesystem>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Channel_table.h"
#include "core/Globals.h"
#include "core/Settings_file.h"
#include "field/D_Out.h"
#include "platform/Serial_names.h"
#include "platform/Serial_port.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fake_serial_ports ports;
  static std::shared_ptr<Fake_serial_device> device = ports.Add("fuzz-com1");
  static bool once = [] {
    Set_default_settings();
    // The log lines of refused input go to a folder of their own.
    const std::filesystem::path logs = std::filesystem::temp_directory_path() / "pxr_fuzz_dial_answer";
    std::filesystem::create_directories(logs);
    Conf.data_path = logs.string() + "/";
    Set_serial_port_factory(&ports);
    Set_serial_port_map({{1, "fuzz-com1"}});
    Field_thread::Set_wait_hook([](int) {});
    Station_active = 1;
    return true;
  }();
  (void)once;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Dial_answer a = Classify_dial_answer(text);
  if (text.empty() && a != Dial_answer::none) __builtin_trap();
  if (Dial_answer_line(text) == "BUSY" && a != Dial_answer::not_out) __builtin_trap();

  Dial_out_record& d = Dial_out_table[1];
  d = Dial_out_record{};
  d.Port = 1;
  d.Baud_index = 8;
  d.In_use = 1;
  Comm_D_Out t(1, Thread_mark{});
  t.Start();
  device->Push(std::vector<uint8_t>(data, data + size));
  // The echo of a dial command may stand first, as an echoing modem sends it.
  const Comm_D_Out::Answer answer = t.Await_answer("ATD5551234\r\n");
  if (answer.text.size() > static_cast<size_t>(Comm_D_Out::Answer_max)) __builtin_trap();
  if (answer.text.size() > size) __builtin_trap();
  Dial_out_number[1].Put(std::string(reinterpret_cast<const char*>(data), std::min<size_t>(size, 24)));
  t.Pass();
  t.Pass();
  // The idle pass and the call: the call is over, whatever the modem said.
  if (d.Dial_out_dialling != 0) __builtin_trap();
  Dial_out_number[1].Take();
  device->Take_written();
  device->Clear_records();
  return 0;
}
