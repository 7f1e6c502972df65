// Shared file objects: one typed suite runs for operating-system and
// in-memory files, then the cases that belong to one kind.
#include "dbengine/core/engine/file_objects.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/storage/os_file_access.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

// One signed number carries both outcomes: an open or create returns a handle number above zero,
// or the negated error code. That is why tests check for h > 0 before they use a handle.
constexpr int32_t kNotFound = -static_cast<int32_t>(OVDB_OSENOENT);
constexpr int32_t kDenied = -static_cast<int32_t>(OVDB_OSEACCES);

// Gives each test its own engine manager and temporary folder, so the registry starts without
// objects from other tests. The helpers take the kind of file as a flag, which lets the typed
// suite and the single-kind tests share them.
class FileObjectsBase : public ::testing::Test {
 protected:
  TOVDBFileRegistry& Files() { return engine_.Files(); }
  std::string Name(const std::string& file) const { return tmp_ / file; }

  // A new file holding Content, closed again.
  void MakeFile(bool inMemory, const std::string& file, const std::string& content) {
    TOVDBFile* f = nullptr;
    const int32_t h = Files().CreateFile(Name(file), inMemory, false, false, f);
    // A failed ASSERT leaves only this helper, not the test that called it. The failure is
    // recorded and the test goes on.
    ASSERT_GT(h, 0);
    // Empty content must skip the write: writing zero bytes is the call that cuts a file at the
    // current position, and a new file is empty already.
    if (!content.empty()) {
      ASSERT_EQ(f->Write(h, content.data(), static_cast<int32_t>(content.size())),
                static_cast<int32_t>(content.size()));
    }
    ASSERT_EQ(Files().CloseFile(f, inMemory, h), 0);
  }
  // Returns what OpenFile returns and drops both read-only answers. Tests that need those call
  // OpenFile themselves.
  int32_t Open(bool inMemory, const std::string& file, TOVDBFile*& f, bool exclusive = false) {
    bool readOnly = false, readOnlyAttribute = false;
    return Files().OpenFile(Name(file), inMemory, exclusive, false, false, readOnly, readOnlyAttribute, f);
  }
  static std::string ReadAt(TOVDBFile* f, int32_t h, int64_t at, int32_t count) {
    std::string out(static_cast<size_t>(count), '\0');
    // The read takes its position from the Seek before it, so both run under the object's lock as
    // one step.
    std::lock_guard<TOVDBFile> guard(*f);
    f->Seek(h, 0, at);
    const int32_t n = f->Read(h, out.data(), count);
    // Cut to the bytes that were really read. A failed read also becomes an empty string, so a
    // caller cannot tell an error from the end of the file here.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  // Goes through Seek and Write, unlike the object's own WriteAt, which takes the position in the
  // call. Empty data is passed on as a write of zero bytes and so ends the file at the given
  // position.
  static int32_t WriteAt(TOVDBFile* f, int32_t h, int64_t at, const std::string& data) {
    std::lock_guard<TOVDBFile> guard(*f);
    f->Seek(h, 0, at);
    return f->Write(h, data.data(), static_cast<int32_t>(data.size()));
  }

  TOVDBEngineManager engine_;
  test::TempDir tmp_;
};

struct DiskFiles {
  static constexpr bool kInMemory = false;
};
struct MemoryFiles {
  static constexpr bool kInMemory = true;
};

template <class Kind>
class FileObjectsTest : public FileObjectsBase {
 protected:
  // The base class depends on the template parameter, so the typed tests must reach this and the
  // inherited helpers through this->.
  static constexpr bool M = Kind::kInMemory;
};
using Kinds = ::testing::Types<DiskFiles, MemoryFiles>;
class KindNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return T::kInMemory ? "Memory" : "Disk";
  }
};
TYPED_TEST_SUITE(FileObjectsTest, Kinds, KindNames);

