// The built-in PDF converter: poppler renders each page, libtiff writes them
// as one multi-page 1-bit TIFF (CCITT Group 4). It is the entry that the
// common procedures' start-up sets for ConvertPdfToTiff.
#pragma once

#include <string>

namespace ov::foundation {

// Renders the pages of `pdf` from `firstPage` (0 based), at most `maxPages`
// of them, at `dpi` and writes them to `tiff` (both names UTF-8): a mid-grey
// threshold makes each pixel black or white. The file appears only when every
// page was written (a temporary file beside it is renamed). Returns the
// number of pages, or 0 when the PDF cannot be opened, is locked by a
// password other than `password`, has no page in the range, or a page fails.
int RenderPdfToTiff(const std::string& pdf, const std::string& password, const std::string& tiff, int firstPage,
                    int maxPages, int dpi);

}  // namespace ov::foundation
