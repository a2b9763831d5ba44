#include "core/Reload.h"

#include <sqlite3.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "core/Config_store.h"
#include "core/Upper_channel_table.h"
#include "core/Table_fields.h"
#include "core/Object_table.h"
#include "core/Channel_table.h"
#include "core/Controller_table.h"
#include "core/Globals.h"
#include "core/Main_window.h"
#include "core/Start_up.h"
#include "core/Logs.h"
#include "core/Object_persistence.h"
#include "core/Paradox_import.h"
#include "core/Power_fail.h"
#include "core/Ralvo_images.h"
#include "core/Settings_file.h"
#include "core/Shutdown.h"
#include "core/Small_files.h"
#include "core/Threads.h"
#include "core/Ticks.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Main_loop.h"
#include "core/Hand_over.h"

Shared<uint8_t> Restart_threads_request;
int16_t Restart_wait_count = 0;
Shared<uint8_t> Reload_allowed{1};
Shared<uint8_t> Refresh_busy;
bool Database_held_by_window_work = false;
Shared<uint8_t> Was_active;
std::atomic<uint8_t> IEC_objects_rebuild_flag{1};
std::atomic<uint8_t> Ralvo_objects_rebuild_flag{0};
std::atomic<uint8_t> Upper_view_rebuild_flag{1};

namespace {

// The tables a configuration must hold, with the files of each in the
// Paradox form (the object table's secondary indexes are optional).
struct Table_files {
  const char* table;
  std::vector<const char*> required;
  std::vector<const char*> optional;
};
const std::vector<Table_files>& Replacement_files() {
  static const std::vector<Table_files> files = {
      {"Kanal", {".db", ".px", ".val"}, {}},
      {"Objektid", {".db", ".px", ".val"}, {".X2A", ".XG0", ".Y2A", ".YG0"}},
      {"Kontr", {".db", ".px", ".val"}, {}},
      {"Ylem_kanal", {".db", ".px", ".val"}, {}},
  };
  return files;
}
const std::vector<std::string> Required_tables = {"Kanal", "Kontr", "Objektid", "Ylem_kanal"};

// A checked new database that waits until the threads have ended.
struct Replacement {
  std::string database;               // beside the one in service
  std::vector<std::string> consumed;  // files of the replacement folder moved in afterwards
  std::string sqlite_source;          // a database of the folder, deleted afterwards
};
std::optional<Replacement> pending;
bool undeletable_logged = false;

// The checked set waits on disk, beside the database in service, from the
// check until its install: a kill, a power cut or a watchdog reset in between
// leaves the marker, and the next start installs the set.
std::string Marker_file() { return Config_folder() + "Replacement.pending"; }

bool Write_marker(const Replacement& r, std::string& error) {
  std::string text = "database=" + r.database + "\n";
  if (!r.sqlite_source.empty()) text += "source=" + r.sqlite_source + "\n";
  for (const std::string& f : r.consumed) text += "file=" + f + "\n";
  return Replace_file(Marker_file(), text, error);
}

std::optional<Replacement> Read_marker() {
  std::vector<std::string> lines;
  if (!File_is_regular(Marker_file()) || !Read_text_lines(Marker_file(), lines)) return std::nullopt;
  Replacement r;
  for (const std::string& l : lines) {
    const size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = l.substr(0, eq);
    const std::string value = l.substr(eq + 1);
    if (key == "database") r.database = value;
    else if (key == "source") r.sqlite_source = value;
    else if (key == "file") r.consumed.push_back(value);
  }
  if (r.database.empty()) return std::nullopt;
  return r;
}

void Remove_marker() {
  File_delete(Marker_file());
  Sync_folder_of(Marker_file());
}

// A set that will not do leaves the replacement folder whole, into a folder
// of its own named by the time, so that the next set finds it empty.
void Move_aside_refused_set() {
  const std::string folder = Replace_folder();
  const Time_record t = Sys_clock().Local_now();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04u%02u%02u_%02u%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond);
  Make_folder(folder + "refused");
  std::string target = folder + "refused/" + stamp;
  for (int n = 2; File_exists(target); ++n) target = folder + "refused/" + stamp + "_" + std::to_string(n);
  if (!Make_folder(target)) {
    Write_cs_log("Refused replacement set not moved: " + target);
    return;
  }
  for (const Folder_entry& e : List_folder(folder)) {
    if (e.name == "refused") continue;
    if (!File_move(folder + e.name, target + "/" + e.name)) Write_cs_log("Not moved: " + folder + e.name);
  }
  Write_cs_log("Refused replacement set moved to " + target);
}

