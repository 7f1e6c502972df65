// The sent faxes (ovssent.ovdata): one row per fax that ended with a final
// result or was handed to an online service. The storing of a sent fax and
// the online-service threads write here; the main window reads and files.
//
// Class operations only; each opens its own session, so any thread may
// call them. GetOutBoxRecord, GetOutBoxRecordBySubmitID, AddOutBoxRecord,
// UpdateFromFaxService, AddSubmittedToFaxService, GetPendingSubmitIDs and
// ReplaceOvxBlob answer false and a text; UpdateResult answers false
// silently; the rest let the engine's exceptions reach the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "datastore/tables/fax_box_common.h"
#include "datastore/tables/table_schema.h"
#include "foundation/texts/definitions.h"

namespace ov::datastore {

// One row of ovssent.ovdata, in column order, with the files whose contents
// become its BLOBs.
struct TOutBoxRecord {
  int32_t Index = 0;                   // FS_INDEX
  foundation::TDateTime DateSent = 0;  // the date part is stored
  foundation::TDateTime TimeSent = 0;  // the time of day is stored
  std::string SentTo, FaxNumber, SentFrom;
  std::string DocumentFile;            // a zip of one OVX file, into FS_OVXBLOB
  std::string ReceiptFile;             // into FS_RECEIPTBLOB
  std::string LogFile;                 // into FS_LOG
  std::string Result;
  int32_t Pages = 0;
  int32_t JobKey = 0;                  // JOB_INDEX of the job sent
  foundation::TDateTime Duration = 0;
  bool RetrievedBySubmitter = false;
  foundation::TDateTime WhenRetrieved = 0;
  std::string SubmitterComputer;
  bool Forwarded = false;
  std::string Receipt, BillCode, Company, Memo;
  int32_t Modem = 0;                   // 0 for an online service
  std::string Folder;                  // empty: the root folder
  bool RAJob = false;                  // submitted by e-mail
  std::string RAJobID, RAEmail;
  std::string SubmitID;                // "{...}"
};

void InitOutBoxRecord(TOutBoxRecord& record);

// The online service's id of a SUBMIT_ID (empty when it has none).
using TServiceIdLookup = std::function<std::string(const std::string& submitId)>;

class TOutBoxClass : public TSchemaTableClass<TOutBoxClass> {
 public:
  static const TTableSchema& Schema();

  // The table's last auto-increment value (another writer's row may be
  // newer than the caller's: AddOutBoxRecord gives the caller's own key).
  static int32_t GetLastIndex();
  // The row into the (reset) record; true when exactly one row matched,
  // else "Key %d not found in Outbox" / "SubmitID %s not found in Outbox".
  static bool GetOutBoxRecord(TOutBoxRecord& record, int32_t index, std::string& error);
  static bool GetOutBoxRecordBySubmitID(TOutBoxRecord& record, const std::string& submitId, std::string& error);
  // Inserts the record, forced to disk, and puts the new row's FS_INDEX
  // into record.Index. When the main insertion fails, the record goes once
  // into the failover copy (the failover folder, opened locally); true when
  // it stands in either table, and the error text keeps the main failure.
  // With `failover` set the failover copy is the only table tried.
  static bool AddOutBoxRecord(TOutBoxRecord& record, std::string& error, bool failover = false);
  // An online service's final result into the row of record.SubmitID, in
  // one transaction: result, date, time, duration, pages, and the image
  // and log when their files exist. False and the text on a failure, with
  // nothing written.
  static bool UpdateFromFaxService(const TOutBoxRecord& record, const std::string& ovxFile,
                                   const std::string& logFile, std::string& error);
  // FS_RESULT of record.Index; true when exactly that row changed (the
  // same result changes nothing).
  static bool UpdateResult(const TOutBoxRecord& record);
  // The service ids of the rows still waiting for an online result
  // ("Submitted to Fax Service" or "Pending"), sorted.
  static bool GetPendingSubmitIDs(const TServiceIdLookup& serviceId, foundation::StringList& ids,
                                  std::string& error);
  static int32_t RenameSubmitterComputer(const std::string& oldName, const std::string& newName);
  // The FS_INDEX of the one row with the SUBMIT_ID, else -1.
  static int32_t IndexOfSubmitID(const std::string& submitId);
  // FS_INDEX of the rows sent from `first` to `last` (both included).
  static void GetIndexesByDateSent(foundation::StringList& indexes, foundation::TDateTime first,
                                   foundation::TDateTime last);
  // Rows of earlier days leave Fax "Default Folder Out" for the root
  // folder; the rows changed.
  static int32_t ReleaseDefaultFolder();
  // The image (a TIFF) converted and zipped into FS_OVXBLOB of the row.
  // The work files always go; the caller's image only when the row took it.
  static bool ReplaceOvxBlob(int32_t index, const std::string& imageFile, std::string& error);
  static void SetPages(int32_t index, int32_t pages);
  // The job handed to an online service, in one transaction: its sent row
  // inserted (`result`, or "Submitted to Fax Service"), the service item
  // tracked, the job row deleted. False and the text on a failure (no text
  // for a missing job), with nothing written.
  static bool AddSubmittedToFaxService(int32_t job, const std::string& ovxFile, const std::string& result,
                                       std::string& error, const std::string& serviceItemId);
  // The recipient's name of the first row sent to the number; `name` stays
  // as it was when there is none.
  static void SentToOfFaxNumber(const std::string& faxNumber, std::string& name);
  static void GetFolderCounts(TFolderCounts& counts);

  // The file operations of blob_files.h: FS_OVXBLOB as ".ovx", any other
  // column as ".txt"; a missing row is "%d Key not found in OutBox".
  static bool ExtractBlobToFile(int32_t key, std::string_view column, std::string& error, std::string& file);
  static bool ExtractFaxToTif(int32_t key, std::string& tiff, std::string& error);
  static bool ExtractLogToText(int32_t key, std::string& text, std::string& error);
};

}  // namespace ov::datastore
