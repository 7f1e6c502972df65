/*
 * Converts dates, times, numbers and argument lists to text and reads integers, dates and times
 * back. A date is a double: whole days from 30 December 1899, with the time of day as the
 * fraction. Formatting decodes that value into calendar fields, or a number into decimal digits,
 * then walks the format string; reading runs a scanner over the text, checks the fields and
 * encodes them again. Separators, names and default formats come from a TFormatSettings, either
 * passed in or the process-wide one, which is filled from the environment's locale on first use.
 * Apart from that shared object, the state kept between calls is a per-thread copy of the last
 * local second.
 */
#include "platform/format.h"

#include <langinfo.h>
#include <locale.h>
#include <strings.h>
#include <time.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/text.h"

namespace ov::platform {
namespace {

constexpr int64_t kMSecsPerDay = 86400000;
// Days from 1 January 1970 to 30 December 1899.
constexpr int64_t kUnixEpochOffset = 25569;

// Counts years from 1 March, so a leap day falls at the end of its year and the month lengths fit
// one linear formula. The 400-year era of 146097 days is floored by hand because division
// truncates toward zero. For 1 January 1970: y 1969, era 4, yoe 369, doy 306, doe 135080, and 4 *
// 146097 + 135080 - 719468 gives 0.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, on the same March-based years. Day 0 gives era 4, doe 135080, yoe
// 369, doy 306 and mp 10, which is 1 January; months 1 and 2 belong to the next civil year, so the
// year becomes 1970.
void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

// Handles ASCII letters alone, whatever the locale; other bytes pass through unchanged.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An empty prefix counts as no match, so an empty am/pm name cannot match at every position.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (prefix.empty() || text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (Upper(text[i]) != Upper(prefix[i])) return false;
  return true;
}

// The sign is not counted in `digits`: -5 with two digits gives "-05".
std::string Padded(int64_t number, int digits) {
  std::string s = std::to_string(number < 0 ? -number : number);
  if (static_cast<int>(s.size()) < digits) s.insert(0, digits - s.size(), '0');
  if (number < 0) s.insert(0, 1, '-');
  return s;
}

// ---- FormatDateTime ---------------------------------------------------------

class DateTimeFormatter {
 public:
  DateTimeFormatter(TDateTime value, const TFormatSettings& settings)
      : value_(value), settings_(settings), parts_(DecodeDateTime(value)) {}

  std::string Run(std::string_view format) {
    // An empty format means "C": the short date, then the long time unless the time is midnight.
    Append(format.empty() ? std::string_view("C") : format);
    // The result is moved out, so a formatter serves one Run.
    return std::move(out_);
  }

 private:
  // Walks the format once and appends to out_. It calls itself for the named formats, each call
  // with its own position and its own last token, while level_ is shared and must be raised and
  // lowered in pairs.
  void Append(std::string_view format) {
    // Named formats nest one level only (a "c" inside ShortDateFormat is
    // left out), as in the run-time library.
    if (level_ >= 2) return;
    ++level_;
    char lastToken = ' ';
    size_t i = 0;
    const size_t n = format.size();
    // Consumes the rest of a run and returns its full length; the 1 added is the starter already
    // taken. The comparison is case-sensitive, so "Mm" is two runs of one letter.
    auto count = [&](char starter) {
      size_t start = i;
      while (i < n && format[i] == starter) ++i;
      return static_cast<int>(i - start) + 1;
    };
    while (i < n) {
      const char starter = format[i++];
      char token = Upper(starter);
      if (IsLetter(token)) {
        // "m" means minutes when the last letter token was an hour. In "hh:mm" the colon is no
        // letter and leaves lastToken at 'H', so "mm" prints minutes; in "hh:mm mm" the second run
        // follows 'N' and prints the month.
        if (token == 'M' && lastToken == 'H') token = 'N';
        lastToken = token;
      }
      switch (token) {
        case 'Y': {
          int c = count(starter);
          // Up to two letters give the year within its century (2007 gives "07"), more give at
          // least four digits.
          out_ += c <= 2 ? Padded(parts_.year % 100, 2) : Padded(parts_.year, 4);
          break;
        }
        case 'M': {
          int c = count(starter);
          if (c <= 2)
            out_ += Padded(parts_.month, c);
          else if (c == 3)
            out_ += settings_.ShortMonthNames[parts_.month - 1];
          else
            out_ += settings_.LongMonthNames[parts_.month - 1];
          break;
        }
        case 'D': {
          int c = count(starter);
          if (c <= 2)
            out_ += Padded(parts_.day, c);
          else if (c == 3)
            out_ += settings_.ShortDayNames[DayOfWeek(value_) - 1];
          else if (c == 4)
            out_ += settings_.LongDayNames[DayOfWeek(value_) - 1];
          else if (c == 5)
            Append(settings_.ShortDateFormat);
          else
            Append(settings_.LongDateFormat);
          break;
        }
        case 'H': {
          int c = count(starter);
          // A 12-hour clock when the next "a" (before any further "h") starts
          // one of the am/pm tokens.
          bool twelve = false, quoted = false;
          // The search starts after the run of "h" and skips quoted text, so an "a" in a literal
          // does not switch the clock.
          for (size_t p = i; p < n; ++p) {
            char ch = format[p];
            if (ch == '\'' || ch == '"') {
              quoted = !quoted;
            } else if (!quoted && (ch == 'a' || ch == 'A')) {
              std::string_view rest = format.substr(p);
              twelve = StartsWithNoCase(rest, "AM/PM") || StartsWithNoCase(rest, "A/P") ||
                       StartsWithNoCase(rest, "AMPM");
              break;
            } else if (!quoted && (ch == 'h' || ch == 'H')) {
              break;
            }
          }
          int h = parts_.hour;
          // On the 12-hour clock, hour 0 shows as 12, 12 stays 12 and 13 becomes 1.
          if (twelve) h = h == 0 ? 12 : (h > 12 ? h - 12 : h);
          out_ += Padded(h, c > 2 ? 2 : c);
          break;
        }
        case 'N': {
          int c = count(starter);
          out_ += Padded(parts_.minute, c > 2 ? 2 : c);
          break;
        }
        case 'S': {
          int c = count(starter);
          out_ += Padded(parts_.second, c > 2 ? 2 : c);
          break;
        }
        case 'Z': {
          int c = count(starter);
          // Milliseconds are padded, not read as a fraction: 7 gives "7" for "z" and "007" for
          // "zzz".
          out_ += Padded(parts_.msec, c > 3 ? 3 : c);
          break;
        }
        case 'T': {
          int c = count(starter);
          Append(c == 1 ? settings_.ShortTimeFormat : settings_.LongTimeFormat);
          break;
        }
        case 'C': {
          count(starter);
          Append(settings_.ShortDateFormat);
          // Midnight prints the date alone. Milliseconds do not count here, so 00:00:00.500 also
          // shows no time.
          if (parts_.hour != 0 || parts_.minute != 0 || parts_.second != 0) {
            out_ += ' ';
            Append(settings_.LongTimeFormat);
          }
          break;
        }
        case 'A': {
          // Starts at the "a" already consumed. That is why each branch below advances i by one
          // less than the length of its token.
          std::string_view rest = format.substr(i - 1);
          const bool pm = parts_.hour >= 12;
          if (StartsWithNoCase(rest, "AM/PM")) {
            // Copies the letters from the format itself, so "am/pm" gives lower case and "AM/PM"
            // upper case.
            out_ += rest.substr(pm ? 3 : 0, 2);
            i += 4;
          } else if (StartsWithNoCase(rest, "A/P")) {
            out_ += rest.substr(pm ? 2 : 0, 1);
            i += 2;
          } else if (StartsWithNoCase(rest, "AMPM")) {
            out_ += pm ? settings_.TimePMString : settings_.TimeAMString;
            i += 3;
          } else if (StartsWithNoCase(rest, "AAAA")) {
            out_ += settings_.LongDayNames[DayOfWeek(value_) - 1];
            i += 3;
          } else if (StartsWithNoCase(rest, "AAA")) {
            out_ += settings_.ShortDayNames[DayOfWeek(value_) - 1];
            i += 2;
          } else {
            out_ += starter;
          }
          break;
        }
        case '/':
          // A separator of '\0' stands for none and prints nothing.
          if (settings_.DateSeparator != '\0') out_ += settings_.DateSeparator;
          break;
        case ':':
          if (settings_.TimeSeparator != '\0') out_ += settings_.TimeSeparator;
          break;
        case '\'':
        case '"': {
          // Literal text up to the same quote character; the other kind may appear inside it.
          // Without a closing quote the literal runs to the end of the format.
          size_t start = i;
          while (i < n && format[i] != starter) ++i;
          out_ += format.substr(start, i - start);
          if (i < n) ++i;
          break;
        }
        default:
          out_ += starter;
      }
    }
    --level_;
  }

