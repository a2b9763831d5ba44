// The IEC-104 device of the master's tests on loopback, shared by the tests
// of the master's client and of the configuration tools' transfers.
#pragma once
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/Loopback_server.h"
#include "tests/Parameter_memory.h"

// A controlled station: confirms STARTDT, answers TESTFR, acknowledges
// every I-frame and sends one spontaneous single point after each
// STARTDT. A station interrogation (type 100, QOI 20) and a single
// command (type 45) are confirmed and terminated; the type of every I-frame received is kept. Runs on its own
// thread.
//
// Like a configurable gateway it keeps a parameter memory: a parameter word
// (type 110, cause 6) is stored at its object address and confirmed with
// cause 7; an interrogation of group 16 (type 100, QOI 36) is confirmed,
// answered with every stored word (type 110, cause 36) and terminated
// (cause 10); a reset-process command (type 105) is recorded with its
// qualifier and confirmed. Two-octet causes and common addresses,
// three-octet object addresses.
class Device_104 : public Parameter_memory {
  using Bytes = std::vector<uint8_t>;

 public:
  Device_104() : th_([this] { Run(); }) {}
  ~Device_104() {
    stop_ = true;
    th_.join();
  }
  int Port() const { return port_; }
  int Startdts() const { return startdts_; }
  size_t Connections() const { return connections_; }
  void Drop() { drop_ = true; }
  // Closes the connection when the nth parameter frame (type 110) from now
  // comes, answering nothing of it.
  void Drop_on_parameter(int nth = 1) { drop_on_parameter_ = nth; }
  // A new connection's STARTDT act waits unanswered, as in a device still
  // starting up, until this is turned off again.
  void Hold_startdt(bool on) { startdt_held_ = on; }
  // Lost as a device switched off: its connection cut and every connect
  // refused until Found, when it listens on its port again.
  void Lost() { lost_ = true; }
  void Found() { found_ = true; }
  int Testfr_acts() const { return testfrs_; }
  // Sends a TESTFR act once the answers released so far have gone: its
  // confirmation, counted in Probes_answered, tells that the master has
  // handled everything sent before it, as it takes its frames in order.
  void Probe() { probe_ = true; }
  int Probes_answered() const { return probes_answered_; }
  // Sends count time-tagged single points (M_SP_TB_1, cause 3) within its
  // window of k = 12 I-frames: point n at IOA 1001 + n % objects, off and
  // on in turn per object, n in the milliseconds and minute of its time tag.
  void Burst(int64_t count, int objects) {
    paced_ = false;
    burst_objects_ = objects;
    burst_end_ = burst_next_.load() + count;
  }
  // The same points as a steady stream: one frame about every millisecond
  // (each turn of its loop), still within the window.
  void Stream(int64_t count, int objects) {
    paced_ = true;
    burst_objects_ = objects;
    burst_end_ = burst_next_.load() + count;
  }
  int64_t Burst_sent() const { return burst_next_; }
  // Sends the first octets of one more point (as Burst's, numbered after
  // them) and holds the rest, as a device whose frame is cut in the middle
  // by a slow link; the rest goes with Send_rest, or before anything the
  // device sends in answer to a frame that comes meanwhile.
  void Send_part_of_a_point(int octets) { part_octets_ = octets; }
  void Send_rest() { rest_asked_ = true; }
  // The N(R) of the master's last acknowledgement, and the device's V(S).
  int Acknowledged() const { return acknowledged_; }
  int Sent_frames() const { return sent_frames_; }
  // How many I-frames of this type came.
  int Received(uint8_t type) const {
    std::lock_guard<std::mutex> l(types_m_);
    const auto it = types_.find(type);
    return it == types_.end() ? 0 : it->second;
  }

