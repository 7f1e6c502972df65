/*
 * Two worker threads that print fax images. The queue printer sleeps on named events, and each
 * wake-up for received or sent faxes drains the matching queue: ProcessQueue takes one record at a
 * time and picks its printers, and PrintOnAll sends the image to them. The real-time printer runs
 * once: it unpacks one page to a bitmap, tells a window about it, then prints that same file if
 * the modem asks for it. Both take printer names and page size from the registry through the same
 * static helpers, and neither lets a failed print end its work on the remaining printers.
 */
#include "jobs/delivery/image_printer_thread.h"

#include <exception>
#include <memory>
#include <utility>

#include "faxengine/components/fx_fax_unpacker.h"
#include "faxengine/image/bmp_file.h"
#include "foundation/settings/registry_utils.h"
#include "foundation/settings/shared_registry.h"
#include "foundation/utils/hub_posting.h"
#include "foundation/utils/path_utils.h"
#include "jobs/delivery/image_printer.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace ov::jobs {
namespace {

using foundation::TPrinterRecord;
using foundation::TNamedEvent;

// Indexes into ThreadStateNames.
constexpr int kIdle = 0, kEventWait = 2, kStarting = 3, kEnding = 4, kSignalled = 8, kTerminated = 10;

std::string Section(const std::string& path) { return std::string(foundation::RegistryRoot) + "\\" + path; }
std::string ModemKey(int modem) { return Section("Modems\\Modem " + std::to_string(modem)); }

std::string NameOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

// The printers for received faxes of the modem and whether it prints pages
// as they arrive ("Print Real Time" counts as off without printers).
bool ReadRealTime(int modem, foundation::StringList& printers) {
  printers = TImagePrinterThread::LoadPrinters(modem, 0);
  platform::Registry reg;
  // The printer list is already filled at this point, so a modem without a key reports off but
  // still hands its list back.
  if (!reg.OpenKey(ModemKey(modem), false)) return false;
  const bool on = foundation::ReadRegBoolDef(reg, "Print Real Time", false);
  return on && !printers.empty();
}

}  // namespace

// ---- TImagePrinterThread ----------------------------------------------------------

TImagePrinterThread::TImagePrinterThread(platform::HWND hubWindow) : hub_(hubWindow) {
  SetName(kPrinterThreadName);
}

TImagePrinterThread::~TImagePrinterThread() {
  // The thread waits without a time limit, so Terminate alone would not wake it and WaitFor would
  // block; the quit event ends the wait. The thread must be over before the members go, because
  // Execute uses them.
  if (Started() && !Finished()) {
    Terminate();
    if (platform::Event* quit = foundation::GetNamedEvent(TNamedEvent::ImagePrinterQuit)) quit->Set();
    WaitFor();
  }
}

foundation::StringList TImagePrinterThread::LoadPrinters(int modem, uint8_t direction) {
  foundation::StringList printers;
  if (modem == 0) {
    foundation::LoadIFaxPrinterList(printers);
    return printers;
  }
  // Any other modem number gives an empty list, which makes PrintOnAll do nothing for the record.
  if (modem < 1 || modem > 32) return printers;
  platform::Registry reg;
  if (reg.OpenKeyReadOnly(ModemKey(modem) + (direction == 0 ? "\\Printers\\Incoming" : "\\Printers\\Outgoing")))
    printers = reg.GetValueNames();
  return printers;
}

uint8_t TImagePrinterThread::ReadPageSize() {
  platform::Registry reg;
  if (!reg.OpenKey(Section("Printing"), false)) return 0;
  return static_cast<uint8_t>(foundation::ReadRegIntDef(reg, "Page Size", 0));
}

void TImagePrinterThread::State(int index) { foundation::PostThreadState(hub_, kPrinterThreadName, ThreadID(), index); }

