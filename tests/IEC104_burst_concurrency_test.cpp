// A device's burst relayed to a centre that takes its data slowly: an
// IEC-104 device on loopback sends time-tagged single points round robin
// over nine objects to the master's real thread; the station's thread (its
// passes run here) sends them to a centre on loopback that acknowledges only
// every 700 ms. Every point must arrive, in order, and nothing be counted
// lost: the master holds the device while the centre moves on, and wakes
// the station's thread that it waits for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/Code_tables.h"
#include "core/Event_ring.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "core/Settings_file.h"
#include "iec_master/IEC_acq.h"
#include "tests/Device_104.h"
#include "tests/IEC104_fixture.h"
#include "tests/IEC104_real_waits.h"
#include "tests/IEC_master_fixture.h"

namespace {

constexpr int Lower = 5;  // the master's channel
constexpr int Objects = 9;

class IEC104_burst : public IEC104_station {
 protected:
  void SetUp() override {
    IEC104_station::SetUp();
    Use_real_data();
    Reset_event_ring();
    for (auto& c : Channel_table) c = Channel_record{};
    Allocate_object_table(Objects + 1);
    Object_count = Objects;
    for (int q = 1; q <= Objects; ++q) {
      Object_record& o = Master_single_point(q, 1000 + q);
      o.MOOTMISE_ID = q;
      o.YT_KONTR_1 = 1;  // served to upper channel 1 under the same address
      o.YT_OBJ = 1000 + q;
      o.Upper_read_slot[1] = 1;
      o.Running = 1;
    }
    Rebuild_object_index();
    comm_IEC_acq::Set_wait_hook(nullptr);
    poll_wait_ms = 1;
  }
  void TearDown() override {
    if (IEC_acq_threads[Lower].Is_running()) {
      IEC_acq_threads[Lower].Terminate();
      Pump_main_loop([] { return !IEC_acq_threads[Lower].Is_running(); }, 10000);
      Worker_thread::Wait_all_ended(5000);
    }
    IEC_acq_threads[Lower].Reset();
    Channel_table[Lower] = Channel_record{};
    IEC104_station::TearDown();
    Allocate_object_table(1);
    Reset_event_ring();
  }
  void Start_master() {
    Configure_IEC_104_line(Lower, Protocol_iec_tcp_ip, device.Port());
    Thread_mark mark = IEC_acq_threads[Lower].Begin();
    const uint32_t generation = mark.Generation();
    IEC_acq_threads[Lower].Attach(
        generation, Start_thread<comm_IEC_acq>(static_cast<uint8_t>(Lower), uint8_t{0}, std::move(mark)));
  }
  // The centre connected and started, the master in data transfer with the
  // device. Called under ASSERT_NO_FATAL_FAILURE.
  void Start_relay(Peer*& centre) {
    ASSERT_TRUE(Pump_main_loop([&] { return device.Ready(); }));
    ASSERT_NO_FATAL_FAILURE(Start_centre(centre));
    Start_master();
    ASSERT_TRUE(Pump([&] { return device.Startdts() >= 1 && Channel_table[Lower].Data_transfer_on != 0; }, 20000));
  }
  // Takes what the centre holds: checks each point against the next due
  // and acknowledges. An error, or empty.
  std::string Take(Peer& centre) {
    for (Bytes a; !(a = centre.Next_apdu()).empty();) {
      if (a.size() < 6 || (a[2] & 0x01) != 0) continue;
      v_r = static_cast<uint16_t>((v_r + 1) % 32768);
      if (a.size() < 12 || a[6] == 0x67) continue;  // a clock message
      if (a[6] != 30 || a[8] != 3) return "type " + std::to_string(a[6]) + " cause " + std::to_string(a[8]);
      const int count = a[7] & 0x7F;
      if ((a[7] & 0x80) || a.size() != 12u + 11u * static_cast<size_t>(count)) return "a malformed ASDU";
      for (int i = 0; i < count; ++i) {
        const uint8_t* e = a.data() + 12 + 11 * i;
        const int ioa = e[0] | e[1] << 8 | e[2] << 16;
        const int64_t n = (e[4] | e[5] << 8) + static_cast<int64_t>(e[6] & 0x3F) * 60000;
        if (n != next % 3600000 || ioa != 1001 + next % objects || (e[3] & 1) != (next / objects & 1))
          return "point " + std::to_string(n) + " at " + std::to_string(ioa) + " where " + std::to_string(next) +
                 " was due";
        ++next;
      }
    }
    centre.Send(S_frame(v_r));
    return "";
  }
  Device_104 device;
  uint16_t v_r = 0;
  int64_t next = 0;
  int objects = Objects;  // the burst goes round robin over objects 1..objects
};

TEST_F(IEC104_burst, ACentreThatTakesSlowlyLosesNothing) {
  constexpr int64_t Points = 1500;
  Peer* started = nullptr;
  ASSERT_NO_FATAL_FAILURE(Start_relay(started));
  Peer& centre = *started;

  device.Burst(Points, Objects);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto taken = std::chrono::steady_clock::now();
  std::string error;
  while (next < Points && error.empty() && std::chrono::steady_clock::now() < end) {
    Step();
    if (std::chrono::steady_clock::now() - taken < std::chrono::milliseconds(700)) continue;
    taken = std::chrono::steady_clock::now();
    error = Take(centre);
  }
  EXPECT_EQ(error, "");
  EXPECT_EQ(next, Points);
  EXPECT_EQ(device.Burst_sent(), Points);
  for (int q = 1; q <= Objects; ++q) EXPECT_EQ(Object_table[static_cast<size_t>(q)].Lost_events.load(), 0) << q;
  EXPECT_FALSE(Logged("overwritten"));
}

// The device stands at a full window until it is acknowledged: the end of
// a burst that is not a whole number of w frames is acknowledged as soon as
// it has come, not after t2 (set out of reach here).
TEST_F(IEC104_burst, TheEndOfABurstIsAcknowledgedAtOnceNotAfterT2) {
  const Settings saved = Conf;
  for (int16_t& t2 : Conf.max_time_before_104_s_format_answer) t2 = 600;
  ASSERT_TRUE(Pump_main_loop([&] { return device.Ready(); }));
  Start_master();
  // The start-up's interrogation confirmed and terminated: from here on the
  // device sends only the burst.
  ASSERT_TRUE(Pump_main_loop([&] {
    return device.Startdts() >= 1 && Channel_table[Lower].Data_transfer_on != 0 && device.Received(100) >= 1 &&
           device.Sent_frames() >= 3;
  }));
  // With what the start left unacknowledged, no whole number of w = 6.
  const int left = device.Sent_frames() - device.Acknowledged();
  const int64_t Points = (left + 40) % 6 == 0 ? 41 : 40;
  device.Burst(Points, Objects);
  EXPECT_TRUE(Pump_main_loop(
      [&] { return device.Burst_sent() == Points && device.Acknowledged() == device.Sent_frames(); }, 10000))
      << "acknowledged up to " << device.Acknowledged() << " of " << device.Sent_frames();
  // The settings back only once the thread that reads them has ended.
  IEC_acq_threads[Lower].Terminate();
  ASSERT_TRUE(Pump_main_loop([] { return !IEC_acq_threads[Lower].Is_running(); }, 10000));
  EXPECT_TRUE(Worker_thread::Wait_all_ended(5000));
  Conf = saved;
}

// A burst over two objects fills their value rings before it makes two
// frames' worth in the ring: the master holds the device back for the
// centre while the station's thread gathers after its last frame. The held
// master wakes it, so the burst goes on at once, all of it in order, though
// the gather here lasts far beyond the test's bound.
TEST_F(IEC104_burst, AMasterHeldBackForTheCentreEndsTheStationsGather) {
  constexpr int64_t Points = 600;
  objects = 2;
  Peer* started = nullptr;
  ASSERT_NO_FATAL_FAILURE(Start_relay(started));
  Peer& centre = *started;
  const Real_waits waits(1, *threads.back(), 60000);
  // Nothing follows the burst's end: once the device has sent it all (the
  // last window of it on its way), wake-ups end the gathers after its last
  // frames.
  std::atomic<bool> stop{false};
  std::thread end_of_burst([&] {
    while (!stop) {
      if (device.Burst_sent() == Points) IEC_retr_threads[1].Wake();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  device.Burst(Points, objects);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string error;
  while (next < Points && error.empty() && std::chrono::steady_clock::now() < end) {
    Step();
    error = Take(centre);
  }
  stop = true;
  end_of_burst.join();
  EXPECT_EQ(error, "");
  EXPECT_EQ(next, Points);
  EXPECT_EQ(device.Burst_sent(), Points);
  for (int q = 1; q <= objects; ++q) EXPECT_EQ(Object_table[static_cast<size_t>(q)].Lost_events.load(), 0) << q;
  EXPECT_FALSE(Logged("overwritten"));
}

}  // namespace
