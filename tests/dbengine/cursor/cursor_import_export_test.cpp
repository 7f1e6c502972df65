// Delimited text through a cursor: the import's value forms, line rules and
// errors, the export's quoting and formats, round trips, files of Python's
// csv module both ways, and the names a server-side session may use.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/core/text/sql_text.h"
#include "dbengine/cursor/cursor.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::ErrorOf;
using test::TTestCursorDatabase;

// Sends delimited text files through a cursor on a table named jobs and compares the rows that
// arrive or the bytes that are written. A test puts a file into the temporary folder, describes it
// with Transfer(), runs ImportTable or ExportTable, and reads the outcome with Rows() or from the
// exported file. Rows() walks the records themselves, so an import is judged without relying on
// the export. The fixture's cursor stays open on the table meanwhile, and its helpers address
// columns by their position in the definition made by SetUp. TRow keeps null flags beside the
// values because a null and an empty text would look alike.
struct TRow {
  bool codeNull = false;
  int32_t code = 0;
  bool nameNull = false;
  std::string name;
  bool noteNull = false;
  std::string note;
};

class CursorImportExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TTestCursorDatabase>(tmp_.path());
    TOVDBCursorTableDefinition d;
    // The order fixes the field numbers used by Rows() and Append(): Code is 1, Name 2, Note 3,
    // Due 4, Rate 5. Inserting a column in front shifts them.
    d.Columns = test::Columns({{"Code", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 40}, {"Note", FIELD_STRING, 512},
                               {"Due", FIELD_DATE, 0}, {"Rate", FIELD_FLOAT, 0}, {"Doc", FIELD_BLOB, 0}});
    cursor_ = std::make_unique<TOVDBCursor>(*db_);
    cursor_->SetTableName("jobs");
    cursor_->Exclusive = true;
    cursor_->CreateTable(d, false, false);
    // Exclusive access is held for the creation alone; the tests then run on a cursor opened
    // shared.
    cursor_->Exclusive = false;
    cursor_->Open();
  }
  // The cursor was built on *db_, so it must go first. The engine values are put back here rather
  // than in the server test, because TearDown also runs when an assertion ends a test early.
  void TearDown() override {
    cursor_.reset();
    db_.reset();
    engine_.Settings = TOVDBEngineSettings();
    engine_.IsServerEngine = false;
  }
  std::string Path(const std::string& name) const { return tmp_ / name; }
  // The order of names is the order of the values on a line, whatever the table's own order. The
  // definitions are looked up through the cursor; delimiter, headers and decimal character keep
  // their defaults until the test changes them on the returned object.
  TOVDBTextTransfer Transfer(const std::string& file, std::vector<const char*> names) {
    TOVDBTextTransfer t;
    t.FileName = Path(file);
    for (const char* n : names) t.Columns.push_back(cursor_->FieldDefinitionByName(n));
    return t;
  }
  std::vector<TRow> Rows() {
    std::vector<TRow> out;
    std::vector<uint8_t> r(cursor_->GetRecordSize());
    // One buffer serves both texts; 700 bytes leave room for the longest Note of 512 and its
    // terminator.
    std::vector<char> v(700);
    cursor_->Refresh();
    cursor_->SetToBegin();
    while (cursor_->GetNextRecord(r.data()) == 0) {
      TRow row;
      cursor_->GetField(1, r.data(), row.codeNull, &row.code);
      cursor_->GetField(2, r.data(), row.nameNull, v.data());
      row.name = v.data();
      // Wipes the name before the note is read, so that its characters could not turn up in
      // row.note if nothing were written for a null.
      std::fill(v.begin(), v.end(), '\0');
      cursor_->GetField(3, r.data(), row.noteNull, v.data());
      row.note = v.data();
      out.push_back(row);
    }
    return out;
  }
  void DeleteAll() {
    std::vector<uint8_t> r(cursor_->GetRecordSize());
    // Goes back to the start after every deletion and removes whatever is first, so the loop does
    // not depend on where a deletion leaves the cursor.
    for (cursor_->SetToBegin(); cursor_->GetNextRecord(r.data()) == 0; cursor_->SetToBegin())
      cursor_->DeleteRecord(r.data());
  }
  // A null name is stored as null, while a null due or rate leaves the column as InitRecord set
  // it. The date comes as yyyy-mm-dd text.
  void Append(int32_t code, const char* name, const char* due = nullptr, const double* rate = nullptr) {
    std::vector<uint8_t> r(cursor_->GetRecordSize());
    cursor_->InitRecord(r.data());
    cursor_->PutField(1, r.data(), false, false, &code);
    cursor_->PutField(2, r.data(), name == nullptr, false, name);
    if (due) {
      char b[64] = {};
      std::strcpy(b, due);
      // Converts in place: b holds the text before the call and the stored date after it. A
      // failure returns from Append without adding the record, and the calling test goes on.
      ASSERT_TRUE(TextToStoredDateTime(b, FIELD_DATE, "yyyy-mm-dd", "hh:mm:ss"));
      cursor_->PutField(4, r.data(), false, false, b);
    }
    if (rate) cursor_->PutField(5, r.data(), false, false, rate);
    cursor_->AppendRecord(r.data());
  }

  TOVDBEngineManager engine_;
  test::TempDir tmp_;
  std::unique_ptr<TTestCursorDatabase> db_;
  std::unique_ptr<TOVDBCursor> cursor_;
};

