// comm_IEC_acq: the IEC 60870-5 master thread of one lower-level channel.
// It polls up to 32 controllers (IEC 60870-5-101 unbalanced and balanced,
// -103 and -104 devices) in turn, counts failed and answered exchanges and
// reports controllers and the channel failed and restored.
//
// The thread's work is split over several units: IEC_acq.cpp (life, pass
// loop, step machine, scheduling, failure and redundancy), IEC_line.cpp (the
// serial line and its re-open), IEC_frames.cpp (the FT1.2 frames, the
// link-frame check and the poll rules), IEC_asdu.cpp (the ASDU reception),
// IEC_commands.cpp (taking commands and transfer requests, the call
// schedule of a modem port, the command, clock and parameter frames),
// IEC_modem.cpp (the dial-up modem on the serial line), IEC_104_client.cpp
// (the IEC-104 client), IEC_tcp101.cpp and IEC_gprs.cpp (FT1.2 frames over
// TCP and over a GPRS device's connection) and IEC_network.cpp (which of
// them a channel reads and sends through).
//
// Tests construct the thread without starting it and run its steps on their
// own thread.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Answer_line.h"
#include "core/Controller_silence.h"
#include "core/Channel_table.h"
#include "core/Command_hand_over.h"
#include "core/Common.h"
#include "core/Slot_time.h"
#include "platform/Time_record.h"
#include "core/Threads.h"
#include "core/Tool_hand_over.h"
#include "core/Upper_channel_table.h"
#include "platform/Serial_port.h"
#include "platform/Worker_thread.h"

class Reopen_guard;
class Tcp_client;
struct Client_104;
struct Apdu;
struct Object_record;

class comm_IEC_acq : public Worker_thread {
 public:
  static constexpr int Buffer_octets = 5000;
  static constexpr int Slots = Controller_slots;  // controllers 1..32

  comm_IEC_acq(uint8_t channel, uint8_t dial_up, Thread_mark mark);
  ~comm_IEC_acq() override;

  // ---- thread fields
  const uint8_t Home_channel;
  const uint8_t Leader_channel;
  uint8_t Active_channel;
  const uint8_t Dial_up;
  int32_t IEC_step = 0;
  uint8_t Current_controller = 0;
  uint8_t Command_controller = 0, Command_phase = 0, Command_phase_sent = 0;
  uint8_t Transfer_controller = 0;
  int32_t Transfer_index = 0;
  uint8_t Group_read_request = 0;
  int16_t Hold_count = 0;
  // The command in hand: its kind (the slot shows 4 while it runs), when
  // its execute was built, and the type and qualifier last built, which
  // the device's confirmation must match.
  uint16_t Command_kind = 0;
  // The command as the hand-over gave it; frames are built from it, never
  // from the slot, which the time-out may free and a source fill again.
  Command_in_hand Command_hand;
  Time_record Command_time{};
  uint8_t Command_type_sent = 0, Command_qualifier_sent = 0;
  // The type-110 frame that waits for its confirmation: its words of the
  // request (1-based) and whether it holds the request's last word.
  int32_t Frame_first = 0, Frame_last = 0;
  // The addresses and values of the words of the frame that went out, and
  // which of them the device answered (1 confirmed, 2 refused; counted in
  // Frame_words_confirmed): a device may confirm the words one by one, each
  // in its own ASDU, and the frame is confirmed once all of them are.
  static constexpr int Frame_words_max = 127;
  std::array<int32_t, Frame_words_max> Frame_ioas{};
  std::array<uint16_t, Frame_words_max> Frame_values{};
  std::array<uint8_t, Frame_words_max> Frame_word_confirmed{};
  int32_t Frame_count = 0, Frame_words_confirmed = 0;
  // A frame whose write was taken back while it waited, or that was given
  // up unanswered: the device still answers it, however late, and that
  // answer is not the next write's. The
  // next write's first frame waits until it came or the frame's time ran
  // out; Frame_ioas and the rest still describe it meanwhile. That time runs
  // from when the frame went out, and its late words do not lengthen it:
  // one confirmation time where the link is then started afresh (IEC-104),
  // as long as a late answer may come on any other line.
  //
  // Every frame, in every tool, is answered only by a confirmation that
  // repeats its values at its addresses: the answer to a frame whose time
  // ran out, coming after the next frame at those addresses went, is
  // otherwise taken for that one, and the next one's refusal then lost.
  uint8_t Frame_owed = 0, Frame_owed_controller = 0;
  // The hand-over's number of the request the running transfer was taken
  // from: its end reaches that request only, never a next one raised after
  // the window took it back.
  uint32_t Transfer_serial = 0;
  uint8_t Frame_awaited = 0, Frame_is_last = 0;
  // The partner channel a reserve handed its command to (0 none), and the
  // reserve's own hand of it, whose slot is the copy's slot there.
  uint8_t Forwarded_to = 0;
  Command_in_hand Forward_hand;
  uint8_t Failure_limit = 0;
  uint8_t Channel_open = 0;
  uint8_t Reopen_on_activation = 0;
  uint8_t Restart_request = 0;
  uint8_t Answer_due = 0;
  uint8_t Active_at_last_pass = 0;
  // The restoration pause before a TCP link is opened again is for a link
  // that failed. The next open goes at once when nothing failed: the first
  // once the station is Active (at start or after a takeover), and one
  // after the master closed a working link on purpose.
  uint8_t Open_at_once = 0;
  uint8_t Active_for_links = 0;  // the station was Active at the last link check
  uint8_t Reopen_running = 0;
  uint8_t Modem_connected = 0;
  uint8_t Line_on = 0;  // the modem control line is raised
  uint8_t Medium_kind = 1;  // 1 FT1.2 frames, 2 IEC-104 APDUs
  uint32_t Reopen_request_count = 0;
  uint32_t Reopen_request_total = 0;
  int32_t Last_error = 0;
  uint8_t GI_answer_phase = 0, GI_answer_qualifier = 0;
  uint8_t Disturbance_request = 0, Disturbance_phase = 0, Disturbance_FUN = 0, Disturbance_select = 0;
  int16_t Port_in_use = 0;

