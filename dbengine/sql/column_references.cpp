// Source tables of a query: opening them, finding tables and columns by
// the names the statement wrote, binding column nodes and reading their
// values for the evaluator.
#include <exception>
#include <typeinfo>

#include "dbengine/core/text/locale_text.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/expr/expr_evaluator.h"
#include "dbengine/expr/expr_parser.h"
#include "dbengine/expr/expr_type_rules.h"
#include "dbengine/sql/query_manager.h"
#include "dbengine/sql/statement_manager.h"

namespace ov::dbengine {

namespace {

bool SameCorrelation(std::string_view a, std::string_view b) { return CompareTextIgnoreCase(a, b) == 0; }

// A literal "*" is a star whatever the caller allows; an empty name counts as one only with
// starAllowed set.
bool IsStar(std::string_view name, bool starAllowed) { return name == "*" || (name.empty() && starAllowed); }

// The query recorded in the node wins over the one the resolver was installed for, so a column of
// a subquery binds to the subquery's own tables. The fallback cast is unchecked: it relies on
// InstallColumnResolver passing a query manager as the owner.
TOVDBQueryManager* OwningQuery(TOVDBBaseObject* resolverOwner, const TOVDBExprToken& column) {
  if (auto* q = dynamic_cast<TOVDBQueryManager*>(column.Owner)) return q;
  return static_cast<TOVDBQueryManager*>(resolverOwner);
}

// Binds the node to the table's column: number, qualifier, type members.
void BindToTable(TOVDBExprToken& column, TOVDBSourceTable& table, int16_t number) {
  const TOVDBFieldInfo& f = table.Cursor->GetTableFieldDefinition(number);
  column.SourceTable = &table;
  column.FieldNumber = number;
  column.Qualifier = table.CorrelationName;
  column.DataType = f.DataType;
  column.SubType = f.SubType;
  column.SetDataSize(f.StoredSize);
  column.Scale = f.StoredScale;
}

// A "*" finds a table but leaves number at 0, so the second half of the test rejects it as a
// bindable column. On failure the node is left as it was.
bool ResolveInto(TOVDBQueryManager& q, TOVDBExprToken& column) {
  int16_t number = 0;
  TOVDBSourceTable* table = q.FindSourceColumn(column.Qualifier, column.Name, number, false);
  if (!table || number == 0) return false;
  BindToTable(column, *table, number);
  return true;
}

bool IsAggregateFunction(const TOVDBExprToken* node) {
  if (!node || node->Kind != EXPR_FUNCTION) return false;
  for (const char* name : {"SUM", "RUNSUM", "COUNT", "MIN", "MAX", "AVG", "STDDEV", "LIST"})
    if (CompareTextIgnoreCase(node->Text, name) == 0) return true;
  return false;
}

}  // namespace

// ---- Opening ----

void TOVDBQueryManager::OpenSourceTables() {
  for (int32_t i = 0; i < SourceTables.Count(); ++i) {
    TOVDBSourceTable* t = SourceTables[i];
    // Order numbers count from 1, so the table at index 0 gets 1.
    t->OrderNumber = static_cast<uint16_t>(i + 1);
    t->Open(RequestLive);
    t->Cursor->SourceTableCursor = true;
    // Without a locale given in the statement, the first table's cursor decides the one that both
    // evaluation methods below pass on. This has to wait until that table is open.
    if (i == 0 && !LocaleGiven) LocaleCode = static_cast<int32_t>(t->Cursor->GetLocaleID());
  }
}

void TOVDBQueryManager::OpenIdentityTables() {
  for (int32_t i = 0; i < IdentityTables.Count(); ++i) IdentityTables[i]->Open(false);
}

void TOVDBQueryManager::AllocateRecordBuffers() {
  for (int32_t i = 0; i < SourceTables.Count(); ++i) SourceTables[i]->AllocRecordBuffer();
}

void TOVDBQueryManager::CloseSourceTables() {
  // One failing close must not keep the remaining tables open: the first exception is held, later
  // ones are dropped, and the held one is raised once both lists are done.
  std::exception_ptr failure;
  // Their filters go with the cursors.
  PlacedWhereFilters.clear();
  WhereFiltersKept = false;
  for (TOVDBTypedList<TOVDBSourceTable>* list : {&SourceTables, &IdentityTables}) {
    for (int32_t i = 0; i < list->Count(); ++i) {
      TOVDBSourceTable* t = list->Get(i);
      // The joins drop their filters while the table's cursor still exists; closing it first would
      // leave nothing to drop them from.
      for (int32_t j = 0; j < t->Joins.Count(); ++j) t->Joins[j]->DropFilter();
      t->FreeRecordBuffer();
      if (TOVDBCursor* cursor = t->Cursor) {
        // The pointer is cleared before the call, so a close that raises leaves no stale cursor
        // behind and a repeated CloseSourceTables skips this table. The database pointer below is
        // handled the same way, after the cursor that used it.
        t->Cursor = nullptr;
        try {
          Host().CloseCursor(cursor);
        } catch (...) {
          if (!failure) failure = std::current_exception();
        }
      }
      if (TOVDBDatabaseManager* database = t->Database) {
        t->Database = nullptr;
        try {
          Host().ReleaseDatabase(database);
        } catch (...) {
          if (!failure) failure = std::current_exception();
        }
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// ---- Lookups ----

TOVDBSourceTable* TOVDBQueryManager::FindSourceTable(std::string_view correlationName) const {
  // An empty name stands for the first source table.
  if (correlationName.empty()) return SourceTables.FirstItem();
  for (int32_t i = 0; i < SourceTables.Count(); ++i)
    if (SameCorrelation(SourceTables[i]->CorrelationName, correlationName)) return SourceTables[i];
  return nullptr;
}

// Searches in source table order and returns the first match, so an unqualified name present in
// the tables at index 0 and 2 binds to index 0. columnNumber is written only when a real column is
// found; a star match or a miss leaves it alone, which is why callers start it at 0.
TOVDBSourceTable* TOVDBQueryManager::FindSourceColumn(std::string_view qualifier, std::string_view columnName,
                                                      int16_t& columnNumber, bool starAllowed) const {
  const bool star = IsStar(columnName, starAllowed);
  for (int32_t i = 0; i < SourceTables.Count(); ++i) {
    TOVDBSourceTable* t = SourceTables[i];
    if (!qualifier.empty() && !SameCorrelation(t->CorrelationName, qualifier)) continue;
    if (star) return t;
    // Field number 0 means the table has no such column, and the search goes on with the next
    // table.
    if (const int16_t n = t->FieldNumberByName(columnName)) {
      columnNumber = n;
      return t;
    }
  }
  return nullptr;
}

// ---- Resolvers ----

bool TOVDBQueryManager::ResolveSourceColumn(TOVDBBaseObject* owner, TOVDBExprToken* column) {
  return ResolveInto(*OwningQuery(owner, *column), *column);
}

// A column whose node belongs to another query, one in the IN subquery role, stands for that
// subquery's first result field whatever name the node carried. All other columns take the plain
// lookup in their query's source tables.
bool TOVDBQueryManager::ResolveConditionColumn(TOVDBBaseObject* owner, TOVDBExprToken* column) {
  TOVDBQueryManager* q = OwningQuery(owner, *column);
  if (q != owner && q->QueryRole == ROLE_IN_SUBQUERY && q->ResultFields.Count() > 0) {
    TOVDBResultField* first = q->ResultFields[0];
    // A result that is not live has its own rows, so the node takes number, type and size from the
    // result field instead of from a source table.
    if (!q->LiveResult) {
      column->Qualifier = first->TableQualifier;
      column->FieldNumber = first->ResultColumnNumber;
      column->Name = first->ResultName;
      column->DataType = first->SourceType;
      column->SubType = first->SourceSubType;
      column->SetDataSize(first->SourceSize);
      column->Scale = first->SourceScale;
      // With no source table, FetchSourceColumnValue would read this node as NULL; its value has
      // to come from the subquery's result row.
      column->SourceTable = nullptr;
      return true;
    }
    // A live result is read through the source tables themselves, so only the name is replaced and
    // the normal lookup below binds it.
    column->Name = first->ColumnName();
  }
  return ResolveInto(*q, *column);
}

bool TOVDBQueryManager::ResolveAggregateArgumentColumn(TOVDBBaseObject* owner, TOVDBExprToken* column) {
  // Returns success without binding, so columns outside an aggregate stay unresolved here and
  // raise no error. Only the direct parent node is tested.
  if (!IsAggregateFunction(column->Parent)) return true;
  return ResolveInto(*OwningQuery(owner, *column), *column);
}

void TOVDBQueryManager::InstallColumnResolver(TOVDBColumnResolver resolver) {
  TOVDBExprVerifier& verifier = Verifier();
  verifier.SetColumnResolver(this, std::move(resolver));
  // Called for a table named inside an identity function: the table joins IdentityTables unopened,
  // with its source position kept. OpenIdentityTables must run before CheckIdentityTables, which
  // raises an error for a table without a cursor.
  verifier.IdentityTableMaker = [](TOVDBBaseObject* resolverOwner, const TOVDBExprToken& name) -> TOVDBBaseObject* {
    auto* q = dynamic_cast<TOVDBQueryManager*>(resolverOwner);
    if (!q) return nullptr;
    auto* t = q->IdentityTables.Append(new TOVDBSourceTable(q));
    t->SetTableName(reinterpret_cast<const char*>(name.Value()));
    t->Line = name.SourceLine;
    t->Column = name.SourceColumn;
    return t;
  };
}

// ---- Values ----

namespace {
// A column's table: the exact type is asked first, which is a pointer
// comparison, where the cast searches the class graph on every read.
TOVDBSourceTable* SourceTableOf(TOVDBBaseObject* object) {
  if (object && typeid(*object) == typeid(TOVDBSourceTable)) return static_cast<TOVDBSourceTable*>(object);
  return dynamic_cast<TOVDBSourceTable*>(object);
}
}  // namespace

void TOVDBQueryManager::FetchSourceColumnValue(TOVDBBaseObject*, void*, TOVDBExprToken& column) {
  TOVDBSourceTable* table = SourceTableOf(column.SourceTable);
  // A table without a cursor, buffer or current row yields NULL rather than an error, so an
  // expression can be evaluated even when one joined table has no row.
  if (!table || !table->Cursor || !table->RecordBuffer || !table->HasRow()) {
    column.IsNull = true;
    return;
  }
  // The node keeps its source table: the cursor reads by its number only.
  table->Cursor->ReadColumnForExpression(table->RecordBuffer, column);
  column.SourceTable = table;
}

namespace {
// NULL counts as not true, so a condition that evaluates to NULL rejects the row.
bool IsTrue(const TOVDBExprToken* tree) { return !tree->IsNull && tree->ValueAs<int16_t>() != 0; }
}  // namespace

// The tree must exist: CandidateQualifies tests the pointer before calling this or the candidate
// row version.
bool TOVDBQueryManager::EvaluateJoinedRowCondition() {
  EvaluateSourceTree(JoinedRowCondition);
  return IsTrue(JoinedRowCondition);
}

bool TOVDBQueryManager::EvaluateCandidateRowCondition() {
  EvaluateSourceTree(CandidateRowCondition);
  return IsTrue(CandidateRowCondition);
}

// No column reader is passed, so the tree must not depend on a source row. ExecuteInsertValues
// evaluates its values this way; trees with source columns go through EvaluateSourceTree.
void TOVDBQueryManager::EvaluateConstantTree(TOVDBExprToken* tree) {
  EvaluateExpr(tree, nullptr, this, static_cast<uint32_t>(LocaleCode), nullptr);
}

void TOVDBQueryManager::EvaluateSourceTree(TOVDBExprToken* tree) {
  EvaluateExpr(tree, nullptr, this, static_cast<uint32_t>(LocaleCode), &TOVDBQueryManager::FetchSourceColumnValue);
}

// ---- Execution ----

void TOVDBQueryManager::WriteTablesInvolved() {
  const bool plan = PlanEnabled();
  if (plan) {
    WritePlanLine("Tables Involved");
    WritePlanLine("---------------");
    WritePlanLine("");
  }
  for (int32_t i = 0; i < SourceTables.Count(); ++i) {
    TOVDBSourceTable* t = SourceTables[i];
    // The refresh is needed with or without a plan, so the loop runs either way and only the text
    // depends on the plan. It also comes before the row count is written.
    t->Cursor->Refresh();
    if (plan)
      WritePlanLine(t->TableName + " (" + t->CorrelationName +
                    (t->Exclusive ? ") table opened exclusive, has " : ") table opened shared, has ") +
                    std::to_string(t->Cursor->GetTotalRecordCount()) + " rows");
  }
  if (plan) WritePlanLine("");
}

void TOVDBQueryManager::CheckIdentityTables() {
  for (int32_t i = 0; i < IdentityTables.Count(); ++i) {
    TOVDBSourceTable* t = IdentityTables[i];
    if (!t->Cursor) RaiseExecutionError("Illegal use of LASTAUTOINC() or IDENT_CURRENT() functions");
    t->Cursor->Refresh();
  }
}

}  // namespace ov::dbengine
