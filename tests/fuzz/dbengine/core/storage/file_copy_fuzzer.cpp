// Fuzz target of the stored copy format: the first byte chooses a level and
// the second a length, the rest is a stored copy, which is restored whole,
// restored as an open copy of that length and skipped. Then the same bytes
// are copied at the level and restored again, which must give them back.
// Damaged copies may give the copy's results or raise the engine's errors,
// nothing else; progress runs from 0 to 100 without going back.
#include <cstdint>
#include <string>
#include <vector>

#include "dbengine/core/engine/crypto.h"
#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/storage/file_copy.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::dbengine;
using ov::fuzz::Check;
using ov::test::TMemoryStream;

namespace {

// Checks that the percentages a copy reports never go back.
struct ProgressCheck {
  int last = -1;
  TCopyProgress Callback() {
    return [this](const std::string&, int percent) {
      Check(percent >= 0 && percent <= 100 && percent >= last, "progress out of order");
      last = percent;
    };
  }
};

// Runs a restore; an engine error counts as a refusal.
template <class F>
int32_t Refusing(F&& restore) {
  try {
    return restore();
  } catch (const EOVDBEngineError&) {
    return -1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TOVDBEngineManager engine;
  ov::fuzz::FuzzInput in(data, size);
  const int level = in.Byte() % 10;
  const int64_t length = in.Word() * 3;
  const std::string_view rest = in.Rest();
  const std::vector<uint8_t> bytes(rest.begin(), rest.end());

  {
    TMemoryStream source(bytes), target;
    ProgressCheck progress;
    Refusing([&] { return RestoreFromStream(engine, target, 5, progress.Callback(), source); });
  }
  {
    TMemoryStream source(bytes), target;
    ProgressCheck progress;
    Refusing([&] { return RestoreFromOpenStream(engine, target, 10, progress.Callback(), length, source); });
    Check(source.pos_ >= 0 && source.pos_ <= source.Size(), "an open copy read past its stream");
  }
  {
    TMemoryStream source(bytes);
    Refusing([&] { return SkipStoredCopy(engine, source, length); });
  }

  // A plain copy of bytes that begin with the compression marker reads as a
  // compressed one: the format tells the forms apart by those bytes alone.
  const TOVDBDigest marker = Md5OfText("OVDB_COMP");
  if (level == 0 && bytes.size() >= 16 && std::equal(marker.begin(), marker.end(), bytes.begin())) return 0;
  TMemoryStream source(bytes), copy, restored;
  ProgressCheck out, back;
  Check(CopyToStream(engine, source, 7, out.Callback(), level, copy) == 0, "a copy into memory failed");
  copy.pos_ = 0;
  Check(RestoreFromStream(engine, restored, 7, back.Callback(), copy) == 0, "a fresh copy does not restore");
  Check(restored.data_ == bytes, "a fresh copy restores other bytes");
  return 0;
}
