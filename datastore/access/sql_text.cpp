/*
 * Turns names, values and lists into pieces of SQL text and collects finished lines in TSqlText.
 * Anything that cannot be written as a literal is refused rather than repaired: table names and
 * integer lists raise ESqlValue, while GUID parsing returns nothing so that the caller can choose
 * parameters instead. ApplyTo hands the collected lines to a query.
 */
#include "datastore/access/sql_text.h"

#include <charconv>
#include <limits>

#include "foundation/utils/text_utils.h"

namespace ov::datastore {

namespace {

// Drops blanks and tabs only; a line break at either end stays and makes the number or GUID parse
// fail.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string SqlTable(std::string_view table) {
  // Without the cast, bytes above 127 would be negative where char is signed and would count as
  // control characters.
  for (const char c : table)
    if (c == '"' || c == '/' || c == '\\' || static_cast<unsigned char>(c) < 32)
      throw ESqlValue("Invalid table name: " + std::string(table));
  if (table.empty()) throw ESqlValue("Invalid table name: ");
  return "\"" + std::string(table) + ".ovdata\"";
}

std::string SqlString(std::string_view text) {
  // A literal may not span lines: line breaks join it as character codes.
  if (text.find_first_of("\r\n") == std::string_view::npos) return "'" + foundation::EscapeSqlQuotes(text) + "'";
  std::string joined;
  size_t start = 0;
  auto add = [&joined](const std::string& part) {
    if (!joined.empty()) joined += " + ";
    joined += part;
  };
  // `start` marks the first character not yet written. For "a\r\nb" the CR at 1 adds 'a' and #13,
  // the LF at 2 finds no text before it and adds only #10, and the rest adds 'b', giving ('a' +
  // #13 + #10 + 'b').
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    if (i > start) add("'" + foundation::EscapeSqlQuotes(text.substr(start, i - start)) + "'");
    add(text[i] == '\r' ? "#13" : "#10");
    start = i + 1;
  }
  if (start < text.size()) add("'" + foundation::EscapeSqlQuotes(text.substr(start)) + "'");
  // The parentheses keep the sum a single operand wherever the caller places it.
  return "(" + joined + ")";
}

std::string SqlBool(bool value) { return value ? "True" : "False"; }

std::string SqlDateLiteral(foundation::TDateTime date) { return foundation::SqlDate(date); }
std::string SqlTimeLiteral(foundation::TDateTime time) { return foundation::SqlTime(time); }

std::string SqlIntegerList(const std::vector<std::string>& items) {
  std::vector<int32_t> numbers;
  numbers.reserve(items.size());
  for (const std::string& item : items) {
    const std::string_view text = Trimmed(item);
    int32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character that does not fit, so "12x" parses as 12 and only
    // `at != end` rejects it. 2147483648 fails through `error`. The list is rebuilt from the
    // numbers, so "007" enters the SQL as 7.
    if (text.empty() || error != std::errc() || at != end)
      throw ESqlValue("'" + item + "' is not a valid integer value");
    numbers.push_back(value);
  }
  return SqlIntegerList(numbers);
}

std::string SqlIntegerList(const std::vector<int32_t>& items) {
  std::string text;
  for (const int32_t n : items) {
    if (!text.empty()) text += ',';
    text += std::to_string(n);
  }
  return text;
}

std::optional<std::string> ParseGuidText(std::string_view text) {
  text = Trimmed(text);
  const bool braced = !text.empty() && text.front() == '{';
  if (braced) {
    // A lone "{" fails here, because its last character is not "}"; the size is therefore at least
    // 2 when 2 is subtracted below.
    if (text.back() != '}') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  std::string digits;
  // With hyphens a GUID has 36 characters, hyphens at 8, 13, 18 and 23; the 32-digit form is taken
  // only without braces. Both end as the same 32 digits, which are then cut 8-4-4-4-12, so one
  // GUID has one spelling however it was given.
  if (text.size() == 36) {
    for (size_t i = 0; i < text.size(); ++i) {
      const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen ? text[i] != '-' : !IsHex(text[i])) return std::nullopt;
      if (!hyphen) digits += text[i];
    }
  } else if (text.size() == 32 && !braced) {
    for (const char c : text) {
      if (!IsHex(c)) return std::nullopt;
      digits += c;
    }
  } else {
    return std::nullopt;
  }
  for (char& c : digits)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return "{" + digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20) + "}";
}

// One bad item discards the whole list. No items give an empty text, not nothing, so a caller must
// handle that case before writing "IN ()".
std::optional<std::string> SqlGuidList(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) {
    const auto guid = ParseGuidText(item);
    if (!guid) return std::nullopt;
    if (!text.empty()) text += ',';
    text += "'" + *guid + "'";
  }
  return text;
}

// Numbers start at 0: stem "p" and count 3 give ":p0,:p1,:p2", and the binder must use the same
// names.
std::string SqlParamList(std::string_view stem, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (!text.empty()) text += ',';
    text += ":" + std::string(stem) + std::to_string(i);
  }
  return text;
}

TSqlText& TSqlText::Line(std::string_view text) {
  lines_.emplace_back(text);
  return *this;
}

TSqlText& TSqlText::EndStatement() { return Line(";"); }

void TSqlText::ApplyTo(dbengine::TOVDBSQLLines& sql) const {
  // Clearing first lets one query take several statements in turn, as ExecuteInTransaction does.
  sql.Clear();
  for (const std::string& line : lines_) sql.Add(line);
}

}  // namespace ov::datastore
