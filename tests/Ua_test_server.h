// A small OPC UA server for the tests, written from the binary encoding and
// the services of the standard (UA TCP, SecurityPolicy None, anonymous
// sessions, Read, Write, subscriptions and Publish). It shares no code with
// the client. It runs on its own thread on a loopback port, lists a
// signing-only endpoint first and names its None endpoint's anonymous
// token "anon-9" and its host "plant-server", revises the channel token's
// lifetime short, sends its answers in small chunks, checks the type of
// every write and can be stopped and started on the same port (a restart:
// its sessions are gone). Browse and BrowseNext walk a tree the test builds,
// giving at most a few references an answer where the test says so, with
// continuation points up to the session's limit; it can stay silent,
// refuse the connection, or make a session and hold its CreateSession
// answer until the test lets it go.
//
// It behaves as a standard server does, not kinder: a session outlives its
// connection until its time-out runs out and can be activated again on a
// new connection; the sessions are limited (Bad_TooManySessions); each
// subscription answers one queued Publish per publishing interval with its
// changes, or with a keep-alive once its keep-alive count of intervals has
// passed without any; a queued Publish whose time-out hint runs out is
// answered Bad_Timeout; a Publish on a session without subscriptions is
// answered Bad_NoSubscription; an unknown node is refused
// Bad_NodeIdUnknown. Its timers read the clock it is given (the tests' fake
// clock) or the steady clock.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"

namespace ua_test {

using Buf = std::vector<uint8_t>;

struct In {
  const uint8_t* p;
  size_t n, at = 0;
  bool ok = true;
  bool need(size_t k) { return ok = ok && n - at >= k; }
  uint8_t u8() { return need(1) ? p[at++] : 0; }
  uint16_t u16() { uint16_t v = 0; if (need(2)) { v = static_cast<uint16_t>(p[at] | p[at + 1] << 8); at += 2; } return v; }
  uint32_t u32() { uint32_t v = 0; if (need(4)) { for (int i = 0; i < 4; ++i) v |= uint32_t(p[at + i]) << (8 * i); at += 4; } return v; }
  uint64_t u64() { uint64_t lo = u32(); return lo | uint64_t(u32()) << 32; }
  std::string str() {
    const int32_t len = static_cast<int32_t>(u32());
    if (len <= 0 || !need(size_t(len))) return {};
    std::string s(reinterpret_cast<const char*>(p + at), size_t(len));
    at += size_t(len);
    return s;
  }
  // A node id as text ("ns=1;s=X", "i=5").
  std::string node() {
    const uint8_t e = u8();
    uint32_t ns = 0;
    std::string id;
    switch (e) {
      case 0: id = "i=" + std::to_string(u8()); break;
      case 1: ns = u8(); id = "i=" + std::to_string(u16()); break;
      case 2: ns = u16(); id = "i=" + std::to_string(u32()); break;
      case 3: ns = u16(); id = "s=" + str(); break;
      default: ok = false;
    }
    return ns ? "ns=" + std::to_string(ns) + ";" + id : id;
  }
  void skip_request_header(std::string* token, uint32_t* hint = nullptr) {
    const std::string t = node();
    if (token) *token = t;
    u64(); u32(); u32(); str();
    const uint32_t h = u32();
    if (hint) *hint = h;
    node(); u8();
  }
};

struct Out {
  Buf b;
  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v) { u8(uint8_t(v)); u8(uint8_t(v >> 8)); }
  void u32(uint32_t v) { for (int i = 0; i < 4; ++i) u8(uint8_t(v >> (8 * i))); }
  void u64(uint64_t v) { u32(uint32_t(v)); u32(uint32_t(v >> 32)); }
  void f64(double d) { uint64_t v; std::memcpy(&v, &d, 8); u64(v); }
  void str(const std::string& s) { u32(uint32_t(s.size())); b.insert(b.end(), s.begin(), s.end()); }
  void null() { u32(0xFFFFFFFF); }
  // A node id from its text ("i=85", "ns=2;s=Line", "ns=2;i=7").
  void text_node(const std::string& t) {
    uint16_t ns = 0;
    std::string id = t;
    if (t.rfind("ns=", 0) == 0) {
      ns = uint16_t(std::stoi(t.substr(3)));
      id = t.substr(t.find(';') + 1);
    }
    if (id[0] == 's') { u8(3); u16(ns); str(id.substr(2)); return; }
    const uint32_t v = uint32_t(std::stoul(id.substr(2)));
    if (ns == 0 && v < 256) { u8(0); u8(uint8_t(v)); }
    else if (ns < 256 && v < 65536) { u8(1); u8(uint8_t(ns)); u16(uint16_t(v)); }
    else { u8(2); u16(ns); u32(v); }
  }
  void num_node(uint32_t id) { if (id < 256) { u8(0); u8(uint8_t(id)); } else { u8(1); u8(0); u16(uint16_t(id)); } }
  void response_header(uint32_t handle, uint32_t status) {
    u64(133000000000000000ULL); u32(handle); u32(status); u8(0); u32(0); u8(0); u8(0); u8(0);
  }
};

