// One input of the expression fuzz target, shared by the libFuzzer entry,
// the replay of its corpus and the bounded random test.
//
// The first byte chooses the reader: below 0x80 the expression parser with
// the low six bits as its options, a parameter list and a sub-query
// factory; from 0x80 the import reader with the second byte as its
// delimiter. The rest is the text. Engine errors are the expected outcome of
// bad text; any other exception escapes, and a broken invariant (a marker
// left in the list after an error, a copy unequal to its tree, a reader
// that stops advancing) aborts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ov::dbengine::test {

// 0 when the text was read, 1 when it gave an engine error.
int RunExprFuzzInput(const uint8_t* data, size_t size);

}  // namespace ov::dbengine::test
