// A Modbus device written in the tests from the Modbus application protocol
// and serial-line specifications: its registers and coils, the answers to
// function codes 1, 3, 4, 5, 6 and 16 (exception 02 for an address it does
// not have), and three ways to reach it: a serial port of the tests (RTU
// frames, answered as the request is written), and a loopback TCP server
// that speaks RTU frames or Modbus TCP, whose answers a test may change.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Channel_table.h"
#include "field/Modbus_frames.h"
#include "platform/Serial_port.h"
#include "tests/Serial_gateway.h"

namespace modbus_peer {

using Bytes = std::vector<uint8_t>;

inline Bytes With_crc(Bytes f) {
  const uint16_t c = Modbus_crc(f.data(), static_cast<int>(f.size()));
  f.push_back(static_cast<uint8_t>(c & 0xFF));
  f.push_back(static_cast<uint8_t>(c >> 8));
  return f;
}

struct Device {
  uint8_t unit = 1;
  std::map<uint16_t, uint16_t> input, holding;
  std::map<uint16_t, bool> coils;
  bool silent = false;
  std::vector<Bytes> requests;  // PDUs as received
  std::mutex m;

  // The answer PDU to a request PDU.
  Bytes Answer(const Bytes& pdu) {
    std::lock_guard<std::mutex> l(m);
    requests.push_back(pdu);
    if (pdu.size() < 5) return {static_cast<uint8_t>(pdu.empty() ? 0x80 : pdu[0] | 0x80), 0x03};
    const uint8_t f = pdu[0];
    const uint16_t a = static_cast<uint16_t>((pdu[1] << 8) | pdu[2]);
    const uint16_t n = static_cast<uint16_t>((pdu[3] << 8) | pdu[4]);
    auto exception = [&](uint8_t code) { return Bytes{static_cast<uint8_t>(f | 0x80), code}; };
    switch (f) {
      case 1: {
        Bytes r{f, static_cast<uint8_t>((n + 7) / 8)};
        r.resize(2 + r[1], 0);
        for (int i = 0; i < n; ++i) {
          auto it = coils.find(static_cast<uint16_t>(a + i));
          if (it == coils.end()) return exception(2);
          if (it->second) r[2 + i / 8] = static_cast<uint8_t>(r[2 + i / 8] | (1 << (i % 8)));
        }
        return r;
      }
      case 3:
      case 4: {
        auto& table = f == 3 ? holding : input;
        Bytes r{f, static_cast<uint8_t>(2 * n)};
        for (int i = 0; i < n; ++i) {
          auto it = table.find(static_cast<uint16_t>(a + i));
          if (it == table.end()) return exception(2);
          r.push_back(static_cast<uint8_t>(it->second >> 8));
          r.push_back(static_cast<uint8_t>(it->second & 0xFF));
        }
        return r;
      }
      case 5:
        coils[a] = n == 0xFF00;
        return Bytes(pdu.begin(), pdu.begin() + 5);
      case 6:
        holding[a] = n;
        return Bytes(pdu.begin(), pdu.begin() + 5);
      case 16:
        for (int i = 0; i < n && 6 + 2 * i + 1 < static_cast<int>(pdu.size()); ++i)
          holding[static_cast<uint16_t>(a + i)] = static_cast<uint16_t>((pdu[6 + 2 * i] << 8) | pdu[7 + 2 * i]);
        return Bytes(pdu.begin(), pdu.begin() + 5);
      default:
        return exception(1);
    }
  }
  // A silent device hears the request and answers nothing.
  void Hear(const Bytes& pdu) {
    std::lock_guard<std::mutex> l(m);
    requests.push_back(pdu);
  }
  // An RTU answer to an RTU request; empty for none (bad CRC, other unit,
  // silent).
  Bytes Answer_rtu(const Bytes& frame) {
    if (frame.size() < 4) return {};
    if (silent) {
      Hear(Bytes(frame.begin() + 1, frame.end() - 2));
      return {};
    }
    if (Modbus_crc(frame.data(), static_cast<int>(frame.size()) - 2) !=
        (frame[frame.size() - 2] | (frame[frame.size() - 1] << 8)))
      return {};
    if (frame[0] != unit) return {};
    Bytes r{unit};
    const Bytes a = Answer(Bytes(frame.begin() + 1, frame.end() - 2));
    r.insert(r.end(), a.begin(), a.end());
    return With_crc(r);
  }
  std::vector<Bytes> Requests() {
    std::lock_guard<std::mutex> l(m);
    return requests;
  }
};

// The length of the RTU request at the start of buf (0: not whole yet).
inline size_t Rtu_request_length(const Bytes& buf) {
  if (buf.size() < 2) return 0;
  size_t need = buf[1] == 16 ? (buf.size() >= 7 ? 9u + buf[6] : 0u) : 8u;
  return need != 0 && buf.size() >= need ? need : 0;
}

// The length of the whole MBAP request at the front of buf; 0: not whole
// yet.
inline size_t Mbap_request_length(const Bytes& buf) {
  if (buf.size() < 6) return 0;
  const size_t need = 6u + ((buf[4] << 8) | buf[5]);
  return buf.size() >= need ? need : 0;
}

// The device's Modbus TCP answer (the whole ADU) to an MBAP request: its
// transaction identifier and unit echoed; empty for another unit and while
// silent.
inline Bytes Mbap_answer(Device& d, const Bytes& request) {
  if (request.size() < 8 || request[6] != d.unit) return {};
  if (d.silent) {
    d.Hear(Bytes(request.begin() + 7, request.end()));
    return {};
  }
  const Bytes pdu = d.Answer(Bytes(request.begin() + 7, request.end()));
  Bytes r{request[0], request[1], 0, 0, static_cast<uint8_t>((pdu.size() + 1) >> 8),
          static_cast<uint8_t>((pdu.size() + 1) & 0xFF), request[6]};
  r.insert(r.end(), pdu.begin(), pdu.end());
  return r;
}

// Channel record `channel`: serial port 4 at 9600 baud, or for the TCP
// transports the device at 127.0.0.1, with the controllers k = 1.. of the
// variants (Kontr 10 + k, unit k).
inline Channel_record& Configure_line(int channel, uint8_t protocol, const std::vector<int16_t>& variants) {
  Channel_record& ch = Channel_table[channel];
  ch = Channel_record{};
  ch.Kanal = static_cast<uint8_t>(channel);
  ch.Protocol_code = protocol;
  ch.Port = 4;
  ch.Baud_index = 8;
  ch.In_use = 1;
  ch.TELEFONI_NR = "127.0.0.1";
  ch.Controller_count = static_cast<uint8_t>(variants.size());
  for (size_t i = 0; i < variants.size(); ++i) {
    Controller_record& c = ch.Slot[i + 1];
    c.In_use = 1;
    c.Kontr = static_cast<int16_t>(11 + i);
    c.Link_aadr = static_cast<int32_t>(i + 1);
    c.Prot_ver = variants[i];
  }
  return ch;
}

// A serial port whose far end is the device: every written frame is answered
// at once, and reads take the answers.
class Device_port : public Serial_port {
 public:
  explicit Device_port(std::shared_ptr<Device> d) : d_(std::move(d)) {}
  int Read(uint8_t* buffer, int length) override {
    std::lock_guard<std::mutex> l(m_);
    int n = 0;
    while (n < length && !in_.empty()) {
      buffer[n++] = in_.front();
      in_.pop_front();
    }
    return n;
  }
  int Write(const uint8_t* data, int length) override {
    const Bytes frame(data, data + length);
    Bytes a = d_->Answer_rtu(frame);
    if (tamper) tamper(a);
    std::lock_guard<std::mutex> l(m_);
    if (echo) in_.insert(in_.end(), frame.begin(), frame.end());
    // A real device starts its answer once the frame is in: behind the
    // purge that follows a keyed frame.
    std::deque<uint8_t>& to = answer_after_purge ? pending_ : in_;
    to.insert(to.end(), a.begin(), a.end());
    written.push_back(frame);
    return length;
  }
  bool Set_timeouts(const Serial_timeouts&) override { return true; }
  bool Set_rts(bool on) override {
    if (on && rts_raised) rts_raised();
    return true;
  }
  bool Set_dtr(bool) override { return true; }
  bool Get_modem_lines(Modem_lines&) override { return true; }
  bool Line_errors(Line_error_counts& c) override {
    if (line_errors) line_errors(c);
    return true;
  }
  // Octets that come on the line now, ahead of any answer still to come.
  void Put_in(const Bytes& b) {
    std::lock_guard<std::mutex> l(m_);
    in_.insert(in_.end(), b.begin(), b.end());
  }
  bool Set_rs485(bool) override { return false; }
  bool Purge(bool input, bool) override {
    std::lock_guard<std::mutex> l(m_);
    if (input) in_.clear();
    in_.insert(in_.end(), pending_.begin(), pending_.end());
    pending_.clear();
    ++purges;
    return true;
  }
  void Interrupt() override {}
  void Close() override {}

