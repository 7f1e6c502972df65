// Full-text index words: splitting texts, the two word searches, the hooks,
// and the index kept in step by appends, modifies and deletes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <random>
#include <set>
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

using test::ErrorOf;
using test::TTestCursorDatabase;

// Column numbers count from 1, and they are also the numbers that go into bytes 1 and 2 of a word
// key. Title is written as a string field, Memo as a BLOB.
constexpr int kTitle = 1, kMemo = 3;

// Copies the list into pairs sorted by word and then by number, so a comparison does not depend on
// the order the list keeps. The number is an occurrence count or a position, depending on how the
// text was split.
std::vector<std::pair<std::string, intptr_t>> Entries(const TOVDBLocaleStringList& list) {
  std::vector<std::pair<std::string, intptr_t>> out;
  for (int i = 0; i < list.Count(); ++i) out.emplace_back(list.Strings(i), list.Objects(i));
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets its own engine, directory and database. Rows are written through the cursor's
// record buffer and BLOB calls, and the words are then checked either by splitting and searching
// texts directly or by reading the keys of the text index.
class CursorWordsTest : public ::testing::Test {
 protected:
  // The hooks set by a test capture that test's locals by reference. Those locals are gone once
  // the body has ended, so the hooks are cleared before the members below are destroyed.
  void TearDown() override {
    engine_.Hooks.TextIndexFilter = nullptr;
    engine_.Hooks.TextIndexTokenFilter = nullptr;
  }
  // Creates the table and returns a cursor that the tests use at once, without a separate Open.
  // The name and the exclusive mode have to be set before CreateTable runs.
  std::unique_ptr<TOVDBCursor> Create(const std::string& name, TOVDBCursorTableDefinition d) {
    auto c = std::make_unique<TOVDBCursor>(db_);
    c->SetTableName(name);
    c->Exclusive = true;
    c->CreateTable(d, true, false);
    return c;
  }
  // The added zero ends the string for PutField and also gives the vector at least one element, so
  // data() can be read for an empty title.
  void PutTitle(TOVDBCursor& c, uint8_t* record, const std::string& text) {
    std::vector<char> v(text.begin(), text.end());
    v.push_back('\0');
    c.PutField(kTitle, record, text.empty(), false, v.data());
  }
  // Writes the memo through the record buffer and leaves the BLOB open. The caller has to free it,
  // with FreeUnchangedBlobs after an append or a modify or with FreeAllBlobs, or the OpenBlobCount
  // checks fail.
  void PutMemo(TOVDBCursor& c, uint8_t* record, const std::string& text) {
    c.OpenBlob(kMemo, record, false, false, 2);
    // Cutting the old text to length 0 first keeps its tail from surviving a shorter one: "red
    // green" written over "red green blue" would otherwise still end in " blue".
    c.TruncateBlob(kMemo, record, false, 0);
    c.WriteBlob(kMemo, record, false, 0, static_cast<int32_t>(text.size()), text.data());
  }

  // Appends one row per (title, memo).
  void AppendRows(TOVDBCursor& c, const std::vector<std::pair<std::string, std::string>>& rows) {
    std::vector<uint8_t> record(c.GetRecordSize());
    for (const auto& [title, memo] : rows) {
      // The buffer is reused for the next row, so the previous row's bytes are wiped before
      // InitRecord.
      std::fill(record.begin(), record.end(), 0);
      c.InitRecord(record.data());
      PutTitle(c, record.data(), title);
      PutMemo(c, record.data(), memo);
      c.AppendRecord(record.data(), {});
      // Releases the BLOB that PutMemo opened for this row; the next row opens its own through the
      // same buffer.
      c.FreeUnchangedBlobs(record.data());
    }
  }

  // The order matters in both directions: db_ is built from the path of tmp_, and on destruction
  // db_ goes first, while its directory and the engine still exist.
  TOVDBEngineManager engine_;
  test::TempDir tmp_;
  TTestCursorDatabase db_{tmp_.path()};
};

// Splits single texts under the default space and include characters. Two switches vary: whether a
// star may stay in a word, and whether the number beside a word is its count or its position.
TEST_F(CursorWordsTest, SplittingTexts) {
  auto c = Create("t", test::SmallDefinition());
  struct Case {
    const char* what;
    std::string text;
    bool wildcards, counts;
    // Without counts the number is the word's offset from 0: in "fax  machine" the letters take 0
    // to 2 and the blanks 3 and 4, so "machine" stands at 5.
    std::vector<std::pair<std::string, intptr_t>> words;  // sorted; counts or positions
  };
  // Longer than the 61 bytes a word has in the key, so the split must cut it: 70 letters go in, 61
  // come out, and the rest does not start a second word.
  const std::string seventy(70, 'w');
  const Case cases[] = {
      {"two blanks between words", "fax  machine", false, false, {{"fax", 0}, {"machine", 5}}},
      {"70 include characters keep 61", seventy, false, true, {{std::string(61, 'w'), 1}}},
      {"the hyphen is a space by default", "e-mail", false, true, {{"e", 1}, {"mail", 1}}},
      {"one word three times in three cases", "fax Fax FAX", false, true, {{"fax", 3}}},
      {"the star without wildcards ends nothing", "fax*", false, true, {{"fax", 1}}},
      {"the star with wildcards", "fax* paper", true, true, {{"fax*", 1}, {"paper", 1}}},
      {"an apostrophe joins", "don't", false, true, {{"dont", 1}}},
      {"empty text", "", false, true, {}},
  };
  for (const Case& k : cases) {
    TOVDBLocaleStringList words;
    // The length is passed beside the pointer. For the empty text it is 0 and the list must stay
    // empty.
    c->SplitWords("Title", k.text.data(), static_cast<int>(k.text.size()), k.wildcards, k.counts, words);
    auto got = Entries(words);
    // The list keeps one spelling of a word; compare without case.
    for (auto& [w, n] : got)
      for (char& ch : w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(got, k.words) << k.what;
  }
}

// A character that is neither a space nor an include character is dropped without ending the word,
// which is how the table's own sets differ from the defaults for the hyphen.
TEST_F(CursorWordsTest, OwnSpaceAndIncludeCharacters) {
  TOVDBCursorTableDefinition d = test::SmallDefinition();
  // Codes 1 to 32 part words here. The hyphen and the dot are left out of this set and of the
  // include set below.
  for (int ch = 1; ch <= 32; ++ch) IncludeInCharSet(d.SpaceChars, static_cast<unsigned char>(ch));
  for (int ch = 'a'; ch <= 'z'; ++ch) IncludeInCharSet(d.IncludeChars, static_cast<unsigned char>(ch));
  auto c = Create("own", d);
  TOVDBLocaleStringList words;
  const std::string text = "fax-machine e.mail";
  c->SplitWords("Title", text.data(), static_cast<int>(text.size()), false, true, words);
  // The blank is the one separator in the text, so "fax-machine" closes up to "faxmachine" and
  // "e.mail" to "email", one occurrence each.
  EXPECT_EQ(Entries(words), (std::vector<std::pair<std::string, intptr_t>>{{"email", 1}, {"faxmachine", 1}}));
}

// Runs both searches over the same pairs of texts. TextSearch needs every search word to match,
// while CountWordOccurrences adds up the matches of the single words.
TEST_F(CursorWordsTest, SearchesOverAColumnText) {
  auto c = Create("t", test::SmallDefinition());
  struct Case {
    std::string column, search;
    bool found;
    int32_t count;
  };
  // The two results do not follow from each other: "hello moon" is not found in "hello world" yet
  // counts 1 for "hello", and "the" is found yet counts 0. A plain "fax" leaves "faxed" out, while
  // "fax*" takes it in.
  const Case cases[] = {
      {"Sent by FAX, faxed again, fax", "fax", true, 2},
      {"Fax fax FAX", "fax", true, 3},
      {"the FAXED copy", "fax*", true, 1},
      {"fax faxed faxes", "fax*", true, 3},
      {"hello world", "the", true, 0},  // a stop word matches any text
      {"hello world", "hello the world", true, 2},
      {"hello world", "hello moon", false, 1},
      {"hello world", "moo*", false, 0},
      {"", "hello", false, 0},
      {"anything", "", true, 0},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(c->TextSearch("Title", k.column, k.search), k.found) << k.column << " / " << k.search;
    EXPECT_EQ(c->CountWordOccurrences("Title", k.column, k.search), k.count) << k.column << " / " << k.search;
  }
}

// Shows where the two hooks act: the text filter sees a column's text before it is split, the
// token filter sees single words after it. The same hooks then decide which words of an appended
// row reach the index.
TEST_F(CursorWordsTest, FilterHooks) {
  auto c = Create("t", test::SmallDefinition());
  std::vector<std::string> seen;
  // The text comes by reference, so assigning to it replaces what is split. The call is noted
  // before the throw, so a raising call would be listed too.
  engine_.Hooks.TextIndexFilter = [&](const std::string& table, const std::string& field, std::string& text) {
    seen.push_back(table + "." + field);
    if (text == "raise") throw std::runtime_error("filter");
    if (text == "<b>bold</b>") text = "bold";
  };
  // The word stays in unless the hook sets include to false; the hook leaves the flag alone for
  // the other words.
  engine_.Hooks.TextIndexTokenFilter = [&](const std::string&, const std::string&, const std::string& word,
                                           bool& include) {
    if (word == "secret") include = false;
    if (word == "boom") throw std::runtime_error("token");
  };
  EXPECT_TRUE(c->TextSearch("Title", "<b>bold</b>", "bold"));
  // The tags were replaced before the split, so no word "b" is left to find.
  EXPECT_FALSE(c->TextSearch("Title", "<b>bold</b>", "b"));
  // Two searches gave two entries, one for the column text of each. A filter call for the search
  // text would have added more.
  EXPECT_EQ(seen, (std::vector<std::string>{"t.Title", "t.Title"})) << "the search texts are not filtered";
  EXPECT_TRUE(c->TextSearch("Title", "raise", "raise")) << "a raising filter leaves the text";
  // The excluded word is missing even for a wildcard that would match it, while the next line
  // shows that its neighbour "word" is still there.
  EXPECT_FALSE(c->TextSearch("Title", "a secret word", "secr*"));
  EXPECT_TRUE(c->TextSearch("Title", "a secret word", "wor*"));
  EXPECT_TRUE(c->TextSearch("Title", "boom", "boom")) << "a raising token filter keeps the word";
  // The hooks shape the index words as well.
  std::vector<uint8_t> record(c->GetRecordSize(), 0);
  c->InitRecord(record.data());
  PutTitle(*c, record.data(), "secret plans");
  c->AppendRecord(record.data(), {});
  // The RecordID is read from the cursor's current record after the append. It forms the last four
  // bytes of each word key, so the lookups below need it.
  const int32_t id = TOVDBCursor::GetRecordID(c->CurrentRecord());
  ASSERT_NE(id, 0);
  std::vector<uint8_t> key(kKeyBufferSize);
  // Tree() works on the selected index, so the text index has to be selected before the key
  // lookups; index 0 is put back at the end.
  c->SelectIndex(kTextIndex);
  c->BuildWordKey(kTitle, "plans", id, key.data());
  EXPECT_TRUE(c->Tree().IndexKeyExists(key.data()));
  // The same row and column with the excluded word: the key can be built, but the append must not
  // have stored it.
  c->BuildWordKey(kTitle, "secret", id, key.data());
  EXPECT_FALSE(c->Tree().IndexKeyExists(key.data()));
  c->SelectIndex(0);
}

// Pins the 68 bytes of a word key: a 1, the column number high byte first, 61 bytes of upper-cased
// word, and the RecordID. The random test and the file rewriting below rely on this layout.
TEST_F(CursorWordsTest, TheWordKey) {
  auto c = Create("t", test::SmallDefinition());
  // Filling the buffer with 0xAA makes a byte that BuildWordKey leaves unwritten show up in the
  // checks for zeros.
  std::vector<uint8_t> key(kKeyBufferSize, 0xAA);
  // The two bytes of the column differ, and so do the four of the RecordID, so a swapped byte
  // order would be noticed. The word has 73 letters, of which 61 fit: FAX and 58 times X.
  c->BuildWordKey(0x0102, "Fax" + std::string(70, 'x'), 0x01020304, key.data());
  EXPECT_EQ(key[0], 1);
  EXPECT_EQ(key[1], 0x01);
  EXPECT_EQ(key[2], 0x02);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.data() + 3), 61), "FAX" + std::string(58, 'X'));
  // RecordID big-endian with the sign bit flipped.
  EXPECT_EQ(std::vector<uint8_t>(key.begin() + 64, key.begin() + 68), (std::vector<uint8_t>{0x81, 0x02, 0x03, 0x04}));
  EXPECT_TRUE(std::all_of(key.begin() + 68, key.end(), [](uint8_t b) { return b == 0; }));
  // The second key goes into the same buffer. "ab" takes bytes 3 and 4, and bytes 5 to 63, which
  // still held X from the long word, must be cleared.
  c->BuildWordKey(3, "ab", 1, key.data());
  EXPECT_TRUE(std::all_of(key.begin() + 5, key.begin() + 64, [](uint8_t b) { return b == 0; }));
}

