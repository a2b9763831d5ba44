/*
 * Splits received octets into APDUs and runs the sequence numbers, confirmations and timers of one
 * connection on a clock in seconds. On_apdu takes each decoded APDU, moves the receive side on and
 * marks the confirmations that are due. Next picks one action from that state without changing it,
 * and Sent records the action once it has gone out. Calling Next again without Sent therefore
 * gives the same frame while nothing else changes.
 */
#include "codec/IEC104_apci.h"

#include <algorithm>

const char* Apdu_error_text(Apdu_error e) {
  switch (e) {
    case Apdu_error::None: return "";
    case Apdu_error::Start: return "start octet is not 0x68";
    case Apdu_error::Length: return "length octet out of range";
    case Apdu_error::Empty_I: return "I-frame without ASDU";
    case Apdu_error::S_length: return "S-frame with octets after the control field";
    case Apdu_error::U_length: return "U-frame with octets after the control field";
    case Apdu_error::U_unknown: return "unknown U-frame";
  }
  return "";
}

int Decode_apdu(const uint8_t* data, int n, Apdu* out, Apdu_error* error) {
  *error = Apdu_error::None;
  if (n <= 0) return 0;
  if (data[0] != Apci_start) {
    *error = Apdu_error::Start;
    return -1;
  }
  if (n < 2) return 0;
  const int length = data[1];
  if (length < 4 || length > Apci_max_length) {
    *error = Apdu_error::Length;
    return -1;
  }
  // The length octet is checked before this wait, so a bad one fails at two octets instead of
  // holding the stream up.
  if (n < length + 2) return 0;
  const uint8_t* c = data + 2;
  Apdu a;
  if ((c[0] & 0x01) == 0) {
    if (length == 4) {
      *error = Apdu_error::Empty_I;
      return -1;
    }
    a.kind = Apdu_kind::I;
    // The number fills the upper 15 bits, low octet first: octets 0x02 0x01 make 0x0102, which
    // shifted right gives 129.
    a.ns = static_cast<uint16_t>((c[0] | c[1] << 8) >> 1);
    a.nr = static_cast<uint16_t>((c[2] | c[3] << 8) >> 1);
    // This points into the caller's buffer, so the ASDU must be used before those octets are moved
    // or overwritten.
    a.asdu = data + 6;
    a.asdu_length = length - 4;
  } else if ((c[0] & 0x03) == 0x01) {
    if (length != 4) {
      *error = Apdu_error::S_length;
      return -1;
    }
    a.kind = Apdu_kind::S;
    a.nr = static_cast<uint16_t>((c[2] | c[3] << 8) >> 1);
  } else {
    if (length != 4) {
      *error = Apdu_error::U_length;
      return -1;
    }
    switch (c[0]) {
      case U_STARTDT_act:
      case U_STARTDT_con:
      case U_STOPDT_act:
      case U_STOPDT_con:
      case U_TESTFR_act:
      case U_TESTFR_con:
        break;
      default:
        *error = Apdu_error::U_unknown;
        return -1;
    }
    a.kind = Apdu_kind::U;
    a.u_code = c[0];
  }
  *out = a;
  return length + 2;
}

void Build_S_frame(uint16_t nr, uint8_t out[6]) {
  out[0] = Apci_start;
  out[1] = 4;
  out[2] = 0x01;
  out[3] = 0x00;
  out[4] = static_cast<uint8_t>((nr << 1) & 0xFF);
  // For nr 200 the doubled value is 400, sent as 0x90 0x01.
  out[5] = static_cast<uint8_t>(nr >> 7);
}

void Build_U_frame(uint8_t code, uint8_t out[6]) {
  out[0] = Apci_start;
  out[1] = 4;
  out[2] = code;
  out[3] = out[4] = out[5] = 0;
}

void Build_I_apci(uint16_t ns, uint16_t nr, int asdu_length, uint8_t out[6]) {
  out[0] = Apci_start;
  out[1] = static_cast<uint8_t>(asdu_length + 4);
  out[2] = static_cast<uint8_t>((ns << 1) & 0xFF);
  out[3] = static_cast<uint8_t>(ns >> 7);
  out[4] = static_cast<uint8_t>((nr << 1) & 0xFF);
  out[5] = static_cast<uint8_t>(nr >> 7);
}

