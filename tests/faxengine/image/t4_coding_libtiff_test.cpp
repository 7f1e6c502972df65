// Our coder and decoder against libtiff's Group 3 one-dimensional codec:
// what we code, libtiff decodes to the same raster, and what libtiff codes,
// our unpacker decodes to the same raster.
#include <gtest/gtest.h>

#include "faxengine/image/fax_unpacker.h"
#include "tests/faxengine/fax_test_util.h"
#include "tests/support/fax_pages.h"
#include "tests/support/libtiff_g3.h"
#include "tests/support/temp_dir.h"

namespace ov::test {
namespace {

using namespace ov::faxengine;

// Rows holding every run length of both colours: white L then black, and
// black L then white.
Raster RunLengthRows(int width) {
  Raster rows;
  for (int run = 1; run < width; ++run) {
    std::vector<uint8_t> a(static_cast<size_t>(width / 8)), b(a);
    SetBlack(a, run, width - run);
    SetBlack(b, 0, run);
    rows.push_back(a);
    rows.push_back(b);
  }
  rows.push_back(std::vector<uint8_t>(static_cast<size_t>(width / 8), 0xFF));
  rows.push_back(std::vector<uint8_t>(static_cast<size_t>(width / 8)));
  return rows;
}

struct PageCase {
  const char* name;
  int width;
  Raster rows;
};

std::vector<PageCase> Pages() {
  return {
      {"text 1728", 1728, TextLikePage(1728, 400, 21)},
      {"photo 1728", 1728, PhotoLikePage(1728, 200, 22)},
      {"photo 2048", 2048, PhotoLikePage(2048, 100, 23)},
      {"run lengths 1728", 1728, RunLengthRows(1728)},
      {"run lengths 2048", 2048, RunLengthRows(2048)},
  };
}

TEST(T4Libtiff, PagesWeCodeDecodeWithLibtiff) {
  for (const PageCase& p : Pages()) {
    Raster decoded;
    ASSERT_TRUE(LibtiffG3Decode(CodePage(p.rows, p.width), p.width, static_cast<int>(p.rows.size()), decoded)) << p.name;
    EXPECT_EQ(FirstDifference(decoded, p.rows), "") << p.name;
  }
}

TEST(T4Libtiff, MarginRowsDecodeWithLibtiffAsShifted) {
  const Raster page = TextLikePage(1728, 200, 24);
  Bytes data;
  Raster expected;
  for (const auto& r : page) {
    const Bytes coded = CodeRow(r, 1728, 50);
    data.insert(data.end(), coded.begin(), coded.end());
    std::vector<uint8_t> shifted(216);
    for (int x = 0; x + 50 < 1728; ++x)
      if ((r[static_cast<size_t>(x >> 3)] >> (7 - (x & 7))) & 1) SetBlack(shifted, x + 50, 1);
    expected.push_back(shifted);
  }
  Raster decoded;
  ASSERT_TRUE(LibtiffG3Decode(data, 1728, static_cast<int>(page.size()), decoded));
  EXPECT_EQ(FirstDifference(decoded, expected), "");
}

TEST(T4Libtiff, PagesLibtiffCodesDecodeWithOurs) {
  TempDir tmp;
  for (const PageCase& p : Pages()) {
    const Bytes data = LibtiffG3Encode(p.rows, p.width);
    ASSERT_FALSE(data.empty()) << p.name;
    const std::string path = tmp / "libtiff.ovx";
    WriteDataFile(path, {{data, true, p.width == 2048}});
    Unpacked u = UnpackRows(path, 1);
    ASSERT_EQ(u.rc, 0) << p.name;
    EXPECT_EQ(FirstDifference(u.rows, p.rows), "") << p.name;
    EXPECT_EQ(u.state->InvalidCodes, 0) << p.name;
  }
}

TEST(T4Libtiff, ExtendedMakeUpCodesMatchLibtiff) {
  // Runs from 2112 to 2560 exist only in the tables; code them at a width
  // libtiff accepts and let it check them.
  constexpr int kWidth = 2624;
  T4BitWriter w;
  Raster expected;
  for (int run = 1792; run <= 2560 + 63; run += 61) {
    for (bool whiteFirst : {true, false}) {
      w.Eol(4);
      std::vector<uint8_t> row(kWidth / 8);
      if (whiteFirst) {
        w.Run(run, true);
        w.Run(kWidth - run, false);
        SetBlack(row, run, kWidth - run);
      } else {
        w.Run(0, true);
        w.Run(run, false);
        w.Run(kWidth - run, true);
        SetBlack(row, 0, run);
      }
      expected.push_back(row);
    }
  }
  Raster decoded;
  ASSERT_TRUE(LibtiffG3Decode(w.bytes(), kWidth, static_cast<int>(expected.size()), decoded));
  EXPECT_EQ(FirstDifference(decoded, expected), "");
}

}  // namespace
}  // namespace ov::test
