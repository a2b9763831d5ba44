// The messages of the upper servers, each handed to the dispatcher as the
// byte-exact frame a server sends, with the replies caught byte for byte;
// every message also goes once through real connections to two loopback
// servers, its reply checked on the connection it came from.
#include "upper/Server_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Command_codes.h"
#include "core/Common.h"
#include "core/Globals.h"
#include "program/IEC_serv.h"
#include "core/Logs.h"
#include "core/Object_persistence.h"
#include "core/Object_table.h"
#include "core/Reload.h"
#include "core/Settings_file.h"
#include "program/Shared_state.h"
#include "core/Small_files.h"
#include "core/Ticks.h"
#include "core/Hand_over.h"
#include "platform/Clock.h"
#include "platform/Main_loop.h"
#include "tests/Server_link_station.h"
#include "upper/Server_link.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One reply as the sink hands it over, together with the number of the connection it was meant
// for, so that a test can check both the bytes and the way back.
struct Reply_seen {
  Bytes bytes;
  int connection;
};

// Low byte first, the order of all multi-byte fields in these frames: 5000 is 0x1388 and goes in
// as 0x88, 0x13.
void Add16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// The same order as Add16, lowest byte first: id 1001 is 0x3E9 and becomes E9 03 00 00.
void Add32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// A float travels as its raw IEEE 754 bits, not as a converted number: 50.0f is 0x42480000 and
// goes in as 00 00 48 42. Expected replies therefore match to the last bit, and a value such as
// 12.34 has to be given as a float.
void Addf(Bytes& b, float v) { Add32(b, std::bit_cast<uint32_t>(v)); }

// A server frame: 0x00, L, 0x00, the letters, the fields, 0xFF.
Bytes Frame(char a, char b, const Bytes& fields = {}) {
  // L counts the two letters and the fields, not the three leading bytes or the closing 0xFF, so a
  // frame is L + 4 bytes long. A read with a four-byte id has L = 6 and takes 10 bytes. L is one
  // byte, which limits the fields to 253 bytes.
  Bytes f{0x00, static_cast<uint8_t>(fields.size() + 2), 0x00, static_cast<uint8_t>(a), static_cast<uint8_t>(b)};
  f.insert(f.end(), fields.begin(), fields.end());
  f.push_back(0xFF);
  return f;
}
// Requests carry the plain object id; replies carry the id passed through Code, so the two must
// not be mixed when an expected frame is put together.
Bytes Id(int32_t id) {
  Bytes b;
  Add32(b, static_cast<uint32_t>(id));
  return b;
}
Bytes Id_u16(int32_t id, uint16_t v) {
  Bytes b = Id(id);
  Add16(b, v);
  return b;
}
Bytes Id_u16_u16(int32_t id, uint16_t v, uint16_t w) {
  Bytes b = Id_u16(id, v);
  Add16(b, w);
  return b;
}
Bytes Id_float(int32_t id, float v) {
  Bytes b = Id(id);
  Addf(b, v);
  return b;
}
Bytes Id_float_u16(int32_t id, float v, uint16_t w) {
  Bytes b = Id_float(id, v);
  Add16(b, w);
  return b;
}

constexpr uint8_t Own_number = 7;
// The id as replies show it, combined with the concentrator's number. SetUp gives
// Own_concentrator_number this same Own_number; if the two differed, every expected reply carrying
// an id would miss.
uint32_t Code(int32_t id) { return static_cast<uint32_t>(Object_ID_code(id, Own_number)); }

// The clock fields of the fixture's clock (07:09:05 on 4 March 2024).
void Add_clock(Bytes& b) {
  // Eight bytes: 0x40, the milliseconds within the minute (second 5 gives 5000), then minute,
  // hour, day, month and the year without its century. The smaller unit comes first, hence 9
  // before 7 for 07:09.
  b.push_back(0x40);
  Add16(b, 5000);
  for (uint8_t v : {9, 7, 4, 3, 24}) b.push_back(v);
}

// A refusal keeps the length of the answer it replaces, with zeros where value, quality and clock
// would be. n is the length of the whole frame: with n = 24, L is 20, nine bytes run up to the end
// of the id, 14 zeros follow and 0xFF closes it. n must be at least 10, or the resize would cut
// into the id.
Bytes Negative(char letter, char code, int32_t id, int n) {
  Bytes b{0x00, static_cast<uint8_t>(n - 4), 0x00, static_cast<uint8_t>(letter), static_cast<uint8_t>(code)};
  Add32(b, Code(id));
  b.resize(n - 1, 0);
  b.push_back(0xFF);
  return b;
}
// L = 20 is made up of letters 2, id 4, float 4, quality 2 and clock 8, so the frame has 24 bytes,
// the n the analog refusals use. Integrated totals are answered in this form too.
Bytes Analog_answer(int32_t id, float v, uint16_t quality) {
  Bytes b{0x00, 20, 0x00, 'A', 'a'};
  Add32(b, Code(id));
  Addf(b, v);
  Add16(b, quality);
  Add_clock(b);
  b.push_back(0xFF);
  return b;
}
// The state takes two bytes where the analog answer has a four-byte float, so L is 18 and the
// frame 22 bytes long.
Bytes Digital_answer(int32_t id, int16_t v, uint16_t quality) {
  Bytes b{0x00, 18, 0x00, 'D', 'a'};
  Add32(b, Code(id));
  Add16(b, static_cast<uint16_t>(v));
  Add16(b, quality);
  Add_clock(b);
  b.push_back(0xFF);
  return b;
}
// Just the low byte of the commanded value comes back, followed by a zero byte: a board command
// 0x0102 is confirmed as 02 00. The 16-bit 1 after it stands where Coded puts its code.
Bytes Confirm(int32_t id, uint16_t value) {
  Bytes b{0x00, 18, 0x00, 'C', 'a'};
  Add32(b, Code(id));
  b.push_back(static_cast<uint8_t>(value));
  b.push_back(0);
  Add16(b, 1);
  Add_clock(b);
  b.push_back(0xFF);
  return b;
}
// As long as a confirmation, but with the full 16-bit value, a code in place of the 1 and no time:
// the first 13 bytes are filled, the resize to 21 leaves eight zeros where the clock would be, and
// 0xFF closes the frame.
Bytes Coded(int32_t id, uint16_t value, uint16_t code) {
  Bytes b{0x00, 18, 0x00, 'C', 'a'};
  Add32(b, Code(id));
  Add16(b, value);
  Add16(b, code);
  b.resize(21, 0);
  b.push_back(0xFF);
  return b;
}

// Fixture for all tests here. The dispatcher works on global tables and flags, so SetUp puts those
// the tests depend on into a known state and catches replies and pauses in two vectors. The base
// class supplies the directory the log is read from and the links object that notes which calls
// were asked for.
class Server_messages : public Server_link_station {
 protected:
  void SetUp() override {
    // The base goes first, since the lines below already use what it provides, such as links.
    // TearDown runs the other way round and leaves the base to the end.
    Server_link_station::SetUp();
    Reset_tick_state();
    for (auto& c : Channel_table) c = Channel_record{};
    Allocate_object_table(1);
    // Starts with no objects at all. Positions count from 1, so a table of one entry holds just
    // the unused entry 0.
    Object_count = 0;
    Own_concentrator_number = Own_number;
    Was_active = 0;
    Resend_pending = 0;
    Object_save_request = 0;
    Mimic_ack_request = 0;
    Mimic_refresh_flag = 0;
    Boards_enabled = 0;
    // Empties the dial-out number, which is global and would otherwise carry a number queued by
    // one test into the next; TearDown does the same.
    Dial_out_number[1].Take();
    links.Forget_what_was_asked();
    // Pauses are noted instead of slept. Tests can then check their length, and no time passes
    // during one, so nothing else changes the tables meanwhile.
    Set_delay_function([this](int ms) { waits.push_back(ms); });
    // Replies are copied out of the sender's buffer at once, so later checks do not depend on how
    // long that buffer lives. While this sink is set the tests need no connection; those with
    // loopback servers take it out again.
    Set_server_reply_sink([this](const uint8_t* f, int n, int c) { replies.push_back({Bytes(f, f + n), c}); });
  }
  void TearDown() override {
    // Both hooks capture this fixture, so they are removed before it goes away. A later call would
    // otherwise write into vectors that no longer exist.
    Set_server_reply_sink({});
    Set_delay_function({});
    Dial_out_number[1].Take();
    // A test's own main window is gone by now.
    Form2_main = nullptr;
    // The log lies in the base's directory, so the logs are closed before the base takes down its
    // part.
    Close_all_logs();
    Server_link_station::TearDown();
  }

