// The jobdetails table: a lasting copy of each job's content, keyed by
// SUBMIT_ID, from which the operator sends a fax again after its job row is
// gone. Network clients write the rows when they submit; the server reads
// them to resubmit, writes them for the jobs it resubmits, and deletes them
// with jobs and purged faxes. Exceptions reach the caller.
//
// Resubmission: GetJobDetails (with the BLOBs), JobDetailsToResubmitRecord,
// TJobsTableClass::AddJob (the new SUBMIT_ID), AddJobDetails under it,
// TResubmitTableClass::AddResubmit.
#pragma once

#include <cstdint>
#include <string>

#include "datastore/tables/jobs_table.h"
#include "datastore/tables/table_schema.h"
#include "foundation/texts/definitions.h"

namespace ov::datastore {

// One jobdetails row; DocumentFile and CoverFile name the files its BLOBs
// were saved to (as stored: zip files).
struct TJobDetailsRecord {
  std::string SubmitID, Submitter, SubmitterComputer;
  foundation::TDateTime DateToSend = 0;
  foundation::TDateTime TimeToSend = 0;
  std::string SendTo, FaxNumber;
  int32_t Pages = 0;
  std::string CoverName, CoverAction, CoverMessage, CoverTitle, DocumentFile;
  bool SendImmediately = false;
  std::string ReturnFaxNumber;
  bool CoverOnly = false;
  std::string CoverFile, CoverFromCompany, CoverToCompany;
  bool OmitHeader = false;
  std::string Memo, Company, BillCode, CustomHeader;
};

void InitJobDetailsRecord(TJobDetailsRecord& record);

// The details as a job to insert: every content field, the SUBMIT_ID as a
// GUID, the document and cover file names where those files exist; the
// record is marked loaded.
void JobDetailsToResubmitRecord(const TJobDetailsRecord& details, TResubmitRecord& job);

class TJobDetailsClass : public TSchemaTableClass<TJobDetailsClass> {
 public:
  static const TTableSchema& Schema();

  // The row of record.SubmitID into the record; with `withBlobs`, each
  // non-null BLOB saved to its given file name, which the record then
  // names. False, the record left as it was, when no row has that
  // SUBMIT_ID (or it is no GUID).
  static bool GetJobDetails(TJobDetailsRecord& record, bool withBlobs, const std::string& documentFile,
                            const std::string& coverFile);
  // The job's copy under its SUBMIT_ID (required), the zips loaded when
  // the files exist; schedule and cover name stay empty.
  static void AddJobDetails(const TResubmitRecord& job);
  // One script: the BLOBs and cover messages of the listed SUBMIT_IDs
  // emptied, then their rows deleted. A list with an item that is no GUID
  // is refused (ESqlValue) and nothing changes.
  static void DeleteJobDetails(const foundation::StringList& submitIds);
};

}  // namespace ov::datastore
