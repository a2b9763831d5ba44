// A control centre on loopback against the demo station: the bundled demo
// configuration loaded as the program loads it, values stored as the
// acquisition threads store them, and the centre's general interrogation
// answered over a real IEC-104 connection. Every octet is written from
// IEC 60870-5-101/104: two-octet cause (originator 0), common address 1 in
// two octets, three-octet object addresses, cause 20 "interrogated by
// station interrogation" on the interrogation's data.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <mutex>
#include <cstring>
#include <fstream>
#include <map>
#include <iterator>
#include <string>
#include <vector>

#include "core/Channel_table.h"
#include "core/Command_codes.h"
#include "core/Config_store.h"
#include "core/Event_ring.h"
#include "core/Gen_interrogation.h"
#include "core/Object_persistence.h"
#include "core/Globals.h"
#include "core/Start_up.h"
#include "program/IEC_serv.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "program/Shared_state.h"
#include "core/Threads.h"
#include "core/Upper_channel_table.h"
#include "field/Field_store.h"
#include "field/Modbus_acq.h"
#include "platform/Files.h"
#include "screens/DbToExcel.h"
#include "screens/Field_text.h"
#include "tests/Change_sink.h"
#include "tests/Modbus_peer.h"
#include "tests/IEC104_fixture.h"
#include "upper/IEC_data.h"
#include "upper/Server_messages.h"

namespace {

// C_IC_NA_1 from the centre: cause 6 activation, common address 1, IOA 0.
Bytes Interrogation(uint8_t qoi, uint8_t cause) { return {0x64, 0x01, cause, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, qoi}; }

// What the demo's objects hold once the concentrator has interrogated its
// devices (see Give_values), answered to the centre's station interrogation.
// The answer follows the object table's order (by source address), one ASDU
// for each run of one object type and one ASDU type.
const std::vector<Bytes> Demo_answer{
    Interrogation(20, 0x07),
    // M_ME_NC_1, IOA 1001 (object 1001): 231.5 = 0x43678000, QDS good
    {0x0D, 0x01, 0x14, 0x00, 0x01, 0x00, 0xE9, 0x03, 0x00, 0x00, 0x80, 0x67, 0x43, 0x00},
    // M_SP_NA_1: IOA 2001 (object 1002) SIQ ON
    {0x01, 0x01, 0x14, 0x00, 0x01, 0x00, 0xD1, 0x07, 0x00, 0x01},
    // M_DP_NA_1, IOA 2002 (object 1003): DIQ ON (2) and SB
    {0x03, 0x01, 0x14, 0x00, 0x01, 0x00, 0xD2, 0x07, 0x00, 0x22},
    // M_ME_NA_1, the Modbus groups at 30001 and 30011: IOA 1002 (object
    // 1006) NVA -0.25 = -8192 = 0xE000, QDS IV; IOA 1003 (object 1007, never
    // answered) 0, QDS NT
    {0x09, 0x02, 0x14, 0x00, 0x01, 0x00, 0xEA, 0x03, 0x00, 0x00, 0xE0, 0x80, 0xEB, 0x03, 0x00, 0x00, 0x00, 0x40},
    // The counter 1004 answers the counter interrogation only; the command
    // object 1005 (IOA 4001) has no monitored value: not answered.
    Interrogation(20, 0x0A),
};
Bytes Counter_interrogation(uint8_t cause) { return {0x65, 0x01, cause, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x05}; }
const std::vector<Bytes> Demo_counters{
    Counter_interrogation(0x07),
    // M_IT_NA_1, cause 37, IOA 3001 (object 1004): BCR 123456 = 0x0001E240,
    // sequence 0, no carry, not adjusted, valid
    {0x0F, 0x01, 0x25, 0x00, 0x01, 0x00, 0xB9, 0x0B, 0x00, 0x40, 0xE2, 0x01, 0x00, 0x00},
    Counter_interrogation(0x0A),
};

class Demo_gi : public IEC104_station {
 protected:
  void SetUp() override {
    Reset_shared_state();
    IEC104_station::SetUp();
    if (HasFatalFailure()) return;
    saved_clock_ = Current_time_record.Get();
    saved_utc_offset_ = UTC_hour_offset.load();
    Use_real_data();
    Reset_event_ring();
    Clear_last_event_time();

    // The demo station's folder, so that nothing in the build tree is
    // written (the load consumes and writes back tables of the database).
    ASSERT_EQ(mkdir((dir.Path() + "config").c_str(), 0700), 0);
    Copy_in(std::string(PXR_DEMO_DIR) + "/PXR.conf", "PXR.conf");
    Copy_in(std::string(PXR_DEMO_DIR) + "/config/conc.txt", "config/conc.txt");
    Copy_in(PXR_DEMO_DB, "config/Rlv_Gate.sqlite");
    ASSERT_TRUE(Connect_database("Rlv_Gate"));
    ASSERT_NE(Config_db(), nullptr);
    ASSERT_EQ(Config_db()->Path(), dir.Path() + "config/Rlv_Gate.sqlite");
    Load_configuration();

    // The load read the demo's settings in place of the fixture's; the
    // timers do not run here, but the thread takes them as it starts.
    Conf.k104_server_test_answer_timeout_104 = 2;
    Conf.k104_server_max_time_before_104_s_format_answer = 1;
    Conf.k104_server_test_message_period_104 = 3;
    ASSERT_EQ(Object_count, 7);
    const Upper_channel_record& up = Upper_channel_table[1];
    ASSERT_EQ(up.In_use, 1);
    ASSERT_EQ(up.Protocol_code, Upper_protocol_IEC_104);
    ASSERT_EQ(up.PROT_VER, 104);
    ASSERT_EQ(up.ASDU_AADR, 1);
    ASSERT_EQ(up.KOMMENTAAR, "*127.0.0.1");

    // A fixed clock whose hour is already marked in the ring: the values go
    // without an hourly clock message in front of them.
    Current_time_record.Set(Time_record{2026, 10, 1, 9, 8, 7, 12, 345});
    Last_event_time = Current_time_record.Get();
  }
  void TearDown() override {
    IEC104_station::TearDown();
    Close_database();
    Allocate_object_table(0);
    Reset_event_ring();
    Clear_last_event_time();
    for (auto& c : Channel_table) c = Channel_record{};
    for (auto& u : Upper_channel_table) u = Upper_channel_record{};
    Current_time_record.Set(saved_clock_);
    UTC_hour_offset = saved_utc_offset_;
  }

