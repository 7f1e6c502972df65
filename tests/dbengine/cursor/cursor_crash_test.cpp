// Record changes and commits that a kill at any moment, or a failure part-way,
// leaves whole: child processes change tables with memo and BLOB columns and
// report each change; the parent kills them at random moments, or at each
// write of one change, and then opens the tables and checks every index
// walk, every BLOB, the engine's verify and every change that was reported.
// Changes that fail part-way (a missing key, a write the file layer refuses)
// leave the row as it was, in the cache, after the next change and on disk.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/storage/os_file_access.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::ErrorOf;

// Columns of the tables here.
constexpr int kCode = 1, kName = 2, kMemo = 3, kData = 4;
constexpr uint8_t kModeRead = 1, kModeWrite = 2;

// The content of a row's version: the name tells the version, the memo and
// the BLOB follow from it, so a row read back shows whether its parts agree.
std::string NameOf(int32_t code, int32_t version) { return "C" + std::to_string(code) + "V" + std::to_string(version); }
std::string MemoOf(int32_t code, int32_t version) {
  const size_t n = static_cast<size_t>((code * 37 + version * 101) % 1400);
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + (code + version + i) % 26));
  return s;
}
std::vector<uint8_t> DataOf(int32_t code, int32_t version) {
  const size_t n = static_cast<size_t>((code * 53 + version * 17) % 2100);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((code * 7 + version * 13 + i * 31) & 0xFF);
  return v;
}

// A session on the folder with one database.
class TSession {
 public:
  TSession(TOVDBEngineManager& engine, const std::string& directory, bool force) : engine_(engine) {
    session_ = engine.CreateSession();
    session_->SetForceBufferFlush(force);
    database_ = session_->OpenDatabase("", directory, false, false, false);
  }
  ~TSession() { engine_.RemoveSession(session_); }
  TOVDBDatabaseManager& Database() { return *database_; }
  TOVDBSessionManager& Session() { return *session_; }

 private:
  TOVDBEngineManager& engine_;
  TOVDBSessionManager* session_;
  TOVDBDatabaseManager* database_;
};

void CreateRows(TOVDBDatabaseManager& db, const std::string& name) {
  TOVDBTableDefinition d;
  d.Fields = test::Columns(
      {{"Code", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 20}, {"Memo", FIELD_BLOB, 0}, {"Data", FIELD_BLOB, 0}});
  d.Fields[2].SubType = SUBTYPE_MEMO;
  d.BlobBlockSize = 512;
  db.CloseTable(db.CreateTableFiles(name, false, d), false, false);
  TOVDBCursor c(db);
  c.SetTableName(name);
  c.Exclusive = true;
  c.Open();
  c.AddIndex(test::IndexOn("ByCode", {kCode}, true), false);
  c.AddIndex(test::IndexOn("ByName", {kName}, false), false);
  c.Close(false);
}

int32_t CodeOf(TOVDBCursor& c, const uint8_t* r) {
  bool isNull = true;
  int32_t v = 0;
  c.GetField(kCode, r, isNull, &v);
  return v;
}
std::string NameIn(TOVDBCursor& c, const uint8_t* r) {
  bool isNull = true;
  char text[32] = {};
  c.GetField(kName, r, isNull, text);
  return isNull ? std::string() : std::string(text);
}
std::vector<uint8_t> BlobIn(TOVDBCursor& c, int column, uint8_t* r) {
  const int32_t size = c.OpenBlob(column, r, false, false, kModeRead);
  std::vector<uint8_t> out(static_cast<size_t>(size));
  if (size > 0) c.ReadBlob(column, r, false, 0, size, out.data());
  c.FreeBlob(column, r, false);
  return out;
}
void PutVersion(TOVDBCursor& c, uint8_t* r, int32_t code, int32_t version) {
  c.PutField(kCode, r, false, false, &code);
  c.PutField(kName, r, false, false, NameOf(code, version).c_str());
  const std::string memo = MemoOf(code, version);
  const std::vector<uint8_t> data = DataOf(code, version);
  c.OpenBlob(kMemo, r, false, false, kModeWrite);
  c.TruncateBlob(kMemo, r, false, 0);
  if (!memo.empty()) c.WriteBlob(kMemo, r, false, 0, static_cast<int32_t>(memo.size()), memo.data());
  c.OpenBlob(kData, r, false, false, kModeWrite);
  c.TruncateBlob(kData, r, false, 0);
  if (!data.empty()) c.WriteBlob(kData, r, false, 0, static_cast<int32_t>(data.size()), data.data());
}
// Positions on the row of the code, walking ByCode.
bool FindCode(TOVDBCursor& c, int32_t code, std::vector<uint8_t>& r) {
  // Appends without reposition leave the cursor's set as it was.
  c.Refresh();
  c.SwitchToIndexNumber(1);
  r.assign(c.GetRecordSize(), 0);
  c.SetToBegin();
  while (c.GetNextRecord(r.data()) == 0) {
    const int32_t at = CodeOf(c, r.data());
    if (at == code) return true;
    if (at > code) return false;
  }
  return false;
}
void AppendVersion(TOVDBCursor& c, int32_t code, int32_t version) {
  std::vector<uint8_t> r(c.GetRecordSize());
  c.InitRecord(r.data());
  PutVersion(c, r.data(), code, version);
  c.AppendRecord(r.data(), {.Reposition = false});
  c.FreeAllBlobs(true);
}
void ModifyVersion(TOVDBCursor& c, int32_t code, int32_t version) {
  std::vector<uint8_t> r;
  if (!FindCode(c, code, r)) throw std::runtime_error("no row " + std::to_string(code));
  c.GetCurrentRecord(r.data(), true);
  PutVersion(c, r.data(), code, version);
  c.ModifyRecord(r.data(), {.Unlock = true});
  c.FreeAllBlobs(true);
}
void DeleteCode(TOVDBCursor& c, int32_t code) {
  std::vector<uint8_t> r;
  if (!FindCode(c, code, r)) throw std::runtime_error("no row " + std::to_string(code));
  c.DeleteRecord(r.data());
}

// The table as it reads back: code -> version. Every index walks the same
// records in order, every record's name, memo and BLOB agree, and the
// engine's verify finds nothing; Problems gets a line for each fault.
std::map<int32_t, int32_t> ReadWhole(TOVDBDatabaseManager& db, const std::string& name,
                                     std::vector<std::string>& problems) {
  std::map<int32_t, int32_t> rows;
  const uint16_t error = ErrorOf([&] {
    TOVDBCursor c(db);
    c.SetTableName(name);
    c.Open();
    const int32_t count = c.GetTotalRecordCount();
    std::vector<uint8_t> r(c.GetRecordSize());
    std::vector<std::set<int32_t>> walks;
    for (int n = 0; n <= c.GetSecondaryIndexCount(); ++n) {
      c.SwitchToIndexNumber(n);
      std::set<int32_t> codes;
      std::string priorName;
      int32_t priorCode = INT32_MIN, seen = 0;
      c.SetToBegin();
      while (c.GetNextRecord(r.data()) == 0 && seen <= count) {
        ++seen;
        const int32_t code = CodeOf(c, r.data());
        codes.insert(code);
        if (n == 1 && code <= priorCode) problems.push_back("ByCode out of order at " + std::to_string(code));
        priorCode = code;
        if (n == 1) {
          const std::string text = NameIn(c, r.data());
          const std::string prefix = "C" + std::to_string(code) + "V";
          const int32_t version = text.rfind(prefix, 0) == 0 ? std::atoi(text.c_str() + prefix.size()) : -1;
          if (version < 0) {
            problems.push_back("row " + std::to_string(code) + " named " + text);
            continue;
          }
          const std::vector<uint8_t> memo = BlobIn(c, kMemo, r.data());
          const std::vector<uint8_t> data = BlobIn(c, kData, r.data());
          const std::string want = MemoOf(code, version);
          if (std::string(memo.begin(), memo.end()) != want)
            problems.push_back("memo of row " + std::to_string(code) + " v" + std::to_string(version));
          if (data != DataOf(code, version))
            problems.push_back("BLOB of row " + std::to_string(code) + " v" + std::to_string(version));
          rows[code] = version;
        }
      }
      if (seen != count)
        problems.push_back("index " + std::to_string(n) + " walks " + std::to_string(seen) + " rows, header count " +
                           std::to_string(count));
      if (count > 0 && !c.Tree().VerifySubtree(c.IndexFile().GetRootPage(n), nullptr, count))
        problems.push_back("index " + std::to_string(n) + " does not verify");
      walks.push_back(std::move(codes));
    }
    for (size_t n = 1; n < walks.size(); ++n)
      if (walks[n] != walks[0]) problems.push_back("index " + std::to_string(n) + " holds other rows");
    const TOVDBVerifyResult v = c.TableManager()->VerifyFiles(&c, false);
    if (!v.Data || !v.Index || !v.Blob) problems.push_back("the header check finds damage");
    c.Close(false);
    // The engine's verify of records, BLOB chains and indexes.
    TOVDBCursor check(db);
    check.SetTableName(name);
    check.Exclusive = true;
    check.SetLogCallback(nullptr, [&](void*, const std::string& line) {
      if (line.rfind("Verification of table", 0) != 0) problems.push_back("verify: " + line);
    });
    if (check.RepairTable({.VerifyOnly = true}) != 1) problems.push_back("verify finds damage");
  });
  if (error != 0) problems.push_back("reading the table raised " + std::to_string(error));
  return rows;
}

