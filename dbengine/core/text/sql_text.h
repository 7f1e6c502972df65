// SQL text forms of dates, times, Booleans and numbers, and the
// format-driven readers of delimited text import and export.
//
// In SQL statements, filter expressions, defaults and constraints one fixed
// form is used, whatever the user's regional settings:
//   date       yyyy-mm-dd (four, two and two digits)
//   time       hh:nn, then ":ss" when the seconds or the milliseconds are not
//              0, then "." and the milliseconds in decimal without leading
//              zeros when they are not 0; the 12-hour form has the hour 1 to
//              12 and " AM" or " PM"
//   timestamp  date, a blank, time
//   Boolean    "True" / "False" written, "TRUE" / "FALSE" in any case read
//   number     the general number text (15 significant digits) with "."
// The readers raise platform::EConvertError with the whole input quoted in
// the message. The in-place converters never raise: on failure they store
// the value of date-time 0 (or 0) and return false.
//
// Import and export give their own date format, time format and decimal
// character. A date format is read for the order of its D, M and Y runs and
// its first other character, the separator ("dd/mm/yyyy"); a time format
// for its H, M, S and Z runs ("A" or "P" before an "M" marks 12-hour input).
// Formatting of stored values uses platform::FormatDateTime and the user's
// settings (GlobalFormatSettings).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dbengine/core/text/decimal.h"
#include "platform/format.h"

namespace ov::dbengine {

using platform::TDateTime;

std::string DateToSqlText(TDateTime date);
std::string TimeToSqlText(bool use24Hour, TDateTime time);
std::string DateTimeToSqlText(bool use24Hour, TDateTime dateTime);
// "'%s' is not a valid date" / "... time" / "... date and time".
TDateTime SqlTextToDate(std::string_view text);
TDateTime SqlTextToTime(std::string_view text);
TDateTime SqlTextToDateTime(std::string_view text);

std::string BoolToSqlText(bool value);
// "'%s' is not a valid boolean".
bool SqlTextToBool(std::string_view text);

std::string FloatToSqlText(double x);
// "'%s' is not a valid floating point value".
double SqlTextToFloat(std::string_view text);
std::string CurrencyToSqlText(Currency value);
Currency SqlTextToCurrency(std::string_view text);

// The number texts with DecimalChar as the decimal separator. Readers accept
// blanks around the number, a sign, digits with one DecimalChar and an
// exponent ("1.5E3"); currency is rounded half away from zero to four places.
double ParseFloatWithChar(std::string_view text, char decimalChar);
Currency ParseCurrencyWithChar(std::string_view text, char decimalChar);
std::string FloatToTextWithChar(char decimalChar, double x);
std::string CurrencyToTextWithChar(char decimalChar, Currency value);
bool TryParseFloat(std::string_view text, char decimalChar, double& out);
bool TryParseCurrency(std::string_view text, char decimalChar, Currency& out);

// A year of one or two digits lands in the 100 years from (current year - 50)
// on. The overloads without a current year take it from the clock.
TDateTime ParseDateByFormat(std::string_view text, std::string_view dateFormat);
TDateTime ParseDateByFormat(std::string_view text, std::string_view dateFormat, int currentYear);
TDateTime ParseTimeByFormat(std::string_view text, std::string_view timeFormat);
TDateTime ParseDateTimeByFormat(std::string_view text, std::string_view dateFormat,
                                std::string_view timeFormat);
TDateTime ParseDateTimeByFormat(std::string_view text, std::string_view dateFormat,
                                std::string_view timeFormat, int currentYear);

// ---- Stored forms in place -----------------------------------------------------
// `buffer` holds a zero-terminated text on entry and the stored value on exit
// (the readers), or the reverse (the writers, which need `bufferSize` bytes
// of room and fail when the text does not fit). Other field types: true,
// unchanged.
// REQUIRES: the buffer holds the stored value's size and the text.

bool SqlTextToStoredDateTime(void* buffer, uint8_t fieldType);
bool TextToStoredDateTime(void* buffer, uint8_t fieldType, std::string_view dateFormat,
                          std::string_view timeFormat);
bool StoredDateTimeToText(void* buffer, size_t bufferSize, uint8_t fieldType,
                          std::string_view dateFormat, std::string_view timeFormat);
bool TextToStoredNumber(void* buffer, uint8_t fieldType, int scale, char decimalChar);
bool StoredNumberToText(void* buffer, size_t bufferSize, uint8_t fieldType, char decimalChar);

}  // namespace ov::dbengine
