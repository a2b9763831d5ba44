// The Modbus channel thread: reset, transports, polling cycle, commands,
// tariffs and device clocks.
#include "field/Modbus_acq.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/Code_tables.h"
#include "core/Command_codes.h"
#include "core/Common.h"
#include "core/Controller_table.h"
#include "core/Globals.h"
#include "core/Link_services.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "core/Protocol_codes.h"
#include "core/Ralvo_images.h"
#include "core/Settings_file.h"
#include "core/Small_files.h"
#include "core/State_codes.h"
#include "core/Answer_line.h"
#include "core/Serial_line_port.h"
#include "core/Serial_tables.h"
#include "platform/Clock.h"
#include "platform/Tcp_client.h"

namespace {
const Field_modes Modes;
constexpr int Reconnect_pause_ms = 1000;
constexpr int Socket_settle_ms = 100;
constexpr int Purge_before_ms = 40;
constexpr int Purge_after_ms = 60;
constexpr int Tariff_round_end_ms = 1500;
constexpr int Nothing_to_poll_ms = 100;
constexpr int Pulse_pause_ms = 600;
constexpr int Pulse_retry_ms = 300;
constexpr int Round_pause_step_ms = 10;
constexpr int Wait_slice_ms = 100;  // socket waits are cut so that an end request is seen
constexpr int Echo_length = 8;
constexpr uint16_t Repeat_rounds = 9;
constexpr int32_t Holding_base = 40001;
constexpr uint8_t Data_flag_blocks = 0x02;
constexpr uint8_t Data_flag_status = 0x01;

bool Logging_on() { return Conf.tc_logging != 0; }

uint8_t Low(int v) { return static_cast<uint8_t>(v & 0xFF); }
uint8_t High(int v) { return static_cast<uint8_t>((v >> 8) & 0xFF); }

// The Part's summary bits of the block failures, for the windows: 0x01 the
// status area, 0x02..0x10 blocks 1 to 4, 0x20 any later block.
uint8_t Summary_flags(const std::bitset<Modbus_max_blocks + 2>& failed) {
  uint8_t f = failed[0] ? 0x01 : 0;
  for (int b = 0; b < Modbus_max_blocks; ++b)
    if (failed[b + 1]) f = static_cast<uint8_t>(f | (b < 4 ? (0x02 << b) : 0x20));
  return f;
}

// The socket as a byte source; waits are cut into slices so that an end
// request is seen within one.
class Socket_source : public Modbus_byte_source {
 public:
  Socket_source(Tcp_client& s, const Worker_thread& t) : s_(s), t_(t) {}
  bool ended = false;  // the connection ended or failed: the caller closes it
  // The whole read ends within bound_ms from now. A peer that sends an
  // octet now and then, each within the time-out, would otherwise hold the
  // channel for as long as it likes. cut: the bound ended the read while
  // octets still came (the last within quiet_ms): the caller closes the
  // connection.
  void Bound(int bound_ms, int quiet_ms) {
    deadline_ = Sys_clock().Steady_ms() + bound_ms;
    quiet_ms_ = quiet_ms;
  }
  bool cut = false;
  int Read_some(uint8_t* buffer, int max, int wait_ms) override {
    if (deadline_ != 0) {
      const int64_t now = Sys_clock().Steady_ms();
      if (now >= deadline_) {
        cut = last_octet_ != 0 && now - last_octet_ < quiet_ms_;
        return 0;
      }
      wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, deadline_ - now));
    }
    // Bytes already there are taken without a wait; nothing (or the end of
    // the stream, which reads the same) goes through the wait and its check.
    const int ready = s_.Receive(buffer, max);
    if (ready > 0) return Took(ready);
    if (ready < 0) {
      ended = true;
      return -1;
    }
    for (int waited = 0; waited < wait_ms && !t_.Terminated(); waited += Wait_slice_ms) {
      Tcp_client::Wait_any({&s_}, std::min(Wait_slice_ms, wait_ms - waited));
      const Tcp_client::Event e = s_.Check();
      if (e.kind == Tcp_client::Event_kind::None) continue;
      const int n = e.kind == Tcp_client::Event_kind::Readable ? s_.Receive(buffer, max) : -1;
      if (n < 0) ended = true;
      return Took(n);
    }
    if (deadline_ != 0 && Sys_clock().Steady_ms() >= deadline_)
      cut = last_octet_ != 0 && Sys_clock().Steady_ms() - last_octet_ < quiet_ms_;
    return 0;
  }

 private:
  int Took(int n) {
    if (n > 0 && deadline_ != 0) last_octet_ = Sys_clock().Steady_ms();
    return n;
  }
  Tcp_client& s_;
  const Worker_thread& t_;
  int64_t deadline_ = 0;
  int quiet_ms_ = 0;
  int64_t last_octet_ = 0;
};
}  // namespace

Field_class_state comm_MODB_acq::Class_state;
const Field_class comm_MODB_acq::Class_info = [] {
  Field_class c;
  c.name = "MODB";
  c.class_name = "comm_MODB_acq";
  c.logging_on = Logging_on;
  c.command_timeout_s = 6;
  c.take_log_time = "Modbus_thread, .TC_time_count: ";
  c.take_log_slot = "Modbus_thread, Tiqo TC_position - TC_operation_type: ";
  c.state = &Class_state;
  return c;
}();

comm_MODB_acq::comm_MODB_acq(uint8_t channel, Thread_mark mark)
    : Field_thread(channel, std::move(mark), Class_info), tcp_lateness_(channel), tcp_silence_(channel) {}

// No log line here: the thread may be gone and its synchronised call with it.
comm_MODB_acq::~comm_MODB_acq() {
  if (socket_) socket_->Close();
}

bool comm_MODB_acq::Tcp_channel() const {
  const uint8_t p = Channel().Protocol_code;
  return p == Protocol_modbus_nw || p == Protocol_modbus_tcp;
}

bool comm_MODB_acq::Can_execute_commands() const { return Serial() || (socket_ && socket_->Connected()); }

bool comm_MODB_acq::Executes_kind(uint16_t kind) const {
  return kind > 1 && (kind >> 8) != 0 && kind != TC_kind_restart_code;
}

void comm_MODB_acq::Append_check_sequence(std::vector<uint8_t>& frame) {
  const uint16_t crc = Modbus_crc(frame.data(), static_cast<int>(frame.size()));
  frame.push_back(Low(crc));
  frame.push_back(High(crc));
}

// ---------------------------------------------------------------- reset

