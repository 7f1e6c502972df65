// The cursor's header values, the system part of record buffers, record
// slots and BLOB blocks: thin operations over the table manager's files.
//
// System part of a record buffer (data_file.h): status byte (1 = deleted),
// slot link (next free slot of a deleted record, own number of a live one),
// RecordID, 16-byte record hash. Counters wrap from 2147483647 to 1.
#include <cstring>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/storage/blob_file.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/cursor/cursor.h"

namespace ov::dbengine {

void TOVDBCursor::GetRecordHash(const uint8_t* record, uint8_t* hash16) {
  std::memcpy(hash16, record + kRecordHashOffset, 16);
}

void TOVDBCursor::SetRecordHash(const uint8_t* hash16, uint8_t* record) {
  std::memcpy(record + kRecordHashOffset, hash16, 16);
}

// The second int32 of a BLOB column's reference, after its null byte and
// the 4-byte block number.
int32_t TOVDBCursor::GetBlobRevision(int column, const uint8_t* record, bool tableColumn) {
  const TOVDBFieldInfo* f = ColumnOf(column, tableColumn);
  if (!f || f->DataType != FIELD_BLOB) Raise(OVDB_NOTABLOB, std::to_string(column));
  int32_t v;
  std::memcpy(&v, record + f->Offset + 5, 4);
  return v;
}

void TOVDBCursor::SetBlobRevision(int column, uint8_t* record, bool tableColumn, int32_t value) {
  const TOVDBFieldInfo* f = ColumnOf(column, tableColumn);
  if (!f || f->DataType != FIELD_BLOB) Raise(OVDB_NOTABLOB, std::to_string(column));
  std::memcpy(record + f->Offset + 5, &value, 4);
}

// ---- Header values ----

TOVDBDataHeader TOVDBCursor::GetDataHeader() {
  if (table_ || (remote_ && remote_->Table)) return Data().GetHeader();
  if (remote_) return RemoteGetDataHeader();
  if (TOVDBDataHeader old{}; ReadOldClosedDataHeader(old)) return old;
  // A closed cursor reads the header of the named table without counting
  // as one of its users.
  TOVDBTableManager& t = database_.OpenTable(tableName_, GetMessageTableName(), true, true, true, Temporary, false);
  const TOVDBDataHeader h = t.DataFile().GetHeader();
  database_.CloseTable(t, false, true);
  return h;
}

int32_t TOVDBCursor::GetLastAutoIncValue() { return GetDataHeader().LastAutoIncValue; }

void TOVDBCursor::SetLastAutoIncValue(int32_t value) { Data().SetLastAutoIncValue(value); }

int32_t TOVDBCursor::GetLastRecordID() { return Data().LastRecordID(); }

void TOVDBCursor::SetLastRecordID(int32_t value) { Data().SetLastRecordID(value); }

int32_t TOVDBCursor::NewRecordID() { return Data().NextRecordID(); }

int32_t TOVDBCursor::NewBlobChangeNumber() { return Data().NextBlobChangeNumber(); }

int32_t TOVDBCursor::GetBlobBlockSize() { return GetDataHeader().BlobBlockSize; }

int32_t TOVDBCursor::GetIndexPageSize() { return GetDataHeader().IndexPageSize; }

uint32_t TOVDBCursor::GetLocaleID() { return GetDataHeader().LocaleID; }

int16_t TOVDBCursor::GetUserMajorVersion() { return GetDataHeader().UserMajorVersion; }

bool TOVDBCursor::InTransaction() const { return table_ && table_->InTransaction(); }

// ---- Record slots ----

std::unique_ptr<TOVDBBuffer> TOVDBCursor::NewRecordBuffer() { return Data().NewBuffer(); }

bool TOVDBCursor::GetRecordSlot(int32_t number, bool readAhead, bool stamp, TOVDBBuffer*& buffer, int direction) {
  buffer = nullptr;
  TOVDBDataFile& data = Data();
  // Only a slot of the file: the cache would append a new one for the number
  // after the last.
  if (number < 1 || number > data.BufferCount()) data.RaiseBuffersCorrupt();
  TOVDBBuffer* b = nullptr;
  if (!data.GetBuffer(this, 0, b, direction, readAhead, number)) return false;
  if (stamp && !NoFreeChain && !keepSlotLinks_ && b->Data()[kRecordStatus] != kRecordDeleted)
    SetSlotLink(number, b->Data());
  FitSlotToRecordSize(*b);
  buffer = b;
  return true;
}

// Room for the cursor's computed columns behind the stored record, which
// alone goes to the file.
void TOVDBCursor::FitSlotToRecordSize(TOVDBBuffer& slot) const {
  if (slot.DataSize() < recordSize_) slot.SetDataSize(recordSize_);
}

void TOVDBCursor::ReleaseRecordSlot(TOVDBBuffer* buffer) { Data().ReleaseBuffer(buffer); }

bool TOVDBCursor::AllocateRecordSlot(TOVDBBuffer*& buffer) {
  if (!Data().AllocateRecord(this, buffer)) return false;
  FitSlotToRecordSize(*buffer);
  return true;
}

void TOVDBCursor::FreeRecordSlot(TOVDBBuffer& buffer) { Data().FreeRecord(buffer, NoFreeChain); }

int32_t TOVDBCursor::GetFreeSlotHead() const { return Data().FirstFreeOrNextRecord(); }

void TOVDBCursor::SetFreeSlotHead(int32_t value) {
  TOVDBDataFile& data = Data();
  // The never-used slot stands for an empty chain.
  data.SetNextFreeRecord(value == data.Header().NextRecordNumber ? 0 : value);
}

// ---- BLOB blocks ----

bool TOVDBCursor::GetBlobBlock(int32_t number, bool readAhead, TOVDBBlock*& block, int32_t blocksWanted) {
  block = nullptr;
  TOVDBBlobFile& blob = Table().BlobFile();
  if (number < 1 || number > blob.BufferCount()) blob.RaiseBuffersCorrupt();
  blobBlocksWanted_ = blocksWanted < 1 ? 1 : blocksWanted;
  TOVDBBuffer* b = nullptr;
  const bool ok = blob.GetBuffer(this, 0, b, kDirectionForward, readAhead, number);
  blobBlocksWanted_ = 1;
  if (!ok) return false;
  block = static_cast<TOVDBBlock*>(b);
  return true;
}

void TOVDBCursor::ReleaseBlobBlock(TOVDBBlock* block) { Table().BlobFile().ReleaseBuffer(block); }

bool TOVDBCursor::AllocateBlobBlock(TOVDBBlock*& block) { return Table().BlobFile().TakeBlock(this, block); }

int32_t TOVDBCursor::GetFreeBlockHead() const { return Table().BlobFile().FirstFreeOrNextBlock(); }

void TOVDBCursor::SetFreeBlockHead(int32_t value) {
  TOVDBBlobFile& blob = Table().BlobFile();
  blob.SetFirstFreeBlock(value == blob.Header().NextBlockNumber ? 0 : value);
}

}  // namespace ov::dbengine
