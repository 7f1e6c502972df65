// The filter a join installs on its right table's cursor: built once from
// the join condition, with the values of the other tables' columns as
// constants that remember their source, and refreshed for every row of
// the tables before it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/text/text_utils.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/filter.h"
#include "dbengine/expr/expr_folding.h"
#include "dbengine/expr/expr_text.h"
#include "dbengine/expr/expr_visitors.h"
#include "dbengine/sql/query_manager.h"

namespace ov::dbengine {

namespace {

// The values whose records a join keeps at most; past it they start anew.
constexpr size_t kMaxKeptJoinKeys = 65536;
// The bytes of records a keyed read of a table that stays cached takes
// from the file at once.
constexpr int32_t kKeyedReadBytes = 32768;
// Slots for values of at most 8 bytes met before (a power of two).
constexpr size_t kShortKeySlots = 1024;

// A value's first SIZE bytes (at most 8) as one word, read at its width.
uint64_t ShortKeyBits(const uint8_t* value, uint32_t size) {
  switch (size) {
    case 0: return 0;
    case 2: {
      uint16_t v = 0;
      std::memcpy(&v, value, 2);
      return v;
    }
    case 4: {
      uint32_t v = 0;
      std::memcpy(&v, value, 4);
      return v;
    }
    case 8: {
      uint64_t v = 0;
      std::memcpy(&v, value, 8);
      return v;
    }
    default: {
      uint64_t v = 0;
      std::memcpy(&v, value, size);
      return v;
    }
  }
}

// The slot of a short value's bits, type and size.
size_t ShortKeySlot(uint64_t bits, uint8_t type, uint8_t size) {
  uint64_t h = (bits ^ (uint64_t{type} << 56) ^ (uint64_t{size} << 48)) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h >> 54) & (kShortKeySlots - 1);
}

// Whether the table's data cache holds all its records.
bool RecordsStayCached(const TOVDBCursor& cursor) {
  const TOVDBEngineManager* engine = GetEngineManager();
  if (!engine) return false;
  const TOVDBEngineSettings& s = engine->Settings;
  // As many buffers as the cache's bytes hold whole records, and no more
  // than its count: compared without a division.
  const int64_t records = cursor.GetPhysicalRecordCount();
  return records <= s.MaxTableDataBufferCount &&
         records * std::max<int64_t>(cursor.GetRecordSize(), 1) <= s.MaxTableDataBufferSize;
}

bool IsComparison(const TOVDBExprToken* n) {
  return n && n->Kind == EXPR_BINARY && n->OpCode >= OP_EQUAL && n->OpCode <= OP_LESS_EQUAL;
}

const TOVDBSourceTable* TableOf(TOVDBExprToken* side) {
  const TOVDBExprToken* c = FirstColumnNode(side);
  return c ? dynamic_cast<const TOVDBSourceTable*>(c->SourceTable) : nullptr;
}

// Every column of the tree belongs to another table than Table.
bool ReadsOnlyOthers(const TOVDBExprToken* tree, const TOVDBSourceTable* table) {
  bool any = false;
  std::vector<const TOVDBExprToken*> pending{tree};
  while (!pending.empty()) {
    const TOVDBExprToken* n = pending.back();
    pending.pop_back();
    if (!n) continue;
    if (n->Kind == EXPR_COLUMN) {
      if (n->SourceTable == table || !n->SourceTable) return false;
      any = true;
      continue;
    }
    pending.push_back(n->Left);
    pending.push_back(n->Right);
    for (const TOVDBExprToken* a : n->Arguments) pending.push_back(a);
  }
  return any;
}

// Whether a node of the tree is bound to Table.
bool TreeReads(const TOVDBExprToken* tree, const TOVDBSourceTable* table) {
  return ExprAnyNode(tree, [table](const TOVDBExprToken& n) { return n.SourceTable == table; });
}

struct TTreeFree {
  void operator()(TOVDBExprToken* n) const { FreeExprTree(n); }
};

// The builder copies top-down with a list of pending nodes, so a long
// chain of AND and OR needs no deep stack.
class TJoinFilterBuilder {
 public:
  TJoinFilterBuilder(TOVDBQueryManager& query, const TOVDBSourceTable& right) : q_(query), right_(right) {}

