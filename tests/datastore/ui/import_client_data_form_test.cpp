// The import of a client's faxes driven through the dialog, from client
// tables the test writes through the engine: the folder rule, the choices
// and their counts, what each row becomes, the memo rows and their ids,
// the closing message and the work files left behind.
#include "datastore/ui/import_client_data_form.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "datastore/maintenance/failover_tables.h"
#include "datastore/tables/data_folder_tables.h"
#include "datastore/tables/table_schema.h"
#include "dbengine/components/query/query.h"
#include "foundation/conversions/tiff_pages.h"
#include "tests/datastore/ui/form_test_support.h"

namespace ov::datastore::ui {
namespace {

namespace fs = std::filesystem;
using namespace dbengine;

const TTableSchema& ClientIncoming() {
  static const TTableSchema schema{
      "Table_IncomingFax",
      512,
      {
          {"IFT_INDEX", ftAutoInc},
          {"IFT_DATE", ftDate},
          {"IFT_TIME", ftTime},
          {"IFT_FAXNUMBER", ftString, 50},
          {"IFT_RESULT", ftString, 60},
          {"IFT_DURATION", ftTime},
          {"IFT_PAGES", ftInteger},
          {"IFT_TIFBLOB", ftBlob},
          {"IFT_LOGBLOB", ftBlob},
          {"IFT_MEMO", ftString, 250},
          {"IFT_GROUP", ftString, 30},
          {"IFT_VIEWED", ftBoolean},  // not read
      },
      {{"", "IFT_INDEX", ixPrimary | ixUnique}},
  };
  return schema;
}

const TTableSchema& ClientOutgoing() {
  static const TTableSchema schema{
      "Table_OutGoingFax",
      512,
      {
          {"OFT_INDEX", ftAutoInc},
          {"OFT_DATE_SENT", ftDate},
          {"OFT_TIME_SENT", ftTime},
          {"OFT_RECIPIENT", ftString, 40},
          {"OFT_FAXNUMBER", ftString, 50},
          {"OFT_FAXRESULT", ftString, 60},
          {"OFT_BILLCODE", ftString, 40},
          {"OFT_FAXDURATION", ftTime},
          {"OFT_PAGES", ftInteger},
          {"OFT_MEMO", ftString, 250},
          {"OFT_COMPANYNAME", ftString, 40},
          {"OFT_TIFBLOB", ftBlob},
          {"OFT_LOGBLOB", ftBlob},
      },
      {{"", "OFT_INDEX", ixPrimary | ixUnique}},
  };
  return schema;
}

struct TClientRow {
  double Date;
  const char* Number;
  bool Image;
  bool Log;
  const char* Memo;
  const char* Group;  // the company of a sent row
};

constexpr double kMarch5 = 45356;  // 2024-03-05
const QDate kMarch5Date(2024, 3, 5);

class ImportClientDataFormTest : public test::FormTest {
 protected:
  void SetUp() override {
    test::FormTest::SetUp();
    TMainDataFolderTables tables;
    for (auto t : {foundation::TDataTable::InBox, foundation::TDataTable::OutBox, foundation::TDataTable::RecvMemo})
      tables.CreateTable(t);
    client_ = tmp_ / "client";
    fs::create_directories(client_);
    CreateTableIfMissing(ClientIncoming(), client_);
    CreateTableIfMissing(ClientOutgoing(), client_);
    foundation::TiffPage page;
    page.Width = 1728;
    page.Height = 100;
    page.Pixels.assign(page.RowBytes() * page.Height, 0);
    for (size_t i = 0; i < page.Pixels.size(); i += 5) page.Pixels[i] = 0x0F;
    tiff_ = tmp_ / "page.tif";
    ASSERT_TRUE(foundation::WriteTiffPages(tiff_, {page}));
    log_ = tmp_ / "session.log";
    test::WriteFile(log_, "session log");
  }

