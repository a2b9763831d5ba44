// The gateway tool's transfers end to end: the real IEC master thread
// against a gateway written here from IEC 60870-5-101 (on a pseudo-terminal)
// and -104 (on loopback), with a parameter memory of its own. A download
// arrives word for word, a read rebuilds the shown image, and a reset
// reaches the gateway with its qualifier.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "config_tools/ExcelDialogKV8.h"
#include "config_tools/KV8ToExcel.h"
#include "config_tools/KV8_class.h"
#include "config_tools/KV8_conf.h"
#include "config_tools/KV8_formulas.h"
#include "config_tools/KV8_open_save.h"
#include "core/Code_tables.h"
#include "core/Command_hand_over.h"
#include "core/Command_codes.h"
#include "core/Form_model.h"
#include "core/Object_table.h"
#include "platform/Files.h"
#include "config_tools/Tool_services.h"
#include "core/Hand_over.h"
#include "core/Ticks.h"
#include "core/Tool_hand_over.h"
#include "platform/Main_loop.h"
#include "program/Shared_state.h"
#include "tests/Device_104.h"
#include "tests/FT12_slave.h"
#include "tests/IEC_master_thread.h"
#include "tests/KV8_copy_host.h"
#include "tests/KV8_excel_fixture.h"
#include "tests/Recording_dialogs.h"
#include "tests/Restoration_waits.h"
#include "tests/Test_folder.h"

namespace {

constexpr uint32_t Gateway_ioa = 0xEC00;

class KV8_gateway : public IEC_master_thread {
 protected:
  void SetUp() override {
    Reset_shared_state();
    IEC_master_line::SetUp();
    Shorten_master_waits();
    Create_KV8_config(20);
    Register_tool_windows(std::make_shared<Tool_services>(kv8));
    kv8.Number_text = "101";
    // The write's waits run the main loop as the real ones do; a write that
    // never ends is given up after half a minute instead of an hour.
    Set_delay_function([this](int ms) {
      Pump([] { return false; }, ms);
      if (++wait_steps == 60)
        for (int i = 0; i <= KV8_give_up_ticks; ++i) kv8.Timer1Timer();
    });
  }
  void TearDown() override {
    Set_delay_function(nullptr);
    Stop();
    window.reset();
    window_dialogs.reset();
    window_folder.reset();
    slave.reset();
    device.reset();
    if (master_fd >= 0) close(master_fd);
    if (slave_fd >= 0) close(slave_fd);
    IEC_master_line::TearDown();
    Reset_shared_state();
  }
  void On_pty() {
    char name[128] = {};
    ASSERT_EQ(openpty(&master_fd, &slave_fd, name, nullptr, nullptr), 0);
    Set_serial_port_factory(nullptr);
    Set_serial_port_map({{1, name}});
    Line(Protocol_iec, 1);
    slave = std::make_unique<Slave>(master_fd, false);
    slave->Add_station(1);
  }
  void On_loopback() {
    device = std::make_unique<Device_104>();
    ASSERT_TRUE(Pump([&] { return device->Ready(); }));
    Configure_IEC_104_line(Ch, Protocol_iec_tcp_ip, device->Port());
    Conf.delay_before_restoration_104[0] = 1;
  }
  std::map<uint32_t, uint16_t> Gateway_words() { return slave ? slave->Words() : device->Words(); }
  void Set_gateway_words(std::map<uint32_t, uint16_t> w) {
    slave ? slave->Set_words(std::move(w)) : device->Set_words(std::move(w));
  }
  std::vector<uint8_t> Gateway_resets() { return slave ? slave->Resets() : device->Resets(); }

  // The download, the read and the reset, one after the other.
  void Download_read_and_reset() {
    Start_thread_for_real();
    ASSERT_TRUE(Pump([] { return Channel_table[Ch].Slot[1].Contr_state == State_working; }));
    uint8_t a = 0, b = 0;
    for (int32_t w = 3; w <= 73; ++w) KV8_config()->Set_conf_word(w, static_cast<uint16_t>(0x5000 + w), a, b, 0xFFFF);
    ASSERT_TRUE(kv8.Write_words_wait(3, 73));
    const std::map<uint32_t, uint16_t> written = Gateway_words();
    ASSERT_EQ(written.size(), 71u);
    for (uint32_t w = 3; w <= 73; ++w) EXPECT_EQ(written.at(Gateway_ioa + w), 0x5000 + w) << w;
    EXPECT_FALSE(Tool_transfer_running());

    // The gateway's memory as another tool left it: device 0 with three
    // objects, one of them with up address 0x012345.
    std::map<uint32_t, uint16_t> memory;
    for (uint32_t w = 0; w < 600; ++w) memory[Gateway_ioa + w] = 0;
    memory[Gateway_ioa + 3] = 0x0777;
    memory[Gateway_ioa + 80] = 3;
    for (uint32_t d = 1; d < 20; ++d) memory[Gateway_ioa + 80 + 8 * d] = 1;
    memory[Gateway_ioa + 240 + 8 + 2] = 0x2345;
    memory[Gateway_ioa + 240 + 8 + 3] = 0x0001;
    Set_gateway_words(memory);
    ASSERT_TRUE(kv8.Read_from_KV8());
    ASSERT_TRUE(Pump([&] { return !kv8.Holding(); }));
    EXPECT_EQ(KV8_config()->Get_conf_word(3), 0x0777);
    EXPECT_EQ(KV8_config()->Device(0).objects, 3);
    EXPECT_EQ(KV8_config()->Objects_total(), 22);
    EXPECT_EQ(KV8_config()->Get_conf_word(250), 0x2345);
    EXPECT_EQ(KV8_config()->Get_conf_word(240 + 4), KV8_status_down_low) << "status objects set on the refresh";
    EXPECT_FALSE(kv8.Bar_visible);
    EXPECT_FALSE(Tool_transfer_running());

    EXPECT_EQ(kv8.Reset_controller(), Reset_outcome::Stored);
    ASSERT_TRUE(Pump([&] { return !Gateway_resets().empty(); }));
    EXPECT_EQ(Gateway_resets(), std::vector<uint8_t>{2});
  }