// UpdateRecordWords compares the words of two versions of a row and returns whether the index
// changed. Order, case and separators of the words must not count as a change.
TEST_F(CursorWordsTest, UnchangedWordsLeaveTheIndexAlone) {
  auto c = Create("t", test::SmallDefinition());
  std::vector<uint8_t> record(c->GetRecordSize(), 0);
  c->InitRecord(record.data());
  PutTitle(*c, record.data(), "alpha beta");
  PutMemo(*c, record.data(), "red green blue");
  c->AppendRecord(record.data(), {});
  c->FreeUnchangedBlobs(record.data());
  ASSERT_EQ(c->OpenBlobCount(), 0);
  // Two buffers stand for one row: current is the stored version, edited the version whose title
  // and memo are rewritten.
  std::vector<uint8_t> current(c->GetRecordSize());
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(current.data()), 0);
  std::vector<uint8_t> edited = current;
  // The same three words in another order, case and spacing; the title below is varied likewise,
  // so no key is added or removed.
  PutMemo(*c, edited.data(), "BLUE  red, green");
  PutTitle(*c, edited.data(), "Beta ALPHA");
  EXPECT_FALSE(c->UpdateRecordWords(edited.data(), current.data()));
  // One word fewer: the key of "blue" is deleted and the call reports a change. The row itself is
  // not modified, so current still lists "blue" for the call after it.
  PutMemo(*c, edited.data(), "red green");
  EXPECT_TRUE(c->UpdateRecordWords(edited.data(), current.data()));
  // The key of "blue" went: an update that expects it now finds it missing.
  EXPECT_EQ(ErrorOf([&] { c->UpdateRecordWords(edited.data(), current.data()); }), OVDB_INDEXCORRUPT);
  // The memo opened for the edited buffer was never stored with a ModifyRecord, so it is released
  // here.
  c->FreeAllBlobs(true);
}

