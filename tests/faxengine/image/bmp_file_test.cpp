// Bitmap files of every header form and pixel depth the reader takes, built
// byte by byte here, and the files it must refuse.
#include "faxengine/image/bmp_file.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "faxengine/base/fx_errors.h"
#include "tests/support/temp_dir.h"

namespace ov::faxengine {
namespace {

using Rgb = std::array<uint8_t, 3>;

// Describes one bitmap for MakeBmp; the defaults give a 2 x 2 picture at 24 bits. It must stay an
// aggregate, and its fields must keep their order, because the tests fill it with designated
// initializers.
struct BmpLayout {
  uint32_t headerSize = 40;  // 12 (core), 40, or more (masks inside from 52)
  int width = 2;
  int height = 2;  // negative: top row first
  int bits = 24;
  uint32_t compression = 0;           // 3: bit fields
  std::vector<uint32_t> masks = {};   // written for compression 3
  std::vector<Rgb> palette = {};      // written for 8 bits or fewer
  uint32_t coloursUsed = 0;
  std::vector<std::vector<uint32_t>> rows = {};  // top row first: an index, 0xRRGGBB or a packed pixel
};

// Writes the low byte first, as the format requires. A height of -2 cast to unsigned becomes FE FF
// FF FF, the signed form that marks a top-down file.
void Put(std::vector<uint8_t>& b, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

std::vector<uint8_t> MakeBmp(const BmpLayout& s) {
  const bool core = s.headerSize == 12;
  // Rows are padded to whole 4-byte units: two pixels at 24 bits need 6 bytes and take 8, and ten
  // pixels at 1 bit take 4.
  const size_t stride = size_t((s.width * s.bits + 31) / 32 * 4);
  const int height = s.height < 0 ? -s.height : s.height;
  // Only the 40-byte header has its masks behind it; a longer one holds them in its own fields,
  // and writing both would shift the palette and the rows.
  const bool masksAfter = s.compression == 3 && s.headerSize == 40;
  const size_t paletteBytes = s.palette.size() * (core ? 3 : 4);
  // For 16 bits with masks after the header this is 14 + 40 + 12 = 66.
  const uint32_t dataOffset = uint32_t(14 + s.headerSize + (masksAfter ? 12 : 0) + paletteBytes);
  std::vector<uint8_t> b = {'B', 'M'};
  Put(b, dataOffset + uint32_t(stride) * uint32_t(height), 4);
  Put(b, 0, 4);
  Put(b, dataOffset, 4);
  Put(b, s.headerSize, 4);
  if (core) {
    // The core header has 16-bit sizes and ends after the bit count: 4 + 4 x 2 = 12 bytes.
    Put(b, uint32_t(s.width), 2), Put(b, uint32_t(s.height), 2), Put(b, 1, 2), Put(b, uint32_t(s.bits), 2);
  } else {
    Put(b, uint32_t(s.width), 4), Put(b, uint32_t(s.height), 4), Put(b, 1, 2), Put(b, uint32_t(s.bits), 2);
    Put(b, s.compression, 4), Put(b, uint32_t(stride) * uint32_t(height), 4), Put(b, 2835, 4), Put(b, 2835, 4);
    Put(b, s.coloursUsed, 4), Put(b, 0, 4);
    // Fills the header up to its stated size. With 56 bytes there are four more fields: three take
    // the masks and the fourth is 0.
    for (uint32_t at = 40; at < s.headerSize; at += 4) {
      const size_t mask = (at - 40) / 4;
      Put(b, s.compression == 3 && mask < s.masks.size() ? s.masks[mask] : 0, 4);
    }
  }
  if (masksAfter)
    for (uint32_t m : s.masks) Put(b, m, 4);
  for (const Rgb& c : s.palette) {
    // Palette entries are stored blue, green, red, with a fourth zero byte except under the core
    // header.
    b.push_back(c[2]), b.push_back(c[1]), b.push_back(c[0]);
    if (!core) b.push_back(0);
  }
  for (int i = 0; i < height; ++i) {
    // A positive height stores the bottom row first, so the rows, listed from the top, are taken
    // in reverse.
    const auto& row = s.rows[size_t(s.height < 0 ? i : height - 1 - i)];
    std::vector<uint8_t> stored(stride, 0);
    for (int x = 0; x < s.width; ++x) {
      const uint32_t v = row[size_t(x)];
      if (s.bits < 8) {
        const int perByte = 8 / s.bits;
        // The leftmost pixel goes into the highest bits: at 4 bits the shifts are 4 and 0, and at
        // 1 bit pixel 9 lands in byte 1 with a shift of 6. A value must fit its bit count, or it
        // spills into its neighbour.
        stored[size_t(x / perByte)] |= uint8_t(v << (8 - s.bits * (1 + x % perByte)));
      } else {
        // Low byte first turns 0xRRGGBB into blue, green, red on disk.
        for (int k = 0; k < s.bits / 8; ++k) stored[size_t(x * s.bits / 8 + k)] = uint8_t(v >> (8 * k));
      }
    }
    b.insert(b.end(), stored.begin(), stored.end());
  }
  return b;
}

class BmpFileTest : public ::testing::Test {
 protected:
  int Load(const std::vector<uint8_t>& bytes, TLoadedBitmap& out) {
    const std::string file = dir_ / "t.bmp";
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // out before the loader opens the file.
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return LoadBmpFile(file, out);
  }
  test::TempDir dir_;
};

// Every entry is different, so a wrong index shows up as a wrong colour.
const std::vector<Rgb> kFour = {{0, 0, 0}, {255, 0, 0}, {0, 200, 0}, {10, 20, 30}};

// 256 entries, each of its own: i, 255 - i, i / 2.
std::vector<Rgb> Grades() {
  std::vector<Rgb> p;
  // The three channels differ in nearly every entry, which exposes swapped channels: entry 200 is
  // 200, 55, 100.
  for (int i = 0; i < 256; ++i) p.push_back({uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
  return p;
}

// Each case is a 2 x 2 picture with its expected colours written out by hand. Narrow channels must
// be scaled to 0..255 and rounded down: the 5-bit blue value 16 gives 16 x 255 / 31 = 131. The
// 56-byte header case puts red in the lowest byte, so 0x00336699 must read as 99, 66, 33, which
// fails if the masks are ignored.
TEST_F(BmpFileTest, EveryHeaderFormAndDepthGivesThePixels) {
  struct Case {
    const char* name;
    BmpLayout layout;
    std::vector<std::vector<Rgb>> expected;  // top row first
  } cases[] = {
      {"core header, 24 bits",
       {.headerSize = 12, .bits = 24, .rows = {{0xFF0000, 0x00FF00}, {0x0000FF, 0x102030}}},
       {{{255, 0, 0}, {0, 255, 0}}, {{0, 0, 255}, {16, 32, 48}}}},
      {"core header, 8 bits, 3-byte palette",
       {.headerSize = 12, .bits = 8, .palette = Grades(), .rows = {{0, 255}, {7, 200}}},
       {{{0, 255, 0}, {255, 0, 127}}, {{7, 248, 3}, {200, 55, 100}}}},
      {"info header, 4 bits, four colours used",
       {.bits = 4, .palette = kFour, .coloursUsed = 4, .rows = {{1, 2}, {3, 0}}},
       {{kFour[1], kFour[2]}, {kFour[3], kFour[0]}}},
      {"info header, 8 bits, top row first",
       {.height = -2, .bits = 8, .palette = kFour, .coloursUsed = 4, .rows = {{3, 3}, {1, 2}}},
       {{kFour[3], kFour[3]}, {kFour[1], kFour[2]}}},
      {"16 bits, default 5-5-5 masks",
       {.bits = 16, .rows = {{0x7C00, 0x03E0}, {0x001F, 0x0000}}},
       {{{255, 0, 0}, {0, 255, 0}}, {{0, 0, 255}, {0, 0, 0}}}},
      {"16 bits, 5-6-5 masks after a 40-byte header",
       {.bits = 16, .compression = 3, .masks = {0xF800, 0x07E0, 0x001F}, .rows = {{0xF800, 0x07E0}, {0x0010, 0xFFFF}}},
       {{{255, 0, 0}, {0, 255, 0}}, {{0, 0, 131}, {255, 255, 255}}}},
      {"32 bits, default masks",
       {.bits = 32, .rows = {{0x00FF0000, 0x0000FF00}, {0x000000FF, 0xFF804020}}},
       {{{255, 0, 0}, {0, 255, 0}}, {{0, 0, 255}, {128, 64, 32}}}},
      {"32 bits, masks inside a 56-byte header",
       {.headerSize = 56, .bits = 32, .compression = 3, .masks = {0x000000FF, 0x0000FF00, 0x00FF0000},
        .rows = {{0x000000FF, 0x00FF0000}, {0x00336699, 0}}},
       {{{255, 0, 0}, {0, 0, 255}}, {{0x99, 0x66, 0x33}, {0, 0, 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLoadedBitmap out;
    ASSERT_EQ(Load(MakeBmp(c.layout), out), 0);
    // Must be fatal, since the lines below dereference the bitmap.
    ASSERT_TRUE(out.Colour);
    EXPECT_FALSE(out.Mono);
    ASSERT_EQ(out.Colour->Width, 2);
    ASSERT_EQ(out.Colour->Height, 2);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x) {
        const uint8_t* px = out.Colour->Pixel(x, y);
        EXPECT_EQ((Rgb{px[0], px[1], px[2]}), c.expected[size_t(y)][size_t(x)]) << x << "," << y;
      }
  }
}

TEST_F(BmpFileTest, OneBitFilesBecomeMonoBitmapsWhoseSetBitsAreWhite) {
  for (bool whiteFirst : {false, true}) {
    SCOPED_TRACE(whiteFirst ? "palette white, black" : "palette black, white");
    // Palette indexes of white and black; they swap with the palette, so both files show the same
    // picture.
    const uint32_t w = whiteFirst ? 0 : 1, k = whiteFirst ? 1 : 0;
    // Ten pixels spill into a second byte, which tests the step from one byte to the next.
    BmpLayout s{.width = 10, .bits = 1};
    const Rgb white{255, 255, 255}, black{0, 0, 0};
    s.palette = whiteFirst ? std::vector<Rgb>{white, black} : std::vector<Rgb>{black, white};
    s.rows = {{k, w, k, w, k, w, k, w, k, w}, {w, w, w, w, w, w, w, w, w, k}};
    TLoadedBitmap out;
    ASSERT_EQ(Load(MakeBmp(s), out), 0);
    ASSERT_TRUE(out.Mono);
    EXPECT_FALSE(out.Colour);
    for (int x = 0; x < 10; ++x) {
      EXPECT_EQ(out.Mono->Pixel(x, 0), x % 2 == 1) << x;
      // The only black pixel of this row is the last one, in the second byte.
      EXPECT_EQ(out.Mono->Pixel(x, 1), x != 9) << x;
    }
  }
}

TEST_F(BmpFileTest, MalformedHeadersAreRefused) {
  const BmpLayout good{.bits = 16, .compression = 3, .masks = {0xF800, 0x07E0, 0x001F}, .rows = {{1, 2}, {3, 4}}};
  // The unchanged file must load, otherwise the refusals below would not prove that the change
  // caused them.
  ASSERT_EQ([&] { TLoadedBitmap out; return Load(MakeBmp(good), out); }(), 0);
  auto with = [&](auto change) {
    std::vector<uint8_t> b = MakeBmp(good);
    // Patches a fresh copy at fixed offsets: header size at 14, width at 18, height at 22, planes
    // at 26, bit count at 28.
    change(b);
    return b;
  };
  // The cut to 60 bytes ends within the second mask. Dropping one byte removes pixel data, as
  // these 4-byte rows have no padding. The last case has a width of 0x10000000 and a height of 16,
  // or 2^32 pixels, a product that would wrap to 0 in 32 bits.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"header size 20", with([](auto& b) { b[14] = 20; })},
      {"two planes", with([](auto& b) { b[26] = 2; })},
      {"2 bits per pixel", with([](auto& b) { b[28] = 2; })},
      {"bit fields at 24 bits", MakeBmp({.bits = 24, .compression = 3, .masks = {1, 2, 4}, .rows = {{1, 2}, {3, 4}}})},
      {"zero width", with([](auto& b) { b[18] = 0; })},
      {"masks past the end", with([](auto& b) { b.resize(14 + 40 + 6); })},
      {"rows past the end", with([](auto& b) { b.pop_back(); })},
      {"palette past the end", [] {
         std::vector<uint8_t> b = MakeBmp({.bits = 8, .palette = kFour, .coloursUsed = 4, .rows = {{0, 0}, {0, 0}}});
         // Now 200 entries of 4 bytes are claimed, 800 bytes in a file of 78.
         b[46] = 200;  // colours used
         return b;
       }()},
      {"too many pixels", with([](auto& b) { b[18] = 0, b[19] = 0, b[20] = 0, b[21] = 0x10, b[22] = 0x10; })},
  };
  for (const Case& c : cases) {
    TLoadedBitmap out;
    EXPECT_EQ(Load(c.bytes, out), ecBadGraphicsFormat) << c.name;
    // A refused file must leave neither bitmap behind.
    EXPECT_FALSE(out.Mono || out.Colour) << c.name;
  }
}

}  // namespace
}  // namespace ov::faxengine
