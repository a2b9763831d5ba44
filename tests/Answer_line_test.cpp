// The answer line on an injected clock: a scripted line whose devices answer
// each request after their own delay, in order, one at a time, the clock
// moving only as the line waits. What each controller costs the line, what
// is learned of it and when it is logged are exact here.
#include "core/Answer_line.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/Globals.h"
#include "core/Settings_file.h"
#include "field/Modbus_frames.h"
#include "platform/Clock.h"
#include "program/Shared_state.h"
#include "tests/Test_folder.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int Ch = 3;
constexpr int Timeout = 500;

Bytes With_crc(Bytes f) {
  const uint16_t c = Modbus_crc(f.data(), static_cast<int>(f.size()));
  f.push_back(static_cast<uint8_t>(c & 0xFF));
  f.push_back(static_cast<uint8_t>(c >> 8));
  return f;
}

// A serial line behind a gateway on the fake clock. Each unit answers a
// read of one register with a counter, after delay(unit, index) ms (-1:
// no answer); the line passes one request at a time.
class Script_line : public Line_port {
 public:
  explicit Script_line(Fake_clock& c) : clock_(c) {}
  std::function<int(int unit, int index)> delay;
  std::map<int, int> asked;  // requests heard by unit

  bool Send(const uint8_t* data, int n) override {
    const int unit = data[0];
    const int index = asked[unit]++;
    const int d = delay ? delay(unit, index) : 10;
    if (d < 0) return true;
    const int64_t start = std::max(clock_.Steady_ms(), line_free_);
    const int64_t due = start + d;
    line_free_ = due;
    const uint16_t v = static_cast<uint16_t>(unit * 1000 + index);
    (void)n;
    pending_.push_back({due, With_crc({static_cast<uint8_t>(unit), 4, 2, static_cast<uint8_t>(v >> 8),
                                       static_cast<uint8_t>(v & 0xFF)})});
    return true;
  }
  // A frame out of the gateway's buffer at due, between the line's own
  // frames (a copy of an answer long gone: the line is not held for it).
  void Copy_at(int64_t due, Bytes frame) {
    auto at = pending_.begin();
    while (at != pending_.end() && at->due <= due) ++at;
    pending_.insert(at, Pending{due, std::move(frame)});
  }
  int Read_some(uint8_t* buffer, int max, int wait_ms) override {
    const int64_t now = clock_.Steady_ms();
    if (!in_.empty() || (!pending_.empty() && pending_.front().due <= now)) return Take(buffer, max);
    if (!pending_.empty() && pending_.front().due <= now + wait_ms) {
      clock_.Advance_ms(pending_.front().due - now);
      return Take(buffer, max);
    }
    clock_.Advance_ms(wait_ms);
    return 0;
  }

 private:
  struct Pending {
    int64_t due;
    Bytes octets;
  };
  int Take(uint8_t* buffer, int max) {
    while (!pending_.empty() && pending_.front().due <= clock_.Steady_ms()) {
      in_.insert(in_.end(), pending_.front().octets.begin(), pending_.front().octets.end());
      pending_.pop_front();
    }
    int n = 0;
    while (n < max && !in_.empty()) {
      buffer[n++] = in_.front();
      in_.pop_front();
    }
    return n;
  }
  Fake_clock& clock_;
  int64_t line_free_ = 0;
  std::deque<Pending> pending_;
  std::deque<uint8_t> in_;
};