  // Objects 1..n with ids 1000 + p, running, one value in slot 1.
  void Objects(int32_t n) {
    // One entry more than objects, because entry 0 is not used.
    Allocate_object_table(n + 1);
    Object_count = n;
    for (int32_t p = 1; p <= n; ++p) {
      Object_record& o = Object_table[p];
      o.MOOTMISE_ID = 1000 + p;
      o.Own_position = p;
      o.Newest_slot = 1;
      o.Running = 1;
      o.KONV_TUUP = Mode_IEC_IEC;
      // With 255 the commands and set-points of these tests go through. The tests on another
      // channel's authority replace it by 3 or 4.
      o.Ctrl_channel = 255;
    }
    // Comes last, as the index is built from the ids just given. A test that changes MOOTMISE_ID
    // afterwards has to rebuild it again, or requests would not find the object under its new id.
    Rebuild_object_index();
  }
  Object_record& Obj(int32_t p) { return Object_table[p]; }
  // v as the slot keeps it; engineering as the store worked it out (v
  // itself when not given).
  void Value(int32_t p, double v, uint8_t type_id, int16_t quality = 0, std::optional<double> engineering = {}) {
    // Writes slot 1, which Objects made the newest one, so Objects has to run first. Kept value
    // and engineering value are stored side by side and may differ: the normalised 0.5 goes in
    // with 50 when the range is -100 to 100.
    Ring_slot s;
    s.value = v;
    s.type_id = type_id;
    s.quality = quality;
    Obj(p).Object_value_ring.Set(1, s, engineering.value_or(v));
    Obj(p).Cur_type_id = type_id;
  }
  // Channel c in use with the protocol, its slot 1 the controller kontr.
  Controller_record& Controller(int c, uint8_t protocol, int16_t kontr, int16_t prot_ver = 0) {
    // An object belongs to this controller when its AT_KONTR equals kontr. The returned reference
    // points into Channel_table, so clearing the table afterwards also clears what was set through
    // it. Fields not named here keep their earlier contents.
    Channel_record& ch = Channel_table[c];
    ch.In_use = 1;
    ch.Protocol_code = protocol;
    Controller_record& k = ch.Slot[1];
    k.In_use = 1;
    k.Kontr = kontr;
    k.Prot_ver = prot_ver;
    return k;
  }

  void Send(const Bytes& f, int connection = 1) {
    // The frame is copied into a zero-filled buffer of the largest size and the dispatcher is not
    // told f.size(); the length it can go by is the L byte inside. That lets a test send a frame
    // whose L does not match its bytes.
    uint8_t frame[Server_frame_max] = {};
    for (size_t i = 0; i < f.size() && i < Server_frame_max; ++i) frame[i] = f[i];
    Dispatch_server_message(frame, connection);
  }
  // The one reply of a request, or an empty one.
  Bytes Only_reply() {
    // EXPECT rather than ASSERT, since an ASSERT cannot be used in a function that returns a
    // value. With no reply at all the empty result makes the caller's comparison fail instead of
    // reading from an empty vector; with several, the last one is returned.
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? Bytes{} : replies.back().bytes;
  }
  std::string Log() const { return dir.Read("cs_log.txt"); }
  size_t Count_in_log(const std::string& text) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  std::vector<Reply_seen> replies;
  std::vector<int> waits;
};

// --- Role messages ------------------------------------------------------------

TEST_F(Server_messages, MrMakesAStandbyConcentratorActiveOnceAndOnlyKeepsItActiveAfterwards) {
  TForm2_main main;
  Form2_main = &main;
  // Both timers start away from the 1000 that the change of role sets, so the new interval cannot
  // be mistaken for one that was there before.
  main.Timer3.Set_interval(2000);
  main.Timer3_2.Set_interval(10000);
  Reconnect_tick_count[1] = 1;
  Station_active = 0;
  Objects(2);
  Obj(1).KONV_TUUP = Mode_IEC_IEC;  // from a device: runs again at its next value
  Obj(2).KONV_TUUP = Mode_INTERNAL;
  Channel_table[3].In_use = 1;
  Channel_table[3].Slot[2].Aja_korr_J_E = 1;

  Send(Frame('M', 'r'));
  EXPECT_EQ(Station_active, 1);
  EXPECT_EQ(Count_in_log("PXR Active "), 1u);
  EXPECT_EQ(main.Timer3.Interval(), 1000);
  EXPECT_EQ(main.Timer3_2.Interval(), 1000);
  EXPECT_EQ(Reconnect_tick_count[1], 0);
  EXPECT_EQ(Obj(1).Running, 0);
  EXPECT_EQ(Obj(2).Running, 1);
  EXPECT_EQ(Channel_table[3].Slot[2].GI_request, 1);
  EXPECT_TRUE(waits.empty());  // no partner: no pause
  EXPECT_TRUE(replies.empty());

  // Again while Active: nothing but the role itself.
  Channel_table[3].Slot[2].GI_request = 0;
  // The marks of the first change are put back to their old values. A second run of the start-up
  // steps would change them again and show up in the checks below.
  Obj(1).Running = 1;
  main.Timer3.Set_interval(2000);
  Send(Frame('M', 'r'));
  EXPECT_EQ(Station_active, 1);
  EXPECT_EQ(Count_in_log("PXR Active "), 1u);
  EXPECT_EQ(Channel_table[3].Slot[2].GI_request, 0);
  EXPECT_EQ(Obj(1).Running, 1);
  EXPECT_EQ(main.Timer3.Interval(), 2000);
  Form2_main = nullptr;
}

TEST_F(Server_messages, MrWithAPartnerPausesAndMrDuringStartUpChangesNothing) {
  Station_active = 0;
  // A path for the mirrored data is what makes the station count as having a partner, and that
  // brings in the pause. The first "Mr" comes during start-up and must leave the role alone
  // without pausing; the same frame works once Startup_busy is 0.
  Conf.mirror_data_path = "//partner/data";
  Startup_busy = 1;
  Send(Frame('M', 'r'));
  EXPECT_EQ(Station_active, 0);
  EXPECT_TRUE(waits.empty());
  Startup_busy = 0;
  Send(Frame('M', 'r'));
  EXPECT_EQ(Station_active, 1);
  EXPECT_EQ(waits, std::vector<int>{300});
}

TEST_F(Server_messages, MuMakesTheConcentratorStandbyAndAlwaysOpensTheRelaySockets) {
  Send(Frame('M', 'u'));
  EXPECT_EQ(Station_active, 0);
  // Was_active holds the role from just before the message: 1 after the first "Mu", which ends the
  // Active role, and 0 after the second, which finds the station already Standby. The log line is
  // tied to the change, so its count stays at 1.
  EXPECT_EQ(Was_active, 1);
  EXPECT_EQ(Count_in_log("PXR Standby "), 1u);
  // Drops the calls noted for the first "Mu", so that the one found below can come from the second
  // alone.
  links.Forget_what_was_asked();
  Send(Frame('M', 'u'));
  EXPECT_EQ(Was_active, 0);
  EXPECT_EQ(Count_in_log("PXR Standby "), 1u);
  const auto calls = links.calls;
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Open_Retr_Clients"), calls.end());
  EXPECT_TRUE(replies.empty());
}

// --- Reading ----------------------------------------------------------------------

TEST_F(Server_messages, AnalogReadsAnswerTheEngineeringValueWithTheClock) {
  // Four objects, one for each way the value or its quality is worked out. Object 2 stands at
  // 12.34 above its maximum of 10 and answers quality 0x24. Object 3 joins 0x0C00 from its quality
  // word with 0x200, giving 0x0E00. Object 4 holds 0.25 inside a zero band of 1 and answers 0 with
  // quality 0x10.
  Objects(4);
  Obj(1).TUUP = Type_AI;  // normalised, bipolar range
  Obj(1).MIN_MAST_V = -100;
  Obj(1).MAX_MAST_V = 100;
  Value(1, 0.5, 9, 0, 50);
  Obj(2).TUUP = Type_AI;  // scaled, two decimals, above its alarm maximum
  Obj(2).Decimals = 2;
  Obj(2).ALARMI_MAX = 10;
  Value(2, 1234, 11, 0, 12.34);
  Obj(3).TUUP = Type_II;  // an integrated total answers kind 'A'
  Obj(3).Quality_word = 0x0C00;
  Value(3, 77, 15, 0x80);
  Obj(4).TUUP = Type_AI;  // inside the zero band
  Obj(4).NULLI_PIIR = 1;
  Value(4, 0.25, 13);

  Send(Frame('A', 'r', Id(1001)));
  EXPECT_EQ(Only_reply(), Analog_answer(1001, 50, 0));
  replies.clear();
  Send(Frame('A', 'r', Id(1002)), 2);
  EXPECT_EQ(Only_reply(), Analog_answer(1002, 12.34f, 0x24));
  // The request came in on connection 2, so its reply has to leave there and not on the default 1.
  EXPECT_EQ(replies.back().connection, 2);
  replies.clear();
  Send(Frame('I', 'r', Id(1003)));
  EXPECT_EQ(Only_reply(), Analog_answer(1003, 77, 0x0C00 | 0x200));
  replies.clear();
  Send(Frame('A', 'r', Id(1004)));
  EXPECT_EQ(Only_reply(), Analog_answer(1004, 0, 0x10));
  for (int p = 1; p <= 4; ++p) EXPECT_EQ(Obj(p).Server_subscribed, 1) << p;

  // The answer is what the store worked out, never the kept coding
  // converted again: a Modbus value of a Prot_ver 3 controller is unipolar
  // whatever the range, which only its decoder knows.
  Obj(1).KONV_TUUP = Mode_MOD_IEC;
  Obj(1).AT_KONTR = 5;
  Controller(2, 5, 5, 3);
  // Read as unipolar, 0.75 of the range -100 to 100 is -100 + 0.75 * 200 = 50, the value stored.
  // Converted again as bipolar it would be 75, so an answer of 50 proves that the stored
  // engineering value was used.
  Value(1, 0.75, 9, 0, 50);
  replies.clear();
  Send(Frame('A', 'r', Id(1001)));
  EXPECT_EQ(Only_reply(), Analog_answer(1001, 50, 0));
}

