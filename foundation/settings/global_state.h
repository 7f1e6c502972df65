// The global state shared by the server's threads: the main thread's settings
// object, the hub window workers post to, the byte flags, the shared lists
// with their locks, the per-modem arrays of modems 1 to 32 with their
// accessors, and the named events by which workers are stopped and woken.
//
// InitGlobalState builds it at start-up (before any window), FinishGlobalState
// takes it down after the main window is gone. The per-modem accessors are
// the only code that touches the arrays; a modem number outside the array is
// ignored and logged to the hub's error view. Lock order: ModemStateLock,
// then the lock of ModemStatusList, never the reverse.
//
// The flags are single bytes with one writer at a time; readers tolerate a
// value that is one cycle stale. They are atomics so that a read on another
// thread is well defined, with relaxed ordering (nothing else is published
// through them).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/texts/definitions.h"
#include "platform/date_time.h"
#include "platform/messages.h"
#include "platform/sync.h"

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

// ---- run information -----------------------------------------------------------

extern std::atomic<bool> IsFirstRun;         // RegistryRoot "\General" was missing at start-up
extern std::atomic<bool> StartedAtLogon;     // the command line held the switch "startup"
extern std::atomic<TDateTime> StartTime;     // when the global state was made
extern std::atomic<uint8_t> DBServerState;   // 0 not decided, 1 database server, 2 local data folder

// ---- shared lists -----------------------------------------------------------------

// A list of heap records owned by the list, with its own re-entrant lock:
// lock it, use Items(), unlock it.
template <class T>
class TThreadList {
 public:
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }
  // REQUIRES: the caller holds the lock.
  std::vector<std::unique_ptr<T>>& Items() { return items_; }
  // Under the lock, frees every record from the last to the first.
  void Clear() {
    std::lock_guard guard(mu_);
    while (!items_.empty()) items_.pop_back();
  }
  size_t Count() {
    std::lock_guard guard(mu_);
    return items_.size();
  }

 private:
  std::recursive_mutex mu_;
  std::vector<std::unique_ptr<T>> items_;
};

// The base of records that other subsystems keep in the shared lists
// (archives, network clients, results of remotely submitted jobs).
struct TOwnedRecord {
  virtual ~TOwnedRecord() = default;
};

// Each exists from InitGlobalState to FinishGlobalState, else null.
extern std::unique_ptr<TThreadList<TOwnedRecord>> GlobalArchiveList;
extern std::unique_ptr<TThreadList<TOwnedRecord>> ClientMasterList;
extern std::unique_ptr<TThreadList<TModemStatusRecord>> ModemStatusList;
extern std::unique_ptr<TThreadList<TFaxJobRecord>> FaxJobList;
extern std::unique_ptr<TThreadList<TFaxNumberInProgress>> DialingQueueList;
extern std::unique_ptr<TThreadList<TPrinterRecord>> IncomingPrintQueue;
extern std::unique_ptr<TThreadList<TPrinterRecord>> OutgoingPrintQueue;
extern std::unique_ptr<TThreadList<TOwnedRecord>> RemoteSubmitResultList;
extern std::unique_ptr<TThreadList<TABSpecialRecord>> ABSpecialList;

// ---- locks ------------------------------------------------------------------------------

// Made before any other start-up code runs and kept to the process's end.
extern platform::CriticalSection ModemStateLock;
extern platform::CriticalSection PortStateLock;
extern platform::CriticalSection ModemWindowLock;
extern platform::CriticalSection UpdateInSlotLock;
extern platform::CriticalSection UpdateOutSlotLock;
extern platform::CriticalSection UpdateInEventLock;
extern platform::CriticalSection UpdateOutEventLock;

// ---- named events ---------------------------------------------------------------------

// In the order InitGlobalState creates them.
enum class TNamedEvent : uint8_t {
  JobManQuit, FailThreadQuit, UpdateInQuit, UpdateOutQuit, AutoPurgeQuit, AutoArchiveQuit,
  ImagePrinterQuit, MailerQuit, HtmlQuit, RAQuit, NewVersionQuit, FaxAgeInQuit, FaxAgeOutQuit,
  SRFaxInQuit, SRFaxOutQuit,
  IFaxUpdateIncoming, HTMLThreadQuit, FTPPublishInProgress, IPrintJobReady, OPrintJobReady,
  ArchiveAutoInProgress, IUpdateInProgress, OUpdateInProgress, ArchiveManualInProgress,
  PurgeAutoInProgress, PurgeManualInProgress, StopAutoPurgeThread, StopRAThread,
  RAItemTransmitComplete, IFaxSending, IFaxReceiving,
  Count
};
struct TNamedEventSpec {
  const char* Name;
  bool ManualReset;
};
extern const TNamedEventSpec NamedEventSpecs[static_cast<size_t>(TNamedEvent::Count)];

