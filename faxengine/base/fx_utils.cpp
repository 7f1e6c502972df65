// Path pieces, buffer inversion and the line reader (see fx_utils.h).
#include "faxengine/base/fx_utils.h"

#include <sys/stat.h>

#include <cstring>

namespace ov::faxengine {
namespace {

// Splits and joins path texts, inverts buffers and reads text lines in chunks. The path routines
// work on the text alone and find the last part through LastDelimiter; ZFileExists is the one that
// asks the file system. The line reader scans for CR or a zero byte, and the zero that Fill places
// after the data is the signal to load the next chunk, so the scan needs no length check.
constexpr std::size_t kShortStringMax = 255;
constexpr uint8_t kCR = 13;
constexpr uint8_t kLF = 10;
constexpr uint8_t kCtrlZ = 26;

bool IsSeparator(char c) { return c == '\\' || c == kPathSeparator; }

// Index of the last delimiter, or npos.
std::size_t LastDelimiter(std::string_view s) {
  for (std::size_t i = s.size(); i-- > 0;)
    if (IsPathDelimiter(s[i])) return i;
  return std::string_view::npos;
}

// Index of the dot that starts the extension of the last part, or npos.
std::size_t ExtensionDot(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  const std::size_t delim = LastDelimiter(name);
  // A dot before the last delimiter belongs to a folder: "a.b/c" has no extension.
  if (dot == std::string_view::npos || (delim != std::string_view::npos && dot < delim)) return std::string_view::npos;
  return dot;
}

}  // namespace

bool IsPathDelimiter(char c) { return c == '\0' || c == ':' || IsSeparator(c); }

std::string PathOfName(std::string_view src) {
  const std::size_t i = LastDelimiter(src);
  if (i == std::string_view::npos) return {};
  if (i == 0) return std::string(src.substr(0, 1));
  // The separator after a colon is kept, because "C:" alone means the current folder of that
  // drive, not its root.
  if (IsSeparator(src[i]) && src[i - 1] != ':') return std::string(src.substr(0, i));
  return std::string(src.substr(0, i + 1));
}

std::string NameOfPath(std::string_view src) {
  const std::size_t i = LastDelimiter(src);
  std::string_view name = i == std::string_view::npos ? src : src.substr(i + 1);
  return std::string(name.substr(0, kShortStringMax));
}

std::string CopyPart(std::string_view src, std::size_t pos, std::size_t count) {
  if (pos >= src.size()) return {};
  return std::string(src.substr(pos, count));
}

std::string AddTrailingBackslash(std::string_view src) {
  std::string out(src);
  if (!out.empty() && !IsPathDelimiter(out.back())) out += kPathSeparator;
  return out;
}

bool ZFileExists(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string ChangeExtension(std::string_view name, std::string_view ext) {
  // Without an extension ExtensionDot gives npos, and substr then takes the whole name.
  std::string out(name.substr(0, ExtensionDot(name)));
  out += '.';
  out += ext;
  return out;
}

std::string EnsureExtension(std::string_view name, std::string_view ext) {
  if (ExtensionDot(name) != std::string_view::npos) return std::string(name);
  return ChangeExtension(name, ext);
}

std::string AddBackslashInQuotes(std::string_view text) {
  if (text.empty()) return {};
  const bool quoted = text.back() == '"';
  std::string out(quoted ? text.substr(0, text.size() - 1) : text);
  if (out.empty() || !IsPathDelimiter(out.back())) out += kPathSeparator;
  if (quoted) out += '"';
  return out;
}

void InvertBuffer(uint8_t* buffer, std::size_t count) {
  const std::size_t words = count / 4;
  for (std::size_t w = 0; w < words; ++w) {
    uint32_t v;
    // Copied through memcpy because buffer need not be aligned for 32-bit access. With 10 bytes,
    // two words are done here and bytes 8 and 9 below.
    std::memcpy(&v, buffer + 4 * w, 4);
    v = ~v;
    std::memcpy(buffer + 4 * w, &v, 4);
  }
  for (std::size_t i = 4 * words; i < count; ++i) buffer[i] = static_cast<uint8_t>(~buffer[i]);
}

TLineReader::TLineReader(std::unique_ptr<std::istream> stream) : stream_(std::move(stream)) {
  stream_->seekg(0, std::ios::end);
  const std::streamoff size = stream_->tellg();
  stream_->seekg(0, std::ios::beg);
  fileSize_ = size > 0 ? static_cast<uint32_t>(size) : 0;
  // A stream that cannot seek has its fail bit set by now, which would make the first read give
  // nothing.
  stream_->clear();
  Fill();
}

void TLineReader::Fill() {
  std::memset(buffer_, 0, kBufferSize);
  stream_->read(reinterpret_cast<char*>(buffer_), kBufferSize);
  const auto n = static_cast<std::size_t>(stream_->gcount());
  bytesRead_ += static_cast<uint32_t>(n);
  eof_ = n == 0;
  pos_ = buffer_[0] == kLF ? 1 : 0;  // the LF of a CR LF split between chunks
  if (!eof_) {
    if (buffer_[n - 1] == kCtrlZ)
      buffer_[n - 1] = 0;
    else
      buffer_[n] = 0;
  }
}

std::string TLineReader::ReadLine() {
  std::string line;
  for (;;) {
    std::size_t i = pos_;
    while (buffer_[i] != 0 && buffer_[i] != kCR) ++i;
    line.append(reinterpret_cast<const char*>(buffer_ + pos_), i - pos_);
    if (buffer_[i] == kCR) {
      pos_ = i + 1;
      // For a CR in the last byte of a full chunk this looks at the terminator, and Fill skips the
      // LF instead.
      if (buffer_[pos_] == kLF) ++pos_;
      return line;
    }
    Fill();
    // Text gathered before the end is returned as a last line even without a CR.
    if (eof_) return line;
  }
}

}  // namespace ov::faxengine
