// The OPC UA client of the OPC channel: UA TCP on platform/Tcp_client,
// SecurityPolicy None, an anonymous session, a subscription per group and
// a monitored item per item, writes of the value alone in the node's own
// type, and the connection made again every few seconds when it is lost.
//
// One request is in flight while the connection is being set up; once it
// runs, Publish requests are kept two deep beside the writes and the
// renewal of the channel's token. Times come from Sys_clock().
//
// The session outlives a lost connection: a new secure channel activates
// it again (its old subscriptions are deleted and made anew, so that every
// item's value comes again), and only a session the server refuses is made
// new. Disconnect closes it, also one whose CreateSession answer comes
// within the close wait. An unanswered CreateSession is awaited as long as
// the server keeps a session nobody uses, not the set-up's usual bound:
// given up on, the session it may have made would hold a place of the
// server's limit until then.
//
// Threads: the owner's thread alone.
#pragma once
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "field/opcua/Opc_client.h"
#include "field/opcua/Ua_binary.h"

class Tcp_client;

namespace opcua {

constexpr const char* Policy_none = "http://opcfoundation.org/UA/SecurityPolicy#None";

// "opc.tcp://127.0.0.1:4840/path": the dotted address and port (4840 when
// none is given); false for anything else.
bool Parse_endpoint_url(const std::string& url, std::string& address, int& port);

// Golden messages for the tests: the Hello and the first OpenSecureChannel
// request the client sends.
Bytes Hello_message(const std::string& url);
Bytes Open_request(uint32_t channel, uint32_t sequence, uint32_t request_id, uint32_t request_type,
                   uint32_t lifetime_ms, int64_t now);

class Ua_client : public opc::Client {
 public:
  static constexpr int64_t Reconnect_ms = 5000;
  static constexpr int64_t Request_timeout_ms = 10000;
  static constexpr uint32_t Receive_buffer = 65536;
  static constexpr uint32_t Max_message = 16 * 1024 * 1024;
  static constexpr uint32_t Token_lifetime_ms = 600000;
  static constexpr uint32_t Keep_alive_count = 10;
  static constexpr int Items_per_request = 500;
  // The session time-out asked for, in reconnection attempts: a session
  // left by a cut link lives through a few attempts to take it up again,
  // and one nobody takes up is soon freed from the server's limit. Never
  // below a few keep-alives, the longest a quiet session sends nothing.
  static constexpr int64_t Session_timeout_reconnects = 6;
  static constexpr int64_t Session_timeout_keep_alives = 3;
  // The waits of 50 ms for the CloseSession answer before the channel is
  // closed (and for a CreateSession answer still due, to close its
  // session).
  static constexpr int Close_wait_rounds = 10;
  static constexpr int Close_wait_step_ms = 50;

  Ua_client();
  ~Ua_client() override;

  int32_t Add_group(const std::string& name, int32_t rate_ms) override;
  int32_t Add_item(int32_t group, const std::string& item_id, int32_t user) override;
  int32_t Item_user(int32_t item) const override;
  void Connect(const std::string& server) override;
  void Disconnect() override;
  bool Connected() const override { return phase_ == Phase::Running; }
  int32_t Write(int32_t item, double value, std::string& error) override;
  bool Run(int32_t wait_ms, std::vector<opc::Notification>& out) override;

  // Another service over the running session (the item browse): body is
  // the request after its header, which the client writes with the
  // session's token. The answer comes through Run to the handler, with the
  // response's type id and service result and the reader past the response
  // header. False when the session does not run or the request did not go.
  using Service_answer = std::function<void(uint32_t type, uint32_t service_result, Reader& rest)>;
  bool Call(uint32_t request_type, const Bytes& body, Service_answer answer);

  // For the fuzzer: bytes handled as if the server had sent them, with
  // the client set up as in one phase of the connection and a request of
  // every kind outstanding (no socket: nothing is sent).
  void Feed_as_received(uint8_t phase, const uint8_t* p, size_t n, std::vector<opc::Notification>& out);

  // For the tests.
  int Publish_depth() const { return publish_depth_; }
  uint32_t Token_id() const { return token_; }
  // The session time-out asked for (ms).
  double Session_timeout_ms() const;
  // The time-out hint of a Publish (ms): 0 while no keep-alive is known,
  // else above the longest keep-alive as long as the depth of queued
  // requests makes the last one wait.
  uint32_t Publish_hint_ms() const;

