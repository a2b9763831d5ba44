// Ralvo stations on the far end of a pseudo-terminal, answering the master
// as the field protocol has them: the request [station, code, parameter,
// sum], the sync 0x55, the reply of fixed length with its sum, and the
// master's 0x55 acknowledgement. Several stations share the line; each can
// be told to misbehave in one of the ways a real line does.
#pragma once
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Channel_table.h"
#include "core/Protocol_codes.h"
#include "platform/Serial_names.h"
#include "tests/Ralvo_pty.h"

class Ralvo_station_sim {
 public:
  using Bytes = std::vector<uint8_t>;
  enum class Fault { None, Silent, No_sync, Wrong_sum, Foreign_station, Split };

  struct Station {
    Bytes status;                   // data bytes of the 0xC6 reply
    std::map<int, Bytes> analog;    // data bytes of 0x90 (by group) or 0x95 (key 0)
    std::map<int, Bytes> counters;  // by code 0x17..0x19
    Bytes increments{0, 0, 0, 0};
    std::vector<Bytes> events;      // 10 data bytes each, newest first
    int select_echo_offset = 0;     // the point the select reply echoes, off by this
    bool execute_sync = true;
    int clock_syncs_lost = 0;       // clock frames left unanswered, one each
    Fault fault = Fault::None;
    int fault_every = 0;  // the fault on every n-th reply alone (0: on every one)
    int replies = 0;
    int event_index = 0;
  };

