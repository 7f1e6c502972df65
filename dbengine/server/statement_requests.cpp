// The statement rows of the main port: creating, preparing, executing,
// saving and freeing a client's SQL statements. Each runs the engine's own
// statement on the session's database; a SELECT's result cursor joins the
// session's cursor table, so the client reads it with the cursor rows.
#include <cstring>
#include <memory>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/engine/value_list.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/server/server_config.h"
#include "dbengine/server/server_thread.h"
#include "dbengine/sql/cursor_statement_host.h"
#include "dbengine/sql/query_manager.h"
#include "dbengine/sql/statement_manager.h"
#include "platform/text.h"

namespace ov::dbengine::server {

namespace {

// The four small numbers name one right each and are no bit masks to be joined: 1 | 2 would give
// 3, which is the delete right. kAllRights is a full rights value, of the kind that
// GetDatabaseRights returns and SetOpenedDatabaseRights stores.
constexpr uint8_t kRightInsert = 1;
constexpr uint8_t kRightUpdate = 2;
constexpr uint8_t kRightDelete = 3;
constexpr uint8_t kRightCreate = 4;
constexpr uint32_t kAllRights = 0xFFFFFFFFu;

// The host comes first so that it outlives the statement made on it.
struct TStatementHostPart {
  explicit TStatementHostPart(TOVDBDatabaseManager& database) : OwnHost(database) {}
  TOVDBCursorStatementHost OwnHost;
};

}  // namespace

// A client's statement: the engine statement on its own host, leaving the
// session's tables when it goes, however it goes (its free request, its
// session's end, or the end of its database).
class TOVDBServerStatement final : private TStatementHostPart, public TOVDBStatementManager {
 public:
  // Bases are built in the order they are declared, so OwnHost exists before the engine statement
  // takes its reference. The constructor does not enter the statement in the session's table; the
  // create request does that with AddStatement.
  TOVDBServerStatement(TOVDBDatabaseManager& database, TOVDBServerSession& session)
      : TStatementHostPart(database), TOVDBStatementManager(OwnHost), session_(session) {}
  // The body runs before the base destructors, so the cursor and the statement leave the session's
  // tables while the engine statement and its host are still whole.
  ~TOVDBServerStatement() override {
    ForgetResult();
    session_.RemoveStatement(this);
  }

  // The result cursor in the session's cursor table; its handle.
  int32_t RegisterResult(TOVDBCursor& cursor) {
    // The same cursor keeps the handle it has and is not added twice. A different one first takes
    // the old one out, so at most one result of a statement is in the session's table.
    if (registered_ == &cursor) return cursor.Handle();
    ForgetResult();
    const int32_t handle = session_.AddCursor(&cursor, true);
    registered_ = &cursor;
    return handle;
  }
  // Clearing the pointer makes a second call do nothing, so a new preparation and the destructor
  // can both call it in any state.
  void ForgetResult() {
    if (!registered_) return;
    session_.RemoveCursor(registered_);
    registered_ = nullptr;
  }
  TOVDBCursor* Registered() const { return registered_; }

