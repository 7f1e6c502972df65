/*
 * Provides the basic text operations for strings, zero-terminated buffers, paths, identifier
 * characters, display names and language identifiers. The string functions return new texts and
 * use positions counted from 1, with 0 for not found. The buffer functions write into memory the
 * caller has sized, so each has its own rule for room and overlap. The path functions build on one
 * another: file names are found by the last delimiter, and extensions are compared without regard
 * to case. Nothing here keeps state between calls.
 */
#include "dbengine/core/text/text_utils.h"

#include <cstdio>
#include <cstring>
#include <random>

#include "dbengine/core/text/field_types.h"
#include "platform/text.h"

namespace ov::dbengine {
namespace {

// Position (0-based) of the last path delimiter, or of ":" too when
// withDrive; npos when there is none.
size_t LastDelimiter(std::string_view s, bool withDrive) {
  // The test comes before the decrement, so the unsigned index visits size - 1 down to 0 and an
  // empty text skips the loop.
  for (size_t i = s.size(); i-- > 0;)
    if (IsPathDelimiter(s[i]) || (withDrive && s[i] == ':')) return i;
  return std::string_view::npos;
}

}  // namespace

const char* GetPathDelimiter() { return "/"; }
const char* GetAltPathDelimiter() { return "\\"; }
const char* GetDriveDelimiter() { return ":"; }
const char* GetExtSeparator() { return "."; }

// ---- Counted texts ---------------------------------------------------------

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  // The result is a view into the caller's text and must not outlive it. Bytes are compared
  // unsigned, so tabs and line breaks are trimmed while characters from 128 on stay.
  return s;
}

std::string LeftText(std::string_view text, int n) {
  // Negative counts must be caught before the cast, which would turn them into a huge size and
  // return the whole text.
  if (n <= 0) return {};
  return std::string(text.substr(0, static_cast<size_t>(n)));
}

std::string RightText(std::string_view text, int n) {
  if (n <= 0) return {};
  // Keeps the subtraction below from wrapping when more characters are asked for than there are.
  if (static_cast<size_t>(n) >= text.size()) return std::string(text);
  return std::string(text.substr(text.size() - static_cast<size_t>(n)));
}

// A start before 1 is moved to 1 without shortening n, so from 0 with n 3 still gives the first
// three characters. A count that runs past the end is cut there.
std::string CopyText(std::string_view text, int from, int n) {
  if (from < 1) from = 1;
  if (n <= 0 || static_cast<size_t>(from) > text.size()) return {};
  return std::string(text.substr(static_cast<size_t>(from - 1), static_cast<size_t>(n)));
}

int PosText(std::string_view sub, std::string_view text) {
  if (sub.empty()) return 0;
  size_t p = text.find(sub);
  return p == std::string_view::npos ? 0 : static_cast<int>(p) + 1;
}

int LastPos(std::string_view sub, std::string_view text) {
  if (sub.empty()) return 0;
  // Near the end substr returns fewer characters than sub has, so those positions cannot match.
  // For "ab" in "abcab" the first hit from the back is at 4.
  for (size_t i = text.size(); i >= 1; --i)
    if (text.substr(i - 1, sub.size()) == sub) return static_cast<int>(i);
  return 0;
}

// Only ever lengthens: "7" to length 3 with '0' gives "007", and a text already long enough comes
// back whole.
std::string PadLeft(std::string_view text, int length, char ch) {
  std::string out(text);
  if (length > 0 && out.size() < static_cast<size_t>(length))
    out.insert(0, static_cast<size_t>(length) - out.size(), ch);
  return out;
}

