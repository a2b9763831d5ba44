// Courier-type controllers on the far end of a pseudo-terminal, each an
// FT1.2 secondary station as IEC 60870-5-1 and -2 have it: fixed frames
// 10 C A.. CS 16 and variable frames 68 L L 68 C A.. data CS 16 with the
// 8-bit sum over C, the address and the data; a reset of the remote link
// makes the next counted frame expect FCB 1; a counted frame with the same
// FCB as the last accepted one is a repeat and gets the last reply again.
// The user data are tagged items: a poll gets the status item, a cell list
// one value item per cell, a get event the oldest event list, a control
// and an accept event the status item. Written from the standard and the
// item coding, sharing nothing with the code under test.
#pragma once
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Channel_table.h"
#include "core/Protocol_codes.h"
#include "tests/Ralvo_pty.h"

class Cour_station_sim {
 public:
  using Bytes = std::vector<uint8_t>;

  struct Device {
    std::map<uint16_t, Bytes> cells;  // the value item answered for a cell
    std::deque<Bytes> events;         // the items of each event, oldest first
    uint8_t status = 0;               // status bits besides the event bit
    int busy_replies = 0;             // replies that report busy before it clears
    bool silent = false;
    bool single_char_ack = false;     // a link reset is answered with E5, not a fixed frame
    int garbled_replies = 0;          // replies whose sum is spoilt on the line, one each
    // What it saw.
    bool reset = false;
    uint8_t expected_fcb = 1;
    Bytes last_reply;
    int repeats = 0;
    std::vector<uint8_t> controls;    // control values, in order
    std::vector<Bytes> time_sets;     // the seven time bytes of each broadcast
  };

  Cour_station_sim(int fd, int octets) : fd_(fd), octets_(octets), thread_([this] { Run(); }) {}
  ~Cour_station_sim() {
    stop_ = true;
    thread_.join();
  }

