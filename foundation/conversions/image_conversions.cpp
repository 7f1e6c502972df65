/*
 * Converts fax documents between TIFF, OVX and PDF, and splits, joins and rescales TIFF files.
 * Both TIFF to PDF entry points run through TiffToPdf, which reads one page at a time, makes it
 * 1-bit with 1 = black and places it in a libharu document. OVX work is handed to TOVXManager and
 * the fax engine; ConvertOvxToPdf chains the two through a temporary TIFF. Results come back as a
 * flag or a count, with an error text where the signature has one.
 */
#include "foundation/conversions/image_conversions.h"

#include <hpdf.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "faxengine/components/fx_fax_converter.h"
#include "faxengine/components/fx_fax_unpacker.h"
#include "foundation/conversions/blob_file_manager.h"
#include "foundation/conversions/ovx_manager.h"
#include "foundation/conversions/printer_paper.h"
#include "foundation/conversions/tiff_pages.h"
#include "foundation/conversions/tiff_raster.h"
#include "foundation/settings/modem_settings.h"
#include "foundation/utils/path_utils.h"
#include "platform/file_io.h"
#include "platform/text.h"

namespace ov::foundation {
namespace {

// In points of 1/72 inch: 612 / 72 = 8.5 and 792 / 72 = 11 inches.
constexpr float kLetterWidth = 612, kLetterHeight = 792;
// A page scaled to the fax width with more rows than a normal-resolution
// page of the longest paper (legal, 14 inches at 98 rows per inch) holds
// is a fine-resolution page.
constexpr uint32_t kNormalPageRows = 14 * 98;

// A 1-bit page with 1 = black, as the PDF image takes it.
bool BlackIsOnePage(TiffPage& page) {
  if (IsMonoPage(page) && page.Photometric == PHOTOMETRIC_MINISWHITE) return true;
  if (IsMonoPage(page) && page.Photometric == PHOTOMETRIC_MINISBLACK) {
    // Bits and photometric must change together, or the page would read as its own negative: 0xF0
    // with 1 = white becomes 0x0F with 1 = black.
    for (uint8_t& b : page.Pixels) b = static_cast<uint8_t>(~b);
    page.Photometric = PHOTOMETRIC_MINISWHITE;
    return true;
  }
  // Grey and colour pages, and 1-bit pages of another photometric, go through grey values and
  // dithering. False ends the page loop of TiffToPdf and so fails the whole PDF.
  std::vector<uint8_t> grey;
  if (!PageGrey(page, grey)) return false;
  page = DitheredPage(page, grey);
  return true;
}

// Keeps the first libharu error of one document. It is handed to HPDF_New by address, so it must
// outlive the document.
struct HpdfErrors {
  HPDF_STATUS code = HPDF_OK;
};
// Returning from the handler lets the failing libharu call return as well, so the page loop has to
// look at the code itself. Later errors are often consequences of the first and do not overwrite
// it.
void HPDF_STDCALL OnHpdfError(HPDF_STATUS error, HPDF_STATUS, void* user) {
  auto* errors = static_cast<HpdfErrors*>(user);
  if (errors->code == HPDF_OK) errors->code = error;
}

}  // namespace

namespace {

// The sheet of a print: its size in points; the image is fitted onto it.
struct PrintSheet {
  float Width = 0;
  float Height = 0;
};

// Without a sheet the image is stretched over a whole letter page, upright or turned; with one it
// keeps its proportions. The PDF counts as made only when all pages of the TIFF are in it, and
// each failure gives the same text.
bool TiffToPdf(const std::string& tiffFile, const std::string& pdfFile, const PrintSheet* sheet, std::string& error) {
  error.clear();
  const std::string missing = "Expected PDF Output File: " + pdfFile + " does not exist";
  TiffPageReader reader;
  if (!reader.Open(tiffFile) || reader.PageCount() <= 0) {
    error = missing;
    return false;
  }
  // Written into a temporary file beside the target and renamed, so a
  // failure leaves no partial PDF.
  // The name is Windows-1252; the file system has it in UTF-8.
  const std::string nativePdf = platform::Cp1252ToUtf8(pdfFile);
  // mkstemp replaces the six X in place, so temp holds the real name afterwards. Being in the
  // target's folder keeps the later rename within one file system.
  std::string temp = nativePdf + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    error = missing;
    return false;
  }
  ::fchmod(fd, static_cast<mode_t>(platform::NewFileMode()));
  ::close(fd);
  HpdfErrors errors;
  HPDF_Doc pdf = HPDF_New(OnHpdfError, &errors);
  if (pdf == nullptr) {
    ::unlink(temp.c_str());
    error = missing;
    return false;
  }
  HPDF_SetCompressionMode(pdf, HPDF_COMP_IMAGE);  // 1-bit images are CCITT G4 coded only so
  // The expected number of pages; the loop also ends on a damaged page, and only the comparison
  // with this count tells that from the normal end.
  const int count = reader.PageCount();
  int added = 0;
  TiffPage page;
  while (errors.code == HPDF_OK && reader.Next(page)) {
    if (!BlackIsOnePage(page)) break;
    HPDF_Page pdfPage = HPDF_AddPage(pdf);
    if (pdfPage == nullptr) break;
    // A landscape page goes onto a turned letter page, not stretched onto an upright one.
    const bool known = page.XResolution > 0 && page.YResolution > 0;
    // Compares the sizes in inches, Width / XResolution against Height / YResolution, multiplied
    // out. A fax page of 1728 x 1100 pixels at 204 x 98 dpi gives 169,344 against 224,400 and is
    // upright, although it has more columns than rows.
    const bool landscape = static_cast<double>(page.Width) * (known ? page.YResolution : 1.0f) >
                           static_cast<double>(page.Height) * (known ? page.XResolution : 1.0f);
    float pageWidth = landscape ? kLetterHeight : kLetterWidth;
    float pageHeight = landscape ? kLetterWidth : kLetterHeight;
    // Where the image goes: the whole page, or fitted and centred on a sheet.
    float x = 0, y = 0, w = pageWidth, h = pageHeight;
    if (sheet != nullptr) {
      // The sheet replaces the turned page too: a landscape image is shrunk onto the upright
      // paper.
      pageWidth = sheet->Width;
      pageHeight = sheet->Height;
      // Unless both resolutions are known, 200 dpi is taken for both directions.
      const double inchesW = page.Width / (known ? double{page.XResolution} : 200.0);
      const double inchesH = page.Height / (known ? double{page.YResolution} : 200.0);
      // The smaller factor makes the image fit both ways. 1728 x 2200 pixels at 204 x 196 dpi are
      // 8.47 x 11.22 inches; on letter the factors are 72.25 and 70.56, so the image becomes about
      // 597.7 x 792 points with x near 7.2 and y = 0.
      const double scale = std::min(pageWidth / inchesW, pageHeight / inchesH);
      w = static_cast<float>(inchesW * scale);
      h = static_cast<float>(inchesH * scale);
      x = (pageWidth - w) / 2;
      y = (pageHeight - h) / 2;
    }
    HPDF_Page_SetWidth(pdfPage, pageWidth);
    HPDF_Page_SetHeight(pdfPage, pageHeight);
    // The page's 1 bits are black; libharu's flag for that is False (True
    // turns the image over, as poppler and qpdf's renderers show).
    HPDF_Image image = HPDF_Image_LoadRaw1BitImageFromMem(pdf, page.Pixels.data(), page.Width, page.Height,
                                                          static_cast<HPDF_UINT>(page.RowBytes()), HPDF_FALSE, HPDF_TRUE);
    // The page just added stays empty in the document, but added is now below count, so the file
    // is discarded.
    if (image == nullptr) break;
    HPDF_Page_DrawImage(pdfPage, image, x, y, w, h);
    ++added;
  }
  // The document is written out also after a failure: libharu frees an
  // image's coder state only when it was written.
  const bool saved = HPDF_SaveToFile(pdf, temp.c_str()) == HPDF_OK;
  // The rename comes last in the chain, so an existing PDF is replaced only by a complete one. The
  // error code is tested besides the count because a failed HPDF_Page_DrawImage still raises
  // added.
  const bool written = saved && added == count && errors.code == HPDF_OK && ::rename(temp.c_str(), nativePdf.c_str()) == 0;
  if (!written) ::unlink(temp.c_str());
  HPDF_Free(pdf);
  if (!written || !FileExists(pdfFile)) {
    error = missing;
    return false;
  }
  return true;
}

}  // namespace

