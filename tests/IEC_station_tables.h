// What the controlled station's tests, and its serial frame reader's fuzz
// target, set up in the shared tables: an IEC 60870-5-101 upper channel,
// changes stored as an acquisition thread stores them, and command slots
// cleared. No test framework here, so the fuzz target can use it.
#pragma once
#include <cstdint>

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Command_codes.h"
#include "core/Event_ring.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/Upper_channel_table.h"

// Upper channel u on serial port 1 at 115200 baud, link address `link`,
// common address 1, with the given address lengths; initialisation already
// ended, reading from the present end of the event ring.
inline Upper_channel_record& Set_up_IEC101_upper(int u, uint8_t kanal, int32_t link, uint8_t link_octets,
                                                 uint8_t ca_octets, uint8_t ioa_octets) {
  Upper_channel_record& up = Upper_channel_table[u];
  up = Upper_channel_record{};
  up.In_use = 1;
  up.Kanal = kanal;
  up.Protocol_code = Upper_protocol_IEC;
  up.PROT_VER = 7;
  up.Port = 1;
  up.Baud_index = 12;
  up.LINK_AADR = link;
  up.ASDU_AADR = 1;
  up.LINK_AADR_PIKKUS = link_octets;
  up.ASDU_AADR_PIKKUS = ca_octets;
  up.INF_OBJ_AADR_PIKKUS = ioa_octets;
  up.End_of_init_sent = 1;
  up.Ring_read_pos = Event_ring_write_index.load();
  return up;
}

// A table of n single-point objects 1..n routed to upper channel kanal at
// object addresses 101.., read by upper channel 1 from their first slot.
inline void Set_up_objects(int n, uint8_t kanal) {
  Allocate_object_table(n + 1);
  Object_count = n;
  for (int p = 1; p <= n; ++p) {
    Object_record& o = Object_table[static_cast<size_t>(p)];
    o.YT_KONTR_1 = kanal;
    o.YT_OBJ = 100 + p;
    o.TUUP = Type_BI;
    o.Newest_slot = 1;
    o.Upper_read_slot[1] = 1;
  }
}

// A new value of object p as an acquisition thread stores it, pending for
// upper channel 1.
inline void Store_change(int p, double value, uint8_t type, uint8_t cause = 3, int16_t quality = 0) {
  Object_record& o = Object_table[p];
  Ring_slot s;
  s.value = value;
  s.type_id = type;
  s.cause = cause;
  s.quality = quality;
  s.time = Slot_time{12345, 7, 8, 9, 10, 26, Slot_source_device};
  const int next = o.Newest_slot % Ring_slots + 1;
  o.Object_value_ring.Set(next, s);
  o.Newest_slot = static_cast<uint8_t>(next);
  o.Cur_type_id = type;
  o.Upper_pending[1] = 1;
  Put_event(p, 1);
}

// No command requested, counted down or held in any controller slot.
inline void Clear_command_slots() {
  for (auto& c : Channel_table) {
    c.TC_request = 0;
    c.TC_time_count = 0;
    for (auto& k : c.Slot) {
      k.Kontr = 0;
      k.TC_operation_type = TC_none;
    }
  }
}
