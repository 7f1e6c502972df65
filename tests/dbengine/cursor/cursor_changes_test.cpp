// Record changes through the cursor: appends, modifies and deletes against
// a model of every index, rejected changes that leave the files as they
// were, two sessions on one table, the record error hook, and the cursor's
// locks and flushes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "dbengine/core/engine/crypto.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/storage/index_page.h"
#include "dbengine/core/storage/os_file_access.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/table_definition.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::ErrorOf;
using test::IndexOn;
using test::TTestCursorDatabase;

struct TRow {
  int32_t Code;
  std::string Name;
};

class CursorChangesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    cursors_.clear();
    dbs_.clear();
    engine_.Settings = TOVDBEngineSettings();
    engine_.Hooks = TOVDBEngineHooks();
  }
  TTestCursorDatabase& Db(size_t i = 0) {
    while (dbs_.size() <= i) dbs_.push_back(std::make_unique<TTestCursorDatabase>(tmp_.path(), realClock_));
    return *dbs_[i];
  }
  // "jobs": Code (unique index ByCode), Name (index ByName), primary index
  // on the RecordID.
  void MakeJobs(int32_t pageSize = 1024, std::vector<TOVDBFieldInfo> fields = {}) {
    if (fields.empty()) fields = test::Columns({{"Code", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 20}});
    test::CreateTable(Db(), "jobs", fields, pageSize);
    TOVDBCursor c(Db());
    c.SetTableName("jobs");
    c.Exclusive = true;
    c.Open();
    c.AddIndex(IndexOn("ByCode", {1}, true), false);
    c.AddIndex(IndexOn("ByName", {2}, false), false);
    c.Close(false);
  }
  TOVDBCursor& Open(const char* table = "jobs", size_t db = 0, bool exclusive = false) {
    cursors_.push_back(std::make_unique<TOVDBCursor>(Db(db)));
    TOVDBCursor& c = *cursors_.back();
    c.SetTableName(table);
    c.Exclusive = exclusive;
    c.Open();
    return c;
  }
  static std::vector<uint8_t> Row(TOVDBCursor& c, int32_t code, const std::string& name) {
    std::vector<uint8_t> r(c.GetRecordSize());
    c.InitRecord(r.data());
    c.PutField(1, r.data(), false, false, &code);
    c.PutField(2, r.data(), name.empty(), false, name.c_str());
    return r;
  }
  // Opens each cursor on Table, and moves it to Index when one is given.
  static void OpenEach(std::initializer_list<TOVDBCursor*> cursors, const char* table,
                       std::optional<int> index = std::nullopt) {
    for (TOVDBCursor* c : cursors) {
      c->SetTableName(table);
      c->Open();
      if (index) c->SwitchToIndexNumber(*index);
    }
  }
  static int32_t CodeOf(TOVDBCursor& c, const uint8_t* r) {
    bool isNull = true;
    int32_t v = 0;
    c.GetField(1, r, isNull, &v);
    return v;
  }
  // Whether a record's stored hash is the MD5 of its columns' bytes.
  static bool HashHolds(TOVDBCursor& c, const uint8_t* r) {
    const TOVDBDigest d = Md5OfBuffer(r + kRecordFieldsOffset, c.GetRecordSize() - kRecordFieldsOffset);
    return std::memcmp(r + kRecordHashOffset, d.data(), d.size()) == 0;
  }
  // A walk of the index, the records it met and those whose hash does not
  // hold; the primary index active again after it.
  struct THashWalk {
    int Rows = 0;
    int Wrong = 0;
  };
  static THashWalk HashWalk(TOVDBCursor& c, int index = kPhysicalOrder) {
    c.SwitchToIndexNumber(index);
    std::vector<uint8_t> r(c.GetRecordSize());
    THashWalk walk;
    for (c.SetToBegin(); c.GetNextRecord(r.data()) == 0; ++walk.Rows) walk.Wrong += HashHolds(c, r.data()) ? 0 : 1;
    c.SwitchToIndexNumber(kPrimaryIndex);
    return walk;
  }
  // The codes in the order of the index.
  static std::vector<int32_t> Walk(TOVDBCursor& c, int index) {
    c.SwitchToIndexNumber(index);
    std::vector<int32_t> out;
    std::vector<uint8_t> r(c.GetRecordSize());
    c.SetToBegin();
    while (c.GetNextRecord(r.data()) == 0 && out.size() <= 5000) out.push_back(CodeOf(c, r.data()));
    return out;
  }
  // Every index sound and holding the live records.
  static void ExpectSoundIndexes(TOVDBCursor& c, int32_t live) {
    EXPECT_EQ(c.GetTotalRecordCount(), live);
    for (int n = 0; n <= c.GetSecondaryIndexCount(); ++n) {
      SCOPED_TRACE("index " + std::to_string(n));
      c.SwitchToIndexNumber(n);
      const int32_t root = c.IndexFile().GetRootPage(n);
      if (live > 0) {
        ASSERT_NE(root, 0);
        EXPECT_TRUE(c.Tree().VerifySubtree(root, nullptr, live));
      }
    }
    c.SwitchToIndexNumber(kPrimaryIndex);
  }
  // FindKey of the code on the cursor's active index, as it stands: no
  // refresh first.
  static bool FindKeyOf(TOVDBCursor& c, int32_t code, std::vector<uint8_t>& r) {
    const std::vector<uint8_t> probe = Row(c, code, "");
    r.assign(c.GetRecordSize(), 0);
    return c.FindKey(false, probe.data(), r.data(), 0, false, 0);
  }
  // Positions the cursor on the row with the code (index ByCode).
  static bool Find(TOVDBCursor& c, int32_t code, std::vector<uint8_t>& r) {
    // Without strict change detection another session's changes are seen
    // on a refresh (or a cache miss).
    c.Refresh();
    c.SwitchToIndexNumber(1);
    r.assign(c.GetRecordSize(), 0);
    c.SetToBegin();
    while (c.GetNextRecord(r.data()) == 0)
      if (CodeOf(c, r.data()) == code) return true;
    return false;
  }
  std::string Path(const std::string& name) const { return tmp_ / name; }
  // A cursor on "jobs" through a database of its own, for a child process.
  static std::pair<std::shared_ptr<TTestCursorDatabase>, std::shared_ptr<TOVDBCursor>> ChildJobs(
      const std::string& dir) {
    auto db = std::make_shared<TTestCursorDatabase>(dir);
    auto c = std::make_shared<TOVDBCursor>(*db);
    c->SetTableName("jobs");
    c->Open();
    return {db, c};
  }

  // Two sessions of the engine on the folder (the fixture's databases and
  // cursors closed first), removed at the end.
  class TTwoSessions {
   public:
    explicit TTwoSessions(CursorChangesTest& t) : engine_(t.engine_) {
      t.cursors_.clear();
      t.dbs_.clear();
      mine_ = engine_.CreateSession();
      theirs_ = engine_.CreateSession();
      mineDb_ = mine_->OpenDatabase("", t.tmp_.path(), false, false, false);
      theirsDb_ = theirs_->OpenDatabase("", t.tmp_.path(), false, false, false);
    }
    ~TTwoSessions() {
      engine_.RemoveSession(theirs_);
      engine_.RemoveSession(mine_);
    }
    TTwoSessions(const TTwoSessions&) = delete;
    TTwoSessions& operator=(const TTwoSessions&) = delete;
    TOVDBDatabaseManager& Mine() const { return *mineDb_; }
    TOVDBDatabaseManager& Theirs() const { return *theirsDb_; }
    TOVDBSessionManager& TheirSession() const { return *theirs_; }

   private:
    TOVDBEngineManager& engine_;
    TOVDBSessionManager *mine_ = nullptr, *theirs_ = nullptr;
    TOVDBDatabaseManager *mineDb_ = nullptr, *theirsDb_ = nullptr;
  };

  TOVDBEngineManager engine_;
  test::TempDir tmp_;
  std::vector<std::unique_ptr<TTestCursorDatabase>> dbs_;
  bool realClock_ = false;
  std::vector<std::unique_ptr<TOVDBCursor>> cursors_;
};

// Random appends, modifies and deletes against a model of each index:
// primary (RecordID order), ByCode (unique), ByName (name, then RecordID).
TEST_F(CursorChangesTest, RandomChangesKeepEveryIndexInTheModelsOrder) {
  for (const bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    std::filesystem::remove(Path("jobs.dat"));
    std::filesystem::remove(Path("jobs.idx"));
    MakeJobs();
    TOVDBCursor& c = Open("jobs", 0, exclusive);
    std::map<int32_t, std::pair<std::string, int32_t>> model;  // code -> name, RecordID
    std::mt19937 rng(exclusive ? 7 : 11);
    // Half the appends leave the position alone: their hashes wait for a
    // batch (held, in an exclusive table, until a read or the close).
    std::mt19937 repositions(3);
    std::vector<uint8_t> r;
    int32_t nextCode = 1;
    for (int batch = 0; batch < 6; ++batch) {
      for (int op = 0; op < 60; ++op) {
        const int kind = model.size() < 10 ? 0 : static_cast<int>(rng() % 3);
        const std::string name(1, static_cast<char>('A' + rng() % 6));
        if (kind == 0) {
          const int32_t code = static_cast<int32_t>(rng() % 2 ? nextCode++ : 100000 + rng() % 100000);
          if (model.count(code)) continue;
          r = Row(c, code, name);
          c.AppendRecord(r.data(), {.Reposition = repositions() % 2 == 0});
          model[code] = {name, TOVDBCursor::GetRecordID(c.CurrentRecord())};
          EXPECT_EQ(CodeOf(c, c.CurrentRecord()), code);
          EXPECT_TRUE(HashHolds(c, c.CurrentRecord())) << code;
        } else {
          auto it = model.begin();
          std::advance(it, static_cast<long>(rng() % model.size()));
          ASSERT_TRUE(Find(c, it->first, r));
          if (kind == 1) {
            int32_t code = it->first;
            if (rng() % 2) {
              code = 200000 + static_cast<int32_t>(rng() % 100000);
              if (model.count(code)) continue;
            }
            ASSERT_EQ(c.GetCurrentRecord(r.data(), true), 0);
            c.PutField(1, r.data(), false, false, &code);
            c.PutField(2, r.data(), false, false, name.c_str());
            c.ModifyRecord(r.data());
            const int32_t id = it->second.second;
            model.erase(it);
            model[code] = {name, id};
            EXPECT_EQ(TOVDBCursor::GetRecordID(c.CurrentRecord()), id);
          } else {
            c.DeleteRecord(r.data());
            model.erase(it);
          }
        }
      }
      SCOPED_TRACE("batch " + std::to_string(batch));
      ExpectSoundIndexes(c, static_cast<int32_t>(model.size()));
      std::vector<std::tuple<int32_t, std::string, int32_t>> rows;
      for (const auto& [code, v] : model) rows.emplace_back(code, v.first, v.second);
      std::vector<int32_t> byId, byCode, byName;
      std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return std::get<2>(a) < std::get<2>(b); });
      for (auto& row : rows) byId.push_back(std::get<0>(row));
      for (const auto& [code, v] : model) byCode.push_back(code);
      std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) {
        return std::tie(std::get<1>(a), std::get<2>(a)) < std::tie(std::get<1>(b), std::get<2>(b));
      });
      for (auto& row : rows) byName.push_back(std::get<0>(row));
      EXPECT_EQ(Walk(c, 0), byId);
      EXPECT_EQ(Walk(c, 1), byCode);
      EXPECT_EQ(Walk(c, 2), byName);
      EXPECT_EQ(HashWalk(c).Wrong, 0);
    }
    cursors_.clear();
    // What was written is what a new cursor finds.
    TOVDBCursor& again = Open();
    ExpectSoundIndexes(again, static_cast<int32_t>(model.size()));
    EXPECT_EQ(HashWalk(again).Wrong, 0);
    cursors_.clear();
  }
}

// The key upkeep of a cursor keeps the indexes it loaded for its next change:
// an index added, dropped or defined anew between its changes takes the keys
// of its own columns, and every other index keeps its order.
TEST_F(CursorChangesTest, IndexesAddedDroppedOrDefinedAnewBetweenChangesTakeTheirOwnKeys) {
  struct TIndex {
    int16_t Column;  // 1 Code, 2 Name, 3 Tag
    bool Unique;
  };
  struct TCase {
    const char* What;
    std::function<void(TOVDBCursor&)> Alter;
    std::vector<TIndex> Secondary;  // after the change
  };
  const std::vector<TCase> cases = {
      {"added", [](TOVDBCursor& c) { c.AddIndex(IndexOn("ByTag", {3}, false), false); },
       {{1, true}, {2, false}, {3, false}}},
      {"the last dropped", [](TOVDBCursor& c) { c.DeleteIndex("ByName"); }, {{1, true}}},
      {"the first dropped", [](TOVDBCursor& c) { c.DeleteIndex("ByCode"); }, {{2, false}}},
      {"dropped, another in its place",
       [](TOVDBCursor& c) {
         c.DeleteIndex("ByName");
         c.AddIndex(IndexOn("ByTag", {3}, false), false);
       },
       {{1, true}, {3, false}}},
      {"defined anew under its name",
       [](TOVDBCursor& c) {
         c.DeleteIndex("ByName");
         c.AddIndex(IndexOn("ByName", {3, 2}, true), false);
       },
       {{1, true}, {3, true}}},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.What);
    cursors_.clear();
    std::filesystem::remove(Path("jobs.dat"));
    std::filesystem::remove(Path("jobs.idx"));
    MakeJobs(1024, test::Columns({{"Code", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 20}, {"Tag", FIELD_INTEGER, 0}}));
    TOVDBCursor& c = Open("jobs", 0, true);
    struct TModel {
      int32_t Code, Tag, Id;
      std::string Name;
    };
    std::vector<TModel> model;
    const auto append = [&](int32_t code) {
      const std::string name = "N" + std::to_string(code * 13 % 97);
      const int32_t tag = code * 37 % 1000;
      std::vector<uint8_t> r = Row(c, code, name);
      c.PutField(3, r.data(), false, false, &tag);
      c.AppendRecord(r.data());
      model.push_back({code, tag, TOVDBCursor::GetRecordID(c.CurrentRecord()), name});
    };
    for (int32_t code = 1; code <= 30; ++code) append(code);
    k.Alter(c);
    for (int32_t code = 31; code <= 60; ++code) append(code);
    ASSERT_EQ(c.GetSecondaryIndexCount(), static_cast<int>(k.Secondary.size()));
    const auto order = [&](std::vector<TModel> rows, int16_t column) {
      std::sort(rows.begin(), rows.end(), [&](const TModel& a, const TModel& b) {
        if (column == 1) return a.Code < b.Code;
        if (column == 2) return std::tie(a.Name, a.Id) < std::tie(b.Name, b.Id);
        return std::tie(a.Tag, a.Id) < std::tie(b.Tag, b.Id);
      });
      std::vector<int32_t> codes;
      for (const TModel& row : rows) codes.push_back(row.Code);
      return codes;
    };
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass == 0 ? "the same cursor" : "reopened");
      TOVDBCursor& w = pass == 0 ? c : Open();
      ExpectSoundIndexes(w, static_cast<int32_t>(model.size()));
      std::vector<int32_t> byId;
      for (const TModel& row : model) byId.push_back(row.Code);
      EXPECT_EQ(Walk(w, 0), byId);
      for (size_t i = 0; i < k.Secondary.size(); ++i) {
        SCOPED_TRACE("index " + std::to_string(i + 1));
        EXPECT_EQ(Walk(w, static_cast<int>(i + 1)), order(model, k.Secondary[i].Column));
      }
      if (pass == 0) cursors_.clear();
    }
  }
  cursors_.clear();
}