TYPED_TEST(FileObjectsTest, OpenersShareOneObjectWithTheirOwnHandleNumbers) {
  this->MakeFile(this->M, "t.dat", "content");
  // The in-memory object stayed registered after its creator's handle 1;
  // the operating-system one left the registry and starts afresh.
  const int32_t first = this->M ? 2 : 1;
  TOVDBFile *a = nullptr, *b = nullptr, *c = nullptr;
  EXPECT_EQ(this->Open(this->M, "t.dat", a), first);
  // Names that differ only in case find the same object, and the second opener gets the next
  // number.
  EXPECT_EQ(this->Open(this->M, "T.DAT", b), first + 1);
  EXPECT_EQ(a, b);
  // An exclusive open is refused while others hold the file, and so is a create below. Neither
  // takes a handle number: the next successful open still gets first + 2.
  EXPECT_EQ(this->Open(this->M, "t.dat", c, true), kDenied);
  EXPECT_EQ(c, nullptr);
  TOVDBFile* d = nullptr;
  EXPECT_EQ(this->Files().CreateFile(this->Name("t.dat"), this->M, false, false, d), kDenied);
  EXPECT_EQ(this->Files().CloseFile(a, this->M, first), 0);
  EXPECT_EQ(this->Open(this->M, "t.dat", c), first + 2) << "handle numbers are never reused";
  EXPECT_EQ(this->Files().CloseFile(a, this->M, first + 1), 0);
  EXPECT_EQ(this->Files().CloseFile(a, this->M, first + 2), 0);
  // An exclusive opener keeps out every later one.
  const int32_t x = this->Open(this->M, "t.dat", a, true);
  // The in-memory object has handed out 1 to 4 by now, so this is 5. On disk the last close took
  // the object out of the registry, and a new one counts from 1 again.
  EXPECT_EQ(x, this->M ? first + 3 : 1);
  EXPECT_EQ(this->Open(this->M, "t.dat", b), kDenied);
  EXPECT_EQ(this->Files().CloseFile(a, this->M, x), 0);
  if (this->M) {
    // Asked only of in-memory files, whose object stays registered after its last handle, so the
    // pointer can still be passed in. On disk the object has left the registry and the pointer
    // must not be used again.
    EXPECT_EQ(this->Files().CloseFile(a, this->M, x), kNotFound);
  }
}

TYPED_TEST(FileObjectsTest, ReadsStopAtTheEnd) {
  this->MakeFile(this->M, "t.dat", "0123456789");
  TOVDBFile* f = nullptr;
  const int32_t h = this->Open(this->M, "t.dat", f);
  ASSERT_GT(h, 0);
  EXPECT_EQ(f->GetSize(), 10);
  // Of the 100 bytes asked for, only the four from 6 to 9 exist. At the end and beyond it nothing
  // comes back.
  EXPECT_EQ(this->ReadAt(f, h, 6, 100), "6789");
  EXPECT_EQ(this->ReadAt(f, h, 10, 5), "");
  EXPECT_EQ(this->ReadAt(f, h, 50, 5), "");
  {
    std::lock_guard<TOVDBFile> guard(*f);
    // The second argument chooses where counting starts: 0 is the start of the file, 2 its end, so
    // 10 - 3 = 7, and 1 the current position, so 7 + 1 = 8. The second call relies on the first,
    // hence one guard around both.
    EXPECT_EQ(f->Seek(h, 2, -3), 7);
    EXPECT_EQ(f->Seek(h, 1, 1), 8);
  }
  this->Files().CloseFile(f, this->M, h);
}

TYPED_TEST(FileObjectsTest, EmptyWriteEndsTheFileAndRegrownBytesAreZero) {
  const std::string content(300, 'x');
  this->MakeFile(this->M, "t.dat", content);
  TOVDBFile* f = nullptr;
  const int32_t h = this->Open(this->M, "t.dat", f);
  ASSERT_GT(h, 0);
  // A write of zero bytes returns 0 like any write of that length, but cuts the file from 300
  // bytes to 100.
  EXPECT_EQ(this->WriteAt(f, h, 100, ""), 0);
  EXPECT_EQ(f->GetSize(), 100);
  EXPECT_EQ(this->ReadAt(f, h, 100, 10), "");
  // Grown again past the cut: the old bytes must not come back.
  EXPECT_EQ(this->WriteAt(f, h, 250, "end"), 3);
  EXPECT_EQ(f->GetSize(), 253);
  // Bytes 95 to 99 were kept by the cut. From 100 on the file was regrown, so those five must be
  // zeros and not the old x.
  EXPECT_EQ(this->ReadAt(f, h, 95, 10), std::string(5, 'x') + std::string(5, '\0'));
  EXPECT_EQ(this->ReadAt(f, h, 240, 20), std::string(10, '\0') + "end");
  // A write across a chunk boundary reads back whole.
  const std::string big(70000, 'b');
  // The file ends at 253, so this write both leaves a gap before 65530 and runs on to 135530.
  EXPECT_EQ(this->WriteAt(f, h, 65530, big), 70000);
  EXPECT_EQ(this->ReadAt(f, h, 65530, 70000), big);
  this->Files().CloseFile(f, this->M, h);
}

