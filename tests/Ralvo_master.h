// What the Ralvo slave's tests share: the frames of the protocol, the upper
// channel they configure, and a Ralvo master on the far side of a
// pseudo-terminal, written from the protocol.
#pragma once
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "core/Ralvo_images.h"
#include "core/Threads.h"
#include "core/Upper_channel_table.h"
#include "upper/RLV_retr.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t U = 1;        // the upper channel record
constexpr uint8_t Kanal = 11;   // its Kanal
constexpr int S = 5;            // the station served
constexpr uint8_t Own = 40;     // the upper channel's own station
constexpr int32_t Link_object = 900;

// A frame as the master and the slave build it: the octets and their sum.
inline Bytes Framed(Bytes b) {
  b.push_back(RLV_sum(b.data(), static_cast<int>(b.size())));
  return b;
}
inline Bytes Request(int station, uint8_t function, uint8_t p) {
  return Framed({static_cast<uint8_t>(station - 1), function, p});
}
// What the slave sends for a served request: the sync octet, then its answer.
inline Bytes Synced(const Bytes& answer) {
  Bytes b{RLV_sync_byte};
  b.insert(b.end(), answer.begin(), answer.end());
  return b;
}
inline Bytes Answer(int station, uint8_t function, const Bytes& data) {
  Bytes a{static_cast<uint8_t>(station - 1), function};
  a.insert(a.end(), data.begin(), data.end());
  return Framed(a);
}
inline Bytes Range(int first, int last) {
  Bytes b;
  for (int k = first; k <= last; ++k) b.push_back(static_cast<uint8_t>(k));
  return b;
}

inline void Configure_upper(uint8_t prot_ver) {
  Upper_channel_record& up = Upper_channel_table[U];
  up.Kanal = Kanal;
  up.Port = 1;
  up.Baud_index = 8;  // 9600
  up.In_use = 1;
  up.Protocol_code = Upper_protocol_Ralvo;
  up.PROT_VER = prot_ver;
  up.Ralvo_aadr = Own;
  up.Oleku_TS = 3;
  up.Oleku_BI_IEC_S = Link_object;
  up.Juhtim_TJ = 9;
}

inline void Serve(int station) {
  RLV_served_stations[station] = 1;
  RLV_station_flags[station] = 0;
  RLV_station_state[station] = 1;
}

// A Ralvo master written from the protocol: it sends a request, takes the
// sync octet and the answer of the length the function has, and
// acknowledges it.
class Ralvo_master {
 public:
  explicit Ralvo_master(int fd) : fd_(fd) {}
  // The octets that came back within the bound: the sync octet and, when
  // `answer_length` is not 0, an answer of that many octets, acknowledged.
  Bytes Ask(const Bytes& request, int answer_length) {
    EXPECT_EQ(write(fd_, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    Bytes got = Take(1 + answer_length);
    if (answer_length > 0 && static_cast<int>(got.size()) == 1 + answer_length) {
      const uint8_t ack = RLV_sync_byte;
      EXPECT_EQ(write(fd_, &ack, 1), 1);
    }
    return got;
  }

 private:
  Bytes Take(int n) {
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (static_cast<int>(got.size()) < n && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[128];
      const ssize_t k = read(fd_, buf, std::min<size_t>(sizeof buf, static_cast<size_t>(n) - got.size()));
      if (k > 0) got.insert(got.end(), buf, buf + k);
    }
    return got;
  }
  int fd_;
};

// Opens a pty pair whose master side passes octets as they are, as a serial
// line does; false when none could be had.
inline bool Open_raw_pty(int& master_fd, int& slave_fd, char (&name)[128]) {
  if (openpty(&master_fd, &slave_fd, name, nullptr, nullptr) != 0) return false;
  termios raw{};
  if (tcgetattr(master_fd, &raw) != 0) return false;
  cfmakeraw(&raw);
  return tcsetattr(master_fd, TCSANOW, &raw) == 0;
}

// Waits until the slave of upper channel U has its port open and purged,
// so that nothing the master sends is dropped.
inline void Wait_RLV_open() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (RLV_slave_events[U].Counting == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Starts the slave of upper channel U as the start-up does, port open.
inline void Start_RLV_thread() {
  Thread_mark mark = RLV_retr_threads[U].Begin();
  const uint32_t generation = mark.Generation();
  RLV_retr_threads[U].Attach(generation, Start_thread<comm_RLV_retr>(U, std::move(mark)));
  Wait_RLV_open();
}

// Tells it to end and waits (running the main thread's calls) until it has.
inline void Stop_RLV_thread() {
  if (!RLV_retr_threads[U].Is_running()) return;
  RLV_retr_threads[U].Terminate();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (RLV_retr_threads[U].Is_running() && std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(RLV_retr_threads[U].Is_running());
  EXPECT_TRUE(Worker_thread::Wait_all_ended(5000));
}

}  // namespace
