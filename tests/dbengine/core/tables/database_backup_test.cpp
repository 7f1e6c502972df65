// Backup, backup information and restore of a local database: round trips
// plain and compressed, restoring some tables of a backup, the file layout
// checked by a decoder written in Python from the layout alone, the error
// lines and what a failure leaves behind, crafted backup files, the locks
// another process sees while a backup or restore runs, and the confinement
// of the file names a server-side session is given.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "dbengine/core/engine/crypto.h"
#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/client_file_paths.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/tables/lock_file_layout.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/core/text/field_types.h"
#include "platform/format.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/dbengine/core/tables/table_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

namespace fs = std::filesystem;
using test::ErrorOf;

// Builds the layout shared by the test tables. The BLOB column is what gives a table its third
// file: with it a table has .dat, .idx and .blb, without it only .dat and .idx, so the flag also
// decides how many parts a backup entry has.
TOVDBTableDefinition Definition(bool withBlob) {
  TOVDBTableDefinition d;
  d.Description = "backup test";
  d.Fields = {test::Column(1, "ID", FIELD_INTEGER, 0, 25), test::Column(2, "Name", FIELD_STRING, 20, 30)};
  if (withBlob) d.Fields.push_back(test::Column(3, "Note", FIELD_BLOB, 0, 52));
  return d;
}

// 14 March 2026 15:09:26.
const double kClockTime = platform::EncodeDateTime({2026, 3, 14, 15, 9, 26, 0});

// Little-endian pieces of a hand-made backup file.
std::string Int32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// Copies the eight bytes as they lie in memory, so the result is little-endian only on a
// little-endian machine. The time field also goes through here, once its double has been turned
// into raw bits.
std::string Int64(int64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
// One length byte followed by the characters, with no terminator: "none" becomes 04 and four
// letters, five bytes in all. The length must stay at 255 or below, since a longer text would wrap
// the byte.
std::string Short(const std::string& s) { return std::string(1, static_cast<char>(s.size())) + s; }
std::string Digest(const TOVDBDigest& d) { return std::string(reinterpret_cast<const char*>(d.data()), 16); }

// Gives each test a fresh folder with one local session and one database on it. The backup clock
// is fixed and the log lines are collected in log_, so whole log texts can be compared, times
// included.
class DatabaseBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = engine_.CreateSession();
    db_ = session_->OpenDatabase("", tmp_.path(), false, false, false);
    // With a fixed clock the header time and the start and completion lines are predictable;
    // TimeText formats the same value for the expected lines.
    db_->SetBackupClock([] { return kClockTime; });
    // The handler writes into the fixture itself, so a test that installs its own log handler has
    // to append to log_ too if it still wants to read the lines there.
    db_->SetLogHandler(nullptr, [this](void*, const std::string& text) { log_.push_back(text); });
  }
  // The reverse of SetUp: the database is closed through its session before that session is
  // removed. The engine settings and the server flag that some tests change go back to their
  // defaults last.
  void TearDown() override {
    session_->CloseDatabase(db_, false);
    engine_.RemoveSession(session_);
    engine_.Settings = TOVDBEngineSettings();
    engine_.IsServerEngine = false;
  }

  std::string Path(const std::string& name) const { return tmp_ / name; }
  std::string Bytes(const std::string& name) const { return test::ReadFile(Path(name)); }

  // A closed table with Records records (and a BLOB file when WithBlob).
  void MakeTable(const std::string& name, int records, bool withBlob = false) {
    TOVDBTableManager* t = db_->CreateTableFiles(name, false, Definition(withBlob));
    AppendRecords(*t, 1, records);
    db_->CloseTable(t, false, false);
  }
  // Grows a table so that its files differ from the backed-up ones. The record count is read after
  // the lock refresh, and new IDs continue from it: 1500 records plus 700 more gives IDs 1501 to
  // 2200.
  void AddRecords(const std::string& name, int records) {
    TOVDBTableManager* t = db_->OpenTable(name, name, true, false, false, false, false);
    t->WriteLockRefresh();
    AppendRecords(*t, t->RecordCount() + 1, records);
    t->WriteUnlock();
    db_->CloseTable(t, false, false);
  }
  // Appends the IDs first to first + count - 1. It takes no lock itself; AddRecords holds the
  // write lock around it.
  static void AppendRecords(TOVDBTableManager& t, int32_t first, int count) {
    for (int32_t id = first; id < first + count; ++id) test::AppendIdRecord(t, id);
    // Data and index are forced out because Bytes and Folder read the files directly, past the
    // table manager, and would otherwise compare files that lack the new records.
    t.FlushBuffers({.ForceData = true, .ForceIndex = true});
  }
  // Every file of the folder with its bytes; of the lock file its list, not
  // the change sequences that every write lock moves.
  std::map<std::string, std::string> Folder() const {
    // Keyed by plain file name and not recursive: files in subfolders do not appear, so a test
    // that cares about a subfolder has to look there itself.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      if (e.is_regular_file()) out[e.path().filename().string()] = test::ReadFile(e.path().string());
    // The minimum keeps resize from lengthening a lock file that is shorter than the offset, which
    // would add zero bytes that are not in the file.
    if (auto it = out.find("ovdb.lck"); it != out.end())
      it->second.resize(std::min<size_t>(it->second.size(), kSequenceAreaOffset));
    return out;
  }
  // The argument is a log_.size() taken before the call under test, so the result holds just the
  // lines that call produced. It is a copy and stays valid when log_ grows.
  std::vector<std::string> LogSince(size_t from) const {
    return std::vector<std::string>(log_.begin() + static_cast<std::ptrdiff_t>(from), log_.end());
  }
  std::string Database() const { return db_->GetDatabaseName(); }
  // The names of the files whose bytes differ, or that only one side has.
  static std::vector<std::string> Changed(const std::map<std::string, std::string>& a,
                                          const std::map<std::string, std::string>& b) {
    // The first pass reports names that differ or are missing in b, the second only names missing
    // in a, so no name comes out twice. An empty result means that both snapshots hold the same
    // files with the same bytes.
    std::vector<std::string> out;
    for (const auto& [name, bytes] : a)
      if (!b.count(name) || b.at(name) != bytes) out.push_back(name);
    for (const auto& [name, bytes] : b)
      if (!a.count(name)) out.push_back(name);
    return out;
  }
  static std::string TimeText() { return platform::FormatDateTime("ddddd tt", kClockTime); }

  TOVDBEngineManager engine_;
  test::TempDir tmp_;
  // Both pointers are set in SetUp and given back in TearDown; tests that open further sessions or
  // databases close those themselves.
  TOVDBSessionManager* session_ = nullptr;
  TOVDBDatabaseManager* db_ = nullptr;
  std::vector<std::string> log_;
};

