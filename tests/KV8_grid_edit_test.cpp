// The KV8 window's grid editing, a table of typed cells per grid on devices
// of each kind: what each text stores in the image and what the cell shows
// afterwards, the lists closing over their cells, the object count question,
// adding and deleting records with their names, the duplicate colours, and
// random texts into every cell of every grid.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "config_tools/KV8_class.h"
#include "config_tools/KV8_conf.h"
#include "program/Shared_state.h"
#include "tests/Recording_dialogs.h"
#include "tests/Test_folder.h"

namespace {

constexpr Ui_colour White{255, 255, 255};
constexpr Ui_colour Grey{192, 192, 192};
constexpr Ui_colour Yellow{255, 255, 0};

// Port 1 Modbus, port 2 IEC 60870-5-101, port 3 IEC 60870-5-103 and port 4
// DNP 3.0, all downlinks; devices 1 to 4 on ports 1 to 4 with three objects
// each, the other devices with their status object.
class KV8_grid_edit : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Create_KV8_config(20);
    form = std::make_unique<TKV8_form>(kv8, dir.Path());
    const uint16_t kinds[] = {5, 1, 3, 7};
    for (int p = 1; p <= 4; ++p) Put(16 * p + 8, kinds[p - 1], 0x00FF);
    for (int d = 0; d < 4; ++d) {
      Put(80 + 8 * d + 5, static_cast<uint16_t>(d));
      Put(80 + 8 * d + 1, 0x8000, 0x8000);
    }
    form->Refresh_all_grids(1);
    for (int d = 0; d < 4; ++d) Image()->Resize_device_objects(d, 3, -1);
    form->Refresh_all_grids(1);
    form->Show();
  }
  void TearDown() override {
    form.reset();
    Reset_shared_state();
  }
  std::shared_ptr<TKV8_class> Image() { return KV8_config(); }
  uint16_t Word(int32_t w) { return Image()->Get_conf_word(w); }
  void Put(int32_t w, uint16_t v, uint16_t mask = 0xFFFF) {
    uint8_t a = 0, b = 0;
    Image()->Set_conf_word(w, v, a, b, mask);
  }
  std::string Type(const char* grid, size_t c, size_t r, const std::string& text) {
    form->Grid(grid).Set_cell(c, r, text);
    form->Grid(grid).current_column = c;
    form->Grid(grid).current_row = r;
    form->Cell_edited(grid, c, r);
    return form->Grid(grid).Cell(c, r);
  }
  // The first word of object j of device d.
  int32_t Record(int32_t d, int32_t j) { return Image()->Object_area() + 8 * (Image()->Objects_before(d) + j); }

  Test_folder dir;
  Recording_dialogs dialogs;
  KV8_transfer kv8;
  std::unique_ptr<TKV8_form> form;
};

