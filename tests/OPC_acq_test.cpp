// The OPC channel thread over a scripted client: groups and items, the
// connection states, the value table with its edge cases, the server lost
// and back, and the command kinds with their write answers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Code_tables.h"
#include "core/Command_codes.h"
#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Hand_over.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/Settings_file.h"
#include "core/State_codes.h"
#include "core/Upper_channel_table.h"
#include "field/OPC_acq.h"
#include "platform/Clock.h"
#include "platform/System_layer.h"
#include "program/Shared_state.h"
#include "tests/Change_sink.h"
#include "tests/Opc_fake.h"
#include "tests/Test_folder.h"

namespace {

// Steps a comm_OPC_acq by direct calls to Pass: a test fills the channel and object tables, queues
// what the server would report in the shared fake state, and lets one pass handle it. Results are
// read from the objects' value rings, from the change records the sink collects and from the
// controller's operation type. Line and Objects have to come before Started, because the thread
// makes its groups and items from the tables when it starts, and item handles can be looked up
// only after that.
constexpr int Ch = 7;
using opc::Value_type;

// One row for Objects. The sense of sub depends on the kind: a percentage for "%_av", the member
// number in a group of four, the MOOTMISE_ID of the next object in a command chain, or that of a
// status object.
struct Spec {
  int32_t id;
  uint8_t type;
  int16_t key;
  std::string nimi;
  std::string kind;
  int32_t sub = 0;
  float min = 0, max = 0, loks = 0;
};

class Opc_line : public ::testing::Test {
 protected:
  // Table-driven tests call SetUp and TearDown again for each row, on top of the calls the
  // framework makes. So it has to start from any state: records and the class-wide state are
  // cleared here, not just the shared tables.
  void SetUp() override {
    Reset_shared_state();
    records.clear();
    comm_OPC_acq::Class_state.Reset();
    Station_active = 1;
    Current_time_record.Set(Time_record{2026, 12, 3, 16, 12, 30, 15, 250});
    Upper_channel_table[1].Protocol_code = 1;
    Upper_channel_table[1].In_use = 1;
    Field_thread::Set_wait_hook([this](int ms) { pauses.push_back(ms); });
    fake = std::make_shared<Opc_fake_state>();
    // Whatever client the thread asks for works on the same fake state, so the test can script and
    // inspect a client it never holds itself.
    Set_opc_client_factory([this](uint8_t) { return std::make_unique<Opc_fake_client>(fake); });
    // The batch mark is noted at the moment the record is sent; after the pass it is down again
    // and could no longer be checked.
    sink.routine = [this](char kind, int16_t quality, const Object_record& o, float value, uint8_t from_slot) {
      records.push_back({kind, quality, o.MOOTMISE_ID, value, from_slot, OPC_batch_busy.load()});
    };
    Set_change_record_sink(&sink);
    Set_sys_clock(&clock);
  }
  void TearDown() override {
    // The thread goes first, while the clock, the sink and the client factory it may use at its
    // end are still in place. A second call finds no thread and only clears the hooks again, which
    // the table-driven tests rely on.
    thread.reset();
    Set_sys_clock(nullptr);
    Set_change_record_sink(nullptr);
    Set_opc_client_factory(nullptr);
    Field_thread::Set_wait_hook(nullptr);
    // Undoes the Set_sys of the batch-file test.
    Set_sys(nullptr);
    Reset_shared_state();
  }
  // Slots 1..n with the Kontr 10 + k and their rates.
  void Line(std::vector<int16_t> rates, const std::string& server = "opc.tcp://127.0.0.1:4840") {
    Channel_record& ch = Channel_table[Ch];
    ch.Kanal = Ch;
    ch.Protocol_code = Protocol_opc;
    ch.In_use = 1;
    ch.KOMMENTAAR = server;
    ch.Controller_count = static_cast<uint8_t>(rates.size());
    for (size_t i = 0; i < rates.size(); ++i) {
      Controller_record& c = ch.Slot[i + 1];
      c.Kontr = static_cast<int16_t>(11 + i);
      c.In_use = 1;
      // Prot_ver carries the update rate in milliseconds. A 0 is passed on as it is, so that the
      // thread's own default can be tested.
      c.Prot_ver = rates[i];
    }
  }
  // Positions start at 1, so the table is allocated one larger than the specs: specs[0] becomes
  // Object_table[1], and a test's p is the row number counted from 1. YT_KONTR_1 = 1 names the
  // upper channel SetUp has put in use, which makes the changes of these objects queue events.
  void Objects(const std::vector<Spec>& specs) {
    Allocate_object_table(static_cast<int32_t>(specs.size()) + 1);
    Object_count = static_cast<int32_t>(specs.size());
    for (size_t i = 0; i < specs.size(); ++i) {
      Object_record& o = Object_table[i + 1];
      const Spec& s = specs[i];
      o.MOOTMISE_ID = s.id;
      o.TUUP = s.type;
      o.AT_KONTR = s.key;
      o.NIMI = s.nimi;
      o.YHIK = s.kind;
      o.AT_VALJ_TUUP = s.sub;
      o.MIN_MAST_V = s.min;
      o.MAX_MAST_V = s.max;
      o.LOKS = s.loks;
      o.KONV_TUUP = Mode_IEC_IEC;
      o.YT_KONTR_1 = 1;
    }
  }
  // By default it also plays the server's connect and runs one pass, so the controllers are
  // already working on return. With connect false the test sees the thread just after its start,
  // before any connection.
  comm_OPC_acq& Started(bool connect = true) {
    thread = std::make_unique<comm_OPC_acq>(static_cast<uint8_t>(Ch), Thread_mark{});
    thread->Start();
    if (connect) {
      fake->Queue_connected();
      thread->Pass();
    }
    return *thread;
  }
  // The handle comes from the fake by name, so this is called after Started has added the items.
  // The time stamp differs from the clock set in SetUp, which lets a test tell the item's time
  // from the station's.
  opc::Item_change Change(const std::string& nimi, Value_type t, double v, uint8_t q = opc::Quality_good) {
    opc::Item_change c;
    c.item = fake->Item_handle(nimi);
    c.value = {t, v};
    c.quality = q;
    c.time = Slot_time{45123, 7, 9, 2, 11, 26, 0};
    return c;
  }
  // The whole vector is one notification, taken in by one pass; changes meant to arrive separately
  // need separate calls.
  void Push(std::vector<opc::Item_change> changes) {
    fake->Queue_change(std::move(changes));
    thread->Pass();
  }
  // A command placed by a source: kind the object's type code.
  void Place(int k, uint16_t kind, int32_t id, const std::string& nimi, float value) {
    Controller_record& c = Channel_table[Ch].Slot[k];
    c.TC_object_id = id;
    c.TC_object_name = nimi;
    c.TC_value = value;
    c.TC_operation_type = kind;
    Channel_table[Ch].TC_request = 1;
  }
  // One field carries a command through its life: the object's type code when placed,
  // TC_in_progress while a write is unanswered, then TC_executed, TC_refused or TC_failed. The
  // tests set it back to TC_none, as a source would, before they place the next command in the
  // slot.
  uint16_t Op(int k) const { return Channel_table[Ch].Slot[k].TC_operation_type; }
  Object_record& Obj(int p) { return Object_table[static_cast<size_t>(p)]; }
  // Meaningful once a value has been stored: Newest_slot is 0 until then, which the tests use as
  // the sign that nothing was stored.
  Ring_slot Newest(int p) { return Obj(p).Object_value_ring.Get(Obj(p).Newest_slot); }
  // An object that already holds a value, so that the next one is a change.
  void Running(int p, double value) {
    // Without this the next value counts as the object's first, which is stored with an untagged
    // type and sent without its slot. The value given should differ from the one pushed next, or
    // that one is a repeat and stores nothing.
    Object_record& o = Obj(p);
    Ring_slot s;
    s.value = value;
    o.Object_value_ring.Set(1, s);
    o.Newest_slot = 1;
    o.Running = 1;
  }

