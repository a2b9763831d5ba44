// The running Ralvo slave answers a master on a pty while another thread
// appends station events and changes the images: every answer is whole, with
// its sum right, and an event answer is one record as written, never parts
// of two.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/Ralvo_images.h"
#include "core/Threads.h"
#include "core/Upper_channel_table.h"
#include "platform/Serial_names.h"
#include "tests/Ralvo_master.h"
#include "upper/RLV_retr.h"

namespace {

// An event whose time octets are its code with each octet's place mixed in,
// so that a record put together from two events shows.
void Put_patterned_event(uint8_t code) {
  uint8_t time[8];
  for (int k = 0; k < 8; ++k) time[k] = static_cast<uint8_t>(code ^ (k + 1));
  Put_RLV_event(S, code, time);
}

bool Whole_event(const Bytes& answer) {
  // Station, function, ten event octets, sum.
  if (answer.size() != 13) return false;
  const uint8_t code = answer[2];
  bool blank = true;
  for (int k = 0; k < 9; ++k) blank = blank && answer[2 + k] == 0xFF;
  if (blank) return true;
  for (int k = 0; k < 8; ++k)
    if (answer[3 + k] != static_cast<uint8_t>(code ^ (k + 1))) return false;
  return true;
}

TEST(RLV_slave_concurrency, AnswersStayWholeWhileTheImagesChange) {
  int master_fd = -1, slave_fd = -1;
  char name[128] = {};
  ASSERT_TRUE(Open_raw_pty(master_fd, slave_fd, name));
  Set_serial_port_map({{1, name}});
  Configure_upper(7);
  Serve(S);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (uint32_t i = 0; !stop; ++i) {
      Put_patterned_event(static_cast<uint8_t>(i % 200));
      RLV_analog_image[S][i % RLV_analog_points] = static_cast<uint16_t>(i & 0x0FFF);
      RLV_increment_image[S][i % 2] += 1;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  Start_RLV_thread();
  Ralvo_master master(master_fd);
  const struct {
    uint8_t function;
    int length;
  } polls[] = {{0x00, 13}, {0x95, 51}, {0xBD, 7}, {0x17, 35}};
  for (int i = 0; i < 60; ++i) {
    for (const auto& p : polls) {
      const Bytes got = master.Ask(Request(S, p.function, 0), p.length);
      ASSERT_EQ(got.size(), static_cast<size_t>(1 + p.length)) << int(p.function);
      const Bytes answer(got.begin() + 1, got.end());
      EXPECT_EQ(answer.back(), RLV_sum(answer.data(), p.length - 1));
      if (p.function == 0x00) {
        EXPECT_TRUE(Whole_event(answer));
      }
    }
  }
  stop = true;
  writer.join();

  Stop_RLV_thread();
  close(master_fd);
  close(slave_fd);
}

}  // namespace
