// What an upper server on loopback receives for a measured value of every
// kind of source: the value decoded by the channel's own code from what a
// device sends, stored, and sent on the real server link, once while the link
// is up and once repeated after a reconnection. Both records carry the
// engineering value the decoder worked out, whatever the slot keeps for the
// IEC centres (a normalised fraction, a scaled integer, a float before its
// decimal shift).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Code_tables.h"
#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Logs.h"
#include "core/Common.h"
#include "core/Ralvo_images.h"
#include "core/Small_files.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "field/COUR_acq.h"
#include "field/DNP_acq.h"
#include "field/Field_thread.h"
#include "field/Meter_acq.h"
#include "field/Modbus_acq.h"
#include "field/OPC_acq.h"
#include "field/RLV_acq.h"
#include "platform/Clock.h"
#include "platform/Main_loop.h"
#include "program/IEC_serv.h"
#include "program/Shared_state.h"
#include "tests/IEC_master_fixture.h"
#include "tests/Loopback_server.h"
#include "tests/Meter_sim.h"
#include "tests/Opc_fake.h"
#include "tests/Ralvo_pty.h"
#include "tests/Ralvo_station_sim.h"
#include "tests/Server_link_setup.h"
#include "tests/Test_folder.h"
#include "upper/Server_link.h"

namespace {

constexpr int16_t Kontr = 101;  // controller 1 of the IEC line
constexpr int Opc_channel = 2;
constexpr int Ralvo_channel = 3;

// A device time for the IEC types that carry one: 12.345 s past 10:07 on
// 3 March 2026.
const Bytes Cp56 = {0x39, 0x30, 7, 10, 3, 3, 26};

Bytes Le16(int v) { return {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>((v >> 8) & 0xFF)}; }
Bytes Float_octets(float f) {
  uint8_t b[4];
  std::memcpy(b, &f, 4);
  return {b[0], b[1], b[2], b[3]};
}
// An ASDU of one element at address 10 of common address 1, cause 3.
Bytes Asdu(uint8_t type, const Bytes& value, bool timed) {
  Bytes a = {type, 1, 3, 1, 10, 0};
  a.insert(a.end(), value.begin(), value.end());
  a.push_back(0x00);  // quality descriptor
  if (timed) a.insert(a.end(), Cp56.begin(), Cp56.end());
  return a;
}
// A Modbus read answer of unit 1 with the registers.
Bytes Modbus_answer(const std::vector<uint16_t>& registers) {
  Bytes a = {1, 0x03, static_cast<uint8_t>(2 * registers.size())};
  for (uint16_t r : registers) {
    a.push_back(static_cast<uint8_t>(r >> 8));
    a.push_back(static_cast<uint8_t>(r & 0xFF));
  }
  return a;
}

class Server_values : public IEC_master_line {
 protected:
  void SetUp() override {
    Reset_shared_state();
    IEC_master_line::SetUp();
    Working_folder = dir.Path();
    Conf.data_path = dir.Path();
    Begin_server_link(loop, clock, main);
    Field_thread::Set_wait_hook([](int) {});
    comm_OPC_acq::Class_state.Reset();
    opc_state = std::make_shared<Opc_fake_state>();
    Set_opc_client_factory([this](uint8_t) { return std::make_unique<Opc_fake_client>(opc_state); });
    Line(Protocol_iec, 1);
    Started();
  }
  void TearDown() override {
    ralvo.reset();
    ralvo_sim.reset();
    ralvo_pty.reset();
    opc.reset();
    Set_opc_client_factory(nullptr);
    Field_thread::Set_wait_hook(nullptr);
    End_server_link();
    IEC_master_line::TearDown();
    Reset_shared_state();
  }

