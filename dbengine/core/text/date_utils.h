// Date-time differences, calendar positions, interval parts and the stored
// forms of dates and times.
//
// A date-time is platform::TDateTime, a double of days since 1899-12-30 whose
// fraction is the time of day (counting forward from midnight also for days
// before 1899). The stored forms of the date and time column types:
//   FIELD_DATE       signed 32-bit day number, 0001-01-01 = 1 (date-time 0 is
//                    day 693,594)
//   FIELD_TIME       signed 32-bit milliseconds since midnight
//   FIELD_TIMESTAMP  double: day number * 86,400,000 + milliseconds
// Every function is reentrant.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/format.h"

namespace ov::dbengine {

using platform::TDateTime;

constexpr int32_t kDateDelta = 693594;  // day number of 1899-12-30
constexpr int64_t kMSecsPerDay = 86400000;

// Day number and milliseconds of the day, rounded to the millisecond.
struct TOVDBTimeStamp {
  int32_t Date;
  int32_t Time;
};
TOVDBTimeStamp DateTimeToTimeStamp(TDateTime value);
TDateTime TimeStampToDateTime(const TOVDBTimeStamp& ts);

int32_t DateTimeToStoredDate(TDateTime value);
TDateTime StoredDateToDateTime(int32_t day);
int32_t DateTimeToStoredTime(TDateTime value);
TDateTime StoredTimeToDateTime(int32_t msecs);
double DateTimeToStoredTimeStamp(TDateTime value);
TDateTime StoredTimeStampToDateTime(double msecs);

// B minus A in whole units, truncated toward zero.
int64_t SecondsBetweenTimes(TDateTime a, TDateTime b);
int64_t MinutesBetweenTimes(TDateTime a, TDateTime b);
int64_t HoursBetweenTimes(TDateTime a, TDateTime b);
int64_t DaysBetweenTimes(TDateTime a, TDateTime b);
int64_t WeeksBetweenTimes(TDateTime a, TDateTime b);

// Whether the date-time falls on a day of the years 1 to 9999, the days the
// calendar routines know. A stored date outside them (which only a damaged
// table holds), NaN and the infinities do not.
bool IsCalendarDate(TDateTime value);

// Monday 1 to Sunday 7.
int IsoDayOfWeek(TDateTime date);
// 1 for January 1; none for a date outside the calendar (IsCalendarDate),
// which callers give as NULL.
std::optional<int> DayOfYear(TDateTime date);
// The Monday of the week that holds January 4. REQUIRES: a year 1 to 9999.
TDateTime IsoWeek1Start(int year);
// None for a date outside the calendar, which callers give as NULL.
std::optional<int> IsoWeekNumber(TDateTime date);
// Weekday 1 (Sunday) to 7 (Saturday); Code 32 to 35: the first to fourth
// such weekday of Date's month, 36 the last; other codes give false.
bool IsWeekdayOccurrence(int code, int weekday, TDateTime date);

// Parts of a duration in milliseconds, each from the remainder of the one
// before: years of 365 days, days, hours, minutes, seconds, milliseconds.
int64_t IntervalYears(int64_t msecs);
int64_t IntervalDays(int64_t msecs);
int64_t IntervalHours(int64_t msecs);
int64_t IntervalMinutes(int64_t msecs);
int64_t IntervalSeconds(int64_t msecs);
int64_t IntervalMilliseconds(int64_t msecs);

}  // namespace ov::dbengine
