// The change journal's file and its records.
//
// Journal file, little-endian:
//   header, 64 bytes:
//     0   8  signature "OVDBJNL1"
//     8  40  the machine's boot id when the header was written, zero-padded
//    48   8  AppliedEnd: the records before this offset are in the table files
//    56   8  zero
//   records from offset 64, one after another:
//     0   4  "OVJR"
//     4   4  entry count
//     8   8  payload size P
//    16   4  CRC-32 of the payload
//    20   4  CRC-32 of bytes 0 to 19
//    24   P  entries, each: name length (2), the target file's name in the
//            journal's folder, offset (8), byte count (4), the bytes; an
//            entry holds a unit whole or one span of it (change_journal.h)
// A record counts only when both checksums match, so one cut short by a
// kill, and everything after it, is ignored.
//
// A change that is not kept goes in at offset 64 when no record counts, and
// once applied its signature is cleared instead of the file being cut back:
// the bytes past it are then left over from such changes. A record written
// there into a longer file has a cleared signature put after it first, and
// one that stays has the file cut to its end first, so that a record that
// counts is followed by zeros only. Emptying cuts the file back to its
// header; a checkpoint of kept records then fills the next 1 MB with zeros,
// so that the records after it overwrite the file instead of growing it
// (and their flushes carry no change of its size); a kept record that still
// grows the file adds zeros up to the next multiple of 64 KB past its end.
// The records that count so end at the first record header that does not;
// the header's AppliedEnd is that end once every record is applied.
#include "dbengine/core/tables/change_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dbengine/core/base/crc32.h"
#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/file_objects.h"
#include "dbengine/core/text/text_utils.h"

namespace ov::dbengine {

// The lock of one shared journal file: a mutex for the sessions of this
// process (they share the engine's one descriptor of the file) and flock on
// a descriptor of its own against other processes.
struct TJournalLockEntry {
  std::recursive_mutex Mutex;
  int Fd = -1;
  int Depth = 0;  // under Mutex
  ~TJournalLockEntry() {
    if (Fd >= 0) ::close(Fd);
  }
};

namespace {

// One entry per journal file (device and inode) while a journal has it open.
std::shared_ptr<TJournalLockEntry> JournalLockOf(const std::string& path) {
  static std::mutex registryGuard;
  static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<TJournalLockEntry>> registry;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return nullptr;
  }
  const std::lock_guard guard(registryGuard);
  for (auto it = registry.begin(); it != registry.end();) it = it->second.expired() ? registry.erase(it) : std::next(it);
  std::weak_ptr<TJournalLockEntry>& slot = registry[{st.st_dev, st.st_ino}];
  if (std::shared_ptr<TJournalLockEntry> entry = slot.lock()) {
    ::close(fd);
    return entry;
  }
  auto entry = std::make_shared<TJournalLockEntry>();
  entry->Fd = fd;
  slot = entry;
  return entry;
}


constexpr char kSignature[8] = {'O', 'V', 'D', 'B', 'J', 'N', 'L', '1'};
constexpr char kRecordSignature[4] = {'O', 'V', 'J', 'R'};
constexpr int64_t kHeaderSize = 64;
constexpr int32_t kBootIdSize = 40;
constexpr int64_t kAppliedEndOffset = 48;
constexpr int32_t kRecordHeaderSize = 24;
// The zeros a kept record that grows the file adds past it, to a multiple.
constexpr int64_t kJournalRoom = 64 * 1024;
// What follows a kept record that grows the file: at most kJournalRoom.
// The checkpoint's zeros are as many of them.
constexpr std::array<uint8_t, kJournalRoom> kRoomZeros{};
static_assert(kJournalCheckpointBytes % kJournalRoom == 0);
// A captured block shorter than this goes into a record copied with its
// entry's header; a longer one is written from its own memory.
constexpr size_t kCopiedBlockBytes = 512;
// Written over a record's signature: it no longer counts.
constexpr uint8_t kNoSignature[4] = {};
// The most a Write keeps of what it wrote, for the next one's undo; the most
// kept of what was read since, and of one read.
constexpr size_t kLeftImageBytes = 64 * 1024;
constexpr size_t kReadImageBytes = 64 * 1024;
constexpr int32_t kReadImageLimit = 4096;
// A unit's spans in a record: equal runs shorter than this do not part two
// spans (an entry's own header costs about half of it), and no unit has
// more than so many.
constexpr int32_t kSpanGap = 64;
constexpr size_t kUnitSpans = 4;
// The most units of one table file joined in one write.
constexpr size_t kJoinedWrites = 64;
// The most of its working memory a Write keeps for the next one, and the
// most names of target files.
constexpr size_t kKeptScratchBytes = 256 * 1024;
constexpr size_t kKeptNames = 16;

struct THeader {
  char Signature[8];
  char BootId[kBootIdSize];
  int64_t AppliedEnd;
  int64_t Reserved;
};
static_assert(sizeof(THeader) == kHeaderSize);
static_assert(offsetof(THeader, AppliedEnd) == kAppliedEndOffset);

struct TRecordHeader {
  char Signature[4];
  uint32_t EntryCount;
  uint64_t PayloadSize;
  uint32_t PayloadCrc;
  uint32_t HeaderCrc;
};
static_assert(sizeof(TRecordHeader) == kRecordHeaderSize);
static_assert(offsetof(TRecordHeader, HeaderCrc) == 20);

uint32_t Crc(const void* data, size_t size) { return Crc32(0, data, size); }

// Adds the spans of W's bytes that differ from Was (as many bytes): runs of
// differing bytes joined across fewer than kSpanGap equal ones, and at most
// kUnitSpans of them, the nearest joined first. None when nothing differs.
template <class TSpans>
void AddSpans(size_t target, const TOVDBCapturedWrite& w, const uint8_t* was, TSpans& spans) {
  const uint8_t* now = w.Bytes.data();
  const auto size = static_cast<int32_t>(w.Bytes.size());
  const size_t first = spans.size();
  // The span being made: its first and its last differing byte.
  int32_t start = -1, last = -1;
  const auto differ = [&](int32_t low, int32_t high) {
    if (start >= 0 && low - last - 1 < kSpanGap) {
      last = high;
      return;
    }
    if (start >= 0) spans.push_back({target, &w, start, last + 1 - start});
    start = low;
    last = high;
  };
  // Eight bytes at a time as words, whose first byte in memory is the
  // lowest; many at a time over what is as it was, most of a unit.
  int32_t at = 0;
  if constexpr (std::endian::native == std::endian::little) {
    const auto change = [&](int32_t from) {
      uint64_t x, y;
      std::memcpy(&x, was + from, 8);
      std::memcpy(&y, now + from, 8);
      return x ^ y;
    };
    const auto word = [&](int32_t from) {
      if (const uint64_t d = change(from); d != 0)
        differ(from + std::countr_zero(d) / 8, from + 7 - std::countl_zero(d) / 8);
    };
#if defined(__SSE2__)
    // 64 at a time where vectors of 16 are at hand.
    for (; at + 64 <= size; at += 64) {
      __m128i same = _mm_set1_epi8(-1);
      for (int32_t k = 0; k < 64; k += 16)
        same = _mm_and_si128(same, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(was + at + k)),
                                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(now + at + k))));
      if (_mm_movemask_epi8(same) != 0xFFFF)
        for (int32_t k = 0; k < 64; k += 8) word(at + k);
    }
