// The fake serial line of the IEC master's fuzz targets: port 1 on a fake
// device, waits not waited, the concentrator Active.
#pragma once
#include <memory>

#include "core/Globals.h"
#include "core/Settings_file.h"
#include "iec_master/IEC_acq.h"
#include "platform/Serial_names.h"
#include "platform/Serial_port.h"

struct Fuzz_serial_line {
  Fake_serial_ports ports;
  std::shared_ptr<Fake_serial_device> device = ports.Add("fuzz-com1");
  Fuzz_serial_line() {
    Set_default_settings();
    Conf.port_failure_causes_restart = 0;
    Set_serial_port_factory(&ports);
    Set_serial_port_map({{1, "fuzz-com1"}});
    comm_IEC_acq::Set_wait_hook([](int) {});
    Station_active = 1;
  }
};
