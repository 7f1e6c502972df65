// The one rule for names that the operator or a client gives and that the
// server turns into a file, a folder or a database name: client object
// files, shared address books.
#pragma once

#include <cstddef>
#include <string_view>

namespace ov::datastore {

inline constexpr size_t kMaxObjectNameLength = 63;

// Letters and digits (ASCII), blank, "-", "_" and "."; no "..", at most 63
// characters, not empty. No separator, quote or control character passes.
bool IsSafeObjectName(std::string_view name);

}  // namespace ov::datastore