  void AddRows(const TTableSchema& schema, const std::vector<TClientRow>& rows) {
    const bool in = schema.Name == ClientIncoming().Name;
    TOVDBTable t;
    t.SetDatabaseName(client_);
    t.SetTableName(schema.Name);
    t.Open();
    for (const TClientRow& r : rows) {
      t.Append();
      t.FieldByName(in ? "IFT_DATE" : "OFT_DATE_SENT").SetAsDateTime(r.Date);
      t.FieldByName(in ? "IFT_TIME" : "OFT_TIME_SENT").SetAsDateTime(0.75);
      t.FieldByName(in ? "IFT_FAXNUMBER" : "OFT_FAXNUMBER").SetAsString(r.Number);
      t.FieldByName(in ? "IFT_RESULT" : "OFT_FAXRESULT").SetAsString("OK");
      t.FieldByName(in ? "IFT_DURATION" : "OFT_FAXDURATION").SetAsDateTime(1.0 / 1440);
      t.FieldByName(in ? "IFT_PAGES" : "OFT_PAGES").SetAsInteger(1);
      t.FieldByName(in ? "IFT_MEMO" : "OFT_MEMO").SetAsString(r.Memo);
      t.FieldByName(in ? "IFT_GROUP" : "OFT_COMPANYNAME").SetAsString(r.Group);
      if (!in) t.FieldByName("OFT_RECIPIENT").SetAsString(std::string("To ") + r.Number);
      if (r.Image) t.FieldByName(in ? "IFT_TIFBLOB" : "OFT_TIFBLOB").LoadFromFile(tiff_);
      if (r.Log) t.FieldByName(in ? "IFT_LOGBLOB" : "OFT_LOGBLOB").LoadFromFile(log_);
      t.Post();
    }
  }

  // Column values of a main table by its sender or number column.
  std::map<std::string, std::vector<std::string>> Rows(const std::string& sql) {
    TOVDBQuery q;
    q.SetDatabaseName(data_);
    q.SQL.Add(sql);
    q.Open();
    std::map<std::string, std::vector<std::string>> rows;
    for (q.First(); !q.Eof(); q.Next()) {
      std::vector<std::string> values;
      for (int i = 1; i < q.FieldCount(); ++i) values.push_back(q.Fields(i).IsNull() ? "<null>" : "set");
      rows[q.Fields(0).AsString()] = values;
    }
    return rows;
  }
  std::string Scalar(const std::string& sql) {
    TOVDBQuery q;
    q.SetDatabaseName(data_);
    q.SQL.Add(sql);
    q.Open();
    return q.IsEmpty() ? "<none>" : q.Fields(0).AsString();
  }

