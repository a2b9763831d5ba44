// The controlled station's serial frame reader on whatever a line carries:
// the first octet picks the link-address length (0..3) and whether frames
// with FCV count, the rest arrives on a fake serial port, and the station
// runs its passes until the octets are used up. Every answer it builds must
// be a whole FT1.2 frame that fits its buffer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "codec/FT12.h"
#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/Settings_file.h"
#include "core/Upper_channel_table.h"
#include "platform/Clock.h"
#include "platform/Main_loop.h"
#include "platform/Serial_names.h"
#include "platform/Serial_port.h"
#include "tests/IEC_station_tables.h"
#include "upper/IEC_com.h"

namespace {

Fake_serial_ports& Ports() {
  static Fake_serial_ports ports;
  return ports;
}

std::shared_ptr<Fake_serial_device>& Device() {
  static std::shared_ptr<Fake_serial_device> d;
  return d;
}

void Once() {
  static const bool done = [] {
    char tmpl[] = "/tmp/pxr_fuzz_XXXXXX";
    const char* p = mkdtemp(tmpl);
    Set_default_settings();
    Conf.data_path = std::string(p ? p : "/tmp") + "/";
    Conf.log_level = 0;
    // A negative count never re-opens: the port stays the fake one.
    Conf.error_count_for_reinit = -2;
    Mark_main_thread();
    static Fake_clock clock{Time_record{2026, 10, 5, 9, 8, 7, 12, 345}};
    Set_sys_clock(&clock);
    comm_IEC_retr::Set_no_waits(true);
    Reset_event_ring();
    Allocate_object_table(1);
    Object_count = 0;
    Station_active = 1;
    Device() = Ports().Add("fuzz_line");
    Set_serial_port_factory(&Ports());
    Set_serial_port_map({{1, "fuzz_line"}});
    return true;
  }();
  (void)done;
}

bool Answer_whole(const comm_IEC_retr& t) {
  const int n = t.Answer_length;
  if (n == 0) return true;
  if (n < 0 || n > static_cast<int>(sizeof t.Answer_frame)) return false;
  const uint8_t* f = t.Answer_frame;
  if (f[0] == ft12::Fixed_start)
    return n == t.Link_octets + 4 && f[n - 2] == ft12::Checksum(f + 1, n - 3) && f[n - 1] == ft12::End;
  return ft12::Variable_frame_ok(f, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Once();
  if (size < 1) return 0;
  Set_up_IEC101_upper(1, 7, 5, data[0] & 0x03, static_cast<uint8_t>(1 + ((data[0] >> 2) & 1)),
                      static_cast<uint8_t>(1 + ((data[0] >> 3) % 3)));
  Device()->Take_written();
  Device()->Clear_records();
  auto t = std::make_unique<comm_IEC_retr>(static_cast<uint8_t>(1), Thread_mark{});
  t->Open_IEC_uplink();
  if (!t->Serial_mode()) abort();
  Device()->Push(std::vector<uint8_t>(data + 1, data + size));
  // Each receiving pass takes at least one octet; a sending pass follows
  // an accepted frame.
  for (size_t i = 0; i < 2 * size + 4; ++i) {
    t->IEC_retr_pass();
    if (!Answer_whole(*t)) abort();
  }
  t->End_IEC_retr();
  return 0;
}
