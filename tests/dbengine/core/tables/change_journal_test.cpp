// The change journal on its own: a record written and applied, one whose
// application a kill cut (finished by Recover), one cut short while it was
// written (dropped, the target untouched), and kept records applied again
// after the machine restarted.
#include "dbengine/core/tables/change_journal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/storage/os_file_access.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Whether the descriptor is of the tests' table file "t.dat".
bool IsTargetFile(TOVDBFileHandle h) {
  char target[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(h)).c_str(), target, sizeof target - 1);
  return std::filesystem::path(std::string(target, static_cast<size_t>(std::max<ssize_t>(n, 0)))).filename() ==
         "t.dat";
}

class ChangeJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Spit(Target(), std::string(100, '.'));
    target_.FileName = Target();
    target_.Open();
    journal_.SetPath(Journal(), false);
  }
  void TearDown() override {
    journal_.Close();
    target_.Close();
  }
  std::string Target() const { return tmp_ / "t.dat"; }
  std::string Journal() const { return tmp_ / "t.jnl"; }
  // "ABC" at 10 and "XY" past the end, at 120, as one record.
  void WriteRecord(bool durable, bool keep) {
    std::vector<TOVDBJournalTarget> targets(1);
    targets[0].File = &target_;
    targets[0].Writes.push_back({10, {'A', 'B', 'C'}});
    targets[0].Writes.push_back({120, {'X', 'Y'}});
    journal_.Write(targets, durable, keep, {&target_});
  }
  int Recover() {
    return journal_.Recover([&](const std::string& name) { return name == "t.dat" ? &target_ : nullptr; });
  }
  // The journal file with its header patched: AppliedEnd, or the boot id.
  void PatchJournal(size_t offset, const std::string& bytes) {
    journal_.Close();
    std::string j = Slurp(Journal());
    ASSERT_GE(j.size(), offset + bytes.size());
    j.replace(offset, bytes.size(), bytes);
    Spit(Journal(), j);
  }
  static std::string Int64(int64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

  TOVDBEngineManager engine_;
  test::TempDir tmp_;
  TOVDBEngineFile target_;
  TOVDBChangeJournal journal_;
};

TEST_F(ChangeJournalTest, AppliedRecordsLeaveAnEmptyJournalUnlessKeptForDurability) {
  WriteRecord(false, true);
  std::string t = Slurp(Target());
  EXPECT_EQ(t.substr(10, 3), "ABC");
  EXPECT_EQ(t.substr(120, 2), "XY");
  EXPECT_FALSE(journal_.Pending()) << "a plain change leaves no record that counts";
  EXPECT_FALSE(journal_.HoldsRecords());
  WriteRecord(true, true);
  EXPECT_GT(Slurp(Journal()).size(), 64u) << "a durable record stays until the checkpoint";
  EXPECT_TRUE(journal_.HoldsRecords());
  EXPECT_FALSE(journal_.Pending()) << "it is applied";
  journal_.Checkpoint({&target_});
  EXPECT_EQ(Slurp(Journal()).size(), 64u);
}

// Pending runs without the write lock (a table checks it when it opens): a
// writer of another session that empties the journal between the check's
// size and its read of the record header leaves nothing pending, and the
// check must not fail on the bytes that went.
TEST_F(ChangeJournalTest, APendingCheckRacingACheckpointFindsNothingPending) {
  WriteRecord(true, true);
  ASSERT_GT(Slurp(Journal()).size(), 64u + 24u) << "a kept record leaves AppliedEnd past the header";
  TOVDBChangeJournal other;
  other.SetPath(Journal(), false);
  ASSERT_FALSE(other.Pending());
  int checkpoints = 0;
  journal_.SizeTaken = [&] {
    other.Checkpoint({&target_});
    ++checkpoints;
  };
  bool pending = true;
  EXPECT_NO_THROW(pending = journal_.Pending());
  EXPECT_FALSE(pending);
  EXPECT_EQ(checkpoints, 1) << "the checkpoint ran between the size and the read";
  EXPECT_EQ(Slurp(Journal()).size(), 64u);
  journal_.SizeTaken = nullptr;
  other.Close();
  // The journal still works: the next record is written and applied.
  WriteRecord(true, true);
  EXPECT_TRUE(journal_.HoldsRecords());
  EXPECT_FALSE(journal_.Pending());
}

TEST_F(ChangeJournalTest, ARecordWhoseApplicationWasCutIsFinished) {
  WriteRecord(true, true);
  // As if killed after the record and before its mark, with the target
  // half written.
  PatchJournal(48, Int64(64));
  std::string t = Slurp(Target());
  t.replace(10, 3, "A..");
  t.resize(100);
  Spit(Target(), t);
  EXPECT_TRUE(journal_.Pending());
  EXPECT_EQ(Recover(), 1);
  t = Slurp(Target());
  EXPECT_EQ(t.substr(10, 3), "ABC");
  EXPECT_EQ(t.substr(120, 2), "XY");
  EXPECT_FALSE(journal_.Pending());
  EXPECT_EQ(Slurp(Journal()).size(), 64u);
}

// A write that finds the record of a killed writer still pending has it
// finished first through FinishPending (which it calls only then), so that
// its own record never marks that one applied unapplied.
TEST_F(ChangeJournalTest, AWriteFinishesARecordStillPendingFirst) {
  for (const bool pending : {true, false}) {
    SCOPED_TRACE(pending ? "a cut record pending" : "nothing pending");
    WriteRecord(true, true);
    if (pending) {
      PatchJournal(48, Int64(64));
      std::string t = Slurp(Target());
      t.replace(10, 3, "...");
      t.resize(100);
      Spit(Target(), t);
    } else {
      journal_.Checkpoint({&target_});
    }
    ASSERT_EQ(journal_.Pending(), pending);
    std::vector<TOVDBJournalTarget> targets(1);
    targets[0].File = &target_;
    targets[0].Writes.push_back({20, {'Q'}});
    int calls = 0;
    journal_.Write(targets, false, false, {&target_}, false, [&] {
      ++calls;
      Recover();
    });
    EXPECT_EQ(calls, pending ? 1 : 0);
    const std::string t = Slurp(Target());
    EXPECT_EQ(t.substr(10, 3), "ABC");
    EXPECT_EQ(t.substr(20, 1), "Q");
    EXPECT_EQ(t.substr(120, 2), "XY");
    EXPECT_FALSE(journal_.Pending());
  }
}

TEST_F(ChangeJournalTest, ARecordCutShortIsDroppedAndTheTargetKept) {
  WriteRecord(true, true);
  Spit(Target(), std::string(100, '.'));
  PatchJournal(48, Int64(64));
  std::string j = Slurp(Journal());
  // Zeros follow the kept record: its end is its header's payload size on.
  uint64_t payload = 0;
  std::memcpy(&payload, j.data() + 64 + 8, 8);
  const size_t end = 64 + 24 + payload;
  ASSERT_LE(end, j.size());
  EXPECT_EQ(j.find_first_not_of('\0', end), std::string::npos);
  for (size_t cut : {end - 1, size_t{64 + 30}, size_t{64 + 10}}) {
    SCOPED_TRACE(cut);
    Spit(Journal(), j.substr(0, cut));
    // A record whose own header is cut is no record.
    EXPECT_EQ(journal_.Pending(), cut >= 64 + 24);
    EXPECT_EQ(Recover(), 0);
    EXPECT_EQ(Slurp(Target()), std::string(100, '.'));
    journal_.Close();
  }
}

