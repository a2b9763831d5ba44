#include "upper/Server_link.h"

#include <atomic>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Common.h"
#include "core/Globals.h"
#include "core/Main_window.h"
#include "core/Logs.h"
#include "core/Object_table.h"
#include "core/Reload.h"
#include "core/Settings_file.h"
#include "core/Shutdown.h"
#include "core/Small_files.h"
#include "core/Threads.h"
#include "core/Ticks.h"
#include "platform/Main_loop.h"
#include "platform/Tcp_client.h"

uint16_t Server_address_index = 0;
int32_t Reconnect_tick_count[3] = {0, 0, 0};
Shared<uint8_t> Resend_pending;

namespace {

std::atomic<int> Send_wait_ms{Server_send_wait_ms};

constexpr int Refused_code = 10061;
constexpr int Not_a_socket_code = 10038;

// One client connection: its socket object, the lock every send, open,
// close and re-creation takes, and the parser's state.
struct Server_connection {
  const char* name;
  const char* too_long_text;
  std::mutex lock;
  std::unique_ptr<Tcp_client> socket;
  uint8_t receive_area[Server_receive_area_size] = {};
  uint8_t frame[Server_frame_buffer_size] = {};
  uint8_t Frame_fill = 0;
  uint8_t Frame_length = 0;
};

Server_connection connections[3] = {
    {"", "", {}, {}, {}, {}, 0, 0},
    {"ClientSocket1", "Too Long ClientSocket1 message ", {}, {}, {}, {}, 0, 0},
    {"ClientSocket3", "Too Long ClientSocket2 message ", {}, {}, {}, {}, 0, 0},
};

Server_connection* Connection(int n) { return n == 1 || n == 2 ? &connections[n] : nullptr; }

bool Configured(const std::string& address) { return address != "0.0.0.0"; }

bool Second_server_configured() { return Configured(Conf.second_server_ip); }

// One of the four addresses of the first server is configured. A station
// that leaves server_ip unset but sets another of them is still served:
// Next_server_address skips the unset ones.
bool First_server_configured() {
  return Configured(Conf.server_ip) || Configured(Conf.server_ip2) || Configured(Conf.server_ip_nw2) ||
         Configured(Conf.reserv_server_ip_nw2);
}

Timer_component* Reconnect_timer(int n) {
  if (!Main_window()) return nullptr;
  return n == 1 ? &Main_window()->Timer3 : &Main_window()->Timer3_2;
}

void Enable_reconnect_timer(int n) {
  if (Timer_component* t = Reconnect_timer(n)) t->Set_enabled(true);
}

void Close_connection(Server_connection& c) {
  std::lock_guard<std::mutex> l(c.lock);
  if (c.socket) c.socket->Close();
}

void Reset_parser(Server_connection& c) {
  c.Frame_fill = 0;
  c.Frame_length = 0;
}

enum class Send_outcome { Sent, Not_connected, Failed };

// One whole frame under the connection's lock. A send that the socket takes
// only in part goes on with the rest, at most Server_send_retries times:
// the main thread's senders after a bounded wait for room, a worker's at
// once (pausing, it would hold its object's lock, and a status object's,
// for the whole wait). error: a send result below 0 came.
Send_outcome Send_whole_frame(Server_connection& c, const uint8_t* frame, int length, bool* error,
                              bool wait_for_room = true) {
  std::unique_lock<std::mutex> l(c.lock);
  Tcp_client* s = c.socket.get();
  if (!s || !s->Connected()) return Send_outcome::Not_connected;
  int sent = 0;
  bool failed_send = false;
  for (int retry = 0;; ++retry) {
    const int n = s->Send(frame + sent, length - sent);
    if (n < 0) {
      failed_send = true;
      break;
    }
    sent += n;
    if (sent >= length) return Send_outcome::Sent;
    if (retry >= Server_send_retries) break;
    if (!wait_for_room) continue;
    if (sent > 0) {
      // The rest of a begun frame: nobody else may send before it.
      s->Wait_writable(Send_wait_ms.load(std::memory_order_relaxed));
      continue;
    }
    // Nothing of the frame is out: the wait need not keep a worker that
    // stores a value (and holds its object's lock) from the connection.
    // Only the main thread waits, and only it closes or replaces a socket.
    l.unlock();
    s->Wait_writable(Send_wait_ms.load(std::memory_order_relaxed));
    l.lock();
    if (c.socket.get() != s || !s->Connected()) return Send_outcome::Not_connected;
  }
  if (error) *error = failed_send;
  // The server would take the next frame's bytes for the rest of a cut one:
  // a frame that was begun and cannot be finished ends the connection.
  if (sent > 0 || failed_send) s->Abort();
  return Send_outcome::Failed;
}

// ---------------------------------------------------------------------------
// Events

void On_connect(int n) {
  Write_cs_log("Socket connected", 0, n);
  if (n == 1 && Server_address_index > 0) --Server_address_index;
  if (Timer_component* t = Reconnect_timer(n)) {
    t->Set_enabled(false);
    t->Set_interval(1000);
  }
  // A frame cannot run on from one connection into the next.
  Reset_parser(connections[n]);
  if (Main_window()) {
    Keep_alive_message();
    Main_window()->keepaliveTimer.Set_enabled(true);
  }
  Resend_pending = 1;
  send_the_meantime_www_messages();
}

void On_disconnect(int n) {
  Write_cs_log("Socket disconnected", 0, n);
  const bool fast = Station_active || Conf.mirror_data_path == "?";
  if (Timer_component* t = Reconnect_timer(n)) {
    t->Set_interval(fast ? 2000 : 10000);
    t->Set_enabled(true);
  }
}

const char* Error_kind_name(Socket_error_kind kind) {
  switch (kind) {
    case Socket_error_kind::General: return "General ";
    case Socket_error_kind::Send: return "Send ";
    case Socket_error_kind::Receive: return "Receive ";
    case Socket_error_kind::Connect: return "Connect ";
    case Socket_error_kind::Disconnect: return "Disconnect ";
    case Socket_error_kind::Accept: return "Accept ";
    default: return "- ";
  }
}

void On_error(int n, Socket_error_kind kind, int& code) {
  if (code != Refused_code) Write_cs_log(std::string("Socket error ") + Error_kind_name(kind), code, n);
  if (code == Not_a_socket_code) Recreate_sockets_request = 1;
  code = 0;
}

void Read_server_socket(int n) {
  Server_connection& c = connections[n];
  Tcp_client* s = c.socket.get();
  if (!s || !s->Has_handle()) return;
  int waiting = s->Waiting_bytes();
  if (waiting <= 0) return;
  if (waiting > Server_receive_area_size) {
    Write_cs_log(c.too_long_text, s->Handle(), waiting);
    waiting = Server_receive_area_size;
    ++Pending_read_count[n];
  }
  const int got = s->Receive(c.receive_area, waiting);
  if (got <= 0) return;
  Process_client_socket_messages(got, n, c.Frame_length, c.Frame_fill, c.frame, c.receive_area);
}

// One event of the connection; false when there was none.
bool Service_connection(int n) {
  Server_connection& c = connections[n];
  Tcp_client* s = c.socket.get();
  if (!s) return false;
  const Tcp_client::Event e = s->Check();
  int code = e.code;
  switch (e.kind) {
    case Tcp_client::Event_kind::None:
      return false;
    case Tcp_client::Event_kind::Connected: {
      {
        std::lock_guard<std::mutex> l(c.lock);
        s->Mark_connected();
      }
      n == 1 ? ClientSocket1Connect() : ClientSocket3Connect();
      return true;
    }
    case Tcp_client::Event_kind::Connect_error:
    case Tcp_client::Event_kind::Error: {
      // The socket stays active but unconnected; the reconnect timer closes
      // it at its next attempt.
      {
        std::lock_guard<std::mutex> l(c.lock);
        s->Mark_failed();
      }
      const Socket_error_kind kind = e.kind == Tcp_client::Event_kind::Connect_error
                                         ? Socket_error_kind::Connect
                                         : Socket_error_kind::Disconnect;
      n == 1 ? ClientSocket1Error(kind, code) : ClientSocket3Error(kind, code);
      return true;
    }
    case Tcp_client::Event_kind::Handle_lost: {
      {
        std::lock_guard<std::mutex> l(c.lock);
        s->Forget_handle();
      }
      n == 1 ? ClientSocket1Error(Socket_error_kind::General, code)
             : ClientSocket3Error(Socket_error_kind::General, code);
      return true;
    }
    case Tcp_client::Event_kind::Peer_closed: {
      Close_connection(c);
      n == 1 ? ClientSocket1Disconnect() : ClientSocket3Disconnect();
      return true;
    }
    case Tcp_client::Event_kind::Readable:
      Read_server_socket(n);
      return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Change records

constexpr int Float_record_length = 24;

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A value as a 32-bit float without undefined conversions: beyond the range
// it becomes an infinity.
float To_float(double v) {
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  if (v > FLT_MAX) return std::numeric_limits<float>::infinity();
  if (v < -FLT_MAX) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

// Truncated toward zero and cut to 16 bits; what is not a number, or lies
// beyond 64 bits, gives 0.
int16_t Truncate_to_int16(double v) {
  if (!std::isfinite(v)) return 0;
  const double t = std::trunc(v);
  if (t >= 9.2e18 || t <= -9.2e18) return 0;
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(static_cast<int64_t>(t))));
}

uint8_t Slot_after(uint8_t slot) {
  return (slot >= 1 && slot < Ring_slots) ? static_cast<uint8_t>(slot + 1) : 1;
}

// The time fields from the time flag on, taken from a value-ring slot.
void Put_slot_time(uint8_t* p, const Slot_time& t) {
  p[0] = t.Source == Slot_source_own_clock ? 0x40 : (t.Minute & 0x80) ? 0x80 : 0x00;
  Put16(p + 1, t.Milliseconds);
  p[3] = t.Minute & 0x3F;
  p[4] = t.Hour & 0x1F;
  p[5] = t.Day & 0x1F;
  p[6] = t.Month & 0x0F;
  p[7] = t.Year & 0x7F;
}

// The same from the concentrator's clock, unmasked.
void Put_clock_time(uint8_t* p, const Slot_time& t) {
  p[0] = 0x40;
  Put16(p + 1, t.Milliseconds);
  p[3] = t.Minute;
  p[4] = t.Hour;
  p[5] = t.Day;
  p[6] = t.Month;
  p[7] = t.Year;
}

std::mutex& Object_lock(const Object_record& o) {
  static std::mutex locks[64];
  return locks[(reinterpret_cast<uintptr_t>(&o) / sizeof(Object_record)) % 64];
}

void Mark_failed(Shared<uint8_t>& failed) {
  failed = 1;
  // Repeated at the next Timer4 tick when the link is up, else at the next
  // connect: a record that failed on a live link is not left until a
  // reconnection that may never come.
  Resend_pending = 1;
}

// The send step of Send_object_to_server (main thread), without the
// object's lock: true when the record went out.
bool Send_object_record(const uint8_t* record, int length, int server) {
  Server_connection& c = connections[server];
  bool error = false;
  const Send_outcome r = Send_whole_frame(c, record, length, &error);
  if (error) {
    Close_connection(c);
    Enable_reconnect_timer(1);
    if (Second_server_configured()) Enable_reconnect_timer(2);
  }
  return r == Send_outcome::Sent;
}

// The record of one value-ring slot, built with the object's lock held; its
// length, 0 when the object or slot has none (rec holds Float_record_length).
int Build_object_record(uint8_t slot, Object_record& o, uint8_t* rec) {
  if (slot < 1 || slot > Ring_slots) return 0;
  char kind;
  if (o.TUUP == Type_AI || o.TUUP == Type_II)
    kind = 'A';
  else if (Is_digital_input_code(o.TUUP))
    kind = 'D';
  else if ((o.TUUP >= Type_BO_S_SE && o.TUUP <= Type_BO_D103) || o.TUUP == Type_BO_TIQO)
    kind = 'C';
  else
    return 0;
  const Ring_slot r = o.Object_value_ring.Get(slot);
  const int16_t newest_quality = o.Object_value_ring.Get(o.Newest_slot).quality;
  std::memset(rec, 0, Float_record_length);
  int off;
  int16_t quality;
  rec[3] = static_cast<uint8_t>(kind);
  rec[4] = 'a';
  Put32(rec + 5, static_cast<uint32_t>(Object_ID_code(o.MOOTMISE_ID, Own_concentrator_number)));
  if (kind == 'A') {
    // The value the acquisition worked out when it stored the slot, as the
    // live record carried it: converting the kept coding again here would
    // make the repeated record of one value differ from the live one.
    float v = To_float(o.Object_value_ring.Engineering_of(slot));
    if (o.TUUP == Type_AI) {
      quality = Limit_flags(o, 0, v);
      Quality_to_server_flags(quality, newest_quality);
      if (std::fabs(v) < o.NULLI_PIIR) {
        v = 0;
        quality = static_cast<int16_t>(quality | 0x10);
      }
    } else {
      quality = o.Quality_word;
    }
    Put32(rec + 9, std::bit_cast<uint32_t>(v));
    off = 13;
  } else {
    Put16(rec + 9, static_cast<uint16_t>(Truncate_to_int16(r.value)));
    quality = o.Quality_word;
    off = 11;
  }
  if (newest_quality & 0x40) quality = static_cast<int16_t>(static_cast<uint16_t>(quality) | 0x8000u);
  Put16(rec + off, static_cast<uint16_t>(quality));
  Put_slot_time(rec + off + 2, r.time);
  const int length = off + 11;
  rec[1] = static_cast<uint8_t>(length - 4);
  rec[length - 1] = 0xFF;
  return length;
}

// Standby owes the servers nothing: the object's failed marks go. True when
// the concentrator is Active and records are to be sent.
bool Active_or_clear(Object_record& o) {
  if (Station_active) return true;
  o.Server_send_failed[1] = 0;
  o.Server_send_failed[2] = 0;
  return false;
}

// The object being repeated to server 1 or 2 by the main thread, while its
// records go out without its lock: a value stored meanwhile joins the
// repetition instead of overtaking the older records on the wire.
std::atomic<const Object_record*> Resending[3] = {nullptr, nullptr, nullptr};

// Read once per stored value: an atomic pointer, no lock.
std::atomic<Change_record_sink*> Installed_sink{nullptr};

}  // namespace

// ---------------------------------------------------------------------------
// Sockets

Tcp_client* Server_socket(int connection) {
  Server_connection* c = Connection(connection);
  return c ? c->socket.get() : nullptr;
}

bool Server_socket_connected(int connection) {
  const Tcp_client* s = Server_socket(connection);
  return s && s->Connected();
}

bool Next_server_address() {
  if (Tcp_client* s3 = Server_socket(2)) s3->Set_address(Conf.second_server_ip, Conf.second_server_port);
  const std::string* address = &Conf.server_ip;
  int port = Conf.server_port;
  int wraps = 0;
  for (;;) {
    if (++Server_address_index > 4) {
      Server_address_index = 1;
      ++wraps;
    }
    switch (Server_address_index) {
      case 1: address = &Conf.server_ip; port = Conf.server_port; break;
      case 2: address = &Conf.server_ip2; port = Conf.server_port2; break;
      case 3: address = &Conf.server_ip_nw2; port = Conf.server_port_nw2; break;
      default: address = &Conf.reserv_server_ip_nw2; port = Conf.reserv_server_port_nw2; break;
    }
    if (Tcp_client* s1 = Server_socket(1)) s1->Set_address(*address, port);
    if (Configured(*address) || wraps >= 4) break;
  }
  return Configured(*address);
}

void Create_socket() {
  Pending_read_count[1] = 0;
  Pending_read_count[2] = 0;
  for (int n = 1; n <= 2; ++n) {
    Server_connection& c = connections[n];
    std::lock_guard<std::mutex> l(c.lock);
    if (c.socket && c.socket->Has_handle()) c.socket->Close();
    c.socket = std::make_unique<Tcp_client>(c.name);
    c.socket->Watch(Guarded_handler([] { Service_server_sockets(0); }));
    Reset_parser(c);
  }
  Tcp_client& s1 = *connections[1].socket;
  Tcp_client& s3 = *connections[2].socket;
  s3.Set_address(Conf.second_server_ip, Conf.second_server_port);
  if (First_server_configured()) {
    if (!s1.Active()) {
      Next_server_address();
      std::lock_guard<std::mutex> l(connections[1].lock);
      s1.Open();
    }
    if (Second_server_configured() && !s3.Active()) {
      std::lock_guard<std::mutex> l(connections[2].lock);
      s3.Open();
    }
  }
  Reconnect_tick_count[1] = 0;
  Reconnect_tick_count[2] = 0;
}

void Close_server_sockets() {
  Close_connection(connections[1]);
  Close_connection(connections[2]);
}

void Service_server_sockets(int wait_ms) {
  // The handlers send and may wait for the socket, never for the loop; a
  // call from inside one of them has nothing to add.
  static bool busy = false;
  if (busy) return;
  busy = true;
  struct Release {
    ~Release() { busy = false; }
  } release;
  Tcp_client::Wait_any({Server_socket(1), Server_socket(2)}, wait_ms);
  for (int n = 1; n <= 2; ++n) {
    // A few events each, so that an error and the end after it, or a
    // connect and the first bytes, are taken in one go; bounded, so that a
    // flooding server cannot keep the loop here.
    for (int i = 0; i < 4 && Service_connection(n); ++i) {
    }
  }
}

void ClientSocket1Connect() { On_connect(1); }
void ClientSocket1Disconnect() { On_disconnect(1); }
void ClientSocket1Error(Socket_error_kind kind, int& code) { On_error(1, kind, code); }
void ClientSocket3Connect() { On_connect(2); }
void ClientSocket3Disconnect() { On_disconnect(2); }
void ClientSocket3Error(Socket_error_kind kind, int& code) { On_error(2, kind, code); }

void Process_client_socket_messages(int count, int connection, uint8_t& frame_length,
                                    uint8_t& frame_fill, uint8_t* frame, const uint8_t* receive_area) {
  constexpr uint8_t Length_max = Server_frame_max - 4;
  bool logged = false;
  // Looking for a start inside octets already given up: a lying length met
  // there is part of the same bad frame, not one more to log.
  bool scanning = false;
  // A collected start that cannot be a frame gives up only its first octet:
  // the next frame may begin inside it, and commands behind it are taken.
  auto resync = [&] {
    std::memmove(frame, frame + 1, frame_fill - 1);
    --frame_fill;
    scanning = true;
  };
  for (int i = 0; i < count; ++i) {
    if (frame_fill >= Server_frame_buffer_size) frame_fill = 0;  // cannot happen: kept below 30
    frame[frame_fill++] = receive_area[i];
    for (;;) {
      if (frame_fill == 0) {
        scanning = false;
        break;
      }
      if (frame[0] != 0x00) {  // garbage before a frame start
        resync();
        continue;
      }
      if (frame_fill < 2) break;
      if (frame[1] > Length_max) {
        // No frame of the link is this long: invalid at once.
        if (!logged && !scanning) {
          const Tcp_client* s = Server_socket(connection);
          Write_cs_log("Incorrect message from Server socket " + (s ? s->Address() : std::string()));
          logged = true;
        }
        resync();
        continue;
      }
      frame_length = static_cast<uint8_t>(frame[1] + 4);
      if (frame_fill < frame_length) break;
      if (frame[frame_length - 1] != 0xFF) {  // no end marker where the length puts it
        resync();
        continue;
      }
      uint8_t whole[Server_frame_max];
      std::memcpy(whole, frame, frame_length);
      // The handlers read fixed offsets: a short frame must not hand them
      // the bytes of an earlier, longer one.
      std::memset(whole + frame_length, 0, Server_frame_max - frame_length);
      // Octets collected behind it while looking for a start come next.
      std::memmove(frame, frame + frame_length, frame_fill - frame_length);
      frame_fill = static_cast<uint8_t>(frame_fill - frame_length);
      scanning = false;
      Dispatch_server_message(whole, connection);
    }
  }
  if (frame_fill < 2) frame_length = 0;
}

// ---------------------------------------------------------------------------
// Senders

bool Send_to_server_socket(const uint8_t* frame, int length, int connection) {
  Server_connection* c = Connection(connection);
  if (!c || !frame || length <= 0) return false;
  return Send_whole_frame(*c, frame, length, nullptr) == Send_outcome::Sent;
}

void Socket_send_retry(const uint8_t* record, int length, int connection, Shared<uint8_t>& failed) {
  Server_connection* c = Connection(connection);
  if (!c || !record || length <= 0 ||
      Send_whole_frame(*c, record, length, nullptr, false) != Send_outcome::Sent)
    Mark_failed(failed);
}

Change_record_sink& No_change_records() {
  struct Dropping final : Change_record_sink {
    void Record(char, int16_t, const Object_record&, float, uint8_t) override {}
  };
  static Dropping sink;
  return sink;
}

void Set_change_record_sink(Change_record_sink* sink) { Installed_sink.store(sink, std::memory_order_release); }

void Send_value_to_servers(char kind, int16_t quality, Object_record& o, float value,
                           uint8_t time_from_slot) {
  if (Change_record_sink* sink = Installed_sink.load(std::memory_order_acquire)) {
    sink->Record(kind, quality, o, value, time_from_slot);
    return;
  }
  std::lock_guard<std::mutex> l(Object_lock(o));
  o.Quality_word = quality;
  if (!Station_active) {
    // A Standby period owes the servers nothing: the partner sent these.
    for (int server = 1; server <= 2; ++server) {
      o.Server_send_failed[server] = 0;
      o.Server_missed_count[server] = 0;
      o.Server_sent_slot[server] = o.Newest_slot.load();
    }
    return;
  }
  uint8_t rec[Float_record_length] = {};
  int off;
  int16_t extra = 0;
  rec[3] = static_cast<uint8_t>(kind);
  rec[4] = 'a';
  Put32(rec + 5, static_cast<uint32_t>(Object_ID_code(o.MOOTMISE_ID, Own_concentrator_number)));
  if (kind == 'A' || kind == 'I' || kind == '+') {
    // The caller gives the engineering value, converted once where it was
    // decoded; it goes out as given.
    float v = value;
    if (o.TUUP == Type_AI) {
      extra = Limit_flags(o, 0, v);
      if (std::fabs(v) < o.NULLI_PIIR) {
        v = 0;
        extra = static_cast<int16_t>(extra | 0x10);
      }
    }
    Put32(rec + 9, std::bit_cast<uint32_t>(v));
    off = 13;
  } else if (kind == 'C' || kind == 'D') {
    Put16(rec + 9, static_cast<uint16_t>(Truncate_to_int16(value)));
    off = 11;
  } else {
    return;
  }
  Put16(rec + off, static_cast<uint16_t>(quality | extra));
  const uint8_t newest = o.Newest_slot;
  if (kind == '+') {
    // A record without a time: the closing byte follows the quality.
  } else if (time_from_slot) {
    Put_slot_time(rec + off + 2, o.Object_value_ring.Get(newest).time);
  } else {
    const Slot_time now = Slot_time_from_clock(Current_time_record.Get());
    Put_clock_time(rec + off + 2, now);
    if (newest >= 1 && newest <= Ring_slots) o.Object_value_ring.Time[newest] = now;
  }
  const int length = kind == '+' ? off + 3 : off + 11;
  rec[1] = static_cast<uint8_t>(length - 4);
  rec[length - 1] = 0xFF;
  for (int server = 1; server <= 2; ++server) {
    if (server == 2 && !Second_server_configured()) break;
    if (Resending[server].load() == &o)
      Mark_failed(o.Server_send_failed[server]);  // goes out with the repetition, in its order
    else
      Socket_send_retry(rec, length, server, o.Server_send_failed[server]);
    if (!o.Server_send_failed[server]) {
      // The record carried the newest slot: nothing before it is owed.
      o.Server_sent_slot[server] = newest;
    } else if (o.Server_missed_count[server] < std::numeric_limits<uint16_t>::max()) {
      o.Server_missed_count[server] += 1;
    }
  }
}

void Send_object_to_server(uint8_t slot, Object_record& o, int server) {
  if (server != 1 && server != 2) return;
  uint8_t rec[Float_record_length];
  int length = 0;
  {
    std::lock_guard<std::mutex> l(Object_lock(o));
    if (!Active_or_clear(o)) return;
    length = Build_object_record(slot, o, rec);
    if (length == 0 || (server == 2 && !Second_server_configured())) return;
    // Set under the lock: a record built after this one cannot overtake it.
    Resending[server] = &o;
  }
  const bool sent = Send_object_record(rec, length, server);
  Resending[server] = nullptr;
  if (sent) return;
  std::lock_guard<std::mutex> l(Object_lock(o));
  Mark_failed(o.Server_send_failed[server]);
}

namespace {
// Records that the repetition of one object could not send: the ring kept
// only the last Ring_slots of them.
int Lost_records = 0;
}  // namespace

void send_the_meantime_www_messages() {
  if (!Resend_pending || Object_count <= 0) return;
  Resend_pending = 0;
  int objects = 0;
  int records = 0;
  for (int32_t p = 1; p <= Object_count; ++p) {
    Object_record* o = Object_at(p);
    if (!o) break;
    for (int server = 1; server <= 2; ++server) {
      if (!o->Server_send_failed[server] || !Server_socket_connected(server)) continue;
      Lost_records = 0;
      Resend_object_to_server(server, *o);
      if (Lost_records > 0) {
        ++objects;
        records += Lost_records;
      }
    }
  }
  // Once per repetition, so a long outage leaves one trace, not one a record.
  if (records > 0) Write_cs_log("Change records lost while the server link was down, objects & records :", objects, records);
}

namespace {
// One round of a repetition: the records built under the object's lock, each
// with the slot it carries (0 for the newest value of an analog object).
// Slots that are not repeated (interrogated ones) have length 0.
struct Resend_batch {
  struct Entry {
    uint8_t slot;
    int length;
    uint8_t rec[Float_record_length];
  };
  Entry entries[Ring_slots];
  int count = 0;
  bool ring_order = false;  // digital: the mark moves past each slot sent
};

// Builds the next round with the object's lock held.
void Build_resend_batch(int server, Object_record& o, Resend_batch& b) {
  b.count = 0;
  const uint8_t newest = o.Newest_slot;
  const int missed = o.Server_missed_count[server];
  o.Server_missed_count[server] = 0;
  // The slots from the mark to the newest; a count of misses that reached
  // the ring's length means the newest slot has lapped the mark: every slot
  // is a missed one, and what came before them is gone.
  int owed = o.Server_sent_slot[server] >= 1 && o.Server_sent_slot[server] <= Ring_slots
                 ? (newest - o.Server_sent_slot[server] + Ring_slots) % Ring_slots
                 : 0;
  if (missed >= Ring_slots) owed = Ring_slots;
  b.ring_order = Is_digital_input_code(o.TUUP) && owed > 0 && newest >= 1 && newest <= Ring_slots;
  if (!b.ring_order) {
    Resend_batch::Entry& e = b.entries[b.count++];
    e.slot = 0;
    e.length = Build_object_record(newest, o, e.rec);
    return;
  }
  if (missed > Ring_slots) Lost_records += missed - Ring_slots;
  if (owed == Ring_slots) o.Server_sent_slot[server] = newest;
  uint8_t s = o.Server_sent_slot[server];
  for (int i = 0; i < owed; ++i) {
    s = Slot_after(s);
    Resend_batch::Entry& e = b.entries[b.count++];
    e.slot = s;
    e.length = 0;
    const Ring_slot r = o.Object_value_ring.Get(s);
    if (r.cause == 3 || r.cause == 14) {
      if (r.time.Source == Slot_source_device) o.Quality_word |= static_cast<int16_t>(0x0001);
      e.length = Build_object_record(s, o, e.rec);
    }
  }
}
}  // namespace

void Resend_object_to_server(int server, Object_record& o) {
  if (server != 1 && server != 2) return;
  // The records are built under the object's lock and sent after it is
  // released: a server that does not read holds the main thread in its
  // waits for room, never a thread that stores a value of this object (or
  // of a status object under Status_object_lock). A value stored while the
  // records go out is counted as missed and taken by the next round, so
  // the server still gets the object's changes in ring order.
  Resend_batch batch;
  // Each round ends with what was missed during the one before; bounded,
  // so that a writer storing faster than the server takes cannot keep the
  // main thread here (its records stay marked for the next repetition).
  for (int round = 0; round <= Ring_slots; ++round) {
    {
      std::lock_guard<std::mutex> l(Object_lock(o));
      if (!o.Running) {
        Resend_pending = 1;
        return;
      }
      if (!Active_or_clear(o)) return;
      o.Server_send_failed[server] = 0;
      Build_resend_batch(server, o, batch);
      if (!(server == 2 && !Second_server_configured())) Resending[server] = &o;
    }
    int done = 0;
    bool failed = false;
    if (server == 1 || Second_server_configured()) {
      for (; done < batch.count; ++done) {
        const Resend_batch::Entry& e = batch.entries[done];
        if (e.length > 0 && !Send_object_record(e.rec, e.length, server)) {
          failed = true;
          break;
        }
      }
    } else {
      done = batch.count;
    }
    Resending[server] = nullptr;
    std::lock_guard<std::mutex> l(Object_lock(o));
    // The mark moves past a slot only once it went out (or is not one to
    // repeat): a send that fails leaves the rest for the next connection.
    if (batch.ring_order)
      for (int i = 0; i < done; ++i) o.Server_sent_slot[server] = batch.entries[i].slot;
    if (failed) {
      Mark_failed(o.Server_send_failed[server]);
      const int left = batch.ring_order ? batch.count - done : 0;
      const int total = o.Server_missed_count[server] + left;
      o.Server_missed_count[server] =
          static_cast<uint16_t>(std::min<int>(total, std::numeric_limits<uint16_t>::max()));
      return;
    }
    // Nothing stored meanwhile: the server has everything.
    if (!o.Server_send_failed[server] || round == Ring_slots) break;
  }
  std::lock_guard<std::mutex> l(Object_lock(o));
  if (o.Server_send_failed[1] || o.Server_send_failed[2]) Resend_pending = 1;
}

void Set_server_send_wait_ms(int ms) { Send_wait_ms = ms < 0 ? Server_send_wait_ms : ms; }

void Reset_server_link() {
  for (int n = 1; n <= 2; ++n) {
    Server_connection& c = connections[n];
    std::lock_guard<std::mutex> l(c.lock);
    c.socket.reset();
    Reset_parser(c);
    Pending_read_count[n] = 0;
    Reconnect_tick_count[n] = 0;
  }
  Server_address_index = 0;
  Resend_pending = 0;
}

// ---------------------------------------------------------------------------
// The main window's handlers of the link

namespace {
// Timer3Timer (connection 1) and Timer3_2Timer (connection 2).
void Reconnect_attempt(int n, Timer_component& timer) {
  if (Startup_busy || Refresh_busy) return;
  if (++Reconnect_tick_count[n] < 2) return;
  Reconnect_tick_count[n] = 0;
  if (n == 1 ? !First_server_configured() : !Second_server_configured()) return;
  Server_connection& c = connections[n];
  Tcp_client* s = c.socket.get();
  if (!s) return;
  if (!s->Active()) {
    if (n == 1)
      Next_server_address();
    else
      s->Set_address(Conf.second_server_ip, Conf.second_server_port);
    {
      std::lock_guard<std::mutex> l(c.lock);
      s->Open();
    }
    if (s->Connected()) timer.Set_enabled(false);
  } else if (!s->Connected()) {
    Close_connection(c);
    if (n == 1) Write_cs_log("* ClientSocket1.Close #1");
  } else {
    timer.Set_enabled(false);
  }
}
}  // namespace

void Server_reconnect_tick(int n) {
  if (Timer_component* t = Reconnect_timer(n)) Reconnect_attempt(n, *t);
}

void Keep_alive_message() {
  const uint8_t frame[6] = {0x00, 0x02, 0x00, 'z', Own_concentrator_number, 0xFF};
  for (int n = 1; n <= 2; ++n) {
    Server_connection& c = connections[n];
    Timer_component* timer = Reconnect_timer(n);
    if (!c.socket || !c.socket->Active()) {
      if (timer) timer->Set_enabled(true);
      continue;
    }
    const char* note = nullptr;
    try {
      if (Send_whole_frame(c, frame, sizeof frame, nullptr) == Send_outcome::Failed)
        note = "* ClientSocket1.Close #3";
    } catch (const std::exception&) {
      note = "* ClientSocket1.Close #2";
    }
    if (!note) continue;
    if (n == 1) Write_cs_log(note);
    Close_connection(c);
    if (timer) timer->Set_enabled(true);
  }
}

void Server_socket_read(int n) { Read_server_socket(n); }

void Timer4_duties() {
  if (Recreate_sockets_request) {
    Recreate_sockets_request = 0;
    if (Timer_component* t = Reconnect_timer(1)) t->Set_enabled(false);
    if (Timer_component* t = Reconnect_timer(2)) t->Set_enabled(false);
    Write_cs_log("Recreate sockets to Server");
    Create_socket();
    return;
  }
  send_the_meantime_www_messages();
  Reload_from_replace_folder();
  Main_loop().Process_pending();
  // The threads are being stopped (a reload just began) or the program ends:
  // the reconnect timers that the stop turned off stay off until the restart.
  if (Threads_stopping || Program_end_begun()) return;
  if (!Server_socket_connected(1)) Enable_reconnect_timer(1);
  if (Second_server_configured() && !Server_socket_connected(2)) Enable_reconnect_timer(2);
}

bool Server_socket_active(int server) {
  const Tcp_client* s = Server_socket(server);
  return s && s->Active();
}
