#include "upper/Send_backlog.h"

#include <algorithm>
#include <cstdint>

#include "platform/Tcp_server.h"

namespace {
constexpr size_t Send_chunk = 65536;
}  // namespace

Backlog_state Flush_backlog(Tcp_connection& socket, std::string& backlog, size_t limit) {
  while (!backlog.empty()) {
    const int n = socket.Send(reinterpret_cast<const uint8_t*>(backlog.data()),
                              static_cast<int>(std::min(backlog.size(), Send_chunk)));
    if (n > 0) {
      backlog.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    return Backlog_state::Failed;
  }
  return backlog.size() > limit ? Backlog_state::Overflow : Backlog_state::Kept;
}