  // The general configuration written from the window to a gateway that
  // refuses it or never confirms it: the write ends failed at the first
  // frame, long before the give-up, with the words in the window's message;
  // nothing is stored, the area stays marked, no reset follows and the
  // transfer time is given back.
  void General_write_fails(Parameter_memory::Parameter_mode mode, const std::string& reason) {
    Start_thread_for_real();
    ASSERT_TRUE(Pump([] { return Channel_table[Ch].Slot[1].Contr_state == State_working; }));
    if (slave) slave->Set_parameter_mode(mode);
    if (device) device->Set_parameter_mode(mode);
    int steps = 0;
    // The frame's confirmation time runs on the core's seconds: one a step.
    Set_delay_function([&](int) {
      Pump([] { return false; }, 100);
      Count_up_to<uint16_t>(Channel_second_counters[Ch], 1000);
      ++steps;
    });
    Test_folder folder;
    Recording_dialogs dialogs;
    TKV8_form form(kv8, folder.Path());
    form.Set_number_field("101");
    form.Show();
    form.General_changed = form.Changed_since_reset = 1;
    ASSERT_TRUE(form.Handle("Button4"));
    ASSERT_TRUE(form.Handle("Button9"));
    const std::string label = form.Comp("Label26").text;
    EXPECT_EQ(label.rfind("Write general configuration failed: " + reason + " 3 to ", 0), 0u) << label;
    EXPECT_LT(steps, 40) << "within the frame's confirmation time";
    EXPECT_TRUE(Gateway_words().empty());
    EXPECT_EQ(form.General_changed, 1);
    EXPECT_EQ(Channel_table[Ch].Slot[1].Reset_code, 0) << "no automatic reset";
    EXPECT_EQ(Channel_table[Ch].Conf_timeout, 0);
    EXPECT_FALSE(Tool_transfer_running());
    EXPECT_TRUE(form.Kv8_idle());
    // The gateway takes words again: the next write goes through.
    if (slave) slave->Set_parameter_mode(Parameter_memory::Parameter_mode::confirm);
    if (device) device->Set_parameter_mode(Parameter_memory::Parameter_mode::confirm);
    ASSERT_TRUE(form.Handle("Button4"));
    ASSERT_TRUE(form.Handle("Button9"));
    EXPECT_EQ(Gateway_words().size(), 71u);
    EXPECT_EQ(form.General_changed, 0);
    // The folder gives the settings back as it goes: the thread reads them.
    Stop();
  }

  Parameter_memory& Gateway() { return slave ? static_cast<Parameter_memory&>(*slave) : *device; }
  // The frame's confirmation time runs on the core's seconds: one a step.
  void Count_seconds_in_waits(int& steps) {
    Set_delay_function([&steps](int) {
      Pump_main_loop([] { return false; }, 100);
      Count_up_to<uint16_t>(Channel_second_counters[Ch], 1000);
      ++steps;
    });
  }

  // A gateway that confirms every word in an ASDU of its own and refuses
  // word 30 among them: the window's write fails naming that word, nothing
  // goes out after its frame; the next write, all of it confirmed word by
  // word, succeeds and clears the old verdict from both labels.
  void Word_by_word_write() {
    Start_thread_for_real();
    ASSERT_TRUE(Pump([] { return Channel_table[Ch].Slot[1].Contr_state == State_working; }));
    Gateway().Set_parameter_mode(Parameter_memory::Parameter_mode::by_word);
    Gateway().Set_refused_word(Gateway_ioa + 30);
    int steps = 0;
    Count_seconds_in_waits(steps);
    Test_folder folder;
    Recording_dialogs dialogs;
    TKV8_form form(kv8, folder.Path());
    form.Set_number_field("101");
    form.Show();
    form.General_changed = form.Changed_since_reset = 1;
    ASSERT_TRUE(form.Handle("Button4"));
    ASSERT_TRUE(form.Handle("Button9"));
    EXPECT_EQ(form.Comp("Label26").text, "Write general configuration failed: The controller refused word 30");
    EXPECT_EQ(form.Comp("Label_message").text, "The controller refused word 30");
    std::map<uint32_t, uint16_t> words = Gateway_words();
    EXPECT_EQ(words.count(Gateway_ioa + 30), 0u);
    EXPECT_EQ(words.count(Gateway_ioa + 29), 1u) << "the words around it were confirmed";
    EXPECT_EQ(words.count(Gateway_ioa + 73), 0u) << "nothing after the refused word's frame";
    EXPECT_EQ(form.General_changed, 1);
    EXPECT_EQ(Channel_table[Ch].Slot[1].Reset_code, 0) << "no automatic reset";
    EXPECT_TRUE(form.Kv8_idle());

    Gateway().Set_refused_word(0);
    ASSERT_TRUE(form.Handle("Button4"));
    ASSERT_TRUE(form.Handle("Button9"));
    words = Gateway_words();
    EXPECT_EQ(words.size(), 71u);
    for (uint32_t w = 3; w <= 73; ++w) EXPECT_EQ(words.count(Gateway_ioa + w), 1u) << w;
    EXPECT_EQ(form.General_changed, 0);
    EXPECT_EQ(form.Comp("Label26").text, "") << "the old failure is not this write's";
    EXPECT_EQ(form.Comp("Label_message").text, "");
    EXPECT_LT(steps, 60);
    Stop();
  }