  TDateTime value_;
  // Held by reference, so the settings must outlive the formatter; FormatDateTime uses it within a
  // single expression.
  const TFormatSettings& settings_;
  DateTimeParts parts_;
  std::string out_;
  int level_ = 0;
};

// ---- FormatFloat ------------------------------------------------------------

// The decimal digits of |value| rounded half away from zero to `decimals`
// places, at 15 significant digits: the integer digits without leading
// zeros (empty for zero) and exactly `decimals` fraction digits.
void DecimalDigits(double value, int decimals, std::string& intPart, std::string& fracPart) {
  // Set first, so the early returns below already leave a valid zero: no integer digits and
  // `decimals` zeros. `decimals` must not be negative.
  intPart.clear();
  fracPart.assign(decimals, '0');
  value = std::fabs(value);
  if (value == 0) return;
  char buf[64];
  // One digit before the point and 14 after it make the 15 significant digits. Rounding then works
  // on these decimal digits instead of the binary value: 1234.565 gives the digits 123456500000000
  // and exponent 3, and with two decimals it ends as "1234" and "57".
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 14);
  std::string_view sci(buf, res.ptr - buf);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (IsDigit(c)) digits += c;
  int exponent = 0;
  // from_chars does not accept a leading '+', so it is stepped over by hand.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  // digits[0] stands for 10^exponent; keep those down to 10^-decimals.
  int pointPos = exponent + 1;  // digits before the decimal point
  // The number of leading digits that survive. For 1234.565 with two decimals pointPos is 4 and
  // keep is 6, so digits[6], a '5', decides the rounding.
  int keep = pointPos + decimals;
  // The first digit lies at least two places below the last one kept, so the value rounds to zero.
  if (keep < 0) return;
  if (keep < static_cast<int>(digits.size())) {
    bool up = digits[keep] >= '5';
    digits.resize(keep);
    if (up) {
      // Carries through trailing nines. For 9.995 with two decimals, "999" turns into "000", a '1'
      // goes in front and pointPos moves from 1 to 2, giving "10" and "00". When keep is 0 there
      // is no digit to raise and the '1' is inserted directly: 0.5 without decimals gives "1".
      int k = keep - 1;
      while (k >= 0 && digits[k] == '9') digits[k--] = '0';
      if (k >= 0) {
        ++digits[k];
      } else {
        digits.insert(0, 1, '1');
        ++pointPos;
      }
    }
  }
  // Place the digits around the decimal point.
  std::string all;
  // Restores the zeros between the point and the first digit: 0.012 has pointPos -1, so its digits
  // get one zero in front.
  if (pointPos < 0) all.assign(-pointPos, '0');
  all += digits;
  int intLen = pointPos > 0 ? pointPos : 0;
  if (static_cast<int>(all.size()) < intLen + decimals) all.append(intLen + decimals - all.size(), '0');
  intPart = all.substr(0, intLen);
  fracPart = all.substr(intLen, decimals);
  // Strips leading zeros, so that an empty intPart marks an integer part of zero; FormatFloat
  // relies on this.
  size_t nz = intPart.find_first_not_of('0');
  intPart = nz == std::string::npos ? std::string() : intPart.substr(nz);
}

