/*
 * Drives the hand-over of commands through the slots of a channel record: a source places an order
 * in a slot, a taker picks one by its verdict on the kind, and the result goes back into the same
 * slot for the source to withdraw. TC_request and TC_time_count belong to the channel, not to a
 * slot, so one running command holds up the rest while the time runs. A take fills a
 * Command_in_hand, which the later Finish_command must present. The tests play the clock
 * themselves by setting TC_time_count to 0 before they call Time_out_command.
 */
#include "core/Command_hand_over.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// A taker of one kind.
class Kind_taker final : public Command_taker {
 public:
  explicit Kind_taker(uint16_t kind, Take_verdict other = Take_verdict::skip) : kind_(kind), other_(other) {}
  Take_verdict Judge(int, uint16_t kind) const override { return kind == kind_ ? Take_verdict::take : other_; }

 private:
  uint16_t kind_;
  Take_verdict other_;
};

// A waiting slot holds this kind in TC_operation_type, the same field that later holds the TC_
// states, so it must differ from each of them.
constexpr uint16_t Kind = 30;

class Command_hand_over : public ::testing::Test {
 private:
  // Must stay declared ahead of ch: members are initialised in order of declaration, and ch binds
  // to the record this pointer owns.
  std::unique_ptr<Channel_record> record_ = std::make_unique<Channel_record>();

 protected:
  Channel_record& ch = *record_;
  Command_order Order(int32_t object, int16_t position = 1) const {
    Command_order o;
    o.kind = Kind;
    o.object = object;
    o.position = position;
    o.value = 2.5f;
    o.output_kind = 3;
    o.object_id = 4711;
    o.object_name = "Q1";
    return o;
  }
};

TEST_F(Command_hand_over, ACommandGoesFromItsSourceToTheTakerAndItsResultBack) {
  ASSERT_TRUE(Place_command(ch, 3, Order(10)));
  EXPECT_EQ(ch.TC_request, 1);
  Command_in_hand h;
  ASSERT_TRUE(Take_command(ch, Kind_taker(Kind), 6, h));
  EXPECT_EQ(h.slot, 3);
  EXPECT_EQ(h.object, 10);
  EXPECT_EQ(h.position, 1);
  EXPECT_EQ(h.value, 2.5f);
  EXPECT_EQ(h.output_kind, 3);
  EXPECT_EQ(h.object_id, 4711);
  EXPECT_EQ(h.object_name, "Q1");
  EXPECT_EQ(ch.Slot[3].TC_operation_type, TC_in_progress);
  EXPECT_EQ(ch.TC_time_count, 6);
  EXPECT_EQ(ch.TC_request, 0);
  // The withdrawal only reports the state here; the slot stays as it was, or the finish below
  // would fail.
  EXPECT_EQ(Withdraw_command(ch, 3), TC_in_progress) << "a running command stays with its taker";

  // The last argument true sets the time count back to 0 and frees the channel at once. The result
  // itself waits in the slot until the source withdraws it.
  EXPECT_TRUE(Finish_command(ch, h, TC_refused, true));
  EXPECT_EQ(h.ticket, 0u);
  EXPECT_EQ(ch.TC_time_count, 0);
  EXPECT_EQ(ch.Slot[3].TC_object, 0);
  EXPECT_EQ(ch.Slot[3].TC_operation_type, TC_refused);
  EXPECT_EQ(Withdraw_command(ch, 3), TC_refused);
  EXPECT_EQ(ch.Slot[3].TC_operation_type, TC_none);
}

// The time-out takes the command back between the device's answer and the
// taker's result: the retry placed in the same slot keeps its fields and is
// taken whole.
TEST_F(Command_hand_over, ALateResultNeverLandsOnTheNextCommandOfTheSlot) {
  ASSERT_TRUE(Place_command(ch, 1, Order(10, 0)));
  Command_in_hand first;
  ASSERT_TRUE(Take_command(ch, Kind_taker(Kind), 6, first));
  ch.TC_time_count = 0;
  Time_out_command(ch);
  EXPECT_EQ(ch.Slot[1].TC_operation_type, TC_none);
  ASSERT_TRUE(Place_command(ch, 1, Order(10, 1)));

  // The slot again holds object 10, but the order in it was placed after this take, so the result
  // is refused and the waiting order stays untouched.
  EXPECT_FALSE(Finish_command(ch, first, TC_executed, true));
  EXPECT_EQ(ch.Slot[1].TC_operation_type, Kind);
  EXPECT_EQ(ch.Slot[1].TC_object, 10);
  EXPECT_EQ(ch.Slot[1].TC_position, 1);

  Command_in_hand retry;
  ASSERT_TRUE(Take_command(ch, Kind_taker(Kind), 6, retry));
  EXPECT_EQ(retry.object, 10);
  EXPECT_EQ(retry.position, 1);
  Command_in_hand stale = first;
  EXPECT_FALSE(Command_held(ch, stale)) << "an earlier take of the slot is not this one";
  EXPECT_TRUE(Command_held(ch, retry));
}

