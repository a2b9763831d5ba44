// The OPC item browse: Browse and BrowseNext byte-exact, the references
// read back, then the walk against the test's own server over loopback: a
// folder tree with a cycle, properties and the standard's Server object,
// answers cut short with continuation points and a session limit on them,
// and the servers that refuse, stay silent or are not there, each bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "field/opcua/Ua_binary.h"
#include "field/opcua/Ua_browse.h"
#include "platform/Clock.h"
#include "tests/Ua_test_server.h"

namespace {

using opcua::Bytes;
using opcua::Node_id;
using Items = std::vector<std::string>;

Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
void Append(Bytes& a, const Bytes& b) { a.insert(a.end(), b.begin(), b.end()); }
void Append(Bytes& a, const std::string& s) { a.insert(a.end(), s.begin(), s.end()); }
Bytes String_bytes(const std::string& s) {
  Bytes b = Le32(uint32_t(s.size()));
  Append(b, s);
  return b;
}

TEST(Ua_browse, BrowseRequestIsByteExact) {
  Node_id plant;
  ASSERT_TRUE(opcua::Parse_node_id("ns=2;s=Plant", plant));
  Bytes want;
  Append(want, Bytes{0x00, 0x00});                 // view: none
  Append(want, Bytes(8, 0x00));                    // its time stamp
  Append(want, Le32(0));                           // and version
  Append(want, Le32(1000));                        // references per node
  Append(want, Le32(2));                           // two nodes
  Append(want, Bytes{0x00, 85});                   // i=85, the Objects folder
  Append(want, Le32(0));                           // forward
  Append(want, Bytes{0x00, 33});                   // HierarchicalReferences
  want.push_back(0x01);                            // and its subtypes
  Append(want, Le32(3));                           // Object | Variable
  Append(want, Le32(0x0F));                        // type, direction, class, name
  Append(want, Bytes{0x03, 0x02, 0x00});           // ns=2, string
  Append(want, String_bytes("Plant"));
  Append(want, Le32(0));
  Append(want, Bytes{0x00, 33});
  want.push_back(0x01);
  Append(want, Le32(3));
  Append(want, Le32(0x0F));
  EXPECT_EQ(opcua::Browse_body({Node_id{0, Node_id::Kind::Numeric, 85, {}}, plant}, 1000), want);
}

TEST(Ua_browse, BrowseNextRequestIsByteExact) {
  Bytes want{0x00};  // the points are gone on with, not released
  Append(want, Le32(2));
  Append(want, String_bytes("cp-1"));
  Append(want, String_bytes(std::string("\x00\xff", 2)));
  EXPECT_EQ(opcua::Browse_next_body({"cp-1", std::string("\x00\xff", 2)}), want);
}

// One result with a continuation point: a local folder and a variable on
// another server, then no diagnostics.
Bytes Golden_results() {
  Bytes b = Le32(1);
  Append(b, Le32(0));
  Append(b, String_bytes("cp"));
  Append(b, Le32(2));
  Append(b, Bytes{0x00, 35, 0x01, 0x03, 0x02, 0x00});  // Organizes, forward, ns=2 string
  Append(b, String_bytes("Plant"));
  Append(b, Bytes{0x02, 0x00});
  Append(b, String_bytes("Plant"));
  Append(b, Bytes{0x02});
  Append(b, String_bytes("Plant"));
  Append(b, Le32(1));
  Append(b, Bytes{0x00, 61});                           // FolderType
  Append(b, Bytes{0x00, 47, 0x01, 0x41, 0x02, 0x07, 0x00});  // HasComponent, ns=2;i=7 on server 1
  Append(b, Le32(1));
  Append(b, Bytes{0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00});
  Append(b, Le32(2));
  Append(b, Bytes{0x00, 63});
  Append(b, Le32(0));
  return b;
}

TEST(Ua_browse, ResultsAreReadWithTheirContinuationAndWhereTheNodesLie) {
  const Bytes b = Golden_results();
  opcua::Reader r(b.data(), b.size());
  std::vector<opcua::Browse_result> out;
  ASSERT_TRUE(opcua::Read_browse_results(r, out));
  EXPECT_EQ(r.Left(), 0u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].continuation, "cp");
  ASSERT_EQ(out[0].references.size(), 2u);
  const opcua::Browse_reference& folder = out[0].references[0];
  EXPECT_EQ(opcua::Node_id_text(folder.node), "ns=2;s=Plant");
  EXPECT_TRUE(folder.local);
  EXPECT_EQ(folder.node_class, opcua::Class_object);
  EXPECT_EQ(folder.browse_name, "Plant");
  EXPECT_EQ(folder.reference_type.numeric, 35u);
  const opcua::Browse_reference& remote = out[0].references[1];
  EXPECT_EQ(opcua::Node_id_text(remote.node), "ns=2;i=7");
  EXPECT_FALSE(remote.local);
  EXPECT_EQ(remote.node_class, opcua::Class_variable);
}

