// The SQL text builder: random texts with quotes, double quotes,
// semicolons, line breaks and bytes above 127 go into a table through
// literals and come back equal; lists take only what parses.
#include "datastore/access/sql_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "dbengine/components/query/query.h"
#include "tests/datastore/datastore_support.h"

namespace ov::datastore {
namespace {

class SqlTextTest : public test::DataStoreTest {};

// Gives 0 to maxLength characters, both ends included. Of the four equally likely kinds, one is a
// letter, one a byte from 128 to 255, and the remaining two fall to the default branch, so about
// half of a text is special characters.
std::string RandomText(std::mt19937& random, size_t maxLength) {
  // A character listed twice is drawn twice as often: the single quote has 2 of 14 places, so
  // about one character in 14 of a text is one.
  static const std::string special = "'\"';;\r\n\n\r --/*";
  std::uniform_int_distribution<size_t> length(0, maxLength);
  std::uniform_int_distribution<int> kind(0, 3);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::uniform_int_distribution<int> high(128, 255);
  std::uniform_int_distribution<size_t> pick(0, special.size() - 1);
  std::string text(length(random), ' ');
  for (char& c : text) {
    switch (kind(random)) {
      case 0: c = static_cast<char>(letter(random)); break;
      case 1: c = static_cast<char>(high(random)); break;
      default: c = special[pick(random)]; break;
    }
  }
  return text;
}

// What a string column keeps of a text: the engine cuts trailing blanks.
std::string Kept(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // Line breaks at the end stay, so "a\n  " becomes "a\n", and a text of blanks alone becomes
  // empty.
  return text;
}

TEST_F(SqlTextTest, RandomTextsGoThroughLiteralsAndComeBackEqual) {
  {
    dbengine::TOVDBQuery create;
    create.SetDatabaseName(data_);
    // REASON is as wide as the longest reason drawn below, so no text is cut for its length.
    // FAILTYPE takes the round number and serves as the key of the row.
    create.SQL.Add("CREATE TABLE \"texts.ovdata\" (FAILTYPE INTEGER, REASON VARCHAR(250), EMAIL_BODY MEMO)");
    create.ExecSQL();
  }
  // The fixed seed repeats the same texts in each run, so a failing round can be run again.
  std::mt19937 random(20240307);
  for (int round = 1; round <= 40; ++round) {
    const std::string reason = RandomText(random, 250);
    const std::string body = RandomText(random, 600);
    SCOPED_TRACE("round " + std::to_string(round));
    {
      TSqlText sql;
      sql.Line("INSERT INTO " + SqlTable("texts"));
      sql.Line("(FAILTYPE, REASON, EMAIL_BODY)");
      sql.Line("VALUES (" + std::to_string(round) + ", " + SqlString(reason) + ", " + SqlString(body) + ")");
      dbengine::TOVDBQuery q;
      q.SetDatabaseName(data_);
      sql.ApplyTo(q.SQL);
      q.ExecSQL();
      // A quote or semicolon that broke out of its literal would change the statement. One
      // affected row shows it arrived as a single insert.
      ASSERT_EQ(q.RowsAffected(), 1);
    }
    TSqlText select;
    select.Line("SELECT REASON, EMAIL_BODY FROM " + SqlTable("texts"));
    select.Line("WHERE FAILTYPE = " + std::to_string(round));
    // Tries the literal in a comparison as well as in an insert. When nothing is kept of the
    // reason, the round number alone finds the row.
    if (!Kept(reason).empty()) select.Line("AND REASON = " + SqlString(Kept(reason)));
    dbengine::TOVDBQuery q;
    q.SetDatabaseName(data_);
    select.ApplyTo(q.SQL);
    q.Open();
    ASSERT_EQ(q.RecordCount(), 1);
    EXPECT_EQ(q.FieldByName("REASON").AsString(), Kept(reason));
    // The memo is compared with the whole text, trailing blanks included, unlike the string column
    // above.
    EXPECT_EQ(q.FieldByName("EMAIL_BODY").AsString(), body);
    q.Close();
  }
}

TEST(SqlTextLists, OnlyWhatParsesGoesIntoTheText) {
  EXPECT_EQ(SqlIntegerList(std::vector<std::string>{"1", " 22 ", "-3"}), "1,22,-3");
  // Each bad item follows a good one, so a single item that does not parse must refuse the whole
  // list.
  for (const char* bad : {"1) OR (1=1", "", "2.5", "0x10", "99999999999", "7;"})
    EXPECT_THROW(SqlIntegerList(std::vector<std::string>{"4", bad}), ESqlValue) << bad;

  struct Case {
    const char* Name;
    std::vector<std::string> Items;
    const char* Text;  // nullptr: refused
  };
  const std::vector<Case> cases = {
      {"braced", {"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}"}, "'{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}'"},
      {"bare and compact",
       {"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "0A1B2C3D4E5F60718293A4B5C6D7E8F9"},
       "'{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}','{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}'"},
      {"an injection", {"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}", "x') OR (1=1"}, nullptr},
      {"a quote inside", {"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F'}"}, nullptr},
      {"one brace", {"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Unlike the integer list, a refused list gives no value instead of raising. Accepted items
    // come out in one form, upper case with braces and dashes, whichever way they were written.
    const auto text = SqlGuidList(c.Items);
    if (c.Text == nullptr) {
      EXPECT_FALSE(text.has_value());
    } else {
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(*text, c.Text);
    }
  }
  EXPECT_EQ(SqlParamList("pID", 3), ":pID0,:pID1,:pID2");
  EXPECT_EQ(SqlTable("jobs"), "\"jobs.ovdata\"");
  // The name ends up inside a quoted file name, so a quote, a path separator and an empty name are
  // refused.
  for (const char* bad : {"a\"b", "../jobs", "x\\y", ""}) EXPECT_THROW(SqlTable(bad), ESqlValue) << bad;
  EXPECT_EQ(SqlString("it's"), "'it''s'");
}

}  // namespace
}  // namespace ov::datastore
