// Open BLOB buffers: size changes and the compressed stored form.
#include "dbengine/core/storage/blob_buffer.h"

#include <cstddef>
#include <limits>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"

namespace ov::dbengine {
namespace {

TOVDBEngineManager& Engine() {
  TOVDBEngineManager* engine = GetEngineManager();
  if (!engine) RaiseEngineError(OVDB_COMPRESS);
  return *engine;
}

}  // namespace

void TOVDBBlobBuffer::SetSize(int32_t n) {
  if (n < 0) n = 0;
  if (n == Size()) return;
  Modified = true;
  Data.resize(static_cast<size_t>(n), 0);
  if (n == 0) std::vector<uint8_t>().swap(Data);
}

void TOVDBBlobBuffer::Compress() {
  if (!Column || Column->Compression == 0 || Data.empty()) return;
  Data = Engine().CompressBuffer(Data.data(), Data.size(), Column->Compression);
}

void TOVDBBlobBuffer::Decompress() {
  if (!Column || Column->Compression == 0 || Data.empty()) return;
  // A BLOB's size is a 32-bit count; damaged data cannot expand beyond it.
  Data = Engine().DecompressBuffer(Data.data(), Data.size(), static_cast<size_t>(std::numeric_limits<int32_t>::max()));
}

}  // namespace ov::dbengine
