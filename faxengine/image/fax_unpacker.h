// The unpacker engine: decodes one page of an OVX file into raster rows.
//
// Rows go to an output procedure, or into a 1-bit bitmap (DecodePageToBitmap).
// On the way a normal-resolution page can have every row delivered twice or
// halved in width, long runs of blank rows can be shortened, and the finished
// bitmap can be stretched. Undecodable data is never an error: invalid codes
// are counted, rows of the wrong width and runs that overflow a row are
// dropped. A page ends at three EOLs in a row, at the end of its data (form
// A), or when ufAbort is set. Use: CreateUnpackerState, set flags and
// procedures, then DecodeOvxPage or DecodePageToBitmap per page.
//
// One state serves one thread; the file is open only inside DecodeOvxPage,
// unless the caller passes one it opened.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "faxengine/image/mono_bitmap.h"
#include "faxengine/image/ovx_file.h"
#include "faxengine/image/t4_coding.h"

namespace ov::faxengine {

// Option bits (OptionBits).
inline constexpr uint16_t ufYield = 1;         // let one message through every 16 rows
inline constexpr uint16_t ufDoubleHeight = 2;  // deliver each row of a normal page twice
inline constexpr uint16_t ufHalfWidth = 4;     // halve each row of a normal page
inline constexpr uint16_t ufAbort = 8;         // stop after the current byte

// Flags of a delivery to the output procedure.
inline constexpr int kRowData = 0;
inline constexpr int kRowStart = 1;
inline constexpr int kRowEnd = 2;

struct TUnpackerData;
// Receives (state, flags, row, length in bytes, page); a length of 0 is a blank
// row. Returns 0 or a negative code, which ends the page.
using TUnpackRowProc = std::function<int(TUnpackerData&, int, const uint8_t*, int, int)>;
// Receives (state, row, length in bytes, count, page): `count` rows alike.
// Returns 0 or a negative code, which ends the page.
using TUnpackRowRunProc = std::function<int(TUnpackerData&, const uint8_t*, int, int, int)>;
// (state, file name, page, bytes unpacked, bytes to unpack).
using TUnpackStatusProc = std::function<void(TUnpackerData&, const std::string&, int, int, int)>;
// Lets one message of the calling thread through: 0, or -1003 when it was a
// quit message (which the procedure posts again).
using TUnpackYieldProc = std::function<int(TUnpackerData&)>;

struct TUnpackerData {
  int32_t RowByte = 0;  // length of the row being decoded: whole bytes ...
  int32_t RowBit = 0;   // ... and extra bits
  int32_t PageNum = 0;
  int32_t LinesOut = 0;  // rows handled on this page, held and emitted blank rows included
  uint16_t OptionBits = ufYield | ufDoubleHeight;
  int32_t InvalidCodes = 0;  // since the state was created
  int32_t WhitespaceFrom = 0;  // a run of at least From blank rows becomes To rows
  int32_t WhitespaceTo = 0;
  int32_t HeldBlankRows = 0;
  int32_t BytesToUnpack = 0;
  int32_t BytesUnpacked = 0;
  TDecodeTree WhiteCodes{};
  TDecodeTree BlackCodes{};
  std::array<uint8_t, 528> RowBuffer{};  // 512 used; runs may spill a little past
  std::array<uint8_t, 512> BlankRowBuffer{};
  std::array<uint8_t, 4096> ReadBuffer{};
  TOvxFileHeader InHeader{};
  TOvxPageHeader InPageHeader{};
  TUnpackRowProc RowSink;
  // When set, blank rows in a row that would be passed on unchanged (no
  // progress, yield, abort, compression, inversion or scaling due) come here
  // together instead of to RowSink one by one.
  TUnpackRowRunProc RowRunSink;
  TUnpackStatusProc ProgressProc;
  TUnpackYieldProc MessagePump;  // none: nothing to let through
  void* Owner = nullptr;

  // The bitmap builder.
  int32_t BmLines = 0;
  int32_t BmWidthBytes = 0;
  std::vector<uint8_t> BmMemory;  // BmBlocks blocks of 1024 rows of BmSlotBytes
  int32_t BmBlocks = 0;
  int32_t BmSlotBytes = 256;
  int32_t HorizMult = 1;
  int32_t HorizDiv = 1;
  int32_t VertMult = 1;
  int32_t VertDiv = 1;
  int32_t BmWidth = 0;
  int32_t BmHeight = 0;
  std::unique_ptr<MonoBitmap> BmHandle;
  TUnpackRowProc SavedRowSink;
  bool InvertRows = false;  // invert each row before delivery
};

// A new state with both decoding trees built; -8 when memory runs out.
int CreateUnpackerState(std::unique_ptr<TUnpackerData>& state, void* owner, TUnpackRowProc rowSink);

// ufDoubleHeight and ufHalfWidth exclude each other: setting one clears the
// other, and a request that holds both is ignored.
void SetUnpackerFlags(TUnpackerData& state, uint16_t bits);
void ClearUnpackerFlags(TUnpackerData& state, uint16_t bits);
bool UnpackerFlagsSet(const TUnpackerData& state, uint16_t bits);
void SetUnpackerStatusProc(TUnpackerData& state, TUnpackStatusProc proc);
// -1002 when from is below to, or from is 0 and to is not; (0, 0) is off.
int SetBlankRowCompression(TUnpackerData& state, int from, int to);
// Stretch factors of the bitmap; a factor below 1 counts as 1.
void SetUnpackerScaling(TUnpackerData& state, int horizMult, int horizDiv, int vertMult, int vertDiv);

// Decodes page `page` (0 counts as 1) and passes its rows to RowSink.
// -2 empty name; negated errno; -8001 not an OVX file, page above PageCount,
// or page data that ends inside the file's end; -1003 from MessagePump; any
// error of RowSink.
int DecodeOvxPage(TUnpackerData& state, const std::string& fileName, int page);
// The same on a file already open (FileName names it in the status
// reports); pages decoded in order cost one pass over the file.
int DecodeOvxPage(TUnpackerData& state, OvxInputFile& file, const std::string& fileName, int page);
// The same on a page already in memory: its header and the `size` bytes of
// its data (at most ImgLength of them when that is set).
int DecodeOvxPageData(TUnpackerData& state, const TOvxPageHeader& header, const uint8_t* data, size_t size, int page);

// Decodes a page into a new bitmap of the ink's width (in even bytes) and the
// rows delivered, stretched by the scaling factors; with `invert`, 1 bits
// are white. A page without rows gives no bitmap and width and height 0.
// -8 out of memory, -8005 when the bitmap cannot be made, and the errors of
// DecodeOvxPage; on an error no bitmap is returned.
int DecodePageToBitmap(TUnpackerData& state, const std::string& fileName, int page, bool invert,
                       int& width, int& height, std::unique_ptr<MonoBitmap>& bitmap);
int DecodePageToBitmap(TUnpackerData& state, OvxInputFile& file, const std::string& fileName, int page,
                       bool invert, int& width, int& height, std::unique_ptr<MonoBitmap>& bitmap);

}  // namespace ov::faxengine
