// Runs a series of clean-up steps to the end and then raises the first error
// one of them raised, so that a failing step never leaves the later ones
// (unlocks, closes) undone.
#pragma once

#include <exception>

namespace ov::dbengine {

class TFirstError {
 public:
  template <class F>
  void Run(F&& step) {
    try {
      step();
    } catch (...) {
      if (!error_) error_ = std::current_exception();
    }
  }
  void RaiseIfAny() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::exception_ptr error_;
};

}  // namespace ov::dbengine