  TOVDBExprToken* Run(TOVDBExprToken* condition) {
    TOVDBExprToken* root = nullptr;
    try {
      tasks_.push_back({condition, &root});
      while (!tasks_.empty()) {
        const TTask t = tasks_.back();
        tasks_.pop_back();
        BuildOne(*t.from, *t.slot);
      }
    } catch (...) {
      FreeExprTree(root);
      throw;
    }
    SetExprParents(root);
    return root;
  }

 private:
  struct TTask {
    TOVDBExprToken* from;
    TOVDBExprToken** slot;
  };

  uint32_t Locale() const { return static_cast<uint32_t>(q_.LocaleCode); }

  TOVDBExprToken* Fold(const TOVDBExprToken* n) const {
    return FoldConstantSubtrees(n, &q_, &TOVDBQueryManager::FetchSourceColumnValue, true, false, Locale());
  }

  // X's value now, typed as Reference, remembering X for the next rows.
  TOVDBExprToken* Constant(TOVDBExprToken* x, const TOVDBExprToken& reference) const {
    TOVDBExprToken* c = MakeExactConstant(reference, *x, &q_, Locale(), &TOVDBQueryManager::FetchSourceColumnValue);
    if (ExprReferencesColumn(x)) c->FoldedSource = x;
    return c;
  }

  void Push(TOVDBExprToken* from, TOVDBExprToken*& slot) {
    if (from) tasks_.push_back({from, &slot});
  }

  void BuildOne(TOVDBExprToken& n, TOVDBExprToken*& slot) {
    if (n.Kind == EXPR_UNARY && ExprReferencesColumn(n.Left)) {
      slot = CopyExprNode(n);
      Push(n.Left, slot->Left);
      return;
    }
    if (n.Kind == EXPR_BINARY && !IsComparison(&n)) {
      slot = CopyExprNode(n);
      Push(n.Left, slot->Left);
      Push(n.Right, slot->Right);
      return;
    }
    if (IsComparison(&n)) return BuildComparison(n, slot);
    if (n.Kind == EXPR_EXTENDED && n.ArgumentCount() > 0 && ExprReferencesColumn(n.Arguments[0]) &&
        TableOf(n.Arguments[0]) != &right_) {
      slot = CopyExprNode(n);
      TOVDBExprToken& first = *n.Arguments[0];
      for (int i = 0; i < n.ArgumentCount(); ++i)
        slot->Arguments[static_cast<size_t>(i)] = Constant(n.Arguments[static_cast<size_t>(i)], first);
      return;
    }
    // Anything else that reads only the tables before this one is one
    // value for the whole row: the cursor could not read those columns.
    if (ReadsOnlyOthers(&n, &right_)) {
      slot = Constant(&n, n);
      return;
    }
    slot = Fold(&n);
  }

  // Both sides constants: the left one typed as itself, the right one as
  // the left.
  void TwoConstants(TOVDBExprToken& n, TOVDBExprToken*& slot) {
    slot = CopyExprNode(n);
    slot->Left = Constant(n.Left, *n.Left);
    slot->Right = Constant(n.Right, *n.Left);
  }

