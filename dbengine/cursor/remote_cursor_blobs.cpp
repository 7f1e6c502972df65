// The remote forms of BLOBs and of the full-text parameters. A BLOB comes
// whole in the reply of its open request and lives in a buffer of this
// cursor, so reads and writes never cross the wire; changed buffers travel
// with the append or modify of their record. The buffer keeps the server's
// handle of its twin: in every record sent the column names that handle.
#include <cstring>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/text/text_utils.h"
#include "dbengine/cursor/blob_column.h"
#include "dbengine/cursor/cursor.h"

namespace ov::dbengine {

using namespace blob_column;

namespace {

constexpr uint8_t kModeWrite = 2;
constexpr uint8_t kModeTrigger = 3;

[[noreturn]] void RaiseBadReply() { GetEngineManager()->RaiseError(OVDB_UNCOMPRESS); }

}  // namespace

std::vector<uint8_t> TOVDBCursor::ServerRecord(const uint8_t* record) {
  std::vector<uint8_t> copy(record, record + recordSize_);
  for (const TOVDBFieldInfo& f : columns_) {
    if (f.DataType != FIELD_BLOB) continue;
    if (const TOVDBBlobBuffer* b = BlobOfColumn(f, record)) SetReference(f, copy.data(), -b->RemoteHandle);
  }
  return copy;
}

int32_t TOVDBCursor::RemoteOpenBlob(int column, const TOVDBFieldInfo& f, uint8_t* record, bool byTable,
                                    bool releaseAfterWrite, uint8_t mode, bool noRequest) {
  std::vector<uint8_t> returned(record, record + recordSize_);
  std::vector<uint8_t> data;
  // The size and the bytes, from the live reply; the block as the reply
  // holds it, so that a size from the peer sizes nothing.
  const auto readData = [&] {
    const int32_t size = GetRemoteValue<int32_t>(Frame());
    if (size < 0) RaiseBadReply();
    if (size == 0) return;
    std::string bytes;
    Frame().GetString(bytes);
    if (bytes.size() != static_cast<size_t>(size)) RaiseBadReply();
    data.assign(bytes.begin(), bytes.end());
  };
  if (noRequest) {
    readData();
  } else {
    RemoteCall(
        REQUEST_OPENBLOB,
        [&] {
          TOVDBRemoteRequestFrame& fr = Frame();
          PutRemoteValue<int32_t>(fr, remote_->Handle);
          PutRemoteValue<uint16_t>(fr, static_cast<uint16_t>(column));
          const std::vector<uint8_t> sent = ServerRecord(record);
          fr.PutBuffer(sent.data(), recordSize_);
          PutRemoteValue<uint8_t>(fr, mode);
          PutRemoteValue<uint8_t>(fr, byTable);
          PutRemoteValue<uint8_t>(fr, releaseAfterWrite);
        },
        [&] {
          GetExact(returned.data(), recordSize_);
          readData();
        });
  }
  const int32_t serverRef = Reference(f, returned.data());
  if (!noRequest && serverRef >= 0) RaiseBadReply();
  TOVDBBlobBuffer* b = NewBlobBuffer(f, record, mode, releaseAfterWrite);
  // A stale BLOB was reloaded by the server with the record's new stamp.
  b->BlobChangeNumber = Stamp(f, returned.data());
  b->RemoteHandle = -serverRef;
  b->Data = std::move(data);
  b->OpenCount = 1;
  SetStamp(f, record, b->BlobChangeNumber);
  SetReference(f, record, -b->Handle());
  SetNullFlag(f, record, b->Size());
  return b->Size();
}

void TOVDBCursor::RemoteFreeBlob(int column, const uint8_t* record, bool byTable, uint8_t serverFlag) {
  RemoteCall(REQUEST_FREEBLOB, [&] {
    TOVDBRemoteRequestFrame& fr = Frame();
    PutRemoteValue<int32_t>(fr, remote_->Handle);
    PutRemoteValue<uint16_t>(fr, static_cast<uint16_t>(column));
    const std::vector<uint8_t> sent = ServerRecord(record);
    fr.PutBuffer(sent.data(), recordSize_);
    PutRemoteValue<uint8_t>(fr, byTable);
    PutRemoteValue<uint8_t>(fr, serverFlag);
  });
}

namespace {

// The buffers an append or modify writes back: the changed ones but the
// trigger ones, in handle order.
std::vector<TOVDBBlobBuffer*> ChangedBlobs(const std::vector<const TOVDBBlobBuffer*>& open) {
  std::vector<TOVDBBlobBuffer*> out;
  for (const TOVDBBlobBuffer* b : open)
    if (b->Modified && b->OpenMode != kModeTrigger) out.push_back(const_cast<TOVDBBlobBuffer*>(b));
  return out;
}

}  // namespace

void TOVDBCursor::PutChangedBlobs() {
  TOVDBRemoteRequestFrame& fr = Frame();
  const std::vector<TOVDBBlobBuffer*> changed = ChangedBlobs(OpenBlobs());
  PutRemoteValue<int32_t>(fr, static_cast<int32_t>(changed.size()));
  for (const TOVDBBlobBuffer* b : changed) {
    PutRemoteValue<int32_t>(fr, b->RemoteHandle);
    PutRemoteValue<uint8_t>(fr, b->OpenOption);
    PutRemoteValue<int32_t>(fr, b->Size());
    if (b->Size() > 0) fr.PutBuffer(b->Data.data(), static_cast<uint32_t>(b->Size()));
  }
}

void TOVDBCursor::ChangedBlobsWritten() {
  for (TOVDBBlobBuffer* b : ChangedBlobs(OpenBlobs())) b->Modified = false;
  // The server let its marked twins go with the write.
  FreeAllBlobs(false, true);
}

void TOVDBCursor::ReadClonedBlobs(uint8_t* record) {
  // Each BLOB column that names a buffer of the server's copy, in column
  // order: the server writes them in the same order.
  for (size_t i = 0; i < columns_.size(); ++i) {
    const TOVDBFieldInfo& f = columns_[i];
    if (f.DataType != FIELD_BLOB || Reference(f, record) >= 0) continue;
    const int32_t serverRef = Reference(f, record);
    // The copy is a new record: its BLOBs have no chain yet.
    SetReference(f, record, 0);
    RemoteOpenBlob(static_cast<int>(i + 1), f, record, false, false, kModeWrite, true);
    TOVDBBlobBuffer* b = BlobOfColumn(f, record);
    b->RemoteHandle = -serverRef;
    // Written on the server's side: it goes back with the append.
    b->Modified = true;
  }
}

// ---- Full-text parameters ----

void TOVDBCursor::PutTextIndexParams(const std::vector<std::string>* stopWords, const TOVDBCharSet& spaceChars,
                                     const TOVDBCharSet& includeChars) {
  TOVDBRemoteRequestFrame& fr = Frame();
  PutRemoteValue<int32_t>(fr, stopWords ? static_cast<int32_t>(stopWords->size()) : -1);
  if (stopWords)
    for (const std::string& w : *stopWords) fr.PutString(w);
  fr.PutString(CharSetToText(spaceChars));
  fr.PutString(CharSetToText(includeChars));
}

void TOVDBCursor::GetTextIndexParams() {
  TOVDBRemoteRequestFrame& fr = Frame();
  const int32_t count = GetRemoteValue<int32_t>(fr);
  if (count < -1) RaiseBadReply();
  stopWords_.Clear();
  stopWords_.SetLocale(locale_);
  // Each word is at least its length word: a count past the reply's end
  // runs out at the first missing block.
  std::string word;
  for (int32_t i = 0; i < count; ++i) {
    fr.GetString(word);
    stopWords_.Add(word);
  }
  std::string text;
  fr.GetString(text);
  spaceChars_ = TextToCharSet(text);
  fr.GetString(text);
  includeChars_ = TextToCharSet(text);
}

void TOVDBCursor::RemoteLoadTextIndexParams() {
  RemoteCall(
      REQUEST_TEXTINDEXPARAMS, [&] { PutRemoteValue<int32_t>(Frame(), remote_->Handle); },
      [&] { GetTextIndexParams(); });
}

}  // namespace ov::dbengine