  bool Pump(Loopback_server& server, const std::function<bool()>& done) { return Pump_server_link(server, done); }
  // The change records of kind 'A' the server has had on connection i.
  std::vector<Bytes> Records(const Loopback_server& server, size_t i) {
    std::vector<Bytes> r;
    if (server.Accepted() <= i) return r;
    for (const Bytes& f : Split_frames(server.Received(i)))
      if (f.size() == 24 && f[3] == 'A') r.push_back(f);
    return r;
  }
  static float Value_of(const Bytes& record) {
    uint32_t bits = 0;
    for (int i = 3; i >= 0; --i) bits = bits << 8 | record[9 + i];
    return std::bit_cast<float>(bits);
  }
  // Connects ClientSocket1; true once the server has the keep-alive.
  bool Connect(Loopback_server& server, size_t connections) {
    Conf.server_ip = "127.0.0.1";
    Conf.server_port = server.Port();
    Create_socket();
    return Pump(server, [&] {
      return Server_socket_connected(1) && server.Accepted() >= connections &&
             server.Received(connections - 1).size() >= 6;
    });
  }

  // The one object of the case, position 1.
  Object_record& Object() { return Object_table[1]; }

  // An OPC line on its own channel whose one item is the object's NIMI.
  void Opc_line() {
    Channel_record& ch = Channel_table[Opc_channel];
    ch.Kanal = Opc_channel;
    ch.Protocol_code = Protocol_opc;
    ch.In_use = 1;
    ch.KOMMENTAAR = "opc.tcp://127.0.0.1:4840";
    ch.Controller_count = 1;
    ch.Slot[1].Kontr = Object().AT_KONTR;
    ch.Slot[1].In_use = 1;
    ch.Slot[1].Prot_ver = 1000;
    opc = std::make_unique<comm_OPC_acq>(static_cast<uint8_t>(Opc_channel), Thread_mark{});
    opc->Start();
    opc_state->Queue_connected();
    opc->Pass();
  }
  void Opc_change(double v) {
    if (!opc) Opc_line();
    opc::Item_change c;
    c.item = opc_state->Item_handle(Object().NIMI);
    c.value = {opc::Value_type::Double, v};
    c.quality = opc::Quality_good;
    c.time = Slot_time{45123, 7, 9, 2, 11, 26, 0};
    opc_state->Queue_change({c});
    opc->Pass();
  }

  // A Ralvo line of one analog station of type 5 over a pty; the station's
  // first analog byte is the one given, polled until the object holds it.
  void Ralvo_analog(uint8_t byte) {
    if (!ralvo) {
      // The real ports for this line: the IEC line's fake one stays open.
      Set_serial_port_factory(nullptr);
      ralvo_pty = std::make_unique<Ralvo_pty>();
      ASSERT_TRUE(ralvo_pty->Ok());
      ralvo_sim = std::make_unique<Ralvo_station_sim>(ralvo_pty->master);
      Channel_record& ch = Configure_ralvo_line(Ralvo_channel, {5}, 6);
      ch.Slot[1].Ralvo_aadr = 40;
      ch.Slot[1].Oleku_TS = 2;
      ch.Ralvo_aadr = 40;
      ch.Oleku_TS = 1;
      ch.Slot[1].Kontr = Object().AT_KONTR;
      RLV_event_record quiet;
      std::fill(std::begin(quiet.Bytes), std::end(quiet.Bytes), 0);
      Put_RLV_device_event(1, quiet);
      ralvo_sim->With(0, [](auto& s) {
        s.status = Bytes(5, 0xFF);
        s.events = {{0, 0x24, 0x01, 0x01, 0, 0, 0, 0, 0, 0}};
        s.counters[0x17] = Bytes(32, 0);  // answered whole, so no poll waits out its time-out
      });
      ralvo = std::make_unique<comm_RLV_acq>(static_cast<uint8_t>(Ralvo_channel), Thread_mark{});
      ralvo->Start();
    }
    ralvo_sim->With(0, [byte](auto& s) { s.analog[0] = Bytes(24, byte); });
    const double expected = Object().MIN_MAST_V >= 0 ? byte * 16 / 4095.0 : byte * 16 / 2047.0 - 1;
    auto held = [&] {
      const Object_record& o = Object();
      return o.Running && o.Object_value_ring.Get(o.Newest_slot).value == expected;
    };
    for (int i = 0; i < 600 && !held(); ++i) ralvo->Pass();
    ASSERT_TRUE(held());
  }

