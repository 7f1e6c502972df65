// The converter engine: turns a document into an OVX file.
//
// One state record drives one conversion. A reader, plugged in through three
// procedures (open, read a row, close) and its own data block, delivers the
// document as raster rows (1 bit per pixel, pixel 0 in the most significant
// bit, 1 = black); the engine codes each row (t4_coding.h) and hands it to an
// output procedure, which for ConvertFaxFile writes the OVX file page by page.
// The readers are the text readers (text_reader.h) and the image readers
// (image_readers.h); the converter component adds rows from its own events.
//
// Use: a reader initialiser (CreateTextReader, CreateTiffReader, ...) makes the
// state; set options, margins, resolution, width and station ID; then
// ConvertFaxFile. Everything runs on the calling thread; letting a message
// through (coYield) may run other code of that thread, which must not touch
// the same state. No allocation happens per row.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "faxengine/image/mono_bitmap.h"
#include "faxengine/image/ovx_file.h"
#include "faxengine/image/t4_coding.h"

namespace ov::faxengine {

class TFxBaseComponent;
struct RgbBitmap;

// Option bits (OptionBits), the same values as the component's options.
inline constexpr uint16_t coDoubleWidth = 1;  // image readers may code every pixel twice as wide
inline constexpr uint16_t coHalfHeight = 2;   // image readers may drop every second row
inline constexpr uint16_t coCenterImage = 4;  // image readers centre a narrower image
inline constexpr uint16_t coYield = 8;        // let one message through per page
inline constexpr uint16_t coYieldOften = 16;  // with coYield, also every sixteenth row
inline constexpr uint16_t kDefaultConverterOptions = coDoubleWidth | coCenterImage | coYield;

inline constexpr int32_t kDefaultLeftMargin = 50;
inline constexpr size_t kRasterBufferSize = 4096;

// Status flags.
inline constexpr int kStatusStart = 1;
inline constexpr int kStatusRow = 0;
inline constexpr int kStatusEnd = 2;

// A reader's own data block; each reader derives its own.
struct TConverterReaderData {
  virtual ~TConverterReaderData() = default;
};

// The bitmap an in-memory conversion starts from: none, a 1-bit bitmap whose
// 1 bits are white, or a colour bitmap. The caller keeps it alive.
using TBitmapRef = std::variant<std::monostate, const MonoBitmap*, const RgbBitmap*>;

struct TFaxConverterData;

// All results are 0 or a negative engine code.
// Fills `raster` with the next row of the page, or sets `endOfPage` instead
// (the buffer is then not coded), with `morePages` when another page follows.
using TReadRowProc =
    std::function<int(TFaxConverterData&, uint8_t* raster, int& length, bool& endOfPage, bool& morePages)>;
using TOpenInputProc = std::function<int(TFaxConverterData&, const std::string& fileName)>;
using TCloseInputProc = std::function<void(TFaxConverterData&)>;
// Flag 1 at the start, 0 after every row (the end-of-page report included),
// 2 at the end. True asks to abort.
using TConvertStatusProc = std::function<bool(TFaxConverterData&, int flag, int32_t done, int32_t total)>;
// Receives each coded row, and at the end of each page a call with
// `endOfPage` set and no data.
using TCodedRowProc =
    std::function<int(TFaxConverterData&, const uint8_t* data, int length, bool endOfPage, bool morePages)>;

struct TFaxConverterData {
  bool FineRes = false;       // pages get pfFine
  bool SkipEvenRows = false;  // code only rows 1, 3, 5 ... (set by image readers)
  uint16_t OptionBits = kDefaultConverterOptions;
  // The coded row and the coder's settings: RowWidth, LeftMargin and
  // WidenRuns (set by image readers).
  TRowCoder Coder;
  int32_t TopMargin = 0;  // blank rows at the top of every page
  int32_t PageNo = 0;     // page being converted, from 1
  int32_t RowNo = 0;      // row-procedure calls on this page, from 1
  int32_t CentreShift = 0;  // bytes an image reader moves a row right
  std::unique_ptr<TConverterReaderData> ReaderData;
  TFxBaseComponent* Owner = nullptr;
  int32_t InputDone = 0;   // input bytes consumed so far
  int32_t InputTotal = 0;  // input bytes in all
  // The reader fills it; longer than any row, and zero beyond what readers
  // write, so the coder may look one pixel past the row.
  std::array<uint8_t, kRasterBufferSize> RasterRow{};
  TReadRowProc ReadRowProc;
  TOpenInputProc OpenProc;    // may be empty
  TCloseInputProc CloseProc;  // may be empty
  TConvertStatusProc StatusProc;  // may be empty: nothing is reported
  std::string DefaultExt;   // given to an input name without extension
  std::string InFileName;   // the input name used
  std::string OutFileName;  // the output name used
  std::string StationID;    // at most 20 characters; SenderID of the output
  OvxRowWriter OutputFile;
  TBitmapRef SourceBitmap;  // the bitmap an in-memory reader copies
};

// A new state with the defaults (options 13, width 1728, left margin 50, top
// margin 0) and the reader's procedures and data.
std::unique_ptr<TFaxConverterData> CreateConverterState(std::unique_ptr<TConverterReaderData> readerData,
                                                        TReadRowProc readRow, TOpenInputProc open,
                                                        TCloseInputProc close, std::string defaultExt);

void SetConverterOwner(TFaxConverterData& state, TFxBaseComponent* owner);
void SetConverterFlags(TFaxConverterData& state, uint16_t bits);    // ORs bits in
void ClearConverterFlags(TFaxConverterData& state, uint16_t bits);  // ANDs bits out
void SetConverterMargins(TFaxConverterData& state, int32_t left, int32_t top);
void SetConverterFine(TFaxConverterData& state, bool fine);
// Code 2 gives 2048 pixels, any other 1728.
void SetConverterWidth(TFaxConverterData& state, int code);
void SetConverterStationID(TFaxConverterData& state, std::string_view id);
// An empty procedure changes nothing.
void SetConverterStatusProc(TFaxConverterData& state, TConvertStatusProc proc);

// Converts the whole input into an OVX file. An output name without
// extension gets ".OVX"; an empty one is the input's folder and base name
// with ".OVX". On any failure the output file is deleted.
int ConvertFaxFile(TFaxConverterData& state, const std::string& inName, const std::string& outName);
// The conversion loop with any output procedure: -8003 when the status
// procedure asks to abort, -1003 for a quit message while letting messages
// through, and every error of the reader and the output.
int ConvertRows(TFaxConverterData& state, const std::string& inName, const TCodedRowProc& output);
// The output procedure of ConvertFaxFile: rows and page ends into the open
// OutputFile.
int WriteRowToOvx(TFaxConverterData& state, const uint8_t* data, int length, bool endOfPage, bool morePages);

// Placement helper of the readers: moves the first `bytes` bytes of the raster
// right by `shift` bytes, clearing the bytes left behind; nothing is moved
// past the end of the raster buffer.
void ShiftRasterRight(uint8_t* raster, int bytes, int shift);

}  // namespace ov::faxengine
