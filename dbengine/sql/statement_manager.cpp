// The engine statement's local frame: its objects, Prepare up to the parse,
// the callbacks and the two seams the expression parser calls.
#include "dbengine/sql/statement_manager.h"

#include <exception>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/sql/query_manager.h"

namespace ov::dbengine {

// For a remote session only RemoteCreate runs and none of the local objects below are built, so
// the other methods test remote_ or the pointer they need before using one.
TOVDBStatementManager::TOVDBStatementManager(TOVDBStatementHost& host) : host_(host) {
  if (TOVDBSessionManager* session = host_.Session(); session && session->IsRemote()) {
    RemoteCreate();
    return;
  }
  queryManager_ = std::make_unique<TOVDBQueryManager>(this);
  paramTokens_ = std::make_unique<TOVDBObjectList>(false);
  parser_ = std::make_unique<TOVDBExprParser>(this);
  // Lets the parser call back into CreateInSubQuery and ParseInSubQuery below.
  parser_->SubQueryFactory = this;
  verifier_ = std::make_unique<TOVDBExprVerifier>(this);
  planLines_ = std::make_unique<std::vector<std::string>>();
  // Registration comes last: if building an object above throws, the destructor does not run, and
  // the database would keep a pointer to a statement that never existed.
  if (TOVDBDatabaseManager* database = host_.Database()) database->AddStatement(this);
}

TOVDBStatementManager::~TOVDBStatementManager() {
  // Leaves the database's list before the objects go, so the database does not hold a statement
  // that is half taken down.
  if (TOVDBDatabaseManager* database = host_.Database()) database->RemoveStatement(this);
  FreeStatement();
}

// The statement object itself stays valid afterwards: GetResultCursor gives nil,
// MaskedStatementText gives an empty text, parameter marker calls do nothing and a local Parse
// raises.
void TOVDBStatementManager::FreeStatement() {
  prepared_ = false;
  if (remote_) {
    RemoteFree();
    return;
  }
  queryManager_.reset();
  paramTokens_.reset();
  parser_.reset();
  verifier_.reset();
  planLines_.reset();
}

// The value is also kept in maxRowCount_ because Parse may replace the query manager, and reads it
// again for a SELECT.
void TOVDBStatementManager::SetMaxRowCount(int32_t n) {
  if (n == maxRowCount_) return;
  maxRowCount_ = n;
  if (queryManager_) queryManager_->MaxRowCount = n;
}

TOVDBCursor* TOVDBStatementManager::GetResultCursor() const {
  if (remote_) return resultCursor_;
  return queryManager_ ? queryManager_->TargetCursor : nullptr;
}

// Parse runs outside the try block, so a syntax error leaves directly with prepared_ still false.
// Only a failure of PrepareStatement needs the cleanup below.
void TOVDBStatementManager::Prepare(std::string_view sql, int32_t line, int32_t column) {
  if (remote_) {
    RemotePrepare(sql, line, column);
    return;
  }
  Parse(sql, line, column);
  TOVDBQueryManager& query = *queryManager_;
  try {
    query.PrepareStatement();
  } catch (...) {
    // Unprepared: nothing that preparation opened or built stays, and the
    // next Prepare starts from an empty query.
    const std::exception_ptr failure = std::current_exception();
    // An error raised while releasing is swallowed, so that the caller gets the first failure,
    // saved above.
    try {
      query.ReleasePreparation();
    } catch (...) {
    }
    // This destroys the object that query refers to, so ReleasePreparation has to come first and
    // nothing after this line may use query.
    queryManager_ = std::make_unique<TOVDBQueryManager>(this);
    paramTokens_->Clear();
    StatementKind = 0;
    ParamCount = 0;
    TableName.clear();
    std::rethrow_exception(failure);
  }
  prepared_ = true;
  // Parse copied both flags before preparation ran; they are read again in case preparation
  // changed them.
  ResultIsLive = query.LiveResult;
  ResultIsSourceCursor = query.ResultIsSourceCursor;
}

void TOVDBStatementManager::Parse(std::string_view sql, int32_t line, int32_t column) {
  if (!parser_) RaiseExecutionError("Internal error: the statement has been freed");
  prepared_ = false;
  const std::string databaseName = host_.DatabaseName();
  // A query manager that a failed or earlier parse filled is not parsed
  // into again; an executed one keeps its result.
  if (!queryManager_->Executed && queryManager_->StatementKind != 0)
    queryManager_ = std::make_unique<TOVDBQueryManager>(this);
  // Taken only after the possible replacement above, which would leave an earlier reference
  // dangling.
  TOVDBQueryManager& query = *queryManager_;

  parser_->ErrorCode = OVDB_SQLPARSE;
  parser_->ErrorDatabaseName = databaseName;
  parser_->ErrorTableName.clear();
  parser_->Context = "SQL statement";
  // Set on each parse, since the query manager may be a new object.
  parser_->CurrentOwner = &query;
  parser_->SetText(sql, line, column);
  verifier_->ErrorCode = OVDB_SQLPARSE;
  verifier_->ErrorDatabaseName = databaseName;
  verifier_->ErrorTableName.clear();
  verifier_->Context = "SQL statement";
  // The markers and password spans belong to the previous text. They must be empty before the
  // first token is read, because the marker count becomes ParamCount.
  paramTokens_->Clear();
  PasswordSpans.clear();
  // Nothing of an earlier Prepare survives a failed one.
  StatementKind = 0;
  ParamCount = 0;
  ResultIsLive = ResultIsSourceCursor = SelectStar = false;
  TableName.clear();
  parser_->NextToken();

  query.ParseStatement(nullptr);
  StatementKind = query.StatementKind;
  // The caller's RequestLive and row maximum apply to a SELECT only. With a maximum of 10, a
  // SELECT gets 10 and an UPDATE gets -1.
  if (StatementKind == STMT_SELECT) {
    query.RequestLive = RequestLive;
    query.MaxRowCount = maxRowCount_;
  } else {
    query.RequestLive = true;
    query.MaxRowCount = -1;
  }
  ResultIsLive = query.LiveResult;
  ResultIsSourceCursor = query.ResultIsSourceCursor;
  SelectStar = query.SelectStar;
  ParamCount = paramTokens_->Count();
  TableName.clear();
  // The range test relies on the insert to delete kinds having adjacent values.
  if (StatementKind >= STMT_INSERT && StatementKind <= STMT_DELETE) {
    if (const TOVDBSourceTable* first = query.DrivingTable()) TableName = first->TableName;
  }
  // Kinds 5 to 17 take the name of their target cursor's table, known once
  // preparation opens it.
}

// ---- Callbacks ----------------------------------------------------------------------------

void TOVDBStatementManager::DoQueryProgress(uint16_t percent, bool& abort) const {
  // Without a handler abort is left as it came in, so the caller must set it beforehand.
  if (queryProgress_.Function) queryProgress_.Function(queryProgress_.Receiver, percent, abort);
}

void TOVDBStatementManager::DoProgress(uint16_t percent) const {
  if (progress_.Function) progress_.Function(progress_.Receiver, percent);
}

void TOVDBStatementManager::DoSteppedProgress(const std::string& step, uint16_t percent) const {
  if (steppedProgress_.Function) steppedProgress_.Function(steppedProgress_.Receiver, step, percent);
}

// Both answers are in-out: with no handler they keep the values the caller gave them.
void TOVDBStatementManager::DoDataLost(uint8_t cause, const std::string& context, bool& continueIt,
                                       bool& stopAsking) const {
  if (dataLost_.Function) dataLost_.Function(dataLost_.Receiver, cause, context, continueIt, stopAsking);
}

void TOVDBStatementManager::DoLog(const std::string& message) const {
  if (log_.Function) log_.Function(log_.Receiver, message);
}

// Changes only the receiver; the functions stay, and callbacks that were not set are left alone.
void TOVDBStatementManager::RebindCallbacks(void* serverThread) {
  auto rebind = [serverThread](auto& callback) {
    if (callback.Function) callback.Receiver = serverThread;
  };
  rebind(queryProgress_);
  rebind(progress_);
  rebind(steppedProgress_);
  rebind(dataLost_);
  rebind(log_);
}

// ---- For the query manager ------------------------------------------------------------------

void TOVDBStatementManager::RaiseExecutionError(std::string_view message) const {
  // Callers such as CreateInSubQuery count on this not returning, as they use the checked pointer
  // right after it.
  TOVDBErrorContext context;
  context.Message = message;
  context.DatabaseName = host_.DatabaseName();
  RaiseEngineError(OVDB_SQLEXEC, context);
}

// Copies the text between the spans and puts a mask of fixed length in place of each, so the
// password's length does not show. For the text a 'xy' b with a span from 2 to 6, it copies two
// characters, adds the mask, moves to 6 and copies the rest.
std::string TOVDBStatementManager::MaskedStatementText() const {
  if (!parser_) return {};
  const std::string& text = parser_->GetSQLText();
  std::string out;
  size_t at = 0;
  for (const TextSpan& span : PasswordSpans) {
    // Spans are expected in ascending order with End exclusive; one that overlaps the previous
    // span or runs past the text is skipped.
    if (span.Start < at || span.End > text.size() || span.End < span.Start) continue;
    out.append(text, at, span.Start - at);
    out += "'********'";
    at = span.End;
  }
  out.append(text, at, std::string::npos);
  return out;
}

// ---- Seams of the expression parser --------------------------------------------------------

void TOVDBStatementManager::AddParameterMarker(TOVDBExprToken* marker) {
  if (paramTokens_) paramTokens_->Add(marker);
}

// The list may already be gone, since FreeStatement drops it.
void TOVDBStatementManager::RemoveParameterMarker(TOVDBExprToken* marker) {
  if (paramTokens_) paramTokens_->Remove(marker);
}

TOVDBBaseObject* TOVDBStatementManager::CreateInSubQuery(TOVDBBaseObject* /*handle*/,
                                                         TOVDBBaseObject* enclosingOwner) {
  // A nil owner or one of another type both give nil here, and the check comes before the new
  // query is allocated.
  auto* enclosing = dynamic_cast<TOVDBQueryManager*>(enclosingOwner);
  if (!enclosing) RaiseExecutionError("Internal error: a sub-query outside a query");
  auto* query = new TOVDBQueryManager(this);
  enclosing->AddSubQuery(query);
  query->RequestLive = true;
  query->QueryRole = ROLE_IN_SUBQUERY;
  return query;
}

std::string TOVDBStatementManager::ParseInSubQuery(TOVDBBaseObject* subQuery, TOVDBExprParser& /*parser*/,
                                                   TOVDBBaseObject* enclosingOwner) {
  // The cast is unchecked, so subQuery must be an object that CreateInSubQuery returned.
  auto* query = static_cast<TOVDBQueryManager*>(subQuery);
  query->ParseStatement(dynamic_cast<TOVDBQueryManager*>(enclosingOwner));
  return query->StatementText;
}

}  // namespace ov::dbengine
