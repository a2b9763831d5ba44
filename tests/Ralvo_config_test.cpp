// The RTU module window and the converter window over their hand-over:
// the requests they raise, the once-a-second supervision with the master's
// answers played by hand, the downloads' packing and refusals, the module's
// zip backups against Debian's zip and unzip, the converter's text copies
// and the resets.
#include <gtest/gtest.h>

extern "C" {
#include <paradox.h>
}

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <map>
#include <string>

#include "config_tools/DNP_conv_conf.h"
#include "config_tools/KV8_conf.h"
#include "config_tools/Module_backup.h"
#include "config_tools/Ralvo_config.h"
#include "config_tools/Tool_services.h"
#include "core/Windows.h"
#include "core/Channel_table.h"
#include "core/Hand_over.h"
#include "core/Settings_file.h"
#include "core/Tool_hand_over.h"
#include "core/UI_terms.h"
#include "platform/Files.h"
#include "program/Shared_state.h"
#include "tests/Recording_dialogs.h"
#include "tests/Test_folder.h"

namespace {

// Drives the module window with no real master behind it. Controller 101 sits in slot 2 of channel
// 3, and the tests press buttons through Handle, step the supervision by calling Timer1Timer once
// for each second, and write the master's side (confirmed words, the slot's acknowledgement, a
// taken request) straight into the shared tables. Requests, flags and word tables are globals that
// outlive a test, so both SetUp and TearDown reset them.
class Module_window_test : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Reset_tool_hand_over();
    Module_type_code = Module_version = 0;
    Working_folder = dir.Path();
    // The tests rely on this place by number: requests are looked for in channel 3, and
    // Master_done acknowledges in slot 2. A test that needs another line changes the protocol and
    // baud index before it presses a button, since the time allowed for a transfer is worked out
    // from them.
    Channel_record& ch = Channel_table[3];
    ch.Protocol_code = 1;
    ch.Baud_index = 12;
    ch.Slot[2].Kontr = 101;
    form = std::make_unique<TForm15_ralvo_config_old>();
    // The tables are completed before the window gets the database, because the window reads its
    // rows from there as soon as a page opens. The unique_ptr is handed over, so afterwards the
    // tests reach the database through Db().
    auto db = Config_database::Open_memory(false);
    Complete_module_tables(*db);
    form->Set_database(std::move(db));
    form->Comp("MaskEdit1").text = "101";
  }
  // The window goes first, so that whatever its destruction still does to the hand-over is wiped
  // by the two resets after it.
  void TearDown() override {
    form.reset();
    Reset_tool_hand_over();
    Reset_shared_state();
  }
  Config_database& Db() { return *form->Database(); }
  std::string Status(const char* line) { return form->Comp(line).text; }
  // The operator presses a button with a question, answers and the next
  // tick acts.
  void Answer(const std::string& button, const std::string& yes) {
    // The answer has to belong to the button: on this window Button2 goes with Yes1 or No1, and
    // Button3 with Yes2. Neither press starts the transfer; the tick does, so a status or flag
    // checked before Timer1Timer would still be the old one.
    form->Handle(button);
    form->Handle(yes);
    form->Timer1Timer();
  }
  // The master did its part: every sent word confirmed, or one left out.
  void Master_done(bool all = true) {
    // Confirms the four block tables and the common words whatever was asked for, so one helper
    // serves reads and downloads of each kind. The window notices nothing until its next
    // Timer1Timer.
    for (Tool_word* t : {Module_analog_table, Module_digital_table, Module_formula_table, Module_control_table})
      for (int i = 0; i < Module_block_words; ++i) t[i].Confirmed = 1;
    for (auto& w : Module_common_words) w.Confirmed = 1;
    // A row takes 16 words and both counts start at 0 here: row 20, field 9 is 16 * 19 + 8 = word
    // 312. Row 20 is the last row of a version 4 digital module, so the gap lies inside what such
    // a read must bring.
    if (!all) Module_digital_table[16 * 19 + 8].Confirmed = 0;  // row 20 field 9
    Channel_table[3].Slot[2].Conf_ack = 1;
  }
  // Members are destroyed in reverse order: the window before the dialogs it asks through, and the
  // folder last, when no file in it is in use any more.
  Test_folder dir;
  // Stands in for the message and file dialogs. Refusals are collected in messages; files is a
  // queue of names, one for each file question, and a question that finds it empty counts as
  // cancelled.
  Recording_dialogs dialogs;
  std::unique_ptr<TForm15_ralvo_config_old> form;
};

// Channel 3 comes before channel 9 in the table, so the request goes there although both hold
// controller 101. The allowed time is 300 s for baud index 8 times 5 for protocol 121, which gives
// 1500 ticks of one second.
TEST_F(Module_window_test, AReadAsksTheFirstSlotOfTheControllerAndCountsDownTheMastersTime) {
  Channel_table[3].Protocol_code = 121;
  Channel_table[3].Baud_index = 8;
  Channel_table[9].Slot[1].Kontr = 101;  // a second slot: not the transfer's
  form->Open_kind(Module_kind::Combined);
  form->Handle("Button1");
  const Channel_record& ch = Channel_table[3];
  EXPECT_EQ(ch.Conf_read_contr, 101);
  EXPECT_EQ(ch.Conf_request, 1);
  EXPECT_EQ(Channel_table[9].Conf_request, 0);
  EXPECT_EQ(form->Transfer().read_countdown, 1500) << "300 s at index 8, five times on a network line";
  EXPECT_EQ(Module_read_active, 1);
  // A read raises the four write flags too, next to Module_read_active. The sum of 4 stands for
  // each flag at 1, as the combined module has all the blocks.
  EXPECT_EQ(Module_analog_write + Module_digital_write + Module_control_write + Module_common_write, 4);
  EXPECT_EQ(Tool_words_expected, 416);
  EXPECT_EQ(Status("Label_read_status"), "Wait while the data is asked for");
  EXPECT_TRUE(Tool_transfer_running());
  // A second read and a download are refused while it runs.
  form->Handle("Button2");
  EXPECT_FALSE(form->Comp("Panel1").visible);
  // With the number emptied the read line still says to wait, and not that the number is missing:
  // the check for a running transfer comes before the check of the number, and a refused press
  // leaves the line alone.
  form->Comp("MaskEdit1").text = "___";
  form->Handle("Button1");
  EXPECT_EQ(Status("Label_read_status"), "Wait while the data is asked for");
}

// The running transfer is one shared state for all tool windows, not one for each window. The
// second window is refused when pressed, and a direct Request_conf_read gets Transfer_running, so
// the rule holds below the windows too.
TEST_F(Module_window_test, OneTransferAtATimeOverAllTools) {
  form->Open_kind(Module_kind::Analog);
  form->Handle("Button1");
  TForm17_IEC_converter_config conv;
  conv.Comp("MaskEdit1").text = "101";
  conv.Handle("Button1");
  EXPECT_EQ(conv.Comp("Label_read_status").text,
            "A transfer of the window \"Ralvo RTU module configuration\" is running: wait until it ends.")
      << "the converter window names the window that holds the transfer";
  EXPECT_EQ(Converter_read_active, 0) << "the converter did not turn the master to its words";
  EXPECT_EQ(Request_conf_read("101"), Conf_request_result::Transfer_running);
}

// The mask edit fills unused places with underscores: "___" is no number at all, and "55_" is 55.
// Number 55 stands in no channel slot, so its read leaves the line empty and starts nothing, while
// a missing number is told on the line of the button pressed.
TEST_F(Module_window_test, AnEmptyNumberIsToldAndAnUnknownOneRequestsNothing) {
  form->Open_kind(Module_kind::Analog);
  form->Comp("MaskEdit1").text = "___";
  form->Handle("Button1");
  EXPECT_EQ(Status("Label_read_status"), "No controller number!");
  form->Handle("Button11");
  EXPECT_EQ(Status("Label_common_status"), "No controller number!");
  form->Comp("MaskEdit1").text = "55_";
  form->Handle("Button1");
  EXPECT_EQ(Status("Label_read_status"), "");
  EXPECT_FALSE(Tool_transfer_running());
}

// The window's buttons and labels are English: so are its status lines and
// page names, until the operator's terms file gives the lines (of one
// language, the file's), and the converter's Estonian window stays Estonian.
TEST_F(Module_window_test, TheStatusLinesSpeakTheWindowsLanguageOrTheTermsFiles) {
  form->Open_kind(Module_kind::Analog);
  form->Comp("MaskEdit1").text = "___";
  form->Handle("Button1");
  EXPECT_EQ(Status("Label_read_status"), "No controller number!");
  EXPECT_EQ(form->Comp("Button1").text, "Read from controller");
  EXPECT_EQ(form->Comp("Label_page").text, "Analog inputs");
  TForm17_IEC_converter_config conv;
  conv.Comp("MaskEdit1").text = "___";
  conv.Handle("Button1");
  EXPECT_EQ(conv.Comp("Label_read_status").text, "Puudub kontrolleri nr.!");
  // Terms are found by number: 275 is the missing-number line and 288 the analog page's name. The
  // semicolon ends the text and is not shown.
  Apply_terms(275, "Kontrolleri number puudub!;");
  Apply_terms(288, "Analoogsisendid;");
  form->Handle("Button1");
  EXPECT_EQ(Status("Label_read_status"), "Kontrolleri number puudub!");
  // The page is opened again because its label is written on opening, while a status line takes
  // the new term at the next press.
  form->Open_kind(Module_kind::Analog);
  EXPECT_EQ(form->Comp("Label_page").text, "Analoogsisendid");
  // The terms are shared state as well. Taking them back shows the built-in English returning, and
  // keeps the Estonian lines out of the tests that run after this one.
  Reset_UI_texts();
  form->Handle("Button1");
  EXPECT_EQ(Status("Label_read_status"), "No controller number!");
}

// Unlike a transfer, which goes to the first slot found, these codes go into each slot holding the
// number, here in two channels. Button12 writes 2 and Button11 writes 1, and the later press
// replaces a code still waiting in the slot.
TEST_F(Module_window_test, ResetAndClearGoIntoEverySlotOfTheController) {
  Channel_table[9].Slot[5].Kontr = 101;
  form->Handle("Button12");
  EXPECT_EQ(Channel_table[3].Slot[2].Reset_code, 2);
  EXPECT_EQ(Channel_table[9].Slot[5].Reset_code, 2);
  form->Handle("Button11");
  EXPECT_EQ(Channel_table[9].Slot[5].Reset_code, 1);
}

