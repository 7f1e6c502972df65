// Engine files over the shared file objects of the engine manager.
//
// Copies run over TFileStream, the stream view of (shared object, handle)
// that the stored copy form of file_copy.h reads and writes; both files'
// guards are held for the whole copy, taken in one fixed order so that two
// copies between the same files in opposite directions cannot deadlock. A
// copy that makes or opens a file through the registry does so before it
// takes any file guard (the registry's lock comes first).
#include "dbengine/core/storage/engine_file.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/file_objects.h"
#include "dbengine/core/storage/os_file_access.h"
#include "platform/file_io.h"

namespace ov::dbengine {
namespace {

class TFileStream final : public TOVDBCopyStream {
 public:
  TFileStream(TOVDBFile& file, int32_t handle, std::string name)
      : file_(file), handle_(handle), name_(std::move(name)) {}

  std::string Name() const override { return name_; }
  // The position is noted first and put back afterwards, so a copy may ask for the size in the
  // middle of its transfers.
  int64_t Size() override {
    const int64_t at = file_.Seek(handle_, 1, 0);
    const int64_t size = file_.GetSize();
    file_.Seek(handle_, 0, at);
    return size;
  }
  int64_t Position() override { return file_.Seek(handle_, 1, 0); }
  bool Seek(int64_t position) override { return file_.Seek(handle_, 0, position) == position; }
  // A count above INT32_MAX is cut to it, so a request for 3,000,000,000 bytes yields at most
  // 2,147,483,647 and the caller has to go by the returned count. Write refuses such a count
  // instead, because its bool result could not report a partial transfer.
  int64_t Read(void* buffer, int64_t count) override {
    return file_.Read(handle_, buffer, static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX)));
  }
  bool Write(const void* buffer, int64_t count) override {
    if (count <= 0) return count == 0;  // an empty write would end the file here
    return count <= INT32_MAX && file_.Write(handle_, buffer, static_cast<int32_t>(count)) == count;
  }
  // The zero-length write goes straight to the file object, since Write above drops empty writes.
  // It takes effect at the current position, hence the seek before it.
  bool Truncate(int64_t size) override { return Seek(size) && file_.Write(handle_, nullptr, 0) == 0; }

 private:
  TOVDBFile& file_;
  int32_t handle_;
  std::string name_;
};

// Holds the guards of one or two shared files in address order.
class BothGuards {
 public:
  // std::less gives a total order even for pointers to unrelated objects, which a plain < does not
  // promise. With a at 0x2000 and b at 0x1000, first_ is b and second_ is a; swapping the
  // arguments gives the same order.
  BothGuards(TOVDBFile& a, TOVDBFile& b) : first_(std::less<>()(&a, &b) ? a : b), second_(&a == &first_ ? b : a) {
    first_.EnterFile();
    second_.EnterFile();
  }
  ~BothGuards() {
    second_.LeaveFile();
    first_.LeaveFile();
  }
  BothGuards(const BothGuards&) = delete;
  BothGuards& operator=(const BothGuards&) = delete;

 private:
  // Must stay declared before second_: members are initialized in declaration order, and second_
  // is chosen by looking at first_.
  TOVDBFile& first_;
  TOVDBFile& second_;
};

}  // namespace

TOVDBEngineFile::TOVDBEngineFile(TOVDBBaseObject* owner) : owner_(owner) {}

TOVDBEngineFile::~TOVDBEngineFile() {
  try {
    // In a destructor this virtual call runs this class's own Close; an override in a derived
    // class is no longer reached.
    Close();
  } catch (...) {
    // A destructor cannot report a failed close; the registry stays as it was.
  }
}

TOVDBEngineManager& TOVDBEngineFile::Engine() {
  TOVDBEngineManager* engine = GetEngineManager();
  if (!engine) throw std::logic_error("No database engine manager exists");
  return *engine;
}

void TOVDBEngineFile::Raise(uint16_t code) const { Engine().RaiseError(code, GetName()); }

// The registry and the copy functions return an error as its negated code, so -11013 is raised as
// 11013. Zero and positive results, such as handles, pass.
void TOVDBEngineFile::Check(int32_t result) const {
  if (result < 0) Raise(static_cast<uint16_t>(-result));
}

std::string TOVDBEngineFile::GetName() const { return FileName; }

