// Text, number and date routines of the server.
//
// Small free functions without state that every subsystem calls: counts in
// captions, Boolean texts, joins of text arrays (also for SQL IN lists), SQL
// date and time literals, fixed-format date parsing, version comparison,
// colours, GUID texts and cover-page action sets. All may run on any thread.
// SqlDate, SqlTime, ParseIsoDateTime and ParseIsoTime use fixed settings of
// their own, so their results never depend on the locale; CountSuffix and
// TextToDateTime follow GlobalFormatSettings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/texts/common_definitions.h"
#include "foundation/texts/definitions.h"

namespace ov::foundation {

// An open array of texts.
using TextArray = std::vector<std::string_view>;
// A colour: R + G*256 + B*65536; a top byte of 0xFF marks a system colour
// whose index is the low byte.
using TColor = uint32_t;

// ---- counts and Boolean texts ----

// Empty below 1, else " (" + the count as "###,###,##0" + ")": " (1,234)".
std::string CountSuffix(int count);
// A caption without its trailing count in parentheses, trimmed: "Inbox (12)"
// gives "Inbox", "(3)" an empty text. Unchanged when the text does not end
// with ")" or nothing stands between the brackets.
std::string StripCountSuffix(std::string_view text);
std::string BoolToOkFailed(bool flag);   // "OK" / "Failed"
std::string BoolToOnOff(bool flag);      // "On" / "Off"
std::string BoolToYesNo(bool flag);      // "Yes" / "No"
std::string BoolToTrueFalse(bool flag);  // "True" / "False"
int BoolToInt(bool flag);

// ---- texts and lists ----

std::string RemoveChar(std::string_view text, char ch);
// True for an empty array too.
bool AllTextsEmpty(const TextArray& array);
// False for an empty array.
bool AnyTextEmpty(const TextArray& array);
// Case folded over A-Z unless caseSensitive.
bool AnyStartsWith(std::string_view prefix, const TextArray& array, bool caseSensitive);
// The first entry equal to the text without regard to case, else -1.
int IndexOfText(std::string_view text, const TextArray& array);
std::string JoinWithCommas(const TextArray& array);
// 'a','b''c': each entry single-quoted with inner quotes doubled, joined by ",".
std::string JoinQuotedArray(const TextArray& array);
// "1,2,3" for 1..3; empty when to < from.
std::string NumberRangeText(int from, int to);
// 102 gives 0000000102; a longer number is returned whole.
std::string ZeroPad10(int64_t number);
// The text without its leading zeros (ten zeros give an empty text).
std::string StripZeros(std::string_view text);
// A new random GUID as 32 upper-case hexadecimal digits.
std::string NewGuidString();
// The text without "-", "{" and "}".
std::string StripGuidPunctuation(std::string_view text);
// "[1,3,32]": the modems 1 to 32 of the set in ascending order; "[]" when none.
std::string ModemSetToText(const TModemSet& set);
// "#RRGGBB" or "RRGGBB" as R + G*256 + B*65536; raises platform::EConvertError
// when the text is not six hexadecimal digits.
TColor HtmlColorToColor(std::string_view text);
// "#RRGGBB" in upper case; a system colour is resolved to its RGB value first.
std::string ColorToHtml(TColor color);
// Each action whose name ("caUrgent" ...) occurs in the text, case ignored.
TCoverActions CoverActionsFromText(std::string_view text);
// Names in the order caUrgent, caReview, caReply, caRecycle, caComment,
// joined by ","; empty for an empty set.
std::string CoverActionsToText(const TCoverActions& actions);
// True when the candidate "a.b.c.d" is a higher version than the current
// one; False when equal, or when either is not four integer parts.
bool IsVersionNewer(std::string_view candidate, std::string_view current);

// ---- SQL literals and dates ----

// '2024-03-07'
std::string SqlDate(TDateTime date);
// '02:05:09.120 pm' (12-hour clock, midnight '12:00:00.000 am').
std::string SqlTime(TDateTime time);
// Every single quote doubled.
std::string EscapeSqlQuotes(std::string_view text);
// "YYYY-MM-DD HH:MM:SS"; 0 when the text does not parse.
TDateTime ParseIsoDateTime(std::string_view text);
// "HH:MM:SS"; 0 when the text does not parse.
TDateTime ParseIsoTime(std::string_view text);
// A date, time or both as GlobalFormatSettings read them, also in the form
// "yyyy-mm-dd hh:mm:ss"; raises platform::EConvertError when it is no date.
TDateTime TextToDateTime(std::string_view text);

// The text with a-z turned into A-Z; every other byte stays.
std::string UpperCase(std::string_view text);

}  // namespace ov::foundation
