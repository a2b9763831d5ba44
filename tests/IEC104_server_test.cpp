// The IEC-104 listening socket, its binding of centres to upper channels,
// and the connection handling of comm_IEC_retr, against real TCP centres on
// loopback. The thread's passes run on the main thread, so every step is
// the test's own; the times run by the one-second counters, never by
// waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/Logs.h"
#include "program/Shared_state.h"
#include "platform/Tcp_client.h"
#include "tests/IEC104_fixture.h"
#include "upper/Server_messages.h"

namespace {

using IEC104_server = IEC104_station;

bool Bound(int u) { return IEC_retr_threads[u].Connected != 0; }

// An answer of the data level in the FT1.2 layout that the thread turns
// into an I-frame: 0x68 L L 0x68 C A, the ASDU, checksum, 0x16.
void Put_answer(comm_IEC_retr& t, const Bytes& asdu) {
  const int n = static_cast<int>(asdu.size()) + 8;
  t.Answer_frame[0] = 0x68;
  t.Answer_frame[1] = t.Answer_frame[2] = static_cast<uint8_t>(n - 6);
  t.Answer_frame[3] = 0x68;
  t.Answer_frame[4] = 0x08;
  t.Answer_frame[5] = 0x01;
  std::memcpy(t.Answer_frame + 6, asdu.data(), asdu.size());
  t.Answer_frame[n - 2] = 0;
  t.Answer_frame[n - 1] = 0x16;
  t.Answer_length = static_cast<int16_t>(n);
}

void Tick_seconds(int n) {
  for (int i = 0; i < n; ++i) Count_tick_timers();
}

TEST_F(IEC104_server, ReservedAndFallbackChannelsAndDeclinedCentres) {
  Channel(1, "*127.0.0.2");
  Channel(2, "127.0.0.9", Upper_protocol_IEC);  // serial mode: never bound
  Channel(3, "127.0.0.9");
  Peer& named = Centre("127.0.0.2");
  ASSERT_TRUE(Pump([] { return Bound(1); }));
  Peer& other = Centre("127.0.0.3");
  ASSERT_TRUE(Pump([] { return Bound(3); }));
  EXPECT_FALSE(Bound(2));
  EXPECT_EQ(IEC_retr_threads[1].Connection_index, 0);
  EXPECT_EQ(IEC_retr_threads[3].Connection_index, 1);
  EXPECT_EQ(Server104_connection_table[0].Peer_address, "127.0.0.2");
  EXPECT_EQ(Server104_connection_table[1].Peer_address, "127.0.0.3");
  EXPECT_EQ(Server104_connection_table[0].Relay_socket, nullptr);  // no partner configured
  EXPECT_TRUE(Logged("104 Server Socket connection taken by an unnamed centre 127.0.0.3    3 - 1"));

  // No channel left for an unnamed centre, although a reserved channel of
  // someone else is free.
  Channel(4, "*127.0.0.7");
  Peer& third = Centre("127.0.0.4");
  ASSERT_TRUE(Pump([&] { return third.closed; }));
  EXPECT_TRUE(Logged("104 Server Socket connection declined 127.0.0.4 "));
  EXPECT_FALSE(Bound(4));
  EXPECT_EQ(Server_104_connection_count(), 2);
  EXPECT_FALSE(named.closed);
  EXPECT_FALSE(other.closed);
}

// A centre whose channels are all connected comes back (it restarted, or
// its old connection is half-open): the one of its connections idle longest
// gives way at once; the others and the other centres keep theirs.
TEST_F(IEC104_server, ACentreComingBackReplacesItsConnectionIdleLongest) {
  Channel(1, "*127.0.0.2");
  Channel(2, "127.0.0.2");
  Channel(3, "");
  Peer& first = Centre("127.0.0.2");
  ASSERT_TRUE(Pump([] { return Bound(1); }));
  Peer& second = Centre("127.0.0.2");
  ASSERT_TRUE(Pump([] { return Bound(2); }));
  Peer& unnamed = Centre("127.0.0.3");
  ASSERT_TRUE(Pump([] { return Bound(3); }));
  Thread(1);
  Thread(2);
  // The first one was heard from last; the second is the one idle longest.
  first.Send(U_frame(U_TESTFR_act));
  EXPECT_EQ(Receive(first), U_frame(U_TESTFR_con));
  const int32_t old_handle = IEC_retr_threads[2].Socket_handle;
  Peer& back = Centre("127.0.0.2");
  ASSERT_TRUE(Pump([&] { return second.closed && IEC_retr_threads[2].Socket_handle != old_handle && Bound(2); }));
  EXPECT_TRUE(Logged("104 Server Socket idle connection replaced 127.0.0.2    2 - 1"));
  EXPECT_TRUE(Logged("104 Server Socket Connect 127.0.0.2    0 - 1"));
  EXPECT_FALSE(first.closed);
  EXPECT_FALSE(unnamed.closed);
  EXPECT_FALSE(back.closed);
  back.Send(U_frame(U_STARTDT_act));
  EXPECT_EQ(Receive(back), U_frame(U_STARTDT_con));
  EXPECT_EQ(Server_104_connection_count(), 3);
}

TEST_F(IEC104_server, ACentreComingBackIsServedEvenWhenEverySlotIsTaken) {
  for (int u = 1; u <= Server104_accepted_slots; ++u) Channel(u, "127.0.0." + std::to_string(u + 1));
  std::vector<Peer*> peers;
  for (int u = 1; u <= Server104_accepted_slots; ++u) {
    peers.push_back(&Centre("127.0.0." + std::to_string(u + 1)));
    ASSERT_TRUE(Pump([u] { return Bound(u); }));
  }
  ASSERT_EQ(Server_104_connection_count(), Server104_accepted_slots);
  // A stranger gets no slot; the centre of channel 3 coming back takes its own.
  Peer& stranger = Centre("127.0.0.99");
  ASSERT_TRUE(Pump([&] { return stranger.closed; }));
  const int32_t old_handle = IEC_retr_threads[3].Socket_handle;
  Peer& back = Centre("127.0.0.4");
  ASSERT_TRUE(Pump([&] { return peers[2]->closed && Bound(3) && IEC_retr_threads[3].Socket_handle != old_handle; }));
  EXPECT_TRUE(Logged("104 Server Socket idle connection replaced 127.0.0.4    3 - 2"));
  for (int i = 0; i < Server104_accepted_slots; ++i) {
    if (i == 2) continue;
    EXPECT_FALSE(peers[static_cast<size_t>(i)]->closed) << i;
  }
  EXPECT_FALSE(back.closed);
  EXPECT_EQ(Server_104_connection_count(), Server104_accepted_slots);
}

TEST_F(IEC104_server, AcceptedConnectionsProbeTheirCentreWithKeepAlive) {
  Channel(1, "");
  Centre("127.0.0.2");
  ASSERT_TRUE(Pump([] { return Bound(1); }));
  // The accepted socket is the station's end: found by its local port.
  bool found = false;
  for (int fd = 3; fd < 1024 && !found; ++fd) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    sockaddr_in remote{};
    socklen_t rlen = sizeof remote;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) != port || getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rlen) != 0) continue;
    found = true;
    int on = 0, idle = 0, interval = 0, probes = 0;
    socklen_t n = sizeof on;
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &n);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &n);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &n);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, &n);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(idle, 30);
    EXPECT_EQ(interval, 10);
    EXPECT_EQ(probes, 3);
  }
  EXPECT_TRUE(found);
}