// A child process that reports 4-word messages through a pipe.
class TChild {
 public:
  using TReport = std::function<void(int32_t, int32_t, int32_t, int32_t)>;
  explicit TChild(const std::function<void(const TReport&)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      GetEngineManager()->Files().Clear();  // the parent's file objects are not the child's
      const int out = fds[1];
      try {
        body([out](int32_t a, int32_t b, int32_t c, int32_t d) {
          const int32_t m[4] = {a, b, c, d};
          if (::write(out, m, sizeof m) != sizeof m) ::_exit(1);
        });
      } catch (const std::exception& e) {
        std::cerr << "child: " << e.what() << "\n";
        ::_exit(3);
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    in_ = fds[0];
  }
  ~TChild() {
    Kill();
    if (in_ >= 0) ::close(in_);
  }
  // The next message; false at the end of the pipe or after 20 s.
  bool Next(int32_t (&m)[4]) {
    size_t got = 0;
    while (got < sizeof m) {
      pollfd p{in_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return false;
      const ssize_t n = ::read(in_, reinterpret_cast<char*>(m) + got, sizeof m - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
  // Kills the child (when it still runs) and reaps it; whether it had ended
  // by itself with status 0.
  bool Kill() {
    if (pid_ <= 0) return exitedCleanly_;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exitedCleanly_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid_ = -1;
    return exitedCleanly_;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  bool exitedCleanly_ = false;
};

enum : int32_t { kIntent = 1, kDone = 2, kIdle = 3 };

// The second seed of the kill tests: random and printed, or the one given in
// OV_CRASH_SEED to run a logged one again.
uint32_t LoggedSeed(const char* what) {
  const char* given = std::getenv("OV_CRASH_SEED");
  const uint32_t seed = given ? static_cast<uint32_t>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  std::cout << what << " seed " << seed << "\n";
  return seed;
}
enum : int32_t { kAppend = 1, kModify = 2, kDelete = 3 };

class CursorCrashTest : public ::testing::Test {
 protected:
  void TearDown() override { SetFileSyncObserver(nullptr); }
  std::string Dir() const { return tmp_.path(); }

  TOVDBEngineManager engine_;
  test::TempDir tmp_;
};

// ---- Changes that fail part-way ----

// The keys of rows 2 and 3 in ByName are removed (what a torn change used to
// leave behind); a modify of row 2 and a delete of row 3 then fail with 8965
// part-way, and a modify of row 4 succeeds. Rows 2 and 3 are as they were,
// with their memos, in the session and after a reopen: the failed changes
// left nothing that a later flush could write.
TEST_F(CursorCrashTest, ChangesThatMissAKeyLeaveTheirRowsAsTheyWere) {
  {
    TSession s(engine_, Dir(), false);
    CreateRows(s.Database(), "rows");
    TOVDBCursor c(s.Database());
    c.SetTableName("rows");
    c.Open();
    for (int32_t code = 1; code <= 5; ++code) AppendVersion(c, code, 0);
    c.Close(false);
    TOVDBCursor x(s.Database());
    x.SetTableName("rows");
    x.Exclusive = true;
    x.Open();
    std::vector<uint8_t> r, key(kKeyBufferSize);
    for (int32_t code : {2, 3}) {
      ASSERT_TRUE(FindCode(x, code, r));
      x.SelectIndex(2);
      x.BuildKey(r.data(), key.data());
      x.Tree().DeleteIndexKey(key.data());
    }
    x.FlushBuffers({.Force = true, .ForceIndex = true});
    x.Close(false);
  }
  TSession s(engine_, Dir(), false);
  {
    TOVDBCursor c(s.Database());
    c.SetTableName("rows");
    c.Open();
    EXPECT_EQ(ErrorOf([&] { ModifyVersion(c, 2, 1); }), OVDB_INDEXCORRUPT);
    c.CancelRecord();
    c.FreeAllBlobs(true);
    EXPECT_EQ(ErrorOf([&] { DeleteCode(c, 3); }), OVDB_INDEXCORRUPT);
    c.FreeAllBlobs(true);
    ModifyVersion(c, 4, 1);
    // In the session that failed.
    std::vector<uint8_t> r;
    for (int32_t code : {2, 3}) {
      SCOPED_TRACE(code);
      ASSERT_TRUE(FindCode(c, code, r));
      EXPECT_EQ(NameIn(c, r.data()), NameOf(code, 0));
      const std::vector<uint8_t> memo = BlobIn(c, kMemo, r.data());
      EXPECT_EQ(std::string(memo.begin(), memo.end()), MemoOf(code, 0));
      EXPECT_EQ(BlobIn(c, kData, r.data()), DataOf(code, 0));
    }
    EXPECT_EQ(c.GetTotalRecordCount(), 5);
    c.Close(false);
  }
  // On disk, through another session: the primary index and the records
  // agree; ByName lacks the two keys it lacked before, nothing else.
  TSession other(engine_, Dir(), false);
  TOVDBCursor c(other.Database());
  c.SetTableName("rows");
  c.Open();
  EXPECT_EQ(c.GetTotalRecordCount(), 5);
  std::vector<uint8_t> r(c.GetRecordSize());
  std::map<int32_t, std::string> names;
  c.SwitchToIndexNumber(0);
  c.SetToBegin();
  while (c.GetNextRecord(r.data()) == 0) {
    const int32_t code = CodeOf(c, r.data());
    names[code] = NameIn(c, r.data());
    const std::vector<uint8_t> memo = BlobIn(c, kMemo, r.data());
    EXPECT_EQ(std::string(memo.begin(), memo.end()), MemoOf(code, code == 4 ? 1 : 0)) << code;
  }
  EXPECT_EQ(names, (std::map<int32_t, std::string>{
                       {1, NameOf(1, 0)}, {2, NameOf(2, 0)}, {3, NameOf(3, 0)}, {4, NameOf(4, 1)}, {5, NameOf(5, 0)}}));
}

// The name of the file open on the descriptor, without its folder.
std::string FileNameOf(TOVDBFileHandle h) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(h)).c_str(), target, sizeof target - 1);
  return n < 0 ? std::string() : std::filesystem::path(std::string(target, static_cast<size_t>(n))).filename().string();
}

// Fails the first write (or, with Flushes, the first flush) of one file of
// the table, by its name, with EIO; counts that file's flushes.
class TFailWritesTo final : public TOVDBFileSyncObserver {
 public:
  explicit TFailWritesTo(std::string name, bool flushes = false) : name_(std::move(name)), flushes_(flushes) {
    SetFileSyncObserver(this);
  }
  ~TFailWritesTo() override { SetFileSyncObserver(nullptr); }
  void OnWrite(TOVDBFileHandle, int64_t, int32_t) override {}
  void OnFlush(TOVDBFileHandle h, bool) override { flushed += Names(h) ? 1 : 0; }
  void OnDirectorySync(const std::string&) override {}
  bool FailWrite(TOVDBFileHandle h, int64_t, int32_t) override { return !flushes_ && FailFirst(h); }
  bool FailFlush(TOVDBFileHandle h, bool) override { return flushes_ && FailFirst(h); }
  int failed = 0;
  int flushed = 0;

 private:
  bool Names(TOVDBFileHandle h) const { return FileNameOf(h) == name_; }
  bool FailFirst(TOVDBFileHandle h) {
    if (failed > 0 || !Names(h)) return false;
    ++failed;
    return true;
  }
  std::string name_;
  bool flushes_;
};

// A modify whose write the file layer refuses, in turn for the journal, the
// BLOB file (written first) and the index file (written last, after the
// BLOB blocks and the record): the row, its keys and its memo stay as they
// were, also after the next change and a reopen.
TEST_F(CursorCrashTest, AWriteThatFailsLeavesTheRowAsItWas) {
  {
    TSession s(engine_, Dir(), false);
    CreateRows(s.Database(), "rows");
  }
  int32_t round = 0;
  for (const char* file : {"rows.jnl", "rows.blb", "rows.idx"}) {
    SCOPED_TRACE(file);
    ++round;
    TSession s(engine_, Dir(), true);
    TOVDBCursor c(s.Database());
    c.SetTableName("rows");
    c.Open();
    const int32_t row = 10 * round, next = row + 1;
    AppendVersion(c, row, 0);
    AppendVersion(c, next, 0);
    {
      TFailWritesTo fail(file);
      // A new name moves the row in ByName; a new memo takes new blocks.
      EXPECT_EQ(ErrorOf([&] { ModifyVersion(c, row, 7); }), OVDB_WRITEERR);
      EXPECT_GT(fail.failed, 0);
    }
    c.CancelRecord();
    c.FreeAllBlobs(true);
    ModifyVersion(c, next, 1);
    std::vector<uint8_t> r;
    ASSERT_TRUE(FindCode(c, row, r));
    EXPECT_EQ(NameIn(c, r.data()), NameOf(row, 0));
    const std::vector<uint8_t> memo = BlobIn(c, kMemo, r.data());
    EXPECT_EQ(std::string(memo.begin(), memo.end()), MemoOf(row, 0));
    c.Close(false);
    std::vector<std::string> problems;
    const std::map<int32_t, int32_t> rows = ReadWhole(s.Database(), "rows", problems);
    EXPECT_EQ(problems, std::vector<std::string>{});
    EXPECT_EQ(rows.at(row), 0);
    EXPECT_EQ(rows.at(next), 1);
  }
}

// A commit whose write to one table file the file layer refuses, in turn
// for the BLOB file, the data file and the index file: what the
// transaction appended (every file grown past its end) and changed in place
// is undone, each file back to its size, and after the rollback the table
// reads as it did before the transaction; the next transaction commits.
TEST_F(CursorCrashTest, ACommitWhoseTableWriteFailsLeavesTheTableAsBefore) {
  std::map<int32_t, int32_t> want;
  {
    TSession s(engine_, Dir(), false);
    CreateRows(s.Database(), "rows");
    TOVDBCursor c(s.Database());
    c.SetTableName("rows");
    c.Open();
    for (int32_t code = 1; code <= 20; ++code) {
      AppendVersion(c, code, 0);
      want[code] = 0;
    }
    c.Close(false);
  }
  const auto sizes = [&] {
    std::vector<uintmax_t> out;
    for (const char* f : {"rows.dat", "rows.idx", "rows.blb"}) out.push_back(std::filesystem::file_size(Dir() + "/" + f));
    return out;
  };
  int32_t next = 1000;
  for (const char* file : {"rows.blb", "rows.dat", "rows.idx"}) {
    SCOPED_TRACE(file);
    const std::vector<uintmax_t> before = sizes();
    {
      TSession s(engine_, Dir(), false);
      TOVDBCursor c(s.Database());
      c.SetTableName("rows");
      c.Open();
      s.Database().StartTransaction(false, nullptr);
      for (int32_t code = 100; code < 160; ++code) AppendVersion(c, code, 0);
      ModifyVersion(c, 5, 3);
      {
        TFailWritesTo fail(file);
        EXPECT_EQ(ErrorOf([&] { s.Database().Commit(false, true, false); }), OVDB_WRITEERR);
        EXPECT_EQ(fail.failed, 1);
      }
      EXPECT_EQ(sizes(), before);
      s.Database().Rollback(false);
      c.Close(false);
      std::vector<std::string> problems;
      EXPECT_EQ(ReadWhole(s.Database(), "rows", problems), want) << "in the session";
      EXPECT_EQ(problems, std::vector<std::string>{});
    }
    {
      TSession s(engine_, Dir(), false);
      std::vector<std::string> problems;
      EXPECT_EQ(ReadWhole(s.Database(), "rows", problems), want) << "in a fresh session";
      EXPECT_EQ(problems, std::vector<std::string>{});
      TOVDBCursor c(s.Database());
      c.SetTableName("rows");
      c.Open();
      s.Database().StartTransaction(false, nullptr);
      AppendVersion(c, next, 0);
      s.Database().Commit(false, true, false);
      want[next++] = 0;
    }
    TSession s(engine_, Dir(), false);
    std::vector<std::string> problems;
    EXPECT_EQ(ReadWhole(s.Database(), "rows", problems), want) << "after the next commit";
    EXPECT_EQ(problems, std::vector<std::string>{});
  }
}

// A flush the system fails fails the change instead of returning as done:
// a forced append whose journal flush fails leaves no row, also after a
// reopen, and the next append succeeds; a session's explicit flush whose
// data file flush fails raises, and the next one flushes that file again.
TEST_F(CursorCrashTest, AFlushThatFailsFailsTheChange) {
  {
    TSession s(engine_, Dir(), false);
    CreateRows(s.Database(), "rows");
  }
  {
    TSession s(engine_, Dir(), true);
    TOVDBCursor c(s.Database());
    c.SetTableName("rows");
    c.Open();
    AppendVersion(c, 1, 0);
    {
      TFailWritesTo fail("rows.jnl", true);
      EXPECT_EQ(ErrorOf([&] { AppendVersion(c, 2, 0); }), OVDB_WRITEERR);
      EXPECT_EQ(fail.failed, 1);
    }
    c.CancelRecord();
    c.FreeAllBlobs(true);
    AppendVersion(c, 3, 0);
    c.Close(false);
  }
  {
    TSession s(engine_, Dir(), false);
    std::vector<std::string> problems;
    EXPECT_EQ(ReadWhole(s.Database(), "rows", problems), (std::map<int32_t, int32_t>{{1, 0}, {3, 0}}));
    EXPECT_EQ(problems, std::vector<std::string>{});
  }
  TSession s(engine_, Dir(), false);
  TOVDBCursor c(s.Database());
  c.SetTableName("rows");
  c.Open();
  AppendVersion(c, 4, 0);
  {
    TFailWritesTo fail("rows.dat", true);
    EXPECT_EQ(ErrorOf([&] { c.FlushOSBuffers(); }), OVDB_WRITEERR);
    EXPECT_EQ(fail.failed, 1);
  }
  TFailWritesTo count("rows.dat", true);
  count.failed = 1;  // counts only
  c.FlushOSBuffers();
  EXPECT_EQ(count.flushed, 1) << "the failed flush is owed still";
  c.FlushOSBuffers();
  EXPECT_EQ(count.flushed, 1) << "nothing new to flush";
}

// A table keyed by Code alone (no BLOB columns): an append whose write to
// the journal, the data file or the index file fails takes its key back with
// it, so the error hook's retry appends the row once, and so does a later
// append of the same code after a plain failure.
TEST_F(CursorCrashTest, AnAppendWhoseWriteFailsTakesItsPrimaryKeyBack) {
  {
    TSession s(engine_, Dir(), false);
    TOVDBTableDefinition d;
    d.Fields = test::Columns({{"Code", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 20}});
    s.Database().CloseTable(s.Database().CreateTableFiles("keyed", false, d), false, false);
    TOVDBCursor c(s.Database());
    c.SetTableName("keyed");
    c.Exclusive = true;
    c.Open();
    c.AddPrimaryIndex(test::IndexOn("", {kCode}, true), false);
    c.AddIndex(test::IndexOn("ByName", {kName}, false), false);
    c.Close(false);
  }
  const auto append = [](TOVDBCursor& c, int32_t code) {
    std::vector<uint8_t> r(c.GetRecordSize());
    c.InitRecord(r.data());
    c.PutField(kCode, r.data(), false, false, &code);
    c.PutField(kName, r.data(), false, false, NameOf(code, 0).c_str());
    c.AppendRecord(r.data(), {.Reposition = false});
  };
  std::set<int32_t> want;
  int32_t code = 0;
  for (const bool retry : {true, false}) {
    for (const char* file : {"keyed.jnl", "keyed.dat", "keyed.idx"}) {
      SCOPED_TRACE(std::string(file) + (retry ? " retried" : " appended again"));
      TSession s(engine_, Dir(), true);
      TOVDBCursor c(s.Database());
      c.SetTableName("keyed");
      c.Open();
      append(c, ++code);
      want.insert(code);
      const int32_t failing = ++code;
      int errors = 0;
      uint16_t seen = 0;
      engine_.Hooks.RecordError = [&](int, TOVDBSessionManager*, uint8_t& action, const std::exception& e, void*,
                                      int32_t, TOVDBCursor*, TOVDBDatabaseManager*) {
        ++errors;
        if (auto* engineError = dynamic_cast<const EOVDBEngineError*>(&e)) seen = engineError->Code();
        action = retry ? daRetry : daFail;
      };
      {
        TFailWritesTo fail(file);
        const uint16_t error = ErrorOf([&] { append(c, failing); });
        EXPECT_EQ(fail.failed, 1);
        EXPECT_EQ(error, retry ? 0 : OVDB_WRITEERR);
      }
      engine_.Hooks.RecordError = nullptr;
      if (retry) {
        EXPECT_EQ(errors, 1);
        EXPECT_EQ(seen, OVDB_WRITEERR);
      } else {
        append(c, failing);
      }
      want.insert(failing);
      c.Close(false);
    }
  }
  TSession s(engine_, Dir(), false);
  TOVDBCursor c(s.Database());
  c.SetTableName("keyed");
  c.Open();
  EXPECT_EQ(c.GetTotalRecordCount(), static_cast<int32_t>(want.size()));
  std::vector<uint8_t> r(c.GetRecordSize());
  for (int n = 0; n <= c.GetSecondaryIndexCount(); ++n) {
    SCOPED_TRACE("index " + std::to_string(n));
    c.SwitchToIndexNumber(n);
    std::multiset<int32_t> codes;
    c.SetToBegin();
    while (c.GetNextRecord(r.data()) == 0 && codes.size() <= want.size()) {
      codes.insert(CodeOf(c, r.data()));
      EXPECT_EQ(NameIn(c, r.data()), NameOf(CodeOf(c, r.data()), 0));
    }
    EXPECT_EQ(codes, std::multiset<int32_t>(want.begin(), want.end()));
  }
}

// Modifies that move a row's ByName key a few places down its leaf (out of
// one place, into a lower one of the same page) and then fail in ByTag,
// which lacks the row's key: each gives its pages back whole. In a
// transaction (the leaves changed and unwritten, so their old bytes come
// from the change's own savepoint) and outside one; after each failure, at
// the end of the transaction and after a reopen every index walks as before.
TEST_F(CursorCrashTest, ModifiesThatMoveAKeyDownItsLeafAndFailGiveThePageBack) {
  constexpr int kTag = 3;
  constexpr int32_t kRows = 120;
  // Names scattered over the codes, of one width so that they sort as numbers.
  const auto nameOf = [](int32_t code) {
    const std::string digits = std::to_string(code * 7919 % 100003);
    return "N" + std::string(6 - digits.size(), '0') + digits;
  };
  const auto findRow = [](TOVDBCursor& c, int32_t code, std::vector<uint8_t>& r) {
    c.Refresh();
    c.SwitchToIndexNumber(0);
    r.assign(static_cast<size_t>(c.GetRecordSize()), 0);
    c.SetToBegin();
    while (c.GetNextRecord(r.data()) == 0)
      if (CodeOf(c, r.data()) == code) return true;
    return false;
  };
  std::set<int32_t> untagged;  // rows whose ByTag key is gone
  for (int32_t code = 3; code <= kRows; code += 7) untagged.insert(code);
  {
    TSession s(engine_, Dir(), false);
    TOVDBTableDefinition d;
    d.Fields = test::Columns({{"Code", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 20}, {"Tag", FIELD_INTEGER, 0}});
    s.Database().CloseTable(s.Database().CreateTableFiles("moves", false, d), false, false);
    TOVDBCursor x(s.Database());
    x.SetTableName("moves");
    x.Exclusive = true;
    x.Open();
    x.AddPrimaryIndex(test::IndexOn("", {kCode}, true), false);
    x.AddIndex(test::IndexOn("ByName", {kName}, false), false);
    x.AddIndex(test::IndexOn("ByTag", {kTag}, false), false);
    std::vector<uint8_t> r(x.GetRecordSize()), key(kKeyBufferSize);
    for (int32_t code = 1; code <= kRows; ++code) {
      x.InitRecord(r.data());
      x.PutField(kCode, r.data(), false, false, &code);
      x.PutField(kName, r.data(), false, false, nameOf(code).c_str());
      x.PutField(kTag, r.data(), false, false, &code);
      x.AppendRecord(r.data(), {.Reposition = false});
    }
    for (const int32_t code : untagged) {
      ASSERT_TRUE(findRow(x, code, r));
      x.SelectIndex(2);
      x.BuildKey(r.data(), key.data());
      x.Tree().DeleteIndexKey(key.data());
    }
    x.FlushBuffers({.Force = true, .ForceIndex = true});
    x.Close(false);
  }
  // Each index walked: (name, code) of every row, in the index's order.
  const auto expectRows = [&](TOVDBCursor& c) {
    c.Refresh();
    EXPECT_EQ(c.GetTotalRecordCount(), kRows);
    std::vector<std::pair<std::string, int32_t>> byCode, byName, byTag;
    for (int32_t code = 1; code <= kRows; ++code) {
      byCode.emplace_back(nameOf(code), code);
      if (!untagged.count(code)) byTag.emplace_back(nameOf(code), code);
    }
    byName = byCode;
    std::sort(byName.begin(), byName.end());
    std::vector<uint8_t> r(c.GetRecordSize());
    for (int n = 0; n <= 2; ++n) {
      SCOPED_TRACE("index " + std::to_string(n));
      c.SwitchToIndexNumber(n);
      std::vector<std::pair<std::string, int32_t>> walked;
      c.SetToBegin();
      while (c.GetNextRecord(r.data()) == 0 && walked.size() <= static_cast<size_t>(kRows))
        walked.emplace_back(NameIn(c, r.data()), CodeOf(c, r.data()));
      EXPECT_EQ(walked, n == 0 ? byCode : n == 1 ? byName : byTag);
    }
  };
  for (const bool inTransaction : {true, false}) {
    SCOPED_TRACE(inTransaction ? "in a transaction" : "alone");
    TSession s(engine_, Dir(), false);
    TOVDBCursor c(s.Database());
    c.SetTableName("moves");
    c.Open();
    if (inTransaction) {
      s.Database().StartTransaction(false, nullptr);
      // Every leaf of ByName changed in the transaction: a rename there and back.
      for (int32_t code = 1; code <= kRows; code += 4) {
        for (const std::string& name : {nameOf(code) + "x", nameOf(code)}) {
          std::vector<uint8_t> r;
          ASSERT_TRUE(findRow(c, code, r));
          c.GetCurrentRecord(r.data(), true);
          c.PutField(kName, r.data(), false, false, name.c_str());
          c.ModifyRecord(r.data(), {.Unlock = true});
        }
      }
    }
    for (const int32_t code : untagged) {
      SCOPED_TRACE(code);
      std::vector<uint8_t> r;
      ASSERT_TRUE(findRow(c, code, r));
      c.GetCurrentRecord(r.data(), true);
      // About four names below in ByName, but above the one before those.
      std::string lower = nameOf(code);
      const int32_t at = std::stoi(lower.substr(1));
      const std::string digits = std::to_string(std::max(at - 2000, 0));
      lower = "N" + std::string(6 - digits.size(), '0') + digits + "~";
      const int32_t tag = code + 100000;
      c.PutField(kName, r.data(), false, false, lower.c_str());
      c.PutField(kTag, r.data(), false, false, &tag);
      EXPECT_EQ(ErrorOf([&] { c.ModifyRecord(r.data(), {.Unlock = true}); }), OVDB_INDEXCORRUPT);
      c.CancelRecord();
      if (code % 5 == 0) expectRows(c);
    }
    expectRows(c);
    if (inTransaction) s.Database().Commit(false, true, false);
    expectRows(c);
    c.Close(false);
  }
  TSession s(engine_, Dir(), false);
  TOVDBCursor c(s.Database());
  c.SetTableName("moves");
  c.Open();
  expectRows(c);
}

// A cursor that walked the table while it was empty, then appended rows
// without repositioning, finds every one of them after a refresh, by a walk
// in index and in physical order and by FindKey, as a fresh cursor does.
TEST_F(CursorCrashTest, ACursorThatWalkedAnEmptyTableFindsTheRowsItAppendedAfterARefresh) {
  TSession s(engine_, Dir(), false);
  for (const int order : {1, kPhysicalOrder}) {
    SCOPED_TRACE(order);
    const std::string name = "rows" + std::to_string(order);
    CreateRows(s.Database(), name);
    TOVDBCursor c(s.Database());
    c.SetTableName(name);
    c.Open();
    std::vector<uint8_t> r(c.GetRecordSize());
    c.SwitchToIndexNumber(order);
    c.SetToBegin();
    ASSERT_NE(c.GetNextRecord(r.data()), 0);
    for (int32_t code = 1; code <= 20; ++code) AppendVersion(c, code, 0);
    TOVDBCursor fresh(s.Database());
    fresh.SetTableName(name);
    fresh.Open();
    fresh.SwitchToIndexNumber(order);
    for (TOVDBCursor* x : {&c, &fresh}) {
      SCOPED_TRACE(x == &c ? "the appending cursor" : "a fresh cursor");
      x->Refresh();
      std::vector<int32_t> walked, want;
      x->SetToBegin();
      while (x->GetNextRecord(r.data()) == 0) walked.push_back(CodeOf(*x, r.data()));
      for (int32_t code = 1; code <= 20; ++code) want.push_back(code);
      EXPECT_EQ(walked, want);
      x->SwitchToIndexNumber(1);
      std::vector<uint8_t> key(x->GetRecordSize());
      for (int32_t code = 1; code <= 20; ++code) {
        x->PutField(kCode, key.data(), false, false, &code);
        ASSERT_TRUE(x->FindKey(false, key.data(), r.data(), 0, false, 1)) << code;
        EXPECT_EQ(CodeOf(*x, r.data()), code);
      }
      x->SwitchToIndexNumber(order);
    }
  }
}

// ---- Kills ----

struct TStreamMode {
  const char* name;
  bool force;
  bool exclusive;
};

// Reported changes applied to a model; the change under way when the child
// was killed may be there wholly or not at all.
struct TModel {
  std::map<int32_t, int32_t> rows;
  std::optional<std::array<int32_t, 3>> inflight;  // op, code, version

  void Apply(int32_t op, int32_t code, int32_t version) {
    if (op == kDelete)
      rows.erase(code);
    else
      rows[code] = version;
  }
  // Whether the table read back is the model, or the model with the change
  // under way done.
  bool Matches(const std::map<int32_t, int32_t>& found) const {
    if (found == rows) return true;
    if (!inflight) return false;
    TModel after = *this;
    after.Apply((*inflight)[0], (*inflight)[1], (*inflight)[2]);
    return found == after.rows;
  }
};

// The child's stream: appends, modifies and deletes of rows with memo and
// BLOB columns, each reported before it starts and when it returned; after
// Limit changes it reports that it is idle and waits.
void StreamChanges(const std::string& dir, const TStreamMode& mode, uint32_t seed, int32_t limit,
                   const TChild::TReport& report) {
  TOVDBEngineManager& engine = *GetEngineManager();
  TSession s(engine, dir, mode.force);
  std::map<int32_t, int32_t> rows;
  {
    TOVDBCursor c(s.Database());
    c.SetTableName("rows");
    c.Exclusive = mode.exclusive;
    c.Open();
    std::vector<uint8_t> r(c.GetRecordSize());
    c.SwitchToIndexNumber(1);
    c.SetToBegin();
    while (c.GetNextRecord(r.data()) == 0) {
      const std::string name = NameIn(c, r.data());
      rows[CodeOf(c, r.data())] = std::atoi(name.c_str() + name.find('V') + 1);
    }
  }
  TOVDBCursor c(s.Database());
  c.SetTableName("rows");
  c.Exclusive = mode.exclusive;
  c.Open();
  int32_t nextCode = rows.empty() ? 1 : rows.rbegin()->first + 1;
  std::mt19937 rng(seed);
  for (int32_t i = 0; i < limit; ++i) {
    const uint32_t pick = static_cast<uint32_t>(rng() % 100);
    int32_t op = kAppend, code = nextCode, version = 0;
    if (rows.size() >= 12 && pick >= 40) {
      auto it = rows.begin();
      std::advance(it, static_cast<long>(rng() % rows.size()));
      code = it->first;
      op = pick < 75 ? kModify : kDelete;
      version = op == kModify ? it->second + 1 : 0;
    }
    report(kIntent, op, code, version);
    if (op == kAppend) {
      AppendVersion(c, code, version);
      ++nextCode;
    } else if (op == kModify) {
      ModifyVersion(c, code, version);
    } else {
      DeleteCode(c, code);
    }
    if (op == kDelete)
      rows.erase(code);
    else
      rows[code] = version;
    report(kDone, op, code, version);
  }
  report(kIdle, 0, 0, 0);
  for (;;) ::pause();
}

// Kills of a stream of changes at random moments, half of them while the
// child is idle after its last report. The seed is fixed for one run and
// random (and printed) for the other.
void RunStreamKills(TOVDBEngineManager& engine, const std::string& dir, const TStreamMode& mode, uint32_t seed,
                    int rounds) {
  SCOPED_TRACE(std::string(mode.name) + ", seed " + std::to_string(seed));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    TSession s(engine, dir, false);
    CreateRows(s.Database(), "rows");
  }
  std::mt19937 rng(seed);
  TModel model;
  const bool durable = !mode.exclusive || mode.force;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool idle = round % 2 == 0;
    const int32_t limit = idle ? static_cast<int32_t>(rng() % 25) + 1 : 1000000;
    const int32_t killAfter = idle ? INT32_MAX : static_cast<int32_t>(rng() % 40);
    model.inflight.reset();
    {
      const uint32_t childSeed = static_cast<uint32_t>(rng());
      TChild child([&](const TChild::TReport& report) { StreamChanges(dir, mode, childSeed, limit, report); });
      int32_t m[4];
      auto take = [&] {
        if (m[0] == kIntent) model.inflight = std::array<int32_t, 3>{m[1], m[2], m[3]};
        if (m[0] == kDone) {
          model.Apply(m[1], m[2], m[3]);
          model.inflight.reset();
        }
      };
      for (int32_t dones = 0; dones < killAfter;) {
        ASSERT_TRUE(child.Next(m)) << "the child stopped reporting";
        if (m[0] == kIdle) break;
        take();
        if (m[0] == kDone) ++dones;
      }
      if (!idle) ::usleep(static_cast<useconds_t>(rng() % 3000));
      child.Kill();
      // What the child reported before it died.
      while (child.Next(m)) take();
    }
    TSession s(engine, dir, false);
    std::vector<std::string> problems;
    const std::map<int32_t, int32_t> found = ReadWhole(s.Database(), "rows", problems);
    ASSERT_EQ(problems, std::vector<std::string>{});
    // An exclusive table without forced flushes may lose its latest changes,
    // never be left part-written.
    if (durable) {
      ASSERT_TRUE(model.Matches(found)) << "a reported change is missing or a change is half there";
    }
    model.rows = found;
  }
}

TEST_F(CursorCrashTest, KillsOfAStreamOfChangesLeaveTheTableWhole) {
  const uint32_t logged = LoggedSeed("stream kill");
  RecordProperty("stream_kill_seed", std::to_string(logged));
  const TStreamMode modes[] = {{"shared, forced flushes", true, false},
                               {"shared", false, false},
                               {"exclusive, forced flushes", true, true},
                               {"exclusive", false, true}};
  for (const TStreamMode& mode : modes) {
    RunStreamKills(engine_, Dir() + "/fixed", mode, 20261217, 8);
    RunStreamKills(engine_, Dir() + "/logged", mode, logged, 6);
  }
}

// Stops the process at its write number K of the files in its folder.
class TKillAtWrite final : public TOVDBFileSyncObserver {
 public:
  explicit TKillAtWrite(int32_t k) : k_(k) { SetFileSyncObserver(this); }
  ~TKillAtWrite() override { SetFileSyncObserver(nullptr); }
  void OnWrite(TOVDBFileHandle, int64_t, int32_t) override {}
  void OnFlush(TOVDBFileHandle, bool) override {}
  void OnDirectorySync(const std::string&) override {}
  bool FailWrite(TOVDBFileHandle, int64_t, int32_t) override {
    if (++writes == k_) ::raise(SIGKILL);
    return false;
  }
  int32_t writes = 0;

