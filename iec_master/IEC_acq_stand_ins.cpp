// What the IEC master calls of the units that later work builds: the
// dial-up modem, the taking of
// commands and transfer requests, and the command, clock and parameter
// frames. Each records its call and answers as a medium
// or a unit that is not there: nothing connected, nothing read, nothing
// built.
#include "core/Stand_in.h"
#include "iec_master/IEC_acq.h"

// Dial-up modem and the dial scheduler.
bool comm_IEC_acq::Modem_connect() {
  Stand_in_called("Modem_connect");
  return false;
}
bool comm_IEC_acq::Modem_carrier_check() {
  Stand_in_called("Modem_carrier_check");
  return false;
}
void comm_IEC_acq::Modem_hang_up() { Stand_in_called("Modem_hang_up"); }
void comm_IEC_acq::Modem_start_up() { Stand_in_called("Modem_start_up"); }
void comm_IEC_acq::Dial_scheduler() { Stand_in_called("Dial_scheduler"); }

// Command taking and transfer requests.
void comm_IEC_acq::Take_command() { Stand_in_called("Take_command"); }
void comm_IEC_acq::Take_write_request() { Stand_in_called("Take_write_request"); }
void comm_IEC_acq::Take_read_request() { Stand_in_called("Take_read_request"); }
void comm_IEC_acq::Abandon_command() { Stand_in_called("Abandon_command"); }

// Command, clock synchronisation and parameter frames.
int32_t comm_IEC_acq::Build_clock_sync(int) {
  Stand_in_called("Build_clock_sync");
  return 0;
}
int32_t comm_IEC_acq::Build_command_sequence(int) {
  Stand_in_called("Build_command_sequence");
  return 0;
}
int32_t comm_IEC_acq::Build_parameter_transfer(int) {
  Stand_in_called("Build_parameter_transfer");
  return 0;
}