#endif
    for (; at + 32 <= size; at += 32)
      if ((change(at) | change(at + 8) | change(at + 16) | change(at + 24)) != 0)
        for (int32_t k = 0; k < 32; k += 8) word(at + k);
    for (; at + 8 <= size; at += 8) word(at);
  }
  for (; at < size; ++at)
    if (was[at] != now[at]) differ(at, at);
  if (start >= 0) spans.push_back({target, &w, start, last + 1 - start});
  while (spans.size() - first > kUnitSpans) {
    size_t nearest = first + 1;
    const auto gap = [&](size_t i) { return spans[i].From - (spans[i - 1].From + spans[i - 1].Size); };
    for (size_t i = first + 2; i < spans.size(); ++i)
      if (gap(i) < gap(nearest)) nearest = i;
    spans[nearest - 1].Size = spans[nearest].From + spans[nearest].Size - spans[nearest - 1].From;
    spans.erase(spans.begin() + static_cast<std::ptrdiff_t>(nearest));
  }
}

THeader Header(int64_t appliedEnd) {
  THeader h{};
  std::memcpy(h.Signature, kSignature, sizeof kSignature);
  const std::string& boot = MachineBootId();
  std::memcpy(h.BootId, boot.data(), std::min<size_t>(boot.size(), kBootIdSize));
  h.AppliedEnd = appliedEnd;
  return h;
}

template <class T>
bool Take(const std::vector<uint8_t>& in, size_t& at, T& value) {
  if (in.size() - at < sizeof value) return false;
  std::memcpy(&value, in.data() + at, sizeof value);
  at += sizeof value;
  return true;
}


}  // namespace

const std::string& MachineBootId() {
  static const std::string id = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string text;
    std::getline(in, text);
    if (text.size() > static_cast<size_t>(kBootIdSize)) text.resize(kBootIdSize);
    return text;
  }();
  return id;
}

