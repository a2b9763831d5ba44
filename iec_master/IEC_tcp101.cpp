// The TCP-101 transport of the master thread: FT1.2 frames to a device or
// terminal server over the client connection "Client_to_101".
#include <algorithm>
#include <string>
#include <vector>

#include "codec/FT12.h"
#include "core/Answer_line.h"
#include "core/Controller_table.h"
#include "core/Link_services.h"
#include "core/Protocol_codes.h"
#include "core/Settings_file.h"
#include "core/Threads.h"
#include "core/Serial_line_port.h"
#include "core/Serial_tables.h"
#include "core/Ticks.h"
#include "iec_master/IEC_acq.h"
#include "platform/Clock.h"
#include "platform/Tcp_client.h"

namespace {
constexpr int Connect_slice_ms = 100;
constexpr int Connect_slices = 50;
constexpr int After_connect_pause_ms = 100;
constexpr int Close_pause_ms = 100;
// The longest FT1.2 frame: a variable frame of 255 octets of user data.
constexpr int Longest_answer = 255 + 6;
constexpr uint8_t Single_nack = 0xA2;  // a device's short "no", as the receive step takes it
constexpr uint8_t Primary_bit = 0x40;
constexpr uint8_t Fcv_bit = 0x10;
constexpr uint8_t Function_bits = 0x0F;
constexpr uint8_t Fc_reset_remote_link = 0, Fc_status_request = 9, Fc_poll_class_1 = 10, Fc_poll_class_2 = 11;
constexpr uint8_t Fc_status_of_link = 11;
uint8_t Control_of(const std::vector<uint8_t>& f) {
  if (f.size() >= 5 && f[0] == ft12::Variable_start) return f[4];
  return f.size() >= 2 && f[0] == ft12::Fixed_start ? f[1] : 0;
}
uint8_t Function_of(const std::vector<uint8_t>& f) { return Control_of(f) & Function_bits; }
bool Carries_FCV_bit(const std::vector<uint8_t>& f) { return (Control_of(f) & Fcv_bit) != 0; }
bool Begins_with(const std::vector<uint8_t>& f, const uint8_t* head, int n) {
  return n > 0 && f.size() >= static_cast<size_t>(n) && std::equal(head, head + n, f.begin());
}
}  // namespace

// The octets of a TCP-101 connection, of a GPRS device's session or of a
// serial line, as the answer line reads and sends them. A device whose line
// returns its own request before the answer (Prot_ver 102) has that echo
// read off here.
class Stream_101_port : public Line_port {
 public:
  explicit Stream_101_port(comm_IEC_acq& t) : t_(t) {}
  bool Send(const uint8_t* data, int n) override {
    // The serial send keys RTS, adds the radio's tail and traces the frame
    // as it goes out.
    const bool serial = t_.Serial_channel();
    const bool sent = serial ? Serial().Send(data, n) : t_.GPRS_channel() ? t_.GPRS_send(data, n) : Tcp().Send(data, n);
    t_.echo_left_101_ = 0;
    const Controller_record& c = t_.Contr(t_.Current_controller);
    if (sent && c.Prot_ver == Prot_ver_echo) t_.echo_left_101_ = n;
    if (sent && !serial && c.KOMMENTAAR == "LLL") t_.Trace_frame(data, n, 'S');
    return sent;
  }
  int Read_some(uint8_t* buffer, int max, int wait_ms) override {
    while (t_.echo_left_101_ > 0) {
      uint8_t echo[Answer_line::Frame_max];
      const int n = Read(echo, std::min<int>(t_.echo_left_101_, sizeof echo), wait_ms);
      if (n <= 0) return n;
      t_.echo_left_101_ -= n;
    }
    return Read(buffer, max, wait_ms);
  }
  bool Going_on() override {
    Channel_table[t_.Home_channel].Alive_check = 0;
    return !t_.Terminated();
  }

