// What the IEC master's tests, benchmark and fuzz target share: a channel
// configured with its devices, and the reading side of a scripted FT1.2
// device on a pseudo-terminal.
#pragma once
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "codec/FT12.h"
#include "core/Channel_table.h"
#include "core/Protocol_codes.h"

// Channel record `channel` on serial port 1 at 9600 baud with `controllers`
// devices at link and common address k (one common-address octet, two
// object-address octets).
inline Channel_record& Configure_IEC_line(int channel, uint8_t protocol, int controllers, uint8_t link_octets,
                                          int16_t prot_ver) {
  Channel_record& ch = Channel_table[channel];
  ch = Channel_record{};
  ch.Kanal = 7;
  ch.Protocol_code = protocol;
  ch.Port = 1;
  ch.Baud_index = 8;
  ch.In_use = 1;
  ch.Controller_count = static_cast<uint8_t>(controllers);
  for (int k = 1; k <= controllers; ++k) {
    Controller_record& c = ch.Slot[k];
    c.Kontr = static_cast<int16_t>(100 + k);
    c.In_use = 1;
    c.Link_aadr = k;
    c.Link_aadr_pikkus = link_octets;
    c.ASDU_aadr = k;
    c.ASDU_aadr_pikkus = 1;
    c.Inf_Obj_aadr_pikkus = 2;
    c.Configured_prot_ver = c.Prot_ver = prot_ver;
  }
  return ch;
}

// Channel record `channel` as an IEC-104 client toward one device listening
// on 127.0.0.1 at `port` (two-octet common address, three-octet object
// addresses).
inline Channel_record& Configure_IEC_104_line(int channel, uint8_t protocol, int port) {
  Channel_record& ch = Configure_IEC_line(channel, protocol, 1, 1, Prot_ver_IEC_104);
  ch.TELEFONI_NR = "127.0.0.1";
  ch.Port = static_cast<int16_t>(port);
  ch.Slot[1].ASDU_aadr_pikkus = 2;
  ch.Slot[1].Inf_Obj_aadr_pikkus = 3;
  return ch;
}

// Reads the pty until stop is set and hands every whole FT1.2 frame (one
// link-address octet) to on_frame; what is not a frame is dropped. on_idle,
// when given, runs at least every 20 ms.
inline void Read_ft12_frames(int fd, const std::atomic<bool>& stop,
                             const std::function<void(const uint8_t*, int)>& on_frame,
                             const std::function<void()>& on_idle = nullptr) {
  std::vector<uint8_t> in;
  uint8_t buf[256];
  while (!stop) {
    if (on_idle) on_idle();
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) continue;
    in.insert(in.end(), buf, buf + n);
    for (;;) {
      const ft12::Scanned s = ft12::Scan(in.data(), static_cast<int>(in.size()), 1);
      if (s.result == ft12::Scan_result::Need_more) break;
      if (s.result == ft12::Scan_result::Frame) on_frame(in.data(), s.length);
      in.erase(in.begin(), in.begin() + s.length);
    }
  }
}
