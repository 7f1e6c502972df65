// The select list as result columns: "*" expansion, typing, naming, the
// checks against GROUP BY, IN sub-queries and set partners, the lookup by
// name, and the values computed into each result row.
#include <algorithm>
#include <cstring>
#include <vector>

#include "dbengine/core/text/locale_text.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/expr/expr_evaluator.h"
#include "dbengine/expr/expr_verifier.h"
#include "dbengine/expr/value_conversion.h"
#include "dbengine/sql/query_manager.h"
#include "dbengine/sql/statement_manager.h"

namespace ov::dbengine {

namespace {

// Turns the parsed select list into the numbered, typed and uniquely named entries of
// ResultFields, then uses those entries to write and read result rows. BuildResultColumns does the
// first part and has to finish before the rest, because it gives each entry the ResultColumnNumber
// by which rows of TargetCursor are addressed. FillComputedColumns evaluates expressions over the
// source row and writes one row's contribution for each aggregate. FillGroupedColumns and
// EvaluateHavingCondition read the result row itself, so the aggregate columns must already hold
// their values when they run.
constexpr int32_t kMaxResultColumns = 1024;
constexpr int32_t kMaxNameLength = 60;
constexpr int16_t kMaxStringSize = 513;
constexpr int16_t kMaxBytesSize = 512;

bool SameName(std::string_view a, std::string_view b) { return CompareTextIgnoreCase(a, b) == 0; }

// Keeps the end of the text rather than its start, counted in bytes: with n = 60, a 70-byte name
// loses its first 10.
std::string LastChars(std::string_view text, size_t n) {
  return std::string(text.size() > n ? text.substr(text.size() - n) : text);
}

bool IsAggregateCall(const TOVDBExprToken* n) { return n && n->Kind == EXPR_FUNCTION && IsAggregateCode(n->OpCode); }

// A column outside every aggregate call of the tree.
bool HasColumnOutsideAggregates(TOVDBExprToken* root) {
  bool found = false;
  // The null callback is the one for aggregate calls, the other is for columns. SUM(a) + b
  // therefore gives true through b, while SUM(a + b) gives false.
  VisitOutsideAggregates(root, nullptr, [&found](TOVDBExprToken*) { found = true; });
  return found;
}

const char* KindWords(uint8_t kind) {
  switch (kind) {
    case AGGREGATE_SUM: return "Sum Of ";
    case AGGREGATE_RUNSUM: return "Running Sum Of ";
    case AGGREGATE_MIN: return "Min Of ";
    case AGGREGATE_MAX: return "Max Of ";
    case AGGREGATE_AVG: return "Average Of ";
    case AGGREGATE_STDDEV: return "StdDev Of ";
    case AGGREGATE_COUNT: return "Count Of ";
    case AGGREGATE_LIST: return "List Of ";
    default: return "";
  }
}

// A null sourceName stands for a computed expression. With a column Amount, a sum is named "Sum Of
// Amount"; over an expression it is "Sum Of Expr", and an expression without an aggregate is plain
// "Expression".
std::string GeneratedName(const std::string* sourceName, uint8_t kind) {
  if (kind == AGGREGATE_NONE) return sourceName ? *sourceName : "Expression";
  if (sourceName) return KindWords(kind) + *sourceName;
  // The one lower-case "of" is the engine's own.
  if (kind == AGGREGATE_LIST) return "List of Expr";
  return std::string(KindWords(kind)) + "Expr";
}

}  // namespace

// ---- Naming ----

std::string TOVDBQueryManager::NameColumn(const std::string* sourceName, std::string_view alias,
                                          const TOVDBResultField* field, uint8_t kind) const {
  // A written alias wins over the generated name, and only its last 60 bytes are kept.
  std::string name = LastChars(alias, kMaxNameLength);
  if (name.empty()) name = GeneratedName(sourceName, kind);
  const std::string base = name;
  int32_t n = 0;
  auto clashes = [&](const std::string& candidate) {
    // These two names count as taken in every result, so a column written as RecordID comes out as
    // RecordID_1.
    if (SameName(candidate, "RecordID") || SameName(candidate, "RecordHash")) return true;
    for (int32_t i = 0; i < ResultFields.Count(); ++i) {
      const TOVDBResultField* other = ResultFields[i];
      // Only entries before the field itself are compared, so the earlier column keeps its name
      // and the later one gives way. Entries after it may still hold raw aliases and get their
      // turn when they are named.
      if (other == field) break;
      if (SameName(other->ResultName, candidate)) return true;
    }
    return false;
  };
  while (clashes(name)) {
    // Each try starts again from base, so suffixes do not pile up: three columns called Id become
    // Id, Id_1 and Id_2. A 60-byte base is cut to its last 58 bytes to make room for "_1". The
    // loop ends because the number keeps growing while the earlier names are finite.
    const std::string suffix = "_" + std::to_string(++n);
    const size_t room = kMaxNameLength - suffix.size();
    name = (base.size() + suffix.size() > static_cast<size_t>(kMaxNameLength) ? LastChars(base, room) : base) + suffix;
  }
  return name;
}

// Returns the first match in select-list order, or null with resultColumnNumber left untouched.
// With a qualifier, only table and column name count. Without one, the result name matches too,
// and it does so even for an aggregate that includeAggregates leaves out, so an aggregate can
// still be found by its alias.
TOVDBResultField* TOVDBQueryManager::FindResultColumn(bool includeAggregates, std::string_view name,
                                                      int16_t& resultColumnNumber,
                                                      std::string_view qualifier) const {
  for (int32_t i = 0; i < ResultFields.Count(); ++i) {
    TOVDBResultField* f = ResultFields[i];
    const bool considered = includeAggregates || f->AggregateKind == AGGREGATE_NONE;
    bool match;
    if (!qualifier.empty())
      match = considered && SameName(f->TableQualifier, qualifier) && SameName(f->ColumnName(), name);
    else
      match = (considered && SameName(f->ColumnName(), name)) || SameName(f->ResultName, name);
    if (match) {
      resultColumnNumber = f->ResultColumnNumber;
      return f;
    }
  }
  return nullptr;
}

// ---- Building ----

void TOVDBQueryManager::ExpandTableColumns(TOVDBSourceTable* table, int32_t& count, int32_t line, int32_t column) {
  // On entry count is the number of entries already settled before the insertion point, and it
  // grows by one for each column added. With count = 2, the first new column goes to index 2 and
  // gets result number 3. The caller resumes its scan from the new count.
  TOVDBCursor* cursor = table->Cursor;
  const int fields = cursor->GetFieldCount();
  for (int n = 1; n <= fields; ++n) {
    const TOVDBFieldInfo& d = cursor->GetTableFieldDefinition(n);
    // Hidden fields take no result position, but n still counts them. With field 2 of 3 hidden,
    // the ColumnNumbers are 1 and 3 while the result numbers run on without a gap.
    if (d.Hidden) continue;
    const std::string name = FieldName(d);
    ++count;
    auto* f = new TOVDBResultField(this);
    ResultFields.Insert(count - 1, f);
    f->SourceTable = table;
    f->TableQualifier = table->CorrelationName;
    f->SetColumnName(name);
    f->SourceText = name;
    f->ColumnNumber = static_cast<int16_t>(n);
    f->ResultColumnNumber = static_cast<int16_t>(count);
    f->SourceType = f->ResultType = d.DataType;
    f->SourceSubType = f->ResultSubType = d.SubType;
    f->SourceSize = f->ResultSize = static_cast<int16_t>(d.StoredSize);
    f->SourceScale = f->ResultScale = d.StoredScale;
    // The name is provisional: step 5 of BuildResultColumns passes it back as the alias and checks
    // it again, once the columns before it have their final names.
    f->ResultName = NameColumn(&name, name, f, AGGREGATE_NONE);
    auto* node = new TOVDBExprToken();
    node->Kind = EXPR_COLUMN;
    node->Owner = this;
    node->Qualifier = table->CorrelationName;
    node->Name = name;
    node->Text = name;
    node->FieldNumber = static_cast<int16_t>(n);
    node->SourceTable = table;
    node->DataType = d.DataType;
    node->SubType = d.SubType;
    node->SetDataSize(d.StoredSize);
    node->Scale = d.StoredScale;
    // Every expanded column carries the position of the "*" it came from, so a later error about
    // it points at text the user wrote.
    node->SourceLine = line;
    node->SourceColumn = column;
    f->Expression = node;
  }
}

// The order of the steps matters. Expansion fixes the positions, typing needs the expanded
// expressions, and step 5 gives the numbers and names that step 6 copies into expressions. Step 5
// must also look for plain columns before step 6, which turns nested aggregates into column nodes
// that would then be counted as plain.
void TOVDBQueryManager::BuildResultColumns() {
  TOVDBExprVerifier& verifier = Verifier();
  // 1. Hidden aggregate entries after the written ones.
  for (int32_t i = 0; i < HiddenAggregateFields.Count(); ++i)
    if (ResultFields.IndexOf(HiddenAggregateFields[i]) < 0) ResultFields.Add(HiddenAggregateFields[i]);

  // 2. "*" and t.* expansion.
  int32_t count = 0;
  // While written entries are passed over, i and count stay equal. In "a, t.*, b" with three
  // visible columns in t, the star is met at index 1, its columns fill indexes 1 to 3, and the
  // scan goes on at index 4 with b.
  for (int32_t i = 0; i < ResultFields.Count();) {
    TOVDBResultField* f = ResultFields[i];
    // COUNT(*) also has "*" as its column name; its aggregate kind keeps it from being expanded.
    if (f->ColumnName() != "*" || f->AggregateKind != AGGREGATE_NONE) {
      ++count;
      ++i;
      continue;
    }
    if (f->AliasToken)
      verifier.RaiseAtNode(f->AliasToken, "Invalid use of column correlation name " + f->AliasToken->Name);
    // The position is taken now because the star's entry is deleted before its columns are added.
    const int32_t line = f->Expression ? f->Expression->SourceLine : 0;
    const int32_t column = f->Expression ? f->Expression->SourceColumn : 0;
    std::vector<TOVDBSourceTable*> tables;
    if (!f->TableQualifier.empty()) {
      int16_t unused = 0;
      TOVDBSourceTable* t = FindSourceColumn(f->TableQualifier, "*", unused, true);
      if (!t) verifier.RaiseExpectedAt(f->Expression, "column name");
      tables.push_back(t);
    } else {
      for (int32_t k = 0; k < SourceTables.Count(); ++k) tables.push_back(SourceTables[k]);
      // An unqualified star lists the tables by TableNumber, whatever their order in SourceTables.
      std::stable_sort(tables.begin(), tables.end(),
                       [](const TOVDBSourceTable* a, const TOVDBSourceTable* b) { return a->TableNumber < b->TableNumber; });
    }
    // Removing the star first frees index i, which equals count here, so the first expanded column
    // takes exactly its place.
    ResultFields.Delete(i);
    for (TOVDBSourceTable* t : tables) ExpandTableColumns(t, count, line, column);
    i = count;
  }

  // 3. The column limit.
  if (ResultFields.Count() > kMaxResultColumns)
    verifier.RaiseAtNode(ResultFields[kMaxResultColumns]->Expression,
                         "Maximum number of columns (" + std::to_string(kMaxResultColumns) + ") exceeded");

  // 4. Types.
  HasBlobColumns = false;
  InstallColumnResolver(&TOVDBQueryManager::ResolveSourceColumn);
  for (int32_t i = 0; i < ResultFields.Count(); ++i) {
    TOVDBResultField* f = ResultFields[i];
    TOVDBExprToken* e = f->Expression;
    if (!e) continue;
    verifier.Verify(e, false, true);
    const TOVDBExprToken* source = e;
    // The source type describes what goes into an aggregate, the result type what comes out. A
    // call without an argument, or an entry that is no aggregate, uses its whole expression for
    // both.
    if (f->AggregateKind != AGGREGATE_NONE && IsAggregateCall(e) && e->GetArgument(0)) source = e->GetArgument(0);
    // Sizes are limited before they are narrowed to 16 bits, as 40000 would otherwise turn
    // negative. Strings stop at 513, other types at 32767, which still lets the check for byte
    // columns below see a size over 512.
    auto cap = [](uint8_t type, int32_t size) {
      return static_cast<int16_t>(type == FIELD_STRING ? std::min<int32_t>(size, kMaxStringSize)
                                                       : std::min<int32_t>(size, INT16_MAX));
    };
    f->SourceType = source->DataType;
    f->SourceSubType = source->SubType;
    f->SourceSize = cap(source->DataType, source->DataSize);
    f->SourceScale = source->Scale;
    f->ResultType = e->DataType;
    f->ResultSubType = e->SubType;
    f->ResultSize = cap(e->DataType, e->DataSize);
    f->ResultScale = e->Scale;
    // LIST's separator is read once, here.
    if (f->AggregateKind == AGGREGATE_LIST && IsAggregateCall(e) && e->GetArgument(1)) {
      TOVDBExprToken* separator = e->GetArgument(1);
      EvaluateSourceTree(separator);
      // A NULL separator becomes an empty one. The text ends at its first zero byte or at
      // DataSize, whichever comes first, and a negative size is read as 0.
      f->ListSeparator = separator->IsNull || !separator->Value()
                             ? std::string()
                             : std::string(reinterpret_cast<const char*>(separator->Value()),
                                           strnlen(reinterpret_cast<const char*>(separator->Value()),
                                                   static_cast<size_t>(std::max(separator->DataSize, 0))));
    }
    if (f->SourceType == FIELD_BLOB) {
      HasBlobColumns = true;
      if (f->Computed) HasComputedBlobColumns = true;
    }
    switch (f->SourceType) {
      case FIELD_STRING:
        // A string expression of size 0 or 1 gives too little to size a column by, so it gets the
        // full width; a size of 2 or more stays.
        if (f->SourceSize <= 1) f->SourceSize = f->ResultSize = kMaxStringSize;
        break;
      case FIELD_BYTES:
      case FIELD_VARBYTES:
        if (f->SourceSize > kMaxBytesSize)
          verifier.RaiseAtNode(e, "Maximum field size (" + std::to_string(kMaxBytesSize) + ") exceeded for " +
                                      "column expression " + f->SourceText);
        if (f->SourceSize == 0) f->SourceSize = f->ResultSize = kMaxBytesSize;
        break;
      default:
        // A bare NULL has no field type from which a column could be made.
        if (e->Kind == EXPR_CONSTANT && e->DataType == VALUE_NULL) verifier.RaiseAtNode(e, "Invalid column expression");
    }
  }

  // 5. Tables and names.
  HasPlainColumns = HasAggregateColumns = false;
  for (int32_t i = 0; i < ResultFields.Count(); ++i) {
    TOVDBResultField* f = ResultFields[i];
    int16_t number = 0;
    TOVDBSourceTable* table = FindSourceColumn(f->TableQualifier, f->ColumnName(), number, true);
    if (!table) verifier.RaiseExpectedAt(f->Expression, "column name");
    f->SourceTable = table;
    f->TableQualifier = table->CorrelationName;
    // Numbers are final from here on: nothing is inserted or deleted after the expansion, so the
    // number is the index plus one, hidden aggregates included.
    f->ResultColumnNumber = static_cast<int16_t>(i + 1);
    // Up to this point ResultName holds the written alias or the name given during expansion; an
    // empty one asks NameColumn for a generated name.
    const std::string alias = f->ResultName;
    std::string name;
    if (f->AggregateKind != AGGREGATE_NONE) {
      HasAggregateColumns = true;
      if (f->ColumnName() == "*" && f->AggregateKind == AGGREGATE_COUNT) {
        // The name is built from "*", giving "Count Of *", while the entry is tied to the table's
        // first field so that it refers to a real column.
        f->CountStar = true;
        const std::string star = "*";
        const std::string first = table->Cursor->GetFieldCount() > 0 ? FieldName(table->Cursor->GetTableFieldDefinition(1)) : "";
        f->SetColumnName(first);
        f->ColumnNumber = 1;
        name = NameColumn(&star, alias, f, f->AggregateKind);
      } else if (!f->Computed) {
        f->ColumnNumber = number;
        name = NameColumn(&f->ColumnName(), alias, f, f->AggregateKind);
      } else {
        name = NameColumn(nullptr, alias, f, f->AggregateKind);
      }
    } else {
      // SUM(a) + b counts as plain because of b, whereas SUM(a) + 1 and a constant do not. A
      // constant beside SUM(a) thus passes step 7 without GROUP BY.
      if (!f->Computed || (f->Expression && HasColumnOutsideAggregates(f->Expression))) HasPlainColumns = true;
      if (!f->Computed) {
        f->ColumnNumber = number;
        name = NameColumn(&f->ColumnName(), alias, f, AGGREGATE_NONE);
      } else {
        name = NameColumn(nullptr, alias, f, AGGREGATE_NONE);
      }
    }
    f->ResultName = name;
  }

  // 6. Aggregates inside expressions read their hidden columns.
  if (HasNestedAggregates)
    for (int32_t i = 0; i < ResultFields.Count(); ++i)
      if (ResultFields[i]->ContainsAggregates) ReplaceNestedAggregates(ResultFields[i]->Expression);

  // 7. Aggregates beside plain columns need GROUP BY.
  if (HasAggregateColumns && HasPlainColumns && !HasGroupBy) {
    for (int32_t i = 0; i < ResultFields.Count(); ++i)
      if (ResultFields[i]->AggregateKind != AGGREGATE_NONE)
        verifier.RaiseAtNode(ResultFields[i]->Expression,
                             "Invalid use of aggregate function(s), the necessary GROUP BY clause is missing");
  }

  // 8. An IN sub-query gives one column.
  if (QueryRole == ROLE_IN_SUBQUERY && ResultFields.Count() > 1)
    verifier.RaiseAtNode(ResultFields[1]->Expression, "The number of columns in an IN sub-query cannot be more than 1");

  // 9. Set members.
  const int32_t visible = ResultFields.Count() - HiddenAggregateFields.Count();
  // The members' own result columns must already be built, since their counts, types and
  // expressions are compared here.
  for (int32_t m = 0; m < SetMembers.Count(); ++m) {
    TOVDBQueryManager* member = SetMembers[m];
    const int32_t theirs = member->ResultFields.Count() - member->HiddenAggregateFields.Count();
    if (theirs != visible) {
      // The error points at the member's first surplus column, or at its last one if it has too
      // few. Against 3 visible columns, a member with 5 is reported at index 3 and one with 2 at
      // index 1.
      const int32_t at = theirs > visible ? visible : theirs - 1;
      verifier.RaiseAtNode(member->ResultFields[std::max(at, 0)]->Expression,
                           "The number of columns in queries involved in a UNION, INTERSECT, or EXCEPT operation "
                           "must match");
    }
    const uint8_t op = member->SetOperation;
    if (HasBlobColumns && (op == SETOP_UNION || op == SETOP_INTERSECT || op == SETOP_EXCEPT)) {
      for (int32_t k = 0; k < ResultFields.Count(); ++k)
        if (ResultFields[k]->ResultType == FIELD_BLOB)
          verifier.RaiseAtNode(ResultFields[k]->Expression,
                               "You cannot perform a UNION, INTERSECT, or EXCEPT operation without the ALL clause on "
                               "queries containing BLOB columns");
    }
    // The two indexes move apart when a hidden aggregate of this query is skipped. The member's
    // hidden ones come after its visible ones, and as the visible counts are equal, j stops before
    // reaching them.
    for (int32_t k = 0, j = 0; k < ResultFields.Count() && j < member->ResultFields.Count(); ++k) {
      const TOVDBResultField* ours = ResultFields[k];
      if (ours->HiddenAggregate) continue;
      const TOVDBResultField* other = member->ResultFields[j++];
      verifier.CheckCompatible(ours->Expression, other->Expression, false);
      if (ours->ResultType == FIELD_BLOB || other->ResultType == FIELD_BLOB) {
        verifier.CheckBlobValue(other->Expression, false);
        verifier.CheckBlobValue(ours->Expression, false);
      }
    }
  }
}

// Changes each aggregate call in place, so the parents' pointers to the node stay valid. If the
// hidden column for SUM(a) has number 4, SUM(a) / 2 becomes field 4 of the result row divided by
// 2. The node keeps the data type it had as a call.
void TOVDBQueryManager::ReplaceNestedAggregates(TOVDBExprToken* root) {
  VisitOutsideAggregates(
      root,
      [this](TOVDBExprToken* n) {
        // Until now the call's SourceTable points to its hidden result column. It must be read
        // before it is cleared below.
        auto* hidden = dynamic_cast<TOVDBResultField*>(n->SourceTable);
        for (TOVDBExprToken*& a : n->Arguments) FreeExprTree(a);
        n->Arguments.clear();
        n->Kind = EXPR_COLUMN;
        n->OpCode = OP_NONE;
        n->SourceTable = nullptr;
        n->Owner = this;
        if (hidden) {
          n->FieldNumber = hidden->ResultColumnNumber;
          n->Name = hidden->ResultName;
        }
      },
      nullptr);
}

// ---- Result-row references ----

bool TOVDBQueryManager::ResolveResultColumnReference(TOVDBBaseObject* owner, TOVDBExprToken* column) {
  auto* q = dynamic_cast<TOVDBQueryManager*>(column->Owner);
  // The column's own query goes first; owner is the fallback and must then be a query manager, as
  // the cast is unchecked.
  if (!q) q = static_cast<TOVDBQueryManager*>(owner);
  int16_t number = 0;
  const TOVDBResultField* f = q->FindResultColumn(true, column->Name, number, column->Qualifier);
  if (!f) return false;
  column->FieldNumber = number;
  column->Qualifier = f->TableQualifier;
  column->SourceTable = nullptr;
  // The types are those of the finished result, not of the source: a condition on a sum of INTEGER
  // values sees the sum's type. On a failed lookup the node is left as it was.
  column->DataType = f->ResultType;
  column->SubType = f->ResultSubType;
  column->SetDataSize(f->ResultSize);
  column->Scale = f->ResultScale;
  return true;
}

void TOVDBQueryManager::FetchResultColumnValue(TOVDBBaseObject* owner, void* record, TOVDBExprToken& column) {
  auto* q = static_cast<TOVDBQueryManager*>(owner);
  TOVDBCursor* cursor = q ? q->TargetCursor : nullptr;
  // A number outside the cursor's fields, such as 0 for a node that was never bound, reads as NULL
  // instead of touching the record.
  if (!cursor || !record || column.FieldNumber < 1 || column.FieldNumber > cursor->GetFieldCount()) {
    column.IsNull = true;
    return;
  }
  // The number is the result column's, the cursor's own numbering; the
  // node stays one without a source table.
  cursor->GetFilterColumnValue(record, column);
  column.SourceTable = nullptr;
}

// The owner is handed on to FetchResultColumnValue, which casts it to a query manager, so no other
// kind of object may be passed.
void TOVDBQueryManager::EvaluateResultTree(TOVDBBaseObject* owner, uint8_t* record, TOVDBExprToken* tree) {
  EvaluateExpr(tree, record, owner, static_cast<uint32_t>(LocaleCode), &TOVDBQueryManager::FetchResultColumnValue);
}

bool TOVDBQueryManager::EvaluateHavingCondition(uint8_t* record) {
  EvaluateResultTree(this, record, HavingCondition);
  // A NULL condition rejects the group just as false does. HavingCondition must be set before the
  // call.
  return !HavingCondition->IsNull && HavingCondition->ValueAs<int16_t>() != 0;
}

// ---- Row values ----

// Writes a value (or NULL) into a result column, converted to the column's
// type; a value that does not convert is NULL.
void PutConvertedValue(TOVDBCursor& cursor, uint8_t* record, int column, uint8_t type, uint16_t size, uint8_t scale,
                  bool isNull, const void* value) {
  // A column number out of range is skipped without an error and leaves the record unchanged.
  if (column < 1 || column > cursor.GetFieldCount()) return;
  const TOVDBFieldInfo& f = cursor.GetFieldDefinition(column);
  if (isNull) {
    cursor.PutField(column, record, true, false, nullptr);
    return;
  }
  // A number of the column's own type and size goes in as it is, as the
  // conversion would leave it.
  if (type == f.DataType && size == f.StoredSize &&
      (type == FIELD_INTEGER || type == FIELD_SMALLINT || type == FIELD_LARGEINT || type == FIELD_FLOAT)) {
    cursor.PutField(column, record, false, false, value);
    return;
  }
  // An INTEGER into a LARGEINT (a SUM's column): widened, as the conversion
  // would store it.
  if (type == FIELD_INTEGER && size == 4 && f.DataType == FIELD_LARGEINT && f.StoredSize == 8) {
    int32_t narrow = 0;
    std::memcpy(&narrow, value, 4);
    const int64_t wide = narrow;
    cursor.PutField(column, record, false, false, &wide);
    return;
  }
  // Zeros past the value, as a new buffer has them.
  thread_local std::vector<uint8_t> buffer;
  // The conversion works in place, so the buffer must hold both the value before and the one after
  // it. The extra byte leaves a zero behind even the longest value. The buffer only grows and is
  // reused within a thread.
  const size_t n = std::max<size_t>({kConvertBufferSize, f.StoredSize, size}) + 1;
  if (buffer.size() < n) buffer.resize(n);
  std::memcpy(buffer.data(), value, size);
  std::memset(buffer.data() + size, 0, n - size);
  const bool ok = ConvertFieldValue(type, size, scale, f.DataType, f.StoredSize, f.StoredScale, buffer.data());
  cursor.PutField(column, record, !ok, false, ok ? buffer.data() : nullptr);
}

namespace {

void PutInteger(TOVDBCursor& cursor, uint8_t* record, int column, int32_t value) {
  PutConvertedValue(cursor, record, column, FIELD_INTEGER, 4, 0, false, &value);
}


}  // namespace

void WriteBlobValue(TOVDBCursor& cursor, uint8_t* record, int column, const TOVDBExprToken& value) {
  // Released once the append has written it.
  cursor.OpenBlob(column, record, false, true, 2);
  // Strings and memos end at their first zero byte, with DataSize as the limit. Other BLOBs are
  // written in full, zero bytes included.
  int32_t length = value.DataSize;
  if (value.DataType == FIELD_STRING || (value.DataType == FIELD_BLOB && value.SubType == SUBTYPE_MEMO))
    length = static_cast<int32_t>(strnlen(reinterpret_cast<const char*>(value.Value()), static_cast<size_t>(length)));
  cursor.WriteBlob(column, record, false, 0, length, value.Value());
}

// The value as the aggregate contribution of one row.
void TOVDBQueryManager::PutAggregateContribution(const TOVDBResultField& f, uint8_t* row, TOVDBExprToken& value) {
  TOVDBCursor& cursor = *TargetCursor;
  const int32_t one = 1;
  const int column = f.ResultColumnNumber;
  const auto size = static_cast<uint16_t>(std::min<int32_t>(value.DataSize, kMaxBytesSize + 1));
  switch (f.AggregateKind) {
    // Each value that is not NULL counts as 1, whatever it is; FillComputedColumns has already
    // dealt with NULL and writes 0 for it.
    case AGGREGATE_COUNT: PutConvertedValue(cursor, row, column, FIELD_INTEGER, 4, 0, false, &one); break;
    case AGGREGATE_AVG:
      PutConvertedValue(cursor, row, column, value.DataType, size, value.Scale, false, value.Value());
      PutConvertedValue(cursor, row, f.CountColumnNumber, FIELD_INTEGER, 4, 0, false, &one);
      break;
    case AGGREGATE_STDDEV: {
      // A standard deviation can be worked out from the sum, the sum of squares and the count. For
      // x = 3 the row gets 3 in the sum column, 9 in the entry's own column and 1 in the count
      // column.
      const double x = static_cast<double>(NumericValueAsFloat(value.DataType, value.Value()));
      const double square = x * x;
      PutConvertedValue(cursor, row, f.SumColumnNumber, FIELD_FLOAT, 8, 0, false, &x);
      PutConvertedValue(cursor, row, column, FIELD_FLOAT, 8, 0, false, &square);
      PutConvertedValue(cursor, row, f.CountColumnNumber, FIELD_INTEGER, 4, 0, false, &one);
      break;
    }
    // Computed columns without an aggregate also end here, as do the remaining aggregates: the
    // row's value itself is the contribution.
    default: PutConvertedValue(cursor, row, column, value.DataType, size, value.Scale, false, value.Value());
  }
}

void TOVDBQueryManager::FillComputedColumns(uint8_t* record) {
  TOVDBCursor* cursor = TargetCursor;
  if (!cursor) return;
  for (int32_t i = 0; i < ResultFields.Count(); ++i) {
    TOVDBResultField* f = ResultFields[i];
    // Columns that are not computed are not written here, and expressions around aggregates wait
    // for FillGroupedColumns.
    if (!f->Computed || f->ContainsAggregates || !f->Expression) continue;
    TOVDBExprToken* e = f->Expression;
    // An aggregate's value is that of its argument.
    TOVDBExprToken* value = (f->AggregateKind != AGGREGATE_NONE && IsAggregateCall(e) && e->GetArgument(0))
                                ? e->GetArgument(0)
                                : e;
    EvaluateSourceTree(value);
    const int column = f->ResultColumnNumber;
    if (f->ResultType == FIELD_BLOB) {
      // For a NULL value no BLOB is opened and the field is left as the record has it.
      if (!value->IsNull) WriteBlobValue(*cursor, record, column, *value);
      continue;
    }
    if (value->IsNull) {
      if (f->AggregateKind == AGGREGATE_COUNT)
        PutInteger(*cursor, record, column, 0);
      else
        cursor->PutField(column, record, true, false, nullptr);
      continue;
    }
    PutAggregateContribution(*f, record, *value);
  }
}

void TOVDBQueryManager::FillGroupedColumns(uint8_t* record) {
  TOVDBCursor* cursor = TargetCursor;
  if (!cursor) return;
  for (int32_t i = 0; i < ResultFields.Count(); ++i) {
    TOVDBResultField* f = ResultFields[i];
    if (!f->ContainsAggregates || !f->Expression) continue;
    TOVDBExprToken* e = f->Expression;
    // The aggregates inside the expression are now columns of this same record. If the hidden sum
    // holds 30, SUM(a) + 1 reads it and stores 31. Running this before the group is complete would
    // store a value made from a partial sum.
    EvaluateResultTree(this, record, e);
    const int column = f->ResultColumnNumber;
    if (f->ResultType == FIELD_BLOB) {
      if (!e->IsNull) WriteBlobValue(*cursor, record, column, *e);
      continue;
    }
    const uint16_t size = static_cast<uint16_t>(std::min<int32_t>(e->DataSize, kMaxBytesSize + 1));
    PutConvertedValue(*cursor, record, column, e->DataType, size, e->Scale, e->IsNull, e->Value());
  }
}

}  // namespace ov::dbengine