  // ---- per controller 1..32 (index 0 unused)
  struct Controller_link {
    // link state of the poll rules
    uint8_t Poll_step = 0, Init_needed = 1, Link_alive = 1, Link_ack_seen = 1, Link_status_seen = 1;
    uint8_t FCB_state = 0, No_FCB = 0, ACD_seen = 0, DFC_seen = 0, Previous_ACD = 0;
    // A balanced device's FCB of its last primary frame with FCV, once one
    // came since its reset of the link: the same again is a repetition.
    uint8_t Device_FCB = 0, Device_FCB_known = 0;
    uint8_t GI_active = 0, GI_unconfirmed = 0, Clock_sent = 0, Failure_reinit = 0;
    uint8_t Group_read_sent[2] = {}, Read_request_sent[2] = {};  // [0] sent, [1] running
    // The parameter read's interrogation of the running request is out and
    // not yet ended, whether its activation confirmation came, when it went
    // out and when the read's transfer time ends (steady ms).
    uint8_t Group_read_open = 0, Group_read_confirmed = 0;
    int64_t Group_read_sent_ms = 0, Group_read_end_ms = 0;
    // Reads given up. A device answers its interrogations in order, each
    // confirmed (or refused) before its words and its termination: what
    // comes before the running read's confirmation is a read's given up, and
    // that confirmation settles whatever the reads before still owed.
    // - Owed (one at the most): confirmed, its termination still to come,
    //   forgotten when its transfer time is over.
    // - Unknown: neither confirmed nor refused while a confirmation may still
    //   come; one coming now would pass for the next read's, so the next
    //   interrogation waits for it or for that time to end (the device then
    //   never had it, and it owes nothing).
    uint16_t Group_reads_owed = 0;
    int64_t Group_owed_until_ms = 0;
    uint8_t Group_read_unknown = 0;
    int64_t Group_unknown_until_ms = 0, Group_unknown_end_ms = 0;
    // Writes in a row whose frame the controller left unanswered, and
    // whether the operator was told that it does not confirm them.
    uint8_t Unanswered_writes = 0, Not_confirming_said = 0;
    // the step machine
    int32_t Pending_length = 0;
    uint8_t Read_ok = 0;
    int32_t Failed_passes = 0;
    uint8_t Extra_polls = 0, Extra_polls_left = 0;
    int32_t GI_unconfirmed_passes = 0, Clock_sent_passes = 0;
    uint8_t No_read_wait = 0;
    // failure counting
    uint8_t Consecutive_failures = 0;
    uint32_t Failure_stamp = 0, Error_since = 0;
    // addresses, fixed at open: lengths and octets least significant first
    uint8_t Link_octets = 0, ASDU_octets = 0, IOA_octets = 0;
    uint8_t Link_address[3] = {}, ASDU_address[3] = {};
    int32_t Link_aadr = 0, ASDU_aadr = 0;
    // The device's clock as its last clock message (or, for some devices,
    // the arrival of data) gave it: the short time tags take their missing
    // fields from it.
    Slot_time Last_device_time;
  };
  Controller_link Link[Slots + 1];
  // One frame buffer per controller; slot 32 also carries modem commands.
  std::unique_ptr<uint8_t[]> Send_storage;
  uint8_t* Send_buffer(int k) { return Send_storage.get() + static_cast<size_t>(k) * Buffer_octets; }
  // Receive buffers of step 3: 0 the first five octets (or a single
  // character), 1 the rest of the frame.
  uint8_t Rx0[Buffer_octets] = {}, Rx1[Buffer_octets] = {};
  int Rx0_count = 0, Rx1_count = 0;

