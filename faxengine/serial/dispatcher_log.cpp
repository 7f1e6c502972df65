// Byte trace and dispatch log of a dispatcher.
//
// The trace is a ring of two-byte entries (kind 'R' received or 'T' sent,
// byte value) that overwrites its oldest entries. The dispatch log is a byte
// ring of entries, each a 14-byte header followed by its other data:
//
//   offset size field
//   0      1    type
//   1      1    subtype
//   2      4    time: ms since the port was opened
//   6      4    data
//   10     4    n, the length of the other data that follows
//
// (little-endian; header and data may each wrap around the end of the ring).
// The log drops whole entries, oldest first, to make room, and never stores
// an entry that would not fit, so the ring always holds whole entries.
//
// Both are written as text files (lines end in CR LF) in the formats below,
// and freed after every dump.
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "faxengine/serial/dispatcher.h"
#include "faxengine/base/fx_base_component.h"
#include "faxengine/base/fx_errors.h"

namespace ov::faxengine {

struct TLogEntryHeader {
  uint8_t Type = 0;
  uint8_t SubType = 0;
  uint32_t Time = 0;
  uint32_t Data = 0;
  uint32_t Length = 0;
};

namespace {

constexpr uint32_t kLogHeaderSize = 14;
constexpr const char* kLineEnd = "\r\n";
constexpr size_t kTraceFileBuffer = 512;
constexpr size_t kLogFileBuffer = 65536;
constexpr int kTraceLineWidth = 108;
constexpr int kLogDataColumn = 45;
constexpr int kLogLineLimit = 109;

void EncodeHeader(const TLogEntryHeader& h, uint8_t out[kLogHeaderSize]) {
  out[0] = h.Type;
  out[1] = h.SubType;
  std::memcpy(out + 2, &h.Time, 4);
  std::memcpy(out + 6, &h.Data, 4);
  std::memcpy(out + 10, &h.Length, 4);
}

TLogEntryHeader DecodeHeader(const uint8_t in[kLogHeaderSize]) {
  TLogEntryHeader h;
  h.Type = in[0];
  h.SubType = in[1];
  std::memcpy(&h.Time, in + 2, 4);
  std::memcpy(&h.Data, in + 6, 4);
  std::memcpy(&h.Length, in + 10, 4);
  return h;
}

// One byte as it is written in the files, and its width.
std::string Item(uint8_t b, bool inHex, bool allHex) {
  char buf[8];
  if (allHex) {
    std::snprintf(buf, sizeof buf, "[%02X]", b);
    return buf;
  }
  uint8_t lowest = inHex ? 33 : 32;
  if (b >= lowest && b <= 126) return std::string(1, static_cast<char>(b));
  std::snprintf(buf, sizeof buf, inHex ? "[%02X]" : "[%u]", b);
  return buf;
}

// A file for writing text, replaced or appended to.
class TextFile {
 public:
  TextFile(const std::string& name, bool append, size_t bufferSize) : buffer_(bufferSize) {
    bool exists = std::ifstream(name).good();
    file_ = std::fopen(name.c_str(), append && exists ? "ab" : "wb");
    if (!file_) {
      error_ = errno ? errno : EIO;
      return;
    }
    std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
  }
  ~TextFile() { Close(); }
  bool ok() const { return file_ != nullptr; }
  void Write(const std::string& s) {
    if (file_ && std::fwrite(s.data(), 1, s.size(), file_) != s.size() && !error_) error_ = errno ? errno : EIO;
  }
  void Line(const std::string& s = {}) {
    Write(s);
    Write(kLineEnd);
  }
  // 0, or the error number of the first failure.
  int Close() {
    if (file_) {
      if (std::fclose(file_) != 0 && !error_) error_ = errno ? errno : EIO;
      file_ = nullptr;
    }
    return error_;
  }
  int error() const { return error_; }

