/*
 * Runs a script of SQL statements one after another and, when the last one run is a SELECT,
 * presents its cursor as the open dataset. A change of the text closes the dataset, resets the
 * scan and cuts out the first statement; execution then prepares the current statement, binds its
 * parameters, runs it and moves on to the next. The scan state and the statement text say which
 * statement is current, while the statement manager and its host hold its prepared form. Engine
 * callbacks reach the query's events through static relays that are attached around an execution.
 * A helper at the end runs one text on a borrowed or temporary query.
 */
#include "dbengine/components/query/query.h"

#include <exception>
#include <utility>

#include "dbengine/components/engine/database.h"
#include "dbengine/components/engine/database_error.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/sql/cursor_statement_host.h"
#include "dbengine/sql/query_manager.h"
#include "dbengine/sql/statement_manager.h"

namespace ov::dbengine {

// ---- TOVDBSQLLines ----

void TOVDBSQLLines::Add(std::string_view line) {
  lines_.emplace_back(line);
  if (changed_) changed_();
}

void TOVDBSQLLines::Clear() {
  if (lines_.empty()) return;
  lines_.clear();
  if (changed_) changed_();
}

std::string TOVDBSQLLines::Text() const {
  std::string text;
  for (const std::string& line : lines_) {
    text += line;
    text += "\r\n";
  }
  return text;
}

// CR, LF and CR LF each end a line: "a\r\n\nb" gives "a", "" and "b", and a break at the very end
// adds no empty line. When the lines come out equal to the present ones, changed_ is not called,
// which spares a query the closing and rescanning.
void TOVDBSQLLines::SetText(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.emplace_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  if (lines == lines_) return;
  lines_ = std::move(lines);
  if (changed_) changed_();
}

// ---- TOVDBQuery ----

TOVDBQuery::TOVDBQuery() : SQL([this] { SQLChanged(); }) {}

TOVDBQuery::~TOVDBQuery() {
  try {
    CloseDataSet();
  } catch (...) {
    // Going all the same.
  }
  // Needed when the close threw before it reached UnPrepare; otherwise there is nothing left to
  // free.
  FreeStatement();
}

void TOVDBQuery::SetMaxRowCount(int32_t n) {
  if (n == maxRowCount_) return;
  maxRowCount_ = n;
  if (statement_) statement_->SetMaxRowCount(n);
}

void TOVDBQuery::SetReadOnly(bool on) {
  if (on == readOnly_) return;
  CheckInactive();
  readOnly_ = on;
}

bool TOVDBQuery::GetResultIsLive() const { return statement_ && statement_->ResultIsLive; }

// ParseNextStatement goes on from scan_, so the reset has to precede it. Closing frees the
// statement prepared from the old text; were it kept, DoSetPrepared(true) would take it as ready
// and the old text would run.
void TOVDBQuery::SQLChanged() {
  scan_ = TScanState{};
  CloseDataSet();
  ParseNextStatement(ParamCheck);
}

void TOVDBQuery::ParseNextStatement(bool createParams) {
  // Kept for aaRetry: with scan_ set back to this, the next call cuts out the same statement
  // again.
  saved_ = scan_;
  const std::string text = SQL.Text();
  TOVDBParams found;
  TOVDBParams& target = createParams ? found : Params;
  // An empty statement (";" after ";" with only blanks and comments
  // between) is passed over: the statements after it still run.
  for (;;) {
    statementText_ = target.ParseSQL(text, scan_.Position, scan_.Line, scan_.Column, createParams,
                                     &scan_.StatementLine, &scan_.StatementColumn);
    if (!IsBlankSQL(statementText_)) break;
    statementText_.clear();
    // The text is used up and statementText_ stays empty, which ExecuteScript takes as the end of
    // the script and DoSetPrepared refuses to prepare.
    if (scan_.Position >= text.size()) break;
  }
  if (createParams) {
    // Values already set survive a rescan by name: the new parameters first take those of the same
    // name from Params, then replace the collection.
    found.AssignValues(Params);
    Params.Assign(found);
  }
}

void TOVDBQuery::Prepare() {
  SetDatabaseFlag(1, true);
  SetPrepared(true);
}

void TOVDBQuery::UnPrepare() {
  SetPrepared(false);
  SetDatabaseFlag(1, false);
}

void TOVDBQuery::SetPrepared(bool on) {
  CheckInactive();
  DoSetPrepared(on);
}

// Works without the inactive check of SetPrepared, because ExecuteScript swaps statements through
// it while CreateHandle is opening the dataset.
void TOVDBQuery::DoSetPrepared(bool on) {
  if (on == prepared_) return;
  if (!on) {
    FreeStatement();
    return;
  }
  if (statementText_.empty()) DatabaseError(dberr::kNoSQLStatement);
  CreateStatement(statementText_);
  prepared_ = true;
}

void TOVDBQuery::CreateStatement(const std::string& text) {
  TOVDBDatabaseManager* database = EngineDatabase();
  if (!database) DatabaseError(dberr::kDatabaseClosed);
  FreeStatement();
  host_ = std::make_unique<TOVDBCursorStatementHost>(*database);
  statement_ = std::make_unique<TOVDBStatementManager>(*host_);
  // Set ahead of Prepare, like the row limit below, so that both are in place when the statement
  // is prepared.
  statement_->RequestLive = RequestLive;
  try {
    statement_->SetMaxRowCount(maxRowCount_);
    statement_->Prepare(text, scan_.StatementLine, scan_.StatementColumn);
  } catch (...) {
    // A failed Prepare leaves neither statement nor host behind, and prepared_ stays false.
    FreeStatement();
    throw;
  }
}

void TOVDBQuery::FreeStatement() {
  prepared_ = false;
  // The statement before its host.
  statement_.reset();
  host_.reset();
}

bool TOVDBQuery::SetDatabaseFlag(int flag, bool value) {
  if (!value && flag >= 0 && flag <= 15) {
    // With only flag 1 set, the flags are 2 and the bit is 2; nothing remains without it, so the
    // statement goes. With flags 6, bit 4 remains and the statement stays. The range check above
    // keeps the bit within 16 bits.
    const auto bit = static_cast<uint16_t>(1u << flag);
    // The last use going frees the statement while its database is there.
    if ((DatabaseFlags() & bit) != 0 && (DatabaseFlags() & ~bit) == 0) FreeStatement();
  }
  return TOVDBDBDataSet::SetDatabaseFlag(flag, value);
}

void TOVDBQuery::CloseDataSet() {
  // Closing comes first because UnPrepare insists on an inactive dataset.
  Close();
  UnPrepare();
}

void TOVDBQuery::ExecSQL() {
  CheckInactive();
  SetDatabaseFlag(dbfOpened, true);
  try {
    TOVDBCursor* cursor = RunSQL();
    if (statement_ && statement_->StatementKind == STMT_SELECT && cursor) {
      // Open calls CreateHandle, which hands over execCursor_ while execOpen_ is on; without it
      // the whole script would run a second time.
      const TRestoreOnExit<bool> opening(execOpen_, true);
      execCursor_ = cursor;
      Open();
    } else {
      SetDatabaseFlag(dbfOpened, false);
    }
  } catch (...) {
    if (!Active()) SetDatabaseFlag(dbfOpened, false);
    throw;
  }
}

TOVDBDataSet::TCursorHandle TOVDBQuery::CreateHandle() {
  if (execOpen_) return {execCursor_, false};
  return {RunSQL(), false};
}

TOVDBCursor* TOVDBQuery::RunSQL() {
  if (SQL.Count() == 0) DatabaseError(dberr::kNoSQLStatement);
  return ExecuteScript();
}

// Only a transaction the script itself began is undone; one the caller had open before is left to
// the caller. InTransaction covers a START TRANSACTION that failed.
void TOVDBQuery::RollbackScriptTransaction(bool startedTransaction) {
  TOVDBDatabase* database = Database();
  if (startedTransaction && database && database->InTransaction()) database->Rollback();
}

TOVDBCursor* TOVDBQuery::ExecuteScript() {
  const std::string text = SQL.Text();
  const size_t length = text.size();
  // A prepared statement that is not the script's last is scanned again.
  if (prepared_ && scan_.Position < length) DoSetPrepared(false);

  TOVDBCursor* result = nullptr;
  rowsAffected_ = 0;
  executionTime_ = 0;
  TAbortAction action = aaContinue;
  bool restart = false;
  bool startedTransaction = false;
  // On success and on failure alike, a script with more than one statement ends with its first one
  // current again, so the next run begins at the top.
  auto backToStart = [&] {
    if (!restart) return;
    scan_ = TScanState{};
    ParseNextStatement(ParamCheck);
  };
  try {
    for (;;) {
      try {
        try {
          DoSetPrepared(true);
        } catch (...) {
          // The same line after the try is not reached when preparing fails, yet the scan has
          // moved and must be rewound.
          if (scan_.Position < length) restart = true;
          throw;
        }
        if (scan_.Position < length) restart = true;
        const uint8_t kind = InstallRelays();
        if (kind == STMT_START_TRANSACTION) startedTransaction = true;
        if (kind == STMT_ROLLBACK || kind == STMT_COMMIT) startedTransaction = false;
        if (BeforeExecute) BeforeExecute(*this);
        plan_.clear();
        std::string plan;
        try {
          TOVDBParamBuffers buffers;
          // Built only after OnGetParams and BeforeExecute have run, so values set in those
          // handlers are still sent. The spans below point into the copies held by buffers, which
          // therefore has to outlive Execute.
          const uint16_t count = Params.BuildParamBuffers(buffers);
          const std::vector<std::span<const uint8_t>> blobs = buffers.BlobSpans();
          plan = statement_->Execute(result, count, buffers.Descriptors.data(), kMaxParams, buffers.Buffer, blobs,
                                     GeneratePlan);
        } catch (...) {
          RemoveRelays();
          throw;
        }
        RemoveRelays();
        // Summed over the script: an UPDATE of 3 rows followed by a DELETE of 2 reports 5.
        rowsAffected_ += statement_->RowsAffected;
        executionTime_ += statement_->ExecutionTime;
        size_t start = 0;
        // Splits the plan at CR LF. "a\r\nb" gives "a" and "b"; for "a\r\n" start becomes 3, equal
        // to the size, and a last empty line is added.
        while (!plan.empty() && start <= plan.size()) {
          const size_t end = plan.find("\r\n", start);
          plan_.push_back(plan.substr(start, end == std::string::npos ? std::string::npos : end - start));
          if (end == std::string::npos) break;
          start = end + 2;
        }
      } catch (const EOVDBAbort&) {
        throw;
      } catch (const std::exception& e) {
        result = nullptr;
        if (!OnQueryError) {
          RollbackScriptTransaction(startedTransaction);
          throw;
        }
        OnQueryError(*this, e, action);
        if (action == aaAbort) {
          RollbackScriptTransaction(startedTransaction);
          throw EOVDBAbort();
        }
        // The scan goes back to before the failed statement, and ParseNextStatement below reads it
        // afresh. With aaContinue the scan stays behind it, so the statement is skipped.
        if (action == aaRetry) scan_ = saved_;
      }
      // Also reached after a failure that OnQueryError answered with continue or retry.
      if (AfterExecute) AfterExecute(*this);
      if (scan_.Position >= length) break;
      ParseNextStatement(ParamCheck);
      // Only blanks and comments were left. Leaving before the release below keeps the last
      // statement, whose kind ExecSQL still reads and whose cursor may be the result.
      if (statementText_.empty()) break;
      // While prepared_ is on, DoSetPrepared(true) returns at once, so without this the old
      // statement would be executed again in place of the new one.
      DoSetPrepared(false);
    }
  } catch (...) {
    backToStart();
    throw;
  }
  if (result && result->ReadOnly) readOnly_ = true;
  backToStart();
  return result;
}

// ---- Relays ----

uint8_t TOVDBQuery::InstallRelays() {
  TOVDBStatementManager& s = *statement_;
  relayKind_ = s.StatementKind;
  switch (relayKind_) {
    case STMT_SELECT: case STMT_INSERT: case STMT_UPDATE: case STMT_DELETE:
      s.SetQueryProgressCallback(this, &RelayQueryProgress);
      if (OnGetParams && !Params.Empty()) OnGetParams(*this);
      break;
    case STMT_ALTER_TABLE: case STMT_CREATE_INDEX:
      s.SetProgressCallback(this, &RelayProgress);
      s.SetDataLostCallback(this, &RelayDataLost);
      break;
    case STMT_OPTIMIZE_TABLE: case STMT_EXPORT_TABLE: case STMT_IMPORT_TABLE:
      s.SetProgressCallback(this, &RelayProgress);
      break;
    case STMT_VERIFY_TABLE: case STMT_REPAIR_TABLE: case STMT_UPGRADE_TABLE:
      s.SetSteppedProgressCallback(this, &RelaySteppedProgress);
      s.SetLogCallback(this, &RelayLog);
      break;
    default: break;
  }
  return relayKind_;
}

void TOVDBQuery::RemoveRelays() {
  if (!statement_) return;
  statement_->SetQueryProgressCallback(nullptr, nullptr);
  statement_->SetProgressCallback(nullptr, nullptr);
  statement_->SetSteppedProgressCallback(nullptr, nullptr);
  statement_->SetDataLostCallback(nullptr, nullptr);
  statement_->SetLogCallback(nullptr, nullptr);
}

void TOVDBQuery::RelayQueryProgress(void* receiver, uint16_t percent, bool& abort) {
  auto& q = *static_cast<TOVDBQuery*>(receiver);
  if (q.OnQueryProgress) q.OnQueryProgress(q, percent, abort);
}

void TOVDBQuery::RelayProgress(void* receiver, uint16_t percent) {
  auto& q = *static_cast<TOVDBQuery*>(receiver);
  const TProgressEvent* event = nullptr;
  switch (q.relayKind_) {
    case STMT_ALTER_TABLE: event = &q.OnAlterProgress; break;
    case STMT_CREATE_INDEX: event = &q.OnIndexProgress; break;
    case STMT_OPTIMIZE_TABLE: event = &q.OnOptimizeProgress; break;
    case STMT_EXPORT_TABLE: event = &q.OnExportProgress; break;
    case STMT_IMPORT_TABLE: event = &q.OnImportProgress; break;
    default: return;
  }
  if (*event) (*event)(q, percent);
}

// InstallRelays attaches this for verify, repair and upgrade only, so whatever is not one of the
// first two is an upgrade; RelayLog relies on the same.
void TOVDBQuery::RelaySteppedProgress(void* receiver, const std::string& step, uint16_t percent) {
  auto& q = *static_cast<TOVDBQuery*>(receiver);
  const TSteppedProgressEvent& event = q.relayKind_ == STMT_VERIFY_TABLE   ? q.OnVerifyProgress
                                       : q.relayKind_ == STMT_REPAIR_TABLE ? q.OnRepairProgress
                                                                           : q.OnUpgradeProgress;
  if (event) event(q, step, percent);
}

void TOVDBQuery::RelayLog(void* receiver, const std::string& message) {
  auto& q = *static_cast<TOVDBQuery*>(receiver);
  const TLogEvent& event = q.relayKind_ == STMT_VERIFY_TABLE   ? q.OnVerifyLog
                           : q.relayKind_ == STMT_REPAIR_TABLE ? q.OnRepairLog
                                                               : q.OnUpgradeLog;
  if (event) event(q, message);
}

void TOVDBQuery::RelayDataLost(void* receiver, uint8_t cause, const std::string& context, bool& continueOn,
                               bool& stopAsking) {
  auto& q = *static_cast<TOVDBQuery*>(receiver);
  if (q.OnDataLost) q.OnDataLost(q, static_cast<TDataLossCause>(cause), context, continueOn, stopAsking);
}

// ---- A database's single statement ----

int32_t ExecuteSQL(TOVDBDatabase& database, std::string_view sql, TOVDBParams* params, TOVDBQuery* query) {
  database.Open();
  std::unique_ptr<TOVDBQuery> own;
  if (!query) {
    own = std::make_unique<TOVDBQuery>();
    query = own.get();
  }
  query->CloseDataSet();
  query->SetSessionName(database.SessionName());
  query->SetDatabaseName(database.DatabaseName());
  query->SQL.SetText(sql);
  // Has to follow SetText, which on a changed text may rebuild Params from the markers; here the
  // caller's collection replaces them.
  if (params) query->Params.Assign(*params);
  query->ExecSQL();
  return query->RowsAffected();
}

}  // namespace ov::dbengine
