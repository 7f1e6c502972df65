// The message codec. Sizes that come from a peer (total, payload, inflated
// payload, block lengths) are checked against what was received and against
// the reader's cap before any buffer grows for them.
#include "dbengine/core/remote/remote_message.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/text/field_types.h"

namespace ov::dbengine {

// Joins code and payload in one buffer so that MD5 runs over a single run of bytes. The payload
// must be taken before Finish, which overwrites it with the compressed form and may encipher it;
// the digest therefore does not depend on compression level or cipher. With size 0 the payload
// pointer is not read.
TOVDBDigest RequestDigest(uint16_t code, const uint8_t* payload, uint32_t size) {
  std::vector<uint8_t> named(size_t{size} + 2);
  std::memcpy(named.data(), &code, 2);
  if (size != 0) std::memcpy(named.data() + 2, payload, size);
  return Md5OfBuffer(named.data(), named.size());
}

// Versions are compared as plain numbers on the scale of kRemoteEngineVersion, so 44500 passes
// each gate here and 0, a version not yet known, passes none: the oldest form is then used.
bool PeerHas(int64_t peerVersion, TOVDBRemoteGate gate) {
  switch (gate) {
    case TOVDBRemoteGate::SmallPayloadLevels: return peerVersion >= 41100;
    case TOVDBRemoteGate::ErrorPosition: return peerVersion >= 40900;
    case TOVDBRemoteGate::ConnectReplyValue: return peerVersion >= 42300;
    case TOVDBRemoteGate::ServerSessionName: return peerVersion >= 43800;
    case TOVDBRemoteGate::UserMaxConnections: return peerVersion >= 40900;
    case TOVDBRemoteGate::FilterNoSpareByte: return peerVersion >= 41100;
    case TOVDBRemoteGate::FilterTime: return peerVersion >= 40600;
    case TOVDBRemoteGate::CallbackCursor: return peerVersion >= 44000;
  }
  return false;
}

uint8_t ChooseCompressionLevel(int64_t peerVersion, uint8_t configured, size_t payloadSize) {
  // A configured level of 0 stays 0 whatever the size. With level 6 and a new enough peer, 16
  // bytes go uncompressed, 17 to 1,024 at level 1, and 1,025 at level 6.
  if (configured != 0 && PeerHas(peerVersion, TOVDBRemoteGate::SmallPayloadLevels)) {
    if (payloadSize <= 16) return 0;
    if (payloadSize <= 1024) return 1;
  }
  return configured;
}

uint8_t CompressionByte(uint8_t used, uint8_t configured) {
  // Used 1 with configured 6 gives 61, and 61 % 10 gives back 1; used 0 with configured 6 gives
  // 60, read as uncompressed. This holds only while levels are single digits.
  return used == configured ? used : static_cast<uint8_t>(used + 10 * configured);
}

void EncipherMessage(TOVDBEngineManager& engine, void* cipher, uint8_t* message, uint32_t totalSize) {
  if (totalSize > kMessageCipherStart) engine.EncryptBuffer(cipher, message + kMessageCipherStart, totalSize - kMessageCipherStart);
}

void DecipherMessage(TOVDBEngineManager& engine, void* cipher, uint8_t* message, uint32_t totalSize) {
  if (totalSize > kMessageCipherStart) engine.DecryptBuffer(cipher, message + kMessageCipherStart, totalSize - kMessageCipherStart);
}

namespace {

// 1 becomes 65536 and 65537 becomes 131072; 0 stays 0.
size_t RoundToChunks(size_t n) { return (n + kMessageChunkSize - 1) / kMessageChunkSize * kMessageChunkSize; }

}  // namespace

// ---- Writer ----------------------------------------------------------------------

void TOVDBMessageWriter::Grow(size_t needed) {
  // Positions and sizes are kept in 32 bits, so this limit is what makes the narrowing casts of
  // the callers lossless. A resize may move the buffer, hence positions are held as offsets and
  // not as pointers.
  if (needed > UINT32_MAX) throw std::length_error("remote message too large");
  if (buffer_.size() < needed) buffer_.resize(RoundToChunks(needed));  // zero-filled
}

void TOVDBMessageWriter::Begin() {
  Grow(kMessageHeaderSize);
  position_ = kMessageHeaderSize;
}

// The data must not lie in this writer's own buffer, as Grow may move it before the copy. A length
// of 0 writes the 4-byte length alone, and data may then be null.
void TOVDBMessageWriter::PutBuffer(const void* data, uint32_t length) {
  const size_t needed = static_cast<size_t>(position_) + 4 + length;
  Grow(needed);
  std::memcpy(buffer_.data() + position_, &length, 4);
  if (length) std::memcpy(buffer_.data() + position_ + 4, data, length);
  position_ = static_cast<uint32_t>(needed);
}

void TOVDBMessageWriter::PutString(std::string_view text) {
  if (text.size() > UINT32_MAX) throw std::length_error("remote message too large");
  PutBuffer(text.data(), static_cast<uint32_t>(text.size()));
}

// The list "ab", "" takes 18 bytes: 8 for the count block, 6 for "ab" and 4 for the empty string.
void TOVDBMessageWriter::PutStringList(const std::vector<std::string>& list) {
  PutValue(static_cast<int32_t>(list.size()));
  for (const std::string& s : list) PutString(s);
}

void TOVDBMessageWriter::PutParams(uint16_t count, const TOVDBFieldDescriptor* descriptors, const uint8_t* record,
                                   const TBlobBytesFn& blobBytes) {
  PutValue(count);
  for (uint16_t i = 0; i < count; ++i) PutBuffer(&descriptors[i], sizeof(TOVDBFieldDescriptor));
  for (uint16_t i = 0; i < count; ++i) {
    const TOVDBFieldDescriptor& d = descriptors[i];
    const uint8_t* value = record + d.Offset;
    // One more than StoredSize, because the null byte precedes the value.
    PutBuffer(value, static_cast<uint32_t>(d.StoredSize) + 1);
    if (d.DataType == FIELD_BLOB) {
      uint32_t length = 0;
      uint32_t reference = 0;
      // In the record the length comes first, at byte 1, and the reference after it at byte 5,
      // while blobBytes takes them the other way round.
      std::memcpy(&length, value + 1, 4);
      std::memcpy(&reference, value + 5, 4);
      // Without a callback an empty block is still written, so each BLOB parameter keeps its
      // second block and the reader stays in step.
      std::string_view bytes = blobBytes ? blobBytes(reference, length) : std::string_view{};
      PutString(bytes);
    }
  }
}

// Works in place on what the Put methods wrote since Begin. Once the payload is replaced or
// enciphered it can't be finished again; the next message has to start with Begin, because the
// write position still marks the uncompressed end.
void TOVDBMessageWriter::Finish(TOVDBEngineManager& engine, const TOVDBMessageForm& form) {
  // Makes room for the header even when nothing was written. An empty payload gives a total of 32:
  // 27 rounded up to a multiple of 8.
  Grow(kMessageHeaderSize);
  const uint32_t payload = PayloadSize();
  const uint8_t used = ChooseCompressionLevel(form.PeerVersion, form.Compression, payload);
  TOVDBMessageHeader header{};
  std::memcpy(header.Signature, engine.SignatureDigest().data(), 16);
  header.Compression = CompressionByte(used, form.Compression);
  header.Code = code_;
  uint64_t total;
  if (used != 0) {
    const std::vector<uint8_t> packed = engine.CompressBuffer(buffer_.data() + kMessageHeaderSize, payload, used);
    total = MessageTotalSize(packed.size());
    Grow(total);
    std::memcpy(buffer_.data() + kMessageHeaderSize, packed.data(), packed.size());
    header.PayloadSize = static_cast<uint32_t>(packed.size());
  } else {
    total = MessageTotalSize(payload);
    Grow(total);
    header.PayloadSize = payload;
  }
  // Padding carries nothing, not even what an earlier message left there.
  const size_t used_end = kMessageHeaderSize + header.PayloadSize;
  // Begin does not clear the buffer, so older bytes can stand here. A 10-byte payload ends at 37
  // and the total is 40, so 3 bytes are zeroed.
  std::memset(buffer_.data() + used_end, 0, total - used_end);
  header.TotalSize = static_cast<uint32_t>(total);
  std::memcpy(buffer_.data(), &header, sizeof header);
  // Copied before enciphering, which makes the header unreadable in the buffer from byte 20 on.
  lastHeader_ = header;
  size_ = header.TotalSize;
  if (form.Cipher) EncipherMessage(engine, form.Cipher, buffer_.data(), size_);
}

// Cuts off what lies beyond the first chunk, so a larger message must be sent or saved with
// Snapshot before this. The positions are clamped to stay inside the smaller buffer.
void TOVDBMessageWriter::Shrink() {
  if (buffer_.size() > kMessageChunkSize) {
    buffer_.resize(kMessageChunkSize);
    buffer_.shrink_to_fit();
    position_ = std::min<uint32_t>(position_, kMessageChunkSize);
    size_ = std::min<uint32_t>(size_, kMessageChunkSize);
  }
}

std::vector<uint8_t> TOVDBMessageWriter::Snapshot() const {
  return std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + size_);
}