// Runs the four ways a read can end through the same steps and then demands the same clean state
// from each. The version word is read by its hexadecimal digits: 0x2510 is stored as "AI 5.10", so
// the first digit tells the module type and the rest the version; 0x1402 is accordingly version
// 4.02 of the type the digital page accepts.
TEST_F(Module_window_test, AReadEndsByTheAnswerItsWordsOrTheCountDown) {
  struct Case {
    const char* what;
    uint16_t version;
    bool all;
    bool answered;
    const char* status;
  } cases[] = {{"complete", 0x1402, true, true, "OK"},
               {"another type", 0x2510, true, true, "Wrong module type!"},
               {"a word missing", 0x1402, false, true, "Reading went wrong!"},
               {"no answer", 0x1402, true, false, "No answer in time!"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Db().Delete_all("Digi_conf");
    // A single marker row. If one row is left afterwards the read did not touch the table; a
    // completed read replaces it by the module's 20 rows.
    Db().Insert("Digi_conf", {"SEQ_NO", "IN_USE"}, {int64_t{1}, std::string("1 - Removed")});
    form->Open_kind(Module_kind::Digital);
    form->Handle("Button1");
    Module_common_words[14].Value = c.version;
    if (c.answered) Master_done(c.all);
    form->Timer1Timer();
    // An answered read has to end at the first tick. The silent one gets 60 ticks more, 61 in all,
    // which is enough for this channel's line.
    if (!c.answered)
      for (int i = 0; i < 60; ++i) form->Timer1Timer();
    EXPECT_EQ(Status("Label_read_status"), c.status);
    // Whatever the outcome, the request, the read number, the master's flag and the shared
    // transfer mark are withdrawn, or no tool could start another transfer. The progress bar at -1
    // means that nothing is running.
    EXPECT_EQ(Channel_table[3].Conf_request, 0);
    EXPECT_EQ(Channel_table[3].Conf_read_contr, 0);
    EXPECT_EQ(Module_read_active, 0);
    EXPECT_FALSE(Tool_transfer_running());
    EXPECT_EQ(form->Bar("ProgressBar3"), -1);
    // The type is known only from the common words, so these are stored even when the module is of
    // another type, and the operator can see what answered. The rows of the I/O tables would be
    // misread in another layout and are kept out.
    if (std::string(c.what) == "another type") {
      EXPECT_EQ(Db().Row_count("Digi_conf"), 1) << "the I/O tables stay";
      auto r = Db().Read("Com_conf", "COMM_SPEED");
      ASSERT_TRUE(r->Next());
      EXPECT_EQ(r->Text("VER_NO"), "AI 5.10") << "the common words are stored";
    }
    if (std::string(c.what) == "complete") {
      EXPECT_EQ(Db().Row_count("Digi_conf"), 20) << "version 4: 20 rows";
    }
    // The streamed text is evaluated only when the check fails, so front() is not called on the
    // empty list.
    EXPECT_TRUE(dialogs.messages.empty()) << dialogs.messages.front();
    // An acknowledgement left at 1 could pass for an answer in the next case, above all in the one
    // where the master stays silent. The geometry is put back for a like reason: a read of a
    // version 4 module works with 20 rows, and the next case must start from the kind's own.
    Channel_table[3].Slot[2].Conf_ack = 0;
    Reset_tool_hand_over();
    Apply_geometry(Kind_geometry(Module_kind::Digital));
  }
}

// Each row's debounce value is its row number, so the word 24 found in row 24 proves that the rows
// land in their own places and not merely that something was copied.
TEST_F(Module_window_test, TheDigitalPageSendsInputsAndFormulasPostingTheirEdits) {
  form->Show();
  form->Open_kind(Module_kind::Digital);
  for (int r = 1; r <= 24; ++r) {
    Db().Insert("Digi_conf", {"SEQ_NO", "DEBOUNCE_TOLERANT"}, {int64_t{r}, int64_t{r}});
    Db().Insert("DForm_conf", {"SEQ_NO", "LENGTH"}, {int64_t{r}, int64_t{2}});
  }
  // The rows were inserted behind the grid's back after the page had opened, so the grid has to
  // load them before a cell can be set. Grid rows count from 0 and word rows from 1: the 77 typed
  // in grid row 0 is looked for in word row 1.
  form->DBGrid1.Open();
  // An edit not yet posted goes out with the download.
  ASSERT_TRUE(form->DBGrid1.Set_cell(0, 4, "77"));
  Answer("Button3", "Yes2");
  EXPECT_EQ(Status("Label_io_status"), "Wait while the data is sent");
  EXPECT_EQ(Module_digital_write, 1);
  // There is no flag of their own for the formulas: Module_digital_write covers both tables, which
  // is why formula words are checked below although only that flag is up.
  EXPECT_EQ(Module_analog_write + Module_control_write + Module_common_write, 0);
  EXPECT_EQ(Module_block_word(Module_digital_table, 1, 4)->Value, 77);
  EXPECT_EQ(Module_block_word(Module_digital_table, 24, 4)->Value, 24);
  EXPECT_EQ(Module_block_word(Module_formula_table, 24, 1)->Value, 2);
  EXPECT_EQ(Channel_table[3].Conf_write_contr, 101);
  // One missing confirmation out of the whole block is enough to fail the download. The failure
  // must also lower the write flag and free the transfer, or the second attempt below would be
  // refused.
  Master_done(false);
  form->Timer1Timer();
  EXPECT_EQ(Status("Label_io_status"), "Writing went wrong!") << "row 20 field 9 unconfirmed";
  EXPECT_EQ(Module_digital_write, 0) << "the master is told the transfer is over";
  EXPECT_FALSE(Tool_transfer_running());
  Answer("Button3", "Yes2");
  Master_done();
  form->Timer1Timer();
  EXPECT_EQ(Status("Label_io_status"), "OK");
}

// The master gave the download up at a frame the module refused or never
// confirmed: the window says so at its next tick, not after its count-down,
// naming the words as the master gave them.
TEST_F(Module_window_test, ADownloadTheMasterEndedFailedIsReportedAtTheNextTick) {
  struct Case {
    Parameter_verdict verdict;
    int32_t first, last;
    const char* said;
  };
  // The last case has first equal to last, which changes the text from "words 5 to 5" to the
  // singular "word 5".
  const Case cases[] = {
      {Parameter_verdict::Refused, 17, 32, "The controller refused words 17 to 32"},
      {Parameter_verdict::Unconfirmed, 33, 48, "The controller did not confirm words 33 to 48"},
      {Parameter_verdict::Unconfirmed, 5, 5, "The controller did not confirm word 5"},
  };
  for (const Case& c : cases) {
    const Parameter_verdict v = c.verdict;
    SCOPED_TRACE(c.said);
    form->Show();
    form->Open_kind(Module_kind::Digital);
    Answer("Button3", "Yes2");
    ASSERT_EQ(Module_digital_write, 1);
    // A tick without a verdict changes nothing, so what ends the transfer below is the verdict and
    // not the mere passing of a second.
    form->Timer1Timer();
    EXPECT_EQ(Status("Label_io_status"), "Wait while the data is sent") << "still running";
    // Every word the master sent was confirmed before the failed frame.
    for (int i = 0; i < Module_block_words; ++i) Module_digital_table[i].Confirmed = 1;
    // The range is filled in before the verdict, so that whoever sees the verdict finds the words
    // to name already there.
    Parameter_write_result.first = c.first;
    Parameter_write_result.last = c.last;
    Parameter_write_result.verdict = v;
    form->Timer1Timer();
    EXPECT_EQ(Status("Label_io_status"), c.said);
    EXPECT_EQ(Module_digital_write, 0);
    EXPECT_FALSE(Tool_transfer_running());
    // Clears the verdict as well; left standing, it would end the next case's download at its
    // first tick.
    Reset_tool_hand_over();
  }
}

// Deadbands go into the word as hundredths: 1.0 becomes 100 and fits, 700.0 becomes 70000 and
// exceeds 65535. The first row is good on purpose, so the message must find row 2 and give the
// scaled number. Packing comes before the request, so nothing has to be taken back from the
// master.
TEST_F(Module_window_test, AValueTooLargeStopsTheDownloadBeforeTheRequest) {
  form->Open_kind(Module_kind::Analog);
  Db().Insert("Ana_conf", {"SEQ_NO", "DEADBAND_1"}, {int64_t{1}, 1.0});
  Db().Insert("Ana_conf", {"SEQ_NO", "DEADBAND_1"}, {int64_t{2}, 700.0});
  Answer("Button3", "Yes2");
  EXPECT_NE(Status("Label_io_status").find("row 2, DEADBAND_1: 70000"), std::string::npos) << Status("Label_io_status");
  EXPECT_EQ(Channel_table[3].Conf_request, 0);
  EXPECT_FALSE(Tool_transfer_running());
}

// A typed value the module's word cannot hold (as it is coded into the
// word and read back) is refused in the grid with its range; the editor
// keeps the value it had, and what fits goes in as typed.
TEST_F(Module_window_test, ANumberItsWordCannotHoldIsRefusedWhereItIsTyped) {
  form->Open_kind(Module_kind::Combined);
  // One row in each table gives each grid a row 0 to type into. The sequence numbers 5 and 11 are
  // deliberately not 1, as the packing checks at the end look for the row in the first word row.
  Db().Insert("Ana_conf", {"SEQ_NO"}, {int64_t{5}});
  Db().Insert("Digi_conf", {"SEQ_NO"}, {int64_t{11}});
  Db().Insert("DForm_conf", {"SEQ_NO"}, {int64_t{11}});
  Db().Insert("Ctr_conf", {"SEQ_NO"}, {int64_t{1}});
  struct Case {
    Table_editor* editor;
    const char* field;
    const char* typed;
    const char* refusal;  // "" when taken
  };
  // The cases keep bare pointers to these texts, so both strings have to outlive the loop.
  const std::string coeff = "FILTR_COEFF: a whole number from 0 to 65535 is expected";
  const std::string dead = "ZERO_DEAD_ZN: a number from -327.68 to 327.67 is expected";
  // The cases run in order on the same editors, and what one case enters is what the next refusal
  // must leave standing: OBJ_BASE_ADDR 65535, for example, is still there when the words are
  // packed. Of a choice such as "2 - Hopf 6870" only the leading number counts. The limits of
  // ZERO_DEAD_ZN are those of a signed word in hundredths: 32767 gives 327.67 and -32768 gives
  // -327.68.
  const Case cases[] = {
      {&form->DBGrid5, "OBJ_BASE_ADDR", "70000", "OBJ_BASE_ADDR: a whole number from 0 to 65535 is expected"},
      {&form->DBGrid5, "OBJ_BASE_ADDR", "65535", ""},
      {&form->DBGrid5, "CONTR_ADDR", "-32768", "CONTR_ADDR: a whole number from 1 to 32767 is expected"},
      {&form->DBGrid5, "CONTR_ADDR", "-5", "CONTR_ADDR: a whole number from 1 to 32767 is expected"},
      {&form->DBGrid5, "CONTR_ADDR", "0", "CONTR_ADDR: a whole number from 1 to 32767 is expected"},
      {&form->DBGrid5, "CONTR_ADDR", "32767", ""},
      {&form->DBGrid5, "ASDU_ADDR", "0", "ASDU_ADDR: a whole number from 1 to 32767 is expected"},
      {&form->DBGrid5, "ASDU_ADDR", "1", ""},
      {&form->DBGrid5, "ASDU_LEN", "9", "ASDU_LEN: a whole number from 1 to 2 is expected"},
      {&form->DBGrid5, "ASDU_LEN", "0", "ASDU_LEN: a whole number from 1 to 2 is expected"},
      {&form->DBGrid5, "ASDU_LEN", "2", ""},
      {&form->DBGrid5, "OBJ_LEN", "4", "OBJ_LEN: a whole number from 1 to 3 is expected"},
      {&form->DBGrid5, "OBJ_LEN", "3", ""},
      {&form->DBGrid5, "GPS_ENABLED", "8 - Hopf", "GPS_ENABLED: a whole number from 0 to 7 is expected"},
      {&form->DBGrid5, "GPS_ENABLED", "2 - Hopf 6870", ""},
      {&form->DBGrid5, "GPS_SHORT_TIME", "2", "GPS_SHORT_TIME: a whole number from 0 to 1 is expected"},
      {&form->DBGrid5, "GPS_SHORT_TIME", "1", ""},
      {&form->DBGrid5, "PARITY_STOPB", "70000 - odd", "PARITY_STOPB: a whole number from -32768 to 32767 is expected"},
      {&form->DBGrid2, "FILTR_COEFF", "65536", coeff.c_str()},
      {&form->DBGrid2, "FILTR_COEFF", "-1", coeff.c_str()},
      {&form->DBGrid2, "FILTR_COEFF", "65535", ""},
      {&form->DBGrid2, "ZERO_DEAD_ZN", "327.68", dead.c_str()},
      {&form->DBGrid2, "ZERO_DEAD_ZN", "-327.69", dead.c_str()},
      {&form->DBGrid2, "ZERO_DEAD_ZN", "-327.68", ""},
      {&form->DBGrid1, "DEBOUNCE_TOLERANT", "32767", ""},
      {&form->DBGrid4, "INP_1", "256", "INP_1: a whole number from -255 to 255 is expected"},
      {&form->DBGrid4, "INP_7", "-255", ""},
      {&form->DBGrid3, "SHORT_P_TIME", "-5", "SHORT_P_TIME: a whole number from 0 to 65535 is expected"},
      {&form->DBGrid3, "SHORT_PULSES", "32767", ""},
      {&form->DBGrid3, "LONG_P_TIME", "65536", "LONG_P_TIME: a whole number from 0 to 65535 is expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.typed);
    Table_editor& e = *c.editor;
    // Only an editor without rows is opened. Opening one in use again would load its rows anew for
    // no purpose.
    if (e.Row_count() == 0) e.Open();  // the rows put in after the page opened
    ASSERT_GT(e.Row_count(), 0u);
    // Taken before typing and compared after a refusal, since a refused text must leave neither a
    // changed value nor an emptied cell.
    const std::optional<Db_value> before = e.Value(0, c.field);
    dialogs.messages.clear();
    const bool refused = std::string(c.refusal) != "";
    EXPECT_EQ(e.Set_field(c.field, c.typed), !refused);
    EXPECT_EQ(dialogs.messages, refused ? std::vector<std::string>{c.refusal} : std::vector<std::string>{});
    if (refused) {
      EXPECT_EQ(e.Value(0, c.field), before);
    }
    // Posting has to succeed after a refusal too: the rejected text must not stay behind as a
    // pending edit that blocks the row.
    EXPECT_TRUE(e.Post());
  }
  // What was taken goes into the words as typed.
  ASSERT_TRUE(Pack_common(Db()).table.empty());
  EXPECT_EQ(Module_common_words[4].Value, 65535);
  // Two fields share common word 9: GPS_ENABLED takes the low three bits, hence its range of 0 to
  // 7, and GPS_SHORT_TIME 1 adds 8. The word is therefore 2 | 8 = 10.
  EXPECT_EQ(Module_common_words[9].Value, 2 | 8);
  // Rows are packed by their order in the table and not by SEQ_NO: the row numbered 5 lands in
  // word row 1. Its -327.68 times 100 is -32768, stored as 0x8000.
  ASSERT_TRUE(Pack_analog(Db(), Kind_geometry(Module_kind::Combined)).table.empty());
  EXPECT_EQ(Module_block_word(Module_analog_table, 1, 3)->Value, 65535);
  EXPECT_EQ(Module_block_word(Module_analog_table, 1, 4)->Value, 0x8000);
}

// A read that stands still (its request untaken, or no word for a minute)
// ends as timed out long before the channel's five hours; words that keep
// coming keep it; either Cancel ends a read at once on the read's own line.
TEST_F(Module_window_test, AReadThatStandsStillEndsAfterAMinuteAndEitherCancelEndsIt) {
  // Protocol 121 at baud index 1 allows 18000 s, the five hours against which the one-minute limit
  // is measured. With so long a count-down, an end after about 60 ticks can come only from the
  // watch on standing still.
  Channel_record& ch = Channel_table[3];
  ch.Protocol_code = 121;
  ch.Baud_index = 1;
  form->Open_kind(Module_kind::Analog);
  // What an ended read must leave, by time-out or by Cancel. Conf_timeout is part of it: once the
  // master has taken the request the time runs there, and the master would go on with a read the
  // window has given up.
  const auto idle = [&] {
    EXPECT_EQ(Module_read_active, 0);
    EXPECT_FALSE(form->Transfer().Running());
    EXPECT_EQ(form->Transfer().read_countdown, 0);
    EXPECT_FALSE(Tool_transfer_running());
    EXPECT_EQ(ch.Conf_request, 0);
    EXPECT_EQ(ch.Conf_timeout, 0);
    EXPECT_EQ(form->Bar("ProgressBar3"), -1);
  };
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "taken, then silent" : "never taken");
    form->Handle("Button1");
    ASSERT_EQ(form->Transfer().read_countdown, 18000);
    if (taken) {
      // Plays the master taking the request: it clears the request and the number and sets its own
      // time. From here on the window can judge progress only by the count of words received.
      ch.Conf_request = 0;  // the master's take
      ch.Conf_read_contr = 0;
      ch.Conf_timeout = 18000;
      // Three rounds of 50 ticks, each followed by one word. That makes 150 ticks, well over a
      // minute in all, but no silence longer than 50, so the read must survive; the minute is
      // measured from the last word and not from the start.
      for (int i = 0; i < 3; ++i) {
        for (int t = 0; t < 50; ++t) form->Timer1Timer();
        Tool_words_received = Tool_words_received + 1;
      }
    }
    // Brackets the end: after 60 quiet ticks the read still waits, and after 62 it is over. Which
    // of the last two ticks ends it is left open, since a word that has just arrived is noticed
    // only at the next tick.
    for (int t = 0; t < 60; ++t) form->Timer1Timer();
    EXPECT_EQ(Status("Label_read_status"), "Wait while the data is asked for");
    form->Timer1Timer();
    form->Timer1Timer();
    EXPECT_EQ(Status("Label_read_status"), "No answer in time!");
    idle();
  }
  // Either button may end the read, but the outcome belongs on the read's own line. The other two
  // lines must stay empty, or a download that never ran would be reported as cancelled.
  for (const char* cancel : {"Button8", "Button9"}) {
    SCOPED_TRACE(cancel);
    form->Handle("Button1");
    ch.Conf_request = 0;
    ch.Conf_timeout = 18000;
    form->Timer1Timer();
    form->Handle(cancel);
    EXPECT_EQ(Status("Label_read_status"), "Cancelled");
    EXPECT_EQ(Status("Label_common_status"), "") << "the read's line alone";
    EXPECT_EQ(Status("Label_io_status"), "");
    idle();
  }
  // The two pairs of buttons say which block they are for.
  EXPECT_NE(form->Comp("Button2").text, form->Comp("Button3").text);
  EXPECT_NE(form->Comp("Button8").text, form->Comp("Button9").text);
}