TEST_F(CursorChangesTest, AppendsReuseFreedSlotsAndHandTheNumberBack) {
  MakeJobs();
  TOVDBCursor& c = Open();
  std::vector<uint8_t> r;
  for (int32_t code : {1, 2, 3}) {
    r = Row(c, code, "N");
    c.AppendRecord(r.data());
    EXPECT_EQ(TOVDBCursor::GetSlotLink(r.data()), code);
  }
  ASSERT_TRUE(Find(c, 2, r));
  c.DeleteRecord(r.data());
  EXPECT_EQ(c.GetFreeSlotHead(), 2);
  r = Row(c, 9, "N");
  c.AppendRecord(r.data());
  EXPECT_EQ(TOVDBCursor::GetSlotLink(r.data()), 2);
  EXPECT_EQ(c.GetPhysicalRecordCount(), 3);
  EXPECT_EQ(c.GetFreeSlotHead(), 4);
  EXPECT_EQ(Walk(c, 1), (std::vector<int32_t>{1, 3, 9}));
  // The cursor's own changes are not taken for another session's.
  EXPECT_FALSE(c.HasTableChanged());
  // In physical order the set follows the changes: slot 2 now holds 9.
  c.SwitchToIndexNumber(kPhysicalOrder);
  EXPECT_EQ(Walk(c, kPhysicalOrder), (std::vector<int32_t>{1, 9, 3}));
  c.SetToBegin();
  ASSERT_EQ(c.GetNextRecord(r.data()), 0);
  c.DeleteRecord(r.data());
  r = Row(c, 4, "N");
  c.AppendRecord(r.data());
  EXPECT_EQ(c.GetRecordCount(), 3);
  EXPECT_EQ(CodeOf(c, c.CurrentRecord()), 4);
  EXPECT_EQ(Walk(c, kPhysicalOrder), (std::vector<int32_t>{4, 9, 3}));
  r = Row(c, 5, "N");
  c.AppendRecord(r.data());
  EXPECT_EQ(Walk(c, kPhysicalOrder), (std::vector<int32_t>{4, 9, 3, 5}));
  ExpectSoundIndexes(c, 4);
}

// The physical order's record set is every live slot, whether the slot is
// on disk or only in the cache (an exclusive table writes at close), and in shared mode what another session changed
// since. The table's long rows span several read windows; each set is held
// against the codes the unique index walks to.
TEST_F(CursorChangesTest, ThePhysicalOrderHoldsTheLiveSlotsCachedWrittenOrChangedByAnother) {
  MakeJobs(1024, test::Columns({{"Code", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 20}, {"Note", FIELD_STRING, 240}}));
  auto sorted = [](std::vector<int32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  std::set<int32_t> model;
  std::vector<uint8_t> r;
  // Deletes the rows first, first + step, ... up to 400 that are there (found
  // through ByCode); appends the codes first..last.
  auto remove = [&](TOVDBCursor& c, int32_t first, int32_t step) {
    c.SwitchToIndexNumber(1);
    for (int32_t code = first; code <= 400; code += step) {
      if (!model.count(code)) continue;
      const std::vector<uint8_t> probe = Row(c, code, "");
      r.assign(c.GetRecordSize(), 0);
      ASSERT_TRUE(c.FindKey(false, probe.data(), r.data(), 0, false, 0)) << code;
      c.DeleteRecord(r.data());
      model.erase(code);
    }
  };
  auto append = [&](TOVDBCursor& c, int32_t first, int32_t last) {
    for (int32_t code = first; code <= last; ++code) {
      r = Row(c, code, "N" + std::to_string(code));
      c.AppendRecord(r.data());
      model.insert(code);
    }
  };
  {
    TOVDBCursor& a = Open("jobs", 0, true);
    append(a, 1, 400);
    // Every seventh deleted, then appends into some of the freed slots.
    remove(a, 7, 7);
    append(a, 5001, 5020);
    const std::vector<int32_t> live(model.begin(), model.end());
    a.SwitchToIndexNumber(kPhysicalOrder);
    EXPECT_EQ(a.GetRecordCount(), static_cast<int32_t>(live.size()));
    EXPECT_EQ(sorted(Walk(a, kPhysicalOrder)), live);
    EXPECT_EQ(Walk(a, 1), live);
    cursors_.clear();
  }
  TOVDBCursor& b = Open("jobs", 0);
  const std::vector<int32_t> before(model.begin(), model.end());
  ASSERT_EQ(sorted(Walk(b, kPhysicalOrder)), before);
  // Another session deletes and appends; b's set is built again on its
  // next switch to physical order.
  TOVDBCursor& other = Open("jobs", 1);
  remove(other, 2, 30);
  append(other, 7001, 7005);
  const std::vector<int32_t> after(model.begin(), model.end());
  b.SwitchToIndexNumber(1);
  b.SwitchToIndexNumber(kPhysicalOrder);
  EXPECT_EQ(b.GetRecordCount(), static_cast<int32_t>(after.size()));
  EXPECT_EQ(sorted(Walk(b, kPhysicalOrder)), after);
}

// Physical order reads its record set when a walk first needs it, not at
// the switch: what happened in between (deletes and appends through another
// cursor of the session or another session, the walker's own append, a
// filter that counted and was dropped, a first slot freed) is in the walk,
// and the record numbers count the live slots.
TEST_F(CursorChangesTest, ThePhysicalOrdersSetIsTheTableAsItIsWhenFirstWalked) {
  struct TCase {
    const char* what;
    bool otherSession;  // the changes made through another session, else
                        // through another cursor of the walker's
    bool countFirst;    // a filter counts and is dropped before the changes
    bool freeFirstSlot;
  };
  const TCase cases[] = {
      {"the session's changes", false, false, false},
      {"another session's changes", true, false, false},
      {"the session's changes after a count", false, true, false},
      {"another session's changes after a count", true, true, true},
      {"first slot freed by the session", false, false, true},
      {"first slot freed by another session", true, false, true},
  };
  int table = 0;
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = "walk" + std::to_string(++table);
    test::CreateTable(Db(), name, test::Columns({{"Code", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 20}}));
    std::set<int32_t> model;
    std::vector<uint8_t> r;
    {
      TOVDBCursor& fill = Open(name.c_str(), 0);
      for (int32_t code = 1; code <= 60; ++code) {
        r = Row(fill, code, "N");
        fill.AppendRecord(r.data());
        model.insert(code);
      }
    }
    TOVDBCursor& walker = Open(name.c_str(), 0);
    walker.SwitchToIndexNumber(kPhysicalOrder);
    if (k.countFirst) {
      const int32_t h = walker.AddFilter(nullptr, "Code > 40", false, false, true, false);
      walker.ActivateFilter(h);
      EXPECT_EQ(walker.GetRecordCount(), 20);
      walker.DropFilter(h);
    }
    TOVDBCursor& changer = Open(name.c_str(), k.otherSession ? 1 : 0);
    // Deletes slot 1 (code 1) when asked and every code divisible by 7,
    // then appends 101..105 (into freed slots first).
    changer.SwitchToIndexNumber(kPhysicalOrder);
    r.assign(changer.GetRecordSize(), 0);
    changer.SetToBegin();
    while (changer.GetNextRecord(r.data()) == 0) {
      const int32_t code = CodeOf(changer, r.data());
      if ((code == 1 && k.freeFirstSlot) || code % 7 == 0) {
        changer.DeleteRecord(r.data());
        model.erase(code);
      }
    }
    for (int32_t code = 101; code <= 105; ++code) {
      r = Row(changer, code, "N");
      changer.AppendRecord(r.data());
      model.insert(code);
    }
    if (k.otherSession) walker.Refresh();
    r = Row(walker, 201, "N");
    walker.AppendRecord(r.data());
    model.insert(201);
    EXPECT_EQ(walker.GetRecordCount(), static_cast<int32_t>(model.size()));
    // The first slot's bookmark, the slot freed or not, and its record number.
    const int32_t slot = 1;
    uint8_t bookmark[4];
    std::memcpy(bookmark, &slot, 4);
    walker.SetToBookmark(bookmark, true);
    ASSERT_EQ(walker.GetCurrentRecord(r.data()), 0);
    const int32_t first = CodeOf(walker, r.data());
    if (k.freeFirstSlot)
      EXPECT_NE(first, 1);
    else
      EXPECT_EQ(first, 1);
    EXPECT_EQ(walker.GetRecordNumber(), 1);
    std::vector<int32_t> walked;
    walker.SetToBegin();
    while (walker.GetNextRecord(r.data()) == 0 && walked.size() <= model.size()) {
      walked.push_back(CodeOf(walker, r.data()));
      EXPECT_EQ(walker.GetRecordNumber(), static_cast<int32_t>(walked.size()));
    }
    ASSERT_FALSE(walked.empty());
    EXPECT_EQ(walked.front(), first);
    std::sort(walked.begin(), walked.end());
    EXPECT_EQ(walked, std::vector<int32_t>(model.begin(), model.end()));
    cursors_.clear();
  }
}

// A filter scan reads runs of records from a window: records changed,
// deleted or appended in the cache and not yet written, or written by
// another session, are tested as they are now, by the integer bound on
// the bytes and by a callback alike. Each count and walk is held against a
// model of the codes.
TEST_F(CursorChangesTest, FilterScansTestCachedAndOthersChangesAsTheyAreNow) {
  // Long rows: the table spans several read windows.
  test::CreateTable(Db(), "scan",
                    test::Columns({{"Code", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 20}, {"Note", FIELD_STRING, 240}}));
  std::map<int32_t, int32_t> model;  // slot -> code
  std::vector<uint8_t> r;
  {
    TOVDBCursor& fill = Open("scan", 0, true);
    for (int32_t code = 1; code <= 700; ++code) {
      r = Row(fill, code, "N");
      fill.AppendRecord(r.data());
      model[code] = code;
    }
    cursors_.clear();
  }
  // Slot by slot: a new code, or 0 to delete.
  const auto change = [&](TOVDBCursor& c, int32_t slot, int32_t code) {
    c.SwitchToIndexNumber(kPhysicalOrder);
    uint8_t bookmark[4];
    std::memcpy(bookmark, &slot, 4);
    ASSERT_TRUE(c.SetToBookmark(bookmark, false));
    std::vector<uint8_t> row(c.GetRecordSize());
    ASSERT_EQ(c.GetCurrentRecord(row.data()), 0);
    if (code == 0) {
      c.DeleteRecord(row.data());
      model.erase(slot);
      return;
    }
    c.PutField(1, row.data(), false, false, &code);
    c.ModifyRecord(row.data());
    model[slot] = code;
  };
  const auto expectFilters = [&](TOVDBCursor& c, int32_t above) {
    SCOPED_TRACE("Code > " + std::to_string(above));
    std::vector<int32_t> expected;
    for (const auto& [slot, code] : model)
      if (code > above) expected.push_back(code);
    std::sort(expected.begin(), expected.end());
    for (const bool callback : {false, true}) {
      SCOPED_TRACE(callback ? "callback" : "bound");
      c.SwitchToIndexNumber(kPhysicalOrder);
      const int32_t h = callback ? c.AddFilter(nullptr, {}, false, false, true, false,
                                               [&](void*, TOVDBCursor& x, uint16_t, int32_t, const uint8_t* record) {
                                                 return CodeOf(x, record) > above;
                                               })
                                 : c.AddFilter(nullptr, "Code > " + std::to_string(above), false, false, true, false);
      c.ActivateFilter(h);
      EXPECT_EQ(c.GetRecordCount(), static_cast<int32_t>(expected.size()));
      std::vector<int32_t> walked;
      std::vector<uint8_t> row(c.GetRecordSize());
      c.SetToBegin();
      while (c.GetNextRecord(row.data()) == 0 && walked.size() <= 1000) walked.push_back(CodeOf(c, row.data()));
      std::sort(walked.begin(), walked.end());
      EXPECT_EQ(walked, expected);
      c.DropFilter(h);
    }
  };
  // In the cache of an exclusive cursor (written at its close): changes
  // spread over several windows, deletes, appends into freed slots and past
  // the end.
  TOVDBCursor& own = Open("scan", 0, true);
  for (int32_t slot : {3, 240, 241, 699}) change(own, slot, 5000 + slot);
  for (int32_t slot : {10, 11, 450, 700}) change(own, slot, 0);
  for (int32_t code : {7001, 7002, 7003, 7004, 7005}) {
    r = Row(own, code, "N");
    own.AppendRecord(r.data());
    model[TOVDBCursor::GetSlotLink(r.data())] = code;
  }
  for (const int32_t above : {0, 350, 4000}) expectFilters(own, above);
  cursors_.clear();
  // Shared: written by another session, seen after a refresh.
  TOVDBCursor& shared = Open("scan", 0);
  for (const int32_t above : {0, 4000}) expectFilters(shared, above);
  TOVDBCursor& other = Open("scan", 1);
  for (int32_t slot : {4, 242, 500}) change(other, slot, 9000 + slot);
  change(other, 5, 0);
  shared.Refresh();
  for (const int32_t above : {0, 350, 8000}) expectFilters(shared, above);
}

// Records the cache holds unchanged when a filter scan of a shared table
// reads their window, changed in the session's transaction (nothing is
// written): by the filter's callback ahead of the scan, in the window it is
// reading, and after the scan, among the few passing records it kept for the
// walk. Each is tested and walked as changed.
TEST_F(CursorChangesTest, AFilterScanAndItsWalkSeeCachedRecordsChangedDuringAndAfterTheScan) {
  test::CreateTable(Db(), "scan",
                    test::Columns({{"Code", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 20}, {"Note", FIELD_STRING, 240}}));
  {
    TOVDBCursor& fill = Open("scan", 0, true);
    for (int32_t code = 1; code <= 300; ++code) {
      std::vector<uint8_t> r = Row(fill, code, "N");
      fill.AppendRecord(r.data());
    }
  }
  // The scan keeps its read access throughout: runs as long as its windows.
  engine_.Settings.TableMaxReadLockCount = 1;
  const TTwoSessions two(*this);
  TOVDBDatabaseManager& db = two.Mine();
  TOVDBCursor scan(db), writer(db);
  OpenEach({&scan, &writer}, "scan", kPhysicalOrder);
  std::vector<uint8_t> row(writer.GetRecordSize());
  const auto change = [&](int32_t slot, int32_t code) {
    uint8_t bookmark[4];
    std::memcpy(bookmark, &slot, 4);
    ASSERT_TRUE(writer.SetToBookmark(bookmark, false));
    ASSERT_EQ(writer.GetCurrentRecord(row.data()), 0);
    writer.PutField(1, row.data(), false, false, &code);
    writer.ModifyRecord(row.data());
  };
  // Codes 28 to 32 and those above 5000 pass.
  struct TCase {
    const char* what;
    int32_t during;  // the slot the callback gives code 500 at record 10, or 0
    int32_t after;   // the slot given code 9001 after the scan, or 0
    int32_t count;
    std::vector<int32_t> walked;
  };
  for (const TCase& k : {TCase{"ahead of the scan", 30, 0, 4, {28, 29, 31, 32}},
                         TCase{"after the scan", 0, 29, 5, {28, 9001, 30, 31, 32}}}) {
    SCOPED_TRACE(k.what);
    db.StartTransaction(false, nullptr);
    // Slots 29 and 30 enter the cache unchanged: reads backwards go through them.
    uint8_t bookmark[4];
    const int32_t from = 31;
    std::memcpy(bookmark, &from, 4);
    ASSERT_TRUE(writer.SetToBookmark(bookmark, false));
    for (const int32_t code : {30, 29}) {
      ASSERT_EQ(writer.GetPriorRecord(row.data()), 0);
      ASSERT_EQ(CodeOf(writer, row.data()), code);
    }
    int changes = 0;
    const int32_t h = scan.AddFilter(nullptr, {}, false, false, true, false,
                                     [&](void*, TOVDBCursor& x, uint16_t, int32_t number, const uint8_t* record) {
                                       if (k.during && number == 10 && changes++ == 0) change(k.during, 500);
                                       const int32_t code = CodeOf(x, record);
                                       return (code >= 28 && code <= 32) || code > 5000;
                                     });
    scan.ActivateFilter(h);
    EXPECT_EQ(scan.GetRecordCount(), k.count);
    if (k.after) change(k.after, 9001);
    std::vector<int32_t> walked;
    scan.SetToBegin();
    while (scan.GetNextRecord(row.data()) == 0 && walked.size() <= 10) walked.push_back(CodeOf(scan, row.data()));
    EXPECT_EQ(walked, k.walked);
    scan.DropFilter(h);
    db.Rollback(false);
  }
}

