// Digests, the engine's Blowfish cipher contexts and zlib compression.
//
// A digest is the 16-byte MD5 of a byte sequence (RFC 1321). Keys are always
// the digest of a password text. The built-in cipher is Blowfish (16 rounds,
// the published initial values) in CBC mode over 8-byte blocks; its context
// is one 4,184-byte block:
//   0-7        initial chaining value (IV)
//   8-15       current chaining value
//   16-4111    the four S-boxes, 4 x 256 unsigned 32-bit values
//   4112-4183  the P-array, 18 unsigned 32-bit values
// A context is used by one thread at a time. The functions here are the
// built-in primitives; the engine manager's CryptoInit, EncryptBuffer,
// CompressBuffer and the rest (engine_manager.h) use them unless the host
// installed hooks. Digests, MD5 and Blowfish come from nettle, deflate from
// zlib.
#pragma once

#include <nettle/blowfish.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ov::dbengine {

using TOVDBDigest = std::array<uint8_t, 16>;

TOVDBDigest Md5OfText(std::string_view text);
TOVDBDigest Md5OfBuffer(const void* data, size_t length);
bool SameDigest(const TOVDBDigest& a, const TOVDBDigest& b);

struct TOVDBBlowfishContext {
  uint8_t InitialChain[8];
  uint8_t Chain[8];
  blowfish_ctx Cipher;  // S-boxes, then the P-array
};
static_assert(sizeof(TOVDBBlowfishContext) == 4184);
static_assert(offsetof(TOVDBBlowfishContext, Cipher) == 16);
constexpr uint32_t kBlowfishContextSize = sizeof(TOVDBBlowfishContext);

// Key of 8 to 56 bytes (std::invalid_argument otherwise); both chaining
// values become the 8-byte IV, or zero without one.
void BlowfishKeySchedule(TOVDBBlowfishContext& context, const void* key, size_t keyLength,
                         const uint8_t* iv);
// One 8-byte block, halves most significant byte first.
void BlowfishEncryptBlock(const TOVDBBlowfishContext& context, const uint8_t* in, uint8_t* out);
void BlowfishDecryptBlock(const TOVDBBlowfishContext& context, const uint8_t* in, uint8_t* out);
// CBC steps on one block in place.
void CbcEncryptBlock(TOVDBBlowfishContext& context, uint8_t* block);
void CbcDecryptBlock(TOVDBBlowfishContext& context, uint8_t* block);
void CbcReset(TOVDBBlowfishContext& context);

// One zlib stream (RFC 1950; deflate, window bits 15, memory level 8,
// default strategy) of the whole input; level 0 stores, 1 to 9 compress.
// False on any failure.
bool ZlibCompress(const void* input, size_t length, int level, std::vector<uint8_t>& output);
// Inflates one zlib stream (bytes after its end are ignored); false for a
// damaged or truncated stream or for output beyond maxOutput bytes.
bool ZlibDecompress(const void* input, size_t length, std::vector<uint8_t>& output,
                    size_t maxOutput = SIZE_MAX);

}  // namespace ov::dbengine
