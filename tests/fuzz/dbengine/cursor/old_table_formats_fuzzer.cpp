// libFuzzer target for the converters of the older table formats. The
// input: the data file's length (16 bits), the old data file, the index
// file's length (16 bits), the old index file, the rest the old BLOB file.
// A damaged file must give one of the engine's errors; a converted one must
// have the current layout: its header's counts match its size, every column
// lies inside the record, every block link names a block of the new BLOB
// file and no block holds more than it can. A crash, a leak, an overflow or a failed check
// is a finding. Seeds in old_table_formats_corpus/.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/storage/blob_file.h"
#include "dbengine/core/storage/index_file.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/old_table_formats.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::dbengine;

namespace {

bool IsEngineError(int rc) {
  return rc == -OVDB_HEADERCORRUPT || rc == -OVDB_FILECORRUPT || rc == -OVDB_MEMOCORRUPT || rc == -OVDB_INDEXCORRUPT ||
         rc == -OVDB_BADSIGNATURE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ov::fuzz::FuzzInput in(data, size);
  const auto bytes = [](std::string_view part) { return std::vector<uint8_t>(part.begin(), part.end()); };
  const std::vector<uint8_t> oldData = bytes(in.Part());
  const std::vector<uint8_t> oldIndex = bytes(in.Part());
  const std::vector<uint8_t> oldBlob = bytes(in.Rest());
  const TOVDBDigest signature{};
  TOVDBUpgradeReport report;
  report.TableName = "t";
  report.VersionText = "4.00";
  std::vector<uint8_t> image;
  TOVDBOldHeader header;
  const int rc = UpgradeDataImage(oldData, signature, ov::platform::InvariantFormatSettings(), report, image, header);
  if (rc != 0) {
    ov::fuzz::Check(IsEngineError(rc), "data file error code");
    return 0;
  }
  TOVDBDataHeader h;
  std::memcpy(&h, image.data(), sizeof h);
  const size_t recordsAt = kTableHeaderSize + static_cast<size_t>(h.FieldCount) * kFieldDescriptorSize;
  ov::fuzz::Check(h.RecordSize % 8 == 0 && h.RecordSize >= kRecordFieldsOffset, "record size");
  ov::fuzz::Check(image.size() == recordsAt + static_cast<size_t>(h.RecordSize) * (h.NextRecordNumber - 1), "data size");
  for (int j = 0; j < h.FieldCount; ++j) {
    TOVDBFieldDescriptor f;
    std::memcpy(&f, image.data() + kTableHeaderSize + static_cast<size_t>(j) * kFieldDescriptorSize, sizeof f);
    ov::fuzz::Check(f.Offset + 1 + f.StoredSize <= h.RecordSize, "column inside the record");
  }
  std::vector<uint8_t> index;
  const int irc = UpgradeIndexImage(oldIndex, header, signature, report, index);
  if (irc != 0) ov::fuzz::Check(IsEngineError(irc), "index file error code");
  if (irc == 0) {
    TOVDBIndexHeader ih;
    std::memcpy(&ih, index.data(), sizeof ih);
    ov::fuzz::Check(index.size() == kTableHeaderSize + kNewIndexAreaSize +
                                        static_cast<size_t>(ih.NextPageNumber - 1) * kOldIndexPageSize,
                    "index size");
  }
  if (h.BlobFieldCount == 0) return 0;
  std::vector<uint8_t> blob;
  const int brc = UpgradeBlobImage(oldBlob, header, signature, report, image, blob);
  if (brc != 0) {
    ov::fuzz::Check(IsEngineError(brc), "BLOB file error code");
    return 0;
  }
  TOVDBBlobHeader bh;
  std::memcpy(&bh, blob.data(), sizeof bh);
  const int32_t blocks = bh.NextBlockNumber - 1;
  ov::fuzz::Check(blob.size() == kTableHeaderSize + static_cast<size_t>(blocks) * h.BlobBlockSize, "BLOB size");
  for (int32_t k = 0; k < blocks; ++k) {
    TOVDBBlockHeader b;
    std::memcpy(&b, blob.data() + kTableHeaderSize + static_cast<size_t>(k) * h.BlobBlockSize, sizeof b);
    ov::fuzz::Check(b.PriorBlock >= 0 && b.PriorBlock <= blocks && b.NextBlock >= 0 && b.NextBlock <= blocks, "links");
    ov::fuzz::Check(b.UsedBytes <= h.BlobBlockSize - kBlockHeaderSize, "used bytes");
  }
  return 0;
}