 private:
  void Run() {
    Loopback_server s;
    port_ = s.Port();
    ready_ = true;
    Bytes in;
    size_t seen_connections = 0;
    uint16_t v_r = 0, v_s = 0, acked = 0;
    bool started = false;
    // Parameter answers made while they are held, oldest first.
    std::vector<Bytes> late;
    // What is left of a point sent in part.
    Bytes rest;
    auto send_i = [&](const Bytes& asdu) {
      Bytes f = {0x68, static_cast<uint8_t>(asdu.size() + 4), static_cast<uint8_t>(v_s << 1),
                 static_cast<uint8_t>(v_s >> 7), static_cast<uint8_t>(v_r << 1), static_cast<uint8_t>(v_r >> 7)};
      f.insert(f.end(), asdu.begin(), asdu.end());
      s.Send(f);
      sent_frames_ = v_s = static_cast<uint16_t>((v_s + 1) % 32768);
    };
    auto answer = [&](const Bytes& asdu) {
      if (Answers_held() || !late.empty()) {
        late.push_back(asdu);
        Set_answers_waiting(static_cast<int>(late.size()));
      } else {
        send_i(asdu);
      }
    };
    while (!stop_) {
      s.Poll(burst_next_ < burst_end_ ? 1 : 5);
      if (s.Accepted() != seen_connections) {
        seen_connections = s.Accepted();
        // Each frame goes as it is made, as a device's do, not held back
        // for the acknowledgement of the one before.
        const int one = 1;
        setsockopt(s.Newest_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        connections_ = seen_connections;
        in.clear();
        v_r = v_s = acked = 0;
        sent_frames_ = acknowledged_ = 0;
        started = false;
        // Nothing of the old connection is answered on the new one.
        late.clear();
        Set_answers_waiting(0);
        // What the new connection sent in the same poll (its STARTDT) is
        // kept: only the old connection's unfinished frame goes.
      }
      if (drop_.exchange(false)) s.Drop_newest();
      if (lost_.exchange(false)) {
        s.Reset_newest();
        s.Stop_listening();
      }
      if (found_.exchange(false)) s.Listen_again();
      if (s.Accepted() == 0) continue;
      size_t gone = 0;
      while (started && gone < late.size() && Answer_may_go()) send_i(late[gone++]);
      if (gone > 0) {
        late.erase(late.begin(), late.begin() + static_cast<std::ptrdiff_t>(gone));
        Set_answers_waiting(static_cast<int>(late.size()));
      }
      if (started && !Answers_released() && probe_.exchange(false)) s.Send({0x68, 0x04, 0x43, 0, 0, 0});
      if (const int part = part_octets_.exchange(0); started && part > 0) {
        const Bytes f = Point(burst_next_++, v_s, v_r);
        const size_t cut = std::min(static_cast<size_t>(part), f.size() - 1);
        s.Send(Bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(cut)));
        rest.assign(f.begin() + static_cast<std::ptrdiff_t>(cut), f.end());
        sent_frames_ = v_s = static_cast<uint16_t>((v_s + 1) % 32768);
      }
      const Bytes& got = s.Last_received();
      in.insert(in.end(), got.begin(), got.end());
      s.Clear_received();
      // A frame is finished before the device sends another.
      if (!rest.empty() && (rest_asked_.exchange(false) || in.size() >= 6)) {
        s.Send(rest);
        rest.clear();
      }
      // A device still starting: what the new connection sent waits.
      if (!started && startdt_held_) continue;
      while (in.size() >= 6 && in.size() >= static_cast<size_t>(in[1]) + 2) {
        const Bytes a(in.begin(), in.begin() + in[1] + 2);
        in.erase(in.begin(), in.begin() + in[1] + 2);
        if ((a[2] & 0x03) != 0x03) acknowledged_ = acked = static_cast<uint16_t>((a[4] >> 1) | (a[5] << 7));
        if (a[2] == 0x07) {
          s.Send({0x68, 0x04, 0x0B, 0, 0, 0});
          send_i({30, 1, 3, 0, 1, 0, 10, 0, 0, 1, 0x10, 0x27, 5, 6, 7, 8, 26});
          ++startdts_;
          started = true;
        } else if (a[2] == 0x83) {
          ++probes_answered_;
        } else if (a[2] == 0x43) {
          ++testfrs_;
          s.Send({0x68, 0x04, 0x83, 0, 0, 0});
        } else if ((a[2] & 1) == 0) {
          v_r = static_cast<uint16_t>((v_r + 1) % 32768);
          s.Send({0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>(v_r << 1), static_cast<uint8_t>(v_r >> 7)});
          if (a.size() > 6) {
            std::lock_guard<std::mutex> l(types_m_);
            ++types_[a[6]];
          }
          const bool interrogation = a.size() > 15 && a[6] == 100 && a[15] == 20;
          if (a.size() > 15 && (interrogation || a[6] == 45) && a[8] == 6) {
            send_i(Answer(a, 7));
            send_i(Answer(a, 10));
          }
          if (a.size() > 15) Parameter_answers(a, answer);
        }
      }
      while (started && burst_next_ < burst_end_ && (v_s - acked + 32768) % 32768 < 12) {
        const int64_t n = burst_next_;
        if (!s.Send(Point(n, v_s, v_r))) break;
        sent_frames_ = v_s = static_cast<uint16_t>((v_s + 1) % 32768);
        burst_next_ = n + 1;
        if (paced_) break;
      }
    }
  }
  // Point n of a burst, as an I-frame with the device's sequence numbers.
  Bytes Point(int64_t n, uint16_t v_s, uint16_t v_r) const {
    const int objects = burst_objects_;
    const int ioa = 1001 + static_cast<int>(n % objects);
    return {0x68, 21, static_cast<uint8_t>(v_s << 1), static_cast<uint8_t>(v_s >> 7),
            static_cast<uint8_t>(v_r << 1), static_cast<uint8_t>(v_r >> 7),
            30, 1, 3, 0, 1, 0, static_cast<uint8_t>(ioa), static_cast<uint8_t>(ioa >> 8), 0,
            static_cast<uint8_t>((n / objects) & 1), static_cast<uint8_t>(n % 60000),
            static_cast<uint8_t>(n % 60000 >> 8), static_cast<uint8_t>(n / 60000 % 60), 10, 4, 3, 24};
  }
  // The ASDU of an I-frame (octets 6 on) with its cause changed.
  static Bytes Answer(const Bytes& a, uint8_t cause) {
    Bytes r(a.begin() + 6, a.end());
    r[2] = cause;
    return r;
  }
  void Parameter_answers(const Bytes& a, const std::function<void(const Bytes&)>& send_i) {
    const uint8_t type = a[6], count = a[7] & 0x7F;
    if (!(a[8] == 6 && (type == 110 || type == 105 || (type == 100 && a[15] == 36)))) return;
    if (type == 110 && drop_on_parameter_ > 0 && --drop_on_parameter_ == 0) {
      drop_ = true;
      return;
    }
    if (type == 100) {
      const Read_answer r = Take_read();
      if (r == Read_answer::lose) return;
      if (r == Read_answer::refuse) return send_i(Answer(a, Negative_confirmation));
    }
    if (type == 110 && Take_refusal()) return send_i(Answer(a, Negative_confirmation));
    if (type == 110 && Mode() == Parameter_mode::by_word) {
      for (size_t i = 0, at = 12; i < count && at + 6 <= a.size(); ++i, at += 6) {
        const uint32_t ioa = static_cast<uint32_t>(a[at] | a[at + 1] << 8 | a[at + 2] << 16);
        const bool refused = ioa == Refused_word();
        Bytes one = {110, 1, refused ? Negative_confirmation : uint8_t{7}, 0, a[10], a[11]};
        one.insert(one.end(), a.begin() + static_cast<long>(at), a.begin() + static_cast<long>(at) + 6);
        if (!refused) Store_word(ioa, static_cast<uint16_t>(a[at + 3] | a[at + 4] << 8));
        send_i(one);
      }
      return;
    }
    if (type == 110 && Mode() != Parameter_mode::confirm) {
      if (Mode() == Parameter_mode::refuse) send_i(Answer(a, Negative_confirmation));
      return;
    }
    send_i(Answer(a, 7));
    if (type == 105) {
      Record_reset(a[15]);
    } else if (type == 110) {
      for (size_t i = 0, at = 12; i < count && at + 6 <= a.size(); ++i, at += 6)
        Store_word(static_cast<uint32_t>(a[at] | a[at + 1] << 8 | a[at + 2] << 16),
                   static_cast<uint16_t>(a[at + 3] | a[at + 4] << 8));
    } else {
      Bytes asdu;
      auto flush = [&] {
        if (asdu.empty()) return;
        asdu[1] = static_cast<uint8_t>((asdu.size() - 6) / 6);
        send_i(asdu);
        asdu.clear();
      };
      for (const auto& [ioa, v] : Words()) {
        if (asdu.empty()) asdu = {110, 0, 36, 0, a[10], a[11]};
        asdu.insert(asdu.end(), {static_cast<uint8_t>(ioa), static_cast<uint8_t>(ioa >> 8),
                                 static_cast<uint8_t>(ioa >> 16), static_cast<uint8_t>(v),
                                 static_cast<uint8_t>(v >> 8), 0x60});
        if (asdu.size() >= 6 + 30 * 6) flush();
      }
      flush();
      send_i(Answer(a, 10));
    }
  }

  std::atomic<bool> stop_{false}, drop_{false}, lost_{false}, found_{false}, ready_{false};
  std::atomic<int> drop_on_parameter_{0};
  std::atomic<bool> startdt_held_{false};
  std::atomic<int> port_{0}, startdts_{0}, testfrs_{0}, acknowledged_{0}, sent_frames_{0}, probes_answered_{0};
  std::atomic<bool> probe_{false};
  std::atomic<int64_t> burst_next_{0}, burst_end_{0};
  std::atomic<bool> paced_{false};
  std::atomic<int> part_octets_{0};
  std::atomic<bool> rest_asked_{false};
  std::atomic<int> burst_objects_{1};
  mutable std::mutex types_m_;
  std::map<uint8_t, int> types_;
  std::atomic<size_t> connections_{0};
  std::thread th_;

 public:
  bool Ready() const { return ready_; }
};