// Damages both tables after the backup, restores them and compares each file with the snapshot
// taken before the first pass. The second pass backs up the files that the first one restored, so
// an inexact plain restore would show again at level 6.
TEST_F(DatabaseBackupTest, TwoTablesComeBackIdenticalPlainAndCompressed) {
  MakeTable("orders", 1500, true);
  MakeTable("items", 40);
  const auto original = Folder();
  for (int level : {0, 6}) {
    SCOPED_TRACE(level);
    ASSERT_TRUE(db_->Backup(Path("all.bak"), "nightly", false, false, {"orders", "items"}, static_cast<uint8_t>(level))) << log_.back();
    // Three kinds of damage: orders grows to 2200 records, items loses its index file, and the
    // data file of items is cut to 10 bytes. The restore therefore cannot depend on the old files
    // being present or readable.
    AddRecords("orders", 700);
    fs::remove(Path("items.idx"));
    std::filesystem::resize_file(Path("items.dat"), 10);
    // The requested names differ from the stored ones in case and by an extension, and must still
    // find orders and items.
    ASSERT_TRUE(db_->Restore(Path("all.bak"), {"ORDERS", "items.dat"}, false, false)) << log_.back();
    for (const char* f : {"orders.dat", "orders.idx", "orders.blb", "items.dat", "items.idx"})
      EXPECT_EQ(test::FirstDifference(Bytes(f), original.at(f)), -1) << f;
    std::string description;
    double time = 0;
    // The list starts with an entry so that the comparison below also proves that GetBackupInfo
    // replaces the caller's list instead of appending to it.
    std::vector<std::string> names{"stale"};
    ASSERT_TRUE(db_->GetBackupInfo(Path("all.bak"), description, time, names));
    EXPECT_EQ(description, "nightly");
    EXPECT_EQ(time, kClockTime);
    // The names come back in backup order, as given to Backup and without file extensions.
    EXPECT_EQ(names, (std::vector<std::string>{"orders", "items"}));
  }
  // A restored table opens and reads as before.
  TOVDBTableManager* t = db_->OpenTable("orders", "orders", true, false, false, false, false);
  EXPECT_EQ(t->RecordCount(), 1500);
  db_->CloseTable(t, false, false);
}

// A restore reads the entries in file order, so tables that were not requested must be skipped by
// exactly their stored length, plain or compressed. One byte off and the next entry would be read
// from the wrong place.
TEST_F(DatabaseBackupTest, OneTableOfThreeIsRestoredTheOthersSkippedExactly) {
  MakeTable("alpha", 900, true);
  MakeTable("beta", 1200, true);
  MakeTable("gamma", 30);
  for (int level : {0, 6}) {
    SCOPED_TRACE(level);
    ASSERT_TRUE(db_->Backup(Path("three.bak"), "", false, false, {"alpha", "beta", "gamma"},
                            static_cast<uint8_t>(level))) << log_.back();
    // Taken anew in each pass, right after that pass's backup. This matters because alpha keeps
    // its 50 extra records from the first pass: it is backed up with 900 records first and with
    // 950 the second time.
    const auto before = Folder();
    // All three tables change, so a restored file must match the first snapshot and a skipped one
    // the second; without the change the two could not be told apart.
    for (const char* t : {"alpha", "beta", "gamma"}) AddRecords(t, 50);
    const auto changed = Folder();
    const size_t from = log_.size();
    ASSERT_TRUE(db_->Restore(Path("three.bak"), {"beta"}, false, false)) << log_.back();
    const auto after = Folder();
    for (const char* f : {"beta.dat", "beta.idx", "beta.blb"}) EXPECT_TRUE(after.at(f) == before.at(f)) << f;
    for (const char* f : {"alpha.dat", "alpha.idx", "alpha.blb", "gamma.dat", "gamma.idx"})
      EXPECT_TRUE(after.at(f) == changed.at(f)) << f;
    // The complete log of the call: skipped tables leave no line, and the sizes are those of the
    // original files, also when the stored copies are compressed.
    const std::vector<std::string> expected = {
        "Restore of database " + Database() + " started at " + TimeText(),
        "Backup file " + Path("three.bak") + " read",
        "Starting restore of table beta",
        "Restoring table beta (data) " + std::to_string(before.at("beta.dat").size()) + " bytes",
        "Restoring table beta (indexes) " + std::to_string(before.at("beta.idx").size()) + " bytes",
        "Restoring table beta (BLOBs) " + std::to_string(before.at("beta.blb").size()) + " bytes",
        "Restore of table beta completed",
        "Restore of database " + Database() + " completed at " + TimeText(),
    };
    EXPECT_EQ(LogSince(from), expected);
    // Restoring the last one skips two entries with BLOB parts.
    ASSERT_TRUE(db_->Restore(Path("three.bak"), {"gamma"}, false, false)) << log_.back();
    // Gamma is the last entry, so its bytes are right only if both alpha and beta, with three
    // parts each, were passed over exactly.
    EXPECT_TRUE(Bytes("gamma.dat") == before.at("gamma.dat"));
    EXPECT_TRUE(Bytes("alpha.dat") == changed.at("alpha.dat"));
  }
}

// Computes from the file sizes which lines the decoder has to print, runs it as a separate process
// on a level 6 backup, and compares both the printed lines and the files it unpacks. Since the
// decoder does not use the engine, a mistake made alike in Backup and Restore would still show.
TEST_F(DatabaseBackupTest, PythonDecoderReadsTheLayoutAndAFullBlockMakesOneChunk) {
  MakeTable("orders", 300, true);
  // The index file padded to exactly one block.
  fs::resize_file(Path("orders.idx"), 65536);
  // A set, because the order in which the decoder lists the files is not part of what is tested.
  std::set<std::string> expectedLines;
  for (const char* f : {"orders.dat", "orders.idx", "orders.blb"}) {
    const size_t size = Bytes(f).size();
    // Rounds up to whole blocks of 65536 bytes: a size of 65536 gives 1 chunk, 65537 gives 2. The
    // loop then lists the uncompressed chunk lengths, for example 65536 and 4464 for a file of
    // 70000 bytes.
    std::string chunks = "chunks " + std::to_string((size + 65535) / 65536);
    for (size_t left = size; left > 0; left -= std::min<size_t>(left, 65536))
      chunks += " " + std::to_string(std::min<size_t>(left, 65536));
    expectedLines.insert(std::string("file ") + f + " " + std::to_string(size) + " " + chunks);
  }
  ASSERT_TRUE(db_->Backup(Path("x.bak"), "seed", false, false, {"orders"}, 6)) << log_.back();
  const std::string out = tmp_ / "decoded";
  fs::create_directory(out);
  // Both macros have to be supplied by the build: the interpreter and the decoder script. The
  // pieces are joined without quoting, so none of the paths may contain a space.
  const std::string command = std::string(OV_PYTHON) + " " + OV_BACKUP_DECODER + " " + Path("x.bak") + " " + out;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> lines;
  std::vector<std::string> header;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    // Lines starting with "file " are compared as a set, the others in the order printed.
    if (l.rfind("file ", 0) == 0)
      lines.insert(l);
    else
      header.push_back(l);
  }
  // pclose waits for the decoder to end and returns its status, so its output files are complete
  // before they are read below. A decoder that stops with an error fails here.
  EXPECT_EQ(::pclose(pipe), 0);
  // Three checksums for one table, because each of its files has its own.
  EXPECT_EQ(header, (std::vector<std::string>{"description seed", "tables 1 orders", "checksums 3"}));
  EXPECT_EQ(lines, expectedLines);
  EXPECT_TRUE(lines.count("file orders.idx 65536 chunks 1 65536")) << "a full block is one chunk, no empty one";
  for (const char* f : {"orders.dat", "orders.idx", "orders.blb"})
    EXPECT_TRUE(test::ReadFile(out + "/" + f) == Bytes(f)) << f;
}

