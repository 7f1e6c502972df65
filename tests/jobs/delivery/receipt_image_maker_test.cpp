// Receipts by their raster: libtiff's tiffinfo for the file, the frame and
// the thumbnail's ink where the line height puts them, and the text band
// read back by tesseract against the confirmation lines.
#include "jobs/delivery/receipt_image_maker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "faxengine/image/system_font.h"
#include "foundation/conversions/tiff_pages.h"
#include "foundation/utils/confirmation_texts.h"
#include "foundation/utils/hub_posting.h"
#include "platform/format.h"
#include "platform/messages.h"
#include "platform/process.h"
#include "tests/foundation/image_test_pages.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_zone.h"

namespace ov::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using foundation::TiffPage;

// A fax page of 1728 x 2200 pixels whose top-left quarter is black.
TiffPage QuarterPage() {
  TiffPage page = test::WhitePage(1728, 2200);
  // The loop steps by eight pixels because one byte holds eight. 1728 / 2 = 864 pixels is exactly
  // 108 bytes, so the black area ends on a byte boundary and no byte needs a partial mask.
  for (uint32_t y = 0; y < page.Height / 2; ++y)
    for (uint32_t x = 0; x < page.Width / 2; x += 8) page.Pixels[y * page.RowBytes() + x / 8] = 0xFF;
  return page;
}

// Measures the height from the opened font instead of using a fixed number, since it can differ
// with the font installed. Returns 0 when the font cannot be opened; SetUp turns that into a
// failure before a test body uses it.
int LineHeight() {
  std::unique_ptr<faxengine::SystemFont> font;
  if (faxengine::SystemFont::Open({"Courier New", 28, true, false}, 28, font) != 0) return 0;
  return font->TextHeight();
}

// Where the Part's rules put the thumbnail below `lines` text lines.
struct Layout {
  // In pixels of the receipt page. The area is the thumbnail itself, without the frame around it.
  int top, left, width, height;
};
// With 12 lines of 32 pixels on a 1728 x 2236 page: top = 14 * 32 = 448, height = 1788 * 90 / 100
// = 1609, width = 1609 * 850 / 1100 = 1243, left = 864 - 621 = 243. Each step multiplies before it
// divides and drops the remainder; another order could move an edge by a pixel and break the exact
// frame counts.
Layout LayoutFor(int lines, int lineHeight) {
  Layout l{};
  l.top = (lines + 2) * lineHeight;
  l.height = (kReceiptHeight - l.top) * 90 / 100;
  l.width = l.height * 850 / 1100;
  l.left = kReceiptWidth / 2 - l.width / 2;
  return l;
}

// Counts black pixels in a half-open rectangle: x2 and y2 are not included, so an empty rectangle
// gives 0. Nothing is clipped here, so callers must stay inside the page.
int InkIn(const TiffPage& page, int x1, int y1, int x2, int y2) {
  int n = 0;
  for (int y = y1; y < y2; ++y)
    for (int x = x1; x < x2; ++x) n += test::IsBlack(page, static_cast<uint32_t>(x), static_cast<uint32_t>(y));
  return n;
}