// Code '-' tells the server that a value may still come: the object is of the right kind but not
// running, and either its controller is configured or it is internal. Code 'x' is the final
// refusal, for an unknown id, the wrong kind or an object whose controller does not exist.
TEST_F(Server_messages, ReadsOfObjectsWithoutAValueOrOfTheWrongKindAreRefused) {
  Objects(4);
  Obj(1).TUUP = Type_AI;  // not running, its controller configured
  Obj(1).Running = 0;
  Obj(1).AT_KONTR = 5;
  Controller(2, 1, 5);
  Obj(2).TUUP = Type_AI;  // not running, no controller
  Obj(2).Running = 0;
  Obj(2).AT_KONTR = 6;
  Obj(3).TUUP = Type_BI;  // not running, internal
  Obj(3).Running = 0;
  Obj(3).KONV_TUUP = Mode_INTERNAL;
  Obj(4).TUUP = Type_BI;

  struct Case {
    Bytes request;
    Bytes reply;
  };
  const Case cases[] = {
      {Frame('A', 'r', Id(1001)), Negative('A', '-', 1001, 24)},
      {Frame('A', 'r', Id(1002)), Negative('A', 'x', 1002, 24)},
      {Frame('I', 'r', Id(4242)), Negative('I', 'x', 4242, 24)},
      {Frame('A', 'r', Id(1004)), Negative('A', 'x', 1004, 24)},
      {Frame('D', 'r', Id(1003)), Negative('D', '-', 1003, 22)},
      {Frame('D', 'r', Id(1001)), Negative('D', 'x', 1001, 22)},
      {Frame('D', 'r', Id(4242)), Negative('D', 'x', 4242, 22)},
  };
  for (const Case& c : cases) {
    replies.clear();
    Send(c.request);
    EXPECT_EQ(Only_reply(), c.reply) << c.request[3] << c.request[4] << int(c.request[5]);
  }
  // The '-' answer marks the object as still owed to both servers, although the request came from
  // connection 1, and raises Resend_pending. The 'x' answer to object 2 leaves no such mark.
  EXPECT_EQ(Obj(1).Server_send_failed[1], 1);
  EXPECT_EQ(Obj(1).Server_send_failed[2], 1);
  EXPECT_EQ(Obj(2).Server_send_failed[1], 0);
  EXPECT_EQ(Resend_pending, 1);
}

TEST_F(Server_messages, DigitalReadAnswersTheStateAndSettlesAPendingBoardCommand) {
  Objects(2);
  Obj(1).TUUP = Type_BI_DBL;
  Value(1, 2, 3);
  Obj(2).TUUP = Type_BI;
  Value(2, 1, 1);
  // A board command asked for 2 while the device still reports 1. Reading the object ends the
  // wait: the answer carries 1 with 0x8000, the pending mark goes, the slot's quality gains 0x40
  // and the type changes from 1 to 3.
  Obj(2).Board_cmd_pending = 1;
  Obj(2).Board_value = 2;

  Send(Frame('D', 'r', Id(1001)));
  EXPECT_EQ(Only_reply(), Digital_answer(1001, 2, 0));
  replies.clear();
  Send(Frame('D', 'r', Id(1002)));
  // The board asked for 2, the device still says 1: not topical.
  EXPECT_EQ(Only_reply(), Digital_answer(1002, 1, 0x8000));
  EXPECT_EQ(Obj(2).Board_cmd_pending, 0);
  EXPECT_EQ(Obj(2).Board_state, 0x31);
  EXPECT_EQ(Obj(2).Object_value_ring.Get(1).quality & 0x40, 0x40);
  EXPECT_EQ(Obj(2).Cur_type_id, 3);
  EXPECT_EQ(Mimic_refresh_flag, 1);
}

TEST_F(Server_messages, UnsubscribeClearsOneObjectAndRClearsThemAll) {
  // The objects get no kind here: an unsubscribe finds its object by id alone, whichever letter it
  // comes with.
  Objects(3);
  for (int p = 1; p <= 3; ++p) Obj(p).Server_subscribed = 1;
  Send(Frame('D', 'u', Id(1002)));
  EXPECT_EQ(Obj(2).Server_subscribed, 0);
  EXPECT_EQ(Obj(1).Server_subscribed, 1);
  Send(Frame('R', 'x'));
  for (int p = 1; p <= 3; ++p) EXPECT_EQ(Obj(p).Server_subscribed, 0);
  EXPECT_TRUE(replies.empty());
}

TEST_F(Server_messages, ReadRequestGoesOnlyToTheFirstControllerAndOnlyForProtVer12) {
  Objects(2);
  Obj(1).TUUP = Type_AI;
  Obj(1).AT_KONTR = 5;
  Obj(2).TUUP = Type_II;
  Obj(2).AT_KONTR = 6;
  // Object 2's controller number 6 stands on channel 2 with version 11 and again on channel 3 with
  // version 12. The search stops at the first match, whose version does not take read requests, so
  // neither slot is asked.
  Controller(1, 5, 5, 12);
  Controller(2, 5, 6, 11);
  Controller(3, 5, 6, 12);  // a later slot with the same Kontr is not looked at
  Send(Frame('A', 'q', Id(1001)));
  Send(Frame('A', 'q', Id(1002)));
  EXPECT_EQ(Channel_table[1].Slot[1].Read_request, 1);
  EXPECT_EQ(Channel_table[2].Slot[1].Read_request, 0);
  EXPECT_EQ(Channel_table[3].Slot[1].Read_request, 0);
  EXPECT_TRUE(replies.empty());
}

// --- Limits and boards ---------------------------------------------------------------

TEST_F(Server_messages, LimitRequestsSetTheSelectedFieldOrAreRefused) {
  Objects(2);
  Obj(1).TUUP = Type_AI;
  Obj(2).TUUP = Type_AO;
  struct Case {
    uint16_t control;
    float Object_record::*field;
  };
  // The control word needs 0x2000 plus exactly one of the five selecting bits. The refusals
  // further down are the counterpart: 0x2000 selects nothing, 0x0010 lacks the limit flag, 0x2030
  // selects two fields, and after them come an unknown id, an object of the wrong kind and a value
  // that is no number.
  const Case set[] = {{0x2010, &Object_record::LOKS},
                      {0x2020, &Object_record::ALARMI_MAX},
                      {0x2040, &Object_record::ALARMI_MIN},
                      {0x2080, &Object_record::KRIITIL_ALARMI_MAX},
                      {0x2100, &Object_record::KRIITIL_ALARMI_MIN}};
  // Each limit gets a value of its own, 1.5 up to 5.5, so a value landing in the wrong field would
  // be noticed.
  float v = 1.5f;
  for (const Case& c : set) {
    Object_save_request = 0;
    Send(Frame('A', 'a', Id_float_u16(1001, v, c.control)));
    EXPECT_EQ(Obj(1).*c.field, v) << c.control;
    EXPECT_EQ(Object_save_request, 1);
    v += 1;
  }
  EXPECT_TRUE(replies.empty());

  struct Refused {
    int32_t id;
    float value;
    uint16_t control;
  };
  const Refused refused[] = {{1001, 3, 0x2000}, {1001, 3, 0x0010}, {1001, 3, 0x2030},
                             {4242, 3, 0x2010}, {1002, 3, 0x2010}, {1001, NAN, 0x2010}};
  for (const Refused& r : refused) {
    replies.clear();
    Send(Frame('A', 'a', Id_float_u16(r.id, r.value, r.control)));
    EXPECT_EQ(Only_reply(), Negative('A', 'x', r.id, 24)) << r.id << " " << r.control;
  }
  // LOKS still has the value of the first accepted request, so none of the refused ones, several
  // of which carry the LOKS bit, wrote before it was turned down.
  EXPECT_EQ(Obj(1).LOKS, 1.5f);
  // An AO object without the limit bit is not refused, only ignored.
  replies.clear();
  Send(Frame('A', 'a', Id_float_u16(1002, 3, 0x0010)));
  EXPECT_TRUE(replies.empty());
}

