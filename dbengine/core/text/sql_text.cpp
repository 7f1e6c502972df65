/*
 * Converts dates, times, Booleans, floating point numbers and currency between values and text, in
 * the fixed SQL form and in a form the caller describes. The number readers share one splitting
 * step and differ in how they build the value from the digits. The format-driven readers first
 * reduce the format to a field order and a separator, then cut the text and match part to field by
 * position. The in-place converters at the end wrap these readers and writers, turn their
 * exceptions into a false result and overwrite the caller's buffer. No state is kept between
 * calls, but a year completed without a given current year depends on the clock.
 */
#include "dbengine/core/text/sql_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "dbengine/core/text/date_utils.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/core/text/text_utils.h"
#include "platform/text.h"

namespace ov::dbengine {
namespace {

using platform::EConvertError;

// Being noreturn, this lets the readers end on a failure path without a return value and leave
// their result variable unset until a conversion succeeds.
[[noreturn]] void Fail(const char* what, std::string_view text) {
  throw EConvertError("'" + std::string(text) + "' is not a valid " + what);
}

// The platform's integer conversion.
bool ToInt(std::string_view s, int& out) { return platform::TryStrToInt(s, out); }

// Text of the date-time 0 in a stored form, for failed conversions.
void StoreZeroDateTime(void* buffer, uint8_t fieldType) {
  // A timestamp is stored as an 8-byte double, a date or a time as a 4-byte integer. The bytes go
  // in through memcpy because the buffer is untyped and may not be aligned for either type.
  if (fieldType == FIELD_TIMESTAMP) {
    const double v = DateTimeToStoredTimeStamp(0);
    std::memcpy(buffer, &v, sizeof v);
  } else {
    const int32_t v = fieldType == FIELD_DATE ? DateTimeToStoredDate(0) : DateTimeToStoredTime(0);
    std::memcpy(buffer, &v, sizeof v);
  }
}

// Each branch finishes its conversion before it touches the buffer, so an exception from the
// conversion leaves the old bytes for the caller's handler to replace.
void StoreDateTime(void* buffer, uint8_t fieldType, TDateTime value) {
  if (fieldType == FIELD_TIMESTAMP) {
    const double v = DateTimeToStoredTimeStamp(value);
    std::memcpy(buffer, &v, sizeof v);
  } else {
    const int32_t v = fieldType == FIELD_DATE ? DateTimeToStoredDate(value) : DateTimeToStoredTime(value);
    std::memcpy(buffer, &v, sizeof v);
  }
}

bool IsDateTimeType(uint8_t t) { return t == FIELD_DATE || t == FIELD_TIME || t == FIELD_TIMESTAMP; }

// The terminator needs room too: a date of 10 characters takes 11 bytes. When the text does not
// fit, nothing is written and the caller decides what the buffer holds.
bool PutText(void* buffer, size_t bufferSize, const std::string& text) {
  if (text.size() + 1 > bufferSize) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

// A date and a time of day as one date-time (the time counts forward from
// midnight also before 1899).
TDateTime Combine(TDateTime date, TDateTime time) { return date < 0 ? date - time : date + time; }

int CurrentYear() { return platform::DecodeDateTime(platform::Now()).year; }

// ---- Number texts ----------------------------------------------------------------

// Sign, digits and exponent of a number text: [blanks] [+|-] digits
// [sep digits] [(E|e) [+|-] digits] [blanks], at least one digit.
struct NumberParts {
  bool negative = false;
  std::string digits;  // integer and fraction digits, no separator
  // Counts into digits, so "12.5" gives digits "125" with pointAt 2, and the number of fraction
  // digits is digits.size() - pointAt.
  int pointAt = 0;     // digits before the separator
  int exponent = 0;
};

// The digits are appended to out, so it must be a fresh NumberParts. On false it may be partly
// filled and is not to be used. Grouping characters are not accepted: with '.' as the separator,
// "1,000" stops at the comma and fails.
bool SplitNumber(std::string_view text, char decimalChar, NumberParts& out) {
  std::string_view s = TrimBlanks(text);
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) out.negative = s[i++] == '-';
  bool seenPoint = false;
  // A second separator ends this loop like any foreign character, so "1.2.3" leaves ".3" over and
  // is refused by the final length check.
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      out.digits += s[i];
      if (!seenPoint) ++out.pointAt;
    } else if (s[i] == decimalChar && !seenPoint) {
      seenPoint = true;
    } else {
      break;
    }
  }
  if (out.digits.empty()) return false;
  if (i < s.size() && (s[i] == 'E' || s[i] == 'e')) {
    ++i;
    bool negExp = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negExp = s[i++] == '-';
    // An exponent letter must be followed by something: "1E" and "1E+" are refused here, and "1Ex"
    // by the final check because the x is left over.
    if (i >= s.size()) return false;
    // The value stops growing once it reaches 100000, while the loop still consumes the remaining
    // digits. That keeps an exponent of any length within int, and its real size no longer matters
    // at that magnitude.
    long e = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
      if (e < 100000) e = e * 10 + (s[i] - '0');
    out.exponent = static_cast<int>(negExp ? -e : e);
  }
  return i == s.size();
}

