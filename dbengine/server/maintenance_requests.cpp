// The table maintenance rows of the main port: alter, repair and verify,
// upgrade, empty, optimize, copy, import and export, and the table streams.
// Each right is checked before anything past the handle is read; the
// callbacks a client asks for are bound to this thread for the one request
// and cleared after it, also after an error. Import and export files are
// confined to the exchange folder by the cursor's own path check.
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/table_definition.h"
#include "dbengine/cursor/text_transfer.h"
#include "dbengine/server/server_config.h"
#include "dbengine/server/server_thread.h"

namespace ov::dbengine::server {

namespace {

// Bit numbers of the rights a row needs.
constexpr uint8_t kRightInsert = 1;
constexpr uint8_t kRightDelete = 3;
constexpr uint8_t kRightCreate = 4;
constexpr uint8_t kRightAlter = 5;
constexpr uint8_t kRightMaintain = 8;

// The column count is 16 bits wide and could claim 65535, so it is held to this before the column
// array is sized.
constexpr int kMaxColumns = 1024;

// Client versions that send a stream mode and record-error answers, the
// retry flag of a record error, and the copy-records flag.
constexpr int64_t kStreamModeVersion = 41700;
constexpr int64_t kRetryFlagVersion = 41900;
constexpr int64_t kCopyRecordsVersion = 43500;

// The callbacks a request bound, cleared when it ends.
struct TBoundCallbacks {
  TOVDBCursor& Cursor;
  // Runs when the row's block is left, by return or by exception. It clears all five callbacks
  // whichever were bound, so one guard fits each row that binds, including the record-error
  // callback that BindMaintenanceCallbacks does not handle.
  ~TBoundCallbacks() {
    Cursor.SetProgressCallback(nullptr, {});
    Cursor.SetSteppedProgressCallback(nullptr, {});
    Cursor.SetLogCallback(nullptr, {});
    Cursor.SetDataLostCallback(nullptr, {});
    Cursor.SetCachedUpdateErrorCallback(nullptr, {});
  }
};

}  // namespace

// Asks the client what to do about one record that failed: both record images, the number, the
// update type and the error go out, and one byte comes back as the action. The action is written
// only after Callback returns, so a throw leaves it unchanged.
void TOVDBServerThread::RecordErrorCallback(int32_t physicalRecordNumber, uint16_t recordSize, uint8_t& action,
                                            bool retrying, uint8_t updateType, const std::exception& error,
                                            const uint8_t* errorRecord, const uint8_t* record) {
  // Unanswered: the record fails.
  uint8_t answer = 0;
  // Stands in for a missing image. Both images take recordSize bytes in the message, so a null one
  // is sent as zeros and the fields after it stay where the client looks for them.
  const std::vector<uint8_t> none(recordSize, 0);
  Callback(
      CALLBACK_RECORDERROR,
      [&] {
        PutBuffer(errorRecord ? errorRecord : none.data(), recordSize);
        PutBuffer(record ? record : none.data(), recordSize);
        PutValue<int32_t>(physicalRecordNumber);
        PutValue<uint8_t>(updateType);
        // An older client does not expect this byte and would take it for the start of the error
        // information, so at 41800 it is left out even when retrying is true.
        if (clientVersion_.load() >= kRetryFlagVersion) PutValue<uint8_t>(retrying ? 1 : 0);
        PutErrorInfo(error);
      },
      true, [&] { answer = GetValue<uint8_t>(); });
  action = answer;
}

// Each of the four callbacks is either set or cleared, so nothing bound earlier stays in force for
// this request. The two that index builds also use are left to BindIndexCallbacks.
void TOVDBServerThread::BindMaintenanceCallbacks(TOVDBCursor& cursor, bool progress, bool stepped, bool log,
                                                 bool dataLost) {
  BindIndexCallbacks(cursor, progress, dataLost);
  if (stepped)
    cursor.SetSteppedProgressCallback(this, [](void* thread, const std::string& step, uint16_t percent) {
      static_cast<TOVDBServerThread*>(thread)->SteppedProgressCallback(step, percent);
    });
  else
    cursor.SetSteppedProgressCallback(nullptr, {});
  if (log)
    cursor.SetLogCallback(this, [](void* thread, const std::string& line) {
      static_cast<TOVDBServerThread*>(thread)->LogCallback(line);
    });
  else
    cursor.SetLogCallback(nullptr, {});
}

// Reads in wire order. ProgressAssigned comes last and is what the import and export row uses to
// decide whether to bind the progress callback.
void TOVDBServerThread::ReadTextTransfer(TOVDBTextTransfer& t) {
  t.FileName = GetString();
  t.Delimiter = static_cast<char>(GetValue<uint8_t>());
  const uint16_t columns = GetValue<uint16_t>();
  if (columns > kMaxColumns) engine_.RaiseError(OVDB_REMOTEINVREQUEST);
  t.Columns.resize(columns);
  for (TOVDBFieldDescriptor& c : t.Columns) GetExact(&c, kFieldDescriptorSize);
  t.DateFormat = GetString();
  t.TimeFormat = GetString();
  t.DecimalChar = static_cast<char>(GetValue<uint8_t>());
  t.WithHeaders = GetValue<uint8_t>() != 0;
  t.ProgressAssigned = GetValue<uint8_t>() != 0;
}

// Each row finds its cursor, checks the right where one is needed, reads its arguments, binds the
// callbacks asked for, runs the operation and replies. Rows that name a table reply with nothing,
// or for a repair with its result byte; rows that work on the cursor's own table send back its
// state. False means the code is not handled here, and nothing has been read.
bool TOVDBServerThread::ExecuteMaintenanceRequest(uint16_t code, TOVDBServerSession* session) {
  const auto emptyReply = [this] {
    SetReplyCode(0);
    BeginReply();
    FinishReply();
  };
  const auto check = [session](TOVDBCursor& cursor, uint8_t right) {
    session->CheckDatabaseRight(cursor.Database().Manager(), right);
  };
  // A maintenance cursor names its table, alone and writable.
  const auto nameTable = [this](TOVDBCursor& cursor) {
    // Reads the name itself, so it has to be called where the name stands in the message: right
    // after the handle, once the right is checked.
    cursor.SetTableName(GetString());
    cursor.Exclusive = true;
    cursor.ReadOnly = false;
  };
  switch (code) {
    case REQUEST_ALTERTABLE: {
      TOVDBCursor& cursor = CursorByHandle(session, true);
      check(cursor, kRightAlter);
      nameTable(cursor);
      TOVDBCursorTableDefinition d;
      ReadTableDefinition(d);
      // These three flags lie between the two parts of the definition, so they must be read before
      // ReadTableLayout.
      const bool suppressBackups = GetValue<uint8_t>() != 0;
      const bool progress = GetValue<uint8_t>() != 0;
      const bool dataLost = GetValue<uint8_t>() != 0;
      ReadTableLayout(d);
      // Declared before the binding, so that callbacks already set are cleared even if a later
      // step throws.
      TBoundCallbacks bound{cursor};
      BindMaintenanceCallbacks(cursor, progress, false, false, dataLost);
      cursor.AlterTable(d, suppressBackups, progress, dataLost);
      emptyReply();
      return true;
    }
    case REQUEST_REPAIRTABLE: {
      TOVDBCursor& cursor = CursorByHandle(session, true);
      check(cursor, kRightMaintain);
      nameTable(cursor);
      TOVDBCursor::TRepairOptions options;
      options.VerifyOnly = GetValue<uint8_t>() != 0;
      options.SetBlockChangeNumbers = GetValue<uint8_t>() != 0;
      options.RelaySteppedProgress = GetValue<uint8_t>() != 0;
      options.RelayLog = GetValue<uint8_t>() != 0;
      options.ForceIndexRebuild = GetValue<uint8_t>() != 0;
      TBoundCallbacks bound{cursor};
      BindMaintenanceCallbacks(cursor, false, options.RelaySteppedProgress, options.RelayLog, false);
      const uint8_t valid = cursor.RepairTable(options);
      SetReplyCode(0);
      BeginReply();
      PutValue<uint8_t>(valid);
      FinishReply();
      return true;
    }
    case REQUEST_UPGRADETABLE: {
      TOVDBCursor& cursor = CursorByHandle(session, true);
      check(cursor, kRightMaintain);
      nameTable(cursor);
      const bool stepped = GetValue<uint8_t>() != 0;
      const bool log = GetValue<uint8_t>() != 0;
      TBoundCallbacks bound{cursor};
      BindMaintenanceCallbacks(cursor, false, stepped, log, false);
      cursor.UpgradeTable(stepped, log);
      emptyReply();
      return true;
    }
    case REQUEST_EMPTYTABLE: {
      TOVDBCursor& cursor = CursorByHandle(session);
      check(cursor, kRightDelete);
      cursor.EmptyTable();
      ReplyCursorState(cursor);
      return true;
    }
    case REQUEST_OPTIMIZETABLE: {
      TOVDBCursor& cursor = CursorByHandle(session, true);
      check(cursor, kRightMaintain);
      nameTable(cursor);
      const std::string index = GetString();
      const bool suppressBackups = GetValue<uint8_t>() != 0;
      const bool progress = GetValue<uint8_t>() != 0;
      TBoundCallbacks bound{cursor};
      BindMaintenanceCallbacks(cursor, progress, false, false, false);
      cursor.OptimizeTable(index, suppressBackups, progress);
      emptyReply();
      return true;
    }
    case REQUEST_COPYTABLE: {
      TOVDBCursor& cursor = CursorByHandle(session);
      // The destination's create and insert rights are the copy's own check.
      check(cursor, kRightCreate);
      const std::string database = GetString();
      const std::string table = GetString();
      const bool copyIndexes = GetValue<uint8_t>() != 0;
      const bool progress = GetValue<uint8_t>() != 0;
      // A 43400 client sends no such byte: nothing is read and the records are copied. From 43500
      // the byte decides, and zero leaves the records out.
      const bool copyRecords = clientVersion_.load() >= kCopyRecordsVersion ? GetValue<uint8_t>() != 0 : true;
      TBoundCallbacks bound{cursor};
      BindMaintenanceCallbacks(cursor, progress, false, false, false);
      // The flags arrive as indexes, progress, records but are passed as records, progress,
      // indexes. All three are bool, so the compiler would not notice a swap.
      cursor.CopyTable(database, table, copyRecords, progress, copyIndexes);
      ReplyCursorState(cursor);
      return true;
    }
    case REQUEST_IMPORTTABLE:
    case REQUEST_EXPORTTABLE: {
      TOVDBCursor& cursor = CursorByHandle(session);
      // An export reads with the cursor's open right; its file needs the
      // exchange folder's right, checked with the path.
      if (code == REQUEST_IMPORTTABLE) check(cursor, kRightInsert);
      ReadPosition(cursor);
      TOVDBTextTransfer transfer;
      ReadTextTransfer(transfer);
      TBoundCallbacks bound{cursor};
      BindMaintenanceCallbacks(cursor, transfer.ProgressAssigned, false, false, false);
      if (code == REQUEST_IMPORTTABLE)
        cursor.ImportTable(transfer);
      else
        cursor.ExportTable(transfer);
      ReplyCursorState(cursor);
      return true;
    }
    case REQUEST_LOADFROMSTREAM: {
      TOVDBCursor& cursor = CursorByHandle(session);
      check(cursor, kRightInsert);
      ReadPosition(cursor);
      // The sign is tested before the cast, and both tests come before the buffer is made. A size
      // of 0 is let through and gives an empty stream.
      const int32_t size = GetValue<int32_t>();
      // Sized by the client: never past what a message may hold.
      if (size < 0 || static_cast<uint32_t>(size) > server_.HostSettings().MaxMessageSize)
        engine_.RaiseError(OVDB_REMOTEINVREQUEST);
      std::vector<uint8_t> stream(static_cast<size_t>(size));
      GetExact(stream.data(), static_cast<uint32_t>(size));
      // One version test governs two bytes that lie on either side of the progress flag. A 41600
      // client sends only progress, which gives mode 0 and no record errors; a 41700 client sends
      // mode, progress and the record-error flag.
      const bool moded = clientVersion_.load() >= kStreamModeVersion;
      const uint8_t mode = moded ? GetValue<uint8_t>() : 0;
      const bool progress = GetValue<uint8_t>() != 0;
      const bool recordErrors = moded && GetValue<uint8_t>() != 0;
      TBoundCallbacks bound{cursor};
      BindMaintenanceCallbacks(cursor, progress, false, false, false);
      // Both conditions are needed: a client that sets the flag with another mode is not asked
      // about failing records. This is set after the general binding, and the guard takes it off
      // again.
      if (mode == 2 && recordErrors)
        cursor.SetCachedUpdateErrorCallback(
            this, [](void* thread, int32_t number, uint16_t recordSize, uint8_t& action, bool retrying,
                     uint8_t updateType, const std::exception& error, uint8_t* errorRecord, uint8_t* record) {
              static_cast<TOVDBServerThread*>(thread)->RecordErrorCallback(number, recordSize, action, retrying,
                                                                           updateType, error, errorRecord, record);
            });
      cursor.LoadFromStream(stream.data(), stream.size(), 0, mode);
      ReplyCursorState(cursor);
      return true;
    }
    case REQUEST_SAVETOSTREAM: {
      TOVDBCursor& cursor = CursorByHandle(session);
      ReadPosition(cursor);
      const uint8_t mode = clientVersion_.load() >= kStreamModeVersion ? GetValue<uint8_t>() : 0;
      const bool progress = GetValue<uint8_t>() != 0;
      TBoundCallbacks bound{cursor};
      BindMaintenanceCallbacks(cursor, progress, false, false, false);
      // The stream is built whole before the reply is begun, so a refusal for size raises with no
      // part of a reply written.
      const std::vector<uint8_t> stream = cursor.SaveToStream(mode);
      // A stream that would not fit one message is refused whole.
      if (stream.size() + kMessageHeaderSize + 1024 > server_.HostSettings().MaxMessageSize)
        engine_.RaiseError(OVDB_REMOTEINVREQUEST);
      SetReplyCode(0);
      BeginReply();
      // The length goes first because the cursor state follows the bytes directly, and the client
      // needs it to find where the state starts.
      PutValue<int32_t>(static_cast<int32_t>(stream.size()));
      PutBuffer(stream.data(), static_cast<uint32_t>(stream.size()));
      WriteCursorState(reply_, cursor);
      FinishReply();
      return true;
    }
    default:
      return false;
  }
}

}  // namespace ov::dbengine::server
