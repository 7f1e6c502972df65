// INSERT and UPDATE targets bound to the changed table (the first source
// table), "*" expanded, the values of an INSERT ... SELECT made from its
// source query, and each value checked against its column.
#include <string>

#include "dbengine/cursor/cursor.h"
#include "dbengine/expr/expr_verifier.h"
#include "dbengine/sql/query_manager.h"
#include "dbengine/sql/statement_manager.h"

namespace ov::dbengine {

namespace {

// Type members of a column into a target and its token.
void BindTarget(TOVDBUpdateField& field, TOVDBSourceTable& table, int16_t number, const TOVDBFieldInfo& d) {
  field.SourceTable = &table;
  field.TableQualifier = table.CorrelationName;
  field.ColumnName = FieldName(d);
  field.ColumnNumber = number;
  field.SourceText = field.ColumnName;
  field.DataType = d.DataType;
  field.SubType = d.SubType;
  field.Size = static_cast<int16_t>(d.StoredSize);
  field.Scale = d.StoredScale;
  TOVDBExprToken& token = *field.ColumnToken;
  token.Qualifier = field.TableQualifier;
  token.Name = field.ColumnName;
  token.FieldNumber = number;
  token.SourceTable = &table;
  token.DataType = d.DataType;
  token.SubType = d.SubType;
  token.SetDataSize(d.StoredSize);
  token.Scale = d.StoredScale;
}

constexpr const char* kOtherTable = "Only columns from the table being updated can be assigned a value";

}  // namespace

// Appends one target per visible column to the end of UpdateFields; ResolveUpdateFields moves them
// into place. The tokens take the given line and column, so an error in an expanded column points
// at the star.
void TOVDBQueryManager::ExpandUpdateTableColumns(TOVDBSourceTable* table, int32_t line, int32_t column) {
  TOVDBCursor* cursor = table->Cursor;
  const int fields = cursor->GetFieldCount();
  for (int n = 1; n <= fields; ++n) {
    const TOVDBFieldInfo& d = cursor->GetTableFieldDefinition(n);
    // Skipping does not renumber: with column 2 of 4 hidden, the targets carry the numbers 1, 3
    // and 4.
    if (d.Hidden) continue;
    auto* field = UpdateFields.Append(new TOVDBUpdateField(this));
    auto* token = new TOVDBExprToken();
    token->Kind = EXPR_COLUMN;
    token->Owner = this;
    token->Text = FieldName(d);
    token->SourceLine = line;
    token->SourceColumn = column;
    field->ColumnToken = token;
    BindTarget(*field, *table, static_cast<int16_t>(n), d);
  }
}

void TOVDBQueryManager::ResolveUpdateFields(bool allowStar) {
  TOVDBExprVerifier& verifier = Verifier();
  TOVDBSourceTable* changed = DrivingTable();
  // The index is advanced in the body, since a plain target moves it by one and a star by the
  // number of columns it expands to.
  for (int32_t i = 0; i < UpdateFields.Count();) {
    TOVDBUpdateField* field = UpdateFields[i];
    int16_t number = 0;
    if (field->ColumnName != "*") {
      TOVDBSourceTable* table = FindSourceColumn(field->TableQualifier, field->ColumnName, number, false);
      if (!table) verifier.RaiseExpectedAt(field->ColumnToken, "column name");
      if (table != changed) verifier.RaiseAtNode(field->ColumnToken, kOtherTable);
      BindTarget(*field, *table, number, table->Cursor->GetTableFieldDefinition(number));
      ++i;
      continue;
    }
    if (!allowStar) verifier.RaiseExpectedAt(field->ColumnToken, "column name");
    TOVDBSourceTable* table = FindSourceColumn(field->TableQualifier, "*", number, true);
    // This also covers a star that resolves to no table, because a null result differs from the
    // changed table.
    if (table != changed) verifier.RaiseAtNode(field->ColumnToken, kOtherTable);
    // Read before the Delete below, after which field must not be used.
    const int32_t line = field->ColumnToken ? field->ColumnToken->SourceLine : 0;
    const int32_t column = field->ColumnToken ? field->ColumnToken->SourceColumn : 0;
    UpdateFields.Delete(i);
    const int32_t before = UpdateFields.Count();
    ExpandUpdateTableColumns(table, line, column);
    // The expanded targets go where the star stood.
    const int32_t added = UpdateFields.Count() - before;
    // Appended items are moved forward one by one. Starting from A, *, B with three columns X, Y,
    // Z, the list is A, B, X, Y, Z after expansion. Moving positions 2, 3 and 4 to 1, 2 and 3
    // gives A, X, Y, Z, B. Each move leaves the next item at before + k.
    for (int32_t k = 0; k < added; ++k) UpdateFields.Insert(i + k, UpdateFields.Extract(before + k));
    i += added;
  }
  const int32_t targets = UpdateFields.Count();
  const int32_t values = UpdateValues.Count();
  if (targets != values && targets > 0) {
    // The error is placed at the last target when values are left over, and at the first target
    // without a value otherwise. With 2 targets and 4 values that is index 1; with 4 targets and 2
    // values it is index 2.
    const TOVDBUpdateField* at = targets < values ? UpdateFields[targets - 1] : UpdateFields[values];
    verifier.RaiseAtNode(at->ColumnToken, "The number of columns must match match the number of values");
  }
  HasBlobColumns = false;
  for (int32_t i = 0; i < targets; ++i)
    if (UpdateFields[i]->DataType == FIELD_BLOB) HasBlobColumns = true;
}

// Makes one value per visible result column of the first subquery. ResolveUpdateFields compares
// the number of values with the targets, so these must exist before it runs.
void TOVDBQueryManager::BuildInsertSelectValues() {
  TOVDBQueryManager* source = SubQueries.FirstItem();
  if (!source) return;
  for (int32_t i = 0; i < source->ResultFields.Count(); ++i) {
    const TOVDBResultField* f = source->ResultFields[i];
    // Hidden aggregates are not part of the select list, and counting them would shift later
    // values onto the wrong columns.
    if (f->HiddenAggregate) continue;
    auto* value = UpdateValues.Append(new TOVDBUpdateValue(this));
    value->SourceText = f->SourceText;
    if (source->LiveResult) {
      // A live source supplies its values through the expressions themselves. The tree is copied
      // so that the source keeps its own, and the parent links are then set for the copy.
      value->Expression = CopyExprTree(f->Expression);
      SetExprParents(value->Expression);
      continue;
    }
    // Otherwise the value is a column reference into the source's result, already carrying its
    // number and type, with the source query as its owner.
    auto* node = new TOVDBExprToken();
    node->Kind = EXPR_COLUMN;
    node->Owner = source;
    node->Qualifier = f->TableQualifier;
    node->Name = f->ResultName;
    node->Text = f->ResultName;
    node->FieldNumber = f->ResultColumnNumber;
    node->DataType = f->ResultType;
    node->SubType = f->ResultSubType;
    node->SetDataSize(f->ResultSize);
    node->Scale = f->ResultScale;
    // The position of the selected expression is kept so that a type error points into the SELECT.
    if (f->Expression) {
      node->SourceLine = f->Expression->SourceLine;
      node->SourceColumn = f->Expression->SourceColumn;
    }
    value->Expression = node;
  }
}

void TOVDBQueryManager::VerifyUpdateValues(bool allowNull) {
  TOVDBExprVerifier& verifier = Verifier();
  const bool fromQuery = StatementKind == STMT_INSERT && SubQueries.Count() > 0;
  for (int32_t i = 0; i < UpdateValues.Count() && i < UpdateFields.Count(); ++i) {
    TOVDBUpdateValue* value = UpdateValues[i];
    if (StatementKind == STMT_UPDATE) {
      // UPDATE values may refer to columns of the source tables, as in SET A = B + 1, so they are
      // verified with a resolver. The values of a plain INSERT get none, and those from a query
      // skip this step because they were built with their types.
      InstallColumnResolver(&TOVDBQueryManager::ResolveSourceColumn);
      verifier.Verify(value->Expression, false, allowNull);
    } else if (!fromQuery) {
      verifier.SetColumnResolver(this, nullptr);
      verifier.Verify(value->Expression, false, allowNull);
    }
    const TOVDBExprToken* column = UpdateFields[i]->ColumnToken;
    // Coercion comes before the check, which has to judge the constant in its final form.
    verifier.CoerceDateConstant(column, value->Expression);
    verifier.CheckCompatible(column, value->Expression, allowNull);
  }
}

// Repeats the checks with nulls allowed for a statement that has parameters; without any there is
// nothing to repeat. An INSERT ends after its values, while other kinds go on to their row and
// join conditions.
void TOVDBQueryManager::VerifyBoundValues() {
  if (!Statement || Statement->ParamCount <= 0) return;
  if (StatementKind == STMT_INSERT || StatementKind == STMT_UPDATE) VerifyUpdateValues(true);
  if (StatementKind == STMT_INSERT) return;
  if (WhereCondition) VerifyCondition(WhereCondition, true);
  if (HasJoinedRowCondition && JoinedRowCondition) VerifyCondition(JoinedRowCondition, true);
  if (MultipleTables) VerifyJoinConditions(true);
}

}  // namespace ov::dbengine
