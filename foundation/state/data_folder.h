// The data folder: its preparation (folders, the tables of the main
// database, the default archive, access for the office group) and the
// questions and changes on the shares that publish it.
//
// The tables belong to the data store, the online fax services and the
// archives; they reach this unit through TDataFolderTables, which those
// subsystems install. Shares are Samba user shares (platform/shares.h): the
// server never creates one, it only looks at them and removes one that
// publishes another folder. Share names are compared without regard to
// case; paths exactly, apart from a trailing "/".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/texts/definitions.h"

namespace ov::foundation {

// The tables PrepareDataFolder creates, each only when it is missing.
enum class TDataTable {
  IFaxLog,           // Table_iFaxLog
  FaxAgeTracking,    // Table_FaxAgeTracking
  RecvMemo,          // ovsrecvmemo
  CallerID,          // callerid
  IFaxJobs,          // iFaxJobs
  SRFaxOutTracking,  // ifax_srfax_outboxitemsupdated
  UsingIFax,         // USINGIFAX
  FailTable,         // Table_FailTable
  JobDetails,        // jobdetails
  ServerResubmits,   // ServerResubmits
  InBox,             // ovsrecv
  OutBox,            // ovssent
  Jobs,              // jobs
  Rejects,           // rejects
  Stats,             // ovstats
  Clients,           // clients
  ClientObj,         // clientobj
  SRFaxInRetrieved,  // ifax_srfax_inboxitemsretrieved
};

class TDataFolderTables {
 public:
  virtual ~TDataFolderTables() = default;
  // Creates the table in the data folder (or on the database server) when
  // it does not exist. Errors are reported by the implementation.
  virtual void CreateTable(TDataTable table) = 0;
  // The default archive's received and sent tables in its folder.
  virtual void CreateArchiveInBox(const std::string& folder) = 0;
  virtual void CreateArchiveOutBox(const std::string& folder) = 0;
  // clients.ovdata anew from the names of "Network Clients".
  virtual void SyncClientsFromRegistry() = 0;
  // The database server's client users matched to clients.ovdata.
  virtual void SyncDBServerUsers() = 0;
};

// The installed tables, or null (then no table is created). The installer
// keeps the object alive while installed.
void SetDataFolderTables(TDataFolderTables* tables);
TDataFolderTables* GetDataFolderTables();

// Prepares `folder`: folders, tables, archive and access, in that order.
// The settings come from GlobalOptions (the registry when there is none).
// The online-service flag of USINGIFAX goes through GetUsingIFaxTable(); an
// error there is logged and the preparation goes on. Always True.
bool PrepareDataFolder(std::string_view folder);

// ---- shares ---------------------------------------------------------------------

// One entry of a share's access list; AccessType is "atAllowed" (full or
// read) or "atDenied".
struct TShareAccessEntry {
  std::string Account;             // "Everyone" for S-1-1-0, else as stored
  std::string SecurityObjectName;  // the share
  std::string Group;
  std::string Owner;
  std::string AccessType;
};

// False also when the shares cannot be listed.
bool ShareExists(std::string_view name);
// The folder the share publishes; empty when there is no such share.
std::string SharePath(std::string_view name);
bool ShareIsOnPath(std::string_view name, std::string_view folder);
// Empties `list` and adds every share that publishes `folder`.
void ListSharesOfPath(std::string_view folder, StringList& list);
// True when no such share exists or it was deleted; false when the shares
// cannot be listed or the deletion failed.
bool RemoveShare(std::string_view name);
// Adds an entry per access-list entry of the share; `allocated` tells
// whether it has an access list. Both untouched when there is no such share
// or the shares cannot be listed.
void ListShareAccess(std::string_view name, std::vector<TShareAccessEntry>& list, bool& allocated);

}  // namespace ov::foundation
