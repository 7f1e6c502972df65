// Printing against an IPP Everywhere printer behind a private scheduler (as
// root; otherwise those tests skip and say why): what the printer got, as
// pdfinfo and pdftoppm see it, with its IPP attributes; and, without a
// printer, the header stamp, the page size setting, real-time pages and the
// quit of the printer thread.
#include "jobs/delivery/image_printer.h"
#include "jobs/delivery/image_printer_thread.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "faxengine/image/bmp_file.h"
#include "foundation/conversions/printer_paper.h"
#include "foundation/conversions/tiff_pages.h"
#include "foundation/settings/global_state.h"
#include "foundation/utils/hub_posting.h"
#include "platform/format.h"
#include "platform/messages.h"
#include "platform/printing.h"
#include "platform/process.h"
#include "tests/faxengine/fax_test_util.h"
#include "tests/foundation/image_test_pages.h"
#include "tests/foundation/settings_store.h"
#include "tests/support/ipp_printer.h"
#include "tests/support/temp_dir.h"

namespace ov::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using foundation::TiffPage;
using foundation::TPrinterRecord;
using test::IppPrinterSpace;

platform::RunResult Tool(const std::vector<std::string>& argv) { return platform::RunProcess(argv, 60s); }

// Returns the rest of the line after the label, without the leading blanks: "Pages:           2"
// gives "2". A label that is not there gives an empty string, which then fails the caller's
// comparison.
std::string After(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return "";
  const size_t from = text.find_first_not_of(' ', at + label.size());
  return text.substr(from, text.find('\n', from) - from);
}

// A white 1-bit page with a black band of `rows` rows at the top.
TiffPage BandPage(uint32_t width, uint32_t height, uint32_t rows) {
  // A set bit is black and 0xFF makes eight black pixels, so whole rows are filled bytewise. 0
  // rows leave the page white; more rows than the page has would write past its pixels.
  TiffPage page = test::WhitePage(width, height);
  std::fill(page.Pixels.begin(), page.Pixels.begin() + static_cast<long>(page.RowBytes() * rows), uint8_t{0xFF});
  return page;
}

