/*
 * Describes the four tables that tie the online fax services' ids to the program's own faxes, and
 * creates or upgrades iFaxJobs. Three of them carry a SUBMIT_ID column, which leads back to the
 * job and the sent fax. iFaxJobs has its own creator because an older table may have to gain an
 * index while its rows stay.
 */
#include "datastore/tables/online_service_tables.h"

#include "platform/text.h"

namespace ov::datastore {

using namespace dbengine;

namespace {

constexpr TIndexOptions kPrimary = ixPrimary | ixUnique;
// Used both in the schema and in the search of an existing table. If the two names differed, the
// table would be altered at each start.
constexpr const char* kSubmitIndex = "BySubmitID";

}  // namespace

const TTableSchema& TIFaxClass::Schema() {
  static const TTableSchema schema{
      "iFaxJobs",
      512,
      {
          {"iFax_JOBID", ftString, 30},
          {"SUBMIT_ID", ftGuid, 38},
      },
      {
          {"", "iFax_JOBID", kPrimary},
          {kSubmitIndex, "SUBMIT_ID"},
      },
      "iFax Table",
  };
  return schema;
}

void TIFaxClass::CreateTable() { CreateTable(DataFolderForCreators()); }

void TIFaxClass::CreateTable(const std::string& folder) {
  // A table made just now already has all indexes; the rest is for one that was there before.
  if (CreateTableIfMissing(Schema(), folder)) return;
  // Declared before the table so that it is destroyed after it: the table is bound to this
  // session.
  TOVDBSession session;
  TOVDBTable table;
  BindCreatorTable(session, table, Schema(), folder);
  // The search below needs the indexes of the table on disk, not those of the schema.
  table.UpdateIndexDefs();
  for (int i = 0; i < table.IndexDefs.Count(); ++i)
    if (platform::SameTextCp1252(table.IndexDefs.GetItem(i).Name, kSubmitIndex)) return;
  // The columns stay as they are (matched by number, rows kept); only the
  // indexes are defined anew.
  table.FieldDefs.Update();
  // Emptied first, or the primary index read from the disk would be defined a second time by the
  // loop.
  table.IndexDefs.Clear();
  for (const TIndexSpec& i : Schema().Indexes) table.IndexDefs.Add(i.Name, i.Fields, i.Options, {}, i.Compression);
  TOVDBCreateTableOptions options;
  options.Description = Schema().Description;
  options.BlobBlockSize = Schema().BlobBlockSize;
  options.LastAutoInc = -1;
  table.AlterTable(options, true);
}

const TTableSchema& TFaxAgeTrackingClass::Schema() {
  static const TTableSchema schema{
      "Table_FaxAgeTracking",
      512,
      {
          {"TRACK_INDEX", ftAutoInc},
          {"TRACK_FAXAGE_ID", ftString, 30},
          {"TRACK_SUBMIT_ID", ftGuid, 38},
          {"TRACK_OUTBOX_ID", ftInteger},
          {"TRACK_TYPE", ftSmallint},
          {"TRACK_DESCRIPTION", ftString, 60},
          {"TRACK_NEWSTATUS", ftString, 20},
          {"TRACK_DATE_TIME", ftDateTime},
          {"TRACK_OURBLOB", ftBlob},
          {"TRACK_FAXAGEBLOB", ftBlob},
      },
      {
          {"", "TRACK_INDEX", kPrimary},
          {"ByFaxAgeID", "TRACK_FAXAGE_ID"},
          {"BySubmitID", "TRACK_SUBMIT_ID"},
          {"ByOutBoxID", "TRACK_OUTBOX_ID"},
          {"ByTrackType", "TRACK_TYPE"},
          {"ByDateTime", "TRACK_DATE_TIME"},
      },
  };
  return schema;
}

// The service's outbox id is the unique key. Adding the same id again fails, and with it the whole
// transaction of AddSubmittedToFaxService.
const TTableSchema& TSRFaxOutTrackingClass::Schema() {
  static const TTableSchema schema{
      "ifax_srfax_outboxitemsupdated",
      512,
      {
          {"SRFax_OUTBOX_ID", ftString, 20},
          {"SRFax_DATE_UPDATED", ftDate},
          {"SUBMIT_ID", ftGuid, 38},
      },
      {
          {"", "SRFax_OUTBOX_ID", kPrimary, icDuplicateByte},
          {"BySubmitID", "SUBMIT_ID"},
      },
  };
  return schema;
}

const TTableSchema& TSRFaxInClass::Schema() {
  static const TTableSchema schema{
      "ifax_srfax_inboxitemsretrieved",
      512,
      {
          {"SRFax_INBOX_ID", ftString, 100},
          {"SRFax_DATE_RETRIEVED", ftDateTime},
      },
      {
          {"", "RecordID", kPrimary},
          {"ByInboxID", "SRFax_INBOX_ID"},
      },
  };
  return schema;
}

}  // namespace ov::datastore
