/*
 * Turns the name a session gives for a file into the path to open. A server-side name passes the
 * right check, then a purely textual clean-up, then a comparison with the configured folder on the
 * real file system. Both name checks report failure as a plain value, which ConfineClientFilePath
 * turns into the one error raised by Refuse.
 */
#include "dbengine/core/tables/client_file_paths.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"

namespace ov::dbengine {
namespace {

namespace fs = std::filesystem;

// The error carries the name as the client sent it, not the resolved server path. Callers go
// straight on after the call, so it must not return.
[[noreturn]] void Refuse(TOVDBSessionManager& session, std::string_view name) {
  TOVDBErrorContext context;
  context.TableName = std::string(name);
  session.Engine().RaiseError(OVDB_OSEACCES, context);
}

// The name as relative parts with "/" between them; empty when it is
// absolute, names a drive, climbs with "..", or holds control characters.
std::string RelativeParts(std::string_view name) {
  std::string text(name);
  std::replace(text.begin(), text.end(), '\\', '/');
  // Backslashes are already "/" here, so "\x" counts as absolute too. A colon is refused at any
  // position, not just after a drive letter.
  if (text.empty() || text.front() == '/' || text.find(':') != std::string::npos) return {};
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 32; })) return {};
  std::string out;
  size_t start = 0;
  // "a\.\b//c" gives "a/b/c": empty and "." parts are dropped. A name of only such parts, like
  // "./", ends up empty and is refused by the caller.
  while (start <= text.size()) {
    const size_t end = std::min(text.find('/', start), text.size());
    const std::string part = text.substr(start, end - start);
    if (part == "..") return {};
    if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
    start = end + 1;
  }
  return out;
}

// Whether Path lies inside Folder (both made canonical, links followed for
// every part that exists).
bool Inside(const fs::path& folder, const fs::path& path) {
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return false;
  // A backup or export about to be written need not exist yet; fs::canonical would fail on it.
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto r = root.begin();
  auto p = real.begin();
  // Compares whole parts, not characters, so "/data/files2/x" is not taken to be inside
  // "/data/files".
  for (; r != root.end(); ++r, ++p)
    if (p == real.end() || *p != *r) return false;
  return p != real.end();  // the folder itself is no file
}

}  // namespace

uint8_t ClientFileRight(TOVDBClientFileUse use) {
  switch (use) {
    case TOVDBClientFileUse::WriteBackup: return 9;
    case TOVDBClientFileUse::ReadBackup: return 10;
    case TOVDBClientFileUse::ReadImport:
    case TOVDBClientFileUse::WriteExport: return 8;
  }
  // Reached only by a value outside the enumeration.
  return 8;
}

std::string ConfineClientFilePath(TOVDBSessionManager& session, TOVDBDatabaseManager* database,
                                  std::string_view name, TOVDBClientFileUse use) {
  if (!session.IsServerSide()) return std::string(name);
  session.CheckDatabaseRight(database, ClientFileRight(use));
  const std::vector<std::string>& folders = session.Engine().Settings.ClientFileFolders;
  const std::string relative = RelativeParts(name);
  // With no folder configured, every server-side name is refused.
  if (folders.empty() || folders.front().empty() || relative.empty()) Refuse(session, name);
  const fs::path path = fs::path(folders.front()) / relative;
  if (!Inside(folders.front(), path)) Refuse(session, name);
  return path.string();
}

}  // namespace ov::dbengine
