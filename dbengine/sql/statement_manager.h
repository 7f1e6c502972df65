// The engine statement: one SQL statement on one engine database.
//
// Usage: construct on the database's host, set MaxRowCount (every caller
// passes -1 for no limit: 0 means no rows) and RequestLive, Prepare the
// text, then execute; destroy or FreeStatement to release it. A local
// statement owns its query manager, the expression parser and verifier that
// the grammars use, the list of parameter markers of the prepared text and
// the plan lines of the last execution.
//
// The parser reaches back into the statement through two seams: every "?"
// it reads joins ParamTokens (the statement is the parser's Handle), and an
// IN (SELECT ...) gets a query manager of its own, owned by the query
// manager being parsed (the statement is the parser's sub-query factory).
//
// On a database of a remote session the statement is a handle on its twin
// that the server keeps (remote_statement.cpp): every operation is one
// request, the server's callbacks are served while its reply is awaited,
// and a SELECT's result is a remote cursor on the server's result.
//
// A statement is used by one thread at a time. Callbacks run on the thread
// that executes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/core/base/base_object.h"
#include "dbengine/core/base/object_list.h"
#include "dbengine/core/tables/database_objects.h"
#include "dbengine/expr/expr_parser.h"
#include "dbengine/expr/expr_verifier.h"
#include "dbengine/sql/statement_host.h"

