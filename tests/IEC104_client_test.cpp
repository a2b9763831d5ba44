// The master's IEC-104 client against a controlled station written here
// from IEC 60870-5-104 on loopback: the APDUs it sends byte for byte, and
// what it does with what the station sends. Time passes through the
// channel's tick counters; the thread's own pauses go to the wait hook.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "codec/IEC104_apci.h"
#include "core/Code_tables.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/Ticks.h"
#include "core/Upper_channel_table.h"
#include "core/Settings_file.h"
#include "iec_master/IEC_104_client.h"
#include "platform/Clock.h"
#include "program/Shared_state.h"
#include "tests/IEC_master_fixture.h"
#include "tests/Loopback_server.h"
#include "tests/Test_folder.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes Startdt_act = {0x68, 0x04, 0x07, 0x00, 0x00, 0x00};
const Bytes Startdt_con = {0x68, 0x04, 0x0B, 0x00, 0x00, 0x00};
const Bytes Stopdt_act = {0x68, 0x04, 0x13, 0x00, 0x00, 0x00};
const Bytes Testfr_act = {0x68, 0x04, 0x43, 0x00, 0x00, 0x00};
const Bytes Testfr_con = {0x68, 0x04, 0x83, 0x00, 0x00, 0x00};

Bytes S_frame(uint16_t nr) {
  return {0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>(nr << 1), static_cast<uint8_t>(nr >> 7)};
}
Bytes I_frame(uint16_t ns, uint16_t nr, const Bytes& asdu) {
  Bytes f = {0x68,
             static_cast<uint8_t>(asdu.size() + 4),
             static_cast<uint8_t>(ns << 1),
             static_cast<uint8_t>(ns >> 7),
             static_cast<uint8_t>(nr << 1),
             static_cast<uint8_t>(nr >> 7)};
  f.insert(f.end(), asdu.begin(), asdu.end());
  return f;
}
// C_IC_NA_1, activation, common address 1 (two octets), IOA 0, QOI 20.
const Bytes Gi_asdu = {100, 1, 6, 0, 1, 0, 0, 0, 0, 20};
// M_SP_TB_1, spontaneous, common address 1, IOA 10, on, CP56Time2a.
Bytes Single_point(uint8_t value) { return {30, 1, 3, 0, 1, 0, 10, 0, 0, value, 0x10, 0x27, 5, 6, 7, 8, 26}; }

class IEC104_client : public IEC_master_line {
 protected:
  void SetUp() override {
    Reset_shared_state();
    IEC_master_line::SetUp();
    Allocate_object_table(4);
    Object_count = 3;
    Configure();
  }
  void TearDown() override {
    thread.reset();
    Allocate_object_table(1);
    IEC_master_line::TearDown();
  }
  void Configure() {
    Channel_record& ch = Line(Protocol_iec_tcp_ip, 1, 1, Prot_ver_IEC_104);
    ch.TELEFONI_NR = "127.0.0.1";
    ch.Port = static_cast<int16_t>(device.Port());
    Controller_record& c = ch.Slot[1];
    c.ASDU_aadr_pikkus = 2;
    c.Inf_Obj_aadr_pikkus = 3;
    Timer_104_idle[Ch] = 0;
    Timer_104_ack[Ch] = 0;
  }
  Client_104& Session() { return thread->Client104(); }
  // What the client sent since the last look, waiting at most 2 s for at
  // least n octets.
  Bytes Take(size_t n = 0) {
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    do {
      device.Poll(n == 0 ? 20 : 10);
      if (device.Accepted() == 0) continue;
      got = device.Last_received();
    } while (got.size() < n && std::chrono::steady_clock::now() < end);
    device.Clear_received();
    return got;
  }
  void Device_sends(const Bytes& b) {
    device.Poll(0);
    ASSERT_TRUE(device.Send(b));
  }
  // One send of the step machine: the GI frame, or none.
  void Send_gi() {
    const int32_t n = thread->Build_interrogation(1, 20, 6, 0);
    thread->Network_send(thread->Send_buffer(1), n, 1);
  }
  void Send_nothing() {
    thread->Send_buffer(1)[0] = 0;
    thread->Network_send(thread->Send_buffer(1), 0, 1);
  }
  // Connected and STARTDT confirmed.
  void Started_transfer() {
    Started();
    ASSERT_TRUE(thread->Client_104_connected());
    Send_nothing();
    ASSERT_EQ(Take(6), Startdt_act);
    Device_sends(Startdt_con);
    Send_nothing();
    ASSERT_EQ(Channel_table[Ch].Data_transfer_on, 1);
    Take();
  }
  bool Device_sees_end() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
      device.Poll(10);
      if (device.Accepted() > 0 && device.Ended(device.Accepted() - 1)) return true;
    }
    return false;
  }
  Loopback_server device;
};