  struct Rec {
    char kind;
    int16_t quality;
    int32_t id;
    float value;
    uint8_t from_slot;
    uint8_t busy;
  };
  Fake_clock clock{Time_record{2026, 12, 3, 16, 12, 30, 15, 250}};
  std::vector<int> pauses;
  std::shared_ptr<Opc_fake_state> fake;
  std::unique_ptr<comm_OPC_acq> thread;
  Function_change_sink sink;
  std::vector<Rec> records;
};

// ------------------------------------------------------------ groups and states

TEST_F(Opc_line, GroupPerSlotItemPerNamedObjectAndHalfTheFastestRate) {
  // The loop period is half the fastest rate: 300 / 2 = 150 ms. The 0 stands for 1000 ms and must
  // not win as the smallest number.
  Line({1000, 300, 0});
  // The slots have the keys 11 to 13, so the object with key 99 belongs to no group. With the
  // internal and the nameless object also left out, objects 1, 2 and 5 remain as the three items.
  Objects({{1, Type_AI, 11, "ns=2;s=U1", "float"},
           {2, Type_BI, 12, "ns=2;i=17", ""},
           {3, Type_BO_S_SE, 12, "ns=2;s=Cmd", "i_boi"},  // internal: no item
           {4, Type_AI, 12, "", ""},                      // no name: no item
           {5, Type_AI, 13, "ns=2;s=U3", ""},
           {6, Type_AI, 99, "ns=2;s=Other", ""}});
  comm_OPC_acq& t = Started(false);
  ASSERT_EQ(fake->groups.size(), 3u);
  EXPECT_EQ(fake->groups[0].name, "Group_1");
  EXPECT_EQ(fake->groups[0].rate, 1000);
  EXPECT_EQ(fake->groups[1].rate, 300);
  EXPECT_EQ(fake->groups[2].rate, 1000) << "rate 0 means 1000 ms";
  EXPECT_EQ(t.Loop_period, 150);
  ASSERT_EQ(fake->items.size(), 3u);
  EXPECT_EQ(fake->items[0].id, "ns=2;s=U1");
  EXPECT_EQ(fake->items[1].group, 2);
  EXPECT_EQ(fake->items[2].id, "ns=2;s=U3");
  EXPECT_EQ(fake->connects, std::vector<std::string>{"opc.tcp://127.0.0.1:4840"});
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(Channel_table[Ch].Slot[k].Contr_state, State_failed);
  t.Pass();
  // The pass may split its waiting into several calls on the client, so the sum is checked and not
  // a single wait.
  int32_t waited = 0;
  for (int32_t w : fake->waits) waited += w;
  EXPECT_EQ(waited, 150) << "one pass waits on the client for the loop period";
  fake->Queue_connected();
  t.Pass();
  // One connection serves the whole channel, so its three controllers change state together, here
  // and when it is lost.
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(Channel_table[Ch].Slot[k].Contr_state, State_working);
  fake->Queue_lost("socket closed");
  t.Pass();
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(Channel_table[Ch].Slot[k].Contr_state, State_failed);
}

TEST_F(Opc_line, WithoutServerNameTheThreadEndsAtOnceAndLeavesTheChannelInUse) {
  Line({1000, 1000}, "");
  Objects({{1, Type_AI, 11, "x", ""}});
  comm_OPC_acq& t = Started(false);
  // The first pass still returns true; the second returns false, which is how a thread says it has
  // ended. No connect is tried in either.
  EXPECT_TRUE(t.Pass());
  EXPECT_FALSE(t.Pass());
  EXPECT_TRUE(fake->connects.empty());
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_failed);
  EXPECT_EQ(Channel_table[Ch].In_use, 1);
}