// Random changes of text rows keep index 31 equal to a model made by
// splitting the texts here.
TEST_F(CursorWordsTest, TheIndexFollowsAppendsModifiesAndDeletes) {
  auto c = Create("t", test::SmallDefinition());
  // Words in several spellings, words that begin like others (tone, toner) and the three stop
  // words, so that folding, repeats and stop words come up often in short texts.
  const std::vector<std::string> vocabulary{"fax",  "Fax",   "modem", "paper", "THE",  "and",  "line",
                                            "tone", "Ring",  "ring",  "page",  "cover", "toner", "a"};
  const std::set<std::string> stop{"A", "AND", "THE"};
  // A fixed seed makes a failing step come up again on the next run.
  std::mt19937 random(20261217);
  auto text = [&](size_t most) {
    std::string s;
    const size_t n = random() % (most + 1);
    for (size_t i = 0; i < n; ++i) s += (i ? (random() % 3 == 0 ? ", " : " ") : "") + vocabulary[random() % vocabulary.size()];
    return s;
  };
  // The model's own splitter: runs of letters in upper case, without the stop words. A set is
  // enough because a word gives one key per row and column, however often it occurs. The added
  // blank ends the last word.
  auto words = [&](const std::string& s) {
    std::set<std::string> out;
    std::string w;
    for (char ch : s + " ") {
      if (std::isalpha(static_cast<unsigned char>(ch))) {
        w += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      } else if (!w.empty()) {
        if (!stop.count(w)) out.insert(w);
        w.clear();
      }
    }
    return out;
  };
  struct Row {
    std::string title, memo;
  };
  std::map<int32_t, Row> model;  // by RecordID
  // Positions the cursor on the n-th row in RecordID order.
  auto goTo = [&](size_t n, std::vector<uint8_t>& record) {
    c->SetToBegin();
    for (size_t i = 0; i <= n; ++i) ASSERT_EQ(c->GetNextRecord(record.data()), 0);
  };
  std::vector<uint8_t> record(c->GetRecordSize());
  for (int step = 0; step < 150; ++step) {
    // Half appends, then modifies and deletes.
    const int roll = static_cast<int>(random() % 10);
    // An empty model forces an append. Otherwise rolls 0 to 4 append, 5 to 7 modify, and 8 and 9
    // delete.
    const int op = model.empty() || roll < 5 ? 0 : roll < 8 ? 1 : 2;
    if (op == 0) {
      Row r{text(3), text(8)};
      std::fill(record.begin(), record.end(), 0);
      c->InitRecord(record.data());
      PutTitle(*c, record.data(), r.title);
      // An empty memo is written as an empty BLOB half of the time and left untouched the other
      // half; both must give no words.
      if (!r.memo.empty() || random() % 2) PutMemo(*c, record.data(), r.memo);
      c->AppendRecord(record.data(), {});
      c->FreeUnchangedBlobs(record.data());
      model[TOVDBCursor::GetRecordID(c->CurrentRecord())] = r;
    } else {
      const size_t n = random() % model.size();
      goTo(n, record);
      const int32_t id = TOVDBCursor::GetRecordID(record.data());
      ASSERT_TRUE(model.count(id));
      if (op == 1) {
        // A reference, so the new texts go straight into the model. When the memo is not drawn,
        // its BLOB stays closed and the modify has to leave its words in the index.
        Row& r = model[id];
        if (random() % 2) r.title = text(3);
        if (random() % 2) {
          r.memo = text(8);
          PutMemo(*c, record.data(), r.memo);
        }
        PutTitle(*c, record.data(), r.title);
        c->ModifyRecord(record.data(), {});
        c->FreeUnchangedBlobs(record.data());
      } else {
        c->DeleteRecord(record.data(), true);
        model.erase(id);
      }
    }
    // Checked after each step, so a BLOB left open is reported at the operation that left it and
    // not at the end of the run.
    ASSERT_EQ(c->OpenBlobCount(), 0) << "step " << step;
  }
  // The model's keys.
  std::set<std::vector<uint8_t>> want;
  std::vector<uint8_t> key(kKeyBufferSize);
  for (const auto& [id, r] : model) {
    for (const std::string& w : words(r.title)) {
      c->BuildWordKey(kTitle, w, id, key.data());
      // The key is the first 68 bytes; the rest of the buffer is padding and stays out of the
      // comparison.
      want.emplace(key.begin(), key.begin() + 68);
    }
    for (const std::string& w : words(r.memo)) {
      c->BuildWordKey(kMemo, w, id, key.data());
      want.emplace(key.begin(), key.begin() + 68);
    }
  }
  // The index's keys, walked in order.
  size_t walked = 0;
  // The set would hide a key stored twice, so the number of keys walked is returned as well and
  // compared with the size of the set.
  const std::set<std::vector<uint8_t>> have = test::TextIndexKeys(*c, walked);
  c->SelectIndex(0);
  EXPECT_GT(want.size(), 20u);
  EXPECT_EQ(walked, have.size()) << "no key twice";
  EXPECT_EQ(have, want);
  // Every row's words check out.
  c->SetToBegin();
  size_t rows = 0;
  // The bound lets one row more than expected through, so a surplus row fails the count below
  // while a walk without an end still stops.
  while (rows <= model.size() && c->GetNextRecord(record.data()) == 0) {
    EXPECT_TRUE(c->CheckRecordWords(record.data())) << TOVDBCursor::GetRecordID(record.data());
    ++rows;
  }
  EXPECT_EQ(rows, model.size());
  EXPECT_EQ(c->OpenBlobCount(), 0);
}

