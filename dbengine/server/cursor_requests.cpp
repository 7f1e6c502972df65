// The cursor rows of the main port: creating, opening, closing and freeing
// a client's cursors, moving them, reading ahead, changing records,
// searches, ranges, flushing and locks; and the reply blocks that describe
// tables and cursors.
//
// Every count from the client that sizes a reply is checked against the
// message cap before anything is reserved, and every record, key and
// bookmark block must have its exact size (15002 otherwise).
#include <algorithm>
#include <cstring>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/storage/blob_buffer.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/remote_columns.h"
#include "dbengine/server/server_config.h"
#include "dbengine/server/server_thread.h"

namespace ov::dbengine::server {

namespace {

// Bit numbers of the rights a row needs.
constexpr uint8_t kRightRead = 0;
constexpr uint8_t kRightInsert = 1;
constexpr uint8_t kRightUpdate = 2;
constexpr uint8_t kRightDelete = 3;

// The bytes of the state block for a bookmark size.
uint32_t StateBlockSize(int32_t bookmarkSize) {
  // Sums the blocks WriteCursorState sends, each value behind four bytes of its own: five 4-byte
  // numbers, one of 8 bytes, one more of 4, the bookmark and two flags. A bookmark of 20 bytes
  // gives 40 + 12 + 8 + 24 + 10 = 94. The read-ahead cap check rests on this sum, so a field added
  // to the state must be added here too. A negative bookmark size counts as 0 and cannot wrap to a
  // huge unsigned number.
  return 5 * (4 + 4) + (4 + 8) + (4 + 4) + (4 + static_cast<uint32_t>(std::max(bookmarkSize, 0))) + 2 * (4 + 1);
}

// Rights are checked against the database the cursor was created on, so the client does not name a
// database again when it opens or changes one.
TOVDBDatabaseManager* DatabaseOf(TOVDBCursor& cursor) { return cursor.Database().Manager(); }

}  // namespace

// ---- Reply blocks ----

void TOVDBServerThread::WriteCursorState(TOVDBMessageWriter& reply, TOVDBCursor& cursor) {
  TOVDBRemoteCursorStateBlock s;
  s.RecordNumber = cursor.GetRecordNumber();
  s.PhysicalRecordNumber = cursor.GetPhysicalRecordNumber();
  s.RecordCount = cursor.GetRecordCount();
  s.PhysicalRecordCount = cursor.GetPhysicalRecordCount();
  s.LastAutoIncValue = cursor.GetLastAutoIncValue();
  s.LastUpdated = cursor.GetLastUpdated();
  s.TotalRecordCount = cursor.GetTotalRecordCount();
  // GetBookmark writes through a bare pointer, so the block must have its full size before the
  // call.
  s.Bookmark.assign(static_cast<size_t>(cursor.GetBookmarkSize()), 0);
  cursor.GetBookmark(s.Bookmark.data());
  s.BOF = cursor.BOF();
  s.EOF_ = cursor.EOF_();
  WriteCursorStateBlock(reply, s);
}

// Writes, in this order: two flags, the data header, the password for peers from 41600 on, one
// descriptor for each field, the index header and its descriptors, and the BLOB header. The blocks
// carry no names, so the reader depends on this order and on the counts inside the two headers.
void TOVDBServerThread::WriteTableDescription(TOVDBMessageWriter& reply, TOVDBCursor& cursor, bool readOnly,
                                              int64_t peerVersion) {
  TOVDBTableManager& table = *cursor.TableManager();
  reply.PutValue<uint8_t>(readOnly ? 1 : 0);
  reply.PutValue<uint8_t>(table.NoLocks() ? 1 : 0);
  const TOVDBDataHeader header = table.DataFile().GetHeader();
  reply.PutBuffer(&header, sizeof header);
  // Only the password this session gave opens the table here: another
  // session's never travels.
  if (peerVersion >= 41600) reply.PutString(cursor.GetTablePassword());
  for (int n = 1; n <= header.FieldCount; ++n) {
    const TOVDBFieldInfo* f = table.DataFile().FieldByPosition(n);
    // The stored image alone: nothing of this process's memory travels.
    TOVDBFieldDescriptor d{};
    // The cast cuts the field's record down to its descriptor part. A position without a field
    // still sends a zeroed descriptor, so the number of blocks stays equal to the header's
    // FieldCount.
    if (f) d = static_cast<const TOVDBFieldDescriptor&>(*f);
    reply.PutBuffer(&d, sizeof d);
  }
  const TOVDBIndexFile& index = table.IndexFile();
  const TOVDBIndexHeader indexHeader = index.GetHeader();
  reply.PutBuffer(&indexHeader, kTableHeaderSize);
  // The upper bound is included: with two secondary indexes the descriptors 0, 1 and 2 go out,
  // three in all. The text index's descriptor follows them on its own.
  for (int i = 0; i <= index.SecondaryIndexCount(); ++i) reply.PutBuffer(&index.Descriptor(i), kFieldDescriptorSize);
  reply.PutBuffer(&index.Descriptor(kTextIndex), kFieldDescriptorSize);
  const TOVDBBlobHeader blob = table.BlobFile().GetHeader();
  reply.PutBuffer(&blob, sizeof blob);
}

// The four flags follow the handle and the name as single bytes in the fixed order Exclusive,
// Temporary, ResultTable, SourceOrder. Reordering the list changes the wire format.
void TOVDBServerThread::WriteCursorIdentity(TOVDBMessageWriter& reply, TOVDBCursor& cursor) {
  reply.PutValue<int32_t>(cursor.Handle());
  reply.PutString(cursor.TableName());
  for (bool flag : {cursor.Exclusive, cursor.Temporary, cursor.ResultTable, cursor.SourceOrder})
    reply.PutValue<uint8_t>(flag ? 1 : 0);
}

// The count goes first, then one image for each column. A calculated column's expression comes
// directly after its own image, not in a block at the end, so a reader must take images and
// expressions in turn.
void TOVDBServerThread::WriteColumnDefinitions(TOVDBMessageWriter& reply, TOVDBCursor& cursor,
                                               int64_t clientVersion) {
  reply.PutValue<uint16_t>(cursor.GetFieldCount());
  for (int n = 1; n <= cursor.GetFieldCount(); ++n) {
    const TOVDBFieldInfo& column = cursor.GetFieldDefinition(n);
    const TOVDBFieldDescriptor image = ColumnWireImage(column);
    reply.PutBuffer(&image, sizeof image);
    if (column.Calculated) WriteColumnExpression(reply, column, clientVersion);
  }
}

// ---- Request pieces ----

TOVDBCursor& TOVDBServerThread::CursorByHandle(TOVDBServerSession* session, bool closed) {
  // Each call takes the next four bytes of the request as the handle, so it must stand where the
  // wire has one. The cast gives null both for an unknown handle and for an object of another
  // kind, and both are refused alike. Rows that work on a cursor not yet open pass true for
  // closed.
  auto* cursor = dynamic_cast<TOVDBCursor*>(session->CursorByHandle(GetValue<int32_t>()));
  if (cursor == nullptr || (!closed && !cursor->IsOpen())) engine_.RaiseError(OVDB_REMOTEINVREQUEST);
  return *cursor;
}

// Raises unless the block held exactly width bytes to give, so a caller never goes on with a
// partly filled record, key or bookmark. The destination must have room for width bytes.
void TOVDBServerThread::GetExact(void* destination, uint32_t width) {
  if (GetBuffer(destination, width) != width) engine_.RaiseError(OVDB_UNCOMPRESS);
}

// Takes the client's bookmark and its two end flags and moves the server's cursor there before the
// row does its work. The length expected is the cursor's present bookmark size, so this must run
// before the row changes the index.
void TOVDBServerThread::ReadPosition(TOVDBCursor& cursor) {
  std::vector<uint8_t> bookmark(static_cast<size_t>(cursor.GetBookmarkSize()), 0);
  GetExact(bookmark.data(), static_cast<uint32_t>(bookmark.size()));
  const bool bof = GetValue<uint8_t>() != 0;
  const bool eof = GetValue<uint8_t>() != 0;
  cursor.SyncPosition(bookmark.data(), bof, eof);
}

// Called after the cursor's operation has returned: the state then shows the new position, and an
// operation that raises has not begun a success reply.
void TOVDBServerThread::ReplyCursorState(TOVDBCursor& cursor) {
  SetReplyCode(0);
  BeginReply();
  WriteCursorState(reply_, cursor);
  FinishReply();
}

// ---- The rows ----

bool TOVDBServerThread::ExecuteCursorRequest(uint16_t code, TOVDBServerSession* session) {
  const auto emptyReply = [this] {
    SetReplyCode(0);
    BeginReply();
    FinishReply();
  };
  const auto byteReply = [this](bool value) {
    SetReplyCode(0);
    BeginReply();
    PutValue<uint8_t>(value ? 1 : 0);
    FinishReply();
  };
  // Found, the state, and the record when it was wanted.
  const auto searchReply = [this](TOVDBCursor& cursor, bool found, const std::vector<uint8_t>* record) {
    // The state is written whether or not the key was found. The record block depends only on the
    // client having asked for it, so a failed search with a record wanted still sends a full-size
    // block.
    SetReplyCode(0);
    BeginReply();
    PutValue<uint8_t>(found ? 1 : 0);
    WriteCursorState(reply_, cursor);
    if (record) PutBuffer(record->data(), cursor.GetRecordSize());
    FinishReply();
  };
  switch (code) {
    case REQUEST_CREATECURSOR: {
      TOVDBDatabaseManager* database = GetDatabase(session);
      // The new cursor is not opened here: the client gets a handle and opens the cursor with a
      // request of its own. That is why the open, close and free rows accept a closed one.
      auto* cursor = new TOVDBCursor(*database);
      try {
        const int32_t handle = session->AddCursor(cursor);
        SetReplyCode(0);
        BeginReply();
        PutValue<int32_t>(handle);
        FinishReply();
      } catch (...) {
        // Until the reply is finished the client may not know the handle and could not free the
        // cursor. Any failure therefore takes it out of the session first and deletes it
        // afterwards, so that the session is not left with a pointer to freed memory.
        session->RemoveCursor(cursor);
        delete cursor;
        throw;
      }
      return true;
    }
    case REQUEST_OPENCURSOR: {
      TOVDBCursor& cursor = CursorByHandle(session, true);
      TOVDBDatabaseManager* database = DatabaseOf(cursor);
      // The right to read comes before everything else, so a refused open leaves the cursor's name
      // and flags as they were.
      session->CheckDatabaseRight(database, kRightRead);
      const std::string name = GetString();
      const bool exclusive = GetValue<uint8_t>() != 0;
      const bool readOnly = GetValue<uint8_t>() != 0;
      // An open cursor is refused before its table name and modes are overwritten, since those
      // belong to the table it has open.
      if (cursor.IsOpen()) engine_.RaiseError(OVDB_REMOTEINVREQUEST);
      cursor.SetTableName(name);
      cursor.Exclusive = exclusive;
      cursor.ReadOnly = readOnly;
      // A password callback may serve nested requests meanwhile: none of
      // them may free this cursor.
      MarkBusy(TOVDBHandleKind::Cursor, static_cast<uint32_t>(cursor.Handle()));
      try {
        cursor.Open();
      } catch (...) {
        // The mark has to come off on the failing path as well, or the handle would stay busy
        // after the request has ended.
        UnmarkBusy(TOVDBHandleKind::Cursor, static_cast<uint32_t>(cursor.Handle()));
        throw;
      }
      UnmarkBusy(TOVDBHandleKind::Cursor, static_cast<uint32_t>(cursor.Handle()));
      const auto writes = [&](uint8_t right) {
        // Turns the raised refusal of a right into an answer, because lacking a write right must
        // not fail an open that may read. Errors of other types still pass through.
        try {
          session->CheckDatabaseRight(database, right);
          return true;
        } catch (const EOVDBEngineError&) {
          return false;
        }
      };
      // One of the three rights is enough to keep the cursor writable. A user who may only insert
      // gets a writable cursor, and the append, modify and delete rows each check their own right
      // again.
      const bool mayWrite = writes(kRightInsert) || writes(kRightUpdate) || writes(kRightDelete);
      if (!mayWrite) cursor.ReadOnly = true;
      SetReplyCode(0);
      BeginReply();
      // The description goes out only while this is the table's single opening. With a second
      // cursor on the table the count is 2, and the reply starts directly with the cursor state.
      if (cursor.TableManager()->OpenCount() == 1)
        WriteTableDescription(reply_, cursor, !mayWrite || cursor.TableManager()->ReadOnly(), clientVersion_.load());
      WriteCursorState(reply_, cursor);
      PutValue<uint8_t>(static_cast<uint8_t>(cursor.ActiveIndex()));
      FinishReply();
      return true;
    }
    case REQUEST_CLOSECURSOR:
      // Accepts a closed cursor, so a client that closes twice is not refused by the handle
      // lookup.
      CursorByHandle(session, true).Close(false);
      emptyReply();
      return true;
    case REQUEST_FREECURSOR: {
      TOVDBCursor& cursor = CursorByHandle(session, true);
      // A statement's result cursor goes with its statement.
      if (cursor.StatementOwned) engine_.RaiseError(OVDB_REMOTEINVREQUEST);
      // The session must let go of the cursor before it is deleted, as it would otherwise keep a
      // pointer to freed memory. The handle is of no use after this.
      session->RemoveCursor(&cursor);
      delete &cursor;
      emptyReply();
      return true;
    }
    case REQUEST_SETTOBEGIN:
    case REQUEST_SETTOEND: {
      // No client position is read here: the move goes to an end of the cursor and does not depend
      // on where the client stood.
      TOVDBCursor& cursor = CursorByHandle(session);
      if (code == REQUEST_SETTOBEGIN)
        cursor.SetToBegin();
      else
        cursor.SetToEnd();
      ReplyCursorState(cursor);
      return true;
    }
    case REQUEST_SETTORECNO: {
      TOVDBCursor& cursor = CursorByHandle(session);
      cursor.SetToRecordNumber(GetValue<int32_t>());
      ReplyCursorState(cursor);
      return true;
    }
    case REQUEST_SETINDEXNAME: {
      TOVDBCursor& cursor = CursorByHandle(session);
      // The position comes first on the wire and is measured with the bookmark size in force
      // before the index changes. The state in the reply is written after the change, with the
      // size the cursor has then.
      ReadPosition(cursor);
      cursor.SetIndexName(GetString());
      ReplyCursorState(cursor);
      return true;
    }
    case REQUEST_REFRESH:
    case REQUEST_RESETRANGE: {
      TOVDBCursor& cursor = CursorByHandle(session);
      ReadPosition(cursor);
      if (code == REQUEST_REFRESH)
        cursor.Refresh();
      else
        cursor.ResetRange();
      ReplyCursorState(cursor);
      return true;
    }
    case REQUEST_SETTOBOOKMARK: {
      TOVDBCursor& cursor = CursorByHandle(session);
      std::vector<uint8_t> bookmark(static_cast<size_t>(cursor.GetBookmarkSize()), 0);
      GetExact(bookmark.data(), static_cast<uint32_t>(bookmark.size()));
      const bool nearest = GetValue<uint8_t>() != 0;
      const bool alreadyReading = GetValue<uint8_t>() != 0;
      const bool result = cursor.SetToBookmark(bookmark.data(), nearest, alreadyReading);
      // The cursor now stands where the client will.
      cursor.SetInStep(true);
      SetReplyCode(0);
      BeginReply();
      PutValue<uint8_t>(result ? 1 : 0);
      WriteCursorState(reply_, cursor);
      FinishReply();
      return true;
    }
    case REQUEST_SETTOCURSOR: {
      // The request holds two pairs of handle and position, first for the cursor to move and then
      // for the one to follow. Only the first cursor's state is sent back.
      TOVDBCursor& cursor = CursorByHandle(session);
      ReadPosition(cursor);
      TOVDBCursor& other = CursorByHandle(session);
      // The other cursor is put where its client shows it.
      other.SetInStep(false);
      ReadPosition(other);
      cursor.SetToCursor(other);
      ReplyCursorState(cursor);
      return true;
    }
    case REQUEST_CLONECURRECORD: {
      TOVDBCursor& cursor = CursorByHandle(session);
      ReadPosition(cursor);
      std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
      const uint16_t status = cursor.CloneCurrentRecord(record.data());
      SetReplyCode(0);
      BeginReply();
      PutValue<uint16_t>(status);
      WriteCursorState(reply_, cursor);
      PutBuffer(record.data(), cursor.GetRecordSize());
      // The open BLOBs are found through the references in the record just cloned, so this must
      // follow CloneCurrentRecord and use the same buffer. The client needs the record block
      // before it to match the contents to their columns.
      WriteOpenBlobs(reply_, cursor, record.data());
      FinishReply();
      return true;
    }
    case REQUEST_GETCURRECORD: {
      TOVDBCursor& cursor = CursorByHandle(session);
      ReadPosition(cursor);
      std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
      // The record travels both ways: the client's image fills the buffer, the cursor works on it,
      // and the same buffer goes back.
      GetExact(record.data(), cursor.GetRecordSize());
      const bool lock = GetValue<uint8_t>() != 0;
      const uint16_t status = cursor.GetCurrentRecord(record.data(), lock);
      SetReplyCode(0);
      BeginReply();
      PutValue<uint16_t>(status);
      WriteCursorState(reply_, cursor);
      PutBuffer(record.data(), cursor.GetRecordSize());
      FinishReply();
      return true;
    }
    case REQUEST_GETNEXTRECORD:
    case REQUEST_GETPRIORRECORD: {
      TOVDBCursor& cursor = CursorByHandle(session);
      ReadPosition(cursor);
      const int32_t count = GetValue<int32_t>();
      // One group is the status, the state and the record. With a bookmark of 20 bytes and a
      // record of 100 that is 6 + 94 + 4 + 100 = 204 bytes, so 1000 records need 204000 bytes and
      // the message header. The product is taken in 64 bits so that a large count cannot wrap
      // below the cap.
      const uint64_t group = (4 + 2) + StateBlockSize(cursor.GetBookmarkSize()) + 4 + cursor.GetRecordSize();
      // The reply of Count groups must fit the cap before any of it is made.
      if (count > 0 && static_cast<uint64_t>(count) * group + kMessageHeaderSize > request_.MaxMessageSize())
        engine_.RaiseError(OVDB_REMOTEINVREQUEST);
      // Reading ahead leaves the cursor past what the client shows.
      if (count > 1) cursor.SetInStep(false);
      std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
      SetReplyCode(0);
      BeginReply();
      // A count of zero or less runs no step and gives a success reply without groups. The reply
      // states no number of groups.
      for (int32_t i = 0; i < count; ++i) {
        const uint16_t status =
            code == REQUEST_GETNEXTRECORD ? cursor.GetNextRecord(record.data()) : cursor.GetPriorRecord(record.data());
        PutValue<uint16_t>(status);
        WriteCursorState(reply_, cursor);
        PutBuffer(record.data(), cursor.GetRecordSize());
        // The group with the failing status has already been written, so the client sees why the
        // reading stopped. If ten records are asked for and the fourth read fails, four groups are
        // sent and the last carries the status.
        if (status != 0) break;
      }
      FinishReply();
      return true;
    }
    case REQUEST_APPENDRECORD:
    case REQUEST_MODIFYRECORD:
    case REQUEST_DELETERECORD: {
      TOVDBCursor& cursor = CursorByHandle(session);
      // Each change needs its own right, and it is checked before the cursor is moved or a BLOB
      // buffer is refilled.
      session->CheckDatabaseRight(DatabaseOf(cursor), code == REQUEST_APPENDRECORD   ? kRightInsert
                                                      : code == REQUEST_MODIFYRECORD ? kRightUpdate
                                                                                     : kRightDelete);
      ReadPosition(cursor);
      std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
      GetExact(record.data(), cursor.GetRecordSize());
      if (code == REQUEST_APPENDRECORD) {
        TOVDBAppendOptions options;
        options.Reposition = GetValue<uint8_t>() != 0;
        // Must run before the append: it refills the cursor's open BLOB buffers and sets their
        // references and null flags in this record. The options stand before the BLOBs on the wire
        // and so are read first.
        ReadChangedBlobs(cursor, record.data());
        cursor.AppendRecord(record.data(), options);
      } else if (code == REQUEST_MODIFYRECORD) {
        TOVDBModifyOptions options;
        // Each flag is read in its own statement, which fixes the order of the reads: Unlock, then
        // Reposition, then the BLOBs.
        options.Unlock = GetValue<uint8_t>() != 0;
        options.Reposition = GetValue<uint8_t>() != 0;
        ReadChangedBlobs(cursor, record.data());
        cursor.ModifyRecord(record.data(), options);
      } else {
        cursor.DeleteRecord(record.data(), GetValue<uint8_t>() != 0);
      }
      ReplyCursorState(cursor);
      return true;
    }
    case REQUEST_CANCELRECORD:
      CursorByHandle(session).CancelRecord();
      emptyReply();
      return true;
    case REQUEST_FLUSHBUFFERS: {
      TOVDBCursor& cursor = CursorByHandle(session);
      // The wire's order: Force, TrimCache, ForceData, ForceIndex, ForceBlob.
      TOVDBCursorFlushOptions o;
      o.Force = GetValue<uint8_t>() != 0;
      o.TrimCache = GetValue<uint8_t>() != 0;
      o.ForceData = GetValue<uint8_t>() != 0;
      o.ForceIndex = GetValue<uint8_t>() != 0;
      o.ForceBlob = GetValue<uint8_t>() != 0;
      cursor.FlushBuffers(o);
      emptyReply();
      return true;
    }
    case REQUEST_FLUSHOSBUFFERS:
      CursorByHandle(session).FlushOSBuffers();
      emptyReply();
      return true;
    case REQUEST_FIND: {
      TOVDBCursor& cursor = CursorByHandle(session);
      ReadPosition(cursor);
      const auto length = static_cast<uint32_t>(cursor.GetBookmarkSize());
      // The buffer has the full key size, while only the bookmark size arrives from the client.
      // The bytes behind it stay zero.
      std::vector<uint8_t> key(kKeyBufferSize, 0);
      GetExact(key.data(), length);
      const int32_t fieldCount = GetValue<int32_t>();
      const bool nearest = GetValue<uint8_t>() != 0;
      const uint16_t partial = GetValue<uint16_t>();
      const bool wanted = GetValue<uint8_t>() != 0;
      std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
      // In physical order there is no index to search, so the answer is not found and FindKey is
      // not called. The state, and the record if wanted, are sent all the same.
      const bool found = cursor.ActiveIndex() != kPhysicalOrder &&
                         cursor.FindKey(true, key.data(), wanted ? record.data() : nullptr, partial, nearest, fieldCount);
      searchReply(cursor, found, wanted ? &record : nullptr);
      return true;
    }
    case REQUEST_LOCATE: {
      TOVDBCursor& cursor = CursorByHandle(session);
      ReadPosition(cursor);
      const uint16_t count = GetValue<uint16_t>();
      uint16_t numbers[128] = {};
      GetExact(numbers, sizeof numbers);
      std::vector<uint8_t> values(cursor.GetRecordSize(), 0);
      GetExact(values.data(), cursor.GetRecordSize());
      const bool caseInsensitive = GetValue<uint8_t>() != 0;
      const uint16_t partial = GetValue<uint16_t>();
      const bool wanted = GetValue<uint8_t>() != 0;
      // The found record gets a buffer of its own, so the values searched for are not overwritten
      // while Locate still reads them.
      std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
      const bool found =
          cursor.Locate(count, numbers, wanted ? record.data() : nullptr, partial, caseInsensitive, values.data());
      searchReply(cursor, found, wanted ? &record : nullptr);
      return true;
    }
    case REQUEST_SETRANGE: {
      TOVDBCursor& cursor = CursorByHandle(session);
      ReadPosition(cursor);
      const auto length = static_cast<uint32_t>(cursor.GetBookmarkSize());
      std::vector<uint8_t> start(kKeyBufferSize, 0), end(kKeyBufferSize, 0);
      GetExact(start.data(), length);
      const int32_t startCount = GetValue<int32_t>();
      GetExact(end.data(), length);
      const int32_t endCount = GetValue<int32_t>();
      cursor.SetRange(true, start.data(), endCount, end.data(), startCount);
      ReplyCursorState(cursor);
      return true;
    }
    case REQUEST_LOCKTABLE: {
      TOVDBCursor& cursor = CursorByHandle(session);
      cursor.LockTable();
      ReplyCursorState(cursor);
      return true;
    }
    case REQUEST_UNLOCKTABLE:
      CursorByHandle(session).UnlockTable();
      emptyReply();
      return true;
    case REQUEST_UNLOCKRECORD: {
      TOVDBCursor& cursor = CursorByHandle(session);
      ReadPosition(cursor);
      cursor.UnlockRecord(GetValue<int32_t>());
      emptyReply();
      return true;
    }
    case REQUEST_LOCKSEMAPHORE:
    case REQUEST_UNLOCKSEMAPHORE: {
      TOVDBCursor& cursor = CursorByHandle(session);
      const int32_t n = GetValue<int32_t>();
      // The cursor's answer goes back as a byte, so a semaphore that was not obtained is a normal
      // reply with 0 and not an error.
      byteReply(code == REQUEST_LOCKSEMAPHORE ? cursor.LockSemaphore(n) : cursor.UnlockSemaphore(n));
      return true;
    }
    default:
      // Nothing has been read from the request and no reply begun, so the caller can still offer
      // the code to another group of rows.
      return false;
  }
}

}  // namespace ov::dbengine::server
