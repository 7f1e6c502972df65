// The incoming fax file of a receive session.
//
// Page data arrives byte by byte from the modem; this unit gathers it in a
// 4096-byte write buffer and hands whole blocks to the OVX receiver writer
// (ovx_file.h), which keeps the file and page headers. Results are 0 or a
// negative file error in the run-time library's numbering (-2 not found,
// -3 path not found, -5 access denied, -101 disk full, -160 short write), so
// that the session's result codes read the same on every platform. A file
// that ends without any page data is removed rather than left empty.
// Not thread-safe: one session's dispatch thread uses it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "faxengine/image/ovx_file.h"

namespace ov::faxengine {

// The negated run-time library I/O error number for a negated errno; other
// negative codes (the engine's, -160) pass unchanged.
int32_t IoResultOfErrno(int32_t code);
// "Disk Full" and the other texts of the run-time library's I/O errors 100
// to 106; any other number gives "System Error: " and the system's message.
std::string IoErrorText(int32_t ioError);

class TIncomingFaxFile {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  TIncomingFaxFile() = default;
  ~TIncomingFaxFile();  // closes an open file as it stands
  TIncomingFaxFile(const TIncomingFaxFile&) = delete;
  TIncomingFaxFile& operator=(const TIncomingFaxFile&) = delete;

  // Which step of Open failed, for the log.
  enum class TOpenStep { None, Rewrite, BlockWrite };
  // Creates the file (replacing one of that name) and writes the file
  // header with SenderID = `remoteId` padded to 20 characters.
  int32_t Open(const std::string& fileName, std::string_view remoteId);
  TOpenStep FailedStep() const { return failedStep_; }

  // Appends a page header (ImgLength 0) with the session's resolution and
  // width. The write buffer starts empty.
  int32_t StartPage(bool fine, bool wide);
  // Stores one data byte (bit-reversed when `reverse`); a full buffer is
  // written out. False when that write failed (the code is LastError()).
  bool AddToBuffer(uint8_t b, bool reverse);
  // Writes the buffered bytes; the buffer is empty afterwards in any case.
  int32_t FlushWriteBuffer();
  // Closes page `pageNumber` (from 1): PageCount, SenderID := `remoteId`
  // and the date in the file header, ImgLength in the page header.
  int32_t WriteReceivedPage(int pageNumber, std::string_view remoteId);
  // Drops the page begun last, unended, with its buffered bytes.
  int32_t DiscardPage();
  // Closes the file; one that holds no page data is deleted. True when a
  // file was deleted.
  bool Close();

  bool IsOpen() const { return open_; }
  const std::string& FileName() const { return fileName_; }
  uint16_t PageCount() const { return writer_.Header().PageCount; }
  uint32_t PageBytes() const { return writer_.DataCount(); }
  std::size_t BufferCount() const { return count_; }
  int64_t FileSize() const;
  int32_t LastError() const { return lastError_; }

 private:
  OvxReceivedFileWriter writer_;
  std::array<uint8_t, kBufferSize> buffer_{};
  std::size_t count_ = 0;
  bool open_ = false;
  bool anyData_ = false;
  std::string fileName_;
  TOpenStep failedStep_ = TOpenStep::None;
  int32_t lastError_ = 0;
};

}  // namespace ov::faxengine