void TImagePrinterThread::Execute() {
  printers_.clear();
  pageSize_ = ReadPageSize();
  platform::EnsureMessageQueue();
  State(kStarting);
  foundation::PostLogLine(hub_, kPrinterThreadName, "Printer Thread Started", false);
  State(kIdle);
  platform::Event* quit = foundation::GetNamedEvent(TNamedEvent::ImagePrinterQuit);
  platform::Event* received = foundation::GetNamedEvent(TNamedEvent::IPrintJobReady);
  platform::Event* sent = foundation::GetNamedEvent(TNamedEvent::OPrintJobReady);
  // The wait needs all three events, so the thread ends here if one of them is missing.
  if (quit == nullptr || received == nullptr || sent == nullptr) return;
  bool done = false;
  while (!done && !Terminated()) {
    try {
      State(kEventWait);
      // The position in this list decides the result tested below: quit is 0, received 1, sent 2.
      const uint32_t which = platform::WaitAny({quit, received, sent}, platform::kInfinite);
      State(kSignalled);
      switch (which) {
        case platform::WAIT_OBJECT_0:
          done = true;
          break;
        case platform::WAIT_OBJECT_0 + 1:
          // Read again at each wake-up, so a changed setting applies to the next batch without a
          // restart.
          pageSize_ = ReadPageSize();
          // Reset before the queue is worked. A record that is queued and signalled during the
          // work then leaves the event set, and the next wait returns at once; a reset afterwards
          // could wipe out that signal and strand the record.
          received->Reset();
          done = ProcessQueue(*foundation::IncomingPrintQueue, false);
          break;
        case platform::WAIT_OBJECT_0 + 2:
          pageSize_ = ReadPageSize();
          sent->Reset();
          done = ProcessQueue(*foundation::OutgoingPrintQueue, true);
          break;
        default:
          break;
      }
    } catch (const std::exception& e) {
      foundation::PostErrorLog(hub_, kPrinterThreadName, "ImagePrinterThread", "Execute", e.what());
    }
    State(kEnding);
    State(kTerminated);
  }
}

bool TImagePrinterThread::ProcessQueue(foundation::TThreadList<TPrinterRecord>& queue, bool sent) {
  platform::Event* quit = foundation::GetNamedEvent(TNamedEvent::ImagePrinterQuit);
  for (;;) {
    // Looked at only between records, so a record already taken is finished before the thread
    // stops.
    if (Terminated() || (quit != nullptr && quit->IsSet())) return true;
    std::unique_ptr<TPrinterRecord> record;
    {
      // The lock covers just the removal of the oldest record. Printing happens outside it, so a
      // slow printer does not hold up whoever adds to the queue.
      std::lock_guard lock(queue);
      auto& items = queue.Items();
      if (items.empty()) return false;
      record = std::move(items.front());
      items.erase(items.begin());
    }
    // One bad request is logged and disposed of; the rest of the queue goes on.
    try {
      // A printer named in the record replaces the modem's list altogether; otherwise the
      // direction picks the list.
      printers_ = !record->Printer.empty() ? foundation::StringList{record->Printer}
                                           : LoadPrinters(record->Modem, sent ? 1 : 0);
      PrintOnAll(*record, sent);
    } catch (const std::exception& e) {
      foundation::PostErrorLog(hub_, kPrinterThreadName, "ImagePrinterThread", "ProcessQueue", e.what());
    }
    // Stands after the catch, so the file goes even when printing failed or no printer was found,
    // and only once every printer has had its turn.
    if (record->DeleteAfterPrint) foundation::DeleteFileIfExists(record->FileName);
  }
}

void TImagePrinterThread::PrintOnAll(const TPrinterRecord& record, bool sent) {
  for (const std::string& name : printers_) {
    TImagePrinter printer;
    printer.PageSize = pageSize_;
    printer.PrinterName = name;
    // Received faxes leave these fields as TImagePrinter sets them up.
    if (sent) {
      printer.PrintHeader = record.PrintHeader;
      printer.SentTo = record.SentTo;
      printer.FaxNumber = record.FaxNumber;
      printer.FaxDate = record.FaxDate;
      printer.FaxTime = record.FaxTime;
      printer.ResultText = record.ResultText;
    }
    // A missing file is passed over without a log line.
    if (!foundation::FileExists(record.FileName)) continue;
    printer.LoadImageFile(record.FileName);
    foundation::PostLogLine(hub_, kPrinterThreadName, "Printing: " + NameOf(record.FileName), false);
    // A failure without a text is not logged; either way the loop moves on to the next printer.
    if (!printer.PrintImage() && !printer.ErrorText().empty())
      foundation::PostLogLine(hub_, kPrinterThreadName, printer.ErrorText(), false);
  }
}

