// The converter component and the resolution rewrite.
//
// The rewrite streams: each page is decoded row by row, every row goes
// through the steps a page bitmap would have taken (doubled for a normal
// page, pairs of rows joined when the file is halved, cut or made white to
// the width of page 1) and is coded straight into one new file beside the
// original, so only a few rows are held at a time. The new file is made by
// MakeUniqueFile (a unique name, created exclusively, mode 0600 until it
// takes the original's mode), flushed to disk and renamed over the
// original; concurrent rewrites never meet, no file of another name is
// touched, and the new file is removed on every failing path.
#include "faxengine/components/fx_fax_converter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "faxengine/base/fx_errors.h"
#include "faxengine/base/fx_timing.h"
#include "faxengine/base/fx_utils.h"
#include "faxengine/image/fax_unpacker.h"
#include "faxengine/image/image_readers.h"
#include "faxengine/image/ovx_file.h"
#include "faxengine/image/text_reader.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace ov::faxengine {

namespace {

// An exception that carries no code must not read as success.
int CodeOf(const std::exception_ptr& e) {
  const int code = ErrorCodeFromException(e);
  return code == 0 ? ecUnknownException : code;
}

// Temporary files that are removed when the list goes.
class TempFiles {
 public:
  TempFiles() = default;
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  ~TempFiles() {
    for (const std::string& name : names_) ::unlink(name.c_str());
  }
  // A new empty file `folder`/`prefix`XXXXXX.ovx of a unique name.
  const std::string& Make(const TFxBaseComponent* owner, const std::string& folder, const std::string& prefix) {
    std::string name;
    try {
      name = platform::MakeUniqueFile(folder, prefix, ".ovx");
    } catch (const std::system_error& e) {
      RaiseForErrorCode(owner, -e.code().value());
    }
    names_.push_back(std::move(name));
    return names_.back();
  }
  const std::vector<std::string>& Names() const { return names_; }
  // The last file is no longer temporary.
  void KeepLast() { names_.pop_back(); }

 private:
  std::vector<std::string> names_;
};

// Gives `file` the mode `mode` and puts its data on disk: 0 or -errno.
int SyncWithMode(const std::string& file, mode_t mode) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  int rc = ::fchmod(fd, mode & 07777) == 0 && ::fsync(fd) == 0 ? 0 : -errno;
  ::close(fd);
  return rc;
}

void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // the rename itself is done; this only hastens it to disk
  ::close(fd);
}

// The rows of the rewritten pages, from decoded rows to coded rows in the
// converter's output file. Rows are in the fax polarity (1 = black) and
// `pageBytes` wide, the width of page 1.
class PageRewriter {
 public:
  PageRewriter(TFaxConverterData& e, int pageBytes, bool halve, const std::function<int()>& status)
      : e_(e), pageBytes_(pageBytes), halve_(halve), status_(status) {}

  int StartPage() {
    rowNo_ = 0;
    pairRows_ = 0;
    heldPair_ = false;
    const auto& blank = e_.Coder.RowWidth == kWideRowWidth ? WideBlankRowCode : BlankRowCode;
    for (int32_t i = 0; i < e_.TopMargin; ++i)
      if (int rc = WriteRowToOvx(e_, blank.data(), int(blank.size()), false, true); rc != 0) return rc;
    return 0;
  }

  // A decoded row of `length` bytes, `count` times over, each of them twice
  // on a normal page.
  int Add(const uint8_t* row, int length, int count, bool normalPage) {
    const int times = normalPage ? 2 : 1;
    const int bytes = std::min(length, pageBytes_);
    if (!halve_) {
      std::memset(pageRow_, 0, sizeof pageRow_);
      std::memcpy(pageRow_, row, size_t(bytes));
      return Emit(pageRow_, count * times);
    }
    for (int i = 0; i < count * times; ++i)
      if (int rc = AddToPair(row, bytes); rc != 0) return rc;
    return 0;
  }

  // The end of a page; -8005 for a halved page of one row, which leaves no
  // row at all.
  int EndPage() {
    if (halve_ && pairRows_ == 1) {
      if (!heldPair_) return ecCantMakeBitmap;
      for (int i = 0; i < pageBytes_; ++i) held_[i] |= pair_[i];
    }
    if (heldPair_) {
      heldPair_ = false;
      if (int rc = Emit(held_, 1); rc != 0) return rc;
    }
    return WriteRowToOvx(e_, nullptr, 0, true, true);
  }

