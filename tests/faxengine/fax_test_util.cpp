/*
 * Builds fax test data and reads it back, so that the engine's coder, writers and unpacker can be
 * checked against known rasters. Rasters are packed with the leftmost pixel in the highest bit and
 * 1 for black, while code streams are filled from the lowest bit. Rows go through CodeRow into a
 * page block or a row file, and UnpackRows brings them back through a row sink. The page data
 * check scans the bits itself, so an error in the engine's decoder cannot hide one in the data.
 */
#include "tests/faxengine/fax_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "faxengine/image/ovx_file.h"

namespace ov::test {

using namespace ov::faxengine;

Raster BlankPage(int width, int rows) {
  // Bytes start at zero, which is white. The width should be a multiple of 8, because the division
  // drops a remainder.
  return Raster(static_cast<size_t>(rows), std::vector<uint8_t>(static_cast<size_t>(width / 8)));
}

void SetBlack(std::vector<uint8_t>& row, int from, int count) {
  // Pixel 10 falls in byte 1 under mask 0x20. Nothing checks the bounds, so from + count must stay
  // within the row.
  for (int x = from; x < from + count; ++x) row[static_cast<size_t>(x >> 3)] |= static_cast<uint8_t>(0x80 >> (x & 7));
}

Bytes CodeRow(const std::vector<uint8_t>& raster, int width, int margin, bool widen) {
  // The coder is shared by all calls, so each call sets all three fields again, and calls must not
  // overlap on several threads.
  static TRowCoder coder;
  // The coder works on a zero-padded copy, and the raster must not be longer than these 4096
  // bytes.
  std::vector<uint8_t> buffer(4096);
  std::copy(raster.begin(), raster.end(), buffer.begin());
  coder.RowWidth = width;
  coder.LeftMargin = margin;
  coder.WidenRuns = widen;
  CodeRasterRow(coder, buffer.data());
  return Bytes(coder.CodedRow.begin(), coder.CodedRow.begin() + coder.CodeByte);
}

Bytes CodePage(const Raster& rows, int width) {
  Bytes out;
  for (const auto& r : rows) {
    const Bytes coded = CodeRow(r, width);
    out.insert(out.end(), coded.begin(), coded.end());
  }
  out.insert(out.end(), EndOfPageBlock.begin(), EndOfPageBlock.end());
  return out;
}

void T4BitWriter::Bits(std::string_view pattern) {
  for (char c : pattern) {
    if (c != '0' && c != '1') continue;
    // A new byte is begun only when a bit needs it. Writing "101" into an empty stream gives 0x05.
    if (bit_ == 0) bytes_.push_back(0);
    if (c == '1') bytes_.back() |= static_cast<uint8_t>(1u << bit_);
    bit_ = (bit_ + 1) & 7;
  }
}

void T4BitWriter::Zeros(int count) { Bits(std::string(static_cast<size_t>(count), '0')); }

void T4BitWriter::Run(int run, bool white) {
  const TT4Tables& t = T4Tables();
  auto put = [this](const TT4Code& c) {
    // The table's codes are sent from their lowest bit up, so that bit is the first in time.
    for (int i = 0; i < c.Length; ++i) Bits((c.Code >> i) & 1 ? "1" : "0");
  };
  // A run of 200 takes make-up entry 2, for 192, and then the terminating code for 8. A run of
  // exactly 64 still needs the terminating code for 0. Just one make-up code is written, so the
  // run must lie within the table.
  if (run >= 64) {
    put((white ? t.WhiteMakeUp : t.BlackMakeUp)[static_cast<size_t>(run / 64 - 1)]);
    run %= 64;
  }
  put((white ? t.WhiteTerminating : t.BlackTerminating)[static_cast<size_t>(run)]);
}

void T4BitWriter::Row(const std::vector<int>& runs, int fill) {
  Eol(fill);
  // A row that begins with black needs a leading run of 0.
  bool white = true;
  for (int r : runs) {
    Run(r, white);
    white = !white;
  }
}

std::string FirstDifference(const Raster& got, const Raster& want) {
  for (size_t y = 0; y < std::min(got.size(), want.size()); ++y) {
    if (got[y] == want[y]) continue;
    if (got[y].size() != want[y].size())
      return "row " + std::to_string(y) + " has " + std::to_string(got[y].size()) + " bytes, not " +
             std::to_string(want[y].size());
    // The rows have equal length and are known to differ, so this search stops before their end.
    size_t x = 0;
    while (got[y][x] == want[y][x]) ++x;
    return "row " + std::to_string(y) + " differs at byte " + std::to_string(x);
  }
  if (got.size() != want.size()) return std::to_string(got.size()) + " rows, not " + std::to_string(want.size());
  return "";
}

void WriteRowFile(const std::string& path, const std::vector<PageRows>& pages, std::string_view station) {
  OvxRowWriter w;
  // ASSERT_EQ leaves only this function when it fails; the calling test runs on unless it checks
  // for a fatal failure.
  ASSERT_EQ(w.WriteOvxHeader(path), 0);
  for (const PageRows& p : pages) {
    const uint16_t flags = static_cast<uint16_t>((p.fine ? pfFine : 0) | (p.wide ? pfWide : 0));
    const int width = p.wide ? kWideRowWidth : kNarrowRowWidth;
    for (const auto& r : p.rows) {
      const Bytes coded = CodeRow(r, width);
      ASSERT_EQ(w.WriteRow(flags, coded.data(), coded.size()), 0);
    }
    ASSERT_EQ(w.EndPage(flags), 0);
  }
  ASSERT_EQ(w.CloseOvxOutput(station), 0);
}

void WriteDataFile(const std::string& path, const std::vector<DataPage>& pages, std::string_view remote) {
  OvxReceivedFileWriter w;
  ASSERT_EQ(w.Create(path, remote), 0);
  int n = 0;
  for (const DataPage& p : pages) {
    ASSERT_EQ(w.StartPage(p.fine, p.wide), 0);
    ASSERT_EQ(w.WriteData(p.data.data(), p.data.size()), 0);
    // Pages are numbered from 1, hence the increment before use.
    ASSERT_EQ(w.EndPage(++n, remote), 0);
  }
  w.Close();
}

Unpacked UnpackRows(const std::string& path, int page, uint16_t options,
                    const std::function<void(TUnpackerData&)>& setup) {
  Unpacked u;
  // The sink refers to the local u, so it is removed from the state before u is handed to the
  // caller.
  auto sink = [&u](TUnpackerData&, int flags, const uint8_t* row, int length, int) {
    if (flags == kRowData) u.rows.emplace_back(row, row + length);
    return 0;
  };
  EXPECT_EQ(CreateUnpackerState(u.state, nullptr, sink), 0);
  u.state->OptionBits = options;
  // Setup runs after the options are stored and can therefore override them.
  if (setup) setup(*u.state);
  u.rc = DecodeOvxPage(*u.state, path, page);
  u.state->RowSink = nullptr;
  return u;
}

std::vector<FaxPage> ReadOvxPages(const std::string& path) {
  std::vector<FaxPage> pages;
  TOvxFileHeader h{};
  if (ReadOvxFileHeader(path, h) != 0) return pages;
  for (int p = 1; p <= h.PageCount; ++p) {
    TOvxPageHeader ph{};
    EXPECT_EQ(ReadOvxPageHeader(path, p, ph), 0) << path << " page " << p;
    FaxPage page;
    page.width = (ph.PageFlags & pfWide) ? kWideRowWidth : kNarrowRowWidth;
    page.fine = (ph.PageFlags & pfFine) != 0;
    for (const auto& row : UnpackRows(path, p).rows) {
      std::string r(reinterpret_cast<const char*>(row.data()), row.size());
      // Blank deliveries arrive as empty rows and become full white rows here; a row that is too
      // long is cut.
      r.resize(static_cast<size_t>(page.width / 8), '\0');
      page.rows.push_back(r);
    }
    pages.push_back(page);
  }
  return pages;
}

std::string CheckT4PageData(const Bytes& data) {
  constexpr int kEolZeros = 11;
  constexpr int kRtcEols = 6;
  int zeros = 0;
  bool started = false, ended = false, dataSinceEol = false;
  int eolsInRow = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      if (((data[i] >> bit) & 1) == 0) {
        ++zeros;
        continue;
      }
      // Zeros are counted across byte borders, and more than 11 also pass, which admits fill bits
      // before the code.
      const bool eol = zeros >= kEolZeros;
      zeros = 0;
      if (!started) {
        if (!eol) return "a bit is coded before the first end-of-line code (byte " + std::to_string(i) + ")";
        started = true;
        eolsInRow = 1;
      } else if (ended) {
        // Only more end-of-line codes may follow the page's end.
        if (!eol) return "bits are coded after the return-to-control (byte " + std::to_string(i) + ")";
      } else if (!eol) {
        dataSinceEol = true;
      } else {
        // Data since the last code restarts the count at 1; otherwise it grows, and the sixth code
        // in succession ends the page.
        eolsInRow = dataSinceEol ? 1 : eolsInRow + 1;
        dataSinceEol = false;
        ended = eolsInRow >= kRtcEols;
      }
    }
  }
  if (!started) return "no end-of-line code";
  return ended ? "" : "no return-to-control at the end";
}

std::string CheckReceivedPages(const std::string& path) {
  OvxInputFile in;
  if (in.Open(path) != 0) return "cannot open " + path;
  if (in.Header().PageCount == 0) return "no page in " + path;
  for (int p = 1; p <= in.Header().PageCount; ++p) {
    TOvxPageHeader ph{};
    int64_t at = 0;
    if (in.LocatePage(p, ph, at) != 0) return "page " + std::to_string(p) + " cannot be found";
    Bytes data(ph.ImgLength);
    size_t got = 0;
    // A read can succeed and still return fewer bytes than the page header promises, so both
    // results are tested.
    if (in.ReadAt(at, data.data(), data.size(), got) != 0 || got != data.size())
      return "page " + std::to_string(p) + " is cut short";
    if (std::string why = CheckT4PageData(data); !why.empty()) return "page " + std::to_string(p) + ": " + why;
  }
  return "";
}

}  // namespace ov::test