TEST_F(IEC104_client, StartdtFirstThenTheFrameBuiltMeanwhileAsAnIFrame) {
  Started();
  ASSERT_TRUE(thread->Client_104_connected());
  Send_gi();
  EXPECT_EQ(Take(6), Startdt_act);
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_not_yet_known);
  // A second send while the confirmation is awaited repeats nothing.
  Send_gi();
  EXPECT_EQ(Take(), Bytes{});
  Device_sends(Startdt_con);
  Send_nothing();
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, Contr_state_transfer_from_unknown);
  // Both interrogations built while STARTDT was pending go out, in order.
  Bytes both = I_frame(0, 0, Gi_asdu);
  const Bytes second = I_frame(1, 0, Gi_asdu);
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(Take(both.size()), both);
  EXPECT_EQ(Session().Send_sequence, 2);
}

TEST_F(IEC104_client, SpontaneousDataReachesTheObjectAndIsAcknowledged) {
  Object_record& o = Master_single_point(1, 10);
  Started_transfer();
  Device_sends(I_frame(0, 0, Single_point(1)));
  Send_nothing();
  EXPECT_EQ(Session().Receive_sequence, 1);
  const Ring_slot s = o.Object_value_ring.Get(o.Newest_slot);
  EXPECT_EQ(s.value, 2);  // the objects keep a single point on as 2
  EXPECT_EQ(s.type_id, 30);
  // A single I-frame is acknowledged once t2 (1 s) has passed.
  EXPECT_EQ(Take(), Bytes{});
  Timer_104_ack[Ch] = 2;
  Send_nothing();
  EXPECT_EQ(Take(6), S_frame(1));
  EXPECT_EQ(Timer_104_ack[Ch], 0);
}

TEST_F(IEC104_client, WIFramesAreAcknowledgedAtOnce) {
  Started_transfer();
  Bytes six;
  for (uint16_t i = 0; i < 6; ++i) {
    const Bytes f = I_frame(i, 0, Single_point(i & 1));
    six.insert(six.end(), f.begin(), f.end());
  }
  Device_sends(six);
  Send_nothing();
  EXPECT_EQ(Take(6), S_frame(6));
  EXPECT_EQ(Session().Acked_sequence, 6);
}

// I-frames numbered from first on, all of the single point at IOA 10.
Bytes Burst(uint16_t first, int count) {
  Bytes b;
  for (int i = 0; i < count; ++i) {
    const Bytes f = I_frame(static_cast<uint16_t>(first + i), 0, Single_point(static_cast<uint8_t>(i & 1)));
    b.insert(b.end(), f.begin(), f.end());
  }
  return b;
}

TEST_F(IEC104_client, ABurstThatHasArrivedIsAcknowledgedWholeBeforeItIsHandled) {
  Object_record& o = Master_single_point(1, 10);
  Started_transfer();
  // The I-frames received with the first w of them are acknowledged at
  // once, in one S-frame, while their points are still to be stored.
  Device_sends(Burst(0, 13));
  Send_nothing();
  EXPECT_EQ(Take(6), S_frame(13));
  EXPECT_EQ(Take(), Bytes{});
  EXPECT_EQ(Session().Receive_sequence, 13);
  EXPECT_EQ(Session().Acked_sequence, 13);
  EXPECT_EQ(o.Newest_slot, 1 + 13 % Ring_slots) << "every point stored";
  // Fewer than w are left for t2, as before.
  Device_sends(Burst(13, 5));
  Send_nothing();
  EXPECT_EQ(Take(), Bytes{});
  EXPECT_EQ(Session().Receive_sequence, 18);
  EXPECT_EQ(Session().Acked_sequence, 13);
}

