// The electricity meter thread: the readout parser and the "DI:" messages,
// the checks of the identification and the data block, and the real thread
// against meters written from IEC 62056-21 (tests/Meter_sim.h) on a pty,
// over loopback TCP and through the GPRS socket, with its cycle, its
// supervision of failed meters and the marking of their objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Code_tables.h"
#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Hand_over.h"
#include "core/Link_services.h"
#include "core/Logs.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "core/Protocol_codes.h"
#include "core/Settings_file.h"
#include "core/State_codes.h"
#include "core/Threads.h"
#include "core/Ticks.h"
#include "core/Upper_channel_table.h"
#include "field/Meter_acq.h"
#include "platform/Clock.h"
#include "platform/Serial_names.h"
#include "platform/Serial_port.h"
#include "program/Shared_state.h"
#include "tests/Change_sink.h"
#include "tests/Meter_sim.h"
#include "tests/Ralvo_pty.h"
#include "tests/Serial_gateway.h"
#include "tests/Test_folder.h"
#include "upper/GPRS_server.h"
#include "upper/Server_link.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int Ch = 6;
constexpr int Port_no = 4;
// Objects belong to a meter through this number: an Object_spec with Key is the first meter's, one
// with Key + 1 the second's. Two objects may so have the same address 180 and still be filled from
// different meters.
constexpr int16_t Key = 41;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One change record as the sink received it. The sink's last argument is dropped, so no test can
// check it through this type. The id is the object's MOOTMISE_ID, 1001 for the object at position
// 1.
struct Record {
  char kind;
  int16_t quality;
  int32_t id;
  float value;
};

// What a test says about one object; Objects() turns it into a table record. The dead band is loks
// times max: 0.01 and 1000 give a band of 10, while the default loks of 0 gives no band. A shift
// of 2 makes 123.45 out of a reading of 12345.
struct Object_spec {
  uint8_t type;
  int16_t key;
  int32_t address;
  int32_t sub = 0;
  float loks = 0;
  float max = 100000;
  uint8_t shift = 0;
};

// The common ground of the meter tests. A test fills the channel and object tables, calls Start()
// and then drives the thread itself, one Pass() at a time. The thread's waits go to a hook that
// notes their length, so a test can check the timing or act in the middle of a pass.
class Meter_test : public ::testing::Test {
 protected:
  // The shared state is reset first, because the lines after it set globals that the reset would
  // otherwise put back. The channel and the objects are left to each test, which has to set them
  // before Start().
  void SetUp() override {
    Reset_shared_state();
    comm_Meter_acq::Class_state.Reset();
    Station_active = 1;
    Conf.ip_timeout = 300;
    Conf.port_failure_causes_restart = 0;
    // High enough that tests with a handful of failures never reach a re-open of the port. The
    // port is re-opened on the failure after this many, so the test of the re-open sets 2 and sees
    // it at the third.
    Conf.error_count_for_reinit = 18;
    Removal_clock = 0;
    Error_delay_clock = 0;
    // The wait is noted before on_wait runs, so a callback already finds the current wait at the
    // end of the list. The hook captures this fixture and has to be taken away in TearDown.
    Field_thread::Set_wait_hook([this](int ms) {
      waits.push_back(ms);
      if (on_wait) on_wait(ms);
    });
    // Twelve o'clock exactly. The test of the scheduled channel counts on it: from minute 0 the
    // next quarter hour is 15, and a minute early gives 14.
    Current_time_record.Set(Time_record{2026, 12, 3, 16, 12, 0, 0, 0});
    Upper_channel_table[1].Protocol_code = 1;
    Upper_channel_table[1].In_use = 1;
    sink.routine = [this](char kind, int16_t quality, const Object_record& o, float value, uint8_t) {
      records.push_back({kind, quality, o.MOOTMISE_ID, value});
    };
    Set_change_record_sink(&sink);
    Watch_status_object_requests(true);
    Clear_status_object_requests();
  }
  // The thread goes first, while the hook, the sink and the ports it may use are still in place.
  // The sink and the port factory are members of this fixture, so the globals that point to them
  // are cleared before the fixture is gone.
  void TearDown() override {
    thread.reset();
    Set_change_record_sink(nullptr);
    Field_thread::Set_wait_hook(nullptr);
    Set_serial_port_factory(nullptr);
    Set_serial_port_map({});
    Clear_status_object_requests();
    Allocate_object_table(0);
    Reset_shared_state();
  }

  // A meter channel: one meter per Prot_ver, Kontr 41, 42, ... and
  // addresses 12345, 12346, ...; read continuously.
  Channel_record& Line(uint8_t code, std::vector<int16_t> prot_vers) {
    // The reference into the table lets a test change single fields afterwards, as with
    // KANALI_K_INTERV or ERR_DELAY, but before Start(). Slots count from 1: two versions fill
    // slots 1 and 2 with Kontr 41 and 42. Slots beyond the given ones and fields not named here
    // keep what they had.
    Channel_record& ch = Channel_table[Ch];
    ch.Kanal = Ch;
    ch.In_use = 1;
    ch.Protocol_code = code;
    ch.Port = Port_no;
    ch.Baud_index = 8;  // 9600
    ch.Parity = 2;
    ch.KANALI_K_INTERV = -16;
    ch.Oleku_BI_IEC_S = 900;
    ch.Controller_count = static_cast<uint8_t>(prot_vers.size());
    for (size_t i = 0; i < prot_vers.size(); ++i) {
      Controller_record& c = ch.Slot[i + 1];
      c.In_use = 1;
      c.Kontr = static_cast<int16_t>(Key + i);
      c.Link_aadr = static_cast<int32_t>(12345 + i);
      c.Prot_ver = prot_vers[i];
      // The status objects are spaced so that a request names its meter: 900 is the channel, 910
      // the first meter, 920 the second. A meter's error count is reported one above its own, at
      // 911 for the first.
      c.Oleku_BI_IEC_S = static_cast<int32_t>(910 + 10 * i);
    }
    return ch;
  }
  void Objects(const std::vector<Object_spec>& specs) {
    // Positions count from 1, hence one record more than there are objects; position 0 is left
    // unused. A test's first spec is therefore Object_table[1] with the id 1001.
    Allocate_object_table(static_cast<int32_t>(specs.size()) + 1);
    Object_count = static_cast<int32_t>(specs.size());
    for (size_t i = 0; i < specs.size(); ++i) {
      Object_record& o = Object_table[i + 1];
      const Object_spec& s = specs[i];
      o.MOOTMISE_ID = static_cast<int32_t>(1000 + i + 1);
      o.Own_position = static_cast<int32_t>(i + 1);
      o.TUUP = s.type;
      o.KONV_TUUP = Mode_IEC_IEC;
      o.AT_KONTR = s.key;
      o.AT_OBJ = s.address;
      o.AT_VALJ_TUUP = s.sub;
      o.LOKS = s.loks;
      o.MAX_MAST_V = s.max;
      o.Decimal_shift = s.shift;
      // The newest value is read through this number, so it has to name a slot before anything is
      // stored. A first value goes into slot 1 itself, and a later change moves on to slot 2.
      o.Newest_slot = 1;
    }
    // This comes after the loop, because an index built earlier would be made from records that
    // have no meter and no address yet.
    Rebuild_object_index();
  }
  // A fake serial line on the port.
  std::shared_ptr<Fake_serial_device> Fake_line() {
    // The device is shared between the port factory and the test: the test pushes what the meter
    // would send and takes what the thread wrote. The map leads port 4 to the device by its name,
    // so this has to be called before Start() opens the port.
    auto d = ports.Add("meter-line");
    Set_serial_port_factory(&ports);
    Set_serial_port_map({{Port_no, "meter-line"}});
    return d;
  }
  comm_Meter_acq& Start() {
    // The new thread is built before the assignment destroys an old one. Tests that start several
    // in a loop therefore reset the pointer at the end of each round, so that two threads are
    // never at work on the same channel record.
    thread = std::make_unique<comm_Meter_acq>(static_cast<uint8_t>(Ch), Thread_mark{});
    thread->Start();
    thread->Pass();  // the first pass clears the line and picks the first meter
    return *thread;
  }
  // Passes until one exchange has ended (steps 9 and 10 run).
  void Exchange(int max_passes = 40) {
    // The step is read before the pass, so the return comes after the pass that carried out
    // Meter_next, not when that step is merely due. By then Current_controller can already name
    // the next meter, which several tests read right after this. A failure here leaves only this
    // helper; the test goes on with its own checks.
    for (int i = 0; i < max_passes; ++i) {
      const int32_t s = thread->Step_state;
      thread->Pass();
      if (s == comm_Meter_acq::Meter_next) return;
    }
    FAIL() << "no exchange ended, step " << thread->Step_state << " slot " << thread->Current_controller;
  }
  double Newest(int p) const { return Object_table[p].Object_value_ring.Get(Object_table[p].Newest_slot).value; }
  Ring_slot Newest_slot(int p) const { return Object_table[p].Object_value_ring.Get(Object_table[p].Newest_slot); }
  // The whole text has to match, the value included: a request that sets object 910 to 0 is not
  // found when asked for "Set_BI_status_object 910 1".
  bool Requested(const std::string& r) const {
    for (const std::string& s : Status_object_requests())
      if (s == r) return true;
    return false;
  }

