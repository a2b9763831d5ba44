#include "upper/IEC104_server.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/Globals.h"
#include "core/Main_window.h"
#include "core/Logs.h"
#include "core/Protocol_codes.h"
#include "core/Settings_file.h"
#include "core/Shutdown.h"
#include "core/Threads.h"
#include "core/Ticks.h"
#include "core/Upper_channel_table.h"
#include "platform/Clock.h"
#include "platform/Main_loop.h"
#include "platform/Tcp_client.h"
#include "core/Hand_over.h"
#include "platform/Tcp_server.h"
#include "platform/Worker_thread.h"
#include "upper/Tcp_connection_table.h"

Connection_record Server104_connection_table[Server104_slots];

namespace {

// One accepted connection as the listening socket holds it (main thread).
struct Live_connection : Table_connection {
  int slot = -1;
  bool too_long_logged = false;
  // The order of the last octets received (or of the accept): the smallest
  // is the connection idle longest.
  uint64_t last_heard = 0;
};

// Keep-alive of accepted connections, so that a centre that vanished
// without a close is found out: probes after 30 s of silence, 10 s apart,
// three unanswered end it.
constexpr int Keep_alive_idle_s = 30;
constexpr int Keep_alive_interval_s = 10;
constexpr int Keep_alive_probes = 3;

std::string listen_address = "0.0.0.0";
// The order in which connections were last heard from; the station thread
// counts its own reads too.
std::atomic<uint64_t> heard_count{0};

bool Is_iec104_channel(const Upper_channel_record& up) {
  return Is_IEC104_upper(up.Protocol_code, up.PROT_VER);
}

Tcp_connection_table& Table();

Live_connection* Live(Table_connection* c) { return static_cast<Live_connection*>(c); }

Live_connection* Connection_of_handle(int32_t handle) { return Live(Table().Find(handle)); }

// When the connection was last heard from, by the main thread's reads or by
// its station thread's.
uint64_t Last_heard(const Live_connection& c) {
  const uint64_t by_thread = c.slot >= 0 ? Server104_connection_table[c.slot].Heard_by_thread.load() : 0;
  return std::max(c.last_heard, by_thread);
}

Live_connection* Connection_of_slot(int slot) {
  for (auto& c : Table().Connections())
    if (Live(c.get())->slot == slot) return Live(c.get());
  return nullptr;
}

bool Relay_configured() {
  return Conf.k104_server_socket_retransmission && Conf.mirror_data_path != "?";
}

void Add_trace(const char* arrow, const std::string& peer, const uint8_t* data, int n) {
  if (!Conf.k104_server_debug_window) return;
  const Time_record t = Sys_clock().Local_now();
  std::string line = std::to_string(t.wHour) + ":" + std::to_string(t.wMinute) + ":" +
                     std::to_string(t.wSecond) + "." + std::to_string(t.wMilliseconds) + arrow + peer +
                     arrow;
  char hex[4];
  for (int i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%02X ", data[i]);
    line += hex;
  }
  Add_memo1_line(line);
}

void Serve_relays();

// A trace line of octets the station thread wrote or read itself, added by
// the main thread.
void Trace_104(const char* arrow, int slot, int32_t handle, const uint8_t* data, int length) {
  if (!Conf.k104_server_debug_window || length <= 0) return;
  auto copy = std::make_shared<std::vector<uint8_t>>(data, data + length);
  Worker_thread::Post_to_main([arrow, slot, handle, copy] {
    if (Find_conc_sock_chan_104(handle) != slot) return;
    if (const Live_connection* c = Connection_of_handle(handle))
      Add_trace(arrow, c->Peer(), copy->data(), static_cast<int>(copy->size()));
  });
}

// The upper channel bound to the connection; 0 when none.
int Upper_of(const Live_connection& c) {
  for (int u = 1; u <= Upper_channel_count; ++u)
    if (IEC_retr_threads[u].Connected && IEC_retr_threads[u].Socket_handle == c.Handle()) return u;
  return 0;
}

// New octets are in the receive buffer of the connection bound to upper:
// the station thread serving it takes them at once.
void Received_for_upper(int upper) {
  if (upper > 0) Wake_IEC_retr(upper);
}

void Release_relay(Connection_record& r) {
  if (r.Relay_socket) r.Relay_socket->Close();
  delete r.Relay_socket;
  delete r.Relay_reader;
  r.Relay_socket = nullptr;
  r.Relay_reader = nullptr;
}

void Create_relay(int s, int u) {
  Connection_record& r = Server104_connection_table[s];
  Release_relay(r);
  if (!Relay_configured() || r.Peer_address == Conf.mirror_ip) return;
  r.Relay_reader = new T_Retr_Client_ReadOp(s, u);
  r.Relay_socket = new Tcp_client("Retr_Client_" + std::to_string(s));
  // The key is 16 bits signed; a port above 32767 reads back negative.
  r.Relay_socket->Set_address(Conf.mirror_ip, static_cast<uint16_t>(Conf.k104_server_port));
  r.Relay_socket->Watch(Guarded_handler([] { Serve_relays(); }));
  if (!Station_active && Partner_reachable) r.Relay_socket->Open();
}

// The listening socket loses the connection: its record and its upper
// channel are released.
void ServerSocket_104ClientDisconnect(Live_connection& c) {
  const int s = Find_conc_sock_chan_104(c.Handle());
  if (s < 0) return;
  Connection_record& r = Server104_connection_table[s];
  const std::string peer = r.Peer_address;
  {
    std::lock_guard<std::mutex> l(r.Receive_lock);
    r.In_use = 0;
    r.Receive_count = 0;
    r.Pending_reads = 0;
    r.Socket_handle = 0;
    r.Writer.reset();
  }
  r.Peer_address.clear();
  Release_relay(r);
  Write_cs_log("104 Server Socket Disconnect " + peer + " ", 0, s);
  for (int u = 1; u <= Upper_channel_count; ++u) {
    IEC_retr_slot& e = IEC_retr_threads[u];
    if (!Is_iec104_channel(Upper_channel_table[u]) || !e.Connected || e.Socket_handle != c.Handle()) continue;
    e.Connected = 0;
    e.Connection_index = -1;
    Wake_IEC_retr(u);
    Write_cs_log("104 Server Socket thread deactivated " + peer + " ", u, s);
  }
  Rearrange_104_request = 1;
}

// Closes the socket and forgets it; a bound connection is released first
// (the table's on_close).
void Drop_connection(Live_connection* c) { Table().Drop(c); }

void ServerSocket_104ClientError(Live_connection& c, const char* kind, int error) {
  Write_cs_log("104 Server Socket Error " + c.Peer() + " " + kind + std::to_string(error), 0, c.slot);
}

void Send_failed(Live_connection& c, Send_failure why, int error) {
  if (why == Send_failure::Failed) ServerSocket_104ClientError(c, "Send ", error);
  else Write_cs_log("104 Server Socket send backlog overflow " + c.Peer() + " ", 0, c.slot);
}

// Queues octets for the centre and writes what the socket takes now.
void Write_octets(Live_connection* c, const uint8_t* data, int n) {
  Add_trace(" -> ", c->Peer(), data, n);
  Table().Write(*c, data, n);
}

bool Assign_104_connection(int s, int u, Live_connection& c) {
  for (int v = 1; v <= Upper_channel_count; ++v)
    if (v != u && IEC_retr_threads[v].Connected && IEC_retr_threads[v].Connection_index == s) return false;
  Connection_record& r = Server104_connection_table[s];
  {
    std::lock_guard<std::mutex> l(r.Receive_lock);
    r.Socket_handle = c.Handle();
    r.Receive_count = 0;
    r.Pending_reads = 0;
    r.In_use = 1;
    r.Writer = c.Writer();
    r.Heard_by_thread = 0;
    r.Socket_ended = false;
    r.Thread_reading = 0;
  }
  r.Peer_address = c.Peer().substr(0, 15);
  IEC_retr_slot& e = IEC_retr_threads[u];
  e.Socket_handle = c.Handle();
  e.Connection_index = static_cast<int16_t>(s);
  Upper_104_idle_counters[u][0] = 0;
  e.Connected = 1;
  Wake_IEC_retr(u);
  Create_relay(s, u);
  Write_cs_log("104 Server Socket Connect " + r.Peer_address + " ", 0, s);
  return true;
}

int Free_slot() {
  for (int i = 0; i < Server104_slots; ++i)
    if (!Connection_of_slot(i)) return i;
  return -1;
}

// The peer's claim on the channels that name it: the first in-use one that
// is free, or else, when all of them are connected, the one whose
// connection has been idle longest. Returns the channel (0: none) and sets
// named when any channel names the peer.
int Channel_for_named_peer(const std::string& peer, bool& named, Live_connection*& idle_longest) {
  named = false;
  idle_longest = nullptr;
  int idle_upper = 0;
  for (int u = 1; u <= Upper_channel_count; ++u) {
    const Upper_channel_record& up = Upper_channel_table[u];
    if (!Is_iec104_channel(up)) continue;
    if (up.KOMMENTAAR != peer && up.KOMMENTAAR != "*" + peer) continue;
    named = true;
    if (!up.In_use) continue;
    if (!IEC_retr_threads[u].Connected) {
      idle_longest = nullptr;
      return u;
    }
    Live_connection* held = Connection_of_handle(IEC_retr_threads[u].Socket_handle);
    if (held && (!idle_longest || Last_heard(*held) < Last_heard(*idle_longest))) {
      idle_longest = held;
      idle_upper = u;
    }
  }
  return idle_upper;
}

// A restarting centre, or one whose old connection is half-open, is served
// at once rather than declined until t3 + t1 have run out.
void Replace_idle_connection(Live_connection* old, int upper) {
  Write_cs_log("104 Server Socket idle connection replaced " + old->Peer() + " ", upper, old->slot);
  Drop_connection(old);
}

// Binds a new connection to an upper channel or declines it; false when it
// was closed.
bool ServerSocket_104ClientConnect(Live_connection& c) {
  bool named = false;
  Live_connection* idle_longest = nullptr;
  int s = Free_slot();
  if (s < 0 || s >= Server104_accepted_slots) {
    // Every slot is taken: only a named centre coming back to its own
    // channel gets one, the one its idle connection frees.
    const int u = Channel_for_named_peer(c.Peer(), named, idle_longest);
    if (!idle_longest) {
      Write_cs_log("104 Server Socket Unsuccessful Connect " + c.Peer() + " ", 0, s < 0 ? Server104_slots : s);
      return false;
    }
    Replace_idle_connection(idle_longest, u);
    s = Free_slot();
    c.slot = s;
    if (Assign_104_connection(s, u, c)) return true;
    c.slot = -1;
    Write_cs_log("104 Server Socket connection declined " + c.Peer() + " ", 0, s);
    return false;
  }
  c.slot = s;
  const int u = Channel_for_named_peer(c.Peer(), named, idle_longest);
  if (u > 0 && idle_longest) Replace_idle_connection(idle_longest, u);
  if (u > 0 && Assign_104_connection(s, u, c)) return true;
  if (!named) {
    for (int u = 1; u <= Upper_channel_count; ++u) {
      const Upper_channel_record& up = Upper_channel_table[u];
      if (!up.In_use || !Is_iec104_channel(up) || up.KOMMENTAAR.rfind('*', 0) == 0) continue;
      if (IEC_retr_threads[u].Connected) continue;
      if (Assign_104_connection(s, u, c)) {
        Write_cs_log("104 Server Socket connection taken by an unnamed centre " + c.Peer() + " ", u, s);
        return true;
      }
    }
  }
  c.slot = -1;
  Write_cs_log("104 Server Socket connection declined " + c.Peer() + " ", 0, s);
  return false;
}

// Reads the socket; false when the connection is gone.
bool ServerSocket_104ClientRead(Live_connection* c) {
  const int s = Find_conc_sock_chan_104(c->Handle());
  if (s < 0) {
    Write_cs_log("ServerSocket_104_Client_Read with incorrect sock_index ", 0, s);
    Drop_connection(c);
    return false;
  }
  Connection_record& r = Server104_connection_table[s];
  uint8_t relay_buffer[Server104_buffer_size];
  int n;
  const bool active = Station_active != 0;
  {
    std::lock_guard<std::mutex> l(r.Receive_lock);
    if (active && r.Thread_reading == c->Handle() && !r.Socket_ended) {
      // The thread reads it, woken by the octets themselves: reading here
      // too would only wake this thread for every frame, and the thread
      // once more for what this one took.
      Table().Hold_read(*c, true);
      return true;
    }
    if (active && r.Receive_count > 0) {
      // The thread has not taken the last read yet: the octets wait in the
      // socket, so a flood fills the centre's window, not our buffers. The
      // thread's next take sees the pending read and has the socket read
      // again (ServerSocket_104_Client_Read); until then it is not watched.
      r.Pending_reads = 1;
      Table().Hold_read(*c, true);
      return true;
    }
    uint8_t* into = active ? r.Receive_buffer : relay_buffer;
    n = Table().Receive(*c, into, Server104_buffer_size);
    if (n > 0 && active) r.Receive_count = static_cast<int16_t>(n);
  }
  Table().Hold_read(*c, false);
  if (n == 0) {
    Drop_connection(c);
    return false;
  }
  if (n == Tcp_connection::Would_block) return true;
  if (n < 0) {
    ServerSocket_104ClientError(*c, "Receive ", Table().Last_error(*c));
    Drop_connection(c);
    return false;
  }
  c->last_heard = ++heard_count;
  if (active) Received_for_upper(Upper_of(*c));
  if (n == Server104_buffer_size && Table().Waiting_bytes(*c) > 0) {
    if (!c->too_long_logged) Write_cs_log("Too Long IEC-104 message ", 0, s);
    c->too_long_logged = true;
  } else {
    c->too_long_logged = false;
  }
  Add_trace(" <- ", c->Peer(), active ? r.Receive_buffer : relay_buffer, static_cast<int>(n));
  if (!active && Relay_configured() && Partner_reachable && r.In_use && r.Peer_address != Conf.mirror_ip &&
      r.Relay_socket && r.Relay_socket->Connected()) {
    int sent = 0;
    while (sent < n) {
      const int k = r.Relay_socket->Send(relay_buffer + sent, static_cast<int>(n) - sent);
      if (k <= 0 && !(k == 0 && r.Relay_socket->Wait_writable(100))) break;
      sent += k;
    }
  }
  return true;
}

bool Read_must_wait(const Live_connection& c);

Tcp_connection_table::Hooks Table_hooks() {
  Tcp_connection_table::Hooks h;
  h.make = [] { return std::make_unique<Live_connection>(); };
  h.on_accept = [](Table_connection& c) {
    Live(&c)->last_heard = ++heard_count;
    return ServerSocket_104ClientConnect(*Live(&c));
  };
  h.on_readable = [](Table_connection& c) { ServerSocket_104ClientRead(Live(&c)); };
  h.on_send_failure = [](Table_connection& c, Send_failure why, int error) { Send_failed(*Live(&c), why, error); };
  h.on_close = [](Table_connection& c) { ServerSocket_104ClientDisconnect(*Live(&c)); };
  h.read_wanted = [](const Table_connection& c) {
    return !Read_must_wait(*static_cast<const Live_connection*>(&c));
  };
  return h;
}

Tcp_connection_table& Table() {
  // Never destroyed: nothing of it is left to the program's static end,
  // past the loop its notifiers belong to.
  static Tcp_connection_table& table = *new Tcp_connection_table(Table_hooks());
  static const bool keep_alive = [] {
    table.Set_keep_alive(Keep_alive_idle_s, Keep_alive_interval_s, Keep_alive_probes);
    return true;
  }();
  (void)keep_alive;
  return table;
}

void Serve_relays() {
  for (int s = 0; s < Server104_slots; ++s) {
    Connection_record& r = Server104_connection_table[s];
    if (!r.Relay_socket) continue;
    const Tcp_client::Event e = r.Relay_socket->Check();
    switch (e.kind) {
      case Tcp_client::Event_kind::Connected: r.Relay_socket->Mark_connected(); break;
      case Tcp_client::Event_kind::Readable:
        if (r.Relay_reader) r.Relay_reader->Relay_mirror_read();
        break;
      case Tcp_client::Event_kind::None: break;
      default: r.Relay_socket->Close(); break;  // opened again by Open_Retr_Clients
    }
  }
}

// The station thread has not taken the octets of the last read yet.
bool Read_must_wait(const Live_connection& c) {
  if (!Station_active || c.slot < 0) return false;
  const Connection_record& r = Server104_connection_table[c.slot];
  return r.Receive_count > 0 || (r.Thread_reading == c.Handle() && !r.Socket_ended);
}

}  // namespace