void comm_MODB_acq::Channel_reset() {
  Channel_record& ch = Channel();
  std::fill(std::begin(Transaction_id), std::end(Transaction_id), 0);
  Skip_send_pause = 0;
  Reset_controller_marks();
  const int count = std::min<int>(ch.Controller_count, Slots);
  for (int k = 1; k <= count; ++k) {
    Controller_record& c = Contr(k);
    if (!Reinit_flag) c.GI_request = 1;
    Map[k] = Modbus_map{};
    if (ch.In_use && Is_modbus_code(ch.Protocol_code) && c.In_use) {
      Map[k] = Modbus_register_map(c.Prot_ver);
      if (Map[k].Plain_read && !Plain_logged[k]) {
        // What such a device would be read with is not known: it is not
        // asked for nothing on every round.
        Plain_logged[k] = true;
        Write_cs_log("Modbus device variant not polled, channel & controller :", Channel_no, c.Kontr);
      }
    }
  }
  Last_function = Fc_read_input;
  if (!Reinit_flag) {
    Block_controller = 0;
    Current_controller = 1;
  }
  Step_state = Mb_start;
  Block_index = 0;
  Reinit_flag = 0;
  if (Tcp_channel()) {
    Close_socket();
    Open_socket();
  } else {
    Open_serial_line();
  }
}

// ----------------------------------------------------------- transports

void comm_MODB_acq::Make_line(std::unique_ptr<Line_port> port) {
  port_ = std::move(port);
  Answer_frames frames;
  frames.length = Rtu_answer_length;
  frames.intact = [](const uint8_t* b, int n) {
    return n >= 4 && Modbus_crc(b, n - 2) == static_cast<uint16_t>(b[n - 2] | (b[n - 1] << 8));
  };
  frames.head = Rtu_answer_head;
  line_ = std::make_unique<Answer_line>(*port_, Channel_no, std::move(frames));
}

void comm_MODB_acq::Open_serial_line() {
  if (!line_) {
    auto port = std::make_unique<Serial_line_port>(
        [this] { return Port(); },
        // The frame's send appends the check sequence itself: it gets the
        // request without the one the answer line holds.
        [this](const uint8_t* d, int n) { return n > 2 && Send(d, n - 2, sending_slot_); },
        [this] { return !Terminated(); }, [this] { Channel().Alive_check = 0; });
    serial_port_ = port.get();
    Make_line(std::move(port));
  }
  serial_port_->Set_own_timeouts(Timeouts_of(Comm_timeouts_table, Channel().Baud_index));
  // Nothing is forgotten at a re-open: the devices on the line are the same
  // and still work through what they were sent before it.
}

void comm_MODB_acq::Open_socket() {
  if (!socket_) socket_ = std::make_unique<Tcp_client>("Client_to_MODBUS_TCP");
  // Port is kept in 16 bits: ports above 32767 read back as negative.
  socket_->Set_address(Channel().TELEFONI_NR, static_cast<uint16_t>(Channel().Port));
  socket_->Open();
  if (!line_)
    Make_line(std::make_unique<Tcp_line_port>(*socket_, [this] { return !Terminated(); },
                                              [this] { Channel().Alive_check = 0; }));
  // Requests of the connection before are no longer answered on this one.
  for (Tcp_send& t : tcp_sends_) t = Tcp_send{};
  tcp_lateness_.Forget();
  // A gateway may still pass on what its line answered to a request of the
  // connection before, and what was learned of its devices is the old one's.
  line_->Forget();
  Handle_socket_events();
}

void comm_MODB_acq::Handle_socket_events() {
  if (!socket_) return;
  Tcp_client::Wait_any({socket_.get()}, std::max<int>(Conf.ip_timeout, 1));
  const Tcp_client::Event e = socket_->Check();
  switch (e.kind) {
    case Tcp_client::Event_kind::Connected:
      socket_->Mark_connected();
      Thread_log("Modbus TCP Socket connected", Channel_no, 0);
      break;
    case Tcp_client::Event_kind::Connect_error:
    case Tcp_client::Event_kind::Error:
    case Tcp_client::Event_kind::Handle_lost:
      Thread_log("Modbus TCP Socket error", Channel_no, e.code);
      socket_->Close();
      break;
    case Tcp_client::Event_kind::Peer_closed:
      Thread_log("Modbus TCP Socket disconnected", Channel_no, 0);
      socket_->Close();
      break;
    default:
      break;
  }
}

void comm_MODB_acq::Close_socket() {
  if (!socket_) return;
  if (socket_->Connected()) Thread_log("Modbus TCP Socket disconnected", Channel_no, 0);
  socket_->Close();
}

void comm_MODB_acq::Reconnect() {
  Pause(Reconnect_pause_ms);
  Device_failed(false);
  if (!socket_ || socket_->Current_state() != Tcp_client::State::Connecting) {
    if (socket_) socket_->Close();
    Open_socket();
  } else {
    Handle_socket_events();
  }
  Pause(Socket_settle_ms);
}

bool comm_MODB_acq::Send_request(const uint8_t* frame, int n, int k) {
  if (n <= 0 || n > Modbus_request_max) return false;
  const uint8_t code = Channel().Protocol_code;
  if (Serial()) {
    // The answer line sends it with the wait for its answer; the frame's
    // send counts the request.
    std::memcpy(pending_, frame, static_cast<size_t>(n));
    const uint16_t crc = Modbus_crc(frame, n);
    pending_[n] = Low(crc);
    pending_[n + 1] = High(crc);
    pending_length_ = n + 2;
    sending_slot_ = k;
    return Port_open();
  }
  if (!socket_ || !socket_->Connected()) return false;
  if (code == Protocol_modbus_tcp) {
    const uint8_t f = frame[1];
    const bool write = f == Fc_write_coil || f == Fc_write_register || f == Fc_write_registers;
    const bool harmless = Step_state == Mb_pulse_reset;
    tcp_unsent_ = !Await_owed_tcp(k, write && !harmless, harmless);
    if (tcp_unsent_ || !socket_->Connected()) return false;
  }
  uint8_t out[Modbus_request_max + 8];
  int len = 0;
  if (code == Protocol_modbus_tcp) {
    const uint16_t id = ++Transaction_id[k];
    const uint8_t header[] = {High(id), Low(id), 0, 0, High(n), Low(n)};
    std::memcpy(out, header, sizeof header);
    std::memcpy(out + 6, frame, static_cast<size_t>(n));
    len = n + 6;
  } else {
    std::memcpy(out, frame, static_cast<size_t>(n));
    const uint16_t crc = Modbus_crc(frame, n);
    out[n] = Low(crc);
    out[n + 1] = High(crc);
    len = n + 2;
  }
  Contr(k).Request_count += 1;
  if (code == Protocol_modbus_nw) {
    // The answer line sends it with the wait for its answer.
    std::memcpy(pending_, out, static_cast<size_t>(len));
    pending_length_ = len;
    return true;
  }
  // An answer that came after its time-out would otherwise be read as the
  // answer to this request (an MBAP answer names its transaction, and is as
  // late).
  if (socket_->Drop_input() > 0) Note_late_answer(Channel_no, last_asked_);
  last_asked_ = k;
  if (code == Protocol_modbus_tcp) {
    const uint16_t block = Step_state == Mb_block_request ? static_cast<uint16_t>(Block_index + 1) : 0;
    tcp_sends_[tcp_send_next_] =
        Tcp_send{static_cast<uint8_t>(k), Transaction_id[k], Sys_clock().Steady_ms(), false, block};
    tcp_send_next_ = (tcp_send_next_ + 1) % Tcp_sends_kept;
  }
  int sent = 0;
  while (sent < len) {
    const int w = socket_->Send(out + sent, len - sent);
    if (w < 0 || (w == 0 && !socket_->Wait_writable(std::max<int>(Conf.ip_timeout, 1)))) {
      Thread_log("Modbus TCP Socket error", Channel_no, socket_->Last_error());
      socket_->Close();
      return false;
    }
    sent += w;
  }
  return true;
}

