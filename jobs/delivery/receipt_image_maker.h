// The receipt of one fax: a one-page image with the fax's confirmation (or
// error report) lines in large type and a framed thumbnail of the fax's
// first page, and the delivery steps that name, draw and zip it.
//
// The page is 1728 x 2236 pixels, one bit, 200 dpi, CCITT G4. Text is drawn
// with the system's fonts (fontconfig and FreeType, 96 pixels per inch), no
// GUI toolkit, so any thread may draw. One maker belongs to one thread;
// makers on separate threads work at once.
#pragma once

#include <string>

#include "foundation/texts/definitions.h"
#include "platform/messages.h"

namespace ov::jobs {

enum class TReceiptDirection { Received, Sent };

class TReceiptImageMaker {
 public:
  // `sourceImage` is the fax's TIFF copy; `targetFile` the receipt to write.
  // Both are Windows-1252 names.
  TReceiptImageMaker(TReceiptDirection direction, std::string sourceImage, std::string targetFile);

  // Build the lines of their direction and draw the page; true when the
  // target exists afterwards. Without a readable source image nothing is
  // written and ErrorText() says why.
  bool MakeSentReceipt(const foundation::TSFaxUpdateRecord& fax);
  bool MakeReceivedReceipt(const foundation::TRFaxUpdateRecord& fax);

  TReceiptDirection Direction() const { return direction_; }
  const std::string& SourceImage() const { return sourceImage_; }
  const std::string& TargetFile() const { return targetFile_; }
  const std::string& ErrorText() const { return errorText_; }

 private:
  bool Draw(const foundation::StringList& lines);

  TReceiptDirection direction_;
  std::string sourceImage_;
  std::string targetFile_;
  std::string errorText_;
};

// The page's geometry.
inline constexpr int kReceiptWidth = 1728;
inline constexpr int kReceiptHeight = 2236;
inline constexpr int kReceiptDpi = 200;

// The delivery tasks' receipt steps. With the fax's TIFF copy present, the
// receipt "RCT_<guid>.tif" (received) or "O_RCT_<guid>.tif" (sent; a receipt
// name the record holds already is kept) is drawn in the copy's folder and
// becomes the record's ReceiptFile, and its zip (".zip") ReceiptZipFile; a
// failed zip clears the zip name and gives false. Exceptions are swallowed.
// "MakeReceipt: OK" or "MakeReceipt: Failed" goes to `logWindow` under
// "Task Helper". Safe on several threads at once for separate records.
bool MakeReceipt(foundation::TRFaxUpdateRecord& fax, platform::HWND logWindow);
bool MakeReceipt(foundation::TSFaxUpdateRecord& fax, platform::HWND logWindow);

}  // namespace ov::jobs