// Holds a shared journal's lock for one use of its records; nothing for a
// journal of one table.
class TOVDBChangeJournal::TUseLock {
 public:
  explicit TUseLock(TOVDBChangeJournal& journal) {
    if (!journal.shared_ || !journal.file_.Opened()) return;
    if (!journal.lock_) journal.lock_ = JournalLockOf(journal.file_.File()->FileName());
    entry_ = journal.lock_.get();
    if (!entry_) return;
    entry_->Mutex.lock();
    if (entry_->Depth++ == 0)
      while (::flock(entry_->Fd, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~TUseLock() {
    if (!entry_) return;
    if (--entry_->Depth == 0) ::flock(entry_->Fd, LOCK_UN);
    entry_->Mutex.unlock();
  }
  TUseLock(const TUseLock&) = delete;
  TUseLock& operator=(const TUseLock&) = delete;

 private:
  TJournalLockEntry* entry_ = nullptr;
};

void TOVDBChangeJournal::SetPath(std::string path, bool inMemory, bool exactName) {
  ForgetLastWrite();
  if (file_.Opened()) file_.Close();
  lock_.reset();
  file_.FileName = std::move(path);
  file_.InMemory = false;
  file_.ExactName = exactName;
  // Its writes copy into the system's cache where the file reaches: Write
  // learns the size again whenever another may have emptied it.
  file_.WritesInPlace = true;
  used_ = !inMemory && !file_.FileName.empty();
}

bool TOVDBChangeJournal::OpenFile(bool create) {
  if (file_.Opened()) return true;
  if (!file_.Exists()) {
    if (!create) return false;
    try {
      file_.CreateNew = true;
      file_.CreateFile();
      file_.CreateNew = false;
      file_.Close();
    } catch (const EOVDBEngineError&) {
      // Another opener made it first, or the folder cannot be written.
      file_.CreateNew = false;
    }
  }
  // Another opener that makes the journal holds it exclusively for a moment.
  for (int attempt = 0;; ++attempt) {
    try {
      file_.Open();
      break;
    } catch (const EOVDBEngineError&) {
      if (attempt < 200 && file_.Exists()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (!create) throw;
      // A folder that cannot take the journal is written as before.
      used_ = false;
      return false;
    }
  }
  if (file_.ReadOnly) {
    file_.Close();
    used_ = false;
    return false;
  }
  return true;
}

void TOVDBChangeJournal::WriteHeader(int64_t appliedEnd) {
  const THeader h = Header(appliedEnd);
  file_.WriteAt(0, &h, sizeof h);
}

void TOVDBChangeJournal::Empty(bool keepRoom) {
  ForgetLastWrite();
  file_.WriteAt(kHeaderSize, nullptr, 0);
  WriteHeader(kHeaderSize);
  // Cut first: the old records are gone at once or, after a power loss,
  // all still there; the zeros go into new blocks.
  if (keepRoom) {
    std::array<iovec, kJournalCheckpointBytes / kJournalRoom> zeros;
    for (iovec& z : zeros) z = {const_cast<uint8_t*>(kRoomZeros.data()), kRoomZeros.size()};
    zeros.back().iov_len -= kHeaderSize;
    file_.WriteGatheredAt(kHeaderSize, zeros.data(), static_cast<int>(zeros.size()));
  }
}

namespace {

// The header and the first record's header, as one read gives them.
struct THead {
  THeader File;
  TRecordHeader First;
};
static_assert(sizeof(THead) == kHeaderSize + kRecordHeaderSize);

bool RecordHeaderCounts(const TRecordHeader& r) {
  return std::memcmp(r.Signature, kRecordSignature, sizeof kRecordSignature) == 0 &&
         Crc(&r, offsetof(TRecordHeader, HeaderCrc)) == r.HeaderCrc;
}

bool AllZero(const TRecordHeader& r) {
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  return std::all_of(p, p + sizeof r, [](uint8_t b) { return b == 0; });
}

}  // namespace

// Whether a record starts at the end of the header; one whose payload was
// cut short counts here, for Recover to drop.
bool TOVDBChangeJournal::FirstRecordCounts() {
  THead head{};
  const int32_t n = file_.ReadAt(0, &head, sizeof head, true);
  return n == static_cast<int32_t>(sizeof head) && RecordHeaderCounts(head.First);
}

int64_t TOVDBChangeJournal::PendingFrom() {
  if (!OpenFile(false)) return -1;
  THead head{};
  const int32_t n = file_.ReadAt(0, &head, sizeof head, true);
  if (n < static_cast<int32_t>(sizeof head)) return -1;  // no whole record
  const THeader& h = head.File;
  int64_t from = h.AppliedEnd;
  char boot[kBootIdSize] = {};
  const std::string& id = MachineBootId();
  std::memcpy(boot, id.data(), std::min<size_t>(id.size(), kBootIdSize));
  if (std::memcmp(h.Signature, kSignature, sizeof kSignature) != 0 || std::memcmp(boot, h.BootId, kBootIdSize) != 0)
    from = kHeaderSize;
  if (from == kHeaderSize) return RecordHeaderCounts(head.First) ? kHeaderSize : -1;
  const int64_t size = file_.GetFileSize();
  if (from < kHeaderSize || from > size) return kHeaderSize;
  if (from + kRecordHeaderSize > size) return -1;
  if (SizeTaken) SizeTaken();
  // Without the write lock a writer of another session may empty the
  // journal since its size was taken: a record that is gone is not pending.
  TRecordHeader r{};
  if (file_.ReadAt(from, &r, sizeof r, true) < static_cast<int32_t>(sizeof r)) return -1;
  return RecordHeaderCounts(r) ? from : -1;
}

int64_t TOVDBChangeJournal::RecordsEnd(int64_t appliedEnd, int64_t size) {
  if (appliedEnd < kHeaderSize || appliedEnd > size) return size;
  int64_t at = appliedEnd;
  while (at + kRecordHeaderSize <= size) {
    TRecordHeader r{};
    file_.ReadAt(at, &r, sizeof r, false);
    if (!RecordHeaderCounts(r) || r.PayloadSize > static_cast<uint64_t>(size - at - kRecordHeaderSize)) break;
    at += kRecordHeaderSize + static_cast<int64_t>(r.PayloadSize);
  }
  return at;
}

bool TOVDBChangeJournal::Pending() {
  if (!used_) return false;
  return PendingFrom() >= 0;
}

int TOVDBChangeJournal::Recover(const std::function<TOVDBEngineFile*(const std::string& name)>& resolve) {
  if (!used_ || !OpenFile(false)) return 0;
  ForgetLastWrite();
  // A record another session is writing now is not pending: its writer
  // holds the lock until the record is applied.
  const TUseLock lock(*this);
  const int64_t from = PendingFrom();
  if (from < 0) return 0;
  const int64_t size = file_.GetFileSize();
  std::vector<TOVDBEngineFile*> touched;
  int applied = 0;
  int64_t at = from;
  while (at + kRecordHeaderSize <= size) {
    TRecordHeader r{};
    file_.ReadAt(at, &r, sizeof r, false);
    if (std::memcmp(r.Signature, kRecordSignature, sizeof kRecordSignature) != 0 ||
        Crc(&r, offsetof(TRecordHeader, HeaderCrc)) != r.HeaderCrc ||
        r.PayloadSize > static_cast<uint64_t>(size - at - kRecordHeaderSize))
      break;
    std::vector<uint8_t> payload(static_cast<size_t>(r.PayloadSize));
    if (!payload.empty()) file_.ReadAt(at + kRecordHeaderSize, payload.data(), static_cast<int32_t>(payload.size()), false);
    if (Crc(payload.data(), payload.size()) != r.PayloadCrc) break;
    size_t p = 0;
    for (uint32_t e = 0; e < r.EntryCount; ++e) {
      uint16_t nameSize = 0;
      int64_t offset = 0;
      int32_t count = 0;
      if (!Take(payload, p, nameSize) || payload.size() - p < nameSize) break;
      const std::string name(reinterpret_cast<const char*>(payload.data() + p), nameSize);
      p += nameSize;
      if (!Take(payload, p, offset) || !Take(payload, p, count) || count < 0 ||
          payload.size() - p < static_cast<size_t>(count))
        break;
      TOVDBEngineFile* target = resolve(name);
      if (!target) return applied;  // left for a later attempt
      target->WriteAt(offset, payload.data() + p, count);
      if (std::find(touched.begin(), touched.end(), target) == touched.end()) touched.push_back(target);
      p += static_cast<size_t>(count);
    }
    ++applied;
    at += kRecordHeaderSize + static_cast<int64_t>(r.PayloadSize);
  }
  for (TOVDBEngineFile* f : touched) f->FlushToOS();
  if (from > kHeaderSize) {
    // The kept records before these stay until a checkpoint flushes every
    // file they wrote; what follows the last whole record goes.
    file_.WriteAt(at, nullptr, 0);
    file_.WriteAt(kAppliedEndOffset, &at, sizeof at);
  } else {
    Empty();
  }
  return applied;
}

void TOVDBChangeJournal::Write(const std::vector<TOVDBJournalTarget>& targets, bool durable, bool keep,
                               const std::vector<TOVDBEngineFile*>& checkpointFiles, bool untouched,
                               const std::function<void()>& finishPending) {
  size_t writes = 0, writeBytes = 0;
  for (const TOVDBJournalTarget& t : targets)
    for (const TOVDBCapturedWrite& w : t.Writes) {
      ++writes;
      writeBytes += w.Bytes.size();
    }
  if (writes == 0) return;
  const int64_t leftLength = std::exchange(leftLength_, -1);
  bool known = untouched && leftLength >= 0 && file_.Opened();
  const bool onlyMark = std::exchange(onlyMarkUnflushed_, false);
  int64_t leftMark = known ? leftMark_ : -1;
  int64_t mark = -1;
  int32_t markSize = 0;
  // Taken out first: a Write that fails leaves nothing to trust.
  std::swap(priorImages_, leftImages_);
  leftImages_.Clear();
  if (!untouched) {
    priorImages_.Clear();
    readImages_.Clear();
    settled_.clear();
  }
  // What was read before this Write counts for it alone.
  struct TWriting {
    TOVDBChangeJournal& journal;
    explicit TWriting(TOVDBChangeJournal& j) : journal(j) { journal.writing_ = true; }
    ~TWriting() {
      journal.writing_ = false;
      journal.readImages_.Clear();
    }
  } writing{*this};
  if (!used_ || !OpenFile(true)) {
    for (const TOVDBJournalTarget& t : targets)
      for (const TOVDBCapturedWrite& w : t.Writes)
        t.File->WriteAt(w.Offset, w.Bytes.data(), static_cast<int32_t>(w.Bytes.size()));
    if (durable)
      for (const TOVDBJournalTarget& t : targets) t.File->FlushToOS();
    return;
  }
  const TUseLock lock(*this);
  if (finishPending && PendingFrom() >= 0) {
    finishPending();
    known = false;
    leftMark = -1;
  }
  // Another writer may have emptied the journal since its size was learnt,
  // and a copy past the new end inside the last page would be lost.
  if (!known) file_.SizeMayHaveChanged();

  TScratch& k = scratch_;
  k.Clear();
  struct TTrim {
    TScratch& scratch;
    ~TTrim() { scratch.Trim(); }
  } trim{k};

  // What each write replaces, taken before the record: the undo if a table
  // write fails, and what the spans of the record differ from. Bytes left
  // unset until read: a write past the end (a transaction's appended units)
  // reads nothing back, and its room is never touched. Checked here, after
  // anything this Write may have had to finish first.
  priorImages_.KeepUnwritten(targets);
  readImages_.KeepUnwritten(targets);
  std::vector<TScratch::TFileSpans>& files = k.Files;
  // Whether two writes of one file meet one byte.
  bool overlaps = false;
  for (const TOVDBJournalTarget& t : targets) {
    const TOVDBFile* file = t.File->File();
    if (std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.File == file; })) continue;
    // Taken out until the record stays: a Write that fails leaves the file
    // unsettled.
    const auto entry = std::find_if(settled_.begin(), settled_.end(), [&](const TSettled& s) { return s.File == file; });
    const bool settled = file && entry != settled_.end() && entry->Stamp == file->WriteStamp();
    if (entry != settled_.end()) settled_.erase(entry);
    // Where two writes of the file meet one byte, the file before this Write
    // is not what the later one replaces.
    std::vector<std::pair<int64_t, int64_t>>& ranges = k.Ranges;
    ranges.clear();
    for (const TOVDBJournalTarget& o : targets)
      if (o.File->File() == file)
        for (const TOVDBCapturedWrite& w : o.Writes)
          ranges.emplace_back(w.Offset, w.Offset + static_cast<int64_t>(w.Bytes.size()));
    std::sort(ranges.begin(), ranges.end());
    bool overlap = false;
    for (size_t i = 1; i < ranges.size() && !overlap; ++i) overlap = ranges[i - 1].second > ranges[i].first;
    files.push_back({file, settled, settled && !overlap});
    overlaps |= overlap;
  }
  std::vector<TScratch::TUndo>& images = k.Images;
  uint8_t* const undoBytes = k.UndoRoom(writeBytes);
  size_t undoAt = 0;
  // The size of each file that a write grows, as it was before: a write
  // that reads back all it replaces grows nothing, and one that reads back
  // less tells where the file ended, unless it starts at or past the end.
  std::vector<std::pair<TOVDBEngineFile*, int64_t>>& sizes = k.Sizes;
  std::vector<TOVDBEngineFile*>& growing = k.Growing;
  std::vector<TScratch::TSpan>& spans = k.Spans;
  for (size_t i = 0; i < targets.size(); ++i) {
    const TOVDBJournalTarget& t = targets[i];
    const TOVDBFile* file = t.File->File();
    const bool diff = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.File == file; })->Spans;
    const int64_t leftSize = priorImages_.SizeOf(file);
    for (const TOVDBCapturedWrite& w : t.Writes) {
      const auto count = static_cast<int32_t>(w.Bytes.size());
      uint8_t* image = undoBytes + undoAt;
      // Undone in reverse, every byte ends as the first image that holds
      // it has it: as the file held it before this Write.
      const uint8_t* left = priorImages_.Find(file, w.Offset, count);
      if (!left) left = readImages_.Find(file, w.Offset, count);
      const bool reads = !left && count > 0 && !(leftSize >= 0 && w.Offset >= leftSize);
      const int32_t n = left ? count : reads ? t.File->ReadAt(w.Offset, image, count, true) : 0;
      if (n < count && std::find(growing.begin(), growing.end(), t.File) == growing.end()) {
        sizes.emplace_back(t.File, n > 0 ? w.Offset + n : leftSize >= 0 ? leftSize : t.File->GetFileSize());
        growing.push_back(t.File);
      }
      // An image left or read before is used where it is: neither changes
      // until this Write ends.
      const uint8_t* was = left ? left : image;
      images.push_back({t.File, w.Offset, was, n});
      if (!left) undoAt += w.Bytes.size();
      // A unit that reaches past the file's end goes whole.
      if (diff && count > 0 && n == count)
        AddSpans(i, w, was, spans);
      else
        spans.push_back({i, &w, 0, count});
    }
  }

