#include "core/Start_up.h"
#include "program/IEC_serv.h"

#include <gtest/gtest.h>
#include <chrono>
#include <QEventLoop>
#include <QCoreApplication>

#include <algorithm>

#include "core/Globals.h"
#include "core/Channel_table.h"
#include "core/Config_store.h"
#include "core/Logs.h"
#include "platform/Files.h"
#include "core/Object_table.h"
#include "core/Power_fail.h"
#include "core/Ralvo_images.h"
#include "core/Reload.h"
#include "program/Shared_state.h"
#include "core/Shutdown.h"
#include "core/Object_updates.h"
#include "core/Stand_in.h"
#include "core/Threads.h"
#include "core/Ticks.h"
#include "platform/Clock.h"
#include "platform/Main_loop.h"
#include "platform/Platform_log.h"
#include "platform/System_layer.h"
#include "platform/Worker_thread.h"
#include "core/Hand_over.h"
#include "core/UI_terms.h"
#include "core/Windows.h"
#include "screens/IEC_set.h"
#include "screens/Obj_set.h"
#include "screens/Screen.h"
#include "tests/Config_fixture.h"
#include "tests/Recording_dialogs.h"
#include "tests/Recording_links.h"
#include "tests/Storing_thread.h"
#include "tests/Test_folder.h"

#include <sys/stat.h>

namespace {

class IEC_serv_startup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Also the thread tables, which an earlier test's end of the program
    // has stopped.
    Reset_shared_state();
    links.Install();
    Working_folder = dir.Path();
    Set_sys_clock(&clock);
    Set_sys(&sys);
    Set_delay_function([this](int ms) { clock.Advance_ms(ms); });
  }
  void TearDown() override {
    Remove_app_exception_handler();
    Reset_power_fail_state();
    Reset_shutdown_state();
    Reset_reload_state();
    Set_platform_log(nullptr);
    Close_all_logs();
    Destroy_all_windows();
    Set_delay_function(nullptr);
    Set_sys(nullptr);
    Set_sys_clock(nullptr);
  }

  // The steps of the upper links named, in the order they were first taken.
  std::vector<std::string> Order_of(const std::vector<std::string>& names) const {
    std::vector<std::string> seen;
    for (const auto& c : links.calls)
      if (std::find(names.begin(), names.end(), c) != names.end() &&
          std::find(seen.begin(), seen.end(), c) == seen.end())
        seen.push_back(c);
    return seen;
  }

  std::string Log() const { return dir.Read("cs_log.txt"); }
  // The lines appear in the general log in this order.
  ::testing::AssertionResult Logged_in_order(const std::vector<std::string>& texts) const {
    const std::string log = Log();
    size_t at = 0;
    for (const auto& t : texts) {
      const size_t found = log.find(t, at);
      if (found == std::string::npos)
        return ::testing::AssertionFailure() << "\"" << t << "\" not found in order in:\n" << log;
      at = found + t.size();
    }
    return ::testing::AssertionSuccess();
  }

  Test_folder dir;
  Fake_clock clock{Time_record{2024, 3, 4, 7, 9, 5, 0, 0}};
  Recording_system sys;
  Recording_links links;
};

TEST_F(IEC_serv_startup, ProgramBlockCreatesWindowsInOrderAndRunsFirstStage) {
  TForm2_main* main = Program_block_create_windows();
  ASSERT_NE(main, nullptr);
  const std::vector<std::string> expected = {
      "TForm2_main", "TRestart_Warning_Form", "TIEC104_Start_Stop", "TForm15_ralvo_config_old",
      "TForm9_reset_controller", "TForm10_about", "TKV8_form", "TExcelDKV8", "TProtHelp", "TExcelD",
      "TExcelD_pre", "TNum_Brd_Form", "TForm16_juhtimine", "TForm17_IEC_converter_config"};
  EXPECT_EQ(Window_creation_order(), expected);
  EXPECT_TRUE(main->Timer1.Enabled());
  EXPECT_FALSE(main->Timer2.Enabled());
  EXPECT_FALSE(main->Timer4.Enabled());
  EXPECT_EQ(main->Timer1.Interval(), 1000);
  EXPECT_EQ(main->Timer2.Interval(), 60000);
  EXPECT_EQ(main->Timer4.Interval(), 6000);
  EXPECT_EQ(Working_folder, dir.Path());
  EXPECT_NE(Log().find("Start 07.03.2024 09:05:00"), std::string::npos);
  EXPECT_EQ(dir.Read("rest_cnt.txt").substr(0, 1), "1");
  EXPECT_EQ(Current_time_record.Get().wMinute, 5);
  // The first stage connects the database (none here) and makes the images
  // and rings, before any load.
  EXPECT_TRUE(Logged_in_order({"Start ", "Configuration database not found: " + dir.Path() +
                                             "config/Rlv_Gate.sqlite"}));
  // The application-wide handler is in place: an exception that reaches the
  // loop is logged by it.
  EXPECT_TRUE(Handle_main_loop_exception(std::make_exception_ptr(Database_error("locked"))));
  EXPECT_NE(Log().find("HandleException (Message, Class) - locked - Database_error"),
            std::string::npos);
  EXPECT_EQ(RLV_status_bytes[1][0], 0xFF);
  EXPECT_EQ(Read_RLV_event(5, 7).Bytes[0], 0xFF);
  EXPECT_EQ(Log().find("Table Kanal"), std::string::npos);
  ASSERT_NE(main->Menu_item("Kontrolleriparameetrid1"), nullptr);
  EXPECT_FALSE(main->Menu_item("Kontrolleriparameetrid1")->visible);
}

