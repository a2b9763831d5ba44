// The Ralvo objects view, the Ralvo event viewer and the main menu's small
// dialogs, on their models without a display. Event files are written by a
// Python peer from the file format alone, and the viewer's export is read by
// Python's csv module.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/Channel_table.h"
#include "core/Globals.h"
#include "core/Hand_over.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/Ralvo_images.h"
#include "core/Reload.h"
#include "core/Settings_file.h"
#include "core/Threads.h"
#include "core/UI_terms.h"
#include "core/Windows.h"
#include "field/RLV_acq.h"
#include "platform/Files.h"
#include "program/Shared_state.h"
#include "screens/About.h"
#include "screens/Num_board.h"
#include "screens/Restart_warning.h"
#include "screens/Show_evn.h"
#include "screens/Show_rlv.h"
#include "tests/Config_fixture.h"
#include "tests/Python_peer.h"
#include "tests/Ralvo_station_sim.h"
#include "tests/Recording_dialogs.h"
#include "tests/Test_folder.h"

namespace {

class Ralvo_views : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Reset_station_images();
    Allocate_object_table(16);
  }
  void TearDown() override { Reset_shared_state(); }
  // A controller of Ralvo channel 3 (Kanal 7), its reply lengths as the
  // channel's thread sets them for its device type.
  Controller_record& Ralvo_controller(int slot, int16_t kontr, int type, int station) {
    Channel_record& ch = Channel_table[3];
    ch.In_use = 1;
    ch.Kanal = 7;
    ch.Protocol_code = Protocol_ralvo;
    Controller_record& c = ch.Slot[slot];
    c.In_use = 1;
    c.Kontr = kontr;
    c.Prot_ver = static_cast<int16_t>(type);
    c.Link_aadr = 100 + slot;
    c.Retr_aadr = station;
    const RLV_type_lengths l = RLV_lengths_of(type);
    c.Status_reply_length = l.status;
    c.Analog_reply_length = l.analog;
    c.Analog_groups = l.groups;
    c.Counter_reply_length = l.counters;
    c.Increment_reply_length = 7;
    config.Add("Kontr", {{"KONTR", kontr}, {"KANAL", 7}});
    return c;
  }
  static std::map<std::string, int> Kinds(const TForm5_ralvo_objects& v, int16_t kontr) {
    std::map<std::string, int> n;
    for (const auto& it : v.Items())
      if (it.kontr == kontr) ++n[it.kind];
    return n;
  }
  Memory_config config;
};

TEST_F(Ralvo_views, TheObjectsViewLaysOutEachDeviceTypesItems) {
  Ralvo_controller(1, 40, 4, 1);
  Ralvo_controller(2, 41, 17, 2);
  Ralvo_controller(3, 42, 83, 3);
  Ralvo_controller(4, 43, 88, 4);
  TForm5_ralvo_objects view;
  view.fixed_data();
  EXPECT_EQ(Kinds(view, 40), (std::map<std::string, int>{{"BI", 4}, {"AI", 24}, {"II", 8}, {"CE", 2}}));
  EXPECT_EQ(Kinds(view, 41), (std::map<std::string, int>{{"BI", 10}, {"CE", 2}}));
  EXPECT_EQ(Kinds(view, 42), (std::map<std::string, int>{{"BI.", 6}, {"AI", 64}, {"CE", 2}}));
  EXPECT_EQ(Kinds(view, 43), (std::map<std::string, int>{{"BI.", 6}}));
  EXPECT_EQ(view.Row_count("StringGrid1"), view.Items().size());
  // In the controller table's order, each item numbered within its kind.
  const Ui_grid& g = view.Grid("StringGrid1");
  EXPECT_EQ(g.Cell(0, 1), "40");
  EXPECT_EQ(g.Cell(1, 1), "101");
  EXPECT_EQ(g.Cell(2, 1), "1");
  EXPECT_EQ(g.Cell(3, 1), "BI");
  EXPECT_EQ(g.Cell(4, 1), "1");
  EXPECT_EQ(g.Cell(5, 1), " ");
}

