// Folding copies the tree top-down with an explicit list of pending nodes,
// so that a long chain of operators needs no deep stack: each node is
// copied into its slot, its children are either queued for folding or
// replaced by constants at once, and the rewrites that need the folded
// children (prefix comparisons, LIKE, decided comparisons) run afterwards,
// children before their parents.
#include "dbengine/expr/expr_folding.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "dbengine/core/text/date_utils.h"
#include "dbengine/core/text/decimal.h"
#include "dbengine/expr/expr_operators.h"
#include "dbengine/expr/expr_visitors.h"
#include "dbengine/expr/float_errors.h"
#include "dbengine/expr/value_conversion.h"

namespace ov::dbengine {

namespace {

// Turns a type-checked expression tree into a new tree whose parts without a column are evaluated
// once and kept as constants, and converts single values between the stored types. Folder::Run
// marks the input nodes that read a column, copies the tree slot by slot, then runs the rewrites
// recorded on the way. Constants are made by evaluating a copy of the sub-tree; where they face an
// operand of another type, CoerceValueToType converts them, and a clamp mark travels with them to
// the rewrite of their comparison. The folder leaves its input tree unchanged, and trees and
// constants returned as raw pointers belong to the caller.
struct TreeFree {
  void operator()(TOVDBExprToken* n) const { FreeExprTree(n); }
};
using Tree = std::unique_ptr<TOVDBExprToken, TreeFree>;

// Relies on the comparison codes standing next to each other from OP_EQUAL to OP_LESS_EQUAL; a
// code inserted between them would count as a comparison here.
bool IsComparison(uint8_t op) { return op >= OP_EQUAL && op <= OP_LESS_EQUAL; }

// The kinds whose children are searched for columns. Any other kind is a leaf to
// FindColumnReaders, so a new kind with children must be added here, or a column below it would go
// unnoticed and its parent be evaluated without a row.
bool LooksIntoParts(uint8_t kind) {
  return kind == EXPR_UNARY || kind == EXPR_BINARY || kind == EXPR_COMPARE || kind == EXPR_EXTENDED ||
         kind == EXPR_FUNCTION;
}

// The text up to its first zero byte, but no further than the node's buffer; NULL reads as empty.
// The view points into the node, so the rewrites copy it to a std::string before they change that
// node's text.
std::string_view TextOf(const TOVDBExprToken& n) {
  if (n.IsNull || !n.Value()) return {};
  const char* p = reinterpret_cast<const char*>(n.Value());
  return std::string_view(p, strnlen(p, static_cast<size_t>(n.BufferSize())));
}

// The data size counts the closing zero: "abc" gives 4. The size is set before the bytes are
// copied, so the text must not be a view of this node's own buffer.
void SetText(TOVDBExprToken& n, std::string_view text) {
  n.SetDataSize(static_cast<int32_t>(text.size()) + 1);
  if (!text.empty()) std::memcpy(n.Value(), text.data(), text.size());
  n.Value()[text.size()] = 0;
}

// ---- Conversion --------------------------------------------------------------------

int32_t StoredSizeOf(uint8_t type) {
  // Has to cover each target type that CoerceValueToType can write, because Converted copies this
  // many bytes into the new constant; with 0 the value would be lost.
  switch (type) {
    case FIELD_BOOLEAN: case FIELD_SMALLINT: case FIELD_WORD: return 2;
    case FIELD_DATE: case FIELD_TIME: case FIELD_INTEGER: return 4;
    case FIELD_FLOAT: case FIELD_TIMESTAMP: case FIELD_LARGEINT: return 8;
    case FIELD_BCD: return static_cast<int32_t>(sizeof(TOVDBBcd));
    default: return 0;
  }
}

// A source value as one of the forms the table converts from.
struct Source {
  // Tells which of the three value fields counts. Dates, times, timestamps and texts stay None,
  // and the date and timestamp cases of CoerceValueToType read their bytes themselves.
  enum class Form { None, Boolean, Integer, Float, Bcd } form = Form::None;
  int64_t integer = 0;  // Boolean (0 or 1) and the integer-like types
  long double real = 0;   // Float
  Currency currency = 0;  // BCD
};

Source ReadSource(uint8_t type, const void* p) {
  Source s;
  switch (type) {
    // A stored Boolean may hold any non-zero value; it is brought down to 1 here, so that
    // conversion to a number gives 0 or 1.
    case FIELD_BOOLEAN: s.form = Source::Form::Boolean; s.integer = ReadStored<int16_t>(p) != 0 ? 1 : 0; break;
    case FIELD_SMALLINT: s.form = Source::Form::Integer; s.integer = ReadStored<int16_t>(p); break;
    // Read unsigned, so the upper half of the range stays positive: 65535 does not become -1.
    case FIELD_WORD: s.form = Source::Form::Integer; s.integer = ReadStored<uint16_t>(p); break;
    case FIELD_INTEGER: s.form = Source::Form::Integer; s.integer = ReadStored<int32_t>(p); break;
    case FIELD_LARGEINT: s.form = Source::Form::Integer; s.integer = ReadStored<int64_t>(p); break;
    case FIELD_FLOAT: s.form = Source::Form::Float; s.real = ReadStored<double>(p); break;
    case FIELD_BCD: s.form = Source::Form::Bcd; s.currency = BcdToCurrency(ReadStored<TOVDBBcd>(p)); break;
    default: break;
  }
  return s;
}

// The whole part of a float, a BCD or an integer, in long double so that
// every 64-bit value and every clamp bound is exact.
long double WholeOf(const Source& s) {
  // Both fractions are cut toward zero, -2.7 to -2, and the integer division does the same for
  // BCD. Cutting comes before the range check, so 32767.9 still fits a smallint as 32767 and is
  // not marked out of range.
  switch (s.form) {
    case Source::Form::Float: return std::trunc(s.real);
    case Source::Form::Bcd: return static_cast<long double>(s.currency / kCurrencyScale);
    default: return static_cast<long double>(s.integer);
  }
}

// Only ever sets the mark, so the caller clears it first. The value must not be NaN, which would
// pass both tests and reach the cast; an infinite value ends at one of the bounds. Example: 40000
// for a smallint gives 32767 and the mark.
int64_t Clamped(long double v, int64_t low, int64_t high, bool& outOfRange) {
  if (v > static_cast<long double>(high)) {
    outOfRange = true;
    return high;
  }
  if (v < static_cast<long double>(low)) {
    outOfRange = true;
    return low;
  }
  return static_cast<int64_t>(v);
}

}  // namespace

// Returns false, with the target unwritten, when the pair has no conversion. A value beyond a 16-
// or 32-bit target or a date is clamped and marked in outOfRange, while an overflow into a large
// integer or a BCD throws instead.
bool CoerceValueToType(uint8_t sourceType, const void* source, uint8_t targetType, uint8_t targetScale,
                       void* target, bool& outOfRange) {
  outOfRange = false;
  // Equal types also give false, so callers test for them first and keep the value as it is.
  if (sourceType == targetType) return false;
  const Source s = ReadSource(sourceType, source);
  using F = Source::Form;
  const bool integer = s.form == F::Integer;
  const bool number = integer || s.form == F::Float || s.form == F::Bcd;
  // NaN has no whole part and no place in a range; refusing it here lets the callers keep the
  // unconverted float.
  if (s.form == F::Float && std::isnan(s.real)) return false;
  switch (targetType) {
    case FIELD_DATE: {
      if (sourceType != FIELD_TIMESTAMP) return false;
      const long double stamp = std::round(static_cast<long double>(ReadStored<double>(source)));
      // Floor and not truncation, so that moments before day 0 fall on the earlier day: a stamp of
      // -1 millisecond belongs to day -1, where truncation would give day 0.
      const long double day = std::floor(stamp / kMSecsPerDay);
      WriteStored<int32_t>(target, static_cast<int32_t>(Clamped(day, std::numeric_limits<int32_t>::min(),
                                                          std::numeric_limits<int32_t>::max(), outOfRange)));
      return true;
    }
    case FIELD_TIMESTAMP:
      if (sourceType != FIELD_DATE) return false;
      // The day is widened to double before the multiplication; a product in 32 bits would
      // overflow from day 25 on.
      WriteStored<double>(target, static_cast<double>(ReadStored<int32_t>(source)) * kMSecsPerDay);
      return true;
    case FIELD_BOOLEAN:
      if (!integer) return false;
      WriteStored<int16_t>(target, s.integer != 0 ? 1 : 0);
      return true;
    case FIELD_SMALLINT:
      if (sourceType == FIELD_WORD) {
        // An unsigned source cannot lie below the smallint range, so just the upper end is
        // checked: 40000 becomes 32767 and is marked.
        outOfRange = s.integer > 32767;
        WriteStored<int16_t>(target, static_cast<int16_t>(std::min<int64_t>(s.integer, 32767)));
        return true;
      }
      if (s.form == F::Boolean) return WriteStored<int16_t>(target, static_cast<int16_t>(s.integer)), true;
      if (!number) return false;
      WriteStored<int16_t>(target, static_cast<int16_t>(Clamped(WholeOf(s), -32768, 32767, outOfRange)));
      return true;
    case FIELD_INTEGER:
      if (s.form == F::Boolean) return WriteStored<int32_t>(target, static_cast<int32_t>(s.integer)), true;
      if (!number) return false;
      WriteStored<int32_t>(target, static_cast<int32_t>(Clamped(WholeOf(s), std::numeric_limits<int32_t>::min(),
                                                          std::numeric_limits<int32_t>::max(), outOfRange)));
      return true;
    case FIELD_WORD:
      if (s.form == F::Boolean) return WriteStored<uint16_t>(target, static_cast<uint16_t>(s.integer)), true;
      // A smallint keeps its 16 bits.
      if (sourceType == FIELD_SMALLINT) return WriteStored<uint16_t>(target, static_cast<uint16_t>(s.integer)), true;
      if (!number) return false;
      WriteStored<uint16_t>(target, static_cast<uint16_t>(Clamped(WholeOf(s), 0, 65535, outOfRange)));
      return true;
    case FIELD_LARGEINT: {
      // Integer to integer goes straight across, without a detour through a floating type.
      if (s.form == F::Boolean || integer) return WriteStored<int64_t>(target, s.integer), true;
      if (s.form == F::Bcd) return WriteStored<int64_t>(target, s.currency / kCurrencyScale), true;
      if (s.form != F::Float) return false;
      const long double whole = std::trunc(s.real);
      // The upper bound is exclusive because 2 to the 63rd is itself one more than the largest
      // 64-bit value. This target throws where the smaller ones clamp, so it never reports
      // outOfRange.
      if (!(whole >= -9223372036854775808.0L && whole < 9223372036854775808.0L)) throw EOVDBInvalidFloatOp();
      WriteStored<int64_t>(target, static_cast<int64_t>(whole));
      return true;
    }
    case FIELD_FLOAT:
      // A double holds whole numbers exactly only up to 2 to the 53rd; larger ones are rounded
      // without being marked.
      if (integer) return WriteStored<double>(target, static_cast<double>(s.integer)), true;
      if (s.form == F::Bcd) {
        return WriteStored<double>(target, static_cast<double>(s.currency) / kCurrencyScale), true;
      }
      return false;
    case FIELD_BCD: {
      Currency c = 0;
      if (integer) {
        // The multiplication by the currency scale can overflow although the integer itself was
        // valid, hence the checked form.
        if (__builtin_mul_overflow(s.integer, kCurrencyScale, &c)) throw EOVDBInvalidFloatOp();
      } else if (s.form == F::Float) {
        // Fractions finer than the currency scale are rounded to the nearest step, unlike the
        // integer targets, which cut them off.
        const long double scaled = std::nearbyint(s.real * kCurrencyScale);
        if (!(scaled >= -9223372036854775808.0L && scaled < 9223372036854775808.0L)) throw EOVDBInvalidFloatOp();
        c = static_cast<Currency>(scaled);
      } else {
        return false;
      }
      TOVDBBcd bcd;
      // The one place where targetScale matters; other target types ignore it.
      CurrencyToBcd(targetScale, bcd, c);
      WriteStored(target, bcd);
      return true;
    }
    default:
      return false;
  }
}

// Whether the text is a literal start followed by closing wildcards only: "ab*" and "ab**" are,
// "ab" and "a*b*" are not. The escape is recognized by looking one character back from a wildcard.
bool IsPrefixPattern(std::string_view text, char wildcard, char escape) {
  if (text.empty()) return false;
  const size_t last = text.size() - 1;
  // A text that starts with an unescaped wildcard qualifies only if it is wildcards throughout,
  // with an empty literal start; "*ab" does not.
  if (text[0] == wildcard && escape != wildcard) return text.find_first_not_of(wildcard) == std::string_view::npos;
  size_t at = text.find(wildcard);
  if (at == std::string_view::npos) return false;
  // The first wildcard closes the text: "ab%" is a prefix pattern, but with the escape "\" the
  // text "ab\%" ends in a literal percent sign and is not.
  if (at == last) return at == 0 || text[at - 1] != escape;
  for (;;) {
    // When the wildcard is its own escape, "%%" is one escaped character; the test for position 1
    // keeps it from passing as a pattern.
    if (at == last) return at != 1 && text[at - 1] != escape;
    const bool doubled = text[at + 1] == wildcard;
    const bool escaped = at >= 2 && text[at - 1] == escape;
    // A wildcard inside the text may be passed over only if another follows it or it is escaped.
    // With "\" as escape, "a\%b%" passes the one at index 2 and ends at index 4 as a prefix
    // pattern; "a%b%" stops here.
    if (!doubled && !escaped) return false;
    at = text.find(wildcard, at + 1);
    if (at == std::string_view::npos) return false;
  }
}

namespace {

// ---- Constants ---------------------------------------------------------------------

struct Evaluation {
  TOVDBBaseObject* owner;
  uint32_t locale;
  const TOVDBColumnValueCallback& callback;
};

// Takes over the text, owner and source position but neither type nor value, which the caller must
// still set. The caller owns the node.
TOVDBExprToken* NewConstantLike(const TOVDBExprToken& from) {
  auto* c = new TOVDBExprToken;
  c->Kind = EXPR_CONSTANT;
  c->Text = from.Text;
  c->Owner = from.Owner;
  c->SourceLine = from.SourceLine;
  c->SourceColumn = from.SourceColumn;
  return c;
}

// The sub-tree's value and description in a new constant. A copy is
// evaluated, so that the input tree keeps its values.
Tree EvaluatedConstant(const TOVDBExprToken& subTree, const Evaluation& e) {
  Tree work(CopyExprTree(&subTree));
  // There is no row while folding, so the record is null. The folder therefore sends only
  // sub-trees in which it found no column. Errors of the evaluation pass through to the caller.
  EvaluateExpr(work.get(), nullptr, e.owner, e.locale, e.callback);
  Tree c(NewConstantLike(subTree));
  c->AssignValue(*work);
  c->OutOfRange = false;
  return c;
}

// Value converted to Reference's description; nil for a pair the
// conversion does not know.
Tree Converted(const TOVDBExprToken& reference, const TOVDBExprToken& value) {
  uint8_t buffer[sizeof(TOVDBBcd)] = {};
  bool outOfRange = false;
  if (!CoerceValueToType(value.DataType, value.Value(), reference.DataType, reference.Scale, buffer, outOfRange))
    return nullptr;
  Tree c(NewConstantLike(value));
  c->Text = value.Text;
  c->DataType = reference.DataType;
  c->SubType = reference.SubType;
  c->Scale = reference.Scale;
  const int32_t stored = StoredSizeOf(reference.DataType);
  // The larger of the two sizes, so that the copy below has room even if the reference carries a
  // size smaller than its type needs.
  c->SetDataSize(std::max(reference.DataSize, stored));
  std::memcpy(c->Value(), buffer, static_cast<size_t>(stored));
  // Keeps the clamp visible on the constant. MakeComparedConstant and AssignExactValue read it to
  // tell a clamped value from a true one.
  c->OutOfRange = outOfRange;
  return c;
}

// Applies the operator to two nodes that already hold their values, with a scratch Boolean for the
// result; nothing is evaluated first. Locale 0 compares texts by bytes.
bool Holds(uint8_t op, const TOVDBExprToken& left, const TOVDBExprToken& right) {
  TOVDBExprToken result;
  result.DataType = FIELD_BOOLEAN;
  result.SetDataSize(2);
  EvaluateBinaryOperator(op, left, right, result, 0);
  return result.ValueAs<int16_t>() != 0;
}

// A constant compared with an operand of Reference's type: 0 when it
// stands for its value, 1 or -1 when it was clamped to the type's maximum
// or minimum.
struct ComparedConstant {
  Tree node;
  int clamp = 0;
};

ComparedConstant MakeComparedConstant(const TOVDBExprToken& reference, const TOVDBExprToken& subTree,
                                      const Evaluation& e) {
  Tree raw = EvaluatedConstant(subTree, e);
  // NULL, texts and values already of the right type stay as they are. RewriteComparison and
  // RewriteLike depend on a text staying a text to find its wildcards.
  if (raw->IsNull || raw->DataType == FIELD_STRING || raw->DataType == reference.DataType) return {std::move(raw)};
  Tree converted = Converted(reference, *raw);
  if (!converted) return {std::move(raw)};
  if (converted->OutOfRange) {
    // Comparing the true value with the clamped one gives the direction: for a smallint, 40000 is
    // above 32767 and gives 1, while -40000 is below -32768 and gives -1.
    const int clamp = Holds(OP_GREATER, *raw, *converted) ? 1 : -1;
    return {std::move(converted), clamp};
  }
  // A Boolean compares with a number as a truth value, a number with a
  // number by value: a Boolean turned into a number would compare by value.
  const bool sameMeaning = !(raw->DataType == FIELD_BOOLEAN && converted->DataType != FIELD_BOOLEAN) &&
                           Holds(OP_EQUAL, *raw, *converted);
  // A conversion that changed the value is thrown away: against an integer column 2.5 would become
  // 2 and match rows holding 2, so the comparison keeps 2.5.
  if (sameMeaning) return {std::move(converted)};
  return {std::move(raw)};
}

// ---- Nodes made by the rewrites ----------------------------------------------------

TOVDBExprToken* NewBooleanNode(const TOVDBExprToken& at, uint8_t kind, uint8_t op, const char* text) {
  // A new Boolean node owned by the caller, placed where At stands in the source. It reads At, so
  // it has to be made before Replace frees that node. Parent links come at the end of Run.
  auto* n = new TOVDBExprToken;
  n->Kind = kind;
  n->OpCode = op;
  n->Text = text;
  n->Owner = at.Owner;
  n->SourceLine = at.SourceLine;
  n->SourceColumn = at.SourceColumn;
  n->DataType = FIELD_BOOLEAN;
  n->SetDataSize(2);
  return n;
}

TOVDBExprToken* TrueConstant(const TOVDBExprToken& at) {
  TOVDBExprToken* c = NewBooleanNode(at, EXPR_CONSTANT, OP_NONE, "TRUE");
  c->SetValueAs<int16_t>(1);
  return c;
}

// TRUE = TRUE (always true) or TRUE <> TRUE (always false).
TOVDBExprToken* TrueComparison(const TOVDBExprToken& at, uint8_t op) {
  // Op must be OP_EQUAL or OP_NOT_EQUAL; any other would be labelled "<>".
  TOVDBExprToken* n = NewBooleanNode(at, EXPR_BINARY, op, op == OP_EQUAL ? "=" : "<>");
  n->Left = TrueConstant(at);
  n->Right = TrueConstant(at);
  return n;
}

TOVDBExprToken* Decided(const TOVDBExprToken& at, bool value) {
  return TrueComparison(at, value ? OP_EQUAL : OP_NOT_EQUAL);
}

// Value IS NOT NULL: an ordering with a bound that every value of the type
// passes still fails for NULL.
TOVDBExprToken* NotNullTest(const TOVDBExprToken& at, TOVDBExprToken* value) {
  // Takes ownership of Value, so the caller hands over a detached node or a copy. Example: a
  // smallint column < 40000 holds for every smallint, and only NULL has to be kept out.
  TOVDBExprToken* n = NewBooleanNode(at, EXPR_BINARY, OP_NOT_EQUAL, "IS NOT NULL");
  n->Left = value;
  auto* null = new TOVDBExprToken;
  null->Kind = EXPR_CONSTANT;
  null->IsNull = true;
  n->Right = null;
  return n;
}

// Takes ownership of both operands. Meant for the two bounds of BETWEEN, as the label knows only
// ">=" and "<=".
TOVDBExprToken* Comparison(const TOVDBExprToken& at, uint8_t op, TOVDBExprToken* left, TOVDBExprToken* right) {
  TOVDBExprToken* n = NewBooleanNode(at, EXPR_BINARY, op, op == OP_GREATER_EQUAL ? ">=" : "<=");
  n->Left = left;
  n->Right = right;
  return n;
}

// How a comparison with a clamped constant comes out for a non-NULL value:
// never, always (so only NULL fails it), or as it stands.
enum class Decision { False, NotNull, Open };

// A clamp of 1 means that the constant lies above every value of the type, -1 below. For a
// smallint, "< 40000" is met by each value and "> 40000" by none; "> -40000" is met by each and "<
// -40000" by none.
Decision DecideClamped(uint8_t op, int clamp) {
  if (clamp == 0) return Decision::Open;
  switch (op) {
    case OP_EQUAL: return Decision::False;
    case OP_NOT_EQUAL: return Decision::NotNull;  // replaced by "always true" below
    case OP_LESS: case OP_LESS_EQUAL: return clamp > 0 ? Decision::NotNull : Decision::False;
    case OP_GREATER: case OP_GREATER_EQUAL: return clamp < 0 ? Decision::NotNull : Decision::False;
    default: return Decision::Open;
  }
}

// The literal start of a LIKE prefix pattern: characters up to the first
// wildcard that no escape character stands before, each escaped character
// taken as itself.
std::string LikePrefix(std::string_view pattern, char escape) {
  // With "\" as escape, "50\%%" gives "50%": the escaped sign is taken as text and the next one
  // ends the prefix. An escape character at the very end has nothing to escape and counts as
  // itself. An underscore gets no special treatment, so RewriteLike turns such patterns away
  // beforehand.
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (escape != '\0' && c == escape && i + 1 < pattern.size()) {
      out += pattern[++i];
      continue;
    }
    if (c == '%') break;
    out += c;
  }
  return out;
}

// UPPER or LOWER of a single column on the one side, a call of the same
// function on the other.
bool CasePair(const TOVDBExprToken* value, const TOVDBExprToken* other) {
  return value && other && IsCaseFunctionOfField(value) && other->Kind == EXPR_FUNCTION &&
         other->OpCode == value->OpCode;
}

// ---- The folder ----------------------------------------------------------------------

class Folder {
 public:
  // Good for one Run: the reader set and the rewrite list are not cleared afterwards. The
  // Evaluation is held by reference and has to outlive the folder.
  Folder(const Evaluation& e, bool noPartialCompare, bool caseInsensitive)
      : e_(e), noPartial_(noPartialCompare), caseInsensitive_(caseInsensitive) {}

