// Network shares of this computer: Samba user shares, read, added and
// removed through `net usershare` (info, add, delete) with a fixed argument
// vector, never a shell. Only the data share tool adds shares.
//
// Share names are compared without regard to case (as Samba does); paths
// exactly, since Linux paths are case-sensitive. Any thread may call these;
// `net` serialises its own changes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ov::platform {

struct UserShare {
  std::string Name;
  std::string Path;
  std::string Comment;
  std::string Acl;  // "S-1-1-0:F,S-1-5-32-544:R," as net prints it
};

// One entry of a share's access list: the account (a SID or a name, as
// stored) and its right, 'F' full, 'R' read or 'D' denied.
struct ShareAce {
  std::string Account;
  char Access = 0;
};

// The program and leading arguments used for every call; {"net"} unless
// changed. Tests give {"net", "-s", <private smb.conf>} or a missing program.
void SetShareTool(std::vector<std::string> command);

// Every user share; false when the shares cannot be listed (no `net`, or it
// failed), with the reason in `error` when given.
bool ListUserShares(std::vector<UserShare>& shares, std::string* error = nullptr);
// Adds the share `name` on `path`, or replaces the share of that name (which
// also moves it to `path`). `access` becomes its whole access list; give
// SIDs ("S-1-1-0" is Everyone), since names cannot be resolved while smbd is
// not running. False when `net` refuses it, with net's message in `error`;
// also, before `net` runs, for a name IsValidShareName rejects, an empty
// path, a path or comment that `net` could take for an option (leading "-")
// or that holds control characters, and an empty or malformed access list.
bool AddUserShare(const std::string& name, const std::string& path, const std::string& comment,
                  const std::vector<ShareAce>& access, bool guestOk, std::string* error = nullptr);
// Deletes the share of exactly that name; false when `net` fails or the
// name cannot be a share name.
bool DeleteUserShare(const std::string& name);

// The shares described by `net usershare info` output ("[name]" then
// "key=value" lines). Lines it does not understand are skipped.
std::vector<UserShare> ParseUserShareInfo(std::string_view text);
// The entries of an access list text; malformed entries are skipped.
std::vector<ShareAce> ParseShareAcl(std::string_view acl);
// Whether `name` can be a user share name and be passed to `net` as one: not
// empty, at most 80 characters, no leading "-", nothing outside the printable
// ASCII range, none of %<>*?|/\+=;:",.
bool IsValidShareName(std::string_view name);

}  // namespace ov::platform