 private:
  int32_t k_;
};

// One append with memo and BLOB, killed before each of its writes in turn
// (journal record, BLOB blocks, record, index pages, headers, journal
// marks): the table opens whole every time, with the row wholly there or
// wholly absent; a run that reached its end has it. A longer change of row 1
// goes just before it, so that its journal record is written over the
// bytes that change left.
TEST_F(CursorCrashTest, AKillAtEachWriteOfOneAppendLeavesTheTableWhole) {
  for (const bool force : {true, false}) {
    SCOPED_TRACE(force ? "forced flushes" : "no forced flushes");
    const std::string dir = Dir() + (force ? "/forced" : "/plain");
    std::filesystem::create_directories(dir);
    {
      TSession s(engine_, dir, false);
      CreateRows(s.Database(), "rows");
      TOVDBCursor c(s.Database());
      c.SetTableName("rows");
      c.Open();
      for (int32_t code = 1; code <= 30; ++code) AppendVersion(c, code, 0);
    }
    std::map<int32_t, int32_t> rows;
    for (int32_t code = 1; code <= 30; ++code) rows[code] = 0;
    int32_t code = 100;
    bool reachedEnd = false;
    for (int32_t k = 1; !reachedEnd && k < 200; ++k) {
      SCOPED_TRACE("killed at write " + std::to_string(k));
      int32_t writes = -1;
      {
        TChild child([&](const TChild::TReport& report) {
          TSession s(*GetEngineManager(), dir, force);
          TOVDBCursor c(s.Database());
          c.SetTableName("rows");
          c.Open();
          ModifyVersion(c, 1, 95 + k % 2);
          TKillAtWrite kill(k);
          AppendVersion(c, code, 3);
          report(kDone, kill.writes, 0, 0);
          c.Close(false);
        });
        int32_t m[4];
        if (child.Next(m)) writes = m[1];
        child.Kill();
      }
      reachedEnd = writes >= 0;
      rows[1] = 95 + k % 2;
      TSession s(engine_, dir, false);
      std::vector<std::string> problems;
      const std::map<int32_t, int32_t> found = ReadWhole(s.Database(), "rows", problems);
      ASSERT_EQ(problems, std::vector<std::string>{});
      std::map<int32_t, int32_t> with = rows;
      with[code] = 3;
      if (reachedEnd) {
        EXPECT_EQ(found, with);
        EXPECT_GT(k, 3) << "one append takes several writes";
      } else {
        EXPECT_TRUE(found == rows || found == with);
      }
      rows = found;
      ++code;
    }
    EXPECT_TRUE(reachedEnd);
  }
}

// Runs Then when a file of the name is about to be deleted.
class TOnDelete final : public TOVDBFileSyncObserver {
 public:
  TOnDelete(std::string name, std::function<void()> then) : name_(std::move(name)), then_(std::move(then)) {
    SetFileSyncObserver(this);
  }
  ~TOnDelete() override { SetFileSyncObserver(nullptr); }
  void OnWrite(TOVDBFileHandle, int64_t, int32_t) override {}
  void OnFlush(TOVDBFileHandle, bool) override {}
  void OnDirectorySync(const std::string&) override {}
  void BeforeDelete(const std::string& path) override {
    if (std::filesystem::path(path).filename() == name_) then_();
  }

