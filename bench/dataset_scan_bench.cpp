// A dataset scan beside the same scan by the cursor alone, over one table
// of 100,000 rows (Id, Pages, Name): ours walks First, Next and Eof and
// reads FieldByName("Pages").AsInteger() per row; the reference walks
// GetNextRecord and reads the column with GetField. Both open the table
// shared, in one session, and read the same rows on the thread's CPU clock. The
// ratio is the cursor's speed over the dataset's; the line after it gives the
// dataset's time over the cursor's (the goal: at most 1.25). The folder is
// the first argument (default: the current one).
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_timing.h"
#include "dbengine/components/datasets/dataset.h"
#include "dbengine/components/datasets/field_defs.h"
#include "dbengine/components/engine/database.h"
#include "dbengine/components/engine/engine_component.h"
#include "dbengine/components/engine/session.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/cursor/cursor.h"

namespace {

using namespace ov::dbengine;

constexpr int32_t kRows = 100000;

class TScanDataSet : public TOVDBDataSet {
 public:
  explicit TScanDataSet(TOVDBDatabase& db) : db_(db) {}
  ~TScanDataSet() override { Close(); }

 protected:
  TCursorHandle CreateHandle() override {
    auto c = std::make_unique<TOVDBCursor>(*db_.EngineDatabase());
    c->SetTableName("scan");
    c->Open();
    return {c.release(), true};
  }

 private:
  TOVDBDatabase& db_;
};

void CreateAndFill(TOVDBDatabase& db) {
  TOVDBFieldDefs f("scan");
  f.Add("Id", ftInteger, 0, true);
  f.Add("Pages", ftInteger, 0, false);
  f.Add("Name", ftString, 30, false);
  TOVDBIndexDefs x("scan");
  x.Add("", "Id", ixPrimary | ixUnique);
  TOVDBCursorTableDefinition d;
  for (int i = 0; i < f.Count(); ++i) {
    TOVDBFieldInfo info;
    BuildFieldDescriptor(info, f.GetItem(i), i + 1);
    f.GetItem(i).FieldNo = i + 1;
    d.Columns.push_back(info);
  }
  BuildIndexDescriptor(d.Indexes[0], x.GetItem(0), f);
  TOVDBCursor c(*db.EngineDatabase());
  c.SetTableName("scan");
  c.Exclusive = true;
  c.CreateTable(d, true, true);
  std::vector<uint8_t> row(c.GetRecordSize());
  for (int32_t id = 1; id <= kRows; ++id) {
    c.InitRecord(row.data());
    const int32_t pages = id % 17;
    const std::string name = "fax " + std::to_string(id);
    c.PutField(1, row.data(), false, false, &id);
    c.PutField(2, row.data(), false, false, &pages);
    c.PutField(3, row.data(), false, false, name.c_str());
    c.AppendRecord(row.data());
  }
  TOVDBCursorFlushOptions o;
  o.Force = true;
  c.FlushBuffers(o);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = std::string(argc > 1 ? argv[1] : ".") + "/dataset_scan";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  GetEngine();
  int64_t ours = 0, theirs = 0;
  {
    TOVDBSession session;
    session.SetSessionName("bench");
    TOVDBDatabase db(&session);
    db.SetDatabaseName("bench");
    db.SetDirectory(dir);
    db.Open();
    CreateAndFill(db);

    {
      TScanDataSet data(db);
      data.Open();
      // Freed before its database, which frees the cursors left in its list.
      TOVDBCursor cursor(*db.EngineDatabase());
      cursor.SetTableName("scan");
      cursor.Open();
      std::vector<uint8_t> row(cursor.GetRecordSize());

      const ov::bench::PairResult r = ov::bench::TimePair(
          [&] {
            int64_t sum = 0;
            for (data.First(); !data.Eof(); data.Next()) sum += data.FieldByName("Pages").AsInteger();
            ours = sum;
          },
          [&] {
            int64_t sum = 0;
            bool isNull = false;
            cursor.SetToBegin();
            while (cursor.GetNextRecord(row.data()) == 0) {
              int32_t pages = 0;
              cursor.GetField(2, row.data(), isNull, &pages);
              sum += pages;
            }
            theirs = sum;
          },
          11, nullptr, nullptr, ov::bench::Clock::ThreadCpu);
      ov::bench::PrintPair("scan of 100,000 rows", r, "cursor");
      std::printf("%-34s dataset time / cursor time %.2f (goal <= 1.25)\n", "",
                  r.reference > 0 ? r.ours / r.reference : 0);
      data.Close();
      cursor.Close(false);
    }
    db.Close();
  }
  ReleaseEngine();
  std::filesystem::remove_all(dir);
  if (ours != theirs) {
    std::printf("sums differ: %lld against %lld\n", static_cast<long long>(ours), static_cast<long long>(theirs));
    return 1;
  }
  return 0;
}
