// Cached file streams over plain descriptors.
//
// The cache holds the bytes [cacheStart_, cacheEnd_) of the stream; a read
// inside it is a memory copy, a read outside it refills the whole cache from
// the read position with one whole read. The descriptor's own offset is
// used only for refills and for SetSize.
#include "foundation/utils/cached_file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/file_io.h"

namespace ov::foundation {
namespace {

constexpr int32_t kDefaultCacheSize = 16384;
constexpr int kNormalFileAttributes = 128;

std::string Trim(const std::string& s) {
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

}  // namespace

// The cache gets its full size once and is not resized later. Its range starts out empty, so the
// first read always refills.
TBaseCachedFileStream::TBaseCachedFileStream(const std::string& fileName, int handle, int32_t cacheSize)
    : handle_(handle), cacheSize_(cacheSize > 0 ? cacheSize : kDefaultCacheSize), fileName_(fileName) {
  cache_.resize(static_cast<size_t>(cacheSize_));
}

TBaseCachedFileStream::~TBaseCachedFileStream() {
  if (ownsHandle_ && handle_ >= 0) ::close(handle_);
}

// CreateHandle is pure virtual in this class, so the base constructor cannot make this call. If
// CreateHandle throws, handle_ is still -1 and the destructor closes nothing.
void TBaseCachedFileStream::OpenOwnHandle() {
  ownsHandle_ = true;
  handle_ = CreateHandle(0, kNormalFileAttributes);
}

// The error number comes in as an argument, so the string work here cannot change it. For a
// missing file a.tif, "Cannot open %s." becomes "Cannot open a.tif.", two blanks and the system's
// text.
void TBaseCachedFileStream::RaiseLastError(const char* message, int error) const {
  std::string text(message);
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, fileName_);
  throw EStreamError(Trim(text) + "  " + std::strerror(error));
}

int64_t TBaseCachedFileStream::Read(void*, int64_t) { throw EAssertionFailed("Cannot read from this stream"); }

int64_t TBaseCachedFileStream::Write(const void*, int64_t) { throw EAssertionFailed("Cannot write to this stream"); }

int64_t TBaseCachedFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning: position_ = offset; break;
    case TSeekOrigin::soCurrent: position_ += offset; break;
    // GetFileSize is virtual: the read-only stream answers with the size it took on opening. With
    // 100 bytes, an offset of -10 gives position 90.
    case TSeekOrigin::soEnd: position_ = GetFileSize() + offset; break;
  }
  return position_;
}

void TBaseCachedFileStream::SetSize(int64_t newSize) {
  position_ = newSize;
  if (::lseek(handle_, newSize, SEEK_SET) < 0 || ::ftruncate(handle_, newSize) != 0)
    RaiseLastError("SetEndOfFile for %s.", errno);
}

int64_t TBaseCachedFileStream::GetFileSize() {
  struct stat st {};
  if (::fstat(handle_, &st) != 0) RaiseLastError("GetFileSizeEx failed for %s.", errno);
  return st.st_size;
}

TReadOnlyCachedFileStream::TReadOnlyCachedFileStream(const std::string& fileName, int32_t cacheSize)
    : TBaseCachedFileStream(fileName, -1, cacheSize) {
  OpenOwnHandle();
  OpenView();
}

TReadOnlyCachedFileStream::TReadOnlyCachedFileStream(const std::string& fileName, int handle, int32_t cacheSize)
    : TBaseCachedFileStream(fileName, handle, cacheSize) {
  OpenView();
}

int TReadOnlyCachedFileStream::CreateHandle(int, int) {
  const int fd = ::open(fileName_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) RaiseLastError("Cannot open %s.", errno);
  return fd;
}

void TReadOnlyCachedFileStream::OpenView() {
  viewStart_ = 0;
  // The qualified call asks the descriptor; the override would return viewLength_ itself, which is
  // still 0 here.
  viewLength_ = TBaseCachedFileStream::GetFileSize();
  position_ = cacheStart_ = cacheEnd_ = 0;
}

int64_t TReadOnlyCachedFileStream::Read(void* buffer, int64_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t result = 0;
  while (count > 0) {
    // An empty range, with start equal to end, fails this test for every position and so forces a
    // refill.
    if (position_ < cacheStart_ || position_ >= cacheEnd_) {
      // The range is emptied before the cache is overwritten, so a failed seek or read cannot
      // leave old bounds over other bytes.
      cacheStart_ = position_;
      cacheEnd_ = position_;
      // The offset is set for each refill, because a caller who shares the handle may have moved
      // it.
      if (::lseek(handle_, viewStart_ + cacheStart_, SEEK_SET) < 0)
        RaiseLastError("SetFilePointerEx failed for %s.", errno);
      const platform::IoResult got = platform::ReadFull(handle_, cache_.data(), cache_.size());
      if (got.Count == 0) break;  // a failed read or the end of the file
      cacheEnd_ = cacheStart_ + static_cast<int64_t>(got.Count);
    }
    // At least one byte is taken here, so the loop advances. With 64 bytes cached from 0, a read
    // of 10 at position 60 copies 4, refills at 64 and copies up to 6 more.
    const int64_t take = std::min(count, cacheEnd_ - position_);
    std::memcpy(out, cache_.data() + (position_ - cacheStart_), static_cast<size_t>(take));
    position_ += take;
    out += take;
    result += take;
    count -= take;
  }
  return result;
}

}  // namespace ov::foundation
