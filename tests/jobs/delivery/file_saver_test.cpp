// File storage of faxes: settings to folders and names on temporary trees,
// hostile values from outside, the stored TIFFs and PDFs as libtiff's,
// qpdf's and poppler's own programs see them, and the failures.
#include "jobs/delivery/file_saver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include "foundation/texts/result_texts.h"
#include "foundation/utils/hub_posting.h"
#include "platform/format.h"
#include "platform/messages.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/foundation/image_test_pages.h"
#include "tests/foundation/settings_store.h"
#include "tests/support/temp_dir.h"

namespace ov::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using foundation::TiffPage;
using test::BlockPage;

// Registry paths of the two directions' settings, relative to what test::Key adds. Direction 0 of
// a saver goes with kIn and direction 1 with kOut; group keys hang below them as
// "\Grouping\<name>".
constexpr const char* kIn = "File Storage\\Incoming";
constexpr const char* kOut = "File Storage\\Outgoing";

platform::RunResult Tool(const std::vector<std::string>& argv) { return platform::RunProcess(argv, 60s); }

// Matches may overlap, because the search goes on one character after the last hit: "aa" is found
// twice in "aaa". The callers count headings that cannot overlap, so there it equals the number of
// headings.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The "Pages:" line of pdfinfo; -1 when there is none.
int PdfPages(const std::string& info) {
  // 6 is the length of "Pages:". atoi skips the blanks that follow and stops at the end of the
  // line, so "Pages:           2" gives 2.
  const size_t at = info.find("Pages:");
  return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 6);
}

// The inputs of one save.
struct Fax {
  // The tests name just the fields they change, as in {.kind = 2, .extra = "id 77"}. Designated
  // initializers must follow the order of declaration, so moving a field here breaks the rows that
  // use it.
  int kind = 0;
  int modem = 3;
  // This default shows up in the expected paths: as the folder "5551234", and in file names
  // through "$F" and "Prepend Fax".
  std::string csid = "5551234";
  std::string remote{};
  std::string client{};
  std::string extra{};
  // Becomes the saver's ResultCode; the "$E" macro turns it into the text that the rows take from
  // FaxResultText.
  int result = 0;
};

// Gives each test a two-page fax, a store folder that does not exist yet and a window that gathers
// log lines. A test writes settings with Settings, builds a saver with Saver, saves, and compares
// Tree with the exact set of files it expects. Tests that loop over cases call Reset first in each
// round.
class FileSaverTest : public test::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // Only the path is set. The folder is not created here, so a successful save shows that the
    // saver makes its own root.
    root_ = tmp_ / "store";
    fax_ = tmp_ / "in/fax.tif";
    fs::create_directories(tmp_ / "in");
    // Stays empty in all tests. It exists so that a path climbing out of the store would have a
    // real folder to land in, and the tests can see that nothing did.
    fs::create_directories(tmp_ / "sibling");
    // The third argument differs so that the two pages look different; the rendering test relies
    // on telling them apart.
    pages_ = {BlockPage(1728, 600, 1), BlockPage(1728, 600, 2)};
    test::WritePages(fax_, pages_);
    faxBytes_ = test::ReadFile(fax_);
    // Log lines are posted, not handed over directly, so they reach logs_ only when a test
    // dispatches messages through PumpLogs. Each is kept as "Source: Text", which lets a test
    // compare both parts at once.
    hub_ = platform::CreateMessageWindow([this](platform::HWND, platform::UINT msg, platform::WPARAM,
                                                platform::LPARAM lp) -> platform::LRESULT {
      if (msg == foundation::WM_LOG_LINE) {
        auto block = platform::TakeBlock<foundation::TLogLineBlock>(lp);
        logs_.push_back(block->Source.str() + ": " + block->Text.str());
      }
      return 0;
    });
  }
  void TearDown() override {
    // The caller's fax file is only ever read.
    EXPECT_EQ(test::ReadFile(fax_), faxBytes_);
    // The window's handler writes to logs_ through the captured fixture, so the window must go
    // while the fixture is still alive.
    platform::DestroyMessageWindow(hub_);
    TempEnvTest::TearDown();
  }

  // A clean store and settings for the next row of a table.
  void Reset() {
    // The overload with an error code does not throw. The code is ignored, since on the first row
    // there is nothing to delete.
    std::error_code ec;
    fs::remove_all(root_, ec);
    // Rows with absolute folders write beside the store, not in it, so clearing root_ alone would
    // leave their files in the next row's Tree.
    for (const char* extra : {"modemabs", "groupbase"}) fs::remove_all(tmp_ / extra, ec);
    platform::Registry reg;
    // The savers write back to the registry ("Last Serial", "Save Folder In"). Whole keys are
    // dropped so that a value left by one row cannot change the path expected by the next.
    reg.DeleteKey(test::Key("File Storage"));
    reg.DeleteKey(test::Key("Modems"));
    // Modem 3 is the default of Fax. The key exists again but holds no "Save Folder In", which is
    // the starting point of the row that expects "Modem3" to be stored there.
    test::MakeKey(test::Key("Modems\\Modem 3"));
  }

  // Sets the direction's values: Type 1 and the root unless given.
  void Settings(const char* section, const std::function<void()>& more) {
    // Type 1 stores TIFF only; tests that want PDF only (2) or both (3) overwrite it. The defaults
    // are written first and the caller's function runs last, so it can replace either of them,
    // even with an empty folder.
    test::PutInt(section, "Type", 1);
    test::Put(section, "Folder", root_);
    // The table passes nullptr where the defaults are enough; calling an empty std::function would
    // throw.
    if (more) more();
  }

  // Builds a saver as its caller would, from the fax's fields and fixed times. Without a file name
  // it takes the fax of SetUp. Settings must be in the registry before SaveFaxFile is called on
  // the result.
  std::unique_ptr<TFileSaver> Saver(int direction, const Fax& f, const std::string& file = "") {
    auto s = std::make_unique<TFileSaver>(direction);
    s->Kind = f.kind;
    s->FormatSettings.TimeAMString = "AM";
    s->FormatSettings.TimePMString = "PM";
    s->SetFaxFile(file.empty() ? fax_ : file);
    s->SetModemNumber(f.modem);
    s->ResultCode = f.result;
    // The fixed moment 2026-03-04 15:04:05.006 is what makes names predictable: month, day, year,
    // hour, minute, second and milliseconds in a row give 03042026150405006.
    s->FaxDate = platform::EncodeDate(2026, 3, 4);
    s->FaxTime = platform::EncodeTime(15, 4, 5, 6);
    s->CSID = f.csid;
    s->RemoteName = f.remote;
    s->ClientName = f.client;
    s->ExtraSubfolder = f.extra;
    s->LogWindow = hub_;
    return s;
  }

  // Every file below the temporary folder but the settings, the fax and the
  // temporary files of the environment, relative to it (UTF-8, as stored).
  std::set<std::string> Tree() {
    // Only files are collected, so an empty folder does not show up; tests that care about one ask
    // fs::is_empty. "sibling" and "render" are not left out, so a stray file there would appear.
    std::set<std::string> files;
    for (auto it = fs::recursive_directory_iterator(tmp_.path()); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), tmp_.path()).string();
      if (it->is_directory()) {
        // The whole relative path is compared, so just the top-level folders of these names are
        // skipped; a folder "store/in" would still be searched. Stopping the recursion keeps the
        // fax and the settings out of the result.
        if (rel == "in" || rel == "tmp" || it->path() == fs::path(configDir_) || rel == "data" || rel == "root")
          it.disable_recursion_pending();
        continue;
      }
      files.insert(rel);
    }
    return files;
  }

  // Runs until no message is waiting. Without it logs_ stays as it was, even after a save that
  // logged.
  void PumpLogs() {
    platform::MSG msg;
    while (platform::PeekMessage(msg)) platform::DispatchMessage(msg);
  }

  std::string root_;
  std::string fax_;
  std::string faxBytes_;
  std::vector<TiffPage> pages_;
  platform::HWND hub_ = 0;
  std::vector<std::string> logs_;
};

