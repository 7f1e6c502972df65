// Printer paper size against a private CUPS scheduler, and the TIFF
// compression routines of the image printer and the file saver.
#include "foundation/conversions/printer_paper.h"

#include <gtest/gtest.h>

#include "platform/printing.h"
#include "tests/foundation/image_test_pages.h"
#include "tests/support/cups_server.h"
#include "tests/support/temp_dir.h"

namespace ov::foundation {
namespace {

TEST(PaperSizeTable, CodesAndMediaBothWays) {
  struct Case {
    int code;
    const char* media;
  } cases[] = {{1, "na_letter_8.5x11in"}, {5, "na_legal_8.5x14in"}, {9, "iso_a4_210x297mm"},
               {8, "iso_a3_297x420mm"},   {11, "iso_a5_148x210mm"}, {7, "na_executive_7.25x10.5in"}};
  for (const Case& c : cases) {
    // Each pair is looked up in both directions, so a code and its keyword can't drift apart in
    // the table.
    EXPECT_EQ(MediaOfPaperSize(c.code), c.media);
    EXPECT_EQ(PaperSizeOfMedia(c.media), c.code) << c.media;
  }
  // Short names and keywords of other dimensions' spelling, case ignored.
  EXPECT_EQ(PaperSizeOfMedia("A4"), 9);
  EXPECT_EQ(PaperSizeOfMedia("letter"), 1);
  // The same size written with a decimal still gives A4, so an exact comparison of the keyword
  // would not be enough.
  EXPECT_EQ(PaperSizeOfMedia("iso_a4_210x297.0mm"), 9);
  // Unknown media give 0 and an unknown code gives an empty string; neither is an error.
  EXPECT_EQ(PaperSizeOfMedia("custom_min_1x1in"), 0);
  EXPECT_EQ(PaperSizeOfMedia(""), 0);
  EXPECT_EQ(MediaOfPaperSize(999), "");
}

class PrinterPaperTest : public test::TempEnvTest {};

TEST_F(PrinterPaperTest, CompressionRoutines) {
  const std::string file = tmp_ / "p.tif";
  test::WritePages(file, {test::BlockPage(64, 40, 1), test::BlockPage(64, 40, 2)});
  EXPECT_FALSE(IsLzwTiff(file));
  SetTiffCompression(file, 5);
  EXPECT_TRUE(IsLzwTiff(file));
  RecompressTiffPackBits(file);
  EXPECT_FALSE(IsLzwTiff(file));
  std::vector<TiffPage> pages;
  ASSERT_TRUE(LoadTiffPages(file, pages));
  ASSERT_EQ(pages.size(), 2u);
  // The code is PackBits, read from the second page to show that the rewrite went beyond the
  // first.
  EXPECT_EQ(pages[1].Compression, 32773);
  EXPECT_LT(test::PixelDifference(pages[1], test::BlockPage(64, 40, 2)), 1e-9);
  EXPECT_FALSE(IsLzwTiff(tmp_ / "missing.tif"));
}

TEST_F(PrinterPaperTest, PaperSizeOfAQueueSetAndReadBack) {
  // The test needs a real scheduler, so a machine without one skips it and does not fail.
  if (!test::CupsServer::Installed()) GTEST_SKIP() << "cupsd is not installed";
  test::CupsServer cups;
  ASSERT_TRUE(cups.available()) << cups.error();
  ASSERT_TRUE(cups.AddPrinter("FaxPrinter"));
  SetPrinterPaperSize("FaxPrinter", DMPAPER_A4);
  // Read once through the platform layer as well, so a matching mistake in setter and getter can't
  // hide.
  EXPECT_EQ(platform::PrinterMediaDefault("FaxPrinter"), "iso_a4_210x297mm");
  EXPECT_EQ(GetPrinterPaperSize("FaxPrinter"), 9);
  SetPrinterPaperSize("FaxPrinter", DMPAPER_LEGAL);
  EXPECT_EQ(GetPrinterPaperSize("FaxPrinter"), 5);
  SetPrinterPaperSize("FaxPrinter", 999);  // not in the table: nothing changes
  EXPECT_EQ(GetPrinterPaperSize("FaxPrinter"), 5);
  // A queue that can't be found reads as 1, the code of Letter, so the answer alone does not prove
  // that a queue exists.
  EXPECT_EQ(GetPrinterPaperSize("NoSuchPrinter"), 1);
  SetPrinterPaperSize("NoSuchPrinter", DMPAPER_A4);
  EXPECT_EQ(GetPrinterPaperSize("NoSuchPrinter"), 1);
  // Setting a size must not create the queue: the CUPS operation that modifies a printer adds it
  // when the name is new.
  EXPECT_FALSE(platform::PrinterExists("NoSuchPrinter"));
}

TEST_F(PrinterPaperTest, ASchedulerThatRefusesAdministrationChangesNothing) {
  if (!test::CupsServer::Installed()) GTEST_SKIP() << "cupsd is not installed";
  test::CupsServer cups(true, {"Locked"});
  ASSERT_TRUE(cups.available()) << cups.error();
  ASSERT_TRUE(platform::PrinterExists("Locked"));
  // The default is read from the scheduler beforehand, so the test depends on no particular paper
  // size.
  const std::string before = platform::PrinterMediaDefault("Locked");
  // The platform call reports the refusal. SetPrinterPaperSize is checked by its effect alone, and
  // A5, code 11, must not be read back.
  EXPECT_FALSE(platform::SetPrinterMediaDefault("Locked", "iso_a5_148x210mm"));
  SetPrinterPaperSize("Locked", 11);
  EXPECT_EQ(platform::PrinterMediaDefault("Locked"), before);
  EXPECT_NE(GetPrinterPaperSize("Locked"), 11);
}

}  // namespace
}  // namespace ov::foundation
