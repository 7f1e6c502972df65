// Start-up, log-in and run-state routines: the marker file by which the
// network clients see the server running, whether a client is logged on,
// the import of a version 2 installation's data path and passwords, the
// removal of stale client object files, the desktop launcher that locks the
// session, and which workers and background operations are busy.
//
// The log-on start entry is in autostart.h. Any thread may ask the busy
// mask and the in-progress questions; they read flags and events without a
// lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/texts/definitions.h"

namespace ov::foundation {

// ---- log-in ---------------------------------------------------------------------

// <data folder>/<workstation name>HOST.login.
std::string ServerLoginFileName();
// Writes the one line "Created: mm-dd-yyyy hh:mm:ss"; errors are ignored,
// and nothing is written without a data path.
void CreateServerLoginFile();
void DeleteServerLoginFile();
// The line of the marker file for the moment `when`.
std::string ServerLoginLine(TDateTime when);

// The sessions of the database server, which the data store reaches.
class TDBServerSessions {
 public:
  virtual ~TDBServerSessions() = default;
  virtual int SessionCount() = 0;
  // False when there is no such session.
  virtual bool SessionInfo(int number, std::string& userName, std::string& userAddress) = 0;
};
void SetDBServerSessions(TDBServerSessions* sessions);

// Whether the network client is logged on: a database server session of
// "FAX CLIENT ON <client>" with an address (when the server is in use), or
// its log-in file in the data folder. A name that is empty or holds a path
// separator or ".." is never online.
bool IsClientOnline(std::string_view client);

// ---- version 2 import --------------------------------------------------------------

// "Orvane Fax Server/ovserver2.ini" in the first folder of $XDG_DATA_DIRS
// (default /usr/local/share:/usr/share) that holds it; empty when none.
std::string FindPriorVersionIni();
// "DataPath" of section "settings" of that file; empty without the file.
std::string ReadPriorVersionDataPath();
// The value of `key` in `section` of an ini text (names compared without
// regard to case, the value trimmed); `def` when it is not there.
std::string IniValue(std::string_view text, std::string_view section, std::string_view key, std::string_view def);
// A password version 2 stored, deciphered with its key and enciphered for
// this version with GlobalOptions' password manager ("" without one).
std::string ReencipherImportedPassword(std::string_view storedText);

// Deletes every "*.obj" directly in `folder` whose file name (ignoring case)
// is not the file name of an entry of `keepList`.
void DeleteOrphanClientObjects(std::string_view folder, const StringList& keepList);

// ---- desktop launcher ---------------------------------------------------------------

// The user's desktop folder: $XDG_DESKTOP_DIR when absolute, else ~/Desktop.
std::string DesktopFolder();
// Saves a launcher that locks the session (`loginctl lock-session`) on the
// desktop. An empty name becomes "LOCK MY WORKSTATION.lnk"; a name without
// ".lnk" (any case) gets it. The file is the name with ".lnk" replaced by
// ".desktop". False, with nothing written, when loginctl is not installed or
// the name holds a "/".
bool CreateLockWorkstationShortcut(std::string& name);

// ---- busy workers and operations ---------------------------------------------------------

// Bit n for worker n of WorkerNames.
uint8_t WorkerBusyMask();
// Whether the marker event is set; asking leaves it set.
bool IsPurgeAutoInProgress();
bool IsAutoArchiveInProgress();
bool IsArchiveManualInProgress();
// 34780 to the hub, wParam 0, level 0; false when the post failed.
bool PostHubThreadLine(std::string_view text);

}  // namespace ov::foundation
