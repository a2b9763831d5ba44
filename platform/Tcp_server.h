// A non-blocking IPv4 listening socket and the connections it accepts, for
// the main thread: the control centres' side of the IEC-104 link.
//
// Readiness comes two ways. While the Qt loop runs the program, each socket
// calls its handlers from a notifier on the main thread, for reading while
// the owner wants to read and for writing only while it has something left
// to write (a level-triggered notifier left on would wake the loop without
// end). Outside that loop (tests, the manual dispatcher) the owner waits on
// a set of sockets with Tcp_servers().Wait, a bounded wait.
//
// Tests can replace the layer behind Listen and Wait (Set_tcp_servers), as
// they replace the system layer.
//
// Threads: the main thread alone uses these objects.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QSocketNotifier;
class Tcp_client;

// What the listening socket and its connections share: the readiness
// handlers.
class Tcp_server_socket {
 public:
  virtual ~Tcp_server_socket() = default;
  // The handlers run on the main thread's Qt loop while it runs the program
  // and the interest for them is on. They are kept as copies: a queued
  // activation never reaches a socket that is gone.
  virtual void Watch(std::function<void()> on_readable, std::function<void()> on_writable) = 0;
  virtual void Set_interest(bool read, bool write) = 0;
  // The operating system's handle; -1 when there is none (closed, or a fake).
  virtual int Handle() const = 0;
};

class Tcp_connection : public Tcp_server_socket {
 public:
  // Receive: nothing there now.
  static constexpr int Would_block = -1;
  // Send and Receive: the connection failed; Last_error has the code.
  static constexpr int Failed = -2;

  // The peer's dotted IPv4 address.
  virtual const std::string& Peer_address() const = 0;
  // Takes from data what the socket takes now: the count (0 when none now)
  // or Failed.
  virtual int Send(const uint8_t* data, int length) = 0;
  // The count read, 0 when the peer has ended the connection, Would_block or
  // Failed.
  virtual int Receive(uint8_t* buffer, int length) = 0;
  // Bytes waiting to be read; 0 when unknown.
  virtual int Waiting_bytes() const = 0;
  // The socket layer's code of the last failure (Winsock_error_code).
  virtual int Last_error() const = 0;
  virtual void Close() = 0;
  // TCP keep-alive probes after idle_s seconds of silence, interval_s apart,
  // the connection failed after probes unanswered ones (nothing on a fake).
  virtual void Keep_alive(int idle_s, int interval_s, int probes) {
    (void)idle_s;
    (void)interval_s;
    (void)probes;
  }
};

class Tcp_listener : public Tcp_server_socket {
 public:
  // The port bound (the ephemeral one when asked for port 0).
  virtual int Port() const = 0;
  // The next waiting connection; nullptr when none waits now.
  virtual std::unique_ptr<Tcp_connection> Accept() = 0;
  virtual void Close() = 0;
};

// One socket of a bounded wait: a listener or connection, or a client
// socket (waited on for what its state expects: the connect, or bytes).
struct Tcp_wait_entry {
  Tcp_server_socket* socket = nullptr;
  const Tcp_client* client = nullptr;
  bool read = false;
  bool write = false;
  // Set by the wait. An error or a hang-up counts as readable: the read
  // finds it.
  bool readable = false;
  bool writable = false;
};

class Tcp_server_layer {
 public:
  virtual ~Tcp_server_layer() = default;
  // A listening socket on address (dotted IPv4) and port; nullptr with the
  // socket layer's error code when it cannot be had.
  virtual std::unique_ptr<Tcp_listener> Listen(const std::string& address, int port, int& error) = 0;
  // Waits at most ms until one of the entries is ready, and marks each that
  // is.
  virtual void Wait(std::vector<Tcp_wait_entry>& entries, int ms) = 0;
};

Tcp_server_layer& Tcp_servers();
void Set_tcp_servers(Tcp_server_layer* layer);  // nullptr: the real one

// The Qt loop runs the program on this thread: only then do notifiers fire.
bool Qt_loop_in_charge();
// Disables a socket notifier and lets the loop delete it (it may be the one
// whose signal is being handled right now).
void Drop_notifier(QSocketNotifier*& n);