// The converter's read likewise: a request nobody takes ends after a
// minute, and its Cancel ends a read or a download at once.
TEST_F(Module_window_test, AConverterReadNobodyTakesEndsAfterAMinuteAndCancelEndsATransfer) {
  // The same slow line as in the module window's test, so that the 62 ticks stay far below the
  // channel's own time and only the one-minute limit can end the read.
  Channel_table[3].Protocol_code = 121;
  Channel_table[3].Baud_index = 1;
  TForm17_IEC_converter_config conv;
  conv.Comp("MaskEdit1").text = "101";
  conv.Handle("Button1");
  ASSERT_TRUE(Tool_transfer_running());
  for (int t = 0; t < 62; ++t) conv.Timer1Timer();
  EXPECT_EQ(conv.Comp("Label_read_status").text, "Ei jõudnud ära oodata!");
  EXPECT_FALSE(Tool_transfer_running());
  EXPECT_EQ(Converter_read_active, 0);

  conv.Handle("Button1");
  // The request already taken is the harder case for Cancel: there is no request left to withdraw,
  // so the read is stopped by clearing the master's remaining time.
  Channel_table[3].Conf_request = 0;  // taken
  Channel_table[3].Conf_timeout = 18000;
  conv.Handle("Button5");
  EXPECT_EQ(conv.Comp("Label_read_status").text, "Katkestatud");
  EXPECT_FALSE(conv.Transfer().Running());
  EXPECT_FALSE(Tool_transfer_running());
  EXPECT_EQ(Converter_read_active, 0);
  EXPECT_EQ(Channel_table[3].Conf_timeout, 0);

  // An empty IEC link address would stop the download before it started, and there would be
  // nothing to cancel. The assertion on the write flag makes sure that one is really waiting.
  conv.Set_text("Edit1", "1");
  conv.Handle("Button2");
  conv.Handle("Jah1");
  conv.Timer1Timer();
  ASSERT_EQ(Converter_common_write, 1);
  conv.Handle("Button5");
  EXPECT_EQ(conv.Comp("Label_common_status").text, "Katkestatud");
  EXPECT_EQ(Converter_common_write, 0);
  EXPECT_EQ(Channel_table[3].Conf_request, 0);
  EXPECT_FALSE(Tool_transfer_running());
}

// Answering No writes a single blank on the line, not an empty text. The download is cancelled
// before the master takes it, so both the request and the controller number have to be withdrawn
// from the channel, along with the write flag.
TEST_F(Module_window_test, CancelStopsADownloadAndNoSaysABlank) {
  form->Open_kind(Module_kind::Control);
  Answer("Button2", "No1");
  EXPECT_EQ(Status("Label_common_status"), " ");
  Answer("Button2", "Yes1");
  EXPECT_EQ(Module_common_write, 1);
  EXPECT_EQ(Channel_table[3].Conf_write_contr, 101);
  form->Handle("Button8");
  EXPECT_EQ(Status("Label_common_status"), "Cancelled");
  EXPECT_EQ(Module_common_write, 0);
  EXPECT_EQ(Channel_table[3].Conf_request, 0);
  EXPECT_EQ(Channel_table[3].Conf_write_contr, 0);
  EXPECT_FALSE(Tool_transfer_running());
}

// Button7 goes round Control, Analog and Digital and back to Control; Button10 switches the
// digital page between inputs and formulas. Leaving from the formulas leads to Control just as
// leaving from the inputs does. The combined module shows two more analog columns than the analog
// module, the critical limits: 12 against 10.
TEST_F(Module_window_test, TheCombinedModuleCyclesItsPagesAndShowsItsLimits) {
  form->Open_kind(Module_kind::Combined);
  EXPECT_EQ(form->Shown_page(), TForm15_ralvo_config_old::Page::Control);
  EXPECT_TRUE(form->Comp("Button7").visible);
  form->Handle("Button7");
  EXPECT_EQ(form->Shown_page(), TForm15_ralvo_config_old::Page::Analog);
  EXPECT_EQ(form->DBGrid2.Column_count(), 12u) << "critical limits shown";
  form->Handle("Button7");
  form->Handle("Button10");
  EXPECT_TRUE(form->Formulas_shown());
  EXPECT_EQ(form->Comp("Label_page").text, "Digital inputs - Formulas");
  form->Handle("Button7");
  EXPECT_EQ(form->Shown_page(), TForm15_ralvo_config_old::Page::Control);
  form->Open_kind(Module_kind::Analog);
  EXPECT_EQ(form->DBGrid2.Column_count(), 10u);
}

TEST_F(Module_window_test, AVersionFiveModuleHidesWhatItDoesNotUse) {
  // The version is set before the page opens, because opening is when the columns are chosen by
  // it.
  form->Database()->Exec("UPDATE Com_conf SET VER_NO = 'AI 5.10'");
  form->Open_kind(Module_kind::Analog);
  // A field the editor does not have counts as not shown. The checks for true at the end therefore
  // also prove that RTS_DCD and DEADBAND_2 are real columns which version 5 hides.
  auto shown = [](const Table_editor& e, const char* field) {
    for (const Editor_column& c : e.Columns())
      if (c.field == field) return c.visible;
    return false;
  };
  EXPECT_FALSE(shown(form->DBGrid5, "RTS_DCD"));
  EXPECT_FALSE(shown(form->DBGrid5, "CONTR_ADDR"));
  EXPECT_FALSE(shown(form->DBGrid5, "GPS_DISAB_PROT_SYNC")) << "an AI module opened as Analog module";
  EXPECT_FALSE(shown(form->DBGrid2, "DEADBAND_2"));
  EXPECT_TRUE(shown(form->DBGrid2, "DEADBAND_1"));
  form->Database()->Exec("UPDATE Com_conf SET VER_NO = 'AI 4.10'");
  // Changing the table does not reach a window that is already open; hiding and showing it makes
  // it look at the version again.
  form->Hide();
  form->Show();
  EXPECT_TRUE(shown(form->DBGrid5, "RTS_DCD"));
  EXPECT_TRUE(shown(form->DBGrid2, "DEADBAND_2"));
}

// The hint strip names only the columns the grid shows.
TEST_F(Module_window_test, TheHintStripNamesTheShownColumnsOnly) {
  // Version 5 hides four of the analog columns that have a hint here, and the analog module has no
  // critical limits, so four hints are left. The combined module of version 4 below gets all nine.
  form->Database()->Exec("UPDATE Com_conf SET VER_NO = 'AI 5.10'");
  form->Open_kind(Module_kind::Analog);
  EXPECT_EQ(form->Comp("Label_hint").text,
            "Filtr. coeff. 0=300 ms   Zero dead zn. 0=0.5 %   Deadband 1 0=2 %   Per. rec. interval 0=60");
  form->Database()->Exec("UPDATE Com_conf SET VER_NO = 'CMB 4.02'");
  form->Open_kind(Module_kind::Combined);
  form->Handle("Button7");
  EXPECT_EQ(form->Comp("Label_hint").text,
            "Filtr. coeff. 0=300 ms   Zero dead zn. 0=0.5 %   Deadband 1 0=2 %   Min. interval 0=3000 ms   "
            "Deadband 2 0=10 %   Deadb. 2 time 0=600 ms   Per. rec. interval 0=60   Crit. min. 0=-100%   "
            "Crit. max. 0=100%");
  form->Handle("Button7");
  EXPECT_EQ(form->Comp("Label_hint").text,
            "Debounce tol. 0 = 5 ms   Debounce intol. 0 = 5 ms   Chatter times 0 = 5   Chatter base time 0=500 ms   "
            "Chatter lock-out 0 = 1   Counter deadb. 0 = 100");
  // Goes to the formulas and back before moving on, so the hint has to follow the switch inside
  // the page as well as the change of page.
  form->Handle("Button10");
  EXPECT_EQ(form->Comp("Label_hint").text, "") << "the formulas have no zero hints";
  form->Handle("Button10");
  form->Handle("Button7");
  EXPECT_EQ(form->Comp("Label_hint").text,
            "Short p. time 0 = 1500 ms   Short pulses 0 = 1   Long p. time 0 = 3000 ms   Long pulses 0 = 1");
}

// Another kind starts with empty status lines: the last kind's outcome is
// not this module's.
TEST_F(Module_window_test, AnotherKindStartsWithEmptyStatusLines) {
  form->Open_kind(Module_kind::Analog);
  form->Comp("MaskEdit1").text = "___";
  // A read and a download without a number, then a backup, leave something on the lines. The two
  // assertions below guard the premise: lines that had been empty from the start would prove
  // nothing about clearing them.
  form->Handle("Button1");
  form->Handle("Button2");
  form->Comp("MaskEdit1").text = "101";
  form->Handle("Button5");
  ASSERT_FALSE(Status("Label_read_status").empty());
  ASSERT_FALSE(Status("Label_common_status").empty());
  form->Open_kind(Module_kind::Digital);
  for (const char* line : {"Label_read_status", "Label_common_status", "Label_io_status"})
    EXPECT_EQ(Status(line), "") << line;
}

