// Where a SELECT's rows go: the source table's own cursor under a column
// view (live), or a result table made for the query (canned).
#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/sql/query_manager.h"
#include "dbengine/sql/statement_manager.h"

namespace ov::dbengine {

namespace {

// Caps the whole live view: the result's own columns and the hidden ones that SetLiveColumnView
// adds for the WHERE.
constexpr int kMaxViewColumns = 1023;
// One below the 128 key slots of an index, so that the RecordID still finds room as the last key
// field.
constexpr int kMaxOrderKeyFields = 127;
constexpr int kMaxGroupKeyFields = 128;
constexpr int kMaxQualifiedName = 100;

bool SameName(std::string_view a, std::string_view b) { return CompareTextIgnoreCase(a, b) == 0; }

bool IsServerEngine() {
  const TOVDBEngineManager* engine = GetEngineManager();
  return engine && engine->IsServerEngine;
}

TOVDBFieldInfo EmptyDescriptor() {
  TOVDBFieldInfo f;
  // The zeroing stops at the base descriptor; what TOVDBFieldInfo adds to it keeps the state its
  // constructor gave it.
  std::memset(static_cast<TOVDBFieldDescriptor*>(&f), 0, sizeof(TOVDBFieldDescriptor));
  return f;
}

// The type members of a computed or aggregate column: strings and bytes
// declare their length, BCD its scale.
void DescribeType(TOVDBFieldInfo& f, uint8_t type, uint8_t subType, int16_t size, uint8_t scale) {
  f.DataType = type;
  f.SubType = subType;
  // The incoming size counts one more than the declared length: 21 gives a Size of 20. The floor
  // of 1 keeps a size of 0 from wrapping to 65535 in the unsigned field.
  if (type == FIELD_STRING) f.Size = static_cast<uint16_t>(std::max<int16_t>(size - 1, 1));
  if (type == FIELD_BYTES || type == FIELD_VARBYTES) f.Size = static_cast<uint16_t>(size);
  if (type == FIELD_BCD) f.Decimals = scale;
  SetFieldPhysicalSize(f);
}

// Nothing of the source column's rules travels into a result.
void ClearColumnRules(TOVDBFieldInfo& f) {
  // A result may hold NULLs where the source may not, as after an outer join, so Required cannot
  // come along.
  f.Required = 0;
  f.CharCase = 0;
  std::memset(f.MinValue, 0, sizeof f.MinValue);
  std::memset(f.MaxValue, 0, sizeof f.MaxValue);
  std::memset(f.DefaultValue, 0, sizeof f.DefaultValue);
  f.Compression = 0;
  // A calculated source column becomes a plain one here: its value is stored in the result row and
  // not computed again.
  f.Calculated = false;
  f.Expression = nullptr;
}

std::string OriginDatabaseOf(const TOVDBSourceTable& table) {
  std::string name = IsServerEngine() ? table.Database->GetDatabaseName() : table.Database->Directory();
  return name.substr(0, kMaxQualifiedName);
}

void SetOrigin(TOVDBFieldInfo& f, const TOVDBResultField& entry) {
  const auto* table = static_cast<const TOVDBSourceTable*>(entry.SourceTable);
  if (!table) return;
  f.Origin = (table->TableName + "." + entry.ColumnName()).substr(0, kMaxQualifiedName);
  f.OriginFieldNumber = static_cast<uint16_t>(entry.ColumnNumber);
  if (table->Database) f.OriginDatabase = OriginDatabaseOf(*table);
}

// Hands over the nodes themselves, parents before children, so that a visitor can renumber a
// column in place, as MapLiveFilterColumns does. A null tree or branch is passed over.
void VisitColumnNodes(TOVDBExprToken* node, const std::function<void(TOVDBExprToken&)>& visit) {
  if (!node) return;
  if (node->Kind == EXPR_COLUMN) visit(*node);
  VisitColumnNodes(node->Left, visit);
  VisitColumnNodes(node->Right, visit);
  for (TOVDBExprToken* a : node->Arguments) VisitColumnNodes(a, visit);
}

}  // namespace

// ---- The decision ----

bool TOVDBQueryManager::IsSourceOfStatement(const TOVDBSourceTable* table) const {
  if (!table) return false;
  for (int32_t i = 0; i < SourceTables.Count(); ++i) {
    const TOVDBSourceTable* t = SourceTables[i];
    // Compared by name, not by pointer, so that the same table opened through another entry, as in
    // the SELECT under an INSERT, still counts.
    if (SameName(t->DatabaseName, table->DatabaseName) && SameName(t->TableName, table->TableName)) return true;
  }
  return false;
}

// Answers false as soon as one feature of the query needs a stored set of rows; what is left can
// be read straight from the source cursor through SetLiveColumnView.
bool TOVDBQueryManager::IsLiveResultPossible() const {
  if (!RequestLive || !TargetTableName.empty() || Distinct || MultipleTables) return false;
  if (HasGroupBy || HavingGiven) return false;
  // A live cursor can show an order only if an index of the table delivers it; a sort over
  // expressions has no such index.
  if (HasOrderBy && (!OrderByIndexUsable || OrderByHasExpressions)) return false;
  // A TopCount of -1 stands for no TOP clause, so TOP 10 goes to a result table.
  if (HasComputedBlobColumns || TopCount != -1) return false;
  if (SetMembers.Count() > 0 || SubQueries.Count() > 0) return false;
  switch (QueryRole) {
    // A set member with a WHERE is canned, though ParseSetOperation asks for a live result for it.
    case ROLE_STATEMENT: return !(IsSetMember() && HasWhere);
    // A nested query's column view reads only the selected columns: a
    // WHERE of its own may test others.
    case ROLE_IN_SUBQUERY: return !HasComputedColumns && !HasWhere;
    case ROLE_INSERT_SOURCE:
      // Reading the table it fills would see its own new rows.
      return Owner && !IsSourceOfStatement(Owner->DrivingTable());
    default: return false;
  }
}

// ---- Live ----

void TOVDBQueryManager::SetLiveColumnView() {
  // The view lists the result columns in their order, then hidden columns for what the WHERE reads
  // but the result does not show. LiveFilterColumns, indexed by table column number, gives the
  // place in that view, 0 for none. Example: with columns 4 and 2 selected and a WHERE on 5, it
  // holds 1 at [4], 2 at [2] and 3 at [5], the third view column being hidden.
  TOVDBSourceTable* source = DrivingTable();
  TOVDBCursor* cursor = source->Cursor;
  std::vector<TOVDBFieldInfo> view;
  const int32_t count = std::min<int32_t>(ResultFields.Count(), kMaxViewColumns);
  view.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const TOVDBResultField* entry = ResultFields[i];
    TOVDBFieldInfo f;
    if (entry->Computed) {
      f = EmptyDescriptor();
      DescribeType(f, entry->SourceType, entry->SourceSubType, entry->SourceSize, entry->SourceScale);
      f.Calculated = true;
      // The cursor takes its own copy; the tree stays the entry's.
      f.Expression = std::shared_ptr<TOVDBExprToken>(entry->Expression, [](TOVDBExprToken*) {});
      f.FieldNumber = static_cast<uint16_t>(entry->ResultColumnNumber);
    } else {
      f = cursor->GetTableFieldDefinition(entry->ColumnNumber);
      SetOrigin(f, *entry);
      if (entry->ColumnNumber > 0) f.FieldNumber = static_cast<uint16_t>(entry->ResultColumnNumber);
    }
    SetShortText(f.Name, 60, entry->ResultName.substr(0, 60));
    view.push_back(std::move(f));
  }
  // Where the WHERE's columns are read: a plain column shown, else a hidden
  // view column of the table's.
  int highest = 0;
  for (int32_t i = 0; i < count; ++i) highest = std::max<int>(highest, ResultFields[i]->ColumnNumber);
  VisitColumnNodes(WhereCondition, [&](TOVDBExprToken& column) {
    if (column.SourceTable == source) highest = std::max<int>(highest, column.FieldNumber);
  });
  // One slot more than the highest number, since columns count from 1: a highest of 5 gives 6
  // slots, with [0] unused.
  LiveFilterColumns.assign(static_cast<size_t>(highest) + 1, 0);
  // The first showing wins: for SELECT a, b, a with a as table column 3, slot [3] holds 1 and the
  // later entry leaves it alone.
  for (int32_t i = 0; i < count; ++i) {
    const TOVDBResultField* entry = ResultFields[i];
    if (!entry->Computed && entry->ColumnNumber > 0 && static_cast<size_t>(entry->ColumnNumber) < LiveFilterColumns.size() &&
        LiveFilterColumns[static_cast<size_t>(entry->ColumnNumber)] == 0)
      LiveFilterColumns[static_cast<size_t>(entry->ColumnNumber)] = static_cast<int16_t>(i + 1);
  }
  VisitColumnNodes(WhereCondition, [&](TOVDBExprToken& column) {
    const int n = column.FieldNumber;
    if (column.SourceTable != source || n < 1 || static_cast<size_t>(n) >= LiveFilterColumns.size()) return;
    if (LiveFilterColumns[static_cast<size_t>(n)] != 0 || view.size() >= static_cast<size_t>(kMaxViewColumns)) return;
    TOVDBFieldInfo f = cursor->GetTableFieldDefinition(n);
    // The number is taken before the push and the slot after it, so both name the same 1-based
    // place.
    f.FieldNumber = static_cast<uint16_t>(view.size() + 1);
    f.Hidden = 1;
    view.push_back(std::move(f));
    LiveFilterColumns[static_cast<size_t>(n)] = static_cast<int16_t>(view.size());
  });
  cursor->SetFieldDescriptors(std::move(view));
}

