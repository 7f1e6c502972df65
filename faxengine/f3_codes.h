// Temporary: engine codes until the engine's error unit is merged.
#pragma once
namespace ov::faxengine {
inline constexpr int ecFileNotFound = -2;
inline constexpr int ecOutOfMemory = -8;
inline constexpr int ecReadPastEnd = -100;
inline constexpr int ecFileNotOpen = -103;
inline constexpr int ecShortWrite = -160;
inline constexpr int ecIoFailure = -5;
inline constexpr int ecBadArgument = -1002;
inline constexpr int ecGotQuitMsg = -1003;
inline constexpr int ecFaxBadFormat = -8001;
inline constexpr int ecCantMakeBitmap = -8005;
}
