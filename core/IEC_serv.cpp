/*
 * Carries the program from the creation of its main window to its end.
 * Program_block_create_windows makes the window, whose FormCreate reads the settings and connects
 * the database, and then enables Timer1. The first tick runs Third_stage, which loads the tables,
 * starts the threads, opens the listening sockets and creates the monitoring windows. First_tick
 * and Startup_busy steer this and hold back the per-second work until the threads have been
 * started. FormDestroy stops the threads before it closes the sockets and frees the station rings.
 */
#include "core/IEC_serv.h"

#include <cctype>
#include <exception>
#include <vector>

#include "config_tools/Tool_services.h"
#include "core/Channel_table.h"
#include "core/Common.h"
#include "core/Config_store.h"
#include "core/Controller_table.h"
#include "core/Event_ring.h"
#include "core/Gen_interrogation.h"
#include "core/Globals.h"
#include "core/Logs.h"
#include "core/Object_persistence.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "core/Power_fail.h"
#include "core/Reload.h"
#include "core/Ralvo_images.h"
#include "core/Settings_file.h"
#include "core/Shutdown.h"
#include "core/Small_files.h"
#include "core/Stand_in.h"
#include "core/Threads.h"
#include "core/UI_terms.h"
#include "core/Upper_channel_table.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Platform_log.h"
#include "screens/Main_menu.h"
#include "screens/Screen_services.h"
#include "screens/Windows.h"
#include "upper/GPRS_server.h"
#include "upper/IEC104_server.h"
#include "upper/Server_link.h"

TForm2_main* Form2_main = nullptr;
int16_t Timer1_tick_count = 0;

namespace {
// Both records get the same time, so a comparison of the two finds no minute or hour change until
// the clock is read again.
void Read_clock_records() {
  const Time_record now = Sys_clock().Local_now();
  Current_time_record.Set(now);
  Previous_time_record = now;
}

// Each step of the end of the program that can fail is guarded on its own,
// so that one failure does not keep the others from running.
template <class F>
void Guarded_step(int step, F&& f) {
  try {
    f();
  } catch (...) {
    // The step shows as the second number, so a failure in step 2 ends its line with "0 - 2". A
    // step of 0 would leave the numbers out.
    Write_cs_log("FD Shutdown Exception!", 0, step);
  }
}
}  // namespace

TForm2_main::TForm2_main() : Form_model("TForm2_main", "PXR") {
  Build_main_menu(*this);
  Comp("Label4").visible = false;
  Comp("Label5").visible = false;
  Comp("Panel1").visible = false;
  Comp("Memo1").visible = false;
  Comp("Button10") = {"Erase", false, true};
  Comp("Button11") = {"Start", false, true};
  Comp("Button12") = {"Stop", false, false};
  Comp("Button8") = {"Heli maha!", true, true};
  Comp("Label3").text = "Kontrolli sidet!";
  Timer1.Set_handler([this] { Timer1Timer(); });
  Timer2.Set_handler([this] { Timer2Timer(); });
  Timer4.Set_handler([this] { Timer4Timer(); });
}

TForm2_main::~TForm2_main() {
  // Also covers a FormCreate that throws: the window is destroyed and the global pointer does not
  // dangle. Another instance leaves the pointer alone.
  if (Form2_main == this) Form2_main = nullptr;
}

void TForm2_main::FormCreate() {
  // Step 1: the object table is not allocated until Load_configuration.
  Allocate_object_table(0);
  if (Ui_menu_item* m = Menu_item("Kontrolleriparameetrid1")) {
    m->visible = false;
    m->enabled = false;
  }
  Clear_DARSO_USE_present();
  if (Working_folder.empty()) Working_folder = Current_folder();
  // The third field is the weekday and the fourth the day, so this is midnight on Saturday, 1
  // January 2000, not the 6th.
  Statistics_base_time = Time_record_to_date_time(Time_record{2000, 1, 6, 1, 0, 0, 0, 0});
  // The settings must be read before the steps below, which take the character set, partner
  // address, line control and database name from Conf. Load_configuration reads both files again
  // later.
  Read_param_file();
  Read_conf_file();
  if (!Conf.charset.empty()) font_charset = Font_charset();
  IdIcmpClient1.Host = Conf.mirror_ip;
  Clear_last_event_time();
  Read_clock_records();
  if (Conf.offline_control) {
    Offline_status_mask = 0x10;
    Offline_drop_code = 4;
    Offline_raise_code = 3;
  }
  // From here on the platform layer's messages go to the general log. One raised while a line is
  // being written re-enters Write_cs_log on the same thread, which its recursive lock allows.
  Set_platform_log([](const std::string& line) { Write_cs_log(line); });
  Install_app_exception_handler();
  Reset_event_ring();
  Write_cs_log("Start " + Date_time_text(Sys_clock().Local_now()));
  Open_shutdown_port();
  Database1_alias = Conf.db_name;
  if (!Connect_database(Database1_alias))
    Write_cs_log("Database not connected: " + Database1_alias);
  // The port device must be opened, as the driver is on the NT family.
  Platform_NT = 1;
  Init_shared_arrays();
  Reset_gprs_tables();
  Create_station_rings();
  // Read again because the steps since the first reading, such as connecting the database, take
  // time.
  Read_clock_records();
  Count_restarts();
}

