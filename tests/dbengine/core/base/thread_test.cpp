/*
 * Checks the life of engine threads, the stack that pools them and the timers built on them. A
 * thread is created suspended, runs its body after Resume and ends by returning, by throwing or by
 * being told to terminate. The timer tests go one level up, where a thread exists only while
 * interval, enabled state and handler allow it. Kernel thread IDs show which thread ran a
 * callback, and conditions that must come true are mostly awaited with a generous bound.
 */
#include "dbengine/core/base/thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "dbengine/core/base/synchronisation.h"
#include "dbengine/core/base/thread_stack.h"
#include "dbengine/core/base/thread_timer.h"

namespace ov::dbengine {
namespace {

using namespace std::chrono_literals;
constexpr auto kLongWait = 10s;  // bound for what must happen

// Runs a function as Execute; started by its creator.
class FunctionThread : public TOVDBThread {
 public:
  // The base constructor already creates the thread, before body_ is set. Execute can't run too
  // early only because the thread stays suspended until Resume.
  explicit FunctionThread(std::function<void(FunctionThread&)> body, uint8_t priority = tpNormal)
      : TOVDBThread(priority), body_(std::move(body)) {}
  // The wait has to happen here and not just in a base destructor: Execute and body_ belong to
  // this class and would be gone by then. onDestroyed runs on whichever thread deletes the object.
  ~FunctionThread() override {
    TerminateAndWait();
    if (onDestroyed) onDestroyed();
  }
  using TOVDBThread::SetReturnValue;
  std::function<void()> onDestroyed;

 protected:
  void Execute() override { body_(*this); }