// Parts written one after another land as the same bytes written joined,
// also past the end and across a chunk boundary; empty parts add nothing.
TYPED_TEST(FileObjectsTest, AGatheredWriteLandsAsItsPartsJoined) {
  this->MakeFile(this->M, "t.dat", std::string(100, '.'));
  TOVDBFile* f = nullptr;
  const int32_t h = this->Open(this->M, "t.dat", f);
  ASSERT_GT(h, 0);
  const std::string a = "head", b(70000, 'b'), c = "tail";
  // The empty part sits in the middle on purpose: a lone write of zero bytes would end the file
  // there, while here it must be passed over, null pointer included. The const_casts are needed
  // because iovec has no const form; a write only reads the parts.
  iovec parts[] = {{const_cast<char*>(a.data()), a.size()}, {nullptr, 0}, {const_cast<char*>(b.data()), b.size()},
                   {const_cast<char*>(c.data()), c.size()}};
  const std::string joined = a + b + c;
  // The parts make 4 + 0 + 70000 + 4 = 70008 bytes, so the file grows from 100 to 135008, and the
  // gap from 100 to 64999 reads as zeros.
  EXPECT_EQ(f->WriteGatheredAt(h, 65000, parts, 4), static_cast<int32_t>(joined.size()));
  EXPECT_EQ(f->GetSize(), 65000 + static_cast<int64_t>(joined.size()));
  EXPECT_EQ(this->ReadAt(f, h, 0, 100), std::string(100, '.'));
  EXPECT_EQ(this->ReadAt(f, h, 100, 10), std::string(10, '\0'));
  EXPECT_EQ(this->ReadAt(f, h, 65000, static_cast<int32_t>(joined.size())), joined);
  // With a count of 1 only "head" is taken. It replaces bytes 2 to 5 and leaves the rest, since a
  // write inside the file must not shorten it.
  EXPECT_EQ(f->WriteGatheredAt(h, 2, parts, 1), 4);
  EXPECT_EQ(this->ReadAt(f, h, 0, 8), "..head..");
  this->Files().CloseFile(f, this->M, h);
}

TYPED_TEST(FileObjectsTest, RangeLocksExcludeOverlapsAcrossHandles) {
  this->MakeFile(this->M, "t.dat", "x");
  TOVDBFile *f = nullptr, *g = nullptr;
  const int32_t h1 = this->Open(this->M, "t.dat", f);
  const int32_t h2 = this->Open(this->M, "t.dat", g);
  ASSERT_EQ(f, g);
  // The length comes first, then the start: this holds bytes 100 to 109. No handle is passed, so
  // the lock belongs to the shared object, and even the same range cannot be taken twice.
  EXPECT_TRUE(f->LockRange(10, 100));
  EXPECT_FALSE(f->LockRange(10, 100));
  EXPECT_FALSE(f->LockRange(10, 105));
  EXPECT_FALSE(f->LockRange(10, 95));
  // A range without bytes is refused, though nothing overlaps it.
  EXPECT_FALSE(f->LockRange(0, 200));
  // Ranges that only touch do not overlap: this one starts at 110, right after the held bytes, and
  // the next covers 90 to 94, right before them.
  EXPECT_TRUE(f->LockRange(10, 110));
  EXPECT_TRUE(f->LockRange(5, 90));
  // The start must match a held range too: 110 to 119 is held, but 111 to 120 is not, so nothing
  // is released.
  EXPECT_FALSE(f->UnlockRange(10, 111));
  EXPECT_TRUE(f->UnlockRange(10, 100));
  EXPECT_TRUE(f->LockRange(1, 105));
  this->Files().CloseFile(f, this->M, h1);
  this->Files().CloseFile(f, this->M, h2);
}

