#include "upper/Server_link.h"

#include <cstdio>
#include <utility>

#include "core/Object_table.h"
#include "core/Stand_in.h"

namespace {
Change_record_sink& Sink() {
  static Change_record_sink sink;
  return sink;
}
}  // namespace

void Create_socket() { Stand_in_called("Create_socket"); }

void Close_server_sockets() { Stand_in_called("Close_server_sockets"); }

void Set_change_record_sink(Change_record_sink sink) { Sink() = std::move(sink); }

void Send_value_to_servers(char kind, int16_t quality, Object_record& object, float value,
                           uint8_t time_from_slot) {
  if (const Change_record_sink& sink = Sink()) {
    sink(kind, quality, object, value, time_from_slot);
    return;
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "Send_value_to_servers %c %d %d %.3f %u", kind, quality,
                object.MOOTMISE_ID, static_cast<double>(value), time_from_slot);
  Stand_in_called(buf);
}