  explicit Ralvo_station_sim(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~Ralvo_station_sim() {
    stop_ = true;
    thread_.join();
  }

  // Station byte s (the controller's Link_aadr - 1).
  template <class F>
  void With(uint8_t s, F f) {
    std::lock_guard<std::mutex> l(m_);
    f(stations_[s]);
  }
  // Every request seen, as "station code parameter" (station byte + 1, hex).
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> l(m_);
    return requests_;
  }
  std::vector<Bytes> Frames() {
    std::lock_guard<std::mutex> l(m_);
    return frames_;
  }
  // Whether the frame reaches the far end within two seconds (it was sent
  // already; the simulator's thread may not have read it yet).
  bool Saw(const Bytes& frame) {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard<std::mutex> l(m_);
        for (const Bytes& f : frames_)
          if (f == frame) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Every byte the master wrote, as written.
  Bytes Raw() {
    std::lock_guard<std::mutex> l(m_);
    return raw_;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(m_);
    requests_.clear();
    frames_.clear();
    raw_.clear();
  }

  // Writes the next piece of a split reply, if one is left; for the
  // master's re-read pause.
  void Send_next_piece() {
    Bytes piece;
    {
      std::lock_guard<std::mutex> l(m_);
      if (pieces_.empty()) return;
      piece = pieces_.front();
      pieces_.erase(pieces_.begin());
    }
    Write(piece);
  }

  static uint8_t Sum(const Bytes& b, size_t n) {
    uint8_t s = 0;
    for (size_t i = 0; i < n; ++i) s = static_cast<uint8_t>(s + b[i]);
    return s;
  }

 private:
  void Run() {
    Bytes in;
    uint8_t buf[256];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5) <= 0) continue;
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      in.insert(in.end(), buf, buf + n);
      {
        std::lock_guard<std::mutex> l(m_);
        raw_.insert(raw_.end(), buf, buf + n);
      }
      for (;;) {
        // Acknowledgements, the composite frames' 0x55 and the radio tail
        // come between requests.
        while (!in.empty() && (in[0] == 0x55 || in[0] == 0xFF)) in.erase(in.begin());
        if (in.size() < 4) break;
        if (Sum(in, 3) != in[3]) {
          in.erase(in.begin());
          continue;
        }
        const Bytes frame(in.begin(), in.begin() + 4);
        in.erase(in.begin(), in.begin() + 4);
        Answer(frame);
      }
    }
  }

  void Answer(const Bytes& f) {
    Bytes out;
    Fault fault = Fault::None;
    {
      std::lock_guard<std::mutex> l(m_);
      char text[32];
      std::snprintf(text, sizeof text, "%d %02X %02X", f[0] + 1, f[1], f[2]);
      requests_.push_back(text);
      frames_.push_back(f);
      auto it = stations_.find(f[0]);
      if (it == stations_.end()) return;
      Station& s = it->second;
      fault = s.fault;
      if (fault == Fault::Silent) return;
      out = Reply(s, f);
      if (!out.empty() && s.fault_every > 1 && ++s.replies % s.fault_every != 0) fault = Fault::None;
    }
    if (out.empty()) return;
    if (fault == Fault::No_sync && out.size() > 1) out.erase(out.begin());
    if (fault == Fault::Wrong_sum && out.size() > 1) out.back() = static_cast<uint8_t>(out.back() + 1);
    if (fault == Fault::Foreign_station && out.size() > 2) {
      out[1] = static_cast<uint8_t>(out[1] + 1);
      out.back() = static_cast<uint8_t>(out.back() + 1);
    }
    if (fault == Fault::Split && out.size() > 6) {
      // Three pieces: the first now, each other one only when the reader
      // pauses to re-read (Send_next_piece), so that every read ends with a
      // piece however late either side runs.
      const size_t a = 3, b = out.size() - 2;
      {
        std::lock_guard<std::mutex> l(m_);
        pieces_ = {Bytes(out.begin() + a, out.begin() + b), Bytes(out.begin() + b, out.end())};
      }
      Write(Bytes(out.begin(), out.begin() + a));
      return;
    }
    Write(out);
  }

  static Bytes Framed(uint8_t station, uint8_t code, const Bytes& data) {
    Bytes r{0x55, station, code};
    r.insert(r.end(), data.begin(), data.end());
    uint8_t s = 0;
    for (size_t i = 1; i < r.size(); ++i) s = static_cast<uint8_t>(s + r[i]);
    r.push_back(s);
    return r;
  }

  static Bytes Reply(Station& s, const Bytes& f) {
    const uint8_t st = f[0], code = f[1], par = f[2];
    switch (code) {
      case 0xC6: return Framed(st, code, s.status);
      case 0x90: return Framed(st, static_cast<uint8_t>(code + par), s.analog[par]);
      case 0x95: return Framed(st, code, s.analog[0]);
      case 0x17: case 0x18: case 0x19: return Framed(st, code, s.counters[code]);
      case 0xBD: return Framed(st, code, s.increments);
      case 0x00: case 0x01: {
        s.event_index = code == 0x00 ? 0 : s.event_index + 1;
        if (s.event_index >= static_cast<int>(s.events.size())) return {};
        return Framed(st, code, s.events[s.event_index]);
      }
      case 0xE7: return Framed(st, code, {static_cast<uint8_t>(par + s.select_echo_offset)});
      case 0x2F: return s.execute_sync ? Bytes{0x55} : Bytes{};
      case 0xF1: case 0xF2: case 0xF3: case 0xF4: case 0xF5: case 0xF6:
        if (s.clock_syncs_lost > 0) {
          --s.clock_syncs_lost;
          return {};
        }
        return {0x55};
      default: return {};
    }
  }

  void Write(const Bytes& b) {
    std::lock_guard<std::mutex> l(write_m_);
    size_t done = 0;
    for (int tries = 0; done < b.size() && tries < 1000; ++tries) {
      const ssize_t n = write(fd_, b.data() + done, b.size() - done);
      if (n > 0) done += static_cast<size_t>(n);
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::map<uint8_t, Station> stations_;
  std::mutex write_m_;
  std::vector<Bytes> pieces_;  // of a split reply, still to send
  std::vector<std::string> requests_;
  std::vector<Bytes> frames_;
  Bytes raw_;
  std::thread thread_;
};

// Channel `channel` as a Ralvo line on serial port 4 with one controller per
// type: slot k talks to station byte k - 1, fills station image k and has
// the controller key 10 + k.
inline Channel_record& Configure_ralvo_line(int channel, const std::vector<int>& types, uint8_t baud_index) {
  Channel_record& ch = Channel_table[channel];
  ch = Channel_record{};
  ch.Kanal = static_cast<uint8_t>(channel);
  ch.Protocol_code = Protocol_ralvo;
  ch.Port = 4;
  ch.Baud_index = baud_index;
  ch.In_use = 1;
  ch.Controller_count = static_cast<uint8_t>(types.size());
  for (size_t i = 0; i < types.size(); ++i) {
    Controller_record& c = ch.Slot[i + 1];
    c.In_use = 1;
    c.Kontr = static_cast<int16_t>(11 + i);
    c.Link_aadr = static_cast<int32_t>(i + 1);
    c.Retr_aadr = static_cast<int32_t>(i + 1);
    c.Prot_ver = c.Configured_prot_ver = static_cast<int16_t>(types[i]);
  }
  return ch;
}

