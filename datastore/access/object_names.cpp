/*
 * Tests a name byte by byte against an ASCII list and never alters it; a UTF-8 letter such as "é"
 * is therefore refused.
 */
#include "datastore/access/object_names.h"

namespace ov::datastore {

bool IsSafeObjectName(std::string_view name) {
  if (name.empty() || name.size() > kMaxObjectNameLength || name.find("..") != std::string_view::npos) return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace ov::datastore
