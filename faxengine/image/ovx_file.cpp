// OVX headers, the page walk, the two writers and the join.
//
// Files are used through plain descriptors: readers open read-only (other
// readers and writers are not shut out) and take the file's size once, so
// every header read is checked to lie wholly inside the file. Writers keep the
// headers in memory and rewrite them in place when a page or the file ends.
#include "faxengine/image/ovx_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "faxengine/base/fx_errors.h"
#include "faxengine/image/t4_coding.h"
#include "platform/file_io.h"

namespace ov::faxengine {
namespace {

// Gives access to OVX fax files through plain descriptors: one class reads, two classes write, and
// a routine joins files. The reader checks the file header at opening, then reaches a page by
// stepping from page header to page header, since the length in each is the only pointer to the
// next. Both writers put a page header down with length 0, append the data and patch the header
// once the page ends, so a page's length is valid only after its EndPage. The row writer buffers
// its output and must flush before it patches; the received-file writer writes straight through
// and finds the header to patch by walking the file. Results are 0 or a negative code, with errno
// values negated.
int NegErrno() { return errno > 0 ? -errno : -EIO; }

// Full pread: the count actually read, or a negative code.
int PreadAll(int fd, void* buffer, size_t count, int64_t offset, size_t& got) {
  // A read that meets the end of the file is not an error here: it returns 0 with got below count,
  // so callers that need a whole header compare got themselves.
  const platform::IoResult r = platform::ReadFull(fd, buffer, count, offset);
  got = r.Count;
  return r.Error != 0 ? -r.Error : 0;
}

// Full pwrite (at the descriptor's position for kAtFilePosition); a write
// that stops short gives -160.
int PwriteAll(int fd, const void* data, size_t count, int64_t offset) {
  const platform::IoResult r = platform::WriteFull(fd, data, count, offset);
  // An errno takes precedence over the short count, so ecShortWrite is returned only when no error
  // was reported.
  if (r.Error != 0) return -r.Error;
  return r.Count < count ? ecShortWrite : 0;
}

int OpenRead(const std::string& fileName, int& fd) {
  fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  return fd < 0 ? NegErrno() : 0;
}

// Opened for reading as well as writing because OvxReceivedFileWriter::EndPage reads page headers
// back through the same descriptor.
int CreateFile(const std::string& fileName, int& fd) {
  fd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return fd < 0 ? NegErrno() : 0;
}

// Resetting the descriptor to -1 makes a second call do nothing, which lets Close, Discard and the
// destructors follow one another in whatever order.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

bool IsOvxSignature(const TOvxFileHeader& header) {
  return std::memcmp(header.Signature, OvxSignature.data(), OvxSignature.size()) == 0;
}

TOvxFileHeader NewOvxFileHeader() {
  TOvxFileHeader h{};
  std::memcpy(h.Signature, OvxSignature.data(), OvxSignature.size());
  h.FirstPageOffset = kOvxFirstPageOffset;
  return h;
}

std::string OvxSenderId(const TOvxFileHeader& header) {
  // The length byte comes from the file and can be up to 255; the cap of 20 keeps the copy inside
  // the 21-byte field.
  const size_t length = std::min<size_t>(header.SenderID[0], kMaxSenderId);
  return std::string(reinterpret_cast<const char*>(header.SenderID + 1), length);
}

// With the ID "ABC", Blanks gives length byte 3 and 17 blanks after it, Padded the same characters
// with length byte 20, and Keep length byte 3 with the 17 bytes after it untouched. The filling
// must come before the copy, or it would erase the ID.
void SetOvxSenderId(TOvxFileHeader& header, std::string_view id, TSenderIdFill fill) {
  id = id.substr(0, kMaxSenderId);
  if (fill != TSenderIdFill::Keep) std::memset(header.SenderID + 1, ' ', kMaxSenderId);
  std::memcpy(header.SenderID + 1, id.data(), id.size());
  header.SenderID[0] = static_cast<uint8_t>(fill == TSenderIdFill::Padded ? kMaxSenderId : id.size());
}

uint32_t DosFileDateNow() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  ::localtime_r(&now, &t);
  // The packed year has 7 bits counted from 1980, so the value is held to 0 to 127 and cannot
  // spill out of the date word.
  const int year = std::clamp(t.tm_year + 1900 - 1980, 0, 127);
  const uint32_t date = static_cast<uint32_t>((year << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
  // Seconds are stored halved to fit 5 bits: 14:30:20 becomes 28672 + 960 + 10 = 29642, and an odd
  // second is rounded down.
  const uint32_t time = static_cast<uint32_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
  return (date << 16) | time;
}

// ---------------------------------------------------------------------------
// Reading

OvxInputFile::~OvxInputFile() { Close(); }

// Forgetting the located page matters when the object is reopened, as its offset belongs to the
// old file. header_ is left alone, and ReadOvxFileHeader relies on that after a failed Open.
void OvxInputFile::Close() {
  CloseFd(fd_);
  buffered_ = 0;
  locatedPage_ = 0;
}

int OvxInputFile::Open(const std::string& fileName) {
  Close();
  if (fileName.empty()) return ecFileNotFound;
  if (int rc = OpenRead(fileName, fd_); rc != 0) return rc;
  // A failed allocation is not an error: buffer_ stays null and ReadAt then reads directly into
  // the caller's memory.
  if (!buffer_) buffer_.reset(new (std::nothrow) uint8_t[kBufferSize]);
  buffered_ = 0;
  bufferAt_ = 0;
  int rc = buffer_ ? PreadAll(fd_, buffer_.get(), kFirstFill, 0, buffered_) : 0;
  if (rc == 0 && buffer_ && buffered_ < kFirstFill) {
    // The short read already tells the size, so fstat is skipped: a file of 1000 bytes gives
    // buffered_ and size_ 1000.
    size_ = static_cast<int64_t>(buffered_);  // a short read ends at the file's end
  } else if (rc == 0) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) rc = NegErrno();
    size_ = st.st_size;
    buffered_ = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffered_), size_));
  }
  size_t got = 0;
  // size_ must be set by now, because ReadAt clips against it. With a buffer the header is copied
  // from the first fill without another system call.
  if (rc == 0) rc = ReadAt(0, &header_, sizeof header_, got);
  if (rc == 0 && (got < sizeof header_ || !IsOvxSignature(header_))) rc = ecFaxBadFormat;
  if (rc != 0) Close();
  return rc;
}