TEST_F(Module_window_test, TheMenuItemsOpenTheirKindAndTheConverter) {
  // The fixture's own window goes first, so that Module_window() can mean only the one made by the
  // menu item through the factory.
  form.reset();
  Register_window_factory("TForm15_ralvo_config_old", [] { return std::make_unique<TForm15_ralvo_config_old>(); });
  Register_window_factory("TForm17_IEC_converter_config",
                          [] { return std::make_unique<TForm17_IEC_converter_config>(); });
  EXPECT_TRUE(Run_tool_menu_item("Kombineeritud_kontr1"));
  auto* w = Module_window();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->visible);
  EXPECT_EQ(w->Kind(), Module_kind::Combined);
  // The base addresses and row counts are shared with the master, so choosing another kind has to
  // rewrite them at once: the control block lies at 0xFE20 in the combined module and at 0xFC40 in
  // the control module, which has no analog rows. A stale base would aim a transfer at the wrong
  // words.
  EXPECT_EQ(Module_control_base, 0xFE20) << "the geometry reaches the master";
  EXPECT_TRUE(Run_tool_menu_item("Juhtimise_kontr1"));
  EXPECT_EQ(Module_control_base, 0xFC40);
  EXPECT_EQ(Module_analog_rows, 0);
  EXPECT_TRUE(Run_tool_menu_item("DNP_IEC_conv1"));
  ASSERT_NE(Converter_window(), nullptr);
  EXPECT_TRUE(Converter_window()->visible);
  // A menu item that opens no tool is answered with false, so the caller can tell that nothing was
  // handled.
  EXPECT_FALSE(Run_tool_menu_item("GenInt1"));
  // The windows made through the factories do not belong to the fixture, so the test destroys them
  // itself before TearDown resets the state they use.
  Destroy_all_windows();
}

// ------------------------------------------------------------------ backups

class Module_backup_test : public Module_window_test {
 protected:
  std::string Pbf() { return form->Module_folder() + "Pbf/"; }
  // One analog row whose deadband serves as a marker: a test saves one value, writes another and
  // sees from Deadband() which is in the table. The version is set along with it, since a backup
  // is made only when the module matches the page.
  void Fill_analog(double deadband) {
    Db().Delete_all("Ana_conf");
    Db().Insert("Ana_conf", {"SEQ_NO", "IN_USE", "DEADBAND_1"}, {int64_t{1}, std::string("2 - In use"), deadband});
    Db().Exec("UPDATE Com_conf SET VER_NO = 'AI 5.10'");
  }
  // Gives -1 both for an empty table and for a null deadband. The markers used in these tests are
  // all positive, so -1 cannot be mistaken for one.
  double Deadband() {
    auto r = Db().Read("Ana_conf", "SEQ_NO");
    return r->Next() ? r->Float("DEADBAND_1").value_or(-1) : -1;
  }
  // A result of 0 means that the command succeeded; in a pipe it is the last command's result that
  // counts, such as that of grep.
  static int Run(const std::string& command) { return std::system(command.c_str()); }
};

TEST_F(Module_backup_test, OurBackupIsAZipThatUnzipListsAndItRestores) {
  Fill_analog(1.25);
  form->Open_kind(Module_kind::Analog);
  // Button5 writes a backup and Button6 reads one, and each takes the next name from the queue.
  // The name therefore has to be pushed before the press.
  dialogs.files.push_back(dir / "a.zip");
  form->Handle("Button5");
  ASSERT_EQ(Status("Label_io_status"), "OK");
  // The path operator binds tighter than +, so dir / "a.zip" is joined first and the command text
  // is put together around it.
  EXPECT_EQ(Run("unzip -l " + dir / "a.zip" + " | grep -q Rlv_c_cfg.sqlite"), 0);
  // unzip -t unpacks each entry and compares its checksum, which shows that the archive is whole
  // for a foreign tool, beyond being listed.
  EXPECT_EQ(Run("unzip -tq " + dir / "a.zip" + " >/dev/null"), 0);
  EXPECT_EQ(dialogs.file_questions.back().folder, Pbf());
  Fill_analog(9.5);
  dialogs.files.push_back(dir / "a.zip");
  form->Handle("Button6");
  EXPECT_EQ(Status("Label_read_status"), "OK");
  EXPECT_DOUBLE_EQ(Deadband(), 1.25);
}

TEST_F(Module_backup_test, AZipMadeByZipRestores) {
  {
    // The block closes the database before zip reads its file; packed while still open, the file
    // might lack what had not been written out. The same is done wherever a test builds a backup
    // of its own.
    auto made = Config_database::Open_file(dir / "Rlv_c_cfg.sqlite");
    Complete_module_tables(*made);
    made->Insert("Ana_conf", {"SEQ_NO", "DEADBAND_1"}, {int64_t{1}, 3.5});
  }
  // The -j switch drops the folder from the entry's name. The reader looks for the bare file name,
  // and the next test shows that an entry inside a folder is not taken for the tables.
  ASSERT_EQ(Run("cd " + dir.Path() + " && zip -q -j b.zip Rlv_c_cfg.sqlite"), 0);
  Fill_analog(9.5);
  std::string error;
  ASSERT_TRUE(Read_module_backup(dir / "b.zip", Db(), Module_kind::Analog, dir.Path(), error)) << error;
  EXPECT_DOUBLE_EQ(Deadband(), 3.5);
}

TEST_F(Module_backup_test, ABadBackupLeavesTheTablesAsTheyWere) {
  // The entry in a folder of its own, an entry climbing out, and a cut copy.
  ASSERT_TRUE(Make_folder(dir / "sub"));
  {
    auto made = Config_database::Open_file(dir / "sub/Rlv_c_cfg.sqlite");
    Complete_module_tables(*made);
  }
  ASSERT_EQ(Run("cd " + dir.Path() + " && zip -q c.zip sub/Rlv_c_cfg.sqlite"), 0);
  std::string error;
  ASSERT_TRUE(Write_module_backup(Db(), {"Com_conf", "Ana_conf"}, dir / "whole.zip", error)) << error;
  std::string whole;
  ASSERT_TRUE(Read_binary_file(dir / "whole.zip", whole));
  // A zip archive keeps its directory at the end, so half of the file has entries but no directory
  // and is not recognised as an archive at all.
  ASSERT_TRUE(Replace_file(dir / "cut.zip", whole.substr(0, whole.size() / 2), error));
  // "../x" as an entry's name: zip keeps it when told to.
  ASSERT_EQ(Run("cd " + dir / "sub" + " && echo x > ../x && zip -q ../up.zip ../x && rm ../x"), 0);
  Fill_analog(9.5);
  form->Show();
  const struct {
    const char* file;
    std::string why;
  } cases[] = {{"c.zip", dir / "c.zip: no table of the module"},
               {"cut.zip", dir / "cut.zip: not a zip file: Not a zip archive"},
               {"up.zip", dir / "up.zip: no table of the module"},
               {"missing.zip", "cannot open " + dir / "missing.zip: No such file or directory"}};
  for (const auto& [f, why] : cases) {
    SCOPED_TRACE(f);
    dialogs.files.push_back(dir / f);
    form->Handle("Button6");
    // Each refusal names the file and its own reason, and the marker 9.5 must survive all four. An
    // entry under a folder and one named "../x" end alike: neither is accepted as a table, so
    // neither is unpacked under its name.
    EXPECT_EQ(Status("Label_read_status"), "Error reading the backup copy: " + why);
    EXPECT_DOUBLE_EQ(Deadband(), 9.5);
  }
  EXPECT_FALSE(File_exists(dir / "x")) << "nothing is written outside";
  EXPECT_FALSE(File_exists(form->Module_folder() + "../x"));
}

TEST_F(Module_backup_test, ACopyIsRefusedForAnotherPageOrAnUnknownModule) {
  Fill_analog(1);
  // The module is of the analog type but the page is Control, so the copy would carry a misleading
  // name. Both refusals come before a file is asked for, which the empty list of file questions
  // confirms.
  form->Open_kind(Module_kind::Control);
  form->Handle("Button5");
  EXPECT_EQ(Status("Label_io_status"), "Module name does not match!");
  Db().Exec("UPDATE Com_conf SET VER_NO = 'XY 1.00'");
  form->Hide();
  form->Show();
  form->Handle("Button5");
  EXPECT_EQ(Status("Label_io_status"), "Unknown module!");
  EXPECT_TRUE(dialogs.file_questions.empty());
}

// An older station's backup: Ana_conf as a Paradox table with every column
// (SEQ_NO 1, IN_USE, DEADBAND_1 set, the others empty), written with pxlib
// as the station's tools write it.
void Write_paradox_ana_conf(const std::string& path, double deadband) {
  // The field list is built from the module's own column definitions, so the file keeps in step
  // with them. Assertions leave only this helper when they fail, as it returns nothing; the
  // calling test then goes on and fails at its own checks.
  pxdoc_t* doc = PX_new();
  ASSERT_NE(doc, nullptr);
  const Config_table& t = *Find_module_table("Ana_conf");
  const int count = static_cast<int>(t.columns.size());
  // Allocated through the document, like the names below, because pxlib keeps the list with the
  // document and releases it from there. Memory from elsewhere would be released by the wrong
  // allocator.
  auto* fields = static_cast<pxfield_t*>(doc->malloc(doc, static_cast<size_t>(count) * sizeof(pxfield_t), "fields"));
  // Fields lie one after another in a Paradox record without gaps, so each offset is the sum of
  // the lengths before it: after a two-byte number the next field starts at byte 2. The values
  // below are placed by name through this map.
  std::map<std::string, int> offset;
  int at = 0;
  for (int i = 0; i < count; ++i) {
    const Config_column& c = t.columns[static_cast<size_t>(i)];
    fields[i].px_fname = PX_strdup(doc, c.name);
    // Text becomes an alpha field of the column's size and a real number takes 8 bytes. A whole
    // number is short or long by its bits, 16 bits being 2 bytes.
    fields[i].px_ftype = c.kind == Column_kind::text ? pxfAlpha : c.kind == Column_kind::real ? pxfNumber
                         : c.bits == 16                 ? pxfShort
                                                        : pxfLong;
    fields[i].px_flen = c.kind == Column_kind::text ? c.size : c.kind == Column_kind::real ? 8 : c.bits / 8;
    fields[i].px_fdc = 0;
    offset[c.name] = at;
    at += fields[i].px_flen;
  }
  ASSERT_EQ(PX_create_file(doc, fields, count, path.c_str(), pxfFileTypNonIndexDB), 0);
  // A Paradox field made up of zero bytes reads as empty, so the zeroed record already holds the
  // empty columns and only three fields need to be put in.
  std::vector<char> record(static_cast<size_t>(PX_get_recordsize(doc)), 0);
  PX_put_data_short(doc, record.data() + offset["SEQ_NO"], 2, 1);
  // A writable array, since pxlib's function takes a plain char pointer and not a constant one.
  char in_use[] = "0 - In use";
  PX_put_data_alpha(doc, record.data() + offset["IN_USE"], 16, in_use);
  PX_put_data_double(doc, record.data() + offset["DEADBAND_1"], 8, deadband);
  ASSERT_GE(PX_put_record(doc, record.data()), 0);
  PX_close(doc);
  PX_delete(doc);
}

TEST_F(Module_backup_test, AnOlderParadoxBackupRestoresThroughTheImporter) {
  ASSERT_TRUE(Make_folder(dir / "old"));
  Write_paradox_ana_conf(dir / "old/Ana_conf.db", 4.25);
  ASSERT_EQ(Run("cd " + dir / "old" + " && zip -q -j ../old.zip Ana_conf.db"), 0);
  Fill_analog(9.5);
  std::string error;
  // The first restore goes straight into a database on which Complete_module_tables was not
  // called. The second goes through the window and replaces a row that is already there, after
  // which exactly one row must be left.
  auto probe = Config_database::Open_memory(false);
  EXPECT_TRUE(Read_module_backup(dir / "old.zip", *probe, Module_kind::Analog, dir.Path(), error)) << error;
  form->Open_kind(Module_kind::Analog);
  dialogs.files.push_back(dir / "old.zip");
  form->Handle("Button6");
  EXPECT_EQ(Status("Label_read_status"), "OK");
  EXPECT_DOUBLE_EQ(Deadband(), 4.25);
  EXPECT_EQ(Db().Row_count("Ana_conf"), 1);
  // Unpacking uses a folder whose name starts with "restore_" under the module's folder. rfind
  // with position 0 is a test for that beginning, and no such folder may remain after a restore.
  for (const Folder_entry& e : List_folder(form->Module_folder()))
    EXPECT_EQ(e.name.rfind("restore_", 0), std::string::npos) << "the work folder is removed: " << e.name;
}