// The layout of one section, counted in placeholders and not in characters. "#,##0.00" gives
// placeholders 6, decimalIndex 4, firstZero 3, lastZero 5 and thousands set. The large initial
// firstZero and the -1 in lastZero make a section without "0" ask for no minimum digits on either
// side.
struct FloatSection {
  int placeholders = 0;      // "0" and "#" in the section
  int decimalIndex = -1;     // placeholders before the decimal point
  int firstZero = 1 << 30;   // index of the first "0"
  int lastZero = -1;         // index of the last "0"
  bool thousands = false;
};

// Characters inside quotes are literals and do not count, as in FormatSection, which must number
// the placeholders the same way.
FloatSection ScanSection(std::string_view section) {
  FloatSection s;
  char quote = 0;
  for (char c : section) {
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    switch (c) {
      case '\'':
      case '"':
        quote = c;
        break;
      case '0':
        if (s.placeholders < s.firstZero) s.firstZero = s.placeholders;
        s.lastZero = s.placeholders;
        ++s.placeholders;
        break;
      case '#':
        ++s.placeholders;
        break;
      case '.':
        // The first point counts; later ones are ignored.
        if (s.decimalIndex < 0) s.decimalIndex = s.placeholders;
        break;
      case ',':
        // A comma anywhere outside quotes turns grouping on; its place does not matter.
        s.thousands = true;
        break;
      default:
        break;
    }
  }
  // Without a point, the placeholders all belong to the integer part.
  if (s.decimalIndex < 0) s.decimalIndex = s.placeholders;
  return s;
}

// Splits at semicolons outside quotes into at most three sections: positive, negative and zero.
// There is always at least one, even if empty, so sections[0] exists. The views point into
// `format`, which must stay alive, and a third semicolon stays in the last section as text.
std::vector<std::string_view> SplitSections(std::string_view format) {
  std::vector<std::string_view> sections;
  char quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ';' && sections.size() < 2) {
      sections.push_back(format.substr(start, i - start));
      start = i + 1;
    }
  }
  sections.push_back(format.substr(start));
  return sections;
}

// Used for an empty format: the shorter of plain and exponent notation at up to 15 significant
// digits, with the decimal separator replaced. The caller has dealt with NaN and infinities.
std::string GeneralFloat(double value, const TFormatSettings& settings) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
  std::string s(buf, res.ptr - buf);
  std::string out;
  size_t e = s.find('e');
  std::string mantissa = s.substr(0, e);
  for (char& c : mantissa)
    if (c == '.') c = settings.DecimalSeparator;
  out = mantissa;
  if (e != std::string::npos) {
    // 1e+20 becomes 1E20, 1e-05 becomes 1E-5.
    std::string_view ex(s);
    // What follows the 'e' is a sign and at least two digits. The sign is removed, then leading
    // zeros down to the last digit.
    ex.remove_prefix(e + 1);
    bool negative = ex.front() == '-';
    ex.remove_prefix(1);
    while (ex.size() > 1 && ex.front() == '0') ex.remove_prefix(1);
    out += 'E';
    if (negative) out += '-';
    out += ex;
  }
  return out;
}

// Formats the magnitude; the sign appears only if `minus` asks for it. DecimalDigits supplies the
// digits, the counts from ScanSection trim or pad them, and a second walk over the section puts
// them in place of the placeholders.
std::string FormatSection(std::string_view section, double value, const TFormatSettings& settings,
                          bool minus) {
  const FloatSection s = ScanSection(section);
  // The placeholders after the point set the rounding; the last "0" among them sets how many
  // digits must stay. "0.0##" allows three decimals and keeps at least one, so 2.5 shows as "2.5"
  // and 2 as "2.0".
  const int maxDecimals = s.placeholders - s.decimalIndex;
  const int minDecimals = s.lastZero >= s.decimalIndex ? s.lastZero - s.decimalIndex + 1 : 0;
  // Integer digits from the first "0" to the point are mandatory: "000" shows 7 as "007".
  const int minInt = s.firstZero < s.decimalIndex ? s.decimalIndex - s.firstZero : 0;
  std::string intPart, frac;
  DecimalDigits(value, maxDecimals, intPart, frac);
  while (static_cast<int>(frac.size()) > minDecimals && frac.back() == '0') frac.pop_back();
  if (static_cast<int>(intPart.size()) < minInt) intPart.insert(0, minInt - intPart.size(), '0');

  std::string out;
  if (minus) out += '-';
  const int len = static_cast<int>(intPart.size());
  auto putDigit = [&](int pos) {  // pos counts from the units digit
    out += intPart[len - 1 - pos];
    // The separator follows a digit whose distance from the units is a multiple of three. 1234567
    // gets one after the digits at positions 6 and 3, giving "1,234,567" where the separator is a
    // comma.
    if (s.thousands && pos > 0 && pos % 3 == 0 && settings.ThousandSeparator != '\0')
      out += settings.ThousandSeparator;
  };
  int k = 0;
  bool pointDone = false;
  char quote = 0;
  for (char c : section) {
    if (quote) {
      if (c == quote)
        quote = 0;
      else
        out += c;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '0' || c == '#') {
      if (k < s.decimalIndex) {
        const int pos = s.decimalIndex - 1 - k;
        // The first integer placeholder also takes the digits that have no placeholder of their
        // own, so a large number is not cut. With "#,##0" and 1234567, pos is 3 and digits 6 down
        // to 3 go out here, the other three at their own placeholders.
        if (k == 0) {
          for (int p = len - 1; p >= pos; --p) putDigit(p);
        } else if (pos < len) {
          putDigit(pos);
        }
      } else {
        const int j = k - s.decimalIndex;
        if (j < static_cast<int>(frac.size())) out += frac[j];
      }
      ++k;
    } else if (c == '.') {
      if (!pointDone) {
        // No integer placeholder before the point: the integer digits go here.
        if (s.decimalIndex == 0)
          for (int p = len - 1; p >= 0; --p) putDigit(p);
        // With no fraction digits left the separator is dropped too: "0.##" shows 2 as "2".
        if (!frac.empty()) out += settings.DecimalSeparator;
      }
      pointDone = true;
    } else if (c != ',') {
      out += c;
    }
  }
  return out;
}

// ---- Locale -----------------------------------------------------------------

