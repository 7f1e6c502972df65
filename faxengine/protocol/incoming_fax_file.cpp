// The incoming fax file: write buffer, error numbers and texts (see
// incoming_fax_file.h).
#include "faxengine/protocol/incoming_fax_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "faxengine/base/fx_errors.h"
#include "faxengine/protocol/receive_data_rules.h"

namespace ov::faxengine {
namespace {

// Errors a write can meet; anything else failed at the create.
bool IsWriteError(int32_t code) {
  return code == ecShortWrite || code == -ENOSPC || code == -EDQUOT || code == -EFBIG || code == -EIO;
}

}  // namespace

// Takes a negated errno and gives a negative result: -ENOSPC becomes -101. Zero and codes without
// a case come back unchanged.
int32_t IoResultOfErrno(int32_t code) {
  switch (-code) {
    case ENOENT: return -2;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return -3;
    case EMFILE:
    case ENFILE: return -4;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return -5;
    case EBADF: return -6;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return -101;
    default: return code;
  }
}

// Expects the positive number, so a result of IoResultOfErrno must be negated first: 101 gives
// "Disk Full", but -101 falls through to the system lookup.
std::string IoErrorText(int32_t ioError) {
  switch (ioError) {
    case 100: return "Attempt to read past end of file";
    case 101: return "Disk Full";
    case 102: return "File not Assigned";
    case 103: return "File not open";
    case 104: return "File not open for input";
    case 105: return "File not open for output";
    case 106: return "Input format error";
    default: return "System Error: " + ErrorMessageLookup(static_cast<int16_t>(ioError));
  }
}

TIncomingFaxFile::~TIncomingFaxFile() { writer_.Close(); }

int32_t TIncomingFaxFile::Open(const std::string& fileName, std::string_view remoteId) {
  // Must run before fileName_ changes, because Close may unlink the previous file by that name.
  Close();
  fileName_ = fileName;
  count_ = 0;
  anyData_ = false;
  failedStep_ = TOpenStep::None;
  int rc = writer_.Create(fileName, remoteId);
  // A missing folder on the way is "path not found", as on the system the
  // codes come from.
  if (rc == -ENOENT && !fileName.empty()) rc = -ENOTDIR;
  if (rc != 0) {
    failedStep_ = IsWriteError(rc) ? TOpenStep::BlockWrite : TOpenStep::Rewrite;
    // open_ is still false here, so Close would return before it reached the writer.
    writer_.Close();
    return lastError_ = IoResultOfErrno(rc);
  }
  open_ = true;
  return lastError_ = 0;
}

int32_t TIncomingFaxFile::StartPage(bool fine, bool wide) {
  count_ = 0;
  return lastError_ = IoResultOfErrno(writer_.StartPage(fine, wide));
}

// Flushing as soon as the buffer fills keeps count_ a valid index for the next byte. False means
// that flush failed, with the code in lastError_.
bool TIncomingFaxFile::AddToBuffer(uint8_t b, bool reverse) {
  buffer_[count_++] = reverse ? ReverseBits(b) : b;
  if (count_ < kBufferSize) return true;
  return FlushWriteBuffer() == 0;
}

int32_t TIncomingFaxFile::FlushWriteBuffer() {
  const std::size_t n = count_;
  // Reset before the write, so a failed write drops these bytes and the buffer can be filled
  // again.
  count_ = 0;
  if (n == 0) return 0;
  const int rc = writer_.WriteData(buffer_.data(), n);
  if (rc == 0) anyData_ = true;
  return lastError_ = IoResultOfErrno(rc);
}

// Does not flush buffer_; call FlushWriteBuffer first so that the page's last bytes reach the
// writer.
int32_t TIncomingFaxFile::WriteReceivedPage(int pageNumber, std::string_view remoteId) {
  return lastError_ = IoResultOfErrno(writer_.EndPage(pageNumber, remoteId));
}

int32_t TIncomingFaxFile::DiscardPage() {
  count_ = 0;
  lastError_ = IoResultOfErrno(writer_.DiscardPage());
  // With no pages left, Close deletes the file; with two, it keeps it.
  anyData_ = writer_.Header().PageCount > 0;
  return lastError_;
}

// True means an open file without data was removed; a file that is kept gives false.
bool TIncomingFaxFile::Close() {
  if (!open_) return false;
  writer_.Close();
  open_ = false;
  count_ = 0;
  if (anyData_) return false;
  return ::unlink(fileName_.c_str()) == 0;
}

// Asks the file system, so bytes still in buffer_ are not counted.
int64_t TIncomingFaxFile::FileSize() const {
  struct stat st {};
  if (fileName_.empty() || ::stat(fileName_.c_str(), &st) != 0) return 0;
  return st.st_size;
}

}  // namespace ov::faxengine