TYPED_TEST(FileObjectsTest, ByteRunsAreTakenTogetherAndGoByteByByte) {
  this->MakeFile(this->M, "t.dat", "x");
  TOVDBFile* f = nullptr;
  const int32_t h = this->Open(this->M, "t.dat", f);
  ASSERT_TRUE(f->LockByteRun(8, 100));  // bytes 100 to 107
  EXPECT_FALSE(f->LockRange(1, 104));
  // This run would be bytes 106 to 109. 106 and 107 are held, so it is refused as a whole, and 108
  // must still be free afterwards.
  EXPECT_FALSE(f->LockByteRun(4, 106));
  EXPECT_TRUE(f->LockRange(1, 108)) << "nothing of the refused run was taken";
  EXPECT_TRUE(f->UnlockRange(1, 108));
  // Each byte of a run is a lock of its own, so one can be released and taken again from the
  // middle.
  EXPECT_TRUE(f->UnlockRange(1, 103));
  EXPECT_TRUE(f->LockRange(1, 103));
  EXPECT_TRUE(f->UnlockRange(1, 103));
  // Bytes 101, 102 and 104 are held, but one missing byte refuses the whole release, just as one
  // held byte refuses a whole run.
  EXPECT_FALSE(f->UnlockByteRun(4, 101)) << "byte 103 is not held";
  EXPECT_FALSE(f->LockRange(1, 101)) << "so nothing was released";
  EXPECT_TRUE(f->UnlockRange(1, 100)) << "the run's first byte alone";
  EXPECT_TRUE(f->UnlockByteRun(2, 101));
  EXPECT_TRUE(f->UnlockByteRun(4, 104));
  // Byte 100, then 101 and 102, then 104 to 107 were released, and 103 before them. A single range
  // over all eight bytes fits only if none was left behind.
  EXPECT_TRUE(f->LockRange(8, 100));
  EXPECT_TRUE(f->UnlockRange(8, 100));
  this->Files().CloseFile(f, this->M, h);
}

TYPED_TEST(FileObjectsTest, OpenFilesCannotBeRenamedDeletedOrRenamedOnto) {
  this->MakeFile(this->M, "a.dat", "A");
  this->MakeFile(this->M, "b.dat", "B");
  TOVDBFile* f = nullptr;
  const int32_t h = this->Open(this->M, "a.dat", f);
  ASSERT_GT(h, 0);
  // The open handle protects the name both as the source of a rename and as its target. Once it is
  // closed the same rename works, also in memory, where the object itself stays registered.
  EXPECT_EQ(this->Files().RenameFile(this->Name("a.dat"), this->M, this->Name("c.dat")), kDenied);
  EXPECT_EQ(this->Files().RenameFile(this->Name("b.dat"), this->M, this->Name("a.dat")), kDenied);
  EXPECT_EQ(this->Files().DeleteFile(this->Name("a.dat"), this->M), kDenied);
  this->Files().CloseFile(f, this->M, h);
  EXPECT_EQ(this->Files().RenameFile(this->Name("a.dat"), this->M, this->Name("c.dat")), 0);
  EXPECT_FALSE(this->Files().FileExists(this->Name("a.dat"), this->M));
  EXPECT_TRUE(this->Files().FileExists(this->Name("c.dat"), this->M));
  // A closed file may not be renamed onto either: b.dat exists, and a plain system rename would
  // silently replace it. Only failure is asked for, not a certain code.
  EXPECT_NE(this->Files().RenameFile(this->Name("c.dat"), this->M, this->Name("b.dat")), 0);
  EXPECT_EQ(this->Files().DeleteFile(this->Name("c.dat"), this->M), 0);
  EXPECT_FALSE(this->Files().FileExists(this->Name("c.dat"), this->M));
  EXPECT_EQ(this->Files().DeleteFile(this->Name("c.dat"), this->M), kNotFound);
  EXPECT_EQ(this->Files().RenameFile(this->Name("c.dat"), this->M, this->Name("d.dat")), kNotFound);
}

TYPED_TEST(FileObjectsTest, TemporaryFilesGoWithTheirLastHandle) {
  TOVDBFile* f = nullptr;
  const int32_t h = this->Files().CreateFile(this->Name("w.tmp"), this->M, true, false, f);
  ASSERT_GT(h, 0);
  EXPECT_TRUE(this->Files().FileExists(this->Name("w.tmp"), this->M));
  EXPECT_EQ(this->Files().CloseFile(f, this->M, h), 0);
  EXPECT_FALSE(this->Files().FileExists(this->Name("w.tmp"), this->M));
  // A temporary in-memory object leaves the registry with its last handle, where an ordinary one
  // would stay.
  EXPECT_EQ(this->Files().Count(this->M), 0u);
}