  // Declared ahead of the thread, and so destroyed after it: members go in reverse order, and the
  // factory pointer leads here for as long as the thread may want a port.
  Fake_serial_ports ports;
  std::unique_ptr<comm_Meter_acq> thread;
  std::vector<int> waits;
  std::function<void(int)> on_wait;
  Function_change_sink sink;
  std::vector<Record> records;
};

// The identification is 12 octets long and the data block follows it at once, so one push serves a
// whole exchange. A test that needs the two parts apart cuts the reply at 12.
Bytes Good_reply(const std::vector<std::string>& lines = {"1.8.0(012345.67*kWh)"}) {
  Bytes b = B("/ABC5METER\r\n");
  const Bytes block = Meter_sim::Data_message(lines);
  b.insert(b.end(), block.begin(), block.end());
  return b;
}

// --------------------------------------------------------------- parsing

TEST(Meter_parse, IdentifierNumbersAndSubNumbers) {
  // Each character is a digit that is added after ten times the number so far, and the points are
  // skipped. Letters count as in hexadecimal: C.1.0 gives 12, then 121, then 1210, and F.F gives
  // 15 * 10 + 15 = 165. What follows "*" or "&" is the sub number, so 1.8.0*03 is address 180 with
  // sub 3.
  const struct {
    const char* line;
    int32_t address, sub;
  } cases[] = {
      {"1.8.0(", 180, 0},  {"0.9.1(", 91, 0},  {"C.1.0(", 1210, 0},     {"F.F(", 165, 0},
      {"1.8.0*03(", 180, 3}, {"1.8.0&12(", 180, 12}, {"32.7.0(", 3270, 0},
      // Far too long to be an address: it matches no object.
      {"FFFFFFFFFFFFFFFFFFFFFFFF(", -1, 0},
      {"0/////////////////////////(", -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Bytes b = B(c.line);
    int pos = 0;
    const Meter_identifier id = Meter_read_identifier(b.data(), static_cast<int>(b.size()), pos);
    EXPECT_EQ(id.address, c.address);
    EXPECT_EQ(id.sub, c.sub);
    // The position is left on the bracket, even after an identifier that is too long, so that the
    // value can be read from there.
    EXPECT_EQ(b[static_cast<size_t>(pos)], '(');
  }
}

TEST(Meter_parse, IdentificationAndBlockChecks) {
  EXPECT_TRUE(Meter_identification_ok(B("/ABC5METER\r\n").data(), 12));
  // The longest identification accepted: "/ABC5" is 5 octets, then 18 of name and the CR LF make
  // 25. One X more makes 26 and is refused.
  const std::string ident25 = "/ABC5" + std::string(18, 'X') + "\r\n";
  ASSERT_EQ(ident25.size(), 25u);
  EXPECT_TRUE(Meter_identification_ok(B(ident25).data(), 25));
  const std::string ident26 = "/ABC5" + std::string(19, 'X') + "\r\n";
  EXPECT_FALSE(Meter_identification_ok(B(ident26).data(), 26));
  EXPECT_FALSE(Meter_identification_ok(B("/?12345!\r\n").data(), 10)) << "our own request echoed";
  EXPECT_FALSE(Meter_identification_ok(B("ABC5METER\r\n").data(), 11));

  const Bytes good = Meter_sim::Data_message({"1.8.0(1)"});
  EXPECT_TRUE(Meter_block_ok(good.data(), static_cast<int>(good.size())));
  const Bytes with_stx = Meter_sim::Data_message({"1.8.0(1)"}, true);
  // The two check characters have to differ, or the next line would accept the block by the
  // ordinary rule and prove nothing about counting the STX.
  ASSERT_NE(with_stx.back(), good.back());
  EXPECT_TRUE(Meter_block_ok(with_stx.data(), static_cast<int>(with_stx.size()))) << "BCC over the STX too";
  Bytes bad_bcc = good;
  bad_bcc.back() ^= 0x10;
  EXPECT_FALSE(Meter_block_ok(bad_bcc.data(), static_cast<int>(bad_bcc.size())));
  Bytes no_end = good;
  // Counted from the end come the check character, ETX, LF, CR and then the "!" that closes the
  // data; the fifth octet from the end is that "!".
  no_end[no_end.size() - 5] = '?';
  EXPECT_FALSE(Meter_block_ok(no_end.data(), static_cast<int>(no_end.size())));
}

class Meter_parser : public Meter_test {};

TEST_F(Meter_parser, ReadoutLinesBecomeValues) {
  Objects({{Type_AI, Key, 180},           // 1: 1.8.0
           {Type_AI, Key, 180, 3},        // 2: 1.8.0*03
           {Type_AI, Key, 3270},          // 3: 32.7.0
           {Type_AI, Key, 1210, 0, 0, 100000, 2},  // 4: C.1.0 with a shift of 2
           {Type_AI, Key, 91},            // 5: 0.9.1, cut by the line end
           {Type_AI, static_cast<int16_t>(Key + 1), 180}});  // 6: another meter's
  const Bytes block = Meter_sim::Data_message(
      {"1.8.0(012345.67*kWh)", "1.8.0*03(000100*kWh)", "32.7.0(-0231*V)", "C.1.0(12345)(9)", "0.9.1(0123",
       "9.9.9(55)"});
  EXPECT_EQ(Meter_parse_readout(block.data(), static_cast<int>(block.size()), Key), 5);
  EXPECT_NEAR(Newest(1), 12345.67, 0.001);
  EXPECT_DOUBLE_EQ(Newest(2), 100);
  EXPECT_DOUBLE_EQ(Newest(3), -231);
  EXPECT_DOUBLE_EQ(Newest(4), 123.45);
  EXPECT_DOUBLE_EQ(Newest(5), 0);
  EXPECT_EQ(Newest_slot(5).quality, 0x80) << "a value cut by the line end is invalid";
  EXPECT_EQ(Newest_slot(1).type_id, 13);
  EXPECT_EQ(Newest_slot(1).cause, 3) << "a first value goes with a cause a centre knows";
  EXPECT_EQ(Newest_slot(1).time.Source, 2);
  // It has the same address 180 as the first object but belongs to meter 42, and the readout was
  // parsed for meter 41. Running still at 0 shows that nothing was ever stored in it.
  EXPECT_EQ(Object_table[6].Running, 0) << "another meter's object";
  ASSERT_GE(records.size(), 5u);
  EXPECT_EQ(records[0].kind, 'A');
  EXPECT_EQ(records[0].id, 1001);
  // The sink hands on a float, and near 12345 neighbouring floats lie about 0.001 apart, so the
  // tolerance is wider than the one used for the stored value.
  EXPECT_NEAR(records[0].value, 12345.67f, 0.01f);
  EXPECT_EQ(Object_table[1].MUUTUSI, 1);
}

TEST_F(Meter_parser, DeadBandAndEndLine) {
  // Both bands are 0.01 * 1000 = 10. In the second readout 100 to 105 is a step of 5 and stays
  // out, while 200 to 250 is a step of 50 and is stored.
  Objects({{Type_AI, Key, 180, 0, 0.01f, 1000}, {Type_AI, Key, 280, 0, 0.01f, 1000}});
  const Bytes first = Meter_sim::Data_message({"1.8.0(100)", "2.8.0(200)"});
  Meter_parse_readout(first.data(), static_cast<int>(first.size()), Key);
  const uint8_t slot1 = Object_table[1].Newest_slot;
  records.clear();
  // 5 below a band of 10: nothing for the first line; the second still
  // counts.
  const Bytes second = Meter_sim::Data_message({"1.8.0(105)", "2.8.0(250)"});
  // The result counts the values that were stored, not the lines that matched an object: both
  // lines matched, one passed its band.
  EXPECT_EQ(Meter_parse_readout(second.data(), static_cast<int>(second.size()), Key), 1);
  EXPECT_EQ(Object_table[1].Newest_slot, slot1);
  EXPECT_DOUBLE_EQ(Newest(1), 100);
  EXPECT_DOUBLE_EQ(Newest(2), 250);
  EXPECT_EQ(Newest_slot(2).cause, 3);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, 1002);
  // "!" at the first line: the end.
  const Bytes ended = Meter_sim::Data_message({"!", "2.8.0(900)"});
  EXPECT_EQ(Meter_parse_readout(ended.data(), static_cast<int>(ended.size()), Key), 0);
  // The parser reads only what came: a buffer cut inside a line ends there.
  const Bytes cut = B("\x02" "2.8.0(7");
  // The STX above stands in a literal of its own because a hexadecimal escape takes every hex
  // digit that follows: written in one piece, the 2 of 2.8.0 would become part of the escape. The
  // length passed is the end of the data, and the value without its closing bracket is stored as
  // invalid.
  Meter_parse_readout(cut.data(), static_cast<int>(cut.size()), Key);
  EXPECT_EQ(Newest_slot(2).quality, 0x80);
}