 private:
  std::string name_;
  std::function<void()> then_;
};

// This process changes the table and closes it, its last use here, while
// another process opens it (and so its journal); that process is then
// killed at each write of its next append in turn. The next open finds the
// journal record of the cut append and finishes it: the table opens whole
// every time. (A last close used to delete an empty journal that another
// process had just opened, which then journalled into a file nobody finds.)
TEST_F(CursorCrashTest, ALastCloseHereKeepsTheJournalAnotherProcessUses) {
  {
    TSession s(engine_, Dir(), false);
    CreateRows(s.Database(), "rows");
  }
  const std::string go = Dir() + "/go";
  std::map<int32_t, int32_t> rows;
  bool reachedEnd = false;
  for (int32_t k = 1; !reachedEnd && k < 200; ++k) {
    SCOPED_TRACE("killed at write " + std::to_string(k));
    const int32_t ours = 2 * k, theirs = 2 * k + 1;
    std::filesystem::remove(go);
    {
      TChild child([&](const TChild::TReport& report) {
        for (int i = 0; i < 20000 && !std::filesystem::exists(go); ++i) ::usleep(1000);
        TSession s(*GetEngineManager(), Dir(), false);
        TOVDBCursor c(s.Database());
        c.SetTableName("rows");
        c.Open();
        report(kIdle, 0, 0, 0);
        TKillAtWrite kill(k);
        AppendVersion(c, theirs, 0);
        report(kDone, 0, 0, 0);
        for (;;) ::pause();
      });
      int32_t m[4];
      bool opened = false;
      auto letTheOtherOpen = [&] {
        if (opened) return;
        opened = true;
        std::ofstream(go).put('1');
        ASSERT_TRUE(child.Next(m));
        ASSERT_EQ(m[0], kIdle);
      };
      {
        TOnDelete whileDeleting("rows.jnl", letTheOtherOpen);
        TSession s(engine_, Dir(), false);
        TOVDBCursor c(s.Database());
        c.SetTableName("rows");
        c.Open();
        AppendVersion(c, ours, 0);
      }
      letTheOtherOpen();
      reachedEnd = child.Next(m);
      child.Kill();
    }
    TSession s(engine_, Dir(), false);
    std::vector<std::string> problems;
    const std::map<int32_t, int32_t> found = ReadWhole(s.Database(), "rows", problems);
    ASSERT_EQ(problems, std::vector<std::string>{});
    rows[ours] = 0;
    std::map<int32_t, int32_t> with = rows;
    with[theirs] = 0;
    if (reachedEnd) {
      EXPECT_EQ(found, with);
    } else {
      EXPECT_TRUE(found == rows || found == with);
    }
    rows = found;
  }
  EXPECT_TRUE(reachedEnd);
}

// A move from one table to another outside a transaction (append to one,
// then delete from the other), killed before each of its writes in turn:
// both tables open whole, every BLOB of a visible row reads back, and the
// row is in at least one of them; a run that reached its end moved it.
TEST_F(CursorCrashTest, AMoveBetweenTablesKilledAtEachWriteLeavesNoUnreadableRow) {
  const std::string dir = Dir() + "/move";
  std::filesystem::create_directories(dir);
  {
    TSession s(engine_, dir, false);
    CreateRows(s.Database(), "active");
    CreateRows(s.Database(), "done");
    TOVDBCursor c(s.Database());
    c.SetTableName("active");
    c.Open();
    for (int32_t code = 101; code <= 150; ++code) AppendVersion(c, code, 0);
  }
  bool reachedEnd = false;
  for (int32_t k = 1; !reachedEnd && k < 50; ++k) {
    SCOPED_TRACE("killed at write " + std::to_string(k));
    const int32_t code = 100 + k;
    {
      TChild child([&](const TChild::TReport& report) {
        TSession s(*GetEngineManager(), dir, true);
        TOVDBCursor from(s.Database()), to(s.Database());
        from.SetTableName("active");
        to.SetTableName("done");
        from.Open();
        to.Open();
        TKillAtWrite kill(k);
        AppendVersion(to, code, 0);
        DeleteCode(from, code);
        report(kDone, kill.writes, 0, 0);
      });
      int32_t m[4];
      reachedEnd = child.Next(m);
      child.Kill();
    }
    TSession s(engine_, dir, false);
    std::vector<std::string> problems;
    const std::map<int32_t, int32_t> active = ReadWhole(s.Database(), "active", problems);
    const std::map<int32_t, int32_t> done = ReadWhole(s.Database(), "done", problems);
    ASSERT_EQ(problems, std::vector<std::string>{});
    EXPECT_TRUE(active.count(code) || done.count(code)) << "the row is in neither table";
    if (reachedEnd) {
      EXPECT_FALSE(active.count(code));
      EXPECT_TRUE(done.count(code));
    }
  }
  EXPECT_TRUE(reachedEnd);
}

// Transactions over two tables, each of which appends a row to both,
// rewrites both tables' counter row (code 0) with its number and deletes an
// old row from both; killed at random moments, also inside Commit. Both
// tables always show the same transaction, whole: the last one committed,
// or the one being committed.
TEST_F(CursorCrashTest, AKillInsideCommitLeavesAllOfTheTransactionOrNone) {
  const uint32_t logged = LoggedSeed("commit kill");
  for (const uint32_t seed : {20261217u, logged}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string dir = Dir() + "/commit" + std::to_string(seed);
    std::filesystem::create_directories(dir);
    {
      TSession s(engine_, dir, false);
      for (const char* t : {"left", "right"}) {
        CreateRows(s.Database(), t);
        TOVDBCursor c(s.Database());
        c.SetTableName(t);
        c.Open();
        AppendVersion(c, 0, 0);
      }
    }
    std::mt19937 rng(seed);
    int32_t committed = 0;
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const bool force = round % 2 == 0;
      const bool restricted = round % 4 >= 2;
      int32_t inflight = -1;
      {
        const int32_t first = committed + 1;
        TChild child([&](const TChild::TReport& report) {
          TSession s(*GetEngineManager(), dir, force);
          TOVDBDatabaseManager& db = s.Database();
          TOVDBCursor left(db), right(db);
          for (TOVDBCursor* c : {&left, &right}) {
            c->SetTableName(c == &left ? "left" : "right");
            c->Open();
          }
          const std::vector<std::string> both{"left", "right"};
          for (int32_t t = first;; ++t) {
            db.StartTransaction(false, restricted ? &both : nullptr);
            for (TOVDBCursor* c : {&left, &right}) {
              AppendVersion(*c, t, 0);
              ModifyVersion(*c, 0, t);
              std::vector<uint8_t> r;
              if (t > 3 && FindCode(*c, t - 3, r)) c->DeleteRecord(r.data());
            }
            report(kIntent, t, 0, 0);
            db.Commit(false, true, false);
            report(kDone, t, 0, 0);
          }
        });
        const int32_t reports = static_cast<int32_t>(rng() % 12) + 1;
        int32_t m[4];
        auto take = [&] {
          if (m[0] == kIntent) inflight = m[1];
          if (m[0] == kDone) {
            committed = m[1];
            inflight = -1;
          }
        };
        for (int32_t i = 0; i < reports; ++i) {
          ASSERT_TRUE(child.Next(m)) << "the child stopped reporting";
          take();
        }
        ::usleep(static_cast<useconds_t>(rng() % 4000));
        child.Kill();
        // What the child reported before it died.
        while (child.Next(m)) take();
      }
      TSession s(engine_, dir, false);
      std::optional<int32_t> shown;
      for (const char* t : {"left", "right"}) {
        SCOPED_TRACE(t);
        std::vector<std::string> problems;
        const std::map<int32_t, int32_t> found = ReadWhole(s.Database(), t, problems);
        ASSERT_EQ(problems, std::vector<std::string>{});
        ASSERT_TRUE(found.count(0));
        const int32_t n = found.at(0);
        // The rows of transaction n: its counter and the last three appends.
        std::map<int32_t, int32_t> want{{0, n}};
        for (int32_t code = std::max(1, n - 2); code <= n; ++code) want[code] = 0;
        EXPECT_EQ(found, want) << "transaction " << n << " is not whole";
        EXPECT_TRUE(n == committed || n == inflight) << n << " shown, " << committed << " committed";
        if (shown) {
          EXPECT_EQ(n, *shown) << "the tables show different transactions";
        }
        shown = n;
      }
      committed = *shown;
    }
  }
}

