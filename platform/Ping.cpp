#include "platform/Ping.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {
Icmp_echo_client real_client;
std::atomic<Echo_client*> current{nullptr};
std::atomic<uint16_t> sequence{0};

constexpr size_t Payload_size = 32;

struct Socket_closer {
  int fd;
  ~Socket_closer() {
    if (fd >= 0) close(fd);
  }
};
}  // namespace

Echo_result Icmp_echo_client::Echo(const std::string& address, int timeout_ms) {
  Echo_result r;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
    r.error = "not an IPv4 address: " + address;
    return r;
  }
  if (to.sin_addr.s_addr == htonl(INADDR_ANY)) {
    r.error = "no address: " + address;
    return r;
  }
  // The kernel fills in the identifier and hands this socket only the
  // replies to its own requests.
  Socket_closer s{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP)};
  if (s.fd < 0) {
    r.error = std::string("ICMP socket refused: ") + std::strerror(errno);
    return r;
  }
  unsigned char out[sizeof(icmphdr) + Payload_size] = {};
  icmphdr hdr{};
  hdr.type = ICMP_ECHO;
  const uint16_t seq = static_cast<uint16_t>(sequence.fetch_add(1) + 1);
  hdr.un.echo.sequence = htons(seq);
  std::memcpy(out, &hdr, sizeof hdr);
  for (size_t i = 0; i < Payload_size; ++i) out[sizeof hdr + i] = static_cast<unsigned char>('a' + i % 23);
  if (sendto(s.fd, out, sizeof out, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    r.error = std::string("echo request not sent: ") + std::strerror(errno);
    return r;
  }
  r.sent = true;

  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left < 0) return r;
    pollfd p{s.fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return r;
    unsigned char in[1500];
    const ssize_t got = recv(s.fd, in, sizeof in, 0);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return r;
    }
    if (static_cast<size_t>(got) < sizeof(icmphdr)) continue;
    icmphdr reply{};
    std::memcpy(&reply, in, sizeof reply);
    // A late reply to an earlier request is not this one's.
    if (reply.type == ICMP_ECHOREPLY && ntohs(reply.un.echo.sequence) == seq) {
      r.reply_bytes = static_cast<int>(got);
      return r;
    }
  }
}

Echo_client& Sys_echo() {
  Echo_client* c = current.load();
  return c ? *c : real_client;
}

void Set_echo_client(Echo_client* c) { current.store(c); }