// Turns a strftime format of a POSIX locale into the FormatDateTime form and
// notes what it says about separators, order and the clock.
struct LocaleFormat {
  std::string text;
  std::string order;  // "d", "m", "y" in the order the date names them
  char dateSep = 0, timeSep = 0;
  bool twelveHour = false, hourZero = true, ampm = false, ampmFirst = false, sawHour = false;
  char lastField = 0;  // 'D' after a date field, 'T' after a time field
};

// Appends to `c`, so composite conversions such as %D or %x can expand in place by calling it
// again. "%d.%m.%Y" gives the text "dd.mm.yyyy", the order "dmy" and the date separator '.'.
void ConvertStrftime(std::string_view f, locale_t loc, LocaleFormat& c, int depth) {
  // Bounds the recursion, since a locale's format may refer to another one or to itself, as a date
  // format containing %x would.
  if (depth > 3) return;
  auto sub = [&](std::string_view inner) { ConvertStrftime(inner, loc, c, depth + 1); };
  auto dateField = [&](const char* token, char which) {
    c.text += token;
    if (c.order.find(which) == std::string::npos) c.order += which;
    c.lastField = 'D';
  };
  auto timeField = [&](const char* token) {
    c.text += token;
    c.lastField = 'T';
  };
  for (size_t i = 0; i < f.size(); ++i) {
    char ch = f[i];
    if (ch != '%') {
      // Letters are quoted, or FormatDateTime would read them as tokens.
      if (IsLetter(ch)) {
        c.text += '"';
        c.text += ch;
        c.text += '"';
      } else {
        if (!IsDigit(ch) && ch != ' ') {
          // The first character after a field that is neither a letter, a digit nor a blank
          // becomes the separator; later ones do not replace it.
          if (c.lastField == 'D' && c.dateSep == 0) c.dateSep = ch;
          if (c.lastField == 'T' && c.timeSep == 0) c.timeSep = ch;
        }
        c.text += ch;
      }
      continue;
    }
    if (++i >= f.size()) break;
    char conv = f[i];
    // Skips flags and the E and O modifiers, so "%-d" and "%Od" are treated as "%d".
    while ((conv == 'E' || conv == 'O' || conv == '-' || conv == '_' || conv == '0' || conv == '^' ||
            conv == '#') &&
           i + 1 < f.size())
      conv = f[++i];
    switch (conv) {
      case 'd': dateField("dd", 'd'); break;
      case 'e': dateField("d", 'd'); break;
      case 'm': dateField("mm", 'm'); break;
      case 'y': dateField("yy", 'y'); break;
      case 'Y': dateField("yyyy", 'y'); break;
      case 'b':
      case 'h': dateField("mmm", 'm'); break;
      case 'B': dateField("mmmm", 'm'); break;
      case 'a': c.text += "ddd"; break;
      case 'A': c.text += "dddd"; break;
      case 'H': c.sawHour = true; timeField("hh"); break;
      case 'k': c.sawHour = true; c.hourZero = false; timeField("h"); break;
      case 'I': c.sawHour = true; c.twelveHour = true; timeField("hh"); break;
      case 'l': c.sawHour = true; c.twelveHour = true; c.hourZero = false; timeField("h"); break;
      // Minutes are written as "nn", which needs no hour before it, unlike "mm".
      case 'M': timeField("nn"); break;
      case 'S': timeField("ss"); break;
      case 'p':
      case 'P':
        c.ampm = true;
        // A marker met before an hour field goes in front of the time.
        if (!c.sawHour) c.ampmFirst = true;
        c.text += "ampm";
        break;
      case 'D': sub("%m/%d/%y"); break;
      case 'F': sub("%Y-%m-%d"); break;
      case 'T': sub("%H:%M:%S"); break;
      case 'R': sub("%H:%M"); break;
      case 'r': sub(nl_langinfo_l(T_FMT_AMPM, loc)); break;
      case 'x': sub(nl_langinfo_l(D_FMT, loc)); break;
      case 'X': sub(nl_langinfo_l(T_FMT, loc)); break;
      case 'c': sub(nl_langinfo_l(D_T_FMT, loc)); break;
      case 'n':
      case 't': c.text += ' '; break;
      case '%': c.text += '%'; break;
      default: break;  // time zone, week numbers and the like: no counterpart
    }
  }
}

// Fills names, separators and formats from one locale object, without touching the process's
// current locale. The date format is converted from the locale's own, whereas the time formats are
// rebuilt from the flags noted during conversion.
void FillFromLocale(locale_t loc, TFormatSettings& s) {
  const std::string codeset = nl_langinfo_l(CODESET, loc);
  const bool utf8 = strcasecmp(codeset.c_str(), "UTF-8") == 0 || strcasecmp(codeset.c_str(), "utf8") == 0;
  // Names from a UTF-8 locale are converted to code page 1252, with `replacement` for what it
  // lacks; other code sets are kept byte for byte.
  auto text = [&](nl_item item, char replacement = '?') {
    const char* raw = nl_langinfo_l(item, loc);
    std::string value = raw ? raw : "";
    return utf8 ? Utf8ToCp1252(value, replacement) : value;
  };

  LocaleFormat date;
  ConvertStrftime(nl_langinfo_l(D_FMT, loc), loc, date, 0);
  s.DateSeparator = date.dateSep ? date.dateSep : '/';
  s.ShortDateFormat.clear();
  {
    bool quoted = false;
    for (char ch : date.text) {
      if (ch == '"') quoted = !quoted;
      // The locale's separator is stored as '/', which FormatDateTime replaces with DateSeparator.
      // "dd.mm.yyyy" becomes "dd/mm/yyyy" and still prints dots, and a later change of
      // DateSeparator takes effect.
      s.ShortDateFormat += (!quoted && ch == s.DateSeparator) ? '/' : ch;
    }
  }
  // Only the order of the fields is taken over into the long date; its layout is one of three
  // fixed ones.
  if (date.order.rfind("dm", 0) == 0)
    s.LongDateFormat = "dddd, d mmmm yyyy";
  else if (date.order.rfind("y", 0) == 0)
    s.LongDateFormat = "yyyy mmmm d";
  else
    s.LongDateFormat = "dddd, mmmm d, yyyy";

  LocaleFormat time;
  ConvertStrftime(nl_langinfo_l(T_FMT, loc), loc, time, 0);
  // A 12-hour clock without a marker would be ambiguous, so one is added.
  if (time.twelveHour && !time.ampm) time.ampm = true;
  s.TimeSeparator = time.timeSep ? time.timeSep : ':';
  const std::string hour = time.hourZero ? "hh" : "h";
  const std::string prefix = time.ampm && time.ampmFirst ? "AMPM " : "";
  const std::string postfix = time.ampm && !time.ampmFirst ? " AMPM" : "";
  // "mm" means minutes here because it follows the hour.
  s.ShortTimeFormat = prefix + hour + ":mm" + postfix;
  s.LongTimeFormat = prefix + hour + ":mm:ss" + postfix;
  s.TimeAMString = text(AM_STR);
  s.TimePMString = text(PM_STR);

  for (int m = 0; m < 12; ++m) {
    s.ShortMonthNames[m] = text(static_cast<nl_item>(ABMON_1 + m));
    s.LongMonthNames[m] = text(static_cast<nl_item>(MON_1 + m));
  }
  for (int d = 0; d < 7; ++d) {
    // DAY_1 and ABDAY_1 are Sunday, which matches DayOfWeek returning 1 for Sunday.
    s.ShortDayNames[d] = text(static_cast<nl_item>(ABDAY_1 + d));
    s.LongDayNames[d] = text(static_cast<nl_item>(DAY_1 + d));
  }

  const std::string radix = text(RADIXCHAR);
  s.DecimalSeparator = radix.empty() ? '.' : radix[0];
  // A separator the code page lacks (a narrow no-break space) becomes a blank.
  const std::string thousands = text(THOUSEP, ' ');
  // '\0' means no grouping; FormatSection tests for it.
  s.ThousandSeparator = thousands.empty() ? '\0' : thousands[0];
}

