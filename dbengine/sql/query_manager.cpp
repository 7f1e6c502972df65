// The statement model: the query manager's life, its parse objects, the
// rights and names of the statement kinds and the table name rules of a
// source table.
#include "dbengine/sql/query_manager.h"

#include <exception>
#include <utility>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/expr/expr_parser.h"
#include "dbengine/expr/expr_visitors.h"
#include "dbengine/sql/statement_manager.h"

namespace ov::dbengine {

namespace {

// Runs a release step of a destructor, which must not raise.
template <class F>
void Quietly(F&& step) {
  // An exception that leaves a destructor ends the program, so whatever the step throws stops here
  // and the release steps after it still run.
  try {
    step();
  } catch (...) {
  }
}

// Without an engine manager the extension comes from default-constructed settings, so table names
// resolve the same way before an engine exists.
std::string DataExtension() {
  const TOVDBEngineManager* engine = GetEngineManager();
  return engine ? engine->Settings.TableDataExtension : TOVDBEngineSettings{}.TableDataExtension;
}

bool IsServerEngine() {
  const TOVDBEngineManager* engine = GetEngineManager();
  return engine && engine->IsServerEngine;
}

// The part up to and including the last separator or ":", as written.
std::string DirectoryPart(std::string_view name) {
  // The scan runs backwards, so the last separator wins: "C:orders" gives "C:", while plain
  // "orders" finds none and gives an empty string.
  for (size_t i = name.size(); i > 0; --i)
    if (IsPathDelimiter(name[i - 1]) || name[i - 1] == ':') return std::string(name.substr(0, i));
  return {};
}

}  // namespace

// ---- Parse objects ------------------------------------------------------------------

TOVDBResultField::~TOVDBResultField() {
  FreeExprTree(Expression);
  FreeExprTree(AliasToken);
}

void TOVDBResultField::SetColumnName(std::string_view name) {
  if (name != columnName_) columnName_ = name;
  // Only the first real name sticks as the result name. A later column name leaves it alone, and
  // "*" never becomes one, so the field can still take a name afterwards.
  if (ResultName.empty() && name != "*") ResultName = name;
}

TOVDBCreateField::~TOVDBCreateField() {
  FreeExprTree(NameToken);
  FreeExprTree(NewNameToken);
}

// DropFilter writes to RightTable even when no filter is installed, so the right table must still
// exist when its join is destroyed.
TOVDBJoin::~TOVDBJoin() {
  Quietly([&] { DropFilter(); });
  FreeExprTree(Condition);
}

// A null condition changes nothing, not even the join kind. Otherwise the latest kind replaces the
// earlier one, while the condition is added to those already held.
void TOVDBJoin::AddCondition(uint8_t kind, TOVDBExprToken* condition) {
  if (!condition) return;
  JoinKind = kind;
  AndCombine(Condition, condition);
}

void TOVDBJoin::DropFilter() {
  if (RightTable) {
    RightTable->KeyedRows = nullptr;
    RightTable->KeyedCopies = nullptr;
  }
  KeySearchable = -1;
  RightRowsUnread = -1;
  ForgetKeys();
  // The key state above is reset even when there is no filter to drop. A zero handle therefore
  // suppresses only the call to the host.
  if (FilterHandle == 0) return;
  const int32_t handle = FilterHandle;
  // Cleared before the host call, so a drop that throws is not tried a second time by the
  // destructor.
  FilterHandle = 0;
  if (RightTable && RightTable->Cursor) RightTable->Owner->Host().DropFilter(RightTable->Cursor, handle);
}

// The cursor is closed before its database is given back. Both calls go through Owner, so the
// query manager and its statement must still be usable here.
TOVDBSourceTable::~TOVDBSourceTable() {
  FreeExprTree(RowCondition);
  Joins.Clear();
  FreeRecordBuffer();
  if (Cursor) {
    TOVDBCursor* cursor = Cursor;
    Cursor = nullptr;
    Quietly([&] { Owner->Host().CloseCursor(cursor); });
  }
  if (Database) {
    TOVDBDatabaseManager* database = Database;
    Database = nullptr;
    Quietly([&] { Owner->Host().ReleaseDatabase(database); });
  }
}

void TOVDBSourceTable::FreeRecordBuffer() {
  delete[] RecordBuffer;
  RecordBuffer = nullptr;
  RecordBufferSize = 0;
}

// Splits a written name into table and database. An open cursor fixes both, and repeating the
// current name returns early without deriving DatabaseName again.
void TOVDBSourceTable::SetTableName(std::string_view name) {
  if (CursorOpen()) return;
  if (name == TableName) return;
  const std::string ext = DataExtension();
  TableName = TableFileName(name, ext);
  if (IsPathText(name)) {
    const std::string dir = DirectoryPart(name);
    if (IsServerEngine()) {
      DatabaseName = TrimPathDelimiters(dir);
    } else if (IsMemoryDatabaseName(dir)) {
      DatabaseName = "Memory";
    } else {
      // For a name such as "/orders" the directory part is "/" and stripping leaves nothing, which
      // is why the next step puts the separator back.
      DatabaseName = StripTrailingPathDelimiters(dir);
      // The root folder keeps its separator.
      if (DatabaseName.empty() && !dir.empty() && IsPathDelimiter(dir[0])) DatabaseName = dir.substr(0, 1);
    }
  } else {
    // A name without a path belongs to the statement's own database, which the host gives by name
    // on a server and by directory for a local engine.
    const TOVDBStatementHost& host = Owner->Host();
    if (IsServerEngine())
      DatabaseName = host.DatabaseName();
    else if (IsMemoryDatabaseName(host.DatabaseName()))
      DatabaseName = "Memory";
    else
      DatabaseName = host.DatabaseDirectory();
  }
  // The bare table name serves as correlation name until one is set. Because it is filled only
  // when empty, changing the table later keeps the earlier correlation name.
  if (CorrelationName.empty()) CorrelationName = TableName;
}

void TOVDBSourceTable::SetCorrelationName(std::string_view name) {
  if (CursorOpen()) return;
  if (name != CorrelationName) CorrelationName = name;
}

namespace {
template <class T>
int CompareNumbers(T a, T b) {
  // Comparing instead of subtracting keeps the sign right at the extremes: with unsigned numbers,
  // 1 - 2 would wrap to a large positive value.
  return a < b ? -1 : a > b ? 1 : 0;
}
}  // namespace

// The cast is unchecked, so this and CompareOrderNumbers may only sort lists that hold source
// tables.
int CompareTableNumbers(TOVDBBaseObject* a, TOVDBBaseObject* b) {
  return CompareNumbers(static_cast<TOVDBSourceTable*>(a)->TableNumber, static_cast<TOVDBSourceTable*>(b)->TableNumber);
}

int CompareOrderNumbers(TOVDBBaseObject* a, TOVDBBaseObject* b) {
  return CompareNumbers(static_cast<TOVDBSourceTable*>(a)->OrderNumber, static_cast<TOVDBSourceTable*>(b)->OrderNumber);
}

// ---- Query manager --------------------------------------------------------------------

TOVDBQueryManager::TOVDBQueryManager(TOVDBStatementManager* statement) : Statement(statement) {}

TOVDBQueryManager::~TOVDBQueryManager() {
  TransferColumns.reset();
  TransactionTables.reset();
  StopWords.clear();
  // The tables' cursors close below and take the joins' filters with them:
  // dropping each one first would rebuild a record set for nothing.
  for (int32_t i = 0; i < SourceTables.Count(); ++i) {
    TOVDBSourceTable* t = SourceTables[i];
    for (int32_t k = 0; k < t->Joins.Count(); ++k) {
      TOVDBJoin* j = t->Joins[k];
      const TOVDBSourceTable* right = j->RightTable;
      // A zeroed handle makes DropFilter skip the host. A right table outside SourceTables, or one
      // that shares the target cursor, keeps its handle and has its filter dropped the normal way.
      if (right && right->Cursor && right->Cursor != TargetCursor && SourceTables.IndexOf(j->RightTable) >= 0)
        j->FilterHandle = 0;
    }
  }
  // Joins of all tables go before any table does, since a join's destructor touches its right
  // table, which may be any other entry of the list.
  for (int32_t i = 0; i < SourceTables.Count(); ++i) SourceTables[i]->ClearJoins();
  SourceTables.Clear();
  IdentityTables.Clear();
  VisitedDrivers.Clear();
  JoinExpressions.Clear();
  // Must come before CloseTarget, which clears the cursor and database references this step needs.
  // When the result is a source cursor, both steps test the flag before touching that cursor,
  // which is already closed by now.
  Quietly([&] { DropResultTable(); });
  Quietly([&] { CloseTarget(); });
  // Hidden aggregate entries join ResultFields at preparation; until then
  // only this list holds them.
  for (int32_t i = 0; i < HiddenAggregateFields.Count(); ++i)
    if (ResultFields.IndexOf(HiddenAggregateFields[i]) < 0) delete HiddenAggregateFields[i];
  // Clearing this before the loop above would make every hidden entry look unshared, and those
  // held by both lists would be deleted twice.
  ResultFields.Clear();
  HiddenAggregateFields.Clear();
  UpdateFields.Clear();
  UpdateValues.Clear();
  CreateFields.Clear();
  CreateIndexes.Clear();
  TextIndex.reset();
  FreeColumnDescriptors();
  FreeIndexDescriptors();
  OrderByFields.Clear();
  GroupByFields.Clear();
  FreeExprTree(WhereCondition);
  FreeExprTree(HavingCondition);
  FreeExprTree(JoinedRowCondition);
  FreeExprTree(CandidateRowCondition);
  SubQueries.Clear();
  SetMembers.Clear();
}

// A failing cursor close does not keep the database from being released. The first error is held
// back and rethrown at the end, and a second one is dropped.
void TOVDBQueryManager::CloseTarget() {
  std::exception_ptr failure;
  if (TargetCursor && !ResultIsSourceCursor) {
    TOVDBCursor* cursor = TargetCursor;
    TargetCursor = nullptr;
    try {
      Host().CloseCursor(cursor);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (TargetDatabase) {
    TOVDBDatabaseManager* database = TargetDatabase;
    TargetDatabase = nullptr;
    try {
      Host().ReleaseDatabase(database);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void TOVDBQueryManager::DropResultTable() {
  TOVDBCursor* cursor = TargetCursor;
  // A result table of the private folder ends with its statement.
  if (!cursor || ResultIsSourceCursor || !cursor->ResultTable || !TargetTableName.empty()) return;
  // The order of the tests matters: a remote cursor is never asked for its table manager, and a
  // missing manager counts as not scratch.
  const bool scratch = !cursor->IsRemote() && cursor->TableManager() && cursor->TableManager()->Scratch;
  // Only the table is closed and deleted here. TargetCursor stays set, and CloseTarget gives the
  // cursor itself back afterwards.
  if (cursor->IsOpen()) {
    if (scratch)
      cursor->CloseDiscarding();
    else
      cursor->Close(false);
  }
  // Our own files: no header to read first (that would take a lock slot).
  if (scratch && TargetDatabase)
    TargetDatabase->DeleteTable(std::as_const(*cursor).TableName(), true);
  else
    cursor->DeleteTable();
}

void TOVDBQueryManager::FreeColumnDescriptors() {
  // The second bound keeps the loop inside the array should the count exceed it. Zeroing the count
  // and slots afterwards makes a repeated call harmless.
  for (int i = 0; i < ColumnDescriptorCount && i < kMaxColumnDescriptors; ++i) delete ColumnDescriptors[i];
  ColumnDescriptorCount = 0;
  ColumnDescriptors.fill(nullptr);
}

void TOVDBQueryManager::FreeIndexDescriptors() {
  // The count is itself the last slot freed: with 2, slots 0, 1 and 2 go, and with 0, slot 0 still
  // does. Empty slots are null, which delete accepts.
  for (int i = 0; i <= IndexDescriptorCount && i < kMaxIndexDescriptors; ++i) delete IndexDescriptors[i];
  delete TextIndexDescriptor;
  TextIndexDescriptor = nullptr;
  IndexDescriptorCount = 0;
  IndexDescriptors.fill(nullptr);
}

void TOVDBQueryManager::RaiseExecutionError(std::string_view message) const {
  Statement->RaiseExecutionError(message);
}

// The right follows the effect on the rows: EXPORT TABLE needs the same one as SELECT, and EMPTY
// TABLE the same one as DELETE.
std::optional<uint8_t> TOVDBQueryManager::StatementRight(uint8_t kind) {
  switch (kind) {
    case STMT_SELECT:
    case STMT_EXPORT_TABLE: return RIGHT_READ;
    case STMT_INSERT:
    case STMT_IMPORT_TABLE: return RIGHT_INSERT;
    case STMT_UPDATE: return RIGHT_UPDATE;
    case STMT_DELETE:
    case STMT_EMPTY_TABLE: return RIGHT_DELETE;
    case STMT_CREATE_TABLE:
    case STMT_CREATE_INDEX: return RIGHT_CREATE;
    case STMT_ALTER_TABLE: return RIGHT_ALTER;
    case STMT_DROP_TABLE:
    case STMT_DROP_INDEX: return RIGHT_DROP;
    case STMT_RENAME_TABLE: return RIGHT_RENAME;
    case STMT_OPTIMIZE_TABLE:
    case STMT_VERIFY_TABLE:
    case STMT_REPAIR_TABLE:
    case STMT_UPGRADE_TABLE: return RIGHT_MAINTAIN;
    case STMT_BACKUP: return RIGHT_BACKUP;
    case STMT_RESTORE: return RIGHT_RESTORE;
    default: return std::nullopt;
  }
}

void TOVDBQueryManager::CheckStatementRight(TOVDBDatabaseManager* database) const {
  // This tests whether a right was returned, not its value, so a right numbered 0 would still be
  // checked.
  if (const auto right = StatementRight(StatementKind)) Host().CheckRight(database, *right);
}

const char* TOVDBQueryManager::StatementKindName(uint8_t kind) {
  // The kind is the index, so the order must match the STMT_ constants, with slot 0 for a kind not
  // yet set. A new kind needs its name at the same position.
  static const char* const kNames[] = {
      "UNKNOWN",        "SELECT",         "INSERT",       "UPDATE",        "DELETE",        "CREATE TABLE",
      "ALTER TABLE",    "EMPTY TABLE",    "OPTIMIZE TABLE", "EXPORT TABLE", "IMPORT TABLE", "VERIFY TABLE",
      "REPAIR TABLE",   "UPGRADE TABLE",  "DROP TABLE",   "RENAME TABLE",  "CREATE INDEX",  "DROP INDEX",
      "START TRANSACTION", "ROLLBACK",    "COMMIT",       "BACKUP",        "RESTORE",
  };
  // The last entry is 22, RESTORE; 23 and above fall back to "UNKNOWN" instead of reading past the
  // array.
  return kind < std::size(kNames) ? kNames[kind] : "UNKNOWN";
}

// These accessors all go through Statement, which must outlive the query manager because its
// destructor still closes cursors through Host().
TOVDBStatementHost& TOVDBQueryManager::Host() const { return Statement->Host(); }
TOVDBSessionManager* TOVDBQueryManager::Session() const { return Host().Session(); }
TOVDBDatabaseManager* TOVDBQueryManager::Database() const { return Host().Database(); }
bool TOVDBQueryManager::PlanEnabled() const { return Statement->GeneratePlan; }
uint8_t TOVDBQueryManager::ProgressStepPercent() const { return Statement->ProgressStepPercent(); }
// Parser and Verifier dereference the statement's pointers without a test, so both objects must
// exist before either is called.
TOVDBExprParser& TOVDBQueryManager::Parser() const { return *Statement->Parser(); }
TOVDBExprVerifier& TOVDBQueryManager::Verifier() const { return *Statement->Verifier(); }

}  // namespace ov::dbengine
