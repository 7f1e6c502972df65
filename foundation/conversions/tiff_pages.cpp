/*
 * Moves TIFF pages between files and TiffPage objects through libtiff. ReadPage and WritePage do
 * the work for one page; around them stand whole-file routines, which load, change and replace a
 * list of pages, and a reader and a writer that hold one page at a time. The writer needs Open,
 * then Add for the pages, then Commit, which puts the temporary file in place. FirstPageTag parses
 * the file's bytes itself. Public names are Windows-1252 and pass through Native once, except in
 * WriteTiffPagesUtf8.
 */
#include "foundation/conversions/tiff_pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/file_io.h"
#include "platform/text.h"

namespace ov::foundation {
namespace {

// Bounds for damaged or hostile files: one page's pixels, and the pages of a file.
constexpr size_t kMaxPageBytes = size_t{256} << 20;
// Also ends the walk through a very long directory chain: LoadNative fails on a file with more
// pages, and PageCount stops counting at this number.
constexpr size_t kMaxPages = 10000;

// A non-zero result tells libtiff that the message is dealt with, so its global handlers stay out
// of it.
int Quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// For a file opened for writing, TIFFClose also writes out what is still pending, so the moment of
// closing matters.
struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// Opens with libtiff's messages silenced and its allocations bounded.
TiffPtr OpenTiff(const std::string& nativeName, const char* mode) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(opts, &Quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, &Quiet, nullptr);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(kMaxPageBytes));
  TIFF* tif = TIFFOpenExt(nativeName.c_str(), mode, opts);
  TIFFOpenOptionsFree(opts);
  return TiffPtr(tif);
}

// The accepted depths are those where a pixel either stays inside one byte or fills whole bytes,
// which PixelRows::Copy depends on. Three 8-bit samples (24) pass, three 1-bit samples (3) do not.
bool SupportedDepth(size_t bitsPerPixel) {
  return bitsPerPixel == 1 || bitsPerPixel == 2 || bitsPerPixel == 4 ||
         (bitsPerPixel % 8 == 0 && bitsPerPixel > 0 && bitsPerPixel <= 64);
}

bool ReadPage(TIFF* tif, TiffPage& page) {
  // Tiled files cannot be read with the scanline calls used below.
  if (TIFFIsTiled(tif)) return false;
  uint32_t width = 0, height = 0;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height)) return false;
  if (width == 0 || height == 0) return false;
  page.Width = width;
  page.Height = height;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &page.BitsPerSample);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &page.SamplesPerPixel);
  // Without the tag the sample count decides: three or more samples read as RGB, fewer as
  // white-is-zero.
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &page.Photometric))
    page.Photometric = page.SamplesPerPixel >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISWHITE;
  if (page.Photometric == PHOTOMETRIC_YCBCR) return false;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &page.Compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &page.FillOrder);
  uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  // With a single sample both planar layouts store the same rows, so only pages with several
  // samples are turned away.
  if (planar != PLANARCONFIG_CONTIG && page.SamplesPerPixel > 1) return false;
  TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &page.ResolutionUnit);
  // Zero stands for an unknown resolution: WritePage then leaves out the resolution tags, and
  // EvenOutResolution leaves the page alone.
  if (!TIFFGetField(tif, TIFFTAG_XRESOLUTION, &page.XResolution)) page.XResolution = 0;
  if (!TIFFGetField(tif, TIFFTAG_YRESOLUTION, &page.YResolution)) page.YResolution = 0;
  if (!SupportedDepth(page.BitsPerPixel())) return false;
  if (page.Photometric == PHOTOMETRIC_PALETTE) {
    // Keeps the table size 1 << BitsPerSample at 65536 entries or fewer per colour.
    if (page.BitsPerSample > 16) return false;
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) return false;
    const size_t n = size_t{1} << page.BitsPerSample;
    // libtiff owns the three arrays and reuses them with the next directory, so the entries are
    // copied.
    page.ColorMap.assign(red, red + n);
    page.ColorMap.insert(page.ColorMap.end(), green, green + n);
    page.ColorMap.insert(page.ColorMap.end(), blue, blue + n);
  }
  const size_t rowBytes = page.RowBytes();
  // Dividing the limit avoids an overflow in rowBytes * height. A 1728 pixel 1-bit row takes 216
  // bytes; at 2200 rows the limit per row is 122016, so the page passes.
  if (rowBytes == 0 || rowBytes > kMaxPageBytes / height) return false;
  // TIFFReadScanline fills a row of libtiff's own size, so that size must equal the row size of
  // the buffer or rows would overrun each other.
  if (static_cast<uint64_t>(TIFFScanlineSize64(tif)) != rowBytes) return false;
  page.Pixels.assign(rowBytes * height, 0);
  for (uint32_t row = 0; row < height; ++row)
    if (TIFFReadScanline(tif, page.Pixels.data() + row * rowBytes, row, 0) < 0) return false;
  return true;
}

