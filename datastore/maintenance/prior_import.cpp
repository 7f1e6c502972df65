/*
 * Brings the tables of a prior version into the live database by way of an import folder.
 * ImportDataItem drives one plan row through three steps: copy the old files under the new
 * extensions, run UPGRADE TABLE on the copy, then insert its rows into the live table. Only copies
 * are upgraded or changed, so the prior files are just read. Statements that alter a copy use the
 * import folder as their database; those that write live tables use the data folder and name the
 * copy by its full quoted path. The destructor empties the import folder.
 */
#include "datastore/maintenance/prior_import.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "datastore/access/sql_text.h"
#include "dbengine/components/engine/session.h"
#include "dbengine/components/query/query.h"
#include "foundation/settings/modem_settings.h"
#include "foundation/state/stats_statements.h"
#include "foundation/texts/result_texts.h"
#include "foundation/utils/path_utils.h"
#include "foundation/utils/text_utils.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace ov::datastore {

namespace fs = std::filesystem;
using namespace dbengine;

namespace {

// Each of these lists serves both the INSERT and the SELECT of its import, so values pair up by
// position and a column added here must exist in the upgraded copy as well as in the live table.
const foundation::TextArray kJobColumns = {
    "JOB_SUBMITTER", "JOB_DATESUBMITTED", "JOB_TIMESUBMITTED", "JOB_DATETOSEND", "JOB_TIMETOSEND",
    "JOB_SENDTO", "JOB_FAXPHONE", "JOB_PAGESINFAX", "JOB_COVERACTION", "JOB_COVERMESSAGE",
    "JOB_COVERTITLE", "JOB_OVXBLOB", "JOB_SENDIMMEDIATELY", "JOB_RETURNFAXNUMBER", "JOB_ISCOVERONLY",
    "JOB_COVERBLOB", "JOB_SUBMITTERCOMPUTERNAME", "JOB_COVERFROMCOMPANY", "JOB_COVERTOCOMPANY", "JOB_OMITHEADER",
    "JOB_MEMO", "JOB_COMPANY", "JOB_BILLCODE", "JOB_ONHOLD", "JOB_RAJOB", "JOB_CUSTOMHEADER"};
// The auto-increment key RF_INDEX is not listed, so old keys are not carried over and cannot
// collide with live ones. The same holds for FS_INDEX in the sent list.
const foundation::TextArray kReceivedColumns = {
    "RF_DATERECV", "RF_TIMERECV", "RF_RECVFROM", "RF_OVXBLOB", "RF_PAGESINFAX",
    "RF_RESULT", "RF_DURATION", "RF_STATUS", "RF_FWD2EMAILLASTDATETIME", "RF_FWD2EMAIL",
    "RF_FWD2EMAILRESULT", "RF_MODEMRECEIVER", "RF_READBY", "RF_LOG", "FOLDER"};
const foundation::TextArray kSentColumns = {
    "FS_DATESENT", "FS_TIMESENT", "FS_SENTTO", "FS_FAXNUMBER", "FS_SENTFROM", "FS_OVXBLOB", "FS_RESULT",
    "FS_DURATION", "FS_PAGESINFAX", "FS_RETRIEVEDBYSUBMITTER", "FS_WHENRETRIEVED", "FS_SUBMITTERCOMPUTERNAME",
    "FF_FORWARDED", "FS_RECEIPT", "FS_BILLCODE", "FS_COMPANY", "FS_MEMO", "FS_MODEMSENDER", "FS_LOG", "FOLDER",
    "FS_RAJOB"};
const foundation::TextArray kRejectColumns = {"RJ_DATE", "RJ_TIME", "RJ_CSID"};

constexpr int kCountedModems = 32;

// "ovsrecv.dat" becomes "ovsrecv", to which the new extension is then added.
std::string Stem(std::string_view file) { return fs::path(std::string(file)).stem().string(); }

std::string Quote(const std::string& path) {
  // A double quote inside the path would end the quoted table name early and change the statement,
  // so it is refused.
  if (path.find('"') != std::string::npos) throw std::invalid_argument("A table path holds a double quote: " + path);
  return "\"" + path + "\"";
}

// A local session and a query on it, freed together.
struct TLocalQuery {
  // The session is configured before it is activated, and the query is attached by name
  // afterwards. Query is declared after Session and is therefore destroyed first, while its
  // session still exists.
  explicit TLocalQuery(const std::string& database) {
    Session.SetAutoSessionName(true);
    Session.SetSessionType(stLocal);
    Session.SetForceBufferFlush(true);
    Session.SetActive(true);
    Query.SetSessionName(Session.SessionName());
    Query.SetDatabaseName(database);
  }
  TOVDBSession Session;
  TOVDBQuery Query;
};

// The error text is written only on failure, so a later success does not wipe an earlier message.
bool CopyOne(const std::string& from, const std::string& to, std::string& error) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) error = ec.message();
  return !ec;
}

}  // namespace