// Starts from the invariant settings so that only the decimal character differs and no regional
// setting reaches the number text.
platform::TFormatSettings WithDecimal(char decimalChar) {
  platform::TFormatSettings s = platform::InvariantFormatSettings();
  s.DecimalSeparator = decimalChar;
  return s;
}

}  // namespace

// ---- Dates and times ----------------------------------------------------------------

std::string DateToSqlText(TDateTime date) {
  const platform::DateTimeParts p = platform::DecodeDateTime(date);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", p.year, p.month, p.day);
  return buf;
}

// Seconds are written as soon as the milliseconds are not 0, because the reader looks for
// milliseconds only behind a seconds part. The number after the point is a plain count: 5 ms past
// nine gives "09:00:00.5", which SqlTextToTime reads back as 5 ms, not as half a second.
std::string TimeToSqlText(bool use24Hour, TDateTime time) {
  const platform::DateTimeParts p = platform::DecodeDateTime(time);
  int hour = p.hour;
  // Hours 0 and 12 both show as 12 and are told apart by the suffix: 0 gives "12 AM", 12 gives "12
  // PM" and 13 gives "01 PM".
  if (!use24Hour) hour = hour % 12 == 0 ? 12 : hour % 12;
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%02d:%02d", hour, p.minute);
  if (p.second != 0 || p.msec != 0) n += std::snprintf(buf + n, sizeof buf - n, ":%02d", p.second);
  if (p.msec != 0) n += std::snprintf(buf + n, sizeof buf - n, ".%d", p.msec);
  if (!use24Hour) std::snprintf(buf + n, sizeof buf - n, p.hour < 12 ? " AM" : " PM");
  return buf;
}

std::string DateTimeToSqlText(bool use24Hour, TDateTime dateTime) {
  return DateToSqlText(dateTime) + " " + TimeToSqlText(use24Hour, dateTime);
}

// Splits at the first two dashes and gives all that follows to the day, so a third dash ends up in
// the day text. Ranges such as month 13 or day 30 in February are left to TryEncodeDate.
TDateTime SqlTextToDate(std::string_view text) {
  std::string_view s = text;
  size_t dash = s.find('-');
  if (dash == std::string_view::npos) Fail("date", text);
  int year, month, day;
  if (!ToInt(s.substr(0, dash), year)) Fail("date", text);
  s.remove_prefix(dash + 1);
  dash = s.find('-');
  if (dash == std::string_view::npos || !ToInt(s.substr(0, dash), month) ||
      !ToInt(s.substr(dash + 1), day))
    Fail("date", text);
  TDateTime out;
  if (!platform::TryEncodeDate(year, month, day, out)) Fail("date", text);
  return out;
}

