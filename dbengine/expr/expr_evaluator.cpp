// The walk: constants keep their value, columns ask the callback, operator
// chains are followed down their first operands on an explicit stack and
// applied on the way back up, predicates and the conditional functions
// evaluate their arguments as far as the result needs them.
#include "dbengine/expr/expr_evaluator.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/expr/expr_functions.h"
#include "dbengine/expr/expr_operators.h"
#include "dbengine/expr/value_conversion.h"

namespace ov::dbengine {

namespace {

int16_t Value16(const TOVDBExprToken& n) { return n.ValueAs<int16_t>(); }

void SetBoolean(TOVDBExprToken& n, bool v) {
  const int16_t b = v ? 1 : 0;
  std::memcpy(n.Value(), &b, sizeof b);
}

bool IsText(const TOVDBExprToken& n) {
  return n.DataType == FIELD_STRING || (n.DataType == FIELD_BLOB && n.SubType == SUBTYPE_MEMO);
}

bool IsChainKind(uint8_t kind) { return kind == EXPR_UNARY || kind == EXPR_BINARY || kind == EXPR_COMPARE; }

// The integers of 32 bits or fewer, which the operators take as int32.
bool IsSmallInteger(const TOVDBExprToken& n) {
  return (n.DataType == FIELD_INTEGER || n.DataType == FIELD_SMALLINT || n.DataType == FIELD_WORD) && !n.IsNull;
}

int32_t SmallIntegerOf(const TOVDBExprToken& n) {
  switch (n.DataType) {
    case FIELD_SMALLINT: return n.ValueAs<int16_t>();
    case FIELD_WORD: return n.ValueAs<uint16_t>();
    default: return n.ValueAs<int32_t>();
  }
}

// The operators on two such integers, as EvaluateBinaryOperator takes them:
// comparisons, and + - * into an integer result (wrapping at 32 bits).
// False where the general rules apply.
bool SmallIntegerOperator(uint8_t op, const TOVDBExprToken& left, const TOVDBExprToken& right,
                          TOVDBExprToken& result) {
  if (!IsSmallInteger(left) || !IsSmallInteger(right)) return false;
  const int32_t a = SmallIntegerOf(left), b = SmallIntegerOf(right);
  bool holds;
  switch (op) {
    case OP_EQUAL: holds = a == b; break;
    case OP_NOT_EQUAL: holds = a != b; break;
    case OP_GREATER: holds = a > b; break;
    case OP_LESS: holds = a < b; break;
    case OP_GREATER_EQUAL: holds = a >= b; break;
    case OP_LESS_EQUAL: holds = a <= b; break;
    case OP_ADD: case OP_SUBTRACT: case OP_MULTIPLY: {
      if (result.DataType != FIELD_INTEGER) return false;
      const uint32_t ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
      result.SetValueAs<uint32_t>(op == OP_ADD ? ua + ub : op == OP_SUBTRACT ? ua - ub : ua * ub);
      return true;
    }
    default: return false;
  }
  SetBoolean(result, holds);
  return true;
}

void MakeNull(TOVDBExprToken& n) {
  n.IsNull = true;
  if (n.DataSize > 0) std::memset(n.Value(), 0, static_cast<size_t>(std::min(n.DataSize, n.BufferSize())));
}

[[noreturn]] void RaiseInternal(uint16_t code, const std::string& message) {
  TOVDBErrorContext context;
  context.Message = message;
  RaiseEngineError(code, context);
}

// The nodes of the operator chains being walked, shared by the nested walks
// of one thread so that its capacity is kept from row to row.
thread_local std::vector<TOVDBExprToken*> chainStack;

class Evaluator final : public TOVDBArgumentEvaluator {
 public:
  Evaluator(void* record, TOVDBBaseObject* owner, uint32_t locale, const TOVDBColumnValueCallback& callback)
      : record_(record), owner_(owner), locale_(locale), callback_(callback) {}

  void EvaluateArgument(TOVDBExprToken* n) override { Eval(n); }

  void Eval(TOVDBExprToken* n) {
    if (!n) return;
    n->OutOfRange = false;
    if (n->Kind == EXPR_CONSTANT || n->Kind == EXPR_SUPPLIED) return;
    n->IsNull = false;
    switch (n->Kind) {
      case EXPR_COLUMN: Column(*n); break;
      case EXPR_UNARY: case EXPR_BINARY: case EXPR_COMPARE: Chain(n); break;
      case EXPR_EXTENDED: Extended(*n); break;
      case EXPR_FUNCTION: Function(*n); break;
      default: break;
    }
  }

 private:
  void Column(TOVDBExprToken& n) {
    if (!callback_) RaiseInternal(OVDB_SQLPARSE, "Internal error: Column \"" + n.Name + "\" specified illegally");
    callback_(owner_, record_, n);
  }

