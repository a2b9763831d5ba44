/*
 * Routes the steps that start-up, ticks and hand-over take on the upper-level links through one
 * replaceable object. Links() gives the installed Upper_links, or a local static whose methods
 * forward to the free functions and main window handlers. Set_upper_links stores a bare pointer
 * and takes no ownership, so an installed object must outlive its use and be taken out with
 * nullptr before it is destroyed.
 */
#include "core/Tick_links.h"

#include <string>

#include "core/IEC_serv.h"
#include "core/Stand_in.h"
#include "platform/Tcp_client.h"
#include "upper/GPRS_server.h"
#include "upper/IEC104_server.h"
#include "upper/Server_link.h"

bool GPRS_channel_registered(int channel) {
  Stand_in_called("GPRS_channel_registered " + std::to_string(channel));
  return false;
}

void Count_down_GPRS_settle_times() { Stand_in_called("Count_down_GPRS_settle_times"); }

bool Server_socket_active(int server) {
  // A null socket is tested before Active() and counts as not active.
  const Tcp_client* s = Server_socket(server);
  return s && s->Active();
}

void TForm2_main::Adjust_socket_indexes() { Stand_in_called("Adjust_socket_indexes"); }

namespace {
Upper_links* installed_links = nullptr;
}  // namespace

// The leading :: is needed: without it the call would find the member itself and recurse without
// end.
void Upper_links::Create_socket() { ::Create_socket(); }
void Upper_links::Close_server_sockets() { ::Close_server_sockets(); }
void Upper_links::Keep_alive_message(TForm2_main& main) { main.Keep_alive_message(); }
bool Upper_links::Server_socket_active(int server) { return ::Server_socket_active(server); }
void Upper_links::Reset_gprs_tables() { ::Reset_gprs_tables(); }
bool Upper_links::Open_gprs_socket(int port) { return ::Open_gprs_socket(port); }
void Upper_links::Close_gprs_socket() { ::Close_gprs_socket(); }
void Upper_links::Adjust_socket_indexes(TForm2_main& main) { main.Adjust_socket_indexes(); }
void Upper_links::Reset_104_connection_table() { ::Reset_104_connection_table(); }
bool Upper_links::Open_server_socket_104(int port) { return ::Open_server_socket_104(port); }
void Upper_links::Close_server_socket_104() { ::Close_server_socket_104(); }
void Upper_links::Rearrange_104_Server_Socket(TForm2_main& main) { main.Rearrange_104_Server_Socket(); }
void Upper_links::Open_Retr_Clients() { ::Open_Retr_Clients(); }

Upper_links& Links() {
  static Upper_links real;
  return installed_links ? *installed_links : real;
}

void Set_upper_links(Upper_links* links) { installed_links = links; }
