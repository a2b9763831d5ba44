/*
 * Accepts TCP connections from devices and ties each to a channel, either by the peer's address at
 * connect or by the number sent with a "CONNECT" line. Once tied, received octets go into the
 * channel's entry in channel_map and the channel's IEC_acq_threads member is woken;
 * GPRS_take_received hands the octets out. The connections live in one Tcp_connection_table, whose
 * hooks call the functions here for connect, read, failed write and end. An entry and its
 * connection point at each other by handle and channel number, so Register and Unregister must
 * keep both sides in step. Each entry has its own lock.
 */
#include "upper/GPRS_server.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/Channel_table.h"
#include "core/Logs.h"
#include "core/Object_updates.h"
#include "core/Protocol_codes.h"
#include "core/Settings_file.h"
#include "core/Shutdown.h"
#include "core/Threads.h"
#include "core/Ticks.h"
#include "platform/Clock.h"
#include "platform/Tcp_server.h"
#include "upper/Tcp_connection_table.h"

namespace {

constexpr int Max_connections = 150;
constexpr int Receive_octets = 5000;
constexpr int Registration_number_digits = 6;
constexpr int Number_offset = 9;  // from the start of "CONNECT" to the number
// Up to this many octets from the start of "CONNECT" count as the word without its number, which
// is then expected in a later read.
constexpr int Connect_alone_length = 10;

// State kept with each connection. The number stays 0 for a connection registered by address, so
// such a connection has no number to log or filter by.
struct Live_connection : Table_connection {
  int channel = 0;  // registered to, 0 none
  int32_t device_number = 0;
  bool connect_pending = false;
};

// A channel's entry: its connection and the octets received for it.
struct Channel_entry {
  // Guards the other fields. It is not recursive, so nothing that looks the channel up again, such
  // as Connection_of_channel or Unregister, may be called while it is held.
  std::mutex lock;
  int32_t handle = -2;
  bool registered = false;
  int count = 0;
  uint8_t received[Receive_octets] = {};
};

std::string listen_address = "0.0.0.0";
// Indexed by channel number from 1; entry 0 belongs to no channel.
Channel_entry channel_map[Channel_count + 1];

// Declared ahead because the hooks it is built with call functions that themselves need the table.
Tcp_connection_table& Table();

// The cast holds because the table's factory hook makes nothing but Live_connection objects. A
// null pointer stays null.
Live_connection* Live(Table_connection* c) { return static_cast<Live_connection*>(c); }

bool Gprs_code(uint8_t c) { return Is_iec_gprs_code(c) || c == Protocol_meter_gprs; }

std::string Without_blanks(const std::string& s) {
  std::string out;
  for (char ch : s)
    if (ch != ' ') out += ch;
  return out;
}

int Position(const Live_connection* c) { return Table().Position(c); }

Live_connection* Connection_of_handle(int32_t handle) { return Live(Table().Find(handle)); }

// Goes from channel to handle to connection, and gives null for a channel out of range, not
// registered, or whose handle the table no longer finds. The entry's lock is released on return
// and does not cover later use of the pointer.
Live_connection* Connection_of_channel(int channel) {
  if (channel < 1 || channel > Channel_count) return nullptr;
  Channel_entry& e = channel_map[channel];
  std::lock_guard<std::mutex> l(e.lock);
  if (!e.registered) return nullptr;
  return Connection_of_handle(e.handle);
}

// To the main window's memo with gprs_debug_window, to the byte trace while
// it runs.
void Trace(const char* arrow, const Live_connection& c, const uint8_t* data, int n) {
  if ((!GPRS_log_started && !Conf.gprs_debug_window) || n <= 0) return;
  // A connection still without a number has 0 here, so with a filter set its "CONNECT" exchange is
  // not traced.
  if (Conf.gprs_log_dev_no != 0 && Conf.gprs_log_dev_no != c.device_number) return;
  const Time_record t = Sys_clock().Local_now();
  std::string line = std::to_string(t.wHour) + ":" + std::to_string(t.wMinute) + ":" + std::to_string(t.wSecond) +
                     "." + std::to_string(t.wMilliseconds) + arrow + std::to_string(c.device_number) + arrow;
  // Two hex digits, a blank and the closing zero: octet 0x0A becomes "0A ".
  char hex[4];
  for (int i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%02X ", data[i]);
    line += hex;
  }
  if (Conf.gprs_debug_window) Add_memo1_line(line);
  if (GPRS_log_started) Write_comm_log_line(line);
}

// The channel forgets the connection: its map entry, its octets and its
// connection status object.
void Unregister(Live_connection& c) {
  if (c.channel < 1) return;
  const int ch = c.channel;
  // Cleared first, so a second call for the same connection returns at once.
  c.channel = 0;
  Channel_entry& e = channel_map[ch];
  {
    std::lock_guard<std::mutex> l(e.lock);
    // The entry may already hold another connection's handle; that registration, its octets and
    // its status must then stay.
    if (e.handle != c.Handle()) return;
    e.registered = false;
    e.handle = -2;
    e.count = 0;
  }
  Set_BI_status_object(Channel_table[ch].OLEMASOLU_BI_IEC_S, 0);
  IEC_acq_threads[ch].Wake();
}

// The table's hooks: the connection's end and a write that ended it.
void Connection_closing(Live_connection& c) {
  Write_cs_log("GPRS Socket Disconnect " + c.Peer() + " ", 0, Position(&c));
  Unregister(c);
}

void Send_failed(Live_connection& c, Send_failure why, int error) {
  if (why == Send_failure::Failed)
    Write_cs_log("GPRS Socket Error Send " + std::to_string(error), c.device_number, Position(&c));
  else  // a device that stops reading would hold an ever longer queue
    Write_cs_log("GPRS Socket send backlog overflow " + c.Peer() + " ", c.device_number, Position(&c));
}

void Drop_connection(Live_connection* c) { Table().Drop(c); }

// Ties the connection to the channel. The older connection is dropped before the entry is filled,
// so that its Unregister cannot clear the new registration.
void Register(Live_connection& c, int ch, int32_t number) {
  const int s = Position(&c);
  // A channel holds one connection: an older one is closed, and both peers
  // are named, since a second device answering for the channel is a fault
  // worth finding.
  if (Live_connection* old = Connection_of_channel(ch); old && old != &c) {
    Write_cs_log("GPRS Socket replaced " + old->Peer() + " by " + c.Peer() + " ", ch, s);
    Write_cs_log("GPRS Socket close by program ", 0, Position(old));
    Drop_connection(old);
  }
  Channel_record& rec = Channel_table[ch];
  rec.Alive_check = 0;
  // Marked before the first octet of the new connection can be taken, so
  // that the thread never reads it into the old session.
  IEC_acq_threads[ch].New_GPRS_connection = 1;
  {
    Channel_entry& e = channel_map[ch];
    std::lock_guard<std::mutex> l(e.lock);
    e.handle = c.Handle();
    e.registered = true;
    // Octets left from the previous connection must not run into the new one's.
    e.count = 0;
  }
  c.channel = ch;
  c.device_number = number;
  if (number == 0) Write_cs_log("GPRS Socket registered " + c.Peer() + " ", 0, s);
  else Write_cs_log("GPRS Socket registered #", number, s);
  rec.Link_countdown = 6;
  // The star goes out through the channel, so the entry must already be filled for the write to
  // find this connection.
  if (Is_meter_code(rec.Protocol_code)) {
    const uint8_t star = '*';
    GPRS_Socket1_Client_Write(ch, &star, 1);
  }
  Set_BI_status_object(rec.OLEMASOLU_BI_IEC_S, 1);
  IEC_acq_threads[ch].Wake();
}

// Registration by the number of a "CONNECT" line; false: the connection is
// to be closed.
bool Register_by_number(Live_connection& c, const uint8_t* data, int n) {
  const std::string text(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  const size_t at = text.find("CONNECT");
  std::string number_text;
  if (at != std::string::npos) {
    // "CONNECT" and two line-end octets make 9, so the number is awaited. With "123456" behind
    // them the length is 15, and the six characters from offset 9 are taken.
    if (text.size() - at <= static_cast<size_t>(Connect_alone_length)) {
      c.connect_pending = true;
      return true;
    }
    number_text = text.substr(at + Number_offset, Registration_number_digits);
  } else if (c.connect_pending) {
    // The read after a lone "CONNECT" must begin with the number itself, as no offset is skipped.
    number_text = text.substr(0, Registration_number_digits);
  }
  c.connect_pending = false;
  char* end = nullptr;
  const long v = number_text.empty() ? 0 : std::strtol(number_text.c_str(), &end, 10);
  // Parsing stops at the first character that is no digit, so "12345" and a line end give 12345.
  // No digits, zero, a negative or a value beyond 32 bits all become 0, which matches no channel.
  const int32_t number = (end && end != number_text.c_str() && v > 0 && v <= INT32_MAX) ? static_cast<int32_t>(v) : 0;
  if (number > 0)
    for (int ch = 1; ch <= Channel_count; ++ch) {
      const Channel_record& rec = Channel_table[ch];
      if (!rec.In_use || !Gprs_code(rec.Protocol_code)) continue;
      if (std::atoi(rec.TELEFONI_NR.c_str()) != number) continue;
      Register(c, ch, number);
      return true;
    }
  Write_cs_log("GPRS - Unsuccessful Registration ", number, Position(&c));
  return false;
}

// false: the connection is to be closed.
bool Client_connect(Live_connection& c) {
  const int s = Position(&c);
  Write_cs_log("GPRS Socket Connect " + c.Peer() + " ", 0, s);
  if (s < 0 || s >= Max_connections) {
    Write_cs_log("GPRS Server Socket Unsuccessful Connect " + c.Peer() + " ", 0, s);
    return false;
  }
  bool any_address = false;
  for (int ch = 1; ch <= Channel_count; ++ch) {
    const Channel_record& rec = Channel_table[ch];
    if (!rec.In_use || !Gprs_code(rec.Protocol_code) || rec.TELEFONI_NR.find('.') == std::string::npos) continue;
    any_address = true;
    if (Without_blanks(rec.TELEFONI_NR) == Without_blanks(c.Peer())) {
      Register(c, ch, 0);
      return true;
    }
  }
  if (any_address) {
    Write_cs_log("GPRS Server Socket Unsuccessful Connect, wrong IP " + c.Peer() + " ", 0, s);
    return false;
  }
  return true;  // waits for its "CONNECT" line
}

// Reads what the connection has, into the channel's entry while there is
// room; the rest waits in the socket until the thread has taken its octets.
void Client_read(Live_connection* c) {
  uint8_t buf[Receive_octets];
  int room = Receive_octets;
  if (c->channel > 0) {
    Channel_entry& e = channel_map[c->channel];
    std::lock_guard<std::mutex> l(e.lock);
    // Reading no more than fits keeps the surplus in the socket: with 4800 octets waiting, at most
    // 200 are received.
    room = Receive_octets - e.count;
  }
  if (room <= 0) {
    Table().Hold_read(*c, true);
    return;
  }
  const int n = Table().Receive(*c, buf, room);
  // Nothing to read just now is no end of the connection, so it must be told apart before the test
  // below, which drops it.
  if (n == Tcp_connection::Would_block) return;
  if (n <= 0) {
    if (n == Tcp_connection::Failed)
      Write_cs_log("GPRS Unsuccessful receive ", c->device_number, Position(c));
    Drop_connection(c);
    return;
  }
  Trace(" <- ", *c, buf, n);
  // The whole read that registers a connection is used up here; none of it reaches the channel's
  // entry.
  if (c->channel == 0) {
    if (!Register_by_number(*c, buf, n)) {
      Drop_connection(c);
    }
    return;
  }
  const int ch = c->channel;
  Channel_entry& e = channel_map[ch];
  {
    std::lock_guard<std::mutex> l(e.lock);
    // The lock was free during the receive, so the count is read afresh. The thread may have taken
    // octets meanwhile, which only makes more room.
    const int take = std::min(n, Receive_octets - e.count);
    std::memcpy(e.received + e.count, buf, static_cast<size_t>(take));
    e.count += take;
  }
  Table().Hold_read(*c, false);
  IEC_acq_threads[ch].Wake();
}

Tcp_connection_table& Table() {
  // Never destroyed: nothing of it is left to the program's static end,
  // past the loop its notifiers belong to.
  static Tcp_connection_table& table = *new Tcp_connection_table(Tcp_connection_table::Hooks{
      [] { return std::make_unique<Live_connection>(); },
      [](Table_connection& c) { return Client_connect(*Live(&c)); },
      [](Table_connection& c) { Client_read(Live(&c)); },
      [](Table_connection& c, Send_failure why, int error) { Send_failed(*Live(&c), why, error); },
      [](Table_connection& c) { Connection_closing(*Live(&c)); },
      nullptr});
  return table;
}

}  // namespace

// Drops from the back until the table is empty, then clears the entries, including those that no
// connection's end has cleared.
void Reset_gprs_tables() {
  while (Table().Count() > 0) Drop_connection(Live(Table().Connections().back().get()));
  for (int ch = 0; ch <= Channel_count; ++ch) {
    Channel_entry& e = channel_map[ch];
    std::lock_guard<std::mutex> l(e.lock);
    e.handle = -2;
    e.registered = false;
    e.count = 0;
  }
}

void Set_gprs_listen_address(const std::string& address) { listen_address = address; }
int Gprs_port() { return Table().Port(); }
int Gprs_connection_count() { return Table().Count(); }

bool Open_gprs_socket(int port) {
  Close_gprs_socket();
  // A port above 32767 stored in a signed 16-bit key reads as negative: -5536 becomes 60000 again.
  if (port < 0 && port >= INT16_MIN) port = static_cast<uint16_t>(port);  // from the 16-bit signed key
  return Table().Listen(listen_address, port);
}

void Close_gprs_socket() { Table().Close(); }

void Poll_gprs_socket(int wait_ms) { Table().Poll(wait_ms); }

bool GPRS_channel_registered(int channel) {
  if (channel < 1 || channel > Channel_count) return false;
  Channel_entry& e = channel_map[channel];
  std::lock_guard<std::mutex> l(e.lock);
  return e.registered;
}

int32_t GPRS_device_number(int channel) {
  const Live_connection* c = Connection_of_channel(channel);
  return c ? c->device_number : 0;
}

// Moves up to max of the oldest octets out and shifts the rest to the front. With 10 waiting and
// max 4, it returns 4 and leaves 6, in order.
int GPRS_take_received(int channel, uint8_t* out, int max) {
  if (channel < 1 || channel > Channel_count || max <= 0) return 0;
  Channel_entry& e = channel_map[channel];
  std::lock_guard<std::mutex> l(e.lock);
  const int n = std::min(e.count, max);
  if (n <= 0) return 0;
  std::memcpy(out, e.received, static_cast<size_t>(n));
  std::memmove(e.received, e.received + n, static_cast<size_t>(e.count - n));
  e.count -= n;
  return n;
}

int GPRS_waiting_count(int channel) {
  if (channel < 1 || channel > Channel_count) return 0;
  Channel_entry& e = channel_map[channel];
  std::lock_guard<std::mutex> l(e.lock);
  return e.count;
}

// Forgets only what is already in the entry; octets still in the socket arrive with a later read.
void GPRS_drop_received(int channel) {
  if (channel < 1 || channel > Channel_count) return;
  Channel_entry& e = channel_map[channel];
  std::lock_guard<std::mutex> l(e.lock);
  e.count = 0;
}

bool GPRS_Socket1_Client_Write(int channel, const uint8_t* data, int length) {
  Live_connection* c = Connection_of_channel(channel);
  // The thread saw the channel registered; its connection went before the
  // write came to be sent.
  if (!c || !c->Writer()->Open()) {
    // The range is tested before Channel_table is indexed, since a channel out of range also
    // arrives here as a null connection.
    if (Conf.gprs_debug_window && channel >= 1 && channel <= Channel_count &&
        Gprs_code(Channel_table[channel].Protocol_code))
      Add_memo1_line("Not Connected!");
    return false;
  }
  if (length <= 0) return false;
  Trace(" -> ", *c, data, length);
  return Table().Write(*c, data, length);
}

// Resumes a read that was held because the entry was full. A connection not held is left to the
// table's own read hook.
void GPRS_Socket1_Client_Read(int channel) {
  Live_connection* c = Connection_of_channel(channel);
  if (c && c->Read_held()) Client_read(c);
}

void GPRS_Socket1_disconnect_client(int channel) {
  Live_connection* c = Connection_of_channel(channel);
  if (!c) return;
  // Logged before the drop, while the connection still has its position in the table.
  Write_cs_log("GPRS Socket close by program ", 0, Position(c));
  Drop_connection(c);
}

void Count_down_GPRS_settle_times() {}

void Adjust_gprs_socket_indexes() { GPRS_adjust_failures = 0; }