int comm_MODB_acq::Read_checked(int m, int k, uint8_t function, uint8_t unit, const uint8_t* echo, int echo_length) {
  uint8_t* answer = answers_[k];
  int n = 0;
  Held = false;
  if (m < 4 || m > Modbus_answer_size) return 0;
  const uint8_t code = Channel().Protocol_code;
  if (code == Protocol_modbus_nw || Serial()) {
    if (Serial() ? !Port_open() : !socket_ || !socket_->Connected()) return 0;
    n = Read_rtu_stream_answer(m, k, function, unit, echo, echo_length);
  } else if (Tcp_channel()) {
    const bool mbap = code == Protocol_modbus_tcp;
    if (mbap && tcp_unsent_) {
      // Its turn was spent waiting for what it owes.
      tcp_unsent_ = false;
      return 0;
    }
    if (!socket_ || !socket_->Connected()) return 0;
    const int timeout = std::max<int>(Conf.ip_timeout, 1);
    // A device known to answer later than the time-out is waited for, so
    // that no new request queues behind the one it works on. The wait runs
    // from the send: a silent exchange costs its time-out and no more.
    const int64_t sent_at = mbap ? Tcp_sent_at(k, Transaction_id[k]) : 0;
    const int since_send =
        sent_at == 0 ? 0 : static_cast<int>(std::clamp<int64_t>(Sys_clock().Steady_ms() - sent_at, 0, timeout));
    const int wait = std::max(tcp_lateness_.First_wait_ms(k, timeout) - since_send, 1);
    Socket_source source(*socket_, *this);
    source.Bound(wait + Answer_line::Frame_bound_ms(timeout, m, Line_baud()) - timeout, timeout);
    struct Late {
      comm_MODB_acq* t;
      int k;
      int timeout;
      int64_t latest;  // the latest of the answers to other transactions, after its request
    } late{this, k, timeout, 0};
    n = Read_tcp_answer(source, mbap, Transaction_id[k], m, wait, answer, unit,
                        [](void* c, uint8_t u, uint16_t id, const uint8_t* pdu, int length) {
                          Late& l = *static_cast<Late*>(c);
                          const int slot = l.t->Late_slot(u, l.k);
                          if (!l.t->Take_late_block_answer(slot, id, pdu, length + 2))
                            Note_late_answer(l.t->Channel_no, slot);
                          const int64_t at = l.t->Tcp_sent_at(slot, id);
                          if (at == 0) return;
                          l.latest = std::max(l.latest, Sys_clock().Steady_ms() - at);
                          l.t->Tcp_answered(slot, id, l.timeout);
                        },
                        &late);
    Channel().Alive_check = 0;
    if (mbap) {
      if (n > 0) {
        Tcp_answered(k, Transaction_id[k], timeout);
        tcp_silence_.Answered(k);
      } else if (!source.ended && !source.cut) {
        tcp_silence_.Silent(k);
      }
    }
    if (source.cut && n <= 0 && late.latest > timeout) {
      // Whole answers kept coming, each to a request given up on: the
      // device is slower than the time-out, not a line that never falls
      // quiet. The connection starts afresh, which empties its queue.
      Write_cs_log("Device answers " + std::to_string(late.latest) + " ms after its request, later than the time-out of " +
                       std::to_string(timeout) + " ms, connection closed, channel & controller :",
                   Channel_no, Contr(k).Kontr);
      Thread_log("Modbus TCP Socket disconnected", Channel_no, 0);
      socket_->Close();
    } else if (source.cut && n <= 0) {
      Note_busy_line_closed(Channel_no, k);
      Thread_log("Modbus TCP Socket disconnected", Channel_no, 0);
      socket_->Close();
    } else if (source.ended) {
      Thread_log("Modbus TCP Socket disconnected", Channel_no, 0);
      socket_->Close();
    }
  }
  const Answer_check c = n <= 0                        ? Answer_check::Bad
                         : code == Protocol_modbus_tcp ? Check_tcp_answer(answer, n, m, function, unit)
                                                       : Check_rtu_answer(answer, n, m, function, unit);
  if (c == Answer_check::Good) return n;
  if (n <= 0) return 0;
  Count_comm_error(k);
  return 0;
}

int comm_MODB_acq::Answer_timeout_ms() const {
  return Serial() ? Serial_answer_timeout_ms(Line_baud()) : std::max<int>(Conf.ip_timeout, 1);
}

int comm_MODB_acq::Line_baud() const {
  return Answer_line::Line_baud(Channel().Baud_index);
}

int comm_MODB_acq::Late_slot(uint8_t unit, int k) const {
  const int count = std::min<int>(Channel().Controller_count, Slots);
  if (k >= 1 && k <= count && Low(Contr(k).Link_aadr) == unit) return k;
  for (int s = 1; s <= count; ++s)
    if (Contr(s).In_use && Low(Contr(s).Link_aadr) == unit) return s;
  return k;
}