void TOVDBEngineFile::Open() {
  if (opened_) Close();
  if (!Exists()) Raise(OVDB_OSENOENT);
  // Purely a result of the open, so the answer for an earlier file is cleared. ReadOnly is also a
  // request and is passed on as the owner set it.
  ReadOnlyAttribute = false;
  TOVDBFile* file = nullptr;
  const int32_t result =
      Engine().Files().OpenFile(FileName, InMemory, Exclusive, Temporary, Hidden, ReadOnly, ReadOnlyAttribute, file);
  // Stored before the check so that Handle() still gives the negative code once Check has raised.
  // file_ and opened_ are set after it, so a failed open leaves the object closed.
  handle_ = result;
  Check(result);
  file_ = file;
  opened_ = true;
  if (WritesInPlace) file_->AllowWritesInPlace();
  if (WritesInPlace && ReadsInPlace) file_->AllowReadsInPlace();
}

void TOVDBEngineFile::Close() {
  // The test for a positive handle skips the code left by a failed open, and makes a second Close
  // harmless. The fields are reset after the registry call, so if that raises, the object still
  // counts as open.
  if (handle_ > 0 && file_) Engine().Files().CloseFile(file_, InMemory, handle_);
  file_ = nullptr;
  handle_ = 0;
  opened_ = false;
}

void TOVDBEngineFile::CreateFile() {
  if (opened_) Close();
  TOVDBFile* file = nullptr;
  const int32_t result = Engine().Files().CreateFile(FileName, InMemory, Temporary, Hidden, file, CreateNew);
  handle_ = result;
  Check(result);
  file_ = file;
  opened_ = true;
  if (WritesInPlace) file_->AllowWritesInPlace();
  if (WritesInPlace && ReadsInPlace) file_->AllowReadsInPlace();
}

void TOVDBEngineFile::SizeMayHaveChanged() {
  if (file_) file_->SizeMayHaveChanged();
}

void TOVDBEngineFile::Delete() { Check(Engine().Files().DeleteFile(FileName, InMemory)); }

void TOVDBEngineFile::Rename(const std::string& newName) {
  Check(Engine().Files().RenameFile(FileName, InMemory, newName));
  // Changed after the registry has succeeded; a failed rename leaves the old name, which is also
  // the one the error reports.
  FileName = newName;
}

void TOVDBEngineFile::CopyToFile(const std::string& targetName, int level, int progressStep,
                                 const TCopyProgress& progress) {
  if (!opened_) Raise(OVDB_READERR);
  TOVDBEngineManager& engine = Engine();
  TOVDBFile* target = nullptr;
  const int32_t targetHandle = engine.Files().CreateFile(targetName, InMemory, false, false, target);
  Check(targetHandle);
  int32_t result;
  try {
    // Declared inside the try block so that both guards are released before the file is closed
    // through the registry, on the normal path and, by unwinding, before the handler runs.
    BothGuards guards(*file_, *target);
    TFileStream from(*file_, handle_, GetName());
    TFileStream to(*target, targetHandle, targetName);
    result = CopyToStream(engine, from, progressStep, progress, level, to);
  } catch (...) {
    engine.Files().CloseFile(target, InMemory, targetHandle);
    throw;
  }
  engine.Files().CloseFile(target, InMemory, targetHandle);
  // Checked after the close, so that raising a copy error does not leave the target's handle open.
  Check(result);
}

void TOVDBEngineFile::CopyFromFile(const std::string& sourceName, int progressStep, const TCopyProgress& progress) {
  if (!opened_) Raise(OVDB_WRITEERR);
  TOVDBEngineManager& engine = Engine();
  TOVDBFile* source = nullptr;
  // Locals receive what the registry reports about the source, keeping this file's own ReadOnly
  // and ReadOnlyAttribute untouched.
  bool readOnly = false, readOnlyAttribute = false;
  const int32_t sourceHandle =
      engine.Files().OpenFile(sourceName, InMemory, true, false, false, readOnly, readOnlyAttribute, source);
  Check(sourceHandle);
  int32_t result;
  try {
    BothGuards guards(*file_, *source);
    TFileStream from(*source, sourceHandle, sourceName);
    TFileStream to(*file_, handle_, GetName());
    result = RestoreFromStream(engine, to, progressStep, progress, from);
  } catch (...) {
    engine.Files().CloseFile(source, InMemory, sourceHandle);
    throw;
  }
  engine.Files().CloseFile(source, InMemory, sourceHandle);
  Check(result);
}

