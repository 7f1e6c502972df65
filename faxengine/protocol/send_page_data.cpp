// Page data, header line and fill for the sending engine.
//
// DLE doubling stages the bytes in an 8192-byte buffer of its own, so the
// zero buffer used for fill and padding stays all zero. The fax file's reads
// never pass the end of the located page's data.
#include "faxengine/protocol/send_page_data.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "faxengine/base/fx_errors.h"
#include "faxengine/base/fx_utils.h"

namespace ov::faxengine {
namespace {

// Shared read-only source for fill and padding. Its size is also the cap on one PutZeros call, so
// no larger block of zeros is ever asked of the output.
const std::array<uint8_t, kSendZeroBufferSize> kZeros{};

}  // namespace

// A zero `count` puts nothing and returns 0. After an error, pieces put earlier stay in the
// output, so the caller can't treat the call as all or nothing.
int32_t PutPageData(TPageOutput& out, const uint8_t* data, size_t count) {
  std::array<uint8_t, kSendZeroBufferSize> staged;
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    staged[n++] = data[i];
    // The second DLE goes in without a bounds check. That holds because the flush below leaves at
    // least two free bytes at the start of each pass.
    if (data[i] == kDle) staged[n++] = kDle;
    // Room for a doubled byte is kept, so a DLE pair is never split.
    if (n >= staged.size() - 1) {
      if (int32_t rc = out.Put(staged.data(), static_cast<uint32_t>(n)); rc != 0) return rc;
      n = 0;
    }
  }
  if (n > 0) return out.Put(staged.data(), static_cast<uint32_t>(n));
  return 0;
}

int32_t PutZeros(TPageOutput& out, size_t count) {
  // A larger request is cut without an error: asking for 10000 puts 8192 zeros and returns 0.
  count = std::min(count, kZeros.size());
  if (count == 0) return 0;
  return out.Put(kZeros.data(), static_cast<uint32_t>(count));
}

// Padding is worked out from the undoubled length. A 10-byte row holding one DLE with minBytes 20
// puts 11 bytes and 10 zeros, while dataCount grows by 20. On an error dataCount stays as it was.
int32_t PutPageRow(TPageOutput& out, const uint8_t* row, size_t count, int minBytes, int32_t& dataCount) {
  if (int32_t rc = PutPageData(out, row, count); rc != 0) return rc;
  const size_t min = minBytes > 0 ? static_cast<size_t>(minBytes) : 0;
  if (count < min)
    if (int32_t rc = PutZeros(out, min - count); rc != 0) return rc;
  dataCount += static_cast<int32_t>(std::max(count, min));
  return 0;
}

int32_t SendBlankRows(TPageOutput& out, int n, int minBytes, bool wide) {
  const auto& row = wide ? WideBlankRowCode : BlankRowCode;
  for (int i = 0; i < n; ++i) {
    if (int32_t rc = out.Put(row.data(), static_cast<uint32_t>(row.size())); rc != 0) return rc;
    // With minBytes 20 each white row is followed by 15 zeros; with 5 or 6 the code goes out bare.
    // The codes go straight to Put, without DLE doubling.
    if (minBytes >= 7)
      if (int32_t rc = PutZeros(out, static_cast<size_t>(minBytes - 5)); rc != 0) return rc;
  }
  return 0;
}

int32_t SendEndOfLines(TPageOutput& out, int n, int minBytes) {
  for (int i = 0; i < n; ++i) {
    if (int32_t rc = out.Put(kFillEndOfLine.data(), kFillEndOfLine.size()); rc != 0) return rc;
    // With minBytes 20 each code is its 12 bytes plus 9 zeros. The code itself holds no DLE, so it
    // can skip PutPageData.
    if (minBytes >= 13)
      if (int32_t rc = PutZeros(out, static_cast<size_t>(minBytes - 11)); rc != 0) return rc;
  }
  return 0;
}

int32_t TopUpFill(TPageOutput& out, uint32_t level) {
  // The level is measured against what still waits now, so the fill needed depends on how fast the
  // output drains: at level 500 with 420 waiting, 80 zeros go out.
  const uint32_t used = out.Used();
  if (used >= level) return 0;
  return PutZeros(out, level - used);
}

