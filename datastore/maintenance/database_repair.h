// The repair and optimisation of the server's tables: which tables the
// repair dialog offers (the main database, the failover folder, and each
// archive that exists with its folder), and the two passes over the files
// chosen, each table through REPAIR TABLE ... FORCEINDEXREBUILD or
// OPTIMIZE TABLE ... NOBACKUP on one session bound as the fax server's own
// log-on. Through the database server a table is reached by the server
// database of its folder; locally by the folder.
//
// Main thread; the tables must not be in use while they are repaired (the
// main window closes its views first).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ov::dbengine {
class TOVDBSession;
class TOVDBQuery;
}  // namespace ov::dbengine

namespace ov::datastore {

// An archive as the archive list gives it (none until the archives exist).
struct TRepairArchive {
  std::string Name;
  std::string Folder;
};

// A leaf of the table tree: one or two table files and whether it starts
// checked.
struct TRepairLeaf {
  std::string Text;
  std::string File;
  std::string SecondFile;  // may be empty
  bool Checked = true;
};
struct TRepairGroup {
  std::string Text;
  std::vector<TRepairLeaf> Leaves;
};

// "Main Database", "FailOver Database" and, when an archive has a folder
// that exists, "Archives" with one unchecked leaf per such archive.
std::vector<TRepairGroup> RepairTableTree(const std::vector<TRepairArchive>& archives);

class TDatabaseRepair {
 public:
  explicit TDatabaseRepair(std::vector<TRepairArchive> archives = {});
  ~TDatabaseRepair();
  TDatabaseRepair(const TDatabaseRepair&) = delete;
  TDatabaseRepair& operator=(const TDatabaseRepair&) = delete;

  // The percentage of the running statement (0 before each table).
  std::function<void(int percent)> OnProgress;
  // A line for the message log (the engine's repair log lines too).
  std::function<void(const std::string& line)> OnLog;
  // The status bar's text and the current table (the file name).
  std::function<void(const std::string& status, const std::string& table)> OnTable;

  // Repairs each file in turn; a failure is logged with the file name and
  // the engine's message, and the pass goes on.
  void RepairPass(const std::vector<std::string>& files);
  // Optimises each file in turn; the first failure ends the pass and
  // reaches the caller.
  void OptimizePass(const std::vector<std::string>& files);

  // The database a file's folder is reached by on this session.
  std::string DatabaseOfFolder(const std::string& folder) const;

 private:
  void Begin();
  void Run(const std::string& file, const std::string& statement, const std::string& tail);

  std::vector<TRepairArchive> archives_;
  std::unique_ptr<dbengine::TOVDBSession> session_;
  std::unique_ptr<dbengine::TOVDBQuery> query_;
};

}  // namespace ov::datastore
