#include "program/IEC_serv.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <vector>

#include "config_tools/Tool_services.h"
#include "core/Hand_over.h"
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
#include "core/Ticks.h"
#include "core/UI_terms.h"
#include "core/Upper_channel_table.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Ping.h"
#include "platform/Worker_thread.h"
#include "platform/Platform_log.h"
#include "platform/System_layer.h"
#include "core/Main_menu.h"
#include "core/Start_up.h"
#include "core/Windows.h"
#include "screens/DbToExcel.h"
#include "screens/Dialogs.h"
#include "screens/Window_work.h"
#include "screens/IEC_set.h"
#include "screens/Obj_set.h"
#include "upper/GPRS_server.h"
#include "upper/IEC104_server.h"
#include "upper/Server_link.h"
#include "upper/Server_messages.h"
#include "upper/Upper_links.h"

TForm2_main* Form2_main = nullptr;

namespace {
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
    Write_cs_log("FD Shutdown Exception!", 0, step);
  }
}

// The general interrogation's button has no term: it speaks the language
// the terms file chose for the window.
std::string Interrogation_button_text(bool english) {
  return english ? "IEC data update!" : "IEC andmete uuendamine!";
}
}  // namespace

TForm2_main::TForm2_main() : Main_window_base("TForm2_main", "PXR") {
  Build_main_menu(*this);
  Comp("Label4").visible = false;
  Comp("Label5").visible = false;
  Comp("Panel1").visible = false;
  Comp("Memo1").visible = false;
  Comp("Button10") = {"Erase", false, true};
  Comp("Button11") = {"Start", false, true};
  Comp("Button12") = {"Stop", false, false};
  Comp("Button8") = {"Heli maha!", true, true};
  Comp("Button1") = {Interrogation_button_text(false), true, true};
  // The link warning and its picture are shown by the upper-level state
  // window.
  Comp("Label3") = {"Kontrolli sidet!", false, true};
  Comp("Image1") = {"", false, true};
  // Each tick is one step: an exception (a bad frame met in a read, a table
  // that will not do) is logged and ends that tick only, never the station.
  Timer1.Set_handler(Guarded_handler([this] { Timer1Timer(); }));
  Timer2.Set_handler(Guarded_handler([this] { Timer2Timer(); }));
  Timer4.Set_handler(Guarded_handler([this] { Timer4Timer(); }));
  Timer3.Set_handler(Guarded_handler([this] { Timer3Timer(); }));
  Timer3_2.Set_handler(Guarded_handler([this] { Timer3_2Timer(); }));
  keepaliveTimer.Set_handler(Guarded_handler([this] { keepaliveTimerTimer(); }));
  // The reconnect timer of the second server runs from the start; its
  // handler does nothing until the start-up is over.
  Timer3_2.Set_enabled(true);
}

TForm2_main::~TForm2_main() {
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
  Statistics_base_time = Time_record_to_date_time(Time_record{2000, 1, 6, 1, 0, 0, 0, 0});
  Read_param_file();
  Read_conf_file();
  // The device tools' menu is the station's choice; without it nothing
  // reaches their windows.
  if (Ui_menu_item* m = Menu_item("Kontrolleriparameetrid1"); m && Conf.controller_tools_menu) {
    m->visible = true;
    m->enabled = true;
  }
  if (!Conf.charset.empty()) font_charset = Font_charset();
  IdIcmpClient1.Host = Conf.mirror_ip;
  Clear_last_event_time();
  Read_clock_records();
  if (Conf.offline_control) {
    Offline_status_mask = 0x10;
    Offline_drop_code = 4;
    Offline_raise_code = 3;
  }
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
  Links().Reset_gprs_tables();
  Create_station_rings();
  Read_clock_records();
  Count_restarts();
}

