// libFuzzer target for the expression parser and the import line reader
// (expr_fuzz_input.h says how an input is read). Built with -DOV_FUZZ=ON and
// clang; seeds in fuzz_corpus/, which ctest replays.
#include <cstddef>
#include <cstdint>

#include "tests/dbengine/expr/expr_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ov::dbengine::test::RunExprFuzzInput(data, size);
  return 0;
}