std::string DefaultImportFolder() {
  return (fs::path(foundation::GetLocalAppDataFolder()) / "Orvane Fax Server Version 3" / "Data" / "Import").string();
}

bool HoldsPriorVersionData(std::string_view folder) {
  const fs::path dir{std::string(folder)};
  for (const char* name : {"ovsrecv.dat", "ovsrecv.idx", "ovsrecv.blb"})
    if (!fs::is_regular_file(dir / name)) return false;
  // The data, index and BLOB files must all be there; one missing file means the folder does not
  // qualify.
  return true;
}

TPriorVersionImport::TPriorVersionImport(std::string importFolder) : importFolder_(std::move(importFolder)) {
  std::error_code ec;
  // Failures go to ec instead of being thrown, so the object can still be constructed; a folder
  // that could not be made shows up later as a failed copy.
  fs::create_directories(importFolder_, ec);
  // Copies of the old tables may hold faxes and passwords.
  fs::permissions(importFolder_, fs::perms::owner_all, fs::perm_options::replace, ec);
}

TPriorVersionImport::~TPriorVersionImport() {
  // An exception leaving a destructor would end the program, so a failed clean-up is swallowed.
  try {
    foundation::EmptyFolder(importFolder_);
  } catch (...) {
  }
}

std::string TPriorVersionImport::CopyPath(std::string_view priorFile, std::string_view ext) const {
  return (fs::path(importFolder_) / (Stem(priorFile) + std::string(ext))).string();
}

std::string TPriorVersionImport::QuotedCopy(std::string_view priorFile) const { return Quote(CopyPath(priorFile)); }

void TPriorVersionImport::StatusLine(const std::string& text) const {
  if (OnStatusLine) OnStatusLine(text);
}

// Reads from PriorDataFolder, not from a plan row's SourcePath. The data file is required, while
// the index and BLOB files are copied only if they exist.
bool TPriorVersionImport::CopyPriorTable(std::string_view priorFile) {
  const fs::path source = fs::path(PriorDataFolder) / std::string(priorFile);
  std::string error;
  bool ok = CopyOne(source.string(), CopyPath(priorFile), error);
  for (const auto& [from, to] : {std::pair{".idx", ".ovidx"}, std::pair{".blb", ".ovblb"}}) {
    fs::path other = source;
    other.replace_extension(from);
    // The copy stands to the left of &&, so it is still attempted after an earlier failure, while
    // the result stays false.
    if (fs::exists(other)) ok = CopyOne(other.string(), CopyPath(priorFile, to), error) && ok;
  }
  return ok;
}

bool TPriorVersionImport::UpgradePriorTable(std::string_view priorFile) {
  // A missing copy answers false without touching LastUpgradeError, which changes only when the
  // engine refuses the upgrade.
  if (!fs::exists(CopyPath(priorFile))) return false;
  try {
    Execute({"UPGRADE TABLE " + QuotedCopy(priorFile)}, importFolder_);
    return true;
  } catch (const std::exception& e) {
    LastUpgradeError = e.what();
    return false;
  }
}

// Runs the lines as one statement on a session that lasts only for this call and returns the rows
// affected. An empty database means the live data folder. Engine exceptions reach the caller.
int32_t TPriorVersionImport::Execute(const std::vector<std::string>& lines, const std::string& database) {
  TLocalQuery q(database.empty() ? foundation::GetDataPath() : database);
  for (const std::string& line : lines) q.Query.SQL.Add(line);
  q.Query.OnUpgradeProgress = [this](TOVDBQuery&, const std::string&, uint16_t percent) {
    if (OnProgress) OnProgress(percent);
  };
  q.Query.OnQueryProgress = [this](TOVDBQuery&, uint16_t percent, bool&) {
    if (OnProgress) OnProgress(percent);
  };
  q.Query.ExecSQL();
  return q.Query.RowsAffected();
}

