// Soft restart and the reload from the replacement folder, on database files
// of the test's folder. The threads are table entries of fake classes whose
// marks the test drops when a thread is to end; the waits move a fake clock.
#include "core/Reload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <paradox.h>
}

#include "core/Channel_table.h"
#include "core/Config_store.h"
#include "core/Globals.h"
#include "core/Start_up.h"
#include "program/IEC_serv.h"
#include "core/Logs.h"
#include "core/Object_persistence.h"
#include "core/Object_table.h"
#include "core/Power_fail.h"
#include "core/Ralvo_images.h"
#include "core/Settings_file.h"
#include "program/Shared_state.h"
#include "core/Shutdown.h"
#include "core/Small_files.h"
#include "core/Threads.h"
#include "core/Ticks.h"
#include "core/Upper_channel_table.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Main_loop.h"
#include "platform/System_layer.h"
#include "platform/Worker_thread.h"
#include "core/Hand_over.h"
#include "core/Windows.h"
#include "tests/Config_fixture.h"
#include "tests/Test_folder.h"

namespace {

// Drives the soft restart and the reload through Refresh_data, Reload_from_replace_folder and the
// main form's timer ticks, with no running thread and no real waiting. SetUp puts an old
// configuration into service; a reload test then writes a new set into config_replace, signals it,
// lets the fake threads end and ticks Timer1 so that the restart happens. The outcome is read from
// the tables, the files and the log. A thread here is just a record number and its mark, since the
// tests play the thread's part themselves.
class Fake_thread : public Worker_thread {
 public:
  Fake_thread(int record, Thread_mark m) : record(record), mark(std::move(m)) {}
  int record;
  Thread_mark mark;