TYPED_TEST(FileObjectsTest, TempNamesCountUpAndAreClaimed) {
  // Names are built from the first five characters of the calling thread's number and a counter,
  // so the prefix is worked out on the same thread that asks for the name.
  const std::string prefix = std::to_string(GetThreadIdValue()).substr(0, 5);
  // Takes number 0, so the first free name is 1.
  this->MakeFile(this->M, prefix + "0.dat", "");
  const std::string name = this->Files().MakeTempFileName(this->tmp_.path(), ".dat", this->M);
  EXPECT_EQ(name, this->Name(prefix + "1.dat"));
  EXPECT_TRUE(this->Files().FileExists(name, this->M));
  // The claim on 1 exists as a file, so the counter moves on to 2 even though nobody has opened
  // it. A slash at the end of the folder must not be doubled in the name.
  EXPECT_EQ(this->Files().MakeTempFileName(this->tmp_.path() + "/", ".dat", this->M), this->Name(prefix + "2.dat"));
  // The claim is replaced by the caller's create.
  TOVDBFile* f = nullptr;
  const int32_t h = this->Files().CreateFile(name, this->M, false, false, f);
  EXPECT_GT(h, 0);
  this->Files().CloseFile(f, this->M, h);
}

TYPED_TEST(FileObjectsTest, FileNamesMatchTheMask) {
  this->MakeFile(this->M, "orders.dat", "");
  this->MakeFile(this->M, "Items.DAT", "");
  this->MakeFile(this->M, "notes.txt", "");
  std::vector<std::string> names;
  // With both flags off, names come back without folder and extension. The mask ignores case, so
  // Items.DAT matches *.dat.
  this->Files().GetFileNames(this->M, this->Name("*.dat"), names, false, false);
  // Sorted because the test does not rely on the order in which files are listed.
  std::sort(names.begin(), names.end());
  // On disk the engine made the names in lower case.
  EXPECT_EQ(names, (std::vector<std::string>{this->M ? "Items" : "items", "orders"}));
}

// ---- Operating-system files ----

using DiskFileObjectsTest = FileObjectsBase;

TEST_F(DiskFileObjectsTest, AMissingFileLeavesNothingRegistered) {
  TOVDBFile* f = nullptr;
  EXPECT_EQ(Open(false, "missing.dat", f), kNotFound);
  EXPECT_EQ(f, nullptr);
  // The failed open must also take back whatever it registered for the name, and the same holds
  // for the create in a missing folder below.
  EXPECT_EQ(Files().Count(false), 0u);
  EXPECT_EQ(Files().CreateFile(tmp_.path() + "/no/such/folder/x.dat", false, false, false, f), kNotFound);
  EXPECT_EQ(Files().Count(false), 0u);
}

TEST_F(DiskFileObjectsTest, MixedCaseNamesOpenTheLowerCaseFile) {
  MakeFile(false, "Jobs.ovdata", "row");
  struct stat st;
  // Asks the system directly, past the engine's own name handling, so it shows that the file
  // really has the lower-case name on disk.
  ASSERT_EQ(::stat(Name("jobs.ovdata").c_str(), &st), 0);
  TOVDBFile* f = nullptr;
  const int32_t h = Open(false, "JOBS.ovdata", f);
  ASSERT_GT(h, 0);
  EXPECT_EQ(ReadAt(f, h, 0, 3), "row");
  Files().CloseFile(f, false, h);
}

TEST_F(DiskFileObjectsTest, ReadOnlyFilesOpenForReadingAndSaySo) {
  MakeFile(false, "ro.dat", "data");
  ASSERT_EQ(::chmod(Name("ro.dat").c_str(), 0444), 0);
  TOVDBFile* f = nullptr;
  bool readOnly = false, readOnlyAttribute = false;
  // Writing was asked for, yet the open succeeds: it falls back to reading and tells so through
  // the two flags.
  const int32_t h = Files().OpenFile(Name("ro.dat"), false, false, false, false, readOnly, readOnlyAttribute, f);
  ASSERT_GT(h, 0);
  EXPECT_TRUE(readOnly);
  EXPECT_TRUE(readOnlyAttribute);
  EXPECT_EQ(WriteAt(f, h, 0, "x"), -1);  // the descriptor cannot write
  // A later opener that asks for writing learns that it cannot.
  bool ro2 = false, attr2 = false;
  TOVDBFile* g = nullptr;
  const int32_t h2 = Files().OpenFile(Name("ro.dat"), false, false, false, false, ro2, attr2, g);
  EXPECT_TRUE(ro2);
  Files().CloseFile(f, false, h);
  Files().CloseFile(f, false, h2);
  EXPECT_EQ(test::ReadFile(Name("ro.dat")), "data");
}