TEST_F(ChangeJournalTest, KeptRecordsAreAppliedAgainAfterARestartOfTheMachine) {
  WriteRecord(true, true);
  EXPECT_FALSE(journal_.Pending());
  // The system lost what it had not written: the target is as before.
  Spit(Target(), std::string(100, '.'));
  PatchJournal(8, std::string(40, 'z'));  // another boot
  EXPECT_TRUE(journal_.Pending());
  EXPECT_EQ(Recover(), 1);
  const std::string t = Slurp(Target());
  EXPECT_EQ(t.substr(10, 3), "ABC");
  EXPECT_EQ(t.substr(120, 2), "XY");
}

// Kept records that grow the file bring zeros for the next ones: the size
// that their flushes carry changes once in 64 KB, and all of them still
// count after a restart.
TEST_F(ChangeJournalTest, KeptRecordsGrowTheJournalInStepsAndAllCountAfterARestart) {
  std::vector<size_t> sizes;
  for (int i = 0; i < 40; ++i) {
    WriteRecord(true, true);
    sizes.push_back(Slurp(Journal()).size());
  }
  EXPECT_EQ(std::set<size_t>(sizes.begin(), sizes.end()), std::set<size_t>{64 * 1024});
  Spit(Target(), std::string(100, '.'));
  PatchJournal(8, std::string(40, 'z'));  // another boot
  EXPECT_EQ(Recover(), 40);
  EXPECT_EQ(Slurp(Target()).substr(10, 3), "ABC");
}

// One plain record of the given writes to the target.
void WritePlain(TOVDBChangeJournal& journal, TOVDBEngineFile& target,
                const std::vector<std::pair<int64_t, std::string>>& writes, bool durable = false) {
  std::vector<TOVDBJournalTarget> targets(1);
  targets[0].File = &target;
  for (const auto& [offset, bytes] : writes) targets[0].Writes.push_back({offset, {bytes.begin(), bytes.end()}});
  journal.Write(targets, durable, true, {&target});
}

// A journal record of one write of Bytes at Offset to t.dat, as the file
// holds it.
std::string RecordImage(int64_t offset, const std::string& bytes) {
  std::string payload;
  const uint16_t nameSize = 5;
  const auto count = static_cast<int32_t>(bytes.size());
  payload.append(reinterpret_cast<const char*>(&nameSize), 2).append("t.dat");
  payload.append(reinterpret_cast<const char*>(&offset), 8).append(reinterpret_cast<const char*>(&count), 4);
  payload += bytes;
  std::string head = "OVJR";
  const uint32_t entries = 1;
  const uint64_t size = payload.size();
  const auto crc = [](const std::string& b) {
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(b.data()),
                                       static_cast<uInt>(b.size())));
  };
  const uint32_t payloadCrc = crc(payload);
  head.append(reinterpret_cast<const char*>(&entries), 4).append(reinterpret_cast<const char*>(&size), 8);
  head.append(reinterpret_cast<const char*>(&payloadCrc), 4);
  const uint32_t headCrc = crc(head);
  head.append(reinterpret_cast<const char*>(&headCrc), 4);
  return head + payload;
}

// Plain changes leave the bytes of earlier ones past their record. The
// earlier one here carries a whole record image exactly where the later,
// shorter record ends: a kill before the later one was marked done replays
// it alone, and a durable record written there after a restart of the
// machine is replayed alone too.
TEST_F(ChangeJournalTest, BytesLeftOverFromALongerChangeAreNeverReplayed) {
  // The later record, 24 + 19 + 3 bytes, ends 3 bytes into the earlier
  // one's written bytes.
  const std::string planted = "xyz" + RecordImage(0, "EVIL");
  WritePlain(journal_, target_, {{20, planted}});
  Spit(Target(), std::string(100, '.'));
  for (const bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "durable" : "plain");
    WritePlain(journal_, target_, {{10, "ABC"}}, durable);
    Spit(Target(), std::string(100, '.'));
    if (durable)
      PatchJournal(8, std::string(40, 'z'));  // another boot
    else
      PatchJournal(64, "OVJR");  // killed before the record was marked done
    EXPECT_TRUE(journal_.Pending());
    EXPECT_EQ(Recover(), 1);
    const std::string t = Slurp(Target());
    EXPECT_EQ(t.substr(10, 3), "ABC");
    EXPECT_EQ(t.substr(0, 4), "....") << "a left-over record image was replayed";
    EXPECT_FALSE(journal_.Pending());
    journal_.Close();
    Spit(Target(), std::string(100, '.'));
    if (!durable) WritePlain(journal_, target_, {{20, planted}});  // left over again for the durable case
  }
}

// A journal told that nothing else touched it since its last write takes
// the file's size and head, and the cleared signature past a record as long
// as the last one, from that write, and so after a kept durable record: its
// file stays byte for byte what a journal that reads them makes, and it
// reads nothing of it after its first write.
TEST_F(ChangeJournalTest, AnUntouchedJournalWritesWhatAReadingOneWrites) {
  struct TCalls final : TOVDBFileSyncObserver {
    TCalls() { SetFileSyncObserver(this); }
    ~TCalls() override { SetFileSyncObserver(nullptr); }
    void OnWrite(TOVDBFileHandle h, int64_t, int32_t) override { ++calls[Folder(h)]; }
    void OnRead(TOVDBFileHandle h, int64_t, int32_t) override {
      ++calls[Folder(h)];
      ++reads[Folder(h)];
    }
    void OnFlush(TOVDBFileHandle, bool) override {}
    void OnDirectorySync(const std::string&) override {}
    // The folder of a journal ("a" or "b"); "" for other files.
    static std::string Folder(TOVDBFileHandle h) {
      char target[4096];
      const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(h)).c_str(), target, sizeof target - 1);
      const std::filesystem::path p(std::string(target, static_cast<size_t>(std::max<ssize_t>(n, 0))));
      return p.extension() == ".jnl" ? p.parent_path().filename().string() : std::string();
    }
    std::map<std::string, int> calls, reads;
  };
  struct TSide {
    TOVDBEngineFile target;
    TOVDBChangeJournal journal;
    std::string dir;
  } sides[2];
  for (TSide& side : sides) {
    side.dir = tmp_ / (&side == sides ? "a" : "b");
    std::filesystem::create_directories(side.dir);
    Spit(side.dir + "/t.dat", std::string(100, '.'));
    side.target.FileName = side.dir + "/t.dat";
    side.target.Open();
    side.journal.SetPath(side.dir + "/t.jnl", false);
  }
  struct Step {
    size_t size;
    bool durable;
  } steps[] = {{40, false}, {20, false}, {3, false}, {3, false}, {40, false},
               {40, false}, {3, true},   {3, false}, {3, false}, {3, true},
               {40, true},  {20, true},  {3, false}, {40, true}};
  TCalls calls;
  char fill = 'a';
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.size) + (step.durable ? " durable" : ""));
    ++fill;
    const int readsBefore = calls.reads["a"];
    for (TSide& side : sides) {
      std::vector<TOVDBJournalTarget> targets(1);
      targets[0].File = &side.target;
      targets[0].Writes.push_back({5, std::vector<uint8_t>(step.size, static_cast<uint8_t>(fill))});
      side.journal.Write(targets, step.durable, true, {&side.target}, &side == sides);
    }
    if (&step != steps) {
      EXPECT_EQ(calls.reads["a"], readsBefore) << "the untouched journal was read";
    }
    EXPECT_EQ(Slurp(sides[0].dir + "/t.jnl"), Slurp(sides[1].dir + "/t.jnl"));
    EXPECT_EQ(Slurp(sides[0].dir + "/t.dat"), Slurp(sides[1].dir + "/t.dat"));
  }
  EXPECT_LT(calls.calls["a"], calls.calls["b"]);
  for (TSide& side : sides) {
    side.journal.Close();
    side.target.Close();
  }
}