void Remove_database_file(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) File_delete(path + suffix);
}

std::string Target_database() { return Database_file(Config_folder(), Conf.db_name); }

// The Paradox files of the set, each a regular file; false with the first one
// missing.
bool Paradox_set(const std::string& folder, std::vector<std::string>& files, std::string& error) {
  for (const Table_files& t : Replacement_files()) {
    for (const char* ext : t.required) {
      const std::string name = std::string(t.table) + ext;
      const std::string path = Find_file_nocase(folder, name);
      if (path.empty() || !File_is_regular(path)) return error = name + " missing", false;
      files.push_back(path);
    }
    for (const char* ext : t.optional) {
      const std::string path = Find_file_nocase(folder, std::string(t.table) + ext);
      if (!path.empty() && File_is_regular(path)) files.push_back(path);
    }
  }
  return true;
}

// A whole copy of a database file, read through SQLite so that a file that is
// not a database, or a damaged one, fails here.
bool Copy_database(const std::string& from, const std::string& to, std::string& error) {
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  bool ok = false;
  if (sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    error = from + ": " + (src ? sqlite3_errmsg(src) : "cannot open");
  } else if (sqlite3_open_v2(to.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             nullptr) != SQLITE_OK) {
    error = to + ": " + (dst ? sqlite3_errmsg(dst) : "cannot create");
  } else if (sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main")) {
    const int rc = sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    ok = rc == SQLITE_DONE;
    if (!ok) error = from + ": " + sqlite3_errstr(rc);
  } else {
    error = from + ": " + sqlite3_errmsg(dst);
  }
  sqlite3_close(src);
  sqlite3_close(dst);
  return ok;
}

// A database from outside brings no code of its own: its triggers would run
// on every save of the object values.
bool Drop_triggers(const std::string& path, std::string& error) {
  try {
    auto db = Config_database::Open_file(path, false);
    std::vector<std::string> triggers;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db->Handle(), "SELECT name FROM sqlite_master WHERE type='trigger'", -1,
                           &st, nullptr) != SQLITE_OK)
      return error = path + ": " + sqlite3_errmsg(db->Handle()), false;
    while (sqlite3_step(st) == SQLITE_ROW)
      if (const unsigned char* t = sqlite3_column_text(st, 0))
        triggers.emplace_back(reinterpret_cast<const char*>(t));
    sqlite3_finalize(st);
    for (const std::string& t : triggers) db->Exec("DROP TRIGGER " + Sql_name(t));
  } catch (const std::exception& e) {
    return error = e.what(), false;
  }
  return true;
}

bool Has_column(const std::vector<std::string>& columns, const char* name) {
  for (const std::string& c : columns)
    if (strcasecmp(c.c_str(), name) == 0) return true;
  return false;
}

// The database opens, its structure is whole and it holds the four tables,
// each readable in the order of its key. Its tables keep every configuration
// column that the tables in service have: the loaders stop at a column that
// is missing, and a set that lost one would load only in part.
bool Check_database(const std::string& path, std::string& error) {
  try {
    auto db = Config_database::Open_file(path, false);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db->Handle(), "PRAGMA quick_check", -1, &st, nullptr) != SQLITE_OK)
      return error = path + ": " + sqlite3_errmsg(db->Handle()), false;
    std::string verdict;
    if (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      verdict = t ? reinterpret_cast<const char*>(t) : "";
    } else {
      verdict = sqlite3_errmsg(db->Handle());
    }
    sqlite3_finalize(st);
    if (verdict != "ok") return error = path + " damaged: " + verdict, false;
    Config_database* in_service = Config_db();
    for (const std::string& name : Required_tables) {
      if (!db->Has_table(name)) return error = "table " + name + " missing", false;
      const Config_table* def = Find_config_table(name);
      auto rows = db->Read(name, def->key);
      rows->Next();
      if (!in_service || !in_service->Has_table(name)) continue;
      const std::vector<std::string> now = in_service->Columns(name);
      const std::vector<std::string> next = db->Columns(name);
      for (const Config_column& c : def->columns)
        if (Has_column(now, c.name) && !Has_column(next, c.name))
          return error = "table " + name + " lacks column " + c.name, false;
    }
  } catch (const std::exception& e) {
    return error = e.what(), false;
  }
  return true;
}