// A function-local static is built on first use, so it is ready even when called during the
// start-up of other static objects.
TFormatSettings& GlobalSettingsStorage() {
  static TFormatSettings settings;
  return settings;
}
std::once_flag g_globalOnce;

TFormatSettings SystemFormatSettings() {
  TFormatSettings s;
  // "" selects the locale named by the environment. If that one is not installed, "C" takes its
  // place.
  if (!TryFormatSettingsFromLocale("", s)) TryFormatSettingsFromLocale("C", s);
  return s;
}

// ---- Reading ----------------------------------------------------------------

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}
  void SkipBlanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  bool AtEnd() const { return i_ >= s_.size(); }
  size_t pos() const { return i_; }
  void set_pos(size_t p) { i_ = p; }
  // '\0' at the end lets callers test the next character without checking for the end; the
  // separator tests reject '\0' for that reason.
  char Peek() const { return AtEnd() ? '\0' : s_[i_]; }
  void Skip() { ++i_; }
  // A run of decimal digits (at most 9): its value and its length.
  bool Number(int& value, int& digits) {
    // Nine digits keep the value within an int. The rest of a longer run stays unread and makes
    // the caller fail on it.
    size_t start = i_;
    value = 0;
    while (i_ < s_.size() && IsDigit(s_[i_]) && i_ - start < 9) value = value * 10 + (s_[i_++] - '0');
    digits = static_cast<int>(i_ - start);
    return digits > 0;
  }
  // Moves on only when the word matches, so alternatives can be tried one after another.
  bool Word(std::string_view word) {
    if (!StartsWithNoCase(s_.substr(i_), word)) return false;
    i_ += word.size();
    return true;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

bool IsDateSeparator(char c, const TFormatSettings& s) {
  return c != '\0' && (c == s.DateSeparator || c == '/' || c == '-' || c == '.');
}

// Takes the first D, M and Y outside quotes: "dd/mm/yyyy" gives "DMY". A format that lacks one of
// them falls back to "MDY", so the result always has three letters.
std::string DateOrder(std::string_view format) {
  std::string order;
  char quote = 0;
  for (char c : format) {
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    char u = Upper(c);
    if ((u == 'D' || u == 'M' || u == 'Y') && order.find(u) == std::string::npos) order += u;
  }
  return order.size() == 3 ? order : "MDY";
}

// On failure the scanner goes back to where it stood, which lets TryStrToDateTime read the same
// text as a time.
bool ScanDate(Scanner& sc, const TFormatSettings& s, TDateTime& date) {
  const size_t start = sc.pos();
  auto fail = [&] {
    sc.set_pos(start);
    return false;
  };
  int n[3], digits[3];
  sc.SkipBlanks();
  if (!sc.Number(n[0], digits[0])) return fail();
  for (int k = 1; k < 3; ++k) {
    sc.SkipBlanks();
    if (!IsDateSeparator(sc.Peek(), s)) return fail();
    sc.Skip();
    sc.SkipBlanks();
    if (!sc.Number(n[k], digits[k])) return fail();
  }
  // A first number of three or more digits can only be a year, so "2024-03-05" is read year first
  // whatever the settings say.
  const std::string order = digits[0] >= 3 ? "YMD" : DateOrder(s.ShortDateFormat);
  int y = 0, m = 0, d = 0, yearDigits = 0;
  for (int k = 0; k < 3; ++k) {
    if (order[k] == 'Y') y = n[k], yearDigits = digits[k];
    if (order[k] == 'M') m = n[k];
    if (order[k] == 'D') d = n[k];
  }
  if (yearDigits <= 2) {
    // Within 50 years of the current year.
    const int now = DecodeDateTime(Now()).year;
    // Puts a short year into the current century, then moves it by 100 if it is too far off. In
    // 2025, 80 becomes 2080, which is past 2075, and so 1980; 70 stays 2070.
    y += (now / 100) * 100;
    if (y < now - 50) y += 100;
    if (y > now + 50) y -= 100;
  }
  if (!TryEncodeDate(y, m, d, date)) return fail();
  return true;
}

// Needs an hour; minutes, seconds, milliseconds and an am/pm mark are optional. Unlike ScanDate it
// leaves the position where it failed, so callers give up when it returns false.
bool ScanTime(Scanner& sc, const TFormatSettings& s, TDateTime& time) {
  auto isTimeSep = [&](char c) { return c != '\0' && (c == ':' || c == s.TimeSeparator); };
  int h = 0, n = 0, sec = 0, ms = 0, digits = 0;
  sc.SkipBlanks();
  if (!sc.Number(h, digits)) return false;
  bool separated = false;
  sc.SkipBlanks();
  if (isTimeSep(sc.Peek())) {
    separated = true;
    sc.Skip();
    sc.SkipBlanks();
    if (!sc.Number(n, digits)) return false;
    sc.SkipBlanks();
    if (isTimeSep(sc.Peek())) {
      sc.Skip();
      sc.SkipBlanks();
      if (!sc.Number(sec, digits)) return false;
      if (sc.Peek() == '.') {
        sc.Skip();
        if (!sc.Number(ms, digits) || digits > 3) return false;
        // The digits are a decimal fraction of a second: ".5" is 500 ms and ".05" is 50 ms.
        for (int k = digits; k < 3; ++k) ms *= 10;
      }
    }
  }
  sc.SkipBlanks();
  int half = 0;  // 1 am, 2 pm
  // The settings' own names come first, and "AM" before "A", because the shorter word would match
  // and leave the "M" unread.
  if (!s.TimeAMString.empty() && sc.Word(s.TimeAMString)) half = 1;
  else if (!s.TimePMString.empty() && sc.Word(s.TimePMString)) half = 2;
  else if (sc.Word("AM")) half = 1;
  else if (sc.Word("PM")) half = 2;
  else if (sc.Word("A")) half = 1;
  else if (sc.Word("P")) half = 2;
  // A bare number is not taken for a time: "8" fails, while "8:00" and "8 pm" are accepted.
  if (!separated && half == 0) return false;
  if (half != 0) {
    if (h < 1 || h > 12) return false;
    // 12 am is hour 0 and 12 pm stays 12; other pm hours get 12 added.
    if (half == 1 && h == 12) h = 0;
    if (half == 2 && h < 12) h += 12;
  }
  return TryEncodeTime(h, n, sec, ms, time);
}

}  // namespace