 private:
  std::FILE* file_ = nullptr;
  std::vector<char> buffer_;
  int error_ = 0;
};

std::string ReadOsRelease() {
  std::ifstream in("/etc/os-release");
  std::string line, pretty, name;
  while (std::getline(in, line)) {
    auto value = [&](const char* key) {
      std::string v = line.substr(std::strlen(key));
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
      return v;
    };
    if (line.rfind("PRETTY_NAME=", 0) == 0) pretty = value("PRETTY_NAME=");
    if (line.rfind("NAME=", 0) == 0) name = value("NAME=");
  }
  return !pretty.empty() ? pretty : name;
}

}  // namespace

// The system's name and version for the dispatch log header: the
// distribution's name and the kernel release, as far as they are known.
std::string OperatingSystemText() {
  std::string text = ReadOsRelease();
  struct utsname u {};
  if (::uname(&u) == 0) {
    if (!text.empty()) text += ' ';
    text.append(u.sysname).append(1, ' ').append(u.release);
  }
  return text;
}

// ---------------------------------------------------------------------------
// Trace

int32_t TFxBaseDispatcher::InitTracing(uint32_t size) {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  if (traceBuf_) {
    tracePos_ = 0;
    traceWrapped_ = false;
  } else {
    if (size > kMaxTraceSize) return ecBadArgument;
    traceBuf_ = std::make_unique<uint8_t[]>(2 * static_cast<size_t>(std::max<uint32_t>(size, 1)));
    traceSize_ = size;
    tracePos_ = 0;
    traceWrapped_ = false;
  }
  tracing_ = true;
  return 0;
}

void TFxBaseDispatcher::StartTracing() {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  if (traceBuf_) tracing_ = true;
}

void TFxBaseDispatcher::StopTracing() {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  tracing_ = false;
}

void TFxBaseDispatcher::ClearTracing() {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  tracePos_ = 0;
  traceWrapped_ = false;
}

void TFxBaseDispatcher::AbortTracing() {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  tracing_ = false;
  traceBuf_.reset();
  traceSize_ = tracePos_ = 0;
  traceWrapped_ = false;
}

void TFxBaseDispatcher::AddTraceEntry(char kind, uint8_t value) {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  if (!traceBuf_ || traceSize_ == 0) return;
  traceBuf_[2 * static_cast<size_t>(tracePos_)] = static_cast<uint8_t>(kind);
  traceBuf_[2 * static_cast<size_t>(tracePos_) + 1] = value;
  if (++tracePos_ >= traceSize_) {
    tracePos_ = 0;
    traceWrapped_ = true;
  }
}

int32_t TFxBaseDispatcher::DumpTrace(const std::string& fileName, bool inHex, bool allHex) {
  return DumpTraceTo(fileName, false, inHex, allHex);
}

int32_t TFxBaseDispatcher::AppendTrace(const std::string& fileName, bool inHex, bool allHex) {
  return DumpTraceTo(fileName, true, inHex, allHex);
}

int32_t TFxBaseDispatcher::DumpTraceTo(const std::string& fileName, bool append, bool inHex, bool allHex) {
  tracing_ = false;
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  if (!traceBuf_ || (!traceWrapped_ && tracePos_ == 0)) {
    AbortTracing();
    return 0;
  }
  TextFile file(fileName, append, kTraceFileBuffer);
  if (!file.ok()) {
    int err = file.error();
    AbortTracing();
    return -err;
  }
  uint32_t count = traceWrapped_ ? traceSize_ : tracePos_;
  uint32_t start = traceWrapped_ ? tracePos_ : 0;
  int column = 0;
  int lastKind = -1;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t at = (start + i) % traceSize_;
    uint8_t kind = traceBuf_[2 * static_cast<size_t>(at)];
    uint8_t value = traceBuf_[2 * static_cast<size_t>(at) + 1];
    if (kind != lastKind) {
      if (lastKind != -1) {
        file.Line();
        file.Line();
        column = 0;
      }
      if (kind == 'R')
        file.Line("Receive: ");
      else if (kind == 'T')
        file.Line("Transmit: ");
      else
        file.Line(std::string("Special-") + static_cast<char>(kind) + ": ");
      lastKind = kind;
    }
    std::string item = Item(value, inHex, allHex);
    column += static_cast<int>(item.size());
    if (column > kTraceLineWidth) {
      file.Write(kLineEnd);
      column = static_cast<int>(item.size());
    }
    file.Write(item);
  }
  int err = file.Close();
  AbortTracing();
  return -err;
}

