// The administration calls of a session, handed to its engine session: a
// remote one sends them to the server's administration port, a local one
// answers nothing (empty lists, empty texts, 0 and false).

#include "dbengine/components/engine/session.h"

namespace ov::dbengine {

void TOVDBSession::GetRemoteUserNames(std::vector<std::string>& list) {
  // Checked before the list is cleared, so a call on an inactive session raises and leaves the
  // caller's list as it was. The other list calls keep the same order.
  CheckActive();
  list.clear();
  engineSession_->GetUserNames(list);
}

void TOVDBSession::AddRemoteUser(std::string_view userName, std::string_view password, std::string_view description,
                                 bool isAdministrator, uint16_t maxConnections) {
  CheckActive();
  engineSession_->AddUser(std::string(userName), std::string(password), std::string(description), isAdministrator,
                          maxConnections);
}

void TOVDBSession::DeleteRemoteUser(std::string_view userName) {
  CheckActive();
  engineSession_->DeleteUser(std::string(userName));
}

void TOVDBSession::GetRemoteDatabaseNames(std::vector<std::string>& list) {
  CheckActive();
  list.clear();
  engineSession_->GetDatabaseNames(list);
}

void TOVDBSession::GetRemoteDatabase(std::string_view databaseName, std::string& description,
                                     std::string& serverPath) {
  CheckActive();
  // Both texts are emptied first, so a session that answers nothing cannot leave values from an
  // earlier call looking like an answer.
  description.clear();
  serverPath.clear();
  engineSession_->GetDatabase(std::string(databaseName), description, serverPath);
}

void TOVDBSession::AddRemoteDatabase(std::string_view databaseName, std::string_view description,
                                     std::string_view serverPath) {
  CheckActive();
  engineSession_->AddDatabase(std::string(databaseName), std::string(description), std::string(serverPath));
}

void TOVDBSession::ModifyRemoteDatabase(std::string_view databaseName, std::string_view description,
                                        std::string_view serverPath) {
  CheckActive();
  engineSession_->ModifyDatabase(std::string(databaseName), std::string(description), std::string(serverPath));
}

void TOVDBSession::DeleteRemoteDatabase(std::string_view databaseName) {
  CheckActive();
  engineSession_->DeleteDatabase(std::string(databaseName));
}

void TOVDBSession::GetRemoteDatabaseUserNames(std::string_view databaseName, std::vector<std::string>& list) {
  CheckActive();
  list.clear();
  engineSession_->GetDatabaseUserNames(std::string(databaseName), list);
}

// The rights are passed on unchecked as a bit mask: read alone is 1, read with restore is 1 + 1024
// = 1025, and all bits from 0 to 10 make 2047.
void TOVDBSession::AddRemoteDatabaseUser(std::string_view databaseName, std::string_view userName, uint16_t rights) {
  CheckActive();
  engineSession_->AddDatabaseUser(std::string(databaseName), std::string(userName), rights);
}

void TOVDBSession::DeleteRemoteDatabaseUser(std::string_view databaseName, std::string_view userName) {
  CheckActive();
  engineSession_->DeleteDatabaseUser(std::string(databaseName), std::string(userName));
}

void TOVDBSession::GetRemoteServerConfig(TRemoteServerConfig& config) {
  CheckActive();
  config.AllowedAddresses.clear();
  config.BlockedAddresses.clear();
  // The lists are already empty at this point, but the numbers, the flag and the temporary folder
  // keep what the caller had in them. Going on would overwrite them with the defaults of a fresh
  // structure.
  if (!engineSession_->IsRemote()) return;
  TOVDBRemoteServerConfig c;
  engineSession_->GetServerConfig(c);
  // The two structures name some fields differently, such as IdleTimeout and ConnectionTimeout.
  // ModifyRemoteServerConfig holds the same mapping in reverse, so a field added here has to be
  // added there too.
  config.LoginsDenied = c.DenyLogins;
  config.MaxConnections = c.MaxConnections;
  config.IdleTimeout = c.ConnectionTimeout;
  config.DeadSessionCheckInterval = c.DeadSessionInterval;
  config.DeadSessionExpiry = c.DeadSessionExpiry;
  config.MaxDeadSessions = c.MaxDeadSessions;
  config.TempDirectory = c.TempDirectory;
  config.AllowedAddresses = c.AuthorizedAddresses;
  config.BlockedAddresses = c.BlockedAddresses;
}

// Sends the whole configuration, not just what changed. To alter one setting, read the present
// state with GetRemoteServerConfig, change that field and pass the result back; a freshly made
// structure would send 0 for every limit and two empty address lists.
void TOVDBSession::ModifyRemoteServerConfig(const TRemoteServerConfig& config) {
  CheckActive();
  TOVDBRemoteServerConfig c;
  c.DenyLogins = config.LoginsDenied;
  c.MaxConnections = config.MaxConnections;
  c.ConnectionTimeout = config.IdleTimeout;
  c.DeadSessionInterval = config.DeadSessionCheckInterval;
  c.DeadSessionExpiry = config.DeadSessionExpiry;
  c.MaxDeadSessions = config.MaxDeadSessions;
  c.TempDirectory = config.TempDirectory;
  c.AuthorizedAddresses = config.AllowedAddresses;
  c.BlockedAddresses = config.BlockedAddresses;
  engineSession_->ModifyServerConfig(c);
}

void TOVDBSession::StartRemoteServer() {
  CheckActive();
  engineSession_->StartServer();
}

void TOVDBSession::StopRemoteServer() {
  CheckActive();
  engineSession_->StopServer();
}

// The count bounds the numbers for GetRemoteSessionInfo: with 3 sessions, ask for 1 to 3. Sessions
// can end between the calls, so its result still has to be tested.
int32_t TOVDBSession::GetRemoteSessionCount() {
  CheckActive();
  return engineSession_->GetSessionCount();
}

bool TOVDBSession::GetRemoteSessionInfo(int32_t sessionNumber, TRemoteSessionInfo& info) {
  CheckActive();
  TOVDBRemoteSessionInfo i;
  // The answer is gathered in a local structure and copied after success, which is what keeps the
  // caller's data unchanged when false is returned.
  if (!engineSession_->GetSessionInfo(sessionNumber, i)) return false;
  info.SessionID = static_cast<int32_t>(i.SessionID);
  info.CreatedOn = i.Created;
  info.LastConnectedOn = i.LastConnect;
  info.UserName = i.UserName;
  info.UserAddress = i.Address;
  info.Encrypted = i.Encrypted;
  info.LastUserAddress = i.LastAddress;
  return true;
}

}  // namespace ov::dbengine
