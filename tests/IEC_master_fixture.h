// A channel of the IEC master on a fake serial port, with the thread object
// built but not started: tests run its steps by hand and see every wait it
// would have made.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Object_table.h"
#include "core/Globals.h"
#include "core/Protocol_codes.h"
#include "core/Serial_tables.h"
#include "core/Settings_file.h"
#include "core/Stand_in.h"
#include "core/Threads.h"
#include "core/Ticks.h"
#include "iec_master/IEC_acq.h"
#include "platform/Serial_names.h"
#include "platform/Serial_port.h"
#include "tests/IEC_master_line.h"

class IEC_master_line : public ::testing::Test {
 protected:
  static constexpr int Ch = 1;

  void SetUp() override {
    Set_default_settings();
    Conf.log_level = 0;
    Conf.port_failure_causes_restart = 0;
    Reset_thread_tables();
    for (int c = 1; c <= 25; ++c) Channel_table[c] = Channel_record{};
    Clear_stand_in_calls();
    Reset_reopen_lock();
    Second_count = 0;
    Second_count_2 = 100000;
    Station_active = 1;
    comm_IEC_acq::Set_wait_hook([this](int ms) { waits.push_back(ms); });
    ports = std::make_unique<Fake_serial_ports>();
    device = ports->Add("fake-com1");
    Set_serial_port_factory(ports.get());
    Set_serial_port_map({{1, "fake-com1"}});
  }
  void TearDown() override {
    thread.reset();
    comm_IEC_acq::Set_wait_hook(nullptr);
    Set_serial_port_factory(nullptr);
    Set_serial_port_map({});
    Reset_reopen_lock();
    for (int c = 1; c <= 25; ++c) Channel_table[c] = Channel_record{};
    Set_default_settings();
  }

  Channel_record& Line(uint8_t protocol, int controllers, uint8_t link_octets = 1, int16_t prot_ver = 0) {
    return Configure_IEC_line(Ch, protocol, controllers, link_octets, prot_ver);
  }
  comm_IEC_acq& Started(uint8_t dial_up = 0) {
    thread = std::make_unique<comm_IEC_acq>(static_cast<uint8_t>(Ch), dial_up, Thread_mark{});
    thread->Start();
    device->Take_written();  // the greeting of the open
    waits.clear();
    return *thread;
  }
  // This channel the reserve of a pair whose active member is channel 2.
  Channel_record& Reserve_pair() {
    Channel_record& reserve = Line(Protocol_iec_tcp_ip, 1, 1, 104);
    reserve.Group_leader = 2;
    reserve.Reserve_member = 1;
    Channel_record& active = Channel_table[2];
    active.In_use = 1;
    active.Group_leader = 2;
    return reserve;
  }
  std::vector<uint8_t> Sent() { return device->Take_written(); }
  // What the pass just run sent: on a line read through its answer line the
  // request leaves with the read of its answer, which is run here (the
  // device answers nothing).
  std::vector<uint8_t> Request_sent() {
    if (thread->IEC_step == 3) thread->Run_step();
    return Sent();
  }
  std::vector<uint8_t> Frame(int k, int n) const {
    const uint8_t* b = thread->Send_buffer(k);
    return std::vector<uint8_t>(b, b + n);
  }
  // One exchange of the current controller: build and send, then read.
  // The device answers (answer not empty) once the request has reached it,
  // as a real one does: an answer on the line before the request went out
  // is no answer to it.
  void Exchange(const std::vector<uint8_t>& answer) {
    if (!answer.empty()) device->Answer_next_write(answer);
    thread->IEC_step = 2;
    thread->Run_step();
    if (thread->IEC_step == 3) thread->Run_step();
  }
  // The ASDU (type, VSQ, cause, common address, objects) in a user-data
  // frame from link address 1, into the reception of controller k.
  void Receive_asdu(const std::vector<uint8_t>& asdu, int k = 1) {
    comm_IEC_acq& t = *thread;
    t.Rx1[0] = 1;
    std::copy(asdu.begin(), asdu.end(), t.Rx1 + 1);
    t.Rx1[asdu.size() + 1] = 0;  // checksum, already checked by the link layer
    t.Rx1[asdu.size() + 2] = 0x16;
    t.Rx1_count = static_cast<int>(asdu.size()) + 3;
    t.Process_ASDU(8, k);
  }
  int Count_stand_in(const std::string& name) const {
    int n = 0;
    for (const std::string& s : Stand_in_calls()) n += s == name;
    return n;
  }

  std::vector<int> waits;
  std::unique_ptr<Fake_serial_ports> ports;
  std::shared_ptr<Fake_serial_device> device;
  std::unique_ptr<comm_IEC_acq> thread;
};

using Bytes = std::vector<uint8_t>;

// Object p a single point of controller Kontr 101 (controller 1 of the
// configured line) at the object address.
inline Object_record& Master_single_point(int32_t p, int32_t ioa) {
  Object_record& o = Object_table[static_cast<size_t>(p)];
  o.TUUP = Type_BI;
  o.KONV_TUUP = Mode_IEC_IEC;
  o.AT_KONTR = 101;
  o.AT_OBJ = ioa;
  o.Newest_slot = 1;
  return o;
}

// Runs the main thread's loop until cond holds or ms have passed (threads
// of the test run meanwhile).
inline bool Pump_main_loop(const std::function<bool()>& cond, int ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents();
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

// FT1.2 answers of a secondary station at link address a (one octet).
inline Bytes Fixed_answer(uint8_t c, uint8_t a) { return {0x10, c, a, static_cast<uint8_t>(c + a), 0x16}; }
