/*
 * Fills the controller slots of the channel table from the configuration, restores their saved
 * statistics, and counts or logs exchanges that went wrong. Load_controllers finds a channel by
 * its Kanal, so the channels must already be in Channel_table. Update_controller_counts and
 * Load_comm_errors use what it loaded, the counts per channel and the status object ids, and so
 * have to run after it. The Note_ functions belong to the running channel threads and ignore a
 * channel or slot outside the table.
 */
#include "core/Controller_table.h"

#include <bit>
#include <cstring>
#include <fstream>
#include <vector>

#include "core/Channel_table.h"
#include "core/Config_store.h"
#include "core/Logs.h"
#include "core/Object_updates.h"
#include "core/Protocol_codes.h"
#include "core/Ralvo_images.h"
#include "core/Settings_file.h"
#include "core/Table_fields.h"

namespace {

// The file is the original platform's little-endian record.
static_assert(std::endian::native == std::endian::little, "Cnt_errs.pfl is read in place");
// One 16-byte entry for each of 32 slots on 150 channels: 32 x 16 = 512 bytes per channel, and 150
// x 512 = 76800.
constexpr size_t Comm_errors_record_size = 76800;
constexpr size_t Comm_errors_entry_size = 16;

// IEC-104 device variants carried in PROT_VER on the TCP channel kinds.
void Map_104_variant(Controller_record& k, uint8_t code) {
  k.Variant_104 = static_cast<uint8_t>(k.Prot_ver);
  if (!Carries_104_variants(code)) return;
  // 105, 106 and 204 are folded into 104 and differ afterwards only in Variant_104 (5, 4 and 1).
  // 101 keeps its number and just gets variant 4.
  switch (k.Prot_ver) {
    case 101:
      k.Variant_104 = 4;
      break;
    case 105:
      k.Prot_ver = 104;
      k.Variant_104 = 5;
      break;
    case 106:
      k.Prot_ver = 104;
      k.Variant_104 = 4;
      break;
    case 204:
      k.Prot_ver = 104;
      k.Variant_104 = 1;
      break;
    default:
      break;
  }
}

void Mark_station(uint8_t station) {
  // The station number indexes the arrays directly, hence the bound. Station 0 passes, so a row
  // without a RALVO_AADR marks entry 0.
  if (station > RLV_station_count) return;
  RLV_served_stations[station] = 1;
  RLV_station_flags[station] = 0;
  Device_data_flags[station] = 255;
}

}  // namespace