 private:
  // Halving: rows 2k and 2k + 1 make row k; an odd last row joins the row
  // before it, so a finished pair is held until the next one is.
  int AddToPair(const uint8_t* row, int bytes) {
    if (pairRows_ == 0) {
      std::memset(pair_, 0, sizeof pair_);
      std::memcpy(pair_, row, size_t(bytes));
    } else {
      for (int i = 0; i < bytes; ++i) pair_[i] |= row[i];
    }
    if (++pairRows_ < 2) return 0;
    pairRows_ = 0;
    if (heldPair_)
      if (int rc = Emit(held_, 1); rc != 0) return rc;
    std::memcpy(held_, pair_, sizeof held_);
    heldPair_ = true;
    return 0;
  }

  // `times` rows alike: coded once, written as often as they are kept.
  int Emit(const uint8_t* row, int times) {
    bool coded = false;
    const int shift = std::clamp(e_.CentreShift, 0, int(kRasterBufferSize));
    for (int i = 0; i < times; ++i) {
      ++e_.RowNo;
      ++rowNo_;
      if (int rc = status_(); rc != 0) return rc;
      if (e_.SkipEvenRows && rowNo_ % 2 == 0) continue;
      if (!coded) {
        uint8_t* raster = e_.RasterRow.data();
        std::memset(raster, 0, size_t(e_.Coder.RowWidth / 8));
        const int pixels = std::min(pageBytes_ * 8, (int(kRasterBufferSize) - shift) * 8);
        std::memcpy(raster + shift, row, size_t((pixels + 7) / 8));
        CodeRasterRow(e_.Coder, raster);
        coded = true;
      }
      if (int rc = WriteRowToOvx(e_, e_.Coder.CodedRow.data(), e_.Coder.CodeByte, false, true); rc != 0) return rc;
    }
    return 0;
  }

  TFaxConverterData& e_;
  const int pageBytes_;
  const bool halve_;
  const std::function<int()>& status_;
  int rowNo_ = 0;
  int pairRows_ = 0;
  bool heldPair_ = false;
  uint8_t pageRow_[kWideRowWidth / 8 + 8] = {};
  uint8_t pair_[kWideRowWidth / 8 + 8] = {};
  uint8_t held_[kWideRowWidth / 8 + 8] = {};
};

}  // namespace

const char* InputDocumentTypeName(TFaxInputDocumentType type) {
  static const char* const kNames[] = {"idNone", "idText", "idTextEx", "idTiff", "idPcx",
                                       "idDcx",  "idBmp",  "idBitmap", "idUser"};
  return kNames[static_cast<int>(type)];
}

TFxCustomFaxConverter::~TFxCustomFaxConverter() = default;

void TFxCustomFaxConverter::SetOptions(TFaxCvtOptionsSet options) {
  if ((options & coYieldOften) && !(options & coYield)) options |= coYield;
  options_ = options;
}

void TFxCustomFaxConverter::SetDocumentFile(const std::string& name) {
  if (name == documentFile_) return;
  documentFile_ = name;
  if (!name.empty() && !Loading()) outFileName_ = ChangeExtension(name, "OVX");
}

void TFxCustomFaxConverter::DoStatus(bool starting, bool ending, int pages, int lines, int bytes, int bytesTotal,
                                     bool& abort) {
  abort = false;
  if (OnStatus) OnStatus(*this, starting, ending, pages, lines, bytes, bytesTotal, abort);
}

void TFxCustomFaxConverter::DoOpenUserFile(const std::string& fileName) {
  if (OnOpenUserFile) OnOpenUserFile(*this, fileName);
}

void TFxCustomFaxConverter::DoCloseUserFile() {
  if (OnCloseUserFile) OnCloseUserFile(*this);
}