int comm_MODB_acq::Read_rtu_stream_answer(int m, int k, uint8_t function, uint8_t unit, const uint8_t* echo,
                                          int echo_length) {
  // The device answers its requests in order and an RTU answer names no
  // request: the answer line tells whose a frame is. A frame is this
  // request's when it comes from the unit with the function and length
  // asked (a write's echo repeats the write, which names it); the unit's
  // refusal fails the exchange; any other frame of the unit is another
  // request's answer.
  if (pending_length_ <= 0) return 0;
  const int timeout = Answer_timeout_ms();
  Answer_request r;
  r.slot = k;
  r.frame = pending_;
  r.length = pending_length_;
  r.timeout_ms = timeout;
  r.answer_octets = m;
  r.baud = Line_baud();
  // A pulse's reset must reach the output however the device answered
  // before: it goes to a unit in doubt too, and late it only resets again.
  r.harmless_late = Step_state == Mb_pulse_reset_echo;
  r.must_not_queue = echo != nullptr && !r.harmless_late;
  // A device on a serial line answers every request that reached it, in
  // order: a frame long after its turn-around, while it owes, is the
  // owed one's. Nothing of it is stored.
  if (Serial()) r.late_answer = [](const uint8_t*, int, const uint8_t*, int) {};
  pending_length_ = 0;
  const Frame_judge judge = [&](const uint8_t* f, int n, int& other) {
    if (f[0] != unit) {
      other = Late_slot(f[0], 0);
      return Frame_whose::Other;
    }
    if (f[1] == (function | Fc_exception_bit)) return Frame_whose::Refusal;
    if (n == m && f[1] == function && (!echo || std::memcmp(f, echo, static_cast<size_t>(echo_length)) == 0))
      return echo && echo_length >= 6 ? Frame_whose::Ours_named : Frame_whose::Ours;
    other = k;
    return Frame_whose::Other;
  };
  uint8_t frame[Answer_line::Frame_max];
  const Exchange_outcome o = line_->Exchange(r, judge, frame);
  Channel().Alive_check = 0;
  const int n = std::min(o.length, Modbus_answer_size);
  switch (o.result) {
    case Exchange_result::Taken:
    case Exchange_result::Refused:
      std::memcpy(answers_[k], frame, static_cast<size_t>(n));
      return n;
    case Exchange_result::Held:
      Held = true;
      return 0;
    case Exchange_result::Failed:
      // Counted as a failed check by the caller.
      std::memset(answers_[k], 0, 2);
      return std::max(o.length, 1);
    case Exchange_result::Ended:
    case Exchange_result::Cut:
      // A serial line stays open: the failure's purge clears it.
      if (Serial()) return 0;
      Thread_log("Modbus TCP Socket disconnected", Channel_no, 0);
      socket_->Close();
      return 0;
    case Exchange_result::Silent:
      break;
  }
  return 0;
}

int comm_MODB_acq::Tcp_owed(int k, const Tcp_send** oldest) const {
  const int64_t now = Sys_clock().Steady_ms();
  const int64_t window = int64_t{Controller_lateness::Bound_factor} * std::max<int>(Conf.ip_timeout, 1);
  int owed = 0;
  for (const Tcp_send& t : tcp_sends_) {
    if (t.at == 0 || t.slot != k || t.answered || now - t.at >= window) continue;
    ++owed;
    if (oldest && (!*oldest || t.at < (*oldest)->at)) *oldest = &t;
  }
  return owed;
}

void comm_MODB_acq::Tcp_answered(int k, uint16_t id, int timeout) {
  for (Tcp_send& t : tcp_sends_) {
    if (t.at == 0 || t.slot != k || t.id != id || t.answered) continue;
    t.answered = true;
    tcp_answered_sent_at_[k] = std::max(tcp_answered_sent_at_[k], t.at);
    tcp_lateness_.Answered(k, Sys_clock().Steady_ms() - t.at, timeout);
    return;
  }
}

bool comm_MODB_acq::Await_owed_tcp(int k, bool command, bool harmless) {
  // The answers a device that has shown lateness still owes are read
  // before it is sent more (a block read's gives its values, any other is
  // dropped), up to the time its answers may take. One that has shown none lost the
  // request or its answer, or is off: its silence cost its time-out. Once
  // it has been silent twice in a row it is off or later than the time-
  // out: it is sent nothing until it shows which (each turn waits one
  // time-out for what it owes, as a silent exchange costs), so that a late
  // device is not sent requests that queue behind the ones it works on.
  // Silent for longer than any lateness believed, it is off and asked
  // again. A command waits for what is owed no longer than its own time-
  // out, also where the device has shown no lateness (it may still work
  // on the request given up on: the write would queue behind it, and its
  // echo come after the wait for it); it is not sent at all while a device
  // late or in doubt still owes: it would be carried out after its
  // failure was told.
  const int timeout = std::max<int>(Conf.ip_timeout, 1);
  const int run = tcp_silence_.Silent_run(k);
  const bool unsure = !harmless && tcp_lateness_.Ms(k) == 0 && run >= Controller_silence::Silent_runs_to_log &&
                      run < Controller_lateness::Bound_factor && Tcp_owed(k) > 0;
  if (tcp_lateness_.Ms(k) == 0 && !unsure && !command) return true;
  const int64_t turn_until = Sys_clock().Steady_ms() + timeout;
  const int64_t window = int64_t{Controller_lateness::Bound_factor} * timeout;
  for (int round = 0; round < Tcp_sends_kept && socket_->Connected() && !Terminated(); ++round) {
    const Tcp_send* oldest = nullptr;
    if (Tcp_owed(k, &oldest) < Tcp_owed_bound || !oldest) break;
    const uint16_t id = oldest->id;
    const int64_t oldest_at = oldest->at;
    int64_t until = oldest_at + window;
    if ((unsure && tcp_lateness_.Ms(k) == 0) || command) until = std::min(until, turn_until);
    const int left = static_cast<int>(until - Sys_clock().Steady_ms());
    if (left <= 0) break;
    Socket_source source(*socket_, *this);
    source.Bound(left, timeout);
    uint8_t scratch[Modbus_answer_size];
    struct Late {
      comm_MODB_acq* t;
      int k;
      int timeout;
    } late{this, k, timeout};
    const int n = Read_tcp_answer(source, true, id, Modbus_answer_size, left, scratch, Low(Contr(k).Link_aadr),
                                  [](void* c, uint8_t u, uint16_t other, const uint8_t* pdu, int length) {
                                    Late& l = *static_cast<Late*>(c);
                                    const int slot = l.t->Late_slot(u, l.k);
                                    if (!l.t->Take_late_block_answer(slot, other, pdu, length + 2))
                                      Note_late_answer(l.t->Channel_no, slot);
                                    l.t->Tcp_answered(slot, other, l.timeout);
                                  },
                                  &late);
    Channel().Alive_check = 0;
    if (source.ended) {
      Thread_log("Modbus TCP Socket disconnected", Channel_no, 0);
      socket_->Close();
      return false;
    }
    if (n > 0) {
      // Its transaction names the request it answers: a block's values,
      // older than none stored since (the device answers in order), are
      // as good as those of any answer waited for.
      if (!Take_late_block_answer(k, id, scratch, n)) Note_late_answer(Channel_no, k);
      Tcp_answered(k, id, timeout);
      continue;
    }
    // Nothing in the turn, or not within the time it may take: then given
    // up for good.
    if (Sys_clock().Steady_ms() < oldest_at + window) break;
    for (Tcp_send& t : tcp_sends_)
      if (t.at == oldest_at && t.slot == k && t.id == id) t.answered = true;
  }
  if (Tcp_owed(k) > 0 && (unsure || (command && tcp_lateness_.Ms(k) > 0))) {
    if (unsure) tcp_silence_.Silent(k);
    return false;
  }
  return true;
}

