// Fuzz target of a reply from a database server: the input is one message as
// it arrives, unpacked as the session unpacks it (digest, total and payload
// checks, deciphering with the default key, inflation under the cap), then
// read by the block readers. A hostile message may be refused or raise the
// engine's errors, nothing else; no reader writes past its value, and no
// buffer grows beyond the cap.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/remote/remote_message.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::dbengine;
using ov::fuzz::Check;

namespace {

constexpr uint32_t kCap = 1u << 20;

void ReadBlocks(TOVDBMessageReader& r, int64_t version) {
  try {
    if (r.Code() != 0 && r.Code() != OVDB_REMOTECALLBACK) {
      (void)r.GetErrorContext(version);
      return;
    }
    if (r.Code() == OVDB_REMOTECALLBACK) {
      const uint16_t kind = r.GetValue<uint16_t>();
      if (kind == 7) {
        (void)r.GetString();
        (void)r.GetValue<uint16_t>();
        (void)r.GetValue<uint8_t>();
      }
    }
    uint8_t guard[12];
    while (r.Remaining() > 0) {
      const uint32_t before = r.Remaining();
      std::memset(guard, 0xA5, sizeof guard);
      try {
        const uint32_t n = r.GetBuffer(guard, 4);
        Check(n <= 4, "a block longer than its value was read");
      } catch (const EOVDBEngineError& e) {
        Check(e.Code() == OVDB_UNCOMPRESS, "a block reader raised another error");
        std::string text;
        r.GetString(text);  // the same block as text, or the same error again
      }
      for (size_t i = 4; i < sizeof guard; ++i) Check(guard[i] == 0xA5, "a reader wrote past its value");
      Check(r.Remaining() < before, "a reader made no progress");
    }
    std::vector<std::string> list;
    r.GetStringList(list);
  } catch (const EOVDBEngineError& e) {
    Check(e.Code() == OVDB_UNCOMPRESS, "a reader raised another error");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TOVDBEngineManager engine;
  static void* cipher = [] {
    const TOVDBDigest key = Md5OfText("quorndimple");
    uint32_t contextSize = 0;
    return engine.CryptoInit(key.data(), 16, contextSize);
  }();
  if (size > (2u << 20)) return 0;
  for (void* c : {static_cast<void*>(nullptr), cipher}) {
    TOVDBMessageReader r(kCap);
    const TOVDBMessageFault fault = r.Load(engine, data, size, c);
    Check(r.Capacity() <= size_t{kCap} + kMessageChunkSize, "a buffer grew beyond the cap");
    if (fault != TOVDBMessageFault::None) continue;
    Check(r.End() <= r.Capacity(), "the data ends beyond the buffer");
    Check(r.Header().PayloadSize + kMessageHeaderSize == r.End(), "the payload size disagrees with the data");
    ReadBlocks(r, kRemoteEngineVersion);
    Check(r.Capacity() <= size_t{kCap} + kMessageChunkSize, "a buffer grew beyond the cap");
  }
  return 0;
}