  void BuildComparison(TOVDBExprToken& n, TOVDBExprToken*& slot) {
    const bool left = ExprReferencesColumn(n.Left), right = ExprReferencesColumn(n.Right);
    if (!left && !right) {
      slot = Fold(&n);
      return;
    }
    if (left && right) {
      const TOVDBSourceTable* lt = TableOf(n.Left);
      const TOVDBSourceTable* rt = TableOf(n.Right);
      if (lt == rt) {
        if (lt == &right_)
          slot = Fold(&n);
        else
          TwoConstants(n, slot);
      } else if (rt == &right_) {
        slot = CopyExprNode(n);
        MirrorComparison(*slot);
        slot->Text = MirroredText(n);
        if (IsCaseFunctionOfField(n.Left) && IsCaseFunctionOfField(n.Right) && n.Left->OpCode == n.Right->OpCode)
          slot->IgnoreCase = true;
        slot->Right = Constant(n.Left, *n.Right);
        Push(n.Right, slot->Left);
      } else if (lt == &right_) {
        // The right table's side on the left already.
        slot = CopyExprNode(n);
        slot->Right = Constant(n.Right, *n.Left);
        Push(n.Left, slot->Left);
      } else {
        TwoConstants(n, slot);
      }
      return;
    }
    // A column on one side: the constant side is folded with it, or both
    // become constants when the column is another table's.
    TOVDBExprToken* column = left ? n.Left : n.Right;
    if (TableOf(column) != &right_) {
      slot = CopyExprNode(n);
      if (!left) {
        MirrorComparison(*slot);
        slot->Text = MirroredText(n);
      }
      TOVDBExprToken* other = left ? n.Right : n.Left;
      slot->Left = Constant(column, *column);
      slot->Right = Constant(other, *column);
      return;
    }
    if (left) {
      slot = Fold(&n);
      return;
    }
    // Turned round on a copy: the join keeps its condition as written.
    std::unique_ptr<TOVDBExprToken, TTreeFree> turned(CopyExprNode(n));
    turned->Left = n.Right;
    turned->Right = n.Left;
    MirrorComparison(*turned);
    slot = Fold(turned.get());
    turned->Left = turned->Right = nullptr;
  }

  static std::string MirroredText(const TOVDBExprToken& n) {
    switch (n.OpCode) {
      case OP_GREATER: return "<";
      case OP_LESS: return ">";
      case OP_GREATER_EQUAL: return "<=";
      case OP_LESS_EQUAL: return ">=";
      default: return n.Text;
    }
  }

  TOVDBQueryManager& q_;
  const TOVDBSourceTable& right_;
  std::vector<TTask> tasks_;
};

}  // namespace

TOVDBExprToken* TOVDBJoin::BuildJoinFilter(TOVDBExprToken* node) const {
  if (!node) return nullptr;
  return TJoinFilterBuilder(*RightTable->Owner, *RightTable).Run(node);
}

bool TOVDBJoin::CanOptimize(TOVDBExprToken* node) const {
  std::unique_ptr<TOVDBExprToken, TTreeFree> filter(BuildJoinFilter(node));
  return RightTable->Cursor->GetConditionOptimizeLevel(filter.get(), false) != 0;
}

uint8_t TOVDBJoin::ConditionOptimizeLevel() {
  std::unique_ptr<TOVDBExprToken, TTreeFree> filter(BuildJoinFilter(Condition));
  OptimizeLevel = RightTable->Cursor->GetConditionOptimizeLevel(filter.get(), false);
  return OptimizeLevel;
}

void TOVDBJoin::ApplyJoinFilter() {
  if (!Condition) return;
  TOVDBQueryManager& q = *RightTable->Owner;
  TOVDBCursor& cursor = *RightTable->Cursor;
  if (FilterHandle != 0) {
    if (SearchJoinKey()) return;
    RightTable->KeyedRows = nullptr;
    RightTable->KeyedCopies = nullptr;
    cursor.RefreshFilterSubQueries(FilterHandle, static_cast<uint32_t>(q.LocaleCode),
                                   &TOVDBQueryManager::FetchFilterColumnValue, &q);
    return;
  }
  TOVDBExprToken* filter = BuildJoinFilter(Condition);
  FilterHandle = cursor.AddFilter(nullptr, {}, true, false, q.JoinOptimizeCosts, false, nullptr, true, filter);
  if (q.PlanEnabled()) {
    if (ExprContainsTextSearch(Condition)) {
      q.WritePlanLine(
          "NOTE: Optimized TEXTSEARCH() conditions do not use statistics and will show zero (0) for any I/O costs");
      q.WritePlanLine("");
    }
    if (ExprContainsNot(Condition)) {
      q.WritePlanLine(
          "NOTE: Using a NOT operator will force an optimized condition to be partially-optimized due to the need "
          "for an additional record scan to remove deleted records");
      q.WritePlanLine("");
    }
    q.WritePlanLine("The expression:");
    q.WritePlanLine("");
    q.WritePlanLine(ExprToText(Condition));
    q.WritePlanLine("");
    const TOVDBFilter& f = cursor.GetFilter(FilterHandle);
    std::string line = f.Reordered() ? "has been rewritten and is " : "is ";
    line += OptimizeLevelName(f.OptimizeLevel());
    if (q.JoinOptimizeCosts)
      line += " and is estimated to cost " + std::to_string(f.Expression() ? f.Expression()->EstimatedCost : 0) +
              " bytes per candidate row";
    q.WritePlanLine(line);
    q.WritePlanLine("");
  }
  cursor.ActivateFilter(FilterHandle);
}