bool comm_MODB_acq::Take_late_block_answer(int k, uint16_t id, const uint8_t* answer, int n) {
  const Tcp_send* sent = nullptr;
  for (const Tcp_send& t : tcp_sends_)
    if (t.at != 0 && t.slot == k && t.id == id && !t.answered) sent = &t;
  // The device answers in order: one behind an answer already come is out
  // of its turn, and older than the values stored.
  if (!sent || sent->block == 0 || k < 1 || k > Slots || sent->at <= tcp_answered_sent_at_[k]) return false;
  const int block = sent->block - 1;
  Modbus_block_request r;
  if (n < 4 || n > Modbus_answer_size || !Modbus_block_of(Contr(k).Prot_ver, Map[k], block, r)) return false;
  // The unit address and PDU, in a buffer of an answer's size as the read
  // leaves it (n counts two octets more, as an RTU answer's check would).
  uint8_t a[Modbus_answer_size] = {};
  std::memcpy(a, answer, static_cast<size_t>(n - 2));
  if (Check_tcp_answer(a, n, 5 + 2 * r.Count, r.Function, Low(Contr(k).Link_aadr)) != Answer_check::Good ||
      a[2] != Expected_byte_count(r.Function, r.Count))
    return false;
  Store_block_values(k, r, a, n);
  Set_block_result(k, block + 1, r, false, true);
  return true;
}

int64_t comm_MODB_acq::Tcp_sent_at(int k, uint16_t id) const {
  for (const Tcp_send& t : tcp_sends_)
    if (t.at != 0 && t.slot == k && t.id == id) return t.at;
  return 0;
}

// ----------------------------------------------------------- the cycle

void comm_MODB_acq::Before_purge(const uint8_t* sent, int sent_length) {
  // A late answer the purge took unseen would leave the device looking
  // silent: no lateness learned, and at length taken for off and sent
  // requests that queue behind the ones it still works through, whose
  // answers then come as soon as a new request's own would.
  if (Serial() && line_ && Port()) line_->Read_off_waiting(Answer_timeout_ms(), sent, sent_length);
}

void comm_MODB_acq::After_failure_purge() {
  if (!Serial() || Contr(Current_controller).Contr_state != State_failed) return;
  Pause(Purge_before_ms);
  Before_purge();
  if (Port()) Port()->Purge(true, true);
  Pause(Purge_after_ms);
}

void comm_MODB_acq::Top_of_pass() {
  Poll_line_events(Current_controller);
  Channel_record& ch = Channel();
  const bool between_requests = Step_state == Mb_block_request || Step_state == Mb_status_request;
  if (between_requests && Command_waiting()) {
    Take_modbus_command();
    return;
  }
  // Rounds of their own start only where no answer is awaited and no
  // command is under way, so that neither is left behind.
  if (Step_state != Mb_start && Step_state != Mb_block_request) return;
  const int minute = Current_time_record.Get().wMinute;
  if (minute != Last_minute) {
    Last_minute = minute;
    const int count = std::min<int>(ch.Controller_count, Slots);
    bool generic = false;
    for (int k = 1; k <= count; ++k) generic = generic || (Contr(k).In_use && Is_generic_variant(Contr(k).Prot_ver));
    if (generic) {
      Current_controller = 0;
      Step_state = Mb_tariff_next_controller;
      return;
    }
  }
  const int k = Current_controller;
  if (k >= 1 && k <= Slots && (Contr(k).Prot_ver == 12 || Contr(k).Prot_ver == 14) && Contr(k).GI_request == 1) {
    Contr(k).GI_request = 0;
    Step_state = Mb_clock_write;
  }
}

void comm_MODB_acq::Step() {
  if (Tcp_channel() && !(socket_ && socket_->Connected())) {
    Reconnect();
    // Commands meet no device: their sources hear of it now, not at the
    // command time-out.
    if (!Can_execute_commands() && Command_waiting()) Take_command();
  } else {
    Top_of_pass();
  }
  switch (Step_state) {
    case Mb_start: Step_state = Mb_block_request; break;
    case Mb_block_request: State_block_request(); break;
    case Mb_block_answer: State_block_answer(); break;
    case Mb_tariff_next_controller: State_tariff(false); break;
    case Mb_tariff_next_object: State_tariff(true); break;
    case Mb_command_write: State_command_write(); break;
    case Mb_command_echo: State_command_echo(); break;
    case Mb_pulse_reset: State_pulse_reset(false); break;
    case Mb_pulse_reset_echo: State_pulse_reset(true); break;
    case Mb_clock_write: State_clock(false); break;
    case Mb_clock_echo: State_clock(true); break;
    case Mb_nothing_to_poll:
      // Nothing to read: the thread waits instead of spinning.
      Pause(Nothing_to_poll_ms);
      Step_state = Mb_start;
      break;
    case Mb_status_request: State_status_request(); break;
    case Mb_status_answer: State_status_answer(); break;
    case Mb_step_end: Step_state = Mb_start; break;
    case Mb_round_end: State_round_end(); break;
    default: break;
  }
}

void comm_MODB_acq::State_block_request() {
  Wrap_count = 0;
  const int count = std::min<int>(Channel().Controller_count, Slots);
  if (Block_index == 0) {
    do {
      if (Block_controller < count) {
        ++Block_controller;
      } else {
        Block_controller = 1;
        if (++Wrap_count > 1 || count < 1) {
          Step_state = Mb_nothing_to_poll;
          return;
        }
      }
    } while (Map[Block_controller].Block_len[1] == 0 || Map[Block_controller].Plain_read);
  }
  const int k = Block_controller;
  const int16_t v = Contr(k).Prot_ver;
  if (!Modbus_block_of(v, Map[k], Block_index, Request)) {
    Block_index = 0;
    Step_state = Mb_step_end;
    return;
  }
  Last_block_index = static_cast<uint16_t>(Map[k].Block_count - 1);
  const uint8_t frame[] = {Low(Contr(k).Link_aadr), Request.Function, High(Request.Start), Low(Request.Start),
                           High(Request.Count), Low(Request.Count)};
  std::memcpy(Request_frame, frame, sizeof frame);
  Last_function = Request.Function;
  Send_request(frame, sizeof frame, k);
  Current_controller = static_cast<uint16_t>(k);
  Step_state = Mb_block_answer;
}