// A backup without tables shows the fixed parts of the format byte by byte. The second half writes
// and reads such backups under different engine signatures, which the header stores as a digest.
TEST_F(DatabaseBackupTest, HeaderAloneWithoutTablesAndTheSignaturesAccepted) {
  ASSERT_TRUE(db_->Backup(Path("empty.bak"), "none", false, false, {}, 6)) << log_.back();
  // The header stores the double's own bits. Passing kClockTime straight to Int64 would convert
  // the number and lose the time of day.
  int64_t timeBits;
  std::memcpy(&timeBits, &kClockTime, 8);
  // The whole file is 61 bytes: signature digest 16, the number 44500 in 8, time 8, description 5,
  // table count 4, then the trailer with a checksum count of 4 bytes and a closing digest of 16.
  // With n files the trailer grows to n * 16 + 20 bytes, the figure that later tests use.
  EXPECT_EQ(Bytes("empty.bak"),
            Digest(Md5OfText(kDefaultEngineSignature)) + Int64(44500) + Int64(timeBits) + Short("none") + Int32(0) +
                Int32(0) + Digest(Md5OfText("OVDB backup checksums")));

  struct Case {
    const char* name;
    const char* writer;  // signature of the engine that made the backup
    const char* reader;
    bool valid;
  };
  // A backup is accepted when it carries the reader's own signature or the default one; a
  // signature that is neither is refused.
  const Case cases[] = {
      {"own signature", "Site A", "Site A", true},
      {"default signature read by another", kDefaultEngineSignature, "Site A", true},
      {"another engine's signature", "Site B", "Site A", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.SetEngineSignature(c.writer);
    ASSERT_TRUE(db_->Backup(Path("sig.bak"), "", false, false, {}, 0)) << log_.back();
    engine_.SetEngineSignature(c.reader);
    std::string description;
    double time;
    std::vector<std::string> names;
    EXPECT_EQ(db_->GetBackupInfo(Path("sig.bak"), description, time, names), c.valid);
    const size_t from = log_.size();
    // An empty table list asks for nothing, so with a valid header the restore succeeds without
    // touching a table. Only the signature decides the outcome here.
    EXPECT_EQ(db_->Restore(Path("sig.bak"), {}, false, false), c.valid);
    if (!c.valid) {
      // Guards the call to back() on the next line, which is undefined on an empty vector.
      ASSERT_FALSE(LogSince(from).empty());
      EXPECT_EQ(LogSince(from).back(), "Error during restore of database " + Database() +
                                           " - OVDB Engine Error # 12036 The table or backup file '" +
                                           Path("sig.bak") + "' is not valid");
    }
  }
  // TearDown resets the settings and the server flag but not the signature, so it is put back
  // here.
  engine_.SetEngineSignature(kDefaultEngineSignature);
}

// The first table is copied before the second is found missing, so the failure comes when the
// backup file already has content. The file must then be deleted, the error logged and the lock
// given up.
TEST_F(DatabaseBackupTest, FailedBackupLogsItsErrorAndLeavesNoFile) {
  MakeTable("orders", 10);
  // A file of the same name exists beforehand. The backup replaces it at the start, so after the
  // failure neither the old content nor a partial new file is there.
  test::WriteFile(Path("old.bak"), "an older backup");
  const size_t from = log_.size();
  EXPECT_FALSE(db_->Backup(Path("old.bak"), "", false, false, {"orders", "missing"}, 0));
  EXPECT_FALSE(fs::exists(Path("old.bak")));
  const std::vector<std::string> log = LogSince(from);
  // The checks below index the log from both ends and need at least the start, created and error
  // lines.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "Backup of database " + Database() + " started at " + TimeText());
  EXPECT_EQ(log[1], "Backup file " + Path("old.bak") + " created");
  EXPECT_EQ(log[log.size() - 2], "Starting backup of table missing");
  // rfind with position 0 tests for a prefix. The text after the error number is left open and is
  // shown only if the check fails.
  EXPECT_EQ(log.back().rfind("Error during backup of database " + Database() + " - OVDB Engine Error # 11010 ", 0),
            0u)
      << log.back();
  // The lock is released: a transaction can start and end.
  db_->StartTransaction(false, nullptr);
  // Reaching this point means that StartTransaction did not raise; a lock left behind by the
  // failed backup would stand in its way.
  db_->Commit(false, true, false);
  // A missing backup: no information, and a restore that says why.
  std::string description;
  double time;
  std::vector<std::string> names;
  EXPECT_FALSE(db_->GetBackupInfo(Path("old.bak"), description, time, names));
  EXPECT_FALSE(db_->Restore(Path("old.bak"), {"orders"}, false, false));
  EXPECT_NE(log_.back().find("# 11010 "), std::string::npos) << log_.back();
}

// Compares the complete log of a plain backup, then the progress reports for the data file, and
// last the order of the reports during a restore.
TEST_F(DatabaseBackupTest, BackupLogAndProgressThroughTheHandlers) {
  MakeTable("orders", 1500, true);
  // Two steps mean reports at halves: after the first report of 0, the next is due at 50 percent
  // or more.
  session_->SetProgressSteps(2);
  std::vector<std::string> progress;
  db_->SetProgressHandler(nullptr, [&](void*, const std::string& name, uint16_t percent) {
    progress.push_back(name + " " + std::to_string(percent));
  });
  const size_t from = log_.size();
  ASSERT_TRUE(db_->Backup(Path("p.bak"), "", false, false, {"orders"}, 0)) << log_.back();
  const auto sizeOf = [&](const char* f) { return std::to_string(Bytes(f).size()); };
  // The backup log says "(index)" where the progress reports and the restore log say "(indexes)".
  // The texts are compared exactly, so the difference has to be kept.
  const std::vector<std::string> expected = {
      "Backup of database " + Database() + " started at " + TimeText(),
      "Backup file " + Path("p.bak") + " created",
      "Starting backup of table orders",
      "Backing up table orders (data) " + sizeOf("orders.dat") + " bytes",
      "Backing up table orders (index) " + sizeOf("orders.idx") + " bytes",
      "Backing up table orders (BLOBs) " + sizeOf("orders.blb") + " bytes",
      "Backup of table orders completed",
      "Backup of database " + Database() + " completed at " + TimeText(),
  };
  EXPECT_EQ(LogSince(from), expected);
  // The expected log lines are built with TimeText, so its own output is checked here as well; a
  // format without minutes and seconds would otherwise go unnoticed.
  EXPECT_NE(TimeText().find("26"), std::string::npos) << TimeText();
  EXPECT_NE(TimeText().find(":09:26"), std::string::npos) << TimeText();
  // The data file spans two blocks: 0, the half at the first block's end
  // when that is at least 50, and 100.
  const int64_t dataSize = static_cast<int64_t>(Bytes("orders.dat").size());
  // With a single block there would be no report between 0 and 100, and the step rule would not be
  // exercised.
  ASSERT_GT(dataSize, 65536);
  std::vector<std::string> data;
  for (const std::string& p : progress)
    if (p.rfind("orders (data) ", 0) == 0) data.push_back(p);
  std::vector<std::string> expectedData = {"orders (data) 0"};
  // The percentage is taken at the end of the first block with integer division: for a data file
  // of 100000 bytes, 6553600 / 100000 gives 65, which is past the half and is reported.
  if (65536 * 100 / dataSize >= 50) expectedData.push_back("orders (data) " + std::to_string(65536 * 100 / dataSize));
  expectedData.push_back("orders (data) 100");
  EXPECT_EQ(data, expectedData);
  EXPECT_NE(std::find(progress.begin(), progress.end(), "orders (indexes) 100"), progress.end());
  EXPECT_NE(std::find(progress.begin(), progress.end(), "orders (BLOBs) 100"), progress.end());
  progress.clear();
  ASSERT_TRUE(db_->Restore(Path("p.bak"), {"orders"}, false, false)) << log_.back();
  // The parts are restored in the order data, indexes, BLOBs, so these two reports have to stand
  // at the ends of the list.
  EXPECT_EQ(progress.front(), "orders (data) 0");
  EXPECT_EQ(progress.back(), "orders (BLOBs) 100");
}

// Records the write and sync events of a backup and of a restore and checks their order: content
// first, then the file flush, then the folder. Without the last step a crash could lose the new
// name although the content was flushed.
TEST_F(DatabaseBackupTest, BackupsAndRestoredFilesReachTheDeviceBeforeSuccess) {
  MakeTable("orders", 200, true);
  // Returns the index of the first or last event that starts with the prefix, or -1 if there is
  // none. Prefixes that end in a space match the whole file name and not just the start of a
  // longer one.
  const auto position = [](const std::vector<std::string>& events, const std::string& prefix, bool last) {
    long at = -1;
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].rfind(prefix, 0) == 0 && (last || at < 0)) at = static_cast<long>(i);
    return at;
  };
  {
    test::TSyncLog sync;
    ASSERT_TRUE(db_->Backup(Path("s.bak"), "", false, false, {"orders"}, 6)) << log_.back();
    const long lastWrite = position(sync.events, "write s.bak ", true);
    const long flush = position(sync.events, "fsync s.bak", true);
    const long folder = position(sync.events, "dirsync ", true);
    // Without this check a missing write event, at -1, would let the comparison below pass for a
    // flush at any position. Since each later index must be greater, the flush and the folder sync
    // are proved present too.
    ASSERT_GE(lastWrite, 0);
    EXPECT_GT(flush, lastWrite);
    EXPECT_GT(folder, flush);
  }
  {
    test::TSyncLog sync;
    ASSERT_TRUE(db_->Restore(Path("s.bak"), {"orders"}, false, false)) << log_.back();
    // Three temporary files, each flushed after its last write, then the
    // folder once they carry the table's names.
    std::vector<std::string> flushed;
    // Keeps the names ending in .rst, the temporary files; substr(6) cuts off the six characters
    // of "fsync ".
    for (const std::string& e : sync.Only("fsync "))
      if (e.size() > 4 && e.compare(e.size() - 4, 4, ".rst") == 0) flushed.push_back(e.substr(6));
    ASSERT_EQ(flushed.size(), 3u);
    for (const std::string& f : flushed)
      EXPECT_GT(position(sync.events, "fsync " + f, true), position(sync.events, "write " + f + " ", true)) << f;
    // The last flushed temporary file is compared with the last folder sync, so the folder sync
    // comes after all three flushes.
    EXPECT_GT(position(sync.events, "dirsync ", true), position(sync.events, "fsync " + flushed.back(), true));
  }
}

