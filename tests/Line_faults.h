// The ordinary and the rare faults of a line whose answers name no request,
// as a gateway with a serial line behind it shows them, for every line kind
// that reads its answers through the answer line: each case says what the
// gateway and the device do, which values may be missing, and a bound on
// what the case costs the stream of values. A line kind's test runs every
// case with its own master, device and objects (Apply_line_fault puts the
// fault on its gateway and device).
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/Serial_gateway.h"

struct Line_fault {
  enum Kind { None, Silent_unit, Lost_request, Lost_answer, Bad_check, Copy, Late, Trickle, Split, Cut, Restart, Command_after_lost };
  std::string name;
  Kind kind = None;
  int at = 8;               // the request (from 0) the fault strikes
  double copy_gap = 0;      // Copy: the copy this many time-outs behind its answer
  double late = 0;          // Late: every answer from `at` on this many time-outs late
  int missing = 0;          // values of one block the master may not store
  double cost_timeouts = 0; // the longest gap in the stored values, in time-outs
  // Copy: the gateway's line goes on with the next requests while the copy
  // waits in its buffer (else the line waits for the copy to go out).
  bool line_goes_on = false;
  // The channel's Baud_index: 0 no rate, 1 what an empty KIIRUS gives.
  uint8_t baud_index = 0;
  // Split: the answer's second half this many time-outs behind its first.
  double split_gap = 0;
  // Command_after_lost: the command's result within this many time-outs
  // of its giving, once the lost poll's exchange is over.
  double answered_timeouts = 0;
  // The connection's first request is lost: the case costs from the
  // connection on.
  bool At_connection() const { return kind == Lost_request && at == 0; }
};

// The table. Costs are bounds with room for a loaded machine; the figures
// measured are printed by each run.
inline std::vector<Line_fault> Line_faults() {
  return {
      {"in step", Line_fault::None, 8, 0, 0, 1, 1},
      {"silent unit beside", Line_fault::Silent_unit, 0, 0, 0, 1, 2.5},
      {"lost request", Line_fault::Lost_request, 8, 0, 0, 1, 2.5},
      // The turn-around not yet known: the answer to the second is its own,
      // confirmed by the next exchange (or stored at once when the second
      // repeats the first), not by a watch as long as a late answer would
      // take. Its cost counts from the connection: the time-out and about
      // one exchange.
      {"first request lost after a connection", Line_fault::Lost_request, 0, 0, 0, 1, 1.45},
      {"lost answer", Line_fault::Lost_answer, 8, 0, 0, 2, 2.5},
      {"bad check sequence", Line_fault::Bad_check, 8, 0, 0, 2, 3},
      {"copy 0.1x time-out", Line_fault::Copy, 8, 0.1, 0, 2, 3},
      {"copy 1x time-out", Line_fault::Copy, 8, 1, 0, 2, 4},
      {"copy 5x time-out", Line_fault::Copy, 8, 5, 0, 3, 8},
      {"copy 1x, line goes on", Line_fault::Copy, 8, 1, 0, 1, 3, true},
      {"copy 5x, line goes on", Line_fault::Copy, 8, 5, 0, 1, 3, true},
      {"steady lateness 2.4x", Line_fault::Late, 8, 0, 2.4, 6, 14},
      // Silent twice in a row, the device is sent nothing until its late
      // answer comes; FT1.2 repeats and restarts its link inside that.
      {"steady lateness 3.4x", Line_fault::Late, 8, 0, 3.4, 6, 16},
      {"steady lateness 5x", Line_fault::Late, 8, 0, 5, 6, 28},
      {"trickled answer", Line_fault::Trickle, 8, 0, 0, 2, 8},
      // No rate in the channel table: the read bound is four time-outs.
      {"trickled, KIIRUS empty", Line_fault::Trickle, 8, 0, 0, 2, 6, false, 1},
      // Nothing lost: the pieces come within a time-out of each other, and
      // the answers behind come as soon as ever.
      {.name = "split answer, then normal", .kind = Line_fault::Split, .missing = 0, .cost_timeouts = 1.5, .split_gap = 0.7},
      {"cut connection", Line_fault::Cut, 8, 0, 0, 2, 8},
      // A poll lost, and a command given right behind it: the command waits
      // for the lost poll's answer no longer than its own time-out, then
      // goes, is answered by its echo and carried out once.
      {.name = "command after a lost poll", .kind = Line_fault::Command_after_lost, .missing = 1, .cost_timeouts = 2.5,
       .answered_timeouts = 1.25},
      // Off or late cannot be told apart until what it owes can no longer
      // come: the owed window, then a time-out a request until it is back.
      {"device restart", Line_fault::Restart, 8, 0, 0, 7, 16},
  };
}

