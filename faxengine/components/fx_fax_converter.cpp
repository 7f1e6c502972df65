// The converter component and the resolution rewrite.
//
// The rewrite unpacks each page to a bitmap, converts it into a page file of
// its own, joins the page files into a new file beside the original, flushes
// that to disk and renames it over the original. All its files are made by
// MakeUniqueFile (unique names, created exclusively, mode 0600 until the result
// takes the original's mode), so concurrent rewrites never meet, no file of
// another name is touched, and every temporary file is removed on every
// path.
#include "faxengine/components/fx_fax_converter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "faxengine/base/fx_errors.h"
#include "faxengine/components/fx_fax_unpacker.h"
#include "faxengine/base/fx_utils.h"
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
    ~Restore() { c.resolution_ = resolution; }
  } restore{*this, resolution_};

  struct stat original {};
  if (::stat(fileName.c_str(), &original) != 0) RaiseForErrorCode(this, -errno);
  std::string folder = std::filesystem::path(fileName).parent_path().string();
  if (folder.empty()) folder.push_back('.');

  TempFiles pages;
  {
    TFxFaxUnpacker unpacker;
    unpacker.SetInFileName(fileName);
    const bool firstFine = unpacker.IsFineResolution();
    unpacker.SetScaling(true);
    unpacker.SetVertDiv(firstFine ? 2 : 1);
    // Halved fine pages have the rows of normal resolution and say so.
    resolution_ = firstFine ? TFaxResolution::frNormal : resolution;
    const int count = unpacker.GetPageCount();
    for (int page = 1; page <= count; ++page) {
      std::unique_ptr<MonoBitmap> bitmap = unpacker.UnpackPageToBitmap(page);
      char prefix[32];
      std::snprintf(prefix, sizeof prefix, "tpsovx%02X-", page);
      outFileName_ = pages.Make(this, folder, prefix);
      ConvertBitmapToFile(static_cast<const MonoBitmap*>(bitmap.get()));
    }
  }
  if (pages.Names().empty()) return;  // nothing to rewrite

  TempFiles joined;
  const std::string target = joined.Make(this, folder, "tpsovx-");
  RaiseForErrorCode(this, JoinOvxFiles(pages.Names(), target));
  RaiseForErrorCode(this, SyncWithMode(target, original.st_mode));
  if (::rename(target.c_str(), fileName.c_str()) != 0) RaiseForErrorCode(this, -errno);
  joined.KeepLast();
  SyncFolder(folder);
}

}  // namespace ov::faxengine