// Builds and checks the new database from the replacement folder.
bool Prepare_replacement(Replacement& r, std::string& error) {
  const std::string folder = Replace_folder();
  const std::string config = Config_folder();
  Make_folder(config);
  r.database = Target_database() + ".replace";
  Remove_database_file(r.database);

  const std::string sqlite_source = Database_file(folder, Conf.db_name);
  if (File_is_regular(sqlite_source)) {
    r.sqlite_source = sqlite_source;
    if (!Copy_database(sqlite_source, r.database, error) || !Drop_triggers(r.database, error)) {
      Remove_database_file(r.database);
      return false;
    }
  } else {
    if (!Paradox_set(folder, r.consumed, error)) return false;
    std::vector<Imported_table> imported;
    if (!Import_paradox_folder(folder, r.database, error, &imported, Required_tables)) {
      Remove_database_file(r.database);
      return false;
    }
  }
  if (!Check_database(r.database, error)) {
    Remove_database_file(r.database);
    return false;
  }
  const std::string conc = Find_file_nocase(folder, "conc.txt");
  if (!conc.empty() && File_is_regular(conc)) r.consumed.push_back(conc);
  return true;
}

void Attach_and_copy(sqlite3* old_db, const std::string& new_path) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(old_db, "ATTACH DATABASE ? AS pxr_replacement", -1, &st, nullptr) !=
      SQLITE_OK)
    throw Database_error(std::string("attach: ") + sqlite3_errmsg(old_db));
  sqlite3_bind_text(st, 1, new_path.c_str(), -1, SQLITE_TRANSIENT);
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) throw Database_error(std::string("attach: ") + sqlite3_errmsg(old_db));
}

// The old object table, with the values just saved, becomes Objektid_p of the
// new database; the new configuration takes its values from there by object
// id. Nothing to copy when the database in service has no object table.
void Move_objects_to_previous(const std::string& new_path) {
  Config_database* old_db = Config_db();
  const bool previous = old_db && old_db->Has_table("Objektid");
  {
    // A previous-values table that came with the set is not this
    // concentrator's: its values would stand in for the ones just saved;
    // nor are measured values kept beside its objects: they were measured
    // elsewhere, and would come back as this station's with their time.
    auto db = Config_database::Open_file(new_path, false);
    db->Drop_table("Objektid_p");
    db->Drop_table(Kept_values::Table_of("Objektid_p"));
    db->Drop_table(Kept_values::Table_of("Objektid"));
    if (previous) db->Exec(Config_table_sql("Objektid_p"));
  }
  if (!previous) return;
  const Config_table* def = Find_config_table("Objektid_p");
  const std::vector<std::string> present = old_db->Columns("Objektid");
  std::string columns;
  for (const Config_column& c : def->columns)
    if (Has_column(present, c.name)) columns += (columns.empty() ? "" : ", ") + Sql_name(c.name);
  Attach_and_copy(old_db->Handle(), new_path);
  try {
    old_db->Exec("INSERT OR IGNORE INTO pxr_replacement." + Sql_name("Objektid_p") + " (" +
                 columns + ") SELECT " + columns + " FROM main." + Sql_name("Objektid"));
    // The measured values kept beside the rows go with them.
    const std::string kept = Kept_values::Table_of("Objektid");
    if (old_db->Has_table(kept))
      old_db->Exec("CREATE TABLE pxr_replacement." + Sql_name(Kept_values::Table_of("Objektid_p")) +
                   " AS SELECT * FROM main." + Sql_name(kept));
  } catch (...) {
    old_db->Exec("DETACH DATABASE pxr_replacement");
    throw;
  }
  old_db->Exec("DETACH DATABASE pxr_replacement");
}

void Move_consumed(const Replacement& r);

// Connects Database1 again, 300 ms apart; the 31st failure restarts the
// computer. False then.
bool Reconnect_database() {
  Main_loop().Process_pending();
  for (int attempt = 1;; ++attempt) {
    Delay_rearming(300);
    if (attempt > 30) {
      Write_cs_log("Restart because of DB open error on Refresh from signal file");
      Shutdown_computer('R');
      return false;
    }
    if (Connect_database(Conf.db_name)) return true;
  }
}

// Puts the pending database in place of the one in service, once every
// thread has ended. False when the computer is being restarted instead.
bool Install_replacement() {
  Replacement r = std::move(*pending);
  pending.reset();
  const std::string target = Target_database();
  try {
    Move_objects_to_previous(r.database);
  } catch (const std::exception& e) {
    Write_cs_log(std::string("Reload not done, configuration kept: previous values not kept: ") +
                 e.what());
    Remove_database_file(r.database);
    Remove_marker();
    return true;
  }
  Close_database();
  // Flushed, renamed over the one in service and the folder flushed: a
  // power cut leaves the old database or the new one, whole.
  std::string error;
  if (!Install_file(r.database, target, true, error)) {
    Write_cs_log("Reload not done, configuration kept: " + error);
    Remove_database_file(r.database);
    Remove_marker();
    return Reconnect_database();
  }
  if (!Reconnect_database()) return false;
  Move_consumed(r);
  if (!r.sqlite_source.empty()) Remove_database_file(r.sqlite_source);
  Remove_marker();
  Write_cs_log("Configuration replaced from " + Replace_folder());
  return true;
}

