// A database component: the name datasets use, the folder (or the
// database server's name) it stands for, and the engine database while
// connected, with the transaction calls of that database.
//
// A database belongs to one session (the default session when none is
// given) and is used from that session's thread. Names are names, not
// paths: a DatabaseName with ":", "\" or "/" is refused. Directory takes
// POSIX paths and "\" paths alike and keeps them with "/".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbengine/core/base/base_object.h"

namespace ov::dbengine {

class TOVDBDatabaseManager;
class TOVDBSession;

class TOVDBDatabase : public TOVDBBaseObject {
 public:
  using TNotifyEvent = std::function<void(TOVDBDatabase& sender)>;

  // Bound to Session, or to the default session when none is given.
  explicit TOVDBDatabase(TOVDBSession* session = nullptr);
  // Disconnects and leaves the session's list.
  ~TOVDBDatabase() override;
  TOVDBDatabase(const TOVDBDatabase&) = delete;
  TOVDBDatabase& operator=(const TOVDBDatabase&) = delete;

  // ---- Connection ----
  bool Connected() const { return engineDatabase_ != nullptr; }
  void SetConnected(bool on);
  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }
  TOVDBDatabaseManager* EngineDatabase() const { return engineDatabase_; }
  TOVDBSession* Session() const { return session_; }
  bool Temporary() const { return temporary_; }
  bool Adopted() const { return adopted_; }
  int32_t UserCount() const { return users_; }
  void AddUser() { ++users_; }
  void RemoveUser() { if (users_ > 0) --users_; }

  // ---- Settings (refused while connected) ----
  const std::string& DatabaseName() const { return databaseName_; }
  // "/" becomes "\"; a name with ":" or "\" is refused unless temporary;
  // a name another database of the session uses is refused (a temporary
  // one without users is freed instead).
  void SetDatabaseName(std::string_view name);
  const std::string& Directory() const { return directory_; }
  // "\" becomes "/"; blanks and trailing delimiters are removed.
  void SetDirectory(std::string_view folder);
  const std::string& RemoteDatabase() const { return remoteDatabase_; }
  // "/" becomes "\"; leading and trailing "\" are removed.
  void SetRemoteDatabase(std::string_view name);
  bool KeepConnection() const { return keepConnection_; }
  // Off while no dataset uses the database: closes it.
  void SetKeepConnection(bool on);
  bool KeepTablesOpen() const { return keepTablesOpen_; }
  void SetKeepTablesOpen(bool on);
  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(std::string_view name);

  // ---- Transactions ----
  bool InTransaction() const;
  // No list (or an empty one): every table of the database.
  void StartTransaction(const std::vector<std::string>* tables = nullptr);
  void Commit(bool forceFlush = true);
  void Rollback();
  void EndTransaction(bool commit, bool forceFlush);

  // ---- Datasets using the database ----
  // Each client's CloseDataSet runs before the database disconnects or
  // goes; a client closed that way lets go of the database without
  // releasing it again.
  void AddClient(const void* client, std::function<void()> closeDataSet);
  void RemoveClient(const void* client);
  size_t ClientCount() const { return clients_.size(); }

  // ---- Checks ----
  void CheckOpen() const;
  void CheckClosed() const;
  void CheckDatabaseName() const;
  // Binds to the session named SessionName (the default one for an empty
  // name); Required: an unknown name raises and the session is opened.
  void BindSession(bool required);

  // ---- Events ----
  TNotifyEvent BeforeConnect, AfterConnect, BeforeDisconnect, AfterDisconnect;
  TNotifyEvent OnStartTransaction, OnCommit, OnRollback;

  // ---- Made by sessions and the engine instance ----
  void MarkTemporary() { temporary_ = true; }
  // Represents an engine database opened elsewhere; closing only lets go.
  void AdoptEngineDatabase(TOVDBDatabaseManager* database);
  // The session is going: close and bind to the default session.
  void SessionRemoved();
  // The session took a new name: a database bound by the old one takes it.
  void SessionRenamed(const std::string& oldName, const std::string& newName) {
    if (sessionName_ == oldName) sessionName_ = newName;
  }

 private:
  void DoConnect();
  void DoDisconnect();
  void CloseClients();
  void CheckDuplicateName(std::string_view name);
  void LeaveSession();

  TOVDBSession* session_ = nullptr;
  TOVDBDatabaseManager* engineDatabase_ = nullptr;
  bool temporary_ = false;
  bool adopted_ = false;
  bool destroying_ = false;
  int32_t users_ = 0;
  std::string databaseName_;
  std::string directory_;
  std::string remoteDatabase_;
  bool keepConnection_ = true;
  bool keepTablesOpen_ = false;
  std::string sessionName_;
  std::vector<std::pair<const void*, std::function<void()>>> clients_;
};

}  // namespace ov::dbengine
