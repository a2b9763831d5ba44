// The KV8 window's model without a display: its questions and command
// codes, the write chains against the IEC master's own steps, the close and
// reset panel, "settings.txt", the header and grids drawn from the image,
// and the device copy panel. The dialogs answer through a recording fake.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "config_tools/DNP_conv_conf.h"
#include "config_tools/KV8_class.h"
#include "config_tools/KV8_conf.h"
#include "config_tools/ProtHelpForm.h"
#include "config_tools/Ralvo_config.h"
#include "config_tools/Tool_services.h"
#include "core/Settings_file.h"
#include "core/Stand_in.h"
#include "core/UI_terms.h"
#include "platform/Files.h"
#include "program/Shared_state.h"
#include "tests/KV8_excel_fixture.h"
#include "tests/KV8_master_steps.h"
#include "tests/Recording_dialogs.h"
#include "tests/Test_folder.h"

namespace {

class KV8_form_model : public KV8_master_steps {
 protected:
  void SetUp() override {
    Reset_shared_state();
    KV8_master_steps::SetUp();
    Create_KV8_config(20);
    Register_tool_windows(std::make_shared<Tool_services>(kv8));
    kv8.Timer1.Set_enabled(true);
    Channel_second_counters[Ch] = 0;
    form = std::make_unique<TKV8_form>(kv8, dir.Path());
    form->Set_number_field("101");
    form->Show();
  }
  void TearDown() override {
    form.reset();
    Set_delay_function(nullptr);
    Channel_second_counters[Ch] = 0;
    KV8_master_steps::TearDown();
    Reset_shared_state();
  }
  // A gateway that takes every write; a reset stored for it is counted
  // once it is taken, so that a reset between two writes shows.
  Channel_record& Answering_gateway() {
    Channel_record& ch = Gateway_line();
    Set_delay_function([this, &ch](int) {
      resets_seen_during_writes += ch.Slot[1].Reset_code != 0;
      Master_turn();
    });
    return ch;
  }
  std::shared_ptr<TKV8_class> Image() { return KV8_config(); }
  uint16_t Word(int32_t w) { return Image()->Get_conf_word(w); }
  void Put(int32_t w, uint16_t v, uint16_t mask = 0xFFFF) {
    uint8_t a = 0, b = 0;
    Image()->Set_conf_word(w, v, a, b, mask);
  }
  bool Panel(const char* name) { return form->Comp(name).visible; }
  void Click(const std::string& button) { ASSERT_TRUE(form->Handle(button)) << button; }

