// The remote forms of the cursor: each operation one request to the
// server's twin cursor through the session's request frame, with the
// callbacks of the server served while the reply is awaited, and the
// read-ahead of single records kept in a copy of the reply.
#include "dbengine/cursor/remote_cursor.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "dbengine/core/engine/callback_kinds.h"
#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/request_lock.h"
#include "dbengine/core/remote/remote_exchange.h"
#include "dbengine/core/tables/database_manager.h"
#include "platform/text.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/remote_columns.h"

namespace ov::dbengine {

namespace {

[[noreturn]] void RaiseShortReply() { GetEngineManager()->RaiseError(OVDB_UNCOMPRESS); }

// The tables that the session's remote cursors have open, per database.
struct TRemoteTables {
  // Guards the map and also the OpenCount of the tables in it; joining and releasing both change
  // the count under this lock.
  std::mutex Lock;
  std::map<std::string, std::shared_ptr<TOVDBRemoteTable>> Tables;
};

// One registry for the whole process, built on the first call. Databases are kept apart by the
// manager's address in the key.
TRemoteTables& RemoteTables() {
  static TRemoteTables tables;
  return tables;
}

}  // namespace

// Requests listed here leave LastRequestHeader as it was. A BLOB read or a flush between two reads
// of the same direction therefore does not end the use of the records read ahead. In the range
// only multiples of ten count: 650 is exempt, 655 is not.
bool IsExemptCursorRequest(uint16_t code) {
  switch (code) {
    case REQUEST_FLUSHBUFFERS:
    case REQUEST_FLUSHOSBUFFERS:
    case REQUEST_UNLOCKTABLE:
    case REQUEST_UNLOCKRECORD:
    case REQUEST_LOCKSEMAPHORE:
    case REQUEST_UNLOCKSEMAPHORE:
    case REQUEST_GETDATAHEADER:
    case REQUEST_CALLBACKRESPONSE:
      return true;
    default:
      // BLOBs, the full-text parameters and adding filters: 640 to 730.
      return code >= 640 && code <= 730 && code % 10 == 0;
  }
}

// The order of the fields is the contract with ReadStateWith, which reads them back one block at a
// time. The bookmark is the one part of variable length; a change here needs the same change
// there.
void WriteCursorStateBlock(TOVDBMessageWriter& writer, const TOVDBRemoteCursorStateBlock& s) {
  writer.PutValue<int32_t>(s.RecordNumber);
  writer.PutValue<int32_t>(s.PhysicalRecordNumber);
  writer.PutValue<int32_t>(s.RecordCount);
  writer.PutValue<int32_t>(s.PhysicalRecordCount);
  writer.PutValue<int32_t>(s.LastAutoIncValue);
  writer.PutValue<double>(s.LastUpdated);
  writer.PutValue<int32_t>(s.TotalRecordCount);
  writer.PutBuffer(s.Bookmark.data(), static_cast<uint32_t>(s.Bookmark.size()));
  writer.PutValue<uint8_t>(s.BOF ? 1 : 0);
  writer.PutValue<uint8_t>(s.EOF_ ? 1 : 0);
}

// ---- The frame ----

TOVDBRemoteRequestFrame& TOVDBCursor::Frame() const {
  // Looked up on each use and not kept in the cursor, so a session without a request frame ends in
  // OVDB_REMOTEINVREQUEST instead of a null pointer.
  TOVDBSessionManager* session = database_.Session();
  if (!session || !session->RequestFrame()) GetEngineManager()->RaiseError(OVDB_REMOTEINVREQUEST);
  return *session->RequestFrame();
}

int64_t TOVDBCursor::GetServerVersion() const { return remote_ ? Frame().ServerVersion() : 0; }

void TOVDBCursor::BeginRequest(uint16_t code) { Frame().SetRequestCode(code); }

uint16_t TOVDBCursor::GetReplyCode() const { return Frame().GetReplyCode(); }

// Sends without waiting for a reply; ProcessReply uses it for callback answers and fetches the
// next reply itself.
void TOVDBCursor::TransmitRequest(uint16_t code) {
  TOVDBRemoteRequestFrame& f = Frame();
  f.SendRequest();
  if (IsExemptCursorRequest(code)) return;
  if (auto* exchange = dynamic_cast<TOVDBRemoteExchange*>(&f)) remote_->LastRequestHeader = exchange->LastRequestHeader();
  // Set in any case, since a frame that is not a TOVDBRemoteExchange has no header to copy and the
  // code would otherwise stay that of an older request.
  remote_->LastRequestHeader.Code = code;
}

void TOVDBCursor::SendRequest(uint16_t code) {
  TOVDBRemoteRequestFrame& f = Frame();
  // The exchange sends the built request once more after a reconnect.
  const uint16_t kind = f.ExecuteRequest();
  // The header is noted before the callbacks run, because their answers go through the same frame
  // and would replace the exchange's last header.
  if (!IsExemptCursorRequest(code)) {
    if (auto* exchange = dynamic_cast<TOVDBRemoteExchange*>(&f))
      remote_->LastRequestHeader = exchange->LastRequestHeader();
    remote_->LastRequestHeader.Code = code;
  }
  ProcessReply(kind);
}

// Serves callbacks until a reply arrives that is not one. Filter, data loss and record error
// questions are answered with a request of their own; progress and log messages are just taken in.
// After each, the next reply is awaited, so a single operation may pass through here many times
// before its real result is in the frame.
void TOVDBCursor::ProcessReply(uint16_t kind) {
  TOVDBRemoteRequestFrame& f = Frame();
  // Reuses the frame of the request still in progress. Whatever a callback carries has to be read
  // before this starts, as the data loss case does, because the answer is built in the same frame.
  const auto answer = [&](std::initializer_list<uint8_t> bytes) {
    f.SetRequestCode(REQUEST_CALLBACKRESPONSE);
    f.BeginRequest();
    for (uint8_t b : bytes) PutRemoteValue<uint8_t>(f, b);
    f.FinishRequest();
    TransmitRequest(REQUEST_CALLBACKRESPONSE);
  };
  while (f.GetReplyCode() == OVDB_REMOTECALLBACK) {
    switch (kind) {
      case CALLBACK_FILTER:
        answer({AnswerFilterQuestion()});
        break;
      case CALLBACK_PROGRESS:
        DoProgress(GetRemoteValue<uint16_t>(f));
        break;
      case CALLBACK_STEPPEDPROGRESS: {
        // The text comes before the number in the message, so it is read in a statement of its own
        // first.
        std::string step;
        f.GetString(step);
        DoSteppedProgress(step, GetRemoteValue<uint16_t>(f));
        break;
      }
      case CALLBACK_LOG: {
        std::string line;
        f.GetString(line);
        DoLog(line);
        break;
      }
      case CALLBACK_DATALOST: {
        const auto cause = static_cast<TDataLossCause>(GetRemoteValue<uint8_t>(f));
        std::string text;
        f.GetString(text);
        bool continueOn = GetRemoteValue<uint8_t>(f) != 0;
        bool stopAsking = GetRemoteValue<uint8_t>(f) != 0;
        // Without a handler here nothing may be lost.
        if (dataLost_)
          DoDataLost(cause, text, continueOn, stopAsking);
        else
          continueOn = false;
        // Remembered on the cursor, since the server learns of the refusal through the answer but
        // the code on this side would otherwise have no trace of it.
        if (!continueOn) remote_->LossRefused = true;
        answer({static_cast<uint8_t>(continueOn), static_cast<uint8_t>(stopAsking)});
        break;
      }
      case CALLBACK_RECORDERROR:
        answer({AnswerRecordError()});
        break;
      default:
        // An unknown kind ends the loop with the callback code still in the reply, and
        // RemoteCall's CheckReply deals with it.
        return;
    }
    kind = f.ReceiveReply();
  }
}

// The common path of the cursor's requests: put writes the parameters, SendRequest transmits and
// serves callbacks, CheckReply turns an error reply into a raise, and get reads the result. So get
// does not run for a refused request, and state changed in it changes only on success. The lock is
// held until get is done, which keeps the reply in the frame while it is read. Either function may
// be empty.
void TOVDBCursor::RemoteCall(uint16_t code, const std::function<void()>& put, const std::function<void()>& get) {
  TOVDBRemoteRequestFrame& f = Frame();
  TOVDBRequestLock lock(f);
  BeginRequest(code);
  f.BeginRequest();
  if (put) put();
  f.FinishRequest();
  SendRequest(code);
  f.CheckReply();
  if (get) get();
}

// A block of another length than expected means that the two sides disagree about the layout, and
// reading on would misplace the fields that follow.
void TOVDBCursor::GetExact(void* destination, uint32_t width) {
  if (Frame().GetBuffer(destination, width) != width) RaiseShortReply();
}

// Sends where this side stands, not just the handle: after a read-ahead the server's twin stands
// further on and has to be put back before it acts. The order is handle, bookmark, BOF, EOF.
void TOVDBCursor::PutPositionPrefix() {
  TOVDBRemoteRequestFrame& f = Frame();
  PutRemoteValue<int32_t>(f, remote_->Handle);
  std::vector<uint8_t> bookmark(static_cast<size_t>(std::max(GetBookmarkSize(), 0)), 0);
  GetBookmark(bookmark.data());
  f.PutBuffer(bookmark.data(), static_cast<uint32_t>(bookmark.size()));
  PutRemoteValue<uint8_t>(f, remote_->BOF);
  PutRemoteValue<uint8_t>(f, remote_->EOF_);
}

// Takes the reading function as a parameter so that one routine serves both the live reply and the
// kept copy. Everything is read into locals first; a short block raises before the cursor's state
// is touched. With keepPosition the counts are still taken over, but position, bookmark and flags
// stay.
void TOVDBCursor::ReadStateWith(const std::function<uint32_t(void*, uint32_t)>& get, int32_t bookmarkSize,
                                bool keepPosition) {
  const auto exact = [&](void* to, uint32_t width) {
    if (get(to, width) != width) RaiseShortReply();
  };
  TOVDBRemoteCursorStateBlock s;
  exact(&s.RecordNumber, 4);
  exact(&s.PhysicalRecordNumber, 4);
  exact(&s.RecordCount, 4);
  exact(&s.PhysicalRecordCount, 4);
  exact(&s.LastAutoIncValue, 4);
  exact(&s.LastUpdated, 8);
  exact(&s.TotalRecordCount, 4);
  std::vector<uint8_t> bookmark(kKeyBufferSize, 0);
  const uint32_t length = get(bookmark.data(), kKeyBufferSize);
  // A negative bookmarkSize accepts a bookmark of any length up to the key buffer.
  if (bookmarkSize >= 0 && length != static_cast<uint32_t>(bookmarkSize)) RaiseShortReply();
  bookmark.resize(length);
  uint8_t bof = 0, eof = 0;
  exact(&bof, 1);
  exact(&eof, 1);
  remote_->RemoteRecordCount = s.RecordCount;
  if (remote_->Table)
    Data().ReadRemoteCounts(s.PhysicalRecordCount, s.LastAutoIncValue, s.LastUpdated, s.TotalRecordCount);
  if (keepPosition) return;
  remote_->RecordNumber = s.RecordNumber;
  remote_->PhysicalRecordNumber = s.PhysicalRecordNumber;
  remote_->Bookmark = std::move(bookmark);
  remote_->BOF = bof != 0;
  remote_->EOF_ = eof != 0;
}

// -2 stands for the size that belongs to the active order. RemoteOpen passes -1 instead, since the
// server names the order only after this block.
void TOVDBCursor::ReadCursorState(int32_t bookmarkSize) {
  TOVDBRemoteRequestFrame& f = Frame();
  ReadStateWith([&f](void* to, uint32_t width) { return f.GetBuffer(to, width); },
                bookmarkSize == -2 ? GetBookmarkSize() : bookmarkSize);
}

// ---- The kept reply ----

void TOVDBCursor::KeepReply() {
  remote_->ReplyCopy.clear();
  remote_->KeptPosition = 0;
  if (auto* exchange = dynamic_cast<TOVDBRemoteExchange*>(&Frame())) {
    const TOVDBMessageReader& reply = exchange->Reply();
    remote_->ReplyCopy.assign(reply.Data(), reply.Data() + reply.End());
  }
  // Reading starts behind the message header. With no copy the minimum gives 0, so KeptBytesLeft
  // reports 0 and RemoteReadStep falls back to the live reply.
  remote_->KeptPosition = static_cast<uint32_t>(std::min<size_t>(kMessageHeaderSize, remote_->ReplyCopy.size()));
}

uint32_t TOVDBCursor::KeptBytesLeft() const {
  return remote_ ? static_cast<uint32_t>(remote_->ReplyCopy.size()) - remote_->KeptPosition : 0;
}

// A kept block is a 4-byte length and that many bytes. With 10 bytes left a length of 6 fits,
// while 7 raises. The first check also keeps the subtraction of 4 from wrapping below zero. The
// position moves only after the checks, and a null destination skips the block.
uint32_t TOVDBCursor::GetKeptBlock(void* destination, uint32_t width) {
  uint32_t length = 0;
  if (KeptBytesLeft() < 4) RaiseShortReply();
  std::memcpy(&length, remote_->ReplyCopy.data() + remote_->KeptPosition, 4);
  if (length > KeptBytesLeft() - 4 || length > width) RaiseShortReply();
  if (destination && length > 0) std::memcpy(destination, remote_->ReplyCopy.data() + remote_->KeptPosition + 4, length);
  remote_->KeptPosition += 4 + length;
  return length;
}

uint32_t TOVDBCursor::SkipKeptBlock() { return GetKeptBlock(nullptr, UINT32_MAX); }

void TOVDBCursor::ReadKeptCursorState() {
  ReadStateWith([this](void* to, uint32_t width) { return GetKeptBlock(to, width); }, GetBookmarkSize());
}

// ---- Life ----

void TOVDBCursor::RemoteCreate() {
  // For a local database this returns with remote_ still null, which is how GetServerVersion and
  // KeptBytesLeft tell the two kinds of cursor apart.
  TOVDBSessionManager* session = database_.Session();
  TOVDBDatabaseManager* manager = database_.Manager();
  if (!session || !manager || !session->IsRemote()) return;
  remote_ = std::make_unique<TOVDBRemoteCursorState>();
  try {
    RemoteCall(
        REQUEST_CREATECURSOR, [&] { PutRemoteValue<int32_t>(Frame(), manager->RemoteHandle); },
        [&] { remote_->Handle = GetRemoteValue<int32_t>(Frame()); });
  } catch (...) {
    // The constructor fails: the destructor will not take the cursor out.
    database_.RemoveCursor(this);
    throw;
  }
}

// Handle 0 means there is nothing to free on the server, so a second call does nothing. Result
// cursors and those owned by a statement send no request of their own and only drop the handle
// here.
void TOVDBCursor::RemoteFree() {
  if (!remote_ || remote_->Handle == 0) return;
  if (!ResultTable && !StatementOwned) {
    try {
      RemoteCall(REQUEST_FREECURSOR, [&] { PutRemoteValue<int32_t>(Frame(), remote_->Handle); });
    } catch (const std::exception&) {
      // Best effort: the server frees its cursors with the session.
    }
  }
  remote_->Handle = 0;
  remote_->ReplyCopy.clear();
}

// The last cursor to leave removes the map entry; the next open then counts from 1 again and reads
// a fresh description. Resetting the pointer makes a second call harmless.
void TOVDBCursor::ReleaseRemoteTable() {
  if (!remote_->Table) return;
  TRemoteTables& tables = RemoteTables();
  std::lock_guard<std::mutex> g(tables.Lock);
  if (--remote_->Table->OpenCount <= 0) tables.Tables.erase(remote_->TableKey);
  remote_->Table.reset();
}

// Reads, in the order sent, the two flags, the data header, the password, the field descriptors,
// the index header with its descriptors and the BLOB header. The counts in the headers are checked
// before they size a buffer, so a damaged reply cannot ask for an arbitrary amount of memory.
void TOVDBCursor::ReadTableDescription(TOVDBRemoteTable& table) {
  TOVDBRemoteRequestFrame& f = Frame();
  table.ReadOnly = GetRemoteValue<uint8_t>(f) != 0;
  table.NoLocks = GetRemoteValue<uint8_t>(f) != 0;
  TOVDBDataHeader header{};
  GetExact(&header, sizeof header);
  std::string password;
  f.GetString(password);  // kept by the server; this side needs none
  if (header.FieldCount < 1 || header.FieldCount > kMaxFieldCount) RaiseShortReply();
  std::vector<TOVDBFieldInfo> fields(header.FieldCount);
  // Fills just the descriptor part of each column; the in-memory members keep their defaults.
  for (TOVDBFieldInfo& field : fields) GetExact(static_cast<TOVDBFieldDescriptor*>(&field), kFieldDescriptorSize);
  table.Data.ReadRemoteHeader(header, fields);
  std::vector<uint8_t> index(kTableHeaderSize);
  GetExact(index.data(), kTableHeaderSize);
  TOVDBIndexHeader indexHeader{};
  std::memcpy(&indexHeader, index.data(), sizeof indexHeader);
  if (indexHeader.SecondaryIndexCount > kMaxSecondaryIndexes) RaiseShortReply();
  // Two descriptors come on top of the secondary ones: a table with 3 secondary indexes sends 5.
  const size_t descriptors = static_cast<size_t>(indexHeader.SecondaryIndexCount) + 2;
  index.resize(kTableHeaderSize + descriptors * kFieldDescriptorSize);
  for (size_t i = 0; i < descriptors; ++i)
    GetExact(index.data() + kTableHeaderSize + i * kFieldDescriptorSize, kFieldDescriptorSize);
  if (!table.Index.ReadRemoteHeader(index.data(), index.size())) RaiseShortReply();
  TOVDBBlobHeader blob{};
  GetExact(&blob, sizeof blob);
  table.Blob.ReadRemoteHeader(blob);
}

void TOVDBCursor::JoinRemoteTable() {
  // Counted alike on both sides: the server describes the table to the
  // first of the database's cursors that opens it.
  TRemoteTables& tables = RemoteTables();
  std::lock_guard<std::mutex> g(tables.Lock);
  // The upper-cased name makes "Orders" and "ORDERS" one table, as long as both cursors use the
  // same database manager.
  remote_->TableKey = std::to_string(reinterpret_cast<uintptr_t>(database_.Manager())) + "/" + platform::UpperCp1252(tableName_);
  // A reference into the map: the assignment below fills the entry itself. It is used only while
  // the lock is held.
  std::shared_ptr<TOVDBRemoteTable>& shared = tables.Tables[remote_->TableKey];
  if (!shared) shared = std::make_shared<TOVDBRemoteTable>();
  ++shared->OpenCount;
  remote_->Table = shared;
}

void TOVDBCursor::RemoteOpen() {
  columns_.clear();
  activeIndex_ = kNoIndexLoaded;
  // Joined before the request goes out, because the reply is read according to OpenCount.
  JoinRemoteTable();
  // Set ahead of the request so that the Close(true) of the failure path meets a cursor marked as
  // open and the joined table can be let go.
  isOpen_ = true;
  try {
    int index = 0;
    RemoteCall(
        REQUEST_OPENCURSOR,
        [&] {
          TOVDBRemoteRequestFrame& f = Frame();
          PutRemoteValue<int32_t>(f, remote_->Handle);
          f.PutString(tableName_);
          PutRemoteValue<uint8_t>(f, Exclusive);
          PutRemoteValue<uint8_t>(f, ReadOnly);
        },
        [&] {
          TOVDBRemoteTable& table = *remote_->Table;
          // The description is in the reply only for the first opener. A later one that tried to
          // read it would take the cursor state for the table's flags.
          if (table.OpenCount == 1) ReadTableDescription(table);
          if (table.ReadOnly) ReadOnly = true;
          NoLocks = table.NoLocks;
          // A table without locks can only be opened for reading, whatever the caller asked for.
          if (NoLocks) ReadOnly = true;
          ReadCursorState(-1);
          index = GetRemoteValue<uint8_t>(Frame());
        });
    FinishRemoteOpen(index);
  } catch (...) {
    try {
      Close(true);
    } catch (const EOVDBEngineError&) {
      // The open's error is the one that counts.
    }
    throw;
  }
}

// Completes the open from the table description, which may come from an earlier cursor's open. The
// order sent by the server must exist here: with 3 secondary indexes 3 passes and 4 raises, unless
// it is one of the two special values.
void TOVDBCursor::FinishRemoteOpen(int index) {
  if (Data().FieldCount() < 1) RaiseShortReply();
  if (index != kPhysicalOrder && index != kTextIndex && index > GetSecondaryIndexCount()) RaiseShortReply();
  // Has to precede the bookmark check, which compares with the size for this order. RemoteOpen
  // took the bookmark unchecked, so this is where its length is verified.
  activeIndex_ = index;
  if (remote_->Bookmark.size() != static_cast<size_t>(GetBookmarkSize())) RaiseShortReply();
  locale_ = Data().LocaleID();
  fieldCount_ = static_cast<uint16_t>(Data().FieldCount());
  recordSize_ = static_cast<uint16_t>(Data().BufferDataSize());
  LoadColumnDescriptors();
  // Sized here once, since the read operations copy recordSize_ bytes straight into it.
  remote_->Record.assign(recordSize_, 0);
  remote_->RangeActive = false;
}

void TOVDBCursor::RemoteClose() {
  if (!ResultTable && !StatementOwned) {
    try {
      RemoteCall(REQUEST_CLOSECURSOR, [&] { PutRemoteValue<int32_t>(Frame(), remote_->Handle); });
    } catch (const std::exception&) {
      // Best effort: the server closes its cursors with the session.
    }
  }
  // Runs whether or not the server could be told, so a broken connection does not keep the table
  // counted as open.
  ReleaseRemoteTable();
  remote_->Record.clear();
  remote_->ReplyCopy.clear();
  // Without a last request code, a later read cannot match the old one and take records from
  // before the close.
  remote_->LastRequestHeader = {};
  remote_->Bookmark.assign(4, 0);
  // Both ends at once is the state of an empty set.
  remote_->BOF = remote_->EOF_ = true;
  remote_->RecordNumber = remote_->PhysicalRecordNumber = remote_->RemoteRecordCount = 0;
  remote_->RangeActive = false;
}

// ---- Navigation ----

void TOVDBCursor::RemoteStateCall(uint16_t code, bool prefix, const std::function<void()>& more) {
  // For requests whose whole reply is the cursor state. The prefix is chosen when the server must
  // act at this side's position; otherwise the handle alone is sent.
  RemoteCall(
      code,
      [&] {
        if (prefix)
          PutPositionPrefix();
        else
          PutRemoteValue<int32_t>(Frame(), remote_->Handle);
        if (more) more();
      },
      [&] { ReadCursorState(); });
}

// Takes one record from the kept reply: status, cursor state, record bytes. Since each record
// carries its own state, the cursor's position here advances one record at a time although the
// server has already gone further. At a status other than 0 the caller's buffer is zeroed and
// remote_->Record keeps the last good record.
uint16_t TOVDBCursor::ConsumeKeptRecord(uint8_t* record) {
  uint16_t status = 0;
  if (GetKeptBlock(&status, 2) != 2) RaiseShortReply();
  ReadKeptCursorState();
  if (status == 0) {
    if (GetKeptBlock(remote_->Record.data(), recordSize_) != recordSize_) RaiseShortReply();
    if (record) std::memcpy(record, remote_->Record.data(), recordSize_);
  } else {
    SkipKeptBlock();
    if (record) std::memset(record, 0, recordSize_);
  }
  // The reading stopped at that status: nothing more is kept.
  if (status != 0) remote_->ReplyCopy.resize(remote_->KeptPosition);
  return status;
}

// With RemoteReadSize 50 and a full reply, the first call sends a request and uses one record, and
// the next 49 calls of the same direction need no traffic. A change of direction or another
// non-exempt request in between changes the last code; the rest of the copy is then ignored and
// the prefix tells the server where to go on.
uint16_t TOVDBCursor::RemoteReadStep(uint16_t code, uint8_t* record) {
  if (GetLastRequestCode() == code && KeptBytesLeft() > 0) return ConsumeKeptRecord(record);
  uint16_t status = 0;
  RemoteCall(
      code,
      [&] {
        PutPositionPrefix();
        // At least one record is asked for, even when RemoteReadSize is 0 or negative.
        PutRemoteValue<int32_t>(Frame(), std::max(RemoteReadSize, 1));
      },
      [&] {
        KeepReply();
        if (KeptBytesLeft() == 0) {
          // A peer that keeps no copy (a test's frame): the live reply.
          TOVDBRemoteRequestFrame& f = Frame();
          status = GetRemoteValue<uint16_t>(f);
          ReadCursorState();
          GetExact(remote_->Record.data(), recordSize_);
          if (record) std::memcpy(record, remote_->Record.data(), recordSize_);
          if (record && status != 0) std::memset(record, 0, recordSize_);
          return;
        }
        status = ConsumeKeptRecord(record);
      });
  return status;
}

uint16_t TOVDBCursor::RemoteGetCurrentRecord(uint8_t* record, bool lock) {
  uint16_t status = 0;
  RemoteCall(
      REQUEST_GETCURRECORD,
      [&] {
        PutPositionPrefix();
        // The caller's record is sent along; without one, zeros of the same length keep the layout
        // of the request.
        std::vector<uint8_t> mine(recordSize_, 0);
        if (record) std::memcpy(mine.data(), record, recordSize_);
        Frame().PutBuffer(mine.data(), recordSize_);
        PutRemoteValue<uint8_t>(Frame(), lock);
      },
      [&] {
        status = GetRemoteValue<uint16_t>(Frame());
        ReadCursorState();
        GetExact(remote_->Record.data(), recordSize_);
        if (record) std::memcpy(record, remote_->Record.data(), recordSize_);
      });
  // The lock is noted after the reply's state was read, so GetPhysicalRecordNumber names the
  // record just locked. Under another lock protocol nothing is recorded.
  if (status == 0 && lock && database_.LockProtocol() == lpPessimistic)
    NoteRemoteRecordLock(GetPhysicalRecordNumber(), true);
  return status;
}

// Sends the same four items for the other cursor as the prefix does for this one, as either may
// stand behind its twin on the server. The other cursor must be remote too, because its remote_ is
// used unchecked.
void TOVDBCursor::RemoteSetToCursor(TOVDBCursor& other) {
  RemoteStateCall(REQUEST_SETTOCURSOR, true, [&] {
    TOVDBRemoteRequestFrame& f = Frame();
    PutRemoteValue<int32_t>(f, other.remote_->Handle);
    std::vector<uint8_t> bookmark(static_cast<size_t>(std::max(other.GetBookmarkSize(), 0)), 0);
    other.GetBookmark(bookmark.data());
    f.PutBuffer(bookmark.data(), static_cast<uint32_t>(bookmark.size()));
    PutRemoteValue<uint8_t>(f, other.remote_->BOF);
    PutRemoteValue<uint8_t>(f, other.remote_->EOF_);
  });
}

uint16_t TOVDBCursor::RemoteCloneCurrentRecord(uint8_t* record) {
  uint16_t status = 0;
  RemoteCall(
      REQUEST_CLONECURRECORD, [&] { PutPositionPrefix(); },
      [&] {
        status = GetRemoteValue<uint16_t>(Frame());
        ReadCursorState();
        // Read into a buffer of its own, so the cursor's current record stays as it is. The BLOB
        // data follows the record in the reply and is handled before the copy goes to the caller.
        std::vector<uint8_t> copy(recordSize_);
        GetExact(copy.data(), recordSize_);
        // The BLOBs the server opened for the copy follow.
        if (status == 0 && record) ReadClonedBlobs(copy.data());
        if (record) std::memcpy(record, copy.data(), recordSize_);
      });
  return status;
}

// Sends the handle without the position prefix, since the bookmark given replaces the position.
// The bookmark must hold GetBookmarkSize bytes for the active order.
bool TOVDBCursor::RemoteSetToBookmark(const uint8_t* bookmark, bool nearest, bool alreadyReading) {
  bool result = false;
  RemoteCall(
      REQUEST_SETTOBOOKMARK,
      [&] {
        TOVDBRemoteRequestFrame& f = Frame();
        PutRemoteValue<int32_t>(f, remote_->Handle);
        f.PutBuffer(bookmark, static_cast<uint32_t>(GetBookmarkSize()));
        PutRemoteValue<uint8_t>(f, nearest);
        PutRemoteValue<uint8_t>(f, alreadyReading);
      },
      [&] {
        result = GetRemoteValue<uint8_t>(Frame()) != 0;
        ReadCursorState();
      });
  return result;
}

// ---- Searches and ranges ----

bool TOVDBCursor::RemoteSearch(uint16_t code, const std::function<void()>& put, uint8_t* record) {
  bool found = false;
  RemoteCall(
      code,
      [&] {
        PutPositionPrefix();
        put();
      },
      [&] {
        found = GetRemoteValue<uint8_t>(Frame()) != 0;
        ReadCursorState();
        if (record) {
          std::vector<uint8_t> bytes(recordSize_);
          GetExact(bytes.data(), recordSize_);
          // As the local forms: a search by key hands out where it stands,
          // a Locate only what it found.
          if (found || code == REQUEST_FIND) std::memcpy(record, bytes.data(), recordSize_);
        }
      });
  return found;
}

void TOVDBCursor::RemoteSetIndexName(std::string_view name) {
  // Looked up on this side first, so an unknown name raises without a request and leaves order and
  // range unchanged.
  const int n = FindIndexByName(name, false);
  if (n < 0) Raise(OVDB_INVALIDINDEXNAME, name);
  RemoteCall(
      REQUEST_SETINDEXNAME,
      [&] {
        PutPositionPrefix();
        Frame().PutString(name);
      },
      [&] {
        remote_->RangeActive = false;
        // Switched before the state is read: the bookmark in the reply already belongs to the new
        // order, while the prefix sent above still had to use the old one.
        activeIndex_ = n;
        ReadCursorState();
      });
}

void TOVDBCursor::RemoteSetRange(bool keysReady, const uint8_t* start, int32_t endFieldCount, const uint8_t* end,
                                 int32_t startFieldCount) {
  // A range needs an index; in physical order the call does nothing and sends nothing.
  if (activeIndex_ == kPhysicalOrder) return;
  const auto length = static_cast<uint32_t>(GetBookmarkSize());
  // A missing start or end goes out as a key of zeros, together with its field count.
  std::vector<uint8_t> startKey(kKeyBufferSize, 0), endKey(kKeyBufferSize, 0);
  const auto fill = [&](const uint8_t* from, std::vector<uint8_t>& key) {
    if (!from) return;
    if (keysReady)
      std::memcpy(key.data(), from, length);
    else
      BuildKey(from, key.data());
  };
  fill(start, startKey);
  fill(end, endKey);
  RemoteStateCall(REQUEST_SETRANGE, true, [&] {
    TOVDBRemoteRequestFrame& f = Frame();
    f.PutBuffer(startKey.data(), length);
    // Mind the parameter order: the count of the end key comes before the end key in the signature
    // and the start count comes last. On the wire each key is followed by its own count.
    PutRemoteValue<int32_t>(f, startFieldCount);
    f.PutBuffer(endKey.data(), length);
    PutRemoteValue<int32_t>(f, endFieldCount);
  });
  // Reached only when the server accepted the range; a raise leaves the flag as it was.
  remote_->RangeActive = true;
}

// ---- Record changes and locks ----

void TOVDBCursor::RemoteRecordChange(uint16_t code, uint8_t* record, const std::function<void()>& flags) {
  // Append, modify and delete share this form: position, record, the flags of the operation, and
  // for anything but a delete the changed BLOBs.
  RemoteStateCall(code, true, [&] {
    const std::vector<uint8_t> sent = ServerRecord(record);
    Frame().PutBuffer(sent.data(), recordSize_);
    flags();
    if (code != REQUEST_DELETERECORD) PutChangedBlobs();
  });
  // Marks the BLOBs as written only after the server confirmed the change; when the call raises,
  // this step is skipped.
  if (code != REQUEST_DELETERECORD) ChangedBlobsWritten();
}

void TOVDBCursor::RemoteLockTable() {
  // The request carries no position: while records read ahead are kept,
  // the server's cursor stands past the one shown here, and its position
  // in the reply is not ours.
  const bool ahead = KeptBytesLeft() > 0 &&
                     (GetLastRequestCode() == REQUEST_GETNEXTRECORD || GetLastRequestCode() == REQUEST_GETPRIORRECORD);
  // The read-ahead test above has to come before the call, which makes REQUEST_LOCKTABLE the last
  // request. For the same reason the records still kept are not used after the lock, and the next
  // read asks the server again from the position shown here.
  TOVDBRemoteRequestFrame& f = Frame();
  RemoteCall(
      REQUEST_LOCKTABLE, [&] { PutRemoteValue<int32_t>(f, remote_->Handle); },
      [&] { ReadStateWith([&f](void* to, uint32_t width) { return f.GetBuffer(to, width); }, GetBookmarkSize(), ahead); });
  // Stored in the shared table, so the session's other cursors on it see the lock as well.
  if (remote_->Table) remote_->Table->TableLocked = true;
}

// Keeps this side's list of record locks, shared by the cursors on the table. Exclusive and
// lock-free tables need no list. It is a set, so noting the same record twice holds it once and a
// single release removes it.
void TOVDBCursor::NoteRemoteRecordLock(int32_t n, bool held) {
  if (Exclusive || NoLocks || !remote_->Table) return;
  TOVDBRemoteTable& t = *remote_->Table;
  // The table lock covers every record.
  if (t.TableLocked || n <= 0) return;
  if (held)
    t.RecordLocks.insert(n);
  else
    t.RecordLocks.erase(n);
}

bool TOVDBCursor::RemoteSemaphore(uint16_t code, int32_t n) {
  bool result = false;
  RemoteCall(
      code,
      [&] {
        PutRemoteValue<int32_t>(Frame(), remote_->Handle);
        PutRemoteValue<int32_t>(Frame(), n);
      },
      [&] { result = GetRemoteValue<uint8_t>(Frame()) != 0; });
  return result;
}

// ---- Result cursors of remote statements ----

void TOVDBCursor::ReadCursorDescription() {
  // The reads follow the order of the message. ResultTable matters later: when it is true,
  // RemoteClose and RemoteFree send no request for this handle.
  TOVDBRemoteRequestFrame& f = Frame();
  remote_->Handle = GetRemoteValue<int32_t>(f);
  std::string name;
  f.GetString(name);
  tableName_ = name.substr(0, 60);
  Exclusive = GetRemoteValue<uint8_t>(f) != 0;
  Temporary = GetRemoteValue<uint8_t>(f) != 0;
  ResultTable = GetRemoteValue<uint8_t>(f) != 0;
  SourceOrder = GetRemoteValue<uint8_t>(f) != 0;
}

void TOVDBCursor::ReadColumnDescriptors() {
  TOVDBRemoteRequestFrame& f = Frame();
  const uint16_t count = GetRemoteValue<uint16_t>(f);
  // Bounds the count before memory is reserved and keeps i + 1 within the 16-bit Position.
  if (count > 1023) RaiseShortReply();
  columns_.clear();
  columns_.reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    TOVDBFieldDescriptor image;
    GetExact(&image, kFieldDescriptorSize);
    TOVDBFieldInfo c = ColumnFromWireImage(image);
    // The tree lies between this image and the next one, so it must be read at once or the
    // following descriptor would start in the wrong place.
    if (c.Calculated) ReadColumnExpression(f, c);
    // The place in the list overrides the position in the image: the third column gets 3, whatever
    // was sent.
    c.Position = static_cast<int16_t>(i + 1);
    columns_.push_back(std::move(c));
  }
  fieldCount_ = count;
}

}  // namespace ov::dbengine
