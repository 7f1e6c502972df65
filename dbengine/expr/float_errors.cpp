/*
 * Passes finite results through and turns NaN or an infinity into its exception.
 */
#include "dbengine/expr/float_errors.h"

#include <cmath>

namespace ov::dbengine {

double CheckedFloatResult(double x) {
  if (std::isnan(x)) throw EOVDBInvalidFloatOp();
  if (std::isinf(x)) throw EOVDBFloatOverflow();
  return x;
}

}  // namespace ov::dbengine