  // A read whose group interrogation the gateway never answers: Cancel
  // (the read button while it reads) ends it at once, and without it the
  // read is over a minute after the last word, not after the hour; the
  // window is idle again and a write goes through after either.
  void Silent_read() {
    Start_thread_for_real();
    ASSERT_TRUE(Pump([] { return Channel_table[Ch].Slot[1].Contr_state == State_working; }));
    Gateway().Set_read_silent(true);
    int steps = 0;
    Count_seconds_in_waits(steps);
    Test_folder folder;
    Recording_dialogs dialogs;
    TKV8_form form(kv8, folder.Path());
    form.Set_number_field("101");
    form.Show();
    const std::string caption = form.caption;
    for (const bool cancel : {true, false}) {
      SCOPED_TRACE(cancel ? "cancelled" : "given up");
      ASSERT_TRUE(form.Handle("Button1"));
      ASSERT_TRUE(form.Handle("Button9"));
      ASSERT_TRUE(kv8.Reading());
      EXPECT_EQ(form.Comp("Button1").text, "Cancel the read");
      ASSERT_TRUE(Pump([] { return Channel_table[Ch].Conf_request == 0 && Channel_table[Ch].Conf_timeout != 0; }))
          << "the master took the read: request " << int(Channel_table[Ch].Conf_request) << ", time "
          << Channel_table[Ch].Conf_timeout << ", state " << int(Channel_table[Ch].Slot[1].Contr_state) << ", reset "
          << int(Channel_table[Ch].Slot[1].Reset_code) << ", " << kv8.Message;
      if (cancel) {
        ASSERT_TRUE(form.Handle("Button1"));
        EXPECT_EQ(form.Comp("Label_message").text, "Cancelled");
      } else {
        for (int i = 0; i <= KV8_answer_ticks; ++i) kv8.Timer1Timer();
        EXPECT_EQ(form.Comp("Label_message").text, "No answer from the controller");
      }
      EXPECT_FALSE(kv8.Reading());
      EXPECT_EQ(form.caption, caption) << "the shown image is not the gateway's";
      EXPECT_EQ(form.Comp("Button1").text, "Read from KV8");
      EXPECT_FALSE(form.Comp("ProgressBar1").visible);
      EXPECT_FALSE(Tool_transfer_running());
      EXPECT_TRUE(form.Kv8_idle());
      EXPECT_EQ(Channel_table[Ch].Conf_timeout, 0) << "the master holds nothing back for it";
      Gateway().Set_words({});
      form.General_changed = 1;
      ASSERT_TRUE(form.Handle("Button4"));
      ASSERT_TRUE(form.Handle("Button9"));
      EXPECT_EQ(form.Comp("Label26").text, "");
      EXPECT_EQ(Gateway_words().size(), 71u) << "the next transfer is not refused";
    }
    Stop();
  }

  // A gateway memory as another tool left it, whole: device 0 with three
  // objects and the others with one, the object records' up addresses
  // 1000 + the object's index, word 3 = 0x0777.
  static std::map<uint32_t, uint16_t> Whole_memory() {
    std::map<uint32_t, uint16_t> memory;
    for (uint32_t w = 0; w < 600; ++w) memory[Gateway_ioa + w] = 0;
    memory[Gateway_ioa + 3] = 0x0777;
    memory[Gateway_ioa + 80] = 3;
    for (uint32_t d = 1; d < 20; ++d) memory[Gateway_ioa + 80 + 8 * d] = 1;
    for (uint32_t g = 0; g < 22; ++g) memory[Gateway_ioa + 240 + 8 * g + 2] = static_cast<uint16_t>(1000 + g);
    return memory;
  }
  // The shown image is Whole_memory's.
  void Expect_whole_memory_shown() {
    auto image = KV8_config();
    EXPECT_EQ(image->Get_conf_word(3), 0x0777);
    EXPECT_EQ(image->Device(0).objects, 3);
    EXPECT_EQ(image->Objects_total(), 22);
    for (int32_t g = 0; g < 22; ++g) EXPECT_EQ(image->Get_conf_word(240 + 8 * g + 2), 1000 + g) << g;
  }

  // The master started on a working gateway and the window open on it, as
  // an operator finds them.
  void Open_window() {
    Start_thread_for_real();
    ASSERT_TRUE(Pump([] { return Channel_table[Ch].Slot[1].Contr_state == State_working; }));
    window_folder.emplace();
    window_dialogs.emplace();
    window = std::make_unique<TKV8_form>(kv8, window_folder->Path());
    window->Set_number_field("101");
    window->Show();
  }

  // The general configuration (words 0x5000 + index) written from the open
  // window to a gateway that holds back its answers, and cancelled once the
  // first frame has reached it.
  void Cancelled_general_write() {
    TKV8_form& form = *window;
    uint8_t a = 0, b = 0;
    for (int32_t w = 3; w <= 73; ++w) KV8_config()->Set_conf_word(w, static_cast<uint16_t>(0x5000 + w), a, b, 0xFFFF);
    device->Hold_answers();
    Set_delay_function([&](int) {
      Pump([] { return false; }, 50);
      if (device->Answers_waiting() >= 1) form.Handle("Button8");
    });
    form.General_changed = form.Changed_since_reset = 1;
    ASSERT_TRUE(form.Handle("Button4"));
    ASSERT_TRUE(form.Handle("Button9"));
    ASSERT_EQ(form.Comp("Label_message").text, "Cancelled");
    ASSERT_EQ(device->Received(110), 1);
  }