// Status codes the server answers with (IEC 62541-4 7.34, -6 A.2).
enum : uint32_t {
  Bad_timeout = 0x800A0000,
  Bad_nonce_invalid = 0x80240000,
  Bad_session_id_invalid = 0x80250000,
  Bad_session_not_activated = 0x80270000,
  Bad_subscription_id_invalid = 0x80280000,
  Bad_node_id_unknown = 0x80340000,
  Bad_too_many_sessions = 0x80560000,
  Bad_type_mismatch = 0x80740000,
  Bad_too_many_publish_requests = 0x80780000,
  Bad_no_subscription = 0x80790000,
  Bad_service_unsupported = 0x800B0000,
  Bad_identity_token_invalid = 0x80200000,
};

struct Node {
  uint32_t type;  // DataType id: 1 Boolean, 4 Int16, 6 Int32, 10 Float, 11 Double
  Buf value;      // the variant's value bytes
  uint32_t status = 0;
};

class Server {
 public:
  explicit Server(uint32_t token_lifetime_ms = 600000, Clock* clock = nullptr)
      : lifetime_(token_lifetime_ms), clock_(clock) {
    Open(0);
  }
  ~Server() { Stop(); }
  int Port() const { return port_; }
  // Stopped and started again is a restart: the sessions are gone.
  void Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (conn_ >= 0) close(conn_);
    if (listen_ >= 0) close(listen_);
    conn_ = listen_ = -1;
    std::lock_guard<std::mutex> l(m_);
    sessions_.clear();
    subs_.clear();
    publishes_.clear();
  }
  void Start() { Open(port_); }
  // The connection ends from the server's side (a link cut the client
  // notices); the sessions stay.
  void Drop_connection() { drop_ = true; }

  // Ways the server misbehaves or is set up, set before the client connects.
  std::atomic<bool> secure_only{false};        // no endpoint without security
  std::atomic<bool> silent_publish{false};     // Publish requests are never answered
  std::atomic<bool> one_publish_only{false};   // a second outstanding Publish is refused
  std::atomic<bool> error_on_read{false};      // the Read is answered with ERR and the end
  std::atomic<bool> hold_create_items{false};  // CreateMonitoredItems is never answered
  // The next n CreateSession requests make their sessions, but their
  // answers wait until released (a busy server answering late).
  std::atomic<int> hold_create_sessions{0};
  std::atomic<bool> silent{false};             // takes the connection, never answers
  std::atomic<bool> refuse_hello{false};       // answers the Hello with ERR and closes
  std::atomic<bool> silent_browse{false};      // Browse and BrowseNext are never answered
  std::atomic<bool> refuse_browse{false};      // Browse is refused (Bad_UserAccessDenied)
  std::atomic<uint32_t> max_references{0};     // per node in a browse answer, 0 no limit of its own
  std::atomic<uint32_t> max_continuations{0};  // open in a session, 0 no limit

  // The address space the browse walks: a forward reference from parent
  // to child (node class 1 Object, 2 Variable), of type Organizes unless
  // told, named after the child.
  void Add_reference(const std::string& parent, const std::string& child, uint32_t node_class,
                     uint32_t reference_type = 35) {
    std::lock_guard<std::mutex> l(m_);
    tree_[parent].push_back({child, node_class, reference_type});
  }
  int Browses() { std::lock_guard<std::mutex> l(m_); return browses_; }
  int Browse_nexts() { std::lock_guard<std::mutex> l(m_); return browse_nexts_; }
  int Continuations_open() { std::lock_guard<std::mutex> l(m_); return int(continuations_.size()); }
  // What the last Browse asked of each node.
  struct Browse_asked { uint32_t direction, reference_type, subtypes, class_mask, result_mask, max_refs; };
  Browse_asked Last_browse_asked() { std::lock_guard<std::mutex> l(m_); return asked_; }
  std::atomic<int> max_sessions{10};           // node-opcua's default
  // The next n Publish requests are answered with a service fault of status.
  void Fault_next_publishes(uint32_t status, int n) {
    std::lock_guard<std::mutex> l(m_);
    fault_status_ = status;
    faults_left_ = n;
  }
  // Sessions of other clients that hold places of the limit.
  void Occupy_sessions(int n) {
    std::lock_guard<std::mutex> l(m_);
    for (int i = 0; i < n; ++i) New_session(3600000);
  }
  // A subscription is gone (deleted by the server, as when its lifetime
  // ran out): the one made first, or all.
  void Drop_subscriptions(bool all) {
    std::lock_guard<std::mutex> l(m_);
    if (all)
      subs_.clear();
    else if (!subs_.empty())
      subs_.erase(subs_.begin());
  }

  int Publishes_refused() { std::lock_guard<std::mutex> l(m_); return publishes_refused_; }
  int Publish_timeouts() { std::lock_guard<std::mutex> l(m_); return publish_timeouts_; }
  int Keep_alives() { std::lock_guard<std::mutex> l(m_); return keep_alives_; }
  std::vector<uint32_t> Publish_hints() { std::lock_guard<std::mutex> l(m_); return publish_hints_; }
  int Hellos() { std::lock_guard<std::mutex> l(m_); return hellos_; }
  int Session_closes() { std::lock_guard<std::mutex> l(m_); return session_closes_; }
  int Channel_closes() { std::lock_guard<std::mutex> l(m_); return channel_closes_; }
  size_t Largest_chunk() { std::lock_guard<std::mutex> l(m_); return largest_chunk_; }
  int Continued_chunks() { std::lock_guard<std::mutex> l(m_); return continued_chunks_; }
  // Sessions made (all time), open now, refused for the limit, and
  // activated again on another connection than their last.
  int Sessions() { std::lock_guard<std::mutex> l(m_); return sessions_made_; }
  int Session_answers_held() { std::lock_guard<std::mutex> l(m_); return int(held_.size()); }
  // The held CreateSession answers go out, on the connection that asked
  // if it is still there (else they are lost with it); returns when the
  // server's thread has sent them, or false after two seconds.
  bool Release_create_sessions() {
    const int asked = ++releases_asked_;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (releases_done_ < asked) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  int Sessions_open() { std::lock_guard<std::mutex> l(m_); return int(sessions_.size()); }
  int Sessions_refused() { std::lock_guard<std::mutex> l(m_); return sessions_refused_; }
  int Sessions_moved() { std::lock_guard<std::mutex> l(m_); return sessions_moved_; }
  double Requested_session_timeout() { std::lock_guard<std::mutex> l(m_); return requested_timeout_; }
  int Subscriptions_open() { std::lock_guard<std::mutex> l(m_); return int(subs_.size()); }

  // Node values as the server's own encoding of the variant body.
  void Set_double(const std::string& id, double v, uint32_t status = 0) {
    Out o; o.f64(v); Set(id, 11, o.b, status);
  }
  void Set_int32(const std::string& id, int32_t v) { Out o; o.u32(uint32_t(v)); Set(id, 6, o.b, 0); }
  void Set_bool(const std::string& id, bool v) { Set(id, 1, Buf{uint8_t(v ? 1 : 0)}, 0); }
  // A status without a value, as a server sends for a node deleted while
  // monitored.
  void Set_status_only(const std::string& id, uint32_t status) { Set(id, 0, Buf{}, status); }
  struct Written { std::string node; uint8_t variant; Buf value; };
  std::vector<Written> Writes() { std::lock_guard<std::mutex> l(m_); return writes_; }
  int Bad_tokens() { std::lock_guard<std::mutex> l(m_); return bad_tokens_; }
  int Renewals() { std::lock_guard<std::mutex> l(m_); return renewals_; }
  std::string Anonymous_policy_seen() { std::lock_guard<std::mutex> l(m_); return policy_seen_; }

 private:
  struct Session {
    uint32_t id = 0;
    double timeout_ms = 0;
    int64_t last_ms = 0;
    uint64_t connection = 0;  // the connection it was last activated on (0 never)
    uint64_t created_on = 0;  // the connection that made it
  };
  struct Subscription {
    uint32_t session = 0;  // its session's token number
    int64_t interval = 1000;
    uint32_t keep = 10;
    int64_t next_tick = 0;
    uint32_t idle = 0;
    bool due = false;
    std::map<uint32_t, std::string> monitored;  // client handle -> node
    std::vector<uint32_t> changed;
  };
  struct Queued {
    uint32_t request_id, session, hint;
    int64_t received;
  };

  int64_t Now() const {
    if (clock_) return clock_->Steady_ms();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void Set(const std::string& id, uint32_t type, const Buf& v, uint32_t status) {
    std::lock_guard<std::mutex> l(m_);
    nodes_[id] = Node{type, v, status};
    for (auto& [sid, s] : subs_)
      for (const auto& mi : s.monitored)
        if (mi.second == id && std::find(s.changed.begin(), s.changed.end(), mi.first) == s.changed.end())
          s.changed.push_back(mi.first);
  }
  uint32_t New_session(double timeout_ms) {
    const uint32_t token = 5555 + next_session_++;
    Session s;
    s.id = 1000 + token;
    s.timeout_ms = timeout_ms;
    s.last_ms = Now();
    s.created_on = connection_;
    sessions_[token] = s;
    return token;
  }
  void Open(int port) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listen_, 4);
    running_ = true;
    thread_ = std::thread([this] { Loop(); });
  }
  void Close_connection() {
    if (conn_ >= 0) close(conn_);
    conn_ = -1;
    std::lock_guard<std::mutex> l(m_);
    publishes_.clear();
    continuations_.clear();
  }
  void Loop() {
    while (running_) {
      if (drop_.exchange(false)) Close_connection();
      if (const int asked = releases_asked_; asked > releases_done_) {
        {
          std::lock_guard<std::mutex> l(m_);
          for (const Held& h : held_)
            if (h.connection == connection_ && conn_ >= 0) Reply("MSG", h.request_id, h.body);
          held_.clear();
        }
        releases_done_ = asked;
      }
      pollfd f[2] = {{listen_, POLLIN, 0}, {conn_, POLLIN, 0}};
      poll(f, conn_ >= 0 ? 2 : 1, 20);
      if (f[0].revents & POLLIN) {
        const int c = accept(listen_, nullptr, nullptr);
        if (c >= 0) {
          Close_connection();
          conn_ = c;
          ++connection_;
          in_.clear();
          partial_.clear();
        }
      }
      if (conn_ >= 0 && (f[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        uint8_t b[4096];
        const ssize_t n = recv(conn_, b, sizeof b, 0);
        if (n <= 0) { Close_connection(); continue; }
        in_.insert(in_.end(), b, b + n);
        while (in_.size() >= 8) {
          const uint32_t size = uint32_t(in_[4] | in_[5] << 8 | in_[6] << 16 | uint32_t(in_[7]) << 24);
          if (size < 8 || in_.size() < size) break;
          Buf m(in_.begin(), in_.begin() + size);
          in_.erase(in_.begin(), in_.begin() + size);
          Message(m);
          if (conn_ < 0) break;
        }
      }
      Timers();
    }
  }
  void Send(const Buf& b) {
    if (conn_ >= 0) (void)send(conn_, b.data(), b.size(), MSG_NOSIGNAL);
  }
  // A response body in chunks of at most 300 bytes of body each.
  void Reply(const char* type, uint32_t request_id, const Buf& body) {
    const size_t room = 300;
    for (size_t at = 0; at < body.size() || at == 0; at += room) {
      const size_t k = std::min(room, body.size() - at);
      Out o;
      o.b.insert(o.b.end(), type, type + 3);
      o.u8(at + k >= body.size() ? 'F' : 'C');
      o.u32(0);
      o.u32(channel_);
      if (std::string(type) == "OPN") {
        o.str("http://opcfoundation.org/UA/SecurityPolicy#None"); o.null(); o.null();
      } else {
        o.u32(token_);
      }
      o.u32(++seq_);
      o.u32(request_id);
      o.b.insert(o.b.end(), body.begin() + long(at), body.begin() + long(at + k));
      const uint32_t n = uint32_t(o.b.size());
      for (int i = 0; i < 4; ++i) o.b[4 + size_t(i)] = uint8_t(n >> (8 * i));
      Send(o.b);
      if (k == 0) break;
    }
  }
  // Chunks of a MSG are put together before the service is read: the
  // final chunk's headers with the bodies of all of them.
  void Message(const Buf& chunk) {
    std::lock_guard<std::mutex> l(m_);
    largest_chunk_ = std::max(largest_chunk_, chunk.size());
    if (chunk.size() >= 24 && chunk[0] == 'M' && (chunk[3] == 'C' || chunk[3] == 'F')) {
      const uint32_t id = uint32_t(chunk[20] | chunk[21] << 8 | chunk[22] << 16 | uint32_t(chunk[23]) << 24);
      Buf& partial = partial_[id];
      partial.insert(partial.end(), chunk.begin() + 24, chunk.end());
      if (chunk[3] == 'C') {
        ++continued_chunks_;
        return;
      }
      Buf whole(chunk.begin(), chunk.begin() + 24);
      whole.insert(whole.end(), partial.begin(), partial.end());
      partial_.erase(id);
      return Service(whole);
    }
    Service(chunk);
  }
  // The session of a request's token activated on this connection (for a
  // CloseSession also one made on it and not activated yet); 0 with the
  // status to refuse it with.
  uint32_t Session_of(const std::string& auth, uint32_t& refusal, bool close = false) {
    const std::string prefix = "ns=1;i=";
    const uint32_t token = auth.rfind(prefix, 0) == 0 ? uint32_t(std::stoul(auth.substr(prefix.size()))) : 0;
    auto it = sessions_.find(token);
    if (it == sessions_.end()) {
      refusal = Bad_session_id_invalid;
      return 0;
    }
    // A session not yet activated may still be closed on the channel that
    // made it.
    if (it->second.connection != connection_ &&
        !(close && it->second.connection == 0 && it->second.created_on == connection_)) {
      refusal = Bad_session_not_activated;
      return 0;
    }
    it->second.last_ms = Now();
    return token;
  }
  // Runs under m_.
  void Service(const Buf& m) {
    In r{m.data(), m.size()};
    const std::string type(reinterpret_cast<const char*>(m.data()), 3);
    r.at = 8;
    if (silent) return;
    if (type == "HEL" && refuse_hello) return Error_and_close(0x807D0000, "no more connections");  // Bad_TcpServerTooBusy
    if (type == "HEL") {
      ++hellos_;
      Out o;
      o.b = {'A', 'C', 'K', 'F', 0, 0, 0, 0};
      o.u32(0); o.u32(8192); o.u32(8192); o.u32(0); o.u32(0);
      o.b[4] = uint8_t(o.b.size());
      Send(o.b);
      return;
    }
    if (type == "CLO") {
      ++channel_closes_;
      close(conn_);
      conn_ = -1;
      publishes_.clear();
      return;
    }
    r.u32();  // channel
    if (type == "OPN") { r.str(); r.str(); r.str(); }
    else if (r.u32() != token_ && token_ != 0) ++bad_tokens_;
    r.u32();
    const uint32_t request_id = r.u32();
    const std::string service = r.node();
    std::string auth;
    uint32_t hint = 0;
    r.skip_request_header(&auth, &hint);
    const uint32_t handle = 0;
    Out o;
    if (service == "i=446") {
      r.u32();
      const uint32_t kind = r.u32();
      if (kind == 1) ++renewals_;
      channel_ = 7;
      o.num_node(449); o.response_header(handle, 0);
      o.u32(0); o.u32(channel_); o.u32(++token_); o.u64(0); o.u32(lifetime_); o.null();
      Reply("OPN", request_id, o.b);
      return;
    }
    uint32_t refusal = 0;
    if (service == "i=428") {
      o.num_node(431); o.response_header(handle, 0);
      o.u32(2);
      for (int e = 0; e < 2; ++e) {
        const bool none = e == 1 && !secure_only;
        o.str("opc.tcp://plant-server:4840");
        o.str("urn:test:server"); o.null(); o.u8(2); o.str("Test server"); o.u32(0); o.null(); o.null(); o.u32(0);
        o.null();
        o.u32(none ? 1 : 3);
        o.str(none ? "http://opcfoundation.org/UA/SecurityPolicy#None"
                   : "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
        o.u32(2);
        o.str("user-pw"); o.u32(1); o.null(); o.null(); o.null();
        o.str(e == 0 ? "anon-signed" : "anon-9"); o.u32(0); o.null(); o.null(); o.null();
        o.str("http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary");
        o.u8(uint8_t(e == 0 ? 3 : 0));
      }
    } else if (service == "i=461") {
      r.str(); r.str(); const uint8_t mask = r.u8(); if (mask & 1) r.str(); if (mask & 2) r.str();
      r.u32(); r.str(); r.str(); r.u32();
      r.str(); r.str(); r.str();
      const std::string nonce = r.str();
      r.str();  // certificate
      const double timeout = [&] { uint64_t v = r.u64(); double d; std::memcpy(&d, &v, 8); return d; }();
      if (nonce.size() != 32) return Fault(request_id, Bad_nonce_invalid);
      requested_timeout_ = timeout;
      if (int(sessions_.size()) >= max_sessions) {
        ++sessions_refused_;
        return Fault(request_id, Bad_too_many_sessions);
      }
      ++sessions_made_;
      const uint32_t token = New_session(timeout);
      o.num_node(464); o.response_header(handle, 0);
      o.u8(2); o.u16(1); o.u32(sessions_[token].id);
      o.u8(2); o.u16(1); o.u32(token);
      o.f64(timeout); o.null(); o.null(); o.u32(0); o.u32(0); o.null(); o.null(); o.u32(0);
      if (hold_create_sessions > 0) {
        --hold_create_sessions;
        held_.push_back({connection_, request_id, o.b});
        return;
      }
    } else if (service == "i=467") {
      Session_of(auth, refusal);
      if (refusal == Bad_session_id_invalid) return Fault(request_id, refusal);
      r.str(); r.str(); r.u32(); r.u32();
      const std::string token_type = r.node();
      r.u8(); r.u32();
      const std::string policy = r.str();
      policy_seen_ = policy;
      if (token_type != "i=321" || policy != "anon-9") return Fault(request_id, Bad_identity_token_invalid);
      Session& s = sessions_[uint32_t(std::stoul(auth.substr(7)))];
      if (s.connection != 0 && s.connection != connection_) ++sessions_moved_;
      s.connection = connection_;
      s.last_ms = Now();
      o.num_node(470); o.response_header(handle, 0); o.null(); o.u32(0); o.u32(0);
    } else if (const uint32_t session = Session_of(auth, refusal, service == "i=473"); session == 0) {
      return Fault(request_id, refusal);
    } else if (service == "i=631" && error_on_read) {
      return Error_and_close(0x807F0000, "read refused for the test");  // Bad_TcpInternalError
    } else if (service == "i=631") {
      r.u64(); r.u32();
      const uint32_t n = r.u32();
      o.num_node(634); o.response_header(handle, 0); o.u32(n);
      for (uint32_t i = 0; i < n && r.ok; ++i) {
        const std::string id = r.node(); r.u32(); r.str(); r.u16(); r.str();
        auto it = nodes_.find(id);
        if (it == nodes_.end()) { o.u8(2); o.u32(Bad_node_id_unknown); continue; }
        o.u8(1); o.u8(17); o.num_node(it->second.type);
      }
      o.u32(0);
    } else if (service == "i=787") {
      const double interval = [&] { uint64_t v = r.u64(); double d; std::memcpy(&d, &v, 8); return d; }();
      r.u32(); const uint32_t keep = r.u32();
      const uint32_t id = ++subscriptions_;
      Subscription& s = subs_[id];
      s.session = session;
      s.interval = std::max<int64_t>(1, int64_t(interval));
      s.keep = std::max<uint32_t>(1, keep);
      s.next_tick = Now() + s.interval;
      o.num_node(790); o.response_header(handle, 0);
      o.u32(id); o.f64(interval); o.u32(keep * 3); o.u32(keep);
    } else if (service == "i=847") {
      const uint32_t n = r.u32();
      o.num_node(850); o.response_header(handle, 0); o.u32(n);
      for (uint32_t i = 0; i < n && r.ok; ++i) {
        auto it = subs_.find(r.u32());
        if (it == subs_.end() || it->second.session != session) { o.u32(Bad_subscription_id_invalid); continue; }
        subs_.erase(it);
        o.u32(0);
      }
      o.u32(0);
    } else if (service == "i=751") {
      const uint32_t sid = r.u32();
      r.u32();
      auto sub = subs_.find(sid);
      if (sub == subs_.end() || sub->second.session != session) return Fault(request_id, Bad_subscription_id_invalid);
      if (hold_create_items) return;
      const uint32_t n = r.u32();
      o.num_node(754); o.response_header(handle, 0); o.u32(n);
      for (uint32_t i = 0; i < n && r.ok; ++i) {
        const std::string id = r.node(); r.u32(); r.str(); r.u16(); r.str();
        r.u32();
        const uint32_t client_handle = r.u32();
        r.u64(); r.node(); r.u8(); r.u32(); r.u8();
        const bool known = nodes_.count(id) != 0;
        o.u32(known ? 0u : uint32_t(Bad_node_id_unknown)); o.u32(i + 1); o.f64(100); o.u32(1); o.u8(0); o.u8(0); o.u8(0);
        if (known) { sub->second.monitored[client_handle] = id; sub->second.changed.push_back(client_handle); }
      }
      o.u32(0);
    } else if (service == "i=826") {
      publish_hints_.push_back(hint);
      if (silent_publish) return;
      if (faults_left_ > 0) {
        --faults_left_;
        return Fault(request_id, fault_status_);
      }
      const bool any = std::any_of(subs_.begin(), subs_.end(), [&](const auto& s) { return s.second.session == session; });
      if (!any) return Fault(request_id, Bad_no_subscription);
      if (one_publish_only && !publishes_.empty()) {
        ++publishes_refused_;
        return Fault(request_id, Bad_too_many_publish_requests);
      }
      publishes_.push_back({request_id, session, hint, Now()});
      return;
    } else if (service == "i=673") {
      const uint32_t n = r.u32();
      o.num_node(676); o.response_header(handle, 0); o.u32(n);
      for (uint32_t i = 0; i < n && r.ok; ++i) {
        const std::string id = r.node(); r.u32(); r.str();
        const uint8_t mask = r.u8();
        const uint8_t vt = (mask & 1) ? r.u8() : 0;
        const size_t width = vt == 1 ? 1 : vt == 4 ? 2 : (vt == 6 || vt == 10) ? 4 : vt == 11 ? 8 : 0;
        Buf value;
        if (width && r.need(width)) { value.assign(r.p + r.at, r.p + r.at + width); r.at += width; }
        auto it = nodes_.find(id);
        const uint32_t wanted_vt = it == nodes_.end() ? 0 : it->second.type == 1 ? 1 : it->second.type;
        if (it == nodes_.end()) { o.u32(Bad_node_id_unknown); continue; }
        if (vt != wanted_vt || mask != 1) { o.u32(Bad_type_mismatch); continue; }
        writes_.push_back({id, vt, value});
        o.u32(0);
      }
      o.u32(0);
    } else if ((service == "i=527" || service == "i=533") && silent_browse) {
      return;
    } else if (service == "i=527" && refuse_browse) {
      return Fault(request_id, 0x801F0000);
    } else if (service == "i=527") {
      ++browses_;
      r.node(); r.u64(); r.u32();  // view
      const uint32_t wanted = r.u32();
      const uint32_t n = r.u32();
      o.num_node(530); o.response_header(handle, 0); o.u32(n);
      for (uint32_t i = 0; i < n && r.ok; ++i) {
        const std::string node = r.node();
        Browse_asked a{};
        a.direction = r.u32();
        const std::string ref = r.node();
        a.reference_type = ref.rfind("i=", 0) == 0 ? uint32_t(std::stoul(ref.substr(2))) : 0;
        a.subtypes = r.u8(); a.class_mask = r.u32(); a.result_mask = r.u32(); a.max_refs = wanted;
        asked_ = a;
        Browse_answer(o, node, 0, wanted, a.class_mask);
      }
      o.u32(0);
    } else if (service == "i=533") {
      ++browse_nexts_;
      const bool release = r.u8() != 0;
      const uint32_t n = r.u32();
      o.num_node(536); o.response_header(handle, 0); o.u32(n);
      for (uint32_t i = 0; i < n && r.ok; ++i) {
        const std::string cp = r.str();
        auto it = continuations_.find(cp);
        if (it == continuations_.end()) { o.u32(0x804A0000); o.null(); o.u32(0); continue; }  // Bad_ContinuationPointInvalid
        const Continuation c = it->second;
        continuations_.erase(it);
        if (release) { o.u32(0); o.null(); o.u32(0); continue; }
        Browse_answer(o, c.node, c.offset, c.wanted, c.class_mask);
      }
      o.u32(0);
    } else if (service == "i=473") {
      ++session_closes_;
      const bool delete_subscriptions = r.u8() != 0;
      sessions_.erase(session);
      for (auto it = subs_.begin(); it != subs_.end();)
        it = delete_subscriptions && it->second.session == session ? subs_.erase(it) : std::next(it);
      o.num_node(476); o.response_header(handle, 0);
    } else {
      return Fault(request_id, Bad_service_unsupported);
    }
    Reply("MSG", request_id, o.b);
  }
  // One BrowseResult: the node's references from offset on, as many as
  // the client and the server allow, and a continuation point for the rest.
  // Runs under m_.
  void Browse_answer(Out& o, const std::string& node, size_t offset, uint32_t wanted, uint32_t class_mask) {
    std::vector<Child> refs;
    for (const Child& c : tree_[node])
      if (class_mask == 0 || (class_mask & c.node_class)) refs.push_back(c);
    size_t limit = wanted ? wanted : refs.size();
    if (max_references && max_references < limit) limit = max_references;
    const size_t end = std::min(refs.size(), offset + limit);
    std::string cp;
    if (end < refs.size()) {
      if (max_continuations && continuations_.size() >= max_continuations) {
        o.u32(0x804B0000); o.null(); o.u32(0);  // Bad_NoContinuationPoints
        return;
      }
      cp = "cp-" + std::to_string(++continuation_seq_);
      continuations_[cp] = {node, end, wanted, class_mask};
    }
    o.u32(0);
    if (cp.empty()) o.null(); else o.str(cp);
    o.u32(uint32_t(end - offset));
    for (size_t k = offset; k < end; ++k) {
      const Child& c = refs[k];
      o.num_node(c.reference_type);
      o.u8(1);
      o.text_node(c.node);
      const std::string name = c.node.substr(c.node.find('=', c.node.find(';') + 1) + 1);
      o.u16(2); o.str(name);
      o.u8(2); o.str(name);
      o.u32(c.node_class);
      o.num_node(c.node_class == 2 ? 63 : 61);  // BaseDataVariableType, FolderType
    }
  }
  // Runs under m_.
  void Error_and_close(uint32_t status, const std::string& reason) {
    Out e;
    e.b = {'E', 'R', 'R', 'F', 0, 0, 0, 0};
    e.u32(status);
    e.str(reason);
    e.b[4] = uint8_t(e.b.size());
    Send(e.b);
    close(conn_);
    conn_ = -1;
    publishes_.clear();
    continuations_.clear();
  }
  void Fault(uint32_t request_id, uint32_t status) {
    Out o;
    o.num_node(397);
    o.response_header(0, status);
    Reply("MSG", request_id, o.b);
  }
  // The sessions' time-outs, the subscriptions' publishing intervals and
  // the time-out hints of the queued Publish requests.
  void Timers() {
    std::lock_guard<std::mutex> l(m_);
    const int64_t now = Now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (double(now - it->second.last_ms) > it->second.timeout_ms) {
        const uint32_t gone = it->first;
        for (auto s = subs_.begin(); s != subs_.end();) s = s->second.session == gone ? subs_.erase(s) : std::next(s);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    if (conn_ < 0) return;
    for (auto& [sid, s] : subs_) {
      while (now >= s.next_tick) {
        s.next_tick += s.interval;
        if (!s.changed.empty() || ++s.idle >= s.keep) s.due = true;
      }
      if (!s.due) continue;
      auto q = std::find_if(publishes_.begin(), publishes_.end(), [&](const Queued& p) { return p.session == s.session; });
      if (q == publishes_.end()) continue;  // late: the next Publish takes it
      const uint32_t request_id = q->request_id;
      publishes_.erase(q);
      s.due = false;
      s.idle = 0;
      Notification(sid, s, request_id);
    }
    for (auto q = publishes_.begin(); q != publishes_.end();) {
      if (q->hint != 0 && now - q->received >= int64_t(q->hint)) {
        ++publish_timeouts_;
        const uint32_t request_id = q->request_id;
        q = publishes_.erase(q);
        Fault(request_id, Bad_timeout);
      } else {
        ++q;
      }
    }
  }
  // A Publish response of the subscription: its changes, or a keep-alive.
  void Notification(uint32_t sid, Subscription& s, uint32_t request_id) {
    Out o;
    o.num_node(829); o.response_header(0, 0);
    o.u32(sid); o.u32(0); o.u8(0);
    o.u32(s.changed.empty() ? notification_seq_ + 1 : ++notification_seq_); o.u64(0);
    if (s.changed.empty()) {
      ++keep_alives_;
      o.u32(0);
    } else {
      Out body;
      body.u32(uint32_t(s.changed.size()));
      for (uint32_t h : s.changed) {
        const Node& n = nodes_[s.monitored[h]];
        body.u32(h);
        body.u8(uint8_t((n.type != 0 ? 0x01 : 0) | 0x04 | (n.status ? 0x02 : 0)));
        if (n.type != 0) {
          body.u8(uint8_t(n.type == 1 ? 1 : n.type));
          body.b.insert(body.b.end(), n.value.begin(), n.value.end());
        }
        if (n.status) body.u32(n.status);
        body.u64(134100000000000000ULL);  // 2025-12-... source time
      }
      body.u32(0);
      s.changed.clear();
      o.u32(1); o.num_node(811); o.u8(1); o.u32(uint32_t(body.b.size()));
      o.b.insert(o.b.end(), body.b.begin(), body.b.end());
    }
    o.u32(0); o.u32(0);
    Reply("MSG", request_id, o.b);
  }

  uint32_t lifetime_;
  Clock* clock_;
  int listen_ = -1, conn_ = -1, port_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<bool> drop_{false};
  struct Held { uint64_t connection; uint32_t request_id; Buf body; };
  std::vector<Held> held_;  // CreateSession answers not yet sent
  std::atomic<int> releases_asked_{0}, releases_done_{0};
  std::thread thread_;
  Buf in_;
  uint64_t connection_ = 0;
  uint32_t channel_ = 0, token_ = 0, seq_ = 0, subscriptions_ = 0, notification_seq_ = 0;
  std::mutex m_;
  std::map<std::string, Node> nodes_;
  std::map<uint32_t, Session> sessions_;  // by token number
  uint32_t next_session_ = 0;
  std::map<uint32_t, Subscription> subs_;
  std::vector<Queued> publishes_;
  std::vector<uint32_t> publish_hints_;
  uint32_t fault_status_ = 0;
  int faults_left_ = 0;
  double requested_timeout_ = 0;
  std::vector<Written> writes_;
  int bad_tokens_ = 0, renewals_ = 0, sessions_made_ = 0, sessions_refused_ = 0, sessions_moved_ = 0;
  int publishes_refused_ = 0, publish_timeouts_ = 0, keep_alives_ = 0;
  int session_closes_ = 0, channel_closes_ = 0, continued_chunks_ = 0, hellos_ = 0;
  size_t largest_chunk_ = 0;
  std::map<uint32_t, Buf> partial_;
  std::string policy_seen_;
  struct Child { std::string node; uint32_t node_class, reference_type; };
  std::map<std::string, std::vector<Child>> tree_;
  struct Continuation { std::string node; size_t offset; uint32_t wanted, class_mask; };
  std::map<std::string, Continuation> continuations_;
  uint32_t continuation_seq_ = 0;
  int browses_ = 0, browse_nexts_ = 0;
  Browse_asked asked_{};
};

}  // namespace ua_test
