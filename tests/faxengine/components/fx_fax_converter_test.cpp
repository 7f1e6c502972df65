// The converter and unpacker components: properties, conversions of every
// input type through the component, the errors they raise, page queries, and
// the resolution rewrite with its failure safety.
#include "faxengine/components/fx_fax_converter.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include "faxengine/base/fx_errors.h"
#include "faxengine/components/fx_fax_unpacker.h"
#include "faxengine/image/ovx_file.h"
#include "tests/faxengine/converter_test_util.h"
#include "tests/faxengine/fax_test_util.h"
#include "tests/support/fax_pages.h"
#include "tests/support/temp_dir.h"

namespace ov::faxengine {
namespace {

using test::Raster;

// Every test gets a folder of its own that starts empty, so a test can list the folder at its end
// and find any page file or half-written output that was left behind.
class ComponentTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) { return tmp_ / name; }
  // The order of a directory iterator is unspecified, so the names are sorted before they are
  // compared with a fixed list.
  std::vector<std::string> FolderEntries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  test::TempDir tmp_;
};

TEST_F(ComponentTest, ConverterProperties) {
  TFxFaxConverter c;
  EXPECT_EQ(c.Options(), coDoubleWidth | coCenterImage | coYield);
  EXPECT_EQ(c.LeftMargin(), 0u);
  EXPECT_EQ(c.LinesPerPage(), 60u);
  EXPECT_EQ(c.TabStop(), 4u);
  EXPECT_EQ(c.FontFile(), "OVXAX.FNT");
  // Asking for frequent yielding brings plain yielding along, so the value read back has one flag
  // more than the value set.
  c.SetOptions(coYieldOften);
  EXPECT_EQ(c.Options(), coYield | coYieldOften);
  // A new document name also sets the output name: the same path with the extension OVX.
  c.SetDocumentFile("/data/page.tif");
  EXPECT_EQ(c.OutFileName(), "/data/page.OVX");
  c.SetOutFileName("/data/other.ovx");
  c.SetDocumentFile("/data/page.tif");  // the same value: nothing changes
  EXPECT_EQ(c.OutFileName(), "/data/other.ovx");
  // An empty name has nothing to derive from and leaves the output name as it was.
  c.SetDocumentFile("");
  EXPECT_EQ(c.OutFileName(), "/data/other.ovx");
}

TEST_F(ComponentTest, UnpackerInFileName) {
  TFxFaxUnpacker u;
  // The unpacker derives its output name by dropping the extension.
  u.SetInFileName("/data/Fax.ovx");
  EXPECT_EQ(u.OutFileName(), "/data/Fax");
  u.SetOutFileName("kept");
  // Names are compared without regard to case, so this call is ignored: the first spelling stays,
  // and so does the output name set by hand.
  u.SetInFileName("/DATA/FAX.OVX");  // the same name in other letters
  EXPECT_EQ(u.InFileName(), "/data/Fax.ovx");
  EXPECT_EQ(u.OutFileName(), "kept");
  // A multiplier of 0 is raised to 1, the smallest one kept.
  u.SetHorizMult(0);
  EXPECT_EQ(u.HorizMult(), 1u);
}

TEST_F(ComponentTest, InvalidDocumentTypes) {
  TFxFaxConverter c;
  c.SetDocumentFile("X");
  for (auto [type, name] : {std::pair{TFaxInputDocumentType::idBitmap, "idBitmap"},
                            std::pair{TFaxInputDocumentType::idNone, "idNone"}}) {
    // Neither type can be read from a document file. The message must name both the document and
    // the type.
    c.SetInputDocumentType(type);
    try {
      c.ConvertToFile();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), (std::string("Convert to File: Invalid Document type: X ") + name).c_str());
    }
  }
  // "X" has no folder, so the output would have appeared in the working directory.
  EXPECT_FALSE(std::filesystem::exists("X.OVX"));
}

