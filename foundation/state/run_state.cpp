/*
 * Answers questions about the running installation from files, environment variables, database
 * sessions and global flags. The log-in routines share one naming scheme in the data folder: the
 * server writes and removes its own marker there, while IsClientOnline asks the database sessions
 * first and then looks for a client's file. The import routines find the old ini file, pick values
 * out of its text and convert stored passwords. State kept here is the one session pointer, which
 * has to be set before sessions can be asked; without it the files alone decide.
 */
#include "foundation/state/run_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/settings/autostart.h"
#include "foundation/settings/global_state.h"
#include "foundation/settings/modem_settings.h"
#include "foundation/settings/options.h"
#include "foundation/settings/pass_man.h"
#include "foundation/utils/device_facts.h"
#include "foundation/utils/hub_posting.h"
#include "foundation/utils/path_utils.h"
#include "platform/format.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/text_lines.h"

namespace ov::foundation {

namespace {

// Borrowed from whoever calls SetDBServerSessions and not deleted here, so the object must outlive
// its use or be replaced by null.
TDBServerSessions* dbSessions = nullptr;

using platform::SplitText;
using platform::TrimBlanks;

// Accepts both kinds of separator, so "C:\data\A.obj" and "/data/A.obj" both give "A.obj"; a text
// without one comes back whole.
std::string BaseName(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A client name that can be part of a file name in the data folder.
bool IsPlainClientName(std::string_view client) {
  // The name becomes part of a path in IsClientOnline; refusing separators and ".." keeps that
  // path inside the data folder. A harmless "a..b" is refused too.
  if (client.empty() || client.find("..") != std::string_view::npos) return false;
  for (const char c : client)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

// An event that cannot be had counts as not set.
bool MarkerSet(TNamedEvent which) {
  platform::Event* e = GetNamedEvent(which);
  return e != nullptr && e->IsSet();
}

// The program `name` in $PATH; empty when it is not installed.
std::string FindProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  for (const std::string_view dir : SplitText(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin", ':')) {
    // An empty $PATH entry is skipped rather than taken as the current folder.
    if (dir.empty()) continue;
    const std::string candidate = std::string(dir) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace

// ---- log-in ---------------------------------------------------------------------

std::string ServerLoginFileName() {
  // "HOST" keeps the server's marker apart from a client on the same machine: on PC1 the server
  // writes "PC1HOST.login", while client PC1 is looked up as "PC1.login".
  const std::string data = GetDataPath();
  return data.empty() ? std::string() : IncludeBackslash(data) + GetWorkstationName() + "HOST.login";
}

std::string ServerLoginLine(TDateTime when) {
  return "Created: " + platform::FormatDateTime("mm-dd-yyyy hh:mm:ss", when, platform::GlobalFormatSettings());
}

void CreateServerLoginFile() {
  const std::string file = ServerLoginFileName();
  if (file.empty()) return;
  // An older marker is overwritten, so the file holds just the latest start; binary mode keeps the
  // CR LF as written.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << ServerLoginLine(platform::Now()) << "\r\n";
}

void DeleteServerLoginFile() {
  const std::string file = ServerLoginFileName();
  if (!file.empty()) ::unlink(file.c_str());
}

void SetDBServerSessions(TDBServerSessions* sessions) { dbSessions = sessions; }

bool IsClientOnline(std::string_view client) {
  if (!IsPlainClientName(client)) return false;
  if (DBServerState == 1 && dbSessions != nullptr) {
    const std::string wanted = "FAX CLIENT ON " + std::string(client);
    const int count = dbSessions->SessionCount();
    // Sessions are numbered from 1. One that SessionInfo cannot report is passed over, and so is
    // one without an address.
    for (int i = 1; i <= count; ++i) {
      std::string user, address;
      if (dbSessions->SessionInfo(i, user, address) && !address.empty() && platform::SameTextCp1252(user, wanted))
        return true;
    }
  }
  // Reached also when the database server is in use but lists no matching session, so the log-in
  // file can still prove the client online.
  const std::string data = GetDataPath();
  if (data.empty() || !FolderExists(data)) return false;
  return FileExists(IncludeBackslash(data) + std::string(client) + ".login");
}

// ---- version 2 import --------------------------------------------------------------

std::string FindPriorVersionIni() {
  const char* env = std::getenv("XDG_DATA_DIRS");
  // A variable that is set but empty counts as unset. Relative folders are skipped, as the result
  // would depend on the current folder.
  for (const std::string_view dir : SplitText(env != nullptr && *env != '\0' ? env : "/usr/local/share:/usr/share", ':')) {
    if (dir.empty() || dir.front() != '/') continue;
    const std::string file = std::string(dir) + "/Orvane Fax Server/ovserver2.ini";
    if (FileExists(file)) return file;
  }
  return {};
}

// The first match wins. A key present with nothing after "=" gives an empty text, not `def`.
std::string IniValue(std::string_view text, std::string_view section, std::string_view key, std::string_view def) {
  bool inSection = false;
  for (const std::string_view piece : SplitText(text, '\n')) {
    const std::string_view line = TrimBlanks(piece);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      // For "[settings]" the bracket closes at 9, so 8 characters from position 1 are compared. A
      // heading without "]" ends the current section, and its keys are ignored.
      inSection = close != std::string_view::npos && platform::SameTextCp1252(TrimBlanks(line.substr(1, close - 1)), section);
      continue;
    }
    if (!inSection) continue;
    // Splitting at the first "=" leaves later ones in the value: "DataPath=a=b" gives "a=b".
    const size_t eq = line.find('=');
    if (eq != std::string_view::npos && platform::SameTextCp1252(TrimBlanks(line.substr(0, eq)), key))
      return std::string(TrimBlanks(line.substr(eq + 1)));
  }
  return std::string(def);
}

std::string ReadPriorVersionDataPath() {
  const std::string file = FindPriorVersionIni();
  if (file.empty()) return {};
  // A file that cannot be opened yields no text, and so the empty default.
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return IniValue(text.str(), "settings", "DataPath", "");
}

std::string ReencipherImportedPassword(std::string_view storedText) {
  if (GlobalOptions == nullptr) return {};
  // The old key goes into a separate manager, so the one in GlobalOptions keeps its own key for
  // the enciphering.
  TPassMan prior;
  prior.SetCipherKey(PriorVersionCipherKey());
  return GlobalOptions->PassMan.EncryptPassword(prior.DecryptPassword(storedText));
}

// An empty `keepList` spares nothing: every "*.obj" found is deleted. Entries may carry a folder,
// since just their file names are compared.
void DeleteOrphanClientObjects(std::string_view folder, const StringList& keepList) {
  StringList files;
  ListFiles(files, folder, "*.obj", false);
  for (const auto& file : files) {
    bool keep = false;
    for (const auto& k : keepList)
      if (platform::SameTextCp1252(BaseName(k), file)) keep = true;
    if (!keep) DeleteFileIfExists(IncludeBackslash(folder) + file);
  }
}

// ---- desktop launcher ---------------------------------------------------------------

std::string DesktopFolder() {
  if (const char* dir = std::getenv("XDG_DESKTOP_DIR"); dir != nullptr && dir[0] == '/') return dir;
  return platform::HomeDir() + "/Desktop";
}

// `name` is also an output: the default or the added ".lnk" stays in it even when the result is
// false.
bool CreateLockWorkstationShortcut(std::string& name) {
  if (name.empty()) name = "LOCK MY WORKSTATION.lnk";
  // The extension is searched in a lower-case copy, but its position is used in `name`. This holds
  // because code page 1252 has one byte per character, so both texts line up.
  std::string lower = platform::LowerCp1252(name);
  size_t lnk = lower.find(".lnk");
  if (lnk == std::string::npos) {
    name += ".lnk";
    lower += ".lnk";
    lnk = lower.size() - 4;
  }
  // Checked before anything is created, as the name becomes a file name on the desktop.
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return false;
  const std::string loginctl = FindProgram("loginctl");
  if (loginctl.empty()) return false;
  std::string fileName = name;
  // "Lock.LNK" has `lnk` 4, which makes the file "Lock.desktop" and the title "Lock".
  fileName.replace(lnk, 4, ".desktop");
  const std::string title = platform::Cp1252ToUtf8(name.substr(0, lnk) + name.substr(lnk + 4));
  const std::string entry = "[Desktop Entry]\nType=Application\nName=" + title + "\nExec=" +
                            DesktopExecLine(loginctl, "lock-session") + "\nIcon=system-lock-screen\nTerminal=false\n";
  std::error_code ec;
  // An error here is not looked at; if the folder is still missing, the write below fails and
  // gives false.
  std::filesystem::create_directories(DesktopFolder(), ec);
  const std::string file = DesktopFolder() + "/" + platform::Cp1252ToUtf8(fileName);
  if (!WriteFileAtomically(file, entry)) return false;
  // Desktops start only launchers marked executable.
  ::chmod(file.c_str(), 0755);
  return true;
}

// ---- busy workers and operations ---------------------------------------------------------

uint8_t WorkerBusyMask() {
  uint8_t mask = 0;
  if (UpdateInBusy) mask |= 0x01;
  if (UpdateOutBusy) mask |= 0x02;
  if (JobManBusy) mask |= 0x04;
  if (AutoPurgeBusy) mask |= 0x08;
  if (AutoArchiveBusy) mask |= 0x10;
  if (NormalizerBusy) mask |= 0x20;
  // Both internet fax directions share one bit, so the mask cannot tell which is busy.
  if (IFaxOutBusy || IFaxInBusy) mask |= 0x40;
  if (FailManBusy) mask |= 0x80;
  return mask;
}

bool IsPurgeAutoInProgress() { return MarkerSet(TNamedEvent::PurgeAutoInProgress); }
bool IsAutoArchiveInProgress() { return MarkerSet(TNamedEvent::ArchiveAutoInProgress); }
bool IsArchiveManualInProgress() { return MarkerSet(TNamedEvent::ArchiveManualInProgress); }

bool PostHubThreadLine(std::string_view text) { return PostThreadLogLine(GetHubWindow(), text, true, 0); }

}  // namespace ov::foundation