bool TOVDBJoin::SearchJoinKey() {
  TOVDBQueryManager& q = *RightTable->Owner;
  TOVDBCursor& cursor = *RightTable->Cursor;
  if (KeySearchable == 0 || cursor.FilterCount() != 1) return false;
  TOVDBFilter& f = cursor.GetFilter(FilterHandle);
  TOVDBExprToken* e = f.Expression();
  if (KeySearchable < 0) {
    const bool equality = e && e->Kind == EXPR_BINARY && e->OpCode == OP_EQUAL && e->Left &&
                          e->Left->Kind == EXPR_COLUMN && e->Right && e->Right->Kind == EXPR_CONSTANT &&
                          e->Right->FoldedSource && e->Arguments.empty() && !e->Left->Left && !e->Left->Right &&
                          e->Left->Arguments.empty();
    KeySearchable = equality && q.StatementKind == STMT_SELECT && !q.HasBlobColumns && !cursor.IsRemote() &&
                            RightTable->RecordBuffer
                        ? 1
                        : 0;
    if (KeySearchable == 0) return false;
  }
  if (!f.Active()) return false;
  // This row's value, as the filter's refresh takes it: the filter is
  // this one comparison.
  f.RefreshConstant(*e->Right, e->Left, static_cast<uint32_t>(q.LocaleCode), &TOVDBQueryManager::FetchFilterColumnValue,
                    &q);
  const bool unindexed = f.OptimizeLevel() == kOptimizeNone && e->OptimizeLevel == kOptimizeNone;
  if (!unindexed && (f.OptimizeLevel() != kOptimizeFull || e->OptimizeLevel != kOptimizeFull)) return false;
  // A copy, or a record left unread, stands for a read from the data cache,
  // which looks for no other session's change: not under strict change
  // detection, which looks at every read, nor for computed columns,
  // computed at every read.
  const bool asCached = !cursor.HasComputedColumns() && !cursor.Database().StrictChangeDetection();
  if (RightRowsUnread < 0) RightRowsUnread = asCached && !RightTableReadElsewhere() ? 1 : 0;
  const bool unread = RightRowsUnread == 1;
  if (unindexed) return TakeValueMapRows(cursor, f, unread);
  TKeyRecords* key = KeyRecords(cursor, *e, unread);
  if (!key) return false;
  RightTable->KeyedRows = &key->Records;
  RightTable->KeyedCopies = asCached && !key->Copies.empty() ? &key->Copies : nullptr;
  RightTable->KeyedUnread = unread;
  RightTable->KeyedAt = -1;
  ++q.JoinKeySearches;
  if (unread) ++q.UnreadJoinSearches;
  return true;
}