// One send time for each possible N(S), so v_s_ and peer_ack_ index the vector directly.
Apci_session::Apci_session(const Apci_settings& s) : sent_at_(Seq_modulo, 0) {
  Set_settings(s);
}

void Apci_session::Set_settings(const Apci_settings& s) {
  settings_ = s;
  // A time of 0 or less would close or test on every pass; the counts must
  // leave room for at least one frame and stay inside the sequence space.
  settings_.t1 = std::max(1, s.t1);
  settings_.t2 = std::max(0, s.t2);
  settings_.t3 = std::max(1, s.t3);
  settings_.w = std::clamp(s.w, 1, Seq_modulo - 1);
  // With 32768 frames outstanding V(S) would equal peer_ack_ again, and Unacknowledged would read
  // 0.
  settings_.k = std::clamp(s.k, 1, Seq_modulo - 1);
}

// Old entries of sent_at_ may stay: one is read only while a frame is unacknowledged, and Sent has
// then written it anew.
void Apci_session::Connection_set_up() {
  v_s_ = v_r_ = acked_v_r_ = peer_ack_ = 0;
  started_ = false;
  startdt_con_due_ = stopdt_con_due_ = testfr_con_due_ = false;
  test_outstanding_ = false;
  test_sent_at_ = 0;
  // clock_ runs on from one connection to the next, so idle time must be counted from now.
  last_received_at_ = clock_;
  first_unacked_rx_at_ = clock_;
  last_u_act_ = 0;
}

void Apci_session::Tick(uint32_t seconds) { clock_ += seconds; }

Apci_session::Received Apci_session::On_apdu(const Apdu& a, bool passive) {
  Received r;
  last_received_at_ = clock_;
  last_u_act_ = 0;
  if (a.kind == Apdu_kind::I) {
    // The standard's stopped connection takes no I-frame: acknowledging it
    // and dropping its ASDU would leave the centre waiting for an answer
    // that never comes. Closing makes it start again. A passive member of a
    // group is stopped for this purpose: another member sends.
    if (!started_ && !startdt_con_due_) {
      r.close = true;
      r.reason = "104 I-frame received while data transfer is stopped, connection closed ";
      return r;
    }
    if (passive) {
      r.close = true;
      r.reason = "104 I-frame received on a passive member of the group, connection closed ";
      return r;
    }
    if (a.ns != v_r_) {
      r.close = true;
      r.reason = "104 Received messages does not match to received from other party send_sequence_no ";
      return r;
    }
    // t2 runs from the oldest unacknowledged frame, so later ones do not put it off. The test must
    // come before v_r_ moves, after which Ack_pending would be true.
    if (!Ack_pending()) first_unacked_rx_at_ = clock_;
    v_r_ = Seq_next(v_r_);
  }
  // With V(S) 5 and peer_ack_ 3, an N(R) of 3, 4 or 5 lies at distance 0, 1 or 2 and passes. 6
  // lies at 3 and 2 at 32767, both more than the two frames outstanding, so the connection closes.
  if (a.kind == Apdu_kind::I || a.kind == Apdu_kind::S) {
    // N(R) must lie between what the centre acknowledged before and V(S).
    if (Seq_distance(a.nr, peer_ack_) > Unacknowledged()) {
      r.close = true;
      r.reason = "104 Other party has got more messages than we have sent! ";
      return r;
    }
    peer_ack_ = a.nr;
    r.deliver = a.kind == Apdu_kind::I;
    return r;
  }
  switch (a.u_code) {
    case U_STARTDT_act:
      last_u_act_ = a.u_code;
      // started_ stays false until the confirmation has gone out, but this flag already lets
      // I-frames in.
      startdt_con_due_ = true;
      stopdt_con_due_ = false;
      break;
    case U_STOPDT_act:
      last_u_act_ = a.u_code;
      // No I-frame goes out from here on; the confirmation waits until the
      // centre has acknowledged every I-frame sent.
      started_ = false;
      // A start not yet confirmed is withdrawn. Otherwise Next would send STARTDT con first and
      // Sent would set started_ again.
      startdt_con_due_ = false;
      stopdt_con_due_ = true;
      break;
    case U_TESTFR_act:
      last_u_act_ = a.u_code;
      testfr_con_due_ = true;
      break;
    case U_TESTFR_con:
      test_outstanding_ = false;
      break;
    case U_STOPDT_con:
      r.close = true;
      r.reason = "ServerSocket_104 IEC_com 104_STOPFR_CON ";
      break;
    default:  // STARTDT con: this station never asks for one
      r.close = true;
      r.reason = "ServerSocket_104 IEC_com unexpected STARTDT con ";
      break;
  }
  return r;
}