// ---------------------------------------------------------------------------
// Dispatch log

int32_t TFxBaseDispatcher::InitLogging(uint32_t size) {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  if (logBuf_) {
    ClearLogging();
  } else {
    logBuf_ = std::make_unique<uint8_t[]>(std::max<uint32_t>(size, 1));
    // The read buffer takes the longest data an entry may have: a device
    // read or write is at most the ring's or a buffer's size.
    logReadBuf_ = std::make_unique<uint8_t[]>(std::max({inSize_, outSize_, kInputRingSize}));
    logHead_ = logTail_ = 0;
    logFree_ = logSize_ = size;
  }
  logging_ = true;
  return 0;
}

void TFxBaseDispatcher::StartLogging() {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  if (logBuf_) logging_ = true;
}

void TFxBaseDispatcher::StopLogging() {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  logging_ = false;
}

void TFxBaseDispatcher::ClearLogging() {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  logHead_ = logTail_ = 0;
  logFree_ = logSize_;
}

void TFxBaseDispatcher::AbortLogging() {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  logging_ = false;
  logBuf_.reset();
  logReadBuf_.reset();
  logHead_ = logTail_ = logFree_ = logSize_ = 0;
}

void TFxBaseDispatcher::ReadLogBytes(uint8_t* dest, uint32_t count) {
  uint32_t first = std::min(count, logSize_ - logTail_);
  std::memcpy(dest, logBuf_.get() + logTail_, first);
  std::memcpy(dest + first, logBuf_.get(), count - first);
  logTail_ = (logTail_ + count) % logSize_;
  logFree_ += count;
}

bool TFxBaseDispatcher::TakeLogEntry(TLogEntryHeader& header, uint32_t& count) {
  if (logFree_ >= logSize_) return true;
  uint8_t raw[kLogHeaderSize];
  ReadLogBytes(raw, kLogHeaderSize);
  header = DecodeHeader(raw);
  count = header.Length;
  if (count > 0) ReadLogBytes(logReadBuf_.get(), count);
  return false;
}

bool TFxBaseDispatcher::PutLogBytes(const void* data, uint32_t count) {
  if (count >= logSize_) return false;
  TLogEntryHeader dropped;
  uint32_t n;
  while (logFree_ < count && logFree_ < logSize_) TakeLogEntry(dropped, n);
  auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t first = std::min(count, logSize_ - logHead_);
  std::memcpy(logBuf_.get() + logHead_, bytes, first);
  std::memcpy(logBuf_.get(), bytes + first, count - first);
  logHead_ = (logHead_ + count) % logSize_;
  logFree_ -= count;
  return true;
}

void TFxBaseDispatcher::AddDispatchEntry(uint8_t type, uint8_t subtype, uint32_t otherLength, const void* otherData,
                                         uint32_t data) {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  if (!logBuf_) return;
  if (otherData == nullptr) otherLength = 0;
  // An entry is stored whole or not at all: its header and data must fit in
  // the ring together, and the data in the read buffer.
  uint32_t readBufSize = std::max({inSize_, outSize_, kInputRingSize});
  if (otherLength > readBufSize || kLogHeaderSize + static_cast<uint64_t>(otherLength) >= logSize_) return;
  TLogEntryHeader h;
  h.Type = type;
  h.SubType = subtype;
  h.Time = MsTimerNow() - portStartTime_;
  h.Data = data;
  h.Length = otherLength;
  uint8_t raw[kLogHeaderSize];
  EncodeHeader(h, raw);
  TLogEntryHeader dropped;
  uint32_t n;
  while (logFree_ < kLogHeaderSize + otherLength && logFree_ < logSize_) TakeLogEntry(dropped, n);
  PutLogBytes(raw, kLogHeaderSize);
  if (otherLength > 0) PutLogBytes(otherData, otherLength);
}

