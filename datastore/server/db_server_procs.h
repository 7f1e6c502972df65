// Administration of the database server for the fax server: its users,
// databases and rights, its settings and its sessions, over the
// administration port of the server on this computer (127.0.0.1).
//
// Every routine opens its own administration session as "Admin", performs
// its requests and frees the session. With a hub (not 0), lines are logged
// to it as "Main Thread"; with 0 nothing is logged. No user made here has
// the administrator flag: the fax server's own user holds mask 383 on its
// databases, a client user mask 319, and those masks are what it may do.
// Main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/components/engine/session.h"
#include "foundation/texts/definitions.h"
#include "platform/messages.h"

namespace ov::datastore {

inline constexpr const char* kFailoverDatabaseName = "OVFaileOverDB";
inline constexpr const char* kClientUserPrefix = "FAX CLIENT ON ";
inline constexpr const char* kArchiveDatabasePrefix = "OVServerArchiveDB ";
inline constexpr const char* kAddressBookDatabasePrefix = "OVServerAB ";
inline constexpr uint16_t kServerUserRights = 383;
inline constexpr uint16_t kClientUserRights = 319;

// The archive names, which the archives subsystem gives; none until it
// installs its list.
class TDBServerArchiveNames {
 public:
  virtual ~TDBServerArchiveNames() = default;
  virtual foundation::StringList Names() = 0;
};
void SetDBServerArchiveNames(TDBServerArchiveNames* names);

struct TDBServerDatabaseRecord {
  std::string Name, Description, Folder;  // each at most 255 characters
};

// Whether `name` is in `list`, ignoring case.
bool NameListed(const foundation::StringList& list, std::string_view name);
// `user` with every occurrence of "FAX CLIENT ON " taken out.
std::string WithoutClientPrefix(std::string user);

// An active administration session; `ping` sets a 30-second ping.
std::unique_ptr<dbengine::TOVDBSession> OpenAdminSession(bool ping);

bool SetDBServerConfig(const foundation::TDBConfig& config, std::string& error);
std::unique_ptr<foundation::TDBConfig> GetDBServerConfig(std::string& error);
int GetDBServerSessionCount();
bool GetDBServerSessionInfo(int number, dbengine::TOVDBSession::TRemoteSessionInfo& info);
bool DBServerUserExists(const std::string& userName);
bool AddServerToDBServer(const std::string& database, const std::string& userName, platform::HWND hub);
bool AddClientToDBServer(const std::string& database, const std::string& clientName, platform::HWND hub);
bool AddAllClientsToDBServer(platform::HWND hub);
bool AddClientsToDBAddressBook(platform::HWND hub);
bool RemoveClientFromDBServer(const std::string& clientName, platform::HWND hub);
bool RemoveUnknownClientUsers(const foundation::StringList& clients);
bool GetDBServerDatabaseUsers(const std::string& database, foundation::StringList& list);
bool GetDBServerDatabases(std::vector<TDBServerDatabaseRecord>& list);
bool GetDBServerDatabaseInfo(const std::string& database, std::string& folder, std::string& error);
void SetDBServerDatabasePath(const std::string& folder, const std::string& database);
bool AddDBToDBServer(platform::HWND hub);
bool AddDatabaseToDBServer(const std::string& database, const std::string& description, const std::string& folder);
bool AddArchiveToDBServer(const std::string& archive, const std::string& folder);
bool AddAllArchivesToDB(platform::HWND hub);
bool RemoveArchiveFromDBServer(const std::string& archive);
bool AddAddressBookToDBServer(const std::string& book, const std::string& folder);
bool RemoveAddressBookFromDBServer(const std::string& book, const std::string& folder);
void StopDBServer();

}  // namespace ov::datastore
