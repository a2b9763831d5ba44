// The IEC-104 upper channel that the station's tests and benchmarks serve:
// link and ASDU address 1, a two-octet common address and three-octet object
// addresses, initialisation already ended, reading from the present end of
// the event ring. No test framework here, so the benchmarks can use it.
#pragma once
#include <cstdint>

#include "core/Code_tables.h"
#include "core/Event_ring.h"
#include "core/Object_table.h"
#include "core/Upper_channel_table.h"

inline Upper_channel_record& Set_up_IEC104_upper(int u, uint8_t kanal) {
  Upper_channel_record& up = Upper_channel_table[u];
  up.In_use = 1;
  up.Kanal = kanal;
  up.Protocol_code = Upper_protocol_IEC_104;
  up.PROT_VER = 104;
  up.LINK_AADR = 1;
  up.ASDU_AADR = 1;
  up.LINK_AADR_PIKKUS = 1;
  up.ASDU_AADR_PIKKUS = 2;
  up.INF_OBJ_AADR_PIKKUS = 3;
  up.End_of_init_sent = 1;
  up.Ring_read_pos = Event_ring_write_index.load();
  return up;
}

// Objects 1 to n as single points 101, 102, ... of upper channel 1, running,
// each read up to its first slot.
inline void Set_up_digital_points_of_upper_1(int n) {
  Allocate_object_table(n + 1);
  Object_count = n;
  for (int p = 1; p <= n; ++p) {
    Object_record& o = Object_table[static_cast<size_t>(p)];
    o.YT_KONTR_1 = 1;
    o.YT_OBJ = 100 + p;
    o.TUUP = Type_BI;
    o.KONV_TUUP = Mode_IEC_IEC;
    o.Newest_slot = 1;
    o.Upper_read_slot[1] = 1;
    o.Running = 1;
  }
}