 private:
  TOVDBServerSession& session_;
  // Null while no result is registered: before the first SELECT is prepared, and from the start of
  // a new preparation until its cursor is registered.
  TOVDBCursor* registered_ = nullptr;
};

namespace {

TOVDBDatabaseManager& DatabaseOf(TOVDBCursor& cursor) { return *cursor.Database().Manager(); }

}  // namespace

// Takes the handle from the request's next item, so a handler must call it before it reads the
// items that follow. The cast gives null both for an unknown handle and for a statement of another
// class, and both raise the same error. The return relies on RaiseError not coming back.
TOVDBServerStatement& TOVDBServerThread::StatementByHandle(TOVDBServerSession* session) {
  // Only the session's own table is asked: another session's handle names
  // nothing here.
  auto* statement = dynamic_cast<TOVDBServerStatement*>(session->StatementByHandle(GetValue<int32_t>()));
  if (statement == nullptr) engine_.RaiseError(OVDB_REMOTEINVREQUEST);
  return *statement;
}

// Runs at the preparation and again at each execution of a SELECT. The rights are looked up by the
// database's name but stored for the database object that the cursor really uses. Without a result
// cursor nothing is changed.
void TOVDBServerThread::GrantResultRights(TOVDBServerSession* session, TOVDBServerStatement& statement) {
  TOVDBCursor* cursor = statement.GetResultCursor();
  if (!cursor) return;
  TOVDBDatabaseManager& database = DatabaseOf(*cursor);
  uint32_t rights = kAllRights;
  if (statement.ResultIsLive && !platform::SameTextCp1252(database.Name(), "Memory"))
    rights = session->GetDatabaseRights(database.Name());
  session->SetOpenedDatabaseRights(&database, rights);
}

// ---- Callbacks of a running statement ----

void TOVDBServerThread::QueryProgressCallback(uint16_t percent, bool& abort) {
  // Starts as the flag that is sent, so a callback that ends without an answer leaves abort as it
  // was. With abort false, an answer byte of 1 makes it true, while a time-out keeps it false.
  bool answer = abort;
  Callback(
      CALLBACK_QUERYPROGRESS,
      [&] {
        PutValue<uint16_t>(percent);
        PutValue<uint8_t>(abort ? 1 : 0);
      },
      true, [&] { answer = GetValue<uint8_t>() != 0; });
  abort = answer;
}

void TOVDBServerThread::BindStatementCallbacks(TOVDBStatementManager& statement, bool progress, bool dataLost,
                                               bool log) {
  // The lambdas capture nothing, so they convert to plain function pointers, and the thread
  // travels as the void pointer. It must be handed over as a TOVDBServerThread pointer, since the
  // class has two bases and a pointer to one of them could hold another address.
  static constexpr TOVDBQueryProgressFn kQueryProgress = [](void* t, uint16_t percent, bool& abort) {
    static_cast<TOVDBServerThread*>(t)->QueryProgressCallback(percent, abort);
  };
  static constexpr TOVDBProgressFn kProgress = [](void* t, uint16_t percent) {
    static_cast<TOVDBServerThread*>(t)->ProgressCallback(percent);
  };
  static constexpr TOVDBSteppedProgressFn kStepped = [](void* t, const std::string& step, uint16_t percent) {
    static_cast<TOVDBServerThread*>(t)->SteppedProgressCallback(step, percent);
  };
  static constexpr TOVDBDataLostFn kDataLost = [](void* t, uint8_t cause, const std::string& context,
                                                  bool& continueIt, bool& stopAsking) {
    static_cast<TOVDBServerThread*>(t)->DataLostCallback(cause, context, continueIt, stopAsking);
  };
  static constexpr TOVDBLogFn kLog = [](void* t, const std::string& text) {
    static_cast<TOVDBServerThread*>(t)->LogCallback(text);
  };
  // A statement can be executed many times with different flags. All five are cleared first, so
  // that a callback wanted last time does not fire in an execution that did not ask for it.
  statement.SetQueryProgressCallback(nullptr, nullptr);
  statement.SetProgressCallback(nullptr, nullptr);
  statement.SetSteppedProgressCallback(nullptr, nullptr);
  statement.SetDataLostCallback(nullptr, nullptr);
  statement.SetLogCallback(nullptr, nullptr);
  // The kind is the one found by the preparation. A flag that the kind has no use for is ignored:
  // log wanted on a SELECT binds nothing.
  switch (statement.StatementKind) {
    case STMT_SELECT: case STMT_INSERT: case STMT_UPDATE: case STMT_DELETE:
      if (progress) statement.SetQueryProgressCallback(this, kQueryProgress);
      break;
    case STMT_ALTER_TABLE: case STMT_CREATE_INDEX:
      if (progress) statement.SetProgressCallback(this, kProgress);
      if (dataLost) statement.SetDataLostCallback(this, kDataLost);
      break;
    case STMT_OPTIMIZE_TABLE: case STMT_EXPORT_TABLE: case STMT_IMPORT_TABLE:
      if (progress) statement.SetProgressCallback(this, kProgress);
      break;
    case STMT_VERIFY_TABLE: case STMT_REPAIR_TABLE: case STMT_UPGRADE_TABLE:
      if (progress) statement.SetSteppedProgressCallback(this, kStepped);
      if (log) statement.SetLogCallback(this, kLog);
      break;
    default:
      break;
  }
}

// ---- The rows ----

bool TOVDBServerThread::ExecuteStatementRequest(uint16_t code, TOVDBServerSession* session) {
  switch (code) {
    case REQUEST_CREATESTMT: {
      TOVDBDatabaseManager* database = GetDatabase(session);
      // If AddStatement throws, the unique_ptr deletes the statement. Once the session's table
      // holds it, release keeps it alive past this block, until a free request or the end of its
      // session or database.
      auto statement = std::make_unique<TOVDBServerStatement>(*database, *session);
      const int32_t handle = session->AddStatement(statement.get());
      statement.release();
      SetReplyCode(0);
      BeginReply();
      PutValue<int32_t>(handle);
      FinishReply();
      return true;
    }
    case REQUEST_PREPARESTMT:
      PrepareStatement(session);
      return true;
    case REQUEST_EXECUTESTMT:
      ExecuteStatement(session);
      return true;
    case REQUEST_FREESTMT: {
      TOVDBServerStatement& statement = StatementByHandle(session);
      // Its result cursor leaves the cursor table with it.
      delete &statement;
      SetReplyCode(0);
      BeginReply();
      FinishReply();
      return true;
    }
    case REQUEST_SAVERESULT: {
      TOVDBServerStatement& statement = StatementByHandle(session);
      const std::string databaseName = GetString();
      const std::string tableName = GetString();
      const bool progress = GetValue<uint8_t>() != 0;
      // Saving takes the create right on the statement's own database as well as the rights on the
      // target below. All are checked before any callback is bound or any work begins.
      session->CheckDatabaseRight(statement.Host().Database(), kRightCreate);
      // The table is made and filled in the named database: the rights
      // there count too.
      const uint32_t target = session->GetDatabaseRights(databaseName);
      session->CheckRight(target, databaseName, kRightCreate);
      session->CheckRight(target, databaseName, kRightInsert);
      static constexpr TOVDBProgressFn kProgress = [](void* t, uint16_t percent) {
        static_cast<TOVDBServerThread*>(t)->ProgressCallback(percent);
      };
      // Set in both cases, so a progress callback left by an earlier execution is cleared when
      // this request wants none.
      statement.SetProgressCallback(progress ? this : nullptr, progress ? kProgress : nullptr);
      // The mark stops a nested request, served during a callback, from freeing the statement
      // while SaveResult still runs on it. It must be taken back on the error path too, or the
      // handle would stay busy for later requests of the connection.
      MarkBusy(TOVDBHandleKind::Statement, static_cast<uint32_t>(statement.Handle()));
      try {
        statement.SaveResult(databaseName, tableName, progress);
      } catch (...) {
        UnmarkBusy(TOVDBHandleKind::Statement, static_cast<uint32_t>(statement.Handle()));
        throw;
      }
      UnmarkBusy(TOVDBHandleKind::Statement, static_cast<uint32_t>(statement.Handle()));
      SetReplyCode(0);
      BeginReply();
      FinishReply();
      return true;
    }
    default:
      return false;
  }
}

// The items must be read in the order the client wrote them: handle, text length, text, live flag,
// row limit and, from newer clients, the text's position. If the preparation fails, the statement
// is left with no registered result, and executing it as a SELECT is then refused.
void TOVDBServerThread::PrepareStatement(TOVDBServerSession* session) {
  TOVDBServerStatement& statement = StatementByHandle(session);
  const int32_t length = GetValue<int32_t>();
  // The text is a block of the request: no longer than the request itself.
  if (length < 0 || static_cast<uint64_t>(length) > request_.MaxMessageSize()) engine_.RaiseError(OVDB_REMOTEINVREQUEST);
  std::string text(static_cast<size_t>(length), '\0');
  GetExact(text.data(), static_cast<uint32_t>(length));
  // Cuts the text at its first zero byte. A block of 9 bytes holding SELECT 1 and a terminator
  // becomes 8 characters; a block without a zero keeps its full length, as strnlen does not look
  // past it.
  text.resize(strnlen(text.data(), text.size()));
  const bool requestLive = GetValue<uint8_t>() != 0;
  const int32_t maxRows = GetValue<int32_t>();
  int32_t line = 1, column = 1;
  if (clientVersion_.load() >= 40900) {
    line = GetValue<int32_t>();
    column = GetValue<int32_t>();
  }
  // A new preparation replaces the result the client knew.
  statement.ForgetResult();
  // Both settings must be in place before Prepare, which is given just the text and its position.
  statement.RequestLive = requestLive;
  statement.SetMaxRowCount(maxRows);
  statement.Prepare(text, line, column);

  SetReplyCode(0);
  BeginReply();
  PutValue<uint8_t>(statement.StatementKind);
  PutValue<uint8_t>(statement.ResultIsLive ? 1 : 0);
  PutValue<uint8_t>(statement.ResultIsSourceCursor ? 1 : 0);
  PutValue<uint8_t>(statement.SelectStar ? 1 : 0);
  // This limit is exclusive, unlike the other version checks here: a client of exactly 40300 gets
  // no parameter count.
  if (clientVersion_.load() > 40300) PutValue<int32_t>(statement.ParamCount);
  TOVDBCursor* cursor = statement.StatementKind == STMT_SELECT ? statement.GetResultCursor() : nullptr;
  if (statement.StatementKind == STMT_SELECT && !cursor) engine_.RaiseError(OVDB_REMOTEINVREQUEST);
  // Any statement but a SELECT ends its reply with the table name; no cursor blocks follow.
  if (!cursor) {
    PutString(statement.TableName);
    FinishReply();
    return;
  }
  GrantResultRights(session, statement);
  TOVDBDatabaseManager& database = DatabaseOf(*cursor);
  const bool live = statement.ResultIsLive;
  // The client can tell from the live flag sent above whether the database name, and from 42400 on
  // its handle, stand before the cursor's identity.
  if (live) {
    PutString(database.Name());
    if (clientVersion_.load() >= 42400) PutValue<int32_t>(database.Handle());
  }
  // Comes before the cursor's blocks are written, since adding the cursor to the session's table
  // is what gives it the handle by which the client will name it.
  statement.RegisterResult(*cursor);
  WriteCursorIdentity(reply_, *cursor);
  // Always described: the table's open count here also counts the source
  // cursors of the session's statements, which the client never sees, so
  // the two sides could not count alike.
  {
    bool readOnly = cursor->ReadOnly || cursor->TableManager()->ReadOnly();
    if (live) {
      // Turns the check's engine error into a plain false, so that a missing right shapes the
      // reply instead of failing the preparation. Other exceptions pass through.
      const auto allowed = [&](uint8_t right) {
        try {
          session->CheckDatabaseRight(&database, right);
          return true;
        } catch (const EOVDBEngineError&) {
          return false;
        }
      };
      // One of the three rights is enough to leave the cursor writable: a user who may only update
      // still gets a writable one, and a user with none of them gets a read-only one.
      if (!allowed(kRightInsert) && !allowed(kRightUpdate) && !allowed(kRightDelete)) readOnly = true;
    }
    WriteTableDescription(reply_, *cursor, readOnly, clientVersion_.load());
  }
  WriteCursorState(reply_, *cursor);
  PutValue<uint8_t>(static_cast<uint8_t>(cursor->ActiveIndex()));
  if (live && !statement.SelectStar) WriteColumnDefinitions(reply_, *cursor);
  FinishReply();
}

// The items are read outside the try block, so a malformed request raises to the caller. From the
// parameter conversion on, errors are answered here, with the masked statement text added to the
// log entry.
void TOVDBServerThread::ExecuteStatement(TOVDBServerSession* session) {
  TOVDBServerStatement& statement = StatementByHandle(session);
  TOVDBValueList values;
  ReadValueList(request_, values);
  // The short circuit matters: for a client below 41100 no byte is read here, and the next byte is
  // taken as the progress flag. Reading it regardless would shift every flag after it by one.
  const bool planWanted = clientVersion_.load() >= 41100 && GetValue<uint8_t>() != 0;
  const bool progress = GetValue<uint8_t>() != 0;
  const bool dataLost = GetValue<uint8_t>() != 0;
  const bool log = GetValue<uint8_t>() != 0;
  // What the log shows of the statement: its passwords masked. A text
  // that did not prepare has no known passwords, so none of it is shown.
  const std::string text = statement.Prepared() ? statement.MaskedStatementText() : std::string();
  try {
    TOVDBBoundParams params;
    ValueListToParams(values, params);
    BindStatementCallbacks(statement, progress, dataLost, log);
    // Callbacks serve nested requests meanwhile: none may free the
    // statement or its result.
    const auto statementHandle = static_cast<uint32_t>(statement.Handle());
    // Null for a statement without a registered result; the 0 handle is then not used. The handles
    // are copied before the run, so taking the marks back does not touch the cursor after Execute.
    TOVDBCursor* known = statement.Registered();
    const auto cursorHandle = known ? static_cast<uint32_t>(known->Handle()) : 0u;
    // The key holds the kind above the 32 bits of the handle: statement 5 gives 2 * 4294967296 + 5
    // = 8589934597, so cursor 5 is a different entry. Marks are counted, so a nested execution of
    // the same statement takes back its own mark and leaves this one.
    MarkBusy(TOVDBHandleKind::Statement, statementHandle);
    if (known) MarkBusy(TOVDBHandleKind::Cursor, cursorHandle);
    TOVDBCursor* result = nullptr;
    std::string plan;
    try {
      plan = statement.Execute(result, static_cast<uint16_t>(params.Descriptors.size()), params.Descriptors.data(),
                               TOVDBStatementManager::kMaxParamDescriptors, params.Buffer, params.Blobs, planWanted);
    } catch (...) {
      UnmarkBusy(TOVDBHandleKind::Statement, statementHandle);
      if (known) UnmarkBusy(TOVDBHandleKind::Cursor, cursorHandle);
      throw;
    }
    UnmarkBusy(TOVDBHandleKind::Statement, statementHandle);
    if (known) UnmarkBusy(TOVDBHandleKind::Cursor, cursorHandle);

    SetReplyCode(0);
    BeginReply();
    PutValue<double>(statement.ExecutionTime);
    PutValue<int32_t>(statement.RowsAffected);
    if (planWanted) {
      // A client that asked for the plan gets the length even when the plan is empty, so the items
      // after it stay in place.
      PutValue<int32_t>(static_cast<int32_t>(plan.size()));
      PutBuffer(plan.data(), static_cast<uint32_t>(plan.size()));
    }
    const uint32_t sessionID = SessionID();
    switch (statement.StatementKind) {
      case STMT_SELECT: {
        // The client reads the cursor it was given at the preparation.
        TOVDBCursor* cursor = statement.Registered();
        // Refuses two cases: no result is registered, or the statement's result is now another
        // cursor than the one whose handle the client holds.
        if (!cursor || cursor != statement.GetResultCursor()) engine_.RaiseError(OVDB_REMOTEINVREQUEST);
        GrantResultRights(session, statement);
        WriteCursorState(reply_, *cursor);
        break;
      }
      case STMT_START_TRANSACTION: {
        if (clientVersion_.load() < 40600) break;
        const std::vector<std::string>* tables =
            statement.QueryManager() ? statement.QueryManager()->TransactionTables.get() : nullptr;
        // A missing list and an empty one both mean an unrestricted transaction and are sent as 0.
        // With two tables the client gets 2 and then both names.
        const bool restricted = tables && !tables->empty();
        PutValue<int32_t>(restricted ? static_cast<int32_t>(tables->size()) : 0);
        if (restricted)
          for (const std::string& t : *tables) PutString(t);
        Log(TOVDBLogEventType::Information, 0,
            (restricted ? "Restricted transaction started [" : "Transaction started [") + text + "]", sessionID,
            session->UserName());
        break;
      }
      case STMT_COMMIT:
        Log(TOVDBLogEventType::Information, 0, "Transaction committed [" + text + "]", sessionID, session->UserName());
        break;
      case STMT_ROLLBACK:
        Log(TOVDBLogEventType::Information, 0, "Transaction rolled back [" + text + "]", sessionID,
            session->UserName());
        break;
      default:
        break;
    }
    FinishReply();
  } catch (const std::exception& e) {
    ErrorReply(e, session->UserName(), text);
  }
}

}  // namespace ov::dbengine::server