// Stops the process before its write number K of the files in its folder,
// after telling through Report whether a transaction journal record was
// written before that write.
class TKillAtWriteAfterRecord final : public TOVDBFileSyncObserver {
 public:
  TKillAtWriteAfterRecord(int32_t k, TChild::TReport report, std::string journal = "ovdb.tjnl")
      : k_(k), report_(std::move(report)), journal_(std::move(journal)) {
    SetFileSyncObserver(this);
  }
  ~TKillAtWriteAfterRecord() override { SetFileSyncObserver(nullptr); }
  void OnWrite(TOVDBFileHandle, int64_t, int32_t) override {}
  void OnFlush(TOVDBFileHandle, bool) override {}
  void OnDirectorySync(const std::string&) override {}
  bool FailWrite(TOVDBFileHandle h, int64_t, int32_t count) override {
    if (++writes_ == k_) {
      report_(kIntent, recorded_ ? 1 : 0, 0, 0);
      ::raise(SIGKILL);
    }
    // The record: more than the journal's header, in its file.
    if (count > 64 && FileNameOf(h) == journal_) recorded_ = true;
    return false;
  }

 private:
  int32_t k_;
  TChild::TReport report_;
  std::string journal_;
  int32_t writes_ = 0;
  bool recorded_ = false;
};

