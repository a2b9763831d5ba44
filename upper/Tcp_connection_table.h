// The connection table of a TCP listening socket: the accept loop, a handle
// for every connection that is never reused, the readiness notifiers, the
// queue of octets toward each peer and its bound. The GPRS socket and the
// IEC-104 listening socket each keep one; what a connection means (a
// channel, a centre's slot) stays with its owner, which derives its record
// from Table_connection and is told of each event through its hooks.
//
// Threads: the table is the main thread's; one thing alone may also be done
// from another thread: writing to a connection through its Peer_writer. A
// connection's socket and its queue are kept under the connection's own lock,
// so the main thread's read, flush and close never meet a write half done,
// and a writer whose connection has been closed (or replaced on the same
// slot) is told so and writes nothing. What a write from another thread
// leaves to the main thread (the write notifier, the close of a connection
// whose write failed or whose peer stopped reading) is posted to it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Tcp_server.h"

// Octets queued for one peer, at the most: a peer that stops reading lets
// its queue grow, and past the bound its connection is closed, so that no
// peer holds an ever larger queue.
constexpr size_t Peer_send_backlog_limit = 65536;

// Why a write ended the connection.
enum class Send_failure {
  Failed,    // the socket reported an error
  Overflow,  // more than the bound waits: the peer is not reading
};

class Tcp_connection_table;

// The socket of one connection and what waits to be written to it, shared
// by the table and any thread that writes.
class Peer_writer {
 public:
  // Queues the octets and writes what the socket takes now. false: nothing
  // was queued, the connection is closed, or this write failed it; the
  // table then closes it (on the main thread; at once when called there).
  bool Write(const uint8_t* data, int length);
  // The connection is still open and its writes have not failed.
  bool Open() const;
  // Reads the socket (Tcp_connection::Receive); 0 once closed.
  int Receive(uint8_t* buffer, int length);
  // The socket's operating-system handle, for a wait on it; -1 once closed.
  // A wait may meet it closed (or the number reused) and so wake for
  // nothing, never read another connection's octets: reads go through the
  // writer.
  int Handle() const;

 private:
  friend class Tcp_connection_table;
  mutable std::mutex m_;
  std::unique_ptr<Tcp_connection> socket_;  // nullptr once closed
  std::string backlog_;
  bool failed_ = false;        // a write failed it: its close is on the way
  bool write_watched_ = false;  // the main thread watches for writing
  size_t limit_ = Peer_send_backlog_limit;
  int32_t handle_ = 0;
  // The table's and its life token, for what is posted to the main thread.
  Tcp_connection_table* table_ = nullptr;
  std::weak_ptr<int> table_alive_;
};

// One accepted connection (main thread).
class Table_connection {
 public:
  virtual ~Table_connection() = default;
  int32_t Handle() const { return handle_; }
  const std::string& Peer() const { return peer_; }
  // Not read while held (the owner has nowhere to put more octets yet).
  bool Read_held() const { return read_held_; }
  // For a thread that writes to the connection.
  std::shared_ptr<Peer_writer> Writer() const { return writer_; }

 private:
  friend class Tcp_connection_table;
  std::shared_ptr<Peer_writer> writer_ = std::make_shared<Peer_writer>();
  int32_t handle_ = 0;
  std::string peer_;
  bool read_held_ = false;
};

class Tcp_connection_table {
 public:
  struct Hooks {
    // The owner's record of a new connection; a plain one when not given.
    std::function<std::unique_ptr<Table_connection>()> make;
    // A connection accepted and already in the table, not yet watched:
    // false declines it (closed at once, without on_close).
    std::function<bool(Table_connection&)> on_accept;
    // The socket has octets, or the peer has ended the connection.
    std::function<void(Table_connection&)> on_readable;
    // A write ended the connection: the owner logs it; the table closes the
    // connection next.
    std::function<void(Table_connection&, Send_failure, int error)> on_send_failure;
    // The connection is about to be closed and forgotten: the owner
    // releases what it bound to it.
    std::function<void(Table_connection&)> on_close;
    // In the bounded wait (Poll): whether the connection is waited on for
    // reading; not Read_held() when not given.
    std::function<bool(const Table_connection&)> read_wanted;
  };

  explicit Tcp_connection_table(Hooks hooks, size_t backlog_limit = Peer_send_backlog_limit);
  // Closes what is left without the hooks: the owners may be gone.
  ~Tcp_connection_table();
  Tcp_connection_table(const Tcp_connection_table&) = delete;
  Tcp_connection_table& operator=(const Tcp_connection_table&) = delete;

  // TCP keep-alive for the connections accepted from now on (idle_s 0: none).
  void Set_keep_alive(int idle_s, int interval_s, int probes);
  // Closes every connection and the listening socket, then listens anew.
  bool Listen(const std::string& address, int port);
  // Closes every connection (each through on_close) and the listening socket.
  void Close();
  int Port() const { return port_; }
  bool Listening() const { return listener_ != nullptr; }

  int Count() const { return static_cast<int>(connections_.size()); }
  // The connections, oldest first.
  const std::vector<std::unique_ptr<Table_connection>>& Connections() const { return connections_; }
  Table_connection* Find(int32_t handle) const;
  // The connection's place among the open ones, oldest first; -1 none.
  int Position(const Table_connection* c) const;

  // The connection's end: on_close, the socket closed, the record freed.
  void Drop(Table_connection* c);
  // Queues the octets and writes what the socket takes now; false when the
  // connection is gone (a failed write has closed it).
  bool Write(Table_connection& c, const uint8_t* data, int length);
  // Writes what the socket takes now of the queue; false when the
  // connection is gone.
  bool Flush(Table_connection& c);
  // Reads the socket (Tcp_connection::Receive).
  int Receive(Table_connection& c, uint8_t* buffer, int length);
  int Waiting_bytes(const Table_connection& c) const;
  int Last_error(const Table_connection& c) const;
  // Holds or frees the connection's reading.
  void Hold_read(Table_connection& c, bool held);
  bool Backlog_empty(const Table_connection& c) const;

  // One round of the sockets without the Qt loop: waits at most wait_ms
  // for the listening socket, the connections and the extra entries
  // (marked as the wait marks them), then accepts, writes and reads.
  void Poll(int wait_ms, std::vector<Tcp_wait_entry>* extra = nullptr);
  // Tests: handles count from 1 again (with no connection open).
  void Reset_handles();

 private:
  friend class Peer_writer;
  void Accept_waiting();
  void Readable(int32_t handle);
  void Writable(int32_t handle);
  // Posted by a write on another thread.
  void Update_interest(int32_t handle);
  void Write_failed(int32_t handle, Send_failure why, int error);
  void Update_interest(Table_connection& c);
  void Fail(Table_connection& c, Send_failure why, int error);

  Hooks hooks_;
  size_t limit_;
  int keep_idle_s_ = 0, keep_interval_s_ = 0, keep_probes_ = 0;
  std::unique_ptr<Tcp_listener> listener_;
  int port_ = 0;
  std::vector<std::unique_ptr<Table_connection>> connections_;
  int32_t last_handle_ = 0;
  const std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