TEST_F(Server_messages, BoardStateFollowsTheServer) {
  Objects(3);
  Obj(1).TUUP = Type_BI;
  Value(1, 2, 3);
  Obj(2).TUUP = Type_B_PS;
  Value(2, 1, 1);
  Obj(3).TUUP = Type_BI;
  Value(3, 1, 1);
  // Three outcomes for the same value 2 and flag 0x1000. Object 1 already stands at 2, so the
  // server agrees and its state becomes 0x40. Object 2 is of type B_PS and takes the value over,
  // from 1 to 2, with state 0x12. Object 3 stands at 1 and stays as it is.
  Send(Frame('D', 'a', Id_u16_u16(1001, 2, 0x1000)));
  EXPECT_EQ(Obj(1).Board_state, 0x40);
  Send(Frame('D', 'a', Id_u16_u16(1002, 2, 0x1000)));
  EXPECT_EQ(Obj(2).Object_value_ring.Get(1).value, 2);
  EXPECT_EQ(Obj(2).Board_state, 0x12);
  Send(Frame('D', 'a', Id_u16_u16(1003, 2, 0x1000)));  // differs: left alone
  Send(Frame('D', 'a', Id_u16_u16(1003, 1, 0x0800)));  // no flag: left alone
  EXPECT_EQ(Obj(3).Board_state, 0);
  EXPECT_TRUE(replies.empty());
}

TEST_F(Server_messages, BoardAcknowledgementAcknowledgesTheWaitingObjectsAndAnswersS5) {
  Objects(3);
  for (int p = 1; p <= 3; ++p) {
    Obj(p).KILBI_KONTR = 1;
    Obj(p).KK_VALJUND = 4;
  }
  Obj(1).TUUP = Type_BI;
  Value(1, 2, 3);
  Obj(2).TUUP = Type_B_PS;
  // The acknowledged state is 0x10 plus a value, and the kind decides which: object 1 uses its
  // current value 2 and gets 0x12, while this B_PS object uses Board_value 1 and gets 0x11.
  Obj(2).Board_value = 1;
  Obj(3).TUUP = Type_BI;
  Obj(3).Board_state = 0x12;  // not waiting
  Send(Frame('S', '4'), 2);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].bytes, (Bytes{0x00, 0x02, 0x00, 'S', '5', 0xFF}));
  EXPECT_EQ(replies[0].connection, 2);
  EXPECT_EQ(Mimic_ack_request, 1);
  EXPECT_EQ(Mimic_refresh_flag, 1);
  EXPECT_EQ(Obj(1).Board_state, 0x12);
  EXPECT_EQ(Obj(2).Board_state, 0x11);
  EXPECT_EQ(Obj(3).Board_state, 0x12);
}

// --- Commands -------------------------------------------------------------------------

struct Command_case {
  const char* name;
  uint8_t protocol;
  uint8_t type;
  uint16_t value;
  bool taken;
  int32_t tc_object;
  int16_t tc_position;
  uint16_t tc_operation_type;
  bool confirmed;
};

class Server_messages_commands : public Server_messages, public ::testing::WithParamInterface<Command_case> {};

TEST_P(Server_messages_commands, CommandGoesIntoTheControllerSlotAsItsThreadTakesIt) {
  const Command_case& c = GetParam();
  Objects(1);
  Object_record& o = Obj(1);
  o.TUUP = c.type;
  o.AT_KONTR = 9;
  o.AT_OBJ = 17;
  o.AT_VALJ_TUUP = 3;
  // Wider than 16 bits on purpose: the TIQO command puts the low word of this number into
  // TC_position, and 0x10005 leaves 5.
  o.k103_INF_NR = 0x10005;
  Controller_record& k = Controller(4, c.protocol, 9);
  k.Contr_state = State_working;
  Send(Frame('C', 'a', Id_u16(1001, c.value)));
  EXPECT_EQ(Channel_table[4].TC_request, c.taken ? 1 : 0);
  if (c.taken) {
    EXPECT_EQ(k.TC_object, c.tc_object);
    EXPECT_EQ(k.TC_position, c.tc_position);
    EXPECT_EQ(k.TC_operation_type, c.tc_operation_type);
  } else {
    EXPECT_EQ(k.TC_operation_type, TC_none);
  }
  if (c.confirmed)
    EXPECT_EQ(Only_reply(), Confirm(1001, c.value));
  else if (c.taken)
    EXPECT_TRUE(replies.empty());
  else
    EXPECT_EQ(Only_reply(), Negative('C', 'x', 1001, 22));
}

// Value 2 switches on and 1 off, but the protocols store it differently. Modbus and IEC put on or
// off into the position as 1 or 0. Protocol 2 leaves the position at 0 and raises the object
// number by 0x80 for on, 17 + 128 = 145. IEC uses the object's own type as the operation. The
// names become parts of test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Server_messages, Server_messages_commands,
    ::testing::Values(
        Command_case{"modbus_on", 5, Type_BO_D_E, 2, true, 17, 1, 513, false},
        Command_case{"modbus_off", 151, Type_BO_S_SE, 1, true, 17, 0, 513, false},
        Command_case{"modbus_tiqo", 152, Type_BO_TIQO, 2, true, 17, 5, 1025, false},
        Command_case{"modbus_tiqo_off_refused", 5, Type_BO_TIQO, 1, false, 0, 0, 0, false},
        Command_case{"iec_takes_the_type", 1, Type_BO_D_SE, 2, true, 17, 1, Type_BO_D_SE, false},
        Command_case{"iec_value_3_refused", 121, Type_BO_D_SE, 3, false, 0, 0, 0, false},
        Command_case{"ralvo_on", 2, Type_BO_S_E, 2, true, 17 + 0x80, 0, 1, false},
        Command_case{"ralvo_value_0_refused", 2, Type_BO_S_E, 0, false, 0, 0, 0, false},
        Command_case{"courier_confirmed", 3, Type_BO_S_E, 1, true, 17, 0, 1, true},
        Command_case{"courier_value_3_refused", 3, Type_BO_S_E, 3, false, 0, 0, 0, false}),
    [](const ::testing::TestParamInfo<Command_case>& i) { return std::string(i.param.name); });

TEST_F(Server_messages, CommandIsRefusedWhileTheChannelIsBusyWhateverTcLogging) {
  for (uint8_t logging : {0, 1}) {
    Conf.tc_logging = logging;
    for (int busy = 0; busy < 2; ++busy) {
      Objects(2);
      Obj(1).TUUP = Type_BO_D_E;
      Obj(1).AT_KONTR = 9;
      Obj(2).TUUP = Type_AO;
      Obj(2).AT_KONTR = 9;
      Obj(2).MAX_MAST_V = 100;
      // SetUp runs once for the whole test, so each round has to clear the channels itself;
      // otherwise the busy mark of one round would still stand in the next.
      for (auto& ch : Channel_table) ch = Channel_record{};
      Controller(4, 5, 9);
      if (busy == 0)
        Channel_table[4].TC_time_count = 3;  // a command running
      else
        Channel_table[4].TC_request = 1;  // a command not yet taken
      // In the second round the request mark is already 1 before the message. Comparing with the
      // earlier value shows that the refused command neither set it nor cleared it.
      const uint8_t request_before = Channel_table[4].TC_request;
      replies.clear();
      Send(Frame('C', 'a', Id_u16(1001, 2)));
      EXPECT_EQ(Only_reply(), Negative('C', 'x', 1001, 22)) << int(logging) << busy;
      replies.clear();
      Send(Frame('+', 'a', Id_float(1002, 50)));
      EXPECT_EQ(Only_reply(), Negative('+', 'x', 1002, 16)) << int(logging) << busy;
      // The slot must stay empty too: a refused command that still filled it could overwrite the
      // one the channel is working on.
      EXPECT_EQ(Channel_table[4].Slot[1].TC_operation_type, TC_none);
      EXPECT_EQ(Channel_table[4].TC_request, request_before);
    }
  }
}

TEST_F(Server_messages, LeftoverOperationsAreClearedBeforeTheNextCommandWhateverTcLogging) {
  for (uint8_t logging : {0, 1}) {
    Conf.tc_logging = logging;
    for (uint16_t leftover : {5, 1, 4}) {
      SCOPED_TRACE(leftover);
      Objects(1);
      Obj(1).TUUP = Type_BO_D_E;
      Obj(1).AT_KONTR = 9;
      for (auto& ch : Channel_table) ch = Channel_record{};
      Controller_record& k = Controller(4, 1, 9);
      // The slot holds an old operation while the channel itself has neither a request nor a
      // running count, so the command passes the busy check and meets the leftover in the slot.
      k.TC_operation_type = leftover;
      waits.clear();
      replies.clear();
      Send(Frame('C', 'a', Id_u16(1001, 2)));
      // A finished operation is cleared at once; a kind nobody took gets its
      // time; a command that runs is never overwritten.
      EXPECT_EQ(waits, leftover != 5 ? std::vector<int>{Leftover_operation_wait_ms} : std::vector<int>{});
      if (leftover == 4) {
        EXPECT_EQ(Only_reply(), Negative('C', 'x', 1001, 22));
        EXPECT_EQ(k.TC_operation_type, TC_in_progress);
        EXPECT_EQ(Channel_table[4].TC_request, 0);
        continue;
      }
      EXPECT_EQ(k.TC_operation_type, Type_BO_D_E);
      EXPECT_EQ(Channel_table[4].TC_request, 1);
    }
  }
}

