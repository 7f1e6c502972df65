// Shared by the tests of the job, reject and fax tables: a data folder that
// PrepareDataFolder has filled with every table, source files and their
// zips, and counts read through a query of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "datastore/tables/data_folder_tables.h"
#include "dbengine/components/query/query.h"
#include "foundation/conversions/zip_files.h"
#include "foundation/settings/modem_settings.h"
#include "foundation/settings/using_ifax_table.h"
#include "foundation/state/data_folder.h"
#include "tests/datastore/datastore_support.h"

namespace ov::test {

class JobTablesTest : public DataStoreTest {
 protected:
  void SetUp() override {
    DataStoreTest::SetUp();
    foundation::SetDataFolderTables(&tables_);
    foundation::SetUsingIFaxTable(&tables_);
    ASSERT_TRUE(foundation::PrepareDataFolder(data_));
    ASSERT_TRUE(tables_.Errors().empty()) << tables_.Errors().front();
    std::filesystem::create_directories(tmp_ / "src");
  }
  void TearDown() override {
    foundation::SetDataFolderTables(nullptr);
    foundation::SetUsingIFaxTable(nullptr);
    DataStoreTest::TearDown();
  }
  // A file of the test's own source folder.
  std::string Source(const std::string& name, const std::string& content) {
    const std::string file = tmp_ / ("src/" + name);
    WriteFile(file, content);
    return file;
  }
  // The content zipped as one entry named `name`; the zip's path.
  std::string SourceZip(const std::string& name, const std::string& content) {
    const std::string file = Source(name, content);
    const std::string zip = file + ".zip";
    std::string error;
    EXPECT_TRUE(foundation::ZipFile(file, zip, error)) << error;
    return zip;
  }
  // The first column of the first row of a SELECT on the data folder.
  static std::string Scalar(const std::string& sql) {
    dbengine::TOVDBQuery q;
    q.SetDatabaseName(foundation::GetDataPath());
    q.SQL.Add(sql);
    q.Open();
    const std::string value = q.IsEmpty() ? std::string() : q.Fields(0).AsString();
    q.Close();
    return value;
  }
  static int Count(const std::string& table, const std::string& where = "") {
    return std::stoi(Scalar("SELECT COUNT(*) AS N FROM \"" + table + ".ovdata\"" + (where.empty() ? "" : " WHERE " + where)));
  }
  datastore::TMainDataFolderTables tables_;
};

}  // namespace ov::test
