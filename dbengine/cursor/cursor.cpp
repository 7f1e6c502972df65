// The cursor's life: creation, naming the table, Open and Close, bringing
// the cursor up to date with other sessions' changes, and the table's
// full-text index parameters.
//
// Full-text parameter chain: index pages of type 4 linked by NextPage, the
// first one the data root page of index 31. Its content is a stream of
// int32 values and byte runs: word count; per word its length and bytes;
// the length and bytes of the space characters; the same of the include
// characters. A value never spans two pages: when the rest of a page
// (usable size = page size - 13) cannot hold it, it starts at offset 0 of
// the next page.
#include "dbengine/cursor/cursor.h"

#include <algorithm>
#include <cstring>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/text_index_words.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/storage/index_page.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/tables/table_manager.h"

namespace ov::dbengine {

namespace {

constexpr int kMaxTableNameLength = 60;
constexpr int kMaxQualifiedNameLength = 100;
constexpr int32_t kCharSetBytes = 32;

// The file-name part of a table name, without the data extension, cut to 60.
std::string NormaliseTableName(std::string_view name) {
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i)
    if (IsPathDelimiter(name[i]) || name[i] == ':') start = i + 1;
  std::string file(name.substr(start));
  const std::string& ext = GetEngineManager()->Settings.TableDataExtension;
  if (!ext.empty() && file.size() >= ext.size() &&
      CompareTextIgnoreCase(std::string_view(file).substr(file.size() - ext.size()), ext) == 0)
    file.resize(file.size() - ext.size());
  if (file.size() > kMaxTableNameLength) file.resize(kMaxTableNameLength);
  return file;
}

int32_t ReadInt32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A database manager as the cursor's host of tables.
class TManagerHost final : public TOVDBCursorDatabase {
 public:
  explicit TManagerHost(TOVDBDatabaseManager& database) : d_(database) {}
  std::string GetDatabaseName() const override { return d_.GetDatabaseName(); }
  TOVDBTableManager& OpenTable(std::string_view name, std::string_view displayName, bool validateHeaders,
                               bool noCount, bool noTransaction, bool temporary, bool exclusive) override {
    return *d_.OpenTable(name, displayName, validateHeaders, noCount, noTransaction, temporary, exclusive);
  }
  void CloseTable(TOVDBTableManager& table, bool discard, bool noCount) override {
    d_.CloseTable(&table, discard, noCount);
  }
  void AddCursor(TOVDBCursor* cursor) override { d_.AddCursor(cursor); }
  void RemoveCursor(TOVDBCursor* cursor) override { d_.RemoveCursor(cursor); }
  void CommitIfActive() override { d_.CommitIfActive(); }
  bool StrictChangeDetection() const override { return d_.SessionManager().StrictChangeDetection(); }
  uint16_t ProgressSteps() const override { return d_.SessionManager().ProgressSteps(); }
  bool TableExists(std::string_view name, bool temporary) override { return d_.TableExists(name, false, temporary); }
  TOVDBTableManager& CreateTableFiles(std::string_view name, bool temporary,
                                      const TOVDBTableDefinition& definition) override {
    return *d_.CreateTableFiles(name, temporary, definition);
  }
  void DeleteTable(std::string_view name) override { d_.DeleteTable(name); }
  void RenameTable(std::string_view oldName, std::string_view newName, bool toBackup) override {
    d_.RenameTable(oldName, d_, toBackup, newName);
  }
  void MoveTable(std::string_view name, TOVDBCursorDatabase& target, std::string_view newName) override {
    TOVDBDatabaseManager* other = target.Manager();
    if (!other) GetEngineManager()->RaiseError(OVDB_OSEACCES, name);
    d_.RenameTable(name, *other, false, newName);
  }
  TOVDBLockProtocol LockProtocol() const override { return d_.SessionManager().LockProtocol(); }
  void SetLastAutoIncValue(int32_t value) override { d_.SessionManager().SetLastAutoIncValue(value); }
  TOVDBSessionManager* Session() override { return &d_.SessionManager(); }
  TOVDBDatabaseManager* Manager() override { return &d_; }
  TOVDBTableDatabase* TableFiles() override { return &d_; }

 private:
  TOVDBDatabaseManager& d_;
};

}  // namespace