// However the device's frames fall into reads, they are acknowledged by the
// standard's rules: once a read is handled, never w (6) or more received
// and left unacknowledged; what a burst brings acknowledged as it is taken,
// also a tail of fewer than w, since the device stands at its window until
// then; fewer than w outside a burst once t2 has passed, when nothing else
// goes. Each S-frame byte for byte, each acknowledging what is new.
TEST_F(IEC104_client, ReceivedIFramesAreAcknowledgedWithinWAndT2) {
  struct Case {
    const char* what;
    int frames;
    std::vector<int> acknowledged;  // N(R) of each S-frame, counted from the case's first frame
    bool left_for_t2;
  };
  // A read takes at most 5000 octets: 217 one-point frames of 23 octets
  // and the start of the next; what follows comes with the next read of
  // the same call, a burst by then.
  const std::vector<Case> cases = {
      {"fewer than w", 5, {}, true},
      {"w", 6, {6}, false},
      {"more than w", 11, {11}, false},
      {"a second read of more than w", 230, {217, 230}, false},
      {"a second read of a few", 221, {217, 221}, false},
      {"a second read of fewer than a burst's acknowledgement", 219, {217, 219}, false},
      {"w after the tail of a burst", 6, {6}, false},
  };
  Master_single_point(1, 10);
  Started_transfer();
  uint16_t first = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Device_sends(Burst(first, c.frames));
    Send_nothing();
    Bytes expected;
    for (int n : c.acknowledged) {
      const Bytes s = S_frame(static_cast<uint16_t>(first + n));
      expected.insert(expected.end(), s.begin(), s.end());
    }
    EXPECT_EQ(Take(expected.size()), expected);
    EXPECT_EQ(Session().Receive_sequence, first + c.frames);
    EXPECT_LT(Seq_distance(Session().Receive_sequence, Session().Acked_sequence), 6);
    if (c.left_for_t2) {
      Send_nothing();
      EXPECT_EQ(Take(), Bytes{}) << "held until t2";
      Timer_104_ack[Ch] = 2;
      Send_nothing();
      EXPECT_EQ(Take(6), S_frame(static_cast<uint16_t>(first + c.frames)));
    }
    EXPECT_EQ(Session().Acked_sequence, first + c.frames);
    first = static_cast<uint16_t>(first + c.frames);
  }
}

TEST_F(IEC104_client, OnlyTheFramesBeforeASequenceErrorInABurstAreAcknowledgedAndStored) {
  Object_record& o = Master_single_point(1, 10);
  Started_transfer();
  Channel_table[Ch].Slot[1].Contr_state = State_working;
  Bytes b = Burst(0, 7);
  for (const Bytes& f : {I_frame(9, 0, Single_point(1)), I_frame(7, 0, Single_point(0))})
    b.insert(b.end(), f.begin(), f.end());
  Device_sends(b);
  for (int i = 0; i < 20 && Channel_table[Ch].Data_transfer_on && !Session().Stop_requested; ++i) Send_nothing();
  Bytes expected = S_frame(7);
  expected.insert(expected.end(), Stopdt_act.begin(), Stopdt_act.end());
  EXPECT_EQ(Take(expected.size()), expected);
  EXPECT_EQ(o.Newest_slot, 1 + 7) << "the seven in order stored, nothing from the error on";
  EXPECT_TRUE(Device_sees_end());
}

// A centre that takes data from object 1 through upper channel 1, having
// read all but `unread` of its values.
void Live_centre_behind(Object_record& o, int unread) {
  Upper_channel_record& up = Upper_channel_table[1];
  up.In_use = 1;
  up.Protocol_code = Upper_protocol_IEC_104;
  up.Data_transfer_on = 1;
  o.Newest_slot = 1;
  o.Upper_read_slot[1] = static_cast<uint8_t>((1 - unread + 19) % Ring_slots + 1);
}

