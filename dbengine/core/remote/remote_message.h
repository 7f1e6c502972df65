// The message of the remote protocol: one codec for both the client session
// and the database server, for requests and replies alike.
//
// A message, little-endian throughout:
//   0   16  digest of the engine signature
//   16   4  total size: 27 + payload size as sent, rounded up to a multiple of 8
//   20   1  compression byte: used level B, or B + 10 x configured level L
//           when they differ; the low decimal digit is the level used
//   21   2  request code, or reply code (0 success, 11284 a callback,
//           anything else an engine error)
//   23   4  payload size as sent (compressed size when compressed)
//   27   .. payload, then padding up to the total size
// With encryption, bytes 20 to the end are Blowfish-CBC in whole 8-byte
// blocks from the initial vector; as the run from 20 is 4 more than a
// multiple of 8, its last 4 bytes stay plain, and so do bytes 0 to 19.
//
// A payload is a row of blocks, each a 4-byte length and that many bytes:
// numbers of their width, strings without terminator, string lists as a
// 4-byte count block and one block per string.
//
// The writer builds one message in its own buffer; the reader takes one
// received message, checks every size the peer chose against its own cap
// before anything is allocated, and reads the blocks back. Neither is
// thread-safe: the session's request lock (or the server's connection
// thread) owns them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dbengine/core/engine/crypto.h"
#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/text/field_descriptor.h"

namespace ov::dbengine {

class TOVDBEngineManager;

#pragma pack(push, 1)
struct TOVDBMessageHeader {
  uint8_t Signature[16];
  uint32_t TotalSize;
  uint8_t Compression;
  uint16_t Code;
  uint32_t PayloadSize;
};
#pragma pack(pop)
static_assert(sizeof(TOVDBMessageHeader) == 27);
static_assert(offsetof(TOVDBMessageHeader, TotalSize) == 16);
static_assert(offsetof(TOVDBMessageHeader, Compression) == 20);
static_assert(offsetof(TOVDBMessageHeader, Code) == 21);
static_assert(offsetof(TOVDBMessageHeader, PayloadSize) == 23);

constexpr uint32_t kMessageHeaderSize = sizeof(TOVDBMessageHeader);
// Where the enciphered part begins: the digest and total size stay readable.
constexpr uint32_t kMessageCipherStart = 20;
// Messages travel in chunks of at most this size; buffers grow in its steps
// and shrink back to it after every request.
constexpr uint32_t kMessageChunkSize = 65536;
// The default cap of a message (its total size, and a payload inflated).
constexpr uint32_t kDefaultRemoteMaxMessageSize = 64u << 20;

// The engine version this side announces (4.45).
constexpr int64_t kRemoteEngineVersion = 44500;

// What a peer of a version has. Every difference of form between peer
// versions is named here and decided by PeerHas alone.
enum class TOVDBRemoteGate : uint8_t {
  SmallPayloadLevels,  // 0 up to 16 payload bytes, level 1 up to 1,024
  ErrorPosition,       // an error reply ends with line and column
  ConnectReplyValue,   // the connect reply carries a 4-byte value
  ServerSessionName,   // the connect reply and the reconnect carry the server-side session name
  UserMaxConnections,  // a new user comes with its maximum connections
  FilterNoSpareByte,   // adding a filter carries no unused byte before its last flag
  FilterTime,          // the activation of a filter answers the seconds it took
  CallbackCursor,      // a callback filter's question names the cursor
};
bool PeerHas(int64_t peerVersion, TOVDBRemoteGate gate);

// What names a request when it is sent again after a reconnect: the MD5 of
// its code (2 bytes) followed by its payload before compression.
TOVDBDigest RequestDigest(uint16_t code, const uint8_t* payload, uint32_t size);
// The largest reply a server keeps for a request that may come again.
constexpr uint32_t kKeptReplyLimit = 1u << 20;

// The level used for a payload: toward a peer with SmallPayloadLevels and a
// configured level other than 0, 0 up to 16 bytes and 1 up to 1,024 bytes;
// otherwise the configured level.
uint8_t ChooseCompressionLevel(int64_t peerVersion, uint8_t configured, size_t payloadSize);
// B when B equals L, else B + 10 x L.
uint8_t CompressionByte(uint8_t used, uint8_t configured);
inline uint8_t CompressionLevelOf(uint8_t compressionByte) { return compressionByte % 10; }
// 27 + payload, rounded up to a multiple of 8.
inline uint64_t MessageTotalSize(uint64_t payloadSize) { return (kMessageHeaderSize + payloadSize + 7) & ~uint64_t{7}; }

// Enciphers or deciphers bytes 20 to the end of a whole message in place.
void EncipherMessage(TOVDBEngineManager& engine, void* cipher, uint8_t* message, uint32_t totalSize);
void DecipherMessage(TOVDBEngineManager& engine, void* cipher, uint8_t* message, uint32_t totalSize);

// How a message is finished: the peer's version (0 while unknown), the
// configured level and the cipher context (none: plain).
struct TOVDBMessageForm {
  int64_t PeerVersion = 0;
  uint8_t Compression = 0;
  void* Cipher = nullptr;
};

class TOVDBMessageWriter {
 public:
  void SetCode(uint16_t code) { code_ = code; }
  uint16_t Code() const { return code_; }
  // The write position to 27, the payload to nothing.
  void Begin();
  void PutBuffer(const void* data, uint32_t length);
  void PutString(std::string_view text);
  void PutStringList(const std::vector<std::string>& list);
  template <class T>
  void PutValue(T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    PutBuffer(&value, sizeof value);
  }
  // A parameter list: a 2-byte count, the descriptors, then per parameter
  // the null byte and value from the record at the descriptor's offset and,
  // for a BLOB parameter, the BLOB's bytes, which blobBytes gives for the
  // 4-byte reference and 4-byte length that follow the null byte.
  using TBlobBytesFn = std::function<std::string_view(uint32_t reference, uint32_t length)>;
  void PutParams(uint16_t count, const TOVDBFieldDescriptor* descriptors, const uint8_t* record,
                 const TBlobBytesFn& blobBytes);
  // Compresses, writes the header, keeps a copy of it and enciphers.
  // Raises 15001 when compressing fails.
  void Finish(TOVDBEngineManager& engine, const TOVDBMessageForm& form);