void TForm2_main::After_FormCreate() {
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
  // A centre's session never outlives a role decision (none is open yet at
  // start-up; a reload's decision finds them).
  Close_104_connections_at_role_change();
  Links().Create_socket();
  Install_pending_replacement();
  Load_configuration();
  Load_comm_errors();
  Request_initial_dial_calls();
  Stations_all_ok = 0;
  Start_all_threads();
  Links().Reset_gprs_tables();
  if (Conf.gprs_debug_window) {
    Comp("Memo1").visible = true;
    Width = 806;
    Height = 616;
    Comp("Button10") = {"Erase", true, true};
    Comp("Button11") = {"Start", true, true};
    Comp("Button12") = {"Stop", true, false};
  }
  if (!Links().Open_gprs_socket(Conf.gprs_port))
    Write_cs_log("GPRS_Socket1 not opened, port", Conf.gprs_port, 0);
  Links().Reset_104_connection_table();
  if (Conf.k104_server_debug_window) {
    Comp("Memo1").visible = true;
    Width = 806;
    Height = 616;
  }
  if (!Links().Open_server_socket_104(Conf.k104_server_port))
    Write_cs_log("ServerSocket_104 not opened, port", Conf.k104_server_port, 0);
  if (Conf.Watchdog_device_on && Platform_NT) Open_watchdog();
  Startup_busy = 0;
}

void TForm2_main::Third_stage() {
  First_tick = 0;
  After_FormCreate();
  for (const char* name : Monitoring_windows) {
    Form_model* w = Create_window(name);
    if (!Conf.charset.empty()) w->font_charset = Font_charset();
  }
  Load_terms_file();
  Comp("Button1").text = Interrogation_button_text(Window_retitled_by_terms(Class_name()));
  if (!Conf.onstartup_hide_ll_ch) Create_window("TForm4_downdevice_state")->Show();
  if (!Conf.onstartup_hide_hl_ch) Create_window("TForm8_upper_channels")->Show();
  Timer2.Set_enabled(true);
  Timer4.Set_enabled(true);
  if (Conf.time_object_id != 0) {
    const Time_record now = Current_time_record.Get();
    Set_AI_status_object(Conf.time_object_id, now.wHour + now.wMinute / 100.0);
  }
}

void TForm2_main::Timer1Timer() {
  // The watchdog comes first: a tick that ends early, above all each tick of
  // a soft restart while the threads stop, must still keep the hardware from
  // resetting the computer. On the first tick the device opens in the third
  // stage, and the re-arm follows it there.
  if (Conf.Watchdog_rearm && !First_tick) Rearm_watchdog();
  if (++Timer1_tick_count > 181) {
    Timer1_tick_count = 0;
    Write_cs_log("Restart because of Timer2_test_count");
    Shutdown_computer('R');
    return;
  }
  if (Restart_threads_request) Restart_threads();
  if (Threads_stopping) return;
  if (First_tick) {
    Third_stage();
    if (Conf.Watchdog_rearm) Rearm_watchdog();
  }
  Count_tick_timers();
  if (Tick_busy) {
    // An earlier tick, entered again through message dispatching, is still
    // inside its block.
    Count_down_above<uint16_t>(Ack_reset_countdown, 1);
    return;
  }
  Tick_busy = 1;
  // Released however the block ends, so that it never stops for good while
  // the watchdog stays re-armed.
  struct Release {
    ~Release() { Tick_busy = 0; }
  } release;
  Per_second_block();
}

void TForm2_main::Per_second_block() {
  ++Second_count;
  ++Second_count_2;
  if (Soft_restart_request) {
    Write_cs_log("soft_restart_II");
    Shutdown_computer('R');
  }
  if (!Recreate_sockets_request) {
    if (Pending_read_count[1] > 0 && Links().Server_socket_active(1)) {
      --Pending_read_count[1];
      ClientSocket1Read();
    }
    if (Pending_read_count[2] > 0 && Links().Server_socket_active(2)) {
      --Pending_read_count[2];
      ClientSocket3Read();
    }
  }
  Show_role();
  if (Conf.without_error_beep) Beep_enabled = 0;
  if (Startup_busy) return;

  if (Shutdown_signal_received()) {
    for (int i = 0; i < 6; ++i) Sys().Beep(0, 0);  // the system's simple beep
    Write_cs_log("UPS Shutdown signal");
    Shutdown_computer('S');
  }
  if (!Stations_all_ok) Station_state_summary();
  if (Count_down_to_zero<uint16_t>(Ack_reset_countdown)) Reset_BI_failure_objects(71);

  const uint16_t previous_minute = Previous_time_record.wMinute;
  const Time_record now = Sys_clock().Local_now();
  Current_time_record.Set(now);
  Previous_time_record = now;
  // A clock set backwards or forwards is one change like any other.
  const bool minute_changed = now.wMinute != previous_minute;

  if (CSV_log_on && CSV_line_free) Write_CSV_log_line(this);
  if (minute_changed && now.wMinute == 0) Full_hour_save(now);
  if (++Ten_second_count >= 10) {
    Publish_request_counts();
    Ten_second_count = 0;
  }
  if (minute_changed) Minute_duties(now);
  Save_object_counters();
  if (Rearrange_104_request) {
    Rearrange_104_request = 0;
    Links().Rearrange_104_Server_Socket();
  }
  if (GPRS_adjust_request) {
    Links().Adjust_socket_indexes();
    if (!GPRS_adjust_repeat) GPRS_adjust_request = 0;
    GPRS_adjust_repeat = 0;
  }
}

