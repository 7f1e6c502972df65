// The image, fax file and zip conversions of the shared procedures. PDFs are
// checked by poppler's and qpdf's own programs, zips by unzip.
#include "foundation/conversions/image_conversions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "foundation/conversions/blob_file_manager.h"
#include "foundation/conversions/ovx_manager.h"
#include "foundation/conversions/tiff_pages.h"
#include "foundation/conversions/zip_files.h"
#include "platform/format.h"
#include "platform/process.h"
#include "tests/foundation/image_test_pages.h"
#include "tests/support/temp_dir.h"

namespace ov::foundation {
namespace {

using namespace std::chrono_literals;
using test::BlockPage;

// The limit of 60 seconds keeps a hanging tool from blocking the whole test run.
platform::RunResult Tool(const std::vector<std::string>& argv) { return platform::RunProcess(argv, 60s); }

// The search goes on one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Looks the name up by its bytes as they are. The code page test relies on this to tell a UTF-8
// file name from a Windows-1252 one.
bool Exists(const std::string& f) { return std::filesystem::exists(f); }

class ImageConversionsTest : public test::TempEnvTest {
 protected:
  std::string File(const std::string& name) { return tmp_ / name; }
  // The private folders of ConvertOvxToPdf are all gone.
  size_t TempEntries() {
    // Listing a folder that is not there throws, so the "tmp" folder must exist whenever this is
    // called.
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp_ / "tmp")) ++n;
    return n;
  }
};

TEST_F(ImageConversionsTest, OvxToTiffToPdfAsIndependentProgramsSeeIt) {
  // The two pages carry different block patterns, so swapped or doubled pages show up in the
  // comparison below.
  const std::vector<TiffPage> pages = {BlockPage(1728, 2200, 1), BlockPage(1728, 2200, 2)};
  test::WritePages(File("fax.tif"), pages);
  std::string error;
  ASSERT_TRUE(ConvertToOvxWithError(File("fax.tif"), File("fax.ovx"), error)) << error;
  ASSERT_TRUE(ConvertOvxToPdf(File("fax.ovx"), File("fax.pdf"), error)) << error;
  EXPECT_EQ(TempEntries(), 0u);

  const auto check = Tool({"qpdf", "--check", File("fax.pdf")});
  EXPECT_EQ(check.exitCode, 0) << check.output;
  const auto images = Tool({"pdfimages", "-list", File("fax.pdf")});
  // One ccitt image of full size for each page shows that the fax raster went into the PDF in fax
  // coding and at its own 1728 x 2200 pixels.
  EXPECT_EQ(Count(images.output, " ccitt "), 2u) << images.output;
  EXPECT_EQ(Count(images.output, " 1728  2200 "), 2u) << images.output;
  const auto info = Tool({"pdfinfo", File("fax.pdf")});
  // A letter page is 8.5 x 11 inches, which is 612 x 792 points at 72 to the inch.
  EXPECT_NE(info.output.find("612 x 792 pts (letter)"), std::string::npos) << info.output;
  // Rendered at the image's own size, each page gives back its raster.
  for (int page = 1; page <= 2; ++page) {
    const std::string out = File("render" + std::to_string(page));
    const auto r = Tool({"pdftoppm", "-mono", "-f", std::to_string(page), "-l", std::to_string(page), "-scale-to-x",
                        "1728", "-scale-to-y", "2200", "-singlefile", File("fax.pdf"), out});
    ASSERT_EQ(r.exitCode, 0);
    TiffPage rendered;
    ASSERT_TRUE(test::ReadPbm(out + ".pbm", rendered));

    // poppler's scaler puts some block edges a row off (1.25 % of the
    // pixels here); a turned, flipped or inverted image differs in 30 % or more.
    EXPECT_LT(test::PixelDifference(rendered, pages[page - 1]), 0.015) << page;
    // The index 2 - page picks the other page: pages[1] for page 1 and pages[0] for page 2.
    // Without this check, patterns too much alike would let the one above pass for swapped pages.
    EXPECT_GT(test::PixelDifference(rendered, pages[2 - page]), 0.2) << "the pages are told apart";
  }
}

