// Printer paper size and TIFF compression: what the fax image printer and the
// file saver do around image files and printers.
//
// Paper sizes are the Windows DMPAPER numbers the settings and callers use;
// a printer's default paper is its CUPS queue's "media-default", mapped by
// one table. The image work is TOVXManager's; its errors reach the caller.
#pragma once

#include <string>
#include <string_view>

namespace ov::foundation {

inline constexpr int DMPAPER_LETTER = 1;
inline constexpr int DMPAPER_LEGAL = 5;
inline constexpr int DMPAPER_A4 = 9;

// The IPP media keyword of a paper size code; empty for a code not in the table.
std::string MediaOfPaperSize(int paperSize);
// The paper size code of an IPP media keyword (its size name, or the
// keyword's class and size part, case ignored); 0 when not in the table.
int PaperSizeOfMedia(std::string_view media);

// When the first page's TIFF compression differs from `compression` (a TIFF
// compression number), every page is set to it and the file saved again.
void SetTiffCompression(const std::string& imageFile, int compression);
// True when tag 259 of the first page is 5 (LZW).
bool IsLzwTiff(const std::string& imageFile);
// Saves the file again with PackBits (32773).
void RecompressTiffPackBits(const std::string& imageFile);
// The paper size code of the printer's default media; 1 (letter) when the
// printer or its settings cannot be read, or its media is not in the table.
int GetPrinterPaperSize(const std::string& printerName);
// Makes the code the printer's default paper size; nothing changes for a
// code outside the table, a missing printer or a refused request.
void SetPrinterPaperSize(const std::string& printerName, int paperSize);

}  // namespace ov::foundation
