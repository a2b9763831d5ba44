// The controlled station's APCI parser and connection state on arbitrary
// octets from a centre: the stream is cut into APDUs as the thread cuts it,
// every APDU goes to the session, and the session is asked what to send
// after each one, with time passing and data waiting as the input says.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/IEC104_apci.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Apci_settings s;
  s.k = 1 + data[0] % 16;
  s.w = 1 + data[1] % 16;
  s.t1 = 1 + data[0] / 16;
  Apci_session session(s);
  session.Connection_set_up();
  data += 2;
  size -= 2;

  uint8_t stage[2 * 5000];
  size_t fill = 0;
  size_t pos = 0;
  while (pos < size) {
    // A read of the socket: up to 5000 octets, of a length the input picks.
    const size_t want = 1 + data[pos] % 64;
    ++pos;
    const size_t n = want < size - pos ? want : size - pos;
    if (fill + n > sizeof stage) break;
    std::memcpy(stage + fill, data + pos, n);
    fill += n;
    pos += n;
    for (;;) {
      Apdu a;
      Apdu_error e;
      const int used = Decode_apdu(stage, static_cast<int>(fill), &a, &e);
      if (used < 0) return 0;  // the station closes the connection
      if (used == 0) break;
      if (used > static_cast<int>(fill) || used > Apdu_max_octets) __builtin_trap();
      if (a.kind == Apdu_kind::I && (a.asdu < stage || a.asdu + a.asdu_length > stage + used)) __builtin_trap();
      const Apci_session::Received r = session.On_apdu(a, (n & 1) != 0);
      if (r.close) return 0;
      const bool waiting = (n & 2) != 0;
      const Apci_session::Action act = session.Next(waiting, 1 + static_cast<int>(n % 249));
      if (act.kind == Apci_session::Action_kind::Close) return 0;
      session.Sent(act);
      if (session.Unacknowledged() > session.Settings().k) __builtin_trap();
      session.Tick(n % 3);
      std::memmove(stage, stage + used, fill - static_cast<size_t>(used));
      fill -= static_cast<size_t>(used);
    }
  }
  return 0;
}
