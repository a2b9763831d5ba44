// The network media of the master thread: which transport carries a read,
// a send or the close of a TCP or GPRS channel.
#include "core/Protocol_codes.h"
#include "iec_master/IEC_acq.h"

bool comm_IEC_acq::Network_read(uint8_t* buf, int wanted, int k, int& received) {
  if (GPRS_channel()) return GPRS_read_medium(buf, wanted, k, received);
  return Read_101_stream(buf, wanted, k, received);
}

void comm_IEC_acq::Network_send(const uint8_t* frame, int length, int k) {
  if (Is_104(k) && (Client_104_channel() || Channel().Protocol_code == Protocol_iec_gprs_4)) {
    Send_104(frame, length, k);
  } else if (Unbalanced_101_stream(k)) {
    Hand_101_request(frame, length, k);
  } else if (GPRS_channel()) {
    GPRS_send_medium(frame, length, k);
  } else {
    Send_101_stream(frame, length, k);
  }
}

void comm_IEC_acq::Close_network_medium() {
  if (Client_104_channel() || Channel().Protocol_code == Protocol_iec_gprs_4) Close_104_client();
  else if (!GPRS_channel()) Close_101_socket();
}