  // ---- life (IEC_acq.cpp)
  void Start();            // the start of Execute: variant reduction, open
  bool IEC_pass();         // one pass; false when the thread is to end
  void IEC_terminate();
  void Run_step();

  // ---- scheduling, failure and redundancy
  uint8_t First_controller() const;
  uint8_t Next_controller(uint8_t current);
  bool Failure_pause_over(int k);
  void Controller_failed();
  void Controller_restored();
  void Reset_link_state(bool quiet);
  void Mark_objects_validity_sync(char kind, int k);
  void Switch_to_redundant_channel();
  int Find_active_partner() const;
  void Forward_reserve_command();
  void Return_forwarded_result();

  // ---- line (IEC_line.cpp)
  void Open_IEC_channel();
  void Close_IEC_channel();
  bool Reopen_IEC_channel(bool log);
  // Up to `wanted` octets into buf; true when all came.
  bool IEC_read(uint8_t* buf, int wanted, int k, int& received);
  void IEC_send(const uint8_t* frame, int length, int k);
  void Poll_line_events(int k);
  void Clear_comm_errors(int k);
  void Key_transmitter();
  void Unkey_transmitter(int k);
  void Trace_frame(const uint8_t* buf, int count, char direction);
  bool Has_port() const { return port_ != nullptr; }

  // ---- frames and poll rules (IEC_frames.cpp)
  int32_t Build_next_request(int k);
  int Build_fixed_frame(uint8_t fc, int k);
  int32_t Build_balanced_fixed_frame(uint8_t fc, int k);
  int Build_variable_frame_header(uint8_t fc, uint8_t type, int k, int info_length, uint8_t cause, uint8_t vsq);
  int32_t Build_interrogation(int k, uint8_t qualifier, uint8_t cause, uint8_t kind);
  int32_t Build_reset_process(uint8_t qrp, int k);
  int32_t Build_disturbance_order(int k, uint8_t fun, uint8_t tov, uint8_t too);
  int32_t Build_disturbance_ack(int k, uint8_t fun, uint8_t tov, uint8_t too);
  void Copy_FCB_to_same_address(int k);
  int32_t Find_controller_by_address(int32_t link, int32_t common, int32_t& status) const;
  bool Process_link_frame(int k);
  int Cause_length() const;

  // ---- ASDU reception (IEC_asdu.cpp)
  // The ASDU of the variable frame in Rx1, parsed with the widths of the
  // polled controller k.
  void Process_ASDU(uint8_t fc, int k);
  // A balanced device's user data sent without reply (SEND/NO REPLY): no
  // acknowledgement is owed for it.
  static constexpr uint8_t Fc_no_reply_user_data = 4;
  // The acknowledgement a balanced device's primary frame is owed.
  void Acknowledge_primary_frame(int k);
  // What reception is working on; handlers see only the octets of their own
  // element.
  struct Asdu_state {
    int k = 0;  // the controller the addresses matched
    uint8_t type = 0, cause = 0, count = 0;
    bool sq = false;
    int32_t ioa = 0;
    int32_t object = 0;  // position of the current object, 0 none
  };
  Asdu_state Asdu;
  // ASDUs (or their rest) dropped as malformed.
  uint32_t Asdus_dropped = 0;

