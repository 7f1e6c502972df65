// Root classes and ownership helpers of the database engine.
//
// Every engine class derives from TOVDBBaseObject; objects that callers name
// by a small number derive from TOVDBHandleObject and get that number from a
// TOVDBHandleObjects table (handle_objects.h), which alone writes it.
// The helpers keep a pointer and what it owns together: an object or heap
// block is released and its variable cleared in one step, and a heap buffer
// travels with its recorded size through ReallocBuffer.
//
// The base library reports failures as the general exception,
// std::runtime_error, with fixed message texts.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

namespace ov::dbengine {

class TOVDBBaseObject {
 public:
  TOVDBBaseObject() = default;
  virtual ~TOVDBBaseObject() = default;
  TOVDBBaseObject(const TOVDBBaseObject&) = delete;
  TOVDBBaseObject& operator=(const TOVDBBaseObject&) = delete;
};

class TOVDBHandleObjects;

class TOVDBHandleObject : public TOVDBBaseObject {
 public:
  // 0 while unregistered, else 1..capacity of the table that holds it.
  int32_t Handle() const { return handle_; }

 private:
  friend class TOVDBHandleObjects;
  int32_t handle_ = 0;
};

// Clears the variable first, then frees the object; nullptr is ignored.
template <class T>
void FreeAndNilObject(T*& obj) {
  T* p = obj;
  obj = nullptr;
  delete p;
}

// Frees a heap block from ReallocBuffer (malloc family) and clears the variable.
template <class T>
void FreeMemAndNil(T*& p) {
  void* block = static_cast<void*>(p);
  p = nullptr;
  std::free(block);
}

// Keeps a heap buffer and its recorded size (bytes) together:
// - grows it when NewSize > Size, zero-filling the new bytes;
// - shrinks it only when AllowShrink;
// - frees it (Size 0) when NewSize <= 0.
// Raises std::bad_alloc when memory runs out.
void ReallocBuffer(int32_t newSize, void*& buffer, int32_t& size, bool allowShrink);

template <class T>
  requires(!std::is_same_v<T, void>)
void ReallocBuffer(int32_t newSize, T*& buffer, int32_t& size, bool allowShrink) {
  void* p = buffer;
  ReallocBuffer(newSize, p, size, allowShrink);
  buffer = static_cast<T*>(p);
}

// Value when it is a multiple of Multiple, else the next multiple above it.
template <std::integral T>
constexpr T RoundUpToMultiple(T value, std::type_identity_t<T> multiple) {
  return value % multiple == 0 ? value : (value / multiple + 1) * multiple;
}

}  // namespace ov::dbengine
