/*
 * Checks the rights that GrantEveryoneAccess and GrantEveryoneAccessToFiles give to a group, on
 * real files in a temporary folder. The results are read back with getfacl, run as a child
 * process, and with stat for the mode bits. The group is the process's own unless the "Access
 * Group" setting names another. The file system must support access control lists, and getfacl and
 * setfacl must be in /usr/bin.
 */
#include "foundation/settings/everyone_access.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include <filesystem>

#include "tests/foundation/settings_store.h"
#include "tests/support/temp_dir.h"

namespace ov::foundation {
namespace {

namespace fs = std::filesystem;

// Runs a program with a fixed argument vector; its standard output, or
// "exit <status>" when it fails.
std::string RunProgram(std::vector<std::string> args) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end; its standard error is not captured.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must stay unchanged until the spawn.
  // posix_spawn does not search PATH, so the first argument has to be a full path.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  // The parent's copy of the write end is already closed, so read returns 0 once the child is
  // done; with it open the loop would never end. Reading comes before waitpid because a child with
  // more output than the pipe holds would block.
  for (ssize_t n; rc == 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = -1;
  if (rc == 0) ::waitpid(pid, &status, 0);
  // The number is the raw wait status, not the exit code: on Linux an exit code of 1 shows as
  // "exit 256". A failed spawn shows as "exit -1".
  return rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "exit " + std::to_string(status);
}

class EveryoneAccessTest : public test::TempEnvTest {
 protected:
  // getfacl's listing of the path, without its comment lines.
  static std::string Acl(const std::string& path) { return RunProgram({"/usr/bin/getfacl", "--omit-header", "--numeric", "--absolute-names", path}); }
  static std::string Gid(gid_t gid) { return std::to_string(gid); }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
  }
};

TEST_F(EveryoneAccessTest, AFolderGetsTheGroupInItsListsAndSetgid) {
  const std::string folder = tmp_ / "data";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  GrantEveryoneAccess(folder);
  const std::string acl = Acl(folder);
  const std::string g = Gid(::getgid());
  // The leading line break keeps this from matching the "default:group:" line, which ends in the
  // same text.
  EXPECT_NE(acl.find("\ngroup:" + g + ":rwx\n"), std::string::npos) << acl;
  EXPECT_NE(acl.find("default:group:" + g + ":rwx\n"), std::string::npos) << acl;
  EXPECT_NE(acl.find("other::r-x"), std::string::npos) << acl;
  EXPECT_NE(acl.find("default:other::r-x"), std::string::npos) << acl;
  EXPECT_TRUE(Mode(folder) & S_ISGID);
  EXPECT_FALSE(Mode(folder) & S_IWOTH);

  // A file made in it afterwards inherits the entry.
  test::WriteFile(folder + "/later.ovdata", "x");
  // Only the start of the rights is compared, because getfacl can list the inherited entry as rwx
  // and note the narrower effective rights behind it.
  EXPECT_NE(Acl(folder + "/later.ovdata").find("group:" + g + ":rw"), std::string::npos);
}

TEST_F(EveryoneAccessTest, FilesGetReadAndWriteAndExecutablesAlsoExecute) {
  const std::string folder = tmp_ / "files";
  test::WriteFile(folder + "/table.ovdata", "x");
  test::WriteFile(folder + "/tool", "x");
  fs::create_directories(folder + "/sub");
  ::chmod((folder + "/table.ovdata").c_str(), 0600);
  ::chmod((folder + "/tool").c_str(), 0700);
  const std::string subBefore = Acl(folder + "/sub");
  GrantEveryoneAccessToFiles(folder);
  const std::string g = Gid(::getgid());
  const std::string file = Acl(folder + "/table.ovdata");
  // The file's mode was 0600, so the group gets no execute right; the tool's 0700 is what earns it
  // rwx below.
  EXPECT_NE(file.find("group:" + g + ":rw-"), std::string::npos) << file;
  EXPECT_NE(file.find("other::---"), std::string::npos) << file;
  EXPECT_FALSE(Mode(folder + "/table.ovdata") & S_ISGID);
  EXPECT_NE(Acl(folder + "/tool").find("group:" + g + ":rwx"), std::string::npos);
  EXPECT_EQ(Acl(folder + "/sub"), subBefore);  // folders in it are left alone
}

TEST_F(EveryoneAccessTest, APathThatNamesTheGroupAlreadyOrDoesNotExistIsLeftAlone) {
  const std::string folder = tmp_ / "named";
  fs::create_directories(folder);
  const std::string g = Gid(::getgid());
  // setfacl prints nothing on success, hence the empty string. The entry has only r--, so a grant
  // that renewed it would show up as a changed list.
  ASSERT_EQ(RunProgram({"/usr/bin/setfacl", "-m", "g:" + g + ":r--", folder}), "");
  const std::string before = Acl(folder);
  const mode_t mode = Mode(folder);
  GrantEveryoneAccess(folder);
  EXPECT_EQ(Acl(folder), before);
  EXPECT_EQ(Mode(folder), mode);
  GrantEveryoneAccess(tmp_ / "missing");
  EXPECT_FALSE(fs::exists(tmp_ / "missing"));
}

TEST_F(EveryoneAccessTest, TheConfiguredGroupIsTheOneGranted) {
  const group* other = ::getgrnam("daemon");
  if (other == nullptr) GTEST_SKIP() << "no group daemon here";
  // Copied at once, since getgrnam returns static storage that a later lookup may overwrite.
  const gid_t gid = other->gr_gid;
  test::Put("Permissions", "Access Group", "daemon");
  const std::string folder = tmp_ / "office";
  fs::create_directories(folder);
  GrantEveryoneAccess(folder);
  const std::string acl = Acl(folder);
  EXPECT_NE(acl.find("\ngroup:" + Gid(gid) + ":rwx\n"), std::string::npos) << acl;
  // An unknown group grants nothing.
  test::Put("Permissions", "Access Group", "no-such-group-here");
  const std::string second = tmp_ / "second";
  fs::create_directories(second);
  const std::string before = Acl(second);
  GrantEveryoneAccess(second);
  EXPECT_EQ(Acl(second), before);
}

}  // namespace
}  // namespace ov::foundation
