// The loaded image stands in for the hidden image view: its pages stay in
// memory, and a print writes them into a private temporary folder as a TIFF,
// then as the PDF that goes to CUPS; the folder goes with the print.
#include "jobs/delivery/image_printer.h"

#include <atomic>
#include <memory>

#include "faxengine/image/bmp_file.h"
#include "faxengine/image/system_font.h"
#include "foundation/conversions/image_conversions.h"
#include "foundation/conversions/printer_paper.h"
#include "foundation/conversions/tiff_raster.h"
#include "foundation/utils/hub_posting.h"
#include "foundation/utils/path_utils.h"
#include "platform/format.h"
#include "platform/printing.h"
#include "platform/text.h"

namespace ov::jobs {
namespace {

using foundation::TiffPage;

// The atomic covers the pointer only, not the object's lifetime: PrintImage reads it once and
// calls through that copy, so a preview must stay alive until a running ShowPreview has returned.
std::atomic<TImagePreview*> installedPreview{nullptr};

// The default font of a page's canvas, and the header's multiple of it.
constexpr int kCanvasFontPoints = 8;
// StampHeader opens its font at the product of the two, 8 * 3 = 24 points.
constexpr int kHeaderScale = 3;
constexpr int kHeaderTop = 5;

// Only the file's characters are lowered, so `ext` must be given in lower case: "FAX.BMP" matches
// ".bmp".
bool HasExtension(const std::string& file, std::string_view ext) {
  if (file.size() < ext.size()) return false;
  for (size_t i = 0; i < ext.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(file[file.size() - ext.size() + i])) != ext[i]) return false;
  return true;
}

// A 1-bit page (1 = black) of a bitmap file; fax bitmaps are 204 x 196 dpi.
bool LoadBitmapPage(const std::string& file, TiffPage& page) {
  faxengine::TLoadedBitmap bitmap;
  // Anything but a 1-bit bitmap is refused here, with `page` left as it came.
  if (faxengine::LoadBmpFile(platform::Cp1252ToUtf8(file), bitmap) != 0 || !bitmap.Mono) return false;
  page = foundation::PageOfWhiteOnes(*bitmap.Mono, 0);
  page.XResolution = 204;
  page.YResolution = 196;
  return true;
}

// The page as 1 bit, 1 = black, so that text can be ORed into it.
bool MakeDrawable(TiffPage& page) {
  // In TIFF, photometric 0 means white is zero, so set bits are already black. With photometric 1
  // the bits are flipped, for example 0x0F to 0xF0, and the tag must change with them.
  if (foundation::IsMonoPage(page) && page.Photometric == 0) return true;
  if (foundation::IsMonoPage(page) && page.Photometric == 1) {
    for (uint8_t& b : page.Pixels) b = static_cast<uint8_t>(~b);
    page.Photometric = 0;
    return true;
  }
  std::vector<uint8_t> grey;
  if (!foundation::PageGrey(page, grey)) return false;
  // Read before `page` is overwritten below. Codes 3 and 4 are the TIFF fax encodings for 1-bit
  // data and are kept; any other becomes 1, uncompressed.
  const uint16_t compression = page.Compression;
  page = foundation::DitheredPage(page, grey);
  page.Compression = compression == 4 || compression == 3 ? compression : 1;
  return true;
}

// The text is drawn into a bitmap as wide as the page, so its rows line up byte for byte with the
// page's. ORing adds black without erasing the image, and rows past the bottom of the page are cut
// off.
void DrawLine(const faxengine::SystemFont& font, const std::string& text, TiffPage& page, int y) {
  auto line = faxengine::CreateMonoBitmap(static_cast<int>(page.Width), font.TextHeight());
  if (!line) return;
  font.Draw(text, *line);
  const size_t rowBytes = page.RowBytes();
  for (int row = 0; row < line->Height && y + row < static_cast<int>(page.Height); ++row) {
    uint8_t* to = page.Pixels.data() + static_cast<size_t>(y + row) * rowBytes;
    const uint8_t* from = line->Row(row);
    for (size_t i = 0; i < rowBytes; ++i) to[i] |= from[i];
  }
}

// The words of the text in lines no wider than `width`; a word wider than
// that stands on a line of its own.
std::vector<std::string> WordWrap(const faxengine::SystemFont& font, const std::string& text, int width) {
  std::vector<std::string> lines;
  std::string line;
  size_t at = 0;
  while (at < text.size()) {
    // One word with the blanks before it, which are kept inside a line.
    size_t end = text.find_first_not_of(' ', at);
    // Only blanks are left, and they are dropped. Past this check each piece holds a non-blank
    // character, so the substr calls below always find a start.
    if (end == std::string::npos) break;
    end = text.find(' ', end);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(at, end - at);
    // With room for 9 equally wide characters, "Date: 1  Time: 2" breaks before "  Time:" (7 + 7 =
    // 14) and gives "Date: 1" and "Time: 2"; the blanks at the break are lost.
    if (!line.empty() && font.TextWidth(line + piece) > width) {
      lines.push_back(line);
      line = piece.substr(piece.find_first_not_of(' '));
    } else {
      line += line.empty() ? piece.substr(piece.find_first_not_of(' ')) : piece;
    }
    at = end;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

void SetImagePreview(TImagePreview* preview) { installedPreview.store(preview); }

int PaperForImage(int imageHeight, int pageSize) {
  // From 2266 pixels the height alone decides: 2700 gives A4 and 2701 legal, while 2265 with page
  // size 0 gives letter.
  if (imageHeight >= 2266) return imageHeight <= 2700 ? foundation::DMPAPER_A4 : foundation::DMPAPER_LEGAL;
  switch (pageSize) {
    case 0: return foundation::DMPAPER_LETTER;
    case 1: return foundation::DMPAPER_A4;
    default: return foundation::DMPAPER_LEGAL;
  }
}

TImagePrinter::~TImagePrinter() {
  // The name is empty until a load has found its file, so an unused printer deletes nothing. The
  // deletion does not depend on whether a print succeeded.
  if (DeleteAfterPrint && !imageFile_.empty()) foundation::DeleteFileIfExists(imageFile_);
}

std::string TImagePrinter::HeaderText() const {
  const auto& settings = platform::GlobalFormatSettings();
  return "Date: " + platform::FormatDateTime(settings.ShortDateFormat, FaxDate, settings) +
         "   Time: " + platform::FormatDateTime(settings.LongTimeFormat, FaxTime, settings) + "  Result: " + ResultText +
         "  Sent to: " + SentTo + "  Fax #: " + FaxNumber;
}

void TImagePrinter::LoadImageFile(const std::string& fileName) {
  // Cleared before the existence check, so a missing file cannot leave the former image to be
  // printed.
  pages_.clear();
  imageHeight_ = 0;
  if (!foundation::FileExists(fileName)) return;
  if (foundation::IsLzwTiff(fileName)) foundation::RecompressTiffPackBits(fileName);
  imageFile_ = fileName;
  // Stamping changes the file on disk, so it must come before the pages are read. PrintHeader and
  // the header's fields therefore have to be set before the load.
  if (PrintHeader) StampHeader(fileName);
  const bool loaded = HasExtension(fileName, ".bmp") ? LoadBitmapPage(fileName, pages_.emplace_back())
                                                     : foundation::LoadTiffPages(fileName, pages_);
  // The bitmap branch adds its page before reading it; a failed read would otherwise leave an
  // empty page that counts as loaded.
  if (!loaded) pages_.clear();
  if (!pages_.empty()) imageHeight_ = static_cast<int>(pages_[0].Height);
}

void TImagePrinter::StampHeader(const std::string& fileName) {
  std::vector<TiffPage> pages;
  if (!foundation::LoadTiffPages(fileName, pages)) return;
  std::unique_ptr<faxengine::SystemFont> font;
  if (faxengine::SystemFont::Open(faxengine::TFxFont{}, kCanvasFontPoints * kHeaderScale, font) != 0) return;
  const std::string header = HeaderText();
  // Skipped pages, and those MakeDrawable cannot convert, stay in the list, so they are still
  // written back with the rest.
  for (size_t i = HeaderSkipFirstPage ? 1 : 0; i < pages.size(); ++i) {
    TiffPage& page = pages[i];
    if (!MakeDrawable(page)) continue;
    // With a text height of 40, the wrapped lines start at rows 5, 45 and 85.
    int y = kHeaderTop;
    for (const std::string& line : WordWrap(*font, header, static_cast<int>(page.Width))) {
      DrawLine(*font, line, page, y);
      y += font->TextHeight();
    }
  }
  foundation::ReplaceTiffPages(fileName, pages);
}

bool TImagePrinter::PrintImage() {
  errorText_.clear();
  jobId_ = 0;
  if (pages_.empty()) {
    errorText_ = "No image loaded: " + imageFile_;
    return false;
  }
  // A copy, so the printer chosen in the preview applies to this print and PrinterName stays as
  // set.
  std::string printer = PrinterName;
  if (Preview) {
    TImagePreview* preview = installedPreview.load();
    if (preview == nullptr) {
      errorText_ = "No print preview available";
      foundation::PostLogLine(LogWindow, "Image Printer", errorText_, false);
      return false;
    }
    // errorText_ is still empty here, which is how a caller tells a cancel from a failure.
    if (!preview->ShowPreview(imageFile_, printer)) return false;
  }
  // Comes after the preview, so an empty name coming out of it also falls back to the default
  // printer.
  if (printer.empty()) printer = platform::DefaultPrinterName();
  paperSize_ = PaperForImage(imageHeight_, PageSize);
  // Must stay in scope until PrintFile has returned, as the PDF it reads lies in this folder.
  foundation::TPrivateTempFolder folder("ovprint-");
  if (!folder.ok()) {
    errorText_ = "No temporary folder for printing";
    return false;
  }
  const std::string tiff = folder.File("print.tif"), pdf = folder.File("print.pdf");
  if (!foundation::WriteTiffPages(tiff, pages_) ||
      !foundation::ConvertTiffToPrintPdf(tiff, pdf, paperSize_, errorText_)) {
    // A failed TIFF write sets no text of its own; a message from the PDF conversion is kept.
    if (errorText_.empty()) errorText_ = "Cannot prepare the print of " + imageFile_;
    return false;
  }
  // The media must name the same paper the PDF was made for, so both come from paperSize_.
  return platform::PrintFile(printer, platform::Cp1252ToUtf8(pdf), kPrintDocumentTitle, "application/pdf",
                             {{"media", foundation::MediaOfPaperSize(paperSize_)}}, jobId_, errorText_);
}

}  // namespace ov::jobs
