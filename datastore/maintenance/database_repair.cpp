/*
 * Offers the table files that can be maintained and runs one SQL statement on each chosen file.
 * Both passes call Begin, which opens the session and query on first use, and then Run, which
 * splits a path into a database and a table name and executes the statement. The engine's progress
 * and log events are passed on to the public callbacks, which are looked up at each event and so
 * may be set or replaced between passes.
 */
#include "datastore/maintenance/database_repair.h"

#include <utility>

#include "datastore/access/db_binding.h"
#include "datastore/access/sql_text.h"
#include "dbengine/components/engine/session.h"
#include "dbengine/components/query/query.h"
#include "foundation/settings/modem_settings.h"
#include "foundation/utils/path_utils.h"
#include "platform/format.h"
#include "platform/text.h"

namespace ov::datastore {

using namespace dbengine;

namespace {

constexpr const char* kFailoverDatabase = "OVFaileOverDB";
constexpr const char* kArchiveDatabasePrefix = "OVServerArchiveDB ";

struct TTableEntry {
  const char* Text;
  const char* File;
};
constexpr TTableEntry kMainTables[] = {
    {"Incoming Fax Data", "ovsrecv.ovdata"},    {"Outgoing Fax Data", "ovssent.ovdata"},
    {"Pending Jobs Data", "jobs.ovdata"},       {"Job Details Data", "jobdetails.ovdata"},
    {"Fax Rejects Data", "rejects.ovdata"},     {"Client Stats Data", "ovstats.ovdata"},
    {"Caller Id Data", "callerid.ovdata"},      {"iFax Data", "iFaxJobs.ovdata"},
    {"iFax Request Log", "Table_iFaxLog.ovdata"}, {"Memo Data", "ovsrecvmemo.ovdata"},
    {"Client Obj Data", "clientobj.ovdata"},    {"Fail Data", "Table_FailTable.ovdata"},
    {"Client Data", "clients.ovdata"},
};

// Both sides get a trailing separator first, so a folder written with one equals the same folder
// written without.
bool SameFolder(const std::string& a, const std::string& b) {
  return platform::SameTextCp1252(foundation::IncludeBackslash(a), foundation::IncludeBackslash(b));
}

// The folder with its trailing separator, and the file name.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  // "/data/jobs.ovdata" gives "/data/" and "jobs.ovdata"; a bare "jobs.ovdata" gives an empty
  // folder and the whole text as the name.
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

}  // namespace

std::vector<TRepairGroup> RepairTableTree(const std::vector<TRepairArchive>& archives) {
  std::vector<TRepairGroup> tree;
  const std::string data = foundation::IncludeBackslash(foundation::GetDataPath());
  // This reference points into the vector, so the main leaves must be added before the next
  // push_back, which may move the elements and leave it dangling.
  TRepairGroup& main = tree.emplace_back(TRepairGroup{"Main Database", {}});
  for (const TTableEntry& t : kMainTables) main.Leaves.push_back({t.Text, data + t.File, "", true});
  const std::string failover = foundation::IncludeBackslash(foundation::GetFailoverPath());
  tree.push_back({"FailOver Database",
                  {{"Incoming Fax Data", failover + "ovsrecv.ovdata", "", true},
                   {"Outgoing Fax Data", failover + "ovssent.ovdata", "", true}}});
  TRepairGroup archived{"Archives", {}};
  for (const TRepairArchive& a : archives) {
    if (a.Folder.empty() || !foundation::FolderExists(a.Folder)) continue;
    const std::string folder = foundation::IncludeBackslash(a.Folder);
    // One leaf stands for both tables of an archive, so they are chosen together.
    archived.Leaves.push_back({a.Name, folder + "RecvArchive.ovdata", folder + "SentArchive.ovdata", false});
  }
  if (!archived.Leaves.empty()) tree.push_back(std::move(archived));
  return tree;
}

TDatabaseRepair::TDatabaseRepair(std::vector<TRepairArchive> archives) : archives_(std::move(archives)) {}
// Defined here and not in the header, because unique_ptr needs the complete session and query
// types to delete them and the header only declares them forward.
TDatabaseRepair::~TDatabaseRepair() = default;

std::string TDatabaseRepair::DatabaseOfFolder(const std::string& folder) const {
  // Until Begin has made the session, and on any session that is not remote, the folder itself is
  // the database.
  if (!session_ || session_->SessionType() != stRemote) return folder;
  if (SameFolder(folder, foundation::GetDataPath())) return kServerDatabaseName;
  if (SameFolder(folder, foundation::GetFailoverPath())) return kFailoverDatabase;
  // The first archive with a matching folder wins. The prefix ends in a space, so an archive named
  // "2019" becomes "OVServerArchiveDB 2019". A folder that matches nothing is returned unchanged.
  for (const TRepairArchive& a : archives_)
    if (SameFolder(folder, a.Folder)) return kArchiveDatabasePrefix + a.Name;
  return folder;
}

void TDatabaseRepair::Begin() {
  // Later passes reuse the same session and query.
  if (session_) return;
  session_ = std::make_unique<TOVDBSession>();
  session_->SetAutoSessionName(true);
  OpenDBSession(*session_, false);
  query_ = std::make_unique<TOVDBQuery>();
  // The query finds its session by name, so the name is read only after the session has been set
  // up and opened.
  query_->SetSessionName(session_->SessionName());
  // The handlers hold a raw this pointer. That works because the object cannot be copied and owns
  // the query, so the query never outlives it.
  query_->OnRepairProgress = [this](TOVDBQuery&, const std::string&, uint16_t percent) {
    if (OnProgress) OnProgress(percent);
  };
  query_->OnOptimizeProgress = [this](TOVDBQuery&, uint16_t percent) {
    if (OnProgress) OnProgress(percent);
  };
  query_->OnRepairLog = [this](TOVDBQuery&, const std::string& line) {
    if (OnLog) OnLog(line);
  };
}

// Needs Begin to have run. Engine exceptions are left to the calling pass, which decides whether
// to go on.
void TDatabaseRepair::Run(const std::string& file, const std::string& statement, const std::string& tail) {
  if (OnProgress) OnProgress(0);
  query_->Close();
  query_->SQL.Clear();
  // The folder selects the database and only the file name goes into the statement, so one query
  // can serve tables from different folders.
  const auto [folder, name] = SplitPath(file);
  query_->SetDatabaseName(DatabaseOfFolder(folder));
  TSqlText sql;
  sql.Line(statement + " " + SqlTable(name) + " " + tail);
  sql.ApplyTo(query_->SQL);
  query_->Prepare();
  query_->ExecSQL();
}

void TDatabaseRepair::RepairPass(const std::vector<std::string>& files) {
  Begin();
  for (const std::string& file : files) {
    const std::string name = SplitPath(file).second;
    if (OnTable) OnTable("Repairing: " + name, name);
    // The try covers a single table, so one failure does not cost the rest their repair. Begin
    // stands outside it: a session that cannot be opened ends the whole pass.
    try {
      Run(file, "REPAIR TABLE", "FORCEINDEXREBUILD");
    } catch (const std::exception& e) {
      if (OnLog) OnLog("Repair of Table: " + name + " failed, OVDBError: " + e.what());
    }
  }
}

void TDatabaseRepair::OptimizePass(const std::vector<std::string>& files) {
  Begin();
  for (const std::string& file : files) {
    const std::string name = SplitPath(file).second;
    if (OnLog) OnLog("Optimize " + name + " Started at: " + platform::FormatDateTime("hh:mm:ss.zzz", platform::Now()));
    if (OnTable) OnTable("Optimizing: " + name, name);
    // Nothing is caught here, so a table that fails has a "Started" line in the log but no
    // "Finished" line.
    Run(file, "OPTIMIZE TABLE", "NOBACKUP");
    if (OnLog) OnLog("Optimize " + name + " Finished at: " + platform::FormatDateTime("hh:mm:ss.zzz", platform::Now()));
  }
}

}  // namespace ov::datastore
