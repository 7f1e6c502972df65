/*
 * Raises EDatabaseError with a given text, after putting the argument in place of the first "%s"
 * if there is one.
 */
#include "dbengine/components/engine/database_error.h"

namespace ov::dbengine {

void DatabaseError(std::string_view text) { throw EDatabaseError(std::string(text)); }

void DatabaseErrorFmt(std::string_view text, std::string_view arg) {
  std::string out(text);
  const size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, arg);
  throw EDatabaseError(out);
}

}  // namespace ov::dbengine
