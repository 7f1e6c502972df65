// The client object files: the bytes of one against a stream assembled here
// from the layout, the same file read back by a Free Pascal program through
// its class library's component streaming, and the writer's handling of
// the password, access, names, orphans and failures.
#include "datastore/server/client_object_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "datastore/tables/clients_table.h"
#include "datastore/tables/main_tables.h"
#include "dbengine/components/query/query.h"
#include "foundation/settings/client_privileges.h"
#include "foundation/settings/everyone_access.h"
#include "foundation/settings/modem_settings.h"
#include "foundation/settings/options.h"
#include "platform/registry.h"
#include "tests/datastore/datastore_support.h"
#include "tests/support/child_process.h"

namespace ov::datastore {
namespace {

namespace fs = std::filesystem;
using foundation::StringList;

// Stores the record at its own length below the client's modem key, which also makes the modem
// count as configured for that client.
void PutPrivileges(const std::string& client, int modem, uint8_t set) {
  foundation::TClientPrivilegeRecord record;
  record.SetClientName(client);
  record.ModemNumber = modem;
  record.Privileges = set;
  const auto bytes = foundation::ClientPrivilegesToBytes(record);
  platform::Registry reg;
  ASSERT_TRUE(reg.OpenKey(test::Key("Network Clients\\" + client + "\\Modem " + std::to_string(modem)), true));
  reg.WriteBinaryData("Privileges", bytes.data(), static_cast<int>(bytes.size()));
}

// The stream's pieces, written from the layout.
std::string Short(const std::string& s) { return std::string(1, static_cast<char>(s.size())) + s; }
// Gives the four bytes lowest first, whatever the byte order of the machine: 300 is 0x12C and
// becomes 2C 01 00 00.
std::string Le32(uint32_t n) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return out;
}
// A plain string is the tag 06, one length byte and the characters, so WS1 becomes 06 03 57 53 31.
// The single length byte limits this form to 255 characters.
std::string Ascii(const std::string& s) { return "\x06" + Short(s); }
// The values arrive already encoded with their own tags. The byte 01 opens the list and a zero
// byte closes it; that zero is built by count, because a string made from the literal "\0" would
// be empty.
std::string List(const std::string& name, const std::vector<std::string>& values) {
  std::string out = Short(name + ".Strings") + "\x01";
  for (const std::string& v : values) out += v;
  return out + std::string(1, '\0');
}

// The writer takes part in two places, the .obj files in the data folder and the rows of the
// clientobj table, so both tables exist before each test and the helpers read back either side.
class ClientObjectWriterTest : public test::DataStoreTest {
 protected:
  void SetUp() override {
    DataStoreTest::SetUp();
    TClientsTableClass::CreateTable();
    TClientObjTableClass::CreateTable();
  }
  std::string ObjFile(const std::string& client) const { return data_ + "/" + client + ".obj"; }
  // CLIENTNAME and the blob of every clientobj row, by name.
  static std::vector<std::pair<std::string, std::string>> StoredObjects() {
    std::vector<std::pair<std::string, std::string>> rows;
    dbengine::TOVDBQuery q;
    q.SetDatabaseName(foundation::GetDataPath());
    // Sorted in the statement, so that tests can compare the rows by position.
    q.SQL.Add("SELECT CLIENTNAME, CLIENTOBJ FROM \"clientobj.ovdata\" ORDER BY CLIENTNAME");
    q.Open();
    for (q.First(); !q.Eof(); q.Next())
      rows.emplace_back(q.FieldByName("CLIENTNAME").AsString(), q.FieldByName("CLIENTOBJ").AsString());
    q.Close();
    return rows;
  }
  // The Free Pascal reader's print of the file.
  std::string ReadBack(const std::string& file) {
    const std::string reader = OV_CLIENT_OBJECT_READER;
    // A missing reader is a failure and not a skip, so a machine without the compiler cannot pass
    // the suite without having checked the streaming.
    if (reader.empty()) {
      ADD_FAILURE() << "fpc was not found when the tests were configured (packages.sh: fp-compiler)";
      return {};
    }
    const std::string log = tmp_ / "reader.txt";
    test::ChildProcess p({reader, file}, log);
    p.Start();
    // The exit code and the output are complete only once the process has ended; the time limit
    // keeps a hanging reader from blocking the test run.
    EXPECT_TRUE(p.Wait(std::chrono::seconds(20)));
    EXPECT_EQ(p.ExitCode(), 0) << p.Log();
    return p.Log();
  }
  foundation::TOptions options_;
};

// WS1 on modems 1 and 3 of three: modem 1 with Administrator, Can Send,
// Incoming Visible and Check Faxes In/Out, modem 3 without "Privileges";
// a locked folder of 300 characters, a saved folder with umlauts.
class ClientObjectLayoutTest : public ClientObjectWriterTest {
 protected:
  void SetUp() override {
    ClientObjectWriterTest::SetUp();
    // Three modems are configured but modem 2 gets no subkey, so the lists must hold two entries,
    // for 1 and 3, and not a gap between them.
    test::PutInt("Modems", "Modems Configured", 3);
    // 0x2B is binary 101011, so four of the six bits are set. The two clear ones, 0x04 and 0x10,
    // account for the zeros that modem 1 has in SeeAllSentList and CanAutoImportList.
    PutPrivileges("WS1", 1, 0x2B);
    test::MakeKey(test::Key("Network Clients\\WS1\\Modem 3"));
    options_.Client_List = {"WS1"};
    options_.LockedFolderLists[foundation::kLockedIncoming].Add("Archive");
    // Added after Archive but expected before it in the file: the folders come out in alphabetical
    // order, not in the order they were added.
    options_.LockedFolderLists[foundation::kLockedIncoming].Add(longFolder_);
    test::PutInt("Tree Folders\\dftIn", "Count", 3);
    // The literal is split because the letter e is a hexadecimal digit and would otherwise be read
    // as part of the escape before it.
    test::Put("Tree Folders\\dftIn", "1", "Gr\xFC\xDF" "e");  // Windows-1252
    // An empty folder name within the count. It is left out of the file, which lists just the
    // first and the third.
    test::Put("Tree Folders\\dftIn", "2", "");
    test::Put("Tree Folders\\dftIn", "3", "Inbox");
    // The options hold the password in encrypted form, while the tests look for the readable text,
    // so finding it shows that the writer has decrypted it.
    options_.Security.SetPasswordText(options_.PassMan.EncryptPassword("S3cret"));
  }
  // Nine characters for "Accounts\" and 291 more make 300. That is too long for a one-byte length
  // and forces the string form with a four-byte one.
  const std::string longFolder_ = "Accounts\\" + std::string(291, 'x');
};

TEST_F(ClientObjectLayoutTest, TheFileHoldsTheStreamOfTheLayout) {
  ASSERT_EQ(BuildClientObjects(options_), 1);
  // The layout is the signature, the class name, an empty component name, the properties, and two
  // zero bytes that end the property list and the list of child components. Modem 3 has no
  // Privileges value and gets "0" in every rights list, unlike in the client master list, where
  // such a modem has all privileges. The tag 0C marks the 300-character string and 14 the UTF-8
  // one, whose length counts bytes: five letters, two of them taking two bytes each, make 7. Empty
  // lists are not written.
  const std::string expected = std::string("TPF0") + Short("TClientObject") + std::string(1, '\0') +
                               Short("ClientName") + Ascii("WS1") +
                               List("ModemList", {Ascii("1"), Ascii("3")}) +
                               List("AdminList", {Ascii("1"), Ascii("0")}) +
                               List("CheckInList", {Ascii("1"), Ascii("0")}) +
                               List("CanSendList", {Ascii("1"), Ascii("0")}) +
                               List("SeeAllSentList", {Ascii("0"), Ascii("0")}) +
                               List("RecvVisibleList", {Ascii("1"), Ascii("0")}) +
                               List("CanAutoImportList", {Ascii("0"), Ascii("0")}) +
                               List("ILockedFolders", {"\x0c" + Le32(300) + longFolder_, Ascii("Archive")}) +
                               List("IRegistryFolders", {"\x14" + Le32(7) + "Gr\xC3\xBC\xC3\x9F" "e", Ascii("Inbox")}) +
                               std::string(2, '\0');
  const std::string bytes = test::ReadFile(ObjFile("WS1"));
  EXPECT_EQ(bytes, expected);
  const auto stored = StoredObjects();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].first, "WS1");
  // The table row carries the same bytes as the file, so a change to the stream has to reach both.
  EXPECT_EQ(stored[0].second, bytes);
}