// Puts back the bytes and the size only. The code, LastHeader and PayloadSize still describe the
// message built last.
void TOVDBMessageWriter::Restore(const std::vector<uint8_t>& message) {
  Grow(message.size());
  std::memcpy(buffer_.data(), message.data(), message.size());
  size_ = static_cast<uint32_t>(message.size());
}

// ---- Reader ----------------------------------------------------------------------

bool TOVDBMessageReader::AcceptedDigest(const TOVDBEngineManager& engine, const uint8_t digest[16]) {
  return std::memcmp(digest, engine.SignatureDigest().data(), 16) == 0 ||
         std::memcmp(digest, TOVDBEngineManager::DefaultSignatureDigest().data(), 16) == 0;
}

TOVDBMessageFault TOVDBMessageReader::CheckTotal(const uint8_t prefix[20], uint32_t& total) const {
  std::memcpy(&total, prefix + 16, 4);
  // The lower bound also keeps the subtraction of the header size in Unpack from wrapping below
  // zero.
  if (total < kMessageHeaderSize || total > maxMessageSize_) return TOVDBMessageFault::BadTotal;
  return TOVDBMessageFault::None;
}

// Returns the start of the message, so the rest belongs at offset 20. Until Unpack succeeds the
// read position equals the end, and nothing can be read.
uint8_t* TOVDBMessageReader::Reserve(const uint8_t prefix[20], uint32_t total) {
  if (buffer_.size() < total) buffer_.resize(RoundToChunks(total));
  std::memcpy(buffer_.data(), prefix, 20);
  total_ = total;
  position_ = end_ = kMessageHeaderSize;
  return buffer_.data();
}