// A table without BLOB columns: a deleted row's words leave the index, the
// others' stay.
TEST_F(CursorWordsTest, ADeleteWithoutBlobColumnsTakesTheRowsWords) {
  TOVDBCursorTableDefinition d;
  d.Columns = test::Columns({{"Title", FIELD_STRING, 20}, {"Count", FIELD_INTEGER, 0}});
  // Index 31 is the text index; its single key field is column 1, the title.
  d.Indexes[31].KeyFields[0] = 1;
  auto c = Create("t", d);
  ASSERT_EQ(c->GetBlobFieldCount(), 0);
  const std::vector<std::string> titles{"fax modem", "paper tone", "ring fax"};
  std::vector<uint8_t> record(c->GetRecordSize());
  std::vector<int32_t> ids;
  for (const std::string& title : titles) {
    c->InitRecord(record.data());
    PutTitle(*c, record.data(), title);
    c->AppendRecord(record.data(), {});
    ids.push_back(TOVDBCursor::GetRecordID(c->CurrentRecord()));
  }
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(record.data()), 0);
  // The second read puts the cursor on "paper tone", the row that is deleted next.
  ASSERT_EQ(c->GetNextRecord(record.data()), 0);
  c->DeleteRecord(record.data(), true);
  std::set<std::vector<uint8_t>> want;
  std::vector<uint8_t> key(kKeyBufferSize);
  // Each pair names a word and the row, counted from 0, whose RecordID goes into the key. FAX
  // appears twice because rows 0 and 2 both hold it, and the delete must leave both.
  const std::vector<std::pair<const char*, size_t>> left{{"FAX", 0}, {"MODEM", 0}, {"RING", 2}, {"FAX", 2}};
  for (const auto& [word, row] : left) {
    c->BuildWordKey(kTitle, word, ids[row], key.data());
    want.emplace(key.begin(), key.begin() + 68);
  }
  size_t walked = 0;
  EXPECT_EQ(test::TextIndexKeys(*c, walked), want);
  EXPECT_EQ(walked, want.size());
}