  Test_folder dir;
  Recording_dialogs dialogs;
  KV8_transfer kv8;
  std::unique_ptr<TKV8_form> form;
  int resets_seen_during_writes = 0;
};

TEST_F(KV8_form_model, EveryButtonAsksItsQuestionAndOkRunsItsCode) {
  struct Case {
    const char* button;
    const char* question;
    int code;
    bool copy;
  };
  const Case cases[] = {
      {"Button1", "Read from KV8 concentrator?", 1, false},
      {"Button4", "Write general configuaration?", 5, true},
      {"Button5", "Write general conf. of devices?", 7, true},
      {"Button6", "Write all objects?", 9, true},
      {"Button_download", "Download all configuration?", 17, true},
      {"objekct_button_add", "Add an object?", 19, false},
      {"objekct_button_del", "Delete the object?", 21, false},
      {"Formula_add", "Add a formula?", 23, false},
      {"Formula_del", "Delete the formula?", 25, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    Click(c.button);
    EXPECT_TRUE(Panel("Panel_ask"));
    EXPECT_EQ(form->Comp("Label_question").text, c.question);
    EXPECT_EQ(form->Kv8_pending_command, c.code);
    EXPECT_FALSE(form->Kv8_idle());
    EXPECT_EQ(form->Comp("Button19").visible, c.copy);
    EXPECT_EQ(form->Comp("Button9").text, c.copy ? "Download" : "OK");
    // A second button while the question is open asks nothing.
    Click("Button4");
    EXPECT_EQ(form->Kv8_pending_command, c.code);
    Click("Button8");
    EXPECT_FALSE(Panel("Panel_ask"));
    EXPECT_TRUE(form->Kv8_idle());
  }
  // "Write device # conf." is there only while one device is shown.
  Click("SpeedButton3");
  Click("Button7");
  EXPECT_EQ(form->Comp("Label_question").text, "Write objects?");
  EXPECT_EQ(form->Kv8_pending_command, 11);
  Click("Button8");
  // "set" asks with the count typed.
  form->Comp("EditFormulaCount").text = "4";
  Click("Button11");
  EXPECT_EQ(form->Comp("Label_question").text, "Set count of formulas to 4?");
  Click("Button9");
  EXPECT_EQ(form->Formula_table().Formula_count(), 4);
  EXPECT_EQ(form->Comp("EditFormulaCount").text, "4");
  EXPECT_TRUE(form->Formulas_changed);
  EXPECT_TRUE(form->Kv8_idle());
}

TEST_F(KV8_form_model, CancelOnTheReadRunsCodeTwoWhichDoesNothing) {
  Gateway_line();
  Click("Button1");
  Click("Button8");
  EXPECT_TRUE(form->Kv8_idle());
  EXPECT_EQ(Channel_table[Ch].Conf_request, 0);
  EXPECT_FALSE(Tool_transfer_running());
  // OK asks the gateway; the caption names the setup only once its image
  // is shown.
  const std::string caption = form->caption;
  Click("Button1");
  Click("Button9");
  EXPECT_EQ(Channel_table[Ch].Conf_request, 1);
  EXPECT_EQ(form->caption, caption);
  EXPECT_EQ(form->Page(), "TabSheet1");
}

TEST_F(KV8_form_model, WriteACopyInPlaceOfTheWriteSendsNothing) {
  Answering_gateway();
  const std::string file = dir.Path() + "copy.txt";
  dialogs.files.push_back(file);
  Click("Button4");
  Click("Button19");
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(File_exists(file));
  EXPECT_TRUE(form->Kv8_idle());
  EXPECT_FALSE(Panel("Panel_ask"));
}

TEST_F(KV8_form_model, TheGeneralWriteEndsWithItsTailAndOneReset) {
  Channel_record& ch = Answering_gateway();
  form->General_changed = form->Changed_since_reset = 1;
  Click("Button4");
  Click("Button9");
  EXPECT_EQ(sent.size(), 71u);
  EXPECT_EQ(sent.begin()->first, 3);
  EXPECT_EQ(form->General_changed, 0);
  EXPECT_EQ(form->Stay_open, 1);
  EXPECT_EQ(ch.Slot[1].Reset_code, 2) << "the automatic reset";
  EXPECT_EQ(form->Changed_since_reset, 0);
  EXPECT_TRUE(form->visible) << "a write keeps the window open";
  EXPECT_FALSE(Panel("ProgressBar1"));
  // Without the box ticked nothing is reset.
  ch.Slot[1].Reset_code = 0;
  Click("CheckBox1");
  form->General_changed = 1;
  Click("Button4");
  Click("Button9");
  EXPECT_EQ(ch.Slot[1].Reset_code, 0);
  EXPECT_EQ(form->General_changed, 0);
}

TEST_F(KV8_form_model, AFailedWriteEndsTheCommandAndKeepsItsFlag) {
  Channel_record& ch = Gateway_line();
  // No controller carries the number.
  form->Set_number_field("999");
  form->Devices_changed = form->Objects_changed = 1;
  Click("Button5");
  Click("Button9");
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(form->Devices_changed, 1);
  EXPECT_EQ(form->Objects_changed, 1);
  EXPECT_EQ(form->Comp("Label26").text, "Write devices failed: No controller with this number");
  EXPECT_EQ(ch.Slot[1].Reset_code, 0);
  EXPECT_TRUE(form->Kv8_idle());
  // Given up half-way: the next write and the reset do not follow.
  form->Set_number_field("101");
  int steps = 0;
  Set_delay_function([&](int) {
    if (++steps == 1) Master_turn(false);  // one frame, then the gateway is silent
    kv8.Kv8_wait_ticks = KV8_give_up_ticks;
    kv8.Timer1.Fire();
  });
  Click("Button5");
  Click("Button9");
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(form->Devices_changed, 1);
  EXPECT_EQ(ch.Slot[1].Reset_code, 0);
  EXPECT_EQ(form->Comp("Label26").text.rfind("Write devices failed", 0), 0u) << form->Comp("Label26").text;
  EXPECT_FALSE(Tool_transfer_running());
  EXPECT_EQ(kv8.Kv8_abort, 0) << "cleared for the next command";
}

// The gateway refuses the general configuration: the window says which
// words, keeps the area marked and resets nothing.
TEST_F(KV8_form_model, ARefusedWriteSaysWhichWordsKeepsItsFlagAndResetsNothing) {
  Channel_record& ch = Gateway_line();
  Set_delay_function([this](int) { Master_turn(Gateway_answer::refuses); });
  form->General_changed = form->Changed_since_reset = 1;
  Click("Button4");
  Click("Button9");
  EXPECT_EQ(sent.size(), 20u);
  EXPECT_EQ(form->Comp("Label26").text, "Write general configuration failed: The controller refused words 3 to 22");
  EXPECT_EQ(form->General_changed, 1);
  EXPECT_EQ(form->Changed_since_reset, 1);
  EXPECT_EQ(ch.Slot[1].Reset_code, 0) << "no automatic reset after a failed write";
  EXPECT_TRUE(form->Kv8_idle());
  EXPECT_FALSE(Panel("Panel_ask"));
  // Download all as well.
  sent.clear();
  Click("Button_download");
  Click("Button9");
  EXPECT_EQ(form->Comp("Label26").text.rfind("Download all failed: The controller refused words 3 to 22", 0), 0u)
      << form->Comp("Label26").text;
  EXPECT_EQ(form->General_changed, 1);
  EXPECT_EQ(ch.Slot[1].Reset_code, 0);
}

// A failed write's verdict is not the next transfer's: a write that then
// goes through, and a read, start with both labels cleared.
TEST_F(KV8_form_model, ANewTransferClearsTheLastOnesVerdict) {
  Gateway_line();
  Gateway_answer answer = Gateway_answer::refuses;
  Set_delay_function([&](int) { Master_turn(answer); });
  form->General_changed = 1;
  Click("Button4");
  Click("Button9");
  ASSERT_EQ(form->Comp("Label26").text, "Write general configuration failed: The controller refused words 3 to 22");
  ASSERT_EQ(form->Comp("Label_message").text, "The controller refused words 3 to 22");
  answer = Gateway_answer::confirms;
  Click("Button4");
  Click("Button9");
  EXPECT_EQ(form->General_changed, 0);
  EXPECT_EQ(form->Comp("Label26").text, "");
  EXPECT_EQ(form->Comp("Label_message").text, "");

  answer = Gateway_answer::refuses;
  form->General_changed = 1;
  Click("Button4");
  Click("Button9");
  ASSERT_NE(form->Comp("Label26").text, "");
  Click("Button1");
  Click("Button9");
  ASSERT_TRUE(kv8.Reading());
  EXPECT_EQ(form->Comp("Label26").text, "");
  EXPECT_EQ(form->Comp("Label_message").text, "");
}

// While the words go out the panel offers Cancel alone; Cancel ends the wait
// and the command, and the next steps of the device write do not follow.
TEST_F(KV8_form_model, CancelDuringAWriteEndsTheWaitAndTheCommand) {
  Channel_record& ch = Gateway_line();
  int steps = 0;
  bool cancel_offered = false;
  Set_delay_function([&](int) {
    if (++steps == 1) return Master_turn();
    cancel_offered = Panel("Panel_ask") && Panel("Button8") && !Panel("Button9") && !Panel("Button19");
    Click("Button8");
  });
  form->Devices_changed = 1;
  Click("Button5");
  Click("Button9");
  EXPECT_TRUE(cancel_offered);
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(form->Comp("Label26").text, "Write devices failed: Cancelled");
  EXPECT_EQ(form->Devices_changed, 1);
  EXPECT_EQ(ch.Slot[1].Reset_code, 0);
  EXPECT_FALSE(Tool_transfer_running());
  EXPECT_TRUE(form->Kv8_idle());
  EXPECT_FALSE(Panel("Panel_ask"));
  // The panel asks its questions again with both buttons.
  Click("Button4");
  EXPECT_TRUE(Panel("Button9"));
}

TEST_F(KV8_form_model, TheDeviceWriteSendsObjectsAndFormulasAndResetsOnceAtItsEnd) {
  Channel_record& ch = Answering_gateway();
  form->Formula_table().Set_formula_count(1);
  form->Formula_table().Objects()[0].formula = "1";
  form->Devices_changed = form->Objects_changed = form->Formulas_changed = 1;
  Click("Button5");
  Click("Button9");
  const int32_t area = Image()->Object_area();
  EXPECT_TRUE(sent.count(80));
  EXPECT_TRUE(sent.count(area - 1)) << "the last device record whole";
  EXPECT_TRUE(sent.count(area)) << "the objects";
  EXPECT_TRUE(sent.count(9) && sent.count(10)) << "the formula counts";
  EXPECT_EQ(sent[9], 1);
  EXPECT_EQ(resets_seen_during_writes, 0) << "no reset between the writes";
  EXPECT_EQ(ch.Slot[1].Reset_code, 2);
  EXPECT_EQ(form->Devices_changed + form->Objects_changed + form->Formulas_changed, 0);
  EXPECT_TRUE(form->Comp("CheckBox1").enabled);
  EXPECT_TRUE(form->Checked("CheckBox1"));
}

TEST_F(KV8_form_model, TheFormulaWriteSendsTheAreaTheTableMakes) {
  Answering_gateway();
  form->Formula_table().Set_formula_count(2);
  form->Formula_table().Objects()[0].formula = "1";
  form->Formula_table().Objects()[1].formula = "1";
  form->Formulas_changed = 1;
  form->Ask_over("", 15, false);
  Click("Button9");
  const int32_t start = Image()->Object_area() + KV8_record_words * Image()->Objects_total();
  EXPECT_EQ(sent[9], 2);
  EXPECT_TRUE(sent.count(10));
  EXPECT_TRUE(sent.count(start + KV8_record_words * 2)) << "past the two records: their items";
  EXPECT_FALSE(sent.count(start + 221)) << "no fixed 221 words";
  EXPECT_EQ(form->Formulas_changed, 0);
}

// Formulas the gateway's memory cannot take whole: named, and nothing of
// the configuration is sent, by the download or the formula write.
TEST_F(KV8_form_model, FormulasThatDoNotFitAreNamedBeforeAnythingIsSent) {
  Answering_gateway();
  ASSERT_NE(Image()->Resize_device_objects(0, 980, -1), -1);
  ASSERT_EQ(Image()->Objects_total(), 999);
  std::string sum = "1";
  for (int i = 0; i < 8; ++i) sum += "+1";
  form->Formula_table().Set_formula_count(20);
  for (auto& f : form->Formula_table().Objects()) f.formula = sum;
  form->General_changed = form->Formulas_changed = 1;
  Click("CheckBox1");
  Click("Button_download");
  Click("Button9");
  const std::string named = "do not fit in the gateway's memory: nothing was sent";
  EXPECT_TRUE(sent.empty());
  EXPECT_NE(form->Comp("Label26").text.find("#17 (9 items)"), std::string::npos) << form->Comp("Label26").text;
  EXPECT_NE(form->Comp("Label26").text.find(named), std::string::npos);
  EXPECT_EQ(form->Formulas_changed, 1);
  // The formula write, and the device write that ends with the formulas.
  for (const char* write : {"formulas", "devices"}) {
    SCOPED_TRACE(write);
    form->Comp("Label26").text = "-";
    form->Devices_changed = 1;
    if (write == std::string("formulas")) form->Ask_over("", 15, false);
    else Click("Button5");
    Click("Button9");
    EXPECT_TRUE(sent.empty());
    EXPECT_NE(form->Comp("Label26").text.find(named), std::string::npos);
    EXPECT_EQ(form->Formulas_changed, 1);
    EXPECT_EQ(form->Devices_changed, 1);
  }
}

TEST_F(KV8_form_model, DownloadAllWritesEverythingAndClearsEveryAreaFlag) {
  Channel_record& ch = Answering_gateway();
  form->General_changed = form->Devices_changed = form->Objects_changed = form->Formulas_changed = 1;
  form->Changed_since_reset = 1;
  Click("CheckBox1");  // the reset after the download is switched off
  Click("Button_download");
  Click("Button9");
  EXPECT_EQ(sent.begin()->first, 3);
  EXPECT_EQ(form->General_changed + form->Devices_changed + form->Objects_changed + form->Formulas_changed, 0);
  EXPECT_EQ(ch.Slot[1].Reset_code, 0);
  EXPECT_EQ(form->Changed_since_reset, 1);
  EXPECT_EQ(form->Kv8_reset_after_download, 1);
  EXPECT_TRUE(form->visible);
}

TEST_F(KV8_form_model, ClosingAfterAWriteWithoutResetAsksForOneAndDoOnlyResetCloses) {
  Channel_record& ch = Answering_gateway();
  Click("CheckBox1");
  form->General_changed = form->Changed_since_reset = 1;
  Click("Button4");
  Click("Button9");
  form->Closed();
  EXPECT_TRUE(form->visible) << "the close waits for the answer";
  EXPECT_TRUE(Panel("Panel_close"));
  EXPECT_EQ(form->Comp("Label_close").text, "You haven't done RESET to KV8! Do you want to do RESET?");
  EXPECT_TRUE(form->Comp("Button15").visible);
  // The write set Stay_open; the close question clears it.
  EXPECT_EQ(form->Stay_open, 0);
  Click("Button12");
  EXPECT_EQ(ch.Slot[1].Reset_code, 2);
  EXPECT_FALSE(form->visible);
  EXPECT_EQ(form->Changed_since_reset, 0);
  EXPECT_EQ(form->Close_confirmed, 0) << "the close it confirmed has passed";
  EXPECT_TRUE(File_exists(dir.Path() + "settings.txt")) << "a close saves the settings";
  // Shown again: the next close passes at once.
  form->Show();
  form->Closed();
  EXPECT_FALSE(form->visible);
}

TEST_F(KV8_form_model, TheCloseAndResetTransitions) {
  Gateway_line();
  // An area changed: the close asks to write.
  form->Objects_changed = 1;
  form->Closed();
  EXPECT_EQ(form->Comp("Label_close").text, "You changed the configuration! Do you want to write it to KV8?");
  Click("Button14");  // "X": stays open, nothing asked any more
  EXPECT_FALSE(Panel("Panel_close"));
  EXPECT_TRUE(form->visible);
  // "Close KV8Conf" closes without writing.
  form->Closed();
  Click("Button15");
  EXPECT_FALSE(form->visible);
  EXPECT_EQ(form->Objects_changed, 1);
  // Reset with changes opens the panel to stay open, "Close KV8Conf" hidden.
  form->Show();
  form->Objects_changed = 1;
  Click("Button10");
  EXPECT_TRUE(Panel("Panel_close"));
  EXPECT_EQ(form->Comp("Label_close").text, "You have changed the configuration! Do you want to write it to KV8?");
  EXPECT_FALSE(form->Comp("Button15").visible);
  EXPECT_EQ(form->Stay_open, 1);
  Click("Button12");
  EXPECT_TRUE(form->visible) << "opened by Reset: stays open";
  EXPECT_EQ(Channel_table[Ch].Slot[1].Reset_code, 2);
}

TEST_F(KV8_form_model, ARefusedResetShowsWhyAndKeepsTheChange) {
  Gateway_line();
  form->Set_number_field("999");
  form->Changed_since_reset = 1;
  Click("Button10");
  EXPECT_EQ(form->Changed_since_reset, 1);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0], "Puudub selline kontrolleri nr.");
  EXPECT_EQ(form->Comp("Label26").text, dialogs.messages[0]);
  // Closing still asks for the reset.
  form->Closed();
  EXPECT_TRUE(form->visible);
  EXPECT_EQ(form->Comp("Label_close").text, "You haven't done RESET to KV8! Do you want to do RESET?");
}

