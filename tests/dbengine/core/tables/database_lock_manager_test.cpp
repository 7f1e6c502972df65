// The lock file and its lock managers: the file's bytes, the byte map of
// the locks (seen by another process in /proc/locks), readers and writers of
// several sessions and processes, waits on an injected clock, a read-only
// lock file, a full slot list and damaged lists.
#include "dbengine/core/tables/database_lock_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/tables/lock_file_layout.h"
#include "dbengine/core/tables/lock_wait.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/dbengine/core/tables/table_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::ErrorOf;
using test::TFakeClock;
using test::TTestDatabase;

int32_t Int32At(const std::string& bytes, size_t at) {
  int32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

std::string ListBytes(int32_t counter, const std::vector<std::string>& names) {
  const std::vector<uint8_t> b = EncodeSlotList(counter, names);
  return std::string(b.begin(), b.end());
}

// The write locks of /proc/locks on the file's inode as "start-end" texts,
// the sharing sentinel left out. (The table gives no process for an
// open-file-description lock.)
std::set<std::string> ProcLocks(const std::string& path) {
  struct stat st;
  std::set<std::string> out;
  if (::stat(path.c_str(), &st) != 0) return out;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream in("/proc/locks");
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(inode);
    if (at == std::string::npos || line.find("OFDLCK") == std::string::npos) continue;
    if (line.find("WRITE") == std::string::npos) continue;
    std::istringstream fields(line.substr(at + inode.size()));
    std::string start, end;
    fields >> start >> end;
    if (end == "EOF" || start == std::to_string(INT64_MAX)) continue;
    out.insert(start + "-" + end);
  }
  return out;
}

// The slot list of a file's bytes, without the change sequences after it.
std::string ListPart(const std::string& bytes) {
  if (bytes.size() < 8) return bytes;
  return bytes.substr(0, std::min<size_t>(bytes.size(), 4 + static_cast<size_t>(Int32At(bytes, 4))));
}

std::string Range(int64_t first, int64_t length) {
  return std::to_string(first) + "-" + std::to_string(first + length - 1);
}

class LockManagerTest : public ::testing::Test {
 protected:
  void TearDown() override { engine_.Settings = TOVDBEngineSettings(); }
  std::string LockPath() const { return tmp_ / "ovdb.lck"; }
  void AddTable(const std::string& name) { test::WriteFile(tmp_ / (name + ".dat"), "x"); }

  TOVDBEngineManager engine_;
  test::TempDir tmp_;
  TFakeClock clock_;
};