Apci_session::Action Apci_session::Next(bool i_frame_waiting, int asdu_length) {
  Action a;
  // Unsigned subtraction keeps the age right even when clock_ wraps round.
  const auto age = [this](uint32_t since) { return clock_ - since; };
  // N(R) names the next frame the peer expects, so peer_ack_ is also the N(S) of the oldest
  // unacknowledged one. With t1 at 15 the close comes at an age of 16.
  if (Unacknowledged() > 0 && age(sent_at_[peer_ack_]) > static_cast<uint32_t>(settings_.t1)) {
    a.kind = Action_kind::Close;
    a.reason = "ServerSocket_104 IEC_com t1 expired, I-frames not acknowledged ";
    return a;
  }
  if (test_outstanding_ && age(test_sent_at_) > static_cast<uint32_t>(settings_.t1)) {
    a.kind = Action_kind::Close;
    a.reason = "ServerSocket_104 IEC_com t1 expired, TESTFR not confirmed ";
    return a;
  }
  a.kind = Action_kind::Send_frame;
  if (testfr_con_due_) {
    Build_U_frame(U_TESTFR_con, a.frame);
    return a;
  }
  if (startdt_con_due_) {
    Build_U_frame(U_STARTDT_con, a.frame);
    return a;
  }
  // Received I-frames are acknowledged first, and STOPDT con follows on a later call. While the
  // peer still owes acknowledgements, control falls through, so S-frames and tests keep going out.
  if (stopdt_con_due_ && Unacknowledged() == 0) {
    if (Ack_pending())
      Build_S_frame(v_r_, a.frame);
    else
      Build_U_frame(U_STOPDT_con, a.frame);
    return a;
  }
  // An I-frame carries V(R) and so saves an S-frame. When k is reached the checks below still run,
  // and acknowledgements do not stall with the window.
  if (i_frame_waiting && started_ && Unacknowledged() < settings_.k) {
    a.kind = Action_kind::Send_I;
    Build_I_apci(v_s_, v_r_, asdu_length, a.frame);
    return a;
  }
  // With w at 8 the eighth unacknowledged frame brings the S-frame at once; a t2 of 0 does so
  // after every frame.
  if (Ack_pending() && (Seq_distance(v_r_, acked_v_r_) >= settings_.w ||
                        age(first_unacked_rx_at_) >= static_cast<uint32_t>(settings_.t2))) {
    Build_S_frame(v_r_, a.frame);
    return a;
  }
  if (!test_outstanding_ && age(last_received_at_) > static_cast<uint32_t>(settings_.t3)) {
    Build_U_frame(U_TESTFR_act, a.frame);
    return a;
  }
  a.kind = Action_kind::None;
  return a;
}

// Call this before the next On_apdu. It takes the current v_r_ as acknowledged, so an I-frame
// accepted in between would count as acknowledged although the frame sent carried the older N(R).
void Apci_session::Sent(const Action& a) {
  if (a.kind == Action_kind::Send_I) {
    sent_at_[v_s_] = clock_;
    v_s_ = Seq_next(v_s_);
    acked_v_r_ = v_r_;
    return;
  }
  if (a.kind != Action_kind::Send_frame) return;
  const uint8_t c = a.frame[2];
  if (c == 0x01) {
    acked_v_r_ = v_r_;
    return;
  }
  switch (c) {
    case U_TESTFR_con: testfr_con_due_ = false; break;
    case U_STARTDT_con:
      startdt_con_due_ = false;
      // Data transfer opens only here, so no I-frame can go out ahead of the confirmation.
      started_ = true;
      break;
    case U_STOPDT_con: stopdt_con_due_ = false; break;
    case U_TESTFR_act:
      test_outstanding_ = true;
      test_sent_at_ = clock_;
      break;
    default: break;
  }
}
