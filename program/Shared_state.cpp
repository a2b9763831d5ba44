/*
 * Puts the program's global state back by kind: installed replacements, tables, rings and images,
 * flags and counters, then logs. Reset_shared_state at the end calls these helpers in a fixed
 * order, with windows, sockets and the server link taken down before the tables are blanked. Plain
 * globals are assigned here directly, while state kept inside another unit is reset through that
 * unit's own function. Nothing here takes a lock, so no other thread may be using the state
 * meanwhile.
 */
#include "program/Shared_state.h"

#include "core/Channel_table.h"
#include "core/Event_ring.h"
#include "core/Gen_interrogation.h"
#include "core/Globals.h"
#include "program/IEC_serv.h"
#include "core/Logs.h"
#include "core/Object_persistence.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "core/Power_fail.h"
#include "core/Ralvo_images.h"
#include "core/Reload.h"
#include "core/Serial_tables.h"
#include "core/Settings_file.h"
#include "core/Shutdown.h"
#include "core/Table_fields.h"
#include "core/Small_files.h"
#include "core/Stand_in.h"
#include "core/Start_up.h"
#include "core/Threads.h"
#include "upper/Upper_links.h"
#include "core/Ticks.h"
#include "core/UI_terms.h"
#include "core/Upper_channel_table.h"
#include "core/Hand_over.h"
#include "core/Tool_hand_over.h"
#include "platform/Clock.h"
#include "platform/Main_loop.h"
#include "platform/Ping.h"
#include "platform/Platform_log.h"
#include "platform/Serial_names.h"
#include "platform/Serial_port.h"
#include "platform/Tcp_server.h"
#include "platform/System_layer.h"
#include "core/Windows.h"
#include "field/RLV_acq.h"
#include "iec_master/IEC_acq.h"
#include "upper/IEC104_server.h"
#include "upper/GPRS_server.h"
#include "upper/IEC_com.h"
#include "upper/IEC_data.h"
#include "upper/RLV_retr.h"
#include "upper/Server_link.h"
#include "upper/Server_messages.h"
#include "screens/control.h"
#include "config_tools/KV8_class.h"

