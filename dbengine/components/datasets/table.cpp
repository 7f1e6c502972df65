/*
 * Ties datasets to a session's database and lets a table component open, index, create, alter,
 * copy, import and export an engine table. Each use of the database sets a bit in flags_: the
 * first bit opens the database and registers the dataset as its client, the last one cleared
 * undoes both. Table operations therefore take a TDatabaseUse before they ask for a cursor. They
 * work through the active table's own cursor or through a temporary one, and definitions travel
 * both ways between the cursor's descriptors and FieldDefs and IndexDefs.
 */
#include "dbengine/components/datasets/table.h"

#include <algorithm>
#include <memory>

#include "dbengine/components/engine/database.h"
#include "dbengine/components/engine/database_error.h"
#include "dbengine/components/engine/engine_component.h"
#include "dbengine/components/engine/session.h"
#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/text_utils.h"

namespace ov::dbengine {

namespace {

constexpr int kMaxColumns = 1024;
// Slot 0 is for the primary index and the last slot, 31, for the text index, which leaves 1 to 30
// for secondary ones.
constexpr int kIndexSlots = 32;
constexpr int kTextIndexSlot = 31;

}  // namespace

// ---- TOVDBDBDataSet ----

TOVDBDBDataSet::~TOVDBDBDataSet() {
  try {
    Close();
  } catch (...) {
    // A dataset being destroyed lets go of what it can.
  }
  // Whatever flag is still set, the database is let go of.
  if (database_ && databaseSession_) {
    // The registered callback captures this, so it has to be taken off before the dataset is gone.
    database_->RemoveClient(this);
    databaseSession_->CloseDatabase(*database_);
  }
  database_ = nullptr;
}

void TOVDBDBDataSet::SetDatabaseName(std::string_view name) {
  const std::string value = ForwardSlashesToBackslashes(name);
  // Compared after the slashes are turned, so the same path written with forward slashes counts as
  // no change.
  if (value == databaseName_) return;
  CheckInactive();
  // A closed dataset can still hold the database through another flag, and the name must not
  // change under it.
  if (database_) DatabaseError(dberr::kDatabaseOpen);
  databaseName_ = value;
  PropertyChanged();
}

void TOVDBDBDataSet::SetSessionName(std::string_view name) {
  if (name == sessionName_) return;
  CheckInactive();
  if (database_) DatabaseError(dberr::kDatabaseOpen);
  sessionName_ = std::string(name);
  PropertyChanged();
}

TOVDBSession& TOVDBDBDataSet::FindOwnSession() const { return GetEngine()->Instance().GetSession(sessionName_); }

// If the dataset's own session does not know the database but the fallback session does, has that
// database bind its session again. Does nothing when a name is missing, the session does not exist
// or both sessions are the same.
void TOVDBDBDataSet::RebindDatabase() {
  if (sessionName_.empty() || databaseName_.empty()) return;
  TOVDBEngineInstance& instance = GetEngine()->Instance();
  TOVDBSession* own = instance.FindSession(sessionName_);
  if (!own || own->FindDatabaseByName(databaseName_)) return;
  TOVDBSession* fallback = instance.FindSession("");
  if (!fallback || fallback == own) return;
  // A component registered before its own session existed.
  if (TOVDBDatabase* misplaced = fallback->FindDatabaseByName(databaseName_)) misplaced->BindSession(true);
}

// Sets or clears one of sixteen bits and returns its former value; flag 3, for example, is bit
// value 8. A flag is not a count: set twice and cleared once, it is clear. A number outside 0 to
// 15 changes nothing and gives false.
bool TOVDBDBDataSet::SetDatabaseFlag(int flag, bool value) {
  if (flag < 0 || flag > 15) return false;
  const auto bit = static_cast<uint16_t>(1u << flag);
  const bool was = (flags_ & bit) != 0;
  if (value == was) return was;
  if (value) {
    if (flags_ == 0) {
      // Has to come before OpenDatabase, which looks the name up in the dataset's own session.
      RebindDatabase();
      TOVDBSession& session = FindOwnSession();
      TOVDBDatabase& database = session.OpenDatabase(databaseName_);
      database_ = &database;
      databaseSession_ = &session;
      database.AddClient(this, [this] {
        // CloseDataSet comes back into SetDatabaseFlag through CloseCursor. The mark keeps that
        // call from removing the client and closing a database that is already on its way out.
        const TRestoreOnExit<bool> going(databaseGoing_, true);
        try {
          CloseDataSet();
        } catch (...) {
          // The database goes all the same.
        }
        // Other flags may still be set after the dataset has closed; with the database gone they
        // must not count as holding it.
        flags_ = 0;
        database_ = nullptr;
      });
    }
    // Set only after the opening has worked, so a failed attempt leaves the flags at 0 and the
    // next call tries again.
    flags_ = static_cast<uint16_t>(flags_ | bit);
  } else {
    flags_ = static_cast<uint16_t>(flags_ & ~bit);
    if (flags_ == 0 && database_) {
      TOVDBDatabase* database = database_;
      // Cleared before the calls below, so code that comes back here meanwhile finds no database
      // to let go of twice.
      database_ = nullptr;
      if (!databaseGoing_) {
        database->RemoveClient(this);
        databaseSession_->CloseDatabase(*database);
      }
    }
  }
  return was;
}

TOVDBDatabaseManager* TOVDBDBDataSet::EngineDatabase() const {
  return database_ ? database_->EngineDatabase() : nullptr;
}

void TOVDBDBDataSet::OpenCursor() {
  // The flag goes first because CreateHandle needs an open database for its cursor.
  SetDatabaseFlag(dbfOpened, true);
  TOVDBDataSet::OpenCursor();
}

void TOVDBDBDataSet::CloseCursor() {
  try {
    TOVDBDataSet::CloseCursor();
  } catch (...) {
    // The database is let go of on the failing path too, and in both cases only after the cursor
    // has been dealt with.
    SetDatabaseFlag(dbfOpened, false);
    throw;
  }
  SetDatabaseFlag(dbfOpened, false);
}

// ---- TOVDBTable ----

TOVDBTable::TOVDBTable() {
  // Both updaters capture this, so they are bound to this one object. The index updater ignores
  // its argument because UpdateIndexDefs fills the member IndexDefs directly.
  FieldDefs.Updater = [this](TOVDBFieldDefs& fields) { ReadFieldDefs(fields); };
  IndexDefs.Updater = [this](TOVDBIndexDefs&) { UpdateIndexDefs(); };
}

TOVDBTable::~TOVDBTable() {
  try {
    Close();
  } catch (...) {
    // A dataset being destroyed lets go of what it can.
  }
}

void TOVDBTable::MissingTableName() const { DatabaseError("Missing table name"); }

void TOVDBTable::SetFieldDefs(const TOVDBFieldDefs& source) {
  // The source must not be FieldDefs itself, since it would be empty before the copying starts.
  FieldDefs.Clear();
  for (int i = 0; i < source.Count(); ++i) {
    const TOVDBFieldDef& d = source.GetItem(i);
    TOVDBFieldDef& copy =
        FieldDefs.Add(d.FieldNo, d.Name, d.DataType(), d.Size(), d.Required(), d.DefaultValue, d.MinValue,
                      d.MaxValue, d.Description, d.CharCase, d.Compression);
    // The copy must carry the source's number, because AlterTable uses it to match a column with
    // its stored data.
    copy.FieldNo = d.FieldNo;
  }
  StoreDefs = true;
}

void TOVDBTable::SetIndexDefs(const TOVDBIndexDefs& source) {
  IndexDefs.Clear();
  for (int i = 0; i < source.Count(); ++i) {
    const TOVDBIndexDef& d = source.GetItem(i);
    IndexDefs.AddIndexDefinition(d.Name, d.Fields(), d.NoKeyStatistics, d.Compression, d.DescFields(), d.Options());
  }
  // Makes UpdateIndexDefs return at once, so these definitions are not replaced by those of the
  // stored table.
  indexDefsUpdated_ = true;
  StoreDefs = true;
}

void TOVDBTable::SetTableName(std::string_view name) {
  const std::string value = ForwardSlashesToBackslashes(name);
  if (value == tableName_) return;
  CheckInactive();
  if (IsPathText(value)) {
    // Splits after the last backslash or colon: "C:\data\orders" gives the database "C:\data\" and
    // the table "orders". The database name is set first, so if that is refused the table name
    // stays as it was.
    const size_t cut = value.find_last_of("\\:");
    SetDatabaseName(value.substr(0, cut + 1));
    tableName_ = value.substr(cut + 1);
  } else {
    tableName_ = value;
  }
  PropertyChanged();
}

void TOVDBTable::SetExclusive(bool on) {
  if (on == exclusive_) return;
  CheckInactive();
  exclusive_ = on;
}

void TOVDBTable::SetReadOnly(bool on) {
  if (on == readOnly_) return;
  CheckInactive();
  readOnly_ = on;
}

// Makes a cursor that belongs to the caller, for use while a database flag is held; without one
// EngineDatabase is null and an error is raised. Operations that need no open table pass false for
// open and get a cursor that is only set up.
std::unique_ptr<TOVDBCursor> TOVDBTable::OpenTemporaryCursor(bool open, bool exclusive) {
  TOVDBDatabaseManager* engine = EngineDatabase();
  if (!engine) DatabaseError(dberr::kDatabaseClosed);
  auto cursor = std::make_unique<TOVDBCursor>(*engine);
  cursor->SetTableName(tableName_);
  cursor->Exclusive = exclusive;
  cursor->ReadOnly = readOnly_;
  if (open) cursor->Open();
  return cursor;
}

void TOVDBTable::ReadFieldDefs(TOVDBFieldDefs& fields) {
  // Declared before the temporary cursor and so destroyed after it: the cursor goes while the
  // database is still held.
  TDatabaseUse use(*this, dbfFieldDefs);
  if (tableName_.empty()) MissingTableName();
  std::unique_ptr<TOVDBCursor> temporary;
  TOVDBCursor* c = Cursor();
  if (!c) {
    temporary = OpenTemporaryCursor(true, false);
    c = temporary.get();
  }
  // Cleared only once a cursor is there, so a failed opening keeps the old definitions.
  fields.Clear();
  for (int n = 1; n <= c->GetFieldCount(); ++n) {
    const TOVDBFieldInfo& d = c->GetFieldDefinition(n);
    if (d.Hidden) continue;
    if (FieldDescriptorToFieldDef(d).DataType == ftUnknown) continue;
    AddFieldDefFromDescriptor(fields, d);
  }
}

void TOVDBTable::UpdateIndexDefs() {
  if (indexDefsUpdated_) return;
  TDatabaseUse use(*this, dbfIndexDefs);
  // ReadIndexDescriptor works from FieldDefs, so these have to be current first.
  FieldDefs.Update();
  std::unique_ptr<TOVDBCursor> temporary;
  TOVDBCursor* c = Cursor();
  if (!c) {
    temporary = OpenTemporaryCursor(true, false);
    c = temporary.get();
  }
  IndexDefs.Clear();
  // The bound is included because index 0 is the primary one: with two secondary indexes, 0, 1 and
  // 2 are read.
  for (int i = 0; i <= c->GetSecondaryIndexCount(); ++i) {
    const TOVDBIndexDef d = ReadIndexDescriptor(c->GetIndexDefinition(i), i, FieldDefs);
    IndexDefs.AddIndexDefinition(d.Name, d.Fields(), d.NoKeyStatistics, d.Compression, d.DescFields(), d.Options());
  }
  // Set last, so that after an error the next call reads the definitions again.
  indexDefsUpdated_ = true;
}

// Turns the chosen index into a name: a list of fields is looked up in IndexDefs, a name is
// returned as it stands. An empty result makes CreateHandle leave the cursor's index alone.
std::string TOVDBTable::ResolveIndexName() {
  if (indexText_.empty()) return {};
  IndexDefs.Update();
  if (!byFieldNames_) return indexText_;
  return IndexDefs.GetIndexForFields(indexText_, false).Name;
}

TOVDBDataSet::TCursorHandle TOVDBTable::CreateHandle() {
  if (tableName_.empty()) MissingTableName();
  // Definitions from an earlier opening may be out of date, so the next update has to read them
  // anew.
  indexDefsUpdated_ = false;
  std::unique_ptr<TOVDBCursor> c = OpenTemporaryCursor(true, exclusive_);
  // The engine may have opened the table read-only.
  readOnly_ = c->ReadOnly;
  // The definitions are read through this cursor while it is being made.
  cursor_ = c.get();
  try {
    const std::string name = ResolveIndexName();
    if (!name.empty()) c->SetIndexName(name);
  } catch (...) {
    // The unique_ptr deletes the cursor as the error leaves, and cursor_ must not go on pointing
    // at it.
    cursor_ = nullptr;
    throw;
  }
  cursor_ = nullptr;
  // Ownership is given up only here, after the last step that can throw.
  return {c.release(), true};
}

// Called for its effect on IndexDefs, which are brought up to date when an index is chosen; the
// name itself is dropped.
void TOVDBTable::AfterOpenHandle() { ResolveIndexName(); }

// On a closed table the choice is only stored, and CreateHandle resolves it at the next opening.
// On an open one the switch comes first, so an index that cannot be set leaves the stored choice
// unchanged.
void TOVDBTable::SetIndex(std::string_view text, bool byFieldNames) {
  if (Active()) CheckBrowseMode();
  if (text == indexText_ && byFieldNames == byFieldNames_) return;
  if (Active()) {
    std::string name;
    if (!text.empty()) {
      IndexDefs.Update();
      name = byFieldNames ? IndexDefs.GetIndexForFields(text, false).Name : std::string(text);
    }
    SwitchIndex(name);
  }
  indexText_ = std::string(text);
  byFieldNames_ = byFieldNames;
}

bool TOVDBTable::Exists() {
  if (Active()) return true;
  if (tableName_.empty()) return false;
  TDatabaseUse use(*this, dbfTableOperation);
  TOVDBDatabaseManager* engine = EngineDatabase();
  return engine && engine->TableExists(tableName_, false, false);
}

int32_t TOVDBTable::GetLastAutoIncValue() {
  TDatabaseUse use(*this, dbfTableOperation);
  if (Cursor()) return Cursor()->GetLastAutoIncValue();
  // The header of the closed table answers.
  return OpenTemporaryCursor(false, false)->GetLastAutoIncValue();
}

int32_t TOVDBTable::GetTotalRecordCount() {
  CheckActive();
  return Cursor()->GetTotalRecordCount();
}

// ---- Maintenance ----

void TOVDBTable::FillFieldDefsIfEmpty() {
  if (FieldDefs.Count() > 0) return;
  // The definitions of the dataset's fields as the last open made them.
  for (const TOVDBFieldDefValues& v : TOVDBBaseDataSet::FieldDefs()) {
    if (v.DataType == ftUnknown) continue;
    TOVDBFieldDef& d = FieldDefs.Add(v.Name, v.DataType, v.Size, v.Required);
    // Keeps the column's number, so that AlterTable does not take it for a new column.
    d.FieldNo = v.FieldNumber;
  }
}

// Fills the engine's table definition from FieldDefs, IndexDefs and the options. It may reorder
// the member IndexDefs as well, and the new order stays after the call.
void TOVDBTable::BuildDefinition(TOVDBCursorTableDefinition& d, const TOVDBCreateTableOptions& options) {
  if (FieldDefs.Count() > kMaxColumns) GetEngineManager()->RaiseError(OVDB_FLDLIMIT, tableName_);
  // The primary index goes first; there is at most one.
  int primaries = 0, primaryAt = -1;
  for (int i = 0; i < IndexDefs.Count(); ++i)
    if (IndexDefs.GetItem(i).Options() & ixPrimary) {
      ++primaries;
      if (primaryAt < 0) primaryAt = i;
    }
  if (primaries > 1) DatabaseError("Only one primary index allowed per table");
  if (primaryAt > 0) {
    // The items are copied out before Clear removes them. With A, B and C where B is primary, the
    // order becomes B, A, C.
    std::vector<TOVDBIndexDef> order;
    order.push_back(IndexDefs.GetItem(primaryAt));
    for (int i = 0; i < IndexDefs.Count(); ++i)
      if (i != primaryAt) order.push_back(IndexDefs.GetItem(i));
    IndexDefs.Clear();
    for (const TOVDBIndexDef& x : order)
      IndexDefs.AddIndexDefinition(x.Name, x.Fields(), x.NoKeyStatistics, x.Compression, x.DescFields(), x.Options());
  }
  const bool hasPrimary = primaryAt >= 0;
  const int secondary = hasPrimary ? IndexDefs.Count() - 1 : IndexDefs.Count();
  if (secondary > kMaxSecondaryIndexes) GetEngineManager()->RaiseError(OVDB_INDEXLIMIT, tableName_);

  d.Columns.clear();
  d.Columns.reserve(static_cast<size_t>(FieldDefs.Count()));
  for (int i = 0; i < FieldDefs.Count(); ++i) {
    const TOVDBFieldDef& f = FieldDefs.GetItem(i);
    TOVDBFieldInfo info;
    BuildFieldDescriptor(info, f, f.FieldNo);
    d.Columns.push_back(info);
  }
  d.Indexes = {};
  if (!options.TextIndexFields.empty())
    BuildTextIndexDescriptor(d.Indexes[kTextIndexSlot], options.TextIndexFields, FieldDefs);
  // Without a primary definition slot 0 stays empty: the engine's own
  // primary index on RecordID.
  const int first = hasPrimary ? 0 : 1;
  // With a primary definition item 0 goes to slot 0; without one it goes to slot 1, item 1 to slot
  // 2 and so on.
  for (int i = 0; i < IndexDefs.Count(); ++i) {
    const int slot = first + i;
    // The last slot is kept for the text index, so an ordinary index may reach slot 30 at most.
    if (slot >= kIndexSlots - 1) GetEngineManager()->RaiseError(OVDB_INDEXLIMIT, tableName_);
    BuildIndexDescriptor(d.Indexes[static_cast<size_t>(slot)], IndexDefs.GetItem(i), FieldDefs);
  }
  d.SecondaryIndexCount = static_cast<uint8_t>(secondary);
  d.LocaleID = static_cast<uint32_t>(options.LocaleID);
  d.UserMajorVersion = options.UserMajorVersion;
  d.UserMinorVersion = options.UserMinorVersion;
  d.Encrypted = options.Encrypted;
  d.Password = options.Password;
  d.Description = options.Description;
  d.IndexPageSize = options.IndexPageSize;
  d.BlobBlockSize = options.BlobBlockSize;
  d.LastAutoIncValue = options.LastAutoInc;
  d.StopWords = options.StopWords;
  d.SpaceChars = TextToCharSet(options.SpaceChars);
  d.IncludeChars = TextToCharSet(options.IncludeChars);
}

void TOVDBTable::CreateTable(const TOVDBCreateTableOptions& options) {
  CheckInactive();
  TDatabaseUse use(*this, dbfTableOperation);
  FillFieldDefsIfEmpty();
  if (FieldDefs.Count() > kMaxColumns) GetEngineManager()->RaiseError(OVDB_FLDLIMIT, tableName_);
  // Columns are numbered by their position.
  for (int i = 0; i < FieldDefs.Count(); ++i) FieldDefs.GetItem(i).FieldNo = i + 1;
  TOVDBCursorTableDefinition d;
  BuildDefinition(d, options);
  // The cursor is not opened, since the table is yet to be made.
  std::unique_ptr<TOVDBCursor> c = OpenTemporaryCursor(false, true);
  // OpenTemporaryCursor copies the component's read-only setting, which would not fit an operation
  // that writes.
  c->ReadOnly = false;
  c->CreateTable(d, false, false);
}

void TOVDBTable::AlterTable(const TOVDBCreateTableOptions& options, bool noBackup) {
  CheckInactive();
  TDatabaseUse use(*this, dbfTableOperation);
  FillFieldDefsIfEmpty();
  if (FieldDefs.Count() > kMaxColumns) GetEngineManager()->RaiseError(OVDB_FLDLIMIT, tableName_);
  // The engine matches old and new columns by number: kept numbers keep
  // their data, new definitions are numbered above the highest.
  int32_t highest = 0;
  // The highest number has to be known before any new one is given: 1, 3, 0, 0 becomes 1, 3, 4, 5.
  for (int i = 0; i < FieldDefs.Count(); ++i) highest = std::max(highest, FieldDefs.GetItem(i).FieldNo);
  for (int i = 0; i < FieldDefs.Count(); ++i)
    if (FieldDefs.GetItem(i).FieldNo == 0) FieldDefs.GetItem(i).FieldNo = ++highest;
  TOVDBCursorTableDefinition d;
  BuildDefinition(d, options);
  std::unique_ptr<TOVDBCursor> c = OpenTemporaryCursor(false, true);
  c->ReadOnly = false;
  c->SetProgressCallback(this, [this](void*, uint16_t percent) {
    if (OnAlterProgress) OnAlterProgress(*this, percent);
  });
  // The two flags are references, so the handler's answers go straight back to the engine; without
  // a handler they keep the values the engine gave them.
  c->SetDataLostCallback(this, [this](void*, TDataLossCause cause, const std::string& text, bool& continueOn,
                                      bool& stopAsking) {
    if (OnDataLost) OnDataLost(*this, cause, text, continueOn, stopAsking);
  });
  c->AlterTable(d, noBackup, static_cast<bool>(OnAlterProgress), static_cast<bool>(OnDataLost));
  // FieldDefs and IndexDefs are marked as out of date, so the next update reads them from the
  // altered table.
  FieldDefs.Updated = false;
  indexDefsUpdated_ = false;
}

void TOVDBTable::DeleteTable() {
  CheckInactive();
  TDatabaseUse use(*this, dbfTableOperation);
  std::unique_ptr<TOVDBCursor> c = OpenTemporaryCursor(false, true);
  c->DeleteTable();
}

// Runs work on a cursor for the table. A closed table gets a shared temporary cursor that is gone
// afterwards; an active one lends its own, which must be in browse mode and is put back in place
// afterwards. Callers whose work brings in records pass true for resync.
template <class F>
void TOVDBTable::WithTableCursor(bool resync, F&& work) {
  TDatabaseUse use(*this, dbfTableOperation);
  if (!Active()) {
    std::unique_ptr<TOVDBCursor> c = OpenTemporaryCursor(true, false);
    work(*c);
    return;
  }
  CheckBrowseMode();
  // The work may leave the dataset's own cursor on another record, so this runs after success and
  // after failure alike.
  auto reposition = [&] {
    CursorPosChanged();
    UpdateCursorPos();
    if (resync) ResyncCurrent();
  };
  try {
    work(*Cursor());
  } catch (...) {
    try {
      reposition();
    } catch (...) {
      // The operation's own error is the one that counts.
    }
    throw;
  }
  reposition();
}

void TOVDBTable::CopyTable(std::string_view destinationDatabase, std::string_view destinationTable, bool withData) {
  WithTableCursor(false, [&](TOVDBCursor& c) {
    c.SetProgressCallback(this, [this](void*, uint16_t percent) {
      if (OnCopyProgress) OnCopyProgress(*this, percent);
    });
    c.CopyTable(destinationDatabase, destinationTable, withData, static_cast<bool>(OnCopyProgress), true);
    // An active table's cursor lives on after this call, so the callback holding this is taken off
    // again.
    c.SetProgressCallback(nullptr, nullptr);
  });
}

namespace {

TOVDBTextTransfer MakeTransfer(std::string_view fileName, char delimiter, bool withHeaders, std::string_view dateFormat,
                               std::string_view timeFormat, char decimalSeparator, bool progress) {
  TOVDBTextTransfer t;
  t.FileName = std::string(fileName);
  t.Delimiter = delimiter;
  t.WithHeaders = withHeaders;
  t.DateFormat = std::string(dateFormat);
  t.TimeFormat = std::string(timeFormat);
  t.DecimalChar = decimalSeparator;
  t.ProgressAssigned = progress;
  return t;
}

// The descriptors of the named columns, or of every visible one.
void AddColumns(TOVDBTextTransfer& t, TOVDBCursor& c, const std::vector<std::string>* names) {
  // A list gives the columns in its own order, and an empty list adds none; only a null pointer
  // means every visible column.
  if (names) {
    for (const std::string& name : *names) t.Columns.push_back(c.FieldDefinitionByName(name));
    return;
  }
  for (int n = 1; n <= c.GetFieldCount(); ++n)
    if (!c.GetFieldDefinition(n).Hidden) t.Columns.push_back(c.GetFieldDefinition(n));
}

}  // namespace

void TOVDBTable::ImportTable(std::string_view fileName, char delimiter, bool withHeaders,
                             const std::vector<std::string>* columnNames, std::string_view dateFormat,
                             std::string_view timeFormat, char decimalSeparator) {
  WithTableCursor(true, [&](TOVDBCursor& c) {
    TOVDBTextTransfer t = MakeTransfer(fileName, delimiter, withHeaders, dateFormat, timeFormat, decimalSeparator,
                                       static_cast<bool>(OnImportProgress));
    // With headers the column list is left empty and columnNames is not used.
    if (!withHeaders) AddColumns(t, c, columnNames);
    c.SetProgressCallback(this, [this](void*, uint16_t percent) {
      if (OnImportProgress) OnImportProgress(*this, percent);
    });
    c.ImportTable(t);
    c.SetProgressCallback(nullptr, nullptr);
  });
}

void TOVDBTable::ExportTable(std::string_view fileName, char delimiter, bool withHeaders,
                             const std::vector<std::string>* columnNames, std::string_view dateFormat,
                             std::string_view timeFormat, char decimalSeparator) {
  WithTableCursor(false, [&](TOVDBCursor& c) {
    TOVDBTextTransfer t = MakeTransfer(fileName, delimiter, withHeaders, dateFormat, timeFormat, decimalSeparator,
                                       static_cast<bool>(OnExportProgress));
    // Unlike the import, the export names its columns whether or not headers are written.
    AddColumns(t, c, columnNames);
    c.SetProgressCallback(this, [this](void*, uint16_t percent) {
      if (OnExportProgress) OnExportProgress(*this, percent);
    });
    c.ExportTable(t);
    c.SetProgressCallback(nullptr, nullptr);
  });
}

void TOVDBTable::SaveToStream(std::vector<uint8_t>& stream) {
  WithTableCursor(false, [&](TOVDBCursor& c) {
    c.SetProgressCallback(this, [this](void*, uint16_t percent) {
      if (OnSaveToStreamProgress) OnSaveToStreamProgress(*this, percent);
    });
    // Collected in a local block first, so the caller's stream keeps its old content if saving
    // fails.
    std::vector<uint8_t> block = c.SaveToStream(0);
    c.SetProgressCallback(nullptr, nullptr);
    stream = std::move(block);
  });
}

void TOVDBTable::LoadFromStream(const std::vector<uint8_t>& stream) {
  // Resync is on because the loaded records can change what the dataset has to show.
  WithTableCursor(true, [&](TOVDBCursor& c) {
    c.SetProgressCallback(this, [this](void*, uint16_t percent) {
      if (OnLoadFromStreamProgress) OnLoadFromStreamProgress(*this, percent);
    });
    c.LoadFromStream(stream.data(), stream.size(), 0, 0);
    c.SetProgressCallback(nullptr, nullptr);
  });
}

}  // namespace ov::dbengine