TEST_F(CursorImportExportTest, ImportReadsPlainAndQuotedValues) {
  // Plain, double quoted with a delimiter inside, single quoted with a
  // doubled quote; plain values lose leading blanks; the last line has no
  // CR LF; an empty value leaves the column null.
  test::WriteFile(Path("in.txt"), "1,\"a, b\",'it''s'\r\n  2,plain \"\"x\"\",\r\n3,,last");
  EXPECT_EQ(cursor_->ImportTable(Transfer("in.txt", {"Code", "Name", "Note"})), 3);
  const std::vector<TRow> rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].code, 1);
  EXPECT_EQ(rows[0].name, "a, b");
  EXPECT_EQ(rows[0].note, "it's");
  EXPECT_EQ(rows[1].code, 2);
  // Doubled quotes are halved in a plain value too, although no quotes enclose it.
  EXPECT_EQ(rows[1].name, "plain \"x\"");
  EXPECT_TRUE(rows[1].noteNull);
  EXPECT_TRUE(rows[2].nameNull);
  EXPECT_EQ(rows[2].note, "last");
}

// The header line alone picks the columns, by name without regard to case and in the file's order:
// Note first, then Code. The transfer therefore brings no columns. The 700 characters are cut to
// the 512 of Note, and the empty last line adds no record.
TEST_F(CursorImportExportTest, ImportHeadersChooseTheColumnsAndValuesAreCut) {
  const std::string longText(700, 'x');
  test::WriteFile(Path("in.txt"), "note;CODE\r\n" + longText + ";7\r\n\r\n");
  TOVDBTextTransfer t = Transfer("in.txt", {});
  t.Delimiter = ';';
  t.WithHeaders = true;
  EXPECT_EQ(cursor_->ImportTable(t), 1);
  const std::vector<TRow> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].code, 7);
  EXPECT_EQ(rows[0].note, std::string(512, 'x'));
  EXPECT_TRUE(rows[0].nameNull);
}

