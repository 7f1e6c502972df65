// Coding and decoding of whole fax pages (fine resolution, 1728 pixels, a
// text-like and a photo-like page) by our T.4 coder and unpacker and by
// libtiff's Group 3 one-dimensional codec, on the same rasters and the same
// coded data. Reports rows per second and, at the end, ours/libtiff per
// case; the goal is a ratio of at least 1.0.
//
// Our decoding runs the whole unpacker on an OVX file in the page cache
// (open, page walk, reads, row delivery); libtiff's runs TIFFReadScanline on
// an in-memory TIFF, its container set up inside the timing as well.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "faxengine/image/fax_unpacker.h"
#include "faxengine/image/ovx_file.h"
#include "faxengine/image/t4_coding.h"
#include "tests/support/fax_pages.h"
#include "tests/support/libtiff_g3.h"

namespace {

using namespace ov::faxengine;
using ov::test::Raster;

constexpr int kWidth = 1728;
constexpr int kRows = 2200;

const Raster& Page(int kind) {
  static const Raster text = ov::test::TextLikePage(kWidth, kRows, 1);
  static const Raster photo = ov::test::PhotoLikePage(kWidth, kRows, 2);
  return kind == 0 ? text : photo;
}

const char* KindName(int kind) { return kind == 0 ? "text" : "photo"; }

// Our coding of a page: the coded rows and the end-of-page block.
std::vector<uint8_t> CodeWithOurs(const Raster& page) {
  static TRowCoder coder;
  static std::vector<uint8_t> raster(4096);
  std::vector<uint8_t> out;
  out.reserve(page.size() * 64);
  coder.RowWidth = kWidth;
  for (const auto& row : page) {
    std::copy(row.begin(), row.end(), raster.begin());
    CodeRasterRow(coder, raster.data());
    out.insert(out.end(), coder.CodedRow.begin(), coder.CodedRow.begin() + coder.CodeByte);
  }
  out.insert(out.end(), EndOfPageBlock.begin(), EndOfPageBlock.end());
  return out;
}

// A received-form OVX file holding `data` as its one page.
std::string PageFile(int kind, const std::vector<uint8_t>& data) {
  const std::string path = "/tmp/t4bench-" + std::to_string(getpid()) + "-" + KindName(kind) + ".ovx";
  OvxReceivedFileWriter w;
  if (w.Create(path, "BENCH") != 0 || w.StartPage(true, false) != 0 || w.WriteData(data.data(), data.size()) != 0 ||
      w.EndPage(1, "BENCH") != 0)
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return path;
}

void SetRate(benchmark::State& state) {
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRows, benchmark::Counter::kIsRate);
}

void EncodeOurs(benchmark::State& state) {
  const Raster& page = Page(static_cast<int>(state.range(0)));
  TRowCoder coder;
  coder.RowWidth = kWidth;
  std::vector<uint8_t> raster(4096);
  for (auto _ : state) {
    size_t bytes = 0;
    for (const auto& row : page) {
      std::copy(row.begin(), row.end(), raster.begin());
      CodeRasterRow(coder, raster.data());
      bytes += static_cast<size_t>(coder.CodeByte);
    }
    benchmark::DoNotOptimize(bytes);
  }
  SetRate(state);
}

void EncodeLibtiff(benchmark::State& state) {
  const Raster& page = Page(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ov::test::LibtiffG3Encode(page, kWidth));
  SetRate(state);
}

void DecodeOurs(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string path = PageFile(kind, CodeWithOurs(Page(kind)));
  std::unique_ptr<TUnpackerData> s;
  int rows = 0;
  CreateUnpackerState(s, nullptr, [&rows](TUnpackerData&, int flags, const uint8_t*, int, int) {
    rows += flags == 0;
    return 0;
  });
  s->OptionBits = 0;
  for (auto _ : state) {
    rows = 0;
    if (DecodeOvxPage(*s, path, 1) != 0 || rows != kRows) state.SkipWithError("decoding failed");
  }
  ::unlink(path.c_str());
  SetRate(state);
}

void DecodeLibtiff(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::vector<uint8_t> data = CodeWithOurs(Page(kind));
  Raster out;
  for (auto _ : state)
    if (!ov::test::LibtiffG3Decode(data, kWidth, kRows, out)) state.SkipWithError("decoding failed");
  SetRate(state);
}

BENCHMARK(EncodeOurs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(EncodeLibtiff)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeOurs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeLibtiff)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Prints the usual table, then ours/libtiff of rows per second per case.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("rows_per_s");
      // One run, or the mean of repetitions.
      const bool use = r.run_type == Run::RT_Iteration ? r.repetitions <= 1 : r.aggregate_name == "mean";
      if (use && it != r.counters.end() && !r.error_occurred) rates_[r.run_name.str()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* op : {"Encode", "Decode"})
      for (int kind = 0; kind < 2; ++kind) {
        const std::string arg = "/" + std::to_string(kind);
        const double ours = rates_[std::string(op) + "Ours" + arg];
        const double ref = rates_[std::string(op) + "Libtiff" + arg];
        if (ref > 0)
          std::printf("%s %-5s ours %10.0f rows/s  libtiff %10.0f rows/s  ratio %.2f\n", op, KindName(kind), ours,
                      ref, ours / ref);
      }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
