// A pseudo-terminal pair whose near end is mapped as one serial port number
// of the configuration (4 unless told otherwise); a simulated device reads
// and writes the far end. A pty carries bytes only: no modem lines, parity
// or baud timing.
#pragma once
#include <pty.h>
#include <unistd.h>

#include <string>

#include "platform/Serial_names.h"

struct Ralvo_pty {
  int master = -1, slave = -1;
  std::string name;
  explicit Ralvo_pty(int port = 4) {
    char n[128] = {};
    if (openpty(&master, &slave, n, nullptr, nullptr) == 0) name = n;
    Set_serial_port_map({{port, name}});
  }
  ~Ralvo_pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  Ralvo_pty(const Ralvo_pty&) = delete;
  Ralvo_pty& operator=(const Ralvo_pty&) = delete;
  bool Ok() const { return master >= 0; }
};