 private:
  enum class Phase : uint8_t {
    Idle, Waiting, Tcp, Hello, Open, Endpoints, Session, Activate, Types, Subscriptions, Items, Running,
  };
  enum class Request : uint8_t { Open, Renew, Endpoints, Session, Activate, Types, Subscription, Items, Publish,
                                 Write, Close, Delete, Call };
  struct Group {
    std::string name;
    int32_t rate = 1000;
    uint32_t subscription = 0;
    double keep_alive_ms = 0;
    int64_t heard_ms = 0;  // its last Publish response (a keep-alive or changes)
  };
  struct Item {
    int32_t group = 0;
    std::string id;
    int32_t user = 0;
    Node_id node;
    bool node_ok = false;
    uint32_t data_type = 0;  // the numeric id of the node's DataType (ns 0), 0 not known
  };
  struct Pending {
    Pending() = default;
    explicit Pending(Request k) : kind(k) {}
    Request kind = Request::Publish;
    int32_t write = 0;
    size_t first = 0;  // first item or group of a batch
    size_t count = 0;
    std::vector<size_t> batch;  // a CreateMonitoredItems' items, in the order sent
    int64_t sent_ms = 0;
    Service_answer answer = nullptr;  // a Call's
  };

  void Start_attempt();
  void Lost(const std::string& why, uint32_t status = 0);
  void Fail_attempt(const std::string& why, uint32_t status = 0);
  void Handle_bytes();
  void Handle_message(const Chunk_reader::Message& m);
  void Handle_response(Pending p, Reader& r, uint32_t type);
  void Next_setup_step();
  void Send_hello();
  void Send_open(uint32_t request_type);
  uint32_t Send_request(uint32_t type_id, const Bytes& body, Pending p);
  void Request_header(Writer& w, uint32_t timeout_hint = Request_timeout_ms);
  void Send_create_session();
  void Send_activate();
  void Send_delete_subscriptions();
  void Send_publish();
  void Send_types(size_t first);
  void Send_subscription(size_t group);
  void Send_items(size_t group, size_t first);
  void Close_session();
  // Reads what comes while the channel is being closed, each message to
  // take until it says enough (true), within the close wait.
  enum class Closing_read : uint8_t { Taken, Wait_over, Channel_ended };
  Closing_read Read_while_closing(const std::function<bool(const Chunk_reader::Message&)>& take);
  // A CreateSession unanswered at the end: its answer within the close
  // wait, the session it made taken (not activated) so that it is closed.
  void Await_session_answer();
  bool Send_raw(const Bytes& b);
  void Data_change(Reader& r, std::vector<opc::Item_change>& out);
  Slot_time Local_time(int64_t ua_time, int64_t zone_offset_ms);

  std::unique_ptr<Tcp_client> socket_;
  std::vector<Group> groups_;
  std::vector<Item> items_;
  std::string url_, address_;
  int port_ = 0;
  Phase phase_ = Phase::Idle;
  int64_t phase_ms_ = 0;
  std::unique_ptr<Chunk_reader> reader_;
  uint32_t send_buffer_ = 8192;  // the server's receive buffer
  uint32_t send_max_message_ = 0;
  uint32_t send_max_chunks_ = 0;
  uint32_t channel_ = 0, token_ = 0, next_token_ = 0;
  uint32_t sequence_ = 0, request_id_ = 0, handle_ = 0;
  int64_t token_renew_ms_ = 0;
  bool renewing_ = false;
  Node_id auth_token_;
  // A session the server may still hold (auth_token_), and whether the
  // one being activated is that old one on a new channel.
  bool has_session_ = false;
  bool reactivating_ = false;
  bool closing_ = false;  // Disconnect awaits a CreateSession answer
  std::string policy_id_;
  std::map<uint32_t, Pending> pending_;  // by request id
  size_t setup_group_ = 0;
  int publish_depth_ = 2;
  int publish_out_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> acks_;  // subscription, sequence
  double longest_keep_alive_ms_ = 0;
  int64_t publish_resend_ms_ = 0;  // no Publish goes before (a server without subscriptions)
  int32_t write_id_ = 0;
  std::string last_error_;
  bool secure_only_logged_ = false;
  std::vector<opc::Notification>* out_ = nullptr;
  std::vector<opc::Notification> deferred_;  // what a write outside Run found
  // The calendar fields of the last local minute a time fell in: the
  // changes of one notification mostly share it.
  int64_t time_minute_ = std::numeric_limits<int64_t>::min();
  Slot_time time_minute_fields_;
};

}  // namespace opcua
