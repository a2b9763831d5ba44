// The IEC master thread running for real on one end of a pseudo-terminal,
// against a slave written here from IEC 60870-5-1/-2/-101 on the other end.
// The thread's waits are shortened (its fixed waits would make these tests
// slow, not different); the line's reads still wait in the port.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "codec/FT12.h"
#include "tests/IEC_master_line.h"
#include "tests/IEC_master_fixture.h"

namespace {

// An FT1.2 secondary station (unbalanced) or combined station (balanced)
// with one-octet link addresses.
class Slave {
 public:
  explicit Slave(int fd, bool balanced) : fd_(fd), balanced_(balanced) {
    th_ = std::thread([this] { Run(); });
  }
  ~Slave() {
    stop_ = true;
    th_.join();
  }
  void Set_silent(bool on) { silent_ = on; }
  void Add_station(uint8_t a) {
    std::lock_guard<std::mutex> l(m_);
    stations_.push_back(a);
  }
  // Control octets and, for user data, the type, of every request seen,
  // with the address: {address, C, type or 0}.
  struct Seen {
    uint8_t address, control, type;
  };
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> l(m_);
    return seen_;
  }
  int Acks_received() const { return acks_; }
  // Balanced: the device sends a reset of link of its own once.
  void Send_own_reset(uint8_t a) { own_reset_ = a; }

 private:
  void Run() {
    Read_ft12_frames(
        fd_, stop_, [this](const uint8_t* f, int n) { Answer(f, n); },
        [this] {
          if (own_reset_ && !silent_) Send(Fixed(0xC0, own_reset_.exchange(0)));
        });
  }
  static std::vector<uint8_t> Fixed(uint8_t c, uint8_t a) {
    return {0x10, c, a, static_cast<uint8_t>(c + a), 0x16};
  }
  void Send(const std::vector<uint8_t>& f) {
    if (write(fd_, f.data(), f.size()) != static_cast<ssize_t>(f.size())) return;
  }
  bool Known(uint8_t a) {
    std::lock_guard<std::mutex> l(m_);
    for (uint8_t s : stations_)
      if (s == a) return true;
    return false;
  }
  void Answer(const uint8_t* f, int n) {
    if (f[0] == ft12::Single_character) return;
    const bool variable = f[0] == ft12::Variable_start;
    const uint8_t c = variable ? f[4] : f[1];
    const uint8_t a = variable ? f[5] : f[2];
    {
      std::lock_guard<std::mutex> l(m_);
      seen_.push_back({a, c, static_cast<uint8_t>(variable && n > 6 ? f[6] : 0)});
    }
    if (!(c & 0x40)) {  // the master's answer to a frame of ours
      ++acks_;
      return;
    }
    if (silent_ || !Known(a)) return;
    switch (c & 0x0F) {
      case 9:  // request status of link
        Send(Fixed(0x0B, a));
        break;
      case 0:  // reset of remote link
      case 2:  // test function of link
        Send(Fixed(0x00, a));
        break;
      case 3:  // user data: the interrogation is confirmed by ACK, data waits in class 1
        Send(Fixed(balanced_ ? 0x00 : 0x20, a));
        if (variable && n > 6 && f[6] == 100) gi_due_ = a;
        break;
      case 10:  // class 1: the interrogation's confirmation, then nothing
        if (gi_due_ == a) {
          gi_due_ = 0;
          std::vector<uint8_t> r = {0x68, 0, 0, 0x68, 0x08, a, 100, 1, 7, a, 0, 0, 20, 0, 0};
          ft12::Close_variable_frame(r.data(), 13);
          Send(r);
        } else {
          Send(Fixed(0x09, a));
        }
        break;
      case 11:  // class 2: no data
        Send(Fixed(0x09, a));
        break;
      default:
        break;
    }
  }

  int fd_;
  bool balanced_;
  std::thread th_;
  std::atomic<bool> stop_{false}, silent_{false};
  std::atomic<uint8_t> gi_due_{0}, own_reset_{0};
  std::atomic<int> acks_{0};
  std::mutex m_;
  std::vector<uint8_t> stations_;
  std::vector<Seen> seen_;
};