TEST_F(ComponentTest, TextFileThroughTheComponent) {
  // 130 lines at 60 lines per page: 3 pages of 60, 60 and 10 lines.
  std::string text;
  // The last line has no line break, so the text holds exactly 130 lines and no empty one after
  // them.
  for (int i = 1; i <= 130; ++i) text += "line " + std::to_string(i) + (i < 130 ? "\r\n" : "");
  test::WriteFile(Path("memo.txt"), text);
  TFxFaxConverter c;
  c.SetInputDocumentType(TFaxInputDocumentType::idText);
  c.SetDocumentFile(Path("memo.txt"));
  c.SetStationID("+1 555 0100");
  int starts = 0, ends = 0;
  // The two flags are added up as 0 or 1, which counts how often the event reports a start and an
  // end.
  c.OnStatus = [&](TFxCustomFaxConverter&, bool starting, bool ending, int, int, int, int, bool&) {
    starts += starting;
    ends += ending;
  };
  c.ConvertToFile();
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(ends, 1);
  TFxFaxUnpacker u;
  u.SetInFileName(Path("memo.OVX"));
  ASSERT_EQ(u.GetPageCount(), 3);
  EXPECT_FALSE(u.IsFineResolution());
  // Each text line takes 16 rows: 60 lines make 960 rows on page 1, and the 10 lines left over
  // make 160 on page 3.
  EXPECT_EQ(test::OvxPageRows(Path("memo.OVX"), 1).size(), 60u * 16);
  EXPECT_EQ(test::OvxPageRows(Path("memo.OVX"), 3).size(), 10u * 16);
  TOvxFileHeader header{};
  ASSERT_EQ(ReadOvxFileHeader(Path("memo.OVX"), header), 0);
  EXPECT_EQ(OvxSenderId(header), "+1 555 0100");

  // Fine resolution and the small font: 16 rows per line.
  c.SetResolution(TFaxResolution::frHigh);
  c.SetFontType(TFaxFont::ffSmall);
  // With 0 lines per page the text isn't split: all 130 lines go on one page of 130 * 16 = 2080
  // rows.
  c.SetLinesPerPage(0);
  c.ConvertToFile();
  // Both names equal the current one apart from case, so neither call changes anything. The count
  // of 1 below, after 3 before, shows that the unpacker reads the file again and doesn't keep the
  // earlier count.
  u.SetInFileName(Path("memo.ovx"));
  u.SetInFileName(Path("memo.OVX"));
  ASSERT_EQ(u.GetPageCount(), 1);
  EXPECT_TRUE(u.IsFineResolution());
  EXPECT_EQ(test::OvxPageRows(Path("memo.OVX"), 1).size(), 130u * 16);
}

TEST_F(ComponentTest, TiffThroughTheComponentAsTheJobManagerConvertsIt) {
  const Raster image = test::TestImage(1728, 50);
  test::WriteTiff(Path("page1.tif"), image, 1728, {1, 32773, 0, 16});
  TFxFaxConverter c;
  c.SetTopMargin(0);
  c.SetLeftMargin(0);
  c.SetInputDocumentType(TFaxInputDocumentType::idTiff);
  // Fine resolution, full-width rows and no margins let every image row come out as one fax row,
  // so the page can be compared with the image bit by bit.
  c.SetResolution(TFaxResolution::frHigh);
  c.SetOptions(coCenterImage | coYield);
  c.SetWidth(TFaxWidth::fwNormal);
  c.SetDocumentFile(Path("page1.tif"));
  c.SetOutFileName(Path("page1.ovx"));
  c.ConvertToFile();
  // FirstDifference returns an empty text when both rasters are equal, and otherwise tells where
  // they part.
  EXPECT_EQ(test::FirstDifference(test::OvxPageRows(Path("page1.ovx"), 1), image), "");
}