  // A centre's command comes while a write's frame waits for a
  // confirmation the gateway holds back: the command reaches the gateway
  // then, not when the frame's time is over, and is carried out; the write
  // ends as its own answers say.
  void Command_during_a_frame() {
    Allocate_object_table(3);
    Object_count = 2;
    Master_single_point(1, 10);
    Master_single_point(2, 17).TUUP = Type_BO_S_E;
    Start_thread_for_real();
    ASSERT_TRUE(Pump([] { return Channel_table[Ch].Slot[1].Contr_state == State_working; }));
    Gateway().Hold_answers();
    auto commands_received = [&] { return slave ? static_cast<int>(slave->Orders().size()) : device->Received(45); };
    auto frames_received = [&] {
      if (!slave) return device->Received(110);
      int n = 0;
      for (const Slave::Seen& r : slave->Requests_without_repeats()) n += r.type == 110;
      return n;
    };
    bool placed = false, reached_while_waiting = false;
    int steps = 0;
    Set_delay_function([&](int) {
      Pump([] { return false; }, 50);
      if (!placed && frames_received() == 1 && Gateway().Answers_waiting() == 1) {
        Command_order order;
        order.kind = Type_BO_S_E;
        order.object = 17;
        order.position = 1;
        placed = Place_command(Channel_table[Ch], 1, order);
      }
      if (placed && commands_received() == 1 && frames_received() == 1) reached_while_waiting = true;
      // The confirmation goes once the command reached the gateway, or
      // after 10 s without it.
      if (reached_while_waiting || ++steps > 200) Gateway().Release_all();
    });
    EXPECT_TRUE(kv8.Write_words_wait(3, 73)) << kv8.Message;
    EXPECT_TRUE(placed);
    EXPECT_TRUE(reached_while_waiting) << "the command went while the frame waited";
    EXPECT_TRUE(Pump([] { return Channel_table[Ch].Slot[1].TC_operation_type == TC_executed; }));
    EXPECT_EQ(commands_received(), 1);
    Stop();
    Allocate_object_table(1);
  }

  KV8_transfer kv8;
  std::optional<Test_folder> window_folder;
  std::optional<Recording_dialogs> window_dialogs;
  std::unique_ptr<TKV8_form> window;
  int wait_steps = 0;
  int master_fd = -1, slave_fd = -1;
  std::unique_ptr<Slave> slave;
  std::unique_ptr<Device_104> device;
};

TEST_F(KV8_gateway, OnASerialLine) {
  On_pty();
  Download_read_and_reset();
}

TEST_F(KV8_gateway, OverIEC104) {
  On_loopback();
  Download_read_and_reset();
}

TEST_F(KV8_gateway, ARefusedWriteFailsOnASerialLine) {
  On_pty();
  General_write_fails(Parameter_memory::Parameter_mode::refuse, "The controller refused words");
}

TEST_F(KV8_gateway, AnUnconfirmedWriteFailsOnASerialLine) {
  On_pty();
  General_write_fails(Parameter_memory::Parameter_mode::ignore, "The controller did not confirm words");
}

TEST_F(KV8_gateway, ARefusedWriteFailsOverIEC104) {
  On_loopback();
  General_write_fails(Parameter_memory::Parameter_mode::refuse, "The controller refused words");
}

TEST_F(KV8_gateway, AnUnconfirmedWriteFailsOverIEC104) {
  On_loopback();
  General_write_fails(Parameter_memory::Parameter_mode::ignore, "The controller did not confirm words");
}

TEST_F(KV8_gateway, AGatewayConfirmingWordByWordAndRefusingOneFailsTheWriteOnASerialLine) {
  On_pty();
  Word_by_word_write();
}

TEST_F(KV8_gateway, AGatewayConfirmingWordByWordAndRefusingOneFailsTheWriteOverIEC104) {
  On_loopback();
  Word_by_word_write();
}

TEST_F(KV8_gateway, AReadTheGatewayNeverAnswersEndsAtCancelOrAfterAMinuteOnASerialLine) {
  On_pty();
  Silent_read();
}

TEST_F(KV8_gateway, AReadTheGatewayNeverAnswersEndsAtCancelOrAfterAMinuteOverIEC104) {
  On_loopback();
  Silent_read();
}

// The gateway closes its connection when the first parameter frame comes:
// the write ends then, unconfirmed, not when the master has waited out its
// pause before it connects again (the pause runs at its full length here).
TEST_F(KV8_gateway, AConnectionTheGatewayClosesOnTheFirstFrameEndsTheWriteAtOnce) {
  On_loopback();
  Conf.delay_before_restoration_104[0] = 30;
  comm_IEC_acq::Set_wait_hook([](int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms >= 500 ? ms : std::min(ms, 2)));
  });
  Start_thread_for_real();
  ASSERT_TRUE(Pump([] { return Channel_table[Ch].Slot[1].Contr_state == State_working; }));
  device->Drop_on_parameter();
  EXPECT_FALSE(kv8.Write_words_wait(3, 73));
  EXPECT_EQ(kv8.Message, "The connection to the controller was lost at words 3 to 18");
  EXPECT_LT(wait_steps, 20) << "before the reconnection";
  EXPECT_FALSE(Tool_transfer_running());
  EXPECT_TRUE(Gateway_words().empty());
  Shorten_master_waits();
}

