// HAVING, ORDER BY, GROUP BY and DISTINCT checked against the result
// columns, and the two shortcuts execution may take: an index that already
// gives the order, and a one-row aggregate answered from the table.
#include <string>
#include <vector>

#include "dbengine/cursor/cursor.h"
#include "dbengine/expr/expr_verifier.h"
#include "dbengine/sql/query_manager.h"
#include "dbengine/sql/statement_manager.h"

namespace ov::dbengine {

namespace {

// Resolves clause entries against the result columns and decides whether an index can spare work.
// ValidateClause turns each ORDER BY or GROUP BY name into a 1-based result column number stored
// in the entry. FindOrderByIndex reads those numbers, so it needs validation first: an entry still
// at 0 makes it give up. For HAVING, RewriteHavingAggregates replaces aggregates with references
// to result columns, the kind of reference the second-pass resolver looks up. The two shortcut
// methods read no rows and leave the chosen index number in the query manager.
constexpr int32_t kMaxClauseColumns = 1024;

// The checks of ORDER BY and GROUP BY entries, which differ in words only.
template <class Entry>
void ValidateClause(TOVDBQueryManager& q, TOVDBTypedList<Entry>& entries, TOVDBExprVerifier& verifier,
                    const std::string& clause) {
  // With a limit of 1024, index 1024 is the 1025th entry, the first one too many, so the error
  // points there.
  if (entries.Count() > kMaxClauseColumns)
    verifier.RaiseAtNode(entries[kMaxClauseColumns]->Expression, "Maximum number of " + clause + " columns (" +
                                                                     std::to_string(kMaxClauseColumns) +
                                                                     ") exceeded");
  for (int32_t i = 0; i < entries.Count(); ++i) {
    Entry* e = entries[i];
    // A nonzero number is a position given directly or stored by an earlier run; 0 means the entry
    // is still a name.
    if (e->ColumnNumber != 0) {
      if (e->ColumnNumber < 1 || e->ColumnNumber > q.ResultFields.Count())
        verifier.RaiseExpectedAt(e->Expression, "column number");
      // Positions count from 1, so ORDER BY 3 reads ResultFields[2]; the range check above must
      // come first.
      if (q.ResultFields[e->ColumnNumber - 1]->SourceType == FIELD_BLOB)
        verifier.RaiseAtNode(e->Expression, "Invalid " + clause + " BLOB column number");
      continue;
    }
    int16_t number = 0;
    const TOVDBResultField* f = q.FindResultColumn(false, e->ColumnName, number, e->TableQualifier);
    if (!f) verifier.RaiseExpectedAt(e->Expression, "column name");
    e->ColumnNumber = number;
    if (f->SourceType == FIELD_BLOB) verifier.RaiseAtNode(e->Expression, "Invalid " + clause + " BLOB column name");
  }
}

}  // namespace

// ---- HAVING ----

void TOVDBQueryManager::VerifyHavingCondition(bool secondPass) {
  TOVDBExprVerifier& verifier = Verifier();
  InstallColumnResolver(secondPass ? &TOVDBQueryManager::ResolveResultColumnReference
                                   : &TOVDBQueryManager::ResolveAggregateArgumentColumn);
  verifier.Verify(HavingCondition, true, true);
  // Only the first pass demands a Boolean result.
  if (!secondPass) verifier.CheckType(HavingCondition, kBooleanTypes, false);
}

// Each node is changed in place, so its parent's pointer to it stays valid.
void TOVDBQueryManager::RewriteHavingAggregates() {
  VisitOutsideAggregates(
      HavingCondition,
      [this](TOVDBExprToken* n) {
        const TOVDBResultField* found = nullptr;
        // The first equal expression wins. The search must finish before the arguments are freed,
        // since the comparison needs the whole tree.
        for (int32_t i = 0; i < ResultFields.Count() && !found; ++i)
          if (ExprTreesEqual(ResultFields[i]->Expression, n)) found = ResultFields[i];
        if (!found) Verifier().RaiseAtNode(n, "Expression in HAVING clause not found in source columns");
        // The node owns its argument trees, so they are freed before the list drops the pointers.
        for (TOVDBExprToken*& a : n->Arguments) FreeExprTree(a);
        n->Arguments.clear();
        n->Kind = EXPR_COLUMN;
        n->OpCode = OP_NONE;
        n->Name = found->ResultName;
        n->Qualifier.clear();
        n->SourceTable = nullptr;
        n->FieldNumber = found->ResultColumnNumber;
        n->DataType = found->ResultType;
        n->SubType = found->ResultSubType;
        n->SetDataSize(found->ResultSize);
        n->Scale = found->ResultScale;
      },
      nullptr);
}

// ---- ORDER BY, GROUP BY, DISTINCT ----

void TOVDBQueryManager::ValidateOrderBy() { ValidateClause(*this, OrderByFields, Verifier(), "ORDER BY"); }

void TOVDBQueryManager::ValidateGroupBy() { ValidateClause(*this, GroupByFields, Verifier(), "GROUP BY"); }

// DISTINCT has no entry list of its own: every result column takes part, so the limit and the BLOB
// ban apply to all of them.
void TOVDBQueryManager::ValidateDistinct() {
  if (ResultFields.Count() > kMaxClauseColumns)
    Verifier().RaiseAtNode(ResultFields[kMaxClauseColumns]->Expression,
                           "Maximum number of DISTINCT columns (" + std::to_string(kMaxClauseColumns) + ") exceeded");
  for (int32_t i = 0; i < ResultFields.Count(); ++i)
    if (ResultFields[i]->SourceType == FIELD_BLOB)
      Verifier().RaiseAtNode(ResultFields[i]->Expression, "Invalid DISTINCT BLOB column");
}

// ---- Shortcuts ----

bool TOVDBQueryManager::CanAnswerAggregateFromTable() {
  if (SubQueries.Count() > 0 || SourceTables.Count() != 1 || ResultFields.Count() != 1) return false;
  const TOVDBResultField* f = ResultFields[0];
  // COUNT(*) needs no index, so AggregateIndexNumber is left as it was.
  if (f->CountStar) return true;
  if (f->AggregateKind != AGGREGATE_MIN && f->AggregateKind != AGGREGATE_MAX) return false;
  if (f->Computed || f->ColumnNumber < 1) return false;
  TOVDBCursor* cursor = DrivingTable()->Cursor;
  const bool text = f->SourceType == FIELD_STRING;
  for (int n = 0; n <= cursor->GetSecondaryIndexCount(); ++n) {
    const TOVDBIndexDescriptor& d = cursor->GetIndexDefinition(n);
    // The column must be the whole key: for MIN(A), an index on A serves and one on (A, B) is
    // passed over.
    if (d.KeyFieldCount != 1 || d.KeyFields[0] != f->ColumnNumber) continue;
    // An index that ignores case treats 'a' and 'A' as equal, so its end entry need not be the
    // exact minimum or maximum.
    if (text && d.CaseInsensitive) continue;
    AggregateIndexNumber = static_cast<uint8_t>(n);
    return true;
  }
  return false;
}

void TOVDBQueryManager::FindOrderByIndex() {
  // Cleared first, so every early return means no index. Number 0 is also a valid index, so only
  // OrderByIndexUsable tells whether one was found.
  OrderByHasExpressions = false;
  OrderByIndexNumber = 0;
  OrderByIndexUsable = false;
  if (OrderByFields.Count() == 0 || SourceTables.Count() == 0) return;
  const TOVDBSourceTable* first = SourceTables[0];
  std::vector<int16_t> columns;
  std::vector<bool> descending;
  bool text = false;
  for (int32_t k = 0; k < OrderByFields.Count(); ++k) {
    const TOVDBOrderByField* o = OrderByFields[k];
    if (o->ColumnNumber < 1 || o->ColumnNumber > ResultFields.Count()) return;
    const TOVDBResultField* f = ResultFields[o->ColumnNumber - 1];
    // An index orders the rows of its own table only, so one column from another table rules the
    // shortcut out.
    if (f->SourceTable != first) return;
    if (f->Computed || f->AggregateKind != AGGREGATE_NONE) {
      // No index search follows, but the flag stays set for the caller.
      OrderByHasExpressions = true;
      break;
    }
    columns.push_back(f->ColumnNumber);
    descending.push_back(o->Descending);
    if (f->SourceType == FIELD_STRING) text = true;
  }
  if (SetMembers.Count() > 0 || OrderByHasExpressions || !first->Cursor) return;
  TOVDBCursor* cursor = first->Cursor;
  for (int n = 0; n <= cursor->GetSecondaryIndexCount(); ++n) {
    const TOVDBIndexDescriptor& d = cursor->GetIndexDefinition(n);
    // A longer key still serves when its leading fields match: two ORDER BY columns can use a
    // three-field index, not a one-field one.
    if (d.KeyFieldCount < columns.size()) continue;
    bool match = true;
    for (size_t j = 0; j < columns.size() && match; ++j) {
      if (d.KeyFields[j] != columns[j]) match = false;
      // The ORDER BY 1 of an IN sub-query asks no direction.
      if (!ImplicitOrderBy && (d.DescendingFields[j] != 0) != descending[j]) match = false;
    }
    // Case handling matters only when a string column is sorted; for numbers alone either kind of
    // index will do.
    if (match && text && (d.CaseInsensitive != 0) != OrderByNoCase) match = false;
    if (!match) continue;
    // The lowest-numbered match is taken, without comparing it with later ones.
    OrderByIndexUsable = true;
    OrderByIndexNumber = static_cast<uint8_t>(n);
    return;
  }
}

}  // namespace ov::dbengine