// A change refused by a check leaves the three files byte for byte as they
// were and the free chain where it was.
TEST_F(CursorChangesTest, RejectedChangesLeaveTheFilesAsTheyWere) {
  auto fields = test::Columns({{"Code", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 20}, {"Grade", FIELD_STRING, 4}});
  SetShortText(fields[0].MaxValue, 100, "1000");
  fields[1].Required = 1;
  SetShortText(fields[2].MinValue, 100, "B");
  MakeJobs(1024, fields);
  TOVDBCursor& c = Open();
  TOVDBCursor& other = Open("jobs", 1);
  std::vector<uint8_t> r;
  for (int32_t code : {1, 2, 3}) {
    r = Row(c, code, "N");
    c.PutField(3, r.data(), false, false, "C");
    c.AppendRecord(r.data());
  }
  ASSERT_TRUE(Find(c, 3, r));
  c.DeleteRecord(r.data());
  Db().lockProtocol = lpOptimistic;

  struct TCase {
    const char* name;
    uint16_t code;
    std::function<void()> prepare;
    std::function<void()> change;
  };
  auto fresh = [&](int32_t code, const char* name, const char* grade) {
    r = Row(c, code, name);
    c.PutField(3, r.data(), grade == nullptr, false, grade);
  };
  auto edit = [&] {
    ASSERT_TRUE(Find(c, 1, r));
    ASSERT_EQ(c.GetCurrentRecord(r.data(), true), 0);
  };
  const int32_t two = 2;
  const std::vector<TCase> cases = {
      {"duplicate unique key", OVDB_KEYVIOL, [&] { fresh(2, "N", "C"); }, [&] { c.AppendRecord(r.data()); }},
      {"duplicate even when the caller skips the check", OVDB_KEYVIOL, [&] { fresh(2, "N", "C"); },
       [&] { c.AppendRecord(r.data(), {.SkipUniqueCheck = true}); }},
      {"required column null", OVDB_REQDERR, [&] { fresh(5, "", "C"); }, [&] { c.AppendRecord(r.data()); }},
      {"below the minimum", OVDB_MINVALERR, [&] { fresh(5, "N", "A"); }, [&] { c.AppendRecord(r.data()); }},
      {"null text below a minimum", OVDB_MINVALERR, [&] { fresh(5, "N", nullptr); },
       [&] { c.AppendRecord(r.data()); }},
      {"above the maximum", OVDB_MAXVALERR, [&] { fresh(1001, "N", "C"); }, [&] { c.AppendRecord(r.data()); }},
      {"modify onto another row's key", OVDB_KEYVIOL, edit,
       [&] {
         c.PutField(1, r.data(), false, false, &two);
         c.ModifyRecord(r.data());
       }},
      {"modify above the maximum", OVDB_MAXVALERR, edit,
       [&] {
         const int32_t big = 5000;
         c.PutField(1, r.data(), false, false, &big);
         c.ModifyRecord(r.data());
       }},
      {"modify of a row another session changed", OVDB_KEYORRECDELETED,
       [&] {
         edit();
         std::vector<uint8_t> o;
         ASSERT_TRUE(Find(other, 1, o));
         ASSERT_EQ(other.GetCurrentRecord(o.data(), true), 0);
         other.PutField(2, o.data(), false, false, "OTHER");
         other.ModifyRecord(o.data());
       },
       [&] { c.ModifyRecord(r.data()); }},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.name);
    k.prepare();
    const std::string dat = test::ReadFile(Path("jobs.dat")), idx = test::ReadFile(Path("jobs.idx"));
    const int32_t head = c.GetFreeSlotHead();
    EXPECT_EQ(ErrorOf(k.change), k.code);
    EXPECT_EQ(test::ReadFile(Path("jobs.dat")) == dat, true);
    EXPECT_EQ(test::ReadFile(Path("jobs.idx")) == idx, true);
    EXPECT_EQ(c.GetFreeSlotHead(), head);
    EXPECT_EQ(c.GetTotalRecordCount(), 2);
    c.CancelRecord();
  }
  ExpectSoundIndexes(c, 2);
}

TEST_F(CursorChangesTest, ARowChangedByAnotherSessionIsRefusedWith8708) {
  MakeJobs();
  TOVDBCursor& a = Open("jobs", 0);
  TOVDBCursor& b = Open("jobs", 1);
  std::vector<uint8_t> r = Row(a, 1, "FIRST");
  a.AppendRecord(r.data());
  std::vector<uint8_t> ra, rb;
  for (const TOVDBLockProtocol protocol : {lpPessimistic, lpOptimistic}) {
    SCOPED_TRACE(protocol == lpPessimistic ? "pessimistic" : "optimistic");
    Db(0).lockProtocol = Db(1).lockProtocol = protocol;
    ASSERT_TRUE(Find(a, 1, ra));
    ASSERT_TRUE(Find(b, 1, rb));
    if (protocol == lpOptimistic) {
      ASSERT_EQ(a.GetCurrentRecord(ra.data(), true), 0);
    }
    // The other session changes the row.
    ASSERT_EQ(b.GetCurrentRecord(rb.data(), true), 0);
    b.PutField(2, rb.data(), false, false, protocol == lpPessimistic ? "BY B" : "BY B AGAIN");
    b.ModifyRecord(rb.data());
    a.PutField(2, ra.data(), false, false, "BY A");
    if (protocol == lpPessimistic) {
      EXPECT_EQ(ErrorOf([&] { a.GetCurrentRecord(ra.data(), true); }), OVDB_KEYORRECDELETED);
      // The lock taken in the refused call was given back.
      EXPECT_FALSE(a.TableManager()->IsRecordLocked(1));
      // B's buffer still holds the row before its own change: refused too.
      EXPECT_EQ(ErrorOf([&] { b.GetCurrentRecord(rb.data(), true); }), OVDB_KEYORRECDELETED);
      ASSERT_EQ(b.GetCurrentRecord(rb.data()), 0);
      ASSERT_EQ(b.GetCurrentRecord(rb.data(), true), 0);
      b.CancelRecord();
    } else {
      EXPECT_EQ(ErrorOf([&] { a.ModifyRecord(ra.data()); }), OVDB_KEYORRECDELETED);
      a.CancelRecord();
    }
    // Read again, the row can be changed.
    ASSERT_TRUE(Find(a, 1, ra));
    ASSERT_EQ(a.GetCurrentRecord(ra.data(), true), 0);
    a.PutField(2, ra.data(), false, false, "BY A");
    a.ModifyRecord(ra.data());
    ASSERT_TRUE(Find(b, 1, rb));
    char name[21] = {};
    bool isNull = true;
    b.GetField(2, rb.data(), isNull, name);
    EXPECT_STREQ(name, "BY A");
  }
  // A row deleted by the other session: its delete is refused too.
  ASSERT_TRUE(Find(a, 1, ra));
  ASSERT_TRUE(Find(b, 1, rb));
  b.DeleteRecord(rb.data());
  EXPECT_EQ(ErrorOf([&] { a.DeleteRecord(ra.data()); }), OVDB_KEYORRECDELETED);
  // Deleting the only record leaves no current record; again: 8708.
  EXPECT_TRUE(b.BOF() && b.EOF_());
  EXPECT_EQ(ErrorOf([&] { b.DeleteRecord(rb.data()); }), OVDB_KEYORRECDELETED);
}

TEST_F(CursorChangesTest, AppendsFromTwoSessionsLoseNoRow) {
  MakeJobs();
  TOVDBCursor& a = Open("jobs", 0);
  TOVDBCursor& b = Open("jobs", 1);
  std::vector<uint8_t> r;
  for (int32_t i = 1; i <= 60; ++i) {
    TOVDBCursor& c = i % 2 ? a : b;
    r = Row(c, i, i % 3 ? "X" : "Y");
    c.AppendRecord(r.data());
  }
  std::vector<int32_t> all(60);
  for (int32_t i = 0; i < 60; ++i) all[static_cast<size_t>(i)] = i + 1;
  EXPECT_EQ(Walk(a, 1), all);
  EXPECT_EQ(Walk(b, 1), all);
  ExpectSoundIndexes(b, 60);
}

// A reader at BOF (EOF) whose next read finds another session's change
// still starts from its end: the next record is the first (the prior one
// the last) of the table as it is now. The change is seen at the read's
// change check (strict detection: every read); in the filter cases the
// record the cursor stood on at its end does not pass, nor in physical
// order is any end flag re-found.
TEST_F(CursorChangesTest, ACursorAtAnEndStaysThereWhenAnotherSessionChangesTheTable) {
  struct TCase {
    int Index;
    const char* Filter;
    bool AtEnd;
    int32_t Appended;
    int32_t Expected;
  };
  const TCase cases[] = {
      {1, nullptr, false, 0, 0},      {1, "Code > 2", false, 0, 3},   {kPhysicalOrder, nullptr, false, 0, 1},
      {kPhysicalOrder, "Code > 2", false, 0, 3}, {1, nullptr, true, 7, 7},     {1, "Code < 5", true, 7, 4},
      {kPhysicalOrder, nullptr, true, 7, 7},     {kPhysicalOrder, "Code < 5", true, 9, 4},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(std::to_string(k.Index) + " " + (k.Filter ? k.Filter : "-") + (k.AtEnd ? " end" : " begin"));
    TearDown();
    MakeJobs();
    TOVDBCursor& writer = Open("jobs", 1);
    std::vector<uint8_t> r;
    for (int32_t code = 1; code <= 6; ++code) {
      r = Row(writer, code, "N");
      writer.AppendRecord(r.data());
    }
    Db(0).Files().settings.StrictChangeDetection = true;
    TOVDBCursor& reader = Open("jobs", 0);
    reader.SwitchToIndexNumber(k.Index);
    if (k.Filter) reader.ActivateFilter(reader.AddFilter(nullptr, k.Filter, false, false, true, false));
    if (k.AtEnd)
      reader.SetToEnd();
    else
      reader.SetToBegin();
    r = Row(writer, k.Appended, "N");
    writer.AppendRecord(r.data());
    r.assign(reader.GetRecordSize(), 0);
    ASSERT_EQ(k.AtEnd ? reader.GetPriorRecord(r.data()) : reader.GetNextRecord(r.data()), 0);
    EXPECT_EQ(CodeOf(reader, r.data()), k.Expected);
  }
}

// A range that starts on the first key of a leaf, read by a session whose
// index pages are cached from before another session split the leaf before
// it. Without strict detection the change is seen at the first cache miss
// (the record's read), after the descent copied the old leaf: the step back
// across the leaf boundary must not take the changed links for a damaged
// file, and the range holds its rows.
TEST_F(CursorChangesTest, ARangeOnALeafBoundaryIsReadAfterAnotherSessionSplitTheLeafBefore) {
  MakeJobs();
  TOVDBCursor& writer = Open("jobs", 1);
  std::vector<uint8_t> r;
  for (int32_t code = 2; code <= 500; code += 2) {
    r = Row(writer, code, "N");
    writer.AppendRecord(r.data());
  }
  TOVDBCursor& reader = Open("jobs", 0);
  reader.SwitchToIndexNumber(1);
  // Every index page in the reader's cache, no record.
  TOVDBIndexTree& tree = reader.Tree();
  ASSERT_TRUE(tree.VerifySubtree(tree.GetRootPageNumber(), nullptr, 250));
  // The first codes of the third leaf and of the one before it (records
  // were appended in code order: code = 2 * record number).
  TOVDBPage* page = nullptr;
  ASSERT_TRUE(tree.GetIndexPage(tree.GetRootPageNumber(), page));
  ASSERT_TRUE(page->IsBranch());
  ASSERT_GE(page->KeyCount(), 3);
  const int32_t priorLeaf = page->GetKeyPointer(2), leaf = page->GetKeyPointer(3);
  tree.ReleaseIndexPage(page);
  ASSERT_TRUE(tree.GetIndexPage(priorLeaf, page));
  ASSERT_FALSE(page->IsBranch());
  const int32_t priorFirst = 2 * page->GetKeyPointer(1);
  tree.ReleaseIndexPage(page);
  ASSERT_TRUE(tree.GetIndexPage(leaf, page));
  const int32_t first = 2 * page->GetKeyPointer(1);
  tree.ReleaseIndexPage(page);
  // The misses' read lock ends.
  reader.Refresh();
  const std::vector<uint8_t> low = Row(reader, first, "N"), high = Row(reader, first + 10, "N");
  reader.SetRange(false, low.data(), 1, high.data(), 1);
  // The other session fills the leaf before: it splits.
  for (int32_t code = priorFirst + 1; code < first; code += 2) {
    r = Row(writer, code, "N");
    writer.AppendRecord(r.data());
  }
  // The range's first record is not in the reader's cache (as one read
  // only by the other session): its read is the first miss.
  TOVDBTableManager& table = Db(0).OpenTable("jobs", "jobs", false, true, false, false, false);
  table.DataFile().DropAllBuffers();
  Db(0).CloseTable(table, false, true);
  reader.SetToBegin();
  std::vector<int32_t> seen;
  r.assign(reader.GetRecordSize(), 0);
  while (reader.GetNextRecord(r.data()) == 0) seen.push_back(CodeOf(reader, r.data()));
  EXPECT_EQ(seen, (std::vector<int32_t>{first, first + 2, first + 4, first + 6, first + 8, first + 10}));
}

// The error hook's three answers, after a record lock that another session
// holds on the slot the append takes.
TEST_F(CursorChangesTest, TheErrorHookFailsAbortsOrRetriesFromTheFirstStep) {
  MakeJobs();
  TOVDBCursor& a = Open("jobs", 0);
  TOVDBCursor& b = Open("jobs", 1);
  struct TCase {
    uint8_t action;
    bool appended;
    bool quiet;
  };
  int32_t code = 0;
  for (const TCase k : {TCase{daFail, false, false}, TCase{daAbort, false, true}, TCase{daRetry, true, false}}) {
    SCOPED_TRACE(static_cast<int>(k.action));
    int before = 0, after = 0, errors = 0;
    uint16_t seen = 0;
    engine_.Hooks.RecordTrigger = [&](int kind, TOVDBSessionManager*, const void*, void*, int32_t n, TOVDBCursor*,
                                      TOVDBDatabaseManager*) {
      if (kind == TRIGGER_BEFORE_INSERT) {
        ++before;
        EXPECT_EQ(n, -1);
      }
      if (kind == TRIGGER_AFTER_INSERT) ++after;
    };
    engine_.Hooks.RecordError = [&](int kind, TOVDBSessionManager*, uint8_t& action, const std::exception& e, void*,
                                    int32_t n, TOVDBCursor*, TOVDBDatabaseManager*) {
      ++errors;
      EXPECT_EQ(kind, RECORD_ERROR_INSERT);
      EXPECT_EQ(n, -1);
      if (auto* engineError = dynamic_cast<const EOVDBEngineError*>(&e)) seen = engineError->Code();
      EXPECT_EQ(action, daFail);
      action = k.action;
      b.UnlockRecord(a.GetFreeSlotHead());
    };
    b.LockCurrentRecord(a.GetFreeSlotHead());
    std::vector<uint8_t> r = Row(a, ++code, "N");
    bool quiet = false;
    const uint16_t error = ErrorOf([&] {
      try {
        a.AppendRecord(r.data());
      } catch (const EOVDBAbort&) {
        quiet = true;
      }
    });
    EXPECT_EQ(seen, OVDB_RECLOCKFAILED);
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(before, k.action == daRetry ? 2 : 1);
    EXPECT_EQ(after, k.appended ? 1 : 0);
    EXPECT_EQ(quiet, k.quiet);
    EXPECT_EQ(error, k.action == daFail ? OVDB_RECLOCKFAILED : 0);
    EXPECT_EQ(a.GetTotalRecordCount(), k.appended ? 1 : 0);
  }
  // No-triggers: neither hook is called.
  int calls = 0;
  engine_.Hooks.RecordTrigger = [&](int, TOVDBSessionManager*, const void*, void*, int32_t, TOVDBCursor*,
                                    TOVDBDatabaseManager*) { ++calls; };
  a.NoTriggers = true;
  std::vector<uint8_t> r = Row(a, 99, "N");
  a.AppendRecord(r.data());
  EXPECT_EQ(calls, 0);
}

