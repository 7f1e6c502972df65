// Execution of a prepared statement: the plan frame, SELECT with its WHERE
// placement and row generation, the transaction statements, and the local
// Execute of the engine statement.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <tuple>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/text_utils.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/filter.h"
#include "dbengine/cursor/index_tree.h"
#include "dbengine/expr/expr_folding.h"
#include "dbengine/expr/expr_operators.h"
#include "dbengine/expr/expr_text.h"
#include "dbengine/expr/expr_visitors.h"
#include "dbengine/expr/value_conversion.h"
#include "dbengine/sql/query_manager.h"
#include "dbengine/sql/statement_manager.h"

namespace ov::dbengine {

namespace {

// Contributions to a count column, passed by address to PutConvertedValue as FIELD_INTEGER values
// of 4 bytes, so they have to stay int32_t objects.
const int32_t kZero = 0;
const int32_t kOne = 1;
const std::string kDoubleRule(80, '=');
const std::string kSingleRule(80, '-');

std::string TrimRight(const std::string& s) {
  size_t n = s.size();
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r' || s[n - 1] == '\n')) --n;
  return s.substr(0, n);
}

const char* SetOperationName(uint8_t op) {
  switch (op) {
    case SETOP_UNION: return "UNION";
    case SETOP_UNION_ALL: return "UNION ALL";
    case SETOP_INTERSECT: return "INTERSECT";
    case SETOP_INTERSECT_ALL: return "INTERSECT ALL";
    case SETOP_EXCEPT: return "EXCEPT";
    case SETOP_EXCEPT_ALL: return "EXCEPT ALL";
    default: return "";
  }
}

// The general floating format with 15 significant digits.
std::string GeneralFloat(double v) {
  // Fifteen digits with sign, point and exponent, as in -1.23456789012345E-308, take 22
  // characters, so the buffer holds any double.
  char text[40];
  std::snprintf(text, sizeof text, "%.15G", v);
  return text;
}

}  // namespace

void ReadResultValue(TOVDBCursor& cursor, const uint8_t* row, int column, TOVDBExprToken& value) {
  const TOVDBFieldInfo& f = cursor.GetFieldDefinition(column);
  value.DataType = f.DataType;
  value.SubType = f.SubType;
  value.Scale = f.StoredScale;
  // Type and size are taken from the column at each call, so one token can serve columns of
  // different types in turn. The size is at least 1, also for a column stored with size 0.
  value.SetDataSize(std::max<int32_t>(f.StoredSize, 1));
  // The value and a terminator after it: bytes past those are never read.
  std::memset(value.Value(), 0, static_cast<size_t>(std::min(value.DataSize + 1, value.BufferSize())));
  bool isNull = false;
  cursor.GetField(column, row, isNull, value.Value());
  value.IsNull = isNull;
}

// ---- The frame ----------------------------------------------------------------------------

bool TOVDBQueryManager::ExecuteStatement(TOVDBCursor*& result) {
  // Sub-queries and set members run first, by recursion, so their results exist when this
  // statement needs them; their plan blocks land between the header and the body of this one, and
  // the time measured includes theirs. A false return means that a query was aborted, while errors
  // leave as exceptions.
  const auto started = std::chrono::steady_clock::now();
  bool completed = true;
  const bool plan = PlanEnabled();
  if (plan) {
    // A member of a UNION or similar operation can have the role of a statement and differ only by
    // its set operation, so both are tested. A query that is both gets the sub-query heading.
    const bool nested = QueryRole != ROLE_STATEMENT || SetOperation != SETOP_NONE;
    WritePlanLine(nested ? kSingleRule : kDoubleRule);
    if (!nested)
      WritePlanLine("SQL statement (Executed with 4.45 Build 5)");
    else if (QueryRole != ROLE_STATEMENT)
      WritePlanLine("Sub-query");
    else
      WritePlanLine(std::string(SetOperationName(SetOperation)) + " query");
    WritePlanLine(nested ? kSingleRule : kDoubleRule);
    WritePlanLine("");
    WritePlanLine(TrimRight(nested ? StatementText : Statement->MaskedStatementText()));
    WritePlanLine("");
  }
  for (TOVDBTypedList<TOVDBQueryManager>* nested : {&SubQueries, &SetMembers})
    for (int32_t i = 0; i < nested->Count(); ++i) {
      TOVDBCursor* ignored = nullptr;
      // An aborted nested query ends the whole statement at once: the closing plan lines are not
      // written, ExecutionSeconds is not updated, and result is left as the caller set it. Execute
      // has set it to null beforehand.
      if (!(*nested)[i]->ExecuteStatement(ignored)) return false;
    }
  // A sub-query alone does not make this an INSERT from a SELECT: the role of the first one
  // decides, and any other role leads to ExecuteInsertValues.
  const bool insertSource = StatementKind == STMT_INSERT && SubQueries.Count() > 0 &&
                            SubQueries.FirstItem()->QueryRole == ROLE_INSERT_SOURCE;

  result = nullptr;
  // SELECT is left out because ExecuteSelect makes this check itself, after its reset.
  if (StatementKind == STMT_INSERT || StatementKind == STMT_UPDATE || StatementKind == STMT_DELETE)
    VerifyBoundValues();
  switch (StatementKind) {
    case STMT_SELECT: completed = ExecuteSelect(result); break;
    case STMT_INSERT:
      if (insertSource)
        completed = ExecuteInsertSelect();
      else
        ExecuteInsertValues();
      break;
    case STMT_UPDATE: completed = ExecuteUpdate(); break;
    case STMT_DELETE: completed = ExecuteDelete(); break;
    case STMT_START_TRANSACTION: {
      TOVDBDatabaseManager* db = Database();
      // Without a database, the transaction statements do nothing and still count as completed.
      if (!db) break;
      if (db->InTransaction())
        RaiseExecutionError("Transaction already in progress for " + db->GetDatabaseName() + " database");
      // An absent table list and an empty one are passed on alike, as a null pointer.
      const bool some = TransactionTables && !TransactionTables->empty();
      db->StartTransaction(false, some ? TransactionTables.get() : nullptr);
      break;
    }
    case STMT_ROLLBACK:
    case STMT_COMMIT: {
      TOVDBDatabaseManager* db = Database();
      if (!db) break;
      if (!db->InTransaction())
        RaiseExecutionError("No transaction in progress for " + db->GetDatabaseName() + " database");
      if (StatementKind == STMT_ROLLBACK)
        db->Rollback(false);
      else
        db->Commit(CommitFlush, true, false);
      break;
    }
    case STMT_BACKUP:
    // Listed so that they do not reach the default branch; nothing is executed for them here.
    case STMT_RESTORE: break;
    default:
      if (IsTableStatementKind(StatementKind)) {
        ExecuteTableStatement();
        break;
      }
      RaiseExecutionError(std::string(StatementKindName(StatementKind)) +
                          " statements cannot be executed by this engine");
  }

  ExecutionSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (plan) {
    if (QueryRole != ROLE_STATEMENT || SetOperation != SETOP_NONE) {
      WritePlanLine(kSingleRule);
      WritePlanLine("");
    } else {
      WritePlanLine(kDoubleRule);
      WritePlanLine(">>>>> " + std::to_string(RowCount) + " rows affected in " + GeneralFloat(ExecutionSeconds) +
                    " seconds");
      WritePlanLine(kDoubleRule);
    }
  }
  return completed;
}

void TOVDBQueryManager::ResetSources(bool keepWhereFilters) {
  for (int32_t i = 0; i < SourceTables.Count(); ++i) {
    TOVDBSourceTable* t = SourceTables[i];
    for (int32_t k = 0; k < t->Joins.Count(); ++k) {
      t->Joins[k]->DropFilter();
      t->Joins[k]->PlanWritten = false;
    }
    // Every filter: the WHERE filters of the last execution among them.
    if (t->Cursor && t->Cursor->FilterCount() > 0 && !keepWhereFilters) t->Cursor->DropFilter(0);
    t->AtEnd = false;
  }
  SubQueryFilterHandle = 0;
  // The entries point to filters and to nodes inside their trees, so they have to go together with
  // the filters; an entry that stayed would refer to a dropped filter.
  if (!keepWhereFilters) {
    PlacedWhereFilters.clear();
    WhereFiltersKept = false;
  }
}

void TOVDBQueryManager::ResetDataStatement(bool keepWhereFilters) {
  CostRecorded = false;
  // PlaceWhereCondition weighs a new filter against this sum, so a sum left from the execution
  // before would distort the choice.
  TotalCost = 0;
  ResetSources(keepWhereFilters);
  HasCandidateRowCondition = false;
  FreeExprTree(CandidateRowCondition);
  // Cleared after the free because the next reset frees this pointer again.
  CandidateRowCondition = nullptr;
}

// ---- WHERE placement ----------------------------------------------------------------------

void TOVDBQueryManager::WriteWhereHeader() {
  if (!PlanEnabled()) return;
  WritePlanLine("WHERE Clause Execution");
  WritePlanLine("----------------------");
  WritePlanLine("");
  if (!NoWhereJoins) {
    WritePlanLine("Optimizer will attempt to move any joins in the WHERE clause into the JOIN clause");
    WritePlanLine(
        "Use the NOWHEREJOINS clause at the end of the SQL statement to force the optimizer to leave the joins in "
        "the WHERE clause so that they are evaluated after the JOIN clause expressions");
    WritePlanLine("");
  }
  if (ExprContainsTextSearch(WhereCondition)) {
    WritePlanLine("NOTE: Optimized TEXTSEARCH() conditions do not use statistics and will show zero (0) for any I/O "
                  "costs");
    WritePlanLine("");
  }
  if (ExprContainsNot(WhereCondition)) {
    WritePlanLine(
        "NOTE: Using a NOT operator will force an optimized condition to be partially-optimized due to the need for "
        "an additional record scan to remove deleted records");
    WritePlanLine("");
  }
}

namespace {

// A condition on the inner side of a LEFT OUTER join must wait for the joined row. With A LEFT
// JOIN B and WHERE B.X = 5, filtering B first would let an A row without a matching B row through
// with NULLs, where the WHERE clause has to remove it.
bool IsOuterJoinTarget(TOVDBQueryManager& q, TOVDBSourceTable* table) {
  return q.MultipleTables && q.HasJoinAncestorOfKind(JOIN_LEFT_OUTER, table);
}

}  // namespace

// Decides for one part of the WHERE clause whether it becomes a filter on the table's cursor or a
// test on each candidate row. The first pass takes the parts an index can help with, the second
// those of level 0; a part that belongs to the other pass is freed and skipped. Live results and
// aggregates read from an index get a filter without that choice. The folded copy is handed to a
// filter or to the candidate condition, or freed here, while the condition itself stays unfolded
// for later executions.
void TOVDBQueryManager::PlaceWhereCondition(bool firstPass, TOVDBExprToken* condition, TOVDBSourceTable* table) {
  if (!condition || !table || !table->Cursor) return;
  const auto fold = [&] {
    return FoldConstantSubtrees(condition, this, &TOVDBQueryManager::FetchSourceColumnValue, true, false,
                                static_cast<uint32_t>(LocaleCode));
  };
  const std::string where = " table (" + table->CorrelationName + ")";
  const auto sentence = [&](const std::string& line) {
    if (!PlanEnabled()) return;
    WritePlanLine("The expression:");
    WritePlanLine("");
    WritePlanLine(ExprToText(condition));
    WritePlanLine("");
    WritePlanLine(line);
    WritePlanLine("");
  };
  const auto perRow = [&](TOVDBExprToken* folded) {
    AddCandidateRowCondition(folded);
    sentence("is " + OptimizeLevelName(0) + " and will be applied to each candidate row in the " + table->TableName +
             where + " as the result set is generated");
  };
  const auto outerRow = [&](TOVDBExprToken* folded) {
    AddCandidateRowCondition(folded);
    sentence("will be applied to each candidate row in the result set as the result set is generated due to the " +
             table->TableName + where + " being the target of an OUTER join");
  };
  // Installed, costed and activated; the handle.
  const auto install = [&](TOVDBExprToken* folded) {
    // The filter is added but not yet active, which lets the caller look at its cost and still
    // drop it. A filter without an expression counts as free.
    TOVDBCursor& cursor = *table->Cursor;
    const int32_t handle = cursor.AddFilter(nullptr, {}, true, false, true, false, nullptr, true, folded);
    const TOVDBFilter& f = cursor.GetFilter(handle);
    const int64_t cost = f.Expression() ? f.Expression()->EstimatedCost : 0;
    const int32_t keys = f.Expression() ? f.Expression()->EstimatedKeys : 0;
    return std::tuple<int32_t, int64_t, int32_t>{handle, cost, keys};
  };
  const auto activate = [&](int32_t handle, int64_t cost, int32_t keys) {
    // From here on the filter's cost is part of the sum that later parts are compared with. The
    // plan sentence is written before the activation, so it describes the filter as installed.
    CostRecorded = true;
    TotalCost += cost;
    const TOVDBFilter& f = table->Cursor->GetFilter(handle);
    sentence(std::string(f.Reordered() ? "has been rewritten and is " : "is ") + OptimizeLevelName(f.OptimizeLevel()) +
             ", covers " + std::to_string(keys) + " rows or index keys, costs " + std::to_string(cost) +
             " bytes, and will be applied to the " + table->TableName + where + " before any joins");
    table->Cursor->ActivateFilter(handle);
  };

  TOVDBExprToken* folded = fold();
  if (ResultIsSourceCursor) MapLiveFilterColumns(folded);
  if (ResultIsSourceCursor || AggregateFromIndex) {
    auto [handle, cost, keys] = install(folded);
    activate(handle, cost, keys);
    return;
  }
  uint8_t level = 0;
  try {
    level = table->Cursor->GetConditionOptimizeLevel(folded, false);
  } catch (...) {
    // The folded tree has not been handed to a filter yet, so this method still owns it.
    FreeExprTree(folded);
    throw;
  }
  if (level != 0) {
    if (!firstPass) {
      FreeExprTree(folded);
    } else if (IsOuterJoinTarget(*this, table)) {
      outerRow(folded);
    } else {
      // Taken before the filter gets the tree, because the filter may reorder its AND chains. In
      // this order the nodes still line up one by one with those of a condition folded at a later
      // execution.
      std::vector<TOVDBPlacedNode> shape = PlacedShape(folded);
      auto [handle, cost, keys] = install(folded);
      PlacedWhereFilters.push_back({condition, table, handle, &table->Cursor->GetFilter(handle), std::move(shape)});
      activate(handle, cost, keys);
    }
    return;
  }
  if (firstPass) {
    FreeExprTree(folded);
    return;
  }
  if (!MultipleTables) return perRow(folded);
  if (IsOuterJoinTarget(*this, table)) return outerRow(folded);
  const bool costed = CostRecorded;
  auto [handle, cost, keys] = install(folded);
  // An un-optimized filter may not cost more than the filters placed before it together. With a
  // total of 4000, one of 3000 is activated and brings the total to 7000, while one of 50000 is
  // dropped and the part is tested row by row. If no cost is recorded yet, the filter is kept.
  if (costed && cost > TotalCost) {
    table->Cursor->DropFilter(handle);
    // Folded again because the first copy went to the filter that was just dropped.
    perRow(fold());
    return;
  }
  activate(handle, cost, keys);
}

// The pass with true has to run before the one with false, since the second weighs its filters
// against the cost the first has summed up.
void TOVDBQueryManager::PlaceWhereConditions(bool firstPass) {
  DistributeWhereConditions(firstPass, [this](bool flag, TOVDBExprToken* condition, TOVDBSourceTable* table) {
    PlaceWhereCondition(flag, condition, table);
  });
}

namespace {

// The nodes of Tree, each before its operands (left, right, arguments).
std::vector<const TOVDBExprToken*> PreOrder(const TOVDBExprToken* tree) {
  std::vector<const TOVDBExprToken*> out;
  std::vector<const TOVDBExprToken*> pending{tree};
  while (!pending.empty()) {
    const TOVDBExprToken* n = pending.back();
    pending.pop_back();
    if (!n) continue;
    out.push_back(n);
    // The stack gives back the last entry first, so arguments go in backwards, then the right
    // operand, then the left: X = 5 comes out as the operator, X, 5. Null operands are dropped
    // when popped and leave no gap in the list.
    for (size_t i = n->Arguments.size(); i-- > 0;) pending.push_back(n->Arguments[i]);
    pending.push_back(n->Right);
    pending.push_back(n->Left);
  }
  return out;
}

// Whether Fresh, a condition folded now, is the placed one but for the
// values of its constants: the filter then computes the same optimisation
// for it. A text constant may change its length.
bool SameFilterShape(const TOVDBExprToken* fresh, const std::vector<TOVDBPlacedNode>& placed) {
  const std::vector<const TOVDBExprToken*> nodes = PreOrder(fresh);
  if (nodes.size() != placed.size()) return false;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const TOVDBExprToken& a = *nodes[i];
    const TOVDBPlacedNode& b = placed[i];
    const TOVDBExprToken& k = *b.Node;
    // The order alone does not fix the shape, as a single operand gives the same list whether it
    // is on the left or the right. The flags stored at placement are compared, not the placed
    // node's present links, which a reordering may have changed. A null argument would be missing
    // from the list, so it counts as a difference.
    if ((a.Left != nullptr) != b.Left || (a.Right != nullptr) != b.Right || a.Arguments.size() != b.Arguments ||
        std::find(a.Arguments.begin(), a.Arguments.end(), nullptr) != a.Arguments.end())
      return false;
    if (a.Kind != k.Kind || a.FoldedSource || k.FoldedSource || a.FieldNumber != k.FieldNumber ||
        a.SourceTable != k.SourceTable || a.OutOfRange != k.OutOfRange)
      return false;
    if (a.Kind == EXPR_CONSTANT) {
      // Value and text may differ, type and nullness may not: a filter placed for Id = 5 fits Id =
      // 7, but not Id = NULL.
      if (a.DataType != k.DataType || a.SubType != k.SubType || a.Scale != k.Scale || a.IsNull != k.IsNull ||
          (a.DataSize != k.DataSize && a.DataType != FIELD_STRING))
        return false;
    } else if (!a.SameAs(k)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<TOVDBPlacedNode> PlacedShape(const TOVDBExprToken* folded) {
  // The links are noted as flags and a count because the nodes may be linked differently later.
  // The const is cast away because RefreshWhereFilters writes new constants through these
  // pointers.
  std::vector<TOVDBPlacedNode> out;
  for (const TOVDBExprToken* n : PreOrder(folded))
    out.push_back({const_cast<TOVDBExprToken*>(n), n->Left != nullptr, n->Right != nullptr, n->Arguments.size()});
  return out;
}

bool TOVDBQueryManager::WhereFiltersReusable() const {
  // Limited to one table without joins in a plain top-level statement, where a part needs no
  // outer-join or cost decision. A requested plan rules reuse out, since a refresh writes no plan
  // lines. ExecuteSelect asks this after a run and again before the next, as the answer may have
  // changed in between.
  return WhereCondition && !PlanEnabled() && !ResultIsSourceCursor && !AggregateFromIndex && !MultipleTables &&
         SourceTables.Count() == 1 && QueryRole == ROLE_STATEMENT && SubQueries.Count() == 0 &&
         SetMembers.Count() == 0 && SetOperation == SETOP_NONE && SourceTables[0]->Joins.Count() == 0;
}

bool TOVDBQueryManager::RefreshWhereFilters() {
  // Gives the filters of the execution before new constants instead of placing them again. It
  // first checks all parts and only then changes any. On false the filters and their records are
  // gone, and the caller has to place the WHERE clause from the start.
  TOVDBSourceTable* table = SourceTables.Count() > 0 ? SourceTables[0] : nullptr;
  TOVDBCursor* cursor = table ? table->Cursor : nullptr;
  const auto giveUp = [&] {
    if (cursor && cursor->FilterCount() > 0) cursor->DropFilter(0);
    PlacedWhereFilters.clear();
    return false;
  };
  if (!WhereFiltersReusable() || !cursor || PlacedWhereFilters.empty() ||
      cursor->FilterCount() != static_cast<int32_t>(PlacedWhereFilters.size()))
    return giveUp();
  // The parts as the first pass meets them, each with its filter.
  std::vector<TOVDBExprToken*> parts;
  bool sameParts = true;
  // Nothing is placed here: the walk only checks that the same parts, compared by address, come in
  // the same order for the same table as when the filters were made.
  DistributeWhereConditions(true, [&](bool, TOVDBExprToken* condition, TOVDBSourceTable* t) {
    const size_t i = parts.size();
    parts.push_back(condition);
    sameParts = sameParts && i < PlacedWhereFilters.size() && PlacedWhereFilters[i].Part == condition &&
                PlacedWhereFilters[i].Table == t;
  });
  if (!sameParts || parts.size() != PlacedWhereFilters.size()) return giveUp();
  std::vector<TOVDBExprToken*> folded;
  const auto freeFolded = [&] {
    for (TOVDBExprToken* f : folded) FreeExprTree(f);
    folded.clear();
  };
  try {
    // A mismatch found after some constants had been overwritten would leave old and new values
    // mixed, so this loop changes no filter.
    for (size_t i = 0; i < parts.size(); ++i) {
      const TPlacedWhereFilter& placed = PlacedWhereFilters[i];
      folded.push_back(FoldConstantSubtrees(parts[i], this, &TOVDBQueryManager::FetchSourceColumnValue, true, false,
                                            static_cast<uint32_t>(LocaleCode)));
      TOVDBFilter* f = nullptr;
      try {
        f = &cursor->GetFilter(placed.Handle);
      } catch (const EOVDBEngineError&) {
        // Dropped since: placed again below.
      }
      // The same filter with the same tree (its AND chains may have been
      // reordered: the nodes stay the same).
      if (!f || f != placed.Filter || !f->Active() || placed.Shape.empty() ||
          f->Expression() != placed.Shape.front().Node || !SameFilterShape(folded.back(), placed.Shape)) {
        // The fresh trees belong to this method and not to the filters, so they are freed apart
        // from what giveUp drops.
        freeFolded();
        return giveUp();
      }
    }
    // Off first, as after a drop: the cursor's position is then found again
    // with each new set as at the first placement.
    cursor->DeactivateFilter(0);
    for (size_t i = 0; i < parts.size(); ++i) {
      const TPlacedWhereFilter& placed = PlacedWhereFilters[i];
      const std::vector<const TOVDBExprToken*> fresh = PreOrder(folded[i]);
      // SameFilterShape has confirmed equal length and order, so index n names the same node in
      // both lists. For Price > 10 run again with 20, entry 2 is the constant, and 20 is written
      // into the filter's own tree.
      for (size_t n = 0; n < fresh.size(); ++n) {
        if (fresh[n]->Kind != EXPR_CONSTANT) continue;
        placed.Shape[n].Node->AssignValue(*fresh[n]);
        placed.Shape[n].Node->Text = fresh[n]->Text;
      }
      CostRecorded = true;
      // ResetDataStatement has set the total to zero, so the cost of the kept filter is added
      // again. The activation follows once the new constants are in the tree.
      TotalCost += placed.Filter->Expression()->EstimatedCost;
      cursor->ActivateFilter(placed.Handle);
    }
  } catch (...) {
    freeFolded();
    // Some filters may already hold new constants or be inactive, so they are all dropped and the
    // next execution starts without them.
    giveUp();
    throw;
  }
  freeFolded();
  ++WhereFilterRefreshes;
  return true;
}

int32_t EqualKeyRecords(TOVDBCursor& cursor, const TOVDBExprToken& column, const TOVDBExprToken& constant,
                        std::vector<uint8_t>& start, std::vector<uint8_t>& end, int32_t* records, int32_t max) {
  // Counts the records whose key equals the constant and puts their numbers into records. The
  // cursor has to be on the index of the column already, because the key length is read from the
  // active index. An empty table or bounds that cannot be built give 0, which callers read as no
  // match.
  if (cursor.GetTotalRecordCount() == 0) return 0;
  // The bounds within the key length are built anew: zeros there, as the
  // filter clears its bounds.
  const auto length = static_cast<size_t>(std::clamp(cursor.Tree().ActiveIndex().KeyLength, 0, kKeyBufferSize));
  // The buffers get their full size at first use. After that only the active key length is
  // cleared: with a key of 12 bytes, 12 bytes in each buffer.
  if (start.size() != static_cast<size_t>(kKeyBufferSize)) {
    start.assign(kKeyBufferSize, 0);
    end.assign(kKeyBufferSize, 0);
  } else {
    std::fill(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(length), 0);
    std::fill(end.begin(), end.begin() + static_cast<std::ptrdiff_t>(length), 0);
  }
  if (!cursor.BuildConditionKeys(OP_EQUAL, column, 0, &constant, nullptr, start.data(), end.data())) return 0;
  return cursor.FirstKeyRangeRecords(start.data(), end.data(), records, max);
}

int32_t TOVDBQueryManager::FindLookupRecord() {
  // Tries to answer a WHERE clause of one equality by a key search, without any filter. The result
  // is -1 when this way does not apply, 0 when no record matches, and otherwise the number of the
  // one record. A statement that joins, groups, sorts, merges or writes a plan is left to the
  // general path.
  TOVDBSourceTable* t = SourceTables.Count() == 1 ? SourceTables[0] : nullptr;
  if (!WhereCondition || !t || !t->Cursor || t->Cursor->IsRemote() || !t->RecordBuffer || t->RowCondition ||
      t->Joins.Count() > 0 || PlanEnabled() || ResultIsSourceCursor || MultipleTables ||
      QueryRole != ROLE_STATEMENT || IsSetMember() || SetMembers.Count() > 0 || SubQueries.Count() > 0 ||
      AggregateOnly || AggregateFromIndex || HasGroupBy || Distinct || SelectIdentity || HasOrderBy ||
      HasBlobColumns)
    return -1;
  TOVDBExprToken* part = nullptr;
  int parts = 0;
  DistributeWhereConditions(true, [&](bool, TOVDBExprToken* condition, TOVDBSourceTable* table) {
    // Counts parts for any table, so Id = 5 AND Name = 'x' gives two and ends the attempt, even if
    // one of them alone would find the record.
    ++parts;
    if (table == t) part = condition;
  });
  if (parts != 1 || !part) return -1;
  TOVDBCursor& cursor = *t->Cursor;
  const auto locale = static_cast<uint32_t>(LocaleCode);
  TLookupIndex& k = lookupIndex_;
  // With the index known, the folded part is the part with its constant
  // converted: only that is made per execution.
  TOVDBExprToken* constantOnly = nullptr;
  if (k.Known)
    constantOnly = FoldComparedOperand(*part, this, &TOVDBQueryManager::FetchSourceColumnValue, false, locale);
  TOVDBExprToken* folded = nullptr;
  int32_t found = -1;
  try {
    const TOVDBExprToken* comparison = part;
    const TOVDBExprToken* constant = constantOnly;
    // The short way needs an equality whose column, case rule and constant type match the
    // remembered ones. Anything else is folded in full, and the operands are then taken from the
    // folded tree.
    if (!constantOnly || part->OpCode != OP_EQUAL || constant->Kind != EXPR_CONSTANT || !k.Matches(*part, *constant)) {
      folded = FoldConstantSubtrees(part, this, &TOVDBQueryManager::FetchSourceColumnValue, true, false, locale);
      comparison = folded;
      constant = folded ? folded->Right : nullptr;
    }
    // The node a filter answers from the column's index, as it would.
    const TOVDBExprToken* column = comparison ? comparison->Left : nullptr;
    if (comparison && comparison->Kind == EXPR_BINARY && comparison->OpCode == OP_EQUAL && column &&
        column->Kind == EXPR_COLUMN && constant && constant->Kind == EXPR_CONSTANT) {
      // The level and the index depend on the column and the constant's
      // type alone: known from the execution before when those are the same.
      if (!k.Matches(*comparison, *constant)) {
        // Stored with index -1 before the search, so a column without a usable index is remembered
        // too and not examined again at each execution. The folded tree exists here: the short way
        // gets this far only with a match, which skips this block.
        k = {true, column->FieldNumber, comparison->IgnoreCase, constant->DataType, constant->SubType,
             constant->IsNull, -1};
        if (cursor.GetConditionOptimizeLevel(folded, false) == kOptimizeFull)
          cursor.WithConditionIndex(column->FieldNumber, comparison->IgnoreCase, [&](bool indexed) {
            if (indexed) k.Index = cursor.ActiveIndex();
          });
      }
      if (k.Index != -1) {
        // The filters of an execution before are not needed. The cursor
        // stays on the index; the conditions placed at an execution after
        // find it as it was (RestoreLookupIndex).
        if (cursor.FilterCount() > 0) ResetSources(false);
        if (cursor.ActiveIndex() != k.Index) {
          // Saved at the first move only. If the cursor starts on index 0 and two lookups take it
          // to 2 and then to 3, the saved number stays 0 and RestoreLookupIndex goes back there.
          if (!lookupMovedIndex_) lookupOwnIndex_ = cursor.ActiveIndex();
          lookupMovedIndex_ = true;
          cursor.SwitchToIndexNumber(k.Index);
        }
        // Room for two numbers is enough, as one match has to be told only from none and from
        // several.
        int32_t records[2] = {};
        const int32_t n = EqualKeyRecords(cursor, *column, *constant, lookupStart_, lookupEnd_, records);
        // One match gives its record number and none gives 0. With two or more, found stays -1 and
        // ExecuteSelect uses filters, after putting the index back.
        if (n < 2) found = n == 1 ? records[0] : 0;
      }
    }
  } catch (...) {
    FreeExprTree(folded);
    FreeExprTree(constantOnly);
    throw;
  }
  // The comparison, column and constant point into these trees or into the part itself, so the
  // trees are freed only after the search.
  FreeExprTree(folded);
  FreeExprTree(constantOnly);
  return found;
}

void TOVDBQueryManager::RestoreLookupIndex() {
  // ExecuteSelect calls this when the key search does not apply, so that filters are placed under
  // the index the cursor had before any lookup moved it.
  if (!lookupMovedIndex_) return;
  lookupMovedIndex_ = false;
  TOVDBSourceTable* t = SourceTables.Count() > 0 ? SourceTables[0] : nullptr;
  if (t && t->Cursor && t->Cursor->ActiveIndex() != lookupOwnIndex_) t->Cursor->SwitchToIndexNumber(lookupOwnIndex_);
}

// ---- SELECT -------------------------------------------------------------------------------

namespace {

std::string OrderLine(const TOVDBQueryManager& q) {
  const TOVDBSourceTable* driver = q.DrivingTable();
  const std::string name = driver ? driver->TableName : std::string();
  // The number 255 stands for the physical order, a positive number for a secondary index, and the
  // rest is reported as the primary index. Without a driving table the name is empty.
  if (q.OrderByIndexNumber == 255) return "Result set will be in physical record order for the table " + name;
  if (q.OrderByIndexNumber > 0 && driver && driver->Cursor)
    return "Result set will be ordered by the secondary index " +
           ::ov::dbengine::IndexName(driver->Cursor->GetIndexDefinition(q.OrderByIndexNumber)) + " for the table " + name;
  return "Result set will be ordered by the primary index for the table " + name;
}

}  // namespace

// Resets what the last execution left, then settles how rows are found: by key lookup, by
// refreshed filters or by filters placed anew. A live result is the filtered source cursor itself.
// Otherwise the target table is emptied, one of the generators fills it through the scan, set
// members are merged in, and the cursor is put on the first row. The order matters: the index is
// restored before filters are placed, and the filters exist before the join order is chosen and
// rows are read.
bool TOVDBQueryManager::ExecuteSelect(TOVDBCursor*& result) {
  const bool keepWhereFilters = WhereFiltersKept && WhereFiltersReusable();
  ResetDataStatement(keepWhereFilters);
  // Stays false until the filters are placed and counted again, so an exception before that point
  // makes the next execution start from new filters.
  WhereFiltersKept = false;
  VerifyBoundValues();
  // The tables as they are now, before the key search or filters read them.
  WriteTablesInvolved();
  CheckIdentityTables();
  LookupRecord = FindLookupRecord();
  if (LookupRecord < 0)
    RestoreLookupIndex();
  else
    ++KeyLookups;
  bool whereRefreshed = false;
  // With a lookup there is nothing to refresh, because FindLookupRecord has already dropped the
  // filters it found.
  if (keepWhereFilters && LookupRecord < 0) {
    whereRefreshed = RefreshWhereFilters();
    if (!whereRefreshed) PlacedWhereFilters.clear();
  }
  const bool plan = PlanEnabled();
  const auto lines = [&](std::initializer_list<std::string> texts) {
    if (!plan) return;
    for (const std::string& t : texts) WritePlanLine(t);
  };
  lines({"Result Set Generation", "---------------------", ""});
  bool completed = true;
  // No rows are copied for a live result, so the WHERE clause has to act on the source cursor. One
  // pass is enough, since PlaceWhereCondition installs a filter for each part in this case,
  // whatever its level.
  if (ResultIsSourceCursor) {
    lines({"Result set will be live", "", "Result set will consist of one or more rows", "", OrderLine(*this), ""});
    if (WhereCondition) {
      WriteWhereHeader();
      PlaceWhereConditions(true);
    }
  } else {
    lines({"Result set will be canned", ""});
    if (AggregateOnly) {
      lines({"Result set will consist of one grouped row", ""});
    } else if (HasGroupBy) {
      lines({"Result set will consist of one or more grouped rows", "",
             "Result set will be grouped by the following column(s) using a temporary index:", ""});
      for (int32_t k = 0; k < GroupByFields.Count(); ++k)
        lines({FieldName(TargetCursor->GetFieldDefinition(GroupByFields[k]->ColumnNumber))});
      lines({""});
      if (HavingCondition)
        lines({"The expression:", "", ExprToText(HavingCondition), "",
               "will be applied to each grouped row in the result set after the result set is generated", ""});
    } else if (Distinct) {
      lines({"Result set will consist of one or more distinct rows", "",
             "Duplicate result set rows will be removed using a temporary index on all of the result set columns",
             ""});
    } else {
      lines({"Result set will consist of one or more rows", ""});
    }
    if (HasOrderBy && OrderByIndexUsable) {
      lines({OrderLine(*this), ""});
    } else if (HasOrderBy && plan) {
      WritePlanLine(std::string("Result set will be ordered by the following column(s) using a ") +
                    (OrderByNoCase ? "case-insensitive" : "case-sensitive") + " temporary index:");
      WritePlanLine("");
      const TOVDBIndexDescriptor& primary = TargetCursor->GetIndexDefinition(0);
      for (int k = 0; k < primary.KeyFieldCount; ++k) {
        // Key entries below 1 are not column numbers and cannot be looked up as fields.
        if (primary.KeyFields[k] < 1) continue;
        WritePlanLine(FieldName(TargetCursor->GetFieldDefinition(primary.KeyFields[k])) +
                      (primary.DescendingFields[k] ? " DESC" : " ASC"));
      }
      WritePlanLine("");
    } else if (!HasOrderBy && HasGroupBy && !AggregateOnly) {
      lines({"Result set will be ordered by the temporary index created for the grouping", ""});
    }
    if (SetMembers.Count() > 0)
      lines({"Result set will be merged with another result set by the UNION, INTERSECT, or EXCEPT operations, and "
             "any distinct merging will use a temporary index",
             ""});

    TOVDBCursor& target = *TargetCursor;
    // The target is reused between executions, so a filter on it and the rows of the last run have
    // to go before new rows are added.
    if (target.FilterCount() > 0) target.DropFilter(0);
    target.EmptyTable();
    target.SwitchToIndexNumber(0);
    // Filters on a table in physical order are built from all its record
    // slots, in the primary order from its index keys. The result table
    // orders the rows, so a scan whose rows do not depend on its order
    // (no TOP, no row limit) reads the primary order.
    TOVDBSourceTable* driver = DrivingTable();
    if (WhereCondition && SourceTables.Count() == 1 && QueryRole == ROLE_STATEMENT && !IsSetMember() &&
        SetMembers.Count() == 0 && TopCount == -1 && MaxRowCount < 0 && driver && driver->Cursor &&
        driver->Cursor->ActiveIndex() == kPhysicalOrder)
      driver->Cursor->SwitchToIndexNumber(0);
    // Refreshed filters are active already, and a lookup has tested the whole condition by key, so
    // placing the parts again would only repeat that work.
    const bool place = WhereCondition && !whereRefreshed && LookupRecord < 0;
    if (place) {
      WriteWhereHeader();
      PlaceWhereConditions(true);
    }
    // After the first pass, so that the filtered counts are compared.
    if (MultipleTables && !(HasOrderBy && OrderByIndexUsable)) OptimizeJoinOrder();
    if (place) PlaceWhereConditions(false);
    // Every part a filter: the next execution may refresh them.
    WhereFiltersKept = WhereFiltersReusable() && !HasCandidateRowCondition && !PlacedWhereFilters.empty() &&
                       driver && driver->Cursor &&
                       driver->Cursor->FilterCount() == static_cast<int32_t>(PlacedWhereFilters.size());
    if (HasJoinedRowCondition && JoinedRowCondition)
      lines({"Scan Expression Execution", "-------------------------", "", "The expression:", "",
             ExprToText(JoinedRowCondition), "",
             "is UN-OPTIMIZED and will be applied to each candidate row in the result set as the result set is "
             "generated",
             ""});
    if (MultipleTables) WriteJoinExecutionHeader();
    // The tests are in order of precedence: a statement that aggregates into one row is not
    // treated as grouped or distinct even if those flags are set as well.
    if (AggregateOnly)
      completed = GenerateSingleGroupedRow();
    else if (HasGroupBy)
      completed = GenerateGroupedRows();
    else if (Distinct)
      completed = GenerateDistinctRows();
    else if (SelectIdentity)
      completed = GenerateIdentityRow();
    else
      completed = GenerateRows();
    // Also after an abort.
    MergeSetMembers();
    // Put at its start below: the set alone is brought up to date here.
    target.ResynchronizeSet();
    target.SetIndexName("");
    target.SetToBegin();
  }
  TOVDBCursor* cursor = TargetCursor;
  // An aborted scan gets here too: the count and the result show the rows stored so far, and the
  // false return tells the caller that they are incomplete.
  RowCount = cursor ? cursor->GetRecordCount() : 0;
  result = cursor;
  Executed = true;
  return completed;
}

// ---- Rows ---------------------------------------------------------------------------------

bool TOVDBQueryManager::RowLimitReached(int32_t rows) const {
  // Holds for every scan, whatever its order or grouping; a limit of 0 stops at the first
  // candidate, and a negative one means no limit.
  if (MaxRowCount >= 0 && rows >= MaxRowCount) return true;
  // TOP may end the scan early only when each candidate becomes one result row and the rows come
  // in their final order. For TOP 10 with ORDER BY Price and no usable index, the tenth row read
  // need not be the tenth cheapest, so the scan goes on.
  return TopCount != -1 && rows == TopCount && SetMembers.Count() == 0 && !HavingGiven && !HasGroupBy && !Distinct &&
         (!HasOrderBy || OrderByIndexUsable);
}

void TOVDBQueryManager::FillResultRow(uint8_t* row) {
  for (int32_t i = 0; i < ResultFields.Count(); ++i) {
    const TOVDBResultField* f = ResultFields[i];
    // Computed columns are left out here; ScanCandidates fills them in a separate step after this
    // one.
    if (!f->Computed) FillResultField(*f, row);
  }
}

void TOVDBQueryManager::FillResultField(const TOVDBResultField& f, uint8_t* row) {
  TOVDBCursor& cursor = *TargetCursor;
  // A member token reused for each field and row, which is why kind, column and type are set anew
  // before each fetch.
  TOVDBExprToken& value = rowValue_;
  const int column = f.ResultColumnNumber;
  // COUNT(*) needs no source value: a row contributes 1, and merging rows adds these up.
  if (f.CountStar) {
    PutConvertedValue(cursor, row, column, FIELD_INTEGER, 4, 0, false, &kOne);
    return;
  }
  value.Kind = EXPR_COLUMN;
  value.FieldNumber = f.ColumnNumber;
  value.SourceTable = f.SourceTable;
  value.DataType = f.SourceType;
  value.SubType = f.SourceSubType;
  value.Scale = f.SourceScale;
  FetchSourceColumnValue(this, nullptr, value);
  if (f.ResultType == FIELD_BLOB) {
    // The source BLOB copied whole; a LIST value too, merged later.
    if (!value.IsNull) WriteBlobValue(cursor, row, column, value);
    return;
  }
  if (value.IsNull) {
    // A NULL contributes 0 to COUNT, so it leaves the count unchanged when rows are merged; other
    // columns become NULL.
    if (f.AggregateKind == AGGREGATE_COUNT)
      PutConvertedValue(cursor, row, column, FIELD_INTEGER, 4, 0, false, &kZero);
    else
      cursor.PutField(column, row, true, false, nullptr);
    return;
  }
  PutAggregateContribution(f, row, value);
}

bool TOVDBQueryManager::ScanCandidates(const std::function<bool(uint8_t* row)>& add, bool sourceRecordIDs,
                                       bool fillRows) {
  // The common loop behind the row generators: it reads candidates, applies the remaining
  // conditions, builds the result row and hands it to add. The row buffer is reused, so add has to
  // copy what it keeps, and its return value says whether the row counts toward the limit. With
  // fillRows false the buffer is not filled, and add must not read it. False is returned only when
  // the progress report asked for an abort.
  TOVDBSourceTable* driver = DrivingTable();
  TOVDBCursor& target = *TargetCursor;
  const TOVDBIndexDescriptor& primary = target.GetIndexDefinition(0);
  // Source record IDs are carried over only when rows come from a single table and the target's
  // primary key is just the entry -1.
  const bool keepIDs = sourceRecordIDs && SourceTables.Count() == 1 && driver && driver->RecordBuffer &&
                       primary.KeyFieldCount == 1 && primary.KeyFields[0] == -1;
  struct TKeepIDs {
    TOVDBCursor& cursor;
    // Runs on every way out, also when a read or add throws, so the flag does not stay on for
    // later writes to the target.
    ~TKeepIDs() { cursor.KeepRecordIDs = false; }
  } keeping{target};
  target.KeepRecordIDs = keepIDs;
  std::vector<uint8_t> row(target.GetRecordSize());
  // A lookup's record is what the filtered count would count.
  const int32_t total = LookupRecord >= 0                ? (LookupRecord > 0 ? 1 : 0)
                        : driver && driver->Cursor ? driver->Cursor->GetRecordCount()
                                                   : 0;
  const uint16_t step = ProgressStepPercent();
  int32_t rows = 0;
  int32_t seen = 0;
  int32_t lastRecord = -1;
  int32_t reported = 0;
  bool aborted = false;
  // Equal values hash alike only in one form of their bytes.
  bool canonical = false;
  // One such column is enough to need the conversion. A double, for example, has 0.0 and -0.0,
  // which are equal but differ in their bytes.
  for (int n = 1; n <= target.GetFieldCount() && !canonical; ++n) {
    const uint8_t type = target.GetFieldDefinition(n).DataType;
    canonical = type == FIELD_FLOAT || type == FIELD_TIMESTAMP || type == FIELD_BCD;
  }
  // Reading the driver in the order of this index delivers the rows sorted, so the switch has to
  // come before the first row is read.
  if (HasOrderBy && OrderByIndexUsable && driver && driver->Cursor) {
    if (OrderByIndexNumber == 255)
      driver->Cursor->SetIndexName("");
    else if (OrderByIndexNumber > 0)
      driver->Cursor->SetIndexName(::ov::dbengine::IndexName(driver->Cursor->GetIndexDefinition(OrderByIndexNumber)));
  }
  const auto first = [&] {
    // A lookup skips the join machinery and reads its one record, or nothing for record 0. The
    // loop condition then refuses a second row, also after a continue.
    if (LookupRecord < 0) return FirstJoinedRow();
    if (LookupRecord == 0) return false;
    return driver->ReadRow(LookupRecord);
  };
  for (bool more = first(); more; more = LookupRecord < 0 && NextJoinedRow()) {
    const int32_t record = driver->Cursor->GetPhysicalRecordNumber();
    // In a join, one driver record can give several rows in succession, so progress counts changes
    // of the record number and not rows. The test of total also prevents a division by zero.
    if (record != lastRecord && total > 0) {
      lastRecord = record;
      // Rounded to the nearest whole: the third of 200 records is 1.5 percent and gives 2. A
      // report follows only when the gain since the last one reaches the step.
      const auto percent = static_cast<int32_t>((static_cast<double>(++seen) / total) * 100.0 + 0.5);
      if (percent >= reported + step) {
        reported = percent;
        ReportQueryProgress(static_cast<uint16_t>(percent), aborted);
        if (aborted) break;
      }
    }
    if ((HasJoinedRowCondition && JoinedRowCondition && !EvaluateJoinedRowCondition()) ||
        (HasCandidateRowCondition && CandidateRowCondition && !EvaluateCandidateRowCondition())) {
      // A rejected row has opened its source BLOBs as well; without this they would pile up over a
      // long scan.
      ReleaseRowBlobs();
      continue;
    }
    if (fillRows) {
      target.InitRecord(row.data());
      if (keepIDs) TOVDBCursor::SetRecordID(TOVDBCursor::GetRecordID(driver->RecordBuffer), row.data());
      FillResultRow(row.data());
      if (HasComputedColumns) FillComputedColumns(row.data());
    }
    // Tested before the row is added, so the scan ends at the first candidate beyond the limit:
    // with TOP 3 the fourth row is built and then dropped.
    if (RowLimitReached(rows)) break;
    if (canonical && fillRows) MakeRowCanonical(row.data());
    if (add(row.data())) ++rows;
    ReleaseRowBlobs();
  }
  ReleaseRowBlobs();
  // The BLOBs of a row built but not added.
  target.FreeAllBlobs(true);
  // The closing report can ask for an abort too, and the scan then counts as aborted although all
  // rows were read.
  if (!aborted && reported != 100) ReportQueryProgress(100, aborted);
  return !aborted;
}

bool TOVDBQueryManager::GenerateRows() {
  TOVDBCursor& target = *TargetCursor;
  std::vector<uint8_t> scratch(target.GetRecordSize());
  // Rows that go straight into the statement's own result table enter its
  // set once, not one by one: after the scan where ExecuteSelect merges set
  // members and brings the set up to date, here when the scan fails.
  const bool direct = !ResultIsSourceCursor && target.ResultTable && !target.IsRemote();
  // Set only after a row has been stored, so a scan that fails before its first row needs no
  // repair of the set.
  bool behind = false;
  const auto add = [&](uint8_t* row) {
    AddResultRow(row, scratch.data(), !direct);
    behind = direct;
    return true;
  };
  try {
    return ScanCandidates(add, true);
  } catch (...) {
    // The scan's own error is the one that counts.
    try {
      if (behind) target.Resynchronize();
    } catch (...) {
    }
    throw;
  }
}

void TOVDBQueryManager::ReleaseRowBlobs() {
  if (!HasBlobColumns) return;
  for (int32_t i = 0; i < SourceTables.Count(); ++i) {
    TOVDBSourceTable* t = SourceTables[i];
    // Only the source buffers are cleared here; BLOBs belonging to the target are freed separately
    // at the end of the scan.
    if (t->Cursor && t->RecordBuffer) t->Cursor->ReleaseBlobHandles(t->RecordBuffer, false);
  }
}

bool TOVDBQueryManager::AggregateFromIndexRow(uint8_t* row) {
  TOVDBSourceTable* driver = DrivingTable();
  TOVDBCursor& cursor = *driver->Cursor;
  const TOVDBResultField& f = *ResultFields[0];
  const int before = cursor.ActiveIndex();
  cursor.SwitchToIndexNumber(AggregateIndexNumber);
  const bool descending = cursor.GetIndexDefinition(AggregateIndexNumber).DescendingFields[0] != 0;
  // The two tests differ exactly when the wanted value comes first: MIN reads an ascending index
  // forward and a descending one backward, and MAX does the opposite.
  const bool forward = (f.AggregateKind == AGGREGATE_MIN) != descending;
  bool found = false;
  TOVDBExprToken value;
  try {
    for (bool more = forward ? FirstJoinedRow() : LastJoinedRow(); more && !found;
         more = forward ? NextJoinedRow() : PriorJoinedRow()) {
      value.Kind = EXPR_COLUMN;
      value.FieldNumber = f.ColumnNumber;
      value.SourceTable = f.SourceTable;
      FetchSourceColumnValue(this, nullptr, value);
      // NULL keys may stand at the end where the walk starts, and MIN and MAX ignore them. If
      // there are only NULLs, found stays false and the caller writes a NULL result.
      if (value.IsNull) continue;
      TargetCursor->InitRecord(row);
      FillResultRow(row);
      found = true;
    }
  } catch (...) {
    cursor.SwitchToIndexNumber(before);
    throw;
  }
  // The index is put back here and in the handler above, so the switch does not outlast this call
  // even if a read throws.
  cursor.SwitchToIndexNumber(before);
  return found;
}

bool TOVDBQueryManager::CountsOnly() const {
  // An empty field list has to be refused here, since the loop below would accept it without
  // testing anything.
  if (HasComputedColumns || HasNestedAggregates || HasListFields() || ResultFields.Count() == 0) return false;
  for (int32_t i = 0; i < ResultFields.Count(); ++i)
    if (!ResultFields[i]->CountStar || ResultFields[i]->Computed) return false;
  return true;
}

// Fills one accumulated row by the cheapest way that applies: the filtered record count, the end
// of an index, plain counting, a fold made elsewhere, or a general scan that merges row by row.
// The flag any tells whether a row contributed. Without one, the row is still written, with 0 for
// COUNT and NULL for the rest.
bool TOVDBQueryManager::GenerateSingleGroupedRow() {
  TOVDBCursor& target = *TargetCursor;
  std::vector<uint8_t> accumulated(target.GetRecordSize());
  bool any = false;
  bool completed = true;
  const bool lists = HasListFields();
  TListValues listValues;
  const TOVDBResultField* first = ResultFields.Count() > 0 ? ResultFields[0] : nullptr;
  if (AggregateFromIndex && first && first->AggregateKind == AGGREGATE_COUNT && DrivingTable()) {
    // COUNT(*) alone: the driver's filtered count.
    target.InitRecord(accumulated.data());
    const int32_t count = DrivingTable()->Cursor->GetRecordCount();
    PutConvertedValue(target, accumulated.data(), first->ResultColumnNumber, FIELD_INTEGER, 4, 0, false, &count);
    any = true;
  } else if (AggregateFromIndex && first && DrivingTable()) {
    // MIN or MAX: the first non-null key of the column's index.
    any = AggregateFromIndexRow(accumulated.data());
  } else if (CountsOnly()) {
    // COUNT(*) alone: each candidate row adds one to each column.
    int32_t counted = 0;
    completed = ScanCandidates(
        [&](uint8_t*) {
          // Added as unsigned, because signed overflow is undefined in C++; the count wraps the
          // same way as the integer sums in MergeAggregateRow.
          counted = static_cast<int32_t>(static_cast<uint32_t>(counted) + 1u);
          any = true;
          return true;
        },
        false, false);
    if (any) {
      target.InitRecord(accumulated.data());
      for (int32_t i = 0; i < ResultFields.Count(); ++i)
        PutConvertedValue(target, accumulated.data(), ResultFields[i]->ResultColumnNumber, FIELD_INTEGER, 4, 0,
                          false, &counted);
    }
  } else if (const std::optional<bool> folded = FoldSingleGroupedRow(accumulated.data(), any)) {
    // A value means that FoldSingleGroupedRow has dealt with the rows itself, with false for an
    // abort; an empty optional leads to the general scan below.
    completed = *folded;
  } else {
    completed = ScanCandidates([&](uint8_t* row) {
      if (!any) {
        // The first row already holds contributions, such as 1 for COUNT(*), so it can be taken
        // over whole as the starting value.
        std::memcpy(accumulated.data(), row, accumulated.size());
        if (lists) listValues = TakeListValues(accumulated.data());
        any = true;
      } else {
        if (lists) MergeListValues(listValues, TakeListValues(row));
        MergeAggregateRow(accumulated.data(), row);
      }
      return true;
    });
  }
  if (!any) {
    target.InitRecord(accumulated.data());
    for (int32_t i = 0; i < ResultFields.Count(); ++i) {
      const TOVDBResultField* f = ResultFields[i];
      if (f->AggregateKind == AGGREGATE_COUNT)
        PutConvertedValue(target, accumulated.data(), f->ResultColumnNumber, FIELD_INTEGER, 4, 0, false, &kZero);
      else
        target.PutField(f->ResultColumnNumber, accumulated.data(), true, false, nullptr);
    }
  }
  // After an abort the row covers only part of the data, so it is not stored.
  if (!completed) return false;
  // Averages and deviations can be computed only now that sums and counts are complete. List
  // values follow, and columns that build on aggregates come last because they need finished
  // values.
  FinishAggregates(accumulated.data());
  if (lists) PutListValues(accumulated.data(), listValues);
  if (HasNestedAggregates) FillGroupedColumns(accumulated.data());
  target.AppendRecord(accumulated.data());
  return true;
}

bool TOVDBQueryManager::GenerateIdentityRow() {
  TOVDBCursor& target = *TargetCursor;
  std::vector<uint8_t> row(target.GetRecordSize());
  target.InitRecord(row.data());
  TOVDBSessionManager* session = Session();
  // Without a session the identity is reported as 0.
  const int32_t last = session ? session->LastAutoIncValue() : 0;
  PutConvertedValue(target, row.data(), 1, FIELD_INTEGER, 4, 0, false, &last);
  target.AppendRecord(row.data());
  return true;
}

// ---- Aggregate values ---------------------------------------------------------------------

void TOVDBQueryManager::MergeAggregateRow(uint8_t* into, uint8_t* row) {
  TOVDBCursor& cursor = *TargetCursor;
  // Member tokens are reused from row to row, so their contents are valid only until the next
  // column is read into them.
  TOVDBExprToken &a = mergeInto_, &b = mergeRow_, &r = mergeSum_;
  const uint32_t locale = static_cast<uint32_t>(LocaleCode);
  // Into's column := into's + row's (a NULL side takes the other).
  const auto add = [&](int column) {
    // A column number of 0 or less means that the field has no such helper column.
    if (column <= 0) return;
    // Whole numbers of the column's type add as the operator adds them:
    // wrapped to the type's width.
    const uint8_t type = cursor.GetFieldDefinition(column).DataType;
    if (type == FIELD_INTEGER || type == FIELD_LARGEINT) {
      uint8_t x[8] = {}, y[8] = {};
      bool xNull = false, yNull = false;
      cursor.GetField(column, row, yNull, y);
      if (yNull) return;
      cursor.GetField(column, into, xNull, x);
      // If the accumulated value is NULL, y already holds the row's value and is stored unchanged.
      if (!xNull) {
        if (type == FIELD_INTEGER) {
          uint32_t u = 0, v = 0;
          std::memcpy(&u, x, 4);
          std::memcpy(&v, y, 4);
          // Unsigned addition wraps without undefined behaviour: 2147483647 + 1 is stored as
          // -2147483648.
          u += v;
          std::memcpy(y, &u, 4);
        } else {
          uint64_t u = 0, v = 0;
          std::memcpy(&u, x, 8);
          std::memcpy(&v, y, 8);
          u += v;
          std::memcpy(y, &u, 8);
        }
      }
      cursor.PutField(column, into, false, false, y);
      return;
    }
    ReadResultValue(cursor, into, column, a);
    ReadResultValue(cursor, row, column, b);
    if (b.IsNull) return;
    if (a.IsNull) {
      cursor.PutField(column, into, false, false, b.Value());
      return;
    }
    // Read only to give r the type, scale and size of the column before the operator writes the
    // sum into it.
    ReadResultValue(cursor, into, column, r);
    EvaluateBinaryOperator(OP_ADD, a, b, r, locale);
    cursor.PutField(column, into, r.IsNull, false, r.IsNull ? nullptr : r.Value());
  };
  for (int32_t i = 0; i < ResultFields.Count(); ++i) {
    const TOVDBResultField* f = ResultFields[i];
    const int column = f->ResultColumnNumber;
    switch (f->AggregateKind) {
      case AGGREGATE_SUM:
      case AGGREGATE_RUNSUM:
      case AGGREGATE_COUNT: add(column); break;
      case AGGREGATE_AVG:
        // The mean itself cannot be merged, so the sum and the count are added up in two columns
        // and divided in FinishAggregates.
        add(column);
        add(f->CountColumnNumber);
        break;
      case AGGREGATE_STDDEV:
        add(column);
        add(f->SumColumnNumber);
        add(f->CountColumnNumber);
        break;
      case AGGREGATE_MIN:
      case AGGREGATE_MAX: {
        ReadResultValue(cursor, into, column, a);
        ReadResultValue(cursor, row, column, b);
        if (b.IsNull) break;
        bool take = a.IsNull;
        if (!take) {
          r.DataType = FIELD_BOOLEAN;
          r.SetDataSize(2);
          // Asks whether the row's value beats the accumulated one. The comparison is strict, so
          // equal values keep the one already there.
          EvaluateBinaryOperator(f->AggregateKind == AGGREGATE_MIN ? OP_LESS : OP_GREATER, b, a, r, locale);
          take = !r.IsNull && r.ValueAs<int16_t>() != 0;
        }
        if (take) cursor.PutField(column, into, false, false, b.Value());
        break;
      }
      default: break;
    }
  }
}

void TOVDBQueryManager::FinishAggregates(uint8_t* row) {
  if (!HasAvg && !HasStdDev) return;
  TOVDBCursor& cursor = *TargetCursor;
  TOVDBExprToken sum, count, sumOfValues;
  for (int32_t i = 0; i < ResultFields.Count(); ++i) {
    const TOVDBResultField* f = ResultFields[i];
    if (f->AggregateKind != AGGREGATE_AVG && f->AggregateKind != AGGREGATE_STDDEV) continue;
    const int column = f->ResultColumnNumber;
    ReadResultValue(cursor, row, column, sum);
    ReadResultValue(cursor, row, f->CountColumnNumber, count);
    const double n = count.IsNull ? 0 : static_cast<double>(NumericValueAsFloat(count.DataType, count.Value()));
    // No non-null values means no mean and no deviation; leaving here also keeps the divisions
    // below away from a zero count.
    if (sum.IsNull || n <= 0) {
      cursor.PutField(column, row, true, false, nullptr);
      continue;
    }
    const double s = static_cast<double>(NumericValueAsFloat(sum.DataType, sum.Value()));
    if (f->AggregateKind == AGGREGATE_AVG) {
      // Integer results divide as integers, truncated toward zero.
      if (sum.DataType == FIELD_INTEGER || sum.DataType == FIELD_LARGEINT || sum.DataType == FIELD_SMALLINT) {
        // A sum of 7 over 2 values gives 3, and -7 over 2 gives -3.
        const int64_t mean = static_cast<int64_t>(s) / static_cast<int64_t>(n);
        PutConvertedValue(cursor, row, column, FIELD_LARGEINT, 8, 0, false, &mean);
      } else {
        const double mean = s / n;
        PutConvertedValue(cursor, row, column, FIELD_FLOAT, 8, 0, false, &mean);
      }
      continue;
    }
    // Column: the sum of squares; SumColumnNumber: the sum of the values.
    ReadResultValue(cursor, row, f->SumColumnNumber, sumOfValues);
    const double sv = static_cast<double>(NumericValueAsFloat(sumOfValues.DataType, sumOfValues.Value()));
    double deviation = 0;
    // For the values 2, 4 and 6 the squares sum to 56 and the values to 12, so (56 - 144 / 3) / 2
    // is 4 and the deviation 2. Rounding can push the difference slightly below zero, which the
    // maximum stops before the root. A single value gives 0.
    if (n > 1) deviation = std::sqrt(std::max(0.0, (s - sv * sv / n) / (n - 1)));
    PutConvertedValue(cursor, row, column, FIELD_FLOAT, 8, 0, false, &deviation);
  }
}

// ---- The engine statement's local Execute -------------------------------------------------

std::string TOVDBStatementManager::Execute(TOVDBCursor*& resultCursor, uint16_t count,
                                           const TOVDBFieldDescriptor* descriptors, uint16_t capacity,
                                           std::span<const uint8_t> buffer,
                                           std::span<const std::span<const uint8_t>> blobCopies, bool generatePlan) {
  // Cleared before anything can throw, so the caller does not keep a cursor from an earlier call.
  resultCursor = nullptr;
  if (remote_) return RemoteExecute(resultCursor, count, descriptors, capacity, buffer, blobCopies, generatePlan);
  if (!prepared_ || !queryManager_) RaiseExecutionError("The statement has not been prepared");
  GeneratePlan = generatePlan;
  planLines_->clear();
  // With a count of 0 nothing is bound, and the statement runs with the parameter values it
  // already has.
  if (count > 0) BindParams(count, descriptors, capacity, buffer, blobCopies);
  TOVDBQueryManager& query = *queryManager_;
  query.ExecuteStatement(resultCursor);
  ExecutionTime = query.ExecutionSeconds;
  RowsAffected = query.RowCount;
  TOVDBSessionManager* session = host_.Session();
  // Reached only when the execution did not throw, since time and row count come from the finished
  // run.
  if (session)
    session->Engine().DoSQLTrigger(session, host_.Database(), StatementKind, MaskedStatementText(), ExecutionTime,
                                   RowsAffected);
  if (!GeneratePlan) return {};
  std::string text;
  for (size_t i = 0; i < planLines_->size(); ++i) {
    // The break goes between lines only, so the text has none at its end.
    if (i) text += "\r\n";
    text += (*planLines_)[i];
  }
  return text;
}

}  // namespace ov::dbengine
