// Test doubles of the cursor tests: a database that shares one table
// manager per table among its cursors (as the database manager does), and
// helpers that fill tables through a cursor's own slot and key routines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/cursor_database.h"
#include "tests/dbengine/core/tables/table_support.h"

namespace ov::test {

// Stands in for the database behind the cursors and keeps one table manager per table in a map
// keyed by lower-case name. Cursors that open the same table share its manager, whose open count
// decides when CloseTable drops it. Creating, deleting, renaming and moving work on the files
// through managers of their own and are refused while the table is in use. The helpers below the
// class build column and index definitions and fill tables, either through AppendRecord or step by
// step through slots and keys.
class TTestCursorDatabase final : public dbengine::TOVDBCursorDatabase {
 public:
  // Lock waits run on a fake clock, in no time; RealClock for waits on
  // another process.
  explicit TTestCursorDatabase(const std::string& directory, bool realClock = false) : files_(directory) {
    files_.settings.LockRetryCount = 2;
    files_.Open(realClock ? &dbengine::SystemLockClock() : &clock_);
  }
  // The managers work on files_, so they are dropped while it still exists.
  ~TTestCursorDatabase() override { tables_.clear(); }

  std::string GetDatabaseName() const override { return "testdb"; }
  dbengine::TOVDBTableManager& OpenTable(std::string_view name, std::string_view displayName, bool validateHeaders,
                                         bool noCount, bool /*noTransaction*/, bool temporary,
                                         bool exclusive) override {
    // Made first because its Name gives the map key. If the table is in the map already, this
    // manager is thrown away and the shared one is opened once more.
    auto t = std::make_unique<dbengine::TOVDBTableManager>(files_, name, displayName, temporary);
    const std::string key = Key(t->Name());
    auto it = tables_.find(key);
    if (it == tables_.end()) {
      t->Exclusive = exclusive;
      // Opened before it goes into the map, so a failing open leaves no entry behind. Exclusive is
      // set just here, by the first open; later ones take the manager as it is.
      t->Open(noCount, validateHeaders);
      it = tables_.emplace(key, std::move(t)).first;
    } else {
      it->second->Open(noCount, validateHeaders);
    }
    return *it->second;
  }
  void CloseTable(dbengine::TOVDBTableManager& table, bool discard, bool noCount) override {
    table.Close(discard, noCount);
    // Erasing destroys the manager, so the caller's reference must not be used after the last
    // close.
    if (table.OpenCount() == 0) tables_.erase(Key(table.Name()));
  }
  void AddCursor(dbengine::TOVDBCursor* c) override { cursors.push_back(c); }
  void RemoveCursor(dbengine::TOVDBCursor* c) override {
    cursors.erase(std::remove(cursors.begin(), cursors.end(), c), cursors.end());
  }
  void CommitIfActive() override { ++commits; }
  bool StrictChangeDetection() const override { return files_.settings.StrictChangeDetection; }
  uint16_t ProgressSteps() const override { return progressSteps; }
  bool TableExists(std::string_view name, bool /*temporary*/) override {
    // A table counts as existing if its manager is in the map or its data file is on disk. The
    // file is looked for under the lower-case name.
    return tables_.count(Key(std::string(name))) > 0 ||
           std::filesystem::exists(files_.Directory() + Key(std::string(name)) +
                                   dbengine::GetEngineManager()->Settings.TableDataExtension);
  }
  dbengine::TOVDBTableManager& CreateTableFiles(std::string_view name, bool temporary,
                                                const dbengine::TOVDBTableDefinition& definition) override {
    const std::string key = Key(std::string(name));
    if (auto it = tables_.find(key); it != tables_.end()) {
      // An entry with no opens is left over from an earlier creation and is replaced; one that is
      // open makes the call fail before a file is touched.
      if (it->second->OpenCount() > 0) dbengine::GetEngineManager()->RaiseError(dbengine::OVDB_OSEACCES, name);
      tables_.erase(it);
    }
    auto t = std::make_unique<dbengine::TOVDBTableManager>(files_, name, name, temporary);
    t->Exclusive = true;
    t->CreateFiles(definition);
    // The manager stays in the map, so the OpenTable that follows a creation finds this one, with
    // its exclusive flag, instead of making another.
    return *tables_.emplace(key, std::move(t)).first->second;
  }
  void DeleteTable(std::string_view name) override {
    // An entry in the map is enough for a refusal, even with an open count of 0. The same holds
    // for renaming and moving.
    if (tables_.count(Key(std::string(name)))) dbengine::GetEngineManager()->RaiseError(dbengine::OVDB_OSEACCES, name);
    dbengine::TOVDBTableManager(files_, name).DeleteFiles();
  }
  void RenameTable(std::string_view oldName, std::string_view newName, bool toBackup) override {
    if (tables_.count(Key(std::string(oldName))))
      dbengine::GetEngineManager()->RaiseError(dbengine::OVDB_OSEACCES, oldName);
    dbengine::TOVDBTableManager(files_, oldName).RenameFiles(files_, newName, toBackup);
  }
  void MoveTable(std::string_view name, dbengine::TOVDBCursorDatabase& target, std::string_view newName) override {
    // The move needs the target's files_, so a target of another class is refused like a table in
    // use.
    auto* other = dynamic_cast<TTestCursorDatabase*>(&target);
    if (!other || tables_.count(Key(std::string(name))))
      dbengine::GetEngineManager()->RaiseError(dbengine::OVDB_OSEACCES, name);
    dbengine::TOVDBTableManager(files_, name).RenameFiles(other->files_, newName, false);
  }
  dbengine::TOVDBLockProtocol LockProtocol() const override { return lockProtocol; }
  void SetLastAutoIncValue(int32_t value) override { lastAutoInc = value; }
  dbengine::TOVDBSessionManager* Session() override { return session; }