 private:
  std::function<void(FunctionThread&)> body_;
};

// Has no end of its own, so a test that gets past it proves that termination was requested.
void LoopUntilTerminated(FunctionThread& self) {
  while (!self.Terminated()) std::this_thread::sleep_for(1ms);
}

TEST(Thread, RunsAfterResumeAndEndsWithItsReturnValue) {
  std::promise<uint32_t> ranOn;
  FunctionThread thread([&](FunctionThread& self) {
    ranOn.set_value(static_cast<uint32_t>(gettid()));
    self.SetReturnValue(42);
  });
  // The thread exists and has its ID before Resume, although Execute hasn't begun.
  EXPECT_TRUE(thread.Started());
  EXPECT_NE(thread.ThreadID(), 0u);
  auto ran = ranOn.get_future();
  EXPECT_EQ(ran.wait_for(20ms), std::future_status::timeout) << "created suspended";
  thread.Resume();
  ASSERT_EQ(ran.wait_for(kLongWait), std::future_status::ready);
  EXPECT_EQ(ran.get(), thread.ThreadID());
  EXPECT_EQ(thread.WaitFor(), 42u);
  EXPECT_EQ(thread.WaitFor(), 42u) << "a second wait gives the same code";
  EXPECT_TRUE(thread.Finished());
}

TEST(Thread, AnExceptionInExecuteStillEndsTheThreadProperly) {
  std::atomic<bool> notified{false};
  std::atomic<uint32_t> notifiedOn{0};
  FunctionThread thread([](FunctionThread& self) {
    // Set before the throw, so the 7 below shows that an exception leaves the return value alone.
    self.SetReturnValue(7);
    throw std::runtime_error("boom");
  });
  // Must be assigned before Resume, since the thread could otherwise end before the handler is
  // there. WaitFor returns only after the handler has run, which is why the flags can be checked
  // directly.
  thread.OnTerminate = [&](TOVDBThread* sender) {
    notifiedOn = static_cast<uint32_t>(gettid());
    notified = sender == &thread;
  };
  thread.Resume();
  EXPECT_EQ(thread.WaitFor(), 7u);
  EXPECT_TRUE(notified.load());
  EXPECT_EQ(notifiedOn.load(), thread.ThreadID()) << "OnTerminate runs on the ending thread";
  EXPECT_TRUE(thread.Finished());
}

TEST(Thread, DestructorTerminatesAndWaitsForARunningThread) {
  std::atomic<bool> looping{false};
  std::atomic<bool> leftLoop{false};
  {
    FunctionThread thread([&](FunctionThread& self) {
      looping = true;
      LoopUntilTerminated(self);
      leftLoop = true;
    });
    // The loop after this waits until Execute is under way, so the closing brace destroys a thread
    // that is really running.
    thread.Resume();
    while (!looping) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(leftLoop.load());
}

TEST(Thread, DestroyingAFinishedOrNeverResumedThreadDoesNotWait) {
  { FunctionThread never([](FunctionThread&) { ADD_FAILURE() << "Execute of a thread never resumed"; }); }

  auto* thread = new FunctionThread([](FunctionThread&) {});
  thread->Resume();
  thread->WaitFor();
  ASSERT_TRUE(thread->Finished());
  delete thread;
}

TEST(Thread, FreesItselfWhenToldTo) {
  std::promise<uint32_t> destroyedOn;
  auto* thread = new FunctionThread([](FunctionThread&) {});
  thread->SetFreeOnTerminate(true);
  thread->onDestroyed = [&] { destroyedOn.set_value(static_cast<uint32_t>(gettid())); };
  // Read before Resume, because from then on the thread may delete its own object at any moment.
  const uint32_t id = thread->ThreadID();
  thread->Resume();  // not touched again
  auto destroyed = destroyedOn.get_future();
  ASSERT_EQ(destroyed.wait_for(kLongWait), std::future_status::ready);
  EXPECT_EQ(destroyed.get(), id) << "freed by the ending thread itself";
}

TEST(Thread, APriorityThatCannotBeSetRaisesTheThreadError) {
  try {
    // The constructor throws for priority 7, so no object comes into being and FAIL is not
    // reached.
    FunctionThread thread([](FunctionThread&) {}, 7);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Thread error: Invalid argument (22)");
  }
  // Zero is the success result of the pthread functions and raises nothing.
  EXPECT_NO_THROW(TOVDBThread::CheckThreadError(0));
  FunctionThread lower([](FunctionThread&) {}, tpLower);
  EXPECT_EQ(lower.Priority(), tpLower);
  lower.Resume();
}

TEST(ThreadStack, ClearEndsAndFreesPooledThreads) {
  TOVDBThreadStack stack;
  EXPECT_EQ(stack.Pop(), nullptr);
  std::atomic<int> looping{0};
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    auto* thread = new FunctionThread([&](FunctionThread& self) {
      ++looping;
      LoopUntilTerminated(self);
      ++ended;
    });
    thread->SetFreeOnTerminate(true);  // Clear takes this back
    thread->Resume();
    stack.Push(thread);
  }
  EXPECT_EQ(stack.Count(), 3);
  while (looping < 3) std::this_thread::sleep_for(1ms);  // idle threads waiting for work
  // Pop hands the thread out without ending it, so it can go back on the stack and Clear still
  // finds three.
  TOVDBThread* top = stack.Pop();
  stack.Push(top);
  stack.Clear();
  EXPECT_EQ(stack.Count(), 0);
  // Checked without waiting: Clear must have seen every body finish before it returned. The bodies
  // also use these local counters by reference.
  EXPECT_EQ(ended.load(), 3);
}

// ---------------------------------------------------------------------------
// Thread timers.

class TimerProbe {
 public:
  // Called on the timer's thread while the test reads from its own, so both fields are touched
  // only under the mutex.
  void Tick(TOVDBThreadTimer*) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++ticks_;
    lastThread_ = static_cast<uint32_t>(gettid());
    changed_.notify_all();
  }
  TOVDBThreadTimer::TTimerEvent Handler() {
    // Captures this, so the probe must outlive the timer. The tests declare the probe first, and
    // the timer is therefore destroyed before it.
    return [this](TOVDBThreadTimer* t) { Tick(t); };
  }
  bool WaitForTicks(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also counts ticks that came before the wait began, and a timeout gives false
    // instead of a hang.
    return changed_.wait_for(lock, kLongWait, [&] { return ticks_ >= count; });
  }
  int Ticks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ticks_;
  }
  uint32_t LastThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastThread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int ticks_ = 0;
  uint32_t lastThread_ = 0;
};