TEST_F(Server_messages, CommandOfAnotherUpperChannelsAuthorityGetsTheCodedReply) {
  Objects(1);
  Obj(1).TUUP = Type_BO_D_E;
  Obj(1).AT_KONTR = 9;
  Obj(1).Ctrl_channel = 3;
  Controller(4, 5, 9);
  Send(Frame('C', 'a', Id_u16(1001, 2)));
  // A command under another channel's authority gets the longer coded reply with 512, and the 'x'
  // refusal is not used. A set-point in the same position is answered with 'x', as the set-point
  // test below shows.
  EXPECT_EQ(Only_reply(), Coded(1001, 2, 512));
  EXPECT_EQ(Channel_table[4].TC_request, 0);
}

TEST_F(Server_messages, CommandWithoutAUsableControllerIsRefused) {
  Objects(3);
  for (int p = 1; p <= 3; ++p) Obj(p).TUUP = Type_BO_D_E;
  Obj(1).AT_KONTR = 8;  // no such controller
  Obj(2).AT_KONTR = 9;  // its slot not in use
  // Controller marks the slot as in use, and that is taken back here: the number 9 still matches
  // object 2, but a slot out of use must not receive a command.
  Controller(4, 5, 9).In_use = 0;
  Obj(3).TUUP = Type_AI;  // not a command object
  for (int32_t id : {1001, 1002, 1003, 4242}) {
    replies.clear();
    Send(Frame('C', 'a', Id_u16(id, 2)));
    EXPECT_EQ(Only_reply(), Negative('C', 'x', id, 22)) << id;
  }
}

TEST_F(Server_messages, InternalCommandObjects) {
  Objects(4);
  for (int p = 1; p <= 4; ++p) {
    Obj(p).TUUP = Type_BO_S_E;
    Obj(p).KONV_TUUP = Mode_INTERNAL;
  }
  Obj(1).MOOTMISE_ID = 999797;
  Obj(2).MOOTMISE_ID = 2000;  // the connect command of channel 5
  Obj(3).MOOTMISE_ID = 3000;  // nothing
  // The ids were changed after Objects built the index, so it is rebuilt before the first command
  // looks for them.
  Rebuild_object_index();
  Channel_table[5].LOOMISE_BO_IEC_S = 2000;
  Channel_table[6].In_use = 1;
  Channel_table[6].Slot[1].Aja_korr_J_E = 1;

  // Value 3 is confirmed although it does nothing; value 2 goes on to ask for the general
  // interrogation. A confirmation alone therefore does not prove an effect, and the request mark
  // is checked in both cases.
  Send(Frame('C', 'a', Id_u16(999797, 3)));
  EXPECT_EQ(Only_reply(), Confirm(999797, 3));
  EXPECT_EQ(Channel_table[6].Slot[1].GI_request, 0);
  replies.clear();
  Send(Frame('C', 'a', Id_u16(999797, 2)));
  EXPECT_EQ(Only_reply(), Confirm(999797, 2));
  EXPECT_EQ(Channel_table[6].Slot[1].GI_request, 1);

  replies.clear();
  Send(Frame('C', 'a', Id_u16(2000, 2)));
  EXPECT_EQ(Only_reply(), Confirm(2000, 2));
  // Connecting leaves Call_request at 1 with two attempts to dial, and the disconnect further down
  // moves it to 3.
  EXPECT_EQ(Channel_table[5].Call_request, 1);
  EXPECT_EQ(Channel_table[5].Dial_attempts, 2);
  replies.clear();
  Send(Frame('C', 'a', Id_u16(2000, 1)));
  EXPECT_EQ(Channel_table[5].Call_request, 3);

  replies.clear();
  Send(Frame('C', 'a', Id_u16(3000, 2)));
  EXPECT_EQ(Only_reply(), Negative('C', 'x', 3000, 22));
}

// A connect command for a dialled channel. With the separate dial-out line
// the number goes to the dial-out thread and the channel's own thread stays
// idle; without it, or for a number without the star, the channel dials
// itself; a connected channel is not dialled again; a hang-up never queues.
struct Dial_case {
  const char* name;
  uint8_t phone_star;
  uint8_t offline_dial_out;
  bool named_by_station_object;  // LOOMISE_BO_IEC_S is the object's YT_OBJ, not its id
  uint8_t call_before;
  uint16_t value;
  uint8_t call_after;
  uint8_t attempts_after;
  const char* queued;
};

class Server_messages_dial_out : public Server_messages, public ::testing::WithParamInterface<Dial_case> {};

TEST_P(Server_messages_dial_out, ConnectCommandDialsOnTheChannelOrQueuesTheNumberForTheDialOutLine) {
  const Dial_case& c = GetParam();
  Conf.offline_dial_out = c.offline_dial_out;
  Objects(1);
  Obj(1).MOOTMISE_ID = 2000;
  Obj(1).YT_OBJ = 77;
  Obj(1).TUUP = Type_BO_S_E;
  Obj(1).KONV_TUUP = Mode_INTERNAL;
  Rebuild_object_index();
  // Another dialled channel with a number of its own, not named by the command.
  Channel_record& other = Channel_table[4];
  other.LOOMISE_BO_IEC_S = 3000;
  other.TELEFONI_NR = "5559999";
  other.Phone_star = 1;
  Channel_record& ch = Channel_table[5];
  ch.LOOMISE_BO_IEC_S = c.named_by_station_object ? 77 : 2000;
  ch.TELEFONI_NR = "5551234";
  ch.Phone_star = c.phone_star;
  ch.Call_request = c.call_before;

  Send(Frame('C', 'a', Id_u16(2000, c.value)));
  // The confirmation is the same in all cases, also for a channel that is left alone, so the
  // server cannot tell from it which line dials.
  EXPECT_EQ(Only_reply(), Confirm(2000, c.value));
  EXPECT_EQ(ch.Call_request, c.call_after);
  EXPECT_EQ(ch.Dial_attempts, c.attempts_after);
  EXPECT_EQ(Dial_out_number[1].Peek(), c.queued);
  EXPECT_EQ(other.Call_request, 0);
  EXPECT_EQ(other.Dial_attempts, 0);
}

// The star and the setting must both be present for the number to be queued; then the channel goes
// to 0, even from 3, so that it does not dial as well. With either one absent, Call_request
// becomes 1. The connected channel keeps its 6 and gets no attempts, and a disconnect turns 6 into
// 3.
INSTANTIATE_TEST_SUITE_P(
    Server_messages, Server_messages_dial_out,
    ::testing::Values(
        Dial_case{"star_with_dial_out_line_queues_the_number", 1, 1, false, 0, 2, 0, 2, "5551234"},
        Dial_case{"hung_up_channel_goes_idle_while_the_dial_out_line_calls", 1, 1, false, 3, 2, 0, 2, "5551234"},
        Dial_case{"named_by_its_station_object", 1, 1, true, 0, 2, 0, 2, "5551234"},
        Dial_case{"star_without_dial_out_line_dials_on_the_channel", 1, 0, false, 0, 2, 1, 2, ""},
        Dial_case{"no_star_with_dial_out_line_dials_on_the_channel", 0, 1, false, 0, 2, 1, 2, ""},
        Dial_case{"connected_channel_is_left_alone", 1, 1, false, 6, 2, 6, 0, ""},
        Dial_case{"hang_up_queues_nothing", 1, 1, false, 6, 1, 3, 0, ""}),
    [](const ::testing::TestParamInfo<Dial_case>& i) { return std::string(i.param.name); });