// The burst's hold for a centre behind runs on an injected clock: each wait
// for the centre (10 ms, to the hook) moves it on by half a second.
class IEC104_client_hold : public IEC104_client {
 protected:
  void SetUp() override {
    IEC104_client::SetUp();
    Conf.data_path = dir.Path();
    Working_folder = dir.Path();
    Set_sys_clock(&clock);
  }
  void TearDown() override {
    Set_sys_clock(nullptr);
    Upper_channel_table[1] = Upper_channel_record{};
    IEC104_client::TearDown();
  }
  // Each wait for the centre: the clock on, then what the test does.
  void On_centre_wait(std::function<void(int)> step) {
    comm_IEC_acq::Set_wait_hook([this, step](int ms) {
      if (ms != 10) return;
      clock.Advance_ms(500);
      step(++centre_waits);
    });
  }
  // Passes until the device's frames up to V(R) = n are in (a small segment
  // may wait on the loopback for the acknowledgement of the one before).
  // The device's frames, sent and arrived at the client.
  void Arrived(const Bytes& b) {
    Device_sends(b);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (Session().Socket.Waiting_bytes() < static_cast<int>(b.size()) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Until_received(uint16_t n) {
    for (int i = 0; i < 200 && Session().Receive_sequence != n; ++i) Send_nothing();
    EXPECT_EQ(Session().Receive_sequence, n);
  }
  int Lines(const std::string& text) const {
    const std::string log = dir.Read("cs_log.txt");
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  Test_folder dir;
  Fake_clock clock{Time_record{2024, 3, 1, 4, 10, 5, 33, 250}};
  int centre_waits = 0;
};

// A centre behind that keeps taking holds the burst far past the bound (2 s):
// the device's next frames wait in the connection until the centre has
// room, and nothing is overwritten.
TEST_F(IEC104_client_hold, ABurstWaitsForACentreBehindAsLongAsItMovesOn) {
  Object_record& o = Master_single_point(1, 10);
  Started_transfer();
  Live_centre_behind(o, 5);
  Upper_channel_record& centre = Upper_channel_table[1];
  On_centre_wait([&](int n) {
    if (n == 1) device.Send(Burst(6, 6));
    centre.Ring_read_pos = centre.Ring_read_pos.load() + 1;
    if (n == 10) o.Upper_read_slot[1] = o.Newest_slot.load();
  });
  Arrived(Burst(0, 6));
  Until_received(12);
  EXPECT_EQ(centre_waits, 10);
  EXPECT_EQ(o.Lost_events.load(), 0);
  EXPECT_EQ(Lines("overwritten"), 0);
}

// A centre that stands still holds the burst for the bound only; then the
// rings overwrite what it has not read, every value counted in its object's
// Lost_events and the burst logged once. While it still stands still the
// next burst does not wait; once it moves again, it is waited for again.
TEST_F(IEC104_client_hold, AStalledCentreLetsTheRingsOverwriteAfterTheBound) {
  Object_record& o = Master_single_point(1, 10);
  Started_transfer();
  Live_centre_behind(o, 5);
  On_centre_wait([&](int n) {
    if (n == 1) device.Send(Burst(6, 14));
  });
  Arrived(Burst(0, 6));
  Until_received(20);
  EXPECT_EQ(centre_waits, 4);
  // 11 unread after the first six, 14 more into a ring that keeps 19.
  EXPECT_EQ(o.Lost_events.load(), 6);
  EXPECT_EQ(Lines("104 Burst: 6 values of 1 objects overwritten before a centre read them"), 1);

  Arrived(Burst(20, 3));
  Until_received(23);
  EXPECT_EQ(centre_waits, 4);
  EXPECT_EQ(o.Lost_events.load(), 9);
  EXPECT_EQ(Lines("overwritten"), 2);

  Upper_channel_table[1].Ring_read_pos = Upper_channel_table[1].Ring_read_pos.load() + 1;
  Arrived(Burst(23, 1));
  Until_received(24);
  EXPECT_EQ(centre_waits, 8);
  EXPECT_EQ(o.Lost_events.load(), 10);
}

// A burst that ends with the thread, not with a read that finds nothing,
// still has what it overwrote logged.
TEST_F(IEC104_client_hold, WhatABurstOverwroteIsLoggedAlsoWhenTheThreadEndsInIt) {
  Object_record& o = Master_single_point(1, 10);
  Started_transfer();
  Live_centre_behind(o, 5);
  On_centre_wait([&](int n) {
    if (n == 1) device.Send(Burst(6, 14));
    // The read after the bound is the call's last: a command waits.
    if (n == 4) Channel_table[Ch].TC_request = 1;
  });
  Arrived(Burst(0, 6));
  Until_received(20);
  EXPECT_EQ(o.Lost_events.load(), 6);
  EXPECT_EQ(Lines("overwritten"), 0);
  Channel_table[Ch].TC_request = 0;
  thread->Terminate();
  EXPECT_FALSE(thread->IEC_pass());
  EXPECT_EQ(Lines("104 Burst: 6 values of 1 objects overwritten before a centre read them"), 1);
}

// A centre that goes away, stops its transfer or turns passive while the
// burst waits for it ends the wait at once, and what the burst then
// overwrites is nobody's loss.
TEST_F(IEC104_client_hold, ACentreThatGoesEndsTheWaitAtOnce) {
  struct Case {
    const char* what;
    void (*change)(Upper_channel_record&);
  };
  const Case cases[] = {
      {"disconnects", [](Upper_channel_record& u) { u.Data_transfer_on = 0; }},
      {"turns passive", [](Upper_channel_record& u) { u.Passive_member = 1; }},
      {"is taken out of use", [](Upper_channel_record& u) { u.In_use = 0; }},
  };
  Object_record& o = Master_single_point(1, 10);
  Started_transfer();
  uint16_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Upper_channel_table[1] = Upper_channel_record{};
    Live_centre_behind(o, 5);
    o.Lost_events = 0;
    centre_waits = 0;
    On_centre_wait([&](int n) {
      if (n != 1) return;
      device.Send(Burst(static_cast<uint16_t>(sent + 6), 14));
      c.change(Upper_channel_table[1]);
    });
    Arrived(Burst(sent, 6));
    Until_received(static_cast<uint16_t>(sent + 20));
    EXPECT_EQ(centre_waits, 1);
    EXPECT_EQ(o.Lost_events.load(), 0);
    sent = static_cast<uint16_t>(sent + 20);
  }
}

// A command for the device, or the concentrator turning standby, ends the
// wait without reading on: the hold stays for the next pass, which waits for
// the centre again.
TEST_F(IEC104_client_hold, ACommandOrARoleChangeLeavesTheWaitAndTheHoldStays) {
  struct Case {
    const char* what;
    void (*set)(bool);
  };
  const Case cases[] = {
      {"command", [](bool on) { Channel_table[Ch].TC_request = on ? 1 : 0; }},
      {"standby", [](bool on) { Station_active = on ? 0 : 1; }},
  };
  Object_record& o = Master_single_point(1, 10);
  Started_transfer();
  uint16_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Live_centre_behind(o, 5);
    Upper_channel_record& centre = Upper_channel_table[1];
    centre_waits = 0;
    On_centre_wait([&](int n) {
      centre.Ring_read_pos = centre.Ring_read_pos.load() + 1;
      if (n == 1) {
        device.Send(Burst(static_cast<uint16_t>(sent + 6), 6));
        c.set(true);
      }
      if (n == 3) o.Upper_read_slot[1] = o.Newest_slot.load();
    });
    Arrived(Burst(sent, 6));
    Send_nothing();
    EXPECT_EQ(centre_waits, 1);
    EXPECT_EQ(Session().Receive_sequence, sent + 6);
    c.set(false);
    Until_received(static_cast<uint16_t>(sent + 12));
    EXPECT_EQ(centre_waits, 3);
    EXPECT_EQ(o.Lost_events.load(), 0);
    sent = static_cast<uint16_t>(sent + 12);
  }
}

// A thread told to end while it waits for a centre stops waiting and
// reading at once.
TEST_F(IEC104_client, ATerminateDuringTheWaitForACentreEndsTheBurst) {
  Object_record& o = Master_single_point(1, 10);
  Started_transfer();
  Live_centre_behind(o, 5);
  int centre_waits = 0;
  comm_IEC_acq::Set_wait_hook([&](int ms) {
    if (ms != 10 || ++centre_waits != 1) return;
    device.Send(Burst(6, 6));
    thread->Terminate();
  });
  Device_sends(Burst(0, 6));
  Send_nothing();
  EXPECT_EQ(centre_waits, 1);
  EXPECT_EQ(Session().Receive_sequence, 6);
  Upper_channel_table[1] = Upper_channel_record{};
}

TEST_F(IEC104_client, AnApduSplitOverReadsWithAStrayOctetBeforeIsAssembled) {
  Started_transfer();
  Bytes f = I_frame(0, 0, Single_point(1));
  f.insert(f.begin(), 0x55);
  Device_sends(Bytes(f.begin(), f.begin() + 4));
  Send_nothing();
  EXPECT_EQ(Session().Receive_sequence, 0);
  Device_sends(Bytes(f.begin() + 4, f.end()));
  Send_nothing();
  EXPECT_EQ(Session().Receive_sequence, 1);
  EXPECT_TRUE(Session().Apdu_buffer.empty());
  EXPECT_EQ(thread->Asdus_dropped, 0u);
}

TEST_F(IEC104_client, TestFramesBothWays) {
  Started_transfer();
  // The station tests the link: answered at once.
  Device_sends(Testfr_act);
  Send_nothing();
  EXPECT_EQ(Take(6), Testfr_con);
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, Contr_state_104_tested);
  // t3 (60 s) without an APDU: the client tests.
  Timer_104_idle[Ch] = 61;
  Send_nothing();
  EXPECT_EQ(Take(6), Testfr_act);
  EXPECT_EQ(Timer_104_idle[Ch], 0);
  Device_sends(Testfr_con);
  Send_nothing();
  EXPECT_EQ(Session().Testfr_con_received, 1);
  // No confirmation within t1 (15 s): STOPDT and the connection closed.
  Timer_104_idle[Ch] = 61;
  Send_nothing();
  EXPECT_EQ(Take(6), Testfr_act);
  Timer_104_idle[Ch] = 16;
  Send_nothing();
  EXPECT_EQ(Take(6), Stopdt_act);
  EXPECT_TRUE(Device_sees_end());
  EXPECT_FALSE(thread->Client_104_connected());
  EXPECT_EQ(Channel_table[Ch].Data_transfer_on, 0);
}

