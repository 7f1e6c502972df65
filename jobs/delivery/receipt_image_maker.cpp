// The page is drawn as a 1-bit TiffPage (1 = black): each text line is
// rendered by SystemFont into a bitmap of its own and ORed into the page, the
// thumbnail is the source's first page stretched into its rectangle, and the
// frame is drawn last so that it stays whole.
#include "jobs/delivery/receipt_image_maker.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "faxengine/image/system_font.h"
#include "foundation/conversions/tiff_pages.h"
#include "foundation/conversions/tiff_raster.h"
#include "foundation/conversions/zip_files.h"
#include "foundation/utils/confirmation_texts.h"
#include "foundation/utils/hub_posting.h"
#include "foundation/utils/path_utils.h"
#include "foundation/utils/text_utils.h"

namespace ov::jobs {
namespace {

using faxengine::SystemFont;
using faxengine::TFxFont;
using foundation::TiffPage;

constexpr int kTextLeft = 10;
constexpr const char* kFontName = "Courier New";
constexpr int kLineFontSize = 28;
constexpr int kNoteFontSize = 12;
constexpr const char* kNote = "Page 1 of fax image appears below...";

void SetBlack(TiffPage& page, int x, int y) {
  // Pixels outside the page are dropped, so callers may draw across an edge without clipping
  // first.
  if (x < 0 || y < 0 || x >= static_cast<int>(page.Width) || y >= static_cast<int>(page.Height)) return;
  // The leftmost pixel is the highest bit of its byte: x = 10 lands in byte 1 with mask 0x20. The
  // OR keeps whatever was drawn there before.
  page.Pixels[static_cast<size_t>(y) * page.RowBytes() + static_cast<size_t>(x) / 8] |=
      static_cast<uint8_t>(0x80u >> (x % 8));
}

// ORs the text into the page with its line's top left corner at (x, y).
void DrawText(const SystemFont& font, const std::string& text, TiffPage& page, int x, int y) {
  if (text.empty() || y >= static_cast<int>(page.Height)) return;
  // The line's bitmap reaches from x to the page's right edge, 1718 pixels for x = 10, so longer
  // text is cut off there and not wrapped.
  auto line = faxengine::CreateMonoBitmap(static_cast<int>(page.Width) - x, font.TextHeight());
  if (!line) return;
  font.Draw(text, *line);
  for (int row = 0; row < line->Height; ++row)
    for (int col = 0; col < line->Width; ++col)
      if (line->Pixel(col, row)) SetBlack(page, x + col, y + row);
}

// ORs the black pixels of a 1-bit page into the page at (left, top).
void DrawPage(const TiffPage& from, TiffPage& page, int left, int top) {
  const size_t rowBytes = from.RowBytes();
  for (uint32_t y = 0; y < from.Height; ++y) {
    const uint8_t* row = from.Pixels.data() + y * rowBytes;
    for (uint32_t x = 0; x < from.Width; ++x)
      if ((row[x / 8] >> (7 - x % 8)) & 1) SetBlack(page, left + static_cast<int>(x), top + static_cast<int>(y));
  }
}

// A one-pixel outline through both corners.
void DrawFrame(TiffPage& page, int x1, int y1, int x2, int y2) {
  for (int x = x1; x <= x2; ++x) {
    SetBlack(page, x, y1);
    SetBlack(page, x, y2);
  }
  for (int y = y1; y <= y2; ++y) {
    SetBlack(page, x1, y);
    SetBlack(page, x2, y);
  }
}

// Keeps the trailing slash so a file name can be appended directly; a bare name gives an empty
// folder.
std::string FolderOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

}  // namespace

TReceiptImageMaker::TReceiptImageMaker(TReceiptDirection direction, std::string sourceImage, std::string targetFile)
    : direction_(direction), sourceImage_(std::move(sourceImage)), targetFile_(std::move(targetFile)) {}

bool TReceiptImageMaker::MakeSentReceipt(const foundation::TSFaxUpdateRecord& fax) {
  foundation::StringList lines;
  foundation::BuildSentConfirmation(lines, fax);
  return Draw(lines);
}

bool TReceiptImageMaker::MakeReceivedReceipt(const foundation::TRFaxUpdateRecord& fax) {
  foundation::StringList lines;
  foundation::BuildReceivedConfirmation(lines, fax);
  return Draw(lines);
}

bool TReceiptImageMaker::Draw(const foundation::StringList& lines) {
  errorText_.clear();
  TiffPage page;
  page.Width = kReceiptWidth;
  page.Height = kReceiptHeight;
  page.Photometric = 0;   // min-is-white: 1 bits are black
  page.Compression = 4;   // CCITT G4
  page.XResolution = page.YResolution = kReceiptDpi;
  // All bits 0 is a white page under this photometric setting, which is why drawing only ever
  // needs to set bits.
  page.Pixels.assign(page.RowBytes() * page.Height, 0);

  std::unique_ptr<SystemFont> big, small;
  // Both fonts are opened before anything is drawn; a non-zero result for either one ends the job
  // with no file written.
  if (SystemFont::Open(TFxFont{kFontName, kLineFontSize, true, false}, kLineFontSize, big) != 0 ||
      SystemFont::Open(TFxFont{kFontName, kNoteFontSize, true, false}, kNoteFontSize, small) != 0) {
    errorText_ = "Font not found: " + std::string(kFontName);
    return false;
  }
  const int lineHeight = big->TextHeight();
  int y = 0;
  for (const std::string& line : lines) {
    DrawText(*big, line, page, kTextLeft, y);
    // Advances for empty lines too, which DrawText skips, so they show up as blank space.
    y += lineHeight;
  }
  // Leaves one blank line before the note, and the thumbnail starts one large line below the
  // note's top. With 20 lines of 32 pixels the note is at 672 and top is 704.
  y += lineHeight;
  DrawText(*small, kNote, page, kTextLeft, y);
  const int top = y + lineHeight;

  if (!foundation::FileExists(sourceImage_)) {
    errorText_ = "Source image not found: " + sourceImage_;
    return false;
  }
  // Takes 90 percent of the space left, in the 8.5 x 11 proportion of a letter page, centred
  // across. For top = 704 that gives height 1378, width 1064 and left 332. Multiplying before
  // dividing keeps the integer results from collapsing to 0.
  const int height = (kReceiptHeight - top) * 90 / 100;
  const int width = height * 850 / 1100;
  const int left = kReceiptWidth / 2 - width / 2;
  foundation::TiffPageReader reader;
  TiffPage first, thumbnail;
  // Enough text lines push top to the page's end or beyond and make height zero or negative. That
  // is caught first, before the sizes are cast to unsigned below.
  if (height <= 0 || width <= 0 || !reader.Open(sourceImage_) || !reader.Next(first)) {
    errorText_ = "Cannot read the first page of " + sourceImage_;
    return false;
  }
  if (!foundation::StretchedMonoPage(first, static_cast<uint32_t>(width), static_cast<uint32_t>(height), thumbnail)) {
    errorText_ = "Cannot draw the thumbnail of " + sourceImage_;
    return false;
  }
  DrawPage(thumbnail, page, left, top);
  // The frame lies outside the thumbnail, so no image pixel is covered: columns 332 to 1395 in the
  // example above are framed at 329 and 1396.
  DrawFrame(page, left - 3, top - 3, left + width, top + height);
  // Writing is the last step, so a failure further up leaves the target file as it was.
  if (!foundation::WriteTiffPages(targetFile_, {page})) {
    errorText_ = "Cannot write " + targetFile_;
    return false;
  }
  return foundation::FileExists(targetFile_);
}

namespace {

// Both forms: the name in the TIFF copy's folder, the page, the zip and the
// log line; `keptName` is a receipt name the record holds already, if any.
template <class Record, class Make>
bool MakeReceiptOf(Record& fax, platform::HWND logWindow, const char* prefix, const std::string& keptName,
                   TReceiptDirection direction, Make make) {
  // Turns true only when the zip succeeds; a missing TIFF copy, a failed drawing or an exception
  // are all logged as failed.
  bool ok = false;
  try {
    if (foundation::FileExists(fax.TiffFile)) {
      // This is a copy of the name, which matters for sent faxes: there keptName refers to the
      // very ReceiptFile that is assigned below.
      const std::string receipt =
          !keptName.empty() ? keptName : FolderOf(fax.TiffFile) + prefix + foundation::NewGuidString() + ".tif";
      TReceiptImageMaker maker(direction, fax.TiffFile, receipt);
      // The record is touched only after the page was drawn, so a failed drawing keeps its earlier
      // names.
      if (make(maker)) {
        fax.ReceiptFile = receipt;
        fax.ReceiptZipFile = foundation::ChangeFileExt(receipt, ".zip");
        std::string error;
        ok = foundation::ZipFile(fax.ReceiptFile, fax.ReceiptZipFile, error);
        // ReceiptFile stays set in this case, because the image itself was written.
        if (!ok) fax.ReceiptZipFile.clear();
      }
    }
  } catch (const std::exception&) {
    ok = false;
  }
  foundation::PostLogLine(logWindow, "Task Helper", "MakeReceipt: " + foundation::BoolToOkFailed(ok), false);
  return ok;
}

}  // namespace

bool MakeReceipt(foundation::TRFaxUpdateRecord& fax, platform::HWND logWindow) {
  // The empty name means a received fax gets a new GUID, and so a new file, on each call.
  return MakeReceiptOf(fax, logWindow, "RCT_", "", TReceiptDirection::Received,
                       [&](TReceiptImageMaker& m) { return m.MakeReceivedReceipt(fax); });
}

bool MakeReceipt(foundation::TSFaxUpdateRecord& fax, platform::HWND logWindow) {
  // Passing the record's own receipt name makes a repeated call draw over the same file and not
  // leave a second one beside it.
  return MakeReceiptOf(fax, logWindow, "O_RCT_", fax.ReceiptFile, TReceiptDirection::Sent,
                       [&](TReceiptImageMaker& m) { return m.MakeSentReceipt(fax); });
}

}  // namespace ov::jobs
