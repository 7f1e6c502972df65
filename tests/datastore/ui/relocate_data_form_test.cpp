// The relocation dialog driven through its handlers, on a data set the
// test writes (rows in every table of the main database, the failover
// folder and a shared address book, BLOB backups in all six folders): the
// selection rules, the refusals before anything is copied, a whole run with
// and without the database server, and a failure injected into each state,
// after which one folder still holds every row and zip and a second run
// completes.
#include "datastore/ui/relocate_data_form.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "datastore/access/db_binding.h"
#include "datastore/access/db_server_login.h"
#include "datastore/access/db_server_ports.h"
#include "datastore/server/db_server_handler.h"
#include "datastore/server/db_server_procs.h"
#include "datastore/tables/data_folder_tables.h"
#include "datastore/maintenance/shared_address_book.h"
#include "datastore/tables/main_tables.h"
#include "datastore/ui/relocate_server_link.h"
#include "dbengine/components/datasets/table.h"
#include "dbengine/components/engine/session.h"
#include "foundation/settings/global_state.h"
#include "foundation/settings/modem_settings.h"
#include "foundation/settings/options.h"
#include "foundation/settings/operator_windows.h"
#include "foundation/state/data_folder.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "tests/datastore/datastore_support.h"
#include "tests/datastore/ui/form_test_support.h"

namespace ov::datastore::ui {
namespace {

namespace fs = std::filesystem;
using Rows = std::map<std::string, std::vector<std::string>>;  // table -> its rows as text

// One name serves as the address book, its folder and the tail of its server database name, so the
// expected paths can be built from it.
constexpr const char* kBook = "Sales Team";
constexpr const char* kDone = "Relocate Data completed successfully";
// The cause follows this text, so it is matched as a start through Shows and not as a whole.
constexpr const char* kFailedPrefix = "Relocate Data did not complete, an error occurred: ";
// SetUp fills these folders and Snapshot reads them back through the same list, so a folder left
// out here would go unchecked.
constexpr const char* kBlobFolders[] = {"BLOBS_INCOMING/OVX", "BLOBS_INCOMING/LOG", "BLOBS_INCOMING/RCT",
                                        "BLOBS_OUTGOING/OVX", "BLOBS_OUTGOING/LOG", "BLOBS_OUTGOING/RCT"};

// Gives an empty string for a file that cannot be opened; no error is raised.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A table of a folder on a local session of its own.
struct TTableOn {
  // Sets up the session and names the table but does not open it, so a caller can first ask
  // whether the table exists.
  TTableOn(const std::string& folder, const std::string& name) {
    session.SetAutoSessionName(true);
    session.SetActive(true);
    table.SetSessionName(session.SessionName());
    table.SetDatabaseName(folder);
    table.SetTableName(name);
  }
  // Declared before the table and so destroyed after it: a table still open is gone before its
  // session ends.
  dbengine::TOVDBSession session;
  dbengine::TOVDBTable table;
};

// A folder in which no entry can be made or removed: the immutable flag
// for the superuser (whom modes do not stop), else mode 0555.
class TLockedFolder {
 public:
  explicit TLockedFolder(std::string folder) : folder_(std::move(folder)) { Set(true); }
  ~TLockedFolder() { Set(false); }
  // A copy would unlock the folder in its own destructor while the first object still counts on
  // the lock.
  TLockedFolder(const TLockedFolder&) = delete;
  TLockedFolder& operator=(const TLockedFolder&) = delete;
  void Release() { Set(false); }
  // Whether the lock holds on this file system.
  bool Holds() const {
    // Tries to make a file in the locked folder. Failure to open it means the lock works; if it
    // opens, the file is removed again and the caller learns that the lock has no effect.
    const std::string probe = folder_ + "/probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) return true;
    ::close(fd);
    ::unlink(probe.c_str());
    return false;
  }

 private:
  void Set(bool on) {
    // Does nothing when the state is already the wanted one, so unlocking twice is harmless.
    if (on == on_) return;
    on_ = on;
    // For an ordinary user, mode 0555 takes away the right to add or remove entries, while the
    // files inside can still be read.
    if (::geteuid() != 0) {
      ::chmod(folder_.c_str(), on ? 0555 : 0755);
      return;
    }
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
    // Failures to open the folder or to change its flags are not reported here. Holds is the way
    // to find out whether the lock took effect, for example on a file system without these flags.
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      // Changes the one bit in the flags just read, so that the folder's other flags survive both
      // locking and unlocking.
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
  }
  std::string folder_;
  bool on_ = false;
};

// The real server link; a failure can be injected before the first
// re-pointing of a database.
class TInjectingServer : public TAdminRelocateServer {
 public:
  void SetDatabaseFolder(const TRelocateRecord& record, const std::string& folder) override {
    // The exchange empties the hook before calling it, so it runs once and a second run with the
    // same object meets the real server link. The real call still follows, and fails or succeeds
    // by what the hook left behind.
    if (beforeRepoint) std::exchange(beforeRepoint, nullptr)();
    TAdminRelocateServer::SetDatabaseFolder(record, folder);
  }
  std::function<void()> beforeRepoint;
};

// A data set of every store in the data folder, on the window tests'
// fixture `Base` (with or without the database server).
template <class Base>
class RelocateFixture : public Base {
 protected:
  using Base::boxes_;
  using Base::data_;
  using Base::tmp_;

