// The run-time meaning of the expression operators: comparisons, AND, OR,
// arithmetic and concatenation, NOT and the signs, and the prefix or
// case-insensitive text comparison of kind-3 nodes.
//
// The evaluator calls these after it has evaluated the operands; they never
// evaluate a sub-tree. The type checker has given the result node its type,
// size and scale, and the routines write the value in that type's stored
// form. NULL is two-valued: NULL = NULL is true, an ordering with a NULL is
// false (a NULL text counting as the empty text), AND and OR take a NULL
// Boolean as false. Boolean results are 0 or 1. Integer arithmetic wraps;
// a zero divisor gives NULL; floating-point overflow and invalid operations
// raise (float_errors.h). Texts compare by LocaleCompareText (locale 0:
// bytes, case and trailing blanks significant); two bytes values compare as
// unsigned bytes over the left operand's size, the order of their keys.
#pragma once

#include <cstdint>

#include "dbengine/expr/expr_token.h"

namespace ov::dbengine {

// Operators 3 to 8, 10, 11, 17 to 20 and 72. Writes Result's value and,
// for arithmetic, its NULL flag.
void EvaluateBinaryOperator(uint8_t op, const TOVDBExprToken& left, const TOVDBExprToken& right,
                            TOVDBExprToken& result, uint32_t locale);

// NOT (9), unary minus (15) and plus (16).
void EvaluateUnaryOperator(uint8_t op, const TOVDBExprToken& operand, TOVDBExprToken& result);

// = (3) and <> (4) of two texts or memos, over the first CompareLength
// characters of each when it is not 0, without case when asked. Other
// pairings leave Result as it is.
void EvaluateLocateComparison(uint8_t op, uint16_t compareLength, bool ignoreCase, uint32_t locale,
                              TOVDBExprToken& result, const TOVDBExprToken& left,
                              const TOVDBExprToken& right);

}  // namespace ov::dbengine
