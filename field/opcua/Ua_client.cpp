// The OPC UA client: connection set-up, subscriptions, Publish and writes.
#include "field/opcua/Ua_client.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "platform/Clock.h"
#include "platform/Tcp_client.h"

namespace opcua {

namespace {

// Binary encoding ids of the service messages (namespace 0).
enum : uint32_t {
  // Handle_response compares an answer's type with the response id of the request it belongs to.
  // Id_service_fault can arrive in place of whichever response was expected, so it is tested apart
  // from them.
  Id_service_fault = 397,
  Id_get_endpoints_req = 428, Id_get_endpoints_resp = 431,
  Id_open_req = 446, Id_open_resp = 449, Id_close_channel_req = 452,
  Id_create_session_req = 461, Id_create_session_resp = 464,
  Id_activate_req = 467, Id_activate_resp = 470,
  Id_close_session_req = 473, Id_close_session_resp = 476,
  Id_read_req = 631, Id_read_resp = 634,
  Id_write_req = 673, Id_write_resp = 676,
  Id_create_items_req = 751, Id_create_items_resp = 754,
  Id_create_subscription_req = 787, Id_create_subscription_resp = 790,
  Id_publish_req = 826, Id_publish_resp = 829,
  Id_delete_subscriptions_req = 847, Id_delete_subscriptions_resp = 850,
  Id_data_change = 811,
  Id_anonymous_token = 321,
};
// DataType node ids of the five types a write is made in.
enum : uint32_t { Dt_boolean = 1, Dt_int16 = 4, Dt_int32 = 6, Dt_float = 10, Dt_double = 11 };
// Attribute numbers: Send_types reads the data type of each node, while Send_items and Write work
// on its value.
constexpr uint32_t Attribute_value = 13;
constexpr uint32_t Attribute_data_type = 14;
constexpr uint32_t Timestamps_both = 2;
constexpr uint32_t Mode_reporting = 2;
constexpr uint32_t Security_mode_none = 1;
constexpr uint32_t Token_anonymous = 0;
constexpr uint32_t Request_issue = 0;
constexpr uint32_t Request_renew = 1;
constexpr uint32_t Bad_too_many_publish = 0x80780000;
// A queued Publish the server let go when its hint ran out, or one that
// found no subscription (yet, or any more): asked again, the session goes on.
constexpr uint32_t Bad_timeout = 0x800A0000;
constexpr uint32_t Bad_no_subscription = 0x80790000;
// 8 bytes of message header and four 4-byte fields make 24. Send_request takes this off the
// server's buffer size to learn how much body fits one chunk.
constexpr uint32_t Header_secure_symmetric = 24;  // header, channel, token, sequence, request id
// Announced to the server in the Hello and given to the Chunk_reader too, so the limit told and
// the limit kept stay the same number.
constexpr uint32_t Our_max_chunks = 4096;

// The name of a status the server refuses with and its number:
// "Bad_TooManySessions (0x80560000)".
std::string Status_text(uint32_t s) {
  static const struct {
    uint32_t code;
    const char* name;
  } names[] = {
      {0x80010000, "Bad_UnexpectedError"},       {0x80020000, "Bad_InternalError"},
      {0x80030000, "Bad_OutOfMemory"},           {0x80040000, "Bad_ResourceUnavailable"},
      {0x800A0000, "Bad_Timeout"},               {0x800B0000, "Bad_ServiceUnsupported"},
      {0x800C0000, "Bad_Shutdown"},              {0x800D0000, "Bad_ServerNotConnected"},
      {0x800E0000, "Bad_ServerHalted"},          {0x800F0000, "Bad_NothingToDo"},
      {0x80100000, "Bad_TooManyOperations"},     {0x801F0000, "Bad_UserAccessDenied"},
      {0x80200000, "Bad_IdentityTokenInvalid"},  {0x80210000, "Bad_IdentityTokenRejected"},
      {0x80220000, "Bad_SecureChannelIdInvalid"}, {0x80240000, "Bad_NonceInvalid"},
      {0x80250000, "Bad_SessionIdInvalid"},      {0x80260000, "Bad_SessionClosed"},
      {0x80270000, "Bad_SessionNotActivated"},   {0x80280000, "Bad_SubscriptionIdInvalid"},
      {0x80330000, "Bad_NodeIdInvalid"},         {0x80340000, "Bad_NodeIdUnknown"},
      {0x80350000, "Bad_AttributeIdInvalid"},    {0x80560000, "Bad_TooManySessions"},
      {0x80740000, "Bad_TypeMismatch"},          {0x80770000, "Bad_TooManySubscriptions"},
      {0x80780000, "Bad_TooManyPublishRequests"}, {0x80790000, "Bad_NoSubscription"},
      {0x807F0000, "Bad_TcpInternalError"},      {0x80B80000, "Bad_RequestTooLarge"},
      {0x80B90000, "Bad_ResponseTooLarge"},
  };
  char b[16];
  snprintf(b, sizeof b, "0x%08X", s);
  // The low 16 bits of a status carry details and not the code, so they are masked off for the
  // lookup, while the number printed keeps them. A status missing from the table comes back as its
  // bare number.
  for (const auto& n : names)
    if (n.code == (s & 0xFFFF0000u)) return std::string(n.name) + " (" + b + ")";
  return b;
}

// Used for OpenSecureChannel alone, which is built by a free function without a client's state.
// The other requests take Request_header, which writes the session's token and counts its own
// handles.
void Header(Writer& w, uint32_t handle, int64_t now) {
  w.Numeric_node(0);  // authentication token: set by the caller when there is one
  w.I64(now);
  w.U32(handle);
  w.U32(0);           // return diagnostics
  w.Null_string();    // audit entry
  w.U32(10000);       // timeout hint
  w.Null_extension();
}

// Time stamps on the wire are UTC wall time. Phases, time-outs and resend times are measured with
// Steady_ms instead, so a clock that is set does not disturb them; the two must not be mixed.
int64_t Ua_now() { return Ua_time_from_unix_ms(Time_record_to_ms(Sys_clock().Utc_now())); }

}  // namespace

// Takes the scheme, a dotted IPv4 address, an optional port and a path that is dropped. Host names
// are refused, since nothing here resolves them. The address and port may already be written when
// the result is false, so a caller uses them only after true.
bool Parse_endpoint_url(const std::string& url, std::string& address, int& port) {
  const std::string scheme = "opc.tcp://";
  if (url.rfind(scheme, 0) != 0) return false;
  std::string rest = url.substr(scheme.size());
  rest = rest.substr(0, rest.find('/'));
  const size_t colon = rest.find(':');
  address = rest.substr(0, colon);
  port = 4840;
  if (colon != std::string::npos) {
    const std::string p = rest.substr(colon + 1);
    // Checked before std::stoi, which throws on text without digits or on overflow: at most five
    // digits always fit an int. "70000" passes here and is refused by the range check below.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    port = std::stoi(p);
    if (port < 1 || port > 65535) return false;
  }
  // Counts the dots in `parts` and checks each number as it grows. "1.2.3" ends with two dots and
  // is refused; "1..2.3" fails at the second dot, where no digit has been seen since the first;
  // "1.2.3." fails at the end on digits == 0.
  int parts = 0, digits = 0, value = 0;
  for (char c : address) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = value = 0;
    } else if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      if (++digits > 3 || value > 255) return false;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

// The first message on a new connection, sent before any channel exists. The sizes given here are
// the ones the Chunk_reader is made with in Start_attempt, so a server that keeps to them does not
// overrun the reader.
Bytes Hello_message(const std::string& url) {
  Writer w;
  Put_header(w.Data(), "HEL", 'F');
  w.U32(0);  // protocol version
  w.U32(Ua_client::Receive_buffer);
  w.U32(Ua_client::Receive_buffer);
  w.U32(Ua_client::Max_message);
  w.U32(Our_max_chunks);
  w.String(url);
  // The header holds the size of the whole message, so it is finished after the last field is
  // written.
  Finish_header(w.Data());
  return w.Data();
}

// Both opens and renews the channel: Start_attempt sets the channel to 0, which asks for a new
// one, and a renewal passes the channel in use. The request id serves as the request handle as
// well.
Bytes Open_request(uint32_t channel, uint32_t sequence, uint32_t request_id, uint32_t request_type,
                   uint32_t lifetime_ms, int64_t now) {
  Writer w;
  Put_header(w.Data(), "OPN", 'F');
  w.U32(channel);
  w.String(Policy_none);
  w.Null_string();  // sender certificate
  w.Null_string();  // receiver certificate thumbprint
  w.U32(sequence);
  w.U32(request_id);
  w.Numeric_node(Id_open_req);
  Header(w, request_id, now);
  w.U32(0);  // client protocol version
  w.U32(request_type);
  w.U32(Security_mode_none);
  w.Null_string();  // client nonce
  w.U32(lifetime_ms);
  Finish_header(w.Data());
  return w.Data();
}

Ua_client::Ua_client() = default;

Ua_client::~Ua_client() { Disconnect(); }

// Returns a handle that counts from 1: the group at index 0 is handle 1. Items name their group by
// this handle, and Send_items compares against index + 1. A rate of zero or less becomes 1000 ms.
int32_t Ua_client::Add_group(const std::string& name, int32_t rate_ms) {
  groups_.push_back({name, rate_ms > 0 ? rate_ms : 1000, 0, 0});
  return static_cast<int32_t>(groups_.size());
}

int32_t Ua_client::Add_item(int32_t group, const std::string& item_id, int32_t user) {
  Item it;
  it.group = group;
  it.id = item_id;
  it.user = user;
  // An id that cannot be parsed still gets its place and handle, so the handles of later items do
  // not shift. Send_items reports it as refused when the subscriptions are set up.
  it.node_ok = Parse_node_id(item_id, it.node);
  items_.push_back(it);
  return static_cast<int32_t>(items_.size());
}

int32_t Ua_client::Item_user(int32_t item) const {
  return item >= 1 && item <= static_cast<int32_t>(items_.size()) ? items_[static_cast<size_t>(item - 1)].user : 0;
}

// Opens nothing itself. The phase's time is set back by a whole reconnection interval, so that the
// next Run finds the wait over and starts the attempt at once.
void Ua_client::Connect(const std::string& server) {
  url_ = server;
  phase_ = Phase::Waiting;
  phase_ms_ = Sys_clock().Steady_ms() - Reconnect_ms;
}

void Ua_client::Disconnect() {
  // A session the server made on this channel is closed, also one still
  // being set up: left open it would hold a place of the server's limit
  // until its time-out. A CreateSession still unanswered may already have
  // made one: its answer is awaited a little, so that it can be closed.
  if (socket_ && socket_->Connected() && phase_ == Phase::Session) Await_session_answer();
  // Only in these phases is there an open channel to carry a CloseSession. In Waiting, Tcp, Hello,
  // Open or Endpoints a session kept from an earlier connection is just forgotten here.
  const bool channel_open = phase_ == Phase::Session || phase_ == Phase::Activate || phase_ == Phase::Types ||
                            phase_ == Phase::Subscriptions || phase_ == Phase::Items || phase_ == Phase::Running;
  if (socket_ && socket_->Connected() && channel_open && has_session_) Close_session();
  if (socket_) socket_->Close();
  socket_.reset();
  pending_.clear();
  has_session_ = false;
  auth_token_ = Node_id{};
  phase_ = Phase::Idle;
}

// ------------------------------------------------------------ connection

void Ua_client::Start_attempt() {
  if (!Parse_endpoint_url(url_, address_, port_)) {
    Fail_attempt("endpoint URL not served (opc.tcp:// with a dotted IPv4 address): " + url_);
    return;
  }
  socket_ = std::make_unique<Tcp_client>("Client_to_OPC_UA");
  socket_->Set_address(address_, port_);
  socket_->Open();
  reader_ = std::make_unique<Chunk_reader>(Receive_buffer, Max_message, Our_max_chunks);
  pending_.clear();
  channel_ = token_ = 0;
  sequence_ = 0;
  // The session and its subscriptions' ids are kept for the new channel.
  reactivating_ = false;
  publish_out_ = 0;
  publish_depth_ = 2;
  acks_.clear();
  renewing_ = false;
  // The types are read again on each connection, as the nodes may have changed meanwhile. Until
  // then Write refuses the item, since 0 is none of the types it knows.
  for (Item& it : items_) it.data_type = 0;
  phase_ = Phase::Tcp;
  phase_ms_ = Sys_clock().Steady_ms();
}

void Ua_client::Fail_attempt(const std::string& why, uint32_t status) {
  // Read before the phase is overwritten below: it decides whether a Disconnected is owed, which
  // only a client that had reached Running gives.
  const bool was_running = phase_ == Phase::Running;
  if (socket_) socket_->Close();
  socket_.reset();
  pending_.clear();
  phase_ = Phase::Waiting;
  phase_ms_ = Sys_clock().Steady_ms();
  // While connecting, a reason equal to the last one is not repeated: a server switched off for an
  // hour gives one Error and not one per attempt. Next_setup_step clears last_error_ on success,
  // so the same reason is told again after a working connection.
  if (out_ && (was_running || why != last_error_)) {
    out_->push_back({opc::Notification_kind::Error, why, 0, {}, 0, status});
    if (was_running) out_->push_back({opc::Notification_kind::Disconnected, "", 0, {}});
  }
  last_error_ = why;
}

// Closes and resets socket_, as Fail_attempt does. Code that goes on after a call that may end
// here has to look at socket_ again before using it.
void Ua_client::Lost(const std::string& why, uint32_t status) { Fail_attempt(why, status); }

// Sends all of the bytes or gives the connection up. The receiver frames messages by the size in
// their header, so one cut short would make the following bytes unreadable. A full socket buffer
// is waited on for up to a second at a time, which blocks the caller.
bool Ua_client::Send_raw(const Bytes& b) {
  if (!socket_) return false;
  size_t sent = 0;
  while (sent < b.size()) {
    const int n = socket_->Send(b.data() + sent, static_cast<int>(b.size() - sent));
    if (n < 0 || (n == 0 && !socket_->Wait_writable(1000))) {
      Lost("send failed");
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

void Ua_client::Send_hello() {
  Send_raw(Hello_message(url_));
  phase_ = Phase::Hello;
}

void Ua_client::Send_open(uint32_t request_type) {
  // The request is entered in pending_ before it is sent, because a failed send clears pending_
  // through Lost. Entered afterwards, it would outlive the connection it was made for.
  const uint32_t id = ++request_id_;
  Pending p;
  p.kind = request_type == Request_renew ? Request::Renew : Request::Open;
  p.sent_ms = Sys_clock().Steady_ms();
  pending_[id] = p;
  Send_raw(Open_request(channel_, ++sequence_, id, request_type, Token_lifetime_ms, Ua_now()));
}

// Starts the body of each service request sent by Send_request. The token is the null node until
// CreateSession is answered, which suits GetEndpoints and CreateSession itself.
void Ua_client::Request_header(Writer& w, uint32_t timeout_hint) {
  w.Node(auth_token_);
  w.I64(Ua_now());
  w.U32(++handle_);
  w.U32(0);
  w.Null_string();
  w.U32(timeout_hint);
  w.Null_extension();
}

// Puts the type id before the body, cuts the message into chunks the server can take and records
// the request under a new id, by which Handle_message finds its way back. Returns 0 when the
// request was not sent whole.
uint32_t Ua_client::Send_request(uint32_t type_id, const Bytes& body, Pending p) {
  const uint32_t id = ++request_id_;
  p.sent_ms = Sys_clock().Steady_ms();
  Writer whole;
  whole.Numeric_node(type_id);
  whole.Bytes_raw(body.data(), body.size());
  const Bytes& msg = whole.Data();
  // A limit of 0 means the server set none. A write that is too large fails alone; for another
  // request the connection is given up, since the set-up or the subscriptions cannot go on without
  // it.
  if (send_max_message_ != 0 && msg.size() > send_max_message_) {
    if (p.kind == Request::Write && out_)
      out_->push_back({opc::Notification_kind::Write_error, "request too large", p.write, {}});
    else
      Lost("request too large for the server");
    return 0;
  }
  const size_t room = send_buffer_ > Header_secure_symmetric ? send_buffer_ - Header_secure_symmetric : 1;
  // Rounded up. With a server buffer of 8192 the room is 8168, so a message of 20000 bytes needs
  // (20000 + 8167) / 8168 = 3 chunks, of 8168, 8168 and 3664 bytes.
  const size_t chunks = (msg.size() + room - 1) / room;
  if (send_max_chunks_ != 0 && chunks > send_max_chunks_) {
    Lost("request needs too many chunks");
    return 0;
  }
  pending_[id] = p;
  for (size_t at = 0; at < msg.size(); at += room) {
    const size_t n = std::min(room, msg.size() - at);
    Writer c;
    // 'C' marks a chunk that is followed by more and 'F' the last one. The chunks share the
    // request id, by which the server joins them, while each takes its own sequence number.
    Put_header(c.Data(), "MSG", at + n >= msg.size() ? 'F' : 'C');
    c.U32(channel_);
    c.U32(token_);
    c.U32(++sequence_);
    c.U32(id);
    c.Bytes_raw(msg.data() + at, n);
    Finish_header(c.Data());
    if (!Send_raw(c.Data())) return 0;
  }
  return id;
}

// Sends a service request for other code, such as the browse, once the set-up is complete. The
// caller's body follows the request header. The answer runs inside a later Run; if the connection
// is lost first it is dropped without being called, so the caller has to watch for the Error
// notification and keep a time limit of its own.
bool Ua_client::Call(uint32_t request_type, const Bytes& body, Service_answer answer) {
  if (phase_ != Phase::Running || !socket_) return false;
  Writer w;
  Request_header(w);
  w.Bytes_raw(body.data(), body.size());
  Pending p{Request::Call};
  p.answer = std::move(answer);
  return Send_request(request_type, w.Data(), std::move(p)) != 0;
}

// Reads messages outside Run until `take` accepts one, for at most Close_wait_rounds waits of
// Close_wait_step_ms each. The result tells an accepted message from a channel that ended and from
// a wait that ran out, because a close may still be sent after the last but not after the second.
Ua_client::Closing_read Ua_client::Read_while_closing(const std::function<bool(const Chunk_reader::Message&)>& take) {
  uint8_t buf[16384];
  for (int round = 0; socket_ && round < Close_wait_rounds; ++round) {
    Tcp_client::Wait_any({socket_.get()}, Close_wait_step_ms);
    const int n = socket_->Receive(buf, sizeof buf);
    if (n < 0) return Closing_read::Channel_ended;
    if (n == 0) {
      // Nothing received can mean that the step passed quietly or that the peer has gone. Only the
      // socket's event tells them apart, and waiting on is of use in the first case alone.
      const Tcp_client::Event e = socket_->Check();
      if (e.kind != Tcp_client::Event_kind::None && e.kind != Tcp_client::Event_kind::Readable)
        return Closing_read::Channel_ended;
      continue;
    }
    reader_->Feed(buf, static_cast<size_t>(n));
    Chunk_reader::Message m;
    std::string error;
    for (;;) {
      const Chunk_reader::Result res = reader_->Next(m, error);
      if (res == Chunk_reader::Result::Error) return Closing_read::Channel_ended;
      if (res == Chunk_reader::Result::None) break;
      if (take(m)) return Closing_read::Taken;
      // `take` may handle the message and lose the connection by it, which resets socket_.
      if (!socket_) return Closing_read::Channel_ended;
    }
  }
  return socket_ ? Closing_read::Wait_over : Closing_read::Channel_ended;
}

void Ua_client::Await_session_answer() {
  // The answer is taken as in the set-up, but the session is not activated:
  // it is closed at once.
  closing_ = true;
  Read_while_closing([this](const Chunk_reader::Message& m) {
    // Ends the wait when the session is there or when handling a message moved the phase on, as a
    // refusal does through Lost.
    Handle_message(m);
    return has_session_ || phase_ != Phase::Session;
  });
  closing_ = false;
}

void Ua_client::Close_session() {
  Writer w;
  Request_header(w);
  w.Boolean(true);  // delete the subscriptions
  const uint32_t id = Send_request(Id_close_session_req, w.Data(), Pending{Request::Close});
  // The answer is awaited a little, so that the channel's close cannot
  // overtake the request; whatever else comes meanwhile is let go.
  if (id != 0 &&
      Read_while_closing([id](const Chunk_reader::Message& m) { return m.request_id == id; }) ==
          Closing_read::Channel_ended)
    return;
  // A request that could not be sent has already dropped the socket, so there is no channel left
  // to close.
  if (!socket_) return;
  Writer c;
  // Closing the channel gets no answer, so it is written directly and not entered in pending_.
  Put_header(c.Data(), "CLO", 'F');
  c.U32(channel_);
  c.U32(token_);
  c.U32(++sequence_);
  c.U32(++request_id_);
  c.Numeric_node(Id_close_channel_req);
  Request_header(c);
  Finish_header(c.Data());
  Send_raw(c.Data());
}

// ------------------------------------------------------------ the loop

bool Ua_client::Run(int32_t wait_ms, std::vector<opc::Notification>& out) {
  // Notifications gathered while no Run was active, from a Write that failed, come first because
  // they happened before whatever this call finds.
  out.insert(out.end(), deferred_.begin(), deferred_.end());
  deferred_.clear();
  // out_ points at the caller's vector for the length of this call only and is cleared on both
  // ways out, as the vector may be gone afterwards.
  out_ = &out;
  const int64_t now = Sys_clock().Steady_ms();
  if (phase_ == Phase::Waiting && now - phase_ms_ >= Reconnect_ms) Start_attempt();
  // False says there is nothing to wait on, so a caller that loops has to pause by itself. An
  // attempt that failed just above has left its Error in `out`. A connection lost further down
  // still returns true, and the next call returns false until the reconnection time has passed.
  if (!socket_) {
    out_ = nullptr;
    return false;
  }
  Tcp_client::Wait_any({socket_.get()}, wait_ms);
  const Tcp_client::Event e = socket_->Check();
  switch (e.kind) {
    case Tcp_client::Event_kind::Connected:
      socket_->Mark_connected();
      Send_hello();
      break;
    case Tcp_client::Event_kind::Readable:
      Handle_bytes();
      break;
    case Tcp_client::Event_kind::Connect_error:
      Fail_attempt("connect failed: " + std::to_string(e.code));
      break;
    case Tcp_client::Event_kind::Peer_closed:
      Lost("connection closed by the server");
      break;
    case Tcp_client::Event_kind::Error:
    case Tcp_client::Event_kind::Handle_lost:
      Lost("socket error " + std::to_string(e.code));
      break;
    case Tcp_client::Event_kind::None:
      break;
  }
  const int64_t t = Sys_clock().Steady_ms();
  if (socket_) {
    // A CreateSession unanswered may already have made the session: given
    // up on, it would hold a place of the server's limit until its
    // time-out. Its answer is awaited as long as the server keeps such a
    // session, and the session activated.
    const double connect_bound_ms =
        phase_ == Phase::Session ? std::max<double>(Request_timeout_ms, Session_timeout_ms()) : Request_timeout_ms;
    // Measured from phase_ms_, which steps such as the ACK or each CreateSubscription set anew.
    // The limit therefore bounds a stage that hangs, and a set-up with many groups may take longer
    // in all.
    if (phase_ != Phase::Running && static_cast<double>(t - phase_ms_) > connect_bound_ms) {
      Fail_attempt("no answer from the server while connecting");
    } else if (phase_ == Phase::Running) {
      // Each subscription answers at least once a keep-alive; one that is
      // silent for two is gone, whatever the others still send.
      const auto silent = std::find_if(groups_.begin(), groups_.end(), [t](const Group& g) {
        return g.subscription != 0 && g.keep_alive_ms > 0 && static_cast<double>(t - g.heard_ms) > 2 * g.keep_alive_ms;
      });
      if (silent != groups_.end()) {
        Lost("no keep-alive from the server within two keep-alives (" + silent->name + ")");
      } else {
        for (auto it = pending_.begin(); it != pending_.end();) {
          // The channel thread fails an unanswered write itself at 10 s;
          // this only forgets the request.
          if (it->second.kind == Request::Write && t - it->second.sent_ms > 2 * Request_timeout_ms) {
            out.push_back({opc::Notification_kind::Write_error, "write unanswered", it->second.write, {}});
            it = pending_.erase(it);
          } else {
            ++it;
          }
        }
        // renewing_ stays set until the answer arrives, otherwise each Run after the renewal time
        // would send another request. The old token remains in use meanwhile.
        if (!renewing_ && t >= token_renew_ms_) {
          renewing_ = true;
          Send_open(Request_renew);
        }
        // Fills up the outstanding Publishes, for example after one was aborted.
        // publish_resend_ms_ holds this back after the server found no subscription, and socket_
        // is looked at each time round because a failed send resets it.
        while (socket_ && !groups_.empty() && publish_out_ < publish_depth_ && t >= publish_resend_ms_)
          Send_publish();
      }
    }
  }
  out_ = nullptr;
  return true;
}

// Runs bytes through the reader and the message handlers without a socket having to deliver them.
// The phase is taken modulo the number of phases, so each value of the byte gives a valid one.
void Ua_client::Feed_as_received(uint8_t phase, const uint8_t* p, size_t n, std::vector<opc::Notification>& out) {
  out_ = &out;
  phase_ = static_cast<Phase>(phase % (static_cast<uint8_t>(Phase::Running) + 1));
  if (!reader_) reader_ = std::make_unique<Chunk_reader>(Receive_buffer, Max_message, Our_max_chunks);
  pending_.clear();
  const Request kinds[] = {Request::Open, Request::Renew, Request::Endpoints, Request::Session, Request::Activate,
                           Request::Types, Request::Subscription, Request::Items, Request::Publish, Request::Write,
                           Request::Delete};
  uint32_t id = 1;
  // Plants one outstanding request of each listed kind under the ids 1 to 11, so that a message
  // with such an id reaches its handler: 1 is Open and 10 is Write, with 10 as its write number
  // too.
  for (Request k : kinds) {
    Pending q{k};
    q.write = static_cast<int32_t>(id);
    pending_[id++] = q;
  }
  reader_->Feed(p, n);
  for (int guard = 0; guard < 1000; ++guard) {
    Chunk_reader::Message m;
    std::string error;
    if (reader_->Next(m, error) != Chunk_reader::Result::Message) break;
    Handle_message(m);
  }
  // Bytes of an unfinished message are dropped, so they do not run into those of the next call.
  reader_->Clear();
  out_ = nullptr;
}

void Ua_client::Handle_bytes() {
  uint8_t buf[16384];
  // Takes in at most 64 reads of 16384 bytes, 1 MiB, before the messages are handled, so a server
  // that sends without pause cannot hold the loop here. A read that does not fill the buffer shows
  // that the socket is drained.
  for (int rounds = 0; socket_ && rounds < 64; ++rounds) {
    const int n = socket_->Receive(buf, sizeof buf);
    if (n < 0) {
      Lost("receive failed");
      return;
    }
    if (n == 0) break;
    reader_->Feed(buf, static_cast<size_t>(n));
    if (n < static_cast<int>(sizeof buf)) break;
  }
  while (socket_) {
    Chunk_reader::Message m;
    std::string error;
    const Chunk_reader::Result r = reader_->Next(m, error);
    if (r == Chunk_reader::Result::None) return;
    if (r == Chunk_reader::Result::Error) {
      Lost("bad message from the server: " + error);
      return;
    }
    Handle_message(m);
  }
}

void Ua_client::Handle_message(const Chunk_reader::Message& m) {
  Reader r(m.body.data(), m.body.size());
  if (m.type == "ERR") {
    const uint32_t code = r.U32();
    const std::string reason = r.String();
    Lost("server error " + Status_text(code) + " " + reason);
    return;
  }
  if (m.type == "ACK") {
    // Valid only as the answer to our Hello. Later it would change the buffer sizes under a
    // channel already in use.
    if (phase_ != Phase::Hello) return Lost("unexpected ACK");
    r.U32();  // protocol version
    const uint32_t receive = r.U32();
    const uint32_t send = r.U32();
    send_max_message_ = r.U32();
    send_max_chunks_ = r.U32();
    // `receive` is what the server can take and becomes our send limit; 8192 is the least the
    // protocol allows. `send` is the largest chunk the server will produce, and one above
    // Receive_buffer would be more than our reader was set up for.
    if (!r.Ok() || receive < 8192 || send > Receive_buffer) return Lost("unusable buffer sizes in ACK");
    send_buffer_ = receive;
    phase_ = Phase::Open;
    phase_ms_ = Sys_clock().Steady_ms();
    Send_open(Request_issue);
    return;
  }
  if (m.type != "OPN" && m.type != "MSG") return;  // a CLO from a server is not answered
  auto it = pending_.find(m.request_id);
  if (it == pending_.end()) return;  // a late answer to a request given up
  // Copied and erased before it is handled: the handlers add new requests to pending_ or clear it
  // through Lost, so an iterator or reference into it would not last.
  const Pending p = it->second;
  pending_.erase(it);
  if (m.aborted) {
    // An aborted message carries a status and a reason in place of a response. A write fails by
    // itself and a Publish only frees its place, which Run fills again; for the other kinds the
    // connection is given up.
    const uint32_t code = r.U32();
    if (p.kind == Request::Write && out_)
      out_->push_back({opc::Notification_kind::Write_error, "aborted " + Status_text(code), p.write, {}});
    else if (p.kind != Request::Publish)
      Lost("request aborted " + Status_text(code));
    else
      --publish_out_;
    return;
  }
  const Node_id type = r.Node();
  if (!r.Ok() || type.ns != 0 || type.kind != Node_id::Kind::Numeric) return Lost("unreadable response");
  Handle_response(p, r, type.numeric);
}

// Reads the response header shared by all services, then acts by the kind of the request and not
// by the type received, which each case checks for itself. In the set-up each answer sends the
// next request, in the order Open, Endpoints, Session, Activate, Types, then Subscription and
// Items for each group.
void Ua_client::Handle_response(Pending p, Reader& r, uint32_t type) {
  // Response header.
  r.I64();
  r.U32();
  const uint32_t service_result = r.U32();
  r.Skip_diagnostic();
  const int32_t strings = r.Array_length(4);
  for (int32_t i = 0; i < strings && r.Ok(); ++i) r.String();
  r.Skip_extension();
  if (!r.Ok()) return Lost("unreadable response header");
  // Covers both ways a server refuses: a fault message in place of the response, and the right
  // response with a bad status in its header.
  const bool fault = type == Id_service_fault || !Status_good(service_result);
  const int64_t now = Sys_clock().Steady_ms();
  switch (p.kind) {
    case Request::Open:
    case Request::Renew: {
      if (fault || type != Id_open_resp) return Lost("OpenSecureChannel refused " + Status_text(service_result));
      r.U32();
      const uint32_t channel = r.U32();
      const uint32_t token = r.U32();
      r.I64();
      uint32_t lifetime = r.U32();
      if (!r.Ok()) return Lost("unreadable OpenSecureChannel response");
      if (lifetime == 0) lifetime = Token_lifetime_ms;
      channel_ = channel;
      token_ = token;
      // Renewed after three quarters of the lifetime, so that the answer has the last quarter to
      // arrive: 3600000 ms gives 2700000. Widened to 64 bits first, since a long lifetime times 3
      // would not fit 32.
      token_renew_ms_ = now + static_cast<int64_t>(lifetime) * 3 / 4;
      renewing_ = false;
      // A renewal ends with the new token stored, as the session runs on undisturbed. Only the
      // first opening goes on to GetEndpoints.
      if (p.kind == Request::Open) {
        phase_ = Phase::Endpoints;
        phase_ms_ = now;
        Writer w;
        Request_header(w);
        w.String(url_);
        w.I32(0);
        w.I32(0);
        Send_request(Id_get_endpoints_req, w.Data(), Pending{Request::Endpoints});
      }
      return;
    }
    case Request::Endpoints: {
      if (fault || type != Id_get_endpoints_resp) return Lost("GetEndpoints refused " + Status_text(service_result));
      const int32_t n = r.Array_length();
      // Remembers the policy id of the first endpoint that has no security and takes anonymous
      // users; Send_activate has to name that id in its token. The fields of the other endpoints
      // are still read, because the encoding has no index to jump by.
      policy_id_.clear();
      bool found = false;
      for (int32_t i = 0; i < n && r.Ok(); ++i) {
        r.String();  // endpoint URL: the configured address is kept whatever host it names
        // Application description.
        r.String();
        r.String();
        r.Skip_localized();
        r.U32();
        r.String();
        r.String();
        const int32_t urls = r.Array_length(4);
        for (int32_t k = 0; k < urls && r.Ok(); ++k) r.String();
        r.String();  // server certificate
        const uint32_t mode = r.U32();
        const std::string policy = r.String();
        const int32_t tokens = r.Array_length();
        std::string anonymous;
        bool has_anonymous = false;
        for (int32_t k = 0; k < tokens && r.Ok(); ++k) {
          const std::string id = r.String();
          const uint32_t token_type = r.U32();
          r.String();
          r.String();
          r.String();
          if (token_type == Token_anonymous && !has_anonymous) {
            has_anonymous = true;
            anonymous = id;
          }
        }
        r.String();  // transport profile
        r.U8();      // security level
        if (!found && mode == Security_mode_none && policy == Policy_none && has_anonymous) {
          found = true;
          policy_id_ = anonymous;
        }
      }
      if (!r.Ok()) return Lost("unreadable GetEndpoints response");
      if (!found) {
        // Told once. Later attempts fail with the reason already in last_error_, which
        // Fail_attempt takes for a repetition and does not report again.
        if (!secure_only_logged_) {
          secure_only_logged_ = true;
          return Lost("the server has no endpoint without security with anonymous access");
        }
        const std::string keep = last_error_;
        Fail_attempt(keep);
        return;
      }
      phase_ms_ = now;
      // On a new channel the session is taken up again where there is one.
      if (has_session_) {
        // reactivating_ marks the next ActivateSession as an attempt on the old session, so that
        // its refusal leads to a new session and not to a lost connection.
        reactivating_ = true;
        Send_activate();
      } else {
        Send_create_session();
      }
      return;
    }
    case Request::Session: {
      // Refused (a server at its session limit): said once with the
      // server's status, tried again at the reconnection pace.
      if (fault || type != Id_create_session_resp)
        return Lost("CreateSession refused " + Status_text(service_result), service_result);
      r.Node();  // session id
      auth_token_ = r.Node();
      if (!r.Ok()) return Lost("unreadable CreateSession response");
      // Set as soon as the token is known and before activation, since the server counts the
      // session from now on and Disconnect has to close it.
      has_session_ = true;
      reactivating_ = false;
      if (!closing_) Send_activate();
      return;
    }
    case Request::Activate:
      if (fault || type != Id_activate_resp) {
        if (reactivating_) {
          // The server no longer has the session (it timed out, or the
          // server restarted): a new one, its subscriptions made anew.
          has_session_ = reactivating_ = false;
          // The old token must be gone before CreateSession is sent, as Request_header writes it
          // into each request. The groups' subscription ids go too, so the next activation finds
          // nothing to delete.
          auth_token_ = Node_id{};
          for (Group& g : groups_) g.subscription = 0;
          Send_create_session();
          return;
        }
        return Lost("ActivateSession refused " + Status_text(service_result), service_result);
      }
      phase_ms_ = now;
      // The old subscriptions came along with the session. They are deleted first and made anew,
      // because the item set-up that follows would otherwise leave them reporting beside the new
      // ones.
      if (reactivating_ && std::any_of(groups_.begin(), groups_.end(), [](const Group& g) { return g.subscription; })) {
        Send_delete_subscriptions();
        return;
      }
      phase_ = Phase::Types;
      Send_types(0);
      return;
    case Request::Delete:
      // Whatever became of each old subscription (gone with its lifetime,
      // or deleted now), the new ones replace them.
      for (Group& g : groups_) g.subscription = 0;
      phase_ = Phase::Types;
      phase_ms_ = now;
      Send_types(0);
      return;
    case Request::Types: {
      if (fault || type != Id_read_resp) return Lost("Read refused " + Status_text(service_result));
      const int32_t n = r.Array_length();
      for (int32_t i = 0; i < n && r.Ok(); ++i) {
        // Each bit of the mask says whether a field is present. The fields come in the order
        // tested here, with bit 0x10 before 0x08, so the tests cannot be sorted by value without
        // misreading the answer.
        const uint8_t mask = r.U8();
        uint32_t dt = 0;
        if (mask & 0x01) {
          const uint8_t vt = r.U8();
          // The value wanted is the node id of a data type. Another kind of value is skipped, and
          // a type outside namespace 0 leaves dt at 0, so that Write refuses the item.
          if (vt == Bi_nodeid) {
            const Node_id node = r.Node();
            if (node.ns == 0 && node.kind == Node_id::Kind::Numeric) dt = node.numeric;
          } else if (vt != 0) {
            r.Skip_builtin(vt & 0x3F);
          }
        }
        if (mask & 0x02) r.U32();
        if (mask & 0x04) r.I64();
        if (mask & 0x10) r.U16();
        if (mask & 0x08) r.I64();
        if (mask & 0x20) r.U16();
        // Results come in the order asked, so result i belongs to item p.first + i. With p.first =
        // 200 the result at 3 is for the item at index 203.
        if (p.first + static_cast<size_t>(i) < items_.size()) items_[p.first + static_cast<size_t>(i)].data_type = dt;
      }
      if (!r.Ok()) return Lost("unreadable Read response");
      if (p.first + p.count < items_.size()) return Send_types(p.first + p.count);
      phase_ = Phase::Subscriptions;
      setup_group_ = 0;
      Next_setup_step();
      return;
    }
    case Request::Subscription: {
      if (fault || type != Id_create_subscription_resp)
        return Lost("CreateSubscription refused " + Status_text(service_result));
      Group& g = groups_[p.first];
      g.subscription = r.U32();
      const double interval = r.F64();
      r.U32();
      const uint32_t keep_alive = r.U32();
      if (!r.Ok()) return Lost("unreadable CreateSubscription response");
      // Calculated from the interval and count the server granted, which may differ from those
      // asked for: 500 ms and 20 give 10000 ms, so Run gives the connection up after more than
      // 20000 ms of silence. The count is taken as at least 1, so that a granted 0 does not switch
      // the check off.
      g.keep_alive_ms = interval * std::max<uint32_t>(keep_alive, 1);
      phase_ = Phase::Items;
      Send_items(p.first, 0);
      return;
    }
    case Request::Items: {
      if (fault || type != Id_create_items_resp) return Lost("CreateMonitoredItems refused " + Status_text(service_result));
      const size_t group = p.count;  // group index carried in count
      // The index at which Send_items stopped looking, not the number of items sent. Items of
      // other groups lie in between, so it cannot be worked out from the batch.
      size_t next = p.first;
      // The results are in the order of the batch.
      std::vector<std::pair<size_t, uint32_t>> refused;
      const int32_t n = r.Array_length();
      for (int32_t i = 0; i < n && r.Ok(); ++i) {
        const uint32_t status = r.U32();
        r.U32();
        r.F64();
        r.U32();
        r.Skip_extension();
        // batch[i] leads from the place in the answer back to the item. Refusals are gathered
        // first and told only once the whole answer has proved readable; a refused item does not
        // stop the others.
        if (static_cast<size_t>(i) < p.batch.size() && !Status_good(status)) refused.push_back({p.batch[i], status});
      }
      if (!r.Ok()) return Lost("unreadable CreateMonitoredItems response");
      for (const auto& [item, status] : refused)
        if (out_)
          out_->push_back({opc::Notification_kind::Item_refused, items_[item].id + " " + Status_text(status), 0, {},
                           static_cast<int32_t>(item + 1), status});
      return Send_items(group, next);
    }
    case Request::Publish: {
      // Done first, as this answer has used up one Publish whatever it says; the branches below
      // that send a new one count it again.
      --publish_out_;
      if (type == Id_service_fault || service_result == Bad_too_many_publish) {
        if (service_result == Bad_too_many_publish) {
          // The server queues fewer Publishes than we sent. With a depth of 2 and one refused, the
          // depth becomes 1 and the one still outstanding fills it, so nothing is sent in return.
          // It does not fall below 1, without which no values would arrive.
          publish_depth_ = std::max(1, publish_depth_ - 1);
          return;
        }
        // Neither says the server is lost: its keep-alive, or the lack of
        // it, does.
        if (service_result == Bad_timeout) return Send_publish();
        if (service_result == Bad_no_subscription) {
          // Asking again at once would get the same refusal in a tight loop, so the next Publish
          // waits for the shortest group rate: groups at 500 and 1000 ms wait 500 ms.
          int32_t fastest = 0;
          for (const Group& g : groups_) fastest = fastest == 0 ? g.rate : std::min(fastest, g.rate);
          publish_resend_ms_ = now + std::max<int32_t>(fastest, 1);
          return;
        }
        return Lost("Publish refused " + Status_text(service_result));
      }
      if (fault || type != Id_publish_resp) return Lost("Publish refused " + Status_text(service_result));
      const uint32_t subscription = r.U32();
      // A keep-alive is a Publish response without notifications, so it passes here as well and
      // counts as a sign of life for its subscription.
      for (Group& g : groups_)
        if (g.subscription == subscription && subscription != 0) g.heard_ms = now;
      const int32_t available = r.Array_length(4);
      r.Skip(static_cast<size_t>(available) * 4);
      r.Boolean();
      const uint32_t sequence = r.U32();
      r.I64();
      const int32_t notes = r.Array_length();
      std::vector<opc::Item_change> changes;
      for (int32_t i = 0; i < notes && r.Ok(); ++i) {
        const Node_id id = r.Node();
        const uint8_t enc = r.U8();
        // The encoding byte says how the body follows: 0 for none, 1 for bytes with a length and 2
        // for XML text. After another value the length is unknown, so the rest of the message
        // cannot be read.
        if (enc != 1) {
          if (enc == 2) r.String();
          else if (enc != 0) r.Fail();
          continue;
        }
        const int32_t len = r.I32();
        if (len < 0 || static_cast<size_t>(len) > r.Left()) {
          r.Fail();
          break;
        }
        // The end as the length states it. Data_change may leave fields unread and other
        // notification types are not read at all; skipping to `end` brings the reader to the next
        // notification either way, and reading past it marks the message as unreadable.
        const size_t end = r.At() + static_cast<size_t>(len);
        if (id.ns == 0 && id.kind == Node_id::Kind::Numeric && id.numeric == Id_data_change) Data_change(r, changes);
        if (!r.Ok() || r.At() > end) {
          r.Fail();
          break;
        }
        r.Skip(end - r.At());
      }
      if (!r.Ok()) return Lost("unreadable Publish response");
      // Only a response with notifications is acknowledged. A keep-alive carries the number the
      // next notification will have, and acknowledging that would name a message not received yet.
      if (notes > 0) acks_.push_back({subscription, sequence});
      if (!changes.empty() && out_) out_->push_back({opc::Notification_kind::Data_change, "", 0, std::move(changes)});
      while (socket_ && publish_out_ < publish_depth_) Send_publish();
      return;
    }
    case Request::Write: {
      if (!out_) return;
      if (fault || type != Id_write_resp) {
        out_->push_back({opc::Notification_kind::Write_error, "Write refused " + Status_text(service_result), p.write, {}});
        return;
      }
      const int32_t n = r.Array_length(4);
      // An answer without a result counts as a bad status, so a write is not reported complete
      // unless the server said so for it.
      const uint32_t result = n >= 1 ? r.U32() : 0x80000000u;
      if (r.Ok() && n >= 1 && Status_good(result))
        out_->push_back({opc::Notification_kind::Write_complete, "", p.write, {}});
      else
        out_->push_back({opc::Notification_kind::Write_error, "Write refused " + Status_text(result), p.write, {}});
      return;
    }
    // Close_session picks out its answer by the request id itself, so there is nothing left to do
    // here.
    case Request::Close:
      return;
    case Request::Call:
      // Called for refusals too. The type and status are passed on, and the receiver has to check
      // both before it reads a body from r.
      if (p.answer) p.answer(type, service_result, r);
      return;
  }
}

// The longer of two times: a number of reconnection intervals, so that a session outlives a short
// break and can be taken up again, and a number of the slowest group's keep-alives. Run uses the
// same value as its limit for an unanswered CreateSession.
double Ua_client::Session_timeout_ms() const {
  double keep_alive = 0;
  for (const Group& g : groups_) keep_alive = std::max(keep_alive, static_cast<double>(g.rate) * Keep_alive_count);
  return std::max(static_cast<double>(Session_timeout_reconnects * Reconnect_ms),
                  Session_timeout_keep_alives * keep_alive);
}

uint32_t Ua_client::Publish_hint_ms() const {
  if (longest_keep_alive_ms_ <= 0) return 0;
  // A Publish may wait behind the others in the queue, each held for up to a keep-alive, so one
  // keep-alive more than the depth is allowed: 10000 ms and a depth of 2 give 30000. A hint too
  // large for 32 bits becomes 0, which stands for no limit.
  const double hint = longest_keep_alive_ms_ * (publish_depth_ + 1);
  return hint >= 4294967295.0 ? 0 : static_cast<uint32_t>(hint);
}

void Ua_client::Send_create_session() {
  phase_ = Phase::Session;
  phase_ms_ = Sys_clock().Steady_ms();
  Writer w;
  Request_header(w);
  // Client description.
  w.String("urn:pxr:concentrator");
  w.String("urn:pxr");
  // The mask of a localized text: a text follows, without a locale.
  w.U8(0x02);
  w.String("PXR");
  w.U32(1);  // client
  w.Null_string();
  w.Null_string();
  w.I32(0);
  w.Null_string();  // server URI
  w.String(url_);
  w.String("PXR session");
  uint8_t nonce[32];
  const uint64_t seed = static_cast<uint64_t>(Sys_clock().Steady_ms()) * 6364136223846793005ULL + request_id_;
  for (int i = 0; i < 32; ++i) nonce[i] = static_cast<uint8_t>((seed >> ((i % 8) * 8)) ^ (i * 37));
  w.Raw_string(nonce, 32);
  w.Null_string();  // client certificate
  w.F64(Session_timeout_ms());
  w.U32(Max_message);
  Send_request(Id_create_session_req, w.Data(), Pending{Request::Session});
}

void Ua_client::Send_activate() {
  phase_ = Phase::Activate;
  phase_ms_ = Sys_clock().Steady_ms();
  Writer w;
  Request_header(w);
  w.Null_string();  // client signature: algorithm
  w.Null_string();  // and signature
  w.I32(0);         // software certificates
  w.I32(0);         // locales
  w.Numeric_node(Id_anonymous_token);
  w.U8(0x01);
  // The token is written on its own first, because it goes into the request as an encoded body
  // with its length in front.
  Writer token;
  token.String(policy_id_);
  w.Raw_string(token.Data().data(), token.Size());
  w.Null_string();
  w.Null_string();
  Send_request(Id_activate_req, w.Data(), Pending{Request::Activate});
}

void Ua_client::Send_delete_subscriptions() {
  Writer w;
  Request_header(w);
  int32_t n = 0;
  // The count stands before the ids, so the groups are gone through twice with the same test. If
  // the two tests differed, the server would misread the request.
  for (const Group& g : groups_) n += g.subscription != 0;
  w.I32(n);
  for (const Group& g : groups_)
    if (g.subscription != 0) w.U32(g.subscription);
  Send_request(Id_delete_subscriptions_req, w.Data(), Pending{Request::Delete});
}

void Ua_client::Send_types(size_t first) {
  Writer w;
  Request_header(w);
  w.F64(0);
  w.U32(3);  // neither time stamp
  // The inner min keeps the subtraction from wrapping when `first` is at or past the end: with 5
  // items and first = 5 the count is 0, and the set-up moves on below without a request.
  const size_t count = std::min<size_t>(Items_per_request, items_.size() - std::min(first, items_.size()));
  w.I32(static_cast<int32_t>(count));
  for (size_t i = first; i < first + count; ++i) {
    // An item without a usable id is asked for as the null node. Leaving it out would shift the
    // results against items_.
    w.Node(items_[i].node_ok ? items_[i].node : Node_id{});
    w.U32(Attribute_data_type);
    w.Null_string();
    w.U16(0);
    w.Null_string();
  }
  if (count == 0) {
    phase_ = Phase::Subscriptions;
    setup_group_ = 0;
    Next_setup_step();
    return;
  }
  Pending p{Request::Types};
  p.first = first;
  p.count = count;
  Send_request(Id_read_req, w.Data(), p);
}

// Sets up one group at a time: CreateSubscription, then its items in batches, then back here from
// Send_items for the next. After the last group, or at once when there are none, as for a browse,
// the client goes to Running and reports Connected.
void Ua_client::Next_setup_step() {
  phase_ms_ = Sys_clock().Steady_ms();
  if (setup_group_ < groups_.size()) {
    Send_subscription(setup_group_++);
    return;
  }
  phase_ = Phase::Running;
  last_error_.clear();
  double longest = 0;
  for (const Group& g : groups_) longest = std::max(longest, g.keep_alive_ms);
  longest_keep_alive_ms_ = longest;
  // The silence of each group is counted from now. Otherwise the first group's time would include
  // the set-up of the later ones, or its last sign of life on an earlier connection.
  for (Group& g : groups_) g.heard_ms = Sys_clock().Steady_ms();
  publish_resend_ms_ = 0;
  if (out_) out_->push_back({opc::Notification_kind::Connected, "", 0, {}});
  if (!groups_.empty())
    while (socket_ && publish_out_ < publish_depth_) Send_publish();
}

void Ua_client::Send_subscription(size_t group) {
  const Group& g = groups_[group];
  Writer w;
  Request_header(w);
  w.F64(g.rate);
  w.U32(Keep_alive_count * 3);  // lifetime: three keep-alives
  w.U32(Keep_alive_count);
  // No limit on the notifications per publish, publishing switched on from the start, and priority
  // 0.
  w.U32(0);
  w.Boolean(true);
  w.U8(0);
  Pending p{Request::Subscription};
  p.first = group;
  Send_request(Id_create_subscription_req, w.Data(), p);
}

void Ua_client::Send_items(size_t group, size_t first) {
  // The group's items from `first` on, at most a batch of them.
  std::vector<size_t> batch;
  size_t i = first;
  for (; i < items_.size() && batch.size() < static_cast<size_t>(Items_per_request); ++i) {
    // items_ holds the group's handle, which counts from 1, while `group` is an index from 0.
    if (items_[i].group != static_cast<int32_t>(group + 1)) continue;
    if (items_[i].node_ok)
      batch.push_back(i);
    else if (out_)
      out_->push_back({opc::Notification_kind::Item_refused, items_[i].id + " is not a node id", 0, {},
                       static_cast<int32_t>(i + 1), 0});
  }
  // The normal end of a group. A batch that took the last items is followed by one more call,
  // which finds none left and goes on to the next step.
  if (batch.empty()) {
    phase_ = Phase::Subscriptions;
    Next_setup_step();
    return;
  }
  const Group& g = groups_[group];
  Writer w;
  Request_header(w);
  w.U32(g.subscription);
  w.U32(Timestamps_both);
  w.I32(static_cast<int32_t>(batch.size()));
  for (size_t k : batch) {
    w.Node(items_[k].node);
    w.U32(Attribute_value);
    w.Null_string();
    w.U16(0);
    w.Null_string();
    w.U32(Mode_reporting);
    // The server sends this number back with each value, and Data_change takes it as the item's
    // handle without a search.
    w.U32(static_cast<uint32_t>(k + 1));  // client handle: the item's handle
    w.F64(g.rate);
    w.Null_extension();
    // A queue of one that drops the oldest value: between two publishes only the newest value of
    // an item is kept.
    w.U32(1);
    w.Boolean(true);
  }
  Pending p{Request::Items};
  // Where the next batch starts looking. Items before it have been sent or reported, so none is
  // taken twice.
  p.first = i;
  p.count = group;
  p.batch = std::move(batch);
  Send_request(Id_create_items_req, w.Data(), std::move(p));
}

void Ua_client::Send_publish() {
  Writer w;
  // Held by the server until a notification or a keep-alive is due: the
  // ordinary hint would let a quiet subscription's queued request run out.
  Request_header(w, Publish_hint_ms());
  w.I32(static_cast<int32_t>(acks_.size()));
  for (const auto& a : acks_) {
    w.U32(a.first);
    w.U32(a.second);
  }
  // Each acknowledgement goes out with one Publish only. Those in a request that fails to send are
  // not kept, as a new connection starts with an empty list and new subscriptions.
  acks_.clear();
  ++publish_out_;
  Send_request(Id_publish_req, w.Data(), Pending{Request::Publish});
}

void Ua_client::Data_change(Reader& r, std::vector<opc::Item_change>& out) {
  const int32_t n = r.Array_length(5);
  // The zone offset once per notification, not per item.
  const int64_t offset =
      Time_record_to_ms(Sys_clock().Local_now()) - Time_record_to_ms(Sys_clock().Utc_now());
  // The two clock readings are taken one after the other, so their difference can be off by a
  // little; rounding to the nearest minute restores the zone's offset. 7199998 becomes 7200000,
  // and -18000003 becomes -18000000, for which the half minute is taken off instead of added.
  const int64_t minute_offset = (offset + (offset >= 0 ? 30000 : -30000)) / 60000 * 60000;
  out.reserve(out.size() + static_cast<size_t>(n));
  for (int32_t i = 0; i < n && r.Ok(); ++i) {
    const uint32_t handle = r.U32();
    // Read before the handle is checked, so that a value with an unknown handle is passed over
    // whole and the next one starts in the right place.
    const Data_value d = Read_datavalue(r);
    if (!r.Ok() || handle < 1 || handle > items_.size()) continue;
    opc::Item_change c;
    c.item = static_cast<int32_t>(handle);
    switch (d.value.type) {
      case Bi_boolean: c.value.type = opc::Value_type::Boolean; break;
      case Bi_int16: c.value.type = opc::Value_type::Int16; break;
      case Bi_int32: c.value.type = opc::Value_type::Int32; break;
      case Bi_float: c.value.type = opc::Value_type::Float; break;
      case Bi_double: c.value.type = opc::Value_type::Double; break;
      default: c.value.type = opc::Value_type::Other;
    }
    c.value.number = d.value.number;
    // A value sent without a status is good: the encoding leaves the status out in that case.
    c.quality = !d.has_status || Status_good(d.status) ? opc::Quality_good
                : Status_uncertain(d.status)            ? opc::Quality_uncertain
                                                        : opc::Quality_bad;
    // The source's time stamp is preferred, then the server's, and our own clock stands in when
    // neither was sent.
    c.time = Local_time(d.source_time != 0 ? d.source_time : d.server_time != 0 ? d.server_time : Ua_now(),
                        minute_offset);
    out.push_back(c);
  }
}

// Splitting a time into its date fields is costly beside the rest, and values of one notification
// mostly share a minute, so the fields of the last minute are kept and only the milliseconds are
// worked out each time.
Slot_time Ua_client::Local_time(int64_t ua_time, int64_t minute_offset) {
  const int64_t ms = Unix_ms_from_ua_time(ua_time) + minute_offset;
  // Rounded down for times before 1970 as well, where plain division would round up. For ms = -1
  // this gives minute -1, and the remainder taken below is 59999 and not negative.
  const int64_t minute = ms >= 0 ? ms / 60000 : -((-ms + 59999) / 60000);
  if (minute != time_minute_) {
    const Time_record t = Time_record_from_ms(minute * 60000);
    Slot_time s;
    s.Minute = static_cast<uint8_t>(t.wMinute);
    s.Hour = static_cast<uint8_t>(t.wHour);
    s.Day = static_cast<uint8_t>(t.wDay);
    s.Month = static_cast<uint8_t>(t.wMonth);
    s.Year = static_cast<uint8_t>(t.wYear % 100);
    time_minute_ = minute;
    time_minute_fields_ = s;
  }
  Slot_time s = time_minute_fields_;
  // Holds the seconds too: the milliseconds since the start of the minute, 0 to 59999, which fits
  // 16 bits.
  s.Milliseconds = static_cast<uint16_t>(ms - minute * 60000);
  return s;
}

// ------------------------------------------------------------ writes

int32_t Ua_client::Write(int32_t item, double v, std::string& error) {
  if (phase_ != Phase::Running || !socket_) {
    error = "not connected";
    return 0;
  }
  if (item < 1 || item > static_cast<int32_t>(items_.size())) {
    error = "no such item";
    return 0;
  }
  const Item& it = items_[static_cast<size_t>(item - 1)];
  Writer w;
  Request_header(w);
  w.I32(1);
  w.Node(it.node);
  w.U32(Attribute_value);
  w.Null_string();
  w.U8(0x01);  // data value: the value alone
  // False for infinities and NaN. The integer cases rely on it, as converting such a value or one
  // out of range to an integer is undefined.
  const bool whole = std::isfinite(v) && v == std::floor(v);
  switch (it.data_type) {
    case Dt_boolean:
      if (v != 0 && v != 1) {
        error = "value does not fit Boolean";
        return 0;
      }
      w.U8(Bi_boolean);
      w.U8(v != 0 ? 1 : 0);
      break;
    case Dt_int16:
      if (!whole || v < -32768 || v > 32767) {
        error = "value does not fit Int16";
        return 0;
      }
      w.U8(Bi_int16);
      // The sign is kept in the bits: -1 goes out as 0xFFFF.
      w.U16(static_cast<uint16_t>(static_cast<int16_t>(v)));
      break;
    case Dt_int32:
      if (!whole || v < -2147483648.0 || v > 2147483647.0) {
        error = "value does not fit Int32";
        return 0;
      }
      w.U8(Bi_int32);
      w.I32(static_cast<int32_t>(v));
      break;
    case Dt_float:
      // Only the size is checked. A value such as 0.1 is rounded to the nearest float and written.
      if (!std::isfinite(v) || std::fabs(v) > FLT_MAX) {
        error = "value does not fit Float";
        return 0;
      }
      w.U8(Bi_float);
      w.F32(static_cast<float>(v));
      break;
    case Dt_double:
      w.U8(Bi_double);
      w.F64(v);
      break;
    default:
      // Also reached with 0, when the server did not give a type for the node or gave one outside
      // namespace 0.
      error = "the node's data type is not written (" + std::to_string(it.data_type) + ")";
      return 0;
  }
  Pending p{Request::Write};
  p.write = ++write_id_;
  if (write_id_ <= 0) p.write = write_id_ = 1;
  std::vector<opc::Notification>* saved = out_;
  // A Write is normally called between two Runs, when out_ is null. What a failing send reports
  // then goes to deferred_ and is handed out by the next Run, so a connection lost here is not
  // lost silently.
  if (!out_) out_ = &deferred_;
  const uint32_t id = Send_request(Id_write_req, w.Data(), p);
  out_ = saved;
  if (id == 0) {
    error = "write not sent";
    return 0;
  }
  return p.write;
}

}  // namespace opcua