  // As after the first load: the fixture's time-outs, the hour marked.
  static void Loaded_again() {
    Conf.k104_server_test_answer_timeout_104 = 2;
    Conf.k104_server_max_time_before_104_s_format_answer = 1;
    Conf.k104_server_test_message_period_104 = 3;
    Reset_event_ring();
    Last_event_time = Current_time_record.Get();
  }

  void Copy_in(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    ASSERT_TRUE(in.good()) << from;
    dir.Write(to, std::string(std::istreambuf_iterator<char>(in), {}));
  }

  // A value of the object with that id, stored by its acquisition thread.
  static void Store(int32_t id, double value, int16_t quality, uint8_t type, uint8_t cause, char kind,
                    const Slot_time* when = nullptr) {
    const int32_t p = Find_object_by_ID(id);
    ASSERT_GT(p, 0) << id;
    ASSERT_NE(Store_object_value(*Object_at(p), p, value, quality, type, cause, when, kind), 0) << id;
  }

  // The concentrator's own interrogation of its two devices: the answers
  // stored with the interrogation causes (so none of them goes to the
  // centre as a change), each controller then done. Object 1007 is never
  // answered; 1005 is a command object.
  // modbus false: the Modbus objects are left to their own thread.
  static void Give_values(bool modbus = true) {
    Store(1001, 231.5, 0x00, 13, 20, 'A');   // M_ME_NC_1, good
    if (modbus) Store(1006, -0.25, 0x80, 9, 20, 'A');  // M_ME_NA_1, invalid
    Store(1002, 2, 0x00, 1, 20, 'D');        // single point ON
    Store(1003, 2, 0x20, 3, 20, 'D');        // double point ON, substituted
    Store(1004, 123456, 0x00, 15, 37, 'I');  // integrated total, counter interrogation
    for (auto& ch : Channel_table)
      for (auto& k : ch.Slot)
        if (k.In_use) k.GI_done = 1;
  }

