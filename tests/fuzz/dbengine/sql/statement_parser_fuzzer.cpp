// Fuzz target of the SQL statement parser: a setting byte and an SQL text
// prepared by an engine statement (tests/dbengine/sql/statement_fuzz_input.h
// says how an input is read and what must hold).
#include <cstddef>
#include <cstdint>

#include "tests/dbengine/sql/statement_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ov::dbengine::test::RunStatementFuzzInput(data, size);
  return 0;
}