TEST_F(IEC104_server, AnApduLeftIncompleteForT1ClosesTheConnection) {
  Channel(1, "");
  Peer& c = Centre("127.0.0.2");
  Thread(1);
  ASSERT_TRUE(Pump([] { return Bound(1); }));
  c.Send({0x68, 0x0E, 0x00, 0x00});  // the rest never comes
  Pump([] { return false; }, 20);
  Tick_seconds(2);
  Pump([] { return false; }, 20);
  EXPECT_FALSE(c.closed);  // t1 = 2 not yet passed
  Tick_seconds(1);
  ASSERT_TRUE(Pump([&] { return c.closed; }));
  EXPECT_TRUE(Logged("104 Received APDU incomplete for t1, connection closed    1 - 0"));
}

TEST_F(IEC104_server, AnIFrameBeforeStartdtClosesTheConnectionTestfrIsAnswered) {
  Channel(1, "");
  Peer& c = Centre("127.0.0.2");
  Thread(1);
  ASSERT_TRUE(Pump([] { return Bound(1); }));
  c.Send(U_frame(U_TESTFR_act));
  EXPECT_EQ(Receive(c), U_frame(U_TESTFR_con));
  c.Send(I_frame(0, 0, Command_asdu));
  ASSERT_TRUE(Pump([&] { return c.closed; }));
  EXPECT_TRUE(c.in.empty());  // neither acknowledged nor answered
  EXPECT_EQ(Parse_ASDU_calls, 0);
  EXPECT_TRUE(Logged("104 I-frame received while data transfer is stopped, connection closed    1 - 0"));
  EXPECT_FALSE(Bound(1));
}