bool ConvertTiffToPdf(const std::string& tiffFile, const std::string& pdfFile, std::string& error) {
  return TiffToPdf(tiffFile, pdfFile, nullptr, error);
}

bool ConvertTiffToPrintPdf(const std::string& tiffFile, const std::string& pdfFile, int paperSize, std::string& error) {
  // Letter unless one of the next two lines matches. A4 is 210 x 297 mm, or 8.27 x 11.69 inches
  // times 72; legal is 8.5 x 14 inches, and 14 * 72 = 1008.
  PrintSheet sheet{kLetterWidth, kLetterHeight};
  if (paperSize == DMPAPER_A4) sheet = {595.28f, 841.89f};
  if (paperSize == DMPAPER_LEGAL) sheet = {612, 1008};
  return TiffToPdf(tiffFile, pdfFile, &sheet, error);
}

bool ConvertOvxToPdf(const std::string& ovxFile, const std::string& pdfFile, std::string& error) {
  error.clear();
  // Must live until ConvertTiffToPdf has read the TIFF, as the folder goes away with this object.
  TPrivateTempFolder folder("ovx-pdf-");
  if (!folder.ok()) {
    error = "No temporary folder for " + ovxFile;
    return false;
  }
  // Only the bare name is used, so that the TIFF lands in the temporary folder: "/fax/in/a.ovx"
  // gives "a.tif" there.
  const size_t slash = ovxFile.rfind('/');
  const std::string tiff = folder.File(ChangeFileExt(slash == std::string::npos ? ovxFile : ovxFile.substr(slash + 1), ".tif"));
  if (!TOVXManager::ConvertOvxToTif(ovxFile, tiff, error)) return false;
  return ConvertTiffToPdf(tiff, pdfFile, error);
}