  // The record, written from the spans: the small parts (headers, names,
  // offsets, lengths, short spans) gathered in one buffer, the long spans
  // from the captured blocks' own memory.
  // Each target's name in the journal's folder, kept for the next Writes.
  const auto nameOf = [&](const std::string& path) {
    return std::find_if(k.NameParts.begin(), k.NameParts.end(), [&](const auto& n) { return n.first == path; });
  };
  if (k.NameParts.size() + targets.size() > kKeptNames) k.NameParts.clear();
  // Room for all: the names taken stay where they are while others are added.
  k.NameParts.reserve(k.NameParts.size() + targets.size());
  std::vector<const std::string*>& names = k.Names;
  for (const TOVDBJournalTarget& t : targets) {
    auto name = nameOf(t.File->FileName);
    if (name == k.NameParts.end()) name = k.NameParts.emplace(name, t.File->FileName, FileNamePart(t.File->FileName));
    names.push_back(&name->second);
  }
  size_t gatheredSize = kRecordHeaderSize;
  for (const TScratch::TSpan& s : spans)
    gatheredSize += sizeof(uint16_t) + names[s.Target]->size() + sizeof(int64_t) + sizeof(int32_t) +
                    (static_cast<size_t>(s.Size) < kCopiedBlockBytes ? static_cast<size_t>(s.Size) : 0);
  std::vector<uint8_t>& gathered = k.Gathered;
  gathered.resize(gatheredSize);
  // Where the next small part goes in Gathered.
  size_t put = kRecordHeaderSize;
  const auto append = [&](const void* bytes, size_t size) {
    std::memcpy(gathered.data() + put, bytes, size);
    put += size;
  };
  // A field of fixed size, copied in place.
  const auto appendValue = [&](const auto& value) {
    std::memcpy(gathered.data() + put, &value, sizeof value);
    put += sizeof value;
  };
  // The pieces of the write as they are made, each run of Gathered once the
  // next long span or the end closes it; the checksum over them the same way,
  // past the record header (put in last).
  std::vector<iovec>& pieces = k.Pieces;
  pieces.reserve(2 * spans.size() + 2);
  TCrc32Stream payloadCrc;
  size_t runAt = 0;
  const auto closeRun = [&] {
    const size_t skip = runAt == 0 ? kRecordHeaderSize : 0;
    payloadCrc.Add(gathered.data() + runAt + skip, put - runAt - skip);
    if (put > runAt) pieces.push_back({gathered.data() + runAt, put - runAt});
  };
  uint32_t entries = 0;
  size_t recordSize = kRecordHeaderSize;
  for (const TScratch::TSpan& s : spans) {
    const std::string& name = *names[s.Target];
    const auto size = static_cast<size_t>(s.Size);
    const uint8_t* bytes = s.Write->Bytes.data() + s.From;
    const auto nameSize = static_cast<uint16_t>(name.size());
    const int64_t offset = s.Write->Offset + s.From;
    appendValue(nameSize);
    append(name.data(), name.size());
    appendValue(offset);
    appendValue(s.Size);
    if (size < kCopiedBlockBytes) {
      append(bytes, size);
    } else {
      closeRun();
      payloadCrc.Add(bytes, size);
      pieces.push_back({const_cast<uint8_t*>(bytes), size});
      runAt = put;
      recordSize += size;
    }
    ++entries;
  }
  closeRun();
  recordSize += put - kRecordHeaderSize;
  if (recordSize > static_cast<size_t>(INT32_MAX)) file_.Raise(OVDB_WRITEERR);
  TRecordHeader r{};
  std::memcpy(r.Signature, kRecordSignature, sizeof kRecordSignature);
  r.EntryCount = entries;
  r.PayloadSize = recordSize - kRecordHeaderSize;
  r.PayloadCrc = payloadCrc.Value();
  r.HeaderCrc = Crc(&r, offsetof(TRecordHeader, HeaderCrc));
  std::memcpy(gathered.data(), &r, sizeof r);

