// The messages of the upper servers: every complete frame the server link
// parses is handed to Dispatch_server_message with the connection it came on
// (1 ClientSocket1, 2 ClientSocket3). The servers choose the Active member of
// a redundant pair ("Mr", "Mu"), subscribe to and read objects ("Ar", "Ir",
// "Dr", "Au", "Du", "Iu", "R?"), ask a controller for a fresh read ("Aq"),
// change dead bands and limits ("Aa"), drive the mimic board ("Da", "S4")
// and send commands ("Ca") and set-points ("+a"), which go into the
// controller command slots of the lower-level channels. Replies go back on
// the connection the request came from.
//
// Every frame is untrusted: a frame shorter than its message needs, or from a
// connection other than 1 or 2, is logged and dropped. Main thread.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

struct Object_record;

constexpr int Server_frame_max = 30;  // bytes of the longest frame

// frame: the first 30 bytes of the frame buffer; bytes past the frame's own
// length are 0. Main thread.
void Dispatch_server_message(const uint8_t (&frame)[Server_frame_max], int connection);

// The 1-based position of the first object with the MOOTMISE_ID, 0 when none.
int32_t Find_object_for_server(int32_t id);

// Puts every running board object that waits for an acknowledgement into
// its acknowledged state and asks the mimic board for a refresh (also the
// main window's "Board acknowledgement").
void Mimic_board_acknowledge();

// The object's newest value to every connected upper server.
void Send_newest_value_to_servers(Object_record& o);

// Tests: while a sink is set, replies go to it instead of the socket.
using Server_reply_sink = std::function<void(const uint8_t* frame, int length, int connection)>;
void Set_server_reply_sink(Server_reply_sink sink);

// Tests: what the dispatcher was handed, oldest first (at most the last 1000
// frames).
struct Dispatched_frame {
  std::vector<uint8_t> bytes;  // the 30 bytes
  int connection = 0;
};
std::vector<Dispatched_frame> Dispatched_server_frames();
// Frames seen since the last clear, however many.
long Dispatched_server_frame_count();
void Clear_dispatched_server_frames();
