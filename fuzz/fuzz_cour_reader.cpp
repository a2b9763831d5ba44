// The Courier-type reply reader and item walk on arbitrary bytes from a
// controller: the thread reads them from a fake port as the reply of its
// current slot (address length 1 to 3), checks them and decodes what passes
// into the objects; and the item walk alone takes them as the user data of
// a reply to a cell list. Nothing it is given may make it read or write
// outside its buffers or the objects' rings.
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
#include "field/COUR_acq.h"
#include "platform/Serial_names.h"
#include "platform/Serial_port.h"

namespace {
constexpr int Ch = 1;

struct Setup {
  Fake_serial_ports ports;
  std::shared_ptr<Fake_serial_device> device = ports.Add("fuzz-com4");
  Setup() {
    Set_default_settings();
    Set_serial_port_factory(&ports);
    Set_serial_port_map({{4, "fuzz-com4"}});
    Field_thread::Set_wait_hook([](int) {});
    Station_active = 1;
    // Analogs, points and status objects of both modes at cells 1..8.
    const uint8_t types[] = {Type_AI, Type_BI, Type_BI_F, Type_II};
    Allocate_object_table(1 + 8 * 4 * 2);
    int32_t p = 0;
    for (int cell = 1; cell <= 8; ++cell)
      for (uint8_t type : types)
        for (int mode = 0; mode < 2; ++mode) {
          Object_record& o = Object_table[++p];
          o.Own_position = p;
          o.MOOTMISE_ID = p;
          o.TUUP = type;
          o.AT_KONTR = 21;
          o.AT_OBJ = cell;
          o.AT_VALJ_TUUP = type == Type_BI_F ? (mode ? Cour_status_mark_c : Cour_status_mark_t) | cell : cell;
          o.KONV_TUUP = mode ? Mode_COR_RLV : Mode_COR_IEC;
          o.YT_KONTR_1 = static_cast<uint16_t>(cell * 7);  // some beyond the 48 stations
          o.YT_OBJ = cell * 11;
          o.MAX_MAST_V = 100;
          o.LOKS = 0.01f;
          o.Newest_slot = 1;
        }
    Object_count = p;
    Rebuild_object_index();
  }
};

void Line(uint8_t octets) {
  Channel_record& ch = Channel_table[Ch];
  ch = Channel_record{};
  ch.Kanal = Ch;
  ch.Protocol_code = Protocol_iec_cour;
  ch.Port = 4;
  ch.Baud_index = 9;
  ch.In_use = 1;
  ch.Controller_count = 1;
  Controller_record& c = ch.Slot[1];
  c.In_use = 1;
  c.Kontr = 21;
  c.Link_aadr = 0x030201;
  c.Link_aadr_pikkus = octets;
  c.Prot_ver = 7;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size < 2) return 0;
  const uint8_t how = data[0];
  ++data;
  --size;
  if (how & 1) {
    // The item walk after a cell list of up to 8 cells.
    Cour_slot slot;
    slot.Cell_count = static_cast<uint8_t>((how >> 1) % 9);
    for (int i = 1; i <= slot.Cell_count; ++i) slot.Cell_list[i] = static_cast<uint16_t>(i);
    uint8_t advance = 1;
    std::vector<double> reported;
    Cour_reply_context cx;
    cx.slot = &slot;
    cx.advance_flag = &advance;
    cx.kontr = 21;
    cx.prot_ver = (how & 2) ? 7 : 3;
    cx.reported = &reported;
    COUR_decode_items(data, static_cast<int>(size), cx);
    return 0;
  }
  Line(static_cast<uint8_t>((how >> 1) % 4));  // 0 stands for one byte
  comm_COUR_acq t(Ch, Thread_mark{});
  t.Start();
  t.Pass();  // the loop's start: the line purged
  setup.device->Take_written();
  t.Current_controller = 1;
  t.Step_state = Cour_receive;
  setup.device->Push(std::vector<uint8_t>(data, data + size));
  t.Pass();
  t.Close_port();
  return 0;
}