TEST_F(ComponentTest, ErrorsComeOutAsTheirExceptions) {
  test::WriteFile(Path("text.tif"), "this is no image");
  // A real TIFF file this time, but with a compression the converter refuses. It ends in the same
  // exception as a file that is no image at all.
  test::WriteTiff(Path("lzw.tif"), test::TestImage(64, 2), 64, {1, 5, 0, 0});
  TFxFaxConverter c;
  c.SetInputDocumentType(TFaxInputDocumentType::idTiff);
  c.SetDocumentFile(Path("text.tif"));
  EXPECT_THROW(c.ConvertToFile(), EBadGraphicsFormat);
  c.SetDocumentFile(Path("lzw.tif"));
  EXPECT_THROW(c.ConvertToFile(), EBadGraphicsFormat);
  c.SetDocumentFile(Path("missing.tif"));
  try {
    c.ConvertToFile();
    ADD_FAILURE() << "no exception";
  } catch (const EInOutError& e) {
    // 2 is the system's code for a missing file.
    EXPECT_EQ(e.ErrorCode(), 2);
  }
  EXPECT_FALSE(std::filesystem::exists(Path("missing.OVX")));

  // Abort from the status event.
  test::WriteTiff(Path("ok.tif"), test::TestImage(64, 8), 64);
  c.SetDocumentFile(Path("ok.tif"));
  c.OnStatus = [](TFxCustomFaxConverter&, bool, bool, int, int lines, int, int, bool& abort) { abort = lines == 3; };
  EXPECT_THROW(c.ConvertToFile(), EConvertAbort);
  EXPECT_FALSE(std::filesystem::exists(Path("ok.OVX")));

  // A user reader's exception ends the conversion with its code.
  TFxFaxConverter user;
  user.SetInputDocumentType(TFaxInputDocumentType::idUser);
  user.SetDocumentFile(Path("user.dat"));
  // The exception crosses the whole conversion and must arrive with its own type, not as a general
  // one.
  user.OnReadUserLine = [](TFxCustomFaxConverter&, uint8_t*, int&, bool&, bool&) { throw EBadArgument(ecBadArgument); };
  EXPECT_THROW(user.ConvertToFile(), EBadArgument);
  // One without a code of its own still fails.
  user.OnReadUserLine = [](TFxCustomFaxConverter&, uint8_t*, int&, bool&, bool&) { throw EFxException("odd"); };
  EXPECT_THROW(user.ConvertToFile(), EFxException);
  // An exception from outside the engine's own family is turned into an EFxException with
  // ecUnknownException, so callers need to catch only that family.
  user.OnReadUserLine = [](TFxCustomFaxConverter&, uint8_t*, int&, bool&, bool&) { throw std::logic_error("x"); };
  try {
    user.ConvertToFile();
    ADD_FAILURE() << "no exception";
  } catch (const EFxException& e) {
    EXPECT_EQ(e.ErrorCode(), ecUnknownException);
  }
  EXPECT_FALSE(std::filesystem::exists(Path("user.OVX")));

  // A font too large for the enhanced reader, before any file is written.
  TFxFaxConverter ex;
  ex.SetInputDocumentType(TFaxInputDocumentType::idTextEx);
  ex.SetEnhFont(TFxFont{"DejaVu Sans", 300});
  test::WriteFile(Path("t.txt"), "x");
  ex.SetDocumentFile(Path("t.txt"));
  try {
    ex.ConvertToFile();
    ADD_FAILURE() << "no exception";
  } catch (const EFxException& e) {
    EXPECT_EQ(e.ErrorCode(), ecEnhFontTooBig);
    // The message is the engine's general text, so only the error code tells the reason.
    EXPECT_STREQ(e.what(), kFaxEngineExceptionText);
  }
  EXPECT_FALSE(std::filesystem::exists(Path("t.OVX")));
}

TEST_F(ComponentTest, UserReaderRows) {
  TFxFaxConverter c;
  c.SetInputDocumentType(TFaxInputDocumentType::idUser);
  // The extension is cut to three characters. The document name below has none, so "feed" is
  // opened as "feed.USR".
  c.SetDefUserExtension("USRX");
  EXPECT_EQ(c.DefUserExtension(), "USR");
  c.SetDocumentFile(Path("feed"));
  c.SetResolution(TFaxResolution::frHigh);
  std::string opened;
  int rows = 0, closed = 0;
  // No such file exists: the open event only receives the name, and the rows come from the read
  // event.
  c.OnOpenUserFile = [&](TFxCustomFaxConverter&, const std::string& name) { opened = name; };
  c.OnCloseUserFile = [&](TFxCustomFaxConverter&) { ++closed; };
  c.OnReadUserLine = [&](TFxCustomFaxConverter&, uint8_t* data, int& len, bool& eop, bool& more) {
    // Calls 1 to 4 deliver a row each. Call 5 reports the end of the page, and its data is not
    // taken as a fifth row. With more at false no further page follows.
    eop = ++rows > 4;
    more = false;
    data[0] = 0xF0;
    // Only one byte is given for a row of 216; the rest of the row must come out white.
    len = 1;
  };
  c.ConvertToFile();
  EXPECT_EQ(opened, Path("feed.USR"));
  EXPECT_EQ(closed, 1);
  Raster want = test::BlankPage(1728, 4);
  for (auto& row : want) row[0] = 0xF0;
  EXPECT_EQ(test::FirstDifference(test::OvxPageRows(Path("feed.OVX"), 1), want), "");
}

