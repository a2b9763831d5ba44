// FT1.2 over TCP to a terminal server whose connection loses an answer and
// delivers it late, or passes one on an octet at a time: the IEC master's
// real exchange code against a device written from IEC 60870-5-1/-2/-101
// behind the gateway of the tests, and what reaches a centre, object by
// object and value by value.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "codec/FT12.h"
#include "core/Controller_table.h"
#include "core/Logs.h"
#include "core/State_codes.h"
#include "tests/Centre_events.h"
#include "tests/FT12_gateway.h"
#include "tests/FT12_slave.h"
#include "tests/IEC_master_fixture.h"
#include "tests/Serial_gateway.h"
#include "tests/Stream_answers.h"
#include "tests/Test_folder.h"

namespace {

class FT12_over_tcp : public IEC_master_line {
 protected:
  void SetUp() override {
    IEC_master_line::SetUp();
    Conf.data_path = dir.Path();
    Conf.ip_timeout = 500;
    Conf.Max_failures = 3;
    Set_up_stream_objects();
  }
  void TearDown() override {
    thread.reset();
    Allocate_object_table(1);
    IEC_master_line::TearDown();
  }
  comm_IEC_acq& Connected(Ft12_behind_a_server& line) {
    line.slave->Add_station(1);
    Channel_record& ch = Line(Protocol_iec_tcp_ip, 1);
    ch.TELEFONI_NR = "127.0.0.1";
    ch.Port = static_cast<int16_t>(line.server->Port());
    comm_IEC_acq& t = Started();
    EXPECT_TRUE(t.Client_101_connected());
    return t;
  }
  // Passes (and the centre's reads) until done holds, at most max of them.
  bool Run(comm_IEC_acq& t, const std::function<bool()>& done, int max = 4000) {
    for (int i = 0; i < max && !done(); ++i) {
      t.IEC_pass();
      centre.Take();
    }
    return done();
  }
  static const Controller_record& Device() { return Channel_table[Ch].Slot[1]; }
  // The lost answer of line's server: every value the device sent, the
  // change and the float queued behind it, reaches the centre once, and
  // the copy is counted and logged.
  void Every_value_reaches_the_centre_once(Ft12_behind_a_server& line) {
    comm_IEC_acq& t = Connected(line);
    ASSERT_TRUE(Run(t, [] { return Device().Contr_state == State_working; }));
    centre.Take();
    centre.events.clear();
    const int32_t changes = Object_table[Single_point].MUUTUSI;
    line.slave->Queue_class_1(Change_2001_on());
    line.slave->Queue_class_1(Float_1001(7.5f));
    int asked_at_delivery = -1;
    ASSERT_TRUE(Run(t, [&] {
      if (asked_at_delivery < 0 && line.server->Lost_answer_delivered()) asked_at_delivery = line.server->Requests();
      return asked_at_delivery >= 0 && line.slave->Class_1_sent() && line.server->Requests() >= asked_at_delivery + 12;
    })) << "the lost answer delivered: " << line.server->Lost_answer_delivered();
    EXPECT_EQ(centre.Of(Single_point), std::vector<double>{On}) << "the change once";
    EXPECT_EQ(centre.Of(Measured_float), std::vector<double>{7.5}) << "the float behind it";
    EXPECT_EQ(Object_table[Single_point].MUUTUSI - changes, 1);
    ASSERT_EQ(centre.events.size(), 2u);
    EXPECT_EQ(centre.events[0].time.Milliseconds, 56789);
    EXPECT_EQ(centre.events[0].time.Minute, 34);
    EXPECT_GE(Device().Late_answers, 1u);
    EXPECT_EQ(Device().Contr_state, State_working);
    EXPECT_NE(dir.Read("cs_log.txt").find("Late answer dropped, channel & controller :   1 - 101"), std::string::npos)
        << dir.Read("cs_log.txt");
  }