TEST_F(KV8_form_model, SettingsTxtStartsTheNumberFieldAndTheDialogs) {
  dir.Write("settings.txt", "12\r\nC:\\Cfg\\site.cfg\r\n");
  TKV8_form other(kv8, dir.Path());
  EXPECT_EQ(other.Comp("MaskEdit1").text, "12");
  EXPECT_EQ(other.settings.last_folder, "C:\\Cfg\\");
  dialogs.files.push_back(std::nullopt);
  other.Handle("Button3");
  ASSERT_EQ(dialogs.file_questions.size(), 1u);
  EXPECT_EQ(dialogs.file_questions[0].folder, "C:\\Cfg\\");
  // Closing saves the number and the last file.
  other.Set_number_field("7__");
  other.Closed();
  std::vector<std::string> lines;
  ASSERT_TRUE(Read_text_lines(dir.Path() + "settings.txt", lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"7", "C:\\Cfg\\site.cfg"}));
  // A first line that is not a number leaves the defaults.
  dir.Write("settings.txt", "x\r\n/cfg/a.txt\r\n");
  const KV8_settings s = Load_settings_txt(dir.Path());
  EXPECT_EQ(s.controller_number, 0);
  EXPECT_EQ(s.last_file, "");
  EXPECT_EQ(s.last_folder, "");
  // A number field of blanks saves nothing.
  other.Set_number_field("___");
  other.Closed();
  ASSERT_TRUE(Read_text_lines(dir.Path() + "settings.txt", lines));
  EXPECT_EQ(lines[0], "x");
}

