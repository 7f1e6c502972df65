// Coding and decoding of whole fax pages by our T.4 coder and unpacker and by
// libtiff's Group 3 one-dimensional codec, on the same pages and the same
// coded data, with the output of both sides kept. Pages: a text page
// rendered with the fax font, a dithered photo, a blank page and a noise
// page (the worst case), each 1728 and 2048 pixels wide, 2200 fine rows.
//
// libtiff is driven its fastest proper way: the raster in one buffer coded
// with TIFFWriteEncodedStrip into an in-memory TIFF, and the coded strip
// decoded with TIFFReadEncodedStrip. Ours codes row by row from the same
// raster into one buffer. Two decoding pairs: in the first neither side
// opens anything inside the timing (libtiff reads an in-memory TIFF opened
// once, ours decodes the page's data from memory); in the second both open
// their stored page inside the timing (ours an OVX file, libtiff a TIFF file
// it maps, both in the page cache): the work of decoding a stored fax page.
// Both of our decodes hand runs of blank rows to the sink at once. Each
// pair runs interleaved, 15 runs on the thread's CPU clock; the ratio is our speed over libtiff's
// (goal: at least 1.5).
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "faxengine/image/fax_converter.h"
#include "faxengine/image/fax_unpacker.h"
#include "faxengine/image/ovx_file.h"
#include "faxengine/image/t4_coding.h"
#include "faxengine/image/text_reader.h"
#include "tests/support/fax_pages.h"

