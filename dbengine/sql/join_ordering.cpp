// Join ordering: before the rows are generated a smaller INNER-joined table
// may become the driver, kept only when the joins stay as well served by
// their right tables' indexes as before.
#include <string>

#include "dbengine/expr/expr_text.h"
#include "dbengine/sql/query_manager.h"

namespace ov::dbengine {

namespace {

// Compares the join order in force with orders that start from another table and, when a plan is
// wanted, writes them as text. OptimizeJoinOrder takes the join level first, lets
// SelectBetterDriver switch the driver and measures the level again; MakeDriver puts the old
// driver back when the result is not good enough. JoinOrderText describes whatever order is in
// force when it is called, so it serves both before and after the search.
const char* JoinKindName(uint8_t kind) {
  switch (kind) {
    case JOIN_CHAIN: return "CARTESIAN JOIN";
    case JOIN_INNER: return "INNER JOIN";
    case JOIN_LEFT_OUTER: return "LEFT OUTER JOIN";
    default: return "";
  }
}

std::string TableWords(const TOVDBSourceTable& t) {
  return "The " + t.TableName + " table (" + t.CorrelationName + ")";
}

}  // namespace

// Walks SourceTables in list order and each table's Joins in turn, so the text follows the current
// join graph. Without a driving table the text is empty.
std::string TOVDBQueryManager::JoinOrderText() const {
  const TOVDBSourceTable* driver = DrivingTable();
  if (!driver) return {};
  std::string text = "The driver table is the " + driver->TableName + " table (" + driver->CorrelationName + ")";
  for (int32_t i = 0; i < SourceTables.Count(); ++i) {
    const TOVDBSourceTable* t = SourceTables[i];
    for (int32_t k = 0; k < t->Joins.Count(); ++k) {
      const TOVDBJoin* j = t->Joins[k];
      const TOVDBSourceTable* right = j->RightTable;
      text += "\r\n\r\n";
      const std::string joined = TableWords(*t) + " is joined to the " + right->TableName + " table (" +
                                 right->CorrelationName + ") with ";
      if (j->JoinKind == JOIN_CHAIN) {
        text += joined + "a " + JoinKindName(j->JoinKind);
        continue;
      }
      // The right table's row condition is printed with the join's own, since SplitJoinCondition
      // may have moved parts of the ON expression there.
      if (!j->Condition && !right->RowCondition) continue;
      text += joined + "the " + JoinKindName(j->JoinKind) + " expression:\r\n\r\n";
      if (j->Condition) text += ExprToText(j->Condition);
      if (j->Condition && right->RowCondition) text += " AND ";
      if (right->RowCondition) text += ExprToText(right->RowCondition);
    }
  }
  return text;
}

void TOVDBQueryManager::OptimizeJoinOrder() {
  // Taken before anything moves and not updated in the loop, so later candidates are measured
  // against the starting order too.
  const uint8_t before = GetJoinOptimizeLevel();
  const bool plan = PlanEnabled();
  if (plan) {
    WritePlanLine("Join Ordering");
    WritePlanLine("-------------");
    WritePlanLine("");
    WritePlanLine(JoinOrderText());
    WritePlanLine("");
    if (!NoJoinOptimize) {
      WritePlanLine("Optimizer will attempt to re-order the joins to a more optimal order");
      WritePlanLine(
          "Use the NOJOINOPTIMIZE clause at the end of the SQL statement to force the optimizer to leave the joins "
          "in their declared order");
      WritePlanLine("");
    }
  }
  VisitedDrivers.Clear();
  bool tried = false;
  bool kept = false;
  for (int32_t round = 0; round < SourceTables.Count() && !kept; ++round) {
    if (!BetterDriverExists()) continue;
    tried = true;
    TOVDBSourceTable* old = SelectBetterDriver();
    // DrivingTable() is the candidate at this point, so the entry must be made after the selection
    // and before MakeDriver(old).
    VisitedDrivers.Add(DrivingTable());
    const uint8_t after = GetJoinOptimizeLevel();
    // Level 2 must stay 2 and level 1 must not fall to 0; from 0 any level passes. With before =
    // 1, after = 2 is accepted and after = 0 rejected; with before = 2, after = 1 is rejected.
    // JoinConditionsInOrder has to agree as well.
    if ((before != 2 || after == 2) && (before != 1 || after != 0) && JoinConditionsInOrder()) {
      kept = true;
      break;
    }
    MakeDriver(old);
    // The joins' levels are those of the order in force again.
    GetJoinOptimizeLevel();
  }
  // The search above runs with or without a plan; only its report depends on one.
  if (!plan) return;
  if (kept) {
    WritePlanLine("Optimized Join Ordering");
    WritePlanLine("-----------------------");
    WritePlanLine("");
    WritePlanLine(JoinOrderText());
  } else if (!tried && NoJoinOptimize) {
    WritePlanLine("The joins have not been attempted to be optimized due to the inclusion of the NOJOINOPTIMIZE clause");
  } else {
    WritePlanLine("The joins are already in optimal order and cannot be optimized any further");
  }
  WritePlanLine("");
}

void TOVDBQueryManager::WriteJoinExecutionHeader() {
  if (!PlanEnabled()) return;
  WritePlanLine("Join Execution");
  WritePlanLine("--------------");
  WritePlanLine("");
  if (JoinOptimizeCosts) {
    WritePlanLine("Costs ARE being taken into account when executing this join");
    WritePlanLine(
        "Remove the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the optimizer to stop "
        "considering costs when optimizing this join");
  } else {
    WritePlanLine("Costs ARE NOT being taken into account when executing this join");
    WritePlanLine(
        "Use the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the optimizer to consider costs "
        "when optimizing this join");
  }
  WritePlanLine("");
}

}  // namespace ov::dbengine