  const int64_t length = known ? leftLength : file_.GetFileSize();
  int64_t at = length;
  // Past the end of the records that count: zeros only.
  bool zeros = true;
  THead head{};
  bool headRead = false;
  // The file's length once the record is in.
  int64_t reach = length;
  // Whether this Write changed the journal before its record.
  bool before = false;
  if (length < kHeaderSize) {
    before = true;
    file_.WriteAt(0, nullptr, 0);
    WriteHeader(kHeaderSize);
    at = reach = kHeaderSize;
    head.File = Header(kHeaderSize);
    headRead = true;
  } else {
    int32_t n = static_cast<int32_t>(sizeof head);
    if (known)
      std::memcpy(&head, leftHead_.data(), sizeof head);
    else
      n = file_.ReadAt(0, &head, sizeof head, true);
    headRead = n == static_cast<int32_t>(sizeof head);
    if (n < static_cast<int32_t>(sizeof head)) {
      at = kHeaderSize;
    } else if (RecordHeaderCounts(head.First)) {
      // As a kept record left it: its end, with zeros only after it.
      at = known ? head.File.AppliedEnd : RecordsEnd(head.File.AppliedEnd, length);
    } else {
      at = kHeaderSize;
      zeros = AllZero(head.First);
    }
  }
  const int64_t end = at + static_cast<int64_t>(recordSize);
  // A kept record that grows the file takes zeros for the next ones with it,
  // in the same write: one flush in kJournalRoom bytes carries a new size.
  const int64_t room = (end / kJournalRoom + 1) * kJournalRoom;
  reach = std::max(reach, end);
  if (durable && keep && end > length && room - at <= INT32_MAX) {
    pieces.push_back({const_cast<uint8_t*>(kRoomZeros.data()), static_cast<size_t>(room - end)});
    reach = room;
  }
  // Cleared once applied: not kept, and no record before it.
  const bool cleared = !durable && at == kHeaderSize;
  if (at == kHeaderSize && length > end && !zeros) {
    // What is left over past it must not read as its successor.
    before = true;
    if (cleared) {
      mark = end;
      markSize = static_cast<int32_t>(std::min<int64_t>(length - end, sizeof kNoSignature));
      // Already there when the last record, as long as this one, put it.
      if (mark != leftMark || markSize != leftMarkSize_) file_.WriteAt(end, kNoSignature, markSize);
    } else {
      file_.WriteAt(end, nullptr, 0);
      reach = end;
    }
  }
  // A durable record flushes its own bytes alone when all that the journal
  // holds beyond the device is the AppliedEnd that the last kept record
  // left in the header, in a file whose size stays: after a restart of the
  // machine every record counts from the first (another boot id), so
  // AppliedEnd on the device tells nothing; to other processes and after a
  // kill the system's cache tells it. The header block then stays out of
  // the record's flush.
  const bool ownBytes = durable && onlyMark && known && !before && reach <= length;
  try {
    if (ownBytes) {
      file_.WriteGatheredFlushedAt(at, pieces.data(), static_cast<int>(pieces.size()));
    } else {
      file_.WriteGatheredAt(at, pieces.data(), static_cast<int>(pieces.size()));
      if (durable) file_.FlushToOS();
    }
  } catch (...) {
    try {
      file_.WriteAt(at, nullptr, 0);
    } catch (const EOVDBEngineError&) {
      // A record cut short fails its checksum.
    }
    throw;
  }

