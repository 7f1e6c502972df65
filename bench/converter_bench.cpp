// Whole-file conversions side by side with libtiff doing the same work, on
// the wall clock, both sides reading and writing files in one temporary
// folder (the page cache):
// - a 1728 x 2200 PackBits TIFF page into a one-dimensionally coded fax
//   file (ours: the TIFF reader and the converter writing an OVX file;
//   libtiff: TIFFReadEncodedStrip, then TIFFWriteEncodedStrip into a Group 3
//   TIFF file);
// - the resolution rewrite of a two-page normal file into fine (ours:
//   ReencodeOvxHighResolution on a fresh copy, the copy made untimed;
//   libtiff: a two-page Group 3 TIFF of the same rows decoded, every row
//   doubled and coded into a temporary Group 3 TIFF file, which is flushed
//   and renamed over the output, the folder flushed: the durable replace
//   that ours makes too).
// Each side allocates its buffers per run, as ours does. Interleaved runs,
// medians of 15; the ratio is our speed over libtiff's. First of all, the
// peak resident memory of a rewrite of a 20-page file over what the process
// held before it (one page bitmap of the doubled rows alone would be some
// 950 KB).
#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "faxengine/components/fx_fax_converter.h"
#include "faxengine/image/fax_converter.h"
#include "faxengine/image/fax_unpacker.h"
#include "faxengine/image/image_readers.h"
#include "faxengine/image/ovx_file.h"
#include "tests/support/fax_pages.h"
#include "tests/support/libtiff_g3.h"

namespace {

using ov::bench::ResetPeakMemory;
using ov::bench::StatusKb;

using namespace ov::faxengine;
using ov::test::Raster;

constexpr int kWidth = 1728;
constexpr int kRows = 2200;

std::string MakeFolder() {
  std::string t = std::filesystem::temp_directory_path().string() + "/ovconvbench-XXXXXX";
  if (mkdtemp(t.data()) == nullptr) std::abort();
  return t;
}

void SetG3Tags(TIFF* tif, int rows, bool fine) {
  ov::test::SetG3Tags(tif, kWidth, rows);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, 204.0f);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, fine ? 196.0f : 98.0f);
}

void WritePackBitsPage(const std::string& name, const Raster& page) {
  TIFF* tif = TIFFOpen(name.c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(kWidth));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(kRows));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 64u);
  for (int y = 0; y < kRows; ++y) TIFFWriteScanline(tif, const_cast<uint8_t*>(page[size_t(y)].data()), uint32_t(y), 0);
  TIFFClose(tif);
}

// libtiff: every strip of the PackBits page read, then one Group 3 strip written.
void LibtiffTiffToG3(const std::string& in, const std::string& out) {
  std::vector<uint8_t> raster(static_cast<size_t>(kRows) * kWidth / 8);
  TIFF* src = TIFFOpen(in.c_str(), "r");
  if (!src) std::abort();
  uint8_t* at = raster.data();
  for (tstrip_t s = 0; s < TIFFNumberOfStrips(src); ++s) {
    const tmsize_t got = TIFFReadEncodedStrip(src, s, at, -1);
    if (got < 0) std::abort();
    at += got;
  }
  TIFFClose(src);
  TIFF* dst = TIFFOpen(out.c_str(), "w");
  SetG3Tags(dst, kRows, true);
  TIFFWriteEncodedStrip(dst, 0, raster.data(), static_cast<tmsize_t>(raster.size()));
  TIFFClose(dst);
}

// The rows of page 1 of an OVX file.
Raster OvxRows(const std::string& file) {
  Raster rows;
  std::unique_ptr<TUnpackerData> s;
  CreateUnpackerState(s, nullptr, [&](TUnpackerData&, int flags, const uint8_t* row, int length, int) {
    if (flags == 0) rows.emplace_back(row, row + (length ? length : 0));
    if (flags == 0 && length == 0) rows.back().assign(kWidth / 8, 0);
    return 0;
  });
  s->OptionBits = 0;
  if (DecodeOvxPage(*s, file, 1) != 0) std::abort();
  return rows;
}