// A white 1-bit page with black squares of 100 pixels where `seed` says.
TiffPage SquaresPage(uint32_t width, uint32_t height, uint32_t seed) {
  // Two squares in five are black. With seed 1 the top row starts with 1, 3, 0, 2, 4 and so black,
  // white, black, white, white. Seeds 1 and 2 differ in about 40 % of the area, well above the 20
  // % by which the print test tells pages apart.
  TiffPage page = BandPage(width, height, 0);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      if (((x / 100) * 7 + (y / 100) * 3 + seed) % 5 < 2)
        page.Pixels[y * page.RowBytes() + x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
  return page;
}

// Counts rows with at least one black pixel from "from" up to but not including "to", cut off at
// the page's height. The break makes a row count once, however much ink it has.
int InkRows(const TiffPage& page, uint32_t from, uint32_t to) {
  int n = 0;
  for (uint32_t y = from; y < to && y < page.Height; ++y)
    for (size_t i = 0; i < page.RowBytes(); ++i)
      if (page.Pixels[y * page.RowBytes() + i] != 0) {
        ++n;
        break;
      }
  return n;
}

// Plays the program around the printer: it owns the window that receives the printer's messages,
// the global queues and events, and on demand a private scheduler with a printer. Tests fill a
// queue, call Signal and wait for documents; what was posted becomes visible only after Pump or
// Logged.
class PrinterTest : public test::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // Must come before a test touches the print queues or named events, which are part of this
    // global state; TearDown gives it up again.
    foundation::InitGlobalState();
    hub_ = platform::CreateMessageWindow(
        [this](platform::HWND, platform::UINT msg, platform::WPARAM, platform::LPARAM lp) -> platform::LRESULT {
          if (msg == foundation::WM_LOG_LINE) {
            auto block = platform::TakeBlock<foundation::TLogLineBlock>(lp);
            logs_.push_back(block->Source.str() + ": " + block->Text.str());
          } else if (msg == foundation::WM_THREAD_STATE) {
            auto block = platform::TakeBlock<foundation::TThreadStateBlock>(lp);
            // States are stored by name and in order of arrival, so the quit test can compare the
            // thread's whole course.
            states_.push_back(std::string(foundation::ThreadStateNames[static_cast<size_t>(block->State)]));
          } else if (msg == foundation::WM_ERROR_LOG) {
            auto block = platform::TakeBlock<foundation::TErrorLogBlock>(lp);
            logs_.push_back("error: " + block->Message.str());
          } else if (msg == WM_REAL_TIME_PAGE) {
            realTime_.push_back(platform::TakeBlock<TRealTimeMessage>(lp)->Text);
          }
          return 0;
        });
  }
  void TearDown() override {
    // The thread goes first, because it posts to the window and uses the global state released
    // below. Pump then still delivers the messages it posted last.
    thread_.reset();
    Pump();
    platform::DestroyMessageWindow(hub_);
    foundation::FinishGlobalState();
    TempEnvTest::TearDown();
  }
  void Pump() {
    platform::MSG msg;
    while (platform::PeekMessage(msg)) platform::DispatchMessage(msg);
  }
  // Dispatches what is waiting first, then looks for the whole line including its "Source: " part.
  // Checks that read logs_ directly need a Pump or a Logged before them.
  bool Logged(const std::string& line) {
    Pump();
    return std::find(logs_.begin(), logs_.end(), line) != logs_.end();
  }

  // Starts the printer with the queues; false (and the test skipped) without root.
  bool StartPrinter(const std::vector<std::string>& queues) {
    // Two kinds of false leave this method: here the printer cannot run and the test is to be
    // skipped; further down the start itself failed, which is recorded as a failure.
    // REQUIRE_PRINTER tells them apart.
    if (const std::string why = IppPrinterSpace::Unavailable(); !why.empty()) return false;
    ipp_ = std::make_unique<IppPrinterSpace>();
    // An ASSERT would not compile in a function that returns bool, so the failure is recorded here
    // and the next line leaves.
    EXPECT_EQ(ipp_->error(), "");
    if (!ipp_->error().empty()) return false;
    for (const auto& q : queues) EXPECT_TRUE(ipp_->AddQueue(q)) << q;
    return true;
  }
  std::string File(const std::string& name, const std::vector<TiffPage>& pages) {
    const std::string file = tmp_ / name;
    test::WritePages(file, pages);
    return file;
  }
  // Adds a copy of the record, so the caller's own stays usable for later checks. The list is
  // locked because the printer thread works on the same queue.
  static void Queue(foundation::TThreadList<TPrinterRecord>& queue, const TPrinterRecord& record) {
    std::lock_guard lock(queue);
    queue.Items().push_back(std::make_unique<TPrinterRecord>(record));
  }
  void Signal(foundation::TNamedEvent which) {
    // The event is set before the thread first starts and must still be signaled when the thread
    // begins to wait. Later calls find the thread running and only set the event.
    foundation::GetNamedEvent(which)->Set();
    if (!thread_) {
      thread_ = std::make_unique<TImagePrinterThread>(hub_);
      thread_->Start();
    }
  }
  static void Printers(int modem, const char* direction, const std::vector<std::string>& names) {
    // A printer is listed by a value's name; the value itself stays empty. The key is Modems\Modem
    // N\Printers\Incoming or Outgoing.
    for (const auto& n : names) test::Put("Modems\\Modem " + std::to_string(modem) + "\\Printers\\" + direction, n, "");
  }
  // The queues of the completed jobs, in job order.
  static std::vector<std::string> CompletedQueues() {
    std::vector<std::string> out;
    cups_job_t* jobs = nullptr;
    // Asks for the jobs of all users and in all states, so the caller waits for the documents
    // first. On an error n is -1, the loop does not run and the result is empty.
    const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
    for (int i = 0; i < n; ++i) out.push_back(jobs[i].dest);
    // The names were copied into strings above, because this call frees them along with the jobs.
    cupsFreeJobs(n, jobs);
    return out;
  }

  platform::HWND hub_ = 0;
  std::vector<std::string> logs_, states_, realTime_;
  std::unique_ptr<IppPrinterSpace> ipp_;
  std::unique_ptr<TImagePrinterThread> thread_;
};

