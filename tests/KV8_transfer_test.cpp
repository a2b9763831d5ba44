// The gateway tool's transfers against the IEC master's own steps, run by
// hand: the request, the words that go out, the progress, the give-up
// clock, the read into a fresh image and the refusals.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "config_tools/KV8_class.h"
#include "config_tools/KV8_conf.h"
#include "config_tools/Tool_services.h"
#include "config_tools/Tool_transfer.h"
#include "core/Hand_over.h"
#include "core/Ticks.h"
#include "core/Tool_hand_over.h"
#include "platform/Clock.h"
#include "platform/Main_loop.h"
#include "program/Shared_state.h"
#include "tests/KV8_master_steps.h"

namespace {

class KV8_transfer_steps : public KV8_master_steps {
 protected:
  void SetUp() override {
    Reset_shared_state();
    KV8_master_steps::SetUp();
    Create_KV8_config(20);
    Register_tool_windows(std::make_shared<Tool_services>(kv8));
    kv8.Timer1.Set_enabled(true);
    kv8.Number_text = "101";
    Channel_second_counters[Ch] = 0;
  }
  void TearDown() override {
    Set_delay_function(nullptr);
    Channel_second_counters[Ch] = 0;
    KV8_master_steps::TearDown();
    Reset_shared_state();
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) kv8.Timer1.Fire();
  }

  KV8_transfer kv8;
};

TEST_F(KV8_transfer_steps, TheGeneralWriteSends71WordsFromTheShownImage) {
  Gateway_line();
  uint8_t a = 0, b = 0;
  for (int32_t w = 0; w < 80; ++w) KV8_config()->Set_conf_word(w, static_cast<uint16_t>(0x100 + w), a, b, 0xFFFF);
  int steps = 0;
  Set_delay_function([&](int ms) {
    EXPECT_EQ(ms, KV8_wait_step_ms);
    ++steps;
    EXPECT_EQ(KV8_first_word, 3);
    EXPECT_EQ(KV8_word_count, 71);
    Master_turn();
  });
  EXPECT_TRUE(kv8.Write_command(KV8_write_code::General));
  ASSERT_EQ(sent.size(), 71u);
  EXPECT_EQ(sent.begin()->first, 3);
  EXPECT_EQ(sent.rbegin()->first, 73);
  for (const auto& [w, v] : sent) EXPECT_EQ(v, 0x100 + w) << w;
  EXPECT_EQ(frames, 4) << "20 words a frame";
  EXPECT_EQ(steps, 4);
  EXPECT_EQ(Conf_words_sent, 71);
  EXPECT_FALSE(kv8.Holding());
  EXPECT_FALSE(Tool_transfer_running());
  EXPECT_FALSE(kv8.Bar_visible);
}

TEST_F(KV8_transfer_steps, TheBarCountsAgainst4704WordsAndStopsAtItsEnd) {
  Gateway_line();
  const std::pair<int32_t, uint16_t> cases[] = {{0, 0}, {2352, 50}, {4704, 100}, {6000, 100}};
  for (const auto& [words, position] : cases) {
    SCOPED_TRACE(words);
    Set_delay_function([&, words = words](int) {
      Conf_words_sent = words;
      Parameter_write_result.verdict = Parameter_verdict::Done;
      KV8_write_request = 0;
    });
    EXPECT_TRUE(kv8.Write_words_wait(3, 4));
    EXPECT_EQ(kv8.Bar_position, position);
  }
  // A read's bar comes from the master after every message.
  EXPECT_TRUE(kv8.Read_from_KV8());
  Master_turn(false);
  Conf_words_sent = 4704;
  Receive_asdu({110, 1, 20, 1, 0x10, 0xEC, 0x01, 0x00, 0x60});
  EXPECT_EQ(kv8.Bar_position, 100);
  EXPECT_TRUE(kv8.Bar_visible);
}

TEST_F(KV8_transfer_steps, AnUntakenWriteIsGivenUpAfterAMinuteAndTakenBack) {
  Channel_record& ch = Gateway_line();
  ch.Slot[1].Contr_state = State_failed;
  int steps = 0;
  Set_delay_function([&](int) {
    ++steps;
    Master_turn();  // the controller does not work: nothing is taken
    kv8.Timer1.Fire();
    if (steps == KV8_answer_ticks) {
      EXPECT_EQ(KV8_transfer_active, 1) << "a minute is still within the wait";
      EXPECT_EQ(ch.Conf_request, 1);
    }
  });
  EXPECT_FALSE(kv8.Write_words_wait(3, 73));
  EXPECT_EQ(steps, KV8_answer_ticks + 1);
  EXPECT_EQ(kv8.Message, "The controller did not take the transfer: it does not work");
  EXPECT_EQ(kv8.Kv8_abort, 1);
  EXPECT_EQ(KV8_write_request, 0);
  EXPECT_EQ(KV8_transfer_active, 0);
  EXPECT_EQ(ch.Conf_request, 0) << "taken back";
  EXPECT_EQ(ch.Conf_write_contr, 0);
  EXPECT_FALSE(kv8.Bar_visible);
  EXPECT_FALSE(Tool_transfer_running());
  // The controller comes back: nothing starts.
  ch.Slot[1].Contr_state = State_working;
  Master_turn();
  EXPECT_EQ(thread->Transfer_controller, 0);
  EXPECT_TRUE(sent.empty());
  // The next write waits for its own turn.
  EXPECT_FALSE(kv8.Write_words_wait(3, 73)) << "the abort stands until the command clears it";
  kv8.Kv8_abort = 0;
  Set_delay_function([&](int) { Master_turn(); });
  EXPECT_TRUE(kv8.Write_words_wait(3, 73));
  EXPECT_EQ(sent.size(), 71u);
}