  TOVDBExprToken* Run(const TOVDBExprToken* tree) {
    if (!tree) return nullptr;
    FindColumnReaders(tree);
    TOVDBExprToken* root = nullptr;
    try {
      // A task pairs an input node with the address of the slot its copy goes to, which lies
      // inside an already copied parent. The argument lists of copied nodes must therefore keep
      // their size until all tasks are done.
      tasks_.push_back({tree, &root});
      while (!tasks_.empty()) {
        const Task t = tasks_.back();
        tasks_.pop_back();
        FoldOne(*t.from, *t.slot);
      }
      // A parent records its rewrite before its children are even folded, so going backwards
      // handles the children first. The other order would break: a parent's rewrite may free its
      // children or swap its argument list, and the children's recorded slots would then point
      // into freed memory.
      for (size_t i = rewrites_.size(); i-- > 0;) Rewrite(rewrites_[i]);
    } catch (...) {
      // The tree may be half built at this point, so a child slot not yet filled has to be null
      // for it to be freed.
      FreeExprTree(root);
      throw;
    }
    // Set last, because the rewrites move operands into other nodes and replace whole sub-trees.
    SetExprParents(root);
    return root;
  }

 private:
  struct Task {
    const TOVDBExprToken* from;
    TOVDBExprToken** slot;
  };
  enum class Step { Comparison, Like, InList, Between };
  struct Rewrite_ {
    Step step;
    TOVDBExprToken** slot;
    std::vector<int> clamps;  // per argument (or the right operand), 0 when not clamped
  };