TEST_F(ClientObjectLayoutTest, TheClassLibrarysStreamingReadsEveryProperty) {
  // Switched on so that the Password property is in the stream as well and the reader has
  // something to show for it.
  test::PutInt("Permissions", kExportPasswordValue, 1);
  ASSERT_EQ(BuildClientObjects(options_), 1);
  // DataPath and the two empty folder lists are absent from the stream, yet the reader prints them
  // with their default values. A property left out is therefore read as empty and not as an error.
  const std::string expected =
      "ClassName=TClientObject\nName=\nClientName=WS1\nDataPath=\n"
      "ModemList.Count=2\nModemList[0]=1\nModemList[1]=3\n"
      "AdminList.Count=2\nAdminList[0]=1\nAdminList[1]=0\n"
      "CheckInList.Count=2\nCheckInList[0]=1\nCheckInList[1]=0\n"
      "CanSendList.Count=2\nCanSendList[0]=1\nCanSendList[1]=0\n"
      "SeeAllSentList.Count=2\nSeeAllSentList[0]=0\nSeeAllSentList[1]=0\n"
      "RecvVisibleList.Count=2\nRecvVisibleList[0]=1\nRecvVisibleList[1]=0\n"
      "CanAutoImportList.Count=2\nCanAutoImportList[0]=0\nCanAutoImportList[1]=0\n"
      "ILockedFolders.Count=2\nILockedFolders[0]=" + longFolder_ + "\nILockedFolders[1]=Archive\n"
      "OLockedFolders.Count=0\n"
      "IRegistryFolders.Count=2\nIRegistryFolders[0]=Gr\xC3\xBC\xC3\x9F" "e\nIRegistryFolders[1]=Inbox\n"
      "ORegistryFolders.Count=0\n"
      "Password=S3cret\n";
  EXPECT_EQ(ReadBack(ObjFile("WS1")), expected);
}

