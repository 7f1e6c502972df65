// One open table of one database of one session: its data, index and BLOB
// files, its password, its lock-file slot, the record, table and semaphore
// locks the session holds on it, and its share of a transaction.
//
// The database manager makes, finds and frees table managers; every cursor
// of the session on the table works through the same one. What the table
// needs of its database and session comes through TOVDBTableDatabase
// (table_database.h). Usage:
//   TOVDBTableManager t(database, "orders");
//   t.Open(false, true);              // files open, headers read under a read lock
//   if (t.ReadLockRefresh()) ...;     // another session changed the table: caches dropped
//   ... read and write through the files ...
//   t.FlushBuffers({.OSFlush = true});
//   t.ReadUnlock();
//   t.Close(false, false);
// Every flush outside a transaction goes through the table's change journal
// (change_journal.h), so a kill never leaves part of it in the files; the
// open and the write lock first finish a change that was cut short.
// Change detection: the data header's change counter moves with every
// header write, and a flush that writes the index or BLOB header writes the
// data header too, so that one counter tells every change of the table.
//
// Used by one thread at a time (its session's). Local tables only: a remote
// table's requests are the remote cursor's.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/core/base/base_object.h"
#include "dbengine/core/base/record_number_set.h"
#include "dbengine/core/base/sparse_bitmap.h"
#include "dbengine/core/engine/password.h"
#include "dbengine/core/storage/blob_file.h"
#include "dbengine/core/storage/data_file.h"
#include "dbengine/core/storage/index_file.h"
#include "dbengine/core/tables/change_journal.h"
#include "dbengine/core/tables/lock_wait.h"

namespace ov::dbengine {

class TOVDBTableDatabase;
class TOVDBTableLockManager;
struct TOVDBTableSessionSettings;

// What FlushBuffers does besides writing the dirty buffers.
struct TOVDBFlushOptions {
  bool TrimCache = false;   // shrink each cache to its limit afterwards
  bool ForceData = false;   // write the data header even without changes
  bool OSFlush = false;     // ask the system to put what was written on the device
  bool ForceBlob = false;   // the same for the BLOB header
  bool ForceIndex = false;  // and the index header
};

// A new table's files.
struct TOVDBTableDefinition {
  std::string Description;
  std::vector<TOVDBFieldInfo> Fields;
  // Index 0 is the primary index (DefaultPrimaryIndex for none of its own),
  // then the secondary indexes.
  std::vector<TOVDBIndexDescriptor> Indexes{DefaultPrimaryIndex()};
  TOVDBIndexDescriptor TextIndex = DefaultTextIndex();
  uint32_t LocaleID = 0;
  int16_t UserMajorVersion = 0;
  int16_t UserMinorVersion = 0;
  int32_t LastAutoIncValue = 0;
  int32_t BlobBlockSize = 512;
  int32_t IndexPageSize = 1024;
  bool Encrypted = false;
  std::string Password;  // the text; never logged
  // A statement's result table in its session's private folder: nothing
  // else opens it and nothing reads it after a crash, so it keeps no
  // journal and puts nothing on the device.
  bool Scratch = false;
};

struct TOVDBVerifyResult {
  bool Data = true;
  bool Index = true;
  bool Blob = true;
};

class TOVDBTableManager : public TOVDBBaseObject, public TOVDBFileTable {
 public:
  // Name: only its file-name part counts, a data extension replaced, so a
  // name can never lead outside the database's folder. DisplayName is for
  // messages (Name's part when empty).
  TOVDBTableManager(TOVDBTableDatabase& database, std::string_view name, std::string_view displayName = {},
                    bool temporary = false);
  // Close (true, false), errors swallowed.
  ~TOVDBTableManager() override;