// The gateway closes its connection when the third frame of a write comes,
// after confirming the two before: the window says the link was lost and
// that words 3 to 34 are in the gateway without the reset that activates
// them, and no reset follows.
TEST_F(KV8_gateway, AConnectionLostAtALaterFrameNamesTheWordsWrittenAndNotActivated) {
  On_loopback();
  ASSERT_NO_FATAL_FAILURE(Open_window());
  TKV8_form& form = *window;
  form.reset_automatically = true;
  device->Drop_on_parameter(3);
  const size_t connections = device->Connections();
  form.General_changed = form.Changed_since_reset = 1;
  ASSERT_TRUE(form.Handle("Button4"));
  ASSERT_TRUE(form.Handle("Button9"));
  EXPECT_EQ(form.Comp("Label_message").text,
            "The connection to the controller was lost at words 35 to 50; words 3 to 34 were written and not "
            "activated");
  EXPECT_EQ(Gateway_words().size(), 32u);
  EXPECT_EQ(device->Received(110), 3);
  EXPECT_EQ(form.General_changed, 1);
  EXPECT_FALSE(Tool_transfer_running());
  // The master connects again; no reset reaches the gateway.
  ASSERT_TRUE(Pump([&] { return device->Connections() > connections && device->Startdts() >= 2; }));
  ASSERT_TRUE(Pump([] { return Channel_table[Ch].Slot[1].Contr_state == State_working; }));
  EXPECT_TRUE(Gateway_resets().empty());
  EXPECT_EQ(Channel_table[Ch].Slot[1].Reset_code, 0);
}

// A write given up while the gateway holds back its confirmation, then the
// same area written again with one word of its first frame changed; the
// gateway answers the first write's frame late, in order, and refuses the
// second write's. The late confirmation is the first write's: the second
// write fails at its refused frame, its change stays marked and no reset
// follows.
TEST_F(KV8_gateway, AWriteTakesNoLateConfirmationOfAWriteCancelledBeforeIt) {
  On_loopback();
  ASSERT_NO_FATAL_FAILURE(Open_window());
  TKV8_form& form = *window;
  uint8_t a = 0, b = 0;
  ASSERT_NO_FATAL_FAILURE(Cancelled_general_write());

  KV8_config()->Set_conf_word(5, 0x0AAA, a, b, 0xFFFF);
  device->Refuse_next_frames(1);
  // The late answers go once the second write was taken and its first
  // frame reached the gateway, or a while after, if it waits for them; the
  // window says meanwhile what the write waits for.
  int taken_steps = 0;
  bool said_waiting = false;
  Set_delay_function([&](int) {
    Pump([] { return false; }, 50);
    said_waiting = said_waiting || form.Comp("Label_message").text == Owed_wait_text(26);
    if (Channel_table[Ch].Conf_request == 0 && (device->Received(110) >= 2 || said_waiting || ++taken_steps > 200))
      device->Release_all();
  });
  ASSERT_TRUE(form.Handle("Button4"));
  ASSERT_TRUE(form.Handle("Button9"));
  EXPECT_TRUE(said_waiting) << "the wait for the cancelled write's answer is shown";
  const std::string label = form.Comp("Label26").text;
  EXPECT_EQ(label.rfind("Write general configuration failed: The controller refused words 3 to ", 0), 0u) << label;
  EXPECT_EQ(form.General_changed, 1);
  EXPECT_EQ(Channel_table[Ch].Slot[1].Reset_code, 0) << "no automatic reset";
  const std::map<uint32_t, uint16_t> words = Gateway_words();
  EXPECT_EQ(words.at(Gateway_ioa + 5), 0x5005) << "the first write's frame, which the gateway took";
  EXPECT_EQ(words.count(Gateway_ioa + 73), 0u) << "nothing after the refused frame";
  EXPECT_FALSE(Tool_transfer_running());
  EXPECT_TRUE(form.Kv8_idle());
}

// A write given up while the gateway holds back its confirmation, then the
// same area written again with the same values, which the gateway refuses;
// the gateway answers the first write's frame only after the owed wait is
// over (36 s late). Nothing in that answer tells it from the second
// write's: the second write goes on a new connection, where nothing old
// arrives, fails at its refused frame, and no reset follows.
TEST_F(KV8_gateway, AWriteOfTheSameWordsAfterAnUnansweredOneIsNotBelievedDoneOnItsOldConfirmation) {
  On_loopback();
  ASSERT_NO_FATAL_FAILURE(Open_window());
  TKV8_form& form = *window;
  form.reset_automatically = true;
  ASSERT_NO_FATAL_FAILURE(Cancelled_general_write());

  device->Refuse_next_frames(1);
  const size_t connections = device->Connections();
  // The owed wait runs out on the master's seconds; the late answer goes
  // once the second write's first frame has reached the gateway, or when
  // the write waits for a new connection meanwhile.
  bool said_waiting = false;
  Set_delay_function([&](int) {
    Pump([] { return false; }, 50);
    if (!said_waiting && form.Comp("Label_message").text == Owed_wait_text(26)) {
      said_waiting = true;
      Channel_second_counters[Ch] = 36;
    }
    if (said_waiting && (device->Received(110) >= 2 || device->Connections() > connections)) device->Release_all();
  });
  ASSERT_TRUE(form.Handle("Button4"));
  ASSERT_TRUE(form.Handle("Button9"));
  EXPECT_TRUE(said_waiting);
  const std::string label = form.Comp("Label26").text;
  EXPECT_EQ(label.rfind("Write general configuration failed: The controller refused words 3 to ", 0), 0u) << label;
  EXPECT_EQ(form.General_changed, 1);
  EXPECT_EQ(Channel_table[Ch].Slot[1].Reset_code, 0) << "no automatic reset";
  EXPECT_TRUE(Gateway_resets().empty());
  EXPECT_EQ(Gateway_words().count(Gateway_ioa + 73), 0u) << "nothing after the refused frame";
  EXPECT_GT(device->Connections(), connections) << "the second write went on a new connection";
  EXPECT_FALSE(Tool_transfer_running());
  EXPECT_TRUE(form.Kv8_idle());
}