  // The table files, each write's undo image kept in the order written.
  std::vector<TScratch::TUndo>& undo = k.Undo;
  size_t firstImage = 0;
  try {
    for (const TOVDBJournalTarget& t : targets) {
      // Units that do not overlap go in the order of the file, and those
      // that meet end to end in one write; otherwise as given.
      std::vector<size_t>& order = k.Order;
      order.resize(t.Writes.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      const auto offsetOf = [&](size_t i) { return t.Writes[i].Offset; };
      const auto endOf = [&](size_t i) { return t.Writes[i].Offset + static_cast<int64_t>(t.Writes[i].Bytes.size()); };
      std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return offsetOf(a) != offsetOf(b) ? offsetOf(a) < offsetOf(b) : a < b;
      });
      for (size_t i = 1; i < order.size(); ++i)
        if (endOf(order[i - 1]) > offsetOf(order[i])) {
          for (size_t j = 0; j < order.size(); ++j) order[j] = j;
          break;
        }
      for (size_t first = 0; first < order.size();) {
        size_t last = first + 1;
        while (last < order.size() && last - first < kJoinedWrites && endOf(order[last - 1]) == offsetOf(order[last]))
          ++last;
        for (size_t i = first; i < last; ++i) undo.push_back(images[firstImage + order[i]]);
        const TOVDBCapturedWrite& w = t.Writes[order[first]];
        if (last - first == 1) {
          t.File->WriteAt(w.Offset, w.Bytes.data(), static_cast<int32_t>(w.Bytes.size()));
        } else {
          std::vector<iovec>& run = k.Run;
          run.clear();
          for (size_t i = first; i < last; ++i) {
            const std::vector<uint8_t>& bytes = t.Writes[order[i]].Bytes;
            run.push_back({const_cast<uint8_t*>(bytes.data()), bytes.size()});
          }
          t.File->WriteGatheredAt(w.Offset, run.data(), static_cast<int>(run.size()));
        }
        first = last;
      }
      firstImage += t.Writes.size();
    }
  } catch (...) {
    try {
      for (auto it = undo.rbegin(); it != undo.rend(); ++it)
        if (it->Size > 0) it->File->WriteAt(it->Offset, it->Bytes, it->Size);
      for (const auto& [file, size] : sizes)
        if (file->GetFileSize() > size) file->WriteAt(size, nullptr, 0);
      file_.WriteAt(at, nullptr, 0);
    } catch (const EOVDBEngineError&) {
      // The record stays: the next open or writer finishes the change.
    }
    throw;
  }

  // What the next untouched Write takes as the journal's size and head.
  const auto leave = [&](int64_t size, int64_t markAt, int32_t markBytes) {
    static_assert(sizeof head == sizeof leftHead_);
    std::memcpy(leftHead_.data(), &head, sizeof head);
    leftLength_ = size;
    leftMark_ = markAt;
    leftMarkSize_ = markBytes;
  };
  if (cleared) {
    try {
      file_.WriteAt(kHeaderSize, kNoSignature, sizeof kNoSignature);
      // The file as it now stands: the header as found, this record's
      // header with its signature cleared.
      if (headRead) {
        head.First = r;
        std::memcpy(head.First.Signature, kNoSignature, sizeof kNoSignature);
        leave(std::max(length, end), mark, markSize);
      }
    } catch (const EOVDBEngineError&) {
      file_.WriteAt(kHeaderSize, nullptr, 0);
    }
  } else if (durable && (!keep || end >= kJournalCheckpointBytes)) {
    for (TOVDBEngineFile* f : checkpointFiles)
      if (f && f->Opened()) f->FlushToOS();
    for (const TOVDBJournalTarget& t : targets)
      if (std::find(checkpointFiles.begin(), checkpointFiles.end(), t.File) == checkpointFiles.end())
        t.File->FlushToOS();
    Empty(keep);
    for (TOVDBEngineFile* f : checkpointFiles)
      if (f && f->Opened()) Settle(f);
    for (const TOVDBJournalTarget& t : targets) Settle(t.File);
    if (keep) {
      // Its header and zeros up to the checkpoint size.
      head = THead{};
      head.File = Header(kHeaderSize);
      leave(kJournalCheckpointBytes, -1, 0);
    }
  } else {
    file_.WriteAt(kAppliedEndOffset, &end, sizeof end);
    // Flushed, all of the journal before it as well: only the mark is not.
    onlyMarkUnflushed_ = durable;
    // The record stays: the files it wrote that were settled still are.
    for (const TScratch::TFileSpans& f : files)
      if (f.Settled) settled_.push_back({f.File, f.File->WriteStamp()});
    if (headRead) {
      head.File.AppliedEnd = end;
      if (at == kHeaderSize) head.First = r;
      leave(reach, -1, 0);
    }
  }
  leftImages_.Take(targets, priorImages_, sizes, kLeftImageBytes, overlaps);
}