  const uint8_t* Data() const { return buffer_.data(); }
  uint32_t Size() const { return size_; }
  uint32_t PayloadSize() const { return position_ - kMessageHeaderSize; }
  const TOVDBMessageHeader& LastHeader() const { return lastHeader_; }
  size_t Capacity() const { return buffer_.size(); }
  // Back to one chunk when larger.
  void Shrink();
  // The finished message as it stands, and a message put back in its place.
  std::vector<uint8_t> Snapshot() const;
  void Restore(const std::vector<uint8_t>& message);

 private:
  void Grow(size_t needed);

  std::vector<uint8_t> buffer_;
  uint32_t position_ = kMessageHeaderSize;
  uint32_t size_ = 0;  // of the finished message
  uint16_t code_ = 0;
  TOVDBMessageHeader lastHeader_{};
};

// Why a message was refused.
enum class TOVDBMessageFault : uint8_t {
  None,
  ForeignDigest,  // neither the engine's signature nor the default one
  BadTotal,       // below 27 or above the cap
  BadPayload,     // more payload than the total holds
  BadInflate,     // does not inflate, or inflates beyond the cap
};

class TOVDBMessageReader {
 public:
  explicit TOVDBMessageReader(uint32_t maxMessageSize = kDefaultRemoteMaxMessageSize)
      : maxMessageSize_(maxMessageSize) {}
  void SetMaxMessageSize(uint32_t size) { maxMessageSize_ = size; }
  uint32_t MaxMessageSize() const { return maxMessageSize_; }

  // The digest, before anything else is read.
  static bool AcceptedDigest(const TOVDBEngineManager& engine, const uint8_t digest[16]);
  // The total size of the 20 plain bytes, checked against the cap.
  TOVDBMessageFault CheckTotal(const uint8_t prefix[20], uint32_t& total) const;
  // Room for a message of a checked total; the prefix is copied in.
  uint8_t* Reserve(const uint8_t prefix[20], uint32_t total);
  // After the whole message arrived: deciphers (with a cipher), copies the
  // header aside, checks the payload size and inflates a compressed
  // payload. The read position is then 27.
  TOVDBMessageFault Unpack(TOVDBEngineManager& engine, void* cipher);
  // Reserve, copy and Unpack of a message whole (for the server and
  // for tests). The digest is checked first.
  TOVDBMessageFault Load(TOVDBEngineManager& engine, const uint8_t* message, size_t size, void* cipher);

