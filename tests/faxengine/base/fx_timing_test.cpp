/*
 * Tests tick arithmetic, tick timers and the delays built on them. Most tests put a FakeClock in
 * place of real time, so a timer moves only when a test or its helper thread advances the clock.
 * The delay tests also use the message queue: a delay with yield handles posted messages while it
 * waits and reports the last one, and one without yield leaves them queued.
 */
#include "faxengine/base/fx_timing.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/clock.h"
#include "platform/messages.h"
#include "tests/support/test_thread.h"

namespace ov::faxengine {
namespace {

using platform::FakeClock;
using test::TestThread;

constexpr platform::UINT kMsg = platform::WM_APP + 7;

TEST(Ticks, ConvertSecondsAndTicks) {
  // A second has 18.2 ticks and the fraction is dropped: 1 second gives 18, 10 seconds give 182.
  struct { int32_t secs, ticks; } toTicks[] = {{0, 0}, {1, 18}, {10, 182}, {60, 1092}};
  for (auto c : toTicks) EXPECT_EQ(SecsToTicks(c.secs), c.ticks) << c.secs;
  // The way back rounds to the nearest second: 9 / 18.2 is 0.49 and gives 0, 10 / 18.2 is 0.55 and
  // gives 1.
  struct { int32_t ticks, secs; } toSecs[] = {{0, 0}, {9, 0}, {10, 1}, {18, 1}, {182, 10}, {1092, 60}};
  for (auto c : toSecs) EXPECT_EQ(TicksToSecs(c.ticks), c.secs) << c.ticks;
}

TEST(TickTimer, LongRequestsAreCut) {
  FakeClock clock;
  TTickTimer t;
  NewTimer(t, 50000000);
  EXPECT_EQ(t.ExpireTicks - t.StartTicks, kMaxTimerTicks);
  NewTimerSecs(t, 10);
  EXPECT_EQ(t.ExpireTicks - t.StartTicks, 182);
}

TEST(TickTimer, ExpiresAtTheTickAfterItsLength) {
  // The start lies 10 ms into tick 100. Tick 103 begins only 155 ms later, short of the 165 ms
  // that three ticks last, so a timer ends one tick further on, at 104. By the same rule a length
  // of 0 ends at 101.
  FakeClock clock(55 * 100 + 10);  // inside tick 100
  TTickTimer zero, three;
  NewTimer(zero, 0);
  NewTimer(three, 3);
  clock.Set(55 * 101 - 1);  // still tick 100
  EXPECT_FALSE(TimerExpired(zero));
  clock.Advance(1);  // tick 101
  EXPECT_TRUE(TimerExpired(zero));
  clock.Set(55 * 103);
  EXPECT_FALSE(TimerExpired(three));
  clock.Set(55 * 104);
  EXPECT_TRUE(TimerExpired(three));
}

TEST(TickTimer, RunsOnTimeAcrossTheWrapOfTheMillisecondCount) {
  FakeClock clock((uint64_t(1) << 32) - 100);
  TTickTimer t;
  NewTimer(t, 5);
  const uint32_t before = MsTimerNow();
  // These 275 ms already carry the 32-bit count past its wrap, which was 100 ms away.
  clock.Advance(55 * 5);
  EXPECT_FALSE(TimerExpired(t));
  clock.Advance(55);
  EXPECT_LT(MsTimerNow(), before);  // the 32-bit count has wrapped meanwhile
  EXPECT_TRUE(TimerExpired(t));
}

class PumpTest : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::DestroyMessageWindow(window_);
    // Messages a test left queued are taken out here, or the next test would pump them.
    platform::MSG m;
    while (platform::PeekMessage(m)) {
    }
  }
  platform::HWND window_ = 0;
  int calls_ = 0;
};

TEST_F(PumpTest, PumpOneMessageCombinesMessageAndWindow) {
  window_ = platform::CreateMessageWindow([&](auto, auto, auto, auto) -> platform::LRESULT { return ++calls_; });
  EXPECT_EQ(PumpOneMessage(), 0);
  ASSERT_TRUE(platform::PostMessage(window_, kMsg, 0, 0));
  // The value is built from the message and the window, not from what the handler returned:
  // message 0x8007 for window 3 would give 0x00038007.
  EXPECT_EQ(PumpOneMessage(), static_cast<int32_t>((kMsg & 0xFFFF) | ((window_ & 0xFFFF) << 16)));
  EXPECT_EQ(calls_, 1);
}

TEST_F(PumpTest, DelayOfZeroTicksPumpsNothing) {
  window_ = platform::CreateMessageWindow([&](auto, auto, auto, auto) -> platform::LRESULT { return ++calls_; });
  ASSERT_TRUE(platform::PostMessage(window_, kMsg, 0, 0));
  EXPECT_EQ(DelayTicks(0, true), 0);
  EXPECT_EQ(DelayTicks(-5, true), 0);
  EXPECT_EQ(calls_, 0);
}

TEST_F(PumpTest, AWaitingQuitEndsTheDelayAndStaysQueued) {
  FakeClock clock;  // time stands still: only the quit can end the delay
  platform::PostQuitMessage(4);
  EXPECT_EQ(DelayTicks(1000, true), kPumpedQuit);
  platform::MSG m;
  ASSERT_TRUE(platform::PeekMessage(m));
  EXPECT_EQ(m.message, platform::WM_QUIT);
  EXPECT_EQ(m.wParam, 4u);
}

// A message arriving during the delay is handled; its handler moves the
// clock past the timer, so the delay returns that message's value.
TEST_F(PumpTest, DelayWithYieldServesMessagesAndReturnsTheLastOne) {
  FakeClock clock;
  window_ = platform::CreateMessageWindow([&](auto, auto, auto, auto) -> platform::LRESULT {
    ++calls_;
    // Three ticks for a delay of two, since a timer ends at the tick after its length.
    clock.Advance(3 * kTickMs);
    return 0;
  });
  TestThread poster([&] {
    // The pause lets DelayTicks begin waiting before the message arrives.
    platform::SleepMs(20);
    platform::PostMessage(window_, kMsg, 0, 0);
  });
  EXPECT_EQ(DelayTicks(2, true), static_cast<int32_t>((kMsg & 0xFFFF) | ((window_ & 0xFFFF) << 16)));
  EXPECT_EQ(calls_, 1);
}

TEST_F(PumpTest, DelayWithoutYieldLeavesMessagesAlone) {
  FakeClock clock;
  window_ = platform::CreateMessageWindow([&](auto, auto, auto, auto) -> platform::LRESULT { return ++calls_; });
  ASSERT_TRUE(platform::PostMessage(window_, kMsg, 0, 0));
  // The fake clock stands still otherwise, so this thread is what ends the delay.
  TestThread mover([&] {
    platform::SleepMs(20);
    clock.Advance(10 * kTickMs);
  });
  EXPECT_EQ(DelayTicks(3, false), 0);
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(DelayMs(0), 0u);
}

TEST(DelayMs, WaitsForTheClock) {
  FakeClock clock;
  std::atomic<bool> moved{false};
  TestThread mover([&] {
    platform::SleepMs(20);
    // Set before the clock moves, so that a delay ended by the clock finds it true.
    moved = true;
    clock.Advance(40);
  });
  EXPECT_EQ(DelayMs(40), 40u);
  EXPECT_TRUE(moved);
}

}  // namespace
}  // namespace ov::faxengine
