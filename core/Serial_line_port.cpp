// A serial port as the answer line's port.
#include "core/Serial_line_port.h"

#include <algorithm>

namespace {
// A start bit, eight data bits, parity or a second stop bit, a stop bit.
constexpr int Bits_per_octet = 11;
// Three and a half octets of silence end a frame, and the answer's first
// octet has to come in whole.
constexpr int Octets_before_answer = 4;
}  // namespace

int Serial_answer_timeout_ms(int baud) {
  if (baud <= 0) return Serial_line_port::Answer_start_ms;
  return Serial_line_port::Answer_start_ms + (Octets_before_answer * Bits_per_octet * 1000 + baud - 1) / baud;
}

bool Serial_line_port::Send(const uint8_t* data, int n) { return n > 0 && send_ && send_(data, n); }

int Serial_line_port::Read_some(uint8_t* buffer, int max, int wait_ms) {
  Serial_port* p = port_ ? port_() : nullptr;
  if (!p) return -1;
  if (max <= 0) return 0;
  for (int waited = 0;;) {
    // Win32 meanings: what is there at once, or the first octets within the
    // slice, then what came with them.
    const int slice = std::clamp(wait_ms - waited, 0, Slice_ms);
    Serial_timeouts t;
    t.read_interval = Serial_maxdword;
    if (slice > 0) {
      t.read_total_multiplier = Serial_maxdword;
      t.read_total_constant = static_cast<uint32_t>(slice);
    }
    p->Set_timeouts(t);
    const int n = p->Read(buffer, max);
    p->Set_timeouts(own_);
    if (alive_) alive_();
    if (n != 0) return n < 0 ? -1 : n;
    waited += slice;
    if (waited >= wait_ms || !Going_on()) return 0;
  }
}