  std::string client_, tiff_, log_;
};

TEST_F(ImportClientDataFormTest, AFolderWithoutAllSixFilesIsRefused) {
  const std::string half = tmp_ / "half";
  fs::create_directories(half);
  CreateTableIfMissing(ClientIncoming(), half);
  TFmImportClientData form;
  EXPECT_EQ(form.windowTitle().toStdString(), "Import Fax Data From Client");
  form.BrowseTo(half);
  ASSERT_EQ(boxes_.texts.size(), 1u);
  EXPECT_EQ(boxes_.texts[0], "The selected folder " + half + " is not a valid client data folder");
  EXPECT_FALSE(form.gbIncoming->isEnabled());
  EXPECT_FALSE(form.gbOutgoing->isEnabled());
  EXPECT_FALSE(form.btnBegin->isEnabled());
  form.BrowseTo(client_);
  EXPECT_EQ(boxes_.texts.size(), 1u);
  EXPECT_TRUE(form.gbIncoming->isEnabled());
  EXPECT_EQ(form.lblFolder->text().toStdString(), client_);
}

TEST_F(ImportClientDataFormTest, AllRecordsBecomeRowsWithTheirImagesLogsAndMemos) {
  AddRows(ClientIncoming(), {{kMarch5, "555-0001", true, true, "first memo", "Sales"},
                             {kMarch5, "555-0002", false, true, "", ""},
                             {kMarch5 + 1, "555-0003", true, false, "", "Support"},
                             {kMarch5 + 2, "555-0004", false, false, "fourth memo", ""}});
  AddRows(ClientOutgoing(), {{kMarch5, "555-1001", true, true, "sent memo", "Acme"},
                             {kMarch5, "555-1002", false, true, "", ""}});
  TFmImportClientData form;
  form.BrowseTo(client_);
  EXPECT_FALSE(form.btnBegin->isEnabled());  // neither box on
  EXPECT_FALSE(form.rbInAll->isEnabled());
  form.cbIncoming->setChecked(true);
  EXPECT_TRUE(form.rbInAll->isChecked());
  EXPECT_TRUE(form.rbInAll->isEnabled());
  EXPECT_FALSE(form.dtInBegin->isEnabled());
  EXPECT_TRUE(form.btnBegin->isEnabled());
  EXPECT_EQ(form.lblInCount->text().toStdString(), "[ 4 Records will be imported ]");
  EXPECT_EQ(form.InGrid->rowCount(), 4);
  form.cbOutgoing->setChecked(true);
  EXPECT_EQ(form.lblOutCount->text().toStdString(), "[ 2 Records will be imported ]");

  form.BeginImport();
  EXPECT_EQ(boxes_.texts.back(),
            "Import Results:\r\r4 Incoming Fax Records were imported\r2 Outgoing Fax Records were imported");
  EXPECT_FALSE(form.btnBegin->isEnabled());
  EXPECT_TRUE(form.btnClose->isEnabled());

  // Image and log only with an image; the log of a row without one is not kept.
  const auto received = Rows("SELECT RF_RECVFROM, RF_OVXBLOB, RF_LOG FROM \"ovsrecv.ovdata\"");
  EXPECT_EQ(received, (std::map<std::string, std::vector<std::string>>{{"555-0001", {"set", "set"}},
                                                                     {"555-0002", {"<null>", "<null>"}},
                                                                     {"555-0003", {"set", "<null>"}},
                                                                     {"555-0004", {"<null>", "<null>"}}}));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM \"ovsrecv.ovdata\" WHERE RF_MODEMRECEIVER = 1 AND RF_STATUS = 'R' "
                   "AND RF_RESULT = 'OK' AND RF_PAGESINFAX = 1 AND FOLDER = ''"),
            "4");
  // The log of a sent row goes in with or without an image.
  const auto sent = Rows("SELECT FS_FAXNUMBER, FS_OVXBLOB, FS_LOG FROM \"ovssent.ovdata\"");
  EXPECT_EQ(sent, (std::map<std::string, std::vector<std::string>>{{"555-1001", {"set", "set"}},
                                                                 {"555-1002", {"<null>", "set"}}}));
  EXPECT_EQ(Scalar("SELECT FS_SENTTO || '/' || FS_MEMO || '/' || FS_COMPANY FROM \"ovssent.ovdata\" "
                   "WHERE FS_FAXNUMBER = '555-1001' AND FS_MODEMSENDER = 1"),
            "To 555-1001/sent memo/Acme");

  // One memo row for each row with a memo or a group, on its own row's id.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM \"ovsrecvmemo.ovdata\""), "3");
  for (const auto& [number, memo] : std::map<std::string, std::string>{
           {"555-0001", "first memo/Sales"}, {"555-0003", "/Support"}, {"555-0004", "fourth memo/"}}) {
    SCOPED_TRACE(number);
    const std::string id = Scalar("SELECT RF_UNIQUEID FROM \"ovsrecv.ovdata\" WHERE RF_RECVFROM = '" + number + "'");
    EXPECT_EQ(Scalar("SELECT RF_MEMO || '/' || RF_GROUP FROM \"ovsrecvmemo.ovdata\" WHERE RF_UNIQUEID = '" + id + "'"),
              memo);
  }

  // The work files went with their private folder; none in the data folder.
  for (const auto& entry : fs::recursive_directory_iterator(tmp_.path()))
    EXPECT_EQ(entry.path().filename().string().find("V5Import"), std::string::npos) << entry.path();
}