// The offset must be below size_, which ReadAt has checked; otherwise the subtraction would turn
// negative and convert to a huge count.
int OvxInputFile::Fill(int64_t offset, size_t count) {
  buffered_ = 0;
  bufferAt_ = offset;
  const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), size_ - offset));
  return PreadAll(fd_, buffer_.get(), want, offset, buffered_);
}

int OvxInputFile::ReadAt(int64_t offset, void* buffer, size_t count, size_t& got) {
  got = 0;
  if (offset < 0 || offset >= size_) return 0;
  count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), size_ - offset));
  auto* out = static_cast<uint8_t*>(buffer);
  // Each turn serves what the buffer holds, then refills at the first byte still wanted. With the
  // first 16384 bytes buffered, a read of 100 bytes at 16350 takes 34 from the buffer, refills at
  // 16384 and takes the other 66.
  while (got < count) {
    const int64_t at = offset + static_cast<int64_t>(got);
    if (at >= bufferAt_ && at < bufferAt_ + static_cast<int64_t>(buffered_)) {
      const size_t n = std::min(count - got, static_cast<size_t>(bufferAt_ + static_cast<int64_t>(buffered_) - at));
      std::memcpy(out + got, buffer_.get() + (at - bufferAt_), n);
      got += n;
      continue;
    }
    // A remainder of 64 KB or more gains nothing from the buffer. The direct read leaves the
    // buffer and its offset as they were, so its contents still match the file.
    if (!buffer_ || count - got >= kBufferSize) {
      size_t n = 0;
      const int rc = PreadAll(fd_, out + got, count - got, at, n);
      got += n;
      return rc;
    }
    if (int rc = Fill(at, kBufferSize); rc != 0) return rc;
    // Without this exit the loop would refill for ever when the file was truncated after opening;
    // the caller sees the shortfall in got.
    if (buffered_ == 0) break;  // the file is shorter now
  }
  return 0;
}