TEST_F(Opc_line, TheEndMarksTheControllersFailedAndDisconnects) {
  Line({1000});
  Objects({{1, Type_AI, 11, "x", ""}});
  comm_OPC_acq& t = Started();
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);
  // Terminate is followed by one more pass, which returns false; the controller's state and the
  // disconnect are checked after it.
  t.Terminate();
  EXPECT_FALSE(t.Pass());
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_failed);
  EXPECT_EQ(fake->disconnects, 1);
  EXPECT_EQ(Channel_table[Ch].In_use, 1);
}

// ------------------------------------------------------------ the value table

struct Value_case {
  // The first four fields are the input: the variant's type, the object's type and kind, and the
  // value. The rest is what the slot and the change record must hold.
  Value_type vt;
  uint8_t tuup;
  std::string kind;
  double in;
  double stored;
  uint8_t type;     // in the slot
  char sent_kind;   // 0: no change record
  float sent;
  uint8_t from_slot;
};

TEST_F(Opc_line, ValueTableByVariantTypeObjectTypeAndKind) {
  // Digital values are stored as 1 for off and 2 for on, so Boolean 0 becomes 1. The kind decides
  // how an Int32 is read: "wt_op" turns 3 into on and 4 into off, "wt_gr" turns 0 into on and 9
  // into off. Upper and lower case are alike, as "FLOAT" shows. An Int32 for a digital object
  // without a kind, or a Double for one, is stored raw with type 0 and sends no record.
  const Value_case cases[] = {
      {Value_type::Boolean, Type_BI, "", 0, 1, 2, 'D', 1, 1},
      {Value_type::Boolean, Type_BI, "", 1, 2, 2, 'D', 2, 1},
      {Value_type::Int16, Type_AI, "float", -7, -7, 13, 'A', -7, 0},
      {Value_type::Int16, Type_AI, "", 12, 12, 9, 'A', 12, 0},
      {Value_type::Int32, Type_AI, "FLOAT", 70000, 70000, 13, 'A', 70000, 0},
      {Value_type::Int32, Type_AI, "", 5, 5, 9, 'A', 5, 0},
      {Value_type::Int32, Type_BI, "sp-dp", 1, 2, 4, 'D', 2, 1},
      {Value_type::Int32, Type_BI, "wt_op", 4, 1, 4, 'D', 1, 1},
      {Value_type::Int32, Type_BI, "wt_op", 3, 2, 4, 'D', 2, 1},
      {Value_type::Int32, Type_BI, "wt_gr", 0, 2, 4, 'D', 2, 1},
      {Value_type::Int32, Type_BI, "wt_gr", 9, 1, 4, 'D', 1, 1},
      {Value_type::Int32, Type_BI, "", 6, 6, 0, 0, 0, 0},
      {Value_type::Float, Type_AI, "", 1.5, 1.5, 13, 'A', 1.5f, 0},
      {Value_type::Double, Type_AI, "", 2.25, 2.25, 13, 'A', 2.25f, 0},
      {Value_type::Double, Type_BI, "", 3, 3, 0, 0, 0, 0},
  };
  for (const Value_case& c : cases) {
    // The variant's number picks the letter for the trace, so the string has to follow the order
    // of the enumerators.
    SCOPED_TRACE(std::string(1, "?BSLFD"[static_cast<int>(c.vt)]) + " " + std::to_string(c.tuup) + " " + c.kind +
                 " " + std::to_string(c.in));
    SetUp();
    Line({1000});
    Objects({{1, c.tuup, 11, "n", c.kind}});
    // No row delivers or stores -12345, so each value is a change to a running object and gets the
    // time-tagged type.
    Running(1, -12345);
    Started();
    Push({Change("n", c.vt, c.in)});
    EXPECT_EQ(Newest(1).value, c.stored);
    EXPECT_EQ(Newest(1).type_id, c.type);
    EXPECT_EQ(Newest(1).cause, 3);
    EXPECT_EQ(Newest(1).time.Milliseconds, 45123) << "the item's time stamp";
    EXPECT_EQ(Newest(1).time.Source, Slot_source_device);
    if (c.sent_kind == 0) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].kind, c.sent_kind);
      EXPECT_EQ(records[0].value, c.sent);
      EXPECT_EQ(records[0].quality, 1);
      EXPECT_EQ(records[0].from_slot, c.from_slot);
      EXPECT_EQ(records[0].busy, 1) << "stored while the batch mark is up";
    }
    // The mark is up while the record is sent and must be down again when the pass is over, or
    // readers would take the batch as still being written.
    EXPECT_EQ(OPC_batch_busy, 0);
    TearDown();
  }
}

TEST_F(Opc_line, CombinationsOutsideTheTableAreIgnored) {
  Line({1000});
  Objects({{1, Type_AI, 11, "a", ""}, {2, Type_BI, 11, "b", ""}, {3, Type_II, 11, "c", ""}});
  Started();
  // An Int16 does not fit a digital object although an Int32 does, and the Type_II object takes
  // nothing here. The objects have never had a value, so even a first value of the wrong type must
  // leave Newest_slot at 0.
  Push({Change("a", Value_type::Boolean, 1), Change("b", Value_type::Float, 1), Change("b", Value_type::Int16, 1),
        Change("c", Value_type::Double, 1), Change("a", Value_type::Other, 1)});
  for (int p = 1; p <= 3; ++p) EXPECT_EQ(Obj(p).Newest_slot, 0);
  EXPECT_TRUE(records.empty());
}