// A converter-form file of normal or fine pages of test rows.
std::vector<Raster> WritePages(const std::string& path, int pages, int rows, bool fine) {
  std::vector<test::PageRows> pageRowsList;
  std::vector<Raster> images;
  for (int p = 0; p < pages; ++p) {
    // The page number serves as the seed, so pages differ and a mix-up of their order would be
    // noticed.
    images.push_back(test::TestImage(1728, rows, uint32_t(p + 1)));
    pageRowsList.push_back({images.back(), fine, false});
  }
  test::WriteRowFile(path, pageRowsList, "SENDER");
  return images;
}

TEST_F(ComponentTest, UnpackerQueries) {
  TFxFaxUnpacker u;
  u.SetInFileName(Path("missing.ovx"));
  EXPECT_EQ(u.GetPageCount(), 0);
  // 200 bytes are more than the 64-byte file header, so the file is refused for its content and
  // not for being too short.
  test::WriteFile(Path("text.ovx"), std::string(200, 'x'));
  u.SetInFileName(Path("text.ovx"));
  EXPECT_EQ(u.GetPageCount(), 0);
  // Asking for the page count of such a file quietly gives 0, but asking for a property of its
  // pages throws.
  EXPECT_THROW(u.IsFineResolution(), EFaxBadFormat);
  WritePages(Path("three.ovx"), 3, 4, true);
  u.SetInFileName(Path("three.ovx"));
  EXPECT_EQ(u.GetPageCount(), 3);
  EXPECT_TRUE(u.PageIsFine(2));
  EXPECT_FALSE(u.IsWidePage());
  // A page number beyond the last is an error too, and not answered with false.
  EXPECT_THROW(u.PageIsFine(4), EFaxBadFormat);
}

TEST_F(ComponentTest, UnpackPageToBitmapDoublesNormalPages) {
  const std::vector<Raster> images = WritePages(Path("n.ovx"), 1, 1100, false);
  TFxFaxUnpacker u;
  u.SetInFileName(Path("n.ovx"));
  std::unique_ptr<MonoBitmap> bitmap = u.UnpackPageToBitmap(1);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->Width, 1728);
  ASSERT_EQ(bitmap->Height, 2200);
  // Rows 0 and 1 both come from source row 0, row 777 from 388 and row 2199 from the last one,
  // 1099. This covers both ends and both halves of a doubled pair.
  for (int y : {0, 1, 777, 2199}) {
    for (int x = 0; x < 1728; ++x) {
      // The leftmost pixel is the highest bit: x = 10 is in byte 1, bit 5. A set bit is black in
      // the raster but white in the bitmap, hence the negation below.
      const bool black = (images[0][size_t(y / 2)][size_t(x / 8)] >> (7 - x % 8)) & 1;
      ASSERT_EQ(bitmap->Pixel(x, y), !black) << x << "," << y;  // 1 = white
    }
  }
}