// The callback gets the row's number from 1 and the total: three rows give (1, 3), (2, 3) and (3,
// 3). It works on the open query and must not move its cursor, or rows are skipped.
void TPriorVersionImport::ForEachRow(std::string_view priorFile, const std::string& tail,
                                     const std::function<void(TOVDBQuery&, int, int)>& each) {
  TLocalQuery q(importFolder_);
  q.Query.SQL.Add("SELECT * FROM " + QuotedCopy(priorFile));
  if (!tail.empty()) q.Query.SQL.Add(tail);
  q.Query.Open();
  const int count = q.Query.RecordCount();
  int done = 0;
  for (; !q.Query.Eof(); q.Query.Next()) each(q.Query, ++done, count);
}

bool TPriorVersionImport::CopyTableAtNode(TImportPlanRow& row) {
  row.SetStatus("Copying...");
  const std::string source = (fs::path(row.SourcePath) / row.File).string();
  const std::string target = CopyPath(row.File);
  bool ok = false;
  if (fs::exists(source)) {
    StatusLine("Copying " + source + " to " + target);
    std::string error;
    fs::path index = source, blobs = source;
    index.replace_extension(".idx");
    blobs.replace_extension(".blb");
    // The index file is required here, and a BLOB file only if the source has one. The chain stops
    // at the first failure, so the error shown belongs to the file that failed.
    ok = CopyOne(source, target, error) && CopyOne(index.string(), CopyPath(row.File, ".ovidx"), error) &&
         (!fs::exists(blobs) || CopyOne(blobs.string(), CopyPath(row.File, ".ovblb"), error));
    if (ok) {
      row.SetStatus("Copy Complete");
      StatusLine(source + " Copy Complete");
    } else {
      row.SetStatus("Copy Fail: " + error);
    }
  }
  StatusLine("");
  return ok;
}

bool TPriorVersionImport::UpgradeTableAtNode(TImportPlanRow& row) {
  row.SetStatus("Upgrading Table...");
  StatusLine("Upgrading Table: " + row.Item);
  try {
    Execute({"UPGRADE TABLE " + QuotedCopy(row.File)}, importFolder_);
    row.SetStatus("Table Upgraded");
    return true;
  } catch (const std::exception& e) {
    // The failure is recorded here and answered with false, so ImportDataItem stops without
    // overwriting the row's status.
    LastUpgradeError = e.what();
    row.SetStatus(std::string("Fail: ") + e.what());
    return false;
  }
}

std::string TPriorVersionImport::DateCondition(const char* column) const {
  // An empty result adds a blank line to the statement, which leaves the SELECT unfiltered.
  if (ImportAll) return {};
  // The comparison is strict: with ImportAfter at 1 March, rows dated 1 March stay out and 2 March
  // is the first day taken.
  return std::string("WHERE ") + column + " > " + foundation::SqlDate(ImportAfter);
}

// Takes every job in the copy, with no date condition. An engine error becomes the row's status
// here and does not reach ImportDataItem.
bool TPriorVersionImport::ImportJobs(TImportPlanRow& row, int32_t& total) {
  const std::string columns = foundation::JoinWithCommas(kJobColumns);
  try {
    total += Execute({"INSERT INTO " + Quote("jobs.ovdata") + " (" + columns + ")",
                      "SELECT " + columns + " FROM " + QuotedCopy(row.File), "COMMIT INTERVAL 100 FLUSH"});
    return true;
  } catch (const std::exception& e) {
    row.SetStatus(std::string("Import Failed [in ImportJobs]: ") + e.what());
    return false;
  }
}

// Runs its statements in a fixed order: correct the result text in the copy, insert into the live
// table, then merge the folders there. It catches nothing, so a failure part-way leaves the
// finished statements in place and is reported by ImportDataItem.
bool TPriorVersionImport::ImportFaxes(TImportPlanRow& row, bool received, int32_t& total) {
  const char* result = received ? "RF_RESULT" : "FS_RESULT";
  const std::string copy = QuotedCopy(row.File);
  const std::string live = Quote(received ? "ovsrecv.ovdata" : "ovssent.ovdata");
  const std::string columns = foundation::JoinWithCommas(received ? kReceivedColumns : kSentColumns);
  // Done on the copy before the INSERT, so the live table receives the current wording for this
  // result. LOWER makes the match ignore case.
  total += Execute({"UPDATE " + copy,
                    std::string("SET ") + result + "=" + SqlString(foundation::FaxResultText(-6006, received)),
                    std::string("WHERE LOWER(") + result + ")='fatal time out'", "COMMIT INTERVAL 100 FLUSH"},
                   importFolder_);
  total += Execute({"INSERT INTO " + live + " (" + columns + ")", "SELECT " + columns + " FROM " + copy,
                    DateCondition(received ? "RF_DATERECV" : "FS_DATESENT"), "COMMIT INTERVAL 100 FLUSH"});
  // Rows from the separate incoming or outgoing trash go into the single 'Trash' folder. The
  // condition looks only at FOLDER, so it covers the whole live table and not just the rows
  // inserted above.
  total += Execute({"UPDATE " + live, "SET FOLDER='Trash'",
                    std::string("WHERE FOLDER=") + SqlString(received ? "Trash\\Incoming" : "Trash\\Outgoing"),
                    "COMMIT INTERVAL 100 FLUSH"});
  // Counts come from the whole copy, so ImportAfter does not narrow them.
  WriteModemCounters(row.File, received);
  return true;
}

