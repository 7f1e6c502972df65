// The administration calls of a session. Requests to the database server
// need the remote layer; an active session of this build is local, so every
// call checks the session and answers nothing.

#include "dbengine/components/engine/session.h"

namespace ov::dbengine {

void TOVDBSession::GetRemoteUserNames(std::vector<std::string>& list) {
  CheckActive();
  list.clear();
}

void TOVDBSession::AddRemoteUser(std::string_view, std::string_view, std::string_view, bool, uint16_t) {
  CheckActive();
}

void TOVDBSession::DeleteRemoteUser(std::string_view) { CheckActive(); }

void TOVDBSession::GetRemoteDatabaseNames(std::vector<std::string>& list) {
  CheckActive();
  list.clear();
}

void TOVDBSession::GetRemoteDatabase(std::string_view, std::string& description, std::string& serverPath) {
  CheckActive();
  description.clear();
  serverPath.clear();
}

void TOVDBSession::AddRemoteDatabase(std::string_view, std::string_view, std::string_view) { CheckActive(); }

void TOVDBSession::ModifyRemoteDatabase(std::string_view, std::string_view, std::string_view) { CheckActive(); }

void TOVDBSession::DeleteRemoteDatabase(std::string_view) { CheckActive(); }

void TOVDBSession::GetRemoteDatabaseUserNames(std::string_view, std::vector<std::string>& list) {
  CheckActive();
  list.clear();
}

void TOVDBSession::AddRemoteDatabaseUser(std::string_view, std::string_view, uint16_t) { CheckActive(); }

void TOVDBSession::DeleteRemoteDatabaseUser(std::string_view, std::string_view) { CheckActive(); }

void TOVDBSession::GetRemoteServerConfig(TRemoteServerConfig& config) {
  CheckActive();
  config.AllowedAddresses.clear();
  config.BlockedAddresses.clear();
}

void TOVDBSession::ModifyRemoteServerConfig(const TRemoteServerConfig&) { CheckActive(); }

void TOVDBSession::StartRemoteServer() { CheckActive(); }

void TOVDBSession::StopRemoteServer() { CheckActive(); }

int32_t TOVDBSession::GetRemoteSessionCount() {
  CheckActive();
  return 0;
}

bool TOVDBSession::GetRemoteSessionInfo(int32_t, TRemoteSessionInfo&) {
  CheckActive();
  return false;
}

}  // namespace ov::dbengine