// The pages in order through one open file are the pages one by one; a file
// that claims more pages than it holds ends at the first page beyond it, and
// a page that cannot be unpacked comes with its error.
TEST_F(ComponentTest, UnpackPagesGivesEveryPageAndEndsAtTheFilesEnd) {
  WritePages(Path("five.ovx"), 5, 30, false);
  // Kept in memory so that the copy differs from the good file in nothing but its page count.
  std::string bytes = test::ReadFile(Path("five.ovx"));
  TFxFaxUnpacker one;
  one.SetInFileName(Path("five.ovx"));
  std::vector<std::unique_ptr<MonoBitmap>> alone;
  for (int p = 1; p <= 5; ++p) alone.push_back(one.UnpackPageToBitmap(p));
  // PageCount 65,535 in the header of a copy.
  bytes[offsetof(TOvxFileHeader, PageCount)] = '\xFF';
  // Both bytes of the field become FF, so the count is 65,535 in either byte order.
  bytes[offsetof(TOvxFileHeader, PageCount) + 1] = '\xFF';
  test::WriteFile(Path("claims.ovx"), bytes);
  for (const char* file : {"five.ovx", "claims.ovx"}) {
    SCOPED_TRACE(file);
    TFxFaxUnpacker u;
    u.SetInFileName(Path(file));
    std::vector<int> pages, errors;
    u.UnpackPages([&](int page, std::unique_ptr<MonoBitmap> bitmap, const std::exception* error) {
      pages.push_back(page);
      // A page that failed is reported with its error and has no bitmap to compare. Returning true
      // asks for more, so the end of the pages is the unpacker's own decision.
      if (error) {
        errors.push_back(page);
        return true;
      }
      // at() throws for a page above 5, so an extra page that came without an error couldn't pass
      // unnoticed.
      const MonoBitmap& want = *alone.at(size_t(page - 1));
      EXPECT_EQ(bitmap->Width, want.Width);
      EXPECT_EQ(bitmap->Height, want.Height);
      EXPECT_TRUE(bitmap->Bits == want.Bits) << page;
      return true;
    });
    const bool claims = std::string(file) == "claims.ovx";
    const std::vector<int> all = {1, 2, 3, 4, 5, 6}, sixth = {6};
    // The honest file ends after page 5. The other one reports page 6 with an error and then
    // stops, far short of the 65,535 pages it claims.
    EXPECT_EQ(pages, claims ? all : std::vector<int>(all.begin(), all.end() - 1));
    EXPECT_EQ(errors, claims ? sixth : std::vector<int>());
  }
  // Take's false stops the pages.
  int taken = 0;
  // Page 1 returns true and page 2 false, so page 3 is never delivered.
  one.UnpackPages([&](int, std::unique_ptr<MonoBitmap>, const std::exception*) { return ++taken < 2; });
  EXPECT_EQ(taken, 2);
}

// Rows of every page of a file.
std::vector<Raster> AllPages(const std::string& path) {
  TFxFaxUnpacker u;
  u.SetInFileName(path);
  std::vector<Raster> pages;
  for (int p = 1; p <= u.GetPageCount(); ++p) pages.push_back(test::OvxPageRows(path, p));
  return pages;
}

TEST_F(ComponentTest, RewriteAtFineResolutionDoublesTheRows) {
  // Normal pages, so the rewrite goes to fine: 30 rows become 60 and the page keeps its height on
  // paper.
  const std::vector<Raster> images = WritePages(Path("fax.ovx"), 2, 30, false);
  test::WriteFile(Path("tpsovx01.ovx"), "not ours");  // a file of the old page-file name survives
  TFxFaxConverter c;
  c.ReencodeOvxHighResolution(Path("fax.ovx"));
  // The property still reads normal although the file was written fine: the rewrite leaves no
  // trace in the converter's settings.
  EXPECT_EQ(c.Resolution(), TFaxResolution::frNormal);
  TFxFaxUnpacker u;
  u.SetInFileName(Path("fax.ovx"));
  ASSERT_EQ(u.GetPageCount(), 2);
  const std::vector<Raster> pages = AllPages(Path("fax.ovx"));
  for (int p = 0; p < 2; ++p) {
    EXPECT_TRUE(u.PageIsFine(p + 1));
    Raster doubled;
    for (const auto& row : images[size_t(p)]) doubled.push_back(row), doubled.push_back(row);
    EXPECT_EQ(test::FirstDifference(pages[size_t(p)], doubled), "") << "page " << p + 1;
  }
  TOvxFileHeader header{};
  ASSERT_EQ(ReadOvxFileHeader(Path("fax.ovx"), header), 0);
  EXPECT_EQ(header.PageCount, 2);
  // The page files made on the way are gone, and the unrelated file is neither removed nor
  // overwritten.
  EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"fax.ovx", "tpsovx01.ovx"}));
  EXPECT_EQ(test::ReadFile(Path("tpsovx01.ovx")), "not ours");
}

TEST_F(ComponentTest, RewriteOfAFineFileHalvesItToNormal) {
  const std::vector<Raster> images = WritePages(Path("fine.ovx"), 1, 40, true);
  TFxFaxConverter c;
  // Despite its name the method goes the other way for a fine file: 40 rows become 20 and the page
  // is marked normal.
  c.ReencodeOvxHighResolution(Path("fine.ovx"));
  TFxFaxUnpacker u;
  u.SetInFileName(Path("fine.ovx"));
  ASSERT_EQ(u.GetPageCount(), 1);
  EXPECT_FALSE(u.IsFineResolution());
  EXPECT_EQ(test::OvxPageRows(Path("fine.ovx"), 1).size(), 20u);
  EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"fine.ovx"}));
}