TEST_F(ImageConversionsTest, ALandscapePageGoesOntoALandscapePdfPage) {
  // 11 x 8.5 inches at 200 dpi, one black box twice as wide as it is high.
  TiffPage page = BlockPage(2200, 1700, 1);
  // Only the size and the resolution of the block page are wanted, so its pattern is wiped before
  // the box is drawn.
  std::fill(page.Pixels.begin(), page.Pixels.end(), uint8_t{0});
  // The box covers columns 200 to 999 and rows 300 to 699, so it is 800 wide and 400 high. It
  // touches no edge, which leaves both its size and its place measurable.
  for (uint32_t y = 300; y < 700; ++y)
    for (uint32_t x = 200; x < 1000; ++x)
      page.Pixels[y * page.RowBytes() + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
  test::WritePages(File("wide.tif"), {page});
  std::string error;
  ASSERT_TRUE(ConvertTiffToPdf(File("wide.tif"), File("wide.pdf"), error)) << error;
  const auto info = Tool({"pdfinfo", File("wide.pdf")});
  EXPECT_NE(info.output.find("792 x 612 pts"), std::string::npos) << info.output;

  // 144 dots per inch is twice the 72 points of an inch, so 792 x 612 points become 1584 x 1224
  // pixels.
  const auto r = Tool({"pdftoppm", "-mono", "-r", "144", "-singlefile", File("wide.pdf"), File("wide")});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  TiffPage rendered;
  ASSERT_TRUE(test::ReadPbm(File("wide.pbm"), rendered));
  ASSERT_EQ(rendered.Width, 1584u);
  ASSERT_EQ(rendered.Height, 1224u);
  // The limits start the wrong way round so that the first black pixel sets all four. On a blank
  // page left stays above right, and the ASSERT_LT below stops the test before the division.
  uint32_t left = rendered.Width, right = 0, top = rendered.Height, bottom = 0;
  for (uint32_t y = 0; y < rendered.Height; ++y)
    for (uint32_t x = 0; x < rendered.Width; ++x)
      if (rendered.Pixels[y * rendered.RowBytes() + x / 8] & (0x80 >> (x % 8))) {
        // right and bottom lie one past the last black pixel, so the differences are true widths
        // and heights.
        left = std::min(left, x), right = std::max(right, x + 1);
        top = std::min(top, y), bottom = std::max(bottom, y + 1);
      }
  ASSERT_LT(left, right);
  const double aspect = static_cast<double>(right - left) / (bottom - top);
  EXPECT_NEAR(aspect, 2.0, 0.02) << "the raster is stretched";
  // Both directions shrink by 0.72, so the left edge belongs at 144 and the top edge at 216. The
  // three pixels of leeway allow for rounding in the renderer.
  EXPECT_NEAR(left, 200 * 1584.0 / 2200, 3);
  EXPECT_NEAR(top, 300 * 1224.0 / 1700, 3);
}

TEST_F(ImageConversionsTest, PdfFailuresAndTheirTexts) {
  std::string error;
  // A missing source is reported through the output that did not come about, so the text names the
  // PDF and not the TIFF.
  EXPECT_FALSE(ConvertTiffToPdf(File("missing.tif"), File("x.pdf"), error));
  EXPECT_EQ(error, "Expected PDF Output File: " + File("x.pdf") + " does not exist");
  // The TIFF step succeeded, the PDF step failed: its error comes out.
  test::WritePages(File("ok.tif"), {BlockPage(1728, 100, 1)});
  ASSERT_TRUE(ConvertToOvx(File("ok.tif"), File("ok.ovx")));
  EXPECT_FALSE(ConvertOvxToPdf(File("ok.ovx"), File("no/such/folder/x.pdf"), error));
  EXPECT_EQ(error, "Expected PDF Output File: " + File("no/such/folder/x.pdf") + " does not exist");
  // Here the first step fails already, so the text names the OVX file, unlike the case before.
  EXPECT_FALSE(ConvertOvxToPdf(File("missing.ovx"), File("x.pdf"), error));
  EXPECT_EQ(error, "OVXFile: " + File("missing.ovx") + " does not exist");
  EXPECT_EQ(TempEntries(), 0u);
  EXPECT_FALSE(Exists(File("x.pdf")));
}

TEST_F(ImageConversionsTest, AWindows1252PdfNameIsItsUtf8Name) {
  // The TIFF and the PDF are both named "Müller" in the code page.
  test::WritePages(File("M\xFCller.tif"), {BlockPage(1728, 100, 1)});
  // The single byte FC is the u with umlaut in Windows-1252, and C3 BC is the same letter in
  // UTF-8. The file on disk carries the UTF-8 form.
  ASSERT_TRUE(Exists(File("M\xC3\xBCller.tif")));
  std::string error;
  ASSERT_TRUE(ConvertTiffToPdf(File("M\xFCller.tif"), File("M\xFCller.pdf"), error)) << error;
  EXPECT_TRUE(Exists(File("M\xC3\xBCller.pdf")));
  // A file under the raw byte would mean that the PDF name reached the disk without being
  // converted.
  EXPECT_FALSE(Exists(File("M\xFCller.pdf")));
}

TEST_F(ImageConversionsTest, SameOvxNameInTwoThreadsAtOnce) {
  std::filesystem::create_directories(File("a"));
  std::filesystem::create_directories(File("b"));
  test::WritePages(File("a.tif"), {BlockPage(1728, 300, 1)});
  test::WritePages(File("b.tif"), {BlockPage(1728, 300, 2), BlockPage(1728, 300, 3)});
  ASSERT_TRUE(ConvertToOvx(File("a.tif"), File("a/fax.ovx")));
  // Both inputs are called fax.ovx but hold one page and two pages. If the conversions shared a
  // working file named after the input, the page counts below would be wrong.
  ASSERT_TRUE(ConvertToOvx(File("b.tif"), File("b/fax.ovx")));
  bool okA = false, okB = false;
  std::string errorA, errorB;
  // One run may miss an overlap of the two threads, so four rounds raise the chance of catching
  // one.
  for (int round = 0; round < 4; ++round) {
    std::thread ta([&] { okA = ConvertOvxToPdf(File("a/fax.ovx"), File("a.pdf"), errorA); });
    std::thread tb([&] { okB = ConvertOvxToPdf(File("b/fax.ovx"), File("b.pdf"), errorB); });
    ta.join();
    tb.join();
    // The flags and errors are read only after both joins. Each thread writes its own pair, so
    // they need no lock.
    ASSERT_TRUE(okA && okB) << errorA << errorB;
    EXPECT_EQ(Count(Tool({"pdfimages", "-list", File("a.pdf")}).output, " ccitt "), 1u);
    EXPECT_EQ(Count(Tool({"pdfimages", "-list", File("b.pdf")}).output, " ccitt "), 2u);
  }
  EXPECT_EQ(TempEntries(), 0u);
}

TEST_F(ImageConversionsTest, PageCountsSplitAndPrepend) {
  test::WritePages(File("Scan.tif"), {BlockPage(100, 50, 1), BlockPage(100, 50, 2), BlockPage(100, 50, 3)});
  ASSERT_TRUE(ConvertToOvx(File("Scan.tif"), File("X.OVX")));
  struct Case {
    const char* file;
    int image, ovx;
  } cases[] = {{"Scan.tif", 3, 0}, {"X.OVX", 0, 3}, {"missing.ovx", 0, 0}, {"missing.tif", 0, 0}};
  // Each counter gives 0 for a file of the other kind and for a missing file, so 0 does not tell a
  // caller which of these it was.
  for (const Case& c : cases) {
    EXPECT_EQ(GetImagePageCount(File(c.file)), c.image) << c.file;
    EXPECT_EQ(GetOvxPageCount(File(c.file)), c.ovx) << c.file;
  }
  EXPECT_TRUE(IsOvxHighResolution(File("X.OVX")));

  StringList parts;
  ASSERT_TRUE(SplitMultiPageFile(File("Scan.tif"), parts));
  ASSERT_EQ(parts.size(), 3u);
  // The parts stand beside the source and count from 1, so parts[1] is page 2 of 3.
  EXPECT_EQ(parts[1], File("Scan_page_2_of_3.tif"));
  std::vector<TiffPage> pages;
  ASSERT_TRUE(LoadTiffPages(parts[1], pages));
  EXPECT_LT(test::PixelDifference(pages.at(0), BlockPage(100, 50, 2)), 1e-9);
  test::WritePages(File("One.tif"), {BlockPage(100, 50, 1)});
  // Emptied first, so that the exact comparison below sees the names of this split alone.
  parts.clear();
  ASSERT_TRUE(SplitMultiPageFile(File("One.tif"), parts));
  EXPECT_EQ(parts, StringList{File("One_page_1_of_1.tif")});
  EXPECT_FALSE(SplitMultiPageFile(File("missing.tif"), parts));

  // A one-page receipt before a three-page fax.
  test::WritePages(File("receipt.tif"), {BlockPage(100, 50, 4)});
  // The second file is changed in place: the receipt's single page goes in front of the three,
  // which makes four, and the old last page moves to index 3.
  EXPECT_TRUE(PrependTiffPages(File("receipt.tif"), File("Scan.tif")));
  ASSERT_TRUE(LoadTiffPages(File("Scan.tif"), pages));
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_LT(test::PixelDifference(pages[0], BlockPage(100, 50, 4)), 1e-9);
  EXPECT_LT(test::PixelDifference(pages[3], BlockPage(100, 50, 3)), 1e-9);
}

TEST_F(ImageConversionsTest, FitToFaxWidthAndDpi) {
  for (uint32_t width : {2550u, 1700u, 1728u}) {
    test::WritePages(File("w.tif"), {BlockPage(width, 200, 1, 300, 300)});
    // Source and target are the same file, so the pages must be read before the file is written
    // over.
    ASSERT_TRUE(FitToFaxWidth(File("w.tif"), File("w.tif"))) << width;
    std::vector<TiffPage> pages;
    ASSERT_TRUE(LoadTiffPages(File("w.tif"), pages));
    EXPECT_EQ(pages[0].Width, 1728u) << width;
    // The height follows the width in proportion: 200 rows become 136 at a width of 2550 and 203
    // at 1700, and stay 200 at 1728.
    EXPECT_EQ(pages[0].Height, static_cast<uint32_t>(std::lround(200.0 * 1728 / width))) << width;
    // A strip of a page: normal resolution when scaled, the fax default when not.
    EXPECT_EQ(pages[0].XResolution, 204) << width;
    EXPECT_EQ(pages[0].YResolution, width == 1728 ? 196 : 98) << width;
    if (width == 1728) {
      // A page that already has the fax width must come through pixel for pixel, with only its
      // resolution changed.
      EXPECT_LT(test::PixelDifference(pages[0], BlockPage(1728, 200, 1)), 1e-9);
    }
  }
  // A whole letter page scanned at 300 dpi: a fine fax page, into another file.
  test::WritePages(File("scan.tif"), {BlockPage(2550, 3300, 1, 300, 300)});
  ASSERT_TRUE(FitToFaxWidth(File("scan.tif"), File("fax.tif")));
  const auto scan = Tool({"tiffinfo", File("fax.tif")});
  // 3300 rows times 1728 / 2550 is 2236.2, rounded to 2236. Unlike the scaled strips above, which
  // get 98, a page this long gets the 196 lines per inch.
  EXPECT_NE(scan.output.find("Image Width: 1728 Image Length: 2236"), std::string::npos) << scan.output;
  EXPECT_NE(scan.output.find("Resolution: 204, 196 pixels/inch"), std::string::npos) << scan.output;
  test::WritePages(File("d.tif"), {BlockPage(64, 64, 1), BlockPage(64, 64, 2)});
  SetFaxDpi(File("d.tif"));
  const auto info = Tool({"tiffinfo", File("d.tif")});
  // A count of two shows that the resolution is set on both pages and not just on the first.
  EXPECT_EQ(Count(info.output, "Resolution: 204, 196 pixels/inch"), 2u) << info.output;
}

TEST_F(ImageConversionsTest, JoinImagesAndImagesToOvx) {
  test::WritePages(File("a.tif"), {test::ColourPage(300, 200)});
  test::WritePages(File("b.tif"), {BlockPage(300, 200, 1), BlockPage(300, 200, 2)});
  // The extension given is replaced: the pages land in joined.tif and joined.ovx, whatever the
  // name asked for.
  ASSERT_TRUE(ImagesToOvx({File("a.tif"), File("b.tif")}, File("joined.xyz")));
  // The inputs hold three pages together, but the result has two. The second page of b.tif must
  // not be counted on.
  EXPECT_EQ(GetImagePageCount(File("joined.tif")), 2);
  EXPECT_EQ(GetOvxPageCount(File("joined.ovx")), 2);
  uint16_t bits = 0;
  EXPECT_TRUE(FirstPageTag(File("joined.tif"), TIFFTAG_BITSPERSAMPLE, bits));
  // The first input is a colour page, so one bit per sample shows that it was reduced to black and
  // white on joining.
  EXPECT_EQ(bits, 1);
  std::string error;
  EXPECT_FALSE(JoinImagesToTiff({File("a.tif"), File("missing.tif")}, File("j2.tif"), error));
  EXPECT_EQ(error, "Cannot load " + File("missing.tif"));
  // a.tif could be loaded, but one bad input is enough to leave no output at all, not even a
  // partial one.
  EXPECT_FALSE(Exists(File("j2.tif")));
}

// ---- zip ------------------------------------------------------------------------

TEST_F(ImageConversionsTest, ZipFileHoldsOneEntryWithoutPath) {
  // 5000 equal bytes shrink well, so the entry is sure to be worth deflating, which the "Defl:N"
  // check below needs.
  test::WriteFile(File("src/blob.ovx"), std::string(5000, 'x'));
  test::WriteFile(File("arc.zip"), "an old archive that must go");
  std::string error;
  ASSERT_TRUE(ZipFile(File("src/blob.ovx"), File("arc.zip"), error)) << error;
  ASSERT_TRUE(ZipFile(File("src/blob.ovx"), File("arc.zip"), error)) << "replaced, not appended";
  EXPECT_EQ(ZipEntryCount(File("arc.zip")), 1);
  const auto list = Tool({"unzip", "-l", File("arc.zip")});
  // The blank before the name and the line end after it leave no room for a folder. An entry
  // stored as src/blob.ovx would not match.
  EXPECT_NE(list.output.find(" blob.ovx\n"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("1 file"), std::string::npos) << list.output;
  const auto verbose = Tool({"unzip", "-v", File("arc.zip")});
  EXPECT_NE(verbose.output.find("Defl:N"), std::string::npos) << verbose.output;
  EXPECT_TRUE(Exists(File("src/blob.ovx"))) << "the source stays";

  EXPECT_FALSE(ZipFile(File("missing"), File("arc.zip"), error));
  EXPECT_EQ(error, "Zip Count 0");
  // A failed call also removes the archive that stood there before, so a caller cannot fall back
  // on the old one.
  EXPECT_FALSE(Exists(File("arc.zip")));
  EXPECT_EQ(ZipEntryCount(File("missing.zip")), 0);
}

TEST_F(ImageConversionsTest, UnzipWritesOnlyTheTarget) {
  test::WriteFile(File("blob.ovx"), "payload");
  std::string error;
  ASSERT_TRUE(ZipFile(File("blob.ovx"), File("a.zip"), error));
  // The target of the entry's own name, in other case, and of another name.
  for (const char* target : {"blob.ovx", "BLOB.OVX", "other.bin"}) {
    EXPECT_TRUE(UnzipFile(File("a.zip"), File(target))) << target;
    EXPECT_EQ(test::ReadFile(File(target)), "payload") << target;
  }
  // Entries named ../evil and /abs/evil first, then a second entry.
  const std::string evil = File("evil.zip");
  for (const char* name : {"../evil", "/tmp/abs-evil", "second"}) {
    // ziptool stores the names just as given, including the ones that lead out of the folder. Each
    // entry's data repeats its name, so the target's content tells which entry was taken.
    const auto r = Tool({"ziptool", evil, "add", name, std::string("data of ") + name});
    ASSERT_EQ(r.exitCode, 0) << name;
  }
  std::filesystem::create_directories(File("deep/in"));
  ASSERT_TRUE(UnzipFile(evil, File("deep/in/target")));
  // The first entry in the archive supplies the data, and its name is never used as a path.
  EXPECT_EQ(test::ReadFile(File("deep/in/target")), "data of ../evil");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(File("deep"))) ++entries;
  EXPECT_EQ(entries, 2u) << "only the folder and the target";
  EXPECT_FALSE(Exists(File("deep/evil")));
  EXPECT_FALSE(Exists("/tmp/abs-evil"));
  EXPECT_FALSE(Exists(File("deep/in/second")));

  // Damaged archives raise and leave the target as it was.
  std::string zip = test::ReadFile(File("a.zip"));
  // The directory of a zip stands at its end, so the front half has entry data but no list of
  // entries.
  test::WriteFile(File("cut.zip"), zip.substr(0, zip.size() / 2));
  test::WriteFile(File("junk.zip"), "PK not really");
  for (const char* bad : {"cut.zip", "junk.zip"}) {
    EXPECT_THROW(UnzipFile(File(bad), File("other.bin")), EZipError) << bad;
    EXPECT_EQ(test::ReadFile(File("other.bin")), "payload") << bad;
  }
  // A missing archive returns false, while a damaged one throws EZipError. Callers have to be
  // ready for both.
  EXPECT_FALSE(UnzipFile(File("missing.zip"), File("other.bin")));
  // This is the smallest valid archive, an end record of 22 bytes: four of signature and 18 zeros.
  test::WriteFile(File("empty.zip"), std::string("PK\x05\x06", 4) + std::string(18, '\0'));  // no entries
  EXPECT_EQ(ZipEntryCount(File("empty.zip")), 0);
  EXPECT_FALSE(UnzipFile(File("empty.zip"), File("other.bin")));
  // rfind from position 0 finds the text only at the very start, so this is a test for names that
  // begin with ".other.bin".
  for (const auto& e : std::filesystem::directory_iterator(tmp_.path()))
    EXPECT_NE(e.path().filename().string().rfind(".other.bin", 0), 0u) << "no temporary file stays";
}

// ---- blob backups --------------------------------------------------------------

TEST_F(ImageConversionsTest, BlobBackupNamesFoldersAndReadOnlyZips) {
  const platform::TDateTime key = platform::EncodeDateTime({2024, 3, 5, 14, 7, 9, 45});
  // The parts are padded with zeros, the milliseconds to three places, so 45 becomes 045 and names
  // sort by time.
  EXPECT_EQ(TBlobFileManager::BackupFileName(key), "BLOBFILE-2024-03-05-14-07-09-045.zip");
  struct Case {
    const char* column;
    const char* folder;
  } cases[] = {{"RF_OVXBLOB", "BLOBS_INCOMING/OVX"}, {"rf_ovxblob", "BLOBS_INCOMING/OVX"},
               {"RF_LOG", "BLOBS_INCOMING/LOG"},     {"RF_RECEIPTBLOB", "BLOBS_INCOMING/RCT"},
               {"FS_OVXBLOB", "BLOBS_OUTGOING/OVX"}, {"FS_LOG", "BLOBS_OUTGOING/LOG"},
               {"FS_RECEIPTBLOB", "BLOBS_OUTGOING/RCT"}};
  TBlobFileManager m;
  m.BaseFolder = File("data");
  m.Key = key;
  for (const Case& c : cases) {
    // One manager runs through all the columns, so each call must fully replace the type set
    // before it. The RF_ columns go to the incoming folders and the FS_ ones to the outgoing,
    // whatever their case.
    m.SetBlobType(c.column);
    EXPECT_EQ(m.BackupFolder(), File("data/") + c.folder + "/") << c.column;
  }
  EXPECT_THROW(m.SetBlobType("RF_OTHER"), std::runtime_error);
  // The last valid column must not linger after a failure, or the next backup would go to its
  // folder.
  EXPECT_EQ(m.Type(), TBlobFileManager::BlobType::None);

  m.SetBlobType("RF_OVXBLOB");
  test::WriteFile(File("in/fax.ovx"), "image");
  test::WriteFile(File("in/fax.log"), "log");
  std::string error;
  ASSERT_TRUE(m.BackupFile(File("in/fax.ovx"), error)) << error;
  const std::string zip = File("data/BLOBS_INCOMING/OVX/BLOBFILE-2024-03-05-14-07-09-045.zip");
  struct stat st {};
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  // The mask 0222 covers the write bits of owner, group and others, and none of them may be set.
  EXPECT_EQ(st.st_mode & 0222, 0u) << "read-only";
  EXPECT_FALSE(Exists(File("data/BLOBS_INCOMING/OVX/fax.ovx"))) << "the copy is removed";
  // A second file under the same key joins the zip; the same name replaces its entry.
  ASSERT_TRUE(m.BackupFile(File("in/fax.log"), error)) << error;
  test::WriteFile(File("in/fax.ovx"), "image 2");
  ASSERT_TRUE(m.BackupFile(File("in/fax.ovx"), error)) << error;
  // Three backups give two entries, since the second fax.ovx took the place of the first. It also
  // shows that a zip already marked read-only can still be extended.
  EXPECT_EQ(ZipEntryCount(zip), 2);
  EXPECT_EQ(Tool({"unzip", "-p", zip, "fax.ovx"}).output, "image 2");

  EXPECT_FALSE(m.BackupFile(File("in/missing"), error));
  EXPECT_EQ(error, "File Copy failed");
  // A new key means a zip that does not exist yet, so the check below can show that a failed copy
  // does not leave an empty archive behind.
  m.Key = key + 1;
  EXPECT_FALSE(m.BackupFile(File("in/missing"), error));
  EXPECT_FALSE(Exists(File("data/BLOBS_INCOMING/OVX/") + TBlobFileManager::BackupFileName(key + 1)));

  m.KeyList.push_back(std::make_unique<platform::TDateTime>(key));
  // The flag picks the side: false deletes the outgoing backups of the listed keys, true the
  // incoming ones.
  m.DeleteBackupFiles(false);
  EXPECT_TRUE(Exists(zip)) << "outgoing leaves incoming alone";
  m.DeleteBackupFiles(true);
  EXPECT_FALSE(Exists(zip)) << "read-only zips are deleted";
}

TEST_F(ImageConversionsTest, TwoWritersOfOneBackupZip) {
  const platform::TDateTime key = platform::EncodeDateTime({2024, 3, 5, 14, 7, 9, 45});
  // Each file has its own letter and a slightly different length, so no two entries are alike.
  for (int i = 0; i < 8; ++i) test::WriteFile(File("in/f" + std::to_string(i)), std::string(static_cast<size_t>(20000 + i), static_cast<char>('a' + i)));
  std::vector<std::thread> threads;
  // The elements are int because vector<bool> packs its values into shared words, and threads that
  // set neighbouring ones would race.
  std::vector<int> ok(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Each thread has a manager of its own, so the zip on disk is the only thing they compete
      // for.
      TBlobFileManager m;
      m.BaseFolder = File("data");
      m.SetBlobType("FS_LOG");
      m.Key = key;
      std::string error;
      ok[i] = m.BackupFile(File("in/f" + std::to_string(i)), error);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), 8);
  // Adding a file means rewriting the archive. If two writers started from the same state, one
  // entry would be lost and the count would fall below 8.
  EXPECT_EQ(ZipEntryCount(File("data/BLOBS_OUTGOING/LOG/BLOBFILE-2024-03-05-14-07-09-045.zip")), 8);
  // BackupBlob works in the data folder and swallows every error.
  BackupBlob("NO_SUCH_COLUMN", File("in/f0"), key);
  // There is nothing to compare here: the test passes when neither an unknown column nor a missing
  // file lets an exception out.
  BackupBlob("RF_LOG", File("in/missing"), key);
}

}  // namespace
}  // namespace ov::foundation
