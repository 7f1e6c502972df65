// The base of every fax engine component (serial port, fax components,
// converter, unpacker, TAPI device and their status and log companions), and
// what owns components.
//
// The base carries the engine's version text and the "being loaded from its
// stored form" state, during which RaiseForErrorCode (fx_errors.h) lets
// negative codes pass instead of raising them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace ov::faxengine {

class TFxBaseComponent {
 public:
  static constexpr const char* kVersion = "v3.06";

  TFxBaseComponent() = default;
  virtual ~TFxBaseComponent() = default;
  TFxBaseComponent(const TFxBaseComponent&) = delete;
  TFxBaseComponent& operator=(const TFxBaseComponent&) = delete;

  // Always "v3.06"; assigning it has no effect.
  std::string Version() const { return kVersion; }
  void SetVersion(const std::string&) {}

  // True while the component's stored properties are being read back.
  bool Loading() const { return loading_; }
  void SetLoading(bool loading) { loading_ = loading; }

 private:
  bool loading_ = false;
};

// What owns components (a form or a module) and lists them in creation
// order; a component may own components of its own. The list does not own
// them: each component joins its owner when made and leaves when destroyed.
class TFxComponentOwner {
 public:
  virtual ~TFxComponentOwner() = default;
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TFxComponentOwner* Components(int index) const { return components_[static_cast<size_t>(index)]; }
  void InsertComponent(TFxComponentOwner* component) { components_.push_back(component); }
  void RemoveComponent(TFxComponentOwner* component) {
    components_.erase(std::remove(components_.begin(), components_.end(), component), components_.end());
  }

 private:
  std::vector<TFxComponentOwner*> components_;
};

}  // namespace ov::faxengine
