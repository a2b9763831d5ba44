// An IEC 60870-5-101 unbalanced master written from the standard, for the
// tests of the controlled station on a pseudo-terminal: the frames of the
// primary station and a reader of the secondary's answers.
#pragma once
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// The station's link address in these tests.
constexpr uint8_t Link = 5;

// Primary functions (IEC 60870-5-2).
constexpr uint8_t Reset_link = 0, User_data = 3, Status_request = 9, Class1 = 10, Class2 = 11;

inline uint8_t Sum(const Bytes& b, size_t from, size_t to) {
  uint8_t s = 0;
  for (size_t i = from; i < to; ++i) s = static_cast<uint8_t>(s + b[i]);
  return s;
}

// A fixed frame 0x10 C A CS 0x16 and a variable frame 0x68 L L 0x68 C A
// ASDU CS 0x16 as the standard lays them out.
inline Bytes Fixed(uint8_t c, uint8_t address = Link) {
  Bytes f{0x10, c, address};
  f.push_back(Sum(f, 1, 3));
  f.push_back(0x16);
  return f;
}
inline Bytes Variable(uint8_t c, const Bytes& asdu, uint8_t address = Link) {
  Bytes f{0x68, static_cast<uint8_t>(asdu.size() + 2), static_cast<uint8_t>(asdu.size() + 2), 0x68, c, address};
  f.insert(f.end(), asdu.begin(), asdu.end());
  f.push_back(Sum(f, 4, f.size()));
  f.push_back(0x16);
  return f;
}
// The station's answers: control field with ACD, function.
inline Bytes Answer(uint8_t function, bool acd) { return Fixed(static_cast<uint8_t>(function | (acd ? 0x20 : 0))); }

// The unbalanced master: the primary station of the link. It keeps the FCB
// of the requests with FCV and reads the station's frames, passing over
// what is not a frame (the "Start " octets of an opening port).
class Master {
 public:
  explicit Master(int fd) : fd_(fd) {}
  // The control field of the next request with FCV, its FCB toggled.
  uint8_t Next_c(uint8_t function) {
    fcb_ = !fcb_;
    return static_cast<uint8_t>(0x40 | 0x10 | (fcb_ ? 0x20 : 0) | function);
  }
  // The same FCB again: a repetition.
  uint8_t Same_c(uint8_t function) const { return static_cast<uint8_t>(0x50 | (fcb_ ? 0x20 : 0) | function); }
  size_t link_octets = 1;
  void Write(const Bytes& b) { ASSERT_EQ(write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  // Takes what has arrived (waiting up to wait_ms for the first octets);
  // the next whole frame, or empty.
  Bytes Frame(int wait_ms = 0) {
    Drain(wait_ms);
    for (;;) {
      while (!in_.empty() && in_[0] != 0x10 && in_[0] != 0x68) {
        other_.push_back(in_[0]);
        in_.erase(in_.begin());
      }
      if (in_.empty()) return {};
      const size_t n = in_[0] == 0x10 ? 4 + link_octets : in_.size() >= 2 ? in_[1] + 6u : 0u;
      if (n == 0 || in_.size() < n) return {};
      Bytes f(in_.begin(), in_.begin() + static_cast<long>(n));
      in_.erase(in_.begin(), in_.begin() + static_cast<long>(n));
      return f;
    }
  }
  // The octets passed over as not a frame, taken; waits up to a second
  // for `expected` of them (a pty hands octets over a little later).
  std::string Other(size_t expected = 0) {
    for (int i = 0; i < 50 && (i == 0 || other_.size() < expected); ++i) Frame(20);
    std::string s(other_.begin(), other_.end());
    other_.clear();
    return s;
  }

 private:
  void Drain(int wait_ms) {
    uint8_t buf[512];
    for (int first = 1;; first = 0) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, first && in_.empty() ? wait_ms : 0) <= 0) return;
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      in_.insert(in_.end(), buf, buf + n);
    }
  }
  int fd_;
  bool fcb_ = false;
  Bytes in_;
  Bytes other_;
};

