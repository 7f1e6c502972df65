// BLOB columns of record buffers. A BLOB column holds, after its null byte,
// a signed 32-bit reference and a 32-bit stamp: a reference >= 0 is the
// first block of the BLOB's chain (0 none), a negative one minus the handle
// of an open buffer of this cursor. Opening loads the whole BLOB into the
// buffer; reads and writes change the buffer only, and the record's append
// or modify writes changed buffers back (WriteBlobs). The stamp is copied
// into the chain's first block at every write: a record whose stamp differs
// refers to a BLOB that another session has rewritten since.
#include <algorithm>
#include <cstring>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/cursor/blob_column.h"
#include "dbengine/cursor/cursor.h"

namespace ov::dbengine {

using namespace blob_column;

namespace {

constexpr uint8_t kModeRead = 1;
constexpr uint8_t kModeWrite = 2;
constexpr uint8_t kModeTrigger = 3;
// Attempts at a chain whose table changes under the cursor.
constexpr int kChainAttempts = 3;

}  // namespace

const TOVDBFieldInfo& TOVDBCursor::BlobColumn(int column, bool byTable) {
  const TOVDBFieldInfo* f = ColumnOf(column, byTable);
  if (!f || f->DataType != FIELD_BLOB) Raise(OVDB_NOTABLOB, std::to_string(column));
  return *f;
}

TOVDBBlobBuffer* TOVDBCursor::BlobOfColumn(const TOVDBFieldInfo& f, const uint8_t* record) {
  const int32_t ref = Reference(f, record);
  if (ref >= 0) return nullptr;
  return static_cast<TOVDBBlobBuffer*>(blobs_.GetObject(-ref));
}

std::vector<const TOVDBBlobBuffer*> TOVDBCursor::OpenBlobs() const {
  std::vector<const TOVDBBlobBuffer*> out;
  int32_t n = 0;
  TOVDBHandleObject* o = nullptr;
  while (blobs_.FindNext(n, o)) out.push_back(static_cast<const TOVDBBlobBuffer*>(o));
  return out;
}

const TOVDBBlobBuffer* TOVDBCursor::BlobOfRecordColumn(int column, const uint8_t* record, bool byTable) {
  return BlobOfColumn(BlobColumn(column, byTable), record);
}

int32_t TOVDBCursor::OpenBlobCount() const {
  int32_t count = 0, n = 0;
  TOVDBHandleObject* o = nullptr;
  while (blobs_.FindNext(n, o)) ++count;
  return count;
}

void TOVDBCursor::FreeBlobBuffer(TOVDBBlobBuffer* b) {
  blobs_.Remove(b, false);
  delete b;
}

void TOVDBCursor::DropColumnBlob(const TOVDBFieldInfo& f, uint8_t* record) {
  TOVDBBlobBuffer* b = BlobOfColumn(f, record);
  if (!b) return;
  SetReference(f, record, b->FirstBlock);
  FreeBlobBuffer(b);
}

TOVDBBlobBuffer& TOVDBCursor::GetBlobBuffer(int32_t handle) {
  auto* b = static_cast<TOVDBBlobBuffer*>(blobs_.GetObject(handle));
  if (!b) Raise(OVDB_INVALIDBLOBHANDLE);
  return *b;
}

// The chain into the buffer; a stale reference is replaced by the owner
// record's current one (in the caller's record too) and loaded again.
void TOVDBCursor::LoadBlob(TOVDBBlobBuffer& b, const TOVDBFieldInfo& f, uint8_t* record) {
  TOVDBBlobFile& file = Table().BlobFile();
  for (int attempt = 0;; ++attempt) {
    b.Data.clear();
    if (b.FirstBlock == 0) return;
    std::vector<uint8_t> stored;
    int32_t stamp = 0;
    blobBlocksWanted_ = 1;
    const bool read = file.ReadChain(this, b.FirstBlock, stored, stamp);
    if (read && stamp == b.BlobChangeNumber) {
      b.Data = std::move(stored);
      b.Decompress();
      return;
    }
    if (attempt > 0) Raise(OVDB_MEMOCORRUPT);
    // Stale: the owner record tells the BLOB's current chain and stamp.
    if (b.RecordNumber < 1 || b.RecordNumber > GetPhysicalRecordCount()) Raise(OVDB_KEYORRECDELETED);
    TOVDBBuffer* slot = nullptr;
    int tries = 0;
    while (!GetRecordSlot(b.RecordNumber, false, false, slot, 0))
      if (++tries >= kChainAttempts) Raise(OVDB_MEMOCORRUPT);
    const uint8_t* owner = slot->Data();
    const bool same = owner[kRecordStatus] != kRecordDeleted && GetRecordID(owner) == GetRecordID(record);
    const int32_t ref = Reference(f, owner), newStamp = Stamp(f, owner);
    ReleaseRecordSlot(slot);
    if (!same) Raise(OVDB_KEYORRECDELETED);
    SetReference(f, record, ref);
    SetStamp(f, record, newStamp);
    b.FirstBlock = ref;
    b.BlobChangeNumber = newStamp;
  }
}

TOVDBBlobBuffer* TOVDBCursor::NewBlobBuffer(const TOVDBFieldInfo& f, const uint8_t* record, uint8_t mode,
                                            bool releaseAfterWrite) {
  auto* b = new TOVDBBlobBuffer(this);
  try {
    blobs_.Add(b, false);
  } catch (...) {
    delete b;
    throw;
  }
  b->Column = &f;
  b->FirstBlock = Reference(f, record);
  b->RecordNumber = GetSlotLink(record);
  b->OpenMode = mode;
  b->OpenOption = releaseAfterWrite ? 1 : 0;
  b->BlobChangeNumber = Stamp(f, record);
  return b;
}

int32_t TOVDBCursor::OpenBlob(int column, uint8_t* record, bool byTable, bool releaseAfterWrite, uint8_t mode,
                              bool noRequest) {
  if (remote_) {
    const TOVDBFieldInfo& f = BlobColumn(column, byTable);
    // A handle already open is shared as locally.
    if (Reference(f, record) >= 0)
      return RemoteOpenBlob(column, f, record, byTable, releaseAfterWrite, mode, noRequest);
  }
  return OpenBlobIn(column, record, byTable, releaseAfterWrite, mode, true);
}

int32_t TOVDBCursor::OpenBlobIn(int column, uint8_t* record, bool byTable, bool releaseAfterWrite, uint8_t mode,
                                bool bracket) {
  const TOVDBFieldInfo& f = BlobColumn(column, byTable);
  const int32_t ref = Reference(f, record);
  if (ref < 0) {
    auto* shared = static_cast<TOVDBBlobBuffer*>(blobs_.GetObject(-ref));
    if (!shared) Raise(OVDB_INVALIDBLOBOFFSET);
    if (mode == kModeWrite && shared->OpenOption != 0 && !releaseAfterWrite)
      shared->OpenOption = 0;
    else
      shared->IncOpenCount();
    return shared->Size();
  }
  TOVDBBlobBuffer* b = NewBlobBuffer(f, record, mode, releaseAfterWrite);
  try {
    if (bracket)
      InReadBracket([&] { LoadBlob(*b, f, record); });
    else
      LoadBlob(*b, f, record);
    b->OpenCount = 1;
    if (IsTextIndexedField(f.FieldNumber)) b->SaveCopy();
  } catch (...) {
    FreeBlobBuffer(b);
    throw;
  }
  SetReference(f, record, -b->Handle());
  SetNullFlag(f, record, b->Size());
  return b->Size();
}

void TOVDBCursor::FreeBlob(int column, uint8_t* record, bool byTable, uint8_t serverFlag) {
  const TOVDBFieldInfo& f = BlobColumn(column, byTable);
  TOVDBBlobBuffer* b = BlobOfColumn(f, record);
  if (!b) Raise(OVDB_INVALIDBLOBHANDLE);
  b->DecOpenCount();
  if (b->OpenCount > 0) return;
  const auto drop = [&] {
    SetReference(f, record, b->FirstBlock);
    FreeBlobBuffer(b);
  };
  if (remote_) {
    // This side lets go even when the server cannot be told: its cursor
    // frees the rest when it closes.
    try {
      RemoteFreeBlob(column, record, byTable, serverFlag);
    } catch (...) {
      drop();
      throw;
    }
  }
  drop();
}

int32_t TOVDBCursor::ReadBlob(int column, const uint8_t* record, bool byTable, int32_t offset, int32_t count,
                              void* target) {
  const TOVDBFieldInfo& f = BlobColumn(column, byTable);
  TOVDBBlobBuffer* b = BlobOfColumn(f, record);
  if (!b) Raise(OVDB_INVALIDBLOBHANDLE);
  const int64_t size = b->Size();
  if (offset < 0 || count <= 0 || offset >= size) return 0;
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(count, size - offset));
  std::memcpy(target, b->Data.data() + offset, static_cast<size_t>(n));
  return n;
}