void T_Retr_Client_ReadOp::Relay_mirror_read() {
  Connection_record& r = Server104_connection_table[Slot];
  if (!r.Relay_socket) return;
  uint8_t buffer[Server104_buffer_size];
  const int n = r.Relay_socket->Receive(buffer, Server104_buffer_size);
  if (n <= 0) return;
  if (!r.In_use || Station_active) return;
  Live_connection* c = Connection_of_handle(r.Socket_handle);
  if (c) Write_octets(c, buffer, n);
}

void Reset_104_connection_table() {
  while (Table().Count() > 0) Drop_connection(Live(Table().Connections().front().get()));
  for (Connection_record& r : Server104_connection_table) {
    std::lock_guard<std::mutex> l(r.Receive_lock);
    r.Receive_count = 0;
    r.In_use = 0;
    r.Pending_reads = 0;
    r.Socket_handle = 0;
    r.Writer.reset();
    r.Peer_address.clear();
    Release_relay(r);
  }
  for (int u = 1; u <= Upper_channel_count; ++u) {
    IEC_retr_threads[u].Connected = 0;
    IEC_retr_threads[u].Connection_index = -1;
    IEC_retr_threads[u].Socket_handle = 0;
  }
}

void Set_server_104_listen_address(const std::string& address) { listen_address = address; }

