// The TCP-101 transport of the master thread: FT1.2 frames to a device or
// terminal server over the client connection "Client_to_101".
#include <algorithm>
#include <string>
#include <vector>

#include "codec/FT12.h"
#include "core/Controller_table.h"
#include "core/Link_services.h"
#include "core/Protocol_codes.h"
#include "core/Settings_file.h"
#include "core/Threads.h"
#include "core/Ticks.h"
#include "iec_master/IEC_acq.h"
#include "platform/Clock.h"
#include "platform/Tcp_client.h"

namespace {
constexpr int Connect_slice_ms = 100;
constexpr int Connect_slices = 50;
constexpr int After_connect_pause_ms = 100;
constexpr int Close_pause_ms = 100;
// A device that keeps sending is left after this many dropped octets.
constexpr int Late_answer_bound = 4 * 261;
}  // namespace

bool comm_IEC_acq::Client_101_connected() { return client_101_ && client_101_->Connected(); }

void comm_IEC_acq::Open_101_socket() {
  Channel_open = 0;
  if (!client_101_) client_101_ = std::make_unique<Tcp_client>("Client_to_101");
  Tcp_client& c = *client_101_;
  c.Close();
  const Channel_record& ch = Channel();
  // The 16-bit signed field holds ports above 32767 as negative numbers.
  c.Set_address(ch.TELEFONI_NR, static_cast<uint16_t>(ch.Port));
  // A terminal server may still pass on what its line answered to a request
  // of the connection before; what the old one showed holds nothing.
  Forget_101_stream();
  c.Open();
  for (int i = 0; i < Connect_slices && !Terminated(); ++i) {
    Tcp_client::Wait_any({&c}, Connect_slice_ms);
    const Tcp_client::Event e = c.Check();
    if (e.kind == Tcp_client::Event_kind::Connected) {
      c.Mark_connected();
      Thread_log("IP101 Socket connected " + c.Address() + " ", 0, 0);
      Channel_table[Home_channel].Reconnect_count_104 = 0;
      Sleep_ms(After_connect_pause_ms);
      Sleep_ms(After_connect_pause_ms);
      Channel_open = 1;
      return;
    }
    if (e.kind == Tcp_client::Event_kind::Connect_error || e.kind == Tcp_client::Event_kind::Handle_lost) {
      if (Conf.log_level > 1) Thread_log_channel("IP101 Socket error #3 - error " + std::to_string(e.code) + " : ");
      break;
    }
  }
  c.Close();
}

void comm_IEC_acq::Close_101_socket() {
  if (!client_101_) return;
  if (client_101_->Active()) Thread_log("IP101 Socket disconnected " + client_101_->Address() + " ", 0, 0);
  client_101_->Close();
  Channel_open = 0;
  // A closed connection confirms nothing of the frame in flight.
  End_parameter_write(Parameter_verdict::Unconfirmed);
  Sleep_ms(Close_pause_ms);
}

void comm_IEC_acq::Drop_101_connection() {
  client_101_->Close();
  End_parameter_write(Parameter_verdict::Unconfirmed);
}

// Waits at most ms for octets; false on none, and on a lost connection
// (which is then closed).
bool comm_IEC_acq::Wait_101_data(int ms) {
  Tcp_client& c = *client_101_;
  Tcp_client::Wait_any({&c}, ms);
  const Tcp_client::Event e = c.Check();
  if (e.kind == Tcp_client::Event_kind::Readable) return true;
  if (e.kind != Tcp_client::Event_kind::None) {
    Thread_log("IP101 Socket error", 0, e.code);
    Drop_101_connection();
  }
  return false;
}

