// The printer threads. TImagePrinterThread prints the requests of the two
// print queues (received, then sent) on the printers of each request's modem
// or on the one printer a request names. TRealTimePrinterThread prints one
// page of a fax that is still being received, on the modem's printers for
// received faxes, when the modem prints in real time.
//
// A record taken from a queue belongs to the printer thread, which disposes
// of it; records still queued when the quit event comes stay queued. A
// printer the scheduler does not know is skipped with a log line naming it.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/settings/global_state.h"
#include "foundation/texts/definitions.h"
#include "platform/messages.h"
#include "platform/thread.h"

namespace ov::jobs {

inline constexpr const char* kPrinterThreadName = "Printer Thread";

class TImagePrinterThread : public platform::Thread {
 public:
  // Suspended; the main window starts it. REQUIRES: the global state exists.
  explicit TImagePrinterThread(platform::HWND hubWindow);
  // Sets the quit event and waits for a started thread to end.
  ~TImagePrinterThread() override;

  // The value names of the modem's "Printers\Incoming" (direction 0) or
  // "Printers\Outgoing" key for modems 1 to 32; the "iFax Printer%d" values
  // for modem 0.
  static foundation::StringList LoadPrinters(int modem, uint8_t direction);
  // Printing "Page Size", written back when missing; 0 without the key.
  static uint8_t ReadPageSize();

 protected:
  void Execute() override;

 private:
  // Works the queue until it is empty; true when the quit event was seen.
  bool ProcessQueue(foundation::TThreadList<foundation::TPrinterRecord>& queue, bool sent);
  void PrintOnAll(const foundation::TPrinterRecord& record, bool sent);
  void State(int index);

  platform::HWND hub_;
  uint8_t pageSize_ = 0;
  foundation::StringList printers_;
};

// Message 34773 to the receive progress window: the bitmap of a page that
// has arrived. The receiver frees the block.
inline constexpr platform::UINT WM_REAL_TIME_PAGE = platform::WM_APP + 1237;
struct TRealTimeMessage {
  std::string Text;  // the bitmap file
};

class TRealTimePrinterThread : public platform::Thread {
 public:
  // Suspended; Start runs it once. It frees itself when done unless
  // `freeOnTerminate` is false (the owner then waits for it and deletes it).
  TRealTimePrinterThread(std::string ovxFile, int pageNumber, int modemNumber, platform::HWND notifyWindow,
                         bool freeOnTerminate = true);
  ~TRealTimePrinterThread() override;

  const std::string OvxFile;
  const int PageNumber;
  const int ModemNumber;
  const platform::HWND NotifyWindow;
  // Set while it runs; read after it ended.
  std::string BitmapFile;
  bool PrintRealTime = false;
  uint8_t PageSize = 0;
  foundation::StringList Printers;
  int PagesPrinted = 0;  // printers that took the page

 protected:
  void Execute() override;

 private:
  void ExtractPage();
  void PrintPage();
};

}  // namespace ov::jobs
