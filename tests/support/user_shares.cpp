/*
 * Builds a Samba configuration in a temporary folder and runs the net tool against it. The
 * constructor writes the configuration first; Add then passes it to net through Tool's arguments,
 * and ShareFiles reads the resulting folder directly. The folder goes away with the object, so
 * paths taken from it must not be used later.
 */
#include "tests/support/user_shares.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "platform/process.h"

namespace ov::test {

// conf_ is built from dir_, so dir_ has to stay declared before it.
PrivateUserShares::PrivateUserShares() : conf_(dir_ / "smb.conf") {
  const std::string shares = dir_ / "usershares";
  std::filesystem::create_directories(shares);
  ::chmod(shares.c_str(), 01770);
  std::string conf = "[global]\n  usershare path = " + shares +
                     "\n  usershare max shares = 20\n  usershare owner only = no\n";
  for (const char* folder : {"lock directory", "state directory", "cache directory", "private dir", "pid directory",
                             "ncalrpc dir"})
    conf += std::string("  ") + folder + " = " + (dir_ / "samba") + "\n";
  WriteFile(conf_, conf);
}

std::vector<std::string> PrivateUserShares::Tool() const { return {"net", "-s", conf_}; }

bool PrivateUserShares::Add(const std::string& name, const std::string& path, const std::string& acl) {
  auto argv = Tool();
  argv.insert(argv.end(), {"usershare", "add", name, path, "", acl, "guest_ok=n"});
  const auto run = platform::RunProcess(argv, std::chrono::seconds(20));
  return run.started && run.exitCode == 0;
}

std::vector<std::string> PrivateUserShares::ShareFiles() const {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "usershares")) files.push_back(e.path().filename());
  // directory_iterator gives no fixed order; sorting lets tests compare the list directly.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace ov::test