// A status without a value (as for a node deleted while monitored): a Bad
// one leaves the object its last value, invalid, sent and queued as a
// change; an uncertain or good one, or one for an object without a value
// yet, changes nothing.
TEST_F(Opc_line, ABadStatusWithoutAValueMarksTheObjectInvalidWithTheValueItHad) {
  Line({1000});
  Objects({{1, Type_AI, 11, "a", ""}, {2, Type_BI, 11, "b", ""}, {3, Type_BI, 11, "c", ""}});
  Started();
  Push({Change("a", Value_type::Float, 12.5), Change("b", Value_type::Boolean, 1)});
  ASSERT_EQ(Newest(1).quality, 0);
  // The two first values have sent records of their own; they are dropped so that the following
  // checks count just what the status changes cause.
  records.clear();
  // Three cases that change nothing, in one pass: uncertain and good without a value, and a bad
  // status for object 3, which has no value that could be marked.
  Push({Change("a", Value_type::Other, 0, opc::Quality_uncertain), Change("b", Value_type::Other, 0, opc::Quality_good),
        Change("c", Value_type::Other, 0, opc::Quality_bad)});
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(Obj(3).Newest_slot, 0) << "nothing to mark";
  const int32_t before = Event_ring_write_index;
  Push({Change("a", Value_type::Other, 0, opc::Quality_bad), Change("b", Value_type::Other, 0, opc::Quality_bad)});
  EXPECT_EQ(Newest(1).value, 12.5);
  // The bit 0x80 marks the slot invalid while its value stays, so the centres still get the last
  // 12.5 and the last "on".
  EXPECT_EQ(Newest(1).quality & 0x80, 0x80);
  EXPECT_EQ(Newest(2).value, 2) << "on, as it was";
  EXPECT_EQ(Newest(2).quality & 0x80, 0x80);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, 'A');
  EXPECT_EQ(records[0].value, 12.5f);
  EXPECT_EQ(records[1].kind, 'D');
  EXPECT_EQ(records[1].value, 2);
  EXPECT_NE(Event_ring_write_index, before) << "queued for the centres";
}

TEST_F(Opc_line, FirstValueIsSentWithoutItsTimeTagAndQueuesAnEvent) {
  Line({1000});
  Objects({{1, Type_BI, 11, "b", ""}});
  Started();
  const int32_t before = Event_ring_write_index;
  // Running is not called here, so this is the object's first value: stored with type 1 and sent
  // with from_slot 0. The second push gets type 2, the time-tagged one.
  Push({Change("b", Value_type::Boolean, 1)});
  EXPECT_EQ(Newest(1).value, 2);
  EXPECT_EQ(Newest(1).type_id, 1) << "a first value is untagged";
  EXPECT_EQ(Obj(1).Running, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].value, 2) << "single points go as stored: 2 is on";
  EXPECT_EQ(records[0].from_slot, 0);
  EXPECT_NE(Event_ring_write_index, before);
  Push({Change("b", Value_type::Boolean, 0)});
  EXPECT_EQ(Newest(1).value, 1);
  EXPECT_EQ(Newest(1).type_id, 2);
  EXPECT_EQ(records.back().value, 1);
}

TEST_F(Opc_line, ALargeNotificationIsStoredInItsOrderWithUnknownItemsAndRepeatsAmongIt) {
  // Far more changes than the thread looks ahead, items in no order, one
  // item twice, handles no item has, and an object of another controller.
  Line({1000});
  std::vector<Spec> specs;
  for (int32_t i = 1; i <= 60; ++i) specs.push_back({i, Type_AI, 11, "n" + std::to_string(i), ""});
  specs.push_back({61, Type_AI, 12, "other", ""});
  Objects(specs);
  Started();
  std::vector<opc::Item_change> changes;
  std::vector<int32_t> order;
  for (int32_t k = 0; k < 60; ++k) {
    // 37 and 60 have no common factor, so k from 0 to 59 gives each id from 1 to 60 once, in a
    // mixed order: 1, 38, 15 and so on.
    const int32_t id = (k * 37) % 60 + 1;
    changes.push_back(Change("n" + std::to_string(id), Value_type::Double, id * 10.0));
    order.push_back(id);
    // True for k = 4, 13, 22 up to 58. The copy keeps a proper value and gets a handle no item
    // has, 0 for an even k and 100000 for an odd one, so a wrong lookup would show as an extra
    // record.
    if (k % 9 == 4) {
      opc::Item_change unknown = changes.back();
      unknown.item = k % 2 == 0 ? 0 : 100000;
      changes.push_back(unknown);
    }
  }
  changes.push_back(Change("n5", Value_type::Double, 5.5));
  order.push_back(5);
  changes.push_back(Change("other", Value_type::Double, 1));
  Push(changes);
  // 61 records are due: the 60 ids and the repeat of n5. The unknown handles and the object of
  // controller 12, which is not on this line, add none.
  ASSERT_EQ(records.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(records[i].id, order[i]) << i;
    // The last record is the repeat with 5.5; the earlier one for the same object still has to
    // carry 50, so the two changes may not be merged.
    EXPECT_EQ(records[i].value, i + 1 == order.size() ? 5.5f : order[i] * 10.0f) << i;
  }
  for (int32_t p = 1; p <= 60; ++p) EXPECT_EQ(Newest(p).value, p == 5 ? 5.5 : p * 10.0) << p;
  EXPECT_EQ(Obj(5).Newest_slot, 2) << "both of its changes stored";
  EXPECT_EQ(Obj(61).Newest_slot, 0) << "not an item of this channel";
  EXPECT_EQ(Newest_event_entry(), 5) << "the last change's event last";
}

