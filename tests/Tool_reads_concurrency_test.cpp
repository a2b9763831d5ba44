// The reads of the three device tools (the KV8 gateway window, the RTU
// module window and the converter window) end to end: the real IEC master
// thread against a device written here from IEC 60870-5-101 (on a
// pseudo-terminal) and -104 (on loopback) that loses one interrogation of
// its parameters or refuses one, and answers every other at once and in
// full. The windows' own once-a-second timers run in the real loop; the
// master's steady clock is a fake one the test moves on.
#include <gtest/gtest.h>

#include <type_traits>
#include <pty.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config_tools/DNP_conv_conf.h"
#include "config_tools/KV8_class.h"
#include "config_tools/KV8_conf.h"
#include "config_tools/Ralvo_config.h"
#include "config_tools/Tool_services.h"
#include "core/Hand_over.h"
#include "core/Settings_file.h"
#include "core/Tool_hand_over.h"
#include "platform/Clock.h"
#include "program/Shared_state.h"
#include "tests/Device_104.h"
#include "tests/FT12_slave.h"
#include "tests/IEC_master_thread.h"
#include "tests/Recording_dialogs.h"
#include "tests/Test_folder.h"

namespace {

enum class Tool { gateway, module, converter };
enum class Medium { serial_101, iec_104 };

struct Read_case {
  Tool tool;
  Medium medium;
};

std::string Case_text(const Read_case& c) {
  const char* tool = c.tool == Tool::gateway ? "Gateway" : c.tool == Tool::module ? "Module" : "Converter";
  return std::string(tool) + (c.medium == Medium::serial_101 ? "OnASerialLine" : "OverIEC104");
}
std::string Case_name(const testing::TestParamInfo<Read_case>& i) { return Case_text(i.param); }
void PrintTo(const Read_case& c, std::ostream* os) { *os << Case_text(c); }

// A window as the test drives it: its read button, its Cancel, its own
// time-out run out, its read status, and whether the last read ended with
// the device's memory of the given mark.
class Tool_window {
 public:
  virtual ~Tool_window() = default;
  virtual void Read() = 0;
  virtual void Cancel() = 0;
  virtual void Time_out() = 0;
  virtual std::string Status() = 0;
  virtual bool Shows(uint16_t mark) = 0;
  // The device's parameter memory, with the mark in it.
  virtual std::map<uint32_t, uint16_t> Memory(uint16_t mark) = 0;
  const char* cancelled = "Cancelled";
  const char* timed_out = "";
  const char* refused = "";
  const char* link_lost = "";
  // The window's caption, as the other tools name it.
  const char* name = "";
};

constexpr uint32_t Gateway_ioa = 0xEC00;

class Gateway_window : public Tool_window {
 public:
  Gateway_window() : form(kv8, folder.Path()) {
    Create_KV8_config(20);
    Register_tool_windows(std::make_shared<Tool_services>(kv8));
    kv8.Timer1.Set_enabled(true);
    form.Set_number_field("101");
    form.Show();
    timed_out = "No answer from the controller";
    refused = "The controller refused the read";
    link_lost = "The connection to the controller was lost";
  }
  ~Gateway_window() override { kv8.Timer1.Set_enabled(false); }
  void Read() override {
    form.Handle("Button1");
    form.Handle("Button9");
  }
  void Cancel() override { form.Handle("Button1"); }
  void Time_out() override {
    for (int i = 0; i <= KV8_answer_ticks; ++i) kv8.Timer1Timer();
  }
  std::string Status() override { return form.Comp("Label_message").text; }
  bool Shows(uint16_t mark) override {
    return !kv8.Holding() && Status().empty() && KV8_config()->Get_conf_word(3) == mark;
  }
  // Device 0 with three objects, the others with one each.
  std::map<uint32_t, uint16_t> Memory(uint16_t mark) override {
    std::map<uint32_t, uint16_t> m;
    for (uint32_t w = 0; w < 600; ++w) m[Gateway_ioa + w] = 0;
    m[Gateway_ioa + 3] = mark;
    m[Gateway_ioa + 80] = 3;
    for (uint32_t d = 1; d < 20; ++d) m[Gateway_ioa + 80 + 8 * d] = 1;
    return m;
  }

