// The data share tool: publishes the fax server's data folder as the user
// share "OVSERVER3" with full access for Everyone and guests refused,
// creating the share or correcting its path, and logs every step.
//
// Single-threaded: one run of the program calls these once.
#pragma once

#include <string>
#include <vector>

#include "platform/date_time.h"

namespace ov::sharetool {

inline constexpr const char* kShareName = "OVSERVER3";
inline constexpr const char* kLogFileName = "sharetoolInstallLog.txt";

// General "Data Path" of the fax server's settings, read only; the default
// data folder when the key or value is missing or the value is empty.
std::string GetDataPath();

// Makes the share valid and appends a line per step to `log`; true when the
// share exists at the end. A failure ends the steps with an "Exception: "
// line and gives false.
bool VerifyAndSharetool(std::vector<std::string>& log);

// The first line of the log: the time of the run.
std::string RunTimeLine(platform::TDateTime when);

// The folder of the log: "orvane-fax-server" under $XDG_STATE_HOME, else
// under ~/.local/state.
std::string GetLogFolder();

// Replaces `folder`/sharetoolInstallLog.txt with `lines`. The folder is made
// (mode 0700) when missing and must be a real folder of this user, and the
// file is written beside it and renamed into place, so no link planted at
// either name is followed. False when it cannot be written.
bool SaveLog(const std::string& folder, const std::vector<std::string>& lines);

// The whole program: the log's time and version lines, the steps, the log
// saved (a failure to save is ignored). 0 when the share is valid, else 1.
int RunShareTool();

}  // namespace ov::sharetool