std::string RepeatText(std::string_view text, int n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(text.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// Consumes text: "a;b;c" gives head "a" and leaves "b;c". Without a delimiter in it, or with an
// empty delimiter, all of it moves to head and text ends empty, which is what stops the loop in
// SplitText. The two strings must be different objects.
void SplitFirst(std::string& text, std::string_view delimiter, std::string& head) {
  int p = PosText(delimiter, text);
  if (p > 0) {
    head = text.substr(0, static_cast<size_t>(p - 1));
    text.erase(0, static_cast<size_t>(p - 1) + delimiter.size());
  } else {
    head = std::move(text);
    text.clear();
  }
}

// Empty items between delimiters are kept, but a delimiter at the end adds none: "a;;b;" gives
// "a", "" and "b". An empty text gives an empty list. The text must not point into list, which is
// cleared before the text is copied.
void SplitText(std::string_view text, std::string_view delimiter, std::vector<std::string>& list) {
  list.clear();
  std::string rest(text);
  std::string head;
  while (!rest.empty()) {
    SplitFirst(rest, delimiter, head);
    list.push_back(head);
  }
}

std::string RemoveLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// Turns each doubled quote into one, so "it''s" becomes "it's"; single quotes, including enclosing
// ones, stay. A quote argument that is neither kind of quote selects both kinds, and a pair must
// then still be two of the same character.
std::string UnquoteText(char quote, std::string_view text) {
  const bool both = quote != '"' && quote != '\'';
  auto isQuote = [&](char c) { return both ? (c == '"' || c == '\'') : c == quote; };
  std::string reversed;
  reversed.reserve(text.size());
  for (size_t i = text.size(); i-- > 0;) {
    reversed += text[i];
    // The extra decrement skips the other half of the pair, so it cannot pair up again: four
    // quotes in a row become two.
    if (isQuote(text[i]) && i > 0 && text[i - 1] == text[i]) --i;
  }
  return std::string(reversed.rbegin(), reversed.rend());
}

// ---- Zero-terminated buffers -----------------------------------------------

void TrimLeadingChar(char* buf, char ch) {
  // With ch '\0' the scan below would match the terminator and run past the end of the text.
  if (ch == '\0') return;
  size_t skip = 0;
  while (buf[skip] == ch) ++skip;
  // Source and target overlap, hence memmove; the added 1 carries the terminator along.
  if (skip > 0) std::memmove(buf, buf + skip, std::strlen(buf + skip) + 1);
}

void TrimTrailingChar(char* buf, char ch) {
  if (ch == '\0') return;
  size_t n = std::strlen(buf);
  while (n > 0 && buf[n - 1] == ch) --n;
  buf[n] = '\0';
}

void TrimChar(char* buf, char ch) {
  TrimLeadingChar(buf, ch);
  TrimTrailingChar(buf, ch);
}

// Reads at most maxLen characters, so src needs no terminator within that range. The target needs
// room for one more, and it may overlap src.
void CopyHeadBuffer(const char* src, int maxLen, char* dest) {
  size_t n = 0;
  if (maxLen > 0)
    while (n < static_cast<size_t>(maxLen) && src[n] != '\0') ++n;
  std::memmove(dest, src, n);
  dest[n] = '\0';
}

void CopyTailBuffer(const char* src, int n, char* dest) {
  size_t len = std::strlen(src);
  // A text shorter than n gives an empty result, not the whole text as in RightText: "abc" with 5
  // gives "".
  if (n <= 0 || len < static_cast<size_t>(n)) {
    dest[0] = '\0';
    return;
  }
  std::memmove(dest, src + len - static_cast<size_t>(n), static_cast<size_t>(n) + 1);
}

// A count below 1 is treated as 1. The target needs len * n + 1 bytes and must not overlap src,
// which is read again on each pass.
void RepeatBuffer(const char* src, int n, char* dest) {
  size_t len = std::strlen(src);
  if (n < 1) n = 1;
  for (int i = 0; i < n; ++i) std::memcpy(dest + len * static_cast<size_t>(i), src, len);
  dest[len * static_cast<size_t>(n)] = '\0';
}

int PosBuffer(const char* sub, const char* buf) {
  // strstr finds an empty text at the start, which would be reported as position 1.
  if (*sub == '\0') return 0;
  const char* p = std::strstr(buf, sub);
  return p ? static_cast<int>(p - buf) + 1 : 0;
}

int CountOccurrences(const char* sub, const char* buf) {
  size_t subLen = std::strlen(sub);
  // An empty sub would match without moving on and the loop would not end. Hits do not overlap:
  // "aa" occurs once in "aaa".
  if (subLen == 0) return 0;
  int count = 0;
  for (const char* p = std::strstr(buf, sub); p; p = std::strstr(p + subLen, sub)) ++count;
  return count;
}

// Gives the length without the terminator, so the target of ReplaceAllBuffer needs one byte more.
// Replacing "." by "--" in "a.b.c" gives 5 + 2 * (2 - 1) = 7. The lengths are made signed because
// a shorter newText makes the difference negative.
int ReplacedLength(const char* oldText, const char* newText, const char* buf) {
  int count = CountOccurrences(oldText, buf);
  return static_cast<int>(std::strlen(buf)) +
         count * (static_cast<int>(std::strlen(newText)) - static_cast<int>(std::strlen(oldText)));
}

// The search goes on behind the hit in src, so inserted text is not searched again and replacing
// "a" by "aa" ends. Working in place is possible only if newText is no longer than oldText;
// otherwise the output would overwrite source characters still to be read.
void ReplaceAllBuffer(const char* oldText, const char* newText, const char* src, char* dest) {
  size_t oldLen = std::strlen(oldText);
  size_t newLen = std::strlen(newText);
  if (oldLen == 0 || std::strcmp(oldText, newText) == 0) {
    std::memmove(dest, src, std::strlen(src) + 1);
    return;
  }
  char* out = dest;
  for (const char* p = src;;) {
    const char* hit = std::strstr(p, oldText);
    if (!hit) {
      std::memmove(out, p, std::strlen(p) + 1);
      return;
    }
    std::memmove(out, p, static_cast<size_t>(hit - p));
    out += hit - p;
    std::memcpy(out, newText, newLen);
    out += newLen;
    p = hit + oldLen;
  }
}

// ---- Paths and file names --------------------------------------------------

std::string ForwardSlashesToBackslashes(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

std::string FileNamePart(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string AddTrailingPathDelimiter(std::string_view dir) {
  std::string out(TrimBlanks(dir));
  // An empty or blank dir stays empty; a delimiter added to it would turn it into the root.
  if (!out.empty() && !IsPathDelimiter(out.back())) out += GetPathDelimiter();
  return out;
}

// Takes off one delimiter at most and trims blanks, whereas StripTrailingPathDelimiters removes
// the whole run and leaves blanks alone.
std::string RemoveTrailingPathDelimiter(std::string_view dir) {
  std::string_view s = TrimBlanks(dir);
  if (!s.empty() && IsPathDelimiter(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string RemoveLeadingPathDelimiter(std::string_view dir) {
  std::string_view s = TrimBlanks(dir);
  if (!s.empty() && IsPathDelimiter(s.front())) s.remove_prefix(1);
  return std::string(s);
}

std::string StripTrailingPathDelimiters(std::string_view dir) {
  while (!dir.empty() && IsPathDelimiter(dir.back())) dir.remove_suffix(1);
  return std::string(dir);
}

std::string StripLeadingPathDelimiters(std::string_view dir) {
  while (!dir.empty() && IsPathDelimiter(dir.front())) dir.remove_prefix(1);
  return std::string(dir);
}

std::string TrimPathDelimiters(std::string_view dir) {
  // The inner call's result is a temporary that lives until the outer call has made its own copy,
  // so passing it on as a view works.
  return StripLeadingPathDelimiters(StripTrailingPathDelimiters(dir));
}

std::string StripFileExt(std::string_view name, std::string_view ext) {
  size_t dot = name.rfind('.');
  size_t delim = LastDelimiter(name, false);
  // A dot before the last delimiter belongs to a folder name, so "a.b/c" has no extension.
  if (dot == std::string_view::npos || (delim != std::string_view::npos && dot < delim))
    return std::string(name);
  // The compared piece starts at the dot, so ext has to include it. An empty ext accepts any
  // extension.
  if (!ext.empty() && !platform::SameTextCp1252(name.substr(dot), ext)) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string TableFileName(std::string_view name, std::string_view ext) {
  // The drive delimiter counts here too, so "c:t.dat" is reduced to "t.dat" before the extension
  // is taken off.
  size_t delim = LastDelimiter(name, true);
  return StripFileExt(delim == std::string_view::npos ? name : name.substr(delim + 1), ext);
}

// Only the expected extension is replaced; any other is kept and the new one is added behind it.
// With ".dat" expected and ".idx" new, "t.dat" becomes "t.idx" and "t.old" becomes "t.old.idx".
// Folder and drive are kept.
std::string EnsureFileExt(std::string_view name, std::string_view expectedExt,
                          std::string_view newExt) {
  std::string_view s = TrimBlanks(name);
  size_t delim = LastDelimiter(s, true);
  size_t start = delim == std::string_view::npos ? 0 : delim + 1;
  size_t dot = s.rfind('.');
  if (dot != std::string_view::npos && dot >= start &&
      platform::SameTextCp1252(s.substr(dot), expectedExt))
    return std::string(s.substr(0, dot)) + std::string(newExt);
  return std::string(s) + std::string(newExt);
}

bool IsPathText(std::string_view name) {
  for (char c : name)
    if (c == ':' || IsPathDelimiter(c)) return true;
  return false;
}

bool IsMemoryDatabaseName(std::string_view name) {
  // Delimiters around the name are ignored as well as case, so "/memory/" matches, but a name
  // inside a folder does not.
  return platform::SameTextCp1252(TrimPathDelimiters(name), "Memory");
}

// ---- Identifier characters -------------------------------------------------

bool IsIdentStartChar(char ch) {
  // Plain char may be signed, so the range from 128 needs the unsigned value. Code 255 is left
  // out.
  auto c = static_cast<unsigned char>(ch);
  return (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || (c >= 128 && c <= 254);
}

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

bool IsIdentChar(char ch) { return IsIdentStartChar(ch) || IsDigit(ch); }

bool IsExtraIdentChar(char ch) { return ch == '!' || ch == '$' || ch == '@'; }

bool IsTextSeparatorChar(char ch) {
  switch (ch) {
    case '*': case '+': case ',': case '-': case '.': case '/': case ':':
    case ';': case '<': case '=': case '>': case '\\': case '`':
      return true;
    default:
      return false;
  }
}

// ---- Character sets ----------------------------------------------------------

TOVDBCharSet TextToCharSet(std::string_view text) {
  TOVDBCharSet set{};
  for (char c : text) IncludeInCharSet(set, static_cast<unsigned char>(c));
  return set;
}

std::string CharSetToText(const TOVDBCharSet& set) {
  std::string out;
  // The zero character is left out, even when it is in the set. The result is in ascending order
  // with each character once, so "banana" comes back as "abn". The counter is an int because an
  // unsigned char could not reach 256.
  for (int c = 1; c < 256; ++c)
    if (InCharSet(set, static_cast<unsigned char>(c))) out += static_cast<char>(c);
  return out;
}

// ---- Display names -----------------------------------------------------------

std::string OptimizeLevelName(int level) {
  switch (level) {
    case 0: return "UN-OPTIMIZED";
    case 1: return "PARTIALLY-OPTIMIZED";
    case 2: return "OPTIMIZED";
    default: return {};
  }
}

std::string JoinTypeName(int kind) {
  switch (kind) {
    case 0: return "CARTESIAN JOIN";
    case 1: return "INNER JOIN";
    case 2: return "LEFT OUTER JOIN";
    default: return {};
  }
}

// Numbering starts at 1, unlike the two functions above, so 0 gives an empty text like any unknown
// kind.
std::string SetOperationName(int kind) {
  switch (kind) {
    case 1: return "UNION";
    case 2: return "UNION ALL";
    case 3: return "INTERSECT";
    case 4: return "INTERSECT ALL";
    case 5: return "EXCEPT";
    case 6: return "EXCEPT ALL";
    default: return {};
  }
}

// For strings size is one more than the declared length, so a VARCHAR(20) has size 21; byte fields
// show size unchanged. An unknown type gives an empty text, and an unlisted subtype falls back to
// the general name of its type.
std::string SqlTypeName(int fieldType, int subType, int size, int scale) {
  auto sized = [](const char* name, int n) { return std::string(name) + "(" + std::to_string(n) + ")"; };
  switch (fieldType) {
    case FIELD_STRING:
      if (subType == SUBTYPE_FIXED) return sized("CHAR", size - 1);
      if (subType == SUBTYPE_WIDE) return sized("WIDECHAR", size - 1);
      if (subType == SUBTYPE_GUID) return "GUID";
      return sized("VARCHAR", size - 1);
    case FIELD_DATE: return "DATE";
    case FIELD_BLOB:
      if (subType == SUBTYPE_MEMO) return "MEMO";
      if (subType == SUBTYPE_GRAPHIC) return "GRAPHIC";
      return "BLOB";
    case FIELD_BOOLEAN: return "BOOLEAN";
    case FIELD_SMALLINT: return "SMALLINT";
    case FIELD_INTEGER: return subType == SUBTYPE_AUTOINC ? "AUTOINC" : "INTEGER";
    case FIELD_FLOAT: return subType == SUBTYPE_MONEY ? "MONEY" : "FLOAT";
    case FIELD_BCD: return "DECIMAL(0," + std::to_string(scale) + ")";
    case FIELD_BYTES: return sized("BYTES", size);
    case FIELD_TIME: return "TIME";
    case FIELD_TIMESTAMP: return "TIMESTAMP";
    case FIELD_WORD: return "WORD";
    case FIELD_VARBYTES: return sized("VARBYTES", size);
    case FIELD_LARGEINT: return "LARGEINT";
    default: return {};
  }
}

// ---- Locale identifiers ------------------------------------------------------

uint16_t MakeLangID(uint16_t primary, uint16_t sub) {
  return static_cast<uint16_t>((sub << 10) | primary);
}
uint16_t PrimaryLangID(uint16_t langId) { return langId & 0x3FF; }
uint16_t SubLangID(uint16_t langId) { return static_cast<uint16_t>(langId >> 10); }

std::string NewGuidText() {
  std::random_device rd;
  uint8_t b[16];
  // Four draws of 32 bits fill the 16 bytes; the version and variant bits are then set over the
  // random ones, which makes byte 6 turn from 0xA7 into 0x47, for example.
  for (int i = 0; i < 16; i += 4) {
    uint32_t r = rd();
    std::memcpy(b + i, &r, 4);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4: random
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // Room for 32 hexadecimal digits, 4 dashes, 2 braces and the terminator.
  char out[39];
  std::snprintf(out, sizeof out,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return out;
}

}  // namespace ov::dbengine
