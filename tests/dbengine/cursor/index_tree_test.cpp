// The index B-tree: key comparison, the edge cases of the tree, many random
// inserts and deletes against an ordered model (every compression, small
// pages so that trees grow deep, text under locale 0 and an ICU locale), a
// page source that reports another session's change mid-walk, the golden
// trees of the fixture file, and damaged trees.
#include "dbengine/cursor/index_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dbengine/core/text/field_types.h"
#include "dbengine/core/text/locale_text.h"
#include "tests/dbengine/core/storage/index_fixture.h"
#include "tests/dbengine/cursor/file_page_source.h"

namespace ov::dbengine {
namespace {

using test::Bytes;
using test::Column;
using test::ErrorOf;
using test::Int32Part;
using test::IntKey;
using test::TextKey;

// A Windows locale identifier. German collation puts "a" before "B" and "ä" before "b", where the
// bytes say otherwise, so a comparison that ignores the locale is noticed.
constexpr uint32_t kGerman = 0x0407;

// Columns of the tree tests' table.
enum : int16_t { kColId = 1, kColName = 2, kColBig = 3 };

// The bytes of a column's value in a key, without the flag byte in front: 4 for the integer, and
// the declared length plus a terminating zero for the texts, 21 and 301.
int32_t ColumnKeySize(int16_t column) { return column == kColId ? 4 : column == kColName ? 21 : 301; }

// A column of the key and its direction. The direction affects how keys compare, not how their
// bytes are built.
struct TKeyField {
  int16_t column;
  bool descending = false;
};

// One index layout with the size of its random run. The tests fill it by position, so the order of
// the members must stay as it is.
struct TConfig {
  const char* what;
  std::vector<TKeyField> fields;
  // In a unique index the key has no RecordID at its end, so two rows with equal values have the
  // same key.
  bool unique = false;
  uint8_t compression = kCompressNone;
  bool noStats = false;
  uint32_t locale = 0;
  int values = 40;  // distinct values a field takes: keys repeat
  int ops = 1200;
};

// GoogleTest finds this by argument lookup and prints the name of a failing configuration instead
// of its bytes.
void PrintTo(const TConfig& c, std::ostream* out) { *out << c.what; }

// One value of a key field.
struct TValue {
  // A null leaves the number at 0 and the text empty. Otherwise the column decides which of the
  // two counts.
  bool null = false;
  int32_t number = 0;
  std::string text;
};

// One value per key field, in the order of the configuration, and the RecordID, which separates
// rows with equal values when the index is not unique.
struct TRow {
  std::vector<TValue> values;
  int32_t rid = 0;
};

// The order the tree must keep, written from the values rather than from
// their key bytes.
struct TRowLess {
  // A pointer, because the model's comparator has to see the configuration that Make puts into the
  // fixture; it must outlive the map.
  const TConfig* config;
  // Gives -1, 0 or 1. A null is less than a value and equal to another null, and the sign is
  // turned at the end, so nulls come last in a descending field.
  int CompareValue(const TKeyField& f, const TValue& a, const TValue& b) const {
    int c;
    if (a.null || b.null)
      c = a.null == b.null ? 0 : a.null ? -1 : 1;
    else if (f.column == kColId)
      c = (a.number > b.number) - (a.number < b.number);
    else if (config->locale == 0)
      c = std::clamp(std::strcmp(a.text.c_str(), b.text.c_str()), -1, 1);
    else
      c = LocaleCompareText(config->locale, a.text.c_str(), b.text.c_str(), false, 0);
    return f.descending ? -c : c;
  }
  bool operator()(const TRow& a, const TRow& b) const {
    for (size_t i = 0; i < config->fields.size(); ++i)
      if (const int c = CompareValue(config->fields[i], a.values[i], b.values[i])) return c < 0;
    // In a unique index rows with equal values count as the same row whatever their RecordID, so
    // the model's map finds a duplicate just as the tree should.
    return !config->unique && a.rid < b.rid;
  }
};

// Builds the key bytes: for each field a flag byte and the value, with a null as zeros throughout,
// then the RecordID if the index is not unique. The length must agree with the one Make computes.
std::string BuildKey(const TConfig& c, const TRow& r) {
  std::string key;
  for (size_t i = 0; i < c.fields.size(); ++i) {
    const TValue& v = r.values[i];
    const int16_t column = c.fields[i].column;
    if (v.null)
      key += std::string(1 + static_cast<size_t>(ColumnKeySize(column)), '\0');
    else if (column == kColId)
      key += IntKey(v.number);
    else
      key += TextKey(v.text, static_cast<size_t>(ColumnKeySize(column)));
  }
  if (!c.unique) key += Int32Part(r.rid);
  return key;
}

// Copies the key under the position, since the bytes belong to the tree and change with its next
// move. Without a current key the result is an empty string.
std::string Current(const TOVDBIndexTree& tree) {
  const uint8_t* key = tree.GetCurrentKey();
  return key ? std::string(reinterpret_cast<const char*>(key), static_cast<size_t>(tree.ActiveIndex().KeyLength))
             : std::string();
}

// On a leaf the pointer of an entry is its record number. The position must stand on a key when
// this is called.
int32_t CurrentRecord(const TOVDBIndexTree& tree) {
  return tree.Position.PageBuffer->GetKeyPointer(tree.Position.KeySlot);
}

// Keeps a real index file and its tree beside an ordered map of the same rows. Insert and Delete
// change both, and CheckAgainstModel then asks the tree the questions whose answers the map gives
// by simple counting.
class IndexTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.Settings.MaxTableIndexBufferSize = 16 * 1011;  // a small cache: pages go to disk and back
    data_.SetDescriptors({Column(kColId, "ID", FIELD_INTEGER, 0, 25), Column(kColName, "Name", FIELD_STRING, 20, 30),
                          Column(kColBig, "Big", FIELD_STRING, 300, 52)});
  }
  // A new index file whose index 1 has the configuration, active in the tree.
  void Make(const TConfig& c) {
    // The tree refers to the source and the source to the file, so they are released in that order
    // before a new file takes the place of the old one.
    tree_.reset();
    source_.reset();
    file_ = std::make_unique<TOVDBIndexFile>(&table_);
    file_->FileName = tmp_ / "t.idx";
    file_->PageSize = 1024;
    file_->DataFile = &data_;
    file_->Exclusive = true;
    file_->CreateFile();
    file_->DeleteIndex(0, true);
    file_->SetIndexDescriptor(kTextIndex, DefaultTextIndex());
    TOVDBIndexDescriptor d{};
    SetIndexName(d, "Test");
    d.Unique = c.unique;
    d.Compression = c.compression;
    d.NoKeyStatistics = c.noStats;
    d.KeyFieldCount = static_cast<uint8_t>(c.fields.size());
    // Starts with the 4 bytes of the RecordID, unless the index is unique, and adds a flag byte
    // and the value for each field: 5 for a unique integer, 9 with the RecordID, 306 for the long
    // text.
    int length = c.unique ? 0 : 4;
    for (size_t j = 0; j < c.fields.size(); ++j) {
      d.KeyFields[j] = c.fields[j].column;
      d.DescendingFields[j] = c.fields[j].descending;
      length += ColumnKeySize(c.fields[j].column) + 1;
    }
    d.KeyLength = static_cast<uint16_t>(length);
    file_->AddIndex(d);
    source_ = std::make_unique<test::TFilePageSource>(*file_);
    source_->locale = c.locale;
    tree_ = std::make_unique<TOVDBIndexTree>(*source_);
    tree_->LoadActiveIndex(1);
    // The configuration is set before the new map is made, because the map's comparator reads it
    // from here.
    config_ = c;
    model_ = std::map<TRow, int32_t, TRowLess>(TRowLess{&config_});
  }
  // Brings pages, header and descriptors to disk. A reported change drops the cached pages and
  // reads the header again, so whatever was not flushed before it would be lost.
  void Flush() {
    file_->FlushWrites();
    file_->WriteHeader(false);
    file_->WriteDescriptors(false);
  }
  TRow RandomRow() {
    TRow r;
    for (const TKeyField& f : config_.fields) {
      TValue v;
      // One value in sixteen is null. Null rows then differ by RecordID alone, or collide in a
      // unique index.
      v.null = rng_() % 16 == 0;
      const int pick = static_cast<int>(rng_() % static_cast<unsigned>(config_.values));
      // The numbers lie around zero: 40 distinct values run from -20 to 19, so the order of
      // negative numbers is tested as well.
      if (!v.null && f.column == kColId) v.number = pick - config_.values / 2;
      if (!v.null && f.column != kColId) v.text = Word(pick);
      r.values.push_back(v);
    }
    // RecordIDs from -1000000 to 999999, which also tests their sign in the last part of the key.
    r.rid = static_cast<int32_t>(rng_() % 2000000) - 1000000;
    return r;
  }
  // Words with letters whose order differs between byte order and German.
  static std::string Word(int n) {
    static const char* const syllables[] = {"a", "B", "\xE4", "c", "Z", "\xE9", "e", "b", "A", "z"};
    std::string w;
    for (int k = n; ; k /= 10) {
      w += syllables[k % 10];
      if (k < 10) break;
    }
    return w;
  }
  // Checked: the unique check of a change comes first, and its descent
  // leads the insert.
  void Insert(const TRow& r, int32_t record, bool checked = false) {
    // The key goes into the tree and the row into the model. The row must not be in the tree yet,
    // or the model would replace an entry where the tree has a second one.
    const std::string key = BuildKey(config_, r);
    if (checked) {
      // The check must answer that the key is absent. It leaves its descent behind for the insert
      // two lines on, so nothing may come between them here.
      EXPECT_FALSE(tree_->CheckKeyForInsert(Bytes(key)));
    }
    tree_->InsertIndexKey(Bytes(key), record);
    model_[r] = record;
    // The tree asks its source for the record count, and with 0 records a search just resets the
    // position. The count therefore has to follow each change.
    ++source_->records;
  }
  // The row may refer into the model, as in Delete(model_.rbegin()->first). The key is built
  // before the erase, and after it the row must not be used again.
  void Delete(const TRow& r) {
    tree_->DeleteIndexKey(Bytes(BuildKey(config_, r)));
    model_.erase(r);
    --source_->records;
  }
  // RecordID 0, as these rows are meant for unique indexes, whose keys do not contain it.
  static TRow WordRow(const std::string& word) { return TRow{{{false, 0, word}}, 0}; }
  // Words k000, k003, ... k117 at three keys to a page: a deep tree. The
  // next record number.
  int32_t MakeDeepWordTree() {
    Make({"", {{kColBig}}, true});
    int32_t record = 1;
    for (int i = 0; i < 120; i += 3) {
      char word[8];
      std::snprintf(word, sizeof word, "k%03d", i);
      Insert(WordRow(word), record++);
    }
    return record;
  }
  // Keys above all others until the root splits.
  void AddARootLevel(int32_t& record) {
    // The root gets another page number when the tree grows a level, and that ends the loop. The
    // "z" words sort after the "k" words, so the leaves in front are not touched.
    const int32_t root = tree_->GetRootPageNumber();
    for (int i = 0; tree_->GetRootPageNumber() == root; ++i) Insert(WordRow("z" + std::to_string(1000 + i)), record++);
  }
  // What a case does to the tree between a lookup and the change that
  // follows it on the lookup's descent.
  struct TBetween {
    const char* what;
    std::vector<std::string> inserted;
    std::vector<std::string> deleted;
    bool newLevel = false;
    const char* otherKey = nullptr;  // looked up on its own in between
  };
  // Applies B; Lookup takes another key's row.
  void Disturb(const TBetween& b, int32_t& record, const std::function<void(const TRow&)>& lookup) {
    for (const std::string& w : b.inserted) Insert(WordRow(w), record++);
    if (b.newLevel) AddARootLevel(record);
    for (const std::string& w : b.deleted) Delete(WordRow(w));
    if (b.otherKey) lookup(WordRow(b.otherKey));
  }
  // The model's rows as key bytes with record numbers, in the order the tree should give them.
  std::vector<std::pair<std::string, int32_t>> ModelKeys() const {
    std::vector<std::pair<std::string, int32_t>> out;
    for (const auto& [row, record] : model_) out.emplace_back(BuildKey(config_, row), record);
    return out;
  }
  // The whole index walked forward, then backward. A step that reports
  // another session's change finds its place again by key and goes on.
  std::vector<std::pair<std::string, int32_t>> Walk(bool forward) {
    std::vector<std::pair<std::string, int32_t>> out;
    if (model_.empty()) return out;
    const TRow& from = forward ? model_.begin()->first : model_.rbegin()->first;
    // The first key comes from the model, so a tree that has lost its first or last key fails
    // here, before the walk.
    EXPECT_TRUE(tree_->FindKeyPosition(Bytes(BuildKey(config_, from)), false, false));
    for (;;) {
      out.emplace_back(Current(*tree_), CurrentRecord(*tree_));
      TOVDBIndexTree::TStep s;
      // Repeat means that the step did not move, as the pages changed under it. The last key taken
      // is looked up again and the step is made anew, so no key is taken twice or left out.
      while ((s = forward ? tree_->StepForward(false, false) : tree_->StepBackward(false, false)) ==
             TOVDBIndexTree::TStep::Repeat)
        EXPECT_TRUE(tree_->FindKeyPosition(Bytes(out.back().first), false, false));
      if (s == TOVDBIndexTree::TStep::End) break;
    }
    // A backward walk is turned round, so both directions compare with the same expected list.
    if (!forward) std::reverse(out.begin(), out.end());
    return out;
  }
  // Rank of the first row not below R (lower) or above it (upper), from 0.
  int32_t Rank(const TRow& r, bool upper) const {
    // The lower bound counts the rows below R, the upper bound those not above it. The tree
    // numbers its keys from 1, so callers add 1 where they mean the row itself.
    const auto it = upper ? model_.upper_bound(r) : model_.lower_bound(r);
    return static_cast<int32_t>(std::distance(model_.begin(), it));
  }
  // The full comparison: page structure, both walks, lookups of a sample, and random probes and
  // ranges. It uses ASSERT, which leaves just this function, so callers in loops ask
  // HasFatalFailure afterwards.
  void CheckAgainstModel() {
    const int32_t root = tree_->GetRootPageNumber();
    // An empty index has no root page, and an index with keys must have one.
    ASSERT_EQ(root == 0, model_.empty());
    if (root != 0) {
      EXPECT_TRUE(tree_->VerifySubtree(root, nullptr, static_cast<int32_t>(model_.size())));
    }
    const auto expected = ModelKeys();
    ASSERT_EQ(Walk(true), expected);
    ASSERT_EQ(Walk(false), expected);
    // Each page that was fetched has been given back, and the position the walks leave behind
    // holds none either.
    EXPECT_EQ(source_->pinned, 0);
    if (model_.empty()) return;
    int32_t i = 0;
    for (const auto& [row, record] : model_) {
      // Takes the first row and then every fifth. The increment comes first in effect, so below
      // this line i is the row's number counted from 1.
      if (i++ % 5 != 0) continue;
      const std::string key = BuildKey(config_, row);
      EXPECT_TRUE(tree_->IndexKeyExists(Bytes(key)));
      EXPECT_TRUE(tree_->CheckKeyForInsert(Bytes(key)));
      EXPECT_TRUE(tree_->KeyPointsToRecord(Bytes(key), record));
      // Finding the key is not enough: it must also point to this very record.
      EXPECT_FALSE(tree_->KeyPointsToRecord(Bytes(key), record + 1));
      ASSERT_TRUE(tree_->PositionOnKey(Bytes(key)));
      // The logical number has to agree in both directions, from the key to its number here and
      // from the number back to the key below.
      EXPECT_EQ(tree_->Position.RecordNumber, i);
      ASSERT_TRUE(tree_->PositionOnRecordNumber(i));
      EXPECT_EQ(Current(*tree_), key);
    }
    for (int k = 0; k < 6; ++k) {
      // Nearest: on the first key not below, else on the last with EOF.
      const TRow probe = RandomRow();
      const std::string key = BuildKey(config_, probe);
      const auto below = model_.lower_bound(probe);
      // The lower bound is the probe itself when it is not greater than the probe. A random probe
      // of a non-unique index rarely hits, because its RecordID has to match too.
      const bool exact = below != model_.end() && !TRowLess{&config_}(probe, below->first);
      EXPECT_EQ(tree_->FindKeyPosition(Bytes(key), true, false), exact);
      EXPECT_EQ(tree_->IndexKeyExists(Bytes(key)), exact);
      EXPECT_EQ(tree_->CheckKeyForInsert(Bytes(key)), exact);
      if (below == model_.end()) {
        EXPECT_EQ(Current(*tree_), BuildKey(config_, model_.rbegin()->first));
        EXPECT_TRUE(tree_->Position.EOF_);
      } else {
        EXPECT_EQ(Current(*tree_), BuildKey(config_, below->first));
        EXPECT_FALSE(tree_->Position.EOF_);
        EXPECT_EQ(tree_->Position.RecordNumber, Rank(probe, false) + 1);
      }
      // Range bounds: the logical numbers of the first key not below the
      // start and the last not above the end.
      TRow start = RandomRow(), end = RandomRow();
      // The first round makes both ends equal, the narrowest range there is; the others may also
      // come out reversed.
      if (k == 0) end = start;
      tree_->SetRangeStartKey(Bytes(BuildKey(config_, start)));
      tree_->SetRangeEndKey(Bytes(BuildKey(config_, end)));
      tree_->RangeOn();
      tree_->ComputeRangeBounds();
      const int32_t n = static_cast<int32_t>(model_.size());
      // First is the number of the first key not below the start, last the number of keys not
      // above the end. A range that falls between keys 1 and 2 gives 2 and 1.
      int32_t first = Rank(start, false) + 1, last = Rank(end, true);
      if (first > n) first = 0;
      // A reversed range gives 0 for both ends, whatever keys lie between them.
      if (TRowLess{&config_}(end, start)) first = last = 0;
      EXPECT_EQ(tree_->Position.RangeFirst, first);
      EXPECT_EQ(tree_->Position.RangeLast, last);
      // A first of 0 means that nothing reaches the start. Bounds that cross, as 2 and 1 do, must
      // give 0 and not a negative count.
      EXPECT_EQ(tree_->GetRecordCount(), first > 0 && last > 0 ? std::max(last - first + 1, 0) : 0);
      tree_->RangeOff();
    }
  }
  void ChangeMidWalk(bool noStats);
  // Every page of the file is on the free chain, without keys.
  void ExpectAllPagesFree() {
    std::set<int32_t> seen;
    for (int32_t p = file_->FirstFreePage(); p != 0;) {
      // Without this check a chain that leads back into itself would keep the loop running.
      ASSERT_TRUE(seen.insert(p).second) << "page " << p << " twice on the chain";
      TOVDBBuffer* b = nullptr;
      ASSERT_TRUE(file_->GetBuffer(source_.get(), 1, b, kDirectionNone, false, p));
      auto* page = static_cast<TOVDBPage*>(b);
      EXPECT_EQ(page->KeyCount(), 0);
      // The link is read before the page is released, since the buffer may be used for something
      // else afterwards.
      p = page->NextPage();
      file_->ReleaseBuffer(b);
    }
    EXPECT_EQ(static_cast<int32_t>(seen.size()), file_->BufferCount());
  }