TEST_F(Ralvo_views, ValuesComeFromTheStationImagesAndNothingOutsideThem) {
  Ralvo_controller(1, 42, 83, 3);
  Ralvo_controller(2, 44, 4, 60);  // a station the images do not hold
  TForm5_ralvo_objects view;
  view.fixed_data();
  RLV_status_bytes[3][0] = 0x0F;
  RLV_analog_image[3][63] = 4095;
  RLV_increment_image[3][1] = 65535;
  view.Show();
  view.Timer1Timer();
  const Ui_grid& g = view.Grid("StringGrid1");
  std::map<std::string, std::string> shown;
  for (size_t r = 1; r <= view.Items().size(); ++r)
    shown[g.Cell(0, r) + " " + g.Cell(3, r) + g.Cell(4, r)] = g.Cell(5, r);
  EXPECT_EQ(shown["42 BI.1"], "F0  H") << "a module's bits are inverted";
  EXPECT_EQ(shown["42 AI64"], "4095");
  EXPECT_EQ(shown["42 CE2"], "65535");
  EXPECT_EQ(shown["44 BI1"], "");
  EXPECT_EQ(shown["44 AI24"], "");
  TForm5_ralvo_objects::Item past{1, 1, 3, "BI", 11};
  EXPECT_EQ(Ralvo_item_value(past), "");
  past.kind = "II";
  past.number = 9;
  EXPECT_EQ(Ralvo_item_value(past), "");
}

TEST_F(Ralvo_views, RowsWaitUntilEveryConfiguredThreadRuns) {
  Reset_reload_state();
  EXPECT_EQ(Ralvo_objects_rebuild_flag, 1) << "a load leaves the view to be built";
  Ralvo_controller(1, 40, 4, 1);
  TForm5_ralvo_objects view;
  Channel_table[3].Slot[1].Prot_ver = 4;
  ASSERT_FALSE(All_threads_running()) << "the channel's thread was never started";
  view.FormActivate();
  EXPECT_TRUE(view.Items().empty());
  EXPECT_EQ(Ralvo_objects_rebuild_flag, 1);
  Channel_table[3].In_use = 0;  // nothing left to wait for
  view.Timer1Timer();
  EXPECT_EQ(Ralvo_objects_rebuild_flag, 0);
}

// A Ralvo station on a pseudo-terminal read by the real field thread: the
// view shows what the station sent.
TEST_F(Ralvo_views, TheViewShowsWhatAStationOnTheLineSent) {
  Ralvo_pty pty;
  ASSERT_TRUE(pty.Ok());
  Ralvo_station_sim sim(pty.master);
  Station_active = 1;
  Field_thread::Set_wait_hook([](int) {});
  Channel_record& ch = Configure_ralvo_line(5, {4}, 6);  // slot 1: Kontr 11, station 1
  config.Add("Kontr", {{"KONTR", int64_t{11}}, {"KANAL", int64_t{ch.Kanal}}});
  sim.With(0, [](auto& st) {
    st.status = {0x12, 0x34, 0x56, 0x78};  // a type 4 device has four
    st.analog[0] = Ralvo_station_sim::Bytes(48, 0);
    st.analog[0][0] = 0x0F;
    st.analog[0][1] = 0xFF;
  });
  {
    comm_RLV_acq thread(5, Thread_mark{});
    thread.Start();
    for (int i = 0; i < 400 && RLV_status_bytes[1][3] != 0x78; ++i) thread.Pass();
  }
  Field_thread::Set_wait_hook(nullptr);
  ASSERT_EQ(RLV_status_bytes[1][0], 0x12) << "the station was read";
  TForm5_ralvo_objects view;
  view.fixed_data();
  view.Show();
  view.Timer1Timer();
  const Ui_grid& g = view.Grid("StringGrid1");
  ASSERT_GE(view.Items().size(), 5u);
  EXPECT_EQ(g.Cell(0, 1), "11");
  EXPECT_EQ(g.Cell(5, 1), "12  H");
  EXPECT_EQ(g.Cell(5, 4), "78  H");
  EXPECT_EQ(g.Cell(3, 5), "AI");
  EXPECT_EQ(g.Cell(5, 5), std::to_string(RLV_analog_image[1][0].load()));
}

// ---------------------------------------------------------------------------
// The event viewer

class Ralvo_event_viewer : public Ralvo_views {
 protected:
  void SetUp() override {
    Ralvo_views::SetUp();
    Conf.data_path = folder.Path();
    Current_time_record.Set(Time_record{2026, 12, 0, 6, 19, 10, 5, 0});  // 6 December 2026
  }
  std::string Evn(const std::string& name, const std::vector<std::string>& records) {
    std::vector<std::string> args = {"write", folder / name};
    args.insert(args.end(), records.begin(), records.end());
    EXPECT_EQ(Run_python_peer("evn_peer.py", args), 0);
    return folder / name;
  }
  void Object(int16_t kontr, uint8_t type, int32_t at_obj, const std::string& name) {
    Object_record& o = Object_table[static_cast<size_t>(++Object_count)];
    o.AT_KONTR = kontr;
    o.TUUP = type;
    o.AT_OBJ = at_obj;
    o.NIMI = name;
  }
  static std::string Row(const Evn_row& r) {
    std::string s;
    for (const std::string& c : r.cells) s += c + "|";
    return s;
  }
  Test_folder folder;
  Recording_dialogs dialogs;
};

