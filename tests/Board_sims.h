// The station boards as their serial port sees them. The mimic board: LED
// modules that answer every sound 4-byte frame (module - 1, code, output - 1,
// sum; on an RTS line two FF octets behind) with 0x55. The numeric board:
// display modules that take "07 VELSKURA <m div 10> <m mod 10> <command>"
// and answer "OO" FF. The test silences a module, drops single answers or
// changes the answer. An answer arrives after its frame has left: a purge
// right after the write (as a keyed line makes) finds it not yet there.
// Every port opened on the path shares the one board.
#pragma once
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/Serial_port.h"

class Board_sim_base : public Serial_port_factory {
 public:
  explicit Board_sim_base(std::string path) : path_(std::move(path)) {}
  std::unique_ptr<Serial_port> Open(const std::string& path, const Serial_settings&) override {
    std::lock_guard<std::mutex> l(mu_);
    if (path != path_ || !openable_) return nullptr;
    ++opens_;
    return std::make_unique<Port>(*this);
  }
  void Set_openable(bool on) {
    std::lock_guard<std::mutex> l(mu_);
    openable_ = on;
  }
  int Opens() const {
    std::lock_guard<std::mutex> l(mu_);
    return opens_;
  }
  // Modules that answer nothing.
  void Silence(int module, bool on) {
    std::lock_guard<std::mutex> l(mu_);
    if (on)
      silent_.insert(module);
    else
      silent_.erase(module);
  }
  // The answers to the next frames: true answered, false not (then as set).
  void Script(std::vector<bool> answers) {
    std::lock_guard<std::mutex> l(mu_);
    script_.assign(answers.begin(), answers.end());
  }
  // Called on each frame received (any thread of the test's choosing).
  void On_frame(std::function<void(const std::vector<uint8_t>&)> f) {
    std::lock_guard<std::mutex> l(mu_);
    on_frame_ = std::move(f);
  }
  std::vector<std::vector<uint8_t>> Frames() const {
    std::lock_guard<std::mutex> l(mu_);
    return frames_;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    frames_.clear();
  }
  std::vector<bool> Rts_changes() const {
    std::lock_guard<std::mutex> l(mu_);
    return rts_;
  }

 protected:
  // The module a frame is for, -1 when it is not a sound frame; its
  // answer.
  virtual int Module_of(const std::vector<uint8_t>& frame) const = 0;
  virtual std::vector<uint8_t> Answer(const std::vector<uint8_t>& frame) const = 0;
  mutable std::mutex mu_;

 private:
  class Port : public Serial_port {
   public:
    explicit Port(Board_sim_base& b) : b_(b) {}
    int Read(uint8_t* buffer, int length) override {
      std::lock_guard<std::mutex> l(b_.mu_);
      b_.in_.insert(b_.in_.end(), b_.pending_.begin(), b_.pending_.end());
      b_.pending_.clear();
      const int n = std::clamp(static_cast<int>(b_.in_.size()), 0, std::max(length, 0));
      std::copy_n(b_.in_.begin(), n, buffer);
      b_.in_.erase(b_.in_.begin(), b_.in_.begin() + n);
      return n;
    }
    int Write(const uint8_t* data, int length) override {
      std::function<void(const std::vector<uint8_t>&)> f;
      std::vector<uint8_t> frame(data, data + length);
      {
        std::lock_guard<std::mutex> l(b_.mu_);
        f = b_.Received(frame);
      }
      if (f) f(frame);
      return length;
    }
    bool Set_timeouts(const Serial_timeouts&) override { return true; }
    bool Set_rts(bool on) override {
      std::lock_guard<std::mutex> l(b_.mu_);
      b_.rts_.push_back(on);
      return true;
    }
    bool Set_dtr(bool) override { return true; }
    bool Get_modem_lines(Modem_lines& lines) override {
      lines = Modem_lines{};
      lines.cts = true;
      return true;
    }
    bool Line_errors(Line_error_counts& counts) override {
      counts = Line_error_counts{};
      return true;
    }
    bool Set_rs485(bool) override { return false; }
    bool Purge(bool input, bool) override {
      std::lock_guard<std::mutex> l(b_.mu_);
      if (input) b_.in_.clear();
      return true;
    }
    void Interrupt() override {}
    void Close() override {}