TEST_F(Server_messages, StatisticsAndFaultLocationCommands) {
  Objects(4);
  for (int p = 1; p <= 3; ++p) {
    Obj(p).TUUP = Type_BO_S_E;
    Obj(p).KONV_TUUP = Mode_INTERNAL;
  }
  Obj(1).MOOTMISE_ID = 999799;
  Obj(2).MOOTMISE_ID = 5004;  // statistics reset of channel 2, slot 3
  Obj(3).MOOTMISE_ID = 999796;
  Obj(4).TUUP = Type_AI;  // a fault location
  Obj(4).AI_CLR_flag = 1;
  Value(4, 7, 13);
  Rebuild_object_index();
  // Channel 1 has a count of its own, which must survive the reset aimed at channel 2 and fall to
  // 0 only with the general reset by 999799.
  Controller(1, 1, 5).Request_count = 9;
  Controller(2, 1, 6);
  // The reset object is found by its distance from the slot's state object: 5000 + 4 = 5004. The
  // command therefore needs no entry of its own in the channel table.
  Channel_table[2].Slot[3].Oleku_BI_IEC_S = 5000;
  Channel_table[2].Slot[3].Error_count = 4;

  Send(Frame('C', 'a', Id_u16(5004, 2)));
  EXPECT_EQ(Only_reply(), Confirm(5004, 2));
  EXPECT_EQ(Channel_table[2].Slot[3].Error_count, 0);
  EXPECT_EQ(Channel_table[1].Slot[1].Request_count, 9);
  replies.clear();
  Send(Frame('C', 'a', Id_u16(999799, 1)));  // value 1: confirmed, nothing reset
  EXPECT_EQ(Only_reply(), Confirm(999799, 1));
  EXPECT_EQ(Channel_table[1].Slot[1].Request_count, 9);
  replies.clear();
  Send(Frame('C', 'a', Id_u16(999799, 2)));
  EXPECT_EQ(Only_reply(), Confirm(999799, 2));
  EXPECT_EQ(Channel_table[1].Slot[1].Request_count, 0);
  replies.clear();
  Send(Frame('C', 'a', Id_u16(999796, 2)));
  EXPECT_EQ(Only_reply(), Confirm(999796, 2));
  // The command clears the objects that carry AI_CLR_flag by writing 0 into their slot and marking
  // them as changed.
  EXPECT_EQ(Obj(4).Object_value_ring.Get(1).value, 0);
  EXPECT_EQ(Obj(4).Changed, 1);
}

TEST_F(Server_messages, FailureResetNeedsAnAcquisitionChannelAndNoRunningCountdown) {
  Objects(1);
  Obj(1).TUUP = Type_BO_S_E;
  Obj(1).KONV_TUUP = Mode_RST_BI_F;
  Send(Frame('C', 'a', Id_u16(1001, 2)));
  EXPECT_EQ(Only_reply(), Negative('C', 'x', 1001, 22));  // no such channel
  // A channel with protocol 121 satisfies the first condition. The reset is still refused while
  // Ack_reset_countdown runs, so the three sends differ in one condition at a time.
  Controller(3, 121, 5);
  Ack_reset_countdown = 5;
  replies.clear();
  Send(Frame('C', 'a', Id_u16(1001, 2)));
  EXPECT_EQ(Only_reply(), Negative('C', 'x', 1001, 22));
  Ack_reset_countdown = 0;
  replies.clear();
  Send(Frame('C', 'a', Id_u16(1001, 2)));
  EXPECT_EQ(Only_reply(), Confirm(1001, 2));
}

TEST_F(Server_messages, BoardCommandsOfDigitalObjects) {
  Objects(1);
  Obj(1).TUUP = Type_BI;
  // The low byte 2 is the board value and 0x0100 marks the command as a board state. Together they
  // give state 0x12, value 2 and a pending mark; a plain 2 without that bit is refused at the end.
  Send(Frame('C', 'a', Id_u16(1001, 0x0102)));
  EXPECT_EQ(Only_reply(), Negative('C', 'x', 1001, 22));  // boards not configured
  Boards_enabled = 1;
  replies.clear();
  Send(Frame('C', 'a', Id_u16(1001, 0x0102)));
  EXPECT_EQ(Only_reply(), Confirm(1001, 0x0102));
  EXPECT_EQ(Obj(1).Board_state, 0x12);
  EXPECT_EQ(Obj(1).Board_cmd_pending, 1);
  EXPECT_EQ(Obj(1).Board_value, 2);
  replies.clear();
  Send(Frame('C', 'a', Id_u16(1001, 2)));  // not a board state
  EXPECT_EQ(Only_reply(), Negative('C', 'x', 1001, 22));
}

// --- Set-points ----------------------------------------------------------------------

struct Setpoint_case {
  const char* name;
  int16_t prot_ver;
  float min, max, value;
  uint8_t decimals;
  bool taken;
  int32_t tc_object;
  int16_t tc_position;
};

class Server_messages_setpoints : public Server_messages, public ::testing::WithParamInterface<Setpoint_case> {};

TEST_P(Server_messages_setpoints, SetPointIsScaledIntoTheRegister) {
  const Setpoint_case& c = GetParam();
  Objects(1);
  Object_record& o = Obj(1);
  o.TUUP = Type_AO;
  o.AT_KONTR = 9;
  o.AT_OBJ = 40;
  o.AT_VALJ_TUUP = 6;
  o.MIN_MAST_V = c.min;
  o.MAX_MAST_V = c.max;
  o.Decimals = c.decimals;
  Controller_record& k = Controller(4, 5, 9, c.prot_ver);
  Send(Frame('+', 'a', Id_float(1001, c.value)));
  EXPECT_EQ(Channel_table[4].TC_request, c.taken ? 1 : 0);
  if (c.taken) {
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(k.TC_object, c.tc_object);
    EXPECT_EQ(k.TC_position, c.tc_position);
    EXPECT_EQ(k.TC_operation_type, TC_kind_analog_output);
    EXPECT_EQ(k.TC_output_kind, 6);
  } else {
    EXPECT_EQ(k.TC_operation_type, TC_none);
  }
}

// Scaled versions spread the range over 32767 steps, version 4 over 32000: 50 of 0 to 100 is
// 16383.5, rounded to 16384, at object 40 - 1 = 39. Version 12 multiplies by the decimals, 1.5 *
// 10 = 15, and keeps object 40. Version 14 sends an unsigned 16-bit number, which the signed
// position shows as 40000 - 65536 = -25536. The limit applies after rounding: 65535.6 becomes
// 65536 and is refused.
INSTANTIATE_TEST_SUITE_P(
    Server_messages, Server_messages_setpoints,
    ::testing::Values(Setpoint_case{"unipolar_half_to_even", 0, 0, 100, 50, 0, true, 39, 16384},
                      Setpoint_case{"bipolar", 0, -100, 100, -100, 0, true, 39, -32767},
                      Setpoint_case{"prot_ver_4_scale_32000", 4, -100, 100, 100, 0, true, 39, 32000},
                      Setpoint_case{"prot_ver_12_decimals", 12, 0, 0, 1.5f, 1, true, 40, 15},
                      Setpoint_case{"prot_ver_14_wraps", 14, 0, 0, 40000, 0, true, 40, 40000 - 65536},
                      Setpoint_case{"prot_ver_14_rounds_down_to_32767", 14, 0, 0, 32767.4f, 0, true, 40, 32767},
                      Setpoint_case{"prot_ver_14_top", 14, 0, 0, 65535, 0, true, 40, -1},
                      Setpoint_case{"prot_ver_14_rounds_beyond_16_bits", 14, 0, 0, 65535.6f, 0, false, 0, 0},
                      Setpoint_case{"prot_ver_14_too_large", 14, 0, 0, 70000, 0, false, 0, 0}),
    [](const ::testing::TestParamInfo<Setpoint_case>& i) { return std::string(i.param.name); });

TEST_F(Server_messages, SetPointsThatCannotBeSentAreRefused) {
  Objects(4);
  for (int p = 1; p <= 4; ++p) {
    Obj(p).TUUP = Type_AO;
    Obj(p).AT_KONTR = 9;
    // Equal limits leave nothing to divide by, so object 1 fails at the scaling itself. The other
    // objects and the unknown id are turned down before that point, and this is why the log holds
    // exactly one scaling failure.
    Obj(p).MIN_MAST_V = 5;
    Obj(p).MAX_MAST_V = 5;  // a range of width 0
  }
  Obj(2).Ctrl_channel = 4;     // another upper channel's authority
  Obj(3).AT_KONTR = 10;        // on an IEC channel
  Obj(4).TUUP = Type_BO_D_E;   // not a set-point object
  Controller(4, 5, 9);
  Controller(5, 1, 10);
  for (int32_t id : {1001, 1002, 1003, 1004, 4242}) {
    replies.clear();
    Send(Frame('+', 'a', Id_float(id, 5)));
    EXPECT_EQ(Only_reply(), Negative('+', 'x', id, 16)) << id;
  }
  EXPECT_EQ(Count_in_log("AO scaling failure "), 1u);
  EXPECT_EQ(Channel_table[4].TC_request, 0);
  EXPECT_EQ(Channel_table[5].TC_request, 0);
}

// --- Untrusted frames --------------------------------------------------------------------

TEST_F(Server_messages, FramesTooShortForTheirMessageOrFromNoConnectionAreDropped) {
  Objects(1);
  Obj(1).TUUP = Type_BO_D_E;
  Obj(1).AT_KONTR = 9;
  Controller(4, 5, 9);
  const Bytes whole = Frame('C', 'a', Id_u16(1001, 2));
  // Here the length agrees with the bytes, L = 6 instead of 8, but it is too short for a command.
  // The dispatcher has to check the length against the message and must not take the zeros behind
  // the frame for a value.
  Bytes cut = Frame('C', 'a', Id(1001));  // the command value missing
  Send(cut);
  // Servers have connections 1 and 2; a frame said to come from 3 or 0 has nowhere to send its
  // reply and is dropped without one.
  Send(whole, 3);
  Send(whole, 0);
  Bytes lying = whole;
  lying[1] = 40;  // a length past the frame
  Send(lying);
  Send(Frame('Z', 'z'));  // not a message: ignored
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(Channel_table[4].TC_request, 0);
  // The same frame, whole and from connection 1, is taken. This shows that the earlier ones were
  // dropped for their own defects and not because the command could not be carried out.
  Send(whole);
  EXPECT_EQ(Channel_table[4].TC_request, 1);
}

