// The data module's creation: the engine's settings with the buffers
// doubled once, its sessions and databases as designed and disconnected,
// the splash line, and the data folder prepared with the installed tables.
#include "datastore/module/data_module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "datastore/tables/data_folder_tables.h"
#include "dbengine/components/query/query.h"
#include "foundation/settings/using_ifax_table.h"
#include "foundation/state/data_folder.h"
#include "foundation/state/data_module_session.h"
#include "foundation/state/stats_statements.h"
#include "foundation/utils/splash_log.h"
#include "tests/datastore/datastore_support.h"

namespace ov::datastore {
namespace {

namespace fs = std::filesystem;

// The fixture stands in for a program start-up: it registers the tables and the splash sink with
// the foundation before a TDM is made, but leaves the engine switched off so that the module has
// to configure and start it.
class DataModuleTest : public test::DataStoreTest {
 protected:
  void SetUp() override {
    DataStoreTest::SetUp();
    // The module sets the engine up itself.
    dbengine::GetEngineInstance()->SetActive(false);
    // Settings left by the base set-up would pass for the module's own work, and the doubling
    // would start from the wrong size: doubled twice, the data buffer would read 262144 instead of
    // the expected 131072.
    dbengine::GetEngineInstance()->ResetSettings();
    foundation::SetDataFolderTables(&tables_);
    foundation::SetUsingIFaxTable(&tables_);
    foundation::SetSplashSink([this](const std::string&, const std::string& text) { splash_.push_back(text); });
  }
  // The sink captures this fixture and both registrations point at its tables_ member, so all
  // three are cleared while the fixture still exists. Otherwise the foundation would keep dangling
  // pointers into the next test.
  void TearDown() override {
    foundation::SetSplashSink({});
    foundation::SetDataFolderTables(nullptr);
    foundation::SetUsingIFaxTable(nullptr);
    DataStoreTest::TearDown();
  }
  TMainDataFolderTables tables_;
  std::vector<std::string> splash_;
};

TEST_F(DataModuleTest, CreationSetsTheEngineUpAndPreparesTheDataFolder) {
  // Held by pointer so that the test can destroy the module with reset() and then check what the
  // foundation still refers to.
  auto owned = std::make_unique<TDM>();
  TDM& dm = *owned;
  const dbengine::TOVDBEngineSettings& s = dm.OVDBEngine1.Instance().TableSettings();
  EXPECT_EQ(s.MaxTableDataBufferSize, 131072);
  EXPECT_EQ(s.MaxTableIndexBufferSize, 262144);
  EXPECT_EQ(s.MaxTableBlobBufferSize, 131072);
  EXPECT_EQ(s.TableDataExtension, ".ovdata");
  EXPECT_EQ(s.TableIndexExtension, ".ovidx");
  EXPECT_EQ(s.TableBlobExtension, ".ovblb");
  EXPECT_EQ(s.TableDataTempExtension, ".ovdata");
  EXPECT_EQ(s.TableDataBackupExtension, ".ovdbk");
  EXPECT_EQ(s.TableBlobUpgradeExtension, ".ovbup");
  EXPECT_TRUE(s.CreateTempTablesInDatabase);
  EXPECT_TRUE(dm.OVDBEngine1.Active());

  EXPECT_EQ(dm.DBSession.SessionName(), "DBSession_1");
  EXPECT_EQ(dm.DBSession.RemoteAddress(), "127.0.0.1");
  EXPECT_EQ(dm.DBArchiveSession.SessionName(), "Session_2");
  EXPECT_TRUE(dm.DBArchiveSession.ForceBufferFlush());
  EXPECT_EQ(dm.DBArchiveSession.LockProtocol(), dbengine::lpOptimistic);
  EXPECT_EQ(dm.DBDatabase.DatabaseName(), "ServerDatabase");
  EXPECT_EQ(dm.DBArchiveDatabase.DatabaseName(), "ArchiveDatabase");
  EXPECT_FALSE(dm.DBDatabase.Connected());
  EXPECT_FALSE(dm.DBArchiveDatabase.Connected());

  EXPECT_EQ(splash_, std::vector<std::string>{"Creating Database (if not exists)..."});
  EXPECT_TRUE(tables_.Errors().empty());
  for (const char* file : {"jobs.ovdata", "ovsrecv.ovidx", "usingifax.ovdata", "ifax_srfax_inboxitemsretrieved.ovidx"})
    EXPECT_TRUE(fs::exists(data_ + "/" + file)) << file;

  // The foundation's statements run on the module's session, and on none
  // once the module is gone.
  EXPECT_EQ(foundation::GetDataModuleSession(), &dm.DBSession);
  {
    // The query has its own block so that it is gone before the module whose session it names.
    dbengine::TOVDBQuery q;
    foundation::BindToDataModule(q);
    EXPECT_EQ(q.SessionName(), "DBSession_1");
  }
  // Called for its side effect, so the returned total is dropped.
  foundation::TotalFaxesSubmitted();
  EXPECT_TRUE(dm.DBSession.Active()) << "a statement on the module's session opened it";
  owned.reset();
  EXPECT_EQ(foundation::GetDataModuleSession(), nullptr);
}

}  // namespace
}  // namespace ov::datastore
