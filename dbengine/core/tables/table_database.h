// What a table manager and a database lock manager need of the database and
// session they belong to. The database manager implements it; tests give
// their own.
//
// The table layer reads only these facts: where the database's files are,
// whether it lives in memory, its lock manager, whether it keeps tables
// open, the kind of transaction running, the session's settings and the
// session's passwords with its password handler.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ov::dbengine {

class TOVDBChangeJournal;
class TOVDBDatabaseLockManager;
class TOVDBPassword;
class TOVDBSessionManager;

// The session settings that tables and their locks obey.
struct TOVDBTableSessionSettings {
  // Every write reaches the device before the call returns.
  bool ForceBufferFlush = false;
  // Change checks at the start of every read-locked operation, not only on
  // a cache miss.
  bool StrictChangeDetection = false;
  // Record, table and semaphore locks: further attempts after the first,
  // and the sleep between attempts.
  uint8_t LockRetryCount = 15;
  uint16_t LockWaitTime = 100;
};

enum class TOVDBTransactionKind {
  None,
  WholeDatabase,  // the database holds every transaction byte and, at commit, every range
  Restricted,     // each table of the list takes its own transaction byte
};

class TOVDBTableDatabase {
 public:
  virtual ~TOVDBTableDatabase() = default;

  // The database's name for messages.
  virtual std::string DatabaseName() const = 0;
  // The folder of its files, with its trailing delimiter.
  virtual std::string Directory() const = 0;
  // The in-memory database "Memory": its files are in-memory files.
  virtual bool InMemory() const = 0;
  // Every table of the database is opened read-only.
  virtual bool ReadOnly() const = 0;
  virtual bool KeepTablesOpen() const = 0;
  // The lock file's manager; null when the database has none.
  virtual TOVDBDatabaseLockManager* LockManager() = 0;
  virtual TOVDBTransactionKind TransactionKind() const = 0;
  // The journal of commits over several tables; null when there is none.
  virtual TOVDBChangeJournal* CommitJournal() { return nullptr; }
  virtual const TOVDBTableSessionSettings& SessionSettings() const = 0;

  // ---- Passwords of the session ----
  virtual TOVDBSessionManager* Session() = 0;
  // The session's active passwords; owned by the session.
  virtual std::vector<const TOVDBPassword*> Passwords() = 0;
  virtual void AddPassword(std::string_view text) = 0;
  // The session's password handler: true when it added another password,
  // false when it gives up (or the session has none).
  virtual bool AskForPassword(const std::string& tableName) = 0;
};

}  // namespace ov::dbengine
