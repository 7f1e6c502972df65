// Whole-page conversions into OVX files, side by side with libtiff doing the
// same work: a 1728 x 2200 PackBits TIFF page read and coded in one
// dimension (ours: the TIFF reader and the converter writing an OVX file;
// libtiff: TIFFReadScanline and its Group 3 coder into an in-memory TIFF),
// a 60-line text page, and the resolution rewrite of a two-page normal
// file. Files live in a temporary folder (the page cache); the goal is that
// our TIFF conversion is not slower than libtiff's (ratio at least 1.0).
#include <benchmark/benchmark.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "faxengine/image/fax_converter.h"
#include "faxengine/components/fx_fax_converter.h"
#include "faxengine/image/image_readers.h"
#include "faxengine/image/text_reader.h"
#include "tests/support/fax_pages.h"
#include "tests/support/libtiff_g3.h"

namespace {

using namespace ov::faxengine;
using ov::test::Raster;

constexpr int kWidth = 1728;
constexpr int kRows = 2200;

const std::string& Folder() {
  static const std::string folder = [] {
    std::string t = std::filesystem::temp_directory_path().string() + "/ovconvbench-XXXXXX";
    if (mkdtemp(t.data()) == nullptr) std::abort();
    return t;
  }();
  return folder;
}

const Raster& Page() {
  static const Raster page = ov::test::TextLikePage(kWidth, kRows, 1);
  return page;
}

const std::string& TiffFile() {
  static const std::string file = [] {
    const std::string name = Folder() + "/page.tif";
    TIFF* tif = TIFFOpen(name.c_str(), "w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(kWidth));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(kRows));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 64u);
    for (int y = 0; y < kRows; ++y) TIFFWriteScanline(tif, const_cast<uint8_t*>(Page()[size_t(y)].data()), uint32_t(y), 0);
    TIFFClose(tif);
    return name;
  }();
  return file;
}

void BM_OursTiffToOvx(benchmark::State& state) {
  const std::string out = Folder() + "/page.ovx";
  for (auto _ : state) {
    auto engine = CreateTiffReader();
    SetConverterMargins(*engine, 0, 0);
    SetConverterFine(*engine, true);
    ClearConverterFlags(*engine, coYield);
    if (ConvertFaxFile(*engine, TiffFile(), out) != 0) state.SkipWithError("conversion failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_OursTiffToOvx)->Unit(benchmark::kMillisecond);

void BM_LibtiffTiffToG3(benchmark::State& state) {
  for (auto _ : state) {
    TIFF* tif = TIFFOpen(TiffFile().c_str(), "r");
    Raster rows(kRows, std::vector<uint8_t>(kWidth / 8));
    for (int y = 0; y < kRows; ++y) TIFFReadScanline(tif, rows[size_t(y)].data(), uint32_t(y));
    TIFFClose(tif);
    benchmark::DoNotOptimize(ov::test::LibtiffG3Encode(rows, kWidth));
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_LibtiffTiffToG3)->Unit(benchmark::kMillisecond);

void BM_TextPage(benchmark::State& state) {
  const std::string in = Folder() + "/memo.txt";
  if (FILE* f = std::fopen(in.c_str(), "wb")) {
    for (int i = 0; i < 60; ++i) std::fprintf(f, "Line %02d of a memo, with text that runs to the right edge of the row.\r\n", i);
    std::fclose(f);
  }
  for (auto _ : state) {
    auto engine = CreateTextReader();
    LoadFaxFont(*engine, "", kStandardFontBytes, true);
    ClearConverterFlags(*engine, coYield);
    if (ConvertFaxFile(*engine, in, Folder() + "/memo.ovx") != 0) state.SkipWithError("conversion failed");
  }
}
BENCHMARK(BM_TextPage)->Unit(benchmark::kMillisecond);

void BM_RewriteTwoPages(benchmark::State& state) {
  const std::string source = Folder() + "/two.ovx", work = Folder() + "/work.ovx";
  {
    TFxFaxConverter c;
    c.SetInputDocumentType(TFaxInputDocumentType::idTiff);
    c.SetOptions(0);
    c.SetDocumentFile(TiffFile());
    c.SetOutFileName(Folder() + "/one.ovx");
    c.ConvertToFile();
    JoinOvxFiles({Folder() + "/one.ovx", Folder() + "/one.ovx"}, source);
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::copy_file(source, work, std::filesystem::copy_options::overwrite_existing);
    state.ResumeTiming();
    TFxFaxConverter c;
    c.SetOptions(0);
    c.ReencodeOvxHighResolution(work);
  }
}
BENCHMARK(BM_RewriteTwoPages)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(Folder());
  return 0;
}
