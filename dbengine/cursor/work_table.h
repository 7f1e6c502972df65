// The work table of a table rebuild (optimize, alter) and the target host of
// a copy: a cursor on a work database, and the table it makes there under a
// fresh name. A rebuild's work files then take the table's place through
// TOVDBCursor::SwapInWorkTable (table_file_swap.h).
//
// Where a rebuild works: the in-memory database "Memory" for a table in
// memory; else the session's private folder, unless the engine's
// CreateTempTablesInDatabase is set or the host has no session, when it is
// the table's own host.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "dbengine/cursor/cursor.h"

namespace ov::dbengine {

class TOVDBDatabaseManager;
class TOVDBSessionManager;

// A database manager of the session as a host of work tables; the session's
// use of the database ends with the host.
class TOVDBWorkHost final : public TOVDBCursorDatabase {
 public:
  TOVDBWorkHost(TOVDBSessionManager& session, TOVDBDatabaseManager& database);
  ~TOVDBWorkHost() override;
  TOVDBCursor& Cursor() { return *cursor_; }
  TOVDBDatabaseManager& Database() { return d_; }

  // Not used as a host itself: the cursor made on the manager has its own.
  std::string GetDatabaseName() const override;
  TOVDBTableManager& OpenTable(std::string_view, std::string_view, bool, bool, bool, bool, bool) override;
  void CloseTable(TOVDBTableManager&, bool, bool) override {}
  void AddCursor(TOVDBCursor*) override {}
  void RemoveCursor(TOVDBCursor*) override {}
  void CommitIfActive() override {}
  bool StrictChangeDetection() const override { return false; }
  uint16_t ProgressSteps() const override { return 0; }

 private:
  TOVDBSessionManager& session_;
  TOVDBDatabaseManager& d_;
  std::unique_ptr<TOVDBCursor> cursor_;
};

class TOVDBWorkTable {
 public:
  // A closed work cursor for the open cursor Source, named afresh (Prefix,
  // then digits) in the work database: message table name Source's,
  // Exclusive, keeping the RecordIDs it is given, running no triggers.
  TOVDBWorkTable(TOVDBCursor& source, std::string_view prefix);
  // Releases the cursor and the work database (the work table stays).
  ~TOVDBWorkTable();
  TOVDBWorkTable(const TOVDBWorkTable&) = delete;
  TOVDBWorkTable& operator=(const TOVDBWorkTable&) = delete;

  TOVDBCursor& Cursor() { return *cursor_; }
  const std::string& Name() const { return name_; }
  // The work table's files exist.
  bool Exists();
  // Closes the work cursor and deletes the work table's files that are
  // there (a failed swap may have taken some of them); errors are swallowed
  // (the caller's error is the one that counts).
  void Discard() noexcept;

 private:
  std::unique_ptr<TOVDBWorkHost> host_;
  std::unique_ptr<TOVDBCursor> own_;
  TOVDBCursorDatabase& sourceHost_;
  TOVDBCursor* cursor_ = nullptr;
  std::string name_;
  // The work database's folder (empty when unknown) and kind.
  std::string directory_;
  bool inMemory_ = false;
};

}  // namespace ov::dbengine