// A macro and not a function, since both the return and GTEST_SKIP have to leave the test itself.
// A start that failed returns with its failure on record instead of being reported as skipped.
#define REQUIRE_PRINTER(...)                                                  \
  if (!StartPrinter({__VA_ARGS__})) {                                         \
    if (HasFailure()) return;                                                 \
    GTEST_SKIP() << IppPrinterSpace::Unavailable();                           \
  }

TEST_F(PrinterTest, SentFaxOnTwoPrinters) {
  REQUIRE_PRINTER("P1", "P2");
  Printers(3, "Outgoing", {"P1", "P2"});
  // Letter-sized at 200 dpi, so that page 1 renders back pixel for pixel.
  const std::vector<TiffPage> pages = {SquaresPage(1700, 2200, 1), SquaresPage(1700, 2200, 2)};
  TPrinterRecord record;
  record.Direction = 1;
  record.Modem = 3;
  record.FileName = File("O_copy.tif", pages);
  // Two printers share one file, so it may be deleted only after the second has been served; both
  // documents must be complete.
  record.DeleteAfterPrint = true;
  Queue(*foundation::OutgoingPrintQueue, record);
  Signal(foundation::TNamedEvent::OPrintJobReady);
  const auto docs = ipp_->WaitDocuments(2);
  ASSERT_EQ(docs.size(), 2u) << ipp_->Log();
  for (const auto& doc : docs) {
    EXPECT_EQ(doc.attributes.at("IPP_JOB_NAME"), kPrintDocumentTitle);
    EXPECT_EQ(doc.attributes.at("IPP_MEDIA"), "na_letter_8.5x11in");
    const auto info = Tool({"pdfinfo", doc.file});
    EXPECT_EQ(After(info.output, "Pages:"), "2") << info.output;
    // 8.5 x 11 inches at 72 points each are 612 x 792. The first 14 characters are compared, which
    // leaves out the paper's name that pdfinfo may add.
    EXPECT_EQ(After(info.output, "Page size:").substr(0, 14), "612 x 792 pts ") << info.output;
    // The distance from the first element is the document's index, so each gets its own image
    // file.
    const std::string prefix = tmp_ / ("page" + std::to_string(&doc - docs.data()));
    // At 200 dpi a letter page is 1700 x 2200 pixels, the size of the fax pages. Smoothing is off
    // because it would blur the edges that are compared.
    ASSERT_EQ(Tool({"pdftoppm", "-mono", "-aa", "no", "-aaVector", "no", "-r", "200", "-f", "1", "-l", "1", "-singlefile", doc.file, prefix}).exitCode, 0);
    TiffPage printed;
    ASSERT_TRUE(test::ReadPbm(prefix + ".pbm", printed));
    EXPECT_LT(test::PixelDifference(printed, pages[0]), 0.015);
    EXPECT_GT(test::PixelDifference(printed, pages[1]), 0.2) << "the pages are told apart";
  }
  // The file goes only after the printer already has the documents, so this waits for it, up to
  // 200 times 10 ms.
  for (int i = 0; i < 200 && fs::exists(record.FileName); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(record.FileName));
  Pump();
  // One line for each printer, not one for each record.
  EXPECT_EQ(std::count(logs_.begin(), logs_.end(), "Printer Thread: Printing: O_copy.tif"), 2);
  // Gives a surplus job half a second to show up; the count must stay at 2.
  EXPECT_EQ(ipp_->DocumentsAfter(500ms).size(), 2u);
  EXPECT_EQ(foundation::OutgoingPrintQueue->Count(), 0u);
}