// Whether a serial line of its own (a pseudo-terminal) gives the case: not
// a gateway's buffer or its connection, nor a device off long enough to
// re-open the port.
inline bool Serial_line_gives(const Line_fault& f) {
  switch (f.kind) {
    case Line_fault::None: case Line_fault::Silent_unit: case Line_fault::Lost_request:
    case Line_fault::Lost_answer: case Line_fault::Bad_check: case Line_fault::Copy: case Line_fault::Late:
      return true;
    default:
      return false;
  }
}

// Puts fault f on a gateway's device: device answers a request (the
// gateway's own), turnaround_ms the device's ordinary delay. Returns the
// device and delay for the gateway; `Arm` sets what the gateway itself does.
struct Line_fault_device {
  using Bytes = Serial_gateway::Bytes;
  Line_fault f;
  int timeout_ms = 0;
  int turnaround_ms = 0;
  Serial_gateway::Device device;  // the healthy device
  std::shared_ptr<std::atomic<int>> seen = std::make_shared<std::atomic<int>>(0);
  // A device that is off hears nothing and answers nothing.
  static constexpr int Restart_requests = 6;

  Serial_gateway::Device Device() const {
    const Line_fault k = f;
    auto healthy = device;
    auto count = seen;
    return [k, healthy, count](const Bytes& request) -> Bytes {
      const int i = (*count)++;
      if ((k.kind == Line_fault::Lost_request || k.kind == Line_fault::Command_after_lost) && i == k.at) return {};
      if (k.kind == Line_fault::Restart && i >= k.at && i < k.at + Restart_requests) return {};
      Bytes a = healthy(request);
      if (k.kind == Line_fault::Lost_answer && i == k.at) return {};
      if (k.kind == Line_fault::Bad_check && i == k.at && a.size() >= 2) a[a.size() - 2] ^= 0x5A;
      return a;
    };
  }
  Serial_gateway::Delay Delay() const {
    const Line_fault k = f;
    const int late = static_cast<int>(f.late * timeout_ms);
    const int turnaround = turnaround_ms;
    return [k, late, turnaround](const Bytes&, const Bytes&, int index) {
      return k.kind == Line_fault::Late && index >= k.at ? late : turnaround;
    };
  }
  void Arm(Serial_gateway& g) const {
    if (f.kind == Line_fault::Copy) g.Set_repeat({f.at}, static_cast<int>(f.copy_gap * timeout_ms), !f.line_goes_on);
    if (f.kind == Line_fault::Cut) g.Cut_at(f.at);
    if (f.kind == Line_fault::Trickle) {
      auto n = std::make_shared<int>(0);
      const int at = f.at;
      // One answer, well after the first ones, an octet every 0.9 time-outs.
      g.Set_trickle(timeout_ms * 9 / 10, [n, at](const Bytes&) { return (*n)++ == at; });
    }
    if (f.kind == Line_fault::Split) {
      auto n = std::make_shared<int>(0);
      const int at = f.at;
      g.Set_split(static_cast<int>(f.split_gap * timeout_ms), [n, at](const Bytes&) { return (*n)++ == at; });
    }
  }
};