TEST_F(DiskFileObjectsTest, AFileHeldByAnotherOpenerIsNeverOpenedReadOnly) {
  // Another process opens and closes the file exclusively, as the maker of a
  // new lock file does. An opener that meets it fails and tries again; it must
  // never get the file read-only, where no write lock could ever be taken.
  MakeFile(false, "held.dat", "data");
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop) {
      // Opened by the bare handle functions, past the registry. Through the registry both openers
      // would share one object and never meet at the system.
      const TOVDBFileHandle fd = OpenFileHandle(Name("held.dat"), false, true, false, false);
      if (fd != INVALID_FILE_HANDLE) CloseFileHandle(fd);
    }
  });
  int opened = 0, readOnlyOpens = 0;
  // Stops after 2000 successful opens, or after 20000 tries when the other thread is mostly in the
  // way. A refused open is an expected outcome and is simply tried again.
  for (int i = 0; i < 20000 && opened < 2000; ++i) {
    TOVDBFile* f = nullptr;
    bool readOnly = false, readOnlyAttribute = false;
    const int32_t h = Files().OpenFile(Name("held.dat"), false, false, false, false, readOnly, readOnlyAttribute, f);
    if (h <= 0) continue;
    ++opened;
    readOnlyOpens += readOnly;
    Files().CloseFile(f, false, h);
  }
  // The thread uses locals by reference and must be joined before they go; a std::thread destroyed
  // while joinable ends the program.
  stop = true;
  other.join();
  // Without at least one successful open, the check for read-only opens would pass without having
  // tested anything.
  EXPECT_GT(opened, 0);
  EXPECT_EQ(readOnlyOpens, 0);
}

TEST_F(DiskFileObjectsTest, ObjectsLeaveTheRegistryWithTheirLastHandle) {
  MakeFile(false, "t.dat", "x");
  TOVDBFile* f = nullptr;
  const int32_t h = Open(false, "t.dat", f);
  EXPECT_EQ(Files().Count(false), 1u);
  Files().CloseFile(f, false, h);
  EXPECT_EQ(Files().Count(false), 0u);
  // Only the object is gone; the file stays on disk.
  EXPECT_TRUE(Files().FileExists(Name("t.dat"), false));
}

// The system calls that reads and writes through a descriptor make.
struct TSystemCalls final : TOVDBFileSyncObserver {
  void OnWrite(TOVDBFileHandle, int64_t, int32_t) override {}
  // Only system calls are counted, so a write that goes through the map leaves this at zero. The
  // counters are plain ints, meant for calls from one thread.
  void OnSystemWrite(TOVDBFileHandle, int64_t, size_t) override { ++writes; }
  void OnSystemRead(TOVDBFileHandle, int64_t, int32_t) override { ++reads; }
  void OnFlush(TOVDBFileHandle, bool) override {}
  void OnDirectorySync(const std::string&) override {}
  int writes = 0, reads = 0;
};

