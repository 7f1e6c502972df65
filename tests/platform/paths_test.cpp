#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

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
  EXPECT_EQ(a.rfind(TempDir() + "/ovx", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Paths, ExecutablePathNamesThisProgram) {
  EXPECT_NE(ExecutablePath().find("platform_tests"), std::string::npos);
}

}  // namespace
}  // namespace ov::platform