// A sequence error stops the link, and the I-frame that shows it stores
// nothing: N(S) other than V(R), N(R) past V(S) or behind the last
// acknowledgement.
TEST_F(IEC104_client, SequenceErrorsStopTheLink) {
  struct Case {
    const char* what;
    Bytes apdu;
  };
  const std::vector<Case> cases = {
      {"N(S) ahead of V(R)", I_frame(5, 0, Single_point(1))},
      {"N(R) acknowledges frames never sent", S_frame(3)},
      {"an I-frame whose N(R) is past V(S)", I_frame(0, 3, Single_point(1))},
      {"N(R) behind the last acknowledgement", S_frame(1)},
      {"an I-frame whose N(R) goes backwards", I_frame(0, 1, Single_point(1))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Object_record& o = Master_single_point(1, 10);
    Started_transfer();
    Channel_table[Ch].Slot[1].Contr_state = State_working;  // data had come
    // Two interrogations out, both acknowledged.
    Send_gi();
    Send_gi();
    Take(32);
    Device_sends(S_frame(2));
    Send_nothing();
    ASSERT_EQ(Session().Peer_acked, 2);
    const int32_t newest = o.Newest_slot;
    Device_sends(c.apdu);
    // The device's second small segment may wait for the client's delayed
    // acknowledgement of its first (Nagle): passes until it has come.
    for (int i = 0; i < 20 && Channel_table[Ch].Data_transfer_on && !Session().Stop_requested; ++i) Send_nothing();
    EXPECT_EQ(o.Newest_slot, newest) << "nothing stored";
    EXPECT_EQ(Take(6), Stopdt_act);
    EXPECT_TRUE(Device_sees_end());
    EXPECT_FALSE(thread->Client_104_connected());
    EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, Contr_state_no_104_link);
    thread.reset();
    Configure();
  }
}