// The files of an installed set go with its tables, so that the folder never
// mixes them with a later set; one already moved is not there any more.
void Move_consumed(const Replacement& r) {
  for (const std::string& from : r.consumed) {
    if (!File_exists(from)) continue;
    const std::string to = Config_folder() + from.substr(from.rfind('/') + 1);
    if (!File_move(from, to)) Write_cs_log("Not moved: " + from);
  }
}

// The loaders themselves read the new set, into the tables that the ended
// threads no longer use (the configuration in service is loaded again after
// it): a set whose rows they refuse, or without objects, does not go into
// service. Database1 is closed meanwhile; the caller connects it again.
bool Loaders_accept(const Replacement& r) {
  Close_database();
  Reset_loader_refusals();
  bool ok = false;
  try {
    Set_config_db(Config_database::Open_file(r.database, false));
    Load_upper_channels();
    Load_channels();
    Load_controllers();
    Update_controller_counts();
    Allocate_object_table(Object_table_row_count() + 1);
    Load_objects();
    if (Object_count == 0) Log_loader_refusal("Table Objektid: no objects");
    ok = Loader_refusals() == 0;
  } catch (const std::exception& e) {
    Write_cs_log(std::string("Replacement set not readable: ") + e.what());
  }
  Set_config_db(nullptr);
  return ok;
}

// Checks the pending set with the loaders and installs it when they accept
// it; a refused set goes aside and the configuration in service stays.
// False when the computer is being restarted instead.
bool Check_and_install_pending() {
  const bool accepted = Loaders_accept(*pending);
  if (!accepted) {
    Write_cs_log("Reload not done, configuration kept: the loaders refused the set");
    Remove_database_file(pending->database);
    pending.reset();
    Remove_marker();
    Move_aside_refused_set();
  }
  if (!Reconnect_database()) return false;
  return !accepted || Install_replacement();
}

void Stations_failed_until_summary() {
  Stations_all_ok = 1;
  for (int s = 1; s <= RLV_station_count; ++s) RLV_station_state[s] = 0;
}

void Set_timers(bool on) {
  // Once the program ends its timers stay off.
  if (!Main_window() || (on && Program_end_begun())) return;
  Main_window()->Timer1.Set_enabled(on);
  Main_window()->Timer2.Set_enabled(on);
  Main_window()->Timer3.Set_enabled(on);
  Main_window()->Timer3_2.Set_enabled(on);
  Main_window()->Timer4.Set_enabled(on);
}

}  // namespace

std::string Replace_folder() { return Working_folder + "config_replace/"; }

bool Replacement_pending() { return pending.has_value(); }

void Refresh_data() {
  // A reload from the replacement folder already asks for the restart at the
  // end of its wait, and one already asked for restarts the threads once: a
  // second request here would restart them twice.
  if (Refresh_busy || Restart_threads_request) {
    Write_cs_log("* Refresh_data: restart already pending");
    return;
  }
  if (Program_end_begun()) return;
  Timer1_tick_count = 0;
  Write_cs_log("* Refresh_data started");
  Hide_forms();
  Reload_allowed = 0;
  Stations_failed_until_summary();
  Stop_all_threads();
  upd_obj_table();
  Timer1_tick_count = 0;
  Restart_threads_request = 1;
}

void Restart_threads() {
  if (Program_end_begun()) {
    // The program ends: the threads stay stopped.
    Restart_threads_request = 0;
    return;
  }
  // The reload's own wait runs (its messages are dispatched); it asks for the
  // restart itself when it is over.
  if (Refresh_busy) return;
  Write_cs_log("* Waiting for stopping threads");
  if (++Restart_wait_count > 60) {
    Write_cs_log("Threads does not stop!");
    Shutdown_computer('R');
    return;
  }
  if (Any_thread_running()) return;
  Restart_wait_count = 0;
  Write_cs_log("* Restarting threads ");
  Restart_threads_request = 0;
  Timer1_tick_count = 0;
  Set_timers(false);
  Rearm_watchdog_if_on();

  // Every thread has ended, so no value changes any more: what the threads
  // stored after Refresh_data's save is saved now, before the tables are read
  // again.
  const Save_result saved = upd_obj_table();
  if (saved == Save_result::busy || saved == Save_result::failed)
    Write_cs_log("Object values not saved before the reload");
  if (pending && !Check_and_install_pending()) return;
  Rearm_watchdog_if_on();

  Free_station_rings();
  Init_shared_arrays();
  Current_time_record.Set(Sys_clock().Local_now());
  Read_conc_file();
  Load_configuration();
  Rearm_watchdog_if_on();
  Load_comm_errors();
  Stations_all_ok = 0;

  Set_timers(true);
  Main_loop().Process_pending();
  Start_all_threads();
  IEC_objects_rebuild_flag = 1;
  Ralvo_objects_rebuild_flag = 1;
  Status_view_rebuild_flag = 1;
  Upper_view_rebuild_flag = 1;
  Reload_allowed = 1;
}