  // Asks about nodes of the input tree; a copied node is not in the set and would read as having
  // no column.
  bool Reads(const TOVDBExprToken* n) const { return n && readers_.count(n) != 0; }

  // Every node that reads a column, in one pass from the leaves up.
  void FindColumnReaders(const TOVDBExprToken* tree) {
    std::vector<const TOVDBExprToken*> order;
    std::vector<const TOVDBExprToken*> pending{tree};
    while (!pending.empty()) {
      const TOVDBExprToken* n = pending.back();
      pending.pop_back();
      if (!n) continue;
      order.push_back(n);
      if (!LooksIntoParts(n->Kind)) continue;
      pending.push_back(n->Left);
      pending.push_back(n->Right);
      for (const TOVDBExprToken* a : n->Arguments) pending.push_back(a);
    }
    // The list has each parent before its children, so walking it backwards finds the children's
    // answers ready. Each node is judged once, instead of its whole sub-tree being searched again
    // at every level.
    for (size_t i = order.size(); i-- > 0;) {
      const TOVDBExprToken* n = order[i];
      bool reads = n->Kind == EXPR_COLUMN;
      if (!reads && LooksIntoParts(n->Kind)) {
        reads = Reads(n->Left) || Reads(n->Right) ||
                std::any_of(n->Arguments.begin(), n->Arguments.end(), [&](auto* a) { return Reads(a); });
      }
      if (reads) readers_.insert(n);
    }
  }

