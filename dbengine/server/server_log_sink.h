// Where the server configuration and the scheduled events write their log
// entries.
//
// The server manager implements this interface on top of its own log (which
// fills the connection fields of the entry with zeros and stamps it); tests
// implement it with a list. Entries come from any thread, also while the
// configuration holds its lock, so an implementation must not call back into
// the configuration.
#pragma once

#include <cstdint>
#include <string>

namespace ov::dbengine {

// The event type byte of a server log entry.
enum class TOVDBLogEventType : uint8_t {
  Information = 0,
  Warning = 1,
  Error = 2,
};

// The categories this layer writes.
inline constexpr uint8_t kLogCategoryConfigurationFile = 14;  // loading and saving the file
inline constexpr uint8_t kLogCategoryScheduledEvents = 15;   // runs of scheduled events

class TOVDBServerLogSink {
 public:
  virtual ~TOVDBServerLogSink() = default;
  // An entry without a connection. The text never holds a password.
  virtual void LogEvent(TOVDBLogEventType type, uint8_t category, const std::string& text) = 0;
};

}  // namespace ov::dbengine