TOVDBMessageFault TOVDBMessageReader::Unpack(TOVDBEngineManager& engine, void* cipher) {
  // Deciphering comes first because compression byte, code and payload size lie in the enciphered
  // part. It changes the buffer, so Unpack runs once per received message.
  if (cipher) DecipherMessage(engine, cipher, buffer_.data(), total_);
  std::memcpy(&header_, buffer_.data(), sizeof header_);
  // A total of 40 leaves room for at most 13 payload bytes; padding may make the payload smaller
  // than that, never larger.
  if (header_.PayloadSize > total_ - kMessageHeaderSize) return TOVDBMessageFault::BadPayload;
  if (CompressionLevelOf(header_.Compression) != 0) {
    std::vector<uint8_t> inflated;
    try {
      // The limit leaves room for the header, so header and inflated payload together stay within
      // the cap.
      inflated = engine.DecompressBuffer(buffer_.data() + kMessageHeaderSize, header_.PayloadSize,
                                         maxMessageSize_ - kMessageHeaderSize);
    } catch (const EOVDBEngineError&) {
      return TOVDBMessageFault::BadInflate;
    }
    const size_t needed = kMessageHeaderSize + inflated.size();
    if (buffer_.size() < needed) buffer_.resize(RoundToChunks(needed));
    std::memcpy(buffer_.data() + kMessageHeaderSize, inflated.data(), inflated.size());
    // From here on the payload size is the inflated one, while TotalSize and Compression remain as
    // sent.
    header_.PayloadSize = static_cast<uint32_t>(inflated.size());
  }
  end_ = kMessageHeaderSize + header_.PayloadSize;
  position_ = kMessageHeaderSize;
  return TOVDBMessageFault::None;
}

