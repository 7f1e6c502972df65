/*
 * Checks the small text and file type helpers, the ending of processes by name, and the conversion
 * of PDFs to fax TIFFs. The process test starts two programs of one name, one as its own child and
 * one as a grandchild, and follows which of them survives. The PDF tests draw their input with Qt,
 * convert it, and read the result back with LoadTiffPages and tiffinfo. The converter is a
 * replaceable function shared by the whole process, so tests that swap in a stub rely on the
 * fixture's TearDown to restore the real one.
 */
#include "foundation/conversions/common_procedures.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "foundation/conversions/pdf_to_tiff.h"
#include "foundation/conversions/tiff_pages.h"
#include "platform/messages.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace ov::foundation {
namespace {

namespace fs = std::filesystem;

// Codes without a text of their own still give a readable line with the number in it. 4815 checks
// this inside the range of known codes, 0 outside it.
TEST(CommonProcedures, FaxStatusTexts) {
  struct Case {
    uint16_t code;
    const char* text;
  } cases[] = {{4801, "Initializing Modem..."},
               {4812, "??? Frame Received, expected RTP,MCF or RTN"},
               {4815, "Status 4815 Unknown"},
               {4842, "Cancel"},
               {4869, "Resending Current Page"},
               {4900, "HandShaking..."},
               {4910, "End Process"},
               {0, "Status 0 Unknown"}};
  for (const Case& c : cases) EXPECT_EQ(FaxStatusText(c.code), c.text) << c.code;
}

// Types are found by extension without regard to case. A file without an extension, or with an
// unknown one, gives 0, and the dot in "/my.dir/file" belongs to the folder and does not count.
TEST(CommonProcedures, DocumentTypesAndSmallTexts) {
  struct Case {
    const char* name;
    int type;
  } cases[] = {{"fax.TIFF", 2}, {"scan.tif", 2}, {"a.pdf", 7},     {"p.JPeg", 3},    {"x.png", 13},
               {"d.dcx", 5},    {"s.xlsx", 9},   {"w.docm", 8},    {"r.rtf", 8},     {"t.txt", 1},
               {"b.bmp", 4},    {"f.ovx", 10},   {"o.odt", 11},    {"o.ods", 12},    {"p.pcx", 6},
               {"m.dicom", 14}, {"m.dcm", 14},   {"README", 0},    {"a.zip", 0},     {"/my.dir/file", 0}};
  for (const Case& c : cases) EXPECT_EQ(DocumentTypeOfFile(c.name), c.type) << c.name;

  EXPECT_EQ(FileNameWithoutExt("Report.TXT"), "Report");
  // The extension is ".Txt", and a search for it that ignores case already hits ".txt" at position
  // 1, so only "a" is left.
  EXPECT_EQ(FileNameWithoutExt("a.txt.b.Txt"), "a") << "cut at the first place the extension occurs";
  EXPECT_EQ(FileNameWithoutExt("README"), "README");
  EXPECT_EQ(RemoveLineBreaks("a\r\nb\rc\nd"), "abcd");
  // No character breaks the rule in an empty text, so it counts as all digits. A caller that needs
  // a number must check for empty itself.
  EXPECT_TRUE(IsAllDigits(""));
  EXPECT_TRUE(IsAllDigits("0123456789"));
  EXPECT_FALSE(IsAllDigits("12 3"));
  EXPECT_FALSE(IsAllDigits("-1"));
  const std::vector<std::string> prefixes{"FAX", "Tel:", "fax:"};
  // Both "FAX" and "fax:" fit this text. The lowest index wins, not the longest prefix.
  EXPECT_EQ(IndexOfPrefix(prefixes, "fax: 555"), 0);
  EXPECT_EQ(IndexOfPrefix(prefixes, "TEL:555"), 1);
  // The text is shorter than "Tel:", so it cannot begin with it. The whole prefix has to be there.
  EXPECT_EQ(IndexOfPrefix(prefixes, "Te"), -1);
  EXPECT_EQ(IndexOfPrefix(prefixes, "phone"), -1);
}

// ---- processes ------------------------------------------------------------------

class Processes : public test::TempEnvTest {};

// Signal 0 delivers nothing and only asks whether the pid exists. An ended child that has not been
// reaped still exists, so false for an own child also proves that it was reaped.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST_F(Processes, KillEndsOnlyTheServersOwnProcess) {
  const std::string program = tmp_ / "ovsleeper";
  // A copy of sleep under a name of its own keeps other sleep processes on the machine out of the
  // search by name.
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms::owner_all);
  const std::string pidFile = tmp_ / "grandchild.pid";
  // A child of ours starts a process of the same name: it is not ours.
  const pid_t shell = platform::StartProcess(
      {"/bin/sh", "-c", "\"$0\" 30 & echo $! > \"$1\"; wait", program, pidFile});
  pid_t grandchild = 0;
  // The shell writes the pid file in its own time, so this polls for at least five seconds in
  // steps of 10 ms before giving up.
  for (int i = 0; i < 500 && grandchild == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string text = test::ReadFile(pidFile);
    // The newline that echo writes last shows that the number is complete. Without this check a
    // half-written pid could be taken for the real one.
    if (!text.empty() && text.back() == '\n') grandchild = static_cast<pid_t>(std::stol(text));
  }
  ASSERT_GT(grandchild, 0);
  const pid_t own = platform::StartProcess({program, "30"});
  // With the stranger first in pid order, code that stopped at the first match by name would meet
  // the wrong process. Pids that wrapped around in between would end the test here.
  ASSERT_GT(own, grandchild) << "the stranger comes first in pid order";

  EXPECT_TRUE(IsProcessRunning("OVSLEEPER"));
  KillProcessByName("OvSleeper");
  EXPECT_FALSE(platform::IsOwnProcess(own)) << "ended and reaped";
  EXPECT_FALSE(Alive(own));
  EXPECT_TRUE(Alive(grandchild));
  KillProcessByName("ovsleeper");
  // The second kill finds a process of that name but none that is a child of this one, so it must
  // leave the stranger running.
  EXPECT_TRUE(Alive(grandchild)) << "no own process left: nothing happens";
  EXPECT_TRUE(IsProcessRunning("ovsleeper")) << "the stranger still runs";
  EXPECT_FALSE(IsProcessRunning("ovsleeper-not-running"));

  ::kill(grandchild, SIGKILL);
  // The shell sits in wait until the grandchild has ended, so the grandchild is killed first and
  // the shell is ended after it.
  platform::EndProcess(shell);
}

