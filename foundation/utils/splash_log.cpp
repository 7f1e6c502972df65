/*
 * Holds one process-wide sink, made on first use; each progress line is stamped and passed on at
 * once, or dropped before formatting when no sink is set.
 */
#include "foundation/utils/splash_log.h"

#include "platform/format.h"

namespace ov::foundation {

namespace {
TSplashSink& Sink() {
  static TSplashSink sink;
  return sink;
}
}  // namespace

void SetSplashSink(TSplashSink sink) { Sink() = std::move(sink); }

bool HasSplashSink() { return static_cast<bool>(Sink()); }

void SplashLog(std::string_view text) {
  if (!Sink()) return;
  const auto& settings = platform::GlobalFormatSettings();
  Sink()(platform::FormatDateTime("mm/dd/yyyy hh:nn:ss ", platform::Now(), settings), std::string(text));
}

}  // namespace ov::foundation