int OvxInputFile::LocatePage(int page, TOvxPageHeader& pageHeader, int64_t& dataOffset) {
  if (page > header_.PageCount) return ecFaxBadFormat;
  // From the page located last when it lies on the way: pages asked for in
  // order are found in one pass over the file.
  int n = 1;
  int64_t pos = header_.FirstPageOffset;
  // Page 1 needs no remembered position, as it starts at FirstPageOffset. A page before the
  // located one restarts the walk there, since headers hold no link backwards.
  if (locatedPage_ > 1 && locatedPage_ <= page) {
    n = locatedPage_;
    pos = locatedAt_;
  }
  for (;; ++n) {
    size_t got = 0;
    // ImgLength is read from the file and may point anywhere, so each header position is tested
    // against size_ before it is read.
    if (pos + static_cast<int64_t>(sizeof pageHeader) > size_) return ecFaxBadFormat;
    if (int rc = ReadAt(pos, &pageHeader, sizeof pageHeader, got); rc != 0) return rc;
    if (got < sizeof pageHeader) return ecFaxBadFormat;
    if (n >= page) break;
    // With data lengths 100 and 50 from offset 64, page 2 has its header at 64 + 16 + 100 = 180
    // and page 3 at 180 + 16 + 50 = 246.
    pos += static_cast<int64_t>(sizeof pageHeader) + pageHeader.ImgLength;
  }
  // Stored only after the page's header was read whole, so a failed walk keeps the earlier
  // position.
  locatedPage_ = std::max(n, 1);
  locatedAt_ = pos;
  dataOffset = pos + static_cast<int64_t>(sizeof pageHeader);
  return 0;
}

int ReadOvxFileHeader(const std::string& fileName, TOvxFileHeader& header) {
  OvxInputFile file;
  const int rc = file.Open(fileName);
  // On a format error the caller still receives the bytes that were read as a header.
  if (rc == 0 || rc == ecFaxBadFormat) header = file.Header();
  return rc;
}

int ReadOvxPageHeader(const std::string& fileName, int page, TOvxPageHeader& pageHeader) {
  OvxInputFile file;
  if (int rc = file.Open(fileName); rc != 0) return rc;
  if (page > file.Header().PageCount) return ecFaxBadFormat;
  pageHeader = TOvxPageHeader{};
  // Page 0 must return here, because LocatePage would treat it as page 1.
  if (page <= 0) return 0;
  int64_t dataOffset = 0;
  return file.LocatePage(page, pageHeader, dataOffset);
}

// ---------------------------------------------------------------------------
// Converter form

OvxRowWriter::~OvxRowWriter() {
  if (fd_ >= 0) {
    Flush();
    CloseFd(fd_);
  }
}

int OvxRowWriter::WriteOvxHeader(const std::string& fileName) {
  if (fd_ >= 0) {
    Flush();
    CloseFd(fd_);
  }
  if (fileName.empty()) return ecFileNotFound;
  fileName_ = fileName;
  header_ = NewOvxFileHeader();
  page_ = TOvxPageHeader{};
  pageOpen_ = false;
  buffered_ = 0;
  filePos_ = 0;
  if (int rc = CreateFile(fileName, fd_); rc != 0) return rc;
  return Put(&header_, sizeof header_);
}

// With 4000 bytes buffered and 10000 to add, 96 fill the buffer, which is flushed; of the
// remaining 9904, two blocks (8192 bytes) go directly to the file and 1712 stay buffered.
int OvxRowWriter::Put(const void* data, size_t count) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (buffered_ + count <= buffer_.size()) {
    std::memcpy(buffer_.data() + buffered_, p, count);
    buffered_ += count;
    return 0;
  }
  // Fill the buffer, flush it, write whole blocks directly, keep the rest.
  const size_t head = buffer_.size() - buffered_;
  std::memcpy(buffer_.data() + buffered_, p, head);
  buffered_ += head;
  if (int rc = Flush(); rc != 0) return rc;
  p += head;
  count -= head;
  const size_t direct = count - count % buffer_.size();
  if (direct > 0) {
    if (int rc = PwriteAll(fd_, p, direct, filePos_); rc != 0) return rc;
    filePos_ += static_cast<int64_t>(direct);
  }
  std::memcpy(buffer_.data(), p + direct, count - direct);
  buffered_ = count - direct;
  return 0;
}

int OvxRowWriter::Flush() {
  if (buffered_ == 0) return 0;
  const int rc = PwriteAll(fd_, buffer_.data(), buffered_, filePos_);
  if (rc == 0) filePos_ += static_cast<int64_t>(buffered_);
  // The buffer is emptied even when the write failed, so those bytes are not tried again.
  buffered_ = 0;
  return rc;
}

int OvxRowWriter::StartPage(uint16_t pageFlags) {
  page_ = TOvxPageHeader{};
  page_.PageFlags = static_cast<uint16_t>((pageFlags & (pfFine | pfWide)) | pfRowLengths);
  // The header may still sit in the buffer, so its file position is the flushed position plus the
  // buffered bytes. It has to be taken before Put moves both; for the first page it is 0 + 64.
  pageHeaderPos_ = filePos_ + static_cast<int64_t>(buffered_);
  pageOpen_ = true;
  return Put(&page_, sizeof page_);
}