TEST(LockMapTest, RegionsLieWhereTheMapPutsThem) {
  struct Case {
    const char* what;
    int64_t got;
    int64_t want;
  } cases[] = {
      {"slot list lock", SlotListLockBase(), 0x7FFFFFFFFFFF0000LL},
      {"transaction byte of slot 1", TransLockByte(1), 0x7FFFFFFFFFFEFFFFLL},
      {"transaction byte of slot 4096", TransLockByte(4096), 0x7FFFFFFFFFFEF000LL},
      {"range of slot 1", TableRangeBase(1), 0x7FFFFFFFFFFDF001LL},
      {"end of slot 1's range", TableRangeBase(1) + 65534, 0x7FFFFFFFFFFEEFFFLL},
      {"all ranges", TableRangeBase(4096), ReadLockAreaTop - WriteLockAreaSize},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // The slot list lock ends one byte below the top, which stays free.
  EXPECT_EQ(SlotListLockBase() + LockFileTopGap - 1, LockFileTop - 1);
}

TEST_F(LockManagerTest, NewFileListsTheFolderTablesAndAppendsNewNames) {
  AddTable("orders");
  AddTable("customers");
  test::WriteFile(tmp_ / "notes.txt", "not a table");
  TTestDatabase a(tmp_.path());
  {
    test::TSyncLog log;
    a.Open();
    // Written whole under a name of its own, then renamed into place.
    const std::vector<std::string> flushes = log.Only("f");
    ASSERT_EQ(flushes.size(), 1u);
    EXPECT_EQ(flushes[0].rfind("fsync ovdb.lck.", 0), 0u) << flushes[0];
    EXPECT_EQ(flushes[0].substr(flushes[0].size() - 4), ".new") << flushes[0];
    EXPECT_EQ(log.Only("dirsync"), std::vector<std::string>({"dirsync " + tmp_.path()})) << "the new name is durable";
  }
  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) files.insert(e.path().filename().string());
  EXPECT_EQ(files, std::set<std::string>({"customers.dat", "notes.txt", "orders.dat", "ovdb.lck"}));
  ASSERT_FALSE(a.Locks().LockingDisabled);
  std::string bytes = test::ReadFile(LockPath());
  EXPECT_EQ(Int32At(bytes, 0), 1);
  ASSERT_EQ(a.Locks().TableLocks().size(), 2u);
  const std::string first = a.Locks().TableLocks()[0]->TableName();
  const std::string second = a.Locks().TableLocks()[1]->TableName();
  EXPECT_EQ(std::set<std::string>({first, second}), std::set<std::string>({"orders", "customers"}));
  EXPECT_EQ(ListPart(bytes), ListBytes(1, {first, second}));
  // The change sequences follow far behind, all zero.
  ASSERT_EQ(bytes.size(), static_cast<size_t>(kSequenceAreaOffset + kSequenceAreaSize));
  EXPECT_EQ(bytes.substr(kSequenceAreaOffset, 8), "OVDBSEQ1");
  EXPECT_EQ(bytes.find_first_not_of('\0', ListPart(bytes).size()), static_cast<size_t>(kSequenceAreaOffset));

  TOVDBTableLockManager* jobs = a.Locks().GetTableLockManager("Jobs");
  EXPECT_EQ(jobs->Slot(), 3);
  bytes = test::ReadFile(LockPath());
  EXPECT_EQ(ListPart(bytes), ListBytes(2, {first, second, "Jobs"}));

  // Another session finds the same slots, names matched without case.
  TTestDatabase b(tmp_.path());
  b.Open();
  EXPECT_EQ(b.Locks().GetTableLockManager("JOBS")->Slot(), 3);
  EXPECT_EQ(b.Locks().GetTableLockManager("ORDERS")->Slot(), first == "orders" ? 1 : 2);
  EXPECT_EQ(Int32At(test::ReadFile(LockPath()), 0), 2);  // found, nothing written
  // A name longer than 255 characters keeps its first 255.
  const std::string longName(300, 'n');
  EXPECT_EQ(b.Locks().GetTableLockManager(longName)->TableName(), std::string(255, 'n'));
  EXPECT_EQ(a.Locks().GetTableLockManager(std::string(255, 'n') + "other")->Slot(), 4);
}

// The change sequence of a slot through the writers' marks, seen by another
// session's own mapping of the file.
TEST_F(LockManagerTest, WriteLocksMarkTheirSlotsSequenceOddThenEvenAndLarger) {
  TTestDatabase a(tmp_.path()), b(tmp_.path());
  a.Open(&clock_);
  b.Open(&clock_);
  ASSERT_TRUE(a.Locks().Sequences().Mapped());
  ASSERT_TRUE(b.Locks().Sequences().Mapped());
  TOVDBTableLockManager* wa = a.Locks().GetTableLockManager("t");
  TOVDBTableLockManager* other = a.Locks().GetTableLockManager("other");
  const int32_t slot = b.Locks().GetTableLockManager("t")->Slot();
  auto seen = [&](int32_t s) {
    uint64_t v = 0;
    EXPECT_TRUE(b.Locks().Sequences().Read(s, v));
    return v;
  };
  EXPECT_EQ(seen(slot), 0u);
  wa->WriteLock(true);
  EXPECT_EQ(seen(slot), 1u);
  EXPECT_FALSE(wa->WriteLock(true));
  EXPECT_EQ(seen(slot), 1u) << "held already: no new mark";
  wa->WriteUnlock(true);
  EXPECT_EQ(seen(slot), 2u);
  EXPECT_EQ(seen(other->Slot()), 0u) << "other slots keep theirs";

  // A writer killed between its marks: the next one keeps it odd, then even.
  b.Locks().Sequences().BeginChange(slot);
  EXPECT_EQ(seen(slot), 3u);
  wa->WriteLock(false);
  EXPECT_EQ(seen(slot), 5u);
  wa->WriteUnlock(false);
  EXPECT_EQ(seen(slot), 6u);

  // Files written without the write lock: every slot moves on by two.
  a.Locks().Sequences().BeginChange(other->Slot());
  b.Locks().Sequences().BumpAll();
  EXPECT_EQ(seen(slot), 8u);
  EXPECT_EQ(seen(other->Slot()), 3u) << "odd stays odd";
  EXPECT_EQ(seen(kSequenceSlots), 2u);
  a.Locks().Sequences().EndChange(other->Slot());

  // The database's write lock marks every slot, new ones too.
  a.Locks().WriteLockAll();
  EXPECT_EQ(seen(slot), 9u);
  EXPECT_EQ(seen(kSequenceSlots), 3u);
  TOVDBTableLockManager* late = a.Locks().GetTableLockManager("late");
  EXPECT_FALSE(late->WriteLock(true));
  a.Locks().WriteUnlockAll();
  EXPECT_EQ(seen(slot), 10u);
  EXPECT_EQ(seen(late->Slot()), 4u);

  // A commit's write lock of all marks the slots its manager knows and
  // those it learns meanwhile; a slot only another manager knows keeps its
  // value, odd or even.
  TOVDBTableLockManager* elsewhere = b.Locks().GetTableLockManager("elsewhere");
  const uint64_t unknown = seen(elsewhere->Slot()), spare = seen(elsewhere->Slot() + 1);
  b.Locks().Sequences().BeginChange(kSequenceSlots);
  ASSERT_EQ(seen(kSequenceSlots), 5u);
  a.Locks().WriteLockAll(true);
  EXPECT_EQ(seen(slot), 11u);
  EXPECT_EQ(seen(late->Slot()), 5u);
  EXPECT_EQ(seen(elsewhere->Slot()), unknown);
  TOVDBTableLockManager* learnt = a.Locks().GetTableLockManager("elsewhere");
  ASSERT_EQ(learnt->Slot(), elsewhere->Slot());
  EXPECT_EQ(seen(learnt->Slot()), unknown + 1);
  TOVDBTableLockManager* added = a.Locks().GetTableLockManager("added");
  ASSERT_EQ(added->Slot(), elsewhere->Slot() + 1);
  EXPECT_EQ(seen(added->Slot()), spare + 1);
  a.Locks().WriteUnlockAll();
  EXPECT_EQ(seen(slot), 12u);
  EXPECT_EQ(seen(late->Slot()), 6u);
  EXPECT_EQ(seen(learnt->Slot()), unknown + 2);
  EXPECT_EQ(seen(added->Slot()), spare + 2);
  EXPECT_EQ(seen(kSequenceSlots), 5u);
  b.Locks().Sequences().EndChange(kSequenceSlots);
  uint64_t none = 0;
  EXPECT_FALSE(b.Locks().Sequences().Read(0, none));
  EXPECT_FALSE(b.Locks().Sequences().Read(kSequenceSlots + 1, none));
}

