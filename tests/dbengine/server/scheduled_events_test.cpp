// Scheduled events on a fake clock: the due rule of every kind with its
// windows, the pass over the configuration's events, and runs on their own
// threads (completed, not completed, raising, never ending).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "dbengine/server/scheduled_events.h"
#include "tests/dbengine/server/server_test_support.h"

namespace ov::dbengine {
namespace {

using test::LogEntry;
using test::ServerConfigTest;
using Names = std::vector<std::string>;

// Seconds and milliseconds are fixed at zero, so two calls with the same arguments give the same
// value and the tests can compare times with EXPECT_EQ.
TDateTime At(int y, int m, int d, int h = 0, int mi = 0) { return platform::EncodeDateTime({y, m, d, h, mi, 0, 0}); }

// From 2026-01-01 to 2026-12-31, 08:00 to 18:00, every weekday and month.
TOVDBEventSchedule Window(uint8_t kind, uint16_t interval = 0) {
  TOVDBEventSchedule s;
  s.Kind = kind;
  s.Interval = interval;
  s.StartDate = At(2026, 1, 1, 13, 0);  // only the date part counts
  s.EndDate = At(2026, 12, 31);
  // Subtracting midnight of the same day leaves a bare fraction of a day, 8/24, just as 0.75 below
  // is 18/24 or 18:00.
  s.StartTime = At(1999, 5, 5, 8, 0) - At(1999, 5, 5);  // only the time of day counts
  s.EndTime = 0.75;
  s.DaysOfWeek.fill(1);
  s.Months.fill(1);
  return s;
}

// Values up to 31 name a plain day. In the cases below 32, 33 and 36 pick the first, second and
// last occurrence of the weekday, which counts from 1 for Sunday, so 2 is Monday and 6 is Friday.
TOVDBEventSchedule Monthly(uint8_t dayOfMonth, uint8_t weekday = 0) {
  TOVDBEventSchedule s = Window(4);
  s.DayOfMonth = dayOfMonth;
  s.Weekday = weekday;
  return s;
}

TEST(ScheduledEventDue, EveryKindAndWindow) {
  TOVDBEventSchedule mondayThursday = Window(3, 1);
  // This array counts from 0 for Sunday, so indexes 1 and 4 are Monday and Thursday, one less than
  // the Weekday numbers used by Monthly.
  mondayThursday.DaysOfWeek = {0, 1, 0, 0, 1, 0, 0};
  TOVDBEventSchedule noJuly = Monthly(31);
  // Months is indexed from 0, which makes 6 July.
  noJuly.Months[6] = 0;
  // The window runs from 18:00 to 08:00. It does not wrap past midnight: neither 20:00 nor 07:00
  // is due.
  TOVDBEventSchedule backwards = Window(0);
  backwards.StartTime = 0.75;
  backwards.EndTime = 1.0 / 3;

  // A lastRun of 0 stands for an event that has never run.
  struct Case {
    const char* name;
    TOVDBEventSchedule schedule;
    TDateTime lastRun, now;
    bool due;
  };
  // Both ends of the time window are inclusive. A weekly event needs its flagged weekday and a
  // full interval since the last run: after Monday 1 June, Thursday 4 June is too early and Monday
  // 8 June is due. A monthly 31 is not moved to the 30th in June. Friday 26 June is the last one
  // because 26 + 7 = 33 runs past the month, while the 19th still has a Friday after it.
  const Case cases[] = {
      {"once, never run", Window(0), 0, At(2026, 6, 3, 9), true},
      {"once, ran", Window(0), At(2026, 6, 2, 9), At(2026, 6, 3, 9), false},
      {"once, at the start time", Window(0), 0, At(2026, 6, 3, 8, 0), true},
      {"once, at the end time", Window(0), 0, At(2026, 6, 3, 18, 0), true},
      {"once, a minute before the window", Window(0), 0, At(2026, 6, 3, 7, 59), false},
      {"once, a minute after the window", Window(0), 0, At(2026, 6, 3, 18, 1), false},
      {"once, on the start date before its time", Window(0), 0, At(2026, 1, 1, 9), true},
      {"once, after the end date", Window(0), 0, At(2027, 1, 1, 9), false},
      {"once, before the start date", Window(0), 0, At(2025, 12, 31, 9), false},
      {"end time before start time", backwards, 0, At(2026, 6, 3, 20), false},
      {"end time before start time, early", backwards, 0, At(2026, 6, 3, 7), false},
      {"hours, one short", Window(1, 2), At(2026, 6, 3, 9), At(2026, 6, 3, 10, 59), false},
      {"hours, reached", Window(1, 2), At(2026, 6, 3, 9), At(2026, 6, 3, 11), true},
      {"days, a minute short", Window(2, 1), At(2026, 6, 3, 9), At(2026, 6, 4, 8, 59), false},
      {"days, reached", Window(2, 1), At(2026, 6, 3, 9), At(2026, 6, 4, 9), true},
      {"weeks, Monday run, Thursday", mondayThursday, At(2026, 6, 1, 9), At(2026, 6, 4, 9), false},
      {"weeks, Monday run, next Monday", mondayThursday, At(2026, 6, 1, 9), At(2026, 6, 8, 9), true},
      {"weeks, never run, Thursday", mondayThursday, 0, At(2026, 6, 4, 9), true},
      {"weeks, never run, Tuesday", mondayThursday, 0, At(2026, 6, 9, 9), false},
      {"monthly 31 in a 30-day month", Monthly(31), 0, At(2026, 6, 30, 9), false},
      {"monthly 31 on the 31st", Monthly(31), 0, At(2026, 7, 31, 9), true},
      {"monthly 31, month not flagged", noJuly, 0, At(2026, 7, 31, 9), false},
      {"monthly last Friday", Monthly(36, 6), 0, At(2026, 6, 26, 9), true},
      {"monthly last Friday, an earlier Friday", Monthly(36, 6), 0, At(2026, 6, 19, 9), false},
      {"monthly last Friday, the Saturday", Monthly(36, 6), 0, At(2026, 6, 27, 9), false},
      {"monthly last Friday, ran today", Monthly(36, 6), At(2026, 6, 26, 8, 30), At(2026, 6, 26, 17), false},
      {"monthly first Monday", Monthly(32, 2), 0, At(2026, 6, 1, 9), true},
      {"monthly second Monday", Monthly(33, 2), 0, At(2026, 6, 8, 9), true},
      {"monthly second Monday, the first", Monthly(33, 2), 0, At(2026, 6, 1, 9), false},
      {"monthly day 0", Monthly(0), 0, At(2026, 6, 1, 9), false},
      {"monthly day 37", Monthly(37, 2), 0, At(2026, 6, 1, 9), false},
      {"minutes, interval 0, just ran", Window(5, 0), At(2026, 6, 3, 9), At(2026, 6, 3, 9), true},
      {"minutes, one short", Window(5, 15), At(2026, 6, 3, 9), At(2026, 6, 3, 9, 14), false},
      {"minutes, reached", Window(5, 15), At(2026, 6, 3, 9), At(2026, 6, 3, 9, 15), true},
      {"minutes, last run in the future", Window(5, 15), At(2026, 6, 3, 10), At(2026, 6, 3, 9, 30), false},
      {"unknown kind", Window(6), 0, At(2026, 6, 3, 9), false},
  };
  for (const Case& c : cases) {
    // All cases share one EXPECT_EQ, so the trace is what tells which of them failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsEventDue(c.schedule, c.lastRun, c.now), c.due);
  }
}

class ScheduledEventsTest : public ServerConfigTest {
 protected:
  void SetUp() override {
    ServerConfigTest::SetUp();
    // The configuration asks this function for the time, also from event threads in the derived
    // fixture, so now_ is only read and written under clockMutex_.
    config_->SetClock([this] {
      std::lock_guard<std::mutex> g(clockMutex_);
      return now_;
    });
  }
  void SetNow(TDateTime t) {
    std::lock_guard<std::mutex> g(clockMutex_);
    now_ = t;
  }
  // Records the names a pass would start without running anything. No running flag or last run
  // changes here, so a kind 0 event shows up again in every pass within its window.
  Names Pass() {
    Names started;
    RunDueEvents(*config_, [&](const std::string& name) { started.push_back(name); });
    return started;
  }
  TDateTime LastRun(const std::string& name, bool* running = nullptr) {
    std::string description;
    TOVDBEventSchedule schedule;
    // Starting from -1 keeps a failed lookup from looking like 0, the value for never run.
    TDateTime lastRun = -1;
    bool r = false;
    EXPECT_TRUE(config_->GetEvent(name, description, schedule, lastRun, r));
    if (running) *running = r;
    return lastRun;
  }

