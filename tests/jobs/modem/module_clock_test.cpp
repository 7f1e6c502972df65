/*
 * Runs the system clock against the real message loop: a timer must stay silent until enabled,
 * repeat, and stop when disabled, and a tick wait must dispatch messages posted to the same
 * thread.
 */
#include "jobs/modem/module_clock.h"

#include <gtest/gtest.h>

#include "platform/messages.h"

namespace ov::jobs {
namespace {

TEST(SystemModuleClock, TimersFireWhileEnabledAndWaitsServeMessages) {
  TModuleClock& clock = SystemModuleClock();
  int fired = 0;
  auto timer = clock.NewTimer(20, [&] { ++fired; });
  EXPECT_FALSE(timer->Enabled()) << "made disabled";
  timer->SetEnabled(true);
  ASSERT_TRUE(platform::PumpMessagesUntil([&] { return fired >= 2; }, 5000)) << "it repeats";
  timer->SetEnabled(false);
  const int stopped = fired;
  // The predicate stays false, so the pump runs to its timeout and gives a timer that is still
  // live the chance to fire.
  platform::PumpMessagesUntil([] { return false; }, 100);
  EXPECT_EQ(fired, stopped);

  // A wait serves the thread's posts meanwhile.
  bool served = false;
  const platform::HWND w = platform::CreateMessageWindow(
      [&](platform::HWND, platform::UINT, platform::WPARAM, platform::LPARAM) -> platform::LRESULT {
        served = true;
        return 0;
      });
  ASSERT_TRUE(platform::PostMessage(w, platform::WM_APP + 1, 0, 0));
  clock.DelayTicks(2);
  EXPECT_TRUE(served);
  platform::DestroyMessageWindow(w);
}

}  // namespace
}  // namespace ov::jobs