TEST_F(ClientObjectLayoutTest, ThePasswordGoesOutOnlyWhileTheSettingIsOn) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    test::PutInt("Permissions", kExportPasswordValue, on ? 1 : 0);
    ASSERT_EQ(BuildClientObjects(options_), 1);
    const std::string bytes = test::ReadFile(ObjFile("WS1"));
    EXPECT_EQ(bytes.find("S3cret") != std::string::npos, on);
    // 08 is the length byte in front of the eight letters of the property name. With the setting
    // off, the name has to be missing too, not just its value.
    EXPECT_EQ(bytes.find("\x08Password") != std::string::npos, on);
    EXPECT_EQ(StoredObjects().at(0).second, bytes);
  }
}

TEST_F(ClientObjectWriterTest, OnlineServiceModeAndClientsWithoutModemsHaveShortLists) {
  test::PutInt("Modems", "Modems Configured", 2);
  PutPrivileges("WS1", 1, 0x00);
  test::MakeKey(test::Key("Network Clients\\BARE"));
  // Each row gives the client, the mode and the expected lists. Online, a client with a registry
  // key gets modem 1 with administration and no entry in the other rights lists; NOKEY has no key
  // and gets nothing even there.
  const struct {
    const char* client;
    bool online;
    StringList modems, admins, canSend;
  } cases[] = {
      {"WS1", false, {"1"}, {"0"}, {"0"}},
      {"BARE", false, {}, {}, {}},      // no modem subkeys: no entries
      {"WS1", true, {"1"}, {"1"}, {}},  // the service is modem 1, administered
      {"BARE", true, {"1"}, {"1"}, {}},
      {"NOKEY", true, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.client) + (c.online ? " online" : " modems"));
    options_.General_UseIFax = c.online;
    const TClientObject obj = MakeClientObject(options_, c.client);
    EXPECT_EQ(obj.ModemList, c.modems);
    EXPECT_EQ(obj.AdminList, c.admins);
    EXPECT_EQ(obj.CanSendList, c.canSend);
    // The four remaining rights lists must each be as long as CanSendList: one entry each for WS1
    // with modems, which gives 4, and none online, which gives 0. Just the sum is compared, not
    // the single lengths.
    EXPECT_EQ(obj.CheckInList.size() + obj.SeeAllSentList.size() + obj.RecvVisibleList.size() +
                  obj.CanAutoImportList.size(),
              c.canSend.size() * 4);
  }
}

