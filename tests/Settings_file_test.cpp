/*
 * Writes short PXR.conf texts, lets Read_conf_file load them and checks the fields of the global
 * Conf that come out. A table of cases drives one parameterized test, which gives each case a
 * fresh Conf and its own folder, reads the text and runs the case's check. The separate tests
 * after the table cover what a fresh Conf cannot show: refused ports with their log line, a
 * missing file, repeated readings and values left from before. Working_folder and Conf are shared
 * by them all, so each test sets what it depends on before it reads.
 */
#include "core/Settings_file.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/Logs.h"
#include "platform/Serial_names.h"
#include "tests/Test_folder.h"

namespace {

// Reads a PXR.conf of the given text the way start-up does.
void Read_file(Test_folder& dir, const std::string& text) {
  // Read_conf_file takes no argument and finds the file through this global, so it must be set
  // before the call. It keeps its value after the test.
  Working_folder = dir.Path();
  dir.Write("PXR.conf", text);
  Read_conf_file();
}

// The check takes no argument because the result lies in the global Conf. The name becomes part of
// the test's name, so it must be unique and hold only letters, digits and underscores.
struct Conf_case {
  const char* name;
  const char* file;
  std::function<void()> check;
};

class Settings_file_cases : public ::testing::TestWithParam<Conf_case> {};

TEST_P(Settings_file_cases, Read) {
  Test_folder dir;
  // Conf outlives a test, and a reading leaves settings without a built-in default as they were.
  // Without this line a case could see values of the case before it.
  Conf = Settings{};
  Read_file(dir, GetParam().file);
  GetParam().check();
}

// Numbers that do not fit are treated differently from key to key. max_kv8_devices is held within
// 10 to 28, so 50 gives 28 and 3 gives 10. allowed_comm_err keeps eight bits (258 - 256 = 2) and
// darso_device_id sixteen (70000 - 65536 = 4464).
const Conf_case cases[] = {
    {"value_before_comment", "server_port = 2403 # main\n",
     [] { EXPECT_EQ(Conf.server_port, 2403); }},
    {"empty_value_changes_nothing", "server_port=\nserver_port = # x\n",
     [] { EXPECT_EQ(Conf.server_port, 2402); }},
    {"semicolon_comment", "gprs_port=3001;old 2001\n", [] { EXPECT_EQ(Conf.gprs_port, 3001); }},
    {"key_case_and_blanks", "  Log_Level=5\r\n", [] {
       // One key sets two fields: level 5 also raises the log size limit to 655000. The line tests
       // leading blanks, capitals in the key and a carriage return as well.
       EXPECT_EQ(Conf.log_level, 5);
       EXPECT_EQ(Conf.Log_size_limit, 655000);
     }},
    {"log_level_that_does_not_parse_still_sets_size", "log_level=x\n", [] {
       // Text that is no number counts as level 0 and sets the size to 15000, while a file without
       // the key leaves it at 65500.
       EXPECT_EQ(Conf.log_level, 0);
       EXPECT_EQ(Conf.Log_size_limit, 15000);
     }},
    {"no_log_level_keeps_size", "vaq=no\n", [] {
       EXPECT_EQ(Conf.log_level, 0);
       EXPECT_EQ(Conf.Log_size_limit, 65500);
     }},
    {"log_level_outside_range", "log_level=9\n", [] { EXPECT_EQ(Conf.Log_size_limit, 65500); }},
    {"watchdog_yes_is_not_true", "watchdog=yes\n", [] {
       // For this key "yes" does not switch anything on; "true" does, in capitals too. Both
       // watchdog fields follow the one key.
       EXPECT_EQ(Conf.Watchdog_rearm, 0);
       EXPECT_EQ(Conf.Watchdog_device_on, 0);
     }},
    {"watchdog_true", "WATCHDOG = TRUE\n", [] {
       EXPECT_EQ(Conf.Watchdog_rearm, 1);
       EXPECT_EQ(Conf.Watchdog_device_on, 1);
     }},
    {"tc_logging_yes", "tc_logging=yes\n", [] { EXPECT_EQ(Conf.tc_logging, 1); }},
    {"tc_logging_other", "tc_logging=on\n", [] { EXPECT_EQ(Conf.tc_logging, 0); }},
    {"failure_command_shutdown", "failure_command=shutdown\n", [] {
       EXPECT_EQ(Conf.Reboot_on_restart, 0);
       EXPECT_EQ(Conf.Close_instead_of_shutdown, 0);
     }},
    {"failure_command_close_program", "failure_command=close_program\n", [] {
       EXPECT_EQ(Conf.Reboot_on_restart, 1);
       EXPECT_EQ(Conf.Close_instead_of_shutdown, 1);
     }},
    {"max_kv8_above", "max_kv8_devices=50\n", [] { EXPECT_EQ(Conf.max_kv8_devices, 28); }},
    {"max_kv8_below", "max_kv8_devices=3\n", [] { EXPECT_EQ(Conf.max_kv8_devices, 10); }},
    {"max_kv8_not_a_number", "max_kv8_devices=many\n", [] { EXPECT_EQ(Conf.max_kv8_devices, 20); }},
    {"allowed_comm_err_0_forces_reinit_30", "allowed_comm_err=0\nerror_count_for_reinit=7\n", [] {
       // Zero allowed errors is a special case: the count for a reinit becomes 30, even though the
       // file asks for 7.
       EXPECT_EQ(Conf.Max_failures, 0);
       EXPECT_EQ(Conf.error_count_for_reinit, 30);
       EXPECT_EQ(Conf.allowed_comm_err_104, 0);
     }},
    {"derived_defaults", "", [] {
       // The reinit count is derived as six times the allowed errors, 6 * 3 = 18, and the 104
       // count is a copy of the allowed errors.
       EXPECT_EQ(Conf.Max_failures, 3);
       EXPECT_EQ(Conf.error_count_for_reinit, 18);
       EXPECT_EQ(Conf.allowed_comm_err_104, 3);
     }},
    {"allowed_comm_err_104_set", "allowed_comm_err=4\nallowed_comm_err_104=9\n", [] {
       // The derived count follows the file's value, 6 * 4 = 24, but a 104 count with its own line
       // is not overwritten by the copy.
       EXPECT_EQ(Conf.error_count_for_reinit, 24);
       EXPECT_EQ(Conf.allowed_comm_err_104, 9);
     }},
    {"negative_values", "shutdown_port=-2\nerror_count_for_reinit=-5\n", [] {
       // Negative numbers are kept for these two keys, and -5 is not replaced by the derived 18.
       EXPECT_EQ(Conf.shutdown_port, -2);
       EXPECT_EQ(Conf.error_count_for_reinit, -5);
     }},
    {"eight_bit_keeps_low_byte", "allowed_comm_err=258\n", [] { EXPECT_EQ(Conf.Max_failures, 2); }},
    {"sixteen_bit_keeps_low_bits", "darso_device_id=70000\n", [] { EXPECT_EQ(Conf.darso_device_id, 4464); }},
    {"ports_use_the_upper_half", "104_server_port=40000\ngprs_port=65535\nserver_port=32768\n", [] {
       // Ports above 32767 must come through unchanged; held in a signed 16-bit field, 40000 would
       // turn into -25536.
       EXPECT_EQ(Conf.k104_server_port, 40000);
       EXPECT_EQ(Conf.gprs_port, 65535);
       EXPECT_EQ(Conf.server_port, 32768);
     }},
    {"beyond_32_bits_is_not_an_integer", "server_port=99999999999\n",
     [] { EXPECT_EQ(Conf.server_port, 2402); }},
    {"hexadecimal", "time_color=0xFF\nok_color=$10\n", [] {
       // Both the 0x and the $ prefix mean hexadecimal, so $10 is 16.
       EXPECT_EQ(Conf.time_color, 255);
       EXPECT_EQ(Conf.ok_color, 16);
     }},
    {"trailing_text_is_not_an_integer", "ip_timeout=12ms\n", [] { EXPECT_EQ(Conf.ip_timeout, 1000); }},
    {"line_without_equals_or_value", "server_port\nserver_port=\n=5\n",
     [] { EXPECT_EQ(Conf.server_port, 2402); }},
    {"hash_before_equals_is_part_of_key", "#server_port=2500\n",
     [] { EXPECT_EQ(Conf.server_port, 2402); }},
    {"unknown_key_ignored", "no_such_key=1\nserver_port=2410\n",
     [] { EXPECT_EQ(Conf.server_port, 2410); }},
    {"aliases", "reserv_server_ip=127.0.0.2\nparallel_server_port=2500\ngprs_log_dev_id=7\n", [] {
       EXPECT_EQ(Conf.server_ip2, "127.0.0.2");
       EXPECT_EQ(Conf.second_server_port, 2500);
       EXPECT_EQ(Conf.gprs_log_dev_no, 7);
       EXPECT_EQ(Conf.Server_address_configured, 1);
     }},
    {"text_is_lower_cased", "db_name=Rlv_Gate2\nmirror_ip=LOCALHOST\n", [] {
       // Lower-casing applies to what the file gives; the built-in default of db_name keeps its
       // capitals.
       EXPECT_EQ(Conf.db_name, "rlv_gate2");
       EXPECT_EQ(Conf.mirror_ip, "localhost");
     }},
    {"paths_keep_case_and_get_separator", "data_path=/var/lib/PXR\nmirror_data_path = /mnt/Partner/\n", [] {
       // The path ends in exactly one separator: it is added where missing and not doubled where
       // the file already has it.
       EXPECT_EQ(Conf.data_path, "/var/lib/PXR/");
       EXPECT_EQ(Conf.mirror_data_path, "/mnt/Partner/");
     }},
    {"mirror_question_mark_counts_as_partner", "mirror_data_path=?\n",
     [] { EXPECT_EQ(Conf.mirror_data_path, "?/"); }},
    {"mirror_default_is_no_partner", "", [] { EXPECT_EQ(Conf.mirror_data_path, "?"); }},
    {"globalid_new", "globalid=NEW\n", [] { EXPECT_EQ(Conf.Global_ID_format, 1); }},
    {"globalid_other", "globalid=1\n", [] { EXPECT_EQ(Conf.Global_ID_format, 0); }},
    {"offline_choices", "offline_control=boca_dtr_dcd\noffline_dial_out=yes\n", [] {
       // The accepted words belong to each key: "yes" turns tc_logging on but leaves
       // offline_dial_out at 0.
       EXPECT_EQ(Conf.offline_control, 1);
       EXPECT_EQ(Conf.offline_dial_out, 0);
     }},
    {"gsm_initialization_none", "gsm_initialization=none\n",
     [] { EXPECT_EQ(Conf.gsm_initialization, 0); }},
    {"gsm_initialization_other_is_default", "gsm_initialization=nokia\n",
     [] { EXPECT_EQ(Conf.gsm_initialization, 1); }},
    {"parameter_sets_of_the_104_client",
     "2s_test_message_period_104=30\n3s_ip_timeout_104=40\nmax_s_format_timeout_104=3\n", [] {
       // The prefix of the key picks the parameter set: none is index 0, "2s_" index 1 and "3s_"
       // index 2. Setting the second leaves the first at its 60.
       EXPECT_EQ(Conf.test_message_period_104[0], 60);
       EXPECT_EQ(Conf.test_message_period_104[1], 30);
       EXPECT_EQ(Conf.ip_timeout_104[2], 40);
       EXPECT_EQ(Conf.max_time_before_104_s_format_answer[0], 3);
     }},
    {"centre_progress_timeout", "centre_progress_timeout_ms=5000\n",
     [] { EXPECT_EQ(Conf.centre_progress_timeout_ms, 5000); }},
    {"first_match_decides_104_server_keys", "104_server_port=2414\n104_server_timeout=70\n", [] {
       EXPECT_EQ(Conf.k104_server_port, 2414);
       EXPECT_EQ(Conf.k104_server_timeout, 70);
     }},
    {"k_of_the_controlled_station", "104_server_max_unacknowledged_count_104=3\n", [] {
       EXPECT_EQ(Conf.k104_server_max_unacknowledged_count_104, 3);
       EXPECT_EQ(Conf.k104_server_max_message_count_difference_104, 6);  // w keeps its own key
     }},
    {"k_defaults_to_12", "104_server_port=2404\n", [] {
       EXPECT_EQ(Conf.k104_server_max_unacknowledged_count_104, 12);
     }},
    {"com_port_map_keeps_case", "com3=/dev/ttyUSB_Radio\n", [] {
       // A port without a line in the file falls back to the system's name, whose number is one
       // lower: 4 gives /dev/ttyS3.
       EXPECT_EQ(Conf.com_ports.at(3), "/dev/ttyUSB_Radio");
       EXPECT_EQ(Serial_port_path(3), "/dev/ttyUSB_Radio");
       EXPECT_EQ(Serial_port_path(4), "/dev/ttyS3");
     }},
    {"computer_shutdown_allowed", "computer_shutdown_allowed=yes\n",
     [] { EXPECT_EQ(Conf.computer_shutdown_allowed, 1); }},
    {"charset", "charset=BALTIC_CHARSET\n", [] { EXPECT_EQ(Conf.charset, "baltic_charset"); }},
};

INSTANTIATE_TEST_SUITE_P(Settings_file, Settings_file_cases, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A port that no socket can have is refused whole, never cut to another one.
TEST(Settings_file, PortOutOfRangeIsRefusedAndLogged) {
  // The value is a function, not a number, because it must be fetched after the file has been
  // read. Cut to sixteen bits, 70000 would become 4464, a valid but wrong port that nobody would
  // notice; the fallback shows that the default stayed instead.
  const struct {
    const char* line;
    std::function<int()> value;
    int fallback;
  } ports[] = {
      {"104_server_port=70000", [] { return Conf.k104_server_port; }, 2404},
      {"gprs_port=0", [] { return Conf.gprs_port; }, 2001},
      {"server_port=-1", [] { return Conf.server_port; }, 2402},
      {"second_server_port=65536", [] { return Conf.second_server_port; }, 2402},
  };
  for (const auto& p : ports) {
    SCOPED_TRACE(p.line);
    Test_folder dir;
    Conf = Settings{};
    // The refusal is logged while the file is being read, so the data folder has to point at this
    // test's folder beforehand.
    Conf.data_path = dir.Path();
    Read_file(dir, std::string(p.line) + "\n");
    Close_all_logs();
    EXPECT_EQ(p.value(), p.fallback);
    std::string logged = p.line;
    // The log writes blanks around the equals sign, so "gprs_port=0" is looked for as "gprs_port =
    // 0".
    logged.replace(logged.find('='), 1, " = ");
    EXPECT_NE(dir.Read("cs_log.txt").find("Setting refused, port out of range: " + logged), std::string::npos);
  }
}

TEST(Settings_file, MissingFileGivesDefaults) {
  Test_folder dir;
  Working_folder = dir.Path();
  // Values other than the defaults are planted first, so the checks prove that the reading itself
  // restores them when there is no file.
  Conf.server_port = 1;
  Conf.data_path = "/elsewhere/";
  Read_conf_file();
  EXPECT_EQ(Conf.server_port, 2402);
  EXPECT_EQ(Conf.data_path, dir.Path());  // the working folder
  EXPECT_EQ(Conf.mirror_data_path, "?");
}

TEST(Settings_file, SettingsWithoutDefaultKeepTheirValueAcrossReadings) {
  Test_folder dir;
  Conf = Settings{};
  Read_file(dir, "watchdog=true\nglobalid=new\nserver_ip=127.0.0.9\nmax_kv8_devices=12\n");
  ASSERT_EQ(Conf.Watchdog_rearm, 1);
  ASSERT_EQ(Conf.server_ip, "127.0.0.9");
  // The lines are removed and the file read again, as a reload does.
  Read_file(dir, "log_level=2\n");
  // These settings have no built-in default, so a missing line means "as before": max_kv8_devices
  // stays 12 and does not return to 20.
  EXPECT_EQ(Conf.Watchdog_rearm, 1);
  EXPECT_EQ(Conf.Global_ID_format, 1);
  EXPECT_EQ(Conf.max_kv8_devices, 12);
  // The server address does have a default, so removing its line resets it, and the flag that it
  // was configured falls with it.
  EXPECT_EQ(Conf.server_ip, "0.0.0.0");
  EXPECT_EQ(Conf.Server_address_configured, 0);
}

TEST(Settings_file, DefaultsOverrideWhatParamTxtGaveEarlier) {
  Test_folder dir;
  Conf = Settings{};
  // Values a "param.txt" reading left behind.
  Conf.db_name = "fromparam";
  Conf.shutdown_port = 4;
  Conf.Max_failures = 7;
  Read_file(dir, "");
  EXPECT_EQ(Conf.db_name, "Rlv_Gate");  // has a built-in default
  EXPECT_EQ(Conf.shutdown_port, 4);     // has none
  // The derived count uses the value in force after the reading, 6 * 7 = 42, not the 3 of a fresh
  // Conf.
  EXPECT_EQ(Conf.Max_failures, 7);
  EXPECT_EQ(Conf.error_count_for_reinit, 42);
}

TEST(Settings_file, FileInWindows1257) {
  Test_folder dir;
  Working_folder = dir.Path();
  // "data_path=/srv/Jälgimine" with a-umlaut as the Baltic code 0xE4.
  dir.Write("PXR.conf", std::string("data_path=/srv/J\xE4lgimine\r\n"));
  Read_conf_file();
  // The single byte E4 becomes the two UTF-8 bytes C3 A4. The carriage return is gone and the
  // separator is added after the conversion has kept the rest of the path.
  EXPECT_EQ(Conf.data_path, "/srv/J\xC3\xA4lgimine/");
}

}  // namespace