// Rewrites the tree's column numbers in place from the table's to the view's, so SetLiveColumnView
// must have filled LiveFilterColumns first. Run it once per tree: with columns 2 and 1 selected,
// column 1 becomes 2, and a second pass would turn that 2 back into 1.
void TOVDBQueryManager::MapLiveFilterColumns(TOVDBExprToken* tree) const {
  const TOVDBSourceTable* source = DrivingTable();
  VisitColumnNodes(tree, [&](TOVDBExprToken& column) {
    const int n = column.FieldNumber;
    if (column.SourceTable != source || n < 1 || static_cast<size_t>(n) >= LiveFilterColumns.size()) return;
    if (LiveFilterColumns[static_cast<size_t>(n)] != 0) column.FieldNumber = LiveFilterColumns[static_cast<size_t>(n)];
  });
}

// ---- Canned ----

void TOVDBQueryManager::OpenResultTarget() {
  // Picks the database and name of the result and readies a cursor on it; the table itself is made
  // by CreateResultTable, which needs this cursor.
  TOVDBSessionManager* session = Session();
  if (!session) RaiseExecutionError("The result of the query has no session to open it");
  std::string tableName;
  // A SELECT without INTO gets a temporary name in the session's private directory; a named target
  // goes through the lookup below.
  if (TargetTableName.empty() && StatementKind == STMT_SELECT) {
    TargetDatabase = session->OpenDatabase("", session->GetSessionPrivateDir(), false, false, false);
    tableName = TargetDatabase->GetTempTableName();
  } else {
    // The source table's rules of paths, "Memory" and server databases.
    TOVDBSourceTable place(this);
    place.SetTableName(TargetTableName);
    tableName = place.TableName;
    if (IsServerEngine() && session->IsServerSide()) {
      ConfineServerTableName(session, place.DatabaseName, tableName);
      TargetDatabase = session->OpenDatabase(place.DatabaseName, session->DoGetDatabaseDirectory(place.DatabaseName),
                                             true, false, false);
    } else if (IsMemoryDatabaseName(place.DatabaseName))
      TargetDatabase = session->OpenDatabase("Memory", session->DoGetDatabaseDirectory("Memory"), true, true, false);
    else
      TargetDatabase = session->OpenDatabase("", place.DatabaseName, false, false, false);
    CheckStatementRight(TargetDatabase);
  }
  TargetCursor = new TOVDBCursor(*TargetDatabase);
  TargetCursor->SetTableName(tableName);
  if (TargetTableName.empty()) TargetCursor->SetMessageTableName("query (" + std::as_const(*TargetCursor).TableName() + ")");
  TargetCursor->StatementOwned = true;
}

