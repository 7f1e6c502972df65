/*
 * Writes one resubmitted job as a single parameterised insertion, after checking its submit id and
 * cutting both names to their column widths.
 */
#include "datastore/tables/resubmit_table.h"

#include "datastore/access/one_shot_query.h"
#include "datastore/access/sql_text.h"
#include "datastore/tables/table_session.h"

namespace ov::datastore {

void InitResubmitTableRecord(TResubmitTableRecord& record) { record = TResubmitTableRecord{}; }

void TResubmitTableClass::AddResubmit(const TResubmitTableRecord& record) {
  std::optional<std::string> id;
  if (!record.SubmitID.empty()) {
    // Checked before any SQL is built, so a malformed id raises with nothing written; the
    // parameter later gets the parsed form, not the caller's text.
    id = ParseGuidText(record.SubmitID);
    if (!id) throw ESqlValue("'" + record.SubmitID + "' is not a valid GUID");
  }
  TSqlText sql;
  sql.Line("INSERT INTO " + SqlTable(Schema().Name));
  sql.Line("(SUBMIT_ID, JOB_SUBMITTER, JOB_SUBMITTERCOMPUTERNAME)");
  sql.Line("VALUES (:pSUBMIT_ID, :pJOB_SUBMITTER, :pJOB_SUBMITTERCOMPUTERNAME)");
  ExecuteOneShot(
      sql,
      [&](dbengine::TOVDBQuery& q) {
        // An empty id leaves the parameter with a type but no value, so the row goes to the engine
        // with NULL in a required column.
        if (id)
          q.ParamByName("pSUBMIT_ID").SetAsString(*id);
        else
          q.ParamByName("pSUBMIT_ID").SetDataType(dbengine::ftString);  // NULL
        q.ParamByName("pJOB_SUBMITTER").SetAsString(FitColumn(Schema(), "JOB_SUBMITTER", record.Submitter));
        q.ParamByName("pJOB_SUBMITTERCOMPUTERNAME")
            .SetAsString(FitColumn(Schema(), "JOB_SUBMITTERCOMPUTERNAME", record.SubmitterComputer));
      },
      true);
}

}  // namespace ov::datastore