 private:
  static constexpr int16_t Prot_ver_echo = 102;
  Tcp_line_port& Tcp() {
    if (!tcp_) tcp_ = std::make_unique<Tcp_line_port>(*t_.client_101_, [this] { return Going_on(); });
    return *tcp_;
  }
  Serial_line_port& Serial() {
    if (!serial_)
      serial_ = std::make_unique<Serial_line_port>(
          [this] { return t_.port_.get(); },
          [this](const uint8_t* d, int n) { return t_.Serial_send(d, n, t_.Current_controller); },
          [this] { return Going_on(); });
    // Put back after each read here: the time-outs the channel opened its
    // port with.
    serial_->Set_own_timeouts(Timeouts_of(Comm_timeouts_table, t_.Channel().Baud_index));
    return *serial_;
  }
  int Read(uint8_t* buffer, int max, int wait_ms) {
    if (t_.Serial_channel()) return Serial().Read_some(buffer, max, wait_ms);
    if (!t_.GPRS_channel()) return t_.client_101_ ? Tcp().Read_some(buffer, max, wait_ms) : -1;
    // A new registration ends the session this line belonged to.
    const int ch = t_.Active_channel;
    if (!t_.GPRS_connected() || IEC_acq_threads[ch].New_GPRS_connection) return -1;
    const int n = Gprs_take(ch, buffer, max);
    if (n != 0 || wait_ms <= 0) return std::max(n, 0);
    if (!t_.GPRS_wait_octets(wait_ms)) {
      Channel_table[t_.Home_channel].Alive_check = 0;
      return !t_.GPRS_connected() || IEC_acq_threads[ch].New_GPRS_connection ? -1 : 0;
    }
    Channel_table[t_.Home_channel].Alive_check = 0;
    return std::max(Gprs_take(ch, buffer, max), 0);
  }
  comm_IEC_acq& t_;
  std::unique_ptr<Tcp_line_port> tcp_;
  std::unique_ptr<Serial_line_port> serial_;
};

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
  Parameter_link_lost();
  Sleep_ms(Close_pause_ms);
}