TOVDBMessageFault TOVDBMessageReader::Load(TOVDBEngineManager& engine, const uint8_t* message, size_t size,
                                           void* cipher) {
  if (size < 20) return TOVDBMessageFault::BadTotal;
  if (!AcceptedDigest(engine, message)) return TOVDBMessageFault::ForeignDigest;
  uint32_t total = 0;
  const TOVDBMessageFault fault = CheckTotal(message, total);
  if (fault != TOVDBMessageFault::None) return fault;
  // Bytes beyond the total are ignored; fewer than the total are refused.
  if (size < total) return TOVDBMessageFault::BadTotal;
  std::memcpy(Reserve(message, total), message, total);
  return Unpack(engine, cipher);
}

uint32_t TOVDBMessageReader::BlockLength() {
  uint32_t length = 0;
  if (Remaining() < 4) RaiseEngineError(OVDB_UNCOMPRESS);
  std::memcpy(&length, buffer_.data() + position_, 4);
  // Subtracting avoids overflow: with 10 bytes left, a claimed length of 4294967295 is compared
  // with 6 and refused, whereas adding 4 to it would wrap to 3 and pass. The position moves only
  // after both checks.
  if (Remaining() - 4 < length) RaiseEngineError(OVDB_UNCOMPRESS);
  position_ += 4;
  return length;
}

uint32_t TOVDBMessageReader::GetBuffer(void* destination, uint32_t width) {
  const uint32_t saved = position_;
  const uint32_t length = BlockLength();
  if (length > width) {
    // Back to the block's start, so that the same block can be read again with a wider
    // destination.
    position_ = saved;
    RaiseEngineError(OVDB_UNCOMPRESS);
  }
  // A shorter block leaves the rest of the destination untouched; GetValue zeroes its value
  // beforehand for this reason.
  if (length) std::memcpy(destination, buffer_.data() + position_, length);
  position_ += length;
  return length;
}

void TOVDBMessageReader::GetString(std::string& text) {
  const uint32_t length = BlockLength();
  text.assign(reinterpret_cast<const char*>(buffer_.data() + position_), length);
  position_ += length;
}

void TOVDBMessageReader::GetStringList(std::vector<std::string>& list) {
  const int32_t count = GetValue<int32_t>();
  // Appends to what the list already holds. The peer's count reserves no memory; one that is too
  // large ends in 15002 when the blocks run out.
  for (int32_t i = 0; i < count; ++i) list.push_back(GetString());
}

TOVDBErrorContext TOVDBMessageReader::GetErrorContext(int64_t peerVersion) {
  TOVDBErrorContext context;
  // The array gives the order of the texts in the reply, so its entries can't be rearranged
  // freely.
  for (std::string* text : {&context.UserName, &context.DatabaseName, &context.TableName, &context.FieldName,
                            &context.IndexName, &context.Message, &context.ProcedureName, &context.EventName})
    GetString(*text);
  if (PeerHas(peerVersion, TOVDBRemoteGate::ErrorPosition)) {
    context.Line = GetValue<uint32_t>();
    context.Column = GetValue<uint32_t>();
  }
  return context;
}

void TOVDBMessageReader::Shrink() {
  if (buffer_.size() > kMessageChunkSize) {
    buffer_.resize(kMessageChunkSize);
    buffer_.shrink_to_fit();
    // The end is clamped before the position, which is then held to it, so that Remaining can't
    // wrap below zero.
    end_ = std::min<uint32_t>(end_, kMessageChunkSize);
    position_ = std::min<uint32_t>(position_, end_);
    total_ = std::min<uint32_t>(total_, kMessageChunkSize);
  }
}

// ---- Trace record ----------------------------------------------------------------

void SetTraceText(uint8_t (&field)[256], std::string_view text) {
  // The length has to fit the single byte in front: a text of 300 bytes is cut to 255. Clearing
  // the field first removes the tail of a longer earlier text.
  const size_t n = std::min<size_t>(text.size(), 255);
  std::memset(field, 0, sizeof field);
  field[0] = static_cast<uint8_t>(n);
  std::memcpy(field + 1, text.data(), n);
}

std::string TraceText(const uint8_t (&field)[256]) { return std::string(reinterpret_cast<const char*>(field + 1), field[0]); }

}  // namespace ov::dbengine