  // Guards now_, which handlers may also move from their own threads through SetNow.
  std::mutex clockMutex_;
  TDateTime now_ = At(2026, 6, 3, 9);
};

// Drives the running and completed marks by hand, without threads. The expected names come in name
// order, not in the order the events were added.
TEST_F(ScheduledEventsTest, PassStartsTheDueEventsThatAreNotRunning) {
  ASSERT_TRUE(config_->AddEvent("b-every-minute", "", Window(5, 1)));
  ASSERT_TRUE(config_->AddEvent("A-once", "", Window(0)));
  ASSERT_TRUE(config_->AddEvent("c-monthly-31", "", Monthly(31)));
  EXPECT_EQ(Pass(), (Names{"A-once", "b-every-minute"}));

  // A run longer than its interval: not started again until it ends.
  ASSERT_TRUE(config_->SetEventRunning("b-every-minute", true));
  SetNow(At(2026, 6, 3, 9, 5));
  EXPECT_EQ(Pass(), (Names{"A-once"}));
  // The run ends without being marked completed, so no last run is recorded and the event is due
  // again at once.
  ASSERT_TRUE(config_->SetEventRunning("b-every-minute", false));
  EXPECT_EQ(Pass(), (Names{"A-once", "b-every-minute"}));

  // A completed run counts from its start.
  ASSERT_TRUE(config_->SetEventRunning("b-every-minute", true));
  SetNow(At(2026, 6, 3, 9, 7));
  // The run was marked running at 9:05 and the clock now says 9:07, yet the last run becomes 9:05.
  // With a one-minute interval the event is therefore due again at 9:07.
  ASSERT_TRUE(config_->SetEventCompleted("b-every-minute"));
  ASSERT_TRUE(config_->SetEventRunning("b-every-minute", false));
  EXPECT_EQ(LastRun("b-every-minute"), At(2026, 6, 3, 9, 5));
  EXPECT_EQ(Pass(), (Names{"A-once", "b-every-minute"}));

  // Outside the time window nothing is due.
  SetNow(At(2026, 6, 3, 19));
  EXPECT_EQ(Pass(), Names{});
  SetNow(At(2026, 7, 31, 9));
  EXPECT_EQ(Pass(), (Names{"A-once", "b-every-minute", "c-monthly-31"}));
}

// Both events are due when the pass begins, but the callback for the first deletes the second. The
// pass must look at each event again just before starting it, not trust a list taken earlier.
TEST_F(ScheduledEventsTest, DeletedDuringThePassIsSkipped) {
  ASSERT_TRUE(config_->AddEvent("first", "", Window(0)));
  ASSERT_TRUE(config_->AddEvent("second", "", Window(0)));
  Names started;
  RunDueEvents(*config_, [&](const std::string& name) {
    started.push_back(name);
    config_->DeleteEvent("second");
  });
  EXPECT_EQ(started, (Names{"first"}));
}

// Runs on event threads; a handler of the test decides how each run ends.
class ScheduledEventThread : public ScheduledEventsTest {
 protected:
  // The gate opens first, since WaitIdle would not return while a handler still waits there. The
  // base fixture is torn down last because event threads use the configuration and the log until
  // they end.
  void TearDown() override {
    Release();
    group_->WaitIdle();
    ServerConfigTest::TearDown();
  }
  // One pass that starts real event threads, then waits for them unless
  // told not to.
  void ThreadPass(const TOVDBScheduledEventHandler& handler, bool wait = true) {
    RunDueEvents(*config_, [&](const std::string& name) {
      TOVDBScheduledEventThread::Start(*config_, log_, handler, group_, name);
    });
    if (wait) group_->WaitIdle();
  }
  // The gate stays open once released, so later arrivals pass straight through and a second call
  // from TearDown changes nothing.
  void Release() {
    std::lock_guard<std::mutex> g(gateMutex_);
    open_ = true;
    gate_.notify_all();
  }
  void WaitAtGate() {
    std::unique_lock<std::mutex> g(gateMutex_);
    ++waiting_;
    // One condition variable serves two conditions, the gate opening and the number of arrivals,
    // so both sides use notify_all; notify_one could wake a thread whose condition is still false.
    gate_.notify_all();
    gate_.wait(g, [this] { return open_; });
  }
  void WaitForWaiters(int n) {
    std::unique_lock<std::mutex> g(gateMutex_);
    // The time limit turns a handler that never arrives into a failure instead of a hang.
    // ASSERT_TRUE leaves only this helper, not the test that called it.
    ASSERT_TRUE(gate_.wait_for(g, std::chrono::seconds(20), [&] { return waiting_ >= n; }));
  }
  static LogEntry Entry(TOVDBLogEventType type, const std::string& text) {
    return {type, kLogCategoryScheduledEvents, text};
  }