// A connection the station thread lets go while it stays open (the thread
// reads its connection alone while it has it) is read by the main thread
// again, and its centre still served.
TEST_F(IEC104_server, AConnectionTheThreadLetsGoIsReadByTheMainThreadAgain) {
  Channel(1, "");
  Peer& c = Centre("127.0.0.2");
  Thread(1);
  ASSERT_TRUE(Pump([] { return Bound(1); }));
  c.Send(U_frame(U_TESTFR_act));
  EXPECT_EQ(Receive(c), U_frame(U_TESTFR_con));
  const int slot = IEC_retr_threads[1].Connection_index;
  EXPECT_FALSE(Main_thread_reads_104(slot));
  Release_104_reading(slot, Server104_connection_table[slot].Socket_handle);
  ASSERT_TRUE(Pump([&] { return Main_thread_reads_104(slot); }));
  c.Send(U_frame(U_TESTFR_act));
  EXPECT_EQ(Receive(c), U_frame(U_TESTFR_con));
  EXPECT_TRUE(Main_thread_reads_104(slot));
  EXPECT_TRUE(Bound(1));
}

TEST_F(IEC104_server, APlainAddressServesItsCentreFirst) {
  Channel(1, "127.0.0.5");
  Channel(2, "127.0.0.2");
  Centre("127.0.0.2");
  ASSERT_TRUE(Pump([] { return Bound(2); }));
  EXPECT_FALSE(Bound(1));
}

TEST_F(IEC104_server, ASeventhConnectionIsRefused) {
  for (int u = 1; u <= 7; ++u) Channel(u, "");
  for (int c = 0; c < 6; ++c) Centre("127.0.0." + std::to_string(c + 2));
  ASSERT_TRUE(Pump([] { return Server_104_connection_count() == 6; }));
  Peer& seventh = Centre("127.0.0.20");
  ASSERT_TRUE(Pump([&] { return seventh.closed; }));
  EXPECT_TRUE(Logged("104 Server Socket Unsuccessful Connect 127.0.0.20 "));
  EXPECT_FALSE(Bound(7));
  EXPECT_EQ(Server_104_connection_count(), 6);
}

TEST_F(IEC104_server, WhenTheOldestDropsTheOthersKeepTheirSlotsAndAreServed) {
  for (int u = 1; u <= 3; ++u) Channel(u, "*127.0.0." + std::to_string(u + 1));
  Peer& a = Centre("127.0.0.2");
  Peer& b = Centre("127.0.0.3");
  Peer& c = Centre("127.0.0.4");
  comm_IEC_retr& tb = Thread(2);
  comm_IEC_retr& tc = Thread(3);
  (void)tb;
  (void)tc;
  ASSERT_TRUE(Pump([] { return Bound(1) && Bound(2) && Bound(3); }));
  a.Close();
  ASSERT_TRUE(Pump([] { return !Bound(1); }));
  EXPECT_TRUE(Logged("104 Server Socket Disconnect 127.0.0.2 "));
  EXPECT_TRUE(Logged("104 Server Socket thread deactivated 127.0.0.2    1 - 0"));
  Rearrange_104_connections();
  EXPECT_EQ(IEC_retr_threads[2].Connection_index, 1);
  EXPECT_EQ(IEC_retr_threads[3].Connection_index, 2);
  b.Send(U_frame(U_TESTFR_act));
  c.Send(U_frame(U_TESTFR_act));
  EXPECT_EQ(Receive(b), U_frame(U_TESTFR_con));
  EXPECT_EQ(Receive(c), U_frame(U_TESTFR_con));
  Centre("127.0.0.2");
  ASSERT_TRUE(Pump([] { return Bound(1); }));
  EXPECT_EQ(IEC_retr_threads[1].Connection_index, 0);
  EXPECT_FALSE(Logged("index correction"));
}

TEST_F(IEC104_server, StartdtCommandAndAnswerByteExact) {
  Channel(1, "");
  Peer& c = Centre("127.0.0.2");
  comm_IEC_retr& t = Thread(1);
  Bytes parsed;
  Stand_in_data(
      [&](comm_IEC_retr& th, const uint8_t* f, int n) {
        parsed.assign(f, f + n);
        Bytes answer(f + 1, f + n);
        answer[2] = 0x07;  // activation confirmation
        Put_answer(th, answer);
      },
      {});
  ASSERT_TRUE(Pump([] { return Bound(1); }));
  c.Send(U_frame(U_STARTDT_act));
  EXPECT_EQ(Receive(c), U_frame(U_STARTDT_con));
  EXPECT_EQ(Upper_channel_table[1].Data_transfer_on, 1);
  EXPECT_EQ(Upper_channel_table[1].Link_state, State_working);

  // The command split over three reads.
  const Bytes cmd = I_frame(0, 0, Command_asdu);
  for (size_t i = 0; i < cmd.size(); i += 5) {
    c.Send(Bytes(cmd.begin() + static_cast<long>(i), cmd.begin() + static_cast<long>(std::min(i + 5, cmd.size()))));
    Pump([] { return false; }, 5);
  }
  Bytes expected_answer = Command_asdu;
  expected_answer[2] = 0x07;
  Bytes expected = I_frame(0, 1, expected_answer);
  EXPECT_EQ(Receive(c), expected);
  Bytes with_filler{0x01};
  with_filler.insert(with_filler.end(), Command_asdu.begin(), Command_asdu.end());
  EXPECT_EQ(parsed, with_filler);
  EXPECT_EQ(t.Session.V_S(), 1);
}

