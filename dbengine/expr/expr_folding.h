// Constant folding: a condition is prepared once before it is used over
// many rows.
//
// FoldConstantSubtrees copies a type-checked tree and replaces every
// sub-tree that reads no column by a constant holding its value, converted
// to the type of the operand it is compared with. On the way it marks
// comparisons of UPPER or LOWER pairs (a case-insensitive index may serve
// them), turns text comparisons with "*" prefix patterns and LIKE with "%"
// prefix patterns into prefix comparisons (kind 3), and decides
// comparisons with constants beyond the compared type's range: such a
// constant is clamped to the type's bound, so compared as it stands it
// would match rows holding the bound. A constant that the conversion would
// change without clamping (a fraction cut off, a time of day dropped, a
// Boolean turned into a number) keeps its own type instead, so that the
// comparison is by value as without folding. The folded tree then gives
// the rows of the unfolded one, except that LIKE '%' holds also for NULL.
// Errors of the constant sub-trees are raised while folding.
#pragma once

#include <cstdint>
#include <string_view>

#include "dbengine/expr/expr_evaluator.h"
#include "dbengine/expr/expr_token.h"

namespace ov::dbengine {

// A new tree (the caller frees it and the input, which stays as it was):
// Tree folded with the evaluator's Owner, Locale and Callback. With
// NoPartialCompare off, Text = 'abc*' compares the first three characters;
// CaseInsensitive makes text equality comparisons ignore case. SQL passes
// NoPartialCompare on and CaseInsensitive off; the cursor its filter
// options.
TOVDBExprToken* FoldConstantSubtrees(const TOVDBExprToken* tree, TOVDBBaseObject* owner,
                                     const TOVDBColumnValueCallback& callback, bool noPartialCompare,
                                     bool caseInsensitive, uint32_t locale);

// The right operand of Comparison (a comparison of a column with a
// sub-tree that reads no column) as FoldConstantSubtrees folds it with the
// same arguments: a new constant, whose conversion raises what folding
// raises. Nil when folding would rewrite the comparison itself (a clamped
// constant, a prefix or case-blind text) or the node is of another form:
// the caller folds the tree then. Folded, the comparison keeps its kind,
// operator, case flag and column operand.
TOVDBExprToken* FoldComparedOperand(const TOVDBExprToken& comparison, TOVDBBaseObject* owner,
                                    const TOVDBColumnValueCallback& callback, bool caseInsensitive,
                                    uint32_t locale);

// A new constant holding SubTree's value (evaluated without a record).
// A string, or a value of Reference's type, keeps its own description;
// any other non-NULL value is converted by CoerceValueToType to Reference's
// type and takes Reference's type, subtype, size and scale, with
// OutOfRange set when the conversion clamped. A pair the conversion does
// not know keeps the value and description it has.
TOVDBExprToken* MakeFoldedConstant(const TOVDBExprToken& reference, const TOVDBExprToken& subTree,
                                   TOVDBBaseObject* owner, uint32_t locale,
                                   const TOVDBColumnValueCallback& callback);

// A new constant holding SubTree's value as the constant of a comparison
// with an operand of Reference's description: converted to that type when
// the conversion keeps the value, else with its own description, so that
// a value beyond the type's range or with a fraction the type drops is
// compared by value and never as a clamped or cut one. SubTree is
// evaluated as it stands (its nodes take the values).
TOVDBExprToken* MakeExactConstant(const TOVDBExprToken& reference, TOVDBExprToken& subTree, TOVDBBaseObject* owner,
                                  uint32_t locale, const TOVDBColumnValueCallback& callback);
// Constant takes Value (an evaluated node) in the form MakeExactConstant
// gives it; nil Reference keeps Value's own description.
void AssignExactValue(TOVDBExprToken& constant, const TOVDBExprToken& value, const TOVDBExprToken* reference);

// The value of SourceType at Source written as TargetType (BCD with
// TargetScale decimals) into Target, which holds at least 34 bytes. False,
// with Target untouched, for a pair the conversion does not know (equal
// types included). A value beyond the target's range becomes the nearest
// bound and sets OutOfRange; a float beyond 64 bits for a LargeInt, and a
// value beyond the currency range for a BCD, raise EOVDBInvalidFloatOp.
bool CoerceValueToType(uint8_t sourceType, const void* source, uint8_t targetType, uint8_t targetScale,
                       void* target, bool& outOfRange);

// Whether Text is a prefix pattern for Wildcard ("*" in filter
// comparisons, "%" in LIKE) and Escape (0: none): literal characters
// followed by a run of wildcards only ('Smi%', 'ab\%%'), or wildcards
// only when the text starts with one.
bool IsPrefixPattern(std::string_view text, char wildcard, char escape);

}  // namespace ov::dbengine