TEST_F(CursorChangesTest, TriggersSeeTheBeforeImageAndTheNewRow) {
  MakeJobs();
  TOVDBCursor& c = Open();
  std::vector<std::tuple<int, int32_t, int32_t, int32_t>> seen;  // kind, number, before code, record code
  engine_.Hooks.RecordTrigger = [&](int kind, TOVDBSessionManager*, const void* before, void* record, int32_t n,
                                    TOVDBCursor* cursor, TOVDBDatabaseManager*) {
    EXPECT_EQ(cursor, &c);
    seen.emplace_back(kind, n, CodeOf(c, static_cast<const uint8_t*>(before)),
                      CodeOf(c, static_cast<const uint8_t*>(record)));
  };
  std::vector<uint8_t> r = Row(c, 5, "N");
  c.AppendRecord(r.data());
  ASSERT_EQ(c.GetCurrentRecord(r.data()), 0);
  ASSERT_EQ(c.GetCurrentRecord(r.data(), true), 0);
  const int32_t six = 6;
  c.PutField(1, r.data(), false, false, &six);
  c.ModifyRecord(r.data());
  ASSERT_EQ(c.GetCurrentRecord(r.data()), 0);
  c.DeleteRecord(r.data());
  const std::vector<std::tuple<int, int32_t, int32_t, int32_t>> expected = {
      {TRIGGER_BEFORE_INSERT, -1, 0, 5}, {TRIGGER_AFTER_INSERT, 1, 0, 5}, {TRIGGER_BEFORE_UPDATE, 1, 5, 6},
      {TRIGGER_AFTER_UPDATE, 1, 5, 6},   {TRIGGER_BEFORE_DELETE, 1, 6, 6}, {TRIGGER_AFTER_DELETE, 1, 6, 0},
  };
  EXPECT_EQ(seen, expected);
}

TEST_F(CursorChangesTest, ReadOnlyCursorsAndCancelledEdits) {
  MakeJobs();
  TOVDBCursor& c = Open();
  std::vector<uint8_t> r = Row(c, 1, "N");
  c.AppendRecord(r.data());
  c.ReadOnly = true;
  EXPECT_EQ(ErrorOf([&] { c.AppendRecord(r.data()); }), OVDB_OSEACCES);
  EXPECT_EQ(ErrorOf([&] { c.ModifyRecord(r.data()); }), OVDB_OSEACCES);
  EXPECT_EQ(ErrorOf([&] { c.DeleteRecord(r.data()); }), OVDB_OSEACCES);
  c.ReadOnly = false;
  // A pessimistic edit holds the record lock until it is cancelled.
  ASSERT_TRUE(Find(c, 1, r));
  ASSERT_EQ(c.GetCurrentRecord(r.data(), true), 0);
  EXPECT_TRUE(c.TableManager()->IsRecordLocked(1));
  TOVDBCursor& other = Open("jobs", 1);
  std::vector<uint8_t> o;
  ASSERT_TRUE(Find(other, 1, o));
  EXPECT_EQ(ErrorOf([&] { other.GetCurrentRecord(o.data(), true); }), OVDB_RECLOCKFAILED);
  c.CancelRecord();
  EXPECT_FALSE(c.TableManager()->IsRecordLocked(1));
  EXPECT_EQ(other.GetCurrentRecord(o.data(), true), 0);
  other.CancelRecord();
  // ModifyRecord without unlock keeps the edit's lock.
  ASSERT_EQ(c.GetCurrentRecord(r.data(), true), 0);
  c.ModifyRecord(r.data(), {.Unlock = false});
  EXPECT_TRUE(c.TableManager()->IsRecordLocked(1));
  c.UnlockRecord(1);
  EXPECT_FALSE(c.TableManager()->IsRecordLocked(1));
}

// BLOB write-back is not built yet: a table with a BLOB column refuses
// every change before anything is written.
TEST_F(CursorChangesTest, TablesWithBlobColumnsAreChangedLikeTheOthers) {
  MakeJobs(1024, test::Columns({{"Code", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 20}, {"Memo", FIELD_BLOB, 0}}));
  TOVDBCursor& c = Open();
  std::vector<uint8_t> r = Row(c, 1, "N");
  c.AppendRecord(r.data());
  EXPECT_EQ(c.GetTotalRecordCount(), 1);
  ASSERT_EQ(c.GetCurrentRecord(r.data()), 0);
  ASSERT_EQ(c.GetCurrentRecord(r.data(), true), 0);
  c.PutField(2, r.data(), false, false, "M");
  c.ModifyRecord(r.data());
  ASSERT_EQ(c.GetCurrentRecord(r.data()), 0);
  c.DeleteRecord(r.data());
  EXPECT_EQ(c.GetTotalRecordCount(), 0);
  EXPECT_EQ(c.OpenBlobCount(), 0);
}

// An unchanged key writes no index page.
TEST_F(CursorChangesTest, AModifyThatKeepsEveryKeyLeavesTheIndexFileAlone) {
  auto fields = test::Columns({{"Code", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 20}, {"Note", FIELD_STRING, 20}});
  MakeJobs(1024, fields);
  TOVDBCursor& c = Open();
  std::vector<uint8_t> r = Row(c, 1, "N");
  c.AppendRecord(r.data());
  const std::string idx = test::ReadFile(Path("jobs.idx")), dat = test::ReadFile(Path("jobs.dat"));
  ASSERT_EQ(c.GetCurrentRecord(r.data()), 0);
  ASSERT_EQ(c.GetCurrentRecord(r.data(), true), 0);
  c.PutField(3, r.data(), false, false, "changed");
  c.ModifyRecord(r.data());
  EXPECT_TRUE(test::ReadFile(Path("jobs.idx")) == idx);
  EXPECT_FALSE(test::ReadFile(Path("jobs.dat")) == dat);
  ExpectSoundIndexes(c, 1);
}

// Fails the first write to one file of the table (by its name) with EIO.
class TRefuseFirstWrite final : public TOVDBFileSyncObserver {
 public:
  explicit TRefuseFirstWrite(std::string name) : name_(std::move(name)) { SetFileSyncObserver(this); }
  ~TRefuseFirstWrite() override { SetFileSyncObserver(nullptr); }
  TRefuseFirstWrite(const TRefuseFirstWrite&) = delete;
  TRefuseFirstWrite& operator=(const TRefuseFirstWrite&) = delete;
  void OnWrite(TOVDBFileHandle, int64_t, int32_t) override {}
  void OnFlush(TOVDBFileHandle, bool) override {}
  void OnDirectorySync(const std::string&) override {}
  bool FailWrite(TOVDBFileHandle h, int64_t, int32_t) override {
    if (refused > 0) return false;
    char target[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(h)).c_str(), target, sizeof target - 1);
    if (n < 0 || std::filesystem::path(std::string(target, static_cast<size_t>(n))).filename() != name_) return false;
    ++refused;
    return true;
  }
  int refused = 0;

 private:
  std::string name_;
};

// Keyed modifies and deletes as the benchmark's callers make them (FindKey,
// then the change): after each, the cursor's current record, its record
// number and its neighbours in the active index are those of the rows left;
// every index walks in the model's order for this cursor, another session
// and another process; a change whose write the file layer refuses leaves
// both files and every view as they were.
TEST_F(CursorChangesTest, KeyedChangesLeaveThePositionAndEveryViewAsTheRowsLeft) {
  auto fields = test::Columns(
      {{"Code", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 20}, {"Note", FIELD_STRING, 20}, {"Rank", FIELD_INTEGER, 0}});
  MakeJobs(1024, fields);
  {
    TOVDBCursor x(Db());
    x.SetTableName("jobs");
    x.Exclusive = true;
    x.Open();
    x.AddIndex(IndexOn("ByNameCode", {2, 1}, false), false);
    x.AddIndex(IndexOn("ByRank", {4}, false), false);
    x.Close(false);
  }
  TOVDBCursor& c = Open();
  TOVDBCursor& other = Open("jobs", 1);
  struct TModelRow {
    std::string Name;
    int32_t Id;
    std::optional<int32_t> Rank;
  };
  std::map<int32_t, TModelRow> model;
  std::vector<uint8_t> r;
  constexpr int32_t kRows = 400;  // several leaves of ByCode
  for (int32_t i = 1; i <= kRows; ++i) {
    const std::string name(1, static_cast<char>('A' + i % 5));
    r = Row(c, 10 * i, name);
    const int32_t rank = i % 3;
    c.PutField(4, r.data(), false, false, &rank);
    c.AppendRecord(r.data());
    model[10 * i] = {name, TOVDBCursor::GetRecordID(c.CurrentRecord()), rank};
  }
  const std::string dir = tmp_.path();
  // The other process walks an index on "walk N" and answers its codes.
  test::TProbeProcess child([dir]() -> test::TProbeProcess::THandler {
    const auto [db, cc] = ChildJobs(dir);
    return [db, cc](const std::string& command) -> std::string {
      cc->Refresh();
      std::string out;
      for (const int32_t code : Walk(*cc, std::stoi(command.substr(5)))) out += std::to_string(code) + ",";
      return out;
    };
  });
  auto orders = [&] {
    std::vector<std::vector<int32_t>> out(5);
    std::vector<std::tuple<std::string, int32_t, int32_t>> rows;
    std::vector<std::tuple<std::optional<int32_t>, int32_t, int32_t>> ranks;
    for (const auto& [code, row] : model) {
      out[1].push_back(code);
      rows.emplace_back(row.Name, row.Id, code);
      ranks.emplace_back(row.Rank, row.Id, code);
    }
    std::sort(ranks.begin(), ranks.end());
    for (const auto& row : ranks) out[4].push_back(std::get<2>(row));
    std::sort(rows.begin(), rows.end());
    for (const auto& row : rows) out[2].push_back(std::get<2>(row));
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return std::tie(std::get<0>(a), std::get<2>(a)) < std::tie(std::get<0>(b), std::get<2>(b)); });
    for (const auto& row : rows) out[3].push_back(std::get<2>(row));
    return out;
  };
  auto expectViews = [&] {
    const auto want = orders();
    for (int n = 1; n <= 4; ++n) {
      SCOPED_TRACE("index " + std::to_string(n));
      other.Refresh();
      EXPECT_EQ(Walk(other, n), want[static_cast<size_t>(n)]);
      std::string line;
      for (const int32_t code : want[static_cast<size_t>(n)]) line += std::to_string(code) + ",";
      EXPECT_EQ(child.Ask("walk " + std::to_string(n)), line);
    }
    other.SwitchToIndexNumber(kPrimaryIndex);
  };
  // FindKey on ByCode, as a keyed change begins.
  auto findKey = [&](int32_t code) {
    c.SwitchToIndexNumber(1);
    std::vector<uint8_t> probe(c.GetRecordSize());
    c.InitRecord(probe.data());
    c.PutField(1, probe.data(), false, false, &code);
    r.assign(c.GetRecordSize(), 0);
    return c.FindKey(false, probe.data(), r.data(), 0, false, 0);
  };
  // The cursor on Code (or, past the last row, at the end): its record
  // number, the row before and the row after.
  auto expectAt = [&](int32_t code) {
    const auto at = model.lower_bound(code);
    std::vector<uint8_t> step(c.GetRecordSize());
    if (at == model.end()) {
      EXPECT_NE(c.GetNextRecord(step.data()), 0);
      return;
    }
    EXPECT_EQ(CodeOf(c, c.CurrentRecord()), at->first);
    EXPECT_EQ(c.GetRecordNumber(), static_cast<int32_t>(std::distance(model.begin(), at)) + 1);
    const auto next = std::next(at);
    if (next == model.end()) {
      EXPECT_NE(c.GetNextRecord(step.data()), 0);
    } else {
      ASSERT_EQ(c.GetNextRecord(step.data()), 0);
      EXPECT_EQ(CodeOf(c, step.data()), next->first);
      ASSERT_EQ(c.GetPriorRecord(step.data()), 0);
    }
    if (at == model.begin()) {
      EXPECT_NE(c.GetPriorRecord(step.data()), 0);
    } else {
      ASSERT_EQ(c.GetPriorRecord(step.data()), 0);
      EXPECT_EQ(CodeOf(c, step.data()), std::prev(at)->first);
    }
  };
  // Rows whose ByCode key is the last, or the first, of a leaf (not the
  // table's first or last row).
  int32_t lastOnLeaf = 0, firstOnLeaf = 0;
  for (int32_t code = 20; code < 10 * kRows && (lastOnLeaf == 0 || firstOnLeaf == 0); code += 10) {
    ASSERT_TRUE(findKey(code));
    const TOVDBCursorPosition& p = c.Tree().Position;
    if (p.KeySlot == p.PageBuffer->KeyCount() && lastOnLeaf == 0) lastOnLeaf = code;
    if (p.KeySlot == 1 && code > 900 && firstOnLeaf == 0) firstOnLeaf = code;
  }
  ASSERT_NE(lastOnLeaf, 0);
  ASSERT_NE(firstOnLeaf, 0);
  struct TCase {
    const char* name;
    int32_t code;
    // Modify: the new code and name (null for a null name); else a delete.
    bool modify;
    int32_t newCode;
    const char* newName;
    const char* note;
    // A file whose first write is refused, and the error then.
    const char* refuse = nullptr;
    // The rank made null (its stored bytes stay zero).
    bool nullRank = false;
    // Between the search and the change another cursor of this session
    // appends a row on the first leaf: numbers after it move, this leaf not.
    bool appendFirst = false;
    // The delete's after-trigger deletes the first row through another
    // cursor of this session (the row's key not last on its leaf).
    bool deleteInTrigger = false;
    // An append of the new code (name "N") with the cursor on Code.
    bool append = false;
  };
  const std::vector<TCase> cases = {
      {"a column of no key", 200, true, 200, nullptr, "note", nullptr},
      {"the name: two indexes move, the active one stays", 300, true, 300, "Q", nullptr, nullptr},
      {"the name made null", 310, true, 310, "", nullptr, nullptr},
      {"the code: every index but ByName moves", 400, true, 455, nullptr, nullptr, nullptr},
      {"a rank of 0 made null", 90, true, 90, nullptr, nullptr, nullptr, true},
      {"the code onto another row's", 500, true, 510, nullptr, nullptr, nullptr},
      {"a column of no key, its data write refused", 520, true, 520, nullptr, "lost", "jobs.dat"},
      {"the code, its index write refused", 530, true, 535, nullptr, nullptr, "jobs.idx"},
      {"delete, its index write refused", 540, false, 0, nullptr, nullptr, "jobs.idx"},
      {"delete inside the table", 600, false, 0, nullptr, nullptr, nullptr},
      {"delete of the first row", 10, false, 0, nullptr, nullptr, nullptr},
      {"delete of the last row", 10 * kRows, false, 0, nullptr, nullptr, nullptr},
      {"delete of the last key on a leaf", lastOnLeaf, false, 0, nullptr, nullptr, nullptr},
      {"delete of the first key on a leaf", firstOnLeaf, false, 0, nullptr, nullptr, nullptr},
      {"delete of the row after a deleted one", 610, false, 0, nullptr, nullptr, nullptr},
      {"delete after another cursor appended before it", 2500, false, 0, nullptr, nullptr, nullptr, false, true},
      {"delete whose trigger deletes a row before it", 2600, false, 0, nullptr, nullptr, nullptr, false, false, true},
      {"an append, its data write refused", 650, false, 655, nullptr, nullptr, "jobs.dat", false, false, false, true},
      {"an append, its index write refused", 650, false, 656, nullptr, nullptr, "jobs.idx", false, false, false, true},
      {"an append", 650, false, 657, nullptr, nullptr, nullptr, false, false, false, true},
      {"a modify after the refused changes", 660, true, 660, "R", nullptr, nullptr},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(findKey(k.code));
    const std::string dat = test::ReadFile(Path("jobs.dat")), idx = test::ReadFile(Path("jobs.idx"));
    if (k.appendFirst) {
      TOVDBCursor& second = Open();
      std::vector<uint8_t> row = Row(second, 15, "B");
      second.AppendRecord(row.data());
      model[15] = {"B", TOVDBCursor::GetRecordID(second.CurrentRecord()), std::nullopt};
    }
    if (k.deleteInTrigger) {
      TOVDBCursor& second = Open();
      second.NoTriggers = true;
      ASSERT_TRUE(findKey(k.code));
      const TOVDBCursorPosition& p = c.Tree().Position;
      ASSERT_LT(p.KeySlot, p.PageBuffer->KeyCount());
      engine_.Hooks.RecordTrigger = [&](int kind, TOVDBSessionManager*, const void*, void*, int32_t, TOVDBCursor*,
                                        TOVDBDatabaseManager*) {
        if (kind != TRIGGER_AFTER_DELETE) return;
        second.SwitchToIndexNumber(1);
        std::vector<uint8_t> probe(second.GetRecordSize()), row(second.GetRecordSize());
        second.InitRecord(probe.data());
        const int32_t first = model.begin()->first;
        second.PutField(1, probe.data(), false, false, &first);
        ASSERT_TRUE(second.FindKey(false, probe.data(), row.data(), 0, false, 0));
        second.DeleteRecord(row.data());
        model.erase(first);
      };
    }
    const bool taken = k.modify && k.newCode != k.code && model.count(k.newCode) > 0;
    uint16_t error = 0;
    {
      std::unique_ptr<TRefuseFirstWrite> refuse;
      if (k.refuse) refuse = std::make_unique<TRefuseFirstWrite>(k.refuse);
      error = ErrorOf([&] {
        if (k.append) {
          std::vector<uint8_t> row = Row(c, k.newCode, "N");
          c.AppendRecord(row.data());
          return;
        }
        if (!k.modify) {
          c.DeleteRecord(r.data());
          return;
        }
        ASSERT_EQ(c.GetCurrentRecord(r.data(), true), 0);
        if (k.newCode != k.code) c.PutField(1, r.data(), false, false, &k.newCode);
        if (k.newName) c.PutField(2, r.data(), k.newName[0] == 0, false, k.newName);
        if (k.note) c.PutField(3, r.data(), false, false, k.note);
        if (k.nullRank) c.PutField(4, r.data(), true, false, nullptr);
        c.ModifyRecord(r.data());
      });
      if (refuse) {
        EXPECT_EQ(refuse->refused, 1);
      }
    }
    engine_.Hooks.RecordTrigger = nullptr;
    const bool failed = k.refuse || taken;
    if (failed) {
      EXPECT_EQ(error, k.refuse ? OVDB_WRITEERR : OVDB_KEYVIOL);
      EXPECT_TRUE(test::ReadFile(Path("jobs.dat")) == dat);
      EXPECT_TRUE(test::ReadFile(Path("jobs.idx")) == idx);
      // The current record is the row the change began on.
      EXPECT_EQ(CodeOf(c, c.CurrentRecord()), k.code);
      EXPECT_EQ(std::memcmp(c.CurrentRecord(), r.data(), c.GetRecordSize()) == 0, !k.modify);
      c.CancelRecord();
      ASSERT_TRUE(findKey(k.code));
    } else {
      ASSERT_EQ(error, 0);
      if (k.modify) {
        TModelRow row = model.at(k.code);
        if (k.newName) row.Name = k.newName;
        if (k.nullRank) row.Rank.reset();
        model.erase(k.code);
        model[k.newCode] = row;
      } else if (k.append) {
        model[k.newCode] = {"N", TOVDBCursor::GetRecordID(c.CurrentRecord()), std::nullopt};
      } else {
        model.erase(k.code);
      }
    }
    if (k.append && !failed)
      EXPECT_EQ(CodeOf(c, c.CurrentRecord()), k.newCode);
    else
      expectAt(k.modify && !failed ? k.newCode : k.code);
    expectViews();
    // A failed write drops the session's caches, and a verify meets the
    // repeat first: the next change checks this session's own tree.
    ExpectSoundIndexes(failed ? other : c, static_cast<int32_t>(model.size()));
  }
  // An edit whose cursor moved on before the modify: the cursor goes back to
  // the row it changed, though no key moved.
  ASSERT_TRUE(findKey(700));
  ASSERT_EQ(c.GetCurrentRecord(r.data(), true), 0);
  std::vector<uint8_t> step(c.GetRecordSize());
  ASSERT_EQ(c.GetNextRecord(step.data()), 0);
  ASSERT_EQ(CodeOf(c, step.data()), 710);
  c.PutField(3, r.data(), false, false, "moved on");
  c.ModifyRecord(r.data());
  expectAt(700);
  expectViews();
}