using TRows = std::map<int32_t, int32_t>;

// Tables of rows 1 to 3, each at version 0; what each holds.
std::map<std::string, TRows> SeedTables(TOVDBEngineManager& engine, const std::string& dir,
                                                             const std::vector<std::string>& tables) {
  std::map<std::string, TRows> rows;
  TSession s(engine, dir, false);
  for (const std::string& t : tables) {
    CreateRows(s.Database(), t);
    TOVDBCursor c(s.Database());
    c.SetTableName(t);
    c.Open();
    for (int32_t code = 1; code <= 3; ++code) AppendVersion(c, code, 0);
    rows[t] = {{1, 0}, {2, 0}, {3, 0}};
  }
  return rows;
}

// A cursor open on each of the tables.
std::map<std::string, std::unique_ptr<TOVDBCursor>> OpenCursors(TOVDBDatabaseManager& db,
                                                                const std::vector<std::string>& tables) {
  std::map<std::string, std::unique_ptr<TOVDBCursor>> cursors;
  for (const std::string& t : tables) {
    cursors[t] = std::make_unique<TOVDBCursor>(db);
    cursors[t]->SetTableName(t);
    cursors[t]->Open();
  }
  return cursors;
}

// A fresh session finds each table of Rows whole (every index walk, BLOB
// and verify) and holding what Rows says; Lost tells what a difference means.
void ExpectTablesHold(TOVDBEngineManager& engine, const std::string& dir, const std::map<std::string, TRows>& rows,
                      const char* lost) {
  TSession s(engine, dir, false);
  for (const auto& [t, want] : rows) {
    SCOPED_TRACE(t);
    std::vector<std::string> problems;
    const TRows found = ReadWhole(s.Database(), t, problems);
    EXPECT_EQ(problems, std::vector<std::string>{});
    EXPECT_EQ(found, want) << lost;
  }
}

// The body of a child that opens "left" and "right", reports kIdle, waits
// for the file Go and then, killed before its write At (forced flushes in
// every other group of four), either commits the append of row CutCode and
// version At of row 1 in both tables, or appends row CutCode to "left" alone.
void CutChange(const std::string& dir, const std::string& go, int32_t at, int32_t cutCode, bool commit,
               const TChild::TReport& report) {
  TSession s(*GetEngineManager(), dir, at / 4 % 2 == 1);
  TOVDBDatabaseManager& db = s.Database();
  TOVDBCursor left(db), right(db);
  left.SetTableName("left");
  right.SetTableName("right");
  left.Open();
  right.Open();
  report(kIdle, 0, 0, 0);
  for (int i = 0; i < 20000 && !std::filesystem::exists(go); ++i) ::usleep(1000);
  if (commit) {
    const std::vector<std::string> cut{"left", "right"};
    db.StartTransaction(false, &cut);
    for (TOVDBCursor* c : {&left, &right}) {
      AppendVersion(*c, cutCode, 0);
      ModifyVersion(*c, 1, at);
    }
    TKillAtWriteAfterRecord kill(at, report);
    db.Commit(false, true, false);
  } else {
    TKillAtWriteAfterRecord kill(at, report, "left.jnl");
    AppendVersion(left, cutCode, 0);
  }
  report(kDone, 0, 0, 0);
  for (;;) ::pause();
}