  // The centre at 127.0.0.1, the address the demo's upper channel names,
  // connected with data transfer started.
  void Start() {
    centre_ = &Centre("127.0.0.1");
    Thread(1);
    ASSERT_TRUE(Pump([] { return IEC_retr_threads[1].Connected != 0; }));
    centre_->Send(U_frame(U_STARTDT_act));
    ASSERT_EQ(Receive(*centre_), U_frame(U_STARTDT_con));
    // Every controller has had its interrogation: the end of initialisation
    // (M_EI_NA_1, cause 4, COI 1) is the first I-frame.
    ASSERT_EQ(Receive(*centre_), I_frame(0, 0, {0x46, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01}));
    received_ = 1;
  }

  // Sends the interrogation as the centre's next I-frame and returns the
  // ASDUs of the station's I-frames up to the termination (or until none
  // comes). Each frame must carry the next send number and acknowledge all
  // of the centre's frames; the centre acknowledges them at the end.
  std::vector<Bytes> Interrogate(uint8_t qoi) { return Ask(Interrogation(qoi, 0x06)); }
  std::vector<Bytes> Ask(const Bytes& request) {
    centre_->Send(I_frame(sent_++, received_, request));
    std::vector<Bytes> asdus;
    for (int n = 0; n < 40; ++n) {
      const Bytes apdu = Receive(*centre_);
      if (apdu.size() < 6) break;
      EXPECT_EQ(apdu[0], 0x68);
      EXPECT_EQ(apdu[1], apdu.size() - 2);
      EXPECT_EQ(Bytes(apdu.begin() + 2, apdu.begin() + 6), Control_field(received_, sent_)) << "frame " << n;
      ++received_;
      asdus.emplace_back(apdu.begin() + 6, apdu.end());
      const Bytes& a = asdus.back();
      if (a.size() >= 3 && a[0] == request[0] && (a[2] & 0x3F) == 10) break;
    }
    centre_->Send(S_frame(received_));
    return asdus;
  }
  static Bytes Control_field(uint16_t ns, uint16_t nr) {
    const Bytes f = I_frame(ns, nr, {});
    return Bytes(f.begin() + 2, f.end());
  }
  // Nothing more reaches the centre while the station runs on.
  bool Quiet() { return !Pump([&] { return !centre_->in.empty(); }, 300); }

  Peer* centre_ = nullptr;
  uint16_t sent_ = 0, received_ = 0;
  Time_record saved_clock_{};
  int16_t saved_utc_offset_ = 0;
};

TEST_F(Demo_gi, TheCentresInterrogationAnswersEveryDemoObjectOnceWithItsValueAndQuality) {
  Give_values();
  ASSERT_NO_FATAL_FAILURE(Start());
  // The stored answers of the devices are not changes: nothing before the
  // interrogation.
  EXPECT_TRUE(Quiet());
  EXPECT_EQ(Interrogate(20), Demo_answer);
  EXPECT_EQ(Ask(Counter_interrogation(0x06)), Demo_counters);
  EXPECT_TRUE(Quiet());
  EXPECT_FALSE(centre_->closed);
}

TEST_F(Demo_gi, AfterTheInterrogationAChangeArrivesWithItsTimeAndTheNextInterrogationAnswersIt) {
  Give_values();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Interrogate(20), Demo_answer);

  // Object 1002 goes OFF, reported by its device with a time tag.
  const Slot_time when{12345, 7, 8, 9, 10, 26, Slot_source_device};
  Store(1002, 1, 0x00, 30, 3, 'D', &when);
  // M_SP_TB_1, cause 3, IOA 2001, SIQ OFF, CP56Time2a 2026-10-09 08:07:12.345.
  EXPECT_EQ(Receive(*centre_), I_frame(received_, sent_, {0x1E, 0x01, 0x03, 0x00, 0x01, 0x00, 0xD1, 0x07, 0x00, 0x00,
                                                           0x39, 0x30, 0x07, 0x08, 0x09, 0x0A, 0x1A}));
  ++received_;
  EXPECT_TRUE(Quiet());