// Writes inside the file go through the map, with no system write, only
// where no other opener shortens the file: one this object made, one opened
// exclusively, or one whose opener says none does (a table's files). Any
// other shared open writes by system calls.
TEST_F(DiskFileObjectsTest, WritesGoThroughTheMapOnlyWhereNoOtherOpenerShortensTheFile) {
  const struct {
    const char* what;
    bool create, exclusive, inPlace;
    int systemWrites;
  } cases[] = {
      {"made by this object", true, false, false, 0},
      {"opened exclusively", false, true, false, 0},
      {"shared, and no opener shortens it", false, false, true, 0},
      {"shared", false, false, false, 1},
  };
  const std::string dots(8192, '.');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeFile(false, "w.dat", dots);
    TOVDBFile* f = nullptr;
    const int32_t h =
        c.create ? Files().CreateFile(Name("w.dat"), false, false, false, f) : Open(false, "w.dat", f, c.exclusive);
    ASSERT_GT(h, 0);
    if (c.create) {
      // The write under test must fall inside the file, so a file just created is filled first.
      ASSERT_EQ(f->WriteAt(h, 0, dots.data(), 8192), 8192);
    }
    if (c.inPlace) f->AllowWritesInPlace();
    // Watches only the one write: filling the file before it and reading it back afterwards must
    // not count. The observer is taken out again before this local object goes.
    TSystemCalls o;
    SetFileSyncObserver(&o);
    EXPECT_EQ(f->WriteAt(h, 100, "abc", 3), 3);
    SetFileSyncObserver(nullptr);
    EXPECT_EQ(o.writes, c.systemWrites);
    EXPECT_EQ(ReadAt(f, h, 99, 5), ".abc.");
    Files().CloseFile(f, false, h);
  }
}

// Another opener that shortens the file while writes go in place (a journal
// emptied by another process): once told, the map learns the size again, and
// a write past the new end inside its last page reaches the file.
TEST_F(DiskFileObjectsTest, AWriteInPlaceAfterTheFileWasShortenedBehindItLandsOnceTheSizeIsLearntAgain) {
  MakeFile(false, "j.dat", std::string(8192, '.'));
  TOVDBFile* f = nullptr;
  const int32_t h = Open(false, "j.dat", f);
  ASSERT_GT(h, 0);
  f->AllowWritesInPlace();
  ASSERT_EQ(f->WriteAt(h, 4000, "x", 1), 1);  // the map now knows 8192 bytes
  // Cuts the file by its path, so the object cannot notice and still believes in 8192 bytes.
  ASSERT_EQ(::truncate(Name("j.dat").c_str(), 50), 0);
  f->SizeMayHaveChanged();
  // Byte 100 is past the new end at 50 but in the same page, where a store through the map raises
  // no fault and never reaches the file. With the size learnt again, the write must grow the file
  // instead, to 100 + 3 = 103 bytes.
  EXPECT_EQ(f->WriteAt(h, 100, "abc", 3), 3);
  // Asked of the file system and not of the object, whose own idea of the size is what is being
  // tested.
  EXPECT_EQ(std::filesystem::file_size(Name("j.dat")), 103u);
  EXPECT_EQ(ReadAt(f, h, 100, 3), "abc");
  Files().CloseFile(f, false, h);
}

// Reads in place copy only what is known of the file; a page that is gone
// (the file cut behind the map, a failing device) faults, and the read goes
// to the system, which tells what the file holds.
TEST_F(DiskFileObjectsTest, ReadsInPlaceTakeOnlyWhatIsKnownAndAPageCutBehindTheMapGoesToTheSystem) {
  TSystemCalls calls;
  // Shared, a read learns no size (another writer may cut back what it
  // added): only what a write made known. Opened exclusively, no other
  // opener exists, and the first read maps the file.
  for (const bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    std::string bytes(3 * 4096, '.');
    // Puts xyz in the second page (4096 to 8191), while the later write goes to the first. Reading
    // it shows that one write makes the whole file known, not just its own page.
    bytes.replace(5000, 3, "xyz");
    MakeFile(false, "r.dat", bytes);
    TOVDBFile* f = nullptr;
    const int32_t h = Open(false, "r.dat", f, exclusive);
    ASSERT_GT(h, 0);
    f->AllowWritesInPlace();
    f->AllowReadsInPlace();
    const auto readAt = [&](int64_t at, int32_t count) {
      std::string out(static_cast<size_t>(count), '\0');
      const int32_t n = f->ReadAt(h, at, out.data(), count);
      out.resize(n > 0 ? static_cast<size_t>(n) : 0);
      return out;
    };
    SetFileSyncObserver(&calls);
    enum TFirst { kNothing, kWrite, kCut };
    // The steps run in order and each builds on the state the last one left. The known end is 3 *
    // 4096 = 12288: two bytes from 12286 stop exactly there and come from the map, four would pass
    // it and need the system, which returns two. After the cut to 4096 bytes the second page is
    // gone, and from that fault on even byte 99, still in the file, is read by the system.
    const struct {
      const char* what;
      TFirst first;
      int64_t at;
      int32_t count;
      const char* bytes;
      int systemReads;
    } steps[] = {
        {"before any write", kNothing, 4999, 5, ".xyz.", exclusive ? 0 : 1},
        {"the write's own bytes", kWrite, 99, 5, ".abc.", 0},
        {"another page the write made known", kNothing, 4999, 5, ".xyz.", 0},
        {"up to the known end", kNothing, 3 * 4096 - 2, 2, "..", 0},
        {"past it", kNothing, 3 * 4096 - 2, 4, "..", 1},
        {"a page cut behind the map", kCut, 4999, 5, "", 1},
        {"after a fault: the system's", kNothing, 99, 5, ".abc.", 1},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      if (step.first == kWrite) {
        ASSERT_EQ(f->WriteAt(h, 100, "abc", 3), 3);
      } else if (step.first == kCut) {
        ASSERT_EQ(::truncate(Name("r.dat").c_str(), 4096), 0);
      }
      // The counter runs on through both rounds, so each step compares only its own difference.
      const int before = calls.reads;
      EXPECT_EQ(readAt(step.at, step.count), step.bytes);
      EXPECT_EQ(calls.reads - before, step.systemReads);
    }
    SetFileSyncObserver(nullptr);
    Files().CloseFile(f, false, h);
  }
}

