// Preparation of SELECT, INSERT, UPDATE and DELETE: the order in which the
// tables are opened, the names bound, the result columns built and checked,
// the joins set up and the result's cursor chosen.
#include <exception>

#include "dbengine/cursor/cursor.h"
#include "dbengine/expr/expr_verifier.h"
#include "dbengine/sql/query_manager.h"
#include "dbengine/sql/statement_manager.h"

namespace ov::dbengine {

void TOVDBQueryManager::PrepareStatement() {
  for (int32_t i = 0; i < SubQueries.Count(); ++i) SubQueries[i]->PrepareStatement();
  for (int32_t i = 0; i < SetMembers.Count(); ++i) SetMembers[i]->PrepareStatement();
  // Messages name this query's statement, not the last one parsed.
  if (!ErrorContext.empty()) Verifier().Context = ErrorContext;
  switch (StatementKind) {
    case STMT_SELECT: PrepareSelect(); break;
    case STMT_INSERT: PrepareInsert(); break;
    case STMT_UPDATE: PrepareUpdate(); break;
    case STMT_DELETE: PrepareDelete(); break;
    case STMT_CREATE_TABLE: PrepareCreateTable(); break;
    case STMT_ALTER_TABLE: PrepareAlterTable(); break;
    case STMT_CREATE_INDEX: PrepareCreateIndex(); break;
    default:
      if (IsTableStatementKind(StatementKind)) PrepareTableStatement();
      break;
  }
}

void TOVDBQueryManager::PrepareSelect() {
  if (SelectIdentity) {
    OpenResultTarget();
    CreateResultTable();
    return;
  }
  if (HasGroupBy) Distinct = false;
  OpenSourceTables();
  BuildResultColumns();
  if (!HasGroupBy) {
    if (HavingGiven) {
      // At the condition's first token, not at its operator.
      const TOVDBExprToken* first = HavingCondition;
      while (first && (first->Left || !first->Arguments.empty()) && first->Kind != EXPR_FUNCTION)
        first = first->Left ? first->Left : first->Arguments.front();
      Verifier().RaiseAt(first ? first->SourceLine : 0, first ? first->SourceColumn : 0,
                         "A GROUP BY clause must exist in order to use the HAVING clause");
    }
    AggregateOnly = IsAggregateOnly() ? 1 : 0;
    if (AggregateOnly) HasGroupBy = true;
    AggregateFromIndex = CanAnswerAggregateFromTable() ? 1 : 0;
  }
  if (HasOrderBy) ValidateOrderBy();
  FindOrderByIndex();

  if (IsLiveResultPossible()) {
    LiveResult = true;
    ResultIsSourceCursor = true;
    if (HasWhere) {
      VerifyCondition(WhereCondition, true);
      ExtractWhereJoins(NoWhereJoins);
    }
    TOVDBCursor* cursor = DrivingTable()->Cursor;
    if (IsTopLevel()) cursor->LiveResult = true;
    OpenIdentityTables();
    SetLiveColumnView();
    TargetCursor = cursor;
    // An IN sub-query's result in the order of its first column: each test
    // searches that index's keys.
    cursor->SwitchToIndexNumber(IsSetMember() ? kPhysicalOrder : OrderByIndexNumber);
    return;
  }

  LiveResult = false;
  ResultIsSourceCursor = false;
  AllocateRecordBuffers();
  ChainSourceTables();
  ApplyJoinExpressions(true);
  RewriteRightOuterJoins();
  if (TopCount == -1)
    OrderByIndexUsable = false;
  else
    FindOrderByIndex();
  if (HasWhere) {
    VerifyCondition(WhereCondition, true);
    ExtractWhereJoins(NoWhereJoins);
  }
  if (HasHaving) {
    VerifyHavingCondition(false);
    RewriteHavingAggregates();
    VerifyHavingCondition(true);
  }
  SortSourceTables();
  RenumberSourceTables();
  CheckJoinTargets();
  if (HasGroupBy && !AggregateOnly)
    ValidateGroupBy();
  else if (Distinct)
    ValidateDistinct();
  if (HasJoinedRowCondition) VerifyCondition(JoinedRowCondition, true);
  OpenResultTarget();
  CreateResultTable();
  OpenIdentityTables();
}

void TOVDBQueryManager::PrepareInsert() {
  // The target's rows are never read.
  for (int32_t i = 0; i < SourceTables.Count(); ++i) SourceTables[i]->WriteOnly = true;
  OpenSourceTables();
  AllocateRecordBuffers();
  CheckStatementRight(DrivingTable()->Database);
  if (SubQueries.Count() > 0) BuildInsertSelectValues();
  ResolveUpdateFields(true);
  VerifyUpdateValues(true);
  OpenIdentityTables();
}

void TOVDBQueryManager::PrepareUpdate() { PrepareDelete(); }

void TOVDBQueryManager::PrepareDelete() {
  OpenSourceTables();
  AllocateRecordBuffers();
  ChainSourceTables();
  ApplyJoinExpressions(true);
  RewriteRightOuterJoins();
  if (HasWhere) ExtractWhereJoins(NoWhereJoins);
  SortSourceTables();
  RenumberSourceTables();
  CheckStatementRight(DrivingTable()->Database);
  CheckJoinTargets();
  if (StatementKind == STMT_UPDATE) {
    ResolveUpdateFields(false);
    VerifyUpdateValues(true);
  }
  if (HasWhere && WhereCondition) VerifyCondition(WhereCondition, true);
  if (HasJoinedRowCondition && JoinedRowCondition) VerifyCondition(JoinedRowCondition, true);
  // The joins taken from the WHERE clause were not verified with it: their
  // columns are bound here.
  if (MultipleTables) VerifyJoinConditions(true);
  OpenIdentityTables();
}

void TOVDBQueryManager::ReleasePreparation() {
  std::exception_ptr failure;
  auto step = [&](auto&& f) {
    try {
      f();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  };
  for (int32_t i = 0; i < SubQueries.Count(); ++i) step([&] { SubQueries[i]->ReleasePreparation(); });
  for (int32_t i = 0; i < SetMembers.Count(); ++i) step([&] { SetMembers[i]->ReleasePreparation(); });
  // A live result's cursor is the source table's, closed with it.
  if (ResultIsSourceCursor) TargetCursor = nullptr;
  step([&] { DropResultTable(); });
  step([&] { CloseTarget(); });
  step([&] { CloseSourceTables(); });
  LiveResult = ResultIsSourceCursor = false;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace ov::dbengine
