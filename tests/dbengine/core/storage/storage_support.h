// Test doubles of the storage tests: the table and the cursor that a table
// file talks to, a copy stream in memory, and a helper that tells which
// engine error a call raised.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbengine/core/storage/buffer_cache.h"
#include "dbengine/core/storage/file_copy.h"
#include "dbengine/core/storage/data_file.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/core/engine/crypto.h"
#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"

namespace ov::test {

// The code of the engine error that Call raised (its text into Text), or 0.
template <class F>
uint16_t ErrorOf(F&& call, std::string* text = nullptr) {
  try {
    call();
  } catch (const dbengine::EOVDBEngineError& e) {
    if (text) *text = e.ErrorText();
    return e.Code();
  }
  return 0;
}

// The first offset where two byte strings differ, -1 when they are equal.
inline long FirstDifference(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  return a.size() == b.size() ? -1 : static_cast<long>(n);
}

// A column description with its stored size.
inline dbengine::TOVDBFieldInfo Column(uint16_t number, const char* name, uint8_t type, uint16_t size,
                                       uint16_t offset) {
  dbengine::TOVDBFieldInfo f;
  std::memset(static_cast<dbengine::TOVDBFieldDescriptor*>(&f), 0, sizeof(dbengine::TOVDBFieldDescriptor));
  f.FieldNumber = number;
  dbengine::SetShortText(f.Name, 60, name);
  f.DataType = type;
  f.Size = size;
  dbengine::SetFieldPhysicalSize(f);
  f.Offset = offset;
  return f;
}

// An open table as the files see it; encryption with the engine's cipher
// keyed by a password's digest.
class TTestTable final : public dbengine::TOVDBFileTable {
 public:
  explicit TTestTable(std::string name = "orders") : name_(std::move(name)) {}
  ~TTestTable() override { std::free(key_); }

  std::string TableName() const override { return name_; }
  bool InTransaction() const override { return inTransaction; }
  bool Written() const override { return written; }
  void MarkWritten() override { written = true; }
  bool ForceBufferFlush() const override { return forceFlush; }
  bool StrictChangeDetection() const override { return strict; }
  bool IsEncrypted() const override { return key_ != nullptr; }
  void Encrypt(void* data, int32_t size) override { Engine().EncryptBuffer(key_, data, size); }
  void Decrypt(void* data, int32_t size) override { Engine().DecryptBuffer(key_, data, size); }
  bool FindPassword(const uint8_t check[16]) override {
    for (const std::string& p : passwords) {
      const dbengine::TOVDBDigest digest = dbengine::Md5OfText(p);
      uint32_t size = 0;
      void* key = Engine().CryptoInit(digest.data(), 16, size);
      uint8_t copy[16];
      std::copy(check, check + 16, copy);
      Engine().DecryptBuffer(key, copy, 16);
      if (std::equal(copy, copy + 16, digest.begin())) {
        std::free(key_);
        key_ = key;
        return true;
      }
      std::free(key);
    }
    return false;
  }
  // Encrypts from now on with the password's key; the check a header keeps.
  dbengine::TOVDBDigest UsePassword(const std::string& password) {
    const dbengine::TOVDBDigest digest = dbengine::Md5OfText(password);
    uint32_t size = 0;
    std::free(key_);
    key_ = Engine().CryptoInit(digest.data(), 16, size);
    dbengine::TOVDBDigest check = digest;
    Engine().EncryptBuffer(key_, check.data(), 16);
    return check;
  }

  bool inTransaction = false;
  bool written = false;
  bool forceFlush = false;
  bool strict = false;
  std::vector<std::string> passwords;

 private:
  static dbengine::TOVDBEngineManager& Engine() { return *dbengine::GetEngineManager(); }
  std::string name_;
  void* key_ = nullptr;
};

class TTestCursor final : public dbengine::TOVDBFileCursor {
 public:
  bool TableChanged() override {
    ++changeChecks;
    return changed;
  }
  int32_t RecordReadAheadCount(int /*direction*/, int32_t limit) override { return std::min(readAhead, limit); }
  int32_t BlobBlocksToRead() override { return blobBlocks; }
  void LogLine(const std::string& line) override { lines.push_back(line); }

  bool changed = false;
  int changeChecks = 0;
  int32_t readAhead = 1;
  int32_t blobBlocks = 1;
  std::vector<std::string> lines;
};

// A copy stream over bytes in memory; writes past the end grow it.
class TMemoryStream : public dbengine::TOVDBCopyStream {
 public:
  explicit TMemoryStream(std::vector<uint8_t> data = {}) : data_(std::move(data)) {}
  std::string Name() const override { return "memory"; }
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }
  int64_t Position() override { return pos_; }
  bool Seek(int64_t p) override {
    pos_ = p;
    return true;
  }
  int64_t Read(void* buf, int64_t n) override {
    const int64_t got = std::max<int64_t>(0, std::min<int64_t>(n, Size() - pos_));
    if (got > 0) std::memcpy(buf, data_.data() + pos_, static_cast<size_t>(got));
    pos_ += got;
    return got;
  }
  bool Write(const void* buf, int64_t n) override {
    if (n <= 0) return true;
    if (pos_ + n > Size()) data_.resize(static_cast<size_t>(pos_ + n));
    std::memcpy(data_.data() + pos_, buf, static_cast<size_t>(n));
    pos_ += n;
    return true;
  }
  bool Truncate(int64_t size) override {
    data_.resize(static_cast<size_t>(size));
    return true;
  }
  std::vector<uint8_t> data_;
  int64_t pos_ = 0;
};

}  // namespace ov::test
