/*
 * Builds one object per configured client, writes it to a file and to the client's database row,
 * then removes what belongs to clients no longer listed. BuildClientObjects drives it:
 * MakeClientObject gathers the settings, and the same stream bytes go to WriteObjectFile and then
 * to StoreClientObject. An exception ends the work for its own client only. The cleanup runs after
 * the last client, once the list of file names to keep is full.
 */
#include "datastore/server/client_object_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "datastore/access/object_names.h"
#include "datastore/access/one_shot_query.h"
#include "datastore/server/client_keys.h"
#include "datastore/tables/clients_table.h"
#include "datastore/tables/main_tables.h"
#include "foundation/settings/everyone_access.h"
#include "foundation/settings/global_state.h"
#include "foundation/settings/modem_settings.h"
#include "foundation/settings/options.h"
#include "foundation/settings/registry_utils.h"
#include "foundation/settings/settings_defaults.h"
#include "foundation/settings/settings_reader.h"
#include "foundation/state/run_state.h"
#include "foundation/utils/hub_posting.h"
#include "foundation/utils/path_utils.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace ov::datastore {

using dbengine::TOVDBQuery;
using foundation::StringList;
namespace fs = std::filesystem;

namespace {

constexpr const char* kLogSource = "Main Thread";

bool ExportPassword() {
  platform::Registry reg;
  const bool def = foundation::DefaultBool("Permissions", kExportPasswordValue);
  if (!reg.OpenKeyReadOnly(foundation::SettingsKey("Permissions"))) return def;
  return foundation::ReadRegBoolDef(reg, kExportPasswordValue, def);
}

bool KeyExists(const std::string& key) {
  platform::Registry reg;
  return reg.KeyExists(key);
}

bool HasSubKeys(const std::string& key) {
  platform::Registry reg;
  return reg.OpenKeyReadOnly(key) && reg.HasSubKeys();
}

// Values "1" to "Count" of Tree Folders\<kind>, empty ones skipped.
StringList TreeFolders(const char* kind) {
  StringList folders;
  platform::Registry reg;
  if (!reg.OpenKeyReadOnly(foundation::SettingsKey(std::string("Tree Folders\\") + kind))) return folders;
  const int32_t count = foundation::ReadRegIntDef(reg, "Count", 0);
  for (int32_t i = 1; i <= count; ++i) {
    std::string folder = foundation::ReadRegStrDef(reg, std::to_string(i), "");
    if (!folder.empty()) folders.push_back(std::move(folder));
  }
  return folders;
}

// The client's earlier file under the same name in other letters: the
// clients' share finds names without regard to case, so one must remain.
void RemoveCaseTwins(const std::string& file) {
  const std::string folder = fs::path(file).parent_path();
  const std::string name = fs::path(file).filename();
  // The error code forms are used for the folder work, so trouble in this cleanup does not turn an
  // object already written into a failure.
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string other = it->path().filename();
    // File names on disk are UTF-8, so both sides go to Windows-1252 before the comparison. The
    // exact name is left out, or the file just written would be removed as its own twin.
    if (other != name && it->is_regular_file(ec) && platform::SameTextCp1252(platform::Utf8ToCp1252(other), platform::Utf8ToCp1252(name)))
      fs::remove(it->path(), ec);
  }
}

