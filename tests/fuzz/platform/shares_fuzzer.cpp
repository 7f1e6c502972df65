// Fuzz target of the readers of `net usershare info` output: the listing
// and each share's access list. Every share found has a name that the
// listing held between brackets, and every access entry a right of F, R or D
// and an account that was part of the list text.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/shares.h"
#include "tests/fuzz/fuzz_support.h"

using ov::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& share : ov::platform::ParseUserShareInfo(text)) {
    Check(text.find("[" + share.Name + "]") != std::string_view::npos, "share name not from a section line");
    for (const auto& ace : ov::platform::ParseShareAcl(share.Acl)) {
      Check(ace.Access == 'F' || ace.Access == 'R' || ace.Access == 'D', "access right outside F, R, D");
      Check(!ace.Account.empty() && share.Acl.find(ace.Account) != std::string::npos, "account not from the list");
    }
    (void)ov::platform::IsValidShareName(share.Name);
  }
  for (const auto& ace : ov::platform::ParseShareAcl(text))
    Check(ace.Access == 'F' || ace.Access == 'R' || ace.Access == 'D', "access right outside F, R, D");
  return 0;
}