void TOVDBCursor::WriteBlob(int column, uint8_t* record, bool byTable, int32_t offset, int32_t count,
                            const void* source) {
  const TOVDBFieldInfo& f = BlobColumn(column, byTable);
  TOVDBBlobBuffer* b = BlobOfColumn(f, record);
  if (!b) Raise(OVDB_INVALIDBLOBHANDLE);
  if (b->OpenMode != kModeWrite || offset < 0 || count < 0) return;
  const int64_t end = static_cast<int64_t>(offset) + count;
  if (end > INT32_MAX) Raise(OVDB_INVALIDBLOBOFFSET);
  b->Modified = true;
  if (end > b->Size()) b->Data.resize(static_cast<size_t>(end), 0);
  if (count > 0) std::memcpy(b->Data.data() + offset, source, static_cast<size_t>(count));
  SetReference(f, record, -b->Handle());
  SetNullFlag(f, record, b->Size());
}

void TOVDBCursor::TruncateBlob(int column, uint8_t* record, bool byTable, int32_t size) {
  const TOVDBFieldInfo& f = BlobColumn(column, byTable);
  TOVDBBlobBuffer* b = BlobOfColumn(f, record);
  if (!b) Raise(OVDB_INVALIDBLOBHANDLE);
  if (b->OpenMode != kModeWrite) return;
  b->Modified = true;
  b->SetSize(size);
  SetNullFlag(f, record, b->Size());
}