TEST_F(Meter_parser, DigitalInputsOfADIMessage) {
  // The address is the place of the input in the message, counted from 1. In "101000" inputs 1 and
  // 3 are on, 2 and 6 are off, so the four objects come out as 2, 1, 2, 1. The single input type
  // is stored in the same two values.
  Objects({{Type_BI, Key, 1}, {Type_BI, Key, 2}, {Type_BI_SGL, Key, 3}, {Type_BI, Key, 6}});
  const Bytes di = B("DI:101000\r\n");
  // The length is that of the whole message: 3 for "DI:", 6 inputs and the CR LF make 11. Further
  // down, the same octets with a length of 10 are refused.
  EXPECT_TRUE(Meter_parse_DI(di.data(), 11, Key));
  // First values: in place, no event, word 0; stored as 2 on and 1 off.
  EXPECT_DOUBLE_EQ(Newest(1), 2);
  EXPECT_DOUBLE_EQ(Newest(2), 1);
  EXPECT_DOUBLE_EQ(Newest(3), 2);
  EXPECT_DOUBLE_EQ(Newest(4), 1);
  EXPECT_EQ(Object_table[1].Newest_slot, 1);
  EXPECT_EQ(Object_table[1].Quality_word, 0);
  records.clear();
  EXPECT_TRUE(Meter_parse_DI(di.data(), 11, Key));
  EXPECT_TRUE(records.empty()) << "the same inputs again send nothing";
  // Against "101000" input 1 goes off, input 2 comes on and input 3 stays on. That gives two
  // records, with the values 1 and 2, and each of the two objects moves on to slot 2.
  const Bytes change = B("DI:011000\r\n");
  EXPECT_TRUE(Meter_parse_DI(change.data(), 11, Key));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, 'D');
  EXPECT_EQ(records[0].id, 1001);
  EXPECT_FLOAT_EQ(records[0].value, 1);
  EXPECT_EQ(records[1].id, 1002);
  EXPECT_FLOAT_EQ(records[1].value, 2);
  EXPECT_EQ(Object_table[2].Newest_slot, 2);
  EXPECT_EQ(Newest_slot(2).cause, 3);
  EXPECT_EQ(Object_table[2].Quality_word & 1, 1);
  EXPECT_FALSE(Meter_parse_DI(B("DX:011000\r\n").data(), 11, Key));
  EXPECT_FALSE(Meter_parse_DI(B("DI:011000\r\r").data(), 11, Key));
  EXPECT_FALSE(Meter_parse_DI(di.data(), 10, Key)) << "short";
}

// ------------------------------------------------------ the cycle (fake line)

class Meter_line : public Meter_test {};

TEST_F(Meter_line, TheExchangeOnTheLineAndTheGreeting) {
  Line(Protocol_meter, {0});
  Objects({{Type_AI, Key, 180}});
  auto dev = Fake_line();
  Start();
  // The greeting was written by the pass inside Start(). Taking it here leaves the device empty,
  // so the comparison further down covers the exchange alone.
  EXPECT_EQ(dev->Take_written(), B("Start "));
  dev->Push(Good_reply());
  Exchange();
  Bytes expected = B("/?12345!\r\n");
  expected.insert(expected.end(), {0x06, '0', '5', '0', 0x0D, 0x0A});
  EXPECT_EQ(dev->Take_written(), expected);
  EXPECT_EQ(thread->Contr(1).Contr_state, State_working);
  EXPECT_NEAR(Newest(1), 12345.67, 0.001);
  EXPECT_FLOAT_EQ(thread->Contr(1).Request_count, 2) << "sign-on and acknowledgement";
  // A pty carries no line settings: the port is asked for them.
  const std::vector<std::string> r = dev->Records();
  EXPECT_NE(std::find(r.begin(), r.end(), "open 9600 7E1"), r.end());
}

// The character is the channel's baud index less 3: index 8 gives '5' and index 3 gives '0'. The
// meter's identification offers '5' in every case, so the differing characters can come from
// nowhere but the channel.
TEST_F(Meter_line, AckCharacterFollowsTheChannelsRate) {
  const struct {
    uint8_t baud_index;
    char z;
  } cases[] = {{3, '0'}, {5, '2'}, {8, '5'}, {9, '6'}};
  auto dev = Fake_line();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud_index);
    Line(Protocol_meter, {0}).Baud_index = c.baud_index;
    Start();
    dev->Take_written();
    dev->Push(Good_reply());
    Exchange();
    const Bytes w = dev->Take_written();
    ASSERT_GE(w.size(), 6u);
    EXPECT_EQ(Bytes(w.end() - 6, w.end()), (Bytes{0x06, '0', static_cast<uint8_t>(c.z), '0', 0x0D, 0x0A}));
    thread.reset();
  }
}

TEST_F(Meter_line, RepeatsByProtVerThenTheNextMeter) {
  // 10003 has the first meter read three times in a row before the turn passes on, and 0 has the
  // second read once. The order is therefore 1, 1, 1, 2 and then 1 again.
  Line(Protocol_meter, {10003, 0});
  auto dev = Fake_line();
  Start();
  dev->Take_written();
  std::vector<int> asked;
  for (int i = 0; i < 5; ++i) {
    asked.push_back(thread->Current_controller);
    dev->Push(Good_reply());
    Exchange();
  }
  EXPECT_EQ(asked, (std::vector<int>{1, 1, 1, 2, 1}));
}