// --- Through a real connection -------------------------------------------------------------

TEST_F(Server_messages, AReadRequestFromALoopbackServerIsAnsweredOnItsConnection) {
  // With the sink out, replies go through the real sockets.
  Set_server_reply_sink({});
  Objects(1);
  Obj(1).TUUP = Type_AI;
  Obj(1).MAX_MAST_V = 10;
  Value(1, 0.5, 9, 0, 5);
  Loopback_server server;
  Conf.server_ip = "127.0.0.1";
  // The port is known once the loopback server exists, so the settings are filled in after it and
  // before Create_socket uses them.
  Conf.server_port = server.Port();
  Create_socket();
  // Both ends run in this one thread, so they are served in turn until the condition holds. The
  // number of rounds is limited, so a missing reply ends in a failed check and not in a test that
  // hangs.
  auto pump = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) {
      Service_server_sockets(5);
      server.Poll(5);
    }
    return done();
  };
  ASSERT_TRUE(pump([&] { return Server_socket_connected(1) && server.Accepted() == 1; }));
  ASSERT_TRUE(server.Send(Frame('A', 'r', Id(1001))));
  const Bytes expected = Analog_answer(1001, 5, 0);
  auto has_answer = [&] {
    const Bytes& got = server.Received(0);
    // Searched for anywhere in the received bytes, as other output may come before the answer on
    // the connection.
    return std::search(got.begin(), got.end(), expected.begin(), expected.end()) != got.end();
  };
  EXPECT_TRUE(pump(has_answer));

  // A new limit goes out as the object's change record on the connection.
  const size_t before = server.Received(0).size();
  ASSERT_TRUE(server.Send(Frame('A', 'a', Id_float_u16(1001, 4, 0x2020))));
  ASSERT_TRUE(pump([&] { return server.Received(0).size() >= before + 24; }));
  const Bytes got(server.Received(0).begin() + static_cast<long>(before), server.Received(0).end());
  Bytes head{0x00, 20, 0x00, 'A', 'a'};
  Add32(head, Code(1001));
  Addf(head, 5);
  Add16(head, 0x24);  // now above its new maximum
  ASSERT_GE(got.size(), 24u);
  // Compares the first 15 bytes, up to and including the quality. The clock fields after them are
  // left out, because this test gives the slot no fixed time.
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 15), head);
  EXPECT_EQ(Obj(1).ALARMI_MAX, 4);
  EXPECT_EQ(Object_save_request, 1);
}

// --- Every message through real connections ---------------------------------------------

// One message as a server sends it: what it needs besides an Active
// concentrator whose objects all run, the reply and what it changes.
struct Wire_case {
  const char* name;
  int server;  // the server that sends it: 1 or 2
  std::function<void()> setup;
  Bytes request;
  Bytes reply;           // on the sender's connection; empty: none
  bool to_every_server;  // the reply is a change record that every connected server gets
  std::function<void()> check;
};

// The size is compared first; without that a shorter b would make the start of the comparison lie
// before its beginning.
bool Ends_with(const Bytes& b, const Bytes& tail) {
  return b.size() >= tail.size() && std::equal(tail.begin(), tail.end(), b.end() - static_cast<long>(tail.size()));
}

