/*
 * Checks the small memory helpers: freeing an object through its variable, resizing a buffer
 * together with its recorded size, and rounding up to a multiple. The buffer tests carry one
 * pointer and size through successive calls, so each step depends on the state the step before
 * left.
 */
#include "dbengine/core/base/base_object.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/dbengine/core/base/tracked_object.h"

namespace ov::dbengine {
namespace {

TEST(FreeAndNilObject, ClearsTheVariableBeforeTheObjectIsFreed) {
  std::vector<int> log;
  auto* obj = new test::Tracked(7, &log);
  test::Tracked* seenDuringFree = obj;
  // The hook reads obj by reference while the object is being destroyed. seenDuringFree starts
  // non-null, so a null afterwards proves both that the hook ran and that the variable was already
  // cleared.
  obj->onDestroy = [&](test::Tracked*) { seenDuringFree = obj; };
  FreeAndNilObject(obj);
  EXPECT_EQ(obj, nullptr);
  EXPECT_EQ(seenDuringFree, nullptr);
  EXPECT_EQ(log, std::vector<int>{7});
  FreeAndNilObject(obj);  // nil is ignored
}

TEST(ReallocBuffer, KeepsBufferAndSizeTogether) {
  void* buffer = nullptr;
  int32_t size = 0;

  ReallocBuffer(200, buffer, size, false);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(size, 200);
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(bytes[i], 0) << "new bytes are zero";

  // A non-zero fill tells kept bytes from newly zeroed ones after the buffer grows.
  std::memset(buffer, 0xAB, 200);
  ReallocBuffer(300, buffer, size, false);
  EXPECT_EQ(size, 300);
  // Read again from buffer, as growing may move the block and leave the old pointer dangling.
  bytes = static_cast<const unsigned char*>(buffer);
  EXPECT_EQ(bytes[199], 0xAB) << "old bytes stay";
  for (int i = 200; i < 300; ++i) ASSERT_EQ(bytes[i], 0) << "grown bytes are zero";

  ReallocBuffer(100, buffer, size, false);
  EXPECT_EQ(size, 300) << "a larger buffer stays without AllowShrink";
  ReallocBuffer(100, buffer, size, true);
  EXPECT_EQ(size, 100);
  EXPECT_EQ(static_cast<const unsigned char*>(buffer)[99], 0xAB);

  // Size zero frees the buffer even without AllowShrink.
  ReallocBuffer(0, buffer, size, false);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(size, 0);
  ReallocBuffer(-5, buffer, size, false);  // nothing left to free
  EXPECT_EQ(size, 0);
}

TEST(ReallocBuffer, TypedBuffer) {
  char* text = nullptr;
  int32_t size = 0;
  ReallocBuffer(16, text, size, false);
  std::strcpy(text, "engine");
  ReallocBuffer(32, text, size, false);
  EXPECT_STREQ(text, "engine");
  // Takes only the pointer, so size still says 32 afterwards.
  FreeMemAndNil(text);
  EXPECT_EQ(text, nullptr);
}

TEST(RoundUpToMultiple, Cases) {
  struct Case {
    int32_t value, multiple, expected;
  } cases[] = {{0, 8, 0}, {9, 8, 16}, {8, 8, 8}, {1, 256, 256}, {257, 256, 512}, {100, 32, 128}};
  for (const auto& c : cases)
    EXPECT_EQ(RoundUpToMultiple(c.value, c.multiple), c.expected) << c.value << " to " << c.multiple;
  // 2^40 does not fit in 32 bits and leaves 1 when divided by 3, so the 64-bit form really has to
  // round. Being a static_assert, it also requires the function to work at compile time.
  static_assert(RoundUpToMultiple<int64_t>(int64_t{1} << 40, 3) % 3 == 0);
}

}  // namespace
}  // namespace ov::dbengine
