#include "core/Channel_table.h"

#include "core/Config_schema.h"

#include <cctype>

#include "core/Config_store.h"
#include "core/Globals.h"
#include "core/Hand_over.h"
#include "core/Logs.h"
#include "core/Protocol_codes.h"
#include "core/Ralvo_images.h"
#include "core/Serial_tables.h"
#include "core/Settings_file.h"
#include "core/Table_fields.h"

Channel_record Channel_table[Channel_count + 1];

bool Claim_command_request(Channel_record& ch) {
  uint8_t placed = 1;
  return ch.TC_request.compare_exchange(placed, 0);
}

Board_record Board_table[3];
Dial_out_record Dial_out_table[2];
Dial_out_slot Dial_out_number[2];

void Dial_out_slot::Put(const std::string& number) {
  std::lock_guard<std::mutex> lock(m_);
  number_ = number;
}
std::string Dial_out_slot::Take() {
  std::lock_guard<std::mutex> lock(m_);
  std::string n;
  n.swap(number_);
  return n;
}
std::string Dial_out_slot::Peek() const {
  std::lock_guard<std::mutex> lock(m_);
  return number_;
}

void Request_connection(Channel_record& ch) {
  ch.Dial_attempts = 2;
  if (ch.Phone_star && Conf.offline_dial_out) {
    Dial_out_number[1].Put(ch.TELEFONI_NR);
    ch.Call_request = 0;
  } else {
    ch.Call_request = 1;
  }
}
uint8_t Failed_poll_limit = 6;
int32_t Channel_rows_loaded = 0;
Shared<int16_t> Timer_104_idle[Channel_count + 1];

namespace {

enum class Peripheral { none, mimic_board, numeric_board, dial_out };

// The number to dial, the host of a TCP channel or the own DNP3 address: only
// a text that begins with a digit or "+" (after a leading "*" or "#") stays.
// The 20 characters are counted after the mark, so that a marked number of
// 20 digits keeps its last one.
void Take_phone_number(Channel_record& ch, const std::string& column_text) {
  std::string t = column_text;
  ch.Phone_star = !t.empty() && t[0] == '*';
  ch.Phone_hash = !t.empty() && t[0] == '#';
  if (!t.empty() && (t[0] == '*' || t[0] == '#')) t.erase(0, 1);
  t = Cut_chars(t, 20);
  if (t.empty() || !(std::isdigit(static_cast<unsigned char>(t[0])) || t[0] == '+')) t.clear();
  ch.TELEFONI_NR = t;
}

void Schedule_next_connection(Channel_record& ch) {
  const int32_t interval = ch.KANALI_K_INTERV;
  if (interval >= -16 && interval <= -1) {
    ch.Next_connection = interval;
    return;
  }
  const Time_record now = Current_time_record.Get();
  const int32_t d = now.wHour * 60 + now.wMinute;
  int32_t next = interval - (d % interval) - Conf.periodical_gi_time_shift_to_earlier;
  if (next >= -15 && next <= -1) next += interval;
  ch.Next_connection = next;
}

int16_t Test_period_minus_5(uint8_t param_set) {
  const int16_t period = param_set == 2   ? Conf.test_message_period_104[1]
                         : param_set == 3 ? Conf.test_message_period_104[2]
                                          : Conf.test_message_period_104[0];
  return static_cast<int16_t>(period - 5);
}

void Form_redundancy_groups(const char (&group_key)[Channel_count + 1]) {
  for (int r = 1; r <= Channel_count; ++r) Channel_table[r].Group_leader = 0;
  auto member = [](const Channel_record& c) {
    return c.In_use && Is_redundancy_group_code(c.Protocol_code);
  };
  for (int r = 1; r <= Channel_count; ++r) {
    Channel_record& lead = Channel_table[r];
    if (!member(lead) || group_key[r] == 0 || lead.Group_leader != 0) continue;
    Timer_104_idle[r] = Test_period_minus_5(lead.Param_set_104);
    bool partner = false;
    for (int n = r + 1; n <= Channel_count; ++n) {
      Channel_record& m = Channel_table[n];
      if (!member(m) || group_key[n] != group_key[r]) continue;
      m.Group_leader = static_cast<uint8_t>(r);
      m.Reserve_member = 1;
      Timer_104_idle[n] = Test_period_minus_5(m.Param_set_104);
      partner = true;
    }
    if (partner) lead.Group_leader = static_cast<uint8_t>(r);
  }
}

void Fill_line_record(int16_t& port, uint8_t& baud, uint8_t& parity, uint8_t& rts,
                      Shared<uint8_t>& in_use, int16_t& viide, const Channel_record& ch) {
  port = ch.Port;
  baud = ch.Baud_index;
  parity = ch.Parity;
  rts = ch.RTS_mode;
  in_use = ch.In_use;
  viide = ch.Viide;
}

}  // namespace