void TFxCustomFaxConverter::MakeEngine() {
  engine_.reset();
  switch (inputDocumentType_) {
    case TFaxInputDocumentType::idText: engine_ = CreateTextReader(); break;
    case TFaxInputDocumentType::idTextEx: engine_ = CreateFontTextReader(); break;
    case TFaxInputDocumentType::idTiff: engine_ = CreateTiffReader(); break;
    case TFaxInputDocumentType::idPcx: engine_ = CreatePcxReader(); break;
    case TFaxInputDocumentType::idDcx: engine_ = CreateDcxReader(); break;
    case TFaxInputDocumentType::idBmp: engine_ = CreateBmpFileReader(); break;
    case TFaxInputDocumentType::idBitmap: engine_ = CreateBitmapReader(); break;
    case TFaxInputDocumentType::idUser:
    case TFaxInputDocumentType::idNone: {
      auto open = [this](TFaxConverterData&, const std::string& name) {
        try {
          DoOpenUserFile(name);
          return 0;
        } catch (...) {
          return CodeOf(std::current_exception());
        }
      };
      auto read = [this](TFaxConverterData&, uint8_t* raster, int& length, bool& endOfPage, bool& morePages) {
        if (!OnReadUserLine) {
          endOfPage = true;
          morePages = false;
          return 0;
        }
        try {
          OnReadUserLine(*this, raster, length, endOfPage, morePages);
          return 0;
        } catch (...) {
          return CodeOf(std::current_exception());
        }
      };
      auto close = [this](TFaxConverterData&) {
        try {
          DoCloseUserFile();
        } catch (...) {  // the conversion's own result stands
        }
      };
      engine_ = CreateConverterState(nullptr, read, open, close, defUserExtension_);
      break;
    }
  }
  TFaxConverterData& e = *engine_;
  SetConverterOwner(e, this);
  e.OptionBits = options_;
  SetConverterMargins(e, int32_t(leftMargin_), int32_t(topMargin_));
  const bool fine = resolution_ == TFaxResolution::frHigh;
  SetConverterFine(e, fine);
  SetConverterWidth(e, width_ == TFaxWidth::fwWide ? 2 : 1);
  SetConverterStationID(e, stationId_);
  SetConverterStatusProc(e, [this](TFaxConverterData& s, int flag, int32_t done, int32_t total) {
    bool abort = false;
    DoStatus(flag == kStatusStart, flag == kStatusEnd, s.PageNo, s.RowNo, done, total, abort);
    return abort;
  });
  if (inputDocumentType_ == TFaxInputDocumentType::idText) {
    SetReaderTabWidth(e, int32_t(tabStop_));
    SetReaderPageLines(e, int32_t(linesPerPage_));
    const int bytesPerChar = fontType_ == TFaxFont::ffStandard ? kStandardFontBytes : kSmallFontBytes;
    RaiseForErrorCode(this, LoadFaxFont(e, fontFile_, bytesPerChar, fine));
  } else if (inputDocumentType_ == TFaxInputDocumentType::idTextEx) {
    SetReaderTabWidth(e, int32_t(tabStop_));
    SetReaderPageLines(e, int32_t(linesPerPage_));
    RaiseForErrorCode(this, SetReaderFont(e, enhFont_, fine));
  }
}

void TFxCustomFaxConverter::ConvertToFile() {
  if (inputDocumentType_ == TFaxInputDocumentType::idNone || inputDocumentType_ == TFaxInputDocumentType::idBitmap)
    throw std::runtime_error("Convert to File: Invalid Document type: " + documentFile_ + " " +
                             InputDocumentTypeName(inputDocumentType_));
  MakeEngine();
  RaiseForErrorCode(this, ConvertFaxFile(*engine_, documentFile_, outFileName_));
}

void TFxCustomFaxConverter::ConvertBitmapToFile(TBitmapRef bitmap) {
  const TFaxInputDocumentType saved = inputDocumentType_;
  struct Restore {
    TFxCustomFaxConverter& c;
    TFaxInputDocumentType type;
    ~Restore() {
      c.inputDocumentType_ = type;
      c.engine_.reset();
    }
  } restore{*this, saved};
  inputDocumentType_ = TFaxInputDocumentType::idBitmap;
  MakeEngine();
  engine_->SourceBitmap = bitmap;
  RaiseForErrorCode(this, SelectBitmap(*engine_, std::monostate{}));
  RaiseForErrorCode(this, ConvertFaxFile(*engine_, documentFile_, outFileName_));
}