TEST_F(Opc_line, EventsGoByTheObjectsDestinationWhateverItsConversionMode) {
  Upper_channel_table[1].Kanal = 1;
  Line({1000});
  Objects({{1, Type_AI, 11, "a", ""}, {2, Type_AI, 11, "b", ""}});
  // Object 1 has no conversion mode but has a destination, object 2 the reverse. The first must
  // queue an event and the second must not, though its value is stored.
  Obj(1).KONV_TUUP = Mode_none;
  Obj(2).YT_KONTR_1 = 0;  // no destination
  Running(1, 0);
  Running(2, 0);
  Started();
  const int32_t before = Event_ring_write_index;
  Push({Change("a", Value_type::Float, 1)});
  EXPECT_NE(Event_ring_write_index, before);
  EXPECT_EQ(Newest_event_entry(), 1);
  const int32_t after = Event_ring_write_index;
  Push({Change("b", Value_type::Float, 1)});
  EXPECT_EQ(Event_ring_write_index, after);
  EXPECT_EQ(Newest(2).value, 1) << "stored all the same";
}

TEST_F(Opc_line, QualityRepeatAndQualityChange) {
  Line({1000});
  Objects({{1, Type_AI, 11, "a", ""}});
  Running(1, 0);
  Started();
  Push({Change("a", Value_type::Float, 4, 0x40)});
  EXPECT_EQ(Newest(1).quality, 0x40) << "uncertain";
  // The quality word keeps its 0x01 beside the 0x40 of an uncertain value, hence 0x41.
  EXPECT_EQ(records.back().quality, 0x41);
  const uint8_t slot = Obj(1).Newest_slot;
  const int32_t changes = Obj(1).MUUTUSI;
  Push({Change("a", Value_type::Float, 4, 0x40)});
  EXPECT_EQ(Obj(1).Newest_slot, slot) << "a repeat stores nothing";
  EXPECT_EQ(Obj(1).MUUTUSI, changes);
  EXPECT_EQ(records.size(), 2u) << "but is sent again";
  // The value is still 4, so the quality alone makes this a change: it takes a new slot, with
  // cause 1 where a changed value gives cause 3.
  Push({Change("a", Value_type::Float, 4, 0xC0)});
  EXPECT_NE(Obj(1).Newest_slot, slot);
  EXPECT_EQ(Newest(1).quality, 0);
  EXPECT_EQ(Newest(1).cause, 1) << "the same value with another quality";
}

// A value the server calls bad cannot be used: it is stored invalid (IEC
// IV), not merely not topical as an uncertain one, and the quality word and
// the change record say invalid; a good value after it is valid again.
TEST_F(Opc_line, ABadValueIsInvalidAnUncertainOneNotTopical) {
  // The top two bits of the item's quality decide and the lower ones are ignored: 0xD8 & 0xC0 is
  // 0xC0, good; 0x54 & 0xC0 is 0x40, uncertain; 0x18 & 0xC0 is 0, bad. Slot and quality word have
  // codes of their own, bad being 0x80 in the one and 0x200 in the other.
  const struct {
    const char* name;
    uint8_t item_quality;
    int16_t slot_quality;
    int16_t word;
  } cases[] = {
      {"good", 0xC0, 0x00, 0x01},      {"good, limit bits", 0xD8, 0x00, 0x01},
      {"uncertain", 0x40, 0x40, 0x41}, {"uncertain, sub-status", 0x54, 0x40, 0x41},
      {"bad", 0x00, 0x80, 0x200},      {"bad, sub-status", 0x18, 0x80, 0x200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Line({1000});
    Objects({{1, Type_AI, 11, "a", ""}, {2, Type_BI, 11, "b", ""}});
    Running(1, 0);
    // The Boolean 1 pushed below is stored as 2, so starting from 1 makes it a change whatever its
    // quality.
    Running(2, 1);
    Started();
    Push({Change("a", Value_type::Float, 4, c.item_quality), Change("b", Value_type::Boolean, 1, c.item_quality)});
    for (int p : {1, 2}) {
      SCOPED_TRACE(p);
      EXPECT_EQ(Newest(p).quality, c.slot_quality);
      EXPECT_EQ(Obj(p).Quality_word, c.word);
    }
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].quality, c.word);
    EXPECT_EQ(records[1].quality, c.word);
    Push({Change("a", Value_type::Float, 4, 0xC0)});
    EXPECT_EQ(Newest(1).quality, 0);
    EXPECT_EQ(Obj(1).Quality_word, 0x01);
    TearDown();
  }
}

TEST_F(Opc_line, NormalisedValueIsHeldWithinTheRange) {
  // The rows agree with the value divided by max and held within -1 to 1: 50 of 0..200 gives 0.25,
  // -100 gives -0.5, and 900 gives 4.5, cut to 1. A range of no width, 5..5, gives 0 and not a
  // clamped 77 / 5.
  const struct {
    float min, max;
    double in, out;
  } cases[] = {{-100, 100, 0, 0}, {-100, 100, 150, 1}, {-100, 100, -150, -1}, {-100, 100, 50, 0.5},
               {0, 200, 50, 0.25}, {0, 200, -100, -0.5}, {0, 200, 900, 1},    {5, 5, 77, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.min) + ".." + std::to_string(c.max) + " " + std::to_string(c.in));
    SetUp();
    Line({1000});
    Objects({{1, Type_AI, 11, "a", "norm", 0, c.min, c.max}});
    Running(1, -12345);
    Started();
    Push({Change("a", Value_type::Double, c.in)});
    EXPECT_DOUBLE_EQ(Newest(1).value, c.out);
    EXPECT_EQ(Newest(1).type_id, 9);
    ASSERT_EQ(records.size(), 1u);
    // Scaling applies to the stored slot alone; the change record carries the value as it came,
    // outside the range too.
    EXPECT_EQ(records[0].value, static_cast<float>(c.in)) << "the servers get the engineering value";
    TearDown();
  }
}

TEST_F(Opc_line, PercentPositionIsOnWithinTheBand) {
  Line({1000});
  // 40 % of the range 0..500 is the target 200. 200.004 is 0.004 away and counts as on, 200.01 is
  // 0.01 away and counts as off.
  Objects({{1, Type_BI, 11, "p", "%_av", 40, 0, 500, 50}});  // target 200, band 0.005
  Running(1, 0);
  Started();
  Push({Change("p", Value_type::Double, 200.004)});
  EXPECT_EQ(Newest(1).value, 2);
  Push({Change("p", Value_type::Double, 200.01)});
  EXPECT_EQ(Newest(1).value, 1);
  EXPECT_EQ(Newest(1).type_id, 2);
}

