// Execution of the table definition and maintenance statements: each is one
// call of the target table's cursor, with the statement's callbacks wired
// to it, or nothing where IF EXISTS or IF NOT EXISTS says so.
#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "dbengine/core/storage/data_file.h"
#include "dbengine/core/storage/index_file.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/sql/query_manager.h"

namespace ov::dbengine {

namespace {

// Ordinary indexes use the slots below this one, 0 to 30, so the text index cannot collide with
// them.
constexpr int kTextIndexSlot = 31;

// Opens the target on entry when asked, closes it on every exit, and takes
// its callbacks off again.
class TTargetUse {
 public:
  // Sets the sharing mode without opening anything. Statements that need an open cursor call
  // Open() afterwards, so the mode is in place by then; the others hand the cursor over as it is.
  TTargetUse(TOVDBCursor& cursor, bool exclusive) : cursor_(cursor) { cursor_.Exclusive = exclusive; }
  ~TTargetUse() {
    // A destructor must not let an exception out: during the unwinding of another error that would
    // terminate the process. A failed close is therefore swallowed, and the callbacks are still
    // removed.
    try {
      if (cursor_.IsOpen()) cursor_.Close(false);
    } catch (...) {
    }
    // The callbacks carry a raw pointer to the query manager. Clearing them after the close keeps
    // them active while closing, yet leaves no pointer behind in the cursor.
    cursor_.SetProgressCallback(nullptr, {});
    cursor_.SetSteppedProgressCallback(nullptr, {});
    cursor_.SetLogCallback(nullptr, {});
    cursor_.SetDataLostCallback(nullptr, {});
  }
  // A copy would close the cursor and strip its callbacks a second time, possibly while the
  // original is still in use.
  TTargetUse(const TTargetUse&) = delete;
  TTargetUse& operator=(const TTargetUse&) = delete;
  TOVDBCursor& Open() {
    cursor_.Open();
    return cursor_;
  }

