// The unpacker component: page count, resolution and width of an OVX file,
// and a page unpacked into a bitmap, through the unpacker engine
// (fax_unpacker.h).
//
// Every query makes a fresh engine from the properties; failures are raised
// as engine exceptions (fx_errors.h), except GetPageCount, which answers 0 for
// any file it cannot read. One instance serves one thread at a time.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "faxengine/image/fax_unpacker.h"
#include "faxengine/base/fx_base_component.h"
#include "faxengine/image/mono_bitmap.h"

namespace ov::faxengine {

// TUnpackerOptionsSet bits.
inline constexpr uint16_t uoYield = 1;  // let the thread's messages through while decoding
inline constexpr uint16_t uoAbort = 2;  // stop a running unpack (set from a message handler)

enum class TAutoScaleMode { asNone, asDoubleHeight, asHalfWidth };

class TFxCustomFaxUnpacker : public TFxBaseComponent {
 public:
  // (Sender, Starting, Ending, Data, Len, PageNum).
  using TUnpackOutputLineEvent =
      std::function<void(TFxCustomFaxUnpacker&, bool, bool, const uint8_t*, int, int)>;
  // (Sender, FName, PageNum, BytesUnpacked, BytesToUnpack).
  using TUnpackStatusEvent = std::function<void(TFxCustomFaxUnpacker&, const std::string&, int, int, int)>;

  TFxCustomFaxUnpacker() = default;
  ~TFxCustomFaxUnpacker() override;

  uint16_t Options() const { return options_; }
  // On a live engine uoYield sets or clears its option bit and uoAbort stops it.
  void SetOptions(uint16_t options);
  bool WhitespaceCompression() const { return whitespaceCompression_; }
  void SetWhitespaceCompression(bool on) { whitespaceCompression_ = on; }
  uint32_t WhitespaceFrom() const { return whitespaceFrom_; }
  void SetWhitespaceFrom(uint32_t rows) { whitespaceFrom_ = rows; }
  uint32_t WhitespaceTo() const { return whitespaceTo_; }
  void SetWhitespaceTo(uint32_t rows) { whitespaceTo_ = rows; }
  bool Scaling() const { return scaling_; }
  void SetScaling(bool on) { scaling_ = on; }
  // The stretch factors; 0 is ignored.
  uint32_t HorizMult() const { return horizMult_; }
  void SetHorizMult(uint32_t v) { if (v != 0) horizMult_ = v; }
  uint32_t HorizDiv() const { return horizDiv_; }
  void SetHorizDiv(uint32_t v) { if (v != 0) horizDiv_ = v; }
  uint32_t VertMult() const { return vertMult_; }
  void SetVertMult(uint32_t v) { if (v != 0) vertMult_ = v; }
  uint32_t VertDiv() const { return vertDiv_; }
  void SetVertDiv(uint32_t v) { if (v != 0) vertDiv_ = v; }
  TAutoScaleMode AutoScaleMode() const { return autoScaleMode_; }
  void SetAutoScaleMode(TAutoScaleMode mode) { autoScaleMode_ = mode; }
  const std::string& InFileName() const { return inFileName_; }
  // A name that differs only in letter case is not taken; a new one also
  // becomes OutFileName without its extension.
  void SetInFileName(const std::string& name);
  const std::string& OutFileName() const { return outFileName_; }
  void SetOutFileName(const std::string& name) { outFileName_ = name; }

  TUnpackOutputLineEvent OnOutputLine;
  TUnpackStatusEvent OnStatus;

  // PageCount of the file; 0 when it cannot be read or is no OVX file.
  int GetPageCount();
  bool PageIsFine(int page);
  bool IsFineResolution() { return PageIsFine(1); }
  bool IsWidePage();
  // Page `page` as a bitmap whose 1 bits are white, 2048 pixels wide when
  // page 1 of the file is wide, else 1728 (rows cut or made white on the
  // right). A page without rows gives a bitmap of no rows.
  std::unique_ptr<MonoBitmap> UnpackPageToBitmap(int page);
  // (Page, its bitmap as UnpackPageToBitmap gives it or null, the error that
  // page raised or null); false stops the pages.
  using TPageTaker = std::function<bool(int, std::unique_ptr<MonoBitmap>, const std::exception*)>;
  // Every page from 1 to PageCount in order through one open file, so in one
  // pass over it. A page that cannot be unpacked goes to Take with its error;
  // a page whose header lies beyond the file is the last one taken. Raises
  // when the file cannot be opened or has no first page.
  void UnpackPages(const TPageTaker& take);

 protected:
  virtual void DoOutputLine(bool starting, bool ending, const uint8_t* data, int length, int pageNum);
  virtual void DoStatus(const std::string& fileName, int pageNum, int bytesUnpacked, int bytesToUnpack);

 private:
  TUnpackerData& MakeEngine();
  uint16_t PageFlags(int page);
  // The decoded page cut or made white on the right to Width pixels.
  std::unique_ptr<MonoBitmap> PageOfWidth(const MonoBitmap* decoded, int width);

  uint16_t options_ = uoYield;
  bool whitespaceCompression_ = false;
  uint32_t whitespaceFrom_ = 0;
  uint32_t whitespaceTo_ = 0;
  bool scaling_ = false;
  uint32_t horizMult_ = 1, horizDiv_ = 1, vertMult_ = 1, vertDiv_ = 1;
  TAutoScaleMode autoScaleMode_ = TAutoScaleMode::asDoubleHeight;
  std::string inFileName_;
  std::string outFileName_;
  std::unique_ptr<TUnpackerData> engine_;
};

class TFxFaxUnpacker : public TFxCustomFaxUnpacker {};

}  // namespace ov::faxengine
