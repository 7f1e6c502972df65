// Fuzz target of a parameter value list as a server procedure's caller or
// the server sends it: the input is the payload of one message, read with
// ReadValueList. A hostile list may raise the invalid request or the block
// readers' error, nothing else; a list that reads back is written again and
// reads back the same.
#include <cstdint>
#include <cstring>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/remote/remote_message.h"
#include "dbengine/core/engine/value_list.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::dbengine;
using ov::fuzz::Check;

namespace {

bool Load(TOVDBEngineManager& engine, TOVDBMessageReader& r, const uint8_t* payload, size_t size) {
  const auto total = static_cast<uint32_t>((kMessageHeaderSize + size + 7) / 8 * 8);
  std::vector<uint8_t> m(total, 0);
  std::memcpy(m.data(), engine.SignatureDigest().data(), 16);
  std::memcpy(m.data() + 16, &total, 4);
  const auto payloadSize = static_cast<uint32_t>(size);
  std::memcpy(m.data() + 23, &payloadSize, 4);
  if (size) std::memcpy(m.data() + kMessageHeaderSize, payload, size);
  return r.Load(engine, m.data(), m.size(), nullptr) == TOVDBMessageFault::None;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TOVDBEngineManager engine;
  if (size > (1u << 20)) return 0;
  TOVDBMessageReader r(2u << 20);
  if (!Load(engine, r, data, size)) return 0;
  TOVDBValueList list;
  try {
    ReadValueList(r, list);
  } catch (const EOVDBEngineError& e) {
    Check(e.Code() == OVDB_REMOTEINVREQUEST || e.Code() == OVDB_UNCOMPRESS, "a value list raised another error");
    return 0;
  }
  Check(list.Count() <= kMaxValueListCount, "more values than a list holds");
  TOVDBMessageWriter w;
  w.Begin();
  WriteValueList(w, list);
  TOVDBMessageReader again(2u << 20);
  Check(Load(engine, again, w.Data() + kMessageHeaderSize, w.PayloadSize()), "a written list does not load");
  TOVDBValueList copy;
  ReadValueList(again, copy);
  Check(copy.Count() == list.Count(), "a written list reads back another count");
  for (size_t i = 0; i < list.Count(); ++i) {
    const TOVDBFieldDescriptor& d = list.Descriptor(i);
    Check(std::memcmp(&d, &copy.Descriptor(i), sizeof d) == 0, "a descriptor changed");
    Check(list.BlobBytes(i) == copy.BlobBytes(i), "BLOB bytes changed");
    const size_t n = d.DataType == FIELD_BLOB ? 5 : size_t{d.StoredSize} + 1;
    Check(std::memcmp(list.Value(i), copy.Value(i), n) == 0, "a value changed");
  }
  return 0;
}