bool TOVDBJoin::TakeValueMapRows(TOVDBCursor& cursor, TOVDBFilter& filter, bool unread) {
  // The walk over the filter's set gives its records ascending in physical
  // order only; records left unread show no order.
  if (!unread && cursor.ActiveIndex() != kPhysicalOrder) return false;
  const std::vector<int32_t>* records = cursor.ValueMapRecords(filter);
  if (!records) return false;
  TOVDBQueryManager& q = *RightTable->Owner;
  RightTable->KeyedRows = records;
  RightTable->KeyedCopies = nullptr;
  RightTable->KeyedUnread = unread;
  RightTable->KeyedAt = -1;
  RightTable->KeyedReadAhead =
      RecordsStayCached(cursor) ? std::max(1, kKeyedReadBytes / std::max<int32_t>(cursor.GetRecordSize(), 1)) : 1;
  ++q.JoinKeySearches;
  if (unread) ++q.UnreadJoinSearches;
  return true;
}

bool TOVDBJoin::RightTableReadElsewhere() const {
  const TOVDBSourceTable* right = RightTable;
  const TOVDBQueryManager& q = *right->Owner;
  if (right->RowCondition || right->Joins.Count() > 0 || q.SubQueries.Count() > 0 || q.LiveResult ||
      q.ResultFields.Count() == 0)
    return true;
  for (const TOVDBTypedList<TOVDBResultField>* fields : {&q.ResultFields, &q.HiddenAggregateFields})
    for (int32_t i = 0; i < fields->Count(); ++i) {
      const TOVDBResultField* f = fields->Get(i);
      // A "*" not yet made into the tables' columns reads them all.
      const bool star = f->ColumnName() == "*" && f->AggregateKind == AGGREGATE_NONE;
      if (star || f->SourceTable == right || TreeReads(f->Expression, right)) return true;
    }
  for (int32_t i = 0; i < q.OrderByFields.Count(); ++i)
    if (TreeReads(q.OrderByFields[i]->Expression, right)) return true;
  for (int32_t i = 0; i < q.GroupByFields.Count(); ++i)
    if (TreeReads(q.GroupByFields[i]->Expression, right)) return true;
  for (const TOVDBExprToken* tree :
       {q.WhereCondition, q.HavingCondition, q.JoinedRowCondition, q.CandidateRowCondition})
    if (TreeReads(tree, right)) return true;
  for (int32_t i = 0; i < q.JoinExpressions.Count(); ++i)
    if (TreeReads(q.JoinExpressions[i]->Condition, right)) return true;
  for (int32_t i = 0; i < q.SourceTables.Count(); ++i) {
    const TOVDBSourceTable* t = q.SourceTables[i];
    if (TreeReads(t->RowCondition, right)) return true;
    for (int32_t j = 0; j < t->Joins.Count(); ++j)
      if (t->Joins[j] != this && TreeReads(t->Joins[j]->Condition, right)) return true;
  }
  return false;
}

void TOVDBJoin::ForgetKeys() {
  keyValues_.Clear();
  keyRows_.clear();
  copiedRecords_ = 0;
  std::fill(shortKeys_.begin(), shortKeys_.end(), TShortKey{});
}

