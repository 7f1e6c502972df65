// Nodes of expression trees as the engine reads them.
//
// The SQL and filter expression trees are built by the SQL engine; the
// engine core and the cursor only inspect a node's kind, function code and
// arguments, and ask three questions that decide whether an index can
// serve an expression. A node's argument list does not own its nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "dbengine/core/base/base_object.h"

namespace ov::dbengine {

enum : uint8_t {
  EXPR_ONE_OPERAND = 1,
  EXPR_TWO_OPERAND = 2,
  EXPR_PARTIAL_COMPARE = 3,  // partial or case-insensitive text comparison
  EXPR_EXTENDED = 4,         // with an argument list
  EXPR_COLUMN = 5,
  EXPR_CONSTANT = 6,
  EXPR_FUNCTION = 8,
};

enum : uint16_t {
  FUNC_UPPER = 31,  // UPPER, UCASE
  FUNC_LOWER = 32,  // LOWER, LCASE
  FUNC_ROUND = 71,
  FUNC_TRUNC = 93,  // TRUNC, TRUNCATE
  FUNC_TEXTSEARCH = 94,
  FUNC_TEXTOCCURS = 95,
};

struct TOVDBExprToken : TOVDBBaseObject {
  TOVDBExprToken() = default;
  TOVDBExprToken(uint8_t kind, uint16_t functionCode, std::vector<TOVDBExprToken*> arguments)
      : Kind(kind), FunctionCode(functionCode), Arguments(std::move(arguments)) {}

  uint8_t Kind = 0;
  uint16_t FunctionCode = 0;                 // of an EXPR_FUNCTION node
  std::vector<TOVDBExprToken*> Arguments;    // in source order, not owned
};

// The argument at Index, or nullptr when there is none.
const TOVDBExprToken* GetArgument(const TOVDBExprToken* node, int index);

// A function node for UPPER or LOWER.
bool IsCaseFunctionToken(const TOVDBExprToken* token);
// The same with exactly one argument, a column: a case-insensitive index
// can serve it.
bool IsCaseFunctionOfField(const TOVDBExprToken* token);
// A function node for TEXTSEARCH: the full-text index can serve it.
bool IsTextSearchToken(const TOVDBExprToken* token);

}  // namespace ov::dbengine