  // The next interrogation answers the new state, without a time tag.
  std::vector<Bytes> again = Demo_answer;
  again[2] = {0x01, 0x01, 0x14, 0x00, 0x01, 0x00, 0xD1, 0x07, 0x00, 0x00};
  EXPECT_EQ(Interrogate(20), again);
  EXPECT_TRUE(Quiet());
}

// The demo's Modbus TCP device (here a device of the test on a free loopback
// port in place of 1502) read by the Modbus thread: its groups reach the
// centre's interrogation as measured values.
TEST_F(Demo_gi, TheDemoModbusDeviceIsReadIntoTheCentresInterrogation) {
  auto device = std::make_shared<modbus_peer::Device>();
  for (uint16_t r = 0; r < 100; ++r) device->input[r] = 0;
  device->input[0] = 215;     // group 1, one register: object 1006
  device->input[10] = 0x3412;  // group 2, two swapped registers with two decimals: object 1007
  device->input[11] = 0x7856;
  device->input[12] = 0x4100;
  modbus_peer::Tcp_device server(device, true);
  Channel_record& ch = Channel_table[2];
  ASSERT_EQ(ch.Protocol_code, Protocol_modbus_tcp);
  ASSERT_EQ(ch.Port, 1502);
  ch.Port = static_cast<int16_t>(server.Port());
  Field_thread::Set_wait_hook([](int) {});
  {
    comm_MODB_acq modbus(2, Thread_mark{});
    modbus.Start();
    Object_record& humidity = *Object_at(Find_object_by_ID(1007));
    for (int i = 0; i < 40 && !humidity.Running; ++i) modbus.Pass();
    ASSERT_EQ(humidity.Running, 1);
  }
  Field_thread::Set_wait_hook(nullptr);
  Give_values(false);
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::vector<Bytes> answer = Interrogate(20);
  ASSERT_EQ(answer.size(), 5u);
  // One M_ME_NC_1 (short floats) for the three float values: IOA 1001 =
  // 231.5, IOA 1002 = 215 and IOA 1003 = 3054198.96, all of good quality.
  EXPECT_EQ(answer[1], (Bytes{0x0D, 0x03, 0x14, 0x00, 0x01, 0x00, 0xE9, 0x03, 0x00, 0x00, 0x80, 0x67, 0x43, 0x00,
                              0xEA, 0x03, 0x00, 0x00, 0x00, 0x57, 0x43, 0x00, 0xEB, 0x03, 0x00, 0xDC, 0x69, 0x3A,
                              0x4A, 0x00}));
}

// The operator exports the demo's objects, adds one to the file, imports it
// and applies the change: the centre's interrogation then answers the new
// object beside the others.
TEST_F(Demo_gi, AnImportedAndAppliedObjectIsInTheCentresInterrogation) {
  ASSERT_TRUE(Export_table_file(*Config_db(), "Objektid", {}, dir.Path() + "objects.csv", '.').ok);
  std::vector<std::string> lines;
  ASSERT_TRUE(Read_text_lines(dir.Path() + "objects.csv", lines));
  // A copy of the single point 1002's line as object 1008 at device
  // address 202 and station address 2003.
  std::string copy;
  for (const std::string& l : lines)
    if (l.rfind("1002;", 0) == 0) copy = l;
  ASSERT_FALSE(copy.empty());
  std::vector<std::string> cells;
  for (std::string_view c : Split_cells(copy)) cells.emplace_back(c);
  ASSERT_EQ(cells.size(), Config_db()->Columns("Objektid").size());
  const std::vector<std::string> names = Config_db()->Columns("Objektid");
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == "MOOTMISE_ID") cells[i] = "1008";
    if (names[i] == "AT_OBJ") cells[i] = "202";
    if (names[i] == "YT_OBJ") cells[i] = "2003";
    if (names[i] == "NIMI") cells[i] = "Lüliti Q2 asend";
  }
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) line += (i ? ";" : "") + cells[i];
  {
    Text_file_writer w;
    ASSERT_TRUE(w.Open_rewrite(dir.Path() + "objects.csv"));
    for (const std::string& l : lines) ASSERT_TRUE(w.Write_line(l));
    ASSERT_TRUE(w.Write_line(line));
  }
  const Csv_result imported = Import_table_file(*Config_db(), "Objektid", dir.Path() + "objects.csv");
  ASSERT_TRUE(imported.ok) << imported.error;
  EXPECT_EQ(imported.records, 8u);
  // "Muutused käiku": the tables are loaded again.
  Load_configuration();
  ASSERT_EQ(Object_count, 8);
  Loaded_again();
  Give_values();
  Store(1008, 2, 0x00, 1, 20, 'D');
  ASSERT_NO_FATAL_FAILURE(Start());
  // The new single point follows 1002 in its ASDU of M_SP_NA_1: two
  // objects, IOA 2001 and IOA 2003, both ON.
  std::vector<Bytes> expected = Demo_answer;
  expected[2] = {0x01, 0x02, 0x14, 0x00, 0x01, 0x00, 0xD1, 0x07, 0x00, 0x01, 0xD3, 0x07, 0x00, 0x01};
  EXPECT_EQ(Interrogate(20), expected);
}

