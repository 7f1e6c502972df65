/*
 * Content rows are found by SUBMIT_ID, and that text is parsed as a GUID before it goes into any
 * SQL here. For a resubmission, GetJobDetails reads the row and saves its BLOBs to files, and
 * JobDetailsToResubmitRecord carries the content and those file names into a job record. Once the
 * new job has its own SUBMIT_ID, AddJobDetails writes the copy back through WriteJobContent, the
 * same writer that fills a jobs row.
 */
#include "datastore/tables/job_details.h"

#include "datastore/access/one_shot_query.h"
#include "datastore/access/sql_text.h"
#include "datastore/tables/job_columns.h"
#include "datastore/tables/table_session.h"
#include "foundation/utils/path_utils.h"

namespace ov::datastore {

namespace {

std::string Table() { return SqlTable(TJobDetailsClass::Schema().Name); }

// Turns the name of a file that is not there into an empty one, so a record never names a document
// or cover that was already missing when it was filled.
std::string IfExists(const std::string& file) {
  return !file.empty() && foundation::FileExists(file) ? file : std::string();
}

// The BLOB saved to `file` when it is not null; the file's name when it
// exists afterwards.
std::string SaveBlob(const dbengine::TField& field, const std::string& file) {
  if (file.empty() || field.IsNull()) return {};
  field.SaveToFile(file);
  return IfExists(file);
}

}  // namespace

void InitJobDetailsRecord(TJobDetailsRecord& record) { record = TJobDetailsRecord{}; }

// DateToSend and TimeToSend are not carried over. A SubmitID that does not parse as a GUID becomes
// empty here, whereas AddJobDetails keeps such a text as it stands.
void JobDetailsToResubmitRecord(const TJobDetailsRecord& d, TResubmitRecord& job) {
  InitResubmitRecord(job);
  job.SubmitID = ParseGuidText(d.SubmitID).value_or(std::string());
  job.Submitter = d.Submitter;
  job.SubmitterComputer = d.SubmitterComputer;
  job.SendTo = d.SendTo;
  job.FaxNumber = d.FaxNumber;
  job.Pages = d.Pages;
  job.CoverName = d.CoverName;
  job.CoverAction = d.CoverAction;
  job.CoverMessage = d.CoverMessage;
  job.CoverTitle = d.CoverTitle;
  job.DocumentFile = IfExists(d.DocumentFile);
  job.SendImmediately = d.SendImmediately;
  job.ReturnFaxNumber = d.ReturnFaxNumber;
  job.CoverOnly = d.CoverOnly;
  // The cover too: without it a resubmitted fax would go out without its cover.
  job.CoverFile = IfExists(d.CoverFile);
  job.CoverFromCompany = d.CoverFromCompany;
  job.CoverToCompany = d.CoverToCompany;
  job.OmitHeader = d.OmitHeader;
  job.Memo = d.Memo;
  job.Company = d.Company;
  job.BillCode = d.BillCode;
  job.CustomHeader = d.CustomHeader;
  job.Loaded = true;
}

bool TJobDetailsClass::GetJobDetails(TJobDetailsRecord& record, bool withBlobs, const std::string& documentFile,
                                     const std::string& coverFile) {
  const std::optional<std::string> id = ParseGuidText(record.SubmitID);
  if (!id) return false;
  TSqlText sql;
  sql.Line("SELECT * FROM " + Table());
  sql.Line("WHERE SUBMIT_ID = " + SqlString(*id));
  TOneShotQuery read(sql, {});
  read.Query.Open();
  if (read.Query.IsEmpty()) return false;
  const auto& q = read.Query;
  // Filled apart from the caller's record, so an exception while reading a column or saving a BLOB
  // leaves that record unchanged, although a file may already have been written.
  TJobDetailsRecord r;
  ReadJobContent(q, r);
  r.CoverName = q.FieldByName("JOB_COVERNAME").AsString();
  if (withBlobs) {
    r.DocumentFile = SaveBlob(q.FieldByName("JOB_OVXBLOB"), documentFile);
    r.CoverFile = SaveBlob(q.FieldByName("JOB_COVERBLOB"), coverFile);
  }
  record = r;
  return true;
}

void TJobDetailsClass::AddJobDetails(const TResubmitRecord& job) {
  TBoundTable table(Schema(), false);
  auto& t = table.Table();
  t.Append();
  // Set here because WriteJobContent leaves SUBMIT_ID out: a jobs row gets its own from the column
  // default, but this row must carry the ID of the job it copies.
  SetTextField(t, "SUBMIT_ID", ParseGuidText(job.SubmitID).value_or(job.SubmitID));
  WriteJobContent(t, job);
  t.Post();
}

void TJobDetailsClass::DeleteJobDetails(const foundation::StringList& submitIds) {
  if (submitIds.empty()) return;
  const std::optional<std::string> list = SqlGuidList(submitIds);
  // Thrown before any SQL is built, so one bad item stops the whole list with no row touched.
  if (!list) throw ESqlValue("A SUBMIT_ID of the list is not a valid GUID");
  TSqlText sql;
  sql.Line("UPDATE " + Table());
  sql.Line("SET JOB_OVXBLOB = NULL, JOB_COVERBLOB = NULL, JOB_COVERMESSAGE = ''");
  sql.Line("WHERE SUBMIT_ID IN (" + *list + ")");
  sql.EndStatement();
  sql.Line("DELETE FROM " + Table());
  sql.Line("WHERE SUBMIT_ID IN (" + *list + ")");
  sql.EndStatement();
  ExecuteOneShot(sql, {}, false);
}

}  // namespace ov::datastore