void TOVDBEngineFile::CopyToEngineFile(TOVDBEngineFile& target, int level, int progressStep,
                                       const TCopyProgress& progress) {
  if (!opened_) Raise(OVDB_READERR);
  if (!target.opened_) target.Raise(OVDB_WRITEERR);
  int32_t result;
  {
    BothGuards guards(*file_, *target.file_);
    TFileStream from(*file_, handle_, GetName());
    TFileStream to(*target.file_, target.handle_, target.GetName());
    result = CopyToStream(Engine(), from, progressStep, progress, level, to);
  }
  // A write failure belongs to the target, so it is raised under the target's name; other failures
  // fall through and carry this file's name. Both are raised after the block above has released
  // the guards.
  if (result == -OVDB_WRITEERR) target.Check(result);
  Check(result);
}

void TOVDBEngineFile::CopyFromEngineFile(TOVDBEngineFile& source, int progressStep, const TCopyProgress& progress,
                                         int64_t length) {
  if (!opened_) Raise(OVDB_WRITEERR);
  if (!source.opened_) source.Raise(OVDB_READERR);
  int32_t result;
  {
    BothGuards guards(*file_, *source.file_);
    TFileStream from(*source.file_, source.handle_, source.GetName());
    TFileStream to(*file_, handle_, GetName());
    result = RestoreFromOpenStream(Engine(), to, progressStep, progress, length, from);
  }
  if (result == -OVDB_READERR) source.Check(result);  // the copy ran short: the source's fault
  Check(result);
}

void TOVDBEngineFile::SkipCopy(TOVDBEngineFile& source, int64_t length) {
  if (!source.opened_) source.Raise(OVDB_READERR);
  int32_t result;
  {
    // Just the source's guard is needed: this object's own file takes no part and need not be
    // open.
    std::lock_guard<TOVDBFile> guard(*source.file_);
    TFileStream stream(*source.file_, source.handle_, source.GetName());
    result = SkipStoredCopy(Engine(), stream, length);
  }
  Check(result);
}

int32_t TOVDBEngineFile::Read(void* buffer, int32_t count, bool shortAllowed) {
  if (!opened_ || !file_) Raise(OVDB_READERR);
  const int32_t n = file_->Read(handle_, buffer, count);
  // A negative result raises even when shortAllowed is set; that flag excuses a low count,
  // including 0 at the end of the file.
  if (n < 0 || (n < count && !shortAllowed)) Raise(OVDB_READERR);
  return n;
}

void TOVDBEngineFile::ReadShortString(std::string& text, bool shortAllowed) {
  uint8_t length = 0;
  text.clear();
  if (Read(&length, 1, shortAllowed) < 1) return;
  text.resize(length);
  const int32_t n = Read(text.data(), length, shortAllowed);
  // Cuts the text to what arrived: with a length byte of 5 and 3 bytes left in the file, a read
  // with shortAllowed gives 3 characters.
  text.resize(static_cast<size_t>(n));
}

void TOVDBEngineFile::Write(const void* buffer, int32_t count) {
  if (!opened_ || !file_) Raise(OVDB_WRITEERR);
  if (file_->Write(handle_, buffer, count) != count) Raise(OVDB_WRITEERR);
}

void TOVDBEngineFile::WriteShortString(std::string_view text) {
  // Longer text is cut to what one length byte can express: 300 characters are stored as the byte
  // 255 and the first 255 characters, 256 bytes in total.
  const uint8_t length = static_cast<uint8_t>(std::min<size_t>(text.size(), 255));
  std::string record(1, static_cast<char>(length));
  record.append(text.substr(0, length));
  Write(record.data(), static_cast<int32_t>(record.size()));
}

void TOVDBEngineFile::FlushToOS() {
  // The captured writes have not been made yet, so there is nothing of them to flush; whoever
  // makes them later has to flush them.
  if (Capture) return;
  if (opened_ && file_ && !file_->Flush(handle_)) Raise(OVDB_WRITEERR);
}

void TOVDBEngineFile::FlushWrittenToOS() {
  if (Capture) return;
  if (opened_ && file_ && !file_->FlushWritten(handle_)) Raise(OVDB_WRITEERR);
}