void comm_MODB_acq::Mark_block(int k, const Modbus_block_request& r, bool status, bool valid) {
  const int16_t v = Contr(k).Prot_ver;
  const int16_t key = Contr(k).Kontr;
  const bool bytes_of_register = v == 12 || v == 14;
  const bool bit_objects = v == 3 || bytes_of_register;
  // A failed block is told to every exit at once, the centres too.
  int32_t position = 0;
  auto mark = [&](Object_record* o) {
    if (o) Mark_object_at_exits(*o, position, valid);
  };
  auto mark_digital = [&](int32_t a) {
    Object_record* o = nullptr;
    if (bit_objects) {
      for (int i = 0; i < 16; ++i) {
        position = Find_field_object_sub(Type_BI, key, a, i, 0, Modes, o);
        mark(o);
      }
    } else {
      for (int i = 0; i < 8; ++i) {
        position = Find_field_object(Type_BI, key, a + i, 0, Modes, o);
        mark(o);
      }
    }
  };
  auto mark_analog = [&](int32_t a) {
    Object_record* o = nullptr;
    bool bytes = false;
    if (bytes_of_register) {
      for (int sub = 1; sub <= 2; ++sub) {
        position = Find_field_object_sub(Type_AI, key, a, sub, 0, Modes, o);
        bytes = bytes || o;
        mark(o);
      }
    }
    if (bytes) return;
    position = Find_field_object(Type_AI, key, a, 0, Modes, o);
    if (!o) position = Find_field_object(Type_II, key, a, 0, Modes, o);
    mark(o);
  };
  if (status) {
    const int addresses = r.Function == Fc_read_coils ? Expected_byte_count(r.Function, r.Count) : r.Count;
    for (int i = 0; i < addresses; ++i) mark_digital(r.Request_register + i * r.Decode_step);
    return;
  }
  if (Is_generic_variant(v)) {
    for (int i = 0; i < Map[k].Block_len[1] / 10; ++i) mark_analog(r.Request_register + 30001 + 10 * i);
    return;
  }
  const int step = std::max<int>(r.Decode_step, 1);
  for (int i = 0; i < r.Count / step; ++i) {
    const int32_t a = r.Request_register + i * step;
    mark_analog(a);
    if (bytes_of_register) mark_digital(a);
  }
}

void comm_MODB_acq::Set_block_result(int k, int bit, const Modbus_block_request& r, bool status, bool good) {
  auto& failed = Block_failed[k];
  if (good && failed[bit]) {
    Mark_block(k, r, status, true);
    failed[bit] = false;
  } else if (!good && !failed[bit]) {
    Mark_block(k, r, status, false);
    failed[bit] = true;
  }
  Contr(k).Fail_flags = Summary_flags(failed);
}

void comm_MODB_acq::State_block_answer() {
  const int k = Current_controller;
  const int m = 5 + 2 * Request.Count;
  const int n = Read_checked(m, k, Request.Function, Low(Contr(k).Link_aadr));
  if (Held) {
    // The device answers; whether this is its answer the next exchange
    // shows.
    Block_rule();
    return;
  }
  const uint8_t* a = answers_[k];
  // A count other than the one asked for would shift every register.
  const bool good = n > 0 && a[2] == Expected_byte_count(Request.Function, Request.Count);
  if (n > 0 && !good) Count_comm_error(k);
  if (good) {
    Store_block_values(k, Request, a, n);
    Device_OK();
  }
  Set_block_result(k, Block_index + 1, Request, false, good);
  if (!good) Device_failed(false);
  Block_rule();
}

void comm_MODB_acq::Store_block_values(int k, const Modbus_block_request& r, const uint8_t* a, int n) {
  const int16_t v = Contr(k).Prot_ver;
  const Modbus_decode d{v, Contr(k).Kontr, r.Request_register, r.Decode_step};
  if (Is_generic_variant(v))
    Decode_generic_answer(d, a, n);
  else
    Decode_block_answer(d, a, n);
  if (v == 12 || v == 14) Decode_bit_answer(d, a, n);
  const int station = Contr(k).Retr_aadr;
  if (station >= 1 && station <= RLV_station_count)
    Device_data_flags[station] = static_cast<uint8_t>(Device_data_flags[station] | Data_flag_blocks);
}

void comm_MODB_acq::Block_rule() {
  After_failure_purge();
  const int16_t v = Contr(Current_controller).Prot_ver;
  if (Block_index >= Last_block_index)
    Step_state = Has_status_area(v) ? Mb_status_request : Mb_round_end;
  else
    Step_state = Has_status_area(v) ? Mb_block_request : Mb_step_end;
  Block_index = Block_index >= Last_block_index ? 0 : static_cast<uint16_t>(Block_index + 1);
}

void comm_MODB_acq::State_status_request() {
  const int k = Current_controller;
  Request = Modbus_status_of(Contr(k).Prot_ver, Map[k]);
  const uint8_t frame[] = {Low(Contr(k).Link_aadr), Request.Function, High(Request.Start), Low(Request.Start),
                           High(Request.Count), Low(Request.Count)};
  std::memcpy(Request_frame, frame, sizeof frame);
  Send_request(frame, sizeof frame, k);
  Step_state = Mb_status_answer;
}

void comm_MODB_acq::State_status_answer() {
  const int k = Current_controller;
  const int bytes = Expected_byte_count(Request.Function, Request.Count);
  const int n = Read_checked(5 + bytes, k, Request.Function, Low(Contr(k).Link_aadr));
  if (Held) {
    Step_state = Mb_round_end;
    return;
  }
  const uint8_t* a = answers_[k];
  const bool good = n > 0 && a[2] == bytes;
  if (n > 0 && !good) Count_comm_error(k);
  if (good) {
    Decode_bit_answer({Contr(k).Prot_ver, Contr(k).Kontr, Request.Request_register, Request.Decode_step}, a, n);
    const int station = Contr(k).Retr_aadr;
    if (station >= 1 && station <= RLV_station_count)
      Device_data_flags[station] = static_cast<uint8_t>(Device_data_flags[station] | Data_flag_status);
    Device_OK();
  }
  Set_block_result(k, 0, Request, true, good);
  if (!good) Device_failed(false);
  After_failure_purge();
  Step_state = Mb_round_end;
}

void comm_MODB_acq::State_round_end() {
  const int viide = Channel().Viide;
  if (Tcp_channel() && viide > 0) {
    const int total = Skip_send_pause ? viide / 10 : viide;
    for (int waited = 0; waited < total && Channel().TC_request != 1 && !Terminated(); waited += Round_pause_step_ms)
      Pause(std::min(Round_pause_step_ms, total - waited));
  }
  if (Repeat_count > 0 && --Repeat_count == 0) Skip_send_pause = 0;
  Step_state = Mb_start;
}

// ------------------------------------------------------------- commands

