// Dates, times and numbers as the server formats and reads them.
//
// Dates are TDateTime (date_time.h). The formatting rules are those of the
// classic run-time library the server was written against: FormatDateTime
// with its "nn", "zzz" and "am/pm" tokens, FormatFloat with "#", "0" and ","
// placeholders, and Format with "%d", "%u", "%x" and "%s". Every call takes
// its settings explicitly or uses GlobalFormatSettings(); nothing here reads
// or changes the process locale (setlocale), so the results never depend on
// it.
#pragma once

#include <time.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/date_time.h"

namespace ov::platform {

// A text that is no valid number or date, an impossible date, or a format
// that does not match its arguments.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Calendar -------------------------------------------------------------

struct DateTimeParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, msec = 0;
};

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);  // 0 for a month outside 1..12

// Years 1 to 9999; false (and `out` untouched) for an impossible date.
bool TryEncodeDate(int year, int month, int day, TDateTime& out);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& out);
// Raise EConvertError "Invalid argument to date encode" / "... time encode".
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);
// The date plus the time of day, also for dates before 1899.
TDateTime EncodeDateTime(const DateTimeParts& parts);

// Rounded to the millisecond, as the run-time library does.
DateTimeParts DecodeDateTime(TDateTime value);
// 1 for Sunday to 7 for Saturday.
int DayOfWeek(TDateTime value);
// The local wall-clock time now.
TDateTime Now();
// The local wall-clock time at At (a CLOCK_REALTIME reading), as Now gives
// it. The broken-down local time of the last second asked is kept per
// thread, so calls within one second ask the time zone once.
TDateTime LocalTimeAt(const timespec& at);

// ---- Format settings ------------------------------------------------------

// What a locale says about dates, times and numbers. The format texts use
// the tokens of FormatDateTime; "/" and ":" in them stand for DateSeparator
// and TimeSeparator. A separator of '\0' is left out. Texts are Windows-1252.
struct TFormatSettings {
  char DateSeparator = '/';
  char TimeSeparator = ':';
  char DecimalSeparator = '.';
  char ThousandSeparator = ',';
  std::string ShortDateFormat = "M/d/yyyy";
  std::string LongDateFormat = "dddd, mmmm d, yyyy";
  std::string ShortTimeFormat = "h:mm AMPM";
  std::string LongTimeFormat = "h:mm:ss AMPM";
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
  std::array<std::string, 12> ShortMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::array<std::string, 12> LongMonthNames{"January", "February", "March",     "April",
                                             "May",     "June",     "July",      "August",
                                             "September", "October", "November", "December"};
  // Index 0 is Sunday.
  std::array<std::string, 7> ShortDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::array<std::string, 7> LongDayNames{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
};

// Fixed settings that no locale changes: "/" and ":" separators, "." and ",",
// "MM/dd/yyyy", "HH:mm:ss", English names, "AM" and "PM".
const TFormatSettings& InvariantFormatSettings();

// The settings of a POSIX locale, read with nl_langinfo_l without touching
// the process locale. An empty name is the environment's locale (LC_ALL,
// LC_TIME, LC_NUMERIC, LANG). False when the locale is not installed.
// POSIX locales have no long date format; it is made from the order of the
// short date ("dddd, mmmm d, yyyy", "dddd, d mmmm yyyy" or "yyyy mmmm d").
bool TryFormatSettingsFromLocale(const std::string& localeName, TFormatSettings& out);

// The settings of the system default locale, filled on first use. Every
// thread may read it; nothing changes it but LoadGlobalFormatSettings.
const TFormatSettings& GlobalFormatSettings();
// Fills GlobalFormatSettings() again from the environment's locale (the
// C locale when that is not installed). REQUIRES: no other thread formats
// with GlobalFormatSettings() meanwhile; it is meant for start-up.
void LoadGlobalFormatSettings();

// ---- Formatting -----------------------------------------------------------

// Tokens, letters in either case: c (short date, then long time unless the
// time is midnight), d dd ddd dddd ddddd (short date) dddddd (long date),
// m mm mmm mmmm (month; minutes right after an h token), yy yyyy, h hh,
// n nn, s ss, z zzz, t (short time) tt (long time), am/pm a/p (the format's
// own letters) ampm (TimeAMString/TimePMString) - any of these three makes
// the preceding h a 12-hour clock - / and : (the separators), "..." and
// '...' literal. Other characters are copied. An empty format is "c".
std::string FormatDateTime(std::string_view format, TDateTime value,
                           const TFormatSettings& settings);
std::string FormatDateTime(std::string_view format, TDateTime value);

// Sections "positive;negative;zero". In a section: 0 a digit always shown,
// # a digit shown when significant, the first . the decimal separator, a ,
// anywhere groups the integer part by thousands, "..." and '...' literal,
// other characters copied. Rounded half away from zero at 15 significant
// digits. An empty format gives the shortest general form.
std::string FormatFloat(std::string_view format, double value, const TFormatSettings& settings);
std::string FormatFloat(std::string_view format, double value);

// One argument of Format: an integer or a text (a char is a one-letter text).
class FormatArg {
 public:
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  FormatArg(T v)  // NOLINT(google-explicit-constructor)
      : isText_(false), int_(static_cast<int64_t>(v)), wide_(sizeof(T) > 4) {}
  FormatArg(bool v) : isText_(false), int_(v ? 1 : 0) {}  // NOLINT
  FormatArg(char c) : isText_(true), text_(&char_, 1), char_(c) {}  // NOLINT
  FormatArg(std::string_view s) : isText_(true), text_(s) {}   // NOLINT
  FormatArg(const std::string& s) : isText_(true), text_(s) {}  // NOLINT
  FormatArg(const char* s) : isText_(true), text_(s) {}  // NOLINT
  FormatArg(const FormatArg& other);
  FormatArg& operator=(const FormatArg&) = delete;

