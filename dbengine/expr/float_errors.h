// The floating-point faults of expression arithmetic and conversion.
//
// The hardware's overflow and invalid-operation traps stay masked on Linux,
// so the operators test their results and raise these instead: an overflow
// when finite operands give an infinite result or a currency value leaves
// its range, an invalid operation when a result is NaN (0 / 0 never gets
// here: a zero divisor gives NULL). Both leave the evaluation and reach its
// caller unchanged; ErrorCodeOf gives them 11047, as any non-engine error.
#pragma once

#include <stdexcept>

namespace ov::dbengine {

class EOVDBFloatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "Floating point overflow".
class EOVDBFloatOverflow : public EOVDBFloatError {
 public:
  EOVDBFloatOverflow() : EOVDBFloatError("Floating point overflow") {}
};

// "Invalid floating point operation".
class EOVDBInvalidFloatOp : public EOVDBFloatError {
 public:
  EOVDBInvalidFloatOp() : EOVDBFloatError("Invalid floating point operation") {}
};

// X when it is finite; otherwise the fault that a result X of finite
// operands means (NaN: invalid operation, an infinity: overflow).
double CheckedFloatResult(double x);

}  // namespace ov::dbengine