TEST_F(CursorImportExportTest, ImportErrors) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<const char*> columns;
    bool headers;
    char delimiter;
    uint16_t code;
    const char* message;  // part of the error text
    size_t kept;          // records appended before the error
  };
  // An error does not take back the lines before it: "too many values" appends 1,a and stops at
  // 2,b,c, which has three values for two columns, so one record is kept. The zero byte case gives
  // std::string an explicit length, since a plain C string would end at the zero.
  const Case cases[] = {
      {"too many values", "1,a\r\n2,b,c\r\n", {"Code", "Name"}, false, ',', OVDB_IMPORTERROR,
       "Invalid number of fields in import data", 1},
      {"no columns", "1\r\n", {}, false, ',', OVDB_IMPORTERROR, "No fields specified in import data", 0},
      {"empty header line", "\r\n1\r\n", {}, true, ',', OVDB_IMPORTERROR, "No fields specified in import data", 0},
      {"unknown header", "Code,Nope\r\n1,2\r\n", {}, true, ',', OVDB_OUTOFRANGE, "Nope", 0},
      {"not a number", "1\r\nabc\r\n", {"Code"}, false, ',', OVDB_IMPORTERROR, "Invalid expression", 1},
      {"CR without LF", "1\r2\r\n", {"Code"}, false, ',', OVDB_IMPORTERROR, "in import data", 0},
      {"LF alone", "1\n2\r\n", {"Code"}, false, ',', OVDB_IMPORTERROR, "in import data", 0},
      {"open quote", "1,\"abc\r\n", {"Code", "Name"}, false, ',', OVDB_IMPORTERROR, "in import data", 0},
      {"zero byte", std::string("1\r\n2\0\r\n3\r\n", 9), {"Code"}, false, ',', OVDB_IMPORTERROR,
       "in import data", 1},
      {"line beyond the buffer", "1\r\n" + std::string(70000, '9') + "\r\n", {"Code"}, false, ',',
       OVDB_IMPORTERROR, "Invalid expression", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one table, and rows kept by an earlier case would falsify the count at the
    // end of this one.
    DeleteAll();
    test::WriteFile(Path("in.txt"), c.text);
    TOVDBTextTransfer t = Transfer("in.txt", c.columns);
    t.WithHeaders = c.headers;
    t.Delimiter = c.delimiter;
    std::string text;
    EXPECT_EQ(ErrorOf([&] { cursor_->ImportTable(t); }, &text), c.code);
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    // The unknown header fails with OVDB_OUTOFRANGE and names the column; the table's name is
    // expected in the import errors only.
    if (c.code == OVDB_IMPORTERROR) {
      EXPECT_NE(text.find("import into the table 'jobs'"), std::string::npos) << text;
    }
    EXPECT_EQ(Rows().size(), c.kept);
  }
}

TEST_F(CursorImportExportTest, ImportRefusesDelimitersThatCannotDelimit) {
  test::WriteFile(Path("in.txt"), "1 2\r\n");
  // Line ends, the blank and both quotes already have a meaning in the text: a quote encloses a
  // value, and leading blanks are dropped. Some of these characters do not print, hence the trace
  // by number.
  for (const char d : {'\0', '\x01', '\x03', '\x04', '\n', '\r', ' ', '"', '\''}) {
    SCOPED_TRACE(static_cast<int>(d));
    TOVDBTextTransfer t = Transfer("in.txt", {"Code", "Name"});
    t.Delimiter = d;
    std::string text;
    EXPECT_EQ(ErrorOf([&] { cursor_->ImportTable(t); }, &text), OVDB_IMPORTERROR);
    EXPECT_NE(text.find("Invalid delimiter in import data"), std::string::npos) << text;
  }
  EXPECT_TRUE(Rows().empty());
  // A tab delimits.
  test::WriteFile(Path("in.txt"), "1\tx\r\n");
  TOVDBTextTransfer t = Transfer("in.txt", {"Code", "Name"});
  t.Delimiter = '\t';
  EXPECT_EQ(cursor_->ImportTable(t), 1);
}