 protected:
  void Execute() override {}
};

// ------------------------------------------------------------ Paradox files

struct Px_def {
  std::string name;
  char type;
  // Bytes the field takes in the record; the lengths of the fields before it add up to its offset
  // there.
  int length;
};
using Named_row = std::map<std::string, Db_value>;

// Writes a Paradox table through pxlib: the field list first, then one record per row with the
// values in the order of defs, so each row needs as many values as there are fields. A failed
// ASSERT leaves this function but not the test that called it.
void Write_paradox(const std::string& path, const std::vector<Px_def>& defs,
                   const std::vector<std::vector<Db_value>>& rows) {
  pxdoc_t* doc = PX_new();
  ASSERT_NE(doc, nullptr);
  auto* fields = static_cast<pxfield_t*>(doc->malloc(doc, defs.size() * sizeof(pxfield_t), "fields"));
  for (size_t i = 0; i < defs.size(); ++i) {
    // The names are copied with the document's allocator, the one the field array came from, and
    // this function frees neither itself.
    fields[i].px_fname = PX_strdup(doc, defs[i].name.c_str());
    fields[i].px_ftype = defs[i].type;
    fields[i].px_flen = defs[i].length;
    fields[i].px_fdc = 0;
  }
  ASSERT_EQ(PX_create_file(doc, fields, static_cast<int>(defs.size()), path.c_str(),
                           pxfFileTypNonIndexDB),
            0);
  std::vector<char> record(static_cast<size_t>(PX_get_recordsize(doc)));
  for (const auto& row : rows) {
    // The buffer is shared by the rows; without the clearing, a null would show the value of the
    // row before.
    std::fill(record.begin(), record.end(), 0);
    size_t at = 0;
    for (size_t i = 0; i < defs.size(); ++i) {
      char* p = record.data() + at;
      // The offset moves on before the null check, so a skipped field still takes its room:
      // lengths 4, 10 and 8 put the fields at 0, 4 and 14.
      at += static_cast<size_t>(defs[i].length);
      const Db_value& v = row[i];
      if (std::holds_alternative<std::monostate>(v)) continue;  // null: all zero bytes
      if (defs[i].type == pxfAlpha) {
        // pxlib takes the text through a non-const pointer, hence the local copy.
        std::string text = std::get<std::string>(v);
        PX_put_data_alpha(doc, p, defs[i].length, text.data());
      } else if (defs[i].type == pxfLong) {
        PX_put_data_long(doc, p, 4, static_cast<int>(std::get<int64_t>(v)));
      } else {
        // Numbers and timestamps both land here and need a double; a value of another type makes
        // std::get throw.
        PX_put_data_double(doc, p, 8, std::get<double>(v));
      }
    }
    ASSERT_GE(PX_put_record(doc, record.data()), 0);
  }
  PX_close(doc);
  PX_delete(doc);
}

// A configuration table as the outside tools write it: every column of its
// definition but the one left out, the given values, null elsewhere.
void Write_table(const std::string& path, const char* table, const std::vector<Named_row>& rows,
                 const std::string& left_out = "") {
  const Config_table* def = Find_config_table(table);
  ASSERT_NE(def, nullptr);
  std::vector<Px_def> defs;
  for (const Config_column& c : def->columns) {
    // Leaving a column out changes the table's definition itself, unlike a null, which keeps the
    // column and blanks the value.
    if (left_out == c.name) continue;
    switch (c.kind) {
      case Column_kind::integer:
        defs.push_back({c.name, pxfLong, 4});
        break;
      case Column_kind::text:
        // A text column without a size gets one byte, so that it still has a place in the record.
        defs.push_back({c.name, pxfAlpha, c.size > 0 ? c.size : 1});
        break;
      case Column_kind::real:
        defs.push_back({c.name, pxfNumber, 8});
        break;
      case Column_kind::date_time:
        defs.push_back({c.name, pxfTimestamp, 8});
        break;
    }
  }
  std::vector<std::vector<Db_value>> values;
  for (const Named_row& r : rows) {
    std::vector<Db_value> v;
    for (const Px_def& d : defs) {
      // Values are matched by name and put in column order. A column the row does not name becomes
      // null; a name without a column in defs, such as the one left out, is dropped without
      // notice.
      auto it = r.find(d.name);
      v.push_back(it == r.end() ? Db_value{} : it->second);
    }
    values.push_back(std::move(v));
  }
  Write_paradox(path, defs, values);
}

// One object row under the given controller; NIMI carries the name by which a test tells the new
// configuration's object from the old one's.
Named_row Obj(int64_t id, int64_t controller, const std::string& name) {
  return {{"MOOTMISE_ID", id},           {"TUUP", std::string("AI")},
          {"AT_KONTR", controller},      {"KONV_TUUP", std::string("IEC->IEC")},
          {"YT_KONTR_1", int64_t{1}},    {"NIMI", name}};
}

// ------------------------------------------------------------ fixture

class Reload : public ::testing::Test {
 public:
  // The order matters: the fake clock, system and dispatcher go in before the code that uses them,
  // the thread classes are registered before Start_all_threads needs them, and the database file
  // is written and closed before Connect_database opens it.
  void SetUp() override {
    Reset_shared_state();
    Working_folder = dir.Path();
    Conf = Settings{};
    Conf.data_path = dir.Path();
    mkdir(Config().c_str(), 0755);
    mkdir(Replace().c_str(), 0755);
    Set_main_loop(&loop);
    Set_sys_clock(&clock);
    Set_sys(&sys);
    // Waits inside the tested code cost no real time; they add up on the fake clock, where
    // Elapsed_ms reads them.
    Set_delay_function([this](int ms) { clock.Advance_ms(ms); });
    Destroy_all_windows();
    Reset_shutdown_state();
    Reset_power_fail_state();
    Reset_reload_state();
    Clear_tables();
    First_tick = 0;
    Startup_busy = 0;
    Form2_main = &main;
    // The vector owns the fakes and the caller gets a bare pointer. Fakes of an ended start stay
    // in the vector, so its size tells how many threads have been started since SetUp began.
    for (const char* cls : {"comm_IEC_acq", "comm_IEC_retr"})
      Register_thread_class(cls, [this](int record, int, Thread_mark mark) -> Worker_thread* {
        fakes.push_back(std::make_unique<Fake_thread>(record, std::move(mark)));
        return fakes.back().get();
      });
    dir.Write("PXR.conf", "watchdog=true\n");

    // The configuration in service: one upper channel, one channel with its
    // controller and three objects.
    {
      auto db = Config_database::Open_file(Config() + "Rlv_Gate.sqlite");
      db->Exec(Config_schema_sql());
      Fill_old(*db);
    }
    ASSERT_TRUE(Connect_database("Rlv_Gate"));
    Load_configuration();
    Start_all_threads();
    ASSERT_EQ(Object_count, 3);
    // One thread for the channel and one for the upper channel.
    ASSERT_EQ(fakes.size(), 2u);
    // Switched on by hand, so that a test can see the restart turn them off and on again.
    for (Timer_component* t : {&main.Timer1, &main.Timer2, &main.Timer3, &main.Timer3_2, &main.Timer4})
      t->Set_enabled(true);
    // Calls made and time spent during the set-up are not to count in Rearms and Elapsed_ms.
    sys.Clear();
    start_ms = clock.Steady_ms();
  }
  void TearDown() override {
    // The fakes hold the marks, so they go first, while the thread tables are still in place.
    fakes.clear();
    Unregister_thread_classes();
    Reset_reload_state();
    Reset_shutdown_state();
    Reset_power_fail_state();
    Set_config_db(nullptr);
    Clear_tables();
    Allocate_object_table(1);
    Form2_main = nullptr;
    Destroy_all_windows();
    Close_all_logs();
    Set_delay_function(nullptr);
    Set_sys(nullptr);
    Set_sys_clock(nullptr);
    Set_main_loop(nullptr);
  }
  // Empties the tables held in memory and leaves the files alone, which lets a test also use it to
  // play the death of the process.
  static void Clear_tables() {
    Reset_tick_state();
    Reset_thread_tables();
    for (auto& c : Channel_table) c = Channel_record{};
    for (auto& u : Upper_channel_table) u = Upper_channel_record{};
    Reset_station_images();
    Create_station_rings();
  }
  // Objects 1 to 3 stand under controller 10 with the name old. Measured against the new set, 1 is
  // kept, 2 and 3 disappear, and 4 is added.
  static void Fill_old(Config_database& db) {
    Insert_row(db, "Ylem_kanal", {{"KANAL", int64_t{1}}, {"PROTOKOLL", std::string("iec")},
                                  {"PROT_VER", int64_t{104}}, {"TOOS_J_E", std::string("J")}});
    Insert_row(db, "Kanal", {{"KANAL", int64_t{1}}, {"PROTOKOLL", std::string("iec_tcp_ip")},
                             {"TOOS_J_E", std::string("J")}});
    Insert_row(db, "Kontr", {{"KONTR", int64_t{10}}, {"KANAL", int64_t{1}}, {"TOOS_J_E", std::string("J")}});
    for (int64_t o = 1; o <= 3; ++o)
      Insert_row(db, "Objektid", {{"MOOTMISE_ID", o}, {"TUUP", std::string("AI")},
                                  {"AT_KONTR", int64_t{10}}, {"KONV_TUUP", std::string("IEC->IEC")},
                                  {"YT_KONTR_1", int64_t{1}}, {"NIMI", std::string("old")}});
  }

