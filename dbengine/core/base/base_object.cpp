// Ownership helpers of the engine's base objects: the buffer and its recorded
// size always change together, and new bytes of a grown buffer are zero.
#include "dbengine/core/base/base_object.h"

#include <cstring>
#include <new>

namespace ov::dbengine {

void ReallocBuffer(int32_t newSize, void*& buffer, int32_t& size, bool allowShrink) {
  if (newSize > 0) {
    if (size < newSize) {
      if (size == 0) {
        void* p = std::calloc(static_cast<size_t>(newSize), 1);
        if (p == nullptr) throw std::bad_alloc();
        buffer = p;  // a buffer of size 0 holds no block
      } else {
        void* p = std::realloc(buffer, static_cast<size_t>(newSize));
        if (p == nullptr) throw std::bad_alloc();
        std::memset(static_cast<char*>(p) + size, 0, static_cast<size_t>(newSize - size));
        buffer = p;
      }
      size = newSize;
    } else if (allowShrink && newSize < size) {
      void* p = std::realloc(buffer, static_cast<size_t>(newSize));
      if (p == nullptr) throw std::bad_alloc();
      buffer = p;
      size = newSize;
    }
  } else if (size > 0) {
    FreeMemAndNil(buffer);
    size = 0;
  }
}

}  // namespace ov::dbengine