  // Builds the data set in dependency order: global state, the table objects, the prepared data
  // folder, the failover tables, the address book, then rows and zips. FillTables fills the tables
  // it finds in a folder, so each table has to exist before its folder is filled.
  void SetUp() override {
    Base::SetUp();
    foundation::InitGlobalState();
    // The foundation keeps pointers to the member tables_. TearDown sets them back to null before
    // the fixture is destroyed.
    foundation::SetDataFolderTables(&tables_);
    foundation::SetUsingIFaxTable(&tables_);
    ASSERT_TRUE(foundation::PrepareDataFolder(data_));
    // Read back from the settings and not built by hand, because later checks compare the dialog's
    // current location with this very path.
    failoverFolder_ = foundation::GetFailoverPath();
    TInBoxClass::CreateTable(failoverFolder_);
    TOutBoxClass::CreateTable(failoverFolder_);
    book_ = data_ + "/" + kSharedAddressBooksFolder + "/" + kBook;
    fs::create_directories(book_);
    std::string error;
    ASSERT_TRUE(TSharedClientAddressBookClass::CreateAddressBook(kBook, book_, error)) << error;
    FillTables(data_);
    FillTables(failoverFolder_);
    FillTables(book_);
    // Comes after the filling, so the table named by digits gets no rows.
    WriteLeftovers(data_);
    for (const char* sub : kBlobFolders) {
      fs::create_directories(data_ + "/" + sub);
      // Two zips per folder, dated 2024-03-01 and 2024-03-02.
      for (int n = 0; n < 2; ++n) {
        const std::string zip = data_ + "/" + sub + "/BLOBFILE-2024-03-0" + std::to_string(n + 1) + "-10-00-00-000.zip";
        // The content names its folder and number, so a zip copied to the wrong folder would show
        // in a snapshot. The mode set next makes the file read-only: a run can still read it, and
        // deleting it depends on the folder's mode, not the file's.
        test::WriteFile(zip, std::string("zip of ") + sub + " " + std::to_string(n));
        ::chmod(zip.c_str(), 0444);
      }
    }
    // The reference for the later comparisons. It must be taken last, when the rows and zips are
    // in place and before a dialog touches them.
    original_ = Snapshot(data_, failoverFolder_, book_);
  }
  // Clears the pointers to tables_ first, then ends the global state, then lets the base fixture
  // finish.
  void TearDown() override {
    foundation::SetDataFolderTables(nullptr);
    foundation::SetUsingIFaxTable(nullptr);
    foundation::FinishGlobalState();
    Base::TearDown();
  }