  Test_folder dir;
  Manual_dispatcher loop;
  Fake_clock clock{Time_record{2026, 3, 3, 10, 7, 12, 5, 0}};
  TForm2_main main;
  std::shared_ptr<Opc_fake_state> opc_state;
  std::unique_ptr<comm_OPC_acq> opc;
  std::unique_ptr<Ralvo_pty> ralvo_pty;
  std::unique_ptr<Ralvo_station_sim> ralvo_sim;
  std::unique_ptr<comm_RLV_acq> ralvo;
};

struct Source_case {
  const char* what;
  std::function<void(Object_record&)> object;
  // Hands the source's n-th value (0 or 1) to the channel's decoder.
  std::function<void(int n)> deliver;
  float engineering[2];  // what the records carry
};

TEST_F(Server_values, EverySourceSendsTheEngineeringValueLiveAndRepeatedAfterAReconnect) {
  auto iec = [](uint8_t mode) {
    return [mode](Object_record& o) {
      o.KONV_TUUP = mode;
      o.AT_KONTR = Kontr;
      o.AT_OBJ = 10;
    };
  };
  auto normalised = [iec](Object_record& o) {
    iec(Mode_IEC_IEC)(o);
    o.MIN_MAST_V = -100;
    o.MAX_MAST_V = 100;
  };
  auto scaled = [iec](Object_record& o) {
    iec(Mode_IEC_IEC)(o);
    o.MAX_MAST_V = 100;
    o.Decimal_shift = 2;
  };
  auto shifted_float = [iec](Object_record& o) {
    iec(Mode_IEC_RLV)(o);
    o.MAX_MAST_V = 1000;
    o.Decimal_shift = 1;
  };
  auto receive = [this](uint8_t type, std::vector<Bytes> values, bool timed) {
    return [this, type, values, timed](int n) { Receive_asdu(Asdu(type, values[static_cast<size_t>(n)], timed)); };
  };
  auto modbus = [](double min, double max, int decimals) {
    return [=](Object_record& o) {
      o.KONV_TUUP = Mode_MOD_IEC;
      o.AT_KONTR = 21;
      o.AT_OBJ = 40001;
      o.MIN_MAST_V = static_cast<float>(min);
      o.MAX_MAST_V = static_cast<float>(max);
      o.Decimals = static_cast<uint8_t>(decimals);
    };
  };
  auto modbus_read = [](int16_t variant, std::vector<std::vector<uint16_t>> answers) {
    return [=](int n) {
      Modbus_decode d;
      d.variant = variant;
      d.key = 21;
      d.request_register = 40001;
      const Bytes a = Modbus_answer(answers[static_cast<size_t>(n)]);
      Decode_block_answer(d, a.data(), static_cast<int>(a.size()));
    };
  };
  // A device's object over 0..1000 with a decimal shift or decimals.
  auto field = [](uint8_t mode, int16_t kontr, int32_t at_obj, uint8_t shift, uint8_t decimals) {
    return [=](Object_record& o) {
      o.KONV_TUUP = mode;
      o.AT_KONTR = kontr;
      o.AT_OBJ = at_obj;
      o.MAX_MAST_V = 1000;
      o.Decimal_shift = shift;
      o.Decimals = decimals;
    };
  };
  const std::vector<Source_case> cases = {
      {"IEC normalised (9) over -100..100", normalised, receive(9, {Le16(16384), Le16(-8192)}, false), {50, -25}},
      {"IEC normalised with time (34)", normalised, receive(34, {Le16(16384), Le16(-8192)}, true), {50, -25}},
      {"IEC scaled (11), shift 2", scaled, receive(11, {Le16(1234), Le16(2345)}, false), {12.34f, 23.45f}},
      {"IEC scaled with time (35)", scaled, receive(35, {Le16(1234), Le16(2345)}, true), {12.34f, 23.45f}},
      {"IEC short float (13), shift 1", shifted_float,
       receive(13, {Float_octets(123.5f), Float_octets(250)}, false), {12.35f, 25}},
      {"IEC short float with time (36)", shifted_float,
       receive(36, {Float_octets(123.5f), Float_octets(250)}, true), {12.35f, 25}},
      // Variant 0: raw / 32767 over a bipolar range; variant 3: raw / 9999
      // from the range's minimum whatever its sign.
      {"Modbus normalised, bipolar range", modbus(-100, 100, 0), modbus_read(0, {{32767}, {0}}), {100, 0.0f}},
      {"Modbus normalised, unipolar device", modbus(-100, 100, 0), modbus_read(3, {{9999}, {2500}}),
       {100, static_cast<float>(-100 + 200 * (2500 / 9999.0))}},
      {"Modbus unscaled with decimals", modbus(0, 1000, 1), modbus_read(12, {{1234}, {2345}}), {123.4f, 234.5f}},
      {"Modbus mantissa and exponent", modbus(0, 0, 0), modbus_read(5, {{0xFF00, 1234}, {0xFF00, 2345}}),
       {123.4f, 234.5f}},
      {"DNP3 analog, two decimals", field(Mode_DNP_IEC, 31, 4, 0, 2),
       [](int n) { DNP_store_analog(Type_AI, n == 0 ? 12345 : 23456, 4, 31); }, {123.45f, 234.56f}},
      {"Meter readout, shift 2", field(0, 41, 180, 2, 0),
       [](int n) {
         const Bytes b = Meter_sim::Data_message({n == 0 ? "1.8.0(012345*kWh)" : "1.8.0(023456*kWh)"});
         Meter_parse_readout(b.data(), static_cast<int>(b.size()), 41);
       },
       {123.45f, 234.56f}},
      {"Courier-type analog cell, shift 1", field(Mode_COR_IEC, 71, 5, 1, 0),
       [](int n) {
         Cour_reply_context cx;
         COUR_store_analog(Object_table[1], 1, n == 0 ? 1234 : 2345, cx);
       },
       {123.4f, 234.5f}},
      {"OPC normalised item over -100..100",
       [](Object_record& o) {
         o.KONV_TUUP = Mode_IEC_IEC;
         o.AT_KONTR = 51;
         o.NIMI = "n";
         o.YHIK = "norm";
         o.MIN_MAST_V = -100;
         o.MAX_MAST_V = 100;
       },
       [this](int n) { Opc_change(n == 0 ? 50 : -25); }, {50, -25}},
      {"Ralvo 8-bit analog over -100..100",
       [](Object_record& o) {
         o.KONV_TUUP = Mode_RLV_IEC;
         o.AT_KONTR = 61;
         o.AT_OBJ = 1;
         o.MIN_MAST_V = -100;
         o.MAX_MAST_V = 100;
       },
       [this](int n) { Ralvo_analog(n == 0 ? 0xFF : 0x40); },
       {static_cast<float>(-100 + (4080 / 2047.0) * 100), static_cast<float>(-100 + (1024 / 2047.0) * 100)}},
  };
  for (const Source_case& c : cases) {
    SCOPED_TRACE(c.what);
    Allocate_object_table(2);
    Object_count = 1;
    Object_record& o = Object();
    o.MOOTMISE_ID = 1001;
    o.Own_position = 1;
    o.TUUP = Type_AI;
    o.Newest_slot = 1;
    c.object(o);
    Loopback_server server;
    ASSERT_TRUE(Connect(server, 1));

    // Live: the record goes out as the value is stored.
    c.deliver(0);
    ASSERT_TRUE(o.Running);
    ASSERT_TRUE(Pump(server, [&] { return !Records(server, 0).empty(); }));
    EXPECT_NEAR(Value_of(Records(server, 0).back()), c.engineering[0], 1e-3) << "live";

    // Repeated: stored while the link is down, sent at the reconnection.
    Close_server_sockets();
    c.deliver(1);
    ASSERT_EQ(o.Server_send_failed[1], 1);
    ASSERT_TRUE(Connect(server, 2));
    ASSERT_TRUE(Pump(server, [&] { return !Records(server, 1).empty(); }));
    EXPECT_NEAR(Value_of(Records(server, 1).back()), c.engineering[1], 1e-3) << "repeated";
    EXPECT_EQ(o.Server_send_failed[1], 0);

    Close_server_sockets();
    ralvo.reset();
    ralvo_sim.reset();
    ralvo_pty.reset();
    opc.reset();
    Set_serial_port_factory(ports.get());
    Set_serial_port_map({{1, "fake-com1"}});
  }
}

}  // namespace