// libtiff: each page of a normal Group 3 TIFF decoded, its rows doubled and
// coded into a fine one.
void LibtiffRewrite(const std::string& in, const std::string& out) {
  std::vector<uint8_t> page, doubled;
  TIFF* src = TIFFOpen(in.c_str(), "r");
  TIFF* dst = TIFFOpen(out.c_str(), "w");
  if (!src || !dst) std::abort();
  const size_t rowBytes = kWidth / 8;
  do {
    uint32_t rows = 0;
    TIFFGetField(src, TIFFTAG_IMAGELENGTH, &rows);
    page.resize(rows * rowBytes);
    if (TIFFReadEncodedStrip(src, 0, page.data(), static_cast<tmsize_t>(page.size())) < 0) std::abort();
    doubled.resize(2 * page.size());
    for (uint32_t y = 0; y < rows; ++y) {
      std::memcpy(doubled.data() + 2 * y * rowBytes, page.data() + y * rowBytes, rowBytes);
      std::memcpy(doubled.data() + (2 * y + 1) * rowBytes, page.data() + y * rowBytes, rowBytes);
    }
    SetG3Tags(dst, static_cast<int>(2 * rows), true);
    TIFFWriteEncodedStrip(dst, 0, doubled.data(), static_cast<tmsize_t>(doubled.size()));
    TIFFWriteDirectory(dst);
  } while (TIFFReadDirectory(src));
  TIFFClose(src);
  TIFFClose(dst);
}

void FlushFile(const std::string& name, int flags) {
  const int fd = ::open(name.c_str(), flags | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) std::abort();
  ::close(fd);
}

}  // namespace

int main() {
  TIFFSetWarningHandler(nullptr);
  const std::string dir = MakeFolder();
  const Raster page = ov::test::TextLikePage(kWidth, kRows, 1);
  const std::string tiff = dir + "/page.tif";
  WritePackBitsPage(tiff, page);
  const std::string one = dir + "/one.ovx", two = dir + "/two.ovx", work = dir + "/work.ovx";
  {
    TFxFaxConverter c;
    c.SetInputDocumentType(TFaxInputDocumentType::idTiff);
    c.SetOptions(0);
    c.SetDocumentFile(tiff);
    c.SetOutFileName(one);
    c.ConvertToFile();
    if (JoinOvxFiles({one, one}, two) != 0) std::abort();
  }

  // First, while the heap holds little: what a rewrite adds.
  const std::string twenty = dir + "/twenty.ovx";
  if (JoinOvxFiles(std::vector<std::string>(20, one), twenty) != 0) std::abort();
  {
    TFxFaxConverter c;
    c.SetOptions(0);
    const bool reset = ResetPeakMemory();
    const long before = StatusKb("VmRSS");
    c.ReencodeOvxHighResolution(twenty);
    const long peak = StatusKb("VmHWM");
    std::printf("rewrite of 20 normal pages: peak resident %ld KB, %ld KB over the %ld KB before%s\n", peak,
                peak - before, before, reset ? "" : " (the peak could not be reset: process peak)");
  }



  const auto convert = ov::bench::TimePair(
      [&] {
        auto engine = CreateTiffReader();
        SetConverterMargins(*engine, 0, 0);
        SetConverterFine(*engine, true);
        ClearConverterFlags(*engine, coYield);
        if (ConvertFaxFile(*engine, tiff, dir + "/page.ovx") != 0) std::abort();
      },
      [&] { LibtiffTiffToG3(tiff, dir + "/page-g3.tif"); });
  ov::bench::PrintPair("PackBits TIFF page to a fax file", convert, "libtiff");

  // Two normal pages: ours as an OVX file, libtiff's as a Group 3 TIFF of the same rows.
  const Raster normal = OvxRows(one);
  const std::string normalTiff = dir + "/two.tif";
  {
    TIFF* t = TIFFOpen(normalTiff.c_str(), "w");
    std::vector<uint8_t> rows;
    for (const auto& r : normal) rows.insert(rows.end(), r.begin(), r.end());
    for (int p = 0; p < 2; ++p) {
      SetG3Tags(t, static_cast<int>(normal.size()), false);
      TIFFWriteEncodedStrip(t, 0, rows.data(), static_cast<tmsize_t>(rows.size()));
      TIFFWriteDirectory(t);
    }
    TIFFClose(t);
  }
  const auto rewrite = ov::bench::TimePair(
      [&] {
        TFxFaxConverter c;
        c.SetOptions(0);
        c.ReencodeOvxHighResolution(work);
      },
      [&] {
        LibtiffRewrite(normalTiff, dir + "/fine.tmp");
        FlushFile(dir + "/fine.tmp", O_RDONLY);
        if (::rename((dir + "/fine.tmp").c_str(), (dir + "/fine.tif").c_str()) != 0) std::abort();
        FlushFile(dir, O_RDONLY | O_DIRECTORY);
      },
      15,
      [&] { std::filesystem::copy_file(two, work, std::filesystem::copy_options::overwrite_existing); });
  ov::bench::PrintPair("two normal pages rewritten as fine", rewrite, "libtiff");
  std::printf("  (%zu rows a normal page)\n", normal.size());

  std::filesystem::remove_all(dir);
  return 0;
}