bool comm_IEC_acq::Read_101_stream(uint8_t* buf, int wanted, int k, int& received) {
  received = 0;
  if (!Client_101_connected() || wanted <= 0) return false;
  std::vector<uint8_t> got;
  const int timeout = std::max<int>(Conf.ip_timeout, 1);
  while (static_cast<int>(got.size()) < wanted) {
    // A frame that does not come whole within the time-out counts as none;
    // nor does one that comes an octet at a time past the whole read's end.
    const int wait = Read_101_wait_ms(timeout);
    if (wait <= 0) return false;
    if (!Wait_101_data(wait)) {
      if (wait < timeout) read_cut_101_ = true;
      return false;
    }
    Link[k].No_read_wait = 0;
    uint8_t part[Buffer_octets];
    const int n = client_101_->Receive(part, std::min<int>(wanted - static_cast<int>(got.size()), Buffer_octets));
    if (n < 0) {
      Drop_101_connection();
      return false;
    }
    if (n == 0) return false;
    Note_101_heard(k);
    got.insert(got.end(), part, part + n);
  }
  std::copy(got.begin(), got.end(), buf);
  received = wanted;
  if (Contr(k).KOMMENTAAR == "LLL") Trace_frame(buf, wanted, 'R');
  return true;
}

void comm_IEC_acq::Send_101_stream(const uint8_t* frame, int length, int k) {
  if (!Client_101_connected()) return;
  Tcp_client& c = *client_101_;
  // A new request of an unbalanced line discards what is left unread, as on
  // a serial line: a late answer is not taken for the answer to this one. A
  // balanced device sends on its own, and what it sent is kept.
  if (!Balanced()) {
    const int dropped = c.Drop_input();
    if (dropped > 0) {
      Note_late_answer(Active_channel, last_asked_101_);
      Note_101_dropped(dropped, last_asked_101_);
      in_step_101_ = false;
    }
  }
  last_asked_101_ = k;
  Note_101_request(frame, length, k);
  int sent = 0;
  for (int waited = 0; sent < length && waited <= std::max<int>(Conf.ip_timeout, 1) && !Terminated();) {
    const int n = c.Send(frame + sent, length - sent);
    if (n < 0) {
      Thread_log("IP101 Socket error", 0, c.Last_error());
      Drop_101_connection();
      return;
    }
    sent += n;
    if (sent < length) {
      c.Wait_writable(Connect_slice_ms);
      waited += Connect_slice_ms;
    }
  }
  if (Contr(k).KOMMENTAAR == "LLL") Trace_frame(frame, length, 'S');
}

void comm_IEC_acq::Drop_101_until_quiet(int k) {
  // The serial line purges and pauses here. An answer of an unbalanced
  // device carries no number of the request it answers: what it still sends
  // for the request given up on is read off until the stream has been quiet
  // for a time-out, or the next request would take it for its own answer,
  // and every later one would be one behind.
  in_step_101_ = false;
  if (!Client_101_connected()) return;
  const int quiet = std::max<int>(Conf.ip_timeout, 1);
  const Tcp_client::Quiet_result r =
      client_101_->Drop_until_quiet(quiet, Late_answer_bound, Drain_bound_ms(quiet), [this] {
        Channel_table[Home_channel].Alive_check = 0;
        return !Terminated();
      });
  if (r.dropped > 0) {
    Note_late_answer(Active_channel, k);
    Note_101_dropped(r.dropped, k);
  }
  if (r.cut) {
    Close_busy_101_line(k);
  } else if (r.ended) {
    Thread_log("IP101 Socket disconnected " + client_101_->Address() + " ", 0, 0);
    client_101_->Close();
  }
}

bool comm_IEC_acq::Unbalanced_101_over_tcp(int k) {
  return TCP_channel() && !Client_104_channel() && !Balanced() && !Is_104(k);
}

bool comm_IEC_acq::Unbalanced_101_stream(int k) {
  return Unbalanced_101_over_tcp(k) || (Channel().Protocol_code == Protocol_iec_gprs && !Is_104(k));
}

bool comm_IEC_acq::Stream_101_up() {
  // Octets of a new GPRS connection belong to its own session, and a slot
  // being re-mapped is left alone.
  if (GPRS_channel())
    return GPRS_connected() && !GPRS_adjust_request && !IEC_acq_threads[Active_channel].New_GPRS_connection;
  return Client_101_connected();
}

