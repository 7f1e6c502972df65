// Fuzz target of the configuration file's body reader: the first 8 bytes are
// the format version, the rest a body as it is after deciphering and
// inflating. A body may be refused with std::runtime_error, nothing else;
// one that reads writes a body that reads back to the same bytes.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "dbengine/server/server_config.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::dbengine;
using ov::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8 || size > (1u << 20)) return 0;
  int64_t version;
  std::memcpy(&version, data, 8);
  TOVDBConfigFileBuffer body(std::vector<uint8_t>(data + 8, data + size));
  TOVDBConfigData read;
  try {
    ReadServerConfigBody(version, body, read);
  } catch (const std::runtime_error&) {
    return 0;
  }
  TOVDBConfigFileBuffer written;
  WriteServerConfigBody(read, written);
  TOVDBConfigFileBuffer again(written.Data());
  TOVDBConfigData reread;
  try {
    ReadServerConfigBody(kServerConfigVersion, again, reread);
  } catch (const std::runtime_error&) {
    Check(false, "a body we wrote does not read");
  }
  Check(again.Remaining() == 0, "a body we wrote has bytes left over");
  TOVDBConfigFileBuffer rewritten;
  WriteServerConfigBody(reread, rewritten);
  Check(rewritten.Data() == written.Data(), "a body we wrote reads back to other values");
  return 0;
}
