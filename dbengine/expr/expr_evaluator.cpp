// The walk: constants keep their value, columns ask the callback, operator
// chains are followed down their first operands on an explicit stack and
// applied on the way back up, predicates and the conditional functions
// evaluate their arguments as far as the result needs them.
#include "dbengine/expr/expr_evaluator.h"

#include <algorithm>
#include <array>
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

void SetBoolean(TOVDBExprToken& n, bool v) { n.SetValueAs<int16_t>(v ? 1 : 0); }

bool IsText(const TOVDBExprToken& n) {
  return n.DataType == FIELD_STRING || (n.DataType == FIELD_BLOB && n.SubType == SUBTYPE_MEMO);
}

bool IsChainKind(uint8_t kind) { return kind == EXPR_UNARY || kind == EXPR_BINARY || kind == EXPR_COMPARE; }

// ---- Shortcuts --------------------------------------------------------------------
// Each gives what the general operator rules give for the operands it
// takes, and declines (false) all others.

// How a value type reads as an integer of 32 bits or fewer, which the
// operators take as int32: not (0), as int32, int16 or uint16.
enum : uint8_t { NOT_SMALL = 0, SMALL_INT32, SMALL_INT16, SMALL_UINT16 };
constexpr auto kSmallIntegerReading = [] {
  std::array<uint8_t, 256> r{};
  r[FIELD_INTEGER] = SMALL_INT32;
  r[FIELD_SMALLINT] = SMALL_INT16;
  r[FIELD_WORD] = SMALL_UINT16;
  return r;
}();

// A non-NULL such integer's value.
[[gnu::always_inline]] inline bool ReadSmallInteger(const TOVDBExprToken& n, int32_t& v) {
  const uint8_t reading = kSmallIntegerReading[n.DataType];
  if (reading == NOT_SMALL || n.IsNull) return false;
  v = reading == SMALL_INT32   ? n.ValueAs<int32_t>()
      : reading == SMALL_INT16 ? static_cast<int32_t>(n.ValueAs<int16_t>())
                               : static_cast<int32_t>(n.ValueAs<uint16_t>());
  return true;
}

bool IsComparison(uint8_t op) { return op >= OP_EQUAL && op <= OP_LESS_EQUAL; }

// Whether A op B holds for a comparison operator.
template <typename T>
[[gnu::always_inline]] inline bool Holds(uint8_t op, T a, T b) {
  switch (op) {
    case OP_EQUAL: return a == b;
    case OP_NOT_EQUAL: return a != b;
    case OP_GREATER: return a > b;
    case OP_LESS: return a < b;
    case OP_GREATER_EQUAL: return a >= b;
    default: return a <= b;
  }
}

// Comparisons of two such integers, and + - * into an integer result
// (wrapping at 32 bits).
[[gnu::always_inline]] inline bool SmallIntegerOperator(uint8_t op, const TOVDBExprToken& left,
                                                        const TOVDBExprToken& right, TOVDBExprToken& result) {
  int32_t a, b;
  if (!ReadSmallInteger(left, a) || !ReadSmallInteger(right, b)) return false;
  if (IsComparison(op)) {
    SetBoolean(result, Holds(op, a, b));
    return true;
  }
  if ((op != OP_ADD && op != OP_SUBTRACT && op != OP_MULTIPLY) || result.DataType != FIELD_INTEGER) return false;
  const uint32_t ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
  result.SetValueAs<uint32_t>(op == OP_ADD ? ua + ub : op == OP_SUBTRACT ? ua - ub : ua * ub);
  return true;
}

// Two texts in the order of their bytes taken unsigned, as strcmp and the
// comparison without a locale order them: below, equal or above 0.
[[gnu::always_inline]] inline int TextOrder(const char* x, const char* y) {
  // Most texts differ in their first byte.
  const auto a = static_cast<unsigned char>(x[0]), b = static_cast<unsigned char>(y[0]);
  if (a != b) return a < b ? -1 : 1;
  return a == 0 ? 0 : std::strcmp(x + 1, y + 1);
}

const char* TextOf(const TOVDBExprToken& n) { return reinterpret_cast<const char*>(n.Value()); }

// Two non-NULL texts compared without a locale.
[[gnu::always_inline]] inline bool PlainTextsEqual(const TOVDBExprToken& a, const TOVDBExprToken& b, bool& equal) {
  if (!IsText(a) || !IsText(b) || a.IsNull || b.IsNull) return false;
  equal = TextOrder(TextOf(a), TextOf(b)) == 0;
  return true;
}

// Comparisons of two non-NULL texts without a locale.
[[gnu::always_inline]] inline bool PlainTextComparison(uint8_t op, const TOVDBExprToken& left,
                                                       const TOVDBExprToken& right, TOVDBExprToken& result) {
  if (!IsComparison(op) || !IsText(left) || !IsText(right) || left.IsNull || right.IsNull) return false;
  SetBoolean(result, Holds(op, TextOrder(TextOf(left), TextOf(right)), 0));
  return true;
}

