// The RTU module window's transfers end to end: the real IEC master thread
// on a pseudo-terminal against a module written here from IEC 60870-5-101
// with a parameter memory from 0xFC00, the window's own once-a-second timer
// in the real loop. The common and analog downloads land word for word, a
// read of them brings the tables back as they were, and "Reset + Clear"
// reaches the module as a reset-process command with qualifier 2.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config_tools/DNP_conv_conf.h"
#include "config_tools/KV8_conf.h"
#include "config_tools/Ralvo_config.h"
#include "config_tools/Tool_services.h"
#include "core/Hand_over.h"
#include "core/Settings_file.h"
#include "core/Ticks.h"
#include "core/Tool_hand_over.h"
#include "platform/Files.h"
#include "program/Shared_state.h"
#include "tests/Device_104.h"
#include "tests/FT12_slave.h"
#include "tests/IEC_master_thread.h"
#include "tests/Recording_dialogs.h"
#include "tests/Test_folder.h"

namespace {

class Module_line : public IEC_master_thread {
 protected:
  void SetUp() override {
    Reset_shared_state();
    IEC_master_line::SetUp();
    Shorten_master_waits();
    Working_folder = dir.Path();
    Register_tool_windows(std::make_shared<Tool_services>(kv8));
    char name[128] = {};
    ASSERT_EQ(openpty(&master_fd, &slave_fd, name, nullptr, nullptr), 0);
    Set_serial_port_factory(nullptr);
    Set_serial_port_map({{1, name}});
    Line(Protocol_iec, 1);
    Channel_table[Ch].Baud_index = 1;  // an hour: the answer, never the count-down, ends each transfer
    slave = std::make_unique<Slave>(master_fd, false);
    slave->Add_station(1);
  }
  void TearDown() override {
    Stop();
    form.reset();
    conv.reset();
    slave.reset();
    if (master_fd >= 0) close(master_fd);
    if (slave_fd >= 0) close(slave_fd);
    IEC_master_line::TearDown();
    Reset_tool_hand_over();
    Reset_shared_state();
  }
  std::string Status(const char* line) { return form->Comp(line).text; }
  // The window of an analog module with its common row and 12 analog rows,
  // over the running master and its working module.
  void Analog_module_window();
  // The same, downloaded (common, then I/O).
  void Analog_module_downloaded();
  // The master on an IEC-104 line to the device, with an hour for each
  // transfer.
  void Over_IEC104(Device_104& device) {
    ASSERT_TRUE(Pump([&] { return device.Ready(); }));
    Configure_IEC_104_line(Ch, Protocol_iec_tcp_ip, device.Port());
    Channel_table[Ch].Baud_index = 1;
    Conf.delay_before_restoration_104[0] = 1;
  }
  // A window's download of its device words, as the operator runs it.
  struct Tool_download {
    std::function<void()> start;
    std::function<void()> cancel;
    std::function<std::string()> status;
    std::function<bool()> running;
    std::string sending, cancelled;
    std::function<std::string(int32_t)> waiting;  // what a download held back waits for
  };
  Tool_download Module_download() {
    return {[this] {
              form->Handle("Button3");
              form->Handle("Yes2");
            },
            [this] { form->Handle("Button9"); },
            [this] { return Status("Label_io_status"); },
            [this] { return form->Transfer().Running(); },
            "Wait while the data is sent",
            "Cancelled",
            Owed_wait_text};
  }
  Tool_download Converter_download() {
    conv = std::make_unique<TForm17_IEC_converter_config>();
    conv->Show();
    conv->Comp("MaskEdit1").text = "101";
    conv->Set_device_row(1, {"1", "10", "2", "1", "1", "0"});
    return {[this] {
              conv->Handle("Button3");
              conv->Handle("Jah2");
            },
            [this] { conv->Handle("Button5"); },
            [this] { return conv->Comp("Label_device_status").text; },
            [this] { return conv->Transfer().Running(); },
            "Oota kuni andmeid saadetakse",
            "Katkestatud",
            [](int32_t s) { return "Ootan kontrolleri vastust eelmisele kirjutamisele (kuni " + std::to_string(s) + " s)"; }};
  }
  void Owed_frame_answered_word_by_word(Device_104& device, const Tool_download& d);
  void Same_download_after_an_unanswered_one(Device_104& device, const Tool_download& d);
  // A download to a device that holds back its answers, cancelled once its
  // first frame has reached the device.
  void Cancelled_download(Device_104& device, const Tool_download& d) {
    device.Hold_answers();
    Channel_second_counters[Ch] = 0;
    d.start();
    ASSERT_TRUE(Pump([&] { return device.Received(110) == 1; }));
    d.cancel();
    ASSERT_EQ(d.status(), d.cancelled);
  }
  // Every row of a table, each field as text, in key order.
  std::vector<std::vector<std::string>> Rows(const char* table, const char* key,
                                             const std::vector<const char*>& fields) {
    std::vector<std::vector<std::string>> v;
    auto r = form->Database()->Read(table, key);
    while (r->Next()) {
      std::vector<std::string> row;
      for (const char* f : fields) row.push_back(r->Text(f).value_or("null"));
      v.push_back(row);
    }
    return v;
  }

