/*
 * Gathers helpers for the fax code: status texts, file name and text tests, process lookup, and
 * PDF to TIFF conversion. Most are independent functions without state; the one shared value is
 * the converter's entry point, held in an atomic and replaceable at run time. ConvertPdfToTiff is
 * the largest path: it converts the names to UTF-8, fetches the entry point, makes up to three
 * attempts with a message-serving wait before each, then checks the output file and turns
 * landscape pages. It reports failure through its result and an error text.
 */
#include "foundation/conversions/common_procedures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <utility>

#include "foundation/conversions/pdf_to_tiff.h"
#include "foundation/conversions/tiff_pages.h"
#include "foundation/utils/list_utils.h"
#include "foundation/utils/path_utils.h"
#include "platform/messages.h"
#include "platform/process.h"
#include "platform/text.h"

namespace ov::foundation {

// ---- texts -------------------------------------------------------------------------

std::string FaxStatusText(uint16_t code) {
  // The codes have gaps, so the table is searched rather than indexed. A code in a gap, such as
  // 4815, yields "Status 4815 Unknown".
  static constexpr std::pair<uint16_t, const char*> kTexts[] = {
      {4801, "Initializing Modem..."},
      {4802, "Dialing..."},
      {4803, "Busy Wait..."},
      {4804, "Sending Fax Page Data..."},
      {4805, "Getting Page Status..."},
      {4806, "Fax Page Error"},
      {4807, "Fax Page OK"},
      {4808, "Call Connect"},
      {4809, "RTP Frame Received, Page OK"},
      {4810, "MCF Frame Received, Page OK"},
      {4811, "RTN Frame Received, Page Rejected"},
      {4812, "??? Frame Received, expected RTP,MCF or RTN"},
      {4813, "Preparing to retransmit page"},
      {4814, "Rejecting Junk Fax"},
      {4820, "Waiting on Call..."},
      {4821, "No Connection"},
      {4822, "Answering Call..."},
      {4823, "Incoming Fax Call"},
      {4824, "Getting Page Data..."},
      {4825, "Getting Fax Page Result..."},
      {4826, "Checking for more pages..."},
      {4827, "Getting Hangup Code..."},
      {4828, "Got Hangup"},
      {4840, "Getting Session Parameters"},
      {4841, "Get Remote ID..."},
      {4842, "Cancel"},
      {4843, "Finished"},
      {4844, "The Line is Ringing..."},
      {4845, "Begin Training..."},
      {4846, "End Training..."},
      {4847, "Sending CFR..."},
      {4848, "Sending MCF..."},
      {4849, "Waiting on MCF from Remote..."},
      {4850, "Retraining..."},
      {4851, "Sending CSI..."},
      {4852, "Sending DIS..."},
      {4853, "Writing Page Data..."},
      {4854, "Sending Disconnect..."},
      {4855, "Waiting on CFR from Remote..."},
      {4856, "Waiting on DCN from Remote..."},
      {4857, "Waiting on TSI from Remote..."},
      {4858, "Wait Hangup..."},
      {4859, "Incoming Fax Session Failed"},
      {4862, "Waiting on more page data..."},
      {4863, "Error Writing Page Data"},
      {4864, "Write Page Done"},
      {4865, "Draining Buffer..."},
      {4867, "DRON MISMATCH"},
      {4868, "DRON MATCH"},
      {4869, "Resending Current Page"},
      {4900, "HandShaking..."},
      {4901, "HandShaking OK"},
      {4902, "Handshake Failed"},
      {4903, "Connect OK"},
      {4904, "Connect Failed"},
      {4905, "More Pages"},
      {4906, "No More Pages"},
      {4907, "Got EOP Signal"},
      {4908, "Updating Database"},
      {4909, "Fax Session End"},
      {4910, "End Process"},
  };
  for (const auto& [c, text] : kTexts)
    if (c == code) return text;
  return "Status " + std::to_string(code) + " Unknown";
}

namespace {

// The extension with its dot, after the last separator; empty when none.
std::string_view ExtensionOf(std::string_view fileName) {
  const size_t dot = fileName.rfind('.');
  const size_t sep = fileName.find_last_of("/\\:");
  // A dot before the last separator belongs to a folder: in "C:\x.y\fax" the dot is at 4 and the
  // separator at 6, so there is no extension. The colon counts as a separator for names like
  // "C:fax". The result is a view into the caller's text and must not outlive it.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return fileName.substr(dot);
}

}  // namespace

int DocumentTypeOfFile(std::string_view fileName) {
  static constexpr std::pair<const char*, int> kTypes[] = {
      {".tif", 2},  {".tiff", 2}, {".pdf", 7},  {".jpg", 3},   {".jpeg", 3}, {".png", 13}, {".dcx", 5},
      {".xls", 9},  {".xlsx", 9}, {".doc", 8},  {".docx", 8},  {".docm", 8}, {".rtf", 8},  {".txt", 1},
      {".bmp", 4},  {".ovx", 10}, {".odt", 11}, {".ods", 12},  {".pcx", 6},  {".dcm", 14}, {".dicom", 14},
  };
  // The table holds lower-case extensions with their dot, so ".TIF" has to be lowered to match. A
  // name without an extension gives an empty text, which matches nothing and returns 0.
  const std::string ext = platform::LowerCp1252(ExtensionOf(fileName));
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return 0;
}

std::string FileNameWithoutExt(std::string_view fileName) {
  const std::string_view ext = ExtensionOf(fileName);
  if (ext.empty()) return std::string(fileName);
  const size_t at = FoldText(fileName).find(FoldText(ext));
  return std::string(fileName.substr(0, at));
}

std::string RemoveLineBreaks(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

bool IsAllDigits(std::string_view text) {
  // An empty text passes, since no character fails the test; callers that need a number must check
  // for emptiness themselves.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Finds the first entry that `text` begins with, ignoring case. Order matters when one entry
// starts another: with {"AT", "ATD"} the text "atdt" gives 0, not 1. An empty entry matches every
// text.
int IndexOfPrefix(const std::vector<std::string>& array, std::string_view text) {
  for (size_t i = 0; i < array.size(); ++i)
    if (array[i].size() <= text.size() && platform::SameTextCp1252(text.substr(0, array[i].size()), array[i]))
      return static_cast<int>(i);
  return -1;
}

void DeleteListedFiles(const StringList& files) {
  for (const std::string& file : files) DeleteFileIfExists(file);
}

void DeleteFiles(const std::vector<std::string>& files) { DeleteListedFiles(files); }

// ---- processes ---------------------------------------------------------------------

namespace {

// Whether the process runs the program `executable` (its file name, case
// ignored). A process whose program file cannot be read is known by its
// kernel name only, which holds at most 15 characters.
bool RunsProgram(const platform::ProcessInfo& process, std::string_view executable) {
  if (!process.executable.empty()) {
    const size_t slash = process.executable.rfind('/');
    // Without a slash, rfind returns npos and adding 1 wraps to 0, so the whole text is compared.
    return platform::SameTextCp1252(process.executable.substr(slash + 1), executable);
  }
  // The wanted name is cut to the same 15 characters: "faxconverterservice" is compared as
  // "faxconverterser". Programs that differ only after that point cannot be told apart here.
  return !process.name.empty() && platform::SameTextCp1252(process.name, executable.substr(0, 15));
}

}  // namespace

bool IsProcessRunning(std::string_view executable) {
  if (executable.empty()) return false;
  for (const auto& process : platform::ListProcesses())
    if (RunsProgram(process, executable)) return true;
  return false;
}

// Ends at most one process, the first match in the list that IsOwnProcess accepts; further
// instances need further calls.
void KillProcessByName(std::string_view executable) {
  if (executable.empty()) return;
  for (const auto& process : platform::ListProcesses()) {
    if (!platform::IsOwnProcess(process.pid) || !RunsProgram(process, executable)) continue;
    platform::EndProcess(process.pid);
    return;
  }
}

// ---- PDF to TIFF ---------------------------------------------------------------------

namespace {
// Atomic, so that one thread can replace the converter while another fetches it. A conversion
// already under way keeps the entry it loaded.
std::atomic<PdfToTiffEntry> g_pdfConverter{&RenderPdfToTiff};

// Serves the calling thread's messages for `ms`; a quit request is kept for
// the thread's own loop.
void WaitServingMessages(uint32_t ms) {
  using Clock = std::chrono::steady_clock;
  // The steady clock keeps the wait's length unaffected by changes of the system time.
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    platform::MSG msg;
    while (platform::PeekMessage(msg)) {
      if (msg.message == platform::WM_QUIT) {
        // The quit message has been taken from the queue, so it is posted again with its exit
        // code. Leaving the inner loop at once is essential: another peek could fetch the same
        // message and repeat this without end.
        platform::PostQuitMessage(static_cast<int>(msg.wParam));
        break;
      }
      platform::DispatchMessage(msg);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    // Waits in slices of at most 20 ms, or less near the end, so the queue and the deadline are
    // checked regularly.
    platform::WaitMessage(static_cast<uint32_t>(std::min<long long>(left, 20)));
  }
}

bool FileExists(const std::string& nativeName) {
  struct stat st {};
  // The name must already be in the file system's encoding; a directory of that name does not
  // count.
  return ::stat(nativeName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

PdfToTiffEntry GetPdfConverter() { return g_pdfConverter.load(); }
void SetPdfConverter(PdfToTiffEntry entry) { g_pdfConverter.store(entry); }

bool ConvertPdfToTiff(std::string_view pdfFile, std::string_view tiffFile, std::string& error) {
  error.clear();
  try {
    // Callers pass Windows-1252 names. The converter and the direct file calls get the UTF-8
    // forms, while the TIFF page functions below get the original name.
    const std::string pdf = platform::Cp1252ToUtf8(pdfFile);
    const std::string tiff = platform::Cp1252ToUtf8(tiffFile);
    const PdfToTiffEntry convert = GetPdfConverter();
    if (!convert) {
      error = "PDF Conversion Library not Found";
      return false;
    }
    int result = 0;
    // Stops at the first positive result. The wait precedes every attempt, so even an immediate
    // success takes at least kPdfAttemptWaitMs. Handlers of this thread's messages may run during
    // it, so callers must be prepared for other work happening before this returns.
    for (int attempt = 0; attempt < 3 && result <= 0; ++attempt) {
      WaitServingMessages(kPdfAttemptWaitMs);
      result = convert(pdf, "", tiff, 0, 1000, 200);
    }
    // A positive result alone is not enough: the output must also exist as a regular file.
    if (result > 0 && FileExists(tiff)) {
      // Pages are rotated only when the TIFF is landscape; a portrait one is accepted unchanged.
      if (IsLandscapeTiff(tiffFile) && !RotatePages90(tiffFile)) {
        ::unlink(tiff.c_str());  // no half-done output
        error = "PDF to Tiff conversion failed";
        return false;
      }
      return true;
    }
    // Separates two failures: no attempt succeeded, or the converter reported success but left no
    // output file.
    error = result <= 0 ? std::string("PDF to Tiff conversion failed")
                        : "Expected Output file: " + std::string(tiffFile) + " could not be created";
    return false;
  } catch (const std::exception& e) {
    // Exceptions derived from std::exception, from the name conversion, a dispatched handler or
    // the converter, end up as the error text instead of reaching the caller.
    error = e.what();
    return false;
  }
}

}  // namespace ov::foundation
