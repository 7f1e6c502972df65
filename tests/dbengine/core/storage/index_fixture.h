// The fixture table of the index tests: orders.dat and orders.idx as
// make_table_fixtures.py wrote them from the file layouts, copied into a
// temporary folder, and key builders that follow the key forms.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/storage/data_file.h"
#include "dbengine/core/storage/index_file.h"
#include "dbengine/core/storage/index_page.h"
#include "dbengine/core/text/key_encoding.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/support/temp_dir.h"

namespace ov::test {

inline std::string TableFixture(const std::string& name) {
  return ReadFile(std::string(OV_TABLE_FIXTURES) + "/" + name);
}

inline constexpr int32_t kFixturePageSize = 1024;

// Pages of orders.idx: the index each belongs to.
enum : int32_t {
  kPagePrimary = 1,    // index 0, plain root leaf
  kPageDup = 2,        // index 1, duplicate-byte
  kPageTrail = 3,      // index 2, trailing-byte
  kPageFull = 4,       // index 3, full compression
  kPageBranch = 5,     // index 4, root branch with counts over pages 6 and 7
  kPageNoStats = 8,    // index 5, root branch without counts over pages 9 and 10
  kPageFree = 11,
};

// Key parts.
inline std::string Int32Part(int32_t v) {
  uint8_t b[4];
  dbengine::Int32ToKey(v, b);
  return std::string(reinterpret_cast<char*>(b), 4);
}
inline std::string IntKey(int32_t v) { return "\x01" + Int32Part(v); }
inline std::string FloatKey(double v) {
  uint8_t b[8];
  dbengine::FloatToKey(v, b);
  return "\x01" + std::string(reinterpret_cast<char*>(b), 8);
}
// A text field of Stored bytes (the text, its terminator and zeros).
inline std::string TextKey(const std::string& text, size_t stored = 21) {
  std::string s = text;
  s.resize(stored, '\0');
  return "\x01" + s;
}
inline const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
inline std::string KeyOf(const dbengine::TOVDBPage& page, int32_t n) {
  return std::string(reinterpret_cast<const char*>(page.GetKeyData(n)), static_cast<size_t>(page.KeyLength()));
}

class TIndexFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(tmp_ / "orders.dat", TableFixture("orders.dat"));
    InstallIndex();
    data_.FileName = tmp_ / "orders.dat";
    data_.Open();
  }
  std::string IndexPath() const { return tmp_ / "orders.idx"; }
  static std::string Golden() { return TableFixture("orders.idx"); }
  static std::string GoldenPage(int32_t n) {
    return Golden().substr(static_cast<size_t>(dbengine::kFirstPageOffset + (n - 1) * kFixturePageSize),
                           kFixturePageSize);
  }
  // orders.idx, changed by Patch.
  void InstallIndex(const std::function<void(std::string&)>& patch = nullptr) {
    std::string bytes = Golden();
    if (patch) patch(bytes);
    WriteFile(IndexPath(), bytes);
  }
  void OpenIndex(dbengine::TOVDBIndexFile& f) {
    f.FileName = IndexPath();
    f.PageSize = kFixturePageSize;
    f.DataFile = &data_;
    f.Open();
  }
  // Offset of byte At of page N in the file.
  static size_t PageByte(int32_t n, size_t at) {
    return static_cast<size_t>(dbengine::kFirstPageOffset + (n - 1) * kFixturePageSize) + at;
  }

  dbengine::TOVDBEngineManager engine_;
  TempDir tmp_;
  TTestTable table_;
  TTestCursor cursor_;
  dbengine::TOVDBDataFile data_{&table_};
};

}  // namespace ov::test