  void Fold(const TOVDBExprToken* from, TOVDBExprToken*& slot) {
    if (from) tasks_.push_back({from, &slot});
  }

  TOVDBExprToken* Constant(const TOVDBExprToken& reference, const TOVDBExprToken& subTree) {
    return MakeFoldedConstant(reference, subTree, e_.owner, e_.locale, e_.callback);
  }

  // Folded when it reads a column, else a constant of its own.
  void FoldOrConstant(const TOVDBExprToken* from, TOVDBExprToken*& slot) {
    if (!from) return;
    if (Reads(from)) {
      Fold(from, slot);
    } else {
      slot = Constant(*from, *from);
    }
  }

  // Folded when it reads a column, else a constant compared with Reference.
  int FoldOrCompared(const TOVDBExprToken* reference, const TOVDBExprToken* from, TOVDBExprToken*& slot) {
    if (!from) return 0;
    if (Reads(from) || !reference) {
      FoldOrConstant(from, slot);
      return 0;
    }
    // The type comes from the input's operand, because its copy has only been queued and does not
    // exist yet.
    ComparedConstant c = MakeComparedConstant(*reference, *from, e_);
    slot = c.node.release();
    return c.clamp;
  }

  // Fills the slot with the node's copy, or with a constant in its place, and queues the children
  // that need folding. It does not recurse, so the depth of the tree costs no stack.
  void FoldOne(const TOVDBExprToken& n, TOVDBExprToken*& slot) {
    switch (n.Kind) {
      case EXPR_UNARY:
        if (Reads(n.Left)) {
          slot = CopyExprNode(n);
          Fold(n.Left, slot->Left);
        } else {
          // An operator over an operand without a column disappears as a whole: minus applied to 5
          // becomes the constant -5.
          slot = Constant(n, n);
        }
        return;
      case EXPR_BINARY: {
        TOVDBExprToken* c = slot = CopyExprNode(n);
        if (!IsComparison(n.OpCode)) {
          // Each side is judged by itself: in "a + 2 * 3" the left side is queued and the right
          // one becomes 6.
          FoldOrConstant(n.Left, c->Left);
          FoldOrConstant(n.Right, c->Right);
          return;
        }
        // Only marks the node; both function calls stay in place. ApplyByRules reads the flag for
        // EXPR_COMPARE nodes alone.
        if (CasePair(n.Left, n.Right)) c->IgnoreCase = true;
        Fold(n.Left, c->Left);
        const int clamp = FoldOrCompared(n.Left, n.Right, c->Right);
        // Recorded even without a clamp, since a text on the right may still turn out to be a
        // prefix pattern.
        rewrites_.push_back({Step::Comparison, &slot, {clamp}});
        return;
      }
      case EXPR_EXTENDED:
        FoldExtended(n, slot);
        return;
      case EXPR_FUNCTION: {
        TOVDBExprToken* c = slot = CopyExprNode(n);
        for (int i = 0; i < n.ArgumentCount(); ++i) {
          // The condition and result lists of CASE are no values of their own.
          if (n.OpCode == FUNC_CASE) {
            Fold(n.Arguments[static_cast<size_t>(i)], c->Arguments[static_cast<size_t>(i)]);
          } else {
            FoldOrConstant(n.Arguments[static_cast<size_t>(i)], c->Arguments[static_cast<size_t>(i)]);
          }
        }
        return;
      }
      default:
        // Columns, constants, and the kinds made after folding, as they are.
        slot = CopyExprTree(&n);
        return;
    }
  }

