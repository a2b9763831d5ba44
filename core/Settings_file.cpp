/*
 * Fills the global Conf from key=value text. Read_conf_file sets the defaults, passes the lines of
 * PXR.conf to Apply_conf_lines, then works out the values that depend on other settings and hands
 * two results to the platform layer. Apply_conf_lines looks up each key in a table that is built
 * once and whose handlers write straight into Conf; a key that is not in the table is tried as
 * com<N>. Working_folder has to be set before a reading, since it is both the place of the file
 * and the default data path.
 */
#include "core/Settings_file.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <vector>

#include "core/Logs.h"
#include "platform/Files.h"
#include "platform/Serial_names.h"
#include "platform/System_layer.h"

// The setters in Key_table keep references to fields of this one object, so settings are changed
// in place here and not in a second Settings. The member initialisers give it usable values before
// the first reading.
Settings Conf;
std::string Working_folder;

namespace {

// Control characters count as blanks too, so the carriage return of a CRLF line end and tabs fall
// away. The unsigned type keeps bytes above 127, such as those of UTF-8 letters, from looking
// negative and being trimmed.
bool Is_trim_char(unsigned char c) { return c <= ' '; }

std::string Trim(const std::string& s) {
  // The range is half open; in a text of blanks alone b meets e and the result is empty.
  size_t b = 0, e = s.size();
  while (b < e && Is_trim_char(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && Is_trim_char(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Plain signed decimal, or hexadecimal with "0x" or "$"; anything else, or a
// value outside 32 bits, is not an integer.
bool Parse_int32(const std::string& v, int32_t& out) {
  // The result is written only at the very end, so a refused text leaves out untouched and the
  // setters can keep the old setting.
  if (v.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (v[i] == '+' || v[i] == '-') {
    neg = v[i] == '-';
    ++i;
  }
  int base = 10;
  // After a lone sign i equals the size, which compare still accepts as a start position. Only a
  // small x matches; the setters pass text that is already lower-cased. The sign stands before the
  // prefix: -0x10 is -16.
  if (v.compare(i, 2, "0x") == 0) {
    base = 16;
    i += 2;
  } else if (i < v.size() && v[i] == '$') {
    base = 16;
    ++i;
  }
  // Refuses a sign or a prefix with no digits after it, such as "-", "0x" or "$".
  if (i >= v.size()) return false;
  int64_t acc = 0;
  for (; i < v.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    int d;
    if (std::isdigit(c))
      d = c - '0';
    else if (base == 16 && std::isxdigit(c))
      d = std::tolower(c) - 'a' + 10;
    else
      return false;
    acc = acc * base + d;
    // Checked after each digit, so the next multiplication starts from 2^32 at the most and cannot
    // overflow 64 bits, however long the text is.
    if (acc > 0x100000000LL) return false;
  }
  if (neg) acc = -acc;
  if (base == 10 && (acc > INT32_MAX || acc < INT32_MIN)) return false;
  // Hexadecimal without a minus sign is taken as a 32-bit pattern: 0xFFFFFFFF becomes -1, while
  // decimal 4294967295 was refused one line above. 0x100000000 gets past the loop but is not
  // converted here, and the range check below refuses it.
  if (base == 16 && !neg && acc <= 0xFFFFFFFFLL) acc = static_cast<int32_t>(static_cast<uint32_t>(acc));
  if (acc > INT32_MAX || acc < INT32_MIN) return false;
  out = static_cast<int32_t>(acc);
  return true;
}

// The closing "/" lets a file name be appended directly. An empty text would turn into "/", but
// Apply_conf_lines passes no empty values to the setters.
std::string As_path(const std::string& raw) {
  std::string p = raw;
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}

// Everything but these two words is a no, including "1" and "on", and it sets the field to 0
// instead of leaving it alone. "YES" works because the value arrives lower-cased.
uint8_t Yes(const std::string& v) { return v == "yes" || v == "true"; }

// One key of the table: its handler gets the value lower-cased and the value
// with its letter case kept (for paths).
struct Key_entry {
  // Has to be written in lower case, because Apply_conf_lines lower-cases the key of the line
  // before it compares.
  std::string key;
  std::function<void(const std::string& value, const std::string& cased)> set;
};

template <class T>
std::function<void(const std::string&, const std::string&)> Int_setter(T& field) {
  // The field is captured by reference and so has to outlive the table; the fields of Conf do. A
  // value that does not parse leaves the setting as it was.
  return [&field](const std::string& v, const std::string&) {
    int32_t n;
    if (Parse_int32(v, n)) field = static_cast<T>(n);
  };
}

// A TCP port: 1 to 65535 as an unsigned 16-bit number. Anything else is
// refused whole and logged, and the setting keeps what it had; cutting it to
// its low 16 bits would listen or connect on a port nobody configured.
template <class T>
std::function<void(const std::string&, const std::string&)> Port_setter(T& field, const char* key) {
  // Only the pointer to the key name is captured, so callers pass string literals, which last as
  // long as the program.
  return [&field, key](const std::string& v, const std::string&) {
    int32_t n;
    if (!Parse_int32(v, n)) return;
    if (n < 1 || n > 65535) {
      Write_cs_log(std::string("Setting refused, port out of range: ") + key + " = " + v);
      return;
    }
    // After the range check the number fits both field types in use, uint16_t and int32_t, so the
    // cast loses nothing.
    field = static_cast<T>(n);
  };
}

// Stores the lower-cased value, unlike Path_setter: db_name=Main is kept as "main".
std::function<void(const std::string&, const std::string&)> Text_setter(std::string& field) {
  return [&field](const std::string& v, const std::string&) { field = v; };
}

std::function<void(const std::string&, const std::string&)> Path_setter(std::string& field) {
  // Uses the value with its letter case kept, since file names can be case-sensitive.
  return [&field](const std::string&, const std::string& cased) { field = As_path(cased); };
}

std::function<void(const std::string&, const std::string&)> Yes_setter(uint8_t& field) {
  return [&field](const std::string& v, const std::string&) { field = Yes(v); };
}

std::function<void(const std::string&, const std::string&)> Server_ip_setter(std::string& field) {
  return [&field](const std::string& v, const std::string&) {
    field = v;
    // Set by whichever of the address keys appears, even if it repeats the default address;
    // Set_default_settings clears it again.
    Conf.Server_address_configured = 1;
  };
}

const std::vector<Key_entry>& Key_table() {
  // Built on the first call, and C++ runs this initialisation once even if several threads arrive
  // together. A new key needs one entry here; the search stops at the first entry whose name is
  // equal.
  static const std::vector<Key_entry> table = [] {
    Settings& c = Conf;
    std::vector<Key_entry> t;
    t.push_back({"db_name", Text_setter(c.db_name)});
    t.push_back({"vaq", Yes_setter(c.vaq)});
    t.push_back({"data_path", Path_setter(c.data_path)});
    t.push_back({"mirror_ip", Text_setter(c.mirror_ip)});
    t.push_back({"mirror_data_path", Path_setter(c.mirror_data_path)});
    // The two flags are set independently: close_program leaves Reboot_on_restart as it was, which
    // is 1 after the defaults, and an unknown word clears Reboot_on_restart alone.
    t.push_back({"failure_command", [](const std::string& v, const std::string&) {
                   if (v == "reset") {
                     Conf.Reboot_on_restart = 1;
                   } else if (v == "close_program") {
                     Conf.Close_instead_of_shutdown = 1;
                   } else {
                     Conf.Reboot_on_restart = 0;
                   }
                 }});
    // This key can only switch the watchdog on. Other values, "yes" and "false" among them, leave
    // both flags as they are, and Set_default_settings does not touch them either.
    t.push_back({"watchdog", [](const std::string& v, const std::string&) {
                   if (v == "true") {
                     Conf.Watchdog_rearm = 1;
                     Conf.Watchdog_device_on = 1;
                   }
                 }});
    // Read_conf_file derives two other limits from this one after all lines are applied, so its
    // place in the file does not matter.
    t.push_back({"allowed_comm_err", Int_setter(c.Max_failures)});
    t.push_back({"allowed_comm_err_104", Int_setter(c.allowed_comm_err_104)});
    t.push_back({"server_ip", Server_ip_setter(c.server_ip)});
    t.push_back({"server_ip2", Server_ip_setter(c.server_ip2)});
    // A second name for server_ip2. When both names appear, the later line of the file wins; the
    // same goes for the other pairs that share a field.
    t.push_back({"reserv_server_ip", Server_ip_setter(c.server_ip2)});
    t.push_back({"server_ip_nw2", Server_ip_setter(c.server_ip_nw2)});
    t.push_back({"reserv_server_ip_nw2", Server_ip_setter(c.reserv_server_ip_nw2)});
    t.push_back({"second_server_ip", Server_ip_setter(c.second_server_ip)});
    t.push_back({"parallel_server_ip", Server_ip_setter(c.second_server_ip)});
    t.push_back({"server_port", Port_setter(c.server_port, "server_port")});
    t.push_back({"server_port2", Port_setter(c.server_port2, "server_port2")});
    // Passes its own key name, so a refused port is logged under the name that was written in the
    // file.
    t.push_back({"reserv_server_port", Port_setter(c.server_port2, "reserv_server_port")});
    t.push_back({"server_port_nw2", Port_setter(c.server_port_nw2, "server_port_nw2")});
    t.push_back({"reserv_server_port_nw2", Port_setter(c.reserv_server_port_nw2, "reserv_server_port_nw2")});
    t.push_back({"second_server_port", Port_setter(c.second_server_port, "second_server_port")});
    t.push_back({"parallel_server_port", Port_setter(c.second_server_port, "parallel_server_port")});
    t.push_back({"max_kv8_devices", [](const std::string& v, const std::string&) {
                   int32_t n;
                   if (!Parse_int32(v, n)) return;
                   // Held between 10 and 28: 40 becomes 28, 5 becomes 10, and 20 stays.
                   Conf.max_kv8_devices = n > 28 ? 28 : n < 10 ? 10 : n;
                 }});
    t.push_back({"globalid", [](const std::string& v, const std::string&) {
                   // Unlike the word keys below, an unknown value is not ignored here but selects
                   // 0.
                   Conf.Global_ID_format = (v == "2" || v == "new") ? 1 : 0;
                 }});
    t.push_back({"reset_on_startup", Int_setter(c.reset_on_startup)});
    t.push_back({"offline_control", [](const std::string& v, const std::string&) {
                   if (v == "boca_dtr_dcd") Conf.offline_control = 1;
                 }});
    t.push_back({"offline_dial_out", [](const std::string& v, const std::string&) {
                   if (v == "true") Conf.offline_dial_out = 1;
                 }});
    t.push_back({"gsm_initialization", [](const std::string& v, const std::string&) {
                   // Words other than these two leave the setting as it was.
                   if (v == "siemens") Conf.gsm_initialization = 1;
                   if (v == "none") Conf.gsm_initialization = 0;
                 }});
    t.push_back({"gprs_port", Port_setter(c.gprs_port, "gprs_port")});
    t.push_back({"gprs_debug_window", Yes_setter(c.gprs_debug_window)});
    t.push_back({"gprs_timeout", Int_setter(c.gprs_timeout)});
    t.push_back({"ip_timeout", Int_setter(c.ip_timeout)});
    // The prefix picks the parameter set and the loop index is its place in the arrays, so
    // 2s_ip_timeout_104 sets ip_timeout_104[1]. Set 1 has no prefix.
    static const char* set_prefix[3] = {"", "2s_", "3s_"};
    for (int s = 0; s < 3; ++s) {
      const std::string p = set_prefix[s];
      t.push_back({p + "ip_timeout_104", Int_setter(c.ip_timeout_104[s])});
      t.push_back({p + "delay_before_restoration_104", Int_setter(c.delay_before_restoration_104[s])});
      t.push_back({p + "test_answer_timeout_104", Int_setter(c.test_answer_timeout_104[s])});
      t.push_back({p + "max_message_count_difference_104",
                   Int_setter(c.max_message_count_difference_104[s])});
      // This second name exists for set 1 alone and writes the same field as
      // max_time_before_104_s_format_answer.
      if (s == 0)
        t.push_back({"max_s_format_timeout_104", Int_setter(c.max_time_before_104_s_format_answer[0])});
      t.push_back({p + "max_time_before_104_s_format_answer",
                   Int_setter(c.max_time_before_104_s_format_answer[s])});
      t.push_back({p + "test_message_period_104", Int_setter(c.test_message_period_104[s])});
      t.push_back({p + "max_unacknowledged_count_104", Int_setter(c.max_unacknowledged_count_104[s])});
    }
    t.push_back({"centre_progress_timeout_ms", Int_setter(c.centre_progress_timeout_ms)});
    t.push_back({"104_server_port", Port_setter(c.k104_server_port, "104_server_port")});
    t.push_back({"104_server_debug_window", Yes_setter(c.k104_server_debug_window)});
    t.push_back({"104_server_timeout", Int_setter(c.k104_server_timeout)});
    t.push_back({"104_server_test_answer_timeout_104", Int_setter(c.k104_server_test_answer_timeout_104)});
    t.push_back({"104_server_max_message_count_difference_104",
                 Int_setter(c.k104_server_max_message_count_difference_104)});
    t.push_back({"104_server_max_time_before_104_s_format_answer",
                 Int_setter(c.k104_server_max_time_before_104_s_format_answer)});
    t.push_back({"104_server_test_message_period_104", Int_setter(c.k104_server_test_message_period_104)});
    t.push_back({"104_server_max_unacknowledged_count_104",
                 Int_setter(c.k104_server_max_unacknowledged_count_104)});
    t.push_back({"104_command_take_timeout", Int_setter(c.k104_command_take_timeout)});
    t.push_back({"104_select_timeout", Int_setter(c.k104_select_timeout)});
    t.push_back({"104_server_socket_retransmission", Yes_setter(c.k104_server_socket_retransmission)});
    t.push_back({"104_command_time_tag_max_age", Int_setter(c.k104_command_time_tag_max_age)});
    t.push_back({"gprs_log_dev_no", Int_setter(c.gprs_log_dev_no)});
    t.push_back({"gprs_log_dev_id", Int_setter(c.gprs_log_dev_no)});
    t.push_back({"without_not_topicals", Yes_setter(c.without_not_topicals)});
    t.push_back({"gsm_without_not_topicals", Yes_setter(c.gsm_without_not_topicals)});
    t.push_back({"initial_gsm_callout", Yes_setter(c.initial_gsm_callout)});
    t.push_back({"without_error_beep", Yes_setter(c.without_error_beep)});
    t.push_back({"onstartup_minimized", Yes_setter(c.onstartup_minimized)});
    t.push_back({"onstartup_hide_ll_ch", Yes_setter(c.onstartup_hide_ll_ch)});
    t.push_back({"onstartup_hide_hl_ch", Yes_setter(c.onstartup_hide_hl_ch)});
    t.push_back({"iec_single_character_messages", Yes_setter(c.iec_single_character_messages)});
    t.push_back({"double_signals_to_mimic_board", Yes_setter(c.double_signals_to_mimic_board)});
    t.push_back({"mimic_board_led_off_on_error", Yes_setter(c.mimic_board_led_off_on_error)});
    t.push_back({"comm_errors_management", Yes_setter(c.comm_errors_management)});
    t.push_back({"register_all_comm_errors", Yes_setter(c.register_all_comm_errors)});
    t.push_back({"tc_logging", Yes_setter(c.tc_logging)});
    t.push_back({"clear_comm_errors_on_daychange", Yes_setter(c.clear_comm_errors_on_daychange)});
    t.push_back({"port_failure_causes_restart", Yes_setter(c.port_failure_causes_restart)});
    // Colours can be written as 0xff0000 or $ff0000. With #ff0000 the key would be ignored,
    // because # starts a comment and leaves the value empty.
    t.push_back({"time_color", Int_setter(c.time_color)});
    t.push_back({"ok_color", Int_setter(c.ok_color)});
    t.push_back({"alarm_color", Int_setter(c.alarm_color)});
    t.push_back({"critical_color", Int_setter(c.critical_color)});
    t.push_back({"error_color", Int_setter(c.error_color)});
    t.push_back({"error_alarm_color", Int_setter(c.error_alarm_color)});
    t.push_back({"impossible_color", Int_setter(c.impossible_color)});
    t.push_back({"num_brd_brightness", Int_setter(c.num_brd_brightness)});
    t.push_back({"time_brd_address", Int_setter(c.time_brd_address)});
    t.push_back({"time_object_id", Int_setter(c.time_object_id)});
    t.push_back({"darso_device_id", Int_setter(c.darso_device_id)});
    t.push_back({"log_level", [](const std::string& v, const std::string&) {
                   int32_t n;
                   if (Parse_int32(v, n)) Conf.log_level = static_cast<int16_t>(n);
                   // The size follows the level whenever the key is present,
                   // also when its value does not parse.
                   Conf.Log_size_limit = Log_size_for_level(Conf.log_level);
                 }});
    t.push_back({"charset", Text_setter(c.charset)});
    t.push_back({"gi_time_sending_minute", Int_setter(c.gi_time_sending_minute)});
    t.push_back({"periodical_gi_time_shift_to_earlier", Int_setter(c.periodical_gi_time_shift_to_earlier)});
    t.push_back({"error_count_for_reinit", Int_setter(c.error_count_for_reinit)});
    t.push_back({"delay_before_reinit", Int_setter(c.delay_before_reinit)});
    t.push_back({"server_connection_delay_for_standby", Int_setter(c.server_connection_delay_for_standby)});
    t.push_back({"channel_failure_on_all_failed_contollers",
                 Yes_setter(c.channel_failure_on_all_failed_contollers)});
    t.push_back({"shutdown_port", Int_setter(c.shutdown_port)});
    t.push_back({"computer_shutdown_allowed", Yes_setter(c.computer_shutdown_allowed)});
    t.push_back({"controller_tools_menu", Yes_setter(c.controller_tools_menu)});
    return t;
  }();
  return table;
}

// com<N>=<device path>: a port number of the configuration on another device.
bool Apply_com_key(const std::string& key, const std::string& cased) {
  // At least one character has to follow "com". The key is already lower-cased, so COM3 in the
  // file arrives as com3 and sets entry 3.
  if (key.size() < 4 || key.compare(0, 3, "com") != 0) return false;
  int n = 0;
  for (size_t i = 3; i < key.size(); ++i) {
    // The limit is tested before each further digit, so n ends at 100009 at the most and cannot
    // overflow.
    if (!std::isdigit(static_cast<unsigned char>(key[i])) || n > 10000) return false;
    n = n * 10 + (key[i] - '0');
  }
  if (n < 1) return false;
  // The path keeps its letter case. The map goes by number, so com1 and com01 are the same entry
  // and the later line replaces the earlier one.
  Conf.com_ports[n] = cased;
  return true;
}

}  // namespace

// In blocks of 128 bytes, 15000 is 1,920,000 bytes, 65500 is 8,384,000 and 655000 is 83,840,000.
// Levels 2 to 4 and numbers outside 0 to 5 share the middle size.
int32_t Log_size_for_level(int level) {
  switch (level) {
    case 0:
    case 1:
      return 15000;
    case 5:
      return 655000;
    default:
      return 65500;
  }
}

// Resets only the fields named here. Others, such as vaq, Max_failures, max_kv8_devices and
// Log_size_limit, keep what they hold, so on a repeated reading they carry over unless their key
// is present.
void Set_default_settings() {
  Settings& c = Conf;
  c.db_name = "Rlv_Gate";
  // Copied at this moment; a later change of Working_folder does not move data_path.
  c.data_path = Working_folder;
  c.mirror_ip = "0.0.0.0";
  c.mirror_data_path = "?";
  c.Reboot_on_restart = 1;
  c.Close_instead_of_shutdown = 0;
  // 255 marks a limit that was not given; Read_conf_file then puts Max_failures in its place.
  c.allowed_comm_err_104 = 255;
  c.server_ip = c.server_ip2 = c.server_ip_nw2 = c.reserv_server_ip_nw2 = c.second_server_ip =
      "0.0.0.0";
  c.Server_address_configured = 0;
  c.server_port = c.server_port2 = c.server_port_nw2 = c.reserv_server_port_nw2 =
      c.second_server_port = 2402;
  c.reset_on_startup = 0;
  c.gsm_initialization = 1;
  c.gprs_port = 2001;
  c.gprs_debug_window = 0;
  c.gprs_timeout = 5;
  c.ip_timeout = 1000;
  for (int s = 0; s < 3; ++s) {
    c.ip_timeout_104[s] = 20;
    c.delay_before_restoration_104[s] = 30;
    c.test_answer_timeout_104[s] = 15;
    c.max_message_count_difference_104[s] = 6;
    c.max_time_before_104_s_format_answer[s] = 1;
    c.test_message_period_104[s] = 60;
    c.max_unacknowledged_count_104[s] = 12;
  }
  c.centre_progress_timeout_ms = 2000;
  c.k104_server_port = 2404;
  c.k104_server_debug_window = 0;
  c.k104_server_timeout = 50;
  c.k104_server_test_answer_timeout_104 = 15;
  c.k104_server_max_message_count_difference_104 = 6;
  c.k104_server_max_time_before_104_s_format_answer = 1;
  c.k104_server_test_message_period_104 = 60;
  c.k104_server_max_unacknowledged_count_104 = 12;
  c.k104_command_take_timeout = 20;
  c.k104_select_timeout = 30;
  c.k104_server_socket_retransmission = 1;
  c.k104_command_time_tag_max_age = 30;
  c.gprs_log_dev_no = 0;
  c.without_not_topicals = 0;
  c.gsm_without_not_topicals = 0;
  c.initial_gsm_callout = 1;
  c.without_error_beep = 0;
  c.onstartup_minimized = 0;
  c.onstartup_hide_ll_ch = 0;
  c.onstartup_hide_hl_ch = 0;
  c.iec_single_character_messages = 0;
  c.double_signals_to_mimic_board = 0;
  c.mimic_board_led_off_on_error = 0;
  c.comm_errors_management = 0;
  c.register_all_comm_errors = 1;
  c.tc_logging = 0;
  c.clear_comm_errors_on_daychange = 0;
  c.port_failure_causes_restart = 1;
  c.time_color = 0xD020;
  c.ok_color = 0x00FF00;
  c.alarm_color = 0xFF0000;
  c.critical_color = 0xFF00FF;
  c.error_color = 0x0000FF;
  c.error_alarm_color = 0x00FFFF;
  c.impossible_color = 0xFFFF00;
  c.num_brd_brightness = 50;
  c.time_brd_address = 0;
  c.time_object_id = 0;
  c.darso_device_id = 1;
  c.log_level = 0;
  c.charset.clear();
  c.gi_time_sending_minute = 5;
  c.periodical_gi_time_shift_to_earlier = 1;
  // -1 marks a count that was not given and is replaced in Read_conf_file. After a call of this
  // function alone, the marker is still in place.
  c.error_count_for_reinit = -1;
  c.delay_before_reinit = 2000;
  c.server_connection_delay_for_standby = 30000;
  c.channel_failure_on_all_failed_contollers = 0;
  c.computer_shutdown_allowed = 0;
  c.controller_tools_menu = 0;
  // Without this, a com<N> line taken out of the file would stay in force at the next reading.
  c.com_ports.clear();
}

// Changes only the settings whose keys occur in the text and leaves the rest of Conf alone. Lines
// are applied in order, so of two lines for one field the last accepted value stays.
void Apply_conf_lines(const std::string& text) {
  size_t pos = 0;
  // The position may equal the size: empty text, or text that ends in a newline, gives one last
  // empty line, which has no "=" and ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // The first "=" divides the line; further ones belong to the value.
    const size_t eq = line.find('=');
    // A line with nothing after the "=" is passed over, so a setting cannot be emptied by writing
    // its key without a value.
    if (eq == std::string::npos || eq + 1 >= line.size()) {
      if (nl == text.size()) break;
      continue;
    }
    // Comment signs are looked for only after the "=". A line such as #vaq=no still has no effect,
    // because its key becomes "#vaq" and matches nothing. A value itself cannot contain # or ;.
    size_t vend = line.find_first_of("#;", eq + 1);
    if (vend == std::string::npos) vend = line.size();
    // For " Server_Port = 2403 ; main" the key becomes "server_port" and the value "2403".
    const std::string key = Lower(Trim(line.substr(0, eq)));
    const std::string cased = Trim(line.substr(eq + 1, vend - eq - 1));
    const std::string value = Lower(cased);
    // Catches values that were only blanks or a comment, which the length test above lets through.
    if (!value.empty()) {
      bool matched = false;
      for (const auto& e : Key_table()) {
        if (key == e.key) {
          e.set(value, cased);
          // Means that the key is known, not that its value was accepted; a refused value does not
          // go on to Apply_com_key.
          matched = true;
          break;
        }
      }
      // The result is not used, so a key unknown here as well is dropped without a message.
      if (!matched) Apply_com_key(key, cased);
    }
    if (nl == text.size()) break;
  }
}

void Read_conf_file() {
  // Has to come before the lines are applied, as it would overwrite what they set.
  Set_default_settings();
  std::vector<std::string> lines;
  // When this returns false, the defaults stand and the steps below still run.
  if (Read_text_lines(Working_folder + "PXR.conf", lines)) {
    std::string text;
    // Apply_conf_lines splits at newlines, so each line gets one; blank lines do no harm there.
    for (const auto& l : lines) text += l + "\n";
    Apply_conf_lines(text);
  }
  Settings& c = Conf;
  // Worked out only now, when allowed_comm_err has been read wherever it stood in the file. With
  // the initial Max_failures of 3 this gives 18. A -1 written in the file counts as not given.
  if (c.error_count_for_reinit == -1) c.error_count_for_reinit = c.Max_failures * 6;
  // With no failures allowed the product above would be 0, so 30 is used; it also replaces a count
  // given in the file.
  if (c.Max_failures == 0) c.error_count_for_reinit = 30;
  // A 255 written in the file has the same effect as leaving the key out.
  if (c.allowed_comm_err_104 == 255) c.allowed_comm_err_104 = c.Max_failures;
  // The platform layer gets the map and the shutdown permission after every reading, also when the
  // map is empty or no file was read.
  Set_serial_port_map(c.com_ports);
  Set_computer_shutdown_allowed(c.computer_shutdown_allowed != 0);
}
