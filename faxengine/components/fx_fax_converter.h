// The converter component: documents and bitmaps into OVX files through the
// converter engine (fax_converter.h), and the resolution rewrite of a whole
// OVX file.
//
// Every conversion makes a fresh engine from the properties with the reader
// of InputDocumentType; failures are raised as engine exceptions
// (fx_errors.h). The rewrite works on unique temporary files beside the file
// and replaces the file only once the new one is complete and on disk, so a
// failure leaves the original as it was. One instance serves one thread at a
// time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "faxengine/image/fax_converter.h"
#include "faxengine/base/fx_base_component.h"
#include "faxengine/image/system_font.h"

namespace ov::faxengine {

enum class TFaxInputDocumentType { idNone, idText, idTextEx, idTiff, idPcx, idDcx, idBmp, idBitmap, idUser };
// TFaxCvtOptionsSet: the engine's option bits (coDoubleWidth ... coYieldOften).
using TFaxCvtOptionsSet = uint16_t;
enum class TFaxResolution { frNormal, frHigh };
enum class TFaxWidth { fwNormal, fwWide };
enum class TFaxFont { ffStandard, ffSmall };

const char* InputDocumentTypeName(TFaxInputDocumentType type);

class TFxCustomFaxConverter : public TFxBaseComponent {
 public:
  // (F, Starting, Ending, PagesConverted, LinesConverted, BytesConverted,
  // BytesToConvert, var Abort).
  using TFaxStatusEvent =
      std::function<void(TFxCustomFaxConverter&, bool, bool, int, int, int, int, bool&)>;
  using TFaxOpenFileEvent = std::function<void(TFxCustomFaxConverter&, const std::string&)>;
  using TFaxCloseFileEvent = std::function<void(TFxCustomFaxConverter&)>;
  // (F, Data, var Len, var EndOfPage, var MorePages): fill Data with a raster row.
  using TFaxReadLineEvent = std::function<void(TFxCustomFaxConverter&, uint8_t*, int&, bool&, bool&)>;

  TFxCustomFaxConverter() = default;
  ~TFxCustomFaxConverter() override;

  TFaxInputDocumentType InputDocumentType() const { return inputDocumentType_; }
  void SetInputDocumentType(TFaxInputDocumentType type) { inputDocumentType_ = type; }
  TFaxCvtOptionsSet Options() const { return options_; }
  // coYieldOften brings coYield with it.
  void SetOptions(TFaxCvtOptionsSet options);
  TFaxResolution Resolution() const { return resolution_; }
  void SetResolution(TFaxResolution resolution) { resolution_ = resolution; }
  TFaxWidth Width() const { return width_; }
  void SetWidth(TFaxWidth width) { width_ = width; }
  uint32_t TopMargin() const { return topMargin_; }
  void SetTopMargin(uint32_t rows) { topMargin_ = rows; }
  uint32_t LeftMargin() const { return leftMargin_; }
  void SetLeftMargin(uint32_t pixels) { leftMargin_ = pixels; }
  uint32_t LinesPerPage() const { return linesPerPage_; }
  void SetLinesPerPage(uint32_t lines) { linesPerPage_ = lines; }
  uint32_t TabStop() const { return tabStop_; }
  void SetTabStop(uint32_t columns) { tabStop_ = columns; }
  const TFxFont& EnhFont() const { return enhFont_; }
  void SetEnhFont(const TFxFont& font) { enhFont_ = font; }
  const std::string& FontFile() const { return fontFile_; }
  void SetFontFile(const std::string& name) { fontFile_ = name; }
  TFaxFont FontType() const { return fontType_; }
  void SetFontType(TFaxFont type) { fontType_ = type; }
  const std::string& DocumentFile() const { return documentFile_; }
  // A new, non-empty name also sets OutFileName to it with ".OVX".
  void SetDocumentFile(const std::string& name);
  const std::string& OutFileName() const { return outFileName_; }
  void SetOutFileName(const std::string& name) { outFileName_ = name; }
  const std::string& DefUserExtension() const { return defUserExtension_; }
  void SetDefUserExtension(const std::string& ext) { defUserExtension_ = ext.substr(0, 3); }
  // SenderID of the files made (at most 20 characters reach the file).
  const std::string& StationID() const { return stationId_; }
  void SetStationID(const std::string& id) { stationId_ = id; }

  TFaxStatusEvent OnStatus;
  TFaxOpenFileEvent OnOpenUserFile;
  TFaxCloseFileEvent OnCloseUserFile;
  TFaxReadLineEvent OnReadUserLine;

  // Converts DocumentFile into OutFileName. idNone and idBitmap raise
  // std::runtime_error "Convert to File: Invalid Document type: <file> <type>".
  void ConvertToFile();
  // Converts a bitmap the caller keeps (1 bit per pixel with 1 = white, or
  // colour) into OutFileName.
  void ConvertBitmapToFile(TBitmapRef bitmap);
  // Rewrites every page of an OVX file: the pages of a normal-resolution file
  // get every row twice and the resolution given; those of a file whose first
  // page is fine are halved in height and marked normal. The file is replaced
  // only when the new one is complete; on failure it stays as it was and no
  // temporary file remains.
  void ReencodeOvxResolution(const std::string& fileName, TFaxResolution resolution);
  void ReencodeOvxHighResolution(const std::string& fileName) {
    ReencodeOvxResolution(fileName, TFaxResolution::frHigh);
  }

  // The engine of the last conversion (none before the first, and after a
  // bitmap conversion).
  TFaxConverterData* Engine() { return engine_.get(); }

 protected:
  virtual void DoStatus(bool starting, bool ending, int pages, int lines, int bytes, int bytesTotal, bool& abort);
  virtual void DoOpenUserFile(const std::string& fileName);
  virtual void DoCloseUserFile();

 private:
  void MakeEngine();

  TFaxInputDocumentType inputDocumentType_ = TFaxInputDocumentType::idNone;
  TFaxCvtOptionsSet options_ = kDefaultConverterOptions;
  TFaxResolution resolution_ = TFaxResolution::frNormal;
  TFaxWidth width_ = TFaxWidth::fwNormal;
  uint32_t topMargin_ = 0;
  uint32_t leftMargin_ = 0;
  uint32_t linesPerPage_ = 60;
  uint32_t tabStop_ = 4;
  TFxFont enhFont_;
  std::string fontFile_ = "OVXAX.FNT";
  TFaxFont fontType_ = TFaxFont::ffStandard;
  std::string documentFile_;
  std::string outFileName_;
  std::string defUserExtension_;
  std::string stationId_;
  std::unique_ptr<TFaxConverterData> engine_;
};

class TFxFaxConverter : public TFxCustomFaxConverter {};

}  // namespace ov::faxengine
