// The meter thread on arbitrary bytes from a meter: on a fake serial line it
// reads them as the identification and the data block of one exchange and
// parses what passes its checks; the readout parser and the "DI:" parser
// also take the bytes as they are. Nothing it is given may make it read or
// write outside its buffers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/Settings_file.h"
#include "field/Meter_acq.h"
#include "platform/Serial_names.h"
#include "platform/Serial_port.h"

namespace {
constexpr int16_t Key = 31;

struct Setup {
  Fake_serial_ports ports;
  std::shared_ptr<Fake_serial_device> device = ports.Add("fuzz-meter");
  Setup() {
    Set_default_settings();
    Conf.port_failure_causes_restart = 0;
    Conf.error_count_for_reinit = 1000000;
    Set_serial_port_factory(&ports);
    Set_serial_port_map({{4, "fuzz-meter"}});
    Field_thread::Set_wait_hook([](int) {});
    Station_active = 1;
    Channel_record& ch = Channel_table[1];
    ch.In_use = 1;
    ch.Protocol_code = Protocol_meter;
    ch.Port = 4;
    ch.Baud_index = 8;
    ch.KANALI_K_INTERV = -16;
    ch.Controller_count = 1;
    ch.Slot[1].In_use = 1;
    ch.Slot[1].Kontr = Key;
    // Readout objects at short identifiers and with sub-numbers, inputs 1..6.
    Allocate_object_table(1 + 16 + 6);
    int32_t p = 0;
    for (int i = 0; i < 16; ++i) {
      Object_record& o = Object_table[++p];
      o.TUUP = Type_AI;
      o.AT_KONTR = Key;
      o.AT_OBJ = i < 8 ? i : 180 + i;
      o.AT_VALJ_TUUP = i % 3;
      o.MAX_MAST_V = 1000;
      o.Decimal_shift = static_cast<uint8_t>(i % 4);
    }
    for (int i = 1; i <= 6; ++i) {
      Object_record& o = Object_table[++p];
      o.TUUP = Type_BI;
      o.AT_KONTR = Key;
      o.AT_OBJ = i;
    }
    Object_count = p;
    Rebuild_object_index();
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size < 1) return 0;
  const int n = static_cast<int>(size - 1);
  const uint8_t* bytes = data + 1;
  switch (data[0] % 3) {
    case 0: {
      comm_Meter_acq t(1, Thread_mark{});
      t.Start();
      t.Pass();  // the first pass: the line cleared, the meter picked
      setup.device->Take_written();
      setup.device->Push(std::vector<uint8_t>(bytes, bytes + n));
      for (int i = 0; i < 8 && t.Step_state != comm_Meter_acq::Meter_next; ++i) t.Pass();
      t.Close_port();
      // The fake line keeps what it saw: not across inputs.
      setup.device->Take_written();
      setup.device->Clear_records();
      break;
    }
    case 1: {
      // The parser is handed a copy of exactly what came.
      std::vector<uint8_t> block(bytes, bytes + n);
      if (!block.empty()) block[0] = 0x02;
      Meter_parse_readout(block.data(), static_cast<int>(block.size()), Key);
      Meter_block_ok(block.data(), static_cast<int>(block.size()));
      break;
    }
    default: {
      std::vector<uint8_t> message(bytes, bytes + n);
      Meter_parse_DI(message.data(), static_cast<int>(message.size()), Key);
      Meter_identification_ok(message.data(), static_cast<int>(message.size()));
      break;
    }
  }
  return 0;
}
