/*
 * Converts TIFF files to OVX and back, and rewrites TIFF files in place. ConvertTifToOvx brings
 * each page to one bit and fax width, sends it through the fax converter as a work file of its own
 * and joins the results. The opposite direction feeds the unpacker's bitmaps straight into one
 * TIFF writer. The in-place changes share RewritePages, which commits only after the last page
 * succeeded. TOVXMaker chooses the route by document type and takes PDFs through a TIFF first.
 */
#include "foundation/conversions/ovx_manager.h"

#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <deque>
#include <exception>
#include <stdexcept>
#include <vector>

#include "faxengine/components/fx_fax_converter.h"
#include "faxengine/components/fx_fax_unpacker.h"
#include "faxengine/image/ovx_file.h"
#include "foundation/conversions/common_procedures.h"
#include "foundation/settings/global_state.h"
#include "foundation/utils/hub_posting.h"
#include "foundation/conversions/image_conversions.h"
#include "foundation/utils/path_utils.h"
#include "foundation/conversions/tiff_pages.h"
#include "foundation/conversions/tiff_raster.h"
#include "foundation/utils/text_utils.h"

namespace ov::foundation {
namespace {

// Shared by ToFaxWidth and ResizeImage, so that both cut borders alike.
constexpr int kBorderTolerance = 10;

// A bare name gives ".", so that adding "/" names the current folder; "/a.ovx" gives an empty
// text, which with "/" is the root.
std::string FolderOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

// Work files that are removed when the conversion ends, however it ends.
// Names handed out stay valid (a deque keeps its elements in place).
class WorkFiles {
 public:
  // Some names are gone by now because their file was renamed; unlink then fails without effect.
  ~WorkFiles() {
    for (const std::string& f : files_) ::unlink(f.c_str());
  }
  // Called before the file is made, so a partly written file is removed too.
  const std::string& Add(std::string name) { return files_.emplace_back(std::move(name)); }

