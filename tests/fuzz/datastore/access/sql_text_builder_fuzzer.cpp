// Fuzz target of the SQL text builder: any text as a literal, as a GUID and
// as an IN-list item. A literal reads back as the text and keeps every
// quote doubled; a GUID that parses is the braced upper-case form; an item
// goes into an IN list only as a number.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/access/sql_text.h"
#include "tests/fuzz/fuzz_support.h"

using ov::fuzz::Check;

namespace {

// The text a literal of SqlString stands for: 'quoted' parts and #13, #10
// joined with " + ", the whole in parentheses when joined.
std::string ReadLiteral(std::string_view sql) {
  if (sql.size() >= 2 && sql.front() == '(' && sql.back() == ')') sql = sql.substr(1, sql.size() - 2);
  std::string text;
  size_t i = 0;
  while (i < sql.size()) {
    if (sql[i] == '\'') {
      ++i;
      for (;;) {
        Check(i < sql.size(), "literal not closed");
        if (sql[i] == '\'') {
          if (i + 1 < sql.size() && sql[i + 1] == '\'') {
            text += '\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        Check(sql[i] != '\r' && sql[i] != '\n', "line break inside a literal");
        text += sql[i++];
      }
    } else if (sql.substr(i, 3) == "#13") {
      text += '\r';
      i += 3;
    } else if (sql.substr(i, 3) == "#10") {
      text += '\n';
      i += 3;
    } else {
      Check(false, "unexpected text outside the literal");
    }
    if (i < sql.size()) {
      Check(sql.substr(i, 3) == " + ", "parts not joined");
      i += 3;
    }
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Check(ReadLiteral(ov::datastore::SqlString(text)) == text, "literal does not read back");

  if (const auto guid = ov::datastore::ParseGuidText(text)) {
    Check(guid->size() == 38 && guid->front() == '{' && guid->back() == '}', "GUID form");
    for (size_t i = 1; i < 37; ++i) {
      const char c = (*guid)[i];
      const bool hyphen = i == 9 || i == 14 || i == 19 || i == 24;
      Check(hyphen ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')), "GUID digit");
    }
  }
  try {
    const std::string list = ov::datastore::SqlIntegerList(std::vector<std::string>{text});
    Check(!list.empty() && list.find_first_not_of("-0123456789") == std::string::npos, "IN item not a number");
  } catch (const ov::datastore::ESqlValue&) {
  }
  return 0;
}