// ---- Calendar -----------------------------------------------------------------

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Returns 0 for a month outside 1 to 12. TryEncodeDate relies on this to reject such a month, as
// no day from 1 up fits.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Gives a whole number, for example 25569 for 1 January 1970. `out` is left alone on failure.
bool TryEncodeDate(int year, int month, int day, TDateTime& out) {
  if (year < 1 || year > 9999 || day < 1 || day > DaysInMonth(year, month)) return false;
  out = static_cast<double>(DaysFromCivil(year, month, day) + kUnixEpochOffset);
  return true;
}

// Gives a fraction from 0 up to but not including 1, such as 0.25 for 06:00. `out` is left alone
// on failure.
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& out) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 ||
      msec > 999)
    return false;
  out = static_cast<double>(((hour * 60 + minute) * 60 + second) * 1000 + msec) / kMSecsPerDay;
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime d;
  if (!TryEncodeDate(year, month, day, d)) throw EConvertError("Invalid argument to date encode");
  return d;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
  TDateTime t;
  if (!TryEncodeTime(hour, minute, second, msec, t)) throw EConvertError("Invalid argument to time encode");
  return t;
}

// Before day 0 the time is subtracted, because the fraction counts forward from the day's start
// whatever the sign: 29 December 1899 06:00 is -1.25. DecodeDateTime reads it the same way.
TDateTime EncodeDateTime(const DateTimeParts& p) {
  const TDateTime date = EncodeDate(p.year, p.month, p.day);
  const TDateTime time = EncodeTime(p.hour, p.minute, p.second, p.msec);
  return date < 0 ? date - time : date + time;
}

DateTimeParts DecodeDateTime(TDateTime value) {
  // Values no calendar holds (NaN, infinities, beyond year 9999) read as 0.
  if (!std::isfinite(value) || std::fabs(value) > 3.0e6) value = 0;
  // Rounding to whole milliseconds comes before the split into day and time, so a value just short
  // of midnight moves to the next day instead of showing hour 24. For -1.25 this is -108000000,
  // giving day -1 and 21600000 ms, which is 06:00.
  const auto ms = static_cast<int64_t>(std::nearbyint(value * kMSecsPerDay));
  const int64_t day = ms / kMSecsPerDay;  // truncated: the fraction counts forward
  int64_t time = (ms < 0 ? -ms : ms) % kMSecsPerDay;
  DateTimeParts p;
  CivilFromDays(day - kUnixEpochOffset, p.year, p.month, p.day);
  p.msec = static_cast<int>(time % 1000);
  time /= 1000;
  p.second = static_cast<int>(time % 60);
  time /= 60;
  p.minute = static_cast<int>(time % 60);
  p.hour = static_cast<int>(time / 60);
  return p;
}

// Goes through the decoded date, so the fraction of a negative value does not shift the day. Day 0
// of the Unix count gives (0 + 4) % 7 + 1 = 5, a Thursday with Sunday as 1; the extra + 7 keeps
// the remainder positive before 1970.
int DayOfWeek(TDateTime value) {
  const DateTimeParts p = DecodeDateTime(value);
  const int64_t days = DaysFromCivil(p.year, p.month, p.day);  // 0 is a Thursday
  return static_cast<int>(((days + 4) % 7 + 7) % 7) + 1;
}

namespace {

// The second LocalTimeAt last asked the time zone about, and its answer;
// with the zone's names and offset as tzset left them then, which tell a
// zone set since.
struct TLocalSecond {
  // Needed because second 0 is a valid time and could not mark an empty entry.
  bool Known = false;
  time_t Second = 0;
  const char* Names[2] = {};
  long Offset = 0;
  DateTimeParts Parts;
};
// One entry per thread, so it needs no lock.
thread_local TLocalSecond tLocalSecond;

}  // namespace