// The information objects of an interrogation's answer by address: each
// one's ASDU type and its element octets (value and quality, no time).
struct Answered {
  uint8_t type = 0;
  Bytes element;
};
std::map<uint32_t, Answered> By_address(const std::vector<Bytes>& asdus) {
  std::map<uint32_t, Answered> out;
  for (const Bytes& a : asdus) {
    size_t size = 0;
    switch (a.size() > 0 ? a[0] : 0) {
      case 1: case 3: size = 1; break;
      case 9: case 11: size = 3; break;
      case 13: size = 5; break;
      default: continue;
    }
    const size_t count = a[1] & 0x7F;
    EXPECT_EQ(a[1] & 0x80, 0) << "a sequence of elements";
    EXPECT_EQ(a.size(), 6 + count * (3 + size));
    for (size_t i = 0, p = 6; i < count && p + 3 + size <= a.size(); ++i, p += 3 + size) {
      const uint32_t ioa = a[p] | (a[p + 1] << 8) | (a[p + 2] << 16);
      EXPECT_EQ(out.count(ioa), 0u) << "IOA " << ioa << " answered twice";
      out[ioa] = Answered{a[0], Bytes(a.begin() + static_cast<long>(p + 3), a.begin() + static_cast<long>(p + 3 + size))};
    }
  }
  return out;
}

Bytes Float_element(float f, uint8_t qds) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits >> 16),
          static_cast<uint8_t>(bits >> 24), qds};
}

