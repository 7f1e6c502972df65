// OVX to TIFF conversion of long files, side by side with libtiff doing the
// same work, on the wall clock, in one temporary folder (the page cache):
// 3,000 and 6,000 fine pages of 1728 x 40 coded rows each.
// - ours: TOVXManager::ConvertOvxToTif, the OVX file into an LZW TIFF file;
// - libtiff: the same pages in a Group 3 TIFF file, each page's strip
//   decoded by TIFFReadEncodedStrip and written by TIFFWriteEncodedStrip
//   into an LZW TIFF file.
// Then, for the scale, the unpacking of every page in one pass
// (UnpackPages, as the conversion does) beside the unpacking of each page on
// its own (UnpackPageToBitmap, which walks the file from page 1 every time,
// as the conversion did): twice the pages take twice the time of one pass
// and four times that of the page-by-page walks. Interleaved runs, medians
// of 3; the ratio is our speed over the other side's.
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "faxengine/components/fx_fax_unpacker.h"
#include "faxengine/image/ovx_file.h"
#include "faxengine/image/t4_coding.h"
#include "foundation/conversions/ovx_manager.h"
#include "tests/support/libtiff_g3.h"

namespace {

using namespace ov::faxengine;
using ov::test::Raster;

constexpr int kWidth = 1728;
constexpr int kRows = 40;

std::string MakeFolder() {
  std::string t = std::filesystem::temp_directory_path().string() + "/ovtiffbench-XXXXXX";
  if (mkdtemp(t.data()) == nullptr) std::abort();
  return t;
}

// A page of text-like bars, different on every page.
Raster PageRaster(int page) {
  Raster rows(kRows, std::vector<uint8_t>(kWidth / 8, 0));
  for (int y = 0; y < kRows; ++y)
    if (y % 8 < 5)
      for (int x = (page * 7 + y) % 40; x < kWidth / 8 - 8; x += 23) rows[size_t(y)][size_t(x)] = 0x7E;
  return rows;
}

void WriteOvx(const std::string& path, int pages) {
  OvxRowWriter w;
  if (w.WriteOvxHeader(path) != 0) std::abort();
  TRowCoder coder;
  std::vector<uint8_t> raster(4096, 0);
  for (int p = 1; p <= pages; ++p) {
    for (const auto& row : PageRaster(p)) {
      std::copy(row.begin(), row.end(), raster.begin());
      CodeRasterRow(coder, raster.data());
      if (w.WriteRow(pfFine, coder.CodedRow.data(), size_t(coder.CodeByte)) != 0) std::abort();
    }
    if (w.EndPage(pfFine) != 0) std::abort();
  }
  if (w.CloseOvxOutput("BENCH") != 0) std::abort();
}

void WriteG3Tiff(const std::string& path, int pages) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  for (int p = 1; p <= pages; ++p) {
    const std::vector<uint8_t> strip = ov::test::LibtiffG3Encode(PageRaster(p), kWidth);
    ov::test::SetG3Tags(tif, kWidth, kRows);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 204.0f);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 196.0f);
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFWriteRawStrip(tif, 0, const_cast<uint8_t*>(strip.data()), tmsize_t(strip.size()));
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
}

// Every page of the Group 3 file decoded and written as an LZW page.
void LibtiffConvert(const std::string& from, const std::string& to) {
  TIFF* in = TIFFOpen(from.c_str(), "r");
  TIFF* out = TIFFOpen(to.c_str(), "w");
  std::vector<uint8_t> rows(size_t(kWidth / 8) * kRows);
  do {
    if (TIFFReadEncodedStrip(in, 0, rows.data(), tmsize_t(rows.size())) < 0) std::abort();
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, uint32_t(kWidth));
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, uint32_t(kRows));
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, uint32_t(kRows));
    TIFFSetField(out, TIFFTAG_XRESOLUTION, 200.0f);
    TIFFSetField(out, TIFFTAG_YRESOLUTION, 200.0f);
    TIFFSetField(out, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(out, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFWriteEncodedStrip(out, 0, rows.data(), tmsize_t(rows.size()));
    TIFFWriteDirectory(out);
  } while (TIFFReadDirectory(in));
  TIFFClose(out);
  TIFFClose(in);
}

void Ours(const std::string& from, const std::string& to) {
  std::string error;
  if (!ov::foundation::TOVXManager::ConvertOvxToTif(from, to, error)) {
    std::fprintf(stderr, "conversion failed: %s\n", error.c_str());
    std::abort();
  }
}

void OnePass(const std::string& from) {
  TFxFaxUnpacker u;
  u.SetOptions(0);
  u.SetInFileName(from);
  u.UnpackPages([](int, std::unique_ptr<MonoBitmap> bitmap, const std::exception* error) {
    if (error || bitmap == nullptr) std::abort();
    return true;
  });
}

// Each page unpacked on its own.
void PageByPage(const std::string& from) {
  TFxFaxUnpacker u;
  u.SetOptions(0);
  u.SetInFileName(from);
  const int pages = u.GetPageCount();
  for (int p = 1; p <= pages; ++p)
    if (u.UnpackPageToBitmap(p) == nullptr) std::abort();
}

}  // namespace

int main() {
  TIFFSetWarningHandler(nullptr);
  const std::string folder = MakeFolder();
  for (const int pages : {3000, 6000}) {
    const std::string ovx = folder + "/in.ovx", g3 = folder + "/in.tif", ours = folder + "/ours.tif",
                      theirs = folder + "/theirs.tif";
    WriteOvx(ovx, pages);
    WriteG3Tiff(g3, pages);
    char what[64];
    std::snprintf(what, sizeof what, "%d pages to TIFF", pages);
    ov::bench::PrintPair(what, ov::bench::TimePair([&] { Ours(ovx, ours); }, [&] { LibtiffConvert(g3, theirs); }, 3),
                         "libtiff");
    std::snprintf(what, sizeof what, "%d pages unpacked in one pass", pages);
    ov::bench::PrintPair(what, ov::bench::TimePair([&] { OnePass(ovx); }, [&] { PageByPage(ovx); }, 3), "by page");
  }
  std::filesystem::remove_all(folder);
  return 0;
}
