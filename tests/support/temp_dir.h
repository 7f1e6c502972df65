// Test fixtures: a temporary folder that is removed afterwards, and a
// temporary configuration store (OV_CONFIG_DIR pointed into it), so that no
// test ever touches the user's own files or settings.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace ov::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `content` to `file`, creating parent folders.
void WriteFile(const std::string& file, const std::string& content);
std::string ReadFile(const std::string& file);

// Sets (or, given null, removes) an environment variable for its scope and
// puts the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// Base fixture: a fresh temporary folder and an empty configuration store in
// it, plus XDG_DATA_HOME, TMPDIR and OV_ROOT pointed inside it.
class TempEnvTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  TempDir tmp_;
  std::string configDir_;
};

}  // namespace ov::test
