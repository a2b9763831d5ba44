// From a DNP3 outstation simulated on a pseudo-terminal through the DNP3
// channel thread and the object table to a control centre on loopback that
// talks IEC 60870-5-104 with the station's upper channel; and the centre's
// single command back through the station to the outstation's select and
// operate, confirmed and terminated.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Code_tables.h"
#include "core/Command_codes.h"
#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/Settings_file.h"
#include "core/State_codes.h"
#include "core/Threads.h"
#include "field/DNP_acq.h"
#include "tests/Centre_station.h"
#include "tests/DNP3_outstation_sim.h"
#include "tests/Ralvo_pty.h"

namespace {

constexpr int Ch = 5;

class DNP_to_centre : public Centre_and_channel<comm_DNP_acq> {
 protected:
  void SetUp() override {
    Centre_and_channel::SetUp();
    Conf.error_count_for_reinit = 18;
    Conf.Max_failures = 3;
    pty = std::make_unique<Ralvo_pty>();
    ASSERT_TRUE(pty->Ok());
    sim = std::make_unique<DNP3_outstation_sim>(pty->master);
    sim->With(1, [](auto& s) { s.class_0 = {{1, 2, 0x00, 0, 0, 0x01, 30, 4, 0x00, 0, 0, 0x00, 0x00}}; });

    Configure_dnp_line(Ch, {0}, 21);

    // A binary input, an analog input and a select-before-operate single
    // command of outstation 1, toward the centre as IOA 201..203.
    Centre_objects({{Type_BI, 0}, {Type_AI, 0}, {Type_BO_S_SE, 3}}, Mode_DNP_IEC, 21, 600, 200, 100);
    ASSERT_NO_FATAL_FAILURE(Start_centre(centre));
    // The station routes commands only to a channel whose thread runs.
    DNP_acq_threads[Ch].Running = 1;
    Start_field(Ch);
  }
  void TearDown() override {
    DNP_acq_threads[Ch].Running = 0;
    Stop_field();
    sim.reset();
    pty.reset();
    Centre_and_channel::TearDown();
    Channel_table[Ch] = Channel_record{};
  }

  std::unique_ptr<Ralvo_pty> pty;
  std::unique_ptr<DNP3_outstation_sim> sim;
};

TEST_F(DNP_to_centre, ValuesReachTheCentreAndItsCommandIsOperatedConfirmedAndTerminated) {
  Pass_until_running({1, 2}, 40);
  ASSERT_TRUE(Object_table[1].Running);
  ASSERT_TRUE(Object_table[2].Running);
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);

  sim->With(1, [](auto& s) { s.class_0 = {{1, 2, 0x00, 0, 0, 0x81, 30, 4, 0x00, 0, 0, 0x00, 0x00}}; });
  const Bytes change = Next_asdu();
  ASSERT_GE(change.size(), 10u);
  EXPECT_TRUE(change[0] == 0x01 || change[0] == 0x1E) << int(change[0]);
  EXPECT_EQ(change[2], 0x03) << "spontaneous";
  EXPECT_EQ(change[6], 201);
  EXPECT_EQ(change[9] & 0x01, 0x01) << "on";

  sim->With(1, [](auto& s) { s.class_0 = {{1, 2, 0x00, 0, 0, 0x81, 30, 4, 0x00, 0, 0, 0x32, 0x00}}; });
  const Bytes analog = Next_asdu();
  ASSERT_GE(analog.size(), 10u);
  EXPECT_EQ(analog[6], 202);
  EXPECT_EQ(analog[2], 0x03);

  // C_SC_NA_1 to IOA 203: select ON, then execute ON.
  const Bytes select_on{0x2D, 0x01, 0x06, 0x00, 0x01, 0x00, 0xCB, 0x00, 0x00, 0x81};
  const Bytes execute_on{0x2D, 0x01, 0x06, 0x00, 0x01, 0x00, 0xCB, 0x00, 0x00, 0x01};
  auto with_cause = [](Bytes a, uint8_t cause) {
    a[2] = cause;
    return a;
  };
  centre->Send(I_frame(0, 2, select_on));
  EXPECT_EQ(Next_asdu(), with_cause(select_on, 7));
  centre->Send(I_frame(1, 3, execute_on));
  EXPECT_EQ(Next_asdu(), with_cause(execute_on, 7));
  Bytes term = Next_asdu();
  // The feedback of the executed command may come before the termination.
  if (!term.empty() && term[0] != 0x2D) term = Next_asdu();
  EXPECT_EQ(term, with_cause(execute_on, 10));
  std::vector<std::string> controls;
  for (const std::string& s : sim->Log(1))
    if (s.rfind("read", 0) != 0 && s != "reset" && s != "status") controls.push_back(s);
  EXPECT_EQ(controls, (std::vector<std::string>{"select 3 1", "operate 3 1"}));
}

// An outstation that stops answering: once it is declared failed (its third
// silent exchange) the centre is told at once, spontaneously, that its
// objects are not topical, and cs_log says it once; when it answers again
// the centre has its values with good quality, and cs_log says that once.
TEST_F(DNP_to_centre, AnOutstationLostAndFoundIsToldToTheCentreAtOnceAndLoggedOnceEach) {
  Centre_view view = View(20);
  Pass_until_running({1, 2}, 40);
  ASSERT_TRUE(Object_table[1].Running && Object_table[2].Running);
  const Controller_record& c = Channel_table[Ch].Slot[1];
  ASSERT_EQ(c.Contr_state, State_working);
  // The command object holds the feedback of a command: nothing of the
  // device's, so nothing of it goes to the centre when the device is lost.
  Object_record& command = Object_table[3];
  Ring_slot feedback;
  feedback.value = 1;
  feedback.type_id = 45;
  command.Object_value_ring.Set(1, feedback);
  command.Running = 1;

  sim->With(1, [](auto& s) { s.silent = true; });
  bool before_declared = false;
  ASSERT_TRUE(Until_not_topical(view, {201, 202}, c, before_declared)) << "no not topical reached the centre";
  EXPECT_FALSE(before_declared) << "marked before the outstation was declared failed";
  EXPECT_EQ(c.Contr_state, State_failed);
  EXPECT_EQ(view.Last(203), nullptr) << "the command object went to the centre";
  EXPECT_EQ(command.Newest_slot, 1);
  for (int32_t ioa : {201, 202}) {
    SCOPED_TRACE(ioa);
    EXPECT_EQ(view.Last(ioa)->cause, 1) << "the cause every mark carries";
    EXPECT_EQ(view.Last(ioa)->quality & Centre_IV, 0);
  }
  // Failing on, nothing more is said.
  for (int i = 0; i < 10; ++i) field->Pass();
  EXPECT_EQ(Count_of(Log(), "Controller does not answer, channel & controller :   5 - 21"), 1u) << Log();
  EXPECT_EQ(Count_of(Log(), "Controller answers again"), 0u) << Log();

  sim->With(1, [](auto& s) { s.silent = false; });
  ASSERT_TRUE(Until_good(view, {201, 202})) << "the values did not come back good";
  EXPECT_EQ(c.Contr_state, State_working);
  for (int i = 0; i < 10; ++i) field->Pass();
  EXPECT_EQ(Count_of(Log(), "Controller answers again, channel & controller :   5 - 21"), 1u) << Log();
  EXPECT_EQ(Count_of(Log(), "Controller does not answer"), 1u) << Log();
}

}  // namespace
