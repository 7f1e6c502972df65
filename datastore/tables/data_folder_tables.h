// The data store's tables as PrepareDataFolder creates them, and the
// USINGIFAX update that the settings object publishes through: the objects
// the foundation is given (SetDataFolderTables, SetUsingIFaxTable).
//
// A creator that fails is logged to the hub with the table's name and the
// engine's message, and the preparation goes on: the tables already made
// stay, and so does every table made after it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "foundation/settings/using_ifax_table.h"
#include "foundation/state/data_folder.h"

namespace ov::datastore {

// The table name a creator of the preparation makes.
const char* DataTableName(foundation::TDataTable table);

class TMainDataFolderTables : public foundation::TDataFolderTables, public foundation::TUsingIFaxTable {
 public:
  // In the data folder (GetDataPath) of each call.
  void CreateTable(foundation::TDataTable table) override;
  void CreateArchiveInBox(const std::string& folder) override;
  void CreateArchiveOutBox(const std::string& folder) override;
  void SyncClientsFromRegistry() override;
  void SyncDBServerUsers() override;
  void SetIFaxEnabled(bool enabled) override;

  // "<table>: <engine message>" of each failed creator so far.
  std::vector<std::string> Errors() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> errors_;
  bool archiveTold_ = false;
};

}  // namespace ov::datastore
