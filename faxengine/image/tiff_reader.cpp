// The TIFF reader: the first image of a bilevel TIFF file, row by row.
//
// libtiff reads the header, the directory and the strips through our own
// file procedures, which note when a read runs out of file: a failure after
// that is -161, any other failure or unaccepted tag -8002. Accepted: one
// sample of one bit, no compression or PackBits, a width from 1 to the fax
// row width. libtiff's messages go nowhere, and its allocations are capped.
#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "faxengine/base/fx_errors.h"
#include "faxengine/image/image_readers.h"
#include "platform/file_io.h"

namespace ov::faxengine {

namespace {

// Reads a bilevel image through libtiff and delivers it as rows in which 1 is black and the bits
// past the image width are 0. OpenTiff does the checking and fixes the row geometry that
// ReadTiffRow then relies on for its buffer sizes. The reader data is also the handle given to the
// file procedures, so position, descriptor and the end-of-file flag are shared between them and
// the row code. Failure turns that flag into the error code.
constexpr tmsize_t kMaxTiffAllocation = tmsize_t{64} << 20;

// Owns both the descriptor and the libtiff handle; the destructor releases them, so dropping the
// reader data without a close leaks nothing.
struct TTiffReaderData : TConverterReaderData {
  int Fd = -1;
  int64_t Position = 0;
  bool RanOutOfFile = false;
  TIFF* Tiff = nullptr;
  uint32_t ImageWidth = 0;
  uint32_t ImageLength = 0;
  int BytesPerRow = 0;
  uint8_t LastByteMask = 0xFF;  // the valid bits of a row's last byte
  uint16_t Photometric = 0;
  uint32_t Row = 0;             // next row, from 0
  std::vector<uint8_t> Scanline;

  ~TTiffReaderData() override { Close(); }
  // Lets the same data serve another file. LastByteMask and Photometric are not cleared because
  // OpenTiff sets them before a row can be read.
  void Reset() {
    Close();
    Position = 0;
    RanOutOfFile = false;
    ImageWidth = ImageLength = Row = 0;
    BytesPerRow = 0;
    Scanline.clear();
  }
  // TIFFClose goes first, while the descriptor its file procedures use is still open. The reset to
  // nullptr and -1 makes repeated calls harmless.
  void Close() {
    if (Tiff != nullptr) TIFFClose(Tiff);
    Tiff = nullptr;
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
  }
};

TTiffReaderData& Data(TFaxConverterData& state) { return static_cast<TTiffReaderData&>(*state.ReaderData); }

// File procedures of libtiff over our descriptor.
tmsize_t TiffRead(thandle_t h, void* buffer, tmsize_t size) {
  auto* r = static_cast<TTiffReaderData*>(h);
  if (size <= 0) return 0;
  const platform::IoResult got = platform::ReadFull(r->Fd, buffer, size_t(size), r->Position);
  const auto done = tmsize_t(got.Count);
  r->Position += done;
  // Any short count sets the flag, and it stays set until Reset, so a later libtiff failure can
  // still be traced to it.
  if (done < size) r->RanOutOfFile = true;
  return done;
}
tmsize_t TiffWrite(thandle_t, void*, tmsize_t) { return 0; }
toff_t TiffSeek(thandle_t h, toff_t offset, int whence) {
  auto* r = static_cast<TTiffReaderData*>(h);
  int64_t base = 0;
  if (whence == SEEK_CUR) base = r->Position;
  if (whence == SEEK_END) {
    const off_t end = ::lseek(r->Fd, 0, SEEK_END);
    if (end < 0) return toff_t(-1);
    base = end;
  }
  // Position is the file pointer libtiff sees; lseek serves only to find the end. Offsets arrive
  // unsigned, and the cast restores negative ones: -20 from position 100 gives 80.
  r->Position = base + int64_t(offset);
  return toff_t(r->Position);
}
// Reports success without closing, since Close() owns the descriptor and would otherwise close it
// twice.
int TiffCloseProc(thandle_t) { return 0; }
toff_t TiffSize(thandle_t h) {
  const off_t end = ::lseek(static_cast<TTiffReaderData*>(h)->Fd, 0, SEEK_END);
  return end < 0 ? 0 : toff_t(end);
}
// Returning 0 refuses memory mapping, which the "m" in the open mode also turns off. File data
// thus comes through TiffRead, where running out of file is noticed.
int TiffMap(thandle_t, void**, toff_t*) { return 0; }
void TiffUnmap(thandle_t, void*, toff_t) {}
// A nonzero result tells libtiff the message is handled, so its global handlers are not called.
int TiffQuiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

int Failure(const TTiffReaderData& r) { return r.RanOutOfFile ? ecTiffReadPastEnd : ecBadGraphicsFormat; }

int OpenTiff(TFaxConverterData& state, const std::string& fileName) {
  TTiffReaderData& r = Data(state);
  r.Reset();
  r.Fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (r.Fd < 0) return -errno;
  auto fail = [&](int rc) {
    r.Close();
    return rc;
  };
  char order[2] = {};
  // The byte-order mark is checked ahead of libtiff, so a file shorter than two bytes gets the
  // past-end code. Position must return to 0 afterwards because libtiff reads the header itself.
  if (TiffRead(&r, order, 2) < 2) return fail(ecTiffReadPastEnd);
  if (!(order[0] == 'I' && order[1] == 'I') && !(order[0] == 'M' && order[1] == 'M')) return fail(ecBadGraphicsFormat);
  r.Position = 0;

  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return fail(ecOutOfMemory);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxTiffAllocation);
  TIFFOpenOptionsSetErrorHandlerExtR(options, TiffQuiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, TiffQuiet, nullptr);
  r.Tiff = TIFFClientOpenExt(fileName.c_str(), "rm", &r, TiffRead, TiffWrite, TiffSeek, TiffCloseProc, TiffSize,
                             TiffMap, TiffUnmap, options);
  TIFFOpenOptionsFree(options);
  if (r.Tiff == nullptr) return fail(Failure(r));

