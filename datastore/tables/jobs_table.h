// The jobs table (jobs.ovdata): the fax jobs waiting to be sent. Network
// clients insert most rows; the server inserts the jobs it resubmits and
// forwards, the job manager picks due rows, the fax modules mark them in
// progress, and storing the sent fax deletes the row.
//
// Class operations only; each opens its own session (table_session.h), so
// any thread may call them. ReadJob, AddJob, the mass updates, SetInProgress
// and RecordCount let the engine's exceptions reach the caller; the file
// operations answer false and a text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "datastore/tables/table_schema.h"
#include "foundation/texts/definitions.h"

namespace ov::dbengine {
class TOVDBBaseDataSet;
}  // namespace ov::dbengine

namespace ov::datastore {

// One row of jobs.ovdata, in column order.
struct TJobsTableRecord {
  int32_t JobIndex = 0;             // JOB_INDEX
  std::string Submitter;            // JOB_SUBMITTER
  std::string SubmitterComputer;    // JOB_SUBMITTERCOMPUTERNAME
  foundation::TDateTime DateSubmitted = 0;
  foundation::TDateTime TimeSubmitted = 0;
  foundation::TDateTime DateToSend = 0;
  foundation::TDateTime TimeToSend = 0;
  std::string SendTo;               // JOB_SENDTO
  std::string FaxNumber;            // JOB_FAXPHONE
  int32_t Pages = 0;                // JOB_PAGESINFAX
  std::string CoverAction, CoverMessage, CoverTitle;
  std::string OvxFile;              // work file of the document (fax preparation)
  bool SendImmediately = false;
  std::string ReturnFaxNumber;
  bool CoverOnly = false;
  bool InProgress = false;          // JOB_ISINPROGRESS
  std::string CoverTemplateFile;    // the unzipped cover template (fax preparation)
  std::string CoverFromCompany, CoverToCompany;
  bool OmitHeader = false;
  std::string Memo, Company, BillCode;
  bool OnHold = false;              // JOB_ONHOLD
  bool RAJob = false;               // JOB_RAJOB: submitted by e-mail
  std::string CustomHeader;
  std::string RAJobID, RAEmail;     // JOB_RAJOBID, JOB_RAEMAIL
  std::string SubmitID;             // SUBMIT_ID, "{...}"
};

// A job to insert (AddJob), also made from stored job details.
struct TResubmitRecord {
  int32_t Reserved = 0;             // read and written by nobody
  std::string SubmitID;             // the new SUBMIT_ID, "{...}", set by AddJob
  bool Loaded = false;
  std::string Submitter, SubmitterComputer, SendTo, FaxNumber;
  int32_t Pages = 0;
  std::string CoverName;            // not stored in the jobs table
  std::string CoverAction, CoverMessage, CoverTitle;
  std::string DocumentFile;         // a zip holding one OVX file
  bool SendImmediately = false;
  std::string ReturnFaxNumber;
  bool CoverOnly = false;
  std::string CoverFile;            // a zip holding one cover template
  std::string CoverFromCompany, CoverToCompany;
  bool OmitHeader = false;
  std::string Memo, Company, BillCode, CustomHeader;
};

// The operator's default folders (Fax "Default Folder In" and "Out").
struct TDefaultFolderRecord {
  std::string DefaultFolderIn;
  std::string DefaultFolderOut;
};

void InitJobsTableRecord(TJobsTableRecord& record);
// Every column of the dataset's current jobs row into the record (the work
// file names stay as they were).
void ReadJobFields(const dbengine::TOVDBBaseDataSet& data, TJobsTableRecord& record);
// The job's content columns, which the jobs and jobdetails tables share, of
// an appended row: texts cut to their columns, the document and cover zips
// loaded when the files exist.
void WriteJobContent(dbengine::TOVDBBaseDataSet& data, const TResubmitRecord& job);
void InitResubmitRecord(TResubmitRecord& record);

// Reads the two folders read-only; empty when the key or a value is missing.
void ReadDefaultFolders(TDefaultFolderRecord& record);

class TJobsTableClass : public TSchemaTableClass<TJobsTableClass> {
 public:
  static const TTableSchema& Schema();

  // The row of record.JobIndex into the record; true when exactly one row
  // has that number.
  static bool ReadJob(TJobsTableRecord& record);
  // Inserts a row from the record: submitted today and now, not in
  // progress, not held; the document and cover zips loaded when the files
  // exist. The new row's SUBMIT_ID, read from the posted row, goes into the
  // record. True; exceptions reach the caller.
  static bool AddJob(TResubmitRecord& record);
  // JOB_ISINPROGRESS cleared for the listed job numbers; `count` the rows
  // changed (0 first, also when the statement fails). Items that are no
  // integer refuse the whole list.
  static void ClearInProgressList(const foundation::StringList& jobs, int32_t& count);
  // JOB_ONHOLD turned over for the listed job numbers.
  static void ToggleOnHold(const foundation::StringList& jobs, int32_t& count);
  // One script: the job's BLOBs and cover message emptied, then its row
  // deleted; true when the script changed 2 rows.
  static bool DeleteJob(int32_t job);
  static int32_t RecordCount();
  // Every in-progress mark cleared (at start-up); the rows changed.
  static int32_t ClearAllInProgress();
  // One job's mark, on disk before the call returns.
  static void SetInProgress(int32_t job, bool inProgress);

  // JOB_OVXBLOB as ".ovx", any other column (the cover) as ".fct".
  static bool ExtractBlobToFile(int32_t job, std::string_view column, std::string& error, std::string& file);
  static bool ExtractFaxToTif(int32_t job, std::string& tiff, std::string& error);
};

}  // namespace ov::datastore