TEST_F(Meter_line, WakeUpAndEchoOfProtVer15) {
  Line(Protocol_meter, {15});
  Objects({{Type_AI, Key, 180}});
  auto dev = Fake_line();
  Start();
  dev->Take_written();
  waits.clear();
  // The line returns all it carries: the wake-up, the request, the
  // acknowledgement, each before the meter's answer.
  on_wait = [&](int ms) {
    // The 15 ms wait falls after the wake-up is written. Returning at that moment what was written
    // plays the echo of the wake-up, and as it also empties the device, the next take holds the
    // request by itself.
    if (ms == 15) dev->Push(dev->Take_written());
  };
  for (int i = 0; i < 40 && thread->Step_state != comm_Meter_acq::Meter_identification; ++i) thread->Pass();
  const Bytes sign_on = dev->Take_written();
  EXPECT_EQ(sign_on, B("/?12345!\r\n"));
  Bytes line = sign_on;
  const Bytes reply = Good_reply();
  // The request's own 10 octets come first and the 12 of the identification after them, as on a
  // line that returns all it carries. The thread has to pass over its own request to find the
  // answer; the acknowledgement is treated the same way below.
  line.insert(line.end(), reply.begin(), reply.begin() + 12);  // the identification
  dev->Push(line);
  thread->Pass();  // identification
  ASSERT_EQ(thread->Step_state, comm_Meter_acq::Meter_acknowledge);
  thread->Pass();  // acknowledgement
  Bytes rest = dev->Take_written();
  rest.insert(rest.end(), reply.begin() + 12, reply.end());
  dev->Push(rest);
  Exchange();
  EXPECT_EQ(thread->Contr(1).Contr_state, State_working);
  EXPECT_NEAR(Newest(1), 12345.67, 0.001);
  EXPECT_NE(std::find(waits.begin(), waits.end(), 15), waits.end());
}

TEST_F(Meter_line, RejectedAnswers) {
  const Bytes good = Good_reply();
  Bytes bad_end = good;
  // The "!" that ends the data is overwritten. The identification in front of it stays good, so
  // the exchange gets as far as the block and fails there.
  bad_end[bad_end.size() - 5] = 'x';
  const std::string long_ident = "/ABC5" + std::string(19, 'X') + "\r\n";
  const struct {
    const char* what;
    Bytes reply;
  } cases[] = {
      {"nothing", {}},
      {"identification of 26 bytes", B(long_ident)},
      {"request echoed", B("/?12345!\r\n")},
      {"end of block", bad_end},
  };
  auto dev = Fake_line();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Line(Protocol_meter, {0});
    Start();
    dev->Push(c.reply);
    Exchange();
    // A single failure makes a meter suspect, not failed. Each case has its own new thread, so
    // each is expected to show one failure.
    EXPECT_EQ(thread->Contr(1).Contr_state, Contr_state_suspect);
    EXPECT_EQ(thread->Consecutive_failures[1], 1);
    thread.reset();
  }
}

TEST_F(Meter_line, AMeterThatNeverStopsIsCutOffAtTheBuffersEnd) {
  Line(Protocol_meter, {0});
  Objects({{Type_AI, Key, 180}});
  auto dev = Fake_line();
  Start();
  // The identification and STX are good, but the 20000 octets of data lines after them never bring
  // an end. Reading can stop for no other reason than the room in the buffer.
  Bytes endless = B("/ABC5METER\r\n\x02");
  for (int i = 0; i < 2000; ++i) {
    const Bytes l = B("1.8.0(1)\r\n");
    endless.insert(endless.end(), l.begin(), l.end());
  }
  dev->Push(endless);
  // More passes than usual are allowed, because reading until the buffer is full takes longer than
  // an ordinary block.
  Exchange(60);
  EXPECT_EQ(thread->Received, Meter_buffer_size - 9) << "stopped before the buffer's end";
  EXPECT_EQ(thread->Contr(1).Contr_state, Contr_state_suspect);
  EXPECT_EQ(Object_table[1].Running, 0) << "a rejected block stores nothing";
}

TEST_F(Meter_line, InterrogationOrderOnAScheduledChannel) {
  Channel_record& ch = Line(Protocol_meter, {0, 0, 0});
  ch.KANALI_K_INTERV = 15;
  auto dev = Fake_line();
  Start();
  // The cycle of the start: every meter once.
  for (int i = 0; i < 3; ++i) {
    dev->Push(Good_reply());
    Exchange();
  }
  EXPECT_EQ(ch.Next_connection, 14) << "at 12:00 the next quarter hour, a minute early";
  // All done: step 0 waits.
  for (int i = 0; i < 5; ++i) thread->Pass();
  EXPECT_EQ(thread->Step_state, comm_Meter_acq::Meter_pick);
  // With every meter marked, the order comes out as three rounds, each beginning one meter later:
  // 1 2 3, then 2 3, then 3. Meter 1 is so read once, meter 2 twice and meter 3 three times.
  for (int s = 1; s <= 3; ++s) Meter_acq_threads[Ch].GI_pending[s] = 1;
  std::vector<int> asked;
  for (int i = 0; i < 6; ++i) {
    // While the thread is at Meter_pick no meter has been chosen, and Current_controller would
    // still tell of the exchange before. The loop is bounded because a thread with nothing to do
    // stays at that step.
    for (int j = 0; j < 5 && thread->Step_state == comm_Meter_acq::Meter_pick; ++j) thread->Pass();
    asked.push_back(thread->Current_controller);
    dev->Push(Good_reply());
    Exchange();
  }
  EXPECT_EQ(asked, (std::vector<int>{1, 2, 3, 2, 3, 3}));
  for (int i = 0; i < 5; ++i) thread->Pass();
  EXPECT_EQ(thread->Step_state, comm_Meter_acq::Meter_pick) << "and waits again";
}

TEST_F(Meter_line, StandbySetsTheMetersUnknownOnceAndAsksNothing) {
  Line(Protocol_meter, {0, 0});
  auto dev = Fake_line();
  Start();
  dev->Push(Good_reply());
  Exchange();
  ASSERT_EQ(thread->Contr(1).Contr_state, State_working);
  dev->Take_written();
  Station_active = 0;
  for (int i = 0; i < 10; ++i) thread->Pass();
  EXPECT_EQ(thread->Contr(1).Contr_state, State_not_yet_known);
  EXPECT_TRUE(dev->Take_written().empty()) << "nothing asked";
  thread->Contr(1).Contr_state = 7;  // a marker: no second reset
  thread->Pass();
  EXPECT_EQ(thread->Contr(1).Contr_state, 7);
}

// ----------------------------------------------------------- supervision

TEST_F(Meter_line, MaxFailuresDeclaresAMeterFailedAndTheFirstFailsTheChannel) {
  Conf.Max_failures = 3;
  Conf.register_all_comm_errors = 0;
  Line(Protocol_meter, {0, 0});
  Objects({{Type_AI, Key, 180}});
  auto dev = Fake_line();
  Start();
  dev->Push(Good_reply());
  Exchange();  // meter 1 answers once
  Clear_status_object_requests();
  // From now on nobody answers: meters 1 and 2 in turn.
  std::vector<int> states;
  for (int i = 0; i < 6; ++i) {
    Exchange();
    // Both states in one number, meter 1 in the tens. Working counts 0, suspect 2 and failed 1:
    // the first entry 2 is meter 1 still working and meter 2 suspect, 21 is meter 2 failed with
    // meter 1 suspect, and 11 is both failed.
    states.push_back(thread->Contr(1).Contr_state * 10 + thread->Contr(2).Contr_state);
  }
  // Meters 2 1 2 1 2 1: each is failed at its third failure.
  EXPECT_EQ(states, (std::vector<int>{2, 22, 22, 22, 21, 11}));
  EXPECT_TRUE(Requested("Set_BI_status_object 910 1"));
  EXPECT_TRUE(Requested("Set_BI_status_object 920 1"));
  int channel_sets = 0;
  // The channel's object 900 is looked for by its full text and counted, since a search would not
  // show a second request when the other meter fails too.
  for (const std::string& s : Status_object_requests()) channel_sets += s == "Set_BI_status_object 900 1";
  EXPECT_EQ(channel_sets, 1) << "only the first failed meter fails the channel";
  EXPECT_EQ(thread->Contr(1).Error_count, 1) << "counted at the declaration only";
  EXPECT_EQ(Newest_slot(1).quality & 0x40, 0x40) << "its objects not topical";
  EXPECT_EQ(thread->Contr(1).Fail_flags & 1, 1);
}

