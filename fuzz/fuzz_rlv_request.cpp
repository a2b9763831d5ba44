// The Ralvo slave's request reader and answers on arbitrary octets from its
// serial line: the first octet picks the upper channel's PROT_VER, the rest
// is what a master (or noise) sends. Stations 1..48 are served with relayed
// devices and command objects, so every function reaches its images and
// slots. Nothing may read or write outside a buffer or an image, and every
// answer must fit its buffer with a right sum.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/Ralvo_images.h"
#include "core/Settings_file.h"
#include "core/Upper_channel_table.h"
#include "platform/Clock.h"
#include "platform/Main_loop.h"
#include "platform/Serial_names.h"
#include "platform/Serial_port.h"
#include "upper/RLV_retr.h"

namespace {
struct Line {
  Fake_serial_ports ports;
  std::shared_ptr<Fake_serial_device> device = ports.Add("fuzz-com1");
  Fake_clock clock{Time_record{2026, 3, 0, 7, 14, 5, 9, 0}};
  Line() {
    // The end's log line is a synchronised call: this thread is the main one.
    Mark_main_thread();
    Set_default_settings();
    Conf.log_level = 0;
    Set_serial_port_factory(&ports);
    Set_serial_port_map({{1, "fuzz-com1"}});
    Set_sys_clock(&clock);
    comm_RLV_retr::Set_wait_hook([](int) {});
    Upper_channel_record& up = Upper_channel_table[1];
    up.Kanal = 11;
    up.Port = 1;
    up.Baud_index = 8;
    up.In_use = 1;
    up.Protocol_code = Upper_protocol_Ralvo;
    up.Ralvo_aadr = 3;
    up.Juhtim_TJ = 9;
    Channel_record& relay = Channel_table[1];
    relay.Protocol_code = Protocol_ralvo;
    relay.In_use = 1;
    Channel_record& iec = Channel_table[2];
    iec.Protocol_code = Protocol_iec;
    iec.In_use = 1;
    iec.Slot[1].In_use = 1;
    iec.Slot[1].Kontr = 101;
    for (int k = 1; k <= Controller_slots; ++k) {
      relay.Slot[k].In_use = 1;
      relay.Slot[k].Retr_aadr = k;
      relay.Slot[k].Control_channel = 255;
    }
    Allocate_object_table(RLV_station_count + 1);
    Object_count = RLV_station_count;
    for (int s = 1; s <= RLV_station_count; ++s) {
      RLV_served_stations[s] = 1;
      RLV_station_flags[s] = 0;
      RLV_station_state[s] = 1;
      Object_record& o = Object_table[static_cast<size_t>(s)];
      o.TUUP = Type_BO_S_SE;
      o.KONV_TUUP = Mode_IEC_RLV;
      o.YT_KONTR_1 = static_cast<uint16_t>(s);
      o.YT_OBJ = s % 8;
      o.AT_KONTR = 101;
    }
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Line line;
  if (size < 1) return 0;
  Upper_channel_table[1].PROT_VER = data[0];
  comm_RLV_retr t(1, Thread_mark{});
  t.Open_RLV_uplink();
  line.device->Take_written();
  line.device->Push(std::vector<uint8_t>(data + 1, data + size));
  // A pass reads at least one octet or fails a read; the input runs out.
  for (size_t round = 0; round < 3 * size + 3; ++round) {
    t.RLV_retr_pass();
    if (t.Step == 2) {
      if (t.Answer_length < 3 || t.Answer_length > RLV_answer_capacity) __builtin_trap();
      if (t.Answer[t.Answer_length - 1] != RLV_sum(t.Answer, t.Answer_length - 1)) __builtin_trap();
    }
    for (int k = 1; k <= Controller_slots; ++k) Channel_table[1].Slot[k].TC_operation_type = 0;
    Channel_table[2].Slot[1].TC_operation_type = 0;
  }
  line.device->Take_written();
  line.device->Clear_records();
  return 0;
}
