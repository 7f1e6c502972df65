// A port of 127.0.0.1 for a test server to listen on.
#pragma once

namespace ov::test {

// A port that nothing listens on right now (0 when none could be had).
int FreeLoopbackPort();

}  // namespace ov::test