int OvxRowWriter::WriteRow(uint16_t pageFlags, const uint8_t* row, size_t length) {
  if (fd_ < 0) return -EBADF;
  // The length goes into a 16-bit word, so a longer row would be recorded with a truncated length.
  if (length > 0xFFFF) return ecBadArgument;
  if (!pageOpen_) {
    if (int rc = StartPage(pageFlags); rc != 0) return rc;
  }
  const uint16_t word = static_cast<uint16_t>(length);
  if (int rc = Put(&word, sizeof word); rc != 0) return rc;
  if (int rc = Put(row, length); rc != 0) return rc;
  // The length word counts too: a row of 3 bytes adds 5.
  page_.ImgLength += static_cast<uint32_t>(sizeof word + length);
  return 0;
}

int OvxRowWriter::EndPage(uint16_t pageFlags) {
  if (fd_ < 0) return -EBADF;
  if (!pageOpen_) {
    if (int rc = StartPage(pageFlags); rc != 0) return rc;
  }
  // Sent through WriteRow so that the block gets its length word and is included in ImgLength
  // before the page header is rewritten.
  if (int rc = WriteRow(pageFlags, EndOfPageBlock.data(), EndOfPageBlock.size()); rc != 0) return rc;
  ++header_.PageCount;
  pageOpen_ = false;
  // The flush must precede the rewrite: a header still in the buffer would otherwise be written
  // later, over the completed one, with length 0.
  if (int rc = Flush(); rc != 0) return rc;
  return PwriteAll(fd_, &page_, sizeof page_, pageHeaderPos_);
}

int OvxRowWriter::UpdateOvxHeader(std::string_view stationId) {
  if (fd_ < 0) return -EBADF;
  SetOvxSenderId(header_, stationId, TSenderIdFill::Blanks);
  header_.FileDate = DosFileDateNow();
  // In a short file the first header may still be buffered; flushing it after the write at offset
  // 0 would undo the update.
  if (int rc = Flush(); rc != 0) return rc;
  return PwriteAll(fd_, &header_, sizeof header_, 0);
}

int OvxRowWriter::CloseOvxOutput(std::string_view stationId) {
  int rc = UpdateOvxHeader(stationId);
  if (rc == 0) rc = Flush();
  // A failing close can be the first sign of a lost write, so it is reported unless an earlier
  // error is already held.
  if (fd_ >= 0 && ::close(fd_) != 0 && rc == 0) rc = NegErrno();
  fd_ = -1;
  return rc;
}

void OvxRowWriter::Discard() {
  buffered_ = 0;
  CloseFd(fd_);
  if (!fileName_.empty()) ::unlink(fileName_.c_str());
  fileName_.clear();
}

// ---------------------------------------------------------------------------
// Received form

OvxReceivedFileWriter::~OvxReceivedFileWriter() { Close(); }

void OvxReceivedFileWriter::Close() { CloseFd(fd_); }

int OvxReceivedFileWriter::WriteAt(int64_t offset, const void* data, size_t count) {
  return PwriteAll(fd_, data, count, offset);
}

int OvxReceivedFileWriter::Create(const std::string& fileName, std::string_view remoteId) {
  Close();
  header_ = NewOvxFileHeader();
  header_.FileDate = DosFileDateNow();
  SetOvxSenderId(header_, remoteId, TSenderIdFill::Padded);
  if (fileName.empty()) return ecFileNotFound;
  if (int rc = CreateFile(fileName, fd_); rc != 0) return rc;
  end_ = 0;
  const int rc = WriteAt(0, &header_, sizeof header_);
  if (rc == 0) end_ = sizeof header_;
  return rc;
}

int OvxReceivedFileWriter::StartPage(bool fine, bool wide) {
  if (fd_ < 0) return -EBADF;
  page_ = TOvxPageHeader{};
  page_.PageFlags = static_cast<uint16_t>((fine ? pfFine : 0) | (wide ? pfWide : 0));
  dataCount_ = 0;
  const int rc = WriteAt(end_, &page_, sizeof page_);
  // end_ moves only after a complete write, so the next write starts over the remains of a failed
  // one.
  if (rc == 0) end_ += sizeof page_;
  return rc;
}

int OvxReceivedFileWriter::WriteData(const uint8_t* data, size_t count) {
  if (fd_ < 0) return -EBADF;
  const int rc = WriteAt(end_, data, count);
  if (rc == 0) {
    end_ += static_cast<int64_t>(count);
    dataCount_ += static_cast<uint32_t>(count);
  }
  return rc;
}