// After a false result `pages` may still hold the pages read before the failure; callers must not
// use them.
bool LoadNative(const std::string& name, std::vector<TiffPage>& pages) {
  pages.clear();
  TiffPtr tif = OpenTiff(name, "r");
  if (!tif) return false;
  do {
    if (pages.size() >= kMaxPages) return false;
    TiffPage page;
    if (!ReadPage(tif.get(), page)) return false;
    pages.push_back(std::move(page));
    // Asking for the last directory first tells a normal end from a broken chain, since
    // TIFFReadDirectory returns 0 for both.
    if (TIFFLastDirectory(tif.get())) return true;
  } while (TIFFReadDirectory(tif.get()));
  return false;  // a further page is named but cannot be read
}

bool WritePage(TIFF* tif, const TiffPage& page, uint16_t index, uint16_t count) {
  if (!SupportedDepth(page.BitsPerPixel()) || page.Width == 0 || page.Height == 0) return false;
  // The row loop below copies without further checks, so the buffer must match the page's
  // dimensions exactly.
  if (page.Pixels.size() != page.RowBytes() * page.Height) return false;
  if (!TIFFIsCODECConfigured(page.Compression)) return false;
  const bool ccitt = page.Compression == COMPRESSION_CCITTRLE || page.Compression == COMPRESSION_CCITTFAX3 ||
                     page.Compression == COMPRESSION_CCITTFAX4 || page.Compression == COMPRESSION_CCITTRLEW;
  // The CCITT codecs encode 1-bit pixels only; a gray or colour page needs another compression
  // before it gets here.
  if (ccitt && page.BitsPerPixel() != 1) return false;
  TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.Width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.Height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, page.BitsPerSample);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, page.SamplesPerPixel);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, page.Photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  if (TIFFSetField(tif, TIFFTAG_COMPRESSION, page.Compression) != 1) return false;
  TIFFSetField(tif, TIFFTAG_FILLORDER, page.FillOrder);
  if (page.XResolution > 0 && page.YResolution > 0) {
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, page.XResolution);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, page.YResolution);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, page.ResolutionUnit);
  }
  // The page index counts from 0, the total is the number of pages.
  TIFFSetField(tif, TIFFTAG_PAGENUMBER, index, count);
  const uint16_t baseSamples = page.Photometric == PHOTOMETRIC_RGB ? 3 : 1;
  // TIFF wants samples beyond those of the colour model declared. An RGB page with 4 samples gets
  // one entry here, marked unspecified, whatever the source file called it.
  if (page.SamplesPerPixel > baseSamples) {
    std::vector<uint16_t> extra(page.SamplesPerPixel - baseSamples, EXTRASAMPLE_UNSPECIFIED);
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(extra.size()), extra.data());
  }
  if (page.Photometric == PHOTOMETRIC_PALETTE) {
    const size_t n = size_t{1} << page.BitsPerSample;
    // The map is three runs of n entries: a 4-bit page has n = 16 and needs 48.
    if (page.ColorMap.size() != 3 * n) return false;
    TIFFSetField(tif, TIFFTAG_COLORMAP, page.ColorMap.data(), page.ColorMap.data() + n, page.ColorMap.data() + 2 * n);
  }
  // Fax pages go into a single strip. The default size for the others is worked out from the row
  // size, so the width and depth tags must be set before this.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, ccitt ? page.Height : TIFFDefaultStripSize(tif, 0));
  const size_t rowBytes = page.RowBytes();
  std::vector<uint8_t> row(rowBytes);  // libtiff may change the row it encodes
  for (uint32_t r = 0; r < page.Height; ++r) {
    std::copy_n(page.Pixels.data() + r * rowBytes, rowBytes, row.data());
    if (TIFFWriteScanline(tif, row.data(), r, 0) < 0) return false;
  }
  // Finishes this page's directory and leaves the handle ready for the tags of the next page.
  return TIFFWriteDirectory(tif) == 1;
}