  // The new configuration as the outside tools write it: two channels, and
  // the objects 1 (kept) and 4 (new).
  void Write_paradox_set(const std::string& kanal_left_out = "") {
    Write_table(Replace() + "Kanal.db", "Kanal",
                {{{"KANAL", int64_t{1}}, {"PROTOKOLL", std::string("iec_tcp_ip")}, {"TOOS_J_E", std::string("J")}},
                 {{"KANAL", int64_t{2}}, {"PROTOKOLL", std::string("iec_tcp_ip")}, {"TOOS_J_E", std::string("J")}}},
                kanal_left_out);
    Write_table(Replace() + "Kontr.db", "Kontr",
                {{{"KONTR", int64_t{10}}, {"KANAL", int64_t{1}}, {"TOOS_J_E", std::string("J")}},
                 {{"KONTR", int64_t{20}}, {"KANAL", int64_t{2}}, {"TOOS_J_E", std::string("J")}}});
    Write_table(Replace() + "Objektid.db", "Objektid", {Obj(1, 10, "new"), Obj(4, 20, "new")});
    Write_table(Replace() + "Ylem_kanal.db", "Ylem_kanal",
                {{{"KANAL", int64_t{1}}, {"PROTOKOLL", std::string("iec")}, {"PROT_VER", int64_t{104}},
                  {"TOOS_J_E", std::string("J")}}});
    // The companion files of the tables are empty here but have to exist: a set without Kontr.px
    // is refused with that name in the log.
    for (const char* t : {"Kanal", "Kontr", "Objektid", "Ylem_kanal"})
      for (const char* ext : {".px", ".val"}) dir.Write(std::string("config_replace/") + t + ext, "");
    // Comes with the Paradox set and not with the SQLite one; after the install the concentrator
    // number is expected to be 7.
    dir.Write("config_replace/conc.txt", "7\r\n");
  }
  // Holds the same channels, controllers and objects as the Paradox set, in one SQLite file.
  // extra_sql runs last, on the finished rows, so a case can spoil or extend a set that is
  // otherwise good.
  void Write_sqlite_set(const std::string& extra_sql = "") {
    auto db = Config_database::Open_file(Replace() + "Rlv_Gate.sqlite");
    db->Exec(Config_schema_sql());
    Insert_row(*db, "Ylem_kanal", {{"KANAL", int64_t{1}}, {"PROTOKOLL", std::string("iec")},
                                   {"PROT_VER", int64_t{104}}, {"TOOS_J_E", std::string("J")}});
    for (int64_t c = 1; c <= 2; ++c) {
      Insert_row(*db, "Kanal", {{"KANAL", c}, {"PROTOKOLL", std::string("iec_tcp_ip")},
                                {"TOOS_J_E", std::string("J")}});
      // Controller c * 10 belongs to channel c, 10 to 1 and 20 to 2, which matches AT_KONTR of the
      // objects below.
      Insert_row(*db, "Kontr", {{"KONTR", c * 10}, {"KANAL", c}, {"TOOS_J_E", std::string("J")}});
    }
    for (int64_t o : {1, 4})
      Insert_row(*db, "Objektid", {{"MOOTMISE_ID", o}, {"TUUP", std::string("AI")},
                                   {"AT_KONTR", o == 1 ? int64_t{10} : int64_t{20}},
                                   {"KONV_TUUP", std::string("IEC->IEC")}, {"YT_KONTR_1", int64_t{1}},
                                   {"NIMI", std::string("new")}});
    if (!extra_sql.empty()) db->Exec(extra_sql);
  }
  // To be written after the set, because the reload takes up the folder once this file is there.
  // The content 1 asks for a restart of the computer instead.
  void Signal(const std::string& content = "") { dir.Write("config_replace/Refresh.cmp", content); }

  // What every fake thread of the current start does: it ends.
  void End_threads() {
    // The loop also meets the fakes of earlier starts, whose marks were given up before.
    for (auto& f : fakes) f->mark.Ended();
  }
  bool All_told_to_stop() const {
    // A fake whose mark is already given up does not count, so after End_threads the answer is
    // true whatever was asked of the threads. Ask before ending them.
    for (const auto& f : fakes)
      if (f->mark.Holds() && !f->Terminated()) return false;
    return true;
  }
  bool None_told_to_stop() const {
    for (const auto& f : fakes)
      if (f->Terminated()) return false;
    return true;
  }
  static Object_record* By_id(int32_t id) { return Object_at(Find_object_by_ID(id)); }
  std::string Config() const { return dir.Path() + "config/"; }
  std::string Replace() const { return dir.Path() + "config_replace/"; }
  std::string Log() const { return dir.Read("cs_log.txt"); }
  bool Logged(const std::string& t) const { return Log().find(t) != std::string::npos; }
  size_t Count_in_log(const std::string& text) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  int Rearms() const {
    int n = 0;
    // Adds one for each write of exactly this port and value since SetUp cleared the calls.
    for (const auto& c : sys.Calls()) n += c == "port_write 1091 60";
    return n;
  }
  std::vector<std::string> Files_in(const std::string& folder) const {
    std::vector<std::string> v;
    // Folders are listed like files, which is how refused shows up; the sort makes the result
    // independent of the order the directory gives.
    for (const auto& e : std::filesystem::directory_iterator(folder)) v.push_back(e.path().filename());
    std::sort(v.begin(), v.end());
    return v;
  }
  int64_t Elapsed_ms() { return clock.Steady_ms() - start_ms; }

