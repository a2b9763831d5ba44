// PXR.conf: the key=value settings of the concentrator. Each key sets one
// field of Conf; where the system names the variable a key sets (Max_failures
// for allowed_comm_err, ...) the field carries that name. Keys that begin with
// a digit get a leading "k" (104_server_port is k104_server_port).
#pragma once
#include <cstdint>
#include <map>
#include <string>

struct Settings {
  std::string db_name = "Rlv_Gate";
  uint8_t vaq = 1;
  std::string data_path;  // the working folder until a reading sets it
  std::string mirror_ip = "0.0.0.0";
  std::string mirror_data_path = "?";
  // failure_command
  uint8_t Reboot_on_restart = 1;
  uint8_t Close_instead_of_shutdown = 0;
  // watchdog (also "param.txt" line 4)
  uint8_t Watchdog_rearm = 0;
  uint8_t Watchdog_device_on = 0;
  uint8_t Max_failures = 3;  // allowed_comm_err
  int16_t allowed_comm_err_104 = 255;
  std::string server_ip = "0.0.0.0";
  std::string server_ip2 = "0.0.0.0";
  std::string server_ip_nw2 = "0.0.0.0";
  std::string reserv_server_ip_nw2 = "0.0.0.0";
  std::string second_server_ip = "0.0.0.0";
  uint8_t Server_address_configured = 0;
  int32_t server_port = 2402;
  int32_t server_port2 = 2402;
  int32_t server_port_nw2 = 2402;
  int32_t reserv_server_port_nw2 = 2402;
  int32_t second_server_port = 2402;
  int32_t max_kv8_devices = 20;
  uint8_t Global_ID_format = 0;  // globalid
  int16_t reset_on_startup = 0;
  uint8_t offline_control = 0;  // 1: boca_dtr_dcd
  uint8_t offline_dial_out = 0;
  uint8_t gsm_initialization = 1;  // 1 siemens, 0 none
  uint16_t gprs_port = 2001;
  uint8_t gprs_debug_window = 0;
  int16_t gprs_timeout = 5;
  int16_t ip_timeout = 1000;
  // IEC-104 client parameter sets 1 to 3 (index 0 to 2)
  int16_t ip_timeout_104[3] = {20, 20, 20};
  int16_t delay_before_restoration_104[3] = {30, 30, 30};
  int16_t test_answer_timeout_104[3] = {15, 15, 15};
  int16_t max_message_count_difference_104[3] = {6, 6, 6};
  int16_t max_time_before_104_s_format_answer[3] = {1, 1, 1};
  int16_t test_message_period_104[3] = {60, 60, 60};
  // k: I-frames sent to a device and not yet acknowledged, at the most.
  int16_t max_unacknowledged_count_104[3] = {12, 12, 12};
  // A burst from an IEC-104 device waits for a centre that is behind as long
  // as the centre moves on; one that stands still this long lets the value
  // rings overwrite what it has not read.
  int32_t centre_progress_timeout_ms = 2000;
  uint16_t k104_server_port = 2404;
  uint8_t k104_server_debug_window = 0;
  int16_t k104_server_timeout = 50;
  int16_t k104_server_test_answer_timeout_104 = 15;
  int16_t k104_server_max_message_count_difference_104 = 6;
  int16_t k104_server_max_time_before_104_s_format_answer = 1;
  int16_t k104_server_test_message_period_104 = 60;
  int16_t k104_server_max_unacknowledged_count_104 = 12;
  int16_t k104_command_take_timeout = 20;
  int16_t k104_select_timeout = 30;
  uint8_t k104_server_socket_retransmission = 1;
  int16_t k104_command_time_tag_max_age = 30;
  int32_t gprs_log_dev_no = 0;
  uint8_t without_not_topicals = 0;
  uint8_t gsm_without_not_topicals = 0;
  uint8_t initial_gsm_callout = 1;
  uint8_t without_error_beep = 0;
  uint8_t onstartup_minimized = 0;
  uint8_t onstartup_hide_ll_ch = 0;
  uint8_t onstartup_hide_hl_ch = 0;
  uint8_t iec_single_character_messages = 0;
  uint8_t double_signals_to_mimic_board = 0;
  uint8_t mimic_board_led_off_on_error = 0;
  uint8_t comm_errors_management = 0;
  uint8_t register_all_comm_errors = 1;
  uint8_t tc_logging = 0;
  uint8_t clear_comm_errors_on_daychange = 0;
  uint8_t port_failure_causes_restart = 1;
  int32_t time_color = 0xD020;
  int32_t ok_color = 0x00FF00;
  int32_t alarm_color = 0xFF0000;
  int32_t critical_color = 0xFF00FF;
  int32_t error_color = 0x0000FF;
  int32_t error_alarm_color = 0x00FFFF;
  int32_t impossible_color = 0xFFFF00;
  int16_t num_brd_brightness = 50;
  int16_t time_brd_address = 0;
  int32_t time_object_id = 0;
  int16_t darso_device_id = 1;
  int16_t log_level = 0;
  int32_t Log_size_limit = 65500;
  std::string charset;
  int16_t gi_time_sending_minute = 5;
  int32_t periodical_gi_time_shift_to_earlier = 1;
  int32_t error_count_for_reinit = -1;
  int32_t delay_before_reinit = 2000;
  int32_t server_connection_delay_for_standby = 30000;
  uint8_t channel_failure_on_all_failed_contollers = 0;
  int16_t shutdown_port = 0;
  // Platform settings of this system.
  uint8_t computer_shutdown_allowed = 0;
  // The main menu shows "Kontrolleri parameetrid" (the device tools).
  uint8_t controller_tools_menu = 0;
  std::map<int, std::string> com_ports;  // com<N>=<device path>
};

extern Settings Conf;

// The working folder (where PXR.conf lies), with a trailing "/". Start-up sets
// it from the current folder when nothing set it before; tests point it at a
// folder of their own.
extern std::string Working_folder;

void Set_default_settings();
void Read_conf_file();
// Reads the lines of a settings text (the body of Read_conf_file, without the
// defaults and derived values); for tests and the reader itself.
void Apply_conf_lines(const std::string& text);

// Rotation size in blocks of 128 bytes for a log level.
int32_t Log_size_for_level(int level);
