// The GPRS listening socket with devices on loopback: registration by
// address and by "CONNECT" line, refusals, a registration that replaces an
// older connection, and an IEC-104 device polled by the master through it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/Channel_table.h"
#include "core/Link_services.h"
#include "core/Logs.h"
#include "core/Protocol_codes.h"
#include "core/Settings_file.h"
#include "core/Stand_in.h"
#include "core/Threads.h"
#include "iec_master/IEC_104_client.h"
#include "iec_master/IEC_acq.h"
#include "program/Shared_state.h"
#include "tests/IEC104_fixture.h"
#include "tests/IEC_master_line.h"
#include "tests/Test_folder.h"
#include "upper/GPRS_server.h"

namespace {

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

class GPRS_server : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Set_default_settings();
    Conf.data_path = dir.Path();
    Working_folder = dir.Path();
    Conf.log_level = 1;
    for (auto& c : Channel_table) c = Channel_record{};
    Reset_gprs_tables();
    Set_gprs_listen_address("127.0.0.1");
    ASSERT_TRUE(Open_gprs_socket(0));
    port = Gprs_port();
  }
  void TearDown() override {
    master.reset();
    comm_IEC_acq::Set_wait_hook(nullptr);
    devices.clear();
    Close_gprs_socket();
    Reset_gprs_tables();
    for (auto& c : Channel_table) c = Channel_record{};
    Set_default_settings();
  }
  Channel_record& Gprs_channel(int ch, uint8_t protocol, const std::string& telefoni_nr) {
    Channel_record& rec = Channel_table[ch];
    rec.In_use = 1;
    rec.Protocol_code = protocol;
    rec.TELEFONI_NR = telefoni_nr;
    return rec;
  }
  Peer& Device(const std::string& source) {
    devices.push_back(std::make_unique<Peer>(source, "127.0.0.1", port));
    return *devices.back();
  }
  // Runs the socket until cond holds, for at most 2 s.
  bool Pump(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
      Poll_gprs_socket(5);
      for (auto& d : devices) d->Read();
      if (cond()) return true;
    }
    return false;
  }
  // The master's IEC-104 client on channel 9, whose device registers with
  // the number 123456.
  void Gprs_104_master() {
    Channel_record& ch = Configure_IEC_line(9, Protocol_iec_gprs_4, 1, 1, Prot_ver_IEC_104);
    ch.TELEFONI_NR = "123456";
    ch.Slot[1].ASDU_aadr_pikkus = 2;
    ch.Slot[1].Inf_Obj_aadr_pikkus = 3;
    Station_active = 1;
    comm_IEC_acq::Set_wait_hook([](int) {});
    master = std::make_unique<comm_IEC_acq>(static_cast<uint8_t>(9), 0, Thread_mark{});
    master->Start();
  }
  // One send of the step machine with no frame of its own.
  void Send_nothing() {
    master->Send_buffer(1)[0] = 0;
    master->Network_send(master->Send_buffer(1), 0, 1);
  }
  // Device d registers by its CONNECT line, and the link starts: the
  // master's STARTDT, the device's confirmation.
  void Register_and_start(Peer& d) {
    ASSERT_TRUE(Pump([] { return Gprs_connection_count() == 1; }));
    d.Send(Text("CONNECT\r\n123456"));
    ASSERT_TRUE(Pump([] { return GPRS_channel_registered(9); }));
    Send_nothing();
    ASSERT_TRUE(Pump([&] { return d.in.size() >= 6; }));
    EXPECT_EQ(d.Next_apdu(), U_frame(U_STARTDT_act));
    d.Send(U_frame(U_STARTDT_con));
    ASSERT_TRUE(Pump([] { return Gprs_waiting(9) == 6; }));
    Send_nothing();
    ASSERT_EQ(Channel_table[9].Data_transfer_on, 1);
  }
  std::string Log() const { return dir.Read("cs_log.txt"); }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

  Test_folder dir;
  int port = 0;
  std::vector<std::unique_ptr<Peer>> devices;
  std::unique_ptr<comm_IEC_acq> master;
};

