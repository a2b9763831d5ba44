// A comm_IEC_retr thread running for real on a serial upper channel: the
// master polls it over a pseudo-terminal while the test stores a change
// beside it as an acquisition thread would, then the thread is told to end.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Serial_tables.h"
#include "core/Settings_file.h"
#include "core/Threads.h"
#include "core/Upper_channel_table.h"
#include "platform/Serial_names.h"
#include "program/Shared_state.h"
#include "tests/IEC101_master.h"
#include "tests/IEC_station_tables.h"
#include "tests/Test_folder.h"
#include "upper/IEC_com.h"

namespace {

class IEC101_thread : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Set_default_settings();
    Conf.data_path = dir.Path();
    Working_folder = dir.Path();
    Conf.log_level = 0;
    Station_active = 1;
    Reset_event_ring();
    Set_up_objects(2, 7);
    Set_up_IEC101_upper(1, 7, Link, 1, 1, 2);
    char name[128] = {};
    ASSERT_EQ(openpty(&master_fd, &slave_fd, name, nullptr, nullptr), 0);
    fcntl(master_fd, F_SETFL, fcntl(master_fd, F_GETFL) | O_NONBLOCK);
    Set_serial_port_map({{1, name}});
  }
  void TearDown() override {
    Set_serial_port_map({});
    Set_default_timeouts_tables();
    close(master_fd);
    close(slave_fd);
    Allocate_object_table(0);
    Reset_event_ring();
    for (auto& u : Upper_channel_table) u = Upper_channel_record{};
  }
  // Sends the request until an answer comes (the thread drops what comes
  // while its port settles); empty after a bounded number of tries.
  Bytes Ask(Master& m, const std::function<Bytes()>& request) {
    for (int i = 0; i < 100; ++i) {
      m.Write(request());
      for (int k = 0; k < 10; ++k) {
        Bytes f = m.Frame(20);
        if (!f.empty()) return f;
      }
    }
    return {};
  }
  Test_folder dir;
  int master_fd = -1;
  int slave_fd = -1;
};

TEST_F(IEC101_thread, TheThreadAnswersPollsTakesAChangeStoredBesideItAndEndsWhenTold) {
  Thread_mark mark = IEC_retr_threads[1].Begin();
  const uint32_t generation = mark.Generation();
  comm_IEC_retr* t = Start_thread<comm_IEC_retr>(static_cast<uint8_t>(1), std::move(mark));
  IEC_retr_threads[1].Attach(generation, t);
  Master m(master_fd);
  EXPECT_EQ(Ask(m, [] { return Fixed(0x40 | Status_request); }), Answer(11, false));
  Object_table[2].Running = 1;
  Store_change(2, 2, 1);
  EXPECT_EQ(Ask(m, [&] { return Fixed(m.Next_c(Class2)); }), Answer(9, true));
  const Bytes change = Ask(m, [&] { return Fixed(m.Next_c(Class1)); });
  ASSERT_EQ(change.size(), 15u);
  EXPECT_EQ(Bytes(change.begin() + 6, change.end() - 2), (Bytes{0x01, 0x01, 0x03, 0x01, 0x66, 0x00, 0x01}));
  EXPECT_EQ(Upper_channel_table[1].Link_state, 0);
  IEC_retr_threads[1].Terminate();
  EXPECT_TRUE(Worker_thread::Wait_all_ended(5000));
  EXPECT_FALSE(IEC_retr_threads[1].Is_running());
}

}  // namespace