  template <class F>
  void With(uint32_t address, F f) {
    std::lock_guard<std::mutex> l(m_);
    f(devices_[address]);
  }
  // Every frame written to the line, whole, in order.
  std::vector<Bytes> Frames() {
    std::lock_guard<std::mutex> l(m_);
    return frames_;
  }
  // "A:what" per frame: the address and the request ("reset", "poll",
  // "cells 3", "get", "accept", "control 22", "time", "?").
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> l(m_);
    return requests_;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(m_);
    frames_.clear();
    requests_.clear();
  }

  static uint8_t Sum(const Bytes& b, size_t from, size_t to) {
    unsigned s = 0;
    for (size_t i = from; i < to; ++i) s += b[i];
    return static_cast<uint8_t>(s);
  }

 private:
  uint32_t Address_of(const Bytes& f, size_t at) const {
    uint32_t a = 0;
    for (int i = 0; i < octets_; ++i) a |= static_cast<uint32_t>(f[at + i]) << (8 * i);
    return a;
  }
  bool Broadcast(uint32_t a) const { return a == (octets_ == 1 ? 0xFFu : octets_ == 2 ? 0xFFFFu : 0xFFFFFFu); }

  Bytes Fixed(uint8_t c, uint32_t a) const {
    Bytes f{0x10, c};
    for (int i = 0; i < octets_; ++i) f.push_back(static_cast<uint8_t>(a >> (8 * i)));
    f.push_back(Sum(f, 1, f.size()));
    f.push_back(0x16);
    return f;
  }
  Bytes Variable(uint8_t c, uint32_t a, const Bytes& items) const {
    Bytes f{0x68, 0, 0, 0x68, c};
    for (int i = 0; i < octets_; ++i) f.push_back(static_cast<uint8_t>(a >> (8 * i)));
    f.push_back(0x00);
    f.insert(f.end(), items.begin(), items.end());
    f[1] = f[2] = static_cast<uint8_t>(f.size() - 4);
    f.push_back(Sum(f, 4, f.size()));
    f.push_back(0x16);
    return f;
  }
  Bytes Status_item(Device& d) {
    uint8_t s = d.status;
    if (!d.events.empty()) s |= 0x20;
    if (d.busy_replies > 0) {
      --d.busy_replies;
      s |= 0x08;
    }
    return {0x5D, s};
  }

  // One whole frame of the master: what the device does with it.
  void Handle(const Bytes& f) {
    std::lock_guard<std::mutex> l(m_);
    frames_.push_back(f);
    const bool fixed = f[0] == 0x10;
    const uint8_t c = f[fixed ? 1 : 4];
    const size_t at = fixed ? 2 : 5;
    const uint32_t a = Address_of(f, at);
    Bytes data;
    if (!fixed) data.assign(f.begin() + static_cast<long>(at) + octets_ + 1, f.end() - 2);
    std::string what = "?";
    const uint8_t function = c & 0x0F;
    if (Broadcast(a)) {
      if (data.size() >= 11 && data[0] == 0x05 && data[1] == 0x45 && data[2] == 0x3C && data[3] == 0x07) {
        for (auto& [addr, d] : devices_) d.time_sets.push_back(Bytes(data.begin() + 4, data.begin() + 11));
        what = "time";
      }
      requests_.push_back("FF:" + what);
      return;
    }
    Device& d = devices_[a];
    auto note = [&](const std::string& w) { requests_.push_back(std::to_string(a) + ":" + w); };
    if (function == 0) {
      note("reset");
      if (d.silent) return;
      d.reset = true;
      d.expected_fcb = 1;
      d.last_reply = d.single_char_ack ? Bytes{0xE5} : Fixed(0x00, a);
      Write(d.last_reply);
      return;
    }
    const bool fcv = c & 0x10;
    const uint8_t fcb = (c >> 5) & 1;
    if (fcv && d.reset && fcb != d.expected_fcb) {
      note("repeat");
      ++d.repeats;
      if (!d.silent) Reply(d, d.last_reply);
      return;
    }
    // The request's meaning.
    Bytes items;
    if (data.size() >= 2 && data[0] == 0x05 && data[1] == 0x10) {
      what = "poll";
      items = Status_item(d);
    } else if (data.size() >= 2 && data[0] == 0x05 && data[1] == 0x23) {
      what = "get";
      if (!d.events.empty()) items = d.events.front();
      const Bytes s = Status_item(d);
      items.insert(items.end(), s.begin(), s.end());
    } else if (data.size() >= 2 && data[0] == 0x05 && data[1] == 0x24) {
      what = "accept";
      if (!d.events.empty()) d.events.pop_front();
      items = Status_item(d);
    } else if (data.size() == 7 && data[0] == 0x07 && data[1] == 0x1C && data[4] == 0x52) {
      char h[8];
      std::snprintf(h, sizeof h, "%02X", data[5]);
      what = std::string("control ") + h;
      if (!d.silent) d.controls.push_back(data[5]);
      items = Status_item(d);
    } else if (data.size() % 4 == 0) {
      what = "cells " + std::to_string(data.size() / 4);
      for (size_t i = 0; i + 3 < data.size(); i += 4) {
        const uint16_t cell = static_cast<uint16_t>(data[i + 2] | (data[i + 3] << 8));
        auto it = d.cells.find(cell);
        const Bytes v = it != d.cells.end() ? it->second : Bytes{0x49, 0x00};
        items.insert(items.end(), v.begin(), v.end());
      }
      const Bytes s = Status_item(d);
      items.insert(items.end(), s.begin(), s.end());
    }
    note(what);
    if (d.silent || !d.reset) return;
    if (fcv) d.expected_fcb ^= 1;
    d.last_reply = Variable(0x08, a, items);
    Reply(d, d.last_reply);
  }

  void Run() {
    Bytes in;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5) > 0 && (p.revents & POLLIN)) {
        uint8_t b[512];
        const ssize_t n = read(fd_, b, sizeof b);
        if (n > 0) in.insert(in.end(), b, b + n);
      }
      for (;;) {
        while (!in.empty() && in[0] != 0x10 && in[0] != 0x68) in.erase(in.begin());
        if (in.empty()) break;
        size_t length;
        if (in[0] == 0x10) {
          length = 4 + static_cast<size_t>(octets_);
        } else {
          if (in.size() < 4) break;
          if (in[1] != in[2] || in[3] != 0x68) {
            in.erase(in.begin());
            continue;
          }
          length = in[1] + 6u;
        }
        if (in.size() < length) break;
        Bytes f(in.begin(), in.begin() + static_cast<long>(length));
        in.erase(in.begin(), in.begin() + static_cast<long>(length));
        const size_t from = f[0] == 0x10 ? 1 : 4;
        if (f.back() != 0x16 || f[length - 2] != Sum(f, from, length - 2)) continue;  // a bad frame is not answered
        Handle(f);
      }
    }
  }
  // A reply as the line delivers it: a garbled one arrives with a wrong sum,
  // the device keeps it right for a repeat.
  void Reply(Device& d, const Bytes& f) {
    Bytes out = f;
    if (d.garbled_replies > 0) {
      --d.garbled_replies;
      out[out.size() - 2] ^= 0x55;
    }
    Write(out);
  }
  void Write(const Bytes& f) {
    size_t done = 0;
    while (done < f.size()) {
      const ssize_t n = write(fd_, f.data() + done, f.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  int fd_;
  int octets_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::map<uint32_t, Device> devices_;
  std::vector<Bytes> frames_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Channel `channel` as a Courier-type line on serial port 4 at 19200 baud
// with `count` controllers: slot k has link address k, controller key
// 20 + k and the given address length.
inline Channel_record& Configure_cour_line(int channel, int count, uint8_t octets = 1, int16_t variant = 7) {
  Channel_record& ch = Channel_table[channel];
  ch = Channel_record{};
  ch.Kanal = static_cast<uint8_t>(channel);
  ch.Protocol_code = Protocol_iec_cour;
  ch.Port = 4;
  ch.Baud_index = 9;
  ch.In_use = 1;
  ch.Controller_count = static_cast<uint8_t>(count);
  for (int k = 1; k <= count; ++k) {
    Controller_record& c = ch.Slot[k];
    c.In_use = 1;
    c.Kontr = static_cast<int16_t>(20 + k);
    c.Link_aadr = k;
    c.Link_aadr_pikkus = octets;
    c.Prot_ver = variant;
  }
  return ch;
}
