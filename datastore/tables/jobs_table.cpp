/*
 * Jobs are inserted, read, marked and deleted here, each call with its own query or table session.
 * ReadJobFields and WriteJobContent hold the mapping between columns and records, and the job data
 * and job details classes call them too, so a change to either reaches beyond this table.
 * Inserting goes through an appended row, while marking and deleting are SQL scripts. The list
 * operations share UpdateListed, and the BLOB extraction hands kJobBlobs to common routines.
 */
#include "datastore/tables/jobs_table.h"

#include <cmath>
#include <string>

#include "datastore/access/one_shot_query.h"
#include "datastore/access/sql_text.h"
#include "datastore/tables/blob_files.h"
#include "datastore/tables/job_columns.h"
#include "datastore/tables/table_session.h"
#include "foundation/settings/registry_utils.h"
#include "platform/format.h"

namespace ov::datastore {

using dbengine::TOVDBBaseDataSet;

namespace {

std::string JobNotFound(int32_t job) { return std::to_string(job) + " Key not found in Jobs"; }

// Describes this table to the shared BLOB routines. Schema and JobNotFound are given as function
// addresses, so neither is called while this constant is being initialised.
const TBlobTableSpec kJobBlobs{&TJobsTableClass::Schema, "JOB_OVXBLOB", nullptr, nullptr, ".fct", &JobNotFound};

std::string Table() { return SqlTable(TJobsTableClass::Schema().Name); }
std::string WhereJob(int32_t job) { return "WHERE JOB_INDEX = " + std::to_string(job); }

// One UPDATE of the listed jobs; the rows it changed.
void UpdateListed(const foundation::StringList& jobs, const std::string& set, int32_t& count) {
  count = 0;  // as well when a key raises
  count = ExecuteOverKeys({"UPDATE " + Table(), set}, "", "JOB_INDEX", jobs, {});
}

}  // namespace

void InitJobsTableRecord(TJobsTableRecord& record) { record = TJobsTableRecord{}; }
void InitResubmitRecord(TResubmitRecord& record) { record = TResubmitRecord{}; }

// Adds the columns found only in jobs to the content that ReadJobContent takes from either table.
// The BLOB columns are not read, so the record does not tell whether they are filled.
void ReadJobFields(const TOVDBBaseDataSet& data, TJobsTableRecord& r) {
  ReadJobContent(data, r);
  auto flag = [&data](const char* column) { return data.FieldByName(column).AsBoolean(); };
  r.JobIndex = data.FieldByName("JOB_INDEX").AsInteger();
  r.DateSubmitted = data.FieldByName("JOB_DATESUBMITTED").AsDateTime();
  r.TimeSubmitted = data.FieldByName("JOB_TIMESUBMITTED").AsDateTime();
  r.InProgress = flag("JOB_ISINPROGRESS");
  r.OnHold = flag("JOB_ONHOLD");
  r.RAJob = flag("JOB_RAJOB");
  r.RAJobID = data.FieldByName("JOB_RAJOBID").AsString();
  r.RAEmail = data.FieldByName("JOB_RAEMAIL").AsString();
}

// Sets fields only: the caller must have called Append before and must call Post afterwards. It
// leaves out SUBMIT_ID, the send date and time and the cover name, so AddJob and AddJobDetails
// each decide on their own SUBMIT_ID.
void WriteJobContent(TOVDBBaseDataSet& data, const TResubmitRecord& r) {
  auto text = [&data](const char* column, const std::string& value) { SetTextField(data, column, value); };
  auto flag = [&data](const char* column, bool value) { data.FieldByName(column).SetAsBoolean(value); };
  text("JOB_SUBMITTER", r.Submitter);
  text("JOB_SUBMITTERCOMPUTERNAME", r.SubmitterComputer);
  text("JOB_SENDTO", r.SendTo);
  text("JOB_FAXPHONE", r.FaxNumber);
  data.FieldByName("JOB_PAGESINFAX").SetAsInteger(r.Pages);
  text("JOB_COVERACTION", r.CoverAction);
  text("JOB_COVERMESSAGE", r.CoverMessage);
  text("JOB_COVERTITLE", r.CoverTitle);
  LoadBlobIfExists(data, "JOB_OVXBLOB", r.DocumentFile);
  LoadBlobIfExists(data, "JOB_COVERBLOB", r.CoverFile);
  flag("JOB_SENDIMMEDIATELY", r.SendImmediately);
  text("JOB_RETURNFAXNUMBER", r.ReturnFaxNumber);
  flag("JOB_ISCOVERONLY", r.CoverOnly);
  text("JOB_COVERFROMCOMPANY", r.CoverFromCompany);
  text("JOB_COVERTOCOMPANY", r.CoverToCompany);
  flag("JOB_OMITHEADER", r.OmitHeader);
  text("JOB_MEMO", r.Memo);
  text("JOB_COMPANY", r.Company);
  text("JOB_BILLCODE", r.BillCode);
  text("JOB_CUSTOMHEADER", r.CustomHeader);
}

void ReadDefaultFolders(TDefaultFolderRecord& record) {
  // Reset before the key is opened, so a missing key gives two empty folder names and not those of
  // an earlier call.
  record = TDefaultFolderRecord{};
  foundation::Registry reg;
  if (!reg.OpenKeyReadOnly(std::string(foundation::RegistryRoot) + "\\Fax")) return;
  record.DefaultFolderIn = foundation::ReadRegStrDef(reg, "Default Folder In", "");
  record.DefaultFolderOut = foundation::ReadRegStrDef(reg, "Default Folder Out", "");
}

bool TJobsTableClass::ReadJob(TJobsTableRecord& record) {
  TSqlText sql;
  sql.Line("SELECT * FROM " + Table());
  sql.Line(WhereJob(record.JobIndex));
  TOneShotQuery read(sql, {});
  read.Query.Open();
  // JOB_INDEX is expected to match exactly one row. With any other count the caller's record stays
  // as it was, including the JobIndex that served as the key.
  if (read.Query.RecordCount() != 1) return false;
  ReadJobFields(read.Query, record);
  return true;
}

// A SubmitID already in the record is not used for the insert; it is replaced by the new row's ID,
// so AddJobDetails must run after this call to store its copy under the right key. Failures arrive
// as exceptions, since the only return value is true.
bool TJobsTableClass::AddJob(TResubmitRecord& r) {
  // Forced to disk: the job manager's next scan and the clients read it.
  TBoundTable table(Schema(), true);
  auto& t = table.Table();
  t.Append();
  WriteJobContent(t, r);
  const foundation::TDateTime now = platform::Now();
  // The whole part of a TDateTime is the day and the fraction is the time of day: 45000.75 is
  // stored as 45000 and 0.75, which is 18:00. Both come from one reading of the clock, so a call
  // around midnight cannot pair the old date with the new time.
  t.FieldByName("JOB_DATESUBMITTED").SetAsDateTime(std::floor(now));
  t.FieldByName("JOB_TIMESUBMITTED").SetAsDateTime(now - std::floor(now));
  for (const char* mark : {"JOB_ISINPROGRESS", "JOB_ONHOLD", "JOB_RAJOB"}) t.FieldByName(mark).SetAsBoolean(false);
  SetTextField(t, "JOB_RAJOBID", "");
  SetTextField(t, "JOB_RAEMAIL", "");
  t.Post();
  // The posted row carries the SUBMIT_ID its column default gave it.
  const std::string id = t.FieldByName("SUBMIT_ID").AsString();
  r.SubmitID = ParseGuidText(id).value_or(id);
  return true;
}

void TJobsTableClass::ClearInProgressList(const foundation::StringList& jobs, int32_t& count) {
  UpdateListed(jobs, "SET JOB_ISINPROGRESS = False", count);
}

void TJobsTableClass::ToggleOnHold(const foundation::StringList& jobs, int32_t& count) {
  // The engine negates each row's own value, so a list that mixes held and free jobs comes out
  // with the two states swapped, not with one common state.
  UpdateListed(jobs, "SET JOB_ONHOLD = NOT JOB_ONHOLD", count);
}

bool TJobsTableClass::DeleteJob(int32_t job) {
  TSqlText sql;
  sql.Line("UPDATE " + Table());
  sql.Line("SET JOB_OVXBLOB = NULL, JOB_COVERBLOB = NULL, JOB_COVERMESSAGE = ''");
  sql.Line(WhereJob(job));
  sql.EndStatement();
  sql.Line("DELETE FROM " + Table());
  sql.Line(WhereJob(job));
  // The count covers both statements: an existing job gives one row for the UPDATE and one for the
  // DELETE, together 2. A job number without a row gives 0 and therefore false. Adding a statement
  // to the script, or removing one, means changing this number.
  return ExecuteOneShot(sql, {}, false) == 2;
}

int32_t TJobsTableClass::RecordCount() { return LocalRecordCount(Schema()); }

int32_t TJobsTableClass::ClearAllInProgress() {
  TSqlText sql;
  sql.Line("UPDATE " + Table());
  sql.Line("SET JOB_ISINPROGRESS = False");
  // Limits the update to marked jobs, so the returned count is the number of marks cleared and not
  // the size of the table.
  sql.Line("WHERE JOB_ISINPROGRESS = True");
  return ExecuteOneShot(sql, {}, false);
}

void TJobsTableClass::SetInProgress(int32_t job, bool inProgress) {
  TSqlText sql;
  sql.Line("UPDATE " + Table());
  sql.Line("SET JOB_ISINPROGRESS = " + SqlBool(inProgress));
  sql.Line(WhereJob(job));
  // Asks the engine to flush the commit to disk; TJobDataClass::SetJobInProgress sets the same
  // column without this clause.
  sql.Line("COMMIT INTERVAL 1 FLUSH");
  ExecuteOneShot(sql, {}, false);
}

bool TJobsTableClass::ExtractBlobToFile(int32_t job, std::string_view column, std::string& error,
                                        std::string& file) {
  // The namespace must be written out: inside the class the bare name finds this member first,
  // which hides the shared function that takes the table description.
  return datastore::ExtractBlobToFile(kJobBlobs, job, column, error, file);
}

bool TJobsTableClass::ExtractFaxToTif(int32_t job, std::string& tiff, std::string& error) {
  return datastore::ExtractFaxToTif(kJobBlobs, job, tiff, error);
}

}  // namespace ov::datastore