  Test_folder dir;
  Centre_events centre;
};

// The answer with a time-tagged change (2001 ON) is lost on its way; the
// master repeats its class 1 poll (the same FCB) and takes the device's
// repeat; the lost copy comes 750 ms later, when the line is in step again
// and the master waits for the answer to a later request. Taken for that
// answer, the change would reach the centre twice with the same time tag,
// and the answer it stood for (the float 1001 = 7.5 right behind the
// change) would be thrown away by the next request's purge. The copy is
// known for what it is, counted and logged; every value the device sent
// reaches the centre once.
TEST_F(FT12_over_tcp, AnAnswerLostAndDeliveredLateIsTakenForNoOtherRequest) {
  Ft12_behind_a_server line([](const Bytes&, const Bytes&, int) { return 20; });
  line.server->Lose_answer_and_deliver_late(Carries_type(Type_single_point_time), 750);
  Every_value_reaches_the_centre_once(line);
}

// The same lost answer out of the server's buffer 40 ms into a later
// exchange, just when the device's own answer (40 ms) would come, while
// that exchange's answer takes 200 ms: by its time alone the copy is that
// request's answer, and the line watched behind it no longer than a
// prompt answer allows. It is octet for octet the answer taken for the
// repeat: not stored again.
TEST_F(FT12_over_tcp, ALateCopyComingWhenTheAnswerWouldIsNotStoredAgain) {
  Ft12_behind_a_server line([](const Bytes&, const Bytes&, int) { return 40; });
  line.server->Lose_answer_and_deliver_late(Carries_type(Type_single_point_time), 750, 40, 200);
  Every_value_reaches_the_centre_once(line);
}

// The device's answer with the float 1001 = 7.5 passed on one octet every
// 450 ms (ip_timeout 500: each octet within the time-out of the one before).
// Read piece by piece, each piece waiting its own time-out, the 19 octets
// would hold the master for 8.5 s; the whole read ends at its bound (four
// time-outs): the peer kept sending through it, so the connection is
// closed, counted and logged, and opened afresh.
// Nothing of the cut frame is stored, and a change sent afterwards reaches
// the centre once.
TEST_F(FT12_over_tcp, AnAnswerTrickledInsideItsTimeOutsEndsAtTheWholeReadsBound) {
  Ft12_behind_a_server line([](const Bytes&, const Bytes&, int) { return 20; });
  std::atomic<bool> trickled{false};
  line.server->Set_trickle(450, [&](const Bytes& answer) {
    return Carries_type(Type_float)(answer) && !trickled.exchange(true);
  });
  comm_IEC_acq& t = Connected(line);
  ASSERT_TRUE(Run(t, [] { return Device().Contr_state == State_working; }));
  centre.Take();
  centre.events.clear();
  line.slave->Queue_class_1(Float_1001(7.5f));
  const int whole = static_cast<int>(Float_frame_octets);
  ASSERT_TRUE(Run(t, [&] { return !line.server->Ended().empty() || line.server->Trickled_octets() >= whole; }));
  const int sent_when_given_up = line.server->Trickled_octets();
  ASSERT_FALSE(line.server->Ended().empty()) << "the master read the whole trickled frame";
  EXPECT_TRUE(line.server->Ended().front().closed_by_master);
  EXPECT_LE(sent_when_given_up, 13) << "the read and the drain behind it went on past their bounds";
  EXPECT_GE(Device().Busy_line_closes, 1u);
  EXPECT_NE(dir.Read("cs_log.txt").find("Line did not fall quiet, connection closed, channel & controller :   1 - 101"),
            std::string::npos)
      << dir.Read("cs_log.txt");
  // In step again on a fresh connection: a change goes through once.
  const size_t asked_before = line.slave->Requests().size();
  ASSERT_TRUE(Run(t, [&] {
    return t.Client_101_connected() && Device().Contr_state == State_working &&
           line.slave->Requests().size() >= asked_before + 4;
  })) << "never answered again: state " << int(Device().Contr_state) << ", connected " << t.Client_101_connected();
  line.slave->Queue_class_1(Change_2001_on());
  const int asked = line.server->Requests();
  ASSERT_TRUE(Run(t, [&] { return line.slave->Class_1_sent() && line.server->Requests() >= asked + 12; }));
  EXPECT_EQ(centre.Of(Single_point), std::vector<double>{On});
  for (const double v : centre.Of(Measured_float)) EXPECT_EQ(v, 7.5) << "a value of the cut frame";
  EXPECT_EQ(Device().Contr_state, State_working);
}

}  // namespace