TEST(ThreadTimer, RunsAThreadOnlyWithIntervalEnabledAndHandler) {
  TimerProbe probe;
  TOVDBThreadTimer timer;
  EXPECT_EQ(timer.IntervalMs(), 1000u);
  EXPECT_FALSE(timer.Enabled());
  timer.SetOnTimer(probe.Handler());
  EXPECT_EQ(timer.Thread(), nullptr) << "not enabled";
  timer.SetInterval(0);
  timer.SetEnabled(true);
  EXPECT_EQ(timer.Thread(), nullptr) << "interval 0";
  timer.SetOnTimer(nullptr);
  timer.SetInterval(5);
  EXPECT_EQ(timer.Thread(), nullptr) << "no handler";
  // The last of the three conditions to be met starts the thread, whichever setter supplies it.
  timer.SetOnTimer(probe.Handler());
  ASSERT_NE(timer.Thread(), nullptr);
  EXPECT_EQ(timer.Thread()->Priority(), tpLower);

  ASSERT_TRUE(probe.WaitForTicks(3));
  EXPECT_EQ(probe.LastThread(), timer.Thread()->ThreadID()) << "OnTimer runs on the timer thread";
  EXPECT_NE(probe.LastThread(), static_cast<uint32_t>(gettid()));

  timer.SetEnabled(false);
  EXPECT_EQ(timer.Thread(), nullptr);
  // Taken after the timer was disabled. The 20 ms that follow span four intervals of 5 ms, enough
  // for a surviving thread to show itself.
  const int ticks = probe.Ticks();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(probe.Ticks(), ticks) << "a disabled timer does not fire";
}

TEST(ThreadTimer, RestartsOnAChangeOnly) {
  TimerProbe probe;
  TOVDBThreadTimer timer;
  timer.SetInterval(5);
  timer.SetOnTimer(probe.Handler());
  timer.SetEnabled(true);
  const TOVDBTimerThread* first = timer.Thread();
  ASSERT_NE(first, nullptr);
  // Kept besides the pointer, because a restarted thread's object could land at the same address.
  const uint32_t firstId = first->ThreadID();

  timer.SetInterval(5);
  timer.SetEnabled(true);
  EXPECT_EQ(timer.Thread(), first);
  EXPECT_EQ(timer.Thread()->ThreadID(), firstId) << "the same values do not restart";

  timer.SetInterval(8);
  ASSERT_NE(timer.Thread(), nullptr);
  EXPECT_NE(timer.Thread()->ThreadID(), firstId) << "a new interval starts a new thread";
  EXPECT_EQ(timer.Thread()->IntervalMs(), 8u);
  const uint32_t secondId = timer.Thread()->ThreadID();
  // Counted from the present total, since ticks of the first thread are already in it.
  ASSERT_TRUE(probe.WaitForTicks(probe.Ticks() + 2));
  EXPECT_EQ(probe.LastThread(), secondId);

  timer.Restart();
  EXPECT_NE(timer.Thread()->ThreadID(), secondId);
  ASSERT_TRUE(probe.WaitForTicks(probe.Ticks() + 1)) << "fires again after a restart";
}

TEST(ThreadTimer, DestructorStopsTheThreadPromptly) {
  TimerProbe probe;
  auto timer = std::make_unique<TOVDBThreadTimer>();
  timer->SetInterval(OVDB_INFINITE - 1);  // it would never fire by itself
  timer->SetOnTimer(probe.Handler());
  timer->SetEnabled(true);
  ASSERT_NE(timer->Thread(), nullptr);
  timer.reset();  // Stop wakes the thread; nothing waits an interval
  EXPECT_EQ(probe.Ticks(), 0);
}

}  // namespace
}  // namespace ov::dbengine
