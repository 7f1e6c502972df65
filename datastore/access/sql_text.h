// The one SQL text builder of the table classes. Statements are built line
// by line: the table named by its data file in double quotes, text values
// as literals with every quote doubled, dates and times as the literals of
// SqlDate and SqlTime, Booleans as True and False, IN lists of row numbers
// only from texts that parse as integers, and IN lists of GUIDs only from
// texts that parse as GUIDs (else the caller binds them as parameters).
// Line breaks in a text become character codes joined to the literal.
// Statements of a script are separated by lines holding ";".
//
//   TSqlText sql;
//   sql.Line("UPDATE " + SqlTable("jobs"));
//   sql.Line("SET JOB_ONHOLD = " + SqlBool(true));
//   sql.Line("WHERE JOB_INDEX IN (" + SqlIntegerList(keys) + ")");
//   sql.ApplyTo(query.SQL);
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/components/query/query.h"
#include "foundation/texts/definitions.h"

namespace ov::datastore {

// A value that may not go into SQL text: a table name with a quote or a
// path, a list item that is no integer.
class ESqlValue : public std::invalid_argument {
 public:
  explicit ESqlValue(const std::string& what) : std::invalid_argument(what) {}
};

// "\"jobs.ovdata\"". Raises ESqlValue for a name with a double quote, a
// path delimiter or a control character.
std::string SqlTable(std::string_view table);
// 'it''s'. A literal cannot span lines, so a text with line breaks becomes
// ('first' + #13 + #10 + 'second').
std::string SqlString(std::string_view text);
std::string SqlBool(bool value);
std::string SqlDateLiteral(foundation::TDateTime date);
std::string SqlTimeLiteral(foundation::TDateTime time);
// "1,2,3". Raises ESqlValue for an item that is not a whole 32-bit number
// (blanks around it are allowed and dropped).
std::string SqlIntegerList(const std::vector<std::string>& items);
std::string SqlIntegerList(const std::vector<int32_t>& items);
// A GUID with braces in upper case ("{0A1B...}") when the text is one, with
// or without braces and hyphens as a GUID is written; nothing otherwise.
std::optional<std::string> ParseGuidText(std::string_view text);
// "'{...}','{...}'" when every item parses as a GUID; nothing otherwise,
// and the caller binds the items as parameters (SqlParamList).
std::optional<std::string> SqlGuidList(const std::vector<std::string>& items);
// ":p0,:p1,..." for `count` parameters named `stem` and a number.
std::string SqlParamList(std::string_view stem, size_t count);

class TSqlText {
 public:
  TSqlText& Line(std::string_view text);
  // Ends a statement of a script: a line holding ";".
  TSqlText& EndStatement();
  const std::vector<std::string>& Lines() const { return lines_; }
  // Replaces the query's text with these lines.
  void ApplyTo(dbengine::TOVDBSQLLines& sql) const;

 private:
  std::vector<std::string> lines_;
};

}  // namespace ov::datastore
