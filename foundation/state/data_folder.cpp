/*
 * Prepares the data folder and answers questions about the shares that publish it.
 * PrepareDataFolder takes its settings once, makes the folders, then creates tables through the
 * installed TDataFolderTables, with the access grants and the default archive in between; its
 * order matters, since later steps work on what earlier ones made. The share functions keep no
 * state: each call lists the user shares afresh and picks by name or path.
 */
#include "foundation/state/data_folder.h"

#include "foundation/settings/everyone_access.h"
#include "foundation/settings/global_state.h"
#include "foundation/settings/options.h"
#include "foundation/settings/registry_utils.h"
#include "foundation/settings/settings_reader.h"
#include "foundation/settings/shared_registry.h"
#include "foundation/settings/using_ifax_table.h"
#include "foundation/utils/hub_posting.h"
#include "foundation/utils/path_utils.h"
#include "platform/registry.h"
#include "platform/shares.h"
#include "platform/text.h"

namespace ov::foundation {

namespace {

TDataFolderTables* installedTables = nullptr;

struct TFolderSettings {
  std::string ArchivePath;
  bool UseIFax = false;
  bool NoSetPermissions = false;
};

TFolderSettings ReadFolderSettings() {
  TFolderSettings s;
  // Loaded options win as a whole; the registry is read only when there are none, and the two
  // sources are never mixed.
  if (GlobalOptions != nullptr) {
    s.ArchivePath = GlobalOptions->General_ArchivePath;
    s.UseIFax = GlobalOptions->General_UseIFax;
    s.NoSetPermissions = GlobalOptions->Permissions_NoSetPermissions;
    return s;
  }
  platform::Registry reg(platform::KEY_READ);
  if (reg.OpenKeyReadOnly(SettingsKey("General"))) {
    s.ArchivePath = ReadRegStrDef(reg, "Archive Path", IncludeBackslash(GetDefaultDataPath()) + "Archive");
    s.UseIFax = ReadRegBoolDef(reg, "Use iFax", false);
  } else {
    // Without the key the archive path gets the same default as a missing value, and UseIFax keeps
    // its initial false.
    s.ArchivePath = IncludeBackslash(GetDefaultDataPath()) + "Archive";
  }
  s.NoSetPermissions = NoSetPermissions;
  return s;
}

// Makes paths comparable: "/data//" becomes "/data", while a lone "/" stays, as it would otherwise
// become empty.
std::string WithoutTrailingSlash(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The share of that name (without regard to case); false when there is
// none or the shares cannot be listed.
bool FindShare(std::string_view name, platform::UserShare& found) {
  std::vector<platform::UserShare> shares;
  if (!platform::ListUserShares(shares)) return false;
  for (auto& share : shares)
    if (platform::SameTextCp1252(share.Name, name)) {
      found = std::move(share);
      return true;
    }
  return false;
}

}  // namespace

void SetDataFolderTables(TDataFolderTables* tables) { installedTables = tables; }
TDataFolderTables* GetDataFolderTables() { return installedTables; }

bool PrepareDataFolder(std::string_view folderView) {
  const std::string folder(folderView);
  const TFolderSettings settings = ReadFolderSettings();
  TDataFolderTables* tables = installedTables;
  // Without installed tables this does nothing, so folders and access are still prepared.
  auto create = [tables](std::initializer_list<TDataTable> list) {
    if (tables == nullptr) return;
    for (const TDataTable t : list) tables->CreateTable(t);
  };
  // An empty archive path skips only the folder steps; the default archive's tables further down
  // do not depend on it.
  const bool haveArchive = !settings.ArchivePath.empty();

  SafeForceDirectories(folder);
  if (haveArchive) {
    SafeForceDirectories(settings.ArchivePath);
    GrantEveryoneAccess(settings.ArchivePath);
  }
  using T = TDataTable;
  create({T::IFaxLog, T::FaxAgeTracking, T::RecvMemo, T::CallerID, T::IFaxJobs, T::SRFaxOutTracking, T::UsingIFax,
          T::FailTable, T::JobDetails, T::ServerResubmits});
  if (TUsingIFaxTable* usingIFax = GetUsingIFaxTable()) {
    // Left uncaught, a failing connection would skip the rest of the folder.
    try {
      // Runs after the UsingIFax table was created above, because it sets a column in that table's
      // rows.
      usingIFax->SetIFaxEnabled(settings.UseIFax);
    } catch (const std::exception& e) {
      PostErrorLog(GetHubWindow(), "Data Folder", "DataFolder", "PrepareDataFolder", e.what());
    }
  }
  if (!settings.NoSetPermissions) GrantEveryoneAccess(folder);
  if (haveArchive) {
    // Tries once more if the archive folder is still not there, so that access is granted on an
    // existing folder where possible.
    if (!FolderExists(settings.ArchivePath)) SafeForceDirectories(settings.ArchivePath);
    if (!settings.NoSetPermissions) GrantEveryoneAccess(settings.ArchivePath);
  }
  create({T::InBox, T::OutBox, T::Jobs, T::Rejects});
  if (tables != nullptr) {
    // This folder comes from the "Default" archive's own registry key, not from
    // settings.ArchivePath, and is empty when that key has none.
    const std::string archive = GetArchivePath("Default");
    tables->CreateArchiveInBox(archive);
    tables->CreateArchiveOutBox(archive);
  }
  create({T::Stats, T::Clients});
  if (tables != nullptr) {
    // Needs the Clients table created just before. The database users are matched to the clients,
    // so their step has to follow this one.
    tables->SyncClientsFromRegistry();
    tables->SyncDBServerUsers();
  }
  create({T::ClientObj, T::SRFaxInRetrieved});
  GrantEveryoneAccessToFiles(folder);
  return true;
}

// ---- shares ---------------------------------------------------------------------

bool ShareExists(std::string_view name) {
  platform::UserShare share;
  return FindShare(name, share);
}

std::string SharePath(std::string_view name) {
  platform::UserShare share;
  return FindShare(name, share) ? share.Path : std::string();
}

bool ShareIsOnPath(std::string_view name, std::string_view folder) {
  platform::UserShare share;
  // The name is matched ignoring case, the path exactly once trailing slashes are gone.
  return FindShare(name, share) && WithoutTrailingSlash(share.Path) == WithoutTrailingSlash(folder);
}

void ListSharesOfPath(std::string_view folder, StringList& list) {
  list.clear();
  std::vector<platform::UserShare> shares;
  if (!platform::ListUserShares(shares)) return;
  const std::string wanted = WithoutTrailingSlash(folder);
  for (const auto& share : shares)
    if (WithoutTrailingSlash(share.Path) == wanted) list.push_back(share.Name);
}

bool RemoveShare(std::string_view name) {
  std::vector<platform::UserShare> shares;
  if (!platform::ListUserShares(shares)) return false;
  // Deletes under the name as the share list spells it, which may differ in case from the
  // caller's.
  for (const auto& share : shares)
    if (platform::SameTextCp1252(share.Name, name)) return platform::DeleteUserShare(share.Name);
  // No share of that name is left to remove, which counts as success.
  return true;
}

void ListShareAccess(std::string_view name, std::vector<TShareAccessEntry>& list, bool& allocated) {
  platform::UserShare share;
  if (!FindShare(name, share)) return;
  const auto entries = platform::ParseShareAcl(share.Acl);
  // Set only once the share is found; an empty access list gives false and adds no entries.
  allocated = !entries.empty();
  for (const auto& ace : entries) {
    TShareAccessEntry entry;
    entry.Account = ace.Account == "S-1-1-0" ? "Everyone" : ace.Account;
    entry.SecurityObjectName = share.Name;
    // Only 'D' counts as denied; every other access letter is reported as allowed.
    entry.AccessType = ace.Access == 'D' ? "atDenied" : "atAllowed";
    list.push_back(std::move(entry));
  }
}

}  // namespace ov::foundation