void TPriorVersionImport::WriteModemCounters(std::string_view priorFile, bool received) {
  const char* modem = received ? "RF_MODEMRECEIVER" : "FS_MODEMSENDER";
  const char* result = received ? "RF_RESULT" : "FS_RESULT";
  // One slot more than the number of modems lets a modem number index directly; slot 0 stays
  // unused.
  std::array<int32_t, kCountedModems + 1> good{}, bad{};
  {
    TLocalQuery q(importFolder_);
    q.Query.SQL.Add(std::string("SELECT ") + modem + "," + result + " FROM " + QuotedCopy(priorFile));
    q.Query.SQL.Add(std::string("WHERE (") + modem + " <> NULL) AND (" + modem + " > 0)");
    q.Query.Open();
    for (; !q.Query.Eof(); q.Query.Next()) {
      const int32_t n = q.Query.FieldByName(modem).AsInteger();
      // A number above 32 would index past the arrays, so such rows are left out of the counts.
      if (n < 1 || n > kCountedModems) continue;
      // Only "ok", in any case, counts as a success; every other result, an empty one included,
      // counts as an error.
      if (platform::LowerCp1252(q.Query.FieldByName(result).AsString()) == "ok")
        ++good[static_cast<size_t>(n)];
      else
        ++bad[static_cast<size_t>(n)];
    }
  }
  platform::Registry reg;
  for (int n = 1; n <= kCountedModems; ++n) {
    char key[32];
    std::snprintf(key, sizeof key, "\\Modems\\Modem %d", n);
    // Modems whose key cannot be opened are skipped. For the others the counts replace the stored
    // values, so a modem without faxes in the copy gets 0.
    if (!reg.OpenKey(std::string(foundation::RegistryRoot) + key, false)) continue;
    reg.WriteInteger(received ? "Received Fax Count" : "Sent Fax Count", good[static_cast<size_t>(n)]);
    reg.WriteInteger(received ? "Received Fax Error Count" : "Sent Fax Error Count", bad[static_cast<size_t>(n)]);
    reg.CloseKey();
  }
}

bool TPriorVersionImport::ImportRejects(TImportPlanRow& row, int32_t& total) {
  // This fresh copy overwrites the one ImportDataItem has already upgraded, which is why the
  // upgrade has to be repeated before the rows are read.
  if (!CopyPriorTable(row.File)) {
    row.SetStatus("Reject Table Copy Failed");
    return false;
  }
  row.SetStatus("Reject Table Copied");
  if (!UpgradePriorTable(row.File)) {
    row.SetStatus("Reject Table Upgrade Failed");
    return false;
  }
  row.SetStatus("Reject Table Upgraded");
  const std::string columns = foundation::JoinWithCommas(kRejectColumns);
  total += Execute({"INSERT INTO " + Quote("rejects.ovdata") + " (" + columns + ")",
                    "SELECT " + columns + " FROM " + QuotedCopy(row.File), DateCondition("RJ_DATE"),
                    "COMMIT INTERVAL 100 FLUSH"});
  return true;
}