// A write to a table file that fails puts back what the earlier writes of
// the change replaced and cuts the file back to its size. After an untouched
// journal's own last change, which grew the file, those bytes and the size
// come from that change or from reads since, unless something else in this
// process wrote the file since: then, as without it, from the file.
TEST_F(ChangeJournalTest, AnUndoTakesTheLastChangesBytesOnlyWhileNothingElseWroteTheFile) {
  struct TTargetIo final : TOVDBFileSyncObserver {
    TTargetIo() { SetFileSyncObserver(this); }
    ~TTargetIo() override { SetFileSyncObserver(nullptr); }
    void OnWrite(TOVDBFileHandle, int64_t, int32_t) override {}
    void OnRead(TOVDBFileHandle h, int64_t, int32_t) override { reads += IsTarget(h); }
    void OnFlush(TOVDBFileHandle, bool) override {}
    void OnDirectorySync(const std::string&) override {}
    // Once.
    bool FailWrite(TOVDBFileHandle h, int64_t offset, int32_t) override {
      if (failAt < 0 || offset != failAt || !IsTarget(h)) return false;
      failAt = -1;
      return true;
    }
    static bool IsTarget(TOVDBFileHandle h) { return IsTargetFile(h); }
    int reads = 0;
    int64_t failAt = -1;
  };
  TOVDBEngineFile other;
  other.FileName = Target();
  other.Open();
  TOVDBChangeJournal otherJournal;
  otherJournal.SetPath(tmp_ / "other.jnl", false);
  target_.ReadWitness = &journal_;
  const auto readAround10 = [&] {
    char bytes[8];
    target_.ReadAt(8, bytes, sizeof bytes, false);
  };
  const std::vector<std::pair<int64_t, std::string>> lastWithout10 = {{50, "G"}, {100, "++"}};
  struct Case {
    const char* between;
    std::vector<std::pair<int64_t, std::string>> last;  // our last change
    std::function<void()> change;                       // null: nothing
    int reads;                                          // of undo images
    std::function<void()> ahead = nullptr;              // before our last change
    bool untouched = true;                              // as the caller says
  } cases[] = {
      {"a read since the last change", lastWithout10, readAround10, 0},
      {"a read before the last change", lastWithout10, nullptr, 1, readAround10},
      {"a read, then a write through another file object", lastWithout10,
       [&] {
         readAround10();
         other.WriteAt(11, "zz", 2);
       },
       3},
      {"a read, then a change of another process", lastWithout10,
       [&] {
         readAround10();
         std::fstream f(Target(), std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(11);
         f.write("oo", 2);
       },
       3, nullptr, false},
      {"nothing", {{10, "ABC"}, {50, "G"}, {100, "++"}}, nullptr, 0},
      {"a later write of the last change over an earlier one", {{10, "ABC"}, {11, "q"}, {50, "G"}, {100, "++"}},
       nullptr, 1},
      {"a write through another file object", {{10, "ABC"}, {50, "G"}, {100, "++"}},
       [&] { other.WriteAt(11, "zz", 2); }, 3},
      {"another journal's change", {{10, "ABC"}, {50, "G"}, {100, "++"}},
       [&] { WritePlain(otherJournal, other, {{12, "w"}}); }, 3},
      {"the file cut and grown again", {{10, "ABC"}, {50, "G"}, {100, "++"}},
       [&] {
         other.WriteAt(5, nullptr, 0);
         other.WriteAt(5, std::string(60, '_').data(), 60);
       },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.between);
    Spit(Target(), std::string(100, '.'));
    journal_.ForgetLastWrite();
    if (c.ahead) c.ahead();
    std::vector<TOVDBJournalTarget> targets(1);
    targets[0].File = &target_;
    for (const auto& [offset, bytes] : c.last) targets[0].Writes.push_back({offset, {bytes.begin(), bytes.end()}});
    journal_.Write(targets, false, true, {&target_}, true);
    if (c.change) c.change();
    const std::string before = Slurp(Target());
    targets[0].Writes = {{10, {'X', 'Y', 'Z'}}, {120, {'E'}}, {50, {'F'}}};
    TTargetIo io;
    io.failAt = 120;  // the last of the three in the file's order
    EXPECT_THROW(journal_.Write(targets, false, true, {&target_}, c.untouched), EOVDBEngineError);
    EXPECT_EQ(Slurp(Target()), before);
    EXPECT_EQ(io.reads, c.reads) << "undo images read from the file";
    EXPECT_FALSE(journal_.Pending()) << "the failed change stays undone";
  }
  target_.ReadWitness = nullptr;
  otherJournal.Close();
  other.Close();
}

// The units of one table file that meet end to end go in one write, in
// whatever order the change gave them; overlapping units keep their order
// (the later wins). A change whose last write fails, or is torn part-way
// when joined, leaves the file as it was.
TEST_F(ChangeJournalTest, UnitsThatMeetGoInOneWriteAndAFailedOneIsUndone) {
  struct TTargetWrites final : TOVDBFileSyncObserver {
    TTargetWrites() { SetFileSyncObserver(this); }
    ~TTargetWrites() override { SetFileSyncObserver(nullptr); }
    void OnWrite(TOVDBFileHandle h, int64_t, int32_t) override { writes += IsTargetFile(h); }
    void OnFlush(TOVDBFileHandle, bool) override {}
    void OnDirectorySync(const std::string&) override {}
    bool FailWrite(TOVDBFileHandle h, int64_t, int32_t) override {
      return tear < 0 && writes == failOn && IsTargetFile(h);
    }
    int64_t TearWrite(TOVDBFileHandle h, int64_t, int32_t) override {
      return writes == failOn && IsTargetFile(h) ? tear : -1;
    }
    int writes = 0;
    int failOn = 0;  // the write that fails, from 1
    int64_t tear = -1;
  };
  struct TCase {
    const char* what;
    std::vector<std::pair<int64_t, std::string>> units;
    int writes;    // to the table file
    int64_t tear;  // bytes of the last write that land before it fails; -1: it fails whole
  } cases[] = {
      {"three in a row, given backwards", {{30, "cc"}, {20, "bbbbbbbbbb"}, {10, "aaaaaaaaaa"}}, 1, 21},
      {"two that meet and one apart", {{60, "zz"}, {10, "aaaaaaaaaa"}, {20, "b"}}, 2, -1},
      {"two that meet after one apart", {{90, "y"}, {91, "z"}, {10, "a"}}, 2, 1},
      {"a gap of one byte", {{10, "aa"}, {13, "bb"}}, 2, -1},
      {"overlapping: the later wins", {{12, "b"}, {10, "AAAA"}, {14, "cc"}}, 2, 5},
      {"past the end, meeting it", {{95, "eeeee"}, {100, "ffff"}}, 1, 8},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    Spit(Target(), std::string(100, '.'));
    journal_.ForgetLastWrite();
    std::vector<TOVDBJournalTarget> targets(1);
    targets[0].File = &target_;
    for (const auto& [offset, bytes] : c.units) targets[0].Writes.push_back({offset, {bytes.begin(), bytes.end()}});
    {
      TTargetWrites io;
      journal_.Write(targets, false, true, {&target_});
      EXPECT_EQ(io.writes, c.writes);
    }
    // Each unit over the file in the order given.
    std::string expected(100, '.');
    for (const auto& [offset, bytes] : c.units) {
      expected.resize(std::max(expected.size(), static_cast<size_t>(offset) + bytes.size()), '.');
      expected.replace(static_cast<size_t>(offset), bytes.size(), bytes);
    }
    EXPECT_EQ(Slurp(Target()), expected);
    EXPECT_FALSE(journal_.Pending());
    // The same change again on the file as it was, its last write failing.
    Spit(Target(), std::string(100, '.'));
    journal_.ForgetLastWrite();
    {
      TTargetWrites io;
      io.failOn = c.writes;
      io.tear = c.tear;
      EXPECT_THROW(journal_.Write(targets, false, true, {&target_}), EOVDBEngineError);
    }
    EXPECT_EQ(Slurp(Target()), std::string(100, '.'));
    EXPECT_FALSE(journal_.Pending()) << "the failed change stays undone";
  }
}

// Kept records that reach the checkpoint size: the files are flushed, and
// the journal keeps its length in zeros, so the durable records after it
// overwrite it instead of growing it. After a restart of the machine those
// records alone are applied again.
TEST_F(ChangeJournalTest, AfterACheckpointKeptRecordsOverwriteTheJournalsRoom) {
  const std::string big(600 * 1024, 'b');
  WritePlain(journal_, target_, {{200, big}}, true);
  WritePlain(journal_, target_, {{200, big}}, true);
  const uint64_t room = Slurp(Journal()).size();
  EXPECT_EQ(room, 1u << 20);
  EXPECT_FALSE(journal_.HoldsRecords()) << "the checkpoint settled both";
  EXPECT_FALSE(journal_.Pending());
  for (const int records : {1, 2}) {
    SCOPED_TRACE(records);
    WritePlain(journal_, target_, {{10 + records, "A"}}, true);
    EXPECT_EQ(Slurp(Journal()).size(), room) << "the record went into the room";
    EXPECT_TRUE(journal_.HoldsRecords());
    EXPECT_FALSE(journal_.Pending());
    Spit(Target(), std::string(100, '.'));
    PatchJournal(8, std::string(40, 'z'));  // another boot
    EXPECT_TRUE(journal_.Pending());
    EXPECT_EQ(Recover(), records);
    const std::string t = Slurp(Target());
    EXPECT_EQ(t.substr(10, 4), records == 1 ? ".A.." : ".AA.");
    EXPECT_EQ(t.size(), 100u) << "nothing past the records was applied";
    if (records == 1) {
      WritePlain(journal_, target_, {{200, big}}, true);
      WritePlain(journal_, target_, {{200, big}}, true);
      WritePlain(journal_, target_, {{11, "A"}}, true);
    }
  }
}

// A durable record cut short while it went into the room, as a kill leaves
// it (zeros past the cut, the mark not moved): with its header whole it is
// pending and dropped, the kept record before it staying; with its header
// cut it is no record. The next record goes where it began, and after a
// restart of the machine exactly the whole records are applied again.
TEST_F(ChangeJournalTest, ARecordCutShortInTheRoomIsDroppedOrWrittenOver) {
  const std::string big(600 * 1024, 'b');
  for (const int64_t cut : {10, 30}) {
    SCOPED_TRACE(cut);
    WritePlain(journal_, target_, {{200, big}}, true);
    WritePlain(journal_, target_, {{200, big}}, true);
    WritePlain(journal_, target_, {{11, "A"}}, true);
    const int64_t first = 64 + 24 + 19 + 1;
    WritePlain(journal_, target_, {{12, "B"}}, true);
    std::string j = Slurp(Journal());
    j.replace(static_cast<size_t>(first + cut), 24 + 19 + 1 - static_cast<size_t>(cut),
              std::string(24 + 19 + 1 - static_cast<size_t>(cut), '\0'));
    j.replace(48, 8, Int64(first));
    journal_.Close();
    Spit(Journal(), j);
    Spit(Target(), std::string(100, '.'));
    const bool headerWhole = cut >= 24;
    EXPECT_EQ(journal_.Pending(), headerWhole);
    EXPECT_EQ(Recover(), 0);
    WritePlain(journal_, target_, {{13, "C"}}, true);
    journal_.Close();
    Spit(Target(), std::string(100, '.'));
    PatchJournal(8, std::string(40, 'z'));  // another boot
    EXPECT_EQ(Recover(), 2);
    EXPECT_EQ(Slurp(Target()).substr(10, 5), ".A.C.") << "a durable change was dropped";
    journal_.Close();
  }
}

// Whether the journal on file holds a record at its start, seen at the
// first write of the target.
class TRecordBeforeTarget final : public TOVDBFileSyncObserver {
 public:
  explicit TRecordBeforeTarget(std::string journal) : journal_(std::move(journal)) { SetFileSyncObserver(this); }
  ~TRecordBeforeTarget() override { SetFileSyncObserver(nullptr); }
  void OnWrite(TOVDBFileHandle h, int64_t, int32_t) override {
    if (seen || !IsTargetFile(h)) return;
    seen = true;
    const std::string j = Slurp(journal_);
    recordThere = j.size() >= 64 + 24 && j.compare(64, 4, "OVJR") == 0;
  }
  void OnFlush(TOVDBFileHandle, bool) override {}
  void OnDirectorySync(const std::string&) override {}
  bool seen = false, recordThere = false;

 private:
  std::string journal_;
};

// A database's commit journal is shared by processes: another one empties
// it (a durable commit) while this one holds it open, and the next record
// of this one, written where the journal now ends, is in the file before a
// byte of its change reaches a table.
TEST_F(ChangeJournalTest, ARecordAfterAnotherProcessEmptiedTheJournalIsInItBeforeTheTargets) {
  journal_.SetShared(true);
  // A long record leaves the journal longer than the next one.
  std::vector<TOVDBJournalTarget> longer(1);
  longer[0].File = &target_;
  longer[0].Writes.push_back({0, std::vector<uint8_t>(90, 'L')});
  // Opened again as an existing journal, shared with other processes.
  journal_.Write(longer, false, false, {&target_});
  journal_.Close();
  for (const bool durable : {false, true}) {
    SCOPED_TRACE(durable);
    journal_.Write(longer, false, false, {&target_});
    ASSERT_GT(Slurp(Journal()).size(), 64u + 90u);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      bool ok = true;
      try {
        journal_.Close();  // the other process's own descriptor
        WriteRecord(true, false);
      } catch (...) {
        ok = false;
      }
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(Slurp(Journal()).size(), 64u) << "the other process's durable commit emptied it";
    TRecordBeforeTarget observer(Journal());
    WriteRecord(durable, false);
    EXPECT_TRUE(observer.seen);
    EXPECT_TRUE(observer.recordThere) << "a kill now would leave the change half made";
    EXPECT_EQ(Slurp(Target()).substr(10, 3), "ABC");
  }
}

// A database's commit journal is written by the commits of any of its
// tables: two sessions committing their own tables, and a third that checks
// for interrupted records as a table open does, each through a journal
// object of its own. Every record stays whole and no recovery applies a
// record its writer has not finished with.
TEST(ChangeJournalThreads, ASharedJournalKeepsItsWritersAndRecoveriesApart) {
  TOVDBEngineManager engine;
  test::TempDir tmp;
  const std::string journalPath = tmp / "ovdb.tjnl";
  constexpr int kWrites = 400;
  constexpr int kWriters = 2;
  for (int w = 0; w < kWriters; ++w) Spit(tmp / ("t" + std::to_string(w) + ".dat"), std::string(16, '.'));
  std::atomic<int> writersDone{0};
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      TOVDBEngineFile target;
      target.FileName = tmp / ("t" + std::to_string(w) + ".dat");
      target.Open();
      TOVDBChangeJournal journal;
      journal.SetPath(journalPath, false, true);
      journal.SetShared(true);
      for (int64_t i = 1; i <= kWrites; ++i) {
        std::vector<TOVDBJournalTarget> targets(1);
        targets[0].File = &target;
        std::vector<uint8_t> bytes(8);
        std::memcpy(bytes.data(), &i, sizeof i);
        targets[0].Writes.push_back({0, bytes});
        try {
          journal.Write(targets, false, false, {&target});
        } catch (const std::exception&) {
          ++errors;
        }
      }
      journal.Close();
      target.Close();
      ++writersDone;
    });
  threads.emplace_back([&] {
    std::vector<std::unique_ptr<TOVDBEngineFile>> files;
    TOVDBChangeJournal journal;
    journal.SetPath(journalPath, false, true);
    journal.SetShared(true);
    while (writersDone.load() < kWriters) {
      try {
        if (journal.Pending())
          journal.Recover([&](const std::string& name) {
            files.push_back(std::make_unique<TOVDBEngineFile>());
            files.back()->FileName = tmp / name;
            files.back()->Open();
            return files.back().get();
          });
      } catch (const std::exception&) {
        ++errors;
      }
      for (auto& f : files) f->Close();
      files.clear();
    }
    journal.Close();
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  for (int w = 0; w < kWriters; ++w) {
    const std::string t = Slurp(tmp / ("t" + std::to_string(w) + ".dat"));
    int64_t last = 0;
    ASSERT_GE(t.size(), sizeof last);
    std::memcpy(&last, t.data(), sizeof last);
    EXPECT_EQ(last, kWrites) << "table " << w << " holds its last commit";
  }
  TOVDBChangeJournal after;
  after.SetPath(journalPath, false, true);
  EXPECT_FALSE(after.Pending()) << "nothing left pending";
  EXPECT_FALSE(after.HoldsRecords());
  after.Close();
}

}  // namespace
}  // namespace ov::dbengine

