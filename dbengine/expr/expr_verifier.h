// The type checker of expression trees.
//
// TOVDBExprVerifier walks a parsed tree, binds its column nodes through the
// caller's column resolver, checks that every operator, predicate and
// function gets operands of acceptable types and writes into every node its
// value description (data type, subtype, size, scale) and its Parent.
// Evaluation relies on these descriptions and never checks types again.
//
// With the Boolean context on, a lone Boolean or integer-like value at the
// root or under NOT, AND or OR becomes "value = TRUE" (the node is rewritten
// in place, its old contents move into a new Left). A text constant beside a
// date, time or timestamp is read as that type in place.
//
// Every failure raises EOVDBEngineError with the verifier's ErrorCode, the
// message "Expected <types> but instead found <text> in <Context>" (or one
// of its sisters) and the line and column of the offending node. A failure
// leaves the tree partly typed and rewritten; the caller frees it.
//
// The walk keeps its own stack, so a long chain of operators does not
// exhaust the thread's stack. A verifier is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "dbengine/core/base/base_object.h"
#include "dbengine/expr/expr_token.h"

namespace ov::dbengine {

// ---- Type sets ---------------------------------------------------------------------

// A set of byte codes (data types or subtypes).
struct TOVDBCodeSet {
  uint64_t Bits[4] = {0, 0, 0, 0};

  constexpr TOVDBCodeSet() = default;
  constexpr TOVDBCodeSet(std::initializer_list<uint8_t> codes) {
    for (uint8_t c : codes) Bits[c >> 6] |= uint64_t{1} << (c & 63);
  }
  constexpr bool Has(uint8_t code) const { return (Bits[code >> 6] >> (code & 63)) & 1; }
};

// A node passes a check when NULL is allowed and its data type is 0, or when
// its data type is in DataTypes and its subtype in SubTypes.
struct TOVDBTypeSet {
  TOVDBCodeSet DataTypes;
  TOVDBCodeSet SubTypes;

  constexpr bool Has(uint8_t dataType, uint8_t subType) const {
    return DataTypes.Has(dataType) && SubTypes.Has(subType);
  }
};

inline constexpr TOVDBTypeSet kAnyValueTypes{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 18},
                                             {0, 21, 22, 26, 29, 31, 50}};
inline constexpr TOVDBTypeSet kOrderedValueTypes{{1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 15, 18},
                                                 {0, 21, 22, 29, 31, 50}};
inline constexpr TOVDBTypeSet kTextTypes{{1}, {0, 31, 50}};
inline constexpr TOVDBTypeSet kTextOrMemoTypes{{1, 3}, {0, 22, 31, 50}};
inline constexpr TOVDBTypeSet kMemoTypes{{3}, {22}};
inline constexpr TOVDBTypeSet kAnyBlobTypes{{3}, {0, 22, 26}};
inline constexpr TOVDBTypeSet kNoTypes{{}, {}};
inline constexpr TOVDBTypeSet kBooleanTypes{{4}, {0}};
inline constexpr TOVDBTypeSet kConditionTypes{{4, 5, 6, 12, 18}, {0, 29}};
inline constexpr TOVDBTypeSet kIntegerTypes{{5, 6, 12, 18}, {0, 29}};
inline constexpr TOVDBTypeSet kNumericTypes{{5, 6, 7, 8, 12, 18}, {0, 21, 29}};
inline constexpr TOVDBTypeSet kBooleanOrNumericTypes{{4, 5, 6, 7, 8, 12, 18}, {0, 21, 29}};
inline constexpr TOVDBTypeSet kDateOrTimestampTypes{{2, 11}, {0}};
inline constexpr TOVDBTypeSet kTimeTypes{{10}, {0}};
inline constexpr TOVDBTypeSet kDateTimeTypes{{2, 10, 11}, {0}};
inline constexpr TOVDBTypeSet kBytesTypes{{9, 15}, {0}};
// The sets of the named checks that differ from the sets above.
inline constexpr TOVDBTypeSet kOrderedCheckTypes{{1, 2, 5, 6, 7, 8, 10, 11, 12, 18}, {0, 21, 29, 31, 50}};
inline constexpr TOVDBTypeSet kAverageTypes{{2, 5, 6, 7, 8, 10, 11, 12, 18}, {0, 21, 29}};

// The type list of a type error: "NULL", then the words of the set's types,
// ending "... , or X expression" ("NULL, Date, Time, or Timestamp expression").
std::string TypeListText(const TOVDBTypeSet& types);

// Bits of a kind error: 1 << kind.
enum : uint32_t {
  KIND_BIT_UNARY = 1u << EXPR_UNARY,
  KIND_BIT_BINARY = 1u << EXPR_BINARY,
  KIND_BIT_COMPARE = 1u << EXPR_COMPARE,
  KIND_BIT_EXTENDED = 1u << EXPR_EXTENDED,
  KIND_BIT_COLUMN = 1u << EXPR_COLUMN,
  KIND_BIT_CONSTANT = 1u << EXPR_CONSTANT,
  KIND_BIT_FUNCTION = 1u << EXPR_FUNCTION,
};
// "column name, or constant value" for the kinds' bits.
std::string KindListText(uint32_t kinds);

// ---- The verifier ----------------------------------------------------------------

// Binds one column node: sets its FieldNumber, Qualifier, SourceTable, type,
// subtype, size (SetDataSize) and scale and returns true, or returns false
// when the name is unknown.
using TOVDBColumnResolver = std::function<bool(TOVDBBaseObject* owner, TOVDBExprToken* column)>;