// Folders by date for received faxes follow the clock, not the fax date, so their rows need the
// current day. The rows for sent faxes can use the fixed 2026-03-04.
std::string Today(const char* format) { return platform::FormatDateTime(format, platform::Now()); }

TEST_F(FileSaverTest, SettingsGiveFoldersAndNames) {
  const std::string stamp = "03042026150405006";
  // One case: the settings function runs on a cleared store, the fax is saved once, and the tree
  // must then hold exactly the expected file. "after" looks at values the save should have written
  // back, or left alone.
  struct Row {
    const char* what;
    int direction;
    Fax fax;
    std::function<void()> settings;
    std::string expected;  // below the temporary folder
    std::function<void()> after = nullptr;
  };
  // This folder and groupBase lie beside the store. A file found there shows that a full path
  // takes the place of the root instead of being joined to it.
  const std::string abs = tmp_ / "modemabs";
  const std::string groupBase = tmp_ / "groupbase";
  // Writes one group as the saver reads it: a folder, a count and the station IDs. For {"XYZ",
  // "ABC"} that is Count 2, "Number 1" XYZ and "Number 2" ABC.
  const auto group = [](const char* section, const char* name, const std::string& folder,
                        std::vector<std::string> numbers) {
    const std::string key = std::string(section) + "\\Grouping\\" + name;
    test::Put(key, "Folder", folder);
    test::PutInt(key, "Count", static_cast<int32_t>(numbers.size()));
    // The value names count from 1 while the vector counts from 0, hence the i + 1.
    for (size_t i = 0; i < numbers.size(); ++i) test::Put(key, "Number " + std::to_string(i + 1), numbers[i]);
  };
  // An empty Fax {} stands for a received fax of kind 0 on modem 3 from 5551234. Paths use "/" on
  // disk, and each starts at the temporary folder so that rows can also expect files outside the
  // store.
  const std::vector<Row> rows = {
      {"plain date and time name", 0, {}, nullptr, "store/" + stamp + ".tif"},
      {"by modem, empty folder written back", 0, {}, [] { test::PutInt(kIn, "Sub by Modem", 1); },
       "store/Modem3/" + stamp + ".tif",
       [] { EXPECT_EQ(test::Stored(test::Key("Modems\\Modem 3"), "Save Folder In"), "Modem3"); }},
      {"by modem with the service's id", 0, {.kind = 2, .modem = 3, .extra = "id 77"},
       [] { test::PutInt(kIn, "Sub by Modem", 1); }, "store/Modem3/id 77/" + stamp + ".tif"},
      {"by today's date", 0, {}, [] { test::PutInt(kIn, "Sub by Date", 1); },
       "store/" + Today("MM-DD-YYYY") + "/" + stamp + ".tif"},
      {"by station ID", 0, {}, [] { test::PutInt(kIn, "Sub By CSID", 1); }, "store/5551234/" + stamp + ".tif"},
      {"no station ID", 0, {.csid = ""}, [] { test::PutInt(kIn, "Sub By CSID", 1); },
       "store/NOCSID/" + stamp + ".tif"},
      {"modem, date and station ID", 0, {},
       [] {
         test::PutInt(kIn, "Sub by Modem", 1);
         test::PutInt(kIn, "Sub by Date", 1);
         // Format 5 gives YY-MM-DD; without the value the row above expects MM-DD-YYYY. The
         // folders nest in the order modem, date, station ID.
         test::PutInt(kIn, "Folder Date Format", 5);
         test::PutInt(kIn, "Sub By CSID", 1);
       },
       "store/Modem3/" + Today("YY-MM-DD") + "/5551234/" + stamp + ".tif"},
      {"absolute modem folder", 0, {}, [&] {
         test::PutInt(kIn, "Sub by Modem", 1);
         // The modem's full path replaces the root, so the file lies directly in modemabs and the
         // store stays without files.
         test::Put("Modems\\Modem 3", "Save Folder In", abs);
       },
       "modemabs/" + stamp + ".tif"},
      {"group folder", 0, {.csid = "abc"}, [&] {
         test::PutInt(kIn, "Sub by Group", 1);
         test::PutInt(kIn, "Sub By CSID", 1);  // grouping takes over
         // The fax comes from "abc". Sales matches through its second number "ABC", so case is
         // ignored, and it wins over Support even though that one holds the exact spelling.
         group(kIn, "Sales", "SalesDir", {"XYZ", "ABC"});
         group(kIn, "Support", "SupportDir", {"abc"});
       },
       "store/SalesDir/" + stamp + ".tif"},
      {"group with subfolders", 0, {.csid = "abc"}, [&] {
         test::PutInt(kIn, "Sub by Group", 1);
         // With group subfolders on, the station ID becomes a folder below the group's folder,
         // spelled as the fax gave it ("abc") and not as the group lists it.
         test::PutInt(kIn, "Use Group Subfolders", 1);
         group(kIn, "Sales", "SalesDir", {"ABC"});
       },
       "store/SalesDir/abc/" + stamp + ".tif"},
      {"existing group folder is the base", 0, {.csid = "abc"}, [&] {
         // The group's folder is a full path that already exists. It serves as the base itself, so
         // the result is groupbase/abc and not something below the store.
         fs::create_directories(groupBase);
         test::PutInt(kIn, "Sub by Group", 1);
         test::PutInt(kIn, "Use Group Subfolders", 1);
         group(kIn, "Sales", groupBase, {"ABC"});
       },
       "groupbase/abc/" + stamp + ".tif"},
      {"station ID in no group", 0, {.csid = "other"}, [&] {
         // A station ID found in no group falls back to its own folder directly below the root:
         // store/other.
         test::PutInt(kIn, "Sub by Group", 1);
         test::PutInt(kIn, "Use Group Subfolders", 1);
         group(kIn, "Sales", "SalesDir", {"ABC"});
       },
       "store/other/" + stamp + ".tif"},
      {"serial", 0, {}, [] {
         test::PutInt(kIn, "Use Serial", 1);
         // The stored value is the last one used, so the save takes 41 + 1 = 42, pads it to ten
         // digits and writes 42 back.
         test::PutInt(kIn, "Last Serial", 41);
       },
       "store/0000000042.tif",
       [] { EXPECT_EQ(test::Stored(test::Key(kIn), "Last Serial"), "42"); }},
      {"serial with the station ID before it", 0, {}, [] {
         test::PutInt(kIn, "Use Serial", 1);
         // The station ID goes directly before the ten digits, without a separator: 5551234 and
         // 0000000042 give 55512340000000042.
         test::PutInt(kIn, "Prepend Fax", 1);
         test::PutInt(kIn, "Last Serial", 41);
       },
       "store/55512340000000042.tif"},
      {"template of date and time", 0, {}, [] {
         test::PutInt(kIn, "Use Template", 1);
         // The time is in twelve-hour form with dashes: 15:04:05.006 becomes 03-04-05-006 PM, with
         // the day half taken from the saver's FormatSettings.
         test::Put(kIn, "Template", "$D_$T");
       },
       "store/03-04-2026_03-04-05-006 PM.tif"},
      {"template with $N, pages and result", 0, {.result = 2}, [] {
         test::PutInt(kIn, "Use Template", 1);
         // "$N" adds nothing here, so "A$NB" shrinks to "AB". "$P" is the page count, 2 for the
         // fixture's fax.
         test::Put(kIn, "Template", "A$NB $P $E");
       },
       "store/AB 2 " + foundation::FaxResultText(2, true) + ".tif"},
      {"replace spaces", 0, {.csid = "a b"}, [] {
         test::PutInt(kIn, "Use Template", 1);
         // The replacement covers spaces that came in with a value as well as those of the
         // template: "a b" followed by " x" gives a_b_x.
         test::PutInt(kIn, "Replace Spaces", 1);
         test::Put(kIn, "Template", "$F x");
       },
       "store/a_b_x.tif"},
      // sent faxes
      {"sent: date folder from the fax date", 1, {.kind = 1}, [] {
         test::PutInt(kOut, "Sub by Date", 1);
         // Format 4 gives YYYY-MM-DD. The folder is 2026-03-04, which is the fax date and not
         // today's.
         test::PutInt(kOut, "Folder Date Format", 4);
       },
       "store/2026-03-04/" + stamp + ".tif"},
      {"sent: modem, date, client and number", 1, {.kind = 1, .client = "ACME PC"}, [] {
         test::PutInt(kOut, "Sub by Modem", 1);
         // A relative modem folder is joined to the root, unlike the full path in the row for
         // received faxes. The other parts follow as date, client and number, whatever order the
         // settings are written in.
         test::Put("Modems\\Modem 3", "Save Folder Out", "Out3");
         test::PutInt(kOut, "Sub by Date", 1);
         test::PutInt(kOut, "Sub by Client", 1);
         test::PutInt(kOut, "Sub by CSID", 1);
       },
       "store/Out3/03-04-2026/ACME PC/5551234/" + stamp + ".tif"},
      {"sent: serial in its own key", 1, {.kind = 1}, [] {
         test::PutInt(kOut, "Use Serial", 1);
         test::PutInt(kOut, "Last Serial", 41);
         // Both directions get a counter so that a mix-up would show: the sent fax must move its
         // own from 41 to 42 and leave this one at 7.
         test::PutInt(kIn, "Last Serial", 7);
       },
       "store/0000000042.tif",
       [] {
         EXPECT_EQ(test::Stored(test::Key(kOut), "Last Serial"), "42");
         EXPECT_EQ(test::Stored(test::Key(kIn), "Last Serial"), "7");
       }},
      {"sent: template with client and error text", 1, {.kind = 1, .client = "PC1", .result = 2}, [] {
         test::PutInt(kOut, "Use Template", 1);
         test::Put(kOut, "Template", "$C-$E");
       },
       "store/PC1-" + foundation::FaxResultText(2, false) + ".tif"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Must come before Settings, because it deletes the keys that Settings writes.
    Reset();
    Settings(row.direction == 0 ? kIn : kOut, row.settings);
    auto saver = Saver(row.direction, row.fax);
    ASSERT_TRUE(saver->SaveFaxFile()) << saver->LastError;
    // The program holds texts in Windows-1252 while names on disk are UTF-8. Tree is therefore
    // compared with the converted name, and SavedFile below with the unconverted one.
    const std::string expected = platform::Cp1252ToUtf8(row.expected);
    // Comparing the whole set also catches extra files, not just a missing one.
    EXPECT_EQ(Tree(), std::set<std::string>{expected});
    EXPECT_EQ(saver->SavedFile, tmp_ / row.expected);
    if (row.after) row.after();
  }
}

TEST_F(FileSaverTest, EmptyModemFolderIsWrittenBackAndSerialGoesToItsOwnKey) {
  Settings(kIn, [] {
    test::PutInt(kIn, "Sub by Modem", 1);
    test::PutInt(kIn, "Use Serial", 1);
    test::PutInt(kIn, "Last Serial", 41);
    test::PutInt(kOut, "Last Serial", 5);
    // Here the value exists and is empty, while in the table it does not exist at all. Both must
    // end as "Modem3", in the path and in the registry.
    test::Put("Modems\\Modem 3", "Save Folder In", "");
  });
  auto saver = Saver(0, {});
  ASSERT_TRUE(saver->SaveFaxFile()) << saver->LastError;
  EXPECT_EQ(saver->SerialUsed, 42);
  EXPECT_EQ(test::Stored(test::Key("Modems\\Modem 3"), "Save Folder In"), "Modem3");
  EXPECT_EQ(test::Stored(test::Key(kIn), "Last Serial"), "42");
  EXPECT_EQ(test::Stored(test::Key(kOut), "Last Serial"), "5");
  EXPECT_EQ(Tree(), std::set<std::string>{"store/Modem3/0000000042.tif"});
}

TEST_F(FileSaverTest, TemplateDatesUnderTwoLocalesUseDashesAndTheLocalesDayHalves) {
  Settings(kIn, [] {
    test::PutInt(kIn, "Use Template", 1);
    test::Put(kIn, "Template", "$D_$T");
  });
  // German separators would put dots into the date and colons into the time. The expected names
  // differ from the invariant ones only in the day half, "nachm" instead of "PM".
  platform::TFormatSettings german;
  german.DateSeparator = '.';
  german.TimeSeparator = ':';
  german.TimeAMString = "vorm";
  german.TimePMString = "nachm";
  for (const auto& [settings, expected] :
       std::vector<std::pair<platform::TFormatSettings, std::string>>{
           {platform::InvariantFormatSettings(), "store/03-04-2026_03-04-05-006 PM.tif"},
           {german, "store/03-04-2026_03-04-05-006 nachm.tif"}}) {
    Reset();
    Settings(kIn, [] {
      test::PutInt(kIn, "Use Template", 1);
      test::Put(kIn, "Template", "$D_$T");
      // Formatted with the German separator as it stands, this would give 03.04.2026. The expected
      // 03-04-2026 shows that the saver puts dashes in while it builds the name.
      test::Put(kIn, "Date Format", "mm/dd/yyyy");  // "/" is the date separator
    });
    auto saver = Saver(0, {});
    // Replaces the whole settings object, including the day halves that Saver filled in, so the
    // expected "PM" or "nachm" comes from the row.
    saver->FormatSettings = settings;
    ASSERT_TRUE(saver->SaveFaxFile()) << saver->LastError;
    EXPECT_EQ(Tree(), std::set<std::string>{expected});
    // The saver's own copy gets its separators back.
    EXPECT_EQ(saver->FormatSettings.DateSeparator, settings.DateSeparator);
    EXPECT_EQ(saver->FormatSettings.TimeSeparator, settings.TimeSeparator);
  }
}

TEST_F(FileSaverTest, TakenNamesGetNumberedAndNothingIsReplaced) {
  for (bool replaceSpaces : {false, true}) {
    SCOPED_TRACE(replaceSpaces);
    Reset();
    Settings(kIn, [&] {
      test::PutInt(kIn, "Use Template", 1);
      test::PutInt(kIn, "Replace Spaces", replaceSpaces ? 1 : 0);
      test::Put(kIn, "Template", "fax $F");
    });
    // Each round uses a new saver, so the number cannot come from a counter in the object; it
    // follows from the names already in the folder. The first file keeps the plain name, the next
    // get [1] and [2].
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Saver(0, {.csid = "x"})->SaveFaxFile());
    // The spaces around the number are replaced too: "fax x [1] .tif" becomes "fax_x_[1]_.tif".
    if (replaceSpaces)
      EXPECT_EQ(Tree(), (std::set<std::string>{"store/fax_x.tif", "store/fax_x_[1]_.tif", "store/fax_x_[2]_.tif"}));
    else
      EXPECT_EQ(Tree(), (std::set<std::string>{"store/fax x.tif", "store/fax x [1] .tif", "store/fax x [2] .tif"}));
  }
}

