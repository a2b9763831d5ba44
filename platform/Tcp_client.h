// A non-blocking IPv4 TCP client socket for the main thread's loop, with the
// states and events the server link needs: an asynchronous connect, "active"
// (opened and not closed) and "connected", a query of the bytes waiting, and
// a send that takes what the socket takes now.
//
// Threads: the owner serialises Open, Close, the Mark_ and Forget_ steps,
// Send, Wait_writable and Abort with one lock of its own, so that a sender on
// another thread never uses a handle that is being closed. Check, Waiting
// bytes and Receive run on the owner's (main) thread and need no lock: only
// that thread changes the handle.
//
// Error codes are the socket layer's numbers that the server link keys on
// (10061 refused, 10038 not a socket, ...); Winsock_error_code maps the
// Linux errors onto them.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

class QSocketNotifier;
class Wake_signal;

// The socket layer's code for a Linux errno: ECONNREFUSED 10061, EBADF and
// ENOTSOCK 10038, ETIMEDOUT 10060, ECONNRESET 10054, ... An errno without a
// counterpart gives 20000 + errno, outside the socket layer's range, so that
// it can never pass for one of the codes the link acts on.
int Winsock_error_code(int linux_errno);

class Tcp_client {
 public:
  enum class State : uint8_t {
    Closed,      // never opened, or closed
    Connecting,  // active, the connect is under way
    Connected,   // active and connected
    Failed,      // active, not connected: the connect failed or the handle was lost
  };
  enum class Event_kind : uint8_t {
    None,
    Connected,      // the connect completed
    Connect_error,  // the connect failed (code)
    Readable,       // bytes are waiting (waiting)
    Peer_closed,    // the other side ended the connection, nothing left to read
    Error,          // the connection reports an error (code)
    Handle_lost,    // the handle is no longer an open socket (code 10038)
  };
  struct Event {
    Event_kind kind = Event_kind::None;
    int code = 0;
    int waiting = 0;
  };

  explicit Tcp_client(std::string name);
  ~Tcp_client();
  Tcp_client(const Tcp_client&) = delete;
  Tcp_client& operator=(const Tcp_client&) = delete;

  const std::string& Name() const { return name_; }
  // A dotted IPv4 address (names are not resolved: no wait on a name
  // server) and a port.
  void Set_address(const std::string& address, int port);
  const std::string& Address() const { return address_; }
  int Port() const { return port_; }

  // Starts a connection attempt: the socket becomes active. A result known
  // at once (an address that is not one, no socket to be had) is reported
  // by the next Check.
  void Open();
  // Closes the handle (when it is still ours); the socket is no longer
  // active. No event follows.
  void Close();
  void Mark_connected();
  void Mark_failed();
  // The handle is not ours any more (it was found invalid): forget it
  // without closing the number, which may belong to something else by now.
  void Forget_handle();

  State Current_state() const { return state_.load(std::memory_order_acquire); }
  bool Active() const { return Current_state() != State::Closed; }
  // Connected and not aborted.
  bool Connected() const {
    return Current_state() == State::Connected && !aborted_.load(std::memory_order_acquire);
  }
  bool Has_handle() const { return fd_.load(std::memory_order_acquire) >= 0; }
  int Handle() const { return fd_.load(std::memory_order_acquire); }

  // Sends from data as much as the socket takes now: the bytes taken, 0 when
  // it takes none now, -1 on an error (Last_error has its code).
  int Send(const uint8_t* data, int length);
  // Waits at most ms for room to send; true when there is room.
  bool Wait_writable(int ms);
  // Ends the connection at once (nothing more goes out or comes in) but
  // keeps the handle, so that the main thread sees the end as a
  // disconnection and closes it itself.
  void Abort();
  int Last_error() const { return last_error_.load(std::memory_order_relaxed); }

  // Main thread: what happened, without waiting. Changes no state, except
  // that a result reported at once by Open is taken.
  Event Check();
  int Waiting_bytes() const;
  // Reads up to length bytes: the count read, 0 when none, -1 on an error.
  int Receive(uint8_t* buffer, int length);
  // Check and Receive in one read of a connected socket: Readable with the
  // count read into buffer as `waiting`, None when nothing came, or the
  // connection's end or error as Check reports it. Any other state, an
  // event already in hand or no room goes through Check (nothing read:
  // Readable then has `waiting` 0).
  Event Check_and_receive(uint8_t* buffer, int length);
  // Reads and discards what is waiting now, without a wait: an answer that
  // came after its time-out is not taken for the answer to the next request.
  // The count discarded; an end of the stream is left for Check.
  int Drop_input();
  // What Drop_until_quiet found.
  struct Quiet_result {
    int dropped = 0;     // bytes read and discarded
    bool ended = false;  // the connection ended, failed or was not connected (Check tells why)
    bool cut = false;    // the peer kept sending past a bound (bytes or time)
  };
  // Reads and discards what comes until nothing has come for quiet_ms: on a
  // line whose answers carry nothing to tell them apart (no transaction
  // number), an answer that came after its exchange was given up would
  // otherwise be read as the answer to the next request. Ends as well after
  // max_bytes or max_ms in all (a peer that never stops, also one that
  // trickles a byte now and then, each just within quiet_ms), and as soon
  // as go_on, asked before every wait of at most Quiet_slice_ms, says false.
  static constexpr int Quiet_slice_ms = 100;
  Quiet_result Drop_until_quiet(int quiet_ms, int max_bytes, int max_ms, const std::function<bool()>& go_on);

  // The octets that must have come before a wait on this socket ends for
  // them (an end or an error ends it as ever): a reader that takes many
  // frames at a time then wakes once for them, not once a frame, and its
  // wait's time bound gives it what fewer came. A read takes what has come,
  // fewer octets too. A new connection starts at 1.
  void Set_receive_low_mark(int octets);

  // Waits at most ms until one of the sockets has something for Check.
  static void Wait_any(std::initializer_list<const Tcp_client*> sockets, int ms);
  // The same, also ended by a signal of wake (which it takes): true when
  // the wait ended by the signal (or its close).
  static bool Wait_any_or_wake(std::initializer_list<const Tcp_client*> sockets, Wake_signal& wake, int ms);

  // Calls on_activity on the main thread's Qt loop whenever Check may have
  // something, while that loop runs the program (elsewhere the owner calls
  // Check itself).
  void Watch(std::function<void()> on_activity);

 private:
  short Interest() const;
  void Set_state(State s);
  void Update_notifiers();
  void Drop_notifiers();

  std::string name_;
  std::string address_ = "0.0.0.0";
  int port_ = 0;
  std::atomic<int> fd_{-1};
  int low_mark_fd_ = -1;  // the socket the mark below was set on
  int low_mark_ = 1;
  std::atomic<State> state_{State::Closed};
  std::atomic<bool> aborted_{false};
  std::atomic<int> last_error_{0};
  Event pending_;  // a result of Open known at once
  std::function<void()> on_activity_;
  QSocketNotifier* read_notifier_ = nullptr;
  QSocketNotifier* write_notifier_ = nullptr;
};
