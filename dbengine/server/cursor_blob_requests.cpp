// The BLOB rows of the main port and the full-text parameters: opening a
// BLOB sends it whole, the other rows read, write, truncate and size the
// server's open buffer, and the changed BLOBs of an append or modify refill
// the buffers the client names.
//
// Every count, size and offset from the client that sizes a buffer is
// checked against the message cap before the buffer is made, and a BLOB
// handle the cursor does not hold is refused (11308).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/storage/blob_buffer.h"
#include "dbengine/core/text/text_utils.h"
#include "dbengine/cursor/blob_column.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/server/server_thread.h"

namespace ov::dbengine::server {

namespace {

// The least bytes of one changed BLOB: handle, flag and size blocks.
constexpr uint64_t kChangedBlobLeast = (4 + 4) + (4 + 1) + (4 + 4);

}  // namespace

void TOVDBServerThread::WriteOpenBlobs(TOVDBMessageWriter& reply, TOVDBCursor& cursor, const uint8_t* record) {
  for (int n = 1; n <= cursor.GetFieldCount(); ++n) {
    const TOVDBFieldInfo& f = cursor.GetFieldDefinition(n);
    if (f.DataType != FIELD_BLOB || blob_column::Reference(f, record) >= 0) continue;
    const TOVDBBlobBuffer* b = cursor.BlobOfRecordColumn(n, record, false);
    const int32_t size = b ? b->Size() : 0;
    reply.PutValue<int32_t>(size);
    if (size > 0) reply.PutBuffer(b->Data.data(), static_cast<uint32_t>(size));
  }
}

void TOVDBServerThread::ReadChangedBlobs(TOVDBCursor& cursor, uint8_t* record) {
  const uint64_t cap = request_.MaxMessageSize();
  const int32_t count = GetValue<int32_t>();
  if (count < 0 || static_cast<uint64_t>(count) * kChangedBlobLeast > cap) engine_.RaiseError(OVDB_REMOTEINVREQUEST);
  struct TChanged {
    TOVDBBlobBuffer* Buffer;
    uint8_t Option;
    std::vector<uint8_t> Data;
  };
  std::vector<TChanged> changed;
  const std::vector<const TOVDBBlobBuffer*> open = cursor.OpenBlobs();
  // All are read before any buffer changes: a bad one refuses the whole.
  for (int32_t i = 0; i < count; ++i) {
    const int32_t handle = GetValue<int32_t>();
    const auto held = std::find_if(open.begin(), open.end(), [&](const TOVDBBlobBuffer* b) { return b->Handle() == handle; });
    if (handle <= 0 || held == open.end()) engine_.RaiseError(OVDB_REMOTEINVREQUEST);
    const uint8_t option = GetValue<uint8_t>();
    const int32_t size = GetValue<int32_t>();
    if (size < 0 || static_cast<uint64_t>(size) > cap) engine_.RaiseError(OVDB_REMOTEINVREQUEST);
    std::vector<uint8_t> data(static_cast<size_t>(size));
    if (size > 0) GetExact(data.data(), static_cast<uint32_t>(size));
    changed.push_back({&cursor.GetBlobBuffer(handle), option, std::move(data)});
  }
  for (TChanged& c : changed) {
    TOVDBBlobBuffer& b = *c.Buffer;
    b.Data = std::move(c.Data);
    b.Modified = true;
    b.OpenOption = c.Option;
    blob_column::SetReference(*b.Column, record, -b.Handle());
    blob_column::SetNullFlag(*b.Column, record, b.Size());
  }
}

bool TOVDBServerThread::ExecuteCursorBlobRequest(uint16_t code, TOVDBServerSession* session) {
  const uint64_t cap = request_.MaxMessageSize();
  // A count or an end past the cap would size a buffer without bound.
  const auto checkSize = [&](int64_t n) {
    if (n < 0 || static_cast<uint64_t>(n) > cap) engine_.RaiseError(OVDB_REMOTEINVREQUEST);
  };
  const auto recordReply = [this](const std::vector<uint8_t>& record) {
    SetReplyCode(0);
    BeginReply();
    PutBuffer(record.data(), static_cast<uint32_t>(record.size()));
    FinishReply();
  };
  switch (code) {
    case REQUEST_OPENBLOB:
    case REQUEST_FREEBLOB:
    case REQUEST_GETBLOB:
    case REQUEST_PUTBLOB:
    case REQUEST_TRUNCATEBLOB:
    case REQUEST_GETBLOBSIZE:
      break;
    case REQUEST_FREEALLBLOBS: {
      TOVDBCursor& cursor = CursorByHandle(session);
      cursor.FreeAllBlobs(GetValue<uint8_t>() != 0, true);
      SetReplyCode(0);
      BeginReply();
      FinishReply();
      return true;
    }
    case REQUEST_TEXTINDEXPARAMS: {
      TOVDBCursor& cursor = CursorByHandle(session);
      const TOVDBLocaleStringList& words = cursor.GetTextIndexStopWords();
      SetReplyCode(0);
      BeginReply();
      PutValue<int32_t>(words.Count());
      for (int i = 0; i < words.Count(); ++i) PutString(words.Strings(i));
      PutString(CharSetToText(cursor.GetTextIndexSpaceChars()));
      PutString(CharSetToText(cursor.GetTextIndexIncludeChars()));
      FinishReply();
      return true;
    }
    default:
      return false;
  }
  // The rows on one BLOB column of a record.
  TOVDBCursor& cursor = CursorByHandle(session);
  const int column = GetValue<uint16_t>();
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  GetExact(record.data(), cursor.GetRecordSize());
  switch (code) {
    case REQUEST_OPENBLOB: {
      const uint8_t mode = GetValue<uint8_t>();
      const bool byTable = GetValue<uint8_t>() != 0;
      // The release mark the client sends after these stays its own.
      const int32_t size = cursor.OpenBlob(column, record.data(), byTable, false, mode);
      const TOVDBBlobBuffer* b = cursor.BlobOfRecordColumn(column, record.data(), byTable);
      if (!b) engine_.RaiseError(OVDB_INVALIDBLOBHANDLE);
      SetReplyCode(0);
      BeginReply();
      PutBuffer(record.data(), cursor.GetRecordSize());
      PutValue<int32_t>(size);
      PutBuffer(b->Data.data(), static_cast<uint32_t>(std::clamp(size, 0, b->Size())));
      FinishReply();
      return true;
    }
    case REQUEST_FREEBLOB:
      cursor.FreeBlob(column, record.data(), GetValue<uint8_t>() != 0);
      SetReplyCode(0);
      BeginReply();
      FinishReply();
      return true;
    case REQUEST_GETBLOB: {
      const int32_t offset = GetValue<int32_t>();
      const int32_t count = GetValue<int32_t>();
      checkSize(count);
      const bool byTable = GetValue<uint8_t>() != 0;
      std::vector<uint8_t> bytes(static_cast<size_t>(count));
      const int32_t n = cursor.ReadBlob(column, record.data(), byTable, offset, count, bytes.data());
      SetReplyCode(0);
      BeginReply();
      PutValue<int32_t>(n);
      PutBuffer(bytes.data(), static_cast<uint32_t>(n));
      FinishReply();
      return true;
    }
    case REQUEST_PUTBLOB: {
      const int32_t offset = GetValue<int32_t>();
      const int32_t size = GetValue<int32_t>();
      checkSize(size);
      checkSize(int64_t{offset} + size);
      std::vector<uint8_t> bytes(static_cast<size_t>(size));
      GetExact(bytes.data(), static_cast<uint32_t>(size));
      const bool byTable = GetValue<uint8_t>() != 0;
      cursor.WriteBlob(column, record.data(), byTable, offset, size, bytes.data());
      recordReply(record);
      return true;
    }
    case REQUEST_TRUNCATEBLOB: {
      const int32_t length = GetValue<int32_t>();
      checkSize(std::max(length, 0));
      cursor.TruncateBlob(column, record.data(), GetValue<uint8_t>() != 0, length);
      recordReply(record);
      return true;
    }
    default: {
      const int32_t size = cursor.GetBlobSize(column, record.data(), GetValue<uint8_t>() != 0);
      SetReplyCode(0);
      BeginReply();
      PutValue<int32_t>(size);
      FinishReply();
      return true;
    }
  }
}

}  // namespace ov::dbengine::server