  Test_folder folder;
  Recording_dialogs dialogs;
  KV8_transfer kv8;
  TKV8_form form;
};

// The RTU module's and the converter's windows read, cancel and time out
// through the same buttons and status line.
template <typename Form>
class Word_tool_window : public Tool_window {
 public:
  Word_tool_window() { Register_tool_windows(std::make_shared<Tool_services>(kv8)); }
  void Read() override { form.Handle("Button1"); }
  void Cancel() override {
    // The converter's one cancel button; the module window's for its read.
    form.Handle(std::is_same_v<Form, TForm17_IEC_converter_config> ? "Button5" : "Button8");
  }
  void Time_out() override {
    for (int i = 0; i <= Tool_answer_seconds + 1; ++i) form.Timer1Timer();
  }
  std::string Status() override { return form.Comp("Label_read_status").text; }

  KV8_transfer kv8;
  Form form;
};

class Module_window : public Word_tool_window<TForm15_ralvo_config_old> {
 public:
  Module_window() {
    form.Open_kind(Module_kind::Analog);
    form.Comp("MaskEdit1").text = "101";
    timed_out = "No answer in time!";
    refused = "The controller refused the read!";
    link_lost = "The connection to the controller was lost!";
    name = "Ralvo RTU module configuration";
  }
  // The controller address goes one less than the table's.
  bool Shows(uint16_t mark) override {
    if (Status() != "OK") return false;
    auto r = form.Database()->Read("Com_conf", "COMM_SPEED");
    return r->Next() && r->Int("CONTR_ADDR") == mark + 1;
  }
  // An analog module of version 5.10: its common words and 12 rows.
  std::map<uint32_t, uint16_t> Memory(uint16_t mark) override {
    std::map<uint32_t, uint16_t> m;
    for (uint32_t w = 0xFC00; w <= 0xFC0E; ++w) m[w] = 0;
    m[0xFC01] = mark;
    m[0xFC0D] = 0x2510;
    m[0xFC0E] = 96;
    for (uint32_t r = 0; r < 12; ++r)
      for (uint32_t f = 0; f < 16; ++f) m[0xFC40 + 16 * r + f] = 0;
    return m;
  }
};

class Converter_window : public Word_tool_window<TForm17_IEC_converter_config> {
 public:
  Converter_window() {
    form.Show();
    form.Comp("MaskEdit1").text = "101";
    cancelled = "Katkestatud";
    timed_out = "Ei jõudnud ära oodata!";
    refused = "Kontroller keeldus lugemisest!";
    link_lost = "Ühendus kontrolleriga katkes!";
    name = "DNP - IEC konverteri konfigureerimine";
  }
  // The IEC link address goes one less than the field's.
  bool Shows(uint16_t mark) override {
    return Status() == "OK" && form.Comp("Edit1").text == std::to_string(mark + 1);
  }
  // Every common and device word.
  std::map<uint32_t, uint16_t> Memory(uint16_t mark) override {
    std::map<uint32_t, uint16_t> m;
    for (uint32_t w = 0xFC00; w <= 0xFF37; ++w) m[w] = 0;
    m[0xFC01] = mark;
    return m;
  }
};

// Every tool on either medium.
const Read_case Every_case[] = {{Tool::gateway, Medium::serial_101}, {Tool::gateway, Medium::iec_104},
                                {Tool::module, Medium::serial_101},  {Tool::module, Medium::iec_104},
                                {Tool::converter, Medium::serial_101}, {Tool::converter, Medium::iec_104}};

class Tool_reads : public IEC_master_thread, public testing::WithParamInterface<Read_case> {
 protected:
  void SetUp() override {
    Reset_shared_state();
    IEC_master_line::SetUp();
    Shorten_master_waits();
    Set_sys_clock(&clock);
    Working_folder = dir.Path();
    if (GetParam().medium == Medium::serial_101) {
      char name[128] = {};
      ASSERT_EQ(openpty(&master_fd, &slave_fd, name, nullptr, nullptr), 0);
      Set_serial_port_factory(nullptr);
      Set_serial_port_map({{1, name}});
      Line(Protocol_iec, 1);
      slave = std::make_unique<Slave>(master_fd, false);
      slave->Add_station(1);
    } else {
      device = std::make_unique<Device_104>();
      ASSERT_TRUE(Pump([&] { return device->Ready(); }));
      Configure_IEC_104_line(Ch, Protocol_iec_tcp_ip, device->Port());
      Conf.delay_before_restoration_104[0] = 1;
    }
    switch (GetParam().tool) {
      case Tool::gateway: window = std::make_unique<Gateway_window>(); break;
      case Tool::module: window = std::make_unique<Module_window>(); break;
      case Tool::converter: window = std::make_unique<Converter_window>(); break;
    }
    Start_thread_for_real();
    ASSERT_TRUE(Pump([] { return Channel_table[Ch].Slot[1].Contr_state == State_working; }));
  }
  void TearDown() override {
    Stop();
    window.reset();
    slave.reset();
    device.reset();
    if (master_fd >= 0) close(master_fd);
    if (slave_fd >= 0) close(slave_fd);
    Set_sys_clock(nullptr);
    IEC_master_line::TearDown();
    Reset_tool_hand_over();
    Reset_shared_state();
  }
  Parameter_memory& Device() { return slave ? static_cast<Parameter_memory&>(*slave) : *device; }
  // A read the device answers in full, with the memory of this mark: it
  // ends at its own termination and shows what it brought.
  void Answered_read(uint16_t mark) {
    Device().Set_words(window->Memory(mark));
    window->Read();
    EXPECT_TRUE(Pump([&] { return window->Shows(mark); })) << "read " << mark << ": " << window->Status();
    EXPECT_FALSE(Tool_transfer_running());
  }
  // A read the device loses: asked for and given up.
  void Lost_read(uint16_t mark, bool cancel) {
    Device().Set_words(window->Memory(mark));
    Device().Lose_next_reads(1);
    const int asked = Device().Reads_received();
    window->Read();
    ASSERT_TRUE(Pump([&] { return Device().Reads_received() == asked + 1; }));
    if (cancel) {
      window->Cancel();
      EXPECT_EQ(window->Status(), window->cancelled);
    } else {
      // Its time runs out on the master's clock as on the window's.
      clock.Advance_ms(int64_t{1000} * (Tool_answer_seconds + 2));
      window->Time_out();
      EXPECT_EQ(window->Status(), window->timed_out);
    }
    EXPECT_FALSE(Tool_transfer_running());
  }

