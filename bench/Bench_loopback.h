// What the benchmarks' own peers on loopback share.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// A non-blocking listening socket on 127.0.0.1 with an ephemeral port (set
// into port).
inline int Listen_loopback(int& port, int backlog = 4) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t l = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, backlog) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) == 0)
    port = ntohs(a.sin_port);
  return fd;
}

// Hands every whole APDU at the front of in to f and takes it away; an
// incomplete one stays.
template <class F>
void Take_apdus(std::vector<uint8_t>& in, F&& f) {
  size_t at = 0;
  while (in.size() - at >= 6 && in.size() - at >= in[at + 1] + 2u) {
    f(in.data() + at, in[at + 1] + 2);
    at += in[at + 1] + 2u;
  }
  in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
}