void comm_MODB_acq::Take_modbus_command() {
  if (!Take_command()) return;
  const int k = Command_slot;
  const int16_t v = Contr(k).Prot_ver;
  int32_t reg = Command_object;
  command_value_ = static_cast<uint16_t>(Command_position);
  if (v == 14) {
    if (Command_object <= Holding_base - 1) {
      // The register number would wrap: nothing is sent.
      Finish_command(TC_refused, true);
      return;
    }
    reg = Command_object - Holding_base;
  } else if (v == 3 && Command_kind == TC_kind_binary_output) {
    // On and off are two pulse registers side by side; a set-point is a
    // value of its own.
    if (Command_position == 1) reg = Command_object + 1;
    command_value_ = 1;
  }
  if (reg < 0 || reg > 0xFFFF) {
    Finish_command(TC_refused, true);
    return;
  }
  command_register_ = static_cast<uint16_t>(reg);
  Skip_send_pause = 1;
  Repeat_count = Repeat_rounds;
  Reset_attempts = 0;
  Step_state = Mb_command_write;
}

namespace {
// The newest value of an object when it is valid and decoded as a value.
bool Valid_value(const Object_record& o, double& value) {
  const Ring_slot s = o.Object_value_ring.Get(o.Newest_slot);
  if ((s.quality & 0xC0) != 0 || (o.Cur_type_id != 13 && o.Cur_type_id != 14)) return false;
  value = s.value;
  return true;
}
}  // namespace

void comm_MODB_acq::State_command_write() {
  const int k = Command_slot;
  if (k < 1 || k > Slots) {
    Step_state = Mb_step_end;
    return;
  }
  Current_controller = static_cast<uint16_t>(k);
  const Controller_record& c = Contr(k);
  const int16_t v = c.Prot_ver;
  const uint8_t kind = High(Command_kind);
  const int32_t output = Command_output_kind;
  auto refuse = [&] {
    Finish_command(TC_refused, kind != High(TC_kind_tiqo_output));
    Step_state = Mb_step_end;
  };
  if (Low(Command_kind) > 1) return refuse();
  uint8_t function = Fc_write_register;
  uint16_t value = command_value_;
  const bool register_write = v == 3 || v == 4 || Command_kind == TC_kind_analog_output ||
                              Command_kind == TC_kind_tiqo_output;
  if (register_write && (v == 12 || v == 14) && (output == 1 || output == 2)) {
    Object_record* other = nullptr;
    Find_field_object_sub(Type_AI, c.Kontr, Command_object, output == 1 ? 2 : 1, 0, Modes, other);
    double held = 0;
    if (!other || !Valid_value(*other, held)) return refuse();
    const double byte = std::round(held * std::pow(10.0, other->Decimals));
    if (byte < 0 || byte > 0xFF || Command_position < 0 || Command_position > 0xFF) return refuse();
    const uint16_t own = static_cast<uint16_t>(Command_position);
    const uint16_t b = static_cast<uint16_t>(byte);
    value = static_cast<uint16_t>(output == 1 ? (b << 8) | own : (own << 8) | b);
  } else if (!register_write && v == 14) {
    Object_record* word = nullptr;
    Find_field_object_sub(Type_AI, c.Kontr, Command_object, 0, 0, Modes, word);
    double held = 0;
    if (!word || !Valid_value(*word, held)) return refuse();
    double x = std::round(held * std::pow(10.0, word->Decimals));
    if (x < -32768 || x > 65535 || Command_position > 1 || Command_position < 0 || output < 0 || output > 15)
      return refuse();
    if (x < 0) x += 65536;
    uint16_t w = static_cast<uint16_t>(x);
    w = static_cast<uint16_t>(w & ~(1u << output));
    if (Command_position == 1) w = static_cast<uint16_t>(w | (1u << output));
    value = w;
  } else if (!register_write) {
    function = Fc_write_coil;
    value = Command_position > 0 ? 0xFF00 : 0x0000;
  }
  const uint8_t frame[] = {Low(c.Link_aadr), function, High(command_register_), Low(command_register_),
                           High(value), Low(value)};
  std::memcpy(command_frame_, frame, sizeof frame);
  Send_request(frame, sizeof frame, k);
  Step_state = Mb_command_echo;
}

bool comm_MODB_acq::Echo_good(int k, const uint8_t* request) {
  const int n = Read_checked(Echo_length, k, request[1], request[0], request, 6);
  return n >= Echo_length && std::memcmp(answers_[k], request, 6) == 0;
}

void comm_MODB_acq::State_command_echo() {
  const int k = Command_slot;
  if (k < 1 || k > Slots) {
    Step_state = Mb_step_end;
    return;
  }
  Current_controller = static_cast<uint16_t>(k);
  const int16_t v = Contr(k).Prot_ver;
  command_good_ = Echo_good(k, command_frame_);
  if (command_good_) {
    Device_OK();
    Command_feedback(k);
  } else if (!(command_frame_[1] == Fc_write_coil && (v == 12 || v == 14))) {
    Device_failed(false);
  }
  // A pulse ends with the reset write, whose confirmation is the result.
  const bool pulse = v == 3 && Command_kind == TC_kind_binary_output;
  const bool free_time = Command_kind == TC_kind_binary_output || Command_kind == TC_kind_analog_output;
  if (!pulse || !command_good_) Finish_command(command_good_ ? TC_executed : TC_failed, free_time);
  After_failure_purge();
  Step_state = pulse ? Mb_pulse_reset : Mb_step_end;
}

void comm_MODB_acq::State_pulse_reset(bool echo) {
  const int k = Current_controller;
  if (!echo) {
    Pause(Pulse_pause_ms);
    const uint8_t frame[] = {Low(Contr(k).Link_aadr), Fc_write_register, High(command_register_),
                             Low(command_register_), 0, 0};
    std::memcpy(command_frame_, frame, sizeof frame);
    Send_request(frame, sizeof frame, k);
    Step_state = Mb_pulse_reset_echo;
    return;
  }
  const bool good = Echo_good(k, command_frame_);
  if (good) {
    Device_OK();
  } else {
    Device_failed(false);
  }
  const bool more = !good && ++Reset_attempts < Pulse_reset_attempts;
  if (!more) {
    // Still ours only when the first echo was good (a failed one finished).
    if (Command_slot != 0) Finish_command(good ? TC_executed : TC_failed, true);
    Step_state = Mb_step_end;
  } else {
    Pause(Pulse_retry_ms);
    Step_state = Mb_pulse_reset;
  }
  After_failure_purge();
}

