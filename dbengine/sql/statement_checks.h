// The checks and messages of the expression verifier that the statement
// grammars use, as one narrow interface.
//
// The grammars report errors that belong to a node of a tree (a column
// name that is not one, a duplicate correlation name) in the verifier's
// forms, size the data types of column definitions, check the one-character
// options and compute the constant texts of the table options. An engine
// statement owns one implementation, set to the statement's error code,
// names and context before each parse.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ov::dbengine {

class TOVDBExprToken;

class TOVDBStatementChecks {
 public:
  virtual ~TOVDBStatementChecks() = default;

  // Error code, names and context of every message (as the parser's).
  virtual void SetErrorContext(uint16_t errorCode, const std::string& databaseName,
                               const std::string& tableName) = 0;
  virtual void SetContext(const std::string& context) = 0;
  virtual const std::string& Context() const = 0;

  // "Expected " words " but instead found " the node's text " in " context,
  // at the node.
  [[noreturn]] virtual void RaiseExpectedAt(const TOVDBExprToken* node, std::string_view words) = 0;
  // Message " in " context at the position.
  [[noreturn]] virtual void RaiseAt(int32_t line, int32_t column, std::string_view message) = 0;
  // Sizes and limits of a node that names a data type.
  virtual void CheckTypeParameters(TOVDBExprToken* node) = 0;
  // A String (subtype 0) constant that is not NULL.
  virtual void CheckConstantText(TOVDBExprToken* node) = 0;
  // The text value of a constant expression, computed without a record.
  virtual std::string EvaluateConstantText(TOVDBExprToken* node) = 0;
};

}  // namespace ov::dbengine