class Answer_line_test : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Conf.data_path = dir.Path();
    Set_sys_clock(&clock);
    Channel_table[Ch].Slot[1].Kontr = 11;
    Channel_table[Ch].Slot[2].Kontr = 12;
    Answer_frames f;
    f.length = Rtu_answer_length;
    f.intact = [](const uint8_t* b, int n) {
      return n >= 4 && Modbus_crc(b, n - 2) == static_cast<uint16_t>(b[n - 2] | (b[n - 1] << 8));
    };
    f.head = Rtu_answer_head;
    answer_line = std::make_unique<Answer_line>(line, Ch, f);
    answer_line->Forget();
  }
  void TearDown() override {
    answer_line.reset();
    Set_sys_clock(nullptr);
    Reset_shared_state();
  }
  // One read of one register from unit (slot = unit): the outcome and the
  // fake time it took.
  // block: the register read (two blocks' requests differ, their answers
  // do not).
  Exchange_outcome Ask(int unit, int64_t* took = nullptr, uint8_t block = 0) {
    const Bytes request = With_crc({static_cast<uint8_t>(unit), 4, 0, block, 0, 1});
    Answer_request r;
    r.slot = unit;
    r.frame = request.data();
    r.length = static_cast<int>(request.size());
    r.timeout_ms = Timeout;
    r.answer_octets = 7;
    const int64_t start = clock.Steady_ms();
    const Exchange_outcome o = answer_line->Exchange(
        r,
        [unit](const uint8_t* f, int n, int& other) {
          if (f[0] != unit) {
            other = f[0];
            return Frame_whose::Other;
          }
          return n == 7 ? Frame_whose::Ours : Frame_whose::Refusal;
        },
        answer);
    if (took) *took = clock.Steady_ms() - start;
    return o;
  }
  int Value() const { return (answer[3] << 8) | answer[4]; }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  Test_folder dir;
  Fake_clock clock{Time_record{2026, 12, 3, 16, 12, 0, 0, 0}};
  Script_line line{clock};
  std::unique_ptr<Answer_line> answer_line;
  uint8_t answer[Answer_line::Frame_max] = {};
};

// A unit switched off beside a live one (turn-around 10 ms): each round
// costs the dead unit's time-out and the live one's exchange, nothing more
// (not several time-outs waiting for an answer that was never seen), the
// live unit's every answer is taken, and the dead one is named once.
TEST_F(Answer_line_test, ADeadUnitCostsItsTimeOutARoundAndIsNamedOnce) {
  line.delay = [](int unit, int) { return unit == 2 ? -1 : 10; };
  int taken = 0;
  int64_t rounds_ms = 0;
  for (int round = 0; round < 20; ++round) {
    const int64_t start = clock.Steady_ms();
    if (Ask(1).result == Exchange_result::Taken) ++taken;
    EXPECT_EQ(Ask(2).result, Exchange_result::Silent);
    if (round >= 2) rounds_ms += clock.Steady_ms() - start;
  }
  EXPECT_GE(taken, 19);
  EXPECT_LE(rounds_ms / 18, Timeout + 2 * 10 + 5) << "a round beside the dead unit";
  const std::string log = dir.Read("cs_log.txt");
  EXPECT_EQ(Count(log, "Controller does not answer, channel & controller :   3 - 12"), 1u) << log;
  EXPECT_EQ(Count(log, "Controller does not answer, channel & controller :   3 - 11"), 0u) << log;
  // It comes back: its first answer is taken, named once.
  line.delay = [](int, int) { return 10; };
  EXPECT_EQ(Ask(2).result, Exchange_result::Taken);
  EXPECT_EQ(Ask(2).result, Exchange_result::Taken);
  EXPECT_EQ(Count(dir.Read("cs_log.txt"), "Controller answers again, channel & controller :   3 - 12"), 1u);
}

// A device 1.2 s late (time-out 500 ms) for its first requests, then in
// time again. Its lateness is learned for it alone (the other unit on the
// line is not waited for), its late answers are dropped, never taken for
// a later request, then each answer is waited for and taken; once it
// answers in time the lateness wears off and a silent exchange costs the
// time-out again.
TEST_F(Answer_line_test, LatenessIsLearnedByItsControllerAndWearsOffOnceItAnswersInTime) {
  line.delay = [](int unit, int index) { return unit == 1 && index < 6 ? 1200 : 10; };
  std::vector<int> values;
  for (int i = 0; i < 12; ++i) {
    const Exchange_outcome o = Ask(1);
    if (o.result == Exchange_result::Taken) values.push_back(Value());
    if (i == 4) {
      EXPECT_GT(answer_line->Lateness_ms(1), Timeout);
      EXPECT_EQ(answer_line->Lateness_ms(2), 0);
      EXPECT_EQ(Ask(2).result, Exchange_result::Taken);
    }
  }
  // Every value taken is the answer to the request that was asked.
  ASSERT_FALSE(values.empty());
  for (size_t i = 1; i < values.size(); ++i) EXPECT_GT(values[i], values[i - 1]);
  EXPECT_EQ(values.back(), 1000 + line.asked[1] - 1) << "the last answer taken is the last request's";
  EXPECT_GE(values.size(), 6u);
  EXPECT_EQ(answer_line->Lateness_ms(1), 0) << "in time again";
  line.delay = [](int, int) { return -1; };
  int64_t took = 0;
  EXPECT_EQ(Ask(1, &took).result, Exchange_result::Silent);
  EXPECT_EQ(took, Timeout);
  EXPECT_EQ(Count(dir.Read("cs_log.txt"), "Device answers "), 1u);
}

