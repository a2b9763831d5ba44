// The process's stderr sent for a while into a file or onto a terminal (the
// near end of a pseudo-terminal) and what reached it, for what the program
// writes to the operator's terminal or a log that stderr was sent into.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

class Stderr_capture {
 public:
  enum class Into { file, terminal };
  explicit Stderr_capture(Into into) {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    if (into == Into::terminal) {
      int near = -1;
      if (openpty(&far_, &near, nullptr, nullptr, nullptr) != 0) return;
      dup2(near, STDERR_FILENO);
      close(near);
    } else {
      char name[] = "/tmp/pxr_stderr_XXXXXX";
      const int fd = mkstemp(name);
      if (fd < 0) return;
      unlink(name);
      far_ = dup(fd);
      dup2(fd, STDERR_FILENO);
      close(fd);
      file_ = true;
    }
    ok_ = true;
  }
  ~Stderr_capture() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    }
    if (far_ >= 0) close(far_);
  }
  Stderr_capture(const Stderr_capture&) = delete;
  Stderr_capture& operator=(const Stderr_capture&) = delete;
  bool Ok() const { return ok_; }
  // What was written so far. A terminal hands on its bytes a moment after
  // they were written: a mark written after them is waited for (a few
  // seconds at most), and what came before it is the answer.
  std::string Taken() {
    std::fflush(stderr);
    std::string out;
    char buf[256];
    if (file_) {
      for (off_t at = 0;;) {
        const ssize_t n = pread(far_, buf, sizeof buf, at);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        at += n;
      }
      return out;
    }
    static const std::string mark = "<end of capture>";
    if (write(STDERR_FILENO, mark.data(), mark.size()) != static_cast<ssize_t>(mark.size())) return out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (out.find(mark) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{far_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      const ssize_t n = read(far_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    const size_t at = out.find(mark);
    return at == std::string::npos ? out : out.substr(0, at);
  }

 private:
  int saved_ = -1;
  int far_ = -1;
  bool file_ = false;
  bool ok_ = false;
};
