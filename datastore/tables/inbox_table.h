// The received faxes (ovsrecv.ovdata): one row per received fax, with its
// check-out state by which a network client claims it. The storing of a
// received fax, the online-service threads and the operator's tools use it.
//
// Class operations only; each opens its own session, so any thread may
// call them. AddInBoxRecord and ReplaceOvxBlob answer false and a text;
// the rest let the engine's exceptions reach the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "datastore/tables/fax_box_common.h"
#include "datastore/tables/table_schema.h"
#include "foundation/texts/definitions.h"

namespace ov::datastore {

// One row of ovsrecv.ovdata, in column order, with the files whose contents
// become its BLOBs.
struct TInBoxRecord {
  int32_t Index = 0;                       // RF_INDEX
  foundation::TDateTime DateReceived = 0;  // the date part is stored
  foundation::TDateTime TimeReceived = 0;  // the time of day is stored
  std::string RecvFrom;                    // the sending station
  std::string DocumentFile;                // a zip of one OVX file, into RF_OVXBLOB
  std::string ReceiptFile;                 // into RF_RECEIPTBLOB
  std::string LogFile;                     // into RF_LOG
  int32_t Pages = 0;
  std::string Result;                      // "OK" for a complete fax
  foundation::TDateTime Duration = 0;
  std::string Receipt, Status, ForwardDateTime;
  bool Forwarded = false;                  // RF_FWD2EMAIL
  std::string ForwardResult, ForwardRecipients;
  int32_t Modem = 0;                       // 0 for an online service
  std::string ReadBy, Folder;
  std::string UniqueID;                    // RF_UNIQUEID, "{...}"
  bool CheckedOut = false;
  std::string CheckedOutBy;
};

void InitInBoxRecord(TInBoxRecord& record);

class TInBoxClass : public TSchemaTableClass<TInBoxClass> {
 public:
  static const TTableSchema& Schema();

  // The row of record.Index into the record; false for a missing row,
  // which leaves the fields empty and the row number 0.
  static bool GetInBoxRecord(TInBoxRecord& record);
  // Inserts the record, forced to disk, into the main table or, with
  // `failover`, into the failover folder's copy opened locally; the new
  // row's RF_INDEX and RF_UNIQUEID go into the record. True when the row
  // was stored, else false and the text; the caller decides about the
  // failover copy.
  static bool AddInBoxRecord(TInBoxRecord& record, std::string& error, bool failover = false);
  // The delivery record of a stored fax; the caller owns it.
  static std::unique_ptr<foundation::TRFaxUpdateRecord> MakeRFaxUpdateRecord(const TInBoxRecord& record);
  // The table's last auto-increment value (another writer's row may be
  // newer than the caller's: AddInBoxRecord gives the caller's own key).
  static int32_t GetLastIndex();

  // The check-out operations; each gives the rows changed. Row lists hold
  // integers only (any other item refuses the whole list).
  static int32_t RenameCheckOutUser(const std::string& oldName, const std::string& newName);
  static int32_t ReassignCheckedOut(const std::string& user);
  static int32_t ClearAllCheckOuts();
  static int32_t ClearCheckOutsOfUser(const std::string& user);
  static int32_t CheckInList(const foundation::StringList& rows);
  static int32_t CheckOutList(const std::string& user, const foundation::StringList& rows);
  // Only the listed rows whose result is "OK" (in any case).
  static int32_t CheckOutByResult(bool checkedOut, const std::string& user, const foundation::StringList& rows);

  // Rows of earlier days leave Fax "Default Folder In" for the root
  // folder; the rows changed.
  static int32_t ReleaseDefaultFolder();
  // As TOutBoxClass::ReplaceOvxBlob, on RF_OVXBLOB.
  static bool ReplaceOvxBlob(int32_t index, const std::string& imageFile, std::string& error);
  static void SetPages(int32_t index, int32_t pages);
  // A complete fax ("OK") of an online service stored before: received at
  // that date and time from the station, or from `secondSender` when the
  // station is empty or "Unavailable". The first such row's number.
  static bool IsDuplicateServiceFax(const std::string& stationId, const std::string& secondSender,
                                    foundation::TDateTime date, foundation::TDateTime time, int32_t& index);
  // A new GUID for every row without one; the rows changed.
  static int32_t AssignMissingUniqueIDs();
  static void GetFolderCounts(TFolderCounts& counts);
  static void GetIndexesByDateReceived(foundation::StringList& indexes, foundation::TDateTime first,
                                       foundation::TDateTime last);
  // The latest RF_DATERECV; 0 for an empty table.
  static foundation::TDateTime LastDateReceived();

  // RF_OVXBLOB as ".ovx", RF_RECEIPTBLOB as ".tif", any other column as
  // ".txt"; a missing row is "%d Key not found in InBox".
  static bool ExtractBlobToFile(int32_t key, std::string_view column, std::string& error, std::string& file);
  static bool ExtractFaxToTif(int32_t key, std::string& tiff, std::string& error);
  static bool ExtractLogToText(int32_t key, std::string& text, std::string& error);
};

}  // namespace ov::datastore