   private:
    Board_sim_base& b_;
  };

  // Under the lock.
  std::function<void(const std::vector<uint8_t>&)> Received(std::vector<uint8_t> frame) {
    // The radio tail of a keyed line is not part of the frame.
    while (frame.size() > 4 && frame.back() == 0xFF && frame[frame.size() - 2] == 0xFF) frame.resize(frame.size() - 2);
    frames_.push_back(frame);
    const int m = Module_of(frame);
    bool answer = m >= 0 && !silent_.count(m);
    if (!script_.empty()) {
      answer = answer && script_.front();
      script_.pop_front();
    }
    if (answer) {
      const std::vector<uint8_t> a = Answer(frame);
      pending_.insert(pending_.end(), a.begin(), a.end());
    }
    return on_frame_;
  }

  const std::string path_;
  bool openable_ = true;
  int opens_ = 0;
  std::set<int> silent_;
  std::deque<bool> script_;
  std::vector<uint8_t> in_;
  std::vector<uint8_t> pending_;  // answers on their way
  std::vector<std::vector<uint8_t>> frames_;
  std::vector<bool> rts_;
  std::function<void(const std::vector<uint8_t>&)> on_frame_;
};

// LED modules: a frame whose sum is right is answered 0x55.
class Mimic_board_sim : public Board_sim_base {
 public:
  using Board_sim_base::Board_sim_base;

 protected:
  int Module_of(const std::vector<uint8_t>& f) const override {
    if (f.size() != 4 || static_cast<uint8_t>(f[0] + f[1] + f[2]) != f[3]) return -1;
    return f[0] + 1;
  }
  std::vector<uint8_t> Answer(const std::vector<uint8_t>&) const override { return {0x55}; }
};

// Display modules: a frame with the header and a known command is answered
// with the reply set (by default "OO" FF).
class Numeric_board_sim : public Board_sim_base {
 public:
  using Board_sim_base::Board_sim_base;
  void Set_reply(std::vector<uint8_t> r) {
    std::lock_guard<std::mutex> l(mu_);
    reply_ = std::move(r);
  }
  // The module number and the command of a received frame.
  static int Module(const std::vector<uint8_t>& f) { return f.size() >= 12 ? f[10] * 10 + f[11] : -1; }
  static std::string Command(const std::vector<uint8_t>& f) {
    if (f.size() < 14) return "";
    std::string w(f.begin() + 12, f.begin() + std::min<size_t>(f.size(), 18));
    for (const char* c : {"TEXT  ", "COL   ", "BRIGH ", "OFF", "ON"})
      if (w.rfind(c, 0) == 0) return std::string(c).substr(0, std::string(c).find(' '));
    return "?";
  }
  // The six text characters of a TEXT frame.
  static std::string Text(const std::vector<uint8_t>& f) {
    return f.size() == 24 ? std::string(f.begin() + 18, f.end()) : "";
  }
  static int32_t Colour(const std::vector<uint8_t>& f) {
    return f.size() == 21 ? (f[18] << 16) | (f[19] << 8) | f[20] : -1;
  }

 protected:
  int Module_of(const std::vector<uint8_t>& f) const override {
    static const char header[] = "\x07VELSKURA ";
    if (f.size() < 14 || !std::equal(header, header + 10, f.begin())) return -1;
    if (f[10] > 9 || f[11] > 9 || Command(f) == "?") return -1;
    return Module(f);
  }
  std::vector<uint8_t> Answer(const std::vector<uint8_t>&) const override { return reply_; }

 private:
  std::vector<uint8_t> reply_ = {'O', 'O', 0xFF};
};

// Several simulated lines behind the one port factory: the first that opens
// the path.
struct Serial_lines : Serial_port_factory {
  std::vector<Serial_port_factory*> all;
  explicit Serial_lines(std::vector<Serial_port_factory*> lines) : all(std::move(lines)) {}
  std::unique_ptr<Serial_port> Open(const std::string& path, const Serial_settings& s) override {
    for (Serial_port_factory* f : all)
      if (auto p = f->Open(path, s)) return p;
    return nullptr;
  }
};