TEST_F(KV8_form_model, TheHeaderShowsVersionsAndFeatures) {
  struct Case {
    uint16_t word1;
    const char* version;
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {0x8316, "22", "Modbus, Ralvo", "20 devices"},
      {0x8315, "21", "Modbus, Ralvo", ""},
      {0x4716, "22", "Modbus, Ralvo, EVS-EN 62056-21:2003", "10 devices;  Modbus with no sepam1000"},
      {0x0016, "22", "", "10 devices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word1);
    Put(1, c.word1);
    Put(0, 40001);
    Put(3, 77);
    form->Refresh_all_grids(1);
    EXPECT_EQ(form->Comp("Label_pv_value").text, c.version);
    EXPECT_EQ(form->Comp("Label_hw_value").text, "40001");
    EXPECT_EQ(form->Comp("Label_features1").text, c.first);
    EXPECT_EQ(form->Comp("Label_features2").text, c.second);
    EXPECT_EQ(form->Comp("Edit31").text, "77");
  }
}

TEST_F(KV8_form_model, PortsAndDevicesAsTheImageHoldsThem) {
  Put(16 * 1 + 8, 10, 0x00FF);  // kind 10 is outside the list
  Put(16 * 2 + 8, 11, 0x00FF);
  Put(16 * 2 + 2, 0x8000);
  Put(16 * 3 + 2, 0x8000);  // port 3 has no RS 485
  Put(80 + 8 * 4 + 5, 500);
  form->Refresh_all_grids(1);
  Ui_grid& p = form->Grid(KV8_port_grid);
  EXPECT_EQ(p.Cell(1, 2), "IEC 60870-5-101; up");
  EXPECT_EQ(p.Cell(2, 2), "EVS-EN 62056-21:2003; down");
  EXPECT_EQ(p.Cell(2, 1), "Downlink");
  EXPECT_EQ(p.Cell(1, 1), "Uplink");
  EXPECT_EQ(p.Cell(2, 5), "RS 485");
  EXPECT_EQ(p.Cell(3, 5), "NO CONTROL");
  EXPECT_EQ(p.Cell(1, 7), "1") << "stored minus 1";
  EXPECT_EQ(form->Comp("Label26").text.substr(0, 19), "ERROR 2_1 ERROR 003") << "port 1's protocol, port 3's mode";
  // Polling delay white on a downlink, link address on an uplink.
  EXPECT_EQ(p.Colour(2, 6), (Ui_colour{255, 255, 255}));
  EXPECT_EQ(p.Colour(2, 7), (Ui_colour{192, 192, 192}));
  EXPECT_EQ(p.Colour(1, 7), (Ui_colour{255, 255, 255}));
  EXPECT_EQ(p.Colour(1, 8), (Ui_colour{192, 192, 192})) << "kind 10 is even: an uplink, but not IEC";
  Put(16 * 1 + 8, 0, 0x00FF);
  Put(16 * 3 + 2, 0);
  form->Refresh_all_grids(1);
  Ui_grid& d = form->Grid(KV8_device_grid);
  EXPECT_EQ(d.Cell(7, 5), "500");
  EXPECT_EQ(d.Cell(9, 5), "DO/DI");
  EXPECT_EQ(d.Cell(1, 1), "0") << "the status object alone";
  EXPECT_EQ(d.Cell(6, 1), "NO");
  EXPECT_EQ(d.Colour(1, 1), (Ui_colour{217, 217, 217})) << "not in use";
  EXPECT_EQ(d.Cell(9, 1), "IEC 60870-5-101; up");
  // Error 2_1 for the protocol.
  Put(16 * 1 + 8, 10, 0x00FF);
  form->Refresh_all_grids(1);
  EXPECT_EQ(form->Comp("Label26").text.substr(0, 9), "ERROR 2_1");
}

TEST_F(KV8_form_model, AnEmptyDeviceGetsItsStatusRecordAndShowsOneRow) {
  // A read left device 2 without records.
  std::vector<KV8_word_cell> words(Image()->Word_cell_count());
  words[80].value = 1;
  for (int d = 2; d < 20; ++d) words[static_cast<size_t>(80 + 8 * d)].value = 1;
  Image()->Replace_words(words);
  Put(80 + 8, 0);
  form->Refresh_all_grids(1);
  EXPECT_EQ(Word(80 + 8), 1);
  EXPECT_EQ(form->Grid(KV8_device_grid).Cell(1, 2), "0");
  Click("SpeedButton2");
  EXPECT_EQ(form->Row_count(KV8_object_grid), 1u);
  const Ui_grid& o = form->Grid(KV8_object_grid);
  EXPECT_EQ(o.Cell(1, 1), "STATUS DI");
  for (size_t c = 2; c <= 5; ++c) EXPECT_EQ(o.Cell(c, 1), "") << c;
  EXPECT_EQ(o.Colour(1, 1), (Ui_colour{166, 202, 240}));
  for (size_t c = 2; c <= 8; ++c) EXPECT_EQ(o.Colour(c, 1), (Ui_colour{192, 192, 192})) << c;
  EXPECT_EQ(form->Comp("Button7").text, "Write device nr. 2 conf.");
  EXPECT_EQ(form->Comp("Label_device").text, "Device is not in use");
}

// While another tool's window holds the one transfer, the gateway window's
// refusal names that window, in the message line and in the box; its own
// transfer is named as before.
TEST_F(KV8_form_model, ARefusalDuringAnotherWindowsTransferNamesThatWindow) {
  Gateway_line();
  Working_folder = dir.Path();
  TForm15_ralvo_config_old module;
  module.Open_kind(Module_kind::Analog);
  module.Comp("MaskEdit1").text = "101";
  TForm17_IEC_converter_config converter;
  converter.Show();
  converter.Comp("MaskEdit1").text = "101";
  struct Case {
    const char* holder;
    std::function<void()> start, end;
    std::string said;
  };
  const Case cases[] = {
      {"module window", [&] { module.Handle("Button1"); }, [&] { module.Handle("Button8"); },
       "A transfer of the window \"Ralvo RTU module configuration\" is running: wait until it ends."},
      {"converter window", [&] { converter.Handle("Button1"); }, [&] { converter.Handle("Button5"); },
       "A transfer of the window \"DNP - IEC konverteri konfigureerimine\" is running: wait until it ends."},
      {"gateway window", [&] { ASSERT_TRUE(kv8.Read_from_KV8()); }, [&] { kv8.Cancel_read(); },
       "A transfer with KV8 is running: wait until it ends."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    dialogs.messages.clear();
    c.start();
    ASSERT_TRUE(Tool_transfer_running());
    Click("Button4");
    Click("Button9");
    EXPECT_EQ(form->Comp("Label26").text, c.said);
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_EQ(dialogs.messages[0], c.said);
    c.end();
    ASSERT_FALSE(Tool_transfer_running());
  }
}

TEST_F(KV8_form_model, ARefreshOfABadImageStopsWithError002AndGrowsNothing) {
  // Device 0 claims more objects than the gateway holds.
  Put(80, 1200);
  const size_t cells = Image()->Word_cell_count();
  form->Refresh_all_grids(0);
  EXPECT_EQ(form->Comp("Label26").text.rfind("ERROR 002: ", 0), 0u) << form->Comp("Label26").text;
  EXPECT_TRUE(dialogs.messages.empty()) << "the master waits in its call: no box";
  EXPECT_EQ(Image()->Word_cell_count(), cells);
  form->Refresh_all_grids(1);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].rfind("Error 002: ", 0), 0u);
  // An area past the words the image holds.
  Put(80, 900);
  form->Refresh_all_grids(0);
  EXPECT_NE(form->Comp("Label26").text.find("past the image"), std::string::npos) << form->Comp("Label26").text;
  EXPECT_EQ(Image()->Word_cell_count(), cells);
}

