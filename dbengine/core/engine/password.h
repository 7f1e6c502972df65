// A table password: its text, digest and cipher key, and the check that
// tells whether a table's stored password check belongs to it.
//
// A data file header keeps only the check of its table's password: the
// password's 16-byte MD5 digest enciphered with the key made from that same
// digest (two 8-byte blocks in one cipher chain). A session keeps the
// passwords it was given; an open table keeps one that it received through
// Assign, sharing (not owning) the session password's key. The password text
// is never logged or shown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dbengine/core/base/base_object.h"
#include "dbengine/core/engine/crypto.h"

namespace ov::dbengine {

class TOVDBEngineManager;
class TOVDBSessionManager;

class TOVDBPassword : public TOVDBBaseObject {
 public:
  // Without a session the process's engine manager makes the keys.
  explicit TOVDBPassword(TOVDBSessionManager* session);
  ~TOVDBPassword() override;

  TOVDBSessionManager* Session() const { return session_; }
  const std::string& Text() const { return text_; }
  const TOVDBDigest& Digest() const { return digest_; }
  void* KeyContext() const { return keyContext_; }
  uint32_t KeyContextSize() const { return keyContextSize_; }

  // Text, its digest and a key made from the digest; a key this object owned
  // before is released first.
  void SetPassword(std::string_view text);
  // Whether the stored check deciphers to this password's digest.
  bool MatchesCheck(const uint8_t check[16]) const;
  // The check a new encrypted table stores for this password.
  TOVDBDigest MakeCheck() const;
  // Case-sensitive comparison of the texts.
  bool SameText(std::string_view text) const { return text_ == text; }
  // Takes the other's text, digest and key; the key is shared, not owned.
  void Assign(const TOVDBPassword& other);

 private:
  TOVDBEngineManager& Engine() const;
  void ReleaseKey();

  TOVDBSessionManager* session_;
  std::string text_;
  TOVDBDigest digest_{};
  void* keyContext_ = nullptr;
  uint32_t keyContextSize_ = 0;  // above 0 only when this object owns the key
};

}  // namespace ov::dbengine
