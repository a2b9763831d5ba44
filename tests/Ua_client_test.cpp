// The OPC UA client: golden Hello and OpenSecureChannel messages, the node
// id text forms and the chunk reader, then the real channel thread against
// the test's own server on loopback: values and qualities in, commands out
// in the node's type, the token renewed, the server stopped and started;
// and on a fake clock both share, the session's life: a quiet server, the
// Publish faults that are asked again, a link cut, the session limit, the
// end, and the items the server refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <bit>
#include <functional>
#include <thread>

#include "core/Code_tables.h"
#include "core/Command_codes.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/State_codes.h"
#include "core/Upper_channel_table.h"
#include "field/OPC_acq.h"
#include "field/opcua/Ua_binary.h"
#include "field/opcua/Ua_client.h"
#include "platform/Clock.h"
#include "platform/Time_record.h"
#include "program/Shared_state.h"
#include "tests/Test_folder.h"
#include "tests/Ua_test_server.h"

namespace {

using opcua::Bytes;

Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
void Append(Bytes& a, const Bytes& b) { a.insert(a.end(), b.begin(), b.end()); }
void Append(Bytes& a, const std::string& s) { a.insert(a.end(), s.begin(), s.end()); }

TEST(Ua_binary, HelloIsByteExact) {
  const std::string url = "opc.tcp://127.0.0.1:4840";
  Bytes want = {'H', 'E', 'L', 'F'};
  Append(want, Le32(8 + 20 + 4 + 24));
  Append(want, Le32(0));          // protocol version
  Append(want, Le32(65536));      // receive buffer
  Append(want, Le32(65536));      // send buffer
  Append(want, Le32(16777216));   // max message size
  Append(want, Le32(4096));       // max chunk count
  Append(want, Le32(24));
  Append(want, url);
  EXPECT_EQ(opcua::Hello_message(url), want);
}

TEST(Ua_binary, OpenSecureChannelRequestIsByteExact) {
  const std::string policy = "http://opcfoundation.org/UA/SecurityPolicy#None";
  const int64_t now = 0x01D9000000000000LL;
  Bytes body;
  Append(body, Le32(0));                                 // secure channel id
  Append(body, Le32(uint32_t(policy.size())));
  Append(body, policy);
  Append(body, Le32(0xFFFFFFFF));                        // sender certificate
  Append(body, Le32(0xFFFFFFFF));                        // receiver thumbprint
  Append(body, Le32(1));                                 // sequence number
  Append(body, Le32(1));                                 // request id
  Append(body, Bytes{0x01, 0x00, 0xBE, 0x01});           // i=446, four-byte form
  Append(body, Bytes{0x00, 0x00});                       // authentication token i=0
  for (int i = 0; i < 8; ++i) body.push_back(uint8_t(uint64_t(now) >> (8 * i)));
  Append(body, Le32(1));                                 // request handle
  Append(body, Le32(0));                                 // diagnostics
  Append(body, Le32(0xFFFFFFFF));                        // audit entry
  Append(body, Le32(10000));                             // timeout hint
  Append(body, Bytes{0x00, 0x00, 0x00});                 // no additional header
  Append(body, Le32(0));                                 // client protocol version
  Append(body, Le32(0));                                 // issue
  Append(body, Le32(1));                                 // security mode None
  Append(body, Le32(0xFFFFFFFF));                        // client nonce
  Append(body, Le32(600000));                            // requested lifetime
  Bytes want = {'O', 'P', 'N', 'F'};
  Append(want, Le32(uint32_t(8 + body.size())));
  Append(want, body);
  EXPECT_EQ(opcua::Open_request(0, 1, 1, 0, 600000, now), want);
}

TEST(Ua_binary, NodeIdTextForms) {
  const struct {
    std::string text;
    bool ok;
    Bytes encoded;
  } cases[] = {
      {"i=85", true, {0x00, 85}},
      {"ns=2;i=17", true, {0x01, 2, 17, 0}},
      {"ns=300;i=70000", true, {0x02, 0x2C, 0x01, 0x70, 0x11, 0x01, 0x00}},
      {"ns=3;s=U1", true, {0x03, 3, 0, 2, 0, 0, 0, 'U', '1'}},
      {"ns=1;g=09087e75-8e5e-499b-954f-f2a9603db28a", true,
       {0x04, 1, 0, 0x75, 0x7e, 0x08, 0x09, 0x5e, 0x8e, 0x9b, 0x49, 0x95, 0x4f, 0xf2, 0xa9, 0x60, 0x3d, 0xb2, 0x8a}},
      {"ns=1;b=AQID", true, {0x05, 1, 0, 3, 0, 0, 0, 1, 2, 3}},
      {"ns=70000;i=1", false, {}},
      {"s", false, {}},
      {"ns=2;x=1", false, {}},
      {"ns=2;i=abc", false, {}},
      {"ns=1;g=xyz", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    opcua::Node_id n;
    ASSERT_EQ(opcua::Parse_node_id(c.text, n), c.ok);
    if (!c.ok) continue;
    opcua::Writer w;
    w.Node(n);
    EXPECT_EQ(w.Data(), c.encoded);
    opcua::Reader r(w.Data().data(), w.Size());
    EXPECT_EQ(r.Node(), n);
  }
}

TEST(Ua_binary, EndpointUrlTakesDottedAddressesOnly) {
  std::string a;
  int p = 0;
  EXPECT_TRUE(opcua::Parse_endpoint_url("opc.tcp://127.0.0.1:4841/UA/Server", a, p));
  EXPECT_EQ(a, "127.0.0.1");
  EXPECT_EQ(p, 4841);
  EXPECT_TRUE(opcua::Parse_endpoint_url("opc.tcp://10.0.0.2", a, p));
  EXPECT_EQ(p, 4840);
  for (const char* bad : {"opc.tcp://plant-server:4840", "http://127.0.0.1:4840", "opc.tcp://127.0.0.1:99999",
                          "opc.tcp://1.2.3:4840", "opc.tcp://256.1.1.1"})
    EXPECT_FALSE(opcua::Parse_endpoint_url(bad, a, p)) << bad;
}

Bytes Chunk(char c, uint32_t request, const Bytes& body) {
  Bytes m = {'M', 'S', 'G', uint8_t(c)};
  Append(m, Le32(uint32_t(24 + body.size())));
  Append(m, Le32(7));
  Append(m, Le32(1));
  Append(m, Le32(5));
  Append(m, Le32(request));
  Append(m, body);
  return m;
}

TEST(Ua_binary, ChunkReaderJoinsChunksAndRefusesWhatBreaksTheLimits) {
  opcua::Chunk_reader r(64, 10, 0);
  Bytes stream = Chunk('C', 9, {1, 2, 3});
  Append(stream, Chunk('F', 9, {4, 5}));
  opcua::Chunk_reader::Message m;
  std::string error;
  // Byte by byte: nothing until the final chunk is in.
  for (size_t i = 0; i + 1 < stream.size(); ++i) {
    r.Feed(&stream[i], 1);
    ASSERT_EQ(r.Next(m, error), opcua::Chunk_reader::Result::None);
  }
  r.Feed(&stream.back(), 1);
  ASSERT_EQ(r.Next(m, error), opcua::Chunk_reader::Result::Message);
  EXPECT_EQ(m.request_id, 9u);
  EXPECT_EQ(m.body, (Bytes{1, 2, 3, 4, 5}));

  const struct {
    Bytes stream;
    const char* why;
  } bad[] = {
      {Chunk('F', 1, Bytes(60, 0)), "chunk above the receive buffer"},
      {[] { Bytes s = Chunk('C', 1, Bytes(8, 0)); Append(s, Chunk('F', 1, Bytes(8, 0))); return s; }(), "message too large"},
      {[] { Bytes s = Chunk('C', 1, {1}); Append(s, Chunk('F', 2, {1})); return s; }(), "interleaved"},
      {{'X', 'Y', 'Z', 'F', 8, 0, 0, 0}, "unknown type"},
      {{'M', 'S', 'G', 'F', 3, 0, 0, 0}, "size below the header"},
  };
  for (const auto& b : bad) {
    opcua::Chunk_reader x(64, 10, 0);
    x.Feed(b.stream.data(), b.stream.size());
    opcua::Chunk_reader::Result res;
    do res = x.Next(m, error);
    while (res == opcua::Chunk_reader::Result::Message);
    EXPECT_EQ(res, opcua::Chunk_reader::Result::Error) << b.why;
  }
}

TEST(Ua_binary, ChunkReaderGivesEveryMessageOfOneFeedAndKeepsTheRestForTheNext) {
  opcua::Chunk_reader r(64, 0, 0);
  Bytes stream = Chunk('C', 1, {1, 2});
  Append(stream, Chunk('F', 1, {3}));
  Append(stream, Chunk('F', 2, {4, 5}));
  const Bytes third = Chunk('F', 3, {6, 7, 8});
  const size_t half = third.size() / 2;
  stream.insert(stream.end(), third.begin(), third.begin() + static_cast<std::ptrdiff_t>(half));
  opcua::Chunk_reader::Message m;
  std::string error;
  r.Feed(stream.data(), stream.size());
  ASSERT_EQ(r.Next(m, error), opcua::Chunk_reader::Result::Message);
  EXPECT_EQ(m.request_id, 1u);
  EXPECT_EQ(m.body, (Bytes{1, 2, 3}));
  ASSERT_EQ(r.Next(m, error), opcua::Chunk_reader::Result::Message);
  EXPECT_EQ(m.request_id, 2u);
  EXPECT_EQ(m.body, (Bytes{4, 5}));
  EXPECT_EQ(r.Next(m, error), opcua::Chunk_reader::Result::None);
  r.Feed(third.data() + half, third.size() - half);
  ASSERT_EQ(r.Next(m, error), opcua::Chunk_reader::Result::Message);
  EXPECT_EQ(m.request_id, 3u);
  EXPECT_EQ(m.body, (Bytes{6, 7, 8}));
  EXPECT_EQ(r.Next(m, error), opcua::Chunk_reader::Result::None);
}

// ------------------------------------------------------------ the client alone

// The real clock back at the end of a test that installed a fake one.
struct Clock_back {
  ~Clock_back() { Set_sys_clock(nullptr); }
};

bool Wait_until(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A client on one group of 100 ms with one item, run until a notification
// of the kind arrives or the time is up.
struct Client_run {
  explicit Client_run(int port) {
    client.Add_group("Group_1", 100);
    client.Add_item(1, "ns=2;s=U1", 1);
    client.Connect("opc.tcp://127.0.0.1:" + std::to_string(port));
  }
  bool Until(opc::Notification_kind kind, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      std::vector<opc::Notification> out;
      if (!client.Run(20, out)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      bool hit = false;
      for (auto& n : out) {
        hit = hit || n.kind == kind;
        seen.push_back(n);
      }
      if (hit) return true;
    }
    return false;
  }
  std::string Errors() const {
    std::string t;
    for (const auto& n : seen)
      if (n.kind == opc::Notification_kind::Error) t += n.text + "|";
    return t;
  }
  opcua::Ua_client client;
  std::vector<opc::Notification> seen;
};

TEST(Ua_client, ServersItCannotUseAreReportedAndNeverCountAsConnected) {
  const struct {
    std::atomic<bool> ua_test::Server::*fault;
    const char* text;
  } cases[] = {
      {&ua_test::Server::secure_only, "no endpoint without security"},
      {&ua_test::Server::error_on_read, "server error Bad_TcpInternalError (0x807F0000) read refused for the test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ua_test::Server server;
    server.Set_double("ns=2;s=U1", 1);
    (server.*c.fault) = true;
    Client_run run(server.Port());
    ASSERT_TRUE(run.Until(opc::Notification_kind::Error, 3000));
    EXPECT_NE(run.Errors().find(c.text), std::string::npos) << run.Errors();
    EXPECT_FALSE(run.Until(opc::Notification_kind::Connected, 500));
    EXPECT_FALSE(run.client.Connected());
  }
}

TEST(Ua_client, AServerItCannotUseIsReportedOnceAcrossItsRetries) {
  Fake_clock clock(Time_record{2026, 12, 6, 19, 10, 5, 0, 0});
  Set_sys_clock(&clock);
  const Clock_back back;
  ua_test::Server server;
  server.secure_only = true;
  Client_run run(server.Port());
  ASSERT_TRUE(run.Until(opc::Notification_kind::Error, 3000));
  EXPECT_FALSE(run.Until(opc::Notification_kind::Error, 200)) << "no retry before its time";
  EXPECT_EQ(server.Hellos(), 1);
  clock.Advance_ms(opcua::Ua_client::Reconnect_ms);
  EXPECT_FALSE(run.Until(opc::Notification_kind::Error, 1000));
  EXPECT_EQ(server.Hellos(), 2) << "tried again, said nothing new";
}

TEST(Ua_client, TheSourceTimeStampComesInLocalTime) {
  // Local time two hours ahead of UTC.
  Fake_clock clock(Time_record{2026, 12, 6, 19, 10, 5, 0, 0}, 120);
  Set_sys_clock(&clock);
  const Clock_back back;
  ua_test::Server server;
  server.Set_double("ns=2;s=U1", 1);
  Client_run run(server.Port());
  ASSERT_TRUE(run.Until(opc::Notification_kind::Data_change, 3000));
  // The server stamps 134100000000000000 (100 ns since 1601): 1765526400000 ms
  // after 1970, UTC.
  const Time_record local = Time_record_from_ms(1765526400000LL + 120 * 60000);
  const Slot_time t = run.seen.back().changes.at(0).time;
  EXPECT_EQ(t.Hour, local.wHour);
  EXPECT_EQ(t.Minute, local.wMinute);
  EXPECT_EQ(t.Day, local.wDay);
  EXPECT_EQ(t.Month, local.wMonth);
  EXPECT_EQ(t.Year, local.wYear % 100);
  EXPECT_EQ(t.Milliseconds, local.wSecond * 1000 + local.wMilliseconds);
}

Bytes Le64(uint64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}

// A Publish response (IEC 62541-4 5.13.5, -6 5.2) of one data change
// notification: a Double and its source time stamp per item handle.
Bytes Publish_response(const std::vector<std::pair<uint32_t, int64_t>>& changes) {
  Bytes n = Le32(uint32_t(changes.size()));
  for (const auto& [handle, unix_ms] : changes) {
    Append(n, Le32(handle));
    n.push_back(0x05);  // value and source time stamp
    n.push_back(11);    // Double
    Append(n, Le64(std::bit_cast<uint64_t>(double(handle))));
    Append(n, Le64(uint64_t((unix_ms + 11644473600000LL) * 10000)));  // 100 ns since 1601
  }
  Append(n, Le32(0));  // diagnostic infos
  Bytes b = {0x01, 0x00, 0x3D, 0x03};  // PublishResponse, 829
  Append(b, Le64(0));                  // response header: time stamp
  Append(b, Le32(0));                  // request handle
  Append(b, Le32(0));                  // service result
  b.push_back(0);                      // diagnostics
  Append(b, Le32(0));                  // string table
  Append(b, Bytes{0x00, 0x00, 0x00});  // additional header: null extension object
  Append(b, Le32(1));                  // subscription
  Append(b, Le32(0));                  // available sequence numbers
  b.push_back(0);                      // more notifications
  Append(b, Le32(1));                  // sequence number
  Append(b, Le64(0));                  // publish time
  Append(b, Le32(1));                  // one notification
  Append(b, Bytes{0x01, 0x00, 0x2B, 0x03, 0x01});  // DataChangeNotification, 811, binary body
  Append(b, Le32(uint32_t(n.size())));
  Append(b, n);
  Append(b, Le32(0));  // results
  Append(b, Le32(0));  // diagnostic infos
  return b;
}

TEST(Ua_client, EveryChangeOfOnePublishHasItsOwnLocalTimeAcrossMinutesDaysAndYears) {
  // Local time two hours ahead of UTC.
  Fake_clock clock(Time_record{2026, 12, 6, 19, 10, 5, 0, 0}, 120);
  Set_sys_clock(&clock);
  const Clock_back back;
  const int64_t t0 = 1765526400000LL;
  const int64_t stamps[] = {
      t0 + 59999,               // the last millisecond of a minute
      t0 + 60000,               // the next minute
      t0 + 59998,               // back in the first
      t0 + 40 * 86400000LL + 7, // forty days on
      t0 - 7200001,             // the local day before
      1767218399999LL,          // 2025-12-31 21:59:59.999 UTC: the last of the year, local
      1767218400000LL,          // its next millisecond, local new year
      -7200001,                 // local 1969-12-31 23:59:59.999
      -7200000,                 // local 1970-01-01 00:00:00.000
  };
  opcua::Ua_client client;
  std::vector<std::pair<uint32_t, int64_t>> changes;
  for (size_t i = 0; i < std::size(stamps); ++i) {
    const uint32_t handle = uint32_t(client.Add_item(1, "ns=2;i=" + std::to_string(i + 1), int32_t(i + 1)));
    changes.push_back({handle, stamps[i]});
  }
  const Bytes m = Chunk('F', 9, Publish_response(changes));  // 9: the Publish outstanding
  std::vector<opc::Notification> out;
  client.Feed_as_received(11, m.data(), m.size(), out);  // 11: running
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].changes.size(), std::size(stamps));
  for (size_t i = 0; i < std::size(stamps); ++i) {
    SCOPED_TRACE(stamps[i]);
    const Time_record local = Time_record_from_ms(stamps[i] + 120 * 60000);
    const Slot_time t = out[0].changes[i].time;
    EXPECT_EQ(out[0].changes[i].value.number, double(i + 1));
    EXPECT_EQ(t.Year, local.wYear % 100);
    EXPECT_EQ(t.Month, local.wMonth);
    EXPECT_EQ(t.Day, local.wDay);
    EXPECT_EQ(t.Hour, local.wHour);
    EXPECT_EQ(t.Minute, local.wMinute);
    EXPECT_EQ(t.Milliseconds, local.wSecond * 1000 + local.wMilliseconds);
  }
}

TEST(Ua_client, APublishNeverAnsweredWithinTwoKeepAlivesLosesTheConnection) {
  ua_test::Server server;
  server.Set_double("ns=2;s=U1", 1);
  server.silent_publish = true;
  Client_run run(server.Port());
  ASSERT_TRUE(run.Until(opc::Notification_kind::Connected, 3000));
  const auto connected = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.Until(opc::Notification_kind::Disconnected, 5000));
  EXPECT_GE(std::chrono::steady_clock::now() - connected, std::chrono::milliseconds(1900)) << "keep-alive 1 s";
  EXPECT_NE(run.Errors().find("no keep-alive"), std::string::npos) << run.Errors();
}

TEST(Ua_client, TooManyPublishRequestsLowersTheDepthAndValuesStillCome) {
  ua_test::Server server;
  server.Set_double("ns=2;s=U1", 1);
  server.one_publish_only = true;
  Client_run run(server.Port());
  ASSERT_TRUE(run.Until(opc::Notification_kind::Connected, 3000));
  ASSERT_TRUE(run.Until(opc::Notification_kind::Data_change, 3000));
  // The server refuses whichever request finds another one waiting.
  for (int i = 0; i < 50 && run.client.Publish_depth() != 1; ++i) run.Until(opc::Notification_kind::Error, 50);
  EXPECT_EQ(run.client.Publish_depth(), 1);
  server.Set_double("ns=2;s=U1", 2.5, 0x80000000);  // bad
  ASSERT_TRUE(run.Until(opc::Notification_kind::Data_change, 3000));
  const opc::Item_change& c = run.seen.back().changes.back();
  EXPECT_EQ(c.value.type, opc::Value_type::Double);
  EXPECT_EQ(c.value.number, 2.5);
  EXPECT_EQ(c.quality, opc::Quality_bad);
  EXPECT_TRUE(run.client.Connected());
  EXPECT_EQ(server.Publishes_refused(), 1) << "one deep from then on";
}

TEST(Ua_client, RequestsAboveTheServersBufferGoInChunksAndTheEndClosesSessionAndChannel) {
  ua_test::Server server;
  opcua::Ua_client client;
  client.Add_group("Group_1", 100);
  constexpr int n = 300;
  for (int i = 1; i <= n; ++i) {
    const std::string id = "ns=2;s=Line_with_a_rather_long_item_name." + std::to_string(i);
    server.Set_double(id, i);
    client.Add_item(1, id, i);
  }
  client.Connect("opc.tcp://127.0.0.1:" + std::to_string(server.Port()));
  std::vector<int> seen(n + 1, 0);
  int values = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (values < n && std::chrono::steady_clock::now() < end) {
    std::vector<opc::Notification> out;
    if (!client.Run(20, out)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const auto& note : out)
      for (const auto& c : note.changes)
        if (c.item >= 1 && c.item <= n && !seen[size_t(c.item)]++) {
          ++values;
          EXPECT_EQ(c.value.number, c.item);
        }
  }
  EXPECT_EQ(values, n) << "every item made and monitored";
  EXPECT_GT(server.Continued_chunks(), 0) << "the Read and CreateMonitoredItems did not fit one chunk";
  EXPECT_LE(server.Largest_chunk(), 8192u);
  client.Disconnect();
  ASSERT_TRUE(Wait_until([&] { return server.Channel_closes() == 1; }, 2000));
  EXPECT_EQ(server.Session_closes(), 1);
}

// ------------------------------------------------------------ the real thread

constexpr int Ch = 9;

class Ua_line : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Station_active = 1;
    Upper_channel_table[1].Protocol_code = 1;
    Upper_channel_table[1].In_use = 1;
  }
  void TearDown() override {
    thread.reset();
    Reset_shared_state();
  }
  void Configure(int port, int rows = 5) {
    Channel_record& ch = Channel_table[Ch];
    ch.Kanal = Ch;
    ch.Protocol_code = Protocol_opc;
    ch.In_use = 1;
    ch.KOMMENTAAR = "opc.tcp://127.0.0.1:" + std::to_string(port);
    ch.Controller_count = 1;
    ch.Slot[1].Kontr = 21;
    ch.Slot[1].In_use = 1;
    ch.Slot[1].Prot_ver = 100;
    const struct {
      int32_t id;
      uint8_t type;
      const char* nimi;
      const char* kind;
    } objects[] = {{1, Type_AI, "ns=2;s=U1", ""},
                   {2, Type_BI, "ns=2;s=Brk", ""},
                   {3, Type_AO, "ns=2;s=Cnt", ""},
                   {4, Type_AO, "ns=2;s=Sp", ""}};
    Allocate_object_table(rows);
    Object_count = 4;
    for (int i = 0; i < 4; ++i) {
      Object_record& o = Object_table[size_t(i + 1)];
      o.MOOTMISE_ID = objects[i].id;
      o.TUUP = objects[i].type;
      o.AT_KONTR = 21;
      o.NIMI = objects[i].nimi;
      o.YHIK = objects[i].kind;
      o.KONV_TUUP = Mode_IEC_IEC;
      o.YT_KONTR_1 = 1;
    }
  }
  // Passes of the thread until the condition holds or the time is up. The
  // time is only a bound against a test that would never end: on a machine
  // busy with parallel tests a pass may wait its turn, so the bound is kept
  // well above what the condition needs.
  bool Until(const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(4 * ms);
    while (std::chrono::steady_clock::now() < end) {
      thread->Pass();
      if (done()) return true;
    }
    return false;
  }
  Ring_slot Newest(int p) {
    const Object_record& o = Object_table[size_t(p)];
    return o.Object_value_ring.Get(o.Newest_slot);
  }
  uint16_t Command(int32_t id, const std::string& nimi, float value) {
    Controller_record& c = Channel_table[Ch].Slot[1];
    c.TC_object_id = id;
    c.TC_object_name = nimi;
    c.TC_value = value;
    c.TC_operation_type = Type_AO;
    Channel_table[Ch].TC_request = 1;
    Until([&] { return TC_has_result(c.TC_operation_type) && c.TC_operation_type != TC_in_progress; }, 5000);
    const uint16_t r = c.TC_operation_type;
    c.TC_operation_type = TC_none;
    return r;
  }
  std::unique_ptr<comm_OPC_acq> thread;
};