TOVDBJoin::TKeyRecords* TOVDBJoin::KeyRecords(TOVDBCursor& cursor, const TOVDBExprToken& equality, bool unread) {
  // Another session's change seen by a read drops what was found before.
  const std::array<int32_t, 3> stamp = cursor.ChangeCounts();
  if (stamp != keyRowsStamp_) {
    ForgetKeys();
    keyRowsStamp_ = stamp;
  }
  // In physical order the walk gives a key range's records ascending; in
  // an index's order only a single record is the same walk. Records read
  // one by one are read well only from a cache that keeps them all.
  const bool listed = cursor.ActiveIndex() == kPhysicalOrder && RecordsStayCached(cursor);
  // Records left unread are only counted: their order does not show.
  const bool whole = listed || unread;
  // Its neighbours stay in the cache for the later values.
  RightTable->KeyedReadAhead = listed ? std::max(1, kKeyedReadBytes / std::max<int32_t>(cursor.GetRecordSize(), 1)) : 1;
  const TOVDBExprToken& value = *equality.Right;
  const auto size = static_cast<uint32_t>(value.IsNull ? 0 : std::max(value.DataSize, 0));
  // A value of at most 8 bytes keys its slot by its bytes, zero-filled.
  TShortKey* shortKey = nullptr;
  if (size <= sizeof(uint64_t) && value.BufferSize() >= static_cast<int32_t>(size)) {
    if (shortKeys_.empty()) shortKeys_.resize(kShortKeySlots);
    const uint64_t bits = ShortKeyBits(value.Value(), size);
    const auto s = static_cast<uint8_t>(size);
    shortKey = &shortKeys_[ShortKeySlot(bits, value.DataType, s)];
    TKeyRecords* met = shortKey->Rows;
    if (met && shortKey->Bits == bits && shortKey->Type == value.DataType && shortKey->Size == s &&
        shortKey->IsNull == value.IsNull && !(whole && !met->Complete)) {
      if (met->Records.size() > 1 && !whole) return nullptr;
      return met;
    }
    *shortKey = {bits, value.DataType, s, value.IsNull, nullptr};
  }
  keyProbe_.assign(1, static_cast<char>(value.IsNull ? 0 : 1));
  keyProbe_ += static_cast<char>(value.DataType);
  // The size keeps a value apart from a longer one that ends in zeros.
  keyProbe_.append(reinterpret_cast<const char*>(&size), sizeof size);
  if (size > 0) keyProbe_.append(reinterpret_cast<const char*>(value.Value()), size);
  EndKey(keyProbe_);
  size_t at = keyValues_.Lookup(keyProbe_);
  if (at == TKeyTable::kNone || (whole && !keyRows_[at].Complete)) {
    TKeyRecords key;
    bool indexed = false;
    cursor.WithConditionIndex(equality.Left->FieldNumber, equality.IgnoreCase, [&](bool served) {
      if (!(indexed = served)) return;
      if (!whole) {
        int32_t first[2] = {};
        const int32_t n = EqualKeyRecords(cursor, *equality.Left, value, keyStart_, keyEnd_, first, 2);
        key.Complete = n < 2;
        key.Records.assign(first, first + n);
        return;
      }
      // One search into room for every record, kept across values: only
      // the found ones are copied.
      const auto room = static_cast<size_t>(std::max(cursor.GetPhysicalRecordCount(), 8));
      if (keyScratch_.size() < room) keyScratch_.resize(room);
      const int32_t n = EqualKeyRecords(cursor, *equality.Left, value, keyStart_, keyEnd_, keyScratch_.data(),
                                        static_cast<int32_t>(room));
      key.Records.assign(keyScratch_.begin(), keyScratch_.begin() + n);
      key.Complete = true;
    });
    if (!indexed) return nullptr;
    std::sort(key.Records.begin(), key.Records.end());
    const auto found = static_cast<int64_t>(key.Records.size());
    if (listed && !unread && found > 0 && copiedRecords_ + found <= cursor.GetPhysicalRecordCount()) {
      key.Copies.resize(key.Records.size());
      copiedRecords_ += found;
    }
    if (at != TKeyTable::kNone) {
      keyRows_[at] = std::move(key);
    } else {
      if (keyValues_.Size() >= kMaxKeptJoinKeys) {
        const TShortKey kept = shortKey ? *shortKey : TShortKey{};
        ForgetKeys();
        if (shortKey) *shortKey = kept;
      }
      at = keyValues_.Find(keyProbe_).first;
      keyRows_.push_back(std::move(key));
    }
  }
  TKeyRecords& key = keyRows_[at];
  if (shortKey) shortKey->Rows = &key;
  if (key.Records.size() > 1 && !whole) return nullptr;
  return &key;
}

void TOVDBJoin::WriteRowConditionPlan() {
  if (!RightTable->RowCondition || PlanWritten) return;
  TOVDBQueryManager& q = *RightTable->Owner;
  if (q.PlanEnabled()) {
    q.WritePlanLine("The expression:");
    q.WritePlanLine("");
    q.WritePlanLine(ExprToText(RightTable->RowCondition));
    q.WritePlanLine("");
    q.WritePlanLine(std::string("is ") + OptimizeLevelName(0));
    q.WritePlanLine("");
  }
  PlanWritten = true;
}

}  // namespace ov::dbengine
