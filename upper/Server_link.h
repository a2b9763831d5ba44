// The server link: the concentrator's own TCP client connections to up to
// two upper servers, ClientSocket1 (the first server, at one of four
// addresses tried in turn) and ClientSocket3 (a second, parallel server), the
// frames on them, the keep-alive, the reconnect and re-creation, and the
// change records that carry every value change to the servers.
//
// Connections are numbered by their server: 1 ClientSocket1, 2 ClientSocket3.
//
// Frames (both directions): 0x00, L, 0x00, two command letters, L - 2 bytes
// of fields (little-endian), 0xFF; L + 4 bytes, at most 30.
//
// Threads: the sockets, their events, the timers and the reading run on the
// main thread. Change records are sent by the thread that stored the value.
// Every send of a connection goes through one lock of that connection, held
// for a whole frame, which the closing and re-creation of the socket take
// too: frames never interleave, a frame that was begun is either finished or
// the connection is ended (a cut frame never stays on the wire), and a
// socket object is never closed or freed under a sender. Per object, the
// building and sending of a record and the repetition of missed records run
// under one short lock, so the storing thread and the main thread never
// interleave their sends and slot marks of one object.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/Shared.h"
#include "upper/Server_messages.h"

struct Object_record;
class Tcp_client;

constexpr int Server_receive_area_size = 10000;  // one read takes at most this
constexpr int Server_frame_buffer_size = 32;     // at least Server_frame_max
constexpr int Keep_alive_interval_ms = 3000;
// How long one retry of a send waits for room on the socket; 10 retries
// bound a send.
constexpr int Server_send_wait_ms = 10;
constexpr int Server_send_retries = 10;

// Which of the four first-server addresses ClientSocket1 uses (1..4; 0
// before the first choice). Main thread.
extern uint16_t Server_address_index;
// Ticks of each reconnect timer since its last attempt: [1] Timer3, [2]
// Timer3_2. Main thread.
extern int32_t Reconnect_tick_count[3];
// Some object has a failed record to repeat.
extern Shared<uint8_t> Resend_pending;

// Closes and frees both client sockets and creates them again; opens
// ClientSocket1 (and ClientSocket3 when a second server is configured) when
// one of the first server's four addresses is configured. Main thread.
void Create_socket();
// Closes both connections (end of the program). Main thread.
void Close_server_sockets();

// The work of the main window's server-link timers (main thread): a
// reconnect attempt of connection 1 (Timer3) or 2 (Timer3_2); the keep-alive
// frame on both connections (keepaliveTimer, and after a connect); the
// deferred read of connection n (ClientSocket1Read, ClientSocket3Read);
// Timer4's re-creation of the sockets, queued messages and replacement-folder
// check.
void Server_reconnect_tick(int n);
void Keep_alive_message();
void Server_socket_read(int n);
void Timer4_duties();
// The socket of server 1 (ClientSocket1) or 2 (ClientSocket3) is active
// (opened and not closed).
bool Server_socket_active(int server);
// Sets ClientSocket3 to the second server and ClientSocket1 to the next
// configured first-server address; true when that address is configured.
bool Next_server_address();

// The socket of a connection (nullptr before Create_socket). Main thread.
Tcp_client* Server_socket(int connection);
bool Server_socket_connected(int connection);

// Looks at both sockets and runs the handlers of what happened (connect,
// disconnect, error, read), after waiting at most wait_ms for something to
// happen (0: only looks). The Qt loop calls it whenever a socket has news;
// tests call it in bounded loops. Main thread.
void Service_server_sockets(int wait_ms);

// Event handlers of the client sockets. Error: kind is the socket layer's
// error kind; the code is cleared (set to 0) so that nothing else reacts to
// it.
enum class Socket_error_kind : uint8_t { General, Send, Receive, Connect, Disconnect, Accept, Other };
void ClientSocket1Connect();
void ClientSocket1Disconnect();
void ClientSocket1Error(Socket_error_kind kind, int& code);
void ClientSocket3Connect();
void ClientSocket3Disconnect();
void ClientSocket3Error(Socket_error_kind kind, int& code);

// The frame parser: the count bytes of receive_area, continuing the frame
// that frame_fill and frame_length describe (both kept between reads; fill 0
// waits for a frame start; frame holds the bytes collected). Every complete
// frame whose last byte is 0xFF goes to Dispatch_server_message with the
// connection. A start that cannot be a frame (a length octet above 26, logged
// once per read with "Incorrect message from Server socket " and the
// server's address, or no 0xFF where the length puts the end) is dropped by
// one octet: parsing resumes at the next position where a valid frame can
// start, so the frames behind it are still taken. frame must hold
// Server_frame_buffer_size bytes.
void Process_client_socket_messages(int count, int connection, uint8_t& frame_length,
                                    uint8_t& frame_fill, uint8_t* frame, const uint8_t* receive_area);

// Senders. Each sends one whole frame under the connection's lock.
// Replies (main thread): gives up silently.
bool Send_to_server_socket(const uint8_t* frame, int length, int connection);
// Change records from worker threads: a record that does not go out sets
// failed (and Resend_pending).
void Socket_send_retry(const uint8_t* record, int length, int connection, Shared<uint8_t>& failed);

// Builds and sends one change record of the object on both servers (only
// while the concentrator is active; otherwise both failed flags are
// cleared); with time_from_slot 0 the record takes the clock's time and the
// newest slot is stamped with it. Kind '+' carries a float and no time.
// value is the engineering value (what the acquisition stored as the slot's
// Engineering); it is sent as given, with the object's limit bits and zero
// limit applied to it. Any thread.
void Send_value_to_servers(char kind, int16_t quality, Object_record& object, float value,
                           uint8_t time_from_slot);
// Builds the record of one value-ring slot (1..20), with the slot's
// engineering value, and sends it to one server (1 or 2). Main thread.
void Send_object_to_server(uint8_t slot, Object_record& object, int server);
// Repeats the missed records of every object (after a connect, and every 6 s
// while Resend_pending is set). Main thread.
void send_the_meantime_www_messages();
// Repeats the missed records of one object to one server. Main thread.
void Resend_object_to_server(int server, Object_record& object);

// Tests and benchmarks: a sink that sees every Send_value_to_servers call,
// with the object as it stands at that moment. While a sink is installed,
// Send_value_to_servers calls only the sink: no record is built or sent and
// the object is left alone. nullptr takes it away. The sink must outlive
// every store that can reach it.
class Change_record_sink {
 public:
  virtual ~Change_record_sink() = default;
  virtual void Record(char kind, int16_t quality, const Object_record& object, float value,
                      uint8_t time_from_slot) = 0;
};
void Set_change_record_sink(Change_record_sink* sink);
// A sink that drops every record: the store measured without the link.
Change_record_sink& No_change_records();

// Tests: the link as at program load (no sockets, counters 0).
void Reset_server_link();
// Tests: the wait of one send retry for room on the socket (ms; below 0
// back to Server_send_wait_ms), so that a test that fills a socket need
// not wait out the bound.
void Set_server_send_wait_ms(int ms);