// ---- In-memory files ----

using MemoryFileObjectsTest = FileObjectsBase;

TEST_F(MemoryFileObjectsTest, ExistOnlyAfterCreateAndKeepTheirContent) {
  TOVDBFile* f = nullptr;
  EXPECT_EQ(Open(true, "m.dat", f), kNotFound);
  MakeFile(true, "m.dat", "kept");
  const int32_t h = Open(true, "m.dat", f);
  ASSERT_GT(h, 0);
  EXPECT_EQ(ReadAt(f, h, 0, 10), "kept");
  Files().CloseFile(f, true, h);
  // The object is still registered with its content, but the disk never saw the file.
  EXPECT_FALSE(FileExistsText(Name("m.dat"))) << "nothing on disk";
}

TEST_F(MemoryFileObjectsTest, ChunksFollowTheSize) {
  MakeFile(true, "m.dat", std::string(200000, 'z'));
  TOVDBFile* f = nullptr;
  const int32_t h = Open(true, "m.dat", f);
  // Valid only because the file was opened as an in-memory one.
  auto* m = static_cast<TOVDBMemoryFile*>(f);
  EXPECT_EQ(m->Capacity(), 4 * TOVDBMemoryFile::kChunkSize);
  WriteAt(f, h, 1000, "");
  EXPECT_EQ(m->Capacity(), 4 * TOVDBMemoryFile::kChunkSize) << "a file cut short keeps its chunks";
  // Only emptying the file completely gives its chunks back.
  WriteAt(f, h, 0, "");
  EXPECT_EQ(m->Capacity(), 0);
  // A position before the start is refused, and so is a single byte at MaxTableFileSize, which
  // would end one past the limit.
  EXPECT_EQ(WriteAt(f, h, -5, "x"), -1);
  EXPECT_EQ(WriteAt(f, h, MaxTableFileSize, "x"), -1);
  Files().CloseFile(f, true, h);
}

TEST_F(MemoryFileObjectsTest, EngineStopLosesThem) {
  engine_.Startup("ovdb.lck");
  MakeFile(true, "m.dat", "gone");
  engine_.Shutdown();
  // The same manager is started again, so the file is missing because Shutdown dropped it, not
  // because the registry is a new one.
  engine_.Startup("ovdb.lck");
  EXPECT_FALSE(Files().FileExists(Name("m.dat"), true));
  engine_.Shutdown();
}

TEST_F(MemoryFileObjectsTest, NamesWithPathsAndWithoutExtensions) {
  MakeFile(true, "a.dat", "");
  std::vector<std::string> names;
  // With both flags on, names carry folder and extension. The mask may use a backslash after the
  // folder, while the names returned keep the form they were created with.
  Files().GetFileNames(true, tmp_.path() + "\\*", names, true, true);
  EXPECT_EQ(names, std::vector<std::string>{Name("a.dat")});
  // A mask without a folder finds the file too. The list still held the earlier name, so the call
  // must empty it before adding its own.
  Files().GetFileNames(true, "*", names, false, false);
  EXPECT_EQ(names, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace ov::dbengine