// The station stops with its values saved and starts again on its
// database while none of its devices answers: the centre's interrogation
// gives every object in its own type with the value measured last, not
// topical, and the upper server, told of the failed Modbus device, gets the
// values in engineering units with the time they were measured.
TEST_F(Demo_gi, AfterARestartTheExitsCarryTheValuesMeasuredLastWithTheirTypesAndTimes) {
  // The Modbus object 1006 ranged -50..50, as a variant-10 register reads.
  Config_db()->Exec("UPDATE \"Objektid\" SET \"MIN_MAST_V\"=-50, \"MAX_MAST_V\"=50 WHERE \"MOOTMISE_ID\"=1006");
  Load_configuration();
  Loaded_again();

  // 1001 as a scaled value with its device's time tag; the Modbus objects
  // as the Modbus thread decodes their registers, stamped by the own clock.
  const Slot_time device_time{23456, 5, 6, 7, 8, 26, Slot_source_device};
  Store(1001, 1234, 0x00, 35, 3, 'A', &device_time);
  Object_record& normalised = *Object_at(Find_object_by_ID(1006));
  Store_field_analog(normalised, Find_object_by_ID(1006), Modbus_16bit_value(10, normalised, 16384, 0));
  Object_record& group = *Object_at(Find_object_by_ID(1007));
  Store_field_analog(group, Find_object_by_ID(1007), Modbus_group_value(group, 0x3412, 0x7856, 0x4100));
  Store(1002, 2, 0x00, 1, 20, 'D');
  struct Measured {
    int32_t id;
    double engineering;
    Slot_time time;
  };
  std::vector<Measured> measured;
  for (int32_t id : {1001, 1006, 1007}) {
    const Object_record& o = *Object_at(Find_object_by_ID(id));
    measured.push_back({id, o.Object_value_ring.Engineering_of(o.Newest_slot),
                        o.Object_value_ring.Time[o.Newest_slot].load()});
  }
  ASSERT_NEAR(measured[1].engineering, 25.0008, 1e-3);  // coded 0.50002
  ASSERT_EQ(measured[1].time.Source, Slot_source_own_clock);
  ASSERT_EQ(upd_obj_table(false), Save_result::saved);

  // The restart: a new process finds the database as the save left it.
  Close_database();
  Allocate_object_table(0);
  for (auto& ch : Channel_table) ch = Channel_record{};
  for (auto& u : Upper_channel_table) u = Upper_channel_record{};
  ASSERT_TRUE(Connect_database("Rlv_Gate"));
  Load_configuration();
  ASSERT_EQ(Object_count, 7);
  Loaded_again();
  for (auto& ch : Channel_table)
    for (auto& k : ch.Slot)
      if (k.In_use) k.GI_done = 1;

  ASSERT_NO_FATAL_FAILURE(Start());
  const std::map<uint32_t, Answered> answer = By_address(Interrogate(20));
  struct Expected {
    uint32_t ioa;
    uint8_t type;
    Bytes element;
  };
  const Expected expected[] = {
      {1001, 11, {0xD2, 0x04, 0x40}},                      // scaled 1234, NT
      {2001, 1, {0x41}},                                   // single point ON, NT
      {1002, 9, {0x00, 0x40, 0x40}},                       // NVA 16384, NT
      {1003, 13, Float_element(3054198.96f, 0x40)},        // short float, NT
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE("IOA " + std::to_string(e.ioa));
    const auto it = answer.find(e.ioa);
    ASSERT_NE(it, answer.end());
    EXPECT_EQ(it->second.type, e.type);
    EXPECT_EQ(it->second.element, e.element);
  }

  for (const Measured& m : measured) {
    SCOPED_TRACE("object " + std::to_string(m.id));
    const Object_record& o = *Object_at(Find_object_by_ID(m.id));
    const Slot_time t = o.Object_value_ring.Time[o.Newest_slot];
    EXPECT_EQ(o.Object_value_ring.Engineering_of(o.Newest_slot), m.engineering);
    EXPECT_EQ(std::memcmp(&t, &m.time, sizeof t), 0) << "the time measured, with its source";
  }

  // The Modbus thread finds its device failed and marks its objects to the
  // upper servers: each record carries the engineering value and takes its
  // time from the slot, the time the value was measured.
  std::vector<std::pair<int32_t, float>> records;
  Function_change_sink sink([&](char kind, int16_t, const Object_record& o, float value, uint8_t from_slot) {
    EXPECT_EQ(kind, 'A');
    EXPECT_EQ(from_slot, 1);
    records.emplace_back(o.MOOTMISE_ID, value);
  });
  Set_change_record_sink(&sink);
  Mark_object_validity(*Object_at(Find_object_by_ID(1006)), false);
  Mark_object_validity(*Object_at(Find_object_by_ID(1007)), false);
  Set_change_record_sink(nullptr);
  EXPECT_EQ(records, (std::vector<std::pair<int32_t, float>>{
                         {1006, static_cast<float>(measured[1].engineering)},
                         {1007, static_cast<float>(measured[2].engineering)}}));
}