// Needs at least hour and minute; seconds and milliseconds default to 0. A marker is looked for
// whatever the text looks like, so the 24-hour and the 12-hour form are both read without a flag.
TDateTime SqlTextToTime(std::string_view text) {
  std::string s(text);
  const std::string upper = platform::UpperCp1252(s);
  int half = 0;  // 0 24-hour, 1 morning, 2 afternoon
  size_t at = upper.find("AM");
  if (at != std::string::npos) {
    half = 1;
  } else if ((at = upper.find("PM")) != std::string::npos) {
    half = 2;
  }
  // The position was found in the upper-cased copy but is applied to s, which relies on
  // upper-casing keeping the length. The blank left before the marker goes with the trim that
  // follows.
  if (half != 0) s.erase(at, 2);
  std::string_view rest = TrimBlanks(s);
  size_t colon = rest.find(':');
  int hour, minute, second = 0, msec = 0;
  if (colon == std::string_view::npos || !ToInt(rest.substr(0, colon), hour)) Fail("time", text);
  rest.remove_prefix(colon + 1);
  colon = rest.find(':');
  if (colon != std::string_view::npos) {
    if (!ToInt(rest.substr(0, colon), minute)) Fail("time", text);
    rest.remove_prefix(colon + 1);
    size_t dot = rest.find('.');
    if (dot != std::string_view::npos) {
      if (!ToInt(rest.substr(0, dot), second) || !ToInt(rest.substr(dot + 1), msec)) Fail("time", text);
    } else if (!ToInt(rest, second)) {
      Fail("time", text);
    }
  } else if (!ToInt(rest, minute)) {
    Fail("time", text);
  }
  // Twelve is the first hour of its half day: 12 AM becomes 0 and 12 PM stays 12, while 1 PM
  // becomes 13.
  if (half == 1 && hour == 12) hour = 0;
  if (half == 2 && hour != 12) hour += 12;
  TDateTime out;
  if (!platform::TryEncodeTime(hour, minute, second, msec, out)) Fail("time", text);
  return out;
}

// The first blank decides the reading: with one, a date and a time are expected; without one, a
// colon means a time alone and anything else a date alone. Errors from the partial readers are
// caught and raised again so that the message quotes the whole input and not just the half that
// failed.
TDateTime SqlTextToDateTime(std::string_view text) {
  try {
    size_t blank = text.find(' ');
    // Before day 0 the time is subtracted, because the fraction of a negative date-time counts by
    // its size: day -2 with 0.25 (6:00) is -2.25, not -1.75.
    if (blank != std::string_view::npos)
      return Combine(SqlTextToDate(text.substr(0, blank)), SqlTextToTime(text.substr(blank + 1)));
    if (text.find(':') != std::string_view::npos) return SqlTextToTime(text);
    return SqlTextToDate(text);
  } catch (const EConvertError&) {
    Fail("date and time", text);
  }
}

// ---- Booleans and numbers ------------------------------------------------------------

std::string BoolToSqlText(bool value) { return value ? "True" : "False"; }

// The whole text has to match, with no trimming, so surrounding blanks make it fail.
bool SqlTextToBool(std::string_view text) {
  if (platform::SameTextCp1252(text, "TRUE")) return true;
  if (platform::SameTextCp1252(text, "FALSE")) return false;
  Fail("boolean", text);
}

// Works on the parts from SplitNumber, so the caller's separator never reaches from_chars: "1,5E3"
// with ',' becomes "1.5e3" and gives 1500. On failure out keeps its old value.
bool TryParseFloat(std::string_view text, char decimalChar, double& out) {
  NumberParts n;
  if (!SplitNumber(text, decimalChar, n)) return false;
  // Rebuilt in the form from_chars reads, which no locale setting changes.
  std::string plain = (n.negative ? "-" : "") + n.digits.substr(0, static_cast<size_t>(n.pointAt)) +
                      "." + n.digits.substr(static_cast<size_t>(n.pointAt)) + "e" +
                      std::to_string(n.exponent);
  // A text such as ".5" has no integer digits, so a 0 goes in front of the point, behind the minus
  // sign if there is one.
  if (plain[n.negative ? 1 : 0] == '.') plain.insert(n.negative ? 1 : 0, "0");
  double v = 0;
  auto res = std::from_chars(plain.data(), plain.data() + plain.size(), v);
  // A magnitude outside the range of double comes back as an error code, so "1E999" is refused
  // instead of becoming infinity.
  if (res.ec != std::errc() || res.ptr != plain.data() + plain.size() || !std::isfinite(v))
    return false;
  out = v;
  return true;
}