// LIKE without a locale: the pattern's literal head is matched here, the
// rest from its first wildcard or escape on by LikeMatch, which would have
// matched the head the same way (nothing before the first wildcard can be
// taken back).
[[gnu::always_inline]] inline bool PlainLike(const char* text, const char* pattern, char escape) {
  while (*pattern != '%' && *pattern != '_' && (*pattern != escape || escape == '\0')) {
    if (*pattern == '\0') return *text == '\0';
    if (*text != *pattern) return false;
    ++text;
    ++pattern;
  }
  if (pattern[0] == '%' && pattern[1] == '\0') return true;
  return LikeMatch(0, text, pattern, escape);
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

// kShortcuts: the typed shortcuts above where they apply; without them
// every operator goes by the general rules.
template <bool kShortcuts>
class Evaluator final : public TOVDBArgumentEvaluator {
 public:
  Evaluator(void* record, TOVDBBaseObject* owner, uint32_t locale, const TOVDBColumnValueCallback& callback)
      : record_(record), owner_(owner), locale_(locale), callback_(callback) {}

  void EvaluateArgument(TOVDBExprToken* n) override { Eval(n); }

  // Constants are left as they are without a call.
  [[gnu::always_inline]] void Eval(TOVDBExprToken* n) {
    if (!n) return;
    const uint8_t kind = n->Kind;
    n->OutOfRange = false;
    if (kind == EXPR_CONSTANT || kind == EXPR_SUPPLIED) return;
    n->IsNull = false;
    if (kind == EXPR_COLUMN) {
      Column(*n);
      return;
    }
    EvalNode(*n, kind);
  }

 private:
  [[gnu::noinline]] void EvalNode(TOVDBExprToken& n, uint8_t kind) {
    switch (kind) {
      case EXPR_UNARY: case EXPR_BINARY: case EXPR_COMPARE:
        // One node over operands that are no chains (a comparison of a
        // column with a constant) needs no stack.
        if (!n.Left || !IsChainKind(n.Left->Kind)) {
          Eval(n.Left);
          n.OutOfRange = false;
          n.IsNull = false;
          Apply(n);
        } else {
          Chain(&n);
        }
        break;
      case EXPR_EXTENDED: Extended(n); break;
      case EXPR_FUNCTION: Function(n); break;
      default: break;
    }
  }

  [[gnu::always_inline]] void Column(TOVDBExprToken& n) {
    if (!callback_) [[unlikely]]
      NoCallback(n);
    callback_(owner_, record_, n);
  }

  [[noreturn, gnu::noinline, gnu::cold]] static void NoCallback(const TOVDBExprToken& n) {
    RaiseInternal(OVDB_SQLPARSE, "Internal error: Column \"" + n.Name + "\" specified illegally");
  }

  // A chain whose top's first operand is a chain too.
  void Chain(TOVDBExprToken* top) {
    TOVDBExprToken* n = top->Left;
    // A short chain is walked on a stack of its own.
    constexpr int kShortChain = 16;
    TOVDBExprToken* shortChain[kShortChain];
    shortChain[0] = top;
    int depth = 1;
    while (depth < kShortChain) {
      shortChain[depth++] = n;
      n = n->Left;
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
  [[gnu::always_inline]] void Apply(TOVDBExprToken& n) {
    TOVDBExprToken* const left = n.Left;
    TOVDBExprToken* const right = n.Right;
    const uint8_t kind = n.Kind;
    if (!left || (!right && kind != EXPR_UNARY)) return;
    const uint8_t op = n.OpCode;
    if (kind == EXPR_BINARY && (op == OP_AND || op == OP_OR)) {
      const bool lv = Value16(*left) != 0;
      // The left side decides, or leaves the result to the right one.
      if (lv == (op == OP_OR)) {
        SetBoolean(n, lv);
        return;
      }
      Eval(right);
      SetBoolean(n, Value16(*right) != 0);
      return;
    }
    if (kind == EXPR_UNARY) {
      EvaluateUnaryOperator(op, *left, n);
      return;
    }
    Eval(right);
    if constexpr (kShortcuts) {
      if (SmallIntegerOperator(op, *left, *right, n)) return;
      if (kind == EXPR_BINARY && locale_ == 0 && PlainTextComparison(op, *left, *right, n)) return;
    }
    ApplyByRules(n, kind, op, *left, *right);
  }

  [[gnu::noinline]] void ApplyByRules(TOVDBExprToken& n, uint8_t kind, uint8_t op, TOVDBExprToken& left,
                                      TOVDBExprToken& right) {
    if (kind == EXPR_COMPARE) {
      if (IsText(left)) {
        EvaluateLocateComparison(op, static_cast<uint16_t>(n.CompareLength), n.IgnoreCase, locale_, n, left,
                                 right);
      } else {
        EvaluateBinaryOperator(op, left, right, n, locale_);
      }
      return;
    }
    if (op == OP_ADD && IsText(left) && IsText(right)) {
      n.SetDataSize(left.DataSize + right.DataSize - 1);
      n.Scale = 0;
    }
    EvaluateBinaryOperator(op, left, right, n, locale_);
  }

  // Value = item, left in N; the result.
  bool Equal(TOVDBExprToken& value, TOVDBExprToken& item, TOVDBExprToken& n) {
    if constexpr (kShortcuts) {
      bool equal;
      if (locale_ == 0 && PlainTextsEqual(value, item, equal)) return equal;
      if (SmallIntegerOperator(OP_EQUAL, value, item, n)) return Value16(n) != 0;
    }
    EvaluateBinaryOperator(OP_EQUAL, value, item, n, locale_);
    return Value16(n) != 0;
  }

  // Value op bound, left in N; the result.
  bool Bound(uint8_t op, TOVDBExprToken& value, TOVDBExprToken& bound, TOVDBExprToken& n) {
    if constexpr (kShortcuts) {
      if (SmallIntegerOperator(op, value, bound, n)) return Value16(n) != 0;
    }
    EvaluateBinaryOperator(op, value, bound, n, locale_);
    return Value16(n) != 0;
  }

  bool Like(const TOVDBExprToken& value, const TOVDBExprToken& pattern, char escape) {
    const char* text = TextOf(value);
    const char* p = TextOf(pattern);
    if constexpr (kShortcuts) {
      if (locale_ == 0) return PlainLike(text, p, escape);
    }
    return LikeMatch(locale_, text, p, escape);
  }

  void Extended(TOVDBExprToken& n) {
    const size_t count = n.Arguments.size();
    if (count == 0) return;
    TOVDBExprToken* const* args = n.Arguments.data();
    TOVDBExprToken* value = args[0];
    if (!value) return;
    const uint8_t op = n.OpCode;
    bool result = false;
    switch (op) {
      case OP_LIKE: case OP_NOT_LIKE: {
        TOVDBExprToken* pattern = count > 1 ? args[1] : nullptr;
        Eval(value);
        Eval(pattern);
        const TOVDBExprToken* escape = count > 2 ? args[2] : nullptr;
        const char escapeChar = escape ? static_cast<char>(escape->Value()[0]) : '\0';
        result = pattern && !value->IsNull && !pattern->IsNull && Like(*value, *pattern, escapeChar);
        if (op == OP_NOT_LIKE) result = !result;
        break;
      }
      case OP_IN: case OP_NOT_IN: {
        Eval(value);
        size_t i = 1;
        if constexpr (kShortcuts) {
          // A text against constant texts, the common list: evaluating a
          // constant leaves the value as it is.
          if (locale_ == 0 && IsText(*value) && !value->IsNull) {
            const char* text = TextOf(*value);
            for (; i < count && !result; ++i) {
              TOVDBExprToken* item = args[i];
              if (!item) continue;
              if (item->Kind != EXPR_CONSTANT || !IsText(*item) || item->IsNull) break;
              item->OutOfRange = false;
              result = TextOrder(text, TextOf(*item)) == 0;
            }
          }
        }
        for (; i < count && !result; ++i) {
          TOVDBExprToken* item = args[i];
          if (!item) continue;
          Eval(item);
          result = Equal(*value, *item, n);
        }
        if (op == OP_NOT_IN) result = !result;
        break;
      }
      case OP_IN_SUBQUERY: case OP_NOT_IN_SUBQUERY: {
        TOVDBExprToken* column = n.GetArgument(1);
        auto* subQuery = column ? dynamic_cast<TOVDBInSubQuery*>(column->Owner) : nullptr;
        if (!subQuery) RaiseInternal(OVDB_SQLEXEC, "Internal error: IN sub-query without its query");
        // The sub-query reads the tested value as evaluated here.
        Eval(value);
        subQuery->ApplySubQueryFilter(n);
        result = subQuery->SubQueryRecordCount() > 0;
        if (op == OP_NOT_IN_SUBQUERY) result = !result;
        break;
      }
      case OP_BETWEEN: case OP_NOT_BETWEEN: {
        TOVDBExprToken* low = count > 1 ? args[1] : nullptr;
        TOVDBExprToken* high = count > 2 ? args[2] : nullptr;
        if (!low || !high) return;
        Eval(value);
        Eval(low);
        Eval(high);
        if constexpr (kShortcuts) {
          int32_t v, lo, hi;
          if (ReadSmallInteger(*value, v) && ReadSmallInteger(*low, lo) && ReadSmallInteger(*high, hi)) {
            result = v >= lo && v <= hi;
            if (op == OP_NOT_BETWEEN) result = !result;
            break;
          }
        }
        result = Bound(OP_GREATER_EQUAL, *value, *low, n) && Bound(OP_LESS_EQUAL, *value, *high, n);
        if (op == OP_NOT_BETWEEN) result = !result;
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
  Evaluator<true>(record, owner, locale, callback).Eval(node);
}

void EvaluateExprByGeneralRules(TOVDBExprToken* node, void* record, TOVDBBaseObject* owner, uint32_t locale,
                                const TOVDBColumnValueCallback& callback) {
  Evaluator<false>(record, owner, locale, callback).Eval(node);
}

}  // namespace ov::dbengine