// The event; null outside the global state's life.
platform::Event* GetNamedEvent(TNamedEvent which);
// "EvtUpdateAvailIN<n>" (0 to 32) and "EvtUpdateAvailOUT<n>" (1 to 32); null
// outside those ranges or the global state's life.
platform::Event* GetUpdateInEvent(int modem);
platform::Event* GetUpdateOutEvent(int modem);

// ---- neighbours -----------------------------------------------------------------------

// What the start and the end of the global state ask of the main window, the
// settings wizard, the archives and the data store. The program installs the
// real ones; without them the start shows no splash, runs no wizard, and the
// end frees the archive and client lists without saving them.
class TGlobalStateServices {
 public:
  virtual ~TGlobalStateServices() = default;
  // The splash window is made; `show` unless General "Start Minimized".
  virtual void CreateSplash(bool show) = 0;
  // The first-run wizard, modal; runs after the settings are loaded.
  virtual void RunExpressSetup() = 0;
  // Writes GlobalArchiveList back to the registry, then empties it.
  virtual void SaveAndClearArchiveList() = 0;
  // Disposes the network client records of ClientMasterList.
  virtual void ClearClientMasterList() = 0;
};
// The caller keeps the object alive while installed; null removes it.
void SetGlobalStateServices(TGlobalStateServices* services);

// ---- start-up and end --------------------------------------------------------------------

// Each runs once: InitGlobalState does nothing while the state exists, and
// FinishGlobalState nothing while it does not. Main thread only.
void InitGlobalState();
void FinishGlobalState();
bool GlobalStateExists();

// The start-up's data folder step: the read-only attribute cleared on the
// table files, access granted to the folder and its files. An empty path
// (a first run has none) does nothing and gives false, since the steps
// would otherwise act on the file system's root.
bool PrepareDataFolderAccess(std::string_view dataPath);

// The one-time baud-rate correction of the modem keys.
void ApplyBaudFixUp();
void WriteBaudFixUpMarker();
// General "Start Minimized", read-only (default False).
bool ReadStartMinimized();

// ---- modem status list ------------------------------------------------------------------

// Fills ModemStatusList from RegistryRoot "\Modems" (read-only).
void BuildModemStatusList();
void ClearModemStatusList();
void ClearFaxJobList();
void ClearABSpecialList();
bool IsModemAvailable(int modem);
bool IsModemAvailableFor(int modem, int usedFor);
void UpdateModemAvailable(int modem, bool available, platform::HWND hub, bool force);
void SetModemAvailable(int modem, int usedFor, bool available, platform::HWND hub);

// ---- per-modem state ---------------------------------------------------------------------

// Messages posted to the hub by the accessors.
inline constexpr platform::UINT WM_MODEM_STATE = 34169;        // wParam modem, lParam state
inline constexpr platform::UINT WM_MODEM_AVAILABLE = 34170;    // wParam modem, lParam 1 or 0
inline constexpr platform::UINT WM_MODEM_AVAIL_TREE = 34171;   // no parameters
inline constexpr platform::UINT WM_PORT_STATE = 33970;         // wParam modem, lParam 1 open, 0 closed
inline constexpr platform::UINT WM_QUEUE_VIEW_CHANGED = 34809;
inline constexpr platform::UINT WM_DIAL_VIEW_CHANGED = 34810;

void SetModemState(int modem, uint8_t state, platform::HWND hub, bool force);
uint8_t GetModemState(int modem);
// True when every modem is idle (0), waiting for calls (3) or for a command (11).
bool AllModemsIdle();
void SetPortState(int modem, bool open, platform::HWND hub);
bool GetPortState(int modem);
void SetFaxManThreadWindow(int modem, platform::HWND window);
platform::HWND GetFaxManThreadWindow(int modem);
void SetFaxModuleWindow(int modem, platform::HWND window);
platform::HWND GetFaxModuleWindow(int modem);
void SetUpdateInEvent(int modem, bool set);   // modems 0 to 32
void SetUpdateOutEvent(int modem, bool set);  // modems 1 to 32
void PostQueueViewsChanged(platform::HWND window);

}  // namespace ov::foundation
