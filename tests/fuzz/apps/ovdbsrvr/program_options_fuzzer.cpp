// Fuzz target of the database server program's key = value file: any text
// either reads or is refused with a message; a read port is a port and a
// message cap stays within its bounds.
#include <cstdint>
#include <string>
#include <string_view>

#include "apps/ovdbsrvr/program.h"
#include "tests/fuzz/fuzz_support.h"

using ov::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  ov::ovdbsrvr::ProgramOptions options;
  std::string error;
  const bool read =
      ov::ovdbsrvr::ParseOptionsText(std::string_view(reinterpret_cast<const char*>(data), size), options, error);
  Check(read == error.empty(), "a refusal without a message, or a message without a refusal");
  if (read) {
    Check(options.MaxMessageSize >= 4096 && options.MaxMessageSize <= (1u << 30), "a message cap out of bounds");
    Check(options.MakeSecretsDir.empty(), "the file made secrets");
  }
  return 0;
}