// A device whose turn-around falls from 100 ms to 10 ms (a new firmware, a
// quieter gateway): its first quick answer came sooner than the old
// turn-around allows and is held, the next one is taken; it is never held
// for good.
TEST_F(Answer_line_test, ADeviceThatBecomesQuickerIsHeldOnceNotForGood) {
  line.delay = [](int, int index) { return index < 10 ? 100 : 10; };
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Ask(1).result, Exchange_result::Taken) << i;
  EXPECT_EQ(answer_line->Turnaround_ms(1), 100);
  int held = 0, taken = 0;
  for (int i = 0; i < 10; ++i) {
    const Exchange_result r = Ask(1).result;
    held += r == Exchange_result::Held;
    taken += r == Exchange_result::Taken;
  }
  EXPECT_LE(held, 1);
  EXPECT_GE(taken, 9);
}

// A copy of an answer long gone (no longer among those kept) lands inside
// a later request of the same unit, before the device's own answer (turn-
// around 40 ms): sooner than half the turn-around it is too soon, later it
// is in time, and a watch of only a tenth of the turn-around behind it
// would end before the real answer came, the more so when that one answer
// is late (a loaded gateway): the line would then be one behind for good,
// each answer on the next request's block. The copy is never taken; the
// real answer behind it shows the exchange out of step, and the next one
// is taken with its own value.
TEST_F(Answer_line_test, ACopyInsideARequestBeforeTheRealAnswerIsNeverTaken) {
  int real_ms = 40;
  line.delay = [&real_ms](int, int) { return real_ms; };
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Ask(1).result, Exchange_result::Taken) << i;
  const Bytes copy = With_crc({1, 4, 2, 0x03, 0xE7});  // 999, never asked for now
  struct Case {
    int copy_after_ms;
    int real_after_ms;
  };
  for (const Case t : {Case{5, 40}, Case{15, 40}, Case{25, 40}, Case{35, 40}, Case{25, 60}}) {
    SCOPED_TRACE("copy " + std::to_string(t.copy_after_ms) + " ms, answer " + std::to_string(t.real_after_ms) +
                 " ms after the send");
    line.Copy_at(clock.Steady_ms() + t.copy_after_ms, copy);
    real_ms = t.real_after_ms;
    const Exchange_outcome o = Ask(1);
    real_ms = 40;
    EXPECT_FALSE(o.result == Exchange_result::Taken && Value() == 999) << "the copy was taken";
    const int next = 1000 + line.asked[1];
    ASSERT_EQ(Ask(1).result, Exchange_result::Taken);
    EXPECT_EQ(Value(), next);
  }
}

// A gateway's copy of an answer taken 40 exchanges back (1.6 s, well within
// the time anything owed is waited for) lands inside a later request of the
// same block, in the device's own time (35 ms of a 40 ms turn-around), and
// the real answer behind it is late (60 ms: a loaded gateway). By its time
// it is an answer; what shows it a copy is that it repeats an answer this
// block gave before and has since moved on from. It is never taken.
TEST_F(Answer_line_test, ACopyOfAnAnswerTakenManyExchangesBackIsNeverTakenAgain) {
  int real_ms = 40;
  line.delay = [&real_ms](int, int) { return real_ms; };
  ASSERT_EQ(Ask(1).result, Exchange_result::Taken);
  const Bytes old(answer, answer + 7);
  const int old_value = Value();
  for (int i = 0; i < 40; ++i) ASSERT_EQ(Ask(1).result, Exchange_result::Taken) << i;
  line.Copy_at(clock.Steady_ms() + 35, old);
  real_ms = 60;
  const Exchange_outcome o = Ask(1);
  real_ms = 40;
  EXPECT_FALSE(o.result == Exchange_result::Taken && Value() == old_value) << "the copy was taken";
  const int next = 1000 + line.asked[1];
  ASSERT_EQ(Ask(1).result, Exchange_result::Taken);
  EXPECT_EQ(Value(), next);
}

}  // namespace

