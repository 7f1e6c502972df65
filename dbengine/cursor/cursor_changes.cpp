// Record changes: append, modify, cancel and delete. Each is one unit of
// work on the table's files: triggers, the table's write lock and the record
// lock, the check for rows changed by others (record hash), constraints and
// unique keys (all before anything is written), the record, every index,
// the full-text words and BLOBs, the flush, and the error hook that may
// fail, abort quietly or run the operation again.
//
// A change that fails after it began to change the table gives everything
// back (TChangeSavepoint): nothing of it is written while it runs, and its
// flush goes through the table's change journal, so the files hold either
// the whole change or none of it.
//
// Record buffers: 0 the current record, 1 the before-image (the row as an
// edit or delete began), 2 the work record. Key upkeep runs on an index tree
// of its own, so the cursor's position stays as it was unless the caller
// asks to reposition.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/storage/blob_buffer.h"
#include "dbengine/core/storage/index_page.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/cursor/cursor.h"

namespace ov::dbengine {

namespace {

bool KeyHoldsField(const TOVDBIndexDescriptor& d, int16_t field) {
  for (int j = 0; j < std::min<int>(d.KeyFieldCount, kMaxKeyFields) && d.KeyFields[j] != 0; ++j)
    if (d.KeyFields[j] == field) return true;
  return false;
}
bool KeyHoldsRecordID(const TOVDBIndexDescriptor& d) { return KeyHoldsField(d, kRecordIdField); }

// Swaps in a tree for key upkeep and gives the cursor back its own tree and
// active index at the end. The upkeep tree is kept for the next change: each
// use loads its index anew, which resets its position and range.
class TKeyTreeScope {
 public:
  // Loaded: the index the spare tree still holds, if it does.
  TKeyTreeScope(std::unique_ptr<TOVDBIndexTree>& tree, std::unique_ptr<TOVDBIndexTree>& spare, int& active,
                TOVDBIndexPageSource& source, int loaded = kNoIndexLoaded)
      : tree_(tree), spare_(spare), active_(active), saved_(active) {
    const bool held = spare_ && loaded != kNoIndexLoaded && spare_->ActiveIndex().Number == loaded;
    own_ = spare_ ? std::move(spare_) : std::make_unique<TOVDBIndexTree>(source);
    std::swap(tree_, own_);
    active_ = held ? loaded : kNoIndexLoaded;
  }
  ~TKeyTreeScope() {
    std::swap(tree_, own_);
    active_ = saved_;
    if (!spare_) spare_ = std::move(own_);
  }
  TKeyTreeScope(const TKeyTreeScope&) = delete;
  TKeyTreeScope& operator=(const TKeyTreeScope&) = delete;