// Builds the definition in d and creates the table through TargetCursor. The result entries come
// first, then hidden bookkeeping columns numbered after them, then the indexes, which name columns
// by those numbers. SELECT @@IDENTITY takes a short way with one integer column.
void TOVDBQueryManager::CreateResultTable() {
  TOVDBCursorTableDefinition d;
  TOVDBIndexDescriptor& primary = d.Indexes[0];
  auto appendHidden = [&](const std::string& name, uint8_t type) {
    TOVDBFieldInfo f = EmptyDescriptor();
    // The number doubles as a suffix that keeps the names apart: after four columns,
    // Sys__Avg__Count becomes Sys__Avg__Count5.
    const int16_t number = static_cast<int16_t>(d.Columns.size() + 1);
    f.FieldNumber = static_cast<uint16_t>(number);
    SetShortText(f.Name, 60, name + std::to_string(number));
    DescribeType(f, type, 0, 0, 0);
    f.Hidden = 1;
    d.Columns.push_back(std::move(f));
    return number;
  };
  auto appendRecordID = [](TOVDBIndexDescriptor& x) {
    // -1 as a key field stands for the RecordID; in an index that already has 128 key fields it is
    // left out.
    if (x.KeyFieldCount < 128) x.KeyFields[x.KeyFieldCount++] = -1;
  };

  int32_t blobBlockSize = BlobBlockSize;
  if (SelectIdentity) {
    TOVDBFieldInfo f = EmptyDescriptor();
    f.FieldNumber = 1;
    SetShortText(f.Name, 60, "Identity");
    DescribeType(f, FIELD_INTEGER, 0, 0, 0);
    d.Columns.push_back(std::move(f));
    appendRecordID(primary);
  } else {
    // Sized first because entries go to the slot of their ResultColumnNumber, not of their list
    // position; the numbers must run from 1 to Count without gaps.
    d.Columns.resize(static_cast<size_t>(ResultFields.Count()));
    for (int32_t i = 0; i < ResultFields.Count(); ++i) {
      const TOVDBResultField* entry = ResultFields[i];
      const auto* table = static_cast<const TOVDBSourceTable*>(entry->SourceTable);
      TOVDBFieldInfo f;
      // A plain column copies the source's full definition; aggregates and computed columns are
      // described from the entry's result type.
      if (!entry->Computed && entry->AggregateKind == AGGREGATE_NONE && table && table->Cursor) {
        f = table->Cursor->GetTableFieldDefinition(entry->ColumnNumber);
      } else {
        f = EmptyDescriptor();
        DescribeType(f, entry->ResultType, entry->ResultSubType, entry->ResultSize, entry->ResultScale);
      }
      f.FieldNumber = static_cast<uint16_t>(entry->ResultColumnNumber);
      SetShortText(f.Name, 60, entry->ResultName.substr(0, 60));
      ClearColumnRules(f);
      f.Hidden = entry->HiddenAggregate ? 1 : 0;
      if (!entry->Computed) SetOrigin(f, *entry);
      if (table && table->Cursor) blobBlockSize = std::max(blobBlockSize, table->Cursor->GetBlobBlockSize());
      d.Columns[static_cast<size_t>(entry->ResultColumnNumber - 1)] = std::move(f);
    }
    // AVG needs a count beside its value, STDDEV a count and a sum; these columns are hidden and
    // their numbers go into the entry.
    if (HasAvg || HasStdDev) {
      for (int32_t i = 0; i < ResultFields.Count(); ++i) {
        TOVDBResultField* entry = ResultFields[i];
        if (entry->AggregateKind == AGGREGATE_AVG) {
          entry->CountColumnNumber = appendHidden("Sys__Avg__Count", FIELD_INTEGER);
        } else if (entry->AggregateKind == AGGREGATE_STDDEV) {
          entry->CountColumnNumber = appendHidden("Sys__StdDev__Count", FIELD_INTEGER);
          entry->SumColumnNumber = appendHidden("Sys__StdDev__Sum", FIELD_FLOAT);
        }
      }
    }
    // One mark column serves however many INTERSECT members there are.
    for (int32_t m = 0; m < SetMembers.Count(); ++m) {
      const uint8_t op = SetMembers[m]->SetOperation;
      if (op == SETOP_INTERSECT || op == SETOP_INTERSECT_ALL) {
        appendHidden("Sys__Intersect__Mark", FIELD_BOOLEAN);
        break;
      }
    }

    // The primary index: the ORDER BY columns, else the first table's own
    // order as far as the result shows its columns; the RecordID last.
    primary.Unique = 1;
    primary.Compression = INDEX_COMPRESS_FULL;
    if (HasOrderBy && OrderByFields.Count() > 0) {
      bool allDescending = true;
      for (int32_t k = 0; k < OrderByFields.Count() && k < kMaxOrderKeyFields; ++k) {
        const TOVDBOrderByField* o = OrderByFields[k];
        primary.KeyFields[primary.KeyFieldCount] = o->ColumnNumber;
        primary.DescendingFields[primary.KeyFieldCount] = o->Descending ? 1 : 0;
        ++primary.KeyFieldCount;
        // One ascending field is enough to clear the index-wide flag: ORDER BY a DESC, b gives
        // field flags 1 and 0 and Descending 0.
        allDescending = allDescending && o->Descending;
      }
      primary.CaseInsensitive = OrderByNoCase ? 1 : 0;
      primary.Descending = allDescending ? 1 : 0;
    } else if (const TOVDBSourceTable* first = DrivingTable(); first && first->Cursor) {
      const TOVDBIndexDescriptor& own = first->Cursor->GetIndexDefinition(0);
      // The outer loop follows the table's key, so its order wins over the select list's: a key of
      // columns 1, 2 under a SELECT of column 2, then column 1, gives the result key 2, 1. A key
      // column that is not shown is skipped.
      for (int j = 0; j < own.KeyFieldCount && primary.KeyFieldCount < kMaxOrderKeyFields; ++j) {
        for (int32_t i = 0; i < ResultFields.Count() && primary.KeyFieldCount < kMaxOrderKeyFields; ++i) {
          const TOVDBResultField* entry = ResultFields[i];
          if (entry->SourceTable != first || entry->Computed || entry->AggregateKind != AGGREGATE_NONE) continue;
          if (entry->ColumnNumber != own.KeyFields[j] || entry->ResultType == FIELD_BLOB) continue;
          primary.KeyFields[primary.KeyFieldCount] = entry->ResultColumnNumber;
          primary.DescendingFields[primary.KeyFieldCount] = own.DescendingFields[j];
          ++primary.KeyFieldCount;
        }
      }
    }
    // The RecordID differs from row to row, so equal sort values, or whole equal rows, still fit
    // the unique index.
    appendRecordID(primary);

    if (HasGroupBy && !AggregateOnly && GroupByFields.Count() > 0) {
      TOVDBIndexDescriptor& group = d.Indexes[1];
      SetIndexName(group, "GroupBy");
      group.Compression = INDEX_COMPRESS_FULL;
      for (int32_t k = 0; k < GroupByFields.Count() && k < kMaxGroupKeyFields; ++k)
        group.KeyFields[group.KeyFieldCount++] = GroupByFields[k]->ColumnNumber;
      d.SecondaryIndexCount = 1;
      // Without an ORDER BY the group index doubles as the primary, so the rows come in group
      // order; name and uniqueness are set anew since the copy overwrote them.
      if (!HasOrderBy) {
        primary = group;
        SetIndexName(primary, "");
        primary.Unique = 1;
        // Drops the last of 128 group fields, or appendRecordID would find no free slot and the
        // unique index would lack its RecordID.
        if (primary.KeyFieldCount >= 128) primary.KeyFieldCount = 127;
        appendRecordID(primary);
      }
    } else if (Distinct) {
      TOVDBIndexDescriptor& distinct = d.Indexes[1];
      SetIndexName(distinct, "Distinct");
      distinct.Compression = INDEX_COMPRESS_DUPBYTE;
      distinct.KeyFields[0] = -2;
      distinct.KeyFieldCount = 1;
      d.SecondaryIndexCount = 1;
    }
  }

  TOVDBCursor* cursor = TargetCursor;
  cursor->Exclusive = true;
  // Under the table extensions, so that the statement's end deletes it
  // like any table; the private folder keeps other users out.
  if (TargetTableName.empty()) cursor->ResultTable = true;
  d.LocaleID = static_cast<uint32_t>(LocaleCode);
  d.UserMajorVersion = UserMajorVersion;
  d.UserMinorVersion = UserMinorVersion;
  d.Description = Description;
  d.Encrypted = Encrypted;
  d.Password = Password;
  d.BlobBlockSize = blobBlockSize;
  std::vector<TOVDBIndexDescriptor> indexes(d.Indexes.begin(), d.Indexes.begin() + d.SecondaryIndexCount + 1);
  d.IndexPageSize = TOVDBCursor::DefaultIndexPageSize(d.Columns, indexes);

  // The session holds the password only for the creation.
  TOVDBSessionManager* session = Session();
  // Added just when the session lacks it; otherwise the removal below would take away a password
  // that the session already held.
  const bool addPassword = Encrypted && session && !session->HasPassword(Password);
  if (addPassword) session->AddPassword(Password);
  try {
    cursor->CreateTable(d, true, true);
  } catch (...) {
    if (addPassword) session->RemovePassword(Password);
    throw;
  }
  if (addPassword) session->RemovePassword(Password);
  // The file keeps no origins: the open cursor takes them from the entries.
  std::vector<TOVDBFieldInfo> shown;
  bool anyOrigin = false;
  for (int n = 1; n <= cursor->GetFieldCount(); ++n) {
    TOVDBFieldInfo f = cursor->GetFieldDefinition(n);
    if (static_cast<size_t>(n) <= d.Columns.size()) {
      const TOVDBFieldInfo& made = d.Columns[static_cast<size_t>(n - 1)];
      f.Origin = made.Origin;
      f.OriginFieldNumber = made.OriginFieldNumber;
      f.OriginDatabase = made.OriginDatabase;
      anyOrigin = anyOrigin || !made.Origin.empty();
    }
    shown.push_back(std::move(f));
  }
  if (anyOrigin) cursor->SetFieldDescriptors(std::move(shown));
}

}  // namespace ov::dbengine
