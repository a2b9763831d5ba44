// One ICMP echo request to an IPv4 address and the wait for its reply, as the
// partner check needs it. The real client uses an unprivileged ICMP datagram
// socket (no raw socket, no helper program); tests install a fake.
#pragma once
#include <mutex>
#include <string>
#include <vector>

struct Echo_result {
  bool sent = false;    // the request went out
  int reply_bytes = 0;  // bytes of the echo reply; 0 when none came in time
  std::string error;    // why it was not sent
};

class Echo_client {
 public:
  virtual ~Echo_client() = default;
  // Sends one request to the dotted IPv4 address and waits at most
  // timeout_ms for its reply. Never resolves names (no wait on a name
  // server); 0.0.0.0 and anything that is not an address is not sent.
  virtual Echo_result Echo(const std::string& address, int timeout_ms) = 0;
};

class Icmp_echo_client : public Echo_client {
 public:
  Echo_result Echo(const std::string& address, int timeout_ms) override;
};

// Answers with a result set by the test and records the addresses.
class Fake_echo_client : public Echo_client {
 public:
  Echo_result Echo(const std::string& address, int timeout_ms) override {
    std::lock_guard<std::mutex> l(m_);
    addresses_.push_back(address);
    last_timeout_ms_ = timeout_ms;
    return result;
  }
  std::vector<std::string> Addresses() const {
    std::lock_guard<std::mutex> l(m_);
    return addresses_;
  }
  int Last_timeout_ms() const {
    std::lock_guard<std::mutex> l(m_);
    return last_timeout_ms_;
  }
  Echo_result result{true, 64, ""};

 private:
  mutable std::mutex m_;
  std::vector<std::string> addresses_;
  int last_timeout_ms_ = 0;
};

Echo_client& Sys_echo();
void Set_echo_client(Echo_client* c);  // nullptr goes back to the real one