int32_t TOVDBCursor::GetBlobSize(int column, const uint8_t* record, bool byTable) {
  const TOVDBFieldInfo& f = BlobColumn(column, byTable);
  TOVDBBlobBuffer* b = BlobOfColumn(f, record);
  if (!b) Raise(OVDB_INVALIDBLOBHANDLE);
  return b->Size();
}

void TOVDBCursor::FreeAllBlobs(bool all, bool noRequest) {
  if (remote_ && !noRequest && isOpen_ && remote_->Handle != 0)
    RemoteCall(REQUEST_FREEALLBLOBS, [&] {
      PutRemoteValue<int32_t>(Frame(), remote_->Handle);
      PutRemoteValue<uint8_t>(Frame(), all);
    });
  int32_t n = 0;
  TOVDBHandleObject* o = nullptr;
  std::vector<TOVDBBlobBuffer*> going;
  while (blobs_.FindNext(n, o)) {
    auto* b = static_cast<TOVDBBlobBuffer*>(o);
    if (all || b->OpenOption != 0) going.push_back(b);
  }
  for (TOVDBBlobBuffer* b : going) FreeBlobBuffer(b);
}

void TOVDBCursor::FreeUnchangedBlobs(uint8_t* record) {
  for (size_t i = 0; i < columns_.size(); ++i) {
    const TOVDBFieldInfo& f = columns_[i];
    if (f.DataType != FIELD_BLOB) continue;
    TOVDBBlobBuffer* b = BlobOfColumn(f, record);
    if (b && (!b->Modified || b->OpenOption != 0)) FreeBlob(static_cast<int>(i + 1), record, false);
  }
}

namespace {

// Every open buffer of the table but the trigger ones.
template <class F>
void ForEachWritableBlob(const TOVDBHandleObjects& blobs, F&& body) {
  int32_t n = 0;
  TOVDBHandleObject* o = nullptr;
  while (blobs.FindNext(n, o)) {
    auto* b = static_cast<TOVDBBlobBuffer*>(o);
    if (b->OpenMode != kModeTrigger) body(*b);
  }
}

}  // namespace