// Makes the identity table of LASTAUTOINC and IDENT_CURRENT for a node
// without one (the statement layer's seam): the table named by the
// constant, kept by the resolver's owner; nil when the owner keeps none.
using TOVDBIdentityTableMaker =
    std::function<TOVDBBaseObject*(TOVDBBaseObject* resolverOwner, const TOVDBExprToken& tableName)>;

class TOVDBExprVerifier : public TOVDBBaseObject {
 public:
  // Handle: the engine statement or cursor that made the verifier.
  explicit TOVDBExprVerifier(TOVDBBaseObject* handle);
  ~TOVDBExprVerifier() override;

  TOVDBBaseObject* const Handle;
  uint16_t ErrorCode = 0;  // 10051 filters, 11949 SQL
  std::string ErrorDatabaseName;
  std::string ErrorTableName;
  std::string Context;  // ends every message after " in "
  TOVDBIdentityTableMaker IdentityTableMaker;

  // A nil resolver leaves column nodes as the parser made them.
  void SetColumnResolver(TOVDBBaseObject* owner, TOVDBColumnResolver resolver);
  TOVDBBaseObject* ResolverOwner() const { return resolverOwner_; }

  // Checks the whole tree from its root (whose Parent becomes nil).
  // BooleanContext: the "= TRUE" rewrite; AllowNull: NULL-typed operands
  // (NULL, a marker not yet bound) pass every type check.
  void Verify(TOVDBExprToken* tree, bool booleanContext, bool allowNull);

  // ---- Checks on one node (each raises the type error on failure) ----
  void CheckType(const TOVDBExprToken* node, const TOVDBTypeSet& types, bool allowNull);
  // Text; a node that is not of data type 1 must be a memo.
  void CheckTextValue(const TOVDBExprToken* node, bool allowNull);
  void CheckBlobValue(const TOVDBExprToken* node, bool allowNull);
  void CheckOrderedValue(const TOVDBExprToken* node, bool allowNull);
  void CheckConditionValue(const TOVDBExprToken* node, bool allowNull);
  void CheckNumericValue(const TOVDBExprToken* node, bool allowNull);
  void CheckAverageValue(const TOVDBExprToken* node, bool allowNull);
  void CheckIntegerValue(const TOVDBExprToken* node, bool allowNull);
  void CheckDateTimeValue(const TOVDBExprToken* node, bool allowNull);
  // Whether Second can stand beside First (branches of IF, COALESCE, CASE,
  // custom function arguments, set operations).
  void CheckCompatible(const TOVDBExprToken* first, const TOVDBExprToken* second, bool allowNull);
  void CheckColumnNode(const TOVDBExprToken* node);
  void CheckConstantNode(const TOVDBExprToken* node);
  void CheckColumnOrConstantNode(const TOVDBExprToken* node);
  // A text constant K beside a date, time or timestamp T is read as T's type
  // in place and takes T's type, size and scale; a text that does not read
  // (also '') raises the date, time or timestamp type error at K.
  void CoerceDateConstant(const TOVDBExprToken* typed, TOVDBExprToken* constant);
  // The NULL literal K joined to a text or memo T is the empty text, which is
  // NULL, so that the join gives T's text.
  static void TypeNullBesideText(const TOVDBExprToken* typed, TOVDBExprToken* constant);

  // ---- Function rules ----
  // One type for the arguments from First on (IF, IFNULL, COALESCE, NULLIF,
  // CASE): the largest size or scale wins; all NULL raises "At least one of
  // the <Name> expression arguments must be a non-NULL value".
  void CommonResultType(TOVDBExprToken* node, std::string_view name, int first);
  // The source of a CAST against its target type.
  void CheckCastSource(const TOVDBExprToken* source, const TOVDBExprToken* target, bool allowNull);
  // Size and scale of a node that names a data type (CAST, column
  // definitions): argument 1 the length or precision, argument 2 the scale.
  void CheckTypeParameters(TOVDBExprToken* node);

  // ---- Messages (they raise and never return) ----
  [[noreturn]] void RaiseTypeError(const TOVDBExprToken* node, const TOVDBTypeSet& types);
  [[noreturn]] void RaiseKindError(const TOVDBExprToken* node, uint32_t kinds);
  [[noreturn]] void RaiseExpectedAt(const TOVDBExprToken* node, std::string_view words);
  [[noreturn]] void RaiseAt(int32_t line, int32_t column, std::string_view message);
  // At the position of ErrorPositionNode(node).
  [[noreturn]] void RaiseAtNode(TOVDBExprToken* node, std::string_view message);

 private:
  void VerifyOwn(TOVDBExprToken* node);
  void VerifyBinary(TOVDBExprToken* node);
  void VerifyExtended(TOVDBExprToken* node);
  void VerifyFunction(TOVDBExprToken* node);
  void VerifyCustomFunction(TOVDBExprToken* node);
  // CommonResultType over the arguments First to End - 1, without the
  // Boolean context rewrite.
  void CommonType(TOVDBExprToken* node, std::string_view name, int first, int end);
  void CheckOperands(uint8_t code, const TOVDBExprToken* left, const TOVDBExprToken* right);
  void BooleanContextRewrite(TOVDBExprToken* node);

  TOVDBBaseObject* resolverOwner_ = nullptr;
  TOVDBColumnResolver resolver_;
  bool booleanContext_ = false;
  bool allowNull_ = true;
};

}  // namespace ov::dbengine
