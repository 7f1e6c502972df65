// Samba user shares for tests: a private smb.conf whose usershare folder
// (and every other folder net uses) is inside a temporary folder, so `net
// usershare` works without smbd and never touches the machine's Samba.
#pragma once

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace ov::test {

class PrivateUserShares {
 public:
  PrivateUserShares();
  // {"net", "-s", <smb.conf>}: give it to platform::SetShareTool.
  std::vector<std::string> Tool() const;
  // `net usershare add`; false when net refused it.
  bool Add(const std::string& name, const std::string& path, const std::string& acl);
  // The files in the usershare folder (one per share).
  std::vector<std::string> ShareFiles() const;

 private:
  TempDir dir_;
  std::string conf_;
};

}  // namespace ov::test