bool TOVDBCursor::BlobOfRecord(const TOVDBBlobBuffer& b, const uint8_t* record) {
  return b.RecordNumber == 0 || b.RecordNumber == GetSlotLink(record);
}

// Only buffers opened on this record or on a new one: a buffer left open on
// another record would otherwise give this one that record's chain.
void TOVDBCursor::UpdateBlobReferences(uint8_t* record, bool takeMissing, bool /*byTable*/) {
  ForEachWritableBlob(blobs_, [&](TOVDBBlobBuffer& b) {
    if (!BlobOfRecord(b, record)) return;
    if (takeMissing && b.FirstBlock == 0)
      b.FirstBlock = std::max(0, Reference(*b.Column, record));
    else
      SetReference(*b.Column, record, b.FirstBlock);
  });
}

void TOVDBCursor::AssignBlobStamps(uint8_t* record, bool /*byTable*/) {
  ForEachWritableBlob(blobs_, [&](TOVDBBlobBuffer& b) {
    if (!b.Modified || !BlobOfRecord(b, record)) return;
    b.BlobChangeNumber = NewBlobChangeNumber();
    SetStamp(*b.Column, record, b.BlobChangeNumber);
  });
}

bool TOVDBCursor::WriteBlobs() {
  std::vector<TOVDBBlobBuffer*> changed;
  ForEachWritableBlob(blobs_, [&](TOVDBBlobBuffer& b) {
    if (b.Modified) changed.push_back(&b);
  });
  for (TOVDBBlobBuffer* b : changed)
    if (b->RecordNumber != changed.front()->RecordNumber) Raise(OVDB_MEMOCORRUPT);
  bool wrote = false;
  TOVDBBlobFile& file = Table().BlobFile();
  for (TOVDBBlobBuffer* b : changed) {
    // The stored form goes into a copy: the buffer keeps its plain bytes for
    // reads and writes that follow.
    std::vector<uint8_t> stored;
    if (b->Size() > 0 && b->Column->Compression > 0)
      stored = GetEngineManager()->CompressBuffer(b->Data.data(), b->Data.size(), b->Column->Compression);
    const std::vector<uint8_t>& bytes = b->Column->Compression > 0 ? stored : b->Data;
    const int32_t size = b->Size() > 0 ? static_cast<int32_t>(bytes.size()) : 0;
    int tries = 0;
    while (!file.WriteChain(this, b->FirstBlock, b->BlobChangeNumber, bytes.data(), size))
      if (++tries >= kChainAttempts) Raise(OVDB_MEMOCORRUPT);
    if (size > 0) wrote = true;
    b->Modified = false;
  }
  return wrote;
}

void TOVDBCursor::TruncateAllBlobs(uint8_t* record) {
  const int count = GetFieldCount();
  for (int n = 1; n <= count; ++n) {
    if (GetTableFieldDefinition(n).DataType != FIELD_BLOB) continue;
    OpenBlobIn(n, record, true, true, kModeWrite, false);
    TruncateBlob(n, record, true, 0);
  }
}

void TOVDBCursor::TakeSlotBlobReferences(const uint8_t* slot, uint8_t* work) {
  for (const TOVDBFieldInfo& f : columns_) {
    if (f.DataType != FIELD_BLOB) continue;
    SetReference(f, work, Reference(f, slot));
    SetStamp(f, work, Stamp(f, slot));
  }
}

void TOVDBCursor::OpenAllBlobsForTrigger(uint8_t* record, bool byTable) {
  const int count = GetFieldCount();
  for (int n = 1; n <= count; ++n)
    if (ColumnOf(n, byTable)->DataType == FIELD_BLOB) OpenBlob(n, record, byTable, false, kModeTrigger);
}

void TOVDBCursor::ReleaseBlobHandles(uint8_t* record, bool byTable) {
  const int count = GetFieldCount();
  for (int n = 1; n <= count; ++n) {
    const TOVDBFieldInfo& f = *ColumnOf(n, byTable);
    if (f.DataType != FIELD_BLOB) continue;
    TOVDBBlobBuffer* b = BlobOfColumn(f, record);
    if (!b) continue;
    b->DecOpenCount();
    if (b->OpenCount > 0) continue;
    SetReference(f, record, b->FirstBlock);
    FreeBlobBuffer(b);
  }
}

