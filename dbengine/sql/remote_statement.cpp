// The remote forms of the engine statement: create, prepare, execute, save
// and free as requests 790 to 830 to the twin statement that the server
// keeps, the server's callbacks served while a reply is awaited; and the
// parameter buffers as the value list that travels with an execution.
#include <algorithm>
#include <cstring>
#include <exception>

#include "dbengine/core/engine/callback_kinds.h"
#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/remote_call.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/engine/request_lock.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/engine/value_list.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/field_descriptor.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/sql/query_manager.h"
#include "dbengine/sql/statement_manager.h"

namespace ov::dbengine {

namespace {

// The database object that holds canned results on this side.
constexpr const char* kRemoteQueryDatabase = "Remote_Query";

[[noreturn]] void RaiseBadData() { RaiseEngineError(OVDB_UNCOMPRESS); }

// The test subtracts instead of adding, so a huge offset or size cannot wrap round and pass. With
// offset 10, size 5 and length 12, the size is compared with the 2 bytes left and the answer is
// false.
bool Inside(size_t offset, size_t size, size_t length) { return offset <= length && size <= length - offset; }

// Reads one block of the reply as the raw bytes of T and raises if its length differs. T must
// match the width the server wrote, and calls must follow the order of the blocks.
template <class T>
T GetExact(TOVDBRemoteRequestFrame& f) {
  T value{};
  if (f.GetBuffer(&value, sizeof value) != sizeof value) RaiseBadData();
  return value;
}

// A BLOB slot's length and the copy its reference names.
std::span<const uint8_t> BlobOfSlot(const uint8_t* slot, std::span<const std::span<const uint8_t>> copies) {
  // The slot holds a 32-bit length followed directly by a raw address, with no alignment promised,
  // hence memcpy rather than a cast.
  uint32_t length = 0;
  const uint8_t* bytes = nullptr;
  std::memcpy(&length, slot, sizeof length);
  std::memcpy(static_cast<void*>(&bytes), slot + sizeof length, sizeof bytes);
  // The address from the slot is only compared, never followed: it must equal the start of one of
  // the caller's copies, and the length may not exceed that copy. Even an empty BLOB needs a
  // matching copy.
  for (std::span<const uint8_t> copy : copies)
    if (copy.data() == bytes && length <= copy.size()) return copy.first(length);
  RaiseBadData();
}

}  // namespace

// ---- Parameter buffers and value lists ------------------------------------------------------

void ParamsToValueList(uint16_t count, const TOVDBFieldDescriptor* descriptors, std::span<const uint8_t> buffer,
                       std::span<const std::span<const uint8_t>> blobCopies, TOVDBValueList& out) {
  // Cleared before any check, so a statement without parameters yields an empty list and may pass
  // null descriptors.
  out.Clear();
  if (count == 0) return;
  if (count > kMaxValueListCount || !descriptors) RaiseBadData();
  for (uint16_t i = 0; i < count; ++i) {
    TOVDBFieldDescriptor d = descriptors[i];
    // A slot is one null flag byte plus Size bytes. Offset 20 with Size 4 covers bytes 20 to 24,
    // so the buffer needs at least 25.
    if (!Inside(d.Offset, size_t{1} + d.Size, buffer.size())) RaiseBadData();
    const uint8_t* slot = buffer.data() + d.Offset;
    const bool isNull = slot[0] == 0;
    if (d.DataType == FIELD_BLOB) {
      // Checked before BlobOfSlot reads the length and address, which it does without bounds of
      // its own.
      if (d.Size < kExportReferenceSlotSize) RaiseBadData();
      std::span<const uint8_t> bytes;
      // The reference in a null slot is not looked at, so it may hold anything; the BLOB then goes
      // into the list with no bytes.
      if (!isNull) bytes = BlobOfSlot(slot + 1, blobCopies);
      out.AddBlob(d, isNull, std::string(bytes.begin(), bytes.end()));
    } else {
      // The statement reads the value's size from Size; the list from StoredSize.
      d.StoredSize = d.Size;
      out.Add(d, slot, size_t{1} + d.Size);
    }
  }
}

// The reverse of ParamsToValueList: a first pass sizes the buffer, a second fills it. The BLOB
// slots hold addresses of bytes that belong to the list, so the list must outlive the result and
// stay unchanged while it is in use.
void ValueListToParams(const TOVDBValueList& list, TOVDBBoundParams& out) {
  out = {};
  size_t size = 0;
  for (size_t i = 0; i < list.Count(); ++i)
    size += 1 + (list.Descriptor(i).DataType == FIELD_BLOB ? kExportReferenceSlotSize : list.Descriptor(i).StoredSize);
  // The statement's offsets are 16-bit.
  if (size > UINT16_MAX) RaiseBadData();
  // Sized once for all slots, so the second pass writes in place. A 4-byte value followed by a
  // BLOB puts the slots at offsets 0 and 5.
  out.Buffer.assign(size, 0);
  out.Descriptors.reserve(list.Count());
  out.Blobs.reserve(list.Count());
  size_t at = 0;
  for (size_t i = 0; i < list.Count(); ++i) {
    TOVDBFieldDescriptor d = list.Descriptor(i);
    d.Offset = static_cast<uint16_t>(at);
    out.Buffer[at] = list.IsNull(i) ? 0 : 1;
    if (d.DataType == FIELD_BLOB) {
      const std::string_view bytes = list.BlobBytes(i);
      const auto length = static_cast<uint32_t>(bytes.size());
      const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
      std::memcpy(out.Buffer.data() + at + 1, &length, sizeof length);
      // Copies the address itself, not the BLOB's bytes, in the layout that BlobOfSlot reads back.
      std::memcpy(out.Buffer.data() + at + 1 + sizeof length, static_cast<const void*>(&data), sizeof data);
      out.Blobs.emplace_back(data, bytes.size());
      d.Size = d.StoredSize = kExportReferenceSlotSize;
    } else {
      // The list's value begins with its own null flag; it is skipped because the flag was written
      // above.
      std::memcpy(out.Buffer.data() + at + 1, list.Value(i) + 1, d.StoredSize);
      d.Size = d.StoredSize;
    }
    // Must advance by the same amount the first pass counted for this value, or later slots would
    // run past the buffer.
    at += size_t{1} + d.Size;
    out.Descriptors.push_back(d);
  }
}

// ---- The frame --------------------------------------------------------------------------------

TOVDBRemoteRequestFrame& TOVDBStatementManager::Frame() const {
  TOVDBSessionManager* session = const_cast<TOVDBStatementHost&>(host_).Session();
  if (!session || !session->RequestFrame()) RaiseEngineError(OVDB_REMOTEINVREQUEST);
  return *session->RequestFrame();
}

int64_t TOVDBStatementManager::ServerVersion() const { return remote_ ? Frame().ServerVersion() : 0; }

// Runs one whole exchange: put writes the request's blocks, callbacks are served, the reply is
// checked, then get reads its blocks. The lock lives until the function returns, so it covers get
// as well. Either function may be empty.
void TOVDBStatementManager::RemoteRequest(uint16_t code, const std::function<void(TOVDBRemoteRequestFrame&)>& put,
                                          const std::function<void(TOVDBRemoteRequestFrame&)>& get) {
  TOVDBRemoteRequestFrame& f = Frame();
  TOVDBRequestLock lock(f);
  f.SetRequestCode(code);
  f.BeginRequest();
  if (put) put(f);
  f.FinishRequest();
  // The exchange sends the request once more after a lost connection, and
  // the server answers a request it ran already with the reply it kept.
  ReceiveWithCallbacks(f, f.ExecuteRequest());
  f.CheckReply();
  if (get) get(f);
}

// Serves callbacks until a reply with another code arrives, which is left in the frame for the
// caller. An exception from a callback is held until then, because leaving early would abandon the
// exchange halfway.
void TOVDBStatementManager::ReceiveWithCallbacks(TOVDBRemoteRequestFrame& f, uint16_t kind) {
  std::exception_ptr failure;
  const auto run = [&](const std::function<void()>& callback) {
    // After the first failure no further callback runs, but the loop still reads their blocks and
    // sends the answers the server waits for.
    if (failure) return false;
    try {
      callback();
      return true;
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
  };
  // Reuses the frame for a small request of one block per byte. It only sends; the next reply is
  // received at the end of the loop.
  const auto answer = [&](std::initializer_list<uint8_t> bytes) {
    f.SetRequestCode(REQUEST_CALLBACKRESPONSE);
    f.BeginRequest();
    for (uint8_t b : bytes) PutRemoteValue<uint8_t>(f, b);
    f.FinishRequest();
    f.SendRequest();
  };
  while (f.GetReplyCode() == OVDB_REMOTECALLBACK) {
    bool known = true;
    switch (kind) {
      case CALLBACK_PROGRESS: {
        const auto percent = GetExact<uint16_t>(f);
        run([&] { DoProgress(percent); });
        break;
      }
      case CALLBACK_QUERYPROGRESS: {
        const auto percent = GetExact<uint16_t>(f);
        bool abort = GetExact<uint8_t>(f) != 0;
        // A failed callback, or one skipped after an earlier failure, is answered as an abort, so
        // the server is asked to stop the query.
        if (!run([&] { DoQueryProgress(percent, abort); })) abort = true;
        answer({static_cast<uint8_t>(abort)});
        break;
      }
      case CALLBACK_STEPPEDPROGRESS: {
        std::string step;
        f.GetString(step);
        const auto percent = GetExact<uint16_t>(f);
        run([&] { DoSteppedProgress(step, percent); });
        break;
      }
      case CALLBACK_LOG: {
        std::string line;
        f.GetString(line);
        run([&] { DoLog(line); });
        break;
      }
      case CALLBACK_DATALOST: {
        const auto cause = GetExact<uint8_t>(f);
        std::string context;
        f.GetString(context);
        bool continueIt = GetExact<uint8_t>(f) != 0;
        bool stopAsking = GetExact<uint8_t>(f) != 0;
        // On failure the answer is not to continue, whatever default the server sent; stopAsking
        // is sent as it stands.
        if (!run([&] { DoDataLost(cause, context, continueIt, stopAsking); })) continueIt = false;
        answer({static_cast<uint8_t>(continueIt), static_cast<uint8_t>(stopAsking)});
        break;
      }
      default:
        // A break here leaves only the switch, so the flag is needed to end the loop without
        // waiting for another reply.
        known = false;
        break;
    }
    if (!known) break;
    kind = f.ReceiveReply();
  }
  // Happens before RemoteRequest checks the reply, so the callback's own exception reaches the
  // caller in place of an error the server reports because of the abort.
  if (failure) std::rethrow_exception(failure);
}

// ---- Life -------------------------------------------------------------------------------------

void TOVDBStatementManager::RemoteCreate() {
  remote_ = true;
  TOVDBDatabaseManager* database = host_.Database();
  if (!database) RaiseEngineError(OVDB_REMOTEINVREQUEST);
  database->AddStatement(this);
  try {
    RemoteRequest(
        REQUEST_CREATESTMT, [&](TOVDBRemoteRequestFrame& f) { PutRemoteValue<int32_t>(f, database->RemoteHandle); },
        [&](TOVDBRemoteRequestFrame& f) { RemoteHandle = GetExact<int32_t>(f); });
  } catch (...) {
    // The constructor fails: the destructor will not take it out.
    database->RemoveStatement(this);
    throw;
  }
}

// Lets no std::exception out. The handle is zeroed even if the request fails, so a second call
// sends nothing, and the local result is freed in either case.
void TOVDBStatementManager::RemoteFree() {
  if (RemoteHandle != 0) {
    try {
      RemoteRequest(REQUEST_FREESTMT, [&](TOVDBRemoteRequestFrame& f) { PutRemoteValue<int32_t>(f, RemoteHandle); });
    } catch (const std::exception&) {
      // The server frees its statements with the session.
    }
    RemoteHandle = 0;
  }
  try {
    FreeRemoteResult();
  } catch (const std::exception&) {
  }
}

void TOVDBStatementManager::FreeRemoteResult() {
  if (TOVDBCursor* cursor = resultCursor_) {
    // Cleared before Close, so that an exception cannot leave the member pointing at a deleted
    // cursor.
    resultCursor_ = nullptr;
    try {
      cursor->Close(true);
    } catch (const std::exception&) {
      delete cursor;
      throw;
    }
    delete cursor;
  }
  // Closed after the cursor, which was built on this database object.
  if (TOVDBDatabaseManager* database = ResultDatabase) {
    ResultDatabase = nullptr;
    if (TOVDBSessionManager* session = host_.Session()) session->CloseDatabase(database, true);
  }
}

// ---- Prepare ----------------------------------------------------------------------------------

void TOVDBStatementManager::RemotePrepare(std::string_view sql, int32_t line, int32_t column) {
  if (RemoteHandle == 0) RaiseExecutionError("Internal error: the statement has been freed");
  // Set again only after the whole reply has been read, so a failed preparation makes
  // RemoteExecute refuse to run.
  prepared_ = false;
  // A failed preparation leaves no result: the server dropped its own.
  struct TDropResultOnFailure {
    TOVDBStatementManager& statement;
    // Compared again in the destructor to tell failure from a normal return. Counting, rather than
    // testing for any exception, keeps this right when the call itself is made during unwinding.
    int exceptions = std::uncaught_exceptions();
    ~TDropResultOnFailure() {
      if (std::uncaught_exceptions() == exceptions) return;
      try {
        statement.FreeRemoteResult();
      } catch (const std::exception&) {
      }
    }
  } dropOnFailure{*this};
  RemoteRequest(
      REQUEST_PREPARESTMT,
      [&](TOVDBRemoteRequestFrame& f) {
        PutRemoteValue<int32_t>(f, RemoteHandle);
        // The text with its terminating zero.
        std::string text(sql);
        // The length sent counts the zero: a text of 8 characters is announced as 9.
        text.push_back('\0');
        PutRemoteValue<int32_t>(f, static_cast<int32_t>(text.size()));
        f.PutBuffer(text.data(), static_cast<uint32_t>(text.size()));
        PutRemoteValue<uint8_t>(f, RequestLive ? 1 : 0);
        PutRemoteValue<int32_t>(f, maxRowCount_);
        if (f.ServerVersion() >= 40900) {
          PutRemoteValue<int32_t>(f, line);
          PutRemoteValue<int32_t>(f, column);
        }
      },
      [&](TOVDBRemoteRequestFrame& f) {
        StatementKind = GetExact<uint8_t>(f);
        ResultIsLive = GetExact<uint8_t>(f) != 0;
        ResultIsSourceCursor = GetExact<uint8_t>(f) != 0;
        SelectStar = GetExact<uint8_t>(f) != 0;
        // The block is read only from servers above 40300; with older ones ParamCount keeps its
        // previous value.
        if (f.ServerVersion() > 40300) ParamCount = GetExact<int32_t>(f);
        TableName.clear();
        if (StatementKind == STMT_SELECT) {
          // The earlier result goes first, because OpenRemoteResult overwrites both pointers. It
          // must run inside this function, since it continues reading the same reply.
          FreeRemoteResult();
          OpenRemoteResult();
        } else if (f.ServerVersion() >= 40100) {
          f.GetString(TableName);
        }
      });
  prepared_ = true;
}

void TOVDBStatementManager::OpenRemoteResult() {
  TOVDBRemoteRequestFrame& f = Frame();
  // Frame has already raised if there is no session, so the pointer can be followed here.
  TOVDBSessionManager& session = *host_.Session();
  if (!ResultIsLive) {
    ResultDatabaseName = kRemoteQueryDatabase;
    ResultDatabase = session.OpenDatabase(ResultDatabaseName, "", false, true, false);
  } else {
    f.GetString(ResultDatabaseName);
    ResultDatabase = session.OpenDatabase(ResultDatabaseName, "", false, true, false);
    if (f.ServerVersion() >= 42400) {
      const auto handle = GetExact<int32_t>(f);
      // The handle is read in any case to keep the blocks in step, but a database that already has
      // one keeps it.
      if (ResultDatabase->RemoteHandle == 0) ResultDatabase->RemoteHandle = handle;
    }
  }
  auto cursor = std::make_unique<TOVDBCursor>(*ResultDatabase, true);
  // Closed and freed on the server with the statement, never by itself.
  cursor->StatementOwned = true;
  cursor->ReadRemoteDescription();
  // The server describes a statement's result table every time.
  cursor->OpenRemoteResult(true);
  if (ResultIsLive) {
    if (SelectStar)
      cursor->SetColumnOrigins();
    else
      cursor->ReadRemoteFieldDefinitions();
  }
  // Ownership passes to the statement only after every read succeeded. Until then an exception
  // destroys the cursor here, and RemotePrepare's guard closes the database.
  resultCursor_ = cursor.release();
}

// ---- Execute ----------------------------------------------------------------------------------

std::string TOVDBStatementManager::RemoteExecute(TOVDBCursor*& resultCursor, uint16_t count,
                                                 const TOVDBFieldDescriptor* descriptors, uint16_t capacity,
                                                 std::span<const uint8_t> buffer,
                                                 std::span<const std::span<const uint8_t>> blobCopies,
                                                 bool generatePlan) {
  if (!prepared_ || RemoteHandle == 0) RaiseExecutionError("The statement has not been prepared");
  if (count > capacity || count > kMaxParamDescriptors) RaiseBadData();
  TOVDBValueList params;
  // Converted before the request begins, so a bad parameter raises with nothing sent.
  ParamsToValueList(count, descriptors, buffer, blobCopies, params);
  std::string plan;
  std::vector<std::string> transactionTables;
  bool tablesGiven = false;
  RemoteRequest(
      REQUEST_EXECUTESTMT,
      [&](TOVDBRemoteRequestFrame& f) {
        PutRemoteValue<int32_t>(f, RemoteHandle);
        WriteValueList(f, params);
        if (f.ServerVersion() >= 41100) PutRemoteValue<uint8_t>(f, generatePlan ? 1 : 0);
        // One flag stands for the three progress callbacks; the server learns only that at least
        // one is set.
        const bool progress = queryProgress_.Function || progress_.Function || steppedProgress_.Function;
        PutRemoteValue<uint8_t>(f, progress ? 1 : 0);
        PutRemoteValue<uint8_t>(f, dataLost_.Function ? 1 : 0);
        PutRemoteValue<uint8_t>(f, log_.Function ? 1 : 0);
      },
      [&](TOVDBRemoteRequestFrame& f) {
        ExecutionTime = GetExact<double>(f);
        RowsAffected = GetExact<int32_t>(f);
        if (f.ServerVersion() >= 41100 && generatePlan) {
          const auto length = GetExact<int32_t>(f);
          // A negative length counts as zero and gives an empty plan.
          plan.assign(static_cast<size_t>(std::max(length, 0)), '\0');
          if (f.GetBuffer(plan.data(), static_cast<uint32_t>(plan.size())) != plan.size()) RaiseBadData();
        }
        // The cursor opened by the preparation is kept and refreshed, so the caller gets the same
        // object at each execution.
        if (StatementKind == STMT_SELECT && resultCursor_) {
          resultCursor_->ResetRemoteResult();
          resultCursor_->ReadRemoteState();
        } else if (StatementKind == STMT_START_TRANSACTION && f.ServerVersion() >= 40600) {
          const auto n = GetExact<int32_t>(f);
          // Every name takes a block at least.
          if (n < 0 || n > kMaxValueListCount) RaiseBadData();
          for (int32_t i = 0; i < n; ++i) f.GetString(transactionTables.emplace_back());
          tablesGiven = true;
        }
      });
  // The client's database object follows the transaction SQL changed on
  // the server, without requests of its own.
  if (TOVDBDatabaseManager* database = host_.Database()) {
    // Reached only when the request succeeded. The InTransaction tests skip a change the object
    // already reflects, and a null table list is passed when no names came.
    if (StatementKind == STMT_START_TRANSACTION && !database->InTransaction())
      database->StartTransaction(true, tablesGiven && !transactionTables.empty() ? &transactionTables : nullptr);
    else if (StatementKind == STMT_ROLLBACK && database->InTransaction())
      database->Rollback(true);
    else if (StatementKind == STMT_COMMIT && database->InTransaction())
      database->Commit(false, true, true);
  }
  // Other kinds leave the caller's variable untouched. The statement still owns the cursor and
  // deletes it in FreeRemoteResult.
  if (StatementKind == STMT_SELECT) resultCursor = resultCursor_;
  return plan;
}

// ---- SaveResult -------------------------------------------------------------------------------

void TOVDBStatementManager::RemoteSaveResult(const std::string& databaseName, const std::string& tableName) {
  if (RemoteHandle == 0) RaiseExecutionError("The statement has not been prepared");
  // Only the handle, the names and a progress flag travel, no rows. There are no reply blocks to
  // read, but errors are still checked by RemoteRequest.
  RemoteRequest(REQUEST_SAVERESULT, [&](TOVDBRemoteRequestFrame& f) {
    PutRemoteValue<int32_t>(f, RemoteHandle);
    f.PutString(databaseName);
    f.PutString(tableName);
    PutRemoteValue<uint8_t>(f, progress_.Function ? 1 : 0);
  });
}

}  // namespace ov::dbengine
