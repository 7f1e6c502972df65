// The node of every filter and SQL expression tree, and the operations on
// nodes and trees that the parser, type checker, evaluator, optimisers and
// wire form share.
//
// A node is at once a syntax node (kind, operator or function code, source
// text and position, children) and a typed value (data type, subtype, size,
// scale, NULL flag and a value buffer that evaluation rewrites row after
// row). The value types are the engine's field type and subtype codes.
//
// Ownership: whoever holds the root owns the tree and frees it only through
// FreeExprTree. A node's destructor frees its value buffer and its argument
// list, never a node it references (Left, Right, Arguments, Parent,
// FoldedSource). Assign copies links, CopyExprTree copies sub-trees.
// A tree is used by one thread at a time.
//
// Shapes that every reader relies on (the parser builds them):
//   unary          operand in Left, Right nil
//   IS [NOT] NULL  binary, code 3 or 4, Right a NULL constant with empty Text
//   extended       Arguments[0] the tested value; LIKE: pattern [, escape];
//                  BETWEEN: low, high; IN: the items, or one column node
//                  whose Owner is the sub-query (IN (SELECT ...))
//   CASE           Arguments: a node 107 with the conditions, a node 108
//                  with the results and then the ELSE result (a NULL
//                  constant "NULL" when absent)
//   TRIM family    Arguments: the characters to trim, the text
//   CAST           Arguments: the value, then length or precision and scale
//                  as written; the target type is the node's own
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/core/base/base_object.h"
#include "dbengine/core/text/field_types.h"