  std::vector<Bytes> written;
  int purges = 0;
  std::function<void(Bytes&)> tamper;  // changes an answer before it is read
  std::function<void(Line_error_counts&)> line_errors;  // what the port counts
  std::function<void()> rts_raised;
  bool answer_after_purge = false;  // an answer comes behind the purge after its frame
  bool echo = false;            // the line hears each frame back

 private:
  std::shared_ptr<Device> d_;
  std::mutex m_;
  std::deque<uint8_t> in_;
  std::deque<uint8_t> pending_;
};

class Device_ports : public Serial_port_factory {
 public:
  explicit Device_ports(std::shared_ptr<Device> d) : d_(std::move(d)) {}
  std::unique_ptr<Serial_port> Open(const std::string&, const Serial_settings&) override {
    auto p = std::make_unique<Device_port>(d_);
    last = p.get();
    if (tamper) p->tamper = tamper;
    return p;
  }
  Device_port* last = nullptr;
  std::function<void(Bytes&)> tamper;

 private:
  std::shared_ptr<Device> d_;
};

// A loopback TCP server of the device, one connection at a time, on its own
// thread. mbap: Modbus TCP; otherwise RTU frames with their CRC. `reply`
// may replace the answer to a request (the whole ADU): the bytes to send,
// and whether to close the connection after them.
class Tcp_device {
 public:
  struct Reply {
    Bytes bytes;
    bool close_after = false;
  };
  using Reply_hook = std::function<bool(const Bytes& request, Bytes& answer, bool& close_after)>;