TEST_F(IEC104_client, AFullWindowHoldsFramesUntilTheStationAcknowledges) {
  Conf.max_unacknowledged_count_104[0] = 2;
  Started_transfer();
  Send_gi();
  Send_gi();
  Send_gi();
  Bytes two = I_frame(0, 0, Gi_asdu);
  const Bytes second = I_frame(1, 0, Gi_asdu);
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_EQ(Take(two.size()), two);
  EXPECT_EQ(Session().Held.size(), 1u);
  Device_sends(S_frame(2));
  Send_nothing();
  EXPECT_EQ(Take(16), I_frame(2, 0, Gi_asdu));
  EXPECT_TRUE(Session().Held.empty());
}

TEST_F(IEC104_client, AnUnacknowledgedIFrameStopsTheLinkAfterT1) {
  Started_transfer();
  Second_count = 1000;
  Send_gi();
  EXPECT_EQ(Take(16), I_frame(0, 0, Gi_asdu));
  Second_count = 1015;
  Send_nothing();
  EXPECT_EQ(Take(), Bytes{});
  Second_count = 1016;
  Send_nothing();
  EXPECT_EQ(Take(6), Stopdt_act);
  EXPECT_TRUE(Device_sees_end());
}

TEST_F(IEC104_client, AFrameBuiltAfterT3WaitsForTheTestFrame) {
  Started_transfer();
  Timer_104_idle[Ch] = 61;
  Send_gi();
  EXPECT_EQ(Take(6), Testfr_act);
  Send_nothing();
  EXPECT_EQ(Take(16), I_frame(0, 0, Gi_asdu));
}

TEST_F(IEC104_client, AnUnconfirmedStartdtDropsTheLinkAfterT1) {
  Started();
  Send_gi();
  EXPECT_EQ(Take(6), Startdt_act);
  Timer_104_idle[Ch] = 15;
  Send_nothing();
  EXPECT_TRUE(thread->Client_104_connected());
  Timer_104_idle[Ch] = 16;
  Send_nothing();
  EXPECT_TRUE(Device_sees_end());
  EXPECT_EQ(Session().Startdt_act_sent, 0);
}

TEST_F(IEC104_client, ReconnectsAfterTheStationClosesAndStartsAfresh) {
  Started_transfer();
  Send_gi();
  EXPECT_EQ(Take(16), I_frame(0, 0, Gi_asdu));
  Channel_table[Ch].Slot[1].Contr_state = State_working;
  device.Drop_newest();
  Send_nothing();
  EXPECT_FALSE(thread->Client_104_connected());
  EXPECT_EQ(Channel_table[Ch].Data_transfer_on, 0);
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, Contr_state_no_104_link);
  thread->Open_104_client();
  ASSERT_TRUE(thread->Client_104_connected());
  Send_gi();
  EXPECT_EQ(Take(6), Startdt_act);
  EXPECT_EQ(device.Accepted(), 2u);
  Device_sends(Startdt_con);
  Send_nothing();
  EXPECT_EQ(Take(16), I_frame(0, 0, Gi_asdu));
}

