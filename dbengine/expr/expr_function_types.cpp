// The type rules of function nodes: the argument checks of every built-in
// function, aggregate, CAST, CASE and custom function, and the value
// description each function node receives.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/expr/expr_type_rules.h"
#include "dbengine/expr/expr_verifier.h"

namespace ov::dbengine {

namespace {

// The longest text a type name may give (VARCHAR, CHAR, BYTES ...).
constexpr int64_t kMaxTypeLength = 512;

// The node takes argument N's type and subtype, a BLOB type as a Memo, its
// size, and scale 0.
void LikeArgument(TOVDBExprToken& node, const TOVDBExprToken& arg) {
  if (arg.DataType == FIELD_BLOB) {
    node.DataType = FIELD_BLOB;
    node.SubType = SUBTYPE_MEMO;
  } else {
    node.DataType = arg.DataType;
    node.SubType = arg.SubType;
  }
  SetNodeSize(node, arg.DataSize);
  node.Scale = 0;
}

// SUM, RUNSUM and AVG.
void SumType(TOVDBExprToken& node, const TOVDBExprToken& arg) {
  // Small integers widen one step, SMALLINT and WORD to INTEGER and INTEGER to LARGEINT, because a
  // total over many rows can outgrow the argument's type. An untyped NULL gives a float; other
  // types keep their whole description, scale included. AVG shares the rule, so the average of an
  // INTEGER column is described as a LARGEINT.
  switch (arg.DataType) {
    case FIELD_SMALLINT:
    case FIELD_WORD: SetNodeType(node, FIELD_INTEGER, 4); break;
    case FIELD_INTEGER: SetNodeType(node, FIELD_LARGEINT, 8); break;
    case VALUE_NULL: SetNodeType(node, FIELD_FLOAT, 8); break;
    default: CopyNodeType(node, arg); break;
  }
}

}  // namespace

// Checks the arguments by operation code and then writes the node's own type, size and scale. The
// checks and the copied descriptions read the arguments' DataType and DataSize, so the arguments
// must have received theirs before this runs; a nested call such as UPPER(LEFT(x, 3)) is typed
// from the inside out.
void TOVDBExprVerifier::VerifyFunction(TOVDBExprToken* node) {
  const bool n = allowNull_;
  // Fetches a required argument and raises at the function node when it is absent, so the code
  // after a call can use the pointer unchecked. The text, numeric and integer helpers go through
  // it; optional does not and may return null.
  auto arg = [&](int i) -> TOVDBExprToken* {
    TOVDBExprToken* a = node->GetArgument(i);
    if (!a) RaiseExpectedAt(node, "expression");
    return a;
  };
  auto text = [&](int i) { CheckTextValue(arg(i), n); };
  auto numeric = [&](int i) { CheckNumericValue(arg(i), n); };
  auto integer = [&](int i) { CheckIntegerValue(arg(i), n); };
  auto optional = [&](int i) { return node->GetArgument(i); };

  const uint8_t code = node->OpCode;
  // The date and time parts are recognised by range, so their operation codes must stay
  // contiguous, with FUNC_EXTRACT_YEAR lowest and FUNC_EXTRACT_MSECOND highest. No other
  // function's code may fall in between, or it would be typed as a part extraction.
  if (code >= FUNC_EXTRACT_YEAR && code <= FUNC_EXTRACT_MSECOND) {
    TOVDBExprToken* source = arg(0);
    if (source->DataType == FIELD_STRING) {
      // Read as a date, else a time, else a timestamp.
      const std::string value = NodeText(*source);
      // The first type that accepts the text wins and the later ones are skipped. The conversion
      // works on the argument node itself, which is why CheckDateTimeValue can then be applied to
      // what began as a string.
      bool read = false;
      for (uint8_t type : {FIELD_DATE, FIELD_TIME, FIELD_TIMESTAMP})
        if (!read) read = StoreDateTimeText(*source, value, type);
      if (!read) RaiseTypeError(source, kDateTimeTypes);
    }
    CheckDateTimeValue(source, n);
    SetNodeType(*node, FIELD_INTEGER, 4);
    return;
  }

  switch (code) {
    case FUNC_SUM:
    case FUNC_RUNSUM:
      numeric(0);
      SumType(*node, *arg(0));
      break;
    case FUNC_AVG:
      CheckAverageValue(arg(0), n);
      SumType(*node, *arg(0));
      break;
    case FUNC_STDDEV:
      numeric(0);
      SetNodeType(*node, FIELD_FLOAT, 8);
      break;
    case FUNC_MIN:
    case FUNC_MAX: {
      const TOVDBExprToken* a = arg(0);
      CheckOrderedValue(a, n);
      if (a->DataType == VALUE_NULL) {
        SetNodeType(*node, FIELD_FLOAT, 8);
      } else {
        CopyNodeType(*node, *a);
        // A minimum or maximum is a plain value, so it keeps the column's type but drops the
        // auto-increment subtype.
        if (a->SubType == SUBTYPE_AUTOINC) node->SubType = 0;
      }
      break;
    }
    case FUNC_COUNT:
      // Only the presence of an argument is required; its type does not matter for counting, so no
      // type check follows.
      arg(0);
      SetNodeType(*node, FIELD_INTEGER, 4);
      break;
    case FUNC_LIST:
      text(0);
      if (optional(1)) text(1);
      node->DataType = FIELD_BLOB;
      node->SubType = SUBTYPE_MEMO;
      break;
    case FUNC_UPPER:
    case FUNC_LOWER:
      text(0);
      LikeArgument(*node, *arg(0));
      break;
    case FUNC_SUBSTRING:
      text(0);
      integer(1);
      if (optional(2)) integer(2);
      LikeArgument(*node, *arg(0));
      break;
    case FUNC_REPLACE:
      text(0);
      text(1);
      text(2);
      // The result is described by the third argument, not the first as for UPPER or LEFT; the
      // TRIM functions likewise use their second.
      LikeArgument(*node, *arg(2));
      break;
    case FUNC_POSITION:
    case FUNC_OCCURS:
    case FUNC_TEXTOCCURS:
      text(0);
      text(1);
      if (code == FUNC_TEXTOCCURS) CheckColumnNode(arg(1));
      SetNodeType(*node, FIELD_INTEGER, 4);
      break;
    case FUNC_TRIM_LEADING:
    case FUNC_TRIM_TRAILING:
    case FUNC_TRIM_BOTH:
      text(0);
      text(1);
      LikeArgument(*node, *arg(1));
      break;
    case FUNC_LENGTH:
      text(0);
      SetNodeType(*node, FIELD_INTEGER, 4);
      break;
    case FUNC_LEFT:
    case FUNC_RIGHT:
      text(0);
      integer(1);
      LikeArgument(*node, *arg(0));
      break;
    case FUNC_REPEAT: {
      text(0);
      integer(1);
      const TOVDBExprToken* source = arg(0);
      const TOVDBExprToken* count = arg(1);
      // Gives the node the source's size as a starting point. It stays in force when the count is
      // not a constant, is NULL, or would make the size too large.
      LikeArgument(*node, *source);
      if (count->Kind == EXPR_CONSTANT && !count->IsNull && IsIntegerLikeType(count->DataType)) {
        // A negative count repeats nothing; a size past 32 bits is left to
        // the evaluator as for a count that is not a constant.
        const int64_t times = std::max<int64_t>(0, NodeIntegerValue(*count));
        // A text's DataSize is one more than its length, so the extra position is taken off before
        // multiplying and added back once. Size 11 repeated 3 times gives 10 * 3 + 1 = 31, and a
        // count of 0 gives 1.
        const int64_t unit = std::max<int64_t>(0, int64_t{source->DataSize} - 1);
        // The test for zero must come first, as it protects the division. Dividing the limit
        // instead of multiplying the size keeps the check itself from overflowing.
        if (times == 0 || unit <= (std::numeric_limits<int32_t>::max() - 1) / times)
          SetNodeSize(*node, static_cast<int32_t>(unit * times + 1));
      }
      break;
    }
    case FUNC_CONCAT: {
      text(0);
      text(1);
      TOVDBExprToken* a = arg(0);
      TOVDBExprToken* b = arg(1);
      // Both directions are needed, since either operand may be the NULL. This must precede
      // DescribeBinaryResult, which derives the result type from the two operands.
      TypeNullBesideText(a, b);
      TypeNullBesideText(b, a);
      TOVDBExprToken sum;
      DescribeBinaryResult(sum, OP_ADD, *a, *b);
      node->DataType = sum.DataType;
      node->SubType = sum.SubType;
      // Each size includes one extra position and the result needs only one: sizes 11 and 6 hold
      // 10 and 5 characters, giving 11 + 6 - 1 = 16.
      SetNodeSize(*node, a->DataSize + b->DataSize - 1);
      node->Scale = 0;
      break;
    }
    case FUNC_CAST: {
      const TOVDBExprToken* source = arg(0);
      // A bare NULL constant has no type to test against the target's permitted sources, so it may
      // be cast to anything. A NULL that already has a type is still checked.
      if (!(source->Kind == EXPR_CONSTANT && source->IsNull && source->DataType == VALUE_NULL))
        CheckCastSource(source, node, n);
      CheckTypeParameters(node);
      BooleanContextRewrite(node);
      break;
    }
    case FUNC_YEARSFROMMSECS:
    case FUNC_DAYSFROMMSECS:
    case FUNC_HOURSFROMMSECS:
    case FUNC_MINSFROMMSECS:
    case FUNC_SECSFROMMSECS:
    case FUNC_MSECSFROMMSECS:
    case FUNC_SIGN:
      numeric(0);
      SetNodeType(*node, FIELD_INTEGER, 4);
      break;
    case FUNC_IF:
      // Missing arguments are reported before any type is examined. The common type then starts at
      // argument 1, because the condition has no part in the result.
      for (int i = 0; i < 3; ++i) arg(i);
      CheckConditionValue(arg(0), n);
      CommonResultType(node, "IF", 1);
      break;
    case FUNC_COALESCE:
      CommonResultType(node, "COALESCE", 0);
      break;
    case FUNC_IFNULL:
      // As with IF, the first argument is only required to exist; the result type comes from the
      // second and third.
      for (int i = 0; i < 3; ++i) arg(i);
      CommonResultType(node, "IFNULL", 1);
      break;
    case FUNC_ABS:
      numeric(0);
      CopyNodeType(*node, *arg(0));
      break;
    case FUNC_ROUND:
    case FUNC_TRUNC:
      numeric(0);
      if (optional(1)) integer(1);
      // The number of places does not affect the description: the result keeps the argument's
      // type, size and scale.
      CopyNodeType(*node, *arg(0));
      break;
    case OP_MOD: {
      integer(0);
      integer(1);
      const uint8_t type = BinaryResultType(OP_MOD, arg(0)->DataType, arg(1)->DataType);
      node->DataType = type;
      node->SubType = 0;
      if (type == FIELD_INTEGER) SetNodeSize(*node, 4);
      if (type == FIELD_LARGEINT) SetNodeSize(*node, 8);
      node->Scale = 0;
      break;
    }
    case FUNC_ACOS:
    case FUNC_ASIN:
    case FUNC_ATAN:
    case FUNC_COS:
    case FUNC_COT:
    case FUNC_DEGREES:
    case FUNC_EXP:
    case FUNC_LOG:
    case FUNC_LOG10:
    case FUNC_RADIANS:
    case FUNC_SIN:
    case FUNC_SQRT:
    case FUNC_TAN:
      numeric(0);
      SetNodeType(*node, FIELD_FLOAT, 8);
      break;
    case FUNC_ATAN2:
    case FUNC_POWER:
      numeric(0);
      numeric(1);
      SetNodeType(*node, FIELD_FLOAT, 8);
      break;
    case FUNC_CEILING:
    case FUNC_FLOOR:
      numeric(0);
      SetNodeType(*node, FIELD_LARGEINT, 8);
      break;
    case FUNC_PI:
      SetNodeType(*node, FIELD_FLOAT, 8);
      break;
    case FUNC_RAND:
      if (optional(0)) integer(0);
      SetNodeType(*node, FIELD_FLOAT, 8);
      break;
    case FUNC_TEXTSEARCH:
      text(0);
      text(1);
      CheckColumnNode(arg(1));
      SetNodeType(*node, FIELD_BOOLEAN, 2);
      BooleanContextRewrite(node);
      break;
    case FUNC_LASTAUTOINC:
    case FUNC_IDENT_CURRENT: {
      TOVDBExprToken* table = arg(0);
      text(0);
      CheckConstantNode(table);
      // The table is created once and then kept, so verifying the same tree again reuses it.
      // Without an installed IdentityTableMaker the node simply stays without a table.
      if (!node->SourceTable && IdentityTableMaker) node->SourceTable = IdentityTableMaker(resolverOwner_, *table);
      SetNodeType(*node, FIELD_INTEGER, 4);
      break;
    }
    case FUNC_CURRENT_DATE:
    case FUNC_CURRENT_TIME:
    case FUNC_CURRENT_TIMESTAMP:
    case FUNC_CURRENT_GUID:
      break;
    case FUNC_CUSTOM:
      VerifyCustomFunction(node);
      break;
    case FUNC_NULLIF: {
      arg(0);
      arg(1);
      // The end is fixed at 2 instead of using CommonResultType, which runs to ArgumentCount: on a
      // second verification argument 2 is the Boolean work node, and it must not take part in the
      // common type.
      CommonType(node, "NULLIF", 0, 2);
      // The evaluator's work node; a tree verified again keeps its own.
      if (node->ArgumentCount() < 3 || !node->GetArgument(2)) {
        auto work = std::make_unique<TOVDBExprToken>();
        // The unique_ptr holds the new node until SetArgument has returned, so an exception there
        // does not leak it; after release the tree holds the only pointer.
        node->SetArgument(2, work.get());
        work.release();
      }
      TOVDBExprToken* work = node->GetArgument(2);
      SetNodeType(*work, FIELD_BOOLEAN, 2);
      work->Parent = node;
      BooleanContextRewrite(node);
      break;
    }
    case FUNC_CASE: {
      const TOVDBExprToken* conditions = arg(0);
      const TOVDBExprToken* results = arg(1);
      // There must be one result more than there are conditions, the last serving as the ELSE
      // value: two WHEN branches need two conditions and three results.
      if (conditions->Kind != EXPR_FUNCTION || conditions->OpCode != FUNC_CASE_CONDITIONS ||
          results->Kind != EXPR_FUNCTION || results->OpCode != FUNC_CASE_RESULTS ||
          results->ArgumentCount() != conditions->ArgumentCount() + 1)
        RaiseExpectedAt(node, "expression");
      // The results node receives its type in the FUNC_CASE_RESULTS case below, so it must have
      // been verified before this node.
      CopyNodeType(*node, *results);
      break;
    }
    case FUNC_CASE_CONDITIONS:
      for (int i = 0; i < node->ArgumentCount(); ++i) CheckConditionValue(arg(i), n);
      break;
    case FUNC_CASE_RESULTS:
      CommonResultType(node, "CASE..THEN", 0);
      break;
    default:
      RaiseExpectedAt(node, "function name");
  }
}

void TOVDBExprVerifier::VerifyCustomFunction(TOVDBExprToken* node) {
  const TOVDBEngineManager* engine = GetEngineManager();
  const TOVDBCustomFunctionDef* def = engine ? engine->FindCustomFunction(node->Text) : nullptr;
  // With no engine or no registered function of that name, the node is left as it stands, without
  // an error or argument checks.
  if (!def) return;
  for (size_t i = 0; i < def->Params.size(); ++i) {
    const TOVDBExprToken* arg = node->GetArgument(static_cast<int>(i));
    if (!arg) RaiseExpectedAt(node, "expression");
    // A temporary node stands in for the declared parameter so that the ordinary compatibility
    // check can be used. It borrows the argument's line and column, which lets an error be
    // reported at the place where the argument was written.
    TOVDBExprToken parameter;
    parameter.DataType = def->Params[i].DataType;
    parameter.SubType = def->Params[i].SubType;
    parameter.SourceLine = arg->SourceLine;
    parameter.SourceColumn = arg->SourceColumn;
    CheckCompatible(&parameter, arg, allowNull_);
  }
  BooleanContextRewrite(node);
}

void TOVDBExprVerifier::CommonResultType(TOVDBExprToken* node, std::string_view name, int first) {
  CommonType(node, name, first, node->ArgumentCount());
  BooleanContextRewrite(node);
}

// Works on the half-open range from first to end. Every argument in it must exist and at least one
// must be non-NULL, otherwise no result type could be settled.
void TOVDBExprVerifier::CommonType(TOVDBExprToken* node, std::string_view name, int first, int end) {
  TOVDBExprToken* start = node->GetArgument(first);
  if (!start || end <= first) RaiseExpectedAt(node, "expression");
  for (int i = first; i < end; ++i)
    if (!node->GetArgument(i)) RaiseExpectedAt(node, "expression");
  bool anyValue = false;
  for (int i = first; i < end && !anyValue; ++i) anyValue = !node->GetArgument(i)->IsNull;
  if (!anyValue)
    RaiseAtNode(start, "At least one of the " + std::string(name) + " expression arguments must be a non-NULL value");
  // Compatibility is tested between neighbours, not all pairs. Date constants are coerced first,
  // in both directions, because the constant may stand on either side and the check must see its
  // converted type. NULLs are accepted here whatever allowNull_ says.
  for (int i = first; i + 1 < end; ++i) {
    TOVDBExprToken* a = node->GetArgument(i);
    TOVDBExprToken* b = node->GetArgument(i + 1);
    CoerceDateConstant(a, b);
    CoerceDateConstant(b, a);
    CheckCompatible(a, b, true);
  }
  CopyNodeType(*node, *start);
  // A wider argument replaces the node's description as a whole. Text sizes 11, 21 and 6 leave 21:
  // the second exceeds the first, and the third does not exceed the second.
  for (int i = first; i < end; ++i) {
    const TOVDBExprToken* a = node->GetArgument(i);
    if (a->DataSize > node->DataSize || a->Scale > node->Scale) CopyNodeType(*node, *a);
  }
}

void TOVDBExprVerifier::CheckCastSource(const TOVDBExprToken* source, const TOVDBExprToken* target,
                                        bool allowNull) {
  static constexpr TOVDBTypeSet kToDate{{1, 2, 9, 11, 15}, {0, 31}};
  static constexpr TOVDBTypeSet kToNumber{{1, 4, 5, 6, 7, 8, 9, 12, 15, 18}, {0, 21, 29, 31}};
  static constexpr TOVDBTypeSet kToTime{{1, 9, 10, 11, 15}, {0, 31}};
  static constexpr TOVDBTypeSet kToTimestamp{{1, 2, 9, 10, 11, 15}, {0, 31}};
  // The target type is validated first, then the source against the set for that target. Targets
  // without a case of their own, such as strings and BLOBs, accept any source.
  CheckType(target, kAnyValueTypes, allowNull);
  switch (target->DataType) {
    case FIELD_DATE: CheckType(source, kToDate, allowNull); break;
    case FIELD_BOOLEAN:
    case FIELD_SMALLINT:
    case FIELD_INTEGER:
    case FIELD_FLOAT:
    case FIELD_BCD:
    case FIELD_WORD:
    case FIELD_LARGEINT: CheckType(source, kToNumber, allowNull); break;
    case FIELD_TIME: CheckType(source, kToTime, allowNull); break;
    case FIELD_TIMESTAMP: CheckType(source, kToTimestamp, allowNull); break;
    default: break;
  }
}

void TOVDBExprVerifier::CheckTypeParameters(TOVDBExprToken* node) {
  static const std::string kLengthMessage =
      "Length argument must be greater than 0 and less than or equal to " + std::to_string(kMaxTypeLength);
  const TOVDBExprToken* source = node->GetArgument(0);
  TOVDBExprToken* length = node->GetArgument(1);
  TOVDBExprToken* scale = node->GetArgument(2);
  switch (node->DataType) {
    case FIELD_STRING:
      if (node->SubType == SUBTYPE_GUID) {
        // A GUID has a fixed text size, so a given length is ignored.
        SetNodeSize(*node, 39);
      } else if (length) {
        CheckIntegerValue(length, false);
        const int64_t n = NodeIntegerValue(*length);
        // The limit counts wide characters double, so a wide text may have at most 256 characters:
        // 300 counts as 600 and raises. The stored size is still in characters plus one, so a
        // length of 20 gives 21 for either kind.
        const int64_t counted = node->SubType == SUBTYPE_WIDE ? 2 * n : n;
        if (counted < 1 || counted > kMaxTypeLength) RaiseAtNode(node, kLengthMessage);
        SetNodeSize(*node, static_cast<int32_t>(n + 1));
      } else {
        SetNodeSize(*node, source ? source->DataSize : 10);
      }
      break;
    case FIELD_BLOB:
      if (source) SetNodeSize(*node, source->DataSize);
      break;
    case FIELD_BCD:
      SetNodeSize(*node, 34);
      // The scale is read only when a length accompanies it; otherwise the node keeps the scale it
      // has.
      if (length && scale) {
        CheckIntegerValue(scale, false);
        const uint8_t places = static_cast<uint8_t>(NodeIntegerValue(*scale));
        if (places >= 5)
          RaiseAtNode(scale, "Scale argument must be an integer less than or equal to 4 but greater than or equal to 0");
        node->Scale = places;
      }
      break;
    case FIELD_BYTES:
    case FIELD_VARBYTES: {
      int64_t n = 0;
      if (length) {
        CheckIntegerValue(length, false);
        n = NodeIntegerValue(*length);
      } else {
        // Without a length the source's size is used, and it must pass the same limit, so a source
        // larger than 512 raises. Unlike text, byte types get no extra position: a length of 16
        // gives size 16.
        n = source ? source->DataSize : 10;
      }
      if (n < 1 || n > kMaxTypeLength) RaiseAtNode(node, kLengthMessage);
      SetNodeSize(*node, static_cast<int32_t>(n));
      break;
    }
    default:
      // Types of fixed width ignore length and scale. A result of 0 or less from FixedResultSize
      // leaves the node's size alone.
      if (const int32_t size = FixedResultSize(node->DataType); size > 0) SetNodeSize(*node, size);
      break;
  }
}

}  // namespace ov::dbengine
