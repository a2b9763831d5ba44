// The IEC 60870-5-104 listening socket (ServerSocket_104) and its connection
// table: it accepts the control centres' connections, binds each one to an
// IEC-104 upper channel whose comm_IEC_retr thread serves it, moves the
// received octets into the connection's record for that thread and writes
// the thread's APDUs to the socket. On a Standby concentrator the centre's
// octets are relayed to the partner instead.
//
// Threads: everything here runs on the main thread, except the receive
// hand-over (Take_104_received) and the writes: the upper-channel thread
// takes its received octets under the record's own short lock (what the
// main thread read, then what the socket has now) and writes its APDUs to
// the socket itself, through its connection's writer. The main thread
// accepts, reads (an end or a failure is its to handle), closes and changes
// roles; the thread asks it to read on or to close without waiting for it.
//
// A slot (0..6) stays with its connection for the connection's whole life;
// slots are not tied to positions in a list, so a record and the upper
// channel bound to it never have to move when another connection ends.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Logs.h"
#include "core/Shared.h"
#include "upper/Tcp_connection_table.h"

class Tcp_client;
struct T_Retr_Client_ReadOp;

constexpr int Server104_slots = 7;           // records 0..6
constexpr int Server104_accepted_slots = 6;  // at most six connections at once
constexpr int Server104_buffer_size = 5000;
// Octets written to a centre that has not taken them yet; a centre that
// lets more than this pile up is not reading and is closed.
constexpr size_t Server104_send_backlog_limit = Peer_send_backlog_limit;

struct Connection_record {
  uint8_t Receive_buffer[Server104_buffer_size] = {};
  Shared<int16_t> Receive_count;
  Shared<uint8_t> In_use;
  Shared<int16_t> Pending_reads;
  std::string Peer_address;  // main thread
  Tcp_client* Relay_socket = nullptr;
  T_Retr_Client_ReadOp* Relay_reader = nullptr;
  Shared<int32_t> Socket_handle;  // never reused: no stale match after a close
  std::mutex Receive_lock;        // the receive buffer and its count, Writer
  // The connection's writer, for the station thread (under Receive_lock).
  std::shared_ptr<Peer_writer> Writer;
  // When the station thread last read octets of the connection itself.
  std::atomic<uint64_t> Heard_by_thread{0};
  // The station thread's read found the connection ended or failed: its
  // socket is no longer worth a wait (it would report readable at once, over
  // and over, until the main thread has closed it).
  std::atomic<bool> Socket_ended{false};
  // The handle of the connection the station thread reads itself, sleeping
  // on its socket (changed under Receive_lock; 0 none): the main thread does
  // not watch it for reading then, but for its end once the thread met it.
  std::atomic<int32_t> Thread_reading{0};
};

extern Connection_record Server104_connection_table[Server104_slots];

// The read handler of a relay socket toward the partner.
struct T_Retr_Client_ReadOp {
  T_Retr_Client_ReadOp(int slot, int upper) : Slot(slot), Upper(upper) {}
  int Slot;
  int Upper;
  void Relay_mirror_read();
};

// Start-up and end (main thread).
void Reset_104_connection_table();
bool Open_server_socket_104(int port);
void Close_server_socket_104();
// The address the listening socket binds (tests bind loopback); "0.0.0.0"
// unless set. Takes effect at the next Open_server_socket_104.
void Set_server_104_listen_address(const std::string& address);
// The port actually bound (an ephemeral one when opened with port 0).
int Server_104_port();
// Accepts, reads, writes what is left to write and serves the relay
// sockets, after waiting at most wait_ms for something to happen: the step
// for tests and the manual dispatcher. While the Qt loop is in charge the
// sockets' notifiers do the same work as each socket becomes ready.
void Poll_server_socket_104(int wait_ms);
// Tests: no listening socket, no connection, the records free, listening
// on every address again and an empty trace, as at program load.
void Reset_server_104();
// Open connections of the listening socket.
int Server_104_connection_count();

// The slot whose record holds this socket handle; -1 when none.
int Find_conc_sock_chan_104(int32_t handle);

// Services for the upper-channel thread (main thread, through the
// synchronised call).
void ServerSocket_104_Client_Read(int slot, int upper);
void ServerSocket_104_Client_Close(int slot);

// The upper-channel thread takes up to max received octets of its
// connection (the record must still hold handle): those the main thread
// read, then while the station is active what the socket has now; the
// count taken.
int Take_104_received(int slot, int32_t handle, uint8_t* out, int max);
// The upper-channel thread's writer of its connection, which it writes
// itself (the record must still hold handle); nullptr when none. A writer
// whose connection is closed, also one replaced on the same slot, writes
// nothing more.
std::shared_ptr<Peer_writer> Writer_104(int slot, int32_t handle);
// The station thread's own read of the connection found it ended or failed.
bool Socket_ended_104(int slot, int32_t handle);
// The upper-channel thread reads its connection itself from now on, so
// that the main thread is out of the path of every frame the centre sends
// (the record must still hold handle). Released when the thread lets the
// connection go: the main thread then watches it for reading again.
void Claim_104_reading(int slot, int32_t handle);
void Release_104_reading(int slot, int32_t handle);
// Main thread: whether it reads the connection on the slot now (its
// notifier and the poll alike).
bool Main_thread_reads_104(int slot);
// The trace line of what the upper-channel thread wrote, when the debug
// window is on (to the main thread).
void Trace_104_written(int slot, int32_t handle, const uint8_t* data, int length);

// Checks that every connected upper channel and the record of its slot
// agree on the socket; corrects or releases those that do not.
void Rearrange_104_connections();

// Closes every accepted connection, logged (main thread): the concentrator's
// role changed.
void Close_104_connections_at_role_change();

// The relay sockets of the connections toward the partner.
void Open_Retr_Clients();
void Close_Retr_Clients();

// The trace of the main window (Memo1, core/Logs.h) takes the connections'
// octets while 104_server_debug_window is on.
