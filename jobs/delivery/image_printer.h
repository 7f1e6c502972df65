// Printing one fax image file on one printer: the image is loaded (an LZW
// TIFF first rewritten with PackBits), may get a status header stamped on
// its pages, and is printed as one CUPS job of a PDF made here, one sheet of
// the chosen paper per image page, each image fitted and centred.
//
// The paper goes with the job as its "media"; the queue's own default is
// never changed (that would change every other user's prints). A printer
// the scheduler does not know prints nothing and says so in ErrorText().
// One TImagePrinter belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/conversions/tiff_pages.h"
#include "foundation/settings/global_state.h"
#include "platform/date_time.h"
#include "platform/messages.h"

namespace ov::jobs {

// The main window's print preview, which operator printing shows first.
class TImagePreview {
 public:
  virtual ~TImagePreview() = default;
  // Shows the file modally; false when the operator cancels. `printerName`
  // comes in as the printer asked for and goes out as the one chosen.
  virtual bool ShowPreview(const std::string& imageFile, std::string& printerName) = 0;
};
// The installed preview; null (the default) means there is none. The caller
// keeps the object alive while it is installed.
void SetImagePreview(TImagePreview* preview);

// The document title of every print.
inline constexpr const char* kPrintDocumentTitle = "Orvane Fax Server Document";

// The paper (a DMPAPER code) of an image whose first page is `imageHeight`
// pixels high: A4 from 2266 up to 2700 pixels, legal above; smaller images by
// Printing "Page Size": 0 letter, 1 A4, any other legal.
int PaperForImage(int imageHeight, int pageSize);

class TImagePrinter {
 public:
  TImagePrinter() = default;
  // With DeleteAfterPrint, deletes ImageFile.
  ~TImagePrinter();
  TImagePrinter(const TImagePrinter&) = delete;
  TImagePrinter& operator=(const TImagePrinter&) = delete;

  // Clears the loaded image; then, when the file exists, rewrites an LZW
  // TIFF with PackBits, sets ImageFile, stamps the header with PrintHeader,
  // and loads the pages (a TIFF, or a 1-bit ".bmp" page). Errors of the
  // rewrite reach the caller; a file that cannot be loaded leaves no pages.
  void LoadImageFile(const std::string& fileName);
  // Prints every loaded page as one job; false with ErrorText() when nothing
  // was printed (no pages, an unknown printer, no preview, a refused job), and
  // false without error when the operator cancelled the preview.
  bool PrintImage();
  // Draws the header on every page of the file (page 1 skipped with
  // HeaderSkipFirstPage) and saves it over itself.
  void StampHeader(const std::string& fileName);
  // "Date: <short date>   Time: <long time>  Result: ...  Sent to: ...  Fax #: ..."
  std::string HeaderText() const;

  uint8_t PageSize = 0;  // Printing "Page Size"
  std::string PrinterName;
  std::string SentTo, FaxNumber, ResultText;
  platform::TDateTime FaxDate = 0, FaxTime = 0;
  bool PrintHeader = false;
  bool HeaderSkipFirstPage = false;
  bool Preview = false;
  bool DeleteAfterPrint = false;
  // Where a print that needs a missing preview is reported ("Image Printer").
  platform::HWND LogWindow = foundation::GetHubWindow();

  const std::string& ImageFile() const { return imageFile_; }
  int ImageHeight() const { return imageHeight_; }
  int PageCount() const { return static_cast<int>(pages_.size()); }
  // The paper and job id of the last print.
  int PaperSize() const { return paperSize_; }
  int JobId() const { return jobId_; }
  const std::string& ErrorText() const { return errorText_; }

 private:
  std::string imageFile_;
  int imageHeight_ = 0;
  std::vector<foundation::TiffPage> pages_;  // the loaded image
  int paperSize_ = 0;
  int jobId_ = 0;
  std::string errorText_;
};

}  // namespace ov::jobs
