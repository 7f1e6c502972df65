// Value descriptions shared by the type checker's operator and function
// rules: the result type, subtype and size of a binary operator, and the
// small setters of a node's description.
#pragma once

#include <cstdint>
#include <string>

#include "dbengine/expr/expr_token.h"
#include "dbengine/expr/expr_verifier.h"

namespace ov::dbengine {

// The operand sets of + and - that have no name of their own.
inline constexpr TOVDBTypeSet kAddLeftTypes{{1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 18}, {0, 21, 22, 29, 31, 50}};
inline constexpr TOVDBTypeSet kAddIntegerRightTypes{{2, 5, 6, 7, 8, 10, 11, 12, 18}, {0, 21, 29}};
inline constexpr TOVDBTypeSet kSubtractLeftTypes{{2, 5, 6, 7, 8, 10, 11, 12, 18}, {0, 21, 29}};
inline constexpr TOVDBTypeSet kDateMinusTypes{{2, 5, 6, 12, 18}, {0, 29}};
inline constexpr TOVDBTypeSet kTimeMinusTypes{{5, 6, 10, 12, 18}, {0, 29}};
inline constexpr TOVDBTypeSet kTimestampMinusTypes{{2, 5, 6, 10, 11, 12, 18}, {0, 29}};

// The codes of binary nodes: comparisons, AND, OR, arithmetic, MOD.
bool IsBinaryOperatorCode(uint8_t code);

// The result data type of a binary operator over two data types; 0 for a
// pair that no rule names (a NULL-typed operand).
uint8_t BinaryResultType(uint8_t code, uint8_t left, uint8_t right);
// Type, subtype, size and scale of a binary node from its operands.
void DescribeBinaryResult(TOVDBExprToken& node, uint8_t code, const TOVDBExprToken& left,
                          const TOVDBExprToken& right);
// The size of a value of a fixed-size result type; -1 for the others.
int32_t FixedResultSize(uint8_t dataType);

// DataSize := N without ever freeing the buffer (a size of 0 or less keeps
// a buffer of the minimum capacity).
void SetNodeSize(TOVDBExprToken& node, int32_t n);
// Type T, subtype 0, size N, scale 0.
void SetNodeType(TOVDBExprToken& node, uint8_t dataType, int32_t n);
// Type, subtype, size and scale of Source.
void CopyNodeType(TOVDBExprToken& node, const TOVDBExprToken& source);

// The integer value of a typed constant's buffer (Boolean, the integer
// types, Float truncated, BCD through currency); 0 for other types.
int64_t NodeIntegerValue(const TOVDBExprToken& node);

// A text value's bytes up to its terminator, never past its size.
std::string NodeText(const TOVDBExprToken& node);
// Reads Text as a date, time or timestamp (the SQL forms) into the node's
// buffer; the node then has that type, subtype 0, its size and scale 0.
// False, with the node unchanged, when the text does not read.
bool StoreDateTimeText(TOVDBExprToken& node, const std::string& text, uint8_t dataType);

}  // namespace ov::dbengine
