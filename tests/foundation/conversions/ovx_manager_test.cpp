// TOVXManager and TOVXMaker: TIFF into OVX and back, the TIFF fixes, and the
// results checked by libtiff's own tools where a file is the result.
#include "foundation/conversions/ovx_manager.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "faxengine/components/fx_fax_converter.h"
#include "faxengine/components/fx_fax_unpacker.h"
#include "faxengine/image/ovx_file.h"
#include "foundation/conversions/tiff_pages.h"
#include "platform/process.h"
#include "tests/foundation/image_test_pages.h"
#include "tests/support/temp_dir.h"

namespace ov::foundation {
namespace {

using namespace std::chrono_literals;
using test::BlockPage;
using test::ColourPage;

// The file is read by libtiff's own command line tool, not by the code under test. The tool prints
// a block for each directory, so a text counted in its output tells how many pages have that
// property. The run is limited to 20 seconds.
std::string Tiffinfo(const std::string& file) {
  return platform::RunProcess({"tiffinfo", file}, 20s).output;
}

// The search goes on one character after the last hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// No work file stays in the folder: only the names given.
void ExpectOnlyFiles(const std::string& folder, std::vector<std::string> names) {
  // A directory iterator gives names in no fixed order, so both lists are sorted before they are
  // compared. Folders count as entries as well, so a forgotten work folder fails the check too.
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(folder)) found.push_back(e.path().filename().string());
  std::sort(found.begin(), found.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(found, names);
}

class OvxManagerTest : public test::TempEnvTest {
 protected:
  // Gives a path only. A name with a folder in it, such as "in/colour.tif", needs that folder to
  // be created by the test first.
  std::string File(const std::string& name) { return tmp_ / name; }
};

TEST_F(OvxManagerTest, ColourPagesOfA4WidthBecomeFaxPagesOf1728) {
  const std::string tiff = File("in/colour.tif"), ovx = File("out/colour.ovx");
  std::filesystem::create_directories(File("in"));
  // Input and output have folders of their own, so the list of the output folder at the end shows
  // just what the conversion left there.
  std::filesystem::create_directories(File("out"));
  test::WritePages(tiff, {ColourPage(2480, 700), ColourPage(2480, 700), ColourPage(2480, 700)});
  const auto before = test::ReadFile(tiff);
  std::string error;
  ASSERT_TRUE(TOVXManager::ConvertTifToOvx(tiff, ovx, false, error)) << error;
  EXPECT_EQ(TOVXManager::OvxPageCount(ovx), 3);
  faxengine::TFxFaxUnpacker unpacker;
  unpacker.SetInFileName(ovx);
  EXPECT_FALSE(unpacker.IsWidePage());
  EXPECT_TRUE(unpacker.IsFineResolution());
  // Pages are numbered from 1 in the unpacker, not from 0.
  for (int page = 1; page <= 3; ++page) {
    auto bitmap = unpacker.UnpackPageToBitmap(page);
    EXPECT_EQ(bitmap->Width, 1728);
    // 700 rows at 2480 pixels are 488 at 1728; the dark band is there.
    EXPECT_NEAR(bitmap->Height, 488, 2);
    // The point is the middle of the width, and row 200 comes from about row 287 of the source
    // (200 * 2480 / 1728).
    EXPECT_FALSE(bitmap->Pixel(864, 200));  // 0 bits are black in the unpacker's bitmaps
  }
  EXPECT_EQ(test::ReadFile(tiff), before) << "the source is not changed";
  ExpectOnlyFiles(File("out"), {"colour.ovx"});
}

TEST_F(OvxManagerTest, OnePageGivesThePageOvxWithoutJoining) {
  std::filesystem::create_directories(File("w"));
  const std::string tiff = File("w/one.tif"), ovx = File("w/one.ovx");
  // The page already has the fax width of 1728, so no scaling comes between source and result and
  // the pixels can be compared exactly.
  test::WritePages(tiff, {BlockPage(1728, 300, 1)});
  std::string error;
  ASSERT_TRUE(TOVXManager::ConvertTifToOvx(tiff, ovx, false, error)) << error;
  faxengine::TOvxFileHeader header{};
  // The return value is an error code here: 0 means that the header was read.
  ASSERT_EQ(faxengine::ReadOvxFileHeader(ovx, header), 0);
  EXPECT_EQ(header.PageCount, 1);
  faxengine::TFxFaxUnpacker unpacker;
  unpacker.SetInFileName(ovx);
  auto bitmap = unpacker.UnpackPageToBitmap(1);
  const TiffPage page = BlockPage(1728, 300, 1);
  // Must stop the test on a mismatch, since the loop below reads 300 rows of the bitmap.
  ASSERT_EQ(bitmap->Height, 300);
  // The two sides have opposite senses: Pixel is true for white, IsBlack is true for black. Equal
  // values are therefore a difference, and a correct page counts none.
  size_t differ = 0;
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 1728; ++x) differ += bitmap->Pixel(x, y) == test::IsBlack(page, x, y);
  EXPECT_EQ(differ, 0u);
  // Source and result share the folder this time, so a page file made on the way would show up as
  // a third name.
  ExpectOnlyFiles(File("w"), {"one.tif", "one.ovx"});
}

TEST_F(OvxManagerTest, FailuresGiveTheirTexts) {
  std::string error;
  test::WriteFile(File("empty.tif"), "");
  test::WriteFile(File("junk.tif"), "II*\0junk that is no directory");
  // A missing file, an empty one and one without a readable directory end in the same text, so a
  // caller can't tell them apart by the error.
  for (const char* name : {"missing.tif", "empty.tif", "junk.tif"}) {
    EXPECT_FALSE(TOVXManager::ConvertTifToOvx(File(name), File("x.ovx"), false, error));
    EXPECT_EQ(error, "Zero Pages in Specified Tif File") << name;
  }
  EXPECT_FALSE(std::filesystem::exists(File("x.ovx")));

  EXPECT_FALSE(TOVXManager::ConvertOvxToTif(File("none.ovx"), File("x.tif"), error));
  EXPECT_EQ(error, "OVXFile: " + File("none.ovx") + " does not exist");
  // This file exists, so it gets past the check that gave the text above and fails later, when no
  // pages are found in it.
  test::WriteFile(File("junk.ovx"), "OVX10 but nothing else");
  EXPECT_FALSE(TOVXManager::ConvertOvxToTif(File("junk.ovx"), File("x.tif"), error));
  EXPECT_EQ(error, "No pages in Ovx file");
  EXPECT_FALSE(std::filesystem::exists(File("x.tif")));
  // 0 stands for a damaged file and for a missing one alike; the count gives no error of its own.
  EXPECT_EQ(TOVXManager::OvxPageCount(File("junk.ovx")), 0);
  EXPECT_EQ(TOVXManager::OvxPageCount(File("none.ovx")), 0);

  // The document does not exist either, yet the error is about its type: the type has precedence
  // over the missing file.
  EXPECT_FALSE(TOVXMaker::MakeOvx(File("letter.docx"), File("x.ovx"), error));
  EXPECT_EQ(error, "Invalid File Type");
}

TEST_F(OvxManagerTest, NormalPagesComeBackDoubledAt200DpiLzw) {
  // A normal-resolution OVX: the fine one re-encoded by the converter.
  const std::string tiff = File("p.tif"), ovx = File("p.ovx"), back = File("back.tif");
  test::WritePages(tiff, {BlockPage(1728, 400, 2), BlockPage(1728, 400, 3)});
  std::string error;
  ASSERT_TRUE(TOVXManager::ConvertTifToOvx(tiff, ovx, false, error)) << error;
  ASSERT_TRUE(TOVXManager::ConvertOvxToTif(ovx, back, error)) << error;
  std::vector<TiffPage> pages;
  ASSERT_TRUE(LoadTiffPages(back, pages));
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].Height, 400u) << "a fine page is not scaled";
  // LZW and the fax coding lose nothing, so a fine page of fax width must come back pixel for
  // pixel; the bound merely allows for floating point.
  EXPECT_LT(test::PixelDifference(pages[0], BlockPage(1728, 400, 2)), 1e-9);
  EXPECT_LT(test::PixelDifference(pages[1], BlockPage(1728, 400, 3)), 1e-9);
  const std::string info = Tiffinfo(back);
  EXPECT_EQ(Count(info, "Compression Scheme: LZW"), 2u) << info;
  EXPECT_EQ(Count(info, "Resolution: 200, 200 pixels/inch"), 2u) << info;

  // Normal resolution: every unpacked row twice.
  faxengine::TFxFaxConverter converter;
  // The OVX is re-encoded under its own name, so the next conversion reads the normal rows and
  // replaces the earlier back.tif.
  converter.ReencodeOvxResolution(ovx, faxengine::TFaxResolution::frNormal);
  ASSERT_TRUE(TOVXManager::ConvertOvxToTif(ovx, back, error)) << error;
  // The vector still holds the two pages of the first load. The size of 2 below also shows that
  // loading replaces the content and does not append to it.
  ASSERT_TRUE(LoadTiffPages(back, pages));
  ASSERT_EQ(pages.size(), 2u);
  // Only the size is compared from here on: 400 fine rows went down to 200, and doubling them
  // restores the height but not the detail of single rows.
  EXPECT_EQ(pages[0].Height, 400u) << "200 normal rows doubled";
  EXPECT_EQ(pages[0].Width, 1728u);
}