// Runs of blanks as one, no blanks at the ends.
std::string Collapsed(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      // A blank is added only after some text and never after another blank, so "  a \t b "
      // becomes "a b " here and loses its last blank at the end.
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Gives each test a one-page source TIFF in a work folder and a hub window that gathers the log
// lines MakeReceipt sends. Tests fill a record with Sent or Received, call MakeReceipt, then check
// the files through CheckRaster and ReadBack, both of which depend on the measured line height.
class ReceiptTest : public test::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // A fatal failure in SetUp keeps the test body from running. With a height of 0 all text bands
    // would be empty and the layout checks would mean nothing.
    ASSERT_GT(lineHeight_, 0) << "no font for \"Courier New\" (fonts-liberation2)";
    fs::create_directories(tmp_ / "work");
    tiff_ = tmp_ / "work/TIF_copy.tif";
    test::WritePages(tiff_, {QuarterPage()});
    // The handler captures this and writes to logs_, so the window must not outlive the fixture.
    // TearDown destroys it first.
    hub_ = platform::CreateMessageWindow(
        [this](platform::HWND, platform::UINT msg, platform::WPARAM, platform::LPARAM lp) -> platform::LRESULT {
          if (msg == foundation::WM_LOG_LINE) {
            auto block = platform::TakeBlock<foundation::TLogLineBlock>(lp);
            logs_.push_back(block->Source.str() + ": " + block->Text.str());
          }
          return 0;
        });
  }
  void TearDown() override {
    platform::DestroyMessageWindow(hub_);
    TempEnvTest::TearDown();
  }
  // Log messages wait in the queue until they are dispatched here, so logs_ must not be read
  // directly. The list keeps growing: a second call also returns the earlier lines.
  std::vector<std::string> Logs() {
    platform::MSG msg;
    while (platform::PeekMessage(msg)) platform::DispatchMessage(msg);
    return logs_;
  }
  foundation::TSFaxUpdateRecord Sent() {
    foundation::TSFaxUpdateRecord fax;
    fax.SentTo = "Jane Smith";
    fax.FaxNumber = "5551234";
    fax.Date = platform::EncodeDate(2026, 3, 4);
    fax.Time = platform::EncodeTime(15, 4, 5, 0);
    fax.Pages = 2;
    fax.Duration = platform::EncodeTime(0, 1, 30, 0);
    fax.TiffFile = tiff_;
    return fax;
  }
  foundation::TRFaxUpdateRecord Received() {
    foundation::TRFaxUpdateRecord fax;
    // A non-zero result, because the test of this record expects the page titled RECEIVED FAX
    // ERROR REPORT.
    fax.Result = -6005;
    fax.From = "5559876";
    fax.Date = platform::EncodeDate(2026, 3, 5);
    fax.Time = platform::EncodeTime(9, 8, 7, 0);
    fax.Pages = 3;  // tesseract takes ": 1" after a wide gap for "1" alone
    fax.Duration = platform::EncodeTime(0, 0, 45, 0);
    fax.TiffFile = tiff_;
    return fax;
  }

  // The raster checks of one receipt with `lines` text lines.
  void CheckRaster(const std::string& file, int lines) {
    // A separate program reads the header, so an error shared by the project's own TIFF writer and
    // reader would still show. A fatal assertion in this method ends only the method; the calling
    // test goes on.
    const auto info = platform::RunProcess({"tiffinfo", file}, 30s);
    ASSERT_EQ(info.exitCode, 0) << info.output;
    EXPECT_NE(info.output.find("Image Width: 1728 Image Length: 2236"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Bits/Sample: 1"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Resolution: 200, 200 pixels/inch"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("CCITT Group 4"), std::string::npos) << info.output;
    std::vector<TiffPage> pages;
    ASSERT_TRUE(foundation::LoadTiffPages(file, pages));
    ASSERT_EQ(pages.size(), 1u);
    const TiffPage& page = pages[0];
    const Layout l = LayoutFor(lines, lineHeight_);
    // The frame: every pixel of its four sides, and white just inside its
    // top and left side (the thumbnail starts two pixels further in).
    const int x1 = l.left - 3, y1 = l.top - 3, x2 = l.left + l.width, y2 = l.top + l.height;
    // Each side is a strip one pixel thick, and the + 1 is there because InkIn leaves out its end.
    // With left 243 and width 1243, x1 = 240 and x2 = 1486, so a full top side has 1247 black
    // pixels.
    EXPECT_EQ(InkIn(page, x1, y1, x2 + 1, y1 + 1), x2 - x1 + 1) << "top side";
    EXPECT_EQ(InkIn(page, x1, y2, x2 + 1, y2 + 1), x2 - x1 + 1) << "bottom side";
    EXPECT_EQ(InkIn(page, x1, y1, x1 + 1, y2 + 1), y2 - y1 + 1) << "left side";
    EXPECT_EQ(InkIn(page, x2, y1, x2 + 1, y2 + 1), y2 - y1 + 1) << "right side";
    EXPECT_EQ(InkIn(page, x1 + 1, y1 + 1, x2, l.top), 0) << "gap inside the top side";
    EXPECT_EQ(InkIn(page, x1 - 8, y1 - 8, x1, y2 + 8), 0) << "left of the frame";
    // The source's black quarter is the thumbnail's top-left quarter only.
    const int midX = l.left + l.width / 2, midY = l.top + l.height / 2;
    const int quarter = (midX - l.left) * (midY - l.top);
    // The rectangle stops a pixel short of both middles, where scaling may blur the edge, and 1%
    // more is tolerated. For a quarter of 621 x 804 = 499284 pixels, 620 x 803 = 497860 are looked
    // at and more than 494291 must be black.
    EXPECT_GT(InkIn(page, l.left, l.top, midX - 1, midY - 1), quarter * 99 / 100);
    EXPECT_EQ(InkIn(page, midX + 1, l.top, x2, midY - 1), 0) << "top right";
    EXPECT_EQ(InkIn(page, l.left, midY + 1, midX - 1, y2), 0) << "bottom left";
    EXPECT_EQ(InkIn(page, midX + 1, midY + 1, x2, y2), 0) << "bottom right";
    // The two blank line bands: lines 1 and 2, and the line after the text.
    EXPECT_EQ(InkIn(page, 0, 0, kReceiptWidth, 2 * lineHeight_), 0);
    EXPECT_EQ(InkIn(page, 0, lines * lineHeight_, kReceiptWidth, (lines + 1) * lineHeight_), 0);
    // The band ends at l.top - 3, the row of the frame's top side, so the frame's own ink cannot
    // pass for the note.
    EXPECT_GT(InkIn(page, 0, (lines + 1) * lineHeight_, kReceiptWidth, l.top - 3), 0) << "the note line";
  }

  // The text lines 3 and up as tesseract reads them, the dashed line
  // whitened out, empty lines dropped, blanks collapsed.
  std::vector<std::string> ReadBack(const std::string& file, int lines) {
    std::vector<TiffPage> pages;
    EXPECT_TRUE(foundation::LoadTiffPages(file, pages));
    // A function that returns a value cannot use ASSERT, so the load is only expected above and an
    // empty list is caught here before pages[0] is read.
    if (pages.empty()) return {};
    TiffPage band = pages[0];
    const size_t rb = band.RowBytes();
    // Height and pixel buffer must shrink together. Cutting after the last text line keeps the
    // note and the thumbnail away from tesseract.
    band.Height = static_cast<uint32_t>(lines * lineHeight_);
    band.Pixels.resize(rb * band.Height);
    // Clears the fifth line to white: at 32 pixels a line these are rows 128 to 159, turned into
    // byte offsets by the row size. Expected drops the dashed line too, so both lists stay in
    // step. The band must have at least five lines.
    std::fill(band.Pixels.begin() + 4 * lineHeight_ * static_cast<long>(rb),
              band.Pixels.begin() + 5 * lineHeight_ * static_cast<long>(rb), uint8_t{0});
    const std::string bandFile = tmp_ / "band.tif";
    test::WritePages(bandFile, {band});
    ::setenv("OMP_THREAD_LIMIT", "1", 1);
    // Page segmentation mode 6 treats the band as one uniform block of text, which keeps the lines
    // in order from top to bottom.
    const auto r = platform::RunProcess({"tesseract", bandFile, "stdout", "--psm", "6"}, 60s);
    EXPECT_EQ(r.exitCode, 0);
    std::vector<std::string> out;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);)
      if (!Collapsed(line).empty()) out.push_back(Collapsed(line));
    return out;
  }

  // Applies the same filters to the built text as ReadBack does to the recognised text, so that
  // the two lists can be compared entry by entry.
  static std::vector<std::string> Expected(const foundation::StringList& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
      if (!l.empty() && l.find("-----") == std::string::npos) out.push_back(Collapsed(l));
    return out;
  }

  const int lineHeight_ = LineHeight();
  std::string tiff_;
  platform::HWND hub_ = 0;
  std::vector<std::string> logs_;
};