// A backup whose table lacks columns would put nulls over the operator's
// values; one with more rows than the module holds would install them all.
// Both are refused, the tables as they were; the rows a module of the kind
// holds restore.
TEST_F(Module_backup_test, ABackupWithoutEveryColumnOrWithMoreRowsThanTheModuleHoldsIsRefused) {
  // Builds a database from bare SQL in a folder of its own, packs it and returns the archive's
  // path. Plain SQL is what allows tables with missing columns, which Complete_module_tables would
  // not leave behind.
  const auto backup = [&](const std::string& name, const std::vector<std::string>& sql) {
    const std::string folder = dir / name;
    EXPECT_TRUE(Make_folder(folder));
    {
      auto made = Config_database::Open_file(folder + "/Rlv_c_cfg.sqlite");
      for (const std::string& q : sql) made->Exec(q);
    }
    EXPECT_EQ(Run("cd " + folder + " && zip -q -j ../" + name + ".zip Rlv_c_cfg.sqlite"), 0);
    return dir / (name + ".zip");
  };
  // Lets SQL count from 1 to n itself, so even 50000 rows are one statement. The deadband 7.5
  // tells these rows from the marker 9.5 already in the table.
  const auto rows = [](int n) {
    std::string q = "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < " + std::to_string(n) +
                    ") INSERT INTO Ana_conf (SEQ_NO, DEADBAND_1) SELECT i, 7.5 FROM r";
    return q;
  };
  std::string all_ana;
  for (const Config_column& c : Find_module_table("Ana_conf")->columns)
    all_ana += (all_ana.empty() ? "" : ", ") + std::string(c.name);
  const std::string full = Config_table_sql(*Find_module_table("Ana_conf"));
  // The entries are evaluated in order, so the two that name thirteen.zip and twelve.zip use
  // archives made by entries above them; moved higher, they would find no file. The same 13 rows
  // are measured against 12 for an analog module and 6 for a combined one.
  const struct {
    std::string file;
    Module_kind kind;
    std::string why;  // "" when it restores
  } cases[] = {
      {backup("key_only", {"CREATE TABLE Ana_conf (SEQ_NO INTEGER, DEADBAND_1 REAL)", rows(1)}), Module_kind::Analog,
       "Ana_conf lacks IN_USE, RANGE, FILTR_COEFF, ZERO_DEAD_ZN, MIN_INTERVAL, DEADBAND_2, DEADB2_TIME, "
       "PER_REC_INTERVAL, MIN_ALM, MAX_ALM, MAX_PER_RECS"},
      {backup("com_key", {"CREATE TABLE Com_conf (COMM_SPEED TEXT, VER_NO TEXT)",
                          "INSERT INTO Com_conf VALUES ('7 (9600)', 'AI 5.10')", full, rows(1)}),
       Module_kind::Analog, "Com_conf lacks CONTR_ADDR"},
      {backup("many", {full, rows(50000)}), Module_kind::Analog, "Ana_conf holds 50000 rows, an analog module at most 12"},
      {backup("thirteen", {full, rows(13)}), Module_kind::Analog, "Ana_conf holds 13 rows, an analog module at most 12"},
      {dir / "thirteen.zip", Module_kind::Combined, "Ana_conf holds 13 rows, a combined module at most 6"},
      {backup("twelve", {full, rows(12)}), Module_kind::Analog, ""},
      // A table of a block the kind lacks: at most what any kind holds.
      {dir / "twelve.zip", Module_kind::Control, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Fill_analog(9.5);
    std::string error;
    const bool ok = Read_module_backup(c.file, Db(), c.kind, dir.Path(), error);
    if (c.why.empty()) {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(Db().Row_count("Ana_conf"), 12);
      EXPECT_DOUBLE_EQ(Deadband(), 7.5);
      continue;
    }
    EXPECT_FALSE(ok);
    // Only the beginning is compared: the file, a colon and a blank, which are the 2, and the
    // reason. A message may go on naming further columns, as it does when Com_conf lacks more than
    // CONTR_ADDR.
    EXPECT_EQ(error.substr(0, c.file.size() + 2 + c.why.size()), c.file + ": " + c.why) << error;
    // The single old row and its 9.5 prove that the whole backup was judged before anything was
    // deleted. In the Com_conf case the analog table itself was in order, and even that must not
    // be installed.
    EXPECT_EQ(Db().Row_count("Ana_conf"), 1);
    EXPECT_DOUBLE_EQ(Deadband(), 9.5);
  }
  // Through the window: the reason, not "OK".
  Fill_analog(9.5);
  form->Open_kind(Module_kind::Analog);
  dialogs.files.push_back(dir / "key_only.zip");
  form->Handle("Button6");
  EXPECT_EQ(Status("Label_read_status").rfind("Error reading the backup copy: " + dir / "key_only.zip: Ana_conf lacks IN_USE", 0),
            0u)
      << Status("Label_read_status");
  EXPECT_DOUBLE_EQ(Deadband(), 9.5);
}

// A file picked by mistake, or a zip whose entry inflates past anything the
// tables can hold, is refused before it is read; the tables stay.
TEST_F(Module_backup_test, ABackupPastWhatTheTablesCanHoldIsRefusedUnread) {
  // 3.5 goes into the good backup, which is restored at the very end. Its size is checked against
  // a hundredth of the bound, so that the limit cannot stand in the way of real backups.
  Fill_analog(3.5);
  std::string error;
  ASSERT_TRUE(Write_module_backup(Db(), {"Com_conf", "Ana_conf"}, dir / "whole.zip", error)) << error;
  EXPECT_LT(File_size(dir / "whole.zip"), Module_backup_max_bytes() / 100);
  const std::string tables = std::to_string(Module_backup_max_bytes());
  const std::string archive = std::to_string(Module_backup_archive_max_bytes());
  // A file of that size that takes no room on the disk.
  const auto sparse = [&](const std::string& path, int64_t size) {
    // An existing file is lengthened and not replaced, so a real database or archive keeps its
    // beginning and is merely too long. The added part reads as zeros and takes no space on most
    // file systems.
    if (!File_exists(path)) {
      ASSERT_TRUE(Replace_file(path, "", error)) << error;
    }
    std::filesystem::resize_file(path, static_cast<uintmax_t>(size));
  };
  // A whole backup with a stray file stored beside its entry.
  ASSERT_TRUE(Make_folder(dir / "big"));
  // The stray file alone is as large as an archive may be, and -0 stores it without compression.
  // With the backup's entry beside it the archive is over the bound, although the tables in it are
  // small and whole.
  sparse(dir / "big/stray.bin", Module_backup_archive_max_bytes());
  ASSERT_EQ(Run("cp " + dir / "whole.zip" + " " + dir / "big.zip" + " && cd " + dir / "big" +
                " && zip -q -0 -j ../big.zip stray.bin"),
            0);
  // Our entry, and an older backup's files, inflating past the tables.
  ASSERT_TRUE(Make_folder(dir / "inflating"));
  {
    auto made = Config_database::Open_file(dir / "inflating/Rlv_c_cfg.sqlite");
    Complete_module_tables(*made);
    made->Insert("Ana_conf", {"SEQ_NO", "DEADBAND_1"}, {int64_t{1}, 4.25});
  }
  // One byte over the limit for the tables. The added zeros compress to almost nothing, so the
  // archive passes its own size check and the entry's unpacked size has to be what stops it.
  sparse(dir / "inflating/Rlv_c_cfg.sqlite", Module_backup_max_bytes() + 1);
  ASSERT_EQ(Run("cd " + dir / "inflating" + " && zip -q -j ../inflating.zip Rlv_c_cfg.sqlite"), 0);
  ASSERT_TRUE(Make_folder(dir / "old"));
  Write_paradox_ana_conf(dir / "old/Ana_conf.db", 4.25);
  // This file is exactly as large as the tables may be and would pass alone. Together with
  // Ana_conf.db before it the sum is over, so the sizes must be added up across the entries and
  // not judged one by one.
  sparse(dir / "old/Ana_conf.val", Module_backup_max_bytes());
  ASSERT_EQ(Run("cd " + dir / "old" + " && zip -q -j ../old.zip Ana_conf.db Ana_conf.val"), 0);
  // Far past any bound: refused without a byte read.
  std::filesystem::copy_file(dir / "whole.zip", dir / "huge.zip");
  // 8 GiB. The count is a 64-bit number because the shift would overflow a 32-bit one.
  sparse(dir / "huge.zip", int64_t{8} << 30);

  const struct {
    const char* file;
    std::string why;
  } cases[] = {
      {"big.zip", dir / "big.zip is larger than " + archive + " bytes"},
      {"inflating.zip", dir / "inflating.zip: the entry Rlv_c_cfg.sqlite is larger than " + tables + " bytes"},
      {"old.zip", dir / "old.zip: the tables' files up to Ana_conf.val are larger than " + tables + " bytes"},
      {"huge.zip", dir / "huge.zip is larger than " + archive + " bytes"},
  };
  form->Open_kind(Module_kind::Analog);
  for (const auto& [f, why] : cases) {
    SCOPED_TRACE(f);
    Fill_analog(9.5);
    dialogs.files.push_back(dir / f);
    form->Handle("Button6");
    // Before a larger file is tried.
    ASSERT_EQ(Status("Label_read_status"), "Error reading the backup copy: " + why);
    EXPECT_DOUBLE_EQ(Deadband(), 9.5);
  }
  // After four refusals the same window still restores a good copy, so a refused backup leaves no
  // state behind that blocks the next.
  dialogs.files.push_back(dir / "whole.zip");
  form->Handle("Button6");
  EXPECT_EQ(Status("Label_read_status"), "OK");
  EXPECT_DOUBLE_EQ(Deadband(), 3.5);
}

TEST_F(Module_backup_test, ABackupThatCannotBeWrittenIsTold) {
  Fill_analog(1);
  form->Open_kind(Module_kind::Analog);
  // The missing folder is not created for the operator, and the failure is told on the line the
  // backup button uses.
  dialogs.files.push_back(dir / "no such folder/a.zip");
  form->Handle("Button5");
  EXPECT_EQ(Status("Label_io_status"), "Error making the backup copy");
  EXPECT_FALSE(File_exists(dir / "no such folder/a.zip"));
}

// ---------------------------------------------------------------- converter

class Converter_window_test : public ::testing::Test {
 protected:
  // Controller 7 sits in slot 1 of channel 4, apart from the place the module tests use. Protocol
  // 11 makes this a GPRS line, where a transfer is given 300 s.
  void SetUp() override {
    Reset_shared_state();
    Reset_tool_hand_over();
    Working_folder = dir.Path();
    Channel_table[4].Protocol_code = 11;
    Channel_table[4].Baud_index = 12;
    Channel_table[4].Slot[1].Kontr = 7;
    form.Comp("MaskEdit1").text = "7__";
    // Every converter has an IEC link address; its box has none to send.
    form.Set_text("Edit1", "1");
  }
  // The window is a plain member here and is destroyed after TearDown, so it still lives while the
  // shared state is reset.
  void TearDown() override {
    Reset_tool_hand_over();
    Reset_shared_state();
  }
  // The pairs on this window are Button2 with Jah1 for the common block, Button3 with Jah2 for the
  // device rows and Button4 with Jah3 for the objects. As in the module window, it is the tick
  // that packs the words and raises the request.
  void Answer(const std::string& button, const std::string& yes) {
    form.Handle(button);
    form.Handle(yes);
    form.Timer1Timer();
  }
  // Confirms more than a download sent, which does no harm, and acknowledges in the controller's
  // slot. Values are left alone, so after a download a read finds the very words that were sent.
  void Confirm_all() {
    for (auto& w : Converter_common_words) w.Confirmed = 1;
    for (auto& d : Converter_device_words)
      for (auto& w : d) w.Confirmed = 1;
    Channel_table[4].Slot[1].Conf_ack = 1;
  }
  Test_folder dir;
  Recording_dialogs dialogs;
  TForm17_IEC_converter_config form;
};

TEST_F(Converter_window_test, TheCommonWordsGoOutAndComeBackAsShown) {
  // Both addresses are 5 so that their coding can be told apart: the IEC address is sent less 1,
  // as word value 4, and the DNP address as it is.
  form.Comp("Edit1").text = "5";
  form.Comp("Edit3").text = "5";
  // Only the number in front counts when sending. The read below writes the choice in its own
  // form, "8 - 19200", so the text need not come back letter for letter.
  form.Comp("ComboBox1").text = "8 (19200)";
  // The version is shown from the word's hexadecimal digits, 0x0102 as "0.1.02", and the download
  // turns the label back into the same word.
  form.Comp("Label_version").text = Converter_version_text(0x0102);
  EXPECT_EQ(form.Comp("Label_version").text, "0.1.02");
  Answer("Button2", "Jah1");
  EXPECT_EQ(form.Comp("Label_common_status").text, "Oota kuni andmeid saadetakse");
  EXPECT_EQ(Converter_common_words[2].Value, 4) << "IEC link address 5 goes as 4";
  EXPECT_EQ(Converter_common_words[20].Value, 5) << "DNP link address as typed";
  EXPECT_EQ(Converter_common_words[1].Value, 8);
  EXPECT_EQ(Converter_common_words[9].Value, 0x0102) << "the version as read";
  EXPECT_EQ(Converter_common_write, 1);
  EXPECT_EQ(form.Transfer().write_countdown, 300) << "the master's time on a GPRS line";
  Confirm_all();
  form.Timer1Timer();
  EXPECT_EQ(form.Comp("Label_common_status").text, "OK");
  EXPECT_EQ(Converter_common_write, 0);
  EXPECT_FALSE(Tool_transfer_running());

  // Read back: the texts of the controls.
  form.Handle("Button1");
  EXPECT_EQ(Converter_read_active, 1);
  EXPECT_EQ(Tool_words_expected, 960);
  // Changed after the download, so "2 - Even parity" can come only from the words of this read and
  // not from what the window showed before.
  Converter_common_words[8].Value = 2;
  Confirm_all();
  form.Timer1Timer();
  EXPECT_EQ(form.Comp("Edit1").text, "5");
  EXPECT_EQ(form.Comp("ComboBox1").text, "8 - 19200");
  EXPECT_EQ(form.Comp("ComboBox3").text, "2 - Even parity");
  EXPECT_EQ(form.Comp("Label_version").text, "0.1.02");
  EXPECT_EQ(Converter_read_active, 0);
}

TEST_F(Converter_window_test, TheDeviceAndObjectCountsFollowTheDeviceRowsTheOperatorTypes) {
  // Typed as the grid's editor puts them: the cell, then the window told.
  auto type = [&](size_t row, size_t column, const std::string& text) {
    form.Grid("StringGrid1").Set_cell(column, row, text);
    form.Cell_edited("StringGrid1", column, row);
  };
  struct Step {
    size_t row, column;
    const char* text;
    const char* devices;
    const char* objects;
  };
  // Counting starts at row 1 and stops at the first row without objects. Row 4 with 5 objects adds
  // nothing while row 3 is empty; once row 3 gets 1, the total is 3 + 4 + 1 + 5 = 13 over four
  // devices. Emptying row 2 drops it to 3, although rows 3 and 4 keep their numbers.
  const Step steps[] = {
      {1, 2, "3", "1", "3"},
      {2, 2, "4", "2", "7"},
      {4, 2, "5", "2", "7"},   // after a row without objects: not polled
      {3, 2, "1", "4", "13"},
      {2, 2, "0", "1", "3"},   // the walk ends at the emptied row
      {2, 2, "4", "4", "13"},
      {2, 1, "22", "4", "13"}, // an address changes no count
  };
  for (const Step& s : steps) {
    type(s.row, s.column, s.text);
    EXPECT_EQ(form.Comp("Label_devices").text, s.devices) << s.row << "/" << s.text;
    EXPECT_EQ(form.Comp("Label_objects").text, s.objects) << s.row << "/" << s.text;
  }
  Answer("Button2", "Jah1");
  EXPECT_EQ(Converter_common_words[22].Value, 4);
  EXPECT_EQ(Converter_common_words[23].Value, 13);
  Confirm_all();
  form.Timer1Timer();
  EXPECT_EQ(form.Comp("Label_common_status").text, "OK");

  // A read shows what the converter holds, whatever its device rows say.
  form.Handle("Button1");
  Confirm_all();
  // The stored counts 2 and 9 are made to contradict the device rows, which hold a single object
  // in device 1. The labels must follow the converter's words 22 and 23 after a read, so that the
  // operator sees what is really in it.
  Converter_common_words[22].Value = 2;
  Converter_common_words[23].Value = 9;
  for (int d = 1; d <= 6; ++d) Converter_device_words[d][2].Value = 0;
  Converter_device_words[1][2].Value = 1;
  form.Timer1Timer();
  EXPECT_EQ(form.Comp("Label_read_status").text, "OK");
  EXPECT_EQ(form.Comp("Label_devices").text, "2");
  EXPECT_EQ(form.Comp("Label_objects").text, "9");
  // Downloading the device rows sends their counts with the next common block.
  Answer("Button3", "Jah2");
  EXPECT_EQ(form.Comp("Label_devices").text, "1");
  EXPECT_EQ(form.Comp("Label_objects").text, "1");
}

TEST_F(Converter_window_test, AValuePastAWordStopsTheDownloadNamingItsField) {
  form.Comp("Edit4").text = "70000";
  Answer("Button2", "Jah1");
  EXPECT_EQ(form.Comp("Label_common_status").text,
            "Küsitluse periood [ms] \"70000\": oodatakse täisarvu vahemikus 0 kuni 65535");
  EXPECT_EQ(Channel_table[4].Conf_request, 0);
  form.Comp("Edit4").text = "250";
  // Rows set as a whole do not pass the check made on a typed cell, so the address 70000 reaches
  // the download and is caught by the packing, which names the row.
  form.Set_device_row(1, {"1", "10", "1", "1", "0", "0"});
  form.Set_object_rows({{"1", "1", "AI", "70000", "Y", "20"}});
  Answer("Button4", "Jah3");
  EXPECT_EQ(form.Comp("Label_device_status").text, "Viga tabelite lugemisel! 1. rida");
  EXPECT_FALSE(Tool_transfer_running());
}

// A common box takes only digits its word can hold, refused key by key as
// the view hands each change over, with the range in the window's language;
// the box keeps what it held.
TEST_F(Converter_window_test, ACommonBoxRefusesAtTypingWhatItsWordCannotHold) {
  // Each key is given as the full text of the box after it, built on what the box had kept. After
  // "5x" is refused the box is back at "5", and a later entry goes on from there.
  struct Case {
    const char* box;
    std::vector<const char*> keys;  // the box's text after each key, on what it kept
    const char* shown;
    std::vector<std::string> refusals;
  };
  const std::string link = "IEC link aadr. ";
  // The IEC address runs from 1 to 65536 because it is sent less 1, which fills a word exactly.
  // The other boxes go out as they are and end at 65535.
  const std::string from_1 = ": oodatakse täisarvu vahemikus 1 kuni 65536";
  const std::string from_0 = ": oodatakse täisarvu vahemikus 0 kuni 65535";
  const Case cases[] = {
      {"Edit1", {"-", "5", "5x"}, "5", {link + "\"-\"" + from_1, link + "\"5x\"" + from_1}},
      {"Edit1", {"0"}, "", {link + "\"0\"" + from_1}},
      {"Edit1", {"6", "65", "655", "6553", "65536"}, "65536", {}},
      {"Edit1", {"6", "65", "655", "6553", "65537"}, "6553", {link + "\"65537\"" + from_1}},
      {"Edit2", {"a"}, "", {"Viide \"a\"" + from_0}},
      {"Edit3", {"1", "12", "12 "}, "12", {"DNP link aadr. \"12 \"" + from_0}},
      {"Edit4", {"7", "70", "700", "7000", "70000"}, "7000", {"Küsitluse periood [ms] \"70000\"" + from_0}},
      {"Edit5", {"3", "", "0"}, "0", {}},
      {"Edit6", {"1", "1,", "15"}, "15", {"Lühike pulss [ms] \"1,\"" + from_0}},
      {"Edit7", {"6", "65", "655", "6553", "65535"}, "65535", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.box) + " " + c.keys.back());
    form.Set_text(c.box, "");
    dialogs.messages.clear();
    // The text is changed first and the handler told afterwards, the order in which the view
    // reports a change. A refusal then puts the earlier text back.
    for (const char* after : c.keys) {
      form.Comp(c.box).text = after;
      form.Handle(std::string(c.box) + "Change");
    }
    EXPECT_EQ(form.Comp(c.box).text, c.shown);
    EXPECT_EQ(dialogs.messages, c.refusals);
  }
  // The refusal names the box by the caption the window shows now.
  form.Comp("Label3").text = "IEC link addr.:";
  form.Set_text("Edit1", "");
  dialogs.messages.clear();
  form.Comp("Edit1").text = "x";
  form.Handle("Edit1Change");
  EXPECT_EQ(dialogs.messages, std::vector<std::string>{"IEC link addr. \"x\"" + from_1});
  // A terms file that retitles the window into English: its captions and
  // its own refusal.
  std::string terms;
  // A term's number is its line in the file. The lines with "*" bring the two wanted terms to 293,
  // the window's title, and 298, the address caption.
  for (int n = 1; n <= 298; ++n)
    terms += n == 293 ? "DNP - IEC converter configuration;\r\n" : n == 298 ? "IEC link address:;\r\n" : "*\r\n";
  dir.Write("terms.txt", terms);
  Register_window_factory("TForm17_IEC_converter_config", [] { return std::make_unique<TForm17_IEC_converter_config>(); });
  // The cast to a reference throws if the factory made another window, so a mistake shows at once
  // and not as a null pointer used later.
  auto& english = dynamic_cast<TForm17_IEC_converter_config&>(*Create_window("TForm17_IEC_converter_config"));
  Load_terms_file();
  ASSERT_EQ(english.caption, "DNP - IEC converter configuration");
  dialogs.messages.clear();
  english.Comp("Edit1").text = "0";
  english.Handle("Edit1Change");
  EXPECT_EQ(dialogs.messages,
            std::vector<std::string>{"IEC link address \"0\": a whole number from 1 to 65536 is expected"});
}