// A row dropped for a duplicate key while a unique index is added takes
// its words and its BLOB with it.
TEST_F(CursorWordsTest, ADroppedDuplicateTakesItsWordsAndBlob) {
  auto c = Create("t", test::SmallDefinition());
  const std::vector<std::pair<std::string, std::string>> rows{{"same", "alpha beta"}, {"same", "gamma"},
                                                              {"other", "delta"}};
  AppendRows(*c, rows);
  std::vector<uint8_t> record(c->GetRecordSize());
  // Two of the three rows have the title "same", so the unique index can take one of them and the
  // other row is dropped.
  c->AddIndex(test::IndexOn("uniqueTitle", {1}, true), true);
  ASSERT_EQ(c->GetTotalRecordCount(), 2);
  std::set<std::string> memos;
  c->SetToBegin();
  while (c->GetNextRecord(record.data()) == 0) {
    // OpenBlob returns the length of the memo, which sizes the string for the read. The BLOB is
    // freed right after, so the open count is 0 at the end.
    const int32_t size = c->OpenBlob(kMemo, record.data(), false, false, 1);
    std::string text(static_cast<size_t>(size), '\0');
    c->ReadBlob(kMemo, record.data(), false, 0, size, text.data());
    c->FreeBlob(kMemo, record.data(), false);
    memos.insert(text);
    EXPECT_TRUE(c->CheckRecordWords(record.data()));
  }
  ASSERT_EQ(memos.size(), 2u);
  ASSERT_TRUE(memos.count("delta"));
  // One "same" row is left, with its own words only: title, memo, the other row.
  size_t walked = 0;
  const auto keys = test::TextIndexKeys(*c, walked);
  // The test does not fix which "same" row survives. With "gamma" it brings one memo word, with
  // "alpha beta" two; added to "same", "other" and "delta" that makes 4 or 5 keys.
  const size_t sameWords = memos.count("gamma") ? 1 : 2;
  EXPECT_EQ(keys.size(), 2 + sameWords + 1);
  EXPECT_EQ(walked, keys.size());
  EXPECT_EQ(c->OpenBlobCount(), 0);
}