uint8_t Protocol_code_of(const std::string& keyword) {
  static const struct {
    const char* word;
    uint8_t code;
  } table[] = {{"iec", Protocol_iec},
               {"ralvo", Protocol_ralvo},
               {"iec_cour", Protocol_iec_cour},
               {"dnp", Protocol_dnp},
               {"modbus", Protocol_modbus},
               {"opc", Protocol_opc},
               {"iec_gprs", Protocol_iec_gprs},
               {"iec_gprs_b", Protocol_iec_gprs_b},
               {"iec_gprs_4", Protocol_iec_gprs_4},
               {"62056-21", Protocol_meter},
               {"62056-21_g", Protocol_meter_gprs},
               {"62056-21_t", Protocol_meter_tcp},
               {"iec_bal-d", Protocol_iec_bal_d},
               {"iec_tcp_ip", Protocol_iec_tcp_ip},
               {"iec_b_tcp", Protocol_iec_b_tcp},
               {"modbus_nw", Protocol_modbus_nw},
               {"modbus_tcp", Protocol_modbus_tcp}};
  const std::string k = Lower_trim(keyword);
  for (const auto& e : table)
    if (k == e.word) return e.code;
  return Protocol_none;
}

void Load_channels() {
  for (auto& ch : Channel_table) ch = Channel_record{};
  for (auto& t : Timer_104_idle) t = 0;
  for (int i = 0; i < 3; ++i) Board_table[i] = Board_record{};
  bool dial_out_filled = false;
  Channel_rows_loaded = 0;
  char group_key[Channel_count + 1] = {};

  Config_database* db = Config_db();
  if (!db) {
    Log_loader_refusal("Table Kanal not loaded: no configuration database");
    return;
  }
  std::unique_ptr<Table_rows> rows;
  try {
    rows = db->Read("Kanal", "KANAL");
  } catch (const std::exception& e) {
    Log_loader_refusal(std::string("Table Kanal not loaded: ") + e.what());
    return;
  }
  int n = 0;
  // A database error while stepping (a damaged page, a locked file) stops the
  // load like a missing column: the rows read so far stay.
  try {
  while (n < Channel_count && rows->Next()) {
    ++n;
    Channel_record& ch = Channel_table[n];
    const Table_rows& row = *rows;
    try {
      const int64_t kanal = row.Int("KANAL").value_or(0);
      const Row_context at{"Kanal", kanal};
      if (!Channel_number_range.Holds(kanal)) {
        // An 8-bit channel number would fold this row onto another channel's
        // controllers; the record stays unused.
        Log_loader_refusal("Kanal " + std::to_string(kanal) + ": KANAL above 255, row refused");
        continue;
      }
      ++Channel_rows_loaded;
      ch.In_use = Yes_field(row, "TOOS_J_E");
      ch.Kanal = static_cast<uint8_t>(kanal);
      // A TCP port above 32767 is kept as its 16 bits; its users read it
      // back unsigned.
      const int32_t port = Int_field<int32_t>(row, "PORT", at);
      if (port < -32768 || port > 65535) Log_field_out_of_range(at, "PORT", port);
      ch.Port = static_cast<int16_t>(static_cast<uint16_t>(port));
      const std::string keyword = Lower_trim(Text_field(row, "PROTOKOLL"));
      ch.Protocol_code = Protocol_code_of(keyword);
      if (ch.Protocol_code == Protocol_none && !keyword.empty() && keyword != "rlv_board" &&
          keyword != "num_board" && keyword != "dial_out")
        Write_cs_log("Kanal " + std::to_string(kanal) + ": PROTOKOLL \"" + keyword + "\" unknown");
      if (Is_iec_gprs_code(ch.Protocol_code)) Failed_poll_limit = 3;
      Peripheral peripheral = Peripheral::none;
      if (ch.In_use && ch.Protocol_code == Protocol_none) {
        if (keyword == "rlv_board") peripheral = Peripheral::mimic_board;
        if (keyword == "num_board") peripheral = Peripheral::numeric_board;
        if (keyword == "dial_out") peripheral = Peripheral::dial_out;
      }

      if (const auto rate = row.Int("KIIRUS")) {
        ch.Baud_index = 0;
        for (int i = 1; i <= Baud_index_count; ++i)
          if (*rate == Baud_table[i]) ch.Baud_index = static_cast<uint8_t>(i);
      } else {
        ch.Baud_index = 1;
      }

      const std::string parity = Text_field(row, "PAARSUS");
      if (!parity.empty()) {
        const char p = parity[0];
        ch.Parity = (p == 'E' || p == 'e') ? 2 : (p == 'O' || p == 'o') ? 1 : 0;
        const unsigned char code = static_cast<unsigned char>(p);
        if (ch.Protocol_code == Protocol_iec_tcp_ip && code >= 33 && code <= 95) group_key[n] = p;
      }

      if (const auto duplex = row.Text("DUPLEX_D_P")) {
        const char d = duplex->empty() ? '\0' : (*duplex)[0];
        ch.Duplex_G = d == 'G' || d == 'g';
        ch.RTS_mode = d == 'P' || d == 'p' || d == 'H' || d == 'h' || d == 'M' || d == 'm';
        ch.Duplex_C = d == 'C' || d == 'c';
        ch.RTS_manual = d == 'M' || d == 'm';
        if (ch.Protocol_code == Protocol_iec_gprs_b || ch.Protocol_code == Protocol_iec_bal_d)
          ch.Balanced_mode = d == 'S' || d == 's' || d == 'B' || d == 'b';
        ch.Param_set_104 = d == '2' ? 2 : d == '3' ? 3 : 1;
      }

      const int16_t viide = Int_field<int16_t>(row, "VIIDE", at);
      ch.Viide = viide < 0 ? 0 : viide;
      ch.Ralvo_aadr = static_cast<uint8_t>(row.Int("RALVO_AADR").value_or(0));
      if (ch.Ralvo_aadr <= RLV_station_count) {
        RLV_served_stations[ch.Ralvo_aadr] = 1;
        RLV_station_flags[ch.Ralvo_aadr] = 0;
        Device_data_flags[ch.Ralvo_aadr] = 255;
      }

      try {
        ch.Oleku_TS = Int_field<uint8_t>(row, "OLEKU_TS", at);
      } catch (const Column_missing&) {
        ch.Oleku_TS = 0;
      }
      ch.Oleku_BI_IEC_S = Int_field<int32_t>(row, "OLEKU_BI_IEC_S", at);
      ch.KOMMENTAAR = Text_field(row, "KOMMENTAAR", Channel_comment_chars);

      // Read as one group: a failure empties the number and leaves the rest 0.
      try {
        Take_phone_number(ch, Text_field(row, "TELEFONI_NR"));
        ch.KANALI_MAX_AEG = Int_field<int32_t>(row, "KANALI_MAX_AEG", at);
        if (Is_iec_dialup_code(ch.Protocol_code) && !ch.TELEFONI_NR.empty() &&
            ch.KANALI_MAX_AEG == 0)
          ch.KANALI_MAX_AEG = 300;
        ch.KANALI_K_INTERV = Int_field<int32_t>(row, "KANALI_K_INTERV", at);
        if (ch.KANALI_K_INTERV == 0) ch.KANALI_K_INTERV = -16;
        Schedule_next_connection(ch);
        const uint8_t c = ch.Protocol_code;
        if (!ch.TELEFONI_NR.empty() && !Is_iec_gprs_code(c) && !Is_iec_tcp_code(c) && Conf.initial_gsm_callout) {
          ch.Call_request = 1;
          ch.Dial_attempts = 0;
        }
        ch.LOOMISE_TJ = Int_field<uint8_t>(row, "LOOMISE_TJ", at);
        ch.OLEMASOLU_TS = Int_field<uint8_t>(row, "OLEMASOLU_TS", at);
        ch.LOOMISE_BO_IEC_S = Int_field<int32_t>(row, "LOOMISE_BO_IEC_S", at);
        ch.OLEMASOLU_BI_IEC_S = Int_field<int32_t>(row, "OLEMASOLU_BI_IEC_S", at);
        if (peripheral == Peripheral::dial_out && !dial_out_filled) {
          Dial_out_record& d = Dial_out_table[1];
          Fill_line_record(d.Port, d.Baud_index, d.Parity, d.RTS_mode, d.In_use, d.Viide, ch);
          dial_out_filled = true;
        }
      } catch (const Column_missing&) {
        ch.TELEFONI_NR.clear();
      }

      try {
        ch.ERR_DELAY = Int_field<int32_t>(row, "ERR_DELAY", at);
      } catch (const Column_missing&) {
        ch.ERR_DELAY = 0;
      }
      try {
        ch.REMOVED_PERIOD = Int_field<int32_t>(row, "REMOVED_PERIOD", at);
      } catch (const Column_missing&) {
        ch.REMOVED_PERIOD = 0;
      }

      if (peripheral == Peripheral::mimic_board || peripheral == Peripheral::numeric_board) {
        Board_record& b = Board_table[peripheral == Peripheral::mimic_board ? 1 : 2];
        Fill_line_record(b.Port, b.Baud_index, b.Parity, b.RTS_mode, b.In_use, b.Viide, ch);
        b.Channel = static_cast<uint8_t>(n);
      }
    } catch (const Column_missing& e) {
      // A column every table version has is missing: the table is not ours.
      Log_loader_refusal(std::string("Table Kanal: column ") + e.what() + " missing, load stopped");
      break;
    }
  }
  } catch (const std::exception& e) {
    Log_loader_refusal(std::string("Table Kanal: ") + e.what() + ", load stopped", n, 0);
  }
  rows.reset();
  Form_redundancy_groups(group_key);
  // The value stores keep each object's board state only while a board
  // thread shows it.
  Boards_enabled = Board_table[1].In_use || Board_table[2].In_use ? 1 : 0;
}

void Request_initial_dial_calls() {
  for (int c = 1; c <= Channel_count; ++c) {
    if (Channel_table[c].TELEFONI_NR.empty()) continue;
    Channel_table[c].Call_request = 1;
    Channel_table[c].Dial_attempts = 0;
  }
}
