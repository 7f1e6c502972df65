// TOVDBQuery: the dataset that runs SQL. Its SQL holds one statement or a
// script of statements separated by ";", with ":name" parameters; ExecSQL
// (or Open) runs the script statement by statement through engine
// statements, and when the last one is a SELECT the query is open on its
// result: live (a view of the source table, editable) or canned.
//
//   TOVDBQuery q;
//   q.SetDatabaseName("faxdata");
//   q.SQL.Add("UPDATE jobs SET STATUS = :s");
//   q.SQL.Add("WHERE JOB_ID IN (:a, :b) COMMIT FLUSH");
//   q.ParamByName("s").SetAsInteger(2);
//   ...
//   q.ExecSQL();                       // q.RowsAffected()
//
// The result cursor belongs to the statement; the query borrows it. A query
// that was not prepared explicitly (Prepare) frees its statement after each
// ExecSQL of a non-SELECT and when its result closes. A query belongs to
// one thread; the engine's callbacks arrive on it during ExecSQL or Open.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/components/datasets/table.h"
#include "dbengine/components/query/params.h"

namespace ov::dbengine {

class TOVDBCursorStatementHost;
class TOVDBStatementManager;

namespace dberr {
inline constexpr const char* kNoSQLStatement = "No SQL statement available";
}  // namespace dberr

// What an error handler answers for a failed statement of a script.
enum TAbortAction : uint8_t { aaContinue, aaRetry, aaAbort };

// SQL text as lines; every change of the text is announced.
class TOVDBSQLLines {
 public:
  explicit TOVDBSQLLines(std::function<void()> changed) : changed_(std::move(changed)) {}
  int Count() const { return static_cast<int>(lines_.size()); }
  const std::string& operator[](int i) const { return lines_.at(static_cast<size_t>(i)); }
  void Add(std::string_view line);
  void Clear();
  // Each line followed by CR LF.
  std::string Text() const;
  // Split at CR LF, CR or LF; nothing happens for the same text.
  void SetText(std::string_view text);

 private:
  std::vector<std::string> lines_;
  std::function<void()> changed_;
};

class TOVDBQuery : public TOVDBDBDataSet {
 public:
  using TNotifyEvent = std::function<void(TOVDBQuery& sender)>;
  using TAbortProgressEvent = std::function<void(TOVDBQuery& sender, uint16_t percentDone, bool& abort)>;
  using TAbortErrorEvent = std::function<void(TOVDBQuery& sender, const std::exception& error, TAbortAction& action)>;
  using TProgressEvent = std::function<void(TOVDBQuery& sender, uint16_t percentDone)>;
  using TSteppedProgressEvent =
      std::function<void(TOVDBQuery& sender, const std::string& step, uint16_t percentDone)>;
  using TLogEvent = std::function<void(TOVDBQuery& sender, const std::string& logMessage)>;
  using TDataLostEvent = std::function<void(TOVDBQuery& sender, TDataLossCause cause, const std::string& contextInfo,
                                            bool& continueOn, bool& stopAsking)>;

  TOVDBQuery();
  ~TOVDBQuery() override;

  static constexpr const char* kEngineVersion = "4.45 Build 5";
  std::string EngineVersion() const { return kEngineVersion; }

  // ---- The script and its parameters ----
  // Changing the text closes and unprepares the query and scans its first
  // statement again; parameters that keep their names keep their values.
  TOVDBSQLLines SQL;
  TOVDBParams Params;
  TOVDBParam& ParamByName(std::string_view name) { return Params.ParamByName(name); }
  // Copies values by name into the existing parameters.
  void SetParams(TOVDBParams& values) { Params.AssignValues(values); }
  // Off: Params is never rebuilt; parameters bind to markers by position.
  bool ParamCheck = true;
  // The current statement, each marker as "?".
  const std::string& StatementText() const { return statementText_; }

