// A serial port as the answer line's port (core/Answer_line.h), so that a
// serial line reads its answers by the same rules as a line behind a
// gateway: a read waits for its first octet as long as the answer line
// asks and returns what has come, never a count the per-baud time-outs
// would wait out. The send is the owner's own (the field frame's, which
// keys RTS, keeps the line's pauses and holds back during a re-open
// elsewhere).
//
// Threads: the owning channel thread alone; the port it reaches is the
// thread's, interrupted by its end request.
#pragma once
#include <cstdint>
#include <functional>

#include "core/Answer_line.h"
#include "platform/Serial_port.h"

// How long a device on a serial line at baud is given to start its answer
// once the request has left: a device's turn-around as RTU masters allow it
// (Answer_start_ms) and the silent interval of three and a half octets
// that ends the request at the device, with the first octet of the answer
// (a speed not known: the turn-around alone).
int Serial_answer_timeout_ms(int baud);

class Serial_line_port : public Line_port {
 public:
  static constexpr int Slice_ms = 100;  // a wait asks going_on this often
  static constexpr int Answer_start_ms = 300;
  // port: the thread's port now (nullptr while it is closed); send: sends
  // all the octets, true when they left.
  Serial_line_port(std::function<Serial_port*()> port, std::function<bool(const uint8_t*, int)> send,
                   std::function<bool()> go_on, std::function<void()> alive = nullptr)
      : port_(std::move(port)), send_(std::move(send)), go_on_(std::move(go_on)), alive_(std::move(alive)) {}
  bool Send(const uint8_t* data, int n) override;
  int Read_some(uint8_t* buffer, int max, int wait_ms) override;
  bool Going_on() override { return !go_on_ || go_on_(); }
  // The per-baud time-outs of the port's own count-based reads, put back
  // after each read here.
  void Set_own_timeouts(const Serial_timeouts& t) { own_ = t; }

 private:
  std::function<Serial_port*()> port_;
  std::function<bool(const uint8_t*, int)> send_;
  std::function<bool()> go_on_;
  std::function<void()> alive_;
  Serial_timeouts own_;
};