TEST(Ua_browse, ACutOrOverlongResponseIsRefused) {
  const Bytes b = Golden_results();
  for (size_t n = 0; n < b.size(); ++n) {
    opcua::Reader r(b.data(), n);
    std::vector<opcua::Browse_result> out;
    EXPECT_FALSE(opcua::Read_browse_results(r, out)) << n;
  }
  Bytes huge = Le32(0x7FFFFFFF);
  opcua::Reader r(huge.data(), huge.size());
  std::vector<opcua::Browse_result> out;
  EXPECT_FALSE(opcua::Read_browse_results(r, out));
  EXPECT_TRUE(out.empty());
}

TEST(Ua_browse, NodeIdTextsReadBackAsTheChannelParsesThem) {
  for (const char* text : {"i=85", "ns=2;i=7", "ns=3;s=Line.U1", "ns=1;g=09087e75-8e5e-499b-954f-f2a9603db28a",
                           "ns=1;b=AAE=", "ns=1;b=AAEC", "ns=1;b=AAECAw==", "ns=65535;i=4294967295"}) {
    Node_id n;
    ASSERT_TRUE(opcua::Parse_node_id(text, n)) << text;
    EXPECT_EQ(opcua::Node_id_text(n), text);
  }
}

// The test server's address space.
void Plant_tree(ua_test::Server& s) {
  s.Add_reference("i=85", "ns=2;s=Plant", 1);
  s.Add_reference("i=85", "i=2253", 1);                  // the standard's Server object
  s.Add_reference("i=2253", "i=2256", 2, 47);            // its ServerStatus
  s.Add_reference("ns=2;s=Plant", "ns=2;s=Plant.Line1", 1);
  s.Add_reference("ns=2;s=Plant", "ns=2;s=Plant.Line2", 1);
  s.Add_reference("ns=2;s=Plant", "ns=2;i=7", 2, 47);
  s.Add_reference("ns=2;s=Plant", "ns=2;s=Plant.F", 2, 47);
  s.Add_reference("ns=2;s=Plant.Line1", "ns=2;s=Plant.Line1.U", 2, 47);
  s.Add_reference("ns=2;s=Plant.Line1", "ns=2;s=Plant.Line1.I", 2, 47);
  s.Add_reference("ns=2;s=Plant.Line1", "ns=2;s=Plant", 1);  // back up: a cycle
  s.Add_reference("ns=2;s=Plant.Line1.U", "ns=2;s=Plant.Line1.U.EURange", 2, 46);  // a property
  s.Add_reference("ns=2;s=Plant.Line1.U", "ns=2;s=Plant.Line1.U.Raw", 2, 47);
  s.Add_reference("ns=2;s=Plant.Line2", "ns=2;s=Plant.Line2.P", 2, 47);
  s.Add_reference("ns=2;s=Plant.Line2", "ns=2;s=Plant.Line2.Open", 3);  // neither class asked
}
const Items Plant_items = {"ns=2;i=7",           "ns=2;s=Plant.F",         "ns=2;s=Plant.Line1.I",
                           "ns=2;s=Plant.Line1.U", "ns=2;s=Plant.Line1.U.Raw", "ns=2;s=Plant.Line2.P"};

std::string Url(int port) { return "opc.tcp://127.0.0.1:" + std::to_string(port); }

// The server's side of the end of the session comes on its own thread.
bool Eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 200 && !f(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return f();
}

