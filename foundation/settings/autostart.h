// The log-on start entry: the desktop entry
// $XDG_CONFIG_HOME/autostart/orvane-fax-server.desktop, which starts the
// server (with " -startup" when asked) when the user logs on. Written
// atomically (temporary file, fsync, rename).
#pragma once

#include <string>

namespace ov::foundation {

// The autostart folder and the entry's file.
std::string AutoStartFolder();
std::string AutoStartFile();

// Removes the entry (its result ignored), then writes it for `program`
// (the running program when empty). False with the error text on failure.
bool WriteAutoStartValue(bool withStartupSwitch, std::string& error, const std::string& program = {});
// True when the entry is gone afterwards.
bool RemoveAutoStartValue(std::string& error);

// Writes `text` to `file` (mode 0644) through a temporary file beside it,
// fsync and rename; false with errno kept on failure.
bool WriteFileAtomically(const std::string& file, const std::string& text);

// The Exec= value of a desktop entry that runs `program` with `arguments`.
std::string DesktopExecLine(const std::string& program, const std::string& arguments);

}  // namespace ov::foundation