int Server_104_port() { return Table().Port(); }

bool Open_server_socket_104(int port) {
  Close_server_socket_104();
  if (port < 0 && port >= INT16_MIN) port = static_cast<uint16_t>(port);  // from the 16-bit signed key
  // IPv4 only: the peer addresses are then the dotted texts that KOMMENTAAR
  // and mirror_ip name.
  return Table().Listen(listen_address, port);
}

void Close_server_socket_104() { Table().Close(); }

void Poll_server_socket_104(int wait_ms) {
  std::vector<Tcp_wait_entry> relays;
  for (const Connection_record& r : Server104_connection_table)
    if (r.Relay_socket) relays.push_back({nullptr, r.Relay_socket});
  Table().Poll(wait_ms, &relays);
  Serve_relays();
}

int Server_104_connection_count() { return Table().Count(); }

int Find_conc_sock_chan_104(int32_t handle) {
  if (handle == 0) return -1;
  for (int s = 0; s < Server104_slots; ++s)
    if (Server104_connection_table[s].Socket_handle == handle) return s;
  return -1;
}

namespace {
// The slot's connection when it is the one bound to the upper channel.
Live_connection* Bound_connection(int slot, int upper) {
  if (slot < 0 || slot >= Server104_slots || upper < 1 || upper > Upper_channel_count) return nullptr;
  const Connection_record& r = Server104_connection_table[slot];
  if (!r.In_use || r.Socket_handle == 0 || r.Socket_handle != IEC_retr_threads[upper].Socket_handle)
    return nullptr;
  return Connection_of_handle(r.Socket_handle);
}
}  // namespace

