/*
 * Each operation here builds one SQL script keyed on JOB_INDEX and runs it in a one-shot query, so
 * no state is kept between calls. Reading goes through ReadJobFields, the mapping that the jobs
 * table class also uses, and then adds what only this record holds. Editing and deleting end in
 * ChangedARow, which turns the count of changed rows and any exception into a bool and a text.
 */
#include "datastore/tables/job_data.h"

#include <exception>

#include "datastore/access/one_shot_query.h"
#include "datastore/access/sql_text.h"
#include "datastore/tables/blob_files.h"
#include "datastore/tables/table_session.h"
#include "foundation/utils/path_utils.h"

namespace ov::datastore {

namespace {

const TTableSchema& Jobs() { return TJobsTableClass::Schema(); }
std::string Table() { return SqlTable(Jobs().Name); }
std::string WhereJob(int32_t job) { return "WHERE JOB_INDEX = " + std::to_string(job); }

// Runs the script; true when it changed a row, else false with the error.
bool ChangedARow(const TSqlText& sql, std::string& error) {
  // Cleared first so that false with an empty text means that no row matched, while false with a
  // text means that the script raised.
  error.clear();
  try {
    return ExecuteOneShot(sql, {}, false) > 0;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace

void InitJobDataRecord(TJobDataRecord& record) { record = TJobDataRecord{}; }

bool TJobDataClass::GetJobRecord(int32_t job, TJobDataRecord& record, std::string& error) {
  InitJobDataRecord(record);
  error.clear();
  try {
    TSqlText sql;
    sql.Line("SELECT * FROM " + Table());
    sql.Line(WhereJob(job));
    TOneShotQuery read(sql, {});
    auto& query = read.Query;
    query.Open();
    if (query.IsEmpty()) return false;
    ReadJobFields(query, record);
    // Only the null state of the BLOB columns is tested; their contents are not saved to a file
    // here.
    record.HasOvxBlob = !query.FieldByName("JOB_OVXBLOB").IsNull();
    record.HasCoverBlob = !query.FieldByName("JOB_COVERBLOB").IsNull();
    // These must follow ReadJobFields, which fills the fields they are taken from; a later change
    // to SendTo then leaves SendToCopy at the value read from the row.
    record.SendToCopy = record.SendTo;
    record.SubmitterCopy = record.Submitter;
    record.FaxNumberCopy = record.FaxNumber;
    return true;
  } catch (const std::exception& e) {
    error = std::string("GetJobRecord Exception: ") + e.what();
    return false;
  }
}

bool TJobDataClass::EditJob(int32_t job, const std::string& sendTo, const std::string& faxNumber,
                            bool sendImmediately, foundation::TDateTime dateToSend, foundation::TDateTime timeToSend,
                            std::string& error) {
  TSqlText sql;
  sql.Line("UPDATE " + Table());
  // The text is cut to the column width before SqlString makes a literal of it, so the cut cannot
  // fall inside the quoting.
  sql.Line("SET JOB_SENDTO = " + SqlString(FitColumn(Jobs(), "JOB_SENDTO", sendTo)) + ",");
  sql.Line("JOB_FAXPHONE = " + SqlString(FitColumn(Jobs(), "JOB_FAXPHONE", faxNumber)) + ",");
  sql.Line("JOB_SENDIMMEDIATELY = " + SqlBool(sendImmediately) + ",");
  sql.Line("JOB_DATETOSEND = " + SqlDateLiteral(dateToSend) + ",");
  sql.Line("JOB_TIMETOSEND = " + SqlTimeLiteral(timeToSend));
  sql.Line(WhereJob(job));
  return ChangedARow(sql, error);
}

bool TJobDataClass::DeleteJobRecord(int32_t job, std::string& error) {
  foundation::SafeForceDirectories(DataStoreWorkFolder() + "/BlobHandler");
  TSqlText sql;
  sql.Line("UPDATE " + Table());
  sql.Line("SET JOB_OVXBLOB = NULL, JOB_COVERBLOB = NULL");
  sql.Line(WhereJob(job));
  // Ends the UPDATE so that the DELETE runs as a second statement of the same script; both use the
  // same WHERE, so a job number without a row changes nothing and the answer is false.
  sql.EndStatement();
  sql.Line("DELETE FROM " + Table());
  sql.Line(WhereJob(job));
  return ChangedARow(sql, error);
}

void TJobDataClass::SetJobInProgress(int32_t job, bool inProgress) {
  TSqlText sql;
  sql.Line("UPDATE " + Table());
  sql.Line("SET JOB_ISINPROGRESS = " + SqlBool(inProgress));
  sql.Line(WhereJob(job));
  ExecuteOneShot(sql, {}, false);
}

}  // namespace ov::datastore
