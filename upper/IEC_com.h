// comm_IEC_retr: the controlled-station thread of one IEC upper channel.
// In IEC-104 mode (Protocol_code 121, PROT_VER 104) it owns no socket: it
// serves the connection that the listening socket (upper/IEC104_server.h)
// has bound to its upper channel, taking the received octets from the
// connection's record and the socket, and writing its APDUs to the
// connection itself, each I-frame as it is made; it sleeps on the socket
// as well as on its wake-up. Accepting, closing and the role changes stay with the
// main thread. In serial mode (an IEC 60870-5-101 upper channel on a
// port up to 100) it opens the port itself and is the secondary station of
// an unbalanced FT1.2 link (upper/IEC101_link.cpp): it only answers.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Threads.h"
#include "platform/Serial_port.h"
#include "platform/Worker_thread.h"
#include "codec/IEC104_apci.h"
#include "upper/IEC104_server.h"

class Iec_data_layer;

class comm_IEC_retr : public Worker_thread {
 public:
  // The ASDU level is Real_iec_data_layer() unless a test of the link
  // level gives its own; it must outlive the thread.
  comm_IEC_retr(uint8_t upper, Thread_mark mark, Iec_data_layer* data_layer = nullptr);
  ~comm_IEC_retr() override;

  const uint8_t Upper_no;
  const uint8_t Group_no;  // Group_leader, or Upper_no outside a group
  int32_t Retr_state = 0;  // 0 initialise, 2 send, 3 receive
  uint8_t Cot_octets = 2;
  uint8_t Link_octets = 1, CA_octets = 2, IOA_octets = 3;
  uint8_t Uplink_open = 0;
  uint8_t Uplink_fail_state = 255;
  int32_t Retr_last_error = 0;
  // The next frame to send, in the FT1.2 variable-frame layout
  // (0x68 L L 0x68 C address ASDU checksum 0x16); Answer_frame[0] is the
  // frame's first octet. In IEC-104 mode its first six octets give way to
  // the APCI and its last two are dropped.
  uint8_t Answer_frame[Server104_buffer_size] = {};
  int16_t Answer_length = 0;

  Apci_session Session;

  // The serial link (serial mode only).
  // Consecutive missing or bad frames, up to 65534, and the count past which
  // the link is failed.
  uint32_t Bad_frame_count = 0;
  uint32_t Bad_frame_limit = 0;
  uint32_t Reinit_count = 0;
  uint8_t Reinit_running = 0, Reinit_done = 0;
  // Class 1 data wait (the ACD of the last fixed answer).
  uint8_t ACD_pending = 0;
  // The FCB of the last frame with FCV set, once one came since the last
  // reset of the link.
  uint8_t FCB_known = 0, Last_FCB = 0;
  // The frame being received: 0x10 C A.. CS 0x16 or 0x68 L L 0x68 C A.. CS 0x16.
  static constexpr int Request_size = 4 + 255 + 2;
  uint8_t Request_frame[Request_size] = {};
  int Request_length = 0;
  // What the reception of one frame came to.
  enum class Frame_outcome { Accepted, Not_ours, Bad };

  // The ASDU level's state (upper/IEC_data.cpp): the running general
  // interrogation and the answers due to the centre.
  uint8_t GI_running = 0;
  int32_t GI_position = 0;
  uint8_t GI_qualifier = 20;
  uint8_t GI_originator = 0;
  // The running counter interrogation (C_CI_NA_1): its qualifier (QCC) and
  // where its walk of the objects stands, 0 before the confirmation.
  uint8_t CI_running = 0;
  int32_t CI_position = 0;
  uint8_t CI_qualifier = 0;
  uint8_t CI_originator = 0;
  uint8_t End_of_init_due = 0;
  uint8_t Cmd_confirm_due = 0, Cmd_confirm_now = 0, Cmd_term_wanted = 0, Cmd_term_due = 0;
  uint8_t Clock_confirm_due = 0;
  int Cmd_channel = 0, Cmd_slot = 0;
  int32_t Cmd_IOA = 0;
  uint8_t Cmd_qualifier = 0, Cmd_cause = 0, Cmd_type = 0, Cmd_is_setpoint = 0;
  int16_t Cmd_setpoint_raw = 0;
  uint8_t Clock_echo[7] = {};
  // The command in hand as received, for its confirmation and termination.
  uint8_t Cmd_echo[Apdu_max_octets] = {};
  int16_t Cmd_echo_length = 0;
  // The command in hand raised its channel's TC_request (a channel thread
  // is to take it), at this second of the session's clock.
  uint8_t Cmd_requested = 0;
  uint32_t Cmd_placed_at = 0;
  // Selects of select-and-execute objects waiting for their execute: the
  // object's address, the command type, its information element with the
  // select bit cleared, and the second of the select.
  struct Pending_select {
    int32_t ioa = 0;
    uint8_t type = 0;
    uint8_t element[5] = {};
    uint32_t at = 0;
  };
  std::vector<Pending_select> Selects;
  // Answers decided on receipt (refusals, selects, test commands, clock
  // confirmations): received ASDUs with their cause replaced, sent in order.
  static constexpr int Mirror_slots = 8;
  uint8_t Mirror_asdu[Mirror_slots][Apdu_max_octets] = {};
  int16_t Mirror_length[Mirror_slots] = {};
  int Mirror_count = 0;