bool ConvertToOvx(const std::string& tiffFile, const std::string& ovxFile) {
  std::string error;
  return TOVXManager::ConvertTifToOvx(tiffFile, ovxFile, false, error);
}

bool ConvertToOvxWithError(const std::string& tiffFile, const std::string& ovxFile, std::string& error) {
  return TOVXManager::ConvertTifToOvx(tiffFile, ovxFile, false, error);
}

bool JoinImagesToTiff(const StringList& fileList, const std::string& tiffFile, std::string& error) {
  error.clear();
  // The writer takes the page count as 16 bits; 65,536 files would wrap to 0.
  if (fileList.empty() || fileList.size() > 0xFFFF) {
    error = "No images to join";
    return false;
  }
  TiffPageWriter writer;
  if (!writer.Open(tiffFile, static_cast<uint16_t>(fileList.size()))) {
    error = "Cannot write " + tiffFile;
    return false;
  }
  // The writer was opened for exactly one page per file, so an unreadable file fails the join and
  // is not skipped.
  for (const std::string& file : fileList) {
    TiffPageReader reader;
    TiffPage page;
    if (!reader.Open(file) || !reader.Next(page)) {
      error = "Cannot load " + file;
      return false;
    }
    if (!writer.Add(page)) {
      error = "Cannot write " + tiffFile;
      return false;
    }
  }
  if (!writer.Commit()) {
    error = "Cannot write " + tiffFile;
    return false;
  }
  // Works on the file by name, so it has to follow Commit.
  EnsureMonochromeTiff(tiffFile);
  return FileExists(tiffFile);
}

bool ImagesToOvx(const StringList& fileList, const std::string& file) {
  std::string error;
  const std::string tiff = ChangeFileExt(file, ".tif");
  if (!JoinImagesToTiff(fileList, tiff, error)) return false;
  return ConvertToOvxWithError(tiff, ChangeFileExt(file, ".ovx"), error);
}

