// What the ticks and the thread supervision need of the upper-level links
// (server link, IEC-104 listening socket, GPRS listening socket, relay to the
// partner). Until those units are built these are recording stand-ins, and
// each routine moves to its own unit when it is built; so do the main
// window's handlers of the same kind (TForm2_main::Adjust_socket_indexes),
// whose stand-in bodies are in Tick_links.cpp. The server link's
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