void ServerSocket_104_Client_Read(int slot, int upper) {
  Live_connection* c = Bound_connection(slot, upper);
  if (!c) return;
  Connection_record& r = Server104_connection_table[slot];
  if (r.Pending_reads > 0) --r.Pending_reads;
  ServerSocket_104ClientRead(c);
}

void ServerSocket_104_Client_Close(int slot) {
  Live_connection* c = slot >= 0 && slot < Server104_slots ? Connection_of_slot(slot) : nullptr;
  if (!c) {
    // Closing some other centre's connection instead would be worse than
    // closing none.
    Write_cs_log("Wrong index on 104 Server Socket closing", 0, slot);
    return;
  }
  Write_cs_log("ServerSocket_104_Client_Close ", 0, slot);
  Drop_connection(c);
}

int Take_104_received(int slot, int32_t handle, uint8_t* out, int max) {
  if (slot < 0 || slot >= Server104_slots || max <= 0) return 0;
  Connection_record& r = Server104_connection_table[slot];
  int n = 0;
  bool ended_now = false;
  {
    std::lock_guard<std::mutex> l(r.Receive_lock);
    if (!r.In_use || r.Socket_handle != handle) return 0;
    const int have = std::clamp<int>(r.Receive_count, 0, Server104_buffer_size);
    n = std::min(have, max);
    if (n > 0) {
      std::memcpy(out, r.Receive_buffer, static_cast<size_t>(n));
      std::memmove(r.Receive_buffer, r.Receive_buffer + n, static_cast<size_t>(have - n));
      r.Receive_count = static_cast<int16_t>(have - n);
    }
    // Then what the socket has now, read here rather than waiting for the
    // main thread to come to it; after the buffer and under its lock, so
    // that the octets stay in their order. An end or a failure is left to
    // the main thread's read, which closes the connection.
    if (n == have && n < max && Station_active && r.Writer && !r.Socket_ended) {
      const int k = r.Writer->Receive(out + n, std::min(max - n, Server104_buffer_size));
      if (k > 0) {
        r.Heard_by_thread = ++heard_count;
        Trace_104(" <- ", slot, handle, out + n, k);
        n += k;
      } else if (k != Tcp_connection::Would_block) {
        r.Socket_ended = true;
        ended_now = true;
      }
    }
  }
  if (ended_now) {
    // Asked for in case the main thread's reading is held.
    Worker_thread::Post_to_main([slot, handle] {
      if (Server104_connection_table[slot].Socket_handle != handle) return;
      if (Live_connection* c = Connection_of_handle(handle)) ServerSocket_104ClientRead(c);
    });
  }
  return n;
}