// ---- Crafted backup files ----

// A hand-made backup of one entry per table, plain content.
struct TEntry {
  // The file names as stored in the entry. They need not agree with the table names in the header,
  // which the crafted cases use to see which of the two counts.
  std::string dataName, indexName, blobName;
  std::string data, index, blob;  // blob empty: no BLOB part
  std::string dataContent, indexContent, blobContent;  // the stored copies; empty: the plain bytes
  std::optional<int64_t> dataSize;  // none: the bytes' size
};

// Writes the header, the table names and then the entries one after another, with no checksum
// trailer. Nothing is checked for consistency, so a test can produce files that contradict
// themselves.
std::string MakeBackup(const std::vector<std::string>& names, const std::vector<TEntry>& entries) {
  std::string out = Digest(Md5OfText(kDefaultEngineSignature)) + Int64(44500) + Int64(0) + Short("crafted") +
                    Int32(static_cast<int32_t>(names.size()));
  for (const std::string& n : names) out += Short(n);
  for (const TEntry& e : entries) {
    // An entry opens with the data file name, a flag that says whether a BLOB part follows, and
    // the data size. The size is that of the plain bytes even when dataContent replaces them,
    // since a compressed copy is announced by its own first bytes and not by the size.
    out += Short(e.dataName) + Int32(e.blob.empty() ? 0 : 1) +
           Int64(e.dataSize.value_or(static_cast<int64_t>(e.data.size())));
    out += e.dataContent.empty() ? e.data : e.dataContent;
    out += Short(e.indexName) + Int64(static_cast<int64_t>(e.index.size()));
    out += e.indexContent.empty() ? e.index : e.indexContent;
    if (!e.blob.empty()) {
      out += Short(e.blobName) + Int64(static_cast<int64_t>(e.blob.size()));
      out += e.blobContent.empty() ? e.blob : e.blobContent;
    }
  }
  return out;
}

// A compressed copy of chunks given as (compressed bytes).
std::string Compressed(const std::vector<std::string>& chunks) {
  // A compressed copy starts with a 16-byte digest as its mark and one byte for the level, 17
  // bytes before the first chunk. Each chunk is its compressed length in four bytes and then its
  // bytes; they are taken as given, so a chunk can be nonsense or inflate to any length.
  std::string out = Digest(Md5OfText("OVDB_COMP")) + std::string(1, '\x06');
  for (const std::string& c : chunks) out += Int32(static_cast<int32_t>(c.size())) + c;
  return out;
}