// The connection's end is logged as its start is, whichever end closed it.
TEST_F(IEC104_client, TheEndOfTheConnectionIsLoggedAsItsStartIs) {
  Test_folder logs;
  Conf.data_path = logs.Path();
  Working_folder = logs.Path();
  auto lines = [&](const std::string& text) {
    const std::string log = logs.Read("cs_log.txt");
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  Started_transfer();
  EXPECT_EQ(lines("104 Socket connected 127.0.0.1 "), 1);
  device.Drop_newest();
  Send_nothing();
  ASSERT_FALSE(thread->Client_104_connected());
  EXPECT_EQ(lines("104 Socket disconnected 127.0.0.1 "), 1) << "closed by the device";
  thread->Open_104_client();
  ASSERT_TRUE(thread->Client_104_connected());
  thread->Close_IEC_channel();
  EXPECT_EQ(lines("104 Socket disconnected 127.0.0.1 "), 2) << "closed by the master";
  thread->Open_104_client();
  EXPECT_EQ(lines("104 Socket disconnected 127.0.0.1 "), 2) << "a closed socket is not logged again";
  EXPECT_EQ(lines("104 Socket connected 127.0.0.1 "), 3);
}

// A connection lost in a read is logged by where the read stood: nothing
// read yet, a lone start octet, or within the rest of an APDU.
TEST_F(IEC104_client, ALostConnectionIsLoggedByWhereTheReadStood) {
  struct Case {
    const char* what;
    Bytes sent;
    const char* text;
  } cases[] = {
      {"nothing read", {}, "104 Close #1 - "},
      {"a lone start octet", {0x68}, "104 Close #12 - "},
      {"the rest of an APDU", {0x68, 0x0E, 0x00, 0x00}, "104 Close #11 - "},
  };
  Conf.log_level = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Test_folder logs;
    Conf.data_path = logs.Path();
    Working_folder = logs.Path();
    Started_transfer();
    if (!c.sent.empty()) Device_sends(c.sent);
    Send_nothing();
    device.Drop_newest();
    Send_nothing();
    ASSERT_FALSE(thread->Client_104_connected());
    const std::string log = logs.Read("cs_log.txt");
    for (const char* text : {"104 Close #1 - ", "104 Close #12 - ", "104 Close #11 - "})
      EXPECT_EQ(log.find(text) != std::string::npos, std::string(text) == c.text) << text << "\n" << log;
    thread.reset();
  }
}

