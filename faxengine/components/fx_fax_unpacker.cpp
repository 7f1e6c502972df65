// The unpacker component. Each query replaces the engine with a fresh one
// configured from the properties, so no state of an earlier query leaks into
// the next; exceptions from the events become engine codes inside the engine
// and come back out as engine exceptions.
#include "faxengine/components/fx_fax_unpacker.h"

#include <algorithm>
#include <cstring>

#include "faxengine/base/fx_errors.h"
#include "faxengine/base/fx_timing.h"
#include "faxengine/image/ovx_file.h"
#include "faxengine/image/t4_coding.h"
#include "platform/text.h"

namespace ov::faxengine {

namespace {
// An exception that carries no code must not read as success.
int CodeOf(const std::exception_ptr& e) {
  const int code = ErrorCodeFromException(e);
  return code == 0 ? ecUnknownException : code;
}
}  // namespace

TFxCustomFaxUnpacker::~TFxCustomFaxUnpacker() = default;

// The new value is stored even with no engine, and MakeEngine reads it for the next one. Of the
// two bits, MakeEngine copies only uoYield, so an abort stops the engine that is live now and does
// not carry over to the next query.
void TFxCustomFaxUnpacker::SetOptions(uint16_t options) {
  options_ = options;
  if (engine_ == nullptr) return;
  if (options & uoYield)
    SetUnpackerFlags(*engine_, ufYield);
  else
    ClearUnpackerFlags(*engine_, ufYield);
  if (options & uoAbort) SetUnpackerFlags(*engine_, ufAbort);
}

void TFxCustomFaxUnpacker::SetInFileName(const std::string& name) {
  // Returning here also keeps an OutFileName set by hand when the same input name is given again.
  if (platform::SameTextCp1252(name, inFileName_)) return;
  inFileName_ = name;
  const size_t slash = name.find_last_of('/');
  const size_t dot = name.find_last_of('.');
  // A dot counts only after the last slash: "/in/fax.ovx" gives "/in/fax", while "/a.b/fax" has
  // its dot in a directory name and stays whole.
  outFileName_ = (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ? name.substr(0, dot) : name;
}

void TFxCustomFaxUnpacker::DoOutputLine(bool starting, bool ending, const uint8_t* data, int length, int pageNum) {
  if (OnOutputLine) OnOutputLine(*this, starting, ending, data, length, pageNum);
}

void TFxCustomFaxUnpacker::DoStatus(const std::string& fileName, int pageNum, int bytesUnpacked, int bytesToUnpack) {
  if (OnStatus) OnStatus(*this, fileName, pageNum, bytesUnpacked, bytesToUnpack);
}

// The reference returned is good only until the next call, which destroys that engine first.
// GetPageCount, PageFlags and the page queries built on it all make that call.
TUnpackerData& TFxCustomFaxUnpacker::MakeEngine() {
  engine_.reset();
  auto sink = [this](TUnpackerData&, int flags, const uint8_t* row, int length, int page) {
    try {
      // A row whose flags equal neither mark goes out with both Starting and Ending false.
      DoOutputLine(flags == kRowStart, flags == kRowEnd, row, length, page);
      return 0;
    } catch (...) {
      return CodeOf(std::current_exception());
    }
  };
  RaiseForErrorCode(this, CreateUnpackerState(engine_, this, sink));
  TUnpackerData& e = *engine_;
  SetUnpackerStatusProc(e, [this](TUnpackerData&, const std::string& name, int page, int done, int total) {
    DoStatus(name, page, done, total);
  });
  // A quit message ends the decoding with a code; after any other result of the pump it goes on.
  e.MessagePump = [](TUnpackerData&) { return PumpOneMessage() == kPumpedQuit ? ecGotQuitMsg : 0; };
  // Clearing every bit first leaves only the flags that the properties below ask for.
  ClearUnpackerFlags(e, 0xFFFF);
  if (options_ & uoYield) SetUnpackerFlags(e, ufYield);
  if (autoScaleMode_ == TAutoScaleMode::asDoubleHeight) SetUnpackerFlags(e, ufDoubleHeight);
  if (autoScaleMode_ == TAutoScaleMode::asHalfWidth) SetUnpackerFlags(e, ufHalfWidth);
  if (whitespaceCompression_)
    RaiseForErrorCode(this, SetBlankRowCompression(e, int(whitespaceFrom_), int(whitespaceTo_)));
  // The divisors cannot be 0 here: they start at 1 and their setters ignore 0.
  if (scaling_) SetUnpackerScaling(e, int(horizMult_), int(horizDiv_), int(vertMult_), int(vertDiv_));
  return e;
}

// Settings that MakeEngine refuses also give 0, since its exception is caught here too.
int TFxCustomFaxUnpacker::GetPageCount() {
  try {
    MakeEngine();
    TOvxFileHeader header{};
    if (ReadOvxFileHeader(inFileName_, header) != 0) return 0;
    return header.PageCount;
  } catch (...) {
    return 0;  // the count is asked of any file: one that cannot be read has no pages
  }
}

uint16_t TFxCustomFaxUnpacker::PageFlags(int page) {
  MakeEngine();
  TOvxPageHeader header{};
  RaiseForErrorCode(this, ReadOvxPageHeader(inFileName_, page, header));
  return header.PageFlags;
}

bool TFxCustomFaxUnpacker::PageIsFine(int page) { return PageFlags(page) & pfFine; }
bool TFxCustomFaxUnpacker::IsWidePage() { return PageFlags(1) & pfWide; }

std::unique_ptr<MonoBitmap> TFxCustomFaxUnpacker::UnpackPageToBitmap(int page) {
  // The width has to be asked before MakeEngine, because IsWidePage replaces the engine and would
  // leave `e` dangling.
  const int width = IsWidePage() ? kWideRowWidth : kNarrowRowWidth;
  TUnpackerData& e = MakeEngine();
  int w = 0, h = 0;
  std::unique_ptr<MonoBitmap> decoded;
  RaiseForErrorCode(this, DecodePageToBitmap(e, inFileName_, page, true, w, h, decoded));
  return PageOfWidth(decoded.get(), width);
}

void TFxCustomFaxUnpacker::UnpackPages(const TPageTaker& take) {
  OvxInputFile file;
  RaiseForErrorCode(this, file.Open(inFileName_));
  TOvxPageHeader first{};
  int64_t at = 0;
  RaiseForErrorCode(this, file.LocatePage(1, first, at));
  // Page 1 sets the width for the whole run, so the bitmaps handed out are all equally wide.
  const int width = (first.PageFlags & pfWide) ? kWideRowWidth : kNarrowRowWidth;
  for (int page = 1; page <= file.Header().PageCount; ++page) {
    std::unique_ptr<MonoBitmap> bitmap;
    // Declared outside the try so that the handler can still read it.
    bool beyond = false;
    try {
      TUnpackerData& e = MakeEngine();
      TOvxPageHeader header{};
      // A page whose header lies beyond the file: so do all after it.
      beyond = file.LocatePage(page, header, at) != 0;
      int w = 0, h = 0;
      std::unique_ptr<MonoBitmap> decoded;
      RaiseForErrorCode(this, DecodePageToBitmap(e, file, inFileName_, page, true, w, h, decoded));
      bitmap = PageOfWidth(decoded.get(), width);
    } catch (const std::exception& error) {
      // The error object lives only for this call; a taker that needs it later must copy what it
      // wants.
      if (!take(page, nullptr, &error) || beyond) return;
      continue;
    }
    // This call stands outside the try, so an exception from the taker leaves UnpackPages and is
    // not reported as an error of the page.
    if (!take(page, std::move(bitmap), nullptr)) return;
  }
}

std::unique_ptr<MonoBitmap> TFxCustomFaxUnpacker::PageOfWidth(const MonoBitmap* decoded, int width) {
  auto result = std::make_unique<MonoBitmap>();
  result->Width = width;
  // Rows are padded to whole 16-bit words: 1728 pixels take 216 bytes, 2048 take 256.
  result->BytesPerRow = (width + 15) / 16 * 2;
  if (decoded == nullptr || decoded->Height == 0) return result;
  result = CreateMonoBitmap(width, decoded->Height);
  if (result == nullptr) RaiseForErrorCode(this, ecOutOfMemory);
  // Pixels to the right of a narrower decoded row are never written below, so they keep this
  // white.
  std::fill(result->Bits.begin(), result->Bits.end(), 0xFF);  // white
  const int copyPixels = std::min(width, decoded->Width);
  const int wholeBytes = copyPixels / 8;
  for (int y = 0; y < decoded->Height; ++y) {
    uint8_t* dst = result->Row(y);
    const uint8_t* src = decoded->Row(y);
    std::memcpy(dst, src, size_t(wholeBytes));
    // Without this test a full 1728-pixel row would write byte 216, one past its last byte, 215.
    if (copyPixels % 8 != 0) {
      // With 1003 pixels, 125 bytes are copied whole and 3 pixels remain: keep is 0xE0, and the
      // low five bits are set to white.
      const uint8_t keep = uint8_t(0xFF << (8 - copyPixels % 8));
      dst[wholeBytes] = uint8_t((src[wholeBytes] & keep) | ~keep);
    }
  }
  return result;
}

}  // namespace ov::faxengine
