// Scheduled events: the due test, the pass over all events, and the thread
// that runs one event by handing its name to the host.
//
// The server manager's 60-second timer calls RunDueEvents, which starts a
// TOVDBScheduledEventThread for every event that is due and not running. The
// thread marks the event running, calls the host's handler, records a
// completed run as the event's last run (so intervals count from start to
// start) and clears the mark. What an event does is the host's business.
//
// Schedule fields (TOVDBEventSchedule):
//   Kind        0 once, 1 every Interval hours, 2 every Interval days,
//               3 every Interval weeks on the flagged weekdays, 4 monthly on
//               the flagged months, 5 every Interval minutes
//   StartDate, EndDate   dates on which it may run (date parts, inclusive)
//   StartTime, EndTime   times of day at which it may run (inclusive)
//   DaysOfWeek  kind 3: non-zero = may run on that weekday, Sunday first
//   DayOfMonth  kind 4: 1-31 that day; 32-35 the first to fourth Weekday of
//               the month, 36 the last; 0 never
//   Weekday     kind 4 with 32-36: 1 Sunday .. 7 Saturday
//   Months      kind 4: non-zero = may run in that month, January first
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "dbengine/core/base/thread.h"
#include "dbengine/server/server_config.h"

namespace ov::dbengine {

class TOVDBServerLogSink;

// Whether the event is due at Now (local date and time) by its kind's rule;
// a running event is the caller's to skip.
bool IsEventDue(const TOVDBEventSchedule& schedule, TDateTime lastRun, TDateTime now);

// One pass: every event of the configuration that still exists, is not
// running and is due at the configuration's Now() is handed to
// StartEventThread, which must not wait for the run.
void RunDueEvents(TOVDBServerConfiguration& configuration,
                  const std::function<void(const std::string& eventName)>& startEventThread);

// The host's handler of one run: sets Completed when the run is done. An
// empty handler leaves it false.
using TOVDBScheduledEventHandler = std::function<void(const std::string& eventName, bool& completed)>;

// Counts the event threads that are still alive, so that their owner can
// wait for them before it frees what they use.
class TOVDBEventThreadGroup {
 public:
  void Enter();
  void Leave();
  // Waits until no thread of the group is alive.
  void WaitIdle();
  int Alive() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  int alive_ = 0;
};

// One run of one event, on a thread of its own at below-normal priority that
// frees itself at its end. The configuration, the sink and the group must
// outlive the thread (wait with the group).
class TOVDBScheduledEventThread final : public TOVDBThread {
 public:
  // Creates and starts the thread.
  static void Start(TOVDBServerConfiguration& configuration, TOVDBServerLogSink& log,
                    TOVDBScheduledEventHandler handler, std::shared_ptr<TOVDBEventThreadGroup> group,
                    std::string eventName);
  ~TOVDBScheduledEventThread() override;

 protected:
  void Execute() override;

 private:
  TOVDBScheduledEventThread(TOVDBServerConfiguration& configuration, TOVDBServerLogSink& log,
                            TOVDBScheduledEventHandler handler, std::shared_ptr<TOVDBEventThreadGroup> group,
                            std::string eventName);

  TOVDBServerConfiguration& configuration_;
  TOVDBServerLogSink& log_;
  TOVDBScheduledEventHandler handler_;
  std::shared_ptr<TOVDBEventThreadGroup> group_;
  std::string eventName_;
};

}  // namespace ov::dbengine