TEST_F(PrinterTest, NamedPrinterOnlyAndUnknownPrinterSkipped) {
  REQUIRE_PRINTER("P1", "P2");
  Printers(2, "Incoming", {"P1", "P2"});
  // The first name has no queue. It must be logged and passed over without keeping the second
  // printer from its copy.
  Printers(4, "Incoming", {"Nope", "P1"});
  TPrinterRecord named;
  named.Modem = 2;
  // Modem 2 lists both printers; the name in the record narrows that to this one.
  named.Printer = "P2";
  named.FileName = File("I_named.tif", {test::BlockPage(1728, 1100, 3)});
  TPrinterRecord unknown;
  unknown.Modem = 4;
  unknown.FileName = File("I_unknown.tif", {test::BlockPage(1728, 1100, 4)});
  TPrinterRecord damaged;
  damaged.Modem = 2;
  damaged.FileName = tmp_ / "I_damaged.tif";
  // Starts with the mark of a little-endian TIFF but has no pages behind it, so it gets further
  // than a missing file and still prints nothing.
  test::WriteFile(damaged.FileName, "II*\0not a tiff at all");
  damaged.DeleteAfterPrint = true;
  TPrinterRecord missing;
  missing.Modem = 2;
  missing.FileName = tmp_ / "I_missing.tif";
  // All four are queued before the single signal, so one wake-up has to work through the whole
  // list, past the damaged and the missing file.
  for (const auto* r : {&named, &unknown, &damaged, &missing}) Queue(*foundation::IncomingPrintQueue, *r);
  Signal(foundation::TNamedEvent::IPrintJobReady);
  const auto docs = ipp_->WaitDocuments(2);
  ASSERT_EQ(docs.size(), 2u) << ipp_->Log();
  EXPECT_EQ(ipp_->DocumentsAfter(1s).size(), 2u);
  // P2 belongs to the record that names it and P1 to the one that skipped "Nope". The order shows
  // that records are printed as they were queued.
  EXPECT_EQ(CompletedQueues(), (std::vector<std::string>{"P2", "P1"}));
  EXPECT_TRUE(Logged("Printer Thread: Printer not found: Nope"));
  EXPECT_TRUE(Logged("Printer Thread: Printing: I_damaged.tif"));
  // A missing file leaves no trace in the log, while the damaged one is announced before it fails.
  // Logged above has already brought the lines in.
  EXPECT_EQ(std::count_if(logs_.begin(), logs_.end(), [](const std::string& l) { return l.find("I_missing") != std::string::npos; }), 0);
  // The delete flag also holds for a file that could not be printed; the named file has no flag
  // and stays.
  EXPECT_FALSE(fs::exists(damaged.FileName));
  EXPECT_TRUE(fs::exists(named.FileName));
  EXPECT_EQ(foundation::IncomingPrintQueue->Count(), 0u);
}

TEST_F(PrinterTest, PaperByImageHeightAndPageSize) {
  REQUIRE_PRINTER("P1");
  // Paper is chosen for each job. The last line of the test checks that the queue's own default is
  // still this one.
  const std::string before = platform::PrinterMediaDefault("P1");
  struct Row {
    const char* what;
    uint32_t height;
    // The "Page Size" setting. It decides only for images of up to 2265 rows; taller ones get A4
    // or legal by their height, as the first two rows show.
    uint8_t pageSize;
    const char* media;
    const char* sheet;
  } rows[] = {
      {"2400 pixels on A4 whatever the setting", 2400, 0, "iso_a4_210x297mm", "595.28 x 841.89 pts"},
      {"2800 pixels on legal", 2800, 1, "na_legal_8.5x14in", "612 x 1008 pts"},
      {"2200 pixels, Page Size 0: letter", 2200, 0, "na_letter_8.5x11in", "612 x 792 pts"},
      {"2200 pixels, Page Size 1: A4", 2200, 1, "iso_a4_210x297mm", "595.28 x 841.89 pts"},
      {"2200 pixels, Page Size 7: legal", 2200, 7, "na_legal_8.5x14in", "612 x 1008 pts"},
  };
  size_t n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TImagePrinter printer;
    printer.PageSize = r.pageSize;
    printer.PrinterName = "P1";
    printer.LoadImageFile(File("paper.tif", {BandPage(1728, r.height, 10)}));
    EXPECT_EQ(printer.ImageHeight(), static_cast<int>(r.height));
    ASSERT_TRUE(printer.PrintImage()) << printer.ErrorText();
    // The printer keeps its earlier documents, so each round waits for one more and looks at the
    // last.
    const auto docs = ipp_->WaitDocuments(++n);
    ASSERT_EQ(docs.size(), n);
    EXPECT_EQ(docs.back().attributes.at("IPP_MEDIA"), r.media);
    // Only the length of the expected text is compared, since pdfinfo may add the paper's name. A4
    // is 210 mm / 25.4 x 72 = 595.28 points wide.
    EXPECT_EQ(After(Tool({"pdfinfo", docs.back().file}).output, "Page size:").substr(0, std::string(r.sheet).size()), r.sheet);
  }
  EXPECT_EQ(platform::PrinterMediaDefault("P1"), before);
}