namespace ov::dbengine {
namespace {

// Blocks of two files, short and long, more of them than one gathered call
// of the system takes.
std::vector<TOVDBJournalTarget> ManyBlocks(TOVDBEngineFile& a, TOVDBEngineFile& b) {
  std::vector<TOVDBJournalTarget> targets(2);
  targets[0].File = &a;
  targets[1].File = &b;
  uint8_t fill = 1;
  int64_t at = 0;
  for (size_t size : {3, 511, 512, 513, 70000, 1}) {
    targets[0].Writes.push_back({at, std::vector<uint8_t>(size, fill++)});
    at += static_cast<int64_t>(size) + 7;
  }
  for (int i = 0; i < 1100; ++i)
    targets[1].Writes.push_back({i * 700, std::vector<uint8_t>(600 + i % 3, static_cast<uint8_t>(i))});
  return targets;
}

// The record as the journal's layout gives it, assembled byte by byte.
std::string AssembledRecord(const std::vector<TOVDBJournalTarget>& targets) {
  std::string payload;
  uint32_t entries = 0;
  for (const TOVDBJournalTarget& t : targets) {
    const std::string name = std::filesystem::path(t.File->FileName).filename().string();
    for (const TOVDBCapturedWrite& w : t.Writes) {
      const auto nameSize = static_cast<uint16_t>(name.size());
      const auto count = static_cast<int32_t>(w.Bytes.size());
      payload.append(reinterpret_cast<const char*>(&nameSize), 2).append(name);
      payload.append(reinterpret_cast<const char*>(&w.Offset), 8).append(reinterpret_cast<const char*>(&count), 4);
      payload.append(w.Bytes.begin(), w.Bytes.end());
      ++entries;
    }
  }
  std::string head = "OVJR";
  const uint64_t size = payload.size();
  const auto payloadCrc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size())));
  head.append(reinterpret_cast<const char*>(&entries), 4).append(reinterpret_cast<const char*>(&size), 8);
  head.append(reinterpret_cast<const char*>(&payloadCrc), 4);
  const auto headCrc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(head.data()), 20));
  head.append(reinterpret_cast<const char*>(&headCrc), 4);
  return head + payload;
}

class ChangeJournalBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (TOVDBEngineFile* f : {&a_, &b_}) {
      f->FileName = tmp_ / (f == &a_ ? "a.dat" : "b.dat");
      Spit(f->FileName, std::string(100, '.'));
      f->Open();
    }
    journal_.SetPath(tmp_ / "t.jnl", false);
  }
  void TearDown() override {
    journal_.Close();
    a_.Close();
    b_.Close();
  }
  std::string Journal() const { return tmp_ / "t.jnl"; }
  int Recover() {
    return journal_.Recover([&](const std::string& name) {
      return name == "a.dat" ? &a_ : name == "b.dat" ? &b_ : nullptr;
    });
  }

  TOVDBEngineManager engine_;
  test::TempDir tmp_;
  TOVDBEngineFile a_;
  TOVDBEngineFile b_;
  TOVDBChangeJournal journal_;
};

// A kept record of many blocks is the assembled record, then zeros up to
// the next 64 KB past it, and it is applied again after a restart.
TEST_F(ChangeJournalBlocksTest, AKeptRecordOfManyBlocksIsItsAssembledBytes) {
  const std::vector<TOVDBJournalTarget> targets = ManyBlocks(a_, b_);
  journal_.Write(targets, true, true, {&a_, &b_});
  const std::string record = AssembledRecord(targets);
  const std::string j = Slurp(Journal());
  const size_t end = 64 + record.size();
  ASSERT_EQ(j.size(), (end / 65536 + 1) * 65536);
  EXPECT_TRUE(j.compare(64, record.size(), record) == 0) << "the record differs from its assembled form";
  EXPECT_EQ(j.find_first_not_of('\0', end), std::string::npos);
  int64_t appliedEnd = 0;
  std::memcpy(&appliedEnd, j.data() + 48, 8);
  EXPECT_EQ(appliedEnd, static_cast<int64_t>(end));

  const std::string a = Slurp(a_.FileName);
  const std::string b = Slurp(b_.FileName);
  Spit(a_.FileName, std::string(100, '.'));
  Spit(b_.FileName, std::string(100, '.'));
  journal_.Close();
  std::string patched = j;
  patched.replace(8, 40, std::string(40, 'z'));  // another boot
  Spit(Journal(), patched);
  EXPECT_EQ(Recover(), 1);
  EXPECT_EQ(Slurp(a_.FileName), a);
  EXPECT_EQ(Slurp(b_.FileName), b);
}

