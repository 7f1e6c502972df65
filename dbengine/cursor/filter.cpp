// Filter objects: evaluation of an expression tree into a record set, node
// by node. Nodes the optimisation pass marked as answered by an index fill
// their sets from key ranges of that index; every other node tests records.
#include "dbengine/cursor/filter.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/expr/expr_evaluator.h"
#include "dbengine/expr/expr_folding.h"
#include "dbengine/expr/expr_token.h"
#include "dbengine/expr/expr_visitors.h"

namespace ov::dbengine {

namespace {

bool IsColumn(const TOVDBExprToken* n) { return n && n->Kind == EXPR_COLUMN; }
// A node without a column is excluded whatever its level: when such a node is true in kScanMembers
// mode, EvaluateNode leaves the set as it finds it, so that set has to hold the candidates
// already. Callers seed a work set with candidates unless this holds.
bool FullyOptimized(const TOVDBExprToken* n) {
  return n && n->OptimizeLevel == kOptimizeFull && ExprReferencesColumn(n);
}

// The column of a condition side: the column itself or, for a
// case-insensitive node, the one inside UPPER or LOWER.
const TOVDBExprToken* ConditionColumn(const TOVDBExprToken* side, bool ignoreCase) {
  if (IsColumn(side)) return side;
  if (ignoreCase && IsCaseFunctionOfField(side)) return side->GetArgument(0);
  return nullptr;
}

}  // namespace

TOVDBFilter::TOVDBFilter(TOVDBCursor& cursor, TOVDBRecordFilterCallback callback, void* context, bool computeCosts,
                         bool refineEarlier, bool ownsExpression, TOVDBExprToken* expression, std::string text)
    : cursor_(cursor), refineEarlier_(refineEarlier) {
  if (callback) {
    isCallback_ = true;
    callback_ = std::move(callback);
    context_ = context;
  } else {
    // Ownership is taken in this branch alone, so a callback filter leaves a passed expression to
    // its caller even when ownsExpression is true.
    ownsExpression_ = ownsExpression;
    expression_ = expression;
    text_ = std::move(text);
    computeCosts_ = computeCosts;
  }
}

TOVDBFilter::~TOVDBFilter() {
  if (ownsExpression_) FreeExprTree(expression_);
}

void TOVDBFilter::ComputeOptimizeLevel() {
  if (!expression_) return;
  level_ = cursor_.GetConditionOptimizeLevel(expression_, computeCosts_);
  reordered_ = cursor_.ReorderAndChains(expression_, computeCosts_);
  // Reordering changes the tree the first level was computed for, so the level is taken again from
  // the new order.
  if (reordered_) level_ = cursor_.GetConditionOptimizeLevel(expression_, computeCosts_);
}

void TOVDBFilter::Evaluate(int mode) {
  if (isCallback_) {
    level_ = kOptimizeNone;
    cursor_.ScanFilterIntoBitmap(Set, nullptr, callback_, context_, mode);
    return;
  }
  if (!expression_) {
    Set.Clear();
    return;
  }
  if (mode != kScanMembers) {
    Set.Clear();
    EvaluateNode(Set, expression_, mode);
    return;
  }
  // Refining works on a copy because an index range covers the whole table, not just the members
  // of Set. With Set {2, 5, 9} and a range giving {1, 5, 9, 12}, the final intersection leaves {5,
  // 9}. The size is copied first, since EvaluateNode does nothing for a set of size 0.
  TOVDBSparseBitmap work;
  work.Size = Set.Size;
  if (!FullyOptimized(expression_)) work.Assign(Set);
  EvaluateNode(work, expression_, kScanMembers);
  Set.IntersectWith(work);
}

bool TOVDBFilter::RecordMatches(int32_t recordNumber, const uint8_t* record) {
  // The table may have grown since the set was built, so the size is raised, and not lowered,
  // before the record's bit is set.
  Set.Size = std::max(Set.Size, cursor_.GetPhysicalRecordCount());
  Set.Include(recordNumber);
  try {
    return cursor_.FilterRecordIntoBitmap(record, recordNumber, callback_, context_, expression_, Set);
  } catch (const EOVDBEngineError& e) {
    // A record found deleted counts as one that does not pass; other engine errors go on to the
    // caller.
    if (e.Code() != OVDB_KEYORRECDELETED) throw;
    Set.Exclude(recordNumber);
    return false;
  }
}

namespace {

// The constant takes its sub-tree's value again, typed as what it is
// compared with; whether its type changed.
bool RetakeConstant(TOVDBExprToken& constant, const TOVDBExprToken* reference, uint32_t locale,
                    const TOVDBColumnValueCallback& callback, TOVDBBaseObject* owner) {
  EvaluateExpr(constant.FoldedSource, nullptr, owner, locale, callback);
  // The old type is read before the assignment below can replace it.
  const uint8_t type = constant.DataType;
  AssignExactValue(constant, *constant.FoldedSource, reference);
  return constant.DataType != type;
}

}  // namespace

void TOVDBFilter::RefreshConstant(TOVDBExprToken& constant, const TOVDBExprToken* reference, uint32_t locale,
                                  const TOVDBColumnValueCallback& callback, TOVDBBaseObject* owner) {
  if (RetakeConstant(constant, reference, locale, callback, owner)) ComputeOptimizeLevel();
}

void TOVDBFilter::RefreshSubQueries(uint32_t locale, const TOVDBColumnValueCallback& callback,
                                    TOVDBBaseObject* owner) {
  if (!expression_) return;
  // A constant is compared with the other side of its comparison, or with
  // the tested value of a list; elsewhere it keeps its own type.
  bool retyped = false;
  // The vector is moved out to reuse its room and handed back after the walk. If an evaluation
  // throws, just that room is lost, and the next refresh starts with an empty vector.
  std::vector<TRefreshStep> pending = std::move(refreshSteps_);
  pending.clear();
  pending.push_back({expression_, nullptr});
  while (!pending.empty()) {
    const TRefreshStep p = pending.back();
    pending.pop_back();
    TOVDBExprToken* n = p.node;
    if (!n) continue;
    if (n->Kind == EXPR_CONSTANT && n->FoldedSource) {
      // The call stands left of the || so that it runs for each folded constant; the other way
      // round, the first type change would stop later constants from taking their new values.
      retyped = RetakeConstant(*n, p.reference, locale, callback, owner) || retyped;
      continue;
    }
    // The range test relies on the comparison operators having consecutive codes from OP_EQUAL to
    // OP_LESS_EQUAL.
    const bool comparison = (n->Kind == EXPR_BINARY || n->Kind == EXPR_COMPARE) && n->OpCode >= OP_EQUAL &&
                            n->OpCode <= OP_LESS_EQUAL;
    pending.push_back({n->Left, nullptr});
    pending.push_back({n->Right, comparison ? n->Left : nullptr});
    const bool list = n->Kind == EXPR_EXTENDED;
    // For x IN (a, b) the arguments are x, a, b: a and b are typed against x, while x itself gets
    // no reference. The bounds of a BETWEEN are treated the same way.
    for (size_t i = 0; i < n->Arguments.size(); ++i)
      pending.push_back({n->Arguments[i], list && i > 0 ? n->Arguments[0] : nullptr});
  }
  refreshSteps_ = std::move(pending);
  // The levels wait until the walk is done because computing them may reorder the tree, and the
  // pending steps hold pointers into it. Several type changes then also cost one computation.
  if (retyped) ComputeOptimizeLevel();
}

// ---- Nodes ----

void TOVDBFilter::EvaluateNode(TOVDBSparseBitmap& set, TOVDBExprToken* node, int mode) {
  // In kScanMembers mode the members of the set are the candidates for a scan, but an index answer
  // replaces them with matches from the whole table. The result can therefore hold records that
  // were not candidates, and callers intersect it with their own set.
  if (set.Size == 0 || !node) return;
  // Without a column the answer is the same for every record, so one evaluation decides: false
  // empties the set, true keeps the candidates or, when building from nothing, takes all records
  // that are not deleted.
  if (!ExprReferencesColumn(node)) {
    if (!cursor_.EvaluateForFilter(node, nullptr)) {
      set.Clear();
    } else if (mode != kScanMembers) {
      set.IncludeAll();
      cursor_.RemoveDeletedFromBitmap(set);
    }
    return;
  }
  if (node->OptimizeLevel == kOptimizeNone) {
    cursor_.ScanFilterIntoBitmap(set, node, nullptr, nullptr, mode);
    return;
  }
  if (node->Kind == EXPR_BINARY && (node->OpCode == OP_AND || node->OpCode == OP_OR)) {
    TOVDBSparseBitmap a, b;
    a.Size = b.Size = set.Size;
    // Left gets the candidates unless an index answers it completely, in which case copying them
    // would be wasted.
    if (mode == kScanMembers && !FullyOptimized(node->Left)) a.Assign(set);
    EvaluateNode(a, node->Left, mode);
    if (node->OpCode == OP_AND) {
      if (ExprReferencesColumn(node->Right)) {
        // Right is tested just on what Left let through: if Left leaves 40 of 10,000 records, a
        // scan for Right reads those 40. A fully indexed Right starts empty and is cut down by the
        // intersection.
        if (!FullyOptimized(node->Right)) b.Assign(a);
        EvaluateNode(b, node->Right, kScanMembers);
        a.IntersectWith(b);
      } else {
        // A right side without a column can work on a directly, as it either keeps that set or
        // empties it.
        EvaluateNode(a, node->Right, kScanMembers);
      }
    } else {
      // Right starts from an empty set and not from the candidates or Left's result, since a
      // record that Left rejects can still pass here. Extra records go in the caller's
      // intersection.
      EvaluateNode(b, node->Right, OP_OR);
      a.UnionWith(b);
    }
    set.Assign(a);
    return;
  }
  if (node->Kind == EXPR_UNARY && node->OpCode == OP_NOT) {
    if (FullyOptimized(node->Left)) set.Clear();
    EvaluateNode(set, node->Left, 0);
    // Inverting also brings in deleted records, which have to be taken out again. If the operand
    // holds for 1 and 2 of records 1 to 5 and 4 is deleted, the inversion gives 3, 4 and 5, and
    // the removal leaves 3 and 5.
    set.Invert();
    cursor_.RemoveDeletedFromBitmap(set);
    return;
  }
  EvaluateIndexedNode(set, node, mode);
}

// A condition on one column answered from an index: the index is selected
// for the node's case sensitivity, and the cursor's own one put back.
void TOVDBFilter::EvaluateIndexedNode(TOVDBSparseBitmap& set, TOVDBExprToken* node, int mode) {
  if (node->Kind == EXPR_BINARY && IsTextSearchToken(node->Left)) {
    // The search function has the words as argument 0 and the column as argument 1, the reverse of
    // the parameter order here.
    EvaluateTextSearchNode(set, *node->Left->GetArgument(1), *node->Left->GetArgument(0));
    return;
  }
  const bool ignoreCase = node->IgnoreCase;
  // Lists and BETWEEN keep the tested value in argument 0, comparisons in Left. A side that is not
  // a plain column, or UPPER or LOWER of one in a case-insensitive node, gives null and is
  // scanned.
  const TOVDBExprToken* column = node->Kind == EXPR_EXTENDED ? ConditionColumn(node->GetArgument(0), ignoreCase)
                                                             : ConditionColumn(node->Left, ignoreCase);
  if (!column) {
    cursor_.ScanFilterIntoBitmap(set, node, nullptr, nullptr, mode);
    return;
  }
  cursor_.WithConditionIndex(column->FieldNumber, ignoreCase, [&](bool found) {
    if (!found) {
      cursor_.ScanFilterIntoBitmap(set, node, nullptr, nullptr, mode);
      return;
    }
    // Key ranges are added to what the set holds, so it must be empty from here on. It is not
    // cleared before the index is found, because the scan above still needs the candidates.
    set.Clear();
    switch (node->Kind) {
      case EXPR_BINARY:
        EvaluateRangeNode(set, node->OpCode, 0, node->Right, *column);
        break;
      case EXPR_COMPARE:
        EvaluateRangeNode(set, node->OpCode, static_cast<uint16_t>(node->CompareLength), node->Right, *column);
        break;
      case EXPR_EXTENDED:
        if (node->OpCode == OP_BETWEEN || node->OpCode == OP_NOT_BETWEEN) {
          // The upper bound, argument 2, is passed before the lower one.
          EvaluateBetweenNode(set, node->OpCode, node->GetArgument(2), node->GetArgument(1), *column);
        } else {
          const bool in = node->OpCode == OP_IN;
          // Each value gets its own set, united for IN and intersected for NOT IN: NOT IN (3, 7)
          // is the records <> 3 that are also <> 7. The first set is assigned, as intersecting
          // with the empty set would leave nothing.
          for (int i = 1; i < node->ArgumentCount(); ++i) {
            TOVDBSparseBitmap one;
            one.Size = set.Size;
            EvaluateRangeNode(one, in ? kOpEqual : kOpNotEqual, 0, node->GetArgument(i), *column);
            if (i == 1)
              set.Assign(one);
            else if (in)
              set.UnionWith(one);
            else
              set.IntersectWith(one);
          }
        }
        break;
      default:
        cursor_.ScanFilterIntoBitmap(set, node, nullptr, nullptr, mode);
        break;
    }
  });
}

// The bounds are built within the selected index's key length, so zeros
// up to the longer of it and the last one's give the bounds as new.
void TOVDBFilter::ClearKeyBounds() {
  if (startKey_.size() != static_cast<size_t>(kKeyBufferSize)) {
    startKey_.assign(kKeyBufferSize, 0);
    endKey_.assign(kKeyBufferSize, 0);
    boundBytes_ = 0;
  }
  const int32_t length = std::clamp(cursor_.Tree().ActiveIndex().KeyLength, 0, kKeyBufferSize);
  // If the last index had 60-byte keys and this one has 20, 60 bytes are cleared, so no tail of
  // the old bounds survives. The next node on the 20-byte index clears 20. The right index must
  // already be selected when this runs.
  const auto n = static_cast<std::ptrdiff_t>(std::max(boundBytes_, length));
  std::fill(startKey_.begin(), startKey_.begin() + n, 0);
  std::fill(endKey_.begin(), endKey_.begin() + n, 0);
  boundBytes_ = length;
}

void TOVDBFilter::EvaluateRangeNode(TOVDBSparseBitmap& set, int op, uint16_t partialLength,
                                    const TOVDBExprToken* constant, const TOVDBExprToken& column) {
  ClearKeyBounds();
  std::vector<uint8_t>& start = startKey_;
  std::vector<uint8_t>& end = endKey_;
  if (op == kOpNotEqual && constant && !constant->IsNull) {
    // A comparison of a leading part is answered as the complement of the equal range. The
    // inversion works on the whole set, so the set must come in empty, as the callers here ensure.
    if (partialLength != 0) {
      if (!cursor_.BuildConditionKeys(kOpEqual, column, partialLength, constant, nullptr, start.data(), end.data()))
        return set.Clear();
      cursor_.BuildKeyRangeBitmap(start.data(), end.data(), set);
      set.Invert();
      cursor_.RemoveDeletedFromBitmap(set);
      return;
    }
    // NULL differs from every value: both ranges keep the NULL keys.
    for (int part : {kOpLess, kOpGreater}) {
      if (cursor_.BuildConditionKeys(part, column, 0, constant, nullptr, start.data(), end.data(), true))
        cursor_.BuildKeyRangeBitmap(start.data(), end.data(), set);
    }
    return;
  }
  // A NULL constant comes here for <> too. When no keys can be built, the set stays as the caller
  // passed it, which is empty.
  if (cursor_.BuildConditionKeys(op, column, partialLength, constant, nullptr, start.data(), end.data()))
    cursor_.BuildKeyRangeBitmap(start.data(), end.data(), set);
}

void TOVDBFilter::EvaluateBetweenNode(TOVDBSparseBitmap& set, int op, const TOVDBExprToken* upper,
                                      const TOVDBExprToken* lower, const TOVDBExprToken& column) {
  // Two NULL bounds hold for a NULL value alone (NULL >= NULL and NULL <=
  // NULL), as the record-by-record test has it: = NULL, or <> NULL negated.
  if (lower && upper && lower->IsNull && upper->IsNull)
    return EvaluateRangeNode(set, op == kOpNotBetween ? kOpNotEqual : kOpEqual, 0, lower, column);
  ClearKeyBounds();
  std::vector<uint8_t>& start = startKey_;
  std::vector<uint8_t>& end = endKey_;
  // NOT BETWEEN 10 AND 20 is the union of the keys below 10 and those above 20, leaving out both
  // bounds. With the bounds swapped the ranges overlap, which does no harm in a set.
  if (op == kOpNotBetween) {
    // NOT BETWEEN is true for NULL, as the record-by-record test has it.
    if (cursor_.BuildConditionKeys(kOpLess, column, 0, lower, nullptr, start.data(), end.data(), true))
      cursor_.BuildKeyRangeBitmap(start.data(), end.data(), set);
    if (cursor_.BuildConditionKeys(kOpGreater, column, 0, upper, nullptr, start.data(), end.data(), true))
      cursor_.BuildKeyRangeBitmap(start.data(), end.data(), set);
    return;
  }
  if (cursor_.BuildConditionKeys(kOpBetween, column, 0, lower, upper, start.data(), end.data()))
    cursor_.BuildKeyRangeBitmap(start.data(), end.data(), set);
}

// The records whose column holds every search word, from the full-text
// index. A search of stop words only is true for every record, as the
// record-by-record test has it.
void TOVDBFilter::EvaluateTextSearchNode(TOVDBSparseBitmap& set, const TOVDBExprToken& column,
                                         const TOVDBExprToken& search) {
  bool first = true;
  auto word = [&](const TOVDBCursor::TWordKeyRanges& r) {
    TOVDBSparseBitmap one;
    one.Size = set.Size;
    // The two key ranges of a word are united, then the words are intersected: {1, 4, 6} for one
    // word and {4, 6, 9} for the next leave {4, 6}.
    for (int form = 0; form < 2; ++form) cursor_.BuildKeyRangeBitmap(r.Start[form].data(), r.End[form].data(), one);
    if (first)
      set.Assign(one);
    else
      set.IntersectWith(one);
    first = false;
  };
  cursor_.ForEachTextSearchRange(column.FieldNumber, TOVDBCursor::ExprText(search), word);
  // Still true here means that the search produced no word to look up.
  if (!first) return;
  set.IncludeAll();
  cursor_.RemoveDeletedFromBitmap(set);
}

// ---- Key list ----

void TOVDBFilterKeys::RunFill() {
  TFill fill = std::move(fill_);
  // The callback is cleared before it runs because it sorts through Sort, which calls Fill and
  // would otherwise start the same fill again.
  fill_ = nullptr;
  try {
    fill(*this);
  } catch (...) {
    // Keys added before the failure are dropped, so that a second try does not add them twice, and
    // the callback is put back so that Filled stays false.
    bytes_.clear();
    order_.clear();
    records_.clear();
    fill_ = std::move(fill);
    throw;
  }
}

void TOVDBFilterKeys::Add(const uint8_t* key, int32_t record) {
  // order_ holds byte offsets into bytes_, and sorting moves the offsets, not the keys. Record
  // finds its entry by dividing the offset by the key length: with 12-byte keys, the third key
  // added is at 24, entry 2. The key must not point into bytes_, which may be reallocated here.
  const size_t at = bytes_.size();
  bytes_.insert(bytes_.end(), key, key + keyLength_);
  order_.push_back(at);
  records_.push_back(record);
}

bool TOVDBFilterKeys::Remove(const uint8_t* key) {
  Fill();
  for (size_t i = 0; i < order_.size(); ++i) {
    if (std::memcmp(bytes_.data() + order_[i], key, static_cast<size_t>(keyLength_)) == 0) {
      // Just the offset is erased. The key bytes and the record number stay where they are, since
      // closing the gap would make the offsets of later keys wrong.
      order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

}  // namespace ov::dbengine
