// A Hayes-command modem with IEC 60870-5-101 devices behind it, as the IEC
// master's serial port sees it. In command mode every write is one command:
// it is recorded and answered with a result code (ATD and ATA raise the
// carrier when the script lets the call come up); "+++" alone is the escape.
// While the carrier is up the bytes are FT1.2 frames for the stations
// behind the modem, which answer at once (unbalanced secondary stations, one
// link-address octet). The test rings, sends caller lines and drops the
// carrier. Every port opened on the path shares the one modem.
#pragma once
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codec/FT12.h"
#include "platform/Serial_port.h"

class Modem_sim : public Serial_port_factory {
  mutable std::mutex mu_;
  template <class F>
  void With(F f) const {
    std::lock_guard<std::mutex> l(mu_);
    f();
  }
  template <class F>
  auto Get(F f) const -> decltype(f()) {
    std::lock_guard<std::mutex> l(mu_);
    return f();
  }

 public:
  enum class Carrier_line { dcd, cts };

  explicit Modem_sim(std::string path) : path_(std::move(path)) {}

  // ---- the script
  // ATD and ATA bring the carrier up (on this line) or give NO CARRIER.
  void Let_calls_connect(bool on) { With([&] { connects_ = on; }); }
  void Set_carrier_line(Carrier_line l) { With([&] { carrier_line_ = l; }); }
  // What ATD answers from now on: a result code ("BUSY", "NO DIALTONE",
  // "CONNECT 9600", ...; only CONNECT brings the carrier up), or nothing at
  // all for "" (a modem that stays silent). Unset: as Let_calls_connect.
  void Set_dial_result(const std::string& code) {
    With([&] {
      dial_result_ = code;
      dial_result_set_ = true;
    });
  }
  // The carrier comes up without a call (a line left connected).
  void Raise_carrier() { With([&] { carrier_ = true; }); }
  void Set_result_codes(bool on) { With([&] { results_ = on; }); }
  // E1, as modems ship: every command is sent back before its result code.
  void Set_echo(bool on) { With([&] { echo_ = on; }); }
  // False: RTS and DTR cannot be switched (the calls fail).
  void Set_lines_switchable(bool on) { With([&] { switchable_ = on; }); }
  // A call comes in: RING, then the caller line with `number` in quotes.
  void Call(const std::string& number) {
    Push("\r\nRING\r\n\r\n+CLIP: \"" + number + "\",145,,,,0\r\n");
  }
  void Ring() { Push("\r\nRING\r\n"); }
  void Push(const std::string& text) {
    With([&] { in_.insert(in_.end(), text.begin(), text.end()); });
  }
  void Drop_carrier() { With([&] { carrier_ = false; data_mode_ = false; }); }
  // A station behind the modem; silent ones answer every poll with "no
  // data", the others class 2 polls with a measured value.
  void Add_station(uint8_t address, bool silent = false) { With([&] { stations_[address] = silent; }); }
  void Set_silent(uint8_t address, bool silent) { With([&] { stations_[address] = silent; }); }

  // ---- what the master did
  std::vector<std::string> Commands() const { return Get([&] { return commands_; }); }
  void Clear_commands() { With([&] { commands_.clear(); }); }
  // "dtr 1", "rts 0", ... in the order switched.
  std::vector<std::string> Line_changes() const { return Get([&] { return line_changes_; }); }
  bool Dtr() const { return Get([&] { return dtr_; }); }
  bool Rts() const { return Get([&] { return rts_; }); }
  bool Carrier() const { return Get([&] { return carrier_; }); }
  int Frames_to(uint8_t address) const {
    return Get([&] {
      auto it = frames_.find(address);
      return it == frames_.end() ? 0 : it->second;
    });
  }
  size_t Unread() const { return Get([&] { return in_.size(); }); }

  std::unique_ptr<Serial_port> Open(const std::string& path, const Serial_settings&) override {
    if (path != path_) return nullptr;
    return std::make_unique<Port>(*this);
  }

