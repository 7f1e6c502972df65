// Evaluation of a type-checked expression tree for one row.
//
// EvaluateExpr walks the tree and leaves every node's value, NULL flag
// included, in the node; the caller reads the root (a Boolean root is true
// when its 16-bit value is not 0). Column values come from the caller's
// callback, so nothing here knows records, cursors or tables: the cursor
// evaluates its filters with it, the SQL executor its conditions, result
// columns and values, constant folding its constant sub-trees. AND, OR, IF,
// IFNULL, COALESCE, CASE and IN evaluate only what decides their result.
// Errors of the callback, of a sub-query and of the operators pass through;
// nodes evaluated before an error keep their new values. A tree is
// evaluated by one thread at a time.
//
// Chains of operators (a + b + c ..., a AND b AND c ...) are walked without
// recursion along their first operands, so a long chain does not exhaust
// the stack; other nesting is bounded by the parser.
#pragma once

#include <cstdint>
#include <functional>

#include "dbengine/expr/expr_token.h"

namespace ov::dbengine {

// Fills a column node's value, size and NULL flag for the current row.
// Owner and Record are the evaluator caller's, passed through unchanged.
using TOVDBColumnValueCallback =
    std::function<void(TOVDBBaseObject* owner, void* record, TOVDBExprToken& column)>;

// The query manager of an IN sub-query, the Owner of the column node that
// stands for the sub-query as IN's second argument.
class TOVDBInSubQuery {
 public:
  // Filters the sub-query's result on the current outer value of InNode
  // (an IN or NOT IN sub-query node).
  virtual void ApplySubQueryFilter(TOVDBExprToken& inNode) = 0;
  // The records the filtered result then holds.
  virtual int64_t SubQueryRecordCount() = 0;

 protected:
  virtual ~TOVDBInSubQuery() = default;
};

// Evaluates the tree at Node. Locale is the comparison locale (0: bytes).
// A column node without a callback raises engine error 11949
// "Internal error: Column "name" specified illegally".
void EvaluateExpr(TOVDBExprToken* node, void* record, TOVDBBaseObject* owner, uint32_t locale,
                  const TOVDBColumnValueCallback& callback);

// The same without the typed shortcuts that EvaluateExpr takes for common
// operand types: every operator by its general rules. The reference the
// shortcuts are checked against.
void EvaluateExprByGeneralRules(TOVDBExprToken* node, void* record, TOVDBBaseObject* owner, uint32_t locale,
                                const TOVDBColumnValueCallback& callback);

}  // namespace ov::dbengine
