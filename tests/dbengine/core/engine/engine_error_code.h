// The engine error a call raises, for the database engine's tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "dbengine/core/engine/engine_errors.h"

namespace ov::test {

// The engine error code a call raises, its text into Text when given; 0
// when it raises none.
inline uint16_t EngineCodeOf(const std::function<void()>& call, std::string* text = nullptr) {
  try {
    call();
  } catch (const dbengine::EOVDBEngineError& e) {
    if (text) *text = e.what();
    return e.ErrorCode();
  }
  return 0;
}

}  // namespace ov::test