  Tcp_device(std::shared_ptr<Device> d, bool mbap) : d_(std::move(d)), mbap_(mbap) {
    fd_ = Listen_on_loopback(port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~Tcp_device() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }
  void Set_hook(Reply_hook h) {
    std::lock_guard<std::mutex> l(m_);
    hook_ = std::move(h);
  }
  int Connections() const { return connections_; }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      Serve(c);
      close(c);
    }
  }
  void Serve(int c) {
    Bytes buf;
    uint8_t tmp[512];
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = read(c, tmp, sizeof tmp);
      if (n <= 0) return;
      buf.insert(buf.end(), tmp, tmp + n);
      for (;;) {
        size_t len = 0;
        if (mbap_) {
          len = Mbap_request_length(buf);
          if (len == 0) break;
        } else {
          len = Rtu_request_length(buf);
          if (len == 0) break;
        }
        const Bytes request(buf.begin(), buf.begin() + static_cast<long>(len));
        buf.erase(buf.begin(), buf.begin() + static_cast<long>(len));
        Bytes answer = Answer(request);
        bool close_after = false;
        {
          std::lock_guard<std::mutex> l(m_);
          if (hook_ && !hook_(request, answer, close_after)) answer.clear();
        }
        if (!answer.empty() && write(c, answer.data(), answer.size()) < 0) return;
        if (close_after) return;
      }
    }
  }
  Bytes Answer(const Bytes& request) { return mbap_ ? Mbap_answer(*d_, request) : d_->Answer_rtu(request); }

  std::shared_ptr<Device> d_;
  bool mbap_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex m_;
  Reply_hook hook_;
  std::thread thread_;
};

}  // namespace modbus_peer