// A bad frame never reboots the station: an exception out of a timer's work
// in the real loop is logged, ends that tick only, and the timer goes on.
TEST_F(IEC_serv_startup, AnExceptionInATimerHandlerEndsThatTickOnly) {
  TForm2_main* main = Program_block_create_windows();
  main->Timer1Timer();  // third stage
  main->Timer1.Set_enabled(false);
  links.failing = "Rearrange_104_Server_Socket";
  // The tick's work is its own; only how often it comes is the test's.
  main->Timer2.Set_interval(1);
  main->Timer2.Set_enabled(true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (links.Count("Rearrange_104_Server_Socket") < 2 && std::chrono::steady_clock::now() < deadline)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  main->Timer2.Set_enabled(false);
  EXPECT_GE(links.Count("Rearrange_104_Server_Socket"), 2);
  EXPECT_NE(Log().find("HandleException (Message, Class) - failing step: Rearrange_104_Server_Socket - "
                       "std::runtime_error"),
            std::string::npos);
  EXPECT_EQ(Log().find("Shutdown due to Exception! "), std::string::npos);
  EXPECT_TRUE(sys.Calls().empty());
  main->FormDestroy();
}

// The main window's button that has no term follows the language the
// terms file chose for the window (its first menu): English under an
// English file, Estonian under none or an Estonian one.
TEST_F(IEC_serv_startup, TheButtonWithoutATermSpeaksTheLanguageOfTheTermsFile) {
  struct Case {
    const char* terms;  // nullptr: no file
    const char* button;
  };
  const Case cases[] = {
      {nullptr, "IEC andmete uuendamine!"},
      {"Setup;\r\nChannels and controllers;\r\n", "IEC data update!"},
      {"Seadmine;\r\nKanalid;\r\n", "IEC andmete uuendamine!"},
  };
  for (const Case& c : cases) {
    Reset_shared_state();  // the start-up stages from the first again
    Working_folder = dir.Path();
    if (c.terms) dir.Write("terms.txt", c.terms);
    TForm2_main* main = Program_block_create_windows();
    main->Timer1Timer();  // third stage: the terms file
    main->Timer1.Set_enabled(false);
    EXPECT_EQ(main->Comp("Button1").text, c.button) << (c.terms ? c.terms : "no file");
    main->FormDestroy();
    Destroy_all_windows();
    Reset_UI_texts();
  }
}

TEST_F(IEC_serv_startup, FirstTickRunsThirdStageInOrder) {
  TForm2_main* main = Program_block_create_windows();
  links.Forget_what_was_asked();
  main->Timer1Timer();
  EXPECT_EQ(First_tick, 0);
  EXPECT_EQ(Startup_busy, 0);
  EXPECT_EQ(Station_active, 1);
  EXPECT_NE(Log().find("PXR initial Active "), std::string::npos);
  const std::vector<std::string> order = {"Create_socket", "Reset_gprs_tables", "Open_gprs_socket",
                                          "Reset_104_connection_table", "Open_server_socket_104"};
  EXPECT_EQ(Order_of(order), order);
  // The threads start after the load, before the listening sockets open.
  EXPECT_TRUE(Logged_in_order({"Configuration loaded: ", "* All threads started"}));
  // The tables load upper channels first, then channels, controllers, objects.
  EXPECT_TRUE(Logged_in_order({"PXR initial Active ", "Table Ylem_kanal not loaded", "Table Kanal not loaded",
                               "Table Kontr not loaded", "Table Objektid not loaded",
                               "Configuration loaded: upper channels 0, channels 0, controllers 0, objects 0"}));
  // No watchdog without the setting.
  EXPECT_TRUE(sys.Calls().empty());
  // The monitoring windows come after the main window's stage, in order.
  auto windows = Window_creation_order();
  ASSERT_GE(windows.size(), 21u);
  EXPECT_EQ(std::vector<std::string>(windows.end() - 7, windows.end()),
            (std::vector<std::string>{"TForm1", "TForm3_IEC_objects", "TForm4_downdevice_state",
                                      "TForm5_ralvo_objects", "TForm6_ralvo_events",
                                      "TForm7_object_config", "TForm8_upper_channels"}));
  EXPECT_TRUE(Window("TForm4_downdevice_state")->visible);
  EXPECT_TRUE(Window("TForm8_upper_channels")->visible);
  EXPECT_FALSE(Window("TForm3_IEC_objects")->visible);
  EXPECT_TRUE(main->Timer2.Enabled());
  EXPECT_TRUE(main->Timer4.Enabled());
  // The terms make the first four top-level menus visible, file or not.
  ASSERT_GE(main->menu.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(main->menu[i].visible) << i;
  // Without time_object_id nothing writes the time object.
  for (const auto& c : Status_object_requests()) EXPECT_EQ(c.find("Set_AI_status_object"), std::string::npos);

  // The next tick runs the per-second block and nothing else.
  links.Forget_what_was_asked();
  main->Timer1Timer();
  EXPECT_TRUE(links.Nothing_asked());
  EXPECT_EQ(Second_count, 2u);
}

TEST_F(IEC_serv_startup, AStationDatabaseLoadsAtStartWithItsCountsLogged) {
  ASSERT_EQ(mkdir((dir.Path() + "config").c_str(), 0700), 0);
  {
    auto db = Config_database::Open_file(dir.Path() + "config/Rlv_Gate.sqlite");
    db->Exec(Config_schema_sql());
    Insert_row(*db, "Ylem_kanal", {{"KANAL", int64_t{1}}, {"PROTOKOLL", std::string("iec")},
                                   {"PROT_VER", int64_t{104}}, {"TOOS_J_E", std::string("J")}});
    for (int64_t c = 1; c <= 2; ++c) {
      Insert_row(*db, "Kanal", {{"KANAL", c}, {"PROTOKOLL", std::string("iec_tcp_ip")},
                                {"TOOS_J_E", std::string("J")}});
      Insert_row(*db, "Kontr", {{"KONTR", c * 10}, {"KANAL", c}, {"TOOS_J_E", std::string("J")}});
    }
    for (int64_t o = 1; o <= 3; ++o)
      Insert_row(*db, "Objektid", {{"MOOTMISE_ID", o}, {"TUUP", std::string("AI")},
                                   {"AT_KONTR", int64_t{10}}, {"KONV_TUUP", std::string("IEC->IEC")},
                                   {"YT_KONTR_1", int64_t{1}}});
  }
  TForm2_main* main = Program_block_create_windows();
  main->Timer1Timer();
  EXPECT_TRUE(Logged_in_order({"PXR initial Active ",
                               "Configuration loaded: upper channels 1, channels 2, controllers 2, objects 3"}));
  EXPECT_EQ(Channel_table[2].Slot[1].Kontr, 20);
  EXPECT_EQ(Object_count, 3);
  main->FormDestroy();
  Set_config_db(nullptr);
}

TEST_F(IEC_serv_startup, PartnerConfiguredStartsStandby) {
  dir.Write("PXR.conf", "mirror_data_path=?\nonstartup_hide_ll_ch=yes\nonstartup_hide_hl_ch=yes\n");
  TForm2_main* main = Program_block_create_windows();
  main->Timer1Timer();
  EXPECT_EQ(Station_active, 0);
  EXPECT_NE(Log().find("PXR initial Standby "), std::string::npos);
  EXPECT_TRUE(main->Comp("Label4").visible);
  EXPECT_TRUE(main->Comp("Panel1").visible);
  EXPECT_FALSE(Window("TForm4_downdevice_state")->visible);
  EXPECT_FALSE(Window("TForm8_upper_channels")->visible);
}

TEST_F(IEC_serv_startup, SettingsThatStartUpApplies) {
  dir.Write("PXR.conf",
            "watchdog=true\ntime_object_id=77\ngprs_debug_window=yes\noffline_control=boca_dtr_dcd\n"
            "mirror_ip=127.0.0.2\ncharset=baltic_charset\n");
  TForm2_main* main = Program_block_create_windows();
  EXPECT_EQ(main->IdIcmpClient1.Host, "127.0.0.2");
  EXPECT_EQ(main->IdIcmpClient1.ReceiveTimeout, 50);
  EXPECT_EQ(main->font_charset, 186);
  EXPECT_EQ(Window("TForm16_juhtimine")->font_charset, 186);
  EXPECT_EQ(Offline_status_mask, 0x10);
  EXPECT_EQ(Offline_drop_code, 4);
  EXPECT_EQ(Offline_raise_code, 3);
  main->Timer1Timer();
  // The third stage opens the watchdog, and the tick writes it.
  EXPECT_EQ(sys.Calls(), (std::vector<std::string>{"port_open", "port_write 1091 60"}));
  EXPECT_TRUE(main->Comp("Memo1").visible);
  EXPECT_EQ(main->Width, 806);
  EXPECT_EQ(main->Height, 616);
  EXPECT_TRUE(main->Comp("Button11").enabled);
  EXPECT_FALSE(main->Comp("Button12").enabled);
  EXPECT_EQ(Window("TForm1")->font_charset, 186);
  // 09:05 gives the time object 9.05.
  const auto calls = Status_object_requests();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Set_AI_status_object 77 9.05"), 1);
  Offline_status_mask = 0x80;
  Offline_drop_code = 6;
  Offline_raise_code = 5;
}

TEST_F(IEC_serv_startup, TheTickRestartsTheComputerOnlyAfter182TicksWithoutReset) {
  TForm2_main* main = Program_block_create_windows();
  for (int i = 0; i < 181; ++i) main->Timer1Timer();
  EXPECT_EQ(Log().find("Automatic Shutdown"), std::string::npos);
  main->Timer1Timer();
  EXPECT_TRUE(Logged_in_order({"Restart because of Timer2_test_count", "Automatic Shutdown"}));
  const auto calls = sys.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"restart", "end_program 3"}));
  EXPECT_EQ(Timer1_tick_count, 0);
}

