// IN and NOT IN sub-queries: the sub-query's result is produced once per
// execution; each test of an enclosing row puts "column = value" on the
// result cursor (once) or refreshes that value (every later row) and asks
// for the filtered count.
#include <memory>
#include <string>

#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/filter.h"
#include "dbengine/expr/expr_folding.h"
#include "dbengine/expr/expr_text.h"
#include "dbengine/expr/expr_visitors.h"
#include "dbengine/sql/query_manager.h"

namespace ov::dbengine {

namespace {

// The evaluator has just evaluated the tested value in its own context
// (a source row, or a cursor's candidate record): it is read where it
// stands, never again from a record buffer that may hold another row. An
// evaluation clears the NULL flags of the nodes it visits, so the value is
// copied to a constant first, which an evaluation leaves alone.
void KeepEvaluatedValue(TOVDBBaseObject*, void*, TOVDBExprToken&) {}

void HoldValue(TOVDBExprToken& holder, const TOVDBExprToken& value) {
  holder.Kind = EXPR_CONSTANT;
  holder.AssignValue(value);
}

struct TTreeFree {
  void operator()(TOVDBExprToken* n) const { FreeExprTree(n); }
};

}  // namespace

TOVDBExprToken* TOVDBQueryManager::BuildSubQueryFilterExpression(TOVDBExprToken& inNode, uint32_t locale) {
  TOVDBExprToken* tested = inNode.GetArgument(0);
  TOVDBExprToken* column = inNode.GetArgument(1);
  if (!tested || !column || !TargetCursor || ResultFields.Count() == 0)
    RaiseExecutionError("Internal error: IN sub-query without its query");
  std::unique_ptr<TOVDBExprToken, TTreeFree> y(CopyExprNode(*column));
  // The result cursor's first column (a live view's or the result
  // table's), described as the cursor holds it.
  const int number = ResultFields[0]->ResultColumnNumber;
  const TOVDBFieldInfo& f = TargetCursor->GetFieldDefinition(number);
  y->FieldNumber = static_cast<int16_t>(number);
  y->DataType = f.DataType;
  y->SubType = f.SubType;
  y->Scale = f.StoredScale;
  y->SetDataSize(f.StoredSize);
  y->SourceTable = nullptr;
  y->Owner = this;
  auto* comparison = new TOVDBExprToken();
  std::unique_ptr<TOVDBExprToken, TTreeFree> held(comparison);
  comparison->Kind = EXPR_BINARY;
  comparison->OpCode = OP_EQUAL;
  comparison->Text = "=";
  comparison->DataType = FIELD_BOOLEAN;
  comparison->SetDataSize(2);
  comparison->SourceLine = inNode.SourceLine;
  comparison->SourceColumn = inNode.SourceColumn;
  HoldValue(testedValue_, *tested);
  TOVDBExprToken* value = MakeExactConstant(*y, testedValue_, this, locale, &KeepEvaluatedValue);
  comparison->Right = value;
  if (ExprReferencesColumn(tested)) value->FoldedSource = &testedValue_;
  comparison->Left = y.release();
  SetExprParents(comparison);
  return held.release();
}

void TOVDBQueryManager::ApplySubQueryFilter(TOVDBExprToken& inNode) {
  if (!TargetCursor) RaiseExecutionError("Internal error: IN sub-query without its query");
  TOVDBCursor& cursor = *TargetCursor;
  const uint32_t locale = static_cast<uint32_t>(Owner ? Owner->LocaleCode : LocaleCode);
  if (SubQueryFilterHandle != 0) {
    if (TOVDBExprToken* tested = inNode.GetArgument(0)) HoldValue(testedValue_, *tested);
    cursor.RefreshFilterCount(SubQueryFilterHandle, locale, &KeepEvaluatedValue, this);
    return;
  }
  TOVDBExprToken* filter = BuildSubQueryFilterExpression(inNode, locale);
  const int32_t handle = cursor.AddFilter(nullptr, {}, true, false, true, false, nullptr, true, filter);
  try {
    if (PlanEnabled()) {
      const TOVDBFilter& f = cursor.GetFilter(handle);
      const int64_t cost = f.Expression() ? f.Expression()->EstimatedCost : 0;
      WritePlanLine("Sub-Query Execution");
      WritePlanLine("-------------------");
      WritePlanLine("");
      WritePlanLine("The expression:");
      WritePlanLine("");
      WritePlanLine(ExprToText(&inNode));
      WritePlanLine("");
      WritePlanLine(std::string(f.Reordered() ? "has been rewritten and is " : "is ") +
                    OptimizeLevelName(f.OptimizeLevel()) + " and is estimated to cost " + std::to_string(cost) +
                    " bytes per candidate row");
      WritePlanLine("");
    }
    cursor.ActivateFilter(handle);
  } catch (...) {
    cursor.DropFilter(handle);
    throw;
  }
  SubQueryFilterHandle = handle;
}

int64_t TOVDBQueryManager::SubQueryRecordCount() { return TargetCursor ? TargetCursor->GetRecordCount() : 0; }

}  // namespace ov::dbengine