void Load_controllers() {
  Config_database* db = Config_db();
  if (!db) {
    Log_loader_refusal("Table Kontr not loaded: no configuration database");
    return;
  }
  std::unique_ptr<Table_rows> rows;
  try {
    rows = db->Read("Kontr", "KONTR");
  } catch (const std::exception& e) {
    Log_loader_refusal(std::string("Table Kontr not loaded: ") + e.what());
    return;
  }
  int row_no = 0;
  // A database error while stepping stops the load; the rows read so far stay.
  try {
  while (rows->Next()) {
    ++row_no;
    const Table_rows& row = *rows;
    try {
      const int64_t kontr = row.Int("KONTR").value_or(0);
      const Row_context at{"Kontr", kontr};
      const std::optional<int64_t> kanal = row.Int("KANAL");
      if (!kanal) continue;
      int r = 0;
      // The first channel with this Kanal takes the controller. A row whose channel is not loaded,
      // or whose channel is already full, is skipped without a log line.
      for (int c = 1; c <= Channel_count && r == 0; ++c)
        if (Channel_table[c].Kanal == *kanal) r = c;
      if (r == 0) continue;
      Channel_record& ch = Channel_table[r];
      if (ch.Controller_count >= Controller_slots) continue;
      // Slots count from 1 in the order the rows arrive, so Controller_count is also the number of
      // the last slot filled.
      const int slot = ++ch.Controller_count;
      Controller_record& k = ch.Slot[slot];

      k.Kontr = Int_field<int16_t>(row, "KONTR", at);
      k.Prot_ver = Int_field<int16_t>(row, "PROT_VER", at, ch.Protocol_code == Protocol_ralvo ? 6 : 0);
      Map_104_variant(k, ch.Protocol_code);
      // Has to follow the mapping: PROT_VER 105 on a channel kind with variants is kept here as
      // 104, with the 5 only in Variant_104.
      k.Configured_prot_ver = k.Prot_ver;
      k.Retr_aadr = Int_field<int32_t>(row, "RETR_AADR", at);
      // The address is checked before it is used as an index. If RALVO_AADR names the same
      // station, Mark_station below sets its flag to 255 whatever was chosen here.
      if (k.Retr_aadr >= 0 && k.Retr_aadr <= RLV_station_count)
        Device_data_flags[k.Retr_aadr] = ch.Protocol_code == Protocol_ralvo ? 0 : 255;
      k.Link_aadr = Int_field<int32_t>(row, "LINK_AADR", at);
      k.ASDU_aadr = Int_field<int32_t>(row, "ASDU_AADR", at);
      k.Link_aadr_pikkus = Int_field<uint8_t>(row, "LINK_AADR_PIKKUS", at);
      // IEC-104 has no link address, so the configured one gives way to address 1 of length 1. The
      // reduced number is tested so that 13104 (13104 % 1000 = 104) counts as well; meter channels
      // keep their own values.
      if (Reduced_prot_ver(k.Prot_ver) == Prot_ver_IEC_104 && !Is_meter_code(ch.Protocol_code)) {
        k.Link_aadr = 1;
        k.Link_aadr_pikkus = 1;
      }
      k.ASDU_aadr_pikkus = Int_field<int16_t>(row, "ASDU_AADR_PIKKUS", at);
      k.Inf_Obj_aadr_pikkus = Int_field<uint8_t>(row, "INF_OBJ_AADR_PIKKUS", at);
      k.In_use = Yes_field(row, "TOOS_J_E");
      k.Aja_korr_J_E = Yes_field(row, "AJA_KORR_J_E");
      k.Aja_aadr = Int_field<int32_t>(row, "AJA_AADR", at);
      // Set only when both the channel and the controller are in use, and not cleared otherwise,
      // because another controller may have marked the same station already.
      if (k.Retr_aadr >= 0 && k.Retr_aadr <= RLV_station_count && ch.In_use && k.In_use)
        RLV_served_stations[k.Retr_aadr] = 1;
      k.Ralvo_aadr = static_cast<uint8_t>(row.Int("RALVO_AADR").value_or(0));
      Mark_station(k.Ralvo_aadr);
      k.Oleku_TS = Int_field<uint8_t>(row, "OLEKU_TS", at);
      k.Oleku_BI_IEC_S = Int_field<int32_t>(row, "OLEKU_BI_IEC_S", at);
      k.Juhtim_kanal = Int_field<uint8_t>(row, "JUHTIM_KANAL", at);
      // Control starts with the configured channel; RLV_take_control moves it and
      // RLV_release_control copies Juhtim_kanal back.
      k.Control_channel = k.Juhtim_kanal;
      k.KOMMENTAAR = Text_field(row, "KOMMENTAAR", 64);
      // Own handler, so that a missing failure column leaves the defaults and the load goes on,
      // while any other missing column ends it in the handler below.
      try {
        k.RIKKE_TS = row.Int("RIKKE_TS").value_or(0) != 0;
        k.RIKKE_BI_IEC_S = Int_field<int32_t>(row, "RIKKE_BI_IEC_S", at);
      } catch (const Column_missing&) {
        // An older table without the failure columns.
      }
    } catch (const Column_missing& e) {
      Log_loader_refusal(std::string("Table Kontr: column ") + e.what() + " missing, load stopped");
      break;
    }
  }
  } catch (const std::exception& e) {
    // row_no counts every row stepped to, skipped ones included, so it tells how far into the
    // table the load came.
    Log_loader_refusal(std::string("Table Kontr: ") + e.what() + ", load stopped", row_no, 0);
  }
}

void Update_controller_counts() {
  Config_database* db = Config_db();
  if (!db) return;
  try {
    // The keys of rows 1..150 in the order the channels were loaded.
    std::vector<int64_t> keys;
    auto rows = db->Read("Kanal", "KANAL");
    // The size is tested first, so no row beyond the last channel is fetched. keys[0] belongs to
    // Channel_table[1], which holds only while Kanal is read in the order it was loaded.
    while (keys.size() < static_cast<size_t>(Channel_count) && rows->Next())
      keys.push_back(rows->Int("KANAL").value_or(0));
    rows.reset();
    db->Begin();
    try {
      for (size_t i = 0; i < keys.size(); ++i)
        db->Update("Kanal", "KANAL", keys[i], "KONTROLLEREID",
                   static_cast<int64_t>(Channel_table[i + 1].Controller_count));
      db->Commit();
    } catch (...) {
      // Undoes the updates already made, so the table gets all the counts or none; the rethrow
      // takes the error to the log line below.
      db->Rollback();
      throw;
    }
  } catch (const std::exception& e) {
    Write_cs_log(std::string("KONTROLLEREID not written: ") + e.what());
  }
}

