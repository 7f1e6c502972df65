/*
 * Runs SQL on sessions that live only as long as the call or the TOneShotQuery object. Single
 * statements pass through TOneShotQuery, while ExecuteInTransaction keeps one session for a whole
 * list of steps.
 */
#include "datastore/access/one_shot_query.h"

#include "datastore/access/db_binding.h"
#include "dbengine/components/engine/database.h"

namespace ov::datastore {

TOneShotQuery::TOneShotQuery(const TSqlText& sql, const TQueryBinder& bind, bool flush) {
  Session.SetAutoSessionName(true);
  Session.SetForceBufferFlush(flush);
  ConnectQueryToServerDB(Session, Query);
  sql.ApplyTo(Query.SQL);
  // Binding comes after the text, since the parameters set by name are those of the statement.
  if (bind) bind(Query);
}

int32_t ExecuteOneShot(const TSqlText& sql, const TQueryBinder& bind, bool flush) {
  TOneShotQuery q(sql, bind, flush);
  q.Query.ExecSQL();
  return q.Query.RowsAffected();
}

int32_t ExecuteOverKeys(const std::vector<std::string>& statement, const std::string& condition,
                        const std::string& column, const std::vector<std::string>& keys, const TQueryBinder& bind) {
  // Built before the empty test and before a session exists, so a bad key raises with nothing run.
  // Keys "3" and " 7" give "IN (3,7)"; no keys would give "IN ()", hence the early 0.
  const std::string list = SqlIntegerList(keys);
  if (keys.empty()) return 0;
  TSqlText sql;
  for (const std::string& line : statement) sql.Line(line);
  // `condition` is joined directly to the column, so a non-empty one must bring its own trailing "
  // AND ".
  sql.Line("WHERE " + condition + column + " IN (" + list + ")");
  return ExecuteOneShot(sql, bind, false);
}

void ExecuteInTransaction(const std::vector<std::string>& tables, const std::vector<TTransactionStep>& steps) {
  dbengine::TOVDBSession session;
  session.SetAutoSessionName(true);
  session.SetForceBufferFlush(true);
  dbengine::TOVDBQuery query;
  ConnectQueryToServerDB(session, query);
  dbengine::TOVDBDatabase& database = session.OpenDatabase(query.DatabaseName());
  try {
    database.StartTransaction(&tables);
    for (const TTransactionStep& step : steps) {
      step.Sql.ApplyTo(query.SQL);
      query.Prepare();
      if (step.Bind) step.Bind(query);
      query.ExecSQL();
      query.UnPrepare();
    }
    database.Commit(true);
  } catch (...) {
    // The exception may come from StartTransaction itself, when there is nothing to roll back.
    if (database.InTransaction()) database.Rollback();
    throw;
  }
}

}  // namespace ov::datastore