  // ---- dial-up modem (IEC_modem.cpp)
  // The start-up AT strings, at the end of the open of a dial-up line.
  void Modem_start_up();
  // True when a call from a device was answered and its carrier is up;
  // reads at most one byte of the modem when nothing is calling.
  bool Modem_connect();
  // Dials `channel` (one of this port with a number; the dial scheduler
  // calls it with Call_request 6). True when the attempt is finished: the
  // call is up, or a '*' number was called and hung up. False when the line
  // could not be raised, no carrier came, a hang-up was asked meanwhile or
  // the thread is ending: the scheduler then asks for a re-open.
  bool Modem_dial(uint8_t channel);
  void Modem_hang_up();
  // True while the carrier is present; a call lost while the line is up is
  // hung up and the current controller's objects marked once.
  bool Modem_carrier_check();
  // The channel a caller reached: Home_channel for a RING, else the first
  // in use or in the dial-up pool whose number is `number`; 0 none.
  uint8_t Find_calling_channel(bool ring, const std::string& number) const;
  void Modem_answer(uint8_t channel);
  // `channel` becomes active for a new call.
  void Modem_connected_reset(uint8_t channel);
  bool Raise_modem_line();
  bool Drop_modem_line();
  bool Carrier_present();

  // ---- channel questions
  Channel_record& Channel() const { return Channel_table[Active_channel]; }
  Controller_record& Contr(int k) const { return Channel_table[Active_channel].Slot[k]; }
  bool Balanced() const;
  bool GPRS_channel() const;
  bool TCP_channel() const;
  bool Serial_channel() const;
  bool Is_104(int k) const;
  bool Client_104_channel() const;
  bool Is_103(int k) const;

  // ---- logs through the main thread (dropped once told to terminate)
  void Thread_log(const std::string& text, int32_t first, int32_t second);
  void Thread_log_channel(const std::string& text);  // with channel and port
  // Closes the IEC-104 client's socket; a connection that was up is logged.
  void Close_104_socket();
  void Thread_communic_log(const std::string& t1, uint16_t n1, const std::string& t2, uint16_t n2,
                           const std::string& t3);

  // Every wait of the thread. It ends at once when the thread is told to
  // terminate.
  void Sleep_ms(int ms);
  // A wait that a wake-up of the thread (octets for it, a registration)
  // ends early; the wait hook takes it like any other.
  void Wait_event_ms(int ms);
  // Tests: waits are handed to the hook (which may record them) instead of
  // being waited; nullptr waits again.
  static void Set_wait_hook(std::function<void(int ms)> hook);