TEST_F(ClientObjectWriterTest, TheFileIsTheGroupsAndNobodyElses) {
  // The data folder as the start-up leaves it: other users may list it, and
  // its default access list would give them read.
  ::chmod(data_.c_str(), 0755);
  // Done before the build, because a default access list on a folder acts on files created in it
  // later. The writer has to take that inherited access away again.
  foundation::GrantEveryoneAccess(data_);
  options_.Client_List = {"WS1"};
  ASSERT_EQ(BuildClientObjects(options_), 1);
  struct stat st {};
  ASSERT_EQ(::stat(ObjFile("WS1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IRWXO, 0u);
  // The owner may read and write; an execute bit would fail the comparison as well.
  EXPECT_EQ(st.st_mode & S_IRWXU, static_cast<mode_t>(S_IRUSR | S_IWUSR));
  // The access group (the user's own by default) reads it, through its
  // access-list entry or, without access lists, as the file's group.
  test::ChildProcess getfacl({"/usr/bin/getfacl", "--omit-header", "--numeric", ObjFile("WS1")}, tmp_ / "acl.txt");
  getfacl.Start();
  ASSERT_TRUE(getfacl.Wait(std::chrono::seconds(10)));
  const std::string listing = getfacl.Log();
  const std::string g = std::to_string(::getgid());
  EXPECT_TRUE(listing.find("group:" + g + ":rw-") != std::string::npos ||
              (st.st_gid == ::getgid() && (st.st_mode & S_IRGRP) != 0))
      << listing;
  EXPECT_NE(listing.find("other::---"), std::string::npos) << listing;
  // Nothing of the temporary file is left.
  for (const auto& e : fs::directory_iterator(data_))
    EXPECT_EQ(e.path().filename().string().find("WS1.obj."), std::string::npos) << e.path();
}

TEST_F(ClientObjectWriterTest, OrphanFilesAndStaleRowsGoAndABadNameGetsNoFile) {
  test::WriteFile(ObjFile("OLD"), "old");
  test::WriteFile(data_ + "/notes.txt", "kept");
  options_.Client_List = {"WS1"};
  ASSERT_EQ(BuildClientObjects(options_), 1);
  // The same client in other letters: its file takes the new name.
  options_.Client_List = {"OLD", "ws1"};
  ASSERT_EQ(BuildClientObjects(options_), 2);
  ASSERT_EQ(StoredObjects().size(), 2u);
  EXPECT_FALSE(fs::exists(ObjFile("WS1")));

  // One usable name and five that must not become a path. The result is still 6, because a client
  // whose name gives no file is counted for its row.
  options_.Client_List = {"ws1", "../x", "a/b", "it's", std::string(64, 'a'), ".."};
  EXPECT_EQ(BuildClientObjects(options_), 6);
  EXPECT_FALSE(fs::exists(ObjFile("OLD")));
  EXPECT_TRUE(fs::exists(data_ + "/notes.txt"));
  // Joined to the data folder without a check, "../x" would have put its file here, one level up.
  EXPECT_FALSE(fs::exists(tmp_ / "x.obj"));
  EXPECT_FALSE(fs::exists(data_ + "/a"));
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(data_))
    if (e.path().extension() == ".obj") files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"ws1.obj"});
  int logged = 0;
  // Each refused name is expected to leave one line in the log, hence 5 for this list.
  for (const std::string& line : hub_.Lines()) logged += line.find("is not a valid file name") != std::string::npos;
  EXPECT_EQ(logged, 5);
  // Every configured client has its row, bad names too (ws1 in the row
  // first made for WS1); OLD's is gone.
  std::vector<std::string> names;
  for (const auto& row : StoredObjects()) names.push_back(row.first);
  // Capitals sort before small letters, so WS1 stands ahead of a/b. The name of 64 letters is
  // stored as its first 20.
  EXPECT_EQ(names, (std::vector<std::string>{"..", "../x", "WS1", "a/b", std::string(20, 'a'), "it's"}));

  // With no clients left the build still has work to do: it removes the last file and the last
  // row, and returns 0.
  options_.Client_List = {};
  EXPECT_EQ(BuildClientObjects(options_), 0);
  EXPECT_FALSE(fs::exists(ObjFile("ws1")));
  EXPECT_TRUE(StoredObjects().empty());
}

