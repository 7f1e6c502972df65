// One input of the statement parser's fuzz target, shared by the libFuzzer
// entry, the replay of its corpus and the bounded random test.
//
// The first byte chooses the setting: bit 0 a server engine, bit 1 a live
// result requested, bits 2 and 3 the column and bits 4 to 7 the line at
// which the text starts. The rest is the SQL text, prepared by a new engine
// statement. A text may only be refused with engine error 11949; any other
// exception escapes, and a broken promise aborts: a marker in ParamTokens
// that is not a live "?" node, a count that disagrees, a parser left on
// another query manager after an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ov::dbengine::test {

// 0 when the text prepared, 1 when it gave engine error 11949.
int RunStatementFuzzInput(const uint8_t* data, size_t size);

// The same with the setting byte and the text apart.
int RunStatement(uint8_t setting, std::string_view sql);

}  // namespace ov::dbengine::test