  // A small table of the test's own where the real one's schema does not matter.
  static void MakeTable(const std::string& folder, const std::string& name) {
    dbengine::TOVDBTable t;
    t.SetDatabaseName(folder);
    t.SetTableName(name);
    // The order of the fields matters: the archive test compares field 1, the name, and skips
    // field 0, which the engine numbers.
    t.FieldDefs.Add("ABT_INDEX", dbengine::ftAutoInc, 0, false);
    t.FieldDefs.Add("ABT_NAME", dbengine::ftString, 40, false);
    t.FieldDefs.Add("ABT_ADDRESS", dbengine::ftMemo, 0, false);
    t.IndexDefs.Add("", "ABT_INDEX", dbengine::ixPrimary | dbengine::ixUnique);
    t.CreateTable(dbengine::TOVDBCreateTableOptions{});
  }
  // Three rows in every table of the folder, each field holding a value of
  // its type that differs from row to row.
  static void FillTables(const std::string& folder) {
    // Works from the files present in the folder, so a new table in the data set gets rows without
    // a change here.
    for (const std::string& table : TablesIn(folder)) {
      TTableOn on(folder, table);
      dbengine::TOVDBTable& t = on.table;
      t.Open();
      for (int n = 0; n < 3; ++n) {
        t.Append();
        for (int i = 0; i < t.FieldCount(); ++i) {
          dbengine::TField& f = t.Fields(i);
          switch (f.DataType()) {
            // Left empty because the engine assigns the number itself.
            case dbengine::ftAutoInc: break;
            case dbengine::ftSmallint:
            case dbengine::ftInteger:
            case dbengine::ftWord:
            // Rows 0, 1 and 2 get 1, 2 and 3, so zero, which an unset field might also read as, is
            // not used.
            case dbengine::ftLargeint: f.SetAsInteger(n + 1); break;
            case dbengine::ftBoolean: f.SetAsBoolean(n % 2 == 0); break;
            case dbengine::ftFloat:
            case dbengine::ftCurrency:
            case dbengine::ftBCD: f.SetAsFloat(n + 0.5); break;
            case dbengine::ftDate:
            case dbengine::ftTime:
            case dbengine::ftDateTime: f.SetAsDateTime(45000.25 + n); break;
            case dbengine::ftGuid: f.SetAsString("{0000000" + std::to_string(n) + "-0000-0000-0000-000000000000}"); break;
            case dbengine::ftString:
            case dbengine::ftFixedChar:
            case dbengine::ftWideString: {
              // The row number comes first so that the rows still differ after the cut below. Row
              // 2 of jobs.ovdata gives "2 jobs.ovdata", and a field of size 1 keeps "2". The lower
              // bound of 1 covers a field that reports size 0.
              const std::string text = std::to_string(n) + " " + table;
              f.SetAsString(text.substr(0, static_cast<size_t>(std::max(f.Size(), 1))));
              break;
            }
            // Memos and other remaining types have no cut, so the table name can come first.
            default: f.SetAsString(table + " " + std::to_string(n)); break;
          }
        }
        t.Post();
      }
      t.Close();
    }
  }
  // The table names (with ".ovdata") of the folder.
  static std::vector<std::string> TablesIn(const std::string& folder) {
    std::vector<std::string> tables;
    std::error_code ec;
    // The error code overload makes a missing or unreadable folder give an empty list and not an
    // exception.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".ovdata") tables.push_back(it->path().filename().string());
    // The order of a directory listing is unspecified; sorting makes it the same from run to run.
    std::sort(tables.begin(), tables.end());
    return tables;
  }
  // Files of the folder that deleting the old files also removes.
  static void WriteLeftovers(const std::string& folder) {
    // The text file, the backup and the table named by digits match the kinds that the question
    // before the run says will go. The client object and the login file are also looked for in the
    // new folder after a move.
    test::WriteFile(folder + "/PC1.obj", "client object");
    test::WriteFile(folder + "/SERVERHOST.login", "Created: 01-01-2024 10:00:00");
    test::WriteFile(folder + "/notes.txt", "notes");
    test::WriteFile(folder + "/jobs.ovdbk", "table backup");
    dbengine::TOVDBTable t;
    t.SetDatabaseName(folder);
    t.SetTableName("123");
    t.FieldDefs.Add("X", dbengine::ftInteger, 0, false);
    t.CreateTable(dbengine::TOVDBCreateTableOptions{});
  }
  // Every row of every table and every zip of a data set, by its place in
  // the set (main, failover, book), so that two sets in other folders
  // compare equal when they hold the same.
  static Rows Snapshot(const std::string& data, const std::string& failover, const std::string& book) {
    Rows rows;
    // Takes the table names from the program's own list of what a relocation moves, so the
    // comparison covers that list and not whatever lies in the folder.
    const auto tables = [&](const char* set, const std::string& folder, TRelocateKind kind) {
      for (const std::string& table : RelocatedTables(kind)) {
        // The entry is made before the table is known to exist. A table lost on the way therefore
        // shows as an empty list against three rows, and not as a missing key.
        std::vector<std::string>& lines = rows[std::string(set) + table];
        TTableOn on(folder, table);
        dbengine::TOVDBTable& t = on.table;
        if (!t.Exists()) continue;
        t.Open();
        for (t.First(); !t.Eof(); t.Next()) {
          std::string line;
          // Joins the fields as text, the engine's own numbering included, so a copy that
          // renumbered its rows would differ.
          for (int i = 0; i < t.FieldCount(); ++i) line += t.Fields(i).AsString() + "|";
          lines.push_back(line);
        }
        t.Close();
        // Sorted because a copied table may return its rows in another order, which is no loss.
        std::sort(lines.begin(), lines.end());
      }
    };
    tables("main ", data, rkMainDatabase);
    tables("failover ", failover, rkFailover);
    tables("book ", book, rkAddressBook);
    for (const char* sub : kBlobFolders) {
      std::vector<std::string>& zips = rows[sub];
      std::error_code ec;
      // Each line holds the name and the whole content, so a zip cut short or mixed up is noticed
      // as well as a missing one.
      for (fs::directory_iterator it(data + "/" + sub, ec), end; !ec && it != end; it.increment(ec))
        zips.push_back(it->path().filename().string() + " " + Slurp(it->path().string()));
      std::sort(zips.begin(), zips.end());
    }
    return rows;
  }
  static Rows SnapshotAt(const std::string& data) {
    // Fits a data set moved as a whole, where the failover folder and the address book lie at
    // fixed places below the data folder.
    return Snapshot(data, data + "/FailOverData", data + "/SHARED ADDRESS BOOKS/" + kBook);
  }
  // The data set where the registry points.
  static Rows SnapshotWhereTheRegistryPoints() {
    // The failover folder has a setting of its own and is asked for separately. If a run changed
    // one of the two settings without the other, this would read the mixed set and the comparison
    // would fail unless both places hold everything.
    return Snapshot(foundation::GetDataPath(), foundation::GetFailoverPath(),
                    foundation::GetDataPath() + "/SHARED ADDRESS BOOKS/" + kBook);
  }
  // What a run leaves of the old files it owned in the old data folder.
  static std::vector<std::string> OwnedFilesLeft(const std::string& data) {
    // Gives paths relative to the folder, searched through its subfolders. It also serves on a new
    // folder, to prove that nothing was copied there.
    std::vector<std::string> left;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
      // Empty folders do not count, neither those a run leaves behind nor those made while a
      // location was chosen.
      if (it->is_directory()) continue;
      const std::string name = fs::relative(it->path(), data).string();
      // The engine's lock files are left out at any depth: "ovdb.lck" and "FailOverData/ovdb.lck"
      // are skipped, "FailOverData/jobs.ovdata" is reported.
      if (name == "ovdb.lck" || name.find("/ovdb.lck") != std::string::npos) continue;
      left.push_back(name);
    }
    std::sort(left.begin(), left.end());
    return left;
  }

  // A dialog with its rows, the main database selected for `target`.
  std::unique_ptr<TFmNewRelocateData> Dialog(TRelocateServer& server, const std::string& target, bool deleteOld) {
    // Goes through the handlers in the order an operator would: the row is selected before it gets
    // a location, and the dependent rows take their values from the main row at each step.
    auto form = std::make_unique<TFmNewRelocateData>(server);
    form->FormActivate();
    const int main = form->RowOf(rkMainDatabase);
    form->colSelectPropertiesEditValueChanged(main, true);
    // Made beforehand so that the handler does not ask whether to create it, which would need an
    // answer in boxes_.
    fs::create_directories(target);
    form->colNewLocationPropertiesEditValueChanged(main, target);
    form->colDeleteFilesPropertiesEditValueChanged(main, deleteOld);
    return form;
  }
  // Runs the dialog's relocation of the main database to `target`; the
  // texts shown.
  std::vector<std::string> Relocate(TRelocateServer& server, const std::string& target, bool deleteOld = true) {
    auto form = Dialog(server, target, deleteOld);
    // Drops what the setup of the dialog may have shown, so the caller gets the texts of the run
    // alone. The single Yes answers the question before the run.
    boxes_.texts.clear();
    boxes_.answers = {foundation::mrYes};
    form->btnExecuteClick();
    // Closes as an operator would. With the database server, this is also the call after which
    // clients can connect again.
    form->FormCloseQuery();
    return boxes_.texts;
  }
  static bool Shows(const std::vector<std::string>& texts, const std::string& start) {
    // Searching backwards from position 0 can match just at the start, so this tests a prefix. An
    // empty list gives false.
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(start, 0) == 0; });
  }

  TMainDataFolderTables tables_;
  TAdminRelocateServer local_;
  std::string failoverFolder_, book_;
  // Not changed after SetUp; moved data is compared with it.
  Rows original_;
};
using RelocateDataTest = RelocateFixture<test::FormTest>;