TEST_F(Ua_line, ValuesAndCommandsFlowWithTheTestServerAlsoAcrossItsRestart) {
  ua_test::Server server(1500);  // the channel token lives 1.5 s
  server.Set_double("ns=2;s=U1", 230.5);
  server.Set_bool("ns=2;s=Brk", true);
  server.Set_int32("ns=2;s=Cnt", 0);
  server.Set_double("ns=2;s=Sp", 0);
  Configure(server.Port());
  thread = std::make_unique<comm_OPC_acq>(uint8_t(Ch), Thread_mark{});
  thread->Start();
  EXPECT_EQ(thread->Loop_period, 50);
  ASSERT_TRUE(Until([&] { return Channel_table[Ch].Slot[1].Contr_state == State_working; }, 5000));
  EXPECT_EQ(server.Anonymous_policy_seen(), "anon-9") << "the None endpoint's own anonymous policy";
  ASSERT_TRUE(Until([&] { return Object_table[1].Running && Object_table[2].Running; }, 5000));
  EXPECT_DOUBLE_EQ(Newest(1).value, 230.5);
  EXPECT_EQ(Newest(1).quality, 0);
  EXPECT_EQ(Newest(2).value, 2);

  server.Set_double("ns=2;s=U1", 99.25, 0x40000000);  // uncertain
  ASSERT_TRUE(Until([&] { return Newest(1).value == 99.25; }, 3000));
  EXPECT_EQ(Newest(1).quality, 0x40);
  EXPECT_EQ(Newest(1).type_id, 13);
  server.Set_double("ns=2;s=U1", 98.5, 0x80000000);  // bad
  ASSERT_TRUE(Until([&] { return Newest(1).value == 98.5; }, 3000));
  EXPECT_EQ(Newest(1).quality, 0x80) << "invalid";

  EXPECT_EQ(Command(3, "ns=2;s=Cnt", 42), TC_executed) << "written as Int32";
  EXPECT_EQ(Command(4, "ns=2;s=Sp", 12.5f), TC_executed) << "written as Double";
  EXPECT_EQ(Command(3, "ns=2;s=Cnt", 12.5f), TC_refused) << "does not fit an Int32 node";
  const auto writes = server.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].variant, 6);
  EXPECT_EQ(writes[0].value, (ua_test::Buf{42, 0, 0, 0}));
  EXPECT_EQ(writes[1].variant, 11);

  // The token is renewed at three quarters of its life and used at once.
  ASSERT_TRUE(Until([&] { return server.Renewals() >= 2; }, 4000));
  EXPECT_EQ(server.Bad_tokens(), 0);
  EXPECT_EQ(server.Sessions(), 1) << "the session went on";

  server.Stop();
  ASSERT_TRUE(Until([&] { return Channel_table[Ch].Slot[1].Contr_state == State_failed; }, 5000));
  // The objects are marked in the passes after the failure is seen.
  EXPECT_TRUE(Until([&] { return (Object_table[1].Quality_word & 0x02) != 0; }, 5000)) << "marked invalid";
  server.Start();
  server.Set_double("ns=2;s=U1", 231);
  ASSERT_TRUE(Until([&] { return Channel_table[Ch].Slot[1].Contr_state == State_working; }, 9000));
  ASSERT_TRUE(Until([&] { return Newest(1).value == 231; }, 3000));
  EXPECT_FALSE(Object_table[1].Quality_word & 0x02);
  EXPECT_EQ(server.Sessions(), 2);
}

