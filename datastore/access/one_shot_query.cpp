#include "datastore/access/one_shot_query.h"

#include "datastore/access/db_binding.h"
#include "dbengine/components/engine/database.h"

namespace ov::datastore {

TOneShotQuery::TOneShotQuery(const TSqlText& sql, const TQueryBinder& bind, bool flush) {
  Session.SetAutoSessionName(true);
  Session.SetForceBufferFlush(flush);
  ConnectQueryToServerDB(Session, Query);
  sql.ApplyTo(Query.SQL);
  if (bind) bind(Query);
}

int32_t ExecuteOneShot(const TSqlText& sql, const TQueryBinder& bind, bool flush) {
  TOneShotQuery q(sql, bind, flush);
  q.Query.ExecSQL();
  return q.Query.RowsAffected();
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
    if (database.InTransaction()) database.Rollback();
    throw;
  }
}

}  // namespace ov::datastore