void TForm2_main::Show_role() {
  Ui_component& role = Comp("Label4");
  Ui_component& partner = Comp("Label5");
  if (Conf.mirror_data_path != "?") {
    if (Station_active) {
      role.text = "Active";
      partner.text = Partner_reachable ? "Reserved in oper." : "Reserved stopped";
      partner.visible = true;
    } else {
      role.text = "Standby";
      partner.visible = false;
      if (role.visible) Beep_enabled = 0;
    }
  } else if (Station_active) {
    role.text = "Active";
  } else {
    role.text = "Standby";
    role.visible = true;
  }
}

void TForm2_main::Full_hour_save(const Time_record& now) {
  {
    Hourly_save_busy = 1;
    struct Release {
      ~Release() { Hourly_save_busy = 0; }
    } release;
    Links().Keep_alive_message();
    upd_obj_table();
    Links().Keep_alive_message();
  }
  if (Conf.clear_comm_errors_on_daychange && now.wHour == 0) Reset_slot_statistics(0, 0);
}

void TForm2_main::Minute_duties(const Time_record& now) {
  if (now.wMinute == 0) {
    // One clock synchronisation an hour for the controllers that want it.
    for (int c = 1; c <= Channel_count; ++c)
      if (Channel_table[c].In_use && IEC_acq_threads[c].Is_running())
        for (int s = 1; s <= Controller_slots; ++s) IEC_acq_threads[c].Clock_once[s] = 1;
  }
  if (now.wMinute == Conf.gi_time_sending_minute)
    Gen_Interrogation(true);
  else
    Set_minute_requests();
  if (Object_save_request) {
    Object_save_request = 0;
    upd_obj_table();
  }
  if (Conf.time_object_id != 0)
    Set_AI_status_object(Conf.time_object_id, now.wHour + now.wMinute / 100.0);
  for (int c = 1; c <= Channel_count; ++c) {
    Channel_record& ch = Channel_table[c];
    if (ch.In_use && !(ch.KANALI_K_INTERV >= -16 && ch.KANALI_K_INTERV <= -1))
      Count_down_while_not_zero(ch.Next_connection);
  }
}

void TForm2_main::Timer2Timer() {
  GPRS_adjust_failures = 0;
  ++Minute_count;
  if (++Form_hide_minutes > 60) {
    Form_hide_minutes = 0;
    Hide_forms();
  }
  if (Event_ring_overrun && !Threads_stopping) Event_ring_catch_up();
  // The full-hour save runs (the tick came in through its message
  // dispatching): the rest waits for the next minute.
  if (Hourly_save_busy) return;
  Count_down_GPRS_settle_times();
  if (!Threads_stopping) Clean_up_event_files();

  bool restart = false;
  switch (Read_reset_command_file()) {
    case 0:
      Timer1_tick_count = 0;
      restart = Check_thread_liveness();
      break;
    case 1:
      Write_cs_log("Restart file", 1, 0);
      restart = true;
      Hide_forms();
      break;
    case 2:
      Refresh_data();
      break;
    case 3:
      Hide_forms();
      break;
    default:
      break;
  }
  Timer1_tick_count = 0;
  Main_loop().Process_pending();
  if (restart) {
    Write_cs_log("Soft. Restart");
    Shutdown_computer('R');
  }
  if (Threads_stopping) return;
  if (Station_active && Conf.mirror_data_path != "?") Ping_partner();
  if (!Station_active) Links().Open_Retr_Clients();
  Links().Rearrange_104_Server_Socket();
}

