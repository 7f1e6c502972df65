// Stand-ins for the parts of the server that other subsystems will bring:
// the hub window and the splash window (their lines go to standard error),
// the first-run wizard and the archive and client lists' save and clear.
// Each says in its line what is not there yet. Main thread only.
#pragma once

#include <string_view>

#include "foundation/settings/global_state.h"
#include "platform/messages.h"

namespace ov::ovserver3 {

// One line on standard error, "<time> <text>", or "<time> [<source>] <text>".
void LogLine(std::string_view text);
void LogLine(std::string_view source, std::string_view text);

// A message window that writes what workers post to the hub.
platform::HWND CreateHubStandIn();

class TStandInServices : public foundation::TGlobalStateServices {
 public:
  void CreateSplash(bool show) override;
  void RunExpressSetup() override;
  void SaveAndClearArchiveList() override;
  void ClearClientMasterList() override;
};

}  // namespace ov::ovserver3