namespace ov::dbengine {

class TOVDBCursor;
class TOVDBQueryManager;
class TOVDBRemoteRequestFrame;
class TOVDBValueList;
struct TOVDBFieldDescriptor;

// Parameter values as the statement binds them (descriptors with their
// offsets and sizes, the indicator-and-value buffer, the BLOB copies whose
// references its slots hold), made from a value list received from a
// client. Only what arrived is described: sizes and offsets are this
// side's own.
struct TOVDBBoundParams {
  std::vector<TOVDBFieldDescriptor> Descriptors;
  std::vector<uint8_t> Buffer;
  std::vector<std::span<const uint8_t>> Blobs;
};
void ValueListToParams(const TOVDBValueList& list, TOVDBBoundParams& out);
// The reverse: the first Count parameters of a buffer as a value list.
// Raises 15002 for a slot outside the buffer or an unknown BLOB reference.
void ParamsToValueList(uint16_t count, const TOVDBFieldDescriptor* descriptors, std::span<const uint8_t> buffer,
                       std::span<const std::span<const uint8_t>> blobCopies, TOVDBValueList& out);

// Callbacks: a receiver and a function that gets it back.
using TOVDBQueryProgressFn = void (*)(void* receiver, uint16_t percent, bool& abort);
using TOVDBProgressFn = void (*)(void* receiver, uint16_t percent);
using TOVDBSteppedProgressFn = void (*)(void* receiver, const std::string& step, uint16_t percent);
using TOVDBDataLostFn = void (*)(void* receiver, uint8_t cause, const std::string& context, bool& continueIt,
                                 bool& stopAsking);
using TOVDBLogFn = void (*)(void* receiver, const std::string& message);

template <class Fn>
struct TOVDBStatementCallback {
  void* Receiver = nullptr;
  Fn Function = nullptr;
};

class TOVDBStatementManager : public TOVDBDatabaseStatement,
                              public TOVDBExprParameterList,
                              public TOVDBSubQueryFactory {
 public:
  // A local statement: an empty query manager, the parser, the verifier,
  // ParamTokens and PlanLines. It joins the statement list of the host's
  // database (when the host has one), which then owns it: the database's
  // close frees its machinery and the database's end frees it.
  explicit TOVDBStatementManager(TOVDBStatementHost& host);
  ~TOVDBStatementManager() override;

  TOVDBStatementHost& Host() const { return host_; }
  TOVDBQueryManager* QueryManager() const { return queryManager_.get(); }
  TOVDBExprParser* Parser() const { return parser_.get(); }
  TOVDBExprVerifier* Verifier() const { return verifier_.get(); }

  // Frees the query manager, the parameter list, the parser, the verifier
  // and the plan lines; a second call does nothing. Remote: the server's
  // statement and the result cursor, every failure swallowed.
  void FreeStatement() override;

  // Effective at once on an existing query manager.
  void SetMaxRowCount(int32_t n);
  int32_t MaxRowCount() const { return maxRowCount_; }
  bool RequestLive = false;

  // Parses the text, whose first character stands at the line and column
  // given within the caller's script; error positions count from there.
  // Raises engine error 11949 for a text that does not parse.
  // Then prepares it: opens its tables, binds and checks its names and
  // builds its result. A failed preparation leaves the statement
  // unprepared, with everything it opened given back.
  void Prepare(std::string_view sql, int32_t line, int32_t column);
  // The last Prepare succeeded.
  bool Prepared() const { return prepared_; }
  // The parse alone: the statement stays unprepared.
  void Parse(std::string_view sql, int32_t line, int32_t column);

  // At most this many parameter descriptors reach a statement.
  static constexpr uint16_t kMaxParamDescriptors = 1023;

  // Gives the "?" markers, in text order, the values of a parameter buffer:
  // descriptor i (its type, subtype, Size, Decimals and Offset) describes
  // the value of marker i, which stands after an indicator byte (0: NULL)
  // at Offset in the buffer. A BLOB value (type FIELD_BLOB) is a 32-bit
  // length and a reference to one of the given BLOB copies; a memo takes a
  // terminating zero after its bytes. Parameters beyond the markers are
  // ignored; markers beyond the count keep the values they had.
  // The buffer may come from a network peer: a count above the capacity or
  // above 1023, a value or slot that does not lie inside the buffer, or a
  // BLOB reference that is not one of the copies or a length past its end
  // raise 15002, before the offending marker is changed.
  void BindParams(uint16_t count, const TOVDBFieldDescriptor* descriptors, uint16_t capacity,
                  std::span<const uint8_t> buffer, std::span<const std::span<const uint8_t>> blobCopies = {});

  // Runs the prepared statement once: binds the parameters (when Count is
  // above 0), executes, records ExecutionTime and RowsAffected and calls
  // the engine's SQL trigger with the masked text. The result cursor of a
  // SELECT belongs to the statement. Returns the plan text (lines joined by
  // CR LF) when asked for, else "". A statement without a successful
  // Prepare raises 11950.
  std::string Execute(TOVDBCursor*& resultCursor, uint16_t count, const TOVDBFieldDescriptor* descriptors,
                      uint16_t capacity, std::span<const uint8_t> buffer,
                      std::span<const std::span<const uint8_t>> blobCopies, bool generatePlan);

  // The result set copied, with its data, into the named table of the named
  // database; the installed progress callback reports the copy (Progress
  // wanted only matters to a server). A server-side session names a
  // configured database and a table without folders (else 11013).
  void SaveResult(const std::string& databaseName, const std::string& tableName, bool progressWanted);

  // The result cursor: the query manager's target cursor (remote: the
  // cursor on the server's result); nil without one.
  TOVDBCursor* GetResultCursor() const;

  // ---- Remote ----
  // A remote execution asks the server for the callbacks that are
  // installed: progress of any kind, data lost, log.
  bool IsRemote() const { return remote_; }
  int32_t RemoteHandle = 0;
  std::string ResultDatabaseName;
  TOVDBDatabaseManager* ResultDatabase = nullptr;
  // The server's engine version number (0 for a local statement).
  int64_t ServerVersion() const;

  // ---- Results of Prepare and Execute ----
  int32_t ParamCount = 0;
  // The "?" markers of the prepared text in text order (not owned: they
  // live in the query manager's trees).
  TOVDBObjectList* ParamTokens() const { return paramTokens_.get(); }
  uint8_t StatementKind = 0;
  double ExecutionTime = 0;
  bool ResultIsLive = false;
  bool ResultIsSourceCursor = false;
  bool SelectStar = false;
  std::string TableName;
  int32_t RowsAffected = 0;
  bool GeneratePlan = false;
  std::vector<std::string>* PlanLines() const { return planLines_.get(); }

  // ---- Callbacks ----
  void SetQueryProgressCallback(void* receiver, TOVDBQueryProgressFn fn) { queryProgress_ = {receiver, fn}; }
  void SetProgressCallback(void* receiver, TOVDBProgressFn fn) { progress_ = {receiver, fn}; }
  void SetSteppedProgressCallback(void* receiver, TOVDBSteppedProgressFn fn) { steppedProgress_ = {receiver, fn}; }
  void SetDataLostCallback(void* receiver, TOVDBDataLostFn fn) { dataLost_ = {receiver, fn}; }
  void SetLogCallback(void* receiver, TOVDBLogFn fn) { log_ = {receiver, fn}; }
  // Each does nothing when its callback is not installed.
  void DoQueryProgress(uint16_t percent, bool& abort) const;
  void DoProgress(uint16_t percent) const;
  void DoSteppedProgress(const std::string& step, uint16_t percent) const;
  void DoDataLost(uint8_t cause, const std::string& context, bool& continueIt, bool& stopAsking) const;
  void DoLog(const std::string& message) const;
  // Every installed callback gets the new receiver; functions stay. The
  // database server calls it when another thread serves a reconnected
  // client.
  void RebindCallbacks(void* serverThread) override;

  // ---- For the query manager ----
  [[noreturn]] void RaiseExecutionError(std::string_view message) const;
  uint8_t ProgressStepPercent() const { return host_.ProgressStepPercent(); }

  // Where the ENCRYPTED WITH literals stand in the prepared text (offset of
  // the opening quote, one past the closing one), in text order, and the
  // text with each of them written as '********', for plans and triggers.
  struct TextSpan {
    size_t Start = 0;
    size_t End = 0;
  };
  std::vector<TextSpan> PasswordSpans;
  std::string MaskedStatementText() const;

 private:
  // TOVDBExprParameterList
  void AddParameterMarker(TOVDBExprToken* marker) override;
  void RemoveParameterMarker(TOVDBExprToken* marker) override;
  // TOVDBSubQueryFactory
  TOVDBBaseObject* CreateInSubQuery(TOVDBBaseObject* handle, TOVDBBaseObject* enclosingOwner) override;
  std::string ParseInSubQuery(TOVDBBaseObject* subQuery, TOVDBExprParser& parser,
                              TOVDBBaseObject* enclosingOwner) override;

  // ---- Remote (remote_statement.cpp) ----
  TOVDBRemoteRequestFrame& Frame() const;
  void RemoteCreate();
  void RemotePrepare(std::string_view sql, int32_t line, int32_t column);
  std::string RemoteExecute(TOVDBCursor*& resultCursor, uint16_t count, const TOVDBFieldDescriptor* descriptors,
                            uint16_t capacity, std::span<const uint8_t> buffer,
                            std::span<const std::span<const uint8_t>> blobCopies, bool generatePlan);
  void RemoteSaveResult(const std::string& databaseName, const std::string& tableName);
  void RemoteFree();
  void OpenRemoteResult();
  void FreeRemoteResult();
  // One request in the session's request frame: the payload, the exchange,
  // the server's callbacks, its error, the reply.
  void RemoteRequest(uint16_t code, const std::function<void(TOVDBRemoteRequestFrame&)>& put,
                     const std::function<void(TOVDBRemoteRequestFrame&)>& get = {});
  // Serves the server's callbacks until the final reply. A callback that
  // raises is answered as a refusal; its error comes after the final reply.
  void ReceiveWithCallbacks(TOVDBRemoteRequestFrame& frame, uint16_t kind);

  TOVDBStatementHost& host_;
  bool remote_ = false;
  TOVDBCursor* resultCursor_ = nullptr;  // remote only; owned
  std::unique_ptr<TOVDBExprParser> parser_;
  std::unique_ptr<TOVDBExprVerifier> verifier_;
  std::unique_ptr<TOVDBQueryManager> queryManager_;
  std::unique_ptr<TOVDBObjectList> paramTokens_;
  std::unique_ptr<std::vector<std::string>> planLines_;
  int32_t maxRowCount_ = 0;
  bool prepared_ = false;
  TOVDBStatementCallback<TOVDBQueryProgressFn> queryProgress_;
  TOVDBStatementCallback<TOVDBProgressFn> progress_;
  TOVDBStatementCallback<TOVDBSteppedProgressFn> steppedProgress_;
  TOVDBStatementCallback<TOVDBDataLostFn> dataLost_;
  TOVDBStatementCallback<TOVDBLogFn> log_;
};

}  // namespace ov::dbengine