TEST_F(RelocateDataTest, TheRowsFollowTheMainDatabase) {
  TFmNewRelocateData form(local_);
  form.FormActivate();
  ASSERT_EQ(form.Rows().size(), 3u);
  EXPECT_EQ(form.Rows()[0].Type, "Fax Data");
  EXPECT_EQ(form.Rows()[0].CurrentLocation, data_);
  EXPECT_EQ(form.Rows()[1].Type, "FailOver Data");
  EXPECT_EQ(form.Rows()[1].CurrentLocation, failoverFolder_);
  EXPECT_EQ(form.Rows()[2].Type, "Shared Address Book");
  EXPECT_EQ(form.Rows()[2].Description, kBook);
  EXPECT_TRUE(form.pnlPlanned->isHidden()) << "no planned archives";
  // Fixed numbers are enough here because the checks above pin the order of the three rows.
  const int main = 0, failover = 1, book = 2;

  // An address book cannot be selected by itself: the tick is refused with a text and the row
  // stays unselected.
  form.colSelectPropertiesEditValueChanged(book, true);
  EXPECT_EQ(boxes_.texts.back(),
            "Shared Address Book locations are governed and cannot be relocated unless the Main Database is being "
            "relocated");
  EXPECT_FALSE(form.Rows()[book].Select);

  // Selecting the main database selects the rows that depend on it and closes them to editing,
  // since their place follows from the main row's.
  form.colSelectPropertiesEditValueChanged(main, true);
  EXPECT_TRUE(form.Rows()[failover].Select);
  EXPECT_TRUE(form.Rows()[book].Select);
  EXPECT_FALSE(form.btnExecute->isEnabled()) << "no new location yet";
  EXPECT_FALSE(form.CanEdit(book, TFmNewRelocateData::kColNew));
  EXPECT_FALSE(form.CanEdit(book, TFmNewRelocateData::kColSelect));

  // New locations: the current one, a missing one refused and accepted, one that cannot be made.
  const std::string target = tmp_ / "new data";
  struct Case {
    const char* name;
    std::string folder;
    int answer;
    std::string shown;  // start of the text shown
    std::string kept;   // the main row's new location afterwards
    std::string then;   // the text shown after it, if any
  };
  const std::string blocker = tmp_ / "a file";
  // A plain file where a folder is needed: no folder can be made below it, not even by the
  // superuser, so the creation fails the same way for each user.
  test::WriteFile(blocker, "x");
  // The cases share one dialog and one target, so their order counts. The refused folder must
  // still be missing when it is offered again, and the last case creates it and leaves the
  // location that the checks after the loop build on.
  for (const Case& c : {Case{"current", data_, 0, "The New Location must be different than the Current Location", "", ""},
                        Case{"missing, no", target, foundation::mrNo, "Directory: " + target + " does not exist", "", ""},
                        Case{"below a file", blocker + "/sub", foundation::mrYes, "Directory: ", "",
                             std::make_error_code(std::errc::not_a_directory).message()},
                        Case{"missing, yes", target, foundation::mrYes, "Directory: " + target + " does not exist",
                             target, ""}}) {
    SCOPED_TRACE(c.name);
    boxes_.texts.clear();
    // An answer of 0 means that no question is expected, so none is queued.
    if (c.answer != 0) boxes_.answers = {c.answer};
    form.colNewLocationPropertiesEditValueChanged(main, c.folder);
    ASSERT_FALSE(boxes_.texts.empty());
    EXPECT_EQ(boxes_.texts.front().rfind(c.shown, 0), 0u) << boxes_.texts.front();
    EXPECT_EQ(form.Rows()[main].NewLocation, c.kept);
    // After Yes, a failed creation brings a second text with the system's reason; in the other
    // cases there must be none.
    EXPECT_EQ(boxes_.texts.size() > 1 ? boxes_.texts[1] : "", c.then);
  }
  EXPECT_TRUE(fs::is_directory(target));
  // The one accepted location has given the dependent rows theirs, and the folder for the address
  // book already exists before a run starts.
  EXPECT_EQ(form.Rows()[failover].NewLocation, target + "/FailOverData");
  EXPECT_EQ(form.Rows()[book].NewLocation, target + "/SHARED ADDRESS BOOKS/" + kBook);
  EXPECT_TRUE(fs::is_directory(form.Rows()[book].NewLocation));
  EXPECT_TRUE(form.btnExecute->isEnabled());

  form.colDeleteFilesPropertiesEditValueChanged(main, true);
  EXPECT_TRUE(form.Rows()[book].DeleteOldFiles);
  EXPECT_TRUE(form.Rows()[failover].DeleteOldFiles);

  // Deselecting also clears the new locations, so selecting everything again below leaves Execute
  // disabled until new ones are given.
  form.lblSelectAllClick(true, false);
  for (const TRelocateRow& r : form.Rows()) {
    EXPECT_FALSE(r.Select) << r.Type;
    EXPECT_EQ(r.NewLocation, "") << r.Type;
  }
  EXPECT_FALSE(form.btnExecute->isEnabled());
  form.lblSelectAllClick(true, true);
  EXPECT_TRUE(form.Rows()[main].Select && form.Rows()[failover].Select && form.Rows()[book].Select);
  EXPECT_FALSE(form.btnExecute->isEnabled()) << "selected rows without new locations";
}

// The archive list as the archives subsystem will give it.
class TListedArchives : public TRelocateArchiveList {
 public:
  std::vector<TRelocateArchive> Archives() override { return archives; }
  // Counts the calls, so the test can see that a run has the list read again once after changing
  // the registry.
  void LoadFromRegistry() override { ++reloads; }
  std::vector<TRelocateArchive> archives;
  int reloads = 0;
};