TEST_F(PrinterTest, LzwFilePrintedAsPackBits) {
  REQUIRE_PRINTER("P1");
  TiffPage page = test::BlockPage(1728, 1100, 5);
  // 5 is LZW in the TIFF compression tag, number 259. The tag is read back before loading, so that
  // the later change to 32773, PackBits, proves something.
  page.Compression = 5;
  const std::string file = File("lzw.tif", {page});
  uint16_t compression = 0;
  ASSERT_TRUE(foundation::FirstPageTag(file, 259, compression));
  ASSERT_EQ(compression, 5);
  TImagePrinter printer;
  printer.PrinterName = "P1";
  printer.LoadImageFile(file);
  // Reads the same file again: loading converts it on disk, before anything is printed.
  ASSERT_TRUE(foundation::FirstPageTag(file, 259, compression));
  EXPECT_EQ(compression, 32773);
  ASSERT_TRUE(printer.PrintImage()) << printer.ErrorText();
  ASSERT_EQ(ipp_->WaitDocuments(1).size(), 1u);
}

TEST_F(PrinterTest, RealTimePageOnTheIncomingPrinter) {
  REQUIRE_PRINTER("P1");
  Printers(5, "Incoming", {"P1"});
  test::PutInt("Modems\\Modem 5", "Print Real Time", 1);
  // Two normal-resolution pages; page 2 has a black row every 10th row.
  test::Raster one = test::BlankPage(1728, 300), two = test::BlankPage(1728, 300);
  // Rows 0, 10, 20 and so on to 290 are black across the full width, so any column can be used to
  // check them.
  for (size_t y = 0; y < two.size(); y += 10) test::SetBlack(two[y], 0, 1728);
  const std::string ovx = tmp_ / "recv.ovx";
  // The flag tells a fine page from a normal one. False marks normal resolution, whose rows are
  // doubled in the bitmap: 300 become 600.
  test::WriteRowFile(ovx, {{one, false}, {two, false}});
  auto* t = new TRealTimePrinterThread(ovx, 2, 5, hub_, false);
  t->Start();
  // The results are plain fields of the thread object, so they are read only after it has ended,
  // and the object is deleted after that.
  t->WaitFor();
  const std::string bitmap = tmp_ / "recv.bmp";
  EXPECT_EQ(t->BitmapFile, bitmap);
  EXPECT_TRUE(t->PrintRealTime);
  EXPECT_EQ(t->PagesPrinted, 1);
  delete t;
  Pump();
  EXPECT_EQ(realTime_, std::vector<std::string>{bitmap});
  faxengine::TLoadedBitmap loaded;
  ASSERT_EQ(faxengine::LoadBmpFile(bitmap, loaded), 0);
  ASSERT_TRUE(loaded.Mono);
  EXPECT_EQ(loaded.Mono->Width, 1728);
  ASSERT_EQ(loaded.Mono->Height, 600);
  // Two bitmap rows stand for one received row, hence y / 2. Pixel gives false for black here:
  // rows 0 and 1 are black, 2 to 19 white, 20 and 21 black again.
  for (int y = 0; y < 600; ++y) EXPECT_EQ(loaded.Mono->Pixel(5, y), (y / 2) % 10 != 0) << y;
  const auto docs = ipp_->WaitDocuments(1);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(After(Tool({"pdfinfo", docs[0].file}).output, "Pages:"), "1");
}

// ---- without a printer --------------------------------------------------------

TEST_F(PrinterTest, RealTimeWithoutIncomingPrintersPrintsNothing) {
  // The setting is on, but modem 6 has no list of incoming printers. The thread must then end with
  // PrintRealTime false and still write and announce its bitmap.
  test::PutInt("Modems\\Modem 6", "Print Real Time", 1);
  test::Raster page = test::BlankPage(1728, 100);
  test::SetBlack(page[0], 0, 1728);
  const std::string ovx = tmp_ / "recv6.ovx";
  test::WriteRowFile(ovx, {{page, true}});
  auto* t = new TRealTimePrinterThread(ovx, 1, 6, hub_, false);
  t->Start();
  t->WaitFor();
  EXPECT_FALSE(t->PrintRealTime);
  EXPECT_EQ(t->PagesPrinted, 0);
  EXPECT_TRUE(t->Printers.empty());
  delete t;
  Pump();
  EXPECT_EQ(realTime_, std::vector<std::string>{tmp_ / "recv6.bmp"});
  faxengine::TLoadedBitmap loaded;
  ASSERT_EQ(faxengine::LoadBmpFile(tmp_ / "recv6.bmp", loaded), 0);
  EXPECT_EQ(loaded.Mono->Height, 100) << "a fine page keeps its rows";
}