// Works on the decimal digits alone, so no binary fraction can disturb the rounding. For "1.23456"
// the digits are 123456 with 5 of them behind the point, shift is 0 - 5 + 4 = -1, the 6 is dropped
// and rounds 12345 up to 12346, which is 1.2346.
bool TryParseCurrency(std::string_view text, char decimalChar, Currency& out) {
  NumberParts n;
  if (!SplitNumber(text, decimalChar, n)) return false;
  // Value = digits * 10^(exponent - fraction digits); wanted in 1/10,000.
  const int shift = n.exponent - (static_cast<int>(n.digits.size()) - n.pointAt) + 4;
  // Leading zeros go first so that the length checks below count significant digits only. A text
  // of zeros is 0 whatever its exponent.
  size_t first = n.digits.find_first_not_of('0');
  if (first == std::string::npos) {
    out = 0;
    return true;
  }
  std::string digits = n.digits.substr(first);
  if (shift > 0) {
    // An int64_t has at most 19 decimal digits. Testing before the append also keeps a huge
    // exponent from building a huge string.
    if (digits.size() + static_cast<size_t>(shift) > 19) return false;
    digits.append(static_cast<size_t>(shift), '0');
  }
  // Keep the digits down to 1/10,000; the next one rounds.
  int roundDigit = 0;
  if (shift < 0) {
    const size_t drop = static_cast<size_t>(-shift);
    // With more places to drop than there are digits, the value is below a tenth of the smallest
    // unit and becomes 0. With exactly as many, the first digit still rounds: "0.00005" leaves
    // "5", drops it and gives one unit, 0.0001.
    if (drop > digits.size()) {
      digits = "0";
    } else {
      roundDigit = digits[digits.size() - drop] - '0';
      digits.resize(digits.size() - drop);
      if (digits.empty()) digits = "0";
    }
  }
  if (digits.size() > 19) return false;
  // Nineteen nines and the rounding step exceed int64_t, so the sum is built in 128 bits and
  // compared with the limit afterwards.
  unsigned __int128 v = 0;
  for (char c : digits) v = v * 10 + static_cast<unsigned>(c - '0');
  if (roundDigit >= 5) ++v;
  // The negative range reaches one unit further than the positive one, so the lowest Currency
  // value can be read too.
  const unsigned __int128 limit =
      n.negative ? static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1
                 : static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  if (v > limit) return false;
  // The negation is done in unsigned arithmetic because the magnitude of the lowest value has no
  // positive int64_t counterpart.
  out = n.negative ? static_cast<Currency>(0 - static_cast<uint64_t>(v)) : static_cast<Currency>(v);
  return true;
}

double ParseFloatWithChar(std::string_view text, char decimalChar) {
  double v;
  if (!TryParseFloat(text, decimalChar, v)) Fail("floating point value", text);
  return v;
}

Currency ParseCurrencyWithChar(std::string_view text, char decimalChar) {
  Currency v;
  if (!TryParseCurrency(text, decimalChar, v)) Fail("floating point value", text);
  return v;
}

std::string FloatToTextWithChar(char decimalChar, double x) {
  return platform::FormatFloat("", x, WithDecimal(decimalChar));
}

std::string CurrencyToTextWithChar(char decimalChar, Currency value) {
  // Unsigned subtraction gives the right magnitude for the lowest value as well, where plain
  // negation would overflow.
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string out = value < 0 ? "-" : "";
  out += std::to_string(magnitude / kCurrencyScale);
  uint64_t fraction = magnitude % kCurrencyScale;
  if (fraction != 0) {
    char buf[8];
    // The fraction is padded to four digits before trailing zeros are cut, since its leading zeros
    // carry value: 10500 splits into 1 and 500, gives "0500" and ends as "1.05". The cut always
    // stops because the fraction is not 0.
    std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(fraction));
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += decimalChar;
    out += f;
  }
  return out;
}

