// The ASDU level of the controlled station on whatever a centre sends: each
// input is a few ASDUs (a length octet before each) for an upper channel
// whose address lengths and variant the first octets pick, over a small
// table of objects of every kind that takes commands. Between the ASDUs the
// acquisition side reports a result for the command slot, and the station
// builds its answers; every frame it builds must be a whole FT1.2 frame that
// fits its buffer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/Settings_file.h"
#include "core/Upper_channel_table.h"
#include "platform/Clock.h"
#include "platform/Main_loop.h"
#include "upper/IEC_com.h"
#include "upper/IEC_data.h"

namespace {

Fake_clock& Clock_of_the_run() {
  static Fake_clock clock{Time_record{2026, 10, 5, 9, 8, 7, 12, 345}};
  return clock;
}

void Once() {
  static const bool done = [] {
    char tmpl[] = "/tmp/pxr_fuzz_XXXXXX";
    const char* p = mkdtemp(tmpl);
    Set_default_settings();
    Conf.data_path = std::string(p ? p : "/tmp") + "/";
    Mark_main_thread();
    Set_sys_clock(&Clock_of_the_run());
    // The clock the time tags of the seeds are checked against.
    Current_time_record.Set(Clock_of_the_run().Local_now());
    comm_IEC_retr::Set_no_waits(true);
    Reset_event_ring();
    return true;
  }();
  (void)done;
}

struct Object_kind {
  uint8_t tuup, mode;
  int32_t id;
};
// Commands for every route, the interrogation of the lower level, a
// failure reset, and monitored objects for the interrogations and the read
// command; the seeds add the commands with time tag and the test command.
constexpr Object_kind Kinds[] = {
    {Type_BO_S_E, Mode_IEC_IEC, 4711}, {Type_BO_D_E, Mode_MOD_IEC, 4712}, {Type_AO, Mode_MOD_IEC, 4713},
    {Type_AO_BOS, Mode_MOD_IEC, 4714}, {Type_AO, Mode_IEC_IEC, 4715},     {Type_BO_S_E, Mode_INTERNAL, 999797},
    {Type_BO_S_E, Mode_RST_BI_F, 4717}, {Type_BI, Mode_IEC_IEC, 4718},    {Type_BI_DBL, Mode_RLV_IEC, 4719},
    {Type_AI, Mode_IEC_IEC, 4720},     {Type_II, Mode_IEC_IEC, 4721},     {Type_BO_S_E, Mode_INTERNAL, 999805},
};
constexpr int Object_total = static_cast<int>(sizeof Kinds / sizeof Kinds[0]);
constexpr size_t Longest_asdu = 253;

void Set_up_tables(const uint8_t* head) {
  for (auto& u : Upper_channel_table) u = Upper_channel_record{};
  Upper_channel_record& up = Upper_channel_table[1];
  up.In_use = 1;
  up.Kanal = 1;
  up.Protocol_code = Upper_protocol_IEC_104;
  static constexpr uint8_t Versions[] = {104, 1, 2, 7, 11, 128};
  up.PROT_VER = Versions[head[0] % sizeof Versions];
  up.Variant_104 = (head[0] & 0x40) ? 107 : 109;
  up.Changed_only = (head[0] & 0x80) ? 111 : 0;
  up.Immediate_confirm = head[1] & 0x01;
  up.LINK_AADR = 1;
  up.ASDU_AADR = 1 + (head[1] >> 4);
  up.LINK_AADR_PIKKUS = 1;
  up.ASDU_AADR_PIKKUS = 1 + ((head[1] >> 1) & 0x01);
  up.INF_OBJ_AADR_PIKKUS = 1 + ((head[1] >> 2) & 0x03) % 3;
  up.Juhtim_BO_IEC_S = 112;
  up.End_of_init_sent = 1;
  up.Ring_read_pos = Event_ring_write_index.load();

  // Only these two channels are in use; the others stay as the program
  // start left them (the whole table is too slow to reset for every input).
  Channel_table[4] = Channel_record{};
  Channel_table[Channel_count] = Channel_record{};
  Channel_record& ch = Channel_table[4];
  ch.In_use = 1;
  ch.Protocol_code = head[2] % 2 ? Protocol_modbus : Protocol_iec;
  ch.Slot[2].Kontr = 5;
  ch.Slot[2].In_use = 1;
  ch.Slot[2].Prot_ver = head[2] >> 4;
  Channel_table[Channel_count].In_use = 1;

  Allocate_object_table(Object_total + 1);
  Object_count = Object_total;
  for (int p = 1; p <= Object_total; ++p) {
    Object_record& o = Object_table[static_cast<size_t>(p)];
    o.MOOTMISE_ID = Kinds[p - 1].id;
    o.TUUP = Kinds[p - 1].tuup;
    o.KONV_TUUP = Kinds[p - 1].mode;
    o.YT_KONTR_1 = 1;
    o.YT_OBJ = 100 + p;
    o.AT_KONTR = 5;
    o.AT_OBJ = 17 + p;
    o.MIN_MAST_V = -100;
    o.MAX_MAST_V = 100;
    o.LOKS = 5;
    o.Ctrl_channel = (head[2] & 0x02) ? 2 : 0;
    o.Newest_slot = 1;
    o.Upper_read_slot[1] = 1;
    o.Running = (head[2] >> p) & 0x01;
    o.Cur_type_id = o.TUUP == Type_AI ? 13 : o.TUUP == Type_II ? 15 : 1;
  }
  Rebuild_object_index();
}

// A frame of the station: 0x68 L L 0x68 C A ASDU CS 0x16, inside its buffer.
void Check_frame(const comm_IEC_retr& t) {
  const int n = t.Answer_length;
  if (n == 0) return;
  if (n < 8 || n > static_cast<int>(sizeof t.Answer_frame)) abort();
  const uint8_t* f = t.Answer_frame;
  if (f[0] != 0x68 || f[3] != 0x68 || f[1] != f[2] || f[1] != n - 6 || f[n - 1] != 0x16) abort();
  uint8_t sum = 0;
  for (int i = 4; i < n - 2; ++i) sum = static_cast<uint8_t>(sum + f[i]);
  if (f[n - 2] != sum) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  Once();
  Set_up_tables(data);
  auto t = std::make_unique<comm_IEC_retr>(1, Thread_mark{});
  t->Open_IEC_uplink();
  size_t at = 3;
  uint8_t frame[1 + 300];
  while (at < size) {
    // No link carries a longer ASDU (FT1.2: L of 255 less the control and
    // address octets; IEC-104: 253 less the control fields), so none longer
    // reaches the station.
    const size_t want = data[at] < Longest_asdu ? data[at] : Longest_asdu;
    ++at;
    const size_t n = want < size - at ? want : size - at;
    frame[0] = 0x01;  // the link address octet before the ASDU
    for (size_t i = 0; i < n && i < sizeof frame - 1; ++i) frame[1 + i] = data[at + i];
    const int length = 1 + static_cast<int>(n < sizeof frame - 1 ? n : sizeof frame - 1);
    at += n;
    t->Answer_length = 0;
    Parse_ASDU(*t, frame, length);
    Check_frame(*t);
    // The acquisition side reports what the next octet says.
    if (at < size) Channel_table[4].Slot[2].TC_operation_type = static_cast<uint16_t>(data[at] % 8);
    for (int pass = 0; pass < 4; ++pass) {
      t->Answer_length = 0;
      Send_data(*t);
      Check_frame(*t);
    }
  }
  t.reset();
  Allocate_object_table(0);
  return 0;
}
