// The remote forms of record blocks: one request per block. A read's reply
// carries the status, the cursor's state and the rows with their bookmarks
// as two blocks; the rows written carry their outcome in their buffers as
// they do locally.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/cursor/cursor.h"

namespace ov::dbengine {

namespace {

// Raised for a count that cannot be true, before that count sizes a copy into a caller's buffer.
[[noreturn]] void RaiseBadReply() { GetEngineManager()->RaiseError(OVDB_UNCOMPRESS); }

// The bytes of a BLOB column's packed value on the wire, before its data:
// presence, length and four bytes of no meaning.
constexpr uint32_t kWireBlobSize = 9;

}  // namespace

void TOVDBCursor::RemoteStepBack() {
  // Reading ahead left the server's cursor past the record shown here, and
  // these requests carry no position: put it back first.
  const uint16_t last = GetLastRequestCode();
  // Only a single-record read forward or backward with bytes still unread leaves the two positions
  // apart; otherwise no request is spent.
  if (KeptBytesLeft() == 0 || (last != REQUEST_GETNEXTRECORD && last != REQUEST_GETPRIORRECORD)) return;
  std::vector<uint8_t> bookmark(static_cast<size_t>(GetBookmarkSize()), 0);
  GetBookmark(bookmark.data());
  // The bookmark of the shown record is already copied, so the kept reply can go before the
  // server's cursor moves.
  remote_->ReplyCopy.clear();
  remote_->KeptPosition = 0;
  RemoteSetToBookmark(bookmark.data(), false, false);
}

// On entry count is the number of rows wanted, and both buffers must have room for that many; on
// return it is the number read. The put function, if given, adds what the particular request needs
// between the handle and the count.
uint16_t TOVDBCursor::RemoteReadBlock(uint16_t code, const std::function<void()>& put, int32_t& count,
                                      uint8_t* records, uint8_t* bookmarks) {
  const int32_t wanted = std::max(count, 0);
  const auto bs = static_cast<uint32_t>(GetBookmarkSize());
  // These two read on from the server's own position, so that position has to be right first.
  if (code == REQUEST_READNEXTRECORDBLOCK || code == REQUEST_READPRIORRECORDBLOCK) RemoteStepBack();
  uint16_t status = 0;
  RemoteCall(
      code,
      [&] {
        PutRemoteValue<int32_t>(Frame(), remote_->Handle);
        if (put) put();
        PutRemoteValue<int32_t>(Frame(), wanted);
      },
      [&] {
        TOVDBRemoteRequestFrame& f = Frame();
        status = GetRemoteValue<uint16_t>(f);
        ReadCursorState();
        const int32_t n = GetRemoteValue<int32_t>(f);
        // The buffers are sized for the wanted rows, so a larger count would write past their
        // ends.
        if (n < 0 || n > wanted) RaiseBadReply();
        GetExact(records, static_cast<uint32_t>(n) * recordSize_);
        GetExact(bookmarks, static_cast<uint32_t>(n) * bs);
        count = n;
      });
  // The unused tail is zeroed: with 10 rows wanted and 4 read, rows 4 to 9 become zeros in both
  // buffers.
  std::memset(records + static_cast<size_t>(count) * recordSize_, 0, static_cast<size_t>(wanted - count) * recordSize_);
  std::memset(bookmarks + static_cast<size_t>(count) * bs, 0, static_cast<size_t>(wanted - count) * bs);
  return status;
}

// Writes one row from packed field values. The record and the bookmark go out with the request and
// are overwritten from the reply, whether the count that comes back is 0 or 1.
void TOVDBCursor::RemoteWriteBlock(uint16_t code, int32_t& count, const uint8_t* values, uint8_t* bookmark,
                                   uint8_t* record) {
  const auto bs = static_cast<uint32_t>(GetBookmarkSize());
  RemoteCall(
      code,
      [&] {
        TOVDBRemoteRequestFrame& f = Frame();
        PutRemoteValue<int32_t>(f, remote_->Handle);
        const std::vector<uint8_t> sent = ServerRecord(record);
        f.PutBuffer(sent.data(), recordSize_);
        f.PutBuffer(bookmark, bs);
        const uint8_t* at = values;
        for (int n = 1; n <= fieldCount_; ++n) {
          if (GetFieldDefinition(n).DataType != FIELD_BLOB) {
            f.PutBuffer(at, PackedValueSize(n));
          } else {
            int32_t length = 0;
            const uint8_t* data = nullptr;
            // A BLOB's packed value holds a presence byte, a length at offset 1 and a pointer at
            // offset 5. They are copied out bytewise because these offsets are not aligned.
            std::memcpy(&length, at + 1, 4);
            std::memcpy(&data, at + 5, sizeof data);
            // An absent value, a negative length or a null pointer sends no data, yet the empty
            // block still goes out, so each BLOB column takes two blocks.
            if (at[0] == 0 || length < 0 || !data) length = 0;
            // The pointer means nothing to the server, so its place stays zero. A present BLOB of
            // 300 bytes sends 1, 300 and four zeros, then its 300 bytes.
            uint8_t head[kWireBlobSize] = {at[0]};
            std::memcpy(head + 1, &length, 4);
            f.PutBuffer(head, kWireBlobSize);
            f.PutBuffer(data, static_cast<uint32_t>(length));
          }
          // Steps by the local packed size, which for a BLOB is not the number of bytes sent.
          at += PackedValueSize(n);
        }
      },
      [&] {
        TOVDBRemoteRequestFrame& f = Frame();
        ReadCursorState();
        const int32_t n = GetRemoteValue<int32_t>(f);
        if (n < 0 || n > 1) RaiseBadReply();
        GetExact(record, recordSize_);
        GetExact(bookmark, bs);
        count = n;
      });
}

// Sends a block of rows with their bookmarks and reads the same number back over them. The reply
// repeats no row count, so the optional pointers must match the request code: each one given makes
// the reader expect that part.
void TOVDBCursor::RemoteRowsBlock(uint16_t code, int32_t count, int32_t* deleted, uint8_t* records,
                                  const uint8_t* bookmarks, uint8_t* bookmarksOut) {
  const uint32_t n = static_cast<uint32_t>(std::max(count, 0));
  const auto bs = static_cast<uint32_t>(GetBookmarkSize());
  RemoteCall(
      code,
      [&] {
        TOVDBRemoteRequestFrame& f = Frame();
        PutRemoteValue<int32_t>(f, remote_->Handle);
        PutRemoteValue<int32_t>(f, static_cast<int32_t>(n));
        f.PutBuffer(records, n * recordSize_);
        f.PutBuffer(bookmarks, n * bs);
      },
      [&] {
        TOVDBRemoteRequestFrame& f = Frame();
        ReadCursorState();
        if (deleted) {
          const int32_t gone = GetRemoteValue<int32_t>(f);
          // Negative counts are refused before the unsigned comparison, and no more rows can be
          // gone than were sent.
          if (gone < 0 || static_cast<uint32_t>(gone) > n) RaiseBadReply();
          *deleted = gone;
        }
        GetExact(records, n * recordSize_);
        if (bookmarksOut) GetExact(bookmarksOut, n * bs);
      });
}

}  // namespace ov::dbengine