  void Chain(TOVDBExprToken* top) {
    // One node over operands that are no chains (a comparison of a column
    // with a constant) needs no stack.
    if (!top->Left || !IsChainKind(top->Left->Kind)) {
      Eval(top->Left);
      top->OutOfRange = false;
      top->IsNull = false;
      Apply(*top);
      return;
    }
    // A short chain is walked on a stack of its own.
    constexpr int kShortChain = 16;
    TOVDBExprToken* shortChain[kShortChain];
    int depth = 0;
    TOVDBExprToken* n = top;
    while (n && IsChainKind(n->Kind) && depth < kShortChain) {
      shortChain[depth++] = n;
      n = n->Left;
    }
    if (!n || !IsChainKind(n->Kind)) {
      Eval(n);
      while (depth-- > 0) {
        TOVDBExprToken& node = *shortChain[depth];
        node.OutOfRange = false;
        node.IsNull = false;
        Apply(node);
      }
      return;
    }
    const size_t base = chainStack.size();
    struct Restore {
      size_t base;
      ~Restore() { chainStack.resize(base); }
    } restore{base};
    chainStack.insert(chainStack.end(), shortChain, shortChain + kShortChain);
    while (n && IsChainKind(n->Kind)) {
      chainStack.push_back(n);
      n = n->Left;
    }
    Eval(n);
    // Indices, not references: nested walks may grow the vector.
    for (size_t i = chainStack.size(); i-- > base;) {
      TOVDBExprToken& node = *chainStack[i];
      node.OutOfRange = false;
      node.IsNull = false;
      Apply(node);
    }
  }

  // One chain node whose first operand has been evaluated.
  void Apply(TOVDBExprToken& n) {
    if (!n.Left) return;
    TOVDBExprToken& left = *n.Left;
    if (n.Kind == EXPR_UNARY) {
      EvaluateUnaryOperator(n.OpCode, left, n);
      return;
    }
    if (!n.Right) return;
    if (n.Kind == EXPR_BINARY && (n.OpCode == OP_AND || n.OpCode == OP_OR)) {
      const int16_t lv = Value16(left);
      if ((n.OpCode == OP_AND && lv == 0) || (n.OpCode == OP_OR && lv != 0)) {
        SetBoolean(n, lv != 0);
        return;
      }
      // The left side leaves the result to the right one.
      Eval(n.Right);
      SetBoolean(n, Value16(*n.Right) != 0);
      return;
    }
    Eval(n.Right);
    TOVDBExprToken& right = *n.Right;
    if (SmallIntegerOperator(n.OpCode, left, right, n)) return;
    if (n.Kind == EXPR_COMPARE) {
      if (IsText(left)) {
        EvaluateLocateComparison(n.OpCode, static_cast<uint16_t>(n.CompareLength), n.IgnoreCase, locale_, n,
                                 left, right);
      } else {
        EvaluateBinaryOperator(n.OpCode, left, right, n, locale_);
      }
      return;
    }
    if (n.OpCode == OP_ADD && IsText(left) && IsText(right)) {
      n.SetDataSize(left.DataSize + right.DataSize - 1);
      n.Scale = 0;
    }
    EvaluateBinaryOperator(n.OpCode, left, right, n, locale_);
  }

  void Extended(TOVDBExprToken& n) {
    TOVDBExprToken* value = n.GetArgument(0);
    if (!value) return;
    bool result = false;
    switch (n.OpCode) {
      case OP_LIKE: case OP_NOT_LIKE: {
        TOVDBExprToken* pattern = n.GetArgument(1);
        Eval(value);
        Eval(pattern);
        const TOVDBExprToken* escape = n.GetArgument(2);
        const char escapeChar = escape ? static_cast<char>(escape->Value()[0]) : '\0';
        result = pattern && !value->IsNull && !pattern->IsNull &&
                 LikeMatch(locale_, reinterpret_cast<const char*>(value->Value()),
                           reinterpret_cast<const char*>(pattern->Value()), escapeChar);
        if (n.OpCode == OP_NOT_LIKE) result = !result;
        break;
      }
      case OP_IN: case OP_NOT_IN:
        Eval(value);
        for (int i = 1; i < n.ArgumentCount() && !result; ++i) {
          TOVDBExprToken* item = n.GetArgument(i);
          if (!item) continue;
          Eval(item);
          if (locale_ == 0 && IsText(*value) && IsText(*item) && !value->IsNull && !item->IsNull) {
            // Texts without a locale are equal byte for byte.
            result = std::strcmp(reinterpret_cast<const char*>(value->Value()),
                                 reinterpret_cast<const char*>(item->Value())) == 0;
            continue;
          }
          if (SmallIntegerOperator(OP_EQUAL, *value, *item, n)) {
            result = Value16(n) != 0;
            continue;
          }
          EvaluateBinaryOperator(OP_EQUAL, *value, *item, n, locale_);
          result = Value16(n) != 0;
        }
        if (n.OpCode == OP_NOT_IN) result = !result;
        break;
      case OP_IN_SUBQUERY: case OP_NOT_IN_SUBQUERY: {
        TOVDBExprToken* column = n.GetArgument(1);
        auto* subQuery = column ? dynamic_cast<TOVDBInSubQuery*>(column->Owner) : nullptr;
        if (!subQuery) RaiseInternal(OVDB_SQLEXEC, "Internal error: IN sub-query without its query");
        subQuery->ApplySubQueryFilter(n);
        result = subQuery->SubQueryRecordCount() > 0;
        if (n.OpCode == OP_NOT_IN_SUBQUERY) result = !result;
        break;
      }
      case OP_BETWEEN: case OP_NOT_BETWEEN: {
        TOVDBExprToken* low = n.GetArgument(1);
        TOVDBExprToken* high = n.GetArgument(2);
        if (!low || !high) return;
        Eval(value);
        Eval(low);
        Eval(high);
        if (!SmallIntegerOperator(OP_GREATER_EQUAL, *value, *low, n))
          EvaluateBinaryOperator(OP_GREATER_EQUAL, *value, *low, n, locale_);
        if (Value16(n) != 0 && !SmallIntegerOperator(OP_LESS_EQUAL, *value, *high, n))
          EvaluateBinaryOperator(OP_LESS_EQUAL, *value, *high, n, locale_);
        result = Value16(n) != 0;
        if (n.OpCode == OP_NOT_BETWEEN) result = !result;
        break;
      }
      default:
        return;
    }
    SetBoolean(n, result);
  }

