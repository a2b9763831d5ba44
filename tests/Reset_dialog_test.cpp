// The controller reset dialog's send action, the gateway tool's restart
// through it, and the reset order the IEC master then sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config_tools/KV8_conf.h"
#include "core/Channel_table.h"
#include "core/Protocol_codes.h"
#include "core/UI_terms.h"
#include "program/Shared_state.h"
#include "screens/reset_c.h"
#include "tests/IEC_master_fixture.h"

namespace {

// Presses the dialog's send button by calling Button1Click after filling its two masked fields,
// then reads the outcome, the message label and the Reset_code left in the shared Channel_table.
// That table links the parts: the dialog or the gateway tool writes a code into a controller's
// slot, and the IEC master later sends it and sets it back to 0. Because the table outlives a
// test, it is reset before and after each one. The last test runs the whole path, from the typed
// code to the bytes on the line.
class Reset_dialog : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Slot(1, 1, Protocol_iec, 7);
    Slot(2, 1, Protocol_iec_tcp_ip, 7);  // the same number again
    Slot(3, 2, Protocol_modbus, 9);
  }
  void TearDown() override { Reset_shared_state(); }
  // The protocol belongs to the channel, so a second slot filled on the same channel would change
  // it for the first one too.
  static Controller_record& Slot(int channel, int slot, uint8_t protocol, int16_t kontr) {
    Channel_table[channel].Protocol_code = protocol;
    Controller_record& c = Channel_table[channel].Slot[slot];
    c.Kontr = kontr;
    return c;
  }
  Reset_outcome Send(const std::string& number, const std::string& code) {
    dialog.Comp("MaskEdit1").text = number;
    dialog.Comp("MaskEdit2").text = code;
    return dialog.Button1Click();
  }
  // Counts over the whole table, so a code stored in a wrong slot shows up as well. Channels and
  // slots count from 1.
  int Codes_stored() const {
    int n = 0;
    for (int c = 1; c <= Channel_count; ++c)
      for (int s = 1; s <= Controller_slots; ++s) n += Channel_table[c].Slot[s].Reset_code != 0;
    return n;
  }
  TForm9_reset_controller dialog;
};

struct Code_case {
  std::string code;
  Reset_outcome outcome;
};

TEST_F(Reset_dialog, OnlyCodesTheMasterSendsAreStoredAsTheyAre) {
  // The cases stand at the edges: 5 passes and 6 fails, 99 fails and 100 passes, 255 passes and
  // 256 fails. Cut to eight bits, 356 would become the accepted 100, so it must be refused at its
  // full value.
  const Code_case cases[] = {
      {"1__", Reset_outcome::Stored},   {"5", Reset_outcome::Stored},       {"100", Reset_outcome::Stored},
      {"255", Reset_outcome::Stored},   {"0", Reset_outcome::Bad_code},     {"6", Reset_outcome::Bad_code},
      {"99", Reset_outcome::Bad_code},  {"256", Reset_outcome::Bad_code},   {"356", Reset_outcome::Bad_code},
      {"999", Reset_outcome::Bad_code}, {"___", Reset_outcome::Missing_data},
  };
  for (const Code_case& c : cases) {
    SCOPED_TRACE(c.code);
    // Cleared for each case, so that a refused code is seen to write nothing and not to leave the
    // previous case's code standing.
    Channel_table[1].Slot[1].Reset_code = 0;
    EXPECT_EQ(Send("7", c.code), c.outcome);
    const bool stored = c.outcome == Reset_outcome::Stored;
    // stoi stops at the mask's blank, so "1__" gives 1. It would throw on "___", which is why it
    // runs for stored codes alone.
    EXPECT_EQ(Channel_table[1].Slot[1].Reset_code, stored ? std::stoi(c.code) : 0);
    EXPECT_EQ(dialog.Comp("Label3").visible, !stored);
    if (c.outcome == Reset_outcome::Bad_code) {
      EXPECT_EQ(dialog.Comp("Label3").text, "Vale Reseti kood!");
    }
  }
}

struct Number_case {
  std::string number;
  Reset_outcome outcome;
  const char* message;
};