// ---- PDF to TIFF -------------------------------------------------------------------

// PDFs drawn with Qt, which has nothing to do with the converter's renderer.
class PdfToTiff : public test::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // Qt holds references to argc and argv for as long as the application object lives, hence
    // static storage.
    static int argc = 1;
    static char name[] = "foundation_tests";
    static char* argv[] = {name, nullptr};
    if (!QGuiApplication::instance()) app_ = std::make_unique<QGuiApplication>(argc, argv);
  }
  void TearDown() override {
    // The converter set by a test would stay in force for the whole process, so the real one is
    // put back after each test.
    SetPdfConverter(&RenderPdfToTiff);
    TempEnvTest::TearDown();
  }

  // Letter pages at 200 dots per inch; each page a black box at the given pixel rectangle.
  std::string WritePdf(const std::string& name, const std::vector<QRect>& boxes, bool landscape = false) {
    const std::string file = tmp_ / name;
    QPdfWriter writer(QString::fromStdString(file));
    // At 200 dots per inch a letter page of 8.5 x 11 inches is 1700 x 2200 units. Drawing
    // coordinates therefore equal pixel positions in a 200 dpi TIFF.
    writer.setResolution(200);
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::Letter),
                                     landscape ? QPageLayout::Landscape : QPageLayout::Portrait, QMarginsF(0, 0, 0, 0)));
    QPainter painter(&writer);
    for (size_t i = 0; i < boxes.size(); ++i) {
      // The writer starts with a page already open, so a new one is asked for only between boxes.
      // Calling it for the first box too would put a blank page in front.
      if (i > 0) writer.newPage();
      painter.fillRect(boxes[i], Qt::black);
    }
    // Ending the painter completes the PDF. The file must not be read before that.
    painter.end();
    return file;
  }

  // Pixels are packed eight to a byte with the leftmost in the highest bit, and a set bit is
  // black. For x = 250 that is byte 31 of the row, shifted right by 5. The caller keeps x and y
  // inside the page.
  static bool Black(const TiffPage& page, uint32_t x, uint32_t y) {
    return (page.Pixels[y * page.RowBytes() + x / 8] >> (7 - x % 8)) & 1;
  }

  std::vector<std::string> FilesInTmp() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted to compare with a literal
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::unique_ptr<QGuiApplication> app_;
};

