// Optimize, copy and empty whole tables. Optimize and copy go through a work
// cursor that creates its table and appends the rows with their RecordIDs;
// optimize then puts the work files in place of the table's own by the safe
// swap of table_file_swap.h, so that a failure leaves the old table whole.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/table_file_swap.h"
#include "dbengine/cursor/work_table.h"

namespace ov::dbengine {

namespace {

// The database right to create tables (the rights of the server's users).
constexpr uint8_t kCreateTableRight = 4;
// CopyTable asks for this right even when no records are to be copied, since both rights are
// checked before the table is created.
constexpr uint8_t kInsertRight = 1;

// Keeps the final slash, so a file name can be appended directly: "data/items.x" gives "data/". A
// name without a slash gives an empty string.
std::string DirectoryPart(const std::string& file) {
  const size_t slash = file.find_last_of('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

// Text made up only of delimiters becomes empty, which CopyTable takes to mean the cursor's own
// database.
std::string TrimTrailingDelimiters(std::string_view text) {
  std::string s(text);
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return s;
}

}  // namespace

// Gathers the table-wide settings only. Columns and indexes are left to the callers because they
// differ: OptimizeTable takes them all, while CopyTable drops hidden columns and the indexes that
// need them.
TOVDBCursorTableDefinition TOVDBCursor::DefinitionForCopy() {
  TOVDBDataFile& data = Data();
  TOVDBCursorTableDefinition d;
  d.LocaleID = locale_;
  d.UserMajorVersion = static_cast<uint16_t>(data.Header().UserMajorVersion);
  d.UserMinorVersion = static_cast<uint16_t>(data.UserMinorVersion());
  // Must run before the stop words, space characters and include characters are read from the
  // cursor's fields below.
  LoadTextIndexParams();
  // The list is set even when there are no stop words, so the definition carries an empty list
  // rather than none.
  d.StopWords.emplace();
  for (int i = 0; i < stopWords_.Count(); ++i) d.StopWords->push_back(stopWords_.Strings(i));
  d.SpaceChars = spaceChars_;
  d.IncludeChars = includeChars_;
  d.LastAutoIncValue = data.Header().LastAutoIncValue;
  d.BlobBlockSize = data.BlobBlockSize();
  d.IndexPageSize = data.IndexPageSize();
  d.Description = data.Description();
  d.Password = GetTablePassword();
  d.Encrypted = data.Encrypted();
  return d;
}

// Works on a private copy of the record, because opening and freeing a BLOB take a writable record
// and the caller's row must stay as it was read.
std::vector<uint8_t> TOVDBCursor::ReadWholeBlob(int column, const uint8_t* record) {
  std::vector<uint8_t> work(record, record + recordSize_);
  const int32_t size = OpenBlob(column, work.data(), false, false, 1);
  // A negative size is clamped first; cast directly to size_t it would ask for an enormous buffer.
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max(size, 0)));
  if (size > 0) ReadBlob(column, work.data(), false, 0, size, bytes.data());
  FreeBlob(column, work.data(), false);
  return bytes;
}

// Columns are matched by order, not by name, and hidden source columns take no target position. If
// source column 2 is hidden, source column 3 goes to target position 2, which is the layout
// CopyTable builds. The row is assembled in the target's own record size, so the two record
// layouts may differ.
void TOVDBCursor::CopyRecordInto(TOVDBCursor& target, const uint8_t* source, int32_t recordID, const uint8_t* hash) {
  std::vector<uint8_t> record(target.GetRecordSize());
  target.InitRecord(record.data());
  int position = 0;
  for (int n = 1; n <= GetFieldCount(); ++n) {
    const TOVDBFieldInfo& f = GetFieldDefinition(n);
    if (f.Hidden) continue;
    if (++position > target.GetFieldCount()) break;
    bool isNull = true;
    // Called without a buffer just to learn whether the value is null; the value itself is fetched
    // further down.
    GetField(n, source, isNull, nullptr);
    if (isNull) {
      target.PutField(position, record.data(), true, true, nullptr);
      continue;
    }
    if (f.DataType == FIELD_BLOB) {
      const std::vector<uint8_t> bytes = ReadWholeBlob(n, source);
      const auto size = static_cast<int32_t>(bytes.size());
      // An empty BLOB that is not null is still opened in the target; only the write is skipped.
      target.OpenBlob(position, record.data(), false, false, 2);
      if (size > 0) target.WriteBlob(position, record.data(), false, 0, size, bytes.data());
      continue;
    }
    std::vector<uint8_t> value(static_cast<size_t>(f.StoredSize) + 8, 0);
    GetField(n, source, isNull, value.data());
    target.PutField(position, record.data(), false, true, value.data());
  }
  // Set before the append, so the row carries its source RecordID when it is added to the target.
  SetRecordID(recordID, record.data());
  // OptimizeTable passes no hash; CopyTable passes one taken from the source row after its
  // computed columns are filled.
  if (hash) SetRecordHash(hash, record.data());
  // The new record's BLOB buffers go with it: left open, the next append
  // would take them for its own and write them again under new stamps.
  try {
    // A copy keeps what it copies: a null auto-increment value stays null.
    target.AppendRecord(record.data(), {.Reposition = false, .KeepAutoInc = true});
  } catch (...) {
    target.FreeAllBlobs(true);
    throw;
  }
  target.FreeAllBlobs(true);
}

// The order matters: the work table is flushed, the paths are gathered while both tables are open,
// both are closed, their journals are removed, and only then are the files swapped. On return both
// cursors are closed.
void TOVDBCursor::SwapInWorkTable(TOVDBWorkTable& work, bool keepBackups) {
  TOVDBEngineManager& engine = *GetEngineManager();
  TOVDBCursor& w = work.Cursor();
  w.TableManager()->FlushBuffers(
      {.ForceData = true, .OSFlush = true, .ForceBlob = w.TableManager()->HasBlobFields(), .ForceIndex = true});
  TOVDBTableManager& table = Table();
  TOVDBTableSwap swap;
  swap.InMemory = table.DataFile().InMemory;
  const std::string tableDir = DirectoryPart(table.DataFile().FileName);
  const std::string workDir = DirectoryPart(w.TableManager()->DataFile().FileName);
  swap.Table = TableFilesOf(tableDir, tableName_, engine.Settings, TOVDBTableFileKind::Table);
  swap.Work = TableFilesOf(workDir, work.Name(), engine.Settings, TOVDBTableFileKind::Table);
  if (keepBackups) swap.Backup = TableFilesOf(tableDir, tableName_, engine.Settings, TOVDBTableFileKind::Backup);
  swap.BeforeStep = SwapStepHook;
  // Fetched before the work cursor closes, because it is needed afterwards to close the tables
  // that its database still holds open.
  TOVDBDatabaseManager* workDatabase = w.Database().Manager();
  w.Close(true);
  Close(true);
  if (workDatabase) workDatabase->CloseUnusedTables();
  if (TOVDBDatabaseManager* m = database_.Manager()) m->CloseUnusedTables();
  // Both were settled at their close; what either journal still held would
  // name files that the swap replaces or takes away.
  RemoveTableJournal(swap.Work, swap.InMemory);
  RemoveTableJournal(swap.Table, swap.InMemory);
  SwapTableFiles(swap);
}

// Rows are read in the order of the given index and appended in that order, so the new data file
// follows it. Returns the number of rows copied, or 0 for a remote table. A local run ends with
// this cursor closed.
int32_t TOVDBCursor::OptimizeTable(std::string_view indexName, bool suppressBackups, bool /*progressAssigned*/) {
  CommitBeforeMaintenance();
  CheckClosed();
  CheckExclusive();
  CheckWritable();
  if (remote_) {
    RemoteOptimizeTable(indexName, suppressBackups);
    return 0;
  }
  Open();
  int32_t copied = 0;
  int last = 0;
  // Closing the cursor for the swap lets its callbacks go.
  const TOVDBProgressCallback progress = progress_;
  void* const progressContext = progressContext_;
  std::unique_ptr<TOVDBWorkTable> workTable;
  try {
    SetIndexName(indexName);
    workTable = std::make_unique<TOVDBWorkTable>(*this, "_opt");
    TOVDBCursor* work = &workTable->Cursor();

    TOVDBDataFile& data = Data();
    TOVDBCursorTableDefinition d = DefinitionForCopy();
    for (int n = 1; n <= GetFieldCount(); ++n) d.Columns.push_back(GetFieldDefinition(n));
    d.SecondaryIndexCount = static_cast<uint8_t>(GetSecondaryIndexCount());
    // Slot 0 is the primary index, so the loop includes the upper bound: two secondary indexes
    // fill slots 0, 1 and 2. The text index has a slot of its own.
    for (int i = 0; i <= d.SecondaryIndexCount; ++i) d.Indexes[static_cast<size_t>(i)] = GetIndexDefinition(i);
    d.Indexes[kTextIndex] = GetIndexDefinition(kTextIndex);
    work->CreateTable(d, true, true);
    work->SwitchToIndexNumber(kPhysicalOrder);

    const int32_t total = GetTotalRecordCount();
    const uint16_t step = GetProgressStepPercent();
    std::vector<uint8_t> record(recordSize_);
    SetToBegin();
    while (GetNextRecord(record.data()) == 0) {
      CopyRecordInto(*work, record.data(), GetRecordID(record.data()), nullptr);
      FreeAllBlobs(true);
      ++copied;
      if (total > 0) {
        // The product is taken in 64 bits, since in 32 bits it would overflow beyond 21,474,836
        // rows.
        const int p = static_cast<int>(static_cast<int64_t>(copied) * 100 / total);
        // With 1000 rows and a step of 5, the first report comes at row 50 and the next at row
        // 100.
        if (p >= last + step) {
          DoProgress(static_cast<uint16_t>(p));
          last = p;
        }
      }
    }
    // Both counters are carried over rather than derived from the copied rows. If the last
    // RecordID was 10 and rows 9 and 10 were deleted, the new table still continues from 10, not
    // 8.
    work->SetLastAutoIncValue(data.Header().LastAutoIncValue);
    work->SetLastRecordID(data.LastRecordID());
    SwapInWorkTable(*workTable, !suppressBackups);
  } catch (...) {
    try {
      // The swap may already have closed the cursor before it failed, hence the test.
      if (isOpen_) Close(true);
    } catch (const EOVDBEngineError&) {
      // The operation's error is the one that counts.
    }
    if (workTable) workTable->Discard();
    throw;
  }
  workTable.reset();
  // Uses the callback saved at the start, as the cursor is closed by now. An empty table gets this
  // one report only.
  if (last != 100 && progress) progress(progressContext, 100);
  return copied;
}

void TOVDBCursor::CopyTable(std::string_view targetDatabase, std::string_view targetName, bool copyRecords,
                            bool /*progressAssigned*/, bool copyIndexes) {
  CommitBeforeMaintenance();
  if (remote_) {
    if (!isOpen_) Raise(OVDB_NOCURRREC);
    return RemoteCopyTable(targetDatabase, targetName, copyRecords, copyIndexes);
  }
  // Raises for a closed cursor.
  Table();
  TOVDBSessionManager* session = database_.Session();
  TOVDBDatabaseManager* own = database_.Manager();
  std::string target = TrimTrailingDelimiters(targetDatabase);
  std::unique_ptr<TOVDBWorkHost> host;
  std::unique_ptr<TOVDBCursor> sameHost;
  // On the server the target is a database name, not a path: separators are dropped, so "sales/2"
  // becomes "sales2", and an empty name means the cursor's own database.
  if (session && own && session->IsServerSide()) {
    std::string name;
    for (char ch : target)
      if (ch != '/' && ch != '\\') name += ch;
    if (name.empty()) name = database_.GetDatabaseName();
    const std::string directory = session->DoGetDatabaseDirectory(name);
    TOVDBDatabaseManager* d = session->OpenDatabase(name, directory, true, true, false);
    host = std::make_unique<TOVDBWorkHost>(*session, *d);
    // The copy makes a table there and fills it.
    session->CheckDatabaseRight(d, kCreateTableRight);
    session->CheckDatabaseRight(d, kInsertRight);
  } else if (target.empty()) {
    sameHost = std::make_unique<TOVDBCursor>(database_);
  } else if (session && own) {
    // "Memory", in any letter case, is opened by name; other text is taken as a directory and
    // opened with an empty name.
    const bool memory = CompareTextIgnoreCase(target, "Memory") == 0;
    TOVDBDatabaseManager* d = memory ? session->OpenDatabase(target, session->DoGetDatabaseDirectory(target), false,
                                                             true, false)
                                     : session->OpenDatabase("", target, false, true, false);
    host = std::make_unique<TOVDBWorkHost>(*session, *d);
  } else {
    // A host without a session has no other database to reach.
    Raise(OVDB_OSEACCES, target);
  }
  // Exactly one of the two holders is set here, because the remaining branch raises.
  TOVDBCursor& work = host ? host->Cursor() : *sameHost;
  work.SetTableName(targetName);
  work.SetMessageTableName(GetMessageTableName());
  work.Exclusive = true;
  work.NoTriggers = true;
  work.KeepRecordIDs = true;

  TOVDBDataFile& data = Data();
  TOVDBCursorTableDefinition d = DefinitionForCopy();
  for (int n = 1; n <= GetFieldCount(); ++n) {
    TOVDBFieldInfo f = GetFieldDefinition(n);
    if (f.Hidden) continue;
    // Calculated columns become plain ones in the copy; the loop below computes their values and
    // stores them.
    f.Calculated = false;
    f.Expression.reset();
    d.Columns.push_back(f);
  }
  if (copyIndexes) {
    int slot = 0;
    for (int i = 0; i <= GetSecondaryIndexCount(); ++i) {
      const TOVDBIndexDescriptor& x = GetIndexDefinition(i);
      bool fits = true;
      // The key list ends at the first zero. With five columns copied, an index using column 6 is
      // left out, and later indexes move down a slot to close the gap.
      for (int k = 0; k < kMaxKeyFields && x.KeyFields[k] != 0; ++k)
        if (x.KeyFields[k] > 0 && x.KeyFields[k] > static_cast<int>(d.Columns.size())) fits = false;
      if (!fits) continue;
      d.Indexes[static_cast<size_t>(slot++)] = x;
    }
    // Slot 0 is not counted as secondary. Without the floor, no fitting index would give -1, which
    // the cast turns into 255.
    d.SecondaryIndexCount = static_cast<uint8_t>(std::max(slot - 1, 0));
    d.Indexes[kTextIndex] = GetIndexDefinition(kTextIndex);
  }
  // Stands outside the try block, so a failed creation does not reach the unlock in the handler.
  work.CreateTable(d, copyRecords, true);
  if (!copyRecords) return;
  try {
    work.SwitchToIndexNumber(kPhysicalOrder);
    LockTable();
    const int32_t total = GetRecordCount();
    const uint16_t step = GetProgressStepPercent();
    int last = 0;
    int32_t n = 0;
    std::vector<uint8_t> record(recordSize_);
    SetToBegin();
    while (GetNextRecord(record.data()) == 0) {
      if (record[kRecordStatus] == kRecordDeleted) continue;
      // Must come before the hash and the copy, since both read the computed values from this
      // record.
      ComputeColumns(record.data());
      uint8_t hash[16];
      GetRecordHash(record.data(), hash);
      CopyRecordInto(work, record.data(), GetRecordID(record.data()), hash);
      FreeAllBlobs(true);
      ++n;
      if (total > 0) {
        const int p = static_cast<int>(static_cast<int64_t>(n) * 100 / total);
        if (p >= last + step) {
          DoProgress(static_cast<uint16_t>(p));
          last = p;
        }
      }
    }
    if (last != 100) DoProgress(100);
    work.SetLastAutoIncValue(data.Header().LastAutoIncValue);
    work.SetLastRecordID(data.LastRecordID());
    UnlockTable();
    work.Close(false);
  } catch (...) {
    try {
      UnlockTable();
      if (work.IsOpen()) work.Close(false);
    } catch (const EOVDBEngineError&) {
      // The copy's error is the one that counts.
    }
    throw;
  }
}

// Empties the files in place, without a work table or a swap, and leaves the cursor open at the
// beginning.
void TOVDBCursor::EmptyTable() {
  CommitBeforeMaintenance();
  CheckExclusive();
  CheckWritable();
  if (remote_) {
    if (!isOpen_) Raise(OVDB_NOCURRREC);
    return RemoteEmptyTable();
  }
  // Raises for a closed cursor.
  Table();
  // Loaded while the files still have their contents; the flag set after the emptying marks these
  // settings as changed.
  LoadTextIndexParams();
  FreeAllBlobs(true);
  InReadBracket([&] {
    Table().EmptyFiles();
    textParamsChanged_ = true;
    Table().MarkHeadersDirty(true, true, Table().HasBlobFields());
  });
  // The order the cursor had, loaded again on the new tree.
  const int active = tree_ && activeIndex_ != kNoIndexLoaded ? activeIndex_ : kPrimaryIndex;
  // Cleared so that the switch below loads the index afresh instead of taking it as already
  // current.
  activeIndex_ = kNoIndexLoaded;
  tree_ = std::make_unique<TOVDBIndexTree>(*this);
  listStep_ = false;
  // The key upkeep's spare tree loads its index and descends from the root
  // per change: it stays for the rows that follow.
  SwitchToIndexNumber(active);
  RefreshRangeAndFilters();
  SetToBegin();
}

}  // namespace ov::dbengine