 private:
  class Port : public Serial_port {
   public:
    explicit Port(Modem_sim& m) : m_(m) {}
    int Read(uint8_t* buffer, int length) override {
      return m_.Get([&] {
        const int n = std::clamp(static_cast<int>(m_.in_.size()), 0, std::max(length, 0));
        std::copy_n(m_.in_.begin(), n, buffer);
        m_.in_.erase(m_.in_.begin(), m_.in_.begin() + n);
        return n;
      });
    }
    int Write(const uint8_t* data, int length) override {
      m_.With([&] { m_.Received(data, length); });
      return length;
    }
    bool Set_timeouts(const Serial_timeouts&) override { return true; }
    bool Set_rts(bool on) override {
      m_.With([&] {
        m_.rts_ = on;
        m_.line_changes_.push_back(std::string("rts ") + (on ? "1" : "0"));
      });
      return m_.Get([&] { return m_.switchable_; });
    }
    bool Set_dtr(bool on) override {
      m_.With([&] {
        m_.dtr_ = on;
        m_.line_changes_.push_back(std::string("dtr ") + (on ? "1" : "0"));
      });
      return m_.Get([&] { return m_.switchable_; });
    }
    bool Get_modem_lines(Modem_lines& lines) override {
      m_.With([&] {
        lines = Modem_lines{};
        (m_.carrier_line_ == Carrier_line::dcd ? lines.dcd : lines.cts) = m_.carrier_;
      });
      return true;
    }
    bool Line_errors(Line_error_counts& counts) override {
      counts = Line_error_counts{};
      return true;
    }
    bool Set_rs485(bool) override { return false; }
    bool Purge(bool input, bool) override {
      if (input) m_.With([&] { m_.in_.clear(); });
      return true;
    }
    void Interrupt() override {}
    void Close() override {}

   private:
    Modem_sim& m_;
  };

  void Result(const std::string& code) {
    if (!results_) return;
    const std::string t = "\r\n" + code + "\r\n";
    in_.insert(in_.end(), t.begin(), t.end());
  }
  void Received(const uint8_t* data, int length) {
    const std::string text(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    if (text == "+++") {
      commands_.push_back(text);
      data_mode_ = false;
      Result("OK");
      return;
    }
    if (data_mode_) {
      Station_frames(data, length);
      return;
    }
    commands_.push_back(text);
    if (echo_) in_.insert(in_.end(), text.begin(), text.end());
    std::string upper = text;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.rfind("ATD", 0) == 0 && dial_result_set_) {
      if (dial_result_.rfind("CONNECT", 0) == 0) carrier_ = data_mode_ = true;
      if (!dial_result_.empty()) Result(dial_result_);
    } else if (upper.rfind("ATD", 0) == 0 || upper.rfind("ATA", 0) == 0) {
      if (connects_) {
        carrier_ = data_mode_ = true;
        Result("CONNECT 9600");
      } else {
        Result("NO CARRIER");
      }
    } else if (upper.rfind("ATH", 0) == 0) {
      carrier_ = data_mode_ = false;
      Result("OK");
    } else {
      Result("OK");
    }
  }
  void Station_frames(const uint8_t* data, int length) {
    line_.insert(line_.end(), data, data + length);
    for (;;) {
      const ft12::Scanned s = ft12::Scan(line_.data(), static_cast<int>(line_.size()), 1);
      if (s.result == ft12::Scan_result::Need_more) break;
      if (s.result == ft12::Scan_result::Frame) Answer(line_.data(), s.length);
      line_.erase(line_.begin(), line_.begin() + s.length);
    }
  }
  void Send(const std::vector<uint8_t>& f) { in_.insert(in_.end(), f.begin(), f.end()); }
  static std::vector<uint8_t> Fixed(uint8_t c, uint8_t a) { return {0x10, c, a, static_cast<uint8_t>(c + a), 0x16}; }
  void Answer(const uint8_t* f, int) {
    if (f[0] == ft12::Single_character) return;
    const bool variable = f[0] == ft12::Variable_start;
    const uint8_t c = variable ? f[4] : f[1];
    const uint8_t a = variable ? f[5] : f[2];
    auto station = stations_.find(a);
    if (station == stations_.end() || !(c & 0x40)) return;
    ++frames_[a];
    switch (c & 0x0F) {
      case 9: Send(Fixed(0x0B, a)); break;           // status of link
      case 0: case 3: Send(Fixed(0x00, a)); break;   // reset of link, user data: ACK
      case 11:
        if (!station->second) {
          // M_ME_NB_1, spontaneous, object address 1
          std::vector<uint8_t> r = {0x68, 0, 0, 0x68, 0x08, a, 11, 1, 3, a, 1, 0, 0x34, 0x12, 0, 0, 0};
          ft12::Close_variable_frame(r.data(), static_cast<int>(r.size()) - 2);
          Send(r);
          break;
        }
        [[fallthrough]];
      default: Send(Fixed(0x09, a)); break;  // no data
    }
  }

  const std::string path_;
  std::vector<uint8_t> in_, line_;
  std::vector<std::string> commands_, line_changes_;
  std::map<uint8_t, bool> stations_;
  std::map<uint8_t, int> frames_;
  Carrier_line carrier_line_ = Carrier_line::dcd;
  std::string dial_result_;
  bool dial_result_set_ = false;
  bool connects_ = true, results_ = true, echo_ = false, switchable_ = true, carrier_ = false, data_mode_ = false, dtr_ = false, rts_ = false;
};