TEST_F(KV8_grid_edit, PortsCellsStoreTheirWordsAndShowWhatWasStored) {
  struct Case {
    int port;
    size_t row;
    const char* text;
    int32_t word;  // offset in the port record
    uint16_t stored;
    const char* shown;
  };
  const Case cases[] = {
      {2, 5, "RS 485", 2, 0x8000, "RS 485"},
      {1, 5, "RS 485", 2, 0, "NO CONTROL"},  // port 1 has no RS 485
      {4, 5, "GSM modem", 2, 4, "GSM modem"},
      {1, 3, "19200", 0, 8, "19200"},
      {1, 3, "19201", 0, 8, "19200"},  // not in the list: the cell returns
      {1, 4, "EVEN", 1, 2, "EVEN"},
      {1, 6, "250", 5, 250, "250"},
      {1, 6, "0", 5, 0, "0"},  // a polling delay of 0 is a delay
      {1, 6, "70000", 5, 0, "0"},  // past a word: refused, not cut to 4464
      {1, 6, "65535", 5, 65535, "65535"},
      {1, 7, "12", 3, 11, "12"},
      {1, 7, "0", 3, 11, "12"},  // 0 would be stored as 0xFFFF and shown as 65536
      {1, 7, "-4", 3, 11, "12"},
      {1, 7, "x", 3, 11, "12"},
      {1, 7, "99999", 3, 11, "12"},  // cut, the gateway would get 34463
      {1, 7, "65537", 3, 11, "12"},
      {1, 7, "65536", 3, 0xFFFF, "65536"},
      {1, 8, "3", 4, 2, "3"},
      {1, 9, "2", 7, 1, "2"},
      {1, 10, "70000", 6, 0, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.port) + "/" + std::to_string(c.row) + " " + c.text);
    EXPECT_EQ(Type(KV8_port_grid, static_cast<size_t>(c.port), c.row, c.text), c.shown);
    EXPECT_EQ(Word(16 * c.port + c.word), c.stored);
  }
  EXPECT_EQ(form->General_changed, 1);
  EXPECT_EQ(form->Changed_since_reset, 1);
  // A text that is no number returns without a word; a number the word
  // cannot hold is refused with the range.
  const std::string link = "Link address: a whole number from 1 to 65536 is expected";
  const std::vector<std::string> refusals = {"Polling delay: a whole number from 0 to 65535 is expected",
                                             link,
                                             link,
                                             link,
                                             link,
                                             "IEC object length in bytes (up): a whole number from 1 to 3 is expected"};
  EXPECT_EQ(dialogs.messages, refusals);
  // The protocol makes the port a downlink or an uplink.
  EXPECT_EQ(Type(KV8_port_grid, 4, 2, "IEC 60870-5-101; up"), "IEC 60870-5-101; up");
  EXPECT_EQ(Word(16 * 4 + 8) & 0xFF, 0);
  EXPECT_EQ(form->Grid(KV8_port_grid).Cell(4, 1), "Uplink");
  EXPECT_EQ(form->Grid(KV8_device_grid).Cell(9, 4), "IEC 60870-5-101; up") << "the device on port 4";
  // A comment marks nothing.
  form->General_changed = 0;
  Type(KV8_port_grid, 3, 11, "north");
  EXPECT_EQ(Image()->port_comments[2], "north");
  EXPECT_EQ(form->General_changed, 0);
}

