// The IEC master's ASDU reception on arbitrary octets after a frame's link
// check: the header, the routing by cause, every element handler and the
// stores they make into a few objects of the controller. Nothing it is given
// may make it read or write outside the frame, the objects or the images.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/Settings_file.h"
#include "core/Stand_in.h"
#include "iec_master/IEC_acq.h"
#include "platform/Clock.h"
#include "platform/Main_loop.h"
#include "tests/IEC_master_line.h"

namespace {
struct Setup {
  Fake_clock clock{Time_record{2026, 1, 1, 1, 0, 0, 0, 0}};
  Setup() {
    Set_default_settings();
    Conf.log_level = 0;
    // The fuzzer's thread is the main thread: the log lines of reception run
    // at once, and the points' event-log lines go to a folder of its own.
    Mark_main_thread();
    char folder[] = "/tmp/pxr_fuzz_asdu_XXXXXX";
    if (mkdtemp(folder)) Conf.data_path = std::string(folder) + "/";
    Set_sys_clock(&clock);
    comm_IEC_acq::Set_wait_hook([](int) {});
    Station_active = 1;
    Allocate_object_table(9);
    Object_count = 8;
    const uint8_t types[] = {Type_BI, Type_BI_SGL_R, Type_BI_DBL, Type_BI_BIT_S, Type_AI, Type_AI, Type_II, Type_AI_D};
    for (int32_t p = 1; p <= Object_count; ++p) {
      Object_record& o = *Object_at(p);
      o.TUUP = types[p - 1];
      o.KONV_TUUP = (p & 1) ? Mode_IEC_IEC : Mode_IEC_RLV;
      o.AT_KONTR = 101;
      o.AT_OBJ = p;  // addresses 1..8
      // The bitstring point takes bit 20; the others are IEC 60870-5-103
      // elements 1 to 3.
      o.AT_VALJ_TUUP = p == 4 ? 20 : p % 3 + 1;
      o.YT_KONTR_1 = 1;
      o.YT_OBJ = p;
      o.MIN_MAST_V = (p & 2) ? -50 : 0;
      o.MAX_MAST_V = 100;
      o.LOKS = 0.01f * p;
      o.Newest_slot = 1;
    }
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size < 2) return 0;
  // First octet: balanced or not, cause length 2 (GPRS line), device variant;
  // both of the first two bits: an IEC 60870-5-103 device.
  const bool is_103 = (data[0] & 0x03) == 0x03;
  const uint8_t protocol = is_103              ? Protocol_iec
                           : (data[0] & 0x01) ? Protocol_iec_bal_d
                           : (data[0] & 0x02) ? Protocol_iec_gprs_4
                                              : Protocol_iec;
  Channel_record& ch = Configure_IEC_line(1, protocol, 1, 1, 0);
  Controller_record& c = ch.Slot[1];
  const int16_t variants[] = {0, 1, 2, 12};
  const int16_t variants_103[] = {102, 103, 103, 103};
  c.Configured_prot_ver = c.Prot_ver = (is_103 ? variants_103 : variants)[(data[0] >> 2) & 3];
  c.Variant_104 = (data[0] >> 4) & 7;
  comm_IEC_acq t(1, 0, Thread_mark{});
  t.Link[1].GI_active = data[0] >> 7;
  t.Link[1].Link_octets = 1;
  t.Link[1].ASDU_octets = 1;
  t.Link[1].IOA_octets = 2;
  // The rest is the frame's Rx1: link address, ASDU, checksum and end octet.
  const int n = static_cast<int>(std::min<size_t>(size - 1, comm_IEC_acq::Buffer_octets));
  std::copy(data + 1, data + 1 + n, t.Rx1);
  t.Rx1_count = n;
  t.Process_ASDU(8, 1);
  Clear_stand_in_calls();
  return 0;
}
