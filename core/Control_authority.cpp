/*
 * Moves the right to command by rewriting Ctrl_channel in the object records, and for the Ralvo
 * pair also Control_channel in the controller slots, then brings the indications in line. Each
 * public routine walks the object table from position 1 and stops at the first position without a
 * record. Giving back copies the configured channel again, so no earlier holder is remembered. The
 * group switch reports through its own block of status objects and asks for a save; the take and
 * release routines report per upper channel and ask for none.
 */
#include "core/Control_authority.h"

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Object_persistence.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "core/Ralvo_images.h"
#include "core/Upper_channel_table.h"

namespace {

// An upper channel number among the object's destinations; numbers above 255
// name no upper channel.
bool Routed_to(const Object_record& o, uint16_t kanal) {
  for (uint16_t d : {o.YT_KONTR_1, o.YT_KONTR_2, o.YT_KONTR_3, o.YT_KONTR_4, o.YT_KONTR_5})
    if (d <= 255 && d == kanal) return true;
  return false;
}

bool Mode_of_IEC_authority(uint8_t m) {
  return m == Mode_RLV_IEC || m == Mode_IEC_IEC || m == Mode_COR_IEC || m == Mode_DNP_IEC;
}

// Mode_RLV_IEC is in this set and in the IEC set above, so an object of that mode follows
// whichever of the two kinds of authority command ran last.
bool Mode_of_Ralvo_authority(uint8_t m) {
  return m == Mode_RLV_IEC || m == Mode_IEC_RLV || m == Mode_COR_RLV || m == Mode_DNP_RLV;
}

bool Upper_record(int r) { return r >= 1 && r <= Upper_channel_count; }

// An upper channel's authority indication: its status object and the
// status bit of its Ralvo station (set while the channel does NOT hold the
// authority), recorded as a station event. A channel without a status
// object (0) has none to set.
void Show_authority(const Upper_channel_record& u, bool holds) {
  if (holds) {
    if (u.Juhtim_BI_IEC_S != 0) Set_BI_status_object(u.Juhtim_BI_IEC_S, 1);
    Clear_status_bit(u.Ralvo_aadr, u.Juhtim_TS, 1);
  } else {
    Set_status_bit(u.Ralvo_aadr, u.Juhtim_TS, 1);
    if (u.Juhtim_BI_IEC_S != 0) Set_BI_status_object(u.Juhtim_BI_IEC_S, 0);
  }
}

void Show_holder(int upper_no) {
  // The others go off first and the holder on last: no two channels are shown as holders on the
  // way, and the holder's indication wins if records share a status object.
  for (int r = 1; r <= Upper_channel_count; ++r)
    if (r != upper_no) Show_authority(Upper_channel_table[r], false);
  Show_authority(Upper_channel_table[upper_no], true);
}

void Show_no_holder() {
  for (int r = 1; r <= Upper_channel_count; ++r) Show_authority(Upper_channel_table[r], false);
}

}  // namespace

void Switch_control_authority(int32_t code, uint8_t on) {
  // The id may come from a centre's command: only the command objects'
  // range names a group and a channel.
  if (code < Authority_command_first || code > Authority_command_last) return;
  // 999837 gives 37, so group 3 and channel 7; its status object below is 999930 + 7 = 999937.
  // Channel digit 0 becomes Local_control_channel.
  const int group = (code % 100) / 10;
  const int channel = code % 10;
  const uint8_t target = channel == 0 ? Local_control_channel : static_cast<uint8_t>(channel);

  for (int32_t p = 1; p <= Object_count; ++p) {
    Object_record* o = Object_at(p);
    if (!o) break;
    if (!Is_digital_output_code(o->TUUP) || !Mode_toward_IEC(o->KONV_TUUP) || o->GRUPI_ID != group)
      continue;
    // Local control reaches every object of the group.
    if (target != Local_control_channel && !Routed_to(*o, target)) continue;
    // Taking back restores each object's own configured channel, so the objects of one group may
    // return to different channels.
    o->Ctrl_channel = on == 1 ? target : o->YT_JUHT_KANAL;
  }

  const int32_t first = Authority_status_first + 10 * group;
  if (on == 1) {
    Set_BI_status_object(first + channel, 1);
    for (int j = 0; j <= 9; ++j)
      if (j != channel) Set_BI_status_object(first + j, 0);
  } else {
    Set_BI_status_object(first + channel, 0);
  }
  Object_save_request = 1;
}

void Take_control_authority(int upper_no, int group_no) {
  // Both arguments are record numbers, not Kanal values. If record group_no has Kanal 3 and record
  // upper_no has Kanal 4, the objects routed to 3 get Ctrl_channel 4.
  if (!Upper_record(upper_no) || !Upper_record(group_no)) return;
  const uint8_t group_kanal = Upper_channel_table[group_no].Kanal;
  const uint8_t kanal = Upper_channel_table[upper_no].Kanal;
  for (int32_t p = 1; p <= Object_count; ++p) {
    Object_record* o = Object_at(p);
    if (!o) break;
    if (Mode_of_IEC_authority(o->KONV_TUUP) && Routed_to(*o, group_kanal)) o->Ctrl_channel = kanal;
  }
  Show_holder(upper_no);
}

void Release_control_authority() {
  for (int32_t p = 1; p <= Object_count; ++p) {
    Object_record* o = Object_at(p);
    if (!o) break;
    // Routing is not looked at here, so objects of these modes moved by Switch_control_authority
    // go back too.
    if (Mode_of_IEC_authority(o->KONV_TUUP)) o->Ctrl_channel = o->YT_JUHT_KANAL;
  }
  Show_no_holder();
}

void RLV_take_control(int upper_no) {
  if (!Upper_record(upper_no)) return;
  const uint8_t kanal = Upper_channel_table[upper_no].Kanal;
  for (int c = 1; c <= Channel_count; ++c)
    for (int s = 1; s <= Controller_slots; ++s) {
      Controller_record& k = Channel_table[c].Slot[s];
      // A slot at 255 is left out of the take and keeps that value. Objects below are chosen by
      // mode alone, with no check of their destinations.
      if (k.Control_channel != 255) k.Control_channel = kanal;
    }
  for (int32_t p = 1; p <= Object_count; ++p) {
    Object_record* o = Object_at(p);
    if (!o) break;
    if (Mode_of_Ralvo_authority(o->KONV_TUUP)) o->Ctrl_channel = kanal;
  }
  Show_holder(upper_no);
}

void RLV_release_control() {
  for (int c = 1; c <= Channel_count; ++c)
    for (int s = 1; s <= Controller_slots; ++s) {
      Controller_record& k = Channel_table[c].Slot[s];
      k.Control_channel = k.Juhtim_kanal;
    }
  for (int32_t p = 1; p <= Object_count; ++p) {
    Object_record* o = Object_at(p);
    if (!o) break;
    if (Mode_of_Ralvo_authority(o->KONV_TUUP)) o->Ctrl_channel = o->YT_JUHT_KANAL;
  }
  Show_no_holder();
}