void TOVDBChangeJournal::Settle(const TOVDBEngineFile* file) {
  const TOVDBFile* f = file ? file->File() : nullptr;
  if (!f) return;
  std::erase_if(settled_, [&](const TSettled& s) { return s.File == f; });
  settled_.push_back({f, f->WriteStamp()});
}

void TOVDBChangeJournal::TScratch::Clear() {
  Names.clear();
  Gathered.clear();
  Pieces.clear();
  Undo.clear();
  Images.clear();
  Spans.clear();
  Files.clear();
  Sizes.clear();
  Growing.clear();
  Order.clear();
  Run.clear();
}

uint8_t* TOVDBChangeJournal::TScratch::UndoRoom(size_t size) {
  if (size > UndoCapacity || !UndoBytes) {
    UndoBytes = std::make_unique_for_overwrite<uint8_t[]>(std::max<size_t>(size, 1));
    UndoCapacity = std::max<size_t>(size, 1);
  }
  return UndoBytes.get();
}

void TOVDBChangeJournal::TScratch::Trim() {
  // What a large commit needed is not held on to.
  if (UndoCapacity > kKeptScratchBytes) {
    UndoBytes.reset();
    UndoCapacity = 0;
  }
  const auto release = [](auto& v) {
    if (v.capacity() * sizeof(v[0]) > kKeptScratchBytes) std::remove_reference_t<decltype(v)>().swap(v);
  };
  release(Gathered);
  release(Pieces);
  release(Undo);
  release(Images);
  release(Spans);
  release(Order);
}