// ------------------------------------------------------------ the session's life

constexpr int Reconnect_ms = int(opcua::Ua_client::Reconnect_ms);
constexpr int16_t Invalid = 0x02;

// The thread and the server on one fake clock: time-outs pass by moving it.
// One group of 600 ms, so a keep-alive of 6 s.
class Ua_session : public Ua_line {
 protected:
  void SetUp() override {
    Ua_line::SetUp();
    Set_sys_clock(&clock);
    Conf.data_path = dir.Path();
    server = std::make_unique<ua_test::Server>(600000, &clock);
    server->Set_double("ns=2;s=U1", 230.5);
    server->Set_bool("ns=2;s=Brk", true);
    server->Set_int32("ns=2;s=Cnt", 0);
    server->Set_double("ns=2;s=Sp", 0);
    Configure(server->Port());
    Channel_table[Ch].Slot[1].Prot_ver = 600;
  }
  void TearDown() override {
    Ua_line::TearDown();
    server.reset();
    Set_sys_clock(nullptr);
  }
  void Start_thread() {
    thread = std::make_unique<comm_OPC_acq>(uint8_t(Ch), Thread_mark{});
    thread->Start();
  }
  bool Working() const { return Channel_table[Ch].Slot[1].Contr_state == State_working; }
  void Connect() {
    Start_thread();
    ASSERT_TRUE(Until([&] { return Working(); }, 5000));
    ASSERT_TRUE(Moving_until([&] { return Object_table[1].Running && Object_table[2].Running; }));
  }
  // Passes with the clock moved on by 100 ms before each (the server's
  // publishing intervals run on it) until done holds, at most a minute.
  bool Moving_until(const std::function<bool()>& done) {
    for (int i = 0; i < 600; ++i) {
      if (done()) return true;
      clock.Advance_ms(100);
      thread->Pass();
    }
    return done();
  }
  // The clock moved on by step before each pass, for ms in all; false at
  // the first pass after which held is false.
  bool Holds_for(int ms, int step, const std::function<bool()>& held) {
    for (int t = 0; t < ms; t += step) {
      clock.Advance_ms(step);
      thread->Pass();
      if (!held()) return false;
    }
    return true;
  }
  // The server's link cut: the thread sees the loss, and takes the link up
  // again at its reconnection time.
  void Cut_and_reconnect() {
    server->Drop_connection();
    ASSERT_TRUE(Until([&] { return !Working(); }, 3000));
    clock.Advance_ms(Reconnect_ms);
    ASSERT_TRUE(Until([&] { return Working(); }, 5000));
  }
  int Log_count(const std::string& text) const {
    const std::string log = dir.Read("cs_log.txt");
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  Test_folder dir;
  Fake_clock clock{Time_record{2026, 12, 6, 19, 10, 5, 0, 0}};
  std::unique_ptr<ua_test::Server> server;
};

TEST_F(Ua_session, AQuietServersKeepAlivesKeepTheSessionWithoutATimedOutPublish) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // Nothing changes for three keep-alives: two Publish requests wait in the
  // server, each of them two keep-alives long.
  EXPECT_TRUE(Holds_for(20000, 2000, [&] { return Working(); })) << "the controller failed";
  EXPECT_GE(server->Keep_alives(), 3);
  EXPECT_EQ(server->Publish_timeouts(), 0);
  EXPECT_EQ(server->Hellos(), 1) << "never connected again";
  for (uint32_t hint : server->Publish_hints()) EXPECT_TRUE(hint == 0 || hint > 6000) << hint;
  EXPECT_FALSE(Object_table[1].Quality_word & Invalid);
  // And a change still comes through the waiting requests.
  server->Set_double("ns=2;s=U1", 231);
  EXPECT_TRUE(Moving_until([&] { return Newest(1).value == 231; }));
}