TEST_F(FileSaverTest, SerialSetBackKeepsTheFirstFile) {
  Settings(kIn, [] {
    test::PutInt(kIn, "Use Serial", 1);
    test::PutInt(kIn, "Last Serial", 41);
  });
  ASSERT_TRUE(Saver(0, {})->SaveFaxFile());
  const std::string first = root_ + "/0000000042.tif";
  const std::string firstBytes = test::ReadFile(first);
  // Puts the counter back so that the next save computes 42 again and meets the file that is
  // already there.
  test::PutInt(kIn, "Last Serial", 41);
  // A different fax under the same serial.
  const std::string other = tmp_ / "in/other.tif";
  // Another size and pattern give this fax other bytes, so replacing the first file would show in
  // the comparison below.
  test::WritePages(other, {BlockPage(1728, 300, 9)});
  auto saver = Saver(0, {}, other);
  ASSERT_TRUE(saver->SaveFaxFile()) << saver->LastError;
  // A taken serial name gets the same number suffix as a template name; the saver does not move on
  // to serial 43.
  EXPECT_EQ(saver->SavedFile, root_ + "/0000000042 [1] .tif");
  EXPECT_EQ(test::ReadFile(first), firstBytes);
  EXPECT_EQ(Tree(), (std::set<std::string>{"store/0000000042.tif", "store/0000000042 [1] .tif"}));
}

