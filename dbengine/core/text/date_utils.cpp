/*
 * Converts between floating-point day values, day-and-millisecond stamps and stored column values,
 * and answers calendar questions about them. DateTimeToTimeStamp is the base of the other
 * conversions, the differences and the range check: it rounds to a whole millisecond before
 * splitting off the day. The week functions build on IsoDayOfWeek and IsoWeek1Start. Nothing here
 * keeps state, so calls may come in any order.
 */
#include "dbengine/core/text/date_utils.h"

#include <cmath>
#include <cstdlib>

namespace ov::dbengine {
namespace {

// The moment as milliseconds from 1899-12-30 00:00 on one straight line.
int64_t Moment(TDateTime value) {
  const TOVDBTimeStamp ts = DateTimeToTimeStamp(value);
  // Before day 0 the raw values run backwards within a day, so they can't be subtracted directly:
  // -1.25 is 06:00 on 1899-12-29, which gives -86400000 + 21600000 = -64800000, 18 hours before
  // the origin.
  return (static_cast<int64_t>(ts.Date) - kDateDelta) * kMSecsPerDay + ts.Time;
}

// Counts full elapsed units, not calendar boundaries: 23:00 to 01:00 the next day is 0 days. The
// division cuts toward zero, and the result is negative when b is earlier.
int64_t Between(TDateTime a, TDateTime b, int64_t unit) { return (Moment(b) - Moment(a)) / unit; }

// The whole day of a date-time (the time of day dropped).
TDateTime DayOf(TDateTime value) {
  return static_cast<double>(DateTimeToTimeStamp(value).Date - kDateDelta);
}

constexpr int64_t kMSecsPerYear = 365 * kMSecsPerDay;
constexpr int32_t kLastCalendarDay = 3652059;  // day number of 9999-12-31
constexpr double kTimeStampRange = 1.0e7;      // beyond it DateTimeToTimeStamp reads 0

}  // namespace

TOVDBTimeStamp DateTimeToTimeStamp(TDateTime value) {
  if (!std::isfinite(value) || std::fabs(value) > kTimeStampRange) value = 0;
  // Division cuts toward zero and the time takes the absolute value, so only the day carries the
  // sign: -1.25 gives day -1 and 06:00, and -0.25 reads the same as 0.25.
  const auto ms = static_cast<int64_t>(std::llround(value * kMSecsPerDay));
  return {static_cast<int32_t>(ms / kMSecsPerDay + kDateDelta),
          static_cast<int32_t>(std::llabs(ms) % kMSecsPerDay)};
}

TDateTime TimeStampToDateTime(const TOVDBTimeStamp& ts) {
  const double day = static_cast<double>(ts.Date) - kDateDelta;
  const double time = static_cast<double>(ts.Time) / kMSecsPerDay;
  // The time moves away from zero on negative days, mirroring the split above: day -1 at 06:00
  // becomes -1.25, not -0.75.
  return day < 0 ? day - time : day + time;
}

int32_t DateTimeToStoredDate(TDateTime value) { return DateTimeToTimeStamp(value).Date; }

TDateTime StoredDateToDateTime(int32_t day) { return TimeStampToDateTime({day, 0}); }

int32_t DateTimeToStoredTime(TDateTime value) { return DateTimeToTimeStamp(value).Time; }

// Day kDateDelta makes the day part 0, leaving the bare fraction: 43200000 gives 0.5.
TDateTime StoredTimeToDateTime(int32_t msecs) { return TimeStampToDateTime({kDateDelta, msecs}); }

double DateTimeToStoredTimeStamp(TDateTime value) {
  const TOVDBTimeStamp ts = DateTimeToTimeStamp(value);
  return static_cast<double>(ts.Date) * kMSecsPerDay + ts.Time;
}

TDateTime StoredTimeStampToDateTime(double msecs) {
  // NaN or infinity becomes day value 0 at midnight, as in DateTimeToTimeStamp.
  if (!std::isfinite(msecs)) msecs = static_cast<double>(kDateDelta) * kMSecsPerDay;
  const auto ms = static_cast<int64_t>(std::llround(msecs));
  return TimeStampToDateTime({static_cast<int32_t>(ms / kMSecsPerDay),
                              static_cast<int32_t>(std::llabs(ms) % kMSecsPerDay)});
}

int64_t SecondsBetweenTimes(TDateTime a, TDateTime b) { return Between(a, b, 1000); }
int64_t MinutesBetweenTimes(TDateTime a, TDateTime b) { return Between(a, b, 60000); }
int64_t HoursBetweenTimes(TDateTime a, TDateTime b) { return Between(a, b, 3600000); }
int64_t DaysBetweenTimes(TDateTime a, TDateTime b) { return Between(a, b, kMSecsPerDay); }
int64_t WeeksBetweenTimes(TDateTime a, TDateTime b) { return Between(a, b, 7 * kMSecsPerDay); }

int IsoDayOfWeek(TDateTime date) { return (platform::DayOfWeek(date) + 5) % 7 + 1; }

bool IsCalendarDate(TDateTime value) {
  // Tested here first because DateTimeToTimeStamp would turn such a value into 0, which passes as
  // a valid date.
  if (!std::isfinite(value) || std::fabs(value) > kTimeStampRange) return false;
  const int32_t day = DateTimeToTimeStamp(value).Date;
  return day >= 1 && day <= kLastCalendarDay;
}

std::optional<int> DayOfYear(TDateTime date) {
  if (!IsCalendarDate(date)) return std::nullopt;
  const platform::DateTimeParts p = platform::DecodeDateTime(date);
  // The time must go first: 1899-12-29 06:00 is -1.25 and that January 1 is -363, so the cast
  // would cut 361.75 to 361 and give day 362 instead of 363.
  return static_cast<int>(DayOf(date) - platform::EncodeDate(p.year, 1, 1)) + 1;
}

TDateTime IsoWeek1Start(int year) {
  const TDateTime jan4 = platform::EncodeDate(year, 1, 4);
  // Steps back to the Monday of the week holding January 4, which may fall in the previous
  // December.
  return jan4 - (IsoDayOfWeek(jan4) - 1);
}

std::optional<int> IsoWeekNumber(TDateTime date) {
  if (!IsCalendarDate(date)) return std::nullopt;
  const TDateTime day = DayOf(date);
  const int year = platform::DecodeDateTime(date).year;
  TDateTime start = IsoWeek1Start(year);
  TDateTime nextJan4;
  // Late December can belong to next year's week 1, as 2024-12-30 does, and early January to the
  // previous year's last week: 2021-01-01 is 368 days after 2019-12-30, so week 53. The checks on
  // both sides keep the neighbouring year encodable.
  if (platform::TryEncodeDate(year + 1, 1, 4, nextJan4) && day >= IsoWeek1Start(year + 1))
    start = IsoWeek1Start(year + 1);
  else if (day < start && year > 1)
    start = IsoWeek1Start(year - 1);
  const auto offset = static_cast<int64_t>(day - start);
  return static_cast<int>((offset + 1 + 6) / 7);
}

// Codes 32 to 35 ask for the first to fourth such weekday of the month, 36 for the last. The
// weekday uses platform::DayOfWeek's numbering, not IsoDayOfWeek's.
bool IsWeekdayOccurrence(int code, int weekday, TDateTime date) {
  if (code < 32 || code > 36) return false;
  const platform::DateTimeParts p = platform::DecodeDateTime(date);
  const int days = platform::DaysInMonth(p.year, p.month);
  auto weekdayOf = [&](int d) { return platform::DayOfWeek(platform::EncodeDate(p.year, p.month, d)); };
  if (code == 36) {
    for (int d = days; d >= 1; --d)
      if (weekdayOf(d) == weekday) return d == p.day;
    return false;
  }
  const int wanted = code - 31;
  int seen = 0;
  for (int d = 1; d <= days; ++d) {
    if (weekdayOf(d) != weekday) continue;
    if (++seen == wanted) return d == p.day;
  }
  return false;
}

// Years count as 365 days, so 400 days split into 1 year and 35 days. A negative interval gives
// parts that are negative or zero.
int64_t IntervalYears(int64_t msecs) { return msecs / kMSecsPerYear; }
int64_t IntervalDays(int64_t msecs) { return msecs % kMSecsPerYear / kMSecsPerDay; }
int64_t IntervalHours(int64_t msecs) { return msecs % kMSecsPerDay / 3600000; }
int64_t IntervalMinutes(int64_t msecs) { return msecs % 3600000 / 60000; }
int64_t IntervalSeconds(int64_t msecs) { return msecs % 60000 / 1000; }
int64_t IntervalMilliseconds(int64_t msecs) { return msecs % 1000; }

}  // namespace ov::dbengine