  // ---- Life and files ----
  // Unless NoCount, OpenCount + 1; then, when not open yet, opens the files
  // (the index file made anew and empty when missing or unreadable:
  // IndexRebuilt) and reads the headers under a read lock. A failure leaves
  // the table closed with no lock held.
  void Open(bool noCount, bool validateHeaders);
  // Unless NoCount, OpenCount - 1; the files close when no cursor and no
  // transaction holds the table (and the database does not keep tables open).
  void Close(bool discard, bool noCount);
  // A scratch table whose files are deleted next, held by its one opener:
  // its next close drops what the caches hold instead of writing it. False
  // (and nothing changed) for any other table.
  bool DiscardAtClose();
  // A new table's files; on failure those it made are deleted again.
  void CreateFiles(const TOVDBTableDefinition& definition);
  void DeleteFiles();
  // To Target's folder as NewName's file-name part, with the backup
  // extensions when ToBackup (an existing backup of that name deleted first).
  void RenameFiles(TOVDBTableDatabase& target, std::string_view newName, bool toBackup);
  void EmptyFiles();
  void SaveIndexCopy(TOVDBTableDatabase& database);
  void RestoreIndexCopy(TOVDBTableDatabase& database, bool keepCurrent, bool dropCopy);
  void ResetIndexFile();
  TOVDBVerifyResult VerifyFiles(TOVDBFileCursor* cursor, bool repair);

  // ---- Change detection and buffers ----
  // Whether the data header's change counter moved; if so every cache is
  // dropped and the index and BLOB headers read again.
  bool CheckHeadersChanged();
  bool ReadLockRefresh();
  // The change check of a cache miss and of a statement's run: as
  // ReadLockRefresh, but nothing is locked or read while the table's change
  // sequence keeps the even value that the last check under the read lock
  // saw (no writer began since). Called again after reading from the files
  // on that ground, it confirms the read: a writer that began meanwhile
  // sends it to the check under the lock, which drops the caches when the
  // table changed (true: read again).
  bool RefreshIfChanged();
  void ReadUnlock();
  bool WriteLockRefresh();
  void WriteUnlock();
  // Data, index, BLOB file in turn: buffers, header, descriptions, system
  // flush; then the data header when only another header was written. In a
  // transaction only the headers are marked.
  void FlushBuffers(const TOVDBFlushOptions& options);
  void MarkHeadersDirty(bool data, bool index, bool blob);
  // Savepoints of the three files' caches (buffer_cache.h), for a record
  // change that may have to be taken back.
  void BeginSavepoints();
  void EndSavepoints();
  void RollbackSavepoints();
  // Whether a file holds more changed units than half its cache limit.
  bool CachesOverLimit();
  void DropBuffers(bool trimCache, bool rereadHeaders, bool rereadIndexDescriptors);
  void FlushOSBuffers();
  void ReadHeaders();
  void ValidateHeaders();

  // ---- Locks (record, table, semaphore: bytes of the data file) ----
  // Whether the headers had changed. Raises 10258.
  bool LockRecord(int32_t n);
  // Raises 10242. In a transaction the file lock stays until its end.
  void UnlockRecord(int32_t n);
  bool IsRecordLocked(int32_t n) const { return recordLocks_.count(n) != 0; }
  // Also the bytes taken ahead for a transaction's next appends.
  bool IsUnlockDeferred(int32_t n) const { return deferredUnlocks_.IsSet(n); }
  void ReleaseRecordLocks(bool deferred);
  // Whether this session's transaction holds the table's transaction byte,
  // which every writer of another session takes first (a change outside a
  // transaction, a commit, a finished cut change, a restore): the files
  // stay as they are until the transaction ends, and its own changes stay
  // in the caches until its commit takes the write lock.
  bool WritersKeptOut() const;
  // Raises 10241.
  bool LockTable();
  // Raises 10242.
  void UnlockTable();
  bool LockSemaphore(int32_t n);
  bool UnlockSemaphore(int32_t n);
  void ReleaseSemaphores();

