// The decisions of the fax server's entry: the start-up switch, the command
// a second start relays to the running server, and whether a downloaded
// update installer is due instead of the server.
//
// The program (apps/ovserver3) takes the instance lock first and asks these;
// a second start relays and ends before it reads or writes any setting.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/messages.h"

namespace ov::foundation {

inline constexpr const char* kApplicationTitle = "Orvane Fax Server";

// Messages the running server's main window takes from a second start.
inline constexpr platform::UINT WM_EXTERNAL_SHOW = 34175;
inline constexpr platform::UINT WM_EXTERNAL_QUIT = 34830;
inline constexpr platform::UINT WM_EXTERNAL_STOP = 34832;

// True when a parameter is "startup" after a leading "-" or "/", in any case.
bool HasStartupSwitch(const std::vector<std::string>& params);
// Each parameter after one blank, the whole trimmed.
std::string JoinCommandLine(const std::vector<std::string>& params);
// What a second start relays: "QUIT" or "STOP" for that single parameter in
// any case, else "SHOW".
std::string RelayCommandOf(const std::vector<std::string>& params);
// The message for a relayed command; 0 for anything but the three.
platform::UINT RelayMessageOf(std::string_view command);

// General "Update Install Type" read-only (default 2); 2 without the key.
uint8_t ReadUpdateInstallType();

// What the entry needs of the version check: the latest build's version
// text (empty when it could not be fetched) and the proof that an installer
// file is that build's genuine installer. Without a proof nothing is run.
struct TUpdateCheck {
  std::function<std::string()> LatestBuildVersion;
  std::function<bool(const std::string& installer)> VerifyInstaller;
};

// True when a downloaded, verified installer is due instead of the server;
// `installer` is the registry's "Last Version Update" "File". A stale
// installer (missing, or not newer than `ownVersion`) is deleted together
// with that key. `check` without a latest build fetches nothing.
bool PendingUpdateInstaller(const TUpdateCheck& check, const std::string& ownVersion, std::string& installer);

}  // namespace ov::foundation