TEST_F(KV8_form_model, TheLayoutMismatchesOfWordsReadInGoToTheErrorLabel) {
  // A fresh image, and one the tool built: the area words and the records'
  // addresses are not the tool's to write, so nothing disagrees.
  form->Refresh_all_grids(1);
  EXPECT_EQ(form->Comp("Label26").text.find("Wrong"), std::string::npos) << form->Comp("Label26").text;
  Image()->Resize_device_objects(1, 4, -1);
  form->Refresh_all_grids(1);
  EXPECT_EQ(form->Comp("Label26").text.find("Wrong"), std::string::npos) << form->Comp("Label26").text;
  // The same words read from a gateway or a file.
  Image()->Replace_words(Image()->Take_words());
  form->Refresh_all_grids(1);
  const std::string t = form->Comp("Label26").text;
  EXPECT_NE(t.find("Wrong GLOBAL_XXX! GLOBAL_XXX=0<>240"), std::string::npos) << t;
  EXPECT_NE(t.find("Wrong GLOBAL_XXXX! GLOBAL_XXXX=0<>"), std::string::npos) << t;
  EXPECT_NE(t.find("Wrong obj address! deviceNR=0,  objNR=0: must be 1,0"), std::string::npos) << t;
}

TEST_F(KV8_form_model, ReplacingTheImageRefillsTheObjectsGrid) {
  Click("SpeedButton0");
  ASSERT_EQ(form->Row_count(KV8_object_grid), 20u);
  // A copy file brings an image with two more objects on device 0.
  auto copy = std::make_shared<TKV8_class>(20);
  copy->Resize_device_objects(0, 3, -1);
  Install_KV8_config(copy);
  form->Changed_by_read();
  form->Refresh_all_grids(1);
  EXPECT_EQ(form->Row_count(KV8_object_grid), 22u);
  EXPECT_EQ(form->Grid(KV8_object_grid).Cell(1, 4), "STATUS DI") << "device 2 starts after device 1's three";
}