TEST_F(FileSaverTest, HostileValuesStayBelowTheRoot) {
  const std::string stamp = "03042026150405006";
  // One outside text and what must be left of it, once as a folder and once as part of a file
  // name. The value is used for each text field of the fax and for the modem's station ID.
  struct Row {
    std::string value;
    std::string folder;  // the station-ID folder it becomes
    std::string name;    // the file name of the template "$F"
  };
  // Separators, control characters and wildcards are dropped, not replaced, and each value is cut
  // to 80 characters. Dots stay beside other text, so "../../x" becomes "....x"; a value of
  // nothing but dots counts as empty and gives NOCSID as folder and the time stamp as name.
  const std::vector<Row> rows = {
      {"../../x", "....x", "....x"},
      {"/abs", "abs", "abs"},
      {"a/../../b", "a....b", "a....b"},
      {"..", "NOCSID", stamp},
      {"\\..\\..", "NOCSID", stamp},
      {"a\r\nb", "ab", "ab"},
      {std::string(300, 'x'), std::string(80, 'x'), std::string(80, 'x')},
      {"M\xFCller", "M\xFCller", "M\xFCller"},
      {"<|>:*?\"", "NOCSID", stamp},
  };
  for (int direction : {0, 1}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::to_string(direction) + " " + row.value.substr(0, 20));
      Reset();
      const char* section = direction == 0 ? kIn : kOut;
      Settings(section, [&] {
        test::PutInt(section, "Sub by Modem", 1);
        test::PutInt(section, "Sub by CSID", 1);
        test::PutInt(section, "Sub by Client", 1);
        test::PutInt(section, "Use Template", 1);
        test::Put(section, "Template", "$F$Y$R$C");
        test::Put("Modems\\Modem 3", "Station ID", row.value);
      });
      // Kind 2 gives the extra subfolder its place in the path of a received fax, as in the table
      // of the first test. The same value is in all fields, so the expected path repeats one
      // cleaned folder name.
      Fax fax{.kind = direction == 0 ? 2 : 1, .modem = 3, .csid = row.value, .remote = row.value,
              .client = row.value, .extra = row.value};
      auto saver = Saver(direction, fax);
      // Station ID, modem station ID, caller and client fill the name four
      // times over; each is cut alone, the whole name stays a file name.
      ASSERT_TRUE(saver->SaveFaxFile()) << saver->LastError;
      const bool incoming = direction == 0;
      // A value that cleans to nothing adds nothing to the template. The name is then empty as a
      // whole, and the saver falls back to the time stamp.
      const std::string safe = row.name == stamp ? "" : row.name;
      // The template yields the value three times for a received fax and four times for a sent
      // one.
      std::string name = incoming ? safe + safe + safe : safe + safe + safe + safe;
      if (name.empty()) name = stamp;
      // Only the station ID has the substitute NOCSID; an empty extra or client folder is left
      // out. So "/abs" received gives store/Modem3/abs/abs/, while ".." gives
      // store/Modem3/NOCSID/.
      std::string extra = incoming && row.folder != "NOCSID" ? row.folder + "/" : "";
      std::string client = !incoming && row.folder != "NOCSID" ? row.folder + "/" : "";
      const std::string expected = "store/Modem3/" + extra + client + row.folder + "/";
      const std::set<std::string> tree = Tree();
      // The tree must hold exactly one file before its first entry is read in the next line.
      ASSERT_EQ(tree.size(), 1u);
      const std::string got = *tree.begin();
      EXPECT_EQ(got.substr(0, got.rfind('/') + 1), platform::Cp1252ToUtf8(expected));
      // Back in Windows-1252 each character is one byte, so the lengths can be compared with those
      // of the row.
      const std::string file = platform::Utf8ToCp1252(got.substr(got.rfind('/') + 1));
      // Linux limits a file name to 255 bytes, and counts them as stored, so the UTF-8 form is
      // measured. Four times 80 characters and ".tif" would be 324.
      EXPECT_LE(platform::Cp1252ToUtf8(file).size(), 255u);
      // The 4 stands for ".tif". A name that had to be shortened is compared only as far as it
      // goes, so this holds for the 320 characters of the long sent name as well.
      EXPECT_EQ(file.substr(0, std::min(name.size(), file.size() - 4)),
                name.substr(0, std::min(name.size(), file.size() - 4)));
      EXPECT_TRUE(file.ends_with(".tif"));
      EXPECT_TRUE(fs::is_empty(tmp_ / "sibling"));
    }
  }
}