// The stream into `file`, replacing it only once the whole object is on
// disk with its access set.
void WriteObjectFile(const std::string& file, const std::string& bytes) {
  // In the target's own folder, since a rename can replace a file in one step only within a file
  // system.
  std::string temp = file + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw std::runtime_error(file + ": " + std::strerror(errno));
  // mkstemp creates the file with mode 0600; fchmod sets 0660 whatever the umask is.
  bool ok = ::fchmod(fd, 0660) == 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    // A write may take fewer bytes than asked, so the loop goes on from done; an interrupted call
    // is repeated, and a result of 0 counts as a failure.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // Before the rename, so that the final name does not point to contents that a crash could lose.
  ok = ok && ::fsync(fd) == 0;
  const int saved = errno;
  ok = ::close(fd) == 0 && ok;
  if (ok) {
    foundation::GrantEveryoneAccess(temp);
    // Never readable by every user, whatever the folder's defaults gave.
    struct stat st {};
    // Drops the bits for other users and keeps the rest: 0664 becomes 0660. A failing stat or
    // chmod stops the rename.
    ok = ::stat(temp.c_str(), &st) == 0 &&
         ((st.st_mode & S_IRWXO) == 0 || ::chmod(temp.c_str(), st.st_mode & 07770) == 0);
    ok = ok && ::rename(temp.c_str(), file.c_str()) == 0;
  }
  if (ok) {
    RemoveCaseTwins(file);
    return;
  }
  // Taken before unlink, which may change errno.
  const int err = errno != 0 ? errno : saved;
  ::unlink(temp.c_str());
  throw std::runtime_error(file + ": " + std::strerror(err));
}

// clientobj: the object into the client's row, appended when it has none.
void StoreClientObject(const std::string& client, const std::string& bytes) {
  const std::string table = SqlTable(TClientObjTableClass::Schema().Name);
  const auto bind = [&](TOVDBQuery& q) {
    q.ParamByName("name").SetAsString(TClientsTableClass::StoredName(client));
    q.ParamByName("obj").SetAsBlob(bytes);
  };
  TSqlText update;
  update.Line("UPDATE " + table + " SET CLIENTOBJ = :obj");
  update.Line("WHERE UPPER(CLIENTNAME) = UPPER(:name)");
  // A count above 0 means the row existed and now holds the object; 0 leads to the insert.
  if (ExecuteOneShot(update, bind, true) > 0) return;
  TSqlText insert;
  insert.Line("INSERT INTO " + table + " (CLIENTNAME, CLIENTOBJ)");
  insert.Line("VALUES (:name, :obj)");
  ExecuteOneShot(insert, bind, true);
}

// The clientobj rows of clients not in the list: blob cleared, row deleted.
void RemoveStaleClientObjects(const StringList& clients) {
  const std::string table = SqlTable(TClientObjTableClass::Schema().Name);
  // The names are collected first and the query is closed before the deletions start, so rows are
  // not removed under an open cursor.
  StringList stale;
  {
    TSqlText select;
    select.Line("SELECT CLIENTNAME FROM " + table);
    TOneShotQuery q(select, {});
    q.Query.Open();
    for (q.Query.First(); !q.Query.Eof(); q.Query.Next()) {
      const std::string name = q.Query.FieldByName("CLIENTNAME").AsString();
      bool configured = false;
      // Compared in the stored form, the one StoreClientObject writes, so that a client is matched
      // with its own row.
      for (const std::string& c : clients)
        if (platform::SameTextCp1252(TClientsTableClass::StoredName(c), name)) configured = true;
      if (!configured) stale.push_back(name);
    }
    q.Query.Close();
  }
  for (const std::string& name : stale) {
    const auto bind = [&](TOVDBQuery& q) { q.ParamByName("name").SetAsString(name); };
    TSqlText clear;
    clear.Line("UPDATE " + table + " SET CLIENTOBJ = NULL");
    clear.Line("WHERE CLIENTNAME = :name");
    ExecuteOneShot(clear, bind, true);
    TSqlText remove;
    remove.Line("DELETE FROM " + table);
    remove.Line("WHERE CLIENTNAME = :name");
    ExecuteOneShot(remove, bind, true);
  }
}

std::string ObjectFileName(const std::string& client) { return platform::Cp1252ToUtf8(client) + ".obj"; }

}  // namespace

bool IsClientFileName(std::string_view client) { return IsSafeObjectName(client); }