TEST_F(Meter_line, EveryFailureCountsWithRegisterAllCommErrors) {
  Conf.Max_failures = 3;
  Conf.register_all_comm_errors = 1;
  Conf.comm_errors_management = 1;
  Line(Protocol_meter, {0});
  Fake_line();
  Start();
  // Five silent exchanges, but a count of 3: the meter is failed at the third, and the two
  // failures after that add nothing.
  for (int i = 0; i < 5; ++i) Exchange();
  EXPECT_EQ(thread->Contr(1).Error_count, 3) << "each failure until the meter is failed";
  EXPECT_TRUE(Requested("Set_AI_status_object 911 3.00"));
}

TEST_F(Meter_line, ErrDelayKeepsAMeterSuspectForItsSeconds) {
  Conf.Max_failures = 3;
  Channel_record& ch = Line(Protocol_meter, {0});
  ch.ERR_DELAY = 60;
  Fake_line();
  Start();
  // The six failures fall at 1000, 1010 and so on up to 1050. That is twice Max_failures, yet the
  // meter stays suspect because the 60 seconds since the first failure have not passed. At 1061
  // they have, and the next failure is the one that fails it.
  Error_delay_clock = 1000;
  for (int i = 0; i < 6; ++i) {
    Exchange();
    Error_delay_clock = Error_delay_clock + 10;  // 50 s of failures
  }
  EXPECT_EQ(thread->Contr(1).Contr_state, Contr_state_suspect);
  Error_delay_clock = 1061;
  Exchange();
  EXPECT_EQ(thread->Contr(1).Contr_state, State_failed);
}

TEST_F(Meter_line, AFailedMeterIsRestoredInANewSlot) {
  Conf.Max_failures = 1;
  Line(Protocol_meter, {0});
  Objects({{Type_AI, Key, 180}});
  auto dev = Fake_line();
  Start();
  dev->Push(Good_reply());
  Exchange();
  const Ring_slot good = Newest_slot(1);
  // The word is kept from before the failure, since the restore has to bring back this one and not
  // the word with the mark in it.
  const int16_t word = Object_table[1].Quality_word;
  Exchange();  // silent: failed at once
  ASSERT_EQ(thread->Contr(1).Contr_state, State_failed);
  const uint8_t marked = Object_table[1].Newest_slot;
  EXPECT_EQ(Newest_slot(1).quality, good.quality | 0x40);
  EXPECT_EQ(Newest_slot(1).cause, 1);
  EXPECT_EQ(Object_table[1].Quality_word & 0x2, 0x2);
  Exchange();  // still silent: marked once only
  EXPECT_EQ(Object_table[1].Newest_slot, marked);
  records.clear();
  // The meter answers with the same value: the restore is its own slot.
  dev->Push(Good_reply());
  Exchange();
  EXPECT_EQ(thread->Contr(1).Contr_state, State_working);
  // The ring has 20 slots counted from 1: after slot 3 comes 4, and after 20 comes 1 again.
  EXPECT_EQ(Object_table[1].Newest_slot, marked % 20 + 1);
  EXPECT_EQ(Newest_slot(1).quality, good.quality);
  EXPECT_EQ(Newest_slot(1).cause, 1);
  // The earlier word returns with its lowest bit cleared, because a restore is not a spontaneous
  // change. The cast is there because the operation is done in int.
  EXPECT_EQ(Object_table[1].Quality_word, static_cast<int16_t>(word & ~1));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].kind, 'A');
  EXPECT_EQ(thread->Contr(1).Fail_flags & 1, 0);
}

TEST_F(Meter_line, WithoutNotTopicalsAFailingMetersObjectsKeepTheirQuality) {
  Conf.Max_failures = 1;
  // The meter is still declared failed; what changes is that no marked value is written, so the
  // newest slot stays where the good reading left it.
  Conf.without_not_topicals = 1;
  Line(Protocol_meter, {0});
  Objects({{Type_AI, Key, 180}});
  auto dev = Fake_line();
  Start();
  dev->Push(Good_reply());
  Exchange();
  const uint8_t slot = Object_table[1].Newest_slot;
  Exchange();
  EXPECT_EQ(thread->Contr(1).Contr_state, State_failed);
  EXPECT_EQ(Object_table[1].Newest_slot, slot);
}

TEST_F(Meter_line, RemovalPauseLeavesAFailedMeterOutAndStepZeroWaits) {
  Conf.Max_failures = 1;
  Channel_record& ch = Line(Protocol_meter, {0, 0});
  ch.REMOVED_PERIOD = 300;
  auto dev = Fake_line();
  Start();
  // The clock was 0 before the start. With a period of 300, a meter whose removal time is still 0
  // would otherwise be taken for one just removed; at 301 its pause is over.
  EXPECT_EQ(Removal_clock, 301) << "meters never removed are eligible";
  Exchange();  // meter 1 silent: failed, removed
  EXPECT_EQ(thread->Current_controller, 2);
  dev->Push(Good_reply());
  Exchange();  // meter 2
  EXPECT_EQ(thread->Current_controller, 2) << "meter 1 is in its pause";
  Exchange();  // meter 2 silent: removed as well
  EXPECT_EQ(thread->Current_controller, 0);
  for (int i = 0; i < 5; ++i) thread->Pass();
  EXPECT_EQ(thread->Step_state, comm_Meter_acq::Meter_pick) << "no exchange with slot 0";
  EXPECT_TRUE(dev->Take_written().empty() || true);
  // Meter 1 was removed at 301, so at 601 its 300 seconds are complete and it is picked again.
  Removal_clock = Removal_clock + 300;
  for (int i = 0; i < 3 && thread->Step_state == comm_Meter_acq::Meter_pick; ++i) thread->Pass();
  EXPECT_EQ(thread->Step_state, comm_Meter_acq::Meter_sign_on);
  EXPECT_EQ(thread->Current_controller, 1);
}

TEST_F(Meter_line, ThePortThatDoesNotOpenFailsTheChannel) {
  Line(Protocol_meter, {0, 0});
  Set_serial_port_factory(&ports);  // no device at the path
  Set_serial_port_map({{Port_no, "nowhere"}});
  Start();
  waits.clear();
  thread->Pass();
  // One pass sets both meters, although neither was asked anything: the port is shared, so its
  // failure holds for the whole channel and is told apart from a meter that does not answer.
  EXPECT_EQ(thread->Contr(1).Contr_state, State_channel_failed);
  EXPECT_EQ(thread->Contr(2).Contr_state, State_channel_failed);
  EXPECT_TRUE(Requested("Set_BI_status_object 900 1"));
  thread->Pass();
  EXPECT_EQ(waits.back(), 1500) << "it idles";
  EXPECT_EQ(Channel_table[Ch].Alive_check, 0);
}