TEST_F(FileSaverTest, MacroValuesAreNeverScannedAgain) {
  Settings(kIn, [] {
    test::PutInt(kIn, "Use Template", 1);
    // The caller's name itself contains "$P" and "$F". A second pass over the result would turn it
    // into "call 2 me 5551234-2"; only the template's own "$P" may become 2.
    test::Put(kIn, "Template", "$R-$P");
  });
  ASSERT_TRUE(Saver(0, {.remote = "call $P me $F"})->SaveFaxFile());
  EXPECT_EQ(Tree(), std::set<std::string>{"store/call $P me $F-2.tif"});
}

TEST_F(FileSaverTest, TemplateSeparatorsAndOperatorFoldersNeverLeaveTheBase) {
  Settings(kIn, [] {
    test::PutInt(kIn, "Use Template", 1);
    // Separators typed into the template become underscores, while those in outside values are
    // dropped. The leading ".." survives as plain text within one file name.
    test::Put(kIn, "Template", "../$F/x\\y");
  });
  ASSERT_TRUE(Saver(0, {})->SaveFaxFile());
  EXPECT_EQ(Tree(), std::set<std::string>{"store/.._5551234_x_y.tif"});

  // A group folder that climbs out of the root saves nothing.
  Reset();
  Settings(kIn, [] {
    test::PutInt(kIn, "Sub by Group", 1);
    // An operator's folder is not cleaned like a station ID. The joined path is checked against
    // the root, and the save is refused when it lies outside.
    test::Put(std::string(kIn) + "\\Grouping\\G", "Folder", "../sibling");
    test::PutInt(std::string(kIn) + "\\Grouping\\G", "Count", 1);
    test::Put(std::string(kIn) + "\\Grouping\\G", "Number 1", "5551234");
  });
  auto saver = Saver(0, {});
  EXPECT_FALSE(saver->SaveFaxFile());
  EXPECT_EQ(saver->LastError, "SaveFile failed " + root_ + "/../sibling does not lie below " + root_);
  EXPECT_EQ(Tree(), std::set<std::string>{});
  // The folder exists since SetUp, so nothing but the saver's own check kept the file out of it.
  EXPECT_TRUE(fs::is_empty(tmp_ / "sibling"));
}