  uint16_t bits = 1, samples = 1, compression = COMPRESSION_NONE, planar = PLANARCONFIG_CONTIG;
  uint32_t width = 0, length = 0;
  TIFFGetFieldDefaulted(r.Tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(r.Tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(r.Tiff, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(r.Tiff, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetField(r.Tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(r.Tiff, TIFFTAG_IMAGELENGTH, &length);
  // A missing photometric tag counts as white = 0, so such rows are not inverted.
  if (!TIFFGetField(r.Tiff, TIFFTAG_PHOTOMETRIC, &r.Photometric)) r.Photometric = PHOTOMETRIC_MINISWHITE;
  if (bits != 1 || samples != 1 || planar != PLANARCONFIG_CONTIG) return fail(ecBadGraphicsFormat);
  if (compression != COMPRESSION_NONE && compression != COMPRESSION_PACKBITS) return fail(ecBadGraphicsFormat);
  if (width == 0 || length == 0 || TIFFNumberOfStrips(r.Tiff) == 0) return fail(ecBadGraphicsFormat);
  if (width > uint32_t(state.Coder.RowWidth)) return fail(ecBadGraphicsFormat);

  r.ImageWidth = width;
  r.ImageLength = length;
  r.BytesPerRow = int((width + 7) / 8);
  // For a width of 1001 a row takes 126 bytes and the last one holds a single pixel: 0xFF << 7,
  // cut to a byte, is 0x80.
  r.LastByteMask = width % 8 == 0 ? uint8_t{0xFF} : uint8_t(0xFF << (8 - width % 8));
  const tmsize_t scanline = TIFFScanlineSize(r.Tiff);
  // The lower bound keeps the copy of BytesPerRow bytes in ReadTiffRow inside Scanline; the upper
  // bound limits a scanline to the raster buffer's size.
  if (scanline < r.BytesPerRow || scanline > tmsize_t(kRasterBufferSize)) return fail(ecBadGraphicsFormat);
  r.Scanline.assign(size_t(scanline), 0);
  state.InputTotal = int32_t(std::min<int64_t>(int64_t{r.BytesPerRow} * length, INT32_MAX));
  PlaceFileImage(state, int(width));
  return 0;
}

int ReadTiffRow(TFaxConverterData& state, uint8_t* raster, int& length, bool& endOfPage, bool& morePages) {
  TTiffReaderData& r = Data(state);
  morePages = false;  // only the first image is read
  // A closed or never opened file also ends the page here instead of reaching libtiff.
  if (r.Tiff == nullptr || r.Row >= r.ImageLength) {
    endOfPage = true;
    return 0;
  }
  endOfPage = false;
  // Rows are requested in ascending order, as PackBits strips decode sequentially. Row advances
  // only after a successful read.
  if (TIFFReadScanline(r.Tiff, r.Scanline.data(), r.Row) < 0) return Failure(r);
  ++r.Row;
  std::memcpy(raster, r.Scanline.data(), size_t(r.BytesPerRow));
  if (r.Photometric != PHOTOMETRIC_MINISWHITE) {
    for (int i = 0; i < r.BytesPerRow; ++i) raster[i] = uint8_t(~raster[i]);
  }
  // Must follow the inversion, which turns zero padding bits into ones that would print as black
  // pixels beyond the image's right edge.
  raster[r.BytesPerRow - 1] &= r.LastByteMask;
  // Adding in 64 bits and capping at INT32_MAX keeps the progress count from wrapping, in step
  // with InputTotal.
  state.InputDone = int32_t(std::min<int64_t>(int64_t{state.InputDone} + r.BytesPerRow, INT32_MAX));
  ShiftRasterRight(raster, r.BytesPerRow, state.CentreShift);
  length = r.BytesPerRow;
  return 0;
}

void CloseTiff(TFaxConverterData& state) { Data(state).Close(); }

}  // namespace

std::unique_ptr<TFaxConverterData> CreateTiffReader() {
  return CreateConverterState(std::make_unique<TTiffReaderData>(), ReadTiffRow, OpenTiff, CloseTiff, "TIF");
}

}  // namespace ov::faxengine