namespace {
// A signal that stayed would be obeyed again every 6 seconds; the folder is
// not looked at again until the next soft restart.
bool Delete_signal(const std::string& signal) {
  if (!File_delete(signal)) {
    if (!undeletable_logged) Write_cs_log("Refresh.cmp not deleted, reload not done");
    undeletable_logged = true;
    Refresh_busy = 0;
    return false;
  }
  undeletable_logged = false;
  return true;
}
}  // namespace

bool Install_pending_replacement() {
  std::optional<Replacement> r = Read_marker();
  if (!r) return false;
  Write_cs_log("Pending replacement installed at start");
  if (!File_is_regular(r->database)) {
    // Renamed into place before the stop: only its files are left to move.
    Move_consumed(*r);
    if (!r->sqlite_source.empty()) Remove_database_file(r->sqlite_source);
    Remove_marker();
    return true;
  }
  pending = std::move(r);
  Check_and_install_pending();
  return true;
}

void Reload_from_replace_folder() {
  if (Restart_threads_request || !Reload_allowed || Database_held_by_window_work) return;
  const std::string signal = Find_file_nocase(Replace_folder(), "Refresh.cmp");
  if (signal.empty() || !File_is_regular(signal)) return;

  Reload_allowed = 0;
  Refresh_busy = 1;
  Write_cs_log("Reload channel and obj. configuration");
  int command = -1;
  if (FILE* f = std::fopen(signal.c_str(), "rb")) {
    command = std::fgetc(f);
    std::fclose(f);
  }
  if (command == '1') {
    if (!Delete_signal(signal)) return;
    Hide_forms();
    Write_cs_log("Restart file");
    Shutdown_computer('R');
    Refresh_busy = 0;
    return;
  }

  // Checked while the old configuration still runs: a set that will not do
  // stops nothing. The signal stays until the set is checked and marked as
  // pending, so that a stop in between loses nothing.
  Replacement r;
  std::string error;
  if (!Prepare_replacement(r, error)) {
    Write_cs_log("Reload not done, configuration kept: " + error);
    Move_aside_refused_set();
    Reload_allowed = 1;
    Refresh_busy = 0;
    return;
  }
  if (!Write_marker(r, error)) {
    Write_cs_log("Reload not done, configuration kept: " + error);
    Remove_database_file(r.database);
    Reload_allowed = 1;
    Refresh_busy = 0;
    return;
  }
  if (!Delete_signal(signal)) {
    Remove_database_file(r.database);
    Remove_marker();
    return;
  }
  pending = std::move(r);

  Hide_forms();
  Stop_all_threads();
  upd_obj_table();
  Stations_failed_until_summary();
  if (Conf.mirror_data_path != "?" && !Station_active && Conf.server_connection_delay_for_standby > 0)
    Delay_rearming(Conf.server_connection_delay_for_standby);
  Delay_rearming(6000);
  Was_active = 0;
  Restart_threads_request = 1;
  Refresh_busy = 0;
}

int Read_reset_command_file() {
  const std::string path = Conf.data_path + "Reset.cmp";
  if (!File_is_regular(path)) return 0;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  const int c = std::fgetc(f);
  std::fclose(f);
  if (!File_delete(path)) {
    // A command that stayed would be obeyed again every minute, a restart
    // after every start of the computer.
    Write_cs_log("Reset.cmp not deleted, command not obeyed");
    return 0;
  }
  if (c == '2') return 2;
  if (c == '3') return 3;
  return 1;
}

void Reset_reload_state() {
  if (pending) Remove_database_file(pending->database);
  pending.reset();
  Restart_threads_request = 0;
  Restart_wait_count = 0;
  Reload_allowed = 1;
  Refresh_busy = 0;
  Was_active = 0;
  undeletable_logged = false;
  IEC_objects_rebuild_flag = 1;
  Ralvo_objects_rebuild_flag = 1;
  Upper_view_rebuild_flag = 1;
}