// An archive and a planned archive: the planned rows follow the planned
// panel, and the run moves both with their registry values.
TEST_F(RelocateDataTest, ArchivesAndPlannedArchivesMove) {
  TListedArchives list;
  const std::string base = tmp_ / "planned";
  // The flag at the end marks a planned archive. The first archive has a folder of its own; the
  // planned one lies below the base folder.
  list.archives = {{"Old Faxes", tmp_ / "archives/Old Faxes", false}, {"2024-01", base + "/2024-01", true}};
  for (const TRelocateArchive& a : list.archives) {
    fs::create_directories(a.Folder);
    MakeTable(a.Folder, "RecvArchive");
    MakeTable(a.Folder, "SentArchive");
    FillTables(a.Folder);
  }
  foundation::GlobalOptions->Archive_BaseFolder = base;
  // Hands out the address of a local variable, so it is set back to null at the end, after the
  // dialog has been destroyed.
  SetRelocateArchiveList(&list);
  // Reads the name field of both tables in table order without sorting, so a moved archive has to
  // keep its order too.
  const auto rowsOf = [](const std::string& folder) {
    Rows rows;
    for (const char* table : {"RecvArchive.ovdata", "SentArchive.ovdata"}) {
      dbengine::TOVDBTable t;
      t.SetDatabaseName(folder);
      t.SetTableName(table);
      t.Open();
      for (t.First(); !t.Eof(); t.Next()) rows[table].push_back(t.Fields(1).AsString());
      t.Close();
    }
    return rows;
  };
  // Read before the run, because the planned archive's old files are deleted by it.
  const Rows archived = rowsOf(list.archives[0].Folder);
  const Rows planned = rowsOf(list.archives[1].Folder);
  {
    TFmNewRelocateData form(local_);
    form.FormActivate();
    const int archive = form.RowOf(rkArchive), plannedRow = form.RowOf(rkPlannedArchive);
    // The archives follow the three rows of the main data set, numbers 0 to 2.
    ASSERT_EQ(archive, 3);
    ASSERT_EQ(plannedRow, 4);
    EXPECT_EQ(form.Rows()[plannedRow].Type, "Archive (Planned)");
    EXPECT_FALSE(form.pnlPlanned->isHidden());
    EXPECT_TRUE(form.lblIntro->text().endsWith("select the new base folder"));
    EXPECT_FALSE(form.CanEdit(plannedRow, TFmNewRelocateData::kColSelect));
    // The planned rows belong to their own check box; selecting everything in the grid does not
    // reach them, and a single one cannot be ticked.
    form.lblSelectAllClick(true, true);
    EXPECT_FALSE(form.Rows()[plannedRow].Select) << "All leaves the planned rows alone";
    form.lblSelectAllClick(true, false);

    std::string picked = base;
    // Takes the place of the folder dialog. It captures picked by reference, so changing the
    // variable changes what the next Browse returns.
    form.PickFolder = [&](std::string& folder, const std::string&) {
      folder = picked;
      return true;
    };
    form.cbRelocatePlanned->setChecked(true);
    form.cbRelocatePlannedClick();
    EXPECT_TRUE(form.btnBrowse->isEnabled());
    EXPECT_TRUE(form.Rows()[plannedRow].Select);
    form.btnBrowseClick();
    // Choosing the current base folder again is refused, and the planned row stays without a
    // location, which keeps Execute disabled.
    EXPECT_EQ(boxes_.texts.back(), base + " is the current base folder, please select another location");
    EXPECT_FALSE(form.btnExecute->isEnabled()) << "a planned row without a new location";
    picked = tmp_ / "new planned";
    form.btnBrowseClick();
    // The new place is the chosen base folder plus the archive's own folder name.
    EXPECT_EQ(form.Rows()[plannedRow].NewLocation, picked + "/2024-01");
    form.cbDeletePlanned->setChecked(true);
    form.cbDeletePlannedClick();
    EXPECT_TRUE(form.Rows()[plannedRow].DeleteOldFiles);

    const std::string moved = tmp_ / "moved archive";
    fs::create_directories(moved);
    // The main database is not selected, so the data path must still be the old one at the end of
    // the run.
    form.colSelectPropertiesEditValueChanged(archive, true);
    form.colNewLocationPropertiesEditValueChanged(archive, moved);
    ASSERT_TRUE(form.btnExecute->isEnabled());
    boxes_.texts.clear();
    boxes_.answers = {foundation::mrYes};
    form.btnExecuteClick();
    EXPECT_TRUE(Shows(boxes_.texts, kDone)) << boxes_.texts.back();
    EXPECT_EQ(test::Stored(test::Key("Archives\\Old Faxes"), "Archive Path"), moved);
    EXPECT_EQ(test::Stored(test::Key("Archives\\2024-01"), "Archive Path"), picked + "/2024-01");
    // The base folder is kept in the registry and in the loaded options; a run has to change both
    // or the program would go on with the old one.
    EXPECT_EQ(test::Stored(test::Key("Auto Archive"), "Base Folder"), picked);
    EXPECT_EQ(foundation::GlobalOptions->Archive_BaseFolder, picked);
    EXPECT_EQ(list.reloads, 1);
    EXPECT_EQ(rowsOf(moved), archived);
    EXPECT_EQ(rowsOf(picked + "/2024-01"), planned);
    // Deleting was ticked for the planned archives alone, so the other archive's old tables stay
    // in place beside the moved ones.
    EXPECT_TRUE(fs::exists(list.archives[0].Folder + "/recvarchive.ovdata")) << "kept without Delete Old Files";
    EXPECT_FALSE(fs::exists(list.archives[1].Folder + "/recvarchive.ovdata"));
    EXPECT_EQ(test::Stored(test::Key("General"), "Data Path"), data_);
  }
  SetRelocateArchiveList(nullptr);
}

