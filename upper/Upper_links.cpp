/*
 * Joins the upper-level links to the rest of the program in two directions. Register_upper_links
 * hands the core a table of function pointers, through which it can call the links. In the other
 * direction, callers go through Links(), whose virtual methods forward to the free functions
 * unless a substitute object is installed.
 */
#include "upper/Upper_links.h"

#include "core/Link_services.h"
#include "upper/GPRS_server.h"
#include "upper/IEC104_server.h"
#include "upper/Server_link.h"
#include "upper/Server_messages.h"

void Register_upper_links() {
  Link_services s;
  s.Send_value_to_servers = &Send_value_to_servers;
  s.Close_server_sockets = &Close_server_sockets;
  s.GPRS_channel_registered = &GPRS_channel_registered;
  s.GPRS_take = &GPRS_take_received;
  s.GPRS_waiting = &GPRS_waiting_count;
  s.GPRS_drop = &GPRS_drop_received;
  s.GPRS_write = &GPRS_Socket1_Client_Write;
  s.GPRS_pull = &GPRS_Socket1_Client_Read;
  s.GPRS_disconnect = &GPRS_Socket1_disconnect_client;
  s.Send_newest_to_servers = &Send_newest_value_to_servers;
  Set_link_services(s);
}

namespace {
Upper_links* installed_links = nullptr;
}  // namespace

// The leading :: is needed: without it the name would find this method itself and recurse without
// end.
void Upper_links::Create_socket() { ::Create_socket(); }
void Upper_links::Close_server_sockets() { ::Close_server_sockets(); }
void Upper_links::Keep_alive_message() { ::Keep_alive_message(); }
bool Upper_links::Server_socket_active(int server) { return ::Server_socket_active(server); }
void Upper_links::Reset_gprs_tables() { ::Reset_gprs_tables(); }
bool Upper_links::Open_gprs_socket(int port) { return ::Open_gprs_socket(port); }
void Upper_links::Close_gprs_socket() { ::Close_gprs_socket(); }
void Upper_links::Adjust_socket_indexes() { Adjust_gprs_socket_indexes(); }
void Upper_links::Reset_104_connection_table() { ::Reset_104_connection_table(); }
bool Upper_links::Open_server_socket_104(int port) { return ::Open_server_socket_104(port); }
void Upper_links::Close_server_socket_104() { ::Close_server_socket_104(); }
void Upper_links::Rearrange_104_Server_Socket() { Rearrange_104_connections(); }
void Upper_links::Open_Retr_Clients() { ::Open_Retr_Clients(); }

Upper_links& Links() {
  static Upper_links real;
  // Chosen anew on each call, so a reference kept from earlier still points to the previous object
  // after a swap.
  return installed_links ? *installed_links : real;
}

// Only the pointer is stored and nothing here deletes it, so the object must outlive its
// installation.
void Set_upper_links(Upper_links* links) { installed_links = links; }