TEST_F(ImportClientDataFormTest, ADateRangeImportsOnlyItsDaysAndAReversedOneIsRefused) {
  AddRows(ClientIncoming(), {{kMarch5, "555-0001", false, false, "", ""},
                             {kMarch5 + 1, "555-0002", false, false, "", ""},
                             {kMarch5 + 3, "555-0003", false, false, "", ""}});
  AddRows(ClientOutgoing(), {{kMarch5 + 1, "555-1001", false, false, "", ""}});
  TFmImportClientData form;
  form.BrowseTo(client_);
  form.cbIncoming->setChecked(true);
  form.rbInRange->setChecked(true);
  EXPECT_TRUE(form.dtInBegin->isEnabled());
  form.dtInBegin->setDate(kMarch5Date.addDays(1));
  form.dtInEnd->setDate(kMarch5Date);
  EXPECT_FALSE(form.btnBegin->isEnabled());
  form.dtInBegin->setDate(kMarch5Date);
  form.dtInEnd->setDate(kMarch5Date.addDays(1));
  EXPECT_TRUE(form.btnBegin->isEnabled());
  EXPECT_EQ(form.lblInCount->text().toStdString(), "[ 2 Records will be imported ]");
  EXPECT_EQ(form.lblOutCount->text().toStdString(), "[ 0 Records will be imported ]");
  form.cbOutgoing->setChecked(true);
  form.rbOutRange->setChecked(true);
  form.dtOutBegin->setDate(kMarch5Date.addDays(2));
  form.dtOutEnd->setDate(kMarch5Date.addDays(9));
  EXPECT_EQ(form.lblOutCount->text().toStdString(), "[ 0 Records will be imported ]");
  form.BeginImport();
  EXPECT_EQ(boxes_.texts.back(),
            "Import Results:\r\r2 Incoming Fax Records were imported\r0 Outgoing Fax Records were imported");
  EXPECT_EQ(Rows("SELECT RF_RECVFROM FROM \"ovsrecv.ovdata\"").size(), 2u);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM \"ovsrecv.ovdata\" WHERE RF_RECVFROM = '555-0003'"), "0");
  // "Import All Records" drops the range: the same folder again gives all
  // its rows once more.
  form.rbInAll->setChecked(true);
  EXPECT_EQ(form.lblInCount->text().toStdString(), "[ 3 Records will be imported ]");
  form.BeginImport();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM \"ovsrecv.ovdata\""), "5");
}

// A row that cannot be inserted is skipped and not counted: the import goes
// on, and nothing goes to the failover copy (which is for results only).
TEST_F(ImportClientDataFormTest, ARowThatCannotBeInsertedIsSkippedAndNotCounted) {
  std::string error;
  ASSERT_TRUE(PrepareFailoverTables(0, error)) << error;
  AddRows(ClientIncoming(), {{kMarch5, "555-0001", false, false, "memo", ""}});
  AddRows(ClientOutgoing(), {{kMarch5, "555-1001", false, true, "", ""}, {kMarch5, "555-1002", false, false, "", ""}});
  TFmImportClientData form;
  form.BrowseTo(client_);
  form.cbIncoming->setChecked(true);
  form.cbOutgoing->setChecked(true);
  {
    // The sent table held by another session for the whole import.
    TOVDBSession session;
    session.SetAutoSessionName(true);
    session.SetActive(true);
    TOVDBTable held;
    held.SetSessionName(session.SessionName());
    held.SetDatabaseName(data_);
    held.SetTableName("ovssent");
    held.SetExclusive(true);
    held.Open();
    form.BeginImport();
  }
  EXPECT_EQ(boxes_.texts.back(),
            "Import Results:\r\r1 Incoming Fax Records were imported\r0 Outgoing Fax Records were imported");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM \"ovssent.ovdata\""), "0");
  TOVDBQuery failover;
  failover.SetDatabaseName(TFailOVERTableManager::FailoverPath());
  failover.SQL.Add("SELECT COUNT(*) FROM \"ovssent.ovdata\"");
  failover.Open();
  EXPECT_EQ(failover.Fields(0).AsInteger(), 0);
}

}  // namespace
}  // namespace ov::datastore::ui