TEST_F(ReceiptTest, SentConfirmationPage) {
  auto fax = Sent();
  ASSERT_TRUE(MakeReceipt(fax, hub_));
  const fs::path receipt(fax.ReceiptFile);
  EXPECT_EQ(receipt.parent_path(), fs::path(tmp_ / "work"));
  EXPECT_EQ(receipt.filename().string().rfind("O_RCT_", 0), 0u) << receipt;
  EXPECT_EQ(receipt.extension(), ".tif");
  // "O_RCT_" is 6 characters, the generated part 32 and ".tif" 4, so 42 in all.
  EXPECT_EQ(receipt.filename().string().size(), 6 + 32 + 4u);
  EXPECT_EQ(fax.ReceiptZipFile, (receipt.parent_path() / receipt.stem()).string() + ".zip");
  const auto unzipped = platform::RunProcess({"unzip", "-Z1", fax.ReceiptZipFile}, 30s);
  // unzip -Z1 prints bare entry names, one per line. Equality therefore proves a single entry,
  // stored without a folder.
  EXPECT_EQ(unzipped.output, receipt.filename().string() + "\n");
  EXPECT_EQ(Logs(), std::vector<std::string>{"Task Helper: MakeReceipt: OK"});
  CheckRaster(fax.ReceiptFile, 12);
  foundation::StringList lines;
  foundation::BuildSentConfirmation(lines, fax);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[3], "SENT FAX CONFIRMATION");
  EXPECT_EQ(ReadBack(fax.ReceiptFile, 12), Expected(lines));
}

