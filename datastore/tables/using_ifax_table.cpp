/*
 * Publishes one flag as a one-row table: an update is tried first, and the row is inserted only
 * when the update changed none.
 */
#include "datastore/tables/using_ifax_table.h"

#include <mutex>

#include "datastore/access/db_binding.h"
#include "datastore/access/sql_text.h"

namespace ov::datastore {

using namespace dbengine;

namespace {

// Update, then insert when nothing was there: two callers of this process
// at once must not both insert.
std::mutex publishing;

int32_t Run(const TSqlText& sql) {
  TOVDBSession session;
  session.SetAutoSessionName(true);
  session.SetForceBufferFlush(true);
  TOVDBQuery query;
  ConnectQueryToServerDB(session, query);
  sql.ApplyTo(query.SQL);
  query.Prepare();
  query.ExecSQL();
  return query.RowsAffected();
}

}  // namespace

const TTableSchema& TUsingIFaxTableClass::Schema() {
  static const TTableSchema schema{
      "USINGIFAX",
      512,
      {{"IFAX_ENABLED", ftBoolean, 0, false, "False"}},
      {{"", "RecordID", ixPrimary | ixUnique}},
  };
  return schema;
}

void TUsingIFaxTableClass::SetIFaxEnabled(bool enabled) {
  std::lock_guard guard(publishing);
  TSqlText update;
  update.Line("UPDATE " + SqlTable(Schema().Name));
  update.Line("SET IFAX_ENABLED = " + SqlBool(enabled));
  // The UPDATE has no WHERE clause, so 0 rows affected means that the table is empty and the
  // insertion must follow. The lock is held across both statements, so a second caller in this
  // process finds the row the first one inserted.
  if (Run(update) > 0) return;
  TSqlText insert;
  insert.Line("INSERT INTO " + SqlTable(Schema().Name));
  insert.Line("(IFAX_ENABLED)");
  insert.Line("VALUES (" + SqlBool(enabled) + ")");
  Run(insert);
}

}  // namespace ov::datastore