// The number field shows its unfilled places as the mask's "_": a copy
// written so reads back, and so does one that holds the "_" itself. A copy
// refused afterwards keeps its reason on the label and the caption of the
// file shown, although the image shown was read in (its area words then
// disagree with the layout, which a refresh would tell over the reason).
TEST_F(KV8_form_model, ACopyWrittenWithTheMasksBlanksReadsBackAndARefusedOneChangesNeitherLabelNorCaption) {
  const std::string file = dir.Path() + "copy.txt";
  form->Comp("MaskEdit1").text = "1__";
  dialogs.files.push_back(file);
  Click("Button3");
  std::vector<std::string> lines;
  ASSERT_TRUE(Read_text_lines(file, lines));
  ASSERT_GT(lines.size(), 3u);
  EXPECT_EQ(lines[2], "1  ");
  const std::string refused = UI_text(284);
  form->Comp("MaskEdit1").text = "7__";
  dialogs.files.push_back(file);
  Click("Button2");
  EXPECT_EQ(form->Comp("Label26").text.find(refused), std::string::npos) << form->Comp("Label26").text;
  EXPECT_EQ(form->Comp("MaskEdit1").text, "1");
  EXPECT_EQ(form->caption, "KV8: " + file);
  // A copy that holds the mask's "_".
  std::string bytes;
  for (size_t i = 0; i < lines.size(); ++i) bytes += (i == 2 ? std::string("12_") : lines[i]) + "\r\n";
  dir.Write("masked.txt", bytes);
  dialogs.files.push_back(dir.Path() + "masked.txt");
  Click("Button2");
  EXPECT_EQ(form->Comp("MaskEdit1").text, "12");
  EXPECT_EQ(form->caption, "KV8: " + dir.Path() + "masked.txt");
  const std::string shown = form->Comp("Label26").text;
  EXPECT_NE(shown.find("Wrong GLOBAL_XXX!"), std::string::npos) << "words read in: " << shown;
  // Cut short after its "set" section.
  std::string cut;
  for (size_t i = 0; i < 84; ++i) cut += lines[i] + "\r\n";
  dir.Write("cut.txt", cut);
  dialogs.files.push_back(dir.Path() + "cut.txt");
  Click("Button2");
  EXPECT_EQ(form->Comp("Label26").text, refused + ": the copy ends at line 84 without its \"dev\" section");
  EXPECT_EQ(form->caption, "KV8: " + dir.Path() + "masked.txt");
  EXPECT_EQ(form->Comp("MaskEdit1").text, "12");
}