TEST_F(FileSaverTest, StoredFilesAsIndependentProgramsSeeThem) {
  Settings(kIn, [] {
    test::PutInt(kIn, "Type", 3);  // TIFF and PDF
    // Splitting adds one file for each page beside the whole document. With two types and two
    // pages that makes 2 x (1 + 2) = 6 files.
    test::PutInt(kIn, "Split Multi Page Files", 1);
  });
  auto saver = Saver(0, {});
  ASSERT_TRUE(saver->SaveFaxFile()) << saver->LastError;
  const std::string stamp = "store/03042026150405006";
  EXPECT_EQ(Tree(), (std::set<std::string>{stamp + ".tif", stamp + ".pdf", stamp + "_page_1_of_2.tif",
                                          stamp + "_page_1_of_2.pdf", stamp + "_page_2_of_2.tif",
                                          stamp + "_page_2_of_2.pdf"}));
  // When both types are stored, the PDF of the whole document is the one reported.
  EXPECT_EQ(saver->SavedFile, tmp_ / stamp + ".pdf");

  const auto info = Tool({"tiffinfo", tmp_ / stamp + ".tif"});
  // A tool that cannot be started fails the test with the name of its package; it is not skipped.
  ASSERT_TRUE(info.started) << "tiffinfo (libtiff-tools) is needed";
  // tiffinfo prints one "TIFF Directory" heading for each page, so the counts stand for pages, and
  // the next two checks must hold on both of them.
  EXPECT_EQ(Count(info.output, "TIFF Directory"), 2u) << info.output;
  EXPECT_EQ(Count(info.output, "Compression Scheme: LZW"), 2u) << info.output;
  EXPECT_EQ(Count(info.output, "Resolution: 200, 200 pixels/inch"), 2u) << info.output;
  const auto page = Tool({"tiffinfo", tmp_ / stamp + "_page_2_of_2.tif"});
  EXPECT_EQ(Count(page.output, "TIFF Directory"), 1u) << page.output;

  for (const auto& [pdf, pages] : std::vector<std::pair<std::string, int>>{
           {stamp + ".pdf", 2}, {stamp + "_page_1_of_2.pdf", 1}}) {
    const auto check = Tool({"qpdf", "--check", tmp_ / pdf});
    // qpdf exits with 0 only when it has neither errors nor warnings to report.
    EXPECT_EQ(check.exitCode, 0) << check.output;
    const auto pdfInfo = Tool({"pdfinfo", tmp_ / pdf});
    EXPECT_EQ(PdfPages(pdfInfo.output), pages) << pdfInfo.output;
  }
  // The second page of the multi-page PDF is the fax's second page.
  const std::string out = tmp_ / "render";
  // Renders page 2 alone at the fax page's own size of 1728 x 600, so that it can be compared
  // pixel by pixel. With -singlefile the output is named render.pbm, without a page number.
  const auto r = Tool({"pdftoppm", "-mono", "-f", "2", "-l", "2", "-scale-to-x", "1728", "-scale-to-y", "600",
                      "-singlefile", tmp_ / stamp + ".pdf", out});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  TiffPage rendered;
  ASSERT_TRUE(test::ReadPbm(out + ".pbm", rendered));
  // A small share of differing pixels is allowed for the rendering. The second comparison shows
  // that the limit means something: the wrong page differs in more than a fifth.
  EXPECT_LT(test::PixelDifference(rendered, pages_[1]), 0.015);
  EXPECT_GT(test::PixelDifference(rendered, pages_[0]), 0.2) << "the pages are told apart";
}