bool TOVDBEngineFile::LockRange(bool lock, int64_t length, int64_t offset) {
  if (!opened_ || !file_) return false;
  return lock ? file_->LockRange(length, offset) : file_->UnlockRange(length, offset);
}

bool TOVDBEngineFile::UnlockByteRun(int64_t count, int64_t offset) {
  if (!opened_ || !file_) return false;
  return file_->UnlockByteRun(count, offset);
}

bool TOVDBEngineFile::LockByteRun(int64_t count, int64_t offset) {
  if (!opened_ || !file_) return false;
  return file_->LockByteRun(count, offset);
}

int64_t TOVDBEngineFile::Seek(int origin, int64_t offset) {
  // This 0 looks the same as a real position 0, so callers that must tell them apart check
  // Opened().
  if (!opened_ || !file_) return 0;
  return file_->Seek(handle_, origin, offset);
}

int64_t TOVDBEngineFile::GetFileSize() {
  if (!opened_ || !file_) return 0;
  return file_->CurrentSize(handle_);
}

bool TOVDBEngineFile::Exists() {
  // Memory files have no folder to look in, so they go to the registry even when ExactName is set.
  if (ExactName && !InMemory) return FileExistsExactly(FileRegistryKey(FileName));
  return Engine().Files().FileExists(FileName, InMemory);
}

int32_t TOVDBEngineFile::ReadAt(int64_t offset, void* buffer, int32_t count, bool shortAllowed) {
  if (!file_) Raise(OVDB_READERR);
  if (!opened_) Raise(OVDB_READERR);
  // Taken before the read and compared after it: if the stamp goes from 7 to 8 meanwhile, the
  // caller still gets its bytes but the witness is not told.
  const uint64_t stamp = ReadWitness ? file_->WriteStamp() : 0;
  const int32_t n = file_->ReadAt(handle_, offset, buffer, count);
  if (n < 0 || (n < count && !shortAllowed)) Raise(OVDB_READERR);
  // Only bytes no write of this process can have changed while they were read.
  if (ReadWitness && n > 0 && file_->WriteStamp() == stamp) ReadWitness->Read(file_, stamp, offset, buffer, n);
  return n;
}

void TOVDBEngineFile::WriteAt(int64_t offset, const void* buffer, int32_t count) {
  if (!file_) Raise(OVDB_WRITEERR);
  // A count of 0 is not captured; it goes on to the file and ends it at offset at once.
  if (Capture && count > 0) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    std::vector<uint8_t> block = CaptureSpares ? CaptureSpares->Block(static_cast<size_t>(count)) : std::vector<uint8_t>{};
    // The bytes are copied, so the caller may reuse its buffer as soon as WriteAt returns.
    block.assign(bytes, bytes + count);
    Capture->push_back({offset, std::move(block)});
    return;
  }
  if (!opened_) Raise(OVDB_WRITEERR);
  if (file_->WriteAt(handle_, offset, buffer, count) != count) Raise(OVDB_WRITEERR);
}

void TOVDBEngineFile::WriteGatheredAt(int64_t offset, const iovec* parts, int count) {
  const size_t total = platform::GatheredSize(parts, count);
  if (!file_ || total > static_cast<size_t>(INT32_MAX)) Raise(OVDB_WRITEERR);
  // Has to return here, because a write of 0 bytes would end the file at offset instead of doing
  // nothing.
  if (total == 0) return;
  if (Capture) {
    // The parts are joined into one captured transfer: parts of 100 and 28 bytes become a single
    // entry of 128 bytes at offset.
    std::vector<uint8_t> bytes = CaptureSpares ? CaptureSpares->Block(total) : std::vector<uint8_t>{};
    bytes.reserve(total);
    for (int i = 0; i < count; ++i) {
      const auto* p = static_cast<const uint8_t*>(parts[i].iov_base);
      bytes.insert(bytes.end(), p, p + parts[i].iov_len);
    }
    Capture->push_back({offset, std::move(bytes)});
    return;
  }
  if (!opened_) Raise(OVDB_WRITEERR);
  if (file_->WriteGatheredAt(handle_, offset, parts, count) != static_cast<int32_t>(total)) Raise(OVDB_WRITEERR);
}

