#include "core/Tick_links.h"

#include <string>

#include "core/IEC_serv.h"
#include "core/Stand_in.h"
#include "platform/Tcp_client.h"
#include "upper/Server_link.h"

bool GPRS_channel_registered(int channel) {
  Stand_in_called("GPRS_channel_registered " + std::to_string(channel));
  return false;
}

void Count_down_GPRS_settle_times() { Stand_in_called("Count_down_GPRS_settle_times"); }

bool Server_socket_active(int server) {
  // Traced: the tick tests check when the deferred reads ask.
  Stand_in_called("Server_socket_active " + std::to_string(server));
  const Tcp_client* s = Server_socket(server);
  return s && s->Active();
}

void TForm2_main::Adjust_socket_indexes() { Stand_in_called("Adjust_socket_indexes"); }