  void FoldExtended(const TOVDBExprToken& n, TOVDBExprToken*& slot) {
    TOVDBExprToken* c = slot = CopyExprNode(n);
    const TOVDBExprToken* value = n.GetArgument(0);
    // Gives the slot itself, whose address goes into the tasks, so the copy's list must not grow
    // or shrink while they are pending.
    auto arg = [&](int i) -> TOVDBExprToken*& { return c->Arguments[static_cast<size_t>(i)]; };
    const int count = n.ArgumentCount();
    switch (n.OpCode) {
      case OP_LIKE: case OP_NOT_LIKE: {
        if (CasePair(value, n.GetArgument(1))) c->IgnoreCase = true;
        if (count > 0) Fold(value, arg(0));
        // The clamp is dropped, as RewriteLike acts only on text patterns and texts are never
        // clamped.
        if (count > 1) FoldOrCompared(value, n.GetArgument(1), arg(1));
        if (count > 2) Fold(n.GetArgument(2), arg(2));
        rewrites_.push_back({Step::Like, &slot, {}});
        return;
      }
      case OP_IN: case OP_NOT_IN: case OP_BETWEEN: case OP_NOT_BETWEEN: {
        bool casePair = count > 1;
        // A single item without the same case function is enough to leave the whole list unmarked.
        for (int i = 1; i < count; ++i) casePair = casePair && CasePair(value, n.GetArgument(i));
        if (casePair) c->IgnoreCase = true;
        std::vector<int> clamps(static_cast<size_t>(count), 0);
        if (count > 0) Fold(value, arg(0));
        for (int i = 1; i < count; ++i)
          clamps[static_cast<size_t>(i)] = FoldOrCompared(value, n.GetArgument(i), arg(i));
        const bool between = n.OpCode == OP_BETWEEN || n.OpCode == OP_NOT_BETWEEN;
        // Unlike a comparison, these need a rewrite only if some argument was clamped. The
        // positions match the argument list; position 0, the tested value, stays 0.
        if (std::any_of(clamps.begin(), clamps.end(), [](int k) { return k != 0; }))
          rewrites_.push_back({between ? Step::Between : Step::InList, &slot, std::move(clamps)});
        return;
      }
      default:
        // IN with a sub-query, for one, ends here: its arguments are folded as nodes of their own
        // and not replaced by a compared constant.
        for (int i = 0; i < count; ++i) Fold(n.GetArgument(i), arg(i));
        return;
    }
  }

