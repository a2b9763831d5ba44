// The upper channels: the links toward the control centres (IEC 60870-5-101
// serial, IEC 60870-5-104, Ralvo slave), loaded from Ylem_kanal at every
// configuration load, and each one's place in the event ring.
//
// The configuration fields are written only by the loader, while no thread
// runs. The run-time fields are Shared: each upper-channel thread writes its
// own record's (and, as the sending member of a redundancy group, the
// leader's Ring_read_pos and Ring_overflow), the supervisor sets Alive_check,
// the event-ring writers push Ring_read_pos and set Ring_overflow.
#pragma once
#include <cstdint>
#include <string>

#include "core/Event_ring.h"
#include "core/Protocol_codes.h"
#include "core/Shared.h"

constexpr int Upper_channel_count = 20;

struct Upper_channel_record {
  uint8_t Kanal = 0;  // objects route to the channel by this number
  int16_t Port = 0;
  uint8_t Baud_index = 0;  // 1..12 into Baud_table, 0 for a rate not in it
  uint8_t Parity = 0;      // 2 even, 1 odd, 0 none
  uint8_t Group_leader = 0;  // first upper channel of the redundancy group, 0 for none
  Shared<uint8_t> Data_transfer_on;
  Shared<uint8_t> Passive_member;  // another member of the group is sending
  uint8_t Immediate_confirm = 0;
  uint8_t RTS_mode = 0;
  uint8_t In_use = 0;
  uint8_t Ralvo_aadr = 0;  // station served here; the IEC station's pause in ms
  uint8_t Juhtim_TS = 0;
  uint8_t Juhtim_TJ = 0;
  uint8_t Oleku_TS = 0;
  uint8_t Protocol_code = 0;
  uint8_t PROT_VER = 0;  // 104: an IEC-104 upper channel
  uint8_t Variant_104 = 0;
  uint8_t Changed_only = 0;  // 111: send only values that differ
  int32_t LINK_AADR = 0;
  int32_t ASDU_AADR = 0;
  uint8_t LINK_AADR_PIKKUS = 0;
  uint8_t ASDU_AADR_PIKKUS = 0;
  uint8_t INF_OBJ_AADR_PIKKUS = 0;
  int32_t Juhtim_BI_IEC_S = 0;
  int32_t Juhtim_BO_IEC_S = 0;
  int32_t Oleku_BI_IEC_S = 0;
  Shared<uint8_t> Alive_check;
  Shared<uint8_t> Link_state;     // 0 working, 1 failed, 251 failed by supervision, 255 unknown
  Shared<int32_t> Ring_read_pos;  // the event-ring position taken last
  Shared<uint8_t> Ring_overflow;  // the ring has overrun this reader
  std::string KOMMENTAAR;         // at most 20 characters
  Shared<uint8_t> End_of_init_sent;
};

// Records 1..20; record 0 is never used. Every load starts each upper
// channel's event-ring reading at Event_ring_write_index and its
// Upper_mark_slot at Time_mark_slot (core/Event_ring.h).
extern Upper_channel_record Upper_channel_table[Upper_channel_count + 1];

// Fills the table from Ylem_kanal (at most 20 rows, in key order), marks the
// stations the upper channels serve in the Ralvo tables, starts every upper
// channel's event-ring reading at the current write position and forms the
// redundancy groups. Without a database or a Ylem_kanal table a line is
// logged and the program runs on without upper channels.
void Load_upper_channels();
// Protocol_code of a PROTOKOLL text: "iec" 1, "iec_tcp_ip" 121, "ralvo" 2,
// anything else 0 (lower-cased and trimmed first).
uint8_t Upper_protocol_code_of(const std::string& keyword);