// A gateway on a serial line that confirms a write's first frame only 11 s
// after it went (long after the frame's time), then refuses at once a
// second write of the same words. A serial line cannot be started afresh,
// and nothing in the late confirmation tells it from the second write's:
// the second write waits, with the window's countdown, until the late
// answer came, then goes and fails at its refused frame. None of its other
// frames goes out, and nothing is dropped as a confirmation of other words.
TEST_F(KV8_gateway, ASecondWriteOnASerialLineIsNotConfirmedByTheLateAnswerToTheFirst) {
  Test_folder logs;
  Conf.data_path = logs.Path();
  On_pty();
  Start_thread_for_real();
  ASSERT_TRUE(Pump([] { return Channel_table[Ch].Slot[1].Contr_state == State_working; }));
  uint8_t a = 0, b = 0;
  for (int32_t w = 3; w <= 73; ++w) KV8_config()->Set_conf_word(w, static_cast<uint16_t>(0x5000 + w), a, b, 0xFFFF);
  slave->Hold_answers();
  // The master's seconds run one a step of the window's waits.
  int steps = 0;
  Count_seconds_in_waits(steps);
  auto parameter_frames = [&] {
    int n = 0;
    for (const Slave::Seen& r : slave->Requests_without_repeats()) n += r.type == 110;
    return n;
  };
  EXPECT_FALSE(kv8.Write_words_wait(3, 73));
  EXPECT_EQ(kv8.Message, "The controller did not confirm words 3 to 22");
  ASSERT_EQ(parameter_frames(), 1);
  ASSERT_EQ(slave->Answers_waiting(), 1);

  slave->Refuse_next_frames(1);
  bool said_waiting = false;
  int second_steps = 0;
  Set_delay_function([&](int) {
    Pump_main_loop([] { return false; }, 100);
    Count_up_to<uint16_t>(Channel_second_counters[Ch], 1000);
    said_waiting = said_waiting || kv8.Message.rfind("Waiting for the controller's answer to the previous write (up to ", 0) == 0;
    // The late confirmation goes 11 s after the first write's frame, which
    // was given up after 6.
    if (++second_steps >= 5) slave->Release_all();
  });
  EXPECT_FALSE(kv8.Write_words_wait(3, 73));
  EXPECT_EQ(kv8.Message, "The controller refused words 3 to 22");
  EXPECT_TRUE(said_waiting) << "the wait for the late answer is shown";
  EXPECT_EQ(parameter_frames(), 2) << "nothing of the second write after its refused frame";
  EXPECT_TRUE(slave->Resets().empty());
  EXPECT_FALSE(Tool_transfer_running());
  Stop();
  const std::string log = logs.Read("cs_log.txt");
  EXPECT_EQ(log.find("Parameter confirmation dropped"), std::string::npos) << log;
}

// A gateway on IEC-104 that never confirms a parameter frame, written four
// times in a row (the restoration pause set to its full 30). The second
// write waits for the first one's frame, then for a new connection, which
// the window says and which the master opens at once. The third is not
// sent: the window says the gateway does not confirm parameter writes, and
// the connection stays. The fourth, started knowing it, goes as the second.
TEST_F(KV8_gateway, AGatewayThatNeverConfirmsIsToldAfterTwoWritesAndItsChannelIsNotClosedForTheThird) {
  On_loopback();
  Conf.delay_before_restoration_104[0] = 30;
  Restoration_waits waits;
  Start_thread_for_real();
  ASSERT_TRUE(Pump([] { return Channel_table[Ch].Slot[1].Contr_state == State_working; }));
  device->Set_parameter_mode(Parameter_memory::Parameter_mode::ignore);
  // A new connection is started by the gateway only once the window said
  // that the write waits for it.
  device->Hold_startdt(true);
  bool said_connection = false;
  Set_delay_function([&](int) {
    Pump([] { return false; }, 100);
    Count_up_to<uint16_t>(Channel_second_counters[Ch], 1000);
    if (kv8.Message == Connection_wait_text) said_connection = true;
    device->Hold_startdt(!said_connection);
  });
  struct Step {
    const char* what;
    std::string message;
    bool new_connection;
    int frames;
  };
  const Step steps[] = {
      {"first", "The controller did not confirm words 3 to 18", false, 1},
      {"second", "The controller did not confirm words 3 to 18", true, 1},
      {"third", "The controller does not confirm parameter writes: nothing was sent", false, 0},
      {"fourth, knowingly", "The controller did not confirm words 3 to 18", true, 1},
  };
  waits.Longest();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    said_connection = false;
    const size_t connections = device->Connections();
    const int frames = device->Received(110);
    EXPECT_FALSE(kv8.Write_words_wait(3, 73));
    EXPECT_EQ(kv8.Message, step.message);
    EXPECT_EQ(device->Connections() - connections, step.new_connection ? 1u : 0u);
    EXPECT_EQ(said_connection, step.new_connection) << "the wait for the new connection is shown";
    EXPECT_EQ(device->Received(110) - frames, step.frames);
    EXPECT_FALSE(Tool_transfer_running());
  }
  EXPECT_LT(waits.Longest(), 10) << "the connections closed on purpose are opened again at once";
}