TEST_F(ClientObjectWriterTest, AFailureSkipsOnlyThatClient) {
  test::WriteFile(ObjFile("WS1"), "previous");
  // Under this name the finished file cannot be put in place, which makes the write fail whatever
  // rights the test runs with. BUSY comes first in the list, so WS1 is written only if the build
  // carries on after the failure.
  fs::create_directories(ObjFile("BUSY"));  // a folder where the file should go
  options_.Client_List = {"BUSY", "WS1"};
  EXPECT_EQ(BuildClientObjects(options_), 1);
  EXPECT_NE(test::ReadFile(ObjFile("WS1")), "previous");
  // The folder stays as it was; the writer neither replaces it nor clears it away.
  EXPECT_TRUE(fs::is_directory(ObjFile("BUSY")));
  int failed = 0;
  for (const std::string& line : hub_.Lines()) failed += line.find("Client BUSY: ") != std::string::npos;
  EXPECT_EQ(failed, 1);
  // A client whose file fails gets no row either, so the table does not offer an object that the
  // folder lacks.
  ASSERT_EQ(StoredObjects().size(), 1u);
  EXPECT_EQ(StoredObjects()[0].first, "WS1");
}

TEST(ClientFileNameTest, OnlyPlainNamesReachAPath) {
  // The length limit lies between 63 and 64 characters. Spaces, hyphens, underscores and single
  // dots are allowed, but two dots in a row are refused even inside a name, as in "a..b", and so
  // are letters outside ASCII.
  const struct {
    std::string name;
    bool ok;
  } cases[] = {{"WS1", true},         {"front desk-2_a.b", true}, {std::string(63, 'n'), true},
               {"", false},           {std::string(64, 'n'), false}, {"..", false},
               {"a..b", false},       {"../x", false},            {"a/b", false},
               {"a\\b", false},       {"it's", false},            {"say \"hi\"", false},
               {"Gr\xFC\xDF" "e", false}, {"tab\there", false},    {"semi;colon", false}};
  for (const auto& c : cases) EXPECT_EQ(IsClientFileName(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace ov::datastore
