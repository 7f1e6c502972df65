// Bounded byte transfers on the master side of a PtyPair, for tests that
// play the far end of a serial line byte by byte.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "tests/support/pty_pair.h"

namespace ov::test {

// Writes all of `data` to the DTE, waiting while the pty is full; false when
// it could not within `limit`.
bool SendAll(PtyPair& pty, const std::string& data, std::chrono::milliseconds limit = std::chrono::seconds(5));
// Reads what the DTE wrote until `count` bytes came or `limit` passed.
std::string ReceiveBytes(PtyPair& pty, std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace ov::test
