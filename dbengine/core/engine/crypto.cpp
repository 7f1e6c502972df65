/*
 * Wraps nettle's MD5 and Blowfish and zlib's deflate behind the engine's own types. Blowfish works
 * through a context: the key schedule must run first, then each CBC step changes a block in place
 * and moves the context's current chaining value on, until CbcReset returns it to the initial one.
 * The two zlib functions keep no state between calls and touch the caller's output only on
 * success.
 */
#include "dbengine/core/engine/crypto.h"

#include <nettle/md5.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace ov::dbengine {

TOVDBDigest Md5OfText(std::string_view text) { return Md5OfBuffer(text.data(), text.size()); }

TOVDBDigest Md5OfBuffer(const void* data, size_t length) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, length, static_cast<const uint8_t*>(data));
  TOVDBDigest out;
  md5_digest(&ctx, out.size(), out.data());
  return out;
}

bool SameDigest(const TOVDBDigest& a, const TOVDBDigest& b) { return a == b; }

void BlowfishKeySchedule(TOVDBBlowfishContext& context, const void* key, size_t keyLength,
                         const uint8_t* iv) {
  if (keyLength < BLOWFISH_MIN_KEY_SIZE || keyLength > BLOWFISH_MAX_KEY_SIZE)
    throw std::invalid_argument("Blowfish key of 8 to 56 bytes expected");
  // A weak key is reported but still scheduled; the engine uses it as it is.
  (void)blowfish_set_key(&context.Cipher, keyLength, static_cast<const uint8_t*>(key));
  if (iv)
    std::memcpy(context.InitialChain, iv, 8);
  else
    std::memset(context.InitialChain, 0, 8);
  // Starts the chain at the initial value, so a new context needs no CbcReset before its first
  // block.
  std::memcpy(context.Chain, context.InitialChain, 8);
}

void BlowfishEncryptBlock(const TOVDBBlowfishContext& context, const uint8_t* in, uint8_t* out) {
  blowfish_encrypt(&context.Cipher, 8, out, in);
}

void BlowfishDecryptBlock(const TOVDBBlowfishContext& context, const uint8_t* in, uint8_t* out) {
  blowfish_decrypt(&context.Cipher, 8, out, in);
}

void CbcEncryptBlock(TOVDBBlowfishContext& context, uint8_t* block) {
  for (int i = 0; i < 8; ++i) block[i] ^= context.Chain[i];
  BlowfishEncryptBlock(context, block, block);
  std::memcpy(context.Chain, block, 8);
}

void CbcDecryptBlock(TOVDBBlowfishContext& context, uint8_t* block) {
  uint8_t cipherText[8];
  // Decryption in place overwrites the cipher text, which is the chaining value for the next
  // block, so it is saved first.
  std::memcpy(cipherText, block, 8);
  BlowfishDecryptBlock(context, block, block);
  for (int i = 0; i < 8; ++i) block[i] ^= context.Chain[i];
  std::memcpy(context.Chain, cipherText, 8);
}

void CbcReset(TOVDBBlowfishContext& context) { std::memcpy(context.Chain, context.InitialChain, 8); }

bool ZlibCompress(const void* input, size_t length, int level, std::vector<uint8_t>& output) {
  // zlib counts input in 32 bits; a longer length would be cut by the cast below.
  if (length > UINT32_MAX) return false;
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can end the
  // stream.
  std::vector<uint8_t> out(deflateBound(&zs, static_cast<uLong>(length)));
  zs.next_in = static_cast<Bytef*>(const_cast<void*>(input));
  zs.avail_in = static_cast<uInt>(length);
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  // Read before deflateEnd, while the stream's totals still hold.
  const size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return false;
  out.resize(produced);
  output = std::move(out);
  return true;
}

bool ZlibDecompress(const void* input, size_t length, std::vector<uint8_t>& output,
                    size_t maxOutput) {
  if (length > UINT32_MAX) return false;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  zs.next_in = static_cast<Bytef*>(const_cast<void*>(input));
  zs.avail_in = static_cast<uInt>(length);
  std::vector<uint8_t> out;
  std::vector<uint8_t> chunk(65536);
  int rc;
  do {
    zs.next_out = chunk.data();
    zs.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    const size_t got = chunk.size() - zs.avail_out;
    // Tested before appending, so the collected output stays within the limit: with maxOutput
    // 100,000, a second full chunk would make 131,072 and stops the loop.
    if (out.size() + got > maxOutput) {
      rc = Z_BUF_ERROR;
      break;
    }
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    if (rc == Z_OK && got == 0 && zs.avail_in == 0) {
      rc = Z_BUF_ERROR;  // truncated: no progress, no input left
      break;
    }
  } while (rc != Z_STREAM_END);
  const bool ok = rc == Z_STREAM_END;
  inflateEnd(&zs);
  if (!ok) return false;
  // Reached only with a complete stream; after a failure the caller's vector keeps its old
  // content.
  output = std::move(out);
  return true;
}

}  // namespace ov::dbengine