TEST_F(Ua_session, APublishTimedOutOrWithoutSubscriptionIsAskedAgainAndAFatalOneEndsTheSession) {
  const struct {
    uint32_t status;
    bool ends;
  } cases[] = {
      {ua_test::Bad_timeout, false},
      {ua_test::Bad_no_subscription, false},
      {0x80260000, true},  // Bad_SessionClosed
  };
  ASSERT_NO_FATAL_FAILURE(Connect());
  double value = 240;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const int hellos = server->Hellos();
    const size_t asked = server->Publish_hints().size();
    const int faults = c.ends ? 1 : 3;
    server->Fault_next_publishes(c.status, faults);
    // A keep-alive frees a place for the next request, which meets the fault.
    const bool held = Holds_for(8000, 1000, [&] { return Working(); });
    EXPECT_GE(server->Publish_hints().size(), asked + size_t(faults));
    if (c.ends) {
      EXPECT_FALSE(held);
      clock.Advance_ms(Reconnect_ms);
      ASSERT_TRUE(Until([&] { return Working(); }, 5000));
      EXPECT_EQ(server->Hellos(), hellos + 1);
    } else {
      EXPECT_TRUE(held) << "the controller failed";
      EXPECT_EQ(server->Hellos(), hellos) << "never connected again";
    }
    value += 1;
    server->Set_double("ns=2;s=U1", value);
    const auto not_yet = [&] { return Newest(1).value != value; };
    EXPECT_FALSE(Holds_for(4000, 200, not_yet)) << "the value did not come";
  }
  EXPECT_EQ(server->Sessions(), 1);
}

