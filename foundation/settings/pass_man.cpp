/*
 * Turns passwords into text that can be stored and back again, and reads the installation's keys
 * and initial password from the registry. Encryption pads, enciphers and then encodes as base64;
 * decryption undoes these steps in reverse order. Unless a key was set on the object, the registry
 * is read at each call, so a changed key takes effect at the next call and text stored under the
 * old one no longer deciphers.
 */
#include "foundation/settings/pass_man.h"

#include <nettle/base64.h>
#include <nettle/blowfish.h>

#include <vector>

#include "foundation/settings/global_state.h"
#include "foundation/settings/operator_windows.h"
#include "foundation/settings/options.h"
#include "platform/registry.h"

namespace ov::foundation {

EPasswordCipherKey::EPasswordCipherKey()
    : std::runtime_error("The password cipher key must be 1 to 56 bytes long") {}

namespace {

// The type test comes before ReadString, which raises for a value of another type, so such a value
// gives the default. An empty string that is present is returned as it is; as a cipher key it then
// raises in KeySchedule.
std::string InstallationText(const char* value, const char* def) {
  platform::Registry reg;
  reg.SetRootKey(platform::HKEY_LOCAL_MACHINE);
  if (!reg.OpenKeyReadOnly(InstallationKey)) return def;
  if (reg.GetDataType(value) != platform::RegDataType::String) return def;
  return reg.ReadString(value);
}

blowfish_ctx KeySchedule(std::string_view key) {
  if (key.empty() || key.size() > BLOWFISH_MAX_KEY_SIZE) throw EPasswordCipherKey();
  blowfish_ctx ctx;
  // A weak key still gives the standard schedule; such keys are kept.
  (void)blowfish_set_key(&ctx, key.size(), reinterpret_cast<const uint8_t*>(key.data()));
  return ctx;
}

std::string EachBlock(std::string_view key, std::string_view data, bool encrypt) {
  const blowfish_ctx ctx = KeySchedule(key);
  std::string out(data);
  // Rounds down to whole blocks: 21 bytes give 16, and the last 5 keep the values copied into the
  // result above.
  const size_t whole = data.size() / BLOWFISH_BLOCK_SIZE * BLOWFISH_BLOCK_SIZE;
  auto* dst = reinterpret_cast<uint8_t*>(out.data());
  const auto* src = reinterpret_cast<const uint8_t*>(data.data());
  if (encrypt)
    blowfish_encrypt(&ctx, whole, dst, src);
  else
    blowfish_decrypt(&ctx, whole, dst, src);
  return out;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string PasswordCipherKey() { return InstallationText(kPasswordCipherKeyValue, kDefaultPasswordCipherKey); }

std::string InitialSettingsPassword() {
  return InstallationText(kInitialSettingsPasswordValue, kDefaultInitialSettingsPassword);
}

std::string PriorVersionCipherKey() {
  return InstallationText(kPriorVersionCipherKeyValue, kDefaultPriorVersionCipherKey);
}

std::string BlowfishEcbEncrypt(std::string_view key, std::string_view data) { return EachBlock(key, data, true); }
std::string BlowfishEcbDecrypt(std::string_view key, std::string_view data) { return EachBlock(key, data, false); }

std::string Base64Encode(std::string_view data) {
  std::string out(BASE64_ENCODE_RAW_LENGTH(data.size()), '\0');
  base64_encode_raw(out.data(), data.size(), reinterpret_cast<const uint8_t*>(data.data()));
  return out;
}

std::string Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return {};
  // Padding stays out of the decoder: 24 characters ending in "==" leave 22, enough for 16 bytes.
  size_t n = 0;
  while (n < text.size() && IsBase64Char(text[n])) ++n;
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  std::string out(BASE64_DECODE_LENGTH(n), '\0');
  size_t length = out.size();
  if (!base64_decode_update(&ctx, &length, reinterpret_cast<uint8_t*>(out.data()), n, text.data())) return {};
  out.resize(length);  // a partial last group adds no byte
  return out;
}

std::string TPassMan::EncryptPassword(std::string_view plain) const {
  if (plain.empty()) return {};
  std::string padded(plain);
  // The pad is 1 to 8, so a plain text of 8 bytes gains a full block: 6 bytes gain 2, 8 gain 8.
  // Decryption relies on there being at least one pad byte.
  const size_t pad = 8 - plain.size() % 8;
  padded.append(pad, static_cast<char>(pad));
  return Base64Encode(BlowfishEcbEncrypt(Key(), padded));
}

std::string TPassMan::DecryptPassword(std::string_view stored) const {
  if (stored.empty()) return {};
  std::string bytes = BlowfishEcbDecrypt(Key(), Base64Decode(stored));
  if (bytes.empty()) return bytes;
  const auto n = static_cast<uint8_t>(bytes.back());
  // Rejecting n above the size keeps the subtraction below from wrapping round.
  if (n < 1 || n > 8 || n > bytes.size()) return bytes;
  for (size_t i = bytes.size() - n; i < bytes.size(); ++i)
    if (static_cast<uint8_t>(bytes[i]) != n) return bytes;
  bytes.erase(bytes.size() - n);
  return bytes;
}

bool TPassMan::PromptPassword() const {
  // The window thread is tested last, once options and windows are known to exist.
  if (GlobalOptions == nullptr) return false;
  TOperatorWindows* windows = GetOperatorWindows();
  if (windows == nullptr || !OnWindowThread()) return false;
  return windows->PromptPassword(GlobalOptions->Security.PasswordText(), *this);
}

}  // namespace ov::foundation