// Restores table orders from a series of hand-made backups, each starting from the same state of
// the folder. A good backup may change only the three files of orders; a bad one must fail with
// its own error code and change nothing at all.
TEST_F(DatabaseBackupTest, CraftedBackupsWriteNothingButTheRequestedTablesFiles) {
  MakeTable("orders", 20, true);
  MakeTable("other", 5);
  fs::create_directory(tmp_ / "sub");
  // Uses the engine's own compressor, so these chunks inflate properly and a case fails because of
  // its sizes, not because of broken data.
  const auto deflate = [&](const std::string& s) {
    const std::vector<uint8_t> c = engine_.CompressBuffer(s.data(), s.size(), 6);
    return std::string(c.begin(), c.end());
  };
  // Each part is a run of its own letter, so a search for the run finds where that part starts in
  // the finished backup.
  const std::string newData(3000, 'D'), newIndex(1500, 'I'), newBlob(700, 'B');
  const TEntry good{"orders.dat", "orders.idx", "orders.blb", newData, newIndex, newBlob, "", "", "", {}};

  struct Case {
    const char* name;
    std::string backup;
    uint16_t code;  // 0: restored
  };
  std::vector<Case> cases;
  {
    // The stored names point to the parent folder, the lock file and another table. The restore
    // succeeds, but the target names must come from the table, not from the file.
    TEntry e = good;
    e.dataName = "../orders.dat";
    e.indexName = "../ovdb.lck";
    e.blobName = "other.dat";
    cases.push_back({"stored names lead elsewhere", MakeBackup({"orders"}, {e}), 0});
  }
  {
    // The header lists only "x", while the request is for orders. It is still found, so the match
    // goes by the data file name in the entry, with its folder and case ignored.
    TEntry e = good;
    e.dataName = "sub/ORDERS.DAT";
    e.indexName = "other.idx";
    e.blobName = "ovdb.lck";
    cases.push_back({"another table's names", MakeBackup({"x"}, {e}), 0});
  }
  const std::string full = MakeBackup({"orders"}, {good});
  // The eight bytes before this position are the index size, so a cut at indexAt - 3 leaves five
  // of them. In the header, a cut at 20 falls inside the number after the digest, and one at 40
  // ends exactly before the table count: 16 + 8 + 8 + 8 for the description.
  const size_t indexAt = full.find(newIndex);
  // Cut in the header, in the data copy, in the index size, in the index
  // copy (data complete), in the BLOB copy (data and index complete).
  for (size_t cut : {size_t(20), size_t(40), full.find(newData) + 100, indexAt - 3, indexAt + 10, full.size() - 1})
    cases.push_back({"truncated file", full.substr(0, cut), OVDB_READERR});
  {
    // The chunk claims 131073 bytes, one more than two blocks. The length has to be refused before
    // the chunk is read.
    TEntry e = good;
    e.indexContent = Compressed({std::string(131073, 'x')});
    cases.push_back({"chunk longer than its buffer", MakeBackup({"orders"}, {e}), OVDB_UNCOMPRESS});
  }
  {
    // The index is announced as 100 bytes, but its chunk inflates to 1000.
    TEntry e = good;
    e.index = std::string(100, 'i');
    e.indexContent = Compressed({deflate(std::string(1000, 'i'))});
    cases.push_back({"chunk inflating past its size", MakeBackup({"orders"}, {e}), OVDB_UNCOMPRESS});
  }
  {
    TEntry e = good;
    // After a first full block of 65536 only 4464 of the 70000 bytes are left, while the second
    // chunk inflates to another full block. The limit must shrink with what is already written.
    e.dataSize = 70000;
    e.dataContent = Compressed({deflate(std::string(65536, 'd')), deflate(std::string(65536, 'd'))});
    cases.push_back({"second chunk past the stored size", MakeBackup({"orders"}, {e}), OVDB_UNCOMPRESS});
  }
  {
    TEntry e = good;
    // One chunk covers 1000 of the 3000 bytes, then a chunk length of zero follows. The copy must
    // not pass as complete.
    e.dataContent = Compressed({deflate(newData.substr(0, 1000))}) + Int32(0);
    cases.push_back({"chunks end early", MakeBackup({"orders"}, {e}), OVDB_READERR});
  }
  {
    TEntry e = good;
    e.dataSize = -5;
    cases.push_back({"negative size", MakeBackup({"orders"}, {e}), OVDB_BADSIGNATURE});
  }
  {
    std::string b = MakeBackup({"orders"}, {good});
    // The search starts at 40, where the table count lies, so an equal byte pattern earlier in the
    // header cannot be hit. Each name takes at least its length byte, so a hundred million of them
    // cannot fit into this file, and the count is refused as such.
    const std::string count = Int32(1);
    b.replace(b.find(count, 40), 4, Int32(100000000));
    cases.push_back({"table count beyond the file", b, OVDB_BADSIGNATURE});
  }
  {
    // The description announces 200 characters (C8), but the file ends right after that byte.
    std::string b = Digest(Md5OfText(kDefaultEngineSignature)) + Int64(44500) + Int64(0) + std::string(1, '\xC8');
    cases.push_back({"short string past the end", b, OVDB_READERR});
  }
  cases.push_back({"sound backup", full, 0});

  ASSERT_TRUE(db_->Backup(Path("base.bak"), "", false, false, {"orders", "other"}, 0)) << log_.back();
  for (const Case& c : cases) {
    // The size is part of the trace because the truncated cases share one name.
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.backup.size()));
    test::WriteFile(Path("crafted.bak"), c.backup);
    // Old state again: the table's own files, the other table, the lock file.
    ASSERT_TRUE(db_->Restore(Path("base.bak"), {"orders", "other"}, false, false)) << log_.back();
    // Taken after the crafted file is written and the base restored, so neither of these shows up
    // as a change made by the call under test.
    auto before = Folder();
    const size_t from = log_.size();
    const bool ok = db_->Restore(Path("crafted.bak"), {"orders"}, false, false);
    auto after = Folder();
    // This is where a stored name such as "../orders.dat" would end up; Folder does not look
    // outside the database folder, nor into sub, which is checked next.
    EXPECT_FALSE(fs::exists(fs::path(tmp_.path()).parent_path() / "orders.dat"));
    EXPECT_TRUE(fs::is_empty(tmp_ / "sub"));
    if (c.code == 0) {
      EXPECT_TRUE(ok) << log_.back();
      EXPECT_TRUE(after.at("orders.dat") == newData);
      EXPECT_TRUE(after.at("orders.idx") == newIndex);
      EXPECT_TRUE(after.at("orders.blb") == newBlob);
      // These three files were meant to change, so they leave both snapshots and the comparison
      // below covers the rest, including temporary files left over.
      for (const char* f : {"orders.dat", "orders.idx", "orders.blb"}) before.erase(f), after.erase(f);
    } else {
      EXPECT_FALSE(ok);
      ASSERT_FALSE(LogSince(from).empty());
      EXPECT_NE(log_.back().find("Error during restore of database " + Database() + " - OVDB Engine Error # " +
                                 std::to_string(c.code) + " "),
                std::string::npos)
          << log_.back();
    }
    // Nothing else changed, nothing was left behind.
    EXPECT_EQ(Changed(after, before), std::vector<std::string>{});
  }
}