  const TOVDBMessageHeader& Header() const { return header_; }
  uint16_t Code() const { return header_.Code; }
  uint32_t Remaining() const { return end_ - position_; }
  const uint8_t* Data() const { return buffer_.data(); }
  uint32_t End() const { return end_; }

  // The next block into a value of width bytes; its length. A block longer
  // than the width, or data shorter than the block, raises 15002.
  uint32_t GetBuffer(void* destination, uint32_t width);
  template <class T>
  T GetValue() {
    static_assert(std::is_trivially_copyable_v<T>);
    T value{};
    GetBuffer(&value, sizeof value);
    return value;
  }
  void GetString(std::string& text);
  std::string GetString() {
    std::string text;
    GetString(text);
    return text;
  }
  // A count block, then that many strings; a count of 0 or less appends none.
  void GetStringList(std::vector<std::string>& list);
  // The error context of a failed reply: eight texts, then line and column
  // from a peer with ErrorPosition.
  TOVDBErrorContext GetErrorContext(int64_t peerVersion);

  size_t Capacity() const { return buffer_.size(); }
  void Shrink();

 private:
  uint32_t BlockLength();  // raises 15002 when the block does not fit

  uint32_t maxMessageSize_;
  std::vector<uint8_t> buffer_;
  uint32_t total_ = 0;
  uint32_t position_ = kMessageHeaderSize;
  uint32_t end_ = kMessageHeaderSize;
  TOVDBMessageHeader header_{};
};

// The record handed to the trace handler, by value, packed. Texts are a
// length byte and up to 255 characters.
#pragma pack(push, 1)
struct TTraceRecord {
  double Time;
  uint8_t Event;  // 0 connect, 1 reconnect, 2 disconnect, 3 request sent, 4 reply received
  uint32_t Elapsed;
  uint8_t Encrypted;
  uint8_t Compression;
  uint8_t Host[256];
  uint8_t Address[256];
  uint32_t Port;
  uint8_t Service[256];
  uint8_t User[256];
  uint16_t RequestCode;
  uint8_t RequestName[256];
  uint32_t RequestSize;
  uint16_t ReplyCode;
  uint8_t ReplyName[256];
  uint32_t ReplySize;
};
#pragma pack(pop)
static_assert(sizeof(TTraceRecord) == 1567);
static_assert(offsetof(TTraceRecord, Event) == 8);
static_assert(offsetof(TTraceRecord, Elapsed) == 9);
static_assert(offsetof(TTraceRecord, Encrypted) == 13);
static_assert(offsetof(TTraceRecord, Compression) == 14);
static_assert(offsetof(TTraceRecord, Host) == 15);
static_assert(offsetof(TTraceRecord, Address) == 271);
static_assert(offsetof(TTraceRecord, Port) == 527);
static_assert(offsetof(TTraceRecord, Service) == 531);
static_assert(offsetof(TTraceRecord, User) == 787);
static_assert(offsetof(TTraceRecord, RequestCode) == 1043);
static_assert(offsetof(TTraceRecord, RequestName) == 1045);
static_assert(offsetof(TTraceRecord, RequestSize) == 1301);
static_assert(offsetof(TTraceRecord, ReplyCode) == 1305);
static_assert(offsetof(TTraceRecord, ReplyName) == 1307);
static_assert(offsetof(TTraceRecord, ReplySize) == 1563);

enum : uint8_t {
  TRACE_CONNECT = 0,
  TRACE_RECONNECT = 1,
  TRACE_DISCONNECT = 2,
  TRACE_REQUEST = 3,
  TRACE_REPLY = 4,
};

// A length-prefixed text of at most 255 characters.
void SetTraceText(uint8_t (&field)[256], std::string_view text);
std::string TraceText(const uint8_t (&field)[256]);

}  // namespace ov::dbengine