std::string FloatToSqlText(double x) { return FloatToTextWithChar('.', x); }
double SqlTextToFloat(std::string_view text) { return ParseFloatWithChar(text, '.'); }
std::string CurrencyToSqlText(Currency value) { return CurrencyToTextWithChar('.', value); }
Currency SqlTextToCurrency(std::string_view text) { return ParseCurrencyWithChar(text, '.'); }

// ---- Format-driven readers ----------------------------------------------------------

namespace {

// The field letters of a format in order (runs of one letter count once) and
// its separator, the first character that is neither a field letter, a
// marker letter nor a blank.
struct FormatFields {
  std::vector<char> fields;
  // Stays '\0' when the format has no such character; Cut then leaves the text in one piece.
  char separator = '\0';
  bool twelveHour = false;
};

// Only the order of the fields counts, not their width: "dd/mm/yyyy" and "d/m/y" both give D, M, Y
// with '/'. Other characters after the first separator are ignored, but they end a run of letters.
FormatFields ReadFormat(std::string_view format, std::string_view fieldLetters,
                        std::string_view markerLetters) {
  FormatFields f;
  char last = '\0';
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = platform::UpperCp1252(format[i]);
    if (c == ' ') continue;
    // "AM"/"PM" (and "A"/"P" before an "M") marks 12-hour input.
    if (markerLetters.find(c) != std::string_view::npos) {
      f.twelveHour = true;
      // The M of a marker has to be skipped because M is a field letter too; otherwise "hh:mm:ss
      // am/pm" would give H, M, S, M, M.
      if (i + 1 < format.size() && platform::UpperCp1252(format[i + 1]) == 'M') ++i;
      last = '\0';
      continue;
    }
    if (fieldLetters.find(c) != std::string_view::npos) {
      if (c != last) f.fields.push_back(c);
      last = c;
      continue;
    }
    last = '\0';
    if (f.separator == '\0') f.separator = format[i];
  }
  return f;
}

// Text cut at the separator into at most `maxParts` parts (the last keeps the
// rest).
std::vector<std::string> Cut(std::string_view text, char separator, size_t maxParts) {
  std::vector<std::string> parts;
  // Stops one short of maxParts, so surplus separators stay in the last part: "1/2/3/4" cut into 3
  // gives "1", "2" and "3/4", which then fails as a number. The result has at least one part, even
  // for an empty text.
  while (parts.size() + 1 < maxParts && separator != '\0') {
    size_t at = text.find(separator);
    if (at == std::string_view::npos) break;
    parts.emplace_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  parts.emplace_back(text);
  return parts;
}

// The number of characters decides, not the value, so "0024" stays year 24. With current year 2024
// the floor is 1974: 80 becomes 1980, while 24 first gives 1924, lies below the floor and moves to
// 2024.
int CompleteYear(std::string_view part, int year, int currentYear) {
  const std::string_view digits = TrimBlanks(part);
  if (digits.size() > 2) return year;
  const int floor = currentYear - 50;
  int y = floor / 100 * 100 + year;
  if (y < floor) y += 100;
  return y;
}

}  // namespace

TDateTime ParseDateByFormat(std::string_view text, std::string_view dateFormat) {
  return ParseDateByFormat(text, dateFormat, CurrentYear());
}

TDateTime ParseDateByFormat(std::string_view text, std::string_view dateFormat, int currentYear) {
  const FormatFields f = ReadFormat(dateFormat, "DMY", "");
  const std::vector<std::string> parts = Cut(text, f.separator, 3);
  // Both checks are needed before the loop, which indexes fields and parts together up to 3.
  if (f.fields.size() < 3 || parts.size() != 3) Fail("date", text);
  int day = 0, month = 0, year = 0;
  for (size_t i = 0; i < 3; ++i) {
    int v;
    if (!ToInt(parts[i], v)) Fail("date", text);
    switch (f.fields[i]) {
      case 'D': day = v; break;
      case 'M': month = v; break;
      default: year = CompleteYear(parts[i], v, currentYear); break;
    }
  }
  TDateTime out;
  if (!platform::TryEncodeDate(year, month, day, out)) Fail("date", text);
  return out;
}