TEST_F(ComponentTest, RewriteThatFailsKeepsTheOriginal) {
  WritePages(Path("keep.ovx"), 2, 200, false);
  // The exact bytes, used both to undo the trial rewrite below and to prove at the end that the
  // file was not touched.
  const test::Bytes before = test::ReadBytes(Path("keep.ovx"));
  // Every page file fits under the limit, the joined file does not: the
  // write of the join fails with EFBIG.
  const auto pageFileSize = [&] {
    TFxFaxConverter probe;
    probe.ReencodeOvxHighResolution(Path("keep.ovx"));
    const uintmax_t joined = std::filesystem::file_size(Path("keep.ovx"));
    test::WriteBytes(Path("keep.ovx"), before);
    // The joined file has one 64-byte header and two pages, a page file one header and one page. A
    // joined size of 10,064 would give (10,064 - 64) / 2 + 64 = 5,064. This is the mean of the two
    // page files.
    return (joined - 64) / 2 + 64;
  }();
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default this signal ends the process when a write passes the limit. Ignored, it lets the
  // write fail with EFBIG, which the test waits for.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = saved;
  // The 100 bytes allow for pages of slightly different size. Only the soft limit is lowered, so
  // the process may raise it again afterwards.
  limit.rlim_cur = rlim_t(pageFileSize + 100);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  TFxFaxConverter c;
  try {
    c.ReencodeOvxHighResolution(Path("keep.ovx"));
    ADD_FAILURE() << "no exception";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.ErrorCode(), EFBIG);
  }
  // Restored before the checks, because the limit holds for the whole process and would also hit
  // files written later.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(test::ReadBytes(Path("keep.ovx")), before);
  EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"keep.ovx"}));
  EXPECT_EQ(c.Resolution(), TFaxResolution::frNormal);

  // A file that is no OVX file is refused before anything is written.
  test::WriteFile(Path("junk.ovx"), std::string(100, 'j'));
  // The same converter is used again after its failure, so this also shows that the failed rewrite
  // didn't leave it unusable.
  EXPECT_THROW(c.ReencodeOvxHighResolution(Path("junk.ovx")), EFaxBadFormat);
  EXPECT_EQ(test::ReadFile(Path("junk.ovx")), std::string(100, 'j'));
}

TEST_F(ComponentTest, ConvertBitmapToFileRestoresTheInputType) {
  const Raster image = test::TestImage(1728, 3);
  auto bitmap = CreateMonoBitmap(1728, 3);
  // 216 bytes are 1728 pixels. The bits are inverted because a set bit means white in the bitmap
  // and black in the raster.
  for (int y = 0; y < 3; ++y)
    for (size_t i = 0; i < 216; ++i) bitmap->Row(y)[i] = uint8_t(~image[size_t(y)][i]);
  TFxFaxConverter c;
  c.SetInputDocumentType(TFaxInputDocumentType::idTiff);
  c.SetResolution(TFaxResolution::frHigh);
  c.SetOutFileName(Path("bm.ovx"));
  c.ConvertBitmapToFile(static_cast<const MonoBitmap*>(bitmap.get()));
  // The call needs the bitmap input type only while it runs and must put the caller's type back.
  EXPECT_EQ(c.InputDocumentType(), TFaxInputDocumentType::idTiff);
  // The engine exists only during a conversion and is released at its end.
  EXPECT_EQ(c.Engine(), nullptr);
  EXPECT_EQ(test::FirstDifference(test::OvxPageRows(Path("bm.ovx"), 1), image), "");
}


// The rewrite as a page bitmap does it: each page decoded into a bitmap
// (rows doubled on normal pages, halved when page 1 is fine), converted into
// a page file of its own, and the page files joined.
void BitmapRewrite(const std::string& in, const std::string& out, const std::string& scratch,
                   const std::function<void(TFxFaxConverter&)>& setup) {
  TFxFaxUnpacker u;
  u.SetInFileName(in);
  // Page 1 decides the direction for the whole file, even when later pages have another
  // resolution.
  const bool firstFine = u.IsFineResolution();
  u.SetScaling(true);
  u.SetVertDiv(firstFine ? 2 : 1);
  std::vector<std::string> files;
  for (int page = 1; page <= u.GetPageCount(); ++page) {
    std::unique_ptr<MonoBitmap> bitmap = u.UnpackPageToBitmap(page);
    TFxFaxConverter c;
    // The case's settings come first, so that the resolution set after them can't be changed by a
    // case.
    setup(c);
    c.SetResolution(firstFine ? TFaxResolution::frNormal : TFaxResolution::frHigh);
    files.push_back(scratch + std::to_string(page) + ".ovx");
    c.SetOutFileName(files.back());
    c.ConvertBitmapToFile(static_cast<const MonoBitmap*>(bitmap.get()));
  }
  // A failed assertion here returns from this function only; the calling test goes on and fails
  // where it compares the files.
  ASSERT_EQ(JoinOvxFiles(files, out), 0);
  for (const auto& f : files) std::filesystem::remove(f);
}