bool comm_IEC_acq::Wait_101_stream(int ms) {
  if (GPRS_channel()) return GPRS_wait_octets(ms);
  return Client_101_connected() && Wait_101_data(ms);
}

int comm_IEC_acq::Take_101_stream(uint8_t* buf, int max) {
  if (GPRS_channel()) return Gprs_take(Active_channel, buf, max);
  const int n = client_101_->Receive(buf, max);
  if (n < 0) Drop_101_connection();
  return n;
}

int comm_IEC_acq::Stream_101_quiet_ms() const {
  // A GPRS link's delays are its own: its read time-out, in seconds, is
  // what an answer may take, ip_timeout is the terminal server's.
  if (GPRS_channel()) return std::max<int>(Conf.gprs_timeout, 1) * 1000;
  return std::max<int>(Conf.ip_timeout, 1);
}

void comm_IEC_acq::Close_busy_101_line(int k) {
  // A peer that never falls quiet would hold the channel, its answers never
  // sure: the connection starts afresh instead.
  Note_busy_line_closed(Active_channel, k);
  if (GPRS_channel()) {
    GPRS_disconnect();
    return;
  }
  Thread_log("IP101 Socket disconnected " + client_101_->Address() + " ", 0, 0);
  Drop_101_connection();
}

void comm_IEC_acq::Put_101_frame(const uint8_t* f, int n, int k) {
  // As the receive step reads: the start and four octets (a fixed frame
  // without link address: all four of it) in Rx0, the rest in Rx1.
  const int head = f[0] == ft12::Single_character                       ? 1
                   : (f[0] == ft12::Fixed_start && Link[k].Link_octets == 0) ? 4
                                                                         : 5;
  Rx0_count = std::min(head, n);
  std::copy(f, f + Rx0_count, Rx0);
  Rx1_count = n - Rx0_count;
  std::copy(f + Rx0_count, f + n, Rx1);
  // Reads on GPRS are not traced.
  if (!GPRS_channel() && Contr(k).KOMMENTAAR == "LLL") Trace_frame(f, n, 'R');
}

bool comm_IEC_acq::Confirm_101_answer(int k) {
  // An unbalanced device's answer names no request. After a failed
  // exchange the answer given up on may still come at any lateness, and
  // the master's repeat (the same FCB) makes the device send it once more:
  // taken for the answer to the next request, one change would be stored
  // twice and every later answer would be one behind. In serial order the
  // late answer and the real one come back to back; the last frame before
  // a quiet time-out is this request's.
  const int quiet = Stream_101_quiet_ms();
  const int64_t deadline = Sys_clock().Steady_ms() + Drain_bound_ms(quiet);
  std::vector<uint8_t> in;
  for (;;) {
    if (Terminated() || !Stream_101_up()) return false;
    const int64_t left = deadline - Sys_clock().Steady_ms();
    // A wait cut short by the bound would prove no quiet: the line kept
    // sending for all but one quiet time of it.
    if (left < quiet) {
      Close_busy_101_line(k);
      return false;
    }
    const bool more = Wait_101_stream(quiet);
    Channel_table[Home_channel].Alive_check = 0;
    if (!more) {
      // Quiet: the frame in hand is the answer, unless one was cut short.
      if (Terminated() || !Stream_101_up() || !in.empty()) return false;
      in_step_101_ = true;
      return true;
    }
    uint8_t part[Buffer_octets];
    const int n = Take_101_stream(part, Buffer_octets);
    if (n <= 0) return false;
    in.insert(in.end(), part, part + n);
    for (;;) {
      const ft12::Scanned sc = ft12::Scan(in.data(), static_cast<int>(in.size()), Link[k].Link_octets);
      if (sc.result == ft12::Scan_result::Need_more) break;
      if (sc.result == ft12::Scan_result::Bad) return false;
      Note_late_answer(Active_channel, k);  // the frame in hand came late
      Put_101_frame(in.data(), sc.length, k);
      in.erase(in.begin(), in.begin() + sc.length);
    }
  }
}