// A device later than the time-out by any amount, from the connection on
// or once its turn-around is known (20 ms for its first eight answers),
// answering its requests in order. Whatever lands in whichever later
// exchange, an answer taken is always the one to the request sent in that
// exchange (each answer carries the number of the request it answers), and
// once the lateness is learned the answers are taken again.
TEST_F(Answer_line_test, AnAnswerTakenIsItsOwnRequestsHoweverLateTheDevice) {
  struct Case {
    double late;    // time-outs
    int late_from;  // the first request answered late
  };
  for (const Case k : {Case{1.05, 0}, Case{1.1, 0}, Case{1.2, 0}, Case{1.5, 0}, Case{2.4, 0}, Case{3.4, 0}, Case{5, 0}, Case{7, 0}, Case{1.7, 8}, Case{2.4, 8},
                       Case{3.4, 8}, Case{4.4, 8}, Case{5, 8}}) {
    SCOPED_TRACE(std::to_string(k.late) + " time-outs late from request " + std::to_string(k.late_from));
    Script_line device{clock};
    const int late = static_cast<int>(k.late * Timeout);
    device.delay = [late, k](int, int index) { return index >= k.late_from ? late : 20; };
    answer_line = std::make_unique<Answer_line>(device, Ch, Answer_frames{Rtu_answer_length, [](const uint8_t*, int) {
                                                                             return true;
                                                                           }, Rtu_answer_head});
    int taken_late = 0;
    for (int i = 0; i < 60; ++i) {
      const int asked = device.asked[1];
      const Exchange_outcome o = Ask(1, nullptr, static_cast<uint8_t>(i % 2));
      if (o.result != Exchange_result::Taken) continue;
      ASSERT_EQ(Value(), 1000 + asked) << "exchange " << i << " took the answer to request " << Value() - 1000;
      taken_late += asked >= k.late_from;
    }
    EXPECT_GE(taken_late, 20) << "the late device's answers were not taken again";
  }
}