TEST(Ua_browse, TheTreeGivesItsVariablesOnceAndTheSessionIsClosed) {
  ua_test::Server server;
  Plant_tree(server);
  std::string why;
  const std::optional<Items> items = opcua::Browse_variables(Url(server.Port()), {}, &why);
  ASSERT_TRUE(items) << why;
  EXPECT_EQ(*items, Plant_items);
  EXPECT_EQ(server.Browse_nexts(), 0);
  const auto asked = server.Last_browse_asked();
  EXPECT_EQ(asked.direction, 0u);
  EXPECT_EQ(asked.reference_type, 33u);
  EXPECT_EQ(asked.subtypes, 1u);
  EXPECT_EQ(asked.class_mask, 3u);
  EXPECT_EQ(asked.result_mask, 0x0Fu);
  EXPECT_EQ(asked.max_refs, 1000u);
  EXPECT_TRUE(Eventually([&] { return server.Session_closes() == 1 && server.Channel_closes() == 1; }));
}

TEST(Ua_browse, ShortAnswersAreGoneOnWithBrowseNextWithinTheServersLimit) {
  struct Case {
    uint32_t server_refs, client_refs, continuations;
    size_t per_request;
  };
  for (const Case c : {Case{1, 1000, 0, 100}, Case{0, 1, 0, 1}, Case{1, 1000, 1, 100}, Case{2, 2, 1, 3}}) {
    ua_test::Server server;
    Plant_tree(server);
    server.max_references = c.server_refs;
    server.max_continuations = c.continuations;
    opcua::Browse_limits limits;
    limits.max_references = c.client_refs;
    limits.nodes_per_request = c.per_request;
    std::string why;
    const std::optional<Items> items = opcua::Browse_variables(Url(server.Port()), limits, &why);
    ASSERT_TRUE(items) << why << " case " << c.server_refs << "/" << c.client_refs << "/" << c.continuations;
    EXPECT_EQ(*items, Plant_items);
    EXPECT_GT(server.Browse_nexts(), 0);
    EXPECT_EQ(server.Continuations_open(), 0);
  }
}

TEST(Ua_browse, TheWalkStopsAtItsCeilings) {
  ua_test::Server server;
  Plant_tree(server);
  opcua::Browse_limits limits;
  limits.max_items = 2;
  // Each time the list says that it was cut, for the picker to tell.
  bool cut = false;
  const std::optional<Items> few = opcua::Browse_variables(Url(server.Port()), limits, nullptr, &cut);
  ASSERT_TRUE(few);
  EXPECT_EQ(few->size(), 2u);
  EXPECT_TRUE(cut);
  limits = {};
  limits.max_nodes = 1;  // the Objects folder alone
  cut = false;
  const std::optional<Items> none = opcua::Browse_variables(Url(server.Port()), limits, nullptr, &cut);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(cut);
  // Room for every item: the whole list, not cut.
  limits = {};
  limits.max_items = Plant_items.size();
  const std::optional<Items> all = opcua::Browse_variables(Url(server.Port()), limits, nullptr, &cut);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, Plant_items);
  EXPECT_FALSE(cut);
}

TEST(Ua_browse, AServerThatCannotBeBrowsedSaysWhy) {
  struct Case {
    const char* name;
    std::function<void(ua_test::Server&)> set;
    const char* why;
  };
  const Case cases[] = {
      {"absent", [](ua_test::Server& s) { s.Stop(); }, "connect failed"},
      {"busy", [](ua_test::Server& s) { s.refuse_hello = true; }, "server error 0x807D0000"},
      {"secure only", [](ua_test::Server& s) { s.secure_only = true; }, "no endpoint without security"},
      {"browse refused", [](ua_test::Server& s) { s.refuse_browse = true; }, "browse refused 0x801F0000"},
      {"not a URL", nullptr, "endpoint URL not served"},
  };
  for (const Case& c : cases) {
    ua_test::Server server;
    Plant_tree(server);
    const int port = server.Port();
    if (c.set) c.set(server);
    std::string why;
    const auto t0 = std::chrono::steady_clock::now();
    const std::optional<Items> items = opcua::Browse_variables(c.set ? Url(port) : "Matrikon.OPC.Simulation", {}, &why);
    EXPECT_FALSE(items) << c.name;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    // A refusal is known at once, not at the bound.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << c.name;
  }
}