int32_t SendPageHeader(TPageOutput& out, TRowCoder& coder, int rows, const THeaderRowDrawer& draw, int minBytes,
                       uint32_t bufferMinimum, bool wide, int32_t& dataCount) {
  if (int32_t rc = SendBlankRows(out, kHeaderBlankRows, minBytes, wide); rc != 0) return rc;
  if (rows > 0) {
    // The buffer is topped up before the rows are drawn and coded, so the output has bytes to send
    // during that work.
    if (int32_t rc = TopUpFill(out, bufferMinimum); rc != 0) return rc;
    // The coder looks one pixel past the row: the raster is longer and zero there.
    std::array<uint8_t, kSendDataBufferSize> raster;
    for (int row = 1; row <= rows; ++row) {
      // The same raster serves every row, and the drawer expects it cleared; without this, pixels
      // of the row before would show through.
      raster.fill(0);
      draw(row, raster.data());
      CodeRasterRow(coder, raster.data());
      if (int32_t rc = PutPageRow(out, coder.CodedRow.data(), static_cast<size_t>(coder.CodeByte), minBytes, dataCount);
          rc != 0)
        return rc;
    }
  }
  return TopUpFill(out, bufferMinimum);
}

// ---------------------------------------------------------------------------

int TSendFaxFile::Open(const std::string& name, std::string_view ext) {
  Close();
  name_ = EnsureExtension(name, ext);
  // File names are case-sensitive here: an added extension is also tried in
  // lower case, the form our own files are written in.
  if (name_ != name && !ZFileExists(name_)) {
    std::string lower(ext);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string alt = EnsureExtension(name, lower);
    if (ZFileExists(alt)) name_ = alt;
  }
  const int rc = file_.Open(name_);
  open_ = rc == 0;
  return rc;
}

void TSendFaxFile::Close() {
  file_.Close();
  open_ = false;
  pageOffset_ = readPos_ = 0;
  pageHeader_ = {};
}

int TSendFaxFile::LocatePage(int page) {
  if (!open_ || page < 1 || page > file_.Header().PageCount) return ecReadPastEnd;
  TOvxPageHeader header{};
  int64_t dataOffset = 0;
  if (int rc = file_.LocatePage(page, header, dataOffset); rc != 0) return rc;
  // The file layer gives the offset of the data, so stepping back one header finds the header. The
  // read position stays there until ReadPageHeader moves it, which must happen before ReadBlock:
  // the block reader takes the page's length and flags from that header.
  pageOffset_ = dataOffset - static_cast<int64_t>(sizeof(TOvxPageHeader));
  readPos_ = pageOffset_;
  return 0;
}

int TSendFaxFile::ReadPageHeader() {
  size_t got = 0;
  if (int rc = file_.ReadAt(pageOffset_, &pageHeader_, sizeof pageHeader_, got); rc != 0) return rc;
  if (got < sizeof pageHeader_) return ecReadPastEnd;
  readPos_ = pageOffset_ + static_cast<int64_t>(sizeof pageHeader_);
  return 0;
}

int TSendFaxFile::ReadBlock(uint8_t* buffer, int minBytes, int32_t& dataCount, int32_t& bytesRead) {
  bytesRead = 0;
  const int64_t pageEnd = pageOffset_ + static_cast<int64_t>(sizeof pageHeader_) + pageHeader_.ImgLength;
  const int64_t left = pageEnd - readPos_;
  // The end of the page is reported as success with bytesRead 0.
  if (left <= 0) return 0;
  size_t got = 0;
  if (LineLengths()) {
    uint8_t word[2];
    if (int rc = file_.ReadAt(readPos_, word, 2, got); rc != 0) return rc;
    if (got < 2) return ecReadPastEnd;
    // The row's length is stored low byte first: bytes 0x34 0x01 give 308.
    const size_t length = word[0] | (word[1] << 8);
    const size_t take = std::min(length, kSendDataBufferSize);
    if (int rc = file_.ReadAt(readPos_ + 2, buffer, take, got); rc != 0) return rc;
    if (got < take) return ecReadPastEnd;
    // The position moves by the stored length, not by what was read, so the next call finds the
    // next length word even after a row was cut.
    readPos_ += 2 + static_cast<int64_t>(length);
    dataCount += static_cast<int32_t>(length) + 2;
    size_t filled = take;
    // The clamp keeps the zero padding inside the caller's 4096-byte buffer, whatever minimum is
    // asked for.
    const size_t min = std::clamp(minBytes, 0, static_cast<int>(kSendDataBufferSize));
    if (filled < min) {
      std::memset(buffer + filled, 0, min - filled);
      filled = min;
    }
    bytesRead = static_cast<int32_t>(filled);
    return 0;
  }
  // A page of 10000 bytes comes out as 4096, 4096 and 1808 bytes, then 0.
  const size_t take = static_cast<size_t>(std::min<int64_t>(left, kSendDataBufferSize));
  if (int rc = file_.ReadAt(readPos_, buffer, take, got); rc != 0) return rc;
  if (got < take) return ecReadPastEnd;
  readPos_ += static_cast<int64_t>(take);
  dataCount += static_cast<int32_t>(take);
  bytesRead = static_cast<int32_t>(take);
  return 0;
}

}  // namespace ov::faxengine
