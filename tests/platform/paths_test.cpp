/*
 * Checks that folder lookups follow environment variables and that temporary files and folders are
 * made new, with permissions for the owner alone. The fixture tests set or unset those variables
 * before each lookup and use tmp_ as a scratch folder. What was made is then looked at on disk
 * through stat, so a returned name that points to nothing fails too.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>

#include "tests/support/temp_dir.h"

namespace ov::platform {
namespace {

class PathsTest : public test::TempEnvTest {};

TEST_F(PathsTest, SpecialFoldersFollowTheEnvironmentWithoutTrailingSeparators) {
  ::setenv("XDG_DATA_HOME", "/srv/data/", 1);
  ::setenv("TMPDIR", "/var/tmp//", 1);
  ::setenv("OV_ROOT", "/opt/fax", 1);
  EXPECT_EQ(LocalAppDataDir(), "/srv/data");
  EXPECT_EQ(TempDir(), "/var/tmp");
  EXPECT_EQ(ProgramRootDir(), "/opt/fax");
}

TEST_F(PathsTest, MissingEnvironmentFallsBackToHome) {
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("TMPDIR");
  ::unsetenv("OV_ROOT");
  EXPECT_EQ(LocalAppDataDir(), HomeDir() + "/.local/share");
  EXPECT_EQ(TempDir(), "/tmp");
  EXPECT_EQ(ProgramRootDir(), HomeDir());
}

TEST_F(PathsTest, PrivateTempDirIsNewAndOwnerOnly) {
  std::string a = MakePrivateTempDir("ovx");
  std::string b = MakePrivateTempDir("ovx");
  EXPECT_NE(a, b);
  // rfind with start position 0 can match only at index 0, so this is a prefix test and not a
  // search.
  EXPECT_EQ(a.rfind(TempDir() + "/ovx", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  // The mask drops the file type bits, which would otherwise make the comparison fail.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PathsTest, UniqueFilesAreNewEmptyAndOwnerOnly) {
  const std::string a = MakeUniqueFile(tmp_.path(), "~AP", ".OVX");
  const std::string b = MakeUniqueFile(tmp_.path(), "~AP", ".OVX");
  EXPECT_NE(a, b);
  for (const std::string& name : {a, b}) {
    const std::string base = name.substr(name.rfind('/') + 1);
    EXPECT_EQ(name.substr(0, name.rfind('/')), tmp_.path());
    // Three prefix characters, six generated ones and a four-character suffix make 13, so the
    // suffix starts at index 9.
    EXPECT_EQ(base.size(), 3u + 6u + 4u) << base;
    EXPECT_EQ(base.substr(0, 3), "~AP");
    EXPECT_EQ(base.substr(9), ".OVX");
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  try {
    MakeUniqueFile(tmp_ / "missing", "x", ".ovx");
    ADD_FAILURE() << "no error for a missing folder";
  } catch (const std::system_error& e) {
    // The exception has to carry the errno value, so that callers can tell a missing folder from
    // other failures.
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

TEST_F(PathsTest, PrivateTempFileLiesAloneInAnOwnerOnlyFolder) {
  const std::string a = MakePrivateTempFile("~AP", ".OVX");
  const std::string b = MakePrivateTempFile("~AP", ".OVX");
  const std::string folderA = a.substr(0, a.rfind('/'));
  const std::string folderB = b.substr(0, b.rfind('/'));
  EXPECT_NE(folderA, folderB);
  EXPECT_EQ(folderA.rfind(TempDir() + "/~AP", 0), 0u);
  EXPECT_EQ(a.substr(a.size() - 4), ".OVX");
  struct stat st {};
  ASSERT_EQ(::stat(folderA.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Counting the entries shows that the folder holds the file and nothing else.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folderA)) ++entries;
  EXPECT_EQ(entries, 1u);

  ::setenv("TMPDIR", (tmp_ / "missing").c_str(), 1);  // the folder cannot be made
  EXPECT_THROW(MakePrivateTempFile("~AP", ".OVX"), std::system_error);
}

TEST(Paths, ExecutablePathNamesThisProgram) {
  // This ties the test to the name of its binary: renaming the platform_tests program breaks it.
  EXPECT_NE(ExecutablePath().find("platform_tests"), std::string::npos);
}

}  // namespace
}  // namespace ov::platform
