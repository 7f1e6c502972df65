#include "datastore/access/one_shot_query.h"

#include "datastore/access/db_binding.h"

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

}  // namespace ov::datastore
