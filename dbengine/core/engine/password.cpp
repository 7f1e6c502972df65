/*
 * Turns a password text into a digest and a cipher key, then uses the key to make or test a stored
 * check. SetPassword or Assign must come first, since without a key MatchesCheck fails and
 * MakeCheck returns the plain digest.
 */
#include "dbengine/core/engine/password.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "dbengine/core/engine/engine_manager.h"

namespace ov::dbengine {

TOVDBPassword::TOVDBPassword(TOVDBSessionManager* session) : session_(session) {}

TOVDBPassword::~TOVDBPassword() { ReleaseKey(); }

TOVDBEngineManager& TOVDBPassword::Engine() const {
  if (session_) return session_->Engine();
  TOVDBEngineManager* engine = GetEngineManager();
  if (!engine) throw std::logic_error("No database engine manager exists");
  return *engine;
}

void TOVDBPassword::ReleaseKey() {
  if (keyContextSize_ > 0) std::free(keyContext_);
  keyContext_ = nullptr;
  keyContextSize_ = 0;
}

void TOVDBPassword::SetPassword(std::string_view text) {
  ReleaseKey();
  text_ = std::string(text);
  digest_ = Md5OfText(text);
  uint32_t size = 0;
  keyContext_ = Engine().CryptoInit(digest_.data(), static_cast<uint32_t>(digest_.size()), size);
  keyContextSize_ = size;
}

bool TOVDBPassword::MatchesCheck(const uint8_t check[16]) const {
  if (!keyContext_) return false;
  TOVDBDigest copy;
  std::memcpy(copy.data(), check, copy.size());
  Engine().DecryptBuffer(keyContext_, copy.data(), static_cast<int64_t>(copy.size()));
  return SameDigest(copy, digest_);
}

TOVDBDigest TOVDBPassword::MakeCheck() const {
  TOVDBDigest check = digest_;
  if (keyContext_) Engine().EncryptBuffer(keyContext_, check.data(), static_cast<int64_t>(check.size()));
  return check;
}

void TOVDBPassword::Assign(const TOVDBPassword& other) {
  // On self-assignment ReleaseKey would free the very key about to be taken.
  if (&other == this) return;
  ReleaseKey();
  text_ = other.text_;
  digest_ = other.digest_;
  keyContext_ = other.keyContext_;
  // Size 0 keeps ReleaseKey from freeing the borrowed key. The other object must therefore stay
  // alive, with its password unchanged, while this key is in use.
  keyContextSize_ = 0;
}

}  // namespace ov::dbengine