// A box the operator could not have typed (a hand-made copy, a window
// filled before) stops the download naming the range; nothing goes out.
TEST_F(Converter_window_test, TheDownloadSendsNoCommonValueTypedWrong) {
  struct Case {
    const char* box;
    const char* text;
    const char* status;
  };
  const Case cases[] = {
      {"Edit1", "-5x", "IEC link aadr. \"-5x\": oodatakse täisarvu vahemikus 1 kuni 65536"},
      {"Edit1", "0", "IEC link aadr. \"0\": oodatakse täisarvu vahemikus 1 kuni 65536"},
      {"Edit1", "", "IEC link aadr. \"\": oodatakse täisarvu vahemikus 1 kuni 65536"},
      {"Edit2", "abc", "Viide \"abc\": oodatakse täisarvu vahemikus 0 kuni 65535"},
      {"Edit6", " 15", "Lühike pulss [ms] \" 15\": oodatakse täisarvu vahemikus 0 kuni 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.box) + " \"" + c.text + "\"");
    // A marker in each common word. Words 2, 10 and 26 belong to Edit1, Edit2 and Edit6, and
    // finding 0x1234 there shows that the boxes are all checked before the first word is written.
    for (auto& w : Converter_common_words) w.Value = 0x1234;
    form.Set_text("Edit1", "5");
    // Set without the change handler, so the wrong text stays in the box as if it had come from
    // elsewhere. Edit1 is given a good address first, which makes this box the only fault.
    form.Comp(c.box).text = c.text;
    Answer("Button2", "Jah1");
    EXPECT_EQ(form.Comp("Label_common_status").text, c.status);
    EXPECT_EQ(Channel_table[4].Conf_request, 0);
    EXPECT_FALSE(Tool_transfer_running());
    for (int w : {2, 10, 26}) EXPECT_EQ(Converter_common_words[w].Value, 0x1234) << "word " << w;
    form.Set_text(c.box, "");
  }
  // What the boxes hold once mended goes out as typed; an empty box is 0.
  form.Set_text("Edit1", "65536");
  form.Set_text("Edit2", "");
  form.Set_text("Edit6", "15");
  Answer("Button2", "Jah1");
  EXPECT_EQ(form.Comp("Label_common_status").text, "Oota kuni andmeid saadetakse");
  EXPECT_EQ(Converter_common_words[2].Value, 0xFFFF);
  EXPECT_EQ(Converter_common_words[10].Value, 0);
  EXPECT_EQ(Converter_common_words[26].Value, 15);
  Confirm_all();
  form.Timer1Timer();
  // Read back, the highest address shows as the box took it.
  form.Set_text("Edit1", "5");
  form.Handle("Button1");
  Confirm_all();
  form.Timer1Timer();
  EXPECT_EQ(form.Comp("Edit1").text, "65536");
}

