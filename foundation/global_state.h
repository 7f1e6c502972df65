// The global state shared by the server's threads: the main thread's settings
// object, the hub window workers post to, and the byte flags.
//
// The flags are single bytes with one writer at a time; readers tolerate a
// value that is one cycle stale. They are atomics so that a read on another
// thread is well defined, with relaxed ordering (nothing else is published
// through them).
#pragma once

#include <atomic>

#include "platform/messages.h"

namespace ov::foundation {

class TOptions;

// The main thread's settings object; null until the start-up created it.
extern TOptions* GlobalOptions;

// The main window's hidden hub window; 0 until the main window made it.
platform::HWND GetHubWindow();
// Also hands the window to the message boxes as their log window.
void SetHubWindow(platform::HWND window);

using ByteFlag = std::atomic<bool>;

extern ByteFlag UpdateInBusy;
extern ByteFlag JobManBusy;
extern ByteFlag UpdateOutBusy;
extern ByteFlag AutoPurgeBusy;
extern ByteFlag AutoArchiveBusy;
extern ByteFlag IFaxOutBusy;
extern ByteFlag FaxAgeTrackingBusy;
extern ByteFlag IFaxInBusy;
extern ByteFlag FailManBusy;
extern ByteFlag NormalizerBusy;
extern ByteFlag SettingsChangeInProgress;
extern ByteFlag NormalizeRunning;
extern ByteFlag NoSetPermissions;
extern ByteFlag OutboundSuspended;
extern ByteFlag RelocateDataInProgress;
extern ByteFlag RepairDataInProgress;
extern ByteFlag DBServerRestartInProgress;
extern ByteFlag OnlineServiceStopRequested;
extern ByteFlag ManualResolverInProgress;
extern ByteFlag ArchivedInRefreshPending;
extern ByteFlag ArchivedOutRefreshPending;
extern ByteFlag ModemReinitInProgress;
extern ByteFlag ShutdownInProgress;

}  // namespace ov::foundation
