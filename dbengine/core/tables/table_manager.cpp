// The table manager: the three files of a table under the lock protocol of
// database_lock_manager.h, the data-file locks with their retry rule, the
// table's share of a transaction, and its password.
#include "dbengine/core/tables/table_manager.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <utility>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/storage/os_file_access.h"
#include "dbengine/core/tables/database_lock_manager.h"
#include "dbengine/core/tables/first_error.h"
#include "dbengine/core/tables/lock_wait.h"
#include "dbengine/core/tables/table_database.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/core/text/text_utils.h"

namespace ov::dbengine {
namespace {

TOVDBEngineManager& Engine() { return *GetEngineManager(); }

// Record bytes a transaction's append takes ahead for its next appends.
constexpr int32_t kAppendLockRun = 256;

// Files written without their write lock: BUMP moves the sequences on
// before WORK and after it, also when it fails.
template <class Bump, class Work>
void BumpedAround(const Bump& bump, const Work& work) {
  bump();
  try {
    work();
  } catch (...) {
    bump();
    throw;
  }
  bump();
}

}  // namespace

TOVDBTableManager::TOVDBTableManager(TOVDBTableDatabase& database, std::string_view name,
                                     std::string_view displayName, bool temporary)
    : database_(database),
      temporary_(temporary),
      dataFile_(this),
      indexFile_(this),
      blobFile_(this),
      password_(database.Session()) {
  tableName_ = TableFileName(name, Extensions(false).Data);
  displayName_ = displayName.empty() ? tableName_ : std::string(displayName);
  semaphores_.Size = MaxSemaphoreNumber;
  // A record a change replaces is mostly read before the lock (found by its
  // key); the other files' reads are kept only under the write lock, where a
  // change reads them (lookups and scans read many pages).
  dataFile_.ReadWitness = &journal_;
}

TOVDBTableManager::~TOVDBTableManager() {
  try {
    Close(true, false);
  } catch (...) {
    // The files close with their objects below.
  }
  // The journal goes before them.
  for (TOVDBBufferedFile* f : Files()) f->ReadWitness = nullptr;
}

// ---- Names ----

TOVDBTableManager::TExtensions TOVDBTableManager::Extensions(bool backup) const {
  const TOVDBEngineSettings& s = Engine().Settings;
  if (backup) return {s.TableDataBackupExtension, s.TableIndexBackupExtension, s.TableBlobBackupExtension};
  if (temporary_) return {s.TableDataTempExtension, s.TableIndexTempExtension, s.TableBlobTempExtension};
  return {s.TableDataExtension, s.TableIndexExtension, s.TableBlobExtension};
}

void TOVDBTableManager::SetFileNames(bool forUse) {
  const std::string base = AddTrailingPathDelimiter(database_.Directory()) + tableName_;
  const TExtensions ext = Extensions(false);
  dataFile_.FileName = base + ext.Data;
  indexFile_.FileName = base + ext.Index;
  blobFile_.FileName = base + ext.Blob;
  for (TOVDBEngineFile* f : Files()) {
    f->InMemory = database_.InMemory();
    f->Exclusive = Exclusive;
    f->ReadOnly = database_.ReadOnly();
    f->Temporary = forUse && temporary_;
  }
  // Temporary and scratch tables go with their session: nothing to finish
  // after a kill.
  journal_.SetPath(base + kTableJournalExtension, database_.InMemory() || temporary_ || Scratch);
}

void TOVDBTableManager::SyncFolder(const std::string& anyFileName) const {
  if (!database_.InMemory() && !Scratch) SyncDirectoryOf(anyFileName);
}

// ---- Settings and errors ----

const TOVDBTableSessionSettings& TOVDBTableManager::Settings() const { return database_.SessionSettings(); }
// A scratch table promises nothing after a crash: the session's forced
// flushes are not for it.
bool TOVDBTableManager::ForceBufferFlush() const { return !Scratch && Settings().ForceBufferFlush; }
bool TOVDBTableManager::StrictChangeDetection() const { return Settings().StrictChangeDetection; }

TOVDBLockClock& TOVDBTableManager::Clock() const {
  if (clock_) return *clock_;
  if (TOVDBDatabaseLockManager* locks = database_.LockManager()) return locks->Clock();
  return SystemLockClock();
}

void TOVDBTableManager::Raise(uint16_t code) const {
  TOVDBErrorContext context;
  context.TableName = displayName_;
  context.DatabaseName = database_.DatabaseName();
  Engine().RaiseError(code, context);
}

// ---- Open and close ----

void TOVDBTableManager::RebuildIndexFile() {
  indexFile_.Close();
  indexFile_.CreateFile();
  indexFile_.SetIndexDescriptor(kPrimaryIndex, DefaultPrimaryIndex());
  indexFile_.SetIndexDescriptor(kTextIndex, DefaultTextIndex());
  indexFile_.WriteHeader(true);
  indexFile_.WriteDescriptors(true);
  indexFile_.Close();
  SyncFolder(indexFile_.FileName);
  indexFile_.Open();
  indexRebuilt_ = true;
}

void TOVDBTableManager::OpenBlobFile(bool repairOpen) {
  blobFile_.BlockSize = dataFile_.BlobBlockSize();
  blobFile_.RepairOpen = repairOpen;
  blobFile_.Open();
}

void TOVDBTableManager::Open(bool noCount, bool validateHeaders) {
  if (!noCount) ++openCount_;
  if (isOpen_) return;
  indexRebuilt_ = false;
  isOpen_ = true;
  knownSequence_ = ownSequence_ = kNoSequence;
  try {
    SetFileNames(true);
    dataFile_.Open();
    indexFile_.PageSize = dataFile_.IndexPageSize();
    indexFile_.DataFile = &dataFile_;
    // A repair's open: its header check finds and fixes what is damaged.
    indexFile_.RepairOpen = !validateHeaders;
    try {
      indexFile_.Open();
    } catch (const EOVDBEngineError& e) {
      if (e.Code() != OVDB_OSENOENT && e.Code() != OVDB_READERR) throw;
      RebuildIndexFile();
    }
    if (HasBlobFields()) OpenBlobFile(!validateHeaders);
    readOnly_ = database_.ReadOnly() || dataFile_.ReadOnly || indexFile_.ReadOnly ||
                (HasBlobFields() && blobFile_.ReadOnly);
    noLocks_ = dataFile_.ReadOnlyAttribute || indexFile_.ReadOnlyAttribute ||
               (HasBlobFields() && blobFile_.ReadOnlyAttribute);
    if (noLocks_) readOnly_ = true;
    tableLock_ = nullptr;
    TOVDBDatabaseLockManager* locks = database_.LockManager();
    if (!Exclusive && !noLocks_ && locks) tableLock_ = locks->GetTableLockManager(tableName_);
    if (!readOnly_) {
      TOVDBChangeJournal* commits = database_.CommitJournal();
      if ((JournalUsed() && journal_.Pending()) || (commits && commits->Pending())) {
        const bool took = tableLock_ && tableLock_->WriteLock(true);
        try {
          if (FinishInterruptedChanges() > 0) ReadHeaders();
        } catch (...) {
          if (took) tableLock_->WriteUnlock(true);
          throw;
        }
        if (took) tableLock_->WriteUnlock(true);
      }
    }
    if (tableLock_) {
      tableLock_->ReadLock();
      try {
        ReadHeaders();
        if (validateHeaders) ValidateHeaders();
      } catch (...) {
        tableLock_->ReadUnlock();
        throw;
      }
      tableLock_->ReadUnlock();
    } else if (validateHeaders) {
      ValidateHeaders();
    }
  } catch (...) {
    // A table that failed to open keeps neither files nor locks, also in a
    // database that keeps its tables open.
    try {
      ReleaseRecordLocks(false);
      ReleaseSemaphores();
      if (tableLock_) {
        tableLock_->ReadUnlock();
        tableLock_->WriteUnlock(!inTransaction_);
      }
    } catch (const EOVDBEngineError&) {
    }
    CloseFiles();
    if (!noCount && openCount_ > 0) --openCount_;
    throw;
  }
}

void TOVDBTableManager::CloseFiles() {
  journal_.Close();
  otherFiles_.clear();
  for (TOVDBEngineFile* f : {static_cast<TOVDBEngineFile*>(&indexFile_), static_cast<TOVDBEngineFile*>(&blobFile_),
                             static_cast<TOVDBEngineFile*>(&dataFile_)}) {
    try {
      f->Close();
    } catch (const EOVDBEngineError&) {
    }
  }
  indexRebuilt_ = false;
  changed_ = false;
  discardAtClose_ = false;
  isOpen_ = false;
  tableLock_ = nullptr;
  knownSequence_ = ownSequence_ = kNoSequence;
}

void TOVDBTableManager::Close(bool discard, bool noCount) {
  if (!isOpen_) return;
  if (!noCount && openCount_ > 0) --openCount_;
  if (inTransaction_ || openCount_ > 0) return;
  try {
    Rollback();
  } catch (const EOVDBEngineError&) {
    // Files and locks are released all the same.
  }
  TFirstError first;
  if (Exclusive && !readOnly_) {
    if ((discard && temporary_) || discardAtClose_)
      first.Run([&] { DropBuffers(true, false, false); });
    else
      first.Run([&] { FlushBuffers({.TrimCache = true}); });
  }
  first.Run([&] { ReleaseRecordLocks(false); });
  first.Run([&] { ReleaseSemaphores(); });
  first.Run([&] { ReadUnlock(); });
  first.Run([&] { WriteUnlock(); });
  const bool closing = !(database_.KeepTablesOpen() && !noCount && !Exclusive);
  // Durable records kept in the journal are settled, so that the files of a
  // closed table stand on their own (a copy or a swap of them may follow).
  // They are applied already: when the write lock cannot be had they stay
  // for a later checkpoint.
  if (closing && !readOnly_ && JournalUsed() && journal_.HoldsRecords()) {
    bool took = false;
    try {
      took = tableLock_ && tableLock_->WriteLock(true);
      FinishInterruptedChanges();
      journal_.Checkpoint(JournalFiles());
    } catch (const EOVDBEngineError&) {
    }
    if (took) first.Run([&] { tableLock_->WriteUnlock(true); });
  }
  if (closing) CloseFiles();
  first.RaiseIfAny();
}

bool TOVDBTableManager::DiscardAtClose() {
  if (!isOpen_ || !Scratch || !Exclusive || readOnly_ || inTransaction_ || openCount_ != 1) return false;
  discardAtClose_ = true;
  return true;
}

// ---- Creating, deleting, renaming, emptying ----

void TOVDBTableManager::CreateFiles(const TOVDBTableDefinition& d) {
  ++openCount_;
  isOpen_ = true;
  bool madeData = false, madeIndex = false, madeBlob = false;
  Scratch = d.Scratch;
  try {
    SetFileNames(true);
    dataFile_.CreateFile();
    madeData = true;
    // A journal of an earlier table of this name is not this one's.
    journal_.Delete();
    uint8_t check[16] = {};
    if (d.Encrypted) {
      database_.AddPassword(d.Password);
      SetPasswordForCreate(d.Password, check);
    }
    dataFile_.SetHeaderInfo(d.LocaleID, d.UserMajorVersion, d.LastAutoIncValue, d.BlobBlockSize, d.IndexPageSize,
                            d.Description, check, d.Encrypted, d.UserMinorVersion);
    dataFile_.SetDescriptors(d.Fields);
    dataFile_.WriteHeader(true);
    dataFile_.WriteDescriptors();
    dataFile_.ResetCache();

    indexFile_.PageSize = d.IndexPageSize;
    indexFile_.DataFile = &dataFile_;
    indexFile_.CreateFile();
    madeIndex = true;
    indexFile_.AddPrimaryIndex(d.Indexes.empty() ? DefaultPrimaryIndex() : d.Indexes[0]);
    for (size_t i = 1; i < d.Indexes.size(); ++i) indexFile_.AddIndex(d.Indexes[i]);
    indexFile_.SetIndexDescriptor(kTextIndex, d.TextIndex);
    indexFile_.WriteHeader(true);
    indexFile_.WriteDescriptors(true);
    indexFile_.ResetCache();

    if (HasBlobFields()) {
      blobFile_.BlockSize = d.BlobBlockSize;
      blobFile_.CreateFile();
      madeBlob = true;
      blobFile_.WriteHeader(true);
      blobFile_.ResetCache();
    }
    readOnly_ = false;
    noLocks_ = false;
    SyncFolder(dataFile_.FileName);
  } catch (...) {
    // Only what this call made goes; a file of that name it could not make
    // belongs to someone else.
    std::pair<TOVDBEngineFile*, bool> files[] = {
        {&dataFile_, madeData}, {&indexFile_, madeIndex}, {&blobFile_, madeBlob}};
    for (auto& [file, made] : files) {
      try {
        file->Close();
        if (made) file->Delete();
      } catch (const EOVDBEngineError&) {
      }
    }
    SyncFolder(dataFile_.FileName);
    isOpen_ = false;
    --openCount_;
    throw;
  }
}

void TOVDBTableManager::DeleteFiles() {
  SetFileNames(false);
  journal_.Delete();
  dataFile_.Delete();
  indexFile_.Delete();
  if (blobFile_.Exists()) blobFile_.Delete();
  SyncFolder(dataFile_.FileName);
}

void TOVDBTableManager::RenameFiles(TOVDBTableDatabase& target, std::string_view newName, bool toBackup) {
  SetFileNames(false);
  // The files are whole when the table is closed; a journal does not travel.
  journal_.Delete();
  const TExtensions ext = Extensions(toBackup);
  const std::string base =
      AddTrailingPathDelimiter(target.Directory()) + TableFileName(newName, Extensions(false).Data);
  const std::string from = dataFile_.FileName;
  std::pair<TOVDBEngineFile*, const std::string*> files[] = {
      {&dataFile_, &ext.Data}, {&indexFile_, &ext.Index}, {&blobFile_, &ext.Blob}};
  for (auto& [file, extension] : files) {
    if (!file->Exists()) continue;
    const std::string to = base + *extension;
    if (toBackup) {
      TOVDBEngineFile old;
      old.InMemory = target.InMemory();
      old.FileName = to;
      if (old.Exists()) old.Delete();
    }
    file->Rename(to);
  }
  SyncFolder(from);
  if (!target.InMemory()) SyncDirectoryOf(base);
}

void TOVDBTableManager::EmptyFiles() {
  cachesMatchFiles_ = false;
  SettleJournal();
  for (TOVDBBufferedFile* f : Files()) {
    if (!f->Opened()) continue;
    f->DropAllBuffers();
    // A scratch table is cut back when it is dropped.
    f->KeepLengthWhenEmptied = Scratch;
    f->EmptyFile();
    f->TrimCache();
  }
}

void TOVDBTableManager::ResetIndexFile() {
  cachesMatchFiles_ = false;
  SettleJournal();
  indexFile_.DropAllBuffers();
  indexFile_.EmptyFile();
  indexFile_.TrimCache();
}

void TOVDBTableManager::SaveIndexCopy(TOVDBTableDatabase& database) {
  FlushBuffers({});
  const std::string copy =
      AddTrailingPathDelimiter(database.Directory()) + tableName_ + Engine().Settings.TableIndexBackupExtension;
  indexFile_.CopyToFile(copy, 0, 0, {});
  SyncFolder(copy);
}

void TOVDBTableManager::RestoreIndexCopy(TOVDBTableDatabase& database, bool keepCurrent, bool dropCopy) {
  cachesMatchFiles_ = false;
  const std::string& ext = Engine().Settings.TableIndexBackupExtension;
  TOVDBEngineFile copy;
  copy.InMemory = database.InMemory();
  copy.FileName = AddTrailingPathDelimiter(database.Directory()) + tableName_ + ext;
  if (!keepCurrent) {
    indexFile_.DropAllBuffers();
    indexFile_.CopyFromFile(copy.FileName, 0, {});
    indexFile_.ReadHeader();
    indexFile_.ReadDescriptors();
  }
  if (dropCopy) {
    copy.Delete();
  } else if (&database != &database_) {
    const std::string own = AddTrailingPathDelimiter(database_.Directory()) + tableName_ + ext;
    copy.Open();
    copy.CopyToFile(own, 0, 0, {});
    copy.Close();
    copy.Delete();
    SyncFolder(own);
  }
  SyncFolder(copy.FileName);
}

TOVDBVerifyResult TOVDBTableManager::VerifyFiles(TOVDBFileCursor* cursor, bool repair) {
  if (repair) {
    cachesMatchFiles_ = false;
    SettleJournal();
  }
  TOVDBVerifyResult r;
  r.Data = dataFile_.CheckHeader(cursor, !repair);
  r.Index = indexFile_.CheckHeader(cursor, !repair);
  // A repaired data header can give the table BLOB columns it did not have
  // when it was opened.
  if (HasBlobFields() && !blobFile_.Opened()) OpenBlobFile(true);
  r.Blob = !HasBlobFields() || blobFile_.CheckHeader(cursor, !repair);
  return r;
}

// ---- Change detection and buffers ----

bool TOVDBTableManager::CheckHeadersChanged() {
  if (!dataFile_.Opened() || !dataFile_.ReadHeaderChanged()) return false;
  dataFile_.DropAllBuffers();
  if (indexFile_.Opened()) {
    indexFile_.ReadHeader();
    indexFile_.DropAllBuffers();
  }
  if (HasBlobFields() && blobFile_.Opened()) {
    blobFile_.ReadHeader();
    blobFile_.DropAllBuffers();
  }
  return true;
}

bool TOVDBTableManager::ReadLockRefresh() {
  if (!tableLock_ || tableLocked_) return false;
  if (!tableLock_->ReadLock()) return false;
  knownSequence_ = kNoSequence;
  const bool finished = FinishCutWriterBeforeRead();
  bool changed = CheckHeadersChanged();
  if (finished && !changed) {
    DropBuffers(false, true, false);
    changed = true;
  }
  NoteSequence();
  return changed;
}

// Under the read lock an odd sequence is a writer killed in its change. What
// its journal holds is finished as the next writer would, under the write
// lock, before anything is read; the read lock is then taken again. Whether
// anything was finished.
bool TOVDBTableManager::FinishCutWriterBeforeRead() {
  uint64_t now = kNoSequence;
  if (readOnly_ || !tableLock_->Owner().Sequences().Read(tableLock_->Slot(), now) || (now & 1) == 0 ||
      now == oddWithNothingPending_)
    return false;
  TOVDBChangeJournal* commits = database_.CommitJournal();
  const bool own = JournalUsed() && journal_.Pending();
  if (!own && !(commits && commits->Pending())) {
    // Until a writer moves the sequence on, nothing new can be pending.
    oddWithNothingPending_ = now;
    return false;
  }
  // Nothing of the table is held while the write lock is awaited. A change
  // of this table alone was cut under its transaction byte: that is taken as
  // its writer took it. A cut commit needs the range only, as at the start
  // of a transaction, so an open transaction does not hold the reader up.
  tableLock_->ReadUnlock();
  const int n = FinishWriteLocked(own, true, own ? &TOVDBTableManager::FinishInterruptedChanges
                                                  : &TOVDBTableManager::FinishInterruptedCommit);
  tableLock_->ReadLock();
  return n > 0;
}

// Finish (a journal's recovery) under the write lock, taken and given back
// here when Take; Trans: with the transaction byte.
int TOVDBTableManager::FinishWriteLocked(bool trans, bool take, int (TOVDBTableManager::*finish)()) {
  if (take) tableLock_->WriteLock(trans);
  int n = 0;
  try {
    n = (this->*finish)();
  } catch (...) {
    if (take) tableLock_->WriteUnlock(trans);
    throw;
  }
  if (take) tableLock_->WriteUnlock(trans);
  return n;
}

// Under the read lock no writer is at work: an even value is the files as
// the caches now know them. An odd one is a writer killed in its change.
void TOVDBTableManager::NoteSequence() {
  uint64_t now = kNoSequence;
  if (tableLock_ && tableLock_->Owner().Sequences().Read(tableLock_->Slot(), now) && (now & 1) == 0)
    knownSequence_ = now;
}

bool TOVDBTableManager::SequenceUnchanged() const {
  uint64_t now = kNoSequence;
  return tableLock_ && (tableLock_->LockFlags & (kSlotReadLocked | kSlotWriteLocked | kSlotTransLocked)) == 0 &&
         knownSequence_ != kNoSequence && tableLock_->Owner().Sequences().Read(tableLock_->Slot(), now) &&
         now == knownSequence_;
}

bool TOVDBTableManager::SequenceHolds() const {
  uint64_t now = kNoSequence;
  return tableLock_ && !StrictChangeDetection() && knownSequence_ != kNoSequence &&
         tableLock_->Owner().Sequences().Read(tableLock_->Slot(), now) && now == knownSequence_;
}

bool TOVDBTableManager::RefreshIfChanged() {
  if (!tableLock_ || tableLocked_) return false;
  if (SequenceUnchanged()) return false;
  return ReadLockRefresh();
}

void TOVDBTableManager::ReadUnlock() {
  if (tableLock_ && !tableLocked_) tableLock_->ReadUnlock();
}

bool TOVDBTableManager::WriteLockRefresh() {
  if (!tableLock_ || tableLocked_) return false;
  if (!tableLock_->WriteLock(!inTransaction_)) return false;
  if (!inTransaction_) indexFile_.ReadWitness = blobFile_.ReadWitness = &journal_;
  cachesMatchFiles_ = false;
  journalUntouched_ = false;
  // No write lock was taken since the caches matched the files (a killed
  // writer leaves the sequence odd, a finished one moves it on): neither
  // this table's journal nor the database's holds anything of it to finish
  // (a commit's record only follows the marks of every table it writes),
  // and its header is as stored. A cut commit of other tables is theirs to
  // finish, before anything reads or writes them.
  const uint64_t before = tableLock_->SequenceAtLock();
  if (!StrictChangeDetection() && knownSequence_ != kNoSequence && before == knownSequence_) {
    knownSequence_ = kNoSequence;
    dataFile_.HeaderUnchanged();
    cachesMatchFiles_ = true;
    journalUntouched_ = before == ownSequence_;
    if (!journalUntouched_) journal_.ForgetLastWrite();
    return false;
  }
  knownSequence_ = kNoSequence;
  journal_.ForgetLastWrite();
  // A writer killed in the middle of its change left it to the next one.
  if (!inTransaction_ && !readOnly_) FinishInterruptedChanges();
  const bool changed = CheckHeadersChanged();
  cachesMatchFiles_ = true;
  return changed;
}

void TOVDBTableManager::WriteUnlock() {
  if (!tableLock_ || tableLocked_) return;
  indexFile_.ReadWitness = blobFile_.ReadWitness = nullptr;
  const bool matched = std::exchange(cachesMatchFiles_, false) && !inTransaction_;
  journalUntouched_ = false;
  tableLock_->WriteUnlock(!inTransaction_);
  // The files are as this change left them, until the sequence moves.
  const uint64_t left = tableLock_->SequenceAtUnlock();
  if (matched && (left & 1) == 0) knownSequence_ = ownSequence_ = left;
}

void TOVDBTableManager::FlushBuffers(const TOVDBFlushOptions& o) {
  if (readOnly_) return;
  if (inTransaction_) {
    MarkHeadersDirty(o.ForceData, o.ForceIndex, o.ForceBlob);
    return;
  }
  // Until the journal's write is whole, the files may differ from the caches.
  const bool matched = std::exchange(cachesMatchFiles_, false);
  std::vector<TOVDBJournalTarget> targets = std::move(spareTargets_);
  targets.clear();
  CaptureFlush(o, targets);
  // Written without the slot's write lock (under the table lock): the
  // sequence moves on before and after, as for a cut commit, so that no
  // session trusts what it last saw.
  const bool writes = std::any_of(targets.begin(), targets.end(), [](const auto& t) { return !t.Writes.empty(); });
  const auto write = [&] {
    journal_.Write(targets, !Scratch && (o.OSFlush || ForceBufferFlush()), true, JournalFiles(),
                   matched && journalUntouched_);
  };
  if (writes && tableLock_ && (tableLock_->LockFlags & kSlotWriteLocked) == 0)
    BumpedAround([&] { tableLock_->Owner().Sequences().Bump(tableLock_->Slot()); }, write);
  else
    write();
  KeepCapturedMemory(targets);
  spareTargets_ = std::move(targets);
  cachesMatchFiles_ = matched;
  if (o.TrimCache) TrimCaches();
}

void TOVDBTableManager::CaptureFlush(const TOVDBFlushOptions& o, std::vector<TOVDBJournalTarget>& targets) {
  TOVDBCaptureSpares& spares = captureSpares_;
  std::array<std::vector<TOVDBCapturedWrite>, 3> writes{spares.List(), spares.List(), spares.List()};
  const std::array<TOVDBBufferedFile*, 3> files = Files();
  struct TCapture {
    const std::array<TOVDBBufferedFile*, 3>& files;
    ~TCapture() {
      for (TOVDBBufferedFile* f : files) {
        f->Capture = nullptr;
        f->CaptureSpares = nullptr;
      }
    }
  } capture{files};
  for (size_t i = 0; i < files.size(); ++i) {
    files[i]->Capture = &writes[i];
    files[i]->CaptureSpares = &spares;
  }
  // Whether the file's header was written.
  auto flush = [&](TOVDBBufferedFile& f, bool forceHeader, const std::function<bool()>& writeDescriptors) {
    const bool wrote = f.FlushWrites();
    const bool header = f.WriteHeader(forceHeader || wrote);
    writeDescriptors();
    return header;
  };
  bool dataHeader = false, otherHeader = false;
  if (dataFile_.Opened()) dataHeader = flush(dataFile_, o.ForceData, [&] { return dataFile_.WriteDescriptors(); });
  if (indexFile_.Opened())
    otherHeader = flush(indexFile_, o.ForceIndex, [&] { return indexFile_.WriteDescriptors(false); });
  if (HasBlobFields() && blobFile_.Opened()) otherHeader |= flush(blobFile_, o.ForceBlob, [] { return false; });
  if (dataFile_.Opened() && !dataHeader && otherHeader) dataFile_.WriteHeader(true);
  // The BLOB blocks first, then the records, then the index pages, and the
  // headers after all units, the data header last: a table file that a
  // failed write left behind never points at what is not there yet.
  std::array<std::vector<TOVDBCapturedWrite>, 3> headers;
  for (size_t i = 0; i < files.size(); ++i) {
    const int64_t first = files[i]->FirstBufferOffset();
    for (TOVDBCapturedWrite& w : writes[i])
      if (w.Offset < first) {
        if (headers[i].capacity() == 0) headers[i] = spares.List();
        headers[i].push_back(std::move(w));
      }
    std::erase_if(writes[i], [&](const TOVDBCapturedWrite& w) { return w.Offset < first; });
  }
  for (size_t i : {size_t{2}, size_t{0}, size_t{1}})
    if (!writes[i].empty()) targets.push_back({files[i], std::move(writes[i])});
  for (size_t i : {size_t{1}, size_t{2}, size_t{0}})
    if (!headers[i].empty()) targets.push_back({files[i], std::move(headers[i])});
  // The lists no target took.
  for (std::vector<TOVDBCapturedWrite>& w : writes) spares.Keep(std::move(w));
}

void TOVDBTableManager::TrimCaches() {
  for (TOVDBBufferedFile* f : Files())
    if (f->Opened()) f->TrimCache();
}

void TOVDBTableManager::WriteCommit(const std::vector<TOVDBJournalTarget>& targets, bool durable) {
  journal_.Write(targets, durable, true, JournalFiles(), std::exchange(commitUntouched_, false));
}

void TOVDBTableManager::KeepCapturedMemory(std::vector<TOVDBJournalTarget>& targets) {
  for (TOVDBJournalTarget& t : targets) captureSpares_.Keep(std::move(t.Writes));
  targets.clear();
}

void TOVDBTableManager::SettleKeptRecords() {
  if (readOnly_ || !JournalUsed() || !journal_.HoldsRecords()) return;
  if (journal_.Pending()) journal_.Recover([&](const std::string& name) { return JournalTarget(name); });
  otherFiles_.clear();
  journal_.Checkpoint(JournalFiles());
}

std::vector<TOVDBEngineFile*> TOVDBTableManager::JournalFiles() {
  std::vector<TOVDBEngineFile*> out;
  out.reserve(3);
  for (TOVDBBufferedFile* f : Files())
    if (f->Opened()) out.push_back(f);
  return out;
}

TOVDBEngineFile* TOVDBTableManager::JournalTarget(const std::string& name) {
  for (TOVDBBufferedFile* f : Files())
    if (f->Opened() && CompareTextIgnoreCase(FileNamePart(f->FileName), name) == 0) return f;
  for (const auto& f : otherFiles_)
    if (CompareTextIgnoreCase(FileNamePart(f->FileName), name) == 0) return f.get();
  // A file of another table that a cut commit touched.
  auto other = std::make_unique<TOVDBEngineFile>();
  other->FileName = AddTrailingPathDelimiter(database_.Directory()) + name;
  try {
    other->Open();
  } catch (const EOVDBEngineError&) {
    return nullptr;
  }
  if (other->ReadOnly) return nullptr;
  otherFiles_.push_back(std::move(other));
  return otherFiles_.back().get();
}

int TOVDBTableManager::FinishInterruptedChanges() {
  if (readOnly_) return 0;
  auto resolve = [&](const std::string& name) { return JournalTarget(name); };
  const int n = FinishInterruptedCommit();
  const int own = JournalUsed() && journal_.Pending() ? journal_.Recover(resolve) : 0;
  return n + CountFinished(own);
}

int TOVDBTableManager::FinishInterruptedCommit() {
  if (readOnly_) return 0;
  auto resolve = [&](const std::string& name) { return JournalTarget(name); };
  int n = 0;
  TOVDBChangeJournal* commits = database_.CommitJournal();
  if (commits && commits->Pending()) {
    // A cut commit writes other tables' files too, without their write
    // locks: every table's sequence moves before and after.
    TOVDBDatabaseLockManager* locks = database_.LockManager();
    BumpedAround([&] { if (locks) locks->Sequences().BumpAll(); }, [&] { n += commits->Recover(resolve); });
  }
  return CountFinished(n);
}

int TOVDBTableManager::CountFinished(int n) {
  otherFiles_.clear();
  finishedChanges_ += n;
  if (n > 0) cachesMatchFiles_ = commitMatched_ = false;
  return n;
}

void TOVDBTableManager::SettleJournal() {
  if (readOnly_ || !JournalUsed()) return;
  FinishInterruptedChanges();
  journal_.Delete();
}

void TOVDBTableManager::BeginSavepoints() {
  for (TOVDBBufferedFile* f : Files())
    if (f->Opened()) f->BeginSavepoint();
}

void TOVDBTableManager::EndSavepoints() {
  for (TOVDBBufferedFile* f : Files()) f->EndSavepoint();
}

void TOVDBTableManager::RollbackSavepoints() {
  for (TOVDBBufferedFile* f : Files()) f->RollbackSavepoint();
}

bool TOVDBTableManager::CachesOverLimit() {
  for (TOVDBBufferedFile* f : Files())
    if (f->Opened() && f->QueuedCount() > std::max(f->MaxBuffers() / 2, 1)) return true;
  return false;
}

void TOVDBTableManager::MarkHeadersDirty(bool data, bool index, bool blob) {
  if (data && dataFile_.Opened()) dataFile_.MarkHeaderChanged();
  if (index && indexFile_.Opened()) indexFile_.MarkHeaderChanged();
  if (blob && HasBlobFields() && blobFile_.Opened()) blobFile_.MarkHeaderChanged();
}

void TOVDBTableManager::DropBuffers(bool trimCache, bool rereadHeaders, bool rereadIndexDescriptors) {
  for (TOVDBBufferedFile* f : Files()) {
    if (!f->Opened()) continue;
    f->DropAllBuffers();
    if (trimCache) f->TrimCache();
    if (rereadHeaders) f->ReadHeader();
  }
  if (rereadHeaders) ++headerRereads_;
  if (rereadIndexDescriptors && indexFile_.Opened()) indexFile_.ReadDescriptors();
}

void TOVDBTableManager::FlushOSBuffers() {
  if (readOnly_ || ForceBufferFlush() || Scratch) return;
  for (TOVDBEngineFile* f : Files())
    if (f->Opened()) f->FlushWrittenToOS();
}

void TOVDBTableManager::ReadHeaders() {
  if (dataFile_.Opened()) dataFile_.ReadHeader();
  if (indexFile_.Opened()) indexFile_.ReadHeader();
  if (HasBlobFields() && blobFile_.Opened()) blobFile_.ReadHeader();
}

void TOVDBTableManager::ValidateHeaders() {
  if (dataFile_.Opened()) dataFile_.VerifyHeader();
  if (indexFile_.Opened() && !indexRebuilt_) indexFile_.VerifyHeader();
  if (HasBlobFields() && blobFile_.Opened()) blobFile_.VerifyHeader();
}

// ---- Record, table and semaphore locks ----

bool TOVDBTableManager::Retry(TOVDBCallRef<bool> attempt) {
  return Retry(attempt, [] {});
}

bool TOVDBTableManager::Retry(TOVDBCallRef<bool> attempt, TOVDBCallRef<void> afterFailure) {
  const TOVDBTableSessionSettings& s = Settings();
  for (int failures = 0;;) {
    if (attempt()) return true;
    afterFailure();
    if (++failures > s.LockRetryCount) return false;
    Clock().SleepMs(s.LockWaitTime);
  }
}

template <class Set>
std::vector<int32_t> TOVDBTableManager::Members(const Set& set) {
  std::vector<int32_t> out;
  for (int32_t n = 0; set.FindNext(n);) out.push_back(n);
  return out;
}

bool TOVDBTableManager::LockRecord(int32_t n) {
  if (tableLocked_ || tableUnlockDeferred_) return false;
  if (n <= 0 || recordLocks_.count(n) != 0) Raise(OVDB_RECLOCKFAILED);
  bool result = false;
  if (!deferredUnlocks_.IsSet(n) && !LockAppendedRecords(n) && !LockRecordUnchanged(n)) {
    result = StrictChangeDetection() ? false : ReadLockRefresh();
    bool first = true;
    const bool locked = Retry(
        [&] {
          if (!first && ReadLockRefresh()) result = true;
          first = false;
          return dataFile_.LockRecordByte(n);
        },
        [&] { ReadUnlock(); });
    if (!locked) Raise(OVDB_RECLOCKFAILED);
  }
  if (spareRecordLock_) {
    spareRecordLock_.value() = n;
    recordLocks_.insert(std::move(spareRecordLock_));
  } else {
    recordLocks_.insert(n);
  }
  deferredUnlocks_.Exclude(n);
  return result;
}

// The record's byte, and no writer began before it was held nor since the
// caches last matched the files: what they hold of the record is current
// without a read lock. False (nothing held) otherwise.
bool TOVDBTableManager::LockRecordUnchanged(int32_t n) {
  if (StrictChangeDetection() || !SequenceUnchanged() || !dataFile_.LockRecordByte(n)) return false;
  if (SequenceUnchanged()) return true;
  if (!dataFile_.UnlockRecordByte(n)) Raise(OVDB_RECLOCKFAILED);
  return false;
}

bool TOVDBTableManager::WritersKeptOut() const {
  return inTransaction_ && tableLock_ && (tableLock_->LockFlags & kSlotTransLocked) != 0;
}

// A record past the end is one this transaction appends, and no one else
// can append before it ends: the bytes of its next appends are taken with
// it, held as deferred unlocks, so they cost no call to the system each.
bool TOVDBTableManager::LockAppendedRecords(int32_t n) {
  if (!WritersKeptOut() || n <= dataFile_.BufferCount()) return false;
  const int32_t last = static_cast<int32_t>(std::min<int64_t>(int64_t{n} + kAppendLockRun - 1, MaxTableRecords));
  if (!dataFile_.LockRecordBytes(n, last)) return false;
  std::array<int32_t, kAppendLockRun> run;
  const size_t count = static_cast<size_t>(last - n);
  std::iota(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(count), n + 1);
  deferredUnlocks_.IncludeMany(run.data(), count);
  return true;
}

void TOVDBTableManager::UnlockRecord(int32_t n) {
  if (tableLocked_ || tableUnlockDeferred_) return;
  if (n <= 0 || (recordLocks_.count(n) == 0 && !deferredUnlocks_.IsSet(n))) Raise(OVDB_UNLOCKFAILED);
  if (inTransaction_) {
    deferredUnlocks_.Include(n);
  } else {
    if (!dataFile_.UnlockRecordByte(n)) Raise(OVDB_UNLOCKFAILED);
    deferredUnlocks_.Exclude(n);
  }
  if (auto node = recordLocks_.extract(n); node && !spareRecordLock_) spareRecordLock_ = std::move(node);
}

void TOVDBTableManager::ReleaseRecordLocks(bool deferred) {
  if (deferred && !inTransaction_ && !tableLocked_ && !tableUnlockDeferred_) {
    // A transaction's appends hold one byte per row until its end: runs of
    // consecutive rows are given back with one unlock each, and the set is
    // emptied once all are (a failed unlock leaves only its run and those
    // after it).
    for (int32_t first = 0; deferredUnlocks_.FindNext(first);) {
      const int32_t last = first + deferredUnlocks_.RunFrom(first, MaxTableRecords) - 1;
      if (!dataFile_.UnlockRecordBytes(first, last)) {
        for (int32_t k = 0; deferredUnlocks_.FindNext(k) && k < first;) deferredUnlocks_.Exclude(k);
        Raise(OVDB_UNLOCKFAILED);
      }
      first = last;
    }
    deferredUnlocks_.Clear();
  } else {
    const std::vector<int32_t> held =
        deferred ? Members(deferredUnlocks_) : std::vector<int32_t>(recordLocks_.begin(), recordLocks_.end());
    for (int32_t n : held) UnlockRecord(n);
  }
  if (deferred ? tableUnlockDeferred_ : tableLocked_) UnlockTable();
}

bool TOVDBTableManager::LockTable() {
  int32_t any = 0;
  if (tableLocked_ || !recordLocks_.empty() || deferredUnlocks_.FindNext(any))
    Raise(OVDB_LOCKED);
  if (!tableUnlockDeferred_ && !Retry([&] { return dataFile_.LockTableRange(); })) Raise(OVDB_LOCKED);
  bool result = false;
  if (!tableLock_ || (tableLock_->LockFlags & (kSlotReadLocked | kSlotWriteLocked | kSlotTransLocked)) == 0)
    result = CheckHeadersChanged();
  tableLocked_ = true;
  tableUnlockDeferred_ = false;
  return result;
}

void TOVDBTableManager::UnlockTable() {
  if (!tableLocked_ && !tableUnlockDeferred_) Raise(OVDB_UNLOCKFAILED);
  if (inTransaction_) {
    tableUnlockDeferred_ = true;
  } else {
    if (!dataFile_.UnlockTableRange()) Raise(OVDB_UNLOCKFAILED);
    tableUnlockDeferred_ = false;
  }
  tableLocked_ = false;
}

bool TOVDBTableManager::LockSemaphore(int32_t n) {
  if (n <= 0 || n > MaxSemaphoreNumber) return false;
  if (!Retry([&] { return dataFile_.LockSemaphoreByte(n); })) return false;
  semaphores_.Include(n);
  return true;
}

bool TOVDBTableManager::UnlockSemaphore(int32_t n) {
  if (n <= 0 || n > MaxSemaphoreNumber || !dataFile_.UnlockSemaphoreByte(n)) return false;
  semaphores_.Exclude(n);
  return true;
}

void TOVDBTableManager::ReleaseSemaphores() {
  for (int32_t n : Members(semaphores_)) UnlockSemaphore(n);
}

// ---- Transactions ----

void TOVDBTableManager::StartTransaction() {
  if (readOnly_ || inTransaction_) return;
  if (Exclusive) FlushBuffers({});
  if (tableLock_) {
    bool took = true;
    if (database_.TransactionKind() == TOVDBTransactionKind::WholeDatabase)
      tableLock_->LockFlags |= kSlotTransLocked;  // the database holds every transaction byte
    else
      took = tableLock_->TransLock();
    if (took) {
      const bool finished = FinishCutWriterBeforeTransaction();
      // No writer began since the caches matched the files (and none can
      // now that the byte is held): the header is as stored.
      if (!finished && SequenceHolds()) {
        dataFile_.HeaderUnchanged();
      } else {
        // Taken before the check: the commit's lock finding it still tells
        // that no writer came between.
        uint64_t now = kNoSequence;
        const bool even = !StrictChangeDetection() &&
                          tableLock_->Owner().Sequences().Read(tableLock_->Slot(), now) && (now & 1) == 0;
        knownSequence_ = kNoSequence;
        if (!CheckHeadersChanged() && finished) DropBuffers(false, true, false);
        if (even) knownSequence_ = now;
      }
    }
  }
  inTransaction_ = true;
}

// A writer killed in its change of this table or in its commit held this
// transaction byte: what the journals hold is finished before the
// transaction reads the files, under the write lock, as a change outside a
// transaction finishes it. Once the byte is held no other writer changes the
// table, so inside the transaction nothing new can be left pending. Whether
// anything was finished.
bool TOVDBTableManager::FinishCutWriterBeforeTransaction() {
  // No writer began a change of this table since the caches matched the
  // files: nothing cut holds any of its writes (a commit's record only
  // follows the marks of every table it writes).
  if (readOnly_ || SequenceHolds()) return false;
  TOVDBChangeJournal* commits = database_.CommitJournal();
  // A cut change of this table left its slot odd; without the sequence area
  // its journal is asked.
  uint64_t now = kNoSequence;
  const bool mapped = tableLock_->Owner().Sequences().Read(tableLock_->Slot(), now);
  const bool own = (!mapped || ((now & 1) != 0 && now != oddWithNothingPending_)) && JournalUsed() &&
                   journal_.Pending();
  if (!own && !(commits && commits->Pending())) {
    if (mapped && (now & 1) != 0) oddWithNothingPending_ = now;
    return false;
  }
  const bool take = (tableLock_->LockFlags & kSlotWriteLocked) == 0;
  return FinishWriteLocked(false, take, &TOVDBTableManager::FinishInterruptedChanges) > 0;
}

void TOVDBTableManager::Rollback() {
  if (readOnly_ || !inTransaction_) return;
  inTransaction_ = false;
  DropBuffers(true, true, false);
  ReleaseRecordLocks(true);
  if (tableLock_ && database_.TransactionKind() != TOVDBTransactionKind::WholeDatabase) tableLock_->TransUnlock();
}

void TOVDBTableManager::Commit(bool flush, bool endTransaction) {
  if (readOnly_ || !inTransaction_) return;
  BeginCommit();
  std::vector<TOVDBJournalTarget> targets;
  try {
    CaptureCommit(endTransaction, targets);
    journal_.Write(targets, flush || ForceBufferFlush(), true, JournalFiles(), std::exchange(commitUntouched_, false));
  } catch (...) {
    try {
      DropBuffers(true, true, false);
      EndCommit(true);
    } catch (const EOVDBEngineError&) {
    }
    throw;
  }
  EndCommit(endTransaction);
}

void TOVDBTableManager::BeginCommit() {
  commitLocked_ = commitMatched_ = commitUntouched_ = commitAlone_ = false;
  if (readOnly_ || !inTransaction_) return;
  if (tableLock_ && database_.TransactionKind() != TOVDBTransactionKind::WholeDatabase) {
    tableLock_->WriteLock(false);
    commitLocked_ = true;
  }
  // The write lock (this table's or the database's) tells the sequence it
  // found. The transaction byte kept other writers out since the start; a
  // cut commit finished meanwhile moved the sequence.
  const uint64_t before = tableLock_ ? tableLock_->SequenceAtLock() : kNoSequence;
  if (!StrictChangeDetection() && knownSequence_ != kNoSequence && before == knownSequence_) {
    commitMatched_ = true;
    commitBefore_ = before;
    commitUntouched_ = before == ownSequence_;
    countsBeforeCommit_ = ChangeCounts();
  }
  knownSequence_ = kNoSequence;
  if (!commitUntouched_) journal_.ForgetLastWrite();
}

void TOVDBTableManager::CommitUnlocked() {
  if (!std::exchange(commitMatched_, false) || !tableLock_) return;
  // Exactly this commit's two marks, with no journal record finished in it.
  const uint64_t left = tableLock_->SequenceAtUnlock();
  if ((left & 1) == 0 && left == commitBefore_ + 2) {
    knownSequence_ = ownSequence_ = left;
    countsAfterCommit_ = ChangeCounts();
    commitAlone_ = true;
  }
}

void TOVDBTableManager::CaptureCommit(bool endTransaction, std::vector<TOVDBJournalTarget>& targets) {
  if (readOnly_ || !inTransaction_) return;
  inTransaction_ = false;
  committing_ = true;
  CaptureFlush({.TrimCache = endTransaction}, targets);
}

void TOVDBTableManager::EndCommit(bool endTransaction) {
  if (!committing_ && !commitLocked_) return;
  committing_ = false;
  TFirstError first;
  if (endTransaction) first.Run([&] { TrimCaches(); });
  // The record and table locks released during the transaction go now, also
  // when the transaction goes on; before the transaction byte, so that the
  // next writer finds no byte held ahead for appends that did not come.
  first.Run([&] { ReleaseRecordLocks(true); });
  if (commitLocked_) {
    first.Run([&] { tableLock_->WriteUnlock(false); });
    if (endTransaction) first.Run([&] { tableLock_->TransUnlock(); });
  }
  commitLocked_ = false;
  if (!endTransaction) inTransaction_ = true;
  first.RaiseIfAny();
}

// ---- Passwords ----

bool TOVDBTableManager::FindPassword(const uint8_t check[16]) {
  for (;;) {
    for (const TOVDBPassword* p : database_.Passwords())
      if (p->MatchesCheck(check)) {
        password_.Assign(*p);
        return true;
      }
    if (!database_.AskForPassword(displayName_)) return false;
  }
}

void TOVDBTableManager::CheckPassword(const uint8_t digest[16]) {
  if (!FindPassword(digest)) Raise(OVDB_NOTSUFFTABLERIGHTS);
}

void TOVDBTableManager::SetPasswordForCreate(std::string_view text, uint8_t checkValue[16]) {
  for (;;) {
    for (const TOVDBPassword* p : database_.Passwords())
      if (p->SameText(text)) {
        password_.Assign(*p);
        const TOVDBDigest check = password_.MakeCheck();
        std::memcpy(checkValue, check.data(), 16);
        return;
      }
    if (!database_.AskForPassword(displayName_)) Raise(OVDB_NOTSUFFTABLERIGHTS);
  }
}

void TOVDBTableManager::Encrypt(void* data, int32_t size) {
  Engine().EncryptBuffer(password_.KeyContext(), data, size);
}

void TOVDBTableManager::Decrypt(void* data, int32_t size) {
  Engine().DecryptBuffer(password_.KeyContext(), data, size);
}

}  // namespace ov::dbengine