  // ---- Rewrites, once the children are folded ----

  static void Replace(TOVDBExprToken*& slot, TOVDBExprToken* by) {
    // The replacement is complete before the old node is freed, because it was built from that
    // node's position and owner. Anything it took over from the old node must have been detached.
    // References to the old node are dead afterwards, so the callers stop there.
    TOVDBExprToken* old = slot;
    slot = by;
    FreeExprTree(old);
  }

  void Rewrite(Rewrite_& r) {
    switch (r.step) {
      case Step::Comparison: RewriteComparison(*r.slot, r.clamps.empty() ? 0 : r.clamps[0]); break;
      case Step::Like: RewriteLike(*r.slot); break;
      case Step::InList: RewriteInList(*r.slot, r.clamps); break;
      case Step::Between: RewriteBetween(*r.slot, r.clamps); break;
    }
  }

  void RewriteComparison(TOVDBExprToken*& slot, int clamp) {
    TOVDBExprToken& c = *slot;
    // The right operand now holds the clamped value, so the comparison cannot stay as it is: a
    // smallint column = 40000 would be tested against 32767 and match rows holding that.
    if (clamp != 0) {
      switch (DecideClamped(c.OpCode, clamp)) {
        case Decision::NotNull:
          if (c.OpCode == OP_NOT_EQUAL) {
            Replace(slot, Decided(c, true));
          } else {
            TOVDBExprToken* left = c.Left;
            // Detached first, as the operand lives on in the new node; otherwise Replace would
            // free it together with the old comparison.
            c.Left = nullptr;
            Replace(slot, NotNullTest(c, left));
          }
          return;
        case Decision::False: Replace(slot, Decided(c, false)); return;
        case Decision::Open: break;
      }
    }
    TOVDBExprToken* right = c.Right;
    if ((c.OpCode != OP_EQUAL && c.OpCode != OP_NOT_EQUAL) || !right || right->Kind != EXPR_CONSTANT ||
        right->DataType != FIELD_STRING || right->IsNull)
      return;
    const std::string text(TextOf(*right));
    // In = and <> a closing "*" asks for a comparison of the start only. The zero escape can match
    // nothing, because TextOf stops at the first zero byte.
    const bool prefix = IsPrefixPattern(text, '*', '\0');
    if (caseInsensitive_ || prefix) {
      // This kind sends the evaluator to the comparison that takes a length and a case flag, for a
      // text on the left.
      c.Kind = EXPR_COMPARE;
      c.IgnoreCase = caseInsensitive_;
    }
    c.CompareLength = 0;
    // With partial comparison switched off the constant keeps its "*" and the length stays 0.
    if (!prefix || noPartial_) return;
    // "ab**" has its last other character at index 1, so 2 characters are kept; a text of nothing
    // but "*" keeps 0 and is decided below.
    const size_t kept = text.find_last_not_of('*') + 1;  // npos + 1 is 0
    if (kept == 0) {
      Replace(slot, TrueComparison(c, c.OpCode));
      return;
    }
    SetText(*right, std::string_view(text).substr(0, kept));
    c.CompareLength = static_cast<int32_t>(kept);
  }