// Steady time that moves on as it is read: a bound is reached after a few
// short real waits, whatever the bound.
class Hurrying_clock : public Clock {
 public:
  Time_record Local_now() override { return base_.Local_now(); }
  Time_record Utc_now() override { return base_.Utc_now(); }
  int64_t Steady_ms() override { return steady_ += 250; }
  bool Set_local(const Time_record& t) override { return base_.Set_local(t); }

 private:
  Fake_clock base_{Time_record{2026, 12, 4, 24, 12, 0, 0, 0}};
  int64_t steady_ = 1000000;
};

TEST(Ua_browse, ASilentServerIsGivenUpAtTheBound) {
  struct Case {
    const char* name;
    std::function<void(ua_test::Server&)> set;
    int64_t connect_ms, answer_ms;
    const char* why;
  };
  // The session takes several answers while this clock hurries: the bound
  // not tried is long. The last server answers every browse, one reference
  // at a time down a long chain.
  const Case cases[] = {
      {"silent from the start", [](ua_test::Server& s) { s.silent = true; }, 3000, 60000, "no session with the server"},
      {"silent to the browse", [](ua_test::Server& s) { s.silent_browse = true; }, 60000, 3000, "no answer to a browse"},
      {"slow over all",
       [](ua_test::Server& s) {
         s.max_references = 1;
         for (int i = 0; i < 200; ++i)
           s.Add_reference(i ? "ns=2;i=" + std::to_string(i) : "i=85", "ns=2;i=" + std::to_string(i + 1), 1);
       },
       60000, 60000, "the browse took too long"},
  };
  for (const Case& c : cases) {
    ua_test::Server server;
    Plant_tree(server);
    c.set(server);
    Hurrying_clock clock;
    Set_sys_clock(&clock);
    opcua::Browse_limits limits;
    limits.connect_ms = c.connect_ms;
    limits.answer_ms = c.answer_ms;
    limits.total_ms = 100000;
    std::string why;
    const std::optional<Items> items = opcua::Browse_variables(Url(server.Port()), limits, &why);
    Set_sys_clock(nullptr);
    EXPECT_FALSE(items) << c.name;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
  }
}

// A folder of 3000 variables, given ten an answer: the walk keeps no more
// nodes than its bound, asks for no more once it is reached, and gives what
// it found; it does not go on answer after answer until its time is up.
TEST(Ua_browse, AHugeFolderEndsTheWalkAtTheNodesKept) {
  ua_test::Server server;
  for (int i = 0; i < 3000; ++i) server.Add_reference("i=85", "ns=2;i=" + std::to_string(10000 + i), 2, 47);
  server.max_references = 10;
  opcua::Browse_limits limits;
  limits.max_nodes = 50;
  std::string why;
  bool cut = false;
  const std::optional<Items> items = opcua::Browse_variables(Url(server.Port()), limits, &why, &cut);
  ASSERT_TRUE(items) << why;
  // The Objects folder is one of the nodes kept.
  EXPECT_EQ(items->size(), 49u);
  EXPECT_TRUE(cut);
  EXPECT_EQ(server.Browse_nexts(), 4) << "answers of ten up to the bound, none after";
  EXPECT_EQ(server.Browses(), 1);
}

// A node id holding a line break could not go into the object table's
// file: it is not offered, while its neighbours and what it holds are.
TEST(Ua_browse, ANodeIdWithALineBreakIsNoItem) {
  ua_test::Server server;
  server.Add_reference("i=85", "ns=2;s=Line\r\nU", 2, 47);
  server.Add_reference("i=85", "ns=2;s=Line\nI", 2, 47);
  server.Add_reference("i=85", "ns=2;s=Feeder\r", 1);
  server.Add_reference("ns=2;s=Feeder\r", "ns=2;s=Feeder.P", 2, 47);
  server.Add_reference("i=85", "ns=2;s=Line.U", 2, 47);
  std::string why;
  const std::optional<Items> items = opcua::Browse_variables(Url(server.Port()), {}, &why);
  ASSERT_TRUE(items) << why;
  EXPECT_EQ(*items, (Items{"ns=2;s=Feeder.P", "ns=2;s=Line.U"}));
}

}  // namespace