// The end of the program saves the values only once the threads have ended:
// what a thread stored while it stopped is what the database keeps, and no
// thread runs on into what the end frees.
TEST_F(IEC_serv_startup, EndOfProgramSavesTheValuesAfterTheThreadsHaveEnded) {
  TForm2_main* main = Program_block_create_windows();
  const std::string path = dir / "Rlv_Gate.sqlite";
  One_object_database(path);
  ASSERT_EQ(Object_count, 1);
  Storing_at_stop::Start(Object_table[1], 77);

  main->FormDestroy();
  EXPECT_EQ(Worker_thread::Live_count(), 0);
  ASSERT_TRUE(Worker_thread::Wait_all_ended(10000));
  Set_config_db(nullptr);
  EXPECT_EQ(Saved_MUUTUSI(path), 77);
}

TEST_F(IEC_serv_startup, EndOfProgramRunsEveryStepAndLogsAFailingOne) {
  TForm2_main* main = Program_block_create_windows();
  main->Timer1Timer();
  links.calls.clear();
  links.failing = "Close_server_sockets";
  // A gateway write still running: nothing may go on sending after the end.
  KV8_transfer_active = 1;
  KV8_write_request = 1;
  main->FormClose();
  main->FormDestroy();
  EXPECT_EQ(KV8_transfer_active, 0);
  EXPECT_EQ(KV8_write_request, 0);
  EXPECT_NE(Log().find("Normal Shutdown"), std::string::npos);
  EXPECT_NE(Log().find("FD Shutdown Exception!   0 - 4"), std::string::npos);
  const std::vector<std::string> order = {"Close_server_sockets",
                                          "Close_gprs_socket", "Close_server_socket_104"};
  EXPECT_EQ(Order_of(order), order);
  EXPECT_FALSE(Watchdog_open());
  EXPECT_FALSE(Powerfail_watched());
  // The threads were told to stop, and the server link's timers with them.
  EXPECT_EQ(Threads_stopping, 1);
  EXPECT_FALSE(main->Timer4.Enabled());
  EXPECT_FALSE(main->Timer1.Enabled());
  EXPECT_FALSE(main->Timer2.Enabled());
}