TEST_F(Command_hand_over, TheTimeOutFreesOnlyItsSlotAndTheNextIsTakenWithoutANewRequest) {
  ASSERT_TRUE(Place_command(ch, 2, Order(20)));
  ASSERT_TRUE(Place_command(ch, 5, Order(50)));
  Command_in_hand h;
  ASSERT_TRUE(Take_command(ch, Kind_taker(Kind), 6, h));
  EXPECT_EQ(h.slot, 2);
  EXPECT_FALSE(Take_command(ch, Kind_taker(Kind), 6, h)) << "one command of a channel at a time";
  ch.TC_time_count = 0;
  Time_out_command(ch);
  EXPECT_EQ(ch.Slot[2].TC_operation_type, TC_none);
  EXPECT_EQ(ch.Slot[5].TC_operation_type, Kind);
  EXPECT_EQ(ch.Slot[5].TC_object, 50);
  // Slot 5 still waits although no request is up, so the next take has to find it by the slot's
  // own state.
  EXPECT_EQ(ch.TC_request, 0);
  ASSERT_TRUE(Take_command(ch, Kind_taker(Kind), 6, h));
  EXPECT_EQ(h.slot, 5);
}

struct Place_case {
  const char* what;
  uint16_t before;
  bool placed;
};

TEST_F(Command_hand_over, APlaceNeverOverwritesAWaitingOrRunningCommand) {
  const Place_case cases[] = {
      {"free", TC_none, true},         {"executed, not collected", TC_executed, true},
      {"refused", TC_refused, true},   {"failed", TC_failed, true},
      {"running", TC_in_progress, false}, {"waiting", Kind, false},
      {"being placed", TC_placing, false},
  };
  for (const Place_case& c : cases) {
    SCOPED_TRACE(c.what);
    // The state is written straight into the slot, and object 99 marks its old content. A row
    // "executed" must end with Kind and object 40, a row "running" with TC_in_progress and 99.
    ch.Slot[4].TC_operation_type = c.before;
    ch.Slot[4].TC_object = 99;
    EXPECT_EQ(Place_command(ch, 4, Order(40)), c.placed);
    EXPECT_EQ(ch.Slot[4].TC_operation_type, c.placed ? Kind : c.before);
    EXPECT_EQ(ch.Slot[4].TC_object, c.placed ? 40 : 99);
  }
  EXPECT_FALSE(Place_command(ch, 0, Order(1)));
  EXPECT_FALSE(Place_command(ch, 33, Order(1)));
}

struct Verdict_case {
  const char* what;
  Take_verdict other;
  bool taken;
  // Either 1, the kind of the foreign order still waiting, or TC_failed.
  uint16_t slot_1_after;
};

TEST_F(Command_hand_over, ATakersVerdictOnAKindItDoesNotTake) {
  const Verdict_case cases[] = {
      {"skipped: it waits for its own taker", Take_verdict::skip, true, 1},
      {"failed: its source hears at once", Take_verdict::fail, true, TC_failed},
      {"stop: the search ends there", Take_verdict::stop, false, 1},
  };
  for (const Verdict_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs its own record: a successful take leaves slot 2 running and the time at 6,
    // which would block the take of the next row.
    const auto owner = std::make_unique<Channel_record>();
    Channel_record& fresh = *owner;
    Command_order other = Order(1);
    other.kind = 1;
    ASSERT_TRUE(Place_command(fresh, 1, other));
    ASSERT_TRUE(Place_command(fresh, 2, Order(2)));
    Command_in_hand h;
    EXPECT_EQ(Take_command(fresh, Kind_taker(Kind, c.other), 6, h), c.taken);
    EXPECT_EQ(fresh.Slot[1].TC_operation_type, c.slot_1_after);
    if (c.slot_1_after == TC_failed) {
      EXPECT_EQ(fresh.Slot[1].TC_object, 0);
    }
  }
}

TEST_F(Command_hand_over, AWithdrawnCommandIsNeverTakenAndItsRequestGoes) {
  ASSERT_TRUE(Place_command(ch, 7, Order(70)));
  EXPECT_EQ(Withdraw_command(ch, 7), Kind);
  EXPECT_EQ(ch.Slot[7].TC_operation_type, TC_none);
  EXPECT_EQ(ch.TC_request, 0);
  Command_in_hand h;
  EXPECT_FALSE(Take_command(ch, Kind_taker(Kind), 6, h));
  EXPECT_EQ(ch.TC_time_count, 0);
}

TEST_F(Command_hand_over, AFinishThatKeepsTheTimeLeavesNothingForTheTimeOutToFree) {
  ASSERT_TRUE(Place_command(ch, 1, Order(10)));
  Command_in_hand h;
  ASSERT_TRUE(Take_command(ch, Kind_taker(Kind), 6, h));
  // With false the result is stored but the count stays at 6, so the channel takes nothing new
  // until that time has run out.
  EXPECT_TRUE(Finish_command(ch, h, TC_executed, false));
  EXPECT_EQ(ch.TC_time_count, 6);
  ASSERT_TRUE(Place_command(ch, 2, Order(20)));
  EXPECT_FALSE(Take_command(ch, Kind_taker(Kind), 6, h)) << "not while the time runs";
  ch.TC_time_count = 0;
  Time_out_command(ch);
  EXPECT_EQ(ch.Slot[1].TC_operation_type, TC_executed) << "the result stays for its source";
  EXPECT_EQ(ch.Slot[2].TC_operation_type, Kind);
}

}  // namespace
