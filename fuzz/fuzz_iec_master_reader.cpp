// The IEC master's frame reader on arbitrary octets from its serial line:
// the receive step reads them from a fake port as a device would send them
// and checks each frame against the controller it polls. Nothing it is
// given may make it read or write outside its buffers; every refused frame
// counts as a failed exchange.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/Channel_table.h"
#include "core/Globals.h"
#include "core/Protocol_codes.h"
#include "core/Settings_file.h"
#include "core/Stand_in.h"
#include "fuzz/Fuzz_serial_line.h"
#include "iec_master/IEC_acq.h"
#include "platform/Serial_names.h"
#include "platform/Serial_port.h"
#include "tests/IEC_master_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fuzz_serial_line line;
  if (size < 2) return 0;
  // First octet: link address length (0..3), balanced or not, 103 or not.
  const uint8_t link_octets = data[0] & 0x03;
  Channel_record& ch =
      Configure_IEC_line(1, (data[0] & 0x04) ? Protocol_iec_bal_d : Protocol_iec, 1, link_octets, 0);
  Controller_record& c = ch.Slot[1];
  c.Link_aadr = data[1];
  c.Configured_prot_ver = c.Prot_ver = (data[0] & 0x08) ? 103 : 0;
  comm_IEC_acq t(1, 0, Thread_mark{});
  t.Start();
  line.device->Take_written();
  line.device->Push(std::vector<uint8_t>(data + 2, data + size));
  t.Current_controller = 1;
  // Each round reads at least one octet, so the input runs out.
  for (size_t round = 0; round < size; ++round) {
    t.IEC_step = 3;
    t.Run_step();
    if (t.Rx0_count > comm_IEC_acq::Buffer_octets || t.Rx1_count > comm_IEC_acq::Buffer_octets) __builtin_trap();
    if (t.Rx0_count == 0) break;
  }
  t.Close_IEC_channel();
  Clear_stand_in_calls();
  return 0;
}
