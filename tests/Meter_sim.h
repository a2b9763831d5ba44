// Electricity meters as IEC 62056-21 has them in mode C, for the meter
// thread's tests: a request "/?" address "!" CR LF is answered by the
// meter with that address (any meter for no address) with its
// identification "/" XXX Z ... CR LF; the acknowledgement ACK "0" Z "0" CR
// LF (data readout) by its data message STX lines "!" CR LF ETX BCC, the BCC
// being the XOR of every byte after STX through ETX. Bytes that form no
// request (a greeting, a wake-up "*") are passed over.
//
// The meters sit behind one byte stream: the far end of a pty, a TCP
// connection they accept on loopback (the server can be stopped and started
// again on its port) or a connection they open to the concentrator's GPRS
// socket. A thread of the simulator serves the stream.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class Meter_sim {
 public:
  using Bytes = std::vector<uint8_t>;
  struct Meter {
    std::string identification = "/ABC5METER\r\n";
    std::vector<std::string> lines{"1.8.0(012345.67*kWh)"};
    bool bcc_with_stx = false;  // a meter whose BCC wrongly covers the STX
    bool silent = false;
    Bytes raw_block;            // sent instead of the data message when set
    int reaction_ms = 0;        // before each answer
    std::string di;             // a "DI:" message sent before the identification
    // Once: the next identification this late, or the next data message in
    // two halves with this gap between them.
    int late_once_ms = 0;
    int gap_once_ms = 0;
  };

  static uint8_t Bcc(const Bytes& b, size_t from) {
    uint8_t x = 0;
    for (size_t i = from; i < b.size(); ++i) x = static_cast<uint8_t>(x ^ b[i]);
    return x;
  }
  static Bytes Data_message(const std::vector<std::string>& lines, bool with_stx = false) {
    Bytes b{0x02};
    for (const std::string& l : lines) {
      b.insert(b.end(), l.begin(), l.end());
      b.insert(b.end(), {0x0D, 0x0A});
    }
    b.insert(b.end(), {'!', 0x0D, 0x0A, 0x03});
    b.push_back(Bcc(b, with_stx ? 0 : 1));
    return b;
  }

  ~Meter_sim() { Stop(); }

  // The stream is the fd (a pty's far end); echo: the line returns every
  // byte sent on it.
  void Serve_fd(int fd, bool echo = false) {
    echo_ = echo;
    fd_ = fd;
    Run();
  }
  // Listens on 127.0.0.1 (port 0: any); the port listened on.
  int Listen(int port = 0) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 4) != 0) return -1;
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    Run();
    return ntohs(a.sin_port);
  }
  // Connects from source to 127.0.0.1:port (the GPRS socket).
  bool Connect(const std::string& source, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &b.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
      close(fd);
      return false;
    }
    owned_fd_ = true;
    fd_ = fd;
    Run();
    return true;
  }
  // Ends the thread and closes what the simulator opened.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    stop_ = false;
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    if (owned_fd_ && fd_ >= 0) close(fd_);
    if (owned_fd_) fd_ = -1;
    owned_fd_ = false;
  }

  template <class F>
  void With(const std::string& address, F f) {
    std::lock_guard<std::mutex> l(m_);
    f(meters_[address]);
  }
  // Sends bytes on the stream now (from the test's thread).
  void Send_now(const std::string& s) {
    std::lock_guard<std::mutex> l(m_);
    out_.insert(out_.end(), s.begin(), s.end());
  }
  // What happened, in order: "sign-on 123", "ack 050", "greeting".
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> l(m_);
    return log_;
  }
  Bytes Raw() {
    std::lock_guard<std::mutex> l(m_);
    return raw_;
  }
  int Connections() const { return connections_; }

 private:
  void Run() {
    thread_ = std::thread([this] { Loop(); });
  }
  void Loop() {
    while (!stop_) {
      if (listen_fd_ >= 0 && fd_ < 0) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 5) > 0) {
          fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd_ >= 0) {
            owned_fd_ = true;
            ++connections_;
          }
        }
        continue;
      }
      if (fd_ < 0) return;
      Flush();
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5) <= 0) continue;
      uint8_t buf[512];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) {
        if (listen_fd_ >= 0) {
          close(fd_);
          fd_ = -1;
          continue;
        }
        if (n == 0) return;
        continue;
      }
      for (ssize_t i = 0; i < n; ++i) Feed(buf[i]);
    }
  }
  void Flush() {
    Bytes out;
    {
      std::lock_guard<std::mutex> l(m_);
      out.swap(out_);
    }
    Write(out);
  }
  void Write(const Bytes& b) {
    size_t done = 0;
    while (done < b.size() && !stop_) {
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, 5) <= 0) continue;
      const ssize_t w = write(fd_, b.data() + done, b.size() - done);
      if (w <= 0) return;
      done += static_cast<size_t>(w);
    }
  }
  void Answer(const Bytes& b, int reaction_ms) {
    if (reaction_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reaction_ms));
    Write(b);
  }
  void Feed(uint8_t c) {
    {
      std::lock_guard<std::mutex> l(m_);
      raw_.push_back(c);
    }
    if (echo_) Write({c});
    line_.push_back(c);
    if (c != 0x0A) {
      if (line_.size() > 4096) line_.clear();
      return;
    }
    const std::string line(line_.begin(), line_.end());
    line_.clear();
    const size_t at = line.rfind("/?");
    const size_t ack = line.rfind('\x06');
    if (at != std::string::npos && line.size() >= at + 5 && line.compare(line.size() - 3, 3, "!\r\n") == 0) {
      const std::string address = line.substr(at + 2, line.size() - 3 - at - 2);
      Meter m;
      bool found = false;
      {
        std::lock_guard<std::mutex> l(m_);
        log_.push_back("sign-on " + address);
        for (auto& [a, meter] : meters_) {
          if (a == address || address.empty()) {
            m = meter;
            meter.late_once_ms = 0;
            found = true;
            current_ = a;
            break;
          }
        }
        if (!found) current_.reset();
      }
      if (!found || m.silent) return;
      Bytes reply;
      reply.insert(reply.end(), m.di.begin(), m.di.end());
      reply.insert(reply.end(), m.identification.begin(), m.identification.end());
      Answer(reply, m.reaction_ms + m.late_once_ms);
    } else if (ack != std::string::npos && line.size() == ack + 6 && line[ack + 1] == '0' && line[ack + 3] == '0') {
      Meter m;
      {
        std::lock_guard<std::mutex> l(m_);
        log_.push_back("ack " + line.substr(ack + 1, 3));
        if (!current_) return;
        m = meters_[*current_];
        meters_[*current_].gap_once_ms = 0;
        current_.reset();
      }
      if (m.silent) return;
      const Bytes block = m.raw_block.empty() ? Data_message(m.lines, m.bcc_with_stx) : m.raw_block;
      if (m.gap_once_ms > 0) {
        const auto half = block.begin() + static_cast<long>(block.size() / 2);
        Answer(Bytes(block.begin(), half), m.reaction_ms);
        Answer(Bytes(half, block.end()), m.gap_once_ms);
      } else {
        Answer(block, m.reaction_ms);
      }
    } else if (line.find("Start ") != std::string::npos) {
      std::lock_guard<std::mutex> l(m_);
      log_.push_back("greeting");
    }
  }

  std::mutex m_;
  std::map<std::string, Meter> meters_;
  std::optional<std::string> current_;
  std::vector<std::string> log_;
  Bytes raw_, out_;
  std::vector<uint8_t> line_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  int fd_ = -1;
  int listen_fd_ = -1;
  bool owned_fd_ = false;
  bool echo_ = false;
};
