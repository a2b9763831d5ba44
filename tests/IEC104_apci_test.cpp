// The APCI of the controlled station, byte for byte as IEC 60870-5-104
// defines it: framing, the frame formats, and the connection state with its
// sequence numbers, acknowledgements, k, w, t1, t2 and t3.
#include "codec/IEC104_apci.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Frame(const uint8_t f[6]) { return Bytes(f, f + 6); }
Bytes U(uint8_t c) { return {0x68, 0x04, c, 0x00, 0x00, 0x00}; }
Bytes S(uint16_t nr) {
  return {0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>((nr << 1) & 0xFF), static_cast<uint8_t>(nr >> 7)};
}
Bytes I(uint16_t ns, uint16_t nr, Bytes asdu) {
  Bytes b{0x68,
          static_cast<uint8_t>(asdu.size() + 4),
          static_cast<uint8_t>((ns << 1) & 0xFF),
          static_cast<uint8_t>(ns >> 7),
          static_cast<uint8_t>((nr << 1) & 0xFF),
          static_cast<uint8_t>(nr >> 7)};
  b.insert(b.end(), asdu.begin(), asdu.end());
  return b;
}

Apdu Decoded(const Bytes& b) {
  Apdu a;
  Apdu_error e;
  EXPECT_EQ(Decode_apdu(b.data(), static_cast<int>(b.size()), &a, &e), static_cast<int>(b.size()));
  return a;
}

TEST(IEC104_apci, BuildersWriteTheStandardOctets) {
  uint8_t f[6];
  Build_S_frame(300, f);  // 300 = 0x12C: N(R) x 2 = 0x258
  EXPECT_EQ(Frame(f), (Bytes{0x68, 0x04, 0x01, 0x00, 0x58, 0x02}));
  Build_U_frame(U_STARTDT_con, f);
  EXPECT_EQ(Frame(f), (Bytes{0x68, 0x04, 0x0B, 0x00, 0x00, 0x00}));
  Build_I_apci(32767, 1, 10, f);
  EXPECT_EQ(Frame(f), (Bytes{0x68, 0x0E, 0xFE, 0xFF, 0x02, 0x00}));
}

TEST(IEC104_apci, DecodesTheThreeFormats) {
  const Bytes ib = I(16384, 129, {0x64, 0x01, 0x06, 0x00});
  const Apdu i = Decoded(ib);  // its ASDU points into ib
  EXPECT_EQ(i.kind, Apdu_kind::I);
  EXPECT_EQ(i.ns, 16384);
  EXPECT_EQ(i.nr, 129);
  EXPECT_EQ(i.asdu_length, 4);
  EXPECT_EQ(i.asdu[0], 0x64);
  const Apdu s = Decoded(S(32767));
  EXPECT_EQ(s.kind, Apdu_kind::S);
  EXPECT_EQ(s.nr, 32767);
  for (uint8_t c : {U_STARTDT_act, U_STARTDT_con, U_STOPDT_act, U_STOPDT_con, U_TESTFR_act, U_TESTFR_con}) {
    const Apdu u = Decoded(U(c));
    EXPECT_EQ(u.kind, Apdu_kind::U);
    EXPECT_EQ(u.u_code, c);
  }
}

TEST(IEC104_apci, IncompleteFramesWaitForMore) {
  const Bytes b = I(0, 0, Bytes(20, 0x55));
  Apdu a;
  Apdu_error e;
  for (size_t n = 0; n < b.size(); ++n) EXPECT_EQ(Decode_apdu(b.data(), static_cast<int>(n), &a, &e), 0) << n;
  // Two APDUs in one read: only the first is taken.
  Bytes two = U(U_TESTFR_act);
  const Bytes s = S(5);
  two.insert(two.end(), s.begin(), s.end());
  EXPECT_EQ(Decode_apdu(two.data(), static_cast<int>(two.size()), &a, &e), 6);
  EXPECT_EQ(a.u_code, U_TESTFR_act);
}

