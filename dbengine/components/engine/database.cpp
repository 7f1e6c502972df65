/*
 * Connects a named database component to an engine database through its session, and keeps the
 * session's list, the dataset clients and the transactions in step with that connection. A
 * non-null engineDatabase_ is what counts as connected: most setters refuse a change while it is
 * set, and the transaction calls need it. Connecting checks the name, binds and activates the
 * session, then opens the engine database. Disconnecting runs the clients' close callbacks first
 * and then lets the engine database go.
 */
#include "dbengine/components/engine/database.h"

#include <algorithm>

#include "dbengine/components/engine/database_error.h"
#include "dbengine/components/engine/engine_component.h"
#include "dbengine/components/engine/engine_instance.h"
#include "dbengine/components/engine/session.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/text_utils.h"

namespace ov::dbengine {
namespace {

std::string Replaced(std::string_view text, char from, char to) {
  std::string out(text);
  std::replace(out.begin(), out.end(), from, to);
  return out;
}

// A folder as the layers below take it: "/" between the parts, no trailing
// delimiter but the root's.
std::string NormalFolder(std::string_view folder) {
  // Backslashes are turned first, so the loop has one delimiter to strip: "C:\data\" becomes
  // "C:/data", and "/" stays as it is.
  std::string out = Replaced(TrimBlanks(folder), '\\', '/');
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

TOVDBDatabase::TOVDBDatabase(TOVDBSession* session) : session_(session ? session : GetDefaultSession()) {
  sessionName_ = session_->SessionName();
  session_->AddDatabase(this);
}

TOVDBDatabase::~TOVDBDatabase() {
  // From here on BindSession leaves the session instead of joining one. DoDisconnect is called
  // directly, so the disconnect events do not run on a component being destroyed.
  destroying_ = true;
  try {
    DoDisconnect();
  } catch (...) {
    // The component goes all the same.
  }
  LeaveSession();
}

void TOVDBDatabase::LeaveSession() {
  if (session_) session_->RemoveDatabase(this);
  // With the pointer cleared, a second call does nothing.
  session_ = nullptr;
}

void TOVDBDatabase::SessionRemoved() {
  // LeaveSession clears session_, but the old session is still needed to find its engine instance
  // and to tell whether it is the default one itself. In that case the component is left without a
  // session.
  TOVDBSession* old = session_;
  try {
    SetConnected(false);
  } catch (...) {
    // The session goes all the same.
  }
  LeaveSession();
  TOVDBEngineInstance* instance = old ? old->Instance() : nullptr;
  TOVDBSession* standard = instance ? instance->DefaultSession() : nullptr;
  sessionName_.clear();
  if (standard && standard != old) {
    session_ = standard;
    standard->AddDatabase(this);
  }
}

// ---- Connection ----

void TOVDBDatabase::SetConnected(bool on) {
  // Setting the current state again runs no events. An exception from a Before event stops the
  // change before it starts.
  if (on == Connected()) return;
  if (on) {
    if (BeforeConnect) BeforeConnect(*this);
    DoConnect();
    if (AfterConnect) AfterConnect(*this);
  } else {
    if (BeforeDisconnect) BeforeDisconnect(*this);
    DoDisconnect();
    if (AfterDisconnect) AfterDisconnect(*this);
  }
}

void TOVDBDatabase::DoConnect() {
  if (Connected()) return;
  CheckDatabaseName();
  BindSession(true);
  // Read after BindSession, which may have replaced session_ and has activated it.
  TOVDBSessionManager* session = session_->EngineSession();
  if (session_->SessionType() == stRemote)
    engineDatabase_ = session->OpenDatabase(remoteDatabase_, "", false, false, keepTablesOpen_);
  else if (IsMemoryDatabaseName(databaseName_))
    // A client engine resolves no folder for the in-memory database.
    engineDatabase_ = session->OpenDatabase(TrimPathDelimiters(databaseName_), "", false, false, keepTablesOpen_);
  else
    engineDatabase_ =
        session->OpenDatabase(TrimPathDelimiters(databaseName_), directory_, false, false, keepTablesOpen_);
  // Opened here, so DoDisconnect must also close it.
  adopted_ = false;
}

void TOVDBDatabase::AddClient(const void* client, std::function<void()> closeDataSet) {
  // Keeps one entry per client; adding it again replaces its callback.
  RemoveClient(client);
  clients_.emplace_back(client, std::move(closeDataSet));
}

void TOVDBDatabase::RemoveClient(const void* client) {
  std::erase_if(clients_, [&](const auto& c) { return c.first == client; });
}

void TOVDBDatabase::CloseClients() {
  // The datasets' cursors go before the engine database they live in.
  auto clients = std::move(clients_);
  // The callbacks run from the local list, so a client that calls RemoveClient while closing does
  // not disturb the loop.
  clients_.clear();
  for (auto& c : clients) {
    try {
      c.second();
    } catch (...) {
      // Every dataset is closed, whatever one of them raises.
    }
  }
}

void TOVDBDatabase::DoDisconnect() {
  if (!Connected()) return;
  CloseClients();
  TOVDBDatabaseManager* database = engineDatabase_;
  // Cleared before the engine call, so the component counts as disconnected even when
  // CloseDatabase raises. An adopted database is only forgotten, not closed.
  engineDatabase_ = nullptr;
  users_ = 0;
  if (!adopted_ && session_ && session_->EngineSession())
    session_->EngineSession()->CloseDatabase(database, false);
}

void TOVDBDatabase::AdoptEngineDatabase(TOVDBDatabaseManager* database) {
  engineDatabase_ = database;
  adopted_ = true;
  // Name and folder are taken over directly; SetDatabaseName would refuse them now that the
  // component counts as connected.
  databaseName_ = database->Name();
  directory_ = NormalFolder(database->Directory());
}

// ---- Settings ----

void TOVDBDatabase::SetDatabaseName(std::string_view name) {
  const std::string value = Replaced(name, '/', '\\');
  // Compared after conversion and before CheckClosed, so assigning the present name again is
  // accepted even while connected.
  if (value == databaseName_) return;
  CheckClosed();
  if (!value.empty() && !temporary_ && IsPathText(value)) DatabaseErrorFmt(dberr::kDatabaseNameInvalid, value);
  CheckDuplicateName(value);
  databaseName_ = value;
}

void TOVDBDatabase::SetDirectory(std::string_view folder) {
  const std::string value = NormalFolder(folder);
  if (value == directory_) return;
  CheckClosed();
  directory_ = value;
}

void TOVDBDatabase::SetRemoteDatabase(std::string_view name) {
  const std::string value = TrimPathDelimiters(Replaced(name, '/', '\\'));
  if (value == remoteDatabase_) return;
  CheckClosed();
  remoteDatabase_ = value;
}

// Allowed while connected, unlike the other settings. With users left, the connection stays open.
void TOVDBDatabase::SetKeepConnection(bool on) {
  keepConnection_ = on;
  if (!on && Connected() && users_ == 0) Close();
}

void TOVDBDatabase::SetKeepTablesOpen(bool on) {
  if (on == keepTablesOpen_) return;
  CheckClosed();
  keepTablesOpen_ = on;
}

void TOVDBDatabase::SetSessionName(std::string_view name) {
  if (name == sessionName_) return;
  CheckClosed();
  sessionName_ = std::string(name);
  // An unknown name raises nothing here: the present session stays bound until DoConnect asks for
  // the name with required set.
  BindSession(false);
}

// ---- Checks ----

void TOVDBDatabase::CheckOpen() const {
  if (!Connected()) DatabaseError(dberr::kDatabaseClosed);
}

void TOVDBDatabase::CheckClosed() const {
  if (Connected()) DatabaseError(dberr::kDatabaseOpen);
}

void TOVDBDatabase::CheckDatabaseName() const {
  if (databaseName_.empty() && !temporary_) DatabaseError(dberr::kDatabaseNameMissing);
}

// An empty name never clashes. A temporary database without users gives way to the new owner of
// the name; any other holder makes the call raise.
void TOVDBDatabase::CheckDuplicateName(std::string_view name) {
  if (name.empty() || !session_) return;
  TOVDBDatabase* other = session_->FindDatabase(name);
  if (!other || other == this) return;
  if (other->Temporary() && other->UserCount() == 0)
    session_->FreeTemporary(other);
  else
    DatabaseErrorFmt(dberr::kDatabaseNameExists, name);
}

void TOVDBDatabase::BindSession(bool required) {
  if (destroying_) {
    LeaveSession();
    return;
  }
  TOVDBEngineInstance* instance = session_ ? session_->Instance() : GetEngineInstance();
  if (!instance) DatabaseErrorFmt(dberr::kSessionNameInvalid, sessionName_);
  // The lookup runs in the engine instance of the present session, or in the global one when no
  // session is bound.
  TOVDBSession* found = required ? &instance->GetSession(sessionName_) : instance->FindSession(sessionName_);
  if (found && found != session_) {
    LeaveSession();
    session_ = found;
    found->AddDatabase(this);
  }
  try {
    // The name was checked against the previous session's list and may be taken in the new one. On
    // a clash it is cleared before the error goes on, so two databases do not share it.
    CheckDuplicateName(databaseName_);
  } catch (...) {
    databaseName_.clear();
    throw;
  }
  if (required) session_->SetActive(true);
}

// ---- Transactions ----

bool TOVDBDatabase::InTransaction() const { return engineDatabase_ && engineDatabase_->InTransaction(); }

void TOVDBDatabase::StartTransaction(const std::vector<std::string>* tables) {
  CheckOpen();
  // Checked before the event, so OnStartTransaction does not run for a refused start; it does run
  // before the engine starts the transaction.
  if (InTransaction()) DatabaseErrorFmt(dberr::kTransactionActive, databaseName_);
  if (OnStartTransaction) OnStartTransaction(*this);
  engineDatabase_->StartTransaction(false, tables && !tables->empty() ? tables : nullptr);
}

void TOVDBDatabase::EndTransaction(bool commit, bool forceFlush) {
  // InTransaction is also false while disconnected, so engineDatabase_ is not null below. No
  // events run here; Commit and Rollback add them.
  if (!InTransaction()) DatabaseErrorFmt(dberr::kNoTransaction, databaseName_);
  if (commit)
    engineDatabase_->Commit(forceFlush, true, false);
  else
    engineDatabase_->Rollback(false);
}

void TOVDBDatabase::Commit(bool forceFlush) {
  CheckOpen();
  EndTransaction(true, forceFlush);
  // Reached when the engine commit has succeeded; a failure raises past it.
  if (OnCommit) OnCommit(*this);
}

void TOVDBDatabase::Rollback() {
  CheckOpen();
  EndTransaction(false, false);
  if (OnRollback) OnRollback(*this);
}

}  // namespace ov::dbengine