// ---- TRealTimePrinterThread ---------------------------------------------------------

TRealTimePrinterThread::TRealTimePrinterThread(std::string ovxFile, int pageNumber, int modemNumber,
                                               platform::HWND notifyWindow, bool freeOnTerminate)
    : OvxFile(std::move(ovxFile)), PageNumber(pageNumber), ModemNumber(modemNumber), NotifyWindow(notifyWindow) {
  SetFreeOnTerminate(freeOnTerminate);
}

TRealTimePrinterThread::~TRealTimePrinterThread() {
  // A thread that frees itself must not wait here, as it would be waiting for its own end.
  if (!FreeOnTerminate() && Started() && !Finished()) WaitFor();
}

void TRealTimePrinterThread::Execute() {
  try {
    ExtractPage();
    // ExtractPage returns nothing, so the bitmap's existence decides whether there is something to
    // print.
    if (foundation::FileExists(BitmapFile)) PrintPage();
  } catch (...) {
    // A page that cannot be shown or printed leaves the fax to the storing.
  }
}

void TRealTimePrinterThread::ExtractPage() {
  BitmapFile = foundation::ChangeFileExt(OvxFile, ".bmp");
  faxengine::TFxFaxUnpacker unpacker;
  unpacker.SetOptions(0);
  unpacker.SetInFileName(OvxFile);
  // Standard fax resolution has about half the lines per inch of fine, so those pages are doubled
  // in height to fit the 204 x 196 dpi written below.
  unpacker.SetAutoScaleMode(unpacker.IsFineResolution() ? faxengine::TAutoScaleMode::asNone
                                                        : faxengine::TAutoScaleMode::asDoubleHeight);
  std::unique_ptr<faxengine::MonoBitmap> page = unpacker.UnpackPageToBitmap(PageNumber);
  if (!page) return;
  if (page->Width < 1728) {
    // White (1 bits) added on the right.
    auto wide = faxengine::CreateMonoBitmap(1728, page->Height);
    if (!wide) return;
    std::fill(wide->Bits.begin(), wide->Bits.end(), uint8_t{0xFF});
    const int full = page->Width / 8;
    for (int y = 0; y < page->Height; ++y) {
      uint8_t* to = wide->Row(y);
      const uint8_t* from = page->Row(y);
      std::copy(from, from + full, to);
      if (page->Width % 8 != 0) {
        // Mixes the last partial byte. With a width of 1725, full is 215 and 5 bits remain: keep
        // is 0xF8, so the top five bits come from the page and the low three become white.
        const uint8_t keep = static_cast<uint8_t>(0xFF << (8 - page->Width % 8));
        to[full] = static_cast<uint8_t>((from[full] & keep) | static_cast<uint8_t>(~keep));
      }
    }
    page = std::move(wide);
  }
  // The window hears of the page only after the file has been written and found, so it is not sent
  // the name of a bitmap that failed to save.
  if (faxengine::SaveMonoBmpFile(platform::Cp1252ToUtf8(BitmapFile), *page, 204, 196) != 0) return;
  if (foundation::FileExists(BitmapFile))
    platform::PostMessageOwned(NotifyWindow, WM_REAL_TIME_PAGE, 0,
                               std::make_unique<TRealTimeMessage>(TRealTimeMessage{BitmapFile}));
}

void TRealTimePrinterThread::PrintPage() {
  // These results are stored before the early return, so the owner can read them even when nothing
  // is printed.
  PrintRealTime = ReadRealTime(ModemNumber, Printers);
  PageSize = TImagePrinterThread::ReadPageSize();
  if (!PrintRealTime) return;
  TImagePrinter printer;
  printer.PageSize = PageSize;
  // The bitmap is loaded once and the same object serves each printer; only the name changes.
  printer.LoadImageFile(BitmapFile);
  for (const std::string& name : Printers) {
    printer.PrinterName = name;
    if (printer.PrintImage()) ++PagesPrinted;
  }
}

}  // namespace ov::jobs