// Single changes in a row, each outside a transaction: between the steps
// another session of this process (the same descriptors) and another
// process try the record's lock, the table's write lock and the table lock.
// A change holds the row only while it runs, an edit lock taken before it
// stays until released, and a change whose write is refused gives back all
// it took. Both see every change's rows.
TEST_F(CursorChangesTest, SingleChangesHoldAndGiveBackTheirLocksAsBefore) {
  MakeJobs();
  TOVDBCursor& a = Open("jobs", 0);
  TOVDBCursor& b = Open("jobs", 1);
  const std::string dir = tmp_.path();
  // "lock N", "write", "table": whether the other process could take it
  // (given back at once); "walk": the codes in ByCode order.
  test::TProbeProcess child([dir]() -> test::TProbeProcess::THandler {
    const auto [db, cc] = ChildJobs(dir);
    return [db, cc](const std::string& command) -> std::string {
      const uint16_t e = ErrorOf([&] {
        if (command.rfind("lock ", 0) == 0) {
          const int32_t n = std::stoi(command.substr(5));
          cc->LockCurrentRecord(n);
          cc->UnlockRecord(n);
        } else if (command == "write") {
          cc->BeginWrite();
          cc->EndWrite();
        } else if (command == "table") {
          cc->LockTable();
          cc->UnlockTable();
        }
      });
      if (command != "walk") return e == 0 ? "free" : "held " + std::to_string(e);
      cc->Refresh();
      std::string out;
      for (const int32_t code : Walk(*cc, 1)) out += std::to_string(code) + ",";
      return out;
    };
  });
  std::set<int32_t> model;
  auto byThem = [&](int32_t n) {
    const uint16_t e = ErrorOf([&] {
      b.LockCurrentRecord(n);
      b.UnlockRecord(n);
    });
    return e == 0 ? std::string("free") : "held " + std::to_string(e);
  };
  const std::string held = "held " + std::to_string(OVDB_RECLOCKFAILED);
  // Nothing of A's held (but Edit), and both views hold the model's rows.
  auto expectFree = [&](int32_t n, int32_t edit) {
    EXPECT_EQ(byThem(n), n == edit ? held : "free");
    EXPECT_EQ(child.Ask("lock " + std::to_string(n)), n == edit ? held : "free");
    EXPECT_EQ(child.Ask("write"), "free");
    if (edit == 0) {
      EXPECT_EQ(child.Ask("table"), "free");
      EXPECT_EQ(ErrorOf([&] {
                  b.LockTable();
                  b.UnlockTable();
                }),
                0);
    }
    const std::vector<int32_t> want(model.begin(), model.end());
    b.Refresh();
    EXPECT_EQ(Walk(b, 1), want);
    std::string line;
    for (const int32_t code : want) line += std::to_string(code) + ",";
    EXPECT_EQ(child.Ask("walk"), line);
  };
  std::vector<uint8_t> r;
  for (int32_t i = 1; i <= 6; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    const int32_t code = 100 + i;
    r = Row(a, code, "N");
    a.AppendRecord(r.data());
    model.insert(code);
    const int32_t n = a.GetPhysicalRecordNumber();
    ASSERT_GT(n, 0);
    expectFree(n, 0);
    // An edit lock of A's: given back by the modify, or in odd rounds kept
    // over it until the unlock.
    ASSERT_TRUE(Find(a, code, r));
    a.LockCurrentRecord(0);
    expectFree(n, n);
    a.PutField(2, r.data(), false, false, "M");
    a.ModifyRecord(r.data(), {.Unlock = i % 2 == 0});
    EXPECT_EQ(a.TableManager()->IsRecordLocked(n), i % 2 != 0);
    if (i % 2 != 0) {
      expectFree(n, n);
      a.UnlockRecord(n);
    }
    EXPECT_FALSE(a.TableManager()->IsRecordLocked(n));
    expectFree(n, 0);
    // A modify whose data write is refused.
    ASSERT_TRUE(Find(a, code, r));
    a.PutField(2, r.data(), false, false, "lost");
    {
      TRefuseFirstWrite refuse("jobs.dat");
      EXPECT_EQ(ErrorOf([&] { a.ModifyRecord(r.data()); }), OVDB_WRITEERR);
      EXPECT_EQ(refuse.refused, 1);
    }
    a.CancelRecord();
    EXPECT_FALSE(a.TableManager()->IsRecordLocked(n));
    expectFree(n, 0);
    // The row before this round's goes.
    if (i > 1) {
      ASSERT_TRUE(Find(a, code - 1, r));
      const int32_t gone = a.GetPhysicalRecordNumber();
      a.DeleteRecord(r.data());
      model.erase(code - 1);
      expectFree(gone, 0);
    }
  }
  ExpectSoundIndexes(a, static_cast<int32_t>(model.size()));
}

// The settings of copying and repairing cursors, and changes that leave the
// position alone.
TEST_F(CursorChangesTest, KeepLinkRepairMarkAndNoReposition) {
  MakeJobs();
  TOVDBCursor& c = Open();
  std::vector<uint8_t> r;
  for (int32_t code : {1, 2}) {
    r = Row(c, code, "N");
    c.AppendRecord(r.data());
  }
  ASSERT_TRUE(Find(c, 1, r));
  const int32_t before = c.GetPhysicalRecordNumber();
  // Without reposition the position stays on the row it was on.
  r = Row(c, 3, "N");
  c.AppendRecord(r.data(), {.Reposition = false});
  EXPECT_EQ(c.GetPhysicalRecordNumber(), before);
  EXPECT_EQ(CodeOf(c, c.CurrentRecord()), 3);  // the current buffer holds the new row
  // Keep-link stores the caller's bytes 1-4; the repair mark status 3.
  r = Row(c, 4, "N");
  TOVDBCursor::SetSlotLink(77, r.data());
  c.RepairMark = true;
  c.AppendRecord(r.data(), {.Reposition = false, .KeepLink = true});
  c.RepairMark = false;
  TOVDBBuffer* b = nullptr;
  ASSERT_TRUE(c.GetRecordSlot(4, false, false, b, kDirectionNone));
  EXPECT_EQ(TOVDBCursor::GetSlotLink(b->Data()), 77);
  EXPECT_EQ(TOVDBCursor::GetRecordStatus(b->Data()), 3);
  c.ReleaseRecordSlot(b);
  // An exclusive cursor compares no hashes: a stale copy still edits.
  cursors_.clear();
  TOVDBCursor& x = Open("jobs", 0, true);
  ASSERT_TRUE(Find(x, 2, r));
  r[kRecordHashOffset] ^= 1;
  EXPECT_EQ(x.GetCurrentRecord(r.data(), true), 0);
  x.ModifyRecord(r.data());
  EXPECT_EQ(x.GetTotalRecordCount(), 4);
}

// ---- Flushes and locks ----

TEST_F(CursorChangesTest, ExclusiveTablesAreWrittenOnForceOrWithForcedFlushes) {
  struct TCase {
    const char* name;
    bool sessionForces;
  };
  for (const TCase k : {TCase{"plain session", false}, TCase{"ForceBufferFlush", true}}) {
    SCOPED_TRACE(k.name);
    cursors_.clear();
    dbs_.clear();
    std::filesystem::remove(Path("jobs.dat"));
    std::filesystem::remove(Path("jobs.idx"));
    MakeJobs();
    Db().Files().settings.ForceBufferFlush = k.sessionForces;
    TOVDBCursor& c = Open("jobs", 0, true);
    const std::string dat = test::ReadFile(Path("jobs.dat"));
    std::vector<uint8_t> r = Row(c, 1, "N");
    c.AppendRecord(r.data());
    EXPECT_EQ(test::ReadFile(Path("jobs.dat")) == dat, !k.sessionForces);
    c.FlushBuffers({.ForceData = true});
    EXPECT_EQ(test::ReadFile(Path("jobs.dat")) == dat, !k.sessionForces);
    c.FlushBuffers({.Force = true, .ForceIndex = true, .ForceData = true});
    EXPECT_FALSE(test::ReadFile(Path("jobs.dat")) == dat);
    // No lock-file locks and no record locks for an exclusive cursor.
    c.LockCurrentRecord(0);
    EXPECT_FALSE(c.TableManager()->IsRecordLocked(1));
  }
}

// A statement's result table that is deleted next closes without writing
// the rows its caches hold; a result table another cursor still holds, and
// any other table, is written as at every close and keeps its rows.
TEST_F(CursorChangesTest, OnlyAResultTableClosedForDeletionLeavesItsRowsUnwritten) {
  struct TCase {
    const char* name;
    bool result;
    bool heldByAnother;
    bool discarded;
  };
  for (const TCase k : {TCase{"result table", true, false, true}, TCase{"result table held by another", true, true, false},
                        TCase{"plain table", false, false, false}}) {
    SCOPED_TRACE(k.name);
    cursors_.clear();
    dbs_.clear();
    for (const char* f : {"rows.dat", "rows.idx"}) std::filesystem::remove(Path(f));
    TOVDBCursor c(Db());
    c.SetTableName("rows");
    c.Exclusive = true;
    c.ResultTable = k.result;
    TOVDBCursorTableDefinition d;
    d.Columns = test::Columns({{"Code", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 20}});
    c.CreateTable(d, true, true);
    for (int32_t code = 1; code <= 30; ++code) {
      std::vector<uint8_t> r = Row(c, code, "N" + std::to_string(code));
      c.AppendRecord(r.data());
    }
    TOVDBCursor* other = nullptr;
    if (k.heldByAnother) {
      cursors_.push_back(std::make_unique<TOVDBCursor>(Db()));
      other = cursors_.back().get();
      other->SetTableName("rows");
      other->Exclusive = true;
      other->ResultTable = true;
      other->Open();
    }
    const std::string dat = test::ReadFile(Path("rows.dat"));
    const std::string idx = test::ReadFile(Path("rows.idx"));
    c.CloseDiscarding();
    if (other) {
      EXPECT_EQ(Walk(*other, 0).size(), 30u);
      other->Close(false);
    }
    EXPECT_EQ(test::ReadFile(Path("rows.dat")) == dat, k.discarded);
    EXPECT_EQ(test::ReadFile(Path("rows.idx")) == idx, k.discarded);
    if (k.discarded) continue;
    TOVDBCursor& again = Open("rows");
    EXPECT_EQ(Walk(again, 0).size(), 30u);
  }
}

// A session's forced flushes write every change of an exclusive table at
// once, but not those of a statement's result table, which nothing reads
// after a crash: that is written when asked with Force, or at its close.
TEST_F(CursorChangesTest, ForcedFlushesLeaveAResultTableInItsCaches) {
  Db().Files().settings.ForceBufferFlush = true;
  TOVDBCursor c(Db());
  c.SetTableName("rows");
  c.Exclusive = true;
  c.ResultTable = true;
  TOVDBCursorTableDefinition d;
  d.Columns = test::Columns({{"Code", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 20}});
  c.CreateTable(d, true, true);
  const std::string dat = test::ReadFile(Path("rows.dat"));
  std::vector<uint8_t> r = Row(c, 1, "N");
  c.AppendRecord(r.data());
  EXPECT_EQ(test::ReadFile(Path("rows.dat")), dat);
  c.FlushBuffers({.ForceData = true});
  EXPECT_EQ(test::ReadFile(Path("rows.dat")), dat);
  c.FlushBuffers({.Force = true, .ForceIndex = true, .ForceData = true});
  EXPECT_NE(test::ReadFile(Path("rows.dat")), dat);
  c.Close(false);
}