// A set-point for the demo's Modbus TCP device, set to each variant in turn,
// from the centre (normalised or scaled) or from the upper server (a float):
// the register its variant numbers is written with the set-point's coding,
// and the upper servers are told, on the object the set-point was for, what
// the device now holds in that object's units.
TEST_F(Demo_gi, ASetPointIsFedBackAsTheValueTheDeviceNowHoldsOnEveryVariant) {
  Config_db()->Exec(
      "INSERT INTO \"Objektid\" (\"MOOTMISE_ID\", \"TUUP\", \"AT_KONTR\", \"AT_OBJ\", \"AT_VALJ_TUUP\", "
      "\"KONV_TUUP\", \"YT_KONTR_1\", \"YT_OBJ\", \"NIMI\") "
      "VALUES (1010, 'AO', 2, 41, 'N_I', 'MOD->IEC', 1, 5001, 'Seadepunkt')");
  Load_configuration();
  Loaded_again();
  auto device = std::make_shared<modbus_peer::Device>();
  for (uint16_t r = 0; r < 200; ++r) device->input[r] = device->holding[r] = 0;
  modbus_peer::Tcp_device server(device, true);
  Channel_record& ch = Channel_table[2];
  ASSERT_EQ(ch.Protocol_code, Protocol_modbus_tcp);
  ch.Port = static_cast<int16_t>(server.Port());
  Controller_record* controller = nullptr;
  for (auto& k : ch.Slot)
    if (k.In_use && k.Kontr == 2) controller = &k;
  ASSERT_NE(controller, nullptr);
  Object_record& ao = *Object_at(Find_object_by_ID(1010));
  ASSERT_EQ(ao.TUUP, Type_AO);

  std::vector<float> fed_back;
  Function_change_sink sink([&](char kind, int16_t, const Object_record& o, float value, uint8_t) {
    if (kind == '+') {
      EXPECT_EQ(o.MOOTMISE_ID, 1010) << "fed back on the object of the set-point";
      fed_back.push_back(value);
    }
  });
  Thread_slot* runner = Channel_thread_slot(2);
  ASSERT_NE(runner, nullptr);
  // Whatever ends the test: the sink, the waits and the channel's thread
  // mark go back as they were.
  struct Restore {
    Thread_slot* runner;
    ~Restore() {
      Set_change_record_sink(nullptr);
      Field_thread::Set_wait_hook(nullptr);
      runner->Running = 0;
    }
  } restore{runner};
  Set_change_record_sink(&sink);
  Field_thread::Set_wait_hook([](int) {});
  comm_MODB_acq modbus(2, Thread_mark{});
  modbus.Start();
  // The channel's thread runs, its passes taken here.
  runner->Running = 1;
  Give_values(false);
  ASSERT_NO_FATAL_FAILURE(Start());

  enum Source { centre_normalised, centre_scaled, upper_server };
  struct Case {
    const char* name;
    int16_t variant;
    int32_t at_obj;
    float min, max;
    int16_t places;  // KOHTI_PEALE_KOMA: tens the decimal shift, units the decimals
    Source source;
    double asked;  // NVA or SVA as sent, or the server's engineering value
    uint16_t wire_register;
    uint16_t wire_word;
    double held;
  };
  const Case cases[] = {
      {"3: unsigned fraction from MIN", 3, 41, 0, 100, 0, centre_normalised, 16384, 40, 16384, 50.0015},
      // Variant 4 counts 31430 to full scale on TCP as on a serial line.
      {"4: NVA -0.5 beyond the unsigned scale holds its top", 4, 41, -50, 50, 0, centre_normalised, -16384, 40,
       0xC29D, 50},
      {"4: NVA 0.25 a quarter of 31430", 4, 41, -50, 50, 0, centre_normalised, 8192, 40, 7858, -24.99841},
      {"4: NVA 0.5 half of 31430", 4, 41, 0, 100, 0, centre_normalised, 16384, 40, 15715, 50},
      {"5: a fraction of 32767", 5, 41, 0, 100, 0, upper_server, 50, 40, 16384, 50.0015},
      {"10: over the whole range, object one above the register", 10, 41, -50, 50, 0, centre_normalised, 16384,
       40, 16384, 25.000763},
      {"11: numbered as the table", 11, 41, -50, 50, 0, upper_server, 25, 41, 16384, 25.000763},
      {"12: 12.34 with two decimals", 12, 41, 0, 0, 2, upper_server, 12.34, 41, 1234, 12.34},
      {"12: decimal shift of two", 12, 41, 0, 0, 20, upper_server, 12.34, 41, 1234, 12.34},
      {"12: the centre's NVA as the register", 12, 41, 0, 0, 2, centre_normalised, 8192, 41, 8192, 81.92},
      {"14: unsigned register from 40001", 14, 40042, 0, 0, 0, upper_server, 40000, 41, 40000, 40000},
      {"14: the centre's SVA to the same register", 14, 40042, 0, 0, 0, centre_scaled, 1234, 41, 1234, 1234},
      {"101: generic variant", 101, 41, 0, 100, 0, centre_scaled, 16384, 40, 16384, 50.0015},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller->Prot_ver = c.variant;
    ao.AT_OBJ = c.at_obj;
    ao.MIN_MAST_V = c.min;
    ao.MAX_MAST_V = c.max;
    ao.Decimal_shift = static_cast<uint8_t>(c.places / 10);
    ao.Decimals = static_cast<uint8_t>(c.places % 10);
    Rebuild_object_index();
    {
      std::lock_guard<std::mutex> l(device->m);
      device->requests.clear();
    }
    fed_back.clear();

    bool done = false;
    if (c.source == upper_server) {
      uint8_t frame[Server_frame_max] = {0x00, 10, 0x00, '+', 'a'};
      const uint32_t id = 1010;
      const uint32_t bits = std::bit_cast<uint32_t>(static_cast<float>(c.asked));
      for (int i = 0; i < 4; ++i) {
        frame[5 + i] = static_cast<uint8_t>(id >> (8 * i));
        frame[9 + i] = static_cast<uint8_t>(bits >> (8 * i));
      }
      frame[13] = 0xFF;
      Dispatch_server_message(frame, 1);
      for (int i = 0; i < 200 && !done; ++i) {
        modbus.Pass();
        done = TC_has_result(controller->TC_operation_type) && controller->TC_operation_type != TC_in_progress;
      }
    } else {
      const auto word = static_cast<uint16_t>(static_cast<int16_t>(c.asked));
      // C_SE_NA_1 or C_SE_NB_1, activation, IOA 5001, QOS execute.
      centre_->Send(I_frame(sent_++, received_,
                            {static_cast<uint8_t>(c.source == centre_normalised ? 0x30 : 0x31), 0x01, 0x06, 0x00,
                             0x01, 0x00, 0x89, 0x13, 0x00, static_cast<uint8_t>(word),
                             static_cast<uint8_t>(word >> 8), 0x00}));
      // The confirmation and the termination, while the Modbus thread runs.
      for (int i = 0; i < 3000 && !done; ++i) {
        modbus.Pass();
        Step();
        while (centre_->in.size() >= 2 && centre_->in.size() >= static_cast<size_t>(centre_->in[1]) + 2) {
          const Bytes a = centre_->Next_apdu();
          if (a.size() <= 8 || (a[2] & 0x01)) continue;
          ++received_;
          EXPECT_EQ(a[8] & 0x40, 0) << "negative";
          if ((a[6] == 0x30 || a[6] == 0x31) && (a[8] & 0x3F) == 10) done = true;
        }
      }
      centre_->Send(S_frame(received_));
    }
    ASSERT_TRUE(done) << "the command was carried out" << Log();
    std::vector<std::string> writes;
    for (const Bytes& p : device->Requests())
      if (p.size() >= 5 && p[0] == 6)
        writes.push_back(std::to_string((p[1] << 8) | p[2]) + ":" + std::to_string((p[3] << 8) | p[4]));
    EXPECT_EQ(writes, std::vector<std::string>{std::to_string(c.wire_register) + ":" + std::to_string(c.wire_word)});
    ASSERT_EQ(fed_back.size(), 1u);
    EXPECT_NEAR(fed_back[0], c.held, std::fabs(c.held) * 1e-6 + 1e-4);
    EXPECT_NEAR(ao.Object_value_ring.Engineering_of(ao.Newest_slot), c.held, std::fabs(c.held) * 1e-6 + 1e-4);
  }
}

}  // namespace