namespace ov::dbengine {

struct TOVDBCustomFunctionDef;

// ---- Node kinds ------------------------------------------------------------------

enum : uint8_t {
  EXPR_UNARY = 1,        // NOT, unary minus and plus
  EXPR_BINARY = 2,       // comparisons, AND, OR, arithmetic, concatenation, IS [NOT] NULL
  EXPR_COMPARE = 3,      // partial or case-insensitive text comparison (constant folding only)
  EXPR_EXTENDED = 4,     // LIKE, BETWEEN, IN and their NOT forms, with an argument list
  EXPR_COLUMN = 5,       // a column reference, "*", the placeholder of a sub-query
  EXPR_CONSTANT = 6,     // a literal, NULL, TRUE, FALSE or a parameter marker
  EXPR_SUPPLIED = 7,     // a value supplied by the statement (never parsed)
  EXPR_FUNCTION = 8,     // built-in, aggregate, CAST, CASE or custom function
};

// The word of a kind in the type checker's messages; "" for kind 7 and
// unknown kinds.
const char* ExprKindWord(uint8_t kind);

// ---- Operator and function codes (also the wire form's) ------------------------

enum : uint8_t {
  OP_NONE = 0,
  OP_EQUAL = 3,           // =, IS NULL
  OP_NOT_EQUAL = 4,       // <>, ><, IS NOT NULL
  OP_GREATER = 5,
  OP_LESS = 6,
  OP_GREATER_EQUAL = 7,
  OP_LESS_EQUAL = 8,
  OP_NOT = 9,
  OP_AND = 10,
  OP_OR = 11,
  OP_NEGATE = 15,         // unary minus
  OP_UNARY_PLUS = 16,
  OP_ADD = 17,            // + and the concatenation operator ||
  OP_SUBTRACT = 18,
  OP_MULTIPLY = 19,
  OP_DIVIDE = 20,
  FUNC_SUM = 21,
  FUNC_RUNSUM = 22,
  FUNC_COUNT = 23,
  FUNC_MIN = 24,
  FUNC_MAX = 25,
  FUNC_AVG = 26,
  FUNC_STDDEV = 27,
  OP_LIKE = 28,
  OP_IN = 29,             // with a value list
  OP_IN_SUBQUERY = 30,
  FUNC_UPPER = 31,        // UPPER, UCASE
  FUNC_LOWER = 32,        // LOWER, LCASE
  OP_BETWEEN = 33,
  OP_NOT_BETWEEN = 34,
  OP_NOT_LIKE = 35,
  OP_NOT_IN = 36,         // with a value list
  OP_NOT_IN_SUBQUERY = 37,
  FUNC_SUBSTRING = 38,
  FUNC_REPLACE = 39,
  FUNC_POSITION = 40,     // POSITION, POS
  FUNC_OCCURS = 41,
  FUNC_TRIM_LEADING = 42,   // also LTRIM
  FUNC_TRIM_TRAILING = 43,  // also RTRIM
  FUNC_TRIM_BOTH = 44,      // also ALLTRIM
  FUNC_LENGTH = 45,
  FUNC_LEFT = 46,
  FUNC_RIGHT = 47,
  FUNC_REPEAT = 48,
  FUNC_CONCAT = 49,
  FUNC_CAST = 50,
  FUNC_EXTRACT_YEAR = 51,   // 51 to 60: EXTRACT of the parts in this order
  FUNC_EXTRACT_MONTH = 52,
  FUNC_EXTRACT_WEEK = 53,
  FUNC_EXTRACT_DAY = 54,
  FUNC_EXTRACT_DAYOFWEEK = 55,
  FUNC_EXTRACT_DAYOFYEAR = 56,
  FUNC_EXTRACT_HOUR = 57,
  FUNC_EXTRACT_MINUTE = 58,
  FUNC_EXTRACT_SECOND = 59,
  FUNC_EXTRACT_MSECOND = 60,
  FUNC_YEARSFROMMSECS = 61,
  FUNC_DAYSFROMMSECS = 62,
  FUNC_HOURSFROMMSECS = 63,
  FUNC_MINSFROMMSECS = 64,
  FUNC_SECSFROMMSECS = 65,
  FUNC_MSECSFROMMSECS = 66,
  FUNC_IF = 67,
  FUNC_COALESCE = 68,
  FUNC_IFNULL = 69,
  FUNC_ABS = 70,
  FUNC_ROUND = 71,
  OP_MOD = 72,            // the operator and the function
  FUNC_ACOS = 73,
  FUNC_ASIN = 74,
  FUNC_ATAN = 75,
  FUNC_ATAN2 = 76,
  FUNC_CEILING = 77,      // CEILING, CEIL
  FUNC_COS = 78,
  FUNC_COT = 79,
  FUNC_DEGREES = 80,
  FUNC_EXP = 81,
  FUNC_FLOOR = 82,
  FUNC_LOG = 83,
  FUNC_LOG10 = 84,
  FUNC_PI = 85,
  FUNC_POWER = 86,
  FUNC_RADIANS = 87,
  FUNC_RAND = 88,
  FUNC_SIGN = 89,
  FUNC_SIN = 90,
  FUNC_SQRT = 91,
  FUNC_TAN = 92,
  FUNC_TRUNC = 93,        // TRUNCATE, TRUNC
  FUNC_TEXTSEARCH = 94,
  FUNC_TEXTOCCURS = 95,
  FUNC_LASTAUTOINC = 96,
  FUNC_IDENT_CURRENT = 97,
  FUNC_CUSTOM = 98,
  FUNC_CURRENT_DATE = 99,
  FUNC_CURRENT_TIME = 100,
  FUNC_CURRENT_TIMESTAMP = 101,
  FUNC_CURRENT_GUID = 102,
  FUNC_NULLIF = 105,
  FUNC_CASE = 106,
  FUNC_CASE_CONDITIONS = 107,
  FUNC_CASE_RESULTS = 108,
  FUNC_LIST = 109,
};

// The aggregates: 21 to 27 and 109.
constexpr bool IsAggregateCode(uint8_t code) {
  return (code >= FUNC_SUM && code <= FUNC_STDDEV) || code == FUNC_LIST;
}

// ---- Value types -------------------------------------------------------------------
// The engine's field type and subtype codes (field_types.h); a NULL constant
// that has no type yet has type 0.

constexpr uint8_t VALUE_NULL = 0;

struct TOVDBExprValueType {
  const char* Word;  // as the type checker's messages name it
  uint8_t DataType;
  uint8_t SubType;
};

// Every value type that occurs in expressions, with its word. The wide text
// type (1/32, made only by the type name WIDECHAR) has no word of its own.
inline constexpr TOVDBExprValueType kExprValueTypes[] = {
    {"NULL", VALUE_NULL, 0},
    {"String", FIELD_STRING, 0},
    {"FixedChar", FIELD_STRING, SUBTYPE_FIXED},
    {"", FIELD_STRING, SUBTYPE_WIDE},
    {"GUID", FIELD_STRING, SUBTYPE_GUID},
    {"Date", FIELD_DATE, 0},
    {"BLOB", FIELD_BLOB, 0},
    {"Memo", FIELD_BLOB, SUBTYPE_MEMO},
    {"Graphic", FIELD_BLOB, SUBTYPE_GRAPHIC},
    {"Boolean", FIELD_BOOLEAN, 0},
    {"SmallInt", FIELD_SMALLINT, 0},
    {"Integer", FIELD_INTEGER, 0},
    {"AutoInc", FIELD_INTEGER, SUBTYPE_AUTOINC},
    {"Float", FIELD_FLOAT, 0},
    {"Currency", FIELD_FLOAT, SUBTYPE_MONEY},
    {"BCD", FIELD_BCD, 0},
    {"Bytes", FIELD_BYTES, 0},
    {"Time", FIELD_TIME, 0},
    {"Timestamp", FIELD_TIMESTAMP, 0},
    {"Word", FIELD_WORD, 0},
    {"VarBytes", FIELD_VARBYTES, 0},
    {"LargeInt", FIELD_LARGEINT, 0},
};

// The word of a type and subtype; "" when the pair has none.
const char* ValueTypeWord(uint8_t dataType, uint8_t subType);

// SmallInt, Integer (with AutoInc), Word and LargeInt.
constexpr bool IsIntegerLikeType(uint8_t dataType) {
  return dataType == FIELD_SMALLINT || dataType == FIELD_INTEGER || dataType == FIELD_WORD ||
         dataType == FIELD_LARGEINT;
}
// The integer-like types, Float (with Currency) and BCD.
constexpr bool IsNumericType(uint8_t dataType) {
  return IsIntegerLikeType(dataType) || dataType == FIELD_FLOAT || dataType == FIELD_BCD;
}

// The value buffer never holds less than this while it exists.
constexpr int32_t kMinValueBufferSize = 1024;
// A String longer than this is handed to a custom function as a Memo.
constexpr int32_t kMaxExportStringLength = 512;
// The slot of a long String or BLOB value handed to a custom function: a
// 32-bit length followed by a reference to the bytes. The reference is
// pointer-sized, so the slot is wider than 8 bytes on a 64-bit build.
constexpr int32_t kExportReferenceSlotSize = static_cast<int32_t>(sizeof(uint32_t) + sizeof(void*));

// ---- The node ----------------------------------------------------------------------

class TOVDBExprToken : public TOVDBBaseObject {
 public:
  // Every member zero or empty, a zero-filled value buffer of 1024 bytes,
  // DataSize 0, no arguments.
  TOVDBExprToken();
  ~TOVDBExprToken() override;