// The copy holds what the boxes took; a copy with a value a box cannot hold
// is refused before the window changes.
TEST_F(Converter_window_test, ACopyKeepsOnlyWhatTheBoxesTook) {
  form.Set_text("Edit1", "");
  // The middle text is refused and the box stays at "1", so "12" is the next key on what was kept.
  for (const char* typed : {"1", "1-", "12"}) {
    form.Comp("Edit1").text = typed;
    form.Handle("Edit1Change");
  }
  form.Comp("Edit4").text = "250";
  form.Handle("Edit4Change");
  dialogs.files.push_back(dir / "c.txt");
  form.Handle("Button6");
  EXPECT_EQ(form.Comp("Label_read_status").text, "OK");
  std::string text;
  ASSERT_TRUE(Read_binary_file(dir / "c.txt", text));
  const std::vector<std::string> lines = Split_text_lines(text);
  ASSERT_GT(lines.size(), 15u);
  EXPECT_EQ(lines[2], "12") << "the IEC link address as the box took it";
  EXPECT_EQ(lines[15], "250") << "the poll period";

  struct Case {
    size_t line;
    const char* text;
    const char* status;
  };
  const Case cases[] = {
      {2, "-5x", "Viga reservkoopia lugemisel: IEC link aadr. \"-5x\": oodatakse täisarvu vahemikus 1 kuni 65536"},
      {2, "0", "Viga reservkoopia lugemisel: IEC link aadr. \"0\": oodatakse täisarvu vahemikus 1 kuni 65536"},
      {15, "70000",
       "Viga reservkoopia lugemisel: Küsitluse periood [ms] \"70000\": oodatakse täisarvu vahemikus 0 kuni 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> edited = lines;
    edited[c.line] = c.text;
    std::string out;
    for (const std::string& l : edited) out += l + "\r\n";
    std::string error;
    ASSERT_TRUE(Replace_file(dir / "bad.txt", out, error));
    form.Set_text("Edit1", "7");
    form.Set_text("Edit4", "9");
    form.Set_object_rows({});
    dialogs.files.push_back(dir / "bad.txt");
    form.Handle("Button7");
    EXPECT_EQ(form.Comp("Label_read_status").text, c.status);
    EXPECT_EQ(form.Comp("Edit1").text, "7");
    EXPECT_EQ(form.Comp("Edit4").text, "9");
  }
}

// A number its converter word cannot hold is refused in the grid where it
// is typed, with the range in the window's language: the cell gets back
// what it held, and the download sends what the grids show.
TEST_F(Converter_window_test, ANumberItsWordCannotHoldIsRefusedWhereItIsTyped) {
  form.Set_device_row(1, {"1", "10", "1", "1", "0", "0"});
  form.Set_object_rows({{"1", "1", "AI", "100", "Y", "20"}});
  struct Case {
    const char* grid;
    size_t column, row;
    const char* typed;
    const char* shown;
    const char* refusal;  // "" when taken
  };
  // The cases build on one another: the 65535 taken in the third stays in the cell. The last
  // column of an object ends at 32767 because the top bit of its word marks an object that is not
  // in use. Column 4 is a yes or no text and accepts anything.
  const Case cases[] = {
      {"StringGrid1", 1, 1, "70000", "10", "Aadress: oodatakse täisarvu vahemikus 0 kuni 65535"},
      {"StringGrid1", 1, 1, "-3", "10", "Aadress: oodatakse täisarvu vahemikus 0 kuni 65535"},
      {"StringGrid1", 1, 1, "65535", "65535", ""},
      {"StringGrid1", 3, 1, "99999999999", "1", "AI-de arv.: oodatakse täisarvu vahemikus 0 kuni 65535"},
      {"StringGrid2", 3, 1, "65536", "100", "Obj. aadr.: oodatakse täisarvu vahemikus 0 kuni 65535"},
      {"StringGrid2", 3, 1, "65534", "65534", ""},
      {"StringGrid2", 5, 1, "32768", "20", "Abs. loks: oodatakse täisarvu vahemikus 0 kuni 32767"},
      {"StringGrid2", 5, 1, "32767", "32767", ""},
      {"StringGrid2", 4, 1, "70000", "70000", ""},  // not a number of a word
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.grid) + " " + c.typed);
    dialogs.messages.clear();
    // Tells the window which cell is about to change, so that it can note the old text. Without it
    // a refusal would have nothing to put back.
    form.Cell_before_edit(c.grid, c.column, c.row);
    form.Grid(c.grid).Set_cell(c.column, c.row, c.typed);
    form.Cell_edited(c.grid, c.column, c.row);
    EXPECT_EQ(form.Grid(c.grid).Cell(c.column, c.row), c.shown);
    EXPECT_EQ(dialogs.messages, std::string(c.refusal).empty() ? std::vector<std::string>{}
                                                               : std::vector<std::string>{c.refusal});
  }
  // The last case left "70000" in the in-use column. With "Y" again the word goes out without the
  // top bit, as 32767 and not with 0x8000 added.
  form.Grid("StringGrid2").Set_cell(4, 1, "Y");
  Answer("Button4", "Jah3");
  EXPECT_EQ(Converter_device_words[1][9].Value, 65534) << "the first AI's address";
  EXPECT_EQ(Converter_device_words[1][10].Value, 32767) << "its deadband, in use";
}

TEST_F(Converter_window_test, ObjectRowsFillTheirDevicesSlotsAndAStrangerStopsTheDownload) {
  // The columns are number, address, objects, AI, BI and CNT, so device 1 has two AI and one BI.
  // In the words the slots come as AI, CNT, BI, two words each: 48 AI slots from word 9, 8
  // counters from 9 + 96 = 105 and 6 BI slots from 105 + 16 = 121, which ends at word 132.
  form.Set_device_row(1, {"1", "10", "3", "2", "1", "0"});
  form.Set_device_row(2, {"2", "11", "1", "1", "0", "0"});
  form.Set_device_row(3, {"3", "12", "0", "0", "0", "0"});
  form.Set_device_row(4, {"4", "13", "5", "5", "0", "0"});  // after the end
  form.Set_object_rows({{"1", "1", "AI", "100", "Y", "20"},
                        {"2", "1", "AI", "101", "N", "0"},
                        {"3", "1", "BI", "102", "j", ""},
                        {"4", "2", "AI", "200", "Y", "5"}});
  Converter_device_words[4][1].Value = 0x4444;
  Answer("Button4", "Jah3");
  EXPECT_EQ(Converter_devices_write, 1);
  EXPECT_EQ(Converter_device_words[1][9].Value, 100);
  EXPECT_EQ(Converter_device_words[1][10].Value, 20);
  // The second AI slot takes words 11 and 12. An object marked "N" has the top bit set over its
  // deadband of 0, hence 0x8000.
  EXPECT_EQ(Converter_device_words[1][12].Value, 0x8000) << "not in use";
  EXPECT_EQ(Converter_device_words[1][121].Value, 102) << "BI slots after the AI and CNT ones";
  EXPECT_EQ(Converter_device_words[2][9].Value, 200);
  EXPECT_EQ(Converter_device_words[4][1].Value, 0x4444) << "the walk ended at device 3";
  Confirm_all();
  form.Timer1Timer();
  EXPECT_EQ(form.Comp("Label_device_status").text, "OK");

  // Device 1 has AI slots still to fill when a row of device 2 comes.
  form.Set_device_row(1, {"1", "10", "3", "3", "0", "0"});
  Converter_device_words[2][9].Value = 0x2222;
  form.Set_object_rows({{"1", "1", "AI", "100", "Y", "20"}, {"2", "2", "AI", "200", "Y", "5"}});
  Answer("Button4", "Jah3");
  EXPECT_EQ(form.Comp("Label_device_status").text, "Viga tabelite lugemisel! 2. rida");
  EXPECT_EQ(Converter_devices_write, 0);
  EXPECT_EQ(Channel_table[4].Conf_request, 0) << "nothing goes out";
  EXPECT_EQ(Converter_device_words[2][9].Value, 0x2222);
}