TEST(IEC104_apci, MalformedFramesAreRefused) {
  struct Case {
    Bytes bytes;
    Apdu_error error;
  };
  const Case cases[] = {
      {{0x10, 0x04, 0x07, 0, 0, 0}, Apdu_error::Start},
      {{0x68, 0x03, 0x07, 0, 0}, Apdu_error::Length},
      {{0x68, 0xFE}, Apdu_error::Length},  // above 253: refused before the octets come
      {{0x68, 0x04, 0x00, 0x00, 0x00, 0x00}, Apdu_error::Empty_I},
      {{0x68, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, Apdu_error::S_length},
      {{0x68, 0x05, 0x07, 0x00, 0x00, 0x00, 0x00}, Apdu_error::U_length},
      {{0x68, 0x04, 0x0F, 0x00, 0x00, 0x00}, Apdu_error::U_unknown},  // act and con at once
      {{0x68, 0x04, 0x03, 0x00, 0x00, 0x00}, Apdu_error::U_unknown},
  };
  for (const Case& c : cases) {
    Apdu a;
    Apdu_error e;
    EXPECT_EQ(Decode_apdu(c.bytes.data(), static_cast<int>(c.bytes.size()), &a, &e), -1);
    EXPECT_EQ(e, c.error);
  }
}

// A session with short times, driven as the thread drives it.
class IEC104_apci_session : public ::testing::Test {
 protected:
  IEC104_apci_session() : s(Apci_settings{3, 1, 5, 4, 2}) { s.Connection_set_up(); }

  Apci_session::Received In(const Bytes& b, bool passive = false) { return s.On_apdu(Decoded(b), passive); }
  // The frame the session sends now (empty: none), as sent.
  Bytes Out(bool i_waiting = false) {
    const Apci_session::Action a = s.Next(i_waiting, 4);
    if (a.kind == Apci_session::Action_kind::None) return {};
    if (a.kind == Apci_session::Action_kind::Close) {
      closed = a.reason;
      return {};
    }
    s.Sent(a);
    return Frame(a.frame);
  }
  void Start() {
    In(U(U_STARTDT_act));
    ASSERT_EQ(Out(), U(U_STARTDT_con));
  }
  Apci_session s;
  std::string closed;
};

TEST_F(IEC104_apci_session, StartdtIsConfirmedAndOnlyThenDoIFramesGo) {
  EXPECT_EQ(Out(true), Bytes{});  // stopped: nothing, however long it waits
  Start();
  EXPECT_EQ(Out(true), (Bytes{0x68, 0x08, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Out(true), (Bytes{0x68, 0x08, 0x02, 0x00, 0x00, 0x00}));
  // k = 2: the third waits for an acknowledgement and is not lost.
  EXPECT_EQ(Out(true), Bytes{});
  EXPECT_EQ(s.V_S(), 2);
  EXPECT_FALSE(In(S(1)).close);
  EXPECT_EQ(Out(true), (Bytes{0x68, 0x08, 0x04, 0x00, 0x00, 0x00}));
}

TEST_F(IEC104_apci_session, ReceivedIFramesAreAcknowledgedAfterWOrT2) {
  Start();
  for (uint16_t n = 0; n < 3; ++n) {
    EXPECT_TRUE(In(I(n, 0, {0x64})).deliver);
    EXPECT_EQ(Out(), Bytes{});
  }
  In(I(3, 0, {0x64}));
  EXPECT_EQ(Out(), S(4));  // w = 4
  In(I(4, 0, {0x64}));
  EXPECT_EQ(Out(), Bytes{});
  s.Tick(1);  // t2 = 1
  EXPECT_EQ(Out(), S(5));
  EXPECT_EQ(Out(), Bytes{});
  // An I-frame of the station carries the acknowledgement instead.
  In(I(5, 0, {0x64}));
  EXPECT_EQ(Out(true), (Bytes{0x68, 0x08, 0x00, 0x00, 0x0C, 0x00}));
  EXPECT_EQ(s.Acked_V_R(), 6);
  s.Tick(1);
  EXPECT_EQ(Out(), Bytes{});
}

TEST_F(IEC104_apci_session, SequenceErrorsClose) {
  Start();
  Apci_session::Received r = In(I(1, 0, {0x64}));  // N(S) 1 where 0 was due
  EXPECT_TRUE(r.close);
  EXPECT_EQ(r.reason, "104 Received messages does not match to received from other party send_sequence_no ");

  s.Connection_set_up();
  Start();
  Out(true);
  r = In(S(2));  // one I-frame sent, two acknowledged
  EXPECT_TRUE(r.close);
  EXPECT_EQ(r.reason, "104 Other party has got more messages than we have sent! ");

  s.Connection_set_up();
  Start();
  Out(true);
  Out(true);
  EXPECT_FALSE(In(S(2)).close);
  EXPECT_TRUE(In(S(1)).close);  // acknowledging less than before
}

TEST_F(IEC104_apci_session, T1ClosesOnAnUnacknowledgedIFrameAndNeverResetsTheNumbers) {
  Start();
  Out(true);
  s.Tick(3);
  EXPECT_EQ(Out(), Bytes{});
  EXPECT_TRUE(closed.empty());
  s.Tick(1);
  Out();
  EXPECT_EQ(closed, "ServerSocket_104 IEC_com t1 expired, I-frames not acknowledged ");
  EXPECT_EQ(s.V_S(), 1);
}

TEST_F(IEC104_apci_session, T3SendsTestframeT1ClosesWhenUnanswered) {
  Start();
  Out(true);
  In(S(1));
  s.Tick(6);  // t3 = 5
  EXPECT_EQ(Out(), U(U_TESTFR_act));
  EXPECT_EQ(s.V_S(), 1);  // the test frame leaves the numbers alone
  EXPECT_EQ(Out(), Bytes{});
  In(U(U_TESTFR_con));
  s.Tick(4);
  EXPECT_EQ(Out(), Bytes{});
  EXPECT_TRUE(closed.empty());
  s.Tick(2);
  EXPECT_EQ(Out(), U(U_TESTFR_act));
  s.Tick(4);
  Out();
  EXPECT_EQ(closed, "ServerSocket_104 IEC_com t1 expired, TESTFR not confirmed ");
  // Its next I-frame on the same connection would still carry N(S) 1.
  EXPECT_EQ(s.V_S(), 1);
}

TEST_F(IEC104_apci_session, TestframeActIsConfirmed) {
  In(U(U_TESTFR_act));
  EXPECT_EQ(Out(), U(U_TESTFR_con));
  EXPECT_EQ(Out(), Bytes{});
}

TEST_F(IEC104_apci_session, StopdtWaitsForTheAcknowledgementsThenConfirmsAndStopsIFrames) {
  Start();
  Out(true);
  In(I(0, 0, {0x64}));
  In(U(U_STOPDT_act));
  EXPECT_FALSE(s.Started());
  EXPECT_EQ(Out(true), Bytes{});  // no I-frame, and no confirmation while one is open
  In(S(1));
  EXPECT_EQ(Out(true), S(1));     // what came in is acknowledged first
  EXPECT_EQ(Out(true), U(U_STOPDT_con));
  EXPECT_EQ(Out(true), Bytes{});
  // Stopped again: an I-frame closes the connection, as before STARTDT.
  const Apci_session::Received r = In(I(1, 1, {0x64}));
  EXPECT_TRUE(r.close);
  EXPECT_FALSE(r.deliver);
  EXPECT_EQ(r.reason, "104 I-frame received while data transfer is stopped, connection closed ");
}

TEST_F(IEC104_apci_session, AnIFrameBeforeStartdtOrOnAPassiveMemberCloses) {
  Apci_session::Received r = In(I(0, 0, {0x64}));
  EXPECT_TRUE(r.close);
  EXPECT_FALSE(r.deliver);
  EXPECT_EQ(s.V_R(), 0);  // not counted: nothing to acknowledge
  s.Connection_set_up();
  Start();
  r = In(I(0, 0, {0x64}), true);
  EXPECT_TRUE(r.close);
  EXPECT_FALSE(r.deliver);
  EXPECT_EQ(r.reason, "104 I-frame received on a passive member of the group, connection closed ");
  s.Tick(5);
  EXPECT_NE(Out(), S(1));  // no S-frame from a passive member
  // TESTFR is answered on a stopped connection.
  s.Connection_set_up();
  EXPECT_FALSE(In(U(U_TESTFR_act)).close);
  EXPECT_EQ(Out(), U(U_TESTFR_con));
}

TEST_F(IEC104_apci_session, SequenceNumbersWrapAt32768) {
  Apci_session big(Apci_settings{3, 1, 5, 32767, 32767});
  big.Connection_set_up();
  big.On_apdu(Decoded(U(U_STARTDT_act)), false);
  big.Sent(big.Next(false, 0));
  for (int n = 0; n < 32768; ++n) {
    EXPECT_FALSE(big.On_apdu(Decoded(I(static_cast<uint16_t>(n), big.V_S(), {1})), false).close);
    const Apci_session::Action a = big.Next(true, 1);
    ASSERT_EQ(a.kind, Apci_session::Action_kind::Send_I);
    big.Sent(a);
    EXPECT_FALSE(big.On_apdu(Decoded(S(big.V_S())), false).close);
  }
  EXPECT_EQ(big.V_S(), 0);
  EXPECT_EQ(big.V_R(), 0);
  EXPECT_FALSE(big.On_apdu(Decoded(I(0, 0, {1})), false).close);
}

}  // namespace
