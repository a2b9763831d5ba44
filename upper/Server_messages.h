// The messages of the upper servers: every complete frame the server link
// parses is handed to Dispatch_server_message with the connection it came on
// (1 ClientSocket1, 2 ClientSocket3).
// Until this unit is built, Dispatch_server_message is a recording stand-in.
#pragma once
#include <cstdint>
#include <vector>

constexpr int Server_frame_max = 30;  // bytes of the longest frame

// frame: the first 30 bytes of the frame buffer; bytes past the frame's own
// length are 0. Main thread.
void Dispatch_server_message(const uint8_t (&frame)[Server_frame_max], int connection);

// What the stand-in saw, oldest first (at most the last 1000 frames).
struct Dispatched_frame {
  std::vector<uint8_t> bytes;  // the 30 bytes
  int connection = 0;
};
std::vector<Dispatched_frame> Dispatched_server_frames();
// Frames seen since the last clear, however many.
long Dispatched_server_frame_count();
void Clear_dispatched_server_frames();
