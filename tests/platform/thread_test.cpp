/*
 * Checks the life of a thread object: creation without running, start, naming, termination by
 * request, a kept exception and self-deletion. The bodies run on real threads, so the tests use
 * WaitFor or an event before they look at results.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>

#include "platform/sync.h"
#include "tests/support/test_thread.h"

namespace ov::platform {
namespace {

using test::TestThread;

TEST(Thread, RunsNothingUntilStarted) {
  std::atomic<bool> ran{false};
  {
    TestThread t([&] { ran = true; }, /*start=*/false);
    EXPECT_NE(t.ThreadID(), 0u);
    EXPECT_NE(t.ThreadID(), CurrentThreadId());
    SleepMs(20);
    EXPECT_FALSE(ran);
  }  // destroyed without a start: Execute never runs
  EXPECT_FALSE(ran);
  TestThread t([&] { ran = true; }, false);
  t.Start();
  // A second Start on the same object must do no harm.
  t.Start();
  t.WaitFor();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(t.Finished());
}

TEST(Thread, CarriesItsNameToTheSystem) {
  char seen[32] = {};
  // The name is asked for from inside the thread, because pthread_self has to mean the new thread
  // and not the test's own.
  TestThread t([&] { ::pthread_getname_np(::pthread_self(), seen, sizeof seen); }, false);
  t.SetName("TUpdateOUTThread for modem 12");
  EXPECT_EQ(t.Name(), "TUpdateOUTThread for modem 12");
  t.Start();
  t.WaitFor();
  EXPECT_STREQ(seen, "TUpdateOUTThrea");  // the system keeps 15 characters
}

TEST(Thread, TerminateIsSeenByExecuteAndAnExceptionIsKept) {
  // The body needs the thread object, which does not exist until the constructor returns. Creating
  // it unstarted lets `self` be set before the body reads it.
  Thread* self = nullptr;
  TestThread t([&] {
    while (!self->Terminated()) SleepMs(1);
  }, false);
  self = &t;
  t.Start();
  t.Terminate();
  t.WaitFor();
  EXPECT_FALSE(t.FatalException());
  TestThread failing([] { throw std::runtime_error("boom"); });
  failing.WaitFor();
  ASSERT_TRUE(failing.FatalException());
  EXPECT_THROW(std::rethrow_exception(failing.FatalException()), std::runtime_error);
}

class SelfFreeingThread : public Thread {
 public:
  explicit SelfFreeingThread(Event& gone) : gone_(gone) {}
  // The event is set from the destructor, so the waiting test learns of the deletion itself and
  // not merely of the end of Execute.
  ~SelfFreeingThread() override { gone_.Set(); }

 protected:
  void Execute() override {
    while (!Terminated()) SleepMs(1);
  }

 private:
  // Held by reference: the event must outlive the thread object, which is deleted at a time the
  // test does not choose.
  Event& gone_;
};

TEST(Thread, FreesItselfWhenItEnds) {
  Event gone(true);
  auto* t = new SelfFreeingThread(gone);
  t->SetFreeOnTerminate(true);
  t->Start();
  t->Terminate();  // `t` may be deleted from here on
  EXPECT_EQ(WaitForSingleObject(gone, 10000), WAIT_OBJECT_0);
}

}  // namespace
}  // namespace ov::platform