int OvxReceivedFileWriter::EndPage(int pageNumber, std::string_view remoteId) {
  if (fd_ < 0) return -EBADF;
  // The count rises by at most one per call, so a page number further ahead still ends in
  // ecReadPastEnd below.
  if (header_.PageCount < pageNumber) ++header_.PageCount;
  SetOvxSenderId(header_, remoteId, TSenderIdFill::Keep);
  header_.FileDate = DosFileDateNow();
  if (int rc = WriteAt(0, &header_, sizeof header_); rc != 0) return rc;
  if (pageNumber <= 0 || pageNumber > header_.PageCount) return ecReadPastEnd;
  // The walk over the pages written so far.
  int64_t pos = header_.FirstPageOffset;
  // The walk relies on earlier pages having been ended, since their ImgLength is 0 until then. The
  // length of the page being ended is not needed to find it.
  for (int n = 1; n < pageNumber; ++n) {
    TOvxPageHeader h{};
    size_t got = 0;
    if (int rc = PreadAll(fd_, &h, sizeof h, pos, got); rc != 0) return rc;
    if (got < sizeof h) return ecReadPastEnd;
    pos += static_cast<int64_t>(sizeof h) + h.ImgLength;
  }
  if (pos + static_cast<int64_t>(sizeof page_) > end_) return ecReadPastEnd;
  page_.ImgLength = dataCount_;
  return WriteAt(pos, &page_, sizeof page_);
}

int OvxReceivedFileWriter::DiscardPage() {
  if (fd_ < 0) return -EBADF;
  // Steps back over the data and the 16-byte header of the last page: with end_ at 246 and 50 data
  // bytes the file is cut at 180.
  const int64_t start = end_ - static_cast<int64_t>(sizeof page_) - dataCount_;
  // Before the first page end_ is 64 and start would be 48, inside the file header, so the call is
  // refused.
  if (start < header_.FirstPageOffset) return ecReadPastEnd;
  if (::ftruncate(fd_, start) != 0) return -errno;
  end_ = start;
  dataCount_ = 0;
  return 0;
}

// ---------------------------------------------------------------------------
// Join

namespace {

// Copies `from` from `offset` to its end onto the end of `to`.
int CopyTail(int from, int64_t offset, int to) {
  std::vector<uint8_t> block(64 * 1024);
  for (;;) {
    size_t got = 0;
    if (int rc = PreadAll(from, block.data(), block.size(), offset, got); rc != 0) return rc;
    // An offset at or past the end also stops here, so a source holding only a header adds
    // nothing.
    if (got == 0) return 0;
    if (int rc = PwriteAll(to, block.data(), got, platform::kAtFilePosition); rc != 0) return rc;
    offset += static_cast<int64_t>(got);
  }
}

// Opens a source and reads its header; -8001 without the signature.
int OpenSource(const std::string& name, int& fd, TOvxFileHeader& header) {
  if (name.empty()) return ecFileNotFound;
  if (int rc = OpenRead(name, fd); rc != 0) return rc;
  size_t got = 0;
  if (int rc = PreadAll(fd, &header, sizeof header, 0, got); rc != 0) return rc;
  return got == sizeof header && IsOvxSignature(header) ? 0 : ecFaxBadFormat;
}

}  // namespace

int JoinOvxFiles(const std::vector<std::string>& files, const std::string& target) {
  if (files.empty()) return ecBadArgument;
  if (target.empty()) return ecFileNotFound;
  int out = -1;
  if (int rc = CreateFile(target, out); rc != 0) return rc;
  TOvxFileHeader first{};
  uint32_t pages = 0;
  int rc = 0;
  for (size_t i = 0; i < files.size() && rc == 0; ++i) {
    int in = -1;
    TOvxFileHeader header{};
    rc = OpenSource(files[i], in, header);
    if (rc == 0) {
      if (i == 0) first = header;
      pages += header.PageCount;
      // The sum is tested before copying, because PageCount has 16 bits: 40000 + 30000 pages fail
      // without the second file being appended. Later files skip their 64-byte header so that
      // their first page follows directly on the data before it.
      rc = pages > 0xFFFF ? ecBadArgument : CopyTail(in, i == 0 ? 0 : kOvxFirstPageOffset, out);
    }
    // Also covers a source that was opened but then rejected by OpenSource, which leaves the
    // descriptor to its caller.
    CloseFd(in);
  }
  if (rc == 0) {
    first.PageCount = static_cast<uint16_t>(pages);
    // The first file's header was copied with its own count; only now, with every source appended,
    // is the sum known.
    rc = PwriteAll(out, &first, sizeof first, 0);
  }
  if (::close(out) != 0 && rc == 0) rc = NegErrno();
  return rc;
}

}  // namespace ov::faxengine