TEST_F(Ua_session, ASubscriptionTheServerLetGoEndsTheSessionAndIsMadeAgain) {
  // A second slot of the same rate, its own group and subscription.
  Channel_record& ch = Channel_table[Ch];
  ch.Controller_count = 2;
  ch.Slot[2].Kontr = 22;
  ch.Slot[2].In_use = 1;
  ch.Slot[2].Prot_ver = 600;
  Object_table[2].AT_KONTR = 22;
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "all of them" : "the first of two");
    thread.reset();
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_EQ(server->Subscriptions_open(), 2);
    const int hellos = server->Hellos();
    const int moved = server->Sessions_moved();
    server->Drop_subscriptions(all);
    // The other's keep-alives do not hide the silence of the one let go.
    EXPECT_FALSE(Holds_for(20000, 1000, [&] { return Working(); }));
    server->Set_double("ns=2;s=U1", all ? 51 : 50);
    clock.Advance_ms(Reconnect_ms);
    ASSERT_TRUE(Until([&] { return Working(); }, 5000));
    EXPECT_EQ(server->Hellos(), hellos + 1);
    EXPECT_EQ(server->Sessions_moved(), moved + 1) << "the session taken up again";
    EXPECT_TRUE(Moving_until([&] { return Newest(1).value == (all ? 51 : 50); }));
    EXPECT_EQ(server->Subscriptions_open(), 2);
  }
}

