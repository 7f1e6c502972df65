// The clients' table: the names of "Network Clients" as rows, found ignoring
// case, every name a parameter (a name made of SQL stays a name), and the
// registry's names when the table cannot be read.
#include "datastore/tables/clients_table.h"

#include <gtest/gtest.h>

#include <string>

#include "datastore/tables/data_folder_tables.h"
#include "datastore/tables/main_tables.h"
#include "dbengine/components/query/query.h"
#include "foundation/settings/modem_settings.h"
#include "foundation/state/data_folder.h"
#include "tests/datastore/datastore_support.h"

namespace ov::datastore {
namespace {

using foundation::StringList;

// The fixture starts each test with an empty clients table, lets a test configure clients as
// registry keys, and reads the rows back by a query of its own. TClientsTableClass is thus checked
// against what the table really holds and not against its own answers. Configured names reach the
// table only when a sync runs, either called directly or through the preparation of the data
// folder.
class ClientsTableTest : public test::DataStoreTest {
 protected:
  void SetUp() override {
    DataStoreTest::SetUp();
    TClientsTableClass::CreateTable();
  }
  static void Configure(const StringList& clients) {
    for (const std::string& c : clients) test::MakeKey(test::Key("Network Clients\\" + c));
  }
  static StringList Rows() {
    StringList names;
    dbengine::TOVDBQuery q;
    q.SetDatabaseName(foundation::GetDataPath());
    q.SQL.Add("SELECT CLIENT_NAME FROM \"clients.ovdata\" ORDER BY CLIENT_NAME");
    q.Open();
    for (q.First(); !q.Eof(); q.Next()) names.push_back(q.FieldByName("CLIENT_NAME").AsString());
    q.Close();
    return names;
  }
};

TEST_F(ClientsTableTest, SyncGivesOneRowPerClientWhateverItsCase) {
  // Two spellings of one client must end as the single row "pc1". "OLD" is in the table but not
  // configured, so the sync has to delete it.
  Configure({"pc1", "PC1", "Front Desk"});
  TClientsTableClass::AddClient("OLD");
  TClientsTableClass::SyncFromRegistry();
  EXPECT_EQ(Rows(), (StringList{"Front Desk", "pc1"}));
  EXPECT_TRUE(TClientsTableClass::ClientExists("PC1"));
  EXPECT_TRUE(TClientsTableClass::ClientExists("front desk"));
  EXPECT_FALSE(TClientsTableClass::ClientExists("OLD"));
  // "pc" is only the start of "pc1": a lookup that matched prefixes would fail here.
  EXPECT_FALSE(TClientsTableClass::ClientExists("pc"));
  // The unique index refuses a twin, which is why the sync asks first.
  EXPECT_ANY_THROW(TClientsTableClass::AddClient("Pc1"));
}

TEST_F(ClientsTableTest, ANameMadeOfSqlIsStoredFoundAndDeletedAsAName) {
  // The jobs table exists so that the DROP in the second name has a real target; its file must
  // stay the same byte for byte.
  TJobsTableClass::CreateTable();
  const std::string jobs = data_ + "/jobs.ovdata";
  const std::string before = test::ReadFile(jobs);
  for (const std::string name : {"O'Brien\"; DROP", "O'Brien\"; DROP TABLE \"jobs.ovdata"}) {
    SCOPED_TRACE(name);
    TClientsTableClass::AddClient(name);
    EXPECT_EQ(Rows(), StringList{TClientsTableClass::StoredName(name)});
    EXPECT_TRUE(TClientsTableClass::ClientExists(name));
    // "O'Brien" is what would remain if the double quote ended the name. It must neither be found
    // nor delete the longer row.
    EXPECT_FALSE(TClientsTableClass::ClientExists("O'Brien"));
    TClientsTableClass::DeleteClient("O'Brien");
    EXPECT_EQ(Rows().size(), 1u);
    TClientsTableClass::DeleteClient(name);
    EXPECT_EQ(Rows(), StringList{});
  }
  EXPECT_EQ(test::ReadFile(jobs), before);
}

TEST_F(ClientsTableTest, PreparingTheDataFolderFillsTheTable) {
  TMainDataFolderTables tables;
  foundation::SetDataFolderTables(&tables);
  Configure({"pc1"});
  foundation::PrepareDataFolder(data_);
  // `tables` is a local, so its registration is taken back before it goes out of scope.
  foundation::SetDataFolderTables(nullptr);
  EXPECT_EQ(Rows(), StringList{"pc1"});
}

TEST_F(ClientsTableTest, NoClientsGiveAnEmptyTableAndTheKeyIsMade) {
  TClientsTableClass::AddClient("OLD");
  TClientsTableClass::SyncFromRegistry();
  EXPECT_EQ(Rows(), StringList{});
  EXPECT_EQ(test::SubKeys(test::Key("Network Clients")), StringList{});
}

TEST_F(ClientsTableTest, NamesAreListedAscendingWithoutEmptyOnesElseTheRegistrysAreGiven) {
  for (const char* name : {"WS2", "", "ACCOUNTS", "ws10"}) TClientsTableClass::AddClient(name);
  StringList names{"kept"};
  TClientsTableClass::GetClientNames(names);
  // Names are appended after "kept", and upper case sorts before lower case: ignoring case, "ws10"
  // would come before "WS2".
  EXPECT_EQ(names, (StringList{"kept", "ACCOUNTS", "WS2", "ws10"}));

  Configure({"Reception", "Lab"});
  for (const char* ext : {".ovdata", ".ovidx", ".ovblb"}) std::filesystem::remove(data_ + "/clients" + ext);
  // With the table's files gone the list is replaced, not extended, so "kept" disappears.
  names = {"kept"};
  TClientsTableClass::GetClientNames(names);
  EXPECT_EQ(names, (StringList{"Lab", "Reception"}));
}

}  // namespace
}  // namespace ov::datastore
