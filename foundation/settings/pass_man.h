// The password manager: enciphers and deciphers every stored password of the
// system (Blowfish in ECB mode under the installation's cipher key, padded
// with n bytes of value n, stored as base64), and asks for the settings
// password.
//
// The cipher key and the initial settings password are settings of the
// installation (HKEY_LOCAL_MACHINE, read-only, never written back); their
// values are never logged or shown. The cipher keeps no state between calls,
// so any thread may use its own TPassMan.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/texts/definitions.h"

namespace ov::foundation {

// HKEY_LOCAL_MACHINE key of the installation's settings.
inline constexpr const char* InstallationKey =
    "\\Software\\Orvane Software\\Orvane Fax Server\\Version 3\\Installation";
inline constexpr const char* kPasswordCipherKeyValue = "Password Cipher Key";
inline constexpr const char* kInitialSettingsPasswordValue = "Initial Settings Password";
inline constexpr const char* kDefaultPasswordCipherKey = "%3^:;&8?~";
inline constexpr const char* kDefaultInitialSettingsPassword = "KREVO";
// The key version 2 enciphered its passwords with; used only to decipher
// imported ones.
inline constexpr const char* kPriorVersionCipherKeyValue = "Version 2 Cipher Key";
inline constexpr const char* kDefaultPriorVersionCipherKey = "{pxwo}";

// A cipher key that Blowfish cannot take (empty or longer than 56 bytes).
class EPasswordCipherKey : public std::runtime_error {
 public:
  EPasswordCipherKey();
};

// The installation's settings; the defaults when the key or value is missing.
std::string PasswordCipherKey();
std::string InitialSettingsPassword();
std::string PriorVersionCipherKey();

// Blowfish-ECB of every whole 8-byte block; a shorter tail is left as it is.
// Raises EPasswordCipherKey for a key of 0 or more than 56 bytes.
std::string BlowfishEcbEncrypt(std::string_view key, std::string_view data);
std::string BlowfishEcbDecrypt(std::string_view key, std::string_view data);

// Standard base64 with "=" padding. Decoding gives nothing for a text whose
// length is not a multiple of 4 and stops at the first character outside the
// alphabet ("=" included).
std::string Base64Encode(std::string_view data);
std::string Base64Decode(std::string_view text);

class TPassMan {
 public:
  TPassMan() = default;

  TPasswordType PwdType = ptSettings;
  int MaxLength() const { return 10; }
  // Hold nothing: writes are ignored, reads give "".
  std::string SettingsPassword() const { return {}; }
  void SetSettingsPassword(std::string_view) {}
  std::string FileCodePassword() const { return {}; }
  void SetFileCodePassword(std::string_view) {}

  // "" for ""; otherwise the base64 text of the padded, enciphered bytes.
  std::string EncryptPassword(std::string_view plain) const;
  // "" for ""; otherwise decoded, deciphered and unpadded when the padding is
  // valid. Malformed input deciphers to whatever those steps give.
  std::string DecryptPassword(std::string_view stored) const;

  // Shows the password prompt against the settings password of
  // GlobalOptions; True when the right password was entered. False without
  // windows or without GlobalOptions.
  bool PromptPassword() const;

  // The key used; the installation's setting unless one was given.
  void SetCipherKey(std::string key) { key_ = std::move(key); haveKey_ = true; }

 private:
  std::string Key() const { return haveKey_ ? key_ : PasswordCipherKey(); }
  std::string key_;
  bool haveKey_ = false;
};

}  // namespace ov::foundation