TEST_F(PrinterTest, HeaderStampedFromPageTwo) {
  const std::string file = File("hdr.tif", {BandPage(1728, 800, 0), BandPage(1728, 800, 0), BandPage(1728, 800, 0)});
  TImagePrinter printer;
  printer.PrintHeader = true;
  printer.HeaderSkipFirstPage = true;
  printer.ResultText = "OK";
  printer.SentTo = "Jane Smith";
  printer.FaxNumber = "5551234";
  printer.FaxDate = platform::EncodeDate(2026, 3, 4);
  printer.FaxTime = platform::EncodeTime(15, 4, 5, 0);
  EXPECT_EQ(printer.HeaderText().find("Date: "), 0u);
  // The date and time between "Date: " and this part are left unchecked; the rest must appear in
  // this order, with two blanks between the items.
  EXPECT_NE(printer.HeaderText().find("  Result: OK  Sent to: Jane Smith  Fax #: 5551234"), std::string::npos);
  // The header fields have to be set before this call: loading stamps the file itself, which is
  // why the pages are read back from disk afterwards.
  printer.LoadImageFile(file);
  EXPECT_EQ(printer.PageCount(), 3);
  std::vector<TiffPage> pages;
  ASSERT_TRUE(foundation::LoadTiffPages(file, pages));
  ASSERT_EQ(pages.size(), 3u);
  // The pages were written without ink, so whatever is found must come from the stamp. Page 1 is
  // the one to be skipped.
  EXPECT_EQ(InkRows(pages[0], 0, 800), 0) << "page 1";
  for (size_t i = 1; i < 3; ++i) {
    // i counts from 0, so 1 and 2 are pages 2 and 3. The stamp starts no higher than row 5, has
    // more than 10 inked rows before row 60 and leaves row 200 and below white.
    EXPECT_EQ(InkRows(pages[i], 0, 5), 0) << "above top 5, page " << i + 1;
    EXPECT_GT(InkRows(pages[i], 5, 60), 10) << "page " << i + 1;
    EXPECT_EQ(InkRows(pages[i], 200, 800), 0) << "page " << i + 1;
  }
}

TEST_F(PrinterTest, PageSizeWrittenBackAndPrinterLists) {
  platform::Registry().DeleteKey(test::Key("Printing"));
  // Without the key the default 0 is returned and no key is made. Once the key exists but has no
  // value, the default is also written back.
  EXPECT_EQ(TImagePrinterThread::ReadPageSize(), 0);
  EXPECT_EQ(test::Stored(test::Key("Printing"), "Page Size"), "<no key>");
  test::MakeKey(test::Key("Printing"));
  EXPECT_EQ(TImagePrinterThread::ReadPageSize(), 0);
  EXPECT_EQ(test::Stored(test::Key("Printing"), "Page Size"), "0");
  test::PutInt("Printing", "Page Size", 2);
  EXPECT_EQ(TImagePrinterThread::ReadPageSize(), 2);
  Printers(7, "Incoming", {"A", "B"});
  Printers(7, "Outgoing", {"C"});
  test::PutInt("General", "iFax Printer Count", 3);
  test::Put("General", "iFax Printer1", "X");
  // An empty entry within the count is passed over, so three entries give the list X, Y.
  test::Put("General", "iFax Printer2", "");
  test::Put("General", "iFax Printer3", "Y");
  EXPECT_EQ(TImagePrinterThread::LoadPrinters(7, 0), (foundation::StringList{"A", "B"}));
  EXPECT_EQ(TImagePrinterThread::LoadPrinters(7, 1), (foundation::StringList{"C"}));
  // Modem 0 takes its printers from the iFax entries under General, not from a modem key.
  EXPECT_EQ(TImagePrinterThread::LoadPrinters(0, 1), (foundation::StringList{"X", "Y"}));
  EXPECT_TRUE(TImagePrinterThread::LoadPrinters(8, 0).empty());
  EXPECT_TRUE(TImagePrinterThread::LoadPrinters(33, 0).empty());
  // The limits from both sides: up to 2265 rows the setting decides, 2266 to 2700 give A4 and from
  // 2701 on it is legal, whatever the setting says.
  EXPECT_EQ(PaperForImage(2265, 0), foundation::DMPAPER_LETTER);
  EXPECT_EQ(PaperForImage(2266, 0), foundation::DMPAPER_A4);
  EXPECT_EQ(PaperForImage(2700, 2), foundation::DMPAPER_A4);
  EXPECT_EQ(PaperForImage(2701, 1), foundation::DMPAPER_LEGAL);
}