  std::shared_ptr<TOVDBEventThreadGroup> group_ = std::make_shared<TOVDBEventThreadGroup>();
  std::mutex gateMutex_;
  std::condition_variable gate_;
  // Both open_ and waiting_ are guarded by gateMutex_. The count only grows: it tells how many
  // handlers have arrived, not how many are still blocked.
  bool open_ = false;
  int waiting_ = 0;
};

TEST_F(ScheduledEventThread, CompletedRunsRecordTheirStartAndKindZeroRunsOnce) {
  ASSERT_TRUE(config_->AddEvent("Once", "", Window(0)));
  // Plain variables are enough here because the test touches them only after ThreadPass has waited
  // for the event threads; a pass that does not wait needs an atomic, as with stuckRuns below.
  int runs = 0;
  bool complete = false;
  auto handler = [&](const std::string& name, bool& completed) {
    EXPECT_EQ(name, "Once");
    ++runs;
    SetNow(At(2026, 6, 3, 9, 40));  // a long run: the last run is its start
    completed = complete;
  };
  ThreadPass(handler);
  ThreadPass(handler);  // not completed: due again
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(LastRun("Once"), 0);
  SetNow(At(2026, 6, 3, 10));
  complete = true;
  // This run starts at 10:00 and its handler then sets the clock to 9:40, so a last run of 10:00
  // can only come from the start.
  ThreadPass(handler);
  EXPECT_EQ(runs, 3);
  bool running = true;
  EXPECT_EQ(LastRun("Once", &running), At(2026, 6, 3, 10));
  EXPECT_FALSE(running);
  ThreadPass(handler);
  EXPECT_EQ(runs, 3);
  // Reading through a second configuration object shows that the last run does not live only in
  // the memory of config_.
  EXPECT_EQ(MakeConfig()->Snapshot().Events.Find("Once")->LastRun, At(2026, 6, 3, 10));  // saved
  using T = TOVDBLogEventType;
  // Three runs give two entries each, and the fourth pass adds none. The order is fixed because
  // each pass waits for its run to end.
  EXPECT_EQ(log_.Entries(), (std::vector<LogEntry>{
                                Entry(T::Information, "Scheduled event Once started"),
                                Entry(T::Warning, "Scheduled event Once did not complete"),
                                Entry(T::Information, "Scheduled event Once started"),
                                Entry(T::Warning, "Scheduled event Once did not complete"),
                                Entry(T::Information, "Scheduled event Once started"),
                                Entry(T::Information, "Scheduled event Once completed"),
                            }));
}

TEST_F(ScheduledEventThread, RaisingAndMissingHandlers) {
  ASSERT_TRUE(config_->AddEvent("Raiser", "", Window(5, 0)));
  ThreadPass([](const std::string&, bool& completed) {
    // Set before the throw on purpose: the exception outweighs the flag, so the last run stays 0
    // and an error is logged in place of a completion.
    completed = true;
    throw std::runtime_error("disk full");
  });
  bool running = true;
  EXPECT_EQ(LastRun("Raiser", &running), 0);
  EXPECT_FALSE(running);
  ThreadPass(nullptr);  // no handler: never completes
  EXPECT_EQ(LastRun("Raiser", &running), 0);
  EXPECT_FALSE(running);
  using T = TOVDBLogEventType;
  EXPECT_EQ(log_.Entries(), (std::vector<LogEntry>{
                                Entry(T::Information, "Scheduled event Raiser started"),
                                Entry(T::Error, "Scheduled event Raiser error [disk full]"),
                                Entry(T::Information, "Scheduled event Raiser started"),
                                Entry(T::Warning, "Scheduled event Raiser did not complete"),
                            }));
}

TEST_F(ScheduledEventThread, ARunThatNeverEndsIsNotStartedAgain) {
  ASSERT_TRUE(config_->AddEvent("Stuck", "", Window(5, 0)));
  ASSERT_TRUE(config_->AddEvent("Other", "", Window(5, 0)));
  // Atomic because the test reads it while event threads may still be running.
  std::atomic<int> stuckRuns{0};
  auto handler = [&](const std::string& name, bool& completed) {
    if (name == "Stuck") {
      ++stuckRuns;
      WaitAtGate();
    }
    completed = true;
  };
  ThreadPass(handler, false);
  // Stuck must be inside its handler before the clock moves on, so that its start is surely taken
  // at 9:00.
  WaitForWaiters(1);
  // Interval 0 makes Stuck due in all three passes; only its running flag holds it back.
  for (int i = 1; i <= 3; ++i) {
    SetNow(At(2026, 6, 3, 9, i));
    ThreadPass(handler, false);
  }
  bool running = false;
  LastRun("Stuck", &running);
  EXPECT_TRUE(running);
  EXPECT_EQ(stuckRuns.load(), 1);
  Release();
  // The completion is recorded after the handler returns, so the test waits for the threads before
  // reading it. The clock stands at 9:03 by then, but the last run is the 9:00 start.
  group_->WaitIdle();
  EXPECT_EQ(LastRun("Stuck", &running), At(2026, 6, 3, 9));
  EXPECT_FALSE(running);
  EXPECT_EQ(stuckRuns.load(), 1);
}

}  // namespace
}  // namespace ov::dbengine