  // ---- TCP-101 transport (IEC_tcp101.cpp)
  bool Client_101_connected();
  void Open_101_socket();
  void Close_101_socket();
  // The connection lost mid-exchange: closed, and the write in flight ended.
  void Drop_101_connection();
  bool Read_101_stream(uint8_t* buf, int wanted, int k, int& received);
  void Send_101_stream(const uint8_t* frame, int length, int k);
  // An unbalanced line over a connection (TCP-101 or GPRS) asks and reads
  // through its answer line (core/Answer_line.h): the request the send step
  // handed over goes out there, and the answer it takes is read into Rx0
  // and Rx1. A lost request, a lost answer, an answer that fails its
  // checksum, or one the line cannot tell for this request's own, is a
  // failed exchange: the frame is repeated with its FCB as it was, and the
  // device answers the repeat from its repeat buffer (IEC 60870-5-2).
  void Exchange_101(int k);
  // The send step's frame for controller k of such a line: held for
  // Exchange_101, or sent at once when nothing answers it.
  void Hand_101_request(const uint8_t* frame, int length, int k);
  Answer_line& Line_101();
  // The port of the stream (the connection or the GPRS session), which
  // the answer line and the drain of a balanced line read through.
  Line_port& Port_101();
  // The whole frame f of n octets into Rx0 and Rx1, split as the receive
  // step reads them.
  void Put_101_frame(const uint8_t* f, int n, int k);
  bool Unbalanced_101_over_tcp(int k);
  // Unbalanced 101 over TCP or over GPRS: a stream whose answers name no
  // request and that no purge clears.
  bool Unbalanced_101_stream(int k);
  // An unbalanced serial line of its own (no modem): read through the
  // answer line as a stream is, its port keyed and purged as the line's
  // own rules say.
  bool Unbalanced_101_serial(int k);
  // Either: the line whose exchanges go through Exchange_101.
  bool On_answer_line_101(int k) { return Unbalanced_101_stream(k) || Unbalanced_101_serial(k); }
  // The time the stream must stay quiet behind an answer (the medium's
  // read time-out).
  int Stream_101_quiet_ms() const;
  // How long an answer of this line is waited for: on a serial line the
  // time a device takes to start its answer at the line's speed, on a
  // stream its quiet time.
  int Answer_101_timeout_ms();
  // Some controller of the answer line still owes an answer.
  bool Answer_owed_101() const;
  // The serial write of a frame to controller k: RTS keyed, the radio's
  // tail, the trace; true when every octet left.
  bool Serial_send(const uint8_t* frame, int length, int k);
  // The peer kept sending through a drain's bound: the connection closed,
  // so that the pass loop starts afresh (counted and logged unless the
  // answer line did).
  void Close_busy_101_line(int k, bool noted = false);
  // A new connection or session: nothing the stream showed before holds.
  void Forget_101_stream();
  // The whole read of one answer on a balanced TCP-101 or GPRS line ends
  // by its bound: the time left of it for a wait of up to ms (0: none left,
  // and read_cut_101_ set).
  int Read_101_wait_ms(int ms);
  // The stream read off after a read cut at its bound (a drain of the
  // connection).
  void Drain_101_stream(int k);
  // ---- GPRS transport (IEC_gprs.cpp)
  bool GPRS_connected();
  void GPRS_drop_input();
  // A new registration of the channel's device: the link (and an IEC-104
  // session) starts afresh. True when there was one to take.
  bool Take_new_GPRS_connection();
  bool GPRS_wait_for_data(int k, int& passes, int& waits);
  // Octets received on the connection within ms on the steady clock; false
  // on none, and once the connection is gone or being re-mapped.
  bool GPRS_wait_octets(int ms);
  bool GPRS_read_medium(uint8_t* buf, int wanted, int k, int& received);
  void GPRS_send_medium(const uint8_t* frame, int length, int k);
  bool GPRS_send(const uint8_t* frame, int length);
  void GPRS_disconnect();

  // ---- network media: the TCP and GPRS cases of IEC_read and IEC_send
  void Close_network_medium();
  bool Network_read(uint8_t* buf, int wanted, int k, int& received);
  void Network_send(const uint8_t* frame, int length, int k);

