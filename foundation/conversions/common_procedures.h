// Common procedures of the job processing, the online services, the operator
// tools and the settings: texts of the fax session status codes, document
// types of file names, small text and file routines, processes, and the PDF
// to TIFF conversion.
//
// Routines of other units that belong here too: BoolToYesNo and the GUID
// texts (text_utils.h), the temporary folder and the trailing separator
// (path_utils.h), the TIFF page routines (tiff_pages.h) and the message box
// (operator_windows.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/texts/definitions.h"

namespace ov::foundation {

// The display text of a fax session status code (4801 to 4910); "Status %d
// Unknown" for any other.
std::string FaxStatusText(uint16_t code);

// The document type of a file name by its extension, an index into
// DocumentTypeNames; 0 when unknown or without extension.
int DocumentTypeOfFile(std::string_view fileName);

// The name cut before the first place where its extension occurs in it
// (without regard to case); a name without extension is returned whole.
std::string FileNameWithoutExt(std::string_view fileName);
std::string RemoveLineBreaks(std::string_view text);
// True when every character is 0 to 9; true for an empty text.
bool IsAllDigits(std::string_view text);
// The index of the first entry with which the text begins (without regard to
// case); -1 when none.
int IndexOfPrefix(const std::vector<std::string>& array, std::string_view text);
// Deletes every file; failures are ignored.
void DeleteListedFiles(const StringList& files);
void DeleteFiles(const std::vector<std::string>& files);

// True when a process runs whose program file name equals `executable`
// (without regard to case), whoever started it.
bool IsProcessRunning(std::string_view executable);
// Ends the first process (lowest pid) of that program file name that this
// server started itself; nothing when there is none. Never touches a process
// that another program or user started.
void KillProcessByName(std::string_view executable);

// ---- PDF to TIFF ----------------------------------------------------------------

// The PDF converter: renders the pages of `pdf` from `firstPage` (0 based),
// at most `maxPages` of them, at `dpi` into one multi-page 1-bit TIFF `tiff`
// (both names UTF-8); returns the number of pages written, 0 or less when it
// failed, in which case no TIFF was made.
using PdfToTiffEntry = int (*)(const std::string& pdf, const std::string& password, const std::string& tiff,
                               int firstPage, int maxPages, int dpi);

// The converter that the module's start-up sets (the built-in one, see
// pdf_to_tiff.h); null means there is none.
PdfToTiffEntry GetPdfConverter();
void SetPdfConverter(PdfToTiffEntry entry);

// Converts every page of the PDF (up to 1,000) into a multi-page fax TIFF at
// 200 dpi, turning its pages upright when the first is landscape. Up to three
// attempts, each after a wait of 6 ticks in which the calling thread's
// messages are served. False with the error text when no TIFF was made.
// Never raises.
bool ConvertPdfToTiff(std::string_view pdfFile, std::string_view tiffFile, std::string& error);

// The wait before each attempt, in milliseconds (6 ticks of 55 ms).
inline constexpr uint32_t kPdfAttemptWaitMs = 6 * 55;

}  // namespace ov::foundation
