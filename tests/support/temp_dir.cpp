/*
 * Gives a test its own folder and environment, and reads and writes whole files there. The fixture
 * holds the folder as a member, so it exists before SetUp points the variables into it and is
 * deleted only after TearDown has unset them. The environment belongs to the whole process, so
 * changes to it reach all threads.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/paths.h"

namespace ov::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  // Not platform::TempDir(): tests move TMPDIR into their own folder.
  const char* base = std::getenv("OV_TEST_TMP");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/ovtest-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so templ holds the real folder name afterwards.
  path_ = ::mkdtemp(templ.data()) ? templ : std::string();
  if (path_.empty()) throw std::runtime_error("mkdtemp failed");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing out of the destructor.
  fs::remove_all(path_, ec);
}

void WriteFile(const std::string& file, const std::string& content) {
  fs::create_directories(fs::path(file).parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ReadFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied before setenv can invalidate getenv's pointer; had_ tells an empty old
  // value from an unset one.
  if (const char* old = std::getenv(name)) {
    old_ = old;
    had_ = true;
  }
  if (value != nullptr) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_) ::setenv(name_, old_.c_str(), 1);
  else ::unsetenv(name_);
}

void TempEnvTest::SetUp() {
  configDir_ = tmp_ / "config";
  fs::create_directories(configDir_);
  ::setenv("OV_CONFIG_DIR", configDir_.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (tmp_ / "data").c_str(), 1);
  ::setenv("OV_ROOT", (tmp_ / "root").c_str(), 1);
  fs::create_directories(tmp_ / "tmp");
  ::setenv("TMPDIR", (tmp_ / "tmp").c_str(), 1);
}

void TempEnvTest::TearDown() {
  ::unsetenv("OV_CONFIG_DIR");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("OV_ROOT");
  ::unsetenv("TMPDIR");
}

}  // namespace ov::test