namespace {

void Reset_fakes() {
  Set_sys_clock(nullptr);
  Set_sys(nullptr);
  Set_computer_shutdown_allowed(false);
  Set_main_loop(nullptr);
  Set_delay_function(nullptr);
  Set_program_ending(false);
  Set_stop_requested(false);
  Remove_app_exception_handler();
  Set_echo_client(nullptr);
  Set_platform_log(nullptr);
  Set_serial_port_map({});
  Set_free_space_function(nullptr);
  Set_measurement_source(nullptr);
  Set_upper_links(nullptr);
  Set_serial_port_factory(nullptr);
  Set_tcp_servers(nullptr);
  Set_change_record_sink(nullptr);
  Set_server_reply_sink(nullptr);
  Set_server_send_wait_ms(-1);
  // These belong to the classes, not to objects, so a setting left behind would also govern
  // objects made later.
  comm_IEC_retr::Set_no_waits(false);
  comm_IEC_retr::Set_idle_wait_ms(0);
  comm_IEC_acq::Set_wait_hook(nullptr);
  comm_RLV_retr::Set_wait_hook(nullptr);
  Reset_reopen_lock();
  Clear_stand_in_calls();
  Reset_tool_hand_over();
  Reset_KV8_config();
  Set_stand_in_failure("");
  Clear_status_object_requests();
  RLV_acq_state().Reset();
}

void Reset_tables() {
  // Each record is overwritten in place; the tables themselves keep their size and position.
  for (auto& c : Channel_table) c = Channel_record{};
  for (auto& b : Board_table) b = Board_record{};
  for (auto& d : Dial_out_table) d = Dial_out_record{};
  for (auto& n : Dial_out_number) n.Take();
  for (auto& t : Timer_104_idle) t = 0;
  // Not every start value is 0; this one must match the value the program loads with.
  Failed_poll_limit = 6;
  Channel_rows_loaded = 0;
  for (auto& u : Upper_channel_table) u = Upper_channel_record{};
  Allocate_object_table(1);
  Clear_DARSO_USE_present();
  for (auto& m : Measurement_columns) m = 0;
  // Comes last, so that no blanking above can undo a default it sets.
  Set_default_timeouts_tables();
}

void Reset_rings_and_images() {
  Reset_event_ring();
  Clear_last_event_time();
  for (auto& m : Upper_mark_slot) m = 0;
  Reset_station_images();
  Reset_station_event_rings();
  for (auto& s : Station_state_work) s = 0;
  UTC_hour_offset = 0;
}

// Many of these start at something other than 0, so a new entry needs its true initial value, not
// simply a zero.
void Reset_flags_and_counters() {
  Current_time_record.Set(Time_record{});
  Previous_time_record = Time_record{};
  First_tick = 1;
  Startup_busy = 1;
  Station_active = 0;
  Stations_all_ok = 1;
  Platform_NT = 0;
  Statistics_base_time = 0;
  Offline_status_mask = 0x80;
  Offline_drop_code = 6;
  Offline_raise_code = 5;
  Timer1_tick_count = 0;
  Own_concentrator_number = 0;
  Tariff_time_1 = Tariff_time{23, 0};
  Tariff_time_2 = Tariff_time{7, 0};
  St_delay_1 = 2000;
  St_delay_2 = 800;
  OPC_batch_busy = 0;
  Mimic_ack_request = 0;
  Mimic_refresh_flag = 0;
  Numeric_refresh_flag = 0;
  Mimic_test_code = 0;
  Mimic_test_request = 0;
  Numeric_on_request = 0;
  Numeric_off_request = 0;
  Numeric_brightness_request = 0;
  Numeric_brightness = 50;
  Boards_enabled = 0;
  // No real minute, 0 to 59, equals -1, so a comparison with the clock finds a difference at
  // first.
  Last_clock_minute = -1;
  Channel_status_changed = 0;
  Beep_enabled = 1;
  Partner_reachable = 1;
  Shutdown_cancel = 0;
  Form_hide_minutes = 0;
  Status_view_rebuild_flag = 0;
  Channel_status_changed = 0;
  Set_control_single_shot(nullptr);
  // Reset_tables has allocated the object table anew by now, so a pointer from before must not be
  // kept.
  Current_object = nullptr;
  Parse_ASDU_calls = 0;
  Send_data_calls = 0;
  Reset_tick_state();
  Reset_thread_tables();
  Reset_reload_state();
  Reset_shutdown_state();
  Reset_loader_refusals();
  Reset_power_fail_state();
  Reset_object_persistence_state();
}

void Reset_logs() {
  Close_all_logs();
  // Set after the closing, so the flag ends as free whatever the closing did with it.
  General_log_free = 1;
  General_log_wait_ms = 2000;
}

}  // namespace

// Every new shared table, ring, flag, counter or timer is added here (or to
// the reset routine of its unit, called from here), so that no test sees
// what an earlier one left behind.
void Reset_shared_state() {
  // First, so that the steps below already run without a test's replacements.
  Reset_fakes();
  Destroy_all_windows();
  // A plain pointer that does not follow the window's end; cleared here so that nothing reaches a
  // destroyed window.
  Form2_main = nullptr;
  Reset_server_104();
  // Closed before its tables are reset, so that no connection can fill them again.
  Close_gprs_socket();
  Reset_gprs_tables();
  // The wildcard address: listen on every IPv4 interface.
  Set_gprs_listen_address("0.0.0.0");
  Reset_server_link();
  Clear_dispatched_server_frames();
  Reset_tables();
  Reset_rings_and_images();
  Reset_flags_and_counters();
  // Logs close after the steps above, so a line written by one of them cannot leave a log open.
  Reset_logs();
  Reset_UI_texts();
  // Settings and folder go last; the steps above still run with those in force.
  Conf = Settings{};
  Working_folder.clear();
}