// The first request after a connection lost on its way (turn-around 20 ms
// not yet known, nothing learned): it costs its time-out and about one
// exchange more. The answer to the request behind it, inside that one's
// time-out from a device that has shown no lateness, is its own: stored
// at once where the request repeats the lost one (either's answer carries
// the same values), held otherwise, and the next exchange, answered as
// soon, confirms it; nothing is logged late, nothing is learned of
// lateness, the turn-around is learned. A device late once by a little
// more than the time-out and prompt again shows it by a second answer: no
// answer is ever taken for another request's.
TEST_F(Answer_line_test, AFirstRequestLostAfterAConnectionCostsItsTimeOutAndAboutOneExchange) {
  for (const bool repeat : {true, false}) {
    SCOPED_TRACE(repeat ? "the lost request repeated" : "the other block asked next");
    answer_line->Forget();
    line.asked.clear();
    line.delay = [](int, int index) { return index == 0 ? -1 : 20; };
    const int64_t start = clock.Steady_ms();
    ASSERT_EQ(Ask(1, nullptr, 0).result, Exchange_result::Silent);
    Exchange_outcome o = Ask(1, nullptr, repeat ? 0 : 1);
    EXPECT_EQ(o.result, repeat ? Exchange_result::Taken : Exchange_result::Held);
    if (o.result != Exchange_result::Taken) o = Ask(1, nullptr, 0);
    ASSERT_EQ(o.result, Exchange_result::Taken);
    EXPECT_EQ(Value(), 1000 + line.asked[1] - 1);
    EXPECT_LE(clock.Steady_ms() - start, Timeout + 200) << "the first value after the connection";
    // A repeat's answer is confirmed by the exchange behind it.
    if (repeat) {
      ASSERT_EQ(Ask(1, nullptr, 1).result, Exchange_result::Taken);
      EXPECT_EQ(Value(), 1000 + line.asked[1] - 1);
    }
    EXPECT_EQ(answer_line->Owed(1), 0);
    EXPECT_EQ(answer_line->Lateness_ms(1), 0);
    EXPECT_EQ(answer_line->Turnaround_ms(1), 20);
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(Ask(1, nullptr, static_cast<uint8_t>(i % 2)).result, Exchange_result::Taken) << i;
      EXPECT_EQ(Value(), 1000 + line.asked[1] - 1);
    }
  }
  const std::string log = dir.Read("cs_log.txt");
  EXPECT_EQ(Count(log, "Late answer dropped"), 0u) << log;
  EXPECT_EQ(Count(log, "later than the time-out"), 0u) << log;
  EXPECT_EQ(Count(log, "Controller does not answer"), 0u) << log;
  for (const int late : {Timeout + 25, Timeout + 60, Timeout * 6 / 5, Timeout * 8 / 5}) {
    SCOPED_TRACE("the first request answered " + std::to_string(late) + " ms late");
    answer_line->Forget();
    line.asked.clear();
    line.delay = [late](int, int index) { return index == 0 ? late : 20; };
    int taken = 0;
    for (int i = 0; i < 12; ++i) {
      const int asked = line.asked[1];
      if (Ask(1, nullptr, static_cast<uint8_t>(i % 2)).result != Exchange_result::Taken) continue;
      ASSERT_EQ(Value(), 1000 + asked) << "exchange " << i << " took the answer to request " << Value() - 1000;
      ++taken;
    }
    EXPECT_GE(taken, 8);
  }
}

// What the line reads off is logged for what it is: a frame that is no
// answer to the request (a garbage octet in front of the answer, a wrong
// function, a wrong register count) as such, a late answer as late.
TEST_F(Answer_line_test, AFrameDroppedIsLoggedForWhatItIs) {
  struct Case {
    std::string name;
    Bytes in_front;  // a frame 2 ms after the send, in front of the answer
    bool late = false;
  };
  const std::string other = "Frame dropped, not an answer to this request, channel & controller :   3 - 11";
  const std::string late = "Late answer dropped, channel & controller :   3 - 11";
  for (const Case& k : {Case{"garbage octet", {0x00}}, Case{"wrong function", With_crc({1, 3, 2, 0, 5})},
                        Case{"wrong register count", With_crc({1, 4, 4, 0, 5, 0, 6})}, Case{"late answer", {}, true}}) {
    SCOPED_TRACE(k.name);
    answer_line->Forget();
    int asked = 0;
    line.delay = [&asked, &k](int, int) { return k.late && asked == 4 ? 700 : 10; };
    const auto ask = [&] {
      const Bytes request = With_crc({1, 4, 0, 0, 0, 1});
      Answer_request r;
      r.slot = 1;
      r.frame = request.data();
      r.length = static_cast<int>(request.size());
      r.timeout_ms = Timeout;
      r.answer_octets = 7;
      ++asked;
      return answer_line
          ->Exchange(r,
                     [](const uint8_t* f, int n, int& of) {
                       of = f[0];
                       return n == 7 && f[1] == 4 && f[2] == 2 ? Frame_whose::Ours : Frame_whose::Other;
                     },
                     answer)
          .result;
    };
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ask(), Exchange_result::Taken);
    const std::string before = dir.Read("cs_log.txt");
    if (!k.in_front.empty()) line.Copy_at(clock.Steady_ms() + 2, k.in_front);
    EXPECT_NE(ask(), Exchange_result::Taken);
    for (int i = 0; i < 4; ++i) ask();
    EXPECT_EQ(ask(), Exchange_result::Taken) << "back in step";
    const std::string log = dir.Read("cs_log.txt").substr(before.size());
    EXPECT_EQ(Count(log, other) > 0, !k.late) << log;
    EXPECT_EQ(Count(log, late) > 0, k.late) << log;
  }
}