// Makes a restore fail at two late points, in the last part of the table and at the swap of the
// finished files. In both cases all files must stay as they were, since new data beside an old
// index or BLOB file would not fit together.
TEST_F(DatabaseBackupTest, AFailureAfterTheDataFileKeepsTheWholeTableOld) {
  MakeTable("orders", 1200, true);
  ASSERT_TRUE(db_->Backup(Path("o.bak"), "", false, false, {"orders"}, 6)) << log_.back();
  AddRecords("orders", 300);
  const auto changed = Folder();
  std::string b = Bytes("o.bak");
  // The BLOB part's copy cut: data and index were complete already. The
  // cut takes the checksum trailer (three files) too.
  test::WriteFile(Path("o.bak"), b.substr(0, b.size() - 5 - (3 * 16 + 20)));
  EXPECT_FALSE(db_->Restore(Path("o.bak"), {"orders"}, false, false));
  auto failed = Folder();
  // The test itself rewrites the backup file after the snapshot, so it is left out on both sides.
  failed.erase("o.bak");
  auto expected = changed;
  expected.erase("o.bak");
  EXPECT_EQ(Changed(failed, expected), std::vector<std::string>{});
  // The same with a file of the table held open: nothing is swapped in.
  test::WriteFile(Path("o.bak"), b);
  // An open cursor on the table is enough to refuse the restore, here with error 11013, although
  // the cursor belongs to the database that restores.
  TOVDBTableManager* t = db_->OpenTable("orders", "orders", true, false, false, false, false);
  EXPECT_FALSE(db_->Restore(Path("o.bak"), {"orders"}, false, false));
  EXPECT_NE(log_.back().find("# 11013 "), std::string::npos) << log_.back();
  db_->CloseTable(t, false, false);
  auto now = Folder();
  now.erase("o.bak");
  EXPECT_EQ(Changed(now, expected), std::vector<std::string>{});
}

// Files this database keeps open for a table that no cursor holds are closed
// first, as for rename and delete; a table held elsewhere is refused.
TEST_F(DatabaseBackupTest, ATableOnlyThisDatabaseKeepsOpenIsRestored) {
  MakeTable("orders", 40, true);
  MakeTable("plain", 10);
  ASSERT_TRUE(db_->Backup(Path("o.bak"), "", false, false, {"orders", "plain"}, 6)) << log_.back();
  const auto backedUp = Folder();
  // With this flag set, closing a table leaves its files open in the database. That is the state
  // that the restore has to clear away by itself.
  db_->KeepTablesOpenFlag = true;
  struct Case {
    const char* table;
    bool heldByCursor;
  } cases[] = {{"orders", false}, {"plain", false}, {"orders", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + (c.heldByCursor ? " held" : " kept"));
    AddRecords(c.table, 25);  // leaves the files open, as kept
    TOVDBTableManager* held = c.heldByCursor ? db_->OpenTable(c.table, c.table, true, false, false, false, false) : nullptr;
    const bool ok = db_->Restore(Path("o.bak"), {c.table}, false, false);
    if (held) {
      EXPECT_FALSE(ok);
      EXPECT_NE(log_.back().find("# 11013 "), std::string::npos) << log_.back();
      db_->CloseTable(held, false, false);
      // The refused restore leaves the 25 added records in place, so the count check below does
      // not apply to this case.
      continue;
    }
    EXPECT_TRUE(ok) << log_.back();
    TOVDBTableManager* t = db_->OpenTable(c.table, c.table, true, false, false, false, false);
    // The counts from before the backup, 40 and 10; the 25 records added in this round are gone
    // again.
    EXPECT_EQ(t->RecordCount(), std::string(c.table) == "orders" ? 40 : 10);
    db_->CloseTable(t, false, false);
  }
  // Another session's kept files are its own: the restore is refused.
  TOVDBSessionManager* other = engine_.CreateSession();
  TOVDBDatabaseManager* otherDb = other->OpenDatabase("", tmp_.path(), false, false, false);
  otherDb->KeepTablesOpenFlag = true;
  // Opened and closed at once: no cursor is left, only the files that the other database keeps
  // open.
  TOVDBTableManager* t = otherDb->OpenTable("plain", "plain", true, false, false, false, false);
  otherDb->CloseTable(t, false, false);
  EXPECT_FALSE(db_->Restore(Path("o.bak"), {"plain"}, false, false));
  EXPECT_NE(log_.back().find("# 11013 "), std::string::npos) << log_.back();
  other->CloseDatabase(otherDb, false);
  engine_.RemoveSession(other);
  // The flag goes off first, so that tables closed from here on are really closed; then the files
  // still kept are released.
  db_->KeepTablesOpenFlag = false;
  db_->CloseUnusedTables();
  // The loop had restored plain to its backed-up state, so equal bytes show that the refused
  // restore changed nothing.
  EXPECT_TRUE(Folder().at("plain.dat") == backedUp.at("plain.dat"));
}

// A backup cut short names itself in the error, whichever file of a table
// was being read.
TEST_F(DatabaseBackupTest, AShortBackupNamesTheBackupFile) {
  MakeTable("orders", 300, true);
  for (const uint8_t level : {uint8_t(0), uint8_t(6)}) {
    ASSERT_TRUE(db_->Backup(Path("o.bak"), "", false, false, {"orders"}, level)) << log_.back();
    const std::string full = Bytes("o.bak");
    const std::string data = Bytes("orders.dat"), index = Bytes("orders.idx");
    // In the data copy, in the index copy, in the BLOB copy (before the
    // checksums of the three files).
    const size_t entries = full.size() - (3 * 16 + 20);
    const size_t cuts[] = {full.size() / 4, entries - Bytes("orders.blb").size() / 2 - 40, entries - 3};
    for (const size_t cut : cuts) {
      SCOPED_TRACE("level " + std::to_string(level) + " cut at " + std::to_string(cut) + " of " +
                   std::to_string(full.size()));
      test::WriteFile(Path("short.bak"), full.substr(0, cut));
      EXPECT_FALSE(db_->Restore(Path("short.bak"), {"orders"}, false, false));
      EXPECT_NE(log_.back().find("# 9217 "), std::string::npos) << log_.back();
      EXPECT_NE(log_.back().find("short.bak'"), std::string::npos) << log_.back();
      // The temporary files end in .rst, so this text in the message would mean that the wrong
      // side of the copy was blamed.
      EXPECT_EQ(log_.back().find(".rst"), std::string::npos) << log_.back();
    }
    // Compared after all three cuts, so none of the failed restores may have replaced a file.
    EXPECT_TRUE(Bytes("orders.dat") == data);
    EXPECT_TRUE(Bytes("orders.idx") == index);
  }
}

