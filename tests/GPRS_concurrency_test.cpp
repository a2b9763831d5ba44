// The octets a GPRS device sends are appended by the main thread while the
// channel's thread takes them: none is lost, repeated or reordered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/Channel_table.h"
#include "core/Link_services.h"
#include "core/Protocol_codes.h"
#include "core/Settings_file.h"
#include "program/Shared_state.h"
#include "tests/IEC104_fixture.h"
#include "tests/Test_folder.h"
#include "upper/GPRS_server.h"

namespace {

TEST(GPRS_concurrency, TakingWhileTheMainThreadAppendsLosesNothing) {
  Test_folder dir;
  Reset_shared_state();
  Set_default_settings();
  Conf.data_path = dir.Path();
  for (auto& c : Channel_table) c = Channel_record{};
  Channel_table[3].In_use = 1;
  Channel_table[3].Protocol_code = Protocol_iec_gprs;
  Channel_table[3].TELEFONI_NR = "127.0.0.12";
  Set_gprs_listen_address("127.0.0.1");
  ASSERT_TRUE(Open_gprs_socket(0));
  Peer device("127.0.0.12", "127.0.0.1", Gprs_port());
  for (int i = 0; i < 2000 && !GPRS_channel_registered(3); ++i) Poll_gprs_socket(5);
  ASSERT_TRUE(GPRS_channel_registered(3));

  constexpr int Total = 200000;
  std::atomic<bool> done{false};
  std::vector<uint8_t> taken;
  std::thread channel_thread([&] {
    uint8_t buf[777];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (static_cast<int>(taken.size()) < Total && std::chrono::steady_clock::now() < end) {
      const int n = Gprs_take(3, buf, sizeof buf);
      taken.insert(taken.end(), buf, buf + n);
      if (n == 0) std::this_thread::yield();
    }
    done = true;
  });
  device.Set_after_wait([] {
    Poll_gprs_socket(0);
    Gprs_pull(3);
  });
  Bytes chunk;
  int sent = 0;
  while (!done) {
    if (sent < Total) {
      chunk.clear();
      for (int i = 0; i < 1000; ++i) chunk.push_back(static_cast<uint8_t>((sent + i) % 251));
      device.Send(chunk);
      sent += 1000;
    }
    Poll_gprs_socket(1);
    Gprs_pull(3);
  }
  channel_thread.join();
  ASSERT_EQ(static_cast<int>(taken.size()), Total);
  for (int i = 0; i < Total; ++i) ASSERT_EQ(taken[i], i % 251) << i;
  Close_gprs_socket();
  Reset_gprs_tables();
  for (auto& c : Channel_table) c = Channel_record{};
}

}  // namespace