  // ---- Transactions (called by the database manager) ----
  void StartTransaction();
  void Commit(bool flush, bool endTransaction);
  void Rollback();
  // Commit in three steps, so that the database journals the writes of all
  // its tables as one: the write lock (restricted transactions), the
  // captured writes (the table leaves the transaction), and the locks
  // released. After a failure between them, DropBuffers.
  void BeginCommit();
  void CaptureCommit(bool endTransaction, std::vector<TOVDBJournalTarget>& targets);
  void EndCommit(bool endTransaction);
  // After a commit that succeeded, once its write lock is given back: the
  // files are as the caches hold them, if no other writer came between the
  // caches' last match and the commit.
  void CommitUnlocked();
  // Whether the change counts went from before to now by the last commit
  // alone, a commit CommitUnlocked found the only writer between the
  // caches' last match and its end: it wrote what this session's view
  // already held, so a view current before it is current after.
  bool CommitAloneMoved(const std::array<int32_t, 3>& before, const std::array<int32_t, 3>& now) const {
    return commitAlone_ && before == countsBeforeCommit_ && now == countsAfterCommit_;
  }
  std::array<int32_t, 3> ChangeCounts() const {
    return {GetDataChangeCount(), GetIndexChangeCount(), GetBlobChangeCount()};
  }
  // How often the caches were dropped with the headers read again: a
  // rollback takes the change counts back, and later changes reach the same
  // counts again.
  uint32_t HeaderRereads() const { return headerRereads_; }
  // The files a journal record of this table can touch.
  std::vector<TOVDBEngineFile*> JournalFiles();
  // Whether the table has a journal of its own (not in memory, not scratch).
  bool HasJournal() const { return JournalUsed(); }
  // Writes captured commit writes of this table alone through its own
  // journal, as a change outside a transaction is: durable, one flush of the
  // journal. Under the write lock.
  void WriteCommit(const std::vector<TOVDBJournalTarget>& targets, bool durable);
  // The memory of a commit's written targets, for this table's next capture
  // to fill again; Targets is left empty.
  void KeepCapturedMemory(std::vector<TOVDBJournalTarget>& targets);
  // Durable records kept in the table's journal go to the device with the
  // table files and the journal is emptied, before another journal writes
  // these files: a replay after a restart must never put them over newer
  // writes. Under the write lock.
  void SettleKeptRecords();
  // Finishes a change of this table, or a commit of its database, that a
  // kill cut short; the number of records applied. Under the write lock
  // (or on an exclusive table).
  int FinishInterruptedChanges();
  // The database's commit journal finished when a cut commit left it; the
  // number of records applied. Under the write lock.
  int FinishInterruptedCommit();
  // Applies, then closes, the table's journal before its files are changed
  // by other means.
  void SettleJournal();
  // Records of cut changes finished since the table opened.
  int FinishedChanges() const { return finishedChanges_; }

  // ---- Passwords ----
  // Raises 10498 when no session password, nor any the handler gives, fits.
  void CheckPassword(const uint8_t digest[16]);
  void SetPasswordForCreate(std::string_view text, uint8_t checkValue[16]);
  std::string GetPasswordText() const { return password_.Text(); }

  // ---- TOVDBFileTable ----
  std::string TableName() const override { return DisplayName(); }
  bool InTransaction() const override { return inTransaction_; }
  bool Written() const override { return changed_; }
  void MarkWritten() override { changed_ = true; }
  bool ForceBufferFlush() const override;
  bool StrictChangeDetection() const override;
  bool IsEncrypted() const override { return dataFile_.Encrypted(); }
  void Encrypt(void* data, int32_t size) override;
  void Decrypt(void* data, int32_t size) override;
  bool FindPassword(const uint8_t check[16]) override;