// A forced rebuild and a recovery of deleted rows put back the words of the
// memo texts too, which live in the BLOB file, not in the record.
TEST_F(CursorWordsTest, RepairRebuildsTheWordsOfEveryColumn) {
  for (const bool recover : {false, true}) {
    SCOPED_TRACE(recover ? "recover deleted" : "forced rebuild");
    // Both passes share one database, so each gets a table name of its own.
    const std::string name = recover ? "r" : "f";
    auto c = Create(name, test::SmallDefinition());
    AppendRows(*c, {{"cover page", "toner low"}, {"modem", "ring tone line"}, {"", "paper jam"}});
    std::vector<uint8_t> record(c->GetRecordSize());
    size_t walked = 0;
    const auto before = test::TextIndexKeys(*c, walked);
    // Four words from each of the first two rows and two from the last, whose title is empty.
    ASSERT_EQ(before.size(), 10u);
    // The repair runs through a second, exclusive cursor, so this one has to let go of the table
    // first.
    c->Close(false);
    TOVDBCursor repair(db_);
    repair.SetTableName(name);
    repair.Exclusive = true;
    TOVDBCursor::TRepairOptions o;
    (recover ? o.RecoverDeleted : o.ForceIndexRebuild) = true;
    std::vector<std::string> log;
    repair.SetLogCallback(nullptr, [&](void*, const std::string& line) { log.push_back(line); });
    EXPECT_EQ(repair.RepairTable(o), 1);
    EXPECT_EQ(log.size(), 2u) << "a sound table has no findings";
    c->Open();
    EXPECT_EQ(test::TextIndexKeys(*c, walked), before);
    c->SelectIndex(0);
    c->SetToBegin();
    while (c->GetNextRecord(record.data()) == 0) EXPECT_TRUE(c->CheckRecordWords(record.data()));
    EXPECT_EQ(c->OpenBlobCount(), 0);
  }
}