TEST_F(KV8_transfer_steps, AWriteTheMasterTookStopsAtTheGiveUp) {
  Channel_record& ch = Gateway_line();
  bool first = true;
  Set_delay_function([&](int) {
    // One frame goes out, then the line is dead and the master waits on it.
    if (first) Master_turn(false);
    first = false;
    kv8.Timer1.Fire();
  });
  EXPECT_FALSE(kv8.Write_words_wait(3, 73));
  EXPECT_EQ(ch.Conf_request, 0);
  EXPECT_EQ(frames, 1);
  EXPECT_FALSE(Withdraw_conf_request()) << "nothing left to take back";
  Set_delay_function(nullptr);
  Channel_second_counters[Ch] = 6;  // the line is back and the frame's five seconds are over
  for (int i = 0; i < 3; ++i) Collect(thread->Build_parameter_transfer(1));
  EXPECT_EQ(frames, 1) << "no word after the give-up";
  EXPECT_EQ(thread->Transfer_index, 0);
}

struct Gateway_case {
  const char* what;
  KV8_master_steps::Gateway_answer answer;
  const char* message;
};

// 71 words go out 20 to a frame: the first frame's fate ends the write,
// within the frame's five seconds of confirmation time, with nothing after it.
TEST_F(KV8_transfer_steps, AWriteTheGatewayRefusesOrNeverConfirmsFailsAtThatFrame) {
  Channel_record& ch = Gateway_line();
  const Gateway_case cases[] = {
      {"refuses", Gateway_answer::refuses, "The controller refused words 3 to 22"},
      {"never confirms", Gateway_answer::silent, "The controller did not confirm words 3 to 22"},
  };
  for (const Gateway_case& c : cases) {
    SCOPED_TRACE(c.what);
    sent.clear();
    frames = 0;
    int steps = 0;
    Set_delay_function([&](int) {
      ++steps;
      Master_turn(c.answer);
      ++Channel_second_counters[Ch];  // a second per turn
      kv8.Timer1.Fire();
    });
    EXPECT_FALSE(kv8.Write_command(KV8_write_code::General));
    EXPECT_EQ(kv8.Message, c.message);
    EXPECT_EQ(frames, 1) << "no word after the failed frame";
    EXPECT_EQ(sent.size(), 20u);
    EXPECT_LE(steps, 8) << "over within the frame's confirmation time";
    EXPECT_EQ(KV8_write_request, 0);
    EXPECT_EQ(KV8_transfer_active, 0);
    EXPECT_EQ(ch.Conf_timeout, 0) << "a reset waits for no transfer time";
    EXPECT_EQ(thread->Transfer_index, 0);
    EXPECT_FALSE(kv8.Holding());
    EXPECT_FALSE(Tool_transfer_running());
    EXPECT_EQ(kv8.Kv8_abort, 0);
  }
  // The last frame counts as much: a write is done only once it is confirmed
  // (the frame never confirmed above can no longer be answered by now).
  Channel_second_counters[Ch] = 31;
  sent.clear();
  int turns = 0;
  Set_delay_function([&](int) {
    Master_turn(++turns < 4 ? Gateway_answer::confirms : Gateway_answer::refuses);
  });
  EXPECT_FALSE(kv8.Write_words_wait(3, 73));
  EXPECT_EQ(sent.size(), 71u);
  EXPECT_EQ(kv8.Message, "The controller refused words 63 to 73");
}