TEST_F(FileSaverTest, PdfOnlyKeepsOnlyThePdfs) {
  for (bool deleteMulti : {false, true}) {
    SCOPED_TRACE(deleteMulti);
    Reset();
    Settings(kIn, [&] {
      test::PutInt(kIn, "Type", 2);
      test::PutInt(kIn, "Split Multi Page Files", 1);
      test::PutInt(kIn, "Delete Multi Page File", deleteMulti ? 1 : 0);
    });
    auto saver = Saver(0, {});
    ASSERT_TRUE(saver->SaveFaxFile()) << saver->LastError;
    const std::string stamp = "store/03042026150405006";
    // With type 2 no TIFF may be left in the store, neither the whole one nor those of the pages.
    std::set<std::string> expected{stamp + "_page_1_of_2.pdf", stamp + "_page_2_of_2.pdf"};
    if (!deleteMulti) expected.insert(stamp + ".pdf");
    EXPECT_EQ(Tree(), expected);
    // The set is sorted by bytes and "." comes before "_". The first entry is therefore the whole
    // PDF when it is kept, and otherwise the PDF of page 1.
    EXPECT_EQ(saver->SavedFile, tmp_ / *expected.begin());
  }
}

TEST_F(FileSaverTest, AWindows1252NameIsOneUtf8NameThroughEveryStep) {
  Settings(kIn, [] {
    test::PutInt(kIn, "Type", 3);
    test::PutInt(kIn, "Split Multi Page Files", 1);
    test::PutInt(kIn, "Sub By CSID", 1);
    test::PutInt(kIn, "Use Template", 1);
    test::Put(kIn, "Template", "$F");
  });
  // The u umlaut is the single byte FC here and the two bytes C3 BC on disk. A step that skipped
  // the conversion, or did it twice, would put a file under another name and show in the tree.
  auto saver = Saver(0, {.csid = "M\xFCller"});
  ASSERT_TRUE(saver->SaveFaxFile()) << saver->LastError;
  const std::string m = "store/M\xC3\xBCller/M\xC3\xBCller";
  EXPECT_EQ(Tree(), (std::set<std::string>{m + ".tif", m + ".pdf", m + "_page_1_of_2.tif", m + "_page_1_of_2.pdf",
                                          m + "_page_2_of_2.tif", m + "_page_2_of_2.pdf"}));
  // The path reported to the caller stays in Windows-1252, like the other texts of the saver.
  EXPECT_EQ(saver->SavedFile, root_ + "/M\xFCller/M\xFCller.pdf");
}

