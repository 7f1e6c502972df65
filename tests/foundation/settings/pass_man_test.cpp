/*
 * Checks the password cipher layer by layer: raw Blowfish in ECB mode on byte strings, then
 * Base64, then TPassMan, which pads a password, enciphers it and returns Base64 text. The low
 * layers and the golden texts get their keys from the test itself. The PassManStoreTest cases set
 * no key, so TPassMan falls back on the installation's key, which PasswordCipherKey() reads from
 * the registry and replaces with a built-in default when none is stored. That is why the store
 * tests can change the key under a living TPassMan.
 */
#include "foundation/settings/pass_man.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/registry.h"
#include "tests/support/temp_dir.h"

namespace ov::foundation {
namespace {

// Upper-case hex, two digits a byte. The loop variable is unsigned so that a byte above 7F cannot
// turn into a negative index: F9 gives digits[15] and digits[9], "F9".
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Appends byte by byte instead of going through a C string, so a zero byte, such as the 17th of
// the key below, does not end the text.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// The published variable-key test of Blowfish: the key below cut to 1 .. 24
// bytes, plaintext FEDCBA9876543210.
TEST(BlowfishTest, VariableKeyVectors) {
  const std::string key = Bytes({0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87, 0x78, 0x69, 0x5A, 0x4B,
                                 0x3C, 0x2D, 0x1E, 0x0F, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
  const std::string plain = Bytes({0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10});
  const char* expected[] = {
      "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05", "B39E44481BDB1E6E",
      "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82", "15750E7A4F4EC577", "122BA70B3AB64AE0",
      "3A833C9AFFC537F6", "9409DA87A90F6BF2", "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F",
      "93142887EE3BE15C", "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
      "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
  };
  for (size_t n = 1; n <= 24; ++n) {
    SCOPED_TRACE(n);
    // The plaintext is exactly one 8-byte block and this layer adds no padding, so the result is 8
    // bytes or 16 hex digits. A key of n bytes belongs to expected[n - 1].
    const std::string cipher = BlowfishEcbEncrypt(key.substr(0, n), plain);
    EXPECT_EQ(Hex(cipher), expected[n - 1]);
    EXPECT_EQ(BlowfishEcbDecrypt(key.substr(0, n), cipher), plain);
  }
}

TEST(BlowfishTest, TailShorterThanABlockIsKept) {
  // Eleven bytes: one whole block, which is enciphered, and a tail of three, which passes through
  // unchanged. The output therefore has the length of the input.
  const std::string data = "12345678abc";
  const std::string out = BlowfishEcbEncrypt("key", data);
  ASSERT_EQ(out.size(), data.size());
  EXPECT_NE(out.substr(0, 8), data.substr(0, 8));
  EXPECT_EQ(out.substr(8), "abc");
}

TEST(BlowfishTest, KeysBlowfishCannotTakeAreRefused) {
  EXPECT_THROW(BlowfishEcbEncrypt("", "12345678"), EPasswordCipherKey);
  // Blowfish takes at most 448 bits of key, so 56 bytes is the last length accepted and 57 the
  // first refused.
  EXPECT_THROW(BlowfishEcbEncrypt(std::string(57, 'k'), "12345678"), EPasswordCipherKey);
  EXPECT_NO_THROW(BlowfishEcbEncrypt(std::string(56, 'k'), "12345678"));
  TPassMan pm;
  // The setter takes the empty key without complaint; the exception comes with the first
  // encryption. An empty key that was set is not replaced by the installation's key.
  pm.SetCipherKey("");
  EXPECT_THROW(pm.EncryptPassword("x"), EPasswordCipherKey);
  // The error names no key.
  try {
    pm.EncryptPassword("x");
  } catch (const EPasswordCipherKey& e) {
    EXPECT_STREQ(e.what(), "The password cipher key must be 1 to 56 bytes long");
  }
}

// In "QU*D" the two characters before the star carry 12 bits: 16 and 20 give the byte 0x41, "A",
// and the four bits left over are dropped. The length rule is checked on the whole text, so "QUJ"
// gives nothing although two bytes could be read from it.
TEST(Base64Test, DecodingRules) {
  struct Case {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"QUJD", "ABC"},
      {"QUI=", "AB"},
      {"QQ==", "A"},
      {"QUJ", ""},          // not a multiple of 4
      {"QUJDRA=", ""},      // likewise
      {"QU*D", "A"},        // stops at the first character outside the alphabet
      {"*UJD", ""},
      {"QUJD====", "ABC"},  // "=" ends the text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Decode(c.text), c.bytes);
  }
  EXPECT_EQ(Base64Encode("ABC"), "QUJD");
  EXPECT_EQ(Base64Encode("AB"), "QUI=");
  EXPECT_EQ(Base64Encode(""), "");
}

// The texts `openssl enc -bf-ecb` (legacy provider, PKCS#7 padding, base64)
// gives under the 16-byte key "Orvane-Key-16byt".
TEST(PassManTest, MatchesOpensslGoldenTexts) {
  TPassMan pm;
  pm.SetCipherKey("Orvane-Key-16byt");
  EXPECT_EQ(pm.EncryptPassword("KREVO"), "iFiU0cWUczk=");
  // Eight characters fill a block, so the padding adds another whole one: 16 bytes, 24 Base64
  // characters. The 23 characters of the next password need one pad byte, giving 24 bytes and 32
  // characters.
  EXPECT_EQ(pm.EncryptPassword("Secret!8"), "qks3wyeahytU69srnfzPWA==");
  EXPECT_EQ(pm.EncryptPassword("a longer password of 23"), "YvPvwSkkRlrX74ZFWQxgyIUvQYaNpJgB");
  EXPECT_EQ(pm.DecryptPassword("YvPvwSkkRlrX74ZFWQxgyIUvQYaNpJgB"), "a longer password of 23");
}

class PassManStoreTest : public test::TempEnvTest {};

TEST_F(PassManStoreTest, RoundTripsAndStoredLengths) {
  TPassMan pm;
  // An empty password is stored as an empty text, not as a block of padding.
  EXPECT_EQ(pm.EncryptPassword(""), "");
  EXPECT_EQ(pm.DecryptPassword(""), "");
  std::string plain;
  for (int n = 1; n <= 40; ++n) {
    // Even positions get a byte above 7F, so the round trip also covers text outside ASCII.
    plain += static_cast<char>(n % 2 ? 'a' + n % 26 : '\xE9');
    SCOPED_TRACE(n);
    const std::string stored = pm.EncryptPassword(plain);
    // Padding rounds up to the next multiple of 8, Base64 to the next multiple of 4. For 7 bytes:
    // 8, then (8 + 2) / 3 * 4 = 12. For 8 bytes: 16, then 18 / 3 * 4 = 24.
    EXPECT_EQ(stored.size(), ((plain.size() / 8 + 1) * 8 + 2) / 3 * 4);
    EXPECT_EQ(pm.DecryptPassword(stored), plain);
  }
  EXPECT_EQ(pm.EncryptPassword("1234567").size(), 12u);
  EXPECT_EQ(pm.EncryptPassword("12345678").size(), 24u);
  EXPECT_EQ(pm.EncryptPassword("123456789012345").size(), 24u);
}

TEST_F(PassManStoreTest, MalformedStoredTextsDecipherWithoutError) {
  TPassMan pm;
  EXPECT_EQ(pm.DecryptPassword("abc"), "");  // not a multiple of 4: nothing
  const std::string stored = pm.EncryptPassword("hello");
  // Bad padding is kept: decipher a block whose last byte is no valid pad.
  const std::string raw = BlowfishEcbEncrypt(PasswordCipherKey(), "abcdefgh");
  // The last byte, "h", is 0x68 and so no pad length from 1 to 8; all eight bytes come back.
  EXPECT_EQ(pm.DecryptPassword(Base64Encode(raw)), "abcdefgh");
  // A damaged text gives something else, never an error.
  std::string damaged = stored;
  // The replacement stays inside the Base64 alphabet, so the text still decodes to a full block
  // and the damage reaches the cipher.
  damaged[2] = damaged[2] == 'A' ? 'B' : 'A';
  EXPECT_NE(pm.DecryptPassword(damaged), "hello");
  EXPECT_EQ(pm.DecryptPassword(stored.substr(0, 8) + "*"), "");  // length 9
}

TEST_F(PassManStoreTest, CipherKeyAndInitialPasswordAreInstallationSettings) {
  EXPECT_EQ(PasswordCipherKey(), kDefaultPasswordCipherKey);
  EXPECT_EQ(InitialSettingsPassword(), kDefaultInitialSettingsPassword);
  TPassMan pm;
  const std::string withDefault = pm.EncryptPassword("KREVO");
  {
    // Reading the defaults wrote nothing back.
    platform::Registry reg;
    reg.SetRootKey(platform::HKEY_LOCAL_MACHINE);
    EXPECT_FALSE(reg.OpenKeyReadOnly(InstallationKey));
    ASSERT_TRUE(reg.OpenKey(InstallationKey, true));
    reg.WriteString(kPasswordCipherKeyValue, "another key");
    reg.WriteString(kInitialSettingsPasswordValue, "Opening");
  }
  EXPECT_EQ(PasswordCipherKey(), "another key");
  EXPECT_EQ(InitialSettingsPassword(), "Opening");
  // The same object now gives another text for the same password, so the stored key is looked up
  // when encrypting and not kept from construction or from the first call.
  const std::string withOther = pm.EncryptPassword("KREVO");
  EXPECT_NE(withOther, withDefault);
  EXPECT_EQ(pm.DecryptPassword(withOther), "KREVO");
}

TEST(PassManTest, PropertiesHoldNothing) {
  TPassMan pm;
  EXPECT_EQ(pm.MaxLength(), 10);
  EXPECT_EQ(pm.PwdType, ptSettings);
  pm.SetSettingsPassword("secret");
  pm.SetFileCodePassword("secret");
  EXPECT_EQ(pm.SettingsPassword(), "");
  EXPECT_EQ(pm.FileCodePassword(), "");
  // Without windows or settings object there is no prompt.
  EXPECT_FALSE(pm.PromptPassword());
}

}  // namespace
}  // namespace ov::foundation