TEST_F(Ralvo_event_viewer, EventsAreGroupedByStationTextedAndResolved) {
  Ralvo_controller(1, 40, 7, 3);
  Ralvo_controller(2, 41, 17, 5);
  Object(40, 20, 72, "Lüliti 72");
  Object(41, 32, 0, "Juhtimine 0");
  const std::string path = Evn("20261219.evn", {
      "5,65,0,1,0x26,0x12,0x19,0x08,0x30,0x15,0x45,0x06",  // TJ 0 on, station 5
      "3,71,7,2,0x26,0x12,0x19,0x08,0x31,0x00,0x00,0x00",  // TS 72 on, 72 inputs
      "5,64,0,3,0x26,0x12,0x19,0x08,0x32,0x00,0x00,0x00",  // no meaning
      "3,72,7,4,0x26,0x12,0x19,0x08,0x33,0x00,0x00,0x00",  // TS 1 off
      "300,194,0,5,0x26,0x12,0x19,0x08,0x34,0x00,0x00,0x00",  // a station past the rings
      "tail=1",
  });
  TForm6_ralvo_events view;
  ASSERT_TRUE(view.List_file(path));
  const auto& rows = view.Rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(Row(rows[0]), "40|3|2|19.12.26|08:31:00.000|TS 72  sisse|Lüliti 72|");
  EXPECT_EQ(Row(rows[1]), "40|3|4|19.12.26|08:33:00.000|TS 1  välja||");
  EXPECT_EQ(Row(rows[2]), "41|5|1|19.12.26|08:30:15.456|TJ 0  sisse|Juhtimine 0|");
  EXPECT_EQ(Row(rows[3]), "41|5|3|||XXX||");
  EXPECT_EQ(Row(rows[4]), "0|300|5|19.12.26|08:34:00.000|Reset||");
  EXPECT_EQ(view.Grid("StringGrid1").Cell(5, 5), "Reset");
}

TEST_F(Ralvo_event_viewer, AFileOfTwentyNineBytesHoldsTwoEventsAndAnEmptyOneClearsTheList) {
  const std::string two = Evn("two.evn", {"1,0,0,1,0x26,1,1,0,0,0,0,0", "1,32,0,2,0x26,1,1,0,0,0,0,0", "tail=1"});
  const std::string empty = Evn("empty.evn", {});
  TForm6_ralvo_events view;
  ASSERT_TRUE(view.List_file(two));
  EXPECT_EQ(view.Rows().size(), 2u);
  EXPECT_EQ(view.Rows()[0].cells[5], "TS 1  sisse");
  EXPECT_EQ(view.Rows()[1].cells[5], "TS 1  välja");
  EXPECT_FALSE(view.List_file(empty));
  EXPECT_TRUE(view.Rows().empty());
  EXPECT_EQ(view.Row_count("StringGrid1"), 0u);
  EXPECT_NE(view.Comp("Label1").text.find(empty), std::string::npos);
  EXPECT_FALSE(view.List_file(folder / "missing.evn"));
  EXPECT_NE(view.Comp("Label1").text.find("missing.evn"), std::string::npos);
}

// An export that cannot be written says so in the window's language: a
// terms file that retitles the window gives it English.
TEST_F(Ralvo_event_viewer, AnExportThatCannotBeWrittenSaysSoInTheWindowsLanguage) {
  struct Case {
    const char* term;  // 173, as the file holds it (Windows-1257)
    const char* caption;
    const char* said;
  };
  const Case cases[] = {{"RALVO s\xFCndmused", "RALVO sündmused", "Faili ei saa kirjutada: "},
                        {"Events", "Events", "The file cannot be written: "}};
  Working_folder = folder.Path();
  Register_window_factory("TForm6_ralvo_events", [] { return std::make_unique<TForm6_ralvo_events>(); });
  auto& view = dynamic_cast<TForm6_ralvo_events&>(*Create_window("TForm6_ralvo_events"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption);
    std::string terms;
    for (int n = 1; n <= 173; ++n) terms += n == 173 ? std::string(c.term) + ";\r\n" : "*\r\n";
    folder.Write("terms.txt", terms);
    Load_terms_file();
    ASSERT_EQ(view.caption, c.caption);
    const std::string path = folder / "no such folder/out.csv";
    dialogs.files = {path};
    dialogs.messages.clear();
    view.Handle("Button2");
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{c.said + path});
  }
}