TEST_F(Opc_line, GroupOfFourCombinesMembersOneAndThree) {
  Line({1000});
  // Here sub is the place in the group. The fifth object holds the combined state; it has no name,
  // so no item is made for it and its value comes from the members alone.
  Objects({{1, Type_BI, 11, "m1", "4xi_a", 1},
           {2, Type_BI, 11, "m2", "4xi_a", 2},
           {3, Type_BI, 11, "m3", "4xi_a", 3},
           {4, Type_BI, 11, "m4", "4xi_a", 4},
           {5, Type_BI, 11, "", "4xi_a", 5}});
  // All start as off, so member 3 going on is enough to turn the combined state on, and its going
  // off turns it off again.
  for (int p = 1; p <= 5; ++p) Running(p, 1);
  Started();
  Push({Change("m3", Value_type::Int32, 1)});
  EXPECT_EQ(Newest(3).value, 2);
  EXPECT_EQ(Newest(3).type_id, 3);
  EXPECT_EQ(Newest(3).cause, 1);
  EXPECT_EQ(Newest(1).value, 1) << "the other members are stored again with their values";
  EXPECT_EQ(Newest(5).value, 2);
  EXPECT_EQ(Newest(5).type_id, 4);
  ASSERT_EQ(records.size(), 1u) << "only the combined state is sent";
  EXPECT_EQ(records[0].id, 5);
  EXPECT_EQ(records[0].value, 2);
  Push({Change("m3", Value_type::Int32, 0)});
  EXPECT_EQ(Newest(5).value, 1);
}

TEST_F(Opc_line, ALostServerMarksItsObjectsInvalidOnceAndTheirFirstValuesMakeThemValid) {
  Line({1000});
  Objects({{1, Type_AI, 11, "a", ""}, {2, Type_BI, 11, "b", ""}});
  Started();
  Push({Change("a", Value_type::Float, 4), Change("b", Value_type::Boolean, 1)});
  records.clear();
  fake->Queue_lost("Bad_ConnectionClosed");
  thread->Pass();
  // A second loss with no connect in between must add no records: the objects are already marked.
  fake->Queue_lost("Bad_ConnectionClosed");
  thread->Pass();
  ASSERT_EQ(records.size(), 2u) << "marked once";
  EXPECT_TRUE(Obj(1).Quality_word & 0x02);
  EXPECT_TRUE(Newest(1).quality & 0x40);
  EXPECT_TRUE(Obj(2).Quality_word & 0x02);
  fake->Queue_connected();
  thread->Pass();
  records.clear();
  // Taken after the loss, so it is the slot with the not-topical mark. The 4 that follows equals
  // the value in it, and is stored again because the quality differs.
  const uint8_t slot = Obj(1).Newest_slot;
  Push({Change("a", Value_type::Float, 4)});
  EXPECT_NE(Obj(1).Newest_slot, slot) << "the same value is stored again";
  EXPECT_EQ(Newest(1).quality, 0);
  EXPECT_FALSE(Obj(1).Quality_word & 0x02);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].quality, 1);
}

// ------------------------------------------------------------ commands

class Opc_commands : public Opc_line {
 protected:
  // The numbers beside the rows are the positions that Newest and Obj take; the commands name an
  // object by its id. Sub links the chains: 100 leads to 101, and 108 to 109, 110 and 111, with 0
  // ending a chain. For "i_boi" and "ao_cn" it names the status object 200, at position 6.
  void SetUp() override {
    Opc_line::SetUp();
    Line({1000, 1000});
    Objects({{100, Type_BO_S_SE, 11, "c2a", "2xbo", 101},       // 1
             {101, Type_BO_S_SE, 11, "c2b", "", 0},             // 2
             {102, Type_BO_S_SE, 11, "cpct", "%_av", 40, 0, 500},  // 3
             {103, Type_BO_S_SE, 11, "cfav", "f_av", 0, 0, 75},    // 4
             {104, Type_BO_S_SE, 11, "cboi", "i_boi", 200},     // 5
             {200, Type_BI_SGL, 11, "st", ""},                  // 6: status of i_boi and ao_cn
             {105, Type_BO_S_SE, 11, "cex", "ex_b1"},           // 7
             {106, Type_AO, 11, "cao", "ao_cn", 200},           // 8
             {107, Type_AO, 12, "sp2", ""},                     // 9
             {108, Type_BO_S_SE, 11, "c4a", "4xbo", 109},       // 10
             {109, Type_BO_S_SE, 11, "c4b", "", 110},           // 11
             {110, Type_BO_S_SE, 11, "c4c", "", 111},           // 12
             {111, Type_BO_S_SE, 11, "c4d", "", 0}});           // 13
    Started();
  }
  std::vector<std::pair<std::string, double>> Writes() const {
    std::vector<std::pair<std::string, double>> w;
    for (const auto& x : fake->writes) w.push_back({x.item, x.value});
    return w;
  }
  // Answers the latest write by its id, so a write must have been made. The pass that takes a good
  // answer also sends the chain's next write, so calling this repeatedly walks through the chain.
  void Answer(bool good) {
    fake->Queue_write_answer(fake->writes.back().id, good);
    thread->Pass();
  }
};

