#include "core/Tick_links.h"

#include <string>

#include "core/IEC_serv.h"
#include "core/Stand_in.h"

bool GPRS_channel_registered(int channel) {
  Stand_in_called("GPRS_channel_registered " + std::to_string(channel));
  return false;
}

void Count_down_GPRS_settle_times() { Stand_in_called("Count_down_GPRS_settle_times"); }

void Open_Retr_Clients() { Stand_in_called("Open_Retr_Clients"); }

bool Server_socket_active(int server) {
  Stand_in_called("Server_socket_active " + std::to_string(server));
  return false;
}

void TForm2_main::Keep_alive_message() { Stand_in_called("Keep_alive_message"); }

void TForm2_main::ClientSocket1Read() { Stand_in_called("ClientSocket1Read"); }

void TForm2_main::ClientSocket3Read() { Stand_in_called("ClientSocket3Read"); }

void TForm2_main::Rearrange_104_Server_Socket() { Stand_in_called("Rearrange_104_Server_Socket"); }

void TForm2_main::Adjust_socket_indexes() { Stand_in_called("Adjust_socket_indexes"); }