  // The steps of the thread's life; Execute runs them in this order. Tests
  // run them on the main thread without starting the thread.
  void Open_IEC_uplink();
  // One pass of the loop; false when the thread is to end.
  bool IEC_retr_pass();
  void End_IEC_retr();
  // One pass of the IEC-104 connection handling.
  void Send_frame_and_control();
  bool Serial_mode() const { return serial_; }

  // The serial link layer (upper/IEC101_link.cpp).
  // Receives one frame from the port and answers it into Answer_frame.
  Frame_outcome Receive_101_frame();
  // The received frame is addressed to this station and was taken (its
  // answer built, or the last answer kept for a repetition).
  bool Check_101_frame();
  void Link_function(uint8_t function);
  void Build_fixed_answer(uint8_t function, bool acd);
  void Mark_link_working();
  void Count_bad_frame();

  // One line into the general log, through the main thread.
  void Thread_log(const std::string& text, int32_t first, int32_t second);

  // Sets the waits of the loop to nothing (tests that run passes by hand).
  static void Set_no_waits(bool on);
  // The bound of the wait with nothing to do; 0 the built-in one. Tests set
  // it far beyond their own bounds, so that only a wake-up moves the thread.
  static void Set_idle_wait_ms(int ms);
  // Tests: the gather's wait, in place of the loop's 1 ms (0: that again).
  static void Set_gather_wait_ms(int ms);
  // The thread's own waits: on its wake-up, at most ms, cut short when it
  // is told to end; none at all once Set_no_waits(true).
  void Wait(int ms);
  // A wait that a wake-up does not shorten (and does not take); only the
  // end cuts it short.
  void Pause(int ms);
  // The gather after a frame of changes: the loop's wait between frames,
  // cut short by the writer whose change makes two frames' worth for the
  // group, or by any wake-up (an acquisition thread that holds its device
  // back for this centre gives one). The pause hook takes it as a pause.
  void Gather();
  // Tests: such pauses are handed to the hook (also with no waits set).
  static void Set_pause_hook(std::function<void(int ms)> hook);

 protected:
  void Execute() override;

 private:
  bool IEC_104_mode() const;
  void Reset_IEC_link();
  // The serial line (upper/IEC101_link.cpp).
  bool Serial_channel() const;
  void Open_serial_uplink();
  void Close_IEC_uplink();
  void Reopen_IEC_uplink(bool log);
  // Reads exactly n octets within the port's time-outs (a few further reads
  // for a frame arriving in pieces); false on a short read.
  bool Read_uplink(uint8_t* buffer, int n);
  void Clear_line_errors_and_purge();
  void Send_serial_frame();
  bool IEC_serial_pass();
  // Closes the bound connection (when it is still ours) and resets the link.
  void Close_104_connection(const std::string& why);
  // The bound connection was lost, by this station's close or the centre's.
  void Link_down();
  // Queues the APDU for the pass's one write; false when the connection is
  // gone.
  bool Send_104_APDU(const uint8_t* apdu, int length);
  // Writes what is queued to the connection in one write and empties the
  // queue (with its trace line); false when the connection is gone.
  bool Flush_104_out();
  bool Take_received();
  void Handle_apdu(const Apdu& a);
  void Act(const Apci_session::Action& act);
  bool I_frame_waiting();
  void Apply_settings();
  // The wait of an IEC-104 pass that left nothing to do at once;
  // ring_index_seen is the ring's write index from before Send_data.
  void Wait_for_work(int32_t ring_index_seen);

  Thread_mark mark_;
  Iec_data_layer& data_;
  bool serial_ = false;
  Thread_port port_{*this};
  int32_t handle_ = 0;  // the bound connection's handle, 0 none
  int slot_ = -1;
  std::shared_ptr<Peer_writer> writer_;  // of handle_'s connection
  int32_t given_up_handle_ = 0;          // the connection last lost or closed
  uint8_t in_[2 * Server104_buffer_size] = {};
  int in_fill_ = 0;
  // The front of in_ has held an incomplete APDU since partial_since_.
  bool partial_ = false;
  uint32_t partial_since_ = 0;
  uint8_t out_[Server104_buffer_size] = {};  // APDUs of this pass, in order
  int out_fill_ = 0;
  bool was_active_ = true;
  bool busy_ = false;  // work left for the next pass at once
  // The pass sent an I-frame of changes; the next wait for the ring gathers.
  bool sent_changes_ = false;
};

// Registers the thread class for Start_all_threads; the program block calls
// it before start-up.
void Register_IEC_retr_class();