  Test_folder dir;
  Fake_clock clock{Time_record{2024, 5, 1, 2, 12, 0, 30, 0}};
  int64_t start_ms = 0;
  Recording_system sys;
  Manual_dispatcher loop;
  TForm2_main main;
  std::vector<std::unique_ptr<Fake_thread>> fakes;
};

// ------------------------------------------------------------ soft restart

TEST_F(Reload, SoftRestartLosesNoValueStoredWhileTheThreadsStop) {
  By_id(2)->MUUTUSI = 5;
  Put_RLV_status_event(5, 3, 1);
  // The write position is kept so that the same place can be read after the restart has blanked
  // the ring.
  const uint16_t event_at = RLV_ring_write_index[5];
  // Values unlike the initial 0 and 0xFF, so that the reset of the images can be seen.
  RLV_analog_image[3][0] = 100;
  RLV_status_bytes[2][0] = 0x01;

  Refresh_data();
  EXPECT_TRUE(All_told_to_stop());
  EXPECT_EQ(Restart_threads_request, 1);
  EXPECT_EQ(Reload_allowed, 0);
  // A thread still stores a value on its way out.
  By_id(2)->MUUTUSI = 9;
  // This tick finds the threads still holding their marks and has to go on waiting; the one after
  // End_threads restarts.
  main.Timer1Timer();
  EXPECT_FALSE(Logged("* Restarting threads "));
  End_threads();
  main.Timer1Timer();

  // 5 stood there at Refresh_data and 9 came later; getting 9 back shows that values stored after
  // the stop request are still saved.
  EXPECT_EQ(By_id(2)->MUUTUSI, 9);
  EXPECT_EQ(Restart_threads_request, 0);
  EXPECT_EQ(Reload_allowed, 1);
  EXPECT_EQ(Threads_stopping, 0);
  EXPECT_TRUE(All_threads_running());
  // Two fakes from SetUp and two from the restart.
  EXPECT_EQ(fakes.size(), 4u);  // every thread again
  for (Timer_component* t : {&main.Timer1, &main.Timer2, &main.Timer3, &main.Timer3_2, &main.Timer4})
    EXPECT_TRUE(t->Enabled()) << t->Name();
  // The station images are as at start-up: rings blank, images at their
  // initial values.
  EXPECT_EQ(Read_RLV_event(5, event_at).Bytes[0], 0xFF);
  EXPECT_EQ(RLV_analog_image[3][0], 0);
  EXPECT_EQ(RLV_status_bytes[2][0], 0xFF);
  EXPECT_EQ(Status_view_rebuild_flag, 1);
  EXPECT_EQ(IEC_objects_rebuild_flag, 1);
  EXPECT_EQ(Ralvo_objects_rebuild_flag, 1);
  EXPECT_EQ(Upper_view_rebuild_flag, 1);
  EXPECT_EQ(Count_in_log("* Waiting for stopping threads"), 2u);
  const std::string log = Log();
  EXPECT_LT(log.find("* Refresh_data started"), log.find("* Restarting threads "));
  // rfind takes the last start line, because the start in SetUp may have logged one ahead of the
  // restart.
  EXPECT_LT(log.find("* Restarting threads "), log.rfind("* All threads started"));
}

struct Stop_case {
  const char* name;
  int ends_after_ticks;  // -1: never
};

class Reload_stopping : public Reload, public ::testing::WithParamInterface<Stop_case> {};

// Ticks once a second on the fake clock until the restart or the giving up is logged. Threads that
// end after tick k are restarted at tick k + 1: 3 gives 4, and 59 gives 60. Threads that never end
// are given up at tick 61, past 60 seconds, and the computer is restarted.
TEST_P(Reload_stopping, LateThreadsAreWaitedForAndOnesThatNeverEndRestartTheComputer) {
  const Stop_case& k = GetParam();
  Refresh_data();
  // Case 0 ends its threads here, because the comparison inside the loop comes after the count and
  // begins at 1.
  if (k.ends_after_ticks == 0) End_threads();
  int ticks = 0;
  // The bound of 100 ends the loop if neither line is ever logged.
  while (!Logged("* Restarting threads ") && !Logged("Threads does not stop!") && ticks < 100) {
    clock.Advance_ms(1000);
    main.Timer1Timer();
    ++ticks;
    if (ticks == k.ends_after_ticks) End_threads();
  }
  // The watchdog is written on every tick of the wait.
  EXPECT_GE(Rearms(), ticks);
  if (k.ends_after_ticks >= 0) {
    EXPECT_EQ(ticks, std::max(k.ends_after_ticks, 0) + 1);
    EXPECT_TRUE(All_threads_running());
    EXPECT_FALSE(Logged("Automatic Shutdown"));
  } else {
    EXPECT_EQ(ticks, 61);
    EXPECT_TRUE(Logged("Automatic Shutdown"));
    const auto calls = sys.Calls();
    // The end of the program has to be the last thing asked of the system, with the restart
    // requested before it.
    EXPECT_EQ(calls.back(), "end_program 3");
    EXPECT_NE(std::find(calls.begin(), calls.end(), "restart"), calls.end());
  }
}

INSTANTIATE_TEST_SUITE_P(Reload, Reload_stopping,
                         ::testing::Values(Stop_case{"at_once", 0}, Stop_case{"late", 3},
                                           Stop_case{"at_the_last_tick", 59},
                                           Stop_case{"never", -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ replacement folder

struct Set_case {
  const char* name;
  bool paradox;
};

class Reload_complete : public Reload, public ::testing::WithParamInterface<Set_case> {};

// Both kinds of set have to lead to the same tables. The reload call checks and prepares the set
// and tells the threads to end; the install waits for the tick after they have ended, and values
// stored until then move into the new tables by object number.
TEST_P(Reload_complete, NewTablesGoIntoServiceWithTheOldValues) {
  if (GetParam().paradox)
    Write_paradox_set();
  else
    Write_sqlite_set();
  By_id(1)->MUUTUSI = 5;
  Signal();

  Reload_from_replace_folder();
  EXPECT_TRUE(Logged("Reload channel and obj. configuration"));
  EXPECT_TRUE(All_told_to_stop());
  EXPECT_EQ(Restart_threads_request, 1);
  EXPECT_EQ(Refresh_busy, 0);
  EXPECT_TRUE(Replacement_pending());
  // Six seconds of waiting on the fake clock and, on the next line, six watchdog writes: one for
  // each second.
  EXPECT_EQ(Elapsed_ms(), 6000);
  EXPECT_EQ(Rearms(), 6);  // the waits keep the watchdog armed
  // The configuration in service is untouched while the threads end, and
  // they still store values.
  EXPECT_EQ(Config_db()->Row_count("Kanal"), 1);
  // Replaces the 5 that stood there at the reload call, so a copy of the values taken too early
  // would show.
  By_id(1)->MUUTUSI = 12;
  // and a value measured last, in its units, with its type and time.
  Ring_slot measured;
  measured.value = 0.5;
  measured.type_id = 11;
  measured.time = {34567, 8, 9, 10, 11, 26, Slot_source_own_clock};
  // Slots run from 1 to Ring_slots: after slot 1 comes 2, and after slot Ring_slots comes 1 again.
  const int next = By_id(1)->Newest_slot % Ring_slots + 1;
  By_id(1)->Object_value_ring.Set(next, measured, 42.5);
  // Moved on after the slot is filled, so that Newest_slot does not point at a slot still without
  // its value.
  By_id(1)->Newest_slot = static_cast<uint8_t>(next);
  End_threads();
  main.Timer1Timer();

  EXPECT_TRUE(Logged("* Restarting threads "));
  EXPECT_FALSE(Replacement_pending());
  // Three old objects less 2 and 3, plus the new 4.
  EXPECT_EQ(Object_count, 2) << Log();
  ASSERT_NE(By_id(1), nullptr);
  EXPECT_EQ(By_id(1)->NIMI, "new");
  EXPECT_EQ(By_id(1)->MUUTUSI, 12);  // the last value, through Objektid_p
  const Object_record& o = *By_id(1);
  EXPECT_EQ(o.Object_value_ring.Value[o.Newest_slot], 0.5);
  EXPECT_EQ(o.Object_value_ring.Engineering_of(o.Newest_slot), 42.5);
  EXPECT_EQ(o.Object_value_ring.Type_id[o.Newest_slot], 11);
  // The time is copied out and compared byte by byte, so each of its fields has to come back
  // unchanged.
  const Slot_time t = o.Object_value_ring.Time[o.Newest_slot];
  EXPECT_EQ(std::memcmp(&t, &measured.time, sizeof t), 0);
  ASSERT_NE(By_id(4), nullptr);
  EXPECT_EQ(By_id(4)->MUUTUSI, 0);
  EXPECT_EQ(By_id(2), nullptr);
  EXPECT_TRUE(Channel_table[2].In_use);
  EXPECT_FALSE(Has_objektid_p());  // consumed by the load
  EXPECT_TRUE(All_threads_running());
  EXPECT_EQ(Reload_allowed, 1);
  // The files went with their tables; nothing is left half-way.
  EXPECT_EQ(Files_in(Replace()), std::vector<std::string>{});
  EXPECT_FALSE(File_exists(Config() + "Rlv_Gate.sqlite.replace"));
  // The SQLite set brings neither a concentrator number nor table files, so these checks apply to
  // the Paradox set alone.
  if (GetParam().paradox) {
    EXPECT_EQ(Own_concentrator_number, 7);
    EXPECT_TRUE(File_exists(Config() + "Kanal.db"));
  }
}

INSTANTIATE_TEST_SUITE_P(Reload, Reload_complete,
                         ::testing::Values(Set_case{"paradox", true}, Set_case{"sqlite", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Bad_set {
  const char* name;
  // Receives the running fixture, so a case can use its writers and paths.
  std::function<void(Reload&)> write;
  const char* reason;
};

class Reload_refused : public Reload, public ::testing::WithParamInterface<Bad_set> {};

// A set refused at the check costs nothing: no wait, no stopped thread, no prepared database in
// the config folder. A good set must then be accepted, which shows that the refusal leaves nothing
// behind that blocks the next reload.
TEST_P(Reload_refused, TheOldConfigurationStaysInServiceAndNothingStops) {
  GetParam().write(*this);
  Signal();
  Reload_from_replace_folder();
  EXPECT_TRUE(Logged("Reload not done, configuration kept: ")) << Log();
  EXPECT_TRUE(Logged(GetParam().reason)) << Log();
  EXPECT_FALSE(File_exists(Replace() + "Refresh.cmp"));
  EXPECT_TRUE(None_told_to_stop());
  EXPECT_EQ(Threads_stopping, 0);
  EXPECT_EQ(Restart_threads_request, 0);
  EXPECT_EQ(Reload_allowed, 1);
  EXPECT_EQ(Refresh_busy, 0);
  EXPECT_FALSE(Replacement_pending());
  EXPECT_EQ(Elapsed_ms(), 0);
  EXPECT_EQ(Config_db()->Row_count("Objektid"), 3);
  EXPECT_FALSE(File_exists(Config() + "Rlv_Gate.sqlite.replace"));
  EXPECT_FALSE(File_exists(Config() + "conc.txt"));
  // The set went aside whole, the signal with it, and the next set is taken.
  EXPECT_EQ(Files_in(Replace()), std::vector<std::string>{"refused"});
  const std::vector<std::string> refused = Files_in(Replace() + "refused");
  // The folder is named after the fake clock, to the second; no wait has moved the clock, so the
  // name is known beforehand.
  ASSERT_EQ(refused, std::vector<std::string>{"20240502_120030"});
  EXPECT_TRUE(File_exists(Replace() + "refused/" + refused[0] + "/Refresh.cmp"));
  EXPECT_TRUE(Logged("Refused replacement set moved to " + Replace() + "refused/" + refused[0]));
  Write_sqlite_set();
  Signal();
  Reload_from_replace_folder();
  EXPECT_TRUE(Replacement_pending());
  EXPECT_EQ(Restart_threads_request, 1);
}

// Writes a complete set and takes one file away, so that the missing file is the one reason to
// refuse it.
void Paradox_without(Reload& r, const std::string& name) {
  r.Write_paradox_set();
  std::filesystem::remove(r.Replace() + name);
}

INSTANTIATE_TEST_SUITE_P(
    Reload, Reload_refused,
    ::testing::Values(
        Bad_set{"nothing_but_the_signal", [](Reload&) {}, "Kanal.db missing"},
        Bad_set{"incomplete", [](Reload& r) { Paradox_without(r, "Kontr.px"); }, "Kontr.px missing"},
        Bad_set{"corrupt_table",
                [](Reload& r) {
                  r.Write_paradox_set();
                  // The file keeps its name and loses its content, so it is present and has to
                  // fail when it is read.
                  std::ofstream(r.Replace() + "Objektid.db", std::ios::binary | std::ios::trunc)
                      << std::string(3000, '\x5a');
                },
                "Objektid.db"},
        Bad_set{"corrupt_database",
                [](Reload& r) {
                  // Begins with the 15 characters of SQLite's file header, but a byte of 1 follows
                  // where the format has a zero, and the bytes after it form no valid database.
                  std::ofstream(r.Replace() + "Rlv_Gate.sqlite", std::ios::binary)
                      << "SQLite format 3" << std::string(5000, '\x01');
                },
                ""},
        // The loaders would stop at the column and load the rest in part.
        Bad_set{"a_column_lost", [](Reload& r) { r.Write_paradox_set("PORT"); },
                "table Kanal lacks column PORT"},
        Bad_set{"database_without_a_table",
                [](Reload& r) { r.Write_sqlite_set("DROP TABLE \"Ylem_kanal\""); },
                "table Ylem_kanal missing"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Reload, ADatabaseFromOutsideBringsNoTriggers) {
  // With this trigger in service, the next update of an object would empty Kanal. upd_obj_table
  // below is that update, and both channels have to survive it.
  Write_sqlite_set("CREATE TRIGGER wipe AFTER UPDATE ON \"Objektid\" BEGIN DELETE FROM \"Kanal\"; END");
  Signal();
  Reload_from_replace_folder();
  End_threads();
  main.Timer1Timer();
  ASSERT_TRUE(Logged("* Restarting threads "));
  upd_obj_table(false);
  EXPECT_EQ(Config_db()->Row_count("Kanal"), 2);
}

// A set from outside may carry values measured beside its objects (a copy
// of another station's database): they come back as no measurement here.
TEST_F(Reload, ValuesMeasuredBesideTheSetsObjectsAreNotThisStations) {
  // Packs six one-byte fields, from bit 56 down to bit 16, above 56789 in the lowest 16 bits,
  // where it fits because it is below 65536.
  const int64_t time = (int64_t{2} << 56) | (int64_t{24} << 48) | (int64_t{3} << 40) | (int64_t{4} << 32) |
                       (int64_t{12} << 24) | (int64_t{34} << 16) | 56789;
  // VAARTUS is 0.5 in both tables, so a difference between the rows cannot be why the measurement
  // is dropped. The 99.0 in INS_VAARTUS would give it away if it were taken over.
  Write_sqlite_set("UPDATE \"Objektid\" SET \"VAARTUS\"=0.5 WHERE \"MOOTMISE_ID\"=4; CREATE TABLE \"Objektid_v\" AS "
                   "SELECT 4 AS \"MOOTMISE_ID\", 0.5 AS \"VAARTUS\", 99.0 AS \"INS_VAARTUS\", 11 AS \"IEC_TUUP\", " +
                   std::to_string(time) + " AS \"AEG\", NULL AS \"RLV_SONA\"");
  Signal();
  Reload_from_replace_folder();
  End_threads();
  main.Timer1Timer();
  ASSERT_TRUE(Logged("* Restarting threads ")) << Log();
  const Object_record* o = By_id(4);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->Object_value_ring.Value[o->Newest_slot], 0.5);
  // 0.5 and not 99.0: the engineering value comes out equal to the value itself.
  EXPECT_EQ(o->Object_value_ring.Engineering_of(o->Newest_slot), 0.5);
  EXPECT_EQ(o->Object_value_ring.Time[o->Newest_slot].load().Source, Slot_source_invalid);
}

TEST_F(Reload, RefreshFileWithOneRestartsTheComputer) {
  Write_paradox_set();
  Signal("1");
  Reload_from_replace_folder();
  EXPECT_TRUE(Logged("Restart file"));
  EXPECT_TRUE(Logged("Automatic Shutdown"));
  // The signal is used up while the set stays in the folder, and no soft restart is requested.
  EXPECT_FALSE(File_exists(Replace() + "Refresh.cmp"));
  EXPECT_TRUE(File_exists(Replace() + "Kanal.db"));
  EXPECT_EQ(Restart_threads_request, 0);
  EXPECT_EQ(Refresh_busy, 0);
}

TEST_F(Reload, AStandbyWithAPartnerWaitsItsDelayFirst) {
  Conf.mirror_data_path = "/mnt/partner/";
  Conf.server_connection_delay_for_standby = 30000;
  Station_active = 0;
  Was_active = 1;
  Write_sqlite_set();
  Signal();
  Reload_from_replace_folder();
  // 30000 ms of the standby's own delay plus the 6000 ms of the usual wait.
  EXPECT_EQ(Elapsed_ms(), 36000);
  EXPECT_EQ(Was_active, 0);
  Station_active = 1;
}

TEST_F(Reload, ASecondSignalWaitsUntilTheRestartHasFinished) {
  Write_sqlite_set();
  Signal();
  Reload_from_replace_folder();
  Signal();
  Reload_from_replace_folder();  // a restart is pending: not looked at
  EXPECT_TRUE(File_exists(Replace() + "Refresh.cmp"));
  EXPECT_EQ(Count_in_log("Reload channel and obj. configuration"), 1u);
  End_threads();
  main.Timer1Timer();
  // The first set has left the folder with its install, so this signal comes alone; what counts is
  // that it is taken up and logged.
  Reload_from_replace_folder();
  EXPECT_FALSE(File_exists(Replace() + "Refresh.cmp"));
  EXPECT_EQ(Count_in_log("Reload channel and obj. configuration"), 2u);
}

// Seen twice: the station was stopped while a soft restart waited for its
// threads, and the restart started them again behind "Normal Shutdown".
TEST_F(Reload, AStopDuringASoftRestartStartsNothingAgain) {
  Refresh_data();
  // FormClose begins the end of the program while the restart request still stands; the ticks
  // below would otherwise carry it out.
  main.FormClose();
  End_threads();
  const size_t started = fakes.size();
  main.Timer1Timer();
  main.Timer4Timer();
  EXPECT_EQ(fakes.size(), started);
  EXPECT_FALSE(Logged("* Restarting threads "));
  EXPECT_EQ(Restart_threads_request, 0);
  for (Timer_component* t : {&main.Timer1, &main.Timer2, &main.Timer3, &main.Timer3_2, &main.Timer4,
                             &main.keepaliveTimer})
    EXPECT_FALSE(t->Enabled()) << t->Name();
  // A request that comes after the end began is not obeyed either.
  Refresh_data();
  EXPECT_EQ(Restart_threads_request, 0);
}

// The operator asks for a soft restart while a reload from the replacement
// folder waits its 6 seconds (messages and ticks are served meanwhile).
TEST_F(Reload, ASoftRestartAskedForDuringTheReloadWaitRunsOnce) {
  Write_sqlite_set();
  Signal();
  bool asked = false;
  // The first wait plays the operator and later waits run a tick. asked is set before Refresh_data
  // is called, so a wait inside that call would tick and not ask a second time.
  Set_delay_function([&](int ms) {
    clock.Advance_ms(ms);
    if (asked) {
      main.Timer1Timer();  // a tick inside the wait
      return;
    }
    asked = true;
    Refresh_data();
    End_threads();
  });
  Reload_from_replace_folder();
  // The threads ended during the wait, yet the ticks inside it have to leave the restart to the
  // first tick after the reload call.
  EXPECT_EQ(Count_in_log("* Restarting threads "), 0u);
  main.Timer1Timer();
  EXPECT_EQ(Count_in_log("* Restarting threads "), 1u);
  EXPECT_EQ(Restart_threads_request, 0);
  const size_t started = fakes.size();
  // Another tick must find no request left over, although a restart was asked for twice.
  main.Timer1Timer();
  EXPECT_EQ(fakes.size(), started);
  EXPECT_EQ(Count_in_log("* Restarting threads "), 1u);
}

// The reload stops the threads and with them the reconnect timers; the rest
// of Timer4's work must not switch them on again while nothing runs.
TEST_F(Reload, TheReconnectTimersStayOffWhileTheThreadsStop) {
  Write_sqlite_set();
  Signal();
  // The reload runs inside this tick, so the timers are looked at after the remainder of Timer4's
  // work is through as well.
  main.Timer4Timer();
  ASSERT_EQ(Restart_threads_request, 1);
  EXPECT_FALSE(main.Timer3.Enabled());
  EXPECT_FALSE(main.Timer3_2.Enabled());
}

// A kill, a power cut or a watchdog reset between the check and the install:
// the set waits on disk and the next start puts it into service.
TEST_F(Reload, AnAcceptedSetSurvivesAStopBeforeItsInstall) {
  Write_paradox_set();
  Signal();
  Reload_from_replace_folder();
  ASSERT_TRUE(Replacement_pending());
  EXPECT_FALSE(File_exists(Replace() + "Refresh.cmp"));
  // The process dies: what it held in memory is gone, its files stay.
  const std::string prepared = Config() + "Rlv_Gate.sqlite.replace";
  // A copy carries the prepared database past Reset_reload_state, which plays the loss of memory
  // here; a process that dies leaves its files as they are.
  ASSERT_TRUE(File_copy(prepared, prepared + ".kept"));
  Reset_reload_state();
  ASSERT_TRUE(File_move(prepared + ".kept", prepared));
  fakes.clear();
  Clear_tables();
  Set_config_db(nullptr);
  // The order of a start: connect, install the waiting set, then load, so that the loaders read
  // the new tables.
  ASSERT_TRUE(Connect_database("Rlv_Gate"));

  EXPECT_TRUE(Install_pending_replacement());
  Load_configuration();
  EXPECT_TRUE(Channel_table[2].In_use);
  ASSERT_NE(By_id(4), nullptr);
  EXPECT_EQ(By_id(2), nullptr);
  // Both traces of the waiting set have to be gone, so that the call at the end finds nothing to
  // install.
  EXPECT_FALSE(File_exists(Config() + "Replacement.pending"));
  EXPECT_FALSE(File_exists(prepared));
  EXPECT_TRUE(File_exists(Config() + "Kanal.db"));
  EXPECT_EQ(Files_in(Replace()), std::vector<std::string>{});
  // Nothing pending: the next start has nothing to install.
  EXPECT_FALSE(Install_pending_replacement());
}

// The loaders themselves judge the set once the threads have ended: rows
// they refuse, or no objects at all, keep the whole set out of service.
TEST_F(Reload, ASetTheLoadersRefuseIsNotInstalled) {
  // Both statements leave the tables and columns complete, so the sets pass the first check and
  // fail at the loaders: channel 300 is above the limit of 255, and the other set has no objects.
  const struct {
    const char* sql;
    const char* loader_line;
  } sets[] = {
      {"UPDATE \"Kanal\" SET \"KANAL\" = 300 WHERE \"KANAL\" = 2", "Kanal 300: KANAL above 255, row refused"},
      {"DELETE FROM \"Objektid\"", "Table Objektid: no objects"},
  };
  // Both sets go through one fixture, so the second pass also shows that the station can take up a
  // reload again after such a late refusal.
  for (const auto& set : sets) {
    SCOPED_TRACE(set.sql);
    Write_sqlite_set(set.sql);
    Signal();
    clock.Advance_ms(1000);  // a folder of its own for each refused set
    Reload_from_replace_folder();
    // Accepted so far, and the threads are already stopping; the refusal comes at the tick, when
    // the old configuration has to go back into service.
    ASSERT_TRUE(Replacement_pending());
    End_threads();
    main.Timer1Timer();
    EXPECT_TRUE(Logged(set.loader_line)) << Log();
    EXPECT_TRUE(Logged("Reload not done, configuration kept: the loaders refused the set"));
    EXPECT_FALSE(Replacement_pending());
    // The configuration in service runs again, from the database it was in.
    EXPECT_EQ(Object_count, 3);
    EXPECT_NE(By_id(2), nullptr);
    EXPECT_FALSE(Channel_table[2].In_use);
    EXPECT_EQ(Config_db()->Row_count("Objektid"), 3);
    EXPECT_FALSE(File_exists(Config() + "Replacement.pending"));
    EXPECT_FALSE(File_exists(Config() + "Rlv_Gate.sqlite.replace"));
    EXPECT_FALSE(File_exists(Replace() + "Rlv_Gate.sqlite"));
    EXPECT_TRUE(All_threads_running());
  }
  // One folder for each set, told apart by the second added to the clock in each pass.
  EXPECT_EQ(Files_in(Replace() + "refused").size(), 2u);
}

// Without Refresh.cmp even a complete set stays where it is, and no thread is told to stop.
TEST_F(Reload, NoSignalNoReload) {
  Write_sqlite_set();
  Reload_from_replace_folder();
  EXPECT_FALSE(Logged("Reload channel"));
  EXPECT_TRUE(None_told_to_stop());
  EXPECT_TRUE(File_exists(Replace() + "Rlv_Gate.sqlite"));
}

}  // namespace
