// Digests, the Blowfish contexts, buffer encryption, compression and table
// passwords.
#include "dbengine/core/engine/crypto.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/md5_lanes.h"
#include "dbengine/core/engine/password.h"

namespace ov::dbengine {
namespace {

// Writes the high half of each byte first, in lower case, to match the expected strings: 0x4E
// becomes "4e".
std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}
std::string Hex(const TOVDBDigest& d) { return Hex(d.data(), d.size()); }

// The reverse of Hex. An odd last digit is dropped, so "abc" gives the single byte 0xAB.
std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(Md5, Rfc1321Vectors) {
  struct Case {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Md5OfText(c.text)), c.digest) << c.text;
    // The text and buffer forms must agree on the same bytes; strlen leaves out the closing zero.
    EXPECT_TRUE(SameDigest(Md5OfText(c.text), Md5OfBuffer(c.text, std::strlen(c.text))));
  }
  EXPECT_FALSE(SameDigest(Md5OfText("a"), Md5OfText("b")));
}

// Every lane of a batch, whatever the length (padding in one tail block or
// two, whole blocks or none) and however many messages fill the lanes.
TEST(Md5, BatchesGiveEachMessageItsOwnDigest) {
  std::mt19937 random(5);
  // MD5 padding needs nine bytes, a marker and an 8-byte length. A tail of 55 bytes still fits one
  // 64-byte block and 56 needs a second; 119 and 120 are the same limit after one whole block.
  for (size_t length : {0, 1, 55, 56, 63, 64, 65, 95, 119, 120, 128, 1000}) {
    // Counts on both sides of 8, and 17 as two eights and one over, so that groups are left partly
    // filled too.
    for (size_t count : {1, 2, 7, 8, 9, 17}) {
      std::vector<std::vector<uint8_t>> messages(count, std::vector<uint8_t>(length));
      std::vector<const uint8_t*> at;
      for (auto& m : messages) {
        for (auto& b : m) b = static_cast<uint8_t>(random());
        // The pointers stay valid because no vector is resized afterwards. For length 0, data()
        // may be null.
        at.push_back(m.data());
      }
      std::vector<TOVDBDigest> digests(count);
      Md5OfBuffers(at.data(), length, count, digests.data());
      for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(Hex(digests[i]), Hex(Md5OfBuffer(at[i], length))) << length << " bytes, " << i << " of " << count;
    }
  }
  const char* text = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
  // One message passed three times: inputs may share memory, and its 80 bytes make one whole block
  // and a 16-byte tail.
  const uint8_t* same[3] = {reinterpret_cast<const uint8_t*>(text), reinterpret_cast<const uint8_t*>(text),
                            reinterpret_cast<const uint8_t*>(text)};
  TOVDBDigest three[3];
  Md5OfBuffers(same, 80, 3, three);
  for (const TOVDBDigest& d : three) EXPECT_EQ(Hex(d), "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(Blowfish, PublishedVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
      {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
      {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
      {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
      {"f0e1d2c3b4a5968778695a4b3c2d1e0f", "fedcba9876543210", "93142887ee3be15c"},  // 16-byte key
  };
  for (const auto& c : cases) {
    TOVDBBlowfishContext ctx;
    const std::vector<uint8_t> key = Bytes(c.key), plain = Bytes(c.plain);
    // No initial value is passed, as these vectors are for single blocks without chaining.
    BlowfishKeySchedule(ctx, key.data(), key.size(), nullptr);
    uint8_t out[8], back[8];
    BlowfishEncryptBlock(ctx, plain.data(), out);
    EXPECT_EQ(Hex(out, 8), c.cipher) << c.key;
    BlowfishDecryptBlock(ctx, out, back);
    EXPECT_EQ(Hex(back, 8), c.plain);
  }
  TOVDBBlowfishContext ctx;
  uint8_t shortKey[4] = {};
  // A 4-byte key is refused with an exception instead of being stretched.
  EXPECT_THROW(BlowfishKeySchedule(ctx, shortKey, 4, nullptr), std::invalid_argument);
}

TEST(Blowfish, CbcWithAnInitialValue) {
  // The published CBC vector: key 0123456789ABCDEFF0E1D2C3B4A59687, IV FEDCBA9876543210.
  const std::vector<uint8_t> key = Bytes("0123456789abcdeff0e1d2c3b4a59687");
  const std::vector<uint8_t> iv = Bytes("fedcba9876543210");
  TOVDBBlowfishContext ctx;
  BlowfishKeySchedule(ctx, key.data(), key.size(), iv.data());
  // The text has 28 characters, and the array's zero filling completes the fourth 8-byte block.
  // The same zeros end the string for the comparison after decryption.
  uint8_t data[32] = "7654321 Now is the time for ";
  for (int b = 0; b < 4; ++b) CbcEncryptBlock(ctx, data + 8 * b);
  EXPECT_EQ(Hex(data, 32), "6b77b4d63006dee605b156e27403979358deb9e7154616d959f1652bd5ff92cc");
  // Chaining leaves the last cipher block in the context. Without going back to the initial value,
  // the first block would decrypt wrongly.
  CbcReset(ctx);
  for (int b = 0; b < 4; ++b) CbcDecryptBlock(ctx, data + 8 * b);
  EXPECT_STREQ(reinterpret_cast<char*>(data), "7654321 Now is the time for ");
}

class EngineCryptoTest : public ::testing::Test {
 protected:
  TOVDBEngineManager engine_;
  // Uses the 16-byte MD5 digest of the password as the key. The caller owns the returned context
  // and releases it with std::free.
  void* Key(const std::string& password, uint32_t& size) {
    const TOVDBDigest d = Md5OfText(password);
    return engine_.CryptoInit(d.data(), 16, size);
  }
};

TEST_F(EngineCryptoTest, BuffersAreEncipheredIndependentlyWithTrailingBytesPlain) {
  uint32_t size = 0;
  void* key = Key("secret", size);
  EXPECT_EQ(size, 4184u);
  EXPECT_EQ(size, kBlowfishContextSize);

  uint8_t buf[20];
  // Two identical blocks of 'A' followed by four bytes that don't fill a block.
  for (int i = 0; i < 20; ++i) buf[i] = static_cast<uint8_t>(i < 16 ? 'A' : 'x');
  uint8_t original[20];
  std::memcpy(original, buf, 20);
  engine_.EncryptBuffer(key, buf, 20);
  EXPECT_NE(std::memcmp(buf, original, 16), 0);
  EXPECT_EQ(std::memcmp(buf + 16, original + 16, 4), 0);  // bytes 16-19 stay plain
  EXPECT_NE(std::memcmp(buf, buf + 8, 8), 0);             // identical blocks differ (CBC)
  uint8_t again[20];
  std::memcpy(again, original, 20);
  engine_.EncryptBuffer(key, again, 20);
  EXPECT_EQ(std::memcmp(again, buf, 20), 0);  // reset after each buffer
  engine_.DecryptBuffer(key, buf, 20);
  EXPECT_EQ(std::memcmp(buf, original, 20), 0);

  // Shorter than one block, so it passes through unchanged.
  uint8_t tiny[5] = {1, 2, 3, 4, 5};
  engine_.EncryptBuffer(key, tiny, 5);
  EXPECT_EQ(tiny[4], 5);
  engine_.EncryptBuffer(key, tiny, -3);  // a negative length enciphers nothing
  std::free(key);
}

TEST_F(EngineCryptoTest, HooksReplaceTheBuiltInCipherAndAreResetOnFailure) {
  int resets = 0;
  // This context is a single byte from calloc, which fits the std::free at the end. The size
  // reported back is the hook's own.
  engine_.Hooks.CryptoInit = [](const void*, uint32_t, uint32_t& s) {
    s = 1;
    return std::calloc(1, 1);
  };
  engine_.Hooks.EncryptBlock = [](void*, uint8_t* block) {
    if (block[0] == 0xEE) throw std::runtime_error("hook failed");
    for (int i = 0; i < 8; ++i) block[i] ^= 0xFF;
  };
  engine_.Hooks.CryptoReset = [&](void*) { ++resets; };
  uint32_t size = 0;
  void* key = engine_.CryptoInit("k", 1, size);
  EXPECT_EQ(size, 1u);
  uint8_t buf[16] = {};
  engine_.EncryptBuffer(key, buf, 16);
  EXPECT_EQ(buf[0], 0xFF);
  EXPECT_EQ(resets, 1);
  // The first pass turned all bytes into 0xFF. Now block one is flipped back to zeros and block
  // two starts with 0xEE, so the hook throws halfway through the buffer and the reset must still
  // run.
  buf[8] = 0xEE;
  EXPECT_THROW(engine_.EncryptBuffer(key, buf, 16), std::runtime_error);
  EXPECT_EQ(resets, 2);
  std::free(key);
}

TEST_F(EngineCryptoTest, CompressionRoundTripsAtLevelsZeroAndSix) {
  std::mt19937 rng(3);
  // An empty input, one that compresses very well and one of random bytes that hardly does.
  std::vector<std::vector<uint8_t>> inputs{{}, std::vector<uint8_t>(65536, 'a'), std::vector<uint8_t>(1000)};
  for (auto& b : inputs[2]) b = static_cast<uint8_t>(rng());
  for (const auto& in : inputs) {
    for (int level : {0, 6}) {
      const std::vector<uint8_t> packed = engine_.CompressBuffer(in.data(), in.size(), level);
      // Even empty input yields a stream, because the zlib header alone takes two bytes.
      ASSERT_GE(packed.size(), 2u);
      EXPECT_EQ(packed[0], 0x78);  // a zlib stream with a 32 KB window
      EXPECT_EQ(engine_.DecompressBuffer(packed.data(), packed.size()), in) << in.size() << " " << level;
      if (level == 6 && in.size() == 65536) {
        EXPECT_LT(packed.size(), 1000u);
      }
      if (level == 0) {
        // Level 0 stores the bytes as they are and adds header, block lengths and checksum.
        EXPECT_GT(packed.size(), in.size());  // stored
      }
    }
  }
}

TEST_F(EngineCryptoTest, DamagedStreamsRaiseTheUncompressError) {
  const std::string text(5000, 'z');
  std::vector<uint8_t> packed = engine_.CompressBuffer(text.data(), text.size(), 6);
  // Gives the code raised, or 0 when decompression succeeds. Without a cap the output size is not
  // limited.
  auto codeOf = [&](const std::vector<uint8_t>& data, size_t cap = SIZE_MAX) {
    try {
      engine_.DecompressBuffer(data.data(), data.size(), cap);
    } catch (const EOVDBEngineError& e) {
      EXPECT_STREQ(e.what(), "OVDB Engine Error # 15002 Error uncompressing data");
      return static_cast<int>(e.Code());
    }
    return 0;
  };
  EXPECT_EQ(codeOf({1, 2, 3, 4, 5, 6}), 15002);
  // Half a stream breaks off before its final block, which must count as damage and not as a
  // shorter result.
  std::vector<uint8_t> cut(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
  EXPECT_EQ(codeOf(cut), 15002);
  std::vector<uint8_t> flipped = packed;
  // A zlib stream ends with a 4-byte checksum, and this byte lies within it. The data itself still
  // unpacks, so only the final comparison can notice.
  flipped[packed.size() - 2] ^= 0x55;  // the checksum no longer matches
  EXPECT_EQ(codeOf(flipped), 15002);
  // The cap is inclusive: 5000 bytes fail under 4999 and pass under 5000.
  EXPECT_EQ(codeOf(packed, 4999), 15002);  // beyond the allowed size
  EXPECT_EQ(codeOf(packed, 5000), 0);
  try {
    // zlib levels end at 9, so compression fails here with its own code, 15001.
    engine_.CompressBuffer(text.data(), text.size(), 12);
    ADD_FAILURE();
  } catch (const EOVDBEngineError& e) {
    EXPECT_EQ(e.Code(), 15001);
    EXPECT_EQ(e.ErrorText(), "Error compressing data");
  }
}

TEST_F(EngineCryptoTest, TablePasswordsMatchByDigest) {
  TOVDBPassword right(nullptr), wrong(nullptr);
  right.SetPassword("Tables2024");
  // Differs from the right password only in the case of its first letter.
  wrong.SetPassword("tables2024");
  EXPECT_EQ(right.KeyContextSize(), 4184u);
  EXPECT_TRUE(SameDigest(right.Digest(), Md5OfText("Tables2024")));
  const TOVDBDigest check = right.MakeCheck();
  EXPECT_FALSE(SameDigest(check, right.Digest()));  // the digest is not stored in clear
  EXPECT_TRUE(right.MatchesCheck(check.data()));
  EXPECT_FALSE(wrong.MatchesCheck(check.data()));
  EXPECT_TRUE(right.MatchesCheck(check.data()));  // checking twice gives the same answer
  EXPECT_TRUE(right.SameText("Tables2024"));
  EXPECT_FALSE(right.SameText("TABLES2024"));

  auto table = std::make_unique<TOVDBPassword>(nullptr);
  // Assign shares the key context instead of copying it, and a context size of 0 marks the copy as
  // not the owner. Destroying the copy must leave the key alone.
  table->Assign(right);
  EXPECT_EQ(table->KeyContext(), right.KeyContext());
  EXPECT_EQ(table->KeyContextSize(), 0u);  // shared, not owned
  EXPECT_TRUE(table->MatchesCheck(check.data()));
  // The sharing copy goes first, because SetPassword below releases the key it points to.
  table.reset();
  EXPECT_TRUE(right.MatchesCheck(check.data()));  // the owner's key is still usable

  right.SetPassword("other");  // the old key is released, a new one made
  EXPECT_FALSE(right.MatchesCheck(check.data()));
}

}  // namespace
}  // namespace ov::dbengine
