// A statement on a session of its own, bound to the main database with
// ConnectQueryToServerDB: the way a table class runs one operation, so that
// any thread may call it. Values go in as parameters through `bind`.
//
//   TOneShotQuery q(sql, [&](TOVDBQuery& p) { p.ParamByName("name").SetAsString(name); });
//   q.Query.Open();   // or ExecuteOneShot(sql, bind, true) for a writer
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "datastore/access/sql_text.h"
#include "dbengine/components/engine/session.h"
#include "dbengine/components/query/query.h"

namespace ov::datastore {

using TQueryBinder = std::function<void(dbengine::TOVDBQuery&)>;

struct TOneShotQuery {
  // The session gets an automatic name; `flush` forces its buffers to disk
  // before each change returns.
  TOneShotQuery(const TSqlText& sql, const TQueryBinder& bind, bool flush = false);
  dbengine::TOVDBSession Session;
  dbengine::TOVDBQuery Query;
};

// Runs the statement and gives the rows it affected.
int32_t ExecuteOneShot(const TSqlText& sql, const TQueryBinder& bind, bool flush);

// Runs `statement` (the UPDATE or DELETE up to its WHERE) with the clause
// "WHERE <condition><column> IN (keys)" and gives the rows it affected: 0
// without a statement for an empty list. A key that is not an integer
// raises ESqlValue.
int32_t ExecuteOverKeys(const std::vector<std::string>& statement, const std::string& condition,
                        const std::string& column, const std::vector<std::string>& keys, const TQueryBinder& bind);

// One statement of a transaction and the values it takes.
struct TTransactionStep {
  TSqlText Sql;
  TQueryBinder Bind;
};
// Runs the statements in turn on one session of their own, inside one
// transaction over `tables` (data file names), committed with a forced
// flush. When any statement raises, the transaction is rolled back and the
// exception reaches the caller.
void ExecuteInTransaction(const std::vector<std::string>& tables, const std::vector<TTransactionStep>& steps);

}  // namespace ov::datastore