// The backup file lies on disk while the tables live in memory. After a round trip the table has
// its old 900 records again, and no file of that name has appeared in the folder.
TEST_F(DatabaseBackupTest, InMemoryTablesRestoreIntoMemory) {
  TOVDBDatabaseManager* mem = session_->OpenDatabase("Memory", "", false, false, false);
  TOVDBTableManager* t = mem->CreateTableFiles("cache", false, Definition(true));
  AppendRecords(*t, 1, 900);
  mem->CloseTable(t, false, false);
  ASSERT_TRUE(mem->Backup(Path("mem.bak"), "", false, false, {"cache"}, 6));
  // The same steps as AddRecords, which cannot be used because it works on db_. The lock comes
  // before the append, and IDs 901 to 1000 are added.
  t = mem->OpenTable("cache", "cache", true, false, false, false, false);
  t->WriteLockRefresh();
  AppendRecords(*t, 901, 100);
  t->WriteUnlock();
  mem->CloseTable(t, false, false);
  ASSERT_TRUE(mem->Restore(Path("mem.bak"), {"cache"}, false, false));
  t = mem->OpenTable("cache", "cache", true, false, false, false, false);
  EXPECT_EQ(t->RecordCount(), 900);
  mem->CloseTable(t, false, false);
  EXPECT_FALSE(fs::exists(Path("cache.dat")));
  session_->CloseDatabase(mem, false);
}

// Every file's checksum travels in a trailer: a flipped bit restores the
// tables byte-identical or is refused with the target untouched; a backup
// without the trailer still restores; a requested table the backup lacks
// fails the restore by name.
TEST_F(DatabaseBackupTest, FlippedBitsAreRestoredExactlyOrRefusedUntouched) {
  MakeTable("small", 3);
  ASSERT_TRUE(db_->Backup(Path("s.bak"), "d", false, false, {"small"}, 0)) << log_.back();
  const std::map<std::string, std::string> backedUp{{"small.dat", Bytes("small.dat")}, {"small.idx", Bytes("small.idx")}};
  AddRecords("small", 2);
  const std::map<std::string, std::string> changed{{"small.dat", Bytes("small.dat")}, {"small.idx", Bytes("small.idx")}};
  // If the two states were equal, the comparisons below could not tell a restored table from an
  // untouched one.
  ASSERT_NE(changed, backedUp);
  const std::string full = Bytes("s.bak");
  // Two files, no BLOB part: 2 * 16 + 20 = 52 bytes.
  const size_t trailer = 2 * 16 + 20;
  // Collects all files whose name starts with "small.", so a file too many or too few also breaks
  // the comparison, not only changed bytes.
  auto tables = [&] {
    std::map<std::string, std::string> out;
    for (const auto& [name, bytes] : Folder())
      if (name.rfind("small.", 0) == 0) out[name] = bytes;
    return out;
  };
  // Writes the changed state back directly, without the table manager. It is needed after each
  // successful restore, so that the next round can again tell both states apart.
  auto putBack = [&] {
    for (const auto& [name, bytes] : changed) test::WriteFile(Path(name), bytes);
  };

  // Without the trailer, as backups were made before: restored unchecked.
  test::WriteFile(Path("old.bak"), full.substr(0, full.size() - trailer));
  ASSERT_TRUE(db_->Restore(Path("old.bak"), {"small"}, false, false)) << log_.back();
  EXPECT_EQ(tables(), backedUp);
  putBack();

  // A table the backup does not hold.
  size_t from = log_.size();
  // Small is in the backup and could be restored, but the missing second name must stop the whole
  // call before any file is replaced.
  EXPECT_FALSE(db_->Restore(Path("s.bak"), {"small", "absent"}, false, false));
  const std::vector<std::string> lines = LogSince(from);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Table absent not found in backup file " + Path("s.bak")), lines.end());
  EXPECT_EQ(tables(), changed) << "nothing replaced";

  // Every byte of the header, the first entry's fields and the trailer, and
  // a stride through the copies, each with one bit flipped.
  std::vector<size_t> positions;
  // The header takes 42 bytes here: 16 + 8 + 8, two for the description, four for the count, six
  // for the name. The first 96 bytes thus reach well into the first entry. The end covers the
  // trailer and the 8 bytes before it; in between every 97th byte is taken.
  for (size_t i = 0; i < full.size(); ++i)
    if (i < 96 || i >= full.size() - trailer - 8 || i % 97 == 0) positions.push_back(i);
  ASSERT_GT(positions.size(), 400u);
  int restored = 0, refused = 0, named = 0;
  std::string flipped = full;
  for (const size_t i : positions) {
    // The bit changes with the position, bit 2 at position 10 for example. The byte is set back
    // right after writing, so each file differs from the sound one in exactly one bit.
    flipped[i] = static_cast<char>(flipped[i] ^ (1 << (i % 8)));
    test::WriteFile(Path("f.bak"), flipped);
    flipped[i] = full[i];
    from = log_.size();
    if (db_->Restore(Path("f.bak"), {"small"}, false, false)) {
      ++restored;
      // A restore that reports success must have produced the backed-up bytes exactly; the flip
      // may only have hit something that does not affect the tables.
      ASSERT_EQ(tables(), backedUp) << "flip at " << i;
      putBack();
    } else {
      ++refused;
      ASSERT_EQ(tables(), changed) << "flip at " << i;
      for (const std::string& l : LogSince(from))
        if (l == "Table small in backup file " + Path("f.bak") + " does not match its checksum") ++named;
    }
  }
  EXPECT_GT(restored, 0) << "flips in the description and the time change no table";
  // Lower bounds, not exact counts. They keep the test from passing when nearly all flips fail for
  // some unrelated reason or hardly any reaches the checksums.
  EXPECT_GT(refused, 300);
  EXPECT_GT(named, 250) << "flips in the copies are caught by the checksums";
}

// ---- Another process meanwhile ----