// Fewer parts than fields are accepted and the missing ones stay 0, so "10:20" fits a format with
// seconds.
TDateTime ParseTimeByFormat(std::string_view text, std::string_view timeFormat) {
  const FormatFields f = ReadFormat(timeFormat, "HMSZ", "AP");
  std::vector<std::string> parts = Cut(text, f.separator, 4);
  // The last part (it holds no separator) may carry ".milliseconds".
  if (parts.size() < 4) {
    size_t dot = parts.back().find('.');
    if (dot != std::string::npos) {
      // The tail is copied before the part is shortened. "10:20:30.5" cut at ':' ends in "30.5"
      // and becomes "30" and "5", the latter matching the Z field.
      std::string tail = parts.back().substr(dot + 1);
      parts.back().resize(dot);
      parts.push_back(tail);
    }
  }
  // Guards the access to fields[i] below, and also refuses every text when the format names no
  // field.
  if (parts.size() > f.fields.size()) Fail("time", text);
  int half = 0;
  int hour = 0, minute = 0, second = 0, msec = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string part = parts[i];
    // The marker is looked for in each part because it sits on whichever comes last: in
    // "10:20:30.5 PM" that is the milliseconds part.
    if (f.twelveHour) {
      const std::string upper = platform::UpperCp1252(part);
      size_t at;
      if ((at = upper.find("PM")) != std::string::npos) {
        half = 2;
        part.erase(at, 2);
      } else if ((at = upper.find("AM")) != std::string::npos) {
        half = 1;
        part.erase(at, 2);
      }
      part = std::string(TrimBlanks(part));
    }
    int v;
    if (!ToInt(part, v)) Fail("time", text);
    switch (f.fields[i]) {
      case 'H': hour = v; break;
      case 'M': minute = v; break;
      case 'S': second = v; break;
      default: msec = v; break;
    }
  }
  if (half == 1 && hour == 12) hour = 0;
  if (half == 2 && hour != 12) hour += 12;
  TDateTime out;
  if (!platform::TryEncodeTime(hour, minute, second, msec, out)) Fail("time", text);
  return out;
}

TDateTime ParseDateTimeByFormat(std::string_view text, std::string_view dateFormat,
                                std::string_view timeFormat) {
  return ParseDateTimeByFormat(text, dateFormat, timeFormat, CurrentYear());
}

TDateTime ParseDateTimeByFormat(std::string_view text, std::string_view dateFormat,
                                std::string_view timeFormat, int currentYear) {
  const size_t blank = text.find(' ');
  // The first blank splits the text, so the date part cannot contain one, but the time part can,
  // as before "PM". Both halves and both formats must be present.
  if (blank == std::string_view::npos || blank == 0 || blank + 1 >= text.size() ||
      dateFormat.empty() || timeFormat.empty())
    Fail("date and time", text);
  try {
    return Combine(ParseDateByFormat(text.substr(0, blank), dateFormat, currentYear),
                   ParseTimeByFormat(text.substr(blank + 1), timeFormat));
  } catch (const EConvertError&) {
    Fail("date and time", text);
  }
}

// ---- Stored forms in place -----------------------------------------------------------

bool SqlTextToStoredDateTime(void* buffer, uint8_t fieldType) {
  if (!IsDateTimeType(fieldType)) return true;
  // The text is copied out first because the stored value is written over the same bytes.
  const std::string text(static_cast<const char*>(buffer));
  try {
    const TDateTime v = fieldType == FIELD_DATE   ? SqlTextToDate(text)
                        : fieldType == FIELD_TIME ? SqlTextToTime(text)
                                                  : SqlTextToDateTime(text);
    StoreDateTime(buffer, fieldType, v);
    return true;
  } catch (const std::exception&) {
    StoreZeroDateTime(buffer, fieldType);
    return false;
  }
}

