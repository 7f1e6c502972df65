/*
 * Builds SQL texts and runs them through queries that BindToDataModule has tied to the current
 * session. The statistics routines swallow errors, and UpdateClientStatsPercentages runs in
 * stages: total, then all rows into memory, then one update per row. The status routines share one
 * CASE statement driven by a transition table, and let errors through to the caller. Only numbers
 * formatted here are put into a WHERE text; machine names travel as parameters.
 */
#include "foundation/state/stats_statements.h"

#include <charconv>
#include <memory>
#include <stdexcept>
#include <vector>

#include "dbengine/components/datasets/table.h"
#include "dbengine/components/engine/session.h"
#include "dbengine/components/query/query.h"
#include "foundation/settings/modem_settings.h"
#include "foundation/state/data_module_session.h"
#include "foundation/utils/list_utils.h"
#include "foundation/utils/path_utils.h"

namespace ov::foundation {
namespace {

using dbengine::TOVDBQuery;

constexpr const char* kStatsTable = "ovstats.ovdata";
constexpr const char* kReceivedTable = "ovsrecv.ovdata";

// The quotes let the dot belong to the table name. Nothing is escaped, so this suits just the
// fixed names above.
std::string Quoted(const char* table) { return std::string("\"") + table + "\""; }

// Each transition "from" -> "to"; a status outside them stays as it was.
struct TTransition {
  char From;
  char To;
};

// A query bound to the data module's session, its SQL these lines.
std::unique_ptr<TOVDBQuery> BoundQuery(const std::vector<std::string>& lines) {
  auto q = std::make_unique<TOVDBQuery>();
  BindToDataModule(*q);
  for (const std::string& line : lines) q->SQL.Add(line);
  return q;
}

// `where` enters the SQL as it stands, so callers must build it from numbers of their own
// formatting. The table must have exactly four transitions.
void RunStatusStatement(const TTransition (&transitions)[4], const std::string& where) {
  std::vector<std::string> lines = {"UPDATE " + Quoted(kReceivedTable), "SET RF_STATUS=", "(", "CASE"};
  for (const TTransition& t : transitions)
    lines.push_back(std::string("WHEN RF_STATUS='") + t.From + "' THEN '" + t.To + "'");
  // Without the ELSE, a status outside the table would become NULL.
  lines.insert(lines.end(), {"ELSE RF_STATUS", "END", ")", where, "COMMIT INTERVAL 50 FLUSH"});
  const auto q = BoundQuery(lines);
  q->Prepare();
  q->ExecSQL();
}

// Viewing and printing lead to the same end in either order: R, V, Q when viewed first, and R, P,
// Q when printed first. Repeating either one changes nothing.
constexpr TTransition kViewed[4] = {{'R', 'V'}, {'P', 'Q'}, {'V', 'V'}, {'Q', 'Q'}};
constexpr TTransition kPrinted[4] = {{'R', 'P'}, {'P', 'P'}, {'V', 'Q'}, {'Q', 'Q'}};

// Copies the rows out and closes the query, so the later updates do not run while this result is
// open.
std::vector<TStatsRecord> ReadStatsRecords() {
  std::vector<TStatsRecord> records;
  const auto query = BoundQuery({"SELECT * FROM " + Quoted(kStatsTable)});
  TOVDBQuery& q = *query;
  q.Prepare();
  q.Open();
  // A result that is not live counts as no rows, and the percentages then stay as they are.
  if (!q.GetResultIsLive()) return records;
  for (q.First(); !q.Eof();) {
    try {
      TStatsRecord r;
      r.MachineName = q.FieldByName("STATS_MACHINENAME").AsString();
      r.SubmittedBy = q.FieldByName("STATS_SUBMITTEDBY").AsString();
      r.FaxesSubmitted = q.FieldByName("STATS_FAXESSUBMITTED").AsInteger();
      records.push_back(std::move(r));
    } catch (...) {
      // A row that cannot be read is passed over.
    }
    // Stands outside the inner try so that an unreadable row is still stepped over; inside it,
    // such a row would be read again without end.
    q.Next();
  }
  q.Close();
  return records;
}

}  // namespace

void BindToDataModule(TOVDBQuery& query) {
  // Without a session the query gets an empty session name and the data folder, as for a local
  // one.
  const dbengine::TOVDBSession* session = GetDataModuleSession();
  const bool remote = session && session->SessionType() == dbengine::stRemote;
  query.SetSessionName(session ? session->SessionName() : std::string());
  query.SetDatabaseName(remote ? std::string(kDBServerDatabaseName) : GetDataPath());
  query.RequestLive = true;
}

// Counts and shares are cleared in one statement, so no old percentage is left beside a count of
// 0.
void ResetClientStats() {
  try {
    const auto q = BoundQuery({"UPDATE " + Quoted(kStatsTable), "SET STATS_FAXESSUBMITTED=0,STATS_PERCENTSUBMITTED=0.0",
                               "COMMIT INTERVAL 10 FLUSH"});
    q->Prepare();
    q->ExecSQL();
  } catch (...) {
    // The statistics view tries again at its next reset.
  }
}

// An empty result and a failure both give 0, which UpdateClientStatsPercentages takes as nothing
// to do.
int32_t TotalFaxesSubmitted() {
  try {
    const auto q = BoundQuery({"SELECT SUM(STATS_FAXESSUBMITTED) AS TOTAL FROM " + Quoted(kStatsTable)});
    q->Open();
    q->First();
    if (q->Eof()) return 0;
    return q->FieldByName("TOTAL").AsInteger();
  } catch (...) {
    return 0;
  }
}

void UpdateClientStatsPercentages() {
  try {
    if (!FileExists(IncludeBackslash(GetDataPath()) + kStatsTable)) return;
    const int32_t total = TotalFaxesSubmitted();
    // Also guards the division below.
    if (total <= 0) return;
    for (const TStatsRecord& r : ReadStatsRecords()) {
      // The factor 100.0 makes this floating-point arithmetic: 3 of 12 faxes give 25.0, where 3 /
      // 12 in integers would give 0. Counts below 1 give 0.0.
      const double percent = r.FaxesSubmitted < 1 ? 0.0 : r.FaxesSubmitted * 100.0 / total;
      try {
        // A new query per row keeps one failed update from touching the next. As a parameter, a
        // machine name with a quote in it cannot break the SQL.
        const auto q = BoundQuery({"UPDATE " + Quoted(kStatsTable), "SET STATS_PERCENTSUBMITTED=:pPer",
                                   "WHERE STATS_MACHINENAME=:pName", "COMMIT INTERVAL 1 FLUSH"});
        q->ParamByName("pPer").SetAsFloat(percent);
        q->ParamByName("pName").SetAsString(r.MachineName);
        q->ExecSQL();
      } catch (...) {
        // This row keeps its old share; the next one follows.
      }
    }
  } catch (...) {
    // Nothing changes: the maintenance tool runs it again.
  }
}

void MarkReceivedFaxViewed(int32_t index) { RunStatusStatement(kViewed, "WHERE RF_INDEX=" + std::to_string(index)); }

void MarkReceivedFaxPrinted(int32_t index) {
  RunStatusStatement(kPrinted, "WHERE RF_INDEX=" + std::to_string(index));
}

// The whole list is checked before the statement is built, so one bad entry means that no fax is
// marked.
void MarkReceivedFaxesPrinted(const StringList& indexList) {
  // Every entry becomes a number of our own formatting before any SQL is
  // built, so no text of the list reaches the statement.
  StringList numbers;
  for (const std::string& entry : indexList) {
    int32_t value = 0;
    const char* end = entry.data() + entry.size();
    // The number must fill the entry: "7a", " 7" and "+7" are refused, as is a value beyond 32
    // bits. "007" passes and goes into the SQL as "7".
    const auto [last, error] = std::from_chars(entry.data(), end, value);
    if (entry.empty() || error != std::errc() || last != end)
      throw std::invalid_argument("'" + entry + "' is not a received fax index");
    numbers.push_back(std::to_string(value));
  }
  // An empty list would give "IN ()", which is not valid SQL.
  if (numbers.empty()) return;
  RunStatusStatement(kPrinted, "WHERE RF_INDEX IN (" + JoinFirstItems(numbers, 0) + ")");
}

bool TableHasIndex(dbengine::TOVDBTable& table, std::string_view indexName) {
  // Refreshed first, since the definitions held by the table object may be older than the table.
  table.IndexDefs.Update();
  const std::string wanted = FoldText(indexName);
  for (int i = 0; i < table.IndexDefs.Count(); ++i)
    if (FoldText(table.IndexDefs.GetItem(i).Name) == wanted) return true;
  return false;
}

}  // namespace ov::foundation