// Appends to pageList without clearing it. When a page fails, the files written before it stay on
// disk and in the list.
bool SplitMultiPageFile(const std::string& file, StringList& pageList) {
  TiffPageReader reader;
  const int count = reader.Open(file) ? reader.PageCount() : 0;
  if (count <= 0) return false;
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : file.substr(0, slash);
  const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  // Searched in the bare name, so a dot in a folder name is not taken for an extension.
  // "/in/fax.tif" with 3 pages gives "/in/fax_page_1_of_3.tif" and so on.
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  TiffPage page;
  for (int i = 1; i <= count; ++i) {
    const std::string pageFile =
        folder + "/" + stem + "_page_" + std::to_string(i) + "_of_" + std::to_string(count) + ext;
    if (!reader.Next(page) || !WriteTiffPages(pageFile, {page})) return false;
    if (FileExists(pageFile)) pageList.push_back(pageFile);
  }
  return !pageList.empty();
}

bool PrependTiffPages(const std::string& sourceTiff, const std::string& targetTiff) {
  std::vector<TiffPage> source, target;
  // Both files are loaded completely before the target is rewritten, since it is input and output
  // at once. If either cannot be loaded, the target is left as it is and the result only says
  // whether it exists.
  if (!LoadTiffPages(sourceTiff, source) || !LoadTiffPages(targetTiff, target)) return FileExists(targetTiff);
  source.insert(source.end(), std::make_move_iterator(target.begin()), std::make_move_iterator(target.end()));
  ReplaceTiffPages(targetTiff, source);
  return FileExists(targetTiff);
}

void SetFaxDpi(const std::string& file) { SetPagesDpi(file, 204, 196, false); }

bool FitToFaxWidth(const std::string& source, const std::string& target) {
  // Changes the source file itself, and before it is read, so a page that already has the fax
  // width carries 204 x 196 into the target.
  SetPagesDpi(source, 204, 196, false);
  TiffPageReader reader;
  TiffPage page;
  if (!reader.Open(source) || !reader.Next(page)) return false;
  if (page.Width != kFaxPageWidth) {
    TiffPage out;
    if (!NearestResampledPage(page, kFaxPageWidth, out)) return false;
    page = std::move(out);
    // The fax resolution, not the source's scaled with its pixels.
    page.XResolution = 204;
    // Uses the height after resampling, with the limit 14 * 98 = 1372: 2200 rows give 196 dpi,
    // 1100 rows give 98.
    page.YResolution = page.Height > kNormalPageRows ? 196.0f : 98.0f;
  }
  // Only the first page is written back, so a multi-page file given as its own target ends up with
  // one page.
  if (source == target) return ReplaceTiffPages(target, {page});
  TiffPageWriter writer;
  return writer.Open(target, 1) && writer.Add(page) && writer.Commit();
}

void EnsureMonochromeTiff(const std::string& file) { TOVXManager::MakeMonochrome(file); }

bool AdjustOvxResolution(const std::string& ovxFile) {
  try {
    faxengine::TFxFaxConverter converter;
    converter.ReencodeOvxHighResolution(ovxFile);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// False also stands for a file on which the unpacker raised an error, not just for normal
// resolution.
bool IsOvxHighResolution(const std::string& ovxFile) {
  try {
    faxengine::TFxFaxUnpacker unpacker;
    unpacker.SetInFileName(ovxFile);
    return unpacker.IsFineResolution();
  } catch (const std::exception&) {
    return false;
  }
}

int GetImagePageCount(const std::string& file) {
  TiffPageReader reader;
  return reader.Open(file) ? reader.PageCount() : 0;
}

int GetOvxPageCount(const std::string& file) {
  // The length test must come first: for a shorter name size() - 4 would wrap around and substr
  // would throw.
  if (file.size() < 4 || !platform::SameTextCp1252(std::string_view(file).substr(file.size() - 4), ".ovx") ||
      !FileExists(file))
    return 0;
  return TOVXManager::OvxPageCount(file);
}

void BackupBlob(const std::string& blobKind, const std::string& file, platform::TDateTime timestamp) {
  try {
    TBlobFileManager manager;
    manager.BaseFolder = GetDataPath();
    manager.Enabled = true;
    manager.SetBlobType(blobKind);
    manager.Key = timestamp;
    // BackupFile reports through this text and the steps around it may throw; neither reaches the
    // caller.
    std::string error;
    manager.BackupFile(file, error);
  } catch (const std::exception&) {
    // a failed backup never stops the storing of the fax
  }
}

}  // namespace ov::foundation