// Calls within the same second reuse the broken-down time and add their own milliseconds, which
// saves the time zone conversion. Throws EConvertError, through EncodeDateTime, for a year outside
// 1 to 9999.
TDateTime LocalTimeAt(const timespec& at) {
  TLocalSecond& kept = tLocalSecond;
  // The zone names are compared as pointers, not as text.
  if (!kept.Known || kept.Second != at.tv_sec || kept.Names[0] != tzname[0] || kept.Names[1] != tzname[1] ||
      kept.Offset != timezone) {
    tm local{};
    localtime_r(&at.tv_sec, &local);
    kept.Names[0] = tzname[0];
    kept.Names[1] = tzname[1];
    kept.Offset = timezone;
    DateTimeParts& p = kept.Parts;
    p.year = local.tm_year + 1900;
    p.month = local.tm_mon + 1;
    p.day = local.tm_mday;
    p.hour = local.tm_hour;
    p.minute = local.tm_min;
    // TryEncodeTime accepts at most 59.
    p.second = local.tm_sec > 59 ? 59 : local.tm_sec;  // a leap second
    kept.Second = at.tv_sec;
    kept.Known = true;
  }
  DateTimeParts p = kept.Parts;
  p.msec = static_cast<int>(at.tv_nsec / 1000000);
  return EncodeDateTime(p);
}

TDateTime Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return LocalTimeAt(ts);
}

// ---- Format settings ----------------------------------------------------------

const TFormatSettings& InvariantFormatSettings() {
  // Built once and the same on any system; what is not set here keeps the defaults of
  // TFormatSettings.
  static const TFormatSettings settings = [] {
    TFormatSettings s;
    s.ShortDateFormat = "MM/dd/yyyy";
    s.LongDateFormat = "dddd, dd MMMMM yyyy";
    s.ShortTimeFormat = "HH:mm";
    s.LongTimeFormat = "HH:mm:ss";
    return s;
  }();
  return settings;
}

bool TryFormatSettingsFromLocale(const std::string& localeName, TFormatSettings& out) {
  locale_t loc = newlocale(LC_ALL_MASK, localeName.c_str(), static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) return false;
  // Filled aside and moved at the end, so `out` changes only on success.
  TFormatSettings s;
  FillFromLocale(loc, s);
  freelocale(loc);
  out = std::move(s);
  return true;
}

const TFormatSettings& GlobalFormatSettings() {
  // The first call loads the settings, and threads arriving meanwhile wait for it. The reference
  // is to the shared object, so it also shows what LoadGlobalFormatSettings assigns later.
  std::call_once(g_globalOnce, [] { GlobalSettingsStorage() = SystemFormatSettings(); });
  return GlobalSettingsStorage();
}

void LoadGlobalFormatSettings() {
  // Uses up the once flag without loading. Otherwise a first GlobalFormatSettings call made later
  // would load again and replace what is in the storage.
  std::call_once(g_globalOnce, [] {});
  GlobalSettingsStorage() = SystemFormatSettings();
}

// ---- Formatting ---------------------------------------------------------------

std::string FormatDateTime(std::string_view format, TDateTime value, const TFormatSettings& settings) {
  return DateTimeFormatter(value, settings).Run(format);
}

std::string FormatDateTime(std::string_view format, TDateTime value) {
  return FormatDateTime(format, value, GlobalFormatSettings());
}

// Chooses the section by sign and by whether the rounded value is zero, then leaves the digits to
// FormatSection. An empty second or third section counts as absent.
std::string FormatFloat(std::string_view format, double value, const TFormatSettings& settings) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  if (format.empty()) return GeneralFloat(value, settings);
  const auto sections = SplitSections(format);
  std::string_view section = sections[0];
  bool minus = value < 0;
  if (minus && sections.size() > 1 && !sections[1].empty()) {
    section = sections[1];
    // The negative section carries its own mark: with "0.00;(0.00)", -5 gives "(5.00)".
    minus = false;
  }
  // A value that shows as zero takes the zero section, and never a sign.
  const FloatSection scan = ScanSection(section);
  std::string intPart, frac;
  // A trial rounding with the section's own number of decimals. -0.004 under "0.00" rounds to zero
  // and shows as "0.00", not "-0.00".
  DecimalDigits(value, scan.placeholders - scan.decimalIndex, intPart, frac);
  if (intPart.empty() && frac.find_first_not_of('0') == std::string::npos) {
    minus = false;
    if (sections.size() > 2 && !sections[2].empty()) return FormatSection(sections[2], 0, settings, false);
    section = sections[0];
  }
  return FormatSection(section, value, settings, minus);
}

std::string FormatFloat(std::string_view format, double value) {
  return FormatFloat(format, value, GlobalFormatSettings());
}

FormatArg::FormatArg(const FormatArg& other)
    : isText_(other.isText_), text_(other.text_), int_(other.int_), wide_(other.wide_), char_(other.char_) {
  // The text of a character argument is a view of its own char_. A plain copy would still point
  // into `other`, so it is pointed at this object's char_.
  if (other.text_.data() == &other.char_) text_ = std::string_view(&char_, 1);
}