TEST_F(CursorImportExportTest, ImportAcrossManyChunksKeepsEveryLine) {
  std::string text;
  const int n = 1500;  // about 200 KB: lines cross the 64 KB chunks
  const std::string note(120, 'n');
  // A line is at most 139 bytes long, for instance 4 + 1 + 11 + 1 + 120 + 2 for number 1500, which
  // does not divide 64 KB, so chunk borders fall inside lines.
  for (int i = 1; i <= n; ++i) text += std::to_string(i) + ",\"name " + std::to_string(i) + "\"," + note + "\r\n";
  test::WriteFile(Path("in.txt"), text);
  std::vector<uint16_t> progress;
  cursor_->SetProgressCallback(nullptr, [&](void*, uint16_t p) { progress.push_back(p); });
  EXPECT_EQ(cursor_->ImportTable(Transfer("in.txt", {"Code", "Name", "Note"})), n);
  const std::vector<TRow> rows = Rows();
  ASSERT_EQ(rows.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(rows[i].code, i + 1);
    ASSERT_EQ(rows[i].name, "name " + std::to_string(i + 1));
  }
  // Only a lower bound is set for the number of reports; what counts is that they do not go
  // backwards and that the last one is 100.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.back(), 100);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST_F(CursorImportExportTest, ExportQuotesStringsAndLeavesNullsEmpty) {
  const double rate = 2.5;
  Append(1, "say \"hi\"", "2026-03-14", &rate);
  Append(2, nullptr);
  // The columns are deliberately out of table order, and the file has to follow this list. With a
  // tab between values, the decimal comma in 2,5 needs no quotes; texts are quoted and their inner
  // quotes doubled, headers, dates and numbers are not.
  TOVDBTextTransfer t = Transfer("out.txt", {"Rate", "Name", "Due", "Code", "Doc"});
  t.Delimiter = '\t';
  t.WithHeaders = true;
  t.DecimalChar = ',';
  EXPECT_EQ(cursor_->ExportTable(t), 2);
  EXPECT_EQ(test::ReadFile(Path("out.txt")),
            "Rate\tName\tDue\tCode\tDoc\r\n"
            "2,5\t\"say \"\"hi\"\"\"\t2026-03-14\t1\t\r\n"
            "\t\t\t2\t\r\n");
}

TEST_F(CursorImportExportTest, ExportOfAnEmptyTableAndWithoutColumns) {
  TOVDBTextTransfer t = Transfer("out.txt", {"Code", "Name"});
  t.WithHeaders = true;
  EXPECT_EQ(cursor_->ExportTable(t), 0);
  EXPECT_EQ(test::ReadFile(Path("out.txt")), "Code,Name\r\n");
  std::string text;
  EXPECT_EQ(ErrorOf([&] { cursor_->ExportTable(Transfer("none.txt", {})); }, &text), OVDB_EXPORTERROR);
  EXPECT_NE(text.find("No fields specified for export data"), std::string::npos) << text;
  // The missing columns are noticed before the file is created, so a refused export leaves nothing
  // behind.
  EXPECT_FALSE(std::filesystem::exists(Path("none.txt")));
}

TEST_F(CursorImportExportTest, ExportedRowsImportAsTheSameValues) {
  const double rate = -0.125;
  Append(5, "with, comma", "1999-12-31", &rate);
  Append(6, "quote \" inside", nullptr, nullptr);
  TOVDBTextTransfer t = Transfer("round.txt", {"Code", "Name", "Due", "Rate"});
  // A decimal comma calls for another delimiter, otherwise -0,125 would be read as two values.
  t.DecimalChar = ',';
  t.Delimiter = ';';
  ASSERT_EQ(cursor_->ExportTable(t), 2);
  const std::string first = test::ReadFile(Path("round.txt"));
  DeleteAll();
  // Proves the table empty, so that the rows exported later can only come from the import.
  ASSERT_EQ(Rows().size(), 0u);
  ASSERT_EQ(cursor_->ImportTable(t), 2);
  // Export again to a second file: the same bytes.
  t.FileName = Path("again.txt");
  ASSERT_EQ(cursor_->ExportTable(t), 2);
  EXPECT_EQ(test::ReadFile(Path("again.txt")), first);
  // Two exports that both lost the date would still be equal, so its presence is checked on its
  // own.
  EXPECT_NE(first.find("1999-12-31"), std::string::npos) << first;
}