TEST_F(KV8_gateway, ACommandGoesWhileAToolFrameWaitsOnASerialLine) {
  On_pty();
  Command_during_a_frame();
}

TEST_F(KV8_gateway, ACommandGoesWhileAToolFrameWaitsOverIEC104) {
  On_loopback();
  Command_during_a_frame();
}

// A read cancelled while the gateway still sends it, and a read asked for
// at once: the rest of the first read and its termination come before the
// second read's answers. The second read ends at its own termination, with
// the gateway's whole image, and the caption names it only then.
TEST_F(KV8_gateway, AReadAskedRightAfterACancelledOneEndsAtItsOwnTermination) {
  On_loopback();
  const std::map<uint32_t, uint16_t> memory = Whole_memory();
  Set_gateway_words(memory);
  ASSERT_NO_FATAL_FAILURE(Open_window());
  TKV8_form& form = *window;
  const std::string caption = form.caption;
  device->Hold_answers();
  const int asked = device->Received(100);
  ASSERT_TRUE(form.Handle("Button1"));
  ASSERT_TRUE(form.Handle("Button9"));
  ASSERT_TRUE(Pump([&] { return device->Received(100) == asked + 1; }));
  device->Release_answers(2);  // the confirmation and the first 30 words
  ASSERT_TRUE(Pump([&] { return Conf_words_sent >= 30; }));
  ASSERT_TRUE(form.Handle("Button1"));
  ASSERT_FALSE(kv8.Reading());
  EXPECT_EQ(form.caption, caption);

  ASSERT_TRUE(form.Handle("Button1"));
  ASSERT_TRUE(form.Handle("Button9"));
  ASSERT_TRUE(kv8.Reading());
  ASSERT_TRUE(Pump([&] { return device->Received(100) == asked + 2; }));
  device->Release_all();
  ASSERT_TRUE(Pump([&] { return !kv8.Holding(); }));
  Expect_whole_memory_shown();
  EXPECT_EQ(form.Comp("Label_message").text, "");
  EXPECT_EQ(form.caption, "KV8: Setup from KV8 nr. 101");
  EXPECT_FALSE(Tool_transfer_running());
}

// A read the gateway ends without a word, or with fewer words than the
// configuration they describe needs: the shown configuration stays, the
// window says why, and the caption does not name the read.
TEST_F(KV8_gateway, AReadThatBringsTooFewWordsKeepsTheShownConfiguration) {
  On_loopback();
  Set_gateway_words(Whole_memory());
  ASSERT_NO_FATAL_FAILURE(Open_window());
  TKV8_form& form = *window;
  ASSERT_TRUE(form.Handle("Button1"));
  ASSERT_TRUE(form.Handle("Button9"));
  ASSERT_TRUE(Pump([&] { return !kv8.Holding(); }));
  Expect_whole_memory_shown();
  const std::string caption = "KV8: Setup from KV8 nr. 101";
  ASSERT_EQ(form.caption, caption);
  form.Set_number_field("7");

  std::map<uint32_t, uint16_t> part;
  for (uint32_t w = 0; w < 300; ++w) part[Gateway_ioa + w] = Whole_memory().at(Gateway_ioa + w);
  struct Case {
    const char* what;
    std::map<uint32_t, uint16_t> memory;
    std::string message;
  };
  const Case cases[] = {
      {"no words", {}, "The read brought no words: the configuration shown is kept"},
      {"300 words", part, "The read brought 297 of the 413 words the configuration needs: the configuration shown is kept"},
  };
  Channel_table[Ch].Slot[1].Kontr = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Set_gateway_words(c.memory);
    ASSERT_TRUE(form.Handle("Button1"));
    ASSERT_TRUE(form.Handle("Button9"));
    ASSERT_TRUE(Pump([&] { return !kv8.Holding(); }));
    Expect_whole_memory_shown();
    EXPECT_EQ(form.Comp("Label_message").text, c.message);
    EXPECT_EQ(form.caption, caption);
    EXPECT_FALSE(Tool_transfer_running());
  }
}