  Test_folder dir;
  KV8_transfer kv8;
  std::unique_ptr<TForm15_ralvo_config_old> form;
  std::unique_ptr<TForm17_IEC_converter_config> conv;
  int master_fd = -1, slave_fd = -1;
  std::unique_ptr<Slave> slave;
};

const std::vector<const char*> Common_fields = {"COMM_SPEED", "CONTR_ADDR", "ASDU_ADDR", "OBJ_BASE_ADDR", "ASDU_LEN",
                                                "OBJ_LEN", "RTS_DCD", "PER_REQ_MODE", "GPS_ENABLED",
                                                "REF_VOLT_CORR", "PARITY_STOPB", "GPS_SHORT_TIME",
                                                "GPS_DISAB_PROT_SYNC"};
const std::vector<const char*> Analog_fields = {"SEQ_NO",       "IN_USE",     "RANGE",        "FILTR_COEFF",
                                                "ZERO_DEAD_ZN", "DEADBAND_1", "MIN_INTERVAL", "DEADBAND_2",
                                                "DEADB2_TIME",  "PER_REC_INTERVAL"};

void Module_line::Analog_module_window() {
  form = std::make_unique<TForm15_ralvo_config_old>();
  form->Open_kind(Module_kind::Analog);
  Config_database& db = *form->Database();
  db.Delete_all("Com_conf");
  db.Insert("Com_conf", {"COMM_SPEED", "CONTR_ADDR", "ASDU_ADDR", "OBJ_BASE_ADDR", "ASDU_LEN", "OBJ_LEN", "RTS_DCD",
                         "PER_REQ_MODE", "GPS_ENABLED", "REF_VOLT_CORR", "PARITY_STOPB", "GPS_SHORT_TIME",
                         "GPS_DISAB_PROT_SYNC"},
            {std::string("8 - 19200"), int64_t{12}, int64_t{3}, int64_t{1000}, int64_t{200}, int64_t{2},
             std::string("1 - Online RTS/CTS"), std::string("1 - Spont.per"), std::string("2 - Hopf 6870"),
             int64_t{-7}, std::string("17 - Odd; 2 SB"), int64_t{1}, int64_t{0}});
  for (int r = 1; r <= 12; ++r)
    db.Insert("Ana_conf", {"SEQ_NO", "IN_USE", "RANGE", "FILTR_COEFF", "ZERO_DEAD_ZN", "DEADBAND_1", "MIN_INTERVAL",
                           "DEADBAND_2", "DEADB2_TIME", "PER_REC_INTERVAL"},
              {int64_t{r}, std::string(r % 2 ? "0 - In use" : "1 - Removed"), std::string("6 - 4...20 mA"),
               int64_t{300 + r}, 0.25 * r, 1.5, int64_t{3000}, -2.75, int64_t{600 + r}, int64_t{60}});
  form->Hide();
  form->Show();
  form->Comp("MaskEdit1").text = "101";
  Start_thread_for_real();
  ASSERT_TRUE(Pump([] { return Channel_table[Ch].Slot[1].Contr_state == State_working; }));
}

void Module_line::Analog_module_downloaded() {
  ASSERT_NO_FATAL_FAILURE(Analog_module_window());
  form->Handle("Button2");
  form->Handle("Yes1");
  ASSERT_TRUE(Pump([&] { return Status("Label_common_status") == "OK"; }, 30000)) << Status("Label_common_status");
  form->Handle("Button3");
  form->Handle("Yes2");
  ASSERT_TRUE(Pump([&] { return Status("Label_io_status") == "OK"; }, 60000)) << Status("Label_io_status");
}

TEST_F(Module_line, ADownloadReadsBackEqualAndResetAndClearArrivesWithQualifierTwo) {
  // The module's own words: an AI module of version 5.10.
  slave->Set_words({{0xFC0D, 0x2510}, {0xFC0E, 96}});
  ASSERT_NO_FATAL_FAILURE(Analog_module_downloaded());
  Config_database& db = *form->Database();
  const std::map<uint32_t, uint16_t> words = slave->Words();
  EXPECT_EQ(words.at(0xFC01), 11) << "controller address 12 goes as 11";
  EXPECT_EQ(words.at(0xFC08), 2 | 8) << "GPS with its short-time bit";
  EXPECT_EQ(words.at(0xFC40 + 16 + 3), 50) << "row 2 ZERO_DEAD_ZN 0.5 in hundredths";
  EXPECT_EQ(words.at(0xFC40 + 11 * 16 + 8), 60);
  EXPECT_FALSE(words.count(0xFC40 + 9)) << "field 10 is not the analog module's";
  EXPECT_FALSE(Tool_transfer_running());

  const auto common = Rows("Com_conf", "COMM_SPEED", Common_fields);
  const auto analog = Rows("Ana_conf", "SEQ_NO", Analog_fields);
  db.Delete_all("Ana_conf");
  db.Exec("UPDATE Com_conf SET CONTR_ADDR = 99, OBJ_BASE_ADDR = 5");
  form->Handle("Button1");
  ASSERT_TRUE(Pump([&] { return Status("Label_read_status") == "OK"; }, 60000)) << Status("Label_read_status");
  EXPECT_EQ(Rows("Com_conf", "COMM_SPEED", Common_fields), common);
  EXPECT_EQ(Rows("Ana_conf", "SEQ_NO", Analog_fields), analog);
  auto r = db.Read("Com_conf", "COMM_SPEED");
  ASSERT_TRUE(r->Next());
  EXPECT_EQ(r->Text("VER_NO"), "AI 5.10");
  EXPECT_EQ(r->Int("SP_BUFF_LEN"), 96);
  EXPECT_FALSE(Tool_transfer_running());

  form->Handle("Button12");
  ASSERT_TRUE(Pump([&] { return !slave->Resets().empty(); }));
  EXPECT_EQ(slave->Resets(), std::vector<uint8_t>{2});
}

// Over IEC-104, from a module that answers late: a read cancelled while the
// module still sends it, and a read asked for at once. The rest of the
// first read and its termination come before the second read's answers;
// the second read ends at its own termination and brings the tables back
// whole.
TEST_F(Module_line, AReadAskedRightAfterACancelledOneEndsAtItsOwnTerminationOverIEC104) {
  Device_104 device;
  ASSERT_TRUE(Pump([&] { return device.Ready(); }));
  Configure_IEC_104_line(Ch, Protocol_iec_tcp_ip, device.Port());
  Channel_table[Ch].Baud_index = 1;
  Conf.delay_before_restoration_104[0] = 1;
  device.Set_words({{0xFC0D, 0x2510}, {0xFC0E, 96}});
  ASSERT_NO_FATAL_FAILURE(Analog_module_downloaded());
  Config_database& db = *form->Database();
  const auto common = Rows("Com_conf", "COMM_SPEED", Common_fields);
  const auto analog = Rows("Ana_conf", "SEQ_NO", Analog_fields);
  db.Delete_all("Ana_conf");
  db.Exec("UPDATE Com_conf SET CONTR_ADDR = 99, OBJ_BASE_ADDR = 5");

  device.Hold_answers();
  const int asked = device.Received(100);
  form->Handle("Button1");
  ASSERT_TRUE(Pump([&] { return device.Received(100) == asked + 1; }));
  device.Release_answers(2);  // the confirmation and the first 30 words
  ASSERT_TRUE(Pump([&] { return Tool_words_received >= 30; }));
  form->Handle("Button8");
  ASSERT_EQ(Status("Label_read_status"), "Cancelled");
  const int first_rest = device.Answers_waiting();
  form->Handle("Button1");
  ASSERT_TRUE(Pump([&] { return device.Received(100) == asked + 2; }));
  // The rest of the first read and its termination, handled by the master
  // and the window's timer run, before any answer to the second read.
  device.Release_answers(first_rest);
  device.Probe();
  ASSERT_TRUE(Pump([&] { return device.Probes_answered() == 1; }));
  int ticks = 0;
  form->Timer1.Set_handler([&] {
    form->Timer1Timer();
    ++ticks;
  });
  ASSERT_TRUE(Pump([&] { return ticks >= 2; }));
  device.Release_all();
  ASSERT_TRUE(Pump([] { return !Tool_transfer_running(); }, 60000));
  EXPECT_EQ(Status("Label_read_status"), "OK");
  EXPECT_EQ(Rows("Com_conf", "COMM_SPEED", Common_fields), common);
  EXPECT_EQ(Rows("Ana_conf", "SEQ_NO", Analog_fields), analog);
  Stop();
}

// The converter's downloads are confirmed word by word by the same device:
// both end "OK", and a read brings the window's values back.
TEST_F(Module_line, AConverterDownloadEndsOkAndReadsBack) {
  TForm17_IEC_converter_config conv;
  conv.Show();
  conv.Comp("MaskEdit1").text = "101";
  conv.Set_text("Edit1", "5");
  conv.Set_text("Edit4", "250");
  conv.Set_text("ComboBox3", "2 - Even");
  conv.Set_text("Label_version", "0.1.02");
  conv.Set_device_row(1, {"1", "10", "2", "1", "1", "0"});
  conv.Set_object_rows({{"1", "1", "AI", "100", "Y", "20"}, {"2", "1", "BI", "300", "N", ""}});
  Start_thread_for_real();
  ASSERT_TRUE(Pump([] { return Channel_table[Ch].Slot[1].Contr_state == State_working; }));
  conv.Handle("Button2");
  conv.Handle("Jah1");
  ASSERT_TRUE(Pump([&] { return conv.Comp("Label_common_status").text == "OK"; }, 30000))
      << conv.Comp("Label_common_status").text;
  // The device rows first (the object grid is emptied), then the objects.
  conv.Handle("Button3");
  conv.Handle("Jah2");
  ASSERT_TRUE(Pump([&] { return conv.Comp("Label_device_status").text == "OK"; }, 60000))
      << conv.Comp("Label_device_status").text;
  conv.Set_object_rows({{"1", "1", "AI", "100", "Y", "20"}, {"2", "1", "BI", "300", "N", ""}});
  conv.Handle("Button4");
  conv.Handle("Jah3");
  ASSERT_TRUE(Pump([&] { return conv.Comp("Label_device_status").text == "Oota kuni andmeid saadetakse"; }));
  ASSERT_TRUE(Pump([&] { return conv.Comp("Label_device_status").text == "OK"; }, 60000))
      << conv.Comp("Label_device_status").text;
  const std::map<uint32_t, uint16_t> words = slave->Words();
  EXPECT_EQ(words.at(0xFC01), 4) << "IEC link address 5 goes as 4";
  EXPECT_EQ(words.at(0xFC08), 0x0102) << "the version as read";
  EXPECT_EQ(words.at(0xFC20 + 8), 100) << "device 1's first AI slot";
  EXPECT_EQ(words.at(0xFC20 + 121), 0x8000) << "its BI slot, not in use";
  EXPECT_EQ(words.size(), 27u + 792u);

  conv.Set_text("Edit1", "9");
  conv.Set_object_rows({});
  conv.Handle("Button1");
  ASSERT_TRUE(Pump([&] { return conv.Comp("Label_read_status").text == "OK"; }, 60000))
      << conv.Comp("Label_read_status").text;
  EXPECT_EQ(conv.Comp("Edit1").text, "5");
  EXPECT_EQ(conv.Comp("Edit4").text, "250");
  EXPECT_EQ(conv.Comp("Label_version").text, "0.1.02");
  ASSERT_EQ(conv.Object_rows().size(), 2u);
  EXPECT_EQ(conv.Object_rows()[1], (Converter_row{"2", "1", "BI", "300", "N", ""}));
}

// Over IEC-104: a download whose first frame the module answers only after
// the frame's 25 seconds, and the same page downloaded again with a value
// of that frame changed, which the module refuses. The late confirmation
// repeats the first download's values at the same addresses: it is not the
// second's, whose refusal ends it at that frame; nothing after it goes.
TEST_F(Module_line, AConfirmationAfterItsFramesTimeIsNotTakenForTheNextDownloadOverIEC104) {
  Device_104 device;
  ASSERT_NO_FATAL_FAILURE(Over_IEC104(device));
  ASSERT_NO_FATAL_FAILURE(Analog_module_window());
  constexpr uint32_t Filter_of_row_1 = 0xFC40 + 2;
  device.Hold_answers();
  form->Handle("Button3");
  form->Handle("Yes2");
  ASSERT_TRUE(Pump([&] { return device.Received(110) == 1; }));
  Channel_second_counters[Ch] = 26;  // the frame's time is over
  ASSERT_TRUE(Pump([&] { return !form->Transfer().Running(); }));
  EXPECT_EQ(Parameter_write_result.verdict, Parameter_verdict::Unconfirmed);
  EXPECT_EQ(Status("Label_io_status").rfind("The controller did not confirm words 1 to ", 0), 0u)
      << Status("Label_io_status");
  const uint16_t first = device.Words().at(Filter_of_row_1);

  form->Database()->Exec("UPDATE Ana_conf SET FILTR_COEFF = 999 WHERE SEQ_NO = 1");
  device.Refuse_next_frames(1);
  form->Handle("Button3");
  form->Handle("Yes2");
  ASSERT_TRUE(Pump([&] { return device.Received(110) == 2; }));
  ASSERT_NE(Module_analog_table[2].Value, first) << "the second download changed the word";
  device.Release_all();
  ASSERT_TRUE(Pump([&] { return !form->Transfer().Running(); }));
  EXPECT_EQ(Parameter_write_result.verdict, Parameter_verdict::Refused);
  EXPECT_EQ(Status("Label_io_status").rfind("The controller refused words 1 to ", 0), 0u) << Status("Label_io_status");
  // Everything the master sent has reached the module.
  device.Probe();
  ASSERT_TRUE(Pump([&] { return device.Probes_answered() == 1; }));
  EXPECT_EQ(device.Received(110), 2) << "nothing after the refused frame";
  EXPECT_EQ(device.Words().at(Filter_of_row_1), first) << "the first download's word, which the module took";
  EXPECT_FALSE(Tool_transfer_running());
}

// A download cancelled while the device holds back its answers, which it
// then gives word by word, each in its own ASDU; the same download asked for
// again at once. The second download's first frame waits for the first's
// words, and its window says so, counting down; the words that come do not
// lengthen the wait: it ends at the cancelled frame's 25 seconds, and the
// download then goes through.
void Module_line::Owed_frame_answered_word_by_word(Device_104& device, const Tool_download& d) {
  device.Set_parameter_mode(Parameter_memory::Parameter_mode::by_word);
  ASSERT_NO_FATAL_FAILURE(Cancelled_download(device, d));
  d.start();
  ASSERT_TRUE(Pump([&] { return d.status() == d.waiting(26); })) << d.status();
  for (int word = 1; word <= 5; ++word) {
    const uint16_t second = static_cast<uint16_t>(5 * word);
    Channel_second_counters[Ch] = second;
    device.Release_answers(1);
    device.Probe();
    ASSERT_TRUE(Pump([&] { return device.Probes_answered() == word; }));
    EXPECT_EQ(device.Received(110), 1) << "held back at second " << second;
    if (word == 4) {
      EXPECT_TRUE(Pump([&] { return d.status() == d.waiting(6); })) << d.status();
    }
  }
  Channel_second_counters[Ch] = 26;
  ASSERT_TRUE(Pump([&] { return device.Received(110) == 2; })) << "the wait ends at its one time";
  EXPECT_TRUE(Pump([&] { return d.status() == d.sending; })) << d.status();
  device.Release_all();
  ASSERT_TRUE(Pump([&] { return !d.running(); }, 60000));
  EXPECT_EQ(d.status(), "OK");
  EXPECT_EQ(Parameter_write_result.verdict, Parameter_verdict::Done);
}

// A download cancelled while the device holds back its answer, and the
// same download again, which the device refuses; the device answers the
// first one's frame only after the owed wait ran out (36 s late). Nothing
// in that answer tells it from the second download's: the second goes on a
// new connection, where nothing old arrives, and fails at its refusal.
void Module_line::Same_download_after_an_unanswered_one(Device_104& device, const Tool_download& d) {
  ASSERT_NO_FATAL_FAILURE(Cancelled_download(device, d));
  device.Refuse_next_frames(1);
  const size_t connections = device.Connections();
  d.start();
  ASSERT_TRUE(Pump([&] { return d.status() == d.waiting(26); })) << d.status();
  Channel_second_counters[Ch] = 36;
  ASSERT_TRUE(Pump([&] { return device.Received(110) >= 2 || device.Connections() > connections; }));
  device.Release_all();
  ASSERT_TRUE(Pump([&] { return !d.running(); }, 60000));
  EXPECT_EQ(Parameter_write_result.verdict, Parameter_verdict::Refused) << d.status();
  EXPECT_NE(d.status(), "OK");
  EXPECT_GT(device.Connections(), connections) << "the second download went on a new connection";
  device.Probe();
  ASSERT_TRUE(Pump([&] { return device.Probes_answered() == 1; }));
  EXPECT_EQ(device.Received(110), 2) << "nothing after the refused frame";
  EXPECT_FALSE(Tool_transfer_running());
}

TEST_F(Module_line, AModuleDownloadOfTheSameWordsAfterAnUnansweredOneTakesNoOldConfirmationOverIEC104) {
  Device_104 device;
  ASSERT_NO_FATAL_FAILURE(Over_IEC104(device));
  ASSERT_NO_FATAL_FAILURE(Analog_module_window());
  Same_download_after_an_unanswered_one(device, Module_download());
  EXPECT_EQ(Status("Label_io_status").rfind("The controller refused words 1 to ", 0), 0u) << Status("Label_io_status");
}

TEST_F(Module_line, AConverterDownloadOfTheSameWordsAfterAnUnansweredOneTakesNoOldConfirmationOverIEC104) {
  Device_104 device;
  ASSERT_NO_FATAL_FAILURE(Over_IEC104(device));
  Start_thread_for_real();
  ASSERT_TRUE(Pump([] { return Channel_table[Ch].Slot[1].Contr_state == State_working; }));
  Same_download_after_an_unanswered_one(device, Converter_download());
}

TEST_F(Module_line, AModuleDownloadAfterACancelledOneWaitsOneTimeForItsWordsAndSaysSoOverIEC104) {
  Device_104 device;
  ASSERT_NO_FATAL_FAILURE(Over_IEC104(device));
  ASSERT_NO_FATAL_FAILURE(Analog_module_window());
  Owed_frame_answered_word_by_word(device, Module_download());
}

TEST_F(Module_line, AConverterDownloadAfterACancelledOneWaitsOneTimeForItsWordsAndSaysSoOverIEC104) {
  Device_104 device;
  ASSERT_NO_FATAL_FAILURE(Over_IEC104(device));
  Start_thread_for_real();
  ASSERT_TRUE(Pump([] { return Channel_table[Ch].Slot[1].Contr_state == State_working; }));
  Owed_frame_answered_word_by_word(device, Converter_download());
}

// The converter as read, device 1 with three AI objects; a copy of the
// window with one of their rows left out, loaded, then "Lae obj. konfig".
// The rows do not fill the slots the device row asks for: the download is
// refused naming the device, nothing goes out and the window keeps the
// copy's rows.
TEST_F(Module_line, AConverterObjectDownloadFromACopyShortOfItsDeviceRowsSlotsIsRefused) {
  std::map<uint32_t, uint16_t> converter;
  for (uint32_t ioa = 0xFC00; ioa <= 0xFF37; ++ioa) converter[ioa] = 0;
  const std::pair<int, uint16_t> device1[] = {{1, 1}, {2, 3}, {3, 3}, {9, 100}, {10, 5}, {11, 101}, {12, 5},
                                              {13, 102}, {14, 5}};
  for (const auto& [word, value] : device1) converter[0xFC20 + word - 1] = value;
  slave->Set_words(converter);
  conv = std::make_unique<TForm17_IEC_converter_config>();
  conv->Show();
  conv->Comp("MaskEdit1").text = "101";
  Start_thread_for_real();
  ASSERT_TRUE(Pump([] { return Channel_table[Ch].Slot[1].Contr_state == State_working; }));
  conv->Handle("Button1");
  ASSERT_TRUE(Pump([&] { return conv->Comp("Label_read_status").text == "OK"; }, 60000))
      << conv->Comp("Label_read_status").text;
  ASSERT_EQ(conv->Object_rows().size(), 3u);

  Recording_dialogs dialogs;
  dialogs.files.push_back(dir / "copy.txt");
  conv->Handle("Button6");
  std::string text;
  ASSERT_TRUE(Read_binary_file(dir / "copy.txt", text));
  std::optional<Converter_copy> copy = Parse_converter_copy(Cp1257_to_utf8(text));
  ASSERT_TRUE(copy);
  copy->objects.pop_back();
  std::string error;
  ASSERT_TRUE(Replace_file(dir / "short.txt", Utf8_to_cp1257(Converter_copy_text(*copy)), error)) << error;
  dialogs.files.push_back(dir / "short.txt");
  conv->Handle("Button7");
  ASSERT_EQ(conv->Comp("Label_read_status").text, "OK");

  conv->Handle("Button4");
  conv->Handle("Jah3");
  ASSERT_TRUE(Pump([&] { return !conv->Comp("Label_device_status").text.empty(); }));
  EXPECT_EQ(conv->Comp("Label_device_status").text, "Viga tabelite lugemisel! 1. seade: puuduvaid objekte 1");
  EXPECT_FALSE(conv->Transfer().Running());
  EXPECT_FALSE(Tool_transfer_running());
  EXPECT_EQ(Channel_table[Ch].Conf_request, 0);
  EXPECT_EQ(conv->Object_rows().size(), 2u);
  EXPECT_EQ(Converter_device_words[1][13].Value, 102) << "the slot as read, not sent";
  // Two more seconds of the window: nothing was asked for, nothing goes.
  int ticks = 0;
  conv->Timer1.Set_handler([&] {
    conv->Timer1Timer();
    ++ticks;
  });
  ASSERT_TRUE(Pump([&] { return ticks >= 2; }));
  EXPECT_EQ(slave->Words(), converter);
}

}  // namespace

