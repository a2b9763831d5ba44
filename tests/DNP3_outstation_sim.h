// DNP3 outstations on the far end of a pseudo-terminal, written for the
// tests from IEEE 1815 alone (no code of the master): the link frames with
// their CRCs, the transport segments and the application responses to class
// 0 and range reads, writes, select / operate (the operate must repeat the
// select's octets in the next sequence) and direct operate. Each outstation
// can also answer in several fragments asking for confirmation, send an
// unsolicited response or a keep-alive before its answer, answer in
// confirmed user data (one frame repeated), or spoil a CRC once. Several
// outstations share the one line: one can speak up, in confirmed user data
// asking for confirmation, while the master waits for another's answer,
// also with its segments among those of the other's answer. An
// outstation can report its restart (IIN1.7) until the master writes g80v1
// index 7 back to 0, as IEEE 1815 has it.
#pragma once
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Channel_table.h"
#include "core/Protocol_codes.h"

class DNP3_outstation_sim {
 public:
  using Bytes = std::vector<uint8_t>;

  struct Station {
    // Class 0: the objects of each response fragment.
    std::vector<Bytes> class_0{Bytes{}};
    // A range read of g30v4 from `first`, `count` points: its objects.
    std::function<Bytes(int first, int count)> range;
    uint8_t select_status = 0;
    uint8_t operate_status = 0;
    bool answer_controls = true;
    bool echo_other_index = false;   // the operate's echo names another point
    bool silent = false;
    bool ignore_link = false;        // Reset Link States and Request Link Status unanswered
    bool unsolicited_first = false;  // an unsolicited response before the answer
    bool keep_alive_first = false;   // a Request Link Status before the answer
    bool confirmed_data = false;     // answers in confirmed user data, the first frame twice
    bool spoil_crc_once = false;
    uint8_t write_iin2 = 0;
    uint8_t iin1 = 0;  // IIN1.7 (0x80) goes when the master clears it
    bool refuse_iin_write = false;  // answers the clearing write with IIN2 parameter error
    // Before this outstation answers, outstation `unsolicited_by` sends an
    // unsolicited response of `unsolicited_objects` in confirmed user data
    // that asks for confirmation.
    uint16_t unsolicited_by = 0;
    Bytes unsolicited_objects;
    // Outstation `unsolicited_by`'s segments go one after each segment of
    // this outstation's first answer fragment, not before it.
    bool unsolicited_between = false;
    // Outstation `unsolicited_by` sends a response (FC 0x81) to nothing
    // asked of it, in place of the unsolicited one, once.
    bool stray_response = false;
    Bytes last_confirm;  // the application octets of the master's last confirm
    Bytes last_write;  // the whole fragment of the last WRITE (g80 and g30)
    // What happened, in order: "reset", "status", "read class 0",
    // "read 30/4 0..95", "write 30/4 5 2 2", "select 3 1", "operate 3 1",
    // "direct 8 1", "confirm 2", "confirm uns 5", "ack", "link status",
    // "write 80/1 7 7 0".
    std::vector<std::string> log;
    Bytes last_control;  // objects of the last select, operate or direct operate
  };

  explicit DNP3_outstation_sim(int fd, uint16_t master = 254) : fd_(fd), master_(master), thread_([this] { Run(); }) {}
  ~DNP3_outstation_sim() {
    stop_ = true;
    thread_.join();
  }

  template <class F>
  decltype(auto) With(uint16_t address, F f) {
    std::lock_guard<std::mutex> l(m_);
    return f(stations_[address]);
  }
  std::vector<std::string> Log(uint16_t address) {
    std::lock_guard<std::mutex> l(m_);
    return stations_[address].log;
  }
  void Set_master(uint16_t m) {
    std::lock_guard<std::mutex> l(m_);
    master_ = m;
  }
  // Frames of the master that were addressed elsewhere or not to be read.
  int Foreign_frames() const { return foreign_; }

