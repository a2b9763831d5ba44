// The KV8 window end to end: its commands run by the operator's clicks,
// the real IEC master thread carrying them to a gateway written here from
// IEC 60870-5-101 on a pseudo-terminal, with a parameter memory of its own.
// "Download all" leaves the gateway's memory equal to the image, "Read from
// KV8" brings the same grids and formulas back, and an edited object sent
// with "Write device # conf." lands at its words.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "config_tools/KV8_class.h"
#include "config_tools/KV8_conf.h"
#include "config_tools/Tool_services.h"
#include "core/Hand_over.h"
#include "core/Tool_hand_over.h"
#include "platform/Main_loop.h"
#include "program/Shared_state.h"
#include "tests/FT12_slave.h"
#include "tests/IEC_master_thread.h"
#include "tests/Recording_dialogs.h"
#include "tests/Test_folder.h"

namespace {

constexpr uint32_t Gateway_ioa = 0xEC00;

class KV8_form_gateway : public IEC_master_thread {
 protected:
  void SetUp() override {
    Reset_shared_state();
    IEC_master_line::SetUp();
    Shorten_master_waits();
    Create_KV8_config(20);
    Register_tool_windows(std::make_shared<Tool_services>(kv8));
    // The write's waits run the main loop as the real ones do.
    Set_delay_function([](int ms) { Pump_main_loop([] { return false; }, ms); });
    char name[128] = {};
    ASSERT_EQ(openpty(&master_fd, &slave_fd, name, nullptr, nullptr), 0);
    Set_serial_port_factory(nullptr);
    Set_serial_port_map({{1, name}});
    Line(Protocol_iec, 1);
    slave = std::make_unique<Slave>(master_fd, false);
    slave->Add_station(1);
    form = std::make_unique<TKV8_form>(kv8, dir.Path());
    form->Set_number_field("101");
    form->Show();
    Start_thread_for_real();
    ASSERT_TRUE(Pump([] { return Channel_table[Ch].Slot[1].Contr_state == State_working; }));
  }
  void TearDown() override {
    Set_delay_function(nullptr);
    Stop();
    form.reset();
    slave.reset();
    if (master_fd >= 0) close(master_fd);
    if (slave_fd >= 0) close(slave_fd);
    IEC_master_line::TearDown();
    Reset_shared_state();
  }
  void Type(const char* grid, size_t c, size_t r, const std::string& text) {
    form->Grid(grid).Set_cell(c, r, text);
    form->Grid(grid).current_column = c;
    form->Grid(grid).current_row = r;
    form->Cell_edited(grid, c, r);
  }
  void Command(const char* button) {
    ASSERT_TRUE(form->Handle(button));
    ASSERT_TRUE(form->Handle("Button9"));
    ASSERT_TRUE(form->Kv8_idle());
  }
  // The cells of a grid's rows, all columns but those left out.
  std::map<std::pair<size_t, size_t>, std::string> Cells(const char* grid, size_t skip_column = 99) {
    std::map<std::pair<size_t, size_t>, std::string> cells;
    for (const auto& [at, text] : form->Grid(grid).cells)
      if (at.second != skip_column && at.first <= form->Row_count(grid)) cells[at] = text;
    return cells;
  }

