// The session's databases: opening, sharing by use count, closing, and the
// rebinding of handlers. Built here because the session's own layer does not
// know the database manager.

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/remote_call.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/storage/os_file_access.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/core/text/text_utils.h"

namespace ov::dbengine {

// Returns a snapshot of unowned pointers, so a caller's loop does not walk the live list; a
// pointer dies once CloseDatabase deletes its database.
std::vector<TOVDBDatabaseManager*> TOVDBSessionManager::OpenDatabases() const {
  std::vector<TOVDBDatabaseManager*> out;
  int32_t n = 0;
  TOVDBHandleObject* obj = nullptr;
  while (databases_.FindNext(n, obj)) out.push_back(static_cast<TOVDBDatabaseManager*>(obj));
  return out;
}

TOVDBDatabaseManager* TOVDBSessionManager::OpenDatabase(std::string_view databaseName, std::string_view directory,
                                                        bool matchName, bool localOnly, bool keepTablesOpen) {
  int32_t remoteHandle = 0;
  bool remoteReadOnly = false;
  // The server is asked before the local list is searched: if the call raises, no use count has
  // changed and no database was added.
  if (remote_ && !localOnly) {
    RemoteCall(
        *this, REQUEST_OPENDATADIR,
        [&](TOVDBRemoteRequestFrame& f) {
          f.PutString(TrimBlanks(databaseName));
          // A server below 41700 gets the name alone, without the flag byte.
          if (f.ServerVersion() >= 41700) PutRemoteValue<uint8_t>(f, keepTablesOpen ? 1 : 0);
        },
        [&](TOVDBRemoteRequestFrame& f) {
          remoteHandle = GetRemoteValue<int32_t>(f);
          remoteReadOnly = GetRemoteValue<uint8_t>(f) != 0;
        });
  }
  const std::string_view given = TrimBlanks(directory);
  std::string dir;
  // An in-memory database may keep an empty directory; any other falls back to the current one, so
  // that the comparison below has a full folder to match.
  if (IsMemoryDatabaseName(databaseName))
    dir = given.empty() ? std::string() : AddTrailingPathDelimiter(given);
  else
    dir = AddTrailingPathDelimiter(given.empty() ? std::string(TrimBlanks(GetCurrentDirectoryText()))
                                                 : std::string(given));
  const std::string name(TrimBlanks(databaseName));
  for (TOVDBDatabaseManager* db : OpenDatabases()) {
    // Remote databases are made with an empty directory, so only the name can tell them apart.
    // Local ones match by folder: opening "B" in a folder already open as "A" shares "A" unless
    // matchName is set.
    if (remote_) {
      if (CompareTextIgnoreCase(TrimBlanks(db->Name()), name) != 0) continue;
    } else {
      if (CompareTextIgnoreCase(TrimBlanks(db->Directory()), dir) != 0) continue;
      if (matchName && CompareTextIgnoreCase(TrimBlanks(db->Name()), name) != 0) continue;
    }
    // The sharer takes the database as it stands; its own keepTablesOpen is not applied here.
    db->IncUseCount();
    return db;
  }
  auto db = std::make_unique<TOVDBDatabaseManager>(*this, remote_ ? std::string() : dir, databaseName);
  databases_.Add(db.get(), false);
  db->IncUseCount();
  db->KeepTablesOpenFlag = keepTablesOpen;
  if (remote_) {
    db->RemoteHandle = remoteHandle;
    db->ReadOnlyDatabase = remoteReadOnly;
  }
  return db.release();
}

// Each OpenDatabase needs one CloseDatabase: after two opens the first close only lowers the count
// to 1, and the second deletes the object.
void TOVDBSessionManager::CloseDatabase(TOVDBDatabaseManager* database, bool localOnly) {
  if (!database || database->UseCount() == 0) return;
  database->DecUseCount();
  // A database that reports Closing stays in the list and is not deleted by this call.
  if (database->UseCount() > 0 || database->Closing()) return;
  // Off the list before its files close, so that OpenDatabase can no longer find and share a
  // database about to be deleted.
  databases_.Remove(database, false);
  if (remote_ && !localOnly && requestFrame_) {
    try {
      RemoteCall(*this, REQUEST_CLOSEDATADIR,
                 [&](TOVDBRemoteRequestFrame& f) { PutRemoteValue<int32_t>(f, database->RemoteHandle); });
    } catch (...) {
      // the server frees it with the session at the latest
    }
  }
  try {
    database->Close(true);
  } catch (...) {
    // Never raises; the database goes all the same.
  }
  delete database;
}

// Closes without removing, deleting or lowering use counts here, so the pointers callers hold stay
// valid and CloseDatabase is still due.
void TOVDBSessionManager::CloseAllDatabases(bool closeObjects) {
  for (TOVDBDatabaseManager* db : OpenDatabases()) {
    try {
      db->Close(closeObjects);
    } catch (...) {
      // Every database gets its turn.
    }
  }
}

void TOVDBSessionManager::RebindHandlers(void* thread) {
  const auto rebind = [thread](auto& handler) {
    // A handler that is not set keeps its context as it was.
    if (handler) handler.Context = thread;
  };
  // In a component session the password handler to rebind is the one set aside; PasswordHandler
  // itself is left untouched.
  if (componentSession_)
    rebind(setAsidePassword_);
  else
    rebind(PasswordHandler);
  rebind(RemoteLoginHandler);
  rebind(RemoteTimeoutHandler);
  rebind(SendProgressHandler);
  rebind(ReceiveProgressHandler);
  rebind(RemoteTraceHandler);
  rebind(RemoteReconnectHandler);
  rebind(RemoteProcedureProgressHandler);
  rebind(DatabaseDirectoryHandler);
  rebind(DatabaseRightsHandler);
  rebind(RightCheckHandler);
  for (TOVDBDatabaseManager* db : OpenDatabases()) db->RebindToThread(thread);
}

}  // namespace ov::dbengine