TEST_F(Ua_session, ANewChannelTakesUpTheSessionSoTheServersLimitIsNeverReached) {
  server->max_sessions = 1;
  ASSERT_NO_FATAL_FAILURE(Connect());
  for (int cut = 1; cut <= 3; ++cut) {
    SCOPED_TRACE(cut);
    ASSERT_NO_FATAL_FAILURE(Cut_and_reconnect());
    server->Set_double("ns=2;s=U1", 300 + cut);
    ASSERT_TRUE(Moving_until([&] { return Newest(1).value == 300 + cut; }));
    // Every item's value came again, so none stays marked from the cut.
    EXPECT_TRUE(Moving_until([&] { return !(Object_table[2].Quality_word & Invalid); }));
  }
  EXPECT_EQ(server->Sessions(), 1);
  EXPECT_EQ(server->Sessions_moved(), 3);
  EXPECT_EQ(server->Sessions_refused(), 0);
  EXPECT_EQ(server->Subscriptions_open(), 1) << "the old subscription of each channel deleted";
  // A session nobody takes up again is soon out of the server's limit.
  EXPECT_GE(server->Requested_session_timeout(), 2.0 * Reconnect_ms);
  EXPECT_LE(server->Requested_session_timeout(), 60000);
}

TEST_F(Ua_session, ASessionTheServerNoLongerHasIsMadeNewOnTheNextChannel) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  server->Drop_connection();
  ASSERT_TRUE(Until([&] { return !Working(); }, 3000));
  // The link stays down past the session's time-out: the server frees it.
  clock.Advance_ms(int64_t(server->Requested_session_timeout()) + 1000);
  ASSERT_TRUE(Until([&] { return server->Sessions_open() == 0; }, 3000));
  ASSERT_TRUE(Until([&] { return Working(); }, 5000));
  EXPECT_EQ(server->Sessions(), 2);
  EXPECT_EQ(server->Sessions_open(), 1);
  server->Set_double("ns=2;s=U1", 17);
  EXPECT_TRUE(Moving_until([&] { return Newest(1).value == 17; }));
}

