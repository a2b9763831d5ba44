// The frame parser of the server link takes whatever a server sends. The
// input is cut into reads (each read's length is taken from the input
// itself), so frames split over reads and several frames in one read are
// both exercised; every frame handed on must be one the link can carry.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/Settings_file.h"
#include "upper/Server_link.h"
#include "upper/Server_messages.h"

namespace {
std::string Folder() {
  static std::string f = [] {
    char tmpl[] = "/tmp/pxr_fuzz_XXXXXX";
    const char* p = mkdtemp(tmpl);
    return std::string(p ? p : "/tmp") + "/";
  }();
  return f;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Conf.data_path = Folder();  // the parser's log lines
  Clear_dispatched_server_frames();
  uint8_t frame[Server_frame_buffer_size] = {};
  uint8_t fill = 0, length = 0;
  static uint8_t area[Server_receive_area_size];
  size_t at = 0;
  while (at < size) {
    // One byte gives the read's length (1..64), the bytes after it are read.
    const size_t want = size_t{data[at]} % 64 + 1;
    ++at;
    const size_t n = want < size - at ? want : size - at;
    for (size_t i = 0; i < n; ++i) area[i] = data[at + i];
    at += n;
    Process_client_socket_messages(static_cast<int>(n), 1, length, fill, frame, area);
    if (fill > Server_frame_max) abort();
  }
  for (const Dispatched_frame& d : Dispatched_server_frames()) {
    if (d.bytes.size() != Server_frame_max || d.connection != 1) abort();
    const size_t total = (size_t{d.bytes[1]} + 4) % 256;
    if (d.bytes[0] != 0x00 || total < 4 || total > Server_frame_max || d.bytes[total - 1] != 0xFF) abort();
    for (size_t i = total; i < Server_frame_max; ++i)
      if (d.bytes[i] != 0) abort();
  }
  return 0;
}