// On a serial line a download after a cancelled one waits for the
// cancelled frame's late answer, which may come long after the frame's
// time. Meanwhile the module is polled as always, its class 2 data too, not
// only for the answer; once the answer comes, the download goes and ends OK.
TEST_F(Module_line, AModuleDownloadWaitingForALateAnswerOnASerialLineLeavesThePollsAsTheyAre) {
  ASSERT_NO_FATAL_FAILURE(Analog_module_window());
  const Tool_download d = Module_download();
  slave->Hold_answers();
  Channel_second_counters[Ch] = 0;
  auto frames = [&] {
    int n = 0;
    for (const Slave::Seen& r : slave->Requests_without_repeats()) n += r.type == 110;
    return n;
  };
  auto class_2_polls = [&] {
    int n = 0;
    for (const Slave::Seen& r : slave->Requests()) n += (r.control & 0x0F) == 11;
    return n;
  };
  d.start();
  ASSERT_TRUE(Pump([&] { return frames() == 1; }));
  d.cancel();
  ASSERT_EQ(d.status(), d.cancelled);
  d.start();
  ASSERT_TRUE(Pump([&] { return d.status().rfind(d.waiting(1).substr(0, 40), 0) == 0; })) << d.status();
  const int polls = class_2_polls();
  EXPECT_TRUE(Pump([&] { return class_2_polls() >= polls + 3; })) << "class 2 is polled while the download waits";
  EXPECT_EQ(frames(), 1) << "nothing of the download before the late answer";
  slave->Release_all();
  ASSERT_TRUE(Pump([&] { return d.status() == "OK"; }, 60000)) << d.status();
}
