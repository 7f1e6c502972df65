// The client side of a database server's administration: one request per
// operation through the session's request frame (the request lock, the
// reconnect-once exchange, the server's error raised with its name).
//
// Items: a string block per text, a block of the stated width per number,
// a list as a 4-byte count and that many string blocks (a count of 0 or less
// is an empty list).
#include "dbengine/core/engine/remote_call.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/engine/session_manager.h"

namespace ov::dbengine {

namespace {

// Servers from this version read a user's maximum connections.
constexpr int64_t kUserMaxConnectionsFrom = 40900;

// Takes the next string block of the reply. Values come off in the order the server wrote them, so
// the order of GetText and GetRemoteValue calls in a reader is the message layout and can't be
// rearranged.
std::string GetText(TOVDBRemoteRequestFrame& f) {
  std::string text;
  f.GetString(text);
  return text;
}

// Appends to list and never empties it, so a caller that wants just the server's entries must pass
// an empty one. A reply with count 2 adds two texts; with count -1 the loop body never runs and
// list stays as it was.
void GetList(TOVDBRemoteRequestFrame& f, std::vector<std::string>& list) {
  const int32_t count = GetRemoteValue<int32_t>(f);
  for (int32_t i = 0; i < count; ++i) list.push_back(GetText(f));
}

// Writes the layout GetList reads: the count has to come first, because the receiver learns from
// it how many string blocks follow.
void PutList(TOVDBRemoteRequestFrame& f, const std::vector<std::string>& list) {
  PutRemoteValue<int32_t>(f, static_cast<int32_t>(list.size()));
  for (const std::string& text : list) f.PutString(text);
}

}  // namespace

// The list is emptied before the session kind is tested, so a local session yields an empty list,
// not an error, and a remote call that raises leaves no names from an earlier call behind.
void TOVDBSessionManager::GetUserNames(std::vector<std::string>& list) {
  list.clear();
  if (!IsRemote()) return;
  RemoteCall(*this, REQUEST_GETUSERNAMES, {}, [&](auto& f) { GetList(f, list); });
}

// On a local session this returns without doing anything and without an error, as do the other
// changing operations here; a caller that must know has to test IsRemote itself.
void TOVDBSessionManager::AddUser(const std::string& user, const std::string& password,
                                  const std::string& description, bool administrator, uint16_t maxConnections) {
  if (!IsRemote()) return;
  RemoteCall(*this, REQUEST_ADDUSER, [&](auto& f) {
    f.PutString(user);
    f.PutString(password);
    f.PutString(description);
    PutRemoteValue<uint8_t>(f, administrator ? 1 : 0);
    // The block is left out for a server that would not read it. Version 40800 gets four blocks
    // and the limit is dropped without notice; version 40900 gets the same four plus two bytes of
    // maxConnections.
    if (f.ServerVersion() >= kUserMaxConnectionsFrom) PutRemoteValue<uint16_t>(f, maxConnections);
  });
}

void TOVDBSessionManager::DeleteUser(const std::string& user) {
  if (!IsRemote()) return;
  RemoteCall(*this, REQUEST_DELETEUSER, [&](auto& f) { f.PutString(user); });
}

void TOVDBSessionManager::GetDatabaseNames(std::vector<std::string>& list) {
  list.clear();
  if (!IsRemote()) return;
  RemoteCall(*this, REQUEST_GETDBNAMES, {}, [&](auto& f) { GetList(f, list); });
}

// Both texts are emptied first, so a local session, or a call that raises before the reply is
// read, leaves them empty.
void TOVDBSessionManager::GetDatabase(const std::string& database, std::string& description,
                                      std::string& directory) {
  description.clear();
  directory.clear();
  if (!IsRemote()) return;
  RemoteCall(
      *this, REQUEST_GETDB, [&](auto& f) { f.PutString(database); },
      [&](auto& f) {
        // The description precedes the directory in the reply, the same order in which AddDatabase
        // and ModifyDatabase send them. Both are plain texts, so swapping the two reads would
        // raise no error and just exchange the values.
        description = GetText(f);
        directory = GetText(f);
      });
}

void TOVDBSessionManager::AddDatabase(const std::string& database, const std::string& description,
                                      const std::string& directory) {
  if (!IsRemote()) return;
  RemoteCall(*this, REQUEST_ADDDB, [&](auto& f) {
    f.PutString(database);
    f.PutString(description);
    f.PutString(directory);
  });
}

// Sends the same three texts as AddDatabase; the request code alone tells the server which
// operation is meant. Description and directory both go out as given, so a caller changing one of
// them must also pass the current value of the other.
void TOVDBSessionManager::ModifyDatabase(const std::string& database, const std::string& description,
                                         const std::string& directory) {
  if (!IsRemote()) return;
  RemoteCall(*this, REQUEST_MODIFYDB, [&](auto& f) {
    f.PutString(database);
    f.PutString(description);
    f.PutString(directory);
  });
}

void TOVDBSessionManager::DeleteDatabase(const std::string& database) {
  if (!IsRemote()) return;
  RemoteCall(*this, REQUEST_DELETEDB, [&](auto& f) { f.PutString(database); });
}

void TOVDBSessionManager::GetDatabaseUserNames(const std::string& database, std::vector<std::string>& list) {
  list.clear();
  if (!IsRemote()) return;
  RemoteCall(
      *this, REQUEST_GETDBUSERNAMES, [&](auto& f) { f.PutString(database); }, [&](auto& f) { GetList(f, list); });
}

// The rights travel as the caller's 32-bit value, with no check or translation on this side.
void TOVDBSessionManager::AddDatabaseUser(const std::string& database, const std::string& user, uint32_t rights) {
  if (!IsRemote()) return;
  RemoteCall(*this, REQUEST_ADDDBUSER, [&](auto& f) {
    f.PutString(database);
    f.PutString(user);
    PutRemoteValue<uint32_t>(f, rights);
  });
}

void TOVDBSessionManager::DeleteDatabaseUser(const std::string& database, const std::string& user) {
  if (!IsRemote()) return;
  RemoteCall(*this, REQUEST_DELETEDBUSER, [&](auto& f) {
    f.PutString(database);
    f.PutString(user);
  });
}

// For a local session the login flag, the numbers and the temporary directory are set to false,
// zero and empty, with no request sent.
void TOVDBSessionManager::GetServerConfig(TOVDBRemoteServerConfig& config) {
  if (!IsRemote()) {
    config.DenyLogins = false;
    config.MaxConnections = config.ConnectionTimeout = config.DeadSessionInterval = 0;
    config.DeadSessionExpiry = config.MaxDeadSessions = 0;
    config.TempDirectory.clear();
    return;
  }
  RemoteCall(*this, REQUEST_GETCONFIG, {}, [&](auto& f) {
    // One byte carries the flag, and a nonzero value of it counts as true.
    config.DenyLogins = GetRemoteValue<uint8_t>(f) != 0;
    // Five blocks of the same width follow one another from here. Reading them in another order
    // would still fit the message, so a mix-up would show only as wrong settings.
    config.MaxConnections = GetRemoteValue<uint16_t>(f);
    config.ConnectionTimeout = GetRemoteValue<uint16_t>(f);
    config.DeadSessionInterval = GetRemoteValue<uint16_t>(f);
    config.DeadSessionExpiry = GetRemoteValue<uint16_t>(f);
    config.MaxDeadSessions = GetRemoteValue<uint16_t>(f);
    config.TempDirectory = GetText(f);
    GetList(f, config.AuthorizedAddresses);
    GetList(f, config.BlockedAddresses);
  });
}

// Sends the whole configuration in the order GetServerConfig reads it; a field added to one of the
// two methods has to go at the same place in the other. There is no partial update, so a caller
// changing one setting must supply the current values of the rest.
void TOVDBSessionManager::ModifyServerConfig(const TOVDBRemoteServerConfig& config) {
  if (!IsRemote()) return;
  RemoteCall(*this, REQUEST_MODIFYCONFIG, [&](auto& f) {
    PutRemoteValue<uint8_t>(f, config.DenyLogins ? 1 : 0);
    PutRemoteValue<uint16_t>(f, config.MaxConnections);
    PutRemoteValue<uint16_t>(f, config.ConnectionTimeout);
    PutRemoteValue<uint16_t>(f, config.DeadSessionInterval);
    PutRemoteValue<uint16_t>(f, config.DeadSessionExpiry);
    PutRemoteValue<uint16_t>(f, config.MaxDeadSessions);
    f.PutString(config.TempDirectory);
    PutList(f, config.AuthorizedAddresses);
    PutList(f, config.BlockedAddresses);
  });
}

void TOVDBSessionManager::StartServer() {
  if (IsRemote()) RemoteCall(*this, REQUEST_STARTSERVER, {});
}

void TOVDBSessionManager::StopServer() {
  if (IsRemote()) RemoteCall(*this, REQUEST_STOPSERVER, {});
}

int32_t TOVDBSessionManager::GetSessionCount() {
  int32_t count = 0;
  // On a local session no request is sent and the count stays 0.
  if (IsRemote()) RemoteCall(*this, REQUEST_GETSESSIONS, {}, [&](auto& f) { count = GetRemoteValue<int32_t>(f); });
  return count;
}

// Returns false both for a local session and when the server reports no entry for n. The number is
// sent as given, without a range check here.
bool TOVDBSessionManager::GetSessionInfo(int32_t n, TOVDBRemoteSessionInfo& info) {
  if (!IsRemote()) return false;
  bool found = false;
  RemoteCall(
      *this, REQUEST_GETSESSIONINFO, [&](auto& f) { PutRemoteValue<int32_t>(f, n); },
      [&](auto& f) {
        found = GetRemoteValue<uint8_t>(f) != 0;
        // Leaves the reader only, not the method: without an entry the remaining fields are not
        // read, and found carries the answer out.
        if (!found) return;
        // The fields are collected in a local record and moved to info after the last one is read.
        // If a read raises halfway, info keeps its earlier content and is never half filled.
        TOVDBRemoteSessionInfo read;
        read.SessionID = GetRemoteValue<uint32_t>(f);
        read.Created = GetRemoteValue<double>(f);
        read.LastConnect = GetRemoteValue<double>(f);
        read.UserName = GetText(f);
        read.Address = GetText(f);
        read.Encrypted = GetRemoteValue<uint8_t>(f) != 0;
        read.LastAddress = GetText(f);
        info = std::move(read);
      });
  return found;
}

}  // namespace ov::dbengine
