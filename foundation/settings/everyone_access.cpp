/*
 * Gives one group read and write access to a path, through a POSIX access list where the file
 * system has them and through mode bits where it does not. The group is looked up first, then the
 * path's list is read, extended and written back, and a folder also gets a default list and the
 * setgid bit. Each step that fails ends the work quietly, and what was done before it stays.
 */
#include "foundation/settings/everyone_access.h"

#include <acl/libacl.h>
#include <grp.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/settings/settings_reader.h"

namespace ov::foundation {

namespace {

// Permissions "Access Group", else the primary group of the server's user.
bool AccessGroup(gid_t& gid) {
  std::string name;
  {
    platform::Registry reg;
    if (reg.OpenKeyReadOnly(SettingsKey("Permissions")) &&
        reg.GetDataType("Access Group") == platform::RegDataType::String)
      name = reg.ReadString("Access Group");
  }
  if (name.empty()) {
    gid = ::getgid();
    return true;
  }
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  // An unknown group name gives false, and the caller then leaves the path alone instead of
  // falling back to the process's group.
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  gid = found->gr_gid;
  return true;
}

class Acl {
 public:
  explicit Acl(acl_t acl) : acl_(acl) {}
  ~Acl() {
    if (acl_ != nullptr) acl_free(acl_);
  }
  Acl(const Acl&) = delete;
  Acl& operator=(const Acl&) = delete;
  // Returned by reference because acl_create_entry may move the list to new memory and change the
  // handle; the destructor must free the new one.
  acl_t& get() { return acl_; }
  explicit operator bool() const { return acl_ != nullptr; }

 private:
  acl_t acl_;
};

bool NamesGroup(acl_t acl, gid_t gid) {
  acl_entry_t entry;
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &entry) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    // Only entries with a group qualifier are compared. The owning group's entry has the tag
    // ACL_GROUP_OBJ, so a path the group merely owns still gets a named entry.
    if (acl_get_tag_type(entry, &tag) != 0 || tag != ACL_GROUP) continue;
    auto* qualifier = static_cast<gid_t*>(acl_get_qualifier(entry));
    if (qualifier == nullptr) continue;
    const bool same = *qualifier == gid;
    // The qualifier is a copy allocated by the library and has to be freed on its own.
    acl_free(qualifier);
    if (same) return true;
  }
  return false;
}

// Adds the group's entry and recomputes the mask; false on any error.
bool AddGroupEntry(acl_t& acl, gid_t gid, bool execute) {
  acl_entry_t entry;
  acl_permset_t perms;
  if (acl_create_entry(&acl, &entry) != 0 || acl_set_tag_type(entry, ACL_GROUP) != 0 ||
      acl_set_qualifier(entry, &gid) != 0 || acl_get_permset(entry, &perms) != 0 || acl_clear_perms(perms) != 0 ||
      acl_add_perm(perms, ACL_READ) != 0 || acl_add_perm(perms, ACL_WRITE) != 0 ||
      (execute && acl_add_perm(perms, ACL_EXECUTE) != 0) || acl_set_permset(entry, perms) != 0)
    return false;
  // A list with a named entry is valid only with a mask, and the mask limits that entry, so it
  // must be computed after the rights are set.
  return acl_calc_mask(&acl) == 0;
}

// Without access lists: the group owns the path and its bits give the access.
void SetGroupBits(const std::string& path, const struct stat& st, gid_t gid, bool execute) {
  if (st.st_gid != gid) (void)::chown(path.c_str(), static_cast<uid_t>(-1), gid);
  mode_t mode = st.st_mode & 07777;
  // Bits are only added: a folder with mode 0755 ends as 2775, a file with 0644 as 0664.
  mode |= S_IRGRP | S_IWGRP;
  if (execute) mode |= S_IXGRP;
  if (S_ISDIR(st.st_mode)) mode |= S_ISGID;
  (void)::chmod(path.c_str(), mode);
}

}  // namespace

void GrantEveryoneAccess(std::string_view pathView) {
  const std::string path(pathView);
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
  gid_t gid = 0;
  if (!AccessGroup(gid)) return;
  const bool folder = S_ISDIR(st.st_mode);
  // A folder needs execute to be entered; a file gets it only if someone could execute it already.
  const bool execute = folder || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;

  Acl access(acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
  if (!access) {
    if (errno == ENOTSUP) SetGroupBits(path, st, gid, execute);
    return;
  }
  if (NamesGroup(access.get(), gid)) return;
  if (!AddGroupEntry(access.get(), gid, execute)) return;
  if (acl_set_file(path.c_str(), ACL_TYPE_ACCESS, access.get()) != 0) {
    if (errno == ENOTSUP) SetGroupBits(path, st, gid, execute);
    return;
  }
  if (!folder) return;
  // New files and folders inherit the entry; without a default list of its
  // own the folder's new access list is the model.
  Acl defaults(acl_get_file(path.c_str(), ACL_TYPE_DEFAULT));
  // A folder without a default list yields an empty list here, not an error, so the entries are
  // counted.
  if (defaults && acl_entries(defaults.get()) > 0) {
    if (!NamesGroup(defaults.get(), gid) && AddGroupEntry(defaults.get(), gid, true))
      (void)acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, defaults.get());
  } else {
    (void)acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, access.get());
  }
  // The mode is read again because the new list's mask now shows as the group bits. Writing back
  // the mode in st, say 0755, would shrink the mask to r-x and take the write right away again.
  struct stat now {};
  if (::stat(path.c_str(), &now) == 0) (void)::chmod(path.c_str(), (now.st_mode & 07777) | S_ISGID);
}

void GrantEveryoneAccessToFiles(std::string_view folder) {
  std::error_code ec;
  // An error from is_regular_file is overwritten by the increment before ec is tested, so one
  // unreadable file does not end the loop, while a failed step does.
  for (std::filesystem::directory_iterator it(std::string(folder), ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) GrantEveryoneAccess(it->path().string());
}

}  // namespace ov::foundation
