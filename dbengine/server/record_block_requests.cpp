// The record block rows of the main port: blocks of rows read from an end,
// a record number, a bookmark or the position; rows refreshed and deleted
// by their bookmarks; a row added or updated from its column values.
//
// A block's count sizes the buffers made for it: count × (record size +
// bookmark size) must fit the message cap first (11308). The column values
// of an add or update, BLOB data included, must be what the message holds
// (15002 otherwise).
#include <algorithm>
#include <cstring>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/server/server_thread.h"

namespace ov::dbengine::server {

namespace {

// Bit numbers of the rights the writing rows need.
constexpr uint8_t kRightInsert = 1;
constexpr uint8_t kRightUpdate = 2;
constexpr uint8_t kRightDelete = 3;

constexpr uint32_t kWireBlobSize = 9;

}  // namespace

bool TOVDBServerThread::ExecuteRecordBlockRequest(uint16_t code, TOVDBServerSession* session) {
  if (code < REQUEST_READNEXTRECORDBLOCK || code > REQUEST_DELETERECORDBLOCK || code % 10 != 0) return false;
  TOVDBCursor& cursor = CursorByHandle(session);
  const uint32_t rs = cursor.GetRecordSize();
  const auto bs = static_cast<uint32_t>(cursor.GetBookmarkSize());
  // The buffers of Count rows, once the cap allows them.
  const auto blockCount = [&]() -> uint32_t {
    const int32_t count = GetValue<int32_t>();
    // The rows, and room for the state and the other blocks of the reply.
    const uint64_t rest = kMessageHeaderSize + kKeyBufferSize + 256;
    if (count < 0 || static_cast<uint64_t>(count) * (rs + bs) + rest > request_.MaxMessageSize())
      engine_.RaiseError(OVDB_REMOTEINVREQUEST);
    return static_cast<uint32_t>(count);
  };
  switch (code) {
    case REQUEST_REFRESHRECORDBLOCK:
    case REQUEST_DELETERECORDBLOCK: {
      if (code == REQUEST_DELETERECORDBLOCK) session->CheckDatabaseRight(cursor.Database().Manager(), kRightDelete);
      const uint32_t n = blockCount();
      std::vector<uint8_t> records(static_cast<size_t>(n) * rs), bookmarks(static_cast<size_t>(n) * bs);
      GetExact(records.data(), n * rs);
      GetExact(bookmarks.data(), n * bs);
      int32_t deleted = 0;
      if (code == REQUEST_REFRESHRECORDBLOCK)
        cursor.RefreshRecordBlock(static_cast<int32_t>(n), records.data(), bookmarks.data());
      else
        cursor.DeleteRecordBlock(static_cast<int32_t>(n), deleted, bookmarks.data(), records.data());
      SetReplyCode(0);
      BeginReply();
      WriteCursorState(reply_, cursor);
      if (code == REQUEST_DELETERECORDBLOCK) PutValue<int32_t>(deleted);
      PutBuffer(records.data(), n * rs);
      if (code == REQUEST_REFRESHRECORDBLOCK) PutBuffer(bookmarks.data(), n * bs);
      FinishReply();
      return true;
    }
    case REQUEST_ADDRECORDBLOCK:
    case REQUEST_UPDATERECORDBLOCK: {
      session->CheckDatabaseRight(cursor.Database().Manager(),
                                  code == REQUEST_ADDRECORDBLOCK ? kRightInsert : kRightUpdate);
      std::vector<uint8_t> record(rs), bookmark(bs);
      GetExact(record.data(), rs);
      GetExact(bookmark.data(), bs);
      std::vector<uint8_t> values(cursor.PackedValuesSize());
      // The BLOBs' bytes, kept until the row is written.
      std::vector<std::vector<uint8_t>> blobs;
      uint8_t* at = values.data();
      for (int n = 1; n <= cursor.GetFieldCount(); ++n) {
        if (cursor.GetFieldDefinition(n).DataType != FIELD_BLOB) {
          GetExact(at, cursor.PackedValueSize(n));
        } else {
          uint8_t head[kWireBlobSize];
          GetExact(head, kWireBlobSize);
          int32_t length = 0;
          std::memcpy(&length, head + 1, 4);
          // The length must be the bytes that follow, and they must be there.
          if (length < 0 || static_cast<uint64_t>(length) + 4 > request_.Remaining())
            engine_.RaiseError(OVDB_UNCOMPRESS);
          std::vector<uint8_t>& data = blobs.emplace_back(static_cast<size_t>(length));
          GetExact(data.data(), static_cast<uint32_t>(length));
          const uint8_t* pointer = data.data();
          at[0] = head[0];
          std::memcpy(at + 1, &length, 4);
          std::memcpy(at + 5, &pointer, sizeof pointer);
        }
        at += cursor.PackedValueSize(n);
      }
      int32_t count = 0;
      if (code == REQUEST_ADDRECORDBLOCK)
        cursor.AddRecordBlock(count, values.data(), bookmark.data(), record.data());
      else
        cursor.UpdateRecordBlock(count, values.data(), bookmark.data(), record.data());
      SetReplyCode(0);
      BeginReply();
      WriteCursorState(reply_, cursor);
      PutValue<int32_t>(count);
      PutBuffer(record.data(), rs);
      PutBuffer(bookmark.data(), bs);
      FinishReply();
      return true;
    }
    default:
      break;
  }
  // The reads.
  int32_t number = 0;
  std::vector<uint8_t> mark(bs);
  bool restore = false;
  if (code == REQUEST_READABSOLUTERECORDBLOCK) number = GetValue<int32_t>();
  if (code == REQUEST_READBOOKMARKRECORDBLOCK) {
    number = GetValue<int32_t>();
    GetExact(mark.data(), bs);
    restore = GetValue<uint8_t>() != 0;
  }
  const uint32_t wanted = blockCount();
  std::vector<uint8_t> records(static_cast<size_t>(wanted) * rs), bookmarks(static_cast<size_t>(wanted) * bs);
  int32_t count = static_cast<int32_t>(wanted);
  uint16_t status = 0;
  switch (code) {
    case REQUEST_READFIRSTRECORDBLOCK:
      status = cursor.ReadFirstRecordBlock(count, records.data(), bookmarks.data());
      break;
    case REQUEST_READNEXTRECORDBLOCK:
      status = cursor.ReadNextRecordBlock(count, records.data(), bookmarks.data());
      break;
    case REQUEST_READPRIORRECORDBLOCK:
      status = cursor.ReadPriorRecordBlock(count, records.data(), bookmarks.data());
      break;
    case REQUEST_READLASTRECORDBLOCK:
      status = cursor.ReadLastRecordBlock(count, records.data(), bookmarks.data());
      break;
    case REQUEST_READABSOLUTERECORDBLOCK:
      status = cursor.ReadAbsoluteRecordBlock(number, count, records.data(), bookmarks.data());
      break;
    default:
      status = cursor.ReadBookmarkRecordBlock(number, mark.data(), restore, count, records.data(), bookmarks.data());
      break;
  }
  const auto n = static_cast<uint32_t>(std::clamp<int32_t>(count, 0, static_cast<int32_t>(wanted)));
  SetReplyCode(0);
  BeginReply();
  PutValue<uint16_t>(status);
  WriteCursorState(reply_, cursor);
  PutValue<int32_t>(static_cast<int32_t>(n));
  PutBuffer(records.data(), n * rs);
  PutBuffer(bookmarks.data(), n * bs);
  FinishReply();
  return true;
}

}  // namespace ov::dbengine::server
