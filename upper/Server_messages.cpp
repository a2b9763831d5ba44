#include "upper/Server_messages.h"

#include <deque>
#include <mutex>

namespace {
std::mutex m;
std::deque<Dispatched_frame>& Seen() {
  static std::deque<Dispatched_frame> d;
  return d;
}
constexpr size_t Seen_max = 1000;
long seen_count = 0;
}  // namespace

void Dispatch_server_message(const uint8_t (&frame)[Server_frame_max], int connection) {
  std::lock_guard<std::mutex> l(m);
  // Bounded: a server that floods the link must not grow this without end.
  if (Seen().size() >= Seen_max) Seen().pop_front();
  Seen().push_back(Dispatched_frame{std::vector<uint8_t>(frame, frame + Server_frame_max), connection});
  ++seen_count;
}

long Dispatched_server_frame_count() {
  std::lock_guard<std::mutex> l(m);
  return seen_count;
}

std::vector<Dispatched_frame> Dispatched_server_frames() {
  std::lock_guard<std::mutex> l(m);
  return std::vector<Dispatched_frame>(Seen().begin(), Seen().end());
}

void Clear_dispatched_server_frames() {
  std::lock_guard<std::mutex> l(m);
  Seen().clear();
  seen_count = 0;
}