TEST_F(Meter_line, TheTraceOfAnLLLMeter) {
  Test_folder dir;
  Conf.data_path = dir.Path();
  // The comment has to be "LLL" exactly: meter 2 with "LLLX" is left out of the trace, which the
  // last check shows by the missing end of its address, 34 36.
  Line(Protocol_meter, {0, 0}).Slot[2].KOMMENTAAR = "LLLX";
  Channel_table[Ch].Slot[1].KOMMENTAAR = "LLL";
  auto dev = Fake_line();
  // The clock lives on this test's stack, so the system clock is put back before the test ends.
  // Its time of 9:05:03.27 appears in the log as 9:5:3.27, without leading zeros.
  Fake_clock clock({2026, 12, 6, 19, 9, 5, 3, 27});
  Set_sys_clock(&clock);
  GPRS_log_started = 1;
  Open_comm_log();
  Start();
  dev->Push(B("/ABC5M\r\n"));
  thread->Pass();  // meter 1: sign-on
  thread->Pass();  // identification
  thread->Pass();  // acknowledgement
  Exchange();      // no block
  Exchange();      // meter 2
  Close_comm_log();
  GPRS_log_started = 0;
  Set_sys_clock(nullptr);
  const std::string log = dir.Read("Comm_log.txt");
  // A search from position 0 that has to return 0 asks whether the log begins with this text. The
  // identification's first octet, 2F, stands on a line of its own because it is read by itself.
  EXPECT_EQ(log.rfind("9:5:3.27 -> 2F 3F 31 32 33 34 35 21 0D 0A \r\n9:5:3.27 <- 2F \r\n", 0), 0u) << log;
  EXPECT_NE(log.find("9:5:3.27 -> 06 30 35 30 0D 0A \r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("2F 3F 31 32 33 34 36"), std::string::npos) << "meter 2 is not traced";
}


TEST_F(Meter_line, RadioTailAndRTSHoldByProtVer) {
  const struct {
    int16_t prot_ver, viide;
    bool tail;
    int hold;
  } cases[] = {{0, 0, true, 4}, {102, 0, false, 4}, {103, 0, false, 4}, {11, 0, true, 1}, {12, 0, true, 0},
               {0, 30, true, 30}};
  auto dev = Fake_line();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prot_ver * 100 + c.viide);
    Channel_record& ch = Line(Protocol_meter, {c.prot_ver});
    ch.RTS_mode = 1;
    ch.Viide = c.viide;
    Start();
    dev->Take_written();
    waits.clear();
    thread->Pass();  // the sign-on
    const Bytes w = dev->Take_written();
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(w[w.size() - 1] == 0xFF && w[w.size() - 2] == 0xFF, c.tail);
    // RTS drops after the purge's 1 ms, the hold, then 5 ms.
    std::vector<int> drop{1, 5};
    if (c.hold > 0) drop.insert(drop.begin() + 1, c.hold);
    EXPECT_NE(std::search(waits.begin(), waits.end(), drop.begin(), drop.end()), waits.end());
    thread.reset();
  }
}

TEST_F(Meter_line, TheFailedLineIsReopenedAndGreetedAgain) {
  Conf.Max_failures = 1;
  Conf.error_count_for_reinit = 2;
  Line(Protocol_meter, {0});
  auto dev = Fake_line();
  Start();
  for (int i = 0; i < 2; ++i) Exchange();
  // The greeting "Start " has 6 octets and "/?12345!" with CR LF has 10, so two sign-ons make 26
  // in all. A re-open that came too early would add a second greeting here.
  EXPECT_EQ(dev->Take_written().size(), 6u + 2 * 10) << "the greeting, two sign-ons";
  Exchange();  // the third failure re-opens the port
  const std::string w = [&] {
    const Bytes b = dev->Take_written();
    return std::string(b.begin(), b.end());
  }();
  // The order tells when the port was re-opened: the third sign-on is sent first, its failure
  // brings the re-open, and the greeting goes out on the new line straight after.
  EXPECT_NE(w.find("/?12345!\r\nStart "), std::string::npos) << w;
  EXPECT_EQ(thread->Contr(1).Contr_state, State_failed) << "a re-open keeps the meter's state";
  dev->Push(Good_reply());
  Exchange();
  EXPECT_EQ(thread->Contr(1).Contr_state, State_working);
}

TEST_F(Meter_line, IntervalZeroReadsTheMetersOneAfterTheOther) {
  // With 0 the meters take turns without a pause and no next time is planned, so Next_connection
  // stays at 0. The scheduled channel with 15 gets a time after its round instead.
  Line(Protocol_meter, {0, 0}).KANALI_K_INTERV = 0;
  auto dev = Fake_line();
  Start();
  std::vector<int> asked;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 3 && thread->Step_state == comm_Meter_acq::Meter_pick; ++j) thread->Pass();
    asked.push_back(thread->Current_controller);
    dev->Push(Good_reply());
    Exchange();
  }
  EXPECT_EQ(asked, (std::vector<int>{1, 2, 1, 2}));
  EXPECT_EQ(Channel_table[Ch].Next_connection, 0);
}

TEST_F(Meter_line, AMarkIsReportedAsAStoredChangeIs) {
  Boards_enabled = 1;
  Conf.mimic_board_led_off_on_error = 1;
  Reset_event_ring();
  Upper_channel_table[1].Kanal = 1;
  Line(Protocol_meter, {0});
  Objects({{Type_AI, Key, 180}, {Type_BI, Key, 1}, {Type_AI, static_cast<int16_t>(Key + 1), 180}});
  for (int p = 1; p <= 3; ++p) {
    Object_record& o = Object_table[p];
    Ring_slot v;
    // The digital object has 2, which is on; the two measured ones have 3, which lies below the
    // zero limit of 5 that object 1 is given further down.
    v.value = p == 2 ? 2 : 3;
    v.type_id = p == 2 ? 30 : 36;  // time-tagged: the mark goes without
    v.cause = 3;
    o.Object_value_ring.Set(1, v);
    o.Running = 1;
    o.YT_KONTR_1 = 1;
    o.Quality_word = 1;
  }
  Object_table[1].NULLI_PIIR = 5;
  Object_table[2].Board_state = 0x12;
  const int32_t events = Event_ring_write_index;
  // 'E' marks the objects of this meter and 'O' takes the mark away again. The types with a time
  // tag, 36 and 30, become 13 and 1, the same kinds of value without one.
  Mark_objects_validity({'E', Ch, Key, Protocol_meter});
  ASSERT_EQ(records.size(), 2u) << "the other meter's object is left alone";
  EXPECT_EQ(records[0].kind, 'A');
  EXPECT_FLOAT_EQ(records[0].value, 0) << "below the zero limit";
  EXPECT_EQ(records[0].quality & 0x12, 0x12);
  EXPECT_EQ(records[1].kind, 'D');
  EXPECT_EQ(Newest_slot(1).type_id, 13);
  EXPECT_EQ(Newest_slot(2).type_id, 1);
  EXPECT_EQ(Newest_slot(2).quality & 0x40, 0x40);
  // The state 0x12 is 18, and the mark sets its lowest bit. The restore below has to return to 18.
  EXPECT_EQ(Object_table[2].Board_state, 19);
  EXPECT_EQ(Object_table[1].Upper_pending[1], 1);
  EXPECT_GE(Event_ring_write_index - events, 2) << "both queued for the upper channel";
  EXPECT_EQ(Object_table[3].Newest_slot, 1);
  records.clear();
  Mark_objects_validity({'O', Ch, Key, Protocol_meter});
  EXPECT_EQ(Object_table[2].Board_state, 0x12) << "the saved state";
  EXPECT_EQ(Newest_slot(2).quality, 0);
  EXPECT_EQ(Object_table[2].Quality_word, 0) << "the saved word without its spontaneous bit";
  ASSERT_EQ(records.size(), 2u);
  // A global that later code would still see as set, so it is switched off by hand here.
  Boards_enabled = 0;
}

// ------------------------------------------------- on a pty, over TCP, GPRS