TEST_F(Reset_dialog, TheFirstSlotOfTheNumberDecidesAndAnyOtherGetsNothing) {
  // "000" is a complete entry that finds no controller, while blanks or an empty text count as
  // missing data.
  const Number_case cases[] = {
      {"7__", Reset_outcome::Stored, ""},
      {"9", Reset_outcome::Not_iec, "Pole IEC kontroller!"},
      {"8", Reset_outcome::No_controller, "Puudub selline kontrolleri nr."},
      {"000", Reset_outcome::No_controller, "Puudub selline kontrolleri nr."},
      {"___", Reset_outcome::Missing_data, "Puudulikud andmed!"},
      {"", Reset_outcome::Missing_data, "Puudulikud andmed!"},
  };
  for (const Number_case& c : cases) {
    SCOPED_TRACE(c.number);
    Channel_table[1].Slot[1].Reset_code = 0;
    EXPECT_EQ(Send(c.number, "3"), c.outcome);
    if (c.outcome != Reset_outcome::Stored) {
      EXPECT_EQ(dialog.Comp("Label3").text, c.message);
    }
    EXPECT_EQ(Codes_stored(), c.outcome == Reset_outcome::Stored ? 1 : 0);
  }
  EXPECT_EQ(Channel_table[1].Slot[1].Reset_code, 0);
  EXPECT_EQ(Send("7", "3"), Reset_outcome::Stored);
  EXPECT_EQ(Channel_table[1].Slot[1].Reset_code, 3);
  EXPECT_EQ(Channel_table[2].Slot[1].Reset_code, 0) << "only the first in channel order";
}

TEST_F(Reset_dialog, TheMessagesComeFromTheTermsFile) {
  // The gateway test below expects the Estonian text for this same refusal, so the replaced term
  // must not outlive this test.
  UI_text(186) = "Not an IEC controller";
  EXPECT_EQ(Send("9", "2"), Reset_outcome::Not_iec);
  EXPECT_EQ(dialog.Comp("Label3").text, "Not an IEC controller");
  EXPECT_EQ(dialog.Colour("Label3"), "red");
  EXPECT_EQ(dialog.Handle("Button1"), true);
  EXPECT_EQ(dialog.Handle("Button2"), false);
}

TEST_F(Reset_dialog, TheGatewayToolRestartsWithCodeTwoAndShowsARefusal) {
  KV8_transfer kv8;
  kv8.Number_text = "7__";
  EXPECT_EQ(kv8.Reset_controller(), Reset_outcome::Stored);
  EXPECT_EQ(Channel_table[1].Slot[1].Reset_code, 2);
  EXPECT_EQ(kv8.Message, "-");
  kv8.Number_text = "9";
  EXPECT_EQ(kv8.Reset_controller(), Reset_outcome::Not_iec);
  EXPECT_EQ(kv8.Message, "Pole IEC kontroller!");
  EXPECT_EQ(Channel_table[3].Slot[2].Reset_code, 0);
}

class Reset_order : public IEC_master_line {
 protected:
  // The base fixture is taken down first, while the channel records still stand as the test left
  // them.
  void TearDown() override {
    IEC_master_line::TearDown();
    Reset_shared_state();
  }
};

TEST_F(Reset_order, TheMasterSendsTheStoredCodeAsTheQualifierAndClearsIt) {
  Channel_record& ch = Line(Protocol_iec, 1);
  comm_IEC_acq& t = Started();
  ch.Slot[1].Contr_state = State_working;
  TForm9_reset_controller dialog;
  dialog.Comp("MaskEdit1").text = "101";
  dialog.Comp("MaskEdit2").text = "2__";
  ASSERT_EQ(dialog.Button1Click(), Reset_outcome::Stored);
  t.Link[1].Init_needed = 0;
  t.Current_controller = 1;
  t.IEC_step = 6;  // between two cycles
  // The master's passes against a device that stays silent, until the order
  // goes out.
  std::vector<uint8_t> out;
  // The order need not go out in the first pass, so the bytes of up to six passes are gathered.
  // The limit lets a master that never sends fail the check below instead of looping forever.
  for (int i = 0; i < 6 && ch.Slot[1].Reset_code != 0; ++i) {
    t.IEC_pass();
    const std::vector<uint8_t> s = Request_sent();
    out.insert(out.end(), s.begin(), s.end());
  }
  EXPECT_EQ(ch.Slot[1].Reset_code, 0);
  // C_RP_NA_1, one object, cause 6, common address 1, IOA 0, QRP 2.
  const std::vector<uint8_t> asdu{105, 1, 6, 1, 0, 0, 2};
  // In a variable-length frame the ASDU follows 68 L L 68, control and a one-byte address, so it
  // starts at offset 6. The loop's bound keeps all 13 compared positions inside the buffer.
  int found = 0;
  for (size_t i = 0; i + 6 + asdu.size() <= out.size(); ++i)
    if (out[i] == 0x68 && out[i + 3] == 0x68 && std::equal(asdu.begin(), asdu.end(), out.begin() + static_cast<std::ptrdiff_t>(i) + 6))
      ++found;
  // The device stays silent, so a repeated telegram is allowed.
  EXPECT_GE(found, 1);
  EXPECT_EQ(ch.Slot[1].Reset_code, 0) << "cleared once sent";
}

}  // namespace