// The address lengths take what IEC 60870-5-101 and -104 have: an ASDU
// address of 1 or 2 octets, an object address of 1 to 3; the refusal names
// that range and the word keeps its value.
TEST_F(KV8_grid_edit, AddressLengthsTakeOnlyTheOctetsTheStandardHas) {
  struct Case {
    const char* grid;
    size_t column, row;
    const char* text;
    int32_t word;  // the word it is stored into, minus 1
    uint16_t stored;
    const char* refusal;  // "" when taken
  };
  const int32_t device5 = 80 + 8 * 4;
  const Case cases[] = {
      {KV8_port_grid, 1, 9, "2", 16 + 7, 1, ""},
      {KV8_port_grid, 1, 9, "9", 16 + 7, 1, "Length of ASDU address: a whole number from 1 to 2 is expected"},
      {KV8_port_grid, 1, 9, "0", 16 + 7, 1, "Length of ASDU address: a whole number from 1 to 2 is expected"},
      {KV8_port_grid, 1, 9, "1", 16 + 7, 0, ""},
      {KV8_port_grid, 2, 10, "3", 32 + 6, 2, ""},
      {KV8_port_grid, 2, 10, "4", 32 + 6, 2, "IEC object length in bytes (up): a whole number from 1 to 3 is expected"},
      {KV8_device_grid, 4, 5, "2", device5 + 3, 1, ""},
      {KV8_device_grid, 4, 5, "3", device5 + 3, 1, "ASDU addr. length: a whole number from 1 to 2 is expected"},
      {KV8_device_grid, 5, 5, "3", device5 + 4, 2, ""},
      {KV8_device_grid, 5, 5, "65536", device5 + 4, 2, "Object addr. length: a whole number from 1 to 3 is expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.grid) + " " + std::to_string(c.column) + "/" + std::to_string(c.row) + " " + c.text);
    dialogs.messages.clear();
    Type(c.grid, c.column, c.row, c.text);
    EXPECT_EQ(Word(c.word), c.stored);
    EXPECT_EQ(form->Grid(c.grid).Cell(c.column, c.row), std::to_string(c.stored + 1));
    EXPECT_EQ(dialogs.messages, std::string(c.refusal).empty() ? std::vector<std::string>{}
                                                               : std::vector<std::string>{c.refusal});
  }
}

TEST_F(KV8_grid_edit, PortsListsStoreTheChoiceAsTheTypedTextWould) {
  Ui_grid& g = form->Grid(KV8_port_grid);
  g.current_column = 2;
  g.current_row = 5;
  form->Cell_before_edit(KV8_port_grid, 2, 5);
  EXPECT_TRUE(form->Comp("BitBtn1").visible);
  form->Cell_enter(KV8_port_grid, 2, 5);
  ASSERT_TRUE(form->List("ComboBox10").dropped) << "port 2's own mode list";
  form->List("ComboBox10").index = 3;
  form->List("ComboBox10").dropped = false;
  form->Handle("ComboBox10CloseUp");
  EXPECT_EQ(Word(16 * 2 + 2), 0x8000);
  EXPECT_EQ(g.Cell(2, 5), "RS 485");
  EXPECT_FALSE(form->Comp("ComboBox10").visible);
  // The Protocol list: position 9 stores kind 11, a downlink.
  g.current_row = 2;
  g.current_column = 1;
  form->Handle("BitBtn1");
  ASSERT_TRUE(form->List("ComboBox8").dropped);
  EXPECT_EQ(form->List("ComboBox8").index, 5) << "the entry the cell shows";
  form->List("ComboBox8").index = 9;
  form->List("ComboBox8").dropped = false;
  form->Handle("ComboBox8CloseUp");
  EXPECT_EQ(Word(16 + 8) & 0xFF, 11);
  EXPECT_EQ(g.Cell(1, 1), "Downlink");
  EXPECT_EQ(g.Cell(1, 2), "EVS-EN 62056-21:2003; down");
}

TEST_F(KV8_grid_edit, PortsEditsAreStoredWhileOnlyAQuestionIsOpen) {
  form->Handle("Button4");
  ASSERT_FALSE(form->Kv8_idle());
  EXPECT_EQ(Type(KV8_port_grid, 1, 6, "33"), "33");
  EXPECT_EQ(Word(16 + 5), 33);
  // The Devices grid waits for the answer.
  EXPECT_EQ(Type(KV8_device_grid, 3, 1, "9"), "1");
  EXPECT_EQ(Word(80 + 2), 0);
}

TEST_F(KV8_grid_edit, DevicesCellsStoreTheirWordsAndShowWhatWasStored) {
  struct Case {
    size_t column;
    const char* text;
    int32_t word;
    uint16_t mask;
    uint16_t stored;
    const char* shown;
  };
  // Device 5 (row 5) on port 1.
  const Case cases[] = {
      {3, "0", 2, 0xFFFF, 0, "1"},  // ASDU address 0 is refused
      {3, "5", 2, 0xFFFF, 4, "5"},
      {4, "2", 3, 0xFFFF, 1, "2"},
      {5, "3", 4, 0xFFFF, 2, "3"},
      {3, "65537", 2, 0xFFFF, 4, "5"},
      {3, "65536", 2, 0xFFFF, 0xFFFF, "65536"},
      {2, "40000", 1, 0x7FFF, 0, "1"},  // 15 bits: refused, not cut to 7232
      {2, "32768", 1, 0x7FFF, 0x7FFF, "32768"},
      {2, "0", 1, 0x7FFF, 0x7FFF, "32768"},
      {7, "7", 5, 0xFFFF, 3, "4"},
      {7, "0", 5, 0xFFFF, 0, "1"},
      {8, "255", 6, 0x00FF, 255, "255"},
      {8, "300", 6, 0x00FF, 255, "255"},  // a byte
      {8, "-2", 6, 0x00FF, 255, "255"},
      {6, "YES", 1, 0x8000, 0x8000, "YES"},
      {6, "maybe", 1, 0x8000, 0x8000, "YES"},
      {3, "abc", 2, 0xFFFF, 0xFFFF, "65536"},
      {9, "5", 5, 0xFFFF, 0, "ModBus; down"},  // a number changes nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.column) + " " + c.text);
    EXPECT_EQ(Type(KV8_device_grid, c.column, 5, c.text), c.shown);
    EXPECT_EQ(Word(80 + 8 * 4 + c.word) & c.mask, c.stored);
  }
  EXPECT_EQ(form->Devices_changed, 1);
  const std::vector<std::string> refusals = {"ASDU addr. (down): a whole number from 1 to 65536 is expected",
                                             "ASDU addr. (down): a whole number from 1 to 65536 is expected",
                                             "Link addr. (down): a whole number from 1 to 32768 is expected",
                                             "Link addr. (down): a whole number from 1 to 32768 is expected",
                                             "Prot. ver.: a whole number from 0 to 255 is expected",
                                             "Prot. ver.: a whole number from 0 to 255 is expected"};
  EXPECT_EQ(dialogs.messages, refusals);
  EXPECT_EQ(form->Grid(KV8_device_grid).Colour(1, 5), White) << "in use now";
  // Port 500 for one device only.
  EXPECT_EQ(Type(KV8_device_grid, 7, 6, "500"), "500");
  EXPECT_EQ(form->Grid(KV8_device_grid).Cell(9, 6), "DO/DI");
  EXPECT_EQ(Type(KV8_device_grid, 7, 7, "500"), "1");
  EXPECT_EQ(Word(80 + 8 * 6 + 5), 0);
  // A comment is the device's.
  Type(KV8_device_grid, 10, 2, "feeder");
  EXPECT_EQ(Image()->Device(1).comment, "feeder");
}

TEST_F(KV8_grid_edit, AnObjectCountIsAskedAndConfirmed) {
  // The count the device has asks nothing.
  EXPECT_EQ(Type(KV8_device_grid, 1, 2, "2"), "2");
  EXPECT_TRUE(form->Kv8_idle());
  // -3 counts as 0: cut the device to its status object.
  EXPECT_EQ(Type(KV8_device_grid, 1, 2, "-3"), "0");
  EXPECT_FALSE(form->Kv8_idle());
  EXPECT_EQ(form->Comp("Label_question").text, "Change the count of objects? (new count=0)");
  EXPECT_EQ(form->Kv8_pending_command, 13);
  form->Handle("Button9");
  EXPECT_EQ(Image()->Device(1).objects, 1);
  EXPECT_EQ(Word(80 + 8), 1);
  EXPECT_EQ(form->Grid(KV8_device_grid).Cell(1, 2), "0");
  EXPECT_EQ(form->Devices_changed + form->Objects_changed + form->Changed_since_reset, 3);
  EXPECT_EQ(form->Kv8_pending_count, -1);
  // Refused: the cell shows the stored count again.
  Type(KV8_device_grid, 1, 2, "6");
  form->Handle("Button8");
  EXPECT_EQ(form->Grid(KV8_device_grid).Cell(1, 2), "0");
  EXPECT_EQ(Image()->Device(1).objects, 1);
  // Past 999 objects: refused with a message, nothing asked.
  EXPECT_EQ(Type(KV8_device_grid, 1, 2, "990"), "0");
  EXPECT_TRUE(form->Kv8_idle());
  EXPECT_EQ(dialogs.messages.size(), 1u);
}

TEST_F(KV8_grid_edit, ObjectsCellsStoreTheirWordsAndShowWhatWasStored) {
  struct Case {
    int32_t device;
    size_t row;  // on the device's own view
    size_t column;
    const char* text;
    int32_t word;
    uint16_t mask;
    uint16_t stored;
    const char* shown;
  };
  const Case cases[] = {
      {0, 2, 2, "70000", 4, 0xFFFF, 0, "0"},  // Modbus: 16 bits, refused
      {0, 2, 2, "65535", 4, 0xFFFF, 65535, "65535"},
      {3, 2, 2, "70000", 4, 0xFFFF, 4464, "70000"},  // DNP 3.0: 24 bits
      {3, 2, 2, "70000", 3, 0xFF00, 0x0100, "70000"},
      {3, 3, 2, "16777217", 4, 0xFFFF, 0, "0"},
      {3, 3, 2, "-1", 4, 0xFFFF, 0, "0"},
      {0, 2, 6, "2.5", 5, 0xFFFF, 250, "2.50"},
      {0, 2, 6, "x", 5, 0xFFFF, 0, "0.00"},
      {0, 2, 6, "0.125", 5, 0xFFFF, 12, "0.12"},  // ties to even
      {0, 2, 6, "0,375", 5, 0xFFFF, 38, "0.38"},
      {0, 2, 6, "400", 5, 0xFFFF, 38, "0.38"},  // hundredths in a signed word
      {0, 2, 6, "-327.68", 5, 0xFFFF, 0x8000, "-327.68"},
      {0, 2, 7, "40000", 7, 0xFFFF, 0, "0"},  // read back signed: refused
      {0, 2, 7, "-32769", 7, 0xFFFF, 0, "0"},
      {0, 2, 7, "-5", 7, 0xFFFF, 0xFFFB, "-5"},
      {0, 2, 8, "12", 6, 0xFFFF, 12, "12"},
      {0, 2, 8, "1.5", 6, 0xFFFF, 12, "12"},
      {0, 2, 1, "DO_INVERT", 1, 0x00FF, 3, "DO_INVERT"},
      {0, 2, 1, "DO_INVERT", 3, 0xFF00, 0x0100, "DO_INVERT"},
      {0, 2, 1, "CNT", 3, 0xFF00, 0, "CNT"},
      {1, 2, 1, "DO_INVERT", 1, 0x00FF, 0, "DI"},  // refused on a 101 device
      {1, 2, 1, "DI_DOUBLE", 1, 0x00FF, 6, "DI_DOUBLE"},
      {1, 2, 1, "DI_SINGLE", 1, 0x00FF, 9, "DI_SINGLE"},
      {1, 2, 1, "nonsense", 1, 0x00FF, 9, "DI_SINGLE"},
      {1, 2, 9, "n", 1, 0x0800, 0x0800, "N"},
      {1, 2, 9, "x", 1, 0x0800, 0x0800, "N"},
      {1, 2, 9, "Y", 1, 0x0800, 0, "Y"},
      {1, 2, 10, "N", 1, 0x0100, 0x0100, "N"},
      {1, 2, 12, "N", 1, 0x0400, 0x0400, "N"},
      {1, 2, 13, "16777217", 2, 0xFFFF, 0, "0"},  // 24 bits: refused, not cut to 1
      {1, 2, 13, "16777215", 2, 0xFFFF, 0xFFFF, "16777215"},
      {1, 2, 13, "16777215", 3, 0x00FF, 0x00FF, "16777215"},
      {2, 2, 3, "300", 4, 0x00FF, 0, "0"},  // IEC 60870-5-103: bytes
      {2, 2, 3, "255", 4, 0x00FF, 255, "255"},
      {2, 2, 4, "7", 4, 0xFF00, 0x0700, "7"},
      {2, 2, 4, "256", 4, 0xFF00, 0x0700, "7"},
      {2, 2, 5, "9", 3, 0xFF00, 0x0900, "9"},
      {2, 2, 2, "5", 4, 0xFFFF, 0x07FF, ""},  // its address lies in the parts
      {1, 2, 3, "5", 4, 0xFFFF, 0, ""},
      {1, 1, 2, "5", 4, 0xFFFF, KV8_status_down_low, ""},  // a status row
      {1, 1, 5, "5", 3, 0xFF00, KV8_status_down_high, ""},
      {1, 1, 1, "DO", 1, 0x00FF, 0, "STATUS DI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.device) + "/" + std::to_string(c.row) + "/" + std::to_string(c.column) + " " + c.text);
    form->Select_device_view(c.device);
    EXPECT_EQ(Type(KV8_object_grid, c.column, c.row, c.text), c.shown);
    EXPECT_EQ(Word(Record(c.device, static_cast<int32_t>(c.row) - 1) + c.word) & c.mask, c.stored);
  }
  EXPECT_EQ(form->Objects_changed, 1);
  EXPECT_EQ(form->Changed_since_reset, 1);
  const std::vector<std::string> refusals = {"obj. addr. d.: a whole number from 0 to 65535 is expected",
                                             "obj. addr. d.: a whole number from 0 to 16777215 is expected",
                                             "obj. addr. d.: a whole number from 0 to 16777215 is expected",
                                             "Deadband: a number from -327.68 to 327.67 is expected",
                                             "Min: a whole number from -32768 to 32767 is expected",
                                             "Min: a whole number from -32768 to 32767 is expected",
                                             "obj. addr. u.: a whole number from 0 to 16777215 is expected",
                                             "Fn. code: a whole number from 0 to 255 is expected",
                                             "Info nr.: a whole number from 0 to 255 is expected"};
  EXPECT_EQ(dialogs.messages, refusals);
}

TEST_F(KV8_grid_edit, APlusTakesTheNumberAboveAndTheNameIsTheRecords) {
  form->Select_device_view(1);
  Type(KV8_object_grid, 13, 2, "1200");
  EXPECT_EQ(Type(KV8_object_grid, 13, 3, "+"), "1201");
  EXPECT_EQ(Word(Record(1, 2) + 2), 1201);
  Type(KV8_object_grid, 14, 3, "breaker");
  EXPECT_EQ(Image()->Get_obj_name(Image()->Objects_before(1) + 2), "breaker");
  // All devices shown: the same record is row 6.
  form->Select_device_view(-1);
  EXPECT_EQ(form->Grid(KV8_object_grid).Cell(14, 6), "breaker");
  EXPECT_EQ(form->Grid(KV8_object_grid).Cell(13, 6), "1201");
}

TEST_F(KV8_grid_edit, TheTypeListStoresItsChoice) {
  form->Select_device_view(0);
  Ui_grid& g = form->Grid(KV8_object_grid);
  form->Cell_before_edit(KV8_object_grid, 1, 1);
  EXPECT_FALSE(form->Comp("BitBtn3").visible) << "not on a status row";
  EXPECT_EQ(form->Comp("Label_index").text, "1 : 0 (prot: ModBus; down)");
  g.current_row = 2;
  form->Cell_before_edit(KV8_object_grid, 1, 2);
  EXPECT_TRUE(form->Comp("BitBtn3").visible);
  form->Cell_enter(KV8_object_grid, 1, 2);
  ASSERT_TRUE(form->List("ComboObjectType").dropped);
  form->List("ComboObjectType").index = 6;
  form->List("ComboObjectType").dropped = false;
  form->Handle("ComboObjectTypeCloseUp");
  EXPECT_EQ(g.Cell(1, 2), "DO_INVERT");
  EXPECT_EQ(Word(Record(0, 1) + 1) & 0xFF, 3);
  EXPECT_EQ(Word(Record(0, 1) + 3) >> 8, 1);
  // On a 101 device DO_INVERT is refused and the stored type stays.
  form->Select_device_view(1);
  g.current_row = 2;
  form->Drop_list_over_cell("ComboObjectType", KV8_object_grid, 1, 2);
  form->List("ComboObjectType").index = 6;
  form->List("ComboObjectType").dropped = false;
  form->Handle("ComboObjectTypeCloseUp");
  EXPECT_EQ(g.Cell(1, 2), "DI");
  EXPECT_EQ(Word(Record(1, 1) + 1) & 0xFF, 0);
  // Enter on a port switch turns it over.
  form->Cell_enter(KV8_object_grid, 11, 2);
  EXPECT_EQ(g.Cell(11, 2), "N");
  EXPECT_EQ(Word(Record(1, 1) + 1) & 0x0200, 0x0200);
}

TEST_F(KV8_grid_edit, AddAndDeleteKeepNamesWithTheirRecords) {
  for (int j = 0; j < 3; ++j) {
    uint8_t a = 0, b = 0;
    Image()->Set_obj_name(Image()->Objects_before(1) + j, "n" + std::to_string(j), a, b);
  }
  form->Select_device_view(1);
  Ui_grid& g = form->Grid(KV8_object_grid);
  // Deleting on the status row does nothing.
  g.current_row = 1;
  form->Handle("objekct_button_del");
  form->Handle("Button9");
  EXPECT_EQ(Image()->Device(1).objects, 3);
  // Adding on the last row puts the record at the device's end.
  g.current_row = 3;
  form->Handle("objekct_button_add");
  form->Handle("Button9");
  EXPECT_EQ(Image()->Device(1).objects, 4);
  EXPECT_EQ(form->Row_count(KV8_object_grid), 4u);
  EXPECT_EQ(g.Cell(14, 3), "n2");
  EXPECT_EQ(g.Cell(14, 4), "");
  EXPECT_EQ(form->Objects_changed + form->Devices_changed + form->Changed_since_reset, 3);
  // Deleting row 2 takes its name with it.
  g.current_row = 2;
  form->Handle("objekct_button_del");
  form->Handle("Button9");
  EXPECT_EQ(Image()->Device(1).objects, 3);
  EXPECT_EQ(g.Cell(14, 2), "n2");
  EXPECT_EQ(form->Grid(KV8_device_grid).Cell(1, 2), "2");
  // All devices: row 7 is device 2's second object.
  form->Select_device_view(-1);
  g.current_row = 4;  // device 2's status object
  form->Handle("objekct_button_add");
  form->Handle("Button9");
  EXPECT_EQ(Image()->Device(1).objects, 4);
  EXPECT_EQ(g.Cell(14, 4), "n0");
  EXPECT_EQ(g.Cell(14, 5), "");
  EXPECT_EQ(g.Cell(14, 6), "n2");
}

TEST_F(KV8_grid_edit, AnAddPastTheGatewaysObjectsIsRefused) {
  Image()->Resize_device_objects(5, 999 - Image()->Objects_total() + 1, -1);
  ASSERT_EQ(Image()->Objects_total(), 999);
  form->Select_device_view(0);
  form->Grid(KV8_object_grid).current_row = 2;
  form->Handle("objekct_button_add");
  form->Handle("Button9");
  EXPECT_EQ(Image()->Objects_total(), 999);
  EXPECT_EQ(dialogs.messages.size(), 1u);
}

TEST_F(KV8_grid_edit, DuplicateAddressesAreColouredAsTheyChange) {
  form->Select_device_view(-1);
  Ui_grid& g = form->Grid(KV8_object_grid);
  // Up address 7 in three devices (rows 2, 5 and 8).
  for (size_t r : {2u, 5u, 8u}) Type(KV8_object_grid, 13, r, "7");
  for (size_t r : {2u, 5u, 8u}) EXPECT_EQ(g.Colour(13, r), Yellow) << r;
  Type(KV8_object_grid, 13, 2, "8");
  EXPECT_EQ(g.Colour(13, 2), White);
  EXPECT_EQ(g.Colour(13, 5), Yellow);
  Type(KV8_object_grid, 13, 5, "9");
  EXPECT_EQ(g.Colour(13, 8), White) << "the last holder of 7";
  // Down address 5 twice in one device, then in two devices.
  Type(KV8_object_grid, 2, 5, "5");
  Type(KV8_object_grid, 2, 6, "5");
  EXPECT_EQ(g.Colour(2, 5), Yellow);
  EXPECT_EQ(g.Colour(2, 6), Yellow);
  Type(KV8_object_grid, 2, 6, "6");
  Type(KV8_object_grid, 2, 11, "5");  // device 4
  EXPECT_EQ(g.Colour(2, 5), White);
  EXPECT_EQ(g.Colour(2, 11), White);
  // Status objects are never marked; a 103 device is grey throughout.
  EXPECT_EQ(g.Colour(2, 1), Grey);
  EXPECT_EQ(g.Colour(2, 4), Grey);
  EXPECT_EQ(g.Colour(2, 8), Grey);
  // A refill colours as the edits did.
  form->Fill_objects_grid(-1, -1);
  EXPECT_EQ(g.Colour(13, 8), White);
  EXPECT_EQ(g.Colour(13, 2), White);
}

// Random texts into every cell of every grid: nothing outside the edited
// record changes, and the cell shows what a fresh fill would show.
TEST_F(KV8_grid_edit, RandomTextsChangeOnlyTheirRecordAndShowWhatIsStored) {
  std::mt19937 rng(40);
  const std::vector<std::string> pieces = {"",       "0",  "1",  "-1",   "+",  "7",     "255", "256", "65535",
                                           "65536",  "70000", "16777216", "500", "2.5", "-0.5", "1e3", "x",
                                           "N",      "y",  "YES", "NO",   "DO_INVERT", "DI_DOUBLE", "RS 485",
                                           "ModBus; down", "GSM modem", "EVEN", "19200", "99999999999999999999",
                                           " 5",     "5 ", "0x10", "é"};
  auto text = [&] {
    std::string t = pieces[rng() % pieces.size()];
    if (rng() % 4 == 0) t += pieces[rng() % pieces.size()];
    return t;
  };
  struct Span {
    int32_t first, last;
  };
  for (int round = 0; round < 1500; ++round) {
    const int which = static_cast<int>(rng() % 3);
    const auto before = Image()->Take_words();
    Image()->Replace_words(before);
    const std::vector<std::string> names = [&] {
      std::vector<std::string> n;
      for (int32_t i = 0; i < Image()->Objects_total(); ++i) n.push_back(Image()->Get_obj_name(i));
      return n;
    }();
    const char* grid = which == 0 ? KV8_port_grid : which == 1 ? KV8_device_grid : KV8_object_grid;
    Span span{0, 0};
    size_t c = 0, r = 0;
    if (which == 0) {
      c = 1 + rng() % 4;
      r = 2 + rng() % 10;
      span = {16 * static_cast<int32_t>(c), 16 * static_cast<int32_t>(c) + 15};
    } else if (which == 1) {
      c = 2 + rng() % 9;  // the object count asks first; its table covers it
      r = 1 + rng() % 20;
      span = {80 + 8 * static_cast<int32_t>(r - 1), 80 + 8 * static_cast<int32_t>(r - 1) + 7};
    } else {
      const int32_t d = static_cast<int32_t>(rng() % 6) - 1;
      form->Select_device_view(d);
      c = 1 + rng() % 14;
      r = 1 + rng() % std::max<size_t>(form->Row_count(KV8_object_grid), 1);
      const TKV8_form::Object_place at = form->Object_position(r);
      if (at.word < 0) continue;
      span = {at.word, at.word + 7};
    }
    const std::string t = text();
    SCOPED_TRACE(std::string(grid) + " " + std::to_string(c) + "/" + std::to_string(r) + " '" + t + "'");
    Type(grid, c, r, t);
    const std::string shown = form->Grid(grid).Cell(c, r);
    const auto after = Image()->Take_words();
    Image()->Replace_words(after);
    ASSERT_EQ(after.size(), before.size());
    for (int32_t w = 0; w < static_cast<int32_t>(after.size()); ++w)
      if (w < span.first || w > span.last) {
        ASSERT_EQ(after[static_cast<size_t>(w)].value, before[static_cast<size_t>(w)].value) << w;
      }
    // Replace_words dropped the names; put them back for the fill.
    for (size_t i = 0; i < names.size(); ++i) {
      uint8_t a = 0, b = 0;
      Image()->Set_obj_name(static_cast<int32_t>(i), names[i], a, b);
    }
    if (which == 2 && c == 14) {
      uint8_t a = 0, b = 0;
      Image()->Set_obj_name(form->Object_position(r).global, shown, a, b);
    }
    if (which != 2) {
      form->Refresh_all_grids(1);
    } else {
      form->Fill_objects_grid(Image()->Current_device(), -1);
    }
    ASSERT_EQ(form->Grid(grid).Cell(c, r), shown) << "the cell shows what a fill shows";
    ASSERT_TRUE(form->Kv8_idle());
  }
}

}  // namespace
