/*
 * Reads expression nodes without changing them and takes null as ordinary input: a lookup that
 * finds no argument yields nullptr, which the yes-or-no tests answer with false.
 */
#include "dbengine/core/engine/expr_token.h"

namespace ov::dbengine {

const TOVDBExprToken* GetArgument(const TOVDBExprToken* node, int index) {
  if (!node || index < 0 || static_cast<std::size_t>(index) >= node->Arguments.size()) return nullptr;
  return node->Arguments[static_cast<std::size_t>(index)];
}

bool IsCaseFunctionToken(const TOVDBExprToken* token) {
  return token && token->Kind == EXPR_FUNCTION &&
         (token->FunctionCode == FUNC_UPPER || token->FunctionCode == FUNC_LOWER);
}

bool IsCaseFunctionOfField(const TOVDBExprToken* token) {
  // The count matters too: UPPER with two arguments is refused even when the first is a column.
  if (!IsCaseFunctionToken(token) || token->Arguments.size() != 1) return false;
  const TOVDBExprToken* arg = GetArgument(token, 0);
  return arg && arg->Kind == EXPR_COLUMN;
}

bool IsTextSearchToken(const TOVDBExprToken* token) {
  return token && token->Kind == EXPR_FUNCTION && token->FunctionCode == FUNC_TEXTSEARCH;
}

}  // namespace ov::dbengine
