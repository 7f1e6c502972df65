// The received-faxes table made through the cursor: its files checked by a
// script that works the layout out on its own, then a row with a fax, a
// memo and readers' words written, read back and found again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/cursor/cursor.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/dbengine/cursor/table_definitions.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::TTestCursorDatabase;

// Field numbers of the received-faxes table, counted from 1 in the order of
// test::OvsrecvDefinition. The helpers below take them to move plain text and BLOBs between
// strings and a record buffer; they must change together with that definition.
constexpr int kOvx = 5, kReceipt = 10, kReadBy = 17, kRecvFrom = 4, kStatus = 11;

// PutField is given text with a terminating zero, so the string is copied into a buffer that ends
// with one.
void PutText(TOVDBCursor& c, int n, uint8_t* record, const std::string& text) {
  std::vector<char> value(text.begin(), text.end());
  value.push_back('\0');
  c.PutField(n, record, false, false, value.data());
}

// A null field and an empty text both come back as an empty string. The buffer limits this helper
// to texts shorter than 600 bytes.
std::string GetText(TOVDBCursor& c, int n, const uint8_t* record) {
  std::vector<char> value(600, 0);
  bool isNull = true;
  c.GetField(n, record, isNull, value.data());
  return isNull ? std::string() : std::string(value.data());
}

// Leaves the BLOB open in the record: the caller appends the record first and then calls
// FreeAllBlobs.
void WriteBlobText(TOVDBCursor& c, int n, uint8_t* record, const std::string& text) {
  c.OpenBlob(n, record, false, false, 2);
  c.WriteBlob(n, record, false, 0, static_cast<int32_t>(text.size()), text.data());
}

// OpenBlob returns the size, which sets the length of the string before the bytes are read into
// it. The BLOB is released here, unlike in WriteBlobText.
std::string ReadBlobText(TOVDBCursor& c, int n, uint8_t* record) {
  const int32_t size = c.OpenBlob(n, record, false, false, 1);
  std::string text(static_cast<size_t>(size), '\0');
  c.ReadBlob(n, record, false, 0, size, text.data());
  c.FreeBlob(n, record, false);
  return text;
}

TEST(CursorOvsrecvTest, TheReceivedFaxesTableIsMadeExactly) {
  TOVDBEngineManager engine;
  test::TempDir tmp;
  TTestCursorDatabase db(tmp.path());
  TOVDBCursor c(db);
  c.SetTableName("ovsrecv");
  c.Exclusive = true;
  TOVDBCursorTableDefinition d = test::OvsrecvDefinition();
  c.CreateTable(d, false, false);
  // The table must be closed at this point, because the script reads its files from outside the
  // engine.
  ASSERT_FALSE(c.IsOpen());

  // Each part is quoted so that paths with spaces stay whole. The script's exit status 0 means the
  // files are laid out as expected.
  const std::string command = std::string("\"") + OV_PYTHON + "\" \"" + OV_CHECK_OVSRECV + "\" \"" + tmp.path() + "\"";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;

  c.Open();
  std::vector<uint8_t> record(c.GetRecordSize(), 0);
  c.InitRecord(record.data());
  PutText(c, kRecvFrom, record.data(), "+1 555 0100");
  std::string fax(5000, '\0');
  // The bytes run 3, 10, 17 and so on, and go through all 256 values, zeros included, so a BLOB
  // cut at a zero byte would be noticed.
  for (size_t i = 0; i < fax.size(); ++i) fax[i] = static_cast<char>(i * 7 + 3);
  WriteBlobText(c, kOvx, record.data(), fax);
  WriteBlobText(c, kReceipt, record.data(), "Received 2 pages");
  WriteBlobText(c, kReadBy, record.data(), "alice, Bob and the operator");
  c.AppendRecord(record.data(), {});
  c.FreeAllBlobs(true);
  c.Close(false);

  c.Open();
  std::vector<uint8_t> row(c.GetRecordSize());
  ASSERT_EQ(c.GetNextRecord(row.data()), 0);
  EXPECT_EQ(GetText(c, kRecvFrom, row.data()), "+1 555 0100");
  EXPECT_EQ(GetText(c, kStatus, row.data()), "R") << "the column's default";
  int32_t index = 0;
  bool isNull = true;
  c.GetField(1, row.data(), isNull, &index);
  EXPECT_FALSE(isNull);
  // Field 1 was never put; the append numbered the first row 1.
  EXPECT_EQ(index, 1);
  EXPECT_EQ(ReadBlobText(c, kOvx, row.data()), fax);
  EXPECT_EQ(ReadBlobText(c, kReceipt, row.data()), "Received 2 pages");
  const std::string readBy = ReadBlobText(c, kReadBy, row.data());
  EXPECT_EQ(readBy, "alice, Bob and the operator");
  // Neither the order nor the case of the words matters, and a trailing star matches the beginning
  // of a word.
  EXPECT_TRUE(c.TextSearch("RF_READBY", readBy, "BOB alice"));
  EXPECT_TRUE(c.TextSearch("RF_READBY", readBy, "oper*"));
  EXPECT_FALSE(c.TextSearch("RF_READBY", readBy, "carol"));
  EXPECT_TRUE(c.CheckRecordWords(row.data()));
  // The index holds the words that are not stop words: alice, bob, operator.
  std::vector<uint8_t> key(kKeyBufferSize);
  c.SelectIndex(kTextIndex);
  // The RecordID is part of a word key, so the lookups below ask for this row's words and not just
  // for the words.
  int32_t id = TOVDBCursor::GetRecordID(row.data());
  for (const char* word : {"alice", "bob", "operator"}) {
    c.BuildWordKey(17, word, id, key.data());
    EXPECT_TRUE(c.Tree().IndexKeyExists(key.data())) << word;
  }
  for (const char* word : {"and", "the"}) {
    c.BuildWordKey(17, word, id, key.data());
    EXPECT_FALSE(c.Tree().IndexKeyExists(key.data())) << word;
  }
  // Tree and key calls work on the selected index; the primary one is selected again before
  // closing.
  c.SelectIndex(0);
  c.Close(false);
}

}  // namespace
}  // namespace ov::dbengine