void TForm2_main::After_FormCreate() {
  // Only the exact text "?" starts this station as active; any other path starts it as standby,
  // with Label4 and Panel1 shown.
  if (Conf.mirror_data_path == "?") {
    Station_active = 1;
    Comp("Label4").visible = false;
    Comp("Panel1").visible = false;
    Write_cs_log("PXR initial Active ");
  } else {
    Station_active = 0;
    Comp("Label4").visible = true;
    Comp("Panel1").visible = true;
    Write_cs_log("PXR initial Standby ");
  }
  Create_socket();
  Load_configuration();
  Load_comm_errors();
  Request_initial_dial_calls();
  Stations_all_ok = 0;
  // The tables must be loaded by now, since the threads may read them as soon as they run.
  Start_all_threads();
  Reset_gprs_tables();
  if (Conf.gprs_debug_window) {
    Comp("Memo1").visible = true;
    Width = 806;
    Height = 616;
    Comp("Button10") = {"Erase", true, true};
    Comp("Button11") = {"Start", true, true};
    Comp("Button12") = {"Stop", true, false};
  }
  if (!Open_gprs_socket(Conf.gprs_port))
    Write_cs_log("GPRS_Socket1 not opened, port", Conf.gprs_port, 0);
  // Cleared before the socket opens, so that a reset cannot wipe out a connection already
  // accepted.
  Reset_104_connection_table();
  if (Conf.k104_server_debug_window) {
    Comp("Memo1").visible = true;
    Width = 806;
    Height = 616;
  }
  if (!Open_server_socket_104(Conf.k104_server_port))
    Write_cs_log("ServerSocket_104 not opened, port", Conf.k104_server_port, 0);
  if (Conf.Watchdog_device_on && Platform_NT) Open_watchdog();
  Startup_busy = 0;
}

void TForm2_main::Third_stage() {
  // Cleared before the long work, so that a tick arriving during it cannot start this stage a
  // second time; Startup_busy makes such a tick return early.
  First_tick = 0;
  After_FormCreate();
  for (const char* name : Monitoring_windows) {
    Form_model* w = Create_window(name);
    if (!Conf.charset.empty()) w->font_charset = Font_charset();
  }
  Load_terms_file();
  if (!Conf.onstartup_hide_ll_ch) Create_window("TForm4_downdevice_state")->Show();
  if (!Conf.onstartup_hide_hl_ch) Create_window("TForm8_upper_channels")->Show();
  Timer2.Set_enabled(true);
  Timer4.Set_enabled(true);
  if (Conf.time_object_id != 0) {
    const Time_record now = Current_time_record.Get();
    // The minutes become hundredths, not a fraction of the hour: 14:35 is stored as 14.35.
    Set_AI_status_object(Conf.time_object_id, now.wHour + now.wMinute / 100.0);
  }
}

void TForm2_main::Timer1Timer() {
  // Counted before the early returns below, so ticks during start-up count too. The limit is
  // passed on the 182nd tick without a reset, just over three minutes at 1000 ms a tick.
  if (++Timer1_tick_count > 181) {
    Timer1_tick_count = 0;
    Write_cs_log("Restart because of Timer2_test_count");
    Shutdown_computer('R');
    return;
  }
  if (First_tick) Third_stage();
  // Third_stage has cleared the flag when it returns normally, so the first tick goes on to the
  // per-second work in the same call.
  if (Startup_busy) return;
  Stand_in_called("Timer1_per_second_block");
}

void TForm2_main::Timer2Timer() { Stand_in_called("Timer2Timer"); }

void TForm2_main::Timer4Timer() { Stand_in_called("Timer4Timer"); }

