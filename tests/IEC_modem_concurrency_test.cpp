// The IEC master thread running for real on a dial-up line, against the
// scripted modem of tests/Modem_sim.h with a station behind it: calls come
// in, are answered and polled, and end by the call's time or a lost carrier;
// the next call finds the line as a fresh one. The thread's own waits are
// shortened (they would make the tests slow, not different).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/State_codes.h"
#include "tests/IEC_master_thread.h"
#include "tests/Modem_sim.h"

namespace {

class IEC_modem_thread : public IEC_master_thread {
 protected:
  void SetUp() override {
    IEC_master_line::SetUp();
    modem = std::make_unique<Modem_sim>("fake-com1");
    modem->Add_station(1);
    Set_serial_port_factory(modem.get());
    Startup_phase = 0;
    comm_IEC_acq::Set_wait_hook([](int ms) {
      // The end of the modem's start-up (300 ms), the purge pause after the
      // open (1000 ms), then the first idle pause of the loop (100 ms): a call
      // that rings before the purge is dropped with it, as on a real line.
      const int phase = Startup_phase;
      if ((phase == 0 && ms == 300) || (phase == 1 && ms == 1000) || (phase == 2 && ms == 100))
        Startup_phase = phase + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 1)));
    });
    Channel_record& ch = Line(Protocol_iec, 1);
    ch.TELEFONI_NR = "+3725551234";
    ch.KANALI_MAX_AEG = 300;
    // No scheduled calls: the line only answers.
    ch.KANALI_K_INTERV = -1;
    ch.Next_connection = -1;
  }
  void TearDown() override {
    Stop();
    Set_serial_port_factory(nullptr);
    IEC_master_line::TearDown();
    modem.reset();
  }
  void Start_modem_thread() {
    Start_thread_for_real(1);
    // Up once it looks for calls between its dial turns.
    ASSERT_TRUE(Pump([&] { return Startup_phase == 3; }));
  }
  int Count(const std::string& command) const {
    const std::vector<std::string> c = modem->Commands();
    return static_cast<int>(std::count(c.begin(), c.end(), command));
  }
  // A call of the station: answered, and polled through until the station
  // is working.
  void Call_answered_and_polled() {
    const int answers = Count("ATA\r\n");
    const int frames = modem->Frames_to(1);
    modem->Call("+3725551234");
    ASSERT_TRUE(Pump([&] { return Count("ATA\r\n") == answers + 1; })) << "answered";
    ASSERT_TRUE(Pump([&] { return modem->Frames_to(1) > frames + 10 && State() == State_working; }));
    EXPECT_EQ(Channel_table[Ch].Call_request, 6);
  }
  static uint8_t State() { return Channel_table[Ch].Slot[1].Contr_state; }

  std::unique_ptr<Modem_sim> modem;
  static inline std::atomic<int> Startup_phase{0};
};

TEST_F(IEC_modem_thread, ACallIsAnsweredPolledAndHungUpWhenItsTimeIsUpAndTheNextCallStartsAfresh) {
  Start_modem_thread();
  EXPECT_EQ(Count("AT&W\r\n"), 1) << "the modem was started up";
  EXPECT_FALSE(modem->Dtr());
  Call_answered_and_polled();
  EXPECT_TRUE(modem->Dtr());
  Channel_table[Ch].Connection_time_left = 0;  // the one-second tick's count-down
  ASSERT_TRUE(Pump([&] { return Count("ATH\r\n") == 1; }));
  ASSERT_TRUE(Pump([] { return Channel_table[Ch].Call_request == 0; }));
  EXPECT_FALSE(modem->Dtr());
  EXPECT_FALSE(modem->Carrier());
  const int frames = modem->Frames_to(1);
  // Nothing is polled between calls.
  EXPECT_FALSE(Pump([&] { return modem->Frames_to(1) != frames; }, 300));
  Call_answered_and_polled();
  EXPECT_EQ(Channel_table[Ch].Connection_time_left, 300) << "the new call has its whole time";
}

TEST_F(IEC_modem_thread, ALostCarrierEndsTheCallAndTheLineWaitsForTheNextOne) {
  Start_modem_thread();
  Call_answered_and_polled();
  modem->Drop_carrier();
  ASSERT_TRUE(Pump([&] { return Count("ATH\r\n") == 1; }));
  ASSERT_TRUE(Pump([] { return Channel_table[Ch].Slot[1].Fail_flags & 1; })) << "the objects marked once";
  Call_answered_and_polled();
  EXPECT_EQ(Count("ATH\r\n"), 1);
}

}  // namespace