TEST_F(PdfToTiff, TwoPortraitPagesBecomeTwoBilevelPagesWithTheInk) {
  const std::string pdf = WritePdf("two.pdf", {QRect(100, 100, 300, 200), QRect(1200, 1800, 300, 200)});
  const std::string tiff = tmp_ / "two.tif";
  // The old text proves that a successful conversion clears the error rather than leaving it
  // alone.
  std::string error = "stale";
  ASSERT_TRUE(ConvertPdfToTiff(pdf, tiff, error)) << error;
  EXPECT_EQ(error, "");

  std::vector<TiffPage> pages;
  ASSERT_TRUE(LoadTiffPages(tiff, pages));
  ASSERT_EQ(pages.size(), 2u);
  for (const TiffPage& p : pages) {
    EXPECT_EQ(p.Width, 1700u);
    EXPECT_EQ(p.Height, 2200u);
    EXPECT_EQ(p.BitsPerSample, 1);
    EXPECT_EQ(p.Compression, 4) << "CCITT Group 4";
    EXPECT_EQ(p.XResolution, 200);
    EXPECT_EQ(p.YResolution, 200);
  }
  // (250, 200) is the middle of the first page's box and (1350, 1900) the middle of the second's.
  // Checking both points on both pages catches swapped pages as well as lost ink.
  EXPECT_TRUE(Black(pages[0], 250, 200));
  EXPECT_FALSE(Black(pages[0], 1350, 1900));
  EXPECT_FALSE(Black(pages[0], 50, 50));
  EXPECT_TRUE(Black(pages[1], 1350, 1900));
  EXPECT_FALSE(Black(pages[1], 250, 200));

  const platform::RunResult info = platform::RunProcess({"tiffinfo", tiff}, std::chrono::seconds(20));
  ASSERT_TRUE(info.started) << "tiffinfo (libtiff-tools) is needed";
  EXPECT_EQ(info.exitCode, 0);
  size_t directories = 0;
  // Stepping one past each match keeps find from returning the same place forever.
  for (size_t at = 0; (at = info.output.find("TIFF Directory", at)) != std::string::npos; ++at) ++directories;
  EXPECT_EQ(directories, 2u) << info.output;
  EXPECT_NE(info.output.find("Bits/Sample: 1"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("CCITT Group 4"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Resolution: 200, 200 pixels/inch"), std::string::npos) << info.output;
  EXPECT_EQ(FilesInTmp(), (std::vector<std::string>{"two.pdf", "two.tif"})) << "no temporary file is left";
}

TEST_F(PdfToTiff, ALandscapePageComesOutUpright) {
  const std::string pdf = WritePdf("wide.pdf", {QRect(100, 100, 300, 200)}, true);
  const std::string tiff = tmp_ / "wide.tif";
  std::string error;
  ASSERT_TRUE(ConvertPdfToTiff(pdf, tiff, error)) << error;
  std::vector<TiffPage> pages;
  ASSERT_TRUE(LoadTiffPages(tiff, pages));
  ASSERT_EQ(pages.size(), 1u);
  // The page is drawn 2200 wide and 1700 high, so a width of 1700 shows that it was turned and not
  // scaled to fit.
  EXPECT_EQ(pages[0].Width, 1700u);
  EXPECT_EQ(pages[0].Height, 2200u);
  EXPECT_EQ(pages[0].Compression, 4);
  // Turned counter-clockwise: the landscape point (x, y) is now at (y, 2199 - x).
  EXPECT_TRUE(Black(pages[0], 200, 2199 - 250));
  // This is where the middle of the box would be had the page not been turned. After the turn the
  // box covers rows 1800 to 2099.
  EXPECT_FALSE(Black(pages[0], 250, 200));
}

// A plain function cannot capture a local, so the count is a global, and each test sets it to 0
// before use.
int g_calls = 0;
// Checks the arguments that ConvertPdfToTiff hands over on each attempt, then passes them on to
// the real renderer, so the failure comes from the damaged file and not from a stub.
int CountingConverter(const std::string& pdf, const std::string& password, const std::string& tiff, int first,
                      int max, int dpi) {
  ++g_calls;
  EXPECT_EQ(password, "");
  EXPECT_EQ(first, 0);
  EXPECT_EQ(max, 1000);
  EXPECT_EQ(dpi, 200);
  return RenderPdfToTiff(pdf, password, tiff, first, max, dpi);
}

TEST_F(PdfToTiff, ADamagedPdfFailsAfterThreeAttemptsWithoutOutput) {
  const std::string pdf = tmp_ / "bad.pdf";
  test::WriteFile(pdf, "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >>\nendobj\ntrailer garbage");
  const std::string tiff = tmp_ / "bad.tif";
  SetPdfConverter(&CountingConverter);
  g_calls = 0;
  std::string error;
  EXPECT_FALSE(ConvertPdfToTiff(pdf, tiff, error));
  EXPECT_EQ(error, "PDF to Tiff conversion failed");
  EXPECT_EQ(g_calls, 3);
  EXPECT_EQ(FilesInTmp(), (std::vector<std::string>{"bad.pdf"})) << "no TIFF, no temporary file";

  g_calls = 0;
  EXPECT_FALSE(ConvertPdfToTiff(tmp_ / "missing.pdf", tiff, error));
  // A missing PDF takes the same three attempts as a damaged one. There is no early way out for
  // it.
  EXPECT_EQ(g_calls, 3);
  EXPECT_EQ(error, "PDF to Tiff conversion failed");
}

TEST_F(PdfToTiff, NoConverterAndAMissingOutputHaveTheirTexts) {
  SetPdfConverter(nullptr);
  std::string error;
  EXPECT_FALSE(ConvertPdfToTiff(tmp_ / "a.pdf", tmp_ / "a.tif", error));
  EXPECT_EQ(error, "PDF Conversion Library not Found");

  // The stub returns 2 but writes nothing. The call itself is not reported as failed, and the
  // check for the output file gives the error instead.
  SetPdfConverter([](const std::string&, const std::string&, const std::string&, int, int, int) { return 2; });
  EXPECT_FALSE(ConvertPdfToTiff(tmp_ / "a.pdf", tmp_ / "a.tif", error));
  EXPECT_EQ(error, "Expected Output file: " + (tmp_ / "a.tif") + " could not be created");
}

bool g_pumped = false;
bool g_pumpedBeforeConverting = false;

TEST_F(PdfToTiff, TheWaitBeforeAnAttemptServesTheThreadsMessages) {
  platform::EnsureMessageQueue();
  const platform::HWND window = platform::CreateMessageWindow(
      [](platform::HWND, platform::UINT, platform::WPARAM, platform::LPARAM) -> platform::LRESULT {
        g_pumped = true;
        return 0;
      });
  g_pumped = g_pumpedBeforeConverting = false;
  // The message stays queued because nothing in the test serves the queue. Only ConvertPdfToTiff
  // can deliver it and set g_pumped.
  ASSERT_TRUE(platform::PostMessage(window, platform::WM_APP + 1, 0, 0));
  SetPdfConverter([](const std::string&, const std::string&, const std::string&, int, int, int) {
    // Copies the flag at the moment of conversion, since a look at g_pumped afterwards could not
    // tell whether the message came before or after. Each call overwrites the copy, so the last
    // one counts.
    g_pumpedBeforeConverting = g_pumped;
    return 0;
  });
  std::string error;
  EXPECT_FALSE(ConvertPdfToTiff(tmp_ / "a.pdf", tmp_ / "a.tif", error));
  EXPECT_TRUE(g_pumpedBeforeConverting);
  platform::DestroyMessageWindow(window);
}

}  // namespace
}  // namespace ov::foundation
