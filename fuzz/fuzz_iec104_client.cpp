// The master's IEC-104 client on arbitrary octets from a device: the APDU
// scan (stray octets, bad lengths, APDUs split over two reads), the
// sequence checks, the U-format handshakes and the ASDU reception behind
// them. Nothing it is given may make it read or write outside its buffers.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/Settings_file.h"
#include "core/Stand_in.h"
#include "iec_master/IEC_104_client.h"
#include "iec_master/IEC_acq.h"
#include "platform/Clock.h"
#include "tests/IEC_master_line.h"

namespace {
struct Setup {
  Fake_clock clock{Time_record{2026, 1, 1, 1, 0, 0, 0, 0}};
  Setup() {
    Set_default_settings();
    Conf.log_level = 0;
    Set_sys_clock(&clock);
    comm_IEC_acq::Set_wait_hook([](int) {});
    Station_active = 1;
    Allocate_object_table(3);
    Object_count = 2;
    for (int32_t p = 1; p <= Object_count; ++p) {
      Object_record& o = *Object_at(p);
      o.TUUP = p == 1 ? Type_BI : Type_AI;
      o.KONV_TUUP = Mode_IEC_IEC;
      o.AT_KONTR = 101;
      o.AT_OBJ = p;
      o.MAX_MAST_V = 100;
      o.Newest_slot = 1;
    }
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size < 2) return 0;
  // The GPRS medium: the scan goes on after the first APDU without a socket.
  Channel_record& ch = Configure_IEC_line(1, Protocol_iec_gprs_4, 1, 1, Prot_ver_IEC_104);
  ch.Slot[1].ASDU_aadr_pikkus = 2;
  ch.Slot[1].Inf_Obj_aadr_pikkus = 3;
  ch.Data_transfer_on = data[0] & 1;
  comm_IEC_acq t(1, 0, Thread_mark{});
  t.Link[1].Link_octets = 1;
  t.Link[1].ASDU_octets = 2;
  t.Link[1].IOA_octets = 3;
  // Ended: its log lines are dropped (no main thread runs them here).
  t.Terminate();
  Client_104& c = t.Client104();
  c.Send_sequence = static_cast<uint16_t>(data[0] >> 1);
  // The octets arrive in two reads, split where the second octet says.
  const size_t rest = size - 2;
  const size_t split = std::min<size_t>(data[1], rest);
  c.Apdu_buffer.assign(data + 2, data + 2 + split);
  t.Handle_104_APDUs(1);
  c.Apdu_buffer.insert(c.Apdu_buffer.end(), data + 2 + split, data + size);
  if (c.Apdu_buffer.size() > comm_IEC_acq::Buffer_octets) c.Apdu_buffer.resize(comm_IEC_acq::Buffer_octets);
  t.Handle_104_APDUs(1);
  Clear_stand_in_calls();
  return 0;
}