TEST_F(OvxManagerTest, CompressionTagsAndRewrites) {
  const std::string file = File("c.tif");
  test::WritePages(file, {BlockPage(64, 32, 1), BlockPage(64, 32, 2)});
  // The numbers are the values of TIFF tag 259: 1 is none, 5 is LZW, 32773 is PackBits and 4 is
  // CCITT Group 4.
  EXPECT_EQ(TOVXManager::TiffCompressionOf(file), 1);
  TOVXManager::RecompressTiff(file, 5);
  EXPECT_EQ(TOVXManager::TiffCompressionOf(file), 5);
  TOVXManager::RecompressTiff(file, 32773);
  // Two hits mean that the rewrite reached both pages, not just the first.
  EXPECT_EQ(Count(Tiffinfo(file), "Compression Scheme: PackBits"), 2u);
  TOVXManager::RecompressTiff(file, 4);  // anything else: none
  EXPECT_EQ(TOVXManager::TiffCompressionOf(file), 1);
  // Group 4 is accepted here, although RecompressTiff above turned the same code into no
  // compression.
  TOVXManager::ConvertImageType(file, COMPRESSION_CCITTFAX4);
  EXPECT_EQ(Count(Tiffinfo(file), "Compression Scheme: CCITT Group 4"), 2u);
  std::vector<TiffPage> pages;
  ASSERT_TRUE(LoadTiffPages(file, pages));
  // The second page has been through four rewrites by now, so a loss in one of them would show
  // here.
  EXPECT_LT(test::PixelDifference(pages[1], BlockPage(64, 32, 2)), 1e-9) << "the raster is unchanged";
  // The routines that rewrite a file throw when it is missing, while the query below answers -1.
  // Callers of the two kinds need different error handling.
  EXPECT_THROW(TOVXManager::ConvertImageType(File("missing.tif"), 5), std::runtime_error);
  EXPECT_THROW(TOVXManager::RecompressTiff(File("missing.tif"), 5), std::runtime_error);
  EXPECT_EQ(TOVXManager::TiffCompressionOf(File("missing.tif")), -1);
}

