/*
 * Maps each TDataTable value to the schema and the creator of one table class and runs the
 * creators for the preparation of the data folder. CreateTable catches what a creator throws,
 * keeps the text for Errors and posts it to the hub, so one broken table does not stop the next.
 * The error list and the archive flag are shared state under lock_. SyncDBServerUsers does nothing
 * here and is the step a derived class fills in.
 */
#include "datastore/tables/data_folder_tables.h"

#include <exception>

#include "datastore/tables/clients_table.h"
#include "datastore/tables/main_tables.h"
#include "datastore/tables/online_service_tables.h"
#include "datastore/tables/using_ifax_table.h"
#include "foundation/settings/global_state.h"
#include "foundation/utils/hub_posting.h"

namespace ov::datastore {

using foundation::TDataTable;

namespace {

struct TCreator {
  // Both pointers are set or both are null, so testing either one is enough.
  const TTableSchema& (*Schema)();
  void (*Create)();
};

// The lambdas capture nothing and therefore convert to the plain function pointer that TCreator
// holds. A new TDataTable value needs its own case here; until then it gets the null pair, for
// which CreateTable does nothing and DataTableName gives an empty text. The switch has no default,
// which lets a compiler warn about a value left out.
TCreator CreatorOf(TDataTable table) {
  switch (table) {
    case TDataTable::IFaxLog: return {&TIFaxLogTableClass::Schema, [] { TIFaxLogTableClass::CreateTable(); }};
    case TDataTable::FaxAgeTracking:
      return {&TFaxAgeTrackingClass::Schema, [] { TFaxAgeTrackingClass::CreateTable(); }};
    case TDataTable::RecvMemo: return {&TRecvMemoTableClass::Schema, [] { TRecvMemoTableClass::CreateTable(); }};
    case TDataTable::CallerID: return {&TCallerIDTableClass::Schema, [] { TCallerIDTableClass::CreateTable(); }};
    case TDataTable::IFaxJobs: return {&TIFaxClass::Schema, [] { TIFaxClass::CreateTable(); }};
    case TDataTable::SRFaxOutTracking:
      return {&TSRFaxOutTrackingClass::Schema, [] { TSRFaxOutTrackingClass::CreateTable(); }};
    case TDataTable::UsingIFax: return {&TUsingIFaxTableClass::Schema, [] { TUsingIFaxTableClass::CreateTable(); }};
    case TDataTable::FailTable: return {&TFailTableClass::Schema, [] { TFailTableClass::CreateTable(); }};
    case TDataTable::JobDetails: return {&TJobDetailsClass::Schema, [] { TJobDetailsClass::CreateTable(); }};
    case TDataTable::ServerResubmits:
      return {&TResubmitTableClass::Schema, [] { TResubmitTableClass::CreateTable(); }};
    case TDataTable::InBox: return {&TInBoxClass::Schema, [] { TInBoxClass::CreateTable(); }};
    case TDataTable::OutBox: return {&TOutBoxClass::Schema, [] { TOutBoxClass::CreateTable(); }};
    case TDataTable::Jobs: return {&TJobsTableClass::Schema, [] { TJobsTableClass::CreateTable(); }};
    case TDataTable::Rejects: return {&TRejectTableClass::Schema, [] { TRejectTableClass::CreateTable(); }};
    case TDataTable::Stats: return {&TStatsTableClass::Schema, [] { TStatsTableClass::CreateTable(); }};
    case TDataTable::Clients: return {&TClientsTableClass::Schema, [] { TClientsTableClass::CreateTable(); }};
    case TDataTable::ClientObj: return {&TClientObjTableClass::Schema, [] { TClientObjTableClass::CreateTable(); }};
    case TDataTable::SRFaxInRetrieved: return {&TSRFaxInClass::Schema, [] { TSRFaxInClass::CreateTable(); }};
  }
  return {nullptr, nullptr};
}

}  // namespace

const char* DataTableName(TDataTable table) {
  const TCreator creator = CreatorOf(table);
  return creator.Schema != nullptr ? creator.Schema().Name : "";
}

void TMainDataFolderTables::CreateTable(TDataTable table) {
  const TCreator creator = CreatorOf(table);
  if (creator.Create == nullptr) return;
  try {
    creator.Create();
  } catch (const std::exception& e) {
    // Schema can be called without a test, since a creator that ran comes with a schema.
    const std::string text = std::string(creator.Schema().Name) + ": " + e.what();
    {
      // The lock covers the list only and is released before the hub is posted to, so a slow post
      // does not hold up Errors or another creator.
      std::lock_guard guard(lock_);
      errors_.push_back(text);
    }
    foundation::PostErrorLog(foundation::GetHubWindow(), "Data Folder", "DataFolderTables", "CreateTable", text);
  }
}

void TMainDataFolderTables::CreateArchiveInBox(const std::string&) {
  // Held over both the test and the post, so that two threads arriving together still give one
  // line per object.
  std::lock_guard guard(lock_);
  if (archiveTold_) return;
  archiveTold_ = true;
  foundation::PostLogLine(foundation::GetHubWindow(), "Data Folder",
                          "The archive tables are not made yet: the default archive stays empty", false);
}

void TMainDataFolderTables::CreateArchiveOutBox(const std::string&) {}

// Logged like a creator; the preparation goes on.
void TMainDataFolderTables::SyncClientsFromRegistry() {
  // A failure is posted to the hub only: it is not added to errors_, so Errors does not report it.
  try {
    TClientsTableClass::SyncFromRegistry();
  } catch (const std::exception& e) {
    foundation::PostErrorLog(foundation::GetHubWindow(), "Data Folder", "DataFolderTables", "SyncClientsFromRegistry",
                             std::string(TClientsTableClass::Schema().Name) + ": " + e.what());
  }
}

// The database server's users are kept by its administration.
void TMainDataFolderTables::SyncDBServerUsers() {}

// Nothing is caught here, unlike in the creators: an exception of the update reaches the caller.
void TMainDataFolderTables::SetIFaxEnabled(bool enabled) { TUsingIFaxTableClass::SetIFaxEnabled(enabled); }

std::vector<std::string> TMainDataFolderTables::Errors() const {
  // The result is a copy made under the lock, so the caller may read it while creators still add
  // to the list.
  std::lock_guard guard(lock_);
  return errors_;
}

}  // namespace ov::datastore