Raster NoiseRows(int width, int rows, uint32_t seed) {
  // The generator's sequence is fixed by the standard, so a seed gives the same noise in every
  // run.
  std::mt19937 rng(seed);
  Raster page(size_t(rows), std::vector<uint8_t>(size_t(width / 8)));
  for (auto& row : page)
    for (auto& b : row) b = uint8_t(rng());
  return page;
}

TEST_F(ComponentTest, StreamedRewriteGivesTheRowsOfTheBitmapRewrite) {
  const auto text = [](int w, int n) { return test::TextLikePage(w, n, 3); };
  const auto photo = [](int w, int n) { return test::PhotoLikePage(w, n, 4); };
  const auto blank = [](int w, int n) { return test::BlankPage(w, n); };
  const auto noise = [](int w, int n) { return NoiseRows(w, n, 5); };
  using Setup = std::function<void(TFxFaxConverter&)>;
  const Setup defaults = [](TFxFaxConverter&) {};
  // Clears all options, including the ones a new converter has set.
  const Setup plain = [](TFxFaxConverter& c) { c.SetOptions(0); };
  const Setup margins = [](TFxFaxConverter& c) {
    c.SetTopMargin(3);
    c.SetLeftMargin(40);
    c.SetOptions(coCenterImage | coHalfHeight);
  };
  const Setup wideOut = [](TFxFaxConverter& c) { c.SetWidth(TFaxWidth::fwWide); };
  struct Case {
    const char* name;
    std::vector<test::PageRows> pages;
    Setup setup;
  };
  // The cases cross what the streamed path must handle by itself: page width against output width,
  // margins and centring, halving of odd row counts, mixed resolutions and a page with no rows at
  // all.
  const Case cases[] = {
      {"text, photo, blank and noise normal pages",
       {{text(1728, 41), false, false}, {photo(1728, 40), false, false}, {blank(1728, 30), false, false},
        {noise(1728, 12), false, false}},
       plain},
      {"the default options", {{text(1728, 20), false, false}, {noise(1728, 9), false, false}}, defaults},
      {"wide pages", {{text(2048, 25), false, true}, {noise(2048, 10), false, true}}, plain},
      {"wide pages into narrow rows and back", {{photo(2048, 16), false, true}, {text(1728, 16), false, false}},
       defaults},
      {"narrow pages coded wide", {{text(1728, 16), false, false}, {blank(1728, 8), false, false}}, wideOut},
      {"margins, centring and every second row",
       {{photo(1728, 14), true, false}, {text(1728, 21), false, false}}, margins},
      {"margins and centring", {{text(1728, 11), false, false}, {photo(1728, 6), true, false}}, margins},
      {"a fine file of odd and even rows halved",
       {{text(1728, 41), true, false}, {noise(1728, 13), true, false}, {photo(1728, 3), false, false}}, plain},
      {"a page without rows", {{text(1728, 10), false, false}, {{}, false, false}, {blank(1728, 4), false, false}},
       plain},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test::WriteRowFile(Path("in.ovx"), k.pages, "SENDER");
    // Must run before the rewrite below, which replaces in.ovx with its own result.
    BitmapRewrite(Path("in.ovx"), Path("reference.ovx"), Path("page"), k.setup);
    TFxFaxConverter c;
    k.setup(c);
    c.ReencodeOvxHighResolution(Path("in.ovx"));
    EXPECT_EQ(c.Engine(), nullptr);
    const test::Bytes ours = test::ReadBytes(Path("in.ovx")), reference = test::ReadBytes(Path("reference.ovx"));
    // The sizes must match before the comparison below, which walks the second file by the length
    // of the first.
    ASSERT_EQ(ours.size(), reference.size());
    // Everything but the file's date: the headers, the page flags and every coded row.
    TOvxFileHeader a{}, b{};
    std::memcpy(&a, ours.data(), sizeof a);
    std::memcpy(&b, reference.data(), sizeof b);
    // The two files may have been written in different seconds, so the date is set to the same
    // value in both headers.
    a.FileDate = b.FileDate = 0;
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    EXPECT_TRUE(std::equal(ours.begin() + 64, ours.end(), reference.begin() + 64));
    TFxFaxUnpacker u;
    u.SetInFileName(Path("in.ovx"));
    ASSERT_EQ(u.GetPageCount(), int(k.pages.size()));
    // The bytes have been compared already; decoding the pages adds which page and row differ when
    // they do.
    for (int p = 1; p <= u.GetPageCount(); ++p)
      EXPECT_EQ(test::FirstDifference(test::OvxPageRows(Path("in.ovx"), p), test::OvxPageRows(Path("reference.ovx"), p)),
                "")
          << "page " << p;
    // Removed so that the folder list shows only what the streamed rewrite itself leaves, which
    // must be nothing but the file.
    std::filesystem::remove(Path("reference.ovx"));
    EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"in.ovx"}));
  }
}