 private:
  int32_t bufferSize_ = 0;  // capacity of value_; 0 when there is no buffer

 public:
  // The source text as written: operator, literal with its quotes, function
  // name, column with its qualifier; a sign followed by its operand's text.
  std::string Text;
  uint8_t Kind = 0;
  uint8_t OpCode = OP_NONE;
  // Written only by the filter and WHERE optimisers.
  uint8_t OptimizeLevel = 0;  // 0 un-optimised, 1 partially, 2 optimised
  int32_t EstimatedKeys = 0;
  int64_t EstimatedCost = 0;  // bytes
  int32_t ConditionDepth = 0;
  std::string Name;           // column name, no qualifier, trimmed ("*" for a star)
  int16_t FieldNumber = 0;    // the resolved column, 1 for the first
  std::string Qualifier;      // table or correlation name, reduced to its file-name part
  TOVDBBaseObject* SourceTable = nullptr;
  TOVDBBaseObject* Owner = nullptr;  // the filter's cursor, the statement's query manager

 private:
  uint8_t* value_ = nullptr;

 public:
  bool IsNull = false;
  bool OutOfRange = false;     // the evaluator's and constant folding's
  int32_t CompareLength = 0;   // kind 3 only
  bool IgnoreCase = false;     // kind 3 only
  uint8_t Reserved = 0;        // always 0; copied, compared and sent
  uint8_t DataType = VALUE_NULL;
  uint8_t SubType = 0;
  int32_t DataSize = 0;
  uint8_t Scale = 0;           // decimal places of a BCD value
  int32_t SourceLine = 0;
  int32_t SourceColumn = 0;
  TOVDBExprToken* Parent = nullptr;  // set by the type checker
  TOVDBExprToken* Left = nullptr;
  TOVDBExprToken* Right = nullptr;
  // A constant made from a sub-tree by the join-filter builder: the sub-tree
  // that is evaluated again before each use.
  TOVDBExprToken* FoldedSource = nullptr;
  std::vector<TOVDBExprToken*> Arguments;  // not owned
  // Wire form bookkeeping.
  int32_t LeftOffset = 0;
  int32_t RightOffset = 0;
  int32_t ArgumentsOffset = 0;
  int32_t WritePosition = 0;
  int32_t ReadPosition = 0;
  // The custom function of a node with code 98, found on first evaluation.
  const TOVDBCustomFunctionDef* CustomFunction = nullptr;