void comm_IEC_acq::Drop_101_connection() {
  client_101_->Close();
  Parameter_link_lost();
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

void comm_IEC_acq::Hand_101_request(const uint8_t* frame, int length, int k) {
  if (sent_without_reply_) {
    // Nothing answers it, so nothing is owed: it goes out as it is.
    Port_101().Send(frame, length);
    return;
  }
  request_101_.assign(frame, frame + length);
  request_101_slot_ = k;
}

Line_port& comm_IEC_acq::Port_101() {
  if (TCP_channel() && !client_101_) client_101_ = std::make_unique<Tcp_client>("Client_to_101");
  if (!port_101_) port_101_ = std::make_unique<Stream_101_port>(*this);
  return *port_101_;
}

Answer_line& comm_IEC_acq::Line_101() {
  if (!line_101_) {
    Answer_frames frames;
    // The controller asked decides how many link address octets a frame
    // carries.
    frames.length = [this](const uint8_t* b, int n) {
      if (b[0] == ft12::Single_character || b[0] == Single_nack) return 1;
      const ft12::Scanned sc = ft12::Scan(b, n, link_octets_101_);
      return sc.result == ft12::Scan_result::Frame ? sc.length : sc.result == ft12::Scan_result::Need_more ? 0 : -1;
    };
    // Scan checked the check sum and the end octet.
    frames.intact = [](const uint8_t*, int) { return true; };
    line_101_ = std::make_unique<Answer_line>(Port_101(), Active_channel, std::move(frames));
  }
  return *line_101_;
}

void comm_IEC_acq::Exchange_101(int k) {
  Controller_link& l = Link[k];
  const std::vector<uint8_t> request = std::move(request_101_);
  request_101_.clear();
  request_101_slot_ = 0;
  link_octets_101_ = l.Link_octets;
  Answer_request r;
  r.slot = k;
  r.frame = request.data();
  r.length = static_cast<int>(request.size());
  r.timeout_ms = Answer_101_timeout_ms();
  r.answer_octets = Longest_answer;
  r.baud = GPRS_channel() ? 0 : Answer_line::Line_baud(Channel().Baud_index);
  // A command carried out after its failure was reported would be worse
  // than one not carried out.
  r.must_not_queue = Command_phase != 0;
  // An answer of an unbalanced device names no request, only its link
  // address: a primary frame is none, one of another address is that
  // controller's. User data answers only a poll of class 1 or 2, the status
  // of link only its request: either to another request of this
  // controller is the answer to one before.
  const uint8_t asked = Function_of(request);
  const Frame_judge judge = [&](const uint8_t* f, int n, int& other) {
    other = 0;
    if (f[0] == ft12::Single_character || f[0] == Single_nack) return Frame_whose::Ours;
    const bool fixed = f[0] == ft12::Fixed_start;
    const int head = fixed ? 2 : 5;
    const uint8_t C = fixed ? f[1] : f[4];
    if (C & Primary_bit) return Frame_whose::Other;
    int32_t address = 0;
    for (int i = 0; i < l.Link_octets && head + i < n; ++i) address |= static_cast<int32_t>(f[head + i]) << (8 * i);
    if (l.Link_octets != 0 && address != Contr(k).Link_aadr) {
      for (int j = 1; j <= Slots; ++j)
        if (Contr(j).In_use && Link[j].Link_octets == l.Link_octets && Contr(j).Link_aadr == address) other = j;
      return Frame_whose::Other;
    }
    const bool poll = asked == Fc_poll_class_1 || asked == Fc_poll_class_2;
    if ((!fixed && !poll) || (fixed && (C & Function_bits) == Fc_status_of_link) != (asked == Fc_status_request)) {
      other = k;
      return Frame_whose::Other;
    }
    return Frame_whose::Ours;
  };
  // The device answers a repeated frame from its repeat buffer: the first
  // answer of the frame left unanswered carries what the repeats would,
  // however late it comes; the copies behind it are dropped.
  r.late_answer = [&](const uint8_t* owed, int owed_length, const uint8_t* f, int n) {
    std::vector<uint8_t>& u = unanswered_101_[k].frame;
    if (u.empty() || f[0] != ft12::Variable_start || !Begins_with(u, owed, owed_length)) return;
    std::vector<uint8_t>& copy = unanswered_101_[k].first_answer;
    if (copy.size() == static_cast<size_t>(n) && Begins_with(copy, f, n)) {
      // Not this frame's answer: the late one of a frame answered before.
      copy.clear();
      return;
    }
    unanswered_101_[k].answered_late = u;
    u.clear();
    Put_101_frame(f, n, k);
    Process_link_frame(k);
  };
  uint8_t answer[Answer_line::Frame_max];
  const Exchange_outcome o = Line_101().Exchange(r, judge, answer);
  Channel_table[Home_channel].Alive_check = 0;
  if (!sent_without_reply_) l.Link_alive = 0;
  std::vector<uint8_t>& first_answer = unanswered_101_[k].first_answer;
  const int64_t now = Sys_clock().Steady_ms();
  if (now >= unanswered_101_[k].first_answer_until) first_answer.clear();
  if (o.result == Exchange_result::Taken && !first_answer.empty() &&
      first_answer.size() == static_cast<size_t>(o.length) && Begins_with(first_answer, answer, o.length)) {
    // The first send's own answer, come at last where this request's was
    // awaited: what it carries was stored with its repeat's answer. As any
    // exchange out of step, nothing is stored and the frame goes again
    // with its FCB; the device answers it from its repeat buffer.
    first_answer.clear();
    Note_late_answer(Active_channel, k);
    Line_101().Mark_out_of_step();
    l.Read_ok = false;
    return;
  }
  l.Read_ok = o.result == Exchange_result::Taken;
  // What its repeats would carry came already: what comes for them is the
  // repeat buffer's copy, and the frame is answered.
  const bool answered_late = !unanswered_101_[k].answered_late.empty() && unanswered_101_[k].answered_late == request;
  if (o.result == Exchange_result::Taken && !answered_late && answer[0] == ft12::Variable_start &&
      unanswered_101_[k].frame == request) {
    // The repeat of a frame left unanswered has its answer: the first
    // send's may still come, as late as a late answer can.
    first_answer.assign(answer, answer + o.length);
    unanswered_101_[k].first_answer_until = now + int64_t{Answer_line::Lateness_bound_factor} * r.timeout_ms;
  }
  if (o.result == Exchange_result::Silent && Carries_FCV_bit(request) && !answered_late) unanswered_101_[k].frame = request;
  if (o.result == Exchange_result::Taken || Function_of(request) == Fc_reset_remote_link) {
    unanswered_101_[k].frame.clear();
    unanswered_101_[k].answered_late.clear();
  }
  switch (o.result) {
    case Exchange_result::Taken:
      if (answered_late) {
        l.Link_alive = 1;
        Controller_restored();
        return;
      }
      Put_101_frame(answer, o.length, k);
      l.Link_alive = Process_link_frame(k) ? 1 : 0;
      if (l.Link_alive) {
        Controller_restored();
        return;
      }
      break;
    case Exchange_result::Held:
      // An answer came, but the line was out of step: no failure of the
      // device. The same frame goes again (its FCB kept) and the device
      // answers it from its repeat buffer once the line is quiet.
      return;
    case Exchange_result::Cut:
      Close_busy_101_line(k, true);
      break;
    case Exchange_result::Ended:
      // A GPRS session ends with its registration, which the pass loop
      // takes; a connection is closed here and opened afresh.
      if (!GPRS_channel() && client_101_ && client_101_->Active()) {
        Thread_log("IP101 Socket disconnected " + client_101_->Address() + " ", 0, 0);
        Drop_101_connection();
      }
      break;
    default:
      break;
  }
  Controller_failed();
}

bool comm_IEC_acq::Unbalanced_101_over_tcp(int k) {
  return TCP_channel() && !Client_104_channel() && !Balanced() && !Is_104(k);
}

bool comm_IEC_acq::Unbalanced_101_stream(int k) {
  return Unbalanced_101_over_tcp(k) || (Channel().Protocol_code == Protocol_iec_gprs && !Is_104(k));
}

bool comm_IEC_acq::Unbalanced_101_serial(int k) { return Serial_channel() && !Dial_up && !Balanced() && !Is_104(k); }

bool comm_IEC_acq::Answer_owed_101() const {
  if (!line_101_) return false;
  for (int k = 1; k <= Slots; ++k)
    if (line_101_->Owed(k) > 0) return true;
  return false;
}

int comm_IEC_acq::Answer_101_timeout_ms() {
  if (Serial_channel()) return Serial_answer_timeout_ms(Answer_line::Line_baud(Channel().Baud_index));
  return Stream_101_quiet_ms();
}

int comm_IEC_acq::Stream_101_quiet_ms() const {
  // A GPRS link's delays are its own: its read time-out, in seconds, is
  // what an answer may take, ip_timeout is the terminal server's.
  if (GPRS_channel()) return std::max<int>(Conf.gprs_timeout, 1) * 1000;
  return std::max<int>(Conf.ip_timeout, 1);
}

void comm_IEC_acq::Close_busy_101_line(int k, bool noted) {
  // A peer that never falls quiet would hold the channel, its answers never
  // sure: the connection starts afresh instead.
  if (!noted) Note_busy_line_closed(Active_channel, k);
  if (GPRS_channel()) {
    GPRS_disconnect();
    return;
  }
  if (!client_101_) return;
  Thread_log("IP101 Socket disconnected " + client_101_->Address() + " ", 0, 0);
  Drop_101_connection();
}

void comm_IEC_acq::Put_101_frame(const uint8_t* f, int n, int k) {
  // As the receive step reads: the start and four octets (a fixed frame
  // without link address: all four of it) in Rx0, the rest in Rx1.
  const int head = f[0] == ft12::Single_character || f[0] == Single_nack   ? 1
                   : (f[0] == ft12::Fixed_start && Link[k].Link_octets == 0) ? 4
                                                                         : 5;
  Rx0_count = std::min(head, n);
  std::copy(f, f + Rx0_count, Rx0);
  Rx1_count = n - Rx0_count;
  std::copy(f + Rx0_count, f + n, Rx1);
  // Reads on GPRS are not traced.
  if (!GPRS_channel() && Contr(k).KOMMENTAAR == "LLL") Trace_frame(f, n, 'R');
}

void comm_IEC_acq::Forget_101_stream() {
  if (line_101_) line_101_->Forget();
  request_101_.clear();
  request_101_slot_ = 0;
  echo_left_101_ = 0;
  for (Unanswered_101& u : unanswered_101_) u = Unanswered_101{};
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
  // What the peer still sends of the frame given up on is read off until
  // the stream has been quiet, or the next read would start in its middle.
  const Line_drain d = Drain_line(Port_101(), Stream_101_quiet_ms());
  if (d.dropped > 0 && !d.cut) Note_late_answer(Active_channel, k);
  if (d.cut) {
    Close_busy_101_line(k);
  } else if (d.ended && !GPRS_channel() && client_101_ && client_101_->Active()) {
    Thread_log("IP101 Socket disconnected " + client_101_->Address() + " ", 0, 0);
    client_101_->Close();
  }
}
