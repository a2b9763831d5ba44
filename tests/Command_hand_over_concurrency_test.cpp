// The command hand-over with its source, its taker and the one-second tick
// on three threads at once: every answer a source reads is the one its own
// command got, never a late one of an earlier command, and the slot's plain
// fields are only ever touched by the side that holds the slot (the thread
// sanitizer sees any other access).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/Command_hand_over.h"
#include "core/Ticks.h"
#include "program/Shared_state.h"

namespace {

constexpr int Ch = 5;
constexpr uint16_t Kind = 30;

// The result a taker gives a command: decided by its object, so that the
// source can tell whose result it reads.
uint16_t Result_for(int32_t object) { return object % 2 == 0 ? TC_executed : TC_refused; }

class Any_kind final : public Command_taker {
 public:
  Take_verdict Judge(int, uint16_t kind) const override { return kind == Kind ? Take_verdict::take : Take_verdict::skip; }
};

class Command_hand_over_race : public ::testing::Test {
 protected:
  void SetUp() override { Reset_shared_state(); }
  void TearDown() override { Reset_shared_state(); }
};

TEST_F(Command_hand_over_race, SourceTakerAndTickNeverMixTwoCommandsOfOneSlot) {
  Channel_record& ch = Channel_table[Ch];
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, answered{0}, timed_out{0}, late{0};

  // The taker: takes, sometimes answers at once, sometimes only after the
  // tick has taken the command back (a late answer).
  std::thread taker([&] {
    Command_in_hand hand;
    int n = 0;
    while (!stop) {
      if (!Take_command(ch, Any_kind{}, 1, hand)) {
        std::this_thread::yield();
        continue;
      }
      if (hand.object_name != "order " + std::to_string(hand.object)) ++wrong;
      const int32_t object = hand.object;
      if (++n % 3 == 0) {
        const Command_in_hand kept = hand;
        for (int i = 0; i < 2000 && Command_held(ch, hand); ++i) std::this_thread::yield();
        const bool still = Command_held(ch, hand);
        Command_in_hand answer = kept;
        // Taken back by the tick: the late answer must find nothing.
        if (Finish_command(ch, answer, Result_for(object), true) && !still) ++wrong;
        hand = Command_in_hand{};
        ++late;
        continue;
      }
      Finish_command(ch, hand, Result_for(object), true);
    }
  });
  // The tick: the real one-second step, as fast as it goes.
  std::thread tick([&] {
    while (!stop) {
      Count_tick_timers();
      std::this_thread::yield();
    }
  });
  // The source: one command after the other in slots 1 and 2, each read to
  // its end and the slot freed.
  for (int32_t object = 1; object <= 3000; ++object) {
    const int slot = 1 + object % 2;
    Command_order order;
    order.kind = Kind;
    order.object = object;
    order.object_name = "order " + std::to_string(object);
    bool placed = false;
    for (int i = 0; i < 100000 && !placed; ++i) {
      placed = Place_command(ch, slot, order);
      if (!placed) std::this_thread::yield();
    }
    ASSERT_TRUE(placed) << object;
    uint16_t op = Kind;
    for (int i = 0; i < 1000000; ++i) {
      op = ch.Slot[slot].TC_operation_type;
      const Command_stage stage = Stage_of(op);
      if (stage == Command_stage::finished || stage == Command_stage::free) break;
      std::this_thread::yield();
    }
    const Command_stage stage = Stage_of(op);
    if (stage == Command_stage::finished) {
      if (op != Result_for(object)) ++wrong;
      ++answered;
    } else if (stage == Command_stage::free) {
      ++timed_out;
    } else {
      ADD_FAILURE() << "never answered nor timed out: " << op;
      break;
    }
    Withdraw_command(ch, slot);
  }
  stop = true;
  taker.join();
  tick.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(answered, 0);
  EXPECT_GT(late, 0) << "the late answers were tried";
}

// A source that gives up takes back only a command nobody took: the taker
// and the withdrawal never both have it.
TEST_F(Command_hand_over_race, AWithdrawalAndATakeNeverBothHaveTheCommand) {
  Channel_record& ch = Channel_table[Ch];
  for (int round = 0; round < 2000; ++round) {
    Command_order order;
    order.kind = Kind;
    order.object = round;
    ASSERT_TRUE(Place_command(ch, 3, order));
    std::atomic<bool> go{false};
    bool taken = false;
    std::thread taker([&] {
      while (!go) std::this_thread::yield();
      Command_in_hand hand;
      taken = Take_command(ch, Any_kind{}, 6, hand);
      if (taken) Finish_command(ch, hand, TC_executed, true);
    });
    go = true;
    const uint16_t seen = Withdraw_command(ch, 3);
    taker.join();
    const bool withdrawn = seen == Kind;
    EXPECT_NE(withdrawn, taken) << round;
    Withdraw_command(ch, 3);
    ASSERT_EQ(ch.Slot[3].TC_operation_type, TC_none);
    ch.TC_time_count = 0;
  }
}

// Counts that a window resets while a thread counts: a reset is never
// undone by a count that read the value before it.
TEST_F(Command_hand_over_race, AResetOfTheCountsIsNeverUndone) {
  Controller_record& c = Channel_table[Ch].Slot[1];
  constexpr int Counts = 60000;  // below the error count's wrap
  std::atomic<int> done{0};
  std::thread counting([&] {
    for (int i = 1; i <= Counts; ++i) {
      c.Request_count += 1;
      c.Error_count.Count_up_wrapping(65533);
      done.store(i);
    }
  });
  while (done < Counts / 2) std::this_thread::yield();
  const int before = done;
  c.Request_count = 0;
  c.Error_count = 0;
  counting.join();
  EXPECT_LE(c.Request_count.load(), static_cast<float>(Counts - before));
  EXPECT_LE(c.Error_count.load(), Counts - before);
}

}  // namespace