void TForm2_main::FormActivate() {
  // Only the first activation may minimise the window; otherwise it would shrink again each time
  // the operator brought it back.
  if (activated_once_) return;
  activated_once_ = true;
  if (Conf.onstartup_minimized) Minimized = true;
}

void TForm2_main::IdIcmpClient1Reply(int reply_bytes) { Partner_reachable = reply_bytes > 0 ? 1 : 0; }

void TForm2_main::FormClose() { Write_cs_log("Normal Shutdown"); }

void TForm2_main::FormDestroy() {
  if (Form_model* w = Window("TForm7_object_config")) w->Hide();
  Stations_all_ok = 1;
  Guarded_step(1, [] { Stop_all_threads(); });
  Delay_ms(1000);
  Timer1.Set_enabled(false);
  Timer2.Set_enabled(false);
  KV8_transfer_active = 0;
  Guarded_step(2, [] { upd_obj_table(); });
  // The step numbers only label log lines and do not give the order: 4 runs before 3.
  Guarded_step(4, [] { Close_server_sockets(); });
  Close_gprs_socket();
  Close_server_socket_104();
  Guarded_step(3, [] { Free_station_rings(); });
  Stop_watchdog();
  Close_shutdown_port();
}

TForm2_main* Program_block_create_windows() {
  Register_window_factory("TForm2_main", [] {
    auto w = std::make_unique<TForm2_main>();
    // Set before FormCreate runs, so that code reached from there already finds the main window.
    Form2_main = w.get();
    // The creation handler runs inside the creation, as the original's did.
    w->FormCreate();
    return w;
  });
  Create_window("TForm2_main");
  for (const char* name : Program_block_windows) {
    Form_model* w = Create_window(name);
    if (!Conf.charset.empty() &&
        (std::string(name) == "TForm15_ralvo_config_old" || std::string(name) == "TForm16_juhtimine" ||
         std::string(name) == "TKV8_form"))
      w->font_charset = Font_charset();
  }
  // Enabled last, because the first tick starts the third stage, which builds on the windows
  // created above.
  Form2_main->Timer1.Set_enabled(true);
  return Form2_main;
}

void Load_configuration() {
  Compute_UTC_offset();
  Read_timeouts_file();
  Read_param_file();
  Read_conf_file();
  Zero_station_flags_and_peripherals();
  Load_upper_channels();
  Load_channels();
  Load_controllers();
  Update_controller_counts();
  // The rows are counted first so that the table has its size before Load_objects fills it: 250
  // rows ask for 251 entries.
  const int32_t n = Object_table_row_count();
  Allocate_object_table(n + 1);
  Load_objects();
  Read_prev_object_values();
  int upper = 0, controllers = 0;
  for (int u = 1; u <= Upper_channel_count; ++u) {
    const Upper_channel_record& r = Upper_channel_table[u];
    // Adds 1 for an entry with at least one of the three set, so blank entries inside the range
    // are not counted.
    upper += r.Kanal != 0 || r.Protocol_code != 0 || r.In_use;
  }
  for (int c = 1; c <= Channel_count; ++c) controllers += Channel_table[c].Controller_count;
  const int channels = Channel_rows_loaded;
  Write_cs_log("Configuration loaded: upper channels " + std::to_string(upper) + ", channels " +
               std::to_string(channels) + ", controllers " + std::to_string(controllers) +
               ", objects " + std::to_string(Object_count));
}

void Init_shared_arrays() { Reset_station_images(); }

void Count_restarts() {
  const std::string path = Conf.data_path + "rest_cnt.txt";
  int64_t count = 0;
  std::vector<std::string> lines;
  if (Read_text_lines(path, lines) && !lines.empty()) {
    std::string line = lines[0].substr(0, 255);
    bool digits = !line.empty();
    for (char c : line)
      if (!std::isdigit(static_cast<unsigned char>(c))) digits = false;
    // Ten digits fit in 64 bits, so stoll cannot overflow. A stored 2147483647 still becomes
    // 2147483648, but the next start finds that above the limit and writes 1. Text with any other
    // character also restarts the count at 1.
    if (digits && line.size() <= 10) {
      count = std::stoll(line);
      if (count > INT32_MAX) count = 0;
    }
  }
  Text_file_writer w;
  // A file that cannot be written leaves this start uncounted and start-up goes on.
  if (!w.Open_rewrite(path)) return;
  w.Write_line(std::to_string(count + 1));
  w.Close();
}