// Lets a child of CutChange go and kills it once it reports: whether its
// journal record was written before the kill; ReachedEnd tells whether it
// finished its change first.
bool GoThenKill(TChild& child, const std::string& go, bool& reachedEnd) {
  std::ofstream(go).put('1');
  int32_t m[4] = {};
  const bool told = child.Next(m);
  EXPECT_TRUE(told) << "the child did not report";
  reachedEnd = told && m[0] == kDone;
  child.Kill();
  return reachedEnd || (told && m[1] == 1);
}

// A commit over two tables is killed before one of its writes, with forced
// flushes in every other round, while another session of another process
// has every table open; that session then commits a transaction of its own
// over other tables (begun before the kill or after it), over the same
// tables, or over the whole database. The cut transaction is in both its tables whole once its
// journal record was written, and absent before; the other session's rows
// are all there, and every table verifies.
TEST_F(CursorCrashTest, ACommitAfterACutOneFinishesItFirst) {
  const std::vector<std::string> cut{"left", "right"}, all{"left", "right", "one", "two"};
  struct TCase {
    const char* what;
    std::vector<std::string> tables;  // empty: the whole database
    bool begunBeforeTheCut;
  };
  const TCase cases[] = {
      {"other tables, begun before the cut", {"one", "two"}, true},
      {"other tables, begun after the cut", {"one", "two"}, false},
      {"the same tables and another", {"left", "right", "one"}, false},
      {"the whole database", {}, false},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.what);
    const auto index = static_cast<int32_t>(&k - cases);
    const std::string dir = Dir() + "/" + std::to_string(index);
    std::filesystem::create_directories(dir);
    std::map<std::string, TRows> rows = SeedTables(engine_, dir, all);
    const std::vector<std::string>& theirs = k.tables.empty() ? all : k.tables;
    const std::string go = dir + "/go";
    bool reachedEnd = false, cutAfterRecord = false;
    // Every fourth write, another one in each case: the cases share the
    // cut points between them and the test stays short.
    for (int32_t at = 1 + index; !reachedEnd && at < 200; at += 4) {
      SCOPED_TRACE("killed at write " + std::to_string(at));
      const int32_t cutCode = 100 + at, ourCode = 1000 + at;
      std::filesystem::remove(go);
      bool recorded = false;
      {
        TChild child([&](const TChild::TReport& report) { CutChange(dir, go, at, cutCode, true, report); });
        int32_t m[4];
        ASSERT_TRUE(child.Next(m));
        ASSERT_EQ(m[0], kIdle);
        // Opened now: their open finishes nothing that a later kill leaves.
        TSession s(engine_, dir, false);
        TOVDBDatabaseManager& db = s.Database();
        std::map<std::string, std::unique_ptr<TOVDBCursor>> cursors = OpenCursors(db, all);
        auto begin = [&] { db.StartTransaction(false, k.tables.empty() ? nullptr : &k.tables); };
        if (k.begunBeforeTheCut) {
          begin();
          AppendVersion(*cursors[theirs.front()], ourCode, 0);
        }
        recorded = GoThenKill(child, go, reachedEnd);
        if (::testing::Test::HasFailure()) return;
        if (!k.begunBeforeTheCut) begin();
        for (const std::string& t : theirs)
          if (!k.begunBeforeTheCut || t != theirs.front()) AppendVersion(*cursors[t], ourCode, 0);
        db.Commit(false, true, false);
      }
      cutAfterRecord = cutAfterRecord || (recorded && !reachedEnd);
      if (recorded)
        for (const std::string& t : cut) {
          rows[t][cutCode] = 0;
          rows[t][1] = at;
        }
      for (const std::string& t : theirs) rows[t][ourCode] = 0;
      ExpectTablesHold(engine_, dir, rows, recorded ? "the cut transaction is lost" : "a transaction is half there");
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_TRUE(reachedEnd);
    EXPECT_TRUE(cutAfterRecord) << "no kill fell between the record and the end of the commit";
  }
}

// What a session reads of "left" after a cut change, against what it should
// hold: a walk by index with its BLOBs, a key search of row 1 and of the cut
// row, the record count, and a filter of the rows above 50.
void WalkSees(TOVDBCursor& c, const TRows& want, int32_t) {
  c.SwitchToIndexNumber(1);
  std::vector<uint8_t> r(c.GetRecordSize());
  TRows seen;
  c.SetToBegin();
  while (c.GetNextRecord(r.data()) == 0 && seen.size() <= want.size()) {
    const int32_t code = CodeOf(c, r.data());
    const std::string name = NameIn(c, r.data());
    seen[code] = std::atoi(name.c_str() + name.find('V') + 1);
    EXPECT_EQ(BlobIn(c, kData, r.data()), DataOf(code, seen[code])) << code;
  }
  EXPECT_EQ(seen, want);
}

void FindKeySees(TOVDBCursor& c, const TRows& want, int32_t cutCode) {
  c.SwitchToIndexNumber(1);
  std::vector<uint8_t> key(c.GetRecordSize()), r(c.GetRecordSize());
  for (const int32_t code : {1, cutCode}) {
    c.InitRecord(key.data());
    c.PutField(kCode, key.data(), false, false, &code);
    const bool found = c.FindKey(false, key.data(), r.data(), 0, false, 1);
    EXPECT_EQ(found, want.count(code) == 1) << code;
    if (found && want.count(code) == 1) {
      EXPECT_EQ(NameIn(c, r.data()), NameOf(code, want.at(code)));
    }
  }
}