TOVDBCursor::TOVDBCursor(TOVDBDatabaseManager& database, bool createdOnServer)
    : ownHost_(std::make_unique<TManagerHost>(database)), database_(*ownHost_) {
  database_.AddCursor(this);
  if (createdOnServer && database.SessionManager().IsRemote())
    remote_ = std::make_unique<TOVDBRemoteCursorState>();
  else
    RemoteCreate();
}

TOVDBCursor::TOVDBCursor(TOVDBCursorDatabase& database) : database_(database) {
  database_.AddCursor(this);
  RemoteCreate();
}

TOVDBCursor::~TOVDBCursor() {
  // The record object refers to the cursor: it goes first.
  recordObject_.reset();
  database_.RemoveCursor(this);
  try {
    FreeCursor();
  } catch (const EOVDBEngineError&) {
    // A destructor passes nothing on; Close released what it could.
  }
}

void TOVDBCursor::FreeCursor() {
  Close(true);
  RemoteFree();
}

void TOVDBCursor::SetCallbackThread(void* thread) {
  progressContext_ = steppedContext_ = logContext_ = dataLostContext_ = thread;
  for (auto& f : filters_)
    if (f->IsCallback()) f->SetContext(thread);
}

void TOVDBCursor::SetTableName(std::string_view name) {
  if (isOpen_) Raise(OVDB_TABLEOPEN);
  if (name != tableName_) tableName_ = NormaliseTableName(name);
}

void TOVDBCursor::SetMessageTableName(std::string_view name) { messageTableName_ = NormaliseTableName(name); }

std::string TOVDBCursor::GetMessageTableName() const {
  return messageTableName_.empty() ? tableName_ : messageTableName_;
}

void TOVDBCursor::Raise(uint16_t code, std::string_view detail) const {
  TOVDBErrorContext context;
  context.TableName = GetMessageTableName();
  context.DatabaseName = database_.GetDatabaseName();
  context.Message = std::string(detail);
  context.FieldName = std::string(detail);
  context.IndexName = std::string(detail);
  GetEngineManager()->RaiseError(code, context);
}

void TOVDBCursor::RaiseIndexCorrupt() const { Raise(OVDB_INDEXCORRUPT); }

// ---- Open and Close ----

void TOVDBCursor::Open(TOVDBTableManager* table) {
  if (isOpen_) return;
  if (remote_) {
    RemoteOpen();
    return;
  }
  columns_.clear();
  activeIndex_ = kNoIndexLoaded;
  if (table) {
    table_ = table;
    ownsTableUse_ = false;
  } else {
    table_ = &database_.OpenTable(tableName_, GetMessageTableName(), !(RepairOpen || AlterWorkCursor), Uncounted,
                                  ResultTable && !SourceOrder, Temporary, Exclusive);
    ownsTableUse_ = true;
  }
  isOpen_ = true;
  try {
    if (table_->ReadOnly()) ReadOnly = true;
    NoLocks = table_->NoLocks();
    if (NoLocks) ReadOnly = true;
    locale_ = Data().LocaleID();
    fieldCount_ = static_cast<uint16_t>(table_->FieldCount());
    recordSize_ = static_cast<uint16_t>(table_->RecordSize());
    TakeChangeSnapshot();
    LoadColumnDescriptors();
    for (auto& r : records_) {
      r = NewRecordBuffer();
      r->SetDataSize(recordSize_);
    }
    unsettledCurrent_ = 0;
    tree_ = std::make_unique<TOVDBIndexTree>(*this);
    listStep_ = false;
    keyTree_.reset();
    tree_->Position.KeySlot = 1;
    tree_->Position.RecordNumber = 1;
    tree_->Position.BitmapNavigation = false;
    filteredCount_ = 0;
    physicalRecordNumber_ = 0;
    if (table_->IndexRebuilt()) RebuildPrimaryIndexAtOpen();
    tree_->Position.RangeFirst = 1;
    tree_->Position.RangeLast = GetTotalRecordCount();
    tree_->Position.BOF = tree_->Position.EOF_ = false;
    if (RepairOpen) return;
    SwitchToIndexNumber(SourceOrder ? kPhysicalOrder : kPrimaryIndex);
    SetToBegin();
  } catch (...) {
    try {
      Close(true);
    } catch (const EOVDBEngineError&) {
      // The open's error is the one that counts.
    }
    throw;
  }
}