 private:
  std::deque<std::string> files_;
};

// The page as the converter's TIFF reader takes it: one bit, min-is-white or
// min-is-black, uncompressed.
bool ToMonoPage(TiffPage& page) {
  if (IsMonoPage(page) && (page.Photometric == PHOTOMETRIC_MINISWHITE || page.Photometric == PHOTOMETRIC_MINISBLACK))
    return true;
  // Reached by pages of more than one bit and by 1-bit pages of another photometric.
  std::vector<uint8_t> grey;
  if (!PageGrey(page, grey)) return false;
  page = DitheredPage(page, grey);
  return true;
}

// Fax width: a page of another width is resampled to it and its black
// borders cut off.
bool ToFaxWidth(TiffPage& page) {
  if (page.Width == kFaxPageWidth) return true;
  // Resampled into a second page, so the given one is unchanged when this fails.
  TiffPage out;
  if (!ResampledPage(page, kFaxPageWidth, out)) return false;
  CropBlackBorders(out, kBorderTolerance);
  page = std::move(out);
  return true;
}

// Rewrites every page of the file through `change`; false, and the file
// unchanged, when a page cannot be read, changed or written.
template <typename Change>
bool RewritePages(const std::string& file, Change change) {
  // The reader is still on the old file while the writer collects the new pages, so this depends
  // on the writer leaving the file alone until Commit.
  TiffPageReader reader;
  if (!reader.Open(file)) return false;
  const int count = reader.PageCount();
  // The writer takes the count as 16 bits; a larger one would wrap.
  if (count <= 0 || count > 0xFFFF) return false;
  TiffPageWriter writer;
  if (!writer.Open(file, static_cast<uint16_t>(count))) return false;
  TiffPage page;
  int done = 0;
  while (reader.Next(page)) {
    if (!change(page) || !writer.Add(page)) return false;
    ++done;
  }
  // Next also returns false on a damaged page. If it stops after 3 of 5 pages, done differs from
  // count and the file keeps all its pages instead of being cut short.
  return done == count && writer.Commit();
}

// Anything but LZW and PackBits, a CCITT tag included, becomes uncompressed, which suits pages of
// any depth.
uint16_t CompressionOfTag(int tag) {
  if (tag == COMPRESSION_LZW) return COMPRESSION_LZW;
  if (tag == COMPRESSION_PACKBITS) return COMPRESSION_PACKBITS;
  return COMPRESSION_NONE;
}

// A compression a page of this depth can be written with.
bool SetCompression(TiffPage& page, uint16_t compression) {
  // The CCITT codings exist for 1-bit images only, and a libtiff build may lack a codec. Refusing
  // here makes RewritePages give up before it commits anything.
  const bool ccitt = compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTFAX3 ||
                     compression == COMPRESSION_CCITTFAX4 || compression == COMPRESSION_CCITTRLEW;
  if ((ccitt && !IsMonoPage(page)) || !TIFFIsCODECConfigured(compression)) return false;
  page.Compression = compression;
  return true;
}

// One page through the fax converter into `ovxFile`; false with the error.
bool ConvertPage(const std::string& pageFile, const std::string& ovxFile, std::string& error) {
  // Also catches a page file that could not be written, as ConvertTifToOvx does not look at the
  // result of WriteTiffPages.
  if (!FileExists(pageFile)) {
    error = "Fax Converter - File: " + pageFile + " does not exist";
    return false;
  }
  try {
    faxengine::TFxFaxConverter converter;
    converter.SetInputDocumentType(faxengine::TFaxInputDocumentType::idTiff);
    // ToFaxWidth has already given the page the full fax width, so no margins are added.
    converter.SetTopMargin(0);
    converter.SetLeftMargin(0);
    converter.SetResolution(faxengine::TFaxResolution::frHigh);
    converter.SetOptions(faxengine::coCenterImage | faxengine::coYield);
    converter.SetWidth(faxengine::TFaxWidth::fwNormal);
    converter.SetDocumentFile(pageFile);
    converter.SetOutFileName(ovxFile);
    converter.ConvertToFile();
  } catch (const std::exception& e) {
    error = std::string("ConvertToFile failed with ") + e.what();
    return false;
  }
  return true;
}

}  // namespace

// Works page by page and stops at the first failure; the work files are removed on each return by
// the destructor of WorkFiles, and the target is touched only by the last rename.
bool TOVXManager::ConvertTifToOvx(const std::string& tiffFile, const std::string& ovxFile, bool rotate,
                                  std::string& error) {
  error.clear();
  TiffPageReader reader;
  const int count = reader.Open(tiffFile) ? reader.PageCount() : 0;
  if (count <= 0) {
    error = "Zero Pages in Specified Tif File";
    return false;
  }
  // The work files lie in the target's folder because rename cannot move a file to another file
  // system.
  const std::string folder = FolderOf(ovxFile) + "/";
  // Keeps conversions that run at the same time in one folder from using the same names; page 2 is
  // "TIF", the GUID and "_2".
  const std::string guid = NewGuidString();
  WorkFiles work;
  std::vector<std::string> pageOvx;
  TiffPage page;
  for (int n = 1; n <= count; ++n) {
    if (!reader.Next(page)) {
      error = "Page " + std::to_string(n) + " of " + tiffFile + " cannot be read";
      return false;
    }
    // Has to precede the width check, as turning swaps the sides: a page of 2200 x 1728 pixels
    // becomes 1728 wide and needs no resampling.
    if (rotate) page = RotatedPage90(page);
    if (!ToMonoPage(page) || !ToFaxWidth(page)) {
      error = "Page " + std::to_string(n) + " of " + tiffFile + " cannot be converted";
      return false;
    }
    page.Compression = COMPRESSION_NONE;
    const std::string base = folder + "TIF" + guid + "_" + std::to_string(n);
    const std::string& pageFile = work.Add(base + ".tif");
    WriteTiffPages(pageFile, {page});
    const std::string& ovx = work.Add(base + ".ovx");
    if (!ConvertPage(pageFile, ovx, error)) return false;
    // Filled in page order, which is the order in which JoinOvxFiles gets them.
    pageOvx.push_back(ovx);
  }
  // The target appears whole or not at all.
  const std::string& temp = work.Add(folder + "TIF" + guid + ".ovx");
  // A single page needs no joining; its work file simply takes the temporary name.
  if (pageOvx.size() == 1) {
    if (::rename(pageOvx[0].c_str(), temp.c_str()) != 0) return false;
  } else if (faxengine::JoinOvxFiles(pageOvx, temp) != 0) {
    error = "Joining the pages of " + tiffFile + " failed";
    return false;
  }
  if (::rename(temp.c_str(), ovxFile.c_str()) != 0) {
    error = "Cannot write " + ovxFile;
    return false;
  }
  return FileExists(ovxFile);
}

// Leaves out pages that the unpacker reports as damaged and writes the others. The error text can
// therefore be filled although the result is true.
bool TOVXManager::DoConvertOvxToTif(const std::string& ovxFile, const std::string& tiffFile, std::string& error) {
  error.clear();
  if (!FileExists(ovxFile)) {
    error = "OVXFile: " + ovxFile + " does not exist";
    return false;
  }
  faxengine::TFxFaxUnpacker unpacker;
  unpacker.SetOptions(0);
  unpacker.SetAutoScaleMode(faxengine::TAutoScaleMode::asDoubleHeight);
  unpacker.SetInFileName(ovxFile);
  const int count = unpacker.GetPageCount();
  if (count <= 0) {
    error = "No pages in Ovx file";
    return false;
  }
  TiffPageWriter writer;
  if (!writer.Open(tiffFile, static_cast<uint16_t>(count))) {
    error = "Cannot write " + tiffFile;
    return false;
  }
  // written means that at least one page reached the writer; failed means that the whole
  // conversion is given up, even if pages were added before.
  bool written = false, failed = false;
  try {
    unpacker.UnpackPages([&](int, std::unique_ptr<faxengine::MonoBitmap> bitmap, const std::exception* pageError) {
      if (pageError) {
        error = pageError->what();  // the page is left out
        return true;
      }
      if (bitmap == nullptr || bitmap->Height <= 0) {
        // Unlike a page error, an empty bitmap ends the conversion. The unlink also removes a file
        // that already had the target's name.
        error = "Convert File Failed Bitmap Size Zero";
        ::unlink(tiffFile.c_str());
        failed = true;
        return false;
      }
      TiffPage page = PageOfWhiteOnes(*bitmap, kFaxPageWidth);
      page.XResolution = page.YResolution = 200;
      page.ResolutionUnit = RESUNIT_INCH;
      page.Compression = COMPRESSION_LZW;
      if (!writer.Add(page)) {
        error = "Cannot write " + tiffFile;
        failed = true;
        return false;
      }
      written = true;
      return true;
    });
  } catch (const std::exception& e) {
    error = e.what();  // no first page: nothing is written
  }
  // Returns before Commit, so pages already added are not committed.
  if (failed) return false;
  if (!written || !writer.Commit()) {
    // The text of a page error or exception says more than the general one, so it is kept.
    if (error.empty()) error = "Cannot write " + tiffFile;
    return false;
  }
  return FileExists(tiffFile);
}

bool TOVXManager::ConvertOvxToTif(const std::string& ovxFile, const std::string& tiffFile, std::string& error) {
  return DoConvertOvxToTif(ovxFile, tiffFile, error);
}

// 0 stands for a missing file as well as for one on which the unpacker throws.
int TOVXManager::OvxPageCount(const std::string& ovxFile) {
  if (!FileExists(ovxFile)) return 0;
  try {
    faxengine::TFxFaxUnpacker unpacker;
    unpacker.SetInFileName(ovxFile);
    return unpacker.GetPageCount();
  } catch (const std::exception&) {
    return 0;
  }
}

void TOVXManager::MakeMonochrome(const std::string& file) {
  uint16_t bits = 0, samples = 0;
  // Only the first page's tags are looked at: a file that starts with a 1-bit page is left alone
  // whatever follows. With 8 bits or 3 samples, or when a tag cannot be read, all pages are
  // rewritten.
  if (FirstPageTag(file, TIFFTAG_BITSPERSAMPLE, bits) && FirstPageTag(file, TIFFTAG_SAMPLESPERPIXEL, samples) &&
      bits == 1 && samples == 1)
    return;
  // The result is dropped; after a failure the file is still there in its old depth.
  RewritePages(file, [](TiffPage& page) {
    std::vector<uint8_t> grey;
    if (!PageGrey(page, grey)) return false;
    page = DitheredPage(page, grey);
    return true;
  });
}

bool TOVXManager::ResizeImage(const std::string& file) {
  TiffPageReader reader;
  TiffPage first;
  bool ok = reader.Open(file) && reader.Next(first);
  // The first page decides for the file. If its width differs, each page is resampled and cropped,
  // even one that already has the fax width, which ToFaxWidth would pass through.
  if (ok && first.Width != kFaxPageWidth) {
    ok = RewritePages(file, [](TiffPage& page) {
      TiffPage out;
      if (!ResampledPage(page, kFaxPageWidth, out)) return false;
      CropBlackBorders(out, kBorderTolerance);
      page = std::move(out);
      return true;
    });
  }
  // Covers an unreadable file as well as a failed rewrite; the caller also gets false.
  if (!ok) PostErrorLog(GetHubWindow(), "OVX Manager", "OVXMan", "TOVXManager.ResizeImage", file + " cannot be resized");
  return ok;
}

// Throws when the rewrite fails, where ConvertImageType stays silent. The tag goes through
// CompressionOfTag first, so an unsupported one means uncompressed here, not an error.
void TOVXManager::RecompressTiff(const std::string& file, int tiffCompression) {
  const uint16_t compression = CompressionOfTag(tiffCompression);
  if (!RewritePages(file, [compression](TiffPage& page) { return SetCompression(page, compression); }))
    throw std::runtime_error("Cannot recompress " + file);
}

void TOVXManager::ConvertImageType(const std::string& file, int compression) {
  TiffPageReader reader;
  TiffPage first;
  if (!reader.Open(file) || !reader.Next(first)) throw std::runtime_error("Cannot load " + file);
  // Does nothing when the first page already has this compression or the value does not fit the
  // 16-bit tag.
  if (first.Compression == compression || compression < 0 || compression > 0xFFFF) return;
  const auto wanted = static_cast<uint16_t>(compression);
  // The tag is used as given. Asking for CCITT G4 on an 8-bit page makes SetCompression refuse,
  // and the file stays as it was without a report.
  RewritePages(file, [wanted](TiffPage& page) { return SetCompression(page, wanted); });
}

// -1 lies outside the 16-bit tag values, so it cannot be mistaken for a compression.
int TOVXManager::TiffCompressionOf(const std::string& file) {
  uint16_t value = 0;
  return FirstPageTag(file, TIFFTAG_COMPRESSION, value) ? value : -1;
}

bool TOVXMaker::MakeOvx(const std::string& documentFile, const std::string& ovxFile, std::string& error) {
  error.clear();
  // The numbers are indexes into DocumentTypeNames, so they have to follow any change in its
  // order. Type 2 is converted as a TIFF, type 7 as a PDF; the rest, including 0 for an unknown
  // extension, is refused.
  switch (DocumentTypeOfFile(documentFile)) {
    case 2:
      return ConvertToOvxWithError(documentFile, ovxFile, error);
    case 7: {
      // Made beside the document and not deleted here: "letter.pdf" leaves "letter.tif" in the
      // same folder.
      const std::string tiff = ChangeFileExt(documentFile, ".tif");
      if (!ConvertPdfToTiff(documentFile, tiff, error)) return false;
      return ConvertToOvxWithError(tiff, ovxFile, error);
    }
    default:
      error = "Invalid File Type";
      return false;
  }
}

}  // namespace ov::foundation