void Load_comm_errors() {
  const std::string path = Conf.data_path + "Cnt_errs.pfl";
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::vector<char> record(Comm_errors_record_size);
  in.read(record.data(), static_cast<std::streamsize>(record.size()));
  const size_t got = static_cast<size_t>(in.gcount());
  if (got == 0) return;
  if (got < Comm_errors_record_size) {
    // A cut file would have raised a read error at start-up; its counters are
    // of no use, and the start goes on without them.
    Write_cs_log("Cnt_errs.pfl shorter than one record, not read", static_cast<int32_t>(got), 0);
    return;
  }
  for (int c = 1; c <= Channel_count; ++c) {
    for (int s = 1; s <= Controller_slots; ++s) {
      // Entries go by position, not by Kontr: channel 2, slot 3 starts at 512 + 32 = 544. Within
      // an entry the requests are at 0, the errors at 4 and the reset time at 8; bytes 6 and 7 are
      // not read.
      const char* e = record.data() + (c - 1) * 512 + (s - 1) * Comm_errors_entry_size;
      float requests;
      uint16_t errors;
      double reset_time;
      // Copied out bytewise, since the buffer holds plain chars and may not be read through
      // pointers to other types.
      std::memcpy(&requests, e, 4);
      std::memcpy(&errors, e + 4, 2);
      std::memcpy(&reset_time, e + 8, 8);
      Controller_record& k = Channel_table[c].Slot[s];
      k.Request_count = requests;
      k.Error_count = errors;
      k.Error_reset_time = reset_time;
    }
  }
  for (int c = 1; c <= Channel_count; ++c) {
    const Channel_record& ch = Channel_table[c];
    if (!ch.In_use) continue;
    for (int s = 1; s <= Controller_slots; ++s) {
      const Controller_record& k = ch.Slot[s];
      if (!k.In_use) continue;
      // The three values go to the ids right after the state object: with 5000 configured, errors
      // to 5001, reset time to 5002, requests to 5003.
      const int32_t n = k.Oleku_BI_IEC_S;
      Set_AI_status_object(n + 1, k.Error_count);
      Set_AI_time_object(n + 2, k.Error_reset_time);
      Set_AI_status_object(n + 3, k.Request_count);
    }
  }
}

void Note_late_answer(int channel, int slot) {
  if (channel < 1 || channel > Channel_count || slot < 1 || slot > Controller_slots) return;
  Controller_record& c = Channel_table[channel].Slot[slot];
  // A separate read and write is enough, because only the channel's own thread counts here.
  c.Late_answers = c.Late_answers + 1;
  Write_cs_log("Late answer dropped, channel & controller :", channel, c.Kontr);
}

void Note_other_answer(int channel, int slot) {
  if (channel < 1 || channel > Channel_count || slot < 1 || slot > Controller_slots) return;
  Write_cs_log("Frame dropped, not an answer to this request, channel & controller :", channel,
               Channel_table[channel].Slot[slot].Kontr);
}

void Note_busy_line_closed(int channel, int slot) {
  if (channel < 1 || channel > Channel_count || slot < 1 || slot > Controller_slots) return;
  Controller_record& c = Channel_table[channel].Slot[slot];
  // Only counts and logs; closing the connection is left to the caller.
  c.Busy_line_closes = c.Busy_line_closes + 1;
  Write_cs_log("Line did not fall quiet, connection closed, channel & controller :", channel, c.Kontr);
}

void Note_read_cut(int channel, int slot) {
  if (channel < 1 || channel > Channel_count || slot < 1 || slot > Controller_slots) return;
  Controller_record& c = Channel_table[channel].Slot[slot];
  c.Reads_cut = c.Reads_cut + 1;
  Write_cs_log("Answer not whole within its bound, read given up, channel & controller :", channel, c.Kontr);
}