void TOVDBCursor::Close(bool release) {
  FreeCachedCopy();
  if (!isOpen_) return;
  // A remote cursor has no table manager: what follows frees its own state.
  if (remote_) RemoteClose();
  TOVDBTableManager* table = table_;
  std::exception_ptr first;
  try {
    if (textParamsChanged_) SaveTextIndexParams();
  } catch (...) {
    first = std::current_exception();
  }
  if (readLocked_) {
    try {
      EndRead();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  // The server's cursor frees its own as it closes.
  FreeAllBlobs(true, true);
  filterKeys_.reset();
  filters_.clear();
  rangeSet_.Clear();
  tree_.reset();
  listStep_ = false;
  walk_.reset();
  keyTree_.reset();
  for (auto& r : records_) r.reset();
  unsettledCurrent_ = 0;
  physicalRecordNumber_ = 0;
  filteredCount_ = 0;
  if (ownsTableUse_ && table) {
    try {
      database_.CloseTable(*table, release, Uncounted);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  table_ = nullptr;
  ownsTableUse_ = false;
  locale_ = 0;
  columns_.clear();
  fieldCount_ = recordSize_ = 0;
  hasValueChecks_ = hasDefaults_ = hasComputedColumns_ = hasAutoInc_ = false;
  progress_ = nullptr;
  stepped_ = nullptr;
  log_ = nullptr;
  dataLost_ = nullptr;
  progressContext_ = steppedContext_ = logContext_ = dataLostContext_ = nullptr;
  textParamsLoaded_ = textParamsChanged_ = false;
  activeIndex_ = kNoIndexLoaded;
  isOpen_ = false;
  if (first) std::rethrow_exception(first);
}

void TOVDBCursor::CloseDiscarding() {
  if (isOpen_ && !remote_ && ResultTable && !SourceOrder && !Uncounted && ownsTableUse_ && table_ &&
      table_->DiscardAtClose())
    textParamsChanged_ = false;
  Close(false);
}

void TOVDBCursor::LoadColumnDescriptors() {
  columns_.clear();
  columns_.reserve(fieldCount_);
  const std::string database = database_.GetDatabaseName();
  for (int n = 1; n <= fieldCount_; ++n) {
    const TOVDBFieldInfo* f = Data().FieldByPosition(n);
    if (!f) Raise(OVDB_HEADERCORRUPT);
    TOVDBFieldInfo c = *f;
    if (c.Required || ShortText(c.MinValue, 100) != "" || ShortText(c.MaxValue, 100) != "") hasValueChecks_ = true;
    if (ShortText(c.DefaultValue, 100) != "") hasDefaults_ = true;
    if (c.Calculated) hasComputedColumns_ = true;
    if (c.DataType == FIELD_INTEGER && c.SubType == SUBTYPE_AUTOINC) hasAutoInc_ = true;
    if (!ResultTable) {
      c.Origin = (tableName_ + "." + FieldName(c)).substr(0, kMaxQualifiedNameLength);
      c.OriginFieldNumber = static_cast<uint16_t>(n);
      c.OriginDatabase = database.substr(0, kMaxQualifiedNameLength);
    } else if (!SourceOrder) {
      c.OriginFieldNumber = static_cast<uint16_t>(n);
    }
    c.Position = static_cast<int16_t>(n);
    columns_.push_back(std::move(c));
  }
}

// A table whose index file was made anew: every live record gets its key in
// the (default) primary index again, under the table's write lock.
void TOVDBCursor::RebuildPrimaryIndexAtOpen() {
  const bool lock = !Exclusive && !NoLocks;
  if (lock) table_->WriteLockRefresh();
  try {
    RebuildPrimaryKeys();
    table_->FlushBuffers({.ForceData = true, .ForceIndex = true});
    table_->IndexFile().MarkHeaderChanged();
  } catch (...) {
    if (lock) table_->WriteUnlock();
    throw;
  }
  if (lock) table_->WriteUnlock();
}

// ---- Being up to date ----

void TOVDBCursor::TakeChangeSnapshot() {
  changeSnapshot_ = table_->ChangeCounts();
  snapshotRereads_ = table_->HeaderRereads();
}

bool TOVDBCursor::HasTableChanged() const {
  if (!table_ || Exclusive || NoLocks) return false;
  // Counts met again after a rollback read the headers anew tell nothing.
  if (changeSnapshot_ == table_->ChangeCounts() && snapshotRereads_ == table_->HeaderRereads()) return false;
  return !PassOwnCommit();
}

// This session's commit wrote what the cursor had seen: as if the snapshot
// were taken at its end.
bool TOVDBCursor::PassOwnCommit() const {
  const std::array<int32_t, 3> now = table_->ChangeCounts();
  if (setBehindTable_ || snapshotRereads_ != table_->HeaderRereads() ||
      !table_->CommitAloneMoved(changeSnapshot_, now))
    return false;
  changeSnapshot_ = now;
  return true;
}

std::array<int32_t, 3> TOVDBCursor::ChangeCounts() const {
  return table_ ? table_->ChangeCounts() : std::array<int32_t, 3>{};
}

void TOVDBCursor::Resynchronize() {
  setBehindTable_ = false;
  // The position is found again from the current record below.
  listStep_ = false;
  // A cursor at BOF (EOF) stays at that end, whatever records the change
  // put there: re-finding the record it stands on, which need not pass,
  // and settling forward would drop the flag, and the next step would pass
  // over the first record.
  const TOVDBCursorPosition& p = tree_->Position;
  const bool atBegin = p.BOF && !p.EOF_, atEnd = p.EOF_ && !p.BOF;
  TakeChangeSnapshot();
  RefreshRangeAndFilters();
  if (atBegin)
    PositionAtBegin();
  else if (atEnd)
    PositionAtEnd();
  else
    Reposition();
}

void TOVDBCursor::ResynchronizeSet() {
  setBehindTable_ = false;
  TakeChangeSnapshot();
  RefreshRangeAndFilters();
}

void TOVDBCursor::ReadLockWithRefresh() {
  if (Exclusive || NoLocks || readLocked_) return;
  // Strict detection reads under the lock it takes here; otherwise every
  // miss checks again, so an unchanged table needs no lock now.
  const bool changed =
      database_.StrictChangeDetection() ? Table().ReadLockRefresh() : Table().RefreshIfChanged();
  readLocked_ = true;
  // A callback filter answers from its caller's state: run it again.
  if (changed || HasTableChanged() || HasActiveCallbackFilter()) Resynchronize();
}

bool TOVDBCursor::CheckForChanges() {
  if (Exclusive || NoLocks) return false;
  const bool changed = Table().RefreshIfChanged();
  readLocked_ = true;
  return changed;
}

void TOVDBCursor::BeginRead() {
  if (database_.StrictChangeDetection())
    ReadLockWithRefresh();
  else if (!SuspendRefresh && HasTableChanged())
    Resynchronize();
  if (listStep_ && !stepping_) PlaceListStep();
}

void TOVDBCursor::Refresh() {
  if (remote_) return RemoteStateCall(REQUEST_REFRESH, true);
  InReadBracket([&] {
    ReadLockWithRefresh();
    if (setBehindTable_) Resynchronize();
  });
}

uint16_t TOVDBCursor::GetProgressStepPercent() const {
  const uint16_t steps = database_.ProgressSteps();
  return static_cast<uint16_t>(steps == 0 ? 100 : 100 / steps);
}

// ---- Page source and file cursor ----

TOVDBIndexFile& TOVDBCursor::IndexFile() { return TableIndexFile(); }

bool TOVDBCursor::GetPage(int indexNumber, int32_t number, TOVDBPage*& page) {
  page = nullptr;
  TOVDBBuffer* b = nullptr;
  if (!Table().IndexFile().GetBuffer(this, indexNumber, b, kDirectionNone, false, number)) return false;
  page = static_cast<TOVDBPage*>(b);
  return true;
}

bool TOVDBCursor::GetLinkedPage(int indexNumber, int32_t number, TOVDBPage*& page) {
  page = nullptr;
  TOVDBBuffer* b = nullptr;
  // The leaves of one index mostly lie close together in the file.
  constexpr int32_t kLeavesAhead = 4;
  auto link = [](const TOVDBBuffer& unit, bool forward) -> int32_t {
    const TOVDBPage& leaf = static_cast<const TOVDBPage&>(unit);
    if (leaf.IsBranch() || leaf.KeyCount() == 0) return 0;
    return forward ? leaf.NextPage() : leaf.PriorPage();
  };
  if (!Table().IndexFile().GetLinkedBuffer(this, indexNumber, b, number, kLeavesAhead, link)) return false;
  page = static_cast<TOVDBPage*>(b);
  return true;
}

bool TOVDBCursor::GetWalkedPage(int indexNumber, int32_t number, TOVDBPage*& page) {
  page = nullptr;
  TOVDBBuffer* b = nullptr;
  if (!Table().IndexFile().GetWalkedBuffer(this, indexNumber, b, number)) return false;
  page = static_cast<TOVDBPage*>(b);
  return true;
}

void TOVDBCursor::ReleasePage(TOVDBPage* page) { Table().IndexFile().ReleaseBuffer(page); }

// A cache miss, and again after its read: without strict change detection
// look whether another session changed the table (its caches are then
// dropped).
bool TOVDBCursor::TableChanged() {
  if (Exclusive || NoLocks || database_.StrictChangeDetection()) return false;
  return CheckForChanges();
}

namespace {

// The records from N on in the direction, at most Limit, that a read of
// the set's members needs: it stops before a gap wider than the filter's.
int32_t SetWindow(const TOVDBSparseBitmap& set, int32_t n, int32_t limit, int direction) {
  if (direction != kDirectionBackward) return std::max(1, set.SpanAhead(n, limit, kFilterWindowGap));
  int32_t count = 1;
  for (int32_t last = n; count < limit;) {
    int32_t next = last;
    if (!set.FindPrior(next) || last - next - 1 > kFilterWindowGap) break;
    count += last - next;
    last = next;
  }
  return std::min(count, limit);
}

}  // namespace

int32_t TOVDBCursor::RecordReadAheadCount(int direction, int32_t limit) {
  if (physicalReadAhead_ > 1 && direction == kDirectionForward) return std::max(1, std::min(physicalReadAhead_, limit));
  int32_t count = 1;
  if (tree_ && limit > 1 && (rebuildingRecordSet_ || (!scanSet_ && RecordSetDue()))) {
    // A set being built (or not built yet) cannot tell what lies ahead: all
    // of it does.
    count = limit;
  } else if (tree_ && limit > 1 && (scanSet_ || activeIndex_ == kPhysicalOrder)) {
    // A scan reads in physical order over its own set.
    const TOVDBSparseBitmap& set = scanSet_ ? *scanSet_ : tree_->Position.RecordBitmap;
    int32_t last = scanSet_ ? scanNumber_ : physicalRecordNumber_;
    if (direction != kDirectionBackward) {
      count = set.SpanAhead(last, limit, limit / 4);
    } else {
      while (count < limit) {
        int32_t next = last;
        if (!set.FindPrior(next)) break;
        const int32_t gap = last - next - 1;
        if (gap > limit / 4) break;
        count += gap + 1;
        last = next;
      }
      count = std::min(count, limit);
    }
  } else if (tree_ && limit > 1 && !listStep_) {
    const TOVDBCursorPosition& p = tree_->Position;
    const TOVDBPage& page = *p.PageBuffer;
    // A position on a key whose page copy holds none; index builds read
    // with no position at all.
    if (page.KeyCount() == 0 && !(p.BOF && p.EOF_) && p.KeySlot >= 1 && !indexBackupActive_) RaiseIndexCorrupt();
    if (page.KeyCount() > 0) count = std::max(1, tree_->CountConsecutiveRecords(page, limit, p.KeySlot, direction));
    // A walk whose keys run in record order to the leaf's end reads on past
    // it, as the next leaf of a table kept in key order goes on.
    if (walkReading_ && direction == kDirectionForward && count < limit && page.KeyCount() > 0 && p.KeySlot >= 1 &&
        count == page.KeyCount() - p.KeySlot + 1 && page.NextPage() != 0)
      count = limit;
    // A filter's walk needs only the records of its set: the window ends
    // where the set thins out, so few rows are read that are not fetched.
    if (count > 1 && p.BitmapNavigation && p.KeySlot >= 1 && p.KeySlot <= page.KeyCount())
      count = SetWindow(p.RecordBitmap, page.GetKeyPointer(p.KeySlot), count, direction);
  }
  count = std::max(count, MinimumReadSize);
  ++readCount_;
  recordsRead_ += count;
  return count;
}

// ---- Full-text index parameters ----

void TOVDBCursor::LoadTextIndexParams() {
  if (textParamsLoaded_) return;
  stopWords_.Clear();
  stopWords_.SetLocale(locale_);
  spaceChars_ = {};
  includeChars_ = {};
  if (remote_) {
    RemoteLoadTextIndexParams();
    textParamsLoaded_ = true;
    textParamsChanged_ = false;
    return;
  }
  InReadBracket([&] {
    if (IndexFile().GetDataRootPage(kTextIndex) != 0)
      ReadTextIndexParams();
    else
      GetDefaultTextIndexParams(stopWords_, spaceChars_, includeChars_);
  });
  stopWords_.SetLocale(locale_);
  textParamsLoaded_ = true;
  textParamsChanged_ = false;
}

const TOVDBLocaleStringList& TOVDBCursor::GetTextIndexStopWords() {
  LoadTextIndexParams();
  return stopWords_;
}

TOVDBCharSet TOVDBCursor::GetTextIndexSpaceChars() {
  LoadTextIndexParams();
  return spaceChars_;
}

TOVDBCharSet TOVDBCursor::GetTextIndexIncludeChars() {
  LoadTextIndexParams();
  return includeChars_;
}

void TOVDBCursor::SetTextIndexParams(const TOVDBLocaleStringList* stopWords, const TOVDBCharSet& spaceChars,
                                     const TOVDBCharSet& includeChars) {
  stopWords_.Clear();
  stopWords_.SetLocale(locale_);
  if (stopWords)
    for (int i = 0; i < stopWords->Count(); ++i) stopWords_.Add(stopWords->Strings(i));
  spaceChars_ = spaceChars;
  includeChars_ = includeChars;
  textParamsLoaded_ = true;
  textParamsChanged_ = true;
}

namespace {

// Reads values from a chain of data pages; every length and link is checked.
class TChainReader {
 public:
  TChainReader(TOVDBCursor& cursor, TOVDBIndexFile& file, int32_t first) : cursor_(cursor), file_(file) {
    Load(first);
  }
  ~TChainReader() { Drop(); }

  int32_t Int32() {
    Need(4);
    const int32_t v = ReadInt32(page_->Data() + offset_);
    offset_ += 4;
    return v;
  }
  std::string Bytes(int32_t n) {
    if (n < 0 || n > Usable()) Corrupt();
    if (n == 0) return {};
    Need(n);
    std::string s(reinterpret_cast<const char*>(page_->Data() + offset_), static_cast<size_t>(n));
    offset_ += n;
    return s;
  }
  int32_t Usable() const { return file_.BufferDataSize(); }
  [[noreturn]] void Corrupt() {
    Drop();
    TOVDBErrorContext c;
    c.TableName = cursor_.TableName();
    c.DatabaseName = cursor_.DatabaseName();
    GetEngineManager()->RaiseError(OVDB_INDEXCORRUPT, c);
  }

 private:
  void Load(int32_t number) {
    Drop();
    if (number < 1 || number > file_.BufferCount() || ++pages_ > file_.BufferCount()) Corrupt();
    TOVDBBuffer* b = nullptr;
    // A repeat means the table changed: read the page again once.
    if (!file_.GetBuffer(&cursor_, kTextIndex, b, kDirectionNone, false, number) &&
        !file_.GetBuffer(&cursor_, kTextIndex, b, kDirectionNone, false, number))
      Corrupt();
    page_ = static_cast<TOVDBPage*>(b);
    offset_ = 0;
    if (page_->Damaged() || page_->PageType() != kDataPage || page_->DataSize() <= 0) Corrupt();
  }
  void Need(int32_t n) {
    if (offset_ + n <= page_->DataSize()) return;
    const int32_t next = page_->NextPage();
    if (next == 0) Corrupt();
    Load(next);
    if (n > page_->DataSize()) Corrupt();
  }
  void Drop() {
    if (page_) file_.ReleaseBuffer(page_);
    page_ = nullptr;
  }

  TOVDBCursor& cursor_;
  TOVDBIndexFile& file_;
  TOVDBPage* page_ = nullptr;
  int32_t offset_ = 0;
  int32_t pages_ = 0;
};

}  // namespace

void TOVDBCursor::ReadTextIndexParams() {
  TOVDBIndexFile& file = IndexFile();
  TChainReader in(*this, file, file.GetDataRootPage(kTextIndex));
  const int32_t count = in.Int32();
  if (count < 0) in.Corrupt();
  for (int32_t i = 0; i < count; ++i) stopWords_.Add(in.Bytes(in.Int32()));
  for (TOVDBCharSet* set : {&spaceChars_, &includeChars_}) {
    const int32_t n = in.Int32();
    // A set longer than its 32 bytes comes only from a damaged file.
    if (n > kCharSetBytes) in.Corrupt();
    const std::string bytes = in.Bytes(n);
    *set = {};
    std::memcpy(set, bytes.data(), bytes.size());
  }
}

void TOVDBCursor::SaveTextIndexParams() {
  if (!textParamsChanged_ || !table_) return;
  TOVDBIndexFile& file = IndexFile();
  const int32_t usable = file.BufferDataSize();
  // The stream as a list of values, each of which stays on one page.
  std::vector<std::string> values;
  auto int32 = [&](int32_t v) { values.emplace_back(reinterpret_cast<const char*>(&v), 4); };
  int32(stopWords_.Count());
  for (int i = 0; i < stopWords_.Count(); ++i) {
    const std::string word = stopWords_.Strings(i).substr(0, static_cast<size_t>(usable));
    int32(static_cast<int32_t>(word.size()));
    values.push_back(word);
  }
  for (const TOVDBCharSet* set : {&spaceChars_, &includeChars_}) {
    const int32_t n = std::min(kCharSetBytes, usable);
    int32(n);
    values.emplace_back(reinterpret_cast<const char*>(set), static_cast<size_t>(n));
  }

  const bool lock = !Exclusive && !NoLocks;
  if (lock) Table().WriteLockRefresh();
  TOVDBPage* page = nullptr;
  int32_t pages = 0;
  auto release = [&] {
    if (page) file.ReleaseBuffer(page);
    page = nullptr;
  };
  // The next page of the chain, or one from the free list linked from Prior.
  auto nextPage = [&](int32_t number) {
    bool fresh = number == 0;
    if (++pages > file.BufferCount() + 1) RaiseIndexCorrupt();
    if (fresh) {
      const bool fromChain = file.FirstFreePage() != 0;
      number = file.FirstFreeOrNextPage();
      if (fromChain && (number < 1 || number > file.BufferCount())) RaiseIndexCorrupt();
    } else if (number < 1 || number > file.BufferCount()) {
      RaiseIndexCorrupt();
    }
    TOVDBBuffer* b = nullptr;
    if (!file.GetBuffer(this, kTextIndex, b, kDirectionNone, false, number) &&
        !file.GetBuffer(this, kTextIndex, b, kDirectionNone, false, number))
      RaiseIndexCorrupt();
    auto* p = static_cast<TOVDBPage*>(b);
    if (fresh && file.FirstFreePage() == number) {
      const int32_t next = p->NextPage();
      if (p->KeyCount() != 0 || !file.ValidPagePointer(next) || next == number) {
        file.ReleaseBuffer(p);
        RaiseIndexCorrupt();
      }
      file.SetFirstFreePage(next);
    }
    if (fresh) {
      p->Clear(kTextIndex);
      p->SetPageType(kDataPage);
      p->SetNextPage(0);
    } else if (p->PageType() != kDataPage || p->Damaged()) {
      // A chain link to a page of a tree: never written over.
      file.ReleaseBuffer(p);
      RaiseIndexCorrupt();
    }
    p->ResetToPageSize();
    p->Modified = true;
    if (page) {
      page->SetNextPage(number);
      page->Modified = true;
    } else if (file.GetDataRootPage(kTextIndex) != number) {
      file.SetDataRootPage(kTextIndex, number);
    }
    release();
    page = p;
  };
  try {
    nextPage(file.GetDataRootPage(kTextIndex));
    int32_t offset = 0;
    for (const std::string& v : values) {
      const auto n = static_cast<int32_t>(v.size());
      if (offset + n > page->DataSize()) {
        nextPage(page->NextPage());
        offset = 0;
      }
      std::memcpy(page->Data() + offset, v.data(), v.size());
      offset += n;
    }
    release();
    Table().FlushBuffers({.ForceIndex = true});
  } catch (...) {
    release();
    if (lock) Table().WriteUnlock();
    throw;
  }
  if (lock) Table().WriteUnlock();
  textParamsChanged_ = false;
}

}  // namespace ov::dbengine