// A session of another process that trusts its caches changes "one" after
// a commit over "left" and "right" was killed before one of its writes: a
// single change and a one-change transaction of "one", which leave the cut
// commit to its own tables. The same session then walks "left" and appends
// to "right": the cut transaction is whole there once its journal record
// was written, and absent before; every table verifies.
TEST_F(CursorCrashTest, ChangesOfAnotherTableAfterACutCommitLeaveItToItsOwnTables) {
  const std::vector<std::string> all{"left", "right", "one"}, one{"one"};
  const std::string dir = Dir() + "/other";
  std::filesystem::create_directories(dir);
  std::map<std::string, TRows> rows = SeedTables(engine_, dir, all);
  const std::string go = dir + "/go";
  bool reachedEnd = false, cutAfterRecord = false;
  for (int32_t at = 1; !reachedEnd && at < 200; at += 3) {
    SCOPED_TRACE("killed at write " + std::to_string(at));
    const int32_t cutCode = 100 + at, ourCode = 1000 + at;
    std::filesystem::remove(go);
    bool recorded = false;
    {
      TChild child([&](const TChild::TReport& report) { CutChange(dir, go, at, cutCode, true, report); });
      int32_t m[4];
      ASSERT_TRUE(child.Next(m));
      ASSERT_EQ(m[0], kIdle);
      TSession s(engine_, dir, false);
      TOVDBDatabaseManager& db = s.Database();
      std::map<std::string, std::unique_ptr<TOVDBCursor>> cursors = OpenCursors(db, all);
      // Its caches of "one" and "left" match the files before the cut.
      AppendVersion(*cursors["one"], ourCode, 0);
      WalkSees(*cursors["left"], rows["left"], cutCode);
      recorded = GoThenKill(child, go, reachedEnd);
      if (::testing::Test::HasFailure()) return;
      ModifyVersion(*cursors["one"], ourCode, 1);
      db.StartTransaction(false, &one);
      ModifyVersion(*cursors["one"], ourCode, 2);
      db.Commit(false, true, false);
      rows["one"][ourCode] = 2;
      if (recorded)
        for (const std::string t : {"left", "right"}) {
          rows[t][cutCode] = 0;
          rows[t][1] = at;
        }
      cursors["left"]->Refresh();
      WalkSees(*cursors["left"], rows["left"], cutCode);
      AppendVersion(*cursors["right"], ourCode, 0);
      rows["right"][ourCode] = 0;
    }
    cutAfterRecord = cutAfterRecord || (recorded && !reachedEnd);
    ExpectTablesHold(engine_, dir, rows, recorded ? "the cut transaction is lost" : "a transaction is half there");
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_TRUE(reachedEnd);
  EXPECT_TRUE(cutAfterRecord) << "no kill fell between the record and the end of the commit";
}

void CountSees(TOVDBCursor& c, const TRows& want, int32_t) {
  EXPECT_EQ(c.GetTotalRecordCount(), static_cast<int32_t>(want.size()));
}

void FilterSees(TOVDBCursor& c, const TRows& want, int32_t) {
  c.SwitchToIndexNumber(1);
  const int32_t h = c.AddFilter(nullptr, "Code > 50", false, false, true, false);
  c.ActivateFilter(h);
  std::vector<uint8_t> r(c.GetRecordSize());
  std::set<int32_t> seen, above;
  c.SetToBegin();
  while (c.GetNextRecord(r.data()) == 0 && seen.size() <= want.size()) seen.insert(CodeOf(c, r.data()));
  for (const auto& [code, version] : want)
    if (code > 50) above.insert(code);
  EXPECT_EQ(seen, above);
  EXPECT_EQ(c.GetRecordCount(), static_cast<int32_t>(above.size()));
  c.DropFilter(h);
}

// A change of "left" alone, or a commit over "left" and "right", is killed
// before one of its writes while another process has both tables open and
// has read them; that reader then reads again. It sees the cut change whole
// once its journal record was written and not at all before, through a walk,
// a key search, the record count and a filter, without an error.
TEST_F(CursorCrashTest, AReaderOpenBeforeACutChangeSeesItWholeOrNotAtAll) {
  struct TRead {
    const char* what;
    std::function<void(TOVDBCursor&, const TRows&, int32_t cutCode)> check;
    bool strict = false;  // the reader's session checks under a read lock at every operation
  };
  const TRead reads[] = {{"a walk by index", WalkSees},
                         {"a key search", FindKeySees},
                         {"the record count", CountSees},
                         {"a filter", FilterSees},
                         {"a key search, strict change detection", FindKeySees, true}};
  for (const bool commit : {true, false}) {
    for (const TRead& read : reads) {
      SCOPED_TRACE(std::string(commit ? "a commit over two tables, " : "one change of one table, ") + read.what);
      const auto index = static_cast<int32_t>(&read - reads);
      const std::string dir = Dir() + "/" + (commit ? "c" : "s") + std::to_string(index);
      std::filesystem::create_directories(dir);
      std::map<std::string, TRows> rows = SeedTables(engine_, dir, {"left", "right"});
      const std::string go = dir + "/go";
      bool reachedEnd = false, cutAfterRecord = false;
      for (int32_t at = 1 + index; !reachedEnd && at < 200; at += static_cast<int32_t>(std::size(reads))) {
        SCOPED_TRACE("killed at write " + std::to_string(at));
        const int32_t cutCode = 100 + at;
        bool recorded = false;
        std::filesystem::remove(go);
        {
          TChild child([&](const TChild::TReport& report) { CutChange(dir, go, at, cutCode, commit, report); });
          int32_t m[4];
          ASSERT_TRUE(child.Next(m));
          ASSERT_EQ(m[0], kIdle);
          TSession s(engine_, dir, false);
          s.Session().SetStrictChangeDetection(read.strict);
          TOVDBCursor reader(s.Database()), other(s.Database());
          reader.SetTableName("left");
          reader.Open();
          WalkSees(reader, rows["left"], 0);
          other.SetTableName("right");
          other.Open();
          WalkSees(other, rows["right"], 0);
          recorded = GoThenKill(child, go, reachedEnd);
          if (::testing::Test::HasFailure()) return;
          const std::vector<std::string> changed = commit ? std::vector<std::string>{"left", "right"}
                                                          : std::vector<std::string>{"left"};
          for (const std::string& t : recorded ? changed : std::vector<std::string>{}) {
            rows[t][cutCode] = 0;
            if (commit) rows[t][1] = at;
          }
          reader.Refresh();
          EXPECT_EQ(ErrorOf([&] { read.check(reader, rows["left"], cutCode); }), 0);
          // The other table of the commit, finished by the reader of the first.
          other.Refresh();
          EXPECT_EQ(ErrorOf([&] { WalkSees(other, rows["right"], 0); }), 0);
          if (::testing::Test::HasFailure()) return;
        }
        cutAfterRecord = cutAfterRecord || (recorded && !reachedEnd);
        ExpectTablesHold(engine_, dir, rows, recorded ? "the cut change is lost" : "the cut change is half there");
        if (::testing::Test::HasFailure()) return;
      }
      EXPECT_TRUE(reachedEnd);
      EXPECT_TRUE(cutAfterRecord) << "no kill fell between the record and the end of the change";
    }
  }
}

// A change of "left" alone is killed before one of its writes while another
// process has both tables open and has read them; that session then starts a
// transaction over "left" or over the whole database (or has been in one over
// "right" since before the kill), reads "left", changes a row and commits.
// It reads the cut change whole once its journal record was written and not
// at all before; a fresh session finds the same and the transaction's rows,
// and every table verifies.
TEST_F(CursorCrashTest, ATransactionAfterACutChangeSeesItWholeOrNotAtAll) {
  struct TCase {
    const char* what;
    std::vector<std::string> tables;  // empty: the whole database
    bool begunBeforeTheCut;
    void (*check)(TOVDBCursor&, const TRows&, int32_t cutCode);
  };
  const TCase cases[] = {
      {"over left, a walk by index", {"left"}, false, WalkSees},
      {"over left, a key search", {"left"}, false, FindKeySees},
      {"over left, the record count", {"left"}, false, CountSees},
      {"the whole database, a walk by index", {}, false, WalkSees},
      {"the whole database, a key search", {}, false, FindKeySees},
      {"over right since before the cut, a walk of left", {"right"}, true, WalkSees},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.what);
    const auto index = static_cast<int32_t>(&k - cases);
    const std::string dir = Dir() + "/t" + std::to_string(index);
    std::filesystem::create_directories(dir);
    std::map<std::string, TRows> rows = SeedTables(engine_, dir, {"left", "right"});
    const std::string go = dir + "/go";
    const std::string ours = k.tables.empty() ? "left" : k.tables.front();  // the table the transaction changes
    bool reachedEnd = false, cutAfterRecord = false;
    for (int32_t at = 1 + index; !reachedEnd && at < 200; at += static_cast<int32_t>(std::size(cases))) {
      SCOPED_TRACE("killed at write " + std::to_string(at));
      const int32_t cutCode = 100 + at, ourCode = 1000 + at;
      bool recorded = false;
      std::filesystem::remove(go);
      {
        TChild child([&](const TChild::TReport& report) { CutChange(dir, go, at, cutCode, false, report); });
        int32_t m[4];
        ASSERT_TRUE(child.Next(m));
        ASSERT_EQ(m[0], kIdle);
        TSession s(engine_, dir, false);
        TOVDBDatabaseManager& db = s.Database();
        std::map<std::string, std::unique_ptr<TOVDBCursor>> cursors;
        for (const char* t : {"left", "right"}) {
          cursors[t] = std::make_unique<TOVDBCursor>(db);
          cursors[t]->SetTableName(t);
          cursors[t]->Open();
          WalkSees(*cursors[t], rows[t], 0);
        }
        const auto begin = [&] { db.StartTransaction(false, k.tables.empty() ? nullptr : &k.tables); };
        if (k.begunBeforeTheCut) {
          begin();
          AppendVersion(*cursors[ours], ourCode, 0);
          rows[ours][ourCode] = 0;
        }
        recorded = GoThenKill(child, go, reachedEnd);
        if (::testing::Test::HasFailure()) return;
        if (recorded) rows["left"][cutCode] = 0;
        if (!k.begunBeforeTheCut) begin();
        cursors["left"]->Refresh();
        EXPECT_EQ(ErrorOf([&] { k.check(*cursors["left"], rows["left"], cutCode); }), 0);
        EXPECT_EQ(ErrorOf([&] {
                    ModifyVersion(*cursors[ours], 2, at);
                    db.Commit(false, true, false);
                  }),
                  0);
        rows[ours][2] = at;
        if (::testing::Test::HasFailure()) return;
      }
      cutAfterRecord = cutAfterRecord || (recorded && !reachedEnd);
      ExpectTablesHold(engine_, dir, rows, recorded ? "the cut change is lost" : "the cut change is half there");
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_TRUE(reachedEnd);
    EXPECT_TRUE(cutAfterRecord) << "no kill fell between the record and the end of the change";
  }
}

// The flushes a durable change costs, counted at the file layer: one of its
// table's journal for each change of a session with forced flushes, none
// inside a transaction, and at its commit the transaction journal's and then
// each table file's once.
TEST_F(CursorCrashTest, EachDurableChangeAndEachCommitFlushesOnlyItsJournals) {
  TSession s(engine_, Dir(), true);
  TOVDBDatabaseManager& db = s.Database();
  CreateRows(db, "rows");
  auto cursor = std::make_unique<TOVDBCursor>(db);
  TOVDBCursor& c = *cursor;
  c.SetTableName("rows");
  c.Open();
  for (int32_t code = 1; code <= 3; ++code) AppendVersion(c, code, 0);
  auto flushes = [](const test::TSyncLog& log) {
    std::vector<std::string> out;
    for (const std::string& e : log.events)
      if (e.rfind("fsync ", 0) == 0 || e.rfind("fdatasync ", 0) == 0) out.push_back(e.substr(e.find(' ') + 1));
    return out;
  };
  struct TCase {
    const char* what;
    std::function<void()> change;
  };
  const TCase cases[] = {
      {"append", [&] { AppendVersion(c, 10, 0); }},
      {"modify", [&] { ModifyVersion(c, 2, 1); }},
      {"delete", [&] { DeleteCode(c, 3); }},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.what);
    test::TSyncLog log;
    k.change();
    EXPECT_EQ(flushes(log), (std::vector<std::string>{"rows.jnl"}));
  }
  std::map<int32_t, int32_t> want{{1, 2}, {2, 1}};
  for (int32_t code = 20; code < 30; ++code) want[code] = 0;
  db.StartTransaction(false, nullptr);
  {
    test::TSyncLog log;
    for (int32_t code = 20; code < 30; ++code) AppendVersion(c, code, 0);
    ModifyVersion(c, 1, 2);
    DeleteCode(c, 10);
    EXPECT_EQ(flushes(log), std::vector<std::string>{}) << "nothing is flushed before the commit";
  }
  {
    // One table's commit goes through its own journal.
    test::TSyncLog log;
    db.Commit(false, true, false);
    EXPECT_EQ(flushes(log), (std::vector<std::string>{"rows.jnl"}));
  }
  // Two tables' commit: the table journal's kept records are settled first
  // (its files flushed), so that no replay after a restart puts them over
  // the commit; then the database's journal and each file written.
  CreateRows(db, "more");
  auto more = std::make_unique<TOVDBCursor>(db);
  more->SetTableName("more");
  more->Open();
  db.StartTransaction(false, nullptr);
  AppendVersion(c, 40, 0);
  AppendVersion(*more, 41, 0);
  {
    test::TSyncLog log;
    db.Commit(false, true, false);
    EXPECT_EQ(flushes(log), (std::vector<std::string>{"rows.dat", "rows.idx", "rows.blb", "ovdb.tjnl", "more.blb",
                                                      "more.dat", "more.idx", "rows.blb", "rows.dat", "rows.idx"}));
  }
  more.reset();
  want[40] = 0;
  cursor.reset();
  std::vector<std::string> problems;
  EXPECT_EQ(ReadWhole(db, "rows", problems), want);
  EXPECT_EQ(problems, std::vector<std::string>{});
}

}  // namespace
}  // namespace ov::dbengine
