// The IEC-104 client session of the master thread: the state of the link to
// one device (the thread sends STARTDT; the device is the controlled
// station), kept apart from the controlled-station session of the upper
// links. The thread's routines in IEC_104_client.cpp drive it.
#pragma once
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/Tcp_client.h"

struct Client_104 {
  Client_104() : Socket("Client_to_104") {}

  Tcp_client Socket;

  // U-format handshakes.
  uint8_t Startdt_act_received = 0;
  uint8_t Testfr_act_received = 0;
  uint8_t Stopdt_act_received = 0;
  uint8_t Stop_requested = 0;
  uint8_t Testfr_con_received = 1;  // no TESTFR act outstanding
  uint8_t Startdt_act_sent = 0;
  // GPRS: the device's connection was found down; the next one starts afresh.
  uint8_t Gprs_down = 0;

  // Sequence numbers: V(S), V(R), the V(R) last sent, the peer's last N(R).
  uint16_t Send_sequence = 0;
  uint16_t Receive_sequence = 0;
  uint16_t Acked_sequence = 0;
  uint16_t Peer_acked = 0;
  // The second (Second_count) each unacknowledged I-frame went out, oldest
  // first: t1 runs on the oldest.
  std::deque<uint32_t> Sent_at;

  // Received octets not yet handled (an APDU may arrive over several reads).
  std::vector<uint8_t> Apdu_buffer;

  // ASDUs built for the device and not sent yet: while STARTDT is awaited,
  // while the link is being tested after t3, and while k I-frames await
  // their acknowledgement.
  std::deque<std::vector<uint8_t>> Held;
  static constexpr size_t Held_limit = 256;

  // Parameters of the channel's set, copied at open.
  int Ip_timeout_ms = 20;
  int T1 = 15, T2 = 1, T3 = 60, W = 6, K = 12;

  int Unacknowledged() const;
  // A new connection: sequence numbers, handshakes and buffers start afresh.
  void Fresh_connection();
};
