// Cursor filters: parsing and checking filter texts, the list of filters
// and their activation, the record set made of the range's and the active
// filters' sets, the sorted key list of a small set, and the column reader
// of the expression evaluator.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/expr/expr_evaluator.h"
#include "dbengine/expr/expr_folding.h"
#include "dbengine/expr/expr_parser.h"
#include "dbengine/expr/expr_verifier.h"
#include "dbengine/expr/expr_visitors.h"
#include "dbengine/expr/expr_wire.h"

namespace ov::dbengine {

namespace {

// Lets a unique_ptr free a whole tree, so a raise during parsing, verifying or folding does not
// leak it.
struct TTreeDeleter {
  void operator()(TOVDBExprToken* n) const { FreeExprTree(n); }
};
using TTreeGuard = std::unique_ptr<TOVDBExprToken, TTreeDeleter>;

constexpr const char* kFilterContext = "filter expression";

// One callback object serves all evaluations. The owner is cast without a check, so whoever passes
// this reader to the evaluator must pass a TOVDBCursor as owner.
const TOVDBColumnValueCallback& ColumnReader() {
  static const TOVDBColumnValueCallback reader = [](TOVDBBaseObject* owner, void* record, TOVDBExprToken& column) {
    static_cast<TOVDBCursor*>(owner)->GetFilterColumnValue(record, column);
  };
  return reader;
}

// Relies on the comparison codes lying next to each other from OP_EQUAL to OP_LESS_EQUAL.
bool IsComparisonCode(uint8_t op) { return op >= OP_EQUAL && op <= OP_LESS_EQUAL; }

// A function whose value can differ between two evaluations of one record.
bool IsUnsteadyFunction(uint8_t op) {
  // Aggregates count as unsteady through the default branch. A function whose result can change
  // but is not listed here would let ApplyFilterWith copy a set that no longer fits.
  switch (op) {
    case FUNC_RAND: case FUNC_CURRENT_DATE: case FUNC_CURRENT_TIME: case FUNC_CURRENT_TIMESTAMP:
    case FUNC_CURRENT_GUID: case FUNC_CUSTOM: case FUNC_LASTAUTOINC: case FUNC_IDENT_CURRENT:
    case FUNC_TEXTSEARCH: case FUNC_TEXTOCCURS:
      return true;
    default:
      return IsAggregateCode(op);
  }
}

// The condition's wire form: two conditions with the same form pass the
// same records of the same table. Empty when the condition holds a value
// that can change between two scans (a clock, a generator, a custom
// function, a sub-tree evaluated again, a supplied value, a column that is
// not the table's) or a constant shorter than its size.
std::string ConditionForm(TOVDBExprToken* root) {
  // An argument list with a null entry also rules the form out.
  const bool unsteady = ExprAnyNode(root, [](const TOVDBExprToken& n) {
    return n.FoldedSource || n.Kind == EXPR_SUPPLIED || (n.Kind == EXPR_FUNCTION && IsUnsteadyFunction(n.OpCode)) ||
           (n.Kind == EXPR_COLUMN && n.FieldNumber <= 0) ||
           (n.Kind == EXPR_CONSTANT && n.DataSize > 0 && n.BufferSize() < n.DataSize) ||
           std::find(n.Arguments.begin(), n.Arguments.end(), nullptr) != n.Arguments.end();
  });
  if (unsteady) return {};
  std::vector<uint8_t> block;
  WriteExprTree(root, block);
  // The string is only a container for bytes and may hold zeros; comparing forms with == covers
  // their full length.
  return {block.begin(), block.end()};
}

}  // namespace

// ---- Expressions ----

TOVDBExprToken* TOVDBCursor::ParseFilterExpression(std::string_view text) {
  // Returns a tree that the caller owns. NextToken has to load the first token before ParseOr. The
  // whole text must be used up: in "A = 1 )" the expression ends before the bracket, so the end
  // test raises and the guard frees the tree.
  TOVDBExprParser parser(this);
  parser.ErrorCode = OVDB_INVALIDFILTER;
  parser.ErrorDatabaseName = database_.GetDatabaseName();
  parser.ErrorTableName = GetMessageTableName();
  parser.Context = kFilterContext;
  parser.CurrentOwner = this;
  parser.SetText(text, 1, 1);
  parser.NextToken();
  TTreeGuard tree(parser.ParseOr(kFilterParseOptions));
  if (!parser.IsToken(TOKEN_END)) parser.ExpectedError("end of expression", false);
  return tree.release();
}

void TOVDBCursor::VerifyFilterExpression(TOVDBExprToken* tree) {
  TOVDBExprVerifier verifier(this);
  verifier.ErrorCode = OVDB_INVALIDFILTER;
  verifier.ErrorDatabaseName = database_.GetDatabaseName();
  verifier.ErrorTableName = GetMessageTableName();
  verifier.Context = kFilterContext;
  // Names are looked up in the cursor's columns, without regard to case or surrounding blanks. The
  // column's Position goes into the node because ReadFilterColumn later finds the column by that
  // number. Returning false leaves an unknown name to the verifier.
  verifier.SetColumnResolver(this, [this](TOVDBBaseObject*, TOVDBExprToken* node) {
    const std::string_view wanted = TrimBlanks(node->Name);
    for (const TOVDBFieldInfo& f : columns_) {
      if (CompareTextIgnoreCase(TrimBlanks(FieldName(f)), wanted) != 0) continue;
      node->FieldNumber = f.Position;
      node->DataType = f.DataType;
      node->SubType = f.SubType;
      node->SetDataSize(f.StoredSize);
      node->Scale = f.StoredScale;
      return true;
    }
    return false;
  });
  verifier.Verify(tree, true, true);
  // A bare number column such as Qty is refused here, while Qty > 5 passes.
  if (tree->DataType != FIELD_BOOLEAN) verifier.RaiseAtNode(tree, "filter expression must be a boolean expression");
}

// Puts the column on the left of a single comparison, looking through any NOTs above it. For 5 <
// Qty, the swap alone would give Qty < 5, which is another condition; mirroring the operator then
// gives Qty > 5. Comparisons below AND or OR stay as written.
void TOVDBCursor::NormalizeFilterComparisons(TOVDBExprToken* tree) {
  TOVDBExprToken* n = tree;
  while (n && n->Kind == EXPR_UNARY && n->OpCode == OP_NOT) n = n->Left;
  if (!n || n->Kind != EXPR_BINARY || !IsComparisonCode(n->OpCode)) return;
  if (!ExprReferencesColumn(n->Left) && ExprReferencesColumn(n->Right)) {
    SwapOperands(*n);
    MirrorComparison(*n);
  }
}

void TOVDBCursor::GetFilterColumnValue(const void* record, TOVDBExprToken& column) {
  ReadFilterColumn(static_cast<const uint8_t*>(record), column);
}

// Fills a column node from a record buffer, for the evaluator and also for the constants that
// LocateByScan builds. The node's FieldNumber must hold a column position. Without a record, a
// column other than a BLOB becomes null with zeroed bytes.
void TOVDBCursor::ReadFilterColumn(const uint8_t* record, TOVDBExprToken& column) {
  const TOVDBFieldInfo& f = FieldDefinitionByNumber(column.FieldNumber);
  if (!column.SourceTable) column.SourceTable = this;
  if (f.DataType == FIELD_BLOB) return ReadBlobForExpression(f, record, column);
  // The node's buffer is set up only when its size does not fit, so a scan over many records keeps
  // using the same one.
  if (column.BufferSize() < f.StoredSize || column.DataSize != f.StoredSize) column.SetDataSize(f.StoredSize);
  if (!record) {
    column.IsNull = true;
    std::memset(column.Value(), 0, f.StoredSize);
    return;
  }
  column.IsNull = record[f.Offset] == 0;
  std::memcpy(column.Value(), record + f.Offset + 1, f.StoredSize);
}

// A null result counts as not passing, so a comparison that comes out null excludes the record.
// The cast only satisfies the evaluator's signature; the column reader takes the record as const
// again.
bool TOVDBCursor::EvaluateForFilter(TOVDBExprToken* condition, const uint8_t* record) {
  EvaluateExpr(condition, const_cast<uint8_t*>(record), this, locale_, ColumnReader());
  return !condition->IsNull && condition->ValueAs<int16_t>() != 0;
}

// ---- The list ----

TOVDBFilter* TOVDBCursor::FindFilter(int32_t handle) const {
  for (const auto& f : filters_)
    if (f->Handle == handle) return f.get();
  return nullptr;
}

// Raises for an unknown handle, where FindFilter returns null; AddFilter needs the latter to look
// for a free handle.
TOVDBFilter& TOVDBCursor::GetFilter(int32_t handle) {
  TOVDBFilter* f = FindFilter(handle);
  if (!f) Raise(OVDB_NOSUCHFILTER);
  return *f;
}

bool TOVDBCursor::HasActiveCallbackFilter() const {
  return std::any_of(filters_.begin(), filters_.end(), [](const auto& f) { return f->Active() && f->IsCallback(); });
}

// Has to run after the filters' active flags change and before the sets are combined, since
// CombineFilterSets does nothing unless BitmapNavigation is on. Without a tree there is nothing to
// update.
void TOVDBCursor::UpdateSetNavigation() {
  if (!tree_) return;
  PlaceListStep();
  const bool any = std::any_of(filters_.begin(), filters_.end(), [](const auto& f) { return f->Active(); });
  tree_->Position.BitmapNavigation = any || activeIndex_ == kPhysicalOrder;
}

// Adds a filter from a text, a ready expression or a callback, in that order of preference with an
// expression put before its text. The new filter selects nothing until ActivateFilter is called.
// noPartialCompare and caseInsensitive act only while a text is folded; a ready expression must
// carry such settings in its own nodes.
int32_t TOVDBCursor::AddFilter(void* context, std::string_view text, bool noPartialCompare, bool caseInsensitive,
                               bool computeCosts, bool refineEarlier, TOVDBRecordFilterCallback callback,
                               bool ownsExpression, TOVDBExprToken* expression) {
  // An expression handed over is guarded from the first line, so it is freed even when the limit
  // check below raises.
  TTreeGuard owned(expression && ownsExpression ? expression : nullptr);
  if (filters_.size() >= static_cast<size_t>(kMaxFilters)) Raise(OVDB_INTERNALLIMIT);
  std::unique_ptr<TOVDBFilter> filter;
  if (!text.empty() || expression) {
    TOVDBExprToken* tree = expression;
    bool owns = ownsExpression;
    if (!expression) {
      TTreeGuard parsed(ParseFilterExpression(text));
      VerifyFilterExpression(parsed.get());
      NormalizeFilterComparisons(parsed.get());
      // The folded tree must be separate from the parsed one, because parsed still frees its own
      // tree at the end of this block.
      owned.reset(FoldConstantSubtrees(parsed.get(), this, ColumnReader(), noPartialCompare, caseInsensitive, locale_));
      tree = owned.get();
      owns = true;
    }
    filter = std::make_unique<TOVDBFilter>(*this, nullptr, nullptr, computeCosts, refineEarlier, owns, tree,
                                           std::string(text));
    // The guard lets go only after the filter exists. If constructing it raised, the tree would
    // still be freed here.
    if (owns) (void)owned.release();
  } else if (callback) {
    filter = std::make_unique<TOVDBFilter>(*this, std::move(callback), context, computeCosts, refineEarlier, false,
                                           nullptr, std::string());
  } else {
    Raise(OVDB_INVALIDFILTER, "invalid filter specified");
  }
  // This runs before the filter enters the list, so a failure leaves the list unchanged.
  if (remote_)
    RemoteAddFilter(*filter, ownsExpression || !expression, computeCosts);
  else
    InReadBracket([&] { filter->ComputeOptimizeLevel(); });
  // Takes the lowest free handle: with 1, 2 and 4 in use the new one is 3. Counting starts at 1
  // because 0 means all filters in the calls that take a handle.
  int32_t handle = 1;
  while (FindFilter(handle)) ++handle;
  filter->Handle = handle;
  auto at = filters_.end();
  // Filters that refine earlier ones stay at the end of the list. Adding plain B to A, R gives A,
  // B, R, so R can start from the sets of both when all are evaluated in order.
  if (!refineEarlier)
    at = std::find_if(filters_.begin(), filters_.end(), [](const auto& f) { return f->RefineEarlier(); });
  filters_.insert(at, std::move(filter));
  return handle;
}

void TOVDBCursor::DropFilter(int32_t handle) {
  int32_t serverHandle = 0;
  if (handle == 0) {
    filters_.clear();
  } else {
    auto it = std::find_if(filters_.begin(), filters_.end(), [&](const auto& f) { return f->Handle == handle; });
    if (it == filters_.end()) Raise(OVDB_NOSUCHFILTER);
    // Read before the erase, which destroys the filter. When all filters are dropped the server
    // handle stays 0.
    serverHandle = (*it)->ServerHandle;
    filters_.erase(it);
  }
  // On a closed cursor only the list changes; there are no sets or position to bring up to date.
  if (!isOpen_) return;
  if (remote_) return RemoteFilterCall(REQUEST_DROPFILTER, serverHandle);
  UpdateSetNavigation();
  RecombineFilterSets();
}

// The record set again from the kept sets (no filter evaluated).
void TOVDBCursor::RecombineFilterSets() {
  InReadBracket([&] {
    tree_->ComputeRangeBounds();
    // CombineFilterSets builds its result inside RecordBitmap, so in physical order that set may
    // still be narrowed by a filter that is now gone. It is rebuilt in full first, because with no
    // filter left the combining step keeps it as it stands.
    if (tree_->Position.BitmapNavigation && activeIndex_ == kPhysicalOrder) RebuildRecordSet();
    if (tree_->Position.RangeActive && tree_->Position.BitmapNavigation) BuildRangeBitmap();
    CombineFilterSets();
    BuildFilterKeyList();
    Reposition();
  });
}

// Handle 0 activates all filters. With a single handle only that filter is evaluated, and the
// others contribute the sets they already hold. A remote cursor just sets its local flags and
// passes the request on.
void TOVDBCursor::ActivateFilter(int32_t handle) {
  TOVDBFilter* one = handle == 0 ? nullptr : &GetFilter(handle);
  if (remote_) {
    for (auto& f : filters_)
      if (!one || f.get() == one) f->Activate();
    return RemoteFilterCall(REQUEST_ACTIVATEFILTER, one ? one->ServerHandle : 0);
  }
  // Has to be read before UpdateSetNavigation changes it. If the cursor was not navigating by set
  // until now, the range's set may not have been built yet.
  const bool wasNavigating = tree_->Position.BitmapNavigation;
  for (auto& f : filters_)
    if (!one || f.get() == one) f->Activate();
  UpdateSetNavigation();
  const auto started = std::chrono::steady_clock::now();
  InReadBracket([&] {
    tree_->ComputeRangeBounds();
    if (!wasNavigating && tree_->Position.RangeActive) BuildRangeBitmap();
    if (one)
      ApplyFilter(*one);
    else
      EvaluateAllFilters();
    // The time covers the range bounds and the evaluation, but not the combining, the key list or
    // the repositioning.
    filterTime_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    CombineFilterSets();
    BuildFilterKeyList();
    Reposition();
  });
}

// The flags change first, then the remaining sets are combined again; no condition is evaluated.
// An unknown handle raises before any flag changes.
void TOVDBCursor::DeactivateFilter(int32_t handle) {
  TOVDBFilter* one = handle == 0 ? nullptr : &GetFilter(handle);
  for (auto& f : filters_)
    if (!one || f.get() == one) f->Deactivate();
  if (remote_) return RemoteFilterCall(REQUEST_DEACTIVATEFILTER, one ? one->ServerHandle : 0);
  UpdateSetNavigation();
  RecombineFilterSets();
}

void TOVDBCursor::RefreshFilterSubQueries(int32_t handle, uint32_t locale, const TOVDBColumnValueCallback& callback,
                                          TOVDBBaseObject* owner) {
  RefreshFilter(handle, locale, callback, owner, false);
}

void TOVDBCursor::RefreshFilterCount(int32_t handle, uint32_t locale, const TOVDBColumnValueCallback& callback,
                                     TOVDBBaseObject* owner) {
  RefreshFilter(handle, locale, callback, owner, true);
}

// Refreshes the filter's sub-queries, then tries to derive its set from the value map and falls
// back to a normal evaluation when that is not possible. The other filters' sets are reused.
void TOVDBCursor::RefreshFilter(int32_t handle, uint32_t locale, const TOVDBColumnValueCallback& callback,
                                TOVDBBaseObject* owner, bool countOnly) {
  TOVDBFilter& f = GetFilter(handle);
  ++filterRefreshes_;
  InReadBracket([&] {
    f.RefreshSubQueries(locale, callback, owner);
    if (!ApplyFilterFromValueMap(f)) ApplyFilter(f);
    CombineFilterSets();
    BuildFilterKeyList();
    // In an index's order the search for the last record's place steps
    // over the keys that do not pass, up to the whole index.
    if (!countOnly || activeIndex_ == kPhysicalOrder || !tree_->Position.BitmapNavigation) return Reposition();
    // The count is held across ResetPosition and put back afterwards. This path gives up the old
    // place in the table, so a caller that needs the position must not ask for the count only.
    const int32_t count = filteredCount_;
    ResetPosition();
    filteredCount_ = count;
    ReadCurrentRecord(kDirectionNone);
  });
}

// ---- Sets ----

void TOVDBCursor::BuildRangeBitmap() {
  rangeSet_.Clear();
  rangeSet_.Size = GetPhysicalRecordCount();
  if (activeIndex_ == kPhysicalOrder || !tree_->Position.RangeActive) return;
  BuildKeyRangeBitmap(tree_->Position.RangeStartKey.data(), tree_->Position.RangeEndKey.data(), rangeSet_);
}

// Builds one filter's own set. Mode 0 tests the whole table; kScanMembers tests only records
// already in filter.Set, which is first filled from the range or from earlier filters. With a
// range of 200 records in a table of 10000, the set starts with those 200 as candidates.
// rangeReady says that rangeSet_ is already up to date.
void TOVDBCursor::ApplyFilterWith(TOVDBFilter& filter, bool rangeReady) {
  if (!filter.Active()) return;
  const int32_t physical = GetPhysicalRecordCount();
  // Cleared at the start so that a scan that raises, or one limited to candidates, never leaves a
  // form behind. Such a set lacks records that a whole scan would find and must not be copied to
  // another filter.
  filter.BuiltForm.clear();
  filter.Set.Clear();
  filter.Set.Size = physical;
  if (GetTotalRecordCount() == 0) return;
  tree_->Position.RecordBitmap.Size = physical;
  int mode = 0;
  if (tree_->Position.RangeActive && activeIndex_ != kPhysicalOrder) {
    if (!rangeReady) BuildRangeBitmap();
    filter.Set.Assign(rangeSet_);
    mode = kScanMembers;
  }
  // Only active filters ahead of this one in the list count, and their sets must already be built.
  // A fully optimized filter skips this step.
  if (filter.OptimizeLevel() != kOptimizeFull && filter.RefineEarlier()) {
    for (const auto& g : filters_) {
      if (g.get() == &filter) break;
      if (!g->Active()) continue;
      if (mode == 0) {
        filter.Set.Assign(g->Set);
        mode = kScanMembers;
      } else {
        filter.Set.IntersectWith(g->Set);
      }
    }
  }
  if (mode == 0 && filter.Expression()) {
    // A set built by a whole scan of an equal condition at the same table
    // state is the set this scan would build.
    std::string form = ConditionForm(filter.Expression());
    // The check the scan's first read makes: another's change shows in the
    // counts.
    if (!form.empty()) (void)TableChanged();
    const std::array<int32_t, 3> counts = ChangeCounts();
    // Form, change counts, locale and size all have to agree. If a second filter has the same
    // condition as an active one and the table has not changed, it copies that set and
    // filterEvaluations_ does not grow.
    const auto equal = std::find_if(filters_.begin(), filters_.end(), [&](const auto& g) {
      return !form.empty() && g.get() != &filter && g->Active() && !g->IsCallback() && g->BuiltForm == form &&
             g->BuiltCounts == counts && g->BuiltLocale == locale_ && g->Set.Size == physical;
    });
    if (equal != filters_.end()) {
      filter.Set.Assign((*equal)->Set);
    } else {
      ++filterEvaluations_;
      filter.Evaluate(mode);
    }
    // Recorded only after the set is complete.
    filter.BuiltForm = std::move(form);
    filter.BuiltCounts = counts;
    filter.BuiltLocale = locale_;
    return;
  }
  ++filterEvaluations_;
  filter.Evaluate(mode);
}

void TOVDBCursor::ApplyFilter(TOVDBFilter& filter) { ApplyFilterWith(filter, false); }

// The range's set is built once and shared by all filters. Going through the list in order
// matters, because a refining filter reads the sets of those before it.
void TOVDBCursor::EvaluateAllFilters() {
  if (!tree_->Position.BitmapNavigation || GetTotalRecordCount() == 0) return;
  tree_->Position.RecordBitmap.Size = GetPhysicalRecordCount();
  BuildRangeBitmap();
  for (auto& f : filters_) ApplyFilterWith(*f, true);
}

// Intersects the range's set with those of the active filters: a range of {2, 3, 5, 8} and a
// filter set of {3, 4, 8} give {3, 8} and a count of 2. Each filter keeps its own set, so dropping
// one later needs no new evaluation.
void TOVDBCursor::CombineFilterSets() {
  TOVDBCursorPosition& p = tree_->Position;
  if (!p.BitmapNavigation) return;
  const int32_t total = GetTotalRecordCount();
  if (total == 0) {
    filteredCount_ = 0;
    return;
  }
  const bool range = p.RangeActive && activeIndex_ != kPhysicalOrder;
  // Built in place: the nodes of the last set are used again.
  TOVDBSparseBitmap& set = p.RecordBitmap;
  bool any = false;
  if (range) {
    set.Assign(rangeSet_);
    any = true;
  }
  bool filtered = false;
  for (const auto& f : filters_) {
    if (!f->Active()) continue;
    filtered = true;
    if (!any)
      set.Assign(f->Set);
    else
      set.IntersectWith(f->Set);
    any = true;
  }
  if (!any) {
    // Physical order without filters: every live record, kept by the hooks.
    filteredCount_ = total;
    return;
  }
  set.Size = GetPhysicalRecordCount();
  const int32_t members = p.RecordBitmap.Count();
  // A count that involves a range is capped at the number of live records; a count from filters
  // alone is taken as it is.
  filteredCount_ = range || !filtered ? std::min(members, total) : members;
  // A key list follows the set (after a record change).
  if (filterKeys_) BuildFilterKeyList();
}

void TOVDBCursor::BuildFilterKeyList() {
  TOVDBCursorPosition& p = tree_->Position;
  // The position's pointer is cleared before the list it points to is destroyed.
  p.FilterKeys = nullptr;
  filterKeys_.reset();
  listSteps_ = true;
  if (activeIndex_ == kPhysicalOrder || !p.BitmapNavigation || p.RangeActive) return;
  const int32_t physical = GetPhysicalRecordCount();
  if (GetTotalRecordCount() == 0 || filteredCount_ == 0) return;
  const int64_t threshold = GetEngineManager()->Settings.TableFilterIndexThreshhold;
  // The threshold is a percentage of the physical records. With 10 and 5000 records the right side
  // is 50000, so 500 passing records still get a list and 501 do not. The 64-bit product matters:
  // 30 million records times 100 no longer fits in 32 bits.
  if (static_cast<int64_t>(filteredCount_) * 100 > threshold * physical) return;
  const int32_t kl = tree_->ActiveIndex().KeyLength;
  // The records are read when a search or navigation first needs the keys,
  // from the record set as it is then.
  filterKeys_ = std::make_unique<TOVDBFilterKeys>(activeIndex_, kl, [this, kl](TOVDBFilterKeys& keys) {
    std::vector<uint8_t> key(kKeyBufferSize);
    ReadSetRecords(tree_->Position.RecordBitmap, [&](int32_t number, const uint8_t* record) {
      BuildKey(record, key.data());
      keys.Add(key.data(), number);
    });
    // Sorting with the index's own comparison puts the keys in the order that the index would give
    // them.
    keys.Sort([&](const uint8_t* a, const uint8_t* b) { return tree_->CompareKeys(a, b, kl); });
  });
  p.FilterKeys = filterKeys_.get();
}

}  // namespace ov::dbengine