namespace {

using namespace ov::faxengine;
using ov::test::Raster;

constexpr int kRows = 2200;
// Nothing here waits: each side's time is the CPU time of its thread, file
// opens and reads included.
constexpr auto kCpu = ov::bench::Clock::ThreadCpu;

// ---- the pages ----

Raster TextPage(int width) {
  const std::string file = "/tmp/t4bench-" + std::to_string(getpid()) + ".txt";
  {
    std::mt19937 rng(7);
    const char* words[] = {"fax",     "server", "page",  "invoice", "delivery", "account", "the", "of",
                           "number",  "total",  "order", "Dear",    "Sir",      "regards", "and", "to",
                           "12,345.67", "Tel.", "office", "network"};
    std::string text;
    for (int line = 0; line < 80; ++line) {
      std::string l;
      while (l.size() < 90) l += std::string(words[rng() % 20]) + " ";
      text += l + "\r\n";
    }
    FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  auto state = CreateTextReader();
  SetConverterWidth(*state, width == kWideRowWidth ? 2 : 0);
  SetConverterMargins(*state, 50, 0);
  SetConverterFine(*state, true);
  LoadFaxFont(*state, "", 48, true);
  OpenTextInput(*state, file);
  Raster page;
  std::vector<uint8_t> raster(kRasterBufferSize);
  while (static_cast<int>(page.size()) < kRows) {
    std::fill(raster.begin(), raster.end(), 0);
    int length = 0;
    bool end = false, more = false;
    if (ReadTextRow(*state, raster.data(), length, end, more) != 0 || end) break;
    page.emplace_back(raster.begin(), raster.begin() + width / 8);
  }
  CloseTextInput(*state);
  ::unlink(file.c_str());
  page.resize(kRows, std::vector<uint8_t>(static_cast<size_t>(width / 8)));
  return page;
}

Raster NoisePage(int width) {
  std::mt19937 rng(11);
  Raster page(kRows, std::vector<uint8_t>(static_cast<size_t>(width / 8)));
  for (auto& row : page)
    for (auto& b : row) b = static_cast<uint8_t>(rng());
  return page;
}

struct Kind {
  const char* name;
  Raster page;
};

// ---- the work ----

std::vector<uint8_t> Contiguous(const Raster& page) {
  std::vector<uint8_t> out;
  for (const auto& row : page) out.insert(out.end(), row.begin(), row.end());
  return out;
}

// Both coders take the rows from the same raster; ours reads words, so the
// raster has eight bytes more at its end (not part of the page).
constexpr size_t kPad = 8;

void EncodeOurs(const std::vector<uint8_t>& raster, int width, std::vector<uint8_t>& out) {
  TRowCoder coder;
  coder.RowWidth = width;
  coder.LeftMargin = 0;
  const size_t bytes = static_cast<size_t>(width / 8);
  out.clear();
  for (size_t y = 0; y < static_cast<size_t>(kRows); ++y) {
    CodeRasterRow(coder, raster.data() + y * bytes);
    out.insert(out.end(), coder.CodedRow.begin(), coder.CodedRow.begin() + coder.CodeByte);
  }
  out.insert(out.end(), EndOfPageBlock.begin(), EndOfPageBlock.end());
}

void EncodeLibtiff(std::vector<uint8_t>& raster, int width, ov::test::MemoryTiff& out) {
  out.bytes.clear();
  TIFF* tif = ov::test::OpenMemoryTiff(out, "w", false);
  ov::test::SetG3Tags(tif, width, kRows);
  TIFFWriteEncodedStrip(tif, 0, raster.data(), static_cast<tmsize_t>(raster.size() - kPad));
  TIFFClose(tif);
}

std::string PageFile(const std::string& name, const std::vector<uint8_t>& data) {
  const std::string path = "/tmp/t4bench-" + std::to_string(getpid()) + "-" + name + ".ovx";
  OvxReceivedFileWriter w;
  if (w.Create(path, "BENCH") != 0 || w.StartPage(true, false) != 0 || w.WriteData(data.data(), data.size()) != 0 ||
      w.EndPage(1, "BENCH") != 0)
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return path;
}

}  // namespace

int main() {
  TIFFSetWarningHandler(nullptr);
  for (const int width : {kNarrowRowWidth, kWideRowWidth}) {
    const Kind kinds[] = {{"text", TextPage(width)},
                          {"photo", ov::test::PhotoLikePage(width, kRows, 2)},
                          {"blank", Raster(kRows, std::vector<uint8_t>(static_cast<size_t>(width / 8)))},
                          {"noise", NoisePage(width)}};
    for (const Kind& k : kinds) {
      const std::string label = std::string(k.name) + " " + std::to_string(width);
      std::vector<uint8_t> raster = Contiguous(k.page);
      raster.resize(raster.size() + kPad);
      std::vector<uint8_t> ours;
      ov::test::MemoryTiff theirs;
      const auto enc = ov::bench::TimePair([&] { EncodeOurs(raster, width, ours); },
                                           [&] { EncodeLibtiff(raster, width, theirs); }, 15, nullptr, nullptr, kCpu);
      ov::bench::PrintPair(("encode " + label).c_str(), enc, "libtiff");

      // Decoding: the same coded rows on both sides.
      const std::string path = PageFile(k.name, ours);
      std::unique_ptr<TUnpackerData> s;
      std::vector<uint8_t> decoded(raster.size() - kPad);
      size_t at = 0;
      CreateUnpackerState(s, nullptr, [&](TUnpackerData&, int flags, const uint8_t* row, int length, int) {
        if (flags == 0 && at + static_cast<size_t>(length) <= decoded.size()) {
          std::memcpy(decoded.data() + at, row, static_cast<size_t>(length));
          at += static_cast<size_t>(length);
        }
        return 0;
      });
      s->RowRunSink = [&](TUnpackerData&, const uint8_t* row, int length, int count, int) {
        for (int i = 0; i < count && at + static_cast<size_t>(length) <= decoded.size(); ++i) {
          std::memcpy(decoded.data() + at, row, static_cast<size_t>(length));
          at += static_cast<size_t>(length);
        }
        return 0;
      };
      s->OptionBits = 0;
      TOvxPageHeader pageHeader{};
      pageHeader.ImgLength = static_cast<uint32_t>(ours.size());
      ov::test::MemoryTiff coded;
      {
        TIFF* tif = ov::test::OpenMemoryTiff(coded, "w", false);
        ov::test::SetG3Tags(tif, width, kRows);
        TIFFWriteRawStrip(tif, 0, ours.data(), static_cast<tmsize_t>(ours.size()));
        TIFFClose(tif);
      }
      TIFF* in = ov::test::OpenMemoryTiff(coded, "r", true);
      std::vector<uint8_t> theirRaster(raster.size() - kPad);
      bool failed = false;
      const auto dec = ov::bench::TimePair(
          [&] {
            at = 0;
            failed |= DecodeOvxPageData(*s, pageHeader, ours.data(), ours.size(), 1) != 0 || at != decoded.size();
          },
          [&] {
            failed |= TIFFReadEncodedStrip(in, 0, theirRaster.data(), static_cast<tmsize_t>(theirRaster.size())) < 0;
          },
          15, nullptr, nullptr, kCpu);
      TIFFClose(in);

      // The same pages decoded from stored files, each side opening its
      // file inside the timing (the page cache warm).
      const std::string tiffPath = path + ".tif";
      if (FILE* f = std::fopen(tiffPath.c_str(), "wb")) {
        std::fwrite(coded.bytes.data(), 1, coded.bytes.size(), f);
        std::fclose(f);
      }
      std::vector<uint8_t> storedRaster(theirRaster.size());
      const auto stored = ov::bench::TimePair(
          [&] {
            at = 0;
            failed |= DecodeOvxPage(*s, path, 1) != 0 || at != decoded.size();
          },
          [&] {
            TIFF* t = TIFFOpen(tiffPath.c_str(), "r");
            failed |= t == nullptr ||
                      TIFFReadEncodedStrip(t, 0, storedRaster.data(), static_cast<tmsize_t>(storedRaster.size())) < 0;
            if (t) TIFFClose(t);
          },
          15, nullptr, nullptr, kCpu);
      failed |= storedRaster != theirRaster;
      ::unlink(tiffPath.c_str());
      ::unlink(path.c_str());
      int differing = 0;
      for (size_t y = 0; y < static_cast<size_t>(kRows); ++y) {
        const size_t n = static_cast<size_t>(width / 8);
        differing += std::memcmp(decoded.data() + y * n, theirRaster.data() + y * n, n) != 0 ||
                     std::memcmp(decoded.data() + y * n, raster.data() + y * n, n) != 0;
      }
      ov::bench::PrintPair(("decode " + label).c_str(), dec, "libtiff");
      ov::bench::PrintPair(("decode stored " + label).c_str(), stored, "libtiff");
      if (failed || differing) std::printf("  decoding failed or %d rows differ\n", differing);
    }
  }
  return 0;
}