TEST_F(KV8_form_model, CopyDevProposesTheShownDeviceAndItsNeighbour) {
  Click("SpeedButton5");
  Click("Button16");
  EXPECT_TRUE(Panel("Panel_copy"));
  EXPECT_EQ(form->List("devCopy1Combo").index, 4);
  EXPECT_EQ(form->List("devCopy2Combo").index, 5);
  Click("Button18");
  Click("SpeedButton20");
  Click("Button16");
  EXPECT_EQ(form->List("devCopy1Combo").index, 19);
  EXPECT_EQ(form->List("devCopy2Combo").index, 18);
  EXPECT_EQ(form->List("devCopy2Combo").items[18], "Device 19");
  Click("Button18");
  Click("SpeedButton0");
  Click("Button16");
  EXPECT_EQ(form->List("devCopy1Combo").index, 0);
  EXPECT_EQ(form->List("devCopy2Combo").index, 1);
  EXPECT_EQ(form->Comp("Label_src_count").text, "Obj. count: 0");
}

TEST_F(KV8_form_model, CopyingADeviceGrowsTheDestinationWhenAsked) {
  Image()->Resize_device_objects(0, 4, -1);
  uint8_t a = 0, b = 0;
  Image()->Set_conf_word(Image()->Object_area() + 8 * 2 + 2, 1234, a, b, 0xFFFF);
  form->Refresh_all_grids(1);
  Click("Button16");
  form->List("devCopy2Combo").index = 2;
  Click("devCopy2ComboChange");
  Click("CheckBox_same");
  Click("Button17");
  EXPECT_FALSE(Panel("Panel_copy"));
  EXPECT_EQ(Image()->Device(2).objects, 4);
  EXPECT_EQ(Word(80 + 16), 4);
  EXPECT_EQ(form->Grid(KV8_device_grid).Cell(1, 3), "3");
  const int32_t dest = Image()->Object_area() + 8 * Image()->Objects_before(2);
  EXPECT_EQ(Word(dest + 16 + 2), 1234);
  EXPECT_EQ(form->Devices_changed, 1);
  EXPECT_EQ(form->Objects_changed, 1);
  EXPECT_EQ(form->Changed_since_reset, 1);
}

TEST_F(KV8_form_model, ACopyPast999ObjectsIsRefusedAndAPlainCopyCountsAsAChange) {
  Image()->Resize_device_objects(0, 999 - 19, -1);
  form->Refresh_all_grids(1);
  Click("Button16");
  form->List("devCopy1Combo").index = 0;
  form->List("devCopy2Combo").index = 1;
  Click("CheckBox_same");
  Click("Button17");
  EXPECT_EQ(Image()->Device(1).objects, 1);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(form->Objects_changed, 0);
  // Without growing, the destination's records are overwritten: a change.
  Click("Button16");
  Click("CheckBox_same");
  form->List("devCopy1Combo").index = 0;
  form->List("devCopy2Combo").index = 1;
  Click("Button17");
  EXPECT_EQ(form->Objects_changed, 1);
  EXPECT_EQ(form->Changed_since_reset, 1);
}