// Follows the same steps as SqlTextToStoredDateTime but reads by the caller's formats; a date
// ignores timeFormat and a time ignores dateFormat.
bool TextToStoredDateTime(void* buffer, uint8_t fieldType, std::string_view dateFormat,
                          std::string_view timeFormat) {
  if (!IsDateTimeType(fieldType)) return true;
  const std::string text(static_cast<const char*>(buffer));
  try {
    const TDateTime v = fieldType == FIELD_DATE   ? ParseDateByFormat(text, dateFormat)
                        : fieldType == FIELD_TIME ? ParseTimeByFormat(text, timeFormat)
                                                  : ParseDateTimeByFormat(text, dateFormat, timeFormat);
    StoreDateTime(buffer, fieldType, v);
    return true;
  } catch (const std::exception&) {
    StoreZeroDateTime(buffer, fieldType);
    return false;
  }
}

bool StoredDateTimeToText(void* buffer, size_t bufferSize, uint8_t fieldType,
                          std::string_view dateFormat, std::string_view timeFormat) {
  if (!IsDateTimeType(fieldType)) return true;
  std::string text;
  try {
    if (fieldType == FIELD_TIMESTAMP) {
      double ms;
      std::memcpy(&ms, buffer, sizeof ms);
      // The stored double is rounded to a whole number before the conversion.
      const TDateTime v = StoredTimeStampToDateTime(std::round(ms));
      text = platform::FormatDateTime(std::string(dateFormat) + " " + std::string(timeFormat), v);
    } else {
      int32_t stored;
      std::memcpy(&stored, buffer, sizeof stored);
      text = fieldType == FIELD_DATE
                 ? platform::FormatDateTime(dateFormat, StoredDateToDateTime(stored))
                 : platform::FormatDateTime(timeFormat, TimeStampToDateTime({1, stored}));
    }
  } catch (const std::exception&) {
    text.clear();
  }
  // An empty text counts as a failure, like one that does not fit. The buffer then holds an empty
  // string and the stored value is gone, so a caller who still needs it must keep a copy.
  if (!text.empty() && PutText(buffer, bufferSize, text)) return true;
  if (bufferSize > 0) static_cast<char*>(buffer)[0] = '\0';
  return false;
}

bool TextToStoredNumber(void* buffer, uint8_t fieldType, int scale, char decimalChar) {
  if (fieldType != FIELD_FLOAT && fieldType != FIELD_BCD) return true;
  const std::string text(static_cast<const char*>(buffer));
  if (fieldType == FIELD_FLOAT) {
    double v = 0;
    const bool ok = TryParseFloat(text, decimalChar, v);
    if (!ok) v = 0;
    std::memcpy(buffer, &v, sizeof v);
    return ok;
  }
  // A decimal goes through Currency, so it is rounded to four places before scale is applied. On
  // failure a zero is stored in the same layout, which leaves the field readable.
  Currency c = 0;
  const bool ok = TryParseCurrency(text, decimalChar, c);
  TOVDBBcd bcd;
  CurrencyToBcd(scale, bcd, ok ? c : 0);
  std::memcpy(buffer, &bcd, sizeof bcd);
  return ok;
}

bool StoredNumberToText(void* buffer, size_t bufferSize, uint8_t fieldType, char decimalChar) {
  if (fieldType != FIELD_FLOAT && fieldType != FIELD_BCD) return true;
  std::string text;
  if (fieldType == FIELD_FLOAT) {
    double v;
    std::memcpy(&v, buffer, sizeof v);
    text = FloatToTextWithChar(decimalChar, v);
  } else {
    TOVDBBcd bcd;
    // The value is copied out before PutText writes the text over it.
    std::memcpy(&bcd, buffer, sizeof bcd);
    text = CurrencyToTextWithChar(decimalChar, BcdToCurrency(bcd));
  }
  if (PutText(buffer, bufferSize, text)) return true;
  if (bufferSize > 0) static_cast<char*>(buffer)[0] = '\0';
  return false;
}

}  // namespace ov::dbengine