  // ---- Settings ----
  bool RequestLive = false;
  int32_t MaxRowCount() const { return maxRowCount_; }
  // -1: no limit. A prepared statement takes it at once.
  void SetMaxRowCount(int32_t n);
  bool ReadOnly() const { return readOnly_; }
  // Refused while open.
  void SetReadOnly(bool on);
  bool GeneratePlan = false;

  // ---- Running ----
  void Prepare();
  void UnPrepare();
  bool Prepared() const { return prepared_; }
  // Refused while open; True with no statement text: "No SQL statement
  // available".
  void SetPrepared(bool on);
  void ExecSQL();
  bool GetResultIsLive() const;
  void CloseDataSet() override;
  bool SetDatabaseFlag(int flag, bool value) override;

  // ---- Results of the last run ----
  int32_t RowsAffected() const { return rowsAffected_; }
  double ExecutionTime() const { return executionTime_; }
  // The plan of the last executed statement (with GeneratePlan).
  const std::vector<std::string>& Plan() const { return plan_; }
  TOVDBStatementManager* Statement() const { return statement_.get(); }

  // ---- Events ----
  TAbortProgressEvent OnQueryProgress;
  TNotifyEvent OnGetParams, BeforeExecute, AfterExecute;
  TAbortErrorEvent OnQueryError;
  TProgressEvent OnAlterProgress, OnOptimizeProgress, OnExportProgress, OnImportProgress, OnIndexProgress;
  TSteppedProgressEvent OnVerifyProgress, OnRepairProgress, OnUpgradeProgress;
  TLogEvent OnVerifyLog, OnRepairLog, OnUpgradeLog;
  TDataLostEvent OnDataLost;

 protected:
  TCursorHandle CreateHandle() override;
  bool GetCanModify() override { return TOVDBDBDataSet::GetCanModify() && !readOnly_; }
  bool IsLiveResult() const override { return GetResultIsLive(); }

 private:
  struct TScanState {
    size_t Position = 0;  // 0-based: where the next statement starts
    int32_t Line = 1;
    int32_t Column = 1;
    int32_t StatementLine = 1;
    int32_t StatementColumn = 1;
  };

  void SQLChanged();
  void ParseNextStatement(bool createParams);
  void DoSetPrepared(bool on);
  void CreateStatement(const std::string& text);
  void FreeStatement();
  TOVDBCursor* RunSQL();
  TOVDBCursor* ExecuteScript();
  uint8_t InstallRelays();
  void RemoveRelays();
  void RollbackScriptTransaction(bool startedTransaction);

  static void RelayQueryProgress(void* receiver, uint16_t percent, bool& abort);
  static void RelayProgress(void* receiver, uint16_t percent);
  static void RelaySteppedProgress(void* receiver, const std::string& step, uint16_t percent);
  static void RelayLog(void* receiver, const std::string& message);
  static void RelayDataLost(void* receiver, uint8_t cause, const std::string& context, bool& continueOn,
                            bool& stopAsking);

  std::unique_ptr<TOVDBCursorStatementHost> host_;
  std::unique_ptr<TOVDBStatementManager> statement_;
  bool prepared_ = false;
  std::string statementText_;
  TScanState scan_;
  TScanState saved_;
  int32_t maxRowCount_ = -1;
  bool readOnly_ = false;
  int32_t rowsAffected_ = 0;
  double executionTime_ = 0;
  std::vector<std::string> plan_;
  // The kind whose relays are installed on the statement.
  uint8_t relayKind_ = 0;
  bool execOpen_ = false;
  TOVDBCursor* execCursor_ = nullptr;
};

// Runs one SQL text on a database and answers its rows affected: through
// Query when one is given, else a query of its own, freed afterwards. The
// database is connected first; Params, when given, fills the parameters.
int32_t ExecuteSQL(TOVDBDatabase& database, std::string_view sql, TOVDBParams* params = nullptr,
                   TOVDBQuery* query = nullptr);

}  // namespace ov::dbengine
