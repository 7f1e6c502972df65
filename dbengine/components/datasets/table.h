// Datasets bound to a database component by name, and the table dataset.
//
// TOVDBDBDataSet finds its database through SessionName and DatabaseName
// (a database component's name, or a folder for which the session makes a
// temporary one) and keeps it in use while any of its use flags is set.
// TOVDBTable opens one table of that database, selects its index, reads
// its field and index definitions, and creates, restructures, copies and
// deletes the table:
//
//   TOVDBTable t;
//   t.SetDatabaseName("/srv/fax/Data");
//   t.SetTableName("ovsrecv");
//   t.SetExclusive(true);
//   if (!t.Exists()) {
//     t.FieldDefs.Add("RF_INDEX", ftAutoInc, 0, false);
//     t.IndexDefs.Add("", "RF_INDEX", ixPrimary | ixUnique);
//     t.CreateTable(TOVDBCreateTableOptions{});
//   }
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/components/datasets/dataset.h"
#include "dbengine/components/datasets/field_defs.h"
#include "dbengine/cursor/cursor.h"

namespace ov::dbengine {

class TOVDBDatabase;
class TOVDBSession;

// Reasons a dataset holds its database.
enum TOVDBDatabaseFlag : uint8_t {
  dbfOpened = 0,
  dbfTableOperation = 3,
  dbfFieldDefs = 4,
  dbfIndexDefs = 5,
  dbfProvider = 6,
};

class TOVDBDBDataSet : public TOVDBDataSet {
 public:
  TOVDBDBDataSet() = default;
  ~TOVDBDBDataSet() override;

  // "/" and "\" both accepted; refused while the dataset is open or holds
  // its database.
  const std::string& DatabaseName() const { return databaseName_; }
  void SetDatabaseName(std::string_view name);
  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(std::string_view name);
  // The database component in use; null while no flag is set.
  TOVDBDatabase* Database() const { return database_; }
  uint16_t DatabaseFlags() const { return flags_; }
  // Whether the flag was set before. The first flag obtains the database,
  // clearing the last releases it; a failed binding leaves nothing set.
  virtual bool SetDatabaseFlag(int flag, bool value);
  virtual void CloseDataSet() { Close(); }

 protected:
  // Holds the database through one flag for a scope.
  class TDatabaseUse {
   public:
    TDatabaseUse(TOVDBDBDataSet& dataSet, int flag) : dataSet_(dataSet), flag_(flag) {
      wasSet_ = dataSet_.SetDatabaseFlag(flag_, true);
    }
    ~TDatabaseUse() {
      if (!wasSet_) dataSet_.SetDatabaseFlag(flag_, false);
    }
    TDatabaseUse(const TDatabaseUse&) = delete;
    TDatabaseUse& operator=(const TDatabaseUse&) = delete;

   private:
    TOVDBDBDataSet& dataSet_;
    int flag_;
    bool wasSet_ = false;
  };

  void OpenCursor() override;
  void CloseCursor() override;
  // A binding name changed.
  virtual void PropertyChanged() {}
  // The engine database of Database (null when it has none).
  TOVDBDatabaseManager* EngineDatabase() const;

 private:
  void RebindDatabase();
  TOVDBSession& FindOwnSession() const;

  std::string databaseName_;
  std::string sessionName_;
  TOVDBDatabase* database_ = nullptr;
  TOVDBSession* databaseSession_ = nullptr;
  uint16_t flags_ = 0;
  // Closed by the database itself, which is disconnecting or going.
  bool databaseGoing_ = false;
};

// The arguments of CreateTable and AlterTable beyond the definitions.
struct TOVDBCreateTableOptions {
  int32_t LocaleID = 0;
  uint16_t UserMajorVersion = 1;
  uint16_t UserMinorVersion = 0;
  bool Encrypted = false;
  std::string Password;  // never logged
  std::string Description;
  int32_t IndexPageSize = 4096;
  int32_t BlobBlockSize = 512;
  // -1 keeps the table's value (AlterTable).
  int32_t LastAutoInc = 0;
  // ";"-separated fields of the full-text index.
  std::string TextIndexFields;
  // Unset: the engine's default stop words (AlterTable: the table's).
  std::optional<std::vector<std::string>> StopWords;
  // Empty: the default set (AlterTable: the table's).
  std::string SpaceChars;
  std::string IncludeChars;
};

class TOVDBTable : public TOVDBDBDataSet {
 public:
  using TProgressEvent = std::function<void(TOVDBTable& sender, uint16_t percentDone)>;
  using TSteppedProgressEvent =
      std::function<void(TOVDBTable& sender, const std::string& step, uint16_t percentDone)>;
  using TLogEvent = std::function<void(TOVDBTable& sender, const std::string& logMessage)>;
  using TDataLostEvent = std::function<void(TOVDBTable& sender, TDataLossCause cause, const std::string& contextInfo,
                                            bool& continueOn, bool& stopAsking)>;