// A forced change is durable once its journal record is on the device: that
// flush comes before any table file is written, and it is the only one. (It
// took one flush per table file, two here, before the journal.)
TEST_F(CursorChangesTest, AForcedAppendFlushesItsJournalOnceBeforeTheTableFilesAreWritten) {
  MakeJobs();
  Db().Files().settings.ForceBufferFlush = true;
  TOVDBCursor& c = Open();
  for (int32_t code = 1; code <= 5; ++code) {
    SCOPED_TRACE(code);
    test::TSyncLog log;
    std::vector<uint8_t> r = Row(c, code, "N");
    c.AppendRecord(r.data());
    std::vector<std::string> flushes;
    size_t flushAt = log.events.size(), firstTableWrite = log.events.size();
    for (size_t i = 0; i < log.events.size(); ++i) {
      const std::string& e = log.events[i];
      if (e.rfind("fsync ", 0) == 0 || e.rfind("fdatasync ", 0) == 0) {
        flushes.push_back(e.substr(e.find(' ') + 1));
        flushAt = std::min(flushAt, i);
      }
      if ((e.rfind("write jobs.dat", 0) == 0 || e.rfind("write jobs.idx", 0) == 0) && firstTableWrite == log.events.size())
        firstTableWrite = i;
    }
    EXPECT_EQ(flushes, (std::vector<std::string>{"jobs.jnl"}));
    ASSERT_LT(firstTableWrite, log.events.size());
    EXPECT_LT(flushAt, firstTableWrite);
  }
}

TEST_F(CursorChangesTest, RecordTableAndSemaphoreLocks) {
  MakeJobs();
  TOVDBCursor& a = Open("jobs", 0);
  TOVDBCursor& b = Open("jobs", 1);
  std::vector<uint8_t> r = Row(a, 1, "N");
  a.AppendRecord(r.data());
  r = Row(a, 2, "N");
  a.AppendRecord(r.data());
  // 0 is the current record: the last one appended.
  a.LockCurrentRecord(0);
  EXPECT_TRUE(a.TableManager()->IsRecordLocked(2));
  EXPECT_EQ(ErrorOf([&] { b.LockCurrentRecord(2); }), OVDB_RECLOCKFAILED);
  EXPECT_EQ(ErrorOf([&] { b.LockTable(); }), OVDB_LOCKED);
  a.UnlockRecord(2);
  b.LockTable();
  EXPECT_EQ(ErrorOf([&] { a.LockCurrentRecord(1); }), OVDB_RECLOCKFAILED);
  b.UnlockTable();
  a.LockCurrentRecord(1);
  a.UnlockRecord(1);
  EXPECT_TRUE(a.LockSemaphore(5));
  EXPECT_FALSE(b.LockSemaphore(5));
  EXPECT_TRUE(a.UnlockSemaphore(5));
  EXPECT_TRUE(b.LockSemaphore(5));
  // With strict change detection a read finds the other session's change.
  Db(0).Files().settings.StrictChangeDetection = true;
  r = Row(b, 4, "N");
  b.AppendRecord(r.data());
  a.SetToBegin();
  EXPECT_EQ(a.GetTotalRecordCount(), 3);
  Db(0).Files().settings.StrictChangeDetection = false;
  // Write access: the other session's change is found on taking it.
  b.BeginWrite();
  b.EndWrite();
  r = Row(b, 3, "N");
  b.AppendRecord(r.data());
  a.BeginWrite();
  a.EndWrite();
  EXPECT_EQ(a.GetTotalRecordCount(), 4);
  EXPECT_EQ(Walk(a, 1), (std::vector<int32_t>{1, 2, 3, 4}));
}

// ---- Crash safety ----

// A child process appends rows (codes 1, 2, ...) to a shared table with
// forced flushes and reports the code of each append that returned; after
// Limit rows it reports 0 and waits. Killed with SIGKILL, every reported row
// must be in the table.
class TAppendingChild {
 public:
  TAppendingChild(const std::string& directory, int32_t limit) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      GetEngineManager()->Files().Clear();
      // Nothing may leave the child: the parent's objects are not its own.
      try {
        TTestCursorDatabase db(directory, true);  // the parent holds locks in real time
        db.Files().settings.ForceBufferFlush = true;
        TOVDBCursor c(db);
        c.SetTableName("jobs");
        c.Open();
        std::vector<uint8_t> r(c.GetRecordSize());
        for (int32_t code = 1; code <= limit; ++code) {
          c.InitRecord(r.data());
          c.PutField(1, r.data(), false, false, &code);
          c.PutField(2, r.data(), false, false, "CHILD");
          c.AppendRecord(r.data(), {.Reposition = false});
          if (::write(fds[1], &code, 4) != 4) ::_exit(1);
        }
        const int32_t idle = 0;
        if (::write(fds[1], &idle, 4) != 4) ::_exit(1);
        for (;;) ::pause();
      } catch (...) {
        ::_exit(3);
      }
    }
    ::close(fds[1]);
    in_ = fds[0];
  }
  ~TAppendingChild() {
    Kill();
    if (in_ >= 0) ::close(in_);
  }
  // The next report, or -1 when none came within 20 s.
  int32_t Next() {
    int32_t v = 0;
    size_t got = 0;
    while (got < 4) {
      pollfd p{in_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return -1;
      const ssize_t n = ::read(in_, reinterpret_cast<char*>(&v) + got, 4 - got);
      if (n <= 0) return -1;
      got += static_cast<size_t>(n);
    }
    return v;
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
};

TEST_F(CursorChangesTest, AppendsFromTwoProcessesLoseNoRow) {
  realClock_ = true;  // the child holds locks in real time
  MakeJobs();
  TOVDBCursor& c = Open();
  std::vector<int32_t> child;
  {
    TAppendingChild other(tmp_.path(), 80);
    std::vector<uint8_t> r;
    for (int32_t code = 1001; code <= 1080; ++code) {
      r = Row(c, code, "PARENT");
      c.AppendRecord(r.data(), {.Reposition = false});
    }
    for (int32_t v = other.Next(); v > 0; v = other.Next()) child.push_back(v);
  }
  ASSERT_EQ(child.size(), 80u);
  std::vector<int32_t> all = child;
  for (int32_t code = 1001; code <= 1080; ++code) all.push_back(code);
  c.Refresh();  // the child's last rows may have come after the parent's
  EXPECT_EQ(Walk(c, 1), all);
  ExpectSoundIndexes(c, 160);
}

TEST_F(CursorChangesTest, ARowChangedByAnotherProcessIsRefusedWith8708) {
  MakeJobs();
  TOVDBCursor& a = Open();
  std::vector<uint8_t> r = Row(a, 1, "FIRST");
  a.AppendRecord(r.data());
  const std::string dir = tmp_.path();
  // The other process edits the row with code 1 on "modify NAME".
  test::TProbeProcess other([dir]() -> test::TProbeProcess::THandler {
    const auto [db, c] = ChildJobs(dir);
    return [db, c](const std::string& command) -> std::string {
      std::vector<uint8_t> row;
      if (!Find(*c, 1, row)) return "missing";
      const uint16_t code = ErrorOf([&] {
        if (c->GetCurrentRecord(row.data(), true) != 0) return;
        c->PutField(2, row.data(), false, false, command.substr(7).c_str());
        c->ModifyRecord(row.data());
      });
      return code == 0 ? "ok" : std::to_string(code);
    };
  });
  for (const TOVDBLockProtocol protocol : {lpPessimistic, lpOptimistic}) {
    SCOPED_TRACE(protocol == lpPessimistic ? "pessimistic" : "optimistic");
    Db().lockProtocol = protocol;
    ASSERT_TRUE(Find(a, 1, r));
    if (protocol == lpOptimistic) {
      ASSERT_EQ(a.GetCurrentRecord(r.data(), true), 0);
    }
    ASSERT_EQ(other.Ask(protocol == lpPessimistic ? "modify OTHER" : "modify OTHER AGAIN"), "ok");
    a.PutField(2, r.data(), false, false, "MINE");
    if (protocol == lpPessimistic) {
      EXPECT_EQ(ErrorOf([&] { a.GetCurrentRecord(r.data(), true); }), OVDB_KEYORRECDELETED);
    } else {
      EXPECT_EQ(ErrorOf([&] { a.ModifyRecord(r.data()); }), OVDB_KEYORRECDELETED);
      a.CancelRecord();
    }
  }
  // A pessimistic edit here keeps the other process out until it ends.
  Db().lockProtocol = lpPessimistic;
  ASSERT_TRUE(Find(a, 1, r));
  ASSERT_EQ(a.GetCurrentRecord(r.data(), true), 0);
  EXPECT_EQ(other.Ask("modify LATE"), std::to_string(OVDB_RECLOCKFAILED));
  a.PutField(2, r.data(), false, false, "MINE");
  a.ModifyRecord(r.data());
  EXPECT_EQ(other.Ask("modify AFTER"), "ok");
  ASSERT_TRUE(Find(a, 1, r));
  char name[21] = {};
  bool isNull = true;
  a.GetField(2, r.data(), isNull, name);
  EXPECT_STREQ(name, "AFTER");
}

// Header values set on a shared cursor stay in memory until the next write
// of the header; each way of running the change check in between re-reads
// the header from the file and must keep them.
TEST_F(CursorChangesTest, HeaderValuesSetOnASharedCursorOutliveTheChangeCheck) {
  struct TCase {
    const char* name;
    void (*check)(TOVDBCursor& c);
    bool appends;  // the check is an append, which takes a RecordID
  };
  static const TCase kCases[] = {
      {"cache misses",
       [](TOVDBCursor& c) {
         std::vector<uint8_t> r(c.GetRecordSize());
         int32_t rows = 0;
         for (c.SetToBegin(); c.GetNextRecord(r.data()) == 0;) ++rows;
         ASSERT_GE(rows, 60);
       },
       false},
      {"a refresh", [](TOVDBCursor& c) { c.Refresh(); }, false},
      {"the write lock",
       [](TOVDBCursor& c) {
         c.BeginWrite();
         c.EndWrite();
       },
       false},
      {"an append",
       [](TOVDBCursor& c) {
         std::vector<uint8_t> r = Row(c, 99, "LATE");
         c.AppendRecord(r.data());
       },
       true},
  };
  // A copy: the header is packed.
  auto blobChangeOf = [](TOVDBCursor& c) -> int32_t { return c.GetDataHeader().LastBlobChangeNumber; };
  engine_.Settings.MaxTableDataBufferCount = 8;  // a walk of the table misses
  MakeJobs();
  TOVDBCursor& writer = Open();
  for (int32_t code = 1; code <= 60; ++code) {
    std::vector<uint8_t> r = Row(writer, code, "ROW");
    writer.AppendRecord(r.data());
  }
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const TCase& k = kCases[i];
    SCOPED_TRACE(k.name);
    // A session of its own: an empty cache, so the first read misses.
    TOVDBCursor& c = Open("jobs", i + 1);
    const int32_t autoInc = 41 + 100 * static_cast<int32_t>(i), id = 500 + 100 * static_cast<int32_t>(i);
    c.SetLastAutoIncValue(autoInc);
    c.SetLastRecordID(id);
    const int32_t blobChange = c.NewBlobChangeNumber();
    k.check(c);
    const int32_t wantId = k.appends ? id + 1 : id;
    EXPECT_EQ(c.GetLastAutoIncValue(), autoInc);
    EXPECT_EQ(c.GetLastRecordID(), wantId);
    EXPECT_EQ(blobChangeOf(c), blobChange);
    // Written with the next flush, for the other sessions and the file.
    c.BeginWrite();
    c.FlushBuffers({});
    c.EndWrite();
    writer.Refresh();
    EXPECT_EQ(writer.GetLastAutoIncValue(), autoInc);
    EXPECT_EQ(writer.GetLastRecordID(), wantId);
    EXPECT_EQ(blobChangeOf(writer), blobChange);
  }
  cursors_.clear();
  TOVDBCursor& reopened = Open("jobs", std::size(kCases) + 1);
  EXPECT_EQ(reopened.GetLastAutoIncValue(), 41 + 100 * static_cast<int32_t>(std::size(kCases) - 1));
  EXPECT_EQ(reopened.GetTotalRecordCount(), 61);
}

// Another process's changes are seen by the change check that keeps this
// session's header values, and the values reach the other process once
// written.
TEST_F(CursorChangesTest, AnotherProcessSeesTheHeaderValuesOnceWrittenAndOursSurviveItsChanges) {
  realClock_ = true;  // the child holds locks in real time
  MakeJobs();
  TOVDBCursor& c = Open();
  std::vector<uint8_t> r = Row(c, 1, "FIRST");
  c.AppendRecord(r.data());
  const std::string dir = tmp_.path();
  // "append N" adds a row with code N; "auto" gives the last auto-increment
  // value the child sees after a refresh.
  test::TProbeProcess other([dir]() -> test::TProbeProcess::THandler {
    auto db = std::make_shared<TTestCursorDatabase>(dir, true);
    auto child = std::make_shared<TOVDBCursor>(*db);
    child->SetTableName("jobs");
    child->Open();
    return [db, child](const std::string& command) -> std::string {
      if (command == "auto") {
        child->Refresh();
        return std::to_string(child->GetLastAutoIncValue());
      }
      const int32_t code = std::stoi(command.substr(7));
      std::vector<uint8_t> row = Row(*child, code, "CHILD");
      child->AppendRecord(row.data());
      return "ok";
    };
  });
  ASSERT_EQ(other.Ask("auto"), "0");
  c.SetLastAutoIncValue(41);
  ASSERT_EQ(other.Ask("append 2"), "ok");
  // The change check sees the child's row and keeps the value.
  c.Refresh();
  EXPECT_EQ(Walk(c, 1), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(c.GetTotalRecordCount(), 2);
  EXPECT_EQ(c.GetLastAutoIncValue(), 41);
  EXPECT_EQ(other.Ask("auto"), "0") << "not written yet";
  c.BeginWrite();
  c.FlushBuffers({});
  c.EndWrite();
  EXPECT_EQ(other.Ask("auto"), "41");
}

// A transaction's appends take neither the table's write lock nor a record
// lock each from the system, yet another process sees what it saw before:
// it reads the committed rows meanwhile, its whole-table lock, a lock of an
// appended row and its own append fail until the transaction ends, and
// afterwards none of the bytes held for the appends keeps it out.
TEST_F(CursorChangesTest, ATransactionsAppendsKeepAnotherProcessOutUntilTheTransactionEnds) {
  MakeJobs();
  {
    TOVDBCursor& c = Open();
    for (int32_t code = 1; code <= 3; ++code) {
      std::vector<uint8_t> r = Row(c, code, "OLD");
      c.AppendRecord(r.data());
    }
  }
  cursors_.clear();
  dbs_.clear();
  const std::string dir = tmp_.path();
  // "count", "table" (lock and unlock the whole table), "lock N" (record N),
  // "append CODE"; the error code of each, 0 for none.
  test::TProbeProcess other([dir]() -> test::TProbeProcess::THandler {
    const auto [db, c] = ChildJobs(dir);
    return [db, c](const std::string& command) -> std::string {
      int32_t rows = 0;
      const uint16_t code = ErrorOf([&] {
        if (command == "count") {
          c->Refresh();
          rows = static_cast<int32_t>(Walk(*c, 1).size());
        } else if (command == "table") {
          c->LockTable();
          c->UnlockTable();
        } else if (command.rfind("lock ", 0) == 0) {
          const int32_t n = std::stoi(command.substr(5));
          c->LockCurrentRecord(n);
          c->UnlockRecord(n);
        } else {
          std::vector<uint8_t> r = Row(*c, std::stoi(command.substr(7)), "CHILD");
          c->AppendRecord(r.data());
        }
      });
      return command == "count" && code == 0 ? std::to_string(rows) : std::to_string(code);
    };
  });
  TOVDBSessionManager* session = engine_.CreateSession();
  TOVDBDatabaseManager& db = *session->OpenDatabase("", dir, false, false, false);
  const std::vector<std::string> tables{"jobs"};
  struct TCase {
    const char* name;
    bool restricted;
    bool commit;
  };
  int32_t rows = 3, code = 100;
  for (const TCase k : {TCase{"whole database, rolled back", false, false}, TCase{"restricted", true, true},
                        TCase{"whole database", false, true}}) {
    SCOPED_TRACE(k.name);
    TOVDBCursor c(db);
    c.SetTableName("jobs");
    c.Open();
    db.StartTransaction(false, k.restricted ? &tables : nullptr);
    // More appends than the bytes one call takes ahead.
    constexpr int32_t kAppends = 300;
    const int32_t first = rows + 1;
    for (int32_t i = 0; i < kAppends; ++i) {
      std::vector<uint8_t> r = Row(c, ++code, "NEW");
      c.AppendRecord(r.data());
    }
    EXPECT_EQ(other.Ask("count"), std::to_string(rows));
    EXPECT_EQ(other.Ask("table"), std::to_string(OVDB_LOCKED));
    for (const int32_t n : {first, first + kAppends / 2, first + kAppends - 1})
      EXPECT_EQ(other.Ask("lock " + std::to_string(n)), std::to_string(OVDB_RECLOCKFAILED)) << n;
    EXPECT_EQ(other.Ask("append 9" + std::to_string(code)), std::to_string(OVDB_WRITELOCK));
    if (k.commit) {
      db.Commit(false, true, false);
      rows += kAppends;
    } else {
      db.Rollback(false);
    }
    EXPECT_EQ(other.Ask("table"), "0");
    for (const int32_t n : {first, first + kAppends}) EXPECT_EQ(other.Ask("lock " + std::to_string(n)), "0") << n;
    EXPECT_EQ(other.Ask("append " + std::to_string(++code)), "0");
    ++rows;
    EXPECT_EQ(other.Ask("count"), std::to_string(rows));
    c.Refresh();
    EXPECT_EQ(Walk(c, 1).size(), static_cast<size_t>(rows));
  }
  engine_.RemoveSession(session);
}

// A transaction's append into the slot it freed, and its appends past the
// end, keep another session's record locks out until the end, while the
// session itself may still lock and unlock those rows; rolled back or
// committed, every byte is given back.
TEST_F(CursorChangesTest, ATransactionsAppendIntoItsFreedSlotKeepsTheRowLockedUntilTheEnd) {
  MakeJobs();
  const TTwoSessions two(*this);
  // A refused lock gives up at once.
  two.TheirSession().SetLockRetryCount(1);
  two.TheirSession().SetLockWaitTime(1);
  TOVDBCursor c(two.Mine()), v(two.Theirs());
  OpenEach({&c, &v}, "jobs");
  std::vector<uint8_t> r;
  for (int32_t code = 1; code <= 3; ++code) {
    r = Row(c, code, "OLD");
    c.AppendRecord(r.data());
  }
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    two.Mine().StartTransaction(false, nullptr);
    ASSERT_TRUE(Find(c, 2, r));
    const int32_t freed = c.GetPhysicalRecordNumber();
    c.DeleteRecord(r.data());
    ASSERT_EQ(c.GetFreeSlotHead(), freed);
    std::vector<int32_t> slots;
    for (int32_t code = 100; code < 105; ++code) {
      r = Row(c, code, "NEW");
      c.AppendRecord(r.data());
      slots.push_back(TOVDBCursor::GetSlotLink(r.data()));
    }
    EXPECT_EQ(slots.front(), freed) << "the first append takes the freed slot";
    for (const int32_t n : slots) {
      EXPECT_FALSE(c.IsRecordLocked(n)) << n;
      EXPECT_EQ(ErrorOf([&] { v.LockCurrentRecord(n); }), OVDB_RECLOCKFAILED) << n;
    }
    c.LockCurrentRecord(freed);
    EXPECT_TRUE(c.IsRecordLocked(freed));
    c.UnlockRecord(freed);
    EXPECT_EQ(ErrorOf([&] { v.LockCurrentRecord(freed); }), OVDB_RECLOCKFAILED) << "still the transaction's";
    if (commit)
      two.Mine().Commit(false, true, false);
    else
      two.Mine().Rollback(false);
    for (const int32_t n : slots) {
      EXPECT_EQ(ErrorOf([&] {
                  v.LockCurrentRecord(n);
                  v.UnlockRecord(n);
                }),
                0)
          << n;
    }
    const std::vector<int32_t> want =
        commit ? std::vector<int32_t>{1, 3, 100, 101, 102, 103, 104} : std::vector<int32_t>{1, 2, 3};
    v.Refresh();
    EXPECT_EQ(Walk(v, 1), want);
    c.Refresh();
    EXPECT_EQ(Walk(c, 1), want);
    ExpectSoundIndexes(c, static_cast<int32_t>(want.size()));
  }
}