struct Restart_case {
  const char* name;
  const char* content;  // nullptr: no file
  const char* expected;
};

class Count_restarts_cases : public ::testing::TestWithParam<Restart_case> {};

TEST_P(Count_restarts_cases, Count) {
  Test_folder dir;
  Conf.data_path = dir.Path();
  if (GetParam().content) dir.Write("rest_cnt.txt", GetParam().content);
  Count_restarts();
  std::string got = dir.Read("rest_cnt.txt");
  while (!got.empty() && (got.back() == '\n' || got.back() == '\r')) got.pop_back();
  EXPECT_EQ(got, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    IEC_serv, Count_restarts_cases,
    ::testing::Values(Restart_case{"number", "12\r\n", "13"}, Restart_case{"letters", "12a\r\n", "1"},
                      Restart_case{"empty_line", "\r\n7\r\n", "1"}, Restart_case{"missing", nullptr, "1"},
                      Restart_case{"beyond_32_bits", "99999999999\r\n", "1"},
                      Restart_case{"largest", "2147483647\r\n", "2147483648"},
                      Restart_case{"sign", "-3\r\n", "1"}, Restart_case{"no_line_end", "41", "42"},
                      Restart_case{"leading_zeros", "000000000012\r\n", "13"},
                      Restart_case{"zeros_only", "0000000000000\r\n", "1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The nine CSV items of the menu run on the tables behind the editors' grids,
// post what an editor holds first, and hide the editor afterwards.
TEST_F(IEC_serv_startup, TheCsvItemsWorkOnTheEditorsTablesAndHideTheEditors) {
  Register_screens();
  Recording_dialogs dialogs;
  TForm2_main* main = Program_block_create_windows();
  main->Timer1Timer();  // third stage: the editors exist
  Memory_config m;
  m.Add("Kanal", {{"KANAL", int64_t{1}}, {"PROTOKOLL", std::string("IEC")}});
  m.Add("Kontr", {{"KONTR", int64_t{10}}, {"KANAL", int64_t{1}}});
  m.Add("Ylem_kanal", {{"KANAL", int64_t{1}}, {"PROTOKOLL", std::string("IEC_tcp_ip")}});
  m.Add("Objektid", {{"MOOTMISE_ID", int64_t{100}}, {"TUUP", std::string("BI")}, {"ALAJAAMA_ID", int64_t{12}},
                     {"GLOBAALNE_ID", int64_t{345}}, {"DARSO_USE", std::string("Y")}});
  // A half-edited channel row is posted before the export reads the table.
  ASSERT_TRUE(main->Menu_click("Kanalidkontrollerid1"));
  auto& f1 = dynamic_cast<TForm1&>(*Window("TForm1"));
  ASSERT_TRUE(f1.visible);
  ASSERT_TRUE(f1.DBGrid1.Set_cell(0, 12, "Põhi"));
  const std::pair<const char*, const char*> exports[] = {{"Channels_to_CSV1", "TForm1"},
                                                         {"Contr_to_CSV1", "TForm1"},
                                                         {"Upper_ch_to_CSV1", "TForm1"},
                                                         {"Objects_to_CSV1", "TForm7_object_config"}};
  for (const auto& [item, window] : exports) {
    SCOPED_TRACE(item);
    Window(window)->Show();
    dialogs.files = {dir / (std::string(item) + ".csv")};
    ASSERT_TRUE(main->Menu_click(item));
    EXPECT_FALSE(Window(window)->visible);
  }
  EXPECT_EQ(dir.Read("Channels_to_CSV1.csv").substr(0, 6), "KANAL;");
  EXPECT_NE(dir.Read("Channels_to_CSV1.csv").find("P\xF5hi"), std::string::npos);
  EXPECT_EQ(dir.Read("Contr_to_CSV1.csv").substr(0, 6), "KONTR;");
  EXPECT_NE(dir.Read("Upper_ch_to_CSV1.csv").find("IEC_tcp_ip"), std::string::npos);
  EXPECT_EQ(dir.Read("Objects_to_CSV1.csv").substr(0, 12), "MOOTMISE_ID;");
  // The DARSO item is disabled until the object editor has seen the column.
  EXPECT_FALSE(main->Menu_item("Objects_to_DARSO_CSV1")->enabled);
  EXPECT_FALSE(main->Menu_click("Objects_to_DARSO_CSV1"));
  DARSO_USE_present = 1;
  ASSERT_TRUE(main->Menu_click("Objektid1"));
  dialogs.files = {dir / "darso.csv"};
  ASSERT_TRUE(main->Menu_click("Objects_to_DARSO_CSV1"));
  EXPECT_NE(dir.Read("darso.csv").find("\r\n100;1;BI;;;;;AS12S345;Y;\r\n"), std::string::npos) << dir.Read("darso.csv");
  EXPECT_FALSE(Window("TForm7_object_config")->visible);
  // Each import replaces its table by the file.
  m.Db().Delete_all("Kanal");
  m.Db().Delete_all("Kontr");
  m.Db().Delete_all("Ylem_kanal");
  m.Db().Update("Objektid", "MOOTMISE_ID", int64_t{100}, "TUUP", std::string("AI"));
  const std::pair<const char*, const char*> imports[] = {{"Channels_from_CSV1", "Channels_to_CSV1"},
                                                         {"Contr_from_CSV1", "Contr_to_CSV1"},
                                                         {"Upper_ch_from_CSV1", "Upper_ch_to_CSV1"},
                                                         {"Objects_from_CSV1", "Objects_to_CSV1"}};
  for (const auto& [item, file] : imports) {
    SCOPED_TRACE(item);
    dialogs.files = {dir / (std::string(file) + ".csv")};
    ASSERT_TRUE(main->Menu_click(item));
  }
  // Each says what it read.
  EXPECT_EQ(dialogs.messages, (std::vector<std::string>{"Kanal: loetud 1 kirje, vahele jäetud 0 rida",
                                                         "Kontr: loetud 1 kirje, vahele jäetud 0 rida",
                                                         "Ylem_kanal: loetud 1 kirje, vahele jäetud 0 rida",
                                                         "Objektid: loetud 1 kirje, vahele jäetud 0 rida"}));
  for (const char* table : {"Kanal", "Kontr", "Ylem_kanal", "Objektid"}) EXPECT_EQ(m.Db().Row_count(table), 1) << table;
  auto rows = m.Db().Read("Objektid", "MOOTMISE_ID");
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->Text("TUUP"), "BI");
  main->FormDestroy();
}

}  // namespace

namespace {
// "Muutused käiku !" reloads and then closes the event log, so its next line
// opens the file afresh; the board test items hand their code to the mimic
// board before the request.
TEST_F(IEC_serv_startup, ApplyingChangesReopensTheEventLogAndTheBoardTestsCarryTheirCodes) {
  TForm2_main* main = Program_block_create_windows();
  main->Timer1Timer();
  Event_log_item item;
  item.NIMI = "first";
  Write_event_log(&item);
  ASSERT_TRUE(File_move(dir / "event_log.txt", dir / "moved.txt"));
  ASSERT_TRUE(main->Menu_click("Muutusteaktiveerimine1"));
  item.NIMI = "second";
  Write_event_log(&item);
  EXPECT_NE(dir.Read("event_log.txt").find("second"), std::string::npos) << "a new file after the apply";
  EXPECT_EQ(dir.Read("moved.txt").find("second"), std::string::npos);

  const std::pair<const char*, uint8_t> tests[] = {{"Testilopetamine1", 0x50}, {"Test1", 0x51}, {"Test2", 0x52}};
  for (const auto& [menu, code] : tests) {
    Mimic_test_request = 0;
    ASSERT_TRUE(main->Menu_click(menu)) << menu;
    EXPECT_EQ(Mimic_test_code, code) << menu;
    EXPECT_EQ(Mimic_test_request, 1) << menu;
  }
  main->FormDestroy();
}

// The device tools' submenu stays hidden unless the station asks for it.
TEST_F(IEC_serv_startup, TheControllerToolsMenuFollowsItsSetting) {
  for (const bool wanted : {false, true}) {
    SCOPED_TRACE(wanted);
    dir.Write("PXR.conf", wanted ? "controller_tools_menu=yes\r\n" : "\r\n");
    TForm2_main* main = Program_block_create_windows();
    const Ui_menu_item* m = main->Menu_item("Kontrolleriparameetrid1");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->visible, wanted);
    EXPECT_EQ(m->enabled, wanted);
    main->FormDestroy();
    Destroy_all_windows();
  }
}
}  // namespace