// A received page may mix rows of both widths: the narrow rows are white to
// the wide rows' width, in the bitmap and in the rewrite.
TEST_F(ComponentTest, RewriteOfRowsOfBothWidthsOnOnePage) {
  const Raster narrow = test::TextLikePage(1728, 6, 8), wide = NoiseRows(2048, 6, 9);
  {
    OvxRowWriter w;
    ASSERT_EQ(w.WriteOvxHeader(Path("mixed.ovx")), 0);
    for (int y = 0; y < 6; ++y) {
      const test::Bytes a = test::CodeRow(wide[size_t(y)], 2048), b = test::CodeRow(narrow[size_t(y)], 1728);
      // Wide and narrow rows alternate, all under the wide flag: even source rows are wide, odd
      // ones narrow, 12 in all.
      ASSERT_EQ(w.WriteRow(pfWide, a.data(), a.size()), 0);
      ASSERT_EQ(w.WriteRow(pfWide, b.data(), b.size()), 0);
    }
    ASSERT_EQ(w.EndPage(pfWide), 0);
    // The file has to be closed, and the writer gone, before the unpacker opens it.
    ASSERT_EQ(w.CloseOvxOutput("MIXED"), 0);
  }
  TFxFaxUnpacker u;
  u.SetInFileName(Path("mixed.ovx"));
  std::unique_ptr<MonoBitmap> bitmap = u.UnpackPageToBitmap(1);
  // A normal page is doubled, so 12 rows become 24.
  ASSERT_EQ(bitmap->Height, 24);
  // Source row 1 is the first narrow one and gives bitmap rows 2 and 3, so rows 2, 6, 10 and so on
  // are the narrow ones looked at. Their columns beyond 1728 must be white.
  for (int y = 2; y < 24; y += 4)
    for (int x = 1728; x < 2048; ++x) ASSERT_TRUE(bitmap->Pixel(x, y)) << x << "," << y;  // white
  TFxFaxConverter c;
  c.SetOptions(0);
  // Wide output keeps the 2048 columns of the wide rows, and without options nothing is centred or
  // scaled.
  c.SetWidth(TFaxWidth::fwWide);
  c.ReencodeOvxHighResolution(Path("mixed.ovx"));
  const Raster rows = test::OvxPageRows(Path("mixed.ovx"), 1);
  ASSERT_EQ(rows.size(), 24u);
  for (int y = 0; y < 6; ++y) {
    std::vector<uint8_t> n = narrow[size_t(y)];
    // A narrow row has 216 bytes and a wide one 256; the 40 added zero bytes are white.
    n.resize(256, 0);
    for (int k = 0; k < 2; ++k) {
      // Each y covers four output rows. For y = 1 the wide row is at 4 and 5 and the narrow one at
      // 6 and 7.
      EXPECT_EQ(rows[size_t(4 * y + k)], wide[size_t(y)]) << y;
      EXPECT_EQ(rows[size_t(4 * y + 2 + k)], n) << y;
    }
  }
}

}  // namespace
}  // namespace ov::faxengine