// A gateway may confirm every word of a frame in an ASDU of its own: the
// frame is confirmed once each of its words is, and a word refused among
// them fails the write naming that word, with nothing sent after its frame.
TEST_F(KV8_transfer_steps, AGatewayConfirmingWordByWordIsAnsweredPerWordAndARefusedOneFailsTheWrite) {
  Gateway_line();
  struct Case {
    int32_t refused;
    bool done;
    size_t words_sent;
    const char* message;
  } cases[] = {{-1, true, 71, "-"}, {3, false, 20, "The controller refused word 3"},
               {30, false, 40, "The controller refused word 30"}, {73, false, 71, "The controller refused word 73"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    refused_word = c.refused;
    sent.clear();
    Set_delay_function([&](int) { Master_turn(Gateway_answer::by_word); });
    EXPECT_EQ(kv8.Write_words_wait(3, 73), c.done);
    EXPECT_EQ(kv8.Message, c.message);
    EXPECT_EQ(sent.size(), c.words_sent) << "no frame after the refused word's";
    EXPECT_EQ(Parameter_write_result.verdict, c.done ? Parameter_verdict::Done : Parameter_verdict::Refused);
    EXPECT_FALSE(Tool_transfer_running());
  }
  // Half a frame confirmed is not a confirmed frame: it waits for the rest.
  refused_word = -1;
  sent.clear();
  int turns = 0;
  Set_delay_function([&](int) {
    if (++turns == 1) {
      thread->Take_write_request();
      Collect(thread->Build_parameter_transfer(1));
      for (size_t i = 0; i + 1 < frame_words.size(); ++i) {
        const int32_t ioa = 0xEC00 + frame_words[i];
        Receive_asdu({110, 1, 7, 1, static_cast<uint8_t>(ioa), static_cast<uint8_t>(ioa >> 8), 0, 0, 0x60});
      }
      Collect(thread->Build_parameter_transfer(1));
      EXPECT_EQ(frames, 1) << "the frame's last word is still unconfirmed: only a poll goes out";
      return;
    }
    if (turns == 2) {
      const int32_t ioa = 0xEC00 + frame_words.back();
      Receive_asdu({110, 1, 7, 1, static_cast<uint8_t>(ioa), static_cast<uint8_t>(ioa >> 8), 0, 0, 0x60});
    }
    Master_turn(Gateway_answer::by_word);
  });
  frames = 0;
  EXPECT_TRUE(kv8.Write_words_wait(3, 73)) << kv8.Message;
  EXPECT_EQ(sent.size(), 71u);
}

// A write taken back while its frame waited, then another raised, then the
// link or the controller lost before the master took the second: the loss
// ends the first one's transfer only, and the second is sent whole.
TEST_F(KV8_transfer_steps, ALinkOrControllerLostAfterACancelLeavesTheNextWriteAlone) {
  for (const bool link_closes : {true, false}) {
    SCOPED_TRACE(link_closes ? "the link closes" : "the controller fails");
    Channel_record& ch = Gateway_line();
    int steps = 0;
    Set_delay_function([&](int) {
      if (++steps == 1) Master_turn(Gateway_answer::silent);
      if (steps == 2) kv8.Cancel_wait();
    });
    EXPECT_FALSE(kv8.Write_words_wait(3, 73));
    ASSERT_EQ(thread->Frame_awaited, 1);
    sent.clear();
    steps = 0;
    Set_delay_function([&](int) {
      if (++steps == 1) {
        if (link_closes) {
          thread->Reset_link_state(false);
          ch.Slot[1].Contr_state = State_working;
        } else {
          thread->Current_controller = 1;
          for (int i = 0; i < 10 && ch.Slot[1].Contr_state != State_failed; ++i) thread->Controller_failed();
          ch.Slot[1].Contr_state = State_working;
        }
        return;
      }
      Master_turn();
    });
    EXPECT_TRUE(kv8.Write_words_wait(3, 73)) << kv8.Message;
    EXPECT_EQ(sent.size(), 71u);
    EXPECT_EQ(kv8.Message, "-");
    EXPECT_FALSE(Tool_transfer_running());
  }
}

// A read the gateway never answers is given up once no word came for a
// minute, not after the hour; Cancel ends one at once. Either way the
// request is taken back, the master's transfer time given back and the
// next transfer may start.
TEST_F(KV8_transfer_steps, ASilentReadEndsAfterAMinuteWithoutWordsOrAtCancel) {
  Channel_record& ch = Gateway_line();
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "silent");
    ASSERT_TRUE(kv8.Read_from_KV8());
    EXPECT_TRUE(kv8.Reading());
    Master_turn();
    ASSERT_NE(ch.Conf_timeout, 0) << "the master took the read";
    if (cancel) {
      Ticks(5);
      kv8.Cancel_read();
      EXPECT_EQ(kv8.Message, "Cancelled");
    } else {
      // Words that keep coming keep the read alive.
      for (int i = 0; i < 3; ++i) {
        Ticks(KV8_answer_ticks - 1);
        Receive_asdu({110, 1, 20, 1, 0x03, 0xEC, 0x34, 0x12, 0x60});
      }
      Ticks(KV8_answer_ticks);
      EXPECT_TRUE(kv8.Reading()) << "a minute after the last word";
      Ticks(2);
      EXPECT_EQ(kv8.Message, "No answer from the controller");
    }
    EXPECT_FALSE(kv8.Reading());
    EXPECT_FALSE(kv8.Bar_visible);
    EXPECT_EQ(KV8_transfer_active, 0);
    EXPECT_EQ(ch.Conf_timeout, 0);
    EXPECT_FALSE(Tool_transfer_running());
    EXPECT_EQ(KV8_read_image(), nullptr);
    EXPECT_EQ(kv8.Kv8_abort, 0) << "the next write is not stopped by it";
  }
  sent.clear();
  Set_delay_function([&](int) { Master_turn(); });
  EXPECT_TRUE(kv8.Write_words_wait(3, 73)) << kv8.Message;
}

// A controller that stops answering, or a line that closes, confirms nothing
// of the frame in flight: the master ends the write then, not the window.
TEST_F(KV8_transfer_steps, AControllerThatFailsOrALinkThatClosesEndsTheWriteItCarried) {
  for (const bool link_closes : {false, true}) {
    SCOPED_TRACE(link_closes ? "the link closes" : "the controller fails");
    Channel_record& ch = Gateway_line();
    int steps = 0;
    Set_delay_function([&](int) {
      if (++steps == 1) return Master_turn(Gateway_answer::silent);
      if (link_closes) {
        thread->Reset_link_state(false);
      } else {
        thread->Current_controller = 1;
        for (int i = 0; i < 10 && ch.Slot[1].Contr_state != State_failed; ++i) thread->Controller_failed();
      }
    });
    EXPECT_FALSE(kv8.Write_words_wait(3, 73));
    EXPECT_EQ(steps, 2);
    EXPECT_EQ(kv8.Message, "The connection to the controller was lost at words 3 to 22");
    EXPECT_FALSE(Tool_transfer_running());
  }
}