  TOVDBTable();
  ~TOVDBTable() override;

  static constexpr const char* kEngineVersion = "4.45 Build 5";
  std::string EngineVersion() const { return kEngineVersion; }

  // ---- Definitions (read from the table by Update) ----
  TOVDBFieldDefs FieldDefs;
  TOVDBIndexDefs IndexDefs;
  bool StoreDefs = false;
  void SetFieldDefs(const TOVDBFieldDefs& source);
  void SetIndexDefs(const TOVDBIndexDefs& source);
  // Refills IndexDefs from the table unless they are up to date.
  void UpdateIndexDefs();

  // ---- Settings (refused while open) ----
  const std::string& TableName() const { return tableName_; }
  // A path (with "/", "\" or ":") splits: its folder, with the trailing
  // delimiter, becomes DatabaseName.
  void SetTableName(std::string_view name);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool on);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool on);
  std::string IndexName() const { return byFieldNames_ ? std::string() : indexText_; }
  void SetIndexName(std::string_view name) { SetIndex(name, false); }
  std::string IndexFieldNames() const { return byFieldNames_ ? indexText_ : std::string(); }
  void SetIndexFieldNames(std::string_view fields) { SetIndex(fields, !fields.empty()); }

  // ---- The table ----
  bool Exists();
  int32_t GetLastAutoIncValue();
  int32_t GetTotalRecordCount();

  // ---- Maintenance ----
  void CreateTable(const TOVDBCreateTableOptions& options);
  void AlterTable(const TOVDBCreateTableOptions& options, bool noBackup);
  void DeleteTable();
  void CopyTable(std::string_view destinationDatabase, std::string_view destinationTable, bool withData);
  // ColumnNames null: every column; with WithHeaders the file names them.
  void ImportTable(std::string_view fileName, char delimiter, bool withHeaders,
                   const std::vector<std::string>* columnNames, std::string_view dateFormat,
                   std::string_view timeFormat, char decimalSeparator);
  void ExportTable(std::string_view fileName, char delimiter, bool withHeaders,
                   const std::vector<std::string>* columnNames, std::string_view dateFormat,
                   std::string_view timeFormat, char decimalSeparator);
  void SaveToStream(std::vector<uint8_t>& stream);
  void LoadFromStream(const std::vector<uint8_t>& stream);

  // ---- Events ----
  TProgressEvent OnImportProgress, OnExportProgress, OnLoadFromStreamProgress, OnSaveToStreamProgress;
  TProgressEvent OnIndexProgress, OnCopyProgress, OnOptimizeProgress, OnAlterProgress;
  TSteppedProgressEvent OnVerifyProgress, OnRepairProgress, OnUpgradeProgress;
  TLogEvent OnVerifyLog, OnRepairLog, OnUpgradeLog;
  TDataLostEvent OnDataLost;

 protected:
  TCursorHandle CreateHandle() override;
  void AfterOpenHandle() override;
  bool GetCanModify() override { return TOVDBDataSet::GetCanModify() && !readOnly_; }
  // The definitions are read again from the newly named table.
  void PropertyChanged() override {
    FieldDefs.Updated = false;
    indexDefsUpdated_ = false;
  }

 private:
  void SetIndex(std::string_view text, bool byFieldNames);
  std::string ResolveIndexName();
  void ReadFieldDefs(TOVDBFieldDefs& fields);
  // A cursor on the table given the table's ReadOnly; freed when a step fails.
  std::unique_ptr<TOVDBCursor> OpenTemporaryCursor(bool open, bool exclusive);
  void FillFieldDefsIfEmpty();
  void BuildDefinition(TOVDBCursorTableDefinition& definition, const TOVDBCreateTableOptions& options);
  // Runs Work on the open table's cursor or a temporary one; an open table
  // is repositioned afterwards, also on an error.
  template <class F>
  void WithTableCursor(bool resync, F&& work);
  void MissingTableName() const;

  std::string tableName_;
  bool exclusive_ = false;
  bool readOnly_ = false;
  bool byFieldNames_ = false;
  std::string indexText_;
  bool indexDefsUpdated_ = false;
};

}  // namespace ov::dbengine