  TOVDBEngineManager engine_;
  test::TempDir tmp_;
  test::TTestTable table_;
  // The members are declared so that they go in reverse: the tree before its source, the source
  // before its file, and the file before the descriptors it refers to.
  TOVDBDataFile data_{&table_};
  std::unique_ptr<TOVDBIndexFile> file_;
  std::unique_ptr<test::TFilePageSource> source_;
  std::unique_ptr<TOVDBIndexTree> tree_;
  TConfig config_;
  // The comparator points to config_, which has to be declared first so that it outlives the map.
  std::map<TRow, int32_t, TRowLess> model_{TRowLess{&config_}};
  std::mt19937 rng_{20240613};
};

TEST_F(IndexTreeTest, KeysCompareFieldByFieldWithDirectionsAndLocale) {
  struct TCase {
    const char* what;
    TConfig config;
    std::string a, b;
    int expected;
  };
  // Keys of a non-unique index end in the RecordID, so the cases add one of these two. Where the
  // values differ, both keys get the same one, and the values must decide.
  const std::string rid1 = Int32Part(1), rid2 = Int32Part(2);
  const std::vector<TCase> cases = {
      {"locale 0 compares bytes: B before a", {"", {{kColName}}}, TextKey("B") + rid1, TextKey("a") + rid1, -1},
      {"a locale collates: a before B", {"", {{kColName}}, false, 0, false, kGerman}, TextKey("a") + rid1,
       TextKey("B") + rid1, -1},
      {"a locale puts \xE4 before b", {"", {{kColName}}, false, 0, false, kGerman}, TextKey("\xE4") + rid1,
       TextKey("b") + rid1, -1},
      {"descending text: b before a", {"", {{kColName, true}}}, TextKey("b") + rid1, TextKey("a") + rid1, -1},
      {"descending text under a locale", {"", {{kColName, true}}, false, 0, false, kGerman}, TextKey("b") + rid1,
       TextKey("a") + rid1, -1},
      {"null before a value", {"", {{kColName}}}, std::string(22, '\0') + rid1, TextKey("") + rid1, -1},
      {"null before a value under a locale", {"", {{kColName}}, false, 0, false, kGerman},
       std::string(22, '\0') + rid1, TextKey("") + rid1, -1},
      {"equal values: the RecordID decides", {"", {{kColId}}}, IntKey(7) + rid2, IntKey(7) + rid1, 1},
      {"negative before positive", {"", {{kColId}}}, IntKey(-1) + rid1, IntKey(1) + rid1, -1},
      {"second field descending", {"", {{kColId}, {kColName, true}}}, IntKey(1) + TextKey("a") + rid1,
       IntKey(1) + TextKey("b") + rid1, 1},
      {"equal", {"", {{kColId}, {kColName}}}, IntKey(3) + TextKey("x") + rid1, IntKey(3) + TextKey("x") + rid1, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    Make(c.config);
    // A key built to the wrong length would compare bytes beyond its end, so the length is checked
    // first.
    ASSERT_EQ(static_cast<int32_t>(c.a.size()), tree_->ActiveIndex().KeyLength);
    EXPECT_EQ(tree_->CompareKeys(Bytes(c.a), Bytes(c.b), tree_->ActiveIndex().KeyLength), c.expected);
    // Swapping the keys must turn the sign, which also checks the equal case from both sides.
    EXPECT_EQ(tree_->CompareKeys(Bytes(c.b), Bytes(c.a), tree_->ActiveIndex().KeyLength), -c.expected);
  }
  // Over fewer bytes the RecordID is left out.
  Make({"", {{kColId}}});
  // Five bytes cover the flag and the integer, so keys with RecordIDs 2 and 1 are equal over them.
  EXPECT_EQ(tree_->CompareKeys(Bytes(IntKey(7) + rid2), Bytes(IntKey(7) + rid1), 5), 0);
}

// Keys of byte fields compare as memcmp over every length, whichever byte
// differs first and whatever follows it (later bytes differ the other way).
TEST_F(IndexTreeTest, ByteKeysCompareAsMemcmpOverEveryLengthAndPosition) {
  Make({"", {{kColName}}});
  // 26 bytes: the flag, 21 bytes of text and the RecordID.
  const int32_t kl = tree_->ActiveIndex().KeyLength;
  ASSERT_GE(kl, 17);
  std::string base(static_cast<size_t>(kl), '\0');
  for (int32_t i = 0; i < kl; ++i) base[static_cast<size_t>(i)] = static_cast<char>(0x41 + i);
  // The last two pairs change their order when bytes are taken as signed: 0x80 would come before
  // 0x7F and 0xFF before 0x01.
  const std::pair<uint8_t, uint8_t> pairs[] = {{0x00, 0x01}, {0x7F, 0x80}, {0x01, 0xFF}};
  for (int32_t n = 0; n <= kl; ++n) {
    for (int32_t at = 0; at < kl; ++at) {
      for (const auto& [low, high] : pairs) {
        std::string a = base, b = base;
        a[static_cast<size_t>(at)] = static_cast<char>(low);
        b[static_cast<size_t>(at)] = static_cast<char>(high);
        // After the deciding byte, a gets the highest values and b the lowest. A comparison that
        // looks at several bytes at once and weighs a later one higher would give the opposite
        // answer.
        for (int32_t k = at + 1; k < kl; ++k) {
          a[static_cast<size_t>(k)] = static_cast<char>(0xFF);
          b[static_cast<size_t>(k)] = static_cast<char>(0x00);
        }
        SCOPED_TRACE("length " + std::to_string(n) + ", byte " + std::to_string(at) + ", " +
                     std::to_string(low) + " against " + std::to_string(high));
        // A difference at byte 5 counts over 6 bytes but not over 5. Over length 0 all keys are
        // equal.
        const int expected = at < n ? -1 : 0;
        EXPECT_EQ(tree_->CompareKeys(Bytes(a), Bytes(b), n), expected);
        EXPECT_EQ(tree_->CompareKeys(Bytes(b), Bytes(a), n), -expected);
        EXPECT_EQ(tree_->CompareKeys(Bytes(a), Bytes(a), n), 0);
      }
    }
  }
}

TEST_F(IndexTreeTest, TextIndexKeysCompareInThreeParts) {
  Make({"", {{kColName}}});
  tree_->LoadActiveIndex(kTextIndex);
  // Builds the 68 bytes by hand: the 1, the column with a zero high byte, the word padded with
  // zeros up to byte 64, and the RecordID.
  auto key = [](char column, const std::string& word, int32_t rid) {
    std::string k = std::string("\x01\x00", 2) + column + word;
    k.resize(64, '\0');
    return k + Int32Part(rid);
  };
  EXPECT_EQ(tree_->CompareKeys(Bytes(key(1, "WORD", 1)), Bytes(key(2, "AAA", 1)), 3), -1);
  // The words differ, so they decide although the RecordIDs 9 and 1 point the other way. With
  // equal words, the next line leaves the decision to the RecordID.
  EXPECT_EQ(tree_->CompareKeys(Bytes(key(1, "ABC", 9)), Bytes(key(1, "ABD", 1)), 68), -1);
  EXPECT_EQ(tree_->CompareKeys(Bytes(key(1, "ABC", 2)), Bytes(key(1, "ABC", 1)), 68), 1);
  // The length is not used: the RecordID counts even over 63 bytes.
  EXPECT_EQ(tree_->CompareKeys(Bytes(key(1, "ABC", 2)), Bytes(key(1, "ABC", 1)), 63), 1);
}

TEST_F(IndexTreeTest, AFullRootLeafSplitsUnderANewRootBranch) {
  Make({"", {{kColBig}}});  // 306-byte keys: three to a page
  const char* words[] = {"d", "b", "c", "a"};
  int32_t record = 1;
  for (const char* w : words) {
    // The RecordID equals the record number, so rows are easy to tell apart. The fourth key no
    // longer fits on the page and forces the split.
    Insert({{{false, 0, w}}, record}, record);
    ++record;
  }
  TOVDBPage* root = nullptr;
  bool repeat = false;
  ASSERT_TRUE(tree_->GetRootPage(root, repeat));
  ASSERT_EQ(root->PageType(), kRootBranchPage);
  ASSERT_EQ(root->KeyCount(), 2);
  // In a branch the pointer of an entry is a page number. It is kept because the root is released
  // before that page is read.
  const int32_t second = root->GetKeyPointer(2);
  // The key of a branch entry must repeat the first key of the page it leads to; searches choose
  // their way down by it.
  const std::string entryKey = test::KeyOf(*root, 2);
  // How the four keys are shared out between the two leaves is left open, but the counts in the
  // root have to add up to all of them.
  EXPECT_EQ(root->GetSubtreeKeyCount(1) + root->GetSubtreeKeyCount(2), 4);
  tree_->ReleaseIndexPage(root);
  TOVDBPage* page = nullptr;
  ASSERT_TRUE(tree_->GetIndexPage(second, page));
  EXPECT_EQ(page->PageType(), kLeafPage);
  EXPECT_EQ(test::KeyOf(*page, 1), entryKey);
  tree_->ReleaseIndexPage(page);
  CheckAgainstModel();
}

// A new lowest key changes the first entry of its leaf and so the first key of each branch above
// it. A branch left with its old first key would no longer match its child.
TEST_F(IndexTreeTest, AKeyBelowAllReplacesTheFirstKeyOnEveryLevel) {
  Make({"", {{kColBig}}});
  for (int32_t i = 10; i < 60; ++i) Insert({{{false, 0, "w" + std::to_string(i)}}, i}, i);
  const TRow lowest{{{false, 0, "a"}}, 1};
  Insert(lowest, 1);
  const std::string key = BuildKey(config_, lowest);
  int levels = 0;
  // Goes down through the first entry of each page. On the leaf, p receives a record number
  // instead of a page number, and the loop ends before it is used.
  for (int32_t p = tree_->GetRootPageNumber();; ++levels) {
    TOVDBPage* page = nullptr;
    ASSERT_TRUE(tree_->GetIndexPage(p, page));
    EXPECT_EQ(test::KeyOf(*page, 1), key) << "level " << levels + 1;
    const bool leaf = !page->IsBranch();
    p = page->GetKeyPointer(1);
    tree_->ReleaseIndexPage(page);
    if (leaf) break;
  }
  // The counter is not raised for the leaf, so 3 means three branch levels above it.
  EXPECT_GE(levels, 3);
  EXPECT_TRUE(tree_->KeyPointsToRecord(Bytes(key), 1));
  CheckAgainstModel();
}

// Halves of a compressed leaf by count may not fit by size: the first key of
// the right half loses its shared prefix, and long keys may bunch up on one
// side. Entries then move across until both fit.
TEST_F(IndexTreeTest, ACompressedLeafSplitsIntoHalvesThatFitByStoredSize) {
  // A text of 299 characters whose tail depends on its first letter, so that different texts share
  // no prefix and have no run that compresses. Equal texts differ by RecordID alone and shrink to
  // almost nothing. The letter must not be below "m".
  auto text = [](char c) {
    std::string s(1, c);
    const size_t seed = static_cast<size_t>(c - 'm');
    for (size_t i = 0; i < 298; ++i) s += static_cast<char>('a' + (i * 7 + seed) % 26);
    return s;
  };
  // Short words and copies of long texts mixed so that the stored sizes are uneven: the first
  // sequence has its long keys towards the end of the order, the second has many near-equal ones
  // at the end.
  const std::vector<std::string> heavyRight = {"d", "b", "a", "a", "o", "o", "q", "a", "q", "a", "p"};
  const std::vector<std::string> heavyLeft = {"q", "q", "q", "q", "q", "q", "q", "q", "o", "n"};
  for (const auto& sequence : {heavyRight, heavyLeft}) {
    Make({"", {{kColBig}}, false, kCompressFull});
    int32_t record = 1;
    for (const std::string& w : sequence) {
      // Single letters from "m" on stand for the long texts; the others are stored as they are.
      Insert({{{false, 0, w.size() == 1 && w[0] >= 'm' ? text(w[0]) : w}}, record}, record);
      ++record;
    }
    TOVDBPage* root = nullptr;
    bool repeat = false;
    ASSERT_TRUE(tree_->GetRootPage(root, repeat));
    EXPECT_EQ(root->PageType(), kRootBranchPage);
    tree_->ReleaseIndexPage(root);
    // Written before the walks, so pages that the small cache drops can be read back.
    Flush();
    CheckAgainstModel();
  }
}

TEST_F(IndexTreeTest, DeletingTheOnlyKeyEmptiesTheIndex) {
  Make({"", {{kColId}}});
  // RecordID 9 and record number 3 differ on purpose: the first is part of the key, the second is
  // what the entry points to.
  const TRow only{{{false, 5, ""}}, 9};
  Insert(only, 3);
  EXPECT_NE(tree_->GetRootPageNumber(), 0);
  Delete(only);
  EXPECT_EQ(tree_->GetRootPageNumber(), 0);
  ExpectAllPagesFree();
  TOVDBPage* root = nullptr;
  // Starts as true so that the check below proves GetRootPage has set it. An empty index is an
  // answer, not a reason to try again.
  bool repeat = true;
  EXPECT_FALSE(tree_->GetRootPage(root, repeat));
  EXPECT_FALSE(repeat);
  // A key that is not there is refused and the tree stays as it was.
  Insert(only, 3);
  // A missing key means that the index and its table disagree, so both calls raise the error for a
  // damaged index instead of returning quietly.
  EXPECT_EQ(ErrorOf([&] { tree_->DeleteIndexKey(Bytes(IntKey(6) + Int32Part(9))); }), OVDB_INDEXCORRUPT);
  EXPECT_EQ(ErrorOf([&] { tree_->RemoveIndexKey(Bytes(IntKey(6) + Int32Part(9))); }), OVDB_INDEXCORRUPT);
  CheckAgainstModel();
}

TEST_F(IndexTreeTest, EqualValuesAreOrderedByRecordId) {
  Make({"", {{kColId}}});
  for (const int32_t rid : {30, 10, 20}) Insert({{{false, 7, ""}}, rid}, rid);
  EXPECT_EQ(Walk(true), (std::vector<std::pair<std::string, int32_t>>{
                            {IntKey(7) + Int32Part(10), 10}, {IntKey(7) + Int32Part(20), 20}, {IntKey(7) + Int32Part(30), 30}}));
  // Over the key without the RecordID any of them is found.
  EXPECT_TRUE(tree_->FindExactKey(Bytes(IntKey(7) + Int32Part(99))));
  EXPECT_EQ(Current(*tree_).substr(0, 5), IntKey(7));
  EXPECT_FALSE(tree_->FindExactKey(Bytes(IntKey(8) + Int32Part(10))));
}

TEST_F(IndexTreeTest, NearestAboveAllStandsOnTheLastKeyWithEof) {
  Make({"", {{kColId}}});
  for (int32_t v = 1; v <= 3; ++v) Insert({{{false, v, ""}}, v}, v);
  // No key is at or above 9, so the position falls back to the last key and sets EOF to tell this
  // from a hit.
  EXPECT_FALSE(tree_->FindKeyPosition(Bytes(IntKey(9) + Int32Part(0)), true, false));
  EXPECT_EQ(Current(*tree_), IntKey(3) + Int32Part(3));
  EXPECT_TRUE(tree_->Position.EOF_);
  EXPECT_FALSE(tree_->Position.BOF);
  EXPECT_EQ(tree_->Position.RecordNumber, 3);
  // Without nearest: on the last key below.
  EXPECT_FALSE(tree_->FindKeyPosition(Bytes(IntKey(2) + Int32Part(7)), false, false));
  EXPECT_EQ(Current(*tree_), IntKey(2) + Int32Part(2));
  // Keeping the end flags: re-finding the last key from EOF keeps EOF.
  tree_->Position.EOF_ = true;
  EXPECT_TRUE(tree_->FindKeyPosition(Bytes(IntKey(3) + Int32Part(3)), false, true));
  EXPECT_TRUE(tree_->Position.EOF_);
  tree_->Position.EOF_ = true;
  EXPECT_TRUE(tree_->FindKeyPosition(Bytes(IntKey(2) + Int32Part(2)), false, true));
  EXPECT_FALSE(tree_->Position.EOF_);
  // From BOF the first key keeps BOF, the second does not.
  tree_->Position.BOF = true;
  EXPECT_TRUE(tree_->FindKeyPosition(Bytes(IntKey(1) + Int32Part(1)), false, true));
  EXPECT_TRUE(tree_->Position.BOF);
  tree_->Position.BOF = true;
  EXPECT_TRUE(tree_->FindKeyPosition(Bytes(IntKey(2) + Int32Part(2)), false, true));
  EXPECT_FALSE(tree_->Position.BOF);
  EXPECT_EQ(tree_->Position.RecordNumber, 2);
  // An empty set resets the position.
  source_->records = 0;
  EXPECT_FALSE(tree_->FindKeyPosition(Bytes(IntKey(2) + Int32Part(2)), true, false));
  EXPECT_TRUE(tree_->Position.BOF && tree_->Position.EOF_);
}

TEST_F(IndexTreeTest, RangesBetweenAdjacentKeysOrReversedAreEmpty) {
  Make({"", {{kColId}}, true});
  for (const int32_t v : {10, 20, 30}) Insert({{{false, v, ""}}, v}, v);
  // Leaves the range switched on, so the searches and steps after the last call work inside the
  // range 15 to 25.
  auto bounds = [&](int32_t start, int32_t end) {
    tree_->SetRangeStartKey(Bytes(IntKey(start)));
    tree_->SetRangeEndKey(Bytes(IntKey(end)));
    tree_->RangeOn();
    tree_->ComputeRangeBounds();
    return std::pair(tree_->Position.RangeFirst, tree_->Position.RangeLast);
  };
  // The first key not below 11 is 20, number 2; the last not above 19 is 10, number 1. The bounds
  // cross, and that is how an empty range looks.
  EXPECT_EQ(bounds(11, 19), std::pair(2, 1));
  EXPECT_EQ(tree_->GetRecordCount(), 0);
  EXPECT_EQ(bounds(30, 10), std::pair(0, 0));
  EXPECT_EQ(bounds(10, 30), std::pair(1, 3));
  // Nothing reaches 31, so the first bound is 0, while all 3 keys lie below 40. In the next line
  // nothing lies below 9, so the last bound is 0 instead.
  EXPECT_EQ(bounds(31, 40), std::pair(0, 3));
  EXPECT_EQ(bounds(1, 9), std::pair(1, 0));
  EXPECT_EQ(bounds(15, 25), std::pair(2, 2));
  // Inside a range a key below its start finds the range's first key.
  EXPECT_FALSE(tree_->FindKeyPosition(Bytes(IntKey(5)), true, false));
  EXPECT_EQ(Current(*tree_), IntKey(20));
  EXPECT_TRUE(tree_->FindKeyPosition(Bytes(IntKey(20)), true, false));
  // With the first argument true a step respects the range. It holds 20 alone, so both directions
  // end, and a step that ends leaves the position where it was.
  EXPECT_EQ(tree_->StepForward(true, false), TOVDBIndexTree::TStep::End);
  EXPECT_EQ(tree_->StepBackward(true, false), TOVDBIndexTree::TStep::End);
  EXPECT_EQ(Current(*tree_), IntKey(20));
  // With false the same step passes the start of the range and reaches 10.
  EXPECT_EQ(tree_->StepBackward(false, false), TOVDBIndexTree::TStep::Moved);
  EXPECT_EQ(Current(*tree_), IntKey(10));
  tree_->RangeOff();
  EXPECT_EQ(tree_->GetRecordCount(), 3);
}

TEST_F(IndexTreeTest, BitmapNavigationSkipsRecordsOutsideTheSet) {
  Make({"", {{kColId}}, true});
  for (int32_t v = 1; v <= 200; ++v) Insert({{{false, v, ""}}, v}, v);
  tree_->Position.BitmapNavigation = true;
  // The size is set before the records are included, and it has to exceed the highest record
  // number used.
  tree_->Position.RecordBitmap.Size = 1000;
  for (const int32_t r : {50, 120, 121}) tree_->Position.RecordBitmap.Include(r);
  // From 51 on, 69 keys are passed before record 120 is in the set. The result is false since 51
  // itself is not.
  EXPECT_FALSE(tree_->FindKeyPosition(Bytes(IntKey(51)), true, false));
  EXPECT_EQ(CurrentRecord(*tree_), 120);
  EXPECT_EQ(tree_->StepForward(false, true), TOVDBIndexTree::TStep::Moved);
  EXPECT_EQ(CurrentRecord(*tree_), 121);
  // Nothing in the set follows 150, so the search turns back to the last record that is in it and
  // marks the end.
  EXPECT_FALSE(tree_->FindKeyPosition(Bytes(IntKey(150)), true, false));
  EXPECT_EQ(CurrentRecord(*tree_), 121);
  EXPECT_TRUE(tree_->Position.EOF_);
  // The index has key 60, but under bitmap navigation a key counts only if its record is in the
  // set.
  EXPECT_FALSE(tree_->FindKeyPosition(Bytes(IntKey(60)), false, false));  // not in the set
  // A set whose records no key holds: the walk passes every leaf and ends.
  tree_->Position.RecordBitmap.Clear();
  tree_->Position.RecordBitmap.Size = 1000;
  tree_->Position.RecordBitmap.Include(999);
  // No record 999 exists among the 200, so neither direction finds anything, and the position is
  // reset as for an empty table.
  EXPECT_FALSE(tree_->FindKeyPosition(Bytes(IntKey(1)), true, false));
  EXPECT_TRUE(tree_->Position.BOF && tree_->Position.EOF_);
}

// The sorted key list of filter optimisation, when there is one for the
// active index, is searched instead of the tree.
TEST_F(IndexTreeTest, AFilterKeyListIsSearchedUnderBitmapNavigation) {
  // A list sorted in key order for index 1. It hands out pointers into its own strings, so the
  // strings must not change while the tree uses it.
  struct TList final : TOVDBFilterKeyList {
    std::vector<std::string> keys;
    int IndexNumber() const override { return 1; }
    int32_t Count() const override { return static_cast<int32_t>(keys.size()); }
    // The tree counts the list's keys from 1, the vector from 0.
    const uint8_t* Key(int32_t i) const override { return Bytes(keys[static_cast<size_t>(i - 1)]); }
  } list;
  Make({"", {{kColId}}, true});
  for (int32_t v = 1; v <= 50; ++v) Insert({{{false, v, ""}}, v}, v);
  list.keys = {IntKey(10), IntKey(20), IntKey(30)};
  tree_->Position.BitmapNavigation = true;
  tree_->Position.RecordBitmap.Size = 100;
  for (const int32_t r : {10, 20, 30}) tree_->Position.RecordBitmap.Include(r);
  tree_->Position.FilterKeys = &list;
  EXPECT_TRUE(tree_->FindKeyPosition(Bytes(IntKey(20)), true, false));
  EXPECT_EQ(tree_->Position.RecordNumber, 20);
  // Key 21 is in the index but not in the list; the next listed key is 30. That is not the end
  // yet, so EOF stays off.
  EXPECT_FALSE(tree_->FindKeyPosition(Bytes(IntKey(21)), true, false));
  EXPECT_EQ(Current(*tree_), IntKey(30));
  EXPECT_FALSE(tree_->Position.EOF_);
  // The list ends at 30, so the search stands there with EOF although the index goes on to 50.
  EXPECT_FALSE(tree_->FindKeyPosition(Bytes(IntKey(40)), true, false));
  EXPECT_EQ(Current(*tree_), IntKey(30));
  EXPECT_TRUE(tree_->Position.EOF_);
  // Without nearest a key that is not listed leaves the position alone.
  EXPECT_FALSE(tree_->FindKeyPosition(Bytes(IntKey(11)), false, false));
  EXPECT_EQ(Current(*tree_), IntKey(30));
}

TEST_F(IndexTreeTest, ReplacingAKeyMovesItsRecord) {
  Make({"", {{kColId}}, true});
  for (int32_t v = 1; v <= 5; ++v) Insert({{{false, v * 10, ""}}, v}, v);
  // Removes key 20 and stores 45 for the same record. The number of keys stays the same, so the
  // source's record count is not touched.
  tree_->ReplaceIndexKey(Bytes(IntKey(20)), Bytes(IntKey(45)), 2);
  model_.erase(TRow{{{false, 20, ""}}, 0});
  model_[TRow{{{false, 45, ""}}, 0}] = 2;
  CheckAgainstModel();
  // Key 20 went with the first replacement, so a second one finds nothing to replace and raises
  // the error.
  EXPECT_EQ(ErrorOf([&] { tree_->ReplaceIndexKey(Bytes(IntKey(20)), Bytes(IntKey(46)), 2); }), OVDB_INDEXCORRUPT);
}

TEST_F(IndexTreeTest, FullTextDataPagesAreReadOnlyAsDataPages) {
  Make({"", {{kColId}}});
  tree_->LoadActiveIndex(kTextIndex);
  TOVDBPage* page = nullptr;
  ASSERT_TRUE(tree_->AllocateIndexPage(page));
  // Kept because the page is released before its number is used again.
  const int32_t number = page->BufferNumber;
  page->SetPageType(kDataPage);
  page->ResetToPageSize();
  std::memcpy(page->Data(), "stop words", 10);
  tree_->SetDataRootPageNumber(number);
  tree_->ReleaseIndexPage(page);
  Flush();
  // Flushed and then dropped, so the page that is read next comes from the file and not from the
  // cache.
  file_->DropAllBuffers();
  ASSERT_TRUE(tree_->GetTextIndexPage(tree_->GetDataRootPageNumber(), page));
  EXPECT_EQ(page->PageType(), kDataPage);
  EXPECT_EQ(std::memcmp(page->Data(), "stop words", 10), 0);
  tree_->ReleaseIndexPage(page);
  // The type is checked on reading: a page of plain data must not be searched as if it held keys.
  // The refused page has to be given back as well, which the last check shows.
  EXPECT_EQ(ErrorOf([&] { tree_->GetIndexPage(number, page); }), OVDB_INDEXCORRUPT);
  EXPECT_EQ(source_->pinned, 0);
}

TEST_F(IndexTreeTest, RecordSetsAndReadAheadFromLeafPages) {
  Make({"", {{kColId}}, true});
  // Record numbers by slot: slots 1 to 3 form one run, slots 4 and 5 another, and slot 6 stands
  // alone.
  const int32_t records[] = {4, 5, 6, 9, 10, 30};
  for (int32_t v = 1; v <= 6; ++v) Insert({{{false, v, ""}}, v}, records[v - 1]);
  ASSERT_TRUE(tree_->PositionOnKey(Bytes(IntKey(1))));
  const TOVDBPage& leaf = *tree_->Position.PageBuffer;
  EXPECT_EQ(tree_->CountConsecutiveRecords(leaf, 10, 1, 1), 3);
  // The second argument limits the run, so 4 and 5 are counted and 6 is not.
  EXPECT_EQ(tree_->CountConsecutiveRecords(leaf, 2, 1, 1), 2);
  // Starts on slot 5 and counts the other way: records 10 and 9, then 6 breaks the run. Slot 7,
  // below, lies behind the last entry and gives 0.
  EXPECT_EQ(tree_->CountConsecutiveRecords(leaf, 10, 5, 2), 2);
  EXPECT_EQ(tree_->CountConsecutiveRecords(leaf, 10, 6, 1), 1);
  EXPECT_EQ(tree_->CountConsecutiveRecords(leaf, 10, 7, 1), 0);
  TOVDBSparseBitmap set;
  set.Size = 100;
  bool repeat = true;
  // From slot 2 up to and including key 5, which are records 5, 6, 9 and 10. Key 6 lies on the
  // same leaf, but its record 30 stays out.
  tree_->CollectKeyRange(leaf, set, repeat, 2, Bytes(IntKey(5)));
  EXPECT_FALSE(repeat);
  EXPECT_EQ(set.Count(), 4);
  EXPECT_TRUE(set.IsSet(5) && set.IsSet(6) && set.IsSet(9) && set.IsSet(10) && !set.IsSet(30));
}

TEST_F(IndexTreeTest, DuplicateKeysNameTheIndex) {
  Make({"", {{kColId}}, true});
  std::string text;
  EXPECT_EQ(ErrorOf([&] { tree_->RaiseDuplicateKey(); }, &text), OVDB_KEYVIOL);
  EXPECT_NE(text.find("'Test' of the table 'orders'"), std::string::npos) << text;
  // Index 0 is named as the primary index in the message.
  tree_->LoadActiveIndex(0);
  EXPECT_EQ(ErrorOf([&] { tree_->RaiseDuplicateKey(); }, &text), OVDB_KEYVIOL);
  EXPECT_NE(text.find("'Primary'"), std::string::npos) << text;
}

// ---- Random changes against the model ----

class IndexTreeModelTest : public IndexTreeTest, public ::testing::WithParamInterface<TConfig> {};

// Grows and then shrinks an index at random, with the full comparison at intervals, and finally
// deletes the remaining rows in random order until no page is in use.
TEST_P(IndexTreeModelTest, RandomInsertsAndDeletesKeepTheTreeSound) {
  const TConfig& c = GetParam();
  if (c.locale != 0) {
    // Without the locale's collation data the configuration would compare in some other order, so
    // the test stops here.
    ASSERT_TRUE(IsInstalledLocale(c.locale));
  }
  Make(c);
  int32_t nextRecord = 1;
  for (int op = 1; op <= c.ops; ++op) {
    // Grow for the first two thirds, then shrink.
    const bool insert = model_.empty() || rng_() % 100 < (op < c.ops * 2 / 3 ? 70u : 35u);
    if (insert) {
      const TRow r = RandomRow();
      // A unique index cannot take this row again. Both lookups have to recognise it, and the tree
      // stays as it is.
      if (c.unique && model_.count(r)) {
        EXPECT_TRUE(tree_->IndexKeyExists(Bytes(BuildKey(config_, r))));
        EXPECT_TRUE(tree_->CheckKeyForInsert(Bytes(BuildKey(config_, r))));
        continue;
      }
      // Rows with odd record numbers are checked before the insert and follow that descent; the
      // others are inserted directly, so both ways are mixed in one run.
      Insert(r, nextRecord, nextRecord % 2 == 1);
      ++nextRecord;
    } else {
      auto it = model_.begin();
      std::advance(it, static_cast<long>(rng_() % model_.size()));
      // A copy, because the entry it comes from is erased by the delete.
      const TRow r = it->first;
      Delete(r);
    }
    if (op % 150 == 0) {
      SCOPED_TRACE("after operation " + std::to_string(op));
      CheckAgainstModel();
      Flush();
      // An ASSERT that fails in CheckAgainstModel leaves just that function. Without this line,
      // the run would go on with a tree already known to be wrong.
      if (HasFatalFailure()) return;
    }
  }
  std::vector<TRow> rest;
  // The rows are copied out first, as the deletes below change the map.
  for (const auto& entry : model_) rest.push_back(entry.first);
  std::shuffle(rest.begin(), rest.end(), rng_);
  for (const TRow& r : rest) Delete(r);
  EXPECT_EQ(tree_->GetRootPageNumber(), 0);
  ExpectAllPagesFree();
}

// Each configuration gets its own run. The unique ones draw from 400 and 300 values, because with
// 40 the index would soon hold them all.
INSTANTIATE_TEST_SUITE_P(
    Configurations, IndexTreeModelTest,
    ::testing::Values(TConfig{"integers", {{kColId}}}, TConfig{"integers, duplicate-byte", {{kColId}}, false, kCompressDuplicate},
                      TConfig{"unique integers, full", {{kColId}}, true, kCompressFull, false, 0, 400},
                      TConfig{"text, trailing-byte", {{kColName}}, false, kCompressTrailing},
                      TConfig{"text, full", {{kColName}}, false, kCompressFull},
                      TConfig{"text under a locale, full", {{kColName}}, false, kCompressFull, false, kGerman},
                      TConfig{"unique text under a locale", {{kColName}}, true, kCompressNone, false, kGerman, 300},
                      TConfig{"descending text and integer", {{kColName, true}, {kColId}}, false, kCompressDuplicate},
                      TConfig{"long keys, three to a page", {{kColBig}}, false, kCompressNone, false, 0, 60, 500},
                      TConfig{"long keys, full", {{kColBig}}, false, kCompressFull},
                      TConfig{"no key statistics", {{kColName}}, false, kCompressFull, true},
                      TConfig{"long keys, no key statistics", {{kColBig}}, false, kCompressNone, true, 0, 60, 500}),
    [](const ::testing::TestParamInfo<TConfig>& param) {
      std::string name;
      // Test names may hold letters and digits but no blanks or commas, so these are left out.
      // What remains must still differ between configurations.
      for (const char ch : std::string(param.param.what))
        if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
      return name;
    });

// ---- Another session's change in the middle of a walk ----

TEST_F(IndexTreeTest, AChangeReportedMidWalkGivesTheUndisturbedResults) {
  for (const bool noStats : {false, true}) {
    SCOPED_TRACE(noStats ? "without key statistics" : "with key statistics");
    ChangeMidWalk(noStats);
    if (HasFatalFailure()) return;
  }
}

// Runs a fixed set of queries once in peace and counts the page fetches, then repeats it with a
// change reported at every third of these fetches. The results have to be the same each time.
void IndexTreeTest::ChangeMidWalk(bool noStats) {
  // Three keys to a page: many pages, five levels.
  Make({"", {{kColBig}}, false, kCompressNone, noStats});
  for (int i = 0; i < 200; ++i) Insert(RandomRow(), i + 1);
  // The simulated change drops the cached pages without writing them, so the tree must be on disk
  // before the first one.
  Flush();
  const TRow probe = RandomRow();
  const std::string probeKey = BuildKey(config_, probe);
  const TRow start = model_.begin()->first;
  // Short texts, so that a difference reads well.
  auto digest = [](const std::string& key) { return std::to_string(std::hash<std::string>()(key) % 100000); };
  // Walk, nearest search, range bounds, jump to a number, collecting a range and checking a
  // record, each put down as a short text. The queries change no keys, so they can be repeated.
  auto run = [&] {
    std::vector<std::string> out;
    for (const auto& [key, record] : Walk(true)) out.push_back(digest(key) + "/" + std::to_string(record));
    out.push_back(std::to_string(tree_->FindKeyPosition(Bytes(probeKey), true, false)) + digest(Current(*tree_)) +
                  "/" + std::to_string(tree_->Position.RecordNumber));
    tree_->SetRangeStartKey(Bytes(BuildKey(config_, start)));
    tree_->SetRangeEndKey(Bytes(probeKey));
    tree_->RangeOn();
    tree_->ComputeRangeBounds();
    out.push_back(std::to_string(tree_->Position.RangeFirst) + "-" + std::to_string(tree_->Position.RangeLast));
    tree_->RangeOff();
    out.push_back(std::to_string(tree_->PositionOnRecordNumber(120)) + digest(Current(*tree_)));
    TOVDBSparseBitmap set;
    set.Size = 1000;
    bool repeat = false;
    EXPECT_TRUE(tree_->PositionOnKey(Bytes(BuildKey(config_, start))));
    // A change during the collection sets repeat, and the call is made again. The page is taken
    // from the position each time, since the earlier one may be gone.
    do tree_->CollectKeyRange(*tree_->Position.PageBuffer, set, repeat, 1, Bytes(probeKey));
    while (repeat);
    out.push_back(std::to_string(set.Count()));
    out.push_back(std::to_string(tree_->KeyPointsToRecord(Bytes(probeKey), 5)));
    return out;
  };
  // Counted from 0 for each run, so a fetch number means the same place in the queries as long as
  // nothing was reported before it.
  source_->fetches = 0;
  const std::vector<std::string> undisturbed = run();
  const int fetches = source_->fetches;
  ASSERT_GT(fetches, 150);
  for (int at = 1; at <= fetches; at += 3) {
    SCOPED_TRACE("change reported at fetch " + std::to_string(at));
    source_->fetches = 0;
    source_->disturbAt = at;
    const int before = source_->disturbances;
    EXPECT_EQ(run(), undisturbed);
    // The fetch counter passes the chosen number once, so exactly one change is reported; none
    // would mean that the run tested nothing.
    EXPECT_EQ(source_->disturbances, before + 1);
    EXPECT_EQ(source_->pinned, 0);
  }
  source_->disturbAt = 0;
}

// A change's unique check keeps its descent for the key's insert. Whatever
// changed the tree in between, the insert lands where a new descent would
// put it.
TEST_F(IndexTreeTest, AnInsertFollowsItsCheckedDescentOnlyWhileItStillLeadsToTheKey) {
  const auto row = WordRow;
  // The checked key is "k004", which belongs behind "k003". By byte order "k0025" sorts before
  // "k003", and "k0031" to "k0035" sort between it and the checked key, so they fill the very leaf
  // it goes to.
  const TBetween cases[] = {
      {"nothing between", {}, {}},
      {"a key inserted before it on its leaf", {"k0025"}, {}},
      {"its leaf split under it", {"k0031", "k0032", "k0033", "k0034", "k0035"}, {}},
      {"a new level above it", {}, {}, true},
      {"the key before it deleted", {}, {"k003"}},
      {"the keys around it deleted", {}, {"k000", "k003", "k006", "k009"}},
      {"another key checked", {}, {}, false, "k102"},
  };
  for (const TBetween& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t record = MakeDeepWordTree();
    const std::string checked = BuildKey(config_, row("k004"));
    // Leaves behind the descent that the insert may use. What follows makes it stale in different
    // ways.
    ASSERT_FALSE(tree_->CheckKeyForInsert(Bytes(checked)));
    Disturb(c, record, [&](const TRow& other) {
      EXPECT_TRUE(tree_->CheckKeyForInsert(Bytes(BuildKey(config_, other))));
    });
    // Inserted without a new check, as that would replace the descent under test.
    Insert(row("k004"), record++);
    EXPECT_TRUE(tree_->KeyPointsToRecord(Bytes(checked), record - 1));
    CheckAgainstModel();
    if (HasFatalFailure()) return;
  }
}

// The delete of a key found by an earlier search (another tree's, in the
// cursor) follows that search's descent while it still leads to the key.
TEST_F(IndexTreeTest, ADeleteFollowsTheDescentOfItsSearchOnlyWhileItStillLeadsToTheKey) {
  const auto row = WordRow;
  // The deleted key is "k060". The words "k0601" to "k0605" sort right behind it and split its
  // leaf, and "k0571" to "k0575" split the leaf in front.
  const TBetween cases[] = {
      {"nothing between", {}, {}},
      {"a key inserted before it on its leaf", {"k059"}, {}},
      {"its leaf split under it", {"k0601", "k0602", "k0603", "k0604", "k0605"}, {}},
      {"keys split the leaf before it", {"k0571", "k0572", "k0573", "k0574", "k0575"}, {}},
      {"a new level above it", {}, {}, true},
      {"the key before it deleted", {}, {"k057"}},
      {"the keys around it deleted", {}, {"k051", "k054", "k057", "k063", "k066"}},
      {"another key searched", {}, {}, false, "k102"},
  };
  for (const TBetween& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t record = MakeDeepWordTree();
    const std::string word = "k060";
    const std::string deleted = BuildKey(config_, row(word));
    ASSERT_TRUE(tree_->FindKeyPosition(Bytes(deleted), false, false));
    Disturb(c, record, [&](const TRow& other) {
      EXPECT_TRUE(tree_->FindKeyPosition(Bytes(BuildKey(config_, other)), false, false));
    });
    const TOVDBDescentPath* found = tree_->FoundPath();
    ASSERT_NE(found, nullptr);
    ASSERT_GE(found->Level, 3);
    // A copy, since the pointer leads into the tree and the delete changes what is there. In the
    // last case this is the descent to "k102", and the delete must still remove "k060".
    const TOVDBDescentPath path = *found;
    tree_->DeleteIndexKey(Bytes(deleted), path);
    // The model and the count are updated by hand, because the Delete helper uses the call without
    // a descent.
    model_.erase(row(word));
    --source_->records;
    EXPECT_FALSE(tree_->IndexKeyExists(Bytes(deleted)));
    CheckAgainstModel();
    if (HasFatalFailure()) return;
  }
  // A key in the middle of its leaf: once the key before it goes, it stands
  // one slot earlier, and the key after it where it stood.
  Make({"", {{kColName}}, true});
  for (int i = 0; i < 200; ++i) Insert(row("m" + std::to_string(1000 + i)), i + 1);
  int m = 1100;
  // Looks for a key with a neighbour on both sides on its leaf. Which key that is depends on how
  // the leaves were split, so it is searched for and not assumed.
  for (;; ++m) {
    ASSERT_LT(m, 1199);
    ASSERT_TRUE(tree_->FindKeyPosition(Bytes(BuildKey(config_, row("m" + std::to_string(m)))), false, false));
    const TOVDBCursorPosition& p = tree_->Position;
    if (p.KeySlot > 1 && p.KeySlot < p.PageBuffer->KeyCount()) break;
  }
  const std::string middle = BuildKey(config_, row("m" + std::to_string(m)));
  ASSERT_GE(tree_->FoundPath()->Level, 2);
  const TOVDBDescentPath path = *tree_->FoundPath();
  // The remembered slot now holds the key after the wanted one. A delete that trusted the slot
  // would remove that neighbour.
  Delete(row("m" + std::to_string(m - 1)));
  tree_->DeleteIndexKey(Bytes(middle), path);
  model_.erase(row("m" + std::to_string(m)));
  --source_->records;
  EXPECT_FALSE(tree_->IndexKeyExists(Bytes(middle)));
  CheckAgainstModel();
  // A search that ends on a range's end leaves no descent of its own.
  ASSERT_TRUE(tree_->FindKeyPosition(Bytes(BuildKey(config_, row("m1003"))), false, false));
  ASSERT_NE(tree_->FoundPath(), nullptr);
  tree_->SetRangeStartKey(Bytes(BuildKey(config_, row("m1010"))));
  tree_->SetRangeEndKey(Bytes(BuildKey(config_, row("m1020"))));
  tree_->RangeOn();
  tree_->ComputeRangeBounds();
  // The key "m1003" exists but lies before the range, so the search ends at the range and not on
  // the key. The descent of the earlier hit must be gone too, or a delete could follow it.
  EXPECT_FALSE(tree_->FindKeyPosition(Bytes(BuildKey(config_, row("m1003"))), false, false));
  EXPECT_EQ(tree_->FoundPath(), nullptr);
  tree_->RangeOff();
  // A search on another index leaves no descent for this one.
  ASSERT_TRUE(tree_->FindKeyPosition(Bytes(BuildKey(config_, row("m1003"))), false, false));
  EXPECT_NE(tree_->FoundPath(), nullptr);
  // A descent names pages of one index, so it is not offered once another index is active.
  tree_->LoadActiveIndex(kTextIndex);
  EXPECT_EQ(tree_->FoundPath(), nullptr);
}

// Keys that come in key order go down the right edge without a search;
// any other key, or an edge moved by another tree, is searched for. The
// order of the key fields decides what "in order" is.
TEST_F(IndexTreeTest, KeysInOrderGoDownTheRightEdgeAndOthersAreSearched) {
  const TConfig configs[] = {
      {"unique integers, full", {{kColId}}, true, kCompressFull},
      {"integers, duplicate-byte", {{kColId}}, false, kCompressDuplicate},
      {"descending integers, no key statistics", {{kColId, true}}, false, kCompressNone, true},
      {"long unique texts", {{kColBig}}, true},
  };
  for (const TConfig& c : configs) {
    SCOPED_TRACE(c.what);
    Make(c);
    const bool texts = c.fields[0].column != kColId;
    int32_t record = 1;
    // Values 10 apart, so that others fit between them; in key order.
    const auto rows = [&](int32_t from, int32_t to) {
      std::vector<TRow> out;
      for (int32_t v = from; v < to; v += 10) {
        TRow r;
        // Adding 100000 gives the numbers in the texts the same length, so the texts sort like the
        // numbers.
        r.values.push_back(texts ? TValue{false, 0, "w" + std::to_string(100000 + v)} : TValue{false, v, ""});
        r.rid = record++;
        out.push_back(r);
      }
      std::sort(out.begin(), out.end(), TRowLess{&config_});
      return out;
    };
    const auto insert = [&](const std::vector<TRow>& in) {
      // Unique rows are checked first, as a cursor would do; the others go straight to the insert.
      for (const TRow& r : in) Insert(r, r.rid, c.unique);
    };
    insert(rows(0, texts ? 600 : 4000));
    CheckAgainstModel();
    // Another tree (another cursor) moves the edge and fills gaps.
    {
      // Works on the same pages as tree_ but keeps its own state, so what tree_ remembers about
      // the right edge is out of date afterwards.
      TOVDBIndexTree other(*source_);
      other.LoadActiveIndex(1);
      std::vector<TRow> more = rows(texts ? 600 : 4000, texts ? 700 : 4500);
      // Values ending in 5 fall between the tens inserted before, so this tree also splits leaves
      // far from the edge.
      const std::vector<TRow> gaps = rows(5, texts ? 305 : 1505);
      more.insert(more.end(), gaps.begin(), gaps.end());
      for (const TRow& r : more) {
        other.InsertIndexKey(Bytes(BuildKey(config_, r)), r.rid);
        model_[r] = r.rid;
        ++source_->records;
      }
    }
    CheckAgainstModel();
    // Against the order: each key before the last one.
    std::vector<TRow> back = rows(3, texts ? 503 : 3003);
    // Reversed, each key sorts before the one just inserted, so the way down the edge is wrong
    // every time.
    std::reverse(back.begin(), back.end());
    insert(back);
    CheckAgainstModel();
    // The last keys deleted, then in order again from below the old edge.
    for (int k = 0; k < 30; ++k) Delete(model_.rbegin()->first);
    // For ascending integers the deletes took 4490 down to 4200, so 4201 lies below the old edge
    // and directly behind the new one.
    insert(rows(texts ? 651 : 4201, texts ? 1000 : 6000));
    CheckAgainstModel();
    if (HasFatalFailure()) return;
  }
}

// Searches for keys below all, on each key, between each two and above all,
// then a key into every gap: the first slot of a leaf, its last, its middle
// and across splits. Byte keys and keys compared by field.
TEST_F(IndexTreeTest, EverySlotOfALeafIsFoundAndTakesAKey) {
  const TConfig configs[] = {
      {"integers", {{kColId}}},
      {"unique integers, full", {{kColId}}, true, kCompressFull},
      {"descending integers", {{kColId, true}}, false, kCompressDuplicate},
      {"texts under a locale", {{kColName}}, false, kCompressFull, false, kGerman},
  };
  for (const TConfig& c : configs) {
    SCOPED_TRACE(c.what);
    Make(c);
    const bool texts = c.fields[0].column != kColId;
    const int32_t keys = texts ? 90 : 240;  // three leaves and more
    // Makes the row for a value; the text form has a fixed number of digits, so both kinds sort by
    // the value.
    const auto row = [&](int32_t v, int32_t rid) {
      TRow r;
      r.values.push_back(texts ? TValue{false, 0, "w" + std::to_string(100000 + v)} : TValue{false, v, ""});
      r.rid = rid;
      return r;
    };
    // Values 10 apart, RecordIDs that do not follow them.
    std::vector<int32_t> values;
    for (int32_t k = 1; k <= keys; ++k) values.push_back(10 * k);
    std::shuffle(values.begin(), values.end(), rng_);
    // The rest of a division by the prime 1009 scatters the RecordIDs, so they are not in the
    // order of the values: 10 gets 70, 150 gets 41.
    for (const int32_t v : values) Insert(row(v, 7 * v % 1009), v / 10);
    const int32_t n = static_cast<int32_t>(model_.size());
    // Steps of 5 from below the first key to above the last: multiples of 10 hit a key, the values
    // between them hit a gap.
    for (int32_t p = 5; p <= 10 * keys + 5; p += 5) {
      SCOPED_TRACE("value " + std::to_string(p));
      const bool exact = p % 10 == 0;
      // On a key the probe repeats the stored RecordID, so that the whole key matches; in a gap
      // the RecordID has no influence.
      const TRow probe = row(p, exact ? 7 * p % 1009 : 500);
      const std::string key = BuildKey(config_, probe);
      const auto at = model_.lower_bound(probe);
      EXPECT_EQ(tree_->FindKeyPosition(Bytes(key), true, false), exact);
      EXPECT_EQ(Current(*tree_), BuildKey(config_, at == model_.end() ? model_.rbegin()->first : at->first));
      EXPECT_EQ(tree_->Position.EOF_, at == model_.end());
      if (at != model_.end()) {
        EXPECT_EQ(tree_->Position.RecordNumber, Rank(probe, false) + 1);
      }
      EXPECT_EQ(tree_->IndexKeyExists(Bytes(key)), exact);
      EXPECT_EQ(tree_->CheckKeyForInsert(Bytes(key)), exact);
      EXPECT_EQ(tree_->PositionOnKey(Bytes(key)), exact);
      if (!c.unique) {
        // Without its RecordID: any key of the value.
        EXPECT_EQ(tree_->FindExactKey(Bytes(BuildKey(config_, row(p, 1010)))), exact);
      }
      tree_->SetRangeStartKey(Bytes(key));
      tree_->SetRangeEndKey(Bytes(key));
      tree_->RangeOn();
      tree_->ComputeRangeBounds();
      const int32_t first = Rank(probe, false) + 1, last = Rank(probe, true);
      // With both ends equal, a hit gives the same number twice and a gap gives bounds that cross.
      // Above the last key the first bound is 0.
      EXPECT_EQ(tree_->Position.RangeFirst, first > n ? 0 : first);
      EXPECT_EQ(tree_->Position.RangeLast, last);
      EXPECT_EQ(tree_->GetRecordCount(), exact ? 1 : 0);
      tree_->RangeOff();
    }
    // A key into every gap, the ends first.
    std::vector<int32_t> gaps;
    for (int32_t k = 1; k < keys; ++k) gaps.push_back(10 * k + 5);
    std::shuffle(gaps.begin(), gaps.end(), rng_);
    // The two ends come first: one key below the first slot of the first leaf, one behind the last
    // slot of the last leaf.
    gaps.insert(gaps.begin(), {5, 10 * keys + 5});
    for (const int32_t v : gaps) Insert(row(v, 1000 + v), 1000 + v, true);
    CheckAgainstModel();
    if (HasFatalFailure()) return;
  }
}

TEST_F(IndexTreeTest, AChangeReportedMidInsertRedoesTheInsert) {
  Make({"", {{kColBig}}, false, kCompressNone});
  for (int i = 0; i < 40; ++i) Insert(RandomRow(), i + 1);
  for (int i = 0; i < 40; ++i) {
    // Needed before every disturbed change: the report drops the cached pages, and keys inserted
    // earlier but not written would go with them.
    Flush();
    source_->fetches = 0;
    // The report comes at fetch 1 to 6 in turn, so it meets the insert at different depths of its
    // descent.
    source_->disturbAt = 1 + i % 6;
    const TRow r = RandomRow();
    Insert(r, 100 + i);
    if (i % 3 == 0) {
      Flush();
      source_->fetches = 0;
      source_->disturbAt = 2 + i % 5;
      // A copy, since the delete erases the row it comes from.
      const TRow first = model_.begin()->first;
      Delete(first);
    }
    // Switched off, so that the final comparison runs without a report.
    source_->disturbAt = 0;
  }
  CheckAgainstModel();
}

// ---- The fixture file's trees, sound and damaged ----

class FixtureTreeTest : public test::TIndexFixture {
 protected:
  // The fixture's table has three records. The tree asks the source for both counts, so they are
  // set before a tree is used.
  void Open() {
    file_.Exclusive = true;
    OpenIndex(file_);
    source_.records = 3;
    source_.physicalRecords = 3;
  }
  TOVDBIndexFile file_{&table_};
  test::TFilePageSource source_{file_};
};

TEST_F(FixtureTreeTest, GoldenTreesWalkAndVerify) {
  Open();
  TOVDBIndexTree tree(source_);
  for (const int index : {0, 1, 2, 3, 4, 5}) {
    SCOPED_TRACE("index " + std::to_string(index));
    tree.LoadActiveIndex(index);
    const int32_t root = tree.GetRootPageNumber();
    // Indexes 0 to 2 hold two keys and the others three; the verification needs the number to
    // compare the counts with.
    EXPECT_TRUE(tree.VerifySubtree(root, nullptr, index == 0 ? 2 : index <= 2 ? 2 : 3));
    std::vector<int32_t> records;
    TOVDBPage* page = nullptr;
    bool repeat = false;
    ASSERT_TRUE(tree.GetRootPage(page, repeat));
    // The first key on the root is the lowest of the tree, on a leaf and on a branch alike, so the
    // walk can start from it without knowing the key format.
    std::string first = test::KeyOf(*page, 1);
    tree.ReleaseIndexPage(page);
    ASSERT_TRUE(tree.FindKeyPosition(Bytes(first), false, false));
    do records.push_back(CurrentRecord(tree));
    while (tree.StepForward(false, false) == TOVDBIndexTree::TStep::Moved);
    // The record numbers in key order, one list per index number.
    const std::vector<std::vector<int32_t>> expected = {{1, 3}, {1, 3}, {3, 1}, {1, 3, 2}, {2, 1, 3}, {1, 3, 2}};
    EXPECT_EQ(records, expected[static_cast<size_t>(index)]);
  }
  tree.LoadActiveIndex(4);
  // The index is keyed by a floating-point value: 12.5 is its highest key, and number 2 is 1.5
  // with RecordID 1.
  ASSERT_TRUE(tree.PositionOnKey(Bytes(test::FloatKey(12.5) + Int32Part(3))));
  EXPECT_EQ(tree.Position.RecordNumber, 3);
  ASSERT_TRUE(tree.PositionOnRecordNumber(2));
  EXPECT_EQ(Current(tree), test::FloatKey(1.5) + Int32Part(1));
  // A wrong count in a branch entry fails the verification.
  EXPECT_FALSE(tree.VerifySubtree(test::kPageBranch, nullptr, 4));
  // With two physical records, the entry that points to record 3 leads outside the table, and the
  // verification has to notice.
  source_.physicalRecords = 2;
  EXPECT_FALSE(tree.VerifySubtree(test::kPageBranch, nullptr, 3));
}

// Each case changes a few bytes of a sound file and then runs the one operation that meets the
// damage. The tree has to raise the expected error instead of looping or reading on, and it must
// give back its pages.
TEST_F(FixtureTreeTest, DamagedTreesGive8965) {
  struct TCase {
    const char* what;
    std::function<void(std::string&)> patch;
    int index;
    std::function<void(TOVDBIndexTree&)> walk;
    uint16_t code;
  };
  auto put32 = [](std::string& b, size_t at, int32_t v) { std::memcpy(b.data() + at, &v, 4); };
  auto collect = [](TOVDBIndexTree& t) {
    TOVDBPage* page = nullptr;
    ASSERT_TRUE(t.GetIndexPage(6, page));
    TOVDBSparseBitmap set;
    bool repeat = false;
    // Thirteen bytes are one key of the index: flag, 8-byte number and RecordID. Filled with 0xFF
    // it sorts above the real keys, so the collection follows the siblings to the end.
    const std::string end(13, '\xFF');
    // The page was fetched here, so it is released here on the error path too; otherwise the pin
    // count below would blame the tree.
    try {
      t.CollectKeyRange(*page, set, repeat, 1, Bytes(end));
    } catch (...) {
      t.ReleaseIndexPage(page);
      throw;
    }
    t.ReleaseIndexPage(page);
  };
  auto walkAll = [](TOVDBIndexTree& t) {
    ASSERT_TRUE(t.FindKeyPosition(Bytes(test::FloatKey(-2.0) + Int32Part(2)), false, false));
    while (t.StepForward(false, false) == TOVDBIndexTree::TStep::Moved) {
    }
  };
  auto allocate = [](TOVDBIndexTree& t) {
    TOVDBPage* page = nullptr;
    if (t.AllocateIndexPage(page)) t.ReleaseIndexPage(page);
  };
  auto find = [](TOVDBIndexTree& t) { t.FindKeyPosition(Bytes(test::FloatKey(1.5) + Int32Part(1)), true, false); };
  // The 80 values from -1.0 to -0.21 all fall between the keys -2.0 and 1.5, so they crowd onto
  // one leaf until it has to split.
  auto insertMany = [](TOVDBIndexTree& t) {
    for (int32_t i = 0; i < 80; ++i) t.InsertIndexKey(Bytes(test::FloatKey(-1.0 + i / 100.0) + Int32Part(i)), 1);
  };
  // The root numbers start at byte 34 with four bytes per index, so 34 + 4 * 4 is the root of
  // index 4.
  const std::vector<TCase> cases = {
      {"a sibling loop", [&](std::string& b) { b[PageByte(7, 7)] = 6; }, 4, collect, OVDB_INDEXCORRUPT},
      {"a sibling without keys", [&](std::string& b) { b[PageByte(6, 7)] = test::kPageFree; }, 4, walkAll,
       OVDB_INDEXCORRUPT},
      {"a free chain headed by a live page", [&](std::string& b) { put32(b, 25, 1); }, 4, allocate, OVDB_INDEXCORRUPT},
      {"a free page linked to itself", [&](std::string& b) { b[PageByte(test::kPageFree, 7)] = test::kPageFree; }, 4,
       allocate, OVDB_INDEXCORRUPT},
      {"a root that is a plain leaf", [&](std::string& b) { put32(b, 34 + 4 * 4, 6); }, 4, find, OVDB_INDEXCORRUPT},
      {"a root outside the file", [&](std::string& b) { put32(b, 34 + 4 * 4, 12); }, 4, find, OVDB_INDEXCORRUPT},
      {"a branch that is its own child", [&](std::string& b) { b[PageByte(test::kPageBranch, 26)] = test::kPageBranch; },
       4, find, OVDB_INDEXCORRUPT},
      {"a child of another index", [&](std::string& b) { b[PageByte(test::kPageBranch, 26)] = test::kPageDup; }, 4,
       find, OVDB_INDEXCORRUPT},
      {"a child that is a data page", [&](std::string& b) { b[PageByte(6, 0)] = kDataPage; }, 4, find,
       OVDB_INDEXCORRUPT},
      {"a root page below the first level", [&](std::string& b) { b[PageByte(6, 0)] = kRootLeafPage; }, 4, insertMany,
       OVDB_TABLEFULL},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The file is closed before its bytes are replaced and opened afterwards, so no page of the
    // previous case stays in the cache.
    file_.Close();
    InstallIndex(c.patch);
    Open();
    TOVDBIndexTree tree(source_);
    tree.LoadActiveIndex(c.index);
    EXPECT_EQ(ErrorOf([&] { c.walk(tree); }), c.code);
    // The count is checked after the error, so it covers the pages held at the moment the error
    // was raised.
    EXPECT_EQ(source_.pinned, 0);
  }
}

// Pages changed since their last write, taken back by a savepoint: key
// counts, links and page types go back with the entries, so no key of the
// failed change stays behind.
TEST_F(IndexTreeTest, ASavepointTakesBackKeysAddedToPagesNotYetWritten) {
  const auto row = [](int32_t n) {
    TRow r;
    r.values.push_back(TValue{false, n, ""});
    r.rid = n;
    return r;
  };
  struct TCase {
    const char* what;
    // Changes the tree directly and not through Insert, so the model keeps the state from before
    // the savepoint, which is what the rollback has to restore.
    std::function<void()> change;
  };
  const std::vector<TCase> cases = {
      {"a key after the last", [&] { tree_->InsertIndexKey(Bytes(BuildKey(config_, row(5000))), 5000); }},
      {"a key in the middle", [&] { tree_->InsertIndexKey(Bytes(BuildKey(config_, row(21))), 21); }},
      {"a deleted key", [&] { tree_->DeleteIndexKey(Bytes(BuildKey(config_, row(40)))); }},
      {"keys that split leaves and the root",
       [&] {
         // 400 odd numbers above the last key, enough for several leaf splits, so new pages have
         // to be taken back as well as new entries.
         for (int32_t n = 3001; n < 3800; n += 2) tree_->InsertIndexKey(Bytes(BuildKey(config_, row(n))), n);
       }},
      {"keys after the last until the last leaf splits",
       [&] {
         for (int32_t n = 5000; n < 5400; ++n) tree_->InsertIndexKey(Bytes(BuildKey(config_, row(n))), n);
       }},
      {"a key after the last, then one before it on the same leaf",
       [&] {
         tree_->InsertIndexKey(Bytes(BuildKey(config_, row(5000))), 5000);
         // 1199 goes between 1198 and 1200, in front of the key just added, so the entries behind
         // it move.
         tree_->InsertIndexKey(Bytes(BuildKey(config_, row(1199))), 1199);
       }},
      {"a key after the last, written, then keys that need the cache's room",
       [&] {
         tree_->InsertIndexKey(Bytes(BuildKey(config_, row(5000))), 5000);
         // The page with key 5000 is written inside the savepoint. The rollback can then no longer
         // rely on the file holding the old page.
         file_->FlushWrites();
         // 600 keys spread over all leaves need more pages than the small cache holds, so changed
         // pages are written and dropped before the rollback.
         for (int32_t n = 1; n < 1200; n += 2) tree_->InsertIndexKey(Bytes(BuildKey(config_, row(n))), n);
         tree_->InsertIndexKey(Bytes(BuildKey(config_, row(5001))), 5001);
       }},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.what);
    Make(TConfig{"unique integers, full", {{kColId}}, true, kCompressFull});
    // Even numbers, so each odd number used by the cases is a new key.
    for (int32_t n = 2; n <= 1200; n += 2) Insert(row(n), n);
    ASSERT_GT(file_->BufferCount(), 2) << "a branch over leaves";
    file_->BeginSavepoint();
    k.change();
    file_->RollbackSavepoint();
    // Compares with the model from before the savepoint: a key left behind shows in the walks, a
    // wrong count in the verification.
    CheckAgainstModel();
    // The tree takes the next change as usual.
    Insert(row(501), 501, true);
    CheckAgainstModel();
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace ov::dbengine