// The stop signal asks the program to end while a write waits for a
// controller that does not work: the wait ends at that step, the request is
// taken back, and no further write starts.
TEST_F(KV8_transfer_steps, AStopRequestEndsTheWaitAtOnceAndNoWriteStartsAfterIt) {
  Channel_record& ch = Gateway_line();
  ch.Slot[1].Contr_state = State_failed;
  int steps = 0;
  Set_delay_function([&](int) {
    Master_turn();
    kv8.Timer1.Fire();
    if (++steps == 3) Set_stop_requested(true);
  });
  EXPECT_FALSE(kv8.Write_words_wait(3, 73));
  EXPECT_EQ(steps, 3);
  EXPECT_EQ(kv8.Message, "The program is ending: the transfer was stopped");
  EXPECT_EQ(ch.Conf_request, 0) << "taken back";
  EXPECT_EQ(ch.Conf_write_contr, 0);
  EXPECT_EQ(KV8_transfer_active, 0);
  EXPECT_FALSE(Tool_transfer_running());
  EXPECT_FALSE(kv8.Write_words_wait(3, 73));
  EXPECT_EQ(steps, 3) << "nothing waited";
  EXPECT_EQ(ch.Conf_request, 0) << "nothing requested";
}

// The same through the main loop's own wait: the stop arrives as posted
// work (as the signal's notifier does) and the wait returns as soon as it
// ran, not at the end of its step.
TEST_F(KV8_transfer_steps, AStopPostedToTheMainLoopEndsTheRealWait) {
  Channel_record& ch = Gateway_line();
  ch.Slot[1].Contr_state = State_failed;
  Manual_dispatcher loop;
  Set_main_loop(&loop);
  loop.Post([] { Set_stop_requested(true); });
  EXPECT_FALSE(kv8.Write_words_wait(3, 73));
  Set_main_loop(nullptr);
  EXPECT_EQ(kv8.Message, "The program is ending: the transfer was stopped");
  EXPECT_EQ(ch.Conf_request, 0);
  EXPECT_FALSE(Tool_transfer_running());
}

TEST_F(KV8_transfer_steps, ACancelledWaitEndsAtOnceAndSendsNothingMore) {
  Channel_record& ch = Gateway_line();
  int steps = 0;
  Set_delay_function([&](int) {
    if (++steps == 1) Master_turn();
    if (steps == 2) kv8.Cancel_wait();
  });
  EXPECT_FALSE(kv8.Write_words_wait(3, 73));
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(kv8.Message, "Cancelled");
  EXPECT_FALSE(Tool_transfer_running());
  EXPECT_EQ(KV8_write_request, 0);
  Set_delay_function(nullptr);
  Collect(thread->Build_parameter_transfer(1));
  EXPECT_EQ(frames, 1) << "the master sends no word after the cancel";
  EXPECT_EQ(thread->Transfer_index, 0);
  EXPECT_EQ(ch.Conf_timeout, 0);
}

// A cancel while a frame waits for its confirmation ends the write there:
// the master polls no more for it, and a write raised straight after is
// not ended by the old frame's time-out, even at a turn of the master that
// has not taken the new request yet.
TEST_F(KV8_transfer_steps, ACancelWhileAFrameIsAwaitedLeavesTheNextWriteAlone) {
  Gateway_line();
  const auto cancel_awaited = [&] {
    int steps = 0;
    Set_delay_function([&](int) {
      if (++steps == 1) Master_turn(Gateway_answer::silent);
      if (steps == 2) kv8.Cancel_wait();
    });
    EXPECT_FALSE(kv8.Write_words_wait(3, 73));
    EXPECT_EQ(kv8.Message, "Cancelled");
    EXPECT_EQ(thread->Frame_awaited, 1);
  };
  cancel_awaited();
  EXPECT_LT(thread->Build_parameter_transfer(1), 0) << "no poll for a cancelled write";
  EXPECT_EQ(thread->Transfer_index, 0);

  Channel_second_counters[Ch] = 100;  // the old frame's time is out: nothing is owed to it
  cancel_awaited();
  Channel_second_counters[Ch] = 100;  // long past the old frame's time
  sent.clear();
  frames = 0;
  int steps = 0;
  Set_delay_function([&](int) {
    if (++steps == 1) return Collect(thread->Build_parameter_transfer(1));
    Master_turn();
  });
  EXPECT_TRUE(kv8.Write_words_wait(3, 73)) << kv8.Message;
  EXPECT_EQ(sent.size(), 71u);
  EXPECT_EQ(Parameter_write_result.verdict, Parameter_verdict::Done);
}