TClientObject MakeClientObject(const foundation::TOptions& options, const std::string& client) {
  TClientObject obj;
  obj.ClientName = client;
  if (ExportPassword()) obj.Password = options.PassMan.DecryptPassword(options.Security.PasswordText());

  // Online mode has a single modem "1" with administrator rights; the other privilege lists stay
  // empty and so do not appear in the stream.
  if (options.General_UseIFax) {
    if (KeyExists(ClientKeyPath(client))) {
      obj.ModemList = {"1"};
      obj.AdminList = {"1"};
    }
  } else if (HasSubKeys(ClientKeyPath(client))) {
    const int32_t modems = ModemsConfigured();
    for (int32_t n = 1; n <= modems; ++n) {
      // Skipped before any list grows, because the seven lists run in parallel, one line per
      // modem. With subkeys 1 and 3, ModemList is "1", "3", and the second line of the others
      // belongs to modem 3.
      if (!KeyExists(ClientModemKeyPath(client, n))) continue;
      // A modem without "Privileges" grants nothing here.
      const uint8_t set = ReadModemPrivileges(client, n).value_or(0);
      // A set of 0x03 gives "1" for administrator and can send, and "0" for the other four.
      const auto bit = [set](uint8_t mask) { return std::string((set & mask) != 0 ? "1" : "0"); };
      obj.ModemList.push_back(std::to_string(n));
      obj.AdminList.push_back(bit(kPrivilegeAdministrator));
      obj.CanSendList.push_back(bit(kPrivilegeCanSend));
      obj.SeeAllSentList.push_back(bit(kPrivilegeSeeAllOutgoing));
      obj.RecvVisibleList.push_back(bit(kPrivilegeIncomingVisible));
      obj.CanAutoImportList.push_back(bit(kPrivilegeCanAutoImport));
      obj.CheckInList.push_back(bit(kPrivilegeCheckInOut));
    }
  }
  obj.ILockedFolders = options.LockedFolderLists[foundation::kLockedIncoming].Items();
  obj.OLockedFolders = options.LockedFolderLists[foundation::kLockedOutgoing].Items();
  obj.IRegistryFolders = TreeFolders("dftIn");
  obj.ORegistryFolders = TreeFolders("dftOut");
  return obj;
}

int BuildClientObjects(const foundation::TOptions& options) {
  const platform::HWND hub = foundation::GetHubWindow();
  const std::string data = foundation::GetDataPath();
  // Returns before the cleanup too, so no file or row is removed.
  if (data.empty()) {
    foundation::PostLogLine(hub, kLogSource, "No data path is set: no client object files written", false);
    return 0;
  }
  StringList kept;
  int stored = 0;
  for (const std::string& client : options.Client_List) {
    try {
      const std::string bytes = MakeClientObject(options, client).StreamBytes();
      if (IsClientFileName(client)) {
        // Noted before the write, so that a failed write does not expose the client's earlier file
        // to the orphan cleanup.
        kept.push_back(ObjectFileName(client));
        WriteObjectFile(foundation::IncludeBackslash(data) + ObjectFileName(client), bytes);
      } else {
        foundation::PostLogLine(hub, kLogSource,
                                "Client \"" + client + "\" is not a valid file name: no client object file written",
                                false);
      }
      StoreClientObject(client, bytes);
      // Reached only when nothing above threw: a client whose file could not be written is neither
      // stored nor counted.
      ++stored;
    } catch (const std::exception& e) {
      foundation::PostErrorLog(hub, kLogSource, "ClientObjectWriter", "BuildClientObjects",
                               "Client " + client + ": " + e.what());
    }
  }
  foundation::DeleteOrphanClientObjects(data, kept);
  try {
    // Takes the full client list, not the kept file names: a client whose name is no valid file
    // name keeps its row.
    RemoveStaleClientObjects(options.Client_List);
  } catch (const std::exception& e) {
    foundation::PostErrorLog(hub, kLogSource, "ClientObjectWriter", "BuildClientObjects", e.what());
  }
  return stored;
}

}  // namespace ov::datastore