// A table whose only unique index is its primary key, with scattered codes
// and pages that split: a code already taken (the lowest, one between, the
// highest) is refused whole with 9729, outside a transaction and inside one,
// and every code leads to its own row. Another session sees a transaction's
// rows only after its commit; rolled back or committed, every index is
// sound and holds the model.
TEST_F(CursorChangesTest, ATakenPrimaryKeyIsRefusedWholeWhereverItLies) {
  test::CreateTable(Db(), "keyed", test::Columns({{"Code", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 100}}));
  {
    TOVDBCursor c(Db());
    c.SetTableName("keyed");
    c.Exclusive = true;
    c.Open();
    c.AddPrimaryIndex(IndexOn("", {1}, true), false);
    c.AddIndex(IndexOn("ByName", {2}, false), false);
    c.Close(false);
  }
  // Scattered codes below 1000, then the round's last rows in ascending
  // order above all (appended at the right edge).
  struct TRound {
    const char* name;
    bool transaction;
    bool commit;
    int32_t first, last;
  };
  const auto code = [](const TRound& k, int32_t i) { return i > k.last - 20 ? 1000 + i : i * 37 % 701 + 1; };
  const auto name = [](int32_t c) { return "name " + std::to_string(c < 1000 ? c * 13 % 997 : c) + std::string(80, 'x'); };
  const TTwoSessions two(*this);
  TOVDBDatabaseManager& db = two.Mine();
  TOVDBCursor c(db), v(two.Theirs());
  OpenEach({&c, &v}, "keyed");
  const auto codes = [](const std::map<int32_t, std::string>& model) {
    std::vector<int32_t> out;
    for (const auto& [k, n] : model) out.push_back(k);
    return out;
  };
  // Both indexes in their order, and each code found through the primary key.
  const auto expectHolds = [&](TOVDBCursor& k, const std::map<int32_t, std::string>& model) {
    k.Refresh();
    EXPECT_EQ(Walk(k, kPrimaryIndex), codes(model));
    std::vector<std::pair<std::string, int32_t>> names;
    for (const auto& [key, n] : model) names.emplace_back(n, key);
    std::sort(names.begin(), names.end());
    std::vector<int32_t> byName;
    for (const auto& [n, key] : names) byName.push_back(key);
    EXPECT_EQ(Walk(k, 1), byName);
    k.SwitchToIndexNumber(kPrimaryIndex);
    std::vector<uint8_t> probe(k.GetRecordSize()), r(k.GetRecordSize()), key(kKeyBufferSize);
    for (const auto& [want, n] : model) {
      k.InitRecord(probe.data());
      k.PutField(1, probe.data(), false, false, &want);
      k.BuildKey(probe.data(), key.data());
      ASSERT_TRUE(k.FindKey(true, key.data(), r.data(), 0, false, 0)) << want;
      EXPECT_EQ(CodeOf(k, r.data()), want);
      std::string got(101, '\0');
      bool isNull = true;
      k.GetField(2, r.data(), isNull, got.data());
      EXPECT_EQ(std::string(got.c_str()), n) << want;
    }
    ExpectSoundIndexes(k, static_cast<int32_t>(model.size()));
  };
  std::map<int32_t, std::string> kept;
  for (const TRound k : {TRound{"no transaction", false, true, 1, 60}, TRound{"rolled back", true, false, 61, 200},
                         TRound{"committed", true, true, 61, 200}}) {
    SCOPED_TRACE(k.name);
    std::map<int32_t, std::string> model = kept;
    if (k.transaction) db.StartTransaction(false, nullptr);
    std::vector<uint8_t> r;
    for (int32_t i = k.first; i <= k.last; ++i) {
      const int32_t added = code(k, i);
      r = Row(c, added, name(added));
      c.AppendRecord(r.data());
      model[added] = name(added);
      if (i % 40 != 0 && i != k.last) continue;
      for (const int32_t taken : {model.rbegin()->first, model.begin()->first, code(k, i - 7)}) {
        r = Row(c, taken, "again");
        EXPECT_EQ(ErrorOf([&] { c.AppendRecord(r.data()); }), OVDB_KEYVIOL) << taken;
      }
      if (i % 80 == 0) expectHolds(c, model);
    }
    if (k.transaction) {
      v.Refresh();
      EXPECT_EQ(Walk(v, kPrimaryIndex), codes(kept)) << "another session sees nothing before the end";
      if (k.commit)
        db.Commit(false, true, false);
      else
        db.Rollback(false);
    }
    if (k.commit) kept = model;
    expectHolds(v, kept);
    expectHolds(c, kept);
  }
}

// A transaction far larger than the table's caches: its own rows count for
// the unique checks (9729), a refused change leaves the rest standing,
// another session sees none of it before the end, and the end keeps all of
// it (commit) or none (rollback), every index sound.
TEST_F(CursorChangesTest, ATransactionChecksItsOwnRowsAndEndsWhole) {
  engine_.Settings.MaxTableDataBufferSize = 2048;
  engine_.Settings.MaxTableIndexBufferSize = 4096;
  MakeJobs();
  const TTwoSessions two(*this);
  TOVDBDatabaseManager &db = two.Mine(), &view = two.Theirs();
  {
    TOVDBCursor c(db), v(view);
    OpenEach({&c, &v}, "jobs");
    std::set<int32_t> kept;
    for (int32_t code = 1; code <= 20; ++code) {
      std::vector<uint8_t> r = Row(c, code, "OLD");
      c.AppendRecord(r.data());
      kept.insert(code);
    }
    auto codes = [&](TOVDBCursor& k) {
      k.Refresh();
      return Walk(k, 1);
    };
    auto edit = [&](int32_t code, std::vector<uint8_t>& r) {
      ASSERT_TRUE(Find(c, code, r)) << code;
      ASSERT_EQ(c.GetCurrentRecord(r.data(), true), 0);
    };
    for (const bool commit : {false, true}) {
      SCOPED_TRACE(commit ? "committed" : "rolled back");
      const std::vector<int32_t> before(kept.begin(), kept.end());
      std::set<int32_t> model = kept;
      const int32_t base = commit ? 2000 : 1000;
      db.StartTransaction(false, nullptr);
      for (int32_t code = base + 1; code <= base + 150; ++code) {
        std::vector<uint8_t> r = Row(c, code, "NEW");
        c.AppendRecord(r.data());
        model.insert(code);
      }
      std::vector<uint8_t> r;
      for (const int32_t code : {base + 5, 3}) {
        r = Row(c, code, "AGAIN");
        EXPECT_EQ(ErrorOf([&] { c.AppendRecord(r.data()); }), OVDB_KEYVIOL) << code;
      }
      edit(base + 7, r);
      const int32_t taken = base + 8;
      c.PutField(1, r.data(), false, false, &taken);
      EXPECT_EQ(ErrorOf([&] { c.ModifyRecord(r.data()); }), OVDB_KEYVIOL);
      c.CancelRecord();
      edit(base + 9, r);
      const int32_t moved = base + 999;
      c.PutField(1, r.data(), false, false, &moved);
      c.ModifyRecord(r.data());
      model.erase(base + 9);
      model.insert(moved);
      for (const int32_t code : {base + 10, 2}) {
        ASSERT_TRUE(Find(c, code, r)) << code;
        c.DeleteRecord(r.data());
        model.erase(code);
      }
      EXPECT_EQ(codes(v), before) << "another session sees nothing before the end";
      if (commit)
        db.Commit(false, true, false);
      else
        db.Rollback(false);
      if (commit) kept = model;
      const std::vector<int32_t> want(kept.begin(), kept.end());
      EXPECT_EQ(codes(v), want);
      EXPECT_EQ(codes(c), want);
      ExpectSoundIndexes(c, static_cast<int32_t>(want.size()));
    }
  }
}

// Appends that leave the position alone store their rows' hashes in
// batches; whatever reads a row first, it sees the hash of the row's bytes:
// the appending cursor's current record, another cursor's lookup, a walk in
// physical order, an edit's check, a refused append's rollback, the commit's
// writes, and another session after it.
TEST_F(CursorChangesTest, AppendsWithoutRepositionGiveEveryReaderTheRowsHash) {
  MakeJobs();
  const TTwoSessions two(*this);
  TOVDBCursor c(two.Mine()), other(two.Mine());
  OpenEach({&c, &other}, "jobs", 1);
  auto hashHolds = [&](const uint8_t* r) { return HashHolds(c, r); };
  auto walkHolds = [](TOVDBCursor& k, int index, int rows) {
    const THashWalk walk = HashWalk(k, index);
    EXPECT_EQ(walk.Rows, rows);
    EXPECT_EQ(walk.Wrong, 0);
  };
  std::vector<uint8_t> r;
  two.Mine().StartTransaction(false, nullptr);
  int32_t code = 0;
  auto append = [&](int rows, bool lookBack) {
    for (int i = 0; i < rows; ++i) {
      ++code;
      r = Row(c, code, "N" + std::to_string(code));
      c.AppendRecord(r.data(), {.Reposition = false});
      if (lookBack) {
        EXPECT_TRUE(hashHolds(c.CurrentRecord())) << code;
        std::vector<uint8_t> found;
        ASSERT_TRUE(FindKeyOf(other, code, found));
        EXPECT_TRUE(hashHolds(found.data())) << code;
      }
    }
  };
  append(5, true);
  append(20, false);
  // A filter's scan tests the rows as it reads them.
  other.SwitchToIndexNumber(kPhysicalOrder);
  int tested = 0, wrong = 0;
  const int32_t h = other.AddFilter(nullptr, {}, false, false, true, false,
                                    [&](void*, TOVDBCursor&, uint16_t, int32_t, const uint8_t* row) {
                                      ++tested;
                                      wrong += hashHolds(row) ? 0 : 1;
                                      return true;
                                    });
  other.ActivateFilter(h);
  EXPECT_EQ(other.GetRecordCount(), 25);
  EXPECT_GE(tested, 25);
  EXPECT_EQ(wrong, 0);
  other.DropFilter(h);
  walkHolds(other, kPhysicalOrder, 25);
  append(7, false);
  // The last row appended, as found once the appender caught up with the
  // table, is the stored one: its edit begins.
  EXPECT_TRUE(hashHolds(c.CurrentRecord()));
  c.Refresh();
  ASSERT_TRUE(FindKeyOf(c, code, r));
  EXPECT_TRUE(hashHolds(r.data()));
  ASSERT_EQ(c.GetCurrentRecord(r.data(), true), 0);
  const int32_t y = 9000;
  c.PutField(1, r.data(), false, false, &y);
  c.ModifyRecord(r.data());
  append(3, false);
  r = Row(c, 2, "again");
  EXPECT_EQ(ErrorOf([&] { c.AppendRecord(r.data(), {.Reposition = false}); }), OVDB_KEYVIOL);
  append(4, false);
  walkHolds(other, 1, 39);
  // The after-insert trigger gets the row with its hash.
  int triggered = 0;
  engine_.Hooks.RecordTrigger = [&](int kind, TOVDBSessionManager*, const void*, void* row, int32_t, TOVDBCursor*,
                                    TOVDBDatabaseManager*) {
    if (kind != TRIGGER_AFTER_INSERT) return;
    ++triggered;
    EXPECT_TRUE(hashHolds(static_cast<const uint8_t*>(row)));
  };
  append(2, false);
  engine_.Hooks = TOVDBEngineHooks();
  EXPECT_EQ(triggered, 2);
  append(3, false);
  two.Mine().Commit(false, true, false);
  TOVDBCursor theirs(two.Theirs());
  OpenEach({&theirs}, "jobs");
  walkHolds(theirs, kPhysicalOrder, 44);
  walkHolds(theirs, 1, 44);
}

