/*
 * Stores, deletes and counts refused calls as independent operations: storing one runs a
 * parameterised insertion and then tells the hub window, deleting goes by a list of keys, and
 * counting reads the table in the data folder.
 */
#include "datastore/tables/reject_table.h"

#include "datastore/access/one_shot_query.h"
#include "datastore/access/sql_text.h"
#include "datastore/tables/table_session.h"
#include "foundation/settings/global_state.h"

namespace ov::datastore {

void TRejectTableClass::AddReject(const foundation::TRFaxUpdateRecord& fax) {
  TSqlText sql;
  sql.Line("INSERT INTO " + SqlTable(Schema().Name));
  sql.Line("(RJ_DATE,RJ_TIME,RJ_CSID)");
  sql.Line("VALUES(:RDate,:RTime,:RCSID)");
  sql.Line("COMMIT INTERVAL 1 FLUSH");
  ExecuteOneShot(
      sql,
      [&fax](dbengine::TOVDBQuery& q) {
        q.ParamByName("RDate").SetAsDate(fax.Date);
        q.ParamByName("RTime").SetAsTime(fax.Time);
        q.ParamByName("RCSID").SetAsString(FitColumn(Schema(), "RJ_CSID", fax.From));
      },
      true);
  // Reached only when the insertion did not raise, so a view that rereads on the message finds the
  // row; without a hub window (0) the row is stored silently.
  const platform::HWND hub = foundation::GetHubWindow();
  if (hub != 0) platform::PostMessage(hub, WM_REJECTS_CHANGED, 0, 0);
}

int32_t TRejectTableClass::DeleteRejects(const foundation::StringList& keys) {
  return ExecuteOverKeys({"DELETE FROM " + SqlTable(Schema().Name)}, "", "RJ_INDEX", keys, {});
}

int32_t TRejectTableClass::RecordCount() { return LocalRecordCount(Schema()); }

}  // namespace ov::datastore
