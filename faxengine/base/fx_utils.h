// Small routines of the fax engine: path pieces, bit inversion of raster
// buffers, and a buffered line reader for text input.
//
// Path delimiters are NUL, ':' , '\' and the platform separator '/'; an added
// separator is always '/'. So DOS-style texts still split where they did,
// while the paths the server builds are Linux paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

namespace ov::faxengine {

inline constexpr char kPathSeparator = '/';

bool IsPathDelimiter(char c);

// Src up to its last delimiter, without that delimiter when it is a
// separator that does not follow a colon ("C:\DIR\FILE.OVX" gives "C:\DIR",
// "C:\FILE" "C:\", "C:FILE" "C:", "/dir/f" "/dir"); a delimiter in the first
// position gives that one character; no delimiter gives "".
std::string PathOfName(std::string_view src);
// The part after the last delimiter, at most 255 characters.
std::string NameOfPath(std::string_view src);
// Count characters from 0-based pos, fewer when src ends first; "" when pos
// is at or past the end.
std::string CopyPart(std::string_view src, std::size_t pos, std::size_t count);
// Src with a separator appended unless it is empty or ends in a delimiter.
std::string AddTrailingBackslash(std::string_view src);
// Whether a file (not a folder) of that name exists.
bool ZFileExists(const std::string& name);
// Name with its extension (after the last dot of its last part) replaced by
// "." and ext, or "." and ext added when it has none.
std::string ChangeExtension(std::string_view name, std::string_view ext);
// Name unchanged when it has an extension, else with "." and ext added.
std::string EnsureExtension(std::string_view name, std::string_view ext);
// A folder text that may be quoted gets its separator inside the quotes:
// "" stays ""; a closing double quote is set aside, a separator added unless
// the text then ends in a delimiter, and the quote put back.
std::string AddBackslashInQuotes(std::string_view text);

// Inverts every bit of `count` bytes: whole 32-bit words first, then the
// remaining count mod 4 bytes.
void InvertBuffer(uint8_t* buffer, std::size_t count);

// Reads text lines ending in CR or CR LF from a stream in 4096-byte chunks.
// A lone LF does not end a line; a Ctrl-Z as the last byte of a chunk ends
// that chunk's text; a CR LF pair split between chunks ends one line only.
class TLineReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  // Takes ownership of the stream and reads the first chunk.
  explicit TLineReader(std::unique_ptr<std::istream> stream);

  // The next line without its end characters ("" once the end is reached).
  std::string ReadLine();

  bool Eof() const { return eof_; }
  uint32_t BytesRead() const { return bytesRead_; }
  uint32_t FileSize() const { return fileSize_; }

 private:
  void Fill();

  std::unique_ptr<std::istream> stream_;
  uint8_t buffer_[kBufferSize + 1] = {};  // plus one terminator byte
  bool eof_ = false;
  std::size_t pos_ = 0;
  uint32_t bytesRead_ = 0;
  uint32_t fileSize_ = 0;
};

}  // namespace ov::faxengine