  // ---- Value buffer ----
  int32_t BufferSize() const { return bufferSize_; }
  uint8_t* Value() { return value_; }
  const uint8_t* Value() const { return value_; }
  // The value's first sizeof(T) bytes as a T, and back (the buffer holds at
  // least 1024 bytes while it exists).
  template <typename T>
  T ValueAs() const {
    T v;
    std::memcpy(&v, value_, sizeof v);
    return v;
  }
  template <typename T>
  void SetValueAs(T v) {
    std::memcpy(value_, &v, sizeof v);
  }
  // 0 or less frees the buffer; 1 to 1024 makes the capacity exactly 1024;
  // more grows it to N when smaller and never shrinks it. Growth keeps the
  // bytes and zero-fills the rest.
  void SetBufferSize(int32_t n) {
    // The common case, a small value in the smallest buffer, changes nothing.
    if (n > 0 && n <= kMinValueBufferSize && bufferSize_ == kMinValueBufferSize) return;
    ResizeBuffer(n);
  }
  // SetBufferSize(N) and DataSize := N when N differs from DataSize.
  void SetDataSize(int32_t n) {
    if (n == DataSize) return;
    SetBufferSize(n);
    DataSize = n;
  }

  // ---- Arguments ----
  int ArgumentCount() const { return static_cast<int>(Arguments.size()); }
  // Nil when I is not a position of the list.
  TOVDBExprToken* GetArgument(int i) const {
    return i >= 0 && static_cast<size_t>(i) < Arguments.size() ? Arguments[static_cast<size_t>(i)] : nullptr;
  }
  // Lengthens the list with nil entries when I is not below the count.
  void SetArgument(int i, TOVDBExprToken* node);

  // ---- Copies and comparison ----
  // Every member but the position, the custom function and the wire
  // bookkeeping; links and argument entries are shared, not copied.
  void Assign(const TOVDBExprToken& source);
  // The value only: buffer, NULL and out-of-range flags, type, subtype,
  // size, scale.
  void AssignValue(const TOVDBExprToken& source);
  // Kind, code, compare length and case flag, reserved byte, type, subtype,
  // size and scale equal, names and qualifiers equal without case, and for
  // constants the NULL flag and the first DataSize value bytes. Texts,
  // positions, links and arguments are not compared.
  bool SameAs(const TOVDBExprToken& other) const;

  // ---- Export to a custom function ----
  // A String longer than 512 characters goes as a Memo; it and a BLOB go as
  // a length and a reference to this node's buffer (kExportReferenceSlotSize
  // bytes), every other value as its DataSize bytes.
  bool ExportsAsReference() const;
  uint8_t ExportType() const;
  uint8_t ExportSubType() const;
  int32_t ExportSize() const;
  // REQUIRES: Destination holds ExportSize() bytes.
  void ExportValue(void* destination) const;

 private:
  void ResizeBuffer(int32_t n);
};

// ---- Trees -----------------------------------------------------------------------
// None of these recurse: a long chain of operators makes a tree as deep as
// the chain is long.

// One node copied with Assign, its Left, Right and argument entries nil
// (the argument list keeps its length).
TOVDBExprToken* CopyExprNode(const TOVDBExprToken& node);
// A deep copy made node by node with Assign; nil for nil, nil entries stay.
// Its Parent links are the source's until SetExprParents.
TOVDBExprToken* CopyExprTree(const TOVDBExprToken* node);
// Every node's Parent becomes the node that holds it, the root's nil.
void SetExprParents(TOVDBExprToken* root);
// Structural equality: the same shape, and SameAs at every node.
bool ExprTreesEqual(const TOVDBExprToken* a, const TOVDBExprToken* b);
// Frees the tree in the variable (Left, Right, every argument's sub-tree,
// then the node) and clears the variable; nothing for nil.
void FreeExprTree(TOVDBExprToken*& node);
// The first column node: a unary node's operand, a binary or compare node's
// Left then Right, an extended or function node's arguments in order, a
// column node itself; nil for other kinds.
TOVDBExprToken* FirstColumnNode(TOVDBExprToken* node);
// The node whose position an error about the tree reports: through unary
// nodes to their operand, and of a binary or compare node's two sides the
// one that stands later in the text (the right one on a tie); any other
// node itself.
TOVDBExprToken* ErrorPositionNode(TOVDBExprToken* node);
// The aggregate code of a name without case: SUM 21, RUNSUM 22, AVG 26,
// STDDEV 27, MIN 24, MAX 25, COUNT 23, LIST 109; 0 for any other name.
uint8_t AggregateCodeOfName(std::string_view name);

// ---- Index questions of the cursor ---------------------------------------------

// A function node for UPPER or LOWER.
bool IsCaseFunctionToken(const TOVDBExprToken* token);
// The same with exactly one argument, a column: a case-insensitive index
// can serve it.
bool IsCaseFunctionOfField(const TOVDBExprToken* token);
// A function node for TEXTSEARCH: the full-text index can serve it.
bool IsTextSearchToken(const TOVDBExprToken* token);

}  // namespace ov::dbengine
