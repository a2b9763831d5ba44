// What the IEC master calls of the units that later work builds: the TCP
// and GPRS transports, and the IEC-104 client. Each
// records its call and answers as a medium that is not there: nothing
// connected, nothing read, no call up.
#include "core/Stand_in.h"
#include "iec_master/IEC_acq.h"

// TCP and GPRS transports.
bool comm_IEC_acq::Client_101_connected() {
  Stand_in_called("Client_101_connected");
  return false;
}
void comm_IEC_acq::Open_101_socket() { Stand_in_called("Open_101_socket"); }
bool comm_IEC_acq::GPRS_connected() {
  Stand_in_called("GPRS_connected");
  return false;
}
void comm_IEC_acq::GPRS_drop_input() { Stand_in_called("GPRS_drop_input"); }
bool comm_IEC_acq::Network_read(uint8_t*, int, int, int& received) {
  Stand_in_called("Network_read");
  received = 0;
  return false;
}
void comm_IEC_acq::Network_send(const uint8_t*, int, int) { Stand_in_called("Network_send"); }
void comm_IEC_acq::Close_network_medium() { Stand_in_called("Close_network_medium"); }

// IEC-104 client.
bool comm_IEC_acq::Client_104_connected() {
  Stand_in_called("Client_104_connected");
  return false;
}
void comm_IEC_acq::Open_104_client() { Stand_in_called("Open_104_client"); }