  // ---- Accessors ----
  TOVDBTableDatabase& Database() const { return database_; }
  // The name of the files and of the lock slot.
  const std::string& Name() const { return tableName_; }
  const std::string& DisplayName() const { return displayName_; }
  uint16_t OpenCount() const { return openCount_; }
  bool IsOpen() const { return isOpen_; }
  bool ReadOnly() const { return readOnly_; }
  bool NoLocks() const { return noLocks_; }
  bool Temporary() const { return temporary_; }
  bool IndexRebuilt() const { return indexRebuilt_; }
  bool Changed() const { return changed_; }
  void ClearChanged() { changed_ = false; }
  bool TableLocked() const { return tableLocked_; }
  bool TableUnlockDeferred() const { return tableUnlockDeferred_; }
  TOVDBTableLockManager* TableLock() const { return tableLock_; }
  bool HasBlobFields() const { return dataFile_.BlobFieldCount() > 0; }
  TOVDBDataFile& DataFile() { return dataFile_; }
  TOVDBIndexFile& IndexFile() { return indexFile_; }
  TOVDBBlobFile& BlobFile() { return blobFile_; }
  int FieldCount() const { return dataFile_.FieldCount(); }
  int32_t RecordSize() const { return dataFile_.BufferDataSize(); }
  int32_t RecordCount() const { return dataFile_.RecordCount(); }
  int IndexCount() const { return indexFile_.SecondaryIndexCount() + 1; }
  int32_t GetDataChangeCount() const { return dataFile_.ChangeCount(); }
  int32_t GetIndexChangeCount() const { return indexFile_.ChangeCount(); }
  int32_t GetBlobChangeCount() const { return HasBlobFields() ? blobFile_.ChangeCount() : 0; }
  int64_t DataFileSize() const { return dataFile_.FileSizeFor(); }
  int64_t IndexFileSize() const { return indexFile_.FileSizeFor(); }
  int64_t BlobFileSize() const { return HasBlobFields() ? blobFile_.FileSizeFor() : 0; }

  // Exclusive is set before Open or CreateFiles.
  bool Exclusive = false;
  // As the definition's Scratch; CreateFiles takes it from there.
  bool Scratch = false;
  // Set by the database before Open or CreateFiles, and for a rename.
  void SetTemporary(bool on) { temporary_ = on; }
  void SetTableName(std::string_view name) { tableName_ = std::string(name); }

  // The clock of record, table and semaphore waits: the lock manager's
  // unless a test sets one.
  void SetClock(TOVDBLockClock* clock) { clock_ = clock; }

 private:
  struct TExtensions {
    std::string Data, Index, Blob;
  };
  TExtensions Extensions(bool backup) const;
  // Data, index and BLOB file, in that order.
  std::array<TOVDBBufferedFile*, 3> Files() { return {&dataFile_, &indexFile_, &blobFile_}; }
  // File names, modes and flags for an open or creation (ForUse) or for a
  // rename or delete.
  void SetFileNames(bool forUse);
  void RebuildIndexFile();
  // The flush's writes, captured instead of made: data, index, BLOB file.
  void CaptureFlush(const TOVDBFlushOptions& options, std::vector<TOVDBJournalTarget>& targets);
  void TrimCaches();
  TOVDBEngineFile* JournalTarget(const std::string& name);
  bool JournalUsed() const { return journal_.Used(); }
  // RepairOpen: a bad block count is left to the repair's header check.
  void OpenBlobFile(bool repairOpen);
  void CloseFiles();
  void SyncFolder(const std::string& anyFileName) const;
  TOVDBLockClock& Clock() const;
  const TOVDBTableSessionSettings& Settings() const;
  // Tries Attempt, then up to LockRetryCount more times LockWaitTime apart.
  bool Retry(TOVDBCallRef<bool> attempt, TOVDBCallRef<void> afterFailure);
  bool Retry(TOVDBCallRef<bool> attempt);
  [[noreturn]] void Raise(uint16_t code) const;
  template <class Set>
  static std::vector<int32_t> Members(const Set& set);
  // N and the bytes of the next appends of a transaction, when N is past
  // the end; false (nothing taken) otherwise.
  bool LockAppendedRecords(int32_t n);
  bool LockRecordUnchanged(int32_t n);