TEST_F(ReceiptTest, ReceivedErrorReportPage) {
  auto fax = Received();
  ASSERT_TRUE(MakeReceipt(fax, hub_));
  // A match at position 0 also rules out the "O_RCT_" prefix of sent faxes.
  EXPECT_EQ(fs::path(fax.ReceiptFile).filename().string().rfind("RCT_", 0), 0u) << fax.ReceiptFile;
  EXPECT_TRUE(fs::exists(fax.ReceiptZipFile));
  CheckRaster(fax.ReceiptFile, 11);
  foundation::StringList lines;
  foundation::BuildReceivedConfirmation(lines, fax);
  ASSERT_EQ(lines.size(), 11u);
  const auto read = ReadBack(fax.ReceiptFile, 11);
  EXPECT_EQ(read, Expected(lines));
  ASSERT_GE(read.size(), 2u);
  EXPECT_EQ(read[1], "RECEIVED FAX ERROR REPORT");
  for (const auto& l : read) EXPECT_EQ(l.find("Sent To"), std::string::npos) << l;
}

TEST_F(ReceiptTest, WithoutTiffCopyNoReceipt) {
  auto fax = Sent();
  fax.TiffFile = tmp_ / "work/missing.tif";
  EXPECT_FALSE(MakeReceipt(fax, hub_));
  auto received = Received();
  received.TiffFile.clear();
  EXPECT_FALSE(MakeReceipt(received, hub_));
  EXPECT_TRUE(fax.ReceiptFile.empty());
  EXPECT_TRUE(received.ReceiptZipFile.empty());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp_ / "work")) left.push_back(e.path().filename());
  // A failed receipt must leave no partial image or zip behind; only the source copy from SetUp
  // remains.
  EXPECT_EQ(left, std::vector<std::string>{"TIF_copy.tif"});
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ(Logs(), (std::vector<std::string>{"Task Helper: MakeReceipt: Failed", "Task Helper: MakeReceipt: Failed"}));
}

TEST_F(ReceiptTest, KeptNameAndFailedZip) {
  // The record names its receipt; a folder where the zip would go fails the zip.
  auto fax = Sent();
  fax.ReceiptFile = tmp_ / "work/O_RCT_given.tif";
  fs::create_directories(tmp_ / "work/O_RCT_given.zip");
  EXPECT_FALSE(MakeReceipt(fax, hub_));
  EXPECT_EQ(fax.ReceiptFile, tmp_ / "work/O_RCT_given.tif");
  // A false result does not mean that there is no image: the receipt is written before the zip is
  // tried, and it stays under the name the record gave.
  EXPECT_TRUE(fs::exists(fax.ReceiptFile));
  EXPECT_TRUE(fax.ReceiptZipFile.empty());
  EXPECT_EQ(Logs(), std::vector<std::string>{"Task Helper: MakeReceipt: Failed"});
}

TEST_F(ReceiptTest, TwoThreadsAtOnce) {
  // Made before the threads start, as the reference. All three records hold the same values, so
  // their rasters must match pixel for pixel.
  auto alone = Sent();
  ASSERT_TRUE(MakeReceipt(alone, hub_));
  std::vector<TiffPage> expected;
  ASSERT_TRUE(foundation::LoadTiffPages(alone.ReceiptFile, expected));
  foundation::TSFaxUpdateRecord a = Sent(), b = Sent();
  bool okA = false, okB = false;
  test::KeepTimeZoneName();
  std::thread ta([&] { okA = MakeReceipt(a, hub_); });
  std::thread tb([&] { okB = MakeReceipt(b, hub_); });
  ta.join();
  tb.join();
  ASSERT_TRUE(okA && okB);
  EXPECT_NE(a.ReceiptFile, b.ReceiptFile);
  for (const auto* f : {&a, &b}) {
    std::vector<TiffPage> pages;
    ASSERT_TRUE(foundation::LoadTiffPages(f->ReceiptFile, pages));
    EXPECT_EQ(pages[0].Pixels, expected[0].Pixels) << f->ReceiptFile;
  }
  // One line from the receipt made alone and one from each thread.
  EXPECT_EQ(Logs().size(), 3u);
}

}  // namespace
}  // namespace ov::jobs