void comm_MODB_acq::Command_feedback(int k) {
  const Controller_record& c = Contr(k);
  const int16_t v = c.Prot_ver;
  Object_record* o = nullptr;
  int32_t pos = 0;
  if (v != 14) {
    pos = Find_field_object(30, c.Kontr, Command_object, 0, Modes, o);
  } else if (Command_kind != TC_kind_analog_output) {
    const int32_t sub = Command_kind == TC_kind_tiqo_output ? Command_position : Command_output_kind;
    pos = Find_field_object_sub(30, c.Kontr, Command_object, sub, 0, Modes, o);
  }
  const Slot_time now = [] {
    Slot_time t = Slot_time_from_clock(Current_time_record.Get());
    t.Source = 2;
    return t;
  }();
  auto next_slot = [&](Object_record& obj, double value, double engineering) {
    const uint8_t slot = static_cast<uint8_t>(obj.Newest_slot % Ring_slots + 1);
    Ring_slot s;
    s.value = value;
    s.time = now;
    s.quality = 0;
    s.type_id = obj.Cur_type_id;
    obj.Object_value_ring.Set(slot, s, engineering);
    obj.Newest_slot = slot;
    obj.MUUTUSI += 1;
    obj.Changed = 1;
  };
  if (o) {
    const int p = std::min<int>(Command_position, 1);
    next_slot(*o, p + 1, p + 1);
    Send_change_to_servers('C', 1, *o, static_cast<float>(p + 1), 1);
    (void)pos;
    return;
  }
  Find_field_object(80, c.Kontr, Modbus_setpoint_object(v, Command_object), 0, Modes, o);
  if (!o) return;
  const Setpoint_held held = Setpoint_held_by_device(v, *o, Command_position);
  next_slot(*o, held.coding, held.engineering);
  Send_change_to_servers('+', 1, *o, static_cast<float>(held.engineering), 0);
}

Setpoint_held Setpoint_held_by_device(int16_t variant, const Object_record& o, int16_t word) {
  Setpoint_held h;
  if (variant == 12 || variant == 14) {
    // Unscaled registers with the object's decimal places, as every source
    // writes them; variant 14's registers are unsigned.
    const int places = o.Decimal_shift != 0 ? o.Decimal_shift : o.Decimals;
    h.coding = variant == 14 ? static_cast<double>(static_cast<uint16_t>(word)) : word;
    h.engineering = h.coding / std::pow(10.0, places);
    return h;
  }
  // A fraction of the full scale; variants 3 and 4 count an unsigned register
  // from MIN_MAST_V, the others a signed one over the whole range when it
  // reaches below zero. A word beyond full scale holds the end of the range,
  // as the device's own reading of it would.
  const bool from_zero = variant == 3 || variant == 4;
  const double raw = from_zero ? static_cast<double>(static_cast<uint16_t>(word)) : word;
  h.coding = std::clamp(raw / (variant == 4 ? 31430.0 : 32767.0), -1.0, 1.0);
  const double range = static_cast<double>(o.MAX_MAST_V) - o.MIN_MAST_V;
  const bool half = o.MIN_MAST_V < 0 && !from_zero;
  h.engineering = o.MIN_MAST_V + range * (half ? (h.coding + 1) / 2 : h.coding);
  return h;
}

// ------------------------------------------------- tariffs and clocks

namespace {
// The next AO_T object of the controller behind `after` whose register can
// be addressed; its position, 0 none.
int32_t Next_tariff_object(int16_t key, int32_t after, Object_record*& found) {
  for (int32_t p = after;;) {
    p = Find_field_object(Type_AO_T, key, Any_address, p, Modes, found);
    if (!found) return 0;
    if (found->AT_OBJ > Holding_base - 1 && found->AT_OBJ - Holding_base <= 0xFFFF) return p;
  }
}
}  // namespace

bool comm_MODB_acq::Write_tariff_register(int k, const Object_record& o) {
  const uint16_t reg = static_cast<uint16_t>(o.AT_OBJ - Holding_base);
  const uint8_t frame[] = {Low(Contr(k).Link_aadr), Fc_write_register, High(reg), Low(reg), 0, Tariff};
  Send_request(frame, sizeof frame, k);
  // The echoed value is not compared: the register names the write.
  const int n = Read_checked(Echo_length, k, Fc_write_register, frame[0], frame, 4);
  const bool good = n >= Echo_length && answers_[k][2] == frame[2] && answers_[k][3] == frame[3];
  if (good)
    Device_OK();
  else
    Device_failed(false);
  return good;
}

void comm_MODB_acq::State_tariff(bool next_object) {
  const int count = std::min<int>(Channel().Controller_count, Slots);
  if (next_object) {
    Object_record* o = nullptr;
    const int k = Current_controller;
    Tariff_object = (k >= 1 && k <= count) ? Next_tariff_object(Contr(k).Kontr, Tariff_object, o) : 0;
    if (!o) {
      Step_state = Mb_tariff_next_controller;
      return;
    }
    Write_tariff_register(k, *o);
    return;
  }
  // A generic controller without AO_T objects is passed over, so the
  // controllers behind it still get their tariff this minute.
  for (int k = Current_controller + 1; k <= count; ++k) {
    if (!Contr(k).In_use || !Is_generic_variant(Contr(k).Prot_ver)) continue;
    Object_record* o = nullptr;
    const int32_t p = Next_tariff_object(Contr(k).Kontr, 0, o);
    if (!o) continue;
    Current_controller = static_cast<uint16_t>(k);
    Tariff_object = p;
    Tariff = Tariff_at(Current_time_record.Get(), Tariff_time_1.Hour, Tariff_time_1.Minute, Tariff_time_2.Hour,
                       Tariff_time_2.Minute);
    Write_tariff_register(k, *o);
    Step_state = Mb_tariff_next_object;
    return;
  }
  Current_controller = std::clamp<uint16_t>(Block_controller, 1, Slots);
  Pause(Tariff_round_end_ms);
  Step_state = Mb_start;
}

void comm_MODB_acq::State_clock(bool echo) {
  const int k = Current_controller;
  if (!echo) {
    const uint32_t t =
        static_cast<uint32_t>(DateTime_to_seconds(Time_record_to_date_time(Sys_clock().Local_now())));
    const uint16_t first = Contr(k).Prot_ver == 12 ? static_cast<uint16_t>(t) : static_cast<uint16_t>(t >> 16);
    const uint16_t second = Contr(k).Prot_ver == 12 ? static_cast<uint16_t>(t >> 16) : static_cast<uint16_t>(t);
    const uint8_t frame[] = {Low(Contr(k).Link_aadr), Fc_write_registers, 0, 0, 0, 2, 4,
                             High(first), Low(first), High(second), Low(second)};
    std::memcpy(clock_frame_, frame, sizeof frame);
    Send_request(frame, sizeof frame, k);
    Step_state = Mb_clock_echo;
    return;
  }
  if (Echo_good(k, clock_frame_))
    Device_OK();
  else
    Device_failed(false);
  After_failure_purge();
  Step_state = Mb_step_end;
}

void Register_MODB_acq_class() { Register_field_class<comm_MODB_acq>(comm_MODB_acq::Class_info); }