  bool isText() const { return isText_; }
  std::string_view text() const { return text_; }
  int64_t integer() const { return int_; }
  bool wide() const { return wide_; }  // a 64-bit integer

 private:
  bool isText_;
  std::string_view text_;
  int64_t int_ = 0;
  bool wide_ = false;
  char char_ = 0;
};

// Specifiers "%" [index ":"] ["-"] [width] ["." precision] type, width and
// precision also "*" (taken from the arguments); "%%" is a percent sign.
// d: decimal, the precision the least number of digits; u: unsigned decimal
// (a negative 32-bit integer counts as its unsigned value); x: upper-case
// hexadecimal, precision as for d; s: text, the precision the most
// characters. A width pads with blanks on the left, or on the right after
// "-". A missing or mismatched argument raises EConvertError.
std::string Format(std::string_view format, std::initializer_list<FormatArg> args);

// ---- Reading --------------------------------------------------------------

// An integer of 32 bits: blanks before it, an optional sign, decimal digits
// or "$"/"0x" and hexadecimal digits, nothing after it.
bool TryStrToInt(std::string_view text, int& out);
// The same for 64 bits.
bool TryStrToInt64(std::string_view text, int64_t& out);

// A date, a time of day, or a date followed by a time. The date is three
// numbers separated by DateSeparator, "/", "-" or "."; their order is that
// of ShortDateFormat, except that a first number of three or more digits is
// the year (year-month-day). A year below 100 falls within 50 years of now.
// The time is hours, optionally ":" minutes, ":" seconds and "." milliseconds
// (TimeSeparator or ":"), optionally followed by TimeAMString, TimePMString,
// "AM", "PM", "A" or "P". Blanks around the parts are ignored.
bool TryStrToDateTime(std::string_view text, const TFormatSettings& settings, TDateTime& out);
// A time of day alone, read as the time part above.
bool TryStrToTime(std::string_view text, const TFormatSettings& settings, TDateTime& out);

}  // namespace ov::platform
