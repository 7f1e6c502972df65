// The online services' tables of the main database, as far as the server
// makes them here: FaxAge's job links (iFaxJobs) and event history
// (Table_FaxAgeTracking), SRFax's outbox and inbox tracking. Their
// creators run with the database's own, from PrepareDataFolder; the row
// operations come with the online-service threads.
#pragma once

#include <string>

#include "datastore/tables/table_schema.h"

namespace ov::datastore {

// iFaxJobs ("iFax Table"): a FaxAge job id per submitted job. Made in the
// data folder like every other table; an existing table without the index
// BySubmitID gains it, its rows kept.
class TIFaxClass {
 public:
  static const TTableSchema& Schema();
  static void CreateTable();
  static void CreateTable(const std::string& folder);
};

class TFaxAgeTrackingClass : public TSchemaTableClass<TFaxAgeTrackingClass> {
 public:
  static const TTableSchema& Schema();
};

class TSRFaxOutTrackingClass : public TSchemaTableClass<TSRFaxOutTrackingClass> {
 public:
  static const TTableSchema& Schema();
};

// ifax_srfax_inboxitemsretrieved: the SRFax inbox ids already stored, and
// when. SRFax_INBOX_ID is 100 wide (the service's ids are far shorter),
// the time column is SRFax_DATE_RETRIEVED; an index ByInboxID on the id
// serves the lookups, the primary index is the engine's row id (the insert
// fills the two columns in order).
class TSRFaxInClass : public TSchemaTableClass<TSRFaxInClass> {
 public:
  static const TTableSchema& Schema();
};

}  // namespace ov::datastore