TEST_F(GPRS_server, ADeviceRegistersByItsAddressAndAnotherAddressIsRefused) {
  Gprs_channel(7, Protocol_iec_gprs, "127.0.0.3");
  Peer& d = Device("127.0.0.3");
  ASSERT_TRUE(Pump([] { return GPRS_channel_registered(7); }));
  EXPECT_EQ(GPRS_device_number(7), 0);
  EXPECT_EQ(IEC_acq_threads[7].New_GPRS_connection, 1);
  EXPECT_EQ(Channel_table[7].Link_countdown, 6);
  EXPECT_TRUE(Logged("GPRS Socket registered 127.0.0.3 "));
  Peer& other = Device("127.0.0.4");
  ASSERT_TRUE(Pump([&] { return other.closed; }));
  EXPECT_TRUE(Logged("GPRS Server Socket Unsuccessful Connect, wrong IP 127.0.0.4 "));
  EXPECT_FALSE(d.closed);
  // The device goes: the channel has no connection any more.
  d.Close();
  ASSERT_TRUE(Pump([] { return !GPRS_channel_registered(7); }));
  EXPECT_TRUE(Logged("GPRS Socket Disconnect 127.0.0.3 "));
}

TEST_F(GPRS_server, ADeviceRegistersByItsConnectLine) {
  Gprs_channel(9, Protocol_iec_gprs_4, "123456");
  Gprs_channel(10, Protocol_iec_gprs_4, "654321");
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    int channel;  // 0: refused
  };
  const std::vector<Case> cases = {
      {"the line and the number in one read", {"CONNECT\r\n123456"}, 9},
      {"the line alone, the number next", {"CONNECT\r\n", "654321"}, 10},
      {"no CONNECT line", {"123456"}, 0},
      {"a number no channel holds", {"CONNECT\r\n999999"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset_gprs_tables();
    Peer& d = Device("127.0.0.6");
    ASSERT_TRUE(Pump([] { return Gprs_connection_count() == 1; }));
    for (size_t i = 0; i < c.reads.size(); ++i) {
      d.Send(Text(c.reads[i]));
      if (i + 1 < c.reads.size()) {
        // The read is taken before the next is sent.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        Pump([&] { return std::chrono::steady_clock::now() > until; });
      }
    }
    ASSERT_TRUE(Pump([&] { return d.closed || (c.channel != 0 && GPRS_channel_registered(c.channel)); }));
    if (c.channel == 0) {
      EXPECT_TRUE(d.closed);
      EXPECT_TRUE(Logged("GPRS - Unsuccessful Registration "));
    } else {
      EXPECT_TRUE(GPRS_channel_registered(c.channel));
      EXPECT_EQ(GPRS_device_number(c.channel), std::stoi(Channel_table[c.channel].TELEFONI_NR));
      EXPECT_TRUE(Logged("GPRS Socket registered #"));
    }
    devices.clear();
  }
}

TEST_F(GPRS_server, ASecondRegistrationReplacesTheFirstAndNamesBothPeers) {
  Gprs_channel(9, Protocol_iec_gprs_4, "123456");
  Peer& first = Device("127.0.0.7");
  ASSERT_TRUE(Pump([] { return Gprs_connection_count() == 1; }));
  first.Send(Text("CONNECT\r\n123456"));
  ASSERT_TRUE(Pump([] { return GPRS_channel_registered(9); }));
  Peer& second = Device("127.0.0.8");
  ASSERT_TRUE(Pump([] { return Gprs_connection_count() == 2; }));
  second.Send(Text("CONNECT\r\n123456"));
  ASSERT_TRUE(Pump([&] { return first.closed; }));
  EXPECT_TRUE(Logged("GPRS Socket replaced 127.0.0.7 by 127.0.0.8 "));
  EXPECT_TRUE(GPRS_channel_registered(9));
  // Octets now reach the channel from the second device only.
  second.Send({1, 2, 3});
  ASSERT_TRUE(Pump([] { return Gprs_waiting(9) == 3; }));
  EXPECT_FALSE(second.closed);
}

TEST_F(GPRS_server, AMeterChannelGetsItsStarAndReadsAreTakenInParts) {
  Gprs_channel(4, Protocol_meter_gprs, "127.0.0.9");
  Peer& d = Device("127.0.0.9");
  ASSERT_TRUE(Pump([&] { return d.in == Bytes{'*'}; }));
  d.Send({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  ASSERT_TRUE(Pump([] { return Gprs_waiting(4) == 10; }));
  uint8_t got[6] = {};
  EXPECT_EQ(Gprs_take(4, got, 6), 6);
  EXPECT_EQ(Bytes(got, got + 6), (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Gprs_waiting(4), 4);
  // Two sends queued back to back both arrive whole, in order.
  const uint8_t a[] = {0xA1, 0xA2}, b[] = {0xB1};
  EXPECT_TRUE(Gprs_write(4, a, 2));
  EXPECT_TRUE(Gprs_write(4, b, 1));
  ASSERT_TRUE(Pump([&] { return d.in.size() == 4; }));
  EXPECT_EQ(d.in, (Bytes{'*', 0xA1, 0xA2, 0xB1}));
}

// The master's IEC-104 client over the connection a device opened.
TEST_F(GPRS_server, AnIEC104DeviceIsPolledThroughItsGprsConnection) {
  Gprs_104_master();
  Peer& d = Device("127.0.0.10");
  Register_and_start(d);
  const int32_t n = master->Build_interrogation(1, 20, 6, 0);
  master->Network_send(master->Send_buffer(1), n, 1);
  ASSERT_TRUE(Pump([&] { return d.in.size() >= 16; }));
  EXPECT_EQ(d.Next_apdu(), I_frame(0, 0, {100, 1, 6, 0, 1, 0, 0, 0, 0, 20}));
  // The device leaves: nothing is sent, and the next device starts afresh.
  d.Close();
  ASSERT_TRUE(Pump([] { return !GPRS_channel_registered(9); }));
  master->Network_send(master->Send_buffer(1), n, 1);
  Peer& again = Device("127.0.0.10");
  ASSERT_TRUE(Pump([] { return Gprs_connection_count() == 1; }));
  again.Send(Text("CONNECT\r\n123456"));
  ASSERT_TRUE(Pump([] { return GPRS_channel_registered(9); }));
  Send_nothing();
  ASSERT_TRUE(Pump([&] { return again.in.size() >= 6; }));
  EXPECT_EQ(again.Next_apdu(), U_frame(U_STARTDT_act));
}

// A modem that comes back while its old socket is still half-open: the new
// registration replaces the old connection, and the session on it starts
// afresh (STARTDT, V(S) = V(R) = 0), with nothing kept from the old one.
TEST_F(GPRS_server, ANewRegistrationStartsAFreshIEC104Session) {
  Gprs_104_master();
  const int32_t gi = master->Build_interrogation(1, 20, 6, 0);
  const Bytes gi_frame(master->Send_buffer(1), master->Send_buffer(1) + gi);
  auto send_gi = [&] {
    std::copy(gi_frame.begin(), gi_frame.end(), master->Send_buffer(1));
    master->Network_send(master->Send_buffer(1), gi, 1);
  };
  Peer& old = Device("127.0.0.10");
  Register_and_start(old);
  // Two I-frames each way on the old connection.
  old.Send(I_frame(0, 0, {100, 1, 7, 0, 1, 0, 0, 0, 0, 20}));
  old.Send(I_frame(1, 0, {100, 1, 10, 0, 1, 0, 0, 0, 0, 20}));
  ASSERT_TRUE(Pump([] { return Gprs_waiting(9) == 32; }));
  send_gi();
  send_gi();
  ASSERT_TRUE(Pump([&] { return old.in.size() >= 32; }));
  old.in.clear();
  // The same device again from a new socket; the old one never closed.
  Peer& again = Device("127.0.0.10");
  ASSERT_TRUE(Pump([] { return Gprs_connection_count() == 2; }));
  again.Send(Text("CONNECT\r\n123456"));
  ASSERT_TRUE(Pump([] { return Gprs_connection_count() == 1 && GPRS_channel_registered(9); }));
  send_gi();
  ASSERT_TRUE(Pump([&] { return again.in.size() >= 6; }));
  EXPECT_EQ(again.Next_apdu(), U_frame(U_STARTDT_act));
  EXPECT_EQ(Channel_table[9].Data_transfer_on, 0);
  again.Send(U_frame(U_STARTDT_con));
  ASSERT_TRUE(Pump([] { return Gprs_waiting(9) == 6; }));
  Send_nothing();
  ASSERT_EQ(Channel_table[9].Data_transfer_on, 1);
  send_gi();
  ASSERT_TRUE(Pump([&] { return again.in.size() >= 16; }));
  EXPECT_EQ(again.Next_apdu(), I_frame(0, 0, {100, 1, 6, 0, 1, 0, 0, 0, 0, 20}));
  // The device's first I-frame on the new connection is numbered 0, and taken.
  again.Send(I_frame(0, 0, {100, 1, 7, 0, 1, 0, 0, 0, 0, 20}));
  ASSERT_TRUE(Pump([] { return Gprs_waiting(9) == 16; }));
  Send_nothing();
  EXPECT_EQ(master->Client104().Receive_sequence, 1);
  EXPECT_EQ(master->Client104().Stop_requested, 0);
}

// With gprs_debug_window the main window's memo shows the connection's
// octets both ways (only those of gprs_log_dev_no when it is set), and a
// write for a channel whose connection went meanwhile says "Not Connected!".
TEST_F(GPRS_server, TheMemoShowsTheTrafficAndAWriteThatFoundNoConnection) {
  Clear_memo1_lines();
  Gprs_channel(7, Protocol_iec_gprs, "127.0.0.3");
  Peer& d = Device("127.0.0.3");
  ASSERT_TRUE(Pump([] { return GPRS_channel_registered(7); }));
  const Bytes poll{0x10, 0x5B, 0x01, 0x5C, 0x16};
  ASSERT_TRUE(Gprs_write(7, poll.data(), 5));
  EXPECT_TRUE(Memo1_lines().empty()) << "nothing without the setting";
  Conf.gprs_debug_window = 1;
  ASSERT_TRUE(Gprs_write(7, poll.data(), 5));
  d.Send({0xE5});
  ASSERT_TRUE(Pump([] { return Gprs_waiting(7) == 1; }));
  ASSERT_EQ(Memo1_lines().size(), 2u);
  EXPECT_NE(Memo1_lines()[0].find(" -> 0 -> 10 5B 01 5C 16 "), std::string::npos) << Memo1_lines()[0];
  EXPECT_NE(Memo1_lines()[1].find(" <- 0 <- E5 "), std::string::npos) << Memo1_lines()[1];
  Conf.gprs_log_dev_no = 4;
  ASSERT_TRUE(Gprs_write(7, poll.data(), 5));
  EXPECT_EQ(Memo1_lines().size(), 2u) << "another device's number is traced alone";
  Conf.gprs_log_dev_no = 0;
  d.Close();
  ASSERT_TRUE(Pump([] { return !GPRS_channel_registered(7); }));
  EXPECT_FALSE(Gprs_write(7, poll.data(), 5));
  ASSERT_EQ(Memo1_lines().size(), 3u);
  EXPECT_EQ(Memo1_lines()[2], "Not Connected!");
  Clear_memo1_lines();
}

// A device that stops reading: what the master writes for it piles up in
// the socket's queue until the bound, then the connection is closed and
// logged rather than the queue growing without end.
TEST_F(GPRS_server, ADeviceThatStopsReadingIsClosedOnceItsQueueIsFull) {
  Gprs_channel(7, Protocol_iec_gprs, "127.0.0.3");
  Device("127.0.0.3");
  ASSERT_TRUE(Pump([] { return GPRS_channel_registered(7); }));
  const Bytes chunk(4096, 0x55);
  int writes = 0;
  while (writes < 5000 && Gprs_write(7, chunk.data(), static_cast<int>(chunk.size()))) {
    ++writes;
    Poll_gprs_socket(0);  // the device's side reads nothing
  }
  EXPECT_LT(writes, 5000);
  EXPECT_FALSE(GPRS_channel_registered(7));
  EXPECT_TRUE(Logged("GPRS Socket send backlog overflow 127.0.0.3"));
}

// The master's GPRS reads of FT1.2 frames: the counts asked, and the
// one-second waits (to the wait hook) while nothing comes.
TEST_F(GPRS_server, MasterReadsTakeTheCountAskedAndGiveUpAfterGprsTimeout) {
  Channel_record& ch = Configure_IEC_line(7, Protocol_iec_gprs, 1, 1, 0);
  ch.TELEFONI_NR = "127.0.0.11";
  Conf.gprs_timeout = 5;
  std::vector<int> waits;
  comm_IEC_acq::Set_wait_hook([&](int ms) { waits.push_back(ms); });
  master = std::make_unique<comm_IEC_acq>(static_cast<uint8_t>(7), 0, Thread_mark{});
  master->Start();
  uint8_t buf[16] = {};
  int n = -1;
  // No device yet: one pause of a second, nothing read.
  waits.clear();
  EXPECT_FALSE(master->Network_read(buf, 6, 1, n));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(waits, std::vector<int>{1000});
  Peer& d = Device("127.0.0.11");
  ASSERT_TRUE(Pump([] { return GPRS_channel_registered(7); }));
  d.Send({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  ASSERT_TRUE(Pump([] { return Gprs_waiting(7) == 10; }));
  EXPECT_TRUE(master->Network_read(buf, 6, 1, n));
  EXPECT_EQ(Bytes(buf, buf + 6), (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(master->Network_read(buf, 4, 1, n));
  EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{7, 8, 9, 10}));
  // Nothing comes: the first pass without a wait, then gprs_timeout
  // passes a second apart.
  waits.clear();
  EXPECT_FALSE(master->Network_read(buf, 1, 1, n));
  EXPECT_EQ(waits, std::vector<int>(5, 1000));
  // A read that is not to wait gives up after its first pass.
  waits.clear();
  master->Link[1].No_read_wait = 1;
  EXPECT_FALSE(master->Network_read(buf, 1, 1, n));
  EXPECT_TRUE(waits.empty());
}

}  // namespace
