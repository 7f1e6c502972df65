// The table files of the engine's older formats (table versions 0 to 5) and
// their conversion into the current format.
//
// Old data file: a 127-byte header, one column description per column
// (265 bytes for versions 0 to 2, 768 for 3 to 5), then the records of the
// old record size. Old index file: a 2560-byte (versions 0 to 2) or
// 4096-byte header with the index definitions, then 4096-byte pages. Old
// BLOB file: a 512-byte header, then blocks whose chain links are byte
// offsets below version 5. Texts are a length byte and the characters.
//
// Encrypted old tables scramble (XorScrambleBuffer) the header's
// description and password fields whole, length byte included, with the
// header seed pair, and every other structure with the data seed pair.
//
// Every count, size, offset and page number read from an old file is
// checked against the file before it is used: the converters return 0 or
// minus the engine error (8961 header, 8962 records, 8963 BLOB file, 8965
// index file) and never read out of bounds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/core/engine/crypto.h"
#include "dbengine/core/storage/data_file.h"
#include "platform/format.h"

namespace ov::dbengine {

inline constexpr uint8_t kOldHeaderSeedA = 0x6B;
inline constexpr uint8_t kOldHeaderSeedB = 0x2D;
inline constexpr uint8_t kOldDataSeedA = 0xA7;
inline constexpr uint8_t kOldDataSeedB = 0x59;

inline constexpr int kOldDataHeaderSize = 127;
inline constexpr int kOldBlobHeaderSize = 512;
inline constexpr int kOldIndexPageSize = 4096;
inline constexpr int kNewIndexAreaSize = 32 * 768;

int OldFieldDescriptorSize(uint8_t version);
int OldIndexHeaderSize(uint8_t version);

// Facts of an old data header in the current layout (RecordSize and
// BlobBlockSize as stored), and the old password text.
struct TOVDBOldHeader {
  TOVDBDataHeader Header{};
  uint8_t Version = 0;
  uint16_t OldRecordSize = 0;
  int32_t OldBlobBlockSize = 0;
  std::string Password;
};
// `image` holds at least the first 127 bytes of the file.
int ReadOldDataHeader(const uint8_t* image, size_t size, const TOVDBDigest& signature, TOVDBOldHeader& out);

// One converted column and what the record conversion needs of the old one.
struct TOVDBOldColumn {
  TOVDBFieldInfo Field{};
  uint16_t OldOffset = 0;
  uint8_t OldBcdScale = 0;
  std::string RenamedFrom;  // the old name when it was reserved
};

// Old texts of defaults, minimums and maximums (versions below 5) in the
// engine's SQL text forms, read with the given local formats.
std::string UpgradeDefaultText(std::string_view text, uint8_t fieldType, const platform::TFormatSettings& local);

// Reports of a conversion: stepped progress (text, done, of) and log lines.
struct TOVDBUpgradeReport {
  std::function<void(const std::string& step, int done, int count)> Step;
  std::function<void(const std::string& line)> Log;
  std::string TableName;
  std::string VersionText;
};

// The whole old data file into the whole new one.
int UpgradeDataImage(const std::vector<uint8_t>& old, const TOVDBDigest& signature,
                     const platform::TFormatSettings& local, TOVDBUpgradeReport& report, std::vector<uint8_t>& out,
                     TOVDBOldHeader& header);
// The old index file into the new one (index page size 4096).
int UpgradeIndexImage(const std::vector<uint8_t>& old, const TOVDBOldHeader& header, const TOVDBDigest& signature,
                      TOVDBUpgradeReport& report, std::vector<uint8_t>& out);
// The old BLOB file into the new one. Blocks of a size that is no multiple
// of 8 grow to the next one; then the BLOBs the records of the new data
// image refer to are laid out anew and the references moved.
int UpgradeBlobImage(const std::vector<uint8_t>& old, const TOVDBOldHeader& header, const TOVDBDigest& signature,
                     TOVDBUpgradeReport& report, std::vector<uint8_t>& dataImage, std::vector<uint8_t>& out);

// A new file image (0 data, 1 index, 2 BLOB) of an encrypted table
// enciphered area by area as the table's files keep them: the data header
// stays plain, the column area is one area, then each record; the index
// header, the index description area, then each page; the BLOB header, then
// each block. `header` is the new data header; Encrypt enciphers one area.
using TOVDBAreaCipher = std::function<void(uint8_t* area, int32_t size)>;
void EncryptUpgradedImage(int file, const TOVDBDataHeader& header, std::vector<uint8_t>& image,
                          const TOVDBAreaCipher& encrypt);

}  // namespace ov::dbengine