// Rewrites the full-text keys of an index file as a writer that encodes
// the column identifier like a SMALLINT key (sign bit flipped) would have
// stored them, working on the file's bytes alone: header, descriptor and
// page layouts, full compression on the leaves. Returns the keys flipped.
size_t FlipWordKeyColumns(std::string& idx, int32_t pageSize) {
  // The descriptors take 768 bytes each from 512 on, so 32 of them end at 25088, where the pages
  // begin.
  constexpr size_t kRootsAt = 34, kDescriptorsAt = 512, kPagesAt = 25088;
  const size_t descriptor = kDescriptorsAt + 768 * kTextIndex;
  const int32_t kl = static_cast<uint8_t>(idx[descriptor + 61]) | static_cast<uint8_t>(idx[descriptor + 62]) << 8;
  // Branch entries carry a subtree count unless this byte of the descriptor is set, which changes
  // the size of an entry below.
  const bool counts = idx[descriptor + 515] == 0;
  // Reads four bytes from the highest down, as the low byte is stored first.
  auto int32At = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(idx[at + static_cast<size_t>(i)]);
    return static_cast<int32_t>(v);
  };
  size_t flipped = 0;
  std::vector<int32_t> pages{int32At(kRootsAt + 4 * kTextIndex)};
  while (!pages.empty()) {
    const int32_t number = pages.back();
    pages.pop_back();
    // Page numbers count from 1, so page 1 lies directly at kPagesAt.
    const size_t page = kPagesAt + static_cast<size_t>(number - 1) * static_cast<size_t>(pageSize);
    const uint8_t type = static_cast<uint8_t>(idx[page]);
    const int keys = static_cast<uint8_t>(idx[page + 1]) | static_cast<uint8_t>(idx[page + 2]) << 8;
    size_t at = page + 13;
    for (int n = 0; n < keys; ++n) {
      if (type == 0 || type == 1) {  // branch: key, child [, subtree count]
        idx[at + 1] = static_cast<char>(idx[at + 1] ^ 0x80);
        pages.push_back(int32At(at + static_cast<size_t>(kl)));
        // With a 68-byte key, a branch entry is 72 bytes long, or 76 with the count. A wrong step
        // here would flip bytes in the middle of the next key.
        at += static_cast<size_t>(kl) + 4 + (counts ? 4 : 0);
      } else {  // leaf: d, t, key bytes from d on, without t of them, pointer
        const int d = static_cast<uint8_t>(idx[at]), t = static_cast<uint8_t>(idx[at + 1]);
        // Byte 1 is stored in the entry when d is 0 or 1: at the second stored byte for d = 0, at
        // the first for d = 1. From d = 2 on it comes from the previous key, which was flipped
        // already.
        if (d <= 1) idx[at + 2 + static_cast<size_t>(1 - d)] = static_cast<char>(idx[at + 2 + static_cast<size_t>(1 - d)] ^ 0x80);
        at += 2 + static_cast<size_t>(kl - d - t) + 4;
      }
      // Counts entries, those of the branches included, so the result exceeds the number of keys
      // as soon as the tree has a branch page.
      ++flipped;
    }
  }
  return flipped;
}

// A table whose word keys hold the sign-flipped column identifier is read,
// changed and verified like one of the engine's own.
TEST_F(CursorWordsTest, WordKeysWithASignFlippedColumnIdentifier) {
  auto c = Create("flip", test::SmallDefinition());
  std::vector<std::pair<std::string, std::string>> rows;
  // Every row has "cover" and "toner", a title and a memo word of its own, and one of seven page
  // words. The many keys give the tree branch pages.
  for (int i = 0; i < 120; ++i)
    rows.push_back({"title" + std::to_string(i) + " cover", "memo" + std::to_string(i) + " toner page" + std::to_string(i % 7)});
  AppendRows(*c, rows);
  const int32_t pageSize = c->GetIndexPageSize();
  size_t walked = 0;
  const std::set<std::vector<uint8_t>> plain = test::TextIndexKeys(*c, walked);
  // The file is rewritten from outside, so the cursor must have written and closed it, and it is
  // opened again afterwards.
  c->Close(false);
  const std::string path = tmp_ / "flip.idx";
  std::string idx = test::ReadFile(path);
  ASSERT_GT(FlipWordKeyColumns(idx, pageSize), plain.size()) << "the tree has branch pages";
  test::WriteFile(path, idx);
  c->Open();
  // Every key now holds the other form.
  std::set<std::vector<uint8_t>> want;
  for (std::vector<uint8_t> k : plain) {
    // The same flip done on the expected keys: column 1 turns from 00 01 into 80 01, column 3 from
    // 00 03 into 80 03.
    k[1] ^= 0x80;
    want.insert(k);
  }
  ASSERT_EQ(test::TextIndexKeys(*c, walked), want);
  c->SelectIndex(0);

  // Closes the cursor around the verification and opens it again, so the caller goes on with the
  // same cursor but has to position it anew. Two log lines are what a table without findings
  // gives.
  auto verify = [&](const std::string& name) {
    c->Close(false);
    uint8_t result = 0;
    const std::vector<std::string> log = test::VerifyLog(db_, name, result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(log.size(), 2u) << (log.size() > 1 ? log[1] : "");
    c->Open();
  };
  verify("flip");
  // Searches find the words in either form.
  EXPECT_EQ(c->CountTextSearchKeys(kMemo, "toner"), 120);
  // The star takes title7 and title70 to title79, eleven words.
  EXPECT_EQ(c->CountTextSearchKeys(kTitle, "title7*"), 11);

  // Modify the first 40 rows, delete the next 40, append 10.
  std::vector<uint8_t> record(c->GetRecordSize());
  // Both loops share this start: the first takes rows 0 to 39, the second goes on with 40 to 79,
  // and rows 80 to 119 stay as they were.
  c->SetToBegin();
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(c->GetNextRecord(record.data()), 0);
    PutTitle(*c, record.data(), "changed" + std::to_string(i));
    PutMemo(*c, record.data(), "toner fresh");
    ASSERT_EQ(ErrorOf([&] { c->ModifyRecord(record.data(), {}); }), 0) << i;
    c->FreeUnchangedBlobs(record.data());
  }
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(c->GetNextRecord(record.data()), 0);
    ASSERT_EQ(ErrorOf([&] { c->DeleteRecord(record.data(), true); }), 0) << i;
  }
  AppendRows(*c, {{"appended row", "toner extra"}});
  // 40 modified rows, 40 untouched ones and the appended row hold "toner". "cover" is left in the
  // 40 untouched titles, since the modified ones lost it.
  EXPECT_EQ(c->CountTextSearchKeys(kMemo, "toner"), 81);
  EXPECT_EQ(c->CountTextSearchKeys(kMemo, "fresh"), 40);
  EXPECT_EQ(c->CountTextSearchKeys(kTitle, "cover"), 40);
  EXPECT_EQ(c->CountTextSearchKeys(kTitle, "title50"), 0) << "a deleted row's words went";
  c->SetToBegin();
  while (c->GetNextRecord(record.data()) == 0) EXPECT_TRUE(c->CheckRecordWords(record.data()));
  c->SelectIndex(0);
  verify("flip");
}