void Claim_104_reading(int slot, int32_t handle) {
  if (slot < 0 || slot >= Server104_slots || handle == 0) return;
  Connection_record& r = Server104_connection_table[slot];
  std::lock_guard<std::mutex> l(r.Receive_lock);
  if (r.In_use && r.Socket_handle == handle) r.Thread_reading = handle;
}

void Release_104_reading(int slot, int32_t handle) {
  if (slot < 0 || slot >= Server104_slots || handle == 0) return;
  Connection_record& r = Server104_connection_table[slot];
  {
    std::lock_guard<std::mutex> l(r.Receive_lock);
    if (r.Thread_reading != handle) return;
    r.Thread_reading = 0;
  }
  // Read again by the main thread, which also sees its end.
  Worker_thread::Post_to_main([slot, handle] {
    if (Server104_connection_table[slot].Socket_handle != handle) return;
    if (Live_connection* c = Connection_of_handle(handle)) ServerSocket_104ClientRead(c);
  });
}

bool Main_thread_reads_104(int slot) {
  if (slot < 0 || slot >= Server104_slots) return false;
  const Live_connection* c = Connection_of_handle(Server104_connection_table[slot].Socket_handle);
  // Neither its notifier held nor its read left out of the poll.
  return c && !c->Read_held() && !Read_must_wait(*c);
}

