// Where the engine may read or write a file that a session's client names:
// backup files, restore sources, import and export files.
//
// Every such name passes ConfineClientFilePath before the engine touches the
// file. A local session names files of its own machine and gets its path
// back unchanged. A server-side session acts for a remote client: it needs
// the matching database right, and its name must be relative, free of ".."
// and control characters, and lie inside the first of the engine's
// ClientFileFolders once symbolic links are followed; anything else is
// refused with 11013 before a file is opened.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ov::dbengine {

class TOVDBDatabaseManager;
class TOVDBSessionManager;

enum class TOVDBClientFileUse : uint8_t {
  WriteBackup,  // the backup right
  ReadBackup,   // the restore right (restore and backup information)
  ReadImport,   // the maintain right
  WriteExport,  // the maintain right
};

// The right number (0 read .. 10 restore) a use needs.
uint8_t ClientFileRight(TOVDBClientFileUse use);

// The path to open for Name. Raises 11288 (through the session's right
// check) for a missing right, 11013 for a name outside the folders.
std::string ConfineClientFilePath(TOVDBSessionManager& session, TOVDBDatabaseManager* database,
                                  std::string_view name, TOVDBClientFileUse use);

}  // namespace ov::dbengine
