/*
 * Turns counts, flags, lists, versions, colours, dates and GUIDs into text, and several of them
 * back. Nothing is kept between calls except one block of fixed format settings, built on first
 * use and only read afterwards, which the SQL and ISO date functions share. Letter case is folded
 * over A to Z only, so accented letters must match exactly. Text that does not fit gives a neutral
 * result such as 0, -1 or false, except in HtmlColorToColor and TextToDateTime, which throw.
 */
#include "foundation/utils/text_utils.h"

#include <sys/random.h>

#include <array>
#include <cstdio>

#include "foundation/utils/list_utils.h"
#include "platform/format.h"

namespace ov::foundation {

namespace {

using platform::TFormatSettings;

// Drops blanks and control characters at both ends.
std::string Trim(std::string_view s) {
  // The cast matters: where char is signed, bytes from 0x80 up are negative and would count as
  // blanks, so an accented letter at either end would be lost.
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  size_t a = 0, b = s.size();
  while (a < b && blank(s[a])) ++a;
  while (b > a && blank(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

// The settings of the SQL literals and ISO texts: fixed, whatever the locale.
const TFormatSettings& FixedSettings() {
  // The initialiser runs once even when several threads arrive together, and the result is const,
  // so callers need no lock.
  static const TFormatSettings settings = [] {
    TFormatSettings s = platform::InvariantFormatSettings();
    s.DateSeparator = '-';
    s.TimeSeparator = ':';
    s.ShortDateFormat = "yyyy/mm/dd";
    s.TimeAMString = "am";
    s.TimePMString = "pm";
    return s;
  }();
  return settings;
}

// The system colours of the standard desktop scheme, as RRGGBB, by index.
constexpr std::array<uint32_t, 31> kSystemColors = {
    0xC8C8C8, 0x000000, 0x99B4D1, 0xBFCDDB, 0xF0F0F0, 0xFFFFFF, 0x646464, 0x000000,
    0x000000, 0x000000, 0xB4B4B4, 0xF4F7FC, 0xABABAB, 0x0078D7, 0xFFFFFF, 0xF0F0F0,
    0xA0A0A0, 0x6D6D6D, 0x000000, 0x000000, 0xFFFFFF, 0x696969, 0xE3E3E3, 0x000000,
    0xFFFFE1, 0x000000, 0x0066CC, 0xB9D1EA, 0xD7E4F2, 0x0078D7, 0xF0F0F0,
};

// The position of a name is its TCoverAction value: CoverActionsFromText sets bit i for entry i,
// and CoverActionsToText indexes by the action. A new name must go in at its enum value.
constexpr std::array<std::string_view, 5> kCoverActionNames = {
    "caUrgent", "caReview", "caComment", "caReply", "caRecycle",
};

// Gives -1 for a character that is no hexadecimal digit, which HtmlColorToColor tests for.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = LowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// ---- counts and Boolean texts ----

std::string CountSuffix(int count) {
  if (count < 1) return {};
  return " (" + platform::FormatFloat("###,###,##0", count) + ")";
}

std::string StripCountSuffix(std::string_view text) {
  if (text.empty() || text.back() != ')') return std::string(text);
  // The last opening bracket counts, so "Fax (a) (12)" loses only the number and gives "Fax (a)".
  size_t open = text.rfind('(');
  // Something must stand between the brackets.
  if (open == std::string_view::npos || open + 2 >= text.size()) return std::string(text);
  return Trim(text.substr(0, open));
}

std::string BoolToOkFailed(bool flag) { return flag ? "OK" : "Failed"; }
std::string BoolToOnOff(bool flag) { return flag ? "On" : "Off"; }
std::string BoolToYesNo(bool flag) { return flag ? "Yes" : "No"; }
std::string BoolToTrueFalse(bool flag) { return flag ? "True" : "False"; }
int BoolToInt(bool flag) { return flag ? 1 : 0; }

// ---- texts and lists ----

std::string RemoveChar(std::string_view text, char ch) {
  std::string out;
  for (char c : text)
    if (c != ch) out += c;
  return out;
}

bool AllTextsEmpty(const TextArray& array) {
  for (auto t : array)
    if (!t.empty()) return false;
  return true;
}

bool AnyTextEmpty(const TextArray& array) {
  for (auto t : array)
    if (t.empty()) return true;
  return false;
}

bool AnyStartsWith(std::string_view prefix, const TextArray& array, bool caseSensitive) {
  const std::string p = caseSensitive ? std::string(prefix) : LowerAscii(prefix);
  for (auto t : array) {
    // This keeps the comparison to entries long enough to hold the prefix; an empty prefix matches
    // the first entry.
    if (t.size() < p.size()) continue;
    std::string_view head = t.substr(0, p.size());
    if (caseSensitive ? head == p : LowerAscii(head) == p) return true;
  }
  return false;
}

int IndexOfText(std::string_view text, const TextArray& array) {
  const std::string wanted = LowerAscii(text);
  for (size_t i = 0; i < array.size(); ++i)
    if (LowerAscii(array[i]) == wanted) return static_cast<int>(i);
  return -1;
}

std::string JoinWithCommas(const TextArray& array) {
  std::string out;
  for (size_t i = 0; i < array.size(); ++i) {
    if (i) out += ',';
    out += array[i];
  }
  return out;
}

std::string JoinQuotedArray(const TextArray& array) {
  return JoinQuotedItems(StringList(array.begin(), array.end()), '\'');
}

std::string NumberRangeText(int from, int to) {
  std::string out;
  // The counter has 64 bits so that the loop ends when `to` is the largest int, where an int
  // counter would overflow.
  for (int64_t n = from; n <= to; ++n) {
    if (n != from) out += ',';
    out += std::to_string(n);
  }
  return out;
}

std::string ZeroPad10(int64_t number) {
  std::string s = std::to_string(number);
  // The test also protects the subtraction, which is unsigned and would wrap for a text longer
  // than ten characters.
  if (s.size() < 10) s.insert(0, 10 - s.size(), '0');
  return s;
}

std::string StripZeros(std::string_view text) {
  size_t i = text.find_first_not_of('0');
  return i == std::string_view::npos ? std::string() : std::string(text.substr(i));
}

std::string NewGuidString() {
  uint8_t b[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, or -1 when a signal interrupts it, so the
  // loop asks for the rest until all 16 are there.
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[33];
  // Each call writes two digits and a terminator that the next call overwrites; the last
  // terminator lands in text[32], hence the 33 bytes.
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02X", b[i]);
  return std::string(text, 32);
}

std::string StripGuidPunctuation(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '-' && c != '{' && c != '}') out += c;
  return out;
}

std::string ModemSetToText(const TModemSet& set) {
  std::string out = "[";
  bool first = true;
  for (int n = 1; n <= 32; ++n) {
    if (!set.test(n)) continue;
    if (!first) out += ',';
    out += std::to_string(n);
    first = false;
  }
  return out + "]";
}

TColor HtmlColorToColor(std::string_view text) {
  std::string_view hex = text;
  if (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
  auto fail = [&] { return platform::EConvertError("'" + std::string(text) + "' is not a valid colour"); };
  if (hex.size() != 6) throw fail();
  int v[6];
  for (int i = 0; i < 6; ++i)
    if ((v[i] = HexValue(hex[i])) < 0) throw fail();
  // Red ends up in the lowest byte, the reverse of the text: "#FF8000" gives r 255, g 128, b 0 and
  // so 255 + 128*256 = 33023.
  const uint32_t r = v[0] * 16 + v[1], g = v[2] * 16 + v[3], b = v[4] * 16 + v[5];
  return r | (g << 8) | (b << 16);
}

std::string ColorToHtml(TColor color) {
  if ((color & 0xFF000000u) == 0xFF000000u) {
    // The table holds RRGGBB, so red and blue are swapped to match TColor: 0xFF00000D is index 13,
    // 0x0078D7, which becomes 0xD77800 and prints as "#0078D7". An index past the table gives
    // black.
    const uint32_t index = color & 0xFF;
    const uint32_t rgb = index < kSystemColors.size() ? kSystemColors[index] : 0;
    color = (rgb >> 16) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16);
  }
  char text[8];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
  return text;
}

TCoverActions CoverActionsFromText(std::string_view text) {
  const std::string lower = LowerAscii(text);
  TCoverActions set;
  for (size_t i = 0; i < kCoverActionNames.size(); ++i)
    if (lower.find(LowerAscii(kCoverActionNames[i])) != std::string::npos) set.set(i);
  return set;
}

std::string CoverActionsToText(const TCoverActions& actions) {
  // The output has an order of its own, with caComment last, which is not the order of the name
  // table.
  static constexpr TCoverAction kOrder[] = {caUrgent, caReview, caReply, caRecycle, caComment};
  std::string out;
  for (TCoverAction a : kOrder) {
    if (!actions.test(a)) continue;
    if (!out.empty()) out += ',';
    out += kCoverActionNames[a];
  }
  return out;
}

bool IsVersionNewer(std::string_view candidate, std::string_view current) {
  if (candidate == current) return false;
  auto parse = [](std::string_view text, int (&parts)[4]) {
    int count = 0;
    size_t start = 0;
    while (true) {
      size_t dot = text.find('.', start);
      std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
      // The count is tested first, so a fifth part ends the parse before anything is written past
      // parts[3].
      if (count == 4 || !platform::TryStrToInt(part, parts[count])) return false;
      ++count;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return count == 4;
  };
  int a[4], b[4];
  if (!parse(candidate, a) || !parse(current, b)) return false;
  for (int i = 0; i < 4; ++i)
    if (a[i] != b[i]) return a[i] > b[i];
  return false;
}

// ---- SQL literals and dates ----

namespace {
// Nothing is escaped here. That holds for the date and time texts passed in, whose fixed formats
// contain no quote; free text needs EscapeSqlQuotes first.
std::string Quoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.append(1, '\'').append(text).append(1, '\'');
  return quoted;
}
}  // namespace

std::string SqlDate(TDateTime date) { return Quoted(platform::FormatDateTime("yyyy-mm-dd", date, FixedSettings())); }

std::string SqlTime(TDateTime time) {
  return Quoted(platform::FormatDateTime("hh:nn:ss.zzz am/pm", time, FixedSettings()));
}

std::string EscapeSqlQuotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

TDateTime ParseIsoDateTime(std::string_view text) {
  TDateTime value = 0;
  return platform::TryStrToDateTime(text, FixedSettings(), value) ? value : 0;
}

TDateTime ParseIsoTime(std::string_view text) {
  TDateTime value = 0;
  return platform::TryStrToTime(text, FixedSettings(), value) ? value : 0;
}

TDateTime TextToDateTime(std::string_view text) {
  TDateTime value = 0;
  if (!platform::TryStrToDateTime(text, platform::GlobalFormatSettings(), value))
    throw platform::EConvertError("Could not convert variant of type (String) into type (Date)");
  return value;
}

std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace ov::foundation
