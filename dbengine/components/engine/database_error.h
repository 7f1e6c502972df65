// The components' own refusals: misuse of an engine, session or database
// component (a setting changed while active, a missing name) raises
// EDatabaseError with a fixed English text. Failures of the engine itself
// arrive as EOVDBEngineError (dbengine/core/engine/engine_errors.h).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace ov::dbengine {

class EDatabaseError : public std::runtime_error {
 public:
  explicit EDatabaseError(const std::string& message) : std::runtime_error(message) {}
  std::string Message() const { return what(); }
};

// The texts, exactly as callers may compare them.
namespace dberr {
inline constexpr const char* kEngineActive = "Cannot perform this operation when the engine is active";
inline constexpr const char* kSessionActive = "Cannot perform this operation on an active session";
inline constexpr const char* kSessionInactive = "Cannot perform this operation on an inactive session";
inline constexpr const char* kSessionNameMissing = "Session name is missing";
inline constexpr const char* kSessionNameInvalid = "Session name '%s' is not valid";
inline constexpr const char* kSessionNameExists = "Session name '%s' already exists";
inline constexpr const char* kAutoSessionName = "Cannot perform this operation on the active auto-session";
inline constexpr const char* kAutoSessionOnly = "The active auto-session can be the only active session";
inline constexpr const char* kAutoSessionExists = "This auto-session already exists";
inline constexpr const char* kDatabaseClosed = "Cannot perform this operation on a closed database";
inline constexpr const char* kDatabaseOpen = "Cannot perform this operation on an open database";
inline constexpr const char* kDatabaseNameMissing = "Database name is missing";
inline constexpr const char* kDatabaseNameInvalid = "Database name '%s' is not valid";
inline constexpr const char* kDatabaseNameExists = "Database name '%s' already exists";
inline constexpr const char* kTransactionActive = "Database '%s' already has an active transaction";
inline constexpr const char* kNoTransaction = "Database '%s' has no active transaction";
inline constexpr const char* kInvalidFieldSize = "Invalid field size";
}  // namespace dberr

[[noreturn]] void DatabaseError(std::string_view text);
// Text holds one "%s", replaced by Arg.
[[noreturn]] void DatabaseErrorFmt(std::string_view text, std::string_view arg);

}  // namespace ov::dbengine