void comm_IEC_acq::Note_101_request(const uint8_t* frame, int length, int k) {
  if (k < 1 || k > Slots || length <= 0 || !Unbalanced_101_stream(k)) return;
  Request_101& r = asked_101_[k];
  if (r.sends > 0 && r.frame.size() == static_cast<size_t>(length) && std::equal(frame, frame + length, r.frame.begin())) {
    // The same frame again (its FCB kept): a repeat of the standard.
    ++r.sends;
    r.heard_before |= r.heard;
    r.heard = false;
    return;
  }
  r.frame.assign(frame, frame + length);
  r.sends = 1;
  r.heard = r.heard_before = false;
}

void comm_IEC_acq::Note_101_heard(int k) {
  if (k >= 1 && k <= Slots && asked_101_[k].sends > 0) asked_101_[k].heard = true;
}

void comm_IEC_acq::Note_101_answer_taken(int k) {
  if (k < 1 || k > Slots) return;
  Request_101& r = asked_101_[k];
  // A repeat sent after silence: whether the device had the send before
  // (its answer lost, or still on its way) or not (the request lost),
  // nothing shows. Nothing is owed on that guess, and a routine answer (a
  // fixed frame or a single character, the same every time) is taken as it
  // comes. A frame with data, the same as this one, that comes while a late
  // copy could is checked as the first answer after a failure is.
  if (r.sends > 1 && !r.heard_before && Rx0_count > 0 && Rx0[0] == ft12::Variable_start)
    unsettled_101_ = {Rx_frame(), Sys_clock().Steady_ms() + Drain_bound_ms(Stream_101_quiet_ms())};
  r = Request_101{};
}

void comm_IEC_acq::Note_101_dropped(int octets, int k) {
  // Octets after a send show that the device had it: what it answered was
  // read off here, and a repeat of that send owes nothing more.
  if (octets > 0) Note_101_heard(k);
}

bool comm_IEC_acq::Unsettled_101_copy(const std::vector<uint8_t>& f) {
  if (unsettled_101_.frame.empty()) return false;
  if (unsettled_101_.until <= Sys_clock().Steady_ms()) {
    unsettled_101_ = {};
    return false;
  }
  if (f != unsettled_101_.frame) return false;
  unsettled_101_ = {};
  return true;
}

void comm_IEC_acq::Forget_101_stream() {
  in_step_101_ = false;
  for (Request_101& r : asked_101_) r = Request_101{};
  unsettled_101_ = {};
}

std::vector<uint8_t> comm_IEC_acq::Rx_frame() const {
  std::vector<uint8_t> f(Rx0, Rx0 + Rx0_count);
  f.insert(f.end(), Rx1, Rx1 + Rx1_count);
  return f;
}

int comm_IEC_acq::Read_101_wait_ms(int ms) {
  if (read_until_101_ == 0) return ms;
  const int64_t left = read_until_101_ - Sys_clock().Steady_ms();
  if (left <= 0) {
    read_cut_101_ = true;
    return 0;
  }
  return static_cast<int>(std::min<int64_t>(ms, left));
}

void comm_IEC_acq::Drain_101_stream(int k) {
  // As the drain of a TCP connection: what the peer still sends of the
  // frame given up on is read off until the stream has been quiet.
  if (!GPRS_channel()) {
    Drop_101_until_quiet(k);
    return;
  }
  in_step_101_ = false;
  const int quiet = Stream_101_quiet_ms();
  const int64_t deadline = Sys_clock().Steady_ms() + Drain_bound_ms(quiet);
  int dropped = 0;
  while (!Terminated() && Stream_101_up()) {
    if (deadline - Sys_clock().Steady_ms() < quiet) {
      Close_busy_101_line(k);
      break;
    }
    const bool more = Wait_101_stream(quiet);
    Channel_table[Home_channel].Alive_check = 0;
    if (!more) break;
    uint8_t part[Buffer_octets];
    const int n = Take_101_stream(part, Buffer_octets);
    if (n <= 0) break;
    dropped += n;
  }
  if (dropped > 0) {
    Note_late_answer(Active_channel, k);
    Note_101_dropped(dropped, k);
  }
}