TEST_F(Opc_commands, ChainOfTwoWritesEachAnsweredBeforeTheNext) {
  fake->connected = true;
  Place(1, Type_BO_S_SE, 100, "c2a", 1);
  thread->Pass();
  EXPECT_EQ(Op(1), TC_in_progress);
  // The channel's count is set while a command runs and must be back at 0 when it ends.
  EXPECT_EQ(Channel_table[Ch].TC_time_count, 16);
  EXPECT_EQ(Writes(), (std::vector<std::pair<std::string, double>>{{"c2a", 1}}));
  Answer(true);
  // The second object of the pair gets the opposite of the command, 0 after 1, and only once the
  // first write has been answered.
  EXPECT_EQ(Writes(), (std::vector<std::pair<std::string, double>>{{"c2a", 1}, {"c2b", 0}}));
  // The command object itself records the outcome: cause 10 for a write that was carried out, 71
  // for a refused one.
  EXPECT_EQ(Newest(1).cause, 10);
  EXPECT_EQ(Op(1), TC_in_progress) << "not done before the second write is";
  Answer(true);
  EXPECT_EQ(Op(1), TC_executed);
  EXPECT_EQ(Newest(2).cause, 10);
  EXPECT_EQ(Newest(2).value, 0);
  EXPECT_EQ(Channel_table[Ch].TC_time_count, 0);
}

TEST_F(Opc_commands, ARefusedSecondWriteEndsTheChainRefused) {
  fake->connected = true;
  Place(1, Type_BO_S_SE, 100, "c2a", 0);
  thread->Pass();
  Answer(true);
  EXPECT_EQ(Writes().back(), (std::pair<std::string, double>{"c2b", 1}));
  Answer(false);
  EXPECT_EQ(Op(1), TC_refused);
  EXPECT_EQ(Newest(2).cause, 71);
  // A refused write puts the controller in the failed state, and the next connect report brings it
  // back to working.
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_failed) << "until the next connect";
  fake->Queue_connected();
  thread->Pass();
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);
}

TEST_F(Opc_commands, FourWayChainWritesOppositeSameOpposite) {
  fake->connected = true;
  Place(1, Type_BO_S_SE, 108, "c4a", 1);
  thread->Pass();
  // Four answers for four writes: the first three each release the next one, the last one
  // completes the command.
  for (int i = 0; i < 4; ++i) Answer(true);
  EXPECT_EQ(Writes(), (std::vector<std::pair<std::string, double>>{{"c4a", 1}, {"c4b", 0}, {"c4c", 1}, {"c4d", 0}}));
  EXPECT_EQ(Op(1), TC_executed);
}

TEST_F(Opc_commands, FirstWriteValueByKind) {
  const struct {
    uint16_t kind;
    int32_t id;
    std::string nimi;
    float tc;
    // For "%_av" on means 40 % of 500, which is 200, and off the maximum 500; for "f_av" on means
    // the maximum 75 and off 0. The "ao_cn" value goes out as given, since its status object has
    // no value here that would refuse it.
    double written;
  } cases[] = {{Type_BO_S_SE, 102, "cpct", 1, 200}, {Type_BO_S_SE, 102, "cpct", 0, 500},
               {Type_BO_S_SE, 103, "cfav", 1, 75},  {Type_BO_S_SE, 103, "cfav", 0, 0},
               {Type_AO, 106, "cao", 12.5f, 12.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nimi + " " + std::to_string(c.tc));
    // Emptied so that the write of this row stands at index 0.
    fake->writes.clear();
    fake->connected = true;
    Place(1, c.kind, c.id, c.nimi, c.tc);
    thread->Pass();
    ASSERT_EQ(fake->writes.size(), 1u);
    EXPECT_EQ(fake->writes[0].item, c.nimi);
    EXPECT_DOUBLE_EQ(fake->writes[0].value, c.written);
    Answer(true);
    EXPECT_EQ(Op(1), TC_executed);
    Channel_table[Ch].Slot[1].TC_operation_type = TC_none;  // the source has read it
  }
}

TEST_F(Opc_commands, InternalIndicationChangesItsStatusObjectOrFindsItShown) {
  fake->connected = true;
  // The status object shows on, so a command for off has something to change: it is stored as 1
  // there without any write to the server.
  Running(6, 2);
  Place(1, Type_BO_S_SE, 104, "cboi", 0);
  thread->Pass();
  EXPECT_EQ(Op(1), TC_executed);
  EXPECT_EQ(Newest(6).value, 1);
  EXPECT_EQ(Newest(6).cause, 3);
  EXPECT_EQ(Newest(6).type_id, 2);
  EXPECT_EQ(Newest(5).cause, 10);
  EXPECT_TRUE(fake->writes.empty());
  Channel_table[Ch].Slot[1].TC_operation_type = TC_none;
  // The slots are remembered to show that repeating the command stores nothing, neither on the
  // status object nor on the command object, while the source still gets its answer.
  const uint8_t status_slot = Obj(6).Newest_slot;
  const uint8_t command_slot = Obj(5).Newest_slot;
  Place(1, Type_BO_S_SE, 104, "cboi", 0);
  thread->Pass();
  EXPECT_EQ(Op(1), TC_executed) << "already shown: confirmed, not left waiting";
  EXPECT_EQ(Obj(6).Newest_slot, status_slot);
  EXPECT_EQ(Obj(5).Newest_slot, command_slot);
}

