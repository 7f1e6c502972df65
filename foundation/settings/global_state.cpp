/*
 * Owns the state that the server's threads share: busy flags, work lists, named events, options
 * and the per-modem tables. InitGlobalState creates it and FinishGlobalState saves and destroys
 * it, so the lists, the options and the events exist only between the two. In between, workers
 * report modem and port changes through the setters, which store the value under a lock and post a
 * message to the hub window, so the user interface follows without being called directly. Modem
 * numbers run from 1 to 32 and index the tables directly.
 */
#include "foundation/settings/global_state.h"

#include <array>
#include <string>

#include "foundation/settings/everyone_access.h"
#include "foundation/settings/modem_settings.h"
#include "foundation/settings/operator_windows.h"
#include "foundation/settings/options.h"
#include "foundation/settings/registry_utils.h"
#include "foundation/settings/settings_reader.h"
#include "foundation/utils/hub_posting.h"
#include "foundation/utils/path_utils.h"
#include "foundation/utils/splash_log.h"
#include "platform/format.h"
#include "platform/registry.h"

namespace ov::foundation {

// Created by InitGlobalState, saved and deleted by FinishGlobalState, and null outside that span,
// so users have to test it.
TOptions* GlobalOptions = nullptr;

namespace {
std::atomic<platform::HWND> hubWindow{0};
}

platform::HWND GetHubWindow() { return hubWindow.load(); }

void SetHubWindow(platform::HWND window) {
  hubWindow.store(window);
  // The message log gets the same window, so both change together; a window of 0 makes the setters
  // below skip their messages.
  SetMessageLogWindow(window);
}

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

std::atomic<bool> IsFirstRun{false};
std::atomic<bool> StartedAtLogon{false};
std::atomic<TDateTime> StartTime{0};
std::atomic<uint8_t> DBServerState{0};

// These pointers are null before the start-up and after the end. The modem status functions below
// test theirs before they lock the list, because the lock is part of the list object.
std::unique_ptr<TThreadList<TOwnedRecord>> GlobalArchiveList;
std::unique_ptr<TThreadList<TOwnedRecord>> ClientMasterList;
std::unique_ptr<TThreadList<TModemStatusRecord>> ModemStatusList;
std::unique_ptr<TThreadList<TFaxJobRecord>> FaxJobList;
std::unique_ptr<TThreadList<TFaxNumberInProgress>> DialingQueueList;
std::unique_ptr<TThreadList<TPrinterRecord>> IncomingPrintQueue;
std::unique_ptr<TThreadList<TPrinterRecord>> OutgoingPrintQueue;
std::unique_ptr<TThreadList<TOwnedRecord>> RemoteSubmitResultList;
std::unique_ptr<TThreadList<TABSpecialRecord>> ABSpecialList;

// SetModemState holds ModemStateLock while it takes the lock of ModemStatusList. Code that holds
// the list must therefore not ask for ModemStateLock, or two threads could wait for each other for
// ever.
platform::CriticalSection ModemStateLock;
platform::CriticalSection PortStateLock;
platform::CriticalSection ModemWindowLock;
platform::CriticalSection UpdateInSlotLock;
platform::CriticalSection UpdateOutSlotLock;
platform::CriticalSection UpdateInEventLock;
platform::CriticalSection UpdateOutEventLock;

// The row number is the TNamedEvent value, so the rows must stay in the order of the enum. With
// true the event stays set until it is reset; with false it lets one waiter through and resets
// itself.
const TNamedEventSpec NamedEventSpecs[static_cast<size_t>(TNamedEvent::Count)] = {
    {"evt_threadjobman_quit", false},      {"evt_failthread_quit", false},
    {"evt_threadupdatein_quit", false},    {"evt_threadupdateout_quit", false},
    {"evt_threadautopurge_quit", false},   {"evt_threadautoArchive_quit", false},
    {"evt_threadImagePrinter_quit", false}, {"evt_threadmailer_QUIT", false},
    {"evt_threadhtml_quit", false},        {"evt_threadRA_quit", false},
    {"Evt_NewVersionThread_Quit", false},  {"evt_threadFAXAGEI_quit", false},
    {"evt_threadFAXAGEO_quit", false},     {"evt_threadSRFAXI_quit", false},
    {"evt_threadSRFAXO_quit", false},      {"EvtiFaxUpdateIncoming", true},
    {"EvtHTMLThreadQuit", false},          {"EvtFTPPublishInProgress", true},
    {"EvtIPrintJobReady", false},          {"EvtOPrintJobReady", false},
    {"EvtArchiveAutoInProgress", true},    {"EvtIUpdateInProgress", true},
    {"EvtOUpdateInProgress", true},        {"EvtArchiveManualInProgress", true},
    {"EvtPurgeAutoInProgress", true},      {"EvtPurgeManualInProgress", true},
    {"EvtStopAutoPurgeThread", false},     {"EvtStopRAThread", false},
    {"EvtRAItemTransmitComplete", false},  {"EvtIFaxSending", true},
    {"EvtIFaxReceiving", true},
};

namespace {

// The tables have one slot more than this, so that modem 32 can use index 32 without a shift.
constexpr int kModems = 32;

// Main thread writes these in the start-up and the end only, before and
// after any worker runs; the events themselves are thread-safe.
std::array<platform::EventPtr, static_cast<size_t>(TNamedEvent::Count)> namedEvents;
// Slot 0 is a real event here, and SetUpdateInEvent accepts 0 for it; in the outgoing table slot 0
// stays null.
std::array<platform::EventPtr, kModems + 1> updateInEvents;   // 0 to 32
std::array<platform::EventPtr, kModems + 1> updateOutEvents;  // 1 to 32
std::atomic<bool> stateExists{false};

std::array<uint8_t, kModems + 1> modemStates{};          // ModemStateLock
std::array<bool, kModems + 1> portStates{};              // PortStateLock
std::array<platform::HWND, kModems + 1> faxManWindows{};  // ModemWindowLock
std::array<platform::HWND, kModems + 1> faxModuleWindows{};

// Not owned, and may be null; each use tests it. It has to be set before InitGlobalState for the
// splash and the express setup to happen.
TGlobalStateServices* services = nullptr;

// An index outside the arrays would write over memory; it is refused here.
bool ModemInRange(int modem, const char* proc, int first = 1) {
  if (modem >= first && modem <= kModems) return true;
  PostErrorLog(GetHubWindow(), "Global State", "GlobalState", proc,
               platform::Format("Modem number %d is out of range", {modem}));
  return false;
}

// The caller must hold the list's lock and may use the result only while holding it, since
// clearing the list destroys the record.
TModemStatusRecord* FindStatus(int modem) {
  for (auto& entry : ModemStatusList->Items())
    if (entry->Number == modem) return entry.get();
  return nullptr;
}

void AnnounceAvailability(int modem, bool available, platform::HWND hub) {
  // Without a hub there is nobody to tell. The messages are posted, not sent, so callers can do
  // this while they hold the list's lock.
  if (hub == 0) return;
  platform::PostMessage(hub, WM_MODEM_AVAIL_TREE, 0, 0);
  platform::PostMessage(hub, WM_MODEM_AVAILABLE, static_cast<platform::WPARAM>(modem), available ? 1 : 0);
}

std::string ModemsKey() { return SettingsKey("Modems"); }

}  // namespace

// Hands out a plain pointer that the table still owns. It is null for a value outside the table
// and outside the life of the state, and FinishGlobalState makes an earlier result invalid.
platform::Event* GetNamedEvent(TNamedEvent which) {
  const auto i = static_cast<size_t>(which);
  return i < namedEvents.size() ? namedEvents[i].get() : nullptr;
}

platform::Event* GetUpdateInEvent(int modem) {
  // Null stands for a number out of range as well as for an event not created; unlike the setter,
  // this logs nothing.
  return modem >= 0 && modem <= kModems ? updateInEvents[static_cast<size_t>(modem)].get() : nullptr;
}

platform::Event* GetUpdateOutEvent(int modem) {
  return modem >= 1 && modem <= kModems ? updateOutEvents[static_cast<size_t>(modem)].get() : nullptr;
}

void SetGlobalStateServices(TGlobalStateServices* s) { services = s; }

bool GlobalStateExists() { return stateExists.load(); }

// ---- start-up and end -----------------------------------------------------------

bool ReadStartMinimized() {
  platform::Registry reg(platform::KEY_READ);
  // A missing General key, as on a first run, counts as not minimized, so the splash is asked for.
  if (!reg.OpenKeyReadOnly(SettingsKey("General"))) return false;
  return ReadRegBoolDef(reg, "Start Minimized", false);
}

// A failure is swallowed on purpose of the caller's flow: the start-up goes on, and without the
// marker the fix-up simply runs again next time.
void WriteBaudFixUpMarker() {
  try {
    platform::Registry reg;
    if (reg.OpenKey(ModemsKey(), true)) reg.WriteInteger("Baud Fix Up Applied", 1);
  } catch (const std::exception&) {
  }
}

// Runs once per installation, guarded by the marker. Without a Modems key it returns before the
// marker is written, so the fix-up is still open when modems are configured later.
void ApplyBaudFixUp() {
  int32_t count = 0;
  {
    platform::Registry reg;
    if (!reg.OpenKey(ModemsKey(), false)) return;
    count = ReadRegIntDef(reg, "Modems Configured", 0);
    if (reg.ValueExists("Baud Fix Up Applied")) return;
  }
  for (int32_t i = 1; i <= count; ++i) {
    platform::Registry reg;
    const std::string key = ModemsKey() + "\\" + ModemKeyName(i);
    // A gap in the numbering is skipped, and opening with false keeps the loop from creating an
    // empty modem key.
    if (!reg.KeyExists(key) || !reg.OpenKey(key, false)) continue;
    for (const char* name : {"Baud Rate In", "Baud Rate Out"})
      if (ReadRegIntDef(reg, name, 10) == 10) reg.WriteInteger(name, 0);
  }
  WriteBaudFixUpMarker();
}

// True says only that there was a path to work on; the access functions do not report their
// errors.
bool PrepareDataFolderAccess(std::string_view dataPath) {
  if (dataPath.empty()) return false;
  ClearTableFilesReadOnly(dataPath);
  GrantEveryoneAccess(dataPath);
  GrantEveryoneAccessToFiles(dataPath);
  return true;
}

void InitGlobalState() {
  // The exchange lets just one caller through, even if two threads arrive together.
  // GlobalStateExists is true from here on, while the lists and events are still being made.
  if (stateExists.exchange(true)) return;
  ApplyBaudFixUp();
  PrepareDataFolderAccess(GetDataPath());
  platform::LoadGlobalFormatSettings();
  GlobalArchiveList = std::make_unique<TThreadList<TOwnedRecord>>();
  ClientMasterList = std::make_unique<TThreadList<TOwnedRecord>>();
  {
    platform::Registry reg(platform::KEY_READ);
    // No General key means a first run. The answer is taken early and kept, because the express
    // setup that depends on it comes at the very end.
    IsFirstRun = !reg.KeyExists(SettingsKey("General"));
  }
  if (services != nullptr) services->CreateSplash(!ReadStartMinimized());
  StartTime = platform::Now();
  {
    std::lock_guard lock(ModemStateLock);
    modemStates.fill(0);
  }
  ModemStatusList = std::make_unique<TThreadList<TModemStatusRecord>>();
  // Flags that are not named here, such as ShutdownInProgress and NoSetPermissions, keep their
  // value, so whatever was set before the start-up survives it.
  for (ByteFlag* flag : {&UpdateInBusy, &JobManBusy, &UpdateOutBusy, &AutoPurgeBusy, &AutoArchiveBusy, &IFaxOutBusy,
                         &FaxAgeTrackingBusy, &IFaxInBusy, &FailManBusy, &NormalizerBusy, &RelocateDataInProgress,
                         &RepairDataInProgress, &DBServerRestartInProgress, &OutboundSuspended,
                         &ModemReinitInProgress})
    *flag = false;
  DBServerState = 0;
  {
    std::lock_guard lock(PortStateLock);
    portStates.fill(false);
  }
  // Incoming events start at 0 and outgoing ones at 1, in line with the ranges that their getters
  // and setters accept.
  for (int i = 0; i <= kModems; ++i)
    updateInEvents[static_cast<size_t>(i)] = platform::CreateEvent("EvtUpdateAvailIN" + std::to_string(i), true);
  for (int i = 1; i <= kModems; ++i)
    updateOutEvents[static_cast<size_t>(i)] = platform::CreateEvent("EvtUpdateAvailOUT" + std::to_string(i), true);
  for (size_t i = 0; i < namedEvents.size(); ++i)
    namedEvents[i] = platform::CreateEvent(NamedEventSpecs[i].Name, NamedEventSpecs[i].ManualReset);
  IncomingPrintQueue = std::make_unique<TThreadList<TPrinterRecord>>();
  OutgoingPrintQueue = std::make_unique<TThreadList<TPrinterRecord>>();
  RemoteSubmitResultList = std::make_unique<TThreadList<TOwnedRecord>>();
  ABSpecialList = std::make_unique<TThreadList<TABSpecialRecord>>();
  DialingQueueList = std::make_unique<TThreadList<TFaxNumberInProgress>>();
  FaxJobList = std::make_unique<TThreadList<TFaxJobRecord>>();
  GlobalOptions = new TOptions();
  GlobalOptions->LoadAllOptions(true);
  SplashLog("Loading Configuration...");
  SplashLog("Configuration Loaded");
  // Comes last so that the setup finds lists, events and options ready.
  if (IsFirstRun && services != nullptr) services->RunExpressSetup();
}

// Workers must have stopped before this runs: the lists are destroyed without a lock that could
// protect their users, and pointers from the event getters become invalid. A second call returns
// at once.
void FinishGlobalState() {
  if (!stateExists.load()) return;
  ClearFaxJobList();
  FaxJobList.reset();
  ClearModemStatusList();
  ModemStatusList.reset();
  if (GlobalOptions != nullptr) {
    // A store that cannot be written must not keep the rest from ending.
    try {
      GlobalOptions->SaveAllOptions();
    } catch (const platform::RegistryError& e) {
      if (platform::RegistrySaveFailures* failures = platform::RegistrySaveFailures::Current())
        failures->Add(e);
      else
        LogSettingsProblem("SaveAllOptions", e.what());
    }
    delete GlobalOptions;
    GlobalOptions = nullptr;
  }
  using E = TNamedEvent;
  auto free = [](E e) { namedEvents[static_cast<size_t>(e)].reset(); };
  // This loop frees the events up to SRFaxOutQuit and the list below names the others, so an event
  // added to the enum after that one must be added to the list too.
  for (int e = 0; e <= static_cast<int>(E::SRFaxOutQuit); ++e) free(static_cast<E>(e));
  for (E e : {E::IFaxUpdateIncoming, E::HTMLThreadQuit, E::FTPPublishInProgress, E::StopAutoPurgeThread,
              E::IPrintJobReady, E::OPrintJobReady, E::ArchiveAutoInProgress, E::IUpdateInProgress,
              E::OUpdateInProgress, E::ArchiveManualInProgress, E::PurgeAutoInProgress, E::PurgeManualInProgress,
              E::StopRAThread, E::IFaxSending, E::IFaxReceiving, E::RAItemTransmitComplete})
    free(e);
  {
    // The setters use the same lock and test the pointer, so a late call finds either a live event
    // or null.
    std::lock_guard lock(UpdateInEventLock);
    for (auto& e : updateInEvents) e.reset();
  }
  {
    std::lock_guard lock(UpdateOutEventLock);
    for (auto& e : updateOutEvents) e.reset();
  }
  IncomingPrintQueue.reset();
  OutgoingPrintQueue.reset();
  RemoteSubmitResultList.reset();
  ABSpecialList.reset();
  DialingQueueList.reset();
  // The service saves the archive list, so it has to run before the list is cleared and destroyed.
  if (services != nullptr) services->SaveAndClearArchiveList();
  GlobalArchiveList->Clear();
  GlobalArchiveList.reset();
  if (services != nullptr) services->ClearClientMasterList();
  ClientMasterList->Clear();
  ClientMasterList.reset();
  // Reset last; from here InitGlobalState can build everything anew.
  stateExists = false;
}

// ---- modem status list --------------------------------------------------------------

void BuildModemStatusList() {
  if (!ModemStatusList) return;
  // Records are appended, never replaced. A rebuild needs ClearModemStatusList first, otherwise a
  // modem appears twice and FindStatus returns the older record.
  std::lock_guard guard(*ModemStatusList);
  platform::Registry reg(platform::KEY_READ);
  if (!reg.OpenKeyReadOnly(ModemsKey())) return;
  const int32_t count = ReadRegIntDef(reg, "Modems Configured", 0);
  for (int32_t i = 1; i <= count; ++i) {
    platform::Registry modem(platform::KEY_READ);
    // A modem whose key cannot be opened gets no record, but the others keep their numbers: with
    // modem 2 missing out of three, the list holds 1 and 3.
    if (!modem.OpenKeyReadOnly(ModemsKey() + "\\" + ModemKeyName(i))) continue;
    auto entry = std::make_unique<TModemStatusRecord>();
    entry->Number = i;
    entry->ModemName = ReadRegStrDef(modem, "Modem Name", "");
    entry->ComPort = ReadRegIntDef(modem, "Com Port", 0);
    entry->UsedFor = static_cast<uint8_t>(ReadRegIntDef(modem, "Used For", 2));
    // A modem counts as unavailable until a state or availability call says otherwise.
    entry->Available = false;
    ModemStatusList->Items().push_back(std::move(entry));
  }
}

void ClearModemStatusList() {
  if (ModemStatusList) ModemStatusList->Clear();
}
void ClearFaxJobList() {
  if (FaxJobList) FaxJobList->Clear();
}
void ClearABSpecialList() {
  if (ABSpecialList) ABSpecialList->Clear();
}

bool IsModemAvailable(int modem) {
  if (!ModemStatusList) return false;
  std::lock_guard guard(*ModemStatusList);
  const TModemStatusRecord* entry = FindStatus(modem);
  return entry != nullptr && entry->Available;
}

bool IsModemAvailableFor(int modem, int usedFor) {
  if (!ModemStatusList) return false;
  std::lock_guard guard(*ModemStatusList);
  const TModemStatusRecord* entry = FindStatus(modem);
  // UsedFor must match exactly: a modem stored with 2 is not reported for 0, even when it is
  // available.
  return entry != nullptr && entry->Available && entry->UsedFor == usedFor;
}

// Stores the availability and tells the hub only when it changed, so repeated reports cause no
// messages. With force the hub is told in either case.
void UpdateModemAvailable(int modem, bool available, platform::HWND hub, bool force) {
  if (!ModemStatusList) return;
  std::lock_guard guard(*ModemStatusList);
  TModemStatusRecord* entry = FindStatus(modem);
  if (entry == nullptr) return;
  // A modem with UsedFor 1 is never marked available, whatever the caller asks for; this comes
  // before the comparison so that such a request counts as no change.
  if (entry->UsedFor == 1) available = false;
  if (!force && entry->Available == available) return;
  entry->Available = available;
  AnnounceAvailability(modem, available, hub);
}

// Unlike UpdateModemAvailable this acts only if the modem's UsedFor equals the given one, and it
// has no way to force a message.
void SetModemAvailable(int modem, int usedFor, bool available, platform::HWND hub) {
  if (!ModemStatusList) return;
  std::lock_guard guard(*ModemStatusList);
  TModemStatusRecord* entry = FindStatus(modem);
  if (entry == nullptr || entry->UsedFor != usedFor || entry->Available == available) return;
  // Keeps the same rule for UsedFor 1 as above, but leaves without telling the hub.
  if (entry->UsedFor == 1) {
    entry->Available = false;
    return;
  }
  entry->Available = available;
  AnnounceAvailability(modem, available, hub);
}

// ---- per-modem state ---------------------------------------------------------------

void SetModemState(int modem, uint8_t state, platform::HWND hub, bool force) {
  if (!ModemInRange(modem, "SetModemState")) return;
  std::lock_guard lock(ModemStateLock);
  try {
    auto& current = modemStates[static_cast<size_t>(modem)];
    // Repeating the current state does nothing, which also skips the availability update; force
    // runs both again.
    if (!force && current == state) return;
    const uint8_t old = current;
    current = state;
    // Only states 0 and 3 make a modem available. Going from 0 to 5 with an available modem posts
    // the two availability messages first and then WM_MODEM_STATE with 5.
    UpdateModemAvailable(modem, state == 0 || state == 3, hub, false);
    if (hub != 0 && (force || old != state))
      platform::PostMessage(hub, WM_MODEM_STATE, static_cast<platform::WPARAM>(modem), state);
  } catch (const std::exception&) {
  }
}

uint8_t GetModemState(int modem) {
  if (!ModemInRange(modem, "GetModemState")) return 0;
  std::lock_guard lock(ModemStateLock);
  return modemStates[static_cast<size_t>(modem)];
}

// Looks at all 32 slots, configured or not, since an unused one stays 0. State 11 counts as idle
// here although SetModemState does not treat it as available.
bool AllModemsIdle() {
  std::lock_guard lock(ModemStateLock);
  for (int i = 1; i <= kModems; ++i) {
    const uint8_t s = modemStates[static_cast<size_t>(i)];
    if (s != 0 && s != 3 && s != 11) return false;
  }
  return true;
}

void SetPortState(int modem, bool open, platform::HWND hub) {
  if (!ModemInRange(modem, "SetPortState")) return;
  {
    std::lock_guard lock(PortStateLock);
    portStates[static_cast<size_t>(modem)] = open;
  }
  if (hub != 0) platform::PostMessage(hub, WM_PORT_STATE, static_cast<platform::WPARAM>(modem), open ? 1 : 0);
}

bool GetPortState(int modem) {
  if (!ModemInRange(modem, "GetPortState")) return false;
  std::lock_guard lock(PortStateLock);
  return portStates[static_cast<size_t>(modem)];
}

namespace {
using WindowArray = std::array<platform::HWND, kModems + 1>;

// Serves both window tables; proc is the public function's name, so that a refused number is
// logged under the name its caller used.
void StoreWindow(WindowArray& windows, int modem, platform::HWND window, const char* proc) {
  if (!ModemInRange(modem, proc)) return;
  std::lock_guard lock(ModemWindowLock);
  windows[static_cast<size_t>(modem)] = window;
}

// A result of 0 means a refused number or no window stored. The handle is a copy, and another
// thread may replace the stored one right after the lock is released.
platform::HWND LoadWindow(const WindowArray& windows, int modem, const char* proc) {
  if (!ModemInRange(modem, proc)) return 0;
  std::lock_guard lock(ModemWindowLock);
  return windows[static_cast<size_t>(modem)];
}
}  // namespace

void SetFaxManThreadWindow(int modem, platform::HWND window) {
  StoreWindow(faxManWindows, modem, window, "SetFaxManThreadWindow");
}
platform::HWND GetFaxManThreadWindow(int modem) { return LoadWindow(faxManWindows, modem, "GetFaxManThreadWindow"); }
void SetFaxModuleWindow(int modem, platform::HWND window) {
  StoreWindow(faxModuleWindows, modem, window, "SetFaxModuleWindow");
}
platform::HWND GetFaxModuleWindow(int modem) { return LoadWindow(faxModuleWindows, modem, "GetFaxModuleWindow"); }

void SetUpdateInEvent(int modem, bool set) {
  if (!ModemInRange(modem, "SetUpdateInEvent", 0)) return;
  std::lock_guard lock(UpdateInEventLock);
  // The event is null before the start-up and after the end, and the call then has no effect.
  if (platform::Event* e = updateInEvents[static_cast<size_t>(modem)].get()) set ? e->Set() : e->Reset();
}

void SetUpdateOutEvent(int modem, bool set) {
  if (!ModemInRange(modem, "SetUpdateOutEvent")) return;
  std::lock_guard lock(UpdateOutEventLock);
  if (platform::Event* e = updateOutEvents[static_cast<size_t>(modem)].get()) set ? e->Set() : e->Reset();
}

void PostQueueViewsChanged(platform::HWND window) {
  // Covers a window that has already been closed, for which the two messages would have no
  // receiver.
  if (!platform::IsWindow(window)) return;
  platform::PostMessage(window, WM_QUEUE_VIEW_CHANGED, 0, 0);
  platform::PostMessage(window, WM_DIAL_VIEW_CHANGED, 0, 0);
}

}  // namespace ov::foundation