// A copy file read from disk and sent with "Download all" reaches the
// gateway word for word, its formulas compiled into the formula area.
TEST_F(KV8_gateway, ACopyFileDownloadedLandsInTheGatewayWordForWord) {
  On_pty();
  Start_thread_for_real();
  ASSERT_TRUE(Pump([] { return Channel_table[Ch].Slot[1].Contr_state == State_working; }));
  Test_folder folder;
  std::vector<std::string> lines = {"ver004", "cnf", "101", "set"};
  for (int w = 0; w < 80; ++w) lines.push_back(std::to_string(w == 1 ? 0x0116 : 7 * w));
  lines.push_back("dev");
  for (int d = 0; d < 20; ++d)
    for (int k = 0; k < 8; ++k) lines.push_back(k == 0 ? (d == 0 ? "2" : "1") : std::to_string(d + k));
  lines.push_back("obj");
  for (int g = 0; g < 21; ++g)
    for (int k = 0; k < 8; ++k) lines.push_back(k == 1 ? "1" : k == 2 ? std::to_string(100 + g) : k == 3 ? "0" : std::to_string(g));
  lines.push_back("com");
  for (int k = 0; k < 24; ++k) lines.push_back("");
  lines.push_back("cal");
  for (const char* f : {"0", "0", "2", "0", "0", "0", "0", "900", "0", "0", "0", "0", "0", "F", "@101*2+@102"})
    lines.push_back(f);
  lines.push_back("object names BEGIN");
  lines.push_back("object names END");
  std::string bytes;
  for (const std::string& l : lines) bytes += l + "\r\n";
  std::string error;
  ASSERT_TRUE(Replace_file(folder / "copy.txt", bytes, error)) << error;

  Copy_host host;
  Form_model form("TKV8_form");
  kv8_formulas::formula_class table(form, host);
  host.chosen = folder / "copy.txt";
  kv8_copy::Open_copy_file(host, table);
  ASSERT_EQ(host.message, "-");
  ASSERT_EQ(table.Formula_count(), 1);
  const int32_t end = table.Write_formulas_to_image();
  ASSERT_TRUE(kv8.Write_command(KV8_write_code::Download_all, end));
  const std::map<uint32_t, uint16_t> written = Gateway_words();
  auto image = KV8_config();
  for (int32_t w = 3; w < end; ++w) {
    ASSERT_TRUE(written.count(Gateway_ioa + static_cast<uint32_t>(w))) << w;
    EXPECT_EQ(written.at(Gateway_ioa + static_cast<uint32_t>(w)), image->Get_conf_word(w)) << w;
  }
  EXPECT_EQ(written.at(Gateway_ioa + 9), 1) << "one formula";
  EXPECT_EQ(written.at(Gateway_ioa + 10), 3) << "load @101, multiply by 2, add @102";
  EXPECT_EQ(written.at(Gateway_ioa + 240 + 8 + 2), 101) << "the object records as the copy holds them";
}

// A sheet written by openpyxl, out of device order, imported on the
// spreadsheet thread and sent as the download does, reaches the gateway as
// object records.
TEST_F(KV8_gateway, ASpreadsheetImportedAndDownloadedLandsInTheGatewayAsObjectRecords) {
  On_pty();
  Start_thread_for_real();
  ASSERT_TRUE(Pump([] { return Channel_table[Ch].Slot[1].Contr_state == State_working; }));
  Test_folder folder;
  // The object sheet: its headings, then the rows.
  std::vector<Peer_value> cells = Heading_cells();
  for (const Peer_value& v : std::vector<Peer_value>{
           {2, 1, 2}, {2, 2, "DI_SINGLE"}, {2, 3, 12},     {2, 14, 900},    {2, 15, "Q2 position"},
           {3, 1, 1}, {3, 2, "AI16"},      {3, 3, 74565},  {3, 7, "2,5"},   {3, 8, -5},
           {3, 9, 500}, {3, 11, "N"},      {3, 14, 70000}, {3, 15, "U12"},
           {4, 1, 1}, {4, 2, "STATUS DI"}, {4, 14, 1},     {4, 15, "Gateway 1"}})
    cells.push_back(v);
  ASSERT_TRUE(Peer_write(cells, folder / "in.json", folder / "in.xlsx", false));
  Recording_dialogs dialogs;
  Excel_host host;
  TExcelDKV8 window;
  ASSERT_TRUE(Start_excel_thread(window, folder / "in.xlsx", Excel_direction::Import, KV8_config(), host));
  ASSERT_TRUE(Pump([] { return !Excel_thread_running(); }));
  ASSERT_EQ(host.refreshed, 1) << host.error_label;
  auto image = KV8_config();
  ASSERT_EQ(image->Objects_total(), 22);
  const int32_t end = image->Object_area() + 8 * image->Objects_total();
  ASSERT_TRUE(kv8.Write_words_wait(3, end - 1));
  const std::map<uint32_t, uint16_t> gateway = Gateway_words();
  auto record = [&](int32_t first) {
    std::vector<uint16_t> w;
    for (int32_t k = 0; k < 8; ++k) {
      const auto it = gateway.find(Gateway_ioa + static_cast<uint32_t>(first + k));
      w.push_back(it == gateway.end() ? 0xDEAD : it->second);
    }
    return w;
  };
  EXPECT_EQ(gateway.at(Gateway_ioa + 80), 2) << "device 1: its status object and one more";
  EXPECT_EQ(gateway.at(Gateway_ioa + 88), 2);
  EXPECT_EQ(gateway.at(Gateway_ioa + 96), 1);
  // Device 1: the status object (down address 8888888), then AI16 with port
  // 2 off, up address 70000, down address 0x012345, dead band 2.5 %.
  EXPECT_EQ(record(240), (std::vector<uint16_t>{0, 0, 1, 0x8700, 0xA238, 0, 0, 0}));
  EXPECT_EQ(record(248), (std::vector<uint16_t>{0, 0x0101, 4464, 0x0101, 0x2345, 250, 500, 0xFFFB}));
  // Device 2: a new status object, then its row.
  EXPECT_EQ(record(256), (std::vector<uint16_t>{0, 0, 0, 0x8700, 0xA238, 0, 0, 0}));
  EXPECT_EQ(record(264), (std::vector<uint16_t>{0, 9, 900, 0, 12, 0, 0, 0}));
  for (int32_t d = 2; d < 20; ++d) EXPECT_EQ(record(272 + 8 * (d - 2))[4], 0xA238) << d;
  EXPECT_EQ(image->Get_obj_name(1), "U12");
}

}  // namespace