TEST_F(FileSaverTest, FailuresSayWhyAndSaveNothing) {
  // No storage.
  test::Put(kIn, "Folder", root_);
  // The folder is written without the Settings helper, because that would also set Type 1. A
  // missing type counts as no storage.
  auto none = Saver(0, {});
  EXPECT_FALSE(none->SaveFaxFile());
  EXPECT_EQ(none->LastError, "SaveType was stNoStorage, no file saved");

  // No readable fax file: no pages, nothing done.
  Settings(kIn, nullptr);
  test::WriteFile(tmp_ / "in/junk.tif", "not a tiff");
  auto junk = Saver(0, {}, tmp_ / "in/junk.tif");
  // The file is looked at when it is handed over: the count is 0 before any save. The save then
  // returns false but leaves LastError empty, which sets this case apart from the others.
  EXPECT_EQ(junk->PageCount(), 0);
  EXPECT_FALSE(junk->SaveFaxFile());
  EXPECT_EQ(junk->LastError, "");

  // The fax file went away after it was given.
  const std::string gone = tmp_ / "in/gone.tif";
  test::WritePages(gone, {BlockPage(1728, 100, 1)});
  // Built while the file still exists, so it does not end like the junk file above. The save has
  // to notice for itself that the file has gone since.
  auto missing = Saver(0, {}, gone);
  fs::remove(gone);
  EXPECT_FALSE(missing->SaveFaxFile());
  EXPECT_EQ(missing->LastError, "SaveFile failed " + gone + " does not exist");
  PumpLogs();
  ASSERT_FALSE(logs_.empty());
  // back() is the line of the save just made; the window has by then also received lines of
  // earlier savers. Kind 0 gives the source "Update Incoming Fax Thread".
  EXPECT_EQ(logs_.back(), "Update Incoming Fax Thread: TFileSaver.SaveFaxFile FFaxFile: " + gone + " Exists: No");

  // No root folder: nothing goes to the top of the file system.
  Settings(kIn, [] { test::Put(kIn, "Folder", ""); });
  auto noRoot = Saver(0, {});
  EXPECT_FALSE(noRoot->SaveFaxFile());
  EXPECT_EQ(noRoot->LastError, "SaveFile failed: no storage folder is set");

  // A root that is a file.
  test::WriteFile(tmp_ / "in/rootfile", "x");
  Settings(kIn, [&] {
    test::Put(kIn, "Folder", tmp_ / "in/rootfile");
    // The folder by station ID is what has to be created. Below a plain file that cannot work, and
    // the message names the full path that failed.
    test::PutInt(kIn, "Sub By CSID", 1);
  });
  auto file = Saver(0, {});
  EXPECT_FALSE(file->SaveFaxFile());
  EXPECT_EQ(file->LastError, "SaveFile failed " + (tmp_ / "in/rootfile") + "/5551234 cannot be created");
  EXPECT_EQ(Tree(), std::set<std::string>{});
  // Tree leaves out "in", so the file used as root has to be checked on its own.
  EXPECT_EQ(test::ReadFile(tmp_ / "in/rootfile"), "x");
}

TEST_F(FileSaverTest, AFailedPdfIsReportedAndTheOthersAreStillMade) {
  // The second page's PDF name holds an earlier file: it is kept, that PDF
  // fails, the others are made.
  const std::string stamp = "store/03042026150405006";
  // Type 3 with splitting gives this page's PDF exactly this name. The main name is free, so the
  // save gets no number suffix that would avoid the clash.
  test::WriteFile(tmp_ / stamp + "_page_2_of_2.pdf", "earlier");
  Settings(kIn, [] {
    test::PutInt(kIn, "Type", 3);
    test::PutInt(kIn, "Split Multi Page Files", 1);
  });
  auto saver = Saver(0, {});
  // One failed PDF makes the whole result false, yet SavedFile is set and the other five files are
  // there. A caller must not read false as "nothing was stored".
  EXPECT_FALSE(saver->SaveFaxFile());
  EXPECT_EQ(saver->LastError, "Expected PDF Output File: " + (tmp_ / stamp) + "_page_2_of_2.pdf does not exist");
  EXPECT_EQ(saver->SavedFile, tmp_ / stamp + ".pdf");
  EXPECT_EQ(Tree(), (std::set<std::string>{stamp + ".tif", stamp + ".pdf", stamp + "_page_1_of_2.tif",
                                          stamp + "_page_1_of_2.pdf", stamp + "_page_2_of_2.tif",
                                          stamp + "_page_2_of_2.pdf"}));
  EXPECT_EQ(test::ReadFile(tmp_ / stamp + "_page_2_of_2.pdf"), "earlier");
}

TEST_F(FileSaverTest, LogLinesNameTheSourceOfTheKind) {
  Settings(kIn, nullptr);
  platform::Registry reg;
  ASSERT_TRUE(reg.OpenKey(test::Key("General"), true));
  // For kind 2 the source in the log line comes from this setting and not from the kind alone.
  reg.WriteInteger("iFax Domain Type", foundation::dtSRFax);
  reg.CloseKey();
  ASSERT_TRUE(Saver(0, {.kind = 2})->SaveFaxFile());
  PumpLogs();
  // Must hold before the entries are read by index: one save writes one line about the fax file
  // and one about the folder.
  ASSERT_EQ(logs_.size(), 2u);
  EXPECT_EQ(logs_[0], "SRFax Thread (Inbound): TFileSaver.SaveFaxFile FFaxFile: " + fax_ + " Exists: Yes");
  // No subfolder setting is on, so the save folder, the argument and the result are all the root.
  EXPECT_EQ(logs_[1], "SRFax Thread (Inbound): TFileSaver.SaveFaxFile FSaveFolder: " + root_ + " BuildPathName(" +
                          root_ + ")= " + root_);
}

}  // namespace
}  // namespace ov::jobs