bool WriteNative(const std::string& name, const std::vector<TiffPage>& pages) {
  // The page number tag is 16 bits wide, which bounds the count.
  if (pages.empty() || pages.size() > 0xFFFF) return false;
  bool ok = true;
  {
    TiffPtr tif = OpenTiff(name, "w");
    if (!tif) return false;
    const auto count = static_cast<uint16_t>(pages.size());
    for (uint16_t i = 0; ok && i < count; ++i) ok = WritePage(tif.get(), pages[i], i, count);
    // TIFFClose returns no result, so flushing here is what brings a late write error, such as a
    // full disk, back to the caller.
    if (ok) ok = TIFFFlush(tif.get()) == 1;
  }
  // The inner block has closed the handle by now, so nothing is written to the name after it is
  // removed.
  if (!ok) ::unlink(name.c_str());
  return ok;
}

// The target must exist, because its mode is carried over to the new file; mkstemp creates files
// that only the owner can use. The temporary file lies in the same folder so that rename stays
// within one file system and swaps the file in one step.
bool ReplaceNative(const std::string& name, const std::vector<TiffPage>& pages) {
  struct stat original {};
  if (::stat(name.c_str(), &original) != 0) return false;
  const size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : name.substr(0, slash);
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string temp = folder + "/." + base + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  ::fchmod(fd, original.st_mode & 07777);
  ::close(fd);
  if (!WriteNative(temp, pages) || ::rename(temp.c_str(), name.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// Call it once per name: converting a name that is UTF-8 already would garble its non-ASCII
// characters.
std::string Native(std::string_view file) { return platform::Cp1252ToUtf8(file); }

// Pixel access for the packed rows of a page.
class PixelRows {
 public:
  // The stored row size is that of the source page; Copy takes the target's row size separately,
  // as resampling and rotation change it.
  explicit PixelRows(const TiffPage& page) : bits_(page.BitsPerPixel()), rowBytes_(page.RowBytes()) {}

  void Copy(const uint8_t* from, size_t fromRow, size_t fromX, uint8_t* to, size_t toRowBytes, size_t toRow,
            size_t toX) const {
    if (bits_ >= 8) {
      const size_t bytes = bits_ / 8;
      std::copy_n(from + fromRow * rowBytes_ + fromX * bytes, bytes, to + toRow * toRowBytes + toX * bytes);
      return;
    }
    const size_t fromBit = fromX * bits_, toBit = toX * bits_;
    const unsigned mask = (1u << bits_) - 1;
    // Shifts the pixel down to the lowest bits. At 4 bits, fromX = 3 starts at bit 12: byte 1,
    // shift 8 - 4 - 4 = 0, the low half of the byte.
    const unsigned value = (from[fromRow * rowBytes_ + fromBit / 8] >> (8 - bits_ - fromBit % 8)) & mask;
    uint8_t& target = to[toRow * toRowBytes + toBit / 8];
    const unsigned shift = 8 - static_cast<unsigned>(bits_) - static_cast<unsigned>(toBit % 8);
    // Clears the pixel's old bits before setting the new ones and leaves its neighbours in the
    // same byte alone.
    target = static_cast<uint8_t>((target & ~(mask << shift)) | (value << shift));
  }

 private:
  size_t bits_;
  size_t rowBytes_;
};

// The page resampled (nearest pixel) along its coarser direction so that
// both resolutions are the finer one.
bool EvenOutResolution(TiffPage& page) {
  // Equal or unknown resolutions need no work and count as success.
  if (page.XResolution <= 0 || page.YResolution <= 0 || page.XResolution == page.YResolution) return true;
  TiffPage out = page;
  const bool taller = page.YResolution < page.XResolution;
  // A 200 x 100 dpi page of 1100 rows gets the factor 2 and grows to 2200 rows; its width stays.
  const double factor = taller ? page.XResolution / page.YResolution : page.YResolution / page.XResolution;
  const double newSize = std::round((taller ? page.Height : page.Width) * factor);
  // Keeps the conversion to uint32_t in range when the resolutions are extreme.
  if (newSize < 1 || newSize > 1e6) return false;
  if (taller) {
    out.Height = static_cast<uint32_t>(newSize);
    out.YResolution = page.XResolution;
  } else {
    out.Width = static_cast<uint32_t>(newSize);
    out.XResolution = page.YResolution;
  }
  const size_t outRowBytes = out.RowBytes();
  if (outRowBytes > kMaxPageBytes / out.Height) return false;
  out.Pixels.assign(outRowBytes * out.Height, 0);
  const PixelRows rows(page);
  for (uint32_t y = 0; y < out.Height; ++y) {
    // Widening to size_t first keeps the product from overflowing 32 bits. Row 2199 of 2200 maps
    // to 2199 * 1100 / 2200 = 1099, the last source row, so the index stays inside the page.
    const size_t fromY = taller ? size_t{y} * page.Height / out.Height : y;
    for (uint32_t x = 0; x < out.Width; ++x) {
      const size_t fromX = taller ? x : size_t{x} * page.Width / out.Width;
      rows.Copy(page.Pixels.data(), fromY, fromX, out.Pixels.data(), outRowBytes, y, x);
    }
  }
  page = std::move(out);
  return true;
}

// A temporary name beside `name`, the file made with `name`'s mode (0666
// less the umask when `name` does not exist); empty on failure.
std::string TempBeside(const std::string& name) {
  const size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : name.substr(0, slash);
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string temp = folder + "/." + base + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return {};
  struct stat original {};
  if (::stat(name.c_str(), &original) == 0) {
    ::fchmod(fd, original.st_mode & 07777);
  } else {
    ::fchmod(fd, static_cast<mode_t>(platform::NewFileMode()));
  }
  ::close(fd);
  return temp;
}

}  // namespace

// The first directory is read here byte by byte, since libtiff fills in
// defaults (an absent compression reads as none).
bool FirstPageTag(std::string_view file, uint32_t tag, uint16_t& value) {
  const int fd = ::open(Native(file).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto read = [fd](uint64_t offset, void* to, size_t n) {
    // A short read counts as a failure, so a truncated file ends the search instead of giving
    // half-filled values.
    return ::pread(fd, to, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
  };
  uint8_t head[16];
  bool found = false;
  if (read(0, head, 8) && (std::memcmp(head, "II", 2) == 0 || std::memcmp(head, "MM", 2) == 0)) {
    const bool big = head[0] == 'M';
    auto num = [big](const uint8_t* p, size_t n) {
      uint64_t v = 0;
      // Gathers the bytes from the least significant up. In an "MM" file the bytes 01 03 give
      // 0x0103 = 259, in an "II" file 03 01 do.
      for (size_t i = 0; i < n; ++i) v |= uint64_t{p[big ? n - 1 - i : i]} << (8 * i);
      return v;
    };
    const uint64_t version = num(head + 2, 2);
    const bool bigTiff = version == 43;
    // Stays 0 for an unknown version number or a failed read, and the tag then counts as absent.
    uint64_t ifd = 0;
    if (version == 42) ifd = num(head + 4, 4);
    if (bigTiff && read(8, head + 8, 8)) ifd = num(head + 8, 8);
    // BigTIFF widens the entry count, each entry and the value field inside it; the offsets below
    // follow from these three sizes.
    const size_t countBytes = bigTiff ? 8 : 2, entryBytes = bigTiff ? 20 : 12, inlineBytes = bigTiff ? 8 : 4;
    uint8_t countBuf[8];
    if (ifd != 0 && read(ifd, countBuf, countBytes)) {
      // Bounds the loop when a damaged file claims a huge number of entries.
      const uint64_t count = std::min<uint64_t>(num(countBuf, countBytes), 4096);
      uint8_t entry[20];
      for (uint64_t i = 0; i < count && !found; ++i) {
        if (!read(ifd + countBytes + i * entryBytes, entry, entryBytes)) break;
        if (num(entry, 2) != tag) continue;
        const uint64_t type = num(entry + 2, 2);
        const size_t size = type == 3 ? 2 : type == 4 ? 4 : type == 16 ? 8 : 0;  // SHORT, LONG, LONG8
        const uint64_t n = num(entry + 4, bigTiff ? 8 : 4);
        // A value type other than these three, or an empty value, ends the search with the tag
        // reported as absent.
        if (size == 0 || n == 0) break;
        uint8_t v[8];
        // Values that fit lie in the entry itself, others at the offset it holds. A classic entry
        // has 4 bytes, so two SHORTs are inline and three are not. Just the first value is
        // returned.
        if (n <= inlineBytes / size) {
          std::memcpy(v, entry + 4 + (bigTiff ? 8 : 4), size);
        } else if (!read(num(entry + 4 + (bigTiff ? 8 : 4), inlineBytes), v, size)) {
          break;
        }
        // A LONG or LONG8 value is cut to its low 16 bits.
        value = static_cast<uint16_t>(num(v, size));
        found = true;
      }
    }
  }
  ::close(fd);
  return found;
}

// `started` records that the directory read at opening has been used; `done` makes the end, or a
// failed page, final until the next Open.
struct TiffPageReader::State {
  TiffPtr tif;
  bool started = false;
  bool done = false;
};

// The constructors and destructors are defined in this file because unique_ptr needs the complete
// State type to delete it.
TiffPageReader::TiffPageReader() = default;
TiffPageReader::~TiffPageReader() = default;

bool TiffPageReader::Open(std::string_view file) {
  state_ = std::make_unique<State>();
  state_->tif = OpenTiff(Native(file), "r");
  // Without a state the other methods return 0 or false, so a failed Open needs no special care
  // from the caller.
  if (!state_->tif) state_.reset();
  return state_ != nullptr;
}

int TiffPageReader::PageCount() {
  if (!state_) return 0;
  // The walk leaves the current directory as it was, so PageCount can be called between two calls
  // of Next.
  const tdir_t n = TIFFNumberOfDirectories(state_->tif.get());
  return n > kMaxPages ? static_cast<int>(kMaxPages) : static_cast<int>(n);
}

bool TiffPageReader::Next(TiffPage& page) {
  if (!state_ || state_->done) return false;
  // Opening the file has already read the first directory, so the first call must not step forward
  // or it would skip a page.
  if (state_->started && (TIFFLastDirectory(state_->tif.get()) || !TIFFReadDirectory(state_->tif.get()))) {
    state_->done = true;
    return false;
  }
  state_->started = true;
  // ReadPage fills a colour map for palette pages only; without the reset a later page would keep
  // the one from before.
  page = TiffPage{};
  if (!ReadPage(state_->tif.get(), page)) {
    state_->done = true;
    return false;
  }
  return true;
}

struct TiffPageWriter::State {
  std::string name, temp;
  TiffPtr tif;
  uint16_t count = 0;
  uint16_t written = 0;
  bool failed = false;
  // Closes the TIFF before removing its file. This is how an uncommitted or failed writer cleans
  // up, also when Open is called again.
  ~State() {
    tif.reset();
    if (!temp.empty()) ::unlink(temp.c_str());
  }
};

TiffPageWriter::TiffPageWriter() = default;
TiffPageWriter::~TiffPageWriter() = default;

bool TiffPageWriter::Open(std::string_view file, uint16_t pageCount) {
  state_ = std::make_unique<State>();
  state_->name = Native(file);
  state_->count = pageCount;
  state_->temp = TempBeside(state_->name);
  if (!state_->temp.empty()) state_->tif = OpenTiff(state_->temp, "w");
  // Dropping the state also removes a temporary file that was created but could not be opened as a
  // TIFF.
  if (!state_->tif) state_.reset();
  return state_ != nullptr;
}

bool TiffPageWriter::Add(const TiffPage& page) {
  if (!state_ || state_->failed || state_->written == 0xFFFF) return false;
  // One failed page spoils the whole file: further Add calls and Commit then return false.
  state_->failed = !WritePage(state_->tif.get(), page, state_->written, std::max(state_->count, state_->written));
  if (!state_->failed) ++state_->written;
  return !state_->failed;
}

bool TiffPageWriter::Commit() {
  if (!state_ || state_->failed || state_->written == 0) return false;
  // The order matters: flush to learn of write errors, close so that the file is complete, then
  // rename.
  const bool flushed = TIFFFlush(state_->tif.get()) == 1;
  state_->tif.reset();
  if (!flushed || ::rename(state_->temp.c_str(), state_->name.c_str()) != 0) return false;
  // The name now belongs to the target, so it is cleared before the state's destructor would
  // unlink it.
  state_->temp.clear();
  state_.reset();
  return true;
}

bool LoadTiffPages(std::string_view file, std::vector<TiffPage>& pages) { return LoadNative(Native(file), pages); }

// Writes straight to the name: an existing file is truncated at once and removed on failure.
// ReplaceTiffPages is the one for changing a file that must survive a failed save.
bool WriteTiffPages(std::string_view file, const std::vector<TiffPage>& pages) {
  return WriteNative(Native(file), pages);
}

bool WriteTiffPagesUtf8(const std::string& file, const std::vector<TiffPage>& pages) {
  return WriteNative(file, pages);
}

bool ReplaceTiffPages(std::string_view file, const std::vector<TiffPage>& pages) {
  return ReplaceNative(Native(file), pages);
}

TiffPage RotatedPage90(const TiffPage& page) {
  TiffPage out = page;
  out.Width = page.Height;
  out.Height = page.Width;
  out.XResolution = page.YResolution;
  out.YResolution = page.XResolution;
  // Taken after the swap, because the row size follows from the new width. A page 3 wide and 2
  // high becomes 2 wide and 3 high, and its top left pixel comes from row 0, column 2.
  const size_t outRowBytes = out.RowBytes();
  out.Pixels.assign(outRowBytes * out.Height, 0);
  const PixelRows rows(page);
  // Counter-clockwise: the right-hand column becomes the top row.
  for (uint32_t y = 0; y < out.Height; ++y)
    for (uint32_t x = 0; x < out.Width; ++x)
      rows.Copy(page.Pixels.data(), x, page.Width - 1 - y, out.Pixels.data(), outRowBytes, y, x);
  return out;
}

// Reads the two size tags and no pixels, so it also answers for layouts that ReadPage refuses. A
// square page is not landscape.
bool IsLandscapeTiff(std::string_view file) {
  TiffPtr tif = OpenTiff(Native(file), "r");
  if (!tif) return false;
  uint32_t width = 0, height = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height))
    return false;
  return height < width;
}

bool RotatePages90(std::string_view file) {
  std::vector<TiffPage> pages;
  if (!LoadTiffPages(file, pages)) return false;
  // The pages change in memory only; the file is touched once they have all been turned.
  for (TiffPage& page : pages) page = RotatedPage90(page);
  return ReplaceTiffPages(file, pages);
}

void SetPagesDpi(std::string_view file, int dpiX, int dpiY, bool adjust) {
  std::vector<TiffPage> pages;
  if (dpiX <= 0 || dpiY <= 0 || !LoadTiffPages(file, pages)) return;
  for (TiffPage& page : pages) {
    // Must come before the new values are set, as it works from the page's old resolutions.
    // Returning here skips the save, so no page of the file changes.
    if (adjust && !EvenOutResolution(page)) return;
    page.XResolution = static_cast<float>(dpiX);
    page.YResolution = static_cast<float>(dpiY);
    page.ResolutionUnit = RESUNIT_INCH;
  }
  ReplaceTiffPages(file, pages);
}

}  // namespace ov::foundation