// While armed, fails the journal's writes of more than MinBytes (its
// records): refused whole, torn after Share of their bytes, or with their
// own flush failed.
class TJournalWriteFails final : public TOVDBFileSyncObserver {
 public:
  explicit TJournalWriteFails(int32_t minBytes) : minBytes_(minBytes) { SetFileSyncObserver(this); }
  ~TJournalWriteFails() override { SetFileSyncObserver(nullptr); }
  void OnWrite(TOVDBFileHandle, int64_t, int32_t) override {}
  void OnFlush(TOVDBFileHandle, bool) override {}
  void OnRangeFlush(TOVDBFileHandle, int64_t, size_t, bool) override { ranges += armed ? 1 : 0; }
  void OnDirectorySync(const std::string&) override {}
  bool FailWrite(TOVDBFileHandle h, int64_t, int32_t count) override { return refuse && Record(h, count); }
  int64_t TearWrite(TOVDBFileHandle h, int64_t, int32_t count) override {
    if (share <= 0 || !Record(h, count)) return -1;
    ++tears;
    return static_cast<int64_t>(count * share);
  }
  bool FailFlush(TOVDBFileHandle h, bool) override { return armed && failFlush && IsJournal(h); }
  bool armed = false, refuse = false, failFlush = false;
  double share = 0;
  int tears = 0, ranges = 0;

 private:
  static bool IsJournal(TOVDBFileHandle h) {
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(h)).extension() == ".jnl";
  }
  bool Record(TOVDBFileHandle h, int32_t count) const { return armed && count > minBytes_ && IsJournal(h); }
  int32_t minBytes_;
};

// A record write that fails part-way, or not at all, leaves the journal as
// a write refused whole does: cut back to where the record began, the kept
// record before it the only one that counts after a restart.
TEST_F(ChangeJournalBlocksTest, ATornRecordWriteLeavesTheJournalAsARefusedOne) {
  struct TCase {
    const char* name;
    bool refuse;
    double share;
  } cases[] = {{"refused", true, 0}, {"torn in its header", false, 0.00001},
               {"torn half-way", false, 0.5}, {"torn before its last byte", false, 0.99999}};
  std::string refused;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    std::filesystem::remove(Journal());
    SetUp();
    // A short kept record first, so that the torn one starts past it.
    std::vector<TOVDBJournalTarget> first(1);
    first[0].File = &a_;
    first[0].Writes.push_back({10, {'A', 'B', 'C'}});
    journal_.Write(first, true, true, {&a_, &b_});
    const std::string a = Slurp(a_.FileName);
    const std::string b = Slurp(b_.FileName);
    TJournalWriteFails tear(1000);
    tear.armed = true;
    tear.refuse = c.refuse;
    tear.share = c.share;
    try {
      journal_.Write(ManyBlocks(a_, b_), true, true, {&a_, &b_});
      ADD_FAILURE() << "the failed write was reported as done";
    } catch (const EOVDBEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), OVDB_WRITEERR);
    }
    tear.armed = false;
    EXPECT_EQ(tear.tears, c.refuse ? 0 : 1);
    EXPECT_EQ(Slurp(a_.FileName), a) << "no table write follows a record that failed";
    EXPECT_EQ(Slurp(b_.FileName), b);
    const std::string j = Slurp(Journal());
    if (c.refuse)
      refused = j;
    else
      EXPECT_TRUE(j == refused) << "the journal holds " << j.size() << " bytes against " << refused.size();
    // After a restart only the first record is applied.
    journal_.Close();
    std::string patched = j;
    patched.replace(8, 40, std::string(40, 'z'));
    Spit(Journal(), patched);
    Spit(a_.FileName, std::string(100, '.'));
    EXPECT_EQ(Recover(), 1);
    EXPECT_EQ(Slurp(a_.FileName), a);
    EXPECT_EQ(Slurp(b_.FileName), b);
  }
}

// One entry of a journal record: the file's name, the offset, the bytes.
struct TEntry {
  std::string Name;
  int64_t Offset;
  std::string Bytes;
};

// The records of a journal's bytes up to its AppliedEnd, read by the layout.
std::vector<std::vector<TEntry>> KeptRecords(const std::string& j) {
  std::vector<std::vector<TEntry>> records;
  int64_t end = 0;
  std::memcpy(&end, j.data() + 48, 8);
  for (size_t at = 64; at + 24 <= static_cast<size_t>(end);) {
    uint32_t entries = 0;
    uint64_t payload = 0;
    std::memcpy(&entries, j.data() + at + 4, 4);
    std::memcpy(&payload, j.data() + at + 8, 8);
    std::vector<TEntry>& record = records.emplace_back();
    for (size_t p = at + 24; entries > 0; --entries) {
      uint16_t nameSize = 0;
      int32_t count = 0;
      std::memcpy(&nameSize, j.data() + p, 2);
      TEntry& e = record.emplace_back(TEntry{j.substr(p + 2, nameSize), 0, {}});
      p += 2 + nameSize;
      std::memcpy(&e.Offset, j.data() + p, 8);
      std::memcpy(&count, j.data() + p + 8, 4);
      e.Bytes = j.substr(p + 12, static_cast<size_t>(count));
      p += 12 + static_cast<size_t>(count);
    }
    at += 24 + payload;
  }
  return records;
}

// File with the writes made over it in order; it grows with zeros.
std::string Written(std::string file, const std::vector<std::pair<int64_t, std::string>>& writes) {
  for (const auto& [offset, bytes] : writes) {
    const auto at = static_cast<size_t>(offset);
    if (file.size() < at + bytes.size()) file.resize(at + bytes.size(), '\0');
    file.replace(at, bytes.size(), bytes);
  }
  return file;
}

std::string Replayed(const std::string& file, const std::vector<TEntry>& record) {
  std::vector<std::pair<int64_t, std::string>> writes;
  for (const TEntry& e : record) writes.emplace_back(e.Offset, e.Bytes);
  return Written(file, writes);
}

// Where A and B first differ (the shorter one's size when one is the
// start of the other); -1 when they are equal.
int64_t FirstDifference(const std::string& a, const std::string& b) {
  if (a == b) return -1;
  const auto at = std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(std::min(a.size(), b.size())), b.begin());
  return at.first - a.begin();
}

// Bytes of few values, so that a change often leaves some of them equal.
std::string RandomBytes(std::mt19937& random, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random() % 4);
  return s;
}

// Unit with up to Runs runs of up to RunBytes bytes made anew.
std::string Changed(std::mt19937& random, std::string unit, uint32_t runs, uint32_t runBytes) {
  for (auto r = random() % (runs + 1); r > 0; --r) {
    const size_t at = random() % unit.size();
    const std::string run = RandomBytes(random, 1 + random() % runBytes);
    unit.replace(at, std::min(run.size(), unit.size() - at), run.substr(0, unit.size() - at));
  }
  return unit;
}

// A journal whose table file is settled: every change since it was last
// flushed is in a record that stays.
class ChangeJournalSpansTest : public ChangeJournalTest {
 protected:
  void Reset(const std::string& content) {
    file_ = content;
    Spit(Target(), file_);
    journal_.ForgetLastWrite();
    Settle();
  }
  // A kept record, then the checkpoint that flushes the file.
  void Settle() {
    WritePlain(journal_, target_, {{0, file_.substr(0, 1)}}, true);
    journal_.Checkpoint({&target_});
  }
  void Change(const std::vector<std::pair<int64_t, std::string>>& writes, bool durable) {
    std::vector<TOVDBJournalTarget> targets(1);
    targets[0].File = &target_;
    for (const auto& [offset, bytes] : writes) targets[0].Writes.push_back({offset, {bytes.begin(), bytes.end()}});
    journal_.Write(targets, durable, true, {&target_}, true);
  }
  std::string file_;  // what the target holds
};