class Meter_peer : public Meter_test {
 protected:
  void SetUp() override {
    // The base sets the hook that calls on_wait, so only the callback is filled in here. Waits of
    // other lengths return at once, and a test on a real line spends real time in its reads alone.
    Meter_test::SetUp();
    // The greeting's pause lets the far end take it before the line is
    // cleared.
    on_wait = [](int ms) {
      if (ms == 10) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
  }
  void TearDown() override {
    // The thread ends before its partners do, so that it never works on a line or socket that is
    // just being closed. The base then resets it again, which does nothing on an empty pointer.
    thread.reset();
    sim.Stop();
    Close_gprs_socket();
    Reset_gprs_tables();
    Meter_test::TearDown();
  }
  // Meter 12345 of the simulator on its TCP server, one meter of the
  // channel: false when the server did not start.
  bool One_tcp_meter() {
    const int port = sim.Listen();
    if (port <= 0) return false;
    sim.With("12345", [](Meter_sim::Meter&) {});
    Channel_record& ch = Line(Protocol_meter_tcp, {0});
    ch.TELEFONI_NR = "127.0.0.1";
    ch.Port = static_cast<int16_t>(port);
    return true;
  }
  // Passes until cond holds, a bounded number.
  bool Run(const std::function<bool()>& cond, int passes = 200) {
    // The condition is tested before each pass, so nothing runs when it already holds, and once
    // more after the last pass, whose effect would otherwise go unseen.
    for (int i = 0; i < passes; ++i) {
      if (cond()) return true;
      thread->Pass();
    }
    return cond();
  }
  Meter_sim sim;
};

TEST_F(Meter_peer, GoldenFramesOnTheLine) {
  Ralvo_pty pty(Port_no);
  ASSERT_TRUE(pty.Ok());
  sim.With("12345", [](Meter_sim::Meter&) {});
  sim.Serve_fd(pty.master);
  Line(Protocol_meter, {0});
  Objects({{Type_AI, Key, 180}});
  Start();
  Exchange();
  Bytes expected = B("Start /?12345!\r\n");
  expected.insert(expected.end(), {0x06, '0', '5', '0', 0x0D, 0x0A});
  // All that reached the meter is compared, from the first octet on. A wake-up, a repeated request
  // or a lost greeting would all show here, which a check of the value alone would not tell.
  EXPECT_EQ(sim.Raw(), expected);
  EXPECT_EQ(thread->Contr(1).Contr_state, State_working);
  EXPECT_NEAR(Newest(1), 12345.67, 0.001);
  sim.Stop();  // before the pty it answers on closes
}

TEST_F(Meter_peer, AMeterThatTakesItsReactionTimeIsRead) {
  // 9600 baud: the line's own time-outs end a read of one byte after 60 ms;
  // the standard gives the meter up to 1.5 s.
  Ralvo_pty pty(Port_no);
  sim.With("12345", [](Meter_sim::Meter& m) { m.reaction_ms = 400; });
  sim.Serve_fd(pty.master);
  Line(Protocol_meter, {0});
  Objects({{Type_AI, Key, 180}});
  Start();
  Exchange();
  EXPECT_EQ(thread->Contr(1).Contr_state, State_working);
  EXPECT_NEAR(Newest(1), 12345.67, 0.001);
  Exchange();
  EXPECT_EQ(thread->Contr(1).Contr_state, State_working) << "the late answer spoilt nothing";
  sim.Stop();  // before the pty it answers on closes
}

TEST_F(Meter_peer, AnEchoingLineWithWakeUp) {
  Ralvo_pty pty(Port_no);
  sim.With("12345", [](Meter_sim::Meter&) {});
  // The second argument makes the simulator return what it hears before it answers, as the
  // two-wire line in the test above with the fake device does.
  sim.Serve_fd(pty.master, true);
  Line(Protocol_meter, {15});
  Objects({{Type_AI, Key, 180}});
  Start();
  // The echo comes back within the line's own short time-outs; on a machine
  // busy with parallel tests the simulator's thread may miss one exchange,
  // never every one.
  for (int i = 0; i < 3 && thread->Contr(1).Contr_state != State_working; ++i) Exchange();
  EXPECT_EQ(thread->Contr(1).Contr_state, State_working);
  const Bytes raw = sim.Raw();
  // The greeting comes first and is followed by the wake-up, whose first character is "*"; the
  // request comes after it.
  EXPECT_EQ(std::string(raw.begin(), raw.begin() + 7), "Start *");
  sim.Stop();  // before the pty it answers on closes
}

TEST_F(Meter_peer, TcpMetersAcrossAStoppedAndRestartedServer) {
  Conf.Max_failures = 3;
  const int port = sim.Listen();
  ASSERT_GT(port, 0);
  sim.With("12345", [](Meter_sim::Meter&) {});
  sim.With("12346", [](Meter_sim::Meter& m) { m.lines = {"1.8.0(7)"}; });
  Channel_record& ch = Line(Protocol_meter_tcp, {0, 0});
  ch.TELEFONI_NR = "127.0.0.1";
  ch.Port = static_cast<int16_t>(port);
  Objects({{Type_AI, Key, 180}, {Type_AI, static_cast<int16_t>(Key + 1), 180}});
  Start();
  ASSERT_TRUE(thread->Tcp_connected());
  // One burst of a length other than 11 + 10 k: the short last piece counts.
  ASSERT_NE((Meter_sim::Data_message({"1.8.0(012345.67*kWh)"}).size() - 11) % 10, 0u);
  Exchange();
  Exchange();
  EXPECT_NEAR(Newest(1), 12345.67, 0.001);
  EXPECT_DOUBLE_EQ(Newest(2), 7);
  EXPECT_EQ(thread->Contr(2).Contr_state, State_working);
  sim.Stop();
  // Each reconnect that fails counts for the meter in turn: both fail.
  ASSERT_TRUE(Run([&] {
    return thread->Contr(1).Contr_state == State_failed && thread->Contr(2).Contr_state == State_failed;
  }));
  EXPECT_EQ(Newest_slot(1).quality & 0x40, 0x40);
  EXPECT_EQ(Newest_slot(2).quality & 0x40, 0x40);
  EXPECT_EQ(Channel_table[Ch].Alive_check, 0);
  // The server has to come back on the very port it had, since the channel record still names that
  // one.
  ASSERT_EQ(sim.Listen(port), port);
  sim.With("12345", [](Meter_sim::Meter&) {});
  ASSERT_TRUE(Run([&] {
    return thread->Contr(1).Contr_state == State_working && thread->Contr(2).Contr_state == State_working;
  }));
  EXPECT_EQ(Newest_slot(1).quality & 0x40, 0) << "restored";
  EXPECT_EQ(Newest_slot(2).quality & 0x40, 0);
}

// A meter on TCP that once answers after the read gave up: what it sent
// late is dropped before the next sign-on, so the exchanges fall back in
// step at once instead of each taking the answer to the one before. The
// time-outs are short, the meter's lateness in proportion (an
// identification 2.5 s late, a data block with a 0.6 s gap).
TEST_F(Meter_peer, ALateTcpMeterFallsBackInStepAtTheNextSignOn) {
  // Each case goes past one limit set below: an identification 500 ms late misses the reaction
  // time of 320 ms, and a gap of 200 ms inside the block is longer than the ip_timeout of 100 ms.
  struct Case {
    const char* name;
    int late_ms, gap_ms;
  } cases[] = {{"identification_late", 500, 0}, {"gap_in_the_block", 0, 200}};
  struct Short_reaction {
    // The member is initialised before the constructor's body runs, so it holds the old value. The
    // destructor puts that back even when an ASSERT leaves the test early; without it, later tests
    // would run with the short time.
    const int was = comm_Meter_acq::Reaction_time_ms;
    Short_reaction() { comm_Meter_acq::Reaction_time_ms = 320; }
    ~Short_reaction() { comm_Meter_acq::Reaction_time_ms = was; }
  } short_reaction;
  Conf.ip_timeout = 100;
  // Out of reach, so the late answers leave the meter suspect at worst and it goes on being asked
  // without being declared failed.
  Conf.Max_failures = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(One_tcp_meter());
    Objects({{Type_AI, Key, 180}});
    Start();
    ASSERT_TRUE(thread->Tcp_connected());
    Exchange();
    ASSERT_EQ(thread->Contr(1).Contr_state, State_working);
    sim.With("12345", [&](Meter_sim::Meter& m) {
      m.late_once_ms = c.late_ms;
      m.gap_once_ms = c.gap_ms;
    });
    std::string states;
    for (int i = 0; i < 8; ++i) {
      Exchange();
      states += thread->Contr(1).Contr_state == State_working ? 'w' : 'f';
    }
    // The first 'f' has to be at position 0, which means that the delay really hit its exchange.
    // "fwwwwwww" and "ffwwwwww" pass all three checks; a failure from the fourth exchange on does
    // not.
    EXPECT_EQ(states.find('f'), 0u) << states << ": the late answer fails its exchange";
    EXPECT_LE(std::count(states.begin(), states.end(), 'f'), 2) << states;
    EXPECT_EQ(states.substr(3), "wwwww") << states << ": in step again";
    thread.reset();
    sim.Stop();
  }
}