// A write lock tells the value it found; its unlock tells the value it left
// only when that is its own two steps from there, so that a writer can
// trust its caches until the slot moves again.
TEST_F(LockManagerTest, AnUnlockTellsTheSequenceItLeftOnlyWhenNoOtherChangeCameBetween) {
  TTestDatabase a(tmp_.path()), b(tmp_.path());
  a.Open(&clock_);
  b.Open(&clock_);
  TOVDBTableLockManager* w = a.Locks().GetTableLockManager("t");
  const int32_t slot = b.Locks().GetTableLockManager("t")->Slot();
  auto seen = [&] {
    uint64_t v = 0;
    EXPECT_TRUE(b.Locks().Sequences().Read(slot, v));
    return v;
  };
  struct Case {
    const char* what;
    std::function<void()> before, during;
    bool known;
  } cases[] = {
      {"nothing else", nullptr, nullptr, true},
      {"after a writer killed in its change", [&] { b.Locks().Sequences().BeginChange(slot); }, nullptr, true},
      {"a cut commit finished while held", nullptr, [&] { b.Locks().Sequences().BumpAll(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) c.before();
    const uint64_t found = seen();
    ASSERT_TRUE(w->WriteLock(true));
    EXPECT_EQ(w->SequenceAtLock(), found);
    if (c.during) c.during();
    w->WriteUnlock(true);
    const uint64_t left = seen();
    EXPECT_EQ(left % 2, 0u);
    EXPECT_EQ(w->SequenceAtUnlock(), c.known ? left : 1u);
  }
  // Under the database's write lock a table's unlock leaves the mark alone.
  a.Locks().WriteLockAll();
  EXPECT_FALSE(w->WriteLock(true));
  w->WriteUnlock(true);
  EXPECT_EQ(w->SequenceAtUnlock() % 2, 1u);
  a.Locks().WriteUnlockAll();
}

TEST_F(LockManagerTest, CounterWrapsToOne) {
  test::WriteFile(LockPath(), ListBytes(0x7FFFFFFF, {"a"}));
  TTestDatabase a(tmp_.path());
  a.Open();
  EXPECT_EQ(a.Locks().ChangeCount(), 0x7FFFFFFF);
  a.Locks().GetTableLockManager("b");
  EXPECT_EQ(test::ReadFile(LockPath()), ListBytes(1, {"a", "b"}));
  // A counter of 0 is read all the same: its list is not taken for empty.
  test::WriteFile(LockPath(), ListBytes(0, {"x", "y"}));
  TTestDatabase b(tmp_.path());
  b.Open();
  EXPECT_EQ(b.Locks().GetTableLockManager("z")->Slot(), 3);
  EXPECT_EQ(test::ReadFile(LockPath()), ListBytes(1, {"x", "y", "z"}));
}

TEST_F(LockManagerTest, ReadersCoexistAndWritersWaitForThemWithinOneProcess) {
  TTestDatabase a(tmp_.path()), b(tmp_.path()), c(tmp_.path());
  a.Open(&clock_);
  b.Open(&clock_);
  c.Open(&clock_);
  engine_.Settings.TableWriteLockTimeout = 1;
  engine_.Settings.TableReadLockTimeout = 1;
  TOVDBTableLockManager* ra = a.Locks().GetTableLockManager("t");
  TOVDBTableLockManager* rb = b.Locks().GetTableLockManager("t");
  TOVDBTableLockManager* wc = c.Locks().GetTableLockManager("t");
  EXPECT_TRUE(ra->ReadLock());
  EXPECT_FALSE(ra->ReadLock());  // held already
  EXPECT_TRUE(rb->ReadLock());
  EXPECT_NE(ra->ReadByte, rb->ReadByte);
  EXPECT_EQ(ErrorOf([&] { wc->WriteLock(true); }), OVDB_WRITELOCK);
  EXPECT_EQ(wc->LockFlags, 0);  // the transaction byte went back
  ra->ReadUnlock();
  EXPECT_EQ(ErrorOf([&] { wc->WriteLock(true); }), OVDB_WRITELOCK);
  rb->ReadUnlock();
  EXPECT_TRUE(wc->WriteLock(true));
  EXPECT_EQ(wc->LockFlags, kSlotWriteLocked | kSlotTransLocked);
  EXPECT_FALSE(wc->WriteLock(true));
  EXPECT_EQ(ErrorOf([&] { ra->ReadLock(); }), OVDB_READLOCK);
  EXPECT_EQ(ErrorOf([&] { rb->TransLock(); }), OVDB_TRANSLOCK);
  wc->WriteUnlock(true);
  EXPECT_EQ(wc->LockFlags, 0);
  EXPECT_TRUE(ra->ReadLock());
  ra->ReadUnlock();
}

TEST_F(LockManagerTest, ASlotsUnlockLeavesTheWholeDatabaseLockHeld) {
  TTestDatabase a(tmp_.path()), b(tmp_.path());
  a.Open(&clock_);
  b.Open(&clock_);
  engine_.Settings.TableWriteLockTimeout = 1;
  engine_.Settings.TableTransLockTimeout = 1;
  TOVDBTableLockManager* known = a.Locks().GetTableLockManager("known");
  TOVDBTableLockManager* other = b.Locks().GetTableLockManager("known");
  a.Locks().TransLockAll();
  a.Locks().WriteLockAll();
  // A slot that appears meanwhile carries both flags too.
  TOVDBTableLockManager* added = a.Locks().GetTableLockManager("added");
  EXPECT_EQ(added->LockFlags, kSlotTransLocked | kSlotWriteLocked);
  // What a table's close does: neither raises nor frees a byte of the whole lock.
  for (TOVDBTableLockManager* slot : {known, added}) {
    EXPECT_EQ(ErrorOf([&] { slot->WriteUnlock(true); }), 0);
    EXPECT_EQ(ErrorOf([&] { slot->TransUnlock(); }), 0);
    EXPECT_EQ(slot->LockFlags, kSlotTransLocked | kSlotWriteLocked);
  }
  EXPECT_EQ(ErrorOf([&] { other->WriteLock(true); }), OVDB_WRITELOCK);
  EXPECT_EQ(ErrorOf([&] { other->ReadLock(); }), OVDB_READLOCK);
  a.Locks().WriteUnlockAll();
  a.Locks().TransUnlockAll();
  EXPECT_EQ(known->LockFlags, 0);
  EXPECT_EQ(added->LockFlags, 0);
  EXPECT_TRUE(other->WriteLock(true));
  other->WriteUnlock(true);
}

TEST_F(LockManagerTest, WholeDatabaseTransactionBlocksWritersOfEveryTableButNotReaders) {
  TTestDatabase a(tmp_.path()), b(tmp_.path());
  a.Open(&clock_);
  b.Open(&clock_);
  engine_.Settings.TableWriteLockTimeout = 1;
  engine_.Settings.TableTransLockTimeout = 1;
  a.Locks().GetTableLockManager("opened");
  a.Locks().TransLockAll();
  EXPECT_EQ(a.Locks().TableLocks()[0]->LockFlags, kSlotTransLocked);
  TOVDBTableLockManager* other = b.Locks().GetTableLockManager("never opened by a");
  EXPECT_EQ(ErrorOf([&] { other->WriteLock(true); }), OVDB_WRITELOCK);
  EXPECT_EQ(ErrorOf([&] { other->TransLock(); }), OVDB_TRANSLOCK);
  EXPECT_TRUE(other->ReadLock());
  EXPECT_EQ(ErrorOf([&] { a.Locks().WriteLockAll(); }), OVDB_TRANSLOCK);  // b's reader is in a range
  other->ReadUnlock();
  a.Locks().WriteLockAll();
  EXPECT_EQ(a.Locks().TableLocks()[0]->LockFlags, kSlotTransLocked | kSlotWriteLocked);
  a.Locks().WriteUnlockAll();
  a.Locks().TransUnlockAll();
  EXPECT_EQ(a.Locks().TableLocks()[0]->LockFlags, 0);
  EXPECT_TRUE(other->WriteLock(true));
  other->WriteUnlock(true);
}

TEST_F(LockManagerTest, AnotherProcessSeesTheBytesAndWaitsForBothReaders) {
  TTestDatabase a(tmp_.path());
  a.Open(&clock_);
  engine_.Settings.TableWriteLockTimeout = 1;
  engine_.Settings.TableReadLockTimeout = 1;
  TOVDBTableLockManager* alpha = a.Locks().GetTableLockManager("alpha");
  TOVDBTableLockManager* beta = a.Locks().GetTableLockManager("beta");
  const std::string dir = tmp_.path();
  // The child has a reader session and a writer session; each command
  // answers 1 for success, 0 for the lock error.
  test::TProbeProcess child([dir]() -> test::TProbeProcess::THandler {
    auto clock = std::make_shared<TFakeClock>();
    auto reader = std::make_shared<TTestDatabase>(dir);
    auto writer = std::make_shared<TTestDatabase>(dir);
    reader->Open(clock.get());
    writer->Open(clock.get());
    return [clock, reader, writer](const std::string& command) -> std::string {
      TOVDBTableLockManager* r = reader->Locks().GetTableLockManager(command.substr(1));
      TOVDBTableLockManager* w = writer->Locks().GetTableLockManager(command.substr(1));
      try {
        switch (command[0]) {
          case 'r': r->ReadLock(); return std::to_string(r->Slot()) + " " + std::to_string(r->ReadByte);
          case 'u': r->ReadUnlock(); return "1";
          case 'w': w->WriteLock(true); return "1";
          case 'W': w->WriteUnlock(true); return "1";
          default: return "?";
        }
      } catch (const EOVDBEngineError& e) {
        return "0 " + std::to_string(e.Code());
      }
    };
  });

  ASSERT_TRUE(alpha->ReadLock());
  const std::string childRead = child.Ask("ralpha");
  ASSERT_EQ(childRead.substr(0, 2), "1 ") << childRead;  // readers coexist across processes
  const int64_t childByte = std::stoll(childRead.substr(2));
  const int64_t base = TableRangeBase(alpha->Slot());
  EXPECT_EQ(ProcLocks(LockPath()),
            std::set<std::string>({Range(base + alpha->ReadByte - 1, 1), Range(base + childByte - 1, 1)}));

  EXPECT_EQ(child.Ask("walpha"), "0 10227");
  alpha->ReadUnlock();
  EXPECT_EQ(child.Ask("walpha"), "0 10227");  // its own reader is still in
  EXPECT_EQ(child.Ask("ualpha"), "1");
  EXPECT_EQ(child.Ask("walpha"), "1");
  EXPECT_EQ(ProcLocks(LockPath()),
            std::set<std::string>({Range(TransLockByte(alpha->Slot()), 1), Range(base, 65535)}));
  EXPECT_EQ(ErrorOf([&] { alpha->ReadLock(); }), OVDB_READLOCK);
  EXPECT_TRUE(beta->ReadLock());  // a write lock on alpha leaves beta alone
  beta->ReadUnlock();
  EXPECT_EQ(child.Ask("Walpha"), "1");
  EXPECT_TRUE(alpha->ReadLock());
  alpha->ReadUnlock();
}

TEST_F(LockManagerTest, ProcessesOpeningANewFolderAtOnceAgreeOnEverySlot) {
  constexpr int kProcesses = 5;
  const std::string dir = tmp_.path();
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)::read(go[0], &c, 1);  // returns when the parent closes the pipe
      TTestDatabase db(dir);
      db.Open();
      int code = 0;
      try {
        db.Locks().GetTableLockManager("t" + std::to_string(i));
        test::WriteFile(dir + "/done" + std::to_string(i), "");
        // Once every process added its table, each tells the slots it sees.
        for (int wait = 0; wait < 1000; ++wait) {
          int done = 0;
          for (int j = 0; j < kProcesses; ++j) done += FileExistsText(dir + "/done" + std::to_string(j));
          if (done == kProcesses) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::string seen;
        for (int j = 0; j < kProcesses; ++j)
          seen += std::to_string(db.Locks().GetTableLockManager("t" + std::to_string(j))->Slot()) + " ";
        test::WriteFile(dir + "/seen" + std::to_string(i), seen);
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string first = test::ReadFile(dir + "/seen0");
  for (int i = 1; i < kProcesses; ++i) EXPECT_EQ(test::ReadFile(dir + "/seen" + std::to_string(i)), first);
  std::set<std::string> slots;
  std::istringstream in(first);
  for (std::string s; in >> s;) slots.insert(s);
  EXPECT_EQ(slots, std::set<std::string>({"1", "2", "3", "4", "5"}));
  // Made once and never truncated: the first list, then one write per table.
  EXPECT_EQ(Int32At(test::ReadFile(LockPath()), 0), kProcesses + 1);
}

TEST(LockWaitTest, TriesYieldsThenSleepsDoublingToTenMilliseconds) {
  TFakeClock clock;
  int attempts = 0;
  EXPECT_FALSE(WaitForLock(clock, 0, [&] { return ++attempts > 0; }));
  EXPECT_EQ(attempts, 0);  // a time-out of 0 makes no attempt

  EXPECT_FALSE(WaitForLock(clock, 100, [&] { return ++attempts < 0; }));
  EXPECT_EQ(clock.yields, kLockWaitYields);
  ASSERT_GE(clock.sleeps.size(), 6u);
  EXPECT_EQ(std::vector<uint32_t>(clock.sleeps.begin(), clock.sleeps.begin() + 6),
            std::vector<uint32_t>({1, 2, 4, 8, 10, 10}));
  uint32_t slept = 0;
  for (uint32_t s : clock.sleeps) slept += s;
  EXPECT_GE(slept, 100u);
  EXPECT_LT(slept, 110u);
  EXPECT_EQ(attempts, static_cast<int>(kLockWaitYields + clock.sleeps.size()));

  attempts = 0;
  EXPECT_TRUE(WaitForLock(clock, 100, [&] { return ++attempts == 3; }));
  EXPECT_EQ(attempts, 3);
}

TEST_F(LockManagerTest, TimeOutsEndOnTheInjectedClock) {
  TTestDatabase holder(tmp_.path()), waiter(tmp_.path());
  holder.Open(&clock_);
  waiter.Open(&clock_);
  TOVDBTableLockManager* h = holder.Locks().GetTableLockManager("t");
  TOVDBTableLockManager* w = waiter.Locks().GetTableLockManager("t");
  h->WriteLock(true);
  // A holder that never lets go: the error after the 90 s default.
  const int64_t start = clock_.now;
  EXPECT_EQ(ErrorOf([&] { w->ReadLock(); }), OVDB_READLOCK);
  EXPECT_GE(clock_.now - start, 90000);
  EXPECT_LE(clock_.now - start, 90010);
  EXPECT_EQ(w->LockFlags, 0);
  h->WriteUnlock(true);
  // A read time-out of 0 fails at once, without an attempt, though nothing is held.
  engine_.Settings.TableReadLockTimeout = 0;
  const int64_t before = clock_.now;
  std::string text;
  EXPECT_EQ(ErrorOf([&] { w->ReadLock(); }, &text), OVDB_READLOCK);
  EXPECT_EQ(clock_.now, before);
  EXPECT_NE(text.find("'t'"), std::string::npos) << text;
  EXPECT_TRUE(ProcLocks(LockPath()).empty());
}

TEST_F(LockManagerTest, ReadOnlyLockFileDisablesLockingAndTouchesNoByte) {
  test::WriteFile(LockPath(), ListBytes(1, {"t"}));
  ASSERT_EQ(::chmod(LockPath().c_str(), 0444), 0);
  TTestDatabase a(tmp_.path()), b(tmp_.path());
  a.Open(&clock_);
  b.Open(&clock_);
  ASSERT_TRUE(a.Locks().LockingDisabled);
  TOVDBTableLockManager* ta = a.Locks().GetTableLockManager("t");
  TOVDBTableLockManager* tb = b.Locks().GetTableLockManager("t");
  EXPECT_TRUE(ta->WriteLock(true));
  EXPECT_TRUE(tb->WriteLock(true));  // nothing excludes anything
  a.Locks().TransLockAll();
  EXPECT_TRUE(ProcLocks(LockPath()).empty());
  EXPECT_EQ(clock_.now, 1000);  // and nothing waited
  ta->WriteUnlock(true);
  tb->WriteUnlock(true);
  a.Locks().TransUnlockAll();
  EXPECT_EQ(test::ReadFile(LockPath()), ListBytes(1, {"t"}));
}

TEST_F(LockManagerTest, FolderWithoutLockFileRightsDisablesLockingAtOnce) {
  TTestDatabase db(tmp_ / "no such folder");
  db.Open(&clock_);
  EXPECT_TRUE(db.Locks().LockingDisabled);
  EXPECT_LT(clock_.now - 1000, 10);
}

// A clock on which every sleep lasts Step (seconds by default, as for a
// process the machine did not run for a while); a hook runs at a given sleep.
class TStalledClock final : public dbengine::TOVDBLockClock {
 public:
  int64_t NowMs() override { return now; }
  void SleepMs(uint32_t) override {
    now += step;
    if (++sleeps == hookAt && hook) hook();
  }
  void Yield() override {}
  int64_t now = 1000;
  int64_t step = 5000;
  int sleeps = 0;
  int hookAt = 0;
  std::function<void()> hook;
};

TEST_F(LockManagerTest, FileHeldExclusivelyIsWaitedFor) {
  // Another opener holds the file exclusively while it makes it again: the
  // opener waits for it instead of disabling locks.
  TOVDBEngineFile maker;
  maker.FileName = LockPath();
  maker.CreateNew = true;
  maker.CreateFile();
  TStalledClock clock;
  clock.step = 1;
  clock.hookAt = 5;
  clock.hook = [&] {
    const std::string list = ListBytes(1, {"made"});
    maker.WriteAt(0, list.data(), static_cast<int32_t>(list.size()));
    maker.Close();
  };
  TTestDatabase db(tmp_.path());
  db.Open(&clock);
  EXPECT_GE(clock.sleeps, 5);
  EXPECT_FALSE(db.Locks().LockingDisabled);
  ASSERT_EQ(db.Locks().TableLocks().size(), 1u);
  EXPECT_EQ(db.Locks().TableLocks()[0]->TableName(), "made");
}

TEST_F(LockManagerTest, FileHeldByItsMakerIsNeverOpenedUnlocked) {
  TOVDBEngineFile maker;
  maker.FileName = LockPath();
  maker.CreateNew = true;
  maker.CreateFile();
  const std::string list = ListBytes(1, {"made"});
  maker.WriteAt(0, list.data(), static_cast<int32_t>(list.size()));

  // Stalled past the time limit: the opener still tries again and gets the
  // file once its maker lets go.
  TStalledClock stalled;
  stalled.hookAt = 3;
  stalled.hook = [&] { maker.Close(); };
  {
    TTestDatabase late(tmp_.path());
    late.Open(&stalled);
    EXPECT_FALSE(late.Locks().LockingDisabled);
    ASSERT_EQ(late.Locks().TableLocks().size(), 1u);
    EXPECT_EQ(late.Locks().TableLocks()[0]->TableName(), "made");
  }

  // Held for good: locks stay on and fail with their errors, at once.
  maker.CreateNew = false;
  maker.Exclusive = true;
  maker.Open();
  TTestDatabase held(tmp_.path());
  held.Open(&clock_);
  EXPECT_FALSE(held.Locks().LockingDisabled);
  const int64_t before = clock_.now;
  EXPECT_EQ(ErrorOf([&] { held.Locks().GetTableLockManager("t"); }), OVDB_LOCKWRITELOCK);
  EXPECT_FALSE(held.Locks().LockRange(1, 1, SlotListLockBase()));
  EXPECT_EQ(clock_.now, before);
  maker.Close();
}

TEST_F(LockManagerTest, SlotListLockTimeOutsAreTheirErrors) {
  TTestDatabase holder(tmp_.path()), other(tmp_.path());
  holder.Open(&clock_);
  other.Open(&clock_);
  // The writer's whole region keeps readers and writers of the list out.
  ASSERT_TRUE(holder.Locks().LockRange(1, LockFileTopGap, SlotListLockBase()));
  std::string text;
  EXPECT_EQ(ErrorOf([&] { other.Locks().GetTableLockManager("t"); }, &text), OVDB_LOCKWRITELOCK);
  EXPECT_NE(text.find("'testdb'"), std::string::npos) << text;
  TTestDatabase late(tmp_.path());
  late.Open(&clock_);  // cannot read the list: keeps trying, then keeps the file open
  EXPECT_FALSE(late.Locks().LockingDisabled);
  EXPECT_TRUE(late.Locks().TableLocks().empty());
  ASSERT_TRUE(holder.Locks().UnlockRange(LockFileTopGap, SlotListLockBase()));
  EXPECT_EQ(late.Locks().GetTableLockManager("t")->Slot(), 1);
  // Unlocking a byte never locked.
  EXPECT_FALSE(other.Locks().UnlockByte(7, SlotListLockBase()));
}

// A damaged list is its error, and soon: the open tries for milliseconds,
// on the real clock. A file shorter than its list is damaged too while
// another opener holds it.
TEST_F(LockManagerTest, DamagedListsAreEngineErrorsWithinASecond) {
  struct Case {
    const char* what;
    std::string bytes;
    bool held;
  } cases[] = {
      {"list size below 4", std::string("\x02\0\0\0\x03\0\0\0", 8), false},
      {"entry running past the list", std::string("\x02\0\0\0\x06\0\0\0\x05xy", 11), false},
      {"held, shorter than its header", std::string("\x01\x00\x00", 3), true},
      {"held, empty", std::string(), true},
      {"held, list size beyond the file", ListBytes(2, {"abc"}).substr(0, 10), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::WriteFile(LockPath(), c.bytes);
    TOVDBEngineFile holder;
    holder.FileName = LockPath();
    if (c.held) holder.Open();
    const auto start = std::chrono::steady_clock::now();
    {
      TTestDatabase db(tmp_.path());
      db.Open();
      EXPECT_FALSE(db.Locks().LockingDisabled);
      EXPECT_EQ(ErrorOf([&] { db.Locks().GetTableLockManager("x"); }), OVDB_HEADERCORRUPT);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), 1000);
    EXPECT_TRUE(ProcLocks(LockPath()).empty());  // the slot list lock went back
    EXPECT_EQ(test::ReadFile(LockPath()), c.bytes);
    holder.Close();
  }
}

// An empty or short file that no one holds (its maker died, or a disk lost
// its end) is made again with the folder's tables, once.
TEST_F(LockManagerTest, AShortFileNoOneHoldsIsMadeAgain) {
  AddTable("orders");
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", std::string()},
      {"shorter than its header", std::string("\x01\x00\x00", 3)},
      {"list size beyond the file", ListBytes(2, {"abc", "defgh"}).substr(0, 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::WriteFile(LockPath(), c.bytes);
    TTestDatabase a(tmp_.path()), b(tmp_.path());
    a.Open(&clock_);
    b.Open(&clock_);
    EXPECT_FALSE(a.Locks().LockingDisabled);
    ASSERT_EQ(a.Locks().TableLocks().size(), 1u);
    EXPECT_EQ(a.Locks().TableLocks()[0]->TableName(), "orders");
    EXPECT_EQ(test::ReadFile(LockPath()).substr(0, 15), ListBytes(1, {"orders"}));
    EXPECT_EQ(a.Locks().GetTableLockManager("x")->Slot(), 2);
    EXPECT_EQ(b.Locks().GetTableLockManager("X")->Slot(), 2);
    EXPECT_EQ(b.Locks().GetTableLockManager("orders")->Slot(), 1);
    EXPECT_EQ(Int32At(test::ReadFile(LockPath()), 0), 2);
  }
}

TEST_F(LockManagerTest, MemoryDatabaseHoldsAtMost4096Tables) {
  TTestDatabase db("Memory");
  db.Open(&clock_);
  ASSERT_FALSE(db.Locks().LockingDisabled);
  for (int i = 1; i <= MaxTableSlots; ++i)
    ASSERT_EQ(db.Locks().GetTableLockManager("t" + std::to_string(i))->Slot(), i);
  std::string text;
  EXPECT_EQ(ErrorOf([&] { db.Locks().GetTableLockManager("one more"); }, &text), OVDB_DATABASEFULL);
  EXPECT_NE(text.find("'testdb'"), std::string::npos) << text;
  EXPECT_EQ(db.Locks().GetTableLockManager("T4096")->Slot(), 4096);  // known names still resolve
  // A second session of the in-memory database sees the same list.
  TTestDatabase other("Memory");
  other.Open(&clock_);
  EXPECT_EQ(other.Locks().GetTableLockManager("t17")->Slot(), 17);
  EXPECT_EQ(other.Locks().TableLocks().size(), 4096u);
}

}  // namespace
}  // namespace ov::dbengine