  void RewriteLike(TOVDBExprToken*& slot) {
    TOVDBExprToken& c = *slot;
    TOVDBExprToken* value = c.GetArgument(0);
    TOVDBExprToken* pattern = c.GetArgument(1);
    TOVDBExprToken* escape = c.GetArgument(2);
    if (!value || !pattern || pattern->Kind != EXPR_CONSTANT || pattern->DataType != FIELD_STRING ||
        pattern->IsNull)
      return;
    const char escapeChar = escape && escape->Value() ? static_cast<char>(escape->Value()[0]) : '\0';
    const std::string text(TextOf(*pattern));
    // An underscore anywhere, even an escaped one, leaves the node a LIKE, because a comparison of
    // the first characters cannot express a one-character wildcard.
    if (!IsPrefixPattern(text, '%', escapeChar) || text.find('_') != std::string::npos) return;
    const uint8_t op = c.OpCode == OP_LIKE ? OP_EQUAL : OP_NOT_EQUAL;
    const std::string prefix = LikePrefix(text, escapeChar);
    if (prefix.empty()) {
      Replace(slot, TrueComparison(c, op));
      return;
    }
    // The node is changed in place, so its slot stays valid. Value and pattern move from the
    // argument list to Left and Right; the list is cleared so that they have one owner, and the
    // escape, which nothing refers to any more, is freed by itself. LIKE 'ab%' ends as an = on
    // "ab" with length 2.
    c.Kind = EXPR_COMPARE;
    c.OpCode = op;
    c.Left = value;
    c.Right = pattern;
    c.Arguments.clear();
    FreeExprTree(escape);
    SetText(*pattern, prefix);
    c.CompareLength = static_cast<int32_t>(prefix.size());
  }

  // An item clamped beyond the tested value's type equals no value: it
  // goes; without items IN is false and NOT IN true.
  void RewriteInList(TOVDBExprToken*& slot, const std::vector<int>& clamps) {
    TOVDBExprToken& c = *slot;
    std::vector<TOVDBExprToken*> kept;
    for (size_t i = 0; i < c.Arguments.size(); ++i) {
      TOVDBExprToken* a = c.Arguments[i];
      // The tested value at position 0 always stays. For a smallint column, IN (5, 40000) shrinks
      // to IN (5), and IN (40000) is left with no item.
      if (i > 0 && i < clamps.size() && clamps[i] != 0) {
        FreeExprTree(a);
      } else {
        kept.push_back(a);
      }
    }
    c.Arguments = std::move(kept);
    if (c.Arguments.size() <= 1) Replace(slot, Decided(c, c.OpCode == OP_NOT_IN));
  }