  Test_folder dir;
  Recording_dialogs dialogs;
  KV8_transfer kv8;
  std::unique_ptr<TKV8_form> form;
  int master_fd = -1, slave_fd = -1;
  std::unique_ptr<Slave> slave;
};

TEST_F(KV8_form_gateway, DownloadAllReadBackAndADeviceWrite) {
  // The configuration as an operator types it: device 1 with three objects,
  // two of them read by a formula, and a port and a device set up.
  Type(KV8_port_grid, 1, 2, "IEC 60870-5-101; down");
  Type(KV8_port_grid, 1, 6, "40");
  Type(KV8_device_grid, 6, 1, "YES");
  Type(KV8_device_grid, 3, 1, "7");
  Type(KV8_device_grid, 1, 1, "2");
  ASSERT_EQ(form->Kv8_pending_command, 13);
  ASSERT_TRUE(form->Handle("Button9"));
  form->Select_device_view(0);
  Type(KV8_object_grid, 1, 2, "AI16");
  Type(KV8_object_grid, 2, 2, "1001");
  Type(KV8_object_grid, 13, 2, "101");
  Type(KV8_object_grid, 13, 3, "102");
  Type(KV8_object_grid, 6, 3, "1.5");
  form->Comp("EditFormulaCount").text = "1";
  ASSERT_TRUE(form->Handle("Button11"));
  ASSERT_TRUE(form->Handle("Button9"));
  Type(KV8_formula_grid, kv8_formulas::Col_type, 1, "AI16");
  Type(KV8_formula_grid, kv8_formulas::Col_formula, 1, "@101*2+@102");
  Type(KV8_formula_grid, kv8_formulas::Col_up_address, 1, "900");
  ASSERT_EQ(form->Comp("Label26").text.find("Incorrect"), std::string::npos) << form->Comp("Label26").text;

  // The automatic reset is off: the reset comes last, by hand.
  ASSERT_TRUE(form->Handle("CheckBox1"));
  Command("Button_download");
  auto image = KV8_config();
  const int32_t end = form->Formula_table().Write_formulas_to_image();
  const std::map<uint32_t, uint16_t> memory = slave->Words();
  for (int32_t w = 3; w < end; ++w) {
    ASSERT_TRUE(memory.count(Gateway_ioa + static_cast<uint32_t>(w))) << w;
    EXPECT_EQ(memory.at(Gateway_ioa + static_cast<uint32_t>(w)), image->Get_conf_word(w)) << w;
  }
  EXPECT_EQ(memory.at(Gateway_ioa + 9), 1);
  EXPECT_EQ(memory.at(Gateway_ioa + 10), 3);
  EXPECT_EQ(form->General_changed + form->Devices_changed + form->Objects_changed + form->Formulas_changed, 0);

  // Read back into a window that forgot everything.
  form->Select_device_view(-1);
  const auto ports = Cells(KV8_port_grid), devices = Cells(KV8_device_grid, 10);
  const auto objects = Cells(KV8_object_grid, 14);
  const std::string formula = form->Grid(KV8_formula_grid).Cell(kv8_formulas::Col_formula, 1);
  Create_KV8_config(20);
  form->Formula_table().Set_formula_count(0);
  form->Refresh_all_grids(1);
  ASSERT_NE(Cells(KV8_object_grid, 14), objects);
  Command("Button1");
  ASSERT_TRUE(Pump([&] { return !kv8.Holding(); }));
  EXPECT_EQ(Cells(KV8_port_grid), ports);
  EXPECT_EQ(Cells(KV8_device_grid, 10), devices);
  EXPECT_EQ(Cells(KV8_object_grid, 14), objects);
  ASSERT_EQ(form->Formula_table().Formula_count(), 1);
  EXPECT_EQ(form->Grid(KV8_formula_grid).Cell(kv8_formulas::Col_formula, 1), formula);
  EXPECT_EQ(form->caption, "KV8: Setup from KV8 nr. 101");

  // One object edited and sent with its device only.
  form->Select_device_view(0);
  Type(KV8_object_grid, 13, 3, "4660");
  Command("Button7");
  const int32_t record = KV8_config()->Object_area() + 8 * 2;
  EXPECT_EQ(slave->Words().at(Gateway_ioa + static_cast<uint32_t>(record) + 2), 4660);
  EXPECT_EQ(form->Comp("Label26").text.find("failed"), std::string::npos) << form->Comp("Label26").text;
  EXPECT_EQ(Channel_table[Ch].Slot[1].Reset_code, 0);
  EXPECT_EQ(form->Changed_since_reset, 1);
  // The device's write leaves the objects marked: Reset asks first.
  ASSERT_TRUE(form->Handle("Button10"));
  ASSERT_TRUE(form->Comp("Panel_close").visible);
  ASSERT_TRUE(form->Handle("Button12"));
  EXPECT_EQ(form->Changed_since_reset, 0);
  EXPECT_TRUE(form->visible);
  // The write is over, so the reset goes out at the master's next cycle,
  // long before the channel's transfer time-out: a C_RP_NA_1 with QRP 2.
  ASSERT_GT(Conf_transfer_seconds(Channel_table[Ch].Protocol_code, Channel_table[Ch].Baud_index), 20)
      << "the time-out would run out within the wait below";
  EXPECT_TRUE(Pump([&] { return !slave->Resets().empty(); }));
  EXPECT_EQ(slave->Resets(), std::vector<uint8_t>{2});
  EXPECT_EQ(Channel_table[Ch].Slot[1].Reset_code, 0);
}

// "Download all" with the automatic reset: the reset follows the last
// confirmed word at once, not after the channel's transfer time-out.
TEST_F(KV8_form_gateway, DownloadAllWithTheAutomaticResetResetsTheGateway) {
  ASSERT_TRUE(form->Checked("CheckBox1"));
  Command("Button_download");
  EXPECT_EQ(form->Comp("Label26").text.find("failed"), std::string::npos) << form->Comp("Label26").text;
  EXPECT_FALSE(slave->Words().empty());
  EXPECT_TRUE(Pump([&] { return !slave->Resets().empty(); }));
  EXPECT_EQ(slave->Resets(), std::vector<uint8_t>{2});
  EXPECT_EQ(Channel_table[Ch].Slot[1].Reset_code, 0);
}

}  // namespace