void TForm2_main::Ping_partner() {
  const Echo_result r = Sys_echo().Echo(IdIcmpClient1.Host, IdIcmpClient1.ReceiveTimeout);
  if (r.sent) {
    ping_failure_logged_ = false;
    IdIcmpClient1Reply(r.reply_bytes);
  } else {
    // Not sent is as good as not answered.
    if (!ping_failure_logged_) Write_cs_log("Partner ping not sent: " + r.error);
    ping_failure_logged_ = true;
    Partner_reachable = 0;
  }
  Partner_was_reachable = Partner_reachable;
}

void TForm2_main::FormActivate() {
  if (activated_once_) return;
  activated_once_ = true;
  if (Conf.onstartup_minimized) Minimized = true;
}

void TForm2_main::IdIcmpClient1Reply(int reply_bytes) { Partner_reachable = reply_bytes > 0 ? 1 : 0; }

void TForm2_main::FormClose() {
  // From here on nothing starts again: a soft restart that waits for its
  // threads would otherwise start them behind the end of the program.
  Begin_program_end();
  Write_cs_log("Normal Shutdown");
}

void TForm2_main::FormDestroy() {
  Begin_program_end();
  if (Form_model* w = Window("TForm7_object_config")) w->Hide();
  Stations_all_ok = 1;
  Guarded_step(1, [] { Stop_all_threads(); });
  Delay_ms(1000);
  // Nothing the threads use (the object values, the rings, the sockets)
  // is saved or freed while one still runs.
  Wait_for_threads_to_end();
  Timer1.Set_enabled(false);
  Timer2.Set_enabled(false);
  KV8_transfer_active = 0;
  KV8_write_request = 0;
  Guarded_step(2, [] { upd_obj_table(); });
  Guarded_step(4, [] { Links().Close_server_sockets(); });
  Links().Close_gprs_socket();
  Links().Close_server_socket_104();
  Guarded_step(3, [] { Free_station_rings(); });
  Stop_watchdog();
  Close_shutdown_port();
}

namespace {
// Menu items that open a window; a window whose unit comes later opens as
// its placeholder.
const std::pair<const char*, const char*> Window_items[] = {
    {"Kanalidkontrollerid1", "TForm1"},
    {"Objektid1", "TForm7_object_config"},
    {"NumericBoard1", "TNum_Brd_Form"},
    {"KontrolleriReset1", "TForm9_reset_controller"},
    {"Alajaamadeseadmed1", "TForm4_downdevice_state"},
    {"lemisedkanalid1", "TForm8_upper_channels"},
    {"Ralvo_kontr1", "TForm5_ralvo_objects"},
    {"IEC_objektid1", "TForm3_IEC_objects"},
    {"Sundmused1", "TForm6_ralvo_events"},
    {"Programmist1", "TForm10_about"},
    {"KV81", "TKV8_form"},
};

// The CSV items: a routine on the table behind an editor's grid; the editor
// is hidden afterwards (which saves and closes its tables).
enum class Csv_work { export_table, export_darso, import_table };
struct Csv_item {
  const char* item;
  const char* window;
  const char* grid;
  Csv_work work;
};
const Csv_item Csv_items[] = {
    {"Channels_to_CSV1", "TForm1", "DBGrid1", Csv_work::export_table},
    {"Contr_to_CSV1", "TForm1", "DBGrid2", Csv_work::export_table},
    {"Upper_ch_to_CSV1", "TForm1", "DBGrid4", Csv_work::export_table},
    {"Objects_to_CSV1", "TForm7_object_config", "DBGrid1", Csv_work::export_table},
    {"Objects_to_DARSO_CSV1", "TForm7_object_config", "DBGrid1", Csv_work::export_darso},
    {"Channels_from_CSV1", "TForm1", "DBGrid1", Csv_work::import_table},
    {"Contr_from_CSV1", "TForm1", "DBGrid2", Csv_work::import_table},
    {"Upper_ch_from_CSV1", "TForm1", "DBGrid4", Csv_work::import_table},
    {"Objects_from_CSV1", "TForm7_object_config", "DBGrid1", Csv_work::import_table},
};

bool Run_csv_item(const std::string& item) {
  for (const Csv_item& c : Csv_items) {
    if (item != c.item) continue;
    Form_model* w = Create_window(c.window);
    Table_editor* grid = nullptr;
    if (auto* f1 = dynamic_cast<TForm1*>(w)) grid = f1->Editor(c.grid);
    if (auto* f7 = dynamic_cast<TForm7_object_config*>(w)) grid = &f7->DBGrid1;
    if (!grid) return true;
    switch (c.work) {
      case Csv_work::export_table:
        Export_table_to_CSV(*grid);
        break;
      case Csv_work::export_darso:
        Export_DARSO_list(*grid);
        break;
      case Csv_work::import_table:
        Import_table_from_CSV(*grid);
        break;
    }
    w->Hide();
    return true;
  }
  return false;
}

// The work of a menu item, by its name; false for one without a handler here.
bool Run_menu_command(Form_model& main, const std::string& item) {
  if (Run_csv_item(item)) {
  } else if (Run_tool_menu_item(item)) {
  } else if (item == "StartGPRSlog1") {
    Comm_trace_start(&main);
  } else if (item == "StopGPRSlog1") {
    Comm_trace_stop(&main);
  } else if (item == "EraseGPRSlog1") {
    Comm_trace_erase();
  } else if (item == "Start_csv_1") {
    Start_CSV_log(&main);
  } else if (item == "Stop_csv_1") {
    Stop_CSV_log(&main);
  } else if (item == "GenInt1") {
    Gen_Interrogation(false);
  } else if (item == "Kilbikviteerim1") {
    Mimic_ack_request = 1;
    Mimic_board_acknowledge();
  } else if (item == "Muutusteaktiveerimine1") {
    Refresh_data();
    // Both logs open afresh with their next lines, after the new tables.
    Close_event_log();
    Close_communic_log();
  } else if (item == "Testilopetamine1" || item == "Test1" || item == "Test2") {
    // The code before its request: the board thread reads it on the flag.
    Mimic_test_code = item == "Test1" ? 0x51 : item == "Test2" ? 0x52 : 0x50;
    Mimic_test_request = 1;
  } else {
    return false;
  }
  return true;
}
}  // namespace