void TOVDBEngineFile::WriteGatheredFlushedAt(int64_t offset, const iovec* parts, int count) {
  const size_t total = platform::GatheredSize(parts, count);
  // Under Capture the write is held back and the flush does nothing. With no bytes to write
  // outside a capture, the flush still runs, for the whole file.
  if (Capture || total == 0) {
    WriteGatheredAt(offset, parts, count);
    FlushToOS();
    return;
  }
  if (!opened_ || !file_ || total > static_cast<size_t>(INT32_MAX)) Raise(OVDB_WRITEERR);
  if (file_->WriteGatheredFlushedAt(handle_, offset, parts, count) != static_cast<int32_t>(total))
    Raise(OVDB_WRITEERR);
}

std::vector<uint8_t> TOVDBCaptureSpares::Block(size_t size) {
  std::vector<uint8_t> block = Take(size);
  // Clearing drops the old bytes but keeps the capacity, which is what makes the block worth
  // reusing.
  block.clear();
  return block;
}

std::vector<uint8_t> TOVDBCaptureSpares::Filled(size_t size) {
  std::vector<uint8_t> block = Take(size);
  // Growing adds zeros just past the old size: a kept block of 100 bytes asked for 128 keeps its
  // 100 old bytes and gains 28 zeros. A caller must therefore overwrite what it uses and not
  // expect a zeroed block.
  block.resize(size);
  return block;
}

std::vector<uint8_t> TOVDBCaptureSpares::Take(size_t size) {
  // The smallest that holds Size; the last kept first, and one of Size's
  // own room at once (a flush's units mostly have the sizes of the last).
  auto best = blocks_.end();
  // Walks from the newest block back, and an equal room does not replace the best so far, so the
  // newer one wins a tie. With rooms 512, 128 and 256 from oldest to newest and size 200, 256 is
  // taken first, 128 is too small and 512 is no better.
  for (auto b = blocks_.rbegin(); b != blocks_.rend(); ++b) {
    const size_t room = b->capacity();
    if (room < size || (best != blocks_.end() && room >= best->capacity())) continue;
    // base() of a reverse iterator points one past its element, so the step back gives the forward
    // iterator to the same block.
    best = std::prev(b.base());
    if (room == size) break;
  }
  if (best == blocks_.end()) return {};
  std::vector<uint8_t> block = std::move(*best);
  // The last block fills the gap, which saves shifting the rest; the test avoids moving the last
  // block onto itself.
  if (best + 1 != blocks_.end()) *best = std::move(blocks_.back());
  blocks_.pop_back();
  // Moving a vector keeps its capacity, so this takes off exactly what Keep added for the block.
  keptBytes_ -= block.capacity();
  return block;
}

void TOVDBCaptureSpares::Keep(std::vector<uint8_t>&& block) {
  const size_t room = block.capacity();
  // Tested before anything is moved, so a refused block stays with the caller, which frees it.
  // With 60 KiB kept, for example, an 8 KiB block is refused because 68 KiB would pass the 64 KiB
  // bound.
  if (room == 0 || room > kMostBlockBytes || blocks_.size() >= kMostBlocks || keptBytes_ + room > kMostBytes) return;
  keptBytes_ += room;
  blocks_.push_back(std::move(block));
}

std::vector<TOVDBCapturedWrite> TOVDBCaptureSpares::List() {
  if (lists_.empty()) return {};
  std::vector<TOVDBCapturedWrite> list = std::move(lists_.back());
  lists_.pop_back();
  return list;
}

void TOVDBCaptureSpares::Keep(std::vector<TOVDBCapturedWrite>&& list) {
  for (TOVDBCapturedWrite& w : list) Keep(std::move(w.Bytes));
  // Frees the blocks that were refused above and empties the list while keeping its capacity, so
  // List hands out empty lists with room.
  list.clear();
  if (list.capacity() == 0 || list.capacity() > kMostListWrites || lists_.size() >= kMostLists) return;
  lists_.push_back(std::move(list));
}

void TOVDBEngineFile::EnterFile() {
  // Does nothing without a file, and LeaveFile makes the same test on its own. Opening or closing
  // between the two would therefore leave the guard calls unpaired.
  if (file_) file_->EnterFile();
}

void TOVDBEngineFile::LeaveFile() {
  if (file_) file_->LeaveFile();
}

}  // namespace ov::dbengine
