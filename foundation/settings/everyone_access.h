// Access to the data folder for the office: what the network clients that
// reach the folder directly need.
//
// "Everyone" is a configured group: Permissions "Access Group" (empty or
// missing: the server user's own primary group). A file or folder that has
// no access-list entry naming that group gets one, read and write (and
// execute for folders and executables); a folder also gets the entry in its
// default access list, so new files inherit it, and the setgid bit, so they
// keep the folder's group. Others never gain write. A path whose access list
// names the group already (with any rights) is left as it is, and so is a
// path that does not exist. On a file system without access lists the
// group's mode bits are set instead (with setgid on folders). Errors are not
// reported. Any thread may call these.
#pragma once

#include <string_view>

namespace ov::foundation {

void GrantEveryoneAccess(std::string_view path);
// GrantEveryoneAccess for every file (not sub-folder) directly in the folder.
void GrantEveryoneAccessToFiles(std::string_view folder);

}  // namespace ov::foundation
