#include "core/Gen_interrogation.h"

#include <algorithm>
#include <vector>

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "core/Protocol_codes.h"
#include "core/Threads.h"
#include "platform/Clock.h"

Shared<int16_t> UTC_hour_offset;
uint8_t Station_state_work[RLV_station_count + 1];

namespace {
bool Has_connection_interval(int32_t interval) { return interval != 0 && !(interval >= -16 && interval <= -1); }

bool Station_in_range(int64_t station) { return station >= 0 && station <= RLV_station_count; }

// The first in-use controller slot of an in-use channel for each Kontr
// number, built once per summary instead of one walk of all slots per
// object. Marks are stamped with the summary's number, so nothing is
// cleared between summaries.
class First_slot_by_kontr {
 public:
  void Build() {
    if (first_.empty()) {
      first_.assign(65536, nullptr);
      stamp_.assign(65536, 0);
    }
    if (++generation_ == 0) {
      std::fill(stamp_.begin(), stamp_.end(), 0);
      generation_ = 1;
    }
    for (int c = 1; c <= Channel_count; ++c) {
      const Channel_record& ch = Channel_table[c];
      if (!ch.In_use) continue;
      for (int s = 1; s <= Controller_slots; ++s) {
        const Controller_record& slot = ch.Slot[s];
        if (!slot.In_use) continue;
        const size_t k = Key(slot.Kontr);
        if (stamp_[k] == generation_) continue;
        stamp_[k] = generation_;
        first_[k] = &slot;
      }
    }
  }
  const Controller_record* Find(int16_t kontr) const {
    const size_t k = Key(kontr);
    return stamp_[k] == generation_ ? first_[k] : nullptr;
  }

 private:
  static size_t Key(int16_t kontr) { return static_cast<uint16_t>(kontr); }
  std::vector<const Controller_record*> first_;
  std::vector<uint32_t> stamp_;
  uint32_t generation_ = 0;
};
First_slot_by_kontr first_slots;
}  // namespace

void Gen_Interrogation(bool periodic) {
  for (int c = 1; c <= Channel_count; ++c) {
    const Channel_record& ch = Channel_table[c];
    if (!ch.In_use) continue;
    // Such channels are interrogated when they connect.
    if (periodic && Has_connection_interval(ch.KANALI_K_INTERV)) continue;
    if (IEC_acq_threads[c].Is_running()) {
      for (int s = 1; s <= Controller_slots; ++s) IEC_acq_threads[c].GI_pending[s] = 1;
      IEC_acq_threads[c].Wake();
    }
    if (Meter_acq_threads[c].Is_running())
      for (int s = 1; s <= Controller_slots; ++s) Meter_acq_threads[c].GI_pending[s] = 1;
  }
  Set_GI_flags();
  Compute_UTC_offset();
}

void Set_GI_flags() {
  for (int c = 1; c <= Channel_count; ++c) {
    Channel_record& ch = Channel_table[c];
    for (int s = 1; s <= Controller_slots; ++s)
      if (ch.Slot[s].Aja_korr_J_E) ch.Slot[s].GI_request = 1;
    if (ch.Protocol_code == Protocol_iec_cour) ch.Time_broadcast_request = 1;
  }
}

void Compute_UTC_offset() {
  const Time_record local = Sys_clock().Local_now();
  Current_time_record.Set(local);
  const Time_record utc = Sys_clock().Utc_now();
  int d = static_cast<int>(local.wHour) - static_cast<int>(utc.wHour);
  if (local.wHour < utc.wHour) d += 24;
  if (d < 12)
    UTC_hour_offset = static_cast<int16_t>(d);
  else if (d > 12)
    UTC_hour_offset = static_cast<int16_t>(d - 24);
}

void Set_minute_requests() {
  for (int c = 1; c <= Channel_count; ++c) {
    Channel_record& ch = Channel_table[c];
    if (!IEC_acq_threads[c].Is_running()) continue;
    switch (ch.Protocol_code) {
      case Protocol_iec: case Protocol_iec_gprs: case Protocol_iec_gprs_b: case Protocol_iec_bal_d:
      case Protocol_iec_tcp_ip: case Protocol_iec_b_tcp:
        break;
      default:
        continue;
    }
    for (int s = 1; s <= Controller_slots; ++s)
      if (ch.Slot[s].Prot_ver == 102 || ch.Slot[s].Prot_ver == 103) ch.Slot[s].GI_request = 1;
  }
}

void Clear_objecs_Running_flags() {
  for (int32_t p = 1; p <= Object_count; ++p) {
    Object_record* o = Object_at(p);
    if (o && o->KONV_TUUP != Mode_INTERNAL) Set_object_Running_flag(*o, 0);
  }
}

void Station_state_summary() {
  for (int s = 1; s <= RLV_station_count; ++s) Station_state_work[s] = 2;

  first_slots.Build();
  for (int32_t p = 1; p <= Object_count; ++p) {
    const Object_record* o = Object_at(p);
    if (!o || o->KONV_TUUP != Mode_IEC_RLV) continue;
    const int station = o->YT_KONTR_1;
    if (!Station_in_range(station) || Station_state_work[station] == 0) continue;
    const Controller_record* slot = first_slots.Find(o->AT_KONTR);
    if (slot && slot->GI_done == 0) Station_state_work[station] = 0;
  }

  for (int c = 1; c <= Channel_count; ++c) {
    const Channel_record& ch = Channel_table[c];
    if (!ch.In_use) continue;
    for (int s = 1; s <= Controller_slots; ++s) {
      const Controller_record& slot = ch.Slot[s];
      if (slot.In_use && slot.GI_done == 0 && Station_in_range(slot.Retr_aadr))
        Station_state_work[slot.Retr_aadr] = 0;
    }
  }

  bool all_ok = true;
  for (int s = 1; s <= RLV_station_count; ++s) {
    if (!RLV_served_stations[s]) continue;
    if (Station_state_work[s] == 2) Station_state_work[s] = 1;
    if (Station_state_work[s] != 1) all_ok = false;
  }
  Stations_all_ok = all_ok ? 1 : 0;
  for (int s = 0; s <= RLV_station_count; ++s) RLV_station_state[s] = Station_state_work[s];
}