// Runs a Python snippet; its standard output.
std::string RunPython(const std::string& script, const std::string& dir) {
  // The script goes through a file, which spares its quotes and line breaks from the shell.
  const std::string file = dir + "/snippet.py";
  test::WriteFile(file, script);
  std::string out;
  FILE* p = popen((std::string(OV_PYTHON) + " " + file).c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output has been read to its end by now, so the child cannot block on a full pipe while
  // pclose waits for it. A nonzero status puts a prefix before the output, which makes the
  // caller's comparison fail and show it.
  const int rc = pclose(p);
  return rc == 0 ? out : "python failed: " + out;
}

TEST_F(CursorImportExportTest, FilesOfPythonsCsvModuleBothWays) {
  const std::string dir = tmp_.path();
  // Python writes; we import.
  ASSERT_EQ(RunPython("import csv\n"
                      "with open('" + dir + "/py.csv', 'w', newline='') as f:\n"
                      "    w = csv.writer(f, quoting=csv.QUOTE_NONNUMERIC)\n"
                      "    w.writerow([1, 'plain', 'he said \"no\"'])\n"
                      "    w.writerow([2, 'a,b', ''])\n"
                      "print('ok')\n",
                      dir),
            "ok\n");
  // QUOTE_NONNUMERIC leaves 1 and 2 bare and quotes the texts, the empty one included; newline=''
  // keeps Python from changing the CR LF its writer puts out.
  EXPECT_EQ(cursor_->ImportTable(Transfer("py.csv", {"Code", "Name", "Note"})), 2);
  std::vector<TRow> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].note, "he said \"no\"");
  EXPECT_EQ(rows[1].name, "a,b");
  EXPECT_EQ(rows[1].note, "");
  // We export; Python reads.
  ASSERT_EQ(cursor_->ExportTable(Transfer("ours.csv", {"Code", "Name", "Note"})), 2);
  EXPECT_EQ(RunPython("import csv\n"
                      "with open('" + dir + "/ours.csv', newline='') as f:\n"
                      "    for row in csv.reader(f):\n"
                      "        print('|'.join(row))\n",
                      dir),
            "1|plain|he said \"no\"\n2|a,b|\n");
}

TEST_F(CursorImportExportTest, ServerSideNamesStayInsideTheClientFolder) {
  // Must be set before CreateSession, whose session is expected to be server-side.
  engine_.IsServerEngine = true;
  TOVDBSessionManager* server = engine_.CreateSession();
  ASSERT_TRUE(server->IsServerSide());
  const std::string folder = tmp_ / "client";
  std::filesystem::create_directories(folder);
  engine_.Settings.ClientFileFolders = {folder};
  test::WriteFile(Path("x.txt"), "1\r\n");
  test::WriteFile(folder + "/in.txt", "2\r\n3\r\n");
  {
    TTestCursorDatabase sdb(tmp_.path());
    sdb.session = server;
    cursor_->Close(false);
    TOVDBCursor c(sdb);
    c.SetTableName("jobs");
    c.Open();
    // A step to the parent, an absolute path, and a step back behind a folder name are refused for
    // reading and writing alike. That x.txt still holds its line afterwards shows that the export
    // did not touch it.
    for (const char* name : {"../x.txt", "/etc/passwd", "client/../x.txt"}) {
      SCOPED_TRACE(name);
      TOVDBTextTransfer t;
      t.FileName = name;
      t.Columns.push_back(c.FieldDefinitionByName("Code"));
      EXPECT_EQ(ErrorOf([&] { c.ImportTable(t); }), OVDB_OSEACCES);
      EXPECT_EQ(ErrorOf([&] { c.ExportTable(t); }), OVDB_OSEACCES);
    }
    EXPECT_EQ(c.GetRecordCount(), 0);
    EXPECT_EQ(test::ReadFile(Path("x.txt")), "1\r\n");
    TOVDBTextTransfer t;
    // A bare name is looked up in the client folder: in.txt and out.txt are both found there, not
    // beside the table.
    t.FileName = "in.txt";
    t.Columns.push_back(c.FieldDefinitionByName("Code"));
    EXPECT_EQ(c.ImportTable(t), 2);
    t.FileName = "out.txt";
    EXPECT_EQ(c.ExportTable(t), 2);
    EXPECT_EQ(test::ReadFile(folder + "/out.txt"), "2\r\n3\r\n");
    c.Close(false);
  }
  // The inner block has ended, so the cursor and the database that point to this session are gone
  // before it is removed.
  engine_.RemoveSession(server);
}

}  // namespace
}  // namespace ov::dbengine
