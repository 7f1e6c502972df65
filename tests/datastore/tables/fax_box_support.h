// Shared by the tests of the sent and received tables: a table held by
// another session, a data file that cannot be opened, counts in any folder
// and a real one-page TIFF.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dbengine/components/datasets/table.h"
#include "dbengine/components/engine/session.h"
#include "dbengine/components/query/query.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/cursor/cursor.h"
#include "foundation/conversions/tiff_pages.h"
#include "tests/datastore/tables/job_tables_support.h"

namespace ov::test {

// The engine's checks of a table's files, records, BLOB chains and indexes
// in `folder`: each finding fails the test.
inline void ExpectTableSound(const std::string& folder, const std::string& table) {
  SCOPED_TRACE(folder + "/" + table);
  dbengine::TOVDBEngineManager& engine = *dbengine::GetEngineManager();
  dbengine::TOVDBSessionManager* session = engine.CreateSession();
  dbengine::TOVDBDatabaseManager* db = session->OpenDatabase("", folder, false, false, false);
  {
    dbengine::TOVDBCursor c(*db);
    c.SetTableName(table);
    c.Exclusive = true;
    c.Open();
    const dbengine::TOVDBVerifyResult files = c.TableManager()->VerifyFiles(&c, false);
    EXPECT_TRUE(files.Data && files.Index && files.Blob);
    c.Close(false);
  }
  {
    dbengine::TOVDBCursor check(*db);
    check.SetTableName(table);
    check.Exclusive = true;
    std::vector<std::string> findings;
    check.SetLogCallback(nullptr, [&](void*, const std::string& line) {
      if (line.rfind("Verification of table", 0) != 0) findings.push_back(line);
    });
    EXPECT_EQ(check.RepairTable({.VerifyOnly = true}), 1);
    EXPECT_EQ(findings, std::vector<std::string>{});
  }
  engine.RemoveSession(session);
}

// A table opened exclusively by a session of its own until Release.
class HeldTable {
 public:
  HeldTable(const std::string& folder, const std::string& name) {
    session_.SetAutoSessionName(true);
    session_.SetActive(true);
    table_.SetSessionName(session_.SessionName());
    table_.SetDatabaseName(folder);
    table_.SetTableName(name);
    table_.SetExclusive(true);
    table_.Open();
  }
  void Release() {
    table_.Close();
    session_.SetActive(false);
  }

 private:
  dbengine::TOVDBSession session_;
  dbengine::TOVDBTable table_;
};

class FaxBoxTest : public JobTablesTest {
 protected:
  static int CountIn(const std::string& folder, const std::string& table, const std::string& where = "") {
    dbengine::TOVDBQuery q;
    q.SetDatabaseName(folder);
    q.SQL.Add("SELECT COUNT(*) AS N FROM \"" + table + ".ovdata\"" + (where.empty() ? "" : " WHERE " + where));
    q.Open();
    const int n = q.Fields(0).AsInteger();
    q.Close();
    return n;
  }
  // A statement of the test's own on the data folder.
  static void Execute(const std::string& sql) {
    dbengine::TOVDBQuery q;
    q.SetDatabaseName(foundation::GetDataPath());
    q.SQL.Add(sql);
    q.ExecSQL();
  }
  static void EmptyTable(const std::string& table) { Execute("DELETE FROM \"" + table + ".ovdata\""); }
  // The table's data file becomes a folder: no one opens it, root neither.
  void ReplaceDataFileByFolder(const std::string& table) {
    const std::filesystem::path file = std::filesystem::path(data_) / (table + ".ovdata");
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
  }
  // A one-page fax image.
  std::string SourceTiff(const std::string& name) {
    foundation::TiffPage page;
    page.Width = 1728;
    page.Height = 120;
    page.Pixels.assign(page.RowBytes() * page.Height, 0);
    for (size_t i = 0; i < page.Pixels.size(); i += 7) page.Pixels[i] = 0xF0;
    const std::string file = tmp_ / ("src/" + name);
    EXPECT_TRUE(foundation::WriteTiffPages(file, {page}));
    return file;
  }
};

}  // namespace ov::test