// The index file holds the number of columns the words come from, as the
// upgrade writes it; a file that holds 0 beside its list is read as well.
TEST_F(CursorWordsTest, TheTextIndexKeepsItsFieldCountAndReadsAZeroBesideItsList) {
  // The byte inside the text index's descriptor that holds the number of its fields.
  constexpr size_t kCountAt = 512 + 768 * kTextIndex + 130;
  struct Case {
    std::vector<int16_t> fields;
    // The title below gives "cover" and "page", the memo "toner", "low" and "tone", hence 2, 3 or
    // 5 keys.
    size_t words;  // of the rows below, in those columns
  } cases[] = {{{}, 0}, {{kTitle}, 2}, {{kMemo}, 3}, {{kTitle, kMemo}, 5}};
  int n = 0;
  for (const Case& k : cases) {
    const std::string name = "w" + std::to_string(n++);
    SCOPED_TRACE(name);
    TOVDBCursorTableDefinition d = test::SmallDefinition();
    // Writes all 128 slots, so fields that SmallDefinition lists for the text index do not remain
    // behind a shorter list.
    for (size_t i = 0; i < 128; ++i) d.Indexes[kTextIndex].KeyFields[i] = i < k.fields.size() ? k.fields[i] : 0;
    auto c = Create(name, d);
    c->Close(false);
    const std::string path = tmp_ / (name + ".idx");
    std::string idx = test::ReadFile(path);
    ASSERT_GT(idx.size(), kCountAt);
    EXPECT_EQ(static_cast<size_t>(static_cast<uint8_t>(idx[kCountAt])), k.fields.size());
    // The other form: no count, the list ended by a zero.
    idx[kCountAt] = 0;
    test::WriteFile(path, idx);
    c->Open();
    // The file now says 0, so the count has to come from the list, up to its first zero.
    EXPECT_EQ(static_cast<size_t>(c->GetIndexDefinition(kTextIndex).KeyFieldCount), k.fields.size());
    for (size_t i = 0; i < k.fields.size(); ++i) {
      const int16_t field = c->GetIndexDefinition(kTextIndex).KeyFields[i];
      EXPECT_EQ(field, k.fields[i]);
    }
    AppendRows(*c, {{"cover page", "toner low tone"}});
    size_t walked = 0;
    // The append after the reopening shows that the recovered list is also the one that words are
    // taken from.
    EXPECT_EQ(test::TextIndexKeys(*c, walked).size(), k.words);
    c->Close(false);
    uint8_t result = 0;
    for (const std::string& line : test::VerifyLog(db_, name, result))
      EXPECT_EQ(line.find("Invalid"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace ov::dbengine
