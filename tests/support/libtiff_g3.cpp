// In-memory TIFF files for libtiff's Group 3 codec: a TIFF is written to and
// read from a byte vector through libtiff's client I/O hooks.
#include "tests/support/libtiff_g3.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>

namespace ov::test {
namespace {

using MemFile = MemoryTiff;

// Reads from `pos` and clamps at the end of the vector, so a short count or 0 tells libtiff the
// data ran out. With 10 bytes, pos 8 and size 4 it copies 2 bytes and leaves pos at 10.
tsize_t MemRead(thandle_t h, tdata_t buf, tsize_t size) {
  auto* f = static_cast<MemFile*>(h);
  const toff_t left = f->pos < f->bytes.size() ? f->bytes.size() - f->pos : 0;
  const toff_t n = std::min<toff_t>(left, static_cast<toff_t>(size));
  std::memcpy(buf, f->bytes.data() + f->pos, n);
  f->pos += n;
  return static_cast<tsize_t>(n);
}

tsize_t MemWrite(thandle_t h, tdata_t buf, tsize_t size) {
  auto* f = static_cast<MemFile*>(h);
  const toff_t end = f->pos + static_cast<toff_t>(size);
  // A seek may have left `pos` beyond the end; resize then fills the gap with zeros. With 8 bytes,
  // pos 12 and size 4 the vector grows to 16 and bytes 8 to 11 are zero.
  if (end > f->bytes.size()) f->bytes.resize(end);
  std::memcpy(f->bytes.data() + f->pos, buf, static_cast<size_t>(size));
  f->pos = end;
  return size;
}

// `toff_t` is unsigned, so a backward move arrives as a huge value and comes out right through
// wrap-around. The result is not clamped; MemRead and MemWrite deal with a position past the end.
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemFile*>(h);
  if (whence == SEEK_SET) f->pos = off;
  if (whence == SEEK_CUR) f->pos += off;
  if (whence == SEEK_END) f->pos = f->bytes.size() + off;
  return f->pos;
}

// Nothing to release: the MemoryTiff belongs to the caller, and its bytes must outlive TIFFClose
// so that the file can be opened again.
int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<MemFile*>(h)->bytes.size(); }
// Returning 0 makes libtiff fall back to the read and seek hooks.
int NoMap(thandle_t, tdata_t*, toff_t*) { return 0; }
// Lends libtiff the vector's own buffer, so `bytes` must not be resized while the file is open
// this way.
int MemMap(thandle_t h, tdata_t* base, toff_t* size) {
  auto* f = static_cast<MemFile*>(h);
  *base = f->bytes.data();
  *size = f->bytes.size();
  return 1;
}
void MemUnmap(thandle_t, tdata_t, toff_t) {}

TIFF* Open(MemFile& f, const char* mode) { return OpenMemoryTiff(f, mode, false); }

}  // namespace

TIFF* OpenMemoryTiff(MemoryTiff& f, const char* mode, bool mapped) {
  // This setting holds for the whole process, not just for this file.
  TIFFSetWarningHandler(nullptr);
  // Rewinds, so that a file just written can be reopened for reading with the same object.
  f.pos = 0;
  return TIFFClientOpen("memory", mode, &f, MemRead, MemWrite, MemSeek, MemClose, MemSize, mapped ? MemMap : NoMap,
                        MemUnmap);
}

void SetG3Tags(TIFF* tif, int width, int rows) {
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(rows));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  // One strip holds the whole page, which is why the callers touch strip 0 only.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(rows));
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
  // Must come before the next two tags: libtiff knows the Group 3 tags only once this codec is
  // chosen.
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
  TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_FILLBITS);
  TIFFSetField(tif, TIFFTAG_FAXMODE, FAXMODE_CLASSIC);  // end the data with RTC, as a modem sends it
}

std::vector<uint8_t> LibtiffG3Encode(const Raster& rows, int width) {
  MemFile f;
  TIFF* tif = Open(f, "w");
  if (!tif) return {};
  SetG3Tags(tif, width, static_cast<int>(rows.size()));
  bool ok = true;
  // Width 1728 gives 216 bytes. The division drops a remainder, so the width should be a multiple
  // of 8, and each row needs at least this many bytes.
  std::vector<uint8_t> line(static_cast<size_t>(width / 8));
  for (size_t y = 0; y < rows.size() && ok; ++y) {
    std::copy_n(rows[y].begin(), line.size(), line.begin());
    ok = TIFFWriteScanline(tif, line.data(), static_cast<uint32_t>(y), 0) == 1;
  }
  // Closing writes out the coded strip and the directory; only then can the file be reopened to
  // fetch the strip undecoded.
  TIFFClose(tif);
  if (!ok) return {};
  tif = Open(f, "r");
  if (!tif) return {};
  std::vector<uint8_t> raw(static_cast<size_t>(TIFFRawStripSize(tif, 0)));
  const tsize_t n = TIFFReadRawStrip(tif, 0, raw.data(), static_cast<tsize_t>(raw.size()));
  TIFFClose(tif);
  if (n < 0) return {};
  raw.resize(static_cast<size_t>(n));
  return raw;
}

bool LibtiffG3Decode(const std::vector<uint8_t>& data, int width, int rows, Raster& out) {
  MemFile f;
  TIFF* tif = Open(f, "w");
  if (!tif) return false;
  SetG3Tags(tif, width, rows);
  std::vector<uint8_t> copy(data);
  const bool written = TIFFWriteRawStrip(tif, 0, copy.data(), static_cast<tsize_t>(copy.size())) >= 0;
  TIFFClose(tif);
  if (!written) return false;
  tif = Open(f, "r");
  if (!tif) return false;
  bool ok = true;
  // Rows start as zeros (white), and those after the first failed row stay that way.
  out.assign(static_cast<size_t>(rows), std::vector<uint8_t>(static_cast<size_t>(width / 8)));
  for (int y = 0; y < rows && ok; ++y) ok = TIFFReadScanline(tif, out[static_cast<size_t>(y)].data(), static_cast<uint32_t>(y), 0) == 1;
  TIFFClose(tif);
  return ok;
}

}  // namespace ov::test