// A strip file written by hand: 8 x 1 pixels, no tag 259 at all.
TEST_F(OvxManagerTest, TiffWithoutCompressionTagHasMinusOne) {
  // Numbers are little-endian, so 0x00, 0x01 is tag 256. The strip starts at 86 because 8 header
  // bytes, 2 for the entry count, 6 * 12 for the entries and 4 for the next directory come first.
  // An entry added here moves that offset by 12.
  const uint8_t bytes[] = {
      'I', 'I', 42, 0, 8, 0, 0, 0,  // header, first directory at 8
      6, 0,                         // six entries
      0x00, 0x01, 3, 0, 1, 0, 0, 0, 8, 0, 0, 0,   // ImageWidth 8
      0x01, 0x01, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0,   // ImageLength 1
      0x02, 0x01, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0,   // BitsPerSample 1
      0x06, 0x01, 3, 0, 1, 0, 0, 0, 0, 0, 0, 0,   // Photometric 0
      0x11, 0x01, 4, 0, 1, 0, 0, 0, 86, 0, 0, 0,  // StripOffsets 86
      0x17, 0x01, 4, 0, 1, 0, 0, 0, 1, 0, 0, 0,   // StripByteCounts 1
      0, 0, 0, 0,                                  // no next directory
      0xF0};
  // The length is given explicitly because the fourth byte is already zero, and a plain C string
  // would end there.
  test::WriteFile(File("bare.tif"), std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
  EXPECT_EQ(TOVXManager::TiffCompressionOf(File("bare.tif")), -1);
  // This file is not written in this test: a missing file gives the same -1 as a missing tag.
  EXPECT_EQ(TOVXManager::TiffCompressionOf(File("c.tif")), -1);
  uint16_t samples = 0;
  // The tag's default in the TIFF standard is 1, but FirstPageTag reports only what the directory
  // really holds.
  EXPECT_FALSE(FirstPageTag(File("bare.tif"), TIFFTAG_SAMPLESPERPIXEL, samples));
  // Without tag 277 the file does not count as monochrome and is rewritten.
  TOVXManager::MakeMonochrome(File("bare.tif"));
  EXPECT_TRUE(FirstPageTag(File("bare.tif"), TIFFTAG_SAMPLESPERPIXEL, samples));
  std::vector<TiffPage> pages;
  ASSERT_TRUE(LoadTiffPages(File("bare.tif"), pages));
  // Rewriting adds the tag but must keep the raster: the four left pixels are still set.
  EXPECT_EQ(pages[0].Pixels[0], 0xF0);
}

TEST_F(OvxManagerTest, MonochromeAndResize) {
  const std::string file = File("m.tif");
  test::WritePages(file, {ColourPage(600, 300), ColourPage(600, 300)});
  // The file is changed in place, under the same name.
  TOVXManager::MakeMonochrome(file);
  const std::string info = Tiffinfo(file);
  EXPECT_EQ(Count(info, "Bits/Sample: 1"), 2u) << info;
  std::vector<TiffPage> pages;
  ASSERT_TRUE(LoadTiffPages(file, pages));
  EXPECT_TRUE(test::IsBlack(pages[1], 300, 120)) << "the dark band stays dark";

  // 2550, 1700 and 1728 pixels wide: the first two become 1728.
  for (uint32_t width : {2550u, 1700u, 1728u}) {
    test::WritePages(file, {BlockPage(width, 100, 1)});
    // True means that the file is fit for use, not that it was changed: a page of 1728 pixels
    // gives true as well.
    EXPECT_TRUE(TOVXManager::ResizeImage(file));
    ASSERT_TRUE(LoadTiffPages(file, pages));
    EXPECT_EQ(pages[0].Width, 1728u) << width;
    // The height follows the width: 100 rows become 67.8 from 2550 pixels, 101.6 from 1700 and
    // stay 100 from 1728. One row is left for rounding.
    EXPECT_NEAR(pages[0].Height, 100.0 * 1728 / width, 1) << width;
  }
  EXPECT_FALSE(TOVXManager::ResizeImage(File("missing.tif")));
}

TEST_F(OvxManagerTest, ConversionsInParallelKeepTheirOwnErrors) {
  test::WritePages(File("good.tif"), {BlockPage(1728, 200, 1)});
  std::vector<std::thread> threads;
  // Both vectors get their full size before a thread starts, and each thread writes only its own
  // element, so no lock is needed. The results are int because the packed bits of a vector<bool>
  // would share memory between threads.
  std::vector<std::string> errors(8);
  std::vector<int> results(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Odd threads read the same good file at the same time, even ones fail. An error text shared
      // between calls would turn up in a neighbour's string.
      const std::string in = i % 2 ? File("good.tif") : File("missing.tif");
      results[i] = TOVXManager::ConvertTifToOvx(in, File("p" + std::to_string(i) + ".ovx"), false, errors[i]);
    });
  // The results may be read only after all the threads have ended.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(results[i], i % 2 == 1) << i;
    EXPECT_EQ(errors[i], i % 2 ? "" : "Zero Pages in Specified Tif File") << i;
  }
}

}  // namespace
}  // namespace ov::foundation