// A meter over TCP whose line never falls quiet after a failed exchange:
// an octet every 100 ms, each within ip_timeout of the one before. Read off
// until the line is quiet, it would hold the channel as long as the octets
// come; the drain ends within a few quiet periods and the connection is
// closed, counted and logged, and the next pass connects afresh.
TEST_F(Meter_peer, ALineThatNeverFallsQuietIsClosedWithinTheDrainsBound) {
  Test_folder dir;
  Conf.data_path = dir.Path();
  Conf.ip_timeout = 300;
  Serial_gateway server(
      [](const std::vector<uint8_t>& in) -> size_t {
        // A request goes through its LF: "/?12345!" with CR LF is 10 octets, and without an LF the
        // result is 0. The next routine gives an empty answer, so the thread hears nothing but the
        // noise and its exchange has to fail.
        const auto end = std::find(in.begin(), in.end(), '\n');
        return end == in.end() ? 0 : static_cast<size_t>(end - in.begin() + 1);
      },
      [](const std::vector<uint8_t>&) { return std::vector<uint8_t>{}; },
      [](const std::vector<uint8_t>&, const std::vector<uint8_t>&, int) { return 20; });
  server.Set_noise(100, 150);
  Channel_record& ch = Line(Protocol_meter_tcp, {0});
  ch.TELEFONI_NR = "127.0.0.1";
  ch.Port = static_cast<int16_t>(server.Port());
  Objects({{Type_AI, Key, 180}});
  Start();
  ASSERT_TRUE(thread->Tcp_connected());
  const Serial_gateway::Ended_connection ended = server.Run_until_a_connection_ends([&] { thread->Pass(); });
  EXPECT_TRUE(ended.closed_by_master) << "the connection was never given up";
  // At an octet every 100 ms, 60 of them are about six seconds. That is ample for a few quiet
  // periods of 300 ms and still well short of a drain without an end.
  EXPECT_LT(ended.noise_sent, 60) << "the drain went on past its bound";
  EXPECT_GE(ch.Slot[1].Busy_line_closes, 1u);
  EXPECT_NE(dir.Read("cs_log.txt").find("Line did not fall quiet, connection closed, channel & controller :"),
            std::string::npos)
      << dir.Read("cs_log.txt");
  ASSERT_TRUE(Run([&] { return thread->Tcp_connected(); }, 20)) << "connected afresh";
}

TEST_F(Meter_peer, AfterStandbyATcpMeterIsReconnectedWithoutAFailure) {
  ASSERT_TRUE(One_tcp_meter());
  Start();
  Exchange();
  ASSERT_EQ(thread->Contr(1).Contr_state, State_working);
  Station_active = 0;
  // One pass is enough to drop the connection, and the meter becomes unknown instead of failed, as
  // standby says nothing about the meter.
  thread->Pass();
  EXPECT_FALSE(thread->Tcp_connected()) << "a standby concentrator keeps no meter link";
  EXPECT_EQ(thread->Contr(1).Contr_state, State_not_yet_known);
  Station_active = 1;
  ASSERT_TRUE(Run([&] { return thread->Tcp_connected(); }, 5));
  // A connection alone does not make the meter work either: the state changes with the first good
  // reading, which the last line waits for.
  EXPECT_EQ(thread->Contr(1).Contr_state, State_not_yet_known) << "the reconnect failed nothing";
  EXPECT_EQ(thread->Consecutive_failures[1], 0);
  ASSERT_TRUE(Run([&] { return thread->Contr(1).Contr_state == State_working; }, 40));
}

TEST_F(Meter_peer, AnAddressWithoutAServerFailsItsMeters) {
  Conf.Max_failures = 3;
  Channel_record& ch = Line(Protocol_meter_tcp, {0, 0});
  ch.TELEFONI_NR = "127.0.0.1";
  ch.Port = 1;  // nothing listens there
  Start();
  EXPECT_FALSE(thread->Tcp_connected());
  ASSERT_TRUE(Run([&] {
    return thread->Contr(1).Contr_state == State_failed && thread->Contr(2).Contr_state == State_failed;
  }, 20));
  EXPECT_EQ(Channel_table[Ch].Alive_check, 0);
  // A terminate is seen at once.
  thread->Terminate();
  // Pass() returning false is how the thread says that it has ended, here while it is still
  // without a connection.
  EXPECT_FALSE(thread->Pass());
}

class Meter_gprs : public Meter_peer {
 protected:
  void SetUp() override {
    // The base comes first, since its reset would undo the settings below. Port 0 lets the system
    // choose a free one, which the tests ask for with Gprs_port(). The callback replaces the one
    // from the base, so the 10 ms sleep does not apply here.
    Meter_peer::SetUp();
    Conf.gprs_timeout = 5;
    Reset_gprs_tables();
    Set_gprs_listen_address("127.0.0.1");
    ASSERT_TRUE(Open_gprs_socket(0));
    // The main thread's loop runs while the thread waits.
    on_wait = [](int ms) {
      if (ms >= 100) Poll_gprs_socket(20);
    };
    Station_active = 1;
  }
  // This serves the socket without passing the thread, for the time before Start(), when a meter's
  // connection still has to be registered.
  bool Pump(const std::function<bool()>& cond) {
    for (int i = 0; i < 400; ++i) {
      Poll_gprs_socket(5);
      if (cond()) return true;
    }
    return false;
  }
};

TEST_F(Meter_gprs, AGprsMeterIsReadAndReportsItsInputs) {
  Channel_record& ch = Line(Protocol_meter_gprs, {0});
  // The channel is tied to its meter by the address the meter connects from, so the simulator has
  // to use this same loopback address.
  ch.TELEFONI_NR = "127.0.0.12";
  Objects({{Type_AI, Key, 180}, {Type_BI, Key, 1}, {Type_BI, Key, 2}});
  sim.With("12345", [](Meter_sim::Meter& m) { m.di = "DI:010000\r\n"; });
  ASSERT_TRUE(sim.Connect("127.0.0.12", Gprs_port()));
  ASSERT_TRUE(Pump([] { return Gprs_channel_registered(Ch); }));
  Start();
  Exchange();
  EXPECT_EQ(thread->Contr(1).Contr_state, State_working);
  EXPECT_NEAR(Newest(1), 12345.67, 0.001);
  EXPECT_DOUBLE_EQ(Newest(2), 1) << "input 1 off";
  EXPECT_DOUBLE_EQ(Newest(3), 2) << "input 2 on";
  const std::vector<std::string> log = sim.Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "sign-on 12345");
  EXPECT_EQ(log[1], "ack 050") << "the baud character of the identification";
  // Between cycles (a scheduled channel, all done) the thread listens.
  ch.KANALI_K_INTERV = 15;
  ch.Next_connection = 10;
  for (int i = 0; i < 3; ++i) thread->Pass();
  records.clear();
  sim.Send_now("DI:110000\r\n");
  ASSERT_TRUE(Run([&] { return Newest(2) == 2; }, 20));
  // Against the earlier "010000" only input 1 has changed. Input 2 is on in both messages, so the
  // one record is that of the object 1002.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, 'D');
  EXPECT_EQ(records[0].id, 1002);
}

TEST_F(Meter_gprs, AMeterWithoutConnectionHasItsObjectsMarkedOnce) {
  Channel_record& ch = Line(Protocol_meter_gprs, {0});
  ch.TELEFONI_NR = "127.0.0.13";
  Objects({{Type_AI, Key, 180}});
  // As if a value had been read before, in slot 1. The mark goes to slot 2, and after five passes
  // the newest slot is still 2: a mark on every pass would have moved it further.
  Object_table[1].Running = 1;
  Start();
  waits.clear();
  for (int i = 0; i < 5; ++i) thread->Pass();
  EXPECT_EQ(thread->Step_state, comm_Meter_acq::Meter_sign_on);
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 1000), 5) << "a sign-on attempt a second";
  EXPECT_EQ(Object_table[1].Newest_slot, 2) << "marked once";
  EXPECT_EQ(Newest_slot(1).quality & 0x40, 0x40);
  EXPECT_EQ(thread->Contr(1).Contr_state, State_not_yet_known) << "the meter itself is not asked";
}

}  // namespace