// Fields have the form %[index:][-][width][.precision]type. An index counts from 0 and also moves
// the position for later fields: "%1:s-%0:s" with "a" and "b" gives "b-a". A wrong type, a missing
// argument or an unfinished field throws EConvertError.
std::string Format(std::string_view format, std::initializer_list<FormatArg> args) {
  auto fail = [&]() -> EConvertError {
    return EConvertError("Format '" + std::string(format) + "' invalid or incompatible with argument");
  };
  const FormatArg* const argv = args.begin();
  const size_t argc = args.size();
  size_t next = 0;
  std::string out;
  size_t i = 0;
  const size_t n = format.size();
  auto readNumber = [&](int& value) -> bool {  // digits or "*"
    if (i < n && format[i] == '*') {
      ++i;
      // A "*" takes its value from the next argument, ahead of the one to be printed, and that
      // argument must be an integer.
      if (next >= argc || argv[next].isText()) throw fail();
      value = static_cast<int>(argv[next++].integer());
      return true;
    }
    if (i >= n || !IsDigit(format[i])) return false;
    value = 0;
    while (i < n && IsDigit(format[i])) {
      value = value * 10 + (format[i++] - '0');
      // Checked after each digit, so the int cannot overflow however long the run is.
      if (value > 1000000) throw fail();
    }
    return true;
  };
  while (i < n) {
    char c = format[i++];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i < n && format[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    bool left = false;
    int width = -1, precision = -1;
    int number = 0;
    // An index "n:" or a width; "-" may come first.
    if (i < n && format[i] == '-') {
      left = true;
      ++i;
    }
    if (readNumber(number)) {
      // The same number is an index or a width depending on the colon after it, so it is read
      // before its meaning is known. After a "-" it can only be a width.
      if (!left && i < n && format[i] == ':') {
        ++i;
        next = static_cast<size_t>(number);
        if (i < n && format[i] == '-') {
          left = true;
          ++i;
        }
        if (readNumber(number)) width = number;
      } else {
        width = number;
      }
    }
    if (i < n && format[i] == '.') {
      ++i;
      // A point without digits means precision 0, which makes a string field empty and has no
      // effect on a number.
      if (!readNumber(precision)) precision = 0;
    }
    if (i >= n) throw fail();
    const char type = Upper(format[i++]);
    // Also catches an index past the last argument.
    if (next >= argc) throw fail();
    const FormatArg& arg = argv[next++];
    std::string field;
    switch (type) {
      case 'D': {
        if (arg.isText()) throw fail();
        const int64_t v = arg.integer();
        // Negated as unsigned, because the lowest int64_t has no positive counterpart.
        const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        field = std::to_string(mag);
        // Zeros go in before the sign, so precision counts digits alone: "%.3d" of -7 gives
        // "-007".
        if (precision > 0 && static_cast<int>(field.size()) < precision)
          field.insert(0, precision - field.size(), '0');
        if (v < 0) field.insert(0, 1, '-');
        break;
      }
      case 'U':
      case 'X': {
        if (arg.isText()) throw fail();
        uint64_t v = static_cast<uint64_t>(arg.integer());
        // An argument that is not wide is cut to 32 bits, so -1 prints as FFFFFFFF and not as
        // sixteen F's.
        if (!arg.wide()) v &= 0xFFFFFFFFu;
        if (type == 'U') {
          field = std::to_string(v);
        } else {
          char buf[32];
          auto res = std::to_chars(buf, buf + sizeof buf, v, 16);
          field.assign(buf, res.ptr);
          for (char& ch : field) ch = Upper(ch);
        }
        if (precision > 0 && static_cast<int>(field.size()) < precision)
          field.insert(0, precision - field.size(), '0');
        break;
      }
      case 'S': {
        if (!arg.isText()) throw fail();
        std::string_view t = arg.text();
        if (precision >= 0 && static_cast<size_t>(precision) < t.size()) t = t.substr(0, precision);
        field.assign(t);
        break;
      }
      default:
        throw fail();
    }
    // Width is a minimum and does not cut. A negative one, possible through "*", adds nothing.
    if (width > static_cast<int>(field.size())) {
      if (left)
        field.append(width - field.size(), ' ');
      else
        field.insert(0, width - field.size(), ' ');
    }
    out += field;
  }
  return out;
}

// ---- Reading --------------------------------------------------------------------

namespace {

// Blanks before it, a sign, decimal digits or "$"/"0x" and hexadecimal
// digits, nothing after it: the magnitude as written.
bool ScanInteger(std::string_view text, bool& negative, int& base, uint64_t& value) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= text.size()) return false;
  value = 0;
  // The value is unsigned, so from_chars rejects a second sign. It also fails when the number
  // exceeds 64 bits, and the end check refuses trailing characters, blanks included.
  auto res = std::from_chars(text.data() + i, text.data() + text.size(), value, base);
  return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

}  // namespace

bool TryStrToInt(std::string_view text, int& out) {
  bool negative;
  int base;
  uint64_t value;
  if (!ScanInteger(text, negative, base, value)) return false;
  if (base == 16) {
    if (value > 0xFFFFFFFFu) return false;
    auto v = static_cast<int32_t>(static_cast<uint32_t>(value));  // $FFFFFFFF is -1
    // The negation is done unsigned, so "-$80000000" cannot overflow.
    out = negative ? static_cast<int>(0u - static_cast<uint32_t>(v)) : v;
    return true;
  }
  // The negative range reaches one further: "-2147483648" is accepted, "2147483648" is not.
  if (value > (negative ? 2147483648u : 2147483647u)) return false;
  out = negative ? static_cast<int>(-static_cast<int64_t>(value)) : static_cast<int>(value);
  return true;
}

bool TryStrToInt64(std::string_view text, int64_t& out) {
  bool negative;
  int base;
  uint64_t value;
  if (!ScanInteger(text, negative, base, value)) return false;
  // A hexadecimal text gives the 64 bits as written ($FFFFFFFFFFFFFFFF is -1).
  if (base == 10 && value > (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) return false;
  // Negating as unsigned covers the lowest value, whose magnitude of 2^63 does not fit an int64_t.
  out = static_cast<int64_t>(negative ? 0 - value : value);
  return true;
}

// Accepts a date, a time, or a date followed by a time; a part left out counts as 0. `out` is
// written only on success.
bool TryStrToDateTime(std::string_view text, const TFormatSettings& settings, TDateTime& out) {
  Scanner sc(text);
  TDateTime date = 0, time = 0;
  // A failed date is not yet an error: "1:30" fails at the colon, the scanner returns to the start
  // and ScanTime reads it.
  const bool haveDate = ScanDate(sc, settings, date);
  sc.SkipBlanks();
  bool haveTime = false;
  if (!sc.AtEnd()) {
    haveTime = ScanTime(sc, settings, time);
    if (!haveTime) return false;
    sc.SkipBlanks();
    if (!sc.AtEnd()) return false;
  }
  // Reached without either part when the text is empty or blank.
  if (!haveDate && !haveTime) return false;
  // The same sign rule as in EncodeDateTime, for dates before day 0.
  out = date < 0 ? date - time : date + time;
  return true;
}

// Takes a time alone; a date in front or anything but blanks after it makes it fail.
bool TryStrToTime(std::string_view text, const TFormatSettings& settings, TDateTime& out) {
  Scanner sc(text);
  TDateTime time = 0;
  if (!ScanTime(sc, settings, time)) return false;
  sc.SkipBlanks();
  if (!sc.AtEnd()) return false;
  out = time;
  return true;
}

}  // namespace ov::platform