TEST_F(IEC104_server, SeveralApdusInOneReadAndTheirAcknowledgement) {
  Conf.k104_server_max_message_count_difference_104 = 6;
  Channel(1, "");
  Peer& c = Centre("127.0.0.2");
  Thread(1);
  ASSERT_TRUE(Pump([] { return Bound(1); }));
  Bytes burst = U_frame(U_STARTDT_act);
  for (uint16_t n = 0; n < 7; ++n) {
    const Bytes i = I_frame(n, 0, Command_asdu);
    burst.insert(burst.end(), i.begin(), i.end());
  }
  const Bytes test = U_frame(U_TESTFR_act);
  burst.insert(burst.end(), test.begin(), test.end());
  c.Send(burst);
  EXPECT_EQ(Receive(c), U_frame(U_STARTDT_con));
  EXPECT_EQ(Receive(c), S_frame(6));  // w = 6: six at once
  EXPECT_EQ(Receive(c), U_frame(U_TESTFR_con));
  EXPECT_EQ(Parse_ASDU_calls, 7);
  // The seventh is acknowledged once t2 has passed.
  Pump([] { return false; }, 20);
  EXPECT_TRUE(c.in.empty());
  Tick_seconds(1);
  EXPECT_EQ(Receive(c), S_frame(7));
}

TEST_F(IEC104_server, KHoldsDataBackUntilAcknowledgedNothingIsLost) {
  Conf.k104_server_max_unacknowledged_count_104 = 2;
  Channel(1, "");
  Peer& c = Centre("127.0.0.2");
  Thread(1);
  int made = 0;
  Stand_in_data({}, [&](comm_IEC_retr& t) {
    if (made < 3) Put_answer(t, {0x01, 0x01, 0x03, 0x00, 0x01, 0x00, static_cast<uint8_t>(made++), 0x00, 0x00, 0x01});
  });
  ASSERT_TRUE(Pump([] { return Bound(1); }));
  c.Send(U_frame(U_STARTDT_act));
  EXPECT_EQ(Receive(c), U_frame(U_STARTDT_con));
  const Bytes first = Receive(c);
  const Bytes second = Receive(c);
  ASSERT_EQ(first.size(), 16u);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 6), (Bytes{0x68, 0x0E, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Bytes(second.begin(), second.begin() + 6), (Bytes{0x68, 0x0E, 0x02, 0x00, 0x00, 0x00}));
  Pump([] { return false; }, 50);
  EXPECT_TRUE(c.in.empty());
  EXPECT_EQ(made, 3);  // the third is built and waits
  c.Send(S_frame(2));
  const Bytes third = Receive(c);
  ASSERT_EQ(third.size(), 16u);
  EXPECT_EQ(third[2], 0x04);
  EXPECT_EQ(third[12], 2);  // its own object: none was dropped
}

// The main thread gets a pass's frames in one hand-over, as many as the
// window lets go; the rest wait for the centre's acknowledgement.
TEST_F(IEC104_server, OnePassHandsOverAWholeWindowAtOnce) {
  Conf.k104_server_max_unacknowledged_count_104 = 12;
  Conf.k104_server_debug_window = 1;
  Channel(1, "");
  Peer& c = Centre("127.0.0.2");
  comm_IEC_retr& t = Thread(1);
  int made = 0;
  Stand_in_data({}, [&](comm_IEC_retr& th) {
    if (made < 20) Put_answer(th, {0x01, 0x01, 0x03, 0x00, 0x01, 0x00, static_cast<uint8_t>(made++), 0x00, 0x00, 0x01});
  });
  ASSERT_TRUE(Pump([] { return Bound(1); }));
  c.Send(U_frame(U_STARTDT_act));
  EXPECT_EQ(Receive(c), U_frame(U_STARTDT_con));
  // The pass that sent the confirmation built the first frame.
  ASSERT_EQ(made, 1);
  // A new connection starts the link from state 0; that pass only moves on.
  if (t.Retr_state != 2) t.IEC_retr_pass();
  ASSERT_EQ(t.Retr_state, 2);
  Clear_memo1_lines();
  t.IEC_retr_pass();
  ASSERT_EQ(Memo1_lines().size(), 1u);
  int apdus = 0;
  for (size_t at = Memo1_lines()[0].find("68 0E "); at != std::string::npos;
       at = Memo1_lines()[0].find("68 0E ", at + 1))
    ++apdus;
  EXPECT_EQ(apdus, 12);
  ASSERT_TRUE(Pump([&] { return c.in.size() >= 12u * 16u; }));
  for (int i = 0; i < 12; ++i) {
    const Bytes a = c.Next_apdu();
    ASSERT_EQ(a.size(), 16u);
    EXPECT_EQ(a[2], static_cast<uint8_t>(i << 1));
    EXPECT_EQ(a[12], i);
  }
  Pump([] { return false; }, 50);
  EXPECT_TRUE(c.in.empty());
  c.Send(S_frame(12));
  ASSERT_TRUE(Pump([&] { return c.in.size() >= 8u * 16u; }));
  for (int i = 12; i < 20; ++i) EXPECT_EQ(c.Next_apdu()[12], i);
}