TEST_F(Ralvo_event_viewer, ShowingTheWindowAsksForTodaysFileAndTheExportReadsBackInPython) {
  Ralvo_controller(1, 40, 17, 2);
  Object(40, 20, 9, "Not this one");  // with no objects at all nothing resolves
  const std::string path = Evn("20261206.evn", {"2,193,0,9,0x26,0x12,0x06,0x19,0x09,0x59,0x99,0x09"});
  TForm6_ralvo_events view;
  view.Grid("StringGrid1").Set_cell(0, 0, "Kontr.");
  for (size_t c = 1; c < 7; ++c) view.Grid("StringGrid1").Set_cell(c, 0, "H" + std::to_string(c));
  dialogs.files = {path};
  view.Show();
  ASSERT_EQ(dialogs.file_questions.size(), 1u);
  EXPECT_EQ(dialogs.file_questions[0].file_name, "20261206.evn");
  EXPECT_EQ(dialogs.file_questions[0].folder, folder.Path());
  // The file dialog speaks the platform's English: its filter names no
  // kind in another language, only the pattern.
  EXPECT_EQ(dialogs.file_questions[0].filter, "*.ev?|*.ev?");
  ASSERT_EQ(view.Rows().size(), 1u);
  // Focus coming back from the dialog asks nothing.
  view.Activated();
  EXPECT_EQ(dialogs.file_questions.size(), 1u);

  dialogs.files = {folder / "out.csv"};
  view.Handle("Button2");
  ASSERT_EQ(dialogs.file_questions.size(), 2u);
  EXPECT_EQ(dialogs.file_questions[1].file_name, "evn_20261206.csv");
  std::string bytes;
  ASSERT_TRUE(Read_binary_file(folder / "out.csv", bytes));
  EXPECT_NE(bytes.find("Toite katkemine; ; \r\n"), std::string::npos);
  ASSERT_EQ(Run_python_peer("evn_peer.py", {"read", folder / "out.csv", folder / "rows.txt"}), 0);
  std::vector<std::string> lines;
  std::ifstream in(folder / "rows.txt");
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{"Kontr.|H1|H2|H3|H4|H5|H6",
                                             "40|2|9|06.12.26|19:09:59.999|Toite katkemine|"}));
}

// ---------------------------------------------------------------------------
// The small dialogs

TEST_F(Ralvo_views, TheNumericBoardAsksForEveryBrightnessFromOneTo99) {
  Recording_dialogs dialogs;
  TNum_Brd_Form form;
  struct Case {
    const char* typed;
    const char* handler;  // the change, or the field left
    int16_t brightness;   // 0: nothing requested
    bool refused;         // said, the field emptied
  };
  const Case cases[] = {
      {"", "MaskEdit1", 0, false},          {"__", "MaskEdit1", 0, false},     {"0_", "MaskEdit1", 0, false},
      {"00", "MaskEdit1", 0, true},         {"7_", "MaskEdit1", 7, false},     {"05", "MaskEdit1", 5, false},
      {"75", "MaskEdit1", 75, false},       {"99", "MaskEdit1", 99, false},    {"x1", "MaskEdit1", 0, true},
      {"0_", "MaskEdit1Exit", 0, true},     {"75", "MaskEdit1Exit", 0, false}, {"__", "MaskEdit1Exit", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.typed) + " " + c.handler);
    Numeric_brightness_request = 0;
    Numeric_brightness = 50;
    dialogs.messages.clear();
    form.Comp("MaskEdit1").text = c.typed;
    form.Handle(c.handler);
    EXPECT_EQ(Numeric_brightness_request, c.brightness ? 1 : 0);
    EXPECT_EQ(Numeric_brightness, c.brightness ? c.brightness : 50);
    EXPECT_EQ(dialogs.messages, c.refused ? std::vector<std::string>{"Brightness: a whole number from 1 to 99 is expected"}
                                          : std::vector<std::string>{});
    EXPECT_EQ(form.Comp("MaskEdit1").text, c.refused ? "" : c.typed);
  }
  form.Handle("Button1");
  form.Handle("Button2");
  EXPECT_EQ(Numeric_on_request, 1);
  EXPECT_EQ(Numeric_off_request, 1);
}

TEST_F(Ralvo_views, TheCountDownCanBeCancelledAndAboutShowsTheIdFormat) {
  TRestart_Warning_Form warning;
  warning.Handle("Button1");
  EXPECT_EQ(Shutdown_cancel, 1);
  TForm10_about about;
  Conf.Global_ID_format = 0;
  about.Show();
  EXPECT_EQ(about.Comp("Label8").text, "1");
  Conf.Global_ID_format = 1;
  about.Show();
  EXPECT_EQ(about.Comp("Label8").text, "2");
}

}  // namespace