void TFxCustomFaxConverter::ReencodeOvxResolution(const std::string& fileName, TFaxResolution resolution) {
  struct Restore {
    TFxCustomFaxConverter& c;
    TFaxResolution resolution;
    TFaxInputDocumentType type;
    ~Restore() {
      c.resolution_ = resolution;
      c.inputDocumentType_ = type;
      c.engine_.reset();
    }
  } restore{*this, resolution_, inputDocumentType_};

  struct stat original {};
  if (::stat(fileName.c_str(), &original) != 0) RaiseForErrorCode(this, -errno);
  std::string folder = std::filesystem::path(fileName).parent_path().string();
  if (folder.empty()) folder.push_back('.');

  OvxInputFile in;
  RaiseForErrorCode(this, in.Open(fileName));
  TOvxPageHeader first{};
  int64_t dataOffset = 0;
  RaiseForErrorCode(this, in.LocatePage(1, first, dataOffset));
  const bool firstFine = first.PageFlags & pfFine;
  const int pageBytes = (first.PageFlags & pfWide ? kWideRowWidth : kNarrowRowWidth) / 8;
  // Halved fine pages have the rows of normal resolution and say so.
  resolution_ = firstFine ? TFaxResolution::frNormal : resolution;
  const int count = in.Header().PageCount;
  if (count == 0) return;  // nothing to rewrite

  inputDocumentType_ = TFaxInputDocumentType::idBitmap;
  MakeEngine();
  TFaxConverterData& e = *engine_;
  PlaceBitmapImage(e, pageBytes * 8);
  const bool yieldOften = (e.OptionBits & coYield) && (e.OptionBits & coYieldOften);
  const std::function<int()> status = [&] {
    if (yieldOften && e.RowNo % 16 == 0 && PumpOneMessage() == kPumpedQuit) return ecGotQuitMsg;
    if (!OnStatus) return 0;
    bool abort = false;
    DoStatus(false, false, e.PageNo, e.RowNo, e.InputDone, e.InputTotal, abort);
    return abort ? ecConvertAbort : 0;
  };
  PageRewriter rewriter(e, pageBytes, firstFine, status);

  std::unique_ptr<TUnpackerData> decoder;
  bool normalPage = false;
  RaiseForErrorCode(this, CreateUnpackerState(decoder, this, [&](TUnpackerData&, int flags, const uint8_t* row,
                                                                  int length, int) {
    return flags == kRowData ? rewriter.Add(row, length, 1, normalPage) : 0;
  }));
  decoder->RowRunSink = [&](TUnpackerData&, const uint8_t* row, int length, int rows, int) {
    return rewriter.Add(row, length, rows, normalPage);
  };
  decoder->OptionBits = 0;  // rows come once; doubling is the rewriter's

  TempFiles made;
  const std::string target = made.Make(this, folder, "tpsovx-");
  int rc = e.OutputFile.WriteOvxHeader(target);
  bool abort = false;
  if (OnStatus && rc == 0) {
    DoStatus(true, false, 0, 0, 0, 0, abort);
    if (abort) rc = ecConvertAbort;
  }
  for (int page = 1; page <= count && rc == 0; ++page) {
    TOvxPageHeader header{};
    if ((rc = in.LocatePage(page, header, dataOffset)) != 0) break;
    normalPage = !(header.PageFlags & pfFine);
    e.PageNo = page;
    e.RowNo = 0;
    e.InputTotal = int32_t(std::min<uint32_t>(header.ImgLength, INT32_MAX));
    if ((rc = rewriter.StartPage()) != 0) break;
    if ((rc = DecodeOvxPage(*decoder, in, fileName, page)) != 0) break;
    e.InputDone = decoder->BytesUnpacked;
    if ((rc = rewriter.EndPage()) != 0) break;
    if ((e.OptionBits & coYield) && PumpOneMessage() == kPumpedQuit) rc = ecGotQuitMsg;
  }
  if (OnStatus) DoStatus(false, true, e.PageNo, e.RowNo, e.InputDone, e.InputTotal, abort);
  if (rc == 0) rc = e.OutputFile.CloseOvxOutput(e.StationID);
  if (rc != 0) e.OutputFile.Discard();
  RaiseForErrorCode(this, rc);
  RaiseForErrorCode(this, SyncWithMode(target, original.st_mode));
  if (::rename(target.c_str(), fileName.c_str()) != 0) RaiseForErrorCode(this, -errno);
  made.KeepLast();
  SyncFolder(folder);
}

}  // namespace ov::faxengine