namespace ov::dbengine {

// ---- Locate without a fitting index ----

bool TOVDBCursor::LocateByScan(int fieldCount, const uint16_t* fieldNumbers, uint16_t partialLength,
                               bool caseInsensitive, const uint8_t* values, uint8_t* record) {
  // One equality per column, joined left to right by AND.
  TTreeGuard tree;
  // The tree grows to the left: columns a, b, c give (a AND b) AND c. A raise for an unknown
  // column frees what is built so far through the guard. With no columns the tree stays empty and
  // AddFilter refuses it.
  for (int j = 0; j < fieldCount; ++j) {
    const TOVDBFieldInfo* column = nullptr;
    for (const TOVDBFieldInfo& f : columns_)
      if (f.FieldNumber == fieldNumbers[j]) column = &f;
    if (!column) Raise(OVDB_OUTOFRANGE, std::to_string(fieldNumbers[j]));
    const bool text = column->DataType == FIELD_STRING;
    const bool last = j == fieldCount - 1;
    auto compare = std::make_unique<TOVDBExprToken>();
    // Only text can ignore case, and only the last column can match partially. For two text
    // columns with partialLength 3 and case respected, the first gets a plain equality and the
    // second a compare node with CompareLength 3.
    compare->Kind = text && (caseInsensitive || (last && partialLength != 0)) ? EXPR_COMPARE : EXPR_BINARY;
    compare->OpCode = OP_EQUAL;
    compare->Text = "=";
    compare->DataType = FIELD_BOOLEAN;
    compare->SetDataSize(2);
    compare->Owner = this;
    if (compare->Kind == EXPR_COMPARE) {
      compare->IgnoreCase = caseInsensitive;
      compare->CompareLength = last ? partialLength : 0;
    }
    auto left = std::make_unique<TOVDBExprToken>();
    left->Kind = EXPR_COLUMN;
    left->Name = left->Text = TrimBlanks(FieldName(*column));
    left->FieldNumber = column->Position;
    left->DataType = column->DataType;
    left->SubType = column->SubType;
    left->Scale = column->StoredScale;
    left->SetDataSize(column->StoredSize);
    left->Owner = this;
    auto right = std::make_unique<TOVDBExprToken>();
    right->Kind = EXPR_CONSTANT;
    right->Owner = this;
    // FieldNumber is lent to the constant just so that ReadFilterColumn can find the column, and
    // is zeroed right after. values is laid out like a record buffer, with each value behind its
    // null byte at the column's offset.
    right->FieldNumber = column->Position;
    ReadFilterColumn(values, *right);
    right->FieldNumber = 0;
    right->DataType = right->IsNull ? VALUE_NULL : column->DataType;
    right->SubType = column->SubType;
    right->Scale = column->StoredScale;
    compare->Left = left.release();
    compare->Right = right.release();
    if (!tree) {
      tree.reset(compare.release());
    } else {
      auto both = std::make_unique<TOVDBExprToken>();
      both->Kind = EXPR_BINARY;
      both->OpCode = OP_AND;
      both->Text = "AND";
      both->DataType = FIELD_BOOLEAN;
      both->SetDataSize(2);
      both->Owner = this;
      both->Left = tree.release();
      both->Right = compare.release();
      tree.reset(both.release());
    }
  }
  // Taken before the filter is added, since activating it moves the cursor.
  std::vector<uint8_t> bookmark(static_cast<size_t>(std::max(GetBookmarkSize(), 1)));
  GetBookmark(bookmark.data());
  // Ownership of the tree passes to AddFilter, which frees it if it raises. The new filter joins
  // those already active, so the search sees only records that the current range and filters let
  // through.
  const int32_t handle = AddFilter(nullptr, {}, false, false, true, false, nullptr, true, tree.release());
  bool found = false;
  try {
    ActivateFilter(handle);
    InReadBracket([&] {
      if (GetRecordCount() == 0) return;
      MoveToFirst();
      // The flags left by the move are cleared, so that the test below reflects the search for a
      // passing record.
      tree_->Position.BOF = tree_->Position.EOF_ = false;
      ReadCurrentRecord(kDirectionForward);
      SettleOnPassingRecord(kDirectionForward);
      found = GetRecordCount() > 0 && !(BOF() && EOF_());
      // The record has to be copied now, because DropFilter below repositions the cursor.
      if (found) CopyCurrentRecord(record);
    });
  } catch (...) {
    // Dropping the filter can fail as well; that error is swallowed so the rethrow delivers the
    // first one.
    try {
      DropFilter(handle);
    } catch (const EOVDBEngineError&) {
      // The scan's error is the one that counts.
    }
    throw;
  }
  DropFilter(handle);
  // Only a failed search puts the cursor back where it was; after a hit the bookmark is not used.
  if (!found) SetToBookmark(bookmark.data(), true);
  return found;
}

}  // namespace ov::dbengine