bool TForm2_main::Menu_click(const std::string& item) {
  const Ui_menu_item* m = Menu_item(item);
  if (!m || !m->enabled) return false;
  // While a table's import or export holds the configuration database, what
  // reads or writes it from the window's thread would wait for it there:
  // the editors and the reload are asked for again once it is done.
  static const std::string database_items[] = {"Kanalidkontrollerid1", "Objektid1", "Muutusteaktiveerimine1"};
  if (Window_work_running() && std::find(std::begin(database_items), std::end(database_items), item) !=
                                   std::end(database_items)) {
    Dialogs().Message(Window_work_running_text(Window_retitled_by_terms(Class_name())));
    return true;
  }
  if (Run_menu_command(*this, item)) return true;
  for (const auto& [name, window] : Window_items) {
    if (item != name) continue;
    Form_model* w = Create_window(window);
    w->Show();
    w->Bring_to_front();
    if (std::string(window) != "TForm10_about") Form_hide_minutes = 0;
    return true;
  }
  return false;
}

void TForm2_main::Button_click(const std::string& button) {
  const Ui_component& b = Comp(button);
  if (!b.visible || !b.enabled) return;
  if (button == "Button8") {
    Beep_enabled = 0;
    return;
  }
  // The buttons do what their menu items do.
  static const std::pair<const char*, const char*> same_as_menu[] = {
      {"Button1", "GenInt1"}, {"Button10", "EraseGPRSlog1"}, {"Button11", "StartGPRSlog1"}, {"Button12", "StopGPRSlog1"}};
  for (const auto& [name, item] : same_as_menu)
    if (button == name) Run_menu_command(*this, item);
}

TForm2_main* Program_block_create_windows() {
  Register_window_factory("TForm2_main", [] {
    auto w = std::make_unique<TForm2_main>();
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
  Form2_main->Timer1.Set_enabled(true);
  return Form2_main;
}

void TForm2_main::Timer3Timer() { Server_reconnect_tick(1); }
void TForm2_main::Timer3_2Timer() { Server_reconnect_tick(2); }
void TForm2_main::keepaliveTimerTimer() { Keep_alive_message(); }
void TForm2_main::Keep_alive_message() { ::Keep_alive_message(); }
void TForm2_main::ClientSocket1Read() { Server_socket_read(1); }
void TForm2_main::ClientSocket3Read() { Server_socket_read(2); }
void TForm2_main::Timer4Timer() { Timer4_duties(); }

void TForm2_main::Rearrange_104_Server_Socket() { Rearrange_104_connections(); }

void TForm2_main::Adjust_socket_indexes() { Adjust_gprs_socket_indexes(); }