TEST_F(Opc_commands, BatchFileBySelector) {
  Test_folder folder;
  Recording_system sys;
  Set_sys(&sys);
  Conf.data_path = folder.Path();
  for (const char* f : {"cmd_1_on.bat", "cmd_1_off.bat"}) {
    folder.Write(f, "#!/bin/sh\n");
    chmod((folder / f).c_str(), 0755);
  }
  fake->connected = true;
  // The 1 of "ex_b1" goes into the file's name and the value picks the ending: 1 starts
  // cmd_1_on.bat and 0 cmd_1_off.bat. A 4 fits neither, so the command is refused and nothing is
  // started.
  const struct {
    float tc;
    uint16_t result;
    const char* file;
  } cases[] = {{1, TC_executed, "cmd_1_on.bat"}, {0, TC_executed, "cmd_1_off.bat"}, {4, TC_refused, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tc);
    sys.Clear();
    Place(1, Type_BO_S_SE, 105, "cex", c.tc);
    thread->Pass();
    EXPECT_EQ(Op(1), c.result);
    const std::vector<std::string> calls = sys.Calls();
    if (c.file) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0], "start " + (folder / c.file) + " in ");
      EXPECT_EQ(Newest(7).cause, 10);
    } else {
      EXPECT_TRUE(calls.empty());
    }
    Channel_table[Ch].Slot[1].TC_operation_type = TC_none;
  }
  sys.start_ok = false;
  Place(1, Type_BO_S_SE, 105, "cex", 1);
  thread->Pass();
  // A command that was in order but could not be carried out ends as failed, unlike the unfit
  // value above, which is refused.
  EXPECT_EQ(Op(1), TC_failed) << "a batch file that does not start";
}

TEST_F(Opc_commands, RefusalsWithoutAWrite) {
  fake->connected = true;
  // Object 200 at position 6 showing 2 is what blocks the "ao_cn" command; the same command goes
  // through when the status has no value.
  Running(6, 2);
  Place(1, Type_AO, 106, "cao", 3);
  thread->Pass();
  EXPECT_EQ(Op(1), TC_refused) << "its status object shows 2";
  EXPECT_EQ(Newest(8).cause, 71);
  Channel_table[Ch].Slot[1].TC_operation_type = TC_none;
  Place(1, Type_BO_S_SE, 555, "nothing", 1);
  thread->Pass();
  EXPECT_EQ(Op(1), TC_refused) << "no command object";
  Channel_table[Ch].Slot[1].TC_operation_type = TC_none;
  // The client turns the write down at the call, so there is no answer to wait for: the same pass
  // ends the command and marks the controller failed.
  fake->refuse_writes = true;
  Place(1, Type_BO_S_SE, 103, "cfav", 1);
  thread->Pass();
  EXPECT_EQ(Op(1), TC_refused) << "a write that cannot start";
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_failed);
  EXPECT_TRUE(fake->writes.empty());
}

TEST_F(Opc_commands, AWriteNeverAnsweredFailsAfterTenSecondsAndItsLateAnswerIsIgnored) {
  fake->connected = true;
  Place(1, Type_BO_S_SE, 103, "cfav", 1);
  thread->Pass();
  // Kept because later writes will have other ids, and the answer to this one is sent after its
  // command has ended.
  const int32_t first = fake->writes.back().id;
  // The limit is 10000 ms exactly: at 9999 the command still waits, and 1 ms more fails it.
  clock.Advance_ms(9999);
  thread->Pass();
  EXPECT_EQ(Op(1), TC_in_progress);
  clock.Advance_ms(1);
  thread->Pass();
  EXPECT_EQ(Op(1), TC_failed);
  Channel_table[Ch].Slot[1].TC_operation_type = TC_none;
  Place(1, Type_BO_S_SE, 102, "cpct", 1);
  thread->Pass();
  EXPECT_EQ(Op(1), TC_in_progress);
  // A negative answer is used on purpose of contrast: taken for the new write, it would refuse the
  // command and put the controller in the failed state. The write's id has to match.
  fake->Queue_write_answer(first, false);
  thread->Pass();
  EXPECT_EQ(Op(1), TC_in_progress) << "the old write's answer does not end the new command";
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);
  Answer(true);
  EXPECT_EQ(Op(1), TC_executed);
}

TEST_F(Opc_commands, OneAtATimeAndTheNextSlotWithoutANewRequest) {
  fake->connected = true;
  Place(1, Type_BO_S_SE, 103, "cfav", 1);
  Place(2, Type_AO, 107, "sp2", 42);
  thread->Pass();
  ASSERT_EQ(fake->writes.size(), 1u);
  EXPECT_EQ(Op(2), Type_AO) << "waits";
  Answer(true);
  EXPECT_EQ(Op(1), TC_executed);
  // The request is already cleared while slot 2 still holds its type code, so the next pass has to
  // find the waiting command by looking at the slots; a thread that went by the request alone
  // would leave it there.
  EXPECT_EQ(Channel_table[Ch].TC_request, 0);
  thread->Pass();
  ASSERT_EQ(fake->writes.size(), 2u);
  EXPECT_EQ(fake->writes[1].item, "sp2");
  Answer(true);
  EXPECT_EQ(Op(2), TC_executed);
}

TEST_F(Opc_commands, LostConnectionEndsTheWriteAndFailsWritesUntilBackButNotInternalCommands) {
  fake->connected = true;
  Place(1, Type_BO_S_SE, 103, "cfav", 1);
  thread->Pass();
  fake->Queue_lost("Bad_Timeout");
  thread->Pass();
  // The answer can no longer come, so the command fails at once instead of running into the
  // ten-second limit.
  EXPECT_EQ(Op(1), TC_failed);
  Channel_table[Ch].Slot[1].TC_operation_type = TC_none;
  Place(1, Type_BO_S_SE, 103, "cfav", 1);
  thread->Pass();
  EXPECT_EQ(Op(1), TC_failed) << "no server to write to";
  // Still the one write from before the loss: the second command failed without reaching the
  // client.
  EXPECT_EQ(fake->writes.size(), 1u);
  EXPECT_EQ(Newest(4).cause, 0) << "nothing stored on the command object";
  Channel_table[Ch].Slot[1].TC_operation_type = TC_none;
  // On is set first so that the command for off is a real change, carried out while the server is
  // still away.
  Running(6, 2);
  Place(1, Type_BO_S_SE, 104, "cboi", 0);
  thread->Pass();
  EXPECT_EQ(Op(1), TC_executed) << "an internal indication needs no server";
  EXPECT_EQ(Newest(6).value, 1);
}

}  // namespace