// A cancel while a frame waits leaves that frame owed: the gateway still
// answers it, at any lateness. The next write sends nothing until the
// answer came (it reaches nobody) or the old frame's time ran out; its own
// frames then go and are confirmed with their own values only.
TEST_F(KV8_transfer_steps, AWriteAfterACancelledFrameWaitsForItsAnswerOrItsTime) {
  Gateway_line();
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered late" : "never answered");
    uint8_t a = 0, b = 0;
    for (int32_t w = 3; w <= 73; ++w)
      KV8_config()->Set_conf_word(w, static_cast<uint16_t>(answered ? 0x100 + w : 0x200 + w), a, b, 0xFFFF);
    Channel_second_counters[Ch] = 0;
    int steps = 0;
    Set_delay_function([&](int) {
      if (++steps == 1) Master_turn(Gateway_answer::silent);
      if (steps == 2) kv8.Cancel_wait();
    });
    ASSERT_FALSE(kv8.Write_words_wait(3, 73));
    const std::vector<uint8_t> owed = frame_asdu;
    // The operator changes a word of the first frame and writes again.
    KV8_config()->Set_conf_word(4, 0x0AAA, a, b, 0xFFFF);
    sent.clear();
    frames = 0;
    steps = 0;
    Set_delay_function([&](int) {
      ++steps;
      if (steps <= 3) {
        Master_turn(Gateway_answer::silent);
        EXPECT_EQ(frames, 0) << "nothing goes while the old frame is owed";
        // The old frame's late confirmation: it reaches nobody.
        if (steps == 3 && answered) {
          std::vector<uint8_t> late = owed;
          late[2] = 7;
          Receive_asdu(late);
        }
        // Past the time a late answer to the frame could take (six times
        // its 5 seconds on a serial line).
        if (steps == 3 && !answered) Channel_second_counters[Ch] = 31;
        return;
      }
      Master_turn(Gateway_answer::confirms);
    });
    EXPECT_TRUE(kv8.Write_words_wait(3, 73)) << kv8.Message;
    EXPECT_EQ(sent.size(), 71u);
    EXPECT_EQ(sent.at(4), 0x0AAA);
    EXPECT_EQ(Parameter_write_result.verdict, Parameter_verdict::Done);
  }
}

