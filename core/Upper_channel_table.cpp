#include "core/Upper_channel_table.h"

#include <limits>
#include <memory>
#include <optional>

#include "core/Config_store.h"
#include "core/Logs.h"
#include "core/Ralvo_images.h"
#include "core/Serial_tables.h"
#include "core/Table_fields.h"

Upper_channel_record Upper_channel_table[Upper_channel_count + 1];

namespace {

const char* const Table = "Ylem_kanal";
const char* const Required_columns[] = {"KANAL",     "PORT",          "KIIRUS",           "PAARSUS",
                                        "DUPLEX_D_P", "PROTOKOLL",     "PROT_VER",         "LINK_AADR_PIKKUS",
                                        "ASDU_AADR_PIKKUS", "INF_OBJ_AADR_PIKKUS", "TOOS_J_E", "RALVO_AADR"};

// The reading of one row. Columns that an older table lacks read as null, so
// that such a table loads with those fields at their defaults.
struct Row_reader {
  const Table_rows& row;
  int64_t kanal;

  std::optional<int64_t> Int(const char* column) const {
    if (!row.Has_column(column)) return std::nullopt;
    try {
      return row.Int(column);
    } catch (const Column_missing&) {
      return std::nullopt;
    }
  }
  std::string Text(const char* column) const {
    if (!row.Has_column(column)) return std::string();
    try {
      return row.Text(column).value_or(std::string());
    } catch (const Column_missing&) {
      return std::string();
    }
  }
  char First_char(const char* column) const {
    const std::string t = Text(column);
    return t.empty() ? '\0' : t[0];
  }
  // A value too wide for its field keeps its low bits, as the table's own
  // column type would, and is logged with the table, key and column.
  template <class T>
  T Field(const char* column, T null_value = T{}) const {
    return Guarded_int_field<T>(row, column, Row_context{Table, kanal}, null_value);
  }
};

uint8_t Baud_index_of(const std::optional<int64_t>& rate) {
  if (!rate) return 1;
  uint8_t index = 0;
  for (int i = 1; i <= Baud_index_count; ++i)
    if (Baud_table[i] == *rate) index = static_cast<uint8_t>(i);
  return index;
}

void Mark_served_station(uint8_t station) {
  if (station > RLV_station_count) return;
  RLV_served_stations[station] = 1;
  RLV_station_flags[station] = 0;
  Device_data_flags[station] = 255;
}

// One row into record n; returns its redundancy-group key ('1'..'9', or 0).
char Load_row(const Table_rows& row, Upper_channel_record& u, int n) {
  const int64_t kanal = Row_reader{row, 0}.Int("KANAL").value_or(0);
  if (!Channel_number_range.Holds(kanal)) {
    // Objects route by the 8-bit number; a wrapped one would send another
    // channel's data here. The record stays unused.
    Log_loader_refusal(std::string(Table) + " " + std::to_string(kanal) +
                       ": KANAL outside 0..255, row refused");
    return 0;
  }
  const Row_reader r{row, kanal};
  u.Kanal = static_cast<uint8_t>(kanal);
  u.Port = r.Field<int16_t>("PORT");
  u.Baud_index = Baud_index_of(r.Int("KIIRUS"));

  const char parity = r.First_char("PAARSUS");
  u.Parity = (parity == 'E' || parity == 'e') ? 2 : (parity == 'O' || parity == 'o') ? 1 : 0;
  const char key = (parity >= '1' && parity <= '9') ? parity : 0;

  const char duplex = r.First_char("DUPLEX_D_P");
  u.RTS_mode = duplex == 'P' || duplex == 'p' || duplex == 'H' || duplex == 'h';
  u.Immediate_confirm = duplex == 'I' || duplex == 'i';

  const char in_use = r.First_char("TOOS_J_E");
  u.In_use = in_use == 'J' || in_use == 'j' || in_use == 'Y' || in_use == 'y';
  u.Ralvo_aadr = r.Field<uint8_t>("RALVO_AADR");
  Mark_served_station(u.Ralvo_aadr);

  u.Juhtim_TS = r.Field<uint8_t>("JUHTIM_TS");
  u.Juhtim_TJ = r.Field<uint8_t>("JUHTIM_TJ");
  u.Oleku_TS = r.Field<uint8_t>("OLEKU_TS");
  u.Protocol_code = Upper_protocol_code_of(r.Text("PROTOKOLL"));

  int64_t version = r.Int("PROT_VER").value_or(0);
  if (version >= 1000) {
    version -= 1000;
    u.Changed_only = 111;
  }
  u.PROT_VER = static_cast<uint8_t>(static_cast<uint64_t>(version) & 0xFF);
  if (u.PROT_VER == 104) {
    u.Variant_104 = 109;
  } else if (u.PROT_VER == 107 || u.PROT_VER == 108) {
    u.Variant_104 = u.PROT_VER;
    u.PROT_VER = 104;
  }

  u.LINK_AADR = r.Field<int32_t>("LINK_AADR");
  u.ASDU_AADR = r.Field<int32_t>("ASDU_AADR");
  u.LINK_AADR_PIKKUS = r.Field<uint8_t>("LINK_AADR_PIKKUS");
  if (u.PROT_VER == 104) {
    u.LINK_AADR = 1;
    u.LINK_AADR_PIKKUS = 1;
  }
  u.ASDU_AADR_PIKKUS = r.Field<uint8_t>("ASDU_AADR_PIKKUS");
  u.INF_OBJ_AADR_PIKKUS = r.Field<uint8_t>("INF_OBJ_AADR_PIKKUS");
  u.Juhtim_BI_IEC_S = r.Field<int32_t>("JUHTIM_BI_IEC_S");
  u.Juhtim_BO_IEC_S = r.Field<int32_t>("JUHTIM_BO_IEC_S");
  u.Oleku_BI_IEC_S = r.Field<int32_t>("OLEKU_BI_IEC_S");
  u.KOMMENTAAR = Cut_chars(r.Text("KOMMENTAAR"), 20);

  // Each load starts reading at the newest entry: what was queued before the
  // load is not sent again.
  u.Ring_read_pos = Event_ring_write_index.load();
  Upper_mark_slot[n] = Time_mark_slot.load();
  return key;
}

// Members of a group share the event-ring reader of their leader, the group's
// first upper channel; only IEC-104 upper channels in use take part.
void Form_redundancy_groups(const char (&key)[Upper_channel_count + 1]) {
  for (int r = 1; r <= Upper_channel_count; ++r) Upper_channel_table[r].Group_leader = 0;
  auto member = [&](int i) {
    const Upper_channel_record& u = Upper_channel_table[i];
    return u.In_use && u.PROT_VER == 104 && key[i] != 0;
  };
  for (int r = 1; r < Upper_channel_count; ++r) {
    Upper_channel_record& lead = Upper_channel_table[r];
    if (!member(r) || lead.Group_leader != 0) continue;
    for (int n = r + 1; n <= Upper_channel_count; ++n) {
      if (!member(n) || key[n] != key[r]) continue;
      Upper_channel_table[n].Group_leader = static_cast<uint8_t>(r);
      lead.Group_leader = static_cast<uint8_t>(r);
    }
  }
}

}  // namespace