  // Each bound decided as the comparison >= or <= with it would be.
  void RewriteBetween(TOVDBExprToken*& slot, const std::vector<int>& clamps) {
    TOVDBExprToken& c = *slot;
    const bool negated = c.OpCode == OP_NOT_BETWEEN;
    const TOVDBExprToken* value = c.GetArgument(0);
    // Without all three arguments the node is left as it was folded.
    if (!value || c.ArgumentCount() < 3 || clamps.size() < 3) return;
    TOVDBExprToken* condition = nullptr;
    try {
      for (int bound = 1; bound <= 2; ++bound) {
        const uint8_t op = bound == 1 ? OP_GREATER_EQUAL : OP_LESS_EQUAL;
        switch (DecideClamped(op, clamps[static_cast<size_t>(bound)])) {
          case Decision::False:
            // The condition may already hold the test of the lower bound, which is no longer
            // needed: one bound that nothing can meet decides the whole test, false for BETWEEN
            // and true for NOT BETWEEN.
            FreeExprTree(condition);
            Replace(slot, Decided(c, negated));
            return;
          // The tested value is copied for each bound, as the old node keeps its own until it is
          // replaced. Example: a smallint v BETWEEN 5 AND 40000 becomes v >= 5 together with v IS
          // NOT NULL.
          case Decision::NotNull: AndCombine(condition, NotNullTest(c, CopyExprTree(value))); break;
          case Decision::Open:
            AndCombine(condition, Comparison(c, op, CopyExprTree(value), CopyExprTree(c.GetArgument(bound))));
            break;
        }
      }
    } catch (...) {
      FreeExprTree(condition);
      throw;
    }
    if (negated) {
      TOVDBExprToken* n = NewBooleanNode(c, EXPR_UNARY, OP_NOT, "NOT");
      n->Left = condition;
      condition = n;
    }
    Replace(slot, condition);
  }

  const Evaluation& e_;
  const bool noPartial_;
  const bool caseInsensitive_;
  // Addresses of input nodes, so the input tree has to stay alive and unchanged during Run.
  std::unordered_set<const TOVDBExprToken*> readers_;
  std::vector<Task> tasks_;
  std::vector<Rewrite_> rewrites_;
};

}  // namespace

TOVDBExprToken* MakeFoldedConstant(const TOVDBExprToken& reference, const TOVDBExprToken& subTree,
                                   TOVDBBaseObject* owner, uint32_t locale,
                                   const TOVDBColumnValueCallback& callback) {
  const Evaluation e{owner, locale, callback};
  Tree c = EvaluatedConstant(subTree, e);
  if (c->IsNull || c->DataType == FIELD_STRING || c->DataType == reference.DataType) return c.release();
  Tree converted = Converted(reference, *c);
  return converted ? converted.release() : c.release();
}

// Stores the value in the reference's type only if nothing is lost: 5 becomes a smallint 5, while
// 2.5 or 40000 keep their own type. A Boolean is not turned into a number, and without a reference
// the value is taken as it is.
void AssignExactValue(TOVDBExprToken& constant, const TOVDBExprToken& value, const TOVDBExprToken* reference) {
  const bool keep = !reference || value.IsNull || value.DataType == FIELD_STRING ||
                    value.DataType == reference->DataType;
  Tree converted(keep ? nullptr : Converted(*reference, value));
  const bool exact = converted && !converted->OutOfRange &&
                     !(value.DataType == FIELD_BOOLEAN && converted->DataType != FIELD_BOOLEAN) &&
                     Holds(OP_EQUAL, value, *converted);
  constant.AssignValue(exact ? *converted : value);
  constant.OutOfRange = false;
}

TOVDBExprToken* MakeExactConstant(const TOVDBExprToken& reference, TOVDBExprToken& subTree, TOVDBBaseObject* owner,
                                  uint32_t locale, const TOVDBColumnValueCallback& callback) {
  // Evaluates the sub-tree itself and not a copy, so its nodes hold their new values afterwards;
  // this is why the parameter is not const.
  EvaluateExpr(&subTree, nullptr, owner, locale, callback);
  Tree c(NewConstantLike(subTree));
  AssignExactValue(*c, subTree, &reference);
  return c.release();
}

TOVDBExprToken* FoldConstantSubtrees(const TOVDBExprToken* tree, TOVDBBaseObject* owner,
                                     const TOVDBColumnValueCallback& callback, bool noPartialCompare,
                                     bool caseInsensitive, uint32_t locale) {
  const Evaluation e{owner, locale, callback};
  // The Evaluation is a local that the folder only refers to, which works because the folder is
  // gone by the end of this statement.
  return Folder(e, noPartialCompare, caseInsensitive).Run(tree);
}

TOVDBExprToken* FoldComparedOperand(const TOVDBExprToken& comparison, TOVDBBaseObject* owner,
                                    const TOVDBColumnValueCallback& callback, bool caseInsensitive,
                                    uint32_t locale) {
  // The node as the folder meets it: copied, its column operand kept, its
  // other operand made the compared constant, then the comparison's rewrite.
  const TOVDBExprToken* left = comparison.Left;
  // Gives the constant that folding would put on the right side, or nil when folding would do more
  // than put it there, so that the caller has to fold the whole comparison. Only a bare column on
  // the left and an operand without columns on the right qualify.
  const TOVDBExprToken* right = comparison.Right;
  if (comparison.Kind != EXPR_BINARY || !IsComparison(comparison.OpCode) || !left || left->Kind != EXPR_COLUMN ||
      !right || ExprReferencesColumn(right) || CasePair(left, right))
    return nullptr;
  const Evaluation e{owner, locale, callback};
  ComparedConstant c = MakeComparedConstant(*left, *right, e);
  // A clamped constant means that folding replaces the comparison itself, which a single operand
  // cannot express.
  if (c.clamp != 0) return nullptr;
  const TOVDBExprToken& k = *c.node;
  // A text that the rewrite turns into a prefix or case-blind comparison.
  if ((comparison.OpCode == OP_EQUAL || comparison.OpCode == OP_NOT_EQUAL) && k.Kind == EXPR_CONSTANT &&
      k.DataType == FIELD_STRING && !k.IsNull && (caseInsensitive || IsPrefixPattern(TextOf(k), '*', '\0')))
    return nullptr;
  return c.node.release();
}

}  // namespace ov::dbengine