// Each refusal before the run leaves the new folder empty.
TEST_F(RelocateDataTest, RefusalsComeBeforeAnythingIsCopied) {
  const std::string target = tmp_ / "target";
  struct Case {
    const char* name;
    std::function<void(TFmNewRelocateData&)> arrange;
    std::string refusal;
  };
  // Each case starts from a dialog that is ready to run and spoils one thing.
  const Case cases[] = {
      {"duplicates",
       [&](TFmNewRelocateData& f) {
         // Row 1 is the failover database. It is sent to the folder that the address book received
         // from the main row, so two rows share one location.
         f.colNewLocationPropertiesEditValueChanged(1, target + "/SHARED ADDRESS BOOKS/" + kBook);
       },
       "Duplicate New Locations are not allowed, make sure each item's new location is unique"},
      {"failover beside the main database",
       [&](TFmNewRelocateData& f) {
         // The main row is deselected first so that the failover row can have a location of its
         // own, here the folder where the main database stays.
         f.colSelectPropertiesEditValueChanged(0, false);
         f.colSelectPropertiesEditValueChanged(1, true);
         f.colNewLocationPropertiesEditValueChanged(1, data_);
       },
       "The FailOver Database cannot be located in the same folder as the Main Database, Please choose a different "
       "new location."},
      {"a fax being stored",
       [&](TFmNewRelocateData&) { foundation::GetNamedEvent(foundation::TNamedEvent::IUpdateInProgress)->Set(); },
       "A background process is preventing execution at this time, wait and try again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Choosing a location creates folders below the target, so each case begins with a fresh one.
    fs::remove_all(target);
    fs::create_directories(target);
    auto form = Dialog(local_, target, true);
    c.arrange(*form);
    boxes_.texts.clear();
    // No answer is queued: the refusal has to come before the question, and it must be the one
    // text shown.
    form->btnExecuteClick();
    EXPECT_EQ(boxes_.texts, std::vector<std::string>{c.refusal});
    EXPECT_TRUE(form->btnExecute->isEnabled());
    EXPECT_EQ(OwnedFilesLeft(target), std::vector<std::string>{}) << "nothing copied";
    // The event is shared state outside the dialog. Left set, it would block later runs as well.
    foundation::GetNamedEvent(foundation::TNamedEvent::IUpdateInProgress)->Reset();
  }
}

TEST_F(RelocateDataTest, TheWholeDataSetMovesAndTheOldFilesGo) {
  const std::string target = tmp_ / "moved";
  auto form = Dialog(local_, target, true);
  boxes_.answers = {foundation::mrNo};
  form->btnExecuteClick();
  ASSERT_EQ(boxes_.texts.size(), 1u);
  // The question names what else goes in the old folder.
  EXPECT_NE(boxes_.texts[0].find("every \"*.txt\" file, every table named only by digits and every table backup"),
            std::string::npos);
  EXPECT_NE(boxes_.texts[0].find("The selected data files will now be relocated, Continue ?"), std::string::npos);
  EXPECT_FALSE(fs::exists(target + "/jobs.ovdata")) << "No stops the run";

  // The same dialog goes on after the No, so declining must leave its rows and buttons fit for
  // another try.
  boxes_.texts.clear();
  boxes_.answers = {foundation::mrYes};
  form->btnExecuteClick();
  // Exactly two texts, the question and the result; anything more would be an unexpected warning.
  ASSERT_EQ(boxes_.texts.size(), 2u);
  EXPECT_EQ(boxes_.texts[1], kDone);
  EXPECT_EQ(form->StatusPane->text().toStdString(), "Done");
  for (const TRelocateRow& r : form->Rows()) EXPECT_EQ(r.Status, "Complete") << r.Type;
  // After a completed run the rows still show the old locations, so Execute is off and Refresh is
  // offered.
  EXPECT_FALSE(form->btnExecute->isEnabled());
  EXPECT_FALSE(form->btnRefresh->isHidden());
  EXPECT_TRUE(form->Relocated());

  // The stored value and the loaded option are checked apart, because one could move without the
  // other.
  EXPECT_EQ(test::Stored(test::Key("General"), "Data Path"), target);
  EXPECT_EQ(foundation::GlobalOptions->General_DataPath, target);
  EXPECT_EQ(test::Stored(test::Key("General"), "Failover Path"), target + "/FailOverData");
  EXPECT_EQ(SnapshotAt(target), original_);
  // Guards the comparison above: two snapshots would also be equal if this table were missing from
  // both.
  EXPECT_EQ(original_["main Table_FaxAgeTracking.ovdata"].size(), 3u) << "the tracking history moved too";
  for (const char* file : {"PC1.obj", "SERVERHOST.login"}) EXPECT_TRUE(fs::exists(target + "/" + file)) << file;
  // Besides lock files, nothing may be left, so the leftovers written in SetUp have to be gone
  // too.
  EXPECT_EQ(OwnedFilesLeft(data_), std::vector<std::string>{});

  // Refresh shows the new places; Execute stays off.
  form->btnRefreshClick();
  EXPECT_EQ(form->Rows()[0].CurrentLocation, target);
  EXPECT_EQ(form->Rows()[2].CurrentLocation, target + "/SHARED ADDRESS BOOKS/" + kBook);
  EXPECT_FALSE(form->btnExecute->isEnabled());
}

TEST_F(RelocateDataTest, TheFailoverFolderAlone) {
  const std::string target = tmp_ / "failover elsewhere";
  fs::create_directories(target);
  TFmNewRelocateData form(local_);
  form.FormActivate();
  const int failover = form.RowOf(rkFailover);
  // Unlike an address book, the failover database may be moved while the main database stays.
  form.colSelectPropertiesEditValueChanged(failover, true);
  form.colNewLocationPropertiesEditValueChanged(failover, target);
  boxes_.answers = {foundation::mrYes};
  form.btnExecuteClick();
  EXPECT_TRUE(Shows(boxes_.texts, kDone)) << boxes_.texts.back();
  EXPECT_EQ(foundation::GetFailoverPath(), target);
  EXPECT_EQ(foundation::GetDataPath(), data_);
  // The snapshot is put together from two places: main data and address book where they were,
  // failover data in the new folder.
  EXPECT_EQ(Snapshot(data_, target, book_), original_);
  EXPECT_TRUE(fs::exists(failoverFolder_ + "/ovsrecv.ovdata")) << "kept without Delete Old Files";
}

// One cause per state. After the failure the operator was told, the
// registry points to a data set that holds everything, and a second run
// after the cause is gone completes.
struct TFailureCase {
  // Serves twice: as the ending of the test's name and as the key by which Cause picks what to set
  // up.
  const char* name;
  bool pointsToTarget;  // the registry moved before the failure
  const char* because;  // in the text shown
};
// Found by GoogleTest when it prints a parameter, so a failure shows the case by name and not as
// raw bytes.
void PrintTo(const TFailureCase& c, std::ostream* os) { *os << c.name; }
const TFailureCase kFailureCases[] = {
    {"CopyTablesATablesNameTakenByAFolder", false, "'jobs'"},
    {"CopyBlobsAZipThatCannotBeCopied", false, ""},
    {"RegistryAWriteRefused", false, "HKEY_CURRENT_USER.reg.tmp"},
    {"DropOldTablesAnOldTableHeldOpen", true, "'rejects'"},
    {"DeleteOldBlobsAnOldZipThatCannotBeDeleted", true, "BLOBS_INCOMING/RCT/BLOBFILE-"},
};

class RelocateFailureTest : public RelocateDataTest, public ::testing::WithParamInterface<TFailureCase> {
 protected:
  // Sets the cause up for a run from `from` to `target`; gives what removes it.
  std::function<void()> Cause(const std::string& from, const std::string& target) {
    // The names are compared as text, so renaming a case means changing it here too. A name that
    // matches none of the branches ends in the last one, the table held open.
    const std::string name = GetParam().name;
    if (name == "CopyTablesATablesNameTakenByAFolder") {
      // A folder stands where the copy of the table has to go, so the file cannot be created. It
      // is removed with a call that takes away an empty folder only.
      fs::create_directories(target + "/jobs.ovdata");
      return [target] { fs::remove(target + "/jobs.ovdata"); };
    }
    if (name == "CopyBlobsAZipThatCannotBeCopied" || name == "DeleteOldBlobsAnOldZipThatCannotBeDeleted") {
      // Making and deleting an entry both need a writable folder. Locking the new folder stops the
      // copy of a zip, and locking the old one stops its deletion after the registry has moved.
      const std::string folder =
          name == "CopyBlobsAZipThatCannotBeCopied" ? target + "/BLOBS_OUTGOING/LOG" : from + "/BLOBS_INCOMING/RCT";
      fs::create_directories(folder);
      locked_ = std::make_unique<TLockedFolder>(folder);
      return [this] { locked_.reset(); };
    }
    if (name == "RegistryAWriteRefused") {
      // The registry is written through a temporary file of this name. A folder in its place makes
      // that write fail, while the stored file stays as it was.
      const std::string tmp = platform::RegistryConfigDir() + "/HKEY_CURRENT_USER.reg.tmp";
      fs::create_directories(tmp);
      return [tmp] { fs::remove(tmp); };
    }
    // A second session keeps the old table open, so it can be copied but not dropped. Releasing
    // the holder closes it.
    held_ = std::make_unique<TTableOn>(from, "rejects.ovdata");
    held_->table.Open();
    return [this] { held_.reset(); };
  }
  std::unique_ptr<TLockedFolder> locked_;
  std::unique_ptr<TTableOn> held_;
};

TEST_P(RelocateFailureTest, LosesNothingAndASecondRunCompletes) {
  const TFailureCase& c = GetParam();
  const std::string target = tmp_ / "first";
  // The cause is in place before the dialog is built and is undone by the returned function, after
  // the state following the failure has been checked.
  const std::function<void()> remove = Cause(data_, target);
  // Where neither the mode nor the flag stops writing, the failure cannot be brought about and the
  // case would prove nothing.
  if (locked_ && !locked_->Holds()) GTEST_SKIP() << "this file system keeps no folder from being written";
  const std::vector<std::string> shown = Relocate(local_, target);
  ASSERT_TRUE(Shows(shown, kFailedPrefix)) << (shown.empty() ? "" : shown.back());
  EXPECT_NE(shown.back().find(c.because), std::string::npos) << shown.back();
  EXPECT_FALSE(Shows(shown, kDone));
  // The dividing line is the change of the registry: a failure before it leaves the old folder in
  // use, a failure after it the new one.
  EXPECT_EQ(foundation::GetDataPath(), c.pointsToTarget ? target : data_);
  if (!c.pointsToTarget) {
    // Reads the file on disk, because the values held in memory could look right while the stored
    // ones are wrong.
    EXPECT_EQ(Slurp(platform::RegistryConfigDir() + "/HKEY_CURRENT_USER.reg").find(target), std::string::npos)
        << "nothing of the run reached the stored registry";
  }
  EXPECT_EQ(foundation::GlobalOptions->General_DataPath, foundation::GetDataPath());
  // Whichever side the registry names must be complete, also when the other folder holds a part of
  // the copy.
  EXPECT_EQ(SnapshotWhereTheRegistryPoints(), original_);
  remove();

  const std::string again = tmp_ / "second";
  // The second run starts from where the first one left the registry, either the old folder or
  // "first", and goes to a folder of its own, so remains of the failed copy are not in its way.
  const std::vector<std::string> second = Relocate(local_, again);
  EXPECT_TRUE(Shows(second, kDone)) << (second.empty() ? "" : second.back());
  EXPECT_EQ(foundation::GetDataPath(), again);
  EXPECT_EQ(SnapshotAt(again), original_);
}

// GoogleTest allows just letters, digits and underscores in these endings, so the names of the
// cases must have no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(OnePerState, RelocateFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<TFailureCase>& p) { return std::string(p.param.name); });

// ---- with the database server ----------------------------------------------------------------------

class RelocateThroughServerTest : public RelocateFixture<test::DBServerFormTest> {
 protected:
  void SetUp() override {
    RelocateFixture::SetUp();
    // Set after the fixture's SetUp, because that is where the global state is initialised.
    foundation::DBServerState = 1;
  }
  static std::string ServerFolder(const std::string& database) {
    // Asks the server itself, so the checks see where its databases point and not what the
    // registry says. A failed query is recorded as a test failure, and the caller goes on with
    // what it got.
    std::string folder, error;
    EXPECT_TRUE(GetDBServerDatabaseInfo(database, folder, error)) << error;
    return folder;
  }
  // A log-on at the main port; raises what the log-on raises.
  static std::unique_ptr<dbengine::TOVDBSession> LogOn(const std::string& user, const std::string& password) {
    return test::RemoteLogOn(GetDBServerMainPort(), user, password);
  }
  static bool MainPortAnswers() {
    try {
      // The session is not kept, so a successful probe logs off at once and does not count as a
      // connected client later. A standard exception from the log-on is taken as no answer.
      LogOn(ServerDBUserName(), MakeServerDBUserPassword(ServerDBUserName()));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
};

TEST_F(RelocateThroughServerTest, TheServersDatabasesMoveWithTheData) {
  const std::string target = tmp_ / "moved";
  auto form = Dialog(local_, target, true);
  // Opening the dialog has already registered the address book with the server, so the run finds a
  // database that it can point elsewhere.
  EXPECT_EQ(ServerFolder(std::string(kAddressBookDatabasePrefix) + kBook), book_) << "registered by the rows";

  // The client has to be known to the server before it can log on below.
  ASSERT_TRUE(AddClientToDBServer(kServerDatabaseName, "pc7", 0));
  {
    // The block limits the client's session: while it is open, Execute must name the client and
    // copy nothing, and leaving the block logs it off for the second try.
    auto client = LogOn("FAX CLIENT ON PC7", "PC7");
    boxes_.texts.clear();
    form->btnExecuteClick();
    EXPECT_EQ(boxes_.texts, std::vector<std::string>{
                                "The following orvane fax clients are currently logged into the database server:\r\n"
                                "\r\nPC7\r\n\r\nPlease shutdown all running copies of orvane fax client on the network "
                                "and then try again"});
    EXPECT_FALSE(fs::exists(target + "/jobs.ovdata"));
  }
  boxes_.texts.clear();
  boxes_.answers = {foundation::mrYes};
  form->btnExecuteClick();
  EXPECT_TRUE(Shows(boxes_.texts, kDone)) << boxes_.texts.back();
  // The run stops the listener and does not start it again by itself; closing the dialog does,
  // which the probes before and after FormCloseQuery show.
  EXPECT_TRUE(form->ListenerStopped());
  EXPECT_FALSE(MainPortAnswers()) << "no client can connect until the dialog closes";
  form->FormCloseQuery();
  EXPECT_TRUE(MainPortAnswers());

  // The three databases are checked one by one, since each has its own folder at the server.
  EXPECT_EQ(ServerFolder(kServerDatabaseName), target);
  EXPECT_EQ(ServerFolder(kFailoverDatabaseName), target + "/FailOverData");
  EXPECT_EQ(ServerFolder(std::string(kAddressBookDatabasePrefix) + kBook), target + "/SHARED ADDRESS BOOKS/" + kBook);
  EXPECT_EQ(SnapshotAt(target), original_);
  EXPECT_EQ(OwnedFilesLeft(data_), std::vector<std::string>{});
}

TEST_F(RelocateThroughServerTest, NoServerAnsweringPutsTheRegistryBack) {
  const std::string target = tmp_ / "first";
  TInjectingServer server;
  // Stops the server just before the first database would get its new folder, when the copies are
  // already made. The run then cannot finish and has to put its settings back.
  server.beforeRepoint = [] { TDBServerHandlerClass::KillDBServer(); };
  const std::vector<std::string> shown = Relocate(server, target);
  EXPECT_TRUE(Shows(shown, kFailedPrefix)) << (shown.empty() ? "" : shown.back());
  // The data path, the loaded option and the failover path must all be the old ones again; one
  // left behind would split the data set over two folders.
  EXPECT_EQ(foundation::GetDataPath(), data_);
  EXPECT_EQ(foundation::GlobalOptions->General_DataPath, data_);
  EXPECT_EQ(foundation::GetFailoverPath(), failoverFolder_);
  EXPECT_EQ(SnapshotWhereTheRegistryPoints(), original_);

  // The server back, the second run completes.
  ASSERT_TRUE(TDBServerHandlerClass::TestDBServerConnect()) << LastDBServerError();
  foundation::DBServerState = 1;
  EXPECT_EQ(ServerFolder(kServerDatabaseName), data_) << "the server's databases and the registry agree";
  const std::string again = tmp_ / "second";
  // The same link object is used again. Its hook was used up in the first run, so this time the
  // server stays up.
  const std::vector<std::string> second = Relocate(server, again);
  EXPECT_TRUE(Shows(second, kDone)) << (second.empty() ? "" : second.back());
  EXPECT_EQ(ServerFolder(kServerDatabaseName), again);
  EXPECT_EQ(foundation::GetDataPath(), again);
  EXPECT_EQ(SnapshotAt(again), original_);
}

}  // namespace
}  // namespace ov::datastore::ui