// On a network line carrying IEC 101 (over TCP, or GPRS) the answer to a
// frame given up may come up to six times its 25 s after it went: far
// longer than the window's minute without a word sent. The next write
// waits for it with the countdown shown, the window does not give it up
// meanwhile, and it goes once the late answer came 100 s after the frame.
// A countdown that stands still (the master stopped at the 10th tick) is
// given up a minute later, as a write without words is.
TEST_F(KV8_transfer_steps, AWriteWaitingLongForALateAnswerOnANetworkLineIsNotGivenUpByTheWindow) {
  struct Case {
    const char* what;
    uint8_t protocol;
    bool master_stops;
  };
  const Case cases[] = {{"101 over TCP", Protocol_iec_tcp_ip, false},
                        {"GPRS", Protocol_iec_gprs_b, false},
                        {"the master stops during the wait", Protocol_iec_tcp_ip, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Channel_record& ch = Line(c.protocol, 1);
    Started();
    ch.Slot[1].Contr_state = State_working;
    Channel_second_counters[Ch] = 0;
    // One second of the master's for each tick of the window's clock.
    auto tick = [&] {
      Count_up_to<uint16_t>(Channel_second_counters[Ch], 1000);
      kv8.Timer1.Fire();
    };
    Set_delay_function([&](int) {
      tick();
      Master_turn(Gateway_answer::silent);
    });
    EXPECT_FALSE(kv8.Write_words_wait(3, 73));
    EXPECT_EQ(kv8.Message.rfind("The controller did not confirm words 3 to ", 0), 0u) << kv8.Message;
    sent.clear();
    frames = 0;
    int ticks = 0;
    bool shown = false;
    Set_delay_function([&](int) {
      tick();
      shown = shown || kv8.Message.rfind("Waiting for the controller's answer to the previous write (up to ", 0) == 0;
      // The first write's frame went 26 s before this write: its late
      // answer comes at the 75th tick, then each frame is confirmed.
      ++ticks;
      if (ticks < 75) {
        EXPECT_EQ(frames, 0) << "nothing goes while the old frame is owed";
      }
      if (c.master_stops && ticks > 10) return;
      Master_turn(ticks < 75 ? Gateway_answer::silent : Gateway_answer::confirms);
    });
    EXPECT_EQ(kv8.Write_words_wait(3, 73), !c.master_stops) << kv8.Message;
    EXPECT_TRUE(shown) << "the wait is shown";
    if (c.master_stops) {
      EXPECT_EQ(kv8.Message, "No answer from the controller");
      EXPECT_LE(ticks, 10 + KV8_answer_ticks + 2);
      EXPECT_FALSE(Tool_transfer_running());
      kv8.Kv8_abort = 0;
    } else {
      EXPECT_GT(ticks, 75);
      EXPECT_EQ(sent.size(), 71u);
      EXPECT_EQ(Parameter_write_result.verdict, Parameter_verdict::Done);
    }
    Set_delay_function(nullptr);
  }
}

// A serial line opened afresh, or a new connection of 101 over TCP, after a
// write's frame was left unanswered: the device still holds that answer in
// its queue, so the next write waits for it (or its time) as before, and is
// not confirmed by it.
TEST_F(KV8_transfer_steps, AnAnswerOwedBeforeTheLineWasOpenedAfreshIsStillWaitedFor) {
  for (const uint8_t protocol : {Protocol_iec, Protocol_iec_tcp_ip}) {
    SCOPED_TRACE(protocol == Protocol_iec ? "serial" : "101 over TCP");
    Channel_record& ch = Line(protocol, 1);
    Started();
    ch.Slot[1].Contr_state = State_working;
    Channel_second_counters[Ch] = 0;
    Set_delay_function([&](int) {
      Count_up_to<uint16_t>(Channel_second_counters[Ch], 1000);
      Master_turn(Gateway_answer::silent);
    });
    EXPECT_FALSE(kv8.Write_words_wait(3, 73));
    const std::vector<uint8_t> owed = frame_asdu;
    // The controller failed and its line was opened again.
    thread->Reset_link_state(false);
    ch.Slot[1].Contr_state = State_working;
    sent.clear();
    frames = 0;
    int steps = 0;
    Set_delay_function([&](int) {
      if (++steps <= 3) {
        Master_turn(Gateway_answer::silent);
        EXPECT_EQ(frames, 0) << "nothing goes while the old frame is owed";
        if (steps == 3) {
          std::vector<uint8_t> late = owed;
          late[2] = 7;
          Receive_asdu(late);
        }
        return;
      }
      Master_turn(Gateway_answer::confirms);
    });
    EXPECT_TRUE(kv8.Write_words_wait(3, 73)) << kv8.Message;
    EXPECT_EQ(sent.size(), 71u);
    Set_delay_function(nullptr);
  }
}

// The gateway repeats the words it confirms: a confirmation of the frame's
// addresses with other values does not confirm it, and the write ends
// unconfirmed at the frame's time.
TEST_F(KV8_transfer_steps, AConfirmationWithOtherValuesDoesNotConfirmTheFrame) {
  Gateway_line();
  uint8_t a = 0, b = 0;
  KV8_config()->Set_conf_word(3, 0x1234, a, b, 0xFFFF);
  int steps = 0;
  Set_delay_function([&](int) {
    ++steps;
    if (steps == 1) {
      Master_turn(Gateway_answer::silent);
      std::vector<uint8_t> other = frame_asdu;
      other[2] = 7;
      other[6] = 0x35;  // word 3 as 0x1235
      Receive_asdu(other);
      return;
    }
    Master_turn(Gateway_answer::silent);
    Channel_second_counters[Ch] = 6;
  });
  EXPECT_FALSE(kv8.Write_words_wait(3, 73));
  EXPECT_EQ(frames, 1) << "no second frame";
  EXPECT_EQ(Parameter_write_result.verdict, Parameter_verdict::Unconfirmed);
  EXPECT_EQ(kv8.Message.rfind("The controller did not confirm words 3 to ", 0), 0u) << kv8.Message;
}

// The demo's Modbus controller: no IEC master would ever take the request.
TEST_F(KV8_transfer_steps, AControllerOfAnotherProtocolIsRefusedAtOnce) {
  Channel_record& ch = Gateway_line();
  ch.Protocol_code = Protocol_modbus;
  int steps = 0;
  Set_delay_function([&](int) { ++steps; });
  EXPECT_FALSE(kv8.Write_words_wait(3, 73));
  EXPECT_EQ(kv8.Message, "The controller does not take parameter transfers");
  kv8.Message = "-";
  EXPECT_FALSE(kv8.Read_from_KV8());
  EXPECT_EQ(kv8.Message, "The controller does not take parameter transfers");
  EXPECT_EQ(steps, 0);
  EXPECT_EQ(ch.Conf_request, 0);
  EXPECT_EQ(ch.Conf_read_contr, 0);
  EXPECT_EQ(KV8_transfer_active, 0);
  EXPECT_FALSE(Tool_transfer_running());
  Tool_transfer module;
  EXPECT_EQ(module.Start("101", true, [] {}), Conf_request_result::Not_iec);
  EXPECT_FALSE(Tool_transfer_running());
}

TEST_F(KV8_transfer_steps, ANumberNoSlotCarriesRequestsNothingAndIsReported) {
  Channel_record& ch = Gateway_line();
  int steps = 0;
  Set_delay_function([&](int) { ++steps; });
  kv8.Number_text = "999";
  EXPECT_FALSE(kv8.Write_words_wait(3, 73));
  EXPECT_EQ(kv8.Message, "No controller with this number");
  kv8.Number_text = "___";
  EXPECT_FALSE(kv8.Read_from_KV8());
  EXPECT_EQ(kv8.Message, "No controller number");
  EXPECT_EQ(steps, 0);
  EXPECT_EQ(ch.Conf_request, 0);
  EXPECT_EQ(KV8_transfer_active, 0);
  EXPECT_EQ(KV8_read_image(), nullptr);
  EXPECT_FALSE(Tool_transfer_running());
}

TEST_F(KV8_transfer_steps, ASecondRequestIsRefusedWhileATransferRuns) {
  Channel_record& ch = Gateway_line();
  Channel_table[2] = ch;
  Channel_table[2].Slot[1].Kontr = 201;
  ASSERT_TRUE(kv8.Read_from_KV8());
  const auto reading = KV8_read_image();
  EXPECT_FALSE(kv8.Read_from_KV8());
  EXPECT_EQ(KV8_read_image(), reading) << "the running read keeps its image";
  kv8.Number_text = "201";
  EXPECT_FALSE(kv8.Write_words_wait(3, 73));
  EXPECT_EQ(kv8.Message, "Another transfer is running");
  EXPECT_EQ(Request_conf_read("201"), Conf_request_result::Transfer_running);
  EXPECT_EQ(Channel_table[2].Conf_request, 0);
  EXPECT_EQ(Channel_table[2].Conf_write_contr, 0);
  EXPECT_EQ(ch.Conf_read_contr, 101) << "the first request is untouched";
  EXPECT_EQ(KV8_write_request, 0);
}

TEST_F(KV8_transfer_steps, AReadIsShownOnlyWhenItEndsAndAGivenUpReadKeepsTheOldImage) {
  Gateway_line();
  uint8_t a = 0, b = 0;
  KV8_config()->Set_conf_word(3, 0x0003, a, b, 0xFFFF);
  KV8_config()->Set_obj_name(0, "kept", a, b);
  for (const bool ends : {false, true}) {
    SCOPED_TRACE(ends ? "ends" : "given up");
    ASSERT_TRUE(kv8.Read_from_KV8());
    EXPECT_TRUE(kv8.Bar_visible);
    Master_turn();
    EXPECT_EQ(thread->Group_read_request, 1) << "the master asks for the group";
    // Device 0 with 2 objects, word 3 = 0x1234, and a word past the image;
    // the rest of what the image needs is 0.
    Gateway_sends(4, 255);
    Receive_asdu({110, 3, 20, 1, 0x03, 0xEC, 0x34, 0x12, 0x60, 0x50, 0xEC, 0x02, 0x00, 0x60, 0xFF, 0xFF, 1, 0, 0x60});
    EXPECT_EQ(KV8_config()->Get_conf_word(3), 0x0003) << "half a read is not shown";
    EXPECT_EQ(KV8_config()->Get_obj_name(0), "kept");
    if (ends) {
      Receive_asdu({100, 1, 10, 1, 0, 0, 36});
      EXPECT_EQ(KV8_transfer_active, 0);
      EXPECT_EQ(KV8_config()->Get_conf_word(3), 0x1234);
      EXPECT_EQ(KV8_config()->Device(0).objects, 2);
      EXPECT_EQ(KV8_config()->Device(1).objects, 1) << "an empty device gets its status object";
      EXPECT_EQ(KV8_config()->Get_obj_name(0), "");
      EXPECT_LE(KV8_config()->Word_cell_count(), static_cast<size_t>(KV8_image_words));
    } else {
      Ticks(3601);
      EXPECT_EQ(KV8_transfer_active, 0);
      EXPECT_EQ(KV8_config()->Get_conf_word(3), 0x0003);
      // The gateway answers late: nothing is stored anywhere.
      Receive_asdu({110, 1, 20, 1, 0x03, 0xEC, 0x99, 0x99, 0x60});
      Receive_asdu({100, 1, 10, 1, 0, 0, 36});
      EXPECT_EQ(KV8_config()->Get_conf_word(3), 0x0003);
      kv8.Kv8_abort = 0;
    }
    EXPECT_FALSE(kv8.Bar_visible);
    EXPECT_FALSE(Tool_transfer_running());
    EXPECT_EQ(KV8_read_image(), nullptr);
  }
}

// The master's steady clock moved by the test, and the frames of the read's
// steps told apart.
class KV8_read_steps : public KV8_transfer_steps {
 protected:
  void SetUp() override {
    KV8_transfer_steps::SetUp();
    Set_sys_clock(&clock);
  }
  void TearDown() override {
    Set_sys_clock(nullptr);
    KV8_transfer_steps::TearDown();
  }
  // The master's next frame to the gateway is the interrogation of its
  // parameters (not a poll of class 1).
  bool Interrogation_goes() {
    const int32_t n = thread->Build_next_request(1);
    const uint8_t* f = thread->Send_buffer(1);
    return n > 12 && f[0] == 0x68 && f[6] == 100 && f[12] == 36;
  }
  // The gateway's answer to an interrogation: confirmation, a memory whose
  // word 3 is mark (device 0 with two objects), termination.
  void Confirmation() { Receive_asdu({100, 1, 7, 1, 0, 0, 36}); }
  void Termination() { Receive_asdu({100, 1, 10, 1, 0, 0, 36}); }
  void Memory(uint16_t mark) {
    Gateway_sends(4, 255, {{80, 2}});
    Receive_asdu({110, 1, 20, 1, 0x03, 0xEC, static_cast<uint8_t>(mark), static_cast<uint8_t>(mark >> 8), 0x60});
  }
  Fake_clock clock{Time_record{2026, 12, 5, 24, 10, 0, 0, 0}};
};

// A read cancelled before the gateway confirmed its interrogation: the next
// read's interrogation waits while a confirmation of the first may still
// come. When it comes the first read's words and end follow and are not
// the next read's; when it does not, the first owes nothing. Either way the
// next read ends at its own termination with its own words.
TEST_F(KV8_read_steps, AReadCancelledUnconfirmedIsTheDevicesOnlyIfConfirmedInItsTime) {
  Gateway_line();
  for (const bool confirmed_late : {true, false}) {
    SCOPED_TRACE(confirmed_late ? "confirmed late" : "lost");
    ASSERT_TRUE(kv8.Read_from_KV8());
    Master_turn();
    ASSERT_TRUE(Interrogation_goes());
    clock.Advance_ms(3000);
    kv8.Cancel_read();
    ASSERT_TRUE(kv8.Read_from_KV8());
    Master_turn();
    EXPECT_FALSE(Interrogation_goes()) << "a confirmation coming now could be the first read's";
    if (confirmed_late) {
      Confirmation();
      EXPECT_TRUE(Interrogation_goes()) << "the first read is known to be the device's";
      Memory(0x1111);
      Termination();
      EXPECT_TRUE(kv8.Reading()) << "the first read's end is not this one's";
    } else {
      clock.Advance_ms(2001);
      EXPECT_TRUE(Interrogation_goes()) << "the first read was lost";
    }
    Confirmation();
    Memory(0x2222);
    Termination();
    EXPECT_FALSE(kv8.Reading());
    EXPECT_EQ(KV8_config()->Get_conf_word(3), 0x2222);
    EXPECT_FALSE(Tool_transfer_running());
  }
}

// A read cancelled after its confirmation owes its words and end, but only
// for its transfer time: then they are forgotten, and a read asked for by
// another way than the master's interrogation (which no confirmation
// settles) takes its words and its end again.
TEST_F(KV8_read_steps, AnOwedReadIsForgottenAfterItsTransferTime) {
  Channel_record& ch = Gateway_line();
  ASSERT_TRUE(kv8.Read_from_KV8());
  Master_turn();
  ASSERT_TRUE(Interrogation_goes());
  Confirmation();
  kv8.Cancel_read();
  constexpr uint8_t No_group_read = 5;
  ch.Conf_state = No_group_read;
  ASSERT_TRUE(kv8.Read_from_KV8());
  Master_turn();
  Memory(0x1111);
  EXPECT_EQ(Conf_words_sent, 0) << "the first read's words";
  clock.Advance_ms(int64_t{1000} * Conf_transfer_seconds(ch.Protocol_code, ch.Baud_index));
  Memory(0x2222);
  EXPECT_GT(Conf_words_sent, 250);
  Termination();
  EXPECT_FALSE(kv8.Reading());
  EXPECT_EQ(KV8_config()->Get_conf_word(3), 0x2222);
}

TEST_F(KV8_transfer_steps, AReadWhoseRefreshNeverComesLetsTheHandOverGo) {
  Gateway_line();
  ASSERT_TRUE(kv8.Read_from_KV8());
  KV8_transfer_active = 0;  // ended by a master that was stopped before its refresh
  Ticks(2);
  EXPECT_TRUE(Tool_transfer_running());
  Ticks(1);
  EXPECT_FALSE(Tool_transfer_running());
  EXPECT_EQ(KV8_read_image(), nullptr);
}

struct Range_case {
  int octets;
  int32_t first, last;
  Conf_request_result result;
};

TEST_F(KV8_transfer_steps, AWritePastTheControllersAddressesIsRefusedUnsent) {
  Channel_record& ch = Gateway_line();
  const Range_case cases[] = {
      {2, 3, 5119, Conf_request_result::Requested},   {2, 3, 5120, Conf_request_result::Out_of_range},
      {3, 3, 8000, Conf_request_result::Requested},   {1, 3, 4, Conf_request_result::Out_of_range},
      {2, 10, 9, Conf_request_result::Out_of_range},  {2, -1, 9, Conf_request_result::Out_of_range},
  };
  for (const Range_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.octets) + ": " + std::to_string(c.first) + ".." + std::to_string(c.last));
    ch.Slot[1].Inf_Obj_aadr_pikkus = static_cast<uint8_t>(c.octets);
    EXPECT_EQ(Request_conf_write("101", c.first, c.last), c.result);
    EXPECT_EQ(ch.Conf_request, c.result == Conf_request_result::Requested ? 1 : 0);
    Reset_tool_hand_over();
    Register_tool_windows(std::make_shared<Tool_services>(kv8));
    ch.Conf_request = 0;
    ch.Conf_write_contr = 0;
  }
}

