// File streams with a read cache, for readers that pull a file in many small
// pieces (page files being joined, cover sheet files being loaded).
//
// The stream keeps its own 64-bit position; seeking never touches the file,
// and the file is read only when a read falls outside the cached block, a
// whole cache's worth at the current position. Use:
//   TReadOnlyCachedFileStream in(name, 64);   // raises EStreamError
//   in.ReadBuffer(header, 64);
// One thread per stream; no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/utils/stream.h"

namespace ov::foundation {

class TBaseCachedFileStream : public TStream {
 public:
  ~TBaseCachedFileStream() override;
  TBaseCachedFileStream(const TBaseCachedFileStream&) = delete;
  TBaseCachedFileStream& operator=(const TBaseCachedFileStream&) = delete;

  // The base reads nothing: raises EAssertionFailed "Cannot read from this stream".
  int64_t Read(void* buffer, int64_t count) override;
  // Raises EAssertionFailed "Cannot write to this stream".
  int64_t Write(const void* buffer, int64_t count) override;
  // Moves the position only; no range check.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  // Position := newSize, then the file is cut or extended there; raises
  // "SetEndOfFile for <name>." when that fails (always on a read-only handle).
  void SetSize(int64_t newSize) override;
  virtual int64_t GetFileSize();

  const std::string& FileName() const { return fileName_; }
  int32_t CacheSize() const { return cacheSize_; }

 protected:
  // Stores the name and makes the cache (16384 bytes when cacheSize <= 0).
  // With a handle of -1 the subclass opens the file itself (OpenOwnHandle)
  // and the stream closes it; a given handle stays the caller's.
  TBaseCachedFileStream(const std::string& fileName, int handle, int32_t cacheSize);
  // Opens the file with CreateHandle; call from the subclass's constructor.
  void OpenOwnHandle();
  virtual int CreateHandle(int flags, int attributes) = 0;
  // Raises EStreamError: the message with the file name for %s, trimmed, two
  // blanks, and the system's text for `error`.
  [[noreturn]] void RaiseLastError(const char* message, int error) const;

  int handle_ = -1;
  bool ownsHandle_ = false;
  std::vector<uint8_t> cache_;
  int32_t cacheSize_ = 0;
  int64_t position_ = 0;
  int64_t cacheStart_ = 0;
  int64_t cacheEnd_ = 0;
  std::string fileName_;
};

class TReadOnlyCachedFileStream : public TBaseCachedFileStream {
 public:
  // Opens an existing file for reading; raises "Cannot open <name>." when it
  // cannot. The stream's size is the file's size now.
  TReadOnlyCachedFileStream(const std::string& fileName, int32_t cacheSize);
  // Reads through a handle the caller keeps (and closes).
  TReadOnlyCachedFileStream(const std::string& fileName, int handle, int32_t cacheSize);

  // Serves from the cache, refilling it at the position when the position
  // is outside it; fewer bytes than asked at the end of the file or after a
  // failed read. A negative position raises "SetFilePointerEx failed for ...".
  int64_t Read(void* buffer, int64_t count) override;
  int64_t GetFileSize() override { return viewLength_; }

 protected:
  int CreateHandle(int flags, int attributes) override;

 private:
  void OpenView();

  int64_t viewStart_ = 0;   // file offset of stream position 0
  int64_t viewLength_ = 0;  // the stream's size
};

}  // namespace ov::foundation