  // Evaluates Source and assigns it, converted, to N.
  void EvalAssign(TOVDBExprToken& n, TOVDBExprToken* source) {
    if (!source) return;
    Eval(source);
    AssignConvertedValue(n, *source);
  }

  void Function(TOVDBExprToken& n) {
    TOVDBExprToken* a0 = n.GetArgument(0);
    switch (n.OpCode) {
      case FUNC_CAST: EvalAssign(n, a0); return;
      case FUNC_IF: {
        if (!a0) return;
        Eval(a0);
        const bool take = !a0->IsNull && Value16(*a0) != 0;
        EvalAssign(n, n.GetArgument(take ? 1 : 2));
        return;
      }
      case FUNC_IFNULL:
        if (!a0) return;
        Eval(a0);
        EvalAssign(n, n.GetArgument(a0->IsNull ? 1 : 2));
        return;
      case FUNC_NULLIF: NullIf(n); return;
      case FUNC_COALESCE:
        for (TOVDBExprToken* arg : n.Arguments) {
          if (!arg) continue;
          Eval(arg);
          if (!arg->IsNull) {
            AssignConvertedValue(n, *arg);
            return;
          }
        }
        MakeNull(n);
        return;
      case FUNC_CASE: Case(n); return;
      case FUNC_CASE_CONDITIONS: case FUNC_CASE_RESULTS:
        for (TOVDBExprToken* arg : n.Arguments) Eval(arg);
        return;
      default: break;
    }
    if (IsAggregateCode(n.OpCode)) {
      // Accumulating over rows is the executor's; here the node shows the
      // current row's argument.
      if (!a0) return;
      Eval(a0);
      if (n.OpCode == FUNC_LIST) Eval(n.GetArgument(1));
      n.AssignValue(*a0);
      return;
    }
    if (EvaluateLibraryFunction(n, locale_, *this)) return;
    RaiseInternal(OVDB_SQLEXEC, "Internal error: function " + n.Text + " cannot be evaluated");
  }

  void NullIf(TOVDBExprToken& n) {
    TOVDBExprToken* a = n.GetArgument(0);
    TOVDBExprToken* b = n.GetArgument(1);
    TOVDBExprToken* work = n.GetArgument(2);
    if (!a || !b || !work) return;
    Eval(a);
    Eval(b);
    EvaluateBinaryOperator(OP_EQUAL, *a, *b, *work, locale_);
    if (Value16(*work) != 0) {
      MakeNull(n);
    } else {
      AssignConvertedValue(n, *a);  // in the common type of both arguments
    }
  }

  void Case(TOVDBExprToken& n) {
    TOVDBExprToken* conditions = n.GetArgument(0);
    TOVDBExprToken* results = n.GetArgument(1);
    if (!conditions || !results) return;
    const int count = conditions->ArgumentCount();
    for (int i = 0; i < count; ++i) {
      TOVDBExprToken* condition = conditions->GetArgument(i);
      if (!condition) continue;
      Eval(condition);
      if (Value16(*condition) != 0) {
        EvalAssign(n, results->GetArgument(i));
        return;
      }
    }
    EvalAssign(n, results->GetArgument(count));
  }

  void* record_;
  TOVDBBaseObject* owner_;
  uint32_t locale_;
  const TOVDBColumnValueCallback& callback_;
};

}  // namespace

void EvaluateExpr(TOVDBExprToken* node, void* record, TOVDBBaseObject* owner, uint32_t locale,
                  const TOVDBColumnValueCallback& callback) {
  Evaluator(record, owner, locale, callback).Eval(node);
}

}  // namespace ov::dbengine