TEST_F(Server_messages, EveryMessageOfEitherServerTakesEffectAndIsAnsweredOnItsOwnConnection) {
  Set_server_reply_sink({});
  // Apart from the messages that touch all objects, the cases work on objects and channels of
  // their own, so what one leaves behind does not disturb the next.
  Objects(19);
  // Object 1 answers the read that closes every case: internal, so that
  // "Mr" leaves it running.
  Obj(1).TUUP = Type_AI;
  Obj(1).KONV_TUUP = Mode_INTERNAL;
  Value(1, 5, 13);
  Loopback_server first;
  Loopback_server second;
  Conf.server_ip = "127.0.0.1";
  Conf.server_port = first.Port();
  Conf.second_server_ip = "127.0.0.1";
  Conf.second_server_port = second.Port();
  Create_socket();
  auto pump = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) {
      Service_server_sockets(5);
      first.Poll(1);
      second.Poll(1);
    }
    return done();
  };
  ASSERT_TRUE(pump([&] {
    return Server_socket_connected(1) && Server_socket_connected(2) && first.Accepted() == 1 &&
           second.Accepted() == 1;
  }));

  // A fixed time lets the whole change record be compared, clock included, which the
  // single-connection test above cannot do. 12345 ms is second 12 of the minute and goes out as 39
  // 30.
  Slot_time stamped;  // the time the limit's change record carries
  stamped.Milliseconds = 12345;
  stamped.Minute = 34;
  stamped.Hour = 12;
  stamped.Day = 28;
  stamped.Month = 2;
  stamped.Year = 24;
  stamped.Source = Slot_source_own_clock;
  Bytes limit_record{0x00, 20, 0x00, 'A', 'a'};
  Add32(limit_record, Code(1011));
  Addf(limit_record, 5);
  Add16(limit_record, 0x24);  // above the new maximum
  limit_record.push_back(0x40);
  Add16(limit_record, 12345);
  for (uint8_t v : {34, 12, 28, 2, 24}) limit_record.push_back(v);
  limit_record.push_back(0xFF);

  // The setup and check functions refer to the variables of this test and run later, in the loop.
  // The request and reply bytes, in contrast, are built here, before any case has run.
  const Wire_case cases[] = {
      {"Mu", 1, nullptr, Frame('M', 'u'), {}, false,
       [&] {
         EXPECT_EQ(Station_active, 0);
         EXPECT_EQ(Was_active, 1);
         EXPECT_EQ(Count_in_log("PXR Standby "), 1u);
         const auto calls = links.calls;
         EXPECT_NE(std::find(calls.begin(), calls.end(), "Open_Retr_Clients"), calls.end());
       }},
      {"Mr", 2,
       [&] {
         Station_active = 0;
         Channel_table[8].In_use = 1;
         Channel_table[8].Slot[2].Aja_korr_J_E = 1;
       },
       Frame('M', 'r'), {}, false,
       [&] {
         EXPECT_EQ(Station_active, 1);
         EXPECT_EQ(Count_in_log("PXR Active "), 1u);
         EXPECT_EQ(Obj(2).Running, 0);  // from a device: runs again at its next value
         EXPECT_EQ(Obj(1).Running, 1);
         EXPECT_EQ(Channel_table[8].Slot[2].GI_request, 1);
       }},
      {"Ar", 1,
       [&] {
         Obj(3).TUUP = Type_AI;
         Obj(3).MIN_MAST_V = -100;
         Obj(3).MAX_MAST_V = 100;
         Value(3, 0.5, 9, 0, 50);
       },
       Frame('A', 'r', Id(1003)), Analog_answer(1003, 50, 0), false,
       [&] { EXPECT_EQ(Obj(3).Server_subscribed, 1); }},
      {"Ir", 1,
       [&] {
         Obj(4).TUUP = Type_II;
         Value(4, 77, 15);
       },
       Frame('I', 'r', Id(1004)), Analog_answer(1004, 77, 0), false,
       [&] { EXPECT_EQ(Obj(4).Server_subscribed, 1); }},
      {"Dr", 2,
       [&] {
         Obj(5).TUUP = Type_BI_DBL;
         Value(5, 2, 3);
       },
       Frame('D', 'r', Id(1005)), Digital_answer(1005, 2, 0), false,
       [&] { EXPECT_EQ(Obj(5).Server_subscribed, 1); }},
      {"Ar_not_running_yet", 1,
       [&] {
         Obj(19).TUUP = Type_AI;
         Obj(19).Running = 0;
         Obj(19).AT_KONTR = 33;
         Controller(7, 1, 33);
         Resend_pending = 0;
       },
       Frame('A', 'r', Id(1019)), Negative('A', '-', 1019, 24), false,
       [&] {
         EXPECT_EQ(Obj(19).Server_send_failed[1], 1);
         EXPECT_EQ(Obj(19).Server_send_failed[2], 1);
         EXPECT_EQ(Resend_pending, 1);
       }},
      {"Au", 1, [&] { Obj(6).Server_subscribed = 1; }, Frame('A', 'u', Id(1006)), {}, false,
       [&] { EXPECT_EQ(Obj(6).Server_subscribed, 0); }},
      {"Du", 2, [&] { Obj(7).Server_subscribed = 1; }, Frame('D', 'u', Id(1007)), {}, false,
       [&] { EXPECT_EQ(Obj(7).Server_subscribed, 0); }},
      {"Iu", 1, [&] { Obj(8).Server_subscribed = 1; }, Frame('I', 'u', Id(1008)), {}, false,
       [&] { EXPECT_EQ(Obj(8).Server_subscribed, 0); }},
      {"R", 1,
       [&] {
         // All objects are subscribed, including object 1, which the closing read of each earlier
         // case had subscribed already.
         for (int p = 1; p <= 19; ++p) Obj(p).Server_subscribed = 1;
       },
       Frame('R', 'x'), {}, false,
       [&] {
         for (int p = 1; p <= 19; ++p) EXPECT_EQ(Obj(p).Server_subscribed, 0) << p;
       }},
      {"Aq", 1,
       [&] {
         Obj(10).TUUP = Type_AI;
         Obj(10).AT_KONTR = 20;
         Controller(10, 5, 20, 12);
       },
       Frame('A', 'q', Id(1010)), {}, false,
       [&] { EXPECT_EQ(Channel_table[10].Slot[1].Read_request, 1); }},
      {"Aa", 2,
       [&] {
         Obj(11).TUUP = Type_AI;
         Value(11, 5, 13);
         // Replaces the slot's time by the one that limit_record repeats byte for byte. The record
         // is sent for the value 5, which the new maximum of 4 puts above its limit, hence the
         // quality 0x24.
         Obj(11).Object_value_ring.Time[1] = stamped;
         Object_save_request = 0;
       },
       Frame('A', 'a', Id_float_u16(1011, 4, 0x2020)), limit_record, true,
       [&] {
         EXPECT_EQ(Obj(11).ALARMI_MAX, 4);
         EXPECT_EQ(Object_save_request, 1);
       }},
      {"Da", 1,
       [&] {
         Obj(12).TUUP = Type_B_PS;
         Value(12, 1, 1);
         Mimic_refresh_flag = 0;
       },
       Frame('D', 'a', Id_u16_u16(1012, 2, 0x1000)), {}, false,
       [&] {
         EXPECT_EQ(Obj(12).Object_value_ring.Get(1).value, 2);
         EXPECT_EQ(Obj(12).Board_state, 0x12);
         EXPECT_EQ(Mimic_refresh_flag, 1);
       }},
      {"S4", 2,
       [&] {
         Obj(13).TUUP = Type_BI;
         Obj(13).KILBI_KONTR = 1;
         Obj(13).KK_VALJUND = 4;
         Value(13, 1, 1);
         Mimic_ack_request = 0;
       },
       Frame('S', '4'), Bytes{0x00, 0x02, 0x00, 'S', '5', 0xFF}, false,
       [&] {
         EXPECT_EQ(Mimic_ack_request, 1);
         EXPECT_EQ(Obj(13).Board_state, 0x11);
       }},
      {"Ca_into_a_controller_slot", 1,
       [&] {
         Obj(14).TUUP = Type_BO_D_E;
         Obj(14).AT_KONTR = 30;
         Obj(14).AT_OBJ = 17;
         Obj(14).AT_VALJ_TUUP = 3;
         Controller(4, 1, 30);
       },
       Frame('C', 'a', Id_u16(1014, 2)), {}, false,
       [&] {
         const Controller_record& k = Channel_table[4].Slot[1];
         EXPECT_EQ(k.TC_object, 17);
         EXPECT_EQ(k.TC_position, 1);
         EXPECT_EQ(k.TC_operation_type, Type_BO_D_E);
         EXPECT_EQ(k.TC_output_kind, 3);
         EXPECT_EQ(Channel_table[4].TC_request, 1);
       }},
      {"Ca_confirmed_by_a_courier_controller", 2,
       [&] {
         Obj(15).TUUP = Type_BO_S_E;
         Obj(15).AT_KONTR = 31;
         Obj(15).AT_OBJ = 18;
         Controller(5, 3, 31).Contr_state = State_working;  // answering
       },
       Frame('C', 'a', Id_u16(1015, 1)), Confirm(1015, 1), false,
       [&] {
         const Controller_record& k = Channel_table[5].Slot[1];
         EXPECT_EQ(k.TC_object, 18);
         EXPECT_EQ(k.TC_position, 0);
         EXPECT_EQ(k.TC_operation_type, TC_kind_point);
         EXPECT_EQ(Channel_table[5].TC_request, 1);
       }},
      {"Ca_under_another_authority", 1,
       [&] {
         Obj(16).TUUP = Type_BO_D_E;
         Obj(16).AT_KONTR = 34;
         Obj(16).Ctrl_channel = 3;
         Controller(9, 1, 34);
       },
       Frame('C', 'a', Id_u16(1016, 2)), Coded(1016, 2, 512), false,
       [&] { EXPECT_EQ(Channel_table[9].TC_request, 0); }},
      {"Ca_board_state", 1,
       [&] {
         Obj(17).TUUP = Type_BI;
         Boards_enabled = 1;
       },
       Frame('C', 'a', Id_u16(1017, 0x0102)), Confirm(1017, 0x0102), false,
       [&] {
         EXPECT_EQ(Obj(17).Board_state, 0x12);
         EXPECT_EQ(Obj(17).Board_cmd_pending, 1);
         EXPECT_EQ(Obj(17).Board_value, 2);
       }},
      {"plus_a", 1,
       [&] {
         Obj(18).TUUP = Type_AO;
         Obj(18).AT_KONTR = 32;
         Obj(18).AT_OBJ = 40;
         Obj(18).AT_VALJ_TUUP = 6;
         Obj(18).MAX_MAST_V = 100;
         // Half of the range 0 to 100 gives 16383.5, rounded to 16384, at object 40 - 1 = 39, as
         // in the first set-point case above.
         Controller(6, 5, 32);
       },
       Frame('+', 'a', Id_float(1018, 50)), {}, false,
       [&] {
         const Controller_record& k = Channel_table[6].Slot[1];
         EXPECT_EQ(k.TC_object, 39);
         EXPECT_EQ(k.TC_position, 16384);
         EXPECT_EQ(k.TC_operation_type, TC_kind_analog_output);
         EXPECT_EQ(k.TC_output_kind, 6);
         EXPECT_EQ(Channel_table[6].TC_request, 1);
       }},
      {"plus_a_without_its_object", 2, nullptr, Frame('+', 'a', Id_float(4242, 50)), Negative('+', 'x', 4242, 16),
       false, nullptr},
      {"not_a_message", 1, nullptr, Frame('Z', 'z', Id(1003)), {}, false, nullptr},
  };

  const Bytes read_probe = Frame('A', 'r', Id(1001));
  const Bytes probe_answer = Analog_answer(1001, 5, 0);
  for (const Wire_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Role and running marks are put back before setup, so a case can still change them for
    // itself. Without this "Mu" would leave the station Standby and "Mr" most objects stopped for
    // the cases that follow.
    Station_active = 1;
    for (int p = 1; p <= 19; ++p) Obj(p).Running = 1;
    links.Forget_what_was_asked();
    if (c.setup) c.setup();
    // Removes the probe answers of the case before, so that the receive buffers hold output of
    // this case alone.
    first.Clear_received();
    second.Clear_received();
    // Read before sending, as the request could otherwise be counted already. The probes of the
    // last case have been answered by now and so cannot add to the count later.
    const long dispatched = Dispatched_server_frame_count();
    ASSERT_TRUE((c.server == 1 ? first : second).Send(c.request));
    // Waits for the dispatch and not for a reply, since many messages have none. The unknown
    // message counts as well, so its case also ends here.
    ASSERT_TRUE(pump([&] { return Dispatched_server_frame_count() == dispatched + 1; }));
    // Must come before the probes: a read subscribes its object, so after them object 1 would be
    // subscribed again and the check for "R" would fail.
    if (c.check) c.check();
    // A server gets the answers of one connection in order: whatever came
    // before the answer to a read sent after the message is the message's
    // own output on that connection, whole.
    for (int s = 1; s <= 2; ++s) {
      Loopback_server& server = s == 1 ? first : second;
      ASSERT_TRUE(server.Send(read_probe));
      ASSERT_TRUE(pump([&] { return Ends_with(server.Received(0), probe_answer); })) << s;
      const Bytes& got = server.Received(0);
      const Bytes output(got.begin(), got.end() - static_cast<long>(probe_answer.size()));
      // The condition groups as (sender or every server) ? reply : nothing. The other server is
      // checked too, so a reply sent down the wrong connection fails the case, as does any extra
      // byte on the right one.
      EXPECT_EQ(output, s == c.server || c.to_every_server ? c.reply : Bytes{}) << "server " << s;
    }
  }
  // Neither connection was dropped on the way, not even by the unknown message or the refused
  // set-point.
  EXPECT_TRUE(Server_socket_connected(1));
  EXPECT_TRUE(Server_socket_connected(2));
}

}  // namespace