bool TPriorVersionImport::ImportStats(TImportPlanRow& row) {
  if (!CopyPriorTable(row.File) || !UpgradePriorTable(row.File)) return false;
  // All rows are read into memory first, so the session on the copy is closed before the live
  // table is written.
  std::vector<TStatsRecord> stats;
  {
    TLocalQuery q(importFolder_);
    q.Query.SQL.Add("SELECT * FROM " + QuotedCopy(row.File));
    q.Query.Open();
    for (; !q.Query.Eof(); q.Query.Next()) {
      TStatsRecord r;
      r.MachineName = q.Query.FieldByName("STATS_MACHINENAME").AsString();
      r.SubmittedBy = q.Query.FieldByName("STATS_SUBMITTEDBY").AsString();
      r.LastFaxDate = q.Query.FieldByName("STATS_LASTFAXDATE").AsDateTime();
      r.LastFaxTime = q.Query.FieldByName("STATS_LASTFAXTIME").AsDateTime();
      r.FaxesSubmitted = q.Query.FieldByName("STATS_FAXESSUBMITTED").AsInteger();
      stats.push_back(std::move(r));
    }
  }
  // Adds to an existing row or else inserts a new one. If a machine has 10 faxes in the live table
  // and 5 in the copy, it ends with 15; a machine not yet there is inserted with 5. Each record
  // has its own error handling, so one that fails does not stop the others.
  for (const TStatsRecord& r : stats) {
    try {
      TLocalQuery q(foundation::GetDataPath());
      q.Query.SQL.Add("UPDATE " + Quote("ovstats.ovdata"));
      q.Query.SQL.Add("SET STATS_FAXESSUBMITTED=STATS_FAXESSUBMITTED + :pNum");
      // Matched by machine name alone; an existing row keeps its own submitter and last fax date
      // and time.
      q.Query.SQL.Add("WHERE STATS_MACHINENAME=:pName");
      q.Query.SQL.Add("COMMIT INTERVAL 1 FLUSH");
      q.Query.ParamByName("pNum").SetAsInteger(r.FaxesSubmitted);
      q.Query.ParamByName("pName").SetAsString(r.MachineName);
      q.Query.ExecSQL();
      // No row changed, or an exception above, leads on to the INSERT.
      if (q.Query.RowsAffected() > 0) continue;
    } catch (const std::exception&) {
    }
    try {
      TLocalQuery q(foundation::GetDataPath());
      q.Query.SQL.Add("INSERT INTO " + Quote("ovstats.ovdata"));
      // There is no column list, so the values must follow the column order of the live table.
      q.Query.SQL.Add("VALUES(:pName,:pSubmit,:pNum,:pPercent,:pDate,:pTime)");
      q.Query.SQL.Add("COMMIT INTERVAL 1 FLUSH");
      q.Query.ParamByName("pName").SetAsString(r.MachineName);
      q.Query.ParamByName("pSubmit").SetAsString(r.SubmittedBy);
      q.Query.ParamByName("pNum").SetAsInteger(r.FaxesSubmitted);
      q.Query.ParamByName("pPercent").SetAsFloat(0);
      q.Query.ParamByName("pDate").SetAsDate(r.LastFaxDate);
      q.Query.ParamByName("pTime").SetAsTime(r.LastFaxTime);
      q.Query.ExecSQL();
    } catch (const std::exception&) {
    }
  }
  // Inserted rows carry a percentage of 0 and updated ones their old figure, so the percentages
  // are refreshed once all totals are in.
  foundation::UpdateClientStatsPercentages();
  return true;
}

bool TPriorVersionImport::ImportTableAtNode(TImportPlanRow& row) {
  StatusLine("Importing " + row.Item);
  row.SetStatus("Importing...");
  StatusLine("Importing " + CopyPath(row.File) + "...");
  int32_t total = 0;
  bool ok = false;
  // The statistics import keeps no record total, so it turns this off and neither shows a count
  // nor sets DataImported.
  bool counted = true;
  if (row.Item == kPendingJobsItem) {
    ok = ImportJobs(row, total);
  } else if (row.Item == kIncomingItem || row.Item == kOutgoingItem) {
    ok = ImportFaxes(row, row.Item == kIncomingItem, total);
  } else if (row.Item == kRejectsItem) {
    ok = ImportRejects(row, total);
  } else if (row.Item == kStatsItem) {
    ok = ImportStats(row);
    counted = false;
  }
  if (ok && counted) {
    row.SetStatus("Import Complete (" + std::to_string(total) + " Records)");
    if (total > 0) DataImported = true;
  }
  // An item that matches none of the names leaves ok false and imports nothing.
  return ok;
}

void TPriorVersionImport::ImportDataItem(TImportPlanRow& row, bool ticked) {
  if (!ticked) {
    row.SetStatus("Not Selected");
    return;
  }
  // Names the step in progress, so the handler below can say where an exception came from.
  const char* step = "CopyTableAtNode";
  try {
    // A step that answers false has ended the import for this row, and the status it left stands.
    // Later steps rely on the files the earlier ones produced, so the order is fixed.
    if (!CopyTableAtNode(row)) return;
    step = "UpgradeTableAtNode";
    if (!UpgradeTableAtNode(row)) return;
    step = "ImportTableAtNode";
    if (ImportTableAtNode(row)) row.SetStatus("Import Complete");
  } catch (const std::exception& e) {
    row.SetStatus(std::string("Import Failed [in ") + step + "]: " + e.what());
  }
}

}  // namespace ov::datastore