void TFxBaseDispatcher::AddLogText(const std::string& text) {
  if (!logging_.load()) return;
  AddDispatchEntry(dtUser, dstNone, static_cast<uint32_t>(text.size()), text.data(), 0);
}

void TFxBaseDispatcher::LogIgnoredException(const std::string& where, const std::exception_ptr& e) noexcept {
  if (!logging_.load()) return;
  try {
    AddLogText("Exception ignored in " + where + ": " + ExceptionText(e));
  } catch (const std::exception&) {
    // Out of memory or a broken lock while logging: the log is best effort,
    // and the caller is already dropping an exception of its own.
  }
}

int32_t TFxBaseDispatcher::DumpDispatchLog(const std::string& fileName, bool inHex, bool allHex) {
  return DumpLogTo(fileName, false, inHex, allHex);
}

int32_t TFxBaseDispatcher::AppendDispatchLog(const std::string& fileName, bool inHex, bool allHex) {
  return DumpLogTo(fileName, true, inHex, allHex);
}

namespace {

std::string SubtypeName(uint8_t subtype) {
  if (subtype == 0) return {};
  if (subtype == 252) return "tf1Init1_0";
  std::string name = MessageTableText(15100 + subtype);
  if (name.empty()) name = ErrorMessageLookup(static_cast<int16_t>(15100 + subtype));
  return name;
}

std::string TimeText(uint32_t ms) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%07u", ms);
  // The seconds, a point, then the milliseconds.
  std::string t(digits, 4);
  t += '.';
  t += digits + 4;
  return t;
}

const char* StatusTypeName(uint8_t type) {
  switch (type) {
    case 0: return "(Not active)";
    case 1: return "(Modem status)";
    case 2: return "(Line status)";
    case 3: return "(Output buffer free)";
    case 4: return "(Output buffer used)";
    case 5: return "(Output sent)";
    default: return "";
  }
}

}  // namespace

int32_t TFxBaseDispatcher::DumpLogTo(const std::string& fileName, bool append, bool inHex, bool allHex) {
  logging_ = false;
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  if (!logBuf_ || logFree_ >= logSize_) {
    AbortLogging();
    return 0;
  }
  TextFile file(fileName, append, kLogFileBuffer);
  if (!file.ok()) return -file.error();  // the log stays in memory
  file.Line(std::string("FXENG ") + TFxBaseComponent::kVersion);
  file.Line("Compiler : Unknown");
  file.Line("Operating System : " + OperatingSystemText().substr(0, 80));
  file.Line("Super G3 Supported");
  file.Line("Device: " + deviceName_);
  file.Line(MessageTableText(15501));
  file.Line(MessageTableText(15502));
  TLogEntryHeader h;
  uint32_t count = 0;
  while (!TakeLogEntry(h, count)) {
    char prefix[128];
    std::snprintf(prefix, sizeof prefix, "%8s  %-8s  %-12s  %08X  ", TimeText(h.Time).c_str(),
                  MessageTableText(15001 + h.Type).c_str(), SubtypeName(h.SubType).c_str(), h.Data);
    file.Write(prefix);
    if (count > 0) {
      if (h.SubType == dstStatusTrigger && (h.Type == dtTriggerAlloc || h.Type == dtTriggerDispose)) {
        file.Write(StatusTypeName(logReadBuf_[0]));
      } else {
        int column = kLogDataColumn;
        for (uint32_t i = 0; i < count; ++i) {
          uint8_t b = logReadBuf_[i];
          std::string item = (h.Type == dtUser && allHex) ? std::string(1, static_cast<char>(b))
                                                          : Item(b, inHex, allHex);
          column += static_cast<int>(item.size());
          if (column >= kLogLineLimit) {
            file.Write(kLineEnd);
            file.Write(std::string(kLogDataColumn - 1, ' '));
            column = kLogDataColumn + static_cast<int>(item.size());
          }
          file.Write(item);
        }
      }
    }
    file.Write(kLineEnd);
  }
  int err = file.Close();
  AbortLogging();
  return -err;
}

}  // namespace ov::faxengine
