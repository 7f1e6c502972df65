// The settings object: construction, locked folders, the log-on start
// switch, the security record and the auto-lock timer.
#include "foundation/settings/options.h"

#include <algorithm>
#include <limits>

#include "foundation/settings/autostart.h"
#include "foundation/settings/global_state.h"
#include "foundation/settings/operator_windows.h"
#include "foundation/settings/registry_utils.h"
#include "foundation/settings/settings_reader.h"
#include "foundation/utils/device_facts.h"
#include "foundation/utils/hub_posting.h"
#include "platform/format.h"
#include "platform/registry.h"

namespace ov::foundation {

namespace {

std::string Section(std::string_view path) { return std::string(RegistryRoot) + "\\" + std::string(path); }

// The position is the folder kind, 0 to 3, and the index into LockedFolderLists; in another order,
// stored folders would load under the wrong kind.
constexpr std::array<const char*, 4> kLockedFolderKeys = {
    "Locked Folders\\Incoming", "Locked Folders\\Outgoing", "Locked Folders\\Archives\\Incoming",
    "Locked Folders\\Archives\\Outgoing"};

// The stored record is found by these two names; under a changed name LoadSecurity would find no
// value and set the initial password again.
constexpr const char* kSecuritySection = "Modem Driver";
constexpr const char* kSignature = "Signature";

}  // namespace

TOptions::TOptions() : Clock([] { return platform::Now(); }) {
  MigratePrinterKeys();
  AutoLockTimer = CreateAutoLockTimer();
  // Stays off until ResetAutoLockTimer gives it an interval from the security record.
  AutoLockTimer->SetEnabled(false);
  AutoLockTimer->OnTimer = [this] { AutoLockTimerFired(); };
}

TOptions::~TOptions() {
  // Dropped first, since its handler holds `this` and must not run while the object is taken
  // apart. The save sits inside the try because an exception leaving a destructor ends the
  // program.
  AutoLockTimer.reset();
  try {
    SaveLockedFolders();
  } catch (const platform::RegistryError& e) {
    // The owner that collects failed saves reports them once.
    if (platform::RegistrySaveFailures* failures = platform::RegistrySaveFailures::Current())
      failures->Add(e);
    else
      LogSettingsProblem("Destroy", e.what());
  } catch (const std::exception& e) {
    LogSettingsProblem("Destroy", e.what());
  }
}

// ---- locked folders ------------------------------------------------------------

bool TOptions::IsFolderLocked(uint8_t kind, std::string_view folder) const {
  return kind < LockedFolderLists.size() && LockedFolderLists[kind].Contains(folder);
}

void TOptions::LockFolder(uint8_t kind, std::string_view folder) {
  if (kind < LockedFolderLists.size()) LockedFolderLists[kind].Add(folder);
}

void TOptions::UnlockFolder(uint8_t kind, std::string_view folder) {
  if (kind < LockedFolderLists.size()) LockedFolderLists[kind].Remove(folder);
}

void TOptions::LoadLockedFolders() {
  for (size_t i = 0; i < kLockedFolderKeys.size(); ++i) {
    // Cleared before the key is opened, so a section that cannot be opened leaves an empty list
    // and not the old one.
    LockedFolderLists[i].Clear();
    Registry reg;
    if (!reg.OpenKey(Section(kLockedFolderKeys[i]), true)) continue;
    int32_t count = 0;
    if (reg.GetDataType("Count") == platform::RegDataType::Unknown || reg.GetDataType("Count") == platform::RegDataType::Integer)
      count = ReadRegIntDef(reg, "Count", 0);
    else
      LogSettingsProblem("LoadLockedFolders", std::string(kLockedFolderKeys[i]) + " \"Count\" is not a number");
    for (int32_t n = 1; n <= count; ++n) {
      const std::string name = "Folder" + std::to_string(n);
      // Gaps are expected: SaveLockedFolders skips an empty name but keeps its number. A list of
      // "A", "" and "C" is stored as Count 3 with Folder1 and Folder3.
      if (reg.GetDataType(name) != platform::RegDataType::String) continue;
      const std::string folder = reg.ReadString(name);
      if (!folder.empty()) LockedFolderLists[i].Add(folder);
    }
  }
}

void TOptions::SaveLockedFolders() const {
  Registry reg;  // the four lists reach the store in one save
  for (size_t i = 0; i < kLockedFolderKeys.size(); ++i) {
    if (!RecreateKey(reg, Section(kLockedFolderKeys[i]))) continue;
    const StringList folders = LockedFolderLists[i].Items();
    reg.WriteInteger("Count", static_cast<int32_t>(folders.size()));
    for (size_t n = 0; n < folders.size(); ++n)
      if (!folders[n].empty()) reg.WriteString("Folder" + std::to_string(n + 1), folders[n]);
  }
}

// ---- log-on start ---------------------------------------------------------------------

void TOptions::SetGeneral_AutoStart(bool value) {
  std::string error;
  // The entry is written with the current General_SimulateWindowsService, so that field must be
  // set first.
  const bool done = value ? WriteAutoStartValue(General_SimulateWindowsService, error) : RemoveAutoStartValue(error);
  if (done)
    autoStart_ = value;
  else
    ServerMessageDlg(error, mtWarning, {mbOK}, nullptr);
}

// ---- security and auto-lock -------------------------------------------------------------

void TOptions::LoadSecurity() {
  Registry reg;
  if (!reg.OpenKey(Section(kSecuritySection), true)) return;
  bool unusable = false;
  if (reg.ValueExists(kSignature)) {
    if (reg.GetDataType(kSignature) != platform::RegDataType::Binary ||
        reg.GetDataSize(kSignature) > static_cast<int>(sizeof(TSecurityRecord))) {
      // Kept as stored; this instance works with the default record.
      unusable = true;
      LogSettingsProblem("LoadSecurity", "Modem Driver \"Signature\" is not a binary value of at most 72 bytes");
    } else {
      reg.ReadBinaryData(kSignature, &Security, static_cast<int>(sizeof Security));
      // The length comes from the registry, so it is limited before PasswordText is called on the
      // record.
      if (Security.PasswordLength > TSecurityRecord::kMaxPasswordLength)
        Security.PasswordLength = TSecurityRecord::kMaxPasswordLength;
    }
  }
  // A missing value, an unusable one and an empty password all lead to the default record, whose
  // password is the initial one in enciphered form.
  if (unusable || !reg.ValueExists(kSignature) || Security.PasswordText().empty()) {
    Security = TSecurityRecord{};
    Security.SetPasswordText(PassMan.EncryptPassword(InitialSettingsPassword()));
    Security.InactivityMinutes = 60;
    // An unusable value stays in the registry only until SaveSecurity next writes the record.
    if (!unusable) reg.WriteBinaryData(kSignature, &Security, static_cast<int>(sizeof Security));
  }
  reg.CloseKey();
  if (Security.LockAfterInactivity != 0) ResetAutoLockTimer(platform::Now());
}

// Does not touch the timer: changed lock settings take effect with the next ResetAutoLockTimer.
void TOptions::SaveSecurity() const {
  Registry reg;
  if (!reg.OpenKey(Section(kSecuritySection), true)) return;
  reg.WriteBinaryData(kSignature, &Security, static_cast<int>(sizeof Security));
}

// The activity time is only recorded; the interval is the full number of minutes, not shortened by
// time already passed.
void TOptions::ResetAutoLockTimer(TDateTime activityTime) {
  LastActivity = activityTime;
  AutoLockTimer->SetEnabled(false);
  // Minutes of 0 or less give a zero interval, which never fires.
  const int64_t ms = std::clamp<int64_t>(int64_t{Security.InactivityMinutes} * 60000, 0,
                                         std::numeric_limits<uint32_t>::max());
  // 60 minutes give 3,600,000 ms. The product is taken in 64 bits, as 35,792 minutes would
  // overflow a signed 32-bit one; from 71,583 minutes on, the limit of 4,294,967,295 ms applies
  // and the cast loses nothing.
  AutoLockTimer->SetInterval(static_cast<uint32_t>(ms));
  AutoLockTimer->SetEnabled(Security.LockAfterInactivity != 0);
}

// Fires once: it posts the message and switches the timer off, and the next ResetAutoLockTimer
// arms it again. Nothing is locked here; that is left to the receiver of WM_AUTOLOCK.
void TOptions::AutoLockTimerFired() {
  platform::PostMessage(GetHubWindow(), WM_AUTOLOCK, 0, 0);
  AutoLockTimer->SetEnabled(false);
}

}  // namespace ov::foundation
