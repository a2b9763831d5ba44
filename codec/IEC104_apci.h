// The IEC 60870-5-104 application protocol control information of the
// controlled station: splitting the received stream into APDUs, building the
// APCI of I-, S- and U-frames, and the connection's state (sequence numbers,
// acknowledgements, STARTDT/STOPDT/TESTFR, t1, t2, t3, k, w). Pure code on
// bytes and a seconds clock, so the protocol is checked and fuzzed without
// sockets or threads.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

constexpr uint8_t Apci_start = 0x68;
constexpr int Apci_max_length = 253;  // the length octet: control field and ASDU
constexpr int Apdu_max_octets = Apci_max_length + 2;
constexpr uint16_t Seq_modulo = 32768;

// U-frame control octets.
constexpr uint8_t U_STARTDT_act = 0x07;
constexpr uint8_t U_STARTDT_con = 0x0B;
constexpr uint8_t U_STOPDT_act = 0x13;
constexpr uint8_t U_STOPDT_con = 0x23;
constexpr uint8_t U_TESTFR_act = 0x43;
constexpr uint8_t U_TESTFR_con = 0x83;

enum class Apdu_kind : uint8_t { I, S, U };

struct Apdu {
  Apdu_kind kind = Apdu_kind::U;
  uint16_t ns = 0;  // I-frames
  uint16_t nr = 0;  // I- and S-frames
  uint8_t u_code = 0;
  const uint8_t* asdu = nullptr;  // I-frames: into the decoded bytes
  int asdu_length = 0;
};

enum class Apdu_error : uint8_t {
  None,
  Start,       // the first octet is not 0x68: the framing is lost
  Length,      // the length octet is below 4 or above 253
  Empty_I,     // an I-frame without an ASDU
  S_length,    // an S-frame longer than its control field
  U_length,    // a U-frame longer than its control field
  U_unknown,   // a U-frame control octet the standard does not define
};
const char* Apdu_error_text(Apdu_error e);

// Decodes the APDU at the front of n octets. Returns the octets it takes
// (> 0, out filled), 0 when the APDU is not complete yet, or -1 with *error
// set when the octets cannot be an APDU.
int Decode_apdu(const uint8_t* data, int n, Apdu* out, Apdu_error* error);

// The six octets of an S-frame and of a U-frame; the APCI of an I-frame
// carrying asdu_length ASDU octets (asdu_length 1..249).
void Build_S_frame(uint16_t nr, uint8_t out[6]);
void Build_U_frame(uint8_t code, uint8_t out[6]);
void Build_I_apci(uint16_t ns, uint16_t nr, int asdu_length, uint8_t out[6]);

inline uint16_t Seq_next(uint16_t v) { return static_cast<uint16_t>((v + 1) % Seq_modulo); }
// Frames from b up to a, modulo 32768.
inline uint16_t Seq_distance(uint16_t a, uint16_t b) {
  return static_cast<uint16_t>((a + Seq_modulo - b) % Seq_modulo);
}

struct Apci_settings {
  int t1 = 15;  // seconds for an acknowledgement of what this station sent
  int t2 = 10;  // seconds at most before received I-frames are acknowledged
  int t3 = 20;  // idle seconds before a test frame
  int w = 8;    // received I-frames acknowledged at the latest
  int k = 12;   // sent I-frames left unacknowledged at the most
};

// One controlled-station connection. The owner feeds it the decoded APDUs
// and the passing seconds, and asks it after each step what to send.
class Apci_session {
 public:
  explicit Apci_session(const Apci_settings& s = {});
  void Set_settings(const Apci_settings& s);
  const Apci_settings& Settings() const { return settings_; }

  // A new connection: sequence numbers, acknowledgements, timers and the
  // data transfer state start afresh (stopped).
  void Connection_set_up();

  // Seconds that have passed.
  void Tick(uint32_t seconds);
  uint32_t Clock() const { return clock_; }

  struct Received {
    bool close = false;   // the connection is to be closed
    std::string reason;   // the log line for it
    bool deliver = false; // an I-frame whose ASDU is for the application
  };
  // Passive: a passive member of a redundancy group, which takes no
  // I-frame (as a stopped connection takes none: both close).
  Received On_apdu(const Apdu& a, bool passive);

  enum class Action_kind : uint8_t { None, Send_frame, Send_I, Close };
  struct Action {
    Action_kind kind = Action_kind::None;
    uint8_t frame[6] = {};  // Send_frame: the S- or U-frame; Send_I: the APCI
    std::string reason;     // Close: the log line
  };
  // What to do next, given whether an I-frame (with asdu_length ASDU
  // octets) is waiting to go. At most one frame per call; the owner sends it
  // and reports that with Sent. Send_I builds the APCI with the current
  // V(S) and V(R).
  Action Next(bool i_frame_waiting, int asdu_length);
  // The frame that Next gave was handed to the socket.
  void Sent(const Action& a);

  bool Started() const { return started_; }
  uint16_t V_S() const { return v_s_; }
  uint16_t V_R() const { return v_r_; }
  uint16_t Acked_V_R() const { return acked_v_r_; }
  uint16_t Peer_ack() const { return peer_ack_; }
  // Sent I-frames not yet acknowledged.
  int Unacknowledged() const { return Seq_distance(v_s_, peer_ack_); }
  // The last received U-frame act, for the owner's group logic (0 none).
  uint8_t Last_u_act() const { return last_u_act_; }

 private:
  bool Ack_pending() const { return v_r_ != acked_v_r_; }
  Apci_settings settings_;
  uint32_t clock_ = 0;
  uint16_t v_s_ = 0, v_r_ = 0, acked_v_r_ = 0, peer_ack_ = 0;
  bool started_ = false;
  bool startdt_con_due_ = false;
  bool stopdt_con_due_ = false;
  bool testfr_con_due_ = false;
  bool test_outstanding_ = false;
  uint32_t test_sent_at_ = 0;
  uint32_t last_received_at_ = 0;
  uint32_t first_unacked_rx_at_ = 0;
  uint8_t last_u_act_ = 0;
  // Send time of each I-frame by its N(S), for t1 on the oldest one.
  std::vector<uint32_t> sent_at_;
};