  TTestDatabase& Files() { return files_; }
  dbengine::TOVDBTableDatabase* TableFiles() override { return &files_; }
  size_t OpenTables() const { return tables_.size(); }

  std::vector<dbengine::TOVDBCursor*> cursors;
  int commits = 0;
  uint16_t progressSteps = 0;
  dbengine::TOVDBLockProtocol lockProtocol = dbengine::lpPessimistic;
  int32_t lastAutoInc = 0;
  // The session the cursors act in (none: a local one).
  dbengine::TOVDBSessionManager* session = nullptr;

 private:
  static std::string Key(const std::string& name) {
    std::string k = name;
    // The unsigned cast is needed because std::tolower is undefined for negative values, which a
    // plain char can hold. "SRC" and "src" give the same key.
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return k;
  }
  // Declaration order matters: files_ keeps the address of clock_, and the managers in tables_
  // refer to files_, so destruction runs from the managers back to the clock.
  TFakeClock clock_;
  TTestDatabase files_;
  std::map<std::string, std::unique_ptr<dbengine::TOVDBTableManager>> tables_;
};

// Appends a record through the cursor's routines: a slot, the next
// RecordID, the values set by Fill, and its key in every index.
// REQUIRES: the cursor is open, exclusively or under the write lock.
template <class F>
int32_t AppendThrough(dbengine::TOVDBCursor& c, F&& fill) {
  using namespace dbengine;
  std::vector<uint8_t> record(c.GetRecordSize(), 0);
  fill(record.data());
  // Set after fill has run, so fill cannot overwrite the RecordID.
  TOVDBCursor::SetRecordID(c.NewRecordID(), record.data());
  TOVDBBuffer* b = nullptr;
  // A false result means no slot yet, so the call is repeated until b is set.
  while (!c.AllocateRecordSlot(b)) {
  }
  const int32_t number = b->BufferNumber;
  record[kRecordStatus] = 0;
  // A row of an ordinary table links to its own slot number; the cached-updates tests read this as
  // the source slot.
  TOVDBCursor::SetSlotLink(number, record.data());
  std::memcpy(b->Data(), record.data(), record.size());
  // Marked after the bytes are copied and before the release, because the buffer must not be
  // touched once it is given back.
  b->Modified = true;
  c.ReleaseRecordSlot(b);
  const int active = c.ActiveIndex();
  std::vector<uint8_t> key(kKeyBufferSize);
  // Index 0 is the primary one, so the loop runs up to and including the secondary count. BuildKey
  // and Tree work on the selected index, which is why the caller's index is put back afterwards.
  for (int n = 0; n <= c.GetSecondaryIndexCount(); ++n) {
    c.SelectIndex(n);
    c.BuildKey(record.data(), key.data());
    c.Tree().InsertIndexKey(key.data(), number);
  }
  c.SelectIndex(active);
  c.IncTotalRecordCount();
  return number;
}

// Appends a row for each value From..To of the integer column Field, the
// other columns at their defaults, through the cursor's AppendRecord.
inline void AppendIntegerRows(dbengine::TOVDBCursor& c, uint16_t field, int32_t from, int32_t to) {
  std::vector<uint8_t> r(c.GetRecordSize());
  // Both ends are included, so 1 to 3 appends three rows, and a from above to appends none. The
  // value to must be below the largest int32_t, or the counter would overflow.
  for (int32_t value = from; value <= to; ++value) {
    c.InitRecord(r.data());
    c.PutField(field, r.data(), false, false, &value);
    c.AppendRecord(r.data());
  }
}

// A table of the columns with the default primary index, created and
// closed again.
inline void CreateTable(TTestCursorDatabase& db, const std::string& name, std::vector<dbengine::TOVDBFieldInfo> fields,
                        int32_t pageSize = 1024) {
  using namespace dbengine;
  TOVDBTableDefinition d;
  d.Fields = std::move(fields);
  d.IndexPageSize = pageSize;
  TOVDBTableManager t(db.Files(), name);
  t.CreateFiles(d);
  t.Close(false, false);
}

// Columns laid out one after the other from byte 25.
inline std::vector<dbengine::TOVDBFieldInfo> Columns(
    std::initializer_list<std::tuple<const char*, uint8_t, uint16_t>> list) {
  std::vector<dbengine::TOVDBFieldInfo> out;
  uint16_t offset = 25, number = 1;
  for (const auto& [name, type, size] : list) {
    dbengine::TOVDBFieldInfo f;
    // Zeroes the plain descriptor part alone; clearing the whole object would overwrite members
    // that the derived type adds.
    std::memset(static_cast<dbengine::TOVDBFieldDescriptor*>(&f), 0, sizeof(dbengine::TOVDBFieldDescriptor));
    f.FieldNumber = number++;
    dbengine::SetShortText(f.Name, 60, name);
    f.DataType = type;
    f.Size = size;
    // Needs type and size to be set and fills in StoredSize, from which the next offset is worked
    // out.
    dbengine::SetFieldPhysicalSize(f);
    f.Offset = offset;
    // One byte goes before each value. An integer of 4 stored bytes at 25 puts the next column at
    // 25 + 1 + 4 = 30.
    offset = static_cast<uint16_t>(offset + 1 + f.StoredSize);
    out.push_back(f);
  }
  return out;
}

inline dbengine::TOVDBIndexDescriptor IndexOn(const char* name, std::initializer_list<int16_t> fields, bool unique) {
  dbengine::TOVDBIndexDescriptor d{};
  dbengine::SetIndexName(d, name);
  d.Unique = unique ? 1 : 0;
  int i = 0;
  // The fields are column numbers counted from 1, in key order. Unused places stay 0 from the
  // initialization, and the list must not be longer than KeyFields.
  for (int16_t f : fields) d.KeyFields[i++] = f;
  d.KeyFieldCount = static_cast<uint8_t>(i);
  return d;
}

}  // namespace ov::test
