// The fax image manager: the one place where fax pages change format between
// OVX (the fax engine's files) and TIFF, with the TIFF fixes those
// conversions need (monochrome, fax width, compression, page counts).
//
// Every operation is a class operation on files and keeps no state; each call
// that can fail gives its own error text, so conversions in several threads
// at once on different files are safe. Work files are made under fresh GUID
// names in the target's folder and deleted at the end; a target is written
// whole (a temporary file renamed over it) or not at all. Every routine reads
// outside files: sizes are checked before anything is allocated.
#pragma once

#include <string>

namespace ov::foundation {

class TOVXManager {
 public:
  // Every page of the TIFF through the fax converter (fine resolution, centred,
  // at most 1728 pixels wide: wider or narrower pages are resampled to it
  // first), the page files joined into `ovxFile`; with `rotate` each page is
  // turned by 90 degrees first. The source file is not changed. True when the
  // OVX file exists afterwards; else `error` says why.
  static bool ConvertTifToOvx(const std::string& tiffFile, const std::string& ovxFile, bool rotate,
                              std::string& error);
  // Every OVX page unpacked (normal pages with their rows doubled), widened to
  // at least 1728 pixels, as one page of an LZW TIFF at 200 x 200 dpi.
  static bool ConvertOvxToTif(const std::string& ovxFile, const std::string& tiffFile, std::string& error);
  static bool DoConvertOvxToTif(const std::string& ovxFile, const std::string& tiffFile, std::string& error);
  // Pages of the OVX file; 0 when it is missing or unreadable.
  static int OvxPageCount(const std::string& ovxFile);
  // Makes every page one bit per pixel (error diffusion) unless the first
  // page has the tags 258 and 277 and both are 1. Errors leave the file as it was.
  static void MakeMonochrome(const std::string& file);
  // When the first page is not 1728 pixels wide, resamples every page to that
  // width (height in proportion) and cuts off black borders. False, and the
  // error posted to the hub, when that fails.
  static bool ResizeImage(const std::string& file);
  // Saves the file again with LZW for 5, PackBits for 32773, else
  // uncompressed. Raises std::runtime_error when the file cannot be read or written.
  static void RecompressTiff(const std::string& file, int tiffCompression);
  // When the first page's TIFF compression differs from `compression`, gives
  // every page that compression and saves the file. Raises
  // std::runtime_error when the file cannot be loaded; later errors are swallowed.
  static void ConvertImageType(const std::string& file, int compression);
  // Tag 259 of the first page; -1 when it is absent or the file unreadable.
  static int TiffCompressionOf(const std::string& file);
};

// Documents that the online services deliver.
class TOVXMaker {
 public:
  // A TIFF through ConvertToOvxWithError; a PDF first into a TIFF of the same
  // name with ".tif" (ConvertPdfToTiff) and then the same; any other type
  // fails with "Invalid File Type".
  static bool MakeOvx(const std::string& documentFile, const std::string& ovxFile, std::string& error);
};

}  // namespace ov::foundation