TEST_F(PrinterTest, QuitEndsTheThreadWithRecordsLeft) {
  TPrinterRecord record;
  record.Modem = 1;
  record.FileName = File("I_left.tif", {test::BlockPage(64, 64, 1)});
  Queue(*foundation::IncomingPrintQueue, record);
  Queue(*foundation::IncomingPrintQueue, record);
  // Both events are set before the thread starts, so its first wait finds quit and work at the
  // same time. Quit must win, and both records stay in the queue.
  foundation::GetNamedEvent(foundation::TNamedEvent::ImagePrinterQuit)->Set();
  foundation::GetNamedEvent(foundation::TNamedEvent::IPrintJobReady)->Set();
  TImagePrinterThread t(hub_);
  t.Start();
  t.WaitFor();
  EXPECT_EQ(foundation::IncomingPrintQueue->Count(), 2u);
  Pump();
  EXPECT_EQ(logs_, std::vector<std::string>{"Printer Thread: Printer Thread Started"});
  // A single wait appears between "Idle" and "Ending": the thread did not turn to the print job
  // first.
  EXPECT_EQ(states_, (std::vector<std::string>{"Starting", "Idle", "Event or Message Wait", "Processing Signaled Event",
                                               "Ending", "Terminated"}));
}

TEST_F(PrinterTest, SchedulerDownPrintsNothingAndSaysSo) {
  const std::string socket = tmp_ / "no-scheduler.sock";
  // A server name that starts with a slash is taken by CUPS as a local socket. Nothing listens on
  // this one, so the connection fails at once.
  cupsSetServer(socket.c_str());
  TImagePrinter printer;
  printer.PrinterName = "P1";
  printer.LoadImageFile(File("down.tif", {test::BlockPage(64, 64, 1)}));
  EXPECT_FALSE(printer.PrintImage());
  // The server is a setting of the CUPS library and not of the printer object, so it is put back
  // before the test goes on; otherwise later calls would still use the dead socket.
  cupsSetServer(nullptr);
  // rfind from position 0 finds only a match at the start. What follows the colon is left open.
  EXPECT_EQ(printer.ErrorText().rfind("Print scheduler not available: ", 0), 0u) << printer.ErrorText();
}

TEST_F(PrinterTest, PreviewMissingOrCancelledPrintsNothing) {
  struct Cancel : TImagePreview {
    int shown = 0;
    // Counts the call and answers false, which the printer takes as the user's cancel.
    bool ShowPreview(const std::string&, std::string&) override { return ++shown, false; }
  } cancel;
  TImagePrinter printer;
  printer.Preview = true;
  printer.PrinterName = "P1";
  printer.LogWindow = hub_;
  printer.LoadImageFile(File("pv.tif", {test::BlockPage(64, 64, 1)}));
  // No preview is installed yet. A requested preview that cannot be shown stops the print instead
  // of letting it through unseen.
  EXPECT_FALSE(printer.PrintImage());
  EXPECT_EQ(printer.ErrorText(), "No print preview available");
  EXPECT_TRUE(Logged("Image Printer: No print preview available"));
  SetImagePreview(&cancel);
  EXPECT_FALSE(printer.PrintImage());
  // Cancelling is not an error, so the text left by the first attempt must be gone.
  EXPECT_EQ(printer.ErrorText(), "");
  EXPECT_EQ(cancel.shown, 1);
  // The printer code was given a pointer to a local object, so it has to be cleared before the
  // test returns.
  SetImagePreview(nullptr);
}

}  // namespace
}  // namespace ov::jobs
