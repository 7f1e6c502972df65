/*
 * Turns messages posted to the hub, and most of the start-up service calls, into time-stamped
 * lines on standard error. A message reaches HubProc through the window from CreateHubStandIn, is
 * unpacked by its kind and ends in LogLine. Clearing the client master list is the exception: it
 * goes straight to the datastore and logs nothing.
 */
#include "apps/ovserver3/stand_ins.h"

#include <cstdio>
#include <string>

#include "datastore/maintenance/failover_tables.h"
#include "datastore/server/client_master_list.h"
#include "foundation/utils/hub_posting.h"
#include "foundation/utils/splash_log.h"
#include "platform/format.h"

namespace ov::ovserver3 {

using namespace foundation;

void LogLine(std::string_view source, std::string_view text) {
  std::string line =
      platform::FormatDateTime("yyyy-mm-dd hh:nn:ss ", platform::Now(), platform::InvariantFormatSettings());
  if (!source.empty()) line.append(1, '[').append(source).append("] ");
  line.append(text).append(1, '\n');
  // The finished line goes out in one write by length, so percent signs in the text are not read
  // as a format.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void LogLine(std::string_view text) { LogLine({}, text); }

namespace {

platform::LRESULT HubProc(platform::HWND, platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam) {
  switch (message) {
    case WM_LOG_LINE: {
      auto block = platform::TakeBlock<TLogLineBlock>(lParam);
      LogLine(block->Source.str(), block->Text.str());
      return 0;
    }
    case WM_THREAD_LOG_LINE: {
      auto block = platform::TakeBlock<TLogLineBlock>(lParam);
      // Zero in wParam means In and any other value Out; a nonzero Level puts "Error: " before the
      // text.
      LogLine(wParam == 0 ? "Online Service In" : "Online Service Out",
              (block->Level != 0 ? "Error: " : "") + block->Text.str());
      return 0;
    }
    case WM_THREAD_STATE: {
      auto block = platform::TakeBlock<TThreadStateBlock>(lParam);
      // A negative State would become a huge size_t, fail the bound check below and be printed as
      // its number, like any state without a name.
      const auto state = static_cast<size_t>(block->State);
      LogLine("Thread", block->ThreadName.str() + " " + std::to_string(block->ThreadId) + " " +
                            (state < ThreadStateNames.size() ? std::string(ThreadStateNames[state])
                                                             : std::to_string(block->State)));
      return 0;
    }
    case WM_ERROR_LOG: {
      auto block = platform::TakeBlock<TErrorLogBlock>(lParam);
      LogLine(block->Source.str(),
              platform::Format("Unit: %s Procedure: %s Line: %d EMsg: %s",
                               {block->UnitName.str(), block->ProcName.str(), block->Line, block->Message.str()}));
      return 0;
    }
    case datastore::WM_FAILOVER_ALERT:
      LogLine("Fail Over", "The failover tables hold faxes that the main database could not take");
      return 0;
    case WM_MODEM_AVAILABLE:
      // lParam picks the wording and wParam is the modem number: 3 with lParam 0 gives "Modem 3
      // Now NOT Available".
      LogLine(platform::Format(lParam != 0 ? "Modem %d Now Available" : "Modem %d Now NOT Available",
                               {static_cast<int>(wParam)}));
      return 0;
    // Other messages are dropped here, not passed on to a default handler.
    default:
      return 0;
  }
}

}  // namespace

platform::HWND CreateHubStandIn() { return platform::CreateMessageWindow(HubProc); }

// The sink is set whatever show says, so splash lines are logged on a minimized start too. It
// captures nothing, so it does not depend on this object's lifetime.
void TStandInServices::CreateSplash(bool show) {
  // The splash window is the main window's; its lines go to standard error.
  // Its lines carry the log's time stamp, not the window's as well.
  SetSplashSink([](const std::string&, const std::string& text) { LogLine("Splash", text); });
  if (!show) LogLine("Splash", "Start Minimized");
}

void TStandInServices::RunExpressSetup() {
  LogLine("Main Thread", "First run: the express setup wizard is not available yet");
}

void TStandInServices::SaveAndClearArchiveList() {
  LogLine("Main Thread", "The archive list is not kept yet: nothing to save");
}

void TStandInServices::ClearClientMasterList() { datastore::TClientMasterListClass::Clear(); }

}  // namespace ov::ovserver3