 private:
  TOVDBCursor& cursor_;
};

void WireProgress(TOVDBQueryManager& q, TOVDBCursor& c) {
  c.SetProgressCallback(&q, &TOVDBQueryManager::ForwardProgress);
}

void WireDataLost(TOVDBQueryManager& q, TOVDBCursor& c) {
  // The lambda captures nothing, so it can serve as a plain function pointer; the manager travels
  // as the owner argument. The two bool references are passed through, which is how the handler's
  // answers get back to the cursor.
  c.SetDataLostCallback(&q, [](void* owner, TDataLossCause cause, const std::string& text, bool& continueOn,
                               bool& stopAsking) {
    TOVDBQueryManager::ForwardDataLost(owner, static_cast<uint8_t>(cause), text, continueOn, stopAsking);
  });
}

void WireSteppedAndLog(TOVDBQueryManager& q, TOVDBCursor& c) {
  c.SetSteppedProgressCallback(&q, &TOVDBQueryManager::ForwardSteppedProgress);
  c.SetLogCallback(&q, &TOVDBQueryManager::ForwardLog);
}

}  // namespace

bool TOVDBQueryManager::TargetAllowed() const {
  // Without IF EXISTS the table is not looked up at all, and a missing one is left to the cursor
  // call that follows.
  return !IfExists || TargetDatabase->TableExists(TargetCursor->TableName(), false, false);
}

// Gathers the prepared state into the definition that both CREATE TABLE and ALTER TABLE pass to
// the cursor. The stop words and character sets are left out because the two statements treat them
// differently.
TOVDBCursorTableDefinition TOVDBQueryManager::PreparedDefinition() const {
  TOVDBCursorTableDefinition d;
  d.LocaleID = static_cast<uint32_t>(LocaleCode);
  d.UserMajorVersion = UserMajorVersion;
  d.UserMinorVersion = UserMinorVersion;
  for (int i = 0; i < ColumnDescriptorCount; ++i) {
    TOVDBFieldInfo f;
    // Only the descriptor part of the column info is assigned; its other members keep their
    // initial values.
    static_cast<TOVDBFieldDescriptor&>(f) = *ColumnDescriptors[static_cast<size_t>(i)];
    d.Columns.push_back(std::move(f));
  }
  // Slot 0 is outside the secondary count, hence the <= in the bound: with two secondary indexes
  // the loop visits slots 0, 1 and 2. A null descriptor leaves its slot at the default, and the
  // second condition keeps the text index slot out of reach.
  for (int n = 0; n <= IndexDescriptorCount && n < kTextIndexSlot; ++n)
    if (IndexDescriptors[static_cast<size_t>(n)]) d.Indexes[static_cast<size_t>(n)] = *IndexDescriptors[static_cast<size_t>(n)];
  d.SecondaryIndexCount = IndexDescriptorCount;
  if (TextIndexDescriptor) d.Indexes[kTextIndexSlot] = *TextIndexDescriptor;
  d.LastAutoIncValue = LastAutoInc;
  d.BlobBlockSize = BlobBlockSize;
  d.IndexPageSize = IndexPageSize;
  d.Description = Description;
  d.Encrypted = Encrypted;
  d.Password = Password;
  return d;
}

void TOVDBQueryManager::ExecuteCreateTable() {
  TOVDBCursor& cursor = *TargetCursor;
  // Checked before the guard is built, so an existing table is left alone and the cursor's mode is
  // not changed.
  if (IfNotExists && TargetDatabase->TableExists(cursor.TableName(), false, false)) return;
  TTargetUse use(cursor, true);
  TOVDBCursorTableDefinition d = PreparedDefinition();
  d.SpaceChars = SpaceChars;
  d.IncludeChars = IncludeChars;
  // Any one of the three clauses is enough to send the stop word list. With none of them the
  // definition keeps its own initial list.
  if (StopWordsGiven || SpaceCharsGiven || IncludeCharsGiven) d.StopWords = StopWords;
  cursor.CreateTable(d, false, false);
}

void TOVDBQueryManager::ExecuteCreateIndex() {
  TOVDBCursor& cursor = *TargetCursor;
  const TOVDBIndexDescriptor* index = IndexDescriptors[0];
  if (!index) return;
  {
    // The existence test runs on a shared open, confined to this block so that its guard closes
    // the cursor before the exclusive open below. An index that already exists therefore never
    // requires exclusive access.
    TTargetUse shared(cursor, false);
    shared.Open();
    // The qualified name is needed because the member IndexName hides the free function of the
    // same name.
    if (IfNotExists && cursor.IndexExists(::ov::dbengine::IndexName(*index))) return;
  }
  TTargetUse use(cursor, true);
  use.Open();
  // Wiring has to wait until the first guard is gone, since its destructor removes the callbacks.
  WireProgress(*this, cursor);
  WireDataLost(*this, cursor);
  cursor.AddIndex(*index, false);
}

void TOVDBQueryManager::ExecuteAlterTable() {
  // An ALTER TABLE that changes nothing ends here, before the existence lookup and before the
  // cursor is touched.
  if (!StructureChanged || !TargetAllowed()) return;
  TOVDBCursor& cursor = *TargetCursor;
  TTargetUse use(cursor, true);
  WireProgress(*this, cursor);
  WireDataLost(*this, cursor);
  TOVDBCursorTableDefinition d = PreparedDefinition();
  // Unlike CREATE TABLE, all three settings are copied together or not at all, so an ALTER TABLE
  // without text clauses passes none of the statement's values.
  if (StopWordsGiven || SpaceCharsGiven || IncludeCharsGiven) {
    d.SpaceChars = SpaceChars;
    d.IncludeChars = IncludeChars;
    d.StopWords = StopWords;
  }
  cursor.AlterTable(d, NoBackup);
}

void TOVDBQueryManager::ExecuteEmptyTable() {
  if (!TargetAllowed()) return;
  TTargetUse use(*TargetCursor, true);
  TOVDBCursor& cursor = use.Open();
  // The count is taken first, because after the table is emptied the number of removed rows can no
  // longer be read from it.
  RowCount = cursor.GetRecordCount();
  cursor.EmptyTable();
}

void TOVDBQueryManager::ExecuteOptimizeTable() {
  if (!TargetAllowed()) return;
  TOVDBCursor& cursor = *TargetCursor;
  TTargetUse use(cursor, true);
  WireProgress(*this, cursor);
  RowCount = cursor.OptimizeTable(IndexName, NoBackup, false);
}

// The columns of the transfer: those named, in their order, else every
// column of the table (their names kept in TransferColumns meanwhile).
std::vector<TOVDBFieldDescriptor> TOVDBQueryManager::TransferDescriptors(TOVDBCursor& cursor, bool& filled) {
  std::vector<TOVDBFieldDescriptor> out;
  if (!TransferColumns) TransferColumns = std::make_unique<std::vector<std::string>>();
  // Tells the caller whether the names were generated here. It is set before the loop so that a
  // failure halfway still gets the partial list cleared.
  filled = TransferColumns->empty();
  if (filled) {
    // Field numbers start at 1, so a table of three columns is read as 1, 2 and 3.
    for (int n = 1; n <= cursor.GetFieldCount(); ++n) {
      const TOVDBFieldInfo& f = cursor.GetFieldDefinition(n);
      TransferColumns->push_back(FieldName(f));
      out.push_back(f);
    }
    return out;
  }
  for (const std::string& name : *TransferColumns) out.push_back(cursor.FieldDefinitionByName(name));
  return out;
}

// Shared body of export and import; returns the row count that the callers store in RowCount.
int32_t TOVDBQueryManager::ExecuteTransfer(bool isExport) {
  TOVDBCursor& cursor = *TargetCursor;
  TTargetUse use(cursor, ExclusiveTransfer);
  use.Open();
  TOVDBTextTransfer t;
  t.FileName = FileName;
  t.Delimiter = Delimiter;
  t.WithHeaders = WithHeaders;
  t.DecimalChar = DecimalSeparator;
  t.DateFormat = DateFormat;
  t.TimeFormat = TimeFormat;
  bool filled = false;
  // Generated column names must not outlive this run. If they stayed, the next execution would
  // find a non-empty list and take them for columns named in the statement, even if the table had
  // changed since. As a destructor this also works when the transfer throws.
  struct TFilledNames {
    TOVDBQueryManager& q;
    bool& filled;
    ~TFilledNames() {
      if (filled && q.TransferColumns) q.TransferColumns->clear();
    }
  } names{*this, filled};
  // An import with a header line takes its columns from that line.
  if (isExport || !WithHeaders) t.Columns = TransferDescriptors(cursor, filled);
  WireProgress(*this, cursor);
  return isExport ? cursor.ExportTable(t) : cursor.ImportTable(t);
}

void TOVDBQueryManager::ExecuteExportTable() {
  if (TargetAllowed()) RowCount = ExecuteTransfer(true);
}

void TOVDBQueryManager::ExecuteImportTable() {
  if (TargetAllowed()) RowCount = ExecuteTransfer(false);
}

void TOVDBQueryManager::ExecuteRepair(bool verifyOnly) {
  if (!TargetAllowed()) return;
  TOVDBCursor& cursor = *TargetCursor;
  TTargetUse use(cursor, true);
  WireSteppedAndLog(*this, cursor);
  TOVDBCursor::TRepairOptions o;
  o.VerifyOnly = verifyOnly;
  // Verification never asks for an index rebuild, even if the statement's flag is set.
  o.ForceIndexRebuild = !verifyOnly && ForceIndexRebuild;
  cursor.RepairTable(o);
}

void TOVDBQueryManager::ExecuteVerifyTable() { ExecuteRepair(true); }
void TOVDBQueryManager::ExecuteRepairTable() { ExecuteRepair(false); }

void TOVDBQueryManager::ExecuteUpgradeTable() {
  if (!TargetAllowed()) return;
  TOVDBCursor& cursor = *TargetCursor;
  TTargetUse use(cursor, true);
  WireSteppedAndLog(*this, cursor);
  cursor.UpgradeTable(false, false);
}

void TOVDBQueryManager::ExecuteDropTable() {
  if (!TargetAllowed()) return;
  TTargetUse use(*TargetCursor, true);
  TargetCursor->DeleteTable();
}

void TOVDBQueryManager::ExecuteRenameTable() {
  if (!TargetAllowed()) return;
  TTargetUse use(*TargetCursor, true);
  TargetCursor->RenameTable(NewTableName);
}

// IF EXISTS refers to the index here, not the table, so TargetAllowed is not consulted. The table
// has to be opened first because the index checks work on the open cursor.
void TOVDBQueryManager::ExecuteDropIndex() {
  TTargetUse use(*TargetCursor, true);
  TOVDBCursor& cursor = use.Open();
  // PRIMARY in any letter case selects the primary index, which is removed by its own call instead
  // of by the typed name. With IF EXISTS, a table still on its default primary index counts as
  // having none to drop.
  if (CompareTextIgnoreCase(IndexName, "PRIMARY") == 0) {
    if (IfExists && cursor.UsesDefaultPrimaryIndex()) return;
    cursor.DeleteIndex("");
    return;
  }
  if (IfExists && !cursor.IndexExists(IndexName)) return;
  cursor.DeleteIndex(IndexName);
}

void TOVDBQueryManager::ExecuteTableStatement() {
  switch (StatementKind) {
    case STMT_CREATE_TABLE: ExecuteCreateTable(); break;
    case STMT_ALTER_TABLE: ExecuteAlterTable(); break;
    case STMT_EMPTY_TABLE: ExecuteEmptyTable(); break;
    case STMT_OPTIMIZE_TABLE: ExecuteOptimizeTable(); break;
    case STMT_EXPORT_TABLE: ExecuteExportTable(); break;
    case STMT_IMPORT_TABLE: ExecuteImportTable(); break;
    case STMT_VERIFY_TABLE: ExecuteVerifyTable(); break;
    case STMT_REPAIR_TABLE: ExecuteRepairTable(); break;
    case STMT_UPGRADE_TABLE: ExecuteUpgradeTable(); break;
    case STMT_DROP_TABLE: ExecuteDropTable(); break;
    case STMT_RENAME_TABLE: ExecuteRenameTable(); break;
    case STMT_CREATE_INDEX: ExecuteCreateIndex(); break;
    case STMT_DROP_INDEX: ExecuteDropIndex(); break;
    // Statement kinds not listed above pass through without effect.
    default: break;
  }
}

}  // namespace ov::dbengine