 private:
  std::unique_ptr<TOVDBIndexTree>& tree_;
  std::unique_ptr<TOVDBIndexTree>& spare_;
  int& active_;
  int saved_;
  std::unique_ptr<TOVDBIndexTree> own_;
};

// Body, then End, also when Body raises (End's own error then gives way).
template <class End, class Body>
void WithCleanup(End& end, Body&& body) {
  try {
    body();
  } catch (...) {
    try {
      end();
    } catch (const EOVDBEngineError&) {
      // The change's own error is the one that counts.
    }
    throw;
  }
  end();
}

}  // namespace

const uint8_t* TOVDBCursor::BeforeImage() const { return records_[1] ? records_[1]->Data() : nullptr; }

void TOVDBCursor::FireTrigger(int kind, const void* beforeImage, void* record, int32_t recordNumber) {
  if (NoTriggers || !GetEngineManager()->Hooks.RecordTrigger) return;
  SettleCurrentHashOf(record);
  GetEngineManager()->DoRecordTrigger(kind, database_.Session(), beforeImage, record, recordNumber, this,
                                      database_.Manager());
}

// One run of a change. False when the error hook asks for a retry (the
// caller starts again from its first step).
template <class F>
bool TOVDBCursor::WithErrorHook(int kind, uint8_t* record, int32_t recordNumber, F&& body) {
  try {
    body();
    return true;
  } catch (const EOVDBAbort&) {
    throw;
  } catch (const std::exception& e) {
    if (NoTriggers) throw;
    uint8_t action = daFail;
    GetEngineManager()->DoRecordError(kind, database_.Session(), action, e, record,
                                      kind == RECORD_ERROR_INSERT ? -1 : recordNumber, this, database_.Manager());
    if (action == daRetry) return false;
    if (action == daAbort) throw EOVDBAbort();
    throw;
  }
}

// ---- Savepoints ----

struct TOVDBCursor::TChangeSavepoint {
  bool Open = false;
  std::vector<uint8_t> Current;
  int32_t CurrentNumber = 0;
  int32_t UnsettledCurrent = 0;
  struct TBlob {
    TOVDBBlobBuffer* Buffer;
    int32_t Handle;
    bool Modified;
    int32_t FirstBlock;
    int32_t Stamp;
  };
  std::vector<TBlob> Blobs;
};

void TOVDBCursor::BeginChangeSavepoint(TChangeSavepoint& sp) {
  Table().BeginSavepoints();
  sp.Open = true;
  // The copy goes into the cursor's kept buffer, given back at the end.
  if (sp.Current.capacity() == 0) sp.Current.swap(savepointRecord_);
  sp.Current.assign(records_[0]->Data(), records_[0]->Data() + recordSize_);
  sp.CurrentNumber = records_[0]->BufferNumber;
  sp.UnsettledCurrent = unsettledCurrent_;
  sp.Blobs.clear();
  int32_t n = 0;
  TOVDBHandleObject* o = nullptr;
  while (blobs_.FindNext(n, o)) {
    auto* b = static_cast<TOVDBBlobBuffer*>(o);
    sp.Blobs.push_back({b, n, b->Modified, b->FirstBlock, b->BlobChangeNumber});
  }
}

void TOVDBCursor::EndChangeSavepoint(TChangeSavepoint& sp) {
  if (!sp.Open) return;
  sp.Open = false;
  KeepSavepointRecord(sp);
  Table().EndSavepoints();
}

void TOVDBCursor::KeepSavepointRecord(TChangeSavepoint& sp) {
  if (savepointRecord_.capacity() == 0) savepointRecord_.swap(sp.Current);
}

void TOVDBCursor::RollbackChangeSavepoint(TChangeSavepoint& sp) {
  if (!sp.Open) return;
  sp.Open = false;
  Table().RollbackSavepoints();
  std::memcpy(records_[0]->Data(), sp.Current.data(), recordSize_);
  records_[0]->BufferNumber = sp.CurrentNumber;
  unsettledCurrent_ = sp.UnsettledCurrent;
  KeepSavepointRecord(sp);
  // An open BLOB keeps its changes for a retry, and the chain it had.
  for (const TChangeSavepoint::TBlob& saved : sp.Blobs) {
    if (!blobs_.IsValidHandle(saved.Handle) || blobs_.GetObject(saved.Handle) != saved.Buffer) continue;
    saved.Buffer->Modified = saved.Modified;
    saved.Buffer->FirstBlock = saved.FirstBlock;
    saved.Buffer->BlobChangeNumber = saved.Stamp;
  }
}

// ---- Seams of the BLOB and full-text upkeep ----

// The bodies of these steps are with the BLOB and word routines
// (cursor_blobs.cpp, cursor_words.cpp).

// ---- Keys ----

// BuildKey writes every byte of a key's length: zeroed once, not per change.
uint8_t* TOVDBCursor::KeyScratch() {
  if (keyScratch_.empty()) keyScratch_.assign(2 * static_cast<size_t>(kKeyBufferSize), 0);
  return keyScratch_.data();
}

uint8_t* TOVDBCursor::StoredScratch() {
  if (storedScratch_.size() < recordSize_) storedScratch_.resize(recordSize_);
  return storedScratch_.data();
}

// BuildKey reads a column's null flag and stored bytes, and the RecordID of
// a key that is not unique: equal bytes there give equal keys.
bool TOVDBCursor::SameKeyColumns(int n, const uint8_t* a, const uint8_t* b) const {
  const TOVDBIndexFile& file = TableIndexFile();
  const TOVDBIndexDescriptor& d = file.Descriptor(n);
  for (int j = 0; j < std::min<int>(d.KeyFieldCount, kMaxKeyFields) && d.KeyFields[j] != 0; ++j) {
    const TOVDBFieldDescriptor* column = file.KeyColumn(d.KeyFields[j]);
    if (!column || column->Offset + 1 + column->StoredSize > recordSize_) return false;
    const size_t at = static_cast<size_t>(column->Offset);
    if (std::memcmp(a + at, b + at, 1 + static_cast<size_t>(column->StoredSize)) != 0) return false;
  }
  return d.Unique != 0 || GetRecordID(a) == GetRecordID(b);
}

bool TOVDBCursor::KeysHoldRecordHash() const {
  const TOVDBIndexFile& file = TableIndexFile();
  for (int n = 0; n <= GetSecondaryIndexCount(); ++n)
    if (KeyHoldsField(file.Descriptor(n), kRecordHashField)) return true;
  return false;
}

int TOVDBCursor::KeyTreeIndexLoaded(const TKeyTreeLoad* loaded) const {
  const TOVDBIndexFile& file = TableIndexFile();
  return loaded && loaded->Generation == file.CacheGeneration() && loaded->ChangeCount == file.ChangeCount()
             ? loaded->Index
             : kNoIndexLoaded;
}

TOVDBCursor::TKeyTreeLoad TOVDBCursor::CheckUniqueKeys(const uint8_t* record, const uint8_t* oldRecord,
                                                       int32_t insertAs) {
  // A statement's own result table hands out RecordIDs from its counter
  // alone: a new record's ID above the last one is in no stored key yet.
  const int32_t lastID = Data().LastRecordID();
  const bool freshID = !oldRecord && ResultTable && !SourceOrder && !KeepRecordIDs && lastID >= 0 &&
                       lastID < INT32_MAX && GetRecordID(record) > lastID;
  // A modify's key that kept its columns is the row's own.
  const auto searched = [&](int n) {
    const TOVDBIndexDescriptor& d = TableIndexFile().Descriptor(n);
    return d.Unique != 0 && !(freshID && KeyHoldsRecordID(d)) && !(oldRecord && SameKeyColumns(n, record, oldRecord));
  };
  int last = kNoIndexLoaded;
  for (int n = 0; n <= GetSecondaryIndexCount(); ++n)
    if (searched(n)) last = n;
  if (last == kNoIndexLoaded) return {};
  // With the primary index the only one searched, its key goes in with the
  // check's descent: nothing changes before every check passed, and the
  // indexes still take their keys in their order.
  const bool insertHere = insertAs > 0 && !oldRecord && last == kPrimaryIndex;
  TKeyTreeScope scope(tree_, keyTree_, activeIndex_, *this);
  uint8_t* key = nullptr;
  uint8_t* old = nullptr;
  for (int n = 0; n <= GetSecondaryIndexCount(); ++n) {
    if (!searched(n)) continue;
    SelectKeyIndex(n);
    if (!key) {
      key = KeyScratch();
      old = key + kKeyBufferSize;
    }
    BuildKey(record, key);
    const int32_t kl = tree_->ActiveIndex().KeyLength;
    if (oldRecord) {
      BuildKey(oldRecord, old);
      if (tree_->CompareKeys(key, old, kl) == 0) continue;
    }
    if (insertHere) {
      if (!tree_->InsertUniqueIndexKey(key, insertAs)) tree_->RaiseDuplicateKey();
      break;
    }
    // The key's insert follows this descent when nothing moved it.
    if (tree_->CheckKeyForInsert(key)) tree_->RaiseDuplicateKey();
  }
  const TOVDBIndexFile& file = TableIndexFile();
  return {activeIndex_, file.CacheGeneration(), file.ChangeCount(), insertHere ? last : kNoIndexLoaded};
}

void TOVDBCursor::InsertKeys(const uint8_t* record, int32_t recordNumber, const TKeyTreeLoad* loaded) {
  TKeyTreeScope scope(tree_, keyTree_, activeIndex_, *this, KeyTreeIndexLoaded(loaded));
  uint8_t* key = KeyScratch();
  const int inserted = loaded ? loaded->Inserted : kNoIndexLoaded;
  for (int n = 0; n <= GetSecondaryIndexCount(); ++n) {
    if (n == inserted) {
#ifndef NDEBUG
      SelectKeyIndex(n);
      BuildKey(record, key);
      assert(tree_->KeyPointsToRecord(key, recordNumber));
#endif
      continue;
    }
    SelectKeyIndex(n);
    BuildKey(record, key);
    tree_->InsertIndexKey(key, recordNumber);
  }
}

bool TOVDBCursor::ReplaceKeys(const uint8_t* oldRecord, const uint8_t* newRecord, int32_t recordNumber,
                              const TKeyTreeLoad* loaded) {
  TKeyTreeScope scope(tree_, keyTree_, activeIndex_, *this, KeyTreeIndexLoaded(loaded));
  uint8_t* key = KeyScratch();
  uint8_t* old = key + kKeyBufferSize;
  bool changed = false;
  for (int n = 0; n <= GetSecondaryIndexCount(); ++n) {
    if (SameKeyColumns(n, oldRecord, newRecord)) continue;
    SelectIndex(n);
    BuildKey(oldRecord, old);
    BuildKey(newRecord, key);
    if (tree_->CompareKeys(key, old, tree_->ActiveIndex().KeyLength) == 0) continue;
    tree_->ReplaceIndexKey(old, key, recordNumber);
    changed = true;
  }
  return changed;
}

void TOVDBCursor::DeleteKeys(const uint8_t* record, int foundIndex, const TOVDBDescentPath* found) {
  TKeyTreeScope scope(tree_, keyTree_, activeIndex_, *this);
  uint8_t* key = KeyScratch();
  for (int n = 0; n <= GetSecondaryIndexCount(); ++n) {
    SelectIndex(n);
    BuildKey(record, key);
    if (found && n == foundIndex)
      tree_->DeleteIndexKey(key, *found);
    else
      tree_->DeleteIndexKey(key);
  }
}

// ---- Helpers ----

void TOVDBCursor::ReadSlot(int32_t number, uint8_t* out) {
  TOVDBBuffer* b = nullptr;
  while (!GetRecordSlot(number, false, true, b, kDirectionNone)) {
  }
  std::memcpy(out, b->Data(), std::min<size_t>(recordSize_, static_cast<size_t>(b->DataSize())));
  ReleaseRecordSlot(b);
}

bool TOVDBCursor::HashDiffers(const uint8_t* callerRecord, const uint8_t* stored) const {
  return stored[kRecordStatus] == kRecordDeleted ||
         std::memcmp(callerRecord + kRecordHashOffset, stored + kRecordHashOffset, 16) != 0;
}

void TOVDBCursor::NoteRecordInSet(int32_t number, const uint8_t* record, bool present) {
  TOVDBCursorPosition& p = tree_->Position;
  if (present) {
    UpdateRecordInFilters(number, record);
    if (p.BitmapNavigation && activeIndex_ == kPhysicalOrder) {
      p.RecordBitmap.Size = std::max(p.RecordBitmap.Size, GetPhysicalRecordCount());
      p.RecordBitmap.Include(number);
      rangeSet_.Size = std::max(rangeSet_.Size, GetPhysicalRecordCount());
      rangeSet_.Include(number);
    }
  } else {
    FilterRecordDeleted(number);
  }
  tree_->ComputeRangeBounds();
  CombineFilterSets();
  // Re-found from the changed record, not from an end.
  p.BOF = p.EOF_ = false;
  if (activeIndex_ == kPhysicalOrder) physicalRecordNumber_ = number;
}

void TOVDBCursor::BeginEdit(const uint8_t* callerRecord) {
  SettleCurrentHash();
  const int32_t number = records_[0]->BufferNumber;
  std::memcpy(records_[1]->Data(), records_[0]->Data(), recordSize_);
  records_[1]->BufferNumber = number;
  const bool pessimistic = database_.LockProtocol() == lpPessimistic;
  const bool locking = pessimistic && !Exclusive && !NoLocks && !Table().IsRecordLocked(number);
  if (locking) LockCurrentRecord(number);
  if (Exclusive || !callerRecord) return;
  uint8_t* stored = StoredScratch();
  ReadSlot(number, stored);
  if (HashDiffers(callerRecord, stored)) {
    if (locking) UnlockRecord(number);
    Raise(OVDB_KEYORRECDELETED);
  }
}

// ---- Append ----

void TOVDBCursor::AppendRecord(uint8_t* record, const TOVDBAppendOptions& o) {
  if (ReadOnly) Raise(OVDB_OSEACCES);
  if (remote_) {
    RemoteRecordChange(REQUEST_APPENDRECORD, record, [&] { PutRemoteValue<uint8_t>(Frame(), o.Reposition); });
    if (o.Durable) {
      FlushBuffers({.Force = true});
      FlushOSBuffers();
    }
    return;
  }
  for (bool done = false; !done;) {
    std::memset(records_[1]->Data(), 0, recordSize_);
    records_[1]->BufferNumber = 0;
    FireTrigger(TRIGGER_BEFORE_INSERT, records_[1]->Data(), record, -1);
    done = WithErrorHook(RECORD_ERROR_INSERT, record, -1, [&] { AppendOnce(record, o); });
  }
}

void TOVDBCursor::AppendOnce(uint8_t* record, const TOVDBAppendOptions& o) {
  const bool lockedHere = TakeChangeWriteLock();
  int32_t locked = 0;
  TOVDBBuffer* slot = nullptr;
  int32_t number = 0;
  TChangeSavepoint savepoint;
  BeginChangeSavepoint(savepoint);
  auto end = [&] {
    if (slot) ReleaseRecordSlot(slot);
    slot = nullptr;
    RollbackChangeSavepoint(savepoint);
    if (locked) UnlockRecord(locked);
    locked = 0;
    // Cache misses under the write lock note a read access: given back too.
    EndRead();
    if (lockedHere) EndWrite();
  };
  WithCleanup(end, [&] {
    number = GetFreeSlotHead();
    // A slot whose byte the transaction holds already (taken ahead for its
    // appends, or kept from its own unlock) stays held until its end, as a
    // lock and unlock would leave it: no one else can lock the row, and the
    // write lock above found any change.
    TOVDBTableManager& table = Table();
    if (!Exclusive && !NoLocks && !(table.InTransaction() && table.IsUnlockDeferred(number))) {
      LockCurrentRecord(number);
      locked = number;
    }
    TOVDBBuffer& work = *records_[2];
    uint8_t* w = work.Data();
    std::memcpy(w, record, recordSize_);
    work.BufferNumber = number;
    w[kRecordStatus] = 0;
    if (!o.KeepLink) SetSlotLink(0, w);
    if (hasAutoInc_ && !o.KeepAutoInc) AssignAutoIncValues(w, false);
    ValidateConstraints(w);
    AssignRecordID(w, false);
    // Without BLOB columns a record's hash covers its stored bytes alone:
    // the data file puts it in with those of other appends, before anyone
    // reads or writes the record, and the current record gets its own when
    // read (SettleCurrentHash).
    const bool hashLater = o.ComputeHash && !o.Reposition && GetBlobFieldCount() == 0 && !ResultTable &&
                           !KeysHoldRecordHash();
    if (o.ComputeHash && !hashLater) {
      uint8_t digest[16];
      ComputeRecordHash(w, digest);
      SetRecordHash(digest, w);
    }
    // A unique index never takes an equal key, whatever the caller skips;
    // a statement's own result table holds no key before its first record.
    // Without BLOB columns the stored row keeps the work row's keys, so the
    // primary key can go in with its check.
    TKeyTreeLoad loaded;
    if (!(ResultTable && !SourceOrder && GetTotalRecordCount() == 0))
      loaded = CheckUniqueKeys(w, nullptr, GetBlobFieldCount() == 0 ? number : 0);

    while (!AllocateRecordSlot(slot)) {
    }
    if (slot->BufferNumber != number) Data().RaiseBuffersCorrupt();
    uint8_t* stored = slot->Data();
    if (GetBlobFieldCount() > 0) TakeSlotBlobReferences(stored, w);
    std::memcpy(stored, w, recordSize_);
    // A record that a NoFreeChain cursor inserts keeps link 0.
    if (!o.KeepLink && !NoFreeChain) SetSlotLink(number, stored);
    if (RepairMark || NoFreeChain) stored[kRecordStatus] = 3;
    slot->Modified = true;
    if (hashLater) Data().LeaveUnsettled(slot);
    IncTotalRecordCount();
    if (hasAutoInc_) AssignAutoIncValues(stored, true);
    AssignRecordID(stored, true);
    InsertKeys(stored, number, &loaded);
    UpdateWordsForChange(TChange::Append, nullptr, stored, number);
    WriteRecordBlobs(TChange::Append, stored, number);
    std::memcpy(records_[0]->Data(), stored, recordSize_);
    records_[0]->BufferNumber = number;
    unsettledCurrent_ = hashLater ? number : 0;
    ReleaseRecordSlot(slot);
    slot = nullptr;
    if (o.Durable) {
      // What an exclusive table held back goes with it, in one durable
      // journal record.
      Table().FlushBuffers({.ForceData = true, .OSFlush = true, .ForceIndex = true});
      TakeChangeSnapshot();
    } else {
      FlushBuffers({.ForceIndex = true, .ForceData = true});
    }
    EndChangeSavepoint(savepoint);
    SetSlotLink(number, record);
    FireTrigger(TRIGGER_AFTER_INSERT, records_[1]->Data(), records_[0]->Data(), number);
    std::memset(records_[1]->Data(), 0, recordSize_);
    records_[1]->BufferNumber = 0;
    if (o.Reposition) {
      NoteRecordInSet(number, records_[0]->Data(), true);
      Reposition();
    } else {
      setBehindTable_ = true;
    }
  });
}

// ---- Modify ----

void TOVDBCursor::ModifyRecord(uint8_t* record, const TOVDBModifyOptions& o) {
  if (ReadOnly) Raise(OVDB_OSEACCES);
  if (remote_) {
    const int32_t edited = GetPhysicalRecordNumber();
    RemoteRecordChange(REQUEST_MODIFYRECORD, record, [&] {
      PutRemoteValue<uint8_t>(Frame(), o.Unlock);
      PutRemoteValue<uint8_t>(Frame(), o.Reposition);
    });
    if (o.Unlock && database_.LockProtocol() == lpPessimistic) NoteRemoteRecordLock(edited, false);
    return;
  }
  for (bool done = false; !done;) {
    FireTrigger(TRIGGER_BEFORE_UPDATE, records_[1]->Data(), record, records_[0]->BufferNumber);
    done = WithErrorHook(RECORD_ERROR_UPDATE, record, records_[1]->BufferNumber, [&] { ModifyOnce(record, o); });
  }
}

void TOVDBCursor::ModifyOnce(uint8_t* record, const TOVDBModifyOptions& o) {
  const bool lockedHere = TakeChangeWriteLock();
  const bool pessimistic = database_.LockProtocol() == lpPessimistic;
  const bool locks = !Exclusive && !NoLocks;
  // The row the edit began from; without a before-image the current record.
  int32_t number = records_[1]->BufferNumber != 0 ? records_[1]->BufferNumber : records_[0]->BufferNumber;
  int32_t optimisticLock = 0;
  TOVDBBuffer* slot = nullptr;
  TChangeSavepoint savepoint;
  BeginChangeSavepoint(savepoint);
  auto end = [&] {
    if (slot) ReleaseRecordSlot(slot);
    slot = nullptr;
    RollbackChangeSavepoint(savepoint);
    if (optimisticLock) UnlockRecord(optimisticLock);
    optimisticLock = 0;
    if (!NoTriggers && GetBlobFieldCount() > 0) ReleaseBeforeImageBlobs();
    // Cache misses under the write lock note a read access: given back too.
    EndRead();
    if (lockedHere) EndWrite();
  };
  WithCleanup(end, [&] {
    if (number == 0) Raise(OVDB_NOCURRREC);
    uint8_t* const old = StoredScratch();
    ReadSlot(number, old);
    if (!pessimistic && !Exclusive) {
      if (HashDiffers(records_[1]->Data(), old)) Raise(OVDB_KEYORRECDELETED);
      if (locks && !Table().IsRecordLocked(number)) {
        LockCurrentRecord(number);
        optimisticLock = number;
      }
    } else if (old[kRecordStatus] == kRecordDeleted) {
      // Deleted under a lock that was never taken (no edit began).
      Raise(OVDB_KEYORRECDELETED);
    }
    TOVDBBuffer& work = *records_[2];
    uint8_t* w = work.Data();
    std::memcpy(w, record, recordSize_);
    work.BufferNumber = number;
    w[kRecordStatus] = 0;
    // A NoFreeChain cursor keeps the stored link (its records are never
    // stamped) and the stored hash.
    SetSlotLink(NoFreeChain ? GetSlotLink(old) : number, w);
    ValidateConstraints(w);
    if (!KeepRecordIDs) SetRecordID(GetRecordID(old), w);
    if (!RepairMark && !NoFreeChain) {
      uint8_t digest[16];
      ComputeRecordHash(w, digest);
      SetRecordHash(digest, w);
    }
    const TKeyTreeLoad loaded = CheckUniqueKeys(w, old);

    while (!GetRecordSlot(number, false, true, slot, kDirectionNone)) {
    }
    uint8_t* stored = slot->Data();
    std::memcpy(stored, w, recordSize_);
    if (RepairMark || NoFreeChain) stored[kRecordStatus] = 3;
    slot->Modified = true;
    AssignRecordID(stored, true);
    const bool keyChanged = ReplaceKeys(old, stored, number, &loaded);
    UpdateWordsForChange(TChange::Modify, old, stored, number);
    WriteRecordBlobs(TChange::Modify, stored, number);
    std::memcpy(records_[0]->Data(), stored, recordSize_);
    records_[0]->BufferNumber = number;
    std::memcpy(w, stored, recordSize_);
    ReleaseRecordSlot(slot);
    slot = nullptr;
    FlushBuffers({.ForceIndex = keyChanged, .ForceData = true});
    EndChangeSavepoint(savepoint);
    FireTrigger(TRIGGER_AFTER_UPDATE, records_[1]->Data(), records_[0]->Data(), number);
    if (o.Unlock && pessimistic && locks && Table().IsRecordLocked(number)) UnlockRecord(number);
    if (o.Reposition) {
      NoteRecordInSet(number, records_[0]->Data(), true);
      Reposition();
    } else {
      setBehindTable_ = true;
    }
  });
  std::memset(records_[1]->Data(), 0, recordSize_);
  records_[1]->BufferNumber = 0;
}

// ---- Cancel ----

void TOVDBCursor::CancelRecord() {
  if (remote_) {
    RemoteCall(REQUEST_CANCELRECORD, [&] { PutRemoteValue<int32_t>(Frame(), remote_->Handle); });
    if (database_.LockProtocol() == lpPessimistic) NoteRemoteRecordLock(GetPhysicalRecordNumber(), false);
    return;
  }
  const int32_t number = records_[1]->BufferNumber != 0 ? records_[1]->BufferNumber : records_[0]->BufferNumber;
  if (database_.LockProtocol() == lpPessimistic && !Exclusive && !NoLocks && number > 0 &&
      Table().IsRecordLocked(number))
    UnlockRecord(number);
  std::memset(records_[1]->Data(), 0, recordSize_);
  records_[1]->BufferNumber = 0;
}

// ---- Delete ----

void TOVDBCursor::DeleteRecord(uint8_t* record, bool reposition) {
  if (ReadOnly) Raise(OVDB_OSEACCES);
  if (remote_)
    return RemoteRecordChange(REQUEST_DELETERECORD, record, [&] { PutRemoteValue<uint8_t>(Frame(), reposition); });
  for (bool done = false; !done;) {
    SettleCurrentHash();
    std::memcpy(records_[1]->Data(), records_[0]->Data(), recordSize_);
    records_[1]->BufferNumber = records_[0]->BufferNumber;
    FireTrigger(TRIGGER_BEFORE_DELETE, records_[1]->Data(), records_[1]->Data(), records_[1]->BufferNumber);
    done = WithErrorHook(RECORD_ERROR_DELETE, record, records_[1]->BufferNumber, [&] { DeleteOnce(record, reposition); });
  }
}

void TOVDBCursor::DeleteOnce(uint8_t* record, bool reposition) {
  const bool lockedHere = TakeChangeWriteLock();
  const int32_t number = records_[1]->BufferNumber;
  int32_t locked = 0;
  TOVDBBuffer* slot = nullptr;
  TChangeSavepoint savepoint;
  BeginChangeSavepoint(savepoint);
  auto end = [&] {
    if (slot) ReleaseRecordSlot(slot);
    slot = nullptr;
    RollbackChangeSavepoint(savepoint);
    if (locked) UnlockRecord(locked);
    locked = 0;
    if (!NoTriggers && GetBlobFieldCount() > 0) ReleaseBeforeImageBlobs();
    // Cache misses under the write lock note a read access: given back too.
    EndRead();
    if (lockedHere) EndWrite();
  };
  WithCleanup(end, [&] {
    uint8_t* stored = StoredScratch();
    if (number > 0) {
      if (!Exclusive && !NoLocks) {
        // An edit lock of this cursor already covers the record.
        if (!Table().IsRecordLocked(number)) LockCurrentRecord(number);
        locked = number;
      }
      // Held for the change from here: the checks read its copy.
      while (!GetRecordSlot(number, false, true, slot, kDirectionNone)) {
      }
      std::memcpy(stored, slot->Data(), recordSize_);
    } else {
      SettleCurrentHash();
      std::memcpy(stored, records_[0]->Data(), recordSize_);
    }
    if (!Exclusive && HashDiffers(record, stored)) Raise(OVDB_KEYORRECDELETED);
    const TOVDBCursorPosition& p = tree_->Position;
    if ((p.BOF && p.EOF_) || number == 0) {
      std::memset(record, 0, recordSize_);
      Raise(OVDB_NOCURRREC);
    }
    if (stored[kRecordStatus] == kRecordDeleted) Raise(OVDB_KEYORRECDELETED);
    // With the position on the row's key and a key after it on the same leaf,
    // the delete leaves the position on that key: no search for it. Not
    // when a trigger's handler runs before the position is set: it may
    // change the table, and the key's number with it.
    bool following = false;
    const bool triggered = !NoTriggers && GetEngineManager()->Hooks.RecordTrigger;
    if (reposition && activeIndex_ != kPhysicalOrder && !triggered) {
      uint8_t* own = KeyScratch();
      BuildKey(stored, own);
      const TOVDBCursorPosition& at = tree_->Position;
      if (tree_->PositionHoldsKey(own) && at.KeySlot < at.PageBuffer->KeyCount()) {
        followingKey_.resize(kKeyBufferSize);
        std::memcpy(followingKey_.data(), at.PageBuffer->GetKeyData(at.KeySlot + 1),
                    static_cast<size_t>(tree_->ActiveIndex().KeyLength));
        following = true;
      }
    }
    // The search that found the row on the active index most often found
    // its key's path too.
    const int foundIndex = activeIndex_;
    DeleteKeys(stored, foundIndex, foundIndex != kPhysicalOrder ? tree_->FoundPath() : nullptr);
    DecTotalRecordCount();
    UpdateWordsForChange(TChange::Delete, stored, nullptr, number);
    WriteRecordBlobs(TChange::Delete, slot->Data(), number);
    Data().FreeRecord(*slot, RepairMark || NoFreeChain);
    std::memcpy(records_[0]->Data(), slot->Data(), recordSize_);
    records_[0]->BufferNumber = number;
    ReleaseRecordSlot(slot);
    slot = nullptr;
    FlushBuffers({.ForceIndex = true, .ForceData = true});
    EndChangeSavepoint(savepoint);
    TOVDBBuffer& work = *records_[2];
    std::memset(work.Data(), 0, recordSize_);
    work.BufferNumber = number;
    FireTrigger(TRIGGER_AFTER_DELETE, records_[1]->Data(), work.Data(), number);
    if (reposition) {
      NoteRecordInSet(number, records_[0]->Data(), false);
      if (following && tree_->PositionOnFollowingKey(followingKey_.data())) {
        ReadCurrentRecord(kDirectionNone);
        SettleOnPassingRecord(kDirectionForward);
      } else {
        Reposition();
      }
    } else {
      setBehindTable_ = true;
    }
  });
  // Cleared only now: the end above lets go of the BLOBs that the trigger
  // handlers opened on the before-image.
  std::memset(records_[1]->Data(), 0, recordSize_);
  records_[1]->BufferNumber = 0;
}

}  // namespace ov::dbengine
