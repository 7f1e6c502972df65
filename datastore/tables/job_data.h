// Whole jobs rows for the operator's job screens and the online-service
// threads: reading a job with the presence of its BLOBs, editing its
// recipient and schedule, deleting it, and its in-progress mark.
//
// GetJobRecord, EditJob and DeleteJobRecord answer false and an error
// text; SetJobInProgress lets exceptions reach the caller.
#pragma once

#include <cstdint>
#include <string>

#include "datastore/tables/jobs_table.h"

namespace ov::datastore {

// A jobs row with what the operator's screens and the online services add.
struct TJobDataRecord : TJobsTableRecord {
  bool HasOvxBlob = false;    // JOB_OVXBLOB is not null
  bool HasCoverBlob = false;  // JOB_COVERBLOB is not null
  std::string TifFile;        // the TIFF copy of the prepared fax (online services)
  // Taken when the row is read.
  std::string SendToCopy, SubmitterCopy, FaxNumberCopy;
};

void InitJobDataRecord(TJobDataRecord& record);

class TJobDataClass {
 public:
  // The job's row into the (reset) record: false without error text when
  // there is none, false and "GetJobRecord Exception: %s" on an error.
  static bool GetJobRecord(int32_t job, TJobDataRecord& record, std::string& error);
  // Recipient, fax number, send-immediately and schedule of the job; true
  // when a row changed. Texts are cut to their columns.
  static bool EditJob(int32_t job, const std::string& sendTo, const std::string& faxNumber, bool sendImmediately,
                      foundation::TDateTime dateToSend, foundation::TDateTime timeToSend, std::string& error);
  // One script: the BLOBs emptied, the row deleted; true when a row changed.
  static bool DeleteJobRecord(int32_t job, std::string& error);
  // The job's in-progress mark (not forced to disk).
  static void SetJobInProgress(int32_t job, bool inProgress);
};

}  // namespace ov::datastore