  static uint16_t Crc(const uint8_t* p, size_t n) {
    uint16_t c = 0;
    for (size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int b = 0; b < 8; ++b) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA6BC) : static_cast<uint16_t>(c >> 1);
    }
    return static_cast<uint16_t>(~c);
  }
  // A frame from outstation `from` to the master.
  static Bytes Link(uint8_t control, uint16_t to, uint16_t from, const Bytes& data) {
    Bytes f{0x05, 0x64, static_cast<uint8_t>(5 + data.size()), control, static_cast<uint8_t>(to),
            static_cast<uint8_t>(to >> 8), static_cast<uint8_t>(from), static_cast<uint8_t>(from >> 8)};
    Append_crc(f, 0, 8);
    for (size_t i = 0; i < data.size(); i += 16) {
      const size_t start = f.size();
      const size_t m = std::min<size_t>(16, data.size() - i);
      f.insert(f.end(), data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i + m));
      Append_crc(f, start, m);
    }
    return f;
  }

 private:
  static void Append_crc(Bytes& f, size_t from, size_t n) {
    const uint16_t c = Crc(f.data() + from, n);
    f.push_back(static_cast<uint8_t>(c));
    f.push_back(static_cast<uint8_t>(c >> 8));
  }

  void Write(const Bytes& b) {
    size_t done = 0;
    while (done < b.size() && !stop_) {
      const ssize_t n = ::write(fd_, b.data() + done, b.size() - done);
      if (n > 0) done += static_cast<size_t>(n);
      else usleep(1000);
    }
  }

  // One frame of the master, within ms; false when none came.
  bool Read_frame(uint8_t& control, uint16_t& dest, uint16_t& src, Bytes& data, int ms, bool take_held = true) {
    if (take_held && !held_.empty()) {
      control = held_.front().control;
      dest = held_.front().dest;
      src = held_.front().src;
      data = held_.front().data;
      held_.erase(held_.begin());
      return true;
    }
    for (int waited = 0; waited <= ms && !stop_;) {
      // Whole frames in the input first.
      while (in_.size() >= 2 && !(in_[0] == 0x05 && in_[1] == 0x64)) in_.erase(in_.begin());
      if (in_.size() >= 10) {
        if (Crc(in_.data(), 8) != (in_[8] | in_[9] << 8)) {
          in_.erase(in_.begin());
          continue;
        }
        const size_t n = in_[2] - 5u;
        const size_t total = 10 + n + 2 * ((n + 15) / 16);
        if (in_.size() >= total) {
          control = in_[3];
          dest = static_cast<uint16_t>(in_[4] | in_[5] << 8);
          src = static_cast<uint16_t>(in_[6] | in_[7] << 8);
          data.clear();
          bool good = true;
          for (size_t at = 10; at < total;) {
            const size_t m = std::min<size_t>(16, total - at - 2);
            if (Crc(in_.data() + at, m) != (in_[at + m] | in_[at + m + 1] << 8)) good = false;
            data.insert(data.end(), in_.begin() + static_cast<long>(at), in_.begin() + static_cast<long>(at + m));
            at += m + 2;
          }
          in_.erase(in_.begin(), in_.begin() + static_cast<long>(total));
          if (good) return true;
          continue;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5) > 0) {
        uint8_t buf[512];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) in_.insert(in_.end(), buf, buf + n);
      } else {
        waited += 5;
      }
    }
    return false;
  }

  // The link frames of a fragment from `from` in segments, unconfirmed or
  // confirmed; each outstation keeps its own transport sequence.
  std::vector<Bytes> Frames(uint16_t from, const Bytes& fragment, bool confirmed) {
    std::vector<Bytes> frames;
    for (size_t at = 0; at < fragment.size() || at == 0; at += 249) {
      const size_t m = std::min<size_t>(249, fragment.size() - at);
      uint8_t& tseq = tseq_[from];
      uint8_t th = static_cast<uint8_t>(tseq & 0x3F);
      if (at == 0) th |= 0x40;
      if (at + m >= fragment.size()) th |= 0x80;
      tseq = static_cast<uint8_t>((tseq + 1) & 0x3F);
      Bytes seg{th};
      seg.insert(seg.end(), fragment.begin() + static_cast<long>(at), fragment.begin() + static_cast<long>(at + m));
      uint8_t control = 0x44;  // unconfirmed user data
      if (confirmed) {
        bool& fcb = fcb_.try_emplace(from, true).first->second;
        control = static_cast<uint8_t>(0x53 | (fcb ? 0x20 : 0));
        fcb = !fcb;
      }
      frames.push_back(Link(control, master_, from, seg));
      if (m == 0) break;
    }
    return frames;
  }

  // Sends a fragment; `after_segment` is told each segment sent.
  void Send_fragment(uint16_t from, const Bytes& fragment, bool confirmed, bool repeat_first, bool spoil,
                     const std::function<void(size_t)>& after_segment = {}) {
    std::vector<Bytes> frames = Frames(from, fragment, confirmed);
    for (size_t k = 0; k < frames.size(); ++k) {
      Bytes& f = frames[k];
      if (spoil && k == 0) f[10] ^= 0xFF;  // the first data block no longer fits its CRC
      Write(f);
      if (confirmed) {
        Await_ack(from);
        if (repeat_first && k == 0) {
          Write(f);  // the ACK was "lost": the same frame again
          Await_ack(from);
        }
      }
      if (after_segment) after_segment(k);
    }
  }

  // The master's ACK; frames that come first wait for the next reader.
  void Await_ack(uint16_t from) {
    Frame_in f;
    for (int i = 0; i < 4 && Read_frame(f.control, f.dest, f.src, f.data, 2000, false); ++i) {
      if (f.control == 0x80 && f.dest == from) {
        Note(from, "ack");
        return;
      }
      held_.push_back(f);
    }
  }
  struct Frame_in {
    uint8_t control = 0;
    uint16_t dest = 0, src = 0;
    Bytes data;
  };
  std::vector<Frame_in> held_;

  void Note(uint16_t a, const std::string& what) {
    std::lock_guard<std::mutex> l(m_);
    stations_[a].log.push_back(what);
  }

  // Waits for the master's application confirm of `seq`; the frames for
  // another outstation that come first wait for the next reader.
  void Await_confirm(uint16_t from, uint8_t seq, bool uns) {
    Frame_in f;
    std::vector<Frame_in> others;
    for (int i = 0; i < 4 && Read_frame(f.control, f.dest, f.src, f.data, 2000); ++i) {
      if (f.dest != from) {
        others.push_back(f);
        continue;
      }
      const Bytes& data = f.data;
      if (data.size() >= 3 && data[2] == 0x00 && (data[1] & 0x0F) == seq && ((data[1] & 0x10) != 0) == uns) {
        Note(from, std::string(uns ? "confirm uns " : "confirm ") + std::to_string(seq));
        With(from, [&](Station& st) { st.last_confirm = Bytes(data.begin() + 1, data.end()); });
        break;
      }
    }
    held_.insert(held_.begin(), others.begin(), others.end());
  }

  Bytes Response(uint8_t ac, uint8_t iin2, const Bytes& objects) {
    Bytes r{ac, 0x81, iin1_, iin2};
    r.insert(r.end(), objects.begin(), objects.end());
    return r;
  }

  void Answer(uint16_t a, const Bytes& req) {
    const uint8_t seq = req[0] & 0x0F;
    const uint8_t fc = req[1];
    const Bytes objects(req.begin() + 2, req.end());
    Station st;
    {
      std::lock_guard<std::mutex> l(m_);
      st = stations_[a];
    }
    if (st.silent) return;
    if (fc == 0) return;  // a confirm outside a wait
    if (fc == 2) With(a, [&](Station& s) { s.last_write = req; });
    if (fc == 2 && objects.size() >= 3 && objects[0] == 80 && objects[1] == 1) {
      // IIN bits as g80v1 points: qualifier 0x00, a one-octet range, the bits.
      const bool clears = !st.refuse_iin_write && objects.size() == 6 && objects[2] == 0x00 && objects[3] <= 7 &&
                          objects[4] == 7 && !(objects[5] & (1 << (7 - objects[3])));
      Note(a, "write 80/1 " + std::to_string(objects[3]) + " " + std::to_string(objects.size() > 4 ? objects[4] : -1) +
                  " " + std::to_string(objects.size() > 5 ? objects[5] : -1));
      if (clears) With(a, [&](Station& s) { s.iin1 &= 0x7F; });
      iin1_ = clears ? st.iin1 & 0x7F : st.iin1;
      Send_fragment(a, Response(0xC0 | seq, clears ? 0 : 0x04, {}), st.confirmed_data, false, false);
      return;
    }
    iin1_ = st.iin1;
    const bool confirmed = st.confirmed_data;
    bool spoil = st.spoil_crc_once;
    if (spoil) With(a, [](Station& s) { s.spoil_crc_once = false; });
    if (st.keep_alive_first) {
      Write(Link(0x49, master_, a, {}));  // Request Link Status
      uint8_t c;
      uint16_t d, s;
      Bytes data;
      if (Read_frame(c, d, s, data, 2000) && c == 0x8B && d == a) Note(a, "link status");
    }
    if (st.unsolicited_first) {
      const uint8_t us = 5;
      Bytes u{static_cast<uint8_t>(0xF0 | us), 0x82, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x07, 0xFF};
      Send_fragment(a, u, false, false, false);
      Await_confirm(a, us, true);
    }
    // The other outstation's fragment, all at once or segment by segment.
    std::vector<Bytes> others;
    size_t others_sent = 0;
    const uint16_t other = st.unsolicited_by;
    const uint8_t us = 9;
    auto other_segment = [&] {
      Write(others[others_sent++]);
      Await_ack(other);
      if (others_sent == others.size() && !st.stray_response) Await_confirm(other, us, true);
    };
    if (other) {
      Bytes u{static_cast<uint8_t>(0xF0 | us), 0x82, 0x00, 0x00};
      if (st.stray_response) u = {static_cast<uint8_t>(0xC0 | us), 0x81, 0x00, 0x00};
      u.insert(u.end(), st.unsolicited_objects.begin(), st.unsolicited_objects.end());
      others = Frames(other, u, true);
      if (st.stray_response) With(a, [](Station& s) { s.unsolicited_by = 0; });
      if (!st.unsolicited_between)
        while (others_sent < others.size()) other_segment();
    }
    auto send = [&](const Bytes& frag, bool repeat) {
      Send_fragment(a, frag, confirmed, repeat, spoil, [&](size_t) {
        if (others_sent < others.size()) other_segment();
      });
      while (others_sent < others.size()) other_segment();
      spoil = false;
    };
    if (fc == 1 && objects == Bytes{60, 1, 6}) {
      Note(a, "read class 0");
      const size_t n = st.class_0.size();
      for (size_t i = 0; i < n; ++i) {
        const uint8_t fs = static_cast<uint8_t>((seq + i) & 0x0F);
        uint8_t ac = fs;
        if (i == 0) ac |= 0x80;
        if (i + 1 == n) ac |= 0x40;
        if (n > 1) ac |= 0x20;
        send(Response(ac, 0, st.class_0[i]), i == 0 && confirmed);
        if (n > 1) Await_confirm(a, fs, false);
      }
      return;
    }
    if (fc == 1 && objects.size() >= 5 && objects[0] == 30 && objects[1] == 4) {
      int first = 0, last = 0;
      if (objects[2] == 0x00) {
        first = objects[3];
        last = objects[4];
      } else {
        first = objects[3] | objects[4] << 8;
        last = objects[5] | objects[6] << 8;
      }
      Note(a, "read 30/4 " + std::to_string(first) + ".." + std::to_string(last));
      const Bytes data = st.range ? st.range(first, last - first + 1) : Bytes{};
      send(Response(0xC0 | seq, 0, data), false);
      return;
    }
    if (fc == 2) {
      std::string w = "write " + std::to_string(objects[0]) + "/" + std::to_string(objects[1]);
      const bool wide = objects[2] == 0x01;
      const int first = wide ? objects[3] | objects[4] << 8 : objects[3];
      w += " " + std::to_string(first);
      for (size_t i = wide ? 7 : 5; i + 1 < objects.size(); i += 2) w += " " + std::to_string(objects[i] | objects[i + 1] << 8);
      Note(a, w);
      send(Response(0xC0 | seq, st.write_iin2, {}), false);
      return;
    }
    if (fc == 3 || fc == 4 || fc == 5) {
      // g12v1, qualifier 0x28, one object: index, then the block.
      const bool shape = objects.size() == 18 && objects[0] == 12 && objects[1] == 1 && objects[2] == 0x28 &&
                         objects[3] == 1 && objects[4] == 0;
      const int index = shape ? objects[5] | objects[6] << 8 : -1;
      const int code = shape ? objects[7] : -1;
      const char* name = fc == 3 ? "select " : fc == 4 ? "operate " : "direct ";
      Note(a, name + std::to_string(index) + " " + std::to_string(code));
      With(a, [&](Station& s) { s.last_control = objects; });
      if (!st.answer_controls || !shape) return;
      uint8_t status = fc == 3 ? st.select_status : st.operate_status;
      if (fc == 4) {
        const bool matches = selected_[a] == Bytes(objects.begin(), objects.end() - 1) &&
                             seq == ((selected_seq_[a] + 1) & 0x0F);
        if (!matches) status = 2;  // no select for this operate
      }
      if (fc == 3) {
        selected_[a] = Bytes(objects.begin(), objects.end() - 1);
        selected_seq_[a] = seq;
      }
      Bytes echo = objects;
      echo.back() = status;
      if (fc == 4 && st.echo_other_index) echo[5] ^= 1;
      send(Response(0xC0 | seq, 0, echo), false);
      return;
    }
  }

  void Run() {
    std::map<uint16_t, Bytes> partial;
    while (!stop_) {
      uint8_t c;
      uint16_t d, s;
      Bytes data;
      if (!Read_frame(c, d, s, data, 50)) continue;
      bool known;
      {
        std::lock_guard<std::mutex> l(m_);
        known = stations_.count(d) != 0 && !stations_[d].silent;
      }
      if (!(c & 0x80) || s != master_ || !known) {
        ++foreign_;
        continue;
      }
      const uint8_t fn = c & 0x0F;
      bool ignore_link;
      {
        std::lock_guard<std::mutex> l(m_);
        ignore_link = stations_[d].ignore_link;
      }
      if ((fn == 0 || fn == 9) && ignore_link) continue;
      if (fn == 0 && (c & 0x40)) {
        Note(d, "reset");
        fcb_[d] = true;
        Write(Link(0x00, master_, d, {}));  // ACK
      } else if (fn == 9 && (c & 0x40)) {
        Note(d, "status");
        Write(Link(0x0B, master_, d, {}));  // LINK_STATUS
      } else if ((fn == 4 || fn == 3) && (c & 0x40) && !data.empty()) {
        if (fn == 3) Write(Link(0x00, master_, d, {}));
        const uint8_t th = data[0];
        if (th & 0x40) partial[d].clear();
        partial[d].insert(partial[d].end(), data.begin() + 1, data.end());
        if ((th & 0x80) && partial[d].size() >= 2) {
          const Bytes req = partial[d];
          partial[d].clear();
          Answer(d, req);
        }
      }
    }
  }

  int fd_;
  std::atomic<uint16_t> master_;
  std::atomic<bool> stop_{false};
  std::atomic<int> foreign_{0};
  std::mutex m_;
  std::map<uint16_t, Station> stations_;
  std::map<uint16_t, Bytes> selected_;
  std::map<uint16_t, uint8_t> selected_seq_;
  Bytes in_;
  std::map<uint16_t, uint8_t> tseq_;
  std::map<uint16_t, bool> fcb_;  // each outstation's next frame count bit
  uint8_t iin1_ = 0;              // of the outstation answering
  std::thread thread_;
};

// Channel `channel` as a DNP3 line on serial port 4 at baud index 9 with
// one outstation per kind: slot k talks to outstation k and has the
// controller key first_kontr + k - 1.
inline Channel_record& Configure_dnp_line(int channel, const std::vector<int16_t>& prot_vers, int16_t first_kontr) {
  Channel_record& ch = Channel_table[channel];
  ch = Channel_record{};
  ch.Kanal = static_cast<uint8_t>(channel);
  ch.Protocol_code = Protocol_dnp;
  ch.Port = 4;
  ch.Baud_index = 9;
  ch.In_use = 1;
  ch.Controller_count = static_cast<uint8_t>(prot_vers.size());
  for (size_t i = 0; i < prot_vers.size(); ++i) {
    Controller_record& c = ch.Slot[i + 1];
    c.In_use = 1;
    c.Kontr = static_cast<int16_t>(first_kontr + i);
    c.Link_aadr = static_cast<int32_t>(i + 1);
    c.Prot_ver = prot_vers[i];
  }
  return ch;
}