TEST_F(Ua_session, ALockOutByTheSessionLimitIsLoggedOnceWithTheServersStatus) {
  server->max_sessions = 1;
  server->Occupy_sessions(1);
  Start_thread();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(Until([&] { return server->Sessions_refused() == attempt; }, 5000)) << attempt;
    clock.Advance_ms(Reconnect_ms);
  }
  EXPECT_FALSE(Working());
  EXPECT_EQ(Log_count("CreateSession refused Bad_TooManySessions (0x80560000)"), 1) << dir.Read("cs_log.txt");
}

TEST_F(Ua_session, TheEndClosesTheSessionAlsoOneStillBeingSetUp) {
  for (const bool setting_up : {false, true}) {
    SCOPED_TRACE(setting_up);
    server = std::make_unique<ua_test::Server>(600000, &clock);
    server->Set_double("ns=2;s=U1", 230.5);
    server->hold_create_items = setting_up;
    Configure(server->Port());
    Start_thread();
    if (setting_up)
      ASSERT_TRUE(Until([&] { return server->Subscriptions_open() == 1; }, 5000));
    else
      ASSERT_TRUE(Until([&] { return Working(); }, 5000));
    thread->Terminate();
    EXPECT_FALSE(thread->Pass());
    // The channel's close follows the session's; wait for the whole end at once.
    EXPECT_TRUE(Wait_until(
        [&] {
          return server->Session_closes() == 1 && server->Sessions_open() == 0 &&
                 server->Subscriptions_open() == 0 && server->Channel_closes() == 1;
        },
        5000))
        << "session closes " << server->Session_closes() << ", sessions open " << server->Sessions_open()
        << ", subscriptions open " << server->Subscriptions_open() << ", channel closes "
        << server->Channel_closes();
    thread.reset();
  }
}