TEST_F(DatabaseBackupTest, WhileABackupRunsWritersWaitAndReadersGoOnARestoreStopsBoth) {
  MakeTable("orders", 1500);
  engine_.Settings.TableWriteLockTimeout = 1;
  engine_.Settings.TableReadLockTimeout = 1;
  const std::string dir = tmp_.path();
  // The lambda builds the child's database, clock and table and returns the handler for the
  // commands. The handler holds shared pointers to all three, so they live as long as it does.
  test::TProbeProcess child([dir]() -> test::TProbeProcess::THandler {
    auto childDb = std::make_shared<test::TTestDatabase>(dir);
    // Without retries the child answers at once when a lock is taken; the parent waits for the
    // answer in the middle of its own backup.
    childDb->settings.LockRetryCount = 0;
    auto clock = std::make_shared<test::TFakeClock>();
    childDb->Open(clock.get());
    auto table = std::make_shared<TOVDBTableManager>(*childDb, "orders");
    table->Open(false, false);
    return [childDb, clock, table](const std::string& command) -> std::string {
      // The answer is the error code as text, "0" when the lock was obtained and released.
      return std::to_string(ErrorOf([&] {
        if (command == "write") {
          table->WriteLockRefresh();
          table->WriteUnlock();
        } else {
          table->ReadLockRefresh();
          table->ReadUnlock();
        }
      }));
    };
  });
  // Shows that the child can write while nothing runs, so a later refusal comes from the backup or
  // the restore.
  ASSERT_EQ(child.Ask("write"), "0");
  std::vector<std::string> seen;
  db_->SetProgressHandler(nullptr, [&](void*, const std::string& name, uint16_t percent) {
    // Asks just once, at the first report for the data file, when the backup already holds its
    // lock.
    if (percent == 0 && name == "orders (data)") seen.push_back(child.Ask("write") + " " + child.Ask("read"));
  });
  ASSERT_TRUE(db_->Backup(Path("live.bak"), "", false, false, {"orders"}, 0)) << log_.back();
  // Holds both locks and writes nothing; the table is not in the backup.
  ASSERT_FALSE(db_->Restore(Path("live.bak"), {"nothing"}, false, false));
  ASSERT_EQ(log_[log_.size() - 2], "Table nothing not found in backup file " + Path("live.bak"));
  // Removed before the next restore, whose report for the data file could otherwise add a second
  // answer to the list.
  db_->SetProgressHandler(nullptr, nullptr);
  // During the restore the child's table is open, so the swap is refused;
  // what matters here is what the child saw while the locks were held.
  std::vector<std::string> restoreSeen;
  // Replaces the fixture's handler and so has to fill log_ itself. The line that a table's restore
  // is starting marks a moment when the locks are held.
  db_->SetLogHandler(nullptr, [&](void*, const std::string& text) {
    if (text.rfind("Starting restore of table", 0) == 0)
      restoreSeen.push_back(child.Ask("write") + " " + child.Ask("read"));
    log_.push_back(text);
  });
  EXPECT_FALSE(db_->Restore(Path("live.bak"), {"orders"}, false, false));
  // One answer in all: the write lock refused, the read lock granted with code 0.
  EXPECT_EQ(seen, (std::vector<std::string>{std::to_string(OVDB_WRITELOCK) + " 0"}));
  EXPECT_EQ(restoreSeen,
            (std::vector<std::string>{std::to_string(OVDB_WRITELOCK) + " " + std::to_string(OVDB_READLOCK)}));
  // The failed restore has given its locks back, and the child can write again.
  EXPECT_EQ(child.Ask("write"), "0");
}

// ---- File names from a server-side session's clients ----

TEST_F(DatabaseBackupTest, ServerSideNamesStayInsideTheConfiguredFolder) {
  const std::string folder = tmp_ / "backups";
  fs::create_directories(folder + "/daily");
  // A link inside the folder that leads to the root. The name "root/etc/passwd" has no dots and
  // looks harmless as text, so it is refused only if links are followed when the path is checked.
  fs::create_directory_symlink("/", folder + "/root");
  struct Case {
    const char* name;
    bool allowed;
  };
  // Backslashes count as separators, so "daily\x.bak" is allowed and "\x.bak" is refused like an
  // absolute path. A drive prefix, a control character, an empty name and a name that is only dots
  // are refused too.
  const Case cases[] = {
      {"x.bak", true},        {"daily/x.bak", true},  {"./daily//x.bak", true}, {"daily\\x.bak", true},
      {"../x.bak", false},    {"daily/../../x", false}, {"/etc/passwd", false}, {"\\x.bak", false},
      {"C:x.bak", false},     {"", false},            {"root/etc/passwd", false}, {"a\tb", false},
      {"..", false},          {".", false},
  };
  TOVDBSessionManager* server = nullptr;
  // Set before the session is created, since the new session has to be a server-side one; session_
  // was made earlier, as a local one.
  engine_.IsServerEngine = true;
  server = engine_.CreateSession();
  ASSERT_TRUE(server->IsServerSide());
  // No folder configured: nothing.
  EXPECT_EQ(ErrorOf([&] { ConfineClientFilePath(*server, nullptr, "x.bak", TOVDBClientFileUse::WriteBackup); }),
            OVDB_OSEACCES);
  engine_.Settings.ClientFileFolders = {folder};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    const uint16_t code =
        ErrorOf([&] { path = ConfineClientFilePath(*server, nullptr, c.name, TOVDBClientFileUse::ReadBackup); });
    EXPECT_EQ(code, c.allowed ? 0 : OVDB_OSEACCES);
    if (c.allowed) {
      // The trailing slash matters: without it a neighbouring folder whose name merely starts the
      // same would also match.
      EXPECT_EQ(path.rfind(folder + "/", 0), 0u) << path;
    }
  }
  // The right each use needs goes through the session's right check.
  std::vector<int> asked;
  // Records each right asked for and refuses number 10, which shows that an error raised by the
  // handler stops the call and reaches the caller.
  server->RightCheckHandler.Callback = [&](void*, TOVDBDatabaseManager*, uint8_t right) {
    asked.push_back(right);
    if (right == 10) engine_.RaiseError(OVDB_REMOTENOTAUTH);
  };
  EXPECT_EQ(ErrorOf([&] { ConfineClientFilePath(*server, nullptr, "x", TOVDBClientFileUse::WriteBackup); }), 0);
  EXPECT_EQ(ErrorOf([&] { ConfineClientFilePath(*server, nullptr, "x", TOVDBClientFileUse::ReadBackup); }),
            OVDB_REMOTENOTAUTH);
  EXPECT_EQ(ErrorOf([&] { ConfineClientFilePath(*server, nullptr, "x", TOVDBClientFileUse::WriteExport); }), 0);
  // One question per call, in call order: 9 to write a backup, 10 to read one, 8 to write an
  // export.
  EXPECT_EQ(asked, (std::vector<int>{9, 10, 8}));
  // A server-side database refuses a backup outside the folder, and makes none.
  MakeTable("orders", 3);
  TOVDBDatabaseManager* db = server->OpenDatabase("", tmp_.path(), false, false, false);
  // Backup reports the refused name as a failure through its result instead of letting the error
  // out.
  EXPECT_FALSE(db->Backup("../escape.bak", "", false, false, {"orders"}, 0));
  EXPECT_FALSE(fs::exists(fs::path(tmp_.path()).parent_path() / "escape.bak"));
  EXPECT_TRUE(db->Backup("daily/ok.bak", "", false, false, {"orders"}, 0));
  // The relative name was resolved against the configured folder, not against the database folder.
  EXPECT_TRUE(fs::exists(folder + "/daily/ok.bak"));
  server->CloseDatabase(db, false);
  engine_.RemoveSession(server);
  // A local session's names are its own.
  engine_.IsServerEngine = false;
  // For a local session the name comes back unchanged, neither resolved nor checked.
  EXPECT_EQ(ConfineClientFilePath(*session_, nullptr, "/any/../where", TOVDBClientFileUse::WriteExport),
            "/any/../where");
}

}  // namespace
}  // namespace ov::dbengine