// Rows scattered over three indexes (two unique, one descending) split their
// pages again and again inside one transaction. A row refused by either
// unique index (9729) leaves the table and every index as before it, another
// session sees nothing before the end, and the end keeps all of it (commit)
// or none (rollback), every index sound and in its order.
TEST_F(CursorChangesTest, ATransactionOfSplitsRefusesADuplicateOfItsSecondUniqueIndexWhole) {
  // Small pages and long names: a few keys per page, so branches split too.
  test::CreateTable(Db(), "parts",
                    test::Columns({{"Code", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 100}, {"Size", FIELD_INTEGER, 0}}));
  {
    TOVDBCursor c(Db());
    c.SetTableName("parts");
    c.Exclusive = true;
    c.Open();
    c.AddIndex(IndexOn("ByCode", {1}, true), false);
    TOVDBIndexDescriptor byName = IndexOn("ByName", {2}, true);
    byName.Compression = kCompressFull;
    c.AddIndex(byName, false);
    TOVDBIndexDescriptor bySize = IndexOn("BySize", {3}, false);
    bySize.DescendingFields[0] = 1;
    c.AddIndex(bySize, false);
    c.Close(false);
  }
  struct TPart {
    int32_t code;
    std::string name;
    int32_t size;
  };
  // Codes and names in scattered orders, sizes repeating.
  auto part = [](int32_t i) {
    const int32_t code = i * 37 % 701 + 1;
    const std::string digits = std::to_string(code * 13 % 997);
    return TPart{code, "part " + std::string(4 - digits.size(), '0') + digits + std::string(80, 'x'), code % 23};
  };
  auto row = [](TOVDBCursor& k, const TPart& p) {
    std::vector<uint8_t> r = Row(k, p.code, p.name);
    k.PutField(3, r.data(), false, false, &p.size);
    return r;
  };
  const TTwoSessions two(*this);
  TOVDBDatabaseManager &db = two.Mine(), &view = two.Theirs();
  TOVDBCursor c(db), v(view);
  OpenEach({&c, &v}, "parts");
  std::map<int32_t, TPart> kept;  // by code
  for (int32_t i = 1; i <= 30; ++i) {
    const TPart p = part(i);
    std::vector<uint8_t> r = row(c, p);
    c.AppendRecord(r.data());
    kept[p.code] = p;
  }
  // More rows, deleted again: their emptied pages wait on the free chain.
  for (int32_t i = 231; i <= 290; ++i) {
    std::vector<uint8_t> r = row(c, part(i));
    c.AppendRecord(r.data());
  }
  c.SwitchToIndexNumber(1);
  for (int32_t i = 231; i <= 290; ++i) {
    std::vector<uint8_t> probe = row(c, part(i)), r(c.GetRecordSize()), key(kKeyBufferSize);
    c.BuildKey(probe.data(), key.data());
    ASSERT_TRUE(c.FindKey(true, key.data(), r.data(), 0, false, 0)) << i;
    c.DeleteRecord(r.data());
  }
  c.SwitchToIndexNumber(kPrimaryIndex);
  // The index file's pages, and its free chain from the head.
  auto pages = [&] {
    TOVDBIndexFile& file = c.IndexFile();
    std::vector<int32_t> out{file.BufferCount()};
    for (int32_t p = file.FirstFreePage(); p != 0 && out.size() <= 1000;) {
      out.push_back(p);
      TOVDBBuffer* b = nullptr;
      EXPECT_TRUE(file.GetBuffer(&c, 1, b, kDirectionNone, false, p));
      if (!b) break;
      p = static_cast<TOVDBPage*>(b)->NextPage();
      file.ReleaseBuffer(b);
    }
    return out;
  };
  const std::vector<int32_t> before = pages();
  ASSERT_GT(before.size(), 1u) << "no page on the free chain";
  auto Codes = [](const std::map<int32_t, TPart>& model) {
    std::vector<int32_t> out;
    for (const auto& [code, p] : model) out.push_back(code);
    return out;
  };
  // Each index walked: codes in key order, names in order, sizes descending.
  auto expectHolds = [&](TOVDBCursor& k, const std::map<int32_t, TPart>& model) {
    k.Refresh();
    std::vector<int32_t> byName;
    std::multiset<int32_t> bySize;
    std::vector<std::pair<std::string, int32_t>> names;
    for (const auto& [code, p] : model) {
      names.emplace_back(p.name, code);
      bySize.insert(code);
    }
    std::sort(names.begin(), names.end());
    for (const auto& [name, code] : names) byName.push_back(code);
    EXPECT_EQ(Walk(k, 1), Codes(model));
    EXPECT_EQ(Walk(k, 2), byName);
    const std::vector<int32_t> sized = Walk(k, 3);
    EXPECT_EQ(std::multiset<int32_t>(sized.begin(), sized.end()), bySize);
    for (size_t n = 1; n < sized.size(); ++n) {
      if (model.count(sized[n - 1]) && model.count(sized[n])) {
        ASSERT_GE(model.at(sized[n - 1]).size, model.at(sized[n]).size) << "at " << n;
      }
    }
    ExpectSoundIndexes(k, static_cast<int32_t>(model.size()));
  };
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    std::map<int32_t, TPart> model = kept;
    db.StartTransaction(false, nullptr);
    for (int32_t i = 31; i <= 230; ++i) {
      const TPart p = part(i);
      std::vector<uint8_t> r = row(c, p);
      c.AppendRecord(r.data());
      model[p.code] = p;
      if (i % 50 != 0) continue;
      // A new code with a name already taken (in the table or in this
      // transaction), and a taken code with a new name.
      const TPart twice{5000 + i, part(i % 2 == 0 ? 7 : i - 3).name, 1};
      r = row(c, twice);
      EXPECT_EQ(ErrorOf([&] { c.AppendRecord(r.data()); }), OVDB_KEYVIOL) << i;
      r = row(c, TPart{part(i - 1).code, "fresh", 2});
      EXPECT_EQ(ErrorOf([&] { c.AppendRecord(r.data()); }), OVDB_KEYVIOL) << i;
      if (i == 200) expectHolds(c, model);
    }
    if (!commit) {
      EXPECT_NE(pages(), before) << "the transaction took no page";
    }
    v.Refresh();
    EXPECT_EQ(Walk(v, 1), Codes(kept)) << "another session sees nothing before the end";
    if (commit)
      db.Commit(false, true, false);
    else
      db.Rollback(false);
    if (!commit) {
      EXPECT_EQ(pages(), before) << "rolled back: the pages and the free chain as they were";
    }
    if (commit) kept = model;
    expectHolds(v, kept);
    expectHolds(c, kept);
  }
}

// Transactions of one change each (a rename or an append), over the whole
// database or the table alone, with another session's changes between them:
// the other session sees each only once committed, never a rolled back one,
// and each side's change is kept by the other's next one.
TEST_F(CursorChangesTest, OneChangeTransactionsAreSeenOnlyOnceCommittedAndKeepTheOthersChanges) {
  MakeJobs();
  const TTwoSessions two(*this);
  TOVDBDatabaseManager &db = two.Mine(), &view = two.Theirs();
  std::map<int32_t, std::string> model;
  {
    TOVDBCursor c(db), v(view);
    OpenEach({&c, &v}, "jobs");
    auto append = [](TOVDBCursor& k, int32_t code, const std::string& text) {
      std::vector<uint8_t> r = Row(k, code, text);
      k.AppendRecord(r.data());
    };
    for (int32_t code = 1; code <= 4; ++code) {
      append(c, code, "START");
      model[code] = "START";
    }
    auto name = [](TOVDBCursor& k, int32_t code) {
      std::vector<uint8_t> r;
      if (!Find(k, code, r)) return std::string("(none)");
      char text[21] = {};
      bool isNull = true;
      k.GetField(2, r.data(), isNull, text);
      return std::string(text);
    };
    auto rename = [&](TOVDBCursor& k, int32_t code, const std::string& to) {
      std::vector<uint8_t> r;
      ASSERT_TRUE(Find(k, code, r)) << code;
      ASSERT_EQ(k.GetCurrentRecord(r.data(), true), 0);
      k.PutField(2, r.data(), false, false, to.c_str());
      k.ModifyRecord(r.data());
    };
    const std::vector<std::string> jobs = {"jobs"};
    for (int32_t round = 0; round < 12; ++round) {
      const bool whole = round % 2 == 0, commit = round % 3 != 1, appends = round % 4 >= 2;
      SCOPED_TRACE("round " + std::to_string(round));
      const int32_t code = appends ? 100 + round : round % 4 + 1, theirsCode = (round + 2) % 4 + 1;
      const std::string ours = "OURS " + std::to_string(round);
      db.StartTransaction(false, whole ? nullptr : &jobs);
      EXPECT_EQ(name(c, theirsCode), model[theirsCode]) << "the other's last change is seen";
      if (appends)
        append(c, code, ours);
      else
        rename(c, code, ours);
      const std::string before = model.count(code) ? model[code] : "(none)";
      EXPECT_EQ(name(v, code), before) << "nothing is seen before the end";
      if (commit) {
        db.Commit(false, true, false);
        model[code] = ours;
      } else {
        db.Rollback(false);
      }
      const std::string now = model.count(code) ? model[code] : "(none)";
      EXPECT_EQ(name(v, code), now);
      EXPECT_EQ(name(c, code), now);
      // The other session renames a row and appends one.
      rename(v, theirsCode, "THEIRS " + std::to_string(round));
      model[theirsCode] = "THEIRS " + std::to_string(round);
      append(v, 200 + round, "THEIRS");
      model[200 + round] = "THEIRS";
    }
    for (const auto& [code, text] : model) EXPECT_EQ(name(c, code), text) << code;
    ExpectSoundIndexes(c, static_cast<int32_t>(model.size()));
  }
  TTestCursorDatabase fresh(tmp_.path());
  TOVDBCursor f(fresh);
  f.SetTableName("jobs");
  f.Open();
  std::vector<int32_t> codes;
  for (const auto& entry : model) codes.push_back(entry.first);
  EXPECT_EQ(Walk(f, 1), codes);
}

TEST_F(CursorChangesTest, EveryReportedAppendSurvivesAKill) {
  struct TCase {
    const char* name;
    int32_t limit;    // rows the child appends before it waits
    int32_t killAt;   // reports read before the kill
  };
  for (const TCase k : {TCase{"killed while idle", 40, 41}, TCase{"killed inside a stream", 1000000, 60}}) {
    SCOPED_TRACE(k.name);
    cursors_.clear();
    dbs_.clear();
    std::filesystem::remove(Path("jobs.dat"));
    std::filesystem::remove(Path("jobs.idx"));
    MakeJobs();
    dbs_.clear();
    std::vector<int32_t> reported;
    {
      TAppendingChild child(tmp_.path(), k.limit);
      for (int32_t i = 0; i < k.killAt; ++i) {
        const int32_t v = child.Next();
        ASSERT_GE(v, 0) << "no report";
        if (v == 0) break;
        reported.push_back(v);
      }
      child.Kill();
    }
    ASSERT_FALSE(reported.empty());
    // Reopening after the kill: an engine error at most, never a crash.
    std::vector<int32_t> found;
    const uint16_t error = ErrorOf([&] {
      TOVDBCursor& c = Open();
      found = Walk(c, 1);
    });
    if (k.limit < k.killAt) {
      EXPECT_EQ(error, 0);
      EXPECT_EQ(found, reported);
      TOVDBCursor& c = Open();
      const TOVDBVerifyResult v = c.TableManager()->VerifyFiles(&c, false);
      EXPECT_TRUE(v.Data);
      EXPECT_TRUE(v.Index);
      ExpectSoundIndexes(c, static_cast<int32_t>(reported.size()));
    } else if (error == 0) {
      for (int32_t code : reported) EXPECT_TRUE(std::binary_search(found.begin(), found.end(), code)) << code;
    } else {
      ADD_FAILURE() << "reopening after a kill inside a stream raised " << error;
    }
    cursors_.clear();
  }
}

// A commit writes what the session's cursors saw of its transaction: one
// that was current before it stays so without finding its place again,
// while one that had not seen the transaction's changes, or whose own
// appends left it behind, still catches up after the commit.
TEST_F(CursorChangesTest, CursorsOfTheCommittingSessionSeeTheTransactionAfterItsCommit) {
  engine_.Settings.MaxTableDataBufferSize = 2048;
  engine_.Settings.MaxTableIndexBufferSize = 4096;
  MakeJobs();
  const TTwoSessions two(*this);
  TOVDBDatabaseManager& db = two.Mine();
  TOVDBCursor c(db), v(db);
  OpenEach({&c, &v}, "jobs", 1);
  auto nameOf = [](TOVDBCursor& k, const uint8_t* row) {
    std::string got(21, '\0');
    bool isNull = true;
    k.GetField(2, row, isNull, got.data());
    return std::string(got.c_str());
  };
  std::vector<uint8_t> r;
  // Appends that leave the cursor where it was, each round in a transaction:
  // the first grows the index trees by levels.
  int32_t last = 0;
  for (const int32_t rows : {600, 10, 10}) {
    SCOPED_TRACE("appends " + std::to_string(last + 1) + " on");
    db.StartTransaction(false, nullptr);
    for (int32_t code = last + 1; code <= last + rows; ++code) {
      r = Row(c, code, "OLD");
      c.AppendRecord(r.data(), {.Reposition = false});
    }
    db.Commit(false, true, false);
    for (const int32_t code : {last + 1, last + rows}) ASSERT_TRUE(FindKeyOf(c, code, r)) << code;
    last += rows;
  }
  // V stands on 5 from before the transaction that renames it; C changes it.
  ASSERT_TRUE(FindKeyOf(v, 5, r));
  std::vector<uint8_t> seen(v.GetRecordSize());
  for (const char* name : {"FIRST", "SECOND"}) {
    SCOPED_TRACE(name);
    db.StartTransaction(false, nullptr);
    ASSERT_TRUE(FindKeyOf(c, 5, r));
    ASSERT_EQ(c.GetCurrentRecord(r.data(), true), 0);
    c.PutField(2, r.data(), false, false, name);
    c.ModifyRecord(r.data());
    db.Commit(false, true, false);
    ASSERT_EQ(v.GetCurrentRecord(seen.data(), false), 0);
    EXPECT_EQ(CodeOf(v, seen.data()), 5);
    EXPECT_EQ(nameOf(v, seen.data()), name);
    ASSERT_TRUE(FindKeyOf(c, 6, r));
    EXPECT_EQ(nameOf(c, r.data()), "OLD");
    ASSERT_TRUE(FindKeyOf(c, 5, r));
    EXPECT_EQ(nameOf(c, r.data()), name);
  }
  ExpectSoundIndexes(c, last);
}


// A transaction rolled back leaves the change counts where they were before
// it: the next one's changes reach the same counts. A cursor that caught up
// with the rolled back changes has seen neither the next one's changes nor
// its commit.
TEST_F(CursorChangesTest, ACursorThatSawARolledBackTransactionCatchesUpWithTheNextOne) {
  for (const bool committed : {true, false}) {
    SCOPED_TRACE(committed ? "after the next commit" : "before the next commit");
    std::filesystem::remove(Path("jobs.dat"));
    std::filesystem::remove(Path("jobs.idx"));
    MakeJobs();
    const TTwoSessions two(*this);
    TOVDBDatabaseManager& db = two.Mine();
    TOVDBCursor c(db), v(db);
    OpenEach({&c, &v}, "jobs", 1);
    std::vector<uint8_t> r;
    db.StartTransaction(false, nullptr);
    for (int32_t code = 1; code <= 10; ++code) {
      r = Row(c, code, "ROW");
      c.AppendRecord(r.data(), {.Reposition = true});
    }
    db.Commit(false, true, false);
    ASSERT_TRUE(FindKeyOf(v, 5, r));
    std::vector<uint8_t> seen(v.GetRecordSize());
    // The first transaction deletes 7, V catches up with it, and it is rolled back.
    db.StartTransaction(false, nullptr);
    ASSERT_TRUE(FindKeyOf(c, 7, r));
    c.DeleteRecord(r.data());
    ASSERT_EQ(v.GetCurrentRecord(seen.data(), false), 0);
    EXPECT_EQ(CodeOf(v, seen.data()), 5);
    db.Rollback(false);
    // The second deletes 6.
    db.StartTransaction(false, nullptr);
    ASSERT_TRUE(FindKeyOf(c, 6, r));
    c.DeleteRecord(r.data());
    if (committed) db.Commit(false, true, false);
    std::vector<int32_t> codes;
    while (v.GetNextRecord(seen.data()) == 0) codes.push_back(CodeOf(v, seen.data()));
    EXPECT_EQ(codes, (std::vector<int32_t>{7, 8, 9, 10}));
    if (!committed) db.Commit(false, true, false);
    ExpectSoundIndexes(c, 9);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace ov::dbengine