uint8_t Upper_protocol_code_of(const std::string& keyword) {
  const std::string k = Lower_trim(keyword);
  if (k == "iec") return Upper_protocol_IEC;
  if (k == "iec_tcp_ip") return Upper_protocol_IEC_104;
  if (k == "ralvo") return Upper_protocol_Ralvo;
  return Upper_protocol_none;
}

void Load_upper_channels() {
  for (auto& u : Upper_channel_table) u = Upper_channel_record{};
  for (auto& s : Upper_mark_slot) s = 0;

  Config_database* db = Config_db();
  if (!db) {
    Log_loader_refusal("Table Ylem_kanal not loaded: no configuration database");
    return;
  }
  std::unique_ptr<Table_rows> rows;
  try {
    rows = db->Read(Table, "KANAL");
  } catch (const Table_missing&) {
    Log_loader_refusal("Table Ylem_kanal not loaded: no such table, no upper channels");
    return;
  } catch (const std::exception& e) {
    Log_loader_refusal(std::string("Table Ylem_kanal not loaded: ") + e.what());
    return;
  }
  // Columns every version of the table has: without one the table is not
  // ours, and its rows would load as channels with made-up settings.
  for (const char* column : Required_columns) {
    if (!rows->Has_column(column)) {
      Log_loader_refusal(std::string("Table Ylem_kanal: column ") + column + " missing, load stopped");
      return;
    }
  }
  char key[Upper_channel_count + 1] = {};
  int n = 0;
  try {
    while (n < Upper_channel_count && rows->Next()) {
      ++n;
      key[n] = Load_row(*rows, Upper_channel_table[n], n);
    }
  } catch (const std::exception& e) {
    // A database error while stepping stops the load; the rows read so far
    // stay.
    Log_loader_refusal(std::string("Table Ylem_kanal: ") + e.what() + ", load stopped", n, 0);
  }
  rows.reset();
  Form_redundancy_groups(key);
}