void TOVDBChangeJournal::TLeftImages::KeepUnwritten(const std::vector<TOVDBJournalTarget>& targets) {
  // Compared from the live targets only: a stamp's file may be gone.
  std::erase_if(Files, [&](const TFile& f) {
    return std::none_of(targets.begin(), targets.end(), [&](const TOVDBJournalTarget& t) {
      return t.File->File() == f.File && t.File->File()->WriteStamp() == f.Stamp;
    });
  });
}

const uint8_t* TOVDBChangeJournal::TLeftImages::Find(const TOVDBFile* file, int64_t offset, int32_t size) const {
  if (std::none_of(Files.begin(), Files.end(), [&](const TFile& f) { return f.File == file; })) return nullptr;
  for (const TUnit& u : Units)
    if (u.File == file && u.Offset <= offset && offset + size <= u.Offset + u.Size)
      return Bytes.data() + u.At + static_cast<size_t>(offset - u.Offset);
  return nullptr;
}

void TOVDBChangeJournal::Read(const TOVDBFile* file, uint64_t stamp, int64_t offset, const void* bytes,
                              int32_t count) {
  if (writing_ || count <= 0 || count > kReadImageLimit) return;
  if (readImages_.Bytes.size() + static_cast<size_t>(count) > kReadImageBytes) readImages_.Clear();
  readImages_.Units.push_back({file, stamp, offset, count, readImages_.Bytes.size(), false});
  const auto* p = static_cast<const uint8_t*>(bytes);
  readImages_.Bytes.insert(readImages_.Bytes.end(), p, p + count);
}

void TOVDBChangeJournal::TReadImages::KeepUnwritten(const std::vector<TOVDBJournalTarget>& targets) {
  // Compared from the live targets only: a unit's file may be gone.
  for (TUnit& u : Units)
    u.Valid = std::any_of(targets.begin(), targets.end(), [&](const TOVDBJournalTarget& t) {
      return t.File->File() == u.File && t.File->File()->WriteStamp() == u.Stamp;
    });
}

const uint8_t* TOVDBChangeJournal::TReadImages::Find(const TOVDBFile* file, int64_t offset, int32_t size) const {
  for (auto u = Units.rbegin(); u != Units.rend(); ++u)
    if (u->Valid && u->File == file && u->Offset <= offset && offset + size <= u->Offset + u->Size)
      return Bytes.data() + u->At + static_cast<size_t>(offset - u->Offset);
  return nullptr;
}

int64_t TOVDBChangeJournal::TLeftImages::SizeOf(const TOVDBFile* file) const {
  for (const TFile& f : Files)
    if (f.File == file) return f.Size;
  return -1;
}

void TOVDBChangeJournal::TLeftImages::Take(const std::vector<TOVDBJournalTarget>& targets, const TLeftImages& prior,
                                           const std::vector<std::pair<TOVDBEngineFile*, int64_t>>& before,
                                           size_t maxBytes, bool overlaps) {
  Clear();
  size_t total = 0;
  for (const TOVDBJournalTarget& t : targets)
    for (const TOVDBCapturedWrite& w : t.Writes) total += w.Bytes.size();
  if (total > maxBytes) return;
  for (const TOVDBJournalTarget& t : targets) {
    const TOVDBFile* file = t.File->File();
    if (!file) continue;
    for (const TOVDBCapturedWrite& w : t.Writes) {
      const auto size = static_cast<int32_t>(w.Bytes.size());
      // A later write over an earlier one's bytes: the earlier no longer
      // tells what the file holds.
      if (overlaps)
        std::erase_if(Units, [&](const TUnit& u) {
          return u.File == file && u.Offset < w.Offset + size && w.Offset < u.Offset + u.Size;
        });
      Units.push_back({file, w.Offset, size, Bytes.size()});
      Bytes.insert(Bytes.end(), w.Bytes.begin(), w.Bytes.end());
    }
    auto known = std::find_if(Files.begin(), Files.end(), [&](const TFile& f) { return f.File == file; });
    if (known == Files.end()) {
      int64_t size = prior.SizeOf(file);
      for (const auto& [f, s] : before)
        if (f->File() == file) size = s;
      known = Files.insert(Files.end(), {file, file->WriteStamp(), size});
    }
    if (known->Size >= 0)
      for (const TOVDBCapturedWrite& w : t.Writes)
        known->Size = std::max(known->Size, w.Offset + static_cast<int64_t>(w.Bytes.size()));
  }
}

bool TOVDBChangeJournal::HoldsRecords() { return used_ && OpenFile(false) && FirstRecordCounts(); }

void TOVDBChangeJournal::Checkpoint(const std::vector<TOVDBEngineFile*>& files) {
  if (!used_ || !file_.Opened()) return;
  const TUseLock lock(*this);
  if (!FirstRecordCounts()) return;
  for (TOVDBEngineFile* f : files)
    if (f && f->Opened()) f->FlushToOS();
  Empty();
  for (TOVDBEngineFile* f : files)
    if (f && f->Opened()) Settle(f);
}

void TOVDBChangeJournal::Close() {
  ForgetLastWrite();
  if (file_.Opened()) file_.Close();
  lock_.reset();
}

void TOVDBChangeJournal::Delete() {
  Close();
  if (!used_) return;
  try {
    if (file_.Exists()) file_.Delete();
  } catch (const EOVDBEngineError&) {
  }
}

}  // namespace ov::dbengine
