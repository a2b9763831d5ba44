// A libmodbus server (Debian's libmodbus) on its own thread, the
// independent device of the Modbus tests and benchmark: an RTU server on a
// serial device or a TCP server on a free loopback port.
#pragma once
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

// A libmodbus server on its own thread; the mapping holds 200 coils and 200
// of each register kind from address 0.
class Libmodbus_server {
 public:
  explicit Libmodbus_server(modbus_t* ctx, bool tcp) : ctx_(ctx), tcp_(tcp) {
    map_ = modbus_mapping_new_start_address(0, 200, 0, 0, 0, 200, 0, 200);
    modbus_set_indication_timeout(ctx_, 0, 50000);
    if (tcp_) {
      listen_fd_ = modbus_tcp_listen(ctx_, 1);
      sockaddr_in a{};
      socklen_t len = sizeof a;
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    } else {
      modbus_set_slave(ctx_, 1);
      modbus_connect(ctx_);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~Libmodbus_server() {
    stop_ = true;
    thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    modbus_close(ctx_);
    modbus_mapping_free(map_);
    modbus_free(ctx_);
  }
  modbus_mapping_t* Map() { return map_; }
  int Port() const { return port_; }
  int Replies() const { return replies_; }

 private:
  void Run() {
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    bool connected = !tcp_;
    while (!stop_) {
      if (!connected) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        int fd = listen_fd_;
        connected = modbus_tcp_accept(ctx_, &fd) >= 0;
        continue;
      }
      const int rc = modbus_receive(ctx_, query);
      if (rc > 0) {
        modbus_reply(ctx_, query, rc, map_);
        ++replies_;
      } else if (rc < 0 && errno != ETIMEDOUT && tcp_) {
        modbus_close(ctx_);
        connected = false;
      }
    }
  }
  modbus_t* ctx_;
  bool tcp_;
  modbus_mapping_t* map_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> replies_{0};
  std::thread thread_;
};