// Random changes of random units: the record holds of each unit only spans
// that begin and end on a changed byte, at most four, and replayed onto the
// file before the change it gives the file after it. Units that overlap,
// and one past the file's end, go whole; a failed table write is undone.
TEST_F(ChangeJournalSpansTest, ARecordHoldsTheChangedSpansThatReplayedGiveTheNewFile) {
  std::mt19937 random(20261220);
  constexpr size_t kUnit = 1024;
  Reset(RandomBytes(random, 4 * kUnit));
  struct TTargetFails final : TOVDBFileSyncObserver {
    TTargetFails() { SetFileSyncObserver(this); }
    ~TTargetFails() override { SetFileSyncObserver(nullptr); }
    void OnWrite(TOVDBFileHandle, int64_t, int32_t) override {}
    void OnFlush(TOVDBFileHandle, bool) override {}
    void OnDirectorySync(const std::string&) override {}
    // Once.
    bool FailWrite(TOVDBFileHandle h, int64_t offset, int32_t) override {
      if (offset != failAt || !IsTargetFile(h)) return false;
      failAt = -1;
      return true;
    }
    int64_t failAt = -1;
  };
  enum TKind { kChanged, kOverlapping, kPastTheEnd, kFailing };
  for (int step = 0; step < 60; ++step) {
    SCOPED_TRACE(step);
    const TKind kind = step % 10 == 3 ? kOverlapping : step % 10 == 6 ? kPastTheEnd : step % 10 == 8 ? kFailing : kChanged;
    std::vector<size_t> units = {0, 1, 2, 3};
    std::shuffle(units.begin(), units.end(), random);
    units.resize(kind == kFailing ? 0 : 1 + random() % 3);
    if (kind == kFailing) units = {2, 0};  // two writes: the later, at unit 2, fails
    std::vector<std::pair<int64_t, std::string>> writes;
    for (const size_t u : units)
      writes.emplace_back(u * kUnit, Changed(random, file_.substr(u * kUnit, kUnit), 5, 80));
    if (kind == kOverlapping) {
      // A unit changed, then part of it written back as it was.
      std::string unit = file_.substr(kUnit, kUnit);
      unit.replace(100, 200, RandomBytes(random, 200));
      writes = {{kUnit, unit}, {kUnit + 200, file_.substr(kUnit + 200, 300)}};
    }
    if (kind == kPastTheEnd) writes.emplace_back(file_.size(), RandomBytes(random, 300));
    const std::string expected = Written(file_, writes);
    if (kind == kFailing) {
      TTargetFails fails;
      fails.failAt = 2 * kUnit;
      EXPECT_THROW(Change(writes, true), EOVDBEngineError);
      EXPECT_EQ(FirstDifference(Slurp(Target()), file_), -1) << "the failed change was not undone";
      EXPECT_FALSE(journal_.Pending());
      Settle();
      continue;
    }
    Change(writes, true);
    const std::string now = Slurp(Target());
    ASSERT_EQ(FirstDifference(now, expected), -1);
    const std::vector<std::vector<TEntry>> records = KeptRecords(Slurp(Journal()));
    ASSERT_FALSE(records.empty());
    const std::vector<TEntry>& record = records.back();
    EXPECT_EQ(FirstDifference(Replayed(file_, record), now), -1) << "the record replayed differs";
    if (kind == kOverlapping) {
      ASSERT_EQ(record.size(), 2u);
      for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(record[i].Offset, writes[i].first);
        EXPECT_EQ(record[i].Bytes, writes[i].second) << "an overlapping unit did not go whole";
      }
    } else {
      std::map<size_t, int> perUnit;
      for (const TEntry& e : record) {
        const auto at = static_cast<size_t>(e.Offset);
        if (at >= file_.size()) {
          EXPECT_EQ(e.Bytes, writes.back().second) << "a unit past the end did not go whole";
          continue;
        }
        ++perUnit[at / kUnit];
        EXPECT_EQ(at / kUnit, (at + e.Bytes.size() - 1) / kUnit) << "a span crosses its unit";
        EXPECT_NE(e.Bytes.front(), file_[at]) << "a span begins on an unchanged byte";
        EXPECT_NE(e.Bytes.back(), file_[at + e.Bytes.size() - 1]) << "a span ends on an unchanged byte";
      }
      for (const auto& [unit, spans] : perUnit) EXPECT_LE(spans, 4) << unit;
    }
    file_ = now;
    if (step % 20 == 19) journal_.Checkpoint({&target_});
  }
}

// After a restart of the machine, the kept records since the checkpoint are
// applied again onto table files that may hold, of each unit, any image it
// had since: they give the last state. The units go as spans while the file
// is settled, and whole after a plain change that no kept record holds.
TEST_F(ChangeJournalSpansTest, KeptRecordsReplayedOnAnyMixtureOfUnitImagesGiveTheLastState) {
  constexpr size_t kUnit = 1024, kUnits = 6;
  constexpr int kKept = 30;
  struct TCase {
    const char* what;
    bool plainFirst;
  } cases[] = {{"settled by the checkpoint", false}, {"a plain change of every unit first", true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937 random(7);
    Reset(RandomBytes(random, kUnits * kUnit));
    // What each unit held since the checkpoint: what the files may have kept.
    std::vector<std::vector<std::string>> images(kUnits);
    for (size_t u = 0; u < kUnits; ++u) images[u].push_back(file_.substr(u * kUnit, kUnit));
    size_t unitBytes = 0;  // of the kept records
    const auto change = [&](const std::vector<size_t>& units, bool durable, bool kept) {
      std::vector<std::pair<int64_t, std::string>> writes;
      for (const size_t u : units) writes.emplace_back(u * kUnit, Changed(random, file_.substr(u * kUnit, kUnit), 2, 16));
      Change(writes, durable);
      file_ = Slurp(Target());
      for (const size_t u : units) images[u].push_back(file_.substr(u * kUnit, kUnit));
      if (kept) unitBytes += units.size() * kUnit;
    };
    if (c.plainFirst) change({0, 1, 2, 3, 4, 5}, false, false);
    // Every unit changed by a kept record; some plain records among them.
    for (int i = 0; i < kKept; ++i)
      change({i % kUnits, random() % kUnits}, i % 7 != 5, true);
    const std::string last = file_;
    const std::string journal = Slurp(Journal());
    int64_t recordsEnd = 0;
    std::memcpy(&recordsEnd, journal.data() + 48, 8);
    const auto recordBytes = static_cast<size_t>(recordsEnd - 64);
    if (c.plainFirst)
      EXPECT_GT(recordBytes, unitBytes) << "units went as spans of a file not settled";
    else
      EXPECT_LT(recordBytes, unitBytes / 2) << "units went whole";
    for (int trial = 0; trial < 12; ++trial) {
      SCOPED_TRACE(trial);
      std::string rolled;
      for (const std::vector<std::string>& im : images)
        rolled += trial == 0 ? im.front() : trial == 1 ? im.back() : im[random() % im.size()];
      journal_.Close();
      Spit(Target(), rolled);
      Spit(Journal(), journal);
      PatchJournal(8, std::string(40, 'z'));  // another boot
      EXPECT_EQ(Recover(), kKept);
      EXPECT_EQ(FirstDifference(Slurp(Target()), last), -1);
    }
  }
}

// The device under the files as flushes leave it: a file's bytes there are
// what it held at its last flush, and a range flush takes only its bytes.
// Before each write and flush the state is kept, as a power cut there
// would leave it, with the number of changes returned by then.
class TDevice final : public TOVDBFileSyncObserver {
 public:
  struct TCut {
    std::map<std::string, std::string> Files;
    int Returned;
  };
  explicit TDevice(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) device_[Name(p)] = Slurp(p);
    SetFileSyncObserver(this);
  }
  ~TDevice() override { SetFileSyncObserver(nullptr); }
  void OnWrite(TOVDBFileHandle, int64_t, int32_t) override { Cut(); }
  void OnFlush(TOVDBFileHandle h, bool) override {
    Cut();
    ++flushes[Name(Path(h))];
    device_[Name(Path(h))] = Slurp(Path(h));
  }
  void OnRangeFlush(TOVDBFileHandle h, int64_t offset, size_t count, bool) override {
    Cut();
    ++rangeFlushes[Name(Path(h))];
    // Its bytes are written after this call: taken at the next event.
    range_ = {Path(h), offset, count};
  }
  void OnDirectorySync(const std::string&) override {}
  // The state now, after the change last returned.
  void End() { Cut(); }
  int returned = 0;
  std::vector<TCut> cuts;
  std::map<std::string, int> flushes, rangeFlushes;

 private:
  struct TRange {
    std::string Path;
    int64_t Offset = 0;
    size_t Count = 0;
  };
  static std::string Path(TOVDBFileHandle h) { return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(h)); }
  static std::string Name(const std::string& path) { return std::filesystem::path(path).filename(); }
  void Cut() {
    if (range_.Count > 0) {
      const std::string now = Slurp(range_.Path);
      std::string& d = device_[Name(range_.Path)];
      const auto at = static_cast<size_t>(range_.Offset);
      if (d.size() < at + range_.Count) d.resize(at + range_.Count, '\0');
      d.replace(at, range_.Count, now.substr(at, range_.Count));
      range_ = {};
    }
    cuts.push_back({device_, returned});
  }
  std::map<std::string, std::string> device_;
  TRange range_;
};

