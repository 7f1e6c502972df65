// RUNSUM: each grouped row shows the sum of its group and of every group
// before it in result order.
#include <vector>

#include "dbengine/cursor/cursor.h"
#include "dbengine/expr/expr_operators.h"
#include "dbengine/sql/query_manager.h"

namespace ov::dbengine {

void TOVDBQueryManager::StartRunningSums() {
  TOVDBCursor& target = *TargetCursor;
  // Both buffers have the record layout of the result, so a RUNSUM column has the same number in
  // the row and in the running totals. running outlives the loop pass and carries the totals from
  // row to row.
  std::vector<uint8_t> row(target.GetRecordSize());
  std::vector<uint8_t> running(target.GetRecordSize());
  // The sums depend on the order of the walk, which index 0 sets.
  target.SwitchToIndexNumber(0);
  target.InitRecord(running.data());
  target.SetToBegin();
  for (bool first = true; target.GetNextRecord(row.data()) == 0; first = false) {
    if (target.GetCurrentRecord(row.data(), true) != 0) break;
    AddRunningSums(row.data(), running.data(), first);
    target.ModifyRecord(row.data());
  }
}

// Traced over three rows in that order: values 5, NULL, 3 end up as 5, 5, 8, the NULL adding
// nothing and showing the total so far.
void TOVDBQueryManager::AddRunningSums(uint8_t* row, uint8_t* running, bool first) {
  TOVDBCursor& target = *TargetCursor;
  TOVDBExprToken value, sum, result;
  for (int32_t i = 0; i < ResultFields.Count(); ++i) {
    const TOVDBResultField* f = ResultFields[i];
    if (f->AggregateKind != AGGREGATE_RUNSUM) continue;
    const int column = f->ResultColumnNumber;
    ReadResultValue(target, row, column, value);
    if (first) {
      if (!value.IsNull) target.PutField(column, running, false, false, value.Value());
      continue;
    }
    ReadResultValue(target, running, column, sum);
    // Noted before the addition. While the earlier rows were NULL throughout, the row's own value
    // is the total already, and the row is left alone.
    const bool hadSum = !sum.IsNull;
    if (!value.IsNull) {
      if (sum.IsNull) {
        target.PutField(column, running, false, false, value.Value());
      } else {
        ReadResultValue(target, running, column, result);
        EvaluateBinaryOperator(OP_ADD, sum, value, result, static_cast<uint32_t>(LocaleCode));
        target.PutField(column, running, result.IsNull, false, result.IsNull ? nullptr : result.Value());
      }
    }
    // A row without a value of its own shows the total so far.
    if (hadSum) {
      ReadResultValue(target, running, column, sum);
      target.PutField(column, row, sum.IsNull, false, sum.IsNull ? nullptr : sum.Value());
    }
  }
}

}  // namespace ov::dbengine