TEST_F(KV8_form_model, EveryDeviceOfAGatewayOf28HasItsButtonAndCopyEntry) {
  Create_KV8_config(28);
  TKV8_form big(kv8, dir.Path());
  big.Show();
  EXPECT_TRUE(big.Comp("SpeedButton28").visible);
  big.Handle("SpeedButton28");
  EXPECT_EQ(big.shown_device, 27);
  EXPECT_EQ(big.Comp("Button7").text, "Write device nr. 28 conf.");
  big.Handle("Button16");
  EXPECT_EQ(big.List("devCopy1Combo").items.size(), 28u);
  EXPECT_EQ(big.List("devCopy1Combo").index, 27);
  EXPECT_EQ(big.List("devCopy2Combo").index, 26);
  // With 10 devices the buttons past 10 are hidden.
  Create_KV8_config(10);
  TKV8_form small(kv8, dir.Path());
  EXPECT_TRUE(small.Comp("SpeedButton10").visible);
  EXPECT_FALSE(small.Comp("SpeedButton11").visible);
}

// "E" and "I" run the real exchange: the window refuses edits while it runs,
// an export read back by the import keeps the objects, and the buttons come
// back when the progress window closes.
TEST_F(KV8_form_model, TheSpreadsheetButtonsRunTheExchangeAndRefuseEditsMeanwhile) {
  dialogs.files.push_back(std::nullopt);
  Click("ExcelButton");
  EXPECT_TRUE(form->Comp("ExcelButton").enabled) << "cancelled: enabled again";
  ASSERT_EQ(dialogs.file_questions.size(), 1u);
  EXPECT_NE(dialogs.file_questions[0].filter.find("*.xlsx"), std::string::npos);

  const int32_t total = Image()->Objects_total();
  const std::string book = dir.Path() + "objects.xlsx";
  dialogs.files.push_back(book);
  Click("ExcelButton");
  EXPECT_FALSE(form->Comp("ExcelButton").enabled);
  EXPECT_FALSE(form->Comp("ExcelButton2").enabled);
  EXPECT_EQ(form->settings.last_file, book);
  EXPECT_TRUE(File_exists(dir.Path() + "settings.txt"));
  // Adding an object while the exchange runs is refused with the message.
  dialogs.messages.clear();
  form->Do_command(19);
  EXPECT_EQ(Image()->Objects_total(), total) << "refused while the export runs";
  EXPECT_FALSE(dialogs.messages.empty());
  ASSERT_TRUE(Wait_excel_thread());
  EXPECT_TRUE(File_exists(book));
  EXPECT_TRUE(form->Comp("ExcelButton").enabled) << "the progress window closed";

  dialogs.files.push_back(book);
  Click("ExcelButton2");
  ASSERT_TRUE(Wait_excel_thread());
  EXPECT_EQ(Image()->Objects_total(), total);
  EXPECT_TRUE(form->Comp("ExcelButton2").enabled);
  form->Do_command(19);
  EXPECT_EQ(Image()->Objects_total(), total + 1) << "edits are taken again";

  Click("helpButton");
  TProtHelp* help = Protocol_help_window();
  ASSERT_NE(help, nullptr);
  EXPECT_TRUE(help->visible);
  EXPECT_TRUE(help->Comp("Memo1").visible);
  Click("helpButtonPort");
  EXPECT_TRUE(help->Comp("Memo2").visible);
  EXPECT_FALSE(help->Comp("Memo1").visible);
}

TEST_F(KV8_form_model, TheEventBufferFieldWritesWordThreeWhenLeft) {
  form->Comp("Edit31").text = "250";
  Click("Edit31Exit");
  EXPECT_EQ(Word(3), 250);
  EXPECT_EQ(form->General_changed, 1);
  form->Comp("Edit31").text = "x";
  Click("Edit31Exit");
  EXPECT_EQ(form->Comp("Edit31").text, "250");
  form->Comp("Edit31").text = "70000";
  Click("Edit31Exit");
  EXPECT_EQ(Word(3), 250) << "not a 16-bit number";
}

TEST_F(KV8_form_model, AReadThatEndsShowsTheGatewaysImage) {
  Gateway_line();
  Click("Button1");
  Click("Button9");
  ASSERT_TRUE(Tool_transfer_running());
  // While the read runs, changes are refused with a message.
  Click("SpeedButton0");
  form->Grid(KV8_object_grid).Set_cell(13, 1, "555");
  form->Cell_edited(KV8_object_grid, 13, 1);
  EXPECT_EQ(form->Grid(KV8_object_grid).Cell(13, 1), "0");
  ASSERT_EQ(dialogs.messages.size(), 1u);
  form->Grid(KV8_port_grid).Set_cell(1, 6, "9");
  form->Cell_edited(KV8_port_grid, 1, 6);
  EXPECT_EQ(form->Grid(KV8_port_grid).Cell(1, 6), "0");
  EXPECT_EQ(dialogs.messages.size(), 2u);
  // The gateway's words: device 0 with three objects.
  std::vector<KV8_word_cell> words(400 + 16);
  for (int d = 0; d < 20; ++d) words[static_cast<size_t>(80 + 8 * d)].value = d == 0 ? 3 : 1;
  words[1].value = 0x8316;
  words[240 + 8 + 2].value = 4321;
  for (KV8_word_cell& w : words) w.written = 1;  // each came from the gateway
  KV8_read_image()->Replace_words(words);
  Registered_tool_windows()->Refresh_all_grids(0);
  EXPECT_FALSE(Tool_transfer_running());
  EXPECT_EQ(form->Comp("Label_pv_value").text, "22");
  EXPECT_EQ(form->Grid(KV8_device_grid).Cell(1, 1), "2");
  EXPECT_EQ(form->Row_count(KV8_object_grid), 22u) << "the grid shows the new records";
  EXPECT_EQ(form->Grid(KV8_object_grid).Cell(13, 2), "4321");
}

}  // namespace
