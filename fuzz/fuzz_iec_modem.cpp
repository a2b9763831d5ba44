// The IEC master's dial-up modem on arbitrary octets from its modem: caller
// lines, RINGs and whatever else the line carries, read the way the thread
// looks for calls between its dial turns. Nothing may make it read or write
// outside its buffers or switch to a channel that does not exist.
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
  if (size < 1) return 0;
  // First octet: a '#' channel, the carrier on, a second channel's number.
  Channel_record& ch = Configure_IEC_line(1, Protocol_iec, 1, 1, 0);
  ch.TELEFONI_NR = "+3725551234";
  ch.Phone_hash = data[0] & 0x01;
  Channel_record& other = Configure_IEC_line(2, Protocol_iec, 1, 1, 0);
  other.TELEFONI_NR = (data[0] & 0x04) ? "+3725551234567890123" : "5550002";
  Modem_lines lines;
  lines.dcd = (data[0] & 0x02) != 0;
  line.device->Set_lines(lines);
  comm_IEC_acq t(1, 1, Thread_mark{});
  t.Start();
  line.device->Take_written();
  line.device->Push(std::vector<uint8_t>(data + 1, data + size));
  // Each look reads at least one octet, so the input runs out.
  for (size_t round = 0; round < size; ++round) {
    t.Modem_connect();
    if (t.Active_channel < 1 || t.Active_channel > Channel_count) __builtin_trap();
    if (t.Current_controller > comm_IEC_acq::Slots) __builtin_trap();
  }
  t.Close_IEC_channel();
  Clear_stand_in_calls();
  Channel_table[2] = Channel_record{};
  return 0;
}