  // ---- IEC-104 client (IEC_104_client.cpp)
  bool Client_104_connected();
  void Open_104_client();
  void Close_104_client();
  // The supervision of every send to an IEC-104 controller: reception, the
  // U-format handshakes, STOPDT and close, the held I-frames, S-frames and
  // TESTFR. length 0 sends no frame.
  void Send_104(const uint8_t* frame, int length, int k);
  // idle: the first read may sleep until a byte, a tick of the link
  // timers or a wake-up (a command) comes. frame_waiting: a frame is to go
  // after it, so the call takes one read.
  void Receive_104(int k, bool idle = false, bool frame_waiting = false);
  // The link and the step machine have nothing under way that a pass must
  // come round to: no frame to send, no handshake, command, request or
  // confirmation outstanding.
  bool Idle_104(int length, int k);
  // A station interrogation waits for one of the line's controllers in use.
  bool Interrogation_pending() const;
  // Tests: the longest an idle IEC-104 link sleeps without a tick or a
  // wake-up (0: the default, one second).
  static void Set_idle_wait_bound_ms(int ms);
  // One read of the link into Apdu_buffer: the bytes read, 0 for none, -1
  // when the connection was lost (closed here).
  // With ack_first, I-frames not yet acknowledged are acknowledged before
  // the read waits. With gather_octets, a wait for more frames ends when so
  // many octets have come or after the gather's time bound, whichever is
  // first. With frame_waiting, the rest of a frame begun is not waited for:
  // what has come is taken and the frame to send goes.
  int Read_104_bytes(int k, bool idle = false, bool ack_first = false, int gather_octets = 0,
                     bool frame_waiting = false);
  // Before the next read of a burst: waits while a centre taking data that
  // is behind on the object the last read filled still moves its read
  // position on; true when the burst may read on (room again, or every
  // centre behind has stood still for centre_progress_timeout_ms), false
  // when a command or request waits or the thread ends (the hold stays).
  bool Room_for_burst();
  // The centres behind on the object, held for; false when none (the hold
  // then ends), with the group records held for in behind.
  bool Centres_holding(uint32_t* behind = nullptr);
  // The values the burst overwrote before a centre read them, logged once
  // and forgotten.
  void Report_overwritten();
  // The APDUs assembled in the session's buffer, handled; an incomplete one
  // stays for the next read.
  // ack_at: the received I-frames acknowledged on arrival once they make
  // this many (w when 0).
  void Handle_104_APDUs(int k, int ack_at = 0);
  bool Send_104_APDU(const uint8_t* apdu, int length, bool acknowledging, int k);
  bool Send_104_I_frame(const std::vector<uint8_t>& asdu, int k);
  void Send_104_S_frame(int k);
  void Send_104_U_frame(uint8_t code, int k);
  // The session, made on first use.
  Client_104& Client104();
  void Load_104_parameters();
  void Dial_scheduler();
  void Take_command();
  void Take_write_request();
  void Take_read_request();
  void Abandon_command();
  int32_t Build_clock_sync(int k);
  int32_t Build_command_sequence(int k);
  // -1: no word is due, the cyclic rules go on.
  int32_t Build_parameter_transfer(int k);
  // The controller's answer to the awaited parameter frame: positive or
  // negative activation confirmation of the words at these addresses. The
  // last frame with all its words confirmed ends the write; a refused word
  // ends it failed, naming that word.
  void Parameter_frame_answered(int k, bool positive, const int32_t* ioas, const uint16_t* values, int count);
  // The frame in flight is left unanswered by its write: it is owed.
  void Leave_frame_owed();
  // The interrogations of reads still open are given up: a confirmed one
  // owes its end, an unconfirmed one may still be confirmed for a while.
  void Leave_group_reads_owed();
  // The running read's interrogation went out to controller k.
  void Group_read_out(int k);
  // The running read's interrogation must wait: a read given up before it
  // may still be confirmed.
  bool Group_read_waits(int k);
  // Whose an activation confirmation (positive or negative) of the
  // parameter interrogation from controller k is.
  enum class Group_answer : uint8_t { Running, Given_up, Nobody };
  Group_answer Group_read_confirmation(int k, bool positive);
  // The running read refused by controller k: it ends now, and its window
  // hears so.
  void Group_read_refused(int k);
  // The link to the controllers is gone (the connection closed, the line
  // re-opened, the transfer's controller failed): the running write ends
  // unconfirmed and the running read ends with the link lost.
  void Parameter_link_lost();
  // A frame of a write given up stayed unanswered past its time: the
  // running write (not yet under way) is asked for again and the IEC-104
  // connection to controller k started afresh. False when the write is no
  // longer its window's.
  bool Restart_link_for_transfer(int k);
  // A parameter read's termination from controller k: false when it is a
  // read's given up.
  bool Group_read_ended(int k);
  // Words from controller k belong to a read given up.
  bool Group_read_stale(int k);
  // What reads given up owe past its time is forgotten, and logged.
  void Forget_old_group_reads(int k);
  // The running parameter write is over: the transfer state cleared, the
  // verdict and the frame's words handed to the tools, the gateway's flags
  // cleared and the main thread's wait woken.
  void End_parameter_write(Parameter_verdict verdict);

  // ---- commands, clock and parameter frames (IEC_commands.cpp)
  int32_t Build_command(bool execute);
  int32_t Build_103_command();
  int32_t Build_parameter_write(char kind, int32_t& index, int k, int32_t words_per_row, int32_t last);
  int32_t Build_common_parameter_write(int32_t& index, int32_t last, int kind, int k);
  int32_t Build_gateway_parameter_write(int32_t& index, int32_t first, int k, int32_t last);
  // Answers every command waiting in the slots as failed; false when none
  // waited.
  bool Fail_waiting_commands();
  // The result of the command in hand into its slot, and the command over.
  void Finish_command(uint16_t result);
  // The command in hand is forgotten when the time-out took it back; true
  // while it is still this thread's.
  bool Command_still_held();
  // The acknowledgement of an IEC 60870-5-103 general command (ASDU 1,
  // cause 20 positive, 21 negative) for FUN and INF; the 103 reception
  // calls it.
  void Command_103_acknowledged(int k, uint8_t fun, uint8_t inf, bool positive);
 protected:
  void Execute() override;