// Within that pass the window's I-frames go to the centre together, in one
// write after the last the window lets go, not one write each; and the pass
// waits for no more than it has: what it built is at the centre without
// another pass, a single frame as well as a window.
TEST_F(IEC104_server, APassWritesItsIFramesTogetherAndHoldsNoneBack) {
  Conf.k104_server_max_unacknowledged_count_104 = 12;
  Channel(1, "");
  Peer& c = Centre("127.0.0.2");
  comm_IEC_retr& t = Thread(1);
  int made = 0;
  bool watching = false;
  std::vector<int> at_centre;  // I-frames the centre had as each later one was built
  auto i_frames_at_centre = [&] {
    c.Read();
    int n = 0;
    for (size_t at = 0; at + 2 <= c.in.size() && at + c.in[at + 1] + 2 <= c.in.size(); at += c.in[at + 1] + 2u)
      n += c.in[at + 1] > 4 ? 1 : 0;
    return n;
  };
  // The centre's own reads, without a pass of the station in between.
  auto centre_has = [&](int n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (i_frames_at_centre() < n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return i_frames_at_centre() >= n;
  };
  // The ASDU of change n; with it, every octet of the I-frames is known.
  auto asdu = [](int n) { return Bytes{0x01, 0x01, 0x03, 0x00, 0x01, 0x00, static_cast<uint8_t>(n), 0x00, 0x00, 0x01}; };
  Stand_in_data({}, [&](comm_IEC_retr& th) {
    if (watching) {
      // Frame made - 1 was handed over just now. Written one by one, the
      // first would reach the centre within this wait; written together,
      // none can before the pass is over.
      if (made == 12) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (i_frames_at_centre() == 0 && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      at_centre.push_back(i_frames_at_centre());
    }
    if (made < 14) Put_answer(th, asdu(made++));
  });
  ASSERT_TRUE(Pump([] { return Bound(1); }));
  c.Send(U_frame(U_STARTDT_act));
  EXPECT_EQ(Receive(c), U_frame(U_STARTDT_con));
  ASSERT_EQ(made, 1);
  if (t.Retr_state != 2) t.IEC_retr_pass();
  ASSERT_EQ(t.Retr_state, 2);
  watching = true;
  t.IEC_retr_pass();
  watching = false;
  // The window's twelve were built in the one pass (the thirteenth too,
  // held back by the window), and none had left while the others were made.
  EXPECT_EQ(at_centre, std::vector<int>(12, 0));
  ASSERT_TRUE(centre_has(12));
  // In order, numbered from 0, N(R) 0: the centre has sent no I-frame.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(c.Next_apdu(), I_frame(static_cast<uint16_t>(i), 0, asdu(i)));
  EXPECT_TRUE(c.in.empty());
  // The acknowledgement lets the thirteenth and the fourteenth go: the pass
  // that reads it writes both, waiting for no window to fill.
  c.Send(S_frame(12));
  ASSERT_TRUE(Pump([&] { return i_frames_at_centre() >= 1; }));
  ASSERT_TRUE(centre_has(2));
  EXPECT_EQ(c.Next_apdu(), I_frame(12, 0, asdu(12)));
  EXPECT_EQ(c.Next_apdu(), I_frame(13, 0, asdu(13)));
}

TEST_F(IEC104_server, StopdtIsConfirmedNoIFrameFollowsAndTheConnectionStays) {
  Channel(1, "");
  Peer& c = Centre("127.0.0.2");
  Thread(1);
  Stand_in_data({}, [&](comm_IEC_retr& t) { Put_answer(t, {0x01, 0x01, 0x03, 0x00, 0x01, 0x00, 1, 0, 0, 1}); });
  ASSERT_TRUE(Pump([] { return Bound(1); }));
  c.Send(U_frame(U_STARTDT_act));
  EXPECT_EQ(Receive(c), U_frame(U_STARTDT_con));
  EXPECT_EQ(Receive(c)[2], 0x00);  // N(S) 0
  c.Send(S_frame(1));
  c.Send(U_frame(U_STOPDT_act));
  // I-frames sent before the STOPDT act was read are acknowledged; the
  // confirmation comes once they are.
  Bytes got;
  Pump([&] {
    for (Bytes a = c.Next_apdu(); !a.empty(); a = c.Next_apdu()) {
      got = a;
      if (a.size() > 6) c.Send(S_frame(static_cast<uint16_t>(((a[2] | a[3] << 8) >> 1) + 1)));
    }
    return got == U_frame(U_STOPDT_con);
  });
  ASSERT_EQ(got, U_frame(U_STOPDT_con));
  Pump([] { return false; }, 50);
  EXPECT_TRUE(c.in.empty());
  EXPECT_FALSE(c.closed);  // vaq
  EXPECT_TRUE(Bound(1));
}

struct Bad_input {
  const char* name;
  Bytes bytes;
  const char* logged;
};

class IEC104_server_bad_input : public IEC104_station, public ::testing::WithParamInterface<Bad_input> {};

TEST_P(IEC104_server_bad_input, ClosesThatConnectionAndServesTheOther) {
  Channel(1, "");
  Channel(2, "");
  Peer& bad = Centre("127.0.0.2");
  Thread(1);
  ASSERT_TRUE(Pump([] { return Bound(1); }));
  Peer& good = Centre("127.0.0.3");
  Thread(2);
  ASSERT_TRUE(Pump([] { return Bound(2); }));
  bad.Send(U_frame(U_STARTDT_act));
  EXPECT_EQ(Receive(bad), U_frame(U_STARTDT_con));
  bad.Send(GetParam().bytes);
  ASSERT_TRUE(Pump([&] { return bad.closed; }));
  EXPECT_TRUE(Logged(GetParam().logged)) << Log();
  EXPECT_TRUE(Logged("ServerSocket_104_Client_Close "));
  EXPECT_FALSE(Bound(1));
  good.Send(U_frame(U_TESTFR_act));
  EXPECT_EQ(Receive(good), U_frame(U_TESTFR_con));
}

INSTANTIATE_TEST_SUITE_P(
    IEC104_server, IEC104_server_bad_input,
    ::testing::Values(
        Bad_input{"unknown_U_frame", {0x68, 0x04, 0x33, 0x00, 0x00, 0x00}, "104 Received wrong APDU, unknown U-frame "},
        Bad_input{"length_too_short", {0x68, 0x02, 0x07, 0x00}, "104 Received wrong APDU, length octet out of range "},
        Bad_input{"length_too_long_for_an_S_frame", {0x68, 0x06, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00},
                  "S-frame with octets"},
        Bad_input{"not_a_start_octet", {0x16, 0x04, 0x07, 0x00, 0x00, 0x00}, "start octet is not 0x68"},
        Bad_input{"wrong_N_S", I_frame(3, 0, Command_asdu),
                  "104 Received messages does not match to received from other party send_sequence_no "},
        Bad_input{"N_R_beyond_V_S", S_frame(5), "104 Other party has got more messages than we have sent! "}),
    [](const ::testing::TestParamInfo<Bad_input>& i) { return i.param.name; });

TEST_F(IEC104_server, AFloodNeitherOverrunsNorBlocksTheOtherCentre) {
  Channel(1, "");
  Channel(2, "");
  Peer& flood = Centre("127.0.0.2");
  Thread(1);
  ASSERT_TRUE(Pump([] { return Bound(1); }));
  Peer& good = Centre("127.0.0.3");
  Thread(2);
  ASSERT_TRUE(Pump([] { return Bound(2); }));
  Bytes blob;
  for (int i = 0; i < 4000; ++i) {
    const Bytes s = S_frame(0);
    blob.insert(blob.end(), s.begin(), s.end());
  }
  flood.Send(blob);  // 24000 octets, far more than one buffer
  good.Send(U_frame(U_TESTFR_act));
  EXPECT_EQ(Receive(good), U_frame(U_TESTFR_con));
  flood.Send(U_frame(U_TESTFR_act));
  EXPECT_EQ(Receive(flood), U_frame(U_TESTFR_con));
  EXPECT_TRUE(Bound(1));
}

// With the Qt loop in charge the sockets' notifiers alone serve the
// connections: a flood held back until its thread takes the octets is read
// again once it does, without any explicit step.
TEST_F(IEC104_server, WithTheLoopAloneAHeldConnectionIsReadAgainOnceItsThreadTakes) {
  Channel(1, "");
  Peer& flood = Centre("127.0.0.2");
  comm_IEC_retr& t = Thread(1);
  const auto loop_step = [&] {
    QCoreApplication::processEvents();
    t.IEC_retr_pass();
    flood.Read();
  };
  flood.Set_after_wait(loop_step);
  const auto pump = [&](const std::function<bool()>& cond) {
    for (int i = 0; i < 20000; ++i) {
      loop_step();
      if (cond()) return true;
    }
    return false;
  };
  ASSERT_TRUE(pump([] { return Bound(1); }));
  Bytes blob;
  for (int i = 0; i < 4000; ++i) {
    const Bytes s = S_frame(0);
    blob.insert(blob.end(), s.begin(), s.end());
  }
  blob.insert(blob.end(), {0x68, 0x04, U_TESTFR_act, 0x00, 0x00, 0x00});
  flood.Send(blob);  // 24006 octets: several buffers, each held until taken
  ASSERT_TRUE(pump([&] { return flood.in.size() >= 6; }));
  EXPECT_EQ(flood.Next_apdu(), U_frame(U_TESTFR_con));
  EXPECT_TRUE(Bound(1));
}

TEST_F(IEC104_server, T3TestsT1ClosesAHalfOpenConnectionThenTheCentreGetsBackIn) {
  Channel(1, "*127.0.0.2");
  Channel(2, "");
  Peer& old = Centre("127.0.0.2");
  Thread(1);
  ASSERT_TRUE(Pump([] { return Bound(1); }));
  old.Send(U_frame(U_STARTDT_act));
  EXPECT_EQ(Receive(old), U_frame(U_STARTDT_con));
  // The old connection goes silent.
  Tick_seconds(3);
  Pump([] { return false; }, 20);
  EXPECT_TRUE(old.in.empty());  // t3 = 3 not yet passed
  Tick_seconds(1);
  EXPECT_EQ(Receive(old), U_frame(U_TESTFR_act));
  Tick_seconds(2);
  Pump([] { return false; }, 20);
  EXPECT_TRUE(Bound(1));  // t1 = 2 not yet passed
  Tick_seconds(1);
  ASSERT_TRUE(Pump([&] { return old.closed; }));
  EXPECT_TRUE(Logged("ServerSocket_104 IEC_com t1 expired, TESTFR not confirmed    1 - 0"));
  EXPECT_FALSE(Logged("STOPDT_ACT"));
  Peer& fresh = Centre("127.0.0.2");
  ASSERT_TRUE(Pump([] { return Bound(1); }));
  fresh.Send(U_frame(U_STARTDT_act));
  EXPECT_EQ(Receive(fresh), U_frame(U_STARTDT_con));
}

TEST_F(IEC104_server, SendingMemberOfAGroupAndThePassiveOneClosedByAnIFrame) {
  Channel(1, "127.0.0.2");
  Channel(2, "127.0.0.3");
  Upper_channel_table[1].Group_leader = 1;
  Upper_channel_table[2].Group_leader = 1;
  Peer& a = Centre("127.0.0.2");
  Thread(1);
  Peer& b = Centre("127.0.0.3");
  Thread(2);
  ASSERT_TRUE(Pump([] { return Bound(1) && Bound(2); }));
  a.Send(U_frame(U_STARTDT_act));
  EXPECT_EQ(Receive(a), U_frame(U_STARTDT_con));
  EXPECT_EQ(Upper_channel_table[2].Passive_member, 1);
  b.Send(U_frame(U_STARTDT_act));
  EXPECT_EQ(Receive(b), U_frame(U_STARTDT_con));
  EXPECT_EQ(Upper_channel_table[1].Passive_member, 1);
  EXPECT_EQ(Upper_channel_table[2].Passive_member, 0);
  // The passive member takes no I-frame: the centre is told by the close,
  // not left waiting for an answer.
  a.Send(I_frame(0, 0, Command_asdu));
  ASSERT_TRUE(Pump([&] { return a.closed; }));
  EXPECT_TRUE(a.in.empty());  // no S-frame
  EXPECT_EQ(Parse_ASDU_calls, 0);
  EXPECT_TRUE(Logged("104 I-frame received on a passive member of the group, connection closed    1 - 0"));
  b.Send(I_frame(0, 0, Command_asdu));
  ASSERT_TRUE(Pump([] { return Parse_ASDU_calls == 1; }));
}

TEST_F(IEC104_server, AWrongSlotClosesNothing) {
  Channel(1, "");
  Peer& c = Centre("127.0.0.2");
  ASSERT_TRUE(Pump([] { return Bound(1); }));
  ServerSocket_104_Client_Close(3);
  ServerSocket_104_Client_Close(9);
  Pump([] { return false; }, 20);
  EXPECT_FALSE(c.closed);
  EXPECT_TRUE(Bound(1));
  EXPECT_TRUE(Logged("Wrong index on 104 Server Socket closing   0 - 3"));
}

TEST_F(IEC104_server, TraceLinesWhenTheDebugWindowIsOn) {
  Conf.k104_server_debug_window = 1;
  Clear_memo1_lines();
  Channel(1, "");
  Peer& c = Centre("127.0.0.2");
  Thread(1);
  ASSERT_TRUE(Pump([] { return Bound(1); }));
  c.Send(U_frame(U_TESTFR_act));
  EXPECT_EQ(Receive(c), U_frame(U_TESTFR_con));
  ASSERT_EQ(Memo1_lines().size(), 2u);
  EXPECT_NE(Memo1_lines()[0].find(" <- 127.0.0.2 <- 68 04 43 00 00 00 "), std::string::npos);
  EXPECT_NE(Memo1_lines()[1].find(" -> 127.0.0.2 -> 68 04 83 00 00 00 "), std::string::npos);
}

class IEC104_server_relay : public IEC104_station {
 protected:
  void SetUp() override {
    Reset_shared_state();
    IEC104_station::SetUp();
    Conf.mirror_data_path = "/partner/";
    Conf.mirror_ip = "127.0.0.9";
    Conf.k104_server_port = static_cast<int16_t>(port);
    Conf.k104_server_socket_retransmission = 1;
    partner = std::make_unique<Listener>("127.0.0.9", port);
    ASSERT_TRUE(partner->ok);
  }
  std::unique_ptr<Listener> partner;
};

TEST_F(IEC104_server_relay, AStandbyStationRelaysUntilItBecomesActive) {
  Station_active = 0;
  Channel(1, "");
  Channel(2, "");
  Peer& c = Centre("127.0.0.2");
  comm_IEC_retr& t = Thread(1);
  (void)t;
  ASSERT_TRUE(Pump([] { return Bound(1); }));
  std::unique_ptr<Peer> link;
  ASSERT_TRUE(Pump([&] { return (link = partner->Accept()) != nullptr; }));
  ASSERT_TRUE(Pump([] {
    const Tcp_client* r = Server104_connection_table[0].Relay_socket;
    return r && r->Connected();
  }));
  c.Send(U_frame(U_STARTDT_act));
  ASSERT_TRUE(Pump([&] { link->Read(); return link->in.size() >= 6; }));
  EXPECT_EQ(link->in, U_frame(U_STARTDT_act));
  link->Send(U_frame(U_STARTDT_con));
  EXPECT_EQ(Receive(c), U_frame(U_STARTDT_con));
  EXPECT_EQ(Upper_channel_table[1].Data_transfer_on, 0);  // the local thread kept out

  // The partner's own connection to us is never relayed.
  Centre("127.0.0.9");
  ASSERT_TRUE(Pump([] { return Bound(2); }));
  EXPECT_EQ(Server104_connection_table[1].Relay_socket, nullptr);

  // Active by the role message: the relay and the centre's connection
  // close, so the centre comes back and the local thread serves it from a
  // clean start; it is not left on an open connection whose session it
  // cannot know was reset.
  Startup_busy = 0;
  Dispatch_server_message({0x00, 0x02, 0x00, 'M', 'r', 0xFF}, 1);
  EXPECT_EQ(Station_active, 1);
  ASSERT_TRUE(Pump([&] { link->Read(); return link->closed && c.closed; }));
  EXPECT_TRUE(Logged("104 Server Socket closed at a role change 127.0.0.2 "));
  Peer& back = Centre("127.0.0.2");
  ASSERT_TRUE(Pump([] { return Bound(1); }));
  back.Send(U_frame(U_STARTDT_act));
  EXPECT_EQ(Receive(back), U_frame(U_STARTDT_con));
  EXPECT_EQ(Upper_channel_table[1].Data_transfer_on, 1);

  // Standby again: closed once more, to be relayed from a clean start.
  Dispatch_server_message({0x00, 0x02, 0x00, 'M', 'u', 0xFF}, 1);
  ASSERT_TRUE(Pump([&] { return back.closed; }));
  EXPECT_FALSE(Bound(1));
}

TEST_F(IEC104_server_relay, NoPartnerConfiguredNoRelay) {
  Conf.mirror_data_path = "?";
  Station_active = 0;
  Channel(1, "");
  Peer& c = Centre("127.0.0.2");
  ASSERT_TRUE(Pump([] { return Bound(1); }));
  EXPECT_EQ(Server104_connection_table[0].Relay_socket, nullptr);
  c.Send(U_frame(U_STARTDT_act));
  Pump([] { return false; }, 50);
  EXPECT_EQ(partner->Accept(), nullptr);
  EXPECT_TRUE(c.in.empty());
}

}  // namespace