// A durable record that follows a kept one in an untouched journal flushes
// its own bytes alone (the header's AppliedEnd stays in the cache); after a
// checkpoint, a plain record or a record that grows the journal, and while
// the journal's head is not known, the whole journal. However the machine stops, the journal replayed after the restart
// gives the table file as some change since the last durable one that
// returned left it.
TEST_F(ChangeJournalSpansTest, ADurableRecordFlushesItsOwnBytesAndEveryReturnedOneSurvivesAPowerCut) {
  constexpr size_t kUnit = 1024;
  std::mt19937 random(11);
  Reset(RandomBytes(random, 4 * kUnit));
  TDevice device({Target(), Journal()});
  enum TStep { kDurable, kPlain, kCheckpoint };
  struct TCase {
    TStep step;
    const char* flush;  // of the journal: "range", "whole" or ""
  } steps[] = {{kDurable, "whole"}, {kDurable, "whole"}, {kDurable, "range"}, {kPlain, ""},
               {kDurable, "whole"}, {kDurable, "range"}, {kCheckpoint, ""},  {kDurable, "whole"},
               {kDurable, "whole"}, {kDurable, "range"}, {kDurable, "range"}};
  // The file after each change, and whether it was durable.
  std::vector<std::string> states = {file_};
  std::vector<bool> durable = {true};
  for (const TCase& c : steps) {
    SCOPED_TRACE(&c - steps);
    const int whole = device.flushes["t.jnl"], ranges = device.rangeFlushes["t.jnl"];
    if (c.step == kCheckpoint) {
      journal_.Checkpoint({&target_});
      continue;
    }
    std::vector<std::pair<int64_t, std::string>> writes;
    for (size_t u : {random() % 4, random() % 4})
      writes.emplace_back(u * kUnit, Changed(random, file_.substr(u * kUnit, kUnit), 3, 40));
    Change(writes, c.step == kDurable);
    file_ = Slurp(Target());
    states.push_back(file_);
    durable.push_back(c.step == kDurable);
    ++device.returned;
    EXPECT_EQ(device.flushes["t.jnl"] - whole, std::string(c.flush) == "whole" ? 1 : 0);
    EXPECT_EQ(device.rangeFlushes["t.jnl"] - ranges, std::string(c.flush) == "range" ? 1 : 0);
  }
  device.End();
  const std::vector<TDevice::TCut> cuts = std::move(device.cuts);
  SetFileSyncObserver(nullptr);
  const std::string dir = tmp_ / "cut";
  std::filesystem::create_directories(dir);
  for (const TDevice::TCut& cut : cuts) {
    SCOPED_TRACE("cut after " + std::to_string(cut.Returned) + " changes");
    Spit(dir + "/t.dat", cut.Files.at("t.dat"));
    std::string j = cut.Files.at("t.jnl");
    if (j.size() >= 48) j.replace(8, 40, std::string(40, 'z'));  // another boot
    Spit(dir + "/t.jnl", j);
    TOVDBEngineFile target;
    target.FileName = dir + "/t.dat";
    target.Open();
    TOVDBChangeJournal journal;
    journal.SetPath(dir + "/t.jnl", false);
    journal.Recover([&](const std::string& name) { return name == "t.dat" ? &target : nullptr; });
    journal.Close();
    target.Close();
    const std::string after = Slurp(dir + "/t.dat");
    // From the last durable change that returned to the one under way.
    int first = cut.Returned;
    while (!durable[static_cast<size_t>(first)]) --first;
    const int last = std::min<int>(cut.Returned + 1, static_cast<int>(states.size()) - 1);
    bool found = false;
    for (int i = first; i <= last && !found; ++i) found = after == states[static_cast<size_t>(i)];
    EXPECT_TRUE(found) << "the file is none of the states of changes " << first << " to " << last;
  }
}

// A durable record that flushes its own bytes and fails, refused, torn or in
// its flush, raises, leaves the table file as it was, and after a restart
// only the records before it count.
TEST_F(ChangeJournalSpansTest, ADurableRecordWhoseOwnFlushFailsIsRefusedWhole) {
  struct TCase {
    const char* name;
    bool refuse;
    double share;
    bool failFlush;
  } cases[] = {{"refused", true, 0, false},
               {"torn in its header", false, 0.01, false},
               {"torn before its last byte", false, 0.999, false},
               {"its flush failed", false, 0, true}};
  constexpr size_t kUnit = 1024;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(5);
    journal_.Close();
    std::filesystem::remove(Journal());
    Reset(RandomBytes(random, 2 * kUnit));
    const auto change = [&](bool armed) {
      std::vector<std::pair<int64_t, std::string>> writes = {
          {0, Changed(random, file_.substr(0, kUnit), 3, 40)}, {kUnit, Changed(random, file_.substr(kUnit), 3, 40)}};
      Change(writes, true);
      if (!armed) file_ = Slurp(Target());
    };
    change(false);
    change(false);
    const std::string before = file_;
    TJournalWriteFails fails(24);
    fails.armed = true;
    fails.refuse = c.refuse;
    fails.share = c.share;
    fails.failFlush = c.failFlush;
    try {
      change(true);
      ADD_FAILURE() << "the failed record was reported as written";
    } catch (const EOVDBEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), OVDB_WRITEERR);
    }
    fails.armed = false;
    EXPECT_EQ(fails.ranges, c.refuse || c.share > 0 ? 0 : 1);
    EXPECT_EQ(Slurp(Target()), before) << "a table write followed a record that failed";
    // The table file as the checkpoint left it, then the restart.
    journal_.Close();
    PatchJournal(8, std::string(40, 'z'));
    EXPECT_EQ(Recover(), 2);
    EXPECT_EQ(Slurp(Target()), before);
  }
}

}  // namespace
}  // namespace ov::dbengine
