// What the ticks and the thread supervision need of the upper-level links
// (server link, IEC-104 listening socket, GPRS listening socket, relay to the
// partner). The GPRS routines are recording stand-ins until their unit is
// built, and move to it then; so does the main window's handler of the same
// kind (TForm2_main::Adjust_socket_indexes), whose stand-in body is in
// Tick_links.cpp. The server link's
// (TForm2_main::Keep_alive_message, ClientSocket1Read, ClientSocket3Read) are
// in upper/Server_link.cpp; the IEC-104 listening socket's
// (TForm2_main::Rearrange_104_Server_Socket, Open_Retr_Clients) in
// upper/IEC104_server.cpp.
#pragma once
#include <cstdint>

// A device has registered on the GPRS socket for the channel (the registered
// byte of its GPRS_channel_map entry).
bool GPRS_channel_registered(int channel);
// Once a minute: every GPRS slot whose settle time is above 0 counts it down;
// reaching 0 sets GPRS_adjust_request.
void Count_down_GPRS_settle_times();
// Opens the relay client sockets toward the partner (Standby only).
void Open_Retr_Clients();
// The server-link socket of server 1 (ClientSocket1) or 2 (ClientSocket3) is
// active (opened and not closed).
bool Server_socket_active(int server);

class TForm2_main;

// The upper-level links as the main window's start-up, ticks and end, and
// the partner hand-over, reach them. The program uses the real routines
// (the defaults here); a test installs its own to see which steps run in
// which order, or to make one of them fail.
class Upper_links {
 public:
  virtual ~Upper_links() = default;
  virtual void Create_socket();
  virtual void Close_server_sockets();
  virtual void Keep_alive_message(TForm2_main& main);
  virtual bool Server_socket_active(int server);
  virtual void Reset_gprs_tables();
  virtual bool Open_gprs_socket(int port);
  virtual void Close_gprs_socket();
  virtual void Adjust_socket_indexes(TForm2_main& main);
  virtual void Reset_104_connection_table();
  virtual bool Open_server_socket_104(int port);
  virtual void Close_server_socket_104();
  virtual void Rearrange_104_Server_Socket(TForm2_main& main);
  virtual void Open_Retr_Clients();
};
// The installed links, or the real ones. Main thread.
Upper_links& Links();
// nullptr: the real ones again.
void Set_upper_links(Upper_links* links);
