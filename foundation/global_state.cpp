/*
 * Defines the process-wide variables that the server's threads share: the settings pointer, the
 * hub window and the busy and progress flags. The window sits behind a getter and a setter,
 * because setting it must also update the message log.
 */
#include "foundation/global_state.h"

#include "foundation/operator_windows.h"

namespace ov::foundation {

TOptions* GlobalOptions = nullptr;

namespace {
std::atomic<platform::HWND> hubWindow{0};
}

platform::HWND GetHubWindow() { return hubWindow.load(); }

void SetHubWindow(platform::HWND window) {
  hubWindow.store(window);
  SetMessageLogWindow(window);
}

// All flags start as false through constant initialisation, so they can be read even while other
// global objects are being constructed.
ByteFlag UpdateInBusy{false};
ByteFlag JobManBusy{false};
ByteFlag UpdateOutBusy{false};
ByteFlag AutoPurgeBusy{false};
ByteFlag AutoArchiveBusy{false};
ByteFlag IFaxOutBusy{false};
ByteFlag FaxAgeTrackingBusy{false};
ByteFlag IFaxInBusy{false};
ByteFlag FailManBusy{false};
ByteFlag NormalizerBusy{false};
ByteFlag SettingsChangeInProgress{false};
ByteFlag NormalizeRunning{false};
ByteFlag NoSetPermissions{false};
ByteFlag OutboundSuspended{false};
ByteFlag RelocateDataInProgress{false};
ByteFlag RepairDataInProgress{false};
ByteFlag DBServerRestartInProgress{false};
ByteFlag OnlineServiceStopRequested{false};
ByteFlag ManualResolverInProgress{false};
ByteFlag ArchivedInRefreshPending{false};
ByteFlag ArchivedOutRefreshPending{false};
ByteFlag ModemReinitInProgress{false};
ByteFlag ShutdownInProgress{false};

}  // namespace ov::foundation