// ---- Steps of the record changes ----

bool TOVDBCursor::WriteChangedBlobs(uint8_t* stored) {
  UpdateBlobReferences(stored, true, false);
  AssignBlobStamps(stored, false);
  const bool wrote = WriteBlobs();
  UpdateBlobReferences(stored, false, false);
  FreeAllBlobs(false);
  return wrote;
}

void TOVDBCursor::WriteRecordBlobs(TChange change, uint8_t* stored, int32_t recordNumber) {
  if (GetBlobFieldCount() == 0) return;
  if (change == TChange::Delete) {
    if (!deleteBlobsOpen_) {
      std::vector<uint8_t> work(stored, stored + recordSize_);
      SetSlotLink(recordNumber, work.data());
      TruncateAllBlobs(work.data());
    }
    deleteBlobsOpen_ = false;
  }
  WriteChangedBlobs(stored);
}

void TOVDBCursor::ReleaseBeforeImageBlobs() {
  deleteBlobsOpen_ = false;
  ReleaseBlobHandles(records_[1]->Data(), false);
}

void TOVDBCursor::RemoveRecordBlobsAndWords(uint8_t* stored, int32_t recordNumber, bool words) {
  std::vector<uint8_t> work(stored, stored + recordSize_);
  SetSlotLink(recordNumber, work.data());
  if (GetBlobFieldCount() > 0) TruncateAllBlobs(work.data());
  if (words) RemoveRecordWords(work.data());
  if (GetBlobFieldCount() > 0) WriteChangedBlobs(stored);
}

void TOVDBCursor::CloneRecordBlobs(const uint8_t* source, uint8_t* target) {
  std::vector<uint8_t> from(source, source + recordSize_);
  for (int n = 1; n <= fieldCount_; ++n) {
    const TOVDBFieldInfo& f = GetFieldDefinition(n);
    if (f.DataType != FIELD_BLOB || source[f.Offset] == 0) continue;
    const int32_t size = OpenBlobIn(n, from.data(), false, false, kModeRead, false);
    std::vector<uint8_t> data(static_cast<size_t>(size));
    ReadBlob(n, from.data(), false, 0, size, data.data());
    FreeBlob(n, from.data(), false);
    std::memset(target + f.Offset, 0, 9);
    OpenBlobIn(n, target, false, false, kModeWrite, false);
    WriteBlob(n, target, false, 0, size, data.data());
  }
}

// ---- BLOB values of filter conditions ----

// An open buffer of the record is read as it stands; otherwise the BLOB is
// opened for reading on a copy of the record and released again. A memo
// gets a terminating zero (an empty or NULL memo is the empty text), a
// binary BLOB its bytes only. ByTable: the node's number is the table's.
void TOVDBCursor::ReadBlobForExpression(const TOVDBFieldInfo& f, const uint8_t* record, TOVDBExprToken& column,
                                        bool byTable) {
  const bool memo = f.SubType == SUBTYPE_MEMO;
  auto assign = [&](const uint8_t* data, size_t size) {
    const int32_t n = static_cast<int32_t>(size) + (memo ? 1 : 0);
    if (n > 0) column.SetDataSize(n);
    column.DataSize = n;
    if (size > 0) std::memcpy(column.Value(), data, size);
    if (memo) column.Value()[size] = 0;
  };
  column.IsNull = !record || record[f.Offset] == 0;
  if (column.IsNull) return assign(nullptr, 0);
  if (const TOVDBBlobBuffer* open = BlobOfColumn(f, record)) return assign(open->Data.data(), open->Data.size());
  std::vector<uint8_t> copy(record, record + recordSize_);
  OpenBlobIn(column.FieldNumber, copy.data(), byTable, false, kModeRead, false);
  try {
    const TOVDBBlobBuffer* b = BlobOfColumn(f, copy.data());
    if (b) assign(b->Data.data(), b->Data.size());
    else assign(nullptr, 0);
  } catch (...) {
    FreeBlob(column.FieldNumber, copy.data(), byTable);
    throw;
  }
  FreeBlob(column.FieldNumber, copy.data(), byTable);
}

}  // namespace ov::dbengine