  Fake_clock clock{Time_record{2026, 12, 5, 24, 10, 0, 0, 0}};
  Test_folder dir;
  std::unique_ptr<Tool_window> window;
  int master_fd = -1, slave_fd = -1;
  std::unique_ptr<Slave> slave;
  std::unique_ptr<Device_104> device;
};

// One interrogation lost: given up at once by Cancel, the next read waits
// only while the lost one might still be confirmed (the time a parameter
// frame's confirmation takes), then ends at its own termination; given up
// by the window's time-out, the next read goes at once. Every later read
// ends at its own termination too.
TEST_P(Tool_reads, AReadTheControllerLostNeverFailsTheReadsAfterIt) {
  ASSERT_NO_FATAL_FAILURE(Lost_read(1, true));
  const int asked = Device().Reads_received();
  Device().Set_words(window->Memory(2));
  window->Read();
  ASSERT_TRUE(Pump([] { return Channel_table[Ch].Conf_request == 0 && Channel_table[Ch].Conf_timeout != 0; }));
  EXPECT_EQ(Device().Reads_received(), asked) << "a confirmation coming now could be the lost read's";
  clock.Advance_ms(30000);
  EXPECT_TRUE(Pump([&] { return window->Shows(2); })) << window->Status();
  EXPECT_FALSE(Tool_transfer_running());

  ASSERT_NO_FATAL_FAILURE(Lost_read(3, false));
  Answered_read(4);
  Answered_read(5);
}

// A read the controller refuses (negative activation confirmation) ends at
// once and the window says so; the next read goes through.
TEST_P(Tool_reads, AReadTheControllerRefusesEndsAtOnceAndSaysSo) {
  Device().Set_words(window->Memory(1));
  Device().Refuse_next_reads(1);
  window->Read();
  EXPECT_TRUE(Pump([&] { return window->Status() == window->refused; }, 10000)) << window->Status();
  EXPECT_FALSE(Tool_transfer_running());
  EXPECT_EQ(Channel_table[Ch].Conf_timeout, 0) << "the master holds nothing back for it";
  Answered_read(2);
}

// A read whose link breaks while it runs, its interrogation confirmed or
// not yet: over IEC-104 the gateway closes its connection, on a serial line
// the controller falls silent until the master counts it failed. The read
// ends as soon as the master knows the link is gone and the window says the
// connection was lost, not that the controller never answered; the read
// after the link is back goes through.
class Tool_reads_link_lost : public Tool_reads {};

TEST_P(Tool_reads_link_lost, AReadWhoseLinkBreaksEndsWhenTheMasterKnowsItAndSaysSo) {
  const bool serial = GetParam().medium == Medium::serial_101;
  // The serial device's confirmation waits in class 1 with the words: it
  // is lost with them.
  const std::vector<int> rounds = serial ? std::vector<int>{0} : std::vector<int>{0, 1};
  for (const int answers_before : rounds) {
    SCOPED_TRACE(answers_before == 0 ? "before its confirmation" : "after its confirmation");
    Device().Set_words(window->Memory(1));
    if (serial) Device().Lose_next_reads(1);
    else device->Hold_answers();
    if (!serial) device->Release_answers(answers_before);
    const int asked = Device().Reads_received();
    const size_t connections = serial ? 0 : device->Connections();
    window->Read();
    ASSERT_TRUE(Pump([&] { return Device().Reads_received() == asked + 1; }));
    ASSERT_TRUE(Pump([&] { return Channel_table[Ch].Conf_request == 0 && Channel_table[Ch].Conf_timeout != 0; }));
    if (serial) slave->Set_silent(true);
    else device->Drop();
    // Well before the minute a read that stands still is given.
    EXPECT_TRUE(Pump([&] { return window->Status() == window->link_lost; }, 15000)) << window->Status();
    EXPECT_FALSE(Tool_transfer_running());
    EXPECT_EQ(Channel_table[Ch].Conf_timeout, 0) << "the master holds nothing back for it";
    if (serial) {
      slave->Set_silent(false);
      // The silent device may still confirm the interrogation it had: the
      // next one waits out that confirmation's time.
      clock.Advance_ms(30000);
    } else {
      device->Release_all();
      ASSERT_TRUE(Pump([&] { return device->Connections() > connections; }));
    }
    ASSERT_TRUE(Pump([] { return Channel_table[Ch].Slot[1].Contr_state == State_working; }));
    Answered_read(2);
  }
}

// While the module's or the converter's window reads (the device holds its
// answers back), the gateway window refuses a read of its own and names the
// window that holds the transfer; nothing goes to the device for it. Once
// that read has ended, the gateway's read goes through.
class Tool_reads_held : public Tool_reads {
 protected:
  std::optional<Gateway_window> gateway;
};

TEST_P(Tool_reads_held, TheGatewayWindowRefusesWhileAnotherWindowReadsAndNamesIt) {
  Device().Set_words(window->Memory(1));
  device->Hold_answers();
  const int asked = Device().Reads_received();
  window->Read();
  ASSERT_TRUE(Pump([&] { return Device().Reads_received() == asked + 1; }));
  gateway.emplace();
  gateway->Read();
  const std::string said = std::string("A transfer of the window \"") + window->name + "\" is running: wait until it ends.";
  EXPECT_EQ(gateway->form.Comp("Label26").text, said);
  EXPECT_EQ(gateway->dialogs.messages, std::vector<std::string>{said});
  EXPECT_EQ(Device().Reads_received(), asked + 1) << "nothing asked for the gateway window";
  device->Release_all();
  EXPECT_TRUE(Pump([&] { return window->Shows(1); })) << window->Status();
  Device().Set_words(gateway->Memory(2));
  gateway->Read();
  EXPECT_TRUE(Pump([&] { return gateway->Shows(2); })) << gateway->Status();
  EXPECT_FALSE(Tool_transfer_running());
}

INSTANTIATE_TEST_SUITE_P(Tools, Tool_reads_held,
                         testing::Values(Read_case{Tool::module, Medium::iec_104},
                                         Read_case{Tool::converter, Medium::iec_104}),
                         Case_name);

INSTANTIATE_TEST_SUITE_P(Tools, Tool_reads_link_lost,
                         testing::ValuesIn(Every_case),
                         Case_name);

INSTANTIATE_TEST_SUITE_P(Tools, Tool_reads,
                         testing::ValuesIn(Every_case),
                         Case_name);

}  // namespace