struct Range_expect {
  KV8_write_code code;
  int32_t first, last;  // -1 for none
};

TEST(KV8_write_ranges, TheCommandsRangesFollowTheDeviceTable) {
  for (const int32_t n : {10, 20, 28}) {
    SCOPED_TRACE(n);
    Create_KV8_config(n);
    auto image = KV8_config();
    image->Resize_device_objects(0, 4, -1);
    image->Resize_device_objects(2, 3, -1);
    const int32_t area = 80 + 8 * n, t = n + 5;
    image->Set_current_device(2);
    const Range_expect cases[] = {
        {KV8_write_code::General, 3, 73},
        {KV8_write_code::Devices, 80, 80 + 8 * n - 1},
        {KV8_write_code::All_objects, area, area + 8 * t},
        {KV8_write_code::Device, area + 8 * 5, area + 8 * 5 + 8 * 3},
        {KV8_write_code::Formulas, area + 8 * t, area + 8 * t + 220},
        {KV8_write_code::Download_all, 3, 9000},
    };
    for (const Range_expect& c : cases) {
      SCOPED_TRACE(static_cast<int>(c.code));
      const auto r = KV8_transfer::Write_range(c.code, 9000);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->first, c.first);
      EXPECT_EQ(r->last, c.last);
    }
    image->Set_current_device(-1);
    EXPECT_FALSE(KV8_transfer::Write_range(KV8_write_code::Device)) << "no device is shown alone";
  }
  Reset_KV8_config();
}

}  // namespace
