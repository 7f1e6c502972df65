// An expression tree back as one line of SQL-like text, for plan lines and
// the names of computed result columns.
//
// Each node renders from its Text as written (literals keep their quotes,
// names their case and brackets); operators join their operands with
// blanks, IN lists read "(a , b)", BETWEEN "x BETWEEN a AND b", and
// functions "NAME(a,b)", TRIM as "TRIM(LEADING c,x)", CAST as
// "CAST(x,VARCHAR(20))" and EXTRACT as "EXTRACT(YEAR,d)". No parentheses are
// added, so the text of a tree whose shape came from parentheses does not
// parse back into the same tree.
#pragma once

#include <string>

#include "dbengine/expr/expr_token.h"

namespace ov::dbengine {

// Empty for nil. Keeps its own stack: a long chain needs no deep recursion.
std::string ExprToText(const TOVDBExprToken* tree);

}  // namespace ov::dbengine