bool Socket_ended_104(int slot, int32_t handle) {
  if (slot < 0 || slot >= Server104_slots) return true;
  const Connection_record& r = Server104_connection_table[slot];
  return r.Socket_handle != handle || r.Socket_ended;
}

std::shared_ptr<Peer_writer> Writer_104(int slot, int32_t handle) {
  if (slot < 0 || slot >= Server104_slots || handle == 0) return nullptr;
  Connection_record& r = Server104_connection_table[slot];
  std::lock_guard<std::mutex> l(r.Receive_lock);
  if (!r.In_use || r.Socket_handle != handle) return nullptr;
  return r.Writer;
}

void Trace_104_written(int slot, int32_t handle, const uint8_t* data, int length) {
  Trace_104(" -> ", slot, handle, data, length);
}

void Rearrange_104_connections() {
  // A connection held for its thread whose reason is gone (the thread took
  // the octets without a pending read, or the role changed) is read again.
  std::vector<int32_t> held;
  for (auto& c : Table().Connections())
    if (c->Read_held() && !Read_must_wait(*Live(c.get()))) held.push_back(c->Handle());
  for (const int32_t h : held)
    if (Live_connection* c = Connection_of_handle(h)) ServerSocket_104ClientRead(c);
  for (int u = 1; u <= Upper_channel_count; ++u) {
    IEC_retr_slot& e = IEC_retr_threads[u];
    if (!e.Connected) continue;
    const int s = Find_conc_sock_chan_104(e.Socket_handle);
    if (s < 0 || !Connection_of_handle(e.Socket_handle)) {
      e.Connected = 0;
      e.Connection_index = -1;
      Write_cs_log("104 Server Socket thread deactivated ", u, s);
    } else if (s != e.Connection_index) {
      Write_cs_log("104 Server Socket index correction on cleaning", e.Connection_index, s);
      e.Connection_index = static_cast<int16_t>(s);
    }
  }
}

void Close_104_connections_at_role_change() {
  // The centres cannot know that their sessions start again: they are told
  // by the close and come back to be served, or relayed, from a clean start.
  while (Table().Count() > 0) {
    Live_connection* c = Live(Table().Connections().back().get());
    Write_cs_log("104 Server Socket closed at a role change " + c->Peer() + " ", 0, c->slot);
    Drop_connection(c);
  }
}

void Open_Retr_Clients() {
  if (!Relay_configured() || Station_active || !Partner_reachable) return;
  for (Connection_record& r : Server104_connection_table)
    if (r.In_use && r.Peer_address != Conf.mirror_ip && r.Relay_socket && !r.Relay_socket->Active())
      r.Relay_socket->Open();
}

void Close_Retr_Clients() {
  if (!Relay_configured() || !Station_active) return;
  for (Connection_record& r : Server104_connection_table)
    if (r.In_use && r.Peer_address != Conf.mirror_ip && r.Relay_socket && r.Relay_socket->Active())
      r.Relay_socket->Close();
}

void Reset_server_104() {
  Close_server_socket_104();
  Reset_104_connection_table();
  listen_address = "0.0.0.0";
  Table().Reset_handles();
  heard_count = 0;
  Clear_memo1_lines();
}