 private:
  friend class Stream_101_port;
  void Tcp_link_checks(bool& restart_pass);
  void Handle_104_APDU(const Apdu& a, int k);
  void Acknowledge_on_arrival(int k, int ack_at);
  void Close_104_link(const std::string& log_text);
  // Every in-use controller loses its link when the current one is working
  // (or, unless only_unanswered, not yet known).
  void Lose_104_links(bool only_unanswered);
  void Between_cycles();
  void Send_step();
  void Receive_step();
  void Turn_step();
  void Line_failed_marks();
  void Set_channel_status(uint8_t on);
  int32_t Poll_class(int k, uint8_t fc);
  int32_t Class_rule(int k);
  bool Initialisation_request(int k, int32_t& length);
  int32_t Cyclic_request(int k);
  void Link_flags_cleared(int k);
  void Reset_all_FCB();
  int Trace_wanted(int k) const;
  void Modem_send(const std::string& text);
  bool Modem_read_byte(uint8_t& b);
  void Drop_modem_answer();
  void Restart_poll_sequences();
  // Up to `steps` waits of step_ms for the carrier; true when it came. A
  // call without it is hung up, as is a dialled one whose hang-up is asked
  // meanwhile; what the modem said is then read and dropped.
  bool Wait_for_carrier(int steps, int step_ms, Channel_record* dialled);
  std::string Read_caller_number();

  Thread_mark mark_;
  Thread_port port_{*this};
  std::unique_ptr<Client_104> client_104_;
  std::unique_ptr<Tcp_client> client_101_;  // "Client_to_101"
  // The answer line of an unbalanced stream, over its port, and the
  // request the send step handed it (sent by Exchange_101).
  std::unique_ptr<Line_port> port_101_;
  std::unique_ptr<Answer_line> line_101_;
  // A serial line behind a modem: whether each controller answers, said
  // once each way as the answer line says it of the lines it reads.
  Controller_silence serial_silence_101_{0};
  std::vector<uint8_t> request_101_;
  int request_101_slot_ = 0;
  int link_octets_101_ = 1;  // of the controller asked: how its frames are framed
  int echo_left_101_ = 0;    // octets of its own request the line still returns
  // Per controller, what an FCV frame left unanswered still has coming:
  // the device answers its repeats from its repeat buffer.
  struct Unanswered_101 {
    // The frame that went unanswered (repeated with its FCB): its first
    // answer is taken however late it comes.
    std::vector<uint8_t> frame;
    // The frame whose first answer was taken so, until it is answered.
    std::vector<uint8_t> answered_late;
    // The user data taken as the answer to the frame's repeat, until
    // (steady ms) the first send's own answer can no longer come: lost on
    // its way and delivered late it is the same octets, and whatever
    // exchange it lands in, it is not stored again.
    std::vector<uint8_t> first_answer;
    int64_t first_answer_until = 0;
  };
  Unanswered_101 unanswered_101_[Slots + 1];
  int64_t read_until_101_ = 0;  // the end of the whole read (steady ms), 0: none
  bool read_cut_101_ = false;
  bool Wait_101_data(int ms);
  Reopen_guard* reopen_guard_ = nullptr;  // held while a re-open opens the port
  Line_error_counts line_errors_;          // the port's counters when last looked at
  bool awaited_ = false;                   // step 2 awaits an answer
  bool sent_without_reply_ = false;
  // The hold of a burst for the centres: the object position a read left
  // behind (0 none), and per group record what its reader did.
  int32_t held_position_ = 0;
  // I-frames of the read being handled that were counted into V(R), and
  // acknowledged, when they arrived.
  int prereceived_ = 0;
  bool point_dump_headed_ = false;  // the call's "IEC-104 BI: " line is written
  struct Centre_pace {
    bool watched = false;
    bool stalled = false;  // stood still past the bound; watched again once it moves
    int32_t read_pos = 0;
    int64_t moved_ms = 0;
  };
  Centre_pace centre_paces_[Upper_channel_count + 1];
  Overwrite_tally overwritten_;
};

// Registers the thread class for Start_all_threads; the program block calls
// it before start-up.
void Register_IEC_acq_class();