TEST_F(Ua_session, AnItemTheServerRefusesIsMarkedInvalidAndLoggedOnceWithItsNodeAndStatus) {
  Configure(server->Port(), 7);
  Object_count = 6;
  for (int p : {5, 6}) {
    Object_record& o = Object_table[size_t(p)];
    o.MOOTMISE_ID = p;
    o.TUUP = Type_AI;
    o.AT_KONTR = 21;
    o.NIMI = p == 5 ? "ns=2;s=Gone" : "Gone";
    o.KONV_TUUP = Mode_IEC_IEC;
    o.YT_KONTR_1 = 1;
  }
  ASSERT_NO_FATAL_FAILURE(Connect());
  EXPECT_TRUE(Object_table[5].Quality_word & Invalid);
  EXPECT_TRUE(Object_table[6].Quality_word & Invalid);
  const std::string unknown = "OPC item refused: ns=2;s=Gone Bad_NodeIdUnknown (0x80340000)";
  const std::string no_node = "OPC item refused: Gone is not a node id";
  EXPECT_EQ(Log_count(unknown), 1) << dir.Read("cs_log.txt");
  EXPECT_EQ(Log_count(no_node), 1);
  EXPECT_TRUE(Working()) << "the others are served";
  // Refused again on the next channel: still said once.
  ASSERT_NO_FATAL_FAILURE(Cut_and_reconnect());
  EXPECT_TRUE(Moving_until([&] { return (Object_table[5].Quality_word & Invalid) != 0; }));
  EXPECT_EQ(Log_count(unknown), 1);
  // The node made on the server: monitored from the next channel on.
  server->Set_double("ns=2;s=Gone", 5);
  ASSERT_NO_FATAL_FAILURE(Cut_and_reconnect());
  EXPECT_TRUE(Moving_until([&] { return Object_table[5].Running && Newest(5).value == 5; }));
  EXPECT_FALSE(Object_table[5].Quality_word & Invalid);
}

// A server slow to answer CreateSession has made the session all the same:
// the answer is awaited past the set-up's usual bound and the reconnection
// time, and the session it names is activated; no second one is made
// beside it, holding another place of the server's limit.
TEST_F(Ua_session, ACreateSessionAnsweredLateIsTheSessionUsed) {
  server->hold_create_sessions = 1;
  Start_thread();
  ASSERT_TRUE(Until([&] { return server->Session_answers_held() == 1; }, 5000));
  const int64_t past = opcua::Ua_client::Request_timeout_ms + Reconnect_ms + 3000;
  for (int64_t t = 0; t < past; t += 2000) {
    clock.Advance_ms(2000);
    thread->Pass();
  }
  ASSERT_TRUE(server->Release_create_sessions());
  ASSERT_TRUE(Until([&] { return Working(); }, 5000));
  EXPECT_EQ(server->Sessions(), 1);
  EXPECT_EQ(server->Sessions_open(), 1);
  EXPECT_EQ(server->Hellos(), 1) << "the connection was kept";
  EXPECT_TRUE(Moving_until([&] { return Object_table[1].Running; }));
}

// The thread ends while its CreateSession is unanswered and the answer is
// on its way: the session it names is closed before the channel, not left
// to the server's time-out.
TEST_F(Ua_session, TheEndClosesASessionWhoseCreateSessionWasUnanswered) {
  server->hold_create_sessions = 1;
  Start_thread();
  ASSERT_TRUE(Until([&] { return server->Session_answers_held() == 1; }, 5000));
  ASSERT_TRUE(server->Release_create_sessions());
  thread->Terminate();
  EXPECT_FALSE(thread->Pass());
  EXPECT_TRUE(Wait_until([&] { return server->Session_closes() == 1 && server->Channel_closes() == 1; }, 2000));
  EXPECT_EQ(server->Sessions_open(), 0);
  EXPECT_EQ(server->Sessions(), 1);
}

}  // namespace
