/*
 * Stores, finds and updates the rows of sent faxes in ovssent. Faxes arrive by two ways:
 * AddOutBoxRecord inserts a filled record, with a failover copy as second choice, and
 * AddSubmittedToFaxService moves a job handed to an online service out of the jobs table. Rows of
 * the second kind are later found through GetPendingSubmitIDs and completed by
 * UpdateFromFaxService, with SUBMIT_ID as the link. Some methods catch exceptions and answer
 * false, others let them reach the caller, so check which kind you call.
 */
#include "datastore/tables/outbox_table.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "datastore/access/one_shot_query.h"
#include "datastore/access/sql_text.h"
#include "datastore/tables/fax_box_common.h"
#include "datastore/tables/job_data.h"
#include "datastore/tables/online_service_tables.h"
#include "datastore/tables/table_session.h"
#include "foundation/conversions/image_conversions.h"
#include "foundation/conversions/zip_files.h"
#include "foundation/settings/modem_settings.h"
#include "foundation/utils/path_utils.h"
#include "platform/format.h"

namespace ov::datastore {

using dbengine::TOVDBBaseDataSet;
using dbengine::TOVDBQuery;

namespace {

const TTableSchema& Sent() { return TOutBoxClass::Schema(); }
std::string Table() { return SqlTable(Sent().Name); }
// Texts bound as SQL parameters are fitted here to the width in the schema, for example 60 for
// FS_RESULT. Use it for values to store and for values compared with stored ones.
std::string Fit(std::string_view column, std::string_view text) { return FitColumn(Sent(), column, text); }
std::string WhereIndex(int32_t index) { return "WHERE FS_INDEX = " + std::to_string(index); }
// The SUBMIT_ID goes in as the parameter pSubmitID.
const char* kWhereSubmitID = "WHERE SUBMIT_ID = :pSubmitID";
// The id is captured by value because the binder is kept in a step list and runs later. As a
// parameter it needs no quoting in the statement.
TQueryBinder BindSubmitID(const std::string& id) {
  return [id](TOVDBQuery& q) { q.ParamByName("pSubmitID").SetAsString(id); };
}

// The current row into the record: every column but when-retrieved, the
// e-mail reply address and the three file names.
void ReadSentFields(const TOVDBBaseDataSet& q, TOutBoxRecord& r) {
  auto text = [&q](const char* column) { return q.FieldByName(column).AsString(); };
  auto flag = [&q](const char* column) { return q.FieldByName(column).AsBoolean(); };
  auto when = [&q](const char* column) { return q.FieldByName(column).AsDateTime(); };
  r.Index = q.FieldByName("FS_INDEX").AsInteger();
  r.DateSent = when("FS_DATESENT");
  r.TimeSent = when("FS_TIMESENT");
  r.SentTo = text("FS_SENTTO");
  r.FaxNumber = text("FS_FAXNUMBER");
  r.SentFrom = text("FS_SENTFROM");
  r.Result = text("FS_RESULT");
  r.Pages = q.FieldByName("FS_PAGESINFAX").AsInteger();
  r.JobKey = q.FieldByName("FS_JOB_KEY").AsInteger();
  r.Duration = when("FS_DURATION");
  r.RetrievedBySubmitter = flag("FS_RETRIEVEDBYSUBMITTER");
  r.SubmitterComputer = text("FS_SUBMITTERCOMPUTERNAME");
  r.Forwarded = flag("FF_FORWARDED");
  r.Receipt = text("FS_RECEIPT");
  r.BillCode = text("FS_BILLCODE");
  r.Company = text("FS_COMPANY");
  r.Memo = text("FS_MEMO");
  r.Modem = q.FieldByName("FS_MODEMSENDER").AsInteger();
  r.Folder = text("FOLDER");
  r.RAJob = flag("FS_RAJOB");
  r.RAJobID = text("FS_RAJOBID");
  r.SubmitID = text("SUBMIT_ID");
}

// Reads the single row a statement selects. The record is reset before the query, so after a false
// it holds no values of an earlier fax. No row and several rows both give the notFound text; an
// exception gives its own text.
bool ReadOneRow(const TSqlText& sql, const TQueryBinder& bind, TOutBoxRecord& record, std::string& error,
                const std::string& notFound) {
  InitOutBoxRecord(record);
  error.clear();
  try {
    TOneShotQuery read(sql, bind);
    read.Query.Open();
    // Several rows are possible for a SUBMIT_ID, since its index is not unique. None of them is
    // picked then.
    if (read.Query.RecordCount() != 1) {
      error = notFound;
      return false;
    }
    ReadSentFields(read.Query, record);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

// One insertion into the main table or the failover copy; the new row's key.
int32_t InsertSent(const TOutBoxRecord& r, bool failover) {
  TBoundTable bound(Sent(), true, failover ? foundation::GetFailoverPath() : std::string());
  auto& t = bound.Table();
  auto text = [&t](const char* column, const std::string& value) { SetTextField(t, column, value); };
  auto flag = [&t](const char* column, bool value) { t.FieldByName(column).SetAsBoolean(value); };
  t.Append();
  // A TDateTime counts days, with the time as its fraction. 45000.75 is stored as day 45000 in
  // FS_DATESENT and as 0.75, which is 18:00, in FS_TIMESENT.
  t.FieldByName("FS_DATESENT").SetAsDateTime(std::floor(r.DateSent));
  t.FieldByName("FS_TIMESENT").SetAsDateTime(TimeOfDay(r.TimeSent));
  text("FS_SENTTO", r.SentTo);
  text("FS_FAXNUMBER", r.FaxNumber);
  text("FS_SENTFROM", r.SentFrom);
  LoadBlobIfExists(t, "FS_OVXBLOB", r.DocumentFile);
  LoadBlobIfExists(t, "FS_RECEIPTBLOB", r.ReceiptFile);
  text("FS_RESULT", r.Result);
  t.FieldByName("FS_PAGESINFAX").SetAsInteger(r.Pages);
  t.FieldByName("FS_JOB_KEY").SetAsInteger(r.JobKey);
  t.FieldByName("FS_DURATION").SetAsDateTime(TimeOfDay(r.Duration));
  flag("FS_RETRIEVEDBYSUBMITTER", r.RetrievedBySubmitter);
  // This column is a date and time in one, so the value goes in undivided.
  t.FieldByName("FS_WHENRETRIEVED").SetAsDateTime(r.WhenRetrieved);
  text("FS_SUBMITTERCOMPUTERNAME", r.SubmitterComputer);
  flag("FF_FORWARDED", r.Forwarded);
  // A memo has no width in the schema, so the receipt is set directly and not through
  // SetTextField.
  t.FieldByName("FS_RECEIPT").SetAsString(r.Receipt);
  text("FS_BILLCODE", r.BillCode);
  text("FS_COMPANY", r.Company);
  text("FS_MEMO", r.Memo);
  t.FieldByName("FS_MODEMSENDER").SetAsInteger(r.Modem);
  LoadBlobIfExists(t, "FS_LOG", r.LogFile);
  text("FOLDER", r.Folder);
  flag("FS_RAJOB", r.RAJob);
  text("FS_RAJOBID", r.RAJobID);
  text("FS_RAEMAIL", r.RAEmail);
  // Without an id the column stays null, which GetPendingSubmitIDs filters out. An empty text
  // would not be a GUID.
  if (!r.SubmitID.empty()) t.FieldByName("SUBMIT_ID").SetAsString(r.SubmitID);
  t.Post();
  // The posted row is this session's own: no other writer's key.
  return t.FieldByName("FS_INDEX").AsInteger();
}

}  // namespace

void InitOutBoxRecord(TOutBoxRecord& record) { record = TOutBoxRecord{}; }

int32_t TOutBoxClass::GetLastIndex() { return LastAutoIncValue(Sent()); }

bool TOutBoxClass::GetOutBoxRecord(TOutBoxRecord& record, int32_t index, std::string& error) {
  TSqlText sql;
  sql.Line("SELECT * FROM " + Table());
  sql.Line(WhereIndex(index));
  return ReadOneRow(sql, {}, record, error, "Key " + std::to_string(index) + " not found in Outbox");
}

bool TOutBoxClass::GetOutBoxRecordBySubmitID(TOutBoxRecord& record, const std::string& submitId,
                                             std::string& error) {
  TSqlText sql;
  sql.Line("SELECT * FROM " + Table());
  sql.Line(kWhereSubmitID);
  return ReadOneRow(sql, BindSubmitID(submitId), record, error, "SubmitID " + submitId + " not found in Outbox");
}

// Tries the main table first and the failover copy after any exception. True with a text in
// `error` means that the main insert failed and the failover copy took the row; record.Index is
// then a key of that copy, not of the main table. When both fail, `error` keeps the first reason.
bool TOutBoxClass::AddOutBoxRecord(TOutBoxRecord& record, std::string& error, bool failover) {
  error.clear();
  try {
    record.Index = InsertSent(record, failover);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
  }
  // The caller asked for the failover copy itself, so a second attempt would only repeat the
  // first.
  if (failover) return false;
  try {
    record.Index = InsertSent(record, true);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Writes the service's final result into the row of r.SubmitID. The document and the log are
// replaced only if their files exist; otherwise the stored ones stay. True means that the
// statements ran without an exception, not that a row had this id.
bool TOutBoxClass::UpdateFromFaxService(const TOutBoxRecord& r, const std::string& ovxFile,
                                        const std::string& logFile, std::string& error) {
  error.clear();
  const bool hasOvx = !ovxFile.empty() && foundation::FileExists(ovxFile);
  const bool hasLog = !logFile.empty() && foundation::FileExists(logFile);
  std::vector<TTransactionStep> steps;
  // With a new document the old one and its receipt image are emptied first. The receipt is not
  // filled again here.
  if (hasOvx) {
    TSqlText clear;
    clear.Line("UPDATE " + Table());
    clear.Line("SET FS_OVXBLOB = NULL, FS_RECEIPTBLOB = NULL");
    clear.Line(kWhereSubmitID);
    steps.push_back({clear, BindSubmitID(r.SubmitID)});
  }
  TSqlText set;
  set.Line("UPDATE " + Table());
  set.Line("SET FS_RESULT = :pResult,FS_DATESENT = :pDate,FS_TIMESENT = :pTime,FS_DURATION = :pDuration,"
           "FS_PAGESINFAX = :pPages");
  // Each optional column starts with its own comma, so the statement is valid with both, one or
  // none. The binder tests the same two flags, as it may only set parameters that the text
  // contains.
  if (hasOvx) set.Line(",FS_OVXBLOB = :pOvxBlob");
  if (hasLog) set.Line(",FS_LOG = :pLog");
  set.Line(kWhereSubmitID);
  // Captures by reference, which holds because the steps run inside this method while its locals
  // exist.
  steps.push_back({set, [&](TOVDBQuery& q) {
                     q.ParamByName("pSubmitID").SetAsString(r.SubmitID);
                     q.ParamByName("pResult").SetAsString(Fit("FS_RESULT", r.Result));
                     q.ParamByName("pDate").SetAsDate(std::floor(r.DateSent));
                     q.ParamByName("pTime").SetAsTime(TimeOfDay(r.TimeSent));
                     q.ParamByName("pDuration").SetAsTime(TimeOfDay(r.Duration));
                     q.ParamByName("pPages").SetAsInteger(r.Pages);
                     if (hasOvx) q.ParamByName("pOvxBlob").LoadFromFile(ovxFile, dbengine::ftBlob);
                     if (hasLog) q.ParamByName("pLog").LoadFromFile(logFile, dbengine::ftBlob);
                   }});
  try {
    ExecuteInTransaction({Sent().Name + std::string(".ovdata"), TIFaxClass::Schema().Name + std::string(".ovdata")},
                         steps);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

// True only when one row really changed. A row that already has this result is left alone and
// gives false, the same as a missing row or an exception.
bool TOutBoxClass::UpdateResult(const TOutBoxRecord& record) {
  try {
    TSqlText sql;
    sql.Line("UPDATE " + Table());
    sql.Line("SET FS_RESULT = :pResult");
    sql.Line(WhereIndex(record.Index));
    // The null test is needed because in SQL a comparison with null is not true, so a row without
    // a result would never be updated.
    sql.Line("AND ((FS_RESULT IS NULL) OR (FS_RESULT <> :pResult))");
    // Fitted before the comparison too: a result of 70 characters would otherwise differ from its
    // stored 60 each time and count as a change.
    const std::string result = Fit("FS_RESULT", record.Result);
    return ExecuteOneShot(sql, [&](TOVDBQuery& q) { q.ParamByName("pResult").SetAsString(result); }, false) == 1;
  } catch (const std::exception&) {
    return false;
  }
}

// Collects the service's ids, not the SUBMIT_IDs, of faxes without a final result. The serviceId
// callback translates each SUBMIT_ID, and those it answers with an empty text are skipped. The
// list comes back sorted, with repeats kept; after a false it may hold the part read so far.
bool TOutBoxClass::GetPendingSubmitIDs(const TServiceIdLookup& serviceId, foundation::StringList& ids,
                                       std::string& error) {
  ids.clear();
  error.clear();
  try {
    TSqlText sql;
    sql.Line("SELECT SUBMIT_ID FROM " + Table());
    sql.Line("WHERE (SUBMIT_ID IS NOT NULL)");
    // The literals are in lower case to match LOWER(). The first is the default result that
    // AddSubmittedToFaxService stores, so change both together.
    sql.Line("AND ((LOWER(FS_RESULT) = 'submitted to fax service') OR (LOWER(FS_RESULT) = 'pending'))");
    TOneShotQuery read(sql, {});
    read.Query.Open();
    for (read.Query.First(); !read.Query.Eof(); read.Query.Next()) {
      std::string id = serviceId(read.Query.Fields(0).AsString());
      if (!id.empty()) ids.push_back(std::move(id));
    }
    std::sort(ids.begin(), ids.end());
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

// Returns the number of rows changed. The old name is fitted as well, because rows hold the name
// at column width and a longer one would match nothing.
int32_t TOutBoxClass::RenameSubmitterComputer(const std::string& oldName, const std::string& newName) {
  TSqlText sql;
  sql.Line("UPDATE " + Table());
  sql.Line("SET FS_SUBMITTERCOMPUTERNAME = :pNew");
  sql.Line("WHERE FS_SUBMITTERCOMPUTERNAME = :pOld");
  return ExecuteOneShot(sql,
                        [&](TOVDBQuery& q) {
                          q.ParamByName("pNew").SetAsString(Fit("FS_SUBMITTERCOMPUTERNAME", newName));
                          q.ParamByName("pOld").SetAsString(Fit("FS_SUBMITTERCOMPUTERNAME", oldName));
                        },
                        false);
}

// Gives -1 both when no row has the id and when several do. Engine exceptions reach the caller.
int32_t TOutBoxClass::IndexOfSubmitID(const std::string& submitId) {
  TSqlText sql;
  sql.Line("SELECT FS_INDEX FROM " + Table());
  sql.Line(kWhereSubmitID);
  TOneShotQuery read(sql, BindSubmitID(submitId));
  read.Query.Open();
  return read.Query.RecordCount() == 1 ? read.Query.Fields(0).AsInteger() : -1;
}

void TOutBoxClass::GetIndexesByDateSent(foundation::StringList& indexes, foundation::TDateTime first,
                                        foundation::TDateTime last) {
  IndexesBetweenDates(Sent(), "FS_INDEX", "FS_DATESENT", first, last, indexes);
}

// Works on the DefaultFolderOut that AddSubmittedToFaxService files its rows under, read anew at
// each call.
int32_t TOutBoxClass::ReleaseDefaultFolder() {
  TDefaultFolderRecord folders;
  ReadDefaultFolders(folders);
  return ReleaseFolderOfEarlierDays(Sent(), "FS_DATESENT", folders.DefaultFolderOut);
}

bool TOutBoxClass::ReplaceOvxBlob(int32_t index, const std::string& imageFile, std::string& error) {
  return ReplaceImageBlob(Sent(), "FS_INDEX", "FS_OVXBLOB", index, imageFile, error);
}

void TOutBoxClass::SetPages(int32_t index, int32_t pages) { SetRowPages(Sent(), "FS_INDEX", "FS_PAGESINFAX", index, pages); }

// Turns a job handed to an online service into a sent fax. All that can fail beforehand, such as
// counting pages, zipping and reading the job, is done before the transaction, so the tables are
// untouched if it does. Then the sent row, the tracking row and the removal of the job succeed or
// fail together: the job can neither be lost nor stay in the queue to be sent again.
bool TOutBoxClass::AddSubmittedToFaxService(int32_t job, const std::string& ovxFile, const std::string& result,
                                            std::string& error, const std::string& serviceItemId) {
  error.clear();
  TDefaultFolderRecord folders;
  TJobDataRecord jobRow;
  // The zip is written beside the document under the same name, "a.ovx" giving "a.zip", and is not
  // deleted here.
  const std::string zip = foundation::ChangeFileExt(ovxFile, ".zip");
  int32_t pages = 0;
  try {
    ReadDefaultFolders(folders);
    pages = foundation::GetOvxPageCount(ovxFile);
    if (!foundation::ZipFile(ovxFile, zip, error)) return false;
    if (!TJobDataClass::GetJobRecord(job, jobRow, error)) return false;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  // Decides on the column, its parameter and its binding together; all three must agree or the
  // insert fails.
  const bool hasZip = foundation::FileExists(zip);
  TSqlText insert;
  insert.Line("INSERT INTO " + Table());
  insert.Line(std::string("(FS_DATESENT,FS_TIMESENT,FS_SENTTO,FS_FAXNUMBER,FS_SENTFROM") +
              (hasZip ? ",FS_OVXBLOB" : "") +
              ",FS_RESULT,FS_PAGESINFAX,FS_JOB_KEY,FS_SUBMITTERCOMPUTERNAME,FS_COMPANY,FS_MODEMSENDER,FOLDER,SUBMIT_ID)");
  insert.Line(std::string("VALUES (:pDate,:pTime,:pSentTo,:pFaxNumber,:pSentFrom") + (hasZip ? ",:pOvxBlob" : "") +
              ",:pResult,:pPages,:pJobKey,:pComputer,:pCompany,:pModem,:pFolder,:pSubmitID)");
  // Taken once, so that the sent row and the tracking row carry the same day even around midnight.
  const foundation::TDateTime now = platform::Now();
  const std::string stored = result.empty() ? std::string("Submitted to Fax Service") : result;
  auto bindInsert = [&](TOVDBQuery& q) {
    q.ParamByName("pDate").SetAsDate(std::floor(now));
    q.ParamByName("pTime").SetAsTime(TimeOfDay(now));
    q.ParamByName("pSentTo").SetAsString(Fit("FS_SENTTO", jobRow.SendTo));
    q.ParamByName("pFaxNumber").SetAsString(Fit("FS_FAXNUMBER", jobRow.FaxNumber));
    q.ParamByName("pSentFrom").SetAsString(Fit("FS_SENTFROM", jobRow.SubmitterComputer));
    if (hasZip) q.ParamByName("pOvxBlob").LoadFromFile(zip, dbengine::ftBlob);
    q.ParamByName("pResult").SetAsString(Fit("FS_RESULT", stored));
    q.ParamByName("pPages").SetAsInteger(pages);
    // Keeps the job number, since the job's own row is deleted in the last step.
    q.ParamByName("pJobKey").SetAsInteger(job);
    // The same computer name goes into two columns of different width, 60 for FS_SENTFROM and 40
    // here, so each is fitted to its own.
    q.ParamByName("pComputer").SetAsString(Fit("FS_SUBMITTERCOMPUTERNAME", jobRow.SubmitterComputer));
    q.ParamByName("pCompany").SetAsString(Fit("FS_COMPANY", jobRow.Company));
    // Set explicitly, as the column default would enter modem 1.
    q.ParamByName("pModem").SetAsInteger(0);
    q.ParamByName("pFolder").SetAsString(Fit("FOLDER", folders.DefaultFolderOut));
    // The job's id links the sent row, the tracking row and later updates from the service.
    q.ParamByName("pSubmitID").SetAsString(jobRow.SubmitID);
  };
  const TTableSchema& tracking = TSRFaxOutTrackingClass::Schema();
  TSqlText track;
  track.Line("INSERT INTO " + SqlTable(tracking.Name));
  track.Line("(SRFax_OUTBOX_ID,SRFax_DATE_UPDATED,SUBMIT_ID)");
  track.Line("VALUES (:pItem,:pDate,:pSubmitID)");
  auto bindTrack = [&](TOVDBQuery& q) {
    q.ParamByName("pItem").SetAsString(FitColumn(tracking, "SRFax_OUTBOX_ID", serviceItemId));
    q.ParamByName("pDate").SetAsDate(std::floor(now));
    q.ParamByName("pSubmitID").SetAsString(jobRow.SubmitID);
  };
  const std::string jobs = SqlTable(TJobsTableClass::Schema().Name);
  const std::string whereJob = "WHERE JOB_INDEX = " + std::to_string(job);
  TSqlText empty;
  // The job's BLOBs and cover message are emptied before the row is deleted, the same order as in
  // DeleteJob.
  empty.Line("UPDATE " + jobs);
  empty.Line("SET JOB_OVXBLOB=NULL,JOB_COVERBLOB=NULL,JOB_COVERMESSAGE=NULL");
  empty.Line(whereJob);
  TSqlText remove;
  remove.Line("DELETE FROM " + jobs);
  remove.Line(whereJob);
  try {
    ExecuteInTransaction({Sent().Name + std::string(".ovdata"), tracking.Name + std::string(".ovdata"),
                          TJobsTableClass::Schema().Name + std::string(".ovdata")},
                         {{insert, bindInsert}, {track, bindTrack}, {empty, {}}, {remove, {}}});
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

// Looks up a recipient's name by fax number. `name` is left as it was when no row matches, so the
// caller can set a fallback before the call. With several matches the statement fixes no order, so
// do not count on getting the latest name.
void TOutBoxClass::SentToOfFaxNumber(const std::string& faxNumber, std::string& name) {
  TSqlText sql;
  sql.Line("SELECT FS_SENTTO FROM " + Table());
  sql.Line("WHERE FS_FAXNUMBER = :pFaxNumber");
  TOneShotQuery read(sql, [&](TOVDBQuery& q) { q.ParamByName("pFaxNumber").SetAsString(faxNumber); });
  read.Query.Open();
  if (!read.Query.IsEmpty()) {
    read.Query.First();
    name = read.Query.Fields(0).AsString();
  }
}

void TOutBoxClass::GetFolderCounts(TFolderCounts& counts) { ReadFolderCounts(Sent(), counts); }

}  // namespace ov::datastore