class IEC_master_pty : public IEC_master_line {
 protected:
  void SetUp() override {
    IEC_master_line::SetUp();
    char name[128] = {};
    ASSERT_EQ(openpty(&master_fd, &slave_fd, name, nullptr, nullptr), 0);
    Set_serial_port_factory(nullptr);
    Set_serial_port_map({{1, name}});
    // The thread's own waits, shortened; reads still wait in the port.
    comm_IEC_acq::Set_wait_hook([](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 2))); });
  }
  void TearDown() override {
    Stop();
    slave.reset();
    if (master_fd >= 0) close(master_fd);
    if (slave_fd >= 0) close(slave_fd);
    IEC_master_line::TearDown();
  }
  void Start_thread_for_real() {
    Thread_mark mark = IEC_acq_threads[Ch].Begin();
    const uint32_t generation = mark.Generation();
    comm_IEC_acq* t = Start_thread<comm_IEC_acq>(static_cast<uint8_t>(Ch), uint8_t{0}, std::move(mark));
    IEC_acq_threads[Ch].Attach(generation, t);
  }
  void Stop() {
    if (!IEC_acq_threads[Ch].Is_running()) return;
    IEC_acq_threads[Ch].Terminate();
    EXPECT_TRUE(Pump([] { return !IEC_acq_threads[Ch].Is_running(); }));
    EXPECT_TRUE(Worker_thread::Wait_all_ended(5000));
  }
  bool Pump(const std::function<bool()>& cond, int ms = 20000) { return Pump_main_loop(cond, ms); }
  static uint8_t State(int k) { return Channel_table[Ch].Slot[k].Contr_state; }

  int master_fd = -1, slave_fd = -1;
  std::unique_ptr<Slave> slave;
};

TEST_F(IEC_master_pty, UnbalancedLinkInitialisationPollsAndInterrogation) {
  Line(Protocol_iec, 1);
  slave = std::make_unique<Slave>(master_fd, false);
  slave->Add_station(1);
  Start_thread_for_real();
  ASSERT_TRUE(Pump([&] {
    for (const Slave::Seen& s : slave->Requests())
      if (s.type == 100) return true;
    return false;
  })) << "a general interrogation";
  EXPECT_EQ(State(1), State_working);
  std::vector<int> fcs;
  for (const Slave::Seen& s : slave->Requests()) fcs.push_back(s.type ? 100 : (s.control & 0x0F));
  ASSERT_GE(fcs.size(), 12u);
  EXPECT_EQ(std::vector<int>(fcs.begin(), fcs.begin() + 12),
            (std::vector<int>{9, 0, 10, 10, 11, 10, 10, 11, 10, 11, 10, 100}));
  // After the confirmation came with ACD, class 1 is asked first.
  ASSERT_TRUE(Pump([&] { return slave->Requests().size() >= 16; }));
  EXPECT_EQ(slave->Requests()[12].control & 0x0F, 10);
}

TEST_F(IEC_master_pty, AControllerFailsAfterTheSilentExchangesAndIsRestoredWhenItAnswers) {
  Conf.Max_failures = 3;
  Line(Protocol_iec, 1);
  slave = std::make_unique<Slave>(master_fd, false);
  slave->Add_station(1);
  Start_thread_for_real();
  ASSERT_TRUE(Pump([] { return State(1) == State_working; }));
  slave->Set_silent(true);
  ASSERT_TRUE(Pump([] { return State(1) == State_failed; }));
  EXPECT_EQ(Channel_table[Ch].Slot[1].Fail_flags & 1, 1);
  slave->Set_silent(false);
  ASSERT_TRUE(Pump([] { return State(1) == State_working; })) << "restored";
}

TEST_F(IEC_master_pty, TwoControllersOnOneLineArePolledInTurn) {
  Line(Protocol_iec, 2);
  slave = std::make_unique<Slave>(master_fd, false);
  slave->Add_station(1);
  slave->Add_station(2);
  Start_thread_for_real();
  ASSERT_TRUE(Pump([] { return State(1) == State_working && State(2) == State_working; }));
  ASSERT_TRUE(Pump([&] { return slave->Requests().size() >= 20; }));
  const std::vector<Slave::Seen> seen = slave->Requests();
  for (size_t i = 1; i < 20; ++i) EXPECT_NE(seen[i].address, seen[i - 1].address) << "request " << i;
}

TEST_F(IEC_master_pty, BalancedExchangesAndTheDevicesOwnFramesAreAcknowledged) {
  Line(Protocol_iec_bal_d, 1);
  slave = std::make_unique<Slave>(master_fd, true);
  slave->Add_station(1);
  Start_thread_for_real();
  ASSERT_TRUE(Pump([] { return State(1) == State_working; }));
  slave->Send_own_reset(1);
  ASSERT_TRUE(Pump([&] { return slave->Acks_received() >= 1; })) << "the master acknowledged";
  // Every frame of the master carries DIR on a balanced line.
  for (const Slave::Seen& s : slave->Requests()) EXPECT_EQ(s.control & 0x80, 0x80);
}

}  // namespace
