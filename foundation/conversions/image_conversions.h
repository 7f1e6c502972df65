// Image, fax file and zip conversions of the shared procedures: OVX, TIFF
// and PDF into each other, page counts, splitting and joining multi-page
// TIFFs, fitting to the fax width, and the blob backups.
//
// The routines keep no state and may run in several threads at once; each
// call has its own error text. Damaged files give the routine's failure, not
// a crash and not a half-written target. The zip routines are in zip_files.h.
#pragma once

#include <string>

#include "foundation/texts/definitions.h"
#include "platform/date_time.h"

namespace ov::foundation {

// OVX to a 200 dpi TIFF in a private temporary folder (removed on every
// path), then ConvertTiffToPdf; the error is that of the failing step.
bool ConvertOvxToPdf(const std::string& ovxFile, const std::string& pdfFile, std::string& error);
// Every TIFF page as one US Letter page (612 x 792 points) of a new PDF, its
// image one bit deep and CCITT G4 coded. False with "Expected PDF Output
// File: %s does not exist" when no PDF was made.
bool ConvertTiffToPdf(const std::string& tiffFile, const std::string& pdfFile, std::string& error);
// The PDF a print sends: every TIFF page on one upright sheet of the paper
// size (DMPAPER_LETTER, DMPAPER_A4 or DMPAPER_LEGAL; any other is letter),
// the image fitted by its resolutions and centred. Errors as above.
bool ConvertTiffToPrintPdf(const std::string& tiffFile, const std::string& pdfFile, int paperSize, std::string& error);
bool ConvertToOvx(const std::string& tiffFile, const std::string& ovxFile);
bool ConvertToOvxWithError(const std::string& tiffFile, const std::string& ovxFile, std::string& error);
// The first image of each listed TIFF file, in list order, as the pages of a
// new TIFF, which is then made monochrome. True when the TIFF exists.
bool JoinImagesToTiff(const StringList& fileList, const std::string& tiffFile, std::string& error);
// JoinImagesToTiff into the name with ".tif", then to the name with ".ovx";
// the TIFF stays.
bool ImagesToOvx(const StringList& fileList, const std::string& file);
// Each page into "<folder>/<name>_page_<i>_of_<n><ext>" beside the file, the
// names written added to pageList. False for no pages or a page that fails.
bool SplitMultiPageFile(const std::string& file, StringList& pageList);
// The source's pages in front of the target's. True when the target exists.
bool PrependTiffPages(const std::string& sourceTiff, const std::string& targetTiff);
// Every page at 204 x 196 dpi, saved in place.
void SetFaxDpi(const std::string& file);
// 204 x 196 dpi on every page of the source, then its first page, resampled
// (nearest pixel) to 1728 pixels wide when it is not, saved to the target
// (which may be the source). False when it cannot be read or written.
bool FitToFaxWidth(const std::string& source, const std::string& target);
void EnsureMonochromeTiff(const std::string& file);
// Re-encodes the OVX file at fine resolution in place.
bool AdjustOvxResolution(const std::string& ovxFile);
bool IsOvxHighResolution(const std::string& ovxFile);
// Pages of a TIFF; 0 when it is missing or cannot be read.
int GetImagePageCount(const std::string& file);
// OVX pages when the name ends in ".ovx" (case ignored) and the file exists; else 0.
int GetOvxPageCount(const std::string& file);
// The zip backup of a blob column's file (TBlobFileManager) in the data
// folder for that fax date and time; every error is swallowed.
void BackupBlob(const std::string& blobKind, const std::string& file, platform::TDateTime timestamp);

}  // namespace ov::foundation