// At the most detailed log level a point's APDU is dumped as it is read:
// what was assembled before, once a call, then what the read added; a
// measured value is not, nor is anything at a lower level.
TEST_F(IEC104_client, ThePointsApdusAreDumpedAtTheMostDetailedLogLevel) {
  auto hex = [](const Bytes& b) {
    std::string t;
    char h[4];
    for (uint8_t o : b) {
      std::snprintf(h, sizeof h, "%02X ", o);
      t += h;
    }
    return t;
  };
  struct Case {
    const char* what;
    int log_level;
    Bytes asdu;
    bool dumped;
  } cases[] = {
      {"a single point at level 5", 5, Single_point(1), true},
      {"a single point at level 4", 4, Single_point(1), false},
      {"a measured value at level 5", 5, {13, 1, 3, 0, 1, 0, 10, 0, 0, 0, 0, 0x48, 0x41, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Test_folder logs;
    Conf.data_path = logs.Path();
    Working_folder = logs.Path();
    Conf.log_level = c.log_level;
    Started_transfer();
    const Bytes f = I_frame(0, 0, c.asdu);
    const Bytes start(f.begin(), f.begin() + 6), rest(f.begin() + 6, f.end());
    Device_sends(start);
    Send_nothing();
    Device_sends(rest);
    Send_nothing();
    ASSERT_EQ(Session().Receive_sequence, 1);
    const std::string log = logs.Read("cs_log.txt");
    const size_t head = log.find("IEC-104 BI: " + hex(start));
    EXPECT_EQ(head != std::string::npos, c.dumped) << log;
    EXPECT_EQ(log.find("IEC-104 BI: ") != std::string::npos, c.dumped) << log;
    if (c.dumped) {
      EXPECT_NE(log.find("\n", head), std::string::npos);
      EXPECT_NE(log.find(hex(rest), log.find("\n", head)), std::string::npos) << "the read's line after the head\n"
                                                                              << log;
    }
    thread.reset();
  }
  Conf.log_level = 0;
}

TEST_F(IEC104_client, AStandbyMemberSendsNothing) {
  Channel_table[Ch].Reserve_member = 1;
  Started();
  ASSERT_TRUE(thread->Client_104_connected());
  Send_gi();
  Send_gi();
  EXPECT_EQ(Take(), Bytes{});
  EXPECT_TRUE(Session().Held.empty());
  EXPECT_EQ(Session().Send_sequence, 0);
}

TEST_F(IEC104_client, SendSequenceWrapsAfter32767) {
  Started_transfer();
  Session().Send_sequence = 32767;
  Session().Peer_acked = 32767;
  Send_gi();
  EXPECT_EQ(Take(16), I_frame(32767, 0, Gi_asdu));
  EXPECT_EQ(Session().Send_sequence, 0);
  // The station's acknowledgement of it is no sequence error.
  Device_sends(S_frame(0));
  Send_nothing();
  EXPECT_TRUE(thread->Client_104_connected());
  EXPECT_EQ(Session().Unacknowledged(), 0);
}

TEST_F(IEC104_client, TheSecondParameterSetIsUsed) {
  Channel_table[Ch].Param_set_104 = 2;
  Conf.test_message_period_104[1] = 5;
  Started_transfer();
  Timer_104_idle[Ch] = 6;
  Send_nothing();
  EXPECT_EQ(Take(6), Testfr_act);
}

// IEC 60870-5-101 frames over a TCP connection to a device or terminal
// server.
class Tcp_101 : public IEC_master_line {
 protected:
  void SetUp() override {
    IEC_master_line::SetUp();
    Channel_record& ch = Line(Protocol_iec_tcp_ip, 1);
    ch.TELEFONI_NR = "127.0.0.1";
    ch.Port = static_cast<int16_t>(server.Port());
    Conf.ip_timeout = 20;
  }
  bool Read(int wanted, Bytes& got) {
    uint8_t buf[64] = {};
    int n = -1;
    const bool ok = thread->Network_read(buf, wanted, 1, n);
    got.assign(buf, buf + std::max(n, 0));
    return ok;
  }
  Loopback_server server;
};

// The transport of a balanced line, which reads the counts its receive step
// asks (an unbalanced one asks and reads through its answer line).
TEST_F(Tcp_101, FramesGoOutWholeAndAreReadInTheCountsAsked) {
  Channel_table[Ch].Protocol_code = Protocol_iec_b_tcp;
  Started();
  ASSERT_TRUE(thread->Client_101_connected());
  const Bytes request = {0x10, 0x5B, 0x01, 0x5C, 0x16};
  thread->Network_send(request.data(), 5, 1);
  Bytes got;
  for (int i = 0; i < 200 && got.size() < 5; ++i) {
    server.Poll(10);
    got = server.Last_received();
  }
  EXPECT_EQ(got, request);
  ASSERT_TRUE(server.Send({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_TRUE(Read(6, got));
  EXPECT_EQ(got, (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(Read(4, got));
  EXPECT_EQ(got, (Bytes{7, 8, 9, 10}));
  // Part of a frame and then silence: nothing is handed over.
  ASSERT_TRUE(server.Send({0x10, 0x0B}));
  EXPECT_FALSE(Read(5, got));
  EXPECT_TRUE(got.empty());
  // The server goes: the read fails and the connection counts as lost.
  server.Drop_newest();
  EXPECT_FALSE(Read(1, got));
  EXPECT_FALSE(thread->Client_101_connected());
}

// A balanced device sends on its own: what it sent after a read gave up
// stays in the stream for the next read, a new request or not.
TEST_F(Tcp_101, WhatABalancedDeviceSentAfterAReadGaveUpStaysToBeRead) {
  Channel_table[Ch].Protocol_code = Protocol_iec_b_tcp;
  const Bytes late = {0x10, 0x08, 0x01, 0x09, 0x16};
  Started();
  ASSERT_TRUE(thread->Client_101_connected());
  const Bytes request = {0x10, 0x5B, 0x01, 0x5C, 0x16};
  thread->Network_send(request.data(), 5, 1);
  Bytes got;
  EXPECT_FALSE(Read(5, got)) << "no answer within the time-out";
  server.Poll(10);
  ASSERT_TRUE(server.Send(late));
  thread->Network_send(request.data(), 5, 1);
  for (int i = 0; i < 200 && server.Last_received().size() < 10; ++i) server.Poll(10);
  EXPECT_TRUE(Read(5, got));
  EXPECT_EQ(got, late);
}

TEST_F(Tcp_101, ARefusedConnectLeavesTheChannelClosed) {
  server.Stop_listening();
  Started();
  EXPECT_FALSE(thread->Client_101_connected());
  EXPECT_EQ(thread->Channel_open, 0);
}

}  // namespace
