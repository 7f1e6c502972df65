// Progress lines of the start-up for the splash window.
//
// The splash window lives in the main window's subsystem; it installs a sink
// here while it shows and removes it when it goes. Without a sink a line goes
// nowhere. Main thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ov::foundation {

// A line of the splash window is `stamp` followed by `text`; a sink that
// stamps its lines itself takes the text alone.
using TSplashSink = std::function<void(const std::string& stamp, const std::string& text)>;

// An empty sink removes the current one.
void SetSplashSink(TSplashSink sink);
bool HasSplashSink();

// Hands the sink one line: the current date and time as "mm/dd/yyyy hh:nn:ss "
// (with the separators of the global format settings), and the text.
void SplashLog(std::string_view text);

}  // namespace ov::foundation