  TOVDBTableDatabase& database_;
  uint16_t openCount_ = 0;
  std::string tableName_;
  std::string displayName_;
  bool isOpen_ = false;
  bool readOnly_ = false;
  bool noLocks_ = false;
  bool temporary_ = false;
  TOVDBTableLockManager* tableLock_ = nullptr;
  // The locks held now: few, taken and given back once per change (a set of
  // its own, as a bitmap would make and free its nodes each time).
  std::set<int32_t> recordLocks_;
  // The node of the last released record lock, for the next one.
  std::set<int32_t>::node_type spareRecordLock_;
  // Record bytes held past their unlock until the transaction ends: mostly
  // the few rows it changed, or the runs taken ahead for its appends.
  TOVDBRecordNumberSet deferredUnlocks_;
  bool tableLocked_ = false;
  bool tableUnlockDeferred_ = false;
  TOVDBSparseBitmap semaphores_;
  TOVDBDataFile dataFile_;
  TOVDBIndexFile indexFile_;
  TOVDBBlobFile blobFile_;
  bool indexRebuilt_ = false;
  bool inTransaction_ = false;
  bool discardAtClose_ = false;
  bool changed_ = false;
  TOVDBPassword password_;
  TOVDBLockClock* clock_ = nullptr;
  TOVDBChangeJournal journal_;
  // The memory of the last flush's captured writes, for the next one.
  TOVDBCaptureSpares captureSpares_;
  std::vector<TOVDBJournalTarget> spareTargets_;
  int finishedChanges_ = 0;
  bool commitLocked_ = false;  // BeginCommit took the write lock
  // BeginCommit found the sequence at knownSequence_ (CommitBefore): the
  // caches matched the files; and at ownSequence_: the journal is as this
  // session's last change left it.
  bool commitMatched_ = false;
  bool commitUntouched_ = false;
  // The change counts at the write lock of the last commit and at its end,
  // when CommitUnlocked found it the only writer (commitAlone_).
  std::array<int32_t, 3> countsBeforeCommit_{}, countsAfterCommit_{};
  bool commitAlone_ = false;
  uint32_t headerRereads_ = 0;
  uint64_t commitBefore_ = 1;
  // The slot's change sequence as the last check under the read lock saw
  // it; odd (never seen so) for none.
  static constexpr uint64_t kNoSequence = 1;
  uint64_t knownSequence_ = kNoSequence;
  void NoteSequence();
  // Whether the slot's sequence still holds knownSequence_, with no lock of
  // the slot held: no writer began since the caches matched the files.
  bool SequenceUnchanged() const;
  // The same whatever lock of the slot is held, outside strict change
  // detection.
  bool SequenceHolds() const;
  // Under the write lock that WriteLockRefresh took: the caches match the
  // files, and every write since went through a flush that succeeded. The
  // unlock then notes the sequence it leaves.
  bool cachesMatchFiles_ = false;
  // The sequence this session's last change left (its journal as it wrote
  // it), and whether the write lock held now found it so.
  uint64_t ownSequence_ = kNoSequence;
  bool journalUntouched_ = false;
  bool FinishCutWriterBeforeTransaction();
  bool FinishCutWriterBeforeRead();
  int FinishWriteLocked(bool trans, bool take, int (TOVDBTableManager::*finish)());
  // An odd sequence under which the journals were found with nothing to
  // finish (a writer killed before its record, or its other tables once
  // another session finished its commit); 0 for none.
  uint64_t oddWithNothingPending_ = 0;
  // After N journal records were applied: the files they opened go and
  // the caches no longer match the files; N.
  int CountFinished(int n);
  bool committing_ = false;    // CaptureCommit took the table out of its transaction
  // Files opened to finish a commit that touched other tables.
  std::vector<std::unique_ptr<TOVDBEngineFile>> otherFiles_;
};

}  // namespace ov::dbengine
