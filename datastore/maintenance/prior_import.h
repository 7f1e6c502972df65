// The import of a version-2 installation: its tables are copied into a
// private work folder under this version's extensions, converted there with
// UPGRADE TABLE and read by statements into the tables of the data folder.
// Each step reports through the plan row it works on (the row's statuses
// in order) and the callbacks; the dialog shows them.
//
// The work goes through local sessions of its own, also when the server
// otherwise works through the database server.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/texts/definitions.h"

namespace ov::dbengine {
class TOVDBQuery;
}

namespace ov::datastore {

// One row of the plan list.
struct TImportPlanRow {
  std::string Item;
  std::string SourcePath;
  std::string DestinationPath;
  std::string File;
  std::string Status;
  std::vector<std::string> StatusHistory;  // every status set, in order
  std::vector<std::string> Children;       // the settings steps' messages
  void SetStatus(std::string_view status) {
    Status = status;
    StatusHistory.emplace_back(status);
  }
};

// One version-2 client statistics row.
struct TStatsRecord {
  std::string MachineName;
  std::string SubmittedBy;
  foundation::TDateTime LastFaxDate = 0;
  foundation::TDateTime LastFaxTime = 0;
  int32_t FaxesSubmitted = 0;
};

// The data items of the item list, in index order (indexes 2 to 6).
inline constexpr const char* kPendingJobsItem = "Pending Fax Jobs";
inline constexpr const char* kIncomingItem = "Incoming Faxes";
inline constexpr const char* kOutgoingItem = "Outgoing Faxes";
inline constexpr const char* kRejectsItem = "Junk Fax Rejects";
inline constexpr const char* kStatsItem = "Client Statistics";
struct TPriorDataItem {
  const char* Item;
  const char* File;
};
inline constexpr TPriorDataItem kPriorDataItems[5] = {{kPendingJobsItem, "jobs.dat"},
                                                      {kIncomingItem, "ovsrecv.dat"},
                                                      {kOutgoingItem, "ovssent.dat"},
                                                      {kRejectsItem, "rejects.dat"},
                                                      {kStatsItem, "ovstats.dat"}};

// `GetLocalAppDataFolder` + "Orvane Fax Server Version 3/Data/Import".
std::string DefaultImportFolder();
// Whether the folder holds "ovsrecv.dat", ".idx" and ".blb".
bool HoldsPriorVersionData(std::string_view folder);

class TPriorVersionImport {
 public:
  // Creates the work folder (private to the user) when missing.
  explicit TPriorVersionImport(std::string importFolder);
  // Empties the work folder.
  ~TPriorVersionImport();
  TPriorVersionImport(const TPriorVersionImport&) = delete;
  TPriorVersionImport& operator=(const TPriorVersionImport&) = delete;

  std::string PriorDataFolder;
  std::string PriorIniFile;
  bool PriorVersionFound = false;
  int PriorModemCount = 0;
  bool DataImported = false;
  // Unticked "Import All Items": rows dated on or before ImportAfter are
  // left out of the received, sent and reject items.
  bool ImportAll = true;
  foundation::TDateTime ImportAfter = 0;
  std::string LastUpgradeError;

  std::function<void(const std::string&)> OnStatusLine;
  std::function<void(int percent)> OnProgress;

  const std::string& ImportFolder() const { return importFolder_; }
  // The copy of a version-2 file in the work folder with `ext`
  // ("jobs.dat", ".ovidx" gives <ImportFolder>/jobs.ovidx).
  std::string CopyPath(std::string_view priorFile, std::string_view ext = ".ovdata") const;

  // The version-2 file and its ".idx" and ".blb", each when it exists.
  bool CopyPriorTable(std::string_view priorFile);
  // UPGRADE TABLE on the copy; False when it is missing or the statement
  // fails (LastUpgradeError holds the engine's message).
  bool UpgradePriorTable(std::string_view priorFile);

  bool CopyTableAtNode(TImportPlanRow& row);
  bool UpgradeTableAtNode(TImportPlanRow& row);
  bool ImportTableAtNode(TImportPlanRow& row);
  // The three steps of a ticked data item, each after the one before
  // succeeded; "Not Selected" for an unticked one. An exception sets
  // "Import Failed [in <step>]: <message>".
  void ImportDataItem(TImportPlanRow& row, bool ticked);

  // A statement on a local session whose database is the data folder (or
  // `database`), its rows affected.
  int32_t Execute(const std::vector<std::string>& lines, const std::string& database = {});
  // Every row of "SELECT * FROM" the copy followed by `tail` (a WHERE or
  // ORDER BY), with the row count; the query is on the work folder.
  void ForEachRow(std::string_view priorFile, const std::string& tail,
                  const std::function<void(dbengine::TOVDBQuery& row, int done, int count)>& each);
  // The copy's full path in double quotes.
  std::string QuotedCopy(std::string_view priorFile) const;

 private:
  void StatusLine(const std::string& text) const;
  bool ImportJobs(TImportPlanRow& row, int32_t& total);
  bool ImportFaxes(TImportPlanRow& row, bool received, int32_t& total);
  bool ImportRejects(TImportPlanRow& row, int32_t& total);
  bool ImportStats(TImportPlanRow& row);
  void WriteModemCounters(std::string_view priorFile, bool received);
  std::string DateCondition(const char* column) const;

  std::string importFolder_;
};

}  // namespace ov::datastore
