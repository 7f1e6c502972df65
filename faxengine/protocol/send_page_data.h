// What the sending engine puts on the line for a page: the page data read
// from the outgoing OVX file, the header line drawn over the top of every
// page, fill, and the end-of-page codes, with the byte rules the modem needs.
//
//   - Every data byte DLE (0x10) goes out twice, so the modem never takes page
//     data for a command; DLE ETX, DLE ',' and DLE '.' end a page.
//   - A coded row is never shorter than the session's minimum bytes per row
//     (the remote's minimum scan-line time at the line speed): shorter rows
//     get zero bytes after their last code, which T.4 reads as fill.
//   - Rows of length-prefixed pages are sent one by one and padded; pages of
//     one coded stream (received faxes) go out in blocks, unpadded.
//
// The send state machine calls these with the session's output (the port's
// dispatcher); tests use a byte vector. Nothing here blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "faxengine/image/ovx_file.h"
#include "faxengine/image/t4_coding.h"

namespace ov::faxengine {

inline constexpr uint8_t kDle = 16;
inline constexpr uint8_t kEtx = 3;
inline constexpr size_t kSendDataBufferSize = 4096;  // one block of page data, one coded row
inline constexpr size_t kSendZeroBufferSize = 8192;  // the most fill or padding put at once
inline constexpr int kHeaderBlankRows = 8;           // blank rows above the header text
inline constexpr int kClass20EndOfLines = 6;         // end-of-line codes ending a class 2.0 page

// The end-of-line code with fill that ends a class 2.0 page: eleven zero
// bytes, then 01.
inline constexpr std::array<uint8_t, 12> kFillEndOfLine{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};

// Where page bytes go. Put returns 0 or the output's (negative) error code;
// Used is what still waits in the output buffer.
class TPageOutput {
 public:
  virtual ~TPageOutput() = default;
  virtual int32_t Put(const uint8_t* data, uint32_t count) = 0;
  virtual uint32_t Used() = 0;
};

// Puts the bytes with every DLE doubled, in pieces of at most 8192 bytes.
int32_t PutPageData(TPageOutput& out, const uint8_t* data, size_t count);
// Puts `count` zero bytes, at most 8192.
int32_t PutZeros(TPageOutput& out, size_t count);
// PutPageData, then zero bytes up to `minBytes` when the row is shorter;
// `dataCount` grows by the larger of the two.
int32_t PutPageRow(TPageOutput& out, const uint8_t* row, size_t count, int minBytes, int32_t& dataCount);
// `n` white rows: the coded white row of the page width, then minBytes - 5
// zero bytes when minBytes is at least 7.
int32_t SendBlankRows(TPageOutput& out, int n, int minBytes, bool wide = false);
// `n` end-of-line codes with fill, each followed by minBytes - 11 zero bytes
// when minBytes is at least 13.
int32_t SendEndOfLines(TPageOutput& out, int n, int minBytes);
// Zero bytes until the output holds `level` bytes (at most 8192 at once;
// nothing when it already holds that much).
int32_t TopUpFill(TPageOutput& out, uint32_t level);

// Draws raster row `row` (1 to the font's rows) of the header text into a
// cleared raster of at least kSendDataBufferSize bytes.
using THeaderRowDrawer = std::function<void(int row, uint8_t* raster)>;

// The header line at the top of a page: eight blank rows; then, when `rows`
// is above 0, fill up to `bufferMinimum`, the text's rows drawn by `draw`,
// each coded with `coder` (its RowWidth and LeftMargin) and padded to
// minBytes; and fill up to `bufferMinimum` again. `dataCount` counts the rows.
int32_t SendPageHeader(TPageOutput& out, TRowCoder& coder, int rows, const THeaderRowDrawer& draw, int minBytes,
                       uint32_t bufferMinimum, bool wide, int32_t& dataCount);

// The outgoing fax file of a send session: the OVX file, the page being sent
// and the read position in its data.
class TSendFaxFile {
 public:
  // A name without an extension (no dot after the last path delimiter) gets
  // "." and `ext` (or `ext` in lower case when only that file exists). 0, the
  // negated I/O error, or -8001 when the file is no OVX file (it is closed
  // again).
  int Open(const std::string& name, std::string_view ext);
  void Close();
  bool IsOpen() const { return open_; }
  // The name as opened, extension included.
  const std::string& FileName() const { return name_; }
  int PageCount() const { return open_ ? file_.Header().PageCount : 0; }

  // Goes to page `page` (from 1): -100 for 0 or a page above the count,
  // -8001 when the walk leaves the file, else 0.
  int LocatePage(int page);
  // Reads the located page's 16-byte header; the page's data starts after it.
  int ReadPageHeader();
  const TOvxPageHeader& PageHeader() const { return pageHeader_; }
  bool Fine() const { return (pageHeader_.PageFlags & pfFine) != 0; }
  bool Wide() const { return (pageHeader_.PageFlags & pfWide) != 0; }
  bool LineLengths() const { return (pageHeader_.PageFlags & pfRowLengths) != 0; }
  uint32_t PageSize() const { return pageHeader_.ImgLength; }

  // Reads the next block of the page into `buffer` (kSendDataBufferSize
  // bytes): with row lengths one row (a longer row is cut to the buffer and
  // the rest skipped), padded with zero bytes to `minBytes`, and `dataCount`
  // grows by the row's length plus 2; without, up to 4096 bytes of what is
  // left of the page, and `dataCount` grows by that. `bytesRead` is what the
  // buffer holds. -100 when the file ends inside the page.
  int ReadBlock(uint8_t* buffer, int minBytes, int32_t& dataCount, int32_t& bytesRead);

 private:
  OvxInputFile file_;
  bool open_ = false;
  std::string name_;
  int64_t pageOffset_ = 0;  // the located page's header
  int64_t readPos_ = 0;     // next byte of page data
  TOvxPageHeader pageHeader_{};
};

}  // namespace ov::faxengine
