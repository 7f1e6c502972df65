/*
 * Translates between paper size numbers, IPP media keywords and printer defaults through one
 * table, and passes the TIFF compression calls on to TOVXManager. Reading a printer goes from its
 * default media through PaperSizeOfMedia to a code; setting one goes back through
 * MediaOfPaperSize. A lookup that misses gives 0 or an empty string, which the printer functions
 * turn into letter or into no change.
 */
#include "foundation/conversions/printer_paper.h"

#include <array>

#include "foundation/conversions/ovx_manager.h"
#include "platform/printing.h"
#include "platform/text.h"

namespace ov::foundation {
namespace {

struct PaperSize {
  int code;                 // DMPAPER number
  std::string_view media;   // PWG 5101.1 keyword: class_size-name_dimensions
  std::string_view legacy;  // the short name older queues and PPDs use
};
// Sizes that share one keyword (letter small, ledger) read back as the first.
constexpr std::array<PaperSize, 15> kPaperSizes{{
    {1, "na_letter_8.5x11in", "Letter"},
    {3, "na_ledger_11x17in", "Tabloid"},
    {5, "na_legal_8.5x14in", "Legal"},
    {6, "na_invoice_5.5x8.5in", "Statement"},
    {7, "na_executive_7.25x10.5in", "Executive"},
    {8, "iso_a3_297x420mm", "A3"},
    {9, "iso_a4_210x297mm", "A4"},
    {11, "iso_a5_148x210mm", "A5"},
    {12, "jis_b4_257x364mm", "B4"},
    {13, "jis_b5_182x257mm", "B5"},
    {14, "na_foolscap_8.5x13in", "Folio"},
    {20, "na_number-10_4.125x9.5in", "Env10"},
    {27, "iso_dl_110x220mm", "EnvDL"},
    {28, "iso_c5_162x229mm", "EnvC5"},
    {37, "na_monarch_3.875x7.5in", "EnvMonarch"},
}};

// "iso_a4" of "iso_a4_210x297mm": the keyword up to its last "_".
std::string_view ClassAndName(std::string_view media) {
  // A text without "_", such as a legacy name, comes back whole.
  const size_t last = media.rfind('_');
  return last == std::string_view::npos ? media : media.substr(0, last);
}

}  // namespace

std::string MediaOfPaperSize(int paperSize) {
  for (const PaperSize& p : kPaperSizes)
    if (p.code == paperSize) return std::string(p.media);
  return {};
}

int PaperSizeOfMedia(std::string_view media) {
  if (media.empty()) return 0;
  // The first row that fits wins, by full keyword, by legacy name, or by keyword without its
  // dimensions: "na_letter_216x279mm" still gives 1 because both sides shorten to "na_letter".
  for (const PaperSize& p : kPaperSizes)
    if (platform::SameTextCp1252(p.media, media) || platform::SameTextCp1252(p.legacy, media) ||
        platform::SameTextCp1252(ClassAndName(p.media), ClassAndName(media)))
      return p.code;
  return 0;
}

void SetTiffCompression(const std::string& imageFile, int compression) {
  TOVXManager::ConvertImageType(imageFile, compression);
}

bool IsLzwTiff(const std::string& imageFile) { return TOVXManager::TiffCompressionOf(imageFile) == 5; }

void RecompressTiffPackBits(const std::string& imageFile) { TOVXManager::RecompressTiff(imageFile, 32773); }

int GetPrinterPaperSize(const std::string& printerName) {
  const int code = PaperSizeOfMedia(platform::PrinterMediaDefault(printerName));
  return code == 0 ? DMPAPER_LETTER : code;
}

void SetPrinterPaperSize(const std::string& printerName, int paperSize) {
  const std::string media = MediaOfPaperSize(paperSize);
  // An unknown code has no keyword, and an empty one must not be sent to the printer as its
  // default.
  if (!media.empty()) platform::SetPrinterMediaDefault(printerName, media);
}

}  // namespace ov::foundation
