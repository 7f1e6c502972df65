// Filter optimisation: which nodes of a condition an index answers, how
// many keys they select and what they cost, the reordering of AND chains,
// and the keys and counts of one-column conditions.
#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "dbengine/core/storage/index_page.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/expr/expr_token.h"
#include "dbengine/expr/expr_visitors.h"

namespace ov::dbengine {

namespace {

// Deeper nodes are tested record by record and not reordered: the passes
// below recurse.
constexpr int kMaxOptimizeDepth = 200;

// Accepts null, so callers can pass an operand or argument that may be absent and read the node's
// fields once this has returned true.
bool IsConstantNode(const TOVDBExprToken* n) { return n && n->Kind == EXPR_CONSTANT; }

// The column whose index could serve this side of a comparison: the column itself or, with
// ignoreCase, the argument of a case function around it. Null means no index applies, and the
// callers then give the node level kOptimizeNone.
const TOVDBExprToken* ConditionColumn(const TOVDBExprToken* side, bool ignoreCase) {
  if (side && side->Kind == EXPR_COLUMN) return side;
  if (ignoreCase && IsCaseFunctionOfField(side)) return side->GetArgument(0);
  return nullptr;
}

// Reading Keys keys of an index: their bytes and the work of decompressing
// (30 %) or comparing (40 %) them.
int64_t IndexCost(int64_t keys, int64_t keyLength, uint8_t compression) {
  const int64_t cost = keys * keyLength;
  // The product is taken before the division, so small costs keep their share. 1000 keys of 20
  // bytes make 20000, which becomes 26000 in a compressed index and 28000 in an uncompressed one.
  return cost + cost * (compression != kCompressNone ? 30 : 40) / 100;
}

}  // namespace

// TEXTSEARCH(constant IN column) = TRUE on a column of the full-text index:
// the other comparisons of TEXTSEARCH are tested record by record, since
// the index gives the records the search is true for.
bool TOVDBCursor::TextSearchIndexUsable(const TOVDBExprToken& comparison) {
  const TOVDBExprToken* search = comparison.Left ? comparison.Left->GetArgument(0) : nullptr;
  const TOVDBExprToken* column = comparison.Left ? comparison.Left->GetArgument(1) : nullptr;
  const TOVDBExprToken* right = comparison.Right;
  if (comparison.OpCode != OP_EQUAL || !IsConstantNode(right) || right->IsNull || right->DataType != FIELD_BOOLEAN ||
      right->ValueAs<int16_t>() == 0)
    return false;
  if (!IsConstantNode(search) || (search->DataType != FIELD_STRING && search->DataType != VALUE_NULL) ||
      !column || column->Kind != EXPR_COLUMN)
    return false;
  // Field numbers count from 1, so the range is checked before the number minus one indexes
  // columns_.
  if (column->FieldNumber < 1 || column->FieldNumber > static_cast<int>(columns_.size())) return false;
  const TOVDBFieldInfo& f = columns_[static_cast<size_t>(column->FieldNumber - 1)];
  return !f.Calculated && IsTextIndexedField(f.FieldNumber);
}

// For AND, one side with an index is enough for kOptimizePartial, since that side already narrows
// the records. For OR, a side without an index could be true for any record, so the pair drops to
// kOptimizeNone however good the other side is.
uint8_t TOVDBCursor::CombineOptimizeLevels(uint8_t op, uint8_t left, uint8_t right) {
  if (op == OP_AND) {
    if (left == kOptimizeFull && right == kOptimizeFull) return kOptimizeFull;
    if (left == kOptimizeNone && right == kOptimizeNone) return kOptimizeNone;
    return kOptimizePartial;
  }
  if (left == kOptimizeFull && right == kOptimizeFull) return kOptimizeFull;
  if (left != kOptimizeNone && right != kOptimizeNone) return kOptimizePartial;
  return kOptimizeNone;
}

// Runs body with the index for column selected and then puts back the active index, page,
// position, range and filtered count, also when body throws. Column 0 selects nothing: body gets
// false and may change the index itself, which is how the level pass uses it.
void TOVDBCursor::WithConditionIndex(int column, bool caseInsensitive, const std::function<void(bool found)>& body) {
  // The column's index already active: the body's key walks put the
  // position back themselves, so nothing is changed to be put back.
  if (column > 0 && activeIndex_ != kPhysicalOrder && IndexForColumn(column, caseInsensitive, false) == activeIndex_)
    return body(true);
  TOVDBCursorPosition& p = tree_->Position;
  const int saved = activeIndex_;
  const TSavedWalkLease lease(*this);
  TOVDBPage& page = *lease->Page;
  page.Assign(*p.PageBuffer);
  const auto state = std::make_tuple(p.KeySlot, p.RecordNumber, p.BOF, p.EOF_, p.RangeActive, p.RangeFirst,
                                     p.RangeLast, p.BitmapNavigation, p.FilterKeys, filteredCount_);
  // Range keys hold zeros past the active index's key length (every
  // change of index clears them): only that much is kept, none at all in
  // physical order, where a join's right table mostly is.
  const size_t significant = saved == kPhysicalOrder ? 0 : static_cast<size_t>(tree_->ActiveIndex().KeyLength);
  std::vector<uint8_t>& start = lease->Start;
  std::vector<uint8_t>& end = lease->End;
  start.assign(p.RangeStartKey.begin(), p.RangeStartKey.begin() + std::min(significant, p.RangeStartKey.size()));
  end.assign(p.RangeEndKey.begin(), p.RangeEndKey.begin() + std::min(significant, p.RangeEndKey.size()));
  auto restore = [&] {
    // The switch back comes first, so that whatever it does to the page and position is
    // overwritten by the saved values below. Without a switch the range keys are zeroed here,
    // because only their significant front part was saved and is copied back.
    if (activeIndex_ != saved) {
      SelectIndex(saved);  // clears the range keys
    } else {
      std::fill(p.RangeStartKey.begin(), p.RangeStartKey.end(), 0);
      std::fill(p.RangeEndKey.begin(), p.RangeEndKey.end(), 0);
    }
    p.PageBuffer->Assign(page);
    p.PageBuffer->Modified = false;
    tree_->ForgetCopyStamp();
    std::tie(p.KeySlot, p.RecordNumber, p.BOF, p.EOF_, p.RangeActive, p.RangeFirst, p.RangeLast, p.BitmapNavigation,
             p.FilterKeys, filteredCount_) = state;
    std::copy(start.begin(), start.end(), p.RangeStartKey.begin());
    std::copy(end.begin(), end.end(), p.RangeEndKey.begin());
  };
  try {
    const bool found = column > 0 && SelectIndexForColumn(column, caseInsensitive, false);
    body(found);
  } catch (...) {
    // The position is put back before the exception goes on, so a failed count leaves the cursor
    // where it was.
    restore();
    throw;
  }
  restore();
}

bool TOVDBCursor::SelectIndexForColumn(int column, bool caseInsensitive, bool anyCase) {
  const int best = IndexForColumn(column, caseInsensitive, anyCase);
  if (best < 0) return false;
  SelectIndex(best);
  return true;
}

// Finds the index with the shortest key whose first key field is this column, or -1. Case
// sensitivity matters only for string columns, and there only without anyCase. The comparison is
// strict, so equal lengths keep the lower number: key lengths 12, 8 and 8 for indexes 0, 1 and 2
// give 1.
int TOVDBCursor::IndexForColumn(int column, bool caseInsensitive, bool anyCase) {
  if (column < 1 || column > static_cast<int>(columns_.size())) return -1;
  const TOVDBFieldInfo& f = columns_[static_cast<size_t>(column - 1)];
  if (f.Calculated) return -1;
  // Keys hold the table's numbers, which a column view may renumber.
  const int16_t keyField = static_cast<int16_t>(TableFieldNumberOf(column));
  if (keyField == 0) return -1;
  const bool text = f.DataType == FIELD_STRING;
  int best = -1;
  int32_t bestLength = 0;
  // The upper bound is inclusive: index 0 is tried in addition to the secondary indexes, which are
  // numbered from 1.
  for (int n = 0; n <= GetSecondaryIndexCount(); ++n) {
    const TOVDBIndexDescriptor& d = GetIndexDefinition(n);
    if (d.KeyFieldCount == 0 || d.KeyFields[0] != keyField) continue;
    if (text && !anyCase && (d.CaseInsensitive != 0) != caseInsensitive) continue;
    if (best < 0 || d.KeyLength < bestLength) {
      best = n;
      bestLength = d.KeyLength;
    }
  }
  return best;
}

// An index answers a condition only with a constant of the column's own
// type (or NULL): keys of another type do not order like the values.
bool TOVDBCursor::KeyIndexUsable(int column, const TOVDBExprToken* constant, bool caseInsensitive) {
  if (!IsConstantNode(constant) || column < 1 || column > static_cast<int>(columns_.size())) return false;
  const TOVDBFieldInfo& f = columns_[static_cast<size_t>(column - 1)];
  if (f.DataType == FIELD_BLOB || (f.DataType == FIELD_STRING && f.SubType == SUBTYPE_WIDE)) return false;
  if (!constant->IsNull && constant->DataType != VALUE_NULL) {
    if (constant->DataType != f.DataType) return false;
    if (f.DataType == FIELD_STRING && constant->SubType == SUBTYPE_WIDE) return false;
  }
  // Success leaves the found index active, and the key building and counting that follow read it
  // from there. The caller must therefore run this inside WithConditionIndex to get the former
  // index back.
  return SelectIndexForColumn(column, caseInsensitive, false);
}

// Turns a condition into the first and last key of a range in the active index, which must already
// be the one for this column. False means that no key can qualify, and the keys are then not to be
// used.
bool TOVDBCursor::BuildConditionKeys(int op, const TOVDBExprToken& column, uint16_t partialLength,
                                     const TOVDBExprToken* constant, const TOVDBExprToken* constant2,
                                     uint8_t* startKey, uint8_t* endKey, bool keepNulls) {
  const TOVDBFieldInfo& f = FieldDefinitionByNumber(column.FieldNumber);
  const bool text = f.DataType == FIELD_STRING;
  auto isNull = [](const TOVDBExprToken* c) { return !c || c->IsNull || c->DataType == VALUE_NULL; };
  const bool null1 = isNull(constant);
  // Comparing with NULL by less-than selects nothing for any type, while greater-than selects
  // nothing only for types other than strings. A string column goes on to build a range for it.
  if (null1 && ((!text && (op == kOpGreater || op == kOpLess)) || (text && op == kOpLess))) return false;
  const bool ci = tree_->ActiveIndex().CaseInsensitive;
  // Kept between calls: a join builds these keys for every joined row.
  // All zeros between calls: the bytes a call copies in are cleared again.
  const size_t needed = std::max<size_t>(f.StoredSize, kKeyBufferSize) + 1;
  // The buffer is a member that grows to the widest column met and is not shrunk here, so repeated
  // calls seldom allocate.
  std::vector<uint8_t>& value = conditionValue_;
  if (value.size() < needed) value.resize(needed, 0);
  // A key is read within the index's key length and written within the
  // column's key size; the callers' bounds are zero past both.
  const size_t keyBytes = std::min<size_t>(
      kKeyBufferSize, std::max<size_t>(static_cast<size_t>(std::max(tree_->ActiveIndex().KeyLength, 0)),
                                       size_t{1} + FieldKeySize(f)));
  auto keyOf = [&](const TOVDBExprToken* c, bool null, uint8_t* key) {
    std::memset(key, 0, keyBytes);
    if (null) return;
    // Copies no more than the constant holds and the column stores, and a negative size counts as
    // 0. A constant of 3 bytes for a column storing 21 fills 3 bytes; the other 18 are still zero
    // from the invariant above.
    const auto copied = static_cast<size_t>(std::clamp<int32_t>(std::min<int32_t>(c->DataSize, f.StoredSize), 0,
                                                                static_cast<int32_t>(needed)));
    // Clearing in a destructor keeps the buffer all zeros between calls even if the key conversion
    // throws. Otherwise a shorter constant in the next call would be read with the tail of this
    // one.
    struct TClearAfter {
      uint8_t* bytes;
      size_t count;
      ~TClearAfter() { std::memset(bytes, 0, count); }
    } clear{value.data(), copied};
    std::memcpy(value.data(), c->Value(), copied);
    // The leading byte marks a value that is not NULL; a NULL returned earlier with the whole key
    // left at zero.
    key[0] = 1;
    FieldValueToKey(f, value.data(), key, ci, locale_);
  };
  keyOf(constant, null1, startKey);
  // Only the two BETWEEN operators have a second constant. Its key is put into endKey first,
  // because BuildRangeKeys takes both keys as input as well as filling them.
  if (op == kOpBetween || op == kOpNotBetween) {
    const bool null2 = isNull(constant2);
    // An ordering with NULL is never true.
    if (!text && (null1 || null2)) return false;
    keyOf(constant2, null2, endKey);
  }
  BuildRangeKeys(op, f.DataType, keepNulls, null1, endKey, startKey, partialLength,
                 static_cast<int32_t>(FieldKeySize(f)));
  // A start key beyond the end key is an empty range, reported as false so that the caller counts
  // 0 without walking the tree.
  return tree_->CompareKeys(startKey, endKey, tree_->ActiveIndex().KeyLength) <= 0;
}

// Counts the keys between two bounds without visiting them, as the difference of their ordinal
// positions in the active index. The cursor's own range is borrowed for this and put back on every
// way out; the page and position are not saved here, which is left to WithConditionIndex around
// the call.
int32_t TOVDBCursor::CountKeysInRange(const uint8_t* startKey, const uint8_t* endKey) {
  if (activeIndex_ == kPhysicalOrder) return 0;
  const int32_t kl = tree_->ActiveIndex().KeyLength;
  if (tree_->CompareKeys(startKey, endKey, kl) > 0) return 0;
  TOVDBCursorPosition& p = tree_->Position;
  const auto state = std::make_tuple(p.RangeActive, p.RangeFirst, p.RangeLast, p.BitmapNavigation);
  const std::vector<uint8_t> start = p.RangeStartKey, end = p.RangeEndKey;
  auto restore = [&] {
    std::tie(p.RangeActive, p.RangeFirst, p.RangeLast, p.BitmapNavigation) = state;
    p.RangeStartKey = start;
    p.RangeEndKey = end;
  };
  int32_t count = 0;
  try {
    // Both keys are zeroed over their full size because only kl bytes are copied in, and bytes of
    // the former range must not remain behind them.
    std::fill(p.RangeStartKey.begin(), p.RangeStartKey.end(), 0);
    std::fill(p.RangeEndKey.begin(), p.RangeEndKey.end(), 0);
    std::memcpy(p.RangeStartKey.data(), startKey, static_cast<size_t>(kl));
    std::memcpy(p.RangeEndKey.data(), endKey, static_cast<size_t>(kl));
    p.RangeActive = true;
    p.BitmapNavigation = false;
    // The ordinal positions of both ends from the pages' key counts; a
    // repeat starts the descent over.
    tree_->ComputeRangeBounds();
    // Positions count from 1 and both ends belong to the range: first 5 and last 12 give 8 keys. A
    // position of 0 or less at either end, or a last before the first, gives 0.
    if (p.RangeFirst > 0 && p.RangeLast > 0) count = std::max(p.RangeLast - p.RangeFirst + 1, 0);
  } catch (...) {
    restore();
    throw;
  }
  restore();
  return count;
}

// Estimates the keys a single comparison selects in the active index; a range that cannot be built
// counts as 0.
int32_t TOVDBCursor::CountKeysForOperator(int op, const TOVDBExprToken& column, uint16_t partialLength,
                                          const TOVDBExprToken* constant) {
  std::vector<uint8_t> start(kKeyBufferSize), end(kKeyBufferSize);
  auto count = [&](int o) {
    // The NULL setting follows the operator asked for, not the one being counted, so both halves
    // of a not-equal count are built with keepNulls on.
    return BuildConditionKeys(o, column, partialLength, constant, nullptr, start.data(), end.data(),
                              op == kOpNotEqual)
               ? CountKeysInRange(start.data(), end.data())
               : 0;
  };
  const bool null = !constant || constant->IsNull || constant->DataType == VALUE_NULL;
  // Not-equal is two ranges around the value, so their counts are added. With a compare length it
  // is taken as the remainder instead: of 100 records with 30 matching the prefix, 70 are left.
  // Against NULL it is counted as one range by the last line.
  if (op == kOpNotEqual && !null) {
    if (partialLength != 0) return std::max(GetPhysicalRecordCount() - count(kOpEqual), 0);
    return count(kOpLess) + count(kOpGreater);
  }
  return count(op);
}

// Entry to the level pass: the root starts at depth 0 and the whole walk runs inside one saved
// cursor position. An absent condition counts as fully optimised. The levels, keys and costs stay
// in the nodes, where ReorderAndChains reads them.
uint8_t TOVDBCursor::GetConditionOptimizeLevel(TOVDBExprToken* node, bool computeCosts) {
  uint8_t level = kOptimizeNone;
  if (!node) return kOptimizeFull;
  node->ConditionDepth = 0;
  WithConditionIndex(0, false, [&](bool) { level = OptimizeLevelOf(node, computeCosts); });
  return level;
}

// Works from the leaves up: children are rated first, then the node combines their levels and,
// with computeCosts, their keys and costs. Every node leaves through done, so OptimizeLevel is set
// even where no index applies.
uint8_t TOVDBCursor::OptimizeLevelOf(TOVDBExprToken* node, bool computeCosts) {
  if (!node) return kOptimizeFull;
  const int64_t n = GetPhysicalRecordCount();
  const int64_t r = recordSize_;
  auto done = [&](uint8_t level) {
    node->OptimizeLevel = level;
    return level;
  };
  if (computeCosts) {
    // The starting estimate is a full scan, which stays in place wherever no index is found: 1000
    // records of 200 bytes cost 200000.
    node->EstimatedKeys = static_cast<int32_t>(n);
    node->EstimatedCost = n * r;
  }
  // Without a column the condition has the same result for every record, so it needs no index and
  // cannot hold back the level of its parent.
  if (!ExprReferencesColumn(node)) return done(kOptimizeFull);
  if (node->ConditionDepth > kMaxOptimizeDepth) return done(kOptimizeNone);
  auto child = [&](TOVDBExprToken* c) {
    if (c) c->ConditionDepth = node->ConditionDepth + 1;
    return OptimizeLevelOf(c, computeCosts);
  };
  // Level 2 from the index of Column, with the key count Count gives.
  auto indexed = [&](const TOVDBExprToken* column, bool ci, const TOVDBExprToken* constant, uint8_t level,
                     bool addRecords, const std::function<int32_t()>& count) {
    bool usable = false;
    // KeyIndexUsable changes the active index, so each condition gets its own saved position;
    // otherwise the next condition would start from the index of this one.
    WithConditionIndex(0, false, [&](bool) {
      if (!KeyIndexUsable(column->FieldNumber, constant, ci)) return;
      usable = true;
      if (!computeCosts) return;
      const TOVDBActiveIndex& index = tree_->ActiveIndex();
      // An index without key statistics cannot be counted by position. Its keys are taken as 0,
      // which also makes the cost 0.
      const int64_t keys = index.NoKeyStatistics ? 0 : count();
      int64_t cost = IndexCost(keys, index.KeyLength, index.Compression);
      // For conditions the index only narrows, the records behind the keys have to be read too, so
      // their size is added.
      if (addRecords) cost += keys * r;
      node->EstimatedKeys = static_cast<int32_t>(keys);
      node->EstimatedCost = cost;
    });
    return usable ? level : kOptimizeNone;
  };
  switch (node->Kind) {
    case EXPR_BINARY: {
      if (node->OpCode == OP_AND || node->OpCode == OP_OR) {
        const uint8_t a = child(node->Left), b = child(node->Right);
        const uint8_t level = CombineOptimizeLevels(node->OpCode, a, b);
        if (!computeCosts || !node->Left || !node->Right) return done(level);
        TOVDBExprToken& l = *node->Left;
        TOVDBExprToken& rt = *node->Right;
        if (node->OpCode == OP_AND) {
          // If one side is cheap and reading its records costs less than the other side's index,
          // the other side is tested on those records instead. With 100-byte records, a left side
          // of 10 keys and cost 200 against a right side of cost 50000 sets the right to no index,
          // 10 keys and cost 1000; the node then gets 10 keys and cost 1200.
          if (l.EstimatedCost < rt.EstimatedCost && l.EstimatedKeys * r < rt.EstimatedCost) {
            rt.OptimizeLevel = kOptimizeNone;
            rt.EstimatedKeys = l.EstimatedKeys;
            rt.EstimatedCost = l.EstimatedKeys * r;
          } else if (rt.EstimatedCost < l.EstimatedCost && rt.EstimatedKeys * r < l.EstimatedCost) {
            l.OptimizeLevel = kOptimizeNone;
            l.EstimatedKeys = rt.EstimatedKeys;
            l.EstimatedCost = rt.EstimatedKeys * r;
          }
          node->EstimatedKeys = std::min(l.EstimatedKeys, rt.EstimatedKeys);
          // Equal costs are counted once rather than added, so two conditions that both need the
          // full scan are charged for a single scan.
          node->EstimatedCost = l.EstimatedCost == rt.EstimatedCost ? l.EstimatedCost : l.EstimatedCost + rt.EstimatedCost;
        } else if (level != kOptimizeNone) {
          node->EstimatedKeys = l.EstimatedKeys + rt.EstimatedKeys;
          node->EstimatedCost = l.EstimatedCost + rt.EstimatedCost;
        }
        return done(level);
      }
      // Relies on the comparison operators being numbered without a gap from OP_EQUAL to
      // OP_LESS_EQUAL.
      if (node->OpCode < OP_EQUAL || node->OpCode > OP_LESS_EQUAL) return done(kOptimizeNone);
      // Tested before the column check, which a text search on the left side would fail.
      if (IsTextSearchToken(node->Left)) {
        if (!TextSearchIndexUsable(*node)) return done(kOptimizeNone);
        if (computeCosts) {
          const TOVDBIndexDescriptor& d = GetIndexDefinition(kTextIndex);
          const TOVDBExprToken& search = *node->Left->GetArgument(0);
          const int64_t keys = d.NoKeyStatistics ? 0 : CountTextSearchKeys(node->Left->GetArgument(1)->FieldNumber,
                                                                            ExprText(search));
          node->EstimatedKeys = static_cast<int32_t>(keys);
          node->EstimatedCost = IndexCost(keys, d.KeyLength, d.Compression);
        }
        return done(kOptimizeFull);
      }
      // UPPER or LOWER of a column against the same of a constant: the
      // folding marked the node, a case-insensitive index serves it.
      const bool ci = node->IgnoreCase;
      const TOVDBExprToken* column = ConditionColumn(node->Left, ci);
      // Only the form with the column on the left and the constant on the right is recognised.
      if (!column || !IsConstantNode(node->Right)) return done(kOptimizeNone);
      const TOVDBExprToken* constant = node->Right;
      const int op = node->OpCode;
      return done(indexed(column, ci, constant, kOptimizeFull, false,
                          [&] { return CountKeysForOperator(op, *column, 0, constant); }));
    }
    case EXPR_COMPARE: {
      const TOVDBExprToken* column = ConditionColumn(node->Left, node->IgnoreCase);
      if (!column || !IsConstantNode(node->Right)) return done(kOptimizeNone);
      // Not-equal on a prefix is rated partial, and the cost of reading the records is added to
      // that of the keys.
      const bool partial = node->OpCode == OP_NOT_EQUAL && node->CompareLength != 0;
      const TOVDBExprToken* constant = node->Right;
      const int op = node->OpCode;
      const auto length = static_cast<uint16_t>(node->CompareLength);
      return done(indexed(column, node->IgnoreCase, constant, partial ? kOptimizePartial : kOptimizeFull, partial,
                          [&] { return CountKeysForOperator(op, *column, length, constant); }));
    }
    case EXPR_EXTENDED: {
      const bool ci = node->IgnoreCase;
      const TOVDBExprToken* column = ConditionColumn(node->GetArgument(0), ci);
      if (!column || node->ArgumentCount() < 2) return done(kOptimizeNone);
      for (int i = 1; i < node->ArgumentCount(); ++i)
        if (!IsConstantNode(node->GetArgument(i))) return done(kOptimizeNone);
      // KeyIndexUsable is given only the first constant, so the others must share its type or be
      // NULL for that check to hold for the whole list.
      for (int i = 2; i < node->ArgumentCount(); ++i)
        if (node->GetArgument(i)->DataType != node->GetArgument(1)->DataType && !node->GetArgument(i)->IsNull)
          return done(kOptimizeNone);
      const TOVDBExprToken* first = node->GetArgument(1);
      if (node->OpCode == OP_IN || node->OpCode == OP_NOT_IN) {
        const int op = node->OpCode == OP_IN ? kOpEqual : kOpNotEqual;
        return done(indexed(column, ci, first, kOptimizeFull, false, [&] {
          int32_t sum = 0;
          // The counts of the single values are added: IN (3, 5) with 4 keys for 3 and 6 for 5
          // gives 10.
          for (int i = 1; i < node->ArgumentCount(); ++i) sum += CountKeysForOperator(op, *column, 0, node->GetArgument(i));
          return sum;
        }));
      }
      if ((node->OpCode == OP_BETWEEN || node->OpCode == OP_NOT_BETWEEN) && node->ArgumentCount() == 3) {
        return done(indexed(column, ci, first, kOptimizeFull, false, [&] {
          // The smaller of two one-sided counts is an upper limit for BETWEEN, not its exact size.
          // Of 1000 keys, 300 at or above the low value and 800 at or below the high one give 300,
          // though only 100 lie between.
          return std::min(CountKeysForOperator(kOpGreaterOrEqual, *column, 0, node->GetArgument(1)),
                          CountKeysForOperator(kOpLessOrEqual, *column, 0, node->GetArgument(2)));
        }));
      }
      return done(kOptimizeNone);
    }
    case EXPR_UNARY: {
      if (node->OpCode != OP_NOT) return done(kOptimizeNone);
      const uint8_t level = child(node->Left);
      if (computeCosts && node->Left) {
        // NOT is rated partial at best, and the records of the operand's keys are charged on top:
        // 50 keys at cost 700 with 100-byte records make 5700.
        node->EstimatedKeys = node->Left->EstimatedKeys;
        node->EstimatedCost = node->Left->EstimatedCost + node->Left->EstimatedKeys * r;
      }
      return done(level == kOptimizeNone ? kOptimizeNone : kOptimizePartial);
    }
    default:
      return done(kOptimizeNone);
  }
}

// Cost decides when costs are computed and differ, but a cheaper b without an index does not
// displace an indexed a. With equal or no costs the level decides. Ties go to a, so conditions
// that rate alike keep their order.
TOVDBExprToken* TOVDBCursor::ChooseBetterCondition(TOVDBExprToken* a, TOVDBExprToken* b, bool computeCosts) {
  if (!a) return b;
  if (!b) return a;
  if (computeCosts && a->EstimatedCost != b->EstimatedCost) {
    const bool bothNone = a->OptimizeLevel == kOptimizeNone && b->OptimizeLevel == kOptimizeNone;
    return b->EstimatedCost < a->EstimatedCost && (b->OptimizeLevel > kOptimizeNone || bothNone) ? b : a;
  }
  if (a->OptimizeLevel == kOptimizeNone && b->OptimizeLevel > kOptimizeNone) return b;
  if (a->OptimizeLevel == kOptimizePartial && b->OptimizeLevel == kOptimizeFull) return b;
  return a;
}

namespace {

bool IsAnd(const TOVDBExprToken* n) { return n && n->Kind == EXPR_BINARY && n->OpCode == OP_AND; }

// The best condition of an AND chain; parents and depths set on the way.
TOVDBExprToken* BestOfChain(TOVDBExprToken* n, TOVDBExprToken* parent, int32_t depth, bool costs) {
  // Set on every visit, because an earlier exchange may have moved the node to another parent and
  // depth.
  n->Parent = parent;
  n->ConditionDepth = depth;
  // Anything but an AND is one condition here, so an OR moves as a whole and its inside is left
  // alone.
  if (!IsAnd(n) || depth > kMaxOptimizeDepth || !n->Left || !n->Right) return n;
  TOVDBExprToken* a = BestOfChain(n->Left, n, depth + 1, costs);
  TOVDBExprToken* b = BestOfChain(n->Right, n, depth + 1, costs);
  return TOVDBCursor::ChooseBetterCondition(a, b, costs);
}

// Brings the better of the two sides' best conditions to the left, as near the top as the shape
// allows, then does the same below. In (A AND B) AND C with A best, A is at depth 3 and C at 2:
// the exchange gives (C AND B) AND A, and the swap gives A AND (C AND B).
bool Reorder(TOVDBExprToken* node, int32_t depth, bool costs) {
  node->ConditionDepth = depth;
  if (!IsAnd(node) || !node->Left || !node->Right || depth > kMaxOptimizeDepth) return false;
  TOVDBExprToken* lb = BestOfChain(node->Left, node, depth + 1, costs);
  TOVDBExprToken* rb = BestOfChain(node->Right, node, depth + 1, costs);
  bool moved = false;
  if (TOVDBCursor::ChooseBetterCondition(lb, rb, costs) == lb) {
    // The left side already holds the best condition, so nothing moves unless the right one sits
    // higher. The exchange takes that higher place, and the swap then returns it to the left.
    if (rb->ConditionDepth < lb->ConditionDepth) {
      ExchangeSubtrees(*lb, *rb);
      SwapOperands(*node);
      moved = true;
    }
  } else {
    // The better condition is on the right. If the left one sits higher, trading places is enough;
    // otherwise the whole right side moves over and keeps its depth.
    if (lb->ConditionDepth < rb->ConditionDepth)
      ExchangeSubtrees(*lb, *rb);
    else
      SwapOperands(*node);
    moved = true;
  }
  // The call stands before the ||, since with moved first a true value would skip the reordering
  // of the subtree.
  moved = Reorder(node->Left, depth + 1, costs) || moved;
  moved = Reorder(node->Right, depth + 1, costs) || moved;
  return moved;
}

}  // namespace

bool TOVDBCursor::ReorderAndChains(TOVDBExprToken* node, bool computeCosts) {
  if (!node) return false;
  const bool moved = Reorder(node, 1, computeCosts);
  // Depths start again from the root for the next level pass.
  std::vector<TOVDBExprToken*> pending{node};
  // An explicit stack replaces recursion here, so nodes deeper than kMaxOptimizeDepth, where the
  // recursive passes stop, are reset too.
  while (!pending.empty()) {
    TOVDBExprToken* n = pending.back();
    pending.pop_back();
    if (!n) continue;
    n->ConditionDepth = 0;
    pending.push_back(n->Left);
    pending.push_back(n->Right);
  }
  return moved;
}

}  // namespace ov::dbengine
