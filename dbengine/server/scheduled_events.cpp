// The due test of each kind, the pass over the events, and the run of one
// event on its own thread.
#include "dbengine/server/scheduled_events.h"

#include <exception>
#include <vector>

#include "dbengine/core/text/date_utils.h"
#include "dbengine/server/server_log_sink.h"

namespace ov::dbengine {

namespace {

// Decides which scheduled events are due and runs one event per thread. RunDueEvents reads each
// event from the configuration and asks IsEventDue, which applies the time and date windows first
// and then the rule of the kind. Only the event's name goes to the callback. A thread made by
// TOVDBScheduledEventThread::Start marks that event running, calls the handler and records the
// result in the same configuration. The thread object counts itself into its group when
// constructed and out when destroyed, so WaitIdle covers its whole life.
int32_t DayNumber(TDateTime value) { return DateTimeToTimeStamp(value).Date; }
int32_t TimeOfDay(TDateTime value) { return DateTimeToTimeStamp(value).Time; }

bool InTimeWindow(const TOVDBEventSchedule& s, TDateTime now) {
  const int32_t t = TimeOfDay(now);
  // Both ends are inclusive, so StartTime must not be later than EndTime for a time to match.
  return t >= TimeOfDay(s.StartTime) && t <= TimeOfDay(s.EndTime);
}

bool InDateWindow(const TOVDBEventSchedule& s, TDateTime now) {
  const int32_t d = DayNumber(now);
  return d >= DayNumber(s.StartDate) && d <= DayNumber(s.EndDate);
}

bool MonthlyDayTest(const TOVDBEventSchedule& s, TDateTime now) {
  // With 31, a month of 30 days has no match and the event waits for a longer month.
  if (s.DayOfMonth >= 1 && s.DayOfMonth <= 31) return platform::DecodeDateTime(now).day == s.DayOfMonth;
  return IsWeekdayOccurrence(s.DayOfMonth, s.Weekday, now);  // false for 0 and above 36
}

}  // namespace

bool IsEventDue(const TOVDBEventSchedule& s, TDateTime lastRun, TDateTime now) {
  const bool windows = InTimeWindow(s, now) && InDateWindow(s, now);
  if (!windows) return false;
  switch (s.Kind) {
    case 0:  // once
      // A run that did not complete leaves the last run unchanged, so a one-time event stays due
      // until a run completes.
      return lastRun == 0;
    case 1:  // hours
      return HoursBetweenTimes(lastRun, now) >= s.Interval;
    case 2:  // days
      return DaysBetweenTimes(lastRun, now) >= s.Interval;
    case 3: {  // weeks, on the flagged weekdays
      const int weekday = platform::DayOfWeek(now);  // 1 Sunday
      // DayOfWeek counts from 1 and the flags from 0: a Wednesday is 4 and reads DaysOfWeek[3].
      return WeeksBetweenTimes(lastRun, now) >= s.Interval && s.DaysOfWeek[static_cast<size_t>(weekday - 1)] != 0;
    }
    case 4: {  // monthly, at most once a calendar day
      const int month = platform::DecodeDateTime(now).month;
      // Compares calendar days, so later passes on the matching day do not start the event again
      // once it has completed.
      return DayNumber(now) > DayNumber(lastRun) && s.Months[static_cast<size_t>(month - 1)] != 0 &&
             MonthlyDayTest(s, now);
    }
    case 5:  // minutes
      return MinutesBetweenTimes(lastRun, now) >= s.Interval;
    default:
      return false;
  }
}

void RunDueEvents(TOVDBServerConfiguration& configuration,
                  const std::function<void(const std::string& eventName)>& startEventThread) {
  std::vector<std::string> names;
  configuration.GetEventNames(names);
  for (const std::string& name : names) {
    std::string description;
    TOVDBEventSchedule schedule;
    TDateTime lastRun = 0;
    bool running = false;
    // The names are a copy taken earlier, so an event may have been deleted since; GetEvent then
    // returns false.
    if (!configuration.GetEvent(name, description, schedule, lastRun, running) || running) continue;
    if (IsEventDue(schedule, lastRun, configuration.Now())) startEventThread(name);
  }
}

// ---- The thread group ---------------------------------------------------------------

void TOVDBEventThreadGroup::Enter() {
  std::lock_guard<std::mutex> g(mutex_);
  ++alive_;
}

void TOVDBEventThreadGroup::Leave() {
  std::lock_guard<std::mutex> g(mutex_);
  if (--alive_ == 0) idle_.notify_all();
}

void TOVDBEventThreadGroup::WaitIdle() {
  std::unique_lock<std::mutex> g(mutex_);
  // The condition is tested before the first wait, so an empty group returns at once.
  idle_.wait(g, [this] { return alive_ == 0; });
}

int TOVDBEventThreadGroup::Alive() const {
  std::lock_guard<std::mutex> g(mutex_);
  return alive_;
}

// ---- One run ------------------------------------------------------------------------

TOVDBScheduledEventThread::TOVDBScheduledEventThread(TOVDBServerConfiguration& configuration,
                                                     TOVDBServerLogSink& log, TOVDBScheduledEventHandler handler,
                                                     std::shared_ptr<TOVDBEventThreadGroup> group,
                                                     std::string eventName)
    : TOVDBThread(tpLower),
      configuration_(configuration),
      log_(log),
      handler_(std::move(handler)),
      group_(std::move(group)),
      eventName_(std::move(eventName)) {
  // Counted here, before Resume, so a WaitIdle that follows Start cannot miss a thread that has
  // not begun.
  if (group_) group_->Enter();
}

TOVDBScheduledEventThread::~TOVDBScheduledEventThread() {
  TerminateAndWait();
  // Leaves last, after Execute has ended, because the owner may free the configuration and the log
  // once the count is zero.
  if (group_) group_->Leave();
}

void TOVDBScheduledEventThread::Start(TOVDBServerConfiguration& configuration, TOVDBServerLogSink& log,
                                      TOVDBScheduledEventHandler handler,
                                      std::shared_ptr<TOVDBEventThreadGroup> group, std::string eventName) {
  auto* thread = new TOVDBScheduledEventThread(configuration, log, std::move(handler), std::move(group),
                                               std::move(eventName));
  // Must be set before Resume, since a short run could end first; after Resume the pointer may
  // already be invalid.
  thread->SetFreeOnTerminate(true);
  thread->Resume();
}

void TOVDBScheduledEventThread::Execute() {
  const std::string& name = eventName_;
  // Also stores the start time that SetEventCompleted later copies into the last run.
  configuration_.SetEventRunning(name, true);
  try {
    log_.LogEvent(TOVDBLogEventType::Information, kLogCategoryScheduledEvents, "Scheduled event " + name + " started");
    bool completed = false;
    if (handler_) handler_(name, completed);
    if (completed) {
      configuration_.SetEventCompleted(name);
      log_.LogEvent(TOVDBLogEventType::Information, kLogCategoryScheduledEvents,
                    "Scheduled event " + name + " completed");
    } else {
      log_.LogEvent(TOVDBLogEventType::Warning, kLogCategoryScheduledEvents,
                    "Scheduled event " + name + " did not complete");
    }
  } catch (const std::exception& e) {
    // Catching here lets control reach the line below that clears the running mark; otherwise
    // later passes would keep skipping the event.
    log_.LogEvent(TOVDBLogEventType::Error, kLogCategoryScheduledEvents,
                  "Scheduled event " + name + " error [" + e.what() + "]");
  } catch (...) {
    log_.LogEvent(TOVDBLogEventType::Error, kLogCategoryScheduledEvents,
                  "Scheduled event " + name + " error [unknown exception]");
  }
  configuration_.SetEventRunning(name, false);
}

}  // namespace ov::dbengine