// The object rows fill the slots in the device rows' order: AI, CNT, BI. A
// row whose type is not the slot's, or a row no slot takes, stops the
// download naming its row, and nothing goes out; blanks and case in the
// type and an empty row at the end are no such fault.
TEST_F(Converter_window_test, AnObjectRowOfAnotherTypeOrWithoutASlotStopsTheDownload) {
  // 48 + 8 + 6 = 62 objects for each of 6 devices give 372 rows, all that the converter has places
  // for.
  std::vector<Converter_row> copy_of_six;  // a full copy's objects, each device's slots in order
  for (int d = 1; d <= 6; ++d)
    for (const auto& [type, slots] : {std::pair{"AI", 48}, std::pair{"CNT", 8}, std::pair{"BI", 6}})
      for (int s = 0; s < slots; ++s)
        copy_of_six.push_back({std::to_string(copy_of_six.size() + 1), std::to_string(d), type,
                               std::to_string(100 * d + s), "Y", type == std::string("BI") ? "" : "5"});
  ASSERT_EQ(copy_of_six.size(), 372u);
  const Converter_row no_device = {"", "", "", "", "", ""};
  struct Case {
    const char* what;
    Converter_row device1;  // Nr., address, objects, AI, BI, CNT
    std::vector<Converter_row> objects;
    const char* status;  // nullptr: sent
  };
  // The status names the first row at fault when a row does not fit, and the device with the
  // number of its missing objects when the rows run out before the slots. In the first case row 2
  // is an AI where the BI slot is due, so row 2 is named although row 3 is the one left over.
  const Case cases[] = {
      {"an AI row in the BI slot, the BI row left over", {"1", "10", "2", "1", "1", "0"},
       {{"1", "1", "AI", "100", "Y", "5"}, {"2", "1", "AI", "101", "Y", "5"}, {"3", "1", "BI", "200", "Y", ""}},
       "Viga tabelite lugemisel! 2. rida"},
      {"a counter in an AI slot", {"1", "10", "2", "1", "0", "1"},
       {{"1", "1", "CNT", "300", "Y", "5"}, {"2", "1", "AI", "100", "Y", "5"}}, "Viga tabelite lugemisel! 1. rida"},
      {"no device row: every row is left over", no_device, copy_of_six, "Viga tabelite lugemisel! 1. rida"},
      {"a row past the device's counts", {"1", "10", "1", "1", "0", "0"},
       {{"1", "1", "AI", "100", "Y", "5"}, {"2", "1", "AI", "101", "Y", "5"}}, "Viga tabelite lugemisel! 2. rida"},
      {"a row without a type", {"1", "10", "1", "1", "0", "0"}, {{"1", "1", "", "100", "Y", "5"}},
       "Viga tabelite lugemisel! 1. rida"},
      {"rows too few for the device's slots, its BI slot left", {"1", "10", "3", "2", "1", "0"},
       {{"1", "1", "AI", "100", "Y", "5"}, {"2", "1", "AI", "101", "Y", "5"}},
       "Viga tabelite lugemisel! 1. seade: puuduvaid objekte 1"},
      {"no rows for a device's objects", {"1", "10", "3", "2", "1", "0"}, {},
       "Viga tabelite lugemisel! 1. seade: puuduvaid objekte 3"},
      {"types as typed, an empty row at the end", {"1", "10", "3", "1", "1", "1"},
       {{"1", "1", " ai", "100", "Y", "5"}, {"2", "1", "Cnt", "300", "Y", "5"}, {"3", "1", "BI ", "200", "Y", ""},
        {"", "", "", "", "", ""}},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A download still running would make the next case fail for the wrong reason, so one that
    // went out is completed first.
    if (Tool_transfer_running()) {  // a case before went out
      Confirm_all();
      form.Timer1Timer();
    }
    Reset_tool_hand_over();
    form.Comp("Label_device_status").text.clear();
    form.Set_device_row(1, c.device1);
    for (int d = 2; d <= 6; ++d) form.Set_device_row(d, no_device);
    form.Set_object_rows(c.objects);
    // Word 121 is the first BI slot. The marker there must survive each refused case, even those
    // whose earlier rows were in order.
    Converter_device_words[1][121].Value = 0x1111;
    Answer("Button4", "Jah3");
    if (c.status) {
      EXPECT_EQ(form.Comp("Label_device_status").text, c.status);
      EXPECT_EQ(Converter_devices_write, 0);
      EXPECT_EQ(Channel_table[4].Conf_request, 0) << "nothing goes out";
      EXPECT_EQ(Converter_device_words[1][121].Value, 0x1111) << "no slot changed";
      continue;
    }
    EXPECT_EQ(Converter_devices_write, 1);
    // The three rows land in the first slot of their type: AI at word 9, CNT at 105 and BI at 121.
    // Blanks around the type and small letters make no difference.
    EXPECT_EQ(Converter_device_words[1][9].Value, 100);
    EXPECT_EQ(Converter_device_words[1][105].Value, 300);
    EXPECT_EQ(Converter_device_words[1][121].Value, 200);
    Confirm_all();
    form.Timer1Timer();
    EXPECT_EQ(form.Comp("Label_device_status").text, "OK");
  }
}

// Only the rows before the first one without objects are sent, so device 3 stays out in spite of
// its 5 objects. This download does not demand that the object rows match; it empties that grid,
// and the rows have to be entered or read again for the new devices.
TEST_F(Converter_window_test, TheDeviceDownloadTakesTheRowsUpToTheFirstWithoutObjects) {
  form.Set_device_row(1, {"1", "10", "3", "2", "1", "0"});
  form.Set_device_row(2, {"2", "11", "0", "0", "0", "0"});
  form.Set_device_row(3, {"3", "12", "5", "5", "0", "0"});
  form.Set_object_rows({{"1", "1", "AI", "100", "Y", "20"}});
  Answer("Button3", "Jah2");
  EXPECT_EQ(Converter_device_words[1][1].Value, 10);
  EXPECT_EQ(Converter_device_words[1][2].Value, 3);
  EXPECT_EQ(Converter_device_words[3][1].Value, 0);
  EXPECT_TRUE(form.Object_rows().empty()) << "the object grid is emptied";
  EXPECT_EQ(Channel_table[4].Conf_write_contr, 7);
}

TEST_F(Converter_window_test, AReadBuildsTheObjectRowsOfEachDevice) {
  form.Handle("Button1");
  Confirm_all();
  // 0xFFFF in an address word marks an empty slot, so all slots start out empty and the test fills
  // in two.
  for (int d = 1; d <= 6; ++d)
    for (int w = 1; w <= 132; ++w) Converter_device_words[d][w].Value = 0xFFFF;
  auto& d1 = Converter_device_words[1];
  // Words 1 to 5 are the address, the number of objects and the AI, BI and CNT counts. 0x8005 is
  // an object not in use with deadband 5, shown as "N" and "5".
  d1[1].Value = 30, d1[2].Value = 3, d1[3].Value = 2, d1[4].Value = 1, d1[5].Value = 0;
  d1[9].Value = 100, d1[10].Value = 0x8005;
  d1[11].Value = 0xFFFF;  // an empty slot is skipped
  d1[121].Value = 300, d1[122].Value = 0;
  for (int d = 2; d <= 6; ++d)
    for (int w = 1; w <= 5; ++w) Converter_device_words[d][w].Value = 0;
  // Device 2 has no objects, so a slot word of its that was never confirmed does not spoil the
  // read.
  Converter_device_words[2][9].Confirmed = 0;
  form.Timer1Timer();
  EXPECT_EQ(form.Comp("Label_read_status").text, "OK");
  const std::vector<Converter_row> rows = form.Object_rows();
  // The device claims three objects, but its second AI slot is empty and makes no row. The rows
  // are numbered as they are found, so the BI object becomes number 2, with a blank deadband.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Converter_row{"1", "1", "AI", "100", "N", "5"}));
  EXPECT_EQ(rows[1], (Converter_row{"2", "1", "BI", "300", "Y", ""}));
  EXPECT_EQ(form.Device_row(1), (Converter_row{"1", "30", "3", "2", "1", "0"}));
}

TEST_F(Converter_window_test, ACopyIsReadWholeAndCheckedBeforeItReplacesTheWindow) {
  form.Comp("Edit4").text = "250";
  form.Set_device_row(1, {"1", "10", "3", "2", "1", "0"});
  form.Set_object_rows({{"1", "1", "AI", "100", "Y", "20"}});
  dialogs.files.push_back(dir / "c.txt");
  form.Handle("Button6");
  EXPECT_EQ(form.Comp("Label_read_status").text, "OK");
  std::string text;
  ASSERT_TRUE(Read_binary_file(dir / "c.txt", text));
  // The heading's 8 characters and its line break make the 10 bytes compared. In the rows each
  // piece is followed by a comma and a blank, the last one too, which later lets a whole row be
  // told from a cut one.
  EXPECT_EQ(text.substr(0, 10), "[Common]\r\n");
  EXPECT_NE(text.find("[DNP devices]\r\n1, 10, 3, 2, 1, 0, \r\n"), std::string::npos);

  form.Comp("Edit4").text = "1";
  form.Set_object_rows({});
  dialogs.files.push_back(dir / "c.txt");
  form.Handle("Button7");
  EXPECT_EQ(form.Comp("Edit4").text, "250");
  ASSERT_EQ(form.Object_rows().size(), 1u);

  // An empty last line is one empty object row; a cut copy changes nothing.
  std::string error;
  // The extra line break makes one more line after the last object, and that line counts as a row
  // of empty fields: 1 + 1 = 2.
  ASSERT_TRUE(Replace_file(dir / "e.txt", text + "\r\n", error));
  dialogs.files.push_back(dir / "e.txt");
  form.Handle("Button7");
  EXPECT_EQ(form.Object_rows().size(), 2u);
  ASSERT_TRUE(Replace_file(dir / "cut.txt", text.substr(0, text.find("[DNP devices]")), error));
  form.Comp("Edit4").text = "9";
  dialogs.files.push_back(dir / "cut.txt");
  form.Handle("Button7");
  EXPECT_EQ(form.Comp("Label_read_status").text,
            "Viga reservkoopia lugemisel: the copy ends before \"[DNP devices]\" (line 34)");
  EXPECT_EQ(form.Comp("Edit4").text, "9");
  // No file name is left in the queue, so the question counts as cancelled, and the window reports
  // that no copy was made.
  form.Handle("Button6");  // cancelled
  EXPECT_EQ(form.Comp("Label_read_status").text, "Viga reservkoopia tegemisel");
}

// A copy cut short inside its object rows, or a file that is no copy,
// leaves the window as it was and names the line.
TEST_F(Converter_window_test, ACopyCutShortOrMalformedKeepsTheWindow) {
  form.Comp("Edit4").text = "250";
  form.Set_object_rows({{"1", "1", "AI", "100", "Y", "20"}, {"2", "1", "AI", "101", "N", "30"}});
  dialogs.files.push_back(dir / "c.txt");
  form.Handle("Button6");
  std::string text;
  ASSERT_TRUE(Read_binary_file(dir / "c.txt", text));
  const std::string last = "2, 1, AI, 101, N, 30, \r\n";
  ASSERT_EQ(text.substr(text.size() - last.size()), last);
  const std::string kept = "Viga reservkoopia lugemisel: ";
  // The sixth comma decides. Cutting 4 bytes takes the comma, blank and line break and leaves five
  // commas, so the row is unfinished; cutting 3 leaves the comma, and the row is complete without
  // its line break.
  const struct {
    std::string bytes;
    std::string status;  // "" when the copy loads
  } cases[] = {
      {text.substr(0, text.size() - last.size() + 12), kept + "the copy ends inside an object row (line 43)"},
      {text.substr(0, text.size() - 4), kept + "the copy ends inside an object row (line 43)"},
      {text.substr(0, text.size() - last.size() + 1), kept + "the copy ends inside an object row (line 43)"},
      {text.substr(0, text.size() - 3), ""},  // its sixth comma: the row is whole
      {text.substr(0, text.size() - 1), ""},
      {text.substr(0, text.find("\r\n[Objects]") + 6), kept + "\"[Objects]\" is missing (line 41)"},
      {"PK\x03\x04\x14\0\0\0\x08\0" + text, kept + "\"[Common]\" is missing (line 1)"},
      {"", kept + "the copy ends before \"[Common]\" (line 1)"},
      // Short rows past the converter's places: not a grid of thousands.
      {[&] {
         std::string many = text;
         for (int k = 0; k < 400; ++k) many += "1, 1, AI, 1, Y, 0, \r\n";
         return many;
       }(),
       kept + "the copy holds more object rows than the converter's " + std::to_string(Converter_copy_max_objects) +
           " (line " + std::to_string(41 + Converter_copy_max_objects + 1) + ")"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    form.Comp("Edit4").text = "9";
    // A row unlike those of the copy, so it is plain afterwards whether the window kept its own
    // rows or took any of the copy's.
    form.Set_object_rows({{"7", "2", "BI", "5", "Y", ""}});
    std::string error;
    ASSERT_TRUE(Replace_file(dir / "cut.txt", cases[i].bytes, error));
    dialogs.files.push_back(dir / "cut.txt");
    form.Handle("Button7");
    if (cases[i].status.empty()) {
      EXPECT_EQ(form.Comp("Label_read_status").text, "OK");
      EXPECT_EQ(form.Comp("Edit4").text, "250");
      ASSERT_EQ(form.Object_rows().size(), 2u);
      EXPECT_EQ(form.Object_rows()[1], (Converter_row{"2", "1", "AI", "101", "N", "30"}));
    } else {
      EXPECT_EQ(form.Comp("Label_read_status").text, cases[i].status);
      EXPECT_EQ(form.Comp("Edit4").text, "9");
      EXPECT_EQ(form.Object_rows(), (std::vector<Converter_row>{{"7", "2", "BI", "5", "Y", ""}}));
    }
  }
}

// A file past what a copy can hold is refused before it is read; up to the
// bound a copy loads.
TEST_F(Converter_window_test, ACopyPastWhatItCanHoldIsRefusedUnread) {
  form.Comp("Edit4").text = "250";
  form.Set_object_rows({{"1", "1", "AI", "100", "Y", "20"}});
  dialogs.files.push_back(dir / "c.txt");
  form.Handle("Button6");
  std::string text;
  ASSERT_TRUE(Read_binary_file(dir / "c.txt", text));
  // One whole copy with a single row, taken 372 times, counts the headings and common lines over
  // and over and is thus larger than a full copy could be. Even that stays under the bound.
  EXPECT_LT(static_cast<int64_t>(text.size()) * Converter_copy_max_objects, Converter_copy_max_bytes)
      << "a copy of every slot is well inside the bound";
  // What follows the last comma of a row is dropped: blanks there fill the
  // file to the size wanted.
  const auto padded = [&](int64_t size) {
    std::string bytes = text;
    // The blanks go in before the final line break, which is 2 bytes. The row keeps its six
    // commas, so the padded file still parses and only its size is put to the test.
    bytes.insert(bytes.size() - 2, static_cast<size_t>(size - static_cast<int64_t>(text.size())), ' ');
    return bytes;
  };
  std::string error;
  // The two files differ by a single byte on either side of the bound, which shows that a file of
  // exactly that size is still taken.
  ASSERT_TRUE(Replace_file(dir / "at.txt", padded(Converter_copy_max_bytes), error));
  ASSERT_TRUE(Replace_file(dir / "past.txt", padded(Converter_copy_max_bytes + 1), error));
  std::filesystem::copy_file(dir / "c.txt", dir / "huge.txt");
  std::filesystem::resize_file(dir / "huge.txt", uintmax_t{8} << 30);
  const std::string bound = " is larger than " + std::to_string(Converter_copy_max_bytes) + " bytes";
  const struct {
    const char* file;
    std::string status;
  } cases[] = {
      {"at.txt", "OK"},
      {"past.txt", "Viga reservkoopia lugemisel: " + dir / "past.txt" + bound},
      {"huge.txt", "Viga reservkoopia lugemisel: " + dir / "huge.txt" + bound},
  };
  for (const auto& [f, status] : cases) {
    SCOPED_TRACE(f);
    form.Comp("Edit4").text = "9";
    dialogs.files.push_back(dir / f);
    form.Handle("Button7");
    // Before a larger file is tried.
    ASSERT_EQ(form.Comp("Label_read_status").text, status);
    EXPECT_EQ(form.Comp("Edit4").text, status == "OK" ? "250" : "9");
  }
}

// A copy holds as many object rows as the converter has places, each line
// ended by its line break; one row more is refused, an empty line after the
// last row among them.
TEST(Converter_copy_text, ACopyHoldsAtMostTheConvertersPlaces) {
  Converter_copy c;
  for (int d = 0; d < 6; ++d) c.devices[d] = {std::to_string(d + 1), "1", "0", "0", "0", "0"};
  const Converter_row row{"1", "1", "AI", "100", "Y", "20"};
  // Sets the rows anew at each call, so the cases do not add up. The tail is put after the
  // finished text, where an editor might leave an empty line.
  const auto with_rows = [&](int n, const std::string& tail) {
    c.objects.assign(static_cast<size_t>(n), row);
    return Converter_copy_text(c) + tail;
  };
  const std::string refused = "the copy holds more object rows than the converter's 372 (line 414)";
  const struct {
    int rows;
    std::string tail;
    std::string why;  // "" when it loads
  } cases[] = {
      {Converter_copy_max_objects, "", ""},
      {Converter_copy_max_objects - 1, "\r\n", ""},  // the empty line is the last place's row
      {Converter_copy_max_objects + 1, "", refused},
      {Converter_copy_max_objects, "\r\n", refused},
  };
  ASSERT_EQ(Converter_copy_max_objects, 372);
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.rows) + (k.tail.empty() ? "" : " and an empty line"));
    std::string why;
    const auto copy = Parse_converter_copy(with_rows(k.rows, k.tail), why);
    if (k.why.empty()) {
      ASSERT_TRUE(copy) << why;
      // Both cases that load end with 372 rows: 372 written, or 371 and the empty line that counts
      // as one.
      EXPECT_EQ(copy->objects.size(), static_cast<size_t>(Converter_copy_max_objects));
    } else {
      EXPECT_FALSE(copy);
      EXPECT_EQ(why, k.why);
    }
  }
}

TEST(Converter_copy_text, PiecesAreCutAtCommasWithoutBlanks) {
  // Plain line feeds here, where the window writes a carriage return as well; the reader accepts
  // both.
  std::string text = "[Common]\n";
  for (int i = 2; i <= 33; ++i) text += "x\n";
  text += "[DNP devices]\n";
  // Eight pieces with blanks around some of them. A device row takes the first six and ignores the
  // rest.
  text += " 1 , 2,3,4,5,6,7,8\n";
  for (int i = 0; i < 5; ++i) text += "\n";
  text += "[Objects]\n";
  text += "a b,c\n";
  std::string why;
  // Without its line break and with a single comma the last row counts as cut. With the line break
  // the same short row is accepted below, and its missing pieces are left empty.
  EXPECT_FALSE(Parse_converter_copy(text.substr(0, text.size() - 1), why)) << "a file cut inside a row";
  EXPECT_EQ(why, "the copy ends inside an object row (line 42)");
  const auto copy = Parse_converter_copy(text);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->devices[0], (Converter_row{"1", "2", "3", "4", "5", "6"}));
  ASSERT_EQ(copy->objects.size(), 1u);
  // Blanks are dropped inside a piece as well as around it, so "a b" becomes "ab". The "c" has no
  // comma after it and is lost.
  EXPECT_EQ(copy->objects[0][0], "ab");
  EXPECT_EQ(copy->objects[0][1], "") << "the piece after the last comma is dropped";
  EXPECT_FALSE(Parse_converter_copy("[Common]\n"));
  // The way back from the shown version: the digits of "0.1.02" make 0x0102. A text with too many
  // parts or without numbers gives no word at all, so it cannot be taken for version 0.
  EXPECT_EQ(Converter_version_word("0.1.02"), 0x0102);
  EXPECT_FALSE(Converter_version_word("1.2.3.4.5"));
  EXPECT_FALSE(Converter_version_word("x"));
}

}  // namespace
